// The synthetic camera is the ground truth of the other tests, so these tests check it against
// what it promises: that OpenCV's own finder, refinement and calibration, run on its views,
// come back to the exact corners and camera the views were rendered from.
#include "testing/synthetic_camera.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "run/charuco_finder.h"

namespace tarvo::testing {
namespace {

const cv::Size kPattern(kBoardCornersAcross, kBoardCornersDown);

// The finder's flags in the program: adaptive threshold and normalised image.
constexpr int kFinderFlags = 3;

// True when the program's finder finds all 54 corners in `view`; they go to `corners` if given.
bool finds_whole_board(const cv::Mat& view, std::vector<cv::Point2f>* corners = nullptr) {
  std::vector<cv::Point2f> found;
  const bool whole = cv::findChessboardCorners(view, kPattern, found, kFinderFlags);
  if (corners != nullptr) *corners = found;
  return whole;
}

// Distance from each found corner to the nearest true corner. The finder may number the
// board from either end, hence the nearest point; two found corners claiming the same true
// corner fail the test, since that would hide a corner found in the wrong place.
std::vector<double> distances_to_truth(const std::vector<cv::Point2f>& found,
                                       const std::vector<cv::Point2f>& truth) {
  std::vector<double> distances;
  std::set<size_t> claimed;
  for (const cv::Point2f& corner : found) {
    size_t nearest = 0;
    for (size_t k = 1; k < truth.size(); ++k) {
      if (cv::norm(corner - truth[k]) < cv::norm(corner - truth[nearest])) nearest = k;
    }
    EXPECT_TRUE(claimed.insert(nearest).second) << "two corners found at true corner " << nearest;
    distances.push_back(cv::norm(corner - truth[nearest]));
  }
  return distances;
}

// One of the two cameras every property is checked on.
struct CameraCase {
  const char* name;
  CameraModel (*model)();
};

// Names the camera in failure messages, rather than dumping its bytes.
void PrintTo(const CameraCase& camera, std::ostream* out) { *out << camera.name; }

// The ten standard views of one camera, found and refined as the program does, computed once
// per camera because rendering and searching is most of these tests' time.
struct FoundViews {
  CameraModel model;
  std::vector<BoardPose> poses;
  std::vector<bool> found;
  std::vector<std::vector<cv::Point2f>> corners;
};

// The found views of `camera`, computed on first use.
const FoundViews& found_views(const CameraCase& camera) {
  static std::map<std::string, FoundViews> cache;
  auto it = cache.find(camera.name);
  if (it != cache.end()) return it->second;
  FoundViews views;
  views.model = camera.model();
  views.poses = standard_poses(views.model);
  for (size_t k = 0; k < views.poses.size(); ++k) {
    RenderOptions options;
    options.seed = k + 1;
    const cv::Mat view = render_view(views.model, views.poses[k], options);
    std::vector<cv::Point2f> corners;
    views.found.push_back(finds_whole_board(view, &corners));
    if (views.found.back()) {
      cv::Mat gray;
      cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
      cv::cornerSubPix(gray, corners, cv::Size(5, 5), cv::Size(-1, -1),
                       cv::TermCriteria(3, 50, 0.01));
    }
    views.corners.push_back(corners);
  }
  return cache.emplace(camera.name, std::move(views)).first->second;
}

// The standard views of each of the two cameras.
class StandardViews : public ::testing::TestWithParam<CameraCase> {};

TEST_P(StandardViews, KeepTheWholeBoardInsideTheFrameAndSpreadOverIt) {
  const CameraModel model = GetParam().model();
  const std::vector<BoardPose> poses = standard_poses(model);
  const cv::Size size = model.image_size;
  const double scale = std::min(size.width / 640.0, size.height / 480.0);
  ASSERT_EQ(poses.size(), 10u);
  cv::Rect2f covered;
  for (size_t k = 0; k < poses.size(); ++k) {
    EXPECT_TRUE(board_inside_frame(model, poses[k], 0.0)) << "view " << k;
    const std::vector<cv::Point2f> truth = true_corners(model, poses[k]);
    // Mean spacing of neighbouring corners along the rows and down the columns.
    double spacing = 0;
    int pairs = 0;
    for (int j = 0; j < kBoardCornersDown; ++j) {
      for (int i = 0; i < kBoardCornersAcross; ++i) {
        const cv::Point2f corner = truth[j * kBoardCornersAcross + i];
        if (i > 0) spacing += cv::norm(corner - truth[j * kBoardCornersAcross + i - 1]), ++pairs;
        if (j > 0) spacing += cv::norm(corner - truth[(j - 1) * kBoardCornersAcross + i]), ++pairs;
      }
    }
    spacing /= pairs;
    EXPECT_GT(spacing, 22.0 * scale) << "view " << k;
    EXPECT_LT(spacing, 42.0 * scale) << "view " << k;
    const cv::Rect2f box = cv::boundingRect(truth);
    covered = k == 0 ? box : (covered | box);
  }
  // Corners out towards every edge of the image (as far as the margin lets them), or the
  // distortion is left unmeasured there.
  EXPECT_LT(covered.x, 0.15 * size.width);
  EXPECT_LT(covered.y, 0.18 * size.height);
  EXPECT_GT(covered.br().x, 0.85 * size.width);
  EXPECT_GT(covered.br().y, 0.82 * size.height);
}

// A small refinement window lands on the true corners only if the renderer puts the centre of
// pixel (u, v) at (u, v), as OpenCV does: half a pixel off would show here as a 0.5 px bias.
TEST_P(StandardViews, AreFoundWholeAndRefineToWithinATenthOfAPixelOfTheTruth) {
  const FoundViews& views = found_views(GetParam());
  double worst = 0, sum = 0;
  int count = 0;
  for (size_t k = 0; k < views.poses.size(); ++k) {
    EXPECT_TRUE(views.found[k]) << "view " << k;
    if (!views.found[k]) continue;
    const std::vector<cv::Point2f> truth = true_corners(views.model, views.poses[k]);
    for (double d : distances_to_truth(views.corners[k], truth)) {
      worst = std::max(worst, d);
      sum += d;
      ++count;
    }
  }
  ASSERT_EQ(count, 540);
  EXPECT_LT(worst, 0.1);
  EXPECT_LT(sum / count, 0.05);
}

TEST_P(StandardViews, CalibrateToTheTrueCamera) {
  const FoundViews& views = found_views(GetParam());
  std::vector<cv::Point3f> board;
  for (int j = 0; j < kBoardCornersDown; ++j) {
    for (int i = 0; i < kBoardCornersAcross; ++i) board.emplace_back(i, j, 0);
  }
  std::vector<std::vector<cv::Point3f>> object_points;
  std::vector<std::vector<cv::Point2f>> image_points;
  for (size_t k = 0; k < views.corners.size(); ++k) {
    if (!views.found[k]) continue;
    object_points.push_back(board);
    image_points.push_back(views.corners[k]);
  }
  ASSERT_EQ(image_points.size(), 10u);
  // Only the aspect ratio of the initial matrix counts with CALIB_FIX_ASPECT_RATIO.
  cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F), distortion;
  std::vector<cv::Mat> rvecs, tvecs;
  const double rms =
      cv::calibrateCamera(object_points, image_points, views.model.image_size, camera_matrix,
                          distortion, rvecs, tvecs, cv::CALIB_FIX_ASPECT_RATIO);
  EXPECT_LT(rms, 0.15);
  EXPECT_NEAR(camera_matrix.at<double>(0, 0), views.model.fx, 0.003 * views.model.fx);
  EXPECT_NEAR(camera_matrix.at<double>(0, 2), views.model.cx, 1.5);
  EXPECT_NEAR(camera_matrix.at<double>(1, 2), views.model.cy, 1.5);
}

TEST_P(StandardViews, UndistortPixelInvertsTheProjection) {
  const CameraModel model = GetParam().model();
  const cv::Size size = model.image_size;
  std::vector<cv::Point2d> pixels = {{-0.5, -0.5},
                                     {size.width - 0.5, size.height - 0.5},
                                     {size.width - 0.5, -0.5},
                                     {-0.5, size.height - 0.5},
                                     {model.cx, model.cy},
                                     {0.37 * size.width, 0.81 * size.height}};
  std::vector<cv::Point3d> rays;
  for (const cv::Point2d& pixel : pixels) {
    const cv::Point2d ray = undistort_pixel(model, pixel);
    rays.emplace_back(ray.x, ray.y, 1.0);
  }
  std::vector<cv::Point2d> back;
  cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), model.camera_matrix(),
                    model.distortion, back);
  for (size_t k = 0; k < pixels.size(); ++k) {
    EXPECT_LT(cv::norm(back[k] - pixels[k]), 1e-6) << pixels[k];
  }
}

