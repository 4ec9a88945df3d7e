// The call's views on a real stage: indicators stacked by their controller at two stage
// sizes, posters centred with the right one shown and the next one taking over when the shown
// one is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scene_runner.h"

namespace {

using namespace zunaui_scene_test;

// The signal lines printed while the scene ran (not while it was taken down).
std::vector<std::string> signals_until_ready(const Result &r) {
  Result before = r;
  before.out = r.out.substr(0, r.out.find("ready\n"));
  return lines_starting(before, "signal ");
}

TEST(ZunauiViewScene, IndicatorsStackAtTheBottomCorners) {
  struct Case {
    int width, height;
    std::string bottom;  // empty: the stage's own
    double base;         // the bottom the lowest indicators end at
  } cases[] = {{640, 600, "500", 500}, {640, 360, "", 360 - 90}, {300, 700, "", 700 - 90}};
  for (const Case &c : cases) {
    std::string tag = "indicators" + std::to_string(c.width);
    std::vector<std::string> args = {"indicators", "--size",
                                     std::to_string(c.width) + "x" + std::to_string(c.height),
                                     "--set", "add=0:right:20,4:right:20,10:left:30"};
    if (!c.bottom.empty())
      args.insert(args.end(), {"--set", "bottom=" + c.bottom});
    Result r = run(args, "", tag);
    ASSERT_EQ(r.status, 0) << r.err;
    const double W = c.width, b = c.base;
    // Context 10 (left) first, then 4 on the right 2 pixels up, then 0 above it.
    expect_box(r, "indicator-10", {0, b - 30, 120, b});
    expect_box(r, "indicator-4", {W - 120, b - 2 - 20, W, b - 2});
    expect_box(r, "indicator-0", {W - 120, b - 2 - 22 - 20, W, b - 2 - 22});
  }
  EXPECT_EQ(run({"indicators", "--set", "add=0:middle:20"}, "", "indicators-bad").status, 1);
}

TEST(ZunauiViewScene, PostersShowOneCentredAndTheNextOnClose) {
  std::string png = build_path("zunaui_cc_posters.png");
  // Closing the shown poster (importance 200) shows the 400 one.
  Result r = run({"posters", "--size", "640x400", "--set", "add=200,400", "--png", png},
                 "press @dialog-close-button 0 0\nrelease @dialog-close-button 0 0\n",
                 "posters");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signals_until_ready(r), (std::vector<std::string>{"poster-changed poster-200",
                                                  "poster-changed poster-200",
                                                  "poster-changed poster-400"}));
  ASSERT_TRUE(r.boxes.count("poster-400")) << r.out;
  const std::vector<double> &box = r.boxes["poster-400"];
  EXPECT_NEAR(box[2] - box[0], 280, 0.01);
  EXPECT_NEAR(box[0], std::floor((640 - 280) / 2.0), 0.01);
  EXPECT_NEAR(box[1], std::floor((400 - (box[3] - box[1])) / 2), 0.01);
  EXPECT_EQ(field(r, "poster-400", "visible"), 1);
  // Added the other way round the 400 poster stays and the 200 one hides.
  r = run({"posters", "--set", "add=400,200"}, "", "posters-reverse");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signals_until_ready(r), (std::vector<std::string>{"poster-changed poster-400"}));
  EXPECT_EQ(field(r, "poster-400", "visible"), 1);
  EXPECT_EQ(field(r, "poster-200", "visible"), 0);
  EXPECT_EQ(run({"posters", "--set", "add=300"}, "", "posters-bad").status, 1);
}

std::string click(const std::string &actor) {
  return "press @" + actor + " 0 0\nrelease @" + actor + " 0 0\n";
}

TEST(ZunauiViewScene, ToolbarStates) {
  // On hold: the camera is disabled, ending the call still signals.
  Result r = run({"toolbar", "--set", "state=2"}, click("camera") + click("end-conference"),
                 "toolbar-hold");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signals_until_ready(r), (std::vector<std::string>{"button-action 64"}));
  // In the call: the camera reaches the presenter, the self view signals.
  r = run({"toolbar", "--size", "800x400", "--set", "state=1"},
          click("camera") + click("selfview") + click("volume"), "toolbar-call");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signals_until_ready(r),
            (std::vector<std::string>{"presenter camera", "button-action 1", "presenter speaker"}));
  // The buttons side by side, the toolbar centred.
  double x = r.boxes["toolbar"][0];
  for (const char *name : {"selfview", "camera", "microphone", "volume", "fullscreen",
                           "presentation", "end-conference"}) {
    ASSERT_TRUE(r.boxes.count(name)) << name;
    EXPECT_NEAR(r.boxes[name][0], x, 0.01) << name;
    x = r.boxes[name][2];
  }
  EXPECT_NEAR(x, r.boxes["toolbar"][2], 0.01);
  EXPECT_NEAR((r.boxes["toolbar"][0] + r.boxes["toolbar"][2]) / 2, 400, 1);
}

TEST(ZunauiViewScene, KeypadKeys) {
  Result r = run({"keypad"},
                 click("keypad-hash") + click("keypad-asterisk") + click("keypad-0") +
                     click("keypad-7") + click("dialog-close-button"),
                 "keypad");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signals_until_ready(r), (std::vector<std::string>{"key 11", "key 10", "key 0",
                                                              "key 7", "close"}));
}

TEST(ZunauiViewScene, InfobarWideAndNarrow) {
  for (int width : {640, 200}) {
    std::string tag = "infobar" + std::to_string(width);
    Result r = run({"infobar", "--size", std::to_string(width) + "x200", "--set",
                    "name=Ann Example", "--set", "description=sip:ann@example.org", "--set",
                    "encrypted=true"},
                   "", tag);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool wide = width == 640;
    EXPECT_EQ(field(r, "description-field", "visible"), wide ? 1 : 0) << tag;
    EXPECT_EQ(field(r, "padlock-on", "visible"), wide ? 1 : 0) << tag;
    EXPECT_EQ(field(r, "padlock-off", "visible"), 0) << tag;
    EXPECT_NEAR(r.boxes["info"][2], width - 8, 0.01) << tag;
    EXPECT_NEAR(r.boxes["background"][2], width, 0.01) << tag;
  }
}

TEST(ZunauiViewScene, InfoViewCells) {
  Result r = run({"info-view", "--set",
                  "set=tx-codec:H264,rx-codec:H263-1998,audio-tx:MP4A-LATM,rx-size:1280x0,"
                  "tx-rate:1234567,lost:3,received:997,loss:25,tx-suite:,presentation:true"},
                 "", "info-view");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> cells = lines_starting(r, "cell ");
  auto has = [&](const std::string &cell) {
    return std::find(cells.begin(), cells.end(), cell) != cells.end();
  };
  for (const char *cell : {"5 0 video", "6 1 H.264", "6 2 H.263+", "17 1 AAC-LD", "17 2 G.711",
                           "7 2 ", "8 1 1235 kbps", "9 1 1235 kbps", "10 2 3 of 1000",
                           "11 2 2.5 %", "10 1 3 of 1000", "4 1 ", "4 2 ", "25 0 presentation",
                           "27 2 1920*1080", "35 0 frame-rate"})
    EXPECT_TRUE(has(cell)) << cell << "\n" << r.out;
  EXPECT_EQ(cells.size(), 36u * 3);
  EXPECT_EQ(run({"info-view", "--set", "set=colour:red"}, "", "info-view-bad").status, 1);
}

}  // namespace
