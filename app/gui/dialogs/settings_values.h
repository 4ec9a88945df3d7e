// How the settings pages read the value maps and what they show: every read treats a missing
// value, or one of another type, as missing and falls back to a neutral default.
#pragma once

#include "rux_settings.h"
#include "rux_types.h"

#include <optional>

namespace Rux::GUI::Dialog
{
using Settings::Value;
using Settings::ValueMap;

// The number or text stored under the key; nothing when absent or of another type.
std::optional<unsigned long> read_number(const ValueMap &map, const char *key);
std::optional<Glib::ustring> read_text(const ValueMap &map, const char *key);

// "AutoStartAtLogon": checked unless the text is exactly "Off"; unchecked when missing.
bool auto_start_checked(const ValueMap &current);

// Resolution levels: "Low" 0, "Medium" 1, "High" 2, read without regard to case; any other
// text counts as High.
enum { kResolutionLow = 0, kResolutionMedium = 1, kResolutionHigh = 2 };
int parse_resolution(const Glib::ustring &text);
const char *resolution_word(int level);

// The video scale: positions 0 to `limit` may be chosen; `position` lies inside.
struct ResolutionScale
{
  int limit = kResolutionHigh;
  int position = 0;
};
// A missing limit allows High; a missing current value sits at the lower end.
ResolutionScale load_resolution(const ValueMap &current, const ValueMap &limits);

// Bandwidth in kbps for the labels: "999 kbps", above 999 "1.00 Mbps" (two decimals).
Glib::ustring bandwidth_label(unsigned long kbps);

// The two bandwidth scales. A limit of 0 (or none) means unlimited, shown up to 2048 kbps.
struct BandwidthScales
{
  static constexpr unsigned long kLowest = 24;
  static constexpr unsigned long kUnlimited = 2048;
  static constexpr unsigned long kResetIn = 512;
  static constexpr unsigned long kResetOut = 384;

  unsigned long in_limit = kUnlimited, out_limit = kUnlimited;
  bool in_unlimited = true, out_unlimited = true;
  unsigned long in_position = kLowest, out_position = kLowest;

  unsigned long upper() const { return in_limit > out_limit ? in_limit : out_limit; }
  bool in_enabled() const { return in_limit > kLowest; }
  bool out_enabled() const { return out_limit > kLowest; }
  unsigned long reset_in() const { return in_unlimited ? kResetIn : in_limit; }
  unsigned long reset_out() const { return out_unlimited ? kResetOut : out_limit; }
};
BandwidthScales load_bandwidth(const ValueMap &current, const ValueMap &limits);
// The value clamped into [low, high] (high wins when high < low).
unsigned long clamp_into(unsigned long value, unsigned long low, unsigned long high);

// A device list as its combo box shows it: "Default (first)" then every name; `selected` is
// the entry for `stored` (the default entry when it is absent or empty; -1 with no devices).
struct DeviceChoice
{
  TextList entries;
  int selected = -1;
};
DeviceChoice device_choice(const TextList &names, const std::optional<Glib::ustring> &stored,
                           const Glib::ustring &default_format);
// What a pick stores: "" for the default entry, else the entry's text.
Glib::ustring device_pick_value(const DeviceChoice &choice, int index);

// printf-style "%s" replaced by the argument (only the first one); other text unchanged.
Glib::ustring format_s(const Glib::ustring &format, const Glib::ustring &arg);

// Plays ringtone previews; the settings page's Play button goes through it.
class IAudioPreview
{
public:
  virtual ~IAudioPreview() = default;
  // Plays the ringtone of that index looped; false when nothing plays.
  virtual bool play_ringtone(int index) = 0;
  virtual void stop() = 0;
};
// The program's sound player.
IAudioPreview &default_audio_preview();
}  // namespace Rux::GUI::Dialog
