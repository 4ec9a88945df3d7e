#include "search_results_window.h"

#include "presence.h"
#include "string_table.h"

#include <algorithm>
#include <memory>

namespace Rux::GUI
{
PbSearchResultsWindow::PbSearchResultsWindow(ISearchControl *search, IMyContactsControl *contacts,
                                             IInitiateConferenceControl *calls)
    : Base(6, false), search_(search), contacts_(contacts)
{
  set_call_control(calls);
  typed_contact_.add_contact_method(&typed_method_);
  // The contact keeps its own copy: the row shares that one, so it shows the latest text.
  std::unique_ptr<Kez::ContactMethod> held(typed_contact_.get_contact_method(0));
  if (held)
    typed_method_ = *held;
}

PbSearchResultsWindow::~PbSearchResultsWindow() = default;

bool PbSearchResultsWindow::is_typed_row(const Row &row) const
{
  return row.data.contact == typed_contact_;
}

void PbSearchResultsWindow::focus_results(bool first)
{
  // The search edit calls this on the main thread.
  if (!get_visible())
    return;
  grab_focus();
  std::lock_guard guard(row_lock);
  if (rows_.empty())
    return;
  Row *want = first ? &rows_.front() : &rows_.back();
  if (want != selected_) {
    select_row(want);
    start_animation(130);
  }
}

bool PbSearchResultsWindow::scroll_results(int rows)
{
  std::lock_guard guard(row_lock);
  if (!(v_scroll.page() > 0 && v_scroll.page() < v_scroll.range()))
    return false;
  return v_scroll.set_position(v_scroll.position() - rows * geometry.row_height);
}

void PbSearchResultsWindow::set_search_text(const Glib::ustring &text)
{
  std::lock_guard guard(row_lock);
  typed_ = text;
  if (!text.empty()) {
    typed_contact_.display_name.set(text.raw());
    typed_method_.uri.set(text.raw());
    if (rows_.empty())
      append_row(Container{typed_contact_, typed_method_, {}});
    layered_window_post_update();
  } else {
    clear_items();
  }
}

int PbSearchResultsWindow::set_results(const Kez::PbContactGroup &results, bool replace,
                                       bool complete)
{
  Kez::PbContactGroup group(results);
  std::lock_guard guard(row_lock);
  const int selected = index_of(selected_);
  const int position = v_scroll.position(), page = v_scroll.page();
  clear_items();
  complete_ = complete;
  const int n = group.get_contacts_size();
  if (n == 0 && !typed_.empty()) {
    append_row(Container{typed_contact_, typed_method_, {}});
    layered_window_post_update();
    return 0;
  }
  std::vector<std::pair<std::string, Container>> found;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<Kez::PbContact> c(group.get_contact(i));
    if (!c)
      continue;
    const std::string name = c->display_name.get();
    const int m = c->get_contact_methods_size();
    for (int j = 0; j < m; ++j) {
      std::unique_ptr<Kez::ContactMethod> method(c->get_contact_method(j));
      if (method)
        found.emplace_back(name, Container{*c, *method, {}});
    }
  }
  sort_by_display_name(found);
  for (auto &f : found)
    append_row(std::move(f.second));
  v_scroll.set_page(page);
  if (!replace && selected >= 0)
    if (Row *r = row_at_index(selected); r && r != selected_) {
      select_row(r);
      request_animation(130);
    }
  if (!replace)
    v_scroll.set_position(position);
  layered_window_post_update();
  return int(rows_.size());
}

void PbSearchResultsWindow::set_presence(const std::string &address,
                                         const Kez::PresenceContext &presence)
{
  std::lock_guard guard(row_lock);
  if (!selected_ || !same_address(selected_->data.method.uri.get(), address))
    return;
  selected_->data.item = std::make_shared<Kez::PresenceContext>(presence);
  layered_window_post_update();
}

