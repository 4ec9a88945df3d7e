// Posters and their controller: what each of the fifteen posters is made of, the column
// layout (text at y 24 without picture or title, 24 pixels less without a button), the ringing
// arrows and the turning picture at given times of their timelines, and which poster the
// controller shows as posters come and go.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zunaui-poster-conference-starting.h"
#include "zunaui-poster-controller.h"
#include "zunaui-button.h"
#include "zunaui-poster-ringing.h"
#include "zunaui_test_fixture.h"

namespace {

// Adds to the shared fixture what the poster tests need: reading resource properties as text and
// laying a poster out without a running stage layout.
class ZunauiPostersTest : public ZunauiFixture {
 protected:
  // Resources are stored as quarks, and 0 means none was set. That becomes an empty string, so the
  // tables below can write "" for a missing resource.
  static std::string quark(GObject *object, const char *property) {
    guint q = 0;
    g_object_get(object, property, &q, nullptr);
    return q ? g_quark_to_string(q) : "";
  }
  static gfloat natural_height(ClutterActor *actor) {
    gfloat h = 0;
    // A width of -1 asks for the height without a width limit, so the poster answers for the width
    // it would choose itself.
    clutter_actor_get_preferred_height(actor, -1, nullptr, &h);
    return h;
  }
  // Allocates the poster its natural size, leaving its preferred size free.
  static void lay_out(ClutterActor *poster) {
    // With side margins of 23 pixels, a width of 280 leaves 234 for the text column.
    ClutterActorBox box = {0, 0, 280, natural_height(poster)};
    clutter_actor_allocate(poster, &box, CLUTTER_ALLOCATION_NONE);
  }
};

TEST_F(ZunauiPostersTest, FifteenPosters) {
  // Categories are bits and a poster carries several, so the table joins them with "or" and the
  // test compares the whole mask.
  constexpr guint I = ZUNA_POSTER_CATEGORY_INFO, W = ZUNA_POSTER_CATEGORY_WARNING,
                  E = ZUNA_POSTER_CATEGORY_ERROR, C = ZUNA_POSTER_CATEGORY_CONFERENCE,
                  D = ZUNA_POSTER_CATEGORY_DEVICE, P = ZUNA_POSTER_CATEGORY_PRESENTATION,
                  V = ZUNA_POSTER_CATEGORY_VIDEO;
  // An empty string stands for an actor without a name or a resource that is not set. The posters
  // are built along with the table and are added to the fixture one by one in the loop. The camera
  // poster takes three rows, one per problem, which makes seventeen rows for fifteen constructors.
  struct Case {
    ClutterActor *poster;
    const char *name, *graphics, *title, *text_resource;
    int importance;
    guint category;
    bool closeable;
  } cases[] = {
      {zunaui_poster_new_hold("t", "d"), "poster-hold", "hold", "put-on-hold", "", 200, I | C,
       false},
      {zunaui_poster_new_transfer("t", "d"), "poster-transfer", "ringing", "being-transferred",
       "", 200, I | C, false},
      {zunaui_poster_new_join_hold_problem("t", "d"), "poster-transfer", "hold",
       "join-hold-problem", "", 200, I | C, true},
      {zunaui_poster_new_join_calling_mcu_problem("t", "d"), "poster-transfer", "ended",
       "join-calling-mcu-problem", "", 200, I | C, true},
      {zunaui_poster_new_join_refer_problem("t", "d"), "poster-transfer", "ringing",
       "join-refer-problem", "", 200, I | C, true},
      {zunaui_poster_new_ended("t", "d"), "poster-ended", "ended", "call-ended", "", 200, I | C,
       true},
      {zunaui_poster_new_failed(g_quark_from_static_string("remote-busy"), "d"), "poster-failed",
       "ended", "call-failed", "remote-busy", 200, E | C, true},
      {zunaui_poster_new_video_no_incoming(), "poster-video-no-incoming", "no-video",
       "no-incoming-video", "", 400, W | C | V, false},
      {zunaui_poster_new_audio_only(), "poster-audio-only", "no-video", "audio-call", "", 400,
       I | C | V, true},
      {zunaui_poster_new_downscaled_call(), "poster-downscaled-call", "no-video", "audio-call",
       "call-downscaled", 400, I | C | V, true},
      {zunaui_poster_new_adjusting_call(), "poster-adjusting-call", "attention", "quality-low",
       "adjusting-call", 200, W | C, true},
      {zunaui_poster_new_camera_problem(ZUNA_POSTER_CAMERA_NOT_FOUND), "", "no-video",
       "camera-not-found-title", "camera-not-found-text", 200, W | D | V, true},
      {zunaui_poster_new_camera_problem(ZUNA_POSTER_CAMERA_BUSY), "", "no-video",
       "camera-busy-title", "camera-busy-text", 200, W | D | V, true},
      {zunaui_poster_new_camera_problem(ZUNA_POSTER_CAMERA_READ_ERROR), "", "no-video",
       "camera-read-error-title", "camera-read-error-text", 200, W | D | V, true},
      {zunaui_poster_new_presentation_denied(), "", "presentation-off", "presentation-failed",
       "presentation-denied", 200, E | C | P | V, true},
      {zunaui_poster_conference_starting_new(), "poster-conference-starting", "",
       "conference-starting", "conference-starting-text", 400, I | C, false},
      {zunaui_poster_ringing_new("t", "d"), "poster-ringing", "ringing", "calling", "", 400,
       I | C, false},
  };
  for (const Case &c : cases) {
    GObject *p = G_OBJECT(c.poster);
    // A poster may have no name, as the camera and presentation rows expect, and std::string must
    // not be built from null.
    const char *name = clutter_actor_get_name(c.poster);
    EXPECT_EQ(std::string(name ? name : ""), c.name);
    EXPECT_EQ(quark(p, "graphics-resource"), c.graphics) << c.title;
    EXPECT_EQ(quark(p, "title-resource"), c.title);
    EXPECT_EQ(quark(p, "text-resource"), c.text_resource) << c.title;
    EXPECT_EQ(zunaui_poster_get_importance(ZUNAUI_POSTER(p)), c.importance) << c.title;
    EXPECT_EQ(static_cast<guint>(zunaui_poster_get_category(ZUNAUI_POSTER(p))), c.category)
        << c.title;
    gboolean closeable;
    g_object_get(p, "closeable", &closeable, nullptr);
    EXPECT_EQ(closeable, c.closeable) << c.title;
    // Every picture and text of each poster exists.
    add(c.poster);
    lay_out(c.poster);
  }
  // Rows 16 and 15 are the last two of the table, ringing and conference starting. New rows must
  // go after them or these positions must change too.
  ClutterActor *ringing = cases[16].poster;
  EXPECT_EQ(quark(G_OBJECT(ringing), "animation-resource"), "arrow-green");
  EXPECT_EQ(quark(G_OBJECT(ringing), "button-text-resource"), "cancel");
  EXPECT_EQ(quark(G_OBJECT(ringing), "button-background-resource"), "button-red");
  EXPECT_EQ(quark(G_OBJECT(cases[15].poster), "animation-resource"), "transfer-loop");
  gchar *text = nullptr, *details = nullptr;
  // For string properties g_object_get hands out copies, which the test frees below.
  g_object_get(ringing, "text", &text, "details", &details, nullptr);
  EXPECT_STREQ(text, "t");
  EXPECT_STREQ(details, "d");
  g_free(text);
  g_free(details);
}

// A party known by its address alone is shown once: details that repeat the text (or repeat it
// behind a scheme) are left out; a name with its address keeps both lines.
TEST_F(ZunauiPostersTest, AnAddressIsShownOnce) {
  struct Case {
    ClutterActor *poster;
    const char *details;  // nullptr: left out
  } cases[] = {
      {zunaui_poster_ringing_new("bob", "bob"), nullptr},
      {zunaui_poster_new_ended("carol", "carol"), nullptr},
      {zunaui_poster_new_ended("carol", "sip:carol"), nullptr},
      {zunaui_poster_new_hold("bob@x.test", "sip:bob@x.test"), nullptr},
      {zunaui_poster_ringing_new("Bob Baresip", "sip:bob@127.0.0.1"), "sip:bob@127.0.0.1"},
      {zunaui_poster_new_ended("bob", "sip:bob@127.0.0.1"), "sip:bob@127.0.0.1"},
      {zunaui_poster_new_ended("", ""), ""},
  };
  for (const Case &c : cases) {
    add(c.poster);
    gchar *details = nullptr;
    g_object_get(c.poster, "details", &details, nullptr);
    // EXPECT_STREQ treats null as equal to null alone, so details that were left out are told
    // apart from details that are empty.
    EXPECT_STREQ(details, c.details);
    bool shown = false;
    // The property and the actor are checked separately: left-out details must leave no child
    // behind, while empty details still have one. The search covers direct children, and g_strcmp0
    // accepts those without a name.
    for (ClutterActor *child = clutter_actor_get_first_child(c.poster); child;
         child = clutter_actor_get_next_sibling(child))
      shown = shown || g_strcmp0(clutter_actor_get_name(child), "poster-details") == 0;
    EXPECT_EQ(shown, c.details != nullptr) << (c.details ? c.details : "(none)");
    g_free(details);
  }
}

TEST_F(ZunauiPostersTest, ColumnLayout) {
  // Neither picture nor title: the text starts at 14 + 10.
  ClutterActor *plain = add(CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_POSTER, "importance", ZUNAUI_POSTER_IMPORTANCE_LOW, "category",
      ZUNA_POSTER_CATEGORY_INFO, "text", "Only a text", nullptr)));
  lay_out(plain);
  // The top margin of 14 and a gap of 10 stay even when there is nothing above the text.
  EXPECT_FLOAT_EQ(box_of(named(plain, "poster-text")).y1, 24);
  EXPECT_FLOAT_EQ(box_of(named(plain, "poster-text")).x1, 23);
  EXPECT_FLOAT_EQ(box_of(named(plain, "poster-text")).x2, 280 - 23);
  // No title (10), one text line (14), no button (66 - 24).
  EXPECT_FLOAT_EQ(natural_height(plain), 10 + 14 + 42);

  // With picture and title: the picture centred in the band 14..74, the title from 84 in
  // 24-pixel lines, the text 6 below it, the details under the text, the button 14 lower.
  ClutterActor *ringing = add(zunaui_poster_ringing_new("Ann", "sip:ann@example.org"));
  lay_out(ringing);
  ClutterActorBox graphics = box_of(named(ringing, "poster-graphics"));
  EXPECT_FLOAT_EQ(graphics.x1, 23);
  // The picture is centred by its own height and moved to a whole pixel. One 35 pixels high would
  // start at floor(14 + 12.5) = 26.
  EXPECT_FLOAT_EQ(graphics.y1, std::floor(14 + (60 - (graphics.y2 - graphics.y1)) * 0.5f));
  ClutterActorBox title = box_of(named(ringing, "poster-title"));
  EXPECT_FLOAT_EQ(title.y1, 84);
  EXPECT_FLOAT_EQ(title.y2, 84 + 24);
  ClutterActorBox text = box_of(named(ringing, "poster-text"));
  EXPECT_FLOAT_EQ(text.y1, title.y2 + 6);
  EXPECT_FLOAT_EQ(text.y2, text.y1 + 14);
  ClutterActorBox details = box_of(named(ringing, "poster-details"));
  // Details follow the text without a gap, unlike the text, which keeps 6 pixels from the title.
  EXPECT_FLOAT_EQ(details.y1, text.y2);
  ClutterActorBox button = box_of(named(ringing, "poster-button"));
  EXPECT_FLOAT_EQ(button.x2, 280 - 23);
  EXPECT_FLOAT_EQ(button.y1, details.y2 + 14);
  // The button may be lower than its 24-pixel row but not higher, or it would eat into the margin
  // below it.
  EXPECT_LE(button.y2 - button.y1, 24);
  // The sum is 194. Following the positions checked above, the details end at 142 and the button
  // starts at 156; with at most 24 pixels for the button, at least 14 remain beneath it.
  EXPECT_FLOAT_EQ(natural_height(ringing), 60 + 24 + 16 + 14 + 14 + 66);

  // The same poster without a button is 24 pixels lower.
  ClutterActor *quiet = add(CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_POSTER, "graphics-resource", g_quark_from_static_string("ringing"),
      "title-resource", g_quark_from_static_string("calling"), "text", "Ann", "details",
      "sip:ann@example.org", "importance", ZUNAUI_POSTER_IMPORTANCE_HIGH, "category",
      ZUNA_POSTER_CATEGORY_INFO, nullptr)));
  // That is 194 - 24 = 170, which leaves 28 pixels under the details. The text-only poster above
  // has the same 28 under its text, as 66 - 38.
  EXPECT_FLOAT_EQ(natural_height(quiet), natural_height(ringing) - 24);

  // A text set later replaces the shown one and can wrap onto more lines.
  g_object_set(plain, "text", "A much longer text that cannot fit on one line of a poster "
                              "two hundred and thirty four pixels wide",
               nullptr);
  // The first text gave 66 with a single line, so any greater height means the new text was
  // measured and wrapped.
  EXPECT_GT(natural_height(plain), 10 + 14 + 42);
}

