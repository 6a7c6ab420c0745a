// Picture work for the window test (tests/e2e/windows_e2e.sh): lays out a long recording,
// computes the corrected picture the "Undistort" window should show, finds a picture inside a
// window screenshot, compares screenshots, and composes the two windows' pictures side by side.
//
//   e2e_pictures link OUT_DIR                  symlinks OUT_DIR/frame_00000.png, ... to the
//                                              files named on standard input, one per line
//   e2e_pictures undistort FRAME INTRINSICS DISTORTION OUT
//                                              FRAME corrected with the two parameter files,
//                                              as the program's preview corrects it (with
//                                              cv::fisheye's maps when the distortion file's
//                                              node is Tarvo_Fisheye_Distortion)
//   e2e_pictures locate SHOT PICTURE...        the PICTURE that SHOT shows 1:1, and where;
//                                              exit 1 if none is shown
//   e2e_pictures same SHOT_A SHOT_B            exit 0 if the two have the same pixels
//   e2e_pictures side-by-side OUT SHOT_A X_A Y_A SHOT_B X_B Y_B WIDTH HEIGHT
//                                              the two WIDTH x HEIGHT pictures at (X, Y) in the
//                                              screenshots, titled "Calibration" and "Undistort"
//   e2e_pictures guide SHOT X Y WIDTH HEIGHT OUT
//                                              the WIDTH x HEIGHT picture at (X, Y) in SHOT,
//                                              written to OUT; prints "status=N board=M", the
//                                              dark pixels in its first and its last row: the
//                                              bands of the collection guide's two lines
//   e2e_pictures guide-line SHOT X Y FRAME...  the line the collection guide draws, with the
//                                              program's own code, on each FRAME that has no
//                                              whole board; prints "line=TEXT" of the one whose
//                                              band the picture at (X, Y) in SHOT shows, exit 1
//                                              if none
//   e2e_pictures countdown SHOT X Y OUT          the 640 x 480 picture at (X, Y) in SHOT, written
//                                              to OUT; prints "band=N white=M green=K": the
//                                              pixels of the hands-free banner's dark band, and
//                                              its white (a countdown) and green (a view taken)
//                                              text
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/collection_guide.h"
#include "run/TarvoCam_Calibrate.h"

namespace {

// A picture counts as shown when its pixels differ from the screenshot's by at most this much
// on average (0..255 per channel). Qt shows 8-bit BGR pictures on a 24-bit screen unchanged, so
// the difference is 0 in practice; the margin lets a few pixels round differently. It is well
// below what a wrong picture gives: nearest-neighbour in place of bilinear interpolation makes
// about 1.5, a principal point half a pixel off about 0.17.
constexpr double kMaxMeanDifference = 0.05;

int usage() {
  std::cerr << "usage: e2e_pictures link OUT_DIR < files\n"
               "       e2e_pictures undistort FRAME INTRINSICS DISTORTION OUT\n"
               "       e2e_pictures locate SHOT PICTURE...\n"
               "       e2e_pictures same SHOT_A SHOT_B\n"
               "       e2e_pictures side-by-side OUT SHOT_A X_A Y_A SHOT_B X_B Y_B WIDTH HEIGHT\n"
               "       e2e_pictures guide SHOT X Y WIDTH HEIGHT OUT\n"
               "       e2e_pictures guide-line SHOT X Y FRAME...\n"
               "       e2e_pictures countdown SHOT X Y OUT\n";
  return 2;
}

cv::Mat read_colour(const std::string& path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) {
    std::cerr << "e2e_pictures: cannot read \"" << path << "\"\n";
    std::exit(2);
  }
  return image;
}

cv::Mat read_matrix(const std::string& path) {
  cv::FileStorage storage(path, cv::FileStorage::READ);
  cv::Mat matrix;
  if (storage.isOpened()) storage.getFirstTopLevelNode() >> matrix;
  if (matrix.empty()) {
    std::cerr << "e2e_pictures: no matrix in \"" << path << "\"\n";
    std::exit(2);
  }
  return matrix;
}

