// Writes a synthetic recording for trying the calibration without a camera: a lossless PNG
// sequence DIR/frame_000.png, frame_001.png, ... that cv::VideoCapture("DIR/frame_%03d.png")
// replays, and DIR/truth.txt with the camera the frames were rendered with, to compare the
// calibration's answer against.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "testing/synthetic_camera.h"

namespace {

constexpr const char* kUsage =
    "usage: make_synthetic_recording DIR [--size 640x480|1280x720] [--focal F] [--seed N]\n"
    "         [--views standard|one-pose|nearly-one-pose|facing-camera|slight-tilts|corners]\n"
    "         [--bad-view N]\n"
    "         [--board COLSxROWS] [--view-count N] [--lens equidistant|stereographic --fov DEGREES]\n"
    "--bad-view N renders the Nth of the views (1 to their number) through a lens with a 20 % longer focal length;\n"
    "--board renders a board of COLS x ROWS inner corners (each 3 to 50; 9x6 unless said), --view-count\n"
    "takes N views (1 to 100; 10 unless said)\n"
    "--lens renders through a fisheye lens of r = f theta (equidistant) or r = 2 f tan(theta / 2)\n"
    "  (stereographic) that sees DEGREES (10 to 200) across the picture, principal point centred,\n"
    "  instead of the five-coefficient lens";

// The pose sets by the names the command line takes.
constexpr tarvo::testing::PoseSet kPoseSets[] = {
    tarvo::testing::PoseSet::kStandard, tarvo::testing::PoseSet::kOnePose,
    tarvo::testing::PoseSet::kNearlyOnePose, tarvo::testing::PoseSet::kFacingCamera,
    tarvo::testing::PoseSet::kSlightTilts, tarvo::testing::PoseSet::kCorners};

// The command line, once it has been understood.
struct Arguments {
  std::string directory;
  tarvo::testing::CameraModel model = tarvo::testing::model_640x480();
  uint64_t seed = 1;
  // The focal length that replaces the size's own, or 0.
  double focal_length = 0.0;
  tarvo::testing::PoseSet views = tarvo::testing::PoseSet::kStandard;
  // The view, 1-based as given, rendered through a lens with a longer focal length, or 0.
  uint64_t bad_view = 0;
  // The board's inner corners, across and down.
  cv::Size board = tarvo::testing::CameraModel().board;
  // The number of views.
  uint64_t view_count = tarvo::testing::kStandardViewCount;
  // The lens, and its horizontal field of view in degrees when it is not the rectilinear one.
  tarvo::testing::Lens lens = tarvo::testing::Lens::kRectilinear;
  double fov_deg = 0.0;
};

// Reads a focal length in pixels: a plain positive decimal number, at most 100000.
bool parse_focal_length(const std::string& text, double& focal_length) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), focal_length);
  return error == std::errc() && end == text.data() + text.size() && focal_length > 0.0 &&
         focal_length <= 100000.0;
}

// Reads a number made of decimal digits only (a seed, a view's number): std::stoull would take
// "-1" and wrap it round.
bool parse_digits(const std::string& text, uint64_t& seed) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  return error == std::errc() && end == text.data() + text.size();
}

// Fills `arguments` from the command line; false on any usage error.
bool parse_arguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--size" && has_value) {
      const std::string size = argv[++i];
      if (size == "640x480") {
        arguments.model = tarvo::testing::model_640x480();
      } else if (size == "1280x720") {
        arguments.model = tarvo::testing::model_1280x720();
      } else {
        return false;
      }
    } else if (argument == "--focal" && has_value) {
      if (!parse_focal_length(argv[++i], arguments.focal_length)) return false;
    } else if (argument == "--views" && has_value) {
      const std::string name = argv[++i];
      bool known = false;
      for (tarvo::testing::PoseSet set : kPoseSets) {
        if (tarvo::testing::pose_set_name(set) == name) {
          arguments.views = set;
          known = true;
        }
      }
      if (!known) return false;
    } else if (argument == "--bad-view" && has_value) {
      if (!parse_digits(argv[++i], arguments.bad_view) || arguments.bad_view < 1) return false;
    } else if (argument == "--view-count" && has_value) {
      if (!parse_digits(argv[++i], arguments.view_count) || arguments.view_count < 1 || arguments.view_count > 100) {
        return false;
      }
    } else if (argument == "--board" && has_value) {
      const std::string board = argv[++i];
      const size_t x = board.find('x');
      uint64_t columns = 0, rows = 0;
      if (x == std::string::npos || !parse_digits(board.substr(0, x), columns) ||
          !parse_digits(board.substr(x + 1), rows) || columns < 3 || columns > 50 || rows < 3 || rows > 50) {
        return false;
      }
      arguments.board = cv::Size(static_cast<int>(columns), static_cast<int>(rows));
    } else if (argument == "--lens" && has_value) {
      const std::string name = argv[++i];
      if (name == tarvo::testing::lens_name(tarvo::testing::Lens::kEquidistant)) {
        arguments.lens = tarvo::testing::Lens::kEquidistant;
      } else if (name == tarvo::testing::lens_name(tarvo::testing::Lens::kStereographic)) {
        arguments.lens = tarvo::testing::Lens::kStereographic;
      } else {
        return false;
      }
    } else if (argument == "--fov" && has_value) {
      const std::string text = argv[++i];
      const auto [end, error] =
          std::from_chars(text.data(), text.data() + text.size(), arguments.fov_deg);
      if (error != std::errc() || end != text.data() + text.size() || !(arguments.fov_deg >= 10.0) ||
          arguments.fov_deg > 200.0) {
        return false;
      }
    } else if (argument == "--seed" && has_value) {
      if (!parse_digits(argv[++i], arguments.seed)) return false;
    } else if (argument.rfind("-", 0) == 0 || !arguments.directory.empty()) {
      return false;
    } else {
      arguments.directory = argument;
    }
  }
  // A fisheye lens is set by its field of view, which the focal length would contradict.
  const bool fisheye = arguments.lens != tarvo::testing::Lens::kRectilinear;
  if (fisheye != (arguments.fov_deg > 0.0) || (fisheye && arguments.focal_length > 0.0)) return false;
  if (fisheye) {
    arguments.model = tarvo::testing::model_with_lens(arguments.lens, arguments.fov_deg,
                                                      arguments.model.image_size);
  }
  if (arguments.focal_length > 0.0) arguments.model.fx = arguments.model.fy = arguments.focal_length;
  arguments.model.board = arguments.board;
  return !arguments.directory.empty() && arguments.bad_view <= arguments.view_count;
}

