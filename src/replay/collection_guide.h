// The collection guide of TarvoCam_Replay --guide: while the views are taken, the picture in
// "Calibration" shows the boards accepted so far (faint outlines, the area they cover), how the
// board in view is tilted and whether it is too like a view already accepted, or, while no
// whole board is found, what keeps it from being found (replay/board_diagnosis), and one status
// line with the view count and what is still missing. The guide only draws: it reuses the
// corners the run found and never touches the finder's frame, the views, the console or the
// files.
//
// The camera is not calibrated while the views are taken, so the tilt is an estimate: the
// homography from the board to the corners, taken apart with an assumed focal length of
// kAssumedFocalFraction times the picture's larger side and the principal point at the
// picture's centre.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/board_diagnosis.h"

namespace tarvo {

struct CalibrationRun;

// The focal length the guide assumes, as a fraction of the picture's larger side: a
// horizontal field of view of about 64 degrees, a common webcam. A camera with a longer lens
// makes the guide see less tilt than there is (it asks for more), a wider one more.
constexpr double kAssumedFocalFraction = 0.8;

// The tilt, in degrees, that counts a view for a direction: the views' judgement wants board
// planes at an angle, and two views tilted by this much towards opposite sides meet at twice
// it.
constexpr double kEnoughTiltDeg = 20.0;

// A view counts for a tilt direction when its board leans within this many degrees of it, so
// that a view tilted along a diagonal counts for both of the sides it leans to.
constexpr double kDirectionToleranceDeg = 50.0;

// The borders of the picture's parts, as fractions of its width and height: the outer parts
// are a quarter of the picture wide and high, where the lens distortion shows most.
constexpr double kRegionBorder = 0.25;

// A board in view is "like" an accepted view when all three hold: its centre lies within this
// fraction of the board's diagonal of that view's centre, its diagonal differs by less than
// this fraction, and its plane differs by less than this angle.
constexpr double kLikeCentreFraction = 0.2;
constexpr double kLikeSizeFraction = 0.15;
constexpr double kLikePlaneAngleDeg = 8.0;

// The four ways a board leans, named by the edge that is farther from the camera (as the
// picture shows it).
enum class TiltDirection { kLeftEdgeAway, kRightEdgeAway, kTopEdgeAway, kBottomEdgeAway };
constexpr int kTiltDirections = 4;

// The picture's nine parts, row by row.
enum class PictureRegion { kTopLeft, kTop, kTopRight, kLeft, kMiddle, kRight, kBottomLeft, kBottom, kBottomRight };
constexpr int kPictureRegions = 9;

// "left edge away", ...
const char* tilt_direction_name(TiltDirection direction);
// "top left", ..., "middle", ...
const char* picture_region_name(PictureRegion region);

// What the guide makes of one board seen whole, before the camera is calibrated.
struct BoardEstimate {
  // False when the corners give no plane (a degenerate homography); the normal, the tilt, the
  // lean and the tilt directions are not set then.
  bool has_plane = false;
  // The unit normal of the board's plane, towards the camera, in the camera's frame (x to
  // the right of the picture, y down, z forward), for the assumed focal length.
  cv::Vec3d normal;
  // The angle between that normal and the camera's axis, in degrees: 0 for a board that
  // faces the camera.
  double tilt_deg = 0.0;
  // The direction in the picture towards which the board's far side lies, in degrees: 0 the
  // right edge away, 90 the bottom edge, 180 the left, -90 the top.
  double lean_deg = 0.0;
  // The mean of the corners and the length of the diagonal of the outer corners, in pixels.
  cv::Point2d centre;
  double diagonal = 0.0;
  // The four outer corners, in the order first, end of first row, last, start of last row.
  std::array<cv::Point2f, 4> outline;
  // The parts of the picture that some corner lies in, one bit per PictureRegion.
  uint16_t regions = 0;
  // The tilt directions the view counts for, one bit per TiltDirection.
  uint8_t tilts = 0;
};

// Estimates the board whose `corners` (board_size.area() of them, row by row, as the finder
// returns them) were found in a picture of `image_size`.
BoardEstimate estimate_board(const std::vector<cv::Point2f>& corners, cv::Size board_size, cv::Size image_size);

// The whole board's corners (row by row, `board_size` of them) where the plane through a part
// of it puts them: `seen` are the corners found, `places` their points on the board. False
// when the part fits no plane (too few corners, all on a line).
bool whole_board_from_part(const std::vector<cv::Point2f>& places, const std::vector<cv::Point2f>& seen,
                           cv::Size board_size, std::vector<cv::Point2f>& whole);

// The points on the board (column, row) of the ChArUco corners numbered `ids` (row by row, as
// the board's detector numbers them) of a board of `board_size` inner corners.
void board_places(const std::vector<int>& ids, cv::Size board_size, std::vector<cv::Point2f>& places);

// The angle between the planes of two estimates, in degrees.
double plane_angle_deg(const BoardEstimate& a, const BoardEstimate& b);

// The accepted view (counted from 1) that `board` is like, in the sense of kLikeCentreFraction,
// kLikeSizeFraction and kLikePlaneAngleDeg, the closest when several are; 0 when none.
int like_view(const BoardEstimate& board, const std::vector<BoardEstimate>& views);

// Appends to `views` the estimates of the views `run` accepted since they were last noted,
// from the run's staged corners, with `scratch` as room for one view's corners; starts again
// when the run holds fewer views than `views`.
void note_accepted_boards(const CalibrationRun& run, std::vector<BoardEstimate>& views,
                          std::vector<cv::Point2f>& scratch);

// What the guide asks for next: a tilt direction and a part of the picture that no accepted
// view has covered yet, each the first still missing; empty when nothing of its kind is.
struct GuideSuggestion {
  std::optional<TiltDirection> tilt;
  std::optional<PictureRegion> region;
};

// Draws the guide on the collection picture, keeping what it derived from the accepted views.
class CollectionGuide {
 public:
  // Makes room for the lines up front, so that drawing a frame allocates nothing.
  CollectionGuide();

