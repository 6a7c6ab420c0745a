// The save of the parameter pair: a step that fails, and the process interrupted or a second
// run saving in the same directory. strace makes each of these happen at a chosen system call:
// it sends a signal at the k-th rename, fails a rename or a write, or slows every rename. The
// tables run the save alone, in a scenario of this test binary; TarvoCam_Replay --auto on a
// short recording shows each behaviour once in the whole program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "run/file_pair_save.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"
#include "testing/shared_recording.h"

namespace tarvo {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::read_file;
using testing::run_process;
using testing::TemporaryDirectory;

constexpr const char* kOldIntrinsics = "old intrinsics\n";
constexpr const char* kOldDistortion = "old distortion\n";

// The full path of strace, or "" where it is not installed.
std::string strace_program() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/strace";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Skips the test, saying why, where strace is missing.
#define SKIP_WITHOUT_STRACE()                                                                              \
  if (strace_program().empty()) GTEST_SKIP() << "strace is not installed (scripts/install_dependencies.sh " \
                                                "installs it)"

// The path of this test binary, which runs the scenarios.
std::string test_binary() {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<size_t>(length)) : "";
}

// The pair that the scenario "save_pair" saves.
cv::Mat scenario_camera() { return (cv::Mat_<float>(3, 3) << 576.25f, 0, 322.125f, 0, 576.25f, 236.5f, 0, 0, 1); }
cv::Mat scenario_distortion() { return (cv::Mat_<float>(5, 1) << -0.25f, 0.09f, 0.0006f, -0.0004f, 1e-7f); }

// The save alone, as a run does it after the RMS line, with its failure line on standard
// output and its exit status.
const testing::ScenarioRegistration kSavePair("save_pair", [](const std::vector<std::string>&) {
  prepare_process();
  CalibrationRun run;
  run.console.fd = 1;
  run.camera_matrix = scenario_camera();
  run.distortion_coeffs = scenario_distortion();
  try {
    store_parameter_files(run);
  } catch (...) {
    return report_failure(run, std::current_exception());
  }
  return 0;
});

// Two texts, one per parameter file.
struct Pair {
  std::string intrinsics;
  std::string distortion;
};

const Pair kOldPair{kOldIntrinsics, kOldDistortion};

// The texts of the pair that the scenario "save_pair" saves.
Pair scenario_pair() {
  return {render_matrix_xml("Tarvo_Intrinsics", scenario_camera()),
          render_matrix_xml("Tarvo_Distortion", scenario_distortion())};
}

// Puts `pair` under the two names in `work`.
void write_pair(const TemporaryDirectory& work, const Pair& pair) {
  std::ofstream(work / kIntrinsicsFile, std::ios::binary) << pair.intrinsics;
  std::ofstream(work / kDistortionFile, std::ios::binary) << pair.distortion;
}

// What each name holds: "old", "new", "missing", or "other" for anything else.
std::string name_state(const std::string& path, const std::string& old_text, const std::string& new_text) {
  if (access(path.c_str(), F_OK) != 0) return "missing";
  const std::string text = read_file(path);
  if (text == old_text) return "old";
  return text == new_text ? "new" : "other";
}

// The state of the pair as "INTRINSICS+DISTORTION", such as "old+old" or "new+missing".
std::string pair_state(const TemporaryDirectory& work, const Pair& new_pair) {
  return name_state(work / kIntrinsicsFile, kOldIntrinsics, new_pair.intrinsics) + "+" +
         name_state(work / kDistortionFile, kOldDistortion, new_pair.distortion);
}

// The old pair, the new pair, or a pair with a name missing: never a new file beside an old
// one, and nothing else under the names.
bool is_never_mixed(const std::string& state) {
  static const std::regex allowed("old\\+old|new\\+new|missing\\+(old|new|missing)|(old|new)\\+missing");
  return std::regex_match(state, allowed);
}