int link_sequence(const std::string& directory) {
  std::string target;
  int index = 0;
  while (std::getline(std::cin, target)) {
    if (target.empty()) continue;
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%05d.png", index++);
    if (symlink(target.c_str(), (directory + name).c_str()) != 0) {
      std::perror(("e2e_pictures: symlink " + directory + name).c_str());
      return 2;
    }
  }
  return 0;
}

int undistort(const std::string& frame_path, const std::string& intrinsics, const std::string& distortion,
              const std::string& out) {
  const cv::Mat frame = read_colour(frame_path);
  const cv::Mat camera_matrix = read_matrix(intrinsics);
  const cv::Mat coefficients = read_matrix(distortion);
  cv::Mat map_x, map_y, corrected;
  if (cv::FileStorage(distortion, cv::FileStorage::READ).getFirstTopLevelNode().name() == "Tarvo_Fisheye_Distortion") {
    cv::fisheye::initUndistortRectifyMap(camera_matrix, coefficients, cv::Matx33d::eye(), camera_matrix, frame.size(),
                                         CV_32FC1, map_x, map_y);
  } else {
    cv::initUndistortRectifyMap(camera_matrix, coefficients, cv::noArray(), camera_matrix, frame.size(), CV_32FC1,
                                map_x, map_y);
  }
  cv::remap(frame, corrected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  return cv::imwrite(out, corrected) ? 0 : 2;
}

struct Match {
  cv::Point at;
  double mean = 0;
  double peak = 0;
};

// Where `picture` fits `shot` best, and how well it fits there.
Match best_place(const cv::Mat& shot, const cv::Mat& picture) {
  Match match;
  if (shot.cols < picture.cols || shot.rows < picture.rows) {
    match.mean = match.peak = 255;
    return match;
  }
  cv::Mat scores;
  cv::matchTemplate(shot, picture, scores, cv::TM_SQDIFF);
  cv::minMaxLoc(scores, nullptr, nullptr, &match.at, nullptr);
  cv::Mat difference;
  cv::absdiff(shot(cv::Rect(match.at, picture.size())), picture, difference);
  const cv::Scalar per_channel = cv::mean(difference);
  match.mean = (per_channel[0] + per_channel[1] + per_channel[2]) / 3.0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &match.peak);
  return match;
}

// True when the one-pixel ring around `area` lies inside `shot` and is of one colour: the
// window's plain background, so that the picture shown is no larger than `area`.
bool plain_ring(const cv::Mat& shot, const cv::Rect& area) {
  const cv::Rect ring(area.x - 1, area.y - 1, area.width + 2, area.height + 2);
  if ((ring & cv::Rect(0, 0, shot.cols, shot.rows)) != ring) return false;
  const cv::Vec3b colour = shot.at<cv::Vec3b>(ring.y, ring.x);
  for (int x = ring.x; x < ring.x + ring.width; ++x) {
    if (shot.at<cv::Vec3b>(ring.y, x) != colour || shot.at<cv::Vec3b>(ring.y + ring.height - 1, x) != colour) {
      return false;
    }
  }
  for (int y = ring.y; y < ring.y + ring.height; ++y) {
    if (shot.at<cv::Vec3b>(y, ring.x) != colour || shot.at<cv::Vec3b>(y, ring.x + ring.width - 1) != colour) {
      return false;
    }
  }
  return true;
}

// Prints "picture=I x=X y=Y width=W height=H mean=M peak=P ring=plain|busy" for the picture that
// fits best (I counts from 1 in the order given).
int locate(const std::string& shot_path, const std::vector<std::string>& picture_paths) {
  const cv::Mat shot = read_colour(shot_path);
  int best = -1;
  Match best_match;
  cv::Size best_size;
  for (size_t i = 0; i < picture_paths.size(); ++i) {
    const cv::Mat picture = read_colour(picture_paths[i]);
    const Match match = best_place(shot, picture);
    if (best < 0 || match.mean < best_match.mean) {
      best = static_cast<int>(i);
      best_match = match;
      best_size = picture.size();
    }
  }
  const bool ring = plain_ring(shot, cv::Rect(best_match.at, best_size));
  std::printf("picture=%d x=%d y=%d width=%d height=%d mean=%.4f peak=%.0f ring=%s\n", best + 1, best_match.at.x,
              best_match.at.y, best_size.width, best_size.height, best_match.mean, best_match.peak,
              ring ? "plain" : "busy");
  return best_match.mean <= kMaxMeanDifference ? 0 : 1;
}

