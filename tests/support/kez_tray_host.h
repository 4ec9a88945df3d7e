// Test helper: an XEmbed notification area (trayer) on the test's X server, started and
// stopped by its pid, and what a test needs to see and click the icons embedded in it. Also
// reads a window's state as the window manager keeps it. Link X11 (pkg-config x11).
#ifndef KEZ_TRAY_HOST_H
#define KEZ_TRAY_HOST_H

#include "kez_child_process.h"
#include "kez_test_time.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib macros that clash with the names of other headers (GoogleTest, gtkmm, ours).
#undef None
#undef Bool
#undef Status

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kez_test
{

// A connection of the test's own to $DISPLAY.
class XConnection
{
public:
  XConnection() : display_(XOpenDisplay(nullptr)) {}
  ~XConnection()
  {
    if (display_)
      XCloseDisplay(display_);
  }
  XConnection(const XConnection &) = delete;
  XConnection &operator=(const XConnection &) = delete;
  Display *get() const { return display_; }
  Atom atom(const char *name) const { return XInternAtom(display_, name, False); }

  // The atoms of a window's ATOM-list property (_NET_WM_STATE).
  std::vector<Atom> atoms(unsigned long window, const char *property) const
  {
    std::vector<Atom> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display_, window, atom(property), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32)
      out.assign(reinterpret_cast<Atom *>(data), reinterpret_cast<Atom *>(data) + count);
    if (data)
      XFree(data);
    return out;
  }
  bool has_state(unsigned long window, const char *state) const
  {
    for (Atom a : atoms(window, "_NET_WM_STATE"))
      if (a == atom(state))
        return true;
    return false;
  }
  // ICCCM WM_STATE: 0 withdrawn, 1 normal, 3 iconic; -1 when the window manager set none.
  long wm_state(unsigned long window) const
  {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    long state = -1;
    const Atom wm_state = atom("WM_STATE");
    if (XGetWindowProperty(display_, window, wm_state, 0, 2, False, wm_state, &type, &format,
                           &count, &after, &data) == Success &&
        data && count >= 1)
      state = static_cast<long>(reinterpret_cast<unsigned long *>(data)[0]);
    if (data)
      XFree(data);
    return state;
  }
  bool viewable(unsigned long window) const
  {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, window, &a) && a.map_state == IsViewable;
  }
  // True once a window manager announces itself on the root window.
  bool window_manager_running() const
  {
    return !atoms_of_type(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
                .empty();
  }
  bool tray_running() const
  {
    return XGetSelectionOwner(
               display_,
               atom(("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_))).c_str())) != 0;
  }

  // The XEmbed clients inside the windows of class "trayer".
  std::vector<unsigned long> tray_icons() const
  {
    std::vector<unsigned long> icons;
    walk(DefaultRootWindow(display_), false, icons);
    return icons;
  }

private:
  std::vector<unsigned long> atoms_of_type(unsigned long window, const char *property,
                                           Atom want) const
  {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display_, window, atom(property), 0, 16, False, want, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32)
      out.assign(reinterpret_cast<unsigned long *>(data),
                 reinterpret_cast<unsigned long *>(data) + count);
    if (data)
      XFree(data);
    return out;
  }

  void walk(Window window, bool in_tray, std::vector<unsigned long> &icons) const
  {
    XClassHint hint{};
    if (!in_tray && XGetClassHint(display_, window, &hint)) {
      in_tray = hint.res_class && std::string(hint.res_class) == "trayer";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (in_tray && viewable(window)) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char *data = nullptr;
      if (XGetWindowProperty(display_, window, atom("_XEMBED_INFO"), 0, 2, False, AnyPropertyType,
                             &type, &format, &count, &after, &data) == Success &&
          type != 0)
        icons.push_back(window);
      if (data)
        XFree(data);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &n))
      return;
    for (unsigned int i = 0; i < n; i++)
      walk(children[i], in_tray, icons);
    if (children)
      XFree(children);
  }

  Display *display_;
};

// trayer as the notification area: a panel at the top right of the screen.
class TrayHost
{
public:
  explicit TrayHost(std::string log_path) : log_(std::move(log_path)) {}

  // Starts trayer and waits until it owns the tray selection.
  bool start(const std::function<void()> &pump = {})
  {
    if (!process_.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                         "--height", "24", "--SetDockType", "true"},
                        log_))
      return false;
    XConnection x;
    return x.get() && wait_until([&] { return x.tray_running(); }, 20000, pump);
  }

  // Stops it by its pid and waits until the selection is free.
  bool stop(const std::function<void()> &pump = {})
  {
    process_.stop();
    XConnection x;
    return x.get() && wait_until([&] { return !x.tray_running(); }, 20000, pump);
  }

  bool wait_for_icons(size_t count, const std::function<void()> &pump = {},
                      int timeout_ms = 20000) const
  {
    XConnection x;
    return x.get() && wait_until([&] { return x.tray_icons().size() == count; }, timeout_ms, pump);
  }

  std::vector<unsigned long> icons() const
  {
    XConnection x;
    return x.get() ? x.tray_icons() : std::vector<unsigned long>{};
  }

private:
  std::string log_;
  ChildProcess process_;
};

// Clicks the middle of a window with xdotool (1 left, 3 right). Returns false when xdotool
// failed.
inline bool click_window(unsigned long window, int button)
{
  const std::string command = "xdotool mousemove --window " + std::to_string(window) +
                              " 4 4 click " + std::to_string(button);
  return std::system(command.c_str()) == 0;
}

// Double-clicks a window with the left button where click_window clicks, as a user does.
inline bool double_click_window(unsigned long window)
{
  const std::string command =
      "xdotool mousemove --window " + std::to_string(window) + " 4 4 click --repeat 2 --delay 80 1";
  return std::system(command.c_str()) == 0;
}

// Opens an icon's menu with a right click and chooses its item at index (0 the first) with the
// keyboard, as a user would: how a test reaches the menu of another process's icon.
inline bool choose_tray_menu_item(unsigned long icon, int index)
{
  if (!click_window(icon, 3))
    return false;
  // The menu maps and grabs the keyboard in its own time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string keys = "xdotool key --delay 100";
  for (int i = 0; i <= index; i++)
    keys += " Down";
  keys += " Return";
  return std::system(keys.c_str()) == 0;
}

} // namespace kez_test

#endif
