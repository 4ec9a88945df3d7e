// dnsmasq as the DNS server of a test: started on a random loopback port with a zone given
// on its command line, authoritative for zuna.test, stopped by its pid.
#ifndef DNS_TESTS_DNSMASQ_PEER_H
#define DNS_TESTS_DNSMASQ_PEER_H

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "dns_test_server.h"
#include "kez_child_process.h"

namespace dnstest
{

// Runs a dnsmasq child for a test. start() must have returned true before addr() is of use, and
// log() shows the queries that dnsmasq has logged.
class Dnsmasq
{
public:
  bool start(const kez_test::TempDir &dir, const std::vector<std::string> &zone)
  {
    logPath_ = dir / "dnsmasq.log";
    // The port is free when picked but may be taken before dnsmasq binds it, so a child that does
    // not answer is stopped and another port tried, up to five times. A child that cannot be
    // started at all ends the attempts at once.
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = freeUdpPort();
      // -k keeps dnsmasq in the foreground, so the started process is the server itself; -C
      // /dev/null keeps the machine's own settings out of the test.
      std::vector<std::string> argv = {"dnsmasq",
                                       "-k",
                                       "--port=" + std::to_string(port_),
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "-C",
                                       "/dev/null",
                                       "--pid-file=",
                                       "--log-facility=-",
                                       "--log-queries",
                                       "--local=/zuna.test/",
                                       "--user=root",
                                       "--group=root"};
      argv.insert(argv.end(), zone.begin(), zone.end());
      if (!process_.start(argv, logPath_))
        return false;
      if (answers())
        return true;
      process_.stop();
    }
    return false;
  }
  void stop() { process_.stop(); }
  NetAddr addr() const
  {
    NetAddr a;
    NetAddr_initAsIPv4(&a, 0x7f000001u, port_, NET_PROTO_UDP);
    return a;
  }
  std::string log() const
  {
    std::ifstream f(logPath_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

private:
  // Binds to port 0, notes the port the kernel chose and releases it for dnsmasq to bind.
  static int freeUdpPort()
  {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
  }
  // Asks for the root's SOA until something answers (at most 5 s).
  bool answers()
  {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    // The probe is an A query for a name in the test zone. It is built as a response without
    // answers, which has the same layout as a query, and bytes 2 and 3 are then set to a query's
    // flags.
    Query q;
    q.id = 0x4242;
    q.name = "probe.zuna.test";
    q.type = 1;
    Bytes probe = response(q, 0, {});
    probe[2] = 0x01; // a query, recursion desired
    probe[3] = 0x00;
    bool ok = false;
    // 50 rounds of 100 ms make the 5 s; a child that has exited ends the wait early.
    for (int i = 0; i < 50 && !ok && process_.running(); i++) {
      sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        uint8_t buf[512];
        // A full 12-byte header is enough: whatever the RCODE, it shows that the server is up.
        ok = recv(fd, buf, sizeof buf, 0) >= 12;
      }
    }
    close(fd);
    return ok;
  }

  kez_test::ChildProcess process_;
  std::string logPath_;
  int port_ = 0;
};

} // namespace dnstest

#endif
