/*
 * Pins down the edge cases of the string helpers: copies and appends bounded by a size, lookup in
 * lists ended by null, and number parsing beyond the range. Each test passes literal input and
 * compares exact results, with no state shared between tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "strutil.h"

namespace
{

TEST(StrUtil, CopiesAlwaysTerminate)
{
  char buf[5];
  EXPECT_EQ(StrUtil_copy(buf, sizeof buf, "abcd"), 0);
  EXPECT_STREQ(buf, "abcd");
  // Six characters do not fit in 5 bytes: the nonzero result reports the cut, and the first four
  // are kept.
  EXPECT_NE(StrUtil_copy(buf, sizeof buf, "abcdef"), 0);
  EXPECT_STREQ(buf, "abcd");
  // The copy ends at the terminator inside the 5 given bytes.
  StrUtil_copyN(buf, sizeof buf, "xy\0zz", 5);
  EXPECT_STREQ(buf, "xy");
  StrUtil_copyN(buf, sizeof buf, "abcdef", 2);
  EXPECT_STREQ(buf, "ab");
  StrUtil_copyN(buf, sizeof buf, "abcdef", 6);
  EXPECT_STREQ(buf, "abcd");
  buf[0] = 'q';
  // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
  EXPECT_NE(StrUtil_copy(buf, 0, "a"), 0);
  EXPECT_EQ(buf[0], 'q');
}

TEST(StrUtil, AppendWithinSize)
{
  char buf[8] = "ab";
  // The result is the number of characters added: 8 bytes less 2 in use and 1 for the terminator
  // leaves 5.
  EXPECT_EQ(StrUtil_append(buf, sizeof buf, "cdefghij"), 5u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(StrUtil_append(buf, sizeof buf, "x"), 0u);
  char b2[8] = "";
  EXPECT_STREQ(StrUtil_append2(b2, "abc", "defgh", sizeof b2), "abcdefg");
  char b3[8] = "1";
  EXPECT_STREQ(StrUtil_appendStr(b3, "2", sizeof b3), "12");
  // No terminator lies within the 4 bytes, so there is no end to append to and nothing is added.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(StrUtil_append(unterminated, sizeof unterminated, "x"), 0u);
}

TEST(StrUtil, FindInList)
{
  const char *list[] = {"INVITE", "ACK", "BYE", nullptr};
  EXPECT_EQ(StrUtil_find(list, "BYE", true), 2);
  EXPECT_EQ(StrUtil_find(list, "bye", true), -1);
  EXPECT_EQ(StrUtil_find(list, "bye", false), 2);
  EXPECT_EQ(StrUtil_find(list, "BY", false), -1);
  // Only the first 3 characters of the key count, and they must match a whole entry. A length of 0
  // matches nothing.
  EXPECT_EQ(StrUtil_findN(list, "ACKNOWLEDGE", 3, true), 1);
  EXPECT_EQ(StrUtil_findN(list, "ACK", 0, true), -1);
}

TEST(StrUtil, Numbers)
{
  const struct {
    const char *text;
    size_t len;
    int value;
  } dec[] = {{"123abc", 6, 123},
             {"123", 2, 12},
             {"x1", 2, 0},
             {"", 0, 0},
             {"99999999999999999999999", 23, 2147483647}};
  for (const auto &c : dec)
    EXPECT_EQ(StrUtil_decToInt(c.text, c.len), c.value) << c.text;
  EXPECT_EQ(StrUtil_decToUInt64("18446744073709551615", 20), UINT64_MAX);
  EXPECT_EQ(StrUtil_decToUInt64("18446744073709551616", 20), UINT64_MAX);
  EXPECT_EQ(StrUtil_decToUInt64("4294967296", 10), 4294967296ull);

  // Unlike the decimal parser, which stops at a bad character, this one returns -1 for it, and
  // also for values above 0x7fffffff. The count is an upper limit: "12" with 8 ends at its
  // terminator.
  const struct {
    const char *text;
    int count;
    int value;
  } hex[] = {{"7fffffff", 8, 2147483647},
             {"80000000", 8, -1},
             {"ff", 2, 255},
             {"fF", 2, 255},
             {"1g", 2, -1},
             {"123456789", 9, -1},
             {"12", 8, 0x12},
             {"", 3, 0}};
  for (const auto &c : hex)
    EXPECT_EQ(StrUtil_hexToInt(c.text, c.count), c.value) << c.text;

  // Zero counts as having no digits, not one.
  EXPECT_EQ(StrUtil_numDigits(0), 0);
  EXPECT_EQ(StrUtil_numDigits(9), 1);
  EXPECT_EQ(StrUtil_numDigits(10), 2);
  EXPECT_EQ(StrUtil_numDigits(UINT64_MAX), 20);
}

} // namespace
