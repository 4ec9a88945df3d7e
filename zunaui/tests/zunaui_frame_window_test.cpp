// The drawn frame's hit test and button states, on a real (undecorated) GTK window.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "zunaui-frame-factory.h"
#include "zunaui-frame-window.h"
#include "zunaui-threads.h"

namespace {

using Hit = Zunaui::FrameChrome::Hit;
using Chrome = Zunaui::FrameChrome;

class TestWindow : public Zunaui::FrameWindowImpl<TestWindow> {
 public:
  explicit TestWindow(bool pin) : FrameWindowImpl(pin) {}
  int close_requests = 0;

 protected:
  bool on_delete_event(GdkEventAny *) override {
    close_requests++;
    return true;
  }
};

class TestDialog : public Zunaui::FrameWindowImpl<TestDialog, true> {};

class ZunauiFrameWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zunaui_threads_record_main_thread();
    static Zunaui::FrameFactory factory;
    ASSERT_TRUE(factory.available());
    Gtk::Main::init_gtkmm_internals();
  }
  // Shows the window at 300 x 200 and waits for its allocation.
  static void show(Gtk::Window &window) {
    window.set_default_size(300, 200);
    window.show_all();
    for (int i = 0; i < 200 && window.get_allocated_width() != 300; i++) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10000);
    }
    ASSERT_EQ(window.get_allocated_width(), 300);
    ASSERT_EQ(window.get_allocated_height(), 200);
  }
  static GdkEventButton press_event() {
    GdkEventButton event{};
    event.type = GDK_BUTTON_PRESS;
    event.button = 1;
    return event;
  }
};

TEST_F(ZunauiFrameWindow, HitTestOfTheConferenceFrame) {
  TestWindow window(true);
  show(window);
  struct Case {
    int x, y;
    Hit want;
  } cases[] = {
      {150, 100, Hit::kClient},    {150, 39, Hit::kCaption},    {150, 40, Hit::kClient},
      {278, 10, Hit::kClose},      {295, 10, Hit::kClose},      {296, 10, Hit::kRight},
      {277, 10, Hit::kMaximize},   {260, 10, Hit::kMaximize},   {259, 10, Hit::kMinimize},
      {242, 10, Hit::kMinimize},   {241, 10, Hit::kPin},        {224, 10, Hit::kPin},
      {223, 10, Hit::kCaption},    {278, 6, Hit::kCaption},     {278, 26, Hit::kCaption},
      {150, 2, Hit::kTop},         {2, 2, Hit::kTopLeft},       {298, 2, Hit::kTopRight},
      {5, 100, Hit::kLeft},        {294, 100, Hit::kRight},     {150, 195, Hit::kBottom},
      {3, 198, Hit::kBottomLeft},  {297, 198, Hit::kBottomRight}, {300, 10, Hit::kNowhere},
  };
  for (const Case &c : cases)
    EXPECT_EQ(window.chrome().hit_test(c.x, c.y), c.want) << c.x << "," << c.y;
  EXPECT_EQ(window.chrome().caption_widget().get_allocated_height(), 40);
  EXPECT_EQ(window.chrome().caption_widget().get_allocated_width(), 300);
}

TEST_F(ZunauiFrameWindow, DialogFrameHasNoMinimizeOrMaximize) {
  TestDialog dialog;
  show(dialog);
  EXPECT_EQ(dialog.chrome().hit_test(278, 10), Hit::kClose);
  // Without those buttons and without a pin, the rest of the band is caption.
  EXPECT_EQ(dialog.chrome().hit_test(270, 10), Hit::kCaption);
  EXPECT_EQ(dialog.chrome().hit_test(250, 10), Hit::kCaption);
}