TEST_F(ZunauiPostersTest, ButtonReleaseEmitsButtonAction) {
  ClutterActor *ringing = add(zunaui_poster_ringing_new("Ann", nullptr));
  int actions = 0;
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. The
  // counter travels as user data, the last argument of the handler.
  g_signal_connect(ringing, "button-action", G_CALLBACK(+[](ClutterActor *, int *n) { ++*n; }),
                   &actions);
  ClutterActor *button = named(ringing, "poster-button");
  EXPECT_TRUE(send(button, CLUTTER_BUTTON_RELEASE, button));
  EXPECT_EQ(actions, 1);
  // The same release on a disabled button must not reach the poster's signal, so the count stays
  // at 1.
  zunaui_button_set_enabled(ZUNAUI_BUTTON(button), FALSE);
  send(button, CLUTTER_BUTTON_RELEASE, button);
  EXPECT_EQ(actions, 1);
}

TEST_F(ZunauiPostersTest, RingingArrowsLightUpInTurn) {
  ClutterActor *ringing = add(zunaui_poster_ringing_new("Ann", nullptr));
  ClutterTimeline *timeline = zunaui_poster_ringing_get_timeline(ZUNAUI_POSTER_RINGING(ringing));
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(clutter_timeline_get_duration(timeline), 820u);
  // A repeat count of -1 runs the timeline without end, so the arrows go on until the poster stops
  // or drops it.
  EXPECT_EQ(clutter_timeline_get_repeat_count(timeline), -1);
  ClutterActor *group = named(ringing, "poster-animation");
  EXPECT_FLOAT_EQ(clutter_actor_get_x(group), 86);
  EXPECT_FLOAT_EQ(clutter_actor_get_y(group), 28);
  std::vector<ClutterActor *> arrows;
  for (ClutterActor *c = clutter_actor_get_first_child(group); c;
       c = clutter_actor_get_next_sibling(c))
    arrows.push_back(c);
  // An assertion rather than an expectation, because the lines below index the arrows and would
  // read past the end of a shorter list.
  ASSERT_EQ(arrows.size(), 3u);
  EXPECT_FLOAT_EQ(clutter_actor_get_x(arrows[1]), 17);
  EXPECT_FLOAT_EQ(clutter_actor_get_x(arrows[2]), 34);
  // The expected values follow 255 * (t - 3i) / 12 for arrow i, limited to 0..255 and cut to a
  // whole number. At 250 ms t is 6, so arrow 0 has 127, arrow 1 has 63 and arrow 2 is just
  // starting at 0. Each arrow thus begins 125 ms after the one before it and takes 500 ms to light
  // up.
  struct Case {
    gint ms;  // t = ms * 0.024
    guint8 opacity[3];
  } cases[] = {
      {0, {0, 0, 0}}, {125, {63, 0, 0}}, {250, {127, 63, 0}}, {500, {255, 191, 127}},
      {819, {255, 255, 255}},
  };
  for (const Case &c : cases) {
    // Emitting the frame signal by hand gives the poster an exact elapsed time, so the test needs
    // neither a running main loop nor real waiting.
    g_signal_emit_by_name(timeline, "new-frame", c.ms);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(clutter_actor_get_opacity(arrows[i]), c.opacity[i]) << c.ms << " ms arrow " << i;
  }
}

