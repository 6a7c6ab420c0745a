// The benchmark of the run's busy paths: one pass of the view collection, one pass of the
// undistortion preview, and the compaction with the calibration and its two parameter files.
// Each is the program's own code, driven through the device seam by a synthetic camera and
// windows whose waits cost nothing, and each is timed beside the bare OpenCV calls that do the
// same work on the same frames. Program and bare calls alternate round by round, in turns
// first and second, so that the drift of a shared machine falls on both alike and cancels out
// of the ratio of each round; the figures are medians over the rounds.
//
// Besides Google Benchmark's own report (the program's time per pass, with the bare time and
// the ratio as counters) it prints a compact table of all cases and the count of the heap
// allocations that a pass of the program makes beyond those of the OpenCV calls it consists of.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "allocation_counter.h"
#include "replay/collection_guide.h"
#include "replay/hands_free.h"
#include "testing/camera_conditions.h"
#include "replay/report_files.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "run/file_pair_save.h"
#include "run/point_set_store.h"
#include "run/undistortion_preview.h"
#include "run/view_capture.h"
#include "testing/run_harness.h"
#include "testing/synthetic_camera.h"
#include "trust/calibration_check.h"

namespace tarvo::bench {
namespace {

using testing::CameraModel;

// The finder's flags as the program passes them: adaptive threshold and normalisation, no
// fast pre-check.
constexpr int kFinderFlags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE;

// The board the program looks for, and the stopping rule of its corner refinement.
const cv::Size kBoard(9, 6);
const cv::TermCriteria kRefinementCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 0.01);

// What the frames of a case show.
enum class Scene { kCompleteBoard, kNoBoard, kBoardPastEdge };

// Ten frames of `scene` as `model` sees it: the board in the ten standard poses, or the
// background alone, each frame with noise of its own, as consecutive camera frames have.
std::vector<cv::Mat> render_frames(const CameraModel& model, Scene scene) {
  const std::vector<testing::BoardPose> poses = testing::standard_poses(model);
  std::vector<cv::Mat> frames;
  if (scene == Scene::kBoardPastEdge) {
    // Boards that run one to three squares past an edge, each edge in turn.
    const double square = 30.0 * std::min(model.image_size.width / 640.0, model.image_size.height / 480.0);
    for (int k = 0; k < 10; ++k) {
      testing::SceneBoard board;
      board.square_px = square;
      board.centre = cv::Point2d(0.5 * model.image_size.width, 0.5 * model.image_size.height);
      const double reach = square * (2.0 + (k % 3));
      if (k % 4 == 0) board.centre.x = reach;
      if (k % 4 == 1) board.centre.x = model.image_size.width - reach;
      if (k % 4 == 2) board.centre.y = reach - square;
      if (k % 4 == 3) board.centre.y = model.image_size.height - reach + square;
      testing::SceneCamera camera;
      camera.seed = 1 + static_cast<uint64_t>(k);
      frames.push_back(testing::render_scene(model, board, camera));
    }
    return frames;
  }
  for (size_t k = 0; k < poses.size(); ++k) {
    testing::RenderOptions options;
    options.seed = 1 + k;
    frames.push_back(scene == Scene::kCompleteBoard ? testing::render_view(model, poses[k], options)
                                                    : testing::render_empty_view(model, options));
  }
  return frames;
}

// A camera that delivers the given frames in turn and starts again after the last, for ever,
// so that the program's loops never run out of frames. Each frame is copied into the caller's
// buffer, as a capture fills it, because the program draws on the frame it is given.
class CyclingCamera : public Camera {
 public:
  explicit CyclingCamera(std::vector<cv::Mat> frames) : frames_(std::move(frames)) {}

  bool open() override { return true; }

  bool read(cv::Mat& frame) override {
    frames_[next_].copyTo(frame);
    next_ = (next_ + 1) % frames_.size();
    return true;
  }

  void release() override {}

  std::string name() const override { return "cycling camera"; }

  // Never asked: the camera delivers frames for ever.
  std::string last_frame() const override { return "it never stops"; }

 private:
  std::vector<cv::Mat> frames_;
  size_t next_ = 0;
};

// Windows that show nothing and answer every key wait at once: no key, or Y at the offer of a
// complete view when `accept_offers` is set. Without acceptance every collection pass is like
// the one before, and the waits, which pace the live loop, cost nothing here.
class SilentWindows : public WindowSystem {
 public:
  explicit SilentWindows(bool accept_offers = false) : accept_offers_(accept_offers) {}

