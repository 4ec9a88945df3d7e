// The list windows' texts and orderings that need no window: call kinds, durations, start
// times, the result order and the address comparison of presence answers.
#pragma once

#include <glibmm/ustring.h>

#include <cstdint>
#include <string>

namespace Rux::GUI
{
// The call text (string id, 0 = none) and direction icon (picture id, 0 = none) of a call.
struct CallKind {
  unsigned text_id = 0;
  unsigned icon_id = 0;
  bool operator==(const CallKind &) const = default;
};
// An outgoing call reads "Outgoing" however it ended (its call window told how). An incoming
// call reads "Missed" exactly when it counts as a missed call (the caller gave up before an
// answer), "Rejected" when the user turned it down, "Answered elsewhere", and otherwise
// "Incoming".
CallKind call_kind(int direction, bool started, int ended_reason);

// "1d 01:01:01", "00:00:59": whole days with "%dd " then "%.2d:%.2d:%.2d".
std::string duration_text(unsigned seconds);

// " DATE TIME" of a time in seconds since 1970 (UTC) in local time, the user's short formats;
// a part that cannot be formatted is left out with its space.
Glib::ustring start_time_text(int64_t seconds);

// A string-table format with one "%d" filled with n.
Glib::ustring format_count(unsigned format_id, int n);

// Byte order of display names: uppercase before lowercase.
bool display_name_less(const std::string &a, const std::string &b);

// Equal addresses, a leading scheme ignored on either side: the text up to and including the
// first ':' is skipped when no '@' comes before that ':'.
bool same_address(const std::string &a, const std::string &b);
} // namespace Rux::GUI
