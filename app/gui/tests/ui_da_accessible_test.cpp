// What a screen reader is told, asked in-process through ATK: the application object answers as
// a component, an alert's drawn buttons are its accessible children with roles, names, extents
// and a click, and a part asked for after its window went answers as defunct. Any critical is a
// failure here, as it is fatal in the program.
#include "test_alert.h"
#include "gui_events.h"
#include "zunaui-accessible.h"

#include <gtk/gtk-a11y.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
class Accessible : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    Zunaui::prepare_accessibility();
    init_gtk();
  }
};

struct Extents {
  int x = -1, y = -1, w = -1, h = -1;
};

Extents extents_of(AtkObject *o, AtkCoordType type)
{
  Extents e;
  atk_component_get_extents(ATK_COMPONENT(o), &e.x, &e.y, &e.w, &e.h, type);
  return e;
}
} // namespace

TEST_F(Accessible, TheApplicationObjectIsAComponentBoundingItsWindows)
{
  Gtk::Window window;
  window.set_default_size(200, 100);
  window.move(30, 40);
  window.show();
  ASSERT_TRUE(pump_until([&] { return window.get_mapped(); }));
  pump();
  // GTK's own application object, as the accessibility bridge holds it.
  AtkObject *root = atk_get_root();
  ASSERT_TRUE(ATK_IS_COMPONENT(root)) << G_OBJECT_TYPE_NAME(root);
  const Extents screen = extents_of(root, ATK_XY_SCREEN);
  EXPECT_GE(screen.w, 200);
  EXPECT_GE(screen.h, 100);
  const Extents own = extents_of(root, ATK_XY_WINDOW);
  EXPECT_EQ(own.x, 0);
  EXPECT_EQ(own.y, 0);
  EXPECT_EQ(own.w, screen.w);
  window.hide();
  pump();
  EXPECT_EQ(extents_of(root, ATK_XY_SCREEN).w, 0);
}

TEST_F(Accessible, AnAlertsDrawnButtonsAreChildrenWithNamesExtentsAndAClick)
{
  auto alert = std::make_unique<TestAlert>(1000, 900);
  alert->show(nullptr, true, true);
  ASSERT_TRUE(pump_until([&] { return alert->get_mapped() && alert->surface; }));
  AtkObject *window = gtk_widget_get_accessible(GTK_WIDGET(alert->gobj()));
  ASSERT_EQ(atk_object_get_n_accessible_children(window), 3);

  struct Want {
    const char *name;
    const RectF *bounds;
  };
  const Want want[] = {{"Close", &alert->close_button.bounds},
                       {"Answer", &alert->answer_button.bounds},
                       {"Reject", &alert->reject_button.bounds}};
  const Extents frame = extents_of(window, ATK_XY_SCREEN);
  std::vector<AtkObject *> parts;
  for (int i = 0; i < 3; ++i) {
    AtkObject *part = atk_object_ref_accessible_child(window, i);
    ASSERT_NE(part, nullptr);
    parts.push_back(part);
  }
  // In the component list's order: the order they were added.
  std::vector<std::string> names;
  for (AtkObject *part : parts)
    names.push_back(atk_object_get_name(part));
  for (const Want &w : want) {
    const auto at = std::find(names.begin(), names.end(), w.name);
    ASSERT_NE(at, names.end()) << w.name;
    AtkObject *part = parts[size_t(at - names.begin())];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(atk_object_get_role(part), ATK_ROLE_PUSH_BUTTON);
    EXPECT_EQ(atk_object_get_parent(part), window);
    EXPECT_EQ(atk_object_get_index_in_parent(part), int(at - names.begin()));
    const Extents e = extents_of(part, ATK_XY_SCREEN);
    EXPECT_EQ(e.x, frame.x + int(w.bounds->x));
    EXPECT_EQ(e.y, frame.y + int(w.bounds->y));
    EXPECT_EQ(e.w, int(w.bounds->x + w.bounds->width) - int(w.bounds->x));
    AtkStateSet *states = atk_object_ref_state_set(part);
    EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_SHOWING));
    EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_ENABLED));
    EXPECT_FALSE(atk_state_set_contains_state(states, ATK_STATE_DEFUNCT));
    g_object_unref(states);
    ASSERT_EQ(atk_action_get_n_actions(ATK_ACTION(part)), 1);
    EXPECT_STREQ(atk_action_get_name(ATK_ACTION(part), 0), "click");
  }
  // Reject, clicked as a screen reader does, reaches the alert as the pointer's click would.
  const size_t reject = size_t(std::find(names.begin(), names.end(), "Reject") - names.begin());
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(parts[reject]), 0));
  ASSERT_TRUE(pump_until([&] { return !alert->choices.empty(); }));
  EXPECT_EQ(alert->choices, std::vector<unsigned>{2});

  // The window gone, what a reader still holds answers without an error.
  g_object_ref(window);
  alert.reset();
  pump();
  for (AtkObject *part : parts) {
    AtkStateSet *states = atk_object_ref_state_set(part);
    EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_DEFUNCT));
    g_object_unref(states);
    EXPECT_STREQ(atk_object_get_name(part), "");
    EXPECT_EQ(extents_of(part, ATK_XY_SCREEN).w, 0);
    EXPECT_EQ(atk_action_get_n_actions(ATK_ACTION(part)), 0);
    EXPECT_FALSE(atk_action_do_action(ATK_ACTION(part), 0));
    EXPECT_EQ(atk_object_get_index_in_parent(part), -1);
    g_object_unref(part);
  }
  EXPECT_EQ(atk_object_get_n_accessible_children(window), 0);
  g_object_unref(window);
}
