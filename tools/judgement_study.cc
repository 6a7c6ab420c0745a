// Prints how the views' judgement fares on random sets of ten views: per lens, kind of poses
// and corner noise, how many sets it accepted, how many of those have a focal length more
// than 10 % and 20 % off, how many accepted errors lie within three of the standard
// deviations it computed, and how many good sets it refused; then the same totals for other
// thresholds, from which the program's were chosen.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "testing/judgement_study.h"
#include "trust/calibration_check.h"

namespace {

using tarvo::testing::StudyCell;
using tarvo::testing::StudyOutcome;
using tarvo::testing::StudyPoses;

constexpr const char* kUsage = "usage: judgement_study [--sets-per-cell N] [--seed N] [--csv FILE]";

// Counts over some sets, under some thresholds.
struct Tally {
  int sets = 0;
  int accepted = 0;
  int off_10 = 0;
  int off_20 = 0;
  int off_10_low_noise = 0;
  int within_3_sigma = 0;
  int good = 0;
  int good_refused = 0;

  void add(const StudyCell& cell, const StudyOutcome& outcome, bool was_accepted) {
    ++sets;
    const bool is_good = cell.poses == StudyPoses::kGood && cell.noise_px <= 0.6;
    if (is_good) {
      ++good;
      if (!was_accepted) ++good_refused;
    }
    if (!was_accepted) return;
    ++accepted;
    if (outcome.relative_error > 0.10) ++off_10;
    if (outcome.relative_error > 0.20) ++off_20;
    if (outcome.relative_error > 0.10 && cell.noise_px <= 0.6) ++off_10_low_noise;
    if (outcome.relative_error <= 3.0 * outcome.relative_sigma) ++within_3_sigma;
  }
};

std::string percent(int part, int whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100.0 * part / whole);
  return text;
}

