// The conference UI's start-up: one GTK main thread on GLib's default context, no Clutter
// lock (Clutter runs on that thread too).

#include "zunaui-frame-factory.h"

#include <gtkmm/main.h>

#include <algorithm>

#include "zunaui-threads.h"
#include "zunaui.h"

namespace Zunaui
{

FrameFactory::FrameFactory()
{
  available_ = zunaui_init(nullptr, nullptr) == CLUTTER_INIT_SUCCESS;
  // The frames are gtkmm windows.
  if (available_)
    Gtk::Main::init_gtkmm_internals();
}

void FrameFactory::destroy()
{
  zunaui_threads_shutdown();
  for (FrameFactoryClient *frame : frames_)
    frame->factory_destroyed();
  frames_.clear();
}

void FrameFactory::forget(FrameFactoryClient *frame)
{
  frames_.erase(std::remove(frames_.begin(), frames_.end(), frame), frames_.end());
}

} // namespace Zunaui
