// The failures a calibration run can end with. Every failure is an error object whose class
// names its kind; the run's one handler prints it as the console line "Kind: message".
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace tarvo {

// Base of every failure the program raises itself. `kind()` is the class name that the
// failure line starts with.
class Exception : public std::exception {
 public:
  Exception(std::string kind, std::string message);
  const char* what() const noexcept override;
  const std::string& kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  std::string kind_;
  std::string message_;
  std::string line_;
};

// Declares a failure kind whose class name is its kind name.
#define TARVO_FAILURE_KIND(Name)                                             \
  class Name : public Exception {                                            \
   public:                                                                   \
    explicit Name(std::string message) : Exception(#Name, std::move(message)) {} \
  }

// A check of the program's own logic failed; the message names the file and line of the check.
TARVO_FAILURE_KIND(EAssertionFailed);
// The checked address arithmetic of a matrix element left the range it must stay in.
TARVO_FAILURE_KIND(EIntOverflow);
// Memory ran out.
TARVO_FAILURE_KIND(EOutOfMemory);
// A console line could not be written.
TARVO_FAILURE_KIND(EInOutError);
// OpenCV raised an error inside one of its calls.
TARVO_FAILURE_KIND(EOpenCVError);
// The camera or recording opened but misbehaved: no frame, or a frame the run cannot take
// (another size than the first, values other than 8-bit, too small for the board finder).
TARVO_FAILURE_KIND(ECameraError);
// A recording named on the command line could not be opened.
TARVO_FAILURE_KIND(ESourceError);
// No display to open the program's windows on.
TARVO_FAILURE_KIND(ENoDisplay);
// A parameter file could not be written or read back.
TARVO_FAILURE_KIND(EParameterFileError);
// The calibration's views do not determine the camera, so its result cannot be trusted.
TARVO_FAILURE_KIND(ECalibrationError);
// The command line of the replay program is wrong.
TARVO_FAILURE_KIND(EArgumentError);
// The calibration report of the replay program could not be written.
TARVO_FAILURE_KIND(EReportError);
// The board file of TarvoCam_Board could not be written.
TARVO_FAILURE_KIND(EBoardFileError);
// Anything else that was thrown: a standard library error with no kind of its own.
TARVO_FAILURE_KIND(EExternalException);

#undef TARVO_FAILURE_KIND

// Raises EAssertionFailed with the message "Assertion failure (FILE, line LINE)".
[[noreturn]] void fail_assertion(const char* file, int line);

// The kind and message that the failure line shows for whatever was thrown: the program's
// own failures as they are, OpenCV's errors under EOpenCVError with OpenCV's message cut to
// one line, std::bad_alloc as EOutOfMemory "Out of memory".
struct FailureLine {
  std::string kind;
  std::string message;
};
FailureLine describe_failure(std::exception_ptr failure);

// Installs the floating-point traps and the handlers that end the process with a failure line
// on a memory fault (SIGSEGV "EAccessViolation", SIGBUS "EBusError"), a stack overflow
// included. The memory handlers stay out of sanitizer builds, whose own reports say more.
// Runs first in main, before any OpenCV or Qt call, because OpenCV's worker threads copy the
// floating-point settings of the thread that starts them.
void install_fault_handlers();

// Writes the prepared failure line `line` (CR LF included) to standard output with
// async-signal-safe calls only, or, when that fails, to standard error behind a note that it
// could not be written; then ends the process with status 1 at once, running no exit handler.
// For the ends that happen outside the run's own handler: signals, and the window toolkit
// ending the process itself.
[[noreturn]] void write_failure_line_and_exit(const char* line, size_t length);

}  // namespace tarvo
