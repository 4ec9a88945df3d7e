// The call's controls on a stage with a recording presenter: toolbar enabling per call state,
// what each button reaches, the volume in percent; the infobar's toggles and its narrow form;
// the keypad's keys, tones and close; the camera-control pad's places and directions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunaui-button.h"
#include "zunaui-fecc-pad.h"
#include "zunaui-infobar.h"
#include "zunaui-keypad.h"
#include "zunaui-toolbar.h"
#include "zunaui_test_fixture.h"

// ---- A presenter of every control that writes down what it was asked.
#define TEST_TYPE_PRESENTER (test_presenter_get_type())
// One object implements the toolbar, infobar, keypad and camera-control presenter interfaces, so a
// test can hand the same instance to whichever view it builds and read a single log.
G_DECLARE_FINAL_TYPE(TestPresenter, test_presenter, TEST, PRESENTER, GObject)
struct _TestPresenter {
  GObject parent_instance;
  // Borrowed from the test fixture, which sets it right after construction; record must not run
  // before that. It is a pointer because GObject allocates zeroed memory and runs no C++
  // constructor for a vector placed here.
  std::vector<std::string> *calls;
};
// Takes an untyped pointer so that the callbacks of each interface can pass their own presenter
// type; the cast checks it at run time.
static void record(gpointer self, const std::string &call) {
  TEST_PRESENTER(self)->calls->push_back(call);
}
// The lambdas capture nothing and so convert to the plain C function pointers that the slots hold.
// Each one logs a fixed word, with the argument appended where there is one.
static void toolbar_presenter_init(ZunaInterfaceToolbarPresenterInterface *iface) {
  iface->on_microphone_mute = [](ZunaInterfaceToolbarPresenter *p) { record(p, "microphone"); };
  iface->on_camera_mute = [](ZunaInterfaceToolbarPresenter *p) { record(p, "camera"); };
  iface->on_speaker_mute = [](ZunaInterfaceToolbarPresenter *p) { record(p, "speaker"); };
  iface->on_speaker_volume = [](ZunaInterfaceToolbarPresenter *p, guint v) {
    record(p, "volume " + std::to_string(v));
  };
}
static void infobar_presenter_init(ZunaInterfaceInfobarPresenterInterface *iface) {
  iface->on_info = [](ZunaInterfaceInfobarPresenter *p) { record(p, "info"); };
  // Both toggles answer TRUE, that is, the presenter accepts the change; the infobar tests rely on
  // this to see the buttons switch.
  iface->keypad_toggle = [](ZunaInterfaceInfobarPresenter *p) -> gboolean {
    record(p, "keypad");
    return TRUE;
  };
  iface->on_fecc_toggle = [](ZunaInterfaceInfobarPresenter *p) -> gboolean {
    record(p, "fecc");
    return TRUE;
  };
}
static void keypad_presenter_init(ZunaInterfaceKeypadPresenterInterface *iface) {
  // Logs the number the view sends, so the tests also pin how keys are numbered.
  iface->on_key = [](ZunaInterfaceKeypadPresenter *p, guint key) {
    record(p, "key " + std::to_string(key));
  };
  iface->on_close = [](ZunaInterfaceKeypadPresenter *p) { record(p, "close"); };
}
static void fecc_presenter_init(ZunaInterfaceFeccPresenterInterface *iface) {
  // The direction is logged as a bare number; the pad test holds the table of names and numbers.
  iface->start = [](ZunaInterfaceFeccPresenter *p, guint d) {
    record(p, "start " + std::to_string(d));
  };
  iface->stop = [](ZunaInterfaceFeccPresenter *p) { record(p, "stop"); };
}
G_DEFINE_TYPE_WITH_CODE(
    TestPresenter, test_presenter, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_TOOLBAR_PRESENTER, toolbar_presenter_init)
        G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_INFOBAR_PRESENTER, infobar_presenter_init)
            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_KEYPAD_PRESENTER, keypad_presenter_init)
                G_IMPLEMENT_INTERFACE(ZUNA_TYPE_INTERFACE_FECC_PRESENTER, fecc_presenter_init))
static void test_presenter_class_init(TestPresenterClass *) {}
static void test_presenter_init(TestPresenter *) {}