INSTANTIATE_TEST_SUITE_P(BothSizes, StandardViews,
                         ::testing::Values(CameraCase{"640x480", &model_640x480},
                                           CameraCase{"1280x720", &model_1280x720}),
                         [](const ::testing::TestParamInfo<CameraCase>& info) {
                           return std::string("Camera") + info.param.name;
                         });

// A lens of exactly known projection, beside the five-coefficient ones.
struct WideLensCase {
  Lens lens;
  double fov_deg;
};

void PrintTo(const WideLensCase& lens, std::ostream* out) {
  *out << lens_name(lens.lens) << " " << lens.fov_deg << " degrees";
}

// The standard views through wide and fisheye lenses: the lenses that the study and the model
// check are tried on, from one the five coefficients describe (60 degrees) to 180 degrees,
// whose picture's corners see rays more than 90 degrees off the axis.
class WideLensViews : public ::testing::TestWithParam<WideLensCase> {};

TEST_P(WideLensViews, SeeTheFieldOfViewAskedForAndInvertTheirProjection) {
  const CameraModel model = model_with_lens(GetParam().lens, GetParam().fov_deg);
  EXPECT_NEAR(model.horizontal_fov_deg(), GetParam().fov_deg, 1e-9);
  EXPECT_EQ(model.cx, 319.5);
  EXPECT_EQ(model.cy, 239.5);
  // Both ways round, over the whole picture, the corners of the widest lenses included.
  for (double u = -0.5; u <= 640.0; u += 64.0) {
    for (double v = -0.5; v <= 480.0; v += 48.0) {
      const cv::Vec3d ray = model.ray_through(cv::Point2d(u, v));
      ASSERT_TRUE(model.sees(ray)) << u << ", " << v;
      EXPECT_LT(cv::norm(model.project(ray * 3.7) - cv::Point2d(u, v)), 1e-9) << u << ", " << v;
      const cv::Point2d normalised = undistort_pixel(model, cv::Point2d(u, v));
      if (ray[2] > 0.0) {
        EXPECT_LT(cv::norm(model.project(cv::Vec3d(normalised.x, normalised.y, 1.0)) - cv::Point2d(u, v)), 1e-9);
      } else {
        EXPECT_TRUE(std::isnan(normalised.x)) << "a ray " << u << ", " << v << " beyond 90 degrees";
      }
    }
  }
}

