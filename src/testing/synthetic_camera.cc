#include "testing/synthetic_camera.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "devices/opencv_camera.h"

namespace tarvo::testing {
namespace {

// The board in board units, as cells of the unit grid: square (a, b) covers [a, a + 1) x
// [b, b + 1). The squares of a board of C x R inner corners are cells -1..C-1 across and
// -1..R-1 down (10 x 7 squares for 9 x 6), so the inner corners fall on (0..C-1, 0..R-1); the
// white paper adds one cell on every side. Because every edge of the pattern lies on the
// grid, each cell has a single colour, which lets the renderer skip the supersampling of any
// pixel that falls wholly inside one cell.
constexpr int kSquaresFirstCell = -1;
constexpr int kPaperFirstCell = kSquaresFirstCell - 1;

// Reflected light of the printed squares and the paper. Not 0 and 255: a real camera's black
// is grey-ish and its white is not saturated, and the noise must not clip.
constexpr float kBlack = 30.0f;
constexpr float kWhite = 220.0f;
// Marks a cell beyond the paper, where the background's own brightness applies.
constexpr float kBackgroundCell = -1.0f;

// The cells of one board. Cells are clamped to one more cell outside the paper on each side:
// that outermost ring of cells stands for everything beyond the paper, where the background
// shows.
struct BoardCells {
  explicit BoardCells(cv::Size board)
      : paper_last_x(board.width), paper_last_y(board.height), min_x(kPaperFirstCell - 1),
        max_x(board.width + 1), min_y(kPaperFirstCell - 1), max_y(board.height + 1),
        across(max_x - min_x + 1), colours(static_cast<size_t>(across * (max_y - min_y + 1))) {
    const int squares_last_x = board.width - 1, squares_last_y = board.height - 1;
    for (int b = min_y; b <= max_y; ++b) {
      for (int a = min_x; a <= max_x; ++a) {
        float colour = kBackgroundCell;
        const bool on_paper = a >= kPaperFirstCell && a <= paper_last_x && b >= kPaperFirstCell && b <= paper_last_y;
        const bool on_squares =
            a >= kSquaresFirstCell && a <= squares_last_x && b >= kSquaresFirstCell && b <= squares_last_y;
        if (on_squares) {
          // The corner square (-1, -1) is black, like a printed board's.
          colour = ((a + b) % 2 == 0) ? kBlack : kWhite;
        } else if (on_paper) {
          colour = kWhite;
        }
        colours[static_cast<size_t>((b - min_y) * across + (a - min_x))] = colour;
      }
    }
  }

  // Index of the clamped cell that holds the board point (x, y).
  int cell_of(double x, double y) const {
    const int a = static_cast<int>(std::floor(std::clamp(x, min_x - 1.0, max_x + 1.0)));
    const int b = static_cast<int>(std::floor(std::clamp(y, min_y - 1.0, max_y + 1.0)));
    return (std::clamp(b, min_y, max_y) - min_y) * across + (std::clamp(a, min_x, max_x) - min_x);
  }

