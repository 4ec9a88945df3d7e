// sip-request [--transport auto|tcp|tls|udp] [--dns IP:PORT] [--ca FILE]
//             [--user U --password P] [--timeout S] METHOD URI
//
// Sends one request through the SIP stack's transactions and transport (answering one
// challenge when credentials are given). Prints "dest PROTO IP:PORT" for each destination
// tried, then "final STATUS REASON" or "reject CAUSE". Exit status: 0 for a 2xx, 3 for another
// final response, 4 for a time-out, 5 for a transport rejection, 2 for bad arguments.
#include "sip_request.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "dns.h"
#include "sipauth.h"
#include "sipframe.h"
#include "sipintconfig.h"
#include "siptransmsgs.h"
#include "siptrnspmsgs.h"
#include "siputils.h"
#include "sockhandler.h"
#include "toolua_fsmtab.h"

// Sends one SIP request through the stack's state machines and turns the outcome into printed
// lines and an exit status. main fills the global g_tool, starts the machines on its own GLib
// context, sends a first message to the tool's user agent and turns the loop until the stage is
// kDone or the deadline passes. ToolUa_Active takes the replies and drives the steps in order: DNS
// configuration if a server was given, stack configuration, a listening port for udp, then the
// request. The handlers share g_tool, so an answer to a challenge keeps the Call-ID and tag of the
// first request.
extern const SpecOps SipTrnsp_specOps;
extern const SpecOps SipTrLay_specOps;
extern const SpecOps SipTrans_specOps;
extern const SpecOps DNS_specOps;
extern const SpecOps DNSC_specOps;

namespace
{

struct Options {
  std::string transport = "auto";
  std::string dns;
  std::string ca;
  std::string user;
  std::string password;
  int timeoutSecs = 40;
  std::string method;
  std::string uri;
};

// The stage lets ToolUa_Active ignore a configuration or listen reply that comes at the wrong
// moment, so the request is not sent twice. kDone is what ends the loop in main.
enum Stage { kStart, kDnsConfig, kStackConfig, kListen, kWaiting, kDone };

struct Tool {
  Options opt;
  Stage stage = kStart;
  int exitCode = 4;
  std::string localIp = "127.0.0.1";
  int udpPort = 0;
  bool bDns = false;
  // Destinations already printed; a repeated log line for the same one gives no second "dest"
  // line.
  std::set<std::string> destsSeen;
  // tag and callId are made once in main and stay the same for both requests, while branch is
  // replaced each time buildRequest runs.
  std::string branch, tag, callId;
  int cseq = 1;
  // Set at the first challenge, so that a second one is reported as the final response instead of
  // being answered again.
  bool bChallenged = false;
  SipAuthUser authUser;
  LCtx lctx;
  // Copy of the request sent last, kept because SIPAUTH_lctx_401 takes it together with the
  // challenge.
  std::unique_ptr<SipMsg> lastRequest;
} g_tool;

// The tool sends this id to itself to start, so that the first step already runs inside the
// handler with a valid FsmContext.
constexpr uint32_t kKickMsg = SIP_Config_Req;

void usage()
{
  fprintf(stderr, "usage: sip-request [--transport auto|tcp|tls|udp] [--dns IP:PORT] [--ca FILE]\n"
                  "                   [--user U --password P] [--timeout S] METHOD URI\n");
}

// Reads options as name and value pairs until an argument does not begin with "--"; exactly METHOD
// and URI must then be left. False makes main print the usage and exit with 2.
bool parseArgs(int argc, char **argv, Options *o)
{
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      return false;
    std::string v = argv[++i];
    if (a == "--transport") {
      if (v != "auto" && v != "tcp" && v != "tls" && v != "udp")
        return false;
      o->transport = v;
    } else if (a == "--dns") {
      // The address is parsed here just to check its form; the text is kept and parsed again when
      // the DNS configuration is sent.
      NetAddr n;
      if (!NetAddr_initFromStringWithPort(&n, v.c_str(), NET_PROTO_UDP))
        return false;
      o->dns = v;
    } else if (a == "--ca") {
      o->ca = v;
    } else if (a == "--user") {
      o->user = v;
    } else if (a == "--password") {
      o->password = v;
    } else if (a == "--timeout") {
      char *end = nullptr;
      long t = strtol(v.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "10s" leaves end at "s" and is
      // refused. An empty value gives 0 and fails the lower limit.
      if (!end || *end || t <= 0 || t > 3600)
        return false;
      o->timeoutSecs = int(t);
    } else {
      return false;
    }
  }
  if (argc - i != 2)
    return false;
  o->method = argv[i];
  o->uri = argv[i + 1];
  // User and password must be given together or not at all.
  if (o->user.empty() != o->password.empty())
    return false;
  for (char c : o->method)
    if (!isupper(static_cast<unsigned char>(c)))
      return false;
  // ACK gets no response and CANCEL refers to an earlier request, so neither can run here as a
  // single transaction.
  return !o->method.empty() && SipMsg_methodId(o->method.c_str()) >= 0 && o->method != "ACK" &&
         o->method != "CANCEL";
}

// The local address that reaches the target (the loopback when it cannot be told).
std::string localIpFor(const std::string &host)
{
  // A host name is not an IPv4 literal, so it takes the loopback answer here without a lookup.
  NetAddr t;
  if (!NetAddr_initFromIPv4String(&t, host.c_str(), 9, NET_PROTO_UDP))
    return "127.0.0.1";
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  std::string ip = "127.0.0.1";
  // connect on a datagram socket sends nothing; it makes the kernel choose a route and a source
  // address, which getsockname then reads back.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    char buf[INET_ADDRSTRLEN];
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf))
      ip = buf;
  }
  if (fd >= 0)
    close(fd);
  return ip;
}

