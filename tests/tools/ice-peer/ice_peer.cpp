// ice-peer --role controlling|controlled --local-sdp OUT --remote-sdp IN
//          [--turn HOST:PORT --turn-user U --turn-pass P] [--timeout-ms N] [--linger-ms M]
//
// Opens an RTP and an RTCP socket on 127.0.0.1 through the connection handler (each with a
// relay when asked), writes its SDP to OUT, waits for the peer's SDP in IN and runs the ICE
// process. On completion prints "completed COMP LOCAL REMOTE TYPE" for components 1 and 2 and
// "role controlling|controlled" (the role it ended in), sends one datagram over each
// component, and exits 0 after M ms; prints "failed" and exits 1 when ICE fails or N ms pass.
// Every non-STUN datagram received prints "data COMP BYTES". Exit 2 on bad arguments. With a
// relay the peer is offered only the relayed candidates. ICE_PEER_LOG=1 shows the protocol
// log on standard error.
#include "ice_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <vector>

#include "connhandler.h"
#include "icefsm.h"
#include "icefsm_fsmtab.h"
#include "icepeerreq_fsmtab.h"

extern const SpecOps connhandler_specOps;

namespace
{

struct Options {
  std::string role;
  std::string localSdp;
  std::string remoteSdp;
  std::string turn;
  std::string turnUser;
  std::string turnPass;
  int timeoutMs = 10000;
  int lingerMs = 2000;
};

struct Alloc {
  bool done = false;
  bool failed = false;
  std::vector<TurnAllocResult> results;
};
Alloc g_alloc;

void usage()
{
  fprintf(stderr, "usage: ice-peer --role controlling|controlled --local-sdp OUT --remote-sdp IN "
                  "[--turn HOST:PORT --turn-user U --turn-pass P] [--timeout-ms N] "
                  "[--linger-ms M]\n");
}

bool parseInt(const char *p, int *pOut)
{
  char *end = nullptr;
  long v = strtol(p, &end, 10);
  if (!p[0] || *end || v < 0 || v > 3600000)
    return false;
  *pOut = int(v);
  return true;
}

bool parse(int argc, char **argv, Options *o)
{
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc)
      return false;
    const char *v = argv[++i];
    if (a == "--role")
      o->role = v;
    else if (a == "--local-sdp")
      o->localSdp = v;
    else if (a == "--remote-sdp")
      o->remoteSdp = v;
    else if (a == "--turn")
      o->turn = v;
    else if (a == "--turn-user")
      o->turnUser = v;
    else if (a == "--turn-pass")
      o->turnPass = v;
    else if (a == "--timeout-ms") {
      if (!parseInt(v, &o->timeoutMs))
        return false;
    } else if (a == "--linger-ms") {
      if (!parseInt(v, &o->lingerMs))
        return false;
    } else
      return false;
  }
  return (o->role == "controlling" || o->role == "controlled") && !o->localSdp.empty() &&
         !o->remoteSdp.empty() && (o->turn.empty() || !o->turnUser.empty());
}

void onAlloc(void *, const TurnAllocResult *pList)
{
  g_alloc.done = true;
  g_alloc.failed = pList == nullptr;
  for (const TurnAllocResult *p = pList; p; p = p->pNext)
    g_alloc.results.push_back(*p);
}

void onData(void *, int32_t, int32_t connId, const uint8_t *, uint32_t len)
{
  printf("data %d %u\n", connId % 2 == 0 ? 1 : 2, len);
  fflush(stdout);
}

// An even port with its odd neighbour free on loopback.
int freeEvenPort()
{
  for (int tries = 0; tries < 200; tries++) {
    int base = 20000 + 2 * g_random_int_range(0, 15000);
    bool ok = true;
    for (int p = base; p <= base + 1 && ok; p++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
    }
    if (ok)
      return base;
  }
  return -1;
}

void iterate(GMainContext *ctx, int ms)
{
  gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  do {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_usleep(1000);
  } while (g_get_monotonic_time() < end);
}

std::string candidateLine(int n, int comp, const std::string &addrPort, const char *type)
{
  std::string ip = addrPort.substr(0, addrPort.rfind(':'));
  std::string port = addrPort.substr(addrPort.rfind(':') + 1);
  int32_t t = strcmp(type, "host") == 0 ? SDP_CAND_HOST : SDP_CAND_RELAY;
  return "a=candidate:" + std::to_string(n) + " " + std::to_string(comp) + " UDP " +
         std::to_string(ICELIB_calculatePriority(t, uint32_t(comp))) + " " + ip + " " + port +
         " typ " + type + "\r\n";
}

