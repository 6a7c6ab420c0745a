// TarvoCam_Board: the layout of its boards on the page, its command line, and the files it
// writes, read back as a printer and a camera would take them.
#include "board/board_print.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/failures.h"
#include "testing/child_process.h"

namespace tarvo {
namespace {

using testing::ChildResult;
using testing::TemporaryDirectory;

// Points per millimetre, the same 72 / 25.4 the layout uses, for checking its numbers in points.
constexpr double kMm = 72.0 / 25.4;

// Runs the built TarvoCam_Board with `arguments` after its name and returns its exit status and
// output.
ChildResult run_board(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {TARVO_BOARD_BIN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::run_process(argv);
}

// The page boxes of a PDF file as it writes them ("/MediaBox [ 0 0 W H ]"), and its page
// objects.
struct PdfPages {
  std::vector<cv::Size2d> boxes;
  int pages = 0;
};
// Reads the file's bytes as text with regular expressions, so it sees only page boxes and page
// dictionaries written out in the clear.
PdfPages read_pdf_pages(const std::string& bytes) {
  PdfPages pages;
  const std::regex box(R"(/MediaBox \[ *0 +0 +([0-9.]+) +([0-9.]+) *\])");
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), box); it != std::sregex_iterator(); ++it) {
    pages.boxes.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  }
  // [^s] keeps the /Pages tree node out of the count, so only /Page objects are counted.
  const std::regex page(R"(/Type */Page[^s])");
  pages.pages = static_cast<int>(std::distance(std::sregex_iterator(bytes.begin(), bytes.end(), page),
                                               std::sregex_iterator()));
  return pages;
}

struct LayoutCase {
  cv::Size inner_corners;
  Paper paper;
  // The largest whole square in millimetres, worked out by hand.
  double square_mm;
  bool turned;
};

// The board centred, its quiet zone and the small print inside the margin, and the square
// the largest whole millimetre that does so: one more would not fit.
TEST(BoardLayout, TheLargestWholeSquareFitsCentredWithItsQuietZoneAndSmallPrint) {
  // Worked for 9x6 on A4: 10 x 7 squares fit 15.83 mm as named and 20.42 mm turned, so 20 turned.
  // 3x3 on Letter (215.9 x 279.4 mm) fits min(195.9 / 6, 113.7 / 3) = 32.65 mm either way, and a
  // tie stays as named. 50x50 on A4 gives 190 / 53 = 3.58, so 3.
  for (const LayoutCase& c : {LayoutCase{{9, 6}, Paper::kA4, 20.0, true}, LayoutCase{{9, 6}, Paper::kLetter, 18.0, true},
                              LayoutCase{{8, 6}, Paper::kA4, 21.0, true}, LayoutCase{{8, 6}, Paper::kLetter, 20.0, true},
                              LayoutCase{{11, 8}, Paper::kA4, 17.0, true}, LayoutCase{{4, 3}, Paper::kA4, 31.0, true},
                              LayoutCase{{3, 3}, Paper::kLetter, 32.0, false},
                              LayoutCase{{50, 50}, Paper::kA4, 3.0, false}}) {
    BoardPrintOptions options;
    options.board.columns = c.inner_corners.width;
    options.board.rows = c.inner_corners.height;
    options.paper = c.paper;
    const std::string name = std::to_string(c.inner_corners.width) + "x" + std::to_string(c.inner_corners.height);
    const BoardLayout layout = lay_out_board(options);
    EXPECT_EQ(layout.square_mm, c.square_mm) << name;
    EXPECT_EQ(layout.turned, c.turned) << name;
    const cv::Size squares = c.turned ? cv::Size(c.inner_corners.height + 1, c.inner_corners.width + 1)
                                      : cv::Size(c.inner_corners.width + 1, c.inner_corners.height + 1);
    EXPECT_EQ(layout.squares, squares) << name;

    // In points: the board's far corner is as far from the page's right and bottom as the origin
    // is from its left and top, the quiet zone stays clear of the margin, and the text band ends
    // inside the bottom margin.
    const double side = layout.square_points, quiet = kQuietZoneSquares * side, margin = kPageMarginMm * kMm;
    const cv::Point2d far(layout.origin.x + squares.width * side, layout.origin.y + squares.height * side);
    EXPECT_NEAR(layout.origin.x, layout.page.width - far.x, 1e-6) << name;
    EXPECT_NEAR(layout.origin.y, layout.page.height - far.y, 1e-6) << name;
    EXPECT_GE(layout.origin.x - quiet, margin - 1e-6) << name;
    EXPECT_GE(layout.origin.y - quiet, margin - 1e-6) << name;
    EXPECT_GE(layout.text_top, far.y + quiet) << name;
    EXPECT_LE(far.y + quiet + kTextBandMm * kMm, layout.page.height - margin + 1e-6) << name;

    // One millimetre more always exceeds the largest fit, because the chosen square is its floor;
    // half a millimetre less must be taken exactly as given.
    options.square_mm = layout.square_mm + 1.0;
    EXPECT_THROW(lay_out_board(options), EArgumentError) << name;
    options.square_mm = layout.square_mm - 0.5;
    EXPECT_EQ(lay_out_board(options).square_mm, layout.square_mm - 0.5) << name;
  }
}