namespace {

// Adds the recording presenter and its log to the stage fixture. The views come from the tests
// themselves, which connect the presenter when they need it.
class ZunauiControlsTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    presenter = TEST_PRESENTER(g_object_new(TEST_TYPE_PRESENTER, nullptr));
    presenter->calls = &calls;
  }
  // The stage is torn down before the presenter is released, the reverse of SetUp. The log is a
  // member of the fixture, so it is still there when the presenter goes.
  void TearDown() override {
    ZunauiFixture::TearDown();
    g_object_unref(presenter);
  }
  // Shows a view made for the stage with its resources, as the stage does.
  ClutterActor *made(ClutterActor *view) {
    // Applies the resources but gives the view no parent, which leaves it to the view's own show
    // call to put itself on the stage.
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(view), manager);
    return view;
  }
  // Sends the release with the button itself as the event's source. The result tells whether the
  // button handled it; FALSE means the event passes on.
  gboolean release(ClutterActor *button) {
    return send(button, CLUTTER_BUTTON_RELEASE, button);
  }
  // Swapping empties the log as it is read, so each check sees just the calls made since the
  // previous one.
  std::vector<std::string> take_calls() {
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

  TestPresenter *presenter = nullptr;
  std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST_F(ZunauiControlsTest, ToolbarEnablingPerCallState) {
  ClutterActor *toolbar = made(zunaui_toolbar_new(stage));
  ZunaToolbarView *view = ZUNA_TOOLBAR_VIEW(toolbar);
  zuna_toolbar_view_show(view);
  // Nothing has added the toolbar to the stage so far, so show must have done it.
  EXPECT_EQ(clutter_actor_get_parent(toolbar), stage);
  // The order matters: position i here belongs to letter i of the enabled strings below.
  const char *names[] = {"selfview",   "camera",       "microphone",    "volume",
                         "fullscreen", "presentation", "end-conference"};
  struct Case {
    int state;
    const char *enabled;  // one letter per button, in order: y enabled, n disabled
  } cases[] = {{-1, "nnnnnnn"}, {1, "yyyyyyy"}, {0, "ynnnynn"}, {2, "ynnnyny"}, {7, "ynnnyny"}};
  // All states run on one toolbar, so the row for 0 after the row for 1 also checks that enabled
  // buttons are disabled again. In state 0 just selfview and fullscreen stay on; 2 and 7 add
  // end-conference.
  for (const Case &c : cases) {
    zuna_toolbar_view_set_call_state(view, c.state);
    for (int i = 0; i < 7; i++)
      EXPECT_EQ(zunaui_button_is_enabled(ZUNAUI_BUTTON(named(toolbar, names[i]))),
                c.enabled[i] == 'y')
          << "state " << c.state << " " << names[i];
  }
  int shadow = 0;
  g_object_get(toolbar, "shadow-size", &shadow, nullptr);
  EXPECT_EQ(shadow, 5);
}

TEST_F(ZunauiControlsTest, ToolbarButtonsReachPresenterOrSignal) {
  ClutterActor *toolbar = add(zunaui_toolbar_new(stage));
  ZunaToolbarView *view = ZUNA_TOOLBAR_VIEW(toolbar);
  zuna_toolbar_view_set_presenter(view, ZUNA_INTERFACE_TOOLBAR_PRESENTER(presenter));
  std::vector<guint> actions;
  // The plus sign turns the lambda into a function pointer, which the C cast inside G_CALLBACK
  // needs.
  g_signal_connect(toolbar, "button-action",
                   G_CALLBACK(+[](ClutterActor *, guint flag, std::vector<guint> *a) {
                     a->push_back(flag);
                   }),
                   &actions);
  // On hold: the camera is disabled and its release passes on; ending the call still works.
  zuna_toolbar_view_set_call_state(view, 2);
  // The view already has its presenter here, so the empty log below is due to the disabled button
  // alone.
  EXPECT_FALSE(release(named(toolbar, "camera")));
  EXPECT_TRUE(release(named(toolbar, "end-conference")));
  EXPECT_EQ(take_calls(), Calls{});
  // Ending the call is reported by the signal with flag 64 and does not go to the presenter.
  EXPECT_EQ(actions, std::vector<guint>{64});

  zuna_toolbar_view_set_call_state(view, 1);
  // These releases split into two groups: camera, microphone and volume go to the presenter, while
  // selfview, fullscreen and presentation emit button-action.
  for (const char *name : {"camera", "microphone", "volume", "selfview", "fullscreen",
                           "presentation"})
    EXPECT_TRUE(release(named(toolbar, name))) << name;
  // The volume button's release mutes once, through the presenter only.
  EXPECT_EQ(take_calls(), (Calls{"camera", "microphone", "speaker"}));
  // The list is not emptied between checks, so it still begins with the 64 from above; 1, 16 and
  // 32 follow in the order of the releases.
  EXPECT_EQ(actions, (std::vector<guint>{64, 1, 16, 32}));
  // A release from inside a button (not the button itself) passes on.
  ClutterActor *camera = named(toolbar, "camera");
  // The event's source is the button's child, so the button leaves it alone although it is
  // enabled.
  EXPECT_FALSE(send(camera, CLUTTER_BUTTON_RELEASE, clutter_actor_get_first_child(camera)));
  EXPECT_EQ(take_calls(), Calls{});

  // The volume slider in percent, truncated; the presenter's own value is not echoed back.
  ClutterActor *volume = named(toolbar, "volume");
  // 0.555 is 55.5 percent; rounding would give 56, truncation gives 55.
  g_object_set(volume, "volume-value", 0.555, nullptr);
  EXPECT_EQ(take_calls(), Calls{"volume 55"});
  // Coming from the presenter, 40 percent has to move the slider to 0.4. An echo would show up as
  // "volume 40" in the log checked below.
  zuna_toolbar_view_speaker_volume(view, 40);
  gdouble value = 0;
  g_object_get(volume, "volume-value", &value, nullptr);
  EXPECT_DOUBLE_EQ(value, 0.4);
  EXPECT_EQ(take_calls(), Calls{});
  // Setting the property without a click reaches the presenter too, by the same call as the
  // button's release.
  g_object_set(volume, "volume-muted", TRUE, nullptr);
  EXPECT_EQ(take_calls(), Calls{"speaker"});

  // Muted camera and microphone show their "off" image; the speaker's mute changes nothing.
  zuna_toolbar_view_set_camera_muted(view, TRUE);
  zuna_toolbar_view_set_microphone_muted(view, TRUE);
  zuna_toolbar_view_set_speaker_muted(view, TRUE);
  // An active image button is the muted one.
  EXPECT_TRUE(zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(camera)));
  EXPECT_TRUE(zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(named(toolbar, "microphone"))));
  zuna_toolbar_view_set_camera_muted(view, FALSE);
  EXPECT_FALSE(zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(camera)));
}