// Binds to port 0 so that the kernel picks an unused port, and reads the number back. The socket
// is closed before returning so that the stack can bind the port itself. Returns 0 when a step
// fails.
int freeUdpPort(const std::string &ip)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

std::string hostOfUri(const std::string &uri)
{
  std::string h = uri.substr(uri.find(':') + 1);
  size_t at = h.find('@');
  if (at != std::string::npos)
    h = h.substr(at + 1);
  size_t end = h.find_first_of(":;?>");
  return h.substr(0, end);
}

void finish(int code)
{
  g_tool.exitCode = code;
  g_tool.stage = kDone;
}

// Sends the stack its configuration; the reply, SIP_Config_Cnf, is accepted because the stage is
// set to kStackConfig here.
void sendConfig(FsmContext *ctx)
{
  const Options &o = g_tool.opt;
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SIPIntConfig));
  auto *c = SipPayload<SIPIntConfig>(pBuf);
  // Clears the payload first, so that fields not set below are zero.
  memset(static_cast<void *>(c), 0, sizeof *c);
  c->uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  c->trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  c->trnspAddr = FsmAddr{FSMSPEC_SipTrnsp, 0};
  c->sockHandlerAddr = FsmAddr{FSMSPEC_SockHandler, 0};
  // main adds the DNS machines to its table just when a server was given; otherwise there is no
  // machine to address.
  c->dnsAddr = g_tool.bDns ? FsmAddr{FSMSPEC_DNS, 0} : FsmAddr{FSM_SPEC_NONE, -1};
  NetAddr_initFromString(&c->profile.ifAddrV4, g_tool.localIp.c_str(), -1, NET_PROTO_NONE);
  NetAddr_clear(&c->profile.ifAddrV6);
  c->profile.defaultTransport = o.transport == "tcp"   ? SIP_DEFAULT_TRNSP_TCP
                                : o.transport == "udp" ? SIP_DEFAULT_TRNSP_UDP
                                : o.transport == "tls" ? SIP_DEFAULT_TRNSP_TLS
                                                       : SIP_DEFAULT_TRNSP_AUTO;
  // auto does not rule TLS out, so it needs crypto support as tls does.
  c->bCryptoSupport = o.transport == "tls" || o.transport == "auto";
  // Without a CA file bTlsVerify keeps the zero from the memset.
  if (!o.ca.empty()) {
    g_strlcpy(c->trustedCaFile, o.ca.c_str(), sizeof c->trustedCaFile);
    c->bTlsVerify = 1;
  }
  c->connectTimeout = 5;
  c->bConnectTimeout = 1;
  fsm_sendMsg(ctx, SIP_Int_Config_Req, FSMSPEC_SipTrLay, 0, pBuf);
  g_tool.stage = kStackConfig;
}

