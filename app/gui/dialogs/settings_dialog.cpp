#include "settings_dialog.h"

#include "string_table.h"

#include <gdk/gdkkeysyms.h>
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

Rect placed(Gtk::Fixed &fixed, Gtk::Widget &widget, const DialogBase &base, int x, int y, int cx,
            int cy)
{
  Rect r{x, y, x + cx, y + cy};
  dialog_units_to_pixels_rect(base, r);
  widget.set_size_request(r.width(), r.height());
  fixed.put(widget, r.left, r.top);
  return r;
}
}  // namespace

Settings::Settings(const ValueMap &current, const ValueMap &limits, bool read_only,
                   IDeviceListProvider *devices, IAudioPreview &preview)
  : current_(current), limits_(limits), read_only_(read_only)
{
  const DialogBase base = measure_dialog_base(get_default_gui_font());
  Size size{300, 155};
  dialog_units_to_pixels_size(base, size);
  client_.set_size_request(size.cx, size.cy);
  set_resizable(false);
  set_caption_text(text_or(12332, "Settings"));
  set_title(text_or(12332, "Settings"));

  const Rect list = placed(client_, list_, base, 9, 12, 80, 100);
  placed(client_, ok_, base, 189, 134, 50, 14);
  const Rect cancel = placed(client_, cancel_, base, 243, 134, 50, 14);
  ok_.set_label(text_or(1, "OK"));
  cancel_.set_label(text_or(2, "Cancel"));
  ok_.set_can_default(true);
  ok_.signal_clicked().connect(sigc::mem_fun(*this, &Settings::on_ok));
  cancel_.signal_clicked().connect([this] { end_dialog(kCancel); });
  page_area_ = Rect{list.right + list.left, list.top, cancel.right, cancel.top - 10};
  list_.set_selection_mode(Gtk::SELECTION_BROWSE);
  list_.get_style_context()->add_class("frame");

  pages_ = make_settings_pages(base, devices, preview);
  for (auto &page : pages_)
    page->read_only = read_only_;
  load_settings_pages(pages_, current_, limits_);
  for (auto &page : pages_) {
    auto *label = Gtk::make_managed<Gtk::Label>(page->get_title());
    label->set_xalign(0);
    label->set_margin_start(4);
    auto *row = Gtk::make_managed<Gtk::ListBoxRow>();
    row->add(*label);
    row->set_size_request(-1, 25);
    list_.append(*row);
    page->set_area(std::max(page_area_.width(), 1), std::max(page_area_.height(), 1));
    client_.put(*page, page_area_.left, page_area_.top);
    page->set_no_show_all(true);
  }
  list_.signal_row_selected().connect([this](Gtk::ListBoxRow *row) {
    if (row)
      show_page(size_t(row->get_index()));
  });

  client_box().pack_start(client_, Gtk::PACK_EXPAND_WIDGET);
  client_.signal_draw().connect(sigc::mem_fun(*this, &Settings::draw_client), false);
  client_.show_all();
  if (!pages_.empty())
    list_.select_row(*list_.get_row_at_index(0));
}

void Settings::show_page(size_t index)
{
  if (index >= pages_.size() || shown_ == pages_[index].get())
    return;
  SettingsPage *next = pages_[index].get();
  next->set_no_show_all(false);
  next->show_all();
  if (shown_)
    shown_->hide();
  shown_ = next;
  if (Gtk::ListBoxRow *row = list_.get_row_at_index(int(index)); row && !row->is_selected())
    list_.select_row(*row);
}

void Settings::on_ok()
{
  changes_.clear();
  for (auto &page : pages_)
    page->collect(changes_);
  end_dialog(kOk);
}

void Settings::end_dialog(int result)
{
  result_ = result;
  if (loop_)
    loop_->quit();
  hide();
}

int Settings::DoModal(Gtk::Window *parent)
{
  result_ = kCancel;
  if (parent) {
    set_transient_for(*parent);
    set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  } else {
    set_position(Gtk::WIN_POS_CENTER);
  }
  set_modal(true);
  const bool parent_sensitive = parent && parent->get_sensitive();
  if (parent)
    parent->set_sensitive(false);
  show_all();
  ok_.grab_default();
  loop_ = Glib::MainLoop::create(false);
  loop_->run();
  loop_.reset();
  if (parent && parent_sensitive)
    parent->set_sensitive(true);
  return result_;
}

bool Settings::on_key_press_event(GdkEventKey *event)
{
  if (event->keyval == GDK_KEY_Escape) {
    end_dialog(kCancel);
    return true;
  }
  return Zunaui::FrameWindowImpl<Settings, true>::on_key_press_event(event);
}

bool Settings::on_delete_event(GdkEventAny *)
{
  end_dialog(kCancel);
  return true;
}

bool Settings::draw_client(const Cairo::RefPtr<Cairo::Context> &cr)
{
  const int width = client_.get_allocated_width(), height = client_.get_allocated_height();
  auto gradient = Cairo::LinearGradient::create(0, 0, 0, 200);
  add_stop_argb(gradient, 0, 0xFFE1E1E1);
  add_stop_argb(gradient, 1, 0xFFF8F8F8);
  cr->save();
  cr->set_source(gradient);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  cr->restore();
  return false;
}
}  // namespace Rux::GUI::Dialog
