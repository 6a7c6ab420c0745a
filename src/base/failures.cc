#include "base/failures.h"

#include <fenv.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

namespace tarvo {

Exception::Exception(std::string kind, std::string message)
    : kind_(std::move(kind)), message_(std::move(message)), line_(kind_ + ": " + message_) {}

const char* Exception::what() const noexcept { return line_.c_str(); }

void fail_assertion(const char* file, int line) {
  throw EAssertionFailed(std::string("Assertion failure (") + file + ", line " + std::to_string(line) +
                         ")");
}

namespace {

// OpenCV's messages may span lines; the failure line must stay one line.
std::string one_line(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// OpenCV's what() carries its version, the source path of the library and the line; the
// user needs the error's name, its condition and the function that raised it.
std::string opencv_message(const cv::Exception& e) {
  std::string message = cvErrorStr(e.code);
  std::string detail = one_line(e.err);
  if (!detail.empty()) message += ": " + detail;
  if (!e.func.empty()) message += " in function '" + e.func + "'";
  return message;
}

}  // namespace

FailureLine describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return {e.kind(), one_line(e.message())};
  } catch (const cv::Exception& e) {
    return {"EOpenCVError", opencv_message(e)};
  } catch (const std::bad_alloc&) {
    return {"EOutOfMemory", "Out of memory"};
  } catch (const std::exception& e) {
    return {"EExternalException", one_line(e.what())};
  } catch (...) {
    return {"EExternalException", "unknown exception"};
  }
}

void write_failure_line_and_exit(const char* line, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t n = write(STDOUT_FILENO, line + written, length - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      static const char kLastResort[] = "the failure line could not be written to standard output: ";
      ssize_t ignored = write(STDERR_FILENO, kLastResort, sizeof kLastResort - 1);
      ignored = write(STDERR_FILENO, line, length);
      (void)ignored;
      break;
    }
  }
  _exit(1);
}

namespace {

// The failure line the SIGFPE handler writes for a signal code: "EZeroDivide: Floating point
// division by zero" and so on. Never returns null.
const char* floating_point_failure_line(int si_code) {
  switch (si_code) {
    case FPE_FLTDIV:
      return "EZeroDivide: Floating point division by zero\r\n";
    case FPE_FLTOVF:
      return "EOverflow: Floating point overflow\r\n";
    case FPE_INTDIV:
      return "EDivByZero: Division by zero\r\n";
    case FPE_INTOVF:
      return "EIntOverflow: Integer overflow\r\n";
    default:
      return "EInvalidOp: Invalid floating point operation\r\n";
  }
}

// Runs on whichever thread faulted, OpenCV's workers included, so it may use only
// async-signal-safe calls. It ends the process: returning would re-run the faulting
// instruction.
void on_floating_point_fault(int, siginfo_t* info, void*) {
  const char* line = floating_point_failure_line(info->si_code);
  write_failure_line_and_exit(line, strlen(line));
}

#if !defined(__SANITIZE_ADDRESS__)
// An access to memory the process may not touch, or a stack overflow, ends the run with its
// failure line too, instead of a bare "Segmentation fault" from the shell. Runs on its own
// stack, so that a stack overflow can still be reported.
void on_memory_fault(int signal_number, siginfo_t* info, void*) {
  char line[96];
  const char* text = signal_number == SIGBUS ? "EBusError: Bus error at address 0x" : "EAccessViolation: Access violation at address 0x";
  size_t length = strlen(text);
  memcpy(line, text, length);
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  char digits[2 * sizeof address];
  size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[address & 0xf];
    address >>= 4;
  } while (address != 0);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\r';
  line[length++] = '\n';
  write_failure_line_and_exit(line, length);
}
#endif

// Unmasks the floating-point traps for invalid operation, division by zero and overflow (x87
// and SSE) and installs the SIGFPE handler that ends the process with the matching failure
// line.
void install_floating_point_traps() {
  struct sigaction action {};
  action.sa_sigaction = on_floating_point_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, nullptr);
  // Clear flags left by earlier arithmetic so that unmasking does not fire on a stale one.
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
}

}  // namespace

void install_fault_handlers() {
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reports memory faults itself, with the stack that caused them.
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  struct sigaction memory {};
  memory.sa_sigaction = on_memory_fault;
  memory.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&memory.sa_mask);
  sigaction(SIGSEGV, &memory, nullptr);
  sigaction(SIGBUS, &memory, nullptr);
#endif
  install_floating_point_traps();
}

}  // namespace tarvo
