// The two interfaces through which the conference window calls back into the main window.
#pragma once

namespace Zunaui
{

// Implemented by the main window; called on the main thread.
class IConferenceControl
{
public:
  virtual void toggle_self_view() = 0;
  virtual void show_self_view() = 0;
  virtual void hide_self_view() = 0;
  // The call (and every held one) has ended; the flag is always false from the frame.
  virtual void on_conference_ended(bool flag) = 0;

protected:
  ~IConferenceControl() = default;
};

// Implemented by the main window's sound controller; called on the main thread.
class IRingingProvider
{
public:
  virtual void start_ringing() = 0;
  virtual void stop_ringing() = 0;

protected:
  ~IRingingProvider() = default;
};

} // namespace Zunaui
