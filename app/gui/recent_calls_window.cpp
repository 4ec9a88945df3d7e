#include "recent_calls_window.h"

#include "my_contacts_window.h"
#include "png_resource.h"
#include "string_table.h"

#include <map>
#include <memory>

namespace Rux::GUI
{
namespace
{
CallKind kind_of(const Kez::ConferenceStoryboard &shared)
{
  Kez::ConferenceStoryboard call(shared);
  return call_kind(call.direction.get(), call.is_started(), int(call.get_ended_reason()));
}

Cairo::RefPtr<Cairo::ImageSurface> direction_icon(unsigned id)
{
  static std::mutex lock;
  static std::map<unsigned, Cairo::RefPtr<Cairo::ImageSurface>> icons;
  if (id == 0)
    return {};
  std::lock_guard guard(lock);
  auto it = icons.find(id);
  if (it == icons.end())
    it = icons.emplace(id, load_png_resource_bitmap(id, "PNG")).first;
  return it->second;
}
} // namespace

Glib::ustring call_line(const Kez::ConferenceStoryboard &call)
{
  Glib::ustring text;
  if (const unsigned id = kind_of(call).text_id)
    load_string_resource(text, id);
  return text + start_time_text(Kez::ConferenceStoryboard(call).get_call_initiated_time64());
}

RecentCallsWindow::RecentCallsWindow(IRecentCallsControl *recent, IMyContactsControl *contacts,
                                     IInitiateConferenceControl *calls)
    : Base(6, false), recent_(recent), contacts_(contacts)
{
  set_call_control(calls);
  geometry.expansion_height = scale_to_font_height(measure_dialog_base(get_default_gui_font()), 26);
  add_component(&footer_link);
}

RecentCallsWindow::~RecentCallsWindow() = default;

void RecentCallsWindow::on_size_allocate(Gtk::Allocation &a)
{
  const int h = a.get_height() - shadow_bottom;
  footer_link.bounds =
      footer_link_rect(Rect{0, h - footer_height, a.get_width() - shadow_right, h}, 48, 8);
  Base::on_size_allocate(a);
}

void RecentCallsWindow::on_map()
{
  Base::on_map();
  std::lock_guard guard(row_lock);
  v_scroll.set_position(0);
  layered_window_post_update();
}

void RecentCallsWindow::on_unmap()
{
  if (recent_)
    recent_->mark_seen();
  Base::on_unmap();
}

void RecentCallsWindow::set_recent_calls(const Kez::RecentCalls &list)
{
  Kez::RecentCalls calls(list);
  rebuild_rows([&] {
    const int n = calls.get_call_count();
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<Kez::PbContact> c(calls.get_call_contact(i));
      if (!c)
        continue;
      std::unique_ptr<Kez::ContactMethod> method(c->get_contact_method(0));
      if (!method)
        continue;
      std::shared_ptr<Kez::ConferenceStoryboard> story(calls.get_call_storyboard(i));
      // The party as the user saved it, whatever the call was named when it was listed; the
      // list's own contact stays as it is stored.
      const std::string saved = contacts_ ? contacts_->saved_name(method->uri.get()) : "";
      if (!saved.empty() && saved != c->display_name.get()) {
        Kez::PbContact named;
        named.id.set(c->id.get());
        named.display_name.set(saved);
        named.add_contact_method(method.get());
        append_row(Container{named, *method, story});
        continue;
      }
      append_row(Container{*c, *method, story});
    }
  });
}

Glib::ustring RecentCallsWindow::footer_text()
{
  const int n = recent_ ? recent_->count_new_missed_calls(false) : 0;
  return n ? format_count(12403, n) : Glib::ustring();
}

void RecentCallsWindow::paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band)
{
  paint_list_footer(cr, band, geometry, footer_text());
}

bool RecentCallsWindow::is_framed(Row &row)
{
  return row.data.item && recent_ && recent_->is_new_missed_call(*row.data.item);
}

void RecentCallsWindow::paint_row_text(const Cairo::RefPtr<Cairo::Context> &cr, Row &row,
                                       const RectF &text, unsigned, unsigned, double sp, uint64_t)
{
  RowView v;
  describe_row(row, v);
  paint_contact_lines(cr, row, text, direction_icon(v.icon), v.line1, v.line2, nullptr, sp);
  if (v.framed) {
    // The row's own rectangle: the text box starts one inner margin in.
    const double x = text.x - geometry.margin_x, y = text.y;
    const int w =
        get_allocated_width() - shadow_right - (v_scroll.is_active() ? kScrollMetric + 1 : 0);
    // The height this frame paints: while the row grows or shrinks, its current height is
    // where the animation started, and the frame's edge would be cut off or drawn too high.
    const int h = row.shown_height;
    cr->save();
    set_source_argb(cr, 0xFFC1E1F7);
    cr->set_line_width(2.0);
    cr->rectangle(x + 2, y + 2, w - 3, h - 3);
    cr->stroke();
    cr->restore();
  }
}

std::vector<Glib::ustring> RecentCallsWindow::expanded_lines(Row &row)
{
  const Glib::ustring address = strip_uri_scheme(row.data.method.uri.get());
  Glib::ustring duration;
  load_string_resource(duration, 12439);
  const unsigned seconds = row.data.item ? unsigned(row.data.item->get_call_duration_real()) : 0;
  return {duration + " " + duration_text(seconds), address};
}

void RecentCallsWindow::paint_expanded_area(const Cairo::RefPtr<Cairo::Context> &cr, Row &row,
                                            const RectF &area, uint64_t now)
{
  const double x = area.x + geometry.margin_x + geometry.icon_gap + 16;
  const double w = area.width - (geometry.call_button.cx + geometry.margin_x);
  double y = area.y;
  for (const Glib::ustring &line : expanded_lines(row)) {
    draw_row_string(cr, line, get_default_gui_font(), x, y, w, geometry.line_height,
                    kSecondaryText);
    y += geometry.line_height;
  }
  paint_links(cr, row, area, now);
}

void RecentCallsWindow::describe_row(Row &row, RowView &v)
{
  v.line1 = row.data.contact.display_name.get();
  if (row.data.item) {
    v.line2 = call_line(*row.data.item);
    v.icon = kind_of(*row.data.item).icon_id;
  }
  v.framed = is_framed(row);
  if (row.flags & ROW_EXPANDED)
    v.expanded_lines = expanded_lines(row);
}

void RecentCallsWindow::run_row_action(int action, Row *row)
{
  if (action == 0)
    call_row(row);
  else if (action == 1 && row)
    on_main_loop([this, data = row->data] { add_flow(data); });
}

void RecentCallsWindow::on_command(unsigned id, int code)
{
  if (id == kClearHistoryLink && code == BN_CLICKED && recent_)
    recent_->clear();
}

void RecentCallsWindow::add_flow(const Container &row)
{
  dialogs.add_contact(contacts_, row.contact.display_name.get(), row.method.uri.get(), true);
}
} // namespace Rux::GUI