  void named_window(const std::string&, int) override {}
  void show_image(const std::string&, const cv::Mat&) override {}
  int wait_key(KeyWait purpose, int) override { return accept_offers_ && purpose == KeyWait::kOffer ? 'Y' : kNoKey; }
  void destroy_all_windows() override {}

 private:
  bool accept_offers_;
};

// A run record wired to a cycling camera and silent windows, its console lines discarded, and
// set up as the program sets up a run.
void set_up_silent_run(CalibrationRun& run, const std::vector<cv::Mat>& frames, int console_fd,
                       bool accept_offers = false) {
  run.capture = std::make_unique<CyclingCamera>(frames);
  run.windows = std::make_unique<SilentWindows>(accept_offers);
  run.console.fd = console_fd;
  set_up_run(run);
}

// The two sides of one case. Each call of `program` or `bare` does the case's work once, on
// the side's own buffers, on the same frame as the other side's call of the same round.
class Pair {
 public:
  virtual ~Pair() = default;

  // The program's code doing the work once.
  virtual void program() = 0;
  // The bare OpenCV calls doing the same work once.
  virtual void bare() = 0;
  // Untimed preparation before each call of `program` and of `bare`.
  virtual void prepare_program() {}
  virtual void prepare_bare() {}
};

// One pass of the view collection. The bare side is the pass written with OpenCV alone: the
// same finder flags, the refinement window the program works out for the frame, the same
// draw, show and waits through the same silent windows, and the same copy of the next frame.
//
// With `guided`, the program's run draws the collection guide of TarvoCam_Replay --guide, and
// nine of the ten frames have first been accepted as views, so that the guide draws nine
// accepted boards and compares the board in view with each of them; the bare side is the same
// pass without the guide.
class CollectionPair : public Pair {
 public:
  CollectionPair(const CameraModel& model, Scene scene, int console_fd, bool guided = false, bool hands_free = false)
      : frames_(render_frames(model, scene)) {
    if (hands_free) {
      // Nine views accepted, then the board of the first held still, frame after frame: the
      // picker of TarvoCam_Replay --hands-free --auto measures its movement, estimates it and
      // compares it with the nine views on every pass, and refuses it as like view 1. Both
      // sides work on that one frame from here on.
      set_up_silent_run(run_, frames_, console_fd, /*accept_offers=*/true);
      while (run_.views_accepted < kGuidedViews) run_collection_pass(run_);
      frames_.assign(1, frames_[0]);
      run_.capture = std::make_unique<CyclingCamera>(frames_);
      run_.capture->read(run_.frame);
      run_.windows = std::make_unique<SilentWindows>();
      attach_hands_free(run_, /*draw=*/false);
    } else if (guided && scene == Scene::kCompleteBoard) {
      set_up_silent_run(run_, frames_, console_fd, /*accept_offers=*/true);
      attach_collection_guide(run_);
      while (run_.views_accepted < kGuidedViews) run_collection_pass(run_);
      run_.windows = std::make_unique<SilentWindows>();
    } else if (guided) {
      // No whole board: the guide tells why, within its budget.
      set_up_silent_run(run_, frames_, console_fd);
      attach_collection_guide(run_);
    } else {
      set_up_silent_run(run_, frames_, console_fd);
    }

    windows_ = std::make_unique<SilentWindows>();
    corners_.reserve(static_cast<size_t>(kBoard.area()));
    // The bare pass starts on the frame the program's run has in hand.
    in_hand_ = guided && !hands_free && scene == Scene::kCompleteBoard ? static_cast<size_t>(kGuidedViews) % frames_.size()
                                                                        : 0;
    frames_[in_hand_].copyTo(frame_);
    gray_.create(frame_.size(), CV_8UC1);
    // Worked out once per frame, so the bare pass refines with the program's window without
    // paying for working it out.
    for (const cv::Mat& frame : frames_) {
      std::vector<cv::Point2f> corners;
      cv::findChessboardCorners(frame, kBoard, corners, kFinderFlags);
      half_sizes_.push_back(refinement_half_size(corners, frame.size()));
    }
  }

  void program() override { run_collection_pass(run_); }

  // Views accepted before the guided pass is timed.
  static constexpr int32_t kGuidedViews = 9;