  // The last cells of the paper, and the clamped cells' range.
  int paper_last_x, paper_last_y;
  int min_x, max_x, min_y, max_y, across;
  // Colour of each clamped cell, or kBackgroundCell beyond the paper.
  std::vector<float> colours;
};

// Board centre in board units: the middle of the inner corners.
cv::Point3d board_centre(cv::Size board) { return cv::Point3d((board.width - 1) / 2.0, (board.height - 1) / 2.0, 0.0); }

// Supersampling of pixels that straddle an edge: a Fibonacci lattice, whose points project to
// distinct positions in every direction, so that even an edge aligned with the pixel grid is
// integrated to about 1/89 of a pixel rather than to the spacing of a square grid.
constexpr int kSamples = 89;
constexpr int kSampleStep = 55;

// Brightness of the wall behind the board at pixel (u, v): mid grey with a soft gradient and
// a soft mottled texture, with no edges or corners in it. The texture is there because a
// perfectly flat noisy wall is the worst case for the corner finder's adaptive thresholds (the
// noise alone breaks into countless blobs, and a failed search takes seconds); real scenes
// are seldom that flat.
inline float background_at(const CameraModel& model, double u, double v) {
  const double s = u / model.image_size.width;
  const double t = v / model.image_size.height;
  // Texture wavelengths (in pixels at 640 x 480) scale with the image, so views look alike at
  // every size; incommensurate waves in different directions keep the texture irregular.
  const double k = 2.0 * CV_PI * 640.0 / model.image_size.width;
  const double texture = std::sin(k / 37.0 * (0.80 * u + 0.60 * v) + 0.3) +
                         std::sin(k / 53.0 * (-0.50 * u + 0.87 * v) + 1.1) +
                         std::sin(k / 31.0 * (0.17 * u - 0.99 * v) + 2.0) +
                         std::sin(k / 71.0 * (0.97 * u + 0.26 * v) + 4.1);
  return static_cast<float>(104.0 + 38.0 * s + 20.0 * t + 5.0 * texture);
}

// Applies the distortion model to the normalised point (x, y), and gives the Jacobian of the
// distorted point with respect to (x, y) in row-major order.
void distort(const cv::Vec<double, 5>& d, double x, double y, double& xd, double& yd,
             double jacobian[4]) {
  const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];
  const double r2 = x * x + y * y;
  const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
  const double radial_dr2 = k1 + r2 * (2.0 * k2 + 3.0 * r2 * k3);
  xd = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
  yd = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
  jacobian[0] = radial + 2.0 * x * x * radial_dr2 + 2.0 * p1 * y + 6.0 * p2 * x;
  jacobian[1] = 2.0 * x * y * radial_dr2 + 2.0 * p1 * x + 2.0 * p2 * y;
  jacobian[2] = 2.0 * x * y * radial_dr2 + 2.0 * p1 * x + 2.0 * p2 * y;
  jacobian[3] = radial + 2.0 * y * y * radial_dr2 + 6.0 * p1 * y + 2.0 * p2 * x;
}

// Newton's method on the distortion model. It converges in a handful of steps over the whole
// image, and far more tightly than OpenCV's fixed-point undistortion with default criteria.
cv::Point2d undistort_normalised(const cv::Vec<double, 5>& d, double x0, double y0) {
  double x = x0, y = y0;
  for (int iteration = 0; iteration < 50; ++iteration) {
    double xd, yd, j[4];
    distort(d, x, y, xd, yd, j);
    const double ex = xd - x0, ey = yd - y0;
    const double det = j[0] * j[3] - j[1] * j[2];
    if (det == 0.0) break;
    const double dx = (j[3] * ex - j[1] * ey) / det;
    const double dy = (j[0] * ey - j[2] * ex) / det;
    x -= dx;
    y -= dy;
    if (std::abs(dx) + std::abs(dy) < 1e-15) break;
  }
  return {x, y};
}

// How far off the axis a fisheye lens's rays reach; the equidistant lens's picture of rays
// beyond would overlap the picture of those before.
constexpr double kFisheyeReach = CV_PI * (179.0 / 180.0);

// The distance from the principal point, in focal lengths, at which a fisheye lens images a
// ray `angle` radians off its axis.
double fisheye_radius(Lens lens, double angle) {
  return lens == Lens::kStereographic ? 2.0 * std::tan(angle / 2.0) : angle;
}

// The inverse of fisheye_radius: the angle off the axis of the ray imaged at `radius`.
double fisheye_angle(Lens lens, double radius) {
  return lens == Lens::kStereographic ? 2.0 * std::atan(radius / 2.0) : radius;
}

// The smallest rotation that turns the optical axis (0, 0, 1) onto the direction `direction`.
cv::Matx33d turn_axis_towards(const cv::Vec3d& direction) {
  const cv::Vec3d unit = direction / cv::norm(direction);
  const cv::Vec3d axis(-unit[1], unit[0], 0.0);
  const double sine = cv::norm(axis);
  cv::Matx33d rotation = cv::Matx33d::eye();
  if (sine > 0.0) {
    cv::Rodrigues(axis * (std::atan2(sine, unit[2]) / sine), rotation);
  }
  return rotation;
}

// The rotation that tilts the board about the camera's x axis, then its y axis, then rolls
// it about the optical axis.
cv::Matx33d board_rotation(double tilt_x_deg, double tilt_y_deg, double roll_deg) {
  const double ax = tilt_x_deg * CV_PI / 180.0;
  const double ay = tilt_y_deg * CV_PI / 180.0;
  const double az = roll_deg * CV_PI / 180.0;
  const cv::Matx33d rx(1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax));
  const cv::Matx33d ry(std::cos(ay), 0, std::sin(ay), 0, 1, 0, -std::sin(ay), 0, std::cos(ay));
  const cv::Matx33d rz(std::cos(az), -std::sin(az), 0, std::sin(az), std::cos(az), 0, 0, 0, 1);
  return rz * ry * rx;
}

// The rotation matrix of the pose's rotation vector.
cv::Matx33d rotation_of(const BoardPose& pose) {
  cv::Matx33d rotation;
  cv::Rodrigues(pose.rvec, rotation);
  return rotation;
}

// Image positions of board points, distortion included. The rectilinear lens takes OpenCV's
// own projection, so that the truth is exactly what the calibration's model says; the others
// follow their lens's formula.
std::vector<cv::Point2d> project(const CameraModel& model, const BoardPose& pose,
                                 const std::vector<cv::Point3d>& board_points) {
  std::vector<cv::Point2d> pixels;
  if (model.lens == Lens::kRectilinear) {
    cv::projectPoints(board_points, pose.rvec, pose.tvec, model.camera_matrix(),
                      model.distortion, pixels);
    return pixels;
  }
  const cv::Matx33d rotation = rotation_of(pose);
  for (const cv::Point3d& p : board_points) {
    pixels.push_back(model.project(rotation * cv::Vec3d(p.x, p.y, p.z) + pose.tvec));
  }
  return pixels;
}

// What a camera model renders the same in every view, computed once per model: the rays
// through the pixel corners (the costly part, an undistortion per point), the background, and
// the lens's fall-off of light towards the corners.
struct ModelImagery {
  // The ray through each pixel corner (u - 0.5, v - 0.5), u = 0..width and v = 0..height, as
  // CameraModel::ray_through gives it.
  cv::Mat rays;
  cv::Mat1f background;
  cv::Mat1f vignetting;
};

// Computes the imagery of `model` from scratch.
ModelImagery compute_imagery(const CameraModel& model) {
  const int width = model.image_size.width, height = model.image_size.height;
  ModelImagery imagery;
  imagery.rays.create(height + 1, width + 1, CV_64FC3);
  cv::parallel_for_(cv::Range(0, height + 1), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      auto* row = imagery.rays.ptr<cv::Vec3d>(v);
      for (int u = 0; u <= width; ++u) row[u] = model.ray_through(cv::Point2d(u - 0.5, v - 0.5));
    }
  });
  imagery.background.create(height, width);
  imagery.vignetting.create(height, width);
  const double half_diagonal_sq = 0.25 * (double(width) * width + double(height) * height);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      imagery.background(v, u) = background_at(model, u, v);
      const double du = u - model.cx, dv = v - model.cy;
      imagery.vignetting(v, u) =
          static_cast<float>(1.0 - 0.12 * (du * du + dv * dv) / half_diagonal_sq);
    }
  }
  return imagery;
}

