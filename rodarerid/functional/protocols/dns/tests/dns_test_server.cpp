/*
 * Builds DNS messages byte by byte in wire format and serves them from a loopback UDP socket. The
 * rdata builders return plain byte vectors that go into RR records, and response() wraps those
 * behind a header and the echoed question. In the other direction, poll() drains the socket, hands
 * each datagram to parseQuery(), appends what parses to the query list and then asks the responder
 * callback for a reply. The server has no thread of its own, so nothing is received or answered
 * until a caller runs poll().
 */
#include "dns_test_server.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dnstest
{

namespace
{

void put16(Bytes &b, uint16_t v)
{
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v)
{
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

void append(Bytes &b, const Bytes &more)
{
  b.insert(b.end(), more.begin(), more.end());
}

} // namespace

// Writes a length byte before each label and a zero byte at the end: "a.b" becomes 1 'a' 1 'b' 0.
// An empty string gives the lone zero of the root, and one trailing dot changes nothing.
Bytes name(const std::string &dotted)
{
  Bytes b;
  size_t pos = 0;
  while (pos < dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string::npos)
      dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - pos));
    b.insert(b.end(), dotted.begin() + static_cast<long>(pos),
             dotted.begin() + static_cast<long>(dot));
    pos = dot + 1;
  }
  b.push_back(0);
  return b;
}

Bytes a(const char *ipv4)
{
  Bytes b(4);
  inet_pton(AF_INET, ipv4, b.data());
  return b;
}

Bytes aaaa(const char *ipv6)
{
  Bytes b(16);
  inet_pton(AF_INET6, ipv6, b.data());
  return b;
}

Bytes srv(uint16_t priority, uint16_t weight, uint16_t port, const std::string &target)
{
  Bytes b;
  put16(b, priority);
  put16(b, weight);
  put16(b, port);
  append(b, name(target));
  return b;
}

Bytes naptr(uint16_t order, uint16_t pref, const std::string &flags, const std::string &service,
            const std::string &regexp, const std::string &replacement)
{
  Bytes b;
  put16(b, order);
  put16(b, pref);
  for (const std::string *s : {&flags, &service, &regexp}) {
    // NAPTR carries these three as character-strings: one length byte, then the text without a
    // terminator.
    b.push_back(static_cast<uint8_t>(s->size()));
    b.insert(b.end(), s->begin(), s->end());
  }
  append(b, name(replacement));
  return b;
}

Bytes response(const Query &q, int rcode, const std::vector<RR> &answers)
{
  Bytes b;
  put16(b, q.id);
  // 0x8180 sets the response, recursion desired and recursion available bits; the RCODE fills the
  // low four bits, so RCODE 3 gives 0x8183.
  put16(b, static_cast<uint16_t>(0x8180 | (rcode & 0xf)));
  put16(b, 1);
  put16(b, static_cast<uint16_t>(answers.size()));
  put16(b, 0);
  put16(b, 0);
  append(b, name(q.name));
  put16(b, q.type);
  put16(b, 1);
  for (const RR &rr : answers) {
    if (rr.name.empty()) {
      b.push_back(0xc0); // the question's name at offset 12
      b.push_back(12);
    } else {
      append(b, name(rr.name));
    }
    put16(b, rr.type);
    put16(b, rr.cls);
    put32(b, rr.ttl);
    put16(b, static_cast<uint16_t>(rr.rdata.size()));
    append(b, rr.rdata);
  }
  return b;
}

std::optional<Query> parseQuery(const Bytes &d)
{
  // 17 bytes is the smallest query: a 12-byte header, a one-byte root name, and type and class.
  if (d.size() < 17)
    return std::nullopt;
  Query q;
  q.id = static_cast<uint16_t>((d[0] << 8) | d[1]);
  size_t pos = 12;
  while (pos < d.size() && d[pos] != 0) {
    size_t n = d[pos];
    if (pos + 1 + n > d.size())
      return std::nullopt;
    if (!q.name.empty())
      q.name += '.';
    q.name.append(reinterpret_cast<const char *>(&d[pos + 1]), n);
    pos += 1 + n;
  }
  // pos stands on the name's closing zero; that byte plus type and class must still fit.
  if (pos + 5 > d.size())
    return std::nullopt;
  q.type = static_cast<uint16_t>((d[pos + 1] << 8) | d[pos + 2]);
  return q;
}

Server::Server()
{
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is 0, so the kernel picks a free one, which getsockname() then reads back.
  bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

Server::~Server()
{
  if (fd_ >= 0)
    close(fd_);
}

NetAddr Server::addr() const
{
  NetAddr addr;
  NetAddr_initAsIPv4(&addr, 0x7f000001u, port_, NET_PROTO_UDP);
  return addr;
}

void Server::poll()
{
  for (;;) {
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    // The socket is non-blocking, so an empty queue ends the loop here instead of hanging the
    // test.
    if (n <= 0)
      return;
    auto q = parseQuery(Bytes(buf, buf + n));
    if (!q)
      continue;
    q->sourcePort = ntohs(from.sin_port);
    queries.push_back(*q);
    // The query is already recorded, so a server without a responder plays a silent one.
    if (!respond)
      continue;
    if (auto out = respond(*q))
      sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr *>(&from), len);
  }
}

} // namespace dnstest