  void bare() override {
    const bool found = cv::findChessboardCorners(frame_, kBoard, corners_, kFinderFlags);
    cv::cvtColor(frame_, gray_, cv::COLOR_BGR2GRAY);
    if (!corners_.empty()) {
      const int half = half_sizes_[in_hand_];
      cv::cornerSubPix(gray_, corners_, cv::Size(half, half), cv::Size(-1, -1), kRefinementCriteria);
    }
    cv::drawChessboardCorners(frame_, kBoard, corners_, found);
    windows_->show_image(kCalibrationWindow, frame_);
    if (found && corners_.size() == static_cast<size_t>(kBoard.area())) windows_->wait_key(KeyWait::kOffer, kOfferWaitMs);
    windows_->wait_key(KeyWait::kCollectionPoll, kCollectionPollMs);
    in_hand_ = (in_hand_ + 1) % frames_.size();
    frames_[in_hand_].copyTo(frame_);
  }

 private:
  std::vector<cv::Mat> frames_;
  CalibrationRun run_;

  // The bare pass's own buffers, made once as any live loop would make them.
  std::unique_ptr<WindowSystem> windows_;
  cv::Mat frame_;
  cv::Mat gray_;
  std::vector<cv::Point2f> corners_;
  std::vector<int32_t> half_sizes_;
  size_t in_hand_ = 0;
};

// One pass of the undistortion preview, with maps of the simulated camera's true calibration,
// built by the same call the preview makes. The bare side clones, remaps, releases, shows and
// waits as the pass does.
class PreviewPair : public Pair {
 public:
  PreviewPair(const CameraModel& model, int console_fd) : frames_(render_frames(model, Scene::kCompleteBoard)) {
    set_up_silent_run(run_, frames_, console_fd);
    cv::Mat(model.camera_matrix()).convertTo(run_.loaded_camera_matrix, CV_32F);
    cv::Mat(model.distortion).convertTo(run_.loaded_distortion_coeffs, CV_32F);
    cv::initUndistortRectifyMap(run_.loaded_camera_matrix, run_.loaded_distortion_coeffs, cv::noArray(),
                                run_.loaded_camera_matrix, run_.gray_frame.size(), CV_32FC1, run_.map_x, run_.map_y);

    windows_ = std::make_unique<SilentWindows>();
    map_x_ = run_.map_x.clone();
    map_y_ = run_.map_y.clone();
    frames_[0].copyTo(frame_);
  }

  void program() override {
    if (!run_preview_pass(run_)) throw std::logic_error("the silent windows ended the preview");
  }

  void bare() override {
    frame_copy_ = frame_.clone();
    windows_->show_image(kCalibrationWindow, frame_);
    cv::remap(frame_copy_, frame_, map_x_, map_y_, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    frame_copy_.release();
    windows_->show_image(kUndistortWindow, frame_);
    windows_->wait_key(KeyWait::kPreviewPoll, kPreviewPollMs);
    in_hand_ = (in_hand_ + 1) % frames_.size();
    frames_[in_hand_].copyTo(frame_);
  }

 private:
  std::vector<cv::Mat> frames_;
  CalibrationRun run_;

  std::unique_ptr<WindowSystem> windows_;
  cv::Mat map_x_;
  cv::Mat map_y_;
  cv::Mat frame_;
  cv::Mat frame_copy_;
  size_t in_hand_ = 0;
};

// The compaction of ten accepted views and the calibration with its parameter files, in the
// current working directory. The program's run collects the ten standard views once; before
// each call its staging matrices, which the compaction releases, are restored. The bare side
// calibrates the same corners with the same flags and stopping rule, writes both files with
// OpenCV's file storage and reads them back.
class CalibrationPair : public Pair {
 public:
  CalibrationPair(const CameraModel& model, int console_fd) : image_size_(model.image_size) {
    const std::vector<cv::Mat> frames = render_frames(model, Scene::kCompleteBoard);
    set_up_silent_run(run_, frames, console_fd, /*accept_offers=*/true);
    collect_views(run_);
    staged_image_points_ = run_.staged_image_points.clone();
    staged_object_points_ = run_.staged_object_points.clone();
    staged_point_counts_ = run_.staged_point_counts.clone();

    // The bare side starts from the very corners the program recorded.
    for (int32_t view = 0; view < run_.views_accepted; ++view) {
      std::vector<cv::Point2f> image_view;
      for (int32_t k = 0; k < run_.corners_per_view; ++k) {
        const int32_t row = view * run_.corners_per_view + k;
        image_view.emplace_back(staged_image_points_.at<float>(row, 0), staged_image_points_.at<float>(row, 1));
      }
      image_views_.push_back(image_view);
      object_views_.push_back(testing::board_points());
    }
  }

  void prepare_program() override {
    staged_image_points_.copyTo(run_.staged_image_points);
    staged_object_points_.copyTo(run_.staged_object_points);
    staged_point_counts_.copyTo(run_.staged_point_counts);
  }

