// What the chat window shows and sends, apart from the window: names, the outgoing HTML body,
// links in the history and the two typing-indication clocks.
#pragma once

#include <glibmm/ustring.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Rux::GUI::Dialog
{
// The text without leading and trailing white space (g_unichar_isspace).
Glib::ustring trim_white(const Glib::ustring &text);

struct ChatNames
{
  Glib::ustring title;    // window title
  Glib::ustring header;   // header, first line
  Glib::ustring address;  // header, second line (may be empty)
  Glib::ustring history;  // the party's name in the history
};

// Names of a party from its display name and URI (UTF-8). The display name is used when it does
// not already contain the address; an empty title becomes `no_name_title`.
ChatNames chat_names(const std::string &display_name, const std::string &uri,
                     const Glib::ustring &no_name_title);

// The body sent for a typed text: "<span>TEXT</span>" with &, < and > escaped. Characters that
// XML does not allow are left out so the far end can always parse the body.
std::string outgoing_html(const Glib::ustring &text);

// Links in a text as [start, end) character offsets: http, https, ftp, mailto, www. and sip:.
struct LinkSpan
{
  int start = 0, end = 0;
  bool operator==(const LinkSpan &) const = default;
};
std::vector<LinkSpan> find_links(const Glib::ustring &text);
// What a link opens: "www." alone gets "http://" in front.
std::string link_target(const Glib::ustring &link);

// Our own is-typing indications: active at the first change and again when more than 15 whole
// seconds passed since the last one; idle 15 s after the last change unless a message was sent.
class TypingOut
{
public:
  static constexpr unsigned kRefreshSeconds = 15;

  // A change of the entry while it holds text; true when an active indication is due now.
  // Either way the idle indication is due kRefreshSeconds from now.
  bool on_change(uint64_t now_ms);
  // True once when the idle indication is due; it is then forgotten.
  bool take_idle(uint64_t now_ms);
  // A message was sent: no idle follows and the next change sends active again.
  void reset();
  std::optional<uint64_t> idle_at() const { return idle_at_; }

private:
  std::optional<uint64_t> last_active_;
  std::optional<uint64_t> idle_at_;
};

// The far end's is-typing hint: shown by an active indication for its refresh interval (until
// the next message when there is none), hidden by a message or an idle indication.
class TypingIn
{
public:
  void on_indication(bool active, unsigned refresh_seconds, uint64_t now_ms);
  void on_message();
  // Hides the hint when its time ran out; true when that changed it.
  bool expire(uint64_t now_ms);
  bool shown() const { return shown_; }
  std::optional<uint64_t> hide_at() const { return hide_at_; }

private:
  bool shown_ = false;
  std::optional<uint64_t> hide_at_;
};
}  // namespace Rux::GUI::Dialog
