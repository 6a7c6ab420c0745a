#include "testing/model_study.h"

#include <string>

#include <gtest/gtest.h>

#include "trust/model_check.h"

namespace tarvo::testing {
namespace {

// The study's lens named `name`.
ModelStudyLens study_lens(const std::string& name) {
  for (const ModelStudyLens& lens : model_study_lenses()) {
    if (lens.name == name) return lens;
  }
  ADD_FAILURE() << "no study lens " << name;
  return {};
}

// A fast slice of the model check's study (tools/model_study, docs/model_check.md): lenses the
// model describes are never refused, even at 1 px of corner noise; lenses of 140 degrees and
// more are always refused at the noise of real corners; and no result is accepted whose model,
// fitted to the same poses' exact corners, is more than 1 px off the true lens where the
// boards were.
TEST(ModelStudy, RefusesNoDescribedLensAndAcceptsNoModelAPixelOff) {
  struct Kind {
    const char* lens;
    StudyPoses poses;
    double noise_px;
    int sets;
  } kinds[] = {
      {"rectilinear 640x480 f 576", StudyPoses::kGood, 1.0, 3},
      {"rectilinear 640x480 f 350", StudyPoses::kRandomTilt, 0.3, 2},
      {"equidistant 60", StudyPoses::kGood, 1.0, 3},
      {"equidistant 100", StudyPoses::kGood, 0.1, 2},
      {"equidistant 140", StudyPoses::kGood, 0.3, 2},
      {"stereographic 170", StudyPoses::kRandomTilt, 0.6, 2},
  };
  uint64_t seed = 21;
  int checked = 0;
  for (const Kind& kind : kinds) {
    ModelStudyCell cell;
    cell.lens = study_lens(kind.lens);
    cell.poses = kind.poses;
    cell.max_tilt_rad = 0.6;
    cell.noise_px = kind.noise_px;
    cell.sets = kind.sets;
    const std::vector<ModelStudyOutcome> outcomes = run_model_study_cell(cell, ++seed);
    for (size_t set = 0; set < outcomes.size(); ++set) {
      const ModelStudyOutcome& o = outcomes[set];
      const std::string where = std::string(kind.lens) + ", noise " + std::to_string(kind.noise_px) + ", set " +
                                std::to_string(set) + ": misfit " + std::to_string(o.boards_px) + " px, excess " +
                                std::to_string(o.excess) + ", model error " + std::to_string(o.model_error_px);
      if (!o.views_accepted) continue;
      ++checked;
      EXPECT_TRUE(o.checked) << where;
      if (cell.lens.described) {
        EXPECT_FALSE(o.refused) << where;
      }
      if (cell.lens.camera.horizontal_fov_deg() >= 140.0) {
        EXPECT_TRUE(o.refused) << where;
      }
      if (!o.refused) {
        EXPECT_LE(o.model_error_px, 1.0) << where;
      }
    }
  }
  // The views' judgement must leave the check most sets to judge.
  EXPECT_GE(checked, 12);
}

}  // namespace
}  // namespace tarvo::testing