  void program() override {
    compact_points(run_);
    calibrate_and_store(run_);
  }

  void bare() override {
    cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON);
    bare_error_ = cv::calibrateCamera(object_views_, image_views_, image_size_, camera_matrix, distortion_coeffs,
                                      cv::noArray(), cv::noArray(), cv::CALIB_FIX_ASPECT_RATIO, criteria);
    camera_matrix.convertTo(camera_matrix, CV_32F);
    distortion_coeffs.reshape(1, 5).convertTo(distortion_coeffs, CV_32F);
    {
      cv::FileStorage intrinsics(kIntrinsicsFile, cv::FileStorage::WRITE);
      intrinsics << "Tarvo_Intrinsics" << camera_matrix;
      cv::FileStorage distortion(kDistortionFile, cv::FileStorage::WRITE);
      distortion << "Tarvo_Distortion" << distortion_coeffs;
    }
    cv::Mat loaded_camera_matrix;
    cv::Mat loaded_distortion_coeffs;
    cv::FileStorage(kIntrinsicsFile, cv::FileStorage::READ).getFirstTopLevelNode() >> loaded_camera_matrix;
    cv::FileStorage(kDistortionFile, cv::FileStorage::READ).getFirstTopLevelNode() >> loaded_distortion_coeffs;
    loaded_camera_matrix.convertTo(loaded_camera_matrix_, CV_32F);
    loaded_distortion_coeffs.convertTo(loaded_distortion_coeffs_, CV_32F);
  }

  // The RMS reprojection errors of the last calibration of each side; equal when both sides
  // really did the same calibration.
  double program_error() const { return run_.reprojection_error; }
  double bare_error() const { return bare_error_; }

 private:
  cv::Size image_size_;
  CalibrationRun run_;
  cv::Mat staged_image_points_;
  cv::Mat staged_object_points_;
  cv::Mat staged_point_counts_;

  std::vector<std::vector<cv::Point2f>> image_views_;
  std::vector<std::vector<cv::Point3f>> object_views_;
  double bare_error_ = 0.0;
  cv::Mat loaded_camera_matrix_;
  cv::Mat loaded_distortion_coeffs_;
};

// The calibration as the program makes it, asking for the views' poses and judging whether the
// views determine the camera, beside the calibration alone: the price of the judgement.
class ViewJudgementPair : public Pair {
 public:
  explicit ViewJudgementPair(const CameraModel& model) : image_size_(model.image_size) {
    for (const testing::BoardPose& pose : testing::standard_poses(model)) {
      cv::Mat image_view(testing::true_corners(model, pose), true);
      image_views_.push_back(image_view.reshape(2, static_cast<int>(image_view.total())));
      object_views_.push_back(cv::Mat(testing::board_points(), true));
    }
  }

  void program() override {
    cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    const double rms = calibrate_views(object_views_, image_views_, image_size_, camera_matrix, distortion_coeffs,
                                       rvecs, tvecs);
    require_views_determine_camera(
        measure_view_support(object_views_, rvecs, tvecs, camera_matrix, distortion_coeffs, rms),
        static_cast<int>(object_views_.size()));
  }

  void bare() override {
    cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
    cv::calibrateCamera(object_views_, image_views_, image_size_, camera_matrix, distortion_coeffs, cv::noArray(),
                        cv::noArray(), cv::CALIB_FIX_ASPECT_RATIO, criteria());
  }

 private:
  static cv::TermCriteria criteria() {
    return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON);
  }

  cv::Size image_size_;
  std::vector<cv::Mat> image_views_;
  std::vector<cv::Mat> object_views_;
};

// The calibration report of TarvoCam_Replay --report (its figures, its page, both files
// written) beside the calibration it reports on: what the report adds to a run that asks for it.
class ReportPair : public Pair {
 public:
  explicit ReportPair(const CameraModel& model) {
    CalibrationResult& result = run_.calibration;
    result.image_size = model.image_size;
    const std::vector<testing::BoardPose> poses = testing::standard_poses(model);
    for (size_t k = 0; k < poses.size(); ++k) {
      // Rendered and found as the run finds them, so that the residuals are a real run's.
      testing::RenderOptions options;
      options.seed = 1 + k;
      cv::Mat gray;
      cv::cvtColor(testing::render_view(model, poses[k], options), gray, cv::COLOR_BGR2GRAY);
      std::vector<cv::Point2f> corners;
      if (!cv::findChessboardCorners(gray, kBoard, corners, kFinderFlags)) {
        throw std::runtime_error("the report case's board was not found");
      }
      cv::cornerSubPix(gray, corners, cv::Size(5, 5), cv::Size(-1, -1), kRefinementCriteria);
      result.image_views.push_back(cv::Mat(corners, true));
      result.object_views.push_back(cv::Mat(testing::board_points(), true));
    }
    calibrate();
    result.support = measure_view_support(result.object_views, result.rvecs, result.tvecs, result.camera_matrix,
                                          result.distortion_coeffs, result.rms);
    result.stage = CalibrationResult::Stage::kSaved;
  }