int same(const std::string& a_path, const std::string& b_path) {
  const cv::Mat a = read_colour(a_path);
  const cv::Mat b = read_colour(b_path);
  if (a.size() != b.size()) return 1;
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  return cv::countNonZero(difference.reshape(1)) == 0 ? 0 : 1;
}

cv::Mat titled(const cv::Mat& picture, const std::string& title) {
  const int strip = 30;
  cv::Mat out(picture.rows + strip, picture.cols, CV_8UC3, cv::Scalar(239, 239, 239));
  picture.copyTo(out(cv::Rect(0, strip, picture.cols, picture.rows)));
  int baseline = 0;
  const cv::Size text = cv::getTextSize(title, cv::FONT_HERSHEY_SIMPLEX, 0.6, 1, &baseline);
  cv::putText(out, title, cv::Point((out.cols - text.width) / 2, (strip + text.height) / 2),
              cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(40, 40, 40), 1, cv::LINE_AA);
  return out;
}

int side_by_side(const std::vector<std::string>& args) {
  const cv::Size size(std::stoi(args[7]), std::stoi(args[8]));
  const cv::Mat a = read_colour(args[1])(cv::Rect(cv::Point(std::stoi(args[2]), std::stoi(args[3])), size));
  const cv::Mat b = read_colour(args[4])(cv::Rect(cv::Point(std::stoi(args[5]), std::stoi(args[6])), size));
  const int gap = 12;
  const cv::Mat left = titled(a, "Calibration");
  const cv::Mat right = titled(b, "Undistort");
  cv::Mat out(left.rows + 2 * gap, left.cols + right.cols + 3 * gap, CV_8UC3, cv::Scalar(90, 90, 90));
  left.copyTo(out(cv::Rect(gap, gap, left.cols, left.rows)));
  right.copyTo(out(cv::Rect(2 * gap + left.cols, gap, right.cols, right.rows)));
  return cv::imwrite(args[0], out, {cv::IMWRITE_PNG_COMPRESSION, 9}) ? 0 : 2;
}

// A pixel of the guide's darkened bands: the recording's frames have no pixel this dark in
// their first and last rows (the background there is 86 and more), and the bands keep 0.3 of
// the light.
bool dark(const cv::Vec3b& pixel) { return pixel[0] < 70 && pixel[1] < 70 && pixel[2] < 70; }

int guide(const std::vector<std::string>& args) {
  const cv::Rect area(std::stoi(args[1]), std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]));
  const cv::Mat shot = read_colour(args[0]);
  if ((area & cv::Rect(0, 0, shot.cols, shot.rows)) != area) {
    std::cerr << "e2e_pictures: the picture lies outside the screenshot\n";
    return 2;
  }
  const cv::Mat picture = shot(area);
  int status = 0, board = 0;
  for (int x = 0; x < picture.cols; ++x) {
    status += dark(picture.at<cv::Vec3b>(0, x)) ? 1 : 0;
    board += dark(picture.at<cv::Vec3b>(picture.rows - 1, x)) ? 1 : 0;
  }
  std::printf("status=%d board=%d\n", status, board);
  return cv::imwrite(args[5], picture) ? 0 : 2;
}

