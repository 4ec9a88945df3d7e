// The modal settings dialog: the list of page names on the left, the chosen page to its right.
// It reads and writes no store: it is given the current values and the limits, and after OK
// the caller takes the changes the pages recorded.
#pragma once

#include "settings_pages.h"
#include "zuna_dialog.h"

#include <gtkmm/listbox.h>

namespace Rux::GUI::Dialog
{
class Settings : public ZunaDialog<Settings>
{
public:
  static constexpr int kOk = IDOK, kCancel = IDCANCEL;
  enum : unsigned { kPageList = 1425 };
  static const DialogTemplate &dialog_template();

  // The maps are copied. The device lists come from `devices` (may be null: no devices).
  Settings(const ValueMap &current, const ValueMap &limits, bool read_only,
           IDeviceListProvider *devices, IAudioPreview &preview = default_audio_preview());

  void end_dialog(int result) { EndDialog(result); }

  // After kOk: one entry per setting the user changed; an empty value means "back to default".
  const ValueMap &changes() const { return changes_; }

  // What the dialog shows, for tests and probes.
  Gtk::ListBox &list() { return list_; }
  ZunaButton &ok_button() { return ok_; }
  ZunaButton &cancel_button() { return cancel_; }
  const std::vector<std::unique_ptr<SettingsPage>> &pages() const { return pages_; }
  SettingsPage *shown_page() const { return shown_; }
  void show_page(size_t index);
  Gtk::Fixed &client() { return core().fixed(); }

protected:
  void on_init_dialog() override;
  bool on_command(unsigned id, int code) override;

private:
  ValueMap current_, limits_, changes_;
  bool read_only_;
  IDeviceListProvider *devices_;
  IAudioPreview &preview_;
  Gtk::ListBox list_;
  ZunaButton ok_, cancel_;
  std::vector<std::unique_ptr<SettingsPage>> pages_;
  SettingsPage *shown_ = nullptr;
};
}  // namespace Rux::GUI::Dialog