// The imagery of `model`, from a small cache: tests and the recording tool render many views
// of the same one or two cameras.
std::shared_ptr<const ModelImagery> imagery_of(const CameraModel& model) {
  using Key = std::tuple<int, int, double, double, double, double, double, double, double,
                         double, double, Lens>;
  const Key key(model.image_size.width, model.image_size.height, model.fx, model.fy, model.cx,
                model.cy, model.distortion[0], model.distortion[1], model.distortion[2],
                model.distortion[3], model.distortion[4], model.lens);
  static std::mutex mutex;
  static std::vector<std::pair<Key, std::shared_ptr<const ModelImagery>>> cache;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : cache) {
      if (entry.first == key) return entry.second;
    }
  }
  auto imagery = std::make_shared<const ModelImagery>(compute_imagery(model));
  std::lock_guard<std::mutex> lock(mutex);
  // A handful of models at most in any one program; the oldest goes to bound the memory.
  constexpr size_t kCachedModels = 4;
  if (cache.size() == kCachedModels) cache.erase(cache.begin());
  cache.emplace_back(key, imagery);
  return imagery;
}

// Board coordinates seen at every pixel corner, from the rays through them; NaN where the ray
// misses the board plane or no ray reaches the corner. Within one pixel the mapping is so nearly bilinear (the error is of
// the order of 1e-4 pixel) that these corners are all the exact geometry the renderer needs.
cv::Mat board_coordinates_at_pixel_corners(const cv::Mat& rays, const BoardPose& pose) {
  const cv::Matx33d rotation = rotation_of(pose);
  // The board plane maps to the normalised image by the homography [r1 r2 t]; its inverse
  // takes a ray back to the board, with a positive third coordinate when the board point is
  // in front of the camera.
  const cv::Matx33d plane_to_ray(rotation(0, 0), rotation(0, 1), pose.tvec[0],
                                 rotation(1, 0), rotation(1, 1), pose.tvec[1],
                                 rotation(2, 0), rotation(2, 1), pose.tvec[2]);
  const cv::Matx33d ray_to_plane = plane_to_ray.inv();
  cv::Mat corners(rays.size(), CV_64FC2);
  cv::parallel_for_(cv::Range(0, rays.rows), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      const auto* ray = rays.ptr<cv::Vec3d>(v);
      auto* row = corners.ptr<cv::Vec2d>(v);
      for (int u = 0; u < rays.cols; ++u) {
        if (std::isnan(ray[u][2])) {
          row[u] = cv::Vec2d(NAN, NAN);
          continue;
        }
        // A ray more than 90 degrees off the axis (z < 0) works the same: h[2] is one over the
        // distance along the ray to the plane, positive only where the board lies ahead.
        const cv::Vec3d h = ray_to_plane * ray[u];
        if (h[2] <= 1e-12) {
          row[u] = cv::Vec2d(NAN, NAN);
        } else {
          row[u] = cv::Vec2d(std::clamp(h[0] / h[2], -1e6, 1e6),
                             std::clamp(h[1] / h[2], -1e6, 1e6));
        }
      }
    }
  });
  return corners;
}

// The light a board picture reflects at each of its pixels, and the picture's extent: the
// picture renders as its own cells, one to a picture pixel, with the light the chessboard's
// black and white squares reflect at its black and white.
struct PictureCells {
  explicit PictureCells(const BoardPicture& picture)
      : light(picture.image.size()), scale(picture.pixels_per_unit),
        // Pixel centres at whole numbers: the picture's left edge is half a pixel before its
        // first centre.
        offset_x(picture.first_corner_px.x + 0.5), offset_y(picture.first_corner_px.y + 0.5) {
    picture.image.convertTo(light, CV_32F, (kWhite - kBlack) / 255.0, kBlack);
  }

  // The light at the board point (x, y), or kBackgroundCell beyond the picture.
  float at(double x, double y) const {
    const double px = x * scale + offset_x, py = y * scale + offset_y;
    if (!(px >= 0.0 && py >= 0.0 && px < light.cols && py < light.rows)) return kBackgroundCell;
    return light(static_cast<int>(py), static_cast<int>(px));
  }

  // The picture pixel at the board point (x, y), as one index, or -1 beyond the picture.
  int index(double x, double y) const {
    const double px = x * scale + offset_x, py = y * scale + offset_y;
    if (!(px >= 0.0 && py >= 0.0 && px < light.cols && py < light.rows)) return -1;
    return static_cast<int>(py) * light.cols + static_cast<int>(px);
  }

  // The picture's edges in board units.
  double left() const { return -offset_x / scale; }
  double right() const { return (light.cols - offset_x) / scale; }
  double top() const { return -offset_y / scale; }
  double bottom() const { return (light.rows - offset_y) / scale; }

  cv::Mat1f light;
  double scale, offset_x, offset_y;
};

// Supersampling points within a pixel, as render_radiance takes them.
std::array<cv::Point2d, kSamples> pixel_samples() {
  std::array<cv::Point2d, kSamples> samples;
  for (int k = 0; k < kSamples; ++k) {
    samples[k] = cv::Point2d((k + 0.5) / kSamples, ((k * kSampleStep) % kSamples + 0.5) / kSamples);
  }
  return samples;
}

