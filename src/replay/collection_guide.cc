#include "replay/collection_guide.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "trust/calibration_check.h"

namespace tarvo {

namespace {

constexpr double kDegreesPerRadian = 180.0 / CV_PI;

// Colours of the drawing, blue-green-red: the accepted boards' outlines, that of the view the
// board in view is like, the text, and the text's warnings and good news.
const cv::Vec3b kOutlineColour(80, 225, 255);
const cv::Scalar kTextColour(245, 245, 245);
const cv::Scalar kWarningColour(40, 170, 255);
const cv::Scalar kGoodColour(110, 235, 110);
const cv::Vec3b kLikeViewColour(40, 120, 255);

// How much of the outline colour the accepted boards' outlines get (of 256), and their dashes:
// kDashOn pixels of every kDashPeriod along a line.
constexpr uint32_t kOutlineAlpha = 180;
constexpr int kDashOn = 3;
constexpr int kDashPeriod = 7;

// The map of the covered area is the picture at 1 / kMapDivisor of its size; its colours.
constexpr int kMapDivisor = 4;
const cv::Scalar kMapAreaColour(60, 150, 60);
const cv::Scalar kMapOutlineColour(80, 225, 255);
const cv::Scalar kMapGridColour(150, 150, 150);
const cv::Scalar kMapMissingColour(60, 60, 255);

// The bands behind the text: their colour, and the room around the text.
const cv::Vec3b kBandColour(28, 28, 28);
constexpr int kBandPad = 4;

// The order in which missing parts of the picture are named and asked for: the corners first,
// where the lens distortion is largest and boards go least, then the edges, then the middle.
constexpr PictureRegion kRegionOrder[kPictureRegions] = {
    PictureRegion::kTopLeft, PictureRegion::kTopRight, PictureRegion::kBottomLeft,
    PictureRegion::kBottomRight, PictureRegion::kTop, PictureRegion::kBottom,
    PictureRegion::kLeft, PictureRegion::kRight, PictureRegion::kMiddle};

constexpr TiltDirection kTiltOrder[kTiltDirections] = {TiltDirection::kLeftEdgeAway, TiltDirection::kRightEdgeAway,
                                                       TiltDirection::kTopEdgeAway, TiltDirection::kBottomEdgeAway};

// The lean (see BoardEstimate::lean_deg) of each tilt direction.
double lean_of(TiltDirection direction) {
  switch (direction) {
    case TiltDirection::kLeftEdgeAway: return 180.0;
    case TiltDirection::kRightEdgeAway: return 0.0;
    case TiltDirection::kTopEdgeAway: return -90.0;
    case TiltDirection::kBottomEdgeAway: return 90.0;
  }
  return 0.0;
}

// The short name of a tilt direction in the status line: the edge alone.
const char* edge_name(TiltDirection direction) {
  switch (direction) {
    case TiltDirection::kLeftEdgeAway: return "left";
    case TiltDirection::kRightEdgeAway: return "right";
    case TiltDirection::kTopEdgeAway: return "top";
    case TiltDirection::kBottomEdgeAway: return "bottom";
  }
  return "";
}

// The difference of two angles in degrees, brought into [-180, 180].
double angle_difference(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d < -180.0) d += 360.0;
  return d;
}

// The part of a picture of `size` that the point `p` lies in, as a bit.
uint16_t region_bit(cv::Point2f p, cv::Size size) {
  const int column = p.x < kRegionBorder * size.width ? 0 : p.x < (1.0 - kRegionBorder) * size.width ? 1 : 2;
  const int row = p.y < kRegionBorder * size.height ? 0 : p.y < (1.0 - kRegionBorder) * size.height ? 1 : 2;
  return static_cast<uint16_t>(1u << (row * 3 + column));
}

// The words for which way a board leans: its far edge, or its far corner along a diagonal.
const char* lean_words(double lean_deg) {
  static const char* const kWords[8] = {"right edge away",      "bottom-right corner away", "bottom edge away",
                                        "bottom-left corner away", "left edge away",        "top-left corner away",
                                        "top edge away",        "top-right corner away"};
  const long sector = std::lround(lean_deg / 45.0);
  return kWords[((sector % 8) + 8) % 8];
}

// Appends `text` to the fixed buffer `buffer` of `capacity` bytes, cutting it short if full.
void append(char* buffer, size_t capacity, const char* text) {
  const size_t used = std::strlen(buffer);
  if (used + 1 < capacity) std::snprintf(buffer + used, capacity - used, "%s", text);
}

}  // namespace

