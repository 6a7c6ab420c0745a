// Prints how the model check fares on random sets of ten views through lenses of known
// projection: per lens, kind of poses and corner noise, how many sets the views' judgement
// accepted, how many of those the check refused, and how far the written model is from the
// true lens where the boards were; then, for other limits of the check, how many accepted
// results would be more than 1 px off and how many lenses that the model describes would be
// refused, from which the program's limits were chosen.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "testing/model_study.h"
#include "trust/model_check.h"

namespace {

using tarvo::testing::ModelStudyCell;
using tarvo::testing::ModelStudyOutcome;
using tarvo::testing::StudyPoses;

constexpr const char* kUsage = "usage: model_study [--sets-per-cell N] [--seed N] [--csv FILE]";

// A figure with two decimals, or "-" for none.
std::string figure(double value) {
  if (!std::isfinite(value)) return value > 0 ? "inf" : "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The median of `values`, NaN for none.
double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool parse_count(const char* text, long& value) {
  const char* end = text + std::char_traits<char>::length(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc() && stop == end && value > 0;
}

// Would the check refuse `outcome` with the limits `boards_px` and `excess`?
bool refused_with(const ModelStudyOutcome& outcome, double boards_px, double excess) {
  return outcome.checked && outcome.boards_px > boards_px && outcome.excess > excess;
}

}  // namespace

int main(int argc, char** argv) {
  long sets = 20, seed = 1;
  const char* csv_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--sets-per-cell" && i + 1 < argc && parse_count(argv[i + 1], sets)) {
      ++i;
    } else if (argument == "--seed" && i + 1 < argc && parse_count(argv[i + 1], seed)) {
      ++i;
    } else if (argument == "--csv" && i + 1 < argc) {
      csv_path = argv[++i];
    } else {
      std::fprintf(stderr, "%s\n", kUsage);
      return 1;
    }
  }
  FILE* csv = csv_path ? std::fopen(csv_path, "w") : nullptr;
  if (csv_path && !csv) {
    std::fprintf(stderr, "model_study: cannot write %s\n", csv_path);
    return 1;
  }
  if (csv) {
    std::fprintf(csv, "lens,poses,noise,set,views_accepted,checked,refused,rms,richer_rms,excess,boards_px,"
                      "picture_median_px,true_boards_px,true_picture_median_px,true_boards_unaligned_px,boards_p95_px,"
                      "richer_true_boards_px,model_error_px\n");
  }

  const auto start = std::chrono::steady_clock::now();
  struct Kind {
    StudyPoses poses;
    double max_tilt_rad;
  };
  const Kind kinds[] = {{StudyPoses::kGood, 0.0}, {StudyPoses::kRandomTilt, 0.6}};
  const double noises[] = {0.1, 0.3, 0.6, 1.0};
  struct Collected {
    ModelStudyCell cell;
    std::vector<ModelStudyOutcome> outcomes;
  };
  std::vector<Collected> all;

  std::printf("| lens | poses | noise (px) | sets | views accepted | refused by the check | written model against "
              "the true lens where the boards were, accepted results: median / largest (px) | over the picture, "
              "median (px) | accepted more than 1 px off | check's misfit where the boards were, median (px) | RMS "
              "written / richer, median (px) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  uint64_t cell_seed = static_cast<uint64_t>(seed) * 1000u;
  for (const tarvo::testing::ModelStudyLens& lens : tarvo::testing::model_study_lenses()) {
    for (const Kind& kind : kinds) {
      for (double noise : noises) {
        ModelStudyCell cell;
        cell.lens = lens;
        cell.poses = kind.poses;
        cell.max_tilt_rad = kind.max_tilt_rad;
        cell.noise_px = noise;
        cell.sets = static_cast<int>(sets);
        const std::vector<ModelStudyOutcome> outcomes = tarvo::testing::run_model_study_cell(cell, ++cell_seed);
        int accepted_views = 0, refused = 0, off = 0;
        std::vector<double> accepted_true, picture_true, check_boards, rms, richer_rms;
        for (size_t set = 0; set < outcomes.size(); ++set) {
          const ModelStudyOutcome& o = outcomes[set];
          if (csv) {
            std::fprintf(csv, "%s,%s,%.2f,%zu,%d,%d,%d,%.6f,%.6f,%.6g,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n",
                         lens.name.c_str(),
                         tarvo::testing::describe_poses({{}, kind.poses, kind.max_tilt_rad, noise, 0}).c_str(),
                         noise, set, o.views_accepted, o.checked, o.refused, o.rms, o.richer_rms, o.excess,
                         o.boards_px, o.picture_median_px, o.true_boards_px, o.true_picture_median_px,
                         o.true_boards_unaligned_px, o.boards_p95_px, o.richer_true_boards_px, o.model_error_px);
          }
          if (!o.views_accepted) continue;
          ++accepted_views;
          check_boards.push_back(o.boards_px);
          rms.push_back(o.rms);
          richer_rms.push_back(o.richer_rms);
          if (o.refused) {
            ++refused;
            continue;
          }
          accepted_true.push_back(o.true_boards_px);
          picture_true.push_back(o.true_picture_median_px);
          if (o.true_boards_px > 1.0) ++off;
        }
        const double largest =
            accepted_true.empty() ? NAN : *std::max_element(accepted_true.begin(), accepted_true.end());
        std::printf("| %s | %s | %.1f | %ld | %d | %d | %s / %s | %s | %d | %s | %s / %s |\n", lens.name.c_str(),
                    kind.poses == StudyPoses::kGood ? "good" : "tilt <= 0.6 rad", noise, sets, accepted_views,
                    refused, figure(median(accepted_true)).c_str(), figure(largest).c_str(),
                    figure(median(picture_true)).c_str(), off, figure(median(check_boards)).c_str(),
                    figure(median(rms)).c_str(), figure(median(richer_rms)).c_str());
        std::fflush(stdout);
        all.push_back({cell, outcomes});
      }
    }
  }
  if (csv) std::fclose(csv);

  std::printf("\nOther limits: results accepted more than 1 px off the true lens where the boards were, and "
              "results refused for lenses that the model describes exactly (noise up to 1 px)\n\n");
  std::printf("| misfit limit (px) | excess limit | accepted more than 1 px off | described lenses refused | "
              "other lenses refused |\n|---|---|---|---|---|\n");
  for (double boards : {0.3, 0.4, 0.5, 0.7, 1.0}) {
    for (double excess : {10.0, 30.0, 100.0}) {
      int off = 0, described_refused = 0, described = 0, other_refused = 0, other = 0;
      for (const Collected& c : all) {
        for (const ModelStudyOutcome& o : c.outcomes) {
          if (!o.views_accepted) continue;
          const bool refused = refused_with(o, boards, excess);
          if (c.cell.lens.described) {
            ++described;
            described_refused += refused;
          } else {
            ++other;
            other_refused += refused;
          }
          if (!refused && o.true_boards_px > 1.0) ++off;
        }
      }
      std::printf("| %.1f | %.0f | %d | %d of %d | %d of %d |%s\n", boards, excess, off, described_refused,
                  described, other_refused, other,
                  boards == tarvo::kLargestBoardsMisfitPx && excess == tarvo::kLeastMisfitExcess ? " (the program's)"
                                                                                                 : "");
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n%.0f s.\n", seconds);
  return 0;
}