TEST_P(WideLensViews, AreInsideTheFrameFoundWholeAndRefineCloseToTheTruth) {
  const CameraModel model = model_with_lens(GetParam().lens, GetParam().fov_deg);
  const std::vector<BoardPose> poses = standard_poses(model);
  double worst = 0;
  for (size_t k = 0; k < poses.size(); ++k) {
    EXPECT_TRUE(board_inside_frame(model, poses[k], 0.0)) << "view " << k;
    RenderOptions options;
    options.seed = k + 1;
    const cv::Mat view = render_view(model, poses[k], options);
    std::vector<cv::Point2f> corners;
    ASSERT_TRUE(finds_whole_board(view, &corners)) << "view " << k;
    cv::Mat gray;
    cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
    cv::cornerSubPix(gray, corners, cv::Size(5, 5), cv::Size(-1, -1), cv::TermCriteria(3, 50, 0.01));
    for (double d : distances_to_truth(corners, true_corners(model, poses[k]))) worst = std::max(worst, d);
  }
  // The squares bend within the refinement's window on these lenses, so a little more than
  // the five-coefficient lenses' tenth of a pixel.
  EXPECT_LT(worst, 0.2);
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, WideLensViews,
    ::testing::Values(WideLensCase{Lens::kEquidistant, 60}, WideLensCase{Lens::kEquidistant, 100},
                      WideLensCase{Lens::kStereographic, 120}, WideLensCase{Lens::kEquidistant, 150},
                      WideLensCase{Lens::kStereographic, 170}, WideLensCase{Lens::kEquidistant, 180}),
    [](const ::testing::TestParamInfo<WideLensCase>& info) {
      return lens_name(info.param.lens) + std::to_string(static_cast<int>(info.param.fov_deg));
    });