TEST_F(ZunauiPostersTest, StartingPictureTurnsInSteps) {
  ClutterActor *poster = add(zunaui_poster_conference_starting_new());
  ClutterTimeline *timeline = zunaui_poster_conference_starting_get_timeline(
      ZUNAUI_POSTER_CONFERENCE_STARTING(poster));
  ASSERT_NE(timeline, nullptr);
  EXPECT_EQ(clutter_timeline_get_duration(timeline), 1000u);
  lay_out(poster);
  ClutterActor *picture = named(poster, "poster-animation");
  EXPECT_FLOAT_EQ(box_of(picture).x1, 23);
  // Its text column starts below the picture's band although it has no graphics.
  EXPECT_FLOAT_EQ(box_of(named(poster, "poster-title")).y1, 84);
  // The picture moves 30 degrees at a time, 24 steps in the 1000 ms. At 41 ms the step is
  // floor(0.984) = 0, at 42 ms floor(1.008) = 1, and at 999 ms it is 23, hence 690 degrees. Step
  // 24 would be 720, two whole turns, so the end of a run meets its start. The first pair spells
  // out its type because the compiler takes the type of the others from it.
  for (auto [ms, degrees] : {std::pair<gint, double>{0, 0}, {41, 0}, {42, 30}, {125, 90},
                             {999, 690}}) {
    g_signal_emit_by_name(timeline, "new-frame", ms);
    EXPECT_DOUBLE_EQ(clutter_actor_get_rotation_angle(picture, CLUTTER_Z_AXIS), degrees) << ms;
  }
  // GLib writes null here when the timeline is disposed, so the variable has to start out non-null
  // for the check to mean anything. It also shows that the getter gave the test no reference of
  // its own to release. After the destroy call, the timeline pointer must not be used.
  gpointer alive = timeline;
  g_object_add_weak_pointer(G_OBJECT(timeline), &alive);
  clutter_actor_destroy(poster);
  EXPECT_EQ(alive, nullptr) << "the timeline goes with the poster";
}

