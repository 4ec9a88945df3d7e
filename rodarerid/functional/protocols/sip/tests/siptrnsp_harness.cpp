#include "siptrnsp_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harnessdns_fsmtab.h"
#include "harnessreg_fsmtab.h"
#include "harnessupper_fsmtab.h"
#include "sipframe.h"
#include "sockhandler.h"
#include "siptrnsp_fsmtab.h"
#include "siptrnsp_test_support.h"

#include "kez_test_time.h"

// Static because the state handlers are free functions with no fixture to reach; SetUp clears
// them, so no record carries over between tests.
std::vector<TRec> SipTrnspTest::upper;
std::vector<TRec> SipTrnspTest::reg;
std::vector<std::string> SipTrnspTest::dnsQueries;
std::vector<uint16_t> SipTrnspTest::dnsTypes;
std::map<std::string, DnsAnswer> SipTrnspTest::dnsAnswers;

namespace
{

constexpr uint32_t kRunMsg = SIP_Log_Cmd;
// Copy of the fixture's t0_, so that record(), which has no fixture, can stamp times relative to
// the end of SetUp.
uint32_t g_t0 = 0;

std::string encode(const SipMsg *m)
{
  std::vector<char> buf(1 << 16);
  Stream s;
  Stream_initString(&s, buf.data(), int(buf.size()));
  return SipMsg_encode(m, &s) ? std::string(buf.data(), size_t(Stream_getLength(&s))) : "";
}

TRec record(FsmContext *ctx)
{
  TRec r{ctx->msgId, fsm_getTimeMs() - g_t0, ctx->ind, {}, {}};
  if (!ctx->pMsg)
    return r;
  void *d = MsgBuf_getData(ctx->pMsg);
  const uint8_t *p = static_cast<const uint8_t *>(d);
  // Bytes are copied so the record outlasts the handler; the copy is shallow, so pointers inside a
  // payload still point where they did.
  r.payload.assign(p, p + ctx->pMsg->size);
  if (ctx->msgId == SipTrnsp_Recv_Msg_Ind)
    r.sip = encode(&static_cast<SipTrnspRecvMsgInd *>(d)->msg);
  return r;
}

bool runIfAsked(FsmContext *ctx)
{
  if (ctx->msgId != kRunMsg || !ctx->pMsg || ctx->pMsg->size != sizeof(void *))
    return false;
  // The payload holds the address of a std::function, not the function itself, so the sender has
  // to keep it alive until it has run.
  auto *fn = *static_cast<std::function<void(FsmContext *)> **>(MsgBuf_getData(ctx->pMsg));
  (*fn)(ctx);
  return true;
}

// *pPort is read and written: 0 lets the kernel choose, and the port really bound comes back
// through getsockname. On failure it returns -1 and leaves *pPort as it was.
int boundSocket(int type, int *pPort, const char *ip = "127.0.0.1")
{
  int fd = socket(AF_INET, type | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(uint16_t(*pPort));
  if (fd < 0)
    return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *pPort = ntohs(a.sin_port);
  return fd;
}

} // namespace

UdpPeer::UdpPeer()
{
  fd_ = boundSocket(SOCK_DGRAM, &port_);
}

UdpPeer::~UdpPeer()
{
  if (fd_ >= 0)
    ::close(fd_);
}

std::string UdpPeer::recv(int *pFromPort)
{
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n =
      recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
  if (n <= 0)
    return "";
  if (pFromPort)
    *pFromPort = ntohs(from.sin_port);
  return std::string(buf, size_t(n));
}

void UdpPeer::sendTo(int port, const std::string &data)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

TcpListener::TcpListener(const char *ip)
{
  fd_ = boundSocket(SOCK_STREAM, &port_, ip);
  if (fd_ >= 0)
    listen(fd_, 16);
}

TcpListener::~TcpListener()
{
  close();
}

void TcpListener::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

int TcpListener::accept()
{
  return fd_ < 0 ? -1 : accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
}

// Reads until the socket would block, closes or fails. *pClosed is set but not cleared, so the
// caller starts it at false; bytes that came before the close are still returned.
std::string readSome(int fd, bool *pClosed)
{
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    // A close with bytes left unread reaches the peer as a reset.
    if ((n == 0 || (n < 0 && errno == ECONNRESET)) && pClosed)
      *pClosed = true;
    break;
  }
  return out;
}

