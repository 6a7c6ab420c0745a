// Synthetic chessboard views, and a camera that delivers them. Every view is rendered from a
// known camera and a known board pose, so the tests can check the corner finder, the corner
// refinement and the calibration against the exact truth, on a machine with no camera.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "devices/devices.h"
#include "run/board_type.h"

namespace tarvo::testing {

// Inner corners of the simulated board unless a camera model names another, across and down;
// a board has one square more in each direction (10 x 7 squares) and a white margin of one
// square around the squares. Its corner square at the first inner corner is black.
constexpr int kBoardCornersAcross = 9;
constexpr int kBoardCornersDown = 6;

// The inner corners of a board of `board` inner corners in board units, row by row: corner
// (i, j) at (i, j, 0) is element j * board.width + i, as the program records a view's board
// points.
std::vector<cv::Point3f> board_points(cv::Size board = cv::Size(kBoardCornersAcross, kBoardCornersDown));

// How the simulated lens bends a ray that enters it at the angle theta off its axis to the
// distance r from the principal point (f the focal length in pixels).
enum class Lens {
  // r = f tan(theta), bent further by the five distortion coefficients: OpenCV's own model, the
  // lens of every recording the tests replay as fixtures.
  kRectilinear,
  // r = f theta, with no distortion coefficients: a fisheye lens that sees up to 180 degrees
  // across and beyond, which no five coefficients describe past about 80 degrees.
  kEquidistant,
  // r = 2 f tan(theta / 2), with no distortion coefficients: a wide lens that keeps small shapes
  // undistorted.
  kStereographic,
};

// The lens's name as the recording tool takes it: "rectilinear", "equidistant",
// "stereographic".
std::string lens_name(Lens lens);

// A planar board given by its picture: any 8-bit image of the target, printed on paper that
// ends where the picture ends. Black (0) reflects as little light as the rendered chessboard's
// black squares, white (255) as much as its white ones. Board units are those of the board's
// points: `pixels_per_unit` picture pixels to one unit (a square), and board point (0, 0), the
// first inner corner, at the picture position `first_corner_px` (pixel centres at whole numbers,
// as in OpenCV).
struct BoardPicture {
  cv::Mat image;
  double pixels_per_unit = 0.0;
  cv::Point2d first_corner_px;
};

// The picture `image` (gray, blue-green-red or with an alpha channel, 8-bit; the alpha is
// dropped) as a board picture of `pixels_per_unit` pixels to a square with the first inner
// corner at `first_corner_px`. Raises cv::Exception for an empty or non-8-bit image.
std::shared_ptr<const BoardPicture> board_picture(const cv::Mat& image, double pixels_per_unit,
                                                  cv::Point2d first_corner_px);

// Intrinsics, distortion and image size of the simulated camera, in OpenCV's conventions:
// pixel (u, v) has its centre at (u, v), and the distortion is (k1, k2, p1, p2, k3). The
// distortion applies to the rectilinear lens only; the others follow their exact projection.
// The board it looks at comes with it.
struct CameraModel {
  cv::Size image_size{640, 480};
  double fx = 576.0, fy = 576.0, cx = 322.0, cy = 236.5;
  cv::Vec<double, 5> distortion{-0.25, 0.09, 0.0006, -0.0004, 0.0};
  // The inner corners of the board in front of the camera, across and down.
  cv::Size board{kBoardCornersAcross, kBoardCornersDown};
  // The board's picture, rendered in place of the chessboard of `board` inner corners with its
  // one-square margin when set; `board` then still names the inner corners that the poses
  // centre on and that true_corners() gives.
  std::shared_ptr<const BoardPicture> picture;
  Lens lens = Lens::kRectilinear;

  // The 3 x 3 camera matrix built from fx, fy, cx and cy.
  cv::Matx33d camera_matrix() const;

  // The pixel position of the point `point` in the camera's frame (x right, y down, z along
  // the optical axis). Points behind a rectilinear lens have no image: only call this for
  // points that sees() accepts.
  cv::Point2d project(const cv::Vec3d& point) const;

  // True when the lens forms an image of `point`: in front of the camera for the rectilinear
  // lens, less than 180 degrees off the axis for the others.
  bool sees(const cv::Vec3d& point) const;

  // A direction in the camera's frame whose ray images to `pixel`: (x, y, 1) with (x, y) the
  // normalised ray for the rectilinear lens, a unit vector for the others (its z negative for
  // rays more than 90 degrees off the axis). All NaN where no ray reaches the pixel, beyond a
  // fisheye's 180 degree circle.
  cv::Vec3d ray_through(cv::Point2d pixel) const;

