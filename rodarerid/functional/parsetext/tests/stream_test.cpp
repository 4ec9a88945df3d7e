#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kez_test_locale.h"
#include "stream.h"
#include "strpool.h"

namespace
{

TEST(Stream, OverflowLeavesATerminatedBufferAndCountsTheShortfall)
{
  char buf[11];
  memset(buf, 'x', sizeof buf);
  Stream s;
  Stream_initString(&s, buf, 10);
  EXPECT_EQ(Stream_putString(&s, "hello world"), 0);
  EXPECT_EQ(Stream_getLength(&s), 0);
  EXPECT_EQ(Stream_getOverflow(&s), 2); // one character and the NUL
  EXPECT_STREQ(buf, "hello wor");
  EXPECT_EQ(buf[10], 'x') << "nothing written past the buffer";
  // Later puts count only their characters: the NUL is already counted.
  EXPECT_EQ(Stream_putString(&s, "abc"), 0);
  EXPECT_EQ(Stream_putChar(&s, 'z'), 0);
  EXPECT_EQ(Stream_getOverflow(&s), 6);
  EXPECT_STREQ(buf, "hello wor");
}

TEST(Stream, PutsThatFit)
{
  char buf[16];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  EXPECT_EQ(Stream_putString(&s, "SIP/"), 4);
  EXPECT_EQ(Stream_putUInt(&s, 2), 1);
  EXPECT_EQ(Stream_putChar(&s, '.'), 1);
  EXPECT_EQ(Stream_putBytes(&s, "0 200 OK", 5), 5);
  EXPECT_STREQ(buf, "SIP/2.0 200");
  EXPECT_EQ(Stream_getLength(&s), 11);
  EXPECT_EQ(Stream_putString(&s, "1234"), 4); // exactly fills: 15 characters and the NUL
  EXPECT_EQ(Stream_getOverflow(&s), 0);
  EXPECT_EQ(Stream_putChar(&s, 'x'), 0);
  EXPECT_EQ(Stream_getOverflow(&s), 1);
  EXPECT_STREQ(buf, "SIP/2.0 2001234");
}

// Wire text: a desktop locale with a decimal comma must not reach it.
TEST(Stream, FloatsIgnoreTheLocale)
{
  CommaDecimalLocale comma;
  ASSERT_TRUE(comma.active()) << "no de_DE.UTF-8 locale (scripts/setup.sh installs it)";
  const struct {
    double v;
    const char *text;
  } cases[] = {{54.0, "54.0"}, {1.05, "1.05"}, {-0.5, "-0.5"}};
  for (const auto &c : cases) {
    char buf[32];
    Stream s;
    Stream_initString(&s, buf, sizeof buf);
    Stream_putFloat(&s, c.v);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(Stream, NumbersAndFloats)
{
  const struct {
    double v;
    const char *text;
  } floats[] = {{3, "3.0"},
                {0.125, "0.125"},
                {2.5, "2.5"},
                {1.25, "1.25"},
                {2.0, "2.0"},
                {-0.5, "-0.5"},
                {1234567.0001, "1234567.0"},
                {1e300, nullptr}};
  for (const auto &c : floats) {
    char buf[512];
    Stream s;
    Stream_initString(&s, buf, sizeof buf);
    int n = Stream_putFloat(&s, c.v);
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
      EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    } else {
      EXPECT_EQ(std::string(buf).substr(std::string(buf).size() - 2), ".0");
    }
  }
  char buf[32];
  Stream s;
  Stream_initString(&s, buf, sizeof buf);
  EXPECT_EQ(Stream_putUInt64(&s, UINT64_MAX), 20);
  EXPECT_EQ(Stream_putUInt(&s, 0), 1);
  EXPECT_STREQ(buf, "184467440737095516150");
  Stream_initString(&s, buf, 3);
  EXPECT_EQ(Stream_putUInt(&s, 12345), 0);
  EXPECT_STREQ(buf, "12");
  EXPECT_EQ(Stream_getOverflow(&s), 3); // 6 bytes needed, 3 available
}

TEST(Stream, ResetAndEmptyBuffers)
{
  Stream s;
  Stream_initString(&s, nullptr, 0);
  EXPECT_EQ(Stream_putString(&s, "ab"), 0);
  EXPECT_EQ(Stream_getOverflow(&s), 3);
  char buf[8];
  Stream_initString(&s, buf, sizeof buf);
  Stream_putString(&s, "abc");
  Stream_reset(&s);
  EXPECT_EQ(s.pBuf, nullptr);
  EXPECT_EQ(s.iMax, 0);
  EXPECT_EQ(Stream_putChar(&s, 'x'), 0);
}

TEST(StrPool, StringsReservedBlocksAndErrors)
{
  char buf[32];
  StrPool p;
  StrPool_init(&p, buf, sizeof buf);
  ASSERT_TRUE(StrPool_reserve(&p, 7, 5));
  EXPECT_EQ(p.iUsed, 12); // 4-byte header and 5 bytes padded to 8
  ASSERT_TRUE(StrPool_reserve(&p, 9, 0));
  int len = -1;
  auto *data = static_cast<char *>(StrPool_findReserved(&p, 7, &len));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(len, 5);
  memcpy(data, "abcde", 5);
  EXPECT_NE(StrPool_getReserved(&p, 9, &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(StrPool_findReserved(&p, 8, &len), nullptr);
  EXPECT_EQ(len, 0);

  char *a = StrPool_add(&p, "hello");
  EXPECT_STREQ(a, "hello");
  EXPECT_FALSE(StrPool_reserve(&p, 1, 1)) << "no reserving once strings were added";
  EXPECT_FALSE(StrPool_hasError(&p));
  EXPECT_STREQ(StrPool_addN(&p, "worldwide", 5), "world");
  EXPECT_EQ(StrPool_add(&p, nullptr), nullptr);
  EXPECT_STREQ(StrPool_printf(&p, "%d", 42), "42");
  EXPECT_EQ(p.iUsed, 16 + 6 + 6 + 3);
  EXPECT_EQ(StrPool_printf(&p, "%s", "xy"), nullptr);
  EXPECT_TRUE(StrPool_hasError(&p));
  EXPECT_STREQ(StrPool_add(&p, ""), "");
  EXPECT_EQ(p.iUsed, 32);
  EXPECT_EQ(StrPool_add(&p, ""), nullptr);
  EXPECT_EQ(memcmp(static_cast<char *>(StrPool_findReserved(&p, 7, &len)), "abcde", 5), 0);

  testing::internal::CaptureStdout();
  StrPool_dump(&p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Pool strings - dump start. Reserved: 16, Used: 32, Size: 32"),
            std::string::npos);
  EXPECT_NE(out.find("(16): hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Pool strings - dump end."), std::string::npos);

  StrPool small;
  char sbuf[8];
  StrPool_init(&small, sbuf, sizeof sbuf);
  EXPECT_FALSE(StrPool_reserve(&small, 1, 5)); // needs 12
  EXPECT_TRUE(StrPool_hasError(&small));
}

// The joined form stores what the "%.*s/%.*s" format does, fitting or not, in pools of every
// size around the limit.
TEST(StrPool, JoinedIsTheFormatsString)
{
  const struct {
    const char *a;
    int na;
    const char *b;
    int nb;
  } cases[] = {{"SIP", 3, "2.0", 3}, {"SIPX", 3, "2.0Y", 3}, {"a\0b", 3, "", 0}, {"", 0, "c", 1}};
  for (const auto &c : cases)
    for (int size = 0; size < 12; size++) {
      char bufA[12], bufB[12];
      memset(bufA, 'z', sizeof bufA);
      memset(bufB, 'z', sizeof bufB);
      StrPool a, b;
      StrPool_init(&a, bufA, size);
      StrPool_init(&b, bufB, size);
      const char *ra = StrPool_addJoined(&a, c.a, c.na, '/', c.b, c.nb);
      const char *rb = StrPool_printf(&b, "%.*s/%.*s", c.na, c.a, c.nb, c.b);
      EXPECT_EQ(ra == nullptr, rb == nullptr) << c.a << " " << size;
      EXPECT_EQ(a.iUsed, b.iUsed) << c.a << " " << size;
      EXPECT_EQ(StrPool_hasError(&a), StrPool_hasError(&b)) << c.a << " " << size;
      // Only the stored strings count: past iUsed the format leaves its scratch.
      EXPECT_EQ(memcmp(bufA, bufB, static_cast<size_t>(a.iUsed)), 0) << c.a << " " << size;
      if (ra && rb) {
        EXPECT_STREQ(ra, rb);
      }
    }
}

} // namespace
