/*
 * Parses the --board text into a BoardType, prints it back in full, and builds the board's OpenCV
 * ChArUco object and its printed picture. parse_board_type branches on the "charuco:" prefix and
 * fills a local copy through read_count_pair, split_fields, read_dictionary and read_fraction,
 * range-checking it before storing it. dictionary_name gives the dictionary text that both
 * read_dictionary and text() use, so parsing and printing share one spelling. draw_board_picture
 * draws a chessboard itself and hands a ChArUco board to make_charuco_board.
 */
#include "run/board_type.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>

#include <opencv2/imgproc.hpp>

namespace tarvo {

namespace {

// The dictionaries --board names: markers of 4 to 7 bits a side, each in sets of 50, 100, 250
// and 1000 markers, in the order of OpenCV's DICT_4X4_50 .. DICT_7X7_1000.
constexpr int kDictionarySizes[] = {50, 100, 250, 1000};
constexpr int kFewestMarkerBits = 4;
constexpr int kMostMarkerBits = 7;

// Reads a dictionary's name, "5x5_1000", into its OpenCV number.
bool read_dictionary(const std::string& text, int& dictionary) {
  for (int bits = kFewestMarkerBits; bits <= kMostMarkerBits; ++bits) {
    for (int k = 0; k < 4; ++k) {
      // Dictionaries run four to a bit count: "5x5_1000" is bits 5, k 3, so candidate (5 - 4) * 4
      // + 3 = 7. Matching against dictionary_name accepts only the printed spelling, lower-case x
      // included.
      const int candidate = (bits - kFewestMarkerBits) * 4 + k;
      if (text == dictionary_name(candidate)) {
        dictionary = candidate;
        return true;
      }
    }
  }
  return false;
}

// Reads a plain decimal fraction such as "0.75" (digits and one point, nothing else).
bool read_fraction(const std::string& text, double& value) {
  // The length cap and the digit-or-point filter keep out signs, exponents and spaces. "1.2.3"
  // passes the filter, but from_chars stops at the second point, so the end test fails.
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits "a:b:c" at its colons.
std::vector<std::string> split_fields(const std::string& text) {
  // A text without colons gives one field. "8x6:" gives "8x6" and an empty field, which the
  // readers refuse.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

// "0.75", "0.6": the shortest decimal that reads back as `value`.
std::string format_fraction(double value) {
  char text[32];
  // Keeps the first precision that reads back equal: 0.75 prints "0.8" at one digit, which
  // differs, and "0.75" at two. If no precision matches, text keeps the 17-digit form.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    double back = 0.0;
    std::from_chars(text, text + std::char_traits<char>::length(text), back);
    if (back == value) break;
  }
  return text;
}

}  // namespace

bool read_count(const std::string& text, int& value) {
  // Nine digits stay below 1,000,000,000 and so inside int. On a non-digit, value may already hold
  // the digits read so far.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool read_count_pair(const std::string& text, int& first, int& second) {
  // The first x or X splits the text, so "9x6x2" leaves "6x2" for the second count, which fails.
  // "x6" leaves an empty first count, also refused.
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  return read_count(text.substr(0, x), first) && read_count(text.substr(x + 1), second);
}

cv::Size BoardType::inner_corners() const {
  // A ChArUco board has one fewer inner corner than squares each way: charuco:8x6 gives 7 x 5.
  if (kind == Kind::kChessboard) return cv::Size(columns, rows);
  return cv::Size(columns - 1, rows - 1);
}

// Integer division rounds down: 8 x 6 squares give 24 markers, and 3 x 3 give 4.
int BoardType::marker_count() const { return kind == Kind::kCharuco ? columns * rows / 2 : 0; }

std::string BoardType::text() const {
  const std::string size = std::to_string(columns) + "x" + std::to_string(rows);
  if (kind == Kind::kChessboard) return size;
  // Always writes the dictionary and fraction, defaults included: "charuco:8x6" comes back as
  // "charuco:8x6:5x5_1000:0.75".
  return "charuco:" + size + ":" + dictionary_name(dictionary) + ":" + format_fraction(marker_fraction);
}

std::string dictionary_name(int dictionary) {
  // Reverses read_dictionary's numbering: 7 gives bits 4 + 7 / 4 = 5 and kDictionarySizes[3] =
  // 1000.
  const int bits = kFewestMarkerBits + dictionary / 4;
  return std::to_string(bits) + "x" + std::to_string(bits) + "_" + std::to_string(kDictionarySizes[dictionary % 4]);
}

int dictionary_size(int dictionary) { return kDictionarySizes[dictionary % 4]; }

std::string charuco_board_accepted() {
  return "a ChArUco board as charuco:COLSxROWS[:DICTIONARY[:MARKER]]: its squares across and down, each " +
         std::to_string(kFewestCharucoSquares) + " to " + std::to_string(kMostCharucoSquares) +
         ", a dictionary 4x4_50 .. 7x7_1000 (4 to 7 bits, 50, 100, 250 or 1000 markers; 5x5_1000 unless said) "
         "with a marker for each white square, and the marker's side as a fraction of the square's, " +
         format_fraction(kSmallestMarkerFraction) + " to " + format_fraction(kLargestMarkerFraction) +
         " (0.75 unless said), such as charuco:8x6";
}

std::string parse_board_type(const std::string& text, BoardType& board_type) {
  // The caller's board is assigned only after every check passes, so a refused text leaves it as
  // it was.
  BoardType read;
  // The prefix test is case-sensitive, so "CHARUCO:8x6" falls to the chessboard branch and fails
  // there.
  if (text.rfind("charuco:", 0) != 0) {
    if (!read_count_pair(text, read.columns, read.rows) || read.columns < kFewestBoardCorners ||
        read.columns > kMostBoardCorners || read.rows < kFewestBoardCorners || read.rows > kMostBoardCorners) {
      return "the board's inner corners as COLSxROWS, each " + std::to_string(kFewestBoardCorners) + " to " +
             std::to_string(kMostBoardCorners) + ", such as 9x6, or " + charuco_board_accepted();
    }
    board_type = read;
    return "";
  }
  read.kind = BoardType::Kind::kCharuco;
  // split_fields returns at least one field, so fields[0] exists once the count check passes.
  // Missing fields keep BoardType's defaults.
  const std::vector<std::string> fields = split_fields(text.substr(8));
  const bool reads = fields.size() <= 3 && read_count_pair(fields[0], read.columns, read.rows) &&
                     (fields.size() < 2 || read_dictionary(fields[1], read.dictionary)) &&
                     (fields.size() < 3 || read_fraction(fields[2], read.marker_fraction));
  if (!reads || read.columns < kFewestCharucoSquares || read.columns > kMostCharucoSquares ||
      read.rows < kFewestCharucoSquares || read.rows > kMostCharucoSquares ||
      !(read.marker_fraction >= kSmallestMarkerFraction && read.marker_fraction <= kLargestMarkerFraction)) {
    return charuco_board_accepted();
  }
  // charuco:11x10:4x4_50 needs 55 markers of 50 and is refused. 10x10 needs exactly 50 and passes.
  if (read.marker_count() > dictionary_size(read.dictionary)) {
    return charuco_board_accepted() + " (a board of " + std::to_string(read.columns) + " x " +
           std::to_string(read.rows) + " squares has " + std::to_string(read.marker_count()) +
           " markers, more than the " + std::to_string(dictionary_size(read.dictionary)) + " of " +
           dictionary_name(read.dictionary) + ")";
  }
  board_type = read;
  return "";
}

cv::Ptr<cv::aruco::CharucoBoard> make_charuco_board(const BoardType& board_type) {
  return cv::aruco::CharucoBoard::create(board_type.columns, board_type.rows, 1.0f, static_cast<float>(board_type.marker_fraction),
                                         cv::aruco::getPredefinedDictionary(board_type.dictionary));
}

cv::Mat draw_board_picture(const BoardType& board_type, int pixels_per_square, int margin_px) {
  cv::Mat picture;
  if (board_type.kind == BoardType::Kind::kCharuco) {
    const cv::Size size(board_type.columns * pixels_per_square + 2 * margin_px,
                        board_type.rows * pixels_per_square + 2 * margin_px);
    make_charuco_board(board_type)->draw(size, picture, margin_px, 1);
    return picture;
  }
  // Inner corners are one fewer than squares each way, so the default 9x6 draws 10 x 7 squares.
  const int across = board_type.columns + 1, down = board_type.rows + 1;
  picture = cv::Mat(down * pixels_per_square + 2 * margin_px, across * pixels_per_square + 2 * margin_px, CV_8UC1,
                    cv::Scalar(255));
  for (int b = 0; b < down; ++b) {
    for (int a = 0; a < across; ++a) {
      // Squares with even a + b are black, starting with the upper-left one.
      if ((a + b) % 2 != 0) continue;
      picture(cv::Rect(margin_px + a * pixels_per_square, margin_px + b * pixels_per_square, pixels_per_square,
                       pixels_per_square))
          .setTo(0);
    }
  }
  return picture;
}

}  // namespace tarvo
