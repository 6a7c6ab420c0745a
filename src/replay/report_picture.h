// The one-page picture of the calibration report: the verdict in words at the top, then six
// labelled panels (the result with its uncertainties, where the corners were, the projection
// uncertainty over the picture, the error of each view, the views' tilts, the residuals), each
// with its axes, units and scales, so that a person reads it without any other text.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "trust/calibration_report.h"

namespace tarvo {

// The page's size in pixels.
constexpr int kReportWidth = 1600;
constexpr int kReportHeight = 1000;

// Draws the report page of `report`, 8-bit blue-green-red.
cv::Mat draw_report_picture(const CalibrationReport& report);

// `value` with `digits` decimals, or the word for a number that is not finite ("not finite"),
// for the page and the report's file alike.
std::string report_number(double value, int digits);

// `value` with `significant` significant digits (at least one decimal below 1), as the page
// shows uncertainties and errors that span several orders of magnitude.
std::string report_significant(double value, int significant);

}  // namespace tarvo
