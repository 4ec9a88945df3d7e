// The widget kit on a real stage: the slider and scroll bar at two sizes and under drags, the
// volume dialog, the volume button, the text indicator, the hold item and the feed panel.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scene_runner.h"

namespace {

using namespace zunaui_scene_test;

double centre_x(const Result &r, const std::string &name) {
  auto it = r.boxes.find(name);
  return it == r.boxes.end() ? NAN : (it->second[0] + it->second[2]) / 2;
}

TEST(ZunauiKitScene, SliderAtTwoSizes) {
  for (auto [w, h] : {std::pair<int, int>{200, 40}, std::pair<int, int>{300, 60}}) {
    std::string tag = "slider" + std::to_string(w);
    std::string png = artefact_path("zunaui_cb_" + tag + ".png");
    Result r = run({"slider", "--size", "400x200", "--set", "value=0.25", "--set",
                    "size=" + std::to_string(w) + "x" + std::to_string(h), "--png", png},
                   "", tag);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_box(r, "slider", {40, 40, 40.0 + w, 40.0 + h});
    const double p = 40 + w * 0.25;
    EXPECT_NEAR(centre_x(r, "slider-thumb"), p, 0.01);
    EXPECT_NEAR(r.boxes["slider-background-ll"][0], 40, 0.01);
    EXPECT_NEAR(r.boxes["slider-background-lr"][2], p, 0.01);
    EXPECT_NEAR(r.boxes["slider-background-rl"][0], p, 0.01);
    EXPECT_NEAR(r.boxes["slider-background-rr"][2], 40 + w, 0.01);
    EXPECT_EQ(field(r, "slider", "value"), 0.25);
    // Both track parts are drawn, in different colours, on the dark stage.
    const std::vector<double> &thumb = r.boxes["slider-thumb"];
    const std::vector<double> &track = r.boxes["slider-background-rc"];
    int y1 = int(track[1]) + 2, y2 = int(track[3]) - 2;
    auto before = mean_rgb(png, 42, y1, int(thumb[0]) - 1, y2);
    auto after = mean_rgb(png, int(thumb[2]) + 1, y1, 38 + w, y2);
    double background = mean_inside(png, 0, 150, 400, 200);
    EXPECT_GT((before[0] + before[1] + before[2]) / 3, background + 40);
    EXPECT_GT((after[0] + after[1] + after[2]) / 3, background + 40);
    double difference = 0;
    for (int c = 0; c < 3; c++)
      difference += std::abs(before[c] - after[c]);
    EXPECT_GT(difference, 30) << tag;
  }
  // No range: the thumb at the start and the part after it fills the track.
  Result r = run({"slider", "--set", "lower=3", "--set", "upper=3", "--set", "value=3"}, "",
                 "slider-empty");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(centre_x(r, "slider-thumb"), 40, 0.01);
  EXPECT_NEAR(r.boxes["slider-background-rl"][0], 40, 0.01);
  EXPECT_NEAR(r.boxes["slider-background-rr"][2], 240, 0.01);
  EXPECT_EQ(run({"slider", "--set", "value=half"}, "", "slider-bad").status, 1);
}

TEST(ZunauiKitScene, SliderDragFollowsThePointerAndStopsAtTheEnds) {
  struct Case {
    std::string events;
    double value;
  } cases[] = {
      // Each motion is relative to the thumb where it is drawn now: 20 + 20 pixels of 200.
      {"press @slider-thumb 0 0\nmotion @slider-thumb 20 0\nmotion @slider-thumb 20 0\n"
       "release @slider-thumb 0 0\n",
       0.45},
      {"press @slider-thumb 0 0\nmotion 900 60\nrelease 900 60\n", 1.0},
      {"press @slider-thumb 0 0\nmotion 0 60\nrelease 0 60\n", 0.0},
      // Moving without a press drags nothing.
      {"motion @slider-thumb 0 0\nmotion @slider-thumb 30 0\n", 0.25},
  };
  int n = 0;
  for (const Case &c : cases) {
    Result r = run({"slider", "--size", "400x200", "--set", "value=0.25", "--settle", "100"},
                   c.events, "slider-drag" + std::to_string(n));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(field(r, "slider", "value"), c.value, 1e-5) << "case " << n << ": " << r.out;
    EXPECT_NEAR(centre_x(r, "slider-thumb"), 40 + 200 * c.value, 0.5) << "case " << n;
    n++;
  }
}

TEST(ZunauiKitScene, VolumeDialogStandsItsSliderUpright) {
  for (auto [h, margin] : {std::pair<int, int>{150, 15}, std::pair<int, int>{45, 0}}) {
    std::string tag = "volume-dialog" + std::to_string(h);
    Result r = run({"volume-dialog", "--size", "200x260", "--set",
                    "size=40x" + std::to_string(h), "--png",
                    artefact_path("zunaui_cb_" + tag + ".png")},
                   "", tag);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.boxes.count("volume-dialog-slider")) << r.err;
    const std::vector<double> &s = r.boxes["volume-dialog-slider"];
    EXPECT_NEAR(s[1], 40 + margin, 0.5) << h;
    EXPECT_NEAR(s[3], 40 + h - margin, 0.5) << h;
    EXPECT_NEAR((s[0] + s[2]) / 2, 60, 0.5) << h;
    // Volume 0.5: the thumb halfway down.
    const std::vector<double> &t = r.boxes["slider-thumb"];
    EXPECT_NEAR((t[1] + t[3]) / 2, 40 + h / 2.0, 0.5) << h;
    EXPECT_EQ(field(r, "volume-dialog-slider", "value"), 0.5);
    EXPECT_TRUE(lines_starting(r, "signal value-changed").empty()) << r.out;
  }
  // Down past the end is silence, up past the other is full volume.
  Result r = run({"volume-dialog", "--size", "200x260"},
                 "press @slider-thumb 0 0\nmotion 60 250\nrelease 60 250\n"
                 "press @slider-thumb 0 0\nmotion 60 0\nrelease 60 0\n",
                 "volume-dialog-drag");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> heard = lines_starting(r, "signal value-changed ");
  ASSERT_EQ(heard.size(), 2u) << r.out;
  EXPECT_EQ(heard[0], "0");
  EXPECT_EQ(heard[1], "1");
}

