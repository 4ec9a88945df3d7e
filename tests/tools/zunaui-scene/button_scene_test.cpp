// Buttons on a real stage through zunaui-scene: the pointer's crossings, presses and releases
// give the designed looks in order, and the grab brings back a release made outside.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene_runner.h"

namespace {

using namespace zunaui_scene_test;

// The looks printed, in order.
std::vector<std::string> looks(const Result &r) { return lines_starting(r, "signal state "); }

TEST(ZunauiButtonScene, PointerSequencesGiveTheDesignedLooks) {
  const std::string over = "motion @button 0 0\n", out = "motion 5 5\n",
                    press = "press @button 0 0\n", release = "release @button 0 0\n";
  struct Case {
    std::vector<std::string> settings;
    std::string events;
    std::vector<std::string> looks;
  } cases[] = {
      {{"kind=button"}, over + press + release + out, {"2", "3", "2", "1"}},
      {{"kind=image"}, over + press + release + out, {"2", "3", "2", "1"}},
      {{"kind=text"}, over + press + release + out, {"2", "3", "2", "1"}},
      // The right button changes nothing.
      {{"kind=button"}, over + "press @button 0 0 3\nrelease @button 0 0 3\n", {"2"}},
      // Pressed and left: look 1; the grab routes the release outside back to the button.
      {{"kind=button"}, over + press + out + "release 5 5\n" + over, {"2", "3", "1", "2"}},
      // Disabled: look 0 whatever the pointer does.
      {{"kind=button", "enabled=false"}, over + press + release + out, {"0"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::vector<std::string> args = {"button", "--settle", "100"};
    for (const std::string &s : c.settings)
      args.insert(args.end(), {"--set", s});
    Result r = run(args, c.events, "button" + std::to_string(n));
    ASSERT_EQ(r.status, 0) << "case " << n << ": " << r.err;
    EXPECT_EQ(looks(r), c.looks) << "case " << n << ": " << r.out;
    n++;
  }
}

TEST(ZunauiButtonScene, WithoutGrabAReleaseOutsideLeavesItPressed) {
  Result r = run({"button", "--settle", "100", "--set", "grab=false"},
                 "motion @button 0 0\npress @button 0 0\nmotion 5 5\nrelease 5 5\n"
                 "motion @button 0 0\n",
                 "button-nograb");
  ASSERT_EQ(r.status, 0) << r.err;
  // Back over the button it is still pressed: look 3.
  EXPECT_EQ(looks(r), (std::vector<std::string>{"2", "3", "1", "3"})) << r.out;
}

TEST(ZunauiButtonScene, SizeAndBadSettings) {
  Result r = run({"button", "--size", "400x200"}, "", "button-box");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "button", {140, 80, 260, 120});
  EXPECT_EQ(run({"button", "--set", "kind=round"}, "", "button-bad").status, 1);
  EXPECT_EQ(run({"button", "--set", "grab=maybe"}, "", "button-bad2").status, 1);
}

}  // namespace