TEST_F(ZunauiControlsTest, ToolbarButtonsSideBySide) {
  ClutterActor *toolbar = add(zunaui_toolbar_new(stage));
  gfloat natural_h = 0, natural_w = 0;
  // A width of -1 asks for the height without any limit on the width.
  clutter_actor_get_preferred_height(toolbar, -1, nullptr, &natural_h);
  gfloat selfview_h = 0;
  clutter_actor_get_preferred_height(named(toolbar, "selfview"), -1, nullptr, &selfview_h);
  EXPECT_FLOAT_EQ(natural_h, selfview_h);
  ASSERT_GT(natural_h, 0);
  // The width is asked for at the height just found, the pair the toolbar is then given.
  clutter_actor_get_preferred_width(toolbar, natural_h, nullptr, &natural_w);
  // The toolbar is placed away from the origin on purpose: its children's boxes count from the
  // toolbar's own corner, so the first button must still start at 0 and not at 10.
  ClutterActorBox box = {10, 20, 10 + natural_w, 20 + natural_h};
  clutter_actor_allocate(toolbar, &box, CLUTTER_ALLOCATION_NONE);
  // The right edge of the previous button. Each button must begin exactly there, which rules out
  // gaps and overlaps; ending at the natural width shows that nothing is left over.
  gfloat x = 0;
  for (const char *name : {"selfview", "camera", "microphone", "volume", "fullscreen",
                           "presentation", "end-conference"}) {
    ClutterActorBox b = box_of(named(toolbar, name));
    EXPECT_FLOAT_EQ(b.x1, x) << name;
    EXPECT_FLOAT_EQ(b.y1, 0) << name;
    EXPECT_FLOAT_EQ(b.y2, natural_h) << name;
    EXPECT_GT(b.x2, b.x1) << name;
    x = b.x2;
  }
  EXPECT_FLOAT_EQ(x, natural_w);
}