// Light falling on the sensor from a board posed at `pose`, each pixel the average over its
// whole area: `cell_of(x, y)` numbers the board's cell at board point (x, y), `cell_light(cell)`
// gives the light of a whole cell and `light_at(x, y)` that of one board point, each
// kBackgroundCell off the board. A pixel whose four corners fall in one cell takes its light
// (cells are convex and the pixel's image on the board is all but a parallelogram, so it lies
// wholly inside), any other the average of the supersampling points.
template <typename CellOf, typename CellLight, typename LightAt>
cv::Mat1f render_cells(const ModelImagery& imagery, const BoardPose& pose, CellOf cell_of, CellLight cell_light,
                       LightAt light_at) {
  const int width = imagery.background.cols, height = imagery.background.rows;
  cv::Mat1f radiance(height, width);
  const cv::Mat corners = board_coordinates_at_pixel_corners(imagery.rays, pose);
  const std::array<cv::Point2d, kSamples> samples = pixel_samples();
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      const auto* top = corners.ptr<cv::Vec2d>(v);
      const auto* bottom = corners.ptr<cv::Vec2d>(v + 1);
      const float* background = imagery.background[v];
      float* out = radiance[v];
      for (int u = 0; u < width; ++u) {
        const cv::Vec2d c00 = top[u], c10 = top[u + 1], c01 = bottom[u], c11 = bottom[u + 1];
        if (std::isnan(c00[0]) || std::isnan(c10[0]) || std::isnan(c01[0]) || std::isnan(c11[0])) {
          out[u] = background[u];
          continue;
        }
        const int cell = cell_of(c00[0], c00[1]);
        if (cell == cell_of(c10[0], c10[1]) && cell == cell_of(c01[0], c01[1]) && cell == cell_of(c11[0], c11[1])) {
          const float light = cell_light(cell);
          out[u] = light == kBackgroundCell ? background[u] : light;
          continue;
        }
        const cv::Vec2d dx = c10 - c00, dy = c01 - c00, dxy = c11 - c10 - c01 + c00;
        float sum = 0.0f;
        for (const cv::Point2d& s : samples) {
          const cv::Vec2d p = c00 + s.x * dx + s.y * dy + (s.x * s.y) * dxy;
          const float light = light_at(p[0], p[1]);
          sum += light == kBackgroundCell ? background[u] : light;
        }
        out[u] = sum / kSamples;
      }
    }
  });
  return radiance;
}

// Light falling on the sensor from a board given by its picture, as render_radiance gives it
// for a chessboard.
cv::Mat1f render_picture_radiance(const ModelImagery& imagery, const BoardPicture& picture, const BoardPose& pose) {
  const PictureCells cells(picture);
  return render_cells(
      imagery, pose, [&cells](double x, double y) { return cells.index(x, y); },
      [&cells](int cell) { return cell < 0 ? kBackgroundCell : cells.light(0, cell); },
      [&cells](double x, double y) { return cells.at(x, y); });
}

// Light falling on the sensor: the board's cells where the board is, the background
// elsewhere, each pixel the average over its whole area.
cv::Mat1f render_radiance(const ModelImagery& imagery, cv::Size board, const BoardPose* pose) {
  if (pose == nullptr) return imagery.background.clone();
  const BoardCells cells(board);
  const std::vector<float>& colours = cells.colours;
  return render_cells(
      imagery, *pose, [&cells](double x, double y) { return cells.cell_of(x, y); },
      [&colours](int cell) { return colours[static_cast<size_t>(cell)]; },
      [&cells, &colours](double x, double y) { return colours[static_cast<size_t>(cells.cell_of(x, y))]; });
}

// Turns the light on the sensor into a camera frame: darker corners from the lens, a little
// optical blur, then sensor noise in each colour channel, rounded to 8 bits.
cv::Mat expose(const ModelImagery& imagery, cv::Mat1f radiance, const RenderOptions& options) {
  cv::multiply(radiance, imagery.vignetting, radiance);
  if (options.blur_sigma > 0.0) {
    cv::GaussianBlur(radiance, radiance, cv::Size(0, 0), options.blur_sigma);
  }
  cv::Mat colour;
  cv::merge(std::vector<cv::Mat>{radiance, radiance, radiance}, colour);
  if (options.noise_sigma > 0.0) {
    cv::Mat noise(colour.size(), CV_32FC3);
    cv::RNG rng(options.seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, options.noise_sigma);
    colour += noise;
  }
  cv::Mat frame;
  colour.convertTo(frame, CV_8UC3);
  return frame;
}

// A planned view for 640 x 480: apparent square size, tilts and roll in degrees, and where
// the board centre should appear, as fractions of the image width and height.
struct ViewPlan {
  double square_px, tilt_x, tilt_y, roll, centre_x, centre_y;
};

// Scale of a planned view's squares for a camera other than 640 x 480.
double plan_scale(const CameraModel& model) {
  return std::min(model.image_size.width / 640.0, model.image_size.height / 480.0);
}

// Bounds of the board's outline, white margin included, in the image; false when part of it
// lies where the lens forms no image. The outline bends under distortion, so it is followed at
// many points along each side rather than taken from its four corners.
bool outline_bounds(const CameraModel& model, const BoardPose& pose, cv::Rect2d& bounds) {
  constexpr int kPointsPerSide = 32;
  const BoardCells cells(model.board);
  double x0 = kPaperFirstCell, x1 = cells.paper_last_x + 1.0;
  double y0 = kPaperFirstCell, y1 = cells.paper_last_y + 1.0;
  if (model.picture) {
    const PictureCells picture(*model.picture);
    x0 = picture.left(), x1 = picture.right(), y0 = picture.top(), y1 = picture.bottom();
  }
  std::vector<cv::Point3d> outline;
  for (int k = 0; k < kPointsPerSide; ++k) {
    const double f = double(k) / kPointsPerSide;
    outline.emplace_back(x0 + f * (x1 - x0), y0, 0.0);
    outline.emplace_back(x1, y0 + f * (y1 - y0), 0.0);
    outline.emplace_back(x1 - f * (x1 - x0), y1, 0.0);
    outline.emplace_back(x0, y1 - f * (y1 - y0), 0.0);
  }
  const cv::Matx33d rotation = rotation_of(pose);
  for (const cv::Point3d& p : outline) {
    if (!model.sees(rotation * cv::Vec3d(p.x, p.y, p.z) + pose.tvec)) return false;
  }
  const std::vector<cv::Point2d> projected = project(model, pose, outline);
  double left = projected[0].x, right = left, top = projected[0].y, bottom = top;
  for (const cv::Point2d& q : projected) {
    left = std::min(left, q.x);
    right = std::max(right, q.x);
    top = std::min(top, q.y);
    bottom = std::max(bottom, q.y);
  }
  bounds = cv::Rect2d(left, top, right - left, bottom - top);
  return true;
}