bool parse_count(const char* text, long& value) {
  const std::string s = text;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  return error == std::errc() && end == s.data() + s.size() && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  long sets_per_cell = 10;
  long seed = 1;
  // Where every set's outcome goes, one line each, for a closer look; empty for nowhere.
  std::string csv_path;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--sets-per-cell" && i + 1 < argc && parse_count(argv[i + 1], sets_per_cell)) {
      ++i;
    } else if (argument == "--seed" && i + 1 < argc && parse_count(argv[i + 1], seed)) {
      ++i;
    } else if (argument == "--csv" && i + 1 < argc) {
      csv_path = argv[++i];
    } else {
      std::fprintf(stderr, "%s\n", kUsage);
      return 2;
    }
  }

  std::vector<StudyCell> cells;
  for (const tarvo::testing::StudyLens& lens : tarvo::testing::study_lenses()) {
    for (int kind = 0; kind < 8; ++kind) {
      for (double noise : {0.1, 0.3, 0.6, 1.0}) {
        StudyCell cell;
        cell.lens = lens;
        cell.noise_px = noise;
        cell.sets = static_cast<int>(sets_per_cell);
        if (kind < 5) {
          cell.poses = StudyPoses::kRandomTilt;
          cell.max_tilt_rad = 0.05 + 0.1 * kind;
        } else {
          cell.poses = kind == 5 ? StudyPoses::kGood : kind == 6 ? StudyPoses::kOnePose : StudyPoses::kJitteredPose;
        }
        cells.push_back(cell);
      }
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::printf("Sets of 10 views, %ld per row, seed %ld; thresholds: focal length sigma <= %.0f %% at the larger of "
              "%.1f px and the run's corner noise, largest plane angle >= %.0f deg.\n\n",
              sets_per_cell, seed, 100.0 * tarvo::kLargestFocalUncertainty, tarvo::kReferenceCornerNoise,
              tarvo::kSmallestPlaneAngleDeg);
  std::printf("| lens | poses | noise px | sets | accepted | off > 10 %% | off > 20 %% | within 3 sigma | good refused |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");

  // Outcomes of every set, for the totals under other thresholds.
  std::vector<std::pair<StudyCell, StudyOutcome>> all;
  Tally total;
  for (size_t c = 0; c < cells.size(); ++c) {
    const StudyCell& cell = cells[c];
    const std::vector<StudyOutcome> outcomes = tarvo::testing::run_study_cell(cell, static_cast<uint64_t>(seed) * 1000 + c);
    Tally row;
    for (const StudyOutcome& outcome : outcomes) {
      row.add(cell, outcome, outcome.accepted);
      total.add(cell, outcome, outcome.accepted);
      all.emplace_back(cell, outcome);
    }
    std::printf("| %dx%d f %.0f | %s | %.1f | %d | %d | %d | %d | %s | %s |\n", cell.lens.image_size.width,
                cell.lens.image_size.height, cell.lens.focal_length, tarvo::testing::describe_poses(cell).c_str(),
                cell.noise_px, row.sets, row.accepted, row.off_10, row.off_20,
                percent(row.within_3_sigma, row.accepted).c_str(),
                row.good ? (std::to_string(row.good_refused) + " of " + std::to_string(row.good)).c_str() : "-");
  }
  if (!csv_path.empty()) {
    FILE* csv = std::fopen(csv_path.c_str(), "w");
    if (!csv) {
      std::fprintf(stderr, "cannot write %s\n", csv_path.c_str());
      return 1;
    }
    std::fprintf(csv, "width,height,focal,poses,noise,accepted,error,sigma,reference_sigma,angle,corner_noise\n");
    for (const auto& [cell, outcome] : all) {
      std::fprintf(csv, "%d,%d,%.0f,%s,%.1f,%d,%.6g,%.6g,%.6g,%.6g,%.6g\n", cell.lens.image_size.width,
                   cell.lens.image_size.height, cell.lens.focal_length, tarvo::testing::describe_poses(cell).c_str(),
                   cell.noise_px, outcome.accepted ? 1 : 0, outcome.relative_error, outcome.relative_sigma,
                   outcome.reference_relative_sigma, outcome.largest_plane_angle_deg, outcome.corner_noise);
    }
    std::fclose(csv);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("\nTotal: %d sets, %d accepted; accepted off by more than 10 %%: %d (%s of the accepted), of those at "
              "noise <= 0.6 px: %d; off by more than 20 %%: %d; accepted errors within 3 sigma: %s; good sets "
              "refused: %d of %d. %.0f s.\n\n",
              total.sets, total.accepted, total.off_10, percent(total.off_10, total.accepted).c_str(),
              total.off_10_low_noise, total.off_20, percent(total.within_3_sigma, total.accepted).c_str(),
              total.good_refused, total.good, seconds);

  // The same sets under other thresholds. The rule is the program's: accepted when the
  // largest plane angle reaches the floor and the focal length's sigma, at the larger of the
  // reference noise and the run's own, stays within the limit.
  std::printf("Other thresholds on the same sets:\n\n");
  std::printf("| plane angle >= deg | sigma <= %% | accepted | off > 10 %% | off > 10 %% at <= 0.6 px | off > 20 %% | "
              "within 3 sigma | good refused |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  {
    // The rule before the run's own corner noise counted: sigma for corners good to the
    // reference noise, and a floor of 8 degrees.
    Tally tally;
    for (const auto& [cell, outcome] : all) {
      tally.add(cell, outcome, outcome.largest_plane_angle_deg >= 8.0 && outcome.reference_relative_sigma <= 0.06);
    }
    std::printf("| 8, sigma at %.1f px only | 6 | %d | %d (%s) | %d | %d | %s | %d of %d |\n", tarvo::kReferenceCornerNoise,
                tally.accepted, tally.off_10, percent(tally.off_10, tally.accepted).c_str(), tally.off_10_low_noise,
                tally.off_20, percent(tally.within_3_sigma, tally.accepted).c_str(), tally.good_refused, tally.good);
  }
  for (double sigma_limit : {0.05, 0.06, 0.08}) {
    for (double angle : {8.0, 12.0, 16.0, 20.0, 24.0, 28.0}) {
      Tally tally;
      for (const auto& [cell, outcome] : all) {
        const bool accepted = outcome.largest_plane_angle_deg >= angle && outcome.relative_sigma <= sigma_limit;
        tally.add(cell, outcome, accepted);
      }
      std::printf("| %.0f | %.0f | %d | %d (%s) | %d | %d | %s | %d of %d |\n", angle, 100.0 * sigma_limit,
                  tally.accepted, tally.off_10, percent(tally.off_10, tally.accepted).c_str(), tally.off_10_low_noise,
                  tally.off_20, percent(tally.within_3_sigma, tally.accepted).c_str(), tally.good_refused, tally.good);
    }
  }
  return 0;
}
