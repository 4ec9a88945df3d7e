// Keeps the display awake while a call is shown. Process-wide and counted: the first hold
// inhibits the screensaver, the last release lifts the inhibit; any number of holders in
// between share one inhibit.
//
// Through the desktop's org.freedesktop.ScreenSaver on the session bus when a program owns
// that name; otherwise, on X11, by resetting the X screensaver once a second. With neither
// (no bus and no X display) holding does nothing, noted once at debug level. A bus is never
// started for this.
//
// Any thread may hold and release; the work runs on GLib's default main context.
#pragma once

namespace Port::System
{
class ScreensaverInhibit
{
public:
  enum class Mode {
    kOff,        // not held, or held with nothing to inhibit through
    kRequesting, // the desktop's answer is awaited
    kDesktop,    // the desktop's inhibit is in place
    kXReset,     // the X screensaver is reset every second
  };

  static void hold();
  static void release();
  // The number of holds not yet released.
  static int holders();
  // How the inhibit is carried out now (main context).
  static Mode mode();

  // A hold for the lifetime of a scope.
  class Hold
  {
  public:
    Hold() { hold(); }
    ~Hold() { release(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
  };
};
} // namespace Port::System