const char* tilt_direction_name(TiltDirection direction) {
  switch (direction) {
    case TiltDirection::kLeftEdgeAway: return "left edge away";
    case TiltDirection::kRightEdgeAway: return "right edge away";
    case TiltDirection::kTopEdgeAway: return "top edge away";
    case TiltDirection::kBottomEdgeAway: return "bottom edge away";
  }
  return "";
}

const char* picture_region_name(PictureRegion region) {
  static const char* const kNames[kPictureRegions] = {"top left",    "top",    "top right",
                                                      "left",        "middle", "right",
                                                      "bottom left", "bottom", "bottom right"};
  return kNames[static_cast<int>(region)];
}

BoardEstimate estimate_board(const std::vector<cv::Point2f>& corners, cv::Size board_size, cv::Size image_size) {
  BoardEstimate board;
  const int columns = board_size.width;
  const int count = board_size.area();
  if (columns < 2 || board_size.height < 2 || static_cast<int>(corners.size()) < count || image_size.width <= 0 ||
      image_size.height <= 0) {
    return board;
  }
  board.outline = {corners[0], corners[static_cast<size_t>(columns - 1)], corners[static_cast<size_t>(count - 1)],
                   corners[static_cast<size_t>(count - columns)]};
  board.diagonal =
      0.5 * (cv::norm(board.outline[2] - board.outline[0]) + cv::norm(board.outline[3] - board.outline[1]));

  // The homography from the board to the rays of the assumed camera, by its linear least
  // squares with the last element 1: the board's centre lies in front of the camera, so that
  // element (its depth, up to the scale) is never 0. Both sides are centred and scaled to
  // about 1, which keeps the 8 x 8 system well conditioned.
  const double focal = kAssumedFocalFraction * std::max(image_size.width, image_size.height);
  const double cx = 0.5 * (image_size.width - 1);
  const double cy = 0.5 * (image_size.height - 1);
  const double half_across = 0.5 * (columns - 1);
  const double half_down = 0.5 * (board_size.height - 1);
  const double unit = std::max(half_across, half_down);
  cv::Matx<double, 8, 8> normal_matrix = cv::Matx<double, 8, 8>::zeros();
  cv::Vec<double, 8> right_side = cv::Vec<double, 8>::all(0.0);
  cv::Point2d sum(0.0, 0.0);
  for (int k = 0; k < count; ++k) {
    const cv::Point2f& corner = corners[static_cast<size_t>(k)];
    sum += cv::Point2d(corner.x, corner.y);
    board.regions |= region_bit(corner, image_size);
    const double X = ((k % columns) - half_across) / unit;
    const double Y = ((k / columns) - half_down) / unit;
    const double x = (corner.x - cx) / focal;
    const double y = (corner.y - cy) / focal;
    const double rows[2][8] = {{X, Y, 1.0, 0.0, 0.0, 0.0, -x * X, -x * Y}, {0.0, 0.0, 0.0, X, Y, 1.0, -y * X, -y * Y}};
    const double targets[2] = {x, y};
    for (int r = 0; r < 2; ++r) {
      for (int i = 0; i < 8; ++i) {
        right_side[i] += rows[r][i] * targets[r];
        for (int j = i; j < 8; ++j) normal_matrix(i, j) += rows[r][i] * rows[r][j];
      }
    }
  }
  board.centre = sum * (1.0 / count);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < i; ++j) normal_matrix(i, j) = normal_matrix(j, i);
  }
  // False, with nothing divided by zero, for corners that give no plane.
  cv::Vec<double, 8> h = right_side;
  if (!solve_positive_definite(8, normal_matrix.val, 1, h.val)) return board;
  for (int i = 0; i < 8; ++i) {
    if (!std::isfinite(h[i])) return board;
  }

  // K^-1 H = s [r1 r2 t]: the first two columns span the board's plane, the third points at
  // its centre. The normal towards the camera is the one facing away from that centre.
  const cv::Vec3d across(h[0], h[3], h[6]);
  const cv::Vec3d down(h[1], h[4], h[7]);
  const cv::Vec3d to_centre(h[2], h[5], 1.0);
  cv::Vec3d normal = across.cross(down);
  const double length = cv::norm(normal);
  if (!std::isfinite(length) || length < 1e-12) return board;
  normal *= 1.0 / length;
  if (normal.dot(to_centre) > 0.0) normal = -normal;
  board.has_plane = true;
  board.normal = normal;
  board.tilt_deg = std::acos(std::clamp(-normal[2], -1.0, 1.0)) * kDegreesPerRadian;
  board.lean_deg = std::atan2(normal[1], normal[0]) * kDegreesPerRadian;
  if (board.tilt_deg >= kEnoughTiltDeg) {
    for (TiltDirection direction : kTiltOrder) {
      if (std::abs(angle_difference(board.lean_deg, lean_of(direction))) <= kDirectionToleranceDeg) {
        board.tilts |= static_cast<uint8_t>(1u << static_cast<int>(direction));
      }
    }
  }
  return board;
}

