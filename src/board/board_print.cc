/*
 * Lays a calibration board out on a page and writes it through cairo as a PDF or a PNG.
 * parse_board_print_arguments turns the command line into BoardPrintOptions. write_board_print
 * then calls lay_out_board, which tries the board as named and turned a quarter and picks the
 * square's side, and small_print, which makes the text lines; only after both does it open the
 * file. draw_page paints the same page for both formats in PDF points, with the PNG's context
 * scaled to 300 dots per inch first. All bytes cairo produces go through write_to_file into one
 * OutputFile, and its first error number, or cairo's status, decides whether the file is removed
 * and EBoardFileError raised.
 */
#include "board/board_print.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "base/failures.h"

namespace tarvo {

namespace {

// PDF points per millimetre: 72 points to the inch over 25.4 mm to the inch, about 2.835, so A4's
// 210 mm becomes 595.276 points.
constexpr double kPointsPerMm = 72.0 / 25.4;

// Reads a length in millimetres: digits with at most one decimal point, such as 25 or 22.5.
bool read_millimetres(const std::string& text, double& value) {
  // Refuses signs, exponents and stray dots before strtod sees the text, so "-5", "2e1", ".5",
  // "5." and "1.2.3" all fail here; the nine-character cap keeps the text short. A zero such as
  // "0" passes and is left for the caller to refuse.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text.front() == '.' || text.back() == '.') {
    return false;
  }
  // The text is already known to be a plain decimal, so strtod reads all of it and its end pointer
  // is not needed.
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

// True when `path` ends in `extension`, in any case.
bool ends_in(const std::string& path, const std::string& extension) {
  // The path must be longer than the extension, so a bare ".pdf" is refused. Only the path's
  // characters are lowered, so `extension` must be given in lower case; "B.PNG" then matches
  // ".png".
  if (path.size() <= extension.size()) return false;
  for (size_t k = 0; k < extension.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(path[path.size() - extension.size() + k])) != extension[k]) return false;
  }
  return true;
}

std::string paper_name(Paper paper) { return paper == Paper::kA4 ? "A4" : "Letter"; }

