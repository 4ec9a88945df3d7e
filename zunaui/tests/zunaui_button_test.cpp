// Buttons: pointer sequences give the designed states and looks, a disabled button keeps
// tracking, the grab brings a release from outside back, and the symbol and label looks follow.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zunaui-button.h"
#include "zunaui_test_fixture.h"

namespace {

// Bits of the value zunaui_button_get_state() returns, written as numbers so that the tests pin
// them: enabled, hot and pressed together are 14.
constexpr guint kEnabled = 2, kHot = 4, kPressed = 8;

enum Step { ENTER, LEAVE, PRESS, RELEASE, RIGHT_PRESS, PRESS_ON_CHILD, DISABLE, ENABLE };

// run() turns a step into an event or a call on the button, and shown_look() reads the outcome
// from which children are visible, so the looks are checked without drawing.
class ZunauiButtonTest : public ZunauiFixture {
 protected:
  // Has a background but no symbol or label. Tests that send events without naming a pointer
  // device pass FALSE for the grab.
  ClutterActor *plain(gboolean grab = TRUE) {
    return add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_BUTTON, "background-resource",
                                          q("tb-blue-center"), "grab-pointer", grab, nullptr)));
  }
  static ZunauiResource q(const char *name) { return g_quark_from_string(name); }

  void run(ClutterActor *button, Step step) {
    // For a button with a background this is its first background piece; only PRESS_ON_CHILD uses
    // it.
    ClutterActor *child = clutter_actor_get_first_child(button);
    switch (step) {
      case ENTER: send(button, CLUTTER_ENTER, button); break;
      case LEAVE: send(button, CLUTTER_LEAVE, button); break;
      case PRESS: send(button, CLUTTER_BUTTON_PRESS, button); break;
      case RELEASE: send(button, CLUTTER_BUTTON_RELEASE, button); break;
      // Button 3: the sequences expect it to leave the state alone.
      case RIGHT_PRESS: send(button, CLUTTER_BUTTON_PRESS, button, 3); break;
      case PRESS_ON_CHILD: send(button, CLUTTER_BUTTON_PRESS, child); break;
      case DISABLE: zunaui_button_set_enabled(ZUNAUI_BUTTON(button), FALSE); break;
      case ENABLE: zunaui_button_set_enabled(ZUNAUI_BUTTON(button), TRUE); break;
    }
  }
  // The look whose three background pieces are shown; -1 unless exactly one look is.
  static int shown_look(ClutterActor *button) {
    std::vector<int> shown;
    int i = 0;
    // Stops after 12 children, four looks of three pieces, so symbols and labels that follow the
    // background are not counted.
    for (ClutterActor *c = clutter_actor_get_first_child(button); c && i < 12;
         c = clutter_actor_get_next_sibling(c), i++)
      if (clutter_actor_is_visible(c))
        shown.push_back(i);
    // The size is tested first, which keeps the indexing valid. Children 6, 7, 8 pass as look 2;
    // 5, 6, 7 fail because 5 is not the start of a look.
    if (shown.size() != 3 || shown[0] % 3 != 0 || shown[1] != shown[0] + 1 ||
        shown[2] != shown[0] + 2)
      return -1;
    return shown[0] / 3;
  }
};

TEST_F(ZunauiButtonTest, DrawingStateOfEveryStateSet) {
  // enabled, hot, pressed -> look
  const guint looks[8] = {0, 0, 0, 0, 1, 1, 2, 3};
  for (guint bits = 0; bits < 8; bits++) {
    // The table index is not the state value: its bits 4, 2, 1 stand for enabled, hot, pressed.
    // Index 5 gives state 2 + 8 = 10, pressed but not hot, which draws look 1 like a resting
    // button; indexes 0 to 3 are disabled and draw look 0.
    guint state = ((bits & 4) ? kEnabled : 0) | ((bits & 2) ? kHot : 0) | ((bits & 1) ? kPressed : 0);
    EXPECT_EQ(zunaui_button_get_drawing_state(state), looks[bits]) << "state " << state;
  }
}