  void program() override { write_calibration_report("report", run_, nullptr); }

  void bare() override { calibrate(); }

 private:
  void calibrate() {
    CalibrationResult& result = run_.calibration;
    result.camera_matrix = cv::Mat::eye(3, 3, CV_64F);
    result.distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
    result.rms = calibrate_views(result.object_views, result.image_views, result.image_size, result.camera_matrix,
                                 result.distortion_coeffs, result.rvecs, result.tvecs);
  }

  CalibrationRun run_;
};

// The parameter-file part of the calibration case alone: the program renders both files,
// writes them as a pair (each synced before the renames, the directory synced after) and
// reads them back; the bare side writes and reads them with OpenCV's file storage, which
// syncs nothing. The difference is the price of a pair that survives a crash intact.
class ParameterFilesPair : public Pair {
 public:
  ParameterFilesPair() {
    camera_matrix_ = cv::Mat::eye(3, 3, CV_32F);
    distortion_coeffs_ = cv::Mat::zeros(5, 1, CV_32F);
  }

  void program() override {
    write_file_pair(kIntrinsicsFile, render_matrix_xml("Tarvo_Intrinsics", camera_matrix_), kDistortionFile,
                    render_matrix_xml("Tarvo_Distortion", distortion_coeffs_));
    loaded_camera_matrix_ = read_parameter_matrix(kIntrinsicsFile, 3, 3);
    loaded_distortion_coeffs_ = read_parameter_matrix(kDistortionFile, 5, 1);
  }

  void bare() override {
    {
      cv::FileStorage intrinsics(kIntrinsicsFile, cv::FileStorage::WRITE);
      intrinsics << "Tarvo_Intrinsics" << camera_matrix_;
      cv::FileStorage distortion(kDistortionFile, cv::FileStorage::WRITE);
      distortion << "Tarvo_Distortion" << distortion_coeffs_;
    }
    cv::Mat loaded_camera_matrix;
    cv::Mat loaded_distortion_coeffs;
    cv::FileStorage(kIntrinsicsFile, cv::FileStorage::READ).getFirstTopLevelNode() >> loaded_camera_matrix;
    cv::FileStorage(kDistortionFile, cv::FileStorage::READ).getFirstTopLevelNode() >> loaded_distortion_coeffs;
    loaded_camera_matrix.convertTo(loaded_camera_matrix_, CV_32F);
    loaded_distortion_coeffs.convertTo(loaded_distortion_coeffs_, CV_32F);
  }

 private:
  cv::Mat camera_matrix_;
  cv::Mat distortion_coeffs_;
  cv::Mat loaded_camera_matrix_;
  cv::Mat loaded_distortion_coeffs_;
};

// Not the program against bare calls but the finder alone on frames with no board, as the
// program calls it and with the fast pre-check added, to show what paces the live loop.
class FinderPair : public Pair {
 public:
  explicit FinderPair(const CameraModel& model) : frames_(render_frames(model, Scene::kNoBoard)) {
    corners_.reserve(static_cast<size_t>(kBoard.area()));
  }

  void program() override { find(kFinderFlags); }
  void bare() override { find(kFinderFlags | cv::CALIB_CB_FAST_CHECK); }

 private:
  void find(int flags) {
    cv::findChessboardCorners(frames_[in_hand_], kBoard, corners_, flags);
    in_hand_ = (in_hand_ + 1) % frames_.size();
  }

  std::vector<cv::Mat> frames_;
  std::vector<cv::Point2f> corners_;
  size_t in_hand_ = 0;
};

// Seconds that one call of `work` takes, by the steady clock.
template <typename Work>
double seconds_of(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value below which the fraction `q` of `values` lies, by linear interpolation.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const size_t below = static_cast<size_t>(position);
  const size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (position - static_cast<double>(below)) * (values[above] - values[below]);
}