// Makes a bare poster with no picture or text, enough for the controller tests. The name must not
// be null, because Changes::record turns it into a std::string.
ClutterActor *poster_of(ZunauiPosterImportance importance, guint category, const char *name) {
  ClutterActor *p = CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_POSTER, "importance", importance,
                                               "category", category, nullptr));
  clutter_actor_set_name(p, name);
  return p;
}

// Keeps the names the controller announces, in order. The last argument of record is the user data
// given to g_signal_connect, so the object must outlive the connection.
struct Changes {
  std::vector<std::string> names;
  static void record(ZunauiPosterController *, ClutterActor *poster, Changes *self) {
    self->names.push_back(poster ? clutter_actor_get_name(poster) : "none");
  }
};

TEST_F(ZunauiPostersTest, ControllerChangesTheCurrentOnlyOnRemoval) {
  // In the first row the poster of 200 comes first and stays current when 400 is added, yet the
  // signal fires again with the same name. In the second row 400 stays current although 200 has
  // the lower value, and adding 200 announces nothing. A later poster therefore never takes over
  // by itself.
  struct Case {
    std::vector<ZunauiPosterImportance> adds;
    std::string current;
    std::vector<std::string> changes;
  } cases[] = {
      {{ZUNAUI_POSTER_IMPORTANCE_NORMAL, ZUNAUI_POSTER_IMPORTANCE_HIGH}, "p200",
       {"p200", "p200"}},
      {{ZUNAUI_POSTER_IMPORTANCE_HIGH, ZUNAUI_POSTER_IMPORTANCE_NORMAL}, "p400", {"p400"}},
  };
  for (const Case &c : cases) {
    ZunauiPosterController *controller = zunaui_poster_controller_new();
    Changes changes;
    g_signal_connect(controller, "poster-changed", G_CALLBACK(Changes::record), &changes);
    std::vector<ClutterActor *> posters;
    for (ZunauiPosterImportance importance : c.adds) {
      // The enum value becomes part of the name, so "p200" is normal and "p400" is high
      // importance.
      std::string name = "p" + std::to_string(importance);
      ClutterActor *p = add(poster_of(importance, ZUNA_POSTER_CATEGORY_INFO, name.c_str()));
      EXPECT_TRUE(zunaui_poster_controller_add(controller, p));
      posters.push_back(p);
    }
    ClutterActor *current = zunaui_poster_controller_get_current(controller);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(clutter_actor_get_name(current), c.current);
    EXPECT_EQ(changes.names, c.changes);
    for (ClutterActor *p : posters)
      EXPECT_EQ(clutter_actor_is_visible(p), p == current) << clutter_actor_get_name(p);
    // Removing the current one shows the one of lowest importance value left.
    ClutterActor *other = posters[0] == current ? posters[1] : posters[0];
    // Removal takes the poster off the controller's list but does not destroy it, so the same
    // pointer can be passed again below, where it has to be refused.
    EXPECT_TRUE(zunaui_poster_controller_remove(controller, current));
    EXPECT_EQ(zunaui_poster_controller_get_current(controller), other);
    EXPECT_TRUE(clutter_actor_is_visible(other));
    EXPECT_FALSE(zunaui_poster_controller_remove(controller, current)) << "not listed";
    // A destroyed poster leaves as if removed.
    clutter_actor_destroy(other);
    // With the last poster gone there is no current one, and the signal reports this with a null
    // poster, recorded as "none".
    EXPECT_EQ(zunaui_poster_controller_get_current(controller), nullptr);
    EXPECT_EQ(changes.names.back(), "none");
    // The controller is released while the recorder is still in scope, as its signal handler
    // writes to it.
    g_object_unref(controller);
  }
}