// A board held far to the side of a 180 degree lens, in the picture's corner, reaches rays
// more than 90 degrees off the axis (behind the camera's plane); it is rendered where the
// projection says and found whole.
TEST(RenderView, ShowsABoardBeyondNinetyDegreesThroughAFisheyeLens) {
  const CameraModel model = model_with_lens(Lens::kEquidistant, 180);
  // 82 degrees off the axis towards the picture's lower right corner.
  const double radius = model.fx * 82.0 * CV_PI / 180.0;
  const cv::Point2d centre(model.cx + radius * 0.8, model.cy + radius * 0.6);
  const BoardPose pose = pose_for(model, 10.0, 0.0, 0.0, centre, 15.0);
  ASSERT_TRUE(board_inside_frame(model, pose, 0.0));
  const std::vector<cv::Point2f> truth = true_corners(model, pose);
  int beyond = 0;
  for (const cv::Point2f& corner : truth) beyond += model.ray_through(corner)[2] < 0.0;
  ASSERT_GT(beyond, 0);
  const cv::Mat view = render_view(model, pose);
  std::vector<cv::Point2f> corners;
  ASSERT_TRUE(finds_whole_board(view, &corners));
  cv::Mat gray;
  cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
  cv::cornerSubPix(gray, corners, cv::Size(3, 3), cv::Size(-1, -1), cv::TermCriteria(3, 50, 0.01));
  double worst = 0;
  for (double d : distances_to_truth(corners, truth)) worst = std::max(worst, d);
  EXPECT_LT(worst, 0.3);
}

// Pixel-centre convention, checked without the refinement in between: an undistorted camera
// facing the board squarely, with the edges through corner (0, 0) placed at known fractions of
// a pixel; the pixel that straddles an edge must be the area-weighted mix of its neighbours.
// A chessboard given by its picture (with the same one-square margin) renders as the
// chessboard the renderer draws itself: the picture's scale, its first corner and its light
// are where the seam says, and its pixels are averaged over their area the same way.
TEST(RenderView, RendersABoardGivenByItsPictureAsItsOwnChessboard) {
  const BoardType chessboard;
  const int square = 60;
  for (const CameraModel& own : {model_640x480(), model_with_lens(Lens::kEquidistant, 150)}) {
    CameraModel pictured = own;
    pictured.picture = board_picture(draw_board_picture(chessboard, square, square), square,
                                     cv::Point2d(2 * square - 0.5, 2 * square - 0.5));
    // A pose with the margin's edge running off the picture too.
    for (const BoardPose& pose : {standard_poses(own)[3], partial_pose(own)}) {
      RenderOptions options;
      options.noise_sigma = 0.0;
      const cv::Mat expected = render_view(own, pose, options), rendered = render_view(pictured, pose, options);
      cv::Mat difference;
      cv::absdiff(expected, rendered, difference);
      double worst = 0.0;
      cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
      EXPECT_LE(worst, 3.0) << ::testing::PrintToString(own);
      EXPECT_LT(cv::mean(difference)[0], 0.05) << ::testing::PrintToString(own);
    }
  }
}

