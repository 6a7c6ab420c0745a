#include "replay/board_diagnosis.h"

#include <fenv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/board_edges.h"

namespace tarvo {

namespace {

// The smallest part of a board the diagnosis looks for: 3 x 3 inner corners, so that a board
// whose most part is outside the picture is still seen.
const cv::Size kSmallestPart(3, 3);
// What the finder is asked for when the smallest part gave no board whose cells alternate.
const cv::Size kSmallerPart(4, 4);
// The mean grey levels of a board's dark and light cells differ by at least this much, and by
// this many times the sum of their standard deviations.
constexpr double kCellsApartLevels = 4.0;
constexpr double kCellsApartSpreads = 1.0;

// A picture with this fraction of its pixels overexposed, and no board to be seen, is taken
// to be glare that hides the board.
constexpr double kGlarePictureFraction = 0.01;

// The search for a board too small for the reduced copy: windows of kBusyWindow pixels of the
// reduced copy whose grey levels spread by at least kBusySpread (a standard deviation) mark
// where black and white squares alternate; the busy area, if it is small, is searched again at
// kSmallBoardZoom times the frame's own resolution.
constexpr int kBusyWindow = 7;
constexpr double kBusySpread = 40.0;
constexpr double kBusyLargestFraction = 0.35;
constexpr double kSmallBoardZoom = 2.0;

// A picture varies where the grey levels in a window spread by kVariedSpread (a standard
// deviation) or more; when that is at least kVariedFraction of it, and its edges there rise
// over kBlurredRisePx pixels of the reduced copy or more, it is blurred.
constexpr double kVariedSpread = 10.0;
constexpr double kVariedFraction = 0.02;
constexpr double kBlurredRisePx = 1.8;

// Sharp corners rise over less than this fraction of a square: the board of another size is
// named only when its corners are that sharp, since blur too leaves only part of a board.
constexpr double kSharpRiseFraction = 0.17;

// An end of a part of a board faces an edge when its step outward goes that way by at least
// this share of its length: within 60 degrees of straight towards it.
constexpr double kFacingShare = 0.5;

// The scale of the second look at the reduced copy, when the first found no board.
constexpr double kSecondLook = 0.75;

// The narrowest square, in pixels, whose sharpness is measured.
constexpr double kMeasurableSquarePx = 12.0;

// What estimateChessboardSharpness answers for what it cannot measure.
constexpr double kUnmeasured = 9999.0;

// For its lifetime, OpenCV works on the calling thread alone, whose floating-point traps are
// held: the finders work on pictures of every kind, a black one included, and an invalid
// operation inside them (which happens on some pictures, in OpenCV's worker threads too) must
// not end the run. OpenCV's count of threads is restored after.
class SerialWithoutTraps {
 public:
  SerialWithoutTraps() : threads_(cv::getNumThreads()) {
    cv::setNumThreads(1);
    feholdexcept(&environment_);
  }
  ~SerialWithoutTraps() {
    feclearexcept(FE_ALL_EXCEPT);
    fesetenv(&environment_);
    cv::setNumThreads(threads_);
  }
  SerialWithoutTraps(const SerialWithoutTraps&) = delete;
  SerialWithoutTraps& operator=(const SerialWithoutTraps&) = delete;

