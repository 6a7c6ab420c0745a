#include "replay/report_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace tarvo {

namespace {

const cv::Scalar kBlack(0, 0, 0);
const cv::Scalar kGrey(120, 120, 120);
const cv::Scalar kLightGrey(215, 215, 215);
const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kRed(30, 30, 220);
const cv::Scalar kGreen(40, 140, 40);
const cv::Scalar kOrange(0, 120, 230);
const cv::Scalar kBlue(180, 110, 40);

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kTextScale = 0.5;
constexpr int kMargin = 14;
constexpr int kHeaderHeight = 160;
constexpr int kTitleHeight = 30;

// The colours of the views, one each, as the outlines, the dots and the residuals show them.
const cv::Scalar kViewColours[] = {
    {180, 119, 31}, {14, 127, 255}, {44, 160, 44}, {189, 103, 148}, {75, 86, 140},
    {194, 119, 227}, {127, 127, 127}, {34, 189, 188}, {207, 190, 23}, {0, 0, 128},
};

// A view's colour: red when it is flagged.
cv::Scalar view_colour(const ViewFigures& view, size_t index) {
  return view.flagged ? kRed : kViewColours[index % std::size(kViewColours)];
}

// Anti-aliased text with its baseline starting at `origin`.
void text(cv::Mat& page, const std::string& words, cv::Point origin, double scale = kTextScale,
          const cv::Scalar& colour = kBlack, int thickness = 1) {
  cv::putText(page, words, origin, kFont, scale, colour, thickness, cv::LINE_AA);
}

// The width in pixels of `words` as text() draws them.
int text_width(const std::string& words, double scale = kTextScale, int thickness = 1) {
  int baseline = 0;
  return cv::getTextSize(words, kFont, scale, thickness, &baseline).width;
}

// Text centred on `centre` horizontally, with its baseline at centre.y.
void centred_text(cv::Mat& page, const std::string& words, cv::Point centre, double scale = kTextScale,
                  const cv::Scalar& colour = kBlack, int thickness = 1) {
  text(page, words, cv::Point(centre.x - text_width(words, scale, thickness) / 2, centre.y), scale, colour, thickness);
}

// `words` broken into lines no wider than `width` pixels.
std::vector<std::string> wrap(const std::string& words, int width, double scale = kTextScale) {
  std::vector<std::string> lines;
  std::string line;
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    const std::string candidate = line.empty() ? word : line + " " + word;
    if (!line.empty() && text_width(candidate, scale) > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Draws wrapped text from `origin` down, at most `most` lines (the last cut short with "...");
// returns the baseline below the last line.
int paragraph(cv::Mat& page, const std::string& words, cv::Point origin, int width, int most,
              double scale = kTextScale, const cv::Scalar& colour = kBlack, int line_height = 20) {
  std::vector<std::string> lines = wrap(words, width, scale);
  if (static_cast<int>(lines.size()) > most) {
    lines.resize(static_cast<size_t>(most));
    lines.back() += " ...";
  }
  for (const std::string& line : lines) {
    text(page, line, origin, scale, colour);
    origin.y += line_height;
  }
  return origin.y;
}

// A dashed line from `a` to `b`, dashes of about 8 pixels.
void dashed_line(cv::Mat& page, cv::Point2d a, cv::Point2d b, const cv::Scalar& colour, int thickness = 1) {
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  const int dashes = std::max(1, static_cast<int>(length / 8.0));
  for (int i = 0; i < dashes; i += 2) {
    const double from = static_cast<double>(i) / dashes, to = std::min(1.0, (i + 1.0) / dashes);
    cv::line(page, a + (b - a) * from, a + (b - a) * to, colour, thickness, cv::LINE_AA);
  }
}

// A tick step of 1, 2 or 5 times a power of ten that gives about `ticks` ticks up to `top`.
double nice_step(double top, int ticks) {
  if (!(top > 0.0) || !std::isfinite(top)) return 1.0;
  const double raw = top / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (factor * power >= raw) return factor * power;
  }
  return 10.0 * power;
}

// A panel: its frame and title; `area` is what lies below the title.
struct Panel {
  cv::Rect frame;
  cv::Rect area;
};

// Frames and titles the panel in `column` (0 to 2) of `row` (0 or 1).
Panel panel(cv::Mat& page, int column, int row, const std::string& title) {
  const int width = kReportWidth / 3;
  const int height = (kReportHeight - kHeaderHeight) / 2;
  const cv::Rect frame(column * width + 6, kHeaderHeight + row * height + 4, width - 12, height - 8);
  cv::rectangle(page, frame, kLightGrey, 1);
  text(page, title, cv::Point(frame.x + 10, frame.y + 22), 0.6, kBlack, 2);
  return {frame, cv::Rect(frame.x + kMargin, frame.y + kTitleHeight + 4, frame.width - 2 * kMargin,
                          frame.height - kTitleHeight - 4 - kMargin / 2)};
}

// Where the camera's picture is drawn inside a panel: the picture's shape, as large as fits
// in `area` above a caption of `caption_lines` and beside `right_room` pixels, with room for
// the axes' numbers to the left and below.
struct PictureFrame {
  cv::Rect2d rect;
  double scale = 1.0;
  cv::Point2d at(cv::Point2d pixel) const { return {rect.x + (pixel.x + 0.5) * scale, rect.y + (pixel.y + 0.5) * scale}; }
};

// Places the camera's picture in panel `p`.
PictureFrame picture_frame(const Panel& p, cv::Size image, int caption_lines, int right_room) {
  const double left_room = 40, bottom_room = 22 + 20 * caption_lines;
  const double available_w = p.area.width - left_room - right_room, available_h = p.area.height - bottom_room - 6;
  const double scale = std::min(available_w / std::max(1, image.width), available_h / std::max(1, image.height));
  PictureFrame frame;
  frame.scale = scale;
  frame.rect = cv::Rect2d(p.area.x + left_room, p.area.y + 6, image.width * scale, image.height * scale);
  return frame;
}

// The picture's outline with its pixel axes: numbers along the bottom and the left edge, in
// pixels.
void picture_axes(cv::Mat& page, const PictureFrame& frame, cv::Size image) {
  cv::rectangle(page, frame.rect, kBlack, 1);
  const double step = nice_step(std::max(image.width, image.height), 4);
  for (double u = 0; u <= image.width; u += step) {
    const int x = cvRound(frame.rect.x + u * frame.scale);
    const int bottom = cvRound(frame.rect.br().y);
    cv::line(page, cv::Point(x, bottom), cv::Point(x, bottom + 4), kBlack);
    centred_text(page, report_number(u, 0), cv::Point(x, bottom + 17), 0.4, kGrey);
  }
  for (double v = 0; v <= image.height; v += step) {
    const int y = cvRound(frame.rect.y + v * frame.scale);
    const int left = cvRound(frame.rect.x);
    cv::line(page, cv::Point(left - 4, y), cv::Point(left, y), kBlack);
    const std::string label = report_number(v, 0);
    text(page, label, cv::Point(left - 7 - text_width(label, 0.4), y + 5), 0.4, kGrey);
  }
  text(page, "px", cv::Point(cvRound(frame.rect.x) - 30, cvRound(frame.rect.br().y) + 17), 0.4, kGrey);
}

// "value  +/- sigma", or "not determined" in place of the sigma.
std::string plus_minus(double value, double sigma, bool determined, int digits) {
  return report_number(value, digits) + "  +/- " + (determined ? report_number(sigma, digits) : "not determined");
}

// Panel 1: the result, each figure with its standard deviation, the RMS and the noise.
void draw_result(cv::Mat& page, const CalibrationReport& report) {
  const Panel p = panel(page, 0, 0, "1. The result and how sure it is");
  const std::vector<std::string> names = intrinsic_labels(report.model);
  const int rows = static_cast<int>(report.intrinsics.size());
  // Rows of the standard model's eight figures take 22 px; more figures share that height.
  const int row_step = rows <= kIntrinsics ? 22 : 22 * kIntrinsics / rows + 1;
  int y = p.area.y + 18;
  const int name_x = p.area.x, value_x = p.area.x + 200, sigma_x = p.area.x + 330;
  // The standard model's page reads as it always did; another model is named in the heading.
  const std::string heading = report.model == LensModel::kStandard
                                  ? std::string("figure")
                                  : std::string("figure (") + lens_model_name(report.model) + " model)";
  text(page, heading, cv::Point(name_x, y), 0.45, kGrey);
  text(page, "value", cv::Point(value_x, y), 0.45, kGrey);
  text(page, "+/- 1 std. deviation", cv::Point(sigma_x, y), 0.45, kGrey);
  y += 8;
  cv::line(page, cv::Point(name_x, y), cv::Point(p.area.br().x, y), kLightGrey);
  y += 20;
  for (int i = 0; i < rows; ++i) {
    const bool pixels = intrinsic_in_pixels(report.model, i);
    const int digits = pixels ? 2 : 5;
    const std::string unit = pixels ? " px" : "";
    text(page, names[i], cv::Point(name_x, y));
    text(page, report_number(report.intrinsics[i], digits) + unit, cv::Point(value_x, y));
    text(page, report.determined ? report_number(report.sigmas[i], digits) + unit : "not determined",
         cv::Point(sigma_x, y), kTextScale, report.determined ? kBlack : kRed);
    y += row_step;
  }
  y += 4;
  cv::line(page, cv::Point(name_x, y - 14), cv::Point(p.area.br().x, y - 14), kLightGrey);
  text(page, "RMS reprojection error", cv::Point(name_x, y));
  text(page, report_significant(report.rms, 3) + " px (all corners)", cv::Point(value_x, y));
  y += 22;
  text(page, "board planes differ by", cv::Point(name_x, y));
  text(page, "up to " + report_number(report.largest_plane_angle_deg, 1) + " deg", cv::Point(value_x, y));
  y += 28;
  paragraph(page,
            "The +/- figures are for the corner noise that this run's own residuals show: " +
                report_significant(report.corner_noise, 3) +
                " px per coordinate. Each figure lies within +/- 1 standard deviation of the truth about "
                "2 times in 3, within +/- 3 almost always.",
            cv::Point(name_x, y), p.area.width, 4, 0.45, kGrey, 18);
}

// Panel 2: every view's outline on the picture's frame, and the share they cover.
void draw_coverage(cv::Mat& page, const CalibrationReport& report) {
  const Panel p = panel(page, 1, 0, "2. Where the corners were");
  const PictureFrame frame = picture_frame(p, report.image_size, 2, 0);
  cv::Mat overlay = page.clone();
  for (const ViewFigures& view : report.views) {
    std::vector<cv::Point> polygon;
    for (const cv::Point2d& q : view.outline) polygon.push_back(frame.at(q));
    if (polygon.size() >= 3) cv::fillConvexPoly(overlay, polygon, cv::Scalar(200, 225, 200), cv::LINE_AA);
  }
  overlay(frame.rect).copyTo(page(frame.rect));
  for (size_t i = 0; i < report.views.size(); ++i) {
    const ViewFigures& view = report.views[i];
    std::vector<cv::Point> polygon;
    cv::Point2d centre(0, 0);
    for (const cv::Point2d& q : view.outline) {
      polygon.push_back(frame.at(q));
      centre += frame.at(q);
    }
    if (polygon.empty()) continue;
    centre *= 1.0 / polygon.size();
    cv::polylines(page, polygon, true, view_colour(view, i), view.flagged ? 2 : 1, cv::LINE_AA);
    centred_text(page, std::to_string(i + 1), cv::Point(cvRound(centre.x), cvRound(centre.y) + 5), 0.5,
                 view_colour(view, i), 2);
  }
  picture_axes(page, frame, report.image_size);
  const int y = cvRound(frame.rect.br().y) + 40;
  text(page, "Green: inside a view's board outline (numbers: the views).", cv::Point(p.area.x, y), 0.45);
  text(page, "The corners reached " + report_number(100.0 * report.coverage, 0) + " % of the picture.",
       cv::Point(p.area.x, y + 20), 0.5, kBlack, 1);
}

// A colour of the uncertainty scale: `fraction` 0 (least) to 1 (most).
cv::Vec3b scale_colour(double fraction) {
  static const cv::Mat colours = [] {
    cv::Mat ramp(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<uchar>(0, i) = static_cast<uchar>(i);
    cv::Mat coloured;
    cv::applyColorMap(ramp, coloured, cv::COLORMAP_VIRIDIS);
    return coloured;
  }();
  const int index = std::clamp(static_cast<int>(std::lround(255.0 * fraction)), 0, 255);
  return colours.at<cv::Vec3b>(0, index);
}

// True when the picture's pixel nearest `pixel` lies beyond the model's fold.
bool folded_at(const LensFold& fold, cv::Point2d pixel) {
  if (!fold.in_picture) return false;
  const int u = std::clamp(cvRound(pixel.x), 0, fold.folded.cols - 1);
  const int v = std::clamp(cvRound(pixel.y), 0, fold.folded.rows - 1);
  return fold.folded(v, u) != 0;
}

// Panel 3: the projection uncertainty over the picture, on a logarithmic colour scale, and
// where the model cannot reach.
void draw_uncertainty(cv::Mat& page, const CalibrationReport& report) {
  const Panel p = panel(page, 2, 0, "3. How sure the projection is over the picture");
  const PictureFrame frame = picture_frame(p, report.image_size, 5, 95);
  const UncertaintyMap& map = report.uncertainty;
  const cv::Rect inside(cvRound(frame.rect.x), cvRound(frame.rect.y), cvRound(frame.rect.width),
                        cvRound(frame.rect.height));
  const cv::Matx33d k = report.camera_matrix;
  const LensCoefficients& distortion = report.coefficients;

  // The scale spans whole decades around the reachable values.
  double least = HUGE_VAL, most = 0.0;
  for (int r = 0; r < map.sigma_px.rows; ++r) {
    for (int c = 0; c < map.sigma_px.cols; ++c) {
      const double sigma = map.sigma_px(r, c);
      if (sigma > 0.0) {
        least = std::min(least, sigma);
        most = std::max(most, sigma);
      }
    }
  }
  const bool drawn = map.determined && most > 0.0;
  double low_decade = 0.0, high_decade = 1.0;
  if (drawn) {
    low_decade = std::floor(std::log10(least));
    high_decade = std::max(low_decade + 1.0, std::ceil(std::log10(most)));
  }
  // Log10 of the map, its unreachable cells filled with the largest, for a smooth resize.
  cv::Mat1f logs(std::max(1, map.sigma_px.rows), std::max(1, map.sigma_px.cols), static_cast<float>(high_decade));
  if (drawn) {
    for (int r = 0; r < map.sigma_px.rows; ++r) {
      for (int c = 0; c < map.sigma_px.cols; ++c) {
        const double sigma = map.sigma_px(r, c);
        logs(r, c) = static_cast<float>(sigma > 0.0 ? std::log10(sigma) : std::log10(most));
      }
    }
  }
  for (int y = 0; y < inside.height; ++y) {
    for (int x = 0; x < inside.width; ++x) {
      const cv::Point2d pixel((x + 0.5) / frame.scale - 0.5, (y + 0.5) / frame.scale - 0.5);
      cv::Point2d ray;
      cv::Vec3b& out = page.at<cv::Vec3b>(inside.y + y, inside.x + x);
      if (folded_at(report.fold, pixel) || !unproject_pixel(report.model, k, distortion, report.radial_limit, pixel, ray)) {
        // Hatched grey: the model cannot reach these pixels, or folds there.
        out = (x + y) % 10 < 3 ? cv::Vec3b(90, 90, 90) : cv::Vec3b(200, 200, 200);
        continue;
      }
      if (!drawn) {
        out = cv::Vec3b(235, 235, 235);
        continue;
      }
      // Bilinear in the grid.
      const double gx = std::clamp(pixel.x / map.step_x, 0.0, map.sigma_px.cols - 1.0);
      const double gy = std::clamp(pixel.y / map.step_y, 0.0, map.sigma_px.rows - 1.0);
      const int c0 = std::min(static_cast<int>(gx), map.sigma_px.cols - 2);
      const int r0 = std::min(static_cast<int>(gy), map.sigma_px.rows - 2);
      const double fx = gx - c0, fy = gy - r0;
      const double value = (1 - fy) * ((1 - fx) * logs(r0, c0) + fx * logs(r0, c0 + 1)) +
                           fy * ((1 - fx) * logs(r0 + 1, c0) + fx * logs(r0 + 1, c0 + 1));
      out = scale_colour((value - low_decade) / (high_decade - low_decade));
    }
  }
  picture_axes(page, frame, report.image_size);
  if (!drawn) {
    centred_text(page, "not determined:", cv::Point(inside.x + inside.width / 2, inside.y + inside.height / 2 - 10),
                 0.6, kRed, 2);
    centred_text(page, "the views leave the camera free",
                 cv::Point(inside.x + inside.width / 2, inside.y + inside.height / 2 + 15), 0.55, kRed, 1);
  }
  const RadialLimit& limit = report.radial_limit;
  if (limit.folds && limit.reach < limit.farthest_pixel) {
    // The edge of the model's reach, dashed, so that even a sliver of a corner shows.
    const double radius = limit.reach * k(0, 0) * frame.scale;
    const cv::Point2d principal = frame.at(cv::Point2d(k(0, 2), k(1, 2)));
    cv::Mat clip = page(inside);
    const int steps = 720;
    for (int i = 0; i < steps; i += 2) {
      const double a = 2.0 * CV_PI * i / steps, b = 2.0 * CV_PI * (i + 1) / steps;
      const cv::Point2d from = principal + radius * cv::Point2d(std::cos(a), std::sin(a)) - cv::Point2d(inside.tl());
      const cv::Point2d to = principal + radius * cv::Point2d(std::cos(b), std::sin(b)) - cv::Point2d(inside.tl());
      cv::line(clip, from, to, kBlack, 2, cv::LINE_AA);
    }
    // Ringed in red: the picture's corners beyond the reach, however small their sliver.
    const double right = report.image_size.width - 1.0, bottom = report.image_size.height - 1.0;
    for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(right, 0), cv::Point2d(0, bottom),
                                     cv::Point2d(right, bottom)}) {
      cv::Point2d ray;
      if (!unproject_pixel(report.model, k, distortion, limit, corner, ray)) cv::circle(page, frame.at(corner), 7, kRed, 2, cv::LINE_AA);
    }
  }

  if (report.fold.in_picture) {
    // The fold itself, solid red: where two rays start to share one pixel.
    std::vector<cv::Point> outline;
    for (const cv::Point2d& pixel : report.fold.outline) {
      const cv::Point2d at = frame.at(pixel) - cv::Point2d(inside.tl());
      outline.emplace_back(cvRound(std::clamp(at.x, -1e4, 1e4)), cvRound(std::clamp(at.y, -1e4, 1e4)));
    }
    cv::Mat clip = page(inside);
    cv::polylines(clip, outline, true, kRed, 2, cv::LINE_AA);
  }

  // The colour bar, with a tick at each 1, 2 and 5 of every decade.
  const cv::Rect bar(inside.br().x + 22, inside.y, 16, inside.height);
  for (int y = 0; y < bar.height; ++y) {
    const cv::Vec3b colour = scale_colour(1.0 - (y + 0.5) / bar.height);
    cv::line(page, cv::Point(bar.x, bar.y + y), cv::Point(bar.br().x - 1, bar.y + y),
             cv::Scalar(colour[0], colour[1], colour[2]));
  }
  cv::rectangle(page, bar, kBlack, 1);
  if (drawn) {
    for (double decade = low_decade; decade <= high_decade; decade += 1.0) {
      for (double factor : {1.0, 2.0, 5.0}) {
        const double position = decade + std::log10(factor);
        if (position > high_decade + 1e-9) break;
        const int y = cvRound(bar.br().y - (position - low_decade) / (high_decade - low_decade) * bar.height);
        cv::line(page, cv::Point(bar.br().x, y), cv::Point(bar.br().x + 4, y), kBlack);
        text(page, report_significant(factor * std::pow(10.0, decade), 1), cv::Point(bar.br().x + 7, y + 5), 0.4);
      }
    }
  }
  text(page, "px", cv::Point(bar.x - 2, bar.br().y + 18), 0.45);

  const int y = inside.br().y + 38;
  auto figure = [&](double sigma) {
    return !map.determined ? std::string("not determined")
                           : sigma < 0.0 ? std::string("unreachable") : report_significant(sigma, 2) + " px";
  };
  std::string reach = limit.folds && limit.reach < limit.farthest_pixel
                          ? "Hatched, ringed red: pixels the model cannot reach (its radial curve folds back). "
                          : "";
  if (report.fold.in_picture) {
    reach = "Hatched beyond the red line: the model folds there (" + report_significant(report.fold.nearest_px, 3) +
            " px from the principal point), " +
            (report.fold.in_boards ? "where the boards were: the model is refused. " : "outside the boards: do not use "
                                                                                        "it there. ");
  }
  paragraph(page,
            reach + "Colour: 1 standard deviation of where a far point lands (worst direction) for " +
                report_significant(report.corner_noise, 2) + " px corner noise. Centre " + figure(map.centre) +
                "; corners: top left " + figure(map.corners[0]) + ", top right " + figure(map.corners[1]) +
                ", bottom left " + figure(map.corners[2]) + ", bottom right " + figure(map.corners[3]) + ".",
            cv::Point(p.area.x, y), p.area.width, 5, 0.42, kBlack, 17);
}

// Panel 4: the RMS error of each view as bars, the flagged ones red and named.
void draw_view_errors(cv::Mat& page, const CalibrationReport& report) {
  const Panel p = panel(page, 0, 1, "4. Error of each view");
  const cv::Rect plot(p.area.x + 55, p.area.y + 20, p.area.width - 70, p.area.height - 95);
  double top = report.median_view_rms * kFlaggedViewRatio;
  for (const ViewFigures& view : report.views) top = std::max(top, view.rms);
  if (!(top > 0.0)) top = 1.0;
  const double step = nice_step(top, 5);
  top = std::ceil(top / step - 1e-9) * step;
  for (double value = 0.0; value <= top + 1e-12; value += step) {
    const int y = cvRound(plot.br().y - value / top * plot.height);
    cv::line(page, cv::Point(plot.x, y), cv::Point(plot.br().x, y), kLightGrey);
    const std::string label = report_significant(value, 2);
    text(page, label, cv::Point(plot.x - 8 - text_width(label, 0.4), y + 5), 0.4, kGrey);
  }
  cv::line(page, plot.tl(), cv::Point(plot.x, plot.br().y), kBlack);
  cv::line(page, cv::Point(plot.x, plot.br().y), plot.br(), kBlack);
  text(page, "RMS error (px)", cv::Point(p.area.x, p.area.y + 8), 0.45, kGrey);
  const int count = std::max<int>(1, static_cast<int>(report.views.size()));
  const double slot = static_cast<double>(plot.width) / count;
  // Every view's number where the numbers fit under their bars; with many views, every second,
  // fifth or tenth, the first and the flagged ones.
  int numbered_every = 1;
  for (int every : {1, 2, 5, 10}) {
    numbered_every = every;
    if (text_width(std::to_string(count), 0.45) + 4 <= slot * every) break;
  }
  std::string flagged_names;
  for (size_t i = 0; i < report.views.size(); ++i) {
    const ViewFigures& view = report.views[i];
    const int height = cvRound(view.rms / top * plot.height);
    const cv::Rect bar(cvRound(plot.x + slot * i + slot * 0.2), plot.br().y - height, cvRound(slot * 0.6),
                       std::max(1, height));
    cv::rectangle(page, bar, view.flagged ? kRed : kBlue, cv::FILLED);
    if (i == 0 || view.flagged || (i + 1) % numbered_every == 0) {
      centred_text(page, std::to_string(i + 1), cv::Point(bar.x + bar.width / 2, plot.br().y + 17), 0.45,
                   view.flagged ? kRed : kBlack, view.flagged ? 2 : 1);
    }
    if (view.flagged) {
      centred_text(page, "view " + std::to_string(i + 1), cv::Point(bar.x + bar.width / 2, bar.y - 8), 0.45, kRed, 2);
      flagged_names += (flagged_names.empty() ? "" : ", ") + std::to_string(i + 1);
    }
  }
  centred_text(page, "view (in the order accepted)", cv::Point(plot.x + plot.width / 2, plot.br().y + 36), 0.45,
               kGrey);
  const double line_value = kFlaggedViewRatio * report.median_view_rms;
  if (line_value > 0.0 && line_value <= top) {
    const int y = cvRound(plot.br().y - line_value / top * plot.height);
    dashed_line(page, cv::Point(plot.x, y), cv::Point(plot.br().x, y), kRed);
    const std::string label = report_number(kFlaggedViewRatio, 1) + " x median";
    text(page, label, cv::Point(plot.br().x - text_width(label, 0.4), y - 4), 0.4, kRed);
  }
  const int y = plot.br().y + 60;
  if (flagged_names.empty()) {
    paragraph(page,
              "No view stands out: none is above " + report_number(kFlaggedViewRatio, 1) + " x the median view's (" +
                  report_significant(report.median_view_rms, 2) + " px), the red line.",
              cv::Point(p.area.x, y), p.area.width, 2, 0.45, kGreen, 18);
  } else {
    paragraph(page,
              "Flagged (red): view " + flagged_names + ", far above the others (median view " +
                  report_significant(report.median_view_rms, 2) +
                  " px): take it again.",
              cv::Point(p.area.x, y), p.area.width, 2, 0.45, kRed, 18);
  }
}

// Panel 5: each view's tilt and its direction on a polar plot, so that a missing direction
// shows as an empty sector.
void draw_poses(cv::Mat& page, const CalibrationReport& report) {
  const Panel p = panel(page, 1, 1, "5. The poses: tilt of each view");
  const int radius = std::min(p.area.width - 250, p.area.height - 120) / 2;
  const cv::Point centre(p.area.x + 45 + radius, p.area.y + 28 + radius);
  double largest = 0.0;
  for (const ViewFigures& view : report.views) largest = std::max(largest, view.tilt_deg);
  const double outer = largest > 45.0 ? 90.0 : largest > 30.0 ? 45.0 : 30.0;
  const double ring_step = outer == 30.0 ? 10.0 : 15.0;
  for (double ring = ring_step; ring <= outer + 1e-9; ring += ring_step) {
    const int r = cvRound(ring / outer * radius);
    cv::circle(page, centre, r, kLightGrey, 1, cv::LINE_AA);
    // Along the lower left diagonal, where the labels keep clear of the axes' words.
    const std::string label = report_number(ring, 0) + " deg";
    text(page, label, centre + cv::Point(cvRound(-0.7071 * r) - text_width(label, 0.38) - 2, cvRound(0.7071 * r) + 4),
         0.38, kGrey);
  }
  cv::line(page, centre - cv::Point(radius, 0), centre + cv::Point(radius, 0), kLightGrey);
  cv::line(page, centre - cv::Point(0, radius), centre + cv::Point(0, radius), kLightGrey);
  cv::line(page, centre - cv::Point(radius, radius) * 0.7071, centre + cv::Point(radius, radius) * 0.7071, kLightGrey);
  cv::line(page, centre - cv::Point(radius, -radius) * 0.7071, centre + cv::Point(radius, -radius) * 0.7071,
           kLightGrey);
  centred_text(page, "up", centre + cv::Point(0, -radius - 8), 0.45, kGrey);
  centred_text(page, "down", centre + cv::Point(0, radius + 18), 0.45, kGrey);
  text(page, "left", centre + cv::Point(-radius - 38, 5), 0.45, kGrey);
  text(page, "right", centre + cv::Point(radius + 6, 5), 0.45, kGrey);
  for (size_t i = 0; i < report.views.size(); ++i) {
    const ViewFigures& view = report.views[i];
    const double r = std::min(view.tilt_deg, outer) / outer * radius;
    const double angle = view.tilt_direction_deg * CV_PI / 180.0;
    const cv::Point dot(cvRound(centre.x + r * std::cos(angle)), cvRound(centre.y + r * std::sin(angle)));
    cv::circle(page, dot, 5, view_colour(view, i), cv::FILLED, cv::LINE_AA);
    text(page, std::to_string(i + 1), dot + cv::Point(7, -5), 0.45, view_colour(view, i), view.flagged ? 2 : 1);
  }
  // The key, beside the plot.
  const int key_x = centre.x + radius + 50;
  paragraph(page,
            "Each dot is a view. Its distance from the centre is the tilt: the angle between the board and the "
            "picture plane. Its direction is the board's far side (the edge farther from the camera).",
            cv::Point(key_x, p.area.y + 20), p.area.br().x - key_x, 14, 0.42, kBlack, 18);
  paragraph(page,
            "Good views spread 20 to 45 deg in every direction. The board planes differ by up to " +
                report_number(report.largest_plane_angle_deg, 1) + " deg.",
            cv::Point(p.area.x, p.area.br().y - 26), p.area.width, 2, 0.45, kBlack, 18);
}

// Panel 6: the residual of every corner, magnified, over the picture.
void draw_residuals(cv::Mat& page, const CalibrationReport& report) {
  const Panel p = panel(page, 2, 1, "6. The residuals (found - fitted corner)");
  const PictureFrame frame = picture_frame(p, report.image_size, 2, 0);
  // A magnification that draws the 95th percentile residual about 12 panel pixels long.
  std::vector<double> lengths;
  for (const ViewFigures& view : report.views) {
    for (const cv::Point2d& r : view.residuals) lengths.push_back(std::hypot(r.x, r.y));
  }
  // At least a millionth of a pixel: residuals of exact corners would magnify without bound.
  double typical = 1e-6;
  if (!lengths.empty()) {
    std::sort(lengths.begin(), lengths.end());
    typical = std::max(typical, lengths[std::min(lengths.size() - 1, lengths.size() * 95 / 100)]);
  }
  // The scale arrow's length in pixels of the camera: a round number near the typical one.
  double scale_px = typical > 0.0 ? std::pow(10.0, std::floor(std::log10(typical))) : 1.0;
  for (double factor : {2.0, 5.0}) {
    if (scale_px * factor <= typical * 1.01) scale_px = std::pow(10.0, std::floor(std::log10(typical))) * factor;
  }
  const double magnification = 12.0 / scale_px / frame.scale;
  for (size_t i = 0; i < report.views.size(); ++i) {
    const ViewFigures& view = report.views[i];
    for (size_t c = 0; c < view.corners.size(); ++c) {
      const cv::Point2d from = frame.at(view.corners[c]);
      // A residual far above the typical one is cut at the panel's size, so that no
      // coordinate leaves the range of the drawing's integers.
      cv::Point2d offset = view.residuals[c] * magnification * frame.scale;
      const double length = std::hypot(offset.x, offset.y);
      const double longest = p.frame.width;
      if (length > longest) offset *= longest / length;
      const cv::Point2d to = from + offset;
      cv::line(page, from, to, view_colour(view, i), 1, cv::LINE_AA);
      cv::circle(page, from, 1, view_colour(view, i), cv::FILLED);
    }
  }
  picture_axes(page, frame, report.image_size);
  const int y = cvRound(frame.rect.br().y) + 40;
  const cv::Point arrow(p.area.x, y - 5);
  cv::arrowedLine(page, arrow, arrow + cv::Point(12, 0), kBlack, 2, cv::LINE_AA, 0, 0.4);
  text(page, "= " + report_significant(scale_px, 1) + " px: each line is a corner's residual, drawn " +
                 report_number(magnification, 0) + " times",
       cv::Point(arrow.x + 20, y), 0.42);
  text(page, "longer, from the corner (dot); colours as in panel 2", cv::Point(p.area.x, y + 18), 0.42);
}

// The part of the picture that `pixel` lies in, by thirds: "top left", "top", ..., "middle",
// ..., "bottom right".
std::string picture_part(cv::Point2d pixel, cv::Size size) {
  const int column = std::clamp(static_cast<int>(3.0 * pixel.x / std::max(1, size.width)), 0, 2);
  const int row = std::clamp(static_cast<int>(3.0 * pixel.y / std::max(1, size.height)), 0, 2);
  static const char* const kRows[] = {"top", "", "bottom"};
  static const char* const kColumns[] = {"left", "", "right"};
  if (row == 1 && column == 1) return "middle";
  if (row == 1) return kColumns[column];
  if (column == 1) return kRows[row];
  return std::string(kRows[row]) + " " + kColumns[column];
}

// The summary's words on the model's misfit: how far it is from a model that follows the lens
// where the boards were, and where that is largest; nothing when it was not measured.
std::string misfit_summary(const CalibrationReport& report) {
  const ModelMisfit& misfit = report.misfit;
  if (!misfit.measured) return "";
  return "; where the boards were, it is within " + report_significant(misfit.boards_px, 2) + " px of the " +
         lens_model_name(misfit.richer) + " model (largest in the picture's " +
         picture_part(misfit.boards_where, report.image_size) + "), " +
         report_significant(misfit.picture_median_px, 2) + " px over the picture (median)";
}

// The title, the verdict in words, and the failure line or a summary below it.
void draw_header(cv::Mat& page, const CalibrationReport& report) {
  const std::string title = "Calibration report: " + std::to_string(report.views.size()) + " views of a " +
                            std::to_string(report.image_size.width) + " x " +
                            std::to_string(report.image_size.height) + " camera";
  text(page, title, cv::Point(20, 38), 0.95, kBlack, 2);
  std::string verdict;
  cv::Scalar colour;
  switch (report.verdict) {
    case ReportVerdict::kWritten:
      verdict = "WRITTEN: the parameter files hold this result";
      colour = kGreen;
      break;
    case ReportVerdict::kRefused:
      verdict = report.model_refused
                    ? "REFUSED: no parameter file was written, because the model does not describe the lens"
                    : "REFUSED: no parameter file was written, because the views do not determine the camera";
      colour = kRed;
      break;
    case ReportVerdict::kNotSaved:
      verdict = "NOT SAVED: the result below was computed, but the parameter files could not be saved";
      colour = kOrange;
      break;
  }
  text(page, verdict, cv::Point(20, 74), 0.75, colour, 2);
  std::vector<ViewFigures>::size_type flagged = 0;
  for (const ViewFigures& view : report.views) flagged += view.flagged ? 1 : 0;
  std::string summary;
  if (report.failure_line.empty()) {
    summary = "RMS error " + report_significant(report.rms, 3) + " px; focal length " +
              plus_minus(report.intrinsics[0], report.sigmas[0], report.determined, 2) + " px; " +
              (flagged ? std::to_string(flagged) + (flagged == 1 ? " view" : " views") + " flagged (panel 4)"
                       : "no view flagged") +
              "; the model " +
              (report.uncertainty.unreachable_share > 0.0 ? "cannot reach part of the picture (panel 3)"
                                                          : "reaches the whole picture") +
              misfit_summary(report) + ".";
  } else {
    summary = report.failure_line;
  }
  paragraph(page, summary, cv::Point(20, 102), kReportWidth - 40, 3, 0.5, kBlack, 20);
}

}  // namespace

std::string report_number(double value, int digits) {
  if (!std::isfinite(value)) return "not finite";
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", digits, value);
  // No "-0".
  if (out[0] == '-' && std::strspn(out + 1, "0.") == std::strlen(out + 1)) return out + 1;
  return out;
}

std::string report_significant(double value, int significant) {
  if (!std::isfinite(value)) return "not finite";
  if (value == 0.0) return "0";
  const int magnitude = static_cast<int>(std::floor(std::log10(std::abs(value))));
  return report_number(value, std::max(0, significant - 1 - magnitude));
}

cv::Mat draw_report_picture(const CalibrationReport& report) {
  cv::Mat page(kReportHeight, kReportWidth, CV_8UC3, kWhite);
  draw_header(page, report);
  draw_result(page, report);
  draw_coverage(page, report);
  draw_uncertainty(page, report);
  draw_view_errors(page, report);
  draw_poses(page, report);
  draw_residuals(page, report);
  return page;
}

}  // namespace tarvo