double plane_angle_deg(const BoardEstimate& a, const BoardEstimate& b) {
  return std::acos(std::clamp(a.normal.dot(b.normal), -1.0, 1.0)) * kDegreesPerRadian;
}

int like_view(const BoardEstimate& board, const std::vector<BoardEstimate>& views) {
  int like = 0;
  double closest = 0.0;
  for (size_t v = 0; v < views.size(); ++v) {
    const BoardEstimate& view = views[v];
    if (!view.has_plane || !(view.diagonal > 0.0)) continue;
    const double apart = cv::norm(board.centre - view.centre) / view.diagonal;
    if (apart < kLikeCentreFraction && std::abs(board.diagonal / view.diagonal - 1.0) < kLikeSizeFraction &&
        plane_angle_deg(board, view) < kLikePlaneAngleDeg && (like == 0 || apart < closest)) {
      like = static_cast<int>(v) + 1;
      closest = apart;
    }
  }
  return like;
}

bool whole_board_from_part(const std::vector<cv::Point2f>& places, const std::vector<cv::Point2f>& seen,
                           cv::Size board_size, std::vector<cv::Point2f>& whole) {
  if (seen.size() < 4 || places.size() != seen.size()) return false;
  const cv::Mat homography = cv::findHomography(places, seen);
  if (homography.empty()) return false;
  std::vector<cv::Point2f> grid;
  for (int k = 0; k < board_size.area(); ++k) {
    grid.emplace_back(static_cast<float>(k % board_size.width), static_cast<float>(k / board_size.width));
  }
  cv::perspectiveTransform(grid, whole, homography);
  return true;
}

void board_places(const std::vector<int>& ids, cv::Size board_size, std::vector<cv::Point2f>& places) {
  places.clear();
  for (int id : ids) {
    places.emplace_back(static_cast<float>(id % board_size.width), static_cast<float>(id / board_size.width));
  }
}

void note_accepted_boards(const CalibrationRun& run, std::vector<BoardEstimate>& views,
                          std::vector<cv::Point2f>& scratch) {
  const size_t accepted = static_cast<size_t>(std::max(0, run.views_accepted));
  // Estimates kept from another run start again.
  if (accepted < views.size()) views.clear();
  const int per_view = run.corners_per_view;
  const cv::Mat& staged = run.staged_image_points;
  const cv::Mat& board_points = run.staged_object_points;
  const cv::Mat& counts = run.staged_point_counts;
  while (views.size() < accepted) {
    // Views of a ChArUco board hold the corners they found: the rows before this view's are
    // the counts of the views before it.
    const bool counted = counts.type() == CV_32SC1 && counts.rows >= static_cast<int>(accepted);
    int first_row = 0;
    for (size_t view = 0; view < views.size(); ++view) {
      first_row += counted ? counts.at<int32_t>(static_cast<int>(view)) : per_view;
    }
    const int count = counted ? counts.at<int32_t>(static_cast<int>(views.size())) : per_view;
    if (per_view <= 0 || staged.empty() || staged.type() != CV_32FC1 || staged.cols < 2 ||
        first_row + count > staged.rows || count <= 0) {
      return;
    }
    scratch.resize(static_cast<size_t>(per_view));
    if (count == per_view) {
      for (int k = 0; k < per_view; ++k) {
        const float* row = staged.ptr<float>(first_row + k);
        scratch[static_cast<size_t>(k)] = cv::Point2f(row[0], row[1]);
      }
    } else {
      // A part of a board: the whole board's corners where the plane through the part puts
      // them, so that the outline, the reach and the tilt are the board's.
      std::vector<cv::Point2f> seen, places;
      for (int k = 0; k < count; ++k) {
        const float* row = staged.ptr<float>(first_row + k);
        const float* place = board_points.ptr<float>(first_row + k);
        seen.emplace_back(row[0], row[1]);
        places.emplace_back(place[0], place[1]);
      }
      if (!whole_board_from_part(places, seen, run.board_size, scratch)) return;
    }
    views.push_back(estimate_board(scratch, run.board_size, run.gray_frame.size()));
  }
}