TEST_F(ZunauiButtonTest, PointerSequencesGiveTheDesignedLooks) {
  // The steps start from a new button; state and look are what must hold after the last one.
  struct Case {
    std::vector<Step> steps;
    guint state;
    int look;
  } cases[] = {
      {{}, kEnabled, 1},
      {{ENTER}, kEnabled | kHot, 2},
      {{ENTER, PRESS}, kEnabled | kHot | kPressed, 3},
      {{ENTER, PRESS, RELEASE}, kEnabled | kHot, 2},
      {{ENTER, PRESS, LEAVE}, kEnabled | kPressed, 1},
      {{ENTER, PRESS, LEAVE, ENTER}, kEnabled | kHot | kPressed, 3},
      {{ENTER, PRESS, LEAVE, RELEASE}, kEnabled, 1},
      {{ENTER, LEAVE}, kEnabled, 1},
      {{ENTER, RIGHT_PRESS}, kEnabled | kHot, 2},
      {{ENTER, PRESS_ON_CHILD}, kEnabled | kHot, 2},
      // A disabled button keeps tracking but draws look 0 until enabled again.
      {{DISABLE}, 0, 0},
      {{DISABLE, ENTER, PRESS}, kHot | kPressed, 0},
      {{DISABLE, ENTER, PRESS, ENABLE}, kEnabled | kHot | kPressed, 3},
      {{DISABLE, ENTER, LEAVE, ENABLE}, kEnabled, 1},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A new button for each case, so no state carries over.
    ClutterActor *button = plain(FALSE);
    for (Step step : c.steps)
      run(button, step);
    // Checked along with the look, because different states can share one: states 2 and 10 both
    // draw look 1.
    EXPECT_EQ(zunaui_button_get_state(ZUNAUI_BUTTON(button)), c.state) << "case " << n;
    EXPECT_EQ(shown_look(button), c.look) << "case " << n;
    EXPECT_EQ(zunaui_button_is_enabled(ZUNAUI_BUTTON(button)), (c.state & kEnabled) != 0);
    clutter_actor_destroy(button);
    n++;
  }
}

TEST_F(ZunauiButtonTest, EveryChangeIsReportedWithThePreviousState) {
  ClutterActor *button = plain(FALSE);
  // Before any change the previous state equals the initial one.
  EXPECT_EQ(zunaui_button_get_previous_state(ZUNAUI_BUTTON(button)), kEnabled);
  run(button, ENTER);
  run(button, PRESS);
  // One change back, not the starting state: the press took it from 6 to 14.
  EXPECT_EQ(zunaui_button_get_previous_state(ZUNAUI_BUTTON(button)), kEnabled | kHot);
  EXPECT_EQ(zunaui_button_get_state(ZUNAUI_BUTTON(button)), kEnabled | kHot | kPressed);
}

TEST_F(ZunauiButtonTest, GrabBringsAReleaseFromOutsideBack) {
  ClutterDeviceManager *devices = clutter_device_manager_get_default();
  ClutterInputDevice *pointer =
      clutter_device_manager_get_core_device(devices, CLUTTER_POINTER_DEVICE);
  ASSERT_NE(pointer, nullptr);
  // Both rounds must end in the same state with the pointer free; the grabbed actor after the
  // press is what tells them apart.
  for (gboolean grab : {gboolean(TRUE), gboolean(FALSE)}) {
    ClutterActor *button = plain(grab);
    // The grab is held on a device, so every event here names the pointer.
    send(button, CLUTTER_ENTER, button, 1, 0, 0, pointer);
    send(button, CLUTTER_BUTTON_PRESS, button, 1, 0, 0, pointer);
    EXPECT_EQ(clutter_input_device_get_grabbed_actor(pointer), grab ? button : nullptr);
    // Clears hot while pressed stays, so the release below has only pressed left to clear.
    send(button, CLUTTER_LEAVE, button, 1, 0, 0, pointer);
    // The release happens over the stage; the grab routes it to the button.
    send(button, CLUTTER_BUTTON_RELEASE, stage, 1, 0, 0, pointer);
    EXPECT_EQ(zunaui_button_get_state(ZUNAUI_BUTTON(button)), kEnabled);
    EXPECT_EQ(clutter_input_device_get_grabbed_actor(pointer), nullptr);
    clutter_actor_destroy(button);
  }
}

