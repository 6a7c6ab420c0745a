// The files of the calibration report, PREFIX.png and PREFIX.yaml, written when the
// calibration's verdict is known: after the save, after a refusal of the views, after a save
// that failed. The YAML file holds the page's figures for scripts, written with
// cv::FileStorage.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "trust/calibration_report.h"

namespace tarvo {

struct CalibrationRun;

// The text of PREFIX.yaml: OpenCV's YAML file storage with the keys verdict, failure (after a
// failure), image_width, image_height, rms, corner_noise, focal_length, focal_length_sigma,
// principal_point, principal_point_sigma, distortion, distortion_sigma, coverage,
// largest_plane_angle_deg, median_view_rms, flagged_views, radial_limit,
// projection_uncertainty and views (each with number, rms, largest_error, tilt_deg,
// tilt_direction_deg, flagged and, when known, source_frame: the view's frame in SOURCE,
// counted from 0). A figure that is not finite, or that the views leave
// undetermined, or a pixel the model cannot reach, is a word, never a number.
std::string render_report_yaml(const CalibrationReport& report);

// The report of `run`'s calibration as its two files PREFIX.png and PREFIX.yaml, after the
// failure `failure` (null after a save): refused when the run failed before its views'
// judgement passed, not saved when it failed after. Raises EReportError naming the file and
// the system's reason when one cannot be written; the message carries the run's own failure
// line after it, so that the one line still says why the run ended.
void write_calibration_report(const std::string& prefix, const CalibrationRun& run, std::exception_ptr failure);

// The run's verdict hook that writes the report with `prefix`.
std::function<void(const CalibrationRun&, std::exception_ptr)> calibration_report_writer(const std::string& prefix);

}  // namespace tarvo