// A number as the shortest plain decimal that reads back as the same double.
std::string exact(double value) {
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

std::string frame_path(const std::filesystem::path& directory, size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%03zu.png", index);
  return (directory / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) {
    std::cerr << kUsage << "\n";
    return 1;
  }
  const std::filesystem::path directory(arguments.directory);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::cerr << "make_synthetic_recording: cannot create " << directory.string() << ": "
              << error.message() << "\n";
    return 1;
  }

  const tarvo::testing::CameraModel& model = arguments.model;
  const tarvo::testing::Recording recording =
      tarvo::testing::make_recording(model, arguments.seed, arguments.views, static_cast<int>(arguments.bad_view) - 1,
                                     static_cast<int>(arguments.view_count));
  // PNG compression is lossless at every level; level 1 only makes the writing quick.
  const std::vector<int> png_options = {cv::IMWRITE_PNG_COMPRESSION, 1};
  for (size_t k = 0; k < recording.frames.size(); ++k) {
    if (!cv::imwrite(frame_path(directory, k), recording.frames[k], png_options)) {
      std::cerr << "make_synthetic_recording: cannot write " << frame_path(directory, k) << "\n";
      return 1;
    }
  }
  // Frames left over from a longer recording in the same directory would be replayed after
  // this one's, so they go.
  for (size_t k = recording.frames.size(); std::filesystem::exists(frame_path(directory, k)); ++k) {
    std::filesystem::remove(frame_path(directory, k), error);
  }

  const std::string truth_path = (directory / "truth.txt").string();
  std::ofstream truth(truth_path);
  truth << "fx " << exact(model.fx) << "\n"
        << "fy " << exact(model.fy) << "\n"
        << "cx " << exact(model.cx) << "\n"
        << "cy " << exact(model.cy) << "\n";
  if (model.lens == tarvo::testing::Lens::kRectilinear) {
    truth << "k1 " << exact(model.distortion[0]) << "\n"
          << "k2 " << exact(model.distortion[1]) << "\n"
          << "p1 " << exact(model.distortion[2]) << "\n"
          << "p2 " << exact(model.distortion[3]) << "\n"
          << "k3 " << exact(model.distortion[4]) << "\n";
  } else {
    // No distortion coefficients: the lens follows its formula exactly.
    truth << "lens " << tarvo::testing::lens_name(model.lens) << "\n"
          << "fov " << exact(arguments.fov_deg) << "\n";
  }
  truth << "width " << model.image_size.width << "\n"
        << "height " << model.image_size.height << "\n";
  // A board or a number of views of their own only, so that the default recording's truth
  // stays as it always was.
  if (model.board != tarvo::testing::CameraModel().board) {
    truth << "board_columns " << model.board.width << "\n"
          << "board_rows " << model.board.height << "\n";
  }
  if (arguments.view_count != tarvo::testing::kStandardViewCount) truth << "views " << arguments.view_count << "\n";
  if (arguments.bad_view > 0) {
    truth << "bad_view " << arguments.bad_view << " (fx " << exact(model.fx * tarvo::testing::kBadViewFocalFactor)
          << ")\n";
  }
  truth.close();
  if (!truth) {
    std::cerr << "make_synthetic_recording: cannot write " << truth_path << "\n";
    return 1;
  }

  const size_t complete = recording.complete_views.size();
  std::cout << "make_synthetic_recording: wrote " << recording.frames.size() << " frames of "
            << model.image_size.width << "x" << model.image_size.height << " ("
            << complete << " complete views from frame " << recording.complete_views.front()
            << ") to " << (directory / "frame_%03d.png").string() << ", and truth.txt\n";
  return 0;
}
