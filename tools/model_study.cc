// Prints how the model check fares on random sets of ten views through lenses of known
// projection: per lens, kind of poses and corner noise, how many sets the views' judgement
// accepted, how many of those the check refused, and how far the written model is from the
// true lens where the boards were; then, for other limits of the check, how many accepted
// results would be more than 1 px off and how many lenses that the model describes would be
// refused, from which the program's limits were chosen.
//
// With --rendered it studies rendered recordings instead (src/testing/rendered_study): per
// lens, field of view and model, how many results were written how far off the true lens,
// how many were refused and whether rightly, and whether the report's uncertainty and misfit
// cover the true error.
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
#include "testing/rendered_study.h"
#include "trust/model_check.h"

namespace {

using tarvo::testing::ModelStudyCell;
using tarvo::testing::ModelStudyOutcome;
using tarvo::testing::StudyPoses;

constexpr const char* kUsage =
    "usage: model_study [--sets-per-cell N] [--seed N] [--csv FILE]\n"
    "       model_study --rendered [--seeds N] [--fov DEGREES]... [--cache DIR] [--csv FILE]";

// A figure with two decimals, or "-" for none.
std::string figure(double value) {
  // NaN from an empty median or an empty maximum prints as "-", and so does minus infinity; only
  // plus infinity prints as "inf".
  if (!std::isfinite(value)) return value > 0 ? "inf" : "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The median of `values`, NaN for none.
double median(std::vector<double> values) {
  // Taking `values` by value lets the sort leave the caller's vector alone. For an even count this
  // takes the upper of the two middle values without averaging: {1, 2, 3, 4} gives index 2, so 3.
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The whole text must be a positive decimal integer: "0", "-3", "12x" and an empty string are all
// refused, and main then prints the usage.
bool parse_count(const char* text, long& value) {
  const char* end = text + std::char_traits<char>::length(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  return error == std::errc() && stop == end && value > 0;
}

// Would the check refuse `outcome` with the limits `boards_px` and `excess`?
bool refused_with(const ModelStudyOutcome& outcome, double boards_px, double excess) {
  // Only a checked outcome can be refused, and both the misfit and the excess must exceed their
  // limits strictly, so a result exactly at a limit counts as accepted.
  return outcome.checked && outcome.boards_px > boards_px && outcome.excess > excess;
}


// The rendered study's table, its targets and its CSV; returns the exit status.
int run_rendered(const std::vector<int>& fovs, int seeds, const std::string& cache_dir, FILE* csv) {
  using tarvo::testing::RenderedOutcome;
  // The elapsed time printed at the end covers rendering the recordings as well as running the
  // study on them.
  const auto start = std::chrono::steady_clock::now();
  // The outcomes are read as three per recording, at three times the recording's index plus the
  // model's index 0 to 2, in both the CSV loop and the table below.
  const std::vector<tarvo::testing::RenderedRecording> recordings = tarvo::testing::rendered_recordings(fovs, seeds);
  const std::vector<RenderedOutcome> outcomes = tarvo::testing::run_rendered_study(recordings, cache_dir);
  if (csv) {
    // The header's column order has to match the format string and arguments of the row written
    // below, column for column.
    std::fprintf(csv, "recording,lens,fov,quality,seed,model,views,corner_noise_px,fitted,views_accepted,checked,"
                      "refused,written,rms,excess,check_boards_px,true_boards_px,true_boards_p95_px,true_picture_px,"
                      "true_centre_px,sigma3_rim_px,sigma3_centre_px,reference,reference_rms,check_p95_px,"
                      "check_corners_px,reference_folds,reference_true_px,fisheye_measured,fisheye_rms,fisheye_excess,"
                      "fisheye_boards_px,fisheye_p95_px,fisheye_corners_px,fisheye_true_px,fold_refused\n");
    for (size_t i = 0; i < outcomes.size(); ++i) {
      // Integer division maps each of the three outcomes back to the recording they came from.
      const tarvo::testing::RenderedRecording& r = recordings[i / 3];
      const RenderedOutcome& o = outcomes[i];
      std::fprintf(csv, "%s,%s,%d,%s,%d,%s,%d,%.4f,%d,%d,%d,%d,%d,%.5f,%.6g,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%s,%.5f,%.4f,%.4f,%d,%.4f,%d,%.5f,%.6g,%.4f,%.4f,%.4f,%.4f,%d\n",
                   r.name().c_str(), tarvo::testing::lens_name(r.lens).c_str(), r.fov_deg,
                   tarvo::testing::picture_quality_name(r.quality), static_cast<int>(r.seed),
                   tarvo::lens_model_name(o.model), o.views, o.corner_noise_px, o.fitted, o.views_accepted, o.checked,
                   o.refused, o.written, o.rms, o.excess, o.check_boards_px, o.true_boards_px, o.true_boards_p95_px,
                   o.true_picture_px, o.true_centre_px, o.sigma3_rim_px, o.sigma3_centre_px,
                   tarvo::lens_model_name(o.reference), o.reference_rms, o.check_p95_px, o.check_corners_px,
                   o.reference_folds, o.reference_true_px, o.fisheye_measured, o.fisheye_rms, o.fisheye_excess,
                   o.fisheye_boards_px, o.fisheye_p95_px, o.fisheye_corners_px, o.fisheye_true_px, o.fold_refused);
    }
  }

  std::printf("| lens | model | recordings | corner noise (px): median | written, <= 0.5 px off | written, 0.5-1 px | "
              "written, > 1 px off | refused: all / for a fold (of them within 0.5 px) | not judged (fit failed / views refused) | "
              "written: largest off inside the boards, median / largest (px) | 95th percentile, median (px) | "
              "over the picture, median (px) |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  // These counters run across every lens, field of view and model, and feed only the closing
  // Targets line.
  int wrong_refusals = 0, wrong_successes = 0, wrong_without_fold = 0, noisy_written = 0, rim_missed = 0, centre_missed = 0;
  // Groups consecutive recordings that share lens and field of view into one row per model. A lens
  // and field of view that appear again after other recordings get rows of their own.
  for (size_t first = 0; first < recordings.size();) {
    size_t last = first;
    while (last < recordings.size() && recordings[last].lens == recordings[first].lens &&
           recordings[last].fov_deg == recordings[first].fov_deg) {
      ++last;
    }
    // Each group gets three rows, one per model index.
    for (int m = 0; m < 3; ++m) {
      int good = 0, fair = 0, off = 0, refused = 0, folded = 0, wrongly = 0, failed = 0, views_refused = 0;
      std::vector<double> noise, largest, p95, picture;
      for (size_t r = first; r < last; ++r) {
        const RenderedOutcome& o = outcomes[3 * r + static_cast<size_t>(m)];
        // Noise is collected before the failure checks, so the median noise of a row includes fits
        // that failed or whose views were refused.
        noise.push_back(o.corner_noise_px);
        if (!o.fitted) {
          ++failed;
          continue;
        }
        if (!o.views_accepted) {
          ++views_refused;
          continue;
        }
        // Counts results the check itself let through that are more than 1 px off at low noise,
        // whether or not a fold refusal then stopped them. This is the figure the Targets line
        // gives as "without the refusal of a fold".
        if (!o.refused && o.true_boards_px > 1.0 && o.corner_noise_px <= 0.3) ++wrong_without_fold;
        // A refusal by the check or for a fold both count as refused; `folded` counts the
        // fold-only ones. `wrongly` counts refusals of results that were within 0.5 px and so
        // needless.
        if (o.refused || o.fold_refused) {
          ++refused;
          if (!o.refused) ++folded;
          if (o.true_boards_px <= 0.5) ++wrongly, ++wrong_refusals;
          continue;
        }
        (o.true_boards_px <= 0.5 ? good : o.true_boards_px <= 1.0 ? fair : off)++;
        if (o.true_boards_px > 1.0 && o.corner_noise_px <= 0.3) ++wrong_successes;
        largest.push_back(o.true_boards_px);
        p95.push_back(o.true_boards_p95_px);
        picture.push_back(o.true_picture_px);
        // Only written results above 0.3 px noise test whether the report covers the true error. A
        // negative sigma counts as a miss, as does a true error above 3-sigma plus misfit: sigma3
        // 0.4 with misfit 0.2 misses a true 0.7.
        if (o.corner_noise_px > 0.3) {
          ++noisy_written;
          if (o.sigma3_rim_px < 0.0 || o.true_boards_px > o.sigma3_rim_px + o.check_boards_px) ++rim_missed;
          if (o.sigma3_centre_px < 0.0 || o.true_centre_px > o.sigma3_centre_px + o.check_boards_px) ++centre_missed;
        }
      }
      // NaN when nothing in the row was written, which `figure` prints as "-".
      const double worst = largest.empty() ? NAN : *std::max_element(largest.begin(), largest.end());
      // The model's name comes from the group's first recording, since every recording in the
      // group is indexed the same way for `m`.
      std::printf("| %s %d | %s | %zu | %s | %d | %d | %d | %d / %d (%d) | %d / %d | %s / %s | %s | %s |\n",
                  tarvo::testing::lens_name(recordings[first].lens).c_str(), recordings[first].fov_deg,
                  tarvo::lens_model_name(outcomes[3 * first + static_cast<size_t>(m)].model), last - first,
                  figure(median(noise)).c_str(), good, fair, off, refused, folded, wrongly, failed, views_refused,
                  figure(median(largest)).c_str(), figure(worst).c_str(), figure(median(p95)).c_str(),
                  figure(median(picture)).c_str());
    }
    // The inner while always advances `last` past `first`, because the first recording matches
    // itself, so the loop ends.
    first = last;
  }
  std::printf("\nTargets: %d refused within 0.5 px of the true lens; %d written more than 1 px off at corner noise "
              "up to 0.3 px (%d without the refusal of a fold where the boards were); above that noise, of %d written, the 3-sigma uncertainty plus the misfit misses the true "
              "error at the boards' rim %d times and at the picture's centre %d times.\n",
              wrong_refusals, wrong_successes, wrong_without_fold, noisy_written, rim_missed, centre_missed);
  std::printf("\n%.0f s.\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 20 sets per cell, seed 1 and 4 seeds per rendered lens. `fov` only holds each
  // parsed --fov before it joins `fovs`.
  long sets = 20, seed = 1, seeds = 4, fov = 0;
  bool rendered = false;
  std::vector<int> fovs;
  std::string cache_dir;
  const char* csv_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // A flag whose value does not parse falls through to the usage error, so "--seed 0" fails.
    // Repeated flags keep the last value, except --fov, which accumulates.
    if (argument == "--sets-per-cell" && i + 1 < argc && parse_count(argv[i + 1], sets)) {
      ++i;
    } else if (argument == "--seed" && i + 1 < argc && parse_count(argv[i + 1], seed)) {
      ++i;
    } else if (argument == "--csv" && i + 1 < argc) {
      csv_path = argv[++i];
    } else if (argument == "--rendered") {
      rendered = true;
    } else if (argument == "--seeds" && i + 1 < argc && parse_count(argv[i + 1], seeds)) {
      ++i;
    } else if (argument == "--fov" && i + 1 < argc && parse_count(argv[i + 1], fov)) {
      fovs.push_back(static_cast<int>(fov));
      ++i;
    } else if (argument == "--cache" && i + 1 < argc) {
      cache_dir = argv[++i];
    } else {
      std::fprintf(stderr, "%s\n", kUsage);
      return 1;
    }
  }
  // The file is opened before the mode is chosen, so either study writes to it, and a path that
  // cannot be opened stops the program before any work.
  FILE* csv = csv_path ? std::fopen(csv_path, "w") : nullptr;
  if (csv_path && !csv) {
    std::fprintf(stderr, "model_study: cannot write %s\n", csv_path);
    return 1;
  }
  if (rendered) {
    // Without --fov, the rendered study covers 60 to 180 degrees in steps of 20.
    if (fovs.empty()) fovs = {60, 80, 100, 120, 140, 160, 180};
    const int status = run_rendered(fovs, static_cast<int>(seeds), cache_dir, csv);
    if (csv) std::fclose(csv);
    return status;
  }
  if (csv) {
    // The header's column order has to match the per-set row written in the loop below.
    std::fprintf(csv, "lens,poses,noise,set,views_accepted,checked,refused,rms,richer_rms,excess,boards_px,"
                      "picture_median_px,true_boards_px,true_picture_median_px,true_boards_unaligned_px,boards_p95_px,"
                      "richer_true_boards_px,model_error_px\n");
  }

  const auto start = std::chrono::steady_clock::now();
  struct Kind {
    StudyPoses poses;
    double max_tilt_rad;
  };
  // Two kinds of poses: good ones with no tilt, and random tilts up to 0.6 rad. With four noise
  // levels, that makes eight cells per lens.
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
  // Each cell gets its own seed, pre-incremented from seed times 1000: seed 1 gives 1001, 1002 and
  // so on. Different --seed values cannot share a cell seed while there are fewer than 1000 cells.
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
          // Every set gets a CSV row, including those whose views were refused; the table below
          // skips those.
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
          // Misfit and RMS medians include sets the check refused, whereas the true-error figures
          // below cover only accepted sets.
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
        // NaN when every set was refused or had its views refused.
        const double largest =
            accepted_true.empty() ? NAN : *std::max_element(accepted_true.begin(), accepted_true.end());
        std::printf("| %s | %s | %.1f | %ld | %d | %d | %s / %s | %s | %d | %s | %s / %s |\n", lens.name.c_str(),
                    kind.poses == StudyPoses::kGood ? "good" : "tilt <= 0.6 rad", noise, sets, accepted_views,
                    refused, figure(median(accepted_true)).c_str(), figure(largest).c_str(),
                    figure(median(picture_true)).c_str(), off, figure(median(check_boards)).c_str(),
                    figure(median(rms)).c_str(), figure(median(richer_rms)).c_str());
        // Flushing shows each row as its cell finishes, which matters on a long run.
        std::fflush(stdout);
        // Every cell's outcomes are kept so the table of other limits can judge them again without
        // rerunning the study.
        all.push_back({cell, outcomes});
      }
    }
  }
  // The CSV holds only the per-set rows; the table of other limits is printed but not written to
  // it.
  if (csv) std::fclose(csv);

  std::printf("\nOther limits: results accepted more than 1 px off the true lens where the boards were, and "
              "results refused for lenses that the model describes exactly (noise up to 1 px)\n\n");
  std::printf("| misfit limit (px) | excess limit | accepted more than 1 px off | described lenses refused | "
              "other lenses refused |\n|---|---|---|---|---|\n");
  // A grid of five misfit limits by three excess limits gives fifteen rows. Each row judges every
  // view-accepted outcome again with `refused_with`.
  for (double boards : {0.3, 0.4, 0.5, 0.7, 1.0}) {
    for (double excess : {10.0, 30.0, 100.0}) {
      int off = 0, described_refused = 0, described = 0, other_refused = 0, other = 0;
      for (const Collected& c : all) {
        for (const ModelStudyOutcome& o : c.outcomes) {
          if (!o.views_accepted) continue;
          const bool refused = refused_with(o, boards, excess);
          // Refusals are tallied apart for lenses the model describes and for the others. The
          // count of results more than 1 px off covers both.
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
      // The program's own limits are marked by exact comparison of doubles. If they are not among
      // the grid values, no row carries the mark.
      std::printf("| %.1f | %.0f | %d | %d of %d | %d of %d |%s\n", boards, excess, off, described_refused,
                  described, other_refused, other,
                  boards == tarvo::kLargestBoardsMisfitPx && excess == tarvo::kLeastMisfitExcess ? " (the program's)"
                                                                                                 : "");
    }
  }
  // The time covers the whole synthetic study, both tables included.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("\n%.0f s.\n", seconds);
  return 0;
}