void PbSearchResultsWindow::set_status(bool searching, int reason)
{
  std::lock_guard guard(row_lock);
  unsigned id;
  if (searching)
    footer_ = format_count(12364, 0);
  else if (rows_.size() <= 1 && (rows_.empty() || is_typed_row(rows_.front()))) {
    id = reason == 3 ? 12458 : 12365;
    load_string_resource(footer_, id);
  } else {
    footer_ = format_count(complete_ ? 12367 : 12366, int(rows_.size()));
  }
  layered_window_post_update();
}

Glib::ustring PbSearchResultsWindow::footer_text()
{
  std::lock_guard guard(row_lock);
  return footer_;
}

void PbSearchResultsWindow::paint_footer(const Cairo::RefPtr<Cairo::Context> &cr, const Rect &band)
{
  paint_list_footer(cr, band, geometry, footer_text());
}

void PbSearchResultsWindow::on_scroll(int, int, int, int)
{
  layered_window_post_update();
  // The rows are looked at on the main loop, and the controller called with no lock held.
  on_main_loop([this] { on_results_scrolled(); });
}

void PbSearchResultsWindow::on_results_scrolled()
{
  int first = -1, last = -1;
  {
    std::lock_guard guard(row_lock);
    const int pos = v_scroll.position(), page = v_scroll.page();
    if (!row_at_offset(pos + 1, &first) || !row_at_offset(pos + page - 1, &last))
      return;
  }
  if (search_)
    search_->load_more(unsigned(first), unsigned(last));
}

void PbSearchResultsWindow::toggle_expansion(Row *new_row, Row *old_row)
{
  Base::toggle_expansion(new_row, old_row);
  if (old_row)
    old_row->data.item.reset();
  if (new_row && search_) {
    // Asked from the main loop with no lock held: the controller answers on its own thread,
    // under its own lock, into set_presence.
    on_main_loop([this, uri = new_row->data.method.uri.get()] { search_->query_presence(uri); });
  }
}

bool PbSearchResultsWindow::on_list_key(guint key)
{
  if (!selected_ || rows_.empty())
    return false;
  if ((key == GDK_KEY_Up || key == GDK_KEY_KP_Up) && selected_ == &rows_.front()) {
    activate_parent_.emit();
    return true;
  }
  if ((key == GDK_KEY_Down || key == GDK_KEY_KP_Down) && selected_ == &rows_.back()) {
    activate_parent_.emit();
    const unsigned last = unsigned(rows_.size() - 1);
    on_main_loop([this, last] {
      if (search_)
        search_->load_more(0, last);
    });
    return true;
  }
  return false;
}

void PbSearchResultsWindow::paint_row_text(const Cairo::RefPtr<Cairo::Context> &cr, Row &row,
                                           const RectF &text, unsigned, unsigned, double sp,
                                           uint64_t)
{
  RowView v;
  describe_row(row, v);
  const bool bound = row.data.item && Kez::detail::Access::handle(row.data.item.get());
  paint_contact_lines(cr, row, text,
                      bound ? get_presence_image(row.data.item->status.get())
                            : Cairo::RefPtr<Cairo::ImageSurface>(),
                      v.line1, v.line2, bound ? &v.status : nullptr, sp);
}

void PbSearchResultsWindow::describe_row(Row &row, RowView &v)
{
  v.line1 = row.data.contact.display_name.get();
  v.line2 = strip_uri_scheme(row.data.method.uri.get());
  if (row.data.item && Kez::detail::Access::handle(row.data.item.get())) {
    const int status = row.data.item->status.get();
    v.status = get_contact_presence_display(status).text;
    v.icon = presence_entry(status).image_id;
  }
}

void PbSearchResultsWindow::run_row_action(int action, Row *row)
{
  if (action == 0)
    call_row(row);
  else if (action == 1 && row)
    on_main_loop([this, data = row->data] { add_flow(data); });
}

void PbSearchResultsWindow::add_flow(const Container &row)
{
  dialogs.add_contact(contacts_, row.contact.display_name.get(), row.method.uri.get(), false);
}
} // namespace Rux::GUI
