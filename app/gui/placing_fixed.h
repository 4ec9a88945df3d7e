// A container whose children are placed and sized by its owner from its own allocation.
#pragma once

#include <gtkmm/fixed.h>

namespace Rux::GUI
{
// Asks for no room of its own. Its children's sizes are made from its allocation; counting them
// as its request would make every size it once had its minimum, so the window holding it could
// grow but never shrink again (and whatever stayed wider was cut off, unpainted, at the edge).
// The owner asks for the minimum it needs (the window's size request).
class PlacingFixed : public Gtk::Fixed
{
protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int &minimum, int &natural) const override;
  void get_preferred_height_vfunc(int &minimum, int &natural) const override;
  void get_preferred_height_for_width_vfunc(int, int &minimum, int &natural) const override;
  void get_preferred_width_for_height_vfunc(int, int &minimum, int &natural) const override;
};
} // namespace Rux::GUI
