#include "list_text.h"

#include "string_table.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace Rux::GUI
{
unsigned call_failure_text(int direction, int ended_reason)
{
  if (direction != 1)
    return 0;
  // What the call window's failed poster said of the same end.
  switch (ended_reason) {
  case 4:
    return 32957;
  case 5:
  case 8:
    return 32958;
  case 6:
    return 32959;
  case 7:
    return 32961;
  case 9:
    return 32963;
  case 14:
    return 32965;
  default:
    return 0;
  }
}

bool call_failed(int direction, int ended_reason)
{
  // Network error, invalid address and far end busy end the call window's poster without a
  // text of their own.
  return call_failure_text(direction, ended_reason) != 0 ||
         (direction == 1 && (ended_reason == 10 || ended_reason == 11 || ended_reason == 13));
}

CallKind call_kind(int direction, bool started, int ended_reason)
{
  constexpr unsigned kOutgoing = 24624, kIncoming = 24625, kMissed = 24626;
  if (direction == 1) {
    if (call_failed(direction, ended_reason))
      return {32955, kOutgoing};
    // Ended here before the far end answered.
    if (!started && (ended_reason == 1 || ended_reason == 3))
      return {12474, kOutgoing};
    return {12404, kOutgoing};
  }
  if (direction != 2)
    return {};
  if (ended_reason == 15)
    return {12457, kIncoming};
  if (started)
    return {12405, kIncoming};
  if (ended_reason == 12)
    return {12475, kIncoming};
  // Missed is what the footer counts: a call whose caller gave up before it was answered.
  if (ended_reason == 2)
    return {12406, kMissed};
  return {12405, kIncoming};
}

std::string duration_text(unsigned seconds)
{
  char buf[64];
  std::string out;
  const unsigned days = seconds / 86400;
  if (days) {
    std::snprintf(buf, sizeof buf, "%dd ", int(days));
    out = buf;
  }
  const unsigned rest = seconds % 86400;
  std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d", int(rest / 3600), int(rest / 60 % 60),
                int(rest % 60));
  return out + buf;
}

Glib::ustring start_time_text(int64_t seconds)
{
  Glib::ustring out;
  GDateTime *t = g_date_time_new_from_unix_local(seconds);
  if (!t)
    return out;
  for (const char *format : {"%x", "%X"})
    if (gchar *s = g_date_time_format(t, format)) {
      out += " ";
      out += s;
      g_free(s);
    }
  g_date_time_unref(t);
  return out;
}

Glib::ustring format_count(unsigned format_id, int n)
{
  Glib::ustring format;
  load_string_resource(format, format_id);
  std::string text = format.raw();
  if (const size_t at = text.find("%d"); at != std::string::npos)
    text.replace(at, 2, std::to_string(n));
  return text;
}

bool display_name_less(const std::string &a, const std::string &b)
{
  return std::strcmp(a.c_str(), b.c_str()) < 0;
}

namespace
{
std::string_view without_scheme(std::string_view s)
{
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos)
    return s;
  const size_t at = s.find('@');
  if (at != std::string_view::npos && at < colon)
    return s;
  return s.substr(colon + 1);
}
} // namespace

bool same_address(const std::string &a, const std::string &b)
{
  return without_scheme(a) == without_scheme(b);
}
} // namespace Rux::GUI