// Retries at once when the socket buffer is full, without iterating the test's context, so data
// meant for the transport should fit the socket buffers. MSG_NOSIGNAL turns a write to a closed
// peer into a false return instead of a SIGPIPE.
bool writeAll(int fd, const std::string &data)
{
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN)
      continue;
    if (n <= 0)
      return false;
    off += size_t(n);
  }
  return true;
}

int peerPortOf(int fd)
{
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return -1;
  return ntohs(a.sin_port);
}

ClosedTcpPort::ClosedTcpPort(int port, const char *ip)
{
  // Another test of the suite may hold a well-known port for a while.
  gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(10000) * 1000;
  for (;;) {
    int p = port;
    fd_ = boundSocket(SOCK_STREAM, &p, ip);
    if (fd_ >= 0) {
      port_ = p;
      return;
    }
    if (g_get_monotonic_time() > end)
      return;
    g_usleep(100 * 1000);
  }
}

ClosedTcpPort::~ClosedTcpPort()
{
  if (fd_ >= 0)
    ::close(fd_);
}

void HarnessUpper_Active(FsmContext *ctx)
{
  if (!runIfAsked(ctx))
    SipTrnspTest::upper.push_back(record(ctx));
}

void HarnessReg_Active(FsmContext *ctx)
{
  SipTrnspTest::reg.push_back(record(ctx));
}

// Answers from dnsAnswers: a name not listed is rejected with DNS_ERR_NAME, a listed error with
// that error, bSilent gives no reply, and otherwise the addresses go back. The query is logged
// before that choice, so silent ones can be counted too.
void HarnessDns_Active(FsmContext *ctx)
{
  if (ctx->msgId != DNS_HostByName_Req)
    return;
  auto *q = static_cast<DnsHostByNameReq *>(MsgBuf_getData(ctx->pMsg));
  SipTrnspTest::dnsQueries.push_back(q->name);
  SipTrnspTest::dnsTypes.push_back(q->queryType);
  auto found = SipTrnspTest::dnsAnswers.find(q->name);
  if (found != SipTrnspTest::dnsAnswers.end() && found->second.bSilent)
    return;
  if (found == SipTrnspTest::dnsAnswers.end() || found->second.error != DNS_ERR_OK) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameRej));
    auto *r = static_cast<DnsHostByNameRej *>(MsgBuf_getData(pBuf));
    r->requester = q->requester;
    r->queryId = q->queryId;
    r->error = found == SipTrnspTest::dnsAnswers.end() ? DNS_ERR_NAME : found->second.error;
    fsm_sendMsg(ctx, DNS_HostByName_Rej, ctx->srcSpec, ctx->srcInd, pBuf);
    return;
  }
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsHostByNameCnf));
  auto *c = static_cast<DnsHostByNameCnf *>(MsgBuf_getData(pBuf));
  // Zeroing sets hits to 0, which the loop then uses as the next free index; the script must not
  // list more addresses than addrs holds.
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->requester = q->requester;
  c->queryId = q->queryId;
  for (const std::string &a : found->second.addrs) {
    NetAddr &n = c->addrs[c->hits++];
    if (!NetAddr_initFromStringWithPort(&n, a.c_str(), NET_PROTO_NONE))
      NetAddr_initFromString(&n, a.c_str(), -1, NET_PROTO_NONE);
  }
  fsm_sendMsg(ctx, DNS_HostByName_Cnf, ctx->srcSpec, ctx->srcInd, pBuf);
}

void SipTrnspTest::SetUp()
{
  upper.clear();
  reg.clear();
  dnsQueries.clear();
  dnsTypes.clear();
  dnsAnswers.clear();
  context_ = g_main_context_new();
  fsm_useManualClock(true);
  ASSERT_TRUE(fsm_start(siptrnspSpecies(true), context_));
  settle(20);
  t0_ = g_t0 = fsm_getTimeMs();
}

void SipTrnspTest::TearDown()
{
  if (!context_)
    return;
  fsm_stop();
  fsm_useManualClock(false);
  g_main_context_unref(context_);
}

SIPIntConfig SipTrnspTest::config(int defaultTransport, int tcpPort, bool bCrypto)
{
  SIPIntConfig c = siptrnspConfig("127.0.0.1", defaultTransport);
  c.profile.sipPort = tcpPort;
  c.profile.tlsPort = 0;
  c.bCryptoSupport = bCrypto;
  c.connectTimeout = 5;
  c.bConnectTimeout = 1;
  return c;
}

