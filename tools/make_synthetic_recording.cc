// Writes a synthetic recording for trying the calibration without a camera: a lossless PNG
// sequence DIR/frame_000.png, frame_001.png, ... that cv::VideoCapture("DIR/frame_%03d.png")
// replays, and DIR/truth.txt with the camera the frames were rendered with, to compare the
// calibration's answer against. With --hand-held it films a hand-held board instead, as the
// video DIR/hand_held.avi (Motion JPEG, 30 frames per second), with DIR/hand_held_frames.txt,
// which says for every frame the pose held or that the board is moving.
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
#include <opencv2/videoio.hpp>

#include "testing/hand_held.h"
#include "testing/synthetic_camera.h"

namespace {

constexpr const char* kUsage =
    "usage: make_synthetic_recording DIR [--size 640x480|1280x720] [--focal F] [--seed N]\n"
    "         [--views standard|one-pose|nearly-one-pose|facing-camera|slight-tilts|reaching-edges|corners]\n"
    "         [--bad-view N] [--board COLSxROWS|charuco:COLSxROWS[:DICTIONARY[:MARKER]]] [--view-count N]\n"
    "         [--lens equidistant|stereographic --fov DEGREES]\n"
    "       make_synthetic_recording DIR --hand-held [--seed N]\n"
    "--bad-view N renders the Nth of the views (1 to their number) through a lens with a 20 % longer focal length;\n"
    "--board renders a board of COLS x ROWS inner corners (each 3 to 50; 9x6 unless said), or a ChArUco board\n"
    "  of COLS x ROWS squares as TarvoCam_Replay --board takes it (its views reaching-edges unless said);\n"
    "--view-count\n"
    "takes N views (1 to 100; 10 unless said)\n"
    "--lens renders through a fisheye lens of r = f theta (equidistant) or r = 2 f tan(theta / 2)\n"
    "  (stereographic) that sees DEGREES (10 to 200) across the picture, principal point centred,\n"
    "  instead of the five-coefficient lens\n"
    "--hand-held films a board held still at ten poses in turn (two of them twice), moved between them,\n"
    "  as DIR/hand_held.avi at 30 frames per second, and says in DIR/hand_held_frames.txt which pose\n"
    "  each frame shows";

// The pose sets by the names the command line takes.
constexpr tarvo::testing::PoseSet kPoseSets[] = {
    tarvo::testing::PoseSet::kStandard, tarvo::testing::PoseSet::kOnePose,
    tarvo::testing::PoseSet::kNearlyOnePose, tarvo::testing::PoseSet::kFacingCamera,
    tarvo::testing::PoseSet::kSlightTilts, tarvo::testing::PoseSet::kReachingEdges,
    tarvo::testing::PoseSet::kCorners};

// The command line, once it has been understood.
struct Arguments {
  std::string directory;
  tarvo::testing::CameraModel model = tarvo::testing::model_640x480();
  uint64_t seed = 1;
  // The focal length that replaces the size's own, or 0.
  double focal_length = 0.0;
  tarvo::testing::PoseSet views = tarvo::testing::PoseSet::kStandard;
  bool views_given = false;
  // The view, 1-based as given, rendered through a lens with a longer focal length, or 0.
  uint64_t bad_view = 0;
  // The board: its inner corners, across and down, for a chessboard.
  tarvo::BoardType board;
  // The number of views.
  uint64_t view_count = tarvo::testing::kStandardViewCount;
  // The lens, and its horizontal field of view in degrees when it is not the rectilinear one.
  tarvo::testing::Lens lens = tarvo::testing::Lens::kRectilinear;
  double fov_deg = 0.0;
  // A video of a hand-held board instead of the picture sequence.
  bool hand_held = false;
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

// Arguments other than DIR, --hand-held and --seed N.
int argument_count_beyond_seed(int argc, char** argv) {
  int others = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--seed") {
      ++i;
    } else if (argument != "--hand-held" && argument.rfind("-", 0) == 0) {
      ++others;
    }
  }
  return others;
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
      arguments.views_given = true;
    } else if (argument == "--bad-view" && has_value) {
      if (!parse_digits(argv[++i], arguments.bad_view) || arguments.bad_view < 1) return false;
    } else if (argument == "--view-count" && has_value) {
      if (!parse_digits(argv[++i], arguments.view_count) || arguments.view_count < 1 || arguments.view_count > 100) {
        return false;
      }
    } else if (argument == "--board" && has_value) {
      const std::string board = argv[++i];
      if (board.rfind("charuco:", 0) == 0) {
        if (!tarvo::parse_board_type(board, arguments.board).empty()) return false;
      } else {
        const size_t x = board.find('x');
        uint64_t columns = 0, rows = 0;
        if (x == std::string::npos || !parse_digits(board.substr(0, x), columns) ||
            !parse_digits(board.substr(x + 1), rows) || columns < 3 || columns > 50 || rows < 3 || rows > 50) {
          return false;
        }
        arguments.board.columns = static_cast<int>(columns);
        arguments.board.rows = static_cast<int>(rows);
      }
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
    } else if (argument == "--hand-held") {
      arguments.hand_held = true;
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
  arguments.model = tarvo::testing::with_board(arguments.model, arguments.board);
  if (arguments.board.kind == tarvo::BoardType::Kind::kCharuco && !arguments.views_given) {
    arguments.views = tarvo::testing::PoseSet::kReachingEdges;
  }
  // The hand-held video is of the 640 x 480 camera and its standard poses only.
  if (arguments.hand_held && (argument_count_beyond_seed(argc, argv) != 0)) return false;
  return !arguments.directory.empty() && arguments.bad_view <= arguments.view_count;
}

