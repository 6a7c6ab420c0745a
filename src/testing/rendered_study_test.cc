#include "testing/rendered_study.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tarvo::testing {
namespace {

// A seeded slice of the rendered study (model_study --rendered, docs/model_check.md): rendered
// recordings through wide lenses, found by the program's finder and calibrated with every
// model. No result is refused whose model is within 0.5 px of the true lens where the boards
// were, and none is written more than 1 px off there from corners good to 0.3 px.
TEST(RenderedStudy, RefusesNoGoodModelAndWritesNoModelAPixelOff) {
  const std::vector<RenderedRecording> recordings = {
      {Lens::kEquidistant, 100, PictureQuality::kSharp, 1},
      {Lens::kStereographic, 80, PictureQuality::kBlurred, 2},
      {Lens::kEquidistant, 140, PictureQuality::kBlurred, 3},
  };
  const std::vector<RenderedOutcome> outcomes = run_rendered_study(recordings, "");
  ASSERT_EQ(outcomes.size(), 3 * recordings.size());
  int judged = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const RenderedOutcome& o = outcomes[i];
    const std::string where = recordings[i / 3].name() + ", " + lens_model_name(o.model) + ": " +
                              std::to_string(o.true_boards_px) + " px off, corner noise " +
                              std::to_string(o.corner_noise_px) + ", check " + std::to_string(o.check_boards_px) +
                              " px, excess " + std::to_string(o.excess);
    EXPECT_GE(o.views, 8) << where;
    if (!o.views_accepted) continue;
    ++judged;
    if (o.refused) {
      EXPECT_GT(o.true_boards_px, 0.5) << where;
    }
    if (o.written && o.corner_noise_px <= 0.3) {
      EXPECT_LE(o.true_boards_px, 1.0) << where;
    }
  }
  EXPECT_GE(judged, 6);
}

// A recording read back from the cache is the one that was found.
TEST(RenderedStudy, CachedViewsAreTheFoundOnes) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("rendered_cache_" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  const RenderedRecording recording{Lens::kStereographic, 120, PictureQuality::kSharp, 4};
  const FoundViews found = find_rendered_views(recording, dir);
  const FoundViews cached = find_rendered_views(recording, dir);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(found.poses.empty());
  ASSERT_EQ(cached.poses.size(), found.poses.size());
  EXPECT_DOUBLE_EQ(cached.corner_noise_px, found.corner_noise_px);
  for (size_t v = 0; v < found.poses.size(); ++v) {
    EXPECT_EQ(cached.poses[v].tvec, found.poses[v].tvec);
    EXPECT_EQ(cached.corners[v], found.corners[v]);
  }
}

}  // namespace
}  // namespace tarvo::testing
