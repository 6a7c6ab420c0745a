/*
 * Builds console lines in memory and writes each one, ending in CR LF, with a single write call
 * that is retried until every byte is written. A failed write becomes an EInOutError whose message
 * comes from io_error_message. format_fixed6 does not let printf round the result. It takes 18
 * significant digits from "%.17e", places the decimal point itself and rounds the decimal string
 * by hand. user_decimal_separator reads the radix character from a locale object of its own, so
 * the process's locale stays as it is.
 */
#include "base/console.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failures.h"

namespace tarvo {

ConsoleLine& ConsoleLine::operator<<(const char* text) {
  text_ += text;
  return *this;
}

ConsoleLine& ConsoleLine::operator<<(const std::string& text) {
  text_ += text;
  return *this;
}

ConsoleLine& ConsoleLine::operator<<(int32_t value) {
  text_ += std::to_string(value);
  return *this;
}

int write_all(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // Each call passes the rest of the string that has not been written yet, so a partial write
    // continues where it stopped.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 makes no progress and sets no errno, so it is reported as EIO
      // rather than retried forever.
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

std::string io_error_message(int error_number) {
  if (error_number == EACCES) return "File access denied";
  return "I/O error " + std::to_string(error_number);
}

void end_line(const Console& console, const ConsoleLine& line) {
  // Appending CR LF before the write keeps the line and its ending in one buffer, so they are
  // written together.
  int error_number = write_all(console.fd, line.text() + "\r\n");
  if (error_number != 0) throw EInOutError(io_error_message(error_number));
}

std::string format_fixed6(double value, const std::string& decimal_separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";

  // 18 significant digits, correctly rounded by the C library: "d.ddd…de±X".
  char scientific[40];
  std::snprintf(scientific, sizeof scientific, "%.17e", std::fabs(value));
  // Drops the decimal point of "d.ddd…": digits holds the leading digit followed by the 17 after
  // the point, 18 digits in all.
  std::string digits(1, scientific[0]);
  digits.append(scientific + 2, 17);
  int exponent = std::atoi(std::strchr(scientific, 'e') + 1);

  std::string whole;
  std::string fraction;
  if (exponent >= 0) {
    // When the exponent reaches past the 18 digits, the whole part is padded with zeros and the
    // fraction stays empty. For 1e20 (exponent 20), three zeros are added, and the padding below
    // supplies the decimals.
    if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      whole = digits + std::string(exponent + 1 - digits.size(), '0');
    } else {
      whole = digits.substr(0, exponent + 1);
      fraction = digits.substr(exponent + 1);
    }
  } else {
    whole = "0";
    // A negative exponent puts -exponent-1 zeros after the point. 0.0078125 (exponent -3) becomes
    // fraction "00781250…".
    fraction = std::string(-exponent - 1, '0') + digits;
  }
  // Guarantees that index 6 exists for the rounding check, even for whole numbers.
  if (fraction.size() < 7) fraction.append(7 - fraction.size(), '0');

  // Half away from zero on the magnitude: a seventh decimal of 5 or more rounds up.
  bool round_up = fraction[6] >= '5';
  std::string number = whole + fraction.substr(0, 6);
  // Rounds the digit string from its right end. In 2.9999996 the seventh decimal is at least 5, so
  // each of the six 9s turns into 0 and the carry raises the whole part from 2 to 3.
  for (size_t i = number.size(); round_up && i-- > 0;) {
    if (number[i] == '9') {
      number[i] = '0';
    } else {
      ++number[i];
      round_up = false;
    }
  }
  // A carry that passes every digit (999999.9999996) adds a leading 1, which gives 1000000.000000.
  if (round_up) number.insert(number.begin(), '1');

  std::string integer_digits = number.substr(0, number.size() - 6);
  size_t first = integer_digits.find_first_not_of('0');
  // Removes leading zeros from the whole part but always leaves at least "0".
  integer_digits = first == std::string::npos ? "0" : integer_digits.substr(first);
  // The sign is dropped for anything that rounds to all zeros. -0.0000004 and -0.0 therefore print
  // as "0.000000".
  bool is_zero = number.find_first_not_of('0') == std::string::npos;
  std::string sign = value < 0 && !is_zero ? "-" : "";
  return sign + integer_digits + decimal_separator + number.substr(number.size() - 6);
}

std::string user_decimal_separator() {
  // The empty name reads the numeric locale from the environment (LC_ALL, LC_NUMERIC, LANG) into a
  // new object. The process's current locale is left as it is.
  locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return ".";
  std::string separator = nl_langinfo_l(RADIXCHAR, user);
  // The separator is copied into a std::string before the locale is freed, because the text that
  // nl_langinfo_l returns belongs to that locale.
  freelocale(user);
  return separator.empty() ? "." : separator;
}

}  // namespace tarvo
