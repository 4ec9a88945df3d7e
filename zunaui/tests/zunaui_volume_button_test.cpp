// The volume button: the level its symbol shows, one notification per property write, mute and
// unmute by click keeping the volume, a drag unmuting, and the dialog sliding up and staying
// while the pointer passes from the button into it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zunaui-volume-button.h"
#include "zunaui-volume-dialog.h"
#include "zunaui_test_fixture.h"

namespace {

struct Heard {
  int value = 0, muted = 0;
};

class ZunauiVolumeButtonTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    clutter_actor_set_size(stage, 300, 300);
    button = add(zunaui_volume_button_new());
    clutter_actor_set_position(button, 100, 200);
    clutter_actor_set_size(button, 80, 40);
    dialog = named(button, "volume-button-dialog");
    g_signal_connect(button, "notify::volume-value",
                     G_CALLBACK(+[](GObject *, GParamSpec *, gpointer h) {
                       static_cast<Heard *>(h)->value++;
                     }),
                     &heard);
    g_signal_connect(button, "notify::volume-muted",
                     G_CALLBACK(+[](GObject *, GParamSpec *, gpointer h) {
                       static_cast<Heard *>(h)->muted++;
                     }),
                     &heard);
  }
  // The level whose image is shown; -1 unless exactly one image is.
  int shown_level() {
    std::vector<int> shown;
    for (ClutterActor *c = clutter_actor_get_first_child(button); c;
         c = clutter_actor_get_next_sibling(c)) {
      const char *name = clutter_actor_get_name(c);
      if (name && std::strncmp(name, "tb-volume-0", 11) == 0 && clutter_actor_is_visible(c))
        shown.push_back(name[11] - '0');
    }
    return shown.size() == 1 ? shown[0] : -1;
  }
  void click() {
    send(button, CLUTTER_BUTTON_PRESS, button);
    send(button, CLUTTER_BUTTON_RELEASE, button);
  }
  gdouble dialog_volume() { return zunaui_volume_dialog_get_volume(ZUNAUI_VOLUME_DIALOG(dialog)); }
  gdouble value() {
    gdouble v = -1;
    g_object_get(button, "volume-value", &v, nullptr);
    return v;
  }
  gboolean muted() {
    gboolean m = FALSE;
    g_object_get(button, "volume-muted", &m, nullptr);
    return m;
  }

  ClutterActor *button = nullptr, *dialog = nullptr;
  Heard heard;
};

TEST_F(ZunauiVolumeButtonTest, LevelFollowsTheVolumeAndMuteShowsZero) {
  EXPECT_EQ(value(), 0.5);
  EXPECT_EQ(shown_level(), 2);
  struct Case {
    gdouble value;
    int level;
  } cases[] = {{0.5, 2}, {0.76, 4}, {0.75, 3}, {0.25, 1}, {0.01, 1}, {0.0, 0}, {1.0, 4}};
  for (const Case &c : cases) {
    heard = {};
    g_object_set(button, "volume-value", c.value, nullptr);
    EXPECT_EQ(shown_level(), c.level) << c.value;
    // One notification: the write's own, none from the dialog's change.
    EXPECT_EQ(heard.value, 1) << c.value;
    EXPECT_EQ(heard.muted, 0) << c.value;
    EXPECT_NEAR(dialog_volume(), c.value, 1e-12);
  }
  g_object_set(button, "volume-value", 0.76, "volume-muted", TRUE, nullptr);
  EXPECT_EQ(shown_level(), 0);
  EXPECT_EQ(dialog_volume(), 0.0);
  // While muted a written volume is only kept.
  g_object_set(button, "volume-value", 0.3, nullptr);
  EXPECT_EQ(dialog_volume(), 0.0);
  EXPECT_TRUE(muted());
  g_object_set(button, "volume-muted", FALSE, nullptr);
  EXPECT_NEAR(dialog_volume(), 0.3, 1e-12);
  EXPECT_EQ(shown_level(), 2);
}

TEST_F(ZunauiVolumeButtonTest, ClickMutesAndUnmutesKeepingTheVolume) {
  g_object_set(button, "volume-value", 0.6, nullptr);
  heard = {};
  click();
  EXPECT_TRUE(muted());
  EXPECT_EQ(dialog_volume(), 0.0);
  EXPECT_EQ(value(), 0.6);
  EXPECT_EQ(shown_level(), 0);
  EXPECT_EQ(heard.muted, 1);
  click();
  EXPECT_FALSE(muted());
  EXPECT_NEAR(dialog_volume(), 0.6, 1e-12);
  EXPECT_EQ(shown_level(), 3);
  EXPECT_EQ(heard.muted, 2);
  // A release that comes up from the dialog is not a click on the button.
  send(button, CLUTTER_BUTTON_RELEASE, dialog);
  EXPECT_FALSE(muted());
}

TEST_F(ZunauiVolumeButtonTest, MovingTheSliderAboveZeroWhileMutedUnmutes) {
  g_object_set(button, "volume-value", 0.6, nullptr);
  click();
  ASSERT_TRUE(muted());
  heard = {};
  ClutterActor *slider = named(dialog, "volume-dialog-slider");
  // The user's drag sets the slider's value.
  g_object_set(slider, "value", 0.8, nullptr);
  EXPECT_FALSE(muted());
  EXPECT_NEAR(value(), 0.2, 1e-12);
  EXPECT_EQ(heard.muted, 1);
  EXPECT_EQ(heard.value, 1);
  EXPECT_EQ(shown_level(), 1);
}

// Where the dialog's running slide ends: its final height (the slides themselves run on the
// stage's clock and are watched in the scene test).
gfloat slide_target(ClutterActor *dialog) {
  ClutterAnimation *animation = clutter_actor_get_animation(dialog);
  if (!animation || !clutter_animation_has_property(animation, "height"))
    return -1;
  GValue final = G_VALUE_INIT;
  g_value_init(&final, G_TYPE_FLOAT);
  clutter_interval_get_final_value(clutter_animation_get_interval(animation, "height"), &final);
  return g_value_get_float(&final);
}

TEST_F(ZunauiVolumeButtonTest, DialogSlidesUpAndStaysWhileThePointerCrossesIntoIt) {
  EXPECT_FALSE(clutter_actor_is_visible(dialog));
  send(button, CLUTTER_ENTER, button);
  EXPECT_TRUE(clutter_actor_is_visible(dialog));
  EXPECT_FLOAT_EQ(clutter_actor_get_width(dialog), 80);
  EXPECT_FLOAT_EQ(slide_target(dialog), 130);
  // Out of the button and into the dialog within the grace: no slide down.
  send(button, CLUTTER_LEAVE, button);
  spin(10);
  send(dialog, CLUTTER_ENTER, dialog);
  spin(150);
  EXPECT_TRUE(clutter_actor_is_visible(dialog));
  EXPECT_FLOAT_EQ(slide_target(dialog), 130);
  // Out of the dialog for good: it slides down.
  send(dialog, CLUTTER_LEAVE, dialog);
  spin(150);
  EXPECT_FLOAT_EQ(slide_target(dialog), 0);
  clutter_actor_detach_animation(dialog);
}

TEST_F(ZunauiVolumeButtonTest, DisabledButtonNeitherOpensNorMutes) {
  zunaui_button_set_enabled(ZUNAUI_BUTTON(button), FALSE);
  send(button, CLUTTER_ENTER, button);
  EXPECT_FALSE(clutter_actor_is_visible(dialog));
  click();
  EXPECT_FALSE(muted());
  EXPECT_EQ(heard.muted, 0);
  EXPECT_EQ(shown_level(), 2);
}

}  // namespace
