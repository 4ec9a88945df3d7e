/*
 * Checks, without opening a window, the functions that turn stored settings into labels, scale
 * positions, check marks and device choices. The loaders for the scales take a map of current
 * values and a map of limits and return a plain struct, which the tests read directly. Keys may be
 * missing or hold a value of the wrong type, and many of the cases pin down which fallback then
 * applies.
 */
#include "settings_values.h"

#include <gtest/gtest.h>

using namespace Rux::GUI::Dialog;

TEST(BandwidthLabel, KbpsUpTo999ThenMbpsWithTwoDecimals)
{
  struct Case { unsigned long kbps; const char *want; };
  // 999 is the last value shown in kbps; from 1000 on it is divided by 1000. The largest 32-bit
  // number gives 4294967.295, which has to come out as .29 and not .30.
  for (const Case &c : {Case{1000, "1.00 Mbps"}, Case{999, "999 kbps"}, Case{2048, "2.05 Mbps"},
                        Case{24, "24 kbps"}, Case{100000, "100.00 Mbps"}, Case{0, "0 kbps"},
                        Case{4294967295ul, "4294967.29 Mbps"}})
    EXPECT_EQ(bandwidth_label(c.kbps), c.want) << c.kbps;
}

TEST(Resolution, ParsedWithoutCaseAndJunkIsHigh)
{
  struct Case { const char *text; int level; };
  // The whole word has to match, so "Lowest" is not taken for Low and falls back to High like
  // other junk.
  for (const Case &c : {Case{"low", 0}, Case{"LOW", 0}, Case{"Medium", 1}, Case{"MEDIUM", 1},
                        Case{"high", 2}, Case{"", 2}, Case{"Lowest", 2}, Case{"junk", 2}})
    EXPECT_EQ(parse_resolution(c.text), c.level) << c.text;
}

TEST(Resolution, ScaleStaysUnderTheAllowedLevel)
{
  struct Case { Value current, limit; int want_limit, want_position; };
  // The position never exceeds the limit: High under Medium gives 1, and Medium under Low gives 0.
  for (const Case &c : {
           Case{Glib::ustring("High"), Glib::ustring("Medium"), 1, 1},
           Case{Glib::ustring("low"), Glib::ustring("HIGH"), 2, 0},
           Case{Glib::ustring("Medium"), Glib::ustring("Low"), 0, 0},
           // Missing or of another type: lower end of the range; a missing limit allows High.
           Case{std::monostate{}, Glib::ustring("High"), 2, 0},
           Case{7ul, std::monostate{}, 2, 0},
           Case{Glib::ustring("High"), 1ul, 2, 2},
       }) {
    ValueMap current, limits;
    // Empty values are left out of the maps, so these cases test a missing key and not a key with
    // an empty value.
    if (!Rux::Settings::is_empty(c.current))
      current["ResolutionPreferences"] = c.current;
    if (!Rux::Settings::is_empty(c.limit))
      limits["ResolutionPreferences"] = c.limit;
    const ResolutionScale s = load_resolution(current, limits);
    EXPECT_EQ(s.limit, c.want_limit);
    EXPECT_EQ(s.position, c.want_position);
  }
}

TEST(AutoStart, CheckedUnlessExactlyOff)
{
  struct Case { Value value; bool checked; };
  // Any text but "Off" checks the box, yet a number or an empty value does not, not even 1.
  for (const Case &c : {Case{Glib::ustring("On"), true}, Case{Glib::ustring("Off"), false},
                        Case{Glib::ustring("off"), true}, Case{Glib::ustring("maybe"), true},
                        Case{1ul, false}, Case{std::monostate{}, false}}) {
    ValueMap current{{"AutoStartAtLogon", c.value}};
    EXPECT_EQ(auto_start_checked(current), c.checked);
  }
  EXPECT_FALSE(auto_start_checked({}));
}

TEST(Bandwidth, LimitsRangesAndResets)
{
  // No limits: 24 to 2048, reset to 512 and 384.
  BandwidthScales s = load_bandwidth({}, {{"MaxInBandwidth", 0ul}});
  EXPECT_EQ(s.upper(), 2048u);
  // A limit of 0 and a missing limit both count as unlimited.
  EXPECT_TRUE(s.in_unlimited && s.out_unlimited);
  EXPECT_EQ(s.reset_in(), 512u);
  EXPECT_EQ(s.reset_out(), 384u);
  EXPECT_EQ(s.in_position, 24u);

  // Full ranges: 100000 kbps is kept as such, positions clamped into their own limits.
  s = load_bandwidth({{"MaxInBandwidth", 99999ul}, {"MaxOutBandwidth", 5000ul}},
                     {{"MaxInBandwidth", 100000ul}, {"MaxOutBandwidth", 1000ul}});
  // Both scales share the larger limit as their upper end, so the outgoing one is held by its own
  // limit instead: 5000 becomes 1000.
  EXPECT_EQ(s.upper(), 100000u);
  EXPECT_EQ(s.in_position, 99999u);
  EXPECT_EQ(s.out_position, 1000u);
  EXPECT_EQ(s.reset_in(), 100000u);
  EXPECT_EQ(s.reset_out(), 1000u);

  // A limit of 24 or a text where a number belongs: disabled, or unlimited.
  s = load_bandwidth({{"MaxInBandwidth", Glib::ustring("900")}},
                     {{"MaxInBandwidth", 24ul}, {"MaxOutBandwidth", Glib::ustring("x")}});
  // A limit of 24 equals the lower end and leaves no room to move. The stored "900" is text, so it
  // counts as missing and the position is 24.
  EXPECT_FALSE(s.in_enabled());
  EXPECT_TRUE(s.out_enabled());
  EXPECT_TRUE(s.out_unlimited);
  EXPECT_EQ(s.in_position, 24u);
}

TEST(Devices, DefaultEntryAndSelection)
{
  const Rux::TextList names{"Mic A", "Mic B"};
  struct Case { std::optional<Glib::ustring> stored; int selected; };
  // Real devices start at 1, after the default entry. Names are compared with case, so "mic b"
  // falls back to 0.
  for (const Case &c : {Case{Glib::ustring("Mic B"), 2}, Case{Glib::ustring("Mic A"), 1},
                        Case{Glib::ustring("Gone"), 0}, Case{Glib::ustring(""), 0},
                        Case{Glib::ustring("mic b"), 0}, Case{std::nullopt, 0}}) {
    const DeviceChoice choice = device_choice(names, c.stored, "Default (%s)");
    EXPECT_EQ(choice.entries, (Rux::TextList{"Default (Mic A)", "Mic A", "Mic B"}));
    EXPECT_EQ(choice.selected, c.selected) << (c.stored ? c.stored->raw() : "none");
  }
  const DeviceChoice choice = device_choice(names, std::nullopt, "Default (%s)");
  EXPECT_EQ(device_pick_value(choice, 0), "");
  EXPECT_EQ(device_pick_value(choice, 2), "Mic B");

  // With no devices there is not even a default entry, and -1 says that nothing is selected
  // although a name is stored.
  const DeviceChoice none = device_choice({}, Glib::ustring("Mic A"), "Default (%s)");
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.selected, -1);
}
