// The list windows' texts and orders that need no window.
#include "list_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace Rux::GUI;

namespace
{
constexpr unsigned kOutgoingIcon = 24624, kIncomingIcon = 24625, kMissedIcon = 24626;

TEST(RecentCallsTable, EveryRow)
{
  struct Case {
    int direction;
    bool started;
    int reason;
    CallKind want;
  } cases[] = {
      {1, false, 2, {12404, kOutgoingIcon}},
      {1, true, 15, {12404, kOutgoingIcon}},
      {1, true, 1, {12404, kOutgoingIcon}},
      {1, true, 3, {12404, kOutgoingIcon}},
      {1, true, 0, {12404, kOutgoingIcon}},
      {1, true, -1, {12404, kOutgoingIcon}},
      // Ended here before the far end answered, refused (486, 404) or never answered: the
      // call window said how; the list reads "Outgoing" all the same.
      {1, false, 1, {12404, kOutgoingIcon}},
      {1, false, 3, {12404, kOutgoingIcon}},
      {1, true, 9, {12404, kOutgoingIcon}},
      {1, false, 14, {12404, kOutgoingIcon}},
      {1, true, 13, {12404, kOutgoingIcon}},
      {1, false, 13, {12404, kOutgoingIcon}},
      {1, true, 10, {12404, kOutgoingIcon}},
      {2, true, 15, {12457, kIncomingIcon}},
      {2, true, 2, {12405, kIncomingIcon}},
      {2, true, 0, {12405, kIncomingIcon}},
      {2, false, 1, {12405, kIncomingIcon}},
      {2, false, 3, {12405, kIncomingIcon}},
      {2, false, 15, {12457, kIncomingIcon}},
      {2, false, 2, {12406, kMissedIcon}},
      // Turned down with the pop-up's Reject (486 sent): not a missed call.
      {2, false, 12, {12475, kIncomingIcon}},
      {2, true, 12, {12405, kIncomingIcon}},
      // Only a caller's giving up is missed, as the footer counts: still ringing, refused for
      // its encryption, or no reason at all reads "Incoming".
      {2, false, -1, {12405, kIncomingIcon}},
      {2, false, 6, {12405, kIncomingIcon}},
      {2, false, 0, {12405, kIncomingIcon}},
      {0, true, 2, {0, 0}},
      {3, false, 2, {0, 0}},
      {-1, false, 15, {0, 0}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, call_kind(c.direction, c.started, c.reason))
        << "direction " << c.direction << " started " << c.started << " reason " << c.reason;
}

TEST(RecentCallsDuration, DaysThenClock)
{
  EXPECT_EQ("00:00:00", duration_text(0));
  EXPECT_EQ("00:00:59", duration_text(59));
  EXPECT_EQ("1d 01:01:01", duration_text(86400 + 3661));
  EXPECT_EQ("10d 00:00:00", duration_text(10 * 86400));
  EXPECT_EQ("23:59:59", duration_text(86399));
}

TEST(RecentCallsStart, LocalDateAndTimeEachWithItsSpace)
{
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string text = start_time_text(0).raw();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(' ', text[0]);
  // Two parts, both from the same local time.
  EXPECT_NE(std::string::npos, text.find(' ', 1)) << text;
  EXPECT_NE(std::string::npos, text.find("00:00:00")) << text;
}

TEST(SearchOrder, UppercaseBeforeLowercaseAndEqualNamesKeepOrder)
{
  std::vector<std::pair<std::string, int>> rows{{"bob", 0}, {"Bob", 1}, {"alice", 2},
                                                {"Bob", 3}, {"Zed", 4}, {"bob", 5}};
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return display_name_less(a.first, b.first);
  });
  std::vector<int> order;
  for (auto &r : rows)
    order.push_back(r.second);
  EXPECT_EQ((std::vector<int>{1, 3, 4, 2, 0, 5}), order);
  // Bytes above 0x7F sort after ASCII.
  EXPECT_TRUE(display_name_less("z", "\xC3\x84"));
}

TEST(PresenceAnswerAddress, SchemeIgnoredOnEitherSide)
{
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"sip:a@b", "a@b", true},
      {"a@b", "sip:a@b", true},
      {"sips:a@b", "sip:a@b", true},
      {"x@y:z", "x@y:z", true},
      {"x@y:z", "y:z", false},
      {"sip:x@y:z", "x@y:z", true},
      {"a@b", "a@c", false},
      {"", "", true},
      {"sip:", "", true},
      {"tel:123", "123", true},
      {"sip:a@b", "A@b", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.same, same_address(c.a, c.b)) << c.a << " vs " << c.b;
}
} // namespace