// The names in `directory` that begin with a dot.
std::vector<std::string> hidden_files(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : testing::directory_names(directory)) {
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// Runs `command` under strace with `strace_options`, in the directory `work`, and waits.
ChildResult run_under_strace(const std::vector<std::string>& strace_options, const std::vector<std::string>& command,
                             const std::string& work) {
  std::vector<std::string> argv = {strace_program(), "-f", "-qq"};
  argv.insert(argv.end(), strace_options.begin(), strace_options.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  ChildOptions options;
  options.cwd = work;
  options.timeout_seconds = 120;
  // The leak checker of a sanitized build refuses to run under a tracer and fails the exit.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  options.set_env = {std::string("ASAN_OPTIONS=") + (sanitizer_options != nullptr ? sanitizer_options : "") +
                     ":detect_leaks=0"};
  return run_process(argv, options);
}

// The command that runs the save alone.
std::vector<std::string> save_pair_command() { return {test_binary(), "--child=save_pair"}; }

// A short recording in `directory`: the shared recording's ten complete views and one preview
// frame, as frame_000.png to frame_010.png; each frame mirrored when `mirrored`, which
// calibrates to another pair. Returns its SOURCE.
std::string write_short_recording(const TemporaryDirectory& directory, bool mirrored = false) {
  for (int i = 0; i <= 10; ++i) {
    char from[64], to[64];
    std::snprintf(from, sizeof from, "/frame_%03d.png", i + 3);
    std::snprintf(to, sizeof to, "frame_%03d.png", i);
    const std::string source = testing::shared_recording_directory() + from;
    if (mirrored) {
      cv::Mat frame = cv::imread(source);
      cv::flip(frame, frame, 1);
      cv::imwrite(directory / to, frame);
    } else {
      std::filesystem::copy_file(source, directory / to);
    }
  }
  return directory / "frame_%03d.png";
}

// The command that replays `source` without windows.
std::vector<std::string> replay_command(const std::string& source) { return {TARVO_REPLAY_BIN, "--auto", source}; }

TEST(ParameterPairSave, AFailedWriteReplacesNeitherFile) {
  testing::ScopedWorkingDirectory directory;
  std::ofstream(kIntrinsicsFile) << "old intrinsics";
  // The second file cannot be replaced: the first must not be either.
  ASSERT_EQ(mkdir(kDistortionFile, 0755), 0);
  try {
    write_file_pair(kIntrinsicsFile, "new intrinsics", kDistortionFile, "new distortion");
    ADD_FAILURE() << "no failure";
  } catch (const EParameterFileError& e) {
    EXPECT_EQ(e.message(), "cannot replace \"Tarvo_Distortion.xml\": Is a directory");
  }
  EXPECT_EQ(read_file(kIntrinsicsFile), "old intrinsics");
  // No temporary or backup file is left behind.
  EXPECT_EQ(testing::directory_names("."), std::vector<std::string>({kDistortionFile, kIntrinsicsFile}));

  // With no old first file, the new one is removed again.
  ASSERT_EQ(unlink(kIntrinsicsFile), 0);
  EXPECT_THROW(write_file_pair(kIntrinsicsFile, "new intrinsics", kDistortionFile, "new distortion"),
               EParameterFileError);
  EXPECT_NE(access(kIntrinsicsFile, F_OK), 0);
}

TEST(ParameterPairSave, ATerminationSignalDuringTheSaveEndsTheProcessRightAfterTheSaveIsComplete) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    int signal;
    int rename;
  } cases[] = {{SIGINT, 1}, {SIGINT, 2}, {SIGINT, 3}, {SIGINT, 4}, {SIGTERM, 2}, {SIGHUP, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " at rename " + std::to_string(c.rename));
    TemporaryDirectory work;
    write_pair(work, kOldPair);
    ChildResult child = run_under_strace(
        {"-o", "/dev/null", "-e", "trace=rename",
         "-e", "inject=rename:signal=" + std::to_string(c.signal) + ":when=" + std::to_string(c.rename)},
        save_pair_command(), work.path());
    EXPECT_EQ(child.signal, c.signal) << child.out << child.err;
    EXPECT_EQ(pair_state(work, scenario_pair()), "new+new");
    EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
  }
}

TEST(ParameterPairSave, ASignalThatTheParentIgnoredStaysIgnored) {
  SKIP_WITHOUT_STRACE();
  TemporaryDirectory work;
  write_pair(work, kOldPair);
  std::vector<std::string> command = {"/usr/bin/env", "--ignore-signal=HUP"};
  for (const std::string& argument : save_pair_command()) command.push_back(argument);
  ChildResult child = run_under_strace(
      {"-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:signal=SIGHUP:when=2"}, command, work.path());
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  EXPECT_EQ(pair_state(work, scenario_pair()), "new+new");
  EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
}

