#include "full_screen_monitor.h"

#include "x11_window.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>

namespace Rux
{
namespace
{
using Port::Shell::X11Rect;

class X11WindowSource : public FullScreenMonitor::WindowSource
{
public:
  bool available() override { return display() != nullptr; }

  bool screensaver_running() override
  {
    GdkDisplay *gdk_display = display();
    if (!gdk_display)
      return false;
    Display *x = GDK_DISPLAY_XDISPLAY(gdk_display);
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(x, &event_base, &error_base))
      return false;
    XScreenSaverInfo *info = XScreenSaverAllocInfo();
    if (!info)
      return false;
    const bool on =
        XScreenSaverQueryInfo(x, DefaultRootWindow(x), info) && info->state == ScreenSaverOn;
    XFree(info);
    return on;
  }

  bool active_window(FullScreenMonitor::Window &window) override
  {
    GdkDisplay *gdk_display = display();
    const unsigned long id = gdk_display ? Port::Shell::x11_active_window() : 0;
    if (id == 0)
      return false;
    window = FullScreenMonitor::Window();
    window.id = id;
    window.title = Port::Shell::x11_window_title(id);
    window.visible = Port::Shell::x11_window_viewable(id);
    window.has_owner = Port::Shell::x11_transient_for(id) != 0;
    // Ours: a window GDK made in this process, or one that names this process.
    const auto pid = Port::Shell::x11_window_property(id, "_NET_WM_PID");
    window.own = gdk_x11_window_lookup_for_display(gdk_display, id) != nullptr ||
                 (!pid.empty() && pid[0] == static_cast<unsigned long>(getpid()));
    for (unsigned long type : Port::Shell::x11_window_property(id, "_NET_WM_WINDOW_TYPE")) {
      const std::string name = Port::Shell::x11_atom_name(type);
      window.desktop |= name == "_NET_WM_WINDOW_TYPE_DESKTOP";
      window.dialog |= name == "_NET_WM_WINDOW_TYPE_DIALOG";
    }
    X11Rect frame;
    if (!Port::Shell::x11_window_frame(id, frame))
      return false;
    window.frame = {frame.x, frame.y, frame.width, frame.height};
    return true;
  }

  std::vector<FullScreenMonitor::Rect> monitors() override
  {
    std::vector<FullScreenMonitor::Rect> out;
    GdkDisplay *gdk_display = display();
    if (!gdk_display)
      return out;
    for (int i = 0, n = gdk_display_get_n_monitors(gdk_display); i < n; ++i) {
      GdkMonitor *monitor = gdk_display_get_monitor(gdk_display, i);
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      // GDK counts in scaled pixels, the X server in device pixels.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      out.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return out;
  }

private:
  static GdkDisplay *display()
  {
    GdkDisplay *d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? d : nullptr;
  }
};
} // namespace

std::unique_ptr<FullScreenMonitor::WindowSource> FullScreenMonitor::x11_source()
{
  return std::make_unique<X11WindowSource>();
}

FullScreenMonitor::FullScreenMonitor(std::unique_ptr<WindowSource> source)
    : source_(std::move(source))
{
}

FullScreenMonitor::~FullScreenMonitor()
{
  if (timer_)
    g_source_remove(timer_);
}

void FullScreenMonitor::set_active(bool active)
{
  if (active) {
    if (start_count_++ == 0)
      timer_ = g_timeout_add(
          kTickMs,
          [](gpointer self) -> gboolean {
            static_cast<FullScreenMonitor *>(self)->tick();
            return G_SOURCE_CONTINUE;
          },
          this);
  } else if (start_count_ > 0 && --start_count_ == 0) {
    stop();
  }
}

void FullScreenMonitor::stop()
{
  if (timer_)
    g_source_remove(timer_);
  timer_ = 0;
  last_examined_ = last_reported_ = 0;
  reported_ = false;
}

void FullScreenMonitor::tick()
{
  if (!source_ || !source_->available())
    return;
  Window window;
  if (!source_->active_window(window) || source_->screensaver_running())
    return;
  if (!window.visible || window.has_owner || window.own || window.dialog || window.desktop)
    return;
  if (window.title.empty() || window.id == last_reported_ ||
      (window.id == last_examined_ && reported_))
    return;
  last_examined_ = window.id;
  const auto monitors = source_->monitors();
  // Mirrored monitors share one rectangle: the window is reported once all the same.
  if (std::find(monitors.begin(), monitors.end(), window.frame) == monitors.end())
    return;
  reported_ = true;
  last_reported_ = window.id;
  if (listener_)
    listener_->on_full_screen_window(window.id);
}
} // namespace Rux
