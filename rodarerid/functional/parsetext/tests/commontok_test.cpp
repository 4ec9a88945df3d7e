#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commontok.h"
#include "yvos_log.h"

namespace
{

int len(const char *s)
{
  return static_cast<int>(strlen(s));
}

TEST(CharClasses, SampleEntries)
{
  const struct {
    unsigned char c;
    uint32_t mask;
    bool has;
  } cases[] = {
      {'A', 0x1, true},       {'a', 0x1, false},         {'f', 0x200, true},
      {'g', 0x200, false},    {'%', 0x100, true},        {'%', 0x400, true},
      {'`', 0x8000, true},    {'|', 0x8000, true},       {'\\', 0x2000, true},
      {'\t', 0x4000, true},   {' ', 0x1000, true},       {'@', 0x1000, true},
      {'_', 0x40000, true},   {'-', 0x20000, true},      {'=', 0x80000, true},
      {'=', 0x100000, false}, {0xe9, 0xffffffff, false}, {0, 0xffffffff, false},
      {'"', 0x2000, true},    {'"', 0x8000, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(CommonTok_charHasClass(CommonTok_charClasses, c.c, c.mask), c.has)
        << c.c << " " << c.mask;
}

TEST(CommonTok, IPv4AgreesWithInetPton)
{
  const char *cases[] = {"1.2.3.4",   "0.0.0.0",   "255.255.255.255", "1.2.3",    "1.2.3.04",
                         "256.1.1.1", "1.2.3.4.5", "01.1.1.1",        "1.2.3.4a", "1..2.3"};
  for (const char *c : cases) {
    in_addr a;
    bool ref = inet_pton(AF_INET, c, &a) == 1;
    int n = commontok_ipv4Address(c, len(c));
    if (ref)
      EXPECT_EQ(n, len(c)) << c;
    else
      EXPECT_NE(n, len(c)) << c;
  }
  EXPECT_EQ(commontok_ipv4Address("1.2.3.4:5060", 12), 7);
  EXPECT_EQ(commontok_ipv4Address("1.2.3.4567", 10), 0);
}

TEST(CommonTok, IPv6Groups)
{
  const struct {
    const char *text;
    int len;
  } cases[] = {{"fe80::1", 4},       {"1:2:3:4:5:6:1.2.3.4", 11},
               {"2001:db8:0:1", 12}, {"abcd:", 4},
               {"12345:1", 0},       {"1.2.3.4", 0},
               {"1234.5", 4},        {":1", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(commontok_ipv6Address(c.text, len(c.text)), c.len) << c.text;
}

TEST(CommonTok, HostNames)
{
  const struct {
    const char *text;
    int len;
  } cases[] = {{"a.b-c.example.", 14},
               {"example.com", 11},
               {"10.0.0.1", 0},
               {"a.b-.c", 2},
               {"_sip._tcp.example.com", 21},
               {"1a.example", 10},
               {"host;transport=tcp", 4},
               {"-a", 0},
               {"a.1", 2}};
  for (const auto &c : cases)
    EXPECT_EQ(CommonTok_scanHostName(c.text, len(c.text), 0), c.len) << c.text;
}

TEST(CommonTok, HostNameDepthIsBounded)
{
  std::string host;
  for (int i = 0; i < 300; i++)
    host += "a.";
  host += "com";
  int n = CommonTok_scanHostName(host.c_str(), static_cast<int>(host.size()), 0);
  EXPECT_EQ(n, 400) << "200 labels and their dots";
  yv_log_freeModules();
}

} // namespace
