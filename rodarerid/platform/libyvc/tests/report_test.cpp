/*
 * Checks the reporters, the check recorder and the allocation helpers by what they leave behind:
 * stream text, GLib records and counters. The fixture hooks the default GLib domain and "SIP",
 * copies each record into g_logs, and unhooks both afterwards. The fatal reporter runs in a death
 * test, because it ends its process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netaddrtab.h"
#include "unittest.h"
#include "xmalloc.h"
#include "yvreport.h"

namespace
{

struct Captured {
  std::string domain;
  GLogLevelFlags level;
  std::string text;
};

std::vector<Captured> g_logs;

void capture(const gchar *domain, GLogLevelFlags level, const gchar *msg, gpointer)
{
  // GLib may add flag bits to the level, so they are masked off before comparing. The default
  // domain arrives as null, which a std::string cannot be built from.
  g_logs.push_back({domain ? domain : "", GLogLevelFlags(level & G_LOG_LEVEL_MASK), msg});
}

class Reports : public ::testing::Test
{
protected:
  void SetUp() override
  {
    g_logs.clear();
    ids_[0] = g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, capture, nullptr);
    ids_[1] = g_log_set_handler("SIP", G_LOG_LEVEL_MASK, capture, nullptr);
  }
  void TearDown() override
  {
    g_log_remove_handler(nullptr, ids_[0]);
    g_log_remove_handler("SIP", ids_[1]);
  }
  guint ids_[2];
};

TEST_F(Reports, InfoAndErrorWriteTheirLines)
{
  testing::internal::CaptureStdout();
  yv_info("a.cpp", 12, "hello %d", 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "I a.cpp(12) hello 5\n");
  testing::internal::CaptureStderr();
  yv_error("b.cpp", 7, "bad %s", "thing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "E b.cpp(7) bad thing\n");
  ASSERT_EQ(g_logs.size(), 2u);
  EXPECT_EQ(g_logs[0].level, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ(g_logs[0].text, "yv_info:  a.cpp [12] hello 5");
  EXPECT_EQ(g_logs[1].level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ(g_logs[1].text, "yv_error:  b.cpp [7] bad thing");
}

TEST_F(Reports, FullAddressTableReportsTheDrop)
{
  NetAddrTab tab;
  NetAddrTab_init(&tab);
  NetAddr a;
  NetAddr_initAsIPv4(&a, 1, -1, NET_PROTO_NONE);
  testing::internal::CaptureStderr();
  // The table holds 50, so only the last of the 51 adds is reported.
  for (int i = 0; i < 51; i++)
    NetAddrTab_add(&tab, &a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("NetAddrTab_add: Addr tab full at size 50"), std::string::npos) << err;
}

TEST(ReportsDeath, FatalEndsTheProgram)
{
  // The pattern is a regular expression, so the parentheses of the line number are escaped.
  EXPECT_DEATH(yv_fatal("c.cpp", 3, "broken %d", 1), "F c.cpp\\(3\\) broken 1");
}

TEST(UnitTestRecorder, CountsAndPrints)
{
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  UnitTest_setOutput(out);
  UnitTest_begin("unit", "test");
  // The first check passes silently at this level but still uses up a number, so the output starts
  // at 2.
  UnitTest_setVerbosity(0);
  UNITTEST_CHECK(1 + 1 == 2);
  UNITTEST_CHECK(1 + 1 == 3);
  UnitTest_setVerbosity(3);
  UNITTEST_CHECK(true);
  // A memory stream sets buf and len only on a flush or close, so it is closed before they are
  // read. The recorder still holds the stream, so its output is reset before another check can
  // write to it.
  fclose(out);
  UnitTest_setOutput(nullptr);
  EXPECT_EQ(UnitTest_getNumChecks(), 3);
  EXPECT_EQ(UnitTest_getNumFailed(), 1);
  std::string s(buf, len);
  free(buf);
  EXPECT_NE(s.find("unit/test/2 FAILED at "), std::string::npos) << s;
  EXPECT_NE(s.find("'1 + 1 == 3'\n"), std::string::npos) << s;
  EXPECT_NE(s.find("unit/test/3 OK \n"), std::string::npos) << s;
  EXPECT_EQ(s.find("unit/test/1"), std::string::npos) << s;
}

TEST(Xmalloc, DuplicatesAndZeroSizes)
{
  char *s = xstrdup("abc");
  EXPECT_STREQ(s, "abc");
  free(s);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  // A zero size may give null or a pointer, and free accepts both.
  free(xmalloc(0, __FILE__, __LINE__));
}

} // namespace
