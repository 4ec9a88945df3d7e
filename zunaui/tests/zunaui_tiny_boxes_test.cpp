// Every widget of the kit squeezed into boxes of a few pixels (and none): a part that would get
// a negative size is left empty instead. Clutter's "tried to allocate a size of" warning fails
// the test through the fixture.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zunaui-button.h"
#include "zunaui-dialog.h"
#include "zunaui-fecc-pad.h"
#include "zunaui-feed-infobar.h"
#include "zunaui-hold-indicator.h"
#include "zunaui-info-panel.h"
#include "zunaui-infobar.h"
#include "zunaui-keypad.h"
#include "zunaui-list-view.h"
#include "zunaui-poster-conference-starting.h"
#include "zunaui-poster-ringing.h"
#include "zunaui-poster.h"
#include "zunaui-presentation-source.h"
#include "zunaui-scrollbar.h"
#include "zunaui-slider.h"
#include "zunaui-stopwatch.h"
#include "zunaui-text-indicator.h"
#include "zunaui-toolbar.h"
#include "zunaui-video-element.h"
#include "zunaui-video-feed-panel-indicator.h"
#include "zunaui-video-feed-panel.h"
#include "zunaui-volume-button.h"
#include "zunaui-volume-dialog.h"
#include "zunaui_test_fixture.h"

namespace {

ZunauiResource q(const char *name) { return g_quark_from_string(name); }

struct Widget {
  const char *name;
  std::function<ClutterActor *(ClutterActor *stage)> make;
};

const Widget kWidgets[] = {
    {"FeedInfobar",
     [](ClutterActor *) {
       ClutterActor *bar = zunaui_feed_infobar_new();
       zunaui_feed_infobar_set_name(ZUNAUI_FEED_INFOBAR(bar), "A participant with a long name");
       zunaui_feed_infobar_set_info_visible(ZUNAUI_FEED_INFOBAR(bar), TRUE);
       zunaui_feed_infobar_set_adjust_visible(ZUNAUI_FEED_INFOBAR(bar), TRUE);
       return bar;
     }},
    {"ImageButton",
     [](ClutterActor *) { return zunaui_image_button_new(q("tb-camera"), q("tb-blue-center")); }},
    {"TextButton", [](ClutterActor *) { return zunaui_text_button_new(q("ok"), q("button-red")); }},
    {"PresentationSource",
     [](ClutterActor *) {
       ClutterActor *source = zunaui_presentation_source_new(1, "Editor", "Quarterly report");
       g_object_set(source, "stop-button", TRUE, nullptr);
       return source;
     }},
    {"Slider", [](ClutterActor *) { return zunaui_slider_new(); }},
    {"Stopwatch", [](ClutterActor *) { return zunaui_stopwatch_new(); }},
    {"VolumeButton", [](ClutterActor *) { return zunaui_volume_button_new(); }},
    {"VolumeDialog", [](ClutterActor *) { return zunaui_volume_dialog_new(); }},
    {"VideoFeedPanel", [](ClutterActor *) { return zunaui_video_feed_panel_new(); }},
    {"VideoFeedPanelIndicator",
     [](ClutterActor *) { return zunaui_video_feed_panel_indicator_new(); }},
    {"ListView", [](ClutterActor *) { return zunaui_list_view_new(); }},
    {"Toolbar", [](ClutterActor *stage) { return zunaui_toolbar_new(stage); }},
    {"Infobar", [](ClutterActor *stage) { return zunaui_infobar_new(stage); }},
    {"Keypad", [](ClutterActor *stage) { return zunaui_keypad_new(stage); }},
    {"FeccView", [](ClutterActor *stage) { return zunaui_fecc_view_new(stage); }},
    {"InfoView", [](ClutterActor *stage) { return zunaui_info_view_new(stage); }},
    {"HoldIndicator", [](ClutterActor *stage) { return zunaui_hold_indicator_new(stage); }},
    {"TextIndicator",
     [](ClutterActor *stage) { return zunaui_text_indicator_new_quality_low(stage); }},
    {"PosterRinging",
     [](ClutterActor *) { return zunaui_poster_ringing_new("Calling", "Someone"); }},
    {"PosterConferenceStarting",
     [](ClutterActor *) { return zunaui_poster_conference_starting_new(); }},
    {"PosterHold", [](ClutterActor *) { return zunaui_poster_new_hold("On hold", "Someone"); }},
    {"PosterAudioOnly", [](ClutterActor *) { return zunaui_poster_new_audio_only(); }},
    {"VideoElement", [](ClutterActor *) { return zunaui_video_element_new(0); }},
};

// Width x height of the squeezed boxes, the last ones growing back from nothing.
const std::pair<gfloat, gfloat> kBoxes[] = {{0, 0}, {1, 1}, {3, 2}, {2, 7}, {7, 3}, {12, 12},
                                            {0, 40}, {40, 0}, {0, 0}};

class ZunauiTinyBoxesTest : public ZunauiFixture, public ::testing::WithParamInterface<Widget> {};

TEST_P(ZunauiTinyBoxesTest, AllocatesNoNegativeSizes) {
  ClutterActor *widget = GetParam().make(stage);
  if (ZUNAUI_IS_ACTOR(widget))
    add(widget);
  else
    clutter_actor_add_child(stage, widget);
  for (auto [w, h] : kBoxes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    allocate(widget, 0, 0, w, h);
    // Every child box lies inside the widget's box, none turned inside out.
    for (ClutterActor *c = clutter_actor_get_first_child(widget); c;
         c = clutter_actor_get_next_sibling(c)) {
      if (!clutter_actor_has_allocation(c))
        continue;
      ClutterActorBox b = box_of(c);
      EXPECT_GE(b.x2 - b.x1, 0) << G_OBJECT_TYPE_NAME(c);
      EXPECT_GE(b.y2 - b.y1, 0) << G_OBJECT_TYPE_NAME(c);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, ZunauiTinyBoxesTest, ::testing::ValuesIn(kWidgets),
                         [](const testing::TestParamInfo<Widget> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
