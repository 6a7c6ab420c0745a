#include "replay/report_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "base/console.h"
#include "base/failures.h"
#include "replay/report_picture.h"
#include "run/TarvoCam_Calibrate.h"

namespace tarvo {

namespace {

// The word that stands for a figure the views leave undetermined.
constexpr const char* kNotDetermined = "not determined";
// The word for a pixel the fitted model cannot reach.
constexpr const char* kUnreachable = "unreachable";

// Writes `value`, or `word` when the value is not known or not finite.
void put(cv::FileStorage& storage, double value, bool known = true, const char* word = kNotDetermined) {
  if (!std::isfinite(value)) {
    storage << "not finite";
  } else if (!known) {
    storage << word;
  } else {
    storage << value;
  }
}

void put(cv::FileStorage& storage, const char* key, double value, bool known = true,
         const char* word = kNotDetermined) {
  storage << key;
  put(storage, value, known, word);
}

// A pixel position as a flow sequence [x, y] under `key`.
void put_point(cv::FileStorage& storage, const char* key, const cv::Point2d& point) {
  storage << key << "[:";
  put(storage, point.x);
  put(storage, point.y);
  storage << "]";
}

// A figure of the uncertainty map: -1 marks a pixel the model cannot reach.
void put_projection(cv::FileStorage& storage, const char* key, const UncertaintyMap& map, double sigma) {
  storage << key;
  if (!map.determined) {
    storage << kNotDetermined;
  } else {
    put(storage, sigma, sigma >= 0.0, kUnreachable);
  }
}

// Writes `bytes` to `path`, replacing what it held; raises EReportError with the system's
// reason and `context` (the run's own failure, if any) when it cannot.
void write_report_file(const std::string& path, const std::string& bytes, const std::string& context) {
  auto fail = [&](int error_number) {
    throw EReportError("cannot write \"" + path + "\": " + std::strerror(error_number) + context);
  };
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(errno);
  const int error_number = write_all(fd, bytes);
  if (error_number != 0) {
    close(fd);
    fail(error_number);
  }
  if (close(fd) != 0) fail(errno);
}

}  // namespace

std::string render_report_yaml(const CalibrationReport& report) {
  cv::FileStorage storage(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
  storage << "verdict" << verdict_word(report.verdict);
  if (!report.failure_line.empty()) storage << "failure" << report.failure_line;
  storage << "image_width" << report.image_size.width << "image_height" << report.image_size.height;
  put(storage, "rms", report.rms);
  put(storage, "corner_noise", report.corner_noise);
  // Named in every report, the standard model's too, so that a script reading the coefficients
  // never has to guess their meaning from their count.
  storage << "model" << lens_model_name(report.model);
  put(storage, "focal_length", report.intrinsics[0]);
  put(storage, "focal_length_sigma", report.sigmas[0], report.determined);
  if (!fixes_aspect_ratio(report.model)) {
    put(storage, "focal_length_y", report.intrinsics[1]);
    put(storage, "focal_length_y_sigma", report.sigmas[1], report.determined);
  }
  const size_t principal = static_cast<size_t>(principal_point_index(report.model));
  const size_t first = static_cast<size_t>(first_coefficient_index(report.model));
  storage << "principal_point" << "[";
  put(storage, report.intrinsics[principal]);
  put(storage, report.intrinsics[principal + 1]);
  storage << "]" << "principal_point_sigma" << "[";
  put(storage, report.sigmas[principal], report.determined);
  put(storage, report.sigmas[principal + 1], report.determined);
  storage << "]" << "distortion" << "[";
  for (size_t i = first; i < report.intrinsics.size(); ++i) put(storage, report.intrinsics[i]);
  storage << "]" << "distortion_sigma" << "[";
  for (size_t i = first; i < report.sigmas.size(); ++i) put(storage, report.sigmas[i], report.determined);
  storage << "]";
  put(storage, "coverage", report.coverage);
  put(storage, "largest_plane_angle_deg", report.largest_plane_angle_deg);
  put(storage, "median_view_rms", report.median_view_rms);
  storage << "flagged_views" << "[:";
  for (size_t i = 0; i < report.views.size(); ++i) {
    if (report.views[i].flagged) storage << static_cast<int>(i + 1);
  }
  storage << "]";

  const RadialLimit& limit = report.radial_limit;
  storage << "radial_limit" << "{";
  storage << "folds" << (limit.folds ? 1 : 0);
  put(storage, "peak_radius", limit.peak_radius, limit.folds, "none");
  put(storage, "reach", limit.reach, limit.folds, "none");
  put(storage, "farthest_pixel_radius", limit.farthest_pixel);
  storage << "}";

  // Only for a model that folds inside the picture: a run whose model does not writes the
  // report it always wrote.
  const LensFold& fold = report.fold;
  if (fold.in_picture) {
    storage << "fold" << "{";
    storage << "in_boards_area" << (fold.in_boards ? 1 : 0);
    put(storage, "nearest", fold.nearest_px);
    put_point(storage, "nearest_at", fold.nearest_at);
    put(storage, "picture_share", fold.picture_share);
    storage << "}";
  }

  const UncertaintyMap& map = report.uncertainty;
  storage << "projection_uncertainty" << "{";
  put(storage, "noise", report.corner_noise);
  put_projection(storage, "centre", map, map.centre);
  put_projection(storage, "top_left", map, map.corners[0]);
  put_projection(storage, "top_right", map, map.corners[1]);
  put_projection(storage, "bottom_left", map, map.corners[2]);
  put_projection(storage, "bottom_right", map, map.corners[3]);
  put_projection(storage, "largest", map, map.largest);
  put(storage, "unreachable_share", map.unreachable_share);
  storage << "}";

  // The model against a richer one fitted to the same corners, in pixels; absent when the
  // views were refused before it was measured, or the model is the richest.
  const ModelMisfit& misfit = report.misfit;
  if (!misfit.measured) {
    storage << "model_misfit" << "not measured";
  } else {
    storage << "model_misfit" << "{";
    storage << "checked_against" << lens_model_name(misfit.richer);
    put(storage, "rms", misfit.rms);
    put(storage, "richer_rms", misfit.richer_rms);
    put(storage, "boards_area_largest", misfit.boards_px);
    put_point(storage, "boards_area_largest_at", misfit.boards_where);
    put(storage, "boards_area_95th", misfit.boards_p95_px);
    put(storage, "picture_median", misfit.picture_median_px);
    put(storage, "picture_largest", misfit.picture_largest_px);
    put_point(storage, "picture_largest_at", misfit.picture_where);
    put(storage, "unreachable_share", misfit.unreachable_share);
    storage << "}";
  }

  storage << "views" << "[";
  for (size_t i = 0; i < report.views.size(); ++i) {
    const ViewFigures& view = report.views[i];
    storage << "{" << "number" << static_cast<int>(i + 1);
    put(storage, "rms", view.rms);
    put(storage, "largest_error", view.largest_error);
    put(storage, "tilt_deg", view.tilt_deg);
    put(storage, "tilt_direction_deg", view.tilt_direction_deg);
    storage << "flagged" << (view.flagged ? 1 : 0) << "}";
  }
  storage << "]";
  return storage.releaseAndGetString();
}

void write_calibration_report(const std::string& prefix, const CalibrationRun& run, std::exception_ptr failure) {
  ReportVerdict verdict = ReportVerdict::kWritten;
  std::string failure_line;
  if (failure) {
    const FailureLine line = describe_failure(failure);
    failure_line = line.kind + ": " + line.message;
    // The judgement passed the calibration only if the run got as far as saving it.
    verdict = run.calibration.stage == CalibrationResult::Stage::kAccepted ? ReportVerdict::kNotSaved
                                                                           : ReportVerdict::kRefused;
  }
  const CalibrationReport report = make_calibration_report(run.calibration, verdict, failure_line);
  // A report that cannot be written must not hide why the run ended: its one line carries
  // the run's own failure after its own.
  const std::string context = failure_line.empty() ? "" : "; the run had ended before with " + failure_line;
  // Level 3 packs the page about as tight as level 9 at a fifth of the time.
  std::vector<uchar> png;
  cv::imencode(".png", draw_report_picture(report), png, {cv::IMWRITE_PNG_COMPRESSION, 3});
  write_report_file(prefix + ".png", std::string(png.begin(), png.end()), context);
  write_report_file(prefix + ".yaml", render_report_yaml(report), context);
}

std::function<void(const CalibrationRun&, std::exception_ptr)> calibration_report_writer(const std::string& prefix) {
  return [prefix](const CalibrationRun& run, std::exception_ptr failure) {
    write_calibration_report(prefix, run, failure);
  };
}

}  // namespace tarvo
