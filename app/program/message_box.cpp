#include "message_box.h"

#include "desktop_identity.h"
#include "string_table.h"
#include "x11_window.h"

#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>

#include <cstdio>

namespace Rux
{
void show_message_box(const Glib::ustring &text, MessageIcon icon)
{
  fprintf(stderr, "zuna: %s\n", text.c_str());
  if (g_strcmp0(g_getenv("ZUNA_TEST_NO_MODAL"), "1") == 0)
    return;
  if (!gtk_init_check(nullptr, nullptr))
    return;
  // A box before the main window: GTK's start has just set the class from the program name.
  Port::Shell::set_program_window_class(kWindowClass);
  Gtk::Main::init_gtkmm_internals();
  Glib::ustring caption;
  if (!load_string_resource(caption, 4096))
    caption = "BRASOLIN Zuna";
  Gtk::MessageDialog dialog(text, false,
                            icon == MessageIcon::Error ? Gtk::MESSAGE_ERROR : Gtk::MESSAGE_INFO,
                            Gtk::BUTTONS_OK, true);
  dialog.set_title(caption);
  dialog.run();
}

Glib::ustring format_string_resource(unsigned id, std::initializer_list<int> numbers)
{
  Glib::ustring pattern;
  load_string_resource(pattern, id);
  // Only %d is expected; each takes the next number, anything else is copied.
  std::string out;
  auto next = numbers.begin();
  const std::string raw = pattern.raw();
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == 'd' && next != numbers.end()) {
      out += std::to_string(*next++);
      i++;
    } else {
      out += raw[i];
    }
  }
  return out;
}
}  // namespace Rux