// The SDP of RTP and RTCP with the candidates of each list in order (host, then relayed); the
// first address is the default.
std::string buildSdp(const std::vector<std::string> &host, const std::vector<std::string> &relay,
                     const ICE_MEDIA_STREAM &creds)
{
  const std::vector<std::string> &first = host.empty() ? relay : host;
  std::string ip = first[0].substr(0, first[0].rfind(':'));
  std::string port = first[0].substr(first[0].rfind(':') + 1);
  std::string rtcp = first[1].substr(first[1].rfind(':') + 1);
  std::string s = "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip +
                  "\r\nt=0 0\r\nm=audio " + port + " RTP/AVP 0\r\na=rtcp:" + rtcp +
                  "\r\na=ice-ufrag:" + creds.ufrag + "\r\na=ice-pwd:" + creds.passwd + "\r\n";
  int n = 1;
  for (size_t i = 0; i < host.size(); i++)
    s += candidateLine(n++, int(i) + 1, host[i], "host");
  for (size_t i = 0; i < relay.size(); i++)
    s += candidateLine(n++, int(i) + 1, relay[i], "relay");
  return s;
}

bool writeAtomically(const std::string &path, const std::string &text)
{
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!(f << text))
      return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

bool readFile(const std::string &path, std::string *pOut)
{
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *pOut = ss.str();
  return true;
}

void toIce(uint32_t msgId, const void *p = nullptr, size_t size = 0)
{
  MsgBuf *pBuf = nullptr;
  if (p) {
    pBuf = sys_getBuf(FsmAddr{FSMSPEC_SipTest, 0}, uint32_t(size));
    memcpy(MsgBuf_getData(pBuf), p, size);
    SipBlock_copyRange(p, size, MsgBuf_getData(pBuf));
  }
  sys_sendFarMsg(msgId, FSMSPEC_ice_fsm, 0, FSMSPEC_SipTest, 0, pBuf);
}

IceFsmData *iceData()
{
  SysGlobalData *rt = sys_getGlobalData();
  SpecDesc *d = rt ? sys_getSpecDesc(rt, FSMSPEC_ice_fsm) : nullptr;
  return d && d->pInst ? static_cast<IceFsmData *>(d->pInst[0].pInstData) : nullptr;
}

const char *typeName(int32_t t)
{
  switch (t) {
  case SDP_CAND_HOST:
    return "host";
  case SDP_CAND_SRFLX:
    return "srflx";
  case SDP_CAND_RELAY:
    return "relay";
  case SDP_CAND_PRFLX:
    return "prflx";
  default:
    return "none";
  }
}

std::string addrText(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  return NetAddr_toString(&a, buf, sizeof buf, true) ? buf : "--";
}

