#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib.h>

namespace Port::Shell
{
namespace
{
// One property of a window as bytes of 8-bit items; false when absent or not 8-bit.
bool read_text_property(Display *display, Window window, Atom name, Atom type, std::string &out)
{
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char *data = nullptr;
  const int status = XGetWindowProperty(display, window, name, 0, 1024, False, type, &actual_type,
                                        &format, &count, &remaining, &data);
  const bool ok = status == Success && data && format == 8 && actual_type != None;
  if (ok)
    out.assign(reinterpret_cast<const char *>(data), count);
  if (data)
    XFree(data);
  return ok;
}

// The default display when it is X11; the window calls below trap X errors around it.
GdkDisplay *x11_display()
{
  GdkDisplay *display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

// A property of 32-bit items (any type when type is AnyPropertyType), which Xlib hands over
// as longs; empty when absent or of another format.
std::vector<unsigned long> read_cardinals(Display *display, Window window, Atom name, Atom type,
                                          long max_items)
{
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char *data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, name, 0, max_items, False, type, &actual_type, &format,
                         &count, &remaining, &data) == Success &&
      data && format == 32 && (type == AnyPropertyType || actual_type == type)) {
    const auto *values = reinterpret_cast<const unsigned long *>(data);
    items.assign(values, values + count);
  }
  if (data)
    XFree(data);
  return items;
}

bool is_minimized(Display *display, Window window)
{
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const std::vector<unsigned long> state = read_cardinals(display, window, wm_state, wm_state, 2);
  constexpr unsigned long kIconicState = 3;
  if (!state.empty() && state[0] == kIconicState)
    return true;
  const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
  const std::vector<unsigned long> net_state =
      read_cardinals(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 64);
  for (unsigned long atom : net_state) {
    if (atom == hidden)
      return true;
  }
  return false;
}
} // namespace

std::string x11_window_title(unsigned long xid)
{
  GdkDisplay *gdk_display = x11_display();
  if (xid == 0 || !gdk_display)
    return {};
  Display *display = GDK_DISPLAY_XDISPLAY(gdk_display);
  // A window that is gone answers with an X error, trapped here instead of ending the program.
  gdk_x11_display_error_trap_push(gdk_display);
  std::string title;
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (!read_text_property(display, xid, net_wm_name, utf8, title)) {
    std::string latin1;
    if (read_text_property(display, xid, XA_WM_NAME, XA_STRING, latin1)) {
      gchar *converted = g_convert(latin1.data(), gssize(latin1.size()), "UTF-8", "ISO-8859-1",
                                   nullptr, nullptr, nullptr);
      title = converted ? converted : "";
      g_free(converted);
    }
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  if (!g_utf8_validate(title.data(), gssize(title.size()), nullptr))
    return {};
  return title;
}

bool x11_window_icon(unsigned long xid, X11Icon &icon)
{
  constexpr unsigned long kLargest = 256;
  // Room for a 256x256 image and a few smaller ones beside it.
  constexpr long kMaxItems = 4 * (2 + 256 * 256);
  GdkDisplay *gdk_display = x11_display();
  if (xid == 0 || !gdk_display)
    return false;
  Display *display = GDK_DISPLAY_XDISPLAY(gdk_display);
  gdk_x11_display_error_trap_push(gdk_display);
  const std::vector<unsigned long> items = read_cardinals(
      display, xid, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, kMaxItems);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);

  // Images one after another: width, height, then width x height ARGB pixels. Another program
  // wrote them, so every size is checked against what is left.
  size_t best = 0, best_area = 0;
  for (size_t at = 0; at + 2 <= items.size();) {
    const unsigned long width = items[at], height = items[at + 1];
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
      break;
    const size_t area = size_t(width) * height;
    if (area > items.size() - at - 2)
      break;
    if (width <= kLargest && height <= kLargest && area > best_area) {
      best = at;
      best_area = area;
    }
    at += 2 + area;
  }
  if (best_area == 0)
    return false;
  icon.width = int(items[best]);
  icon.height = int(items[best + 1]);
  icon.bgra.resize(best_area * 4);
  for (size_t i = 0; i < best_area; i++) {
    const unsigned long argb = items[best + 2 + i];
    icon.bgra[i * 4 + 0] = (unsigned char)(argb & 0xff);
    icon.bgra[i * 4 + 1] = (unsigned char)((argb >> 8) & 0xff);
    icon.bgra[i * 4 + 2] = (unsigned char)((argb >> 16) & 0xff);
    icon.bgra[i * 4 + 3] = (unsigned char)((argb >> 24) & 0xff);
  }
  return true;
}