// Painting, hit test and accessibility place the caption buttons alike: each button's
// accessible box, corner to corner, is where the hit test finds that button, and the pixel left
// of the leftmost one is caption.
TEST_F(ZunauiFrameWindow, ButtonBoxesAreWhereTheHitTestFindsThem) {
  TestWindow pinned(true), plain(false), fixed(true);
  TestDialog dialog;
  fixed.chrome().remove_maximize_box();
  struct Case {
    const char *name;
    Gtk::Window &window;
    Chrome &chrome;
    std::vector<Hit> buttons;  // left to right
  } cases[] = {
      {"pin", pinned, pinned.chrome(), {Hit::kPin, Hit::kMinimize, Hit::kMaximize, Hit::kClose}},
      {"plain", plain, plain.chrome(), {Hit::kMinimize, Hit::kMaximize, Hit::kClose}},
      {"no maximize", fixed, fixed.chrome(), {Hit::kPin, Hit::kMinimize, Hit::kClose}},
      {"dialog", dialog, dialog.chrome(), {Hit::kClose}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    show(c.window);
    ASSERT_EQ(c.chrome.accessible_part_count(), static_cast<int>(c.buttons.size()));
    int left = 300;
    for (int i = 0; i < c.chrome.accessible_part_count(); i++) {
      Zunaui::AccessiblePart part;
      ASSERT_TRUE(c.chrome.accessible_part(i, part));
      left = std::min(left, part.x);
      const int right = part.x + part.width - 1, bottom = part.y + part.height - 1;
      for (auto [x, y] : {std::pair{part.x, part.y}, {right, part.y}, {part.x, bottom},
                          {right, bottom}})
        EXPECT_EQ(c.chrome.hit_test(x, y), c.buttons[static_cast<size_t>(i)]) << x << "," << y;
      EXPECT_EQ(c.chrome.hit_test(part.x, part.y - 1), Hit::kCaption) << i;
      EXPECT_EQ(c.chrome.hit_test(part.x, bottom + 1), Hit::kCaption) << i;
    }
    EXPECT_EQ(c.chrome.hit_test(left - 1, 10), Hit::kCaption);
  }
}

TEST_F(ZunauiFrameWindow, ButtonStatesFollowThePointer) {
  TestWindow window(false);
  show(window);
  Chrome &chrome = window.chrome();
  chrome.pointer_motion(280, 10, false);
  EXPECT_EQ(chrome.button_state(Chrome::kClose), Chrome::kHover);
  EXPECT_EQ(chrome.button_state(Chrome::kMaximize), 0u);
  // The pin is not enabled: hovering where it would be is caption.
  chrome.pointer_motion(230, 10, false);
  EXPECT_EQ(chrome.button_state(Chrome::kPin), 0u);
  EXPECT_EQ(chrome.button_state(Chrome::kClose), 0u);

  GdkEventButton press = press_event();
  chrome.pointer_motion(280, 10, false);
  EXPECT_TRUE(chrome.pointer_press(&press, 280, 10));
  EXPECT_EQ(chrome.button_state(Chrome::kClose), Chrome::kHover | Chrome::kPressed);
  // Released elsewhere: nothing happens, the pressed bit goes.
  EXPECT_FALSE(chrome.pointer_release(150, 100));
  EXPECT_EQ(chrome.button_state(Chrome::kClose) & Chrome::kPressed, 0u);
  EXPECT_EQ(window.close_requests, 0);
  // Pressed and released on the button: one close request, delivered as delete-event.
  EXPECT_TRUE(chrome.pointer_press(&press, 280, 10));
  EXPECT_TRUE(chrome.pointer_release(280, 10));
  for (int i = 0; i < 20; i++)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(window.close_requests, 1);
  EXPECT_TRUE(window.get_visible());
  chrome.pointer_leave();
  EXPECT_EQ(chrome.button_state(Chrome::kClose), 0u);
}

TEST_F(ZunauiFrameWindow, CaptionTextAndMissingPressesAreHarmless) {
  TestWindow window(true);
  show(window);
  window.set_caption_text("Zuna");
  EXPECT_EQ(window.chrome().caption_text(), "Zuna");
  GdkEventButton right = press_event();
  right.button = 3;
  EXPECT_FALSE(window.chrome().pointer_press(&right, 280, 10));
  EXPECT_EQ(window.chrome().button_state(Chrome::kClose), 0u);
}

}  // namespace