 private:
  int threads_;
  fenv_t environment_;
};

// A board, or part of one, found by the finder of boards of unknown size: its inner corners
// across and down, and the corners, row by row.
struct Grid {
  cv::Size size;
  std::vector<cv::Point2f> corners;
};

// True when the cells between the corners of `grid`, found in `image`, alternate between dark
// and light as a chessboard's squares do. The finder of boards of unknown size now and then
// takes every other corner of a board for a board of squares twice as large; the middles of
// that board's "squares" are corners, as grey as one another.
bool cells_alternate(const cv::Mat& image, const Grid& grid) {
  double sum[2] = {0.0, 0.0}, sum_square[2] = {0.0, 0.0};
  int count[2] = {0, 0};
  const int across = grid.size.width;
  const cv::Rect inside(0, 0, image.cols, image.rows);
  for (int j = 0; j + 1 < grid.size.height; ++j) {
    for (int i = 0; i + 1 < across; ++i) {
      const cv::Point2f middle = 0.25f * (grid.corners[static_cast<size_t>(j * across + i)] +
                                          grid.corners[static_cast<size_t>(j * across + i + 1)] +
                                          grid.corners[static_cast<size_t>((j + 1) * across + i)] +
                                          grid.corners[static_cast<size_t>((j + 1) * across + i + 1)]);
      const cv::Rect patch = cv::Rect(cvRound(middle.x) - 1, cvRound(middle.y) - 1, 3, 3) & inside;
      if (patch.area() == 0) continue;
      const double value = cv::mean(image(patch))[0];
      const int parity = (i + j) % 2;
      sum[parity] += value;
      sum_square[parity] += value * value;
      ++count[parity];
    }
  }
  if (count[0] == 0 || count[1] == 0) return false;
  double mean[2], spread[2];
  for (int k = 0; k < 2; ++k) {
    mean[k] = sum[k] / count[k];
    spread[k] = std::sqrt(std::max(0.0, sum_square[k] / count[k] - mean[k] * mean[k]));
  }
  const double apart = std::abs(mean[0] - mean[1]);
  return apart >= kCellsApartLevels && apart >= kCellsApartSpreads * (spread[0] + spread[1]);
}

// Looks in `image` for a board of at least kSmallestPart inner corners, whose cells alternate;
// false if none.
bool find_grid(const cv::Mat& image, Grid& grid) {
  for (const cv::Size& smallest : {kSmallestPart, kSmallerPart}) {
    cv::Mat meta;
    bool found = false;
    try {
      found = cv::findChessboardCornersSB(image, smallest, grid.corners, cv::CALIB_CB_LARGER, meta);
    } catch (const cv::Exception&) {
      found = false;
    }
    // A board of the larger part holds one of the smaller: when none of that was found, none
    // of this will be.
    if (!found || meta.empty()) return false;
    grid.size = cv::Size(meta.cols, meta.rows);
    if (static_cast<int>(grid.corners.size()) == grid.size.area() && cells_alternate(image, grid)) return true;
  }
  return false;
}

// The mean distance between neighbouring corners of `grid`.
double mean_spacing(const Grid& grid) {
  double sum = 0.0;
  int count = 0;
  const int across = grid.size.width;
  for (int j = 0; j < grid.size.height; ++j) {
    for (int i = 0; i < across; ++i) {
      const cv::Point2f& here = grid.corners[static_cast<size_t>(j * across + i)];
      if (i + 1 < across) {
        sum += cv::norm(grid.corners[static_cast<size_t>(j * across + i + 1)] - here);
        ++count;
      }
      if (j + 1 < grid.size.height) {
        sum += cv::norm(grid.corners[static_cast<size_t>((j + 1) * across + i)] - here);
        ++count;
      }
    }
  }
  return count > 0 ? sum / count : 0.0;
}

// The shortest distance between neighbouring corners of `grid`.
double narrowest_spacing(const Grid& grid) {
  double narrowest = 0.0;
  bool any = false;
  const int across = grid.size.width;
  for (int j = 0; j < grid.size.height; ++j) {
    for (int i = 0; i < across; ++i) {
      const cv::Point2f& here = grid.corners[static_cast<size_t>(j * across + i)];
      for (const cv::Point2i step : {cv::Point2i(1, 0), cv::Point2i(0, 1)}) {
        if (i + step.x >= across || j + step.y >= grid.size.height) continue;
        const double d = cv::norm(grid.corners[static_cast<size_t>((j + step.y) * across + i + step.x)] - here);
        narrowest = any ? std::min(narrowest, d) : d;
        any = true;
      }
    }
  }
  return narrowest;
}

// Looks for a small board in the busy part of the reduced copy `small`, at kSmallBoardZoom
// times the resolution of `gray`, of which `small` is `scale` times the size. The corners come
// in the pixels of `gray`.
bool find_small_grid(const cv::Mat& gray, const cv::Mat& small, const cv::Mat1f& variance, double scale,
                     Grid& grid) {
  cv::Mat busy = variance >= kBusySpread * kBusySpread;
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(busy, labels, stats, centroids, 8, CV_32S);
  int largest = 0;
  for (int label = 1; label < count; ++label) {
    if (largest == 0 || stats.at<int>(label, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)) {
      largest = label;
    }
  }
  if (largest == 0) return false;
  const cv::Rect box(stats.at<int>(largest, cv::CC_STAT_LEFT), stats.at<int>(largest, cv::CC_STAT_TOP),
                     stats.at<int>(largest, cv::CC_STAT_WIDTH), stats.at<int>(largest, cv::CC_STAT_HEIGHT));
  if (box.width > kBusyLargestFraction * small.cols || box.height > kBusyLargestFraction * small.rows) return false;
  // The busy area in the frame's pixels, with half its size around it.
  const double pad = 0.5 * std::max(box.width, box.height);
  const cv::Rect area = cv::Rect(cvFloor((box.x - pad) / scale), cvFloor((box.y - pad) / scale),
                                 cvCeil((box.width + 2 * pad) / scale), cvCeil((box.height + 2 * pad) / scale)) &
                        cv::Rect(0, 0, gray.cols, gray.rows);
  if (area.width < 16 || area.height < 16) return false;
  cv::Mat zoomed;
  cv::resize(gray(area), zoomed, cv::Size(), kSmallBoardZoom, kSmallBoardZoom, cv::INTER_CUBIC);
  if (!find_grid(zoomed, grid)) return false;
  for (cv::Point2f& corner : grid.corners) {
    corner = cv::Point2f(static_cast<float>(corner.x / kSmallBoardZoom + area.x),
                         static_cast<float>(corner.y / kSmallBoardZoom + area.y));
  }
  return true;
}

// The variance of the grey levels of `small` in windows of kBusyWindow pixels around each.
cv::Mat1f local_variance(const cv::Mat& small) {
  cv::Mat1f values, mean, mean_square;
  small.convertTo(values, CV_32F);
  cv::boxFilter(values, mean, CV_32F, cv::Size(kBusyWindow, kBusyWindow));
  cv::boxFilter(values.mul(values), mean_square, CV_32F, cv::Size(kBusyWindow, kBusyWindow));
  return mean_square - mean.mul(mean);
}

// How far edges rise, in pixels of `small`, where its grey levels vary (by kVariedSpread or
// more): the spread of the grey levels there over their steepest slopes. 0 when nothing
// varies so much in at least kVariedFraction of the picture.
double rise_where_varied(const cv::Mat& small, const cv::Mat1f& variance) {
  const cv::Mat varied = variance >= kVariedSpread * kVariedSpread;
  const int count = cv::countNonZero(varied);
  if (count < kVariedFraction * small.total()) return 0.0;
  cv::Mat1f dx, dy, slope;
  cv::Sobel(small, dx, CV_32F, 1, 0, 3, 0.125);
  cv::Sobel(small, dy, CV_32F, 0, 1, 3, 0.125);
  cv::magnitude(dx, dy, slope);
  std::vector<float> slopes, levels;
  slopes.reserve(static_cast<size_t>(count));
  levels.reserve(static_cast<size_t>(count));
  for (int y = 0; y < small.rows; ++y) {
    const uint8_t* in = varied.ptr<uint8_t>(y);
    for (int x = 0; x < small.cols; ++x) {
      if (!in[x]) continue;
      slopes.push_back(slope(y, x));
      levels.push_back(small.at<uint8_t>(y, x));
    }
  }
  const auto at = [](std::vector<float>& values, double fraction) {
    auto nth = values.begin() + static_cast<ptrdiff_t>(fraction * (values.size() - 1));
    std::nth_element(values.begin(), nth, values.end());
    return static_cast<double>(*nth);
  };
  const double steepest = at(slopes, 0.95);
  const double spread = at(levels, 0.95) - at(levels, 0.05);
  // From 10 % to 90 % of the spread.
  return steepest > 0.0 ? 0.8 * spread / steepest : 0.0;
}

// The grey level below which `fraction` of the pixels of the 8-bit `image` lie.
int percentile_level(const cv::Mat& image, double fraction, std::array<int, 256>& histogram) {
  histogram.fill(0);
  for (int y = 0; y < image.rows; ++y) {
    const uint8_t* row = image.ptr<uint8_t>(y);
    for (int x = 0; x < image.cols; ++x) ++histogram[row[x]];
  }
  const double wanted = fraction * image.total();
  double below = 0.0;
  for (int level = 0; level < 256; ++level) {
    below += histogram[static_cast<size_t>(level)];
    if (below >= wanted) return level;
  }
  return 255;
}

// One end of a part of a board: the line of corners on one side of the grid, and for each
// the step to where the next corner beyond it would be. The ends come in the order of
// side_seen's sides.
struct GridEnd {
  std::vector<cv::Point2f> corners;
  std::vector<cv::Point2f> steps;
};

// The four ends of `grid`: its first and last column (across), its first and last row (down).
std::array<GridEnd, 4> grid_ends(const Grid& grid) {
  std::array<GridEnd, 4> ends;
  const int across = grid.size.width, down = grid.size.height;
  const auto at = [&](int i, int j) { return grid.corners[static_cast<size_t>(j * across + i)]; };
  for (int j = 0; j < down; ++j) {
    ends[0].corners.push_back(at(0, j));
    ends[0].steps.push_back(at(0, j) - at(1, j));
    ends[1].corners.push_back(at(across - 1, j));
    ends[1].steps.push_back(at(across - 1, j) - at(across - 2, j));
  }
  for (int i = 0; i < across; ++i) {
    ends[2].corners.push_back(at(i, 0));
    ends[2].steps.push_back(at(i, 0) - at(i, 1));
    ends[3].corners.push_back(at(i, down - 1));
    ends[3].steps.push_back(at(i, down - 1) - at(i, down - 2));
  }
  return ends;
}

// "left", "left and top", ... for the edges in `edges`.
std::string edge_words(uint8_t edges) {
  static const std::array<std::pair<uint8_t, const char*>, 4> kNames = {
      {{kLeftEdge, "left"}, {kRightEdge, "right"}, {kTopEdge, "top"}, {kBottomEdge, "bottom"}}};
  std::vector<const char*> names;
  for (const auto& [bit, name] : kNames) {
    if (edges & bit) names.push_back(name);
  }
  std::string words;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) words += k + 1 == names.size() ? " and " : ", ";
    words += names[k];
  }
  return words;
}