void x11_window_restore(unsigned long xid)
{
  GdkDisplay *gdk_display = x11_display();
  if (xid == 0 || !gdk_display)
    return;
  Display *display = GDK_DISPLAY_XDISPLAY(gdk_display);
  gdk_x11_display_error_trap_push(gdk_display);
  if (is_minimized(display, xid)) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // asked for by the user through a pager-like tool
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

std::vector<unsigned long> x11_window_property(unsigned long xid, const char *name)
{
  GdkDisplay *gdk_display = x11_display();
  if (!gdk_display)
    return {};
  Display *display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window window = xid ? xid : DefaultRootWindow(display);
  gdk_x11_display_error_trap_push(gdk_display);
  std::vector<unsigned long> items =
      read_cardinals(display, window, XInternAtom(display, name, False), AnyPropertyType, 1024);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return items;
}

std::string x11_atom_name(unsigned long atom)
{
  GdkDisplay *gdk_display = x11_display();
  if (!gdk_display || atom == None)
    return {};
  gdk_x11_display_error_trap_push(gdk_display);
  char *name = XGetAtomName(GDK_DISPLAY_XDISPLAY(gdk_display), atom);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  std::string out = name ? name : "";
  if (name)
    XFree(name);
  return out;
}

unsigned long x11_active_window()
{
  const auto items = x11_window_property(0, "_NET_ACTIVE_WINDOW");
  return items.empty() ? 0 : items[0];
}

bool x11_window_frame(unsigned long xid, X11Rect &frame)
{
  GdkDisplay *gdk_display = x11_display();
  if (!gdk_display || xid == 0)
    return false;
  Display *display = GDK_DISPLAY_XDISPLAY(gdk_display);
  gdk_x11_display_error_trap_push(gdk_display);
  XWindowAttributes attributes{};
  Window child = None;
  int x = 0, y = 0;
  const bool ok = XGetWindowAttributes(display, xid, &attributes) &&
                  XTranslateCoordinates(display, xid, attributes.root, 0, 0, &x, &y, &child);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  if (!ok)
    return false;
  // left, right, top, bottom
  const auto extents = x11_window_property(xid, "_NET_FRAME_EXTENTS");
  const long left = extents.size() == 4 ? long(extents[0]) : 0;
  const long right = extents.size() == 4 ? long(extents[1]) : 0;
  const long top = extents.size() == 4 ? long(extents[2]) : 0;
  const long bottom = extents.size() == 4 ? long(extents[3]) : 0;
  frame = X11Rect{int(x - left), int(y - top), int(attributes.width + left + right),
                  int(attributes.height + top + bottom)};
  return true;
}

bool x11_window_viewable(unsigned long xid)
{
  GdkDisplay *gdk_display = x11_display();
  if (!gdk_display || xid == 0)
    return false;
  gdk_x11_display_error_trap_push(gdk_display);
  XWindowAttributes attributes{};
  const bool ok = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display), xid, &attributes);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return ok && attributes.map_state == IsViewable;
}

unsigned long x11_transient_for(unsigned long xid)
{
  GdkDisplay *gdk_display = x11_display();
  if (!gdk_display || xid == 0)
    return 0;
  gdk_x11_display_error_trap_push(gdk_display);
  Window owner = None;
  const bool ok = XGetTransientForHint(GDK_DISPLAY_XDISPLAY(gdk_display), xid, &owner);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return ok ? owner : 0;
}

void set_program_window_class(const char *window_class)
{
  gdk_set_program_class(window_class);
  GdkDisplay *display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return;
  GdkWindow *leader = gdk_display_get_default_group(display);
  if (!leader)
    return;
  XClassHint hint;
  hint.res_name = const_cast<char *>(g_get_prgname());
  hint.res_class = const_cast<char *>(window_class);
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(leader), &hint);
}
} // namespace Port::Shell
