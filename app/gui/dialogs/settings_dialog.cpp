/*
 * Builds a page list beside a stack of settings pages and gathers the pages' recorded changes on
 * OK. The constructor does all the building through on_init_dialog: pages are made, marked
 * read-only, loaded, and only then given list rows. Selecting a row leads to show_page, which
 * swaps the visible page.
 */
#include "settings_dialog.h"

#include "string_table.h"

#include <gtkmm/label.h>

namespace Rux::GUI::Dialog
{
namespace
{
Glib::ustring text_or(unsigned id, const char *fallback)
{
  Glib::ustring out;
  return load_string_resource(out, id) ? out : Glib::ustring(fallback);
}
}  // namespace

const DialogTemplate &Settings::dialog_template()
{
  static const DialogTemplate t{10755,
                                300,
                                155,
                                false,
                                false,
                                {
                                    {kPageList, ControlKind::Custom, 9, 12, 80, 100},
                                    {IDOK, ControlKind::DefPushButton, 189, 134, 50, 14},
                                    {IDCANCEL, ControlKind::PushButton, 243, 134, 50, 14},
                                }};
  return t;
}

Settings::Settings(const ValueMap &current, const ValueMap &limits, bool read_only,
                   IDeviceListProvider *devices, IAudioPreview &preview)
  : ZunaDialog(true), current_(current), limits_(limits), read_only_(read_only), devices_(devices),
    preview_(preview)
{
  // The pages exist from the start, so the dialog can be inspected before it is shown.
  on_init_dialog();
  core().initialised = true;
}

void Settings::on_init_dialog()
{
  set_window_text(text_or(12332, "Settings"));
  attach_button(ok_, IDOK, text_or(1, "OK"));
  attach_button(cancel_, IDCANCEL, text_or(2, "Cancel"));
  attach(list_, kPageList);
  list_.set_selection_mode(Gtk::SELECTION_BROWSE);
  list_.get_style_context()->add_class("frame");

  const Rect list = core().rect_of(kPageList), cancel = core().rect_of(IDCANCEL);
  // The gap after the list equals the list's left margin. In template units the list spans 9 to
  // 89, so a page starts at 98 and ends at Cancel's right edge, 293.
  const Rect area{list.right + list.left, list.top, cancel.right, cancel.top - 10};
  pages_ = make_settings_pages(core().base(), devices_, preview_);
  // Must come before loading, because the pages' load methods read the flag to enable or disable
  // their controls.
  for (auto &page : pages_)
    page->read_only = read_only_;
  // Loading can remove pages that fail, so the rows are made afterwards; that keeps a row's index
  // equal to its page's index.
  load_settings_pages(pages_, current_, limits_);
  for (auto &page : pages_) {
    auto *label = Gtk::make_managed<Gtk::Label>(page->get_title());
    label->set_xalign(0);
    label->set_margin_start(4);
    style_static_text(*label);
    auto *row = Gtk::make_managed<Gtk::ListBoxRow>();
    row->add(*label);
    row->set_size_request(-1, 25);
    row->show_all();
    list_.append(*row);
    page->set_area(std::max(area.width(), 1), std::max(area.height(), 1));
    core().fixed().place(*page, area);
  }
  // Connected before the first row is selected below, since that selection is what shows the first
  // page.
  list_.signal_row_selected().connect([this](Gtk::ListBoxRow *row) {
    if (row)
      show_page(size_t(row->get_index()));
  });
  if (!pages_.empty())
    list_.select_row(*list_.get_row_at_index(0));
}

void Settings::show_page(size_t index)
{
  if (index >= pages_.size() || shown_ == pages_[index].get())
    return;
  SettingsPage *next = pages_[index].get();
  next->show_all();
  if (shown_)
    shown_->hide();
  // Set before the row is selected: select_row fires the handler, which calls show_page again, and
  // that inner call must find the page already shown and return.
  shown_ = next;
  if (Gtk::ListBoxRow *row = list_.get_row_at_index(int(index)); row && !row->is_selected())
    list_.select_row(*row);
}

bool Settings::on_command(unsigned id, int)
{
  if (id == IDOK) {
    // Emptied first so the result holds just what the pages have recorded now.
    changes_.clear();
    for (auto &page : pages_)
      page->collect(changes_);
  }
  // The common rules end the dialog.
  return false;
}
}  // namespace Rux::GUI::Dialog