TEST_F(ZunauiButtonTest, BackgroundSizeAndSlices) {
  ClutterActor *button = plain();
  // Child 0 is the left end and child 2 the right end of look 0; child 1 is the middle, which
  // fills what is left.
  ClutterActor *left = clutter_actor_get_child_at_index(button, 0);
  ClutterActor *right = clutter_actor_get_child_at_index(button, 2);
  gfloat lw, lh, rw;
  clutter_actor_get_preferred_size(left, nullptr, nullptr, &lw, &lh);
  clutter_actor_get_preferred_width(right, -1, nullptr, &rw);
  gfloat w, h;
  clutter_actor_get_preferred_size(button, nullptr, nullptr, &w, &h);
  // Only the two ends count towards the natural width; the middle can shrink to nothing.
  EXPECT_FLOAT_EQ(w, lw + rw);
  // The height is the left piece's, cut to whole pixels.
  EXPECT_FLOAT_EQ(h, std::trunc(lh));
  ClutterActorBox box = {0, 0, 120, 40};
  clutter_actor_allocate(button, &box, CLUTTER_ALLOCATION_NONE);
  // Every look gets its boxes, hidden ones included, so a change of look needs only visibility.
  for (int look = 0; look < 4; look++) {
    ClutterActorBox l, m, r;
    clutter_actor_get_allocation_box(clutter_actor_get_child_at_index(button, 3 * look), &l);
    clutter_actor_get_allocation_box(clutter_actor_get_child_at_index(button, 3 * look + 1), &m);
    clutter_actor_get_allocation_box(clutter_actor_get_child_at_index(button, 3 * look + 2), &r);
    EXPECT_FLOAT_EQ(l.x1, 0);
    EXPECT_FLOAT_EQ(l.x2, lw);
    // The middle meets both ends without gap or overlap: from lw to 120 - rw.
    EXPECT_FLOAT_EQ(m.x1, lw);
    EXPECT_FLOAT_EQ(m.x2, 120 - rw);
    EXPECT_FLOAT_EQ(r.x2, 120);
    for (const ClutterActorBox *b : {&l, &m, &r}) {
      EXPECT_FLOAT_EQ(b->y1, 0);
      EXPECT_FLOAT_EQ(b->y2, 40);
    }
  }
  // Without a background the button asks for nothing.
  ClutterActor *bare = add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_BUTTON, nullptr)));
  // w and h still hold the first button's size, so the zeros below show that both were written.
  clutter_actor_get_preferred_size(bare, nullptr, nullptr, &w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(clutter_actor_get_n_children(bare), 0);
  // Takes pointer events even with nothing to show.
  EXPECT_TRUE(clutter_actor_get_reactive(bare));
  EXPECT_EQ(clutter_actor_get_request_mode(bare), CLUTTER_REQUEST_WIDTH_FOR_HEIGHT);
}

// Which of four consecutive children (from `first`) are shown, as a bit set.
guint shown_bits(ClutterActor *parent, int first) {
  // All four children must exist. If only the second is visible the result is 1 << 1 = 2, so a
  // caller's shift amount is the look shown.
  guint bits = 0;
  for (int i = 0; i < 4; i++)
    if (clutter_actor_is_visible(clutter_actor_get_child_at_index(parent, first + i)))
      bits |= 1u << i;
  return bits;
}

TEST_F(ZunauiButtonTest, ImageButtonSymbolFollowsLookAndActiveFlag) {
  // Children in paint order: the 12 background pieces, then 4 symbol images and 4 active
  // images over them.
  ClutterActor *button = add(zunaui_image_button_new_with_active(
      q("tb-camera"), q("tb-camera-off"), q("tb-blue-center")));
  ASSERT_EQ(clutter_actor_get_n_children(button), 20);
  // A resting enabled button has look 1, so the second symbol, child 13, is the one shown.
  EXPECT_EQ(shown_bits(button, 12), 1u << 1);
  EXPECT_EQ(shown_bits(button, 16), 0u);
  zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(button), TRUE);
  EXPECT_TRUE(zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(button)));
  // The active image replaces the normal symbol; the two are never shown together here.
  EXPECT_EQ(shown_bits(button, 12), 0u);
  EXPECT_EQ(shown_bits(button, 16), 1u << 1);
  run(button, ENTER);
  EXPECT_EQ(shown_bits(button, 12), 0u);
  // Hovering moves to look 2 within the active set, child 18.
  EXPECT_EQ(shown_bits(button, 16), 1u << 2);
  zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(button), FALSE);
  // Back to the normal symbol of the current look 2, not of look 1, which was shown before the
  // flag was set.
  EXPECT_EQ(shown_bits(button, 12), 1u << 2);
  EXPECT_EQ(shown_bits(button, 16), 0u);

  // Without an active set the flag does not stick and the normal symbol stays.
  ClutterActor *single = add(zunaui_image_button_new(q("tb-camera"), q("tb-blue-center")));
  // Twelve background pieces and four symbols, with no active images.
  ASSERT_EQ(clutter_actor_get_n_children(single), 16);
  zunaui_image_button_set_active(ZUNAUI_IMAGE_BUTTON(single), TRUE);
  EXPECT_FALSE(zunaui_image_button_get_active(ZUNAUI_IMAGE_BUTTON(single)));
  EXPECT_EQ(shown_bits(single, 12), 1u << 1);
}