// "20", "22.5": a length in millimetres as the small print and the failure lines show it.
std::string millimetres(double value) {
  char text[32];
  // %g drops trailing zeros, so 20.0 prints as "20" and 22.5 as "22.5"; it keeps at most six
  // significant digits.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The largest square, in millimetres, with which a board of `squares` squares fits on `page`
// (points), centred, with its quiet zone and the small print inside the page's margin.
double largest_square_mm(cv::Size squares, cv::Size2d page) {
  // Worked for a 9x6 chessboard (10 x 7 squares) on A4, 210 x 297 mm: across is (210 - 20) / (10 +
  // 2) = 15.83 and down is (148.5 - 10 - 16) / (3.5 + 1) = 27.2, so 15.83 mm. Turned to 7 x 10
  // squares it is min(190 / 9 = 21.1, 122.5 / 6 = 20.4) = 20.4 mm.
  const double width_mm = page.width / kPointsPerMm, height_mm = page.height / kPointsPerMm;
  const double across = (width_mm - 2.0 * kPageMarginMm) / (squares.width + 2.0 * kQuietZoneSquares);
  // Centred: half the board and its quiet zone above the middle, and the same below it with
  // the small print's band under it.
  const double down = (height_mm / 2.0 - kPageMarginMm - kTextBandMm) / (squares.height / 2.0 + kQuietZoneSquares);
  // The tighter of the two directions limits the square; the result is not rounded here, so
  // callers floor it.
  return std::min(across, down);
}

// The file being written, which cairo's stream functions write through; the first failed
// write's error number is kept for the failure line.
struct OutputFile {
  std::FILE* file = nullptr;
  int error_number = 0;
};

cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
  OutputFile& output = *static_cast<OutputFile*>(closure);
  // After the first failure every later write fails at once without touching the file, so the
  // error number kept is the first one.
  if (output.error_number != 0) return CAIRO_STATUS_WRITE_ERROR;
  if (std::fwrite(data, 1, length, output.file) != length) {
    // When errno is zero EIO is kept instead, since an error_number of zero would read as no
    // failure.
    output.error_number = errno != 0 ? errno : EIO;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

// Owners of cairo's objects.
struct SurfaceDeleter {
  // These deleters let unique_ptr destroy cairo's surfaces and contexts on every way out of a
  // scope, including exceptions from the drawing code.
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// Draws the page: white, the board, the small print. `cr` draws in points.
void draw_page(cairo_t* cr, const BoardType& board, const BoardLayout& layout, const std::vector<std::string>& lines) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (board.kind == BoardType::Kind::kCharuco) {
    // The board's own picture, turned a quarter clockwise where the layout turns the board (as
    // the chessboard below is), each of its pixels a sharp-edged patch of the page.
    cv::Mat picture = draw_board_picture(board, kCharucoPixelsPerSquare, 0);
    if (layout.turned) cv::rotate(picture, picture, cv::ROTATE_90_CLOCKWISE);
    cv::Mat bgra;
    // GRAY2BGRA gives four bytes per pixel, the 32 bits RGB24 reads per pixel; the three colour
    // bytes are equal for a grey picture, so their order does not matter.
    cv::cvtColor(picture, bgra, cv::COLOR_GRAY2BGRA);
    // The surface only points at bgra's pixels, so bgra must outlive it; declaring image after
    // bgra destroys the surface first.
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> image(cairo_image_surface_create_for_data(
        bgra.data, CAIRO_FORMAT_RGB24, bgra.cols, bgra.rows, static_cast<int>(bgra.step)));
    cairo_save(cr);
    cairo_translate(cr, layout.origin.x, layout.origin.y);
    // The picture is in its own pixels, 200 to a square, so this scale makes one square span
    // square_points: at 20 mm, 56.69 points over 200 pixels gives 0.2835.
    const double scale = layout.square_points / kCharucoPixelsPerSquare;
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // After the scale the rectangle is in the picture's pixels, so it covers exactly the picture.
    cairo_rectangle(cr, 0, 0, bgra.cols, bgra.rows);
    cairo_fill(cr);
    cairo_restore(cr);
  } else {
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The square at the board's first inner corner is black, as on the boards the program is
    // tested with; a board turned a quarter clockwise keeps a black square at the top left.
    for (int row = 0; row < layout.squares.height; ++row) {
      for (int column = 0; column < layout.squares.width; ++column) {
        // Squares where row + column is even are black, so the top left one is black; a board of
        // 10 x 7 squares gets 35 black squares.
        if ((row + column) % 2 != 0) continue;
        cairo_rectangle(cr, layout.origin.x + column * layout.square_points,
                        layout.origin.y + row * layout.square_points, layout.square_points, layout.square_points);
      }
    }
    // All black squares go into one path and are filled at once; neighbouring black squares meet
    // only at corners.
    cairo_fill(cr);
  }

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kSmallPrintPoints);
  // Lines sit 1.4 x 8 = 11.2 points apart, so the three lines from small_print have baselines at
  // 12, 23.2 and 34.4 points below the quiet zone, inside the 16 mm (45.4 point) band.
  double baseline = layout.text_top;
  for (const std::string& line : lines) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, line.c_str(), &extents);
    // Centred on the page by the line's advance width, not on the board's origin.
    cairo_move_to(cr, (layout.page.width - extents.x_advance) / 2.0, baseline);
    cairo_show_text(cr, line.c_str());
    baseline += 1.4 * kSmallPrintPoints;
  }
}


}  // namespace

cv::Size board_squares(const BoardType& board) {
  // A ChArUco board's columns and rows already count squares; a chessboard's count inner corners,
  // so 9x6 gives 10 x 7 squares.
  if (board.kind == BoardType::Kind::kCharuco) return cv::Size(board.columns, board.rows);
  return cv::Size(board.columns + 1, board.rows + 1);
}

cv::Size2d paper_points(Paper paper) {
  // Letter is 8.5 x 11 inches at 72 points to the inch; A4 is converted from millimetres, giving
  // 595.276 x 841.89 points.
  return paper == Paper::kA4 ? cv::Size2d(210.0 * kPointsPerMm, 297.0 * kPointsPerMm) : cv::Size2d(612.0, 792.0);
}

std::string board_print_usage() {
  return "Usage: TarvoCam_Board [--board SPEC] [--paper a4|letter] [--square MM] FILE.pdf|FILE.png";
}

