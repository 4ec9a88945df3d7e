// A tiny DNS server for the tests: a UDP socket on 127.0.0.1 that records every query and
// answers through a callback, and a builder of response datagrams written here from RFC 1035
// (not with the client's codec).
#ifndef DNS_TESTS_DNS_TEST_SERVER_H
#define DNS_TESTS_DNS_TEST_SERVER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netaddr.h"

namespace dnstest
{

using Bytes = std::vector<uint8_t>;

struct Query {
  uint16_t id = 0;
  std::string name; // dotted, without the trailing dot
  uint16_t type = 0;
  int sourcePort = 0;
};

struct RR {
  std::string name; // owner; "" for a pointer to the question's name
  uint16_t type;
  uint32_t ttl;
  Bytes rdata;
  uint16_t cls = 1;
};

Bytes name(const std::string &dotted);
Bytes a(const char *ipv4);
Bytes aaaa(const char *ipv6);
Bytes srv(uint16_t priority, uint16_t weight, uint16_t port, const std::string &target);
Bytes naptr(uint16_t order, uint16_t pref, const std::string &flags, const std::string &service,
            const std::string &regexp, const std::string &replacement);
// The response to a query (the question echoed), with an RCODE and answers.
Bytes response(const Query &q, int rcode, const std::vector<RR> &answers);
std::optional<Query> parseQuery(const Bytes &datagram);

class Server
{
public:
  using Responder = std::function<std::optional<Bytes>(const Query &)>;
  Server();
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  int port() const { return port_; }
  NetAddr addr() const;
  // Reads every pending query, records it and sends what the responder gives.
  void poll();
  Responder respond;
  std::vector<Query> queries;

private:
  int fd_ = -1;
  int port_ = 0;
};

} // namespace dnstest

#endif