// ChArUco boards through every lens, pushed out to the picture's corners and edges: a part of
// each board lies outside, and the corners found are the true ones of their numbers.
TEST(RenderView, RendersChArUcoBoardsReachingThePicturesEdgesThroughEveryLens) {
  BoardType board_type;
  ASSERT_EQ(parse_board_type("charuco:8x6", board_type), "");
  const cv::Ptr<cv::aruco::CharucoBoard> board = make_charuco_board(board_type);
  for (const CameraModel& lens :
       {model_640x480(), model_with_lens(Lens::kEquidistant, 150), model_with_lens(Lens::kStereographic, 120)}) {
    const CameraModel model = with_board(lens, board_type);
    const std::vector<BoardPose> poses = pose_set(model, PoseSet::kReachingEdges);
    std::vector<double> errors;
    int partial = 0;
    for (size_t view = 0; view < poses.size(); ++view) {
      const std::vector<cv::Point2f> truth = true_corners(model, poses[view]);
      RenderOptions options;
      options.seed = view + 1;
      cv::Mat gray;
      cv::cvtColor(render_view(model, poses[view], options), gray, cv::COLOR_BGR2GRAY);
      std::vector<cv::Point2f> corners;
      std::vector<int> ids;
      find_charuco_corners(gray, board, corners, ids);
      EXPECT_TRUE(corners_pose_board(ids, model.board)) << ::testing::PrintToString(lens) << " view " << view;
      partial += !board_inside_frame(model, poses[view], 0.0);
      for (size_t k = 0; k < ids.size(); ++k) errors.push_back(cv::norm(corners[k] - truth[ids[k]]));
    }
    EXPECT_GE(partial, 8) << ::testing::PrintToString(lens);
    // As the wide lenses' chessboards: the squares bend within the refinement's window.
    EXPECT_LT(*std::max_element(errors.begin(), errors.end()), 0.2) << ::testing::PrintToString(lens);
  }
}

TEST(RenderView, MixesEdgePixelsByTheAreaEachSideCovers) {
  CameraModel model;
  model.fx = model.fy = 500.0;
  model.cx = 320.0;
  model.cy = 240.0;
  model.distortion = cv::Vec<double, 5>(0, 0, 0, 0, 0);
  // At depth 25 a square is 20 px; corner (0, 0) lands at (200.3, 150.7).
  const BoardPose pose{cv::Vec3d(0, 0, 0),
                       cv::Vec3d((200.3 - 320.0) / 20.0, (150.7 - 240.0) / 20.0, 25.0)};
  ASSERT_LT(cv::norm(true_corners(model, pose)[0] - cv::Point2f(200.3f, 150.7f)), 1e-4);
  RenderOptions sharp;
  sharp.blur_sigma = 0;
  sharp.noise_sigma = 0;
  cv::Mat gray;
  cv::cvtColor(render_view(model, pose, sharp), gray, cv::COLOR_BGR2GRAY);
  gray.convertTo(gray, CV_64F);

  // Pixel (200, v) spans x = 199.5..200.5: 0.8 of it lies left of the edge at x = 200.3.
  // Pixel (u, 151) spans y = 150.5..151.5: 0.2 of it lies above the edge at y = 150.7.
  struct Case {
    const char* edge;
    cv::Point mixed, before, after;
    double before_share;
  };
  const Case cases[] = {
      {"vertical edge, white square on the left", {200, 160}, {197, 160}, {203, 160}, 0.8},
      {"horizontal edge, black square above", {190, 151}, {190, 148}, {190, 154}, 0.2},
  };
  for (const Case& c : cases) {
    const double before = gray.at<double>(c.before), after = gray.at<double>(c.after);
    ASSERT_GT(std::abs(before - after), 100.0) << c.edge;
    const double share = (gray.at<double>(c.mixed) - after) / (before - after);
    EXPECT_NEAR(share, c.before_share, 0.02) << c.edge;
  }
}

