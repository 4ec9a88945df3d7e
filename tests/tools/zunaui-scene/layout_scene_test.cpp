// The layout scenes through zunaui-scene: a duo layout's boxes and colours on screen, a bar
// layout with a chosen feed, the controller's mode line after a double click, and the video
// element's picture inside its border.

#include <gtest/gtest.h>

#include <string>

#include "scene_runner.h"

namespace {

using namespace zunaui_scene_test;

TEST(ZunauiLayoutScene, DuoLayoutBoxesAndColours) {
  std::string png = build_path("zunaui_cc_layout_duo.png");
  Result r = run({"layout", "--size", "400x400", "--set", "layout=ZunauiDuoModeRemoteDuoLayout",
                  "--set", "streams=0:640x480,1:640x360,2:640x360,3:640x360", "--png", png},
                 "", "layout-duo");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "element-3", {0, 87, 400, 312});
  // Insets: 100 wide, margins 5 % of the free space; the camera lower right.
  expect_box(r, "element-0", {0.95 * 300, 0.95 * 325, 0.95 * 300 + 100, 0.95 * 325 + 75});
  expect_box(r, "element-2", {0.05 * 300, 0.95 * 343.75, 0.05 * 300 + 100, 400 - 0.05 * 343.75});
  // The refused presentation is neither placed nor painted: the band above the main
  // picture stays black.
  expect_box(r, "element-1", {0, 0, 0, 0});
  auto band = mean_rgb(png, 0, 0, 400, 80);
  EXPECT_LT(band[0] + band[1] + band[2], 1);
  auto centre = mean_rgb(png, 195, 195, 205, 205);
  EXPECT_NEAR(centre[0], 255, 2);
  EXPECT_NEAR(centre[1], 255, 2);
  EXPECT_NEAR(centre[2], 0, 2);
  auto camera = mean_rgb(png, 330, 330, 340, 340);
  EXPECT_NEAR(camera[0], 255, 2);
  EXPECT_NEAR(camera[1], 0, 2);
}

TEST(ZunauiLayoutScene, BarLayoutSelectedFeed) {
  Result r = run({"layout", "--size", "640x400", "--set", "layout=ZunauiMultistreamModeBarLayout",
                  "--set", "streams=2:1280x720,2:1280x720,2:1280x720", "--set", "selected=1",
                  "--settle", "1500"},
                 "", "layout-bar");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "element-2-1", {0, 20, 640, 380});
  expect_box(r, "multistream-video-feed-panel", {0, 304, 640, 400});
}

TEST(ZunauiLayoutScene, ControllerModeLines) {
  Result r = run({"controller", "--set", "streams=0:640x360,2:640x360", "--set", "click=0:2"}, "",
                 "controller-click");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mode 2 layout ZunauiRemoteModeLocalMainLayout\n"), std::string::npos)
      << r.out;
  r = run({"controller", "--set", "streams=2:640x360,2:640x360", "--set", "gic=1"}, "",
          "controller-gic");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mode 6 layout ZunauiMultistreamModeBarLayout\n"), std::string::npos)
      << r.out;
}

TEST(ZunauiLayoutScene, VideoElementBorder) {
  Result r = run({"video-element", "--size", "400x300", "--set", "border=4"}, "", "video-element");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "element", {0, 0, 400, 300});
  expect_box(r, "texture", {4, 4, 396, 296});
}

}  // namespace