BoardPrintOptions parse_board_print_arguments(const std::vector<std::string>& arguments) {
  const std::string paper_accepted = "a4 or letter";
  const std::string square_accepted = "the square's side in millimetres, such as 25 or 22.5";
  BoardPrintOptions options;
  // Throws when the option is the last argument; otherwise it steps `i` past the value and returns
  // it, so the loop never reads the value as an argument of its own. A value starting with '-' is
  // taken as given.
  const auto value_of = [&](size_t& i, const std::string& accepted) -> const std::string& {
    if (i + 1 == arguments.size()) {
      throw EArgumentError(arguments[i] + " needs a value: " + accepted + "; " + board_print_usage());
    }
    return arguments[++i];
  };
  // Always throws, so the branches that call it need nothing after it.
  const auto refuse = [](const std::string& option, const std::string& accepted, const std::string& value) {
    throw EArgumentError(option + " takes " + accepted + ", not \"" + value + "\"; " + board_print_usage());
  };
  bool options_ended = false;
  // Options may come in any order, before or after FILE; a repeated option keeps its last value.
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // After "--" every argument is taken as FILE, so a file whose name starts with '-' can be
    // given.
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument == "--board") {
      const std::string& value = value_of(i, "a board such as 9x6 or charuco:8x6");
      // parse_board_type's result is the wording of what --board takes when the spec cannot be
      // read, and it goes into the refusal.
      const std::string expected = parse_board_type(value, options.board);
      if (!expected.empty()) refuse("--board", expected, value);
    } else if (!options_ended && argument == "--paper") {
      const std::string& value = value_of(i, paper_accepted);
      if (value == "a4" || value == "A4") {
        options.paper = Paper::kA4;
      } else if (value == "letter" || value == "Letter") {
        options.paper = Paper::kLetter;
      } else {
        refuse("--paper", paper_accepted, value);
      }
    } else if (!options_ended && argument == "--square") {
      const std::string& value = value_of(i, square_accepted);
      // read_millimetres admits "0" and "0.0", so the sign check is needed here; the least and
      // greatest squares are checked later by lay_out_board, which knows the paper.
      if (!read_millimetres(value, options.square_mm) || options.square_mm <= 0.0) {
        refuse("--square", square_accepted, value);
      }
    } else if (!options_ended && (argument == "--help" || argument == "-h")) {
      // Help does not stop parsing: a later bad argument still throws, and only the FILE may then
      // be left out.
      options.show_help = true;
    } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
      throw EArgumentError("unknown option \"" + argument + "\"; " + board_print_usage());
    } else if (!options.path.empty()) {
      throw EArgumentError("expected one FILE, got \"" + options.path + "\" and \"" + argument + "\"; " +
                           board_print_usage());
    } else if (!ends_in(argument, ".pdf") && !ends_in(argument, ".png")) {
      throw EArgumentError("FILE ends in .pdf or .png, not \"" + argument + "\"; " + board_print_usage());
    } else {
      options.path = argument;
    }
  }
  if (!options.show_help && options.path.empty()) throw EArgumentError("no FILE given; " + board_print_usage());
  return options;
}

BoardLayout lay_out_board(const BoardPrintOptions& options) {
  BoardLayout layout;
  layout.page = paper_points(options.paper);
  const cv::Size squares = board_squares(options.board);
  const cv::Size turned(squares.height, squares.width);
  const double as_named = largest_square_mm(squares, layout.page);
  const double quarter_turn = largest_square_mm(turned, layout.page);
  // The turn is taken only when it is strictly larger; a square board such as 3x3 ties and stays
  // as named.
  layout.turned = quarter_turn > as_named;
  layout.squares = layout.turned ? turned : squares;
  const double largest = std::max(as_named, quarter_turn);
  const std::string board = options.board.text() + " board on " + paper_name(options.paper);
  if (options.square_mm > 0.0) {
    // --square is checked against the larger orientation, and the message floors that size, so 25
    // on a 9x6 board on A4 names 20 mm.
    if (options.square_mm > largest) {
      throw EArgumentError("--square " + millimetres(options.square_mm) + " does not fit: a " + board +
                           " takes squares of at most " + millimetres(std::floor(largest)) + " mm; " +
                           board_print_usage());
    }
    if (options.square_mm < kSmallestSquareMm) {
      throw EArgumentError("--square takes " + millimetres(kSmallestSquareMm) + " mm or more, not " +
                           millimetres(options.square_mm) + "; " + board_print_usage());
    }
    layout.square_mm = options.square_mm;
    // The orientation as named whenever the square fits that way.
    if (layout.turned && options.square_mm <= as_named) {
      layout.turned = false;
      layout.squares = squares;
    }
  } else {
    // The default is the whole millimetre at or below the largest fit, 20 for 9x6 on A4; when that
    // falls below kSmallestSquareMm the message shows the unrounded largest.
    layout.square_mm = std::floor(largest);
    if (layout.square_mm < kSmallestSquareMm) {
      throw EArgumentError("a " + board + " takes squares of at most " + millimetres(largest) + " mm, and " +
                           millimetres(kSmallestSquareMm) + " mm is the least that prints; " + board_print_usage());
    }
  }
  layout.square_points = layout.square_mm * kPointsPerMm;
  const cv::Size2d board_points(layout.squares.width * layout.square_points,
                                layout.squares.height * layout.square_points);
  // Centred on the whole page; at this square size largest_square_mm has already kept the quiet
  // zone and the text band inside the margin.
  layout.origin = cv::Point2d((layout.page.width - board_points.width) / 2.0,
                              (layout.page.height - board_points.height) / 2.0);
  // The first line's baseline: below the quiet zone, one line's height into the band.
  layout.text_top = layout.origin.y + board_points.height + kQuietZoneSquares * layout.square_points +
                    1.5 * kSmallPrintPoints;
  return layout;
}

