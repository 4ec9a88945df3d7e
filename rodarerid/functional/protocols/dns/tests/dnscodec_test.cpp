// DNS query encoding, response decoding and SRV ordering.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <glib.h>
#include <string>

#include "dns_test_server.h"
#include "dnscodec.h"

namespace
{

using dnstest::Bytes;

// Two digits and the terminator fit in the 4-byte buffer. A negative n, as from a failed build,
// skips the loop and gives an empty string, so the comparison fails cleanly.
std::string hex(const uint8_t *p, int n)
{
  std::string s;
  char b[4];
  for (int i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Compares a whole query with its expected bytes, then checks the encoded length of names at the
// edges of what DNS allows: 63 bytes for a label and 255 for a name.
TEST(DnsCodec, QueryBytes)
{
  uint8_t buf[DNS_QUERY_BUFFER_SIZE];
  int n = DNSC_buildQuery(0x1234, "_sip._tcp.example.org.", DNS_RR_SRV, buf, sizeof buf);
  // ID, RD, one question, QNAME, QTYPE 33, QCLASS 1.
  EXPECT_EQ(hex(buf, n), "123401000001000000000000"
                         "045f736970045f746370076578616d706c65036f726700"
                         "00210001");
  struct {
    std::string name;
    // On success, the bytes written with length bytes and closing zero: "a.b" takes 1 + 1 + 1 + 1
    // + 1 = 5, and the root "." takes 1.
    int len; // -1: refused
  } const names[] = {
      {".", 1},
      {"a.b", 5},
      {"a..b", -1},
      {std::string(63, 'x') + ".org", 1 + 63 + 1 + 3 + 1},
      {std::string(64, 'x') + ".org", -1},
      // 4 labels of 63: 256 bytes on the wire, over the limit of 255.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       -1},
      {std::string(300, 'a'), -1},
  };
  for (const auto &c : names) {
    uint8_t out[512];
    EXPECT_EQ(DNSC_encodeDomain(c.name.c_str(), out, sizeof out), c.len) << c.name.size();
  }
}

dnstest::Query question(const char *name, uint16_t type)
{
  dnstest::Query q;
  q.id = 7;
  q.name = name;
  q.type = type;
  return q;
}

// Decodes one response for A, SRV and NAPTR in turn. The same DnsDecoded is used again for each,
// so every decode has to replace the counts left by the one before.
TEST(DnsCodec, DecodesEachKindAndKeepsOnlyWhatWasAsked)
{
  auto q = question("host.example", DNS_RR_A);
  Bytes r =
      dnstest::response(q, 0,
                        {{"", DNS_RR_A, 60, dnstest::a("10.0.0.1")},
                         {"", DNS_RR_AAAA, 60, dnstest::aaaa("::1")},   // another type: skipped
                         {"", DNS_RR_A, 30, dnstest::a("10.0.0.2"), 3}, // another class: skipped
                         {"host.example", DNS_RR_A, 0x80000001u, dnstest::a("10.0.0.3")}});
  DnsDecoded d;
  ASSERT_EQ(DNSC_decodeResponse(r.data(), int(r.size()), DNS_SUB_A, &d), DNS_ERR_OK);
  EXPECT_EQ(d.id, 7);
  ASSERT_EQ(d.addrCount, 2);
  EXPECT_EQ(NetAddr_getIPv4(&d.addrs[0]), 0x0a000001u);
  EXPECT_EQ(d.addrTtl[0], 60u);
  EXPECT_EQ(NetAddr_getIPv4(&d.addrs[1]), 0x0a000003u);
  EXPECT_EQ(d.addrTtl[1], 0u); // top bit set counts as 0

  q = question("_sip._tcp.example", DNS_RR_SRV);
  // The target is compressed: a pointer into the question's name.
  Bytes target = {4, 'h', 'o', 's', 't', 0xc0, 22};
  // Priority 10, weight 20 and port 0x13c4 = 5060, written by hand because dnstest::srv() cannot
  // produce a compressed target. The pointer's 22 is the header's 12 plus 5 for "_sip" and 5 for
  // "_tcp", which is where "example" starts.
  Bytes rdata = {0, 10, 0, 20, 0x13, 0xc4};
  rdata.insert(rdata.end(), target.begin(), target.end());
  r = dnstest::response(q, 0, {{"", DNS_RR_SRV, 120, rdata}});
  ASSERT_EQ(DNSC_decodeResponse(r.data(), int(r.size()), DNS_SUB_SRV, &d), DNS_ERR_OK);
  ASSERT_EQ(d.srvCount, 1);
  // Decoded names end in a dot, also when part of the name came through a pointer.
  EXPECT_STREQ(d.srv[0].target, "host.example.");
  EXPECT_EQ(d.srv[0].priority, 10);
  EXPECT_EQ(d.srv[0].weight, 20);
  EXPECT_EQ(d.srv[0].port, 5060);

  q = question("example", DNS_RR_NAPTR);
  r = dnstest::response(
      q, 0,
      {{"", DNS_RR_NAPTR, 90, dnstest::naptr(10, 50, "s", "SIPS+D2T", "", "_sips._tcp.example")}});
  ASSERT_EQ(DNSC_decodeResponse(r.data(), int(r.size()), DNS_SUB_NAPTR, &d), DNS_ERR_OK);
  ASSERT_EQ(d.naptr.count, 1);
  EXPECT_EQ(d.naptr.records[0].order, 10);
  EXPECT_STREQ(d.naptr.records[0].service.text, "SIPS+D2T");
  EXPECT_STREQ(d.naptr.records[0].replacement.text, "_sips._tcp.example.");
}

// First maps RCODEs to errors, then damages a good response in one place at a time. Each damaged
// copy must be refused as invalid.
TEST(DnsCodec, RcodesAndMalformedDatagrams)
{
  auto q = question("host.example", DNS_RR_A);
  struct {
    const char *what;
    Bytes data;
    DnsError error;
  } cases[] = {
      {"format error", dnstest::response(q, 1, {}), DNS_ERR_FORMAT},
      {"server failure", dnstest::response(q, 2, {}), DNS_ERR_SERVER_FAILURE},
      {"name error", dnstest::response(q, 3, {}), DNS_ERR_NAME},
      {"not implemented", dnstest::response(q, 4, {}), DNS_ERR_NOT_IMPLEMENTED},
      {"refused", dnstest::response(q, 5, {}), DNS_ERR_REFUSED},
      {"other rcode", dnstest::response(q, 9, {}), DNS_ERR_UNKNOWN},
      {"short", Bytes(11, 0), DNS_ERR_INVALID_RESPONSE},
  };
  for (auto &c : cases) {
    DnsDecoded d;
    EXPECT_EQ(DNSC_decodeResponse(c.data.data(), int(c.data.size()), DNS_SUB_A, &d), c.error)
        << c.what;
  }

  Bytes good = dnstest::response(q, 0, {{"", DNS_RR_A, 60, dnstest::a("10.0.0.1")}});
  // Works on a fresh copy for each call, so the damage of one check does not reach the next.
  auto mutate = [&](const std::function<void(Bytes &)> &fn) {
    Bytes b = good;
    fn(b);
    DnsDecoded d;
    return DNSC_decodeResponse(b.data(), int(b.size()), DNS_SUB_A, &d);
  };
  // "host.example" takes 1 + 4 + 1 + 7 + 1 = 14 bytes, so the answer record starts at offset 30.
  const size_t answer = 12 + 14 + 4; // header, question name, type and class
  EXPECT_EQ(mutate([](Bytes &b) { b[2] &= 0x7f; }), DNS_ERR_INVALID_RESPONSE); // not a response
  EXPECT_EQ(mutate([](Bytes &b) { b[2] |= 0x08; }), DNS_ERR_INVALID_RESPONSE); // opcode
  EXPECT_EQ(mutate([](Bytes &b) { b[5] = 2; }), DNS_ERR_INVALID_RESPONSE);     // QDCOUNT
  EXPECT_EQ(mutate([](Bytes &b) { b[7] = 2; }), DNS_ERR_INVALID_RESPONSE);     // answer missing
  EXPECT_EQ(mutate([&](Bytes &b) { b.resize(b.size() - 1); }), DNS_ERR_INVALID_RESPONSE);
  // The low byte of RDLENGTH follows a 2-byte pointer, type, class and the 4-byte TTL. At 5 it is
  // wrong for an A record and also runs past the end of the datagram.
  EXPECT_EQ(mutate([&](Bytes &b) { b[answer + 11] = 5; }), DNS_ERR_INVALID_RESPONSE); // RDLENGTH
  EXPECT_EQ(mutate([&](Bytes &b) {
              // The decoder must notice the loop; following such a pointer blindly would not end.
              b[answer] = 0xc0; // a pointer to itself
              b[answer + 1] = static_cast<uint8_t>(answer);
            }),
            DNS_ERR_INVALID_RESPONSE);
  // Points to offset 255, past the end of this 46-byte datagram.
  EXPECT_EQ(mutate([&](Bytes &b) { b[answer + 1] = 0xff; }), DNS_ERR_INVALID_RESPONSE);
  EXPECT_EQ(mutate([](Bytes &b) { b[12] = 0x40; }), DNS_ERR_INVALID_RESPONSE); // label type
}

// Stands in for the random source. The value taken from the front goes to the back, so the list
// repeats without end and {0} yields 0 on every draw; p must point to a non-empty vector.
uint32_t sequence(void *p)
{
  auto *v = static_cast<std::vector<uint32_t> *>(p);
  uint32_t r = v->front();
  v->erase(v->begin());
  v->push_back(r);
  return r;
}

std::string order(DnsSrvRecord *r, int n)
{
  std::string s;
  for (int i = 0; i < n; i++)
    s += std::string(r[i].target) + " ";
  return s;
}

// Feeds fixed draws to the sort so that the weighted choice becomes predictable. With weights 100
// and 300, c from 1 to 100 picks w100 and c from 101 to 400 picks w300.
TEST(DnsCodec, SrvOrderFollowsRfc2782)
{
  auto rec = [](uint16_t prio, uint16_t weight, const char *t) {
    DnsSrvRecord r{};
    r.priority = prio;
    r.weight = weight;
    g_strlcpy(r.target, t, sizeof r.target);
    return r;
  };
  // The lowest priority first; within one priority the draw picks by weight, and a weight
  // of 0 only once no positive weight is left.
  struct {
    // Values below 32768, scaled to the weights still left. A draw of 8000 gives c = 1 + 8000 *
    // 400 / 32768 = 98, within the first 100, so w100 leads.
    std::vector<uint32_t> draws;
    const char *expect;
  } const cases[] = {
      {{0}, "p5 w100 w300 w0 "},     // c = 1: the first positive weight
      {{32767}, "p5 w300 w100 w0 "}, // c = sum: the last
      {{8000, 32767}, "p5 w100 w300 w0 "},
      {{8200, 0}, "p5 w300 w100 w0 "}, // c = 1 + 8200 * 400 / 32768 = 101 > 100
  };
  for (const auto &c : cases) {
    DnsSrvRecord r[] = {rec(10, 0, "w0"), rec(10, 100, "w100"), rec(10, 300, "w300"),
                        rec(5, 7, "p5")};
    auto draws = c.draws;
    dnsSrvSort(r, 4, sequence, &draws);
    EXPECT_EQ(order(r, 4), c.expect);
  }
  // Only weight 0: received order.
  DnsSrvRecord z[] = {rec(1, 0, "a"), rec(1, 0, "b"), rec(0, 0, "c")};
  std::vector<uint32_t> any{123};
  dnsSrvSort(z, 3, sequence, &any);
  EXPECT_EQ(order(z, 3), "c a b ");
}

} // namespace