CollectionGuide::CollectionGuide()
    : diagnosis_clock_([] { return static_cast<double>(cv::getTickCount()) / cv::getTickFrequency(); }) {
  status_line_.reserve(256);
  board_line_.reserve(256);
  board_advice_.reserve(256);
  board_band_key_.reserve(512);
  board_band_text_.reserve(512);
}


void CollectionGuide::note_accepted_views(const CalibrationRun& run) {
  note_accepted_boards(run, views_, view_corners_);
}

std::vector<TiltDirection> CollectionGuide::missing_tilts() const {
  uint8_t covered = 0;
  for (const BoardEstimate& view : views_) covered |= view.tilts;
  std::vector<TiltDirection> missing;
  for (TiltDirection direction : kTiltOrder) {
    if (!(covered & (1u << static_cast<int>(direction)))) missing.push_back(direction);
  }
  return missing;
}

std::vector<PictureRegion> CollectionGuide::missing_regions() const {
  uint16_t covered = 0;
  for (const BoardEstimate& view : views_) covered |= view.regions;
  std::vector<PictureRegion> missing;
  for (PictureRegion region : kRegionOrder) {
    if (!(covered & (1u << static_cast<int>(region)))) missing.push_back(region);
  }
  return missing;
}

GuideSuggestion CollectionGuide::suggestion() const {
  GuideSuggestion next;
  const std::vector<TiltDirection> tilts = missing_tilts();
  const std::vector<PictureRegion> regions = missing_regions();
  if (!tilts.empty()) next.tilt = tilts.front();
  if (!regions.empty()) next.region = regions.front();
  return next;
}

void CollectionGuide::prepare_font(cv::Size size) {
  const double scale = std::clamp(size.height / 960.0, 0.35, 1.0);
  const size_t step = static_cast<size_t>(size.width) * 3;
  if (scale == font_scale_ && step == glyph_step_) return;
  font_scale_ = scale;
  glyph_step_ = step;
  int baseline = 0;
  const cv::Size capital = cv::getTextSize("H", cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  const int pad = 2;
  glyph_ascent_ = capital.height;
  line_height_ = capital.height + baseline + 2 * pad;
  char text[2] = {0, 0};
  cv::Mat coverage;
  for (int c = 32; c < 127; ++c) {
    text[0] = static_cast<char>(c);
    const cv::Size extent = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
    Glyph& glyph = glyphs_[static_cast<size_t>(c - 32)];
    glyph.advance = std::max(1, extent.width - 1);
    coverage = cv::Mat::zeros(line_height_, extent.width + 2 * pad, CV_8UC1);
    const cv::Point origin(pad, pad + capital.height);
    cv::putText(coverage, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), 1, cv::LINE_AA);
    glyph.pixels.clear();
    glyph.left = glyph.top = 0;
    glyph.right = glyph.bottom = 0;
    for (int y = 0; y < coverage.rows; ++y) {
      for (int x = 0; x < coverage.cols; ++x) {
        const int alpha = coverage.at<uint8_t>(y, x);
        if (alpha == 0) continue;
        const int dx = x - origin.x, dy = y - origin.y;
        // Coverage 0..255 as 0..256, so that blending divides by a shift.
        glyph.pixels.push_back({static_cast<int16_t>(dx), static_cast<int16_t>(dy),
                                static_cast<uint32_t>(alpha + (alpha >> 7)),
                                static_cast<int32_t>(dy * static_cast<int>(glyph_step_) + 3 * dx)});
        glyph.left = std::min(glyph.left, dx);
        glyph.top = std::min(glyph.top, dy);
        glyph.right = std::max(glyph.right, dx);
        glyph.bottom = std::max(glyph.bottom, dy);
      }
    }
  }
}

int CollectionGuide::text_width(const std::string& text) const {
  int width = 0;
  for (char c : text) {
    if (c >= 32 && c < 127) width += glyphs_[static_cast<size_t>(c - 32)].advance;
  }
  return width;
}

void CollectionGuide::clear_band(cv::Mat& band, int width) {
  // Filled row by row: Mat::setTo with a colour allocates on every call.
  width = std::min(width, band.cols);
  for (int y = 0; y < band.rows; ++y) {
    uint8_t* row = band.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = kBandColour[0];
      row[3 * x + 1] = kBandColour[1];
      row[3 * x + 2] = kBandColour[2];
    }
  }
}