std::vector<std::string> small_print(const BoardPrintOptions& options, const BoardLayout& layout) {
  const BoardType& board = options.board;
  std::string option = "Calibrate with TarvoCam_Replay --board " + board.text();
  // Only a 9x6 chessboard gets the clause about TarvoCam_Calibrate.
  if (board.kind == BoardType::Kind::kChessboard && board.inner_corners() == cv::Size(9, 6)) {
    option += ", or with TarvoCam_Calibrate, which takes this board as it is";
  }
  // Counts come from the board as named, not from layout.squares, so a turned 9x6 board still
  // reads as 10 x 7 squares.
  const cv::Size squares = board_squares(board), corners = board.inner_corners();
  std::string sizes = "Squares of " + millimetres(layout.square_mm) + " mm";
  if (board.kind == BoardType::Kind::kCharuco) {
    // The marker's side is rounded to hundredths of a millimetre: 21 mm squares with a fraction of
    // 0.75 give 15.75 mm.
    sizes += ", markers of " + millimetres(std::round(layout.square_mm * board.marker_fraction * 100.0) / 100.0) +
             " mm (" + dictionary_name(board.dictionary) + ")";
  }
  sizes += "; " + std::to_string(squares.width) + " x " + std::to_string(squares.height) + " squares, " +
           std::to_string(corners.width) + " x " + std::to_string(corners.height) + " inner corners";
  return {option, sizes, "Print at 100 % (no scaling); measure a square to check."};
}

std::string board_print_summary(const BoardPrintOptions& options, const BoardLayout& layout) {
  return "Board: " + options.board.text() + ", squares of " + millimetres(layout.square_mm) + " mm, on " +
         paper_name(options.paper) + ", written to " + options.path;
}

BoardLayout write_board_print(const BoardPrintOptions& options) {
  // Layout and text come before the file is opened, so an argument error such as a square that
  // does not fit leaves no file behind.
  const BoardLayout layout = lay_out_board(options);
  const std::vector<std::string> lines = small_print(options, layout);
  const bool pdf = ends_in(options.path, ".pdf");

  OutputFile output;
  output.file = std::fopen(options.path.c_str(), "wb");
  if (output.file == nullptr) {
    throw EBoardFileError("cannot write \"" + options.path + "\": " + std::strerror(errno));
  }
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  if (pdf) {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_pdf_surface_create_for_stream(write_to_file, &output, layout.page.width, layout.page.height));
    // Fixed document facts, so that the same board makes the same file on every day.
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, "Calibration board");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "TarvoCam_Board");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
    {
      std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
      draw_page(cr.get(), options.board, layout, lines);
      cairo_show_page(cr.get());
      status = cairo_status(cr.get());
    }
    cairo_surface_finish(surface.get());
    // The context's error comes first; the surface's status is read only when drawing went well.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
  } else {
    // 300 / 72 = 4.1667 dots per point: A4's 595.276 x 841.89 points round to 2480 x 3508 dots.
    const double scale = kPngDotsPerInch / 72.0;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(std::lround(layout.page.width * scale)),
                                   static_cast<int>(std::lround(layout.page.height * scale))));
    {
      std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
      // Scaling the context lets draw_page keep working in points for both formats.
      cairo_scale(cr.get(), scale, scale);
      draw_page(cr.get(), options.board, layout, lines);
      status = cairo_status(cr.get());
    }
    // The PNG is encoded and streamed only when drawing succeeded; both surfaces are destroyed at
    // the end of their branch, before the file is closed.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_write_to_png_stream(surface.get(), write_to_file, &output);
  }
  // The file is closed on every path; bytes still buffered when the disk is full may fail only
  // here.
  const bool closed = std::fclose(output.file) == 0;
  // A close failure counts only when no write failed earlier, so the first reason is the one
  // reported.
  if (output.error_number == 0 && !closed) output.error_number = errno != 0 ? errno : EIO;
  if (output.error_number != 0 || status != CAIRO_STATUS_SUCCESS) {
    // Any failure removes the path, so no half-written file stays; an error number from the file
    // is reported in preference to cairo's status.
    std::remove(options.path.c_str());
    const std::string why =
        output.error_number != 0 ? std::strerror(output.error_number) : cairo_status_to_string(status);
    throw EBoardFileError("cannot write \"" + options.path + "\": " + why);
  }
  return layout;
}

}  // namespace tarvo