TEST_F(ZunauiControlsTest, InfobarTogglesExcludeEachOther) {
  ClutterActor *infobar = add(zunaui_infobar_new(stage));
  ZunaInfobarView *view = ZUNA_INFOBAR_VIEW(infobar);
  zuna_infobar_view_set_presenter(view, ZUNA_INTERFACE_INFOBAR_PRESENTER(presenter));
  auto *keypad = ZUNAUI_IMAGE_BUTTON(named(infobar, "keypad"));
  auto *fecc = ZUNAUI_IMAGE_BUTTON(named(infobar, "fecc"));
  // Camera control is off until the far end offers it.
  EXPECT_FALSE(release(CLUTTER_ACTOR(fecc)));
  EXPECT_EQ(take_calls(), Calls{});
  // The same release that was passed on before is handled from here on.
  zuna_infobar_view_set_fecc_available(view, TRUE);
  EXPECT_TRUE(release(CLUTTER_ACTOR(fecc)));
  EXPECT_TRUE(zunaui_image_button_get_active(fecc));
  // Switches the keypad on while camera control is still active, which is the case where one
  // toggle has to clear the other.
  EXPECT_TRUE(release(CLUTTER_ACTOR(keypad)));
  EXPECT_TRUE(zunaui_image_button_get_active(keypad));
  EXPECT_FALSE(zunaui_image_button_get_active(fecc)) << "the keypad clears the camera control";
  // A second release switches the toggle off again and still asks the presenter, which is why
  // "keypad" appears twice in the log.
  EXPECT_TRUE(release(CLUTTER_ACTOR(keypad)));
  EXPECT_FALSE(zunaui_image_button_get_active(keypad));
  EXPECT_TRUE(release(named(infobar, "info")));
  EXPECT_EQ(take_calls(), (Calls{"fecc", "keypad", "keypad", "info"}));
  // Makes a toggle active again, so that the reset has something to clear.
  release(CLUTTER_ACTOR(fecc));
  zuna_infobar_view_reset_toggles(view);
  EXPECT_FALSE(zunaui_image_button_get_active(fecc));
  EXPECT_FALSE(zunaui_image_button_get_active(keypad));
}

TEST_F(ZunauiControlsTest, InfobarNarrowDropsDescriptionAndPadlock) {
  // Not yet on the stage, so the encryption state is set ahead of the set-up that add performs.
  ClutterActor *infobar = zunaui_infobar_new(stage);
  // Encrypted before the padlocks exist: shown once they do.
  zunaui_infobar_set_encrypted(ZUNAUI_INFOBAR(infobar), TRUE);
  add(infobar);
  zunaui_infobar_set_name(ZUNAUI_INFOBAR(infobar), "Ann Example");
  // The description must have text, as the wide layout below expects it to be visible.
  zunaui_infobar_set_description(ZUNAUI_INFOBAR(infobar), "sip:ann@example.org");
  gfloat h = 0, natural = 0, min = 0;
  // Height first, then the width for that height; the boxes below are built from these two
  // figures.
  clutter_actor_get_preferred_height(infobar, -1, nullptr, &h);
  clutter_actor_get_preferred_width(infobar, h, &min, &natural);
  ASSERT_GT(h, 0);
  ClutterActor *description = named(infobar, "description-field");
  ClutterActor *on = named(infobar, "padlock-on"), *off = named(infobar, "padlock-off");

  // 40 more than the natural width, so there is room for every item and some to spare.
  ClutterActorBox wide = {0, 0, natural + 40, h};
  clutter_actor_allocate(infobar, &wide, CLUTTER_ALLOCATION_NONE);
  EXPECT_TRUE(clutter_actor_is_visible(description));
  EXPECT_TRUE(clutter_actor_is_visible(on));
  EXPECT_FALSE(clutter_actor_is_visible(off));
  // Right to left from 8 in: info, keypad, camera control, 2 apart; then the padlock.
  ClutterActorBox info = box_of(named(infobar, "info"));
  // From here each position is checked against its neighbour's edge rather than a fixed number, so
  // the test does not depend on image or font sizes.
  EXPECT_FLOAT_EQ(info.x2, wide.x2 - 8);
  ClutterActorBox keypad = box_of(named(infobar, "keypad"));
  EXPECT_FLOAT_EQ(keypad.x2, info.x1 - 2);
  ClutterActorBox fecc = box_of(named(infobar, "fecc"));
  EXPECT_FLOAT_EQ(fecc.x2, keypad.x1 - 2);
  ClutterActorBox stopwatch = box_of(named(infobar, "stopwatch"));
  EXPECT_FLOAT_EQ(stopwatch.x1, 8);
  ClutterActorBox name = box_of(named(infobar, "name-field"));
  EXPECT_FLOAT_EQ(name.x1, stopwatch.x2 + 8);
  ClutterActorBox desc = box_of(description), lock = box_of(on);
  EXPECT_FLOAT_EQ(desc.x1, name.x2 + 8);
  EXPECT_FLOAT_EQ(lock.x1, desc.x2 + 8);
  // The padlock is now tied down on both sides, to the description on its left and camera control
  // on its right, so the row has no unexplained gap.
  EXPECT_FLOAT_EQ(lock.x2, fecc.x1 - 2);

  // Narrower than timer, name and buttons together.
  ClutterActorBox narrow = {0, 0, fecc.x2 - fecc.x1 + 3 * 30, h};
  // The same infobar is allocated again, so items that were visible a moment ago have to be hidden
  // by the allocation itself.
  clutter_actor_allocate(infobar, &narrow, CLUTTER_ALLOCATION_NONE);
  EXPECT_FALSE(clutter_actor_is_visible(description));
  // Both padlocks go, whatever the encryption state: it is still set to encrypted here.
  EXPECT_FALSE(clutter_actor_is_visible(on));
  EXPECT_FALSE(clutter_actor_is_visible(off));
  // Wide again, unencrypted: the open padlock.
  zunaui_infobar_set_encrypted(ZUNAUI_INFOBAR(infobar), FALSE);
  // The state changed while both padlocks were hidden; the wide allocation must choose by the
  // current state and not bring back the one shown before.
  clutter_actor_allocate(infobar, &wide, CLUTTER_ALLOCATION_NONE);
  EXPECT_TRUE(clutter_actor_is_visible(description));
  EXPECT_TRUE(clutter_actor_is_visible(off));
  EXPECT_FALSE(clutter_actor_is_visible(on));
}

