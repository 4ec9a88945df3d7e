/*
 * Answers each of GTK's size queries with 0 and declares the size constant, so neither the
 * children nor a proposed width or height affects the request. The overrides must agree with one
 * another.
 */
#include "placing_fixed.h"

namespace Rux::GUI
{
Gtk::SizeRequestMode PlacingFixed::get_request_mode_vfunc() const
{
  return Gtk::SIZE_REQUEST_CONSTANT_SIZE;
}

void PlacingFixed::get_preferred_width_vfunc(int &minimum, int &natural) const
{
  minimum = natural = 0;
}

void PlacingFixed::get_preferred_height_vfunc(int &minimum, int &natural) const
{
  minimum = natural = 0;
}

void PlacingFixed::get_preferred_height_for_width_vfunc(int, int &minimum, int &natural) const
{
  minimum = natural = 0;
}

void PlacingFixed::get_preferred_width_for_height_vfunc(int, int &minimum, int &natural) const
{
  minimum = natural = 0;
}
} // namespace Rux::GUI