TEST(RenderView, IsTheSameForTheSameSeedOnly) {
  const CameraModel model = model_640x480();
  const BoardPose pose = standard_poses(model)[0];
  RenderOptions options;
  options.seed = 7;
  const cv::Mat first = render_view(model, pose, options);
  EXPECT_EQ(first.type(), CV_8UC3);
  EXPECT_EQ(first.size(), model.image_size);
  EXPECT_EQ(cv::norm(first, render_view(model, pose, options), cv::NORM_INF), 0.0);
  options.seed = 8;
  EXPECT_GT(cv::norm(first, render_view(model, pose, options), cv::NORM_INF), 0.0);
}

TEST(RenderView, EmptyAndPartialViewsAreNotFoundWhole) {
  const CameraModel model = model_640x480();
  EXPECT_FALSE(finds_whole_board(render_empty_view(model)));

  const BoardPose partial = partial_pose(model);
  EXPECT_FALSE(board_inside_frame(model, partial, 0.0));
  int inside = 0;
  for (const cv::Point2f& corner : true_corners(model, partial)) {
    inside += corner.x >= 0 && corner.y >= 0 && corner.x <= model.image_size.width - 1 &&
              corner.y <= model.image_size.height - 1;
  }
  // Most of the board in view, so that it is the finder, not an empty picture, saying no.
  EXPECT_GT(inside, 27);
  EXPECT_LT(inside, 54);
  EXPECT_FALSE(finds_whole_board(render_view(model, partial)));
}

// The recording checked in process and compared with the tool's output, rendered once.
const Recording& recording_640x480_seed3() {
  static const Recording recording = make_recording(model_640x480(), 3);
  return recording;
}

TEST(MakeRecording, HoldsExactlyTheTenStandardViewsWholeAndInOrder) {
  const CameraModel model = model_640x480();
  const Recording& recording = recording_640x480_seed3();
  const std::vector<BoardPose> poses = standard_poses(model);
  ASSERT_EQ(recording.complete_views.size(), poses.size());
  // Two empty frames and a partial board come first, the preview frames last.
  EXPECT_EQ(recording.complete_views.front(), 3);
  EXPECT_GE(recording.frames.size(), recording.complete_views.back() + 6u);
  size_t next_view = 0;
  for (size_t k = 0; k < recording.frames.size(); ++k) {
    std::vector<cv::Point2f> corners;
    const bool whole = finds_whole_board(recording.frames[k], &corners);
    const bool complete_view = next_view < poses.size() &&
                               recording.complete_views[next_view] == static_cast<int>(k);
    EXPECT_EQ(whole, complete_view) << "frame " << k;
    if (!complete_view) continue;
    if (whole) {
      for (double d : distances_to_truth(corners, true_corners(model, poses[next_view]))) {
        EXPECT_LT(d, 1.0) << "frame " << k << " is not standard view " << next_view;
      }
    }
    ++next_view;
  }
}