void SipTrnspTest::configure(const SIPIntConfig &cfg)
{
  // Counting the confirmations first lets this be called again in one test: it waits for one more,
  // not for a first.
  size_t before = up(SIP_Config_Cnf).size();
  inUpper([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof cfg);
    memcpy(MsgBuf_getData(pBuf), &cfg, sizeof cfg);
    fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipTrnsp, 0, pBuf);
  });
  ASSERT_TRUE(pump([&] { return up(SIP_Config_Cnf).size() > before; }));
}

int SipTrnspTest::openUdp(int tcpPort)
{
  int port;
  {
    UdpPeer probe; // a free port, given back at once
    port = probe.port();
  }
  size_t before = up(SipTrnsp_Open_Listen_Resp).size();
  inUpper([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspListenReq));
    *SipPayload<SipTrnspListenReq>(pBuf) = siptrnspListen("127.0.0.1", port, tcpPort);
    fsm_sendMsg(ctx, SipTrnsp_Open_Listen_Req, FSMSPEC_SipTrnsp, 0, pBuf);
  });
  EXPECT_TRUE(pump([&] { return up(SipTrnsp_Open_Listen_Resp).size() > before; }));
  auto r = up(SipTrnsp_Open_Listen_Resp).back()->as<SipTrnspListenResp>();
  EXPECT_TRUE(r->inUse[0]);
  return port;
}

void SipTrnspTest::inUpper(const std::function<void(FsmContext *)> &fn)
{
  bool done = false;
  std::function<void(FsmContext *)> wrap = [&](FsmContext *ctx) {
    fn(ctx);
    done = true;
  };
  std::function<void(FsmContext *)> *pw = &wrap;
  MsgBuf *pBuf = sys_getBuf(FsmAddr{FSMSPEC_SipTrLay, 0}, sizeof pw);
  memcpy(MsgBuf_getData(pBuf), &pw, sizeof pw);
  ASSERT_TRUE(sys_sendFarMsg(kRunMsg, FSMSPEC_SipTrLay, 0, FSMSPEC_SipTrLay, 0, pBuf));
  ASSERT_TRUE(pump([&] { return done; }));
  settle(5);
}

void SipTrnspTest::send(const std::string &text, int32_t transId, bool bSecureOnly)
{
  auto m = parseSipText(text);
  inUpper([&](FsmContext *ctx) {
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspSendMsgReq));
    auto *r = SipPayload<SipTrnspSendMsgReq>(pBuf);
    r->transId = transId;
    r->tuCookie = 5;
    r->retransCount = 0;
    r->bSecureOnly = bSecureOnly;
    SipMsg_copy(&r->msg, m.get());
    r->profileIndex = 0;
    fsm_sendMsg(ctx, SipTrnsp_Send_Msg_Req, FSMSPEC_SipTrnsp, 0, pBuf);
  });
}

void SipTrnspTest::toTrnsp(uint32_t msgId, const void *pPayload, size_t size)
{
  inUpper([&](FsmContext *ctx) {
    MsgBuf *pBuf = nullptr;
    if (pPayload) {
      pBuf = fsm_getBuf(ctx, uint32_t(size));
      memcpy(MsgBuf_getData(pBuf), pPayload, size);
    }
    fsm_sendMsg(ctx, msgId, FSMSPEC_SipTrnsp, 0, pBuf);
  });
}

// The predicate is tested before the first iteration, so a condition already met returns at once.
// The limit runs on real time; the test clock stands still here.
bool SipTrnspTest::pump(const std::function<bool()> &pred, int timeoutMs)
{
  gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(timeoutMs) * 1000;
  while (!pred()) {
    if (g_get_monotonic_time() > end)
      return false;
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(500);
  }
  return true;
}

void SipTrnspTest::settle(int ms)
{
  gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < end)
    if (!g_main_context_iteration(context_, FALSE))
      g_usleep(500);
}

// Moves in steps with the last one shortened: 2500 ms with the default step goes 1000, 1000, 500.
// The context is drained after a step, so ready work is done before the clock moves on. The step
// must not be 0, or the loop would not end.
void SipTrnspTest::advance(uint32_t ms, uint32_t step)
{
  for (uint32_t t = 0; t < ms; t += step) {
    fsm_advanceClock(std::min(step, ms - t));
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
}

// The pointers lead into upper, which may move its elements when another message is recorded; use
// them before iterating the context again.
std::vector<const TRec *> SipTrnspTest::up(uint32_t msgId) const
{
  std::vector<const TRec *> v;
  for (const TRec &r : upper)
    if (r.msgId == msgId)
      v.push_back(&r);
  return v;
}

uint32_t SipTrnspTest::now() const
{
  return fsm_getTimeMs() - t0_;
}