// One case of the benchmark: its pair, how many rounds to time, and the times of the rounds
// run so far.
struct Case {
  // Google Benchmark's name of the case and the table's.
  std::string name;
  std::string label;
  std::unique_ptr<Pair> pair;
  // A reference case compares two ways of calling OpenCV, not the program with bare calls.
  bool reference = false;
  int64_t rounds = 0;
  std::vector<double> program_seconds;
  std::vector<double> bare_seconds;

  // Times one round: both sides once, the program first in even rounds and second in odd
  // ones, so that neither side always runs on caches or clocks left by the other.
  void time_round() {
    const bool program_first = program_seconds.size() % 2 == 0;
    double program_time = 0.0;
    double bare_time = 0.0;
    auto time_program = [&] {
      pair->prepare_program();
      program_time = seconds_of([&] { pair->program(); });
    };
    auto time_bare = [&] {
      pair->prepare_bare();
      bare_time = seconds_of([&] { pair->bare(); });
    };
    if (program_first) {
      time_program();
      time_bare();
    } else {
      time_bare();
      time_program();
    }
    program_seconds.push_back(program_time);
    bare_seconds.push_back(bare_time);
  }

  // The ratio program / bare of each round: the drift that a round shares cancels in it.
  std::vector<double> ratios() const {
    std::vector<double> result;
    for (size_t i = 0; i < program_seconds.size(); ++i) result.push_back(program_seconds[i] / bare_seconds[i]);
    return result;
  }
};

// Runs the rounds of a case as Google Benchmark's iterations, the program's time as the
// iteration's time, and leaves the medians as counters: Google Benchmark's own time is a
// mean, which a few rounds disturbed by the rest of the machine pull far off.
void run_case(benchmark::State& state, Case* c) {
  for (auto _ : state) {
    c->time_round();
    state.SetIterationTime(c->program_seconds.back());
  }
  state.counters["program_ms"] = quantile(c->program_seconds, 0.5) * 1e3;
  state.counters["bare_ms"] = quantile(c->bare_seconds, 0.5) * 1e3;
  state.counters["ratio"] = quantile(c->ratios(), 0.5);
}

// Heap allocations of one side's call, through the global operator new on any thread.
template <typename Work>
uint64_t allocations_of(Work&& work) {
  const uint64_t before = allocations_so_far();
  work();
  return allocations_so_far() - before;
}

// Allocations per pass of a pass case, program and bare, over several rounds.
struct AllocationCount {
  std::string label;
  uint64_t program_least = UINT64_MAX;
  uint64_t program_most = 0;
  uint64_t bare_least = UINT64_MAX;
  uint64_t bare_most = 0;
  int64_t own_least = INT64_MAX;
  int64_t own_most = INT64_MIN;
};

// Counts the allocations of `rounds` rounds of `c`, each round both sides on the same frame.
AllocationCount count_allocations(Case& c, int rounds) {
  AllocationCount count;
  count.label = c.label;
  for (int round = 0; round < rounds; ++round) {
    uint64_t program = 0;
    uint64_t bare = 0;
    if (round % 2 == 0) {
      program = allocations_of([&] { c.pair->program(); });
      bare = allocations_of([&] { c.pair->bare(); });
    } else {
      bare = allocations_of([&] { c.pair->bare(); });
      program = allocations_of([&] { c.pair->program(); });
    }
    const int64_t own = static_cast<int64_t>(program) - static_cast<int64_t>(bare);
    count.program_least = std::min(count.program_least, program);
    count.program_most = std::max(count.program_most, program);
    count.bare_least = std::min(count.bare_least, bare);
    count.bare_most = std::max(count.bare_most, bare);
    count.own_least = std::min(count.own_least, own);
    count.own_most = std::max(count.own_most, own);
  }
  return count;
}

// "a" or "a..b" for a range of counts.
template <typename T>
std::string range_text(T least, T most) {
  return least == most ? std::to_string(least) : std::to_string(least) + ".." + std::to_string(most);
}

