// Other programs' windows on the X server, and the class of this program's own.
#pragma once

#include <string>
#include <vector>

namespace Port::Shell
{
// The window's title as UTF-8: _NET_WM_NAME, else WM_NAME; "" for no window, a window that is
// gone or one without a title. Needs GDK opened on an X11 display.
std::string x11_window_title(unsigned long xid);

// A window's icon as 4 bytes per pixel, blue first, rows without padding.
struct X11Icon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bgra;
};
// The largest image of the window's _NET_WM_ICON up to 256x256; false when there is none or
// the property is malformed.
bool x11_window_icon(unsigned long xid, X11Icon &icon);

// Brings a minimized window back through the window manager (_NET_ACTIVE_WINDOW), so that it
// can be captured; a window that is shown is left as it is.
void x11_window_restore(unsigned long xid);

// A 32-bit property (CARDINAL, WINDOW, ATOM, ...) of the window, or of the root window when xid
// is 0, as its items: empty when absent, of another format or the window is gone. Atoms are
// given by name.
std::vector<unsigned long> x11_window_property(unsigned long xid, const char *name);
// The name of an atom, "" for none.
std::string x11_atom_name(unsigned long atom);
// The window the window manager reports active (_NET_ACTIVE_WINDOW), or 0.
unsigned long x11_active_window();

struct X11Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const X11Rect &) const = default;
};
// The window's outer rectangle on the root window: its own area widened by the frame the
// window manager drew around it (_NET_FRAME_EXTENTS). False for a window that is gone.
bool x11_window_frame(unsigned long xid, X11Rect &frame);
// Whether the window is mapped and viewable.
bool x11_window_viewable(unsigned long xid);
// The window's WM_TRANSIENT_FOR, or 0.
unsigned long x11_transient_for(unsigned long xid);

// Every window of this program is of class window_class (WM_CLASS), the one its desktop entry
// names: the windows made from now on, and the hidden leader window GTK's start made under the
// class it derived from the program name. Call after GTK has started.
void set_program_window_class(const char *window_class);
} // namespace Port::Shell
