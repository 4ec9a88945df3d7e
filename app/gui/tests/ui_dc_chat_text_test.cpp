/*
 * Checks the chat's text rules without opening a window: names for the title and history,
 * trimming, the outgoing HTML body, links and typing notices. Bodies are written to a temporary
 * file and parsed by xmllint, which must be installed. Links are found as spans by find_links(),
 * and link_target() turns a span's text into the address to open. TypingOut and TypingIn are given
 * the time in milliseconds with each call, so the tests step through a minute or more without
 * waiting.
 */
#include "chat_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

using namespace Rux::GUI::Dialog;

TEST(ChatNames, TitleHeaderAndHistoryName)
{
  struct Case
  {
    const char *display, *uri, *title, *header, *address, *history;
  };
  // A display name that already contains the address gives way to the address alone, and the
  // address field is left empty so it is not shown twice. The fallback text is used for the title
  // only, when both inputs are blank.
  for (const Case &c : {
           Case{"Bob", "sip:1234", "Bob (1234)", "Bob", "1234", "Bob"},
           Case{"Bob (1234)", "sip:1234", "1234", "1234", "", "1234"},
           Case{"", "sip:5678", "5678", "5678", "", "5678"},
           Case{"  ", "  ", "Send instant message", "", "", ""},
           // A name without an address is still shown.
           Case{" Ann ", "", "Ann", "Ann", "", "Ann"},
       }) {
    const ChatNames n = chat_names(c.display, c.uri, "Send instant message");
    EXPECT_EQ(n.title, c.title) << c.display << "|" << c.uri;
    EXPECT_EQ(n.header, c.header) << c.display << "|" << c.uri;
    EXPECT_EQ(n.address, c.address) << c.display << "|" << c.uri;
    EXPECT_EQ(n.history, c.history) << c.display << "|" << c.uri;
  }
}

TEST(ChatText, TrimsUnicodeWhiteSpace)
{
  EXPECT_EQ(trim_white("\t \u00a0a b\u2003\n"), "a b");
  EXPECT_EQ(trim_white("   "), "");
}

TEST(OutgoingHtml, EscapedBodyIsWellFormed)
{
  EXPECT_EQ(outgoing_html("a<b & c>"), "<span>a&lt;b &amp; c&gt;</span>");
  // A control character pasted into the entry would make the body unreadable to the far end.
  EXPECT_EQ(outgoing_html("x\x01y\u00e9"), "<span>xy\u00e9</span>");

  for (const char *text : {"a<b & c>", "&amp; <span>x</span> ]]> \"q\" 'a'", "x\x02\x1f y"}) {
    // mkstemp() writes the chosen name into this array, so it has to be a fresh, writable copy on
    // each pass.
    char path[] = "/tmp/ui_dc_html_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string body = outgoing_html(text);
    ASSERT_EQ(write(fd, body.data(), body.size()), ssize_t(body.size()));
    close(fd);
    const int status = std::system(("xmllint --noout " + std::string(path)).c_str());
    std::remove(path);
    EXPECT_EQ(status, 0) << body;
  }
}

TEST(Links, FoundWithTheirSchemes)
{
  struct Case
  {
    const char *text;
    std::vector<LinkSpan> want;
  };
  for (const Case &c : {
           Case{"see http://a.b/c, then", {{4, 16}}},
           Case{"HTTPS://X.Y and ftp://f", {{0, 11}, {16, 23}}},
           Case{"mail mailto:a@b.c.", {{5, 17}}},
           Case{"(www.zuna.test)", {{1, 14}}},
           Case{"call sip:1234@host now", {{5, 18}}},
           Case{"sip: alone, www. too, http:// too", {}},
           Case{"\u00e9 http://x", {{2, 10}}},
           Case{"no links at all", {}},
       }) {
    EXPECT_EQ(find_links(c.text), c.want) << c.text;
  }
  EXPECT_EQ(link_target("www.zuna.test"), "http://www.zuna.test");
  EXPECT_EQ(link_target("sip:1234@host"), "sip:1234@host");
}

TEST(TypingOut, FortySecondsOfTypingGiveThreeActiveAndOneIdle)
{
  TypingOut typing;
  int active = 0, idle = 0;
  // A keystroke every half second for 40 s, the idle timer checked every 100 ms throughout.
  for (uint64_t t = 1000; t <= 80000; t += 100) {
    if (t <= 41000 && t % 500 == 0 && typing.on_change(t))
      ++active;
    if (typing.take_idle(t)) {
      ++idle;
      EXPECT_EQ(t, 41000u + 15000u);
    }
  }
  EXPECT_EQ(active, 3);
  EXPECT_EQ(idle, 1);
}

TEST(TypingOut, SentMessageGivesNoIdleAndRestartsActive)
{
  TypingOut typing;
  EXPECT_TRUE(typing.on_change(1000));
  EXPECT_FALSE(typing.on_change(2000));
  // Sending a message ends the typing state: no idle follows, and the next keystroke counts as a
  // fresh start.
  typing.reset();
  for (uint64_t t = 2000; t < 60000; t += 100)
    EXPECT_FALSE(typing.take_idle(t));
  EXPECT_TRUE(typing.on_change(60000));
}

TEST(TypingIn, HintFollowsRefreshIntervalAndMessages)
{
  TypingIn hint;
  hint.on_indication(true, 0, 1000);
  EXPECT_TRUE(hint.shown());
  EXPECT_FALSE(hint.expire(10'000'000));
  EXPECT_TRUE(hint.shown());
  hint.on_message();
  EXPECT_FALSE(hint.shown());

  // The interval is in seconds and the clock in milliseconds: 1000 + 5 * 1000 = 6000, so 5999 is
  // still too early. An interval of 0, as above, never expires.
  hint.on_indication(true, 5, 1000);
  EXPECT_FALSE(hint.expire(5999));
  EXPECT_TRUE(hint.expire(6000));
  EXPECT_FALSE(hint.shown());

  hint.on_indication(true, 5, 1000);
  hint.on_indication(false, 0, 2000);
  EXPECT_FALSE(hint.shown());
  // The idle notice already hid the hint, so there is nothing left to expire.
  EXPECT_FALSE(hint.expire(6000));
}
