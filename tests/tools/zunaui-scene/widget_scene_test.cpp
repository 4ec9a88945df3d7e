// The dialog and the stopwatch on a real stage: the dialog's pieces and close button where
// designed at two sizes, its background drawn over its box; the stopwatch's text as it runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene_runner.h"

namespace {

using namespace zunaui_scene_test;

TEST(ZunauiWidgetScene, DialogAtTwoSizes) {
  for (auto size : {std::pair<int, int>{300, 200}, std::pair<int, int>{180, 120}}) {
    auto [w, h] = size;
    std::string tag = "dialog" + std::to_string(w);
    std::string png = artefact_path("zunaui_cb_" + tag + ".png");
    Result r = run({"dialog", "--size", "400x300", "--set",
                    "size=" + std::to_string(w) + "x" + std::to_string(h), "--png", png},
                   "", tag);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_box(r, "dialog", {40, 40, 40.0 + w, 40.0 + h});
    ASSERT_TRUE(r.boxes.count("dialog-close-button")) << r.out;
    const std::vector<double> &close = r.boxes["dialog-close-button"];
    EXPECT_NEAR(close[2], 40 + w - 10, 0.01);
    EXPECT_NEAR(close[1], 40 + 13, 0.01);
    expect_box(r, "dialog-center", {r.boxes["dialog-top-left"][2], r.boxes["dialog-top-left"][3],
                                    40.0 + w - (r.boxes["dialog-top-left"][2] - 40),
                                    r.boxes["dialog-bottom-left"][1]});
    // The background is drawn over the box; the stage around it stays dark.
    double inside = mean_inside(png, 40 + w / 4, 40 + h / 4, 40 + 3 * w / 4, 40 + 3 * h / 4);
    double outside = mean_inside(png, 40 + w + 30, 0, 400, 300);
    EXPECT_GT(inside, outside + 40) << "inside " << inside << " outside " << outside;
  }
}

TEST(ZunauiWidgetScene, StopwatchTextAsItRuns) {
  // Generous hold: a loaded machine may start the window late, but a second always passes.
  Result r = run({"stopwatch", "--set", "elapsed=3725", "--hold", "2500"}, "", "stopwatch");
  ASSERT_EQ(r.status, 0) << r.err;
  auto first = r.out.find("text 01:02:05\n");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("text 01:02:0", first + 1), std::string::npos) << r.out;
  r = run({"stopwatch", "--set", "elapsed=360000"}, "", "stopwatch-100h");
  EXPECT_NE(r.out.find("text 100:00:00\n"), std::string::npos) << r.out;
  EXPECT_EQ(run({"stopwatch", "--set", "elapsed=-1"}, "", "stopwatch-bad").status, 1);
}

}  // namespace