TEST_F(ZunauiControlsTest, KeypadKeysAndClose) {
  ClutterActor *keypad = add(zunaui_keypad_new(stage));
  ZunaKeypadView *view = ZUNA_KEYPAD_VIEW(keypad);
  // Without a presenter the close is not handled and nothing is sent.
  EXPECT_FALSE(ZUNAUI_DIALOG_GET_CLASS(keypad)->close(ZUNAUI_DIALOG(keypad)));
  // A key release counts as handled even with no presenter, unlike the close.
  EXPECT_TRUE(release(named(keypad, "keypad-5")));
  zuna_keypad_view_set_presenter(view, ZUNA_INTERFACE_KEYPAD_PRESENTER(presenter));
  // Digits are sent as their own value; asterisk is 10 and hash is 11. The order is mixed so that
  // a number taken from the key's position would be noticed.
  for (const char *key : {"keypad-hash", "keypad-asterisk", "keypad-0", "keypad-1", "keypad-9"})
    EXPECT_TRUE(release(named(keypad, key))) << key;
  EXPECT_EQ(take_calls(), (Calls{"key 11", "key 10", "key 0", "key 1", "key 9"}));
  EXPECT_TRUE(ZUNAUI_DIALOG_GET_CLASS(keypad)->close(ZUNAUI_DIALOG(keypad)));
  EXPECT_EQ(take_calls(), Calls{"close"});
  EXPECT_EQ(clutter_actor_get_parent(keypad), stage) << "the presenter decides";

  // Four rows of three, 6 apart, from (23, 36).
  gfloat w, h, natural_w, natural_h;
  clutter_actor_get_preferred_size(named(keypad, "keypad-1"), nullptr, nullptr, &w, &h);
  clutter_actor_get_preferred_size(keypad, nullptr, nullptr, &natural_w, &natural_h);
  ASSERT_GT(w, 0);
  // 58 is the left margin of 23, two gaps of 6 and 23 on the right.
  EXPECT_FLOAT_EQ(natural_w, 3 * w + 58);
  // 67 is the 36 above the first row, three gaps of 6 and 13 below the last.
  EXPECT_FLOAT_EQ(natural_h, 4 * h + 67);
  ClutterActorBox box = {0, 0, natural_w, natural_h};
  clutter_actor_allocate(keypad, &box, CLUTTER_ALLOCATION_NONE);
  // In reading order, so the index gives the place: i % 3 is the column and i / 3 the row. For
  // keypad-0, i is 10: column 1, row 3, at x = 23 + (w + 6) and y = 36 + 3 * (h + 6).
  const char *order[] = {"keypad-1", "keypad-2", "keypad-3",        "keypad-4",
                         "keypad-5", "keypad-6", "keypad-7",        "keypad-8",
                         "keypad-9", "keypad-asterisk", "keypad-0", "keypad-hash"};
  for (int i = 0; i < 12; i++) {
    ClutterActorBox key = box_of(named(keypad, order[i]));
    EXPECT_FLOAT_EQ(key.x1, 23 + (i % 3) * (w + 6)) << order[i];
    EXPECT_FLOAT_EQ(key.y1, 36 + (i / 3) * (h + 6)) << order[i];
    EXPECT_FLOAT_EQ(key.x2 - key.x1, w) << order[i];
  }
  gboolean titlebar, closeable, draggable;
  g_object_get(keypad, "titlebar", &titlebar, "closeable", &closeable, "draggable-titlebar",
               &draggable, nullptr);
  EXPECT_TRUE(titlebar && closeable && draggable);
}

