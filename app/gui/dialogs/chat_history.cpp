/*
 * Shows the conversation in a read-only text view and makes its links clickable. The constructor
 * creates the tags once; write appends text with them and marks what find_links reports.
 * format_at, link_at and the click handler read the tags back, so the buffer itself is the record
 * of formats and links. Positions are kept as character offsets where the buffer changes in
 * between.
 */
#include "chat_history.h"

#include "chat_text.h"
#include "uri_launcher.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <algorithm>
#include <cmath>

namespace Rux::GUI::Dialog
{
namespace
{
Glib::RefPtr<Gtk::TextTag> colour_tag(Glib::RefPtr<Gtk::TextBuffer::TagTable> table, int r, int g,
                                      int b, bool bold)
{
  auto t = Gtk::TextTag::create();
  char spec[32];
  g_snprintf(spec, sizeof spec, "rgb(%d,%d,%d)", r, g, b);
  t->property_foreground_rgba() = Gdk::RGBA(spec);
  if (bold)
    t->property_weight() = Pango::WEIGHT_BOLD;
  table->add(t);
  return t;
}
}  // namespace

int ChatHistory::body_indent_pixels()
{
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  // GDK gives -1 when no resolution is set. A twip is 1/1440 inch, so at 96 dpi the indent is 160
  // * 96 / 1440 = 10.67, rounded to 11 pixels.
  if (dpi <= 0)
    dpi = 96;
  return int(std::lround(160.0 * dpi / 1440.0));
}

ChatHistory::ChatHistory()
{
  set_editable(false);
  set_cursor_visible(false);
  set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  auto table = get_buffer()->get_tag_table();
  tags_[int(ChatFormat::Default)] = colour_tag(table, 51, 51, 51, false);
  tags_[int(ChatFormat::Error)] = colour_tag(table, 251, 72, 72, false);
  tags_[int(ChatFormat::OwnName)] = colour_tag(table, 126, 127, 129, true);
  tags_[int(ChatFormat::OwnText)] = colour_tag(table, 51, 51, 51, false);
  tags_[int(ChatFormat::RemoteName)] = colour_tag(table, 51, 51, 51, true);
  tags_[int(ChatFormat::RemoteText)] = colour_tag(table, 51, 51, 51, false);
  // This tag sets only the margin and link_ only the underline, so both combine with a colour tag
  // on the same text.
  body_ = Gtk::TextTag::create();
  body_->property_left_margin() = body_indent_pixels();
  table->add(body_);
  link_ = Gtk::TextTag::create();
  link_->property_underline() = Pango::UNDERLINE_SINGLE;
  table->add(link_);
  // This signal comes after the view's own handling of the event, so the selection is up to date
  // when the handler looks at it.
  signal_event_after().connect(sigc::mem_fun(*this, &ChatHistory::on_event_after_click));
  open_link = [](const std::string &uri) {
    std::string error;
    if (!Port::Shell::open_uri(uri, error))
      g_warning("Cannot open the link: %s", error.c_str());
  };
}

Glib::RefPtr<Gtk::TextTag> ChatHistory::tag(ChatFormat format) const
{
  return tags_[int(format)];
}

void ChatHistory::write(std::initializer_list<Part> parts)
{
  auto buffer = get_buffer();
  Gtk::TextIter sel_start, sel_end;
  const bool had_selection = buffer->get_selection_bounds(sel_start, sel_end);
  // Inserting invalidates iterators, so the selection is kept as offsets. Text is only added at
  // the end, so they still mark the same characters afterwards.
  const int start_offset = sel_start.get_offset(), end_offset = sel_end.get_offset();

  for (const Part &p : parts) {
    // find_links counts from the start of the part: a link at 4 to 20 in a part inserted at 100 is
    // tagged from 104 to 120.
    const int at = buffer->end().get_offset();
    std::vector<Glib::RefPtr<Gtk::TextTag>> tags{tag(p.format)};
    if (p.body)
      tags.push_back(body_);
    buffer->insert_with_tags(buffer->end(), p.text, tags);
    for (const LinkSpan &l : find_links(p.text))
      buffer->apply_tag(link_, buffer->get_iter_at_offset(at + l.start),
                        buffer->get_iter_at_offset(at + l.end));
  }

  if (had_selection) {
    buffer->select_range(buffer->get_iter_at_offset(start_offset),
                         buffer->get_iter_at_offset(end_offset));
  } else {
    buffer->place_cursor(buffer->end());
    scroll_to(buffer->get_insert());
  }
}

Glib::ustring ChatHistory::text() const
{
  return get_buffer()->get_text();
}

void ChatHistory::selection(int &start, int &end) const
{
  Gtk::TextIter a, b;
  get_buffer()->get_selection_bounds(a, b);
  start = a.get_offset();
  end = b.get_offset();
}

ChatFormat ChatHistory::format_at(int offset) const
{
  const Gtk::TextIter it = const_cast<ChatHistory *>(this)->get_buffer()->get_iter_at_offset(offset);
  // Starts at 1 because Default is the fallback anyway. The bound and the size of tags_ must
  // follow the number of formats in ChatFormat.
  for (int f = 1; f < 6; ++f)
    if (it.has_tag(tags_[f]))
      return ChatFormat(f);
  return ChatFormat::Default;
}

bool ChatHistory::link_at(int offset, Glib::ustring &link) const
{
  Gtk::TextIter start = const_cast<ChatHistory *>(this)->get_buffer()->get_iter_at_offset(offset);
  if (!start.has_tag(link_))
    return false;
  Gtk::TextIter end = start;
  // On the link's first character a step back would leave the link for an earlier toggle, so it is
  // taken only from further inside.
  if (!start.starts_tag(link_))
    start.backward_to_tag_toggle(link_);
  end.forward_to_tag_toggle(link_);
  link = get_buffer()->get_text(start, end);
  return true;
}

void ChatHistory::on_event_after_click(GdkEvent *event)
{
  if (event->type != GDK_BUTTON_RELEASE || event->button.button != 1)
    return;
  // A drag that selected text is not a click on the link.
  Gtk::TextIter a, b;
  if (get_buffer()->get_selection_bounds(a, b)) {
      return;
  }
  // The event's coordinates are relative to the window it came from, so that window's type is
  // needed to convert them to buffer coordinates.
  const GtkTextWindowType kind = gtk_text_view_get_window_type(gobj(), event->button.window);
  if (kind == GTK_TEXT_WINDOW_PRIVATE) {
      return;
  }
  int bx = 0, by = 0;
  window_to_buffer_coords(Gtk::TextWindowType(kind), int(event->button.x), int(event->button.y),
                          bx, by);
  GtkTextIter raw;
  // False when the point is not over text, so a click in the blank space beside a line opens
  // nothing.
  if (!gtk_text_view_get_iter_at_location(gobj(), &raw, bx, by)) {
      return;
  }
  Gtk::TextIter at(&raw);
  Glib::ustring link;
  if (link_at(at.get_offset(), link) && open_link)
    open_link(link_target(link));
}
}  // namespace Rux::GUI::Dialog