// Which way to move a board that runs past `edges`: away from them, or back from the camera
// when it runs past two opposite edges.
std::string move_words(uint8_t edges) {
  const bool across = (edges & kLeftEdge) && (edges & kRightEdge);
  const bool down = (edges & kTopEdge) && (edges & kBottomEdge);
  if (across || down) return "move it farther away";
  std::string words = "move it ";
  if (edges & kLeftEdge) words += "right";
  if (edges & kRightEdge) words += "left";
  if ((edges & (kLeftEdge | kRightEdge)) && (edges & (kTopEdge | kBottomEdge))) words += " and ";
  if (edges & kTopEdge) words += "down";
  if (edges & kBottomEdge) words += "up";
  return words;
}

}  // namespace

BoardDiagnosis diagnose_board(const cv::Mat& gray, cv::Size board_size) {
  BoardDiagnosis diagnosis;
  if (gray.empty() || gray.type() != CV_8UC1 || gray.cols < 16 || gray.rows < 16) return diagnosis;
  SerialWithoutTraps serial;

  const double scale = std::min(1.0, static_cast<double>(kDiagnosisWidth) / gray.cols);
  cv::Mat small;
  if (scale < 1.0) {
    cv::resize(gray, small, cv::Size(), scale, scale, cv::INTER_AREA);
  } else {
    small = gray;
  }
  std::array<int, 256> histogram{};
  diagnosis.bright_level = percentile_level(small, 0.99, histogram);
  double saturated = 0.0;
  for (int level = kSaturatedLevel; level < 256; ++level) saturated += histogram[static_cast<size_t>(level)];

  // The board, or the part of it that is in view: on the reduced copy, or, for a board too
  // small for that, in the busy part of the frame.
  Grid grid;
  cv::Mat smaller;
  const cv::Mat1f variance = local_variance(small);
  double most_varied = 0.0;
  cv::minMaxLoc(variance, nullptr, &most_varied);
  const bool flat = most_varied < kBusySpread * kBusySpread &&
                    cv::countNonZero(variance >= kVariedSpread * kVariedSpread) < kVariedFraction * small.total();
  bool found = false;
  if (flat) {
    // Nothing in the picture has the contrast of a board's squares, blurred or not: no search.
  } else if (find_grid(small, grid)) {
    found = true;
    for (cv::Point2f& corner : grid.corners) corner *= static_cast<float>(1.0 / scale);
  } else if (cv::resize(small, smaller, cv::Size(), kSecondLook, kSecondLook, cv::INTER_AREA), find_grid(smaller, grid)) {
    // The finder's answer turns on details: a second look at another scale often finds what
    // the first did not.
    found = true;
    for (cv::Point2f& corner : grid.corners) corner *= static_cast<float>(1.0 / (scale * kSecondLook));
  } else {
    // Its corners come in the frame's pixels.
    found = find_small_grid(gray, small, variance, scale, grid);
  }
  if (!found) {
    if (diagnosis.bright_level < kDarkPictureLevel) {
      diagnosis.trouble = BoardTrouble::kDark;
    } else if (saturated >= kGlarePictureFraction * small.total()) {
      diagnosis.trouble = BoardTrouble::kGlare;
    } else if (diagnosis.picture_rise_px = rise_where_varied(small, variance),
               diagnosis.picture_rise_px >= kBlurredRisePx) {
      // No board to measure, but what the picture shows is blurred all over.
      diagnosis.trouble = BoardTrouble::kBlurred;
    } else {
      diagnosis.trouble = BoardTrouble::kNoBoard;
    }
    return diagnosis;
  }
  diagnosis.found = cv::Size(std::max(grid.size.width, grid.size.height), std::min(grid.size.width, grid.size.height));
  diagnosis.square_px = mean_spacing(grid);

  // The sharpness and the grey levels of the squares: on the reduced copy where its squares are
  // wide enough to measure, else on the frame itself. OpenCV's measure needs squares of about
  // ten pixels; for smaller ones it prints a line on standard output, the run's console, so it
  // is never asked about them.
  {
    const double narrowest = narrowest_spacing(grid);
    const double at = narrowest * scale >= kMeasurableSquarePx ? scale : narrowest >= kMeasurableSquarePx ? 1.0 : 0.0;
    if (at > 0.0) {
      std::vector<cv::Point2f> there(grid.corners);
      for (cv::Point2f& corner : there) corner *= static_cast<float>(at);
      const cv::Mat& image = at < 1.0 ? small : gray;
      try {
        const cv::Scalar sharpness = cv::estimateChessboardSharpness(image, grid.size, there);
        const double square_there = diagnosis.square_px * at;
        // It answers 9999 for what it cannot measure.
        if (square_there > 0.0 && sharpness[0] >= 0.0 && sharpness[0] < kUnmeasured && sharpness[2] < kUnmeasured) {
          diagnosis.rise_fraction = sharpness[0] / square_there;
          diagnosis.black_level = sharpness[1];
          diagnosis.white_level = sharpness[2];
          diagnosis.sharpness_measured = true;
        }
      } catch (const cv::Exception&) {
        // No measure: the other causes still tell.
      }
    }
  }

  // Overexposed pixels on and around the board: the part of it that was found, widened by
  // a few squares to where glare may have hidden the rest.
  {
    std::vector<cv::Point> hull_points;
    for (const cv::Point2f& corner : grid.corners) {
      hull_points.emplace_back(cvRound(corner.x * scale), cvRound(corner.y * scale));
    }
    std::vector<cv::Point> hull;
    cv::convexHull(hull_points, hull);
    cv::Mat mask = cv::Mat::zeros(small.size(), CV_8UC1);
    cv::fillConvexPoly(mask, hull, cv::Scalar(255));
    const int widen = std::max(1, cvRound(2.5 * diagnosis.square_px * scale));
    cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * widen + 1, 2 * widen + 1)));
    const cv::Mat overexposed = (small >= kSaturatedLevel) & mask;
    const double square_area = diagnosis.square_px * scale * diagnosis.square_px * scale;
    if (square_area > 0.0) diagnosis.glare_squares = cv::countNonZero(overexposed) / square_area;
  }

  // The edges of the picture that the board reaches. The finder of boards of unknown size sees
  // a corner only with its four squares whole, so a part of a board ends a square or more
  // before the edge that cuts it off.
  const cv::Size wanted(std::max(board_size.width, board_size.height), std::min(board_size.width, board_size.height));
  const bool part = diagnosis.found.width < wanted.width || diagnosis.found.height < wanted.height;
  const auto edges_near = [&](cv::Point2f corner, double margin_squares) {
    const double margin = margin_squares * diagnosis.square_px;
    uint8_t edges = 0;
    if (corner.x < margin) edges |= kLeftEdge;
    if (corner.x > gray.cols - 1 - margin) edges |= kRightEdge;
    if (corner.y < margin) edges |= kTopEdge;
    if (corner.y > gray.rows - 1 - margin) edges |= kBottomEdge;
    return edges;
  };
  const auto edges_near_any = [&](double margin_squares) {
    uint8_t edges = 0;
    for (const cv::Point2f& corner : grid.corners) edges |= edges_near(corner, margin_squares);
    return edges;
  };
  if (!part) {
    diagnosis.edges = edges_near_any(kEdgeMarginSquares);
  } else {
    // A part of a board: the picture shows where the board ends, with its white margin past
    // the outer squares (side_seen). What is missing lies past the other ends, and so do the
    // margins the run's finder needs but cannot see; they name the edges they are near and
    // face. The grid's ends run in side_seen's order: across (first and last column), down.
    const std::array<GridEnd, 4> ends = grid_ends(grid);
    std::array<bool, 4> seen_to_end{};
    for (size_t e = 0; e < ends.size(); ++e) {
      seen_to_end[e] = side_seen(gray, grid.corners, grid.size, static_cast<int>(e)) == SideSeen::kEnds;
    }
    const bool bounded_across = seen_to_end[0] && seen_to_end[1];
    const bool bounded_down = seen_to_end[2] && seen_to_end[3];
    // The board the run looks for, lying either way, holds the grid, with exactly the grid's
    // corners along a direction in which both its ends were seen.
    bool fits = false;
    for (const cv::Size& lying : {board_size, cv::Size(board_size.height, board_size.width)}) {
      fits = fits || (grid.size.width <= lying.width && grid.size.height <= lying.height &&
                      (!bounded_across || grid.size.width == lying.width) &&
                      (!bounded_down || grid.size.height == lying.height));
    }
    if (bounded_across && bounded_down) {
      // The whole of a board of another size: the edges a whole board comes too near.
      diagnosis.edges = edges_near_any(kEdgeMarginSquares);
    } else if (!fits) {
      // Ends seen where no part of the run's board can end: what the picture shows there is
      // not to be trusted, and every edge near the part is named.
      diagnosis.edges = edges_near_any(kPartEdgeMarginSquares);
    } else {
      for (size_t e = 0; e < ends.size(); ++e) {
        if (seen_to_end[e]) continue;
        for (size_t k = 0; k < ends[e].corners.size(); ++k) {
          const cv::Point2f step = ends[e].steps[k];
          const double length = std::max(1e-6, static_cast<double>(cv::norm(step)));
          uint8_t faced = 0;
          if (-step.x >= kFacingShare * length) faced |= kLeftEdge;
          if (step.x >= kFacingShare * length) faced |= kRightEdge;
          if (-step.y >= kFacingShare * length) faced |= kTopEdge;
          if (step.y >= kFacingShare * length) faced |= kBottomEdge;
          diagnosis.edges |= edges_near(ends[e].corners[k], kPartEdgeMarginSquares) & faced;
        }
      }
    }
  }

  const bool dark = diagnosis.bright_level < kDarkPictureLevel ||
                    (diagnosis.sharpness_measured && (diagnosis.white_level < kDarkWhiteLevel ||
                                                      diagnosis.white_level - diagnosis.black_level < kDarkContrast));
  if (dark) {
    diagnosis.trouble = BoardTrouble::kDark;
  } else if (diagnosis.glare_squares >= kGlareSquareFraction) {
    diagnosis.trouble = BoardTrouble::kGlare;
  } else if (diagnosis.edges != 0) {
    diagnosis.trouble = BoardTrouble::kOutside;
  } else if (diagnosis.square_px < kSmallestSquarePx) {
    diagnosis.trouble = BoardTrouble::kTooSmall;
  } else if (diagnosis.rise_fraction >= kBlurredRiseFraction ||
             (diagnosis.sharpness_measured &&
              diagnosis.white_level - diagnosis.black_level < kBlurredContrastFraction * diagnosis.white_level)) {
    diagnosis.trouble = BoardTrouble::kBlurred;
  } else if (diagnosis.found != wanted && diagnosis.rise_fraction < kSharpRiseFraction) {
    diagnosis.trouble = BoardTrouble::kOtherSize;
  } else if (diagnosis.found != wanted) {
    // Part of a board whose edges are not quite sharp: blur that let the finder see only part.
    diagnosis.trouble = BoardTrouble::kBlurred;
  } else {
    // The whole board is in view and nothing measured is past its limit, yet the run's finder
    // did not find it: the cause nearest its limit.
    const double blur = diagnosis.rise_fraction / kBlurredRiseFraction;
    const double small_squares = kSmallestSquarePx / std::max(diagnosis.square_px, 1e-3);
    const double dim = diagnosis.sharpness_measured ? kDarkWhiteLevel / std::max(diagnosis.white_level, 1.0) : 0.0;
    if (blur >= small_squares && blur >= dim) {
      diagnosis.trouble = BoardTrouble::kBlurred;
    } else if (small_squares >= dim) {
      diagnosis.trouble = BoardTrouble::kTooSmall;
    } else {
      diagnosis.trouble = BoardTrouble::kDark;
    }
  }
  return diagnosis;
}