#ifdef TARVO_RECORDING_BIN
// Runs the tool with `arguments`; returns its exit status, and its output through `out`.
int run_tool(const std::string& arguments, std::string* out = nullptr) {
  const std::string out_path = std::filesystem::temp_directory_path() /
                               ("synthetic_tool_" + std::to_string(getpid()) + ".out");
  const std::string command = "'" + std::string(TARVO_RECORDING_BIN) + "' " + arguments +
                              " >'" + out_path + "' 2>&1";
  const int status = std::system(command.c_str());
  if (out != nullptr) {
    std::ifstream file(out_path);
    *out = std::string(std::istreambuf_iterator<char>(file), {});
  }
  std::filesystem::remove(out_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MakeSyntheticRecordingTool, WritesARecordingThatReplaysFrameByFrame) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() /
      ("synthetic_recording_" + std::to_string(getpid())) / "nested";
  std::string out;
  ASSERT_EQ(run_tool(directory.string() + " --size 640x480 --seed 3", &out), 0) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // Lossless: the replayed frames are the rendered ones, pixel for pixel, in order.
  const Recording& recording = recording_640x480_seed3();
  cv::VideoCapture capture((directory / "frame_%03d.png").string(), cv::CAP_IMAGES);
  ASSERT_TRUE(capture.isOpened());
  cv::Mat frame;
  size_t count = 0;
  while (capture.read(frame)) {
    ASSERT_LT(count, recording.frames.size());
    EXPECT_EQ(cv::norm(frame, recording.frames[count], cv::NORM_INF), 0.0) << "frame " << count;
    ++count;
  }
  EXPECT_EQ(count, recording.frames.size());

  std::map<std::string, double> truth;
  std::ifstream file(directory / "truth.txt");
  std::string name;
  double value;
  while (file >> name >> value) truth[name] = value;
  const CameraModel model = model_640x480();
  const std::map<std::string, double> expected = {
      {"fx", model.fx},  {"fy", model.fy},
      {"cx", model.cx},  {"cy", model.cy},
      {"k1", model.distortion[0]}, {"k2", model.distortion[1]},
      {"p1", model.distortion[2]}, {"p2", model.distortion[3]},
      {"k3", model.distortion[4]}, {"width", 640},
      {"height", 480}};
  EXPECT_EQ(truth, expected);
  std::filesystem::remove_all(directory.parent_path());
}

TEST(MakeSyntheticRecordingTool, WritesAnotherBoardAndNumberOfViews) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("synthetic_board_" + std::to_string(getpid()));
  std::string out;
  ASSERT_EQ(run_tool(directory.string() + " --board 8x6 --view-count 4 --bad-view 4", &out), 0) << out;
  // Two empty frames and the partial board, the four views, the eight preview frames.
  EXPECT_NE(out.find("wrote 15 frames of 640x480 (4 complete views from frame 3)"), std::string::npos) << out;
  CameraModel model = model_640x480();
  model.board = cv::Size(8, 6);
  const std::vector<BoardPose> poses = standard_poses(model, 4);
  const cv::Mat view = cv::imread((directory / "frame_005.png").string());
  std::vector<cv::Point2f> corners;
  ASSERT_TRUE(cv::findChessboardCorners(view, model.board, corners, kFinderFlags));
  // The finder's own corners, unrefined: the third view is where it should be.
  for (double d : distances_to_truth(corners, true_corners(model, poses[2]))) EXPECT_LT(d, 1.0);
  std::ifstream truth(directory / "truth.txt");
  const std::string text((std::istreambuf_iterator<char>(truth)), {});
  EXPECT_NE(text.find("board_columns 8\nboard_rows 6\nviews 4\nbad_view 4 (fx "), std::string::npos) << text;
  std::filesystem::remove_all(directory);
}

// A fisheye recording's truth names the lens and its field of view instead of distortion
// coefficients that do not apply to it; its complete views are found whole.
TEST(MakeSyntheticRecordingTool, WritesAFisheyeLensWithItsTruth) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("synthetic_fisheye_" + std::to_string(getpid()));
  std::string out;
  ASSERT_EQ(run_tool(directory.string() + " --lens stereographic --fov 150", &out), 0) << out;
  std::map<std::string, std::string> truth;
  std::ifstream file(directory / "truth.txt");
  std::string name, value;
  while (file >> name >> value) truth[name] = value;
  const CameraModel model = model_with_lens(Lens::kStereographic, 150);
  EXPECT_EQ(truth["lens"], "stereographic");
  EXPECT_EQ(std::stod(truth["fov"]), 150.0);
  EXPECT_EQ(std::stod(truth["fx"]), model.fx);
  EXPECT_EQ(std::stod(truth["cx"]), 319.5);
  EXPECT_EQ(truth.count("k1"), 0u);
  const Recording recording = make_recording(model, 1);
  for (int view : recording.complete_views) {
    const cv::Mat frame = cv::imread((directory / cv::format("frame_%03d.png", view)).string());
    EXPECT_EQ(cv::norm(frame, recording.frames[view], cv::NORM_INF), 0.0) << "frame " << view;
    EXPECT_TRUE(finds_whole_board(frame)) << "frame " << view;
  }
  std::filesystem::remove_all(directory);
}