TEST(ParameterPairSave, AKillAtAnyRenameLeavesNoMixedPairAndTheNextSaveRemovesTheLeftovers) {
  SKIP_WITHOUT_STRACE();
  for (int rename = 1; rename <= 4; ++rename) {
    SCOPED_TRACE("SIGKILL at rename " + std::to_string(rename));
    TemporaryDirectory work;
    write_pair(work, kOldPair);
    ChildResult child = run_under_strace(
        {"-o", "/dev/null", "-e", "trace=rename", "-e", "inject=rename:signal=SIGKILL:when=" + std::to_string(rename)},
        save_pair_command(), work.path());
    EXPECT_EQ(child.signal, SIGKILL) << child.out << child.err;
    const std::string state = pair_state(work, scenario_pair());
    EXPECT_TRUE(is_never_mixed(state)) << state;

    ChildOptions options;
    options.cwd = work.path();
    ChildResult next = testing::run_scenario("save_pair", {}, options);
    EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
    EXPECT_EQ(pair_state(work, scenario_pair()), "new+new");
    EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
  }
}

TEST(ParameterPairSave, AFailedRenameWhereHardLinksAreRefusedPutsBackTheOldPair) {
  SKIP_WITHOUT_STRACE();
  struct Case {
    bool old_pair;
    int rename;
    const char* line;
  } cases[] = {
      {true, 1, "EParameterFileError: cannot replace \"Tarvo_Intrinsics.xml\": Input/output error\r\n"},
      {true, 2, "EParameterFileError: cannot replace \"Tarvo_Distortion.xml\": Input/output error\r\n"},
      {true, 3, "EParameterFileError: cannot replace \"Tarvo_Intrinsics.xml\": Input/output error\r\n"},
      {true, 4, "EParameterFileError: cannot replace \"Tarvo_Distortion.xml\": Input/output error\r\n"},
      // Without an old pair the new first file, already in place, goes again.
      {false, 2, "EParameterFileError: cannot replace \"Tarvo_Distortion.xml\": Input/output error\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old_pair ? "old pair" : "no old pair") + ", rename " + std::to_string(c.rename) +
                 " fails");
    TemporaryDirectory work;
    if (c.old_pair) write_pair(work, kOldPair);
    ChildResult child = run_under_strace({"-o", "/dev/null", "-e", "trace=rename,link,linkat", "-e",
                                          "inject=link,linkat:error=EPERM", "-e",
                                          "inject=rename:error=EIO:when=" + std::to_string(c.rename)},
                                         save_pair_command(), work.path());
    EXPECT_EQ(child.exit_status, 1) << child.err;
    EXPECT_EQ(child.out, c.line);
    EXPECT_EQ(pair_state(work, scenario_pair()), c.old_pair ? "old+old" : "missing+missing");
    EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
  }
}

// What the replay of each recording saves when it runs alone.
Pair pair_saved_alone(const std::string& source) {
  TemporaryDirectory work;
  ChildOptions options;
  options.cwd = work.path();
  ChildResult child = run_process(replay_command(source), options);
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  return {read_file(work / kIntrinsicsFile), read_file(work / kDistortionFile)};
}