  // Notes the views accepted since the last call (from the run's staged corners), estimates the
  // board in view from the run's corners, and draws onto `picture`, which the run shows next.
  void annotate(const CalibrationRun& run, cv::Mat& picture);

  // Notes the views accepted since the last call; `annotate` does this first.
  void note_accepted_views(const CalibrationRun& run);

  // The estimates of the accepted views, in the order of acceptance.
  const std::vector<BoardEstimate>& views() const { return views_; }
  // The tilt directions and the picture's parts that no accepted view covers yet.
  std::vector<TiltDirection> missing_tilts() const;
  std::vector<PictureRegion> missing_regions() const;
  // The next thing to do, from the views noted so far.
  GuideSuggestion suggestion() const;
  // The status line, and the line about the board in view with the advice drawn after it (in
  // orange for a warning, in green for what the board adds), as last drawn.
  const std::string& status_line() const { return status_line_; }
  const std::string& board_line() const { return board_line_; }
  const std::string& board_advice() const { return board_advice_; }
  // The view (counted from 1) that the board in view was too like when last drawn; 0 if none
  // or no whole board was in view.
  int like_view() const { return like_view_; }
  // What keeps the board from being found, as last told; nothing while the whole board is in
  // view, or before the first diagnosis since.
  const std::optional<BoardDiagnosis>& diagnosis() const { return diagnosis_; }
  // The clock that times the diagnoses for their budget, in seconds; the thread's tick count
  // unless set. A clock that stands still makes every frame without the board diagnosed.
  void set_diagnosis_clock(std::function<double()> clock) { diagnosis_clock_ = std::move(clock); }

 private:
  // Rebuilds the status line and the drawing of the accepted views for a picture of `size`.
  void rebuild(cv::Size size, int views_needed);
  // Sets board_line_ (and its warning part) for the board in view.
  void describe_board(const BoardEstimate& board);
  // Makes the glyphs of the font for pictures of `size`, once.
  void prepare_font(cv::Size size);
  // Writes `text` at (x, baseline) in `colour`, clipped to `picture`; returns the x after it.
  int write_text(cv::Mat& picture, const std::string& text, int x, int baseline, const cv::Scalar& colour) const;
  // Fills the first `width` columns of `band` with the bands' colour.
  static void clear_band(cv::Mat& band, int width);
  // The width `text` takes in pixels.
  int text_width(const std::string& text) const;
  // Copies the first `width` columns of `band` into `picture` from row `top`, clipped.
  static void copy_band(const cv::Mat& band, int width, cv::Mat& picture, int top);

  std::vector<BoardEstimate> views_;
  std::vector<cv::Point2f> view_corners_;
  int views_needed_ = 0;
  cv::Size picture_size_;

  // The drawing of the accepted views, kept as the pixels it changes so that a frame costs
  // only those: the outlines' pixels (offset of the pixel's first byte in the picture, and how
  // much of the outline colour), view by view up to each view's end, and the map of the area
  // they cover.
  struct OutlinePixel {
    uint32_t offset;
    uint32_t alpha;
  };
  std::vector<OutlinePixel> outline_pixels_;
  std::vector<size_t> view_outline_ends_;
  cv::Mat overlay_outline_;
  cv::Mat map_;

  // The font: for each printable character the pixels its glyph covers (relative to the pen at
  // the baseline, with the coverage out of 256), their box, and how far the pen moves after it.
  struct GlyphPixel {
    int16_t dx;
    int16_t dy;
    uint32_t alpha;
    // The byte offset from the pen in a picture whose rows are glyph_step_ bytes apart.
    int32_t offset;
  };
  struct Glyph {
    std::vector<GlyphPixel> pixels;
    int left = 0, top = 0, right = 0, bottom = 0;
    int advance = 0;
  };
  std::array<Glyph, 95> glyphs_;
  double font_scale_ = 0.0;
  size_t glyph_step_ = 0;
  int glyph_ascent_ = 0;
  int line_height_ = 0;

  // The bands with the two lines drawn on them, as wide as the picture, how far their text
  // reaches, and what the board's band shows (to draw it again only when that changes).
  cv::Mat status_band_;
  cv::Mat board_band_;
  int status_band_width_ = 0;
  int board_band_width_ = 0;
  std::string board_band_text_;
  std::string board_band_key_;

  // The diagnosis of the frames without the whole board, its budget and clock.
  std::optional<BoardDiagnosis> diagnosis_;
  DiagnosisBudget diagnosis_budget_;
  std::function<double()> diagnosis_clock_;

  std::string status_line_;
  std::string board_line_;
  std::string board_advice_;
  bool board_advice_is_warning_ = false;
  int like_view_ = 0;
};

// Wires a new guide into `run`, as TarvoCam_Replay --guide does: the guide draws on every
// collection picture. Returns the guide, so that its caller can ask it what it last showed.
std::shared_ptr<CollectionGuide> attach_collection_guide(CalibrationRun& run);

}  // namespace tarvo
