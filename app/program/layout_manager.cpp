/*
 * Keeps two layout slots with at most one current, and arranges the widgets around the current
 * layout. A switch runs the before hook, hides the old layout, shows the new one and runs the
 * after hook, where a derived class can refresh the client area. The client area shares one
 * container among header, lists and layout, and must create its children before laying them out.
 */
#include "layout_manager.h"

#include <algorithm>

namespace Rux
{
LayoutManager::~LayoutManager()
{
  // Layouts that are members of a derived class are gone by now, so that class must call
  // destroy_layouts() in its own destructor; the emptied slots make this call harmless.
  destroy_layouts();
}

void LayoutManager::destroy_layouts()
{
  for (GUI::ILayout *&slot : slots_) {
    if (slot)
      slot->destroy();
    slot = nullptr;
  }
}

bool LayoutManager::set_layout(GUI::ILayout *layout, int index)
{
  if (index < 0 || index > 1 || slots_[index])
    return false;
  slots_[index] = layout;
  return true;
}

GUI::ILayout *LayoutManager::current_layout() const
{
  return current_ >= 0 && current_ <= 1 ? slots_[current_] : nullptr;
}

bool LayoutManager::switch_to(int index)
{
  if (index < 0 || index > 1 || !slots_[index])
    return false;
  GUI::ILayout *next = slots_[index];
  const int old = current_;
  on_before_switch(old, index, next->shows_header());
  // Set before hide() and show(), so code they call already sees the new index.
  current_ = index;
  if (old >= 0 && old <= 1 && slots_[old])
    slots_[old]->hide();
  next->show();
  on_after_switch(old, index, next->shows_header());
  return true;
}

void LayoutManager::on_before_switch(int, int, bool) {}

void LayoutManager::on_after_switch(int, int, bool) {}

ClientArea::ClientArea(GUI::Header &header, Gtk::Fixed &area, std::array<Gtk::Widget *, 3> lists)
    : header_(header), area_(area), lists_(lists)
{
}

void ClientArea::create()
{
  header_.create_children(area_);
  for (Gtk::Widget *w : lists_) {
    // Keeps a show_all() on the container from revealing all three lists.
    w->set_no_show_all(true);
    w->set_can_focus(true);
    area_.put(*w, 0, 0);
    w->hide();
  }
}

void ClientArea::after_switch(GUI::ILayout *layout, bool header_shown)
{
  header_.set_visible(header_shown);
  header_.search_field.edit().clear_text();
  restack(layout);
}

void ClientArea::restack(GUI::ILayout *layout)
{
  // The layout's own children first, then the lists, then the header's children.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  area_.unset_focus_chain();
  if (layout)
    layout->stack_after(nullptr);
  // The chain was unset above, so entries from an earlier call are not added twice.
  std::vector<Gtk::Widget *> chain = area_.get_focus_chain();
  for (Gtk::Widget *w : lists_)
    chain.push_back(w);
  for (Gtk::Widget *w : std::initializer_list<Gtk::Widget *>{
           &header_.profile, &header_.search_field, &header_.search_tab, &header_.my_contacts_tab,
           &header_.recent_calls_tab})
    chain.push_back(w);
  area_.set_focus_chain(chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void ClientArea::layout(GUI::ILayout *layout, const GUI::Rect &client)
{
  GUI::Rect rc = client;
  if (header_.visible())
    header_.layout(rc);
  rc.left += 4;
  rc.right -= 4;
  rc.bottom -= 4;
  content_ = rc;
  for (Gtk::Widget *w : lists_) {
    // A client 5 px wide gives 5 - 8 = -3, clamped to 0 because GTK takes -1 as "no request".
    w->set_size_request(std::max(rc.width(), 0), std::max(rc.height(), 0));
    area_.move(*w, rc.left, rc.top);
  }
  if (layout)
    layout->layout(rc);
}

void ClientArea::show_list(List list)
{
  // Must keep the order of List and lists_, since one index serves all three.
  static constexpr GUI::Header::Tab kTabs[] = {
      GUI::Header::TAB_SEARCH, GUI::Header::TAB_MY_CONTACTS, GUI::Header::TAB_RECENT_CALLS};
  header_.select_tab(kTabs[list]);
  for (int i = 0; i < 3; ++i)
    lists_[i]->set_visible(i == list);
}

void ClientArea::on_search_text_changed()
{
  if (header_.search_field.get_text_length() > 0)
    show_list(kSearchResults);
  else if (header_.visible())
    show_list(kMyContacts);
}

void ClientArea::hide_lists()
{
  for (Gtk::Widget *w : lists_)
    w->hide();
}

int ClientArea::minimum_height()
{
  const GUI::DialogBase base = GUI::measure_dialog_base(GUI::get_default_gui_font());
  // With a base height of 16, the middle term is 16 * 185 / 8 = 370.
  return header_.get_preferred_size().cy + GUI::mul_div(base.height, 185, 8) + 41;
}
} // namespace Rux