TEST(MakeSyntheticRecordingTool, RejectsBadUsageWithStatusOne) {
  const std::string directory = std::filesystem::temp_directory_path() /
                                ("synthetic_unused_" + std::to_string(getpid()));
  const char* cases[] = {"", "--size 640x480", "DIR --size 800x600", "DIR --size",
                         "DIR --seed -1", "DIR --seed 12x", "DIR --colour", "DIR OTHER",
                         "DIR --board 2x6", "DIR --board 9x", "DIR --view-count 0", "DIR --bad-view 11",
                         "DIR --view-count 4 --bad-view 5",
                         "DIR --lens equidistant", "DIR --fov 120", "DIR --lens fisheye --fov 120",
                         "DIR --lens stereographic --fov 5", "DIR --lens equidistant --fov 120 --focal 300",
                         "DIR --board charuco:2x6", "DIR --board charuco:12x10:4x4_50"};
  for (const char* arguments : cases) {
    std::string with_directory = arguments;
    const size_t at = with_directory.find("DIR");
    if (at != std::string::npos) with_directory.replace(at, 3, directory);
    std::string out;
    EXPECT_EQ(run_tool(with_directory, &out), 1) << arguments;
    EXPECT_NE(out.find("usage"), std::string::npos) << arguments << ": " << out;
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}
#endif

// Three one-pixel frames told apart by their value.
std::vector<cv::Mat> numbered_frames() {
  return {cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(1)), cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(2)),
          cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(3))};
}

TEST(SyntheticCamera, DeliversItsFramesInOrderThenNothingForEver) {
  SyntheticCamera camera(numbered_frames());
  EXPECT_EQ(camera.name(), "camera 0");
  ASSERT_TRUE(camera.open());
  cv::Mat frame;
  for (int value = 1; value <= 3; ++value) {
    ASSERT_TRUE(camera.read(frame));
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0)[0], value);
  }
  for (int again = 0; again < 3; ++again) {
    EXPECT_FALSE(camera.read(frame));
    EXPECT_TRUE(frame.empty());
  }
  EXPECT_EQ(camera.frames_read(), 3);
  EXPECT_EQ(camera.read_calls(), 6);
}

TEST(SyntheticCamera, DeliversCopiesIntoTheCallersBuffer) {
  const cv::Mat source(4, 4, CV_8UC3, cv::Scalar::all(9));
  SyntheticCamera camera({source, source});
  ASSERT_TRUE(camera.open());
  cv::Mat frame(4, 4, CV_8UC3);
  const uchar* buffer = frame.data;
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame.data, buffer);
  frame.setTo(cv::Scalar::all(0));
  EXPECT_EQ(cv::norm(source, cv::NORM_INF), 9.0);
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame.at<cv::Vec3b>(3, 3), cv::Vec3b(9, 9, 9));
}

TEST(SyntheticCamera, DeliversNothingUnlessOpen) {
  SyntheticCamera closed(numbered_frames(), /*opens=*/false, "recording.avi");
  EXPECT_EQ(closed.name(), "recording.avi");
  EXPECT_FALSE(closed.open());
  EXPECT_FALSE(closed.is_open());
  cv::Mat frame(2, 2, CV_8UC3);
  EXPECT_FALSE(closed.read(frame));
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(closed.frames_read(), 0);

  SyntheticCamera camera(numbered_frames());
  EXPECT_FALSE(camera.read(frame));  // not opened yet
  ASSERT_TRUE(camera.open());
  ASSERT_TRUE(camera.read(frame));
  EXPECT_FALSE(camera.was_released());
  camera.release();
  EXPECT_TRUE(camera.was_released());
  EXPECT_FALSE(camera.is_open());
  EXPECT_FALSE(camera.read(frame));
  EXPECT_EQ(camera.frames_read(), 1);
}

}  // namespace
}  // namespace tarvo::testing