// Prints the compact table of all cases that ran: the medians of both sides and of the
// per-round ratio with its spread, the program's cases first and the reference cases apart.
void print_timing_table(const std::vector<std::unique_ptr<Case>>& cases) {
  std::printf("\nMedians over the rounds; ratio = median of the per-round ratios program / bare, with its\n"
              "interquartile range.\n\n");
  std::printf("%-46s %11s %11s %7s %15s %7s\n", "case", "program ms", "bare ms", "ratio", "ratio p25..p75",
              "rounds");
  for (const auto& c : cases) {
    if (c->reference || c->program_seconds.empty()) continue;
    const std::vector<double> ratios = c->ratios();
    std::printf("%-46s %11.3f %11.3f %7.3f %7.3f..%-6.3f %7zu\n", c->label.c_str(),
                quantile(c->program_seconds, 0.5) * 1e3, quantile(c->bare_seconds, 0.5) * 1e3,
                quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75), ratios.size());
  }
  // The guide diagnoses a frame without the board only while its budget allows, so its price
  // falls on some rounds and not on others: the median of the ratios hides it, the ratio of
  // the sums shows it.
  std::printf("\nThe guide on frames without the whole board: the sums over all rounds, program / bare.\n\n");
  std::printf("%-46s %11s %11s %7s\n", "case", "program s", "bare s", "ratio");
  for (const auto& c : cases) {
    if (c->reference || c->program_seconds.empty() || c->name.find("guide_on/") == std::string::npos ||
        c->name.find("complete_board") != std::string::npos) {
      continue;
    }
    double program = 0.0, bare = 0.0;
    for (double seconds : c->program_seconds) program += seconds;
    for (double seconds : c->bare_seconds) bare += seconds;
    if (bare > 0.0) std::printf("%-46s %11.3f %11.3f %7.3f\n", c->label.c_str(), program, bare, program / bare);
  }
  std::printf("\nFor reference, not program beside bare: two ways of doing one thing, the first as the\n"
              "program does it:\n\n");
  std::printf("%-46s %11s %11s %7s %15s %7s\n", "case", "first ms", "second ms", "ratio", "ratio p25..p75",
              "rounds");
  for (const auto& c : cases) {
    if (!c->reference || c->program_seconds.empty()) continue;
    const std::vector<double> ratios = c->ratios();
    // Ratios near 1 (a small price, such as the views' judgement) need the digits that tell it.
    const int digits = quantile(ratios, 0.5) < 10.0 ? 3 : 1;
    std::printf("%-46s %11.3f %11.3f %7.*f %7.*f..%-6.*f %7zu\n", c->label.c_str(),
                quantile(c->program_seconds, 0.5) * 1e3, quantile(c->bare_seconds, 0.5) * 1e3, digits,
                quantile(ratios, 0.5), digits, quantile(ratios, 0.25), digits, quantile(ratios, 0.75),
                ratios.size());
  }
}

// Prints the allocation counts of the pass cases, program, bare and their difference.
void print_allocation_table(const std::vector<AllocationCount>& counts, int rounds) {
  std::printf("\nHeap allocations per pass (global operator new, any thread), least..most over %d rounds;\n"
              "the program's own = program - bare on the same frame.\n\n",
              rounds);
  std::printf("%-46s %12s %12s %14s\n", "case", "program", "bare", "program's own");
  for (const AllocationCount& count : counts) {
    std::printf("%-46s %12s %12s %14s\n", count.label.c_str(),
                range_text(count.program_least, count.program_most).c_str(),
                range_text(count.bare_least, count.bare_most).c_str(),
                range_text(count.own_least, count.own_most).c_str());
  }
}

// True when Google Benchmark's filter (--benchmark_filter) selects the case `name`: a regular
// expression found in the name, or, after a leading '-', one that is not. Cases not selected
// are not even set up, so that one case can be measured again quickly.
bool selected(const std::string& name) {
  std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.empty() || filter == "all") return true;
  const bool negative = filter[0] == '-';
  if (negative) filter.erase(0, 1);
  return std::regex_search(name, std::regex(filter)) != negative;
}

// Reads and removes --pair_seconds=S, the time a case's rounds should take (both sides
// together); Google Benchmark must not see it.
double take_pair_seconds(int& argc, char** argv) {
  double seconds = 4.0;
  const char* const prefix = "--pair_seconds=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
      seconds = std::atof(argv[i] + std::strlen(prefix));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return seconds;
}