// The default board is 9x6 on A4; everything from the first ';' on is the usage, cut off before
// comparing.
TEST(BoardLayout, ASquareThatDoesNotFitNamesTheLargestThatDoes) {
  BoardPrintOptions options;
  options.square_mm = 25.0;
  try {
    lay_out_board(options);
    FAIL() << "25 mm squares fit";
  } catch (const EArgumentError& error) {
    EXPECT_EQ(error.message().substr(0, error.message().find(';')),
              "--square 25 does not fit: a 9x6 board on A4 takes squares of at most 20 mm");
  }
  // A square that fits the board as named keeps it so; only the larger ones turn it.
  options.square_mm = 15.0;
  // 15 mm fits the 15.83 mm the board takes as named, so it is not turned although turning fits
  // larger squares.
  EXPECT_FALSE(lay_out_board(options).turned);
}

TEST(BoardPrintArguments, ReadsEachOptionAndRefusesWhatItDoesNotTake) {
  const BoardPrintOptions defaults = parse_board_print_arguments({"board.pdf"});
  EXPECT_EQ(defaults.board.text(), "9x6");
  EXPECT_EQ(defaults.paper, Paper::kA4);
  EXPECT_EQ(defaults.square_mm, 0.0);
  const BoardPrintOptions named =
      parse_board_print_arguments({"--board", "11x8", "--paper", "letter", "--square", "17.5", "B.PNG"});
  EXPECT_EQ(named.board.text(), "11x8");
  // A ChArUco spec without dictionary or fraction reads back with both filled in.
  EXPECT_EQ(parse_board_print_arguments({"--board", "charuco:8x6", "b.pdf"}).board.text(), "charuco:8x6:5x5_1000:0.75");
  EXPECT_EQ(named.paper, Paper::kLetter);
  EXPECT_EQ(named.square_mm, 17.5);
  EXPECT_EQ(named.path, "B.PNG");

  struct Refusal {
    std::vector<std::string> arguments;
    const char* starts;
  };
  // Each case gives the start of the expected message: "-5" and "2e1" fail read_millimetres's
  // characters, "0" is read and fails the sign check, and a trailing --square has no value.
  for (const Refusal& r : std::vector<Refusal>{
           {{"--board", "2x6", "b.pdf"}, "--board takes the board's inner corners as COLSxROWS"},
           {{"--board", "charuco:20x20:4x4_50", "b.pdf"}, "--board takes a ChArUco board"},
           {{"--board", "9x", "b.pdf"}, "--board takes"},
           {{"--paper", "a3", "b.pdf"}, "--paper takes a4 or letter, not \"a3\""},
           {{"--square", "-5", "b.pdf"}, "--square takes"},
           {{"--square", "0", "b.pdf"}, "--square takes"},
           {{"--square", "2e1", "b.pdf"}, "--square takes"},
           {{"b.pdf", "--square"}, "--square needs a value"},
           {{"b.svg"}, "FILE ends in .pdf or .png, not \"b.svg\""},
           {{"a.pdf", "b.pdf"}, "expected one FILE"},
           {{"--dpi", "600", "b.png"}, "unknown option \"--dpi\""},
           {{}, "no FILE given"}}) {
    try {
      parse_board_print_arguments(r.arguments);
      ADD_FAILURE() << r.starts;
    } catch (const EArgumentError& error) {
      // rfind at position 0 returns 0 only when the message starts with the expected text.
      EXPECT_EQ(error.message().rfind(r.starts, 0), 0u) << error.message();
      // Every refusal also carries the usage after a semicolon.
      EXPECT_NE(error.message().find("; " + board_print_usage()), std::string::npos) << error.message();
    }
  }
}

// The PDF is one page at the paper's exact size, and its small print says how to calibrate.
TEST(BoardPrintProgram, WritesOnePdfPageOfThePapersSize) {
  struct PaperCase {
    const char* paper;
    cv::Size2d points;
  };
  // A4 is 210 x 297 mm in points, 595.276 x 841.89; Letter is exactly 612 x 792.
  for (const PaperCase& c : {PaperCase{"a4", {595.276, 841.89}}, PaperCase{"letter", {612.0, 792.0}}}) {
    TemporaryDirectory work;
    const ChildResult child = run_board({"--paper", c.paper, work / "board.pdf"});
    ASSERT_EQ(child.exit_status, 0) << child.out;
    const std::string bytes = testing::read_file(work / "board.pdf");
    // The file must begin with the PDF header.
    ASSERT_EQ(bytes.rfind("%PDF-", 0), 0u);
    const PdfPages pages = read_pdf_pages(bytes);
    EXPECT_EQ(pages.pages, 1) << c.paper;
    ASSERT_EQ(pages.boxes.size(), 1u) << c.paper;
    EXPECT_NEAR(pages.boxes[0].width, c.points.width, 0.001) << c.paper;
    EXPECT_NEAR(pages.boxes[0].height, c.points.height, 0.001) << c.paper;
  }
}