// Asks the transport to listen on a local UDP port. The request has to wait for the reply, which
// comes back to the user agent through replyAddr.
void sendListen(FsmContext *ctx)
{
  g_tool.udpPort = freeUdpPort(g_tool.localIp);
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTrnspListenReq));
  auto *l = SipPayload<SipTrnspListenReq>(pBuf);
  memset(static_cast<void *>(l), 0, sizeof *l);
  for (auto &a : l->addrs)
    NetAddr_clear(&a);
  NetAddr_initFromString(&l->addrs[0], g_tool.localIp.c_str(), g_tool.udpPort, NET_PROTO_UDP);
  l->replyAddr = FsmAddr{FSMSPEC_SipUa, 0};
  fsm_sendMsg(ctx, SipTrnsp_Open_Listen_Req, FSMSPEC_SipTrnsp, 0, pBuf);
  g_tool.stage = kListen;
}

// Writes the request as text and lets the stack's own decoder turn it into a SipMsg. pChallenge
// serves just as a flag: the authorization data comes from g_tool.lctx, which SIPAUTH_lctx_401
// must have filled before. Returns nullptr when the text does not decode to a complete message or
// the authorization cannot be added.
std::unique_ptr<SipMsg> buildRequest(const SipMsg *pChallenge)
{
  const Options &o = g_tool.opt;
  char rnd[32];
  SIPUTILS_makeTag(rnd, sizeof rnd);
  // RFC 3261 requires this prefix on a branch. A new random part makes the request that answers a
  // challenge a transaction of its own.
  g_tool.branch = std::string("z9hG4bK") + rnd;
  std::string user = o.user.empty() ? "sip-request" : o.user;
  std::string aor = "sip:" + user + "@" + hostOfUri(o.uri);
  std::string text = o.method + " " + o.uri +
                     " SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP " +
                     g_tool.localIp + ";branch=" + g_tool.branch +
                     "\r\n"
                     "Max-Forwards: 70\r\n"
                     "From: <" +
                     aor + ">;tag=" + g_tool.tag +
                     "\r\n"
                     "To: <" +
                     (o.method == "REGISTER" ? aor : o.uri) +
                     ">\r\n"
                     "Call-ID: " +
                     g_tool.callId +
                     "\r\n"
                     "CSeq: " +
                     std::to_string(g_tool.cseq) + " " + o.method +
                     "\r\n"
                     "Contact: <sip:" +
                     user + "@" + g_tool.localIp +
                     ">\r\n"
                     "Content-Length: 0\r\n\r\n";
  auto m = std::make_unique<SipMsg>();
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m.get());
  uint32_t rem = 0;
  if (SipPartialDecoder_process(d.get(), text.data(), uint32_t(text.size()), false, &rem) !=
      SIP_PARTIAL_COMPLETE)
    return nullptr;
  if (pChallenge && !SIPAUTH_Msg_addAuth(m.get(), &g_tool.lctx.header))
    return nullptr;
  return m;
}

// Builds a request and hands it to the transaction layer. On false nothing was sent and the stage
// is unchanged, so the caller must report the failure and finish.
bool sendRequest(FsmContext *ctx, const SipMsg *pChallenge)
{
  auto m = buildRequest(pChallenge);
  if (!m)
    return false;
  g_tool.lastRequest = std::make_unique<SipMsg>();
  SipMsg_copy(g_tool.lastRequest.get(), m.get());
  MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(SipTransMsg));
  auto *t = SipPayload<SipTransMsg>(pBuf);
  memset(static_cast<void *>(t), 0, sizeof(SipTransMsg));
  t->transId = -1;
  t->tuCookie = 1;
  // Both addresses are left clear: the tool names no destination, and onLog reports those the
  // stack tries.
  NetAddr_clear(&t->remote);
  NetAddr_clear(&t->local);
  SipMsg_copy(&t->msg, m.get());
  t->bSecure = 0;
  t->bVerified = 0;
  t->profileIndex = 0;
  fsm_sendMsg(ctx, SIPTrans_Req, FSMSPEC_SipTrLay, 0, pBuf);
  g_tool.stage = kWaiting;
  return true;
}