TEST_F(ZunauiButtonTest, ImageButtonCentresSymbolAndLabel) {
  const ClutterColor red = {255, 0, 0, 255};
  ClutterActor *button =
      add(zunaui_image_button_new_with_text(q("tb-camera"), q("tb-blue-center"), q("ok"), &red));
  // Children in paint order: 12 background pieces, 4 symbol images, the label.
  ClutterActor *symbol = clutter_actor_get_child_at_index(button, 12);
  ClutterActor *label = clutter_actor_get_child_at_index(button, 16);
  ASSERT_TRUE(CLUTTER_IS_TEXT(label));
  // The label shows the string found for the resource "ok", not the resource name.
  EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(label)), "OK");
  ClutterColor color;
  clutter_text_get_color(CLUTTER_TEXT(label), &color);
  EXPECT_TRUE(clutter_color_equal(&color, &red));
  gfloat sw, sh, tw, th, bw, bh;
  clutter_actor_get_preferred_size(symbol, nullptr, nullptr, &sw, &sh);
  clutter_actor_get_preferred_size(label, nullptr, nullptr, &tw, &th);
  ClutterActor *bkg = clutter_actor_get_child_at_index(button, 0);
  ClutterActor *bkg_right = clutter_actor_get_child_at_index(button, 2);
  gfloat lw, lh, rw, w, h;
  clutter_actor_get_preferred_size(bkg, nullptr, nullptr, &lw, &lh);
  clutter_actor_get_preferred_width(bkg_right, -1, nullptr, &rw);
  clutter_actor_get_preferred_size(button, nullptr, nullptr, &bw, &bh);
  // The 4 px that allocation puts between symbol and label are not part of the natural width.
  EXPECT_FLOAT_EQ(bw, lw + rw + sw + tw);
  // The tallest of background, symbol and label decides; only the background's height is
  // truncated.
  EXPECT_FLOAT_EQ(bh, MAX(MAX(std::trunc(lh), sh), th));

  // Odd sizes, so that centring can land on a half pixel and the floor matters.
  w = 151, h = 41;
  ClutterActorBox box = {0, 0, w, h};
  clutter_actor_allocate(button, &box, CLUTTER_ALLOCATION_NONE);
  ClutterActorBox s, t;
  clutter_actor_get_allocation_box(symbol, &s);
  clutter_actor_get_allocation_box(label, &t);
  // Symbol, gap and label are centred as one group. Were the two 60 px wide together, x1 would be
  // floor((151 - 64) / 2) = floor(43.5) = 43.
  EXPECT_FLOAT_EQ(s.x1, std::floor((w - (sw + tw + 4)) * 0.5f));
  EXPECT_FLOAT_EQ(s.y1, std::floor((h - sh) * 0.5f));
  EXPECT_FLOAT_EQ(s.x2 - s.x1, sw);
  EXPECT_FLOAT_EQ(t.x1, s.x2 + 4);
  // Centred on its own height, independently of the symbol.
  EXPECT_FLOAT_EQ(t.y1, std::floor((h - th) * 0.5f));

  // With stretch the symbol fills the whole button instead of keeping its natural size.
  g_object_set(button, "stretch", TRUE, nullptr);
  clutter_actor_allocate(button, &box, CLUTTER_ALLOCATION_NONE);
  // Child 15 is the symbol of look 3, hidden at this point, so the stretch is seen to reach hidden
  // symbols too.
  clutter_actor_get_allocation_box(clutter_actor_get_child_at_index(button, 15), &s);
  EXPECT_FLOAT_EQ(s.x1, 0);
  EXPECT_FLOAT_EQ(s.x2, w);
  EXPECT_FLOAT_EQ(s.y2, h);
}