TEST(ZunauiKitScene, VolumeButtonDialogComesAndGoesWithThePointer) {
  // Generous waits: the 250 ms slides need frames, which a loaded machine gives late.
  const std::string over = "motion @volume-button 0 0\n", wait = "wait 1500\n";
  struct Case {
    std::vector<std::string> settings;
    std::string events;
    bool open;
  } cases[] = {
      {{}, over + wait, true},
      // Into the dialog straight from the button: it stays.
      {{}, over + wait + "motion @volume-button 0 -60\n" + wait, true},
      // Away from both: it slides down and hides.
      {{}, over + wait + "motion 5 5\n" + wait, false},
      {{"enabled=false"}, over + wait, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::vector<std::string> args = {"volume-button", "--size", "400x300", "--settle", "100"};
    for (const std::string &s : c.settings)
      args.insert(args.end(), {"--set", s});
    Result r = run(args, c.events, "volume-button" + std::to_string(n));
    ASSERT_EQ(r.status, 0) << "case " << n << ": " << r.err;
    EXPECT_EQ(field(r, "volume-button-dialog", "visible"), c.open ? 1 : 0) << "case " << n;
    if (c.open) {
      const std::vector<double> &b = r.boxes["volume-button"];
      const std::vector<double> &d = r.boxes["volume-button-dialog"];
      EXPECT_NEAR(d[3], b[1], 0.5) << "case " << n;
      EXPECT_NEAR(d[3] - d[1], 130, 0.5) << "case " << n;
      EXPECT_NEAR(d[2] - d[0], b[2] - b[0], 0.5) << "case " << n;
      EXPECT_EQ(field(r, "volume-button-dialog", "opacity"), 255) << "case " << n;
    }
    n++;
  }
}

TEST(ZunauiKitScene, VolumeButtonLevelAndMuteClicks) {
  const std::string click = "press @volume-button 0 0\nrelease @volume-button 0 0\n";
  Result r = run({"volume-button", "--set", "value=0.76"}, "", "volume-level");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(field(r, "volume-button", "level"), 4);
  r = run({"volume-button", "--settle", "100"}, click, "volume-mute");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_starting(r, "signal "), std::vector<std::string>{"notify::volume-muted true"});
  EXPECT_EQ(field(r, "volume-button", "level"), 0);
  r = run({"volume-button", "--settle", "100"}, click + click, "volume-unmute");
  EXPECT_EQ(field(r, "volume-button", "level"), 2);
  EXPECT_EQ(field(r, "volume-dialog-slider", "value"), 0.5);
  std::vector<std::string> heard = lines_starting(r, "signal notify::volume-");
  EXPECT_NE(std::find(heard.begin(), heard.end(), "muted false"), heard.end()) << r.out;
  r = run({"volume-button", "--settle", "100", "--set", "enabled=false"}, click,
          "volume-disabled");
  EXPECT_TRUE(lines_starting(r, "signal ").empty()) << r.out;
  EXPECT_EQ(field(r, "volume-button", "level"), 2);

  // Muted, the slider dragged up from silence unmutes the button.
  r = run({"volume-button", "--size", "400x300", "--settle", "100", "--set", "muted=true"},
          "motion @volume-button 0 0\nwait 1500\nmotion @slider-thumb 0 0\n"
          "press @slider-thumb 0 0\nmotion @slider-thumb 0 -30\nrelease @slider-thumb 0 0\n",
          "volume-drag");
  ASSERT_EQ(r.status, 0) << r.err;
  heard = lines_starting(r, "signal notify::volume-");
  // 30 pixels up the 100-pixel slider.
  EXPECT_EQ(heard, (std::vector<std::string>{"muted false", "value 0.3"})) << r.out;
  EXPECT_EQ(field(r, "volume-button", "level"), 2);
}

