// Driving GTK widgets in tests: the main loop pumped, events injected straight into a widget.
#pragma once

#include <cairomm/surface.h>
#include <gtkmm/main.h>
#include <gtkmm/widget.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace Rux::GUI::Testing
{
// GTK set up once for the whole test binary.
inline void init_gtk()
{
  static int argc = 0;
  static char **argv = nullptr;
  // Built on the first call only; later calls do nothing, and it lives until the program exits.
  static Gtk::Main kit(argc, argv);
}

inline void pump()
{
  // The cap of 200 rounds lets this return even when a widget, say an animated one, keeps queuing
  // work.
  for (int i = 0; i < 200 && Gtk::Main::events_pending(); ++i)
    Gtk::Main::iteration(false);
}

// Runs the main loop until cond holds or ms pass.
template <class F> bool pump_until(F cond, int ms = 3000)
{
  // Microseconds: 3000 ms adds 3,000,000. Widening before multiplying avoids int overflow for long
  // waits.
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  // The iteration does not block, so the short sleep keeps the wait from spinning.
  while (!cond() && g_get_monotonic_time() < end)
    Gtk::Main::iteration(false), g_usleep(1000);
  // Asked once more after the loop, so cond must be repeatable without side effects.
  return cond();
}

// The whole screen as a test artefact, when UI_DD_SHOTS names a folder.
inline void screenshot(const char *name)
{
  const char *dir = std::getenv("UI_DD_SHOTS");
  if (!dir)
    return;
  g_mkdir_with_parents(dir, 0755);
  const std::string command = std::string("import -window root ") + dir + "/" + name + ".png";
  gint status = 0;
  // The outcome is ignored: a missing import tool does not fail the test.
  g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr);
}

inline uint32_t pixel(const Cairo::RefPtr<Cairo::ImageSurface> &s, int x, int y)
{
  s->flush();
  // The stride is in bytes, so it is applied before the cast. With stride 400, x=3, y=2 reads byte
  // 812. Needs a 32-bit format and coordinates inside the surface.
  return reinterpret_cast<const uint32_t *>(s->get_data() + size_t(y) * s->get_stride())[x];
}

inline void send_button(Gtk::Widget &w, GdkEventType type, double x, double y)
{
  GdkEvent *e = gdk_event_new(type);
  // gdk_event_free drops a window reference, so the event needs its own. The widget must already
  // be realized.
  e->button.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
  e->button.button = 1;
  e->button.x = x;
  e->button.y = y;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Handlers run before this returns. A click takes two calls, press and release.
  gtk_widget_event(GTK_WIDGET(w.gobj()), e);
  gdk_event_free(e);
}

inline void send_motion(Gtk::Widget &w, double x, double y)
{
  GdkEvent *e = gdk_event_new(GDK_MOTION_NOTIFY);
  e->motion.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
  e->motion.x = x;
  e->motion.y = y;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(w.gobj()), e);
  gdk_event_free(e);
}

inline void send_leave(Gtk::Widget &w)
{
  GdkEvent *e = gdk_event_new(GDK_LEAVE_NOTIFY);
  e->crossing.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
  // Just outside the widget's top left corner.
  e->crossing.x = -5;
  e->crossing.y = -5;
  gtk_widget_event(GTK_WIDGET(w.gobj()), e);
  gdk_event_free(e);
}

inline void send_key(Gtk::Widget &w, GdkEventType type, guint keyval, guint state = 0)
{
  GdkEvent *e = gdk_event_new(type);
  e->key.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
  // Only the key value and modifiers are set; the hardware keycode stays 0.
  e->key.keyval = keyval;
  e->key.state = state;
  gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(GTK_WIDGET(w.gobj()), e);
  gdk_event_free(e);
}

}  // namespace Rux::GUI::Testing
