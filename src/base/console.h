// Console lines: texts and integers written one after another, ended by CR LF, each line
// handed to the operating system in one write. Formatting is kept apart from writing, so
// the tests check the exact bytes without a console.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// Where the run's console lines go: a file descriptor, standard output in the programs.
struct Console {
  int fd = 1;
};

// One console line being put together. `end_line` writes it.
class ConsoleLine {
 public:
  ConsoleLine& operator<<(const char* text);
  ConsoleLine& operator<<(const std::string& text);
  ConsoleLine& operator<<(int32_t value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Writes `line` and CR LF to `console` in one write (continued if the system takes only part
// of it). A failed write raises EInOutError "I/O error N" with the system's error number, or
// "File access denied" for an access error.
void end_line(const Console& console, const ConsoleLine& line);

// The message of EInOutError for a system error number.
std::string io_error_message(int error_number);

// Writes `bytes` to `fd` completely; returns 0 or the error number of the write that failed.
int write_all(int fd, const std::string& bytes);

// Formats `value` as the RMS line's number: fixed point with six decimals and the given
// decimal separator. The value is first reduced to 18 significant digits, then rounded half
// away from zero at the sixth decimal; NaN is "NAN", infinities "INF" and "-INF", and a value
// that rounds to zero has no sign.
std::string format_fixed6(double value, const std::string& decimal_separator);

// The decimal separator of the user's regional settings, read without changing the
// process's own C locale (OpenCV writes its files under that). "." when none can be read.
std::string user_decimal_separator();

}  // namespace tarvo