// The replay program, interrupted or failing at one rename of the save: the same promises as
// the save alone.
TEST(ParameterPairSave, TheReplayProgramKeepsThePairPromiseWhenInterruptedOrFailing) {
  SKIP_WITHOUT_STRACE();
  TemporaryDirectory recording;
  const std::string source = write_short_recording(recording);
  const Pair new_pair = pair_saved_alone(source);
  const std::string rms = "RMS: 0\\.[0-9]{6}\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> strace_options;
    int signal;
    int exit_status;
    // The end of standard output, a regular expression.
    std::string tail;
    // The pair's state; "" for any state that is never mixed.
    const char* state;
    bool hidden_files_allowed;
  } cases[] = {
      {"SIGINT at rename 2", {"-e", "inject=rename:signal=SIGINT:when=2"}, SIGINT, -1, rms, "new+new", false},
      {"SIGKILL at rename 3", {"-e", "inject=rename:signal=SIGKILL:when=3"}, SIGKILL, -1, rms, "", true},
      {"rename 4 fails, hard links refused",
       {"-e", "inject=link,linkat:error=EPERM", "-e", "inject=rename:error=EIO:when=4"},
       0, 1, rms + "EParameterFileError: cannot replace \"Tarvo_Distortion.xml\": Input/output error\r\n", "old+old",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryDirectory work;
    write_pair(work, kOldPair);
    std::vector<std::string> strace_options = {"-o", "/dev/null", "-e", "trace=rename,link,linkat"};
    strace_options.insert(strace_options.end(), c.strace_options.begin(), c.strace_options.end());
    ChildResult child = run_under_strace(strace_options, replay_command(source), work.path());
    EXPECT_EQ(child.signal, c.signal) << child.err;
    EXPECT_EQ(child.exit_status, c.exit_status) << child.err;
    EXPECT_TRUE(std::regex_match(child.out, std::regex("[\\s\\S]*Calculating...\r\n" + c.tail))) << child.out;
    const std::string state = pair_state(work, new_pair);
    if (*c.state != '\0') {
      EXPECT_EQ(state, c.state);
    } else {
      EXPECT_TRUE(is_never_mixed(state)) << state;
    }
    if (!c.hidden_files_allowed) {
      EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
    }
  }
}

TEST(ParameterPairSave, TheSecondTemporaryFileFailingToBeWrittenLeavesTheOldPairAndNoTemporaryFile) {
  SKIP_WITHOUT_STRACE();
  TemporaryDirectory recording;
  const std::string source = write_short_recording(recording);
  TemporaryDirectory work;
  write_pair(work, kOldPair);
  const std::string second_temporary = std::filesystem::canonical(work.path()).string() + "/.Tarvo_Distortion.xml.tmp";
  ChildResult child = run_under_strace(
      {"-o", "/dev/null", "-P", second_temporary, "-e", "trace=write", "-e", "inject=write:error=ENOSPC"},
      replay_command(source), work.path());
  EXPECT_EQ(child.exit_status, 1) << child.err;
  EXPECT_TRUE(std::regex_match(
      child.out, std::regex("[\\s\\S]*\r\nEParameterFileError: cannot write \"Tarvo_Distortion\\.xml\": No space left on "
                            "device\r\n")))
      << child.out;
  EXPECT_EQ(pair_state(work, scenario_pair()), "old+old");
  EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
}

// One line of strace's output: the name of the call, and the whole line.
struct TracedCall {
  std::string call;
  std::string line;
};

// The calls in the strace output file `trace_file`, in order.
std::vector<TracedCall> traced_calls(const std::string& trace_file) {
  std::vector<TracedCall> calls;
  std::istringstream lines(read_file(trace_file));
  std::string line;
  static const std::regex call("^[0-9]+ +([a-z0-9_]+)\\(");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, call)) calls.push_back({match[1], line});
  }
  return calls;
}