// The planned view, nudged just far enough along each axis for the whole board and margin to
// fit (and shrunk if it cannot fit at all), so that the views suit any camera model.
BoardPose fit_plan(const CameraModel& model, const ViewPlan& plan) {
  const double scale = plan_scale(model);
  const double padding = 4.0 * scale;
  // Pixel centres span -0.5 .. size - 0.5; the board keeps `padding` inside that.
  const double low = padding - 0.5;
  const double high_x = model.image_size.width - 0.5 - padding;
  const double high_y = model.image_size.height - 0.5 - padding;
  cv::Point2d centre(plan.centre_x * (model.image_size.width - 1),
                     plan.centre_y * (model.image_size.height - 1));
  double square_px = plan.square_px * scale;
  BoardPose pose;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pose = pose_for(model, square_px, plan.tilt_x, plan.tilt_y, centre, plan.roll);
    cv::Rect2d bounds;
    if (!outline_bounds(model, pose, bounds) || bounds.width > high_x - low ||
        bounds.height > high_y - low) {
      square_px *= 0.95;
      continue;
    }
    const double shift_x = std::max(0.0, low - bounds.x) - std::max(0.0, bounds.br().x - high_x);
    const double shift_y = std::max(0.0, low - bounds.y) - std::max(0.0, bounds.br().y - high_y);
    if (shift_x == 0.0 && shift_y == 0.0) return pose;
    // The board's image changes shape a little as it moves, so shift a shade further than the
    // overhang to settle in a few steps.
    centre += 1.02 * cv::Point2d(shift_x, shift_y) +
              cv::Point2d(shift_x > 0 ? 0.01 : shift_x < 0 ? -0.01 : 0.0,
                          shift_y > 0 ? 0.01 : shift_y < 0 ? -0.01 : 0.0);
  }
  return pose;
}

// The ten calibration views. Strong tilts in four directions and along both diagonals pin
// down the focal length; boards near each corner and edge of the image pin down the
// distortion and the principal point. Every board is rolled by 13 to 19 degrees, as a hand
// holds it: with edges along the pixel grid, sub-pixel refinement with a small window has a
// systematic error of up to about 0.1 px (mean about 0.05 px) at this blur, against about 0.08
// px (mean 0.03 px) for edges that cross the grid at an angle.
constexpr ViewPlan kStandardPlans[] = {
    {34, 6, -8, 17, 0.50, 0.50},     {28, 25, 0, -15, 0.30, 0.28},
    {28, -25, 0, 14, 0.70, 0.72},    {27, 0, 25, -18, 0.72, 0.30},
    {27, 0, -25, 16, 0.28, 0.70},    {30, 18, 18, -13, 0.40, 0.62},
    {30, -18, -18, 19, 0.60, 0.38},  {25, 20, -20, -16, 0.22, 0.26},
    {25, -20, 20, 15, 0.78, 0.74},   {38, -12, 15, -17, 0.50, 0.48},
};

// Views out to the picture's corners and edges (fit_plan keeps each whole inside the frame).
constexpr ViewPlan kCornerPlans[] = {
    {30, 25, 0, -15, 0.0, 0.0},   {30, -25, 0, 14, 1.0, 1.0},   {30, 0, 25, -18, 1.0, 0.0},
    {30, 0, -25, 16, 0.0, 1.0},   {34, 6, -8, 17, 0.50, 0.50},  {28, 18, 18, -13, 0.0, 0.5},
    {28, -18, -18, 19, 1.0, 0.5}, {28, 20, -20, -16, 0.5, 0.0}, {28, -20, 20, 15, 0.5, 1.0},
    {38, -12, 15, -17, 0.5, 0.48},
};

// Ten more views for recordings of more than ten: other tilts, rolls and places, so that no
// view repeats one of the first ten.
constexpr ViewPlan kMorePlans[] = {
    {30, 22, 8, 12, 0.50, 0.25},     {30, -22, -8, -12, 0.50, 0.75},
    {30, 8, -22, 18, 0.25, 0.50},    {30, -8, 22, -18, 0.75, 0.50},
    {26, -18, 18, 14, 0.24, 0.74},   {26, 18, -18, -14, 0.76, 0.26},
    {32, 12, 12, -19, 0.62, 0.60},   {32, -12, -12, 13, 0.38, 0.40},
    {28, 25, -10, 16, 0.70, 0.40},   {28, -10, -25, -16, 0.30, 0.60},
};

// Extra roll, in degrees, of each further round of the twenty views above.
constexpr double kRollPerRound = 7.0;

// The plan of view `index` of a recording: the ten standard views, the ten more, then the
// twenty again with more roll.
ViewPlan plan_of_view(int index) {
  constexpr int kStandard = static_cast<int>(std::size(kStandardPlans));
  constexpr int kRound = kStandard + static_cast<int>(std::size(kMorePlans));
  const int place = index % kRound;
  ViewPlan plan = place < kStandard ? kStandardPlans[place] : kMorePlans[place - kStandard];
  plan.roll += kRollPerRound * (index / kRound);
  return plan;
}

// Views of kReachingEdges: boards centred near the four corners, then the four edges, of the
// picture, so large that a part of each lies beyond it, tilted towards the picture's centre and
// away from it in turn; then two nearer the middle, tilted the most, for the focal length.
constexpr ViewPlan kReachingPlans[] = {
    {34, 18, 18, 15, 0.17, 0.18},    {34, -18, -18, -14, 0.83, 0.18},
    {34, 18, -18, 13, 0.17, 0.82},   {34, -18, 18, -16, 0.83, 0.82},
    {36, 25, 0, 12, 0.50, 0.13},     {36, -25, 0, -12, 0.50, 0.87},
    {36, 0, -25, 17, 0.11, 0.50},    {36, 0, 25, -17, 0.89, 0.50},
    {34, 28, 12, 15, 0.45, 0.50},    {34, -12, -28, -18, 0.55, 0.48},
};

