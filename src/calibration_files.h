// The calibration from the recorded views, the RMS line, and the two parameter files that
// hold its result: written as a pair, and read straight back for the preview.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace tarvo {

struct CalibrationRun;

// Sets the camera matrix to the initial guess whose only use is the aspect ratio fx / fy = 1
// that the calibration holds: 1 at (0, 0) and (1, 1), 0 elsewhere.
void prepare_initial_camera_matrix(CalibrationRun& run);

// Calibrates from the final point matrices, prints "Calculating..." and the RMS line, writes
// the intrinsics and distortion files as a pair and reads both back into
// `loaded_camera_matrix` and `loaded_distortion_coeffs`.
void calibrate_and_store(CalibrationRun& run);

// The text of a parameter file: OpenCV's XML file storage with the matrix as its one
// top-level node, named `node_name`.
std::string render_matrix_xml(const std::string& node_name, const cv::Mat& matrix);

// Holds an advisory lock (flock) on the directory `directory` itself for its lifetime, so
// that the saves of two runs in one directory follow each other: each run writes its pair and
// reads it back before the other starts. Waits while another process holds the lock. Where
// the directory cannot be opened or its file system has no such locks, the object holds
// nothing and the save goes on unserialized.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// Replaces the two files, which lie in one directory, by the two texts as a pair. Both texts
// go to the hidden temporary files ".NAME.tmp" beside the targets, each written completely and
// synced; then each existing target is renamed aside to ".NAME.old", the temporaries are
// renamed into place, first then second, the ".old" files removed and the directory synced.
// Interrupted at any point (even by SIGKILL or a power loss) the two names hold the old pair,
// the new pair, or a pair with a name missing, never a new file beside an old one. On any
// failure the old pair is put back, every hidden file is removed, and EParameterFileError
// names the file and the system's reason. Leftovers of an earlier interrupted save are
// removed first. SIGINT, SIGTERM, SIGHUP and SIGQUIT are held back while hidden files exist
// and end the process right after. The caller holds the DirectoryLock of the directory: the
// hidden names are the same for every run.
void write_file_pair(const std::string& first_path, const std::string& first_text,
                     const std::string& second_path, const std::string& second_text);

// Writes `run.camera_matrix` and `run.distortion_coeffs` to the two parameter files in the
// working directory as a pair, and reads both back into `loaded_camera_matrix` and
// `loaded_distortion_coeffs`, all under the working directory's lock.
void store_parameter_files(CalibrationRun& run);

// Reads the first top-level node of the parameter file `path` as a single-channel matrix of
// `rows` x `cols` and returns it in single precision. Raises EParameterFileError naming the
// file when it is missing, unreadable, or holds no such matrix.
cv::Mat read_parameter_matrix(const std::string& path, int rows, int cols);

}  // namespace tarvo
