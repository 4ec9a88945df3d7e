// The transport with the real socket handler on loopback, on the test clock, between
// stand-ins for the transaction layer (species SipTrLay), the DNS client (species DNS) and
// registration (species SipReg). Peers are plain sockets of the test.
#ifndef SIP_TESTS_SIPTRNSP_HARNESS_H
#define SIP_TESTS_SIPTRNSP_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns.h"
#include "fsm.h"
#include "sipintconfig.h"
#include "sip_text_test.h"
#include "sipmsg.h"
#include "siptrnspmsgs.h"

struct HarnessData {
  StateJob job;
};
void HarnessUpper_Active(FsmContext *ctx);
void HarnessDns_Active(FsmContext *ctx);
void HarnessReg_Active(FsmContext *ctx);

struct TRec {
  uint32_t msgId;
  uint32_t atMs;
  int32_t dstInd;
  std::vector<uint8_t> payload;
  std::string sip; // the SIP message it carries, encoded
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

// A scripted DNS answer: addresses ("ip:port" or "ip"), or an error.
struct DnsAnswer {
  std::vector<std::string> addrs;
  DnsError error = DNS_ERR_OK;
  bool bSilent = false; // never answered
};

// Loopback peers.
class UdpPeer
{
public:
  UdpPeer();
  ~UdpPeer();
  int port() const { return port_; }
  // Next datagram and its sender port, "" when none is there.
  std::string recv(int *pFromPort = nullptr);
  void sendTo(int port, const std::string &data);

private:
  int fd_ = -1;
  int port_ = 0;
};

class TcpListener
{
public:
  explicit TcpListener(const char *ip = "127.0.0.1");
  ~TcpListener();
  int port() const { return port_; }
  int accept(); // a connected descriptor or -1
  void close();

private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP port bound but never listened on: connections to it are refused, and no other
// program on the machine can take it while it is held. A fixed port that is busy is waited
// for; port() is 0 when it never came free.
class ClosedTcpPort
{
public:
  explicit ClosedTcpPort(int port = 0, const char *ip = "127.0.0.1");
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort &) = delete;
  ClosedTcpPort &operator=(const ClosedTcpPort &) = delete;
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads what is there on a connected descriptor; "" when nothing; *pClosed on EOF.
std::string readSome(int fd, bool *pClosed = nullptr);
bool writeAll(int fd, const std::string &data);
int peerPortOf(int fd);

class SipTrnspTest : public ::testing::Test
{
public:
  static std::vector<TRec> upper;
  static std::vector<TRec> reg;
  static std::vector<std::string> dnsQueries;
  static std::vector<uint16_t> dnsTypes;
  static std::map<std::string, DnsAnswer> dnsAnswers;

protected:
  void SetUp() override;
  void TearDown() override;
  // A configuration: the interface 127.0.0.1, a TCP listener on tcpPort (0: none).
  SIPIntConfig config(int defaultTransport = SIP_DEFAULT_TRNSP_TCP, int tcpPort = 0,
                      bool bCrypto = false);
  void configure(const SIPIntConfig &cfg);
  // Opens a UDP listener (and TCP when tcpPort) on 127.0.0.1; returns the UDP port.
  int openUdp(int tcpPort = 0);
  void inUpper(const std::function<void(FsmContext *)> &fn);
  void send(const std::string &text, int32_t transId = 1, bool bSecureOnly = false);
  void toTrnsp(uint32_t msgId, const void *pPayload = nullptr, size_t size = 0);
  // Iterates the context until pred holds (real time, for sockets).
  bool pump(const std::function<bool()> &pred, int timeoutMs = 3000);
  void settle(int ms = 50);
  // Moves the test clock on, iterating the sockets between steps.
  void advance(uint32_t ms, uint32_t step = 1000);
  std::vector<const TRec *> up(uint32_t msgId) const;
  uint32_t now() const;

  GMainContext *context_ = nullptr;
  uint32_t t0_ = 0;
};

#endif