// Sets up the selected cases, warms them up and sizes them, counts the allocations of the
// passes, runs the timed rounds through Google Benchmark and prints the tables.
int run_benchmark(int argc, char** argv) {
  const double pair_seconds = take_pair_seconds(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const int console_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (console_fd < 0) throw std::runtime_error("cannot open /dev/null");
  // The parameter files of the calibration case go here, and are removed at the end.
  testing::ScopedWorkingDirectory working_directory;

  std::vector<std::unique_ptr<Case>> cases;
  // The pair is made only for a selected case: setting one up renders its frames.
  auto add = [&](std::string name, std::string label, auto make_pair, bool reference = false) {
    if (!selected(name)) return;
    auto c = std::make_unique<Case>();
    c->name = std::move(name);
    c->label = std::move(label);
    c->pair = make_pair();
    c->reference = reference;
    cases.push_back(std::move(c));
  };
  struct Size {
    const char* name;
    CameraModel model;
  } const sizes[] = {{"640x480", testing::model_640x480()}, {"1280x720", testing::model_1280x720()}};
  for (const Size& size : sizes) {
    add(std::string("collection_pass/complete_board/") + size.name,
        std::string("collection pass, complete board, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kCompleteBoard, console_fd); });
    add(std::string("collection_pass/no_board/") + size.name, std::string("collection pass, no board, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kNoBoard, console_fd); });
    add(std::string("collection_pass/guide_on/complete_board/") + size.name,
        std::string("collection pass, guide on, 9 views, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kCompleteBoard, console_fd, true); });
    add(std::string("collection_pass/guide_on/no_board/") + size.name,
        std::string("collection pass, guide on, no board, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kNoBoard, console_fd, true); });
    add(std::string("collection_pass/hands_free/board_held_still/") + size.name,
        std::string("collection pass, hands-free, 9 views, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kCompleteBoard, console_fd, false, true); });
    add(std::string("collection_pass/board_past_edge/") + size.name,
        std::string("collection pass, board past an edge, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kBoardPastEdge, console_fd); });
    add(std::string("collection_pass/guide_on/board_past_edge/") + size.name,
        std::string("collection pass, guide on, board past an edge, ") + size.name,
        [&] { return std::make_unique<CollectionPair>(size.model, Scene::kBoardPastEdge, console_fd, true); });
  }
  for (const Size& size : sizes) {
    add(std::string("preview_pass/") + size.name, std::string("preview pass, ") + size.name,
        [&] { return std::make_unique<PreviewPair>(size.model, console_fd); });
  }
  add("compact_and_calibrate/10_views/640x480", "compact + calibrate + files, 10 views, 640x480",
      [&] { return std::make_unique<CalibrationPair>(testing::model_640x480(), console_fd); });
  // Not a pass of the program beside the same bare work: the program's pair write syncs to
  // disk, cv::FileStorage alone does not (docs/performance.md).
  add("reference/parameter_files/write_pair_and_read_back", "files: synced pair / FileStorage alone",
      [] { return std::make_unique<ParameterFilesPair>(); }, /*reference=*/true);
  add("reference/view_judgement/10_views/640x480", "calibration: judged / alone, 640x480",
      [] { return std::make_unique<ViewJudgementPair>(testing::model_640x480()); }, /*reference=*/true);
  add("reference/report/10_views/640x480", "report: PNG + YAML / calibration, 640x480",
      [] { return std::make_unique<ReportPair>(testing::model_640x480()); }, /*reference=*/true);
  for (const Size& size : sizes) {
    add(std::string("reference/finder_no_board/") + size.name,
        std::string("finder, no board: flags 3 / +fast, ") + size.name,
        [&] { return std::make_unique<FinderPair>(size.model); }, /*reference=*/true);
  }

  // Warm-up: OpenCV's thread pool, lazily built tables and the caches settle in the first
  // rounds. The last warm-up round sizes the case.
  for (auto& c : cases) {
    for (int i = 0; i < 4; ++i) c->time_round();
    const double round_seconds = c->program_seconds.back() + c->bare_seconds.back();
    c->rounds = std::clamp<int64_t>(std::llround(pair_seconds / round_seconds), 31, 1001);
    c->program_seconds.clear();
    c->bare_seconds.clear();
  }

  // One round for each of the ten frames.
  constexpr int kAllocationRounds = 10;
  std::vector<AllocationCount> allocation_counts;
  for (auto& c : cases) {
    if (c->name.rfind("collection_pass/", 0) == 0 || c->name.rfind("preview_pass/", 0) == 0) {
      allocation_counts.push_back(count_allocations(*c, kAllocationRounds));
    }
  }

  for (auto& c : cases) {
    benchmark::RegisterBenchmark(c->name.c_str(), run_case, c.get())
        ->UseManualTime()
        ->Iterations(c->rounds)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();

  print_timing_table(cases);
  print_allocation_table(allocation_counts, kAllocationRounds);
  for (const auto& c : cases) {
    if (const auto* calibration = dynamic_cast<const CalibrationPair*>(c->pair.get())) {
      std::printf("\nRMS reprojection error of the last calibration: program %.9f, bare %.9f\n",
                  calibration->program_error(), calibration->bare_error());
    }
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  close(console_fd);
  return 0;
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) { return tarvo::bench::run_benchmark(argc, argv); }