// The PNG at 300 dots per inch: the page's size in dots, and a board whose squares measure
// the millimetres the line says, centred on the page.
TEST(BoardPrintProgram, WritesAPngAtThreeHundredDotsPerInchWithSquaresOfTheSizeItSays) {
  TemporaryDirectory work;
  // 18 mm does not fit an 8x6 board (9 x 7 squares) as named, where 190 / 11 = 17.27 mm is the
  // most, so it prints turned as 7 x 9 squares.
  const ChildResult child = run_board({"--board", "8x6", "--square", "18", work / "board.png"});
  ASSERT_EQ(child.exit_status, 0) << child.out;
  // The summary line ends in a carriage return and a line feed.
  EXPECT_EQ(child.out, "Board: 8x6, squares of 18 mm, on A4, written to " + (work / "board.png") + "\r\n");
  const cv::Mat page = cv::imread(work / "board.png", cv::IMREAD_GRAYSCALE);
  // 2480 x 3508 dots is A4 at 300 dots per inch, each side rounded.
  ASSERT_EQ(page.size(), cv::Size(2480, 3508));

  cv::Mat small;
  const double reduction = 4.0;
  // A quarter-size copy, 620 x 877 pixels, in which a square is about 53 pixels across.
  cv::resize(page, small, cv::Size(), 1.0 / reduction, 1.0 / reduction, cv::INTER_AREA);
  std::vector<cv::Point2f> corners;
  // The corners come back in rows of 8 whichever way the board lies on the page, so neighbours by
  // index are neighbours on the board.
  ASSERT_TRUE(cv::findChessboardCorners(small, cv::Size(8, 6), corners));
  cv::cornerSubPix(small, corners, cv::Size(5, 5), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
  double spacing = 0.0;
  cv::Point2d middle(0, 0);
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < 8; ++i) {
      const cv::Point2f here = corners[static_cast<size_t>(j * 8 + i)];
      // Each of the 6 rows has 7 gaps between its 8 corners; dividing each gap by 42 makes the sum
      // their mean.
      if (i > 0) spacing += cv::norm(here - corners[static_cast<size_t>(j * 8 + i - 1)]) / (6 * 7);
      // The mean of all 48 inner corners is the board's centre, since the corners lie symmetric
      // about it.
      middle += cv::Point2d(here) / 48.0;
    }
  }
  // 18 mm at 300 dots per inch is 212.6 dots, measured in the small copy and scaled back by 4.
  EXPECT_NEAR(spacing * reduction, 18.0 * 300.0 / 25.4, 0.5);
  // The page's centre is at (1240, 1754) dots.
  EXPECT_NEAR(middle.x * reduction, 2480 / 2.0, 3.0);
  EXPECT_NEAR(middle.y * reduction, 3508 / 2.0, 3.0);
}

TEST(BoardPrintProgram, FailuresEndWithOneLineAndLeaveNoFile) {
  TemporaryDirectory work;
  // 40 mm cannot fit, so the layout refuses it before any file is opened; the failure prints its
  // type and message as one line.
  ChildResult child = run_board({"--square", "40", work / "board.pdf"});
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.out, "EArgumentError: --square 40 does not fit: a 9x6 board on A4 takes squares of at most 20 mm; " +
                           board_print_usage() + "\r\n");
  // A missing directory makes fopen fail with "No such file or directory".
  child = run_board({work / "missing/board.png"});
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.out, "EBoardFileError: cannot write \"" + (work / "missing/board.png") +
                           "\": No such file or directory\r\n");
  // A disk that fills while the page is written: the half-written file goes.
  ASSERT_EQ(symlink("/dev/full", (work / "full.pdf").c_str()), 0);
  child = run_board({work / "full.pdf"});
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.out, "EBoardFileError: cannot write \"" + (work / "full.pdf") + "\": No space left on device\r\n");
  EXPECT_TRUE(testing::directory_names(work.path()).empty());
}

// The ready board of docs/ is what the program writes today.
TEST(BoardPrintProgram, TheDocsBoardIsWhatTheProgramWrites) {
  TemporaryDirectory work;
  // Byte-for-byte equality needs the same bytes on every run, which the fixed title, creator and
  // creation date in write_board_print provide.
  const ChildResult child = run_board({work / "board_9x6_a4.pdf"});
  ASSERT_EQ(child.exit_status, 0) << child.out;
  EXPECT_TRUE(testing::read_file(work / "board_9x6_a4.pdf") ==
              testing::read_file(std::string(TARVO_SOURCE_DIR) + "/docs/board_9x6_a4.pdf"))
      << "docs/board_9x6_a4.pdf is stale: write it again with ./build/TarvoCam_Board docs/board_9x6_a4.pdf";
}

}  // namespace
}  // namespace tarvo
