// Notices another program's window covering a whole monitor while a call is shown, so that
// it can be offered as the call's presentation. Every two seconds the active window is
// looked at; a window is reported once, and again only after another window was reported.
// On X11 only: elsewhere (Wayland) nothing is reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glib.h>

namespace Rux
{
class IFullScreenListener
{
public:
  virtual ~IFullScreenListener() = default;
  // window: the X window id.
  virtual void on_full_screen_window(unsigned long window) = 0;
};

class FullScreenMonitor
{
public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect &) const = default;
  };
  // The active window as the monitor needs to know it.
  struct Window {
    unsigned long id = 0;
    std::string title;
    bool visible = false;
    bool has_owner = false; // transient for another window
    bool own = false;       // one of this program's windows
    bool desktop = false;   // the desktop itself
    bool dialog = false;
    Rect frame; // outer rectangle, the window manager's frame included
  };
  // Where the windows and monitors come from: the X server, or a fake in tests.
  class WindowSource
  {
  public:
    virtual ~WindowSource() = default;
    // False where windows of other programs cannot be seen (no X11 display).
    virtual bool available() = 0;
    virtual bool screensaver_running() = 0;
    // The active window; false when there is none.
    virtual bool active_window(Window &window) = 0;
    virtual std::vector<Rect> monitors() = 0;
  };
  // The X server of GDK's default display.
  static std::unique_ptr<WindowSource> x11_source();

  static constexpr unsigned kTickMs = 2000;

  explicit FullScreenMonitor(std::unique_ptr<WindowSource> source = x11_source());
  ~FullScreenMonitor();
  FullScreenMonitor(const FullScreenMonitor &) = delete;
  FullScreenMonitor &operator=(const FullScreenMonitor &) = delete;

  void set_listener(IFullScreenListener *listener) { listener_ = listener; }
  // true counts up and starts watching on the first call; false counts down and stops on the
  // last. Main thread.
  void set_active(bool active);
  bool running() const { return timer_ != 0; }

  // One timer tick: looks at the active window.
  void tick();

private:
  void stop();

  std::unique_ptr<WindowSource> source_;
  IFullScreenListener *listener_ = nullptr;
  guint timer_ = 0;
  unsigned long last_examined_ = 0, last_reported_ = 0;
  bool reported_ = false;
  int start_count_ = 0;
};
} // namespace Rux