DiagnosisText diagnosis_text(const BoardDiagnosis& diagnosis, cv::Size board_size) {
  char what[160];
  char advice[96];
  switch (diagnosis.trouble) {
    case BoardTrouble::kOutside:
      std::snprintf(what, sizeof what, "Board partly outside the %s edge%s:", edge_words(diagnosis.edges).c_str(),
                    (diagnosis.edges & (diagnosis.edges - 1)) ? "s" : "");
      std::snprintf(advice, sizeof advice, "%s", move_words(diagnosis.edges).c_str());
      break;
    case BoardTrouble::kTooSmall:
      std::snprintf(what, sizeof what, "Board too small to find:");
      std::snprintf(advice, sizeof advice, "bring it closer");
      break;
    case BoardTrouble::kBlurred:
      std::snprintf(what, sizeof what, "Board blurred:");
      std::snprintf(advice, sizeof advice, "hold it still, in focus");
      break;
    case BoardTrouble::kDark:
      std::snprintf(what, sizeof what, "Too dark to find the board:");
      std::snprintf(advice, sizeof advice, "add light");
      break;
    case BoardTrouble::kGlare:
      std::snprintf(what, sizeof what, "Board lost in glare:");
      std::snprintf(advice, sizeof advice, "turn it away from the light");
      break;
    case BoardTrouble::kOtherSize:
      std::snprintf(what, sizeof what, "A board of %d x %d inner corners, not %d x %d:", diagnosis.found.width,
                    diagnosis.found.height, board_size.width, board_size.height);
      std::snprintf(advice, sizeof advice, "run with --board %dx%d", diagnosis.found.width, diagnosis.found.height);
      break;
    case BoardTrouble::kNoBoard:
      std::snprintf(what, sizeof what, "No board in view:");
      std::snprintf(advice, sizeof advice, "show the whole %d x %d board", board_size.width, board_size.height);
      break;
  }
  return {what, advice};
}

bool DiagnosisBudget::earn(double finder_seconds) {
  const double share = kDiagnosisShare * std::max(0.0, finder_seconds);
  balance_ = std::min(balance_ + share, share);
  return balance_ > 0.0;
}

void DiagnosisBudget::spend(double diagnosis_seconds) { balance_ -= std::max(0.0, diagnosis_seconds); }

}  // namespace tarvo
