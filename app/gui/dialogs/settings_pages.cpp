/*
 * Shows the settings as pages of controls and records what the user changes, without storing it.
 * make_settings_pages builds the pages, load_settings_pages fills them from the current values and
 * limits, and user actions call write; collect later hands the recorded values to the dialog.
 * Filling a control fires the same signals as a user does, so pages guard their handlers with
 * loading_, and LimitedScale has its own flag and a separate signal for user moves. A page that
 * throws while being built or loaded is logged and left out, and the others go on.
 */
#include "settings_pages.h"

#include "desktop_identity.h"
#include "installed_program.h"
#include "string_table.h"

#include <glib.h>

#include <cmath>
#include <exception>
#include <string>

namespace Rux::GUI::Dialog
{
namespace
{
void set_static_colour(Gtk::Label &label)
{
  label.override_color(Gdk::RGBA("rgb(51,51,51)"), Gtk::STATE_FLAG_NORMAL);
}

// The index is shared by labels, boxes, choices_ and fill: 0 is audio input, 1 audio output, 2
// video input.
const char *const kDeviceKeys[3] = {"AudioInputDevice", "AudioOutputDevice", "VideoInputDevice"};
}  // namespace

SettingsPage::SettingsPage(unsigned template_id, unsigned title_id, const DialogBase &base)
  : template_id_(template_id), title_(string_resource(title_id)), base_(base)
{
  // A first size, converted from dialog units to pixels; the dialog replaces it through set_area
  // once it knows the room beside its list.
  Size size{kWidth, kHeight};
  dialog_units_to_pixels_size(base_, size);
  set_area(size.cx, size.cy);
}

void SettingsPage::set_area(int width, int height)
{
  area_width_ = width;
  area_height_ = height;
  queue_resize();
}

void SettingsPage::get_preferred_width_vfunc(int &minimum, int &natural) const
{
  // Minimum and natural are the same, so the page asks for its set area whatever its controls
  // would need.
  minimum = natural = area_width_;
}

void SettingsPage::get_preferred_height_vfunc(int &minimum, int &natural) const
{
  minimum = natural = area_height_;
}

void SettingsPage::collect(ValueMap &changes)
{
  for (const auto &[key, value] : changes_)
    changes.insert({key, value});
}

void SettingsPage::place(Gtk::Widget &widget, unsigned id, int x, int y, int cx, int cy)
{
  // The conversion takes edges, not sizes: x 7 with width 160 becomes 7 to 167, and the pixel
  // width is the difference after converting. Placed widgets are also listed with their id in
  // controls_.
  Rect r{x, y, x + cx, y + cy};
  dialog_units_to_pixels_rect(base_, r);
  widget.set_size_request(r.width(), r.height());
  put(widget, r.left, r.top);
  controls_.push_back(Control{id, &widget});
}

void SettingsPage::place_label(Gtk::Label &label, unsigned id, int x, int y, int cx, int cy,
                               float align)
{
  set_static_colour(label);
  label.set_xalign(align);
  label.set_yalign(0.0f);
  // The box has a fixed size from the template, so a longer translation is cut with dots.
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.override_font(get_default_gui_font());
  place(label, id, x, y, cx, cy);
}

GeneralSettingsPage::GeneralSettingsPage(const DialogBase &base) : SettingsPage(11521, 12380, base)
{
  place(auto_start, 20641, 7, 2, 160, 10);
  place(self_view, 20642, 7, 12, 160, 10);
  // Only an installed program gets a log-in entry (the desktop would start a build folder's
  // program long after the build is gone): elsewhere the box shows the value and says why it
  // cannot be changed.
  if (Port::Shell::installed_program_path(kDesktopId).empty()) {
    auto_start.set_sensitive(false);
    auto_start.set_tooltip_text(kAutoStartNotInstalled);
  }
  auto_start.signal_toggled().connect([this] {
    if (!loading_)
      write("AutoStartAtLogon", Glib::ustring(auto_start.get_active() ? "On" : "Off"));
  });
  self_view.signal_toggled().connect([this] {
    if (!loading_)
      write("ShowSelfViewOnStartup", (unsigned long)(self_view.get_active() ? 1 : 0));
  });
}

void GeneralSettingsPage::load(const ValueMap &current, const ValueMap &)
{
  // set_active below fires toggled when the state changes; without the flag, merely opening the
  // dialog would record settings the user never touched.
  loading_ = true;
  auto_start.set_label(string_resource(12446));
  self_view.set_label(string_resource(12447));
  auto_start.set_active(auto_start_checked(current));
  self_view.set_active(read_number(current, "ShowSelfViewOnStartup").value_or(0) != 0);
  loading_ = false;
}

LimitedScale::LimitedScale() : Gtk::Scale(Gtk::ORIENTATION_HORIZONTAL)
{
  set_draw_value(false);
  set_digits(0);
  set_round_digits(0);
  set_show_fill_level(true);
  set_restrict_to_fill_level(true);
}

// lower to upper is the range drawn, low to high the part the user may reach. A high below low
// collapses to low, leaving one position. The flag covers the whole method, because a new range
// can move the value and that must not count as a user move.
void LimitedScale::setup(unsigned long lower, unsigned long upper, unsigned long low,
                         unsigned long high)
{
  setting_ = true;
  low_ = low;
  high_ = high < low ? low : high;
  set_range(double(lower), double(upper < lower ? lower : upper));
  // The large step is a tenth of the range once it is wider than 10: a range of 0 to 50 gives 5,
  // while 0 to 2 gives 1.
  set_increments(1, upper - lower > 10 ? double((upper - lower) / 10) : 1);
  // The fill level goes first, because a scale restricted to it also caps values set from code; a
  // stale lower level would hold the new value down.
  set_fill_level(double(high_));
  set_value(double(clamp_into(value(), low_, high_)));
  setting_ = false;
}

void LimitedScale::set(unsigned long v)
{
  setting_ = true;
  set_value(double(clamp_into(v, low_, high_)));
  setting_ = false;
}

unsigned long LimitedScale::value() const
{
  const double v = get_value();
  // Rounds to the nearest whole number, so 1.6 reads as 2; negative values read as 0 to keep the
  // unsigned result in range.
  return v <= 0 ? 0 : (unsigned long)std::llround(v);
}

void LimitedScale::on_value_changed()
{
  Gtk::Scale::on_value_changed();
  if (setting_)
    return;
  const unsigned long v = value();
  // Dragging can leave a fraction or pass the limit. At 1.4 with limits 0 to 2, v is 1 and differs
  // from the raw value, so the slider snaps to 1. That set call re-enters this method with
  // setting_ on and returns early, so moved_ is emitted once, after the snap.
  const unsigned long clamped = clamp_into(v, low_, high_);
  if (clamped != v || double(v) != get_value())
    set(clamped);
  moved_.emit();
}

VideoSettingsPage::VideoSettingsPage(const DialogBase &base) : SettingsPage(11522, 12382, base)
{
  place_label(title_label, 20659, 7, 2, 332, 8);
  place(scale, 20657, 11, 13, 100, 20);
  // Three boxes of 28 side by side from 19 to 103, aligned left, centre and right. The middle one
  // is centred on 47 + 14 = 61, which is also the middle of the scale, 11 + 50.
  place_label(low_label, 20660, 19, 33, 28, 8, 0.0f);
  place_label(medium_label, 20661, 47, 33, 28, 8, 0.5f);
  place_label(high_label, 20662, 75, 33, 28, 8, 1.0f);
  place(reset, 20658, 7, 87, 75, 13);
  for (int level : {0, 1, 2})
    scale.add_mark(level, Gtk::POS_BOTTOM, "");
  scale.signal_user_moved().connect([this] {
    write("ResolutionPreferences", Glib::ustring(resolution_word(int(scale.value()))));
  });
  reset.signal_clicked().connect([this] {
    // Records an empty value, meaning back to default. Moving the slider with set emits no user
    // move, so no resolution word overwrites it.
    write("ResolutionPreferences", std::monostate{});
    scale.set((unsigned long)limit_);
  });
}

void VideoSettingsPage::load(const ValueMap &current, const ValueMap &limits)
{
  title_label.set_text(string_resource(12459));
  low_label.set_text(string_resource(12443));
  medium_label.set_text(string_resource(12444));
  high_label.set_text(string_resource(12445));
  reset.set_label(string_resource(12431));
  const ResolutionScale r = load_resolution(current, limits);
  limit_ = r.limit;
  // The scale always draws all three steps but stops at the limit: with a limit of 1 the third
  // step is visible and out of reach. A limit of 0 leaves a single position, so the scale is
  // disabled below.
  scale.setup(0, 2, 0, (unsigned long)r.limit);
  scale.set((unsigned long)r.position);
  scale.set_sensitive(r.limit > 0 && !read_only);
  for (Gtk::Label *l : {&low_label, &medium_label, &high_label})
    l->set_sensitive(!read_only);
  // Reset would write as much as a move does.
  reset.set_sensitive(!read_only);
}

NetworkSettingsPage::NetworkSettingsPage(const DialogBase &base) : SettingsPage(11524, 12383, base)
{
  place_label(in_label, 20676, 7, 2, 400, 8);
  place(in_scale, 20673, 11, 12, 160, 20);
  place_label(out_label, 20677, 7, 37, 332, 8);
  place(out_scale, 20674, 11, 47, 160, 20);
  place(reset, 20675, 7, 87, 75, 13);
  in_scale.signal_user_moved().connect([this] {
    update_labels();
    write("MaxInBandwidth", in_scale.value());
  });
  out_scale.signal_user_moved().connect([this] {
    update_labels();
    write("MaxOutBandwidth", out_scale.value());
  });
  // Both settings go back to default together. set emits no user move, so the labels have to be
  // updated by hand after both sliders stand in their new places.
  reset.signal_clicked().connect([this] {
    write("MaxInBandwidth", std::monostate{});
    write("MaxOutBandwidth", std::monostate{});
    in_scale.set(scales_.reset_in());
    out_scale.set(scales_.reset_out());
    update_labels();
  });
}

void NetworkSettingsPage::update_labels()
{
  in_label.set_text(format_s(string_resource(12449), bandwidth_label(in_scale.value())));
  out_label.set_text(format_s(string_resource(12450), bandwidth_label(out_scale.value())));
}

void NetworkSettingsPage::load(const ValueMap &current, const ValueMap &limits)
{
  reset.set_label(string_resource(12431));
  // Kept in a member because the reset handler asks it for the positions later.
  scales_ = load_bandwidth(current, limits);
  const unsigned long low = BandwidthScales::kLowest;
  // Both sliders get the same drawn range, so equal positions mean equal bandwidth; just the
  // reachable part differs, by each direction's limit.
  in_scale.setup(low, scales_.upper(), low, scales_.in_limit);
  out_scale.setup(low, scales_.upper(), low, scales_.out_limit);
  in_scale.set(scales_.in_position);
  out_scale.set(scales_.out_position);
  in_scale.set_sensitive(scales_.in_enabled() && !read_only);
  out_scale.set_sensitive(scales_.out_enabled() && !read_only);
  in_label.set_sensitive(!read_only);
  out_label.set_sensitive(!read_only);
  reset.set_sensitive(!read_only);
  update_labels();
}

NotificationsSettingsPage::NotificationsSettingsPage(const DialogBase &base, IAudioPreview &preview)
  : SettingsPage(11525, 12356, base), preview_(preview)
{
  place_label(ringtone_label, 20689, 7, 4, 50, 8);
  // A drop-down list is one line high whatever the template gives for its list.
  place(ringtone, 20690, 52, 2, 100, 12);
  place(play, 20694, 154, 2, 36, 13);
  place(when_busy, 20691, 7, 17, 300, 10);
  place(when_in_call, 20692, 7, 28, 300, 10);
  place(tray, 20693, 7, 50, 300, 10);
  ringtone.signal_changed().connect([this] {
    if (!loading_ && ringtone.get_active_row_number() >= 0)
      write("Ringtone", (unsigned long)ringtone.get_active_row_number());
  });
  // This box and the next are stored inverted: ticked writes 0, unticked writes 1. The tray box is
  // stored directly.
  when_busy.signal_toggled().connect([this] {
    if (!loading_)
      write("NotificationsWhenBusy", (unsigned long)(when_busy.get_active() ? 0 : 1));
  });
  when_in_call.signal_toggled().connect([this] {
    if (!loading_)
      write("NotificationsWhenInCall", (unsigned long)(when_in_call.get_active() ? 0 : 1));
  });
  tray.signal_toggled().connect([this] {
    if (!loading_)
      write("TrayNotifications", (unsigned long)(tray.get_active() ? 1 : 0));
  });
  play.signal_clicked().connect(sigc::mem_fun(*this, &NotificationsSettingsPage::on_play));
}

// Stops a tone this page started, so it does not play on after the dialog is gone. The preview
// object is held by reference and must outlive the page.
NotificationsSettingsPage::~NotificationsSettingsPage()
{
  if (playing_)
    preview_.stop();
}

void NotificationsSettingsPage::on_play()
{
  if (playing_) {
    preview_.stop();
    playing_ = false;
    play.set_label(string_resource(12425));
    return;
  }
  const int index = ringtone.get_active_row_number();
  // playing_ and the button text change only when the preview reports that it started, so a failed
  // start leaves the button ready for another try.
  if (index >= 0 && preview_.play_ringtone(index)) {
    playing_ = true;
    play.set_label(string_resource(12426));
  }
}

void NotificationsSettingsPage::load(const ValueMap &current, const ValueMap &)
{
  loading_ = true;
  ringtone_label.set_text(string_resource(12413) + ":");
  // Clearing first keeps a second load from doubling the entries. It also fires changed with no
  // active row, which the handler skips.
  ringtone.remove_all();
  for (unsigned id : {12419u, 12420u, 12421u})
    ringtone.append(string_resource(id));
  play.set_label(string_resource(12425));
  when_busy.set_label(string_resource(12414));
  when_in_call.set_label(string_resource(12415));
  tray.set_label(string_resource(12422));
  // The designed first tone for none, another type or an index past the list.
  const unsigned long tone = read_number(current, "Ringtone").value_or(0);
  ringtone.set_active(tone <= 2 ? int(tone) : 0);
  // Ticks a box for a stored 0 only; a missing value leaves it unticked, unlike value_or(0), which
  // would treat it as 0.
  const auto zero = [&](const char *key) {
    const auto v = read_number(current, key);
    return v && *v == 0;
  };
  when_busy.set_active(zero("NotificationsWhenBusy"));
  when_in_call.set_active(zero("NotificationsWhenInCall"));
  tray.set_active(read_number(current, "TrayNotifications").value_or(0) != 0);
  loading_ = false;
}

DevicesSettingsPage::DevicesSettingsPage(const DialogBase &base, IDeviceListProvider *provider)
  : SettingsPage(11526, 12452, base), provider_(provider)
{
  for (int i = 0; i < 3; ++i) {
    // Each row is 20 units below the last, so labels sit at 4, 24 and 44. Ids alternate: 21105,
    // 21107 and 21109 for labels, the numbers between for boxes.
    place_label(labels[i], 21105 + 2 * i, 7, 4 + 20 * i, 100, 8);
    place(boxes[i], 21106 + 2 * i, 55, 2 + 20 * i, 139, 12);
    boxes[i].signal_changed().connect([this, i] {
      if (!loading_ && boxes[i].get_active_row_number() >= 0)
        write(kDeviceKeys[i], device_pick_value(choices_[i], boxes[i].get_active_row_number()));
    });
  }
  place(refresh_button, 21111, 144, 62, 50, 14);
  refresh_button.signal_clicked().connect(sigc::mem_fun(*this, &DevicesSettingsPage::refresh));
}

// Rebuilds one list from the devices present now; without a provider the list of names is empty.
// Call it with loading_ set, as refresh does, or changing the box would record a pick. choices_
// must be renewed together with the box, since the handler uses the row number to look up the
// value in it.
void DevicesSettingsPage::fill(int which)
{
  TextList names;
  if (provider_) {
    if (which == 0)
      provider_->get_audio_input_devices(names);
    else if (which == 1)
      provider_->get_audio_output_devices(names);
    else
      provider_->get_video_input_devices(names);
  }
  // What OK would save: the pick made in this dialog, else the stored value.
  std::optional<Glib::ustring> shown = read_text(changes_, kDeviceKeys[which]);
  if (!shown)
    shown = read_text(current_, kDeviceKeys[which]);
  choices_[which] = device_choice(names, shown, string_resource(12456));
  Gtk::ComboBoxText &box = boxes[which];
  box.remove_all();
  for (const Glib::ustring &entry : choices_[which].entries)
    box.append(entry);
  // Calls then send the test picture: the list says why it is empty.
  const bool no_camera = which == 2 && choices_[which].entries.empty();
  if (no_camera)
    box.append(string_resource(28679));
  // Disabling the box keeps the message row from being picked as a device; a later refresh that
  // finds a camera enables it again.
  box.set_sensitive(!no_camera);
  box.set_active(no_camera ? 0 : choices_[which].selected);
}

void DevicesSettingsPage::refresh()
{
  loading_ = true;
  for (int i = 0; i < 3; ++i)
    fill(i);
  loading_ = false;
}

void DevicesSettingsPage::load(const ValueMap &current, const ValueMap &)
{
  // Copied because the refresh button calls fill long after this call, and fill falls back to
  // these stored values.
  current_ = current;
  for (int i = 0; i < 3; ++i)
    labels[i].set_text(string_resource(12453 + i));
  refresh_button.set_label(string_resource(12461));
  refresh();
}

AboutSettingsPage::AboutSettingsPage(const DialogBase &base) : SettingsPage(10753, 12289, base)
{
  put(about.widget(), 0, 0);
}

void AboutSettingsPage::load(const ValueMap &current, const ValueMap &limits)
{
  about.load(current, limits);
  about.widget().show_all();
}

// The order of the add calls is the order of the pages in the list. Each page is constructed
// inside the try block, so one that throws shifts the later ones up instead of ending the dialog.
std::vector<std::unique_ptr<SettingsPage>> make_settings_pages(const DialogBase &base,
                                                               IDeviceListProvider *devices,
                                                               IAudioPreview &preview)
{
  std::vector<std::unique_ptr<SettingsPage>> pages;
  const auto add = [&](auto make) {
    try {
      pages.push_back(make());
    } catch (const std::exception &e) {
      g_warning("A settings page was left out: %s", e.what());
    } catch (...) {
      g_warning("A settings page was left out");
    }
  };
  add([&] { return std::make_unique<GeneralSettingsPage>(base); });
  add([&] { return std::make_unique<VideoSettingsPage>(base); });
  add([&] { return std::make_unique<NetworkSettingsPage>(base); });
  add([&] { return std::make_unique<NotificationsSettingsPage>(base, preview); });
  add([&] { return std::make_unique<DevicesSettingsPage>(base, devices); });
  add([&] { return std::make_unique<AboutSettingsPage>(base); });
  return pages;
}

void load_settings_pages(std::vector<std::unique_ptr<SettingsPage>> &pages,
                         const ValueMap &current, const ValueMap &limits)
{
  for (auto it = pages.begin(); it != pages.end();) {
    const char *why = nullptr;
    // Holds a copy of the message, because the exception is gone once its catch block ends and why
    // is used after that.
    std::string what;
    try {
      (*it)->load(current, limits);
    } catch (const std::exception &e) {
      what = e.what();
      why = what.c_str();
    } catch (...) {
      why = "unknown error";
    }
    if (why) {
      g_warning("The settings page \"%s\" was left out: %s", (*it)->get_title().c_str(), why);
      // The title is logged before this line destroys the page. erase returns the next page's
      // iterator, so the loop advances by itself only when nothing was removed.
      it = pages.erase(it);
    } else {
      ++it;
    }
  }
}
}  // namespace Rux::GUI::Dialog