int run(const Options &o)
{
  GMainContext *ctx = g_main_context_new();
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_ice_fsm, &ice_fsm_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTest, &SipTest_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  if (!fsm_start(cfg, ctx)) {
    fprintf(stderr, "ice-peer: the protocol runtime did not start\n");
    return 1;
  }
  for (int i = 0; i < 2000 && (!connhandler_instance() || !iceData()); i++)
    iterate(ctx, 1);
  // The runtime's start sets up the log modules afresh.
  if (getenv("ICE_PEER_LOG"))
    yv_log_setLevel(yv_log_getModule("icefsm"), 7);
  int rc = 1;
  gint64 deadline = g_get_monotonic_time() + gint64(o.timeoutMs) * 1000;
  auto timeLeft = [&] { return g_get_monotonic_time() < deadline; };
  connhandler_config("127.0.0.1", o.turn.c_str(), o.turnUser.c_str(), o.turnPass.c_str());
  int base = freeEvenPort();
  ConnCallbacks cbs{onAlloc, onData};
  if (base < 0 || !connhandler_allocate_turn_socket(nullptr, &cbs, 1, 2, base, base + 1)) {
    printf("failed\n");
    fsm_stop();
    g_main_context_unref(ctx);
    return 1;
  }
  while (!g_alloc.done && timeLeft())
    iterate(ctx, 5);
  std::vector<std::string> host, relay;
  // Relays may complete in any order: RTP is the even port.
  std::sort(g_alloc.results.begin(), g_alloc.results.end(),
            [](const TurnAllocResult &a, const TurnAllocResult &b) { return a.connId < b.connId; });
  for (const TurnAllocResult &r : g_alloc.results) {
    connhandler_set_data_cb(nullptr, 1, r.connId, onData);
    host.push_back("127.0.0.1:" + std::to_string(r.connId));
    relay.push_back(r.relayed);
  }
  bool haveRelay = relay.size() == 2 && !relay[0].empty() && !relay[1].empty();
  if (g_alloc.failed || host.size() != 2 || (!o.turn.empty() && !haveRelay)) {
    fprintf(stderr, "ice-peer: sockets%s not allocated\n", o.turn.empty() ? "" : " or relays");
    printf("failed\n");
  } else {
    ICE_MEDIA_STREAM creds;
    NetAddr h;
    NetAddr_initFromIPv4StringWithPort(&h, host[0].c_str(), NET_PROTO_UDP);
    ICELIB_initLocalMediaStream(&creds, 1, 0, &h, nullptr, nullptr, nullptr, nullptr, nullptr);
    // With a relay the peer is offered only the relayed candidates; the ICE process gets the
    // host ones first, as a call's own SDP has them, so each candidate names its socket.
    std::string local = buildSdp(host, o.turn.empty() ? std::vector<std::string>() : relay, creds);
    std::string offered = o.turn.empty() ? local : buildSdp({}, relay, creds);
    std::string remote;
    if (!writeAtomically(o.localSdp, offered)) {
      fprintf(stderr, "ice-peer: cannot write %s\n", o.localSdp.c_str());
    } else {
      while (timeLeft() &&
             (!readFile(o.remoteSdp, &remote) || remote.find("m=") == std::string::npos))
        iterate(ctx, 10);
    }
    if (!remote.empty()) {
      toIce(ICE_Allocate_Req);
      auto l = std::make_unique<ICE_SET_LOCAL_SDP>();
      memset(static_cast<void *>(l.get()), 0, sizeof *l);
      SipBody_setText(&l->sdp, local.data(), uint32_t(local.size()));
      l->controlling = o.role == "controlling";
      toIce(ICE_Set_Local_Sdp, l.get(), sizeof *l);
      auto r = std::make_unique<ICE_SET_REMOTE_SDP>();
      SipBody_setText(&r->sdp, remote.data(), uint32_t(remote.size()));
      toIce(ICE_Set_Remote_Sdp, r.get(), sizeof *r);
      toIce(ICE_Start);
    }
    IceFsmData *d = iceData();
    while (timeLeft() && !remote.empty() && d->ice.iceState != ICELIB_COMPLETED &&
           d->ice.iceState != ICELIB_FAILED)
      iterate(ctx, 5);
    if (d->ice.iceState == ICELIB_COMPLETED) {
      const ICE_REMOTE_LINE *line = ICELIB_getActiveRemoteCandidates(&d->ice, 0);
      for (uint32_t comp = 1; comp <= 2; comp++) {
        const ICE_CANDIDATE *c = ICELIB_getNominatedLocalCandidate(&d->ice, 0, comp);
        std::string remoteAddr = "--";
        for (int k = 0; line && k < line->count; k++)
          if (uint32_t(line->entries[k].componentId) == comp)
            remoteAddr = addrText(line->entries[k].addr);
        printf("completed %u %s %s %s\n", comp, c ? addrText(c->addr).c_str() : "--",
               remoteAddr.c_str(), c ? typeName(c->type) : "none");
        if (c) {
          std::string payload = "zuna-ice-peer " + o.role + " " + std::to_string(comp);
          connhandler_udp_send_to(int32_t(c->userValue), remoteAddr.c_str(),
                                  reinterpret_cast<const uint8_t *>(payload.data()),
                                  uint32_t(payload.size()));
        }
      }
      printf("role %s\n", d->ice.iceControlling ? "controlling" : "controlled");
      fflush(stdout);
      iterate(ctx, o.lingerMs);
      rc = 0;
    } else {
      printf("failed\n");
    }
  }
  fflush(stdout);
  fsm_stop();
  g_main_context_unref(ctx);
  return rc;
}

} // namespace

void IcePeer_Active(FsmContext *) {}

int main(int argc, char **argv)
{
  Options o;
  // ICE_PEER_LOG=1 shows the protocol log on standard error.
  if (getenv("ICE_PEER_LOG")) {
    g_log_set_handler(
        "SIP", GLogLevelFlags(G_LOG_LEVEL_MASK),
        [](const gchar *, GLogLevelFlags, const gchar *pText, gpointer) {
          fprintf(stderr, "%s\n", pText);
        },
        nullptr);
  }
  if (!parse(argc, argv, &o)) {
    usage();
    return 2;
  }
  return run(o);
}