TEST_F(ZunauiControlsTest, FeccPadPlacesAndDirections) {
  ClutterActor *pad = add(zunaui_fecc_view_new(stage));
  gfloat w, h;
  clutter_actor_get_preferred_size(pad, nullptr, nullptr, &w, &h);
  // The pad asks for a fixed 130 by 130, and the boxes below hold at that size.
  EXPECT_FLOAT_EQ(w, 130);
  EXPECT_FLOAT_EQ(h, 130);
  // 130 wide and high, placed at 40, 40; the expected boxes are relative to the pad and so do not
  // include that offset.
  ClutterActorBox box = {40, 40, 170, 170};
  clutter_actor_allocate(pad, &box, CLUTTER_ALLOCATION_NONE);
  // Each button is 17 by 17. Opposite ones mirror each other: left begins 18 from the left edge,
  // and right ends at 112, which is 18 from the right edge. The zoom buttons sit between up and
  // down in the same column.
  struct Case {
    const char *name;
    ClutterActorBox box;
    int direction;
  } cases[] = {
      {"fecc-left", {18, 56, 35, 73}, 0},     {"fecc-right", {95, 56, 112, 73}, 1},
      {"fecc-up", {56, 18, 73, 35}, 2},       {"fecc-down", {56, 95, 73, 112}, 3},
      {"fecc-zoom-in", {56, 39, 73, 56}, 4},  {"fecc-zoom-out", {56, 74, 73, 91}, 5},
  };
  // The background has to fill the whole pad.
  ClutterActorBox background = box_of(named(pad, "fecc-bkg")), all = {0, 0, 130, 130};
  EXPECT_TRUE(clutter_actor_box_equal(&background, &all));
  // Without a presenter the presses are only logged.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING,
                        "Button pressed on FECC view but no presenter set");
  // The press still counts as handled although nobody receives it.
  EXPECT_TRUE(send(named(pad, "fecc-up"), CLUTTER_BUTTON_PRESS, named(pad, "fecc-up")));
  g_test_assert_expected_messages();
  // The same pad now gets a presenter, so the earlier press without one must not have left it
  // unusable.
  zuna_fecc_view_set_presenter(ZUNA_FECC_VIEW(pad), ZUNA_INTERFACE_FECC_PRESENTER(presenter));
  for (const Case &c : cases) {
    ClutterActor *button = named(pad, c.name);
    ClutterActorBox got = box_of(button);
    EXPECT_TRUE(clutter_actor_box_equal(&got, &c.box)) << c.name;
    EXPECT_TRUE(send(button, CLUTTER_BUTTON_PRESS, button));
    EXPECT_TRUE(send(button, CLUTTER_BUTTON_RELEASE, button));
    // A press starts the movement and the release stops it. Taking the log in each round ties both
    // calls to the button just used.
    EXPECT_EQ(take_calls(), (Calls{"start " + std::to_string(c.direction), "stop"})) << c.name;
  }
  ClutterActor *left = named(pad, "fecc-left");
  // The loop has emptied the log and shown that this button works, so an empty log after the press
  // is the effect of disabling it.
  zunaui_button_set_enabled(ZUNAUI_BUTTON(left), FALSE);
  send(left, CLUTTER_BUTTON_PRESS, left);
  EXPECT_EQ(take_calls(), Calls{});
}

}  // namespace