TEST(ParameterPairSave, EachNewFileIsSyncedBeforeItTakesItsNameAndTheDirectoryAfter) {
  SKIP_WITHOUT_STRACE();
  TemporaryDirectory recording;
  const std::string source = write_short_recording(recording);
  TemporaryDirectory work;
  TemporaryDirectory trace;
  write_pair(work, kOldPair);
  ChildResult child = run_under_strace({"-y", "-o", trace / "trace", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
                                       replay_command(source), work.path());
  ASSERT_EQ(child.exit_status, 0) << child.out << child.err;
  const std::string directory = std::filesystem::canonical(work.path()).string();
  // Each rename that gives a parameter file its name follows a sync of the file it renames;
  // the last such rename is followed by a sync of the directory.
  std::vector<std::string> synced;
  int placed = 0;
  bool directory_synced_after_last = false;
  static const std::regex sync_call("^[0-9]+ +f(data)?sync\\([0-9]+<(.*)>\\) += 0$");
  static const std::regex rename_call("\"([^\"]*)\", \"(Tarvo_Intrinsics\\.xml|Tarvo_Distortion\\.xml)\"");
  for (const TracedCall& c : traced_calls(trace / "trace")) {
    std::smatch match;
    if (std::regex_match(c.line, match, sync_call)) {
      synced.push_back(match[2]);
      if (match[2] == directory) directory_synced_after_last = true;
    } else if (std::regex_search(c.line, match, rename_call)) {
      const std::string renamed = directory + "/" + std::string(match[1]);
      EXPECT_TRUE(std::find(synced.begin(), synced.end(), renamed) != synced.end())
          << c.line << " follows no sync of " << renamed;
      ++placed;
      directory_synced_after_last = false;
    }
  }
  EXPECT_EQ(placed, 2);
  EXPECT_TRUE(directory_synced_after_last);
}

// What one run read from the two parameter files, in its strace output: every read that
// returned data, as strace quotes it, by file name.
std::map<std::string, std::vector<std::string>> reads_of_the_pair(const std::string& trace_file) {
  std::map<std::string, std::vector<std::string>> reads;
  std::istringstream lines(read_file(trace_file));
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* name : {kIntrinsicsFile, kDistortionFile}) {
      // A read of the file: "PID read(FD</DIRECTORY/NAME>, "TEXT", SIZE) = COUNT", with
      // "(deleted)" after the path when the file lost its name while open.
      const size_t path = line.find(std::string("/") + name + ">");
      const size_t text = path == std::string::npos ? path : line.find(", \"", path);
      const size_t closing = line.rfind("\", ");
      if (line.find(" read(") == std::string::npos || text == std::string::npos || closing == std::string::npos ||
          closing < text + 3 || line.substr(line.size() - 4) == " = 0") {
        continue;
      }
      reads[name].push_back(line.substr(text + 3, closing - text - 3));
    }
  }
  return reads;
}

// The text of a file as strace quotes it, for comparison with what it shows.
std::string quoted_like_strace(const std::string& text) {
  std::string quoted;
  for (char ch : text) {
    if (ch == '\n') {
      quoted += "\\n";
    } else if (ch == '"' || ch == '\\') {
      quoted += std::string("\\") + ch;
    } else {
      quoted += ch;
    }
  }
  return quoted;
}

TEST(ParameterPairSave, TwoRunsInOneDirectoryEachReadBackTheirOwnPairAndLeaveOneRunsPair) {
  SKIP_WITHOUT_STRACE();
  TemporaryDirectory recording_a;
  TemporaryDirectory recording_b;
  const std::string sources[2] = {write_short_recording(recording_a), write_short_recording(recording_b, true)};
  const Pair alone[2] = {pair_saved_alone(sources[0]), pair_saved_alone(sources[1])};
  ASSERT_NE(alone[0].intrinsics, alone[1].intrinsics);
  ASSERT_NE(alone[0].distortion, alone[1].distortion);

  TemporaryDirectory work;
  TemporaryDirectory traces;
  write_pair(work, kOldPair);
  // Each slowed rename holds a save open for long enough that two unserialized saves overlap.
  ChildResult children[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    // A parameter file is well below 1024 bytes: each read of one shows whole.
    const std::vector<std::string> options = {"-y", "-s", "1024", "-o", traces / ("trace" + std::to_string(i)),
                                              "-e", "trace=read,rename", "-e", "inject=rename:delay_exit=300000"};
    runs[i] = std::thread([&, i, options] { children[i] = run_under_strace(options, replay_command(sources[i]), work.path()); });
  }
  for (std::thread& run : runs) run.join();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(children[i].exit_status, 0) << children[i].out << children[i].err;
    std::map<std::string, std::vector<std::string>> reads = reads_of_the_pair(traces / ("trace" + std::to_string(i)));
    ASSERT_FALSE(reads[kIntrinsicsFile].empty());
    ASSERT_FALSE(reads[kDistortionFile].empty());
    for (const std::string& read : reads[kIntrinsicsFile]) EXPECT_EQ(read, quoted_like_strace(alone[i].intrinsics));
    for (const std::string& read : reads[kDistortionFile]) EXPECT_EQ(read, quoted_like_strace(alone[i].distortion));
  }
  const std::string intrinsics = read_file(work / kIntrinsicsFile);
  const std::string distortion = read_file(work / kDistortionFile);
  EXPECT_TRUE((intrinsics == alone[0].intrinsics && distortion == alone[0].distortion) ||
              (intrinsics == alone[1].intrinsics && distortion == alone[1].distortion))
      << intrinsics << distortion;
  EXPECT_EQ(hidden_files(work.path()), std::vector<std::string>());
}

}  // namespace
}  // namespace tarvo