int CollectionGuide::write_text(cv::Mat& picture, const std::string& text, int x, int baseline,
                                const cv::Scalar& colour) const {
  const uint32_t blue = static_cast<uint32_t>(colour[0]);
  const uint32_t green = static_cast<uint32_t>(colour[1]);
  const uint32_t red = static_cast<uint32_t>(colour[2]);
  const cv::Rect inside(0, 0, picture.cols, picture.rows);
  const size_t step = picture.step[0];
  for (char c : text) {
    if (c < 32 || c >= 127) continue;
    const Glyph& glyph = glyphs_[static_cast<size_t>(c - 32)];
    // Most glyphs lie wholly inside the picture; only those at its edges are clipped pixel by
    // pixel.
    const bool whole = inside.contains(cv::Point(x + glyph.left, baseline + glyph.top)) &&
                       inside.contains(cv::Point(x + glyph.right, baseline + glyph.bottom));
    uint8_t* const pen = picture.data + static_cast<ptrdiff_t>(baseline) * static_cast<ptrdiff_t>(step) + 3 * x;
    if (whole && step == glyph_step_) {
      // The usual case: offsets worked out with the font, no clipping.
      for (const GlyphPixel& g : glyph.pixels) {
        uint8_t* pixel = pen + g.offset;
        const uint32_t a = g.alpha;
        pixel[0] = static_cast<uint8_t>((pixel[0] * (256 - a) + blue * a) >> 8);
        pixel[1] = static_cast<uint8_t>((pixel[1] * (256 - a) + green * a) >> 8);
        pixel[2] = static_cast<uint8_t>((pixel[2] * (256 - a) + red * a) >> 8);
      }
    } else {
      for (const GlyphPixel& g : glyph.pixels) {
        if (!inside.contains(cv::Point(x + g.dx, baseline + g.dy))) continue;
        uint8_t* pixel = pen + static_cast<ptrdiff_t>(g.dy) * static_cast<ptrdiff_t>(step) + 3 * g.dx;
        const uint32_t a = g.alpha;
        pixel[0] = static_cast<uint8_t>((pixel[0] * (256 - a) + blue * a) >> 8);
        pixel[1] = static_cast<uint8_t>((pixel[1] * (256 - a) + green * a) >> 8);
        pixel[2] = static_cast<uint8_t>((pixel[2] * (256 - a) + red * a) >> 8);
      }
    }
    x += glyph.advance;
  }
  return x;
}

void CollectionGuide::copy_band(const cv::Mat& band, int width, cv::Mat& picture, int top) {
  const cv::Rect area =
      cv::Rect(0, top, std::min(width, band.cols), band.rows) & cv::Rect(0, 0, picture.cols, picture.rows);
  if (area.empty()) return;
  band(cv::Rect(0, area.y - top, area.width, area.height)).copyTo(picture(area));
}

