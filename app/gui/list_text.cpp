/*
 * Turns call data into the texts and ids a row shows, and orders names and matches addresses. The
 * functions keep no state and don't call one another, except that same_address strips both sides
 * first.
 */
#include "list_text.h"

#include "string_table.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace Rux::GUI
{
CallKind call_kind(int direction, bool started, int ended_reason)
{
  constexpr unsigned kOutgoing = 24624, kIncoming = 24625, kMissed = 24626;
  if (direction == 1)
    return {12404, kOutgoing};
  if (direction != 2)
    return {};
  // Order matters: this reason wins even over a started call, while the two reasons tested further
  // down count only for a call that never started.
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
  // For 90061 seconds, days is 1 and rest is 3661, which prints as "1d 01:01:01".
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
  // Only the first "%d" is filled; a text without one comes back unchanged.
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
  // An '@' before the colon means the colon isn't a scheme's: "x:a@b" becomes "a@b", but "a@b:5"
  // stays whole.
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