TEST_F(ZunauiPostersTest, ControllerRemovesByCategoryAndCentres) {
  ZunauiPosterController *controller = zunaui_poster_controller_new();
  // The stage is an actor but not a poster, so both adding and removing it must return FALSE.
  EXPECT_FALSE(zunaui_poster_controller_add(controller, stage));
  EXPECT_FALSE(zunaui_poster_controller_remove(controller, stage));
  ClutterActor *info = add(poster_of(ZUNAUI_POSTER_IMPORTANCE_LOW,
                                     ZUNA_POSTER_CATEGORY_INFO | ZUNA_POSTER_CATEGORY_CONFERENCE,
                                     "info"));
  ClutterActor *device = add(poster_of(ZUNAUI_POSTER_IMPORTANCE_NORMAL,
                                       ZUNA_POSTER_CATEGORY_WARNING | ZUNA_POSTER_CATEGORY_DEVICE,
                                       "device"));
  ClutterActor *video = add(poster_of(ZUNAUI_POSTER_IMPORTANCE_HIGH,
                                      ZUNA_POSTER_CATEGORY_ERROR | ZUNA_POSTER_CATEGORY_VIDEO,
                                      "video"));
  for (ClutterActor *p : {info, device, video})
    zunaui_poster_controller_add(controller, p);
  // Weak pointers tell destruction from mere removal. Unlike zunaui_poster_controller_remove,
  // removing by category is expected to do away with the posters themselves.
  gpointer gone_info = info, gone_video = video;
  g_object_add_weak_pointer(G_OBJECT(info), &gone_info);
  g_object_add_weak_pointer(G_OBJECT(video), &gone_video);
  // One shared bit is enough for a match: the first poster has the conference bit and the third
  // the video bit, though neither has both. The device poster shares none and stays. The cast is
  // needed because joining enum values gives an integer in C++.
  zunaui_poster_controller_remove_category(
      controller, static_cast<ZunaPosterCategory>(ZUNA_POSTER_CATEGORY_CONFERENCE |
                                                  ZUNA_POSTER_CATEGORY_VIDEO));
  EXPECT_EQ(gone_info, nullptr);
  EXPECT_EQ(gone_video, nullptr);
  EXPECT_EQ(zunaui_poster_controller_get_current(controller), device);

  // Centred; never above the top when taller than the box.
  gfloat w, h;
  clutter_actor_get_preferred_size(device, nullptr, nullptr, &w, &h);
  // The second box has an odd width, so halving the spare space can leave half a pixel to round
  // down: a poster 280 wide would start at floor(10.5) = 10. Its height of 40 covers the case
  // where centring would give a negative y, which is raised to 0.
  for (auto [bw, bh] : {std::pair<gfloat, gfloat>{640, 360}, {301, 40}}) {
    ClutterActorBox box = {0, 0, bw, bh};
    zunaui_poster_controller_allocate(controller, &box, CLUTTER_ALLOCATION_NONE);
    ClutterActorBox got = box_of(device);
    EXPECT_FLOAT_EQ(got.x1, std::floor((bw - w) * 0.5f));
    EXPECT_FLOAT_EQ(got.y1, std::max(0.0f, std::floor((bh - h) * 0.5f))) << bh;
    // The poster keeps its natural size in both boxes; a box that is too low moves it to the top
    // instead of shrinking it.
    EXPECT_FLOAT_EQ(got.x2 - got.x1, w);
    EXPECT_FLOAT_EQ(got.y2 - got.y1, h);
  }
  g_object_unref(controller);
}

}  // namespace