// A number as the shortest plain decimal that reads back as the same double.
std::string exact(double value) {
  char text[32];
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

// Writes the hand-held video and what each of its frames shows into `directory`; returns the exit
// status.
int write_hand_held(const std::filesystem::path& directory, const Arguments& arguments) {
  tarvo::testing::HandHeldOptions options;
  options.seed = arguments.seed;
  const tarvo::testing::HandHeldRecording recording =
      tarvo::testing::make_hand_held_recording(arguments.model, options);
  const std::string video_path = (directory / "hand_held.avi").string();
  // Motion JPEG, by FFmpeg's writer: every frame stands alone, and the compression moves the
  // corners by far less than the tremor does. (OpenCV's own Motion JPEG writer, at a quality of 95,
  // writes a frame now and then that FFmpeg's reader decodes only with an error.)
  cv::VideoWriter video(video_path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                        recording.frame_rate, arguments.model.image_size);
  if (!video.isOpened()) {
    std::cerr << "make_synthetic_recording: cannot write " << video_path << "\n";
    return 1;
  }
  for (const cv::Mat& frame : recording.frames) video.write(frame);
  video.release();
  const std::string frames_path = (directory / "hand_held_frames.txt").string();
  std::ofstream frames(frames_path);
  frames << "# frame (from 0) and the pose held (the same number for a pose held again), or \"move\"\n";
  for (size_t k = 0; k < recording.frames.size(); ++k) {
    frames << k << " ";
    if (recording.held_pose[k] < 0) {
      frames << "move\n";
    } else {
      frames << recording.held_pose[k] << "\n";
    }
  }
  frames.close();
  if (!frames) {
    std::cerr << "make_synthetic_recording: cannot write " << frames_path << "\n";
    return 1;
  }
  std::cout << "make_synthetic_recording: wrote " << recording.frames.size() << " frames of "
            << arguments.model.image_size.width << "x" << arguments.model.image_size.height << " at "
            << recording.frame_rate << " fps to " << video_path << ", hand_held_frames.txt and truth.txt\n";
  return 0;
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
  // The picture sequence, or the hand-held video; either with the truth.
  size_t complete = 0;
  int first_complete = 0;
  size_t frame_count = 0;
  if (arguments.hand_held) {
    const int status = write_hand_held(directory, arguments);
    if (status != 0) return status;
  } else {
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
    complete = recording.complete_views.size();
    first_complete = recording.complete_views.front();
    frame_count = recording.frames.size();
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
  if (arguments.board.kind == tarvo::BoardType::Kind::kCharuco) truth << "board " << arguments.board.text() << "\n";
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

  if (!arguments.hand_held) {
    std::cout << "make_synthetic_recording: wrote " << frame_count << " frames of " << model.image_size.width << "x"
              << model.image_size.height << " (" << complete << " complete views from frame " << first_complete
              << ") to " << (directory / "frame_%03d.png").string() << ", and truth.txt\n";
  }
  return 0;
}
