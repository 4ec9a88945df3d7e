/*
 * Checks address parsing and printing against the C library: text is compared with inet_pton and
 * inet_ntop, both over fixed cases and over random input from fixed seeds, so a failure repeats on
 * the next run. The helper text() turns a record into a string for most of the output checks.
 * Later tests cover the flag bits that go with type, port and protocol, the comparison rules, and
 * a table that stops at 50 addresses. Each test builds its own records and needs no other test to
 * run first.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "netaddr.h"
#include "netaddrtab.h"

namespace
{

// Fills the buffer with 'x' and ends it with a terminator, so the string is readable even if the
// call writes nothing. A failed conversion gets a leading "!", which lets one comparison check
// both result and text: "![bad]" means that false came back and "[bad]" was written. The size is
// passed on as it is, so it must not exceed the 64 bytes of buf.
std::string text(const NetAddr &a, bool withPort, size_t size = NETADDR_STRLEN)
{
  char buf[64];
  memset(buf, 'x', sizeof buf);
  buf[sizeof buf - 1] = '\0';
  bool ok = NetAddr_toString(&a, buf, size, withPort);
  return (ok ? "" : "!") + std::string(buf);
}

struct V4Case {
  const char *text;
  bool ok;
};

TEST(NetAddrText, IPv4ParseAgreesWithInetPton)
{
  const V4Case cases[] = {
      {"1.2.3.4", true},     {"255.255.255.255", true}, {"0.0.0.0", true},    {"1.2.3", false},
      {"1.2.3.04", false},   {"01.2.3.4", false},       {"1.2.3.256", false}, {"1.2.3.4.5", false},
      {"1..3.4", false},     {"1.2.3.4 ", false},       {"", false},          {"1.2.3.", false},
      {"1.2.3.1000", false}, {"a.b.c.d", false},        {"10.0.0.1", true},
  };
  for (const auto &c : cases) {
    NetAddr a;
    NetAddr_clear(&a);
    in_addr ref;
    bool refOk = inet_pton(AF_INET, c.text, &ref) == 1;
    // Checks the table itself against the C library, so a wrong expectation shows up apart from a
    // parser error.
    EXPECT_EQ(refOk, c.ok) << c.text;
    EXPECT_EQ(NetAddr_initFromIPv4String(&a, c.text, -1, NET_PROTO_NONE), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(memcmp(a.addr, &ref, 4), 0) << c.text;
      // An IPv4 address with neither port nor protocol has 0x01 and 0x08 set. The tests below add
      // 0x04 for a port and 0x02 for a protocol, and IPv6 has 0x10 in place of 0x08.
      EXPECT_EQ(a.flags, 0x09u);
      char mine[32], theirs[32];
      ASSERT_TRUE(NetAddr_toString(&a, mine, sizeof mine, false));
      inet_ntop(AF_INET, &ref, theirs, sizeof theirs);
      EXPECT_STREQ(mine, theirs);
    } else {
      EXPECT_EQ(a.type, NETADDR_TYPE_UNSET) << "failed parse must leave the record untouched";
    }
  }
}

struct PortCase {
  const char *text;
  bool ok;
  int port;
};

TEST(NetAddrText, PortForms)
{
  // A colon with nothing after it gives port 0, while no colon gives -1, so the two stay distinct.
  // IPv6 needs brackets to carry a port, because in "2001:db8::1" the last colon belongs to the
  // address. 65536 is one past the range, and the long run of nines must be refused rather than
  // wrapped into it.
  const PortCase cases[] = {
      {"1.2.3.4:5060", true, 5060},
      {"1.2.3.4:", true, 0},
      {"1.2.3.4", true, -1},
      {"1.2.3.4:65535", true, 65535},
      {"1.2.3.4:65536", false, 0},
      {"1.2.3.4:99999999999999", false, 0},
      {"[2001:db8::1]:5061", true, 5061},
      {"[2001:db8::1]", true, -1},
      {"[2001:db8::1]:", true, 0},
      {"[::1]x", false, 0},
      {"[::1", false, 0},
      {"::1]", false, 0},
      {"2001:db8::1", true, -1},
  };
  for (const auto &c : cases) {
    NetAddr a;
    NetAddr_clear(&a);
    EXPECT_EQ(NetAddr_initFromStringWithPort(&a, c.text, NET_PROTO_TCP), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(NetAddr_getIpPort(&a), c.port) << c.text;
      EXPECT_TRUE(NetAddr_isReliable(&a));
    }
  }
  NetAddr a;
  ASSERT_TRUE(NetAddr_initFromIPv4StringWithPort(&a, "1.2.3.4:5060", NET_PROTO_UDP));
  // 0x09 for the IPv4 address, plus 0x04 for the port and 0x02 for the protocol.
  EXPECT_EQ(a.flags, 0x0fu);
  // The first octet lands in the top byte, whatever the byte order of the machine.
  EXPECT_EQ(NetAddr_getIPv4(&a), 0x01020304u);
}

TEST(NetAddrText, IPv6ParseAgreesWithInetPton)
{
  const char *cases[] = {
      "::1",
      "fe80::",
      "2001:db8::1",
      "::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:1.2.3.4",
      "::ffff:10.0.0.1",
      "::1.2.3.4",
      "FE80::ABCD",
      "0001:0:0:0:0:0:0:1",
      // refused
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8",
      "1:2:3:4::5:6:7:8",
      "12345::1",
      ":1::2",
      "1::2:",
      "1:::2",
      "::1::2",
      ":::",
      "1:2:3:4:5:6:7",
      "::1.2.3",
      "::01.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::g",
      "",
      ":",
      "1.2.3.4",
      "::1.2.3.4:5",
      "::a.2.3.4",
      "1:2:3:4:5:6:7:8:",
  };
  for (const char *c : cases) {
    in6_addr ref;
    bool refOk = inet_pton(AF_INET6, c, &ref) == 1;
    uint8_t mine[16];
    // The table has no expected results: inet_pton decides for each text, and the parser must give
    // the same answer.
    EXPECT_EQ(NetAddr_parseIPv6(c, mine, nullptr), refOk) << c;
    if (refOk) {
      EXPECT_EQ(memcmp(mine, &ref, 16), 0) << c;
    }
  }
}

TEST(NetAddrText, IPv6RandomTextAgreesWithInetPton)
{
  std::mt19937 rng(7);
  // Colons fill 4 of the 23 places and zero fills 2, so "::" and short groups turn up often enough
  // for some texts to be valid.
  const char alphabet[] = "0123456789abcdefF:.:::0";
  int accepted = 0;
  for (int i = 0; i < 200000; i++) {
    std::string s;
    int len = 1 + static_cast<int>(rng() % 24);
    // The size of the array counts its terminator, which must not be drawn: it would cut the text
    // short for both parsers.
    for (int k = 0; k < len; k++)
      s += alphabet[rng() % (sizeof alphabet - 1)];
    in6_addr ref;
    bool refOk = inet_pton(AF_INET6, s.c_str(), &ref) == 1;
    uint8_t mine[16];
    bool ok = NetAddr_parseIPv6(s.c_str(), mine, nullptr);
    ASSERT_EQ(ok, refOk) << s;
    if (ok) {
      accepted++;
      ASSERT_EQ(memcmp(mine, &ref, 16), 0) << s;
    }
  }
  // Agreement on refusals alone would prove little, so the run must also contain a fair number of
  // valid addresses.
  EXPECT_GT(accepted, 100);
}

TEST(NetAddrText, IPv6OutputForms)
{
  // The longest run of zero groups becomes "::", and the first one wins a tie. 1:0:0:2:0:0:0:3 has
  // runs of two and three, so the second is shortened; 1:0:0:2:0:0:3:4 has two runs of two, so the
  // first is. A single zero group stays as "0".
  struct {
    const char *in;
    int port;
    const char *bare;
    const char *withPort;
  } cases[] = {
      {"::1", -1, "::1", "::1"},
      {"fe80::", -1, "fe80::", "fe80::"},
      {"2001:db8::1", 5061, "2001:db8::1", "[2001:db8::1]:5061"},
      {"1:0:0:2:0:0:0:3", 1, "1:0:0:2::3", "[1:0:0:2::3]:1"},
      {"1:0:0:2:0:0:3:4", 1, "1::2:0:0:3:4", "[1::2:0:0:3:4]:1"},
      {"1:0:2:3:4:5:6:7", -1, "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
  };
  for (const auto &c : cases) {
    NetAddr a;
    ASSERT_TRUE(NetAddr_initFromIPv6String(&a, c.in, c.port, NET_PROTO_NONE)) << c.in;
    EXPECT_EQ(text(a, false), c.bare);
    EXPECT_EQ(text(a, true), c.withPort);
    char url[64];
    ASSERT_TRUE(NetAddr_toURLString(&a, url, sizeof url));
    // The URL form brackets IPv6 even without a port, and leaves out a port that is set.
    EXPECT_EQ(std::string(url), std::string("[") + c.bare + "]");
  }
}

TEST(NetAddrText, IPv6OutputAgreesWithInetNtop)
{
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; i++) {
    uint8_t b[16];
    for (int g = 0; g < 8; g++) {
      // About two groups in three are zero, which makes runs of different lengths, and ties
      // between them, common.
      uint16_t v = (rng() % 3) ? 0 : static_cast<uint16_t>(rng());
      b[2 * g] = uint8_t(v >> 8);
      b[2 * g + 1] = uint8_t(v);
    }
    // inet_ntop writes the IPv4-compatible and -mapped ranges in dotted form.
    static const uint8_t zero10[10] = {};
    // This skips a little more than the dotted forms: any address whose first five groups are zero
    // is left out.
    if (memcmp(b, zero10, 10) == 0)
      continue;
    char ref[64];
    inet_ntop(AF_INET6, b, ref, sizeof ref);
    NetAddr a;
    NetAddr_initAsIPv6(&a, b, -1, NET_PROTO_NONE);
    ASSERT_EQ(text(a, false), ref);
  }
}

TEST(NetAddrText, SmallBuffersGiveBad)
{
  NetAddr a;
  NetAddr_initAsIPv4(&a, 0x0a000001, 5060, NET_PROTO_NONE);
  EXPECT_EQ(text(a, false, 15), "![bad]");
  EXPECT_EQ(text(a, false, 16), "10.0.0.1");
  EXPECT_EQ(text(a, true, 21), "![bad]");
  EXPECT_EQ(text(a, true, 22), "10.0.0.1:5060");
  char tiny[3] = {'x', 'x', 'x'};
  EXPECT_FALSE(NetAddr_toString(&a, tiny, sizeof tiny, false));
  // Even a buffer too small for "[bad]" must end up terminated.
  EXPECT_EQ(tiny[2], '\0');

  uint8_t full[16];
  memset(full, 0xab, sizeof full);
  NetAddr_initAsIPv6(&a, full, 65535, NET_PROTO_NONE);
  // The longest text: 39 characters of address, 2 brackets and 6 for the port make 47, which must
  // fit in NETADDR_STRLEN with its terminator.
  EXPECT_EQ(text(a, true), "[abab:abab:abab:abab:abab:abab:abab:abab]:65535");
  for (size_t size = 0; size < 20; size++)
    EXPECT_EQ(text(a, false, size).substr(0, 1), "!") << size;
}

TEST(NetAddrRecord, FlagsAndQueries)
{
  NetAddr a, b;
  NetAddr_clear(&a);
  EXPECT_EQ(a.type, -1);
  EXPECT_EQ(a.proto, -1);
  // The same number is the valid port 65535, so the field alone cannot show that no port is set.
  EXPECT_EQ(a.port, 0xffff);
  EXPECT_EQ(a.flags, 0u);
  NetAddr_clear(&b);
  EXPECT_TRUE(NetAddr_equalIp(&a, &b));
  EXPECT_TRUE(NetAddr_alike(&a, &b));

  uint8_t v6[16] = {0xfe, 0x80};
  NetAddr_initAsIPv6(&a, v6, 80, NET_PROTO_UDP);
  // 0x11 for an IPv6 address, plus 0x04 for the port and 0x02 for the protocol.
  EXPECT_EQ(a.flags, 0x17u);
  NetAddr_initAsIPv6(&a, v6, -1, 7); // bad proto is taken as none
  EXPECT_EQ(a.flags, 0x11u);
  NetAddr_setIpPort(&a, 5060);
  EXPECT_EQ(a.flags, 0x15u);
  NetAddr_setIpPort(&a, -1);
  EXPECT_EQ(a.flags, 0x11u);

  NetAddr_clear(&b);
  NetAddr_setProto(&b, NET_PROTO_TCP); // not an address: unchanged
  EXPECT_EQ(b.flags, 0u);

  NetAddr_initAsIPv4(&a, 0x0a000000, 1, NET_PROTO_TCP);
  NetAddr_initAsIPv4(&b, 0x0a000000, 2, NET_PROTO_UDP);
  // Comparing the IP ignores port and protocol; NetAddr_alike needs both to match as well, so it
  // turns true only after the two setters below.
  EXPECT_TRUE(NetAddr_equalIp(&a, &b));
  EXPECT_FALSE(NetAddr_alike(&a, &b));
  NetAddr_setProto(&b, NET_PROTO_TCP);
  EXPECT_FALSE(NetAddr_alike(&a, &b));
  NetAddr_setIpPort(&b, 1);
  EXPECT_TRUE(NetAddr_alike(&a, &b));
  EXPECT_TRUE(NetAddr_isNetworkAddress(&a, 8));
  NetAddr_initAsIPv4(&b, 0x0a000001, -1, NET_PROTO_NONE);
  EXPECT_FALSE(NetAddr_isNetworkAddress(&b, 8));
  EXPECT_FALSE(NetAddr_equalIp(&a, &b));

  NetAddr_initAny(&a, NETADDR_TYPE_IPV6);
  EXPECT_TRUE(NetAddr_isAddrAny(&a));
  EXPECT_EQ(a.flags, 0x11u);
  NetAddr_initFromByteArray(&b, NETADDR_TYPE_IPV4, v6);
  EXPECT_FALSE(NetAddr_equalIp(&a, &b)); // types differ
  uint8_t out[16];
  EXPECT_EQ(NetAddr_toByteArray(&b, out, 4), 4);
  EXPECT_EQ(memcmp(out, v6, 4), 0);

  EXPECT_STREQ(NetProto_toString(NET_PROTO_TCP), "TCP");
  EXPECT_STREQ(NetProto_toString(NET_PROTO_UDP), "UDP");
  EXPECT_EQ(NetProto_toString(5), nullptr);
  EXPECT_FALSE(NetProto_isReliable(5));
}

TEST(NetAddrRecord, GenericParsersTryIPv4First)
{
  NetAddr a;
  ASSERT_TRUE(NetAddr_initFromString(&a, "192.168.0.1", 5060, NET_PROTO_TCP));
  EXPECT_EQ(a.type, NETADDR_TYPE_IPV4);
  EXPECT_EQ(NetAddr_getIpPort(&a), 5060);
  // An IPv4-mapped address keeps its IPv6 type and is not folded into IPv4.
  ASSERT_TRUE(NetAddr_initFromString(&a, "::ffff:192.168.0.1", -1, NET_PROTO_NONE));
  EXPECT_EQ(a.type, NETADDR_TYPE_IPV6);
  NetAddr_clear(&a);
  EXPECT_FALSE(NetAddr_initFromString(&a, "", -1, NET_PROTO_NONE));
  // Host names are refused, not looked up, and the cleared record stays as it was.
  EXPECT_FALSE(NetAddr_initFromString(&a, "example.com", -1, NET_PROTO_NONE));
  EXPECT_EQ(a.type, NETADDR_TYPE_UNSET);
}

TEST(NetAddrTab, FullTableDropsAndGetStopsAtCount)
{
  NetAddrTab tab;
  NetAddrTab_init(&tab);
  EXPECT_TRUE(NetAddrTab_isEmpty(&tab));
  NetAddr a;
  for (int i = 0; i < 51; i++) {
    NetAddr_initAsIPv4(&a, 0x0a000000u + static_cast<uint32_t>(i), -1, NET_PROTO_NONE);
    NetAddrTab_add(&tab, &a);
  }
  EXPECT_EQ(NetAddrTab_getCount(&tab), 50);
  EXPECT_EQ(NetAddrTab_get(&tab, 50), nullptr);
  EXPECT_EQ(NetAddrTab_get(&tab, -1), nullptr);
  // 0x31 is 49, so the entries kept their order and the drop did not overwrite the last slot.
  EXPECT_EQ(NetAddr_getIPv4(NetAddrTab_get(&tab, 49)), 0x0a000031u);
  NetAddrTab_setIpPort(&tab, 5061);
  NetAddrTab_setProto(&tab, NET_PROTO_TCP);
  // The entry was added as 0x09; the table setters gave it the port and protocol bits.
  EXPECT_EQ(NetAddrTab_get(&tab, 7)->flags, 0x0fu);
  EXPECT_EQ(NetAddr_getIpPort(NetAddrTab_get(&tab, 7)), 5061);
}

} // namespace
