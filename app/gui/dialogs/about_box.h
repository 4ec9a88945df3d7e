// The settings dialog's last page: product name, version and build, legal notice.
#pragma once

#include "rux_settings.h"
#include "zuna_dialog.h"

namespace Rux::GUI::Dialog
{
class AboutBox
{
public:
  enum : unsigned {
    kProduct = 20705,
    kVersion = 20706,
    kLegal = 20707,
  };
  AboutBox();
  static const DialogTemplate &dialog_template();

  // The page's contents, laid out on its template; the settings dialog shows it.
  Gtk::Widget &widget() { return core_.fixed(); }
  DialogCore &core() { return core_; }

  const Glib::ustring &get_title() const { return title_; }
  // Sets the three texts; the maps are not read.
  void load(const Settings::ValueMap &current, const Settings::ValueMap &limits);
  // The page changes nothing.
  void collect(Settings::ValueMap &changes) const { (void)changes; }

private:
  Glib::ustring title_;
  DialogCore core_;
};
} // namespace Rux::GUI::Dialog
