// A study of the model check on random sets of ten views through lenses whose projection is
// known exactly: the rectilinear five-coefficient lenses that the model describes, and
// equidistant and stereographic lenses from 40 to 170 degrees across, which it describes less
// and less. The true corners, with Gaussian noise, are calibrated, judged and checked with the
// program's own functions, and the written model is compared with the true lens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/judgement_study.h"
#include "testing/synthetic_camera.h"

namespace tarvo::testing {

// A lens of the study, with its name for the table ("equidistant 100", "rectilinear f 576").
struct ModelStudyLens {
  std::string name;
  CameraModel camera;
  // True when the program's model (five coefficients) describes the lens exactly: such a lens
  // must never be refused.
  bool described = false;
};

// The study's lenses: the judgement study's rectilinear lenses of 640 x 480 at f 350 and 576
// and of 1280 x 720 (the model describes them exactly); equidistant lenses of 40, 60, 80, 100,
// 120, 140 and 170 degrees across, and stereographic ones of 60, 90, 120, 150 and 170, all
// 640 x 480.
std::vector<ModelStudyLens> model_study_lenses();

// One cell of the study's table: a lens, a kind of poses (as the judgement study draws them),
// a corner noise, and how many sets.
struct ModelStudyCell {
  ModelStudyLens lens;
  StudyPoses poses = StudyPoses::kGood;
  double max_tilt_rad = 0.0;
  double noise_px = 0.0;
  int sets = 0;
};

// What happened to one set.
struct ModelStudyOutcome {
  // The calibration ran and the views' judgement accepted the views.
  bool views_accepted = false;
  // The model check fitted its richer model; and refused the result.
  bool checked = false;
  bool refused = false;
  // The check's figures: the RMS of the written and the richer model, the excess, and the
  // misfit against the richer model where the boards were and over the picture (median).
  double rms = 0.0;
  double richer_rms = 0.0;
  double excess = 0.0;
  double boards_px = 0.0;
  double boards_p95_px = 0.0;
  double picture_median_px = 0.0;
  // The richer model against the true lens where the boards were, largest: how well the
  // check's reference follows the lens.
  double richer_true_boards_px = 0.0;
  // The program's model fitted to the same poses' corners without noise, against the true
  // lens where the boards were, largest: the model's own misfit, which no noise explains.
  double model_error_px = 0.0;
  // The written model against the true lens: largest where the boards were, median over the
  // picture, with the cameras turned onto each other as the check turns its fits; and largest
  // where the boards were without that turn.
  double true_boards_px = 0.0;
  double true_picture_median_px = 0.0;
  double true_boards_unaligned_px = 0.0;
};

// Draws `cell.sets` random sets for `cell`, seeded by `seed`, on all cores; the outcomes are the
// same whatever their number.
std::vector<ModelStudyOutcome> run_model_study_cell(const ModelStudyCell& cell, uint64_t seed);

}  // namespace tarvo::testing
