// The modal settings dialog: the list of page names on the left, the chosen page to its right.
// It reads and writes no store: it is given the current values and the limits, and after OK
// the caller takes the changes the pages recorded.
#pragma once

#include "settings_pages.h"
#include "zuna_button.h"
#include "zunaui-frame-window.h"

#include <glibmm/main.h>
#include <gtkmm/fixed.h>
#include <gtkmm/listbox.h>

namespace Rux::GUI::Dialog
{
class Settings : public Zunaui::FrameWindowImpl<Settings, true>
{
public:
  static constexpr int kOk = 1, kCancel = 2;

  // The maps are copied. The device lists come from `devices` (may be null: no devices).
  Settings(const ValueMap &current, const ValueMap &limits, bool read_only,
           IDeviceListProvider *devices, IAudioPreview &preview = default_audio_preview());

  // Shows the dialog over the parent (made insensitive meanwhile) and runs a nested main loop
  // until it ends; returns kOk or kCancel. Idle callbacks and timers keep running.
  int DoModal(Gtk::Window *parent);
  // Ends a running DoModal with that result.
  void end_dialog(int result);

  // After kOk: one entry per setting the user changed; an empty value means "back to default".
  const ValueMap &changes() const { return changes_; }

  // What the dialog shows, for tests and probes.
  Gtk::ListBox &list() { return list_; }
  ZunaButton &ok_button() { return ok_; }
  ZunaButton &cancel_button() { return cancel_; }
  const std::vector<std::unique_ptr<SettingsPage>> &pages() const { return pages_; }
  SettingsPage *shown_page() const { return shown_; }
  void show_page(size_t index);
  Gtk::Fixed &client() { return client_; }

private:
  void on_ok();
  bool draw_client(const Cairo::RefPtr<Cairo::Context> &cr);
  bool on_key_press_event(GdkEventKey *event) override;
  bool on_delete_event(GdkEventAny *event) override;

  ValueMap current_, limits_, changes_;
  bool read_only_;
  Gtk::Fixed client_;
  Gtk::ListBox list_;
  ZunaButton ok_, cancel_;
  std::vector<std::unique_ptr<SettingsPage>> pages_;
  SettingsPage *shown_ = nullptr;
  Rect page_area_;
  Glib::RefPtr<Glib::MainLoop> loop_;
  int result_ = kCancel;
};
}  // namespace Rux::GUI::Dialog