// Prints the response and ends the run: 204 gives exit status 0, 404 gives 3.
void onFinal(const SipMsg *pMsg)
{
  int status = SipMsg_statusCode(pMsg);
  const char *reason = SipMsg_reasonPhrase(pMsg);
  printf("final %d %s\n", status, reason ? reason : "");
  finish(status >= 200 && status < 300 ? 0 : 3);
}

// The stack's destination lines, seen through its log.
void onLog(const gchar *, GLogLevelFlags, const gchar *pMessage, gpointer)
{
  const char *p = strstr(pMessage, ") Destination ");
  if (!p || strncmp(pMessage, "SipTrnsp(tid=", 13) != 0)
    return;
  std::string d = p + strlen(") Destination ");
  if (g_tool.destsSeen.insert(d).second) {
    printf("dest %s\n", d.c_str());
    fflush(stdout);
  }
}

} // namespace

// Handles each message sent to the user agent. Every reply either starts the next step or calls
// finish; unknown ids are ignored.
void ToolUa_Active(FsmContext *ctx)
{
  void *d = ctx->pMsg ? MsgBuf_getData(ctx->pMsg) : nullptr;
  switch (ctx->msgId) {
  case kKickMsg:
    // DNS is configured before the stack, and sendConfig then waits for DNS_Config_Cnf.
    if (g_tool.bDns) {
      MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(DnsConfig));
      auto *c = static_cast<DnsConfig *>(MsgBuf_getData(pBuf));
      memset(static_cast<void *>(c), 0, sizeof *c);
      NetAddr_initFromStringWithPort(&c->servers[0], g_tool.opt.dns.c_str(), NET_PROTO_UDP);
      c->serverCount = 1;
      c->protocol = DNS_PROTO_IPV4;
      fsm_sendMsg(ctx, DNS_Config_Req, FSMSPEC_DNS, 0, pBuf);
      g_tool.stage = kDnsConfig;
    } else {
      sendConfig(ctx);
    }
    return;
  case DNS_Config_Cnf:
    sendConfig(ctx);
    return;
  case DNS_Config_Rej:
    printf("reject %d\n", SIPTRNSP_CAUSE_DNS_FAILED);
    finish(5);
    return;
  case SIP_Config_Cnf:
    if (g_tool.stage != kStackConfig)
      return;
    // UDP needs its listening port first; the other transports send the request at once.
    if (g_tool.opt.transport == "udp")
      sendListen(ctx);
    else if (!sendRequest(ctx, nullptr)) {
      fprintf(stderr, "sip-request: the request cannot be built\n");
      finish(2);
    }
    return;
  case SipTrnsp_Open_Listen_Resp:
    if (g_tool.stage == kListen && !sendRequest(ctx, nullptr)) {
      fprintf(stderr, "sip-request: the request cannot be built\n");
      finish(2);
    }
    return;
  case SIPTrans_Cnf:
    onFinal(&static_cast<SipTransMsg *>(d)->msg);
    return;
  case SIPTrans_Auth_Challenge: {
    // One challenge is answered when credentials were given.
    auto *a = static_cast<SipTransAuthChallenge *>(d);
    // The challenge must go into lctx and cseq must rise before the new request is built. A
    // request with CSeq 1 that gets a 401 is sent again with CSeq 2. If there are no credentials,
    // or a step fails, the challenge itself is printed as the final response and the exit status
    // is 3.
    if (!g_tool.opt.user.empty() && !g_tool.bChallenged) {
      g_tool.bChallenged = true;
      if (SIPAUTH_lctx_401(&a->response, &g_tool.authUser, &g_tool.lctx, nullptr,
                           g_tool.lastRequest.get())) {
        g_tool.cseq++;
        if (sendRequest(ctx, &a->response))
          return;
      }
    }
    onFinal(&a->response);
    return;
  }
  case SIPTrans_Rej: {
    int32_t cause = static_cast<SipTransRej *>(d)->cause;
    printf("reject %d\n", cause);
    finish(cause == SIPTRNSP_CAUSE_TIMEOUT ? 4 : 5);
    return;
  }
  default:
    return;
  }
}

