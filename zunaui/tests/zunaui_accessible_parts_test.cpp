// A widget's drawn controls are its accessible's children; no other widget of its class is
// touched, whatever accessible type that class gives its widgets.

#include <gtest/gtest.h>

#include <gtk/gtk-a11y.h>
#include <gtkmm.h>

#include "zunaui-accessible.h"

namespace
{

class TwoButtons : public Zunaui::AccessibleParts
{
public:
  int accessible_part_count() override { return 2; }
  bool accessible_part(int i, Zunaui::AccessiblePart &part) override
  {
    if (i < 0 || i > 1)
      return false;
    part.name = i == 0 ? "first" : "second";
    return true;
  }
  bool activate_accessible_part(int) override { return false; }
};

class ZunauiAccessibleParts : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static Gtk::Main kit;
    // GTK's refusal of an accessible type is a critical: here it ends the test.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  }
};

std::string child_name(AtkObject *owner, int i)
{
  AtkObject *child = atk_object_ref_accessible_child(owner, i);
  if (!child)
    return "";
  std::string name = atk_object_get_name(child) ? atk_object_get_name(child) : "";
  g_object_unref(child);
  return name;
}

TEST_F(ZunauiAccessibleParts, OnlyTheWidgetWithPartsChangesItsAccessible)
{
  TwoButtons parts;
  // One of each kind, each with a sibling of its class made before and after.
  Gtk::Window window_before, window, window_after;
  Gtk::DrawingArea area_before, area, area_after;
  Gtk::ScrolledWindow scrolled_before, scrolled, scrolled_after;
  Gtk::Button button_before, button, button_after;
  const std::pair<std::array<Gtk::Widget *, 3>, GType> cases[] = {
      {{&window_before, &window, &window_after}, GTK_TYPE_WINDOW_ACCESSIBLE},
      {{&area_before, &area, &area_after}, GTK_TYPE_WIDGET_ACCESSIBLE},
      // Classes whose own accessible is more specific than the plain container's.
      {{&scrolled_before, &scrolled, &scrolled_after}, GTK_TYPE_SCROLLED_WINDOW_ACCESSIBLE},
      {{&button_before, &button, &button_after}, GTK_TYPE_BUTTON_ACCESSIBLE},
  };
  for (const auto &[widgets, own_type] : cases) {
    AtkObject *before = widgets[0]->get_accessible()->gobj();
    Zunaui::expose_accessible_parts(*widgets[1], &parts);
    AtkObject *with_parts = widgets[1]->get_accessible()->gobj();
    AtkObject *after = widgets[2]->get_accessible()->gobj();
    const char *kind = G_OBJECT_TYPE_NAME(widgets[1]->gobj());
    EXPECT_EQ(G_OBJECT_TYPE(before), own_type) << kind;
    EXPECT_EQ(G_OBJECT_TYPE(after), own_type) << kind << ": the class changed";
    EXPECT_EQ(atk_object_get_n_accessible_children(after),
              atk_object_get_n_accessible_children(before))
        << kind;
    // The same accessible every time, naming its parts after the toolkit's children.
    EXPECT_EQ(widgets[1]->get_accessible()->gobj(), with_parts) << kind;
    const int n = atk_object_get_n_accessible_children(with_parts);
    ASSERT_GE(n, 2) << kind;
    EXPECT_EQ(child_name(with_parts, n - 2), "first") << kind;
    EXPECT_EQ(child_name(with_parts, n - 1), "second") << kind;
    EXPECT_EQ(gtk_accessible_get_widget(GTK_ACCESSIBLE(with_parts)), widgets[1]->gobj()) << kind;
    Zunaui::withdraw_accessible_parts(*widgets[1]);
    EXPECT_EQ(atk_object_get_n_accessible_children(with_parts), n - 2) << kind;
  }
}

TEST_F(ZunauiAccessibleParts, TheAccessibleGoesWithItsWidget)
{
  TwoButtons parts;
  auto *window = new Gtk::Window;
  Zunaui::expose_accessible_parts(*window, &parts);
  AtkObject *accessible = window->get_accessible()->gobj();
  g_object_ref(accessible);
  Zunaui::withdraw_accessible_parts(*window);
  delete window;
  EXPECT_EQ(gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible)), nullptr);
  g_object_unref(accessible);
}

} // namespace