  // The horizontal field of view in degrees, from the left edge of the picture to its right,
  // through the principal point's row.
  double horizontal_fov_deg() const;
};

// Describes `model` in words for GoogleTest ("640x480, fx 576, k1 -0.25"), so that a test
// that takes a camera as its parameter names it instead of dumping the struct's bytes.
void PrintTo(const CameraModel& model, std::ostream* out);

// The 640 x 480 camera that most tests use.
CameraModel model_640x480();

// A wider 1280 x 720 camera with the same kind of barrel distortion.
CameraModel model_1280x720();

// A camera of `size` with the lens `lens` (equidistant or stereographic) that sees
// `horizontal_fov_deg` degrees from the picture's left edge to its right, with the principal
// point in the picture's centre and square pixels.
CameraModel model_with_lens(Lens lens, double horizontal_fov_deg,
                            cv::Size size = cv::Size(640, 480));

// Pose of the board in the camera frame, as OpenCV's rvec / tvec. Board units: 1 is the
// distance between adjacent inner corners; inner corner (i, j) lies at (i, j, 0).
struct BoardPose {
  cv::Vec3d rvec;
  cv::Vec3d tvec;
};

// How the rendered view is degraded to look like a real camera's. The noise is seeded, so a
// view is the same every time it is rendered with the same options.
struct RenderOptions {
  // Standard deviation, in pixels, of the lens blur applied after each pixel has averaged
  // the light over its area; 0 for none.
  double blur_sigma = 0.6;
  // Standard deviation, in grey levels, of the sensor noise added to each colour channel.
  double noise_sigma = 2.0;
  // Seed of the noise.
  uint64_t seed = 1;
};

// Renders the board seen by the camera at `pose`, as an 8-bit blue-green-red image. Each pixel
// averages the light over its area, with the pixel centred on integer coordinates as in
// OpenCV; the lens darkens the corners a little, then come the blur and the noise.
cv::Mat render_view(const CameraModel& model, const BoardPose& pose,
                    const RenderOptions& options = {});

// Renders what the camera sees with no board in front of it: the background alone, a grey wall
// with a soft gradient and a soft mottled texture, without edges or corners.
cv::Mat render_empty_view(const CameraModel& model, const RenderOptions& options = {});

// The true image positions of the inner corners of the model's board, distortion included,
// row by row: corner (i, j) is element j * board.width + i.
std::vector<cv::Point2f> true_corners(const CameraModel& model, const BoardPose& pose);

// The normalised ray (x, y, 1) through the pixel position `pixel`: the inverse of the
// camera's projection, exact to far below a thousandth of a pixel. NaN for the pixels of a
// fisheye lens that see 90 degrees or more off the axis, whose rays have no such form.
cv::Point2d undistort_pixel(const CameraModel& model, cv::Point2d pixel);

// True when the whole board, its white margin included, lies in front of the camera and at
// least `padding_px` inside the image.
bool board_inside_frame(const CameraModel& model, const BoardPose& pose, double padding_px);

// A pose whose board centre appears at `centre_px` with squares about `square_px` wide. The
// tilts turn the board about the camera's x and y axes, the roll about its optical axis. A
// fisheye lens sees far to the side, where a board parallel to the picture would be seen
// edge-on; so for these lenses the board first faces the ray through `centre_px`, as a person
// holds it towards the lens, and the tilts and roll turn it from there.
BoardPose pose_for(const CameraModel& model, double square_px, double tilt_x_deg,
                   double tilt_y_deg, cv::Point2d centre_px, double roll_deg = 0);

// The board's rotation `tilted` (tilts and roll from facing the camera) as a person holds the
// board in the direction `direction` (camera frame): unchanged for the rectilinear lens, whose
// boards are held parallel to the picture; for a fisheye lens, turned first to face the ray,
// or it would be seen edge-on far to the side.
cv::Matx33d held_towards_lens(const CameraModel& model, const cv::Vec3d& direction,
                              const cv::Matx33d& tilted);

// Image positions of `points` on the board at `pose`, through the camera's lens (OpenCV's own
// projection for the rectilinear lens, so that the truth is exactly what its model says).
std::vector<cv::Point2d> project_points(const CameraModel& model, const BoardPose& pose,
                                        const std::vector<cv::Point3d>& points);

// The number of views of a recording unless it names another.
constexpr int kStandardViewCount = 10;

// `count` varied views for a calibration: tilted up to about 25 degrees in different
// directions, spread over the image, squares of about 25 to 40 pixels at 640 x 480 (more in
// larger images), and the whole board with its margin inside the frame. The first ten are the
// same for every count; more views add other tilts and places, then the same again rolled.
std::vector<BoardPose> standard_poses(const CameraModel& model, int count = kStandardViewCount);

// Sets of views chosen to show whether a calibration can tell the camera from its views.
enum class PoseSet {
  // standard_poses(): tilted by up to 25 degrees (about 0.4 rad) in different directions.
  kStandard,
  // The same tilted pose ten times, as from a user who holds the board still.
  kOnePose,
  // One pose, each view turned by at most 0.02 rad and moved by at most 0.1 square from it.
  kNearlyOnePose,
  // The standard views' positions, sizes and in-plane turns, with the board always facing the
  // camera (its plane parallel to the image).
  kFacingCamera,
  // The standard views with every tilt scaled down to about 0.1 rad at the most.
  kSlightTilts,
  // Large tilted boards whose centres lie near the picture's four corners and four edges,
  // with a part of each board beyond the picture, and two nearer the middle: views that only
  // boards that count in part (ChArUco boards) give, and that reach where a wide lens bends
  // most.
  kReachingEdges,
  // Tilted like the standard views, but pushed out to the picture's four corners and the
  // middles of its edges (two in the middle): where a wide lens bends most.
  kCorners,
};

// The `count` views of `set` for `model`, the whole board with its margin inside the frame
// (but for kReachingEdges).
// The random moves of kNearlyOnePose come from `seed`.
std::vector<BoardPose> pose_set(const CameraModel& model, PoseSet set, uint64_t seed = 1,
                                int count = kStandardViewCount);

// The name of `set` as the recording tool takes it: "standard", "one-pose", "nearly-one-pose",
// "facing-camera", "slight-tilts", "reaching-edges", "corners".
std::string pose_set_name(PoseSet set);

// Pixels to a square of the pictures that with_board() draws: enough that a square seen
// close up still spans several picture pixels per camera pixel.
constexpr int kPicturePixelsPerSquare = 100;

// `model` looking at the board of `board_type`: a chessboard of its inner corners rendered as
// always, or a ChArUco board rendered from its picture (draw_board_picture) with a white
// margin of one square, its corners numbered as the board's detector numbers them.
CameraModel with_board(CameraModel model, const tarvo::BoardType& board_type);

// The 640 x 480 camera with the focal length `focal_length` (fx = fy) instead of 576.
CameraModel model_with_focal_length(double focal_length);

// A pose with part of the board outside the frame, so that the board cannot be found whole.
BoardPose partial_pose(const CameraModel& model);

// Frames of a demonstration recording, in the order they are replayed.
struct Recording {
  std::vector<cv::Mat> frames;
  // Index into `frames` of each complete view, in the order of standard_poses() (of the pose
  // set's views, which for kReachingEdges show a part of the board). No other frame shows the
  // whole board.
  std::vector<int> complete_views;
};

// The recording the tool writes: two empty frames, one with a partial board (not for a board
// given by its picture, of which a part counts as a view), the `count`
// views of `views` (the standard ones unless said), then eight frames for the undistortion preview
// with large boards that run off the edge of the image. Frame k is rendered with noise seed
// `seed` + k. The view numbered `bad_view` (0-based; none when negative) is rendered through
// a lens with a focal length kBadViewFocalFactor times longer, its pose fitted to that lens: a
// view whose corners fit no camera that fits the others.
Recording make_recording(const CameraModel& model, uint64_t seed = 1, PoseSet views = PoseSet::kStandard,
                         int bad_view = -1, int count = kStandardViewCount);

// How much longer the focal length of a recording's bad view is than the camera's.
constexpr double kBadViewFocalFactor = 1.2;

// A camera that delivers the given frames in order, each copied into the caller's Mat so the
// caller may draw on it, and after the last one no frame at all, for ever. Gray and
// four-channel frames arrive as colour frames, as from the program's own camera.
class SyntheticCamera : public tarvo::Camera {
 public:
  // `opens` is what open() answers; a camera that does not open delivers nothing.
  explicit SyntheticCamera(std::vector<cv::Mat> frames, bool opens = true,
                           std::string name = "camera 0");

  bool open() override;
  bool read(cv::Mat& frame) override;
  void release() override;
  std::string name() const override;
  std::string last_frame() const override;
  double recording_frame_rate() const override { return recording_frame_rate_; }

  // Makes the camera a recording of `rate` frames per second (0, as made, for a live camera).
  void set_recording_frame_rate(double rate) { recording_frame_rate_ = rate; }

  // Number of frames delivered so far.
  int frames_read() const;
  // Number of read() calls so far, including those that delivered nothing.
  int read_calls() const;
  // True between a successful open() and release(); read() delivers nothing otherwise.
  bool is_open() const;
  // True once release() has been called, even if the camera was opened again after.
  bool was_released() const;

 private:
  std::vector<cv::Mat> frames_;
  bool opens_;
  std::string name_;
  size_t next_ = 0;
  int read_calls_ = 0;
  bool open_ = false;
  bool released_ = false;
  double recording_frame_rate_ = 0.0;
};

}  // namespace tarvo::testing