// The hands-free banner of a 640 x 480 picture: its band, of exactly the band's colour, starts a
// twelfth of the way down, and its text is white while counting down, green once a view is
// taken. Text pixels count only beside band pixels in the same row, so that the board's white
// squares never count.
int countdown(const std::vector<std::string>& args) {
  const cv::Rect area(std::stoi(args[1]), std::stoi(args[2]), 640, 480);
  const cv::Mat shot = read_colour(args[0]);
  if ((area & cv::Rect(0, 0, shot.cols, shot.rows)) != area) {
    std::cerr << "e2e_pictures: the picture lies outside the screenshot\n";
    return 2;
  }
  const cv::Mat picture = shot(area);
  const auto near = [](const cv::Vec3b& pixel, int b, int g, int r, int tolerance) {
    return std::abs(pixel[0] - b) <= tolerance && std::abs(pixel[1] - g) <= tolerance &&
           std::abs(pixel[2] - r) <= tolerance;
  };
  int band = 0, white = 0, green = 0;
  for (int y = picture.rows / 12; y < picture.rows / 12 + 40; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      const cv::Vec3b& pixel = picture.at<cv::Vec3b>(y, x);
      if (near(pixel, 28, 28, 28, 0)) {
        ++band;
        continue;
      }
      bool beside_band = false;
      for (int dx = -4; dx <= 4 && !beside_band; ++dx) {
        const int u = x + dx;
        beside_band = u >= 0 && u < picture.cols && near(picture.at<cv::Vec3b>(y, u), 28, 28, 28, 0);
      }
      if (!beside_band) continue;
      if (near(pixel, 255, 255, 255, 12)) ++white;
      if (near(pixel, 110, 235, 110, 12)) ++green;
    }
  }
  std::printf("band=%d white=%d green=%d\n", band, white, green);
  return cv::imwrite(args[3], picture) ? 0 : 2;
}

// The pixels of the guide's band of the line about the board: those the guide changes in the
// bottom rows of `frame`, drawn by the program's own guide as on a frame of a run that found no
// whole board. `line` is the text of the band.
cv::Mat expected_band(const cv::Mat& frame, cv::Mat& mask, std::string& line) {
  tarvo::CalibrationRun run;
  run.board_columns = 9;
  run.board_rows = 6;
  run.board_size = cv::Size(9, 6);
  run.views_needed = 10;
  run.corners_per_view = 54;
  run.finder_seconds = 1.0;
  cv::cvtColor(frame, run.gray_frame, cv::COLOR_BGR2GRAY);
  tarvo::CollectionGuide guide;
  guide.set_diagnosis_clock([] { return 0.0; });
  cv::Mat picture = frame.clone();
  guide.annotate(run, picture);
  line = guide.board_line() + " " + guide.board_advice();
  const int rows = std::min(frame.rows, 40);
  const cv::Rect bottom(0, frame.rows - rows, frame.cols, rows);
  cv::Mat difference;
  cv::absdiff(picture(bottom), frame(bottom), difference);
  cv::cvtColor(difference, mask, cv::COLOR_BGR2GRAY);
  mask = mask > 0;
  return picture(bottom).clone();
}

int guide_line(const std::vector<std::string>& args) {
  const cv::Mat shot = read_colour(args[0]);
  const int x = std::stoi(args[1]), y = std::stoi(args[2]);
  for (size_t k = 3; k < args.size(); ++k) {
    const cv::Mat frame = read_colour(args[k]);
    cv::Mat mask;
    std::string line;
    const cv::Mat band = expected_band(frame, mask, line);
    const cv::Rect area(x, y + frame.rows - band.rows, band.cols, band.rows);
    if ((area & cv::Rect(0, 0, shot.cols, shot.rows)) != area) continue;
    cv::Mat difference;
    cv::absdiff(shot(area), band, difference);
    cv::cvtColor(difference, difference, cv::COLOR_BGR2GRAY);
    const int changed = cv::countNonZero(mask);
    const int same = cv::countNonZero((difference <= 2) & mask);
    if (changed > 0 && same >= 0.98 * changed) {
      std::printf("line=%s\n", line.c_str());
      return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "link" && rest.size() == 1) return link_sequence(rest[0]);
  if (command == "undistort" && rest.size() == 4) return undistort(rest[0], rest[1], rest[2], rest[3]);
  if (command == "locate" && rest.size() >= 2) return locate(rest[0], {rest.begin() + 1, rest.end()});
  if (command == "same" && rest.size() == 2) return same(rest[0], rest[1]);
  if (command == "side-by-side" && rest.size() == 9) return side_by_side(rest);
  if (command == "guide" && rest.size() == 6) return guide(rest);
  if (command == "guide-line" && rest.size() >= 4) return guide_line(rest);
  if (command == "countdown" && rest.size() == 4) return countdown(rest);
  return usage();
}
