#include "testing/judgement_study.h"

#include <gtest/gtest.h>

#include "trust/calibration_check.h"

namespace tarvo::testing {
namespace {

// A fast slice of the judgement's study (tools/judgement_study, docs/judgement_study.md):
// per lens, the marginal sets where a wrong focal length used to pass (tilts of at most
// 0.15 to 0.35 rad, at realistic and at poor corner noise), the good sets at the noise users have,
// and a board held still. Nothing accepted may be a fifth off, every accepted error must lie
// within four of the standard deviations the judgement computed (the study's 1,600 sets keep
// 97 % within three), and no good set may be refused.
TEST(JudgementStudy, AcceptsNoFocalLengthAFifthOffAndRefusesNoGoodViews) {
  struct Kind {
    StudyPoses poses;
    double max_tilt_rad;
    double noise_px;
    int sets;
  } kinds[] = {
      {StudyPoses::kRandomTilt, 0.15, 0.3, 6},
      {StudyPoses::kRandomTilt, 0.25, 1.0, 8},
      {StudyPoses::kRandomTilt, 0.35, 1.0, 10},
      {StudyPoses::kGood, 0.0, 0.6, 8},
      {StudyPoses::kJitteredPose, 0.0, 0.3, 4},
  };
  int accepted = 0, good = 0;
  uint64_t seed = 11;
  for (const StudyLens& lens : study_lenses()) {
    for (const Kind& kind : kinds) {
      StudyCell cell;
      cell.lens = lens;
      cell.poses = kind.poses;
      cell.max_tilt_rad = kind.max_tilt_rad;
      cell.noise_px = kind.noise_px;
      cell.sets = kind.sets;
      const std::vector<StudyOutcome> outcomes = run_study_cell(cell, ++seed);
      for (size_t set = 0; set < outcomes.size(); ++set) {
        const StudyOutcome& outcome = outcomes[set];
        const std::string where = describe_poses(cell) + ", f " + std::to_string(lens.focal_length) + ", noise " +
                                  std::to_string(kind.noise_px) + ", set " + std::to_string(set);
        if (kind.poses == StudyPoses::kGood) {
          ++good;
          EXPECT_TRUE(outcome.accepted) << where << ": sigma " << outcome.relative_sigma << ", angle "
                                        << outcome.largest_plane_angle_deg;
        }
        if (kind.poses == StudyPoses::kJitteredPose) {
          EXPECT_FALSE(outcome.accepted) << where;
        }
        if (!outcome.accepted) continue;
        ++accepted;
        EXPECT_LE(outcome.relative_error, 0.2) << where;
        EXPECT_LE(outcome.relative_error, 4.0 * outcome.relative_sigma) << where;
        EXPECT_GE(outcome.largest_plane_angle_deg, kSmallestPlaneAngleDeg) << where;
      }
    }
  }
  EXPECT_EQ(good, 40);
  // The slice must judge something: most of the good sets and some of the marginal ones.
  EXPECT_GT(accepted, good);
}

// The same cell and seed give the same sets, whatever the threads did.
TEST(JudgementStudy, IsRepeatable) {
  StudyCell cell;
  cell.lens = study_lenses()[1];
  cell.max_tilt_rad = 0.25;
  cell.noise_px = 0.6;
  cell.sets = 4;
  const std::vector<StudyOutcome> first = run_study_cell(cell, 5), second = run_study_cell(cell, 5);
  ASSERT_EQ(first.size(), second.size());
  for (size_t set = 0; set < first.size(); ++set) {
    EXPECT_EQ(first[set].relative_error, second[set].relative_error) << set;
    EXPECT_EQ(first[set].accepted, second[set].accepted) << set;
  }
}

}  // namespace
}  // namespace tarvo::testing
