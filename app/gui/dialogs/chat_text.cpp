/*
 * Holds the chat's text and typing rules apart from any window. The helpers trim and name, escape
 * outgoing text and find links. TypingOut and TypingIn keep deadlines in milliseconds but read no
 * clock: the caller supplies the time and runs the timers.
 */
#include "chat_text.h"

#include "gui_helpers.h"

#include <glib.h>

#include <string_view>

namespace Rux::GUI::Dialog
{
namespace
{
// Characters XML 1.0 allows in element content.
bool xml_char(gunichar c)
{
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

GRegex *link_regex()
{
  static GRegex *regex = g_regex_new(
      "(\\b(?:https?|ftp)://|\\bmailto:|\\bwww\\.|\\bsip:)[^\\s<>\"]+",
      GRegexCompileFlags(G_REGEX_CASELESS | G_REGEX_OPTIMIZE), GRegexMatchFlags(0), nullptr);
  return regex;
}
}  // namespace

Glib::ustring trim_white(const Glib::ustring &text)
{
  auto begin = text.begin(), end = text.end();
  while (begin != end && g_unichar_isspace(*begin))
    ++begin;
  while (end != begin) {
    auto last = end;
    --last;
    if (!g_unichar_isspace(*last))
      break;
    end = last;
  }
  return Glib::ustring(begin, end);
}

// The name "Desk" with the address "1001" gives the title "Desk (1001)" and the header "Desk". A
// name that contains the address gives way to the address alone, and names.address stays empty.
// With neither, only the title is filled.
ChatNames chat_names(const std::string &display_name, const std::string &uri,
                     const Glib::ustring &no_name_title)
{
  Glib::ustring d, u;
  utf8_to_cstring(display_name.c_str(), d);
  utf8_to_cstring(uri.c_str(), u);
  d = trim_white(d);
  u = strip_uri_scheme(trim_white(u));

  ChatNames names;
  // An empty address is "contained" in every name; the name is still worth showing then.
  if (!d.empty() && (u.empty() || d.find(u) == Glib::ustring::npos)) {
    names.title = u.empty() ? d : d + " (" + u + ")";
    names.header = d;
    names.address = u;
    names.history = d;
  } else {
    names.title = u.empty() ? no_name_title : u;
    names.header = u;
    names.history = u;
  }
  return names;
}

std::string outgoing_html(const Glib::ustring &text)
{
  std::string body = "<span>";
  for (gunichar c : text) {
    switch (c) {
    case '&': body += "&amp;"; break;
    case '<': body += "&lt;"; break;
    case '>': body += "&gt;"; break;
    default:
      // Characters XML does not allow are dropped, so they cannot break the markup.
      if (xml_char(c)) {
        char utf8[6];
        // g_unichar_to_utf8 writes no terminator, so the length it returns is needed.
        body.append(utf8, g_unichar_to_utf8(c, utf8));
      }
    }
  }
  return body + "</span>";
}

std::vector<LinkSpan> find_links(const Glib::ustring &text)
{
  std::vector<LinkSpan> links;
  GMatchInfo *info = nullptr;
  const char *s = text.c_str();
  g_regex_match(link_regex(), s, GRegexMatchFlags(0), &info);
  while (g_match_info_matches(info)) {
    int start = 0, end = 0;
    // These are byte positions. Trimming byte by byte works because ASCII punctuation does not
    // occur inside a multibyte UTF-8 character; the span is then converted to character offsets.
    g_match_info_fetch_pos(info, 0, &start, &end);
    // Sentence punctuation after a link is not part of it.
    while (end > start && std::string_view(".,;:!?)'").find(s[end - 1]) != std::string_view::npos)
      --end;
    int prefix_start = 0, prefix_end = 0;
    g_match_info_fetch_pos(info, 1, &prefix_start, &prefix_end);
    // Only a scheme or "www." left: not a link.
    if (end > prefix_end)
      links.push_back(LinkSpan{int(g_utf8_pointer_to_offset(s, s + start)),
                               int(g_utf8_pointer_to_offset(s, s + end))});
    g_match_info_next(info, nullptr);
  }
  g_match_info_free(info);
  return links;
}

std::string link_target(const Glib::ustring &link)
{
  // Compared without regard to case, as in the link pattern; such a link has no scheme, so one is
  // added.
  if (g_ascii_strncasecmp(link.c_str(), "www.", 4) == 0)
    return "http://" + link.raw();
  return link.raw();
}

bool TypingOut::on_change(uint64_t now_ms)
{
  idle_at_ = now_ms + kRefreshSeconds * 1000;
  // Whole seconds are compared, so the next indication is due once kRefreshSeconds + 1 full
  // seconds have passed.
  if (last_active_ && (now_ms - *last_active_) / 1000 <= kRefreshSeconds)
    return false;
  last_active_ = now_ms;
  return true;
}

bool TypingOut::take_idle(uint64_t now_ms)
{
  if (!idle_at_ || now_ms < *idle_at_)
    return false;
  // Using up the deadline makes each pause report idle only once.
  idle_at_.reset();
  return true;
}

void TypingOut::reset()
{
  last_active_.reset();
  idle_at_.reset();
}

void TypingIn::on_indication(bool active, unsigned refresh_seconds, uint64_t now_ms)
{
  shown_ = active;
  if (active && refresh_seconds > 0)
    hide_at_ = now_ms + uint64_t(refresh_seconds) * 1000;
  else
    hide_at_.reset();
}

void TypingIn::on_message()
{
  shown_ = false;
  hide_at_.reset();
}

bool TypingIn::expire(uint64_t now_ms)
{
  if (!hide_at_ || now_ms < *hide_at_)
    return false;
  hide_at_.reset();
  // The result is true only when a visible hint was taken away, not when just a leftover deadline
  // ran out.
  const bool was = shown_;
  shown_ = false;
  return was;
}
}  // namespace Rux::GUI::Dialog