// The first kEdgePlans of kReachingPlans are those near the picture's corners and edges.
constexpr int kEdgePlans = 8;

// Large boards running off each edge and corner of the image, for the undistortion preview:
// they show off the straightened lines near the edges, and at least two rows or columns of
// corners fall outside, so none of them is taken for a complete view.
constexpr ViewPlan kPreviewPlans[] = {
    {52, 0, 10, 0, 0.06, 0.50},   {52, 0, -10, 0, 0.94, 0.50},  {52, 10, 0, 5, 0.50, 0.02},
    {52, -10, 0, -5, 0.50, 0.98}, {48, 8, 8, 10, 0.05, 0.05},   {48, -8, -8, -10, 0.95, 0.95},
    {48, 8, -8, 20, 0.96, 0.04},  {48, -8, 8, -20, 0.04, 0.96},
};

}  // namespace

std::string lens_name(Lens lens) {
  switch (lens) {
    case Lens::kRectilinear: return "rectilinear";
    case Lens::kEquidistant: return "equidistant";
    case Lens::kStereographic: return "stereographic";
  }
  return "";
}

cv::Matx33d CameraModel::camera_matrix() const {
  return cv::Matx33d(fx, 0, cx, 0, fy, cy, 0, 0, 1);
}

cv::Point2d CameraModel::project(const cv::Vec3d& point) const {
  if (lens == Lens::kRectilinear) {
    double xd, yd, jacobian[4];
    distort(distortion, point[0] / point[2], point[1] / point[2], xd, yd, jacobian);
    return {cx + fx * xd, cy + fy * yd};
  }
  const double off_axis = std::hypot(point[0], point[1]);
  if (off_axis == 0.0) return {cx, cy};
  const double radius = fisheye_radius(lens, std::atan2(off_axis, point[2]));
  return {cx + fx * radius * point[0] / off_axis, cy + fy * radius * point[1] / off_axis};
}

bool CameraModel::sees(const cv::Vec3d& point) const {
  if (lens == Lens::kRectilinear) return point[2] > 0.0;
  // The backward axis itself has no direction in the picture; a hair's width off it, a
  // fisheye's image is far outside any picture.
  return std::atan2(std::hypot(point[0], point[1]), point[2]) < kFisheyeReach;
}

cv::Vec3d CameraModel::ray_through(cv::Point2d pixel) const {
  const double x = (pixel.x - cx) / fx, y = (pixel.y - cy) / fy;
  if (lens == Lens::kRectilinear) {
    const cv::Point2d ray = undistort_normalised(distortion, x, y);
    return {ray.x, ray.y, 1.0};
  }
  const double radius = std::hypot(x, y);
  if (radius == 0.0) return {0.0, 0.0, 1.0};
  const double angle = fisheye_angle(lens, radius);
  if (!(angle < kFisheyeReach)) return {NAN, NAN, NAN};
  const double sideways = std::sin(angle) / radius;
  return {x * sideways, y * sideways, std::cos(angle)};
}

double CameraModel::horizontal_fov_deg() const {
  double degrees = 0.0;
  for (double u : {-0.5, image_size.width - 0.5}) {
    const cv::Vec3d ray = ray_through(cv::Point2d(u, cy));
    degrees += std::atan2(std::hypot(ray[0], ray[1]), ray[2]) * 180.0 / CV_PI;
  }
  return degrees;
}

void PrintTo(const CameraModel& model, std::ostream* out) {
  *out << model.image_size.width << "x" << model.image_size.height;
  if (model.lens == Lens::kRectilinear) {
    *out << ", fx " << model.fx << ", k1 " << model.distortion[0];
  } else {
    *out << ", " << lens_name(model.lens) << " " << model.horizontal_fov_deg() << " degrees";
  }
}

