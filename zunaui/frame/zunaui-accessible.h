// What assistive technologies (screen readers, automation tools) see of our windows: the
// application object answers as a component, our drawn controls carry a role and a name, and
// the controls a window paints itself are offered as accessible children of their own.
#pragma once

#include <atk/atk.h>
#include <glibmm/ustring.h>
#include <gtkmm/widget.h>

namespace Zunaui
{
// Once, before GTK starts: GTK's application object answers extents (the bounds of the shown
// windows) instead of failing the accessibility bridge's assertion.
void prepare_accessibility();

void set_accessible_role(Gtk::Widget &widget, AtkRole role);
// An empty name leaves the toolkit's own.
void set_accessible_name(Gtk::Widget &widget, const Glib::ustring &name);
// What a screen reader reads after the name (the text a window draws itself).
void set_accessible_description(Gtk::Widget &widget, const Glib::ustring &description);

// One control painted by its window.
struct AccessiblePart {
  AtkRole role = ATK_ROLE_PUSH_BUTTON;
  Glib::ustring name;
  // What a screen reader reads after the name (the other lines a list row shows).
  Glib::ustring description;
  int x = 0, y = 0, width = 0, height = 0; // in the widget's pixels
  bool enabled = true;
  bool focused = false;
  bool clickable = true;
  // A toggle button's state (pressed in, a mute on).
  bool checked = false;
  // False for a part scrolled out of its widget's view: it is not showing.
  bool in_view = true;
  // A row of a list: selectable, and whether it is the selected one.
  bool selectable = false;
  bool selected = false;
};

// A widget painting controls of its own lists them here; the accessibility side asks on the
// main thread, each time (nothing is kept between questions).
class AccessibleParts
{
public:
  virtual ~AccessibleParts() = default;
  virtual int accessible_part_count() = 0;
  // false when i is no longer a part.
  virtual bool accessible_part(int i, AccessiblePart &part) = 0;
  // The part's click, as the pointer would give it; false when it cannot be clicked now.
  virtual bool activate_accessible_part(int i) = 0;
};

// Makes the widget's accessible offer the parts after its toolkit children: a window, a
// drawing area or another container. Call from the widget's constructor (before anything asks
// for its accessible) and withdraw before the parts' owner goes.
void expose_accessible_parts(Gtk::Widget &widget, AccessibleParts *parts);
void withdraw_accessible_parts(Gtk::Widget &widget);
} // namespace Zunaui