int main(int argc, char **argv)
{
  if (!parseArgs(argc, argv, &g_tool.opt)) {
    usage();
    return 2;
  }
  // Line buffering lets a test that reads through a pipe see each line as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SipMsg_setDecodeWarnings(false);
  g_tool.bDns = !g_tool.opt.dns.empty();
  std::string host = hostOfUri(g_tool.opt.uri);
  g_tool.localIp =
      localIpFor(g_tool.bDns ? g_tool.opt.dns.substr(0, g_tool.opt.dns.rfind(':')) : host);
  SIPAUTH_initUser(&g_tool.authUser);
  SIPAUTH_lctx_init(&g_tool.lctx);
  if (!g_tool.opt.user.empty() &&
      !SIPAUTH_setCredentials(&g_tool.authUser, g_tool.opt.user.c_str(),
                              g_tool.opt.password.c_str(), host.c_str())) {
    fprintf(stderr, "sip-request: the credentials do not fit\n");
    return 2;
  }
  if (!g_tool.opt.user.empty()) {
    // Digest takes its user from the credential table; entry 0 serves every realm.
    SipAuthCredential table[SIPAUTH_NUM_CREDENTIALS] = {};
    table[0].used = 1;
    g_strlcpy(table[0].user, g_tool.opt.user.c_str(), sizeof table[0].user);
    g_strlcpy(table[0].password, g_tool.opt.password.c_str(), sizeof table[0].password);
    // g_strlcpy cuts a long value silently, so the lengths are compared too. A length equal to the
    // field size is already too long, because the closing zero needs a place.
    if (g_tool.opt.user.size() >= sizeof table[0].user ||
        g_tool.opt.password.size() >= sizeof table[0].password ||
        !SIPAUTH_setCredentialTable(&g_tool.authUser, table)) {
      fprintf(stderr, "sip-request: the credentials do not fit\n");
      return 2;
    }
  }
  char buf[64];
  SIPUTILS_makeTag(buf, sizeof buf);
  g_tool.tag = buf;
  SIPUTILS_makeTag(buf, sizeof buf);
  g_tool.callId = std::string(buf) + "@" + g_tool.localIp;

  g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), onLog, nullptr);
  GMainContext *context = g_main_context_new();
  // The table is exactly large enough: five machines, two more with DNS, and the closing
  // FSM_SPEC_NONE entry.
  static FsmCfgEntry cfg[8];
  int n = 0;
  cfg[n++] = {
      FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}};
  cfg[n++] = {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}};
  cfg[n++] = {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}};
  cfg[n++] = {FSMSPEC_SipTrans, &SipTrans_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 25}};
  cfg[n++] = {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}};
  if (g_tool.bDns) {
    cfg[n++] = {FSMSPEC_DNS, &DNS_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}};
    cfg[n++] = {FSMSPEC_DNSC, &DNSC_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 25}};
  }
  cfg[n++] = {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}};
  if (!fsm_start(cfg, context)) {
    fprintf(stderr, "sip-request: the protocol runtime does not start\n");
    return 5;
  }
  // onLog depends on the transport's trace lines, so tracing is raised before the request starts.
  fsm_setSpecTrace("SipTrnsp", 2);
  // Lets pending start-up events run before the first message is sent.
  for (int i = 0; i < 50; i++)
    g_main_context_iteration(context, FALSE);
  sys_sendFarMsg(kKickMsg, FSMSPEC_SipUa, 0, FSMSPEC_SipUa, 0, nullptr);
  // The monotonic clock counts microseconds, so 40 seconds become 40000000.
  gint64 end = g_get_monotonic_time() + gint64(g_tool.opt.timeoutSecs) * 1000000;
  while (g_tool.stage != kDone) {
    if (g_get_monotonic_time() > end) {
      printf("reject %d\n", SIPTRNSP_CAUSE_TIMEOUT);
      g_tool.exitCode = 4;
      break;
    }
    // The iteration does not block, so the deadline is checked even when nothing happens; the
    // short sleep keeps an idle loop from using a full processor.
    if (!g_main_context_iteration(context, FALSE))
      g_usleep(1000);
  }
  // The machines run on this context, so they are stopped before it is released.
  fsm_stop();
  g_main_context_unref(context);
  return g_tool.exitCode;
}
