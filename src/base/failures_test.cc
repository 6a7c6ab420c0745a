/*
 * Checks how thrown errors and process faults become failure lines. describe_failure is called on
 * the program's own exceptions, OpenCV's exceptions, std::bad_alloc and other exceptions. The
 * "fault" scenario triggers floating-point and memory faults in a child process after
 * prepare_process. The tests then compare the child's standard output and exit status with the
 * lines the handlers write. The last test points the child's standard output at /dev/full, so the
 * line has to arrive on standard error instead.
 */
#include "base/failures.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "testing/child_process.h"

namespace tarvo {
namespace {

using testing::ChildResult;
using testing::run_scenario;
using testing::ScenarioRegistration;

// Runs body and returns what describe_failure makes of whatever it threw. If nothing is thrown, an
// empty kind is returned, which makes every expectation on kind fail.
FailureLine describe_thrown(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return describe_failure(std::current_exception());
  }
  return {"", "nothing thrown"};
}

TEST(DescribeFailure, GivesEveryThrownErrorOneKindAndOneLine) {
  FailureLine own = describe_thrown([] { throw ECameraError("camera 0 opened but delivered no frame"); });
  EXPECT_EQ(own.kind, "ECameraError");
  EXPECT_EQ(own.message, "camera 0 opened but delivered no frame");

  // OpenCV's own text carries its version, its source path and a line break.
  FailureLine opencv = describe_thrown([] {
    cv::Mat empty, gray;
    // Converting an empty matrix makes OpenCV throw. Its message is cut down to the error name,
    // the failed condition and the function.
    cv::cvtColor(empty, gray, cv::COLOR_BGR2GRAY);
  });
  EXPECT_EQ(opencv.kind, "EOpenCVError");
  EXPECT_EQ(opencv.message, "Assertion failed: !_src.empty() in function 'cvtColor'");

  FailureLine memory = describe_thrown([] { throw std::bad_alloc(); });
  EXPECT_EQ(memory.kind, "EOutOfMemory");
  EXPECT_EQ(memory.message, "Out of memory");

  // The line break and the spaces around it collapse into one space.
  FailureLine other = describe_thrown([] { throw std::runtime_error("two\nlines"); });
  EXPECT_EQ(other.kind, "EExternalException");
  EXPECT_EQ(other.message, "two lines");
}

TEST(FailAssertion, NamesTheFileAndLineOfTheCheck) {
  try {
    fail_assertion("/src/point_set_store.cc", 42);
    ADD_FAILURE() << "no failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "EAssertionFailed: Assertion failure (/src/point_set_store.cc, line 42)");
  }
}

// A fault in the process, after the handlers are set as the programs set them.
const ScenarioRegistration kFault("fault", [](const std::vector<std::string>& arguments) {
  prepare_process();
  // volatile forces each operation to happen at run time, so the compiler cannot fold it or remove
  // it, and the trap really fires.
  volatile double zero = 0.0;
  volatile double huge = 1e308;
  volatile double result = 0.0;
  const std::string& fault = arguments.at(0);
  // 1.0 / 0.0 raises the division-by-zero trap, so SIGFPE arrives with the code for floating-point
  // division.
  if (fault == "divide") result = 1.0 / zero;
  if (fault == "overflow") result = huge * 10.0;
  // 0/0 is an invalid operation. Its signal code reaches the default branch, which gives
  // EInvalidOp.
  if (fault == "invalid") result = zero / zero;
  if (fault == "null_pointer") {
    // The volatile pointer keeps the null read in the code, so the access faults at address 0.
    volatile int* volatile nowhere = nullptr;
    result = *nowhere;
  }
  if (fault == "stack_overflow") {
    // Each frame holds a 4096-byte volatile block. The addition after the recursive call means the
    // call is not the last step, so the stack keeps growing until it faults. The handler then
    // reports the fault on its alternate stack.
    std::function<int(int)> recurse = [&](int depth) { volatile char block[4096]; block[0] = static_cast<char>(depth); return recurse(depth + 1) + block[0]; };
    result = recurse(0);
  }
  if (fault == "coincident_points") {
    // Every image point of every view at one place: OpenCV's initial guess divides by zero.
    std::vector<std::vector<cv::Point3f>> objects(3);
    std::vector<std::vector<cv::Point2f>> images(3);
    for (int view = 0; view < 3; ++view) {
      for (int k = 0; k < 54; ++k) {
        objects[static_cast<size_t>(view)].emplace_back(static_cast<float>(k % 9), static_cast<float>(k / 9), 0.0f);
        images[static_cast<size_t>(view)].emplace_back(100.0f, 100.0f);
      }
    }
    cv::Mat camera = cv::Mat::eye(3, 3, CV_64F), distortion;
    result = cv::calibrateCamera(objects, images, cv::Size(640, 480), camera, distortion, cv::noArray(),
                                 cv::noArray(), cv::CALIB_FIX_ASPECT_RATIO);
  }
  // This line is reached only if no trap fired. The output it prints cannot match any expected
  // failure line.
  std::printf("no trap: %f\n", static_cast<double>(result));
  return 0;
});

TEST(FloatingPointTraps, EndTheProcessWithTheMatchingLine) {
  struct Case {
    const char* fault;
    const char* line;
  } cases[] = {
      {"divide", "EZeroDivide: Floating point division by zero\r\n"},
      {"overflow", "EOverflow: Floating point overflow\r\n"},
      {"invalid", "EInvalidOp: Invalid floating point operation\r\n"},
      {"coincident_points", "EZeroDivide: Floating point division by zero\r\n"},
  };
  for (const Case& c : cases) {
    // Each fault runs in a child process of its own, because the handler ends the process that
    // faulted.
    ChildResult child = run_scenario("fault", {c.fault});
    EXPECT_EQ(child.out, c.line) << c.fault << "; stderr: " << child.err;
    // The handlers end the process with _exit(1), whatever the fault.
    EXPECT_EQ(child.exit_status, 1) << c.fault;
  }
}

TEST(FaultHandlers, EndMemoryFaultsWithAFailureLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports memory faults itself";
#endif
  struct Case {
    const char* fault;
    const char* line_start;
  } cases[] = {
      {"null_pointer", "EAccessViolation: Access violation at address 0x0\r\n"},
      {"stack_overflow", "EAccessViolation: Access violation at address 0x"},
  };
  for (const Case& c : cases) {
    ChildResult child = run_scenario("fault", {c.fault});
    // rfind with position 0 only matches at the very start, so this tests that the output starts
    // with the prefix.
    EXPECT_EQ(child.out.rfind(c.line_start, 0), 0u) << c.fault << ": " << child.out << child.err;
    EXPECT_EQ(child.exit_status, 1) << c.fault;
  }
}

TEST(FloatingPointTraps, AnUnwritableLineEndsOnStandardErrorWithStatusOne) {
  testing::ChildOptions options;
  // Every write to /dev/full fails, so the handler has to fall back to standard error.
  options.stdout_path = "/dev/full";
  ChildResult child = run_scenario("fault", {"divide"}, options);
  EXPECT_EQ(child.exit_status, 1);
  // On standard error the line follows a note, so the test searches for it rather than comparing
  // the whole text.
  EXPECT_NE(child.err.find("EZeroDivide: Floating point division by zero"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace tarvo