TEST(ZunauiKitScene, TextIndicatorBandAwayFromTheIcon) {
  for (std::string mode : {"right", "left"}) {
    std::string png = artefact_path("zunaui_cb_text_indicator_" + mode + ".png");
    Result r = run({"text-indicator", "--size", "400x200", "--set", "mode=" + mode, "--png", png},
                   "", "text-indicator-" + mode);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.boxes.count("text-indicator") && r.boxes.count("image-expanded")) << r.err;
    const std::vector<double> &all = r.boxes["text-indicator"], &icon = r.boxes["image-expanded"],
                              &band = r.boxes["background"], &text = r.boxes["text"];
    EXPECT_NEAR(all[0], 40, 0.01);
    double icon_w = icon[2] - icon[0];
    if (mode == "right") {
      EXPECT_NEAR(icon[0], 40, 0.01);
      EXPECT_NEAR(band[0], 40 + icon_w, 0.01);
      EXPECT_NEAR(band[2], all[2], 0.01);
    } else {
      EXPECT_NEAR(icon[2], all[2], 0.01);
      EXPECT_NEAR(band[0], 40, 0.01);
      EXPECT_NEAR(band[2], all[2] - icon_w, 0.01);
    }
    EXPECT_NEAR((text[0] + text[2]) / 2, (band[0] + band[2]) / 2, 1) << mode;
    EXPECT_NEAR(band[2] - band[0], text[2] - text[0] + 16, 0.01) << mode;
    EXPECT_EQ(r.lines["text"].find("\"text\": \"Camera off\"") != std::string::npos, true)
        << r.lines["text"];
    // The white text is drawn on the band.
    EXPECT_GT(mean_inside(png, int(text[0]), int(text[1]), int(text[2]), int(text[3])),
              mean_inside(png, 0, 150, 400, 200) + 10)
        << mode;
  }
}

TEST(ZunauiKitScene, ScrollbarAtTwoLengths) {
  for (int length : {240, 120}) {
    std::string tag = "scrollbar" + std::to_string(length);
    std::string png = artefact_path("zunaui_cb_" + tag + ".png");
    Result r = run({"scrollbar", "--size", "400x200", "--set", "value=30", "--set",
                    "length=" + std::to_string(length), "--png", png},
                   "", tag);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.boxes.count("scrollbar-thumb")) << r.err;
    const std::vector<double> &bar = r.boxes["scrollbar"], &tl = r.boxes["scrollbar-arrow-tl"],
                              &br = r.boxes["scrollbar-arrow-br"],
                              &thumb = r.boxes["scrollbar-thumb"];
    EXPECT_NEAR(bar[2] - bar[0], length, 0.01);
    double w1 = tl[2] - tl[0], w2 = br[2] - br[0], T = length - w1 - w2;
    // Page 25 of 0..100 at 30: f = 30 / 75, L = T / 4.
    double L = 25.0 / 100 * T, x1 = std::floor((T - L) * 0.4 + w1);
    EXPECT_NEAR(thumb[0], 40 + x1, 0.01) << length;
    EXPECT_NEAR(thumb[2] - thumb[0], L, 0.01) << length;
    EXPECT_NEAR(br[2], 40 + length, 0.01);
    EXPECT_EQ(field(r, "scrollbar", "value"), 30);
    // Drawn over its box on the dark stage.
    EXPECT_GT(mean_inside(png, int(bar[0]) + 2, int(bar[1]) + 1, int(bar[2]) - 2, int(bar[3]) - 1),
              mean_inside(png, 0, 150, 400, 200) + 30)
        << length;
  }
}