void CollectionGuide::rebuild(cv::Size size, int views_needed) {
  picture_size_ = size;
  views_needed_ = views_needed;

  // The status line: the views so far, the tilts and the parts of the picture still missing,
  // as many named as fit, the rest counted.
  const std::vector<TiltDirection> tilts = missing_tilts();
  const std::vector<PictureRegion> regions = missing_regions();
  char head[64];
  std::snprintf(head, sizeof head, "%zu/%d views", views_.size(), views_needed);
  if (tilts.empty() && regions.empty()) {
    const int more = views_needed - static_cast<int>(views_.size());
    char line[160];
    if (more > 0) {
      std::snprintf(line, sizeof line, "%s | nothing missing: %d more, each unlike the others", head, more);
    } else {
      std::snprintf(line, sizeof line, "%s | nothing missing", head);
    }
    status_line_ = line;
  } else {
    const int room = size.width - 2 * kBandPad;
    for (int named = static_cast<int>(regions.size()); named >= 0; --named) {
      char line[512] = {0};
      append(line, sizeof line, head);
      if (!tilts.empty()) {
        append(line, sizeof line, " | tilt away: ");
        for (size_t i = 0; i < tilts.size(); ++i) {
          if (i > 0) append(line, sizeof line, ", ");
          append(line, sizeof line, edge_name(tilts[i]));
        }
        append(line, sizeof line, " edge");
      }
      if (!regions.empty()) {
        append(line, sizeof line, " | reach: ");
        for (int i = 0; i < named; ++i) {
          if (i > 0) append(line, sizeof line, ", ");
          append(line, sizeof line, picture_region_name(regions[static_cast<size_t>(i)]));
        }
        const int rest = static_cast<int>(regions.size()) - named;
        if (rest > 0) {
          char count[32];
          std::snprintf(count, sizeof count, named > 0 ? " +%d" : "%d parts", rest);
          append(line, sizeof line, count);
        }
      }
      status_line_ = line;
      if (text_width(status_line_) <= room) break;
    }
  }

  // Both bands as wide as the picture, made once for its size: the lines drawn into them are
  // copied into each picture, as far as the text reaches.
  status_band_.create(line_height_ + 2, size.width, CV_8UC3);
  board_band_.create(line_height_ + 2, size.width, CV_8UC3);
  board_band_text_.clear();
  clear_band(status_band_, status_band_.cols);
  clear_band(board_band_, board_band_.cols);
  board_band_width_ = 0;
  status_band_width_ = write_text(status_band_, status_line_, kBandPad, 1 + glyph_ascent_, kTextColour) + kBandPad;

  // The accepted boards: faint dashed outlines, each with its number, kept view by view as
  // the pixels to blend, so that a frame costs only those and the outline of the view that
  // the board in view is like can take another colour.
  overlay_outline_.create(size, CV_8UC1);
  outline_pixels_.clear();
  view_outline_ends_.clear();
  const cv::Rect inside(0, 0, size.width, size.height);
  for (size_t v = 0; v < views_.size(); ++v) {
    const BoardEstimate& view = views_[v];
    cv::Point quad[4];
    for (int k = 0; k < 4; ++k) quad[k] = cv::Point(cvRound(view.outline[k].x), cvRound(view.outline[k].y));
    // Dashes: under half of a line's pixels, and of the picture's rows it touches.
    for (int k = 0; k < 4; ++k) {
      cv::LineIterator pixel(size, quad[k], quad[(k + 1) % 4], 8);
      for (int i = 0; i < pixel.count; ++i, ++pixel) {
        if (i % kDashPeriod >= kDashOn) continue;
        const cv::Point at = pixel.pos();
        outline_pixels_.push_back(
            {static_cast<uint32_t>((static_cast<size_t>(at.y) * size.width + at.x) * 3), kOutlineAlpha});
      }
    }
    const std::string number = std::to_string(v + 1);
    int baseline = 0;
    const cv::Size extent = cv::getTextSize(number, cv::FONT_HERSHEY_SIMPLEX, font_scale_, 1, &baseline);
    const cv::Point origin(cvRound(view.centre.x) - extent.width / 2, cvRound(view.centre.y) + extent.height / 2);
    const cv::Rect box =
        cv::Rect(origin.x - 2, origin.y - extent.height - 2, extent.width + 4, extent.height + baseline + 4) & inside;
    if (!box.empty()) {
      cv::Mat number_area = overlay_outline_(box);
      number_area.setTo(0);
      cv::putText(overlay_outline_, number, origin, cv::FONT_HERSHEY_SIMPLEX, font_scale_, cv::Scalar(255), 1,
                  cv::LINE_AA);
      for (int y = box.y; y < box.br().y; ++y) {
        const uint8_t* coverage = overlay_outline_.ptr<uint8_t>(y);
        for (int x = box.x; x < box.br().x; ++x) {
          if (coverage[x] == 0) continue;
          outline_pixels_.push_back({static_cast<uint32_t>((static_cast<size_t>(y) * size.width + x) * 3),
                                     static_cast<uint32_t>(coverage[x] * kOutlineAlpha / 255)});
        }
      }
    }
    view_outline_ends_.push_back(outline_pixels_.size());
  }

  // The map of the area the boards cover: the picture at a quarter of its size, the covered area
  // green with the boards' outlines, the parts still missing framed in red. Opaque, so that a
  // frame copies it row by row.
  const cv::Size map_size(size.width / kMapDivisor, size.height / kMapDivisor);
  if (map_size.width < 24 || map_size.height < 18) {
    map_.release();
    return;
  }
  map_.create(map_size, CV_8UC3);
  map_.setTo(cv::Scalar(kBandColour[0], kBandColour[1], kBandColour[2]));
  const double scale = static_cast<double>(map_size.width) / size.width;
  const auto on_map = [scale](cv::Point2f p) { return cv::Point(cvRound(p.x * scale), cvRound(p.y * scale)); };
  for (const BoardEstimate& view : views_) {
    cv::Point quad[4];
    for (int k = 0; k < 4; ++k) quad[k] = on_map(view.outline[k]);
    cv::fillConvexPoly(map_, quad, 4, kMapAreaColour, cv::LINE_AA);
  }
  for (const BoardEstimate& view : views_) {
    for (int k = 0; k < 4; ++k) {
      cv::line(map_, on_map(view.outline[k]), on_map(view.outline[(k + 1) % 4]), kMapOutlineColour, 1, cv::LINE_AA);
    }
  }
  const int xs[4] = {0, cvRound(kRegionBorder * map_size.width), cvRound((1 - kRegionBorder) * map_size.width),
                     map_size.width - 1};
  const int ys[4] = {0, cvRound(kRegionBorder * map_size.height), cvRound((1 - kRegionBorder) * map_size.height),
                     map_size.height - 1};
  for (int k = 1; k < 3; ++k) {
    cv::line(map_, cv::Point(xs[k], 0), cv::Point(xs[k], map_size.height - 1), kMapGridColour, 1, cv::LINE_8);
    cv::line(map_, cv::Point(0, ys[k]), cv::Point(map_size.width - 1, ys[k]), kMapGridColour, 1, cv::LINE_8);
  }
  for (PictureRegion region : regions) {
    const int column = static_cast<int>(region) % 3, row = static_cast<int>(region) / 3;
    cv::rectangle(map_, cv::Point(xs[column] + 1, ys[row] + 1), cv::Point(xs[column + 1] - 1, ys[row + 1] - 1),
                  kMapMissingColour, 1, cv::LINE_8);
  }
  cv::rectangle(map_, cv::Point(0, 0), cv::Point(map_size.width - 1, map_size.height - 1), kMapGridColour, 1,
                cv::LINE_8);
}

