// Other programs' windows on the X server.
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
} // namespace Port::Shell
