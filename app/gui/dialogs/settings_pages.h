// The settings dialog's pages: child widgets laid out in dialog units of the GUI font, each
// recording the user's changes in its own map. Loading, clamping and Reset's moves write nothing;
// only the user's moves and picks do.
#pragma once

#include "about_box.h"
#include "gui_helpers.h"
#include "rux_controls.h"
#include "settings_values.h"
#include "zuna_button.h"

#include <gtkmm/checkbutton.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/fixed.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>

#include <memory>
#include <vector>

namespace Rux::GUI::Dialog
{
class SettingsPage : public Gtk::Fixed
{
public:
  // Every page template is 350 x 200 dialog units.
  static constexpr int kWidth = 350, kHeight = 200;

  SettingsPage(unsigned template_id, unsigned title_id, const DialogBase &base);
  ~SettingsPage() override = default;

  Glib::ustring get_title() const { return title_; }
  virtual void load(const ValueMap &current, const ValueMap &limits) = 0;
  // Adds the recorded changes; a key already in the map keeps its value.
  virtual void collect(ValueMap &changes);

  unsigned template_id() const { return template_id_; }
  // The page asks for this size whatever its controls reach (the template is larger than the
  // place the dialog gives it).
  void set_area(int width, int height);
  bool read_only = false;

  struct Control
  {
    unsigned id;
    Gtk::Widget *widget;
  };
  const std::vector<Control> &controls() const { return controls_; }
  const ValueMap &changes() const { return changes_; }

protected:
  // Places a control at its template rectangle (dialog units).
  void place(Gtk::Widget &widget, unsigned id, int x, int y, int cx, int cy);
  void place_label(Gtk::Label &label, unsigned id, int x, int y, int cx, int cy,
                   float align = 0.0f);
  void write(const char *key, Value value) { changes_[key] = std::move(value); }
  void get_preferred_width_vfunc(int &minimum, int &natural) const override;
  void get_preferred_height_vfunc(int &minimum, int &natural) const override;

  ValueMap changes_;
  // Set while the page itself moves its controls.
  bool loading_ = false;

private:
  unsigned template_id_;
  Glib::ustring title_;
  DialogBase base_;
  std::vector<Control> controls_;
  int area_width_ = 0, area_height_ = 0;
};

class GeneralSettingsPage : public SettingsPage
{
public:
  // The auto-start box's tooltip where it cannot be set: the program is not installed.
  static constexpr char kAutoStartNotInstalled[] =
      "Only an installed Zuna can start at log-in; this one runs from its build folder.";

  explicit GeneralSettingsPage(const DialogBase &base);
  void load(const ValueMap &current, const ValueMap &limits) override;

  Gtk::CheckButton auto_start, self_view;
};

// A scale whose user can reach only [low, fill level]; programmatic moves go through set().
class LimitedScale : public Gtk::Scale
{
public:
  LimitedScale();
  void setup(unsigned long lower, unsigned long upper, unsigned long low, unsigned long high);
  void set(unsigned long value);
  unsigned long value() const;
  unsigned long low() const { return low_; }
  unsigned long high() const { return high_; }
  // A move by the user, already clamped.
  sigc::signal<void> &signal_user_moved() { return moved_; }

private:
  void on_value_changed() override;
  unsigned long low_ = 0, high_ = 0;
  bool setting_ = false;
  sigc::signal<void> moved_;
};

class VideoSettingsPage : public SettingsPage
{
public:
  explicit VideoSettingsPage(const DialogBase &base);
  void load(const ValueMap &current, const ValueMap &limits) override;

  Gtk::Label title_label, low_label, medium_label, high_label;
  LimitedScale scale;
  ZunaButton reset;

private:
  int limit_ = kResolutionHigh;
};

class NetworkSettingsPage : public SettingsPage
{
public:
  explicit NetworkSettingsPage(const DialogBase &base);
  void load(const ValueMap &current, const ValueMap &limits) override;

  Gtk::Label in_label, out_label;
  LimitedScale in_scale, out_scale;
  ZunaButton reset;

private:
  void update_labels();
  BandwidthScales scales_;
};

class NotificationsSettingsPage : public SettingsPage
{
public:
  NotificationsSettingsPage(const DialogBase &base, IAudioPreview &preview);
  ~NotificationsSettingsPage() override;
  void load(const ValueMap &current, const ValueMap &limits) override;

  Gtk::Label ringtone_label;
  Gtk::ComboBoxText ringtone;
  ZunaButton play;
  Gtk::CheckButton when_busy, when_in_call, tray;

private:
  void on_play();
  IAudioPreview &preview_;
  bool playing_ = false;
};

class DevicesSettingsPage : public SettingsPage
{
public:
  DevicesSettingsPage(const DialogBase &base, IDeviceListProvider *provider);
  void load(const ValueMap &current, const ValueMap &limits) override;
  // Reads the device lists again; each box keeps showing what OK would save.
  void refresh();

  Gtk::Label labels[3];
  Gtk::ComboBoxText boxes[3];
  ZunaButton refresh_button;

private:
  void fill(int which);
  IDeviceListProvider *provider_;
  ValueMap current_;
  DeviceChoice choices_[3];
};

// The About page as a page of the list.
class AboutSettingsPage : public SettingsPage
{
public:
  explicit AboutSettingsPage(const DialogBase &base);
  void load(const ValueMap &current, const ValueMap &limits) override;
  void collect(ValueMap &) override {}

  AboutBox about;
};

// The pages in list order; a page that cannot be built is left out with a warning.
std::vector<std::unique_ptr<SettingsPage>> make_settings_pages(const DialogBase &base,
                                                               IDeviceListProvider *devices,
                                                               IAudioPreview &preview);
// Loads every page; one whose load fails is left out with a warning.
void load_settings_pages(std::vector<std::unique_ptr<SettingsPage>> &pages,
                         const ValueMap &current, const ValueMap &limits);
}  // namespace Rux::GUI::Dialog