void CollectionGuide::describe_board(const BoardEstimate& board) {
  like_view_ = 0;
  board_advice_is_warning_ = false;
  char line[160];
  if (!board.has_plane) {
    board_line_ = "Board: its tilt cannot be told";
    board_advice_.clear();
    return;
  }
  if (board.tilt_deg < 3.0) {
    std::snprintf(line, sizeof line, "Board: facing the camera (%.0f deg).", board.tilt_deg);
  } else {
    std::snprintf(line, sizeof line, "Board: tilted %.0f deg, %s.", board.tilt_deg, lean_words(board.lean_deg));
  }
  board_line_ = line;

  like_view_ = tarvo::like_view(board, views_);

  uint8_t tilts_seen = 0;
  uint16_t regions_seen = 0;
  for (const BoardEstimate& view : views_) {
    tilts_seen |= view.tilts;
    regions_seen |= view.regions;
  }
  const bool tilt_missing = tilts_seen != (1u << kTiltDirections) - 1;
  if (like_view_ > 0) {
    std::snprintf(line, sizeof line, "Like view %d: tilt or move it", like_view_);
    board_advice_is_warning_ = true;
  } else if (tilt_missing && board.tilt_deg < kEnoughTiltDeg) {
    std::snprintf(line, sizeof line, "Tilt it 20 to 45 deg");
    board_advice_is_warning_ = true;
  } else {
    const uint8_t new_tilts = board.tilts & ~tilts_seen;
    const uint16_t new_regions = board.regions & ~regions_seen;
    line[0] = 0;
    int named = 0;
    for (TiltDirection direction : kTiltOrder) {
      if (!(new_tilts & (1u << static_cast<int>(direction)))) continue;
      append(line, sizeof line, named++ == 0 ? "New: " : ", ");
      append(line, sizeof line, tilt_direction_name(direction));
    }
    for (PictureRegion region : kRegionOrder) {
      if (!(new_regions & (1u << static_cast<int>(region)))) continue;
      append(line, sizeof line, named++ == 0 ? "New: " : ", ");
      append(line, sizeof line, picture_region_name(region));
    }
  }
  board_advice_ = line;
}