TEST_F(ZunauiButtonTest, TextButtonLabelLooks) {
  ClutterActor *button = add(zunaui_text_button_new(q("ok"), q("tb-blue-center")));
  // Children: 12 background pieces, then the four labels.
  ASSERT_EQ(clutter_actor_get_n_children(button), 16);
  EXPECT_EQ(shown_bits(button, 12), 1u << 1);
  ClutterColor color;
  // Child 12 is the label of the disabled look, which is drawn in grey.
  clutter_text_get_color(CLUTTER_TEXT(clutter_actor_get_child_at_index(button, 12)), &color);
  const ClutterColor grey = {126, 127, 129, 255};
  EXPECT_TRUE(clutter_color_equal(&color, &grey));
  for (int i = 12; i < 16; i++)
    EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(clutter_actor_get_child_at_index(button, i))),
                 "OK");
  run(button, ENTER);
  run(button, PRESS);
  run(button, LEAVE);
  // The pressed label stays while the background falls back to look 1.
  EXPECT_EQ(shown_look(button), 1);
  // The labels follow the pressed bit even when the pointer has left, so label and background
  // looks can differ: state 10 gives background 1 and label 3.
  EXPECT_EQ(shown_bits(button, 12), 1u << 3);
  run(button, RELEASE);
  EXPECT_EQ(shown_bits(button, 12), 1u << 1);
  run(button, DISABLE);
  // Disabling switches to the grey label at once.
  EXPECT_EQ(shown_bits(button, 12), 1u << 0);

  g_object_set(button, "text", "Hang up", nullptr);
  // Starts at 1 so that the 0 expected below proves the property was written.
  guint resource = 1;
  gchar *text = nullptr;
  g_object_get(button, "text", &text, "text-resource", &resource, nullptr);
  EXPECT_STREQ(text, "Hang up");
  // Setting the text directly drops the resource it came from.
  EXPECT_EQ(resource, 0u);
  // g_object_get() hands out a copy of the string, which the caller frees.
  g_free(text);
  // The new text reaches all four labels, not just the visible one.
  for (int i = 12; i < 16; i++)
    EXPECT_STREQ(clutter_text_get_text(CLUTTER_TEXT(clutter_actor_get_child_at_index(button, i))),
                 "Hang up");
}

TEST_F(ZunauiButtonTest, DisabledTextButtonShowsItsNormalTextUntilTheNextChange) {
  // Put on the stage by hand, so that the button is already disabled when its resources are
  // applied.
  ClutterActor *button = CLUTTER_ACTOR(zunaui_text_button_new(q("ok"), q("tb-blue-center")));
  clutter_actor_add_child(stage, button);
  zunaui_button_set_enabled(ZUNAUI_BUTTON(button), FALSE);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(button), manager);
  EXPECT_EQ(shown_look(button), 0);
  // The background is already look 0, while the label shown is still that of look 1.
  EXPECT_EQ(shown_bits(button, 12), 1u << 1);
  // The next change shows only the disabled text, never two at once.
  run(button, ENTER);
  // Hovering changes the state but not the disabled background; the change is what brings the
  // label into line.
  EXPECT_EQ(shown_bits(button, 12), 1u << 0);
}

TEST_F(ZunauiButtonTest, WrongTypeCallsLogAndReturn) {
  ClutterActor *other = clutter_actor_new();
  // The pattern matches a failed type check, and expecting the message keeps the critical from
  // failing the test.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*ZUNAUI_IS_BUTTON*");
  // A plain cast, because ZUNAUI_BUTTON() would log a warning of its own about the wrong type.
  zunaui_button_set_enabled(reinterpret_cast<ZunauiButton *>(other), FALSE);
  g_test_assert_expected_messages();
  // The actor never had a parent, so its floating reference is sunk here and then dropped to free
  // it.
  g_object_ref_sink(other);
  g_object_unref(other);
}

}  // namespace