std::shared_ptr<const BoardPicture> board_picture(const cv::Mat& image, double pixels_per_unit,
                                                  cv::Point2d first_corner_px) {
  CV_Assert(!image.empty() && image.depth() == CV_8U && pixels_per_unit > 0.0);
  auto picture = std::make_shared<BoardPicture>();
  if (image.channels() == 1) {
    picture->image = image.clone();
  } else {
    cv::cvtColor(image, picture->image, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  }
  picture->pixels_per_unit = pixels_per_unit;
  picture->first_corner_px = first_corner_px;
  return picture;
}

CameraModel model_640x480() { return CameraModel{}; }

CameraModel model_1280x720() {
  CameraModel model;
  model.image_size = cv::Size(1280, 720);
  model.fx = model.fy = 1150.0;
  model.cx = 643.0;
  model.cy = 357.5;
  model.distortion = cv::Vec<double, 5>(-0.24, 0.085, -0.0005, 0.0007, 0.0);
  return model;
}

CameraModel model_with_lens(Lens lens, double horizontal_fov_deg, cv::Size size) {
  CameraModel model;
  model.lens = lens;
  model.image_size = size;
  model.cx = (size.width - 1) / 2.0;
  model.cy = (size.height - 1) / 2.0;
  model.distortion = cv::Vec<double, 5>::all(0.0);
  // Pixel centres span 0 .. width - 1, so the picture's edges lie width / 2 from its centre.
  const double half_angle = horizontal_fov_deg * CV_PI / 360.0;
  model.fx = model.fy = size.width / 2.0 / fisheye_radius(lens, half_angle);
  return model;
}

cv::Mat render_view(const CameraModel& model, const BoardPose& pose,
                    const RenderOptions& options) {
  const std::shared_ptr<const ModelImagery> imagery = imagery_of(model);
  if (model.picture) return expose(*imagery, render_picture_radiance(*imagery, *model.picture, pose), options);
  return expose(*imagery, render_radiance(*imagery, model.board, &pose), options);
}

cv::Mat render_empty_view(const CameraModel& model, const RenderOptions& options) {
  const std::shared_ptr<const ModelImagery> imagery = imagery_of(model);
  return expose(*imagery, render_radiance(*imagery, model.board, nullptr), options);
}

std::vector<cv::Point3f> board_points(cv::Size board) {
  std::vector<cv::Point3f> points;
  for (int j = 0; j < board.height; ++j) {
    for (int i = 0; i < board.width; ++i) points.emplace_back(static_cast<float>(i), static_cast<float>(j), 0.0f);
  }
  return points;
}

std::vector<cv::Point2f> true_corners(const CameraModel& model, const BoardPose& pose) {
  std::vector<cv::Point3d> points;
  for (const cv::Point3f& p : board_points(model.board)) points.emplace_back(p);
  std::vector<cv::Point2f> corners;
  for (const cv::Point2d& p : project(model, pose, points)) corners.emplace_back(p);
  return corners;
}

cv::Point2d undistort_pixel(const CameraModel& model, cv::Point2d pixel) {
  const cv::Vec3d ray = model.ray_through(pixel);
  if (!(ray[2] > 0.0)) return {NAN, NAN};
  return {ray[0] / ray[2], ray[1] / ray[2]};
}

bool board_inside_frame(const CameraModel& model, const BoardPose& pose, double padding_px) {
  cv::Rect2d bounds;
  if (!outline_bounds(model, pose, bounds)) return false;
  return bounds.x >= padding_px - 0.5 && bounds.y >= padding_px - 0.5 &&
         bounds.br().x <= model.image_size.width - 0.5 - padding_px &&
         bounds.br().y <= model.image_size.height - 0.5 - padding_px;
}

BoardPose pose_for(const CameraModel& model, double square_px, double tilt_x_deg,
                   double tilt_y_deg, cv::Point2d centre_px, double roll_deg) {
  const cv::Vec3d direction = model.ray_through(centre_px);
  const cv::Matx33d rotation =
      held_towards_lens(model, direction, board_rotation(tilt_x_deg, tilt_y_deg, roll_deg));
  BoardPose pose;
  cv::Rodrigues(rotation, pose.rvec);
  const cv::Point3d board_middle = board_centre(model.board);
  const cv::Vec3d centre(board_middle.x, board_middle.y, board_middle.z);
  // Sliding the board along the ray through centre_px keeps its centre there; the apparent
  // square size (the square root of a projected unit square's area, so foreshortening
  // counts) falls as one over the distance, so a few rescalings settle it.
  double depth = model.fx / square_px;
  for (int iteration = 0; iteration < 4; ++iteration) {
    pose.tvec = depth * direction - rotation * centre;
    const std::vector<cv::Point2d> q = project(
        model, pose,
        {board_middle + cv::Point3d(-0.5, 0, 0), board_middle + cv::Point3d(0.5, 0, 0),
         board_middle + cv::Point3d(0, -0.5, 0), board_middle + cv::Point3d(0, 0.5, 0)});
    const cv::Point2d across = q[1] - q[0], down = q[3] - q[2];
    const double apparent = std::sqrt(std::abs(across.cross(down)));
    depth *= apparent / square_px;
  }
  pose.tvec = depth * direction - rotation * centre;
  return pose;
}

cv::Matx33d held_towards_lens(const CameraModel& model, const cv::Vec3d& direction,
                              const cv::Matx33d& tilted) {
  if (model.lens == Lens::kRectilinear) return tilted;
  return turn_axis_towards(direction) * tilted;
}

std::vector<cv::Point2d> project_points(const CameraModel& model, const BoardPose& pose,
                                        const std::vector<cv::Point3d>& points) {
  return project(model, pose, points);
}

std::vector<BoardPose> standard_poses(const CameraModel& model, int count) {
  std::vector<BoardPose> poses;
  for (int view = 0; view < count; ++view) poses.push_back(fit_plan(model, plan_of_view(view)));
  return poses;
}

std::vector<BoardPose> pose_set(const CameraModel& model, PoseSet set, uint64_t seed, int count) {
  std::vector<BoardPose> poses;
  const size_t views = static_cast<size_t>(std::max(0, count));
  switch (set) {
    case PoseSet::kStandard:
      return standard_poses(model, count);
    case PoseSet::kOnePose:
      return std::vector<BoardPose>(views, fit_plan(model, kStandardPlans[1]));
    case PoseSet::kNearlyOnePose: {
      const BoardPose base = fit_plan(model, kStandardPlans[0]);
      cv::RNG rng(seed);
      // A direction uniform on the sphere, scaled to a length uniform in [0, largest].
      auto small_move = [&rng](double largest) {
        cv::Vec3d direction(rng.gaussian(1.0), rng.gaussian(1.0), rng.gaussian(1.0));
        return direction * (rng.uniform(0.0, largest) / cv::norm(direction));
      };
      for (size_t view = 0; view < views; ++view) {
        cv::Matx33d turn, rotation;
        cv::Rodrigues(small_move(0.02), turn);
        cv::Rodrigues(base.rvec, rotation);
        BoardPose pose;
        cv::Rodrigues(turn * rotation, pose.rvec);
        pose.tvec = base.tvec + small_move(0.1);
        poses.push_back(pose);
      }
      return poses;
    }
    case PoseSet::kReachingEdges: {
      const double scale = plan_scale(model);
      for (int view = 0; view < count; ++view) {
        constexpr int kPlans = static_cast<int>(std::size(kReachingPlans));
        ViewPlan plan = kReachingPlans[view % kPlans];
        plan.roll += kRollPerRound * (view / kPlans);
        // A ChArUco board's corners stop about a square short of the picture's edge, so its
        // views near the edges and corners are larger and a little nearer the middle: on a
        // 150 degree fisheye that raised the coverage from 0.56 to 0.62 and brought the
        // written model from 0.39 px to 0.09 px of the true lens.
        if (model.picture && view % kPlans < kEdgePlans) {
          plan.square_px *= 1.4;
          plan.centre_x = 0.5 + 0.9 * (plan.centre_x - 0.5);
          plan.centre_y = 0.5 + 0.9 * (plan.centre_y - 0.5);
        }
        const cv::Point2d centre(plan.centre_x * (model.image_size.width - 1),
                                 plan.centre_y * (model.image_size.height - 1));
        poses.push_back(pose_for(model, plan.square_px * scale, plan.tilt_x, plan.tilt_y, centre, plan.roll));
      }
      return poses;
    }
    case PoseSet::kFacingCamera:
    case PoseSet::kSlightTilts: {
      // 0.1 rad against the 25 degrees of the most tilted standard views.
      const double factor = set == PoseSet::kFacingCamera ? 0.0 : (0.1 * 180.0 / CV_PI) / 25.0;
      for (int view = 0; view < count; ++view) {
        ViewPlan plan = plan_of_view(view);
        plan.tilt_x *= factor;
        plan.tilt_y *= factor;
        poses.push_back(fit_plan(model, plan));
      }
      return poses;
    }
    case PoseSet::kCorners:
      for (size_t view = 0; view < views; ++view) {
        poses.push_back(fit_plan(model, kCornerPlans[view % (sizeof kCornerPlans / sizeof kCornerPlans[0])]));
      }
      return poses;
  }
  return poses;
}

std::string pose_set_name(PoseSet set) {
  switch (set) {
    case PoseSet::kStandard: return "standard";
    case PoseSet::kOnePose: return "one-pose";
    case PoseSet::kNearlyOnePose: return "nearly-one-pose";
    case PoseSet::kFacingCamera: return "facing-camera";
    case PoseSet::kSlightTilts: return "slight-tilts";
    case PoseSet::kReachingEdges: return "reaching-edges";
    case PoseSet::kCorners: return "corners";
  }
  return "";
}

CameraModel with_board(CameraModel model, const tarvo::BoardType& board_type) {
  model.board = board_type.inner_corners();
  model.picture = nullptr;
  if (board_type.kind == tarvo::BoardType::Kind::kCharuco) {
    const int square = kPicturePixelsPerSquare;
    // The first inner corner is one square of margin and one square of the board in, on the
    // boundary between picture pixels.
    model.picture = board_picture(tarvo::draw_board_picture(board_type, square, square), square,
                                  cv::Point2d(2 * square - 0.5, 2 * square - 0.5));
  }
  return model;
}

CameraModel model_with_focal_length(double focal_length) {
  CameraModel model;
  model.fx = model.fy = focal_length;
  return model;
}

BoardPose partial_pose(const CameraModel& model) {
  // About a third of the board hangs over the right edge of the image.
  const double scale = plan_scale(model);
  return pose_for(model, 30.0 * scale, 10.0, -10.0,
                  cv::Point2d(0.93 * model.image_size.width, 0.45 * model.image_size.height),
                  4.0);
}

Recording make_recording(const CameraModel& model, uint64_t seed, PoseSet views, int bad_view, int count) {
  Recording recording;
  auto options = [&]() {
    RenderOptions o;
    o.seed = seed + recording.frames.size();
    return o;
  };
  recording.frames.push_back(render_empty_view(model, options()));
  recording.frames.push_back(render_empty_view(model, options()));
  if (!model.picture) recording.frames.push_back(render_view(model, partial_pose(model), options()));
  CameraModel zoomed = model;
  zoomed.fx *= kBadViewFocalFactor;
  zoomed.fy *= kBadViewFocalFactor;
  const std::vector<BoardPose> poses = pose_set(model, views, seed, count);
  for (size_t view = 0; view < poses.size(); ++view) {
    recording.complete_views.push_back(static_cast<int>(recording.frames.size()));
    if (static_cast<int>(view) == bad_view) {
      recording.frames.push_back(render_view(zoomed, pose_set(zoomed, views, seed, count)[view], options()));
    } else {
      recording.frames.push_back(render_view(model, poses[view], options()));
    }
  }
  const double scale = plan_scale(model);
  for (const ViewPlan& plan : kPreviewPlans) {
    const cv::Point2d centre(plan.centre_x * (model.image_size.width - 1),
                             plan.centre_y * (model.image_size.height - 1));
    const BoardPose pose =
        pose_for(model, plan.square_px * scale, plan.tilt_x, plan.tilt_y, centre, plan.roll);
    recording.frames.push_back(render_view(model, pose, options()));
  }
  return recording;
}

SyntheticCamera::SyntheticCamera(std::vector<cv::Mat> frames, bool opens, std::string name)
    : frames_(std::move(frames)), opens_(opens), name_(std::move(name)) {}

bool SyntheticCamera::open() {
  open_ = opens_;
  return open_;
}

bool SyntheticCamera::read(cv::Mat& frame) {
  ++read_calls_;
  if (!open_ || next_ >= frames_.size()) {
    frame.release();
    return false;
  }
  // A copy, not a shared header: callers draw on the frames they are given, and that must not
  // reach the frames kept here.
  const cv::Mat& source = frames_[next_++];
  if (!convert_to_colour_frame(source, frame)) source.copyTo(frame);
  return true;
}

void SyntheticCamera::release() {
  open_ = false;
  released_ = true;
}

std::string SyntheticCamera::name() const { return name_; }

std::string SyntheticCamera::last_frame() const { return last_frame_delivered(static_cast<int>(next_)); }

int SyntheticCamera::frames_read() const { return static_cast<int>(next_); }

int SyntheticCamera::read_calls() const { return read_calls_; }

bool SyntheticCamera::is_open() const { return open_; }

bool SyntheticCamera::was_released() const { return released_; }

}  // namespace tarvo::testing