void CollectionGuide::annotate(const CalibrationRun& run, cv::Mat& picture) {
  if (picture.empty() || picture.type() != CV_8UC3 || !picture.isContinuous()) return;
  const size_t noted = views_.size();
  note_accepted_views(run);
  if (picture.size() != picture_size_ || views_.size() != noted || run.views_needed != views_needed_) {
    prepare_font(picture.size());
    rebuild(picture.size(), run.views_needed);
  }

  std::vector<cv::Point2f> places, whole;
  board_places(run.corner_ids, run.board_size, places);
  if (run.pattern_found == 1 && run.corner_count == run.corners_per_view && run.corner_ids.empty()) {
    describe_board(estimate_board(run.corners, run.board_size, picture.size()));
    diagnosis_.reset();
  } else if (run.pattern_found == 1 && run.charuco_board &&
             whole_board_from_part(places, run.corners, run.board_size, whole)) {
    // A part of a ChArUco board is a view like a whole one: no fault, nothing "outside".
    describe_board(estimate_board(whole, run.board_size, picture.size()));
    diagnosis_.reset();
  } else if (run.charuco_board) {
    // The chessboard's diagnosis says why a whole chessboard is not found; a ChArUco board
    // counts in part, so the line says only that too little of it is in view.
    like_view_ = 0;
    diagnosis_.reset();
    board_line_ = "Too little of the board in view";
    board_advice_.clear();
    board_advice_is_warning_ = false;
  } else {
    // The diagnosis runs on the gray frame the run made before drawing on the picture, and
    // only as often as its budget allows; in between, the last one stays.
    like_view_ = 0;
    if (diagnosis_budget_.earn(run.finder_seconds)) {
      const double start = diagnosis_clock_ ? diagnosis_clock_() : 0.0;
      diagnosis_ = diagnose_board(run.gray_frame, run.board_size);
      diagnosis_budget_.spend(diagnosis_clock_ ? diagnosis_clock_() - start : 0.0);
    }
    if (diagnosis_) {
      DiagnosisText text = diagnosis_text(*diagnosis_, run.board_size);
      board_line_ = std::move(text.what);
      board_advice_ = std::move(text.advice);
      board_advice_is_warning_ = true;
    } else {
      board_line_ = "No whole board in view";
      board_advice_.clear();
      board_advice_is_warning_ = false;
    }
  }

  // The accepted boards' outlines, faint; that of the view the board in view is like, bold.
  uint8_t* pixels = picture.data;
  size_t begin = 0;
  for (size_t v = 0; v < view_outline_ends_.size(); ++v) {
    const size_t end = view_outline_ends_[v];
    const bool like = static_cast<int>(v) + 1 == like_view_;
    const cv::Vec3b colour = like ? kLikeViewColour : kOutlineColour;
    for (size_t i = begin; i < end; ++i) {
      uint8_t* pixel = pixels + outline_pixels_[i].offset;
      const uint32_t a = like ? 256 : outline_pixels_[i].alpha;
      pixel[0] = static_cast<uint8_t>((pixel[0] * (256 - a) + colour[0] * a) >> 8);
      pixel[1] = static_cast<uint8_t>((pixel[1] * (256 - a) + colour[1] * a) >> 8);
      pixel[2] = static_cast<uint8_t>((pixel[2] * (256 - a) + colour[2] * a) >> 8);
    }
    begin = end;
  }

  // The board's line is drawn into its band again only when it changed.
  board_band_key_.assign(board_line_);
  board_band_key_.push_back('\n');
  board_band_key_.append(board_advice_);
  board_band_key_.push_back(board_advice_is_warning_ ? 'w' : 'g');
  if (board_band_key_ != board_band_text_) {
    board_band_text_.assign(board_band_key_);
    const int space = glyphs_[0].advance;
    const int width = kBandPad + text_width(board_line_) +
                      (board_advice_.empty() ? 0 : space + text_width(board_advice_)) + kBandPad;
    // Only as far as either text reaches.
    clear_band(board_band_, std::max(width, board_band_width_));
    const int x = write_text(board_band_, board_line_, kBandPad, 1 + glyph_ascent_, kTextColour);
    if (!board_advice_.empty()) {
      write_text(board_band_, board_advice_, x + space, 1 + glyph_ascent_,
                 board_advice_is_warning_ ? kWarningColour : kGoodColour);
    }
    board_band_width_ = width;
  }
  // The status line on its band at the top, the board's line on its band at the bottom.
  copy_band(status_band_, status_band_width_, picture, 0);
  copy_band(board_band_, board_band_width_, picture, picture.rows - board_band_.rows);
  // The map in the top right corner, below the status line.
  if (!map_.empty()) {
    const cv::Rect area =
        cv::Rect(picture.cols - map_.cols - kBandPad, status_band_.rows + kBandPad, map_.cols, map_.rows) &
        cv::Rect(0, 0, picture.cols, picture.rows);
    if (area.size() == map_.size()) map_.copyTo(picture(area));
  }
}

std::shared_ptr<CollectionGuide> attach_collection_guide(CalibrationRun& run) {
  auto guide = std::make_shared<CollectionGuide>();
  run.annotate_collection_picture = [guide](const CalibrationRun& shown, cv::Mat& picture) {
    guide->annotate(shown, picture);
  };
  return guide;
}

}  // namespace tarvo
