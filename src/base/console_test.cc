/*
 * Tests the console helpers against their exact output strings. format_fixed6 is checked on a
 * table of values, and end_line writes to an in-memory file and to descriptors that fail. The
 * locale test changes LC_ALL and then restores it afterwards.
 */
#include "base/console.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/failures.h"

namespace tarvo {
namespace {

TEST(FormatFixed6, RoundsAtTheSixthDecimalHalfAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.000000"},
      {-0.0, "0.000000"},
      {1.5, "1.500000"},
      {0.0078125, "0.007813"},   // exactly half: away from zero
      {-0.0078125, "-0.007813"},
      {0.0000005, "0.000000"},   // the double nearest 5e-7 lies just below it
      {0.00000051, "0.000001"},
      {-0.0000004, "0.000000"},  // rounds to zero: no sign
      {0.4123456789, "0.412346"},
      {2.9999996, "3.000000"},   // the carry runs into the whole part
      {999999.9999996, "1000000.000000"},
      {123456789012.25, "123456789012.250000"},
      {1e20, "100000000000000000000.000000"},
      {5e-324, "0.000000"},
      {nan, "NAN"},
      {-nan, "NAN"},
      {inf, "INF"},
      {-inf, "-INF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_fixed6(c.value, "."), c.expected) << "value " << c.value;
  }
  // The separator appears only between the whole part and the decimals. NAN stays as it is.
  EXPECT_EQ(format_fixed6(0.0078125, ","), "0,007813");
  EXPECT_EQ(format_fixed6(nan, ","), "NAN");
}

// Reads back what was written to a memory file.
std::string contents(int fd) {
  // 4096 bytes is more than the lines these tests write.
  std::string text(4096, '\0');
  // pread reads from offset 0, because the file's own position is already at the end after the
  // writes.
  ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

TEST(EndLine, WritesTextsAndIntegersWithCrLf) {
  // memfd_create gives a real file descriptor whose contents can be read back without touching the
  // disk.
  int fd = memfd_create("console", MFD_CLOEXEC);
  Console console{fd};
  // The literal 10 goes through the int32_t overload, and the -7 on the next line shows that
  // negative numbers keep their sign.
  end_line(console, ConsoleLine() << "Frames needed: " << 10);
  end_line(console, ConsoleLine() << "Frame: " << -7 << std::string("|") << 0);
  EXPECT_EQ(contents(fd), "Frames needed: 10\r\nFrame: -7|0\r\n");
  close(fd);
}

TEST(EndLine, AFailedWriteRaisesInOutErrorWithTheSystemError) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  try {
    // Every write to /dev/full fails because no space is left, so the exception carries that
    // system error number.
    end_line(Console{full}, ConsoleLine() << "Cells: " << 54);
    ADD_FAILURE() << "no failure";
  } catch (const EInOutError& e) {
    // what() is the kind, then ": ", then the message.
    EXPECT_STREQ(e.what(), "EInOutError: I/O error 28");
  }
  close(full);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[1]);
  // The write end has already been closed, so writing to that descriptor fails. Only the exception
  // type is checked.
  EXPECT_THROW(end_line(Console{pipe_fds[1]}, ConsoleLine() << "x"), EInOutError);  // closed: EBADF
  close(pipe_fds[0]);

  EXPECT_EQ(io_error_message(EACCES), "File access denied");
  // Any error other than EACCES gives the generic message with its number, here EPIPE's.
  EXPECT_EQ(io_error_message(EPIPE), "I/O error 32");
}

TEST(UserDecimalSeparator, FollowsTheUsersLocaleWithoutChangingTheProcesss) {
  // LC_ALL is saved so that later tests in the same process see the environment they started with.
  const char* saved = getenv("LC_ALL");
  std::string saved_value = saved ? saved : "";
  // LC_ALL overrides every other locale variable, so the "C" locale must give ".".
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(user_decimal_separator(), ".");
  // newlocale fails for a locale that does not exist, and the function falls back to ".".
  setenv("LC_ALL", "no_such_LOCALE.UTF-8", 1);
  EXPECT_EQ(user_decimal_separator(), ".");
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  // The comma check runs only if the German locale is installed on the machine.
  locale_t german = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  if (german != static_cast<locale_t>(0)) {
    freelocale(german);
    EXPECT_EQ(user_decimal_separator(), ",");
  }
  // The process's own numeric locale stays "C": OpenCV keeps writing '.' in its files.
  EXPECT_STREQ(localeconv()->decimal_point, ".");
  // An LC_ALL that was unset before the test is unset again, not set to an empty string.
  if (saved) {
    setenv("LC_ALL", saved_value.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

}  // namespace
}  // namespace tarvo
