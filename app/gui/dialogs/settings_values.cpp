/*
 * Turns the current and limiting value maps into what the settings pages show (a checked state,
 * clamped scale positions, label texts, combo entries) and a combo pick back into the text to
 * store. Both loaders read through read_number and read_text, so a value of the wrong type takes
 * the same path as a missing one. The maps are left unchanged, and the sound preview is one shared
 * object.
 */
#include "settings_values.h"

#include "player.h"
#include "ringtones.h"
#include "string_table.h"

#include <glib.h>

#include <string>

namespace Rux::GUI::Dialog
{
std::optional<unsigned long> read_number(const ValueMap &map, const char *key)
{
  auto it = map.find(key);
  if (it == map.end())
    return std::nullopt;
  if (const auto *n = std::get_if<unsigned long>(&it->second))
    return *n;
  return std::nullopt;
}

std::optional<Glib::ustring> read_text(const ValueMap &map, const char *key)
{
  auto it = map.find(key);
  if (it == map.end())
    return std::nullopt;
  if (const auto *t = std::get_if<Glib::ustring>(&it->second))
    return *t;
  return std::nullopt;
}

bool auto_start_checked(const ValueMap &current)
{
  const auto text = read_text(current, "AutoStartAtLogon");
  return text && *text != "Off";
}

int parse_resolution(const Glib::ustring &text)
{
  if (g_ascii_strcasecmp(text.c_str(), "Low") == 0)
    return kResolutionLow;
  if (g_ascii_strcasecmp(text.c_str(), "Medium") == 0)
    return kResolutionMedium;
  return kResolutionHigh;
}

const char *resolution_word(int level)
{
  switch (level) {
  case kResolutionLow: return "Low";
  case kResolutionMedium: return "Medium";
  default: return "High";
  }
}

ResolutionScale load_resolution(const ValueMap &current, const ValueMap &limits)
{
  ResolutionScale scale;
  if (const auto limit = read_text(limits, "ResolutionPreferences"))
    scale.limit = parse_resolution(*limit);
  const auto value = read_text(current, "ResolutionPreferences");
  // A missing value starts at 0, while unrecognised text first parses to High. With current "High"
  // and limit "Medium", level 2 is cut to position 1.
  const int level = value ? parse_resolution(*value) : 0;
  scale.position = level < scale.limit ? level : scale.limit;
  return scale;
}

Glib::ustring bandwidth_label(unsigned long kbps)
{
  Glib::ustring unit;
  if (kbps > 999) {
    load_string_resource(unit, 12468);
    char number[G_ASCII_DTOSTR_BUF_SIZE];
    // Writes a dot as the decimal point in every locale: 1000 gives "1.00" and 2048 gives "2.05".
    g_ascii_formatd(number, sizeof number, "%.2f", double(kbps) * 0.001);
    return Glib::ustring(number) + " " + unit;
  }
  load_string_resource(unit, 12467);
  return std::to_string(kbps) + " " + unit;
}

unsigned long clamp_into(unsigned long value, unsigned long low, unsigned long high)
{
  // The low bound is applied last, so it decides when the two cross: 500 with low 24 and high 10
  // becomes 10, then 24.
  if (value > high)
    value = high;
  return value < low ? low : value;
}

BandwidthScales load_bandwidth(const ValueMap &current, const ValueMap &limits)
{
  BandwidthScales s;
  const unsigned long in = read_number(limits, "MaxInBandwidth").value_or(0);
  const unsigned long out = read_number(limits, "MaxOutBandwidth").value_or(0);
  s.in_unlimited = in == 0;
  s.out_unlimited = out == 0;
  s.in_limit = in == 0 ? BandwidthScales::kUnlimited : in;
  s.out_limit = out == 0 ? BandwidthScales::kUnlimited : out;
  const unsigned long low = BandwidthScales::kLowest;
  s.in_position = clamp_into(read_number(current, "MaxInBandwidth").value_or(low), low, s.in_limit);
  s.out_position = clamp_into(read_number(current, "MaxOutBandwidth").value_or(low), low, s.out_limit);
  return s;
}

DeviceChoice device_choice(const TextList &names, const std::optional<Glib::ustring> &stored,
                           const Glib::ustring &default_format)
{
  DeviceChoice choice;
  if (names.empty())
    return choice;
  // The added entry shifts the names by one: names[0] is entry 1, and entry 0 stands for the
  // default.
  choice.entries.push_back(format_s(default_format, names.front()));
  choice.entries.insert(choice.entries.end(), names.begin(), names.end());
  choice.selected = 0;
  if (stored && !stored->empty()) {
    // From the first name on, then the default entry last.
    const size_t n = choice.entries.size();
    // With three entries the order is 1, 2, 0, so a device whose real name equals the default
    // entry's text is preferred to that entry. A stored name no longer listed leaves selected at
    // 0.
    for (size_t k = 1; k <= n; ++k)
      if (choice.entries[k % n] == *stored) {
        choice.selected = int(k % n);
        break;
      }
  }
  return choice;
}

Glib::ustring device_pick_value(const DeviceChoice &choice, int index)
{
  // An index of -1 ends at the first test, before the cast to size_t would make it huge.
  if (index <= 0 || size_t(index) >= choice.entries.size())
    return {};
  return choice.entries[index];
}

Glib::ustring format_s(const Glib::ustring &format, const Glib::ustring &arg)
{
  const auto at = format.find("%s");
  if (at == Glib::ustring::npos)
    return format;
  Glib::ustring out = format;
  return out.replace(at, 2, arg);
}

namespace
{
class SoundPreview : public IAudioPreview
{
public:
  bool play_ringtone(int index) override
  {
    Port::Sound::play(Port::Sound::ringtone_resource(index), Port::Sound::Repeat::Loop);
    return Port::Sound::playing();
  }
  void stop() override { Port::Sound::stop(); }
};
}  // namespace

IAudioPreview &default_audio_preview()
{
  // Constructed on the first call and kept until program exit, so callers may hold the reference.
  static SoundPreview preview;
  return preview;
}
}  // namespace Rux::GUI::Dialog
