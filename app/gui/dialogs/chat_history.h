// The chat's read-only history: names and bodies in six character formats, bodies indented,
// links underlined and opened on a click. Every write keeps a user's selection; without one the
// view follows the new end.
#pragma once

#include <gtkmm/textview.h>

#include <functional>
#include <string>

namespace Rux::GUI::Dialog
{
enum class ChatFormat { Default, Error, OwnName, OwnText, RemoteName, RemoteText };

class ChatHistory : public Gtk::TextView
{
public:
  ChatHistory();

  // One write: the parts are appended in order inside one selection guard.
  struct Part
  {
    Glib::ustring text;
    ChatFormat format = ChatFormat::Default;
    bool body = false;  // indented paragraph
  };
  void write(std::initializer_list<Part> parts);

  Glib::ustring text() const;
  // The user's selection as character offsets (equal when there is none).
  void selection(int &start, int &end) const;
  // The format at a character offset (Default for plain or out of range).
  ChatFormat format_at(int offset) const;
  bool link_at(int offset, Glib::ustring &link) const;

  // Opens a clicked link; by default the desktop's handler (a failure is logged).
  std::function<void(const std::string &uri)> open_link;

  // Body indent: 160 twips at the screen's resolution.
  static int body_indent_pixels();

private:
  void on_event_after_click(GdkEvent *event);
  Glib::RefPtr<Gtk::TextTag> tag(ChatFormat format) const;
  Glib::RefPtr<Gtk::TextTag> tags_[6], body_, link_;
};
}  // namespace Rux::GUI::Dialog