TEST(ZunauiKitScene, ScrollbarDragsAndArrows) {
  struct Case {
    std::vector<std::string> settings;
    std::string events;
    double value;
    int drags;
  } cases[] = {
      {{}, "press @scrollbar-thumb 0 0\nmotion 900 50\nrelease 900 50\n", 75, 1},
      // Pressed and released without moving: started and stopped all the same.
      {{"value=30"}, "press @scrollbar-thumb 0 0\nrelease @scrollbar-thumb 0 0\n", 30, 1},
      {{"value=30"},
       "press @scrollbar-arrow-br 0 0\nrelease @scrollbar-arrow-br 0 0\n"
       "press @scrollbar-arrow-br 0 0 3\nrelease @scrollbar-arrow-br 0 0 3\n",
       35, 0},
      // The page covers the range: no room, the value stays at lower.
      {{"page=150"}, "press @scrollbar-thumb 0 0\nmotion 900 50\nrelease 900 50\n", 0, 1},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::vector<std::string> args = {"scrollbar", "--size", "400x200", "--settle", "100"};
    for (const std::string &s : c.settings)
      args.insert(args.end(), {"--set", s});
    Result r = run(args, c.events, "scrollbar-drag" + std::to_string(n));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r, "scrollbar", "value"), c.value) << "case " << n << ": " << r.out;
    std::vector<std::string> want;
    for (int i = 0; i < c.drags; i++)
      want.insert(want.end(), {"scroll-start", "scroll-stop"});
    EXPECT_EQ(signals(r), want) << "case " << n;
    n++;
  }
}

TEST(ZunauiKitScene, HoldItemHoverShowsHighlightAndSwap) {
  struct Case {
    std::string events;
    bool shown;
  } cases[] = {{"", false},
               {"motion @hold-item 0 0\n", true},
               {"motion @hold-item 0 0\nmotion 5 300\n", false}};
  int n = 0;
  for (const Case &c : cases) {
    Result r = run({"hold-item", "--settle", "100", "--set", "name=Carol"}, c.events,
                   "hold-item" + std::to_string(n));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_box(r, "hold-item", {40, 40, 240, 78});
    EXPECT_EQ(field(r, "background", "visible"), c.shown) << "case " << n;
    EXPECT_EQ(field(r, "swap", "visible"), c.shown) << "case " << n;
    EXPECT_NE(r.lines["display-name"].find("\"text\": \"Carol\""), std::string::npos);
    n++;
  }
}

TEST(ZunauiKitScene, FeedPanelIndicatorWhereTheLayoutPutsIt) {
  Result r = run({"feed-panel", "--size", "600x200", "--set", "indicator-offset=130", "--set",
                  "indicator-width=97"},
                 "press @back-button 0 0\nrelease @back-button 0 0\n", "feed-panel");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "feed-indicator", {130, 160 - 35, 227, 160});
  EXPECT_EQ(signals(r), std::vector<std::string>{"back-button-pressed"});
  const std::vector<double> &back = r.boxes["back-button"], &bottom = r.boxes["bottom"];
  EXPECT_NEAR(back[0], 2, 0.01);
  EXPECT_GE(back[1], bottom[1]);
  EXPECT_LE(back[3], 160);
}

TEST(ZunauiKitScene, ListViewColumnsAndRows) {
  Result r = run({"list-view", "--set", "rows=3", "--set", "columns=3", "--set", "flexible=1",
                  "--set", "spacing=2.7"},
                 "", "list-view");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.boxes.count("list-view")) << r.out;
  const double right = r.boxes["list-view"][2];
  // Two fixed columns of 80, the flexible one as wide as its widest item.
  for (int row = 0; row < 3; row++) {
    std::string cell = "cell-" + std::to_string(row) + "-";
    EXPECT_NEAR(r.boxes[cell + "0"][0], 40, 0.01);
    EXPECT_NEAR(r.boxes[cell + "1"][0], 120, 0.01);
    EXPECT_NEAR(r.boxes[cell + "2"][0], 200, 0.01);
    EXPECT_NEAR(r.boxes[cell + "2"][2], right, 0.01);
  }
  EXPECT_NEAR(r.boxes["header-2"][0], 200, 0.01);
  // Rows follow the header and each other with 2 pixels between ("spacing" 2.7 is whole).
  const double header = r.boxes["header-0"][3] - r.boxes["header-0"][1];
  EXPECT_NEAR(r.boxes["cell-0-0"][1], 40 + std::floor(header + 2), 0.01);
  for (int row = 1; row < 3; row++) {
    const std::vector<double> &above = r.boxes["cell-" + std::to_string(row - 1) + "-0"];
    EXPECT_NEAR(r.boxes["cell-" + std::to_string(row) + "-0"][1], above[3] + 2, 0.01) << row;
  }

  // All flexible: every column as wide as the widest item.
  r = run({"list-view", "--set", "columns=3", "--set", "flexible=3"}, "", "list-view-flexible");
  ASSERT_EQ(r.status, 0) << r.err;
  const double w = r.boxes["cell-0-0"][2] - r.boxes["cell-0-0"][0];
  EXPECT_GT(w, 0);
  EXPECT_NEAR(r.boxes["cell-1-1"][0], 40 + std::floor(w), 0.01);
  EXPECT_NEAR(r.boxes["cell-2-2"][2] - r.boxes["cell-2-2"][0], w, 0.01);

  EXPECT_EQ(run({"list-view", "--set", "columns=2", "--set", "flexible=3"}, "", "list-bad").status,
            1);
}

}  // namespace
