/*
 * Drives two ICE agents against each other in memory. Agent installs callbacks that append what
 * the library sends to its public vectors, and FakeNet reads those vectors from a stored position,
 * finds the target in its route table and calls the other agent's incoming functions. Those calls
 * can append more records, so a step repeats until both vectors are read to the end. Media for
 * both agents must be registered with setMedia before stepping, because a check with an unknown
 * source or destination address is dropped. Shrinking a checks or responses vector between steps
 * would leave the stored positions past its end.
 */
#include "icelib_testutil.h"

#include <cstring>

namespace icetest
{

NetAddr addr(const char *pIp, int port)
{
  NetAddr a;
  NetAddr_initFromIPv4String(&a, pIp, port, NET_PROTO_UDP);
  return a;
}

std::string text(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  if (a.type == NETADDR_TYPE_UNSET || !NetAddr_toString(&a, buf, sizeof buf, true))
    return "--";
  return buf;
}

// Fields not set here are zero. With a tick of 20 ms, the 15 s keep-alive interval spans 750
// ticks.
IcelibConfig Agent::defaultConfig()
{
  IcelibConfig c{};
  c.tickIntervalMs = 20;
  c.keepAliveIntervalS = 15;
  c.maxCheckListPairs = 40;
  c.logLevel = ICELIB_LOG_DEBUG;
  return c;
}

// Every callback gets this as its user pointer, so an Agent has to stay at its address while its
// instance is in use; a moved or copied-out object would not receive the records.
Agent::Agent(const IcelibConfig *pConfig) : inst_(new IcelibInstance)
{
  IcelibConfig c = pConfig ? *pConfig : defaultConfig();
  ICELIB_setup(inst_.get(), &c);
  ICELIB_setSendCheckCallback(
      inst_.get(),
      [](void *u, const NetAddr *pDest, const NetAddr *pSrc, uint32_t uv1, uint32_t uv2,
         uint32_t comp, bool useRelay, const char *pUser, const char *pPass, uint32_t prio,
         bool useCand, bool ctrl, uint64_t tie, IcelibTransactionId id) {
        Agent *a = static_cast<Agent *>(u);
        // Addresses and strings are copied into the record, so it stays valid after the callback
        // returns. The tick is read at this moment, which lets tests measure the spacing of
        // checks.
        a->checks.push_back(SentCheck{*pDest, *pSrc, uv1, uv2, comp, useRelay, pUser, pPass, prio,
                                      useCand, ctrl, tie, id, a->ice()->tickCount});
      },
      this);
  ICELIB_setSendResponseCallback(
      inst_.get(),
      [](void *u, uint32_t uv1, uint32_t uv2, uint16_t comp, const NetAddr *pDest,
         const NetAddr *pSrc, const NetAddr *pMapped, uint16_t code, IcelibTransactionId id,
         bool viaRelay, const char *pUser, const char *pPass) {
        static_cast<Agent *>(u)->responses.push_back(
            SentResp{uv1, uv2, comp, *pDest, *pSrc, *pMapped, code, id, viaRelay, pUser, pPass});
      },
      this);
  ICELIB_setCompleteCallback(
      inst_.get(),
      [](void *u, uint32_t uv1, bool ctrl, bool failed) {
        Agent *a = static_cast<Agent *>(u);
        a->completions.push_back(Completion{uv1, ctrl, failed, a->ice()->tickCount});
      },
      this);
  ICELIB_setKeepAliveCallback(
      inst_.get(),
      [](void *u, uint32_t uv1, uint32_t, uint32_t idx) {
        static_cast<Agent *>(u)->keepAlives.emplace_back(uv1, idx);
      },
      this);
  ICELIB_setCancelCheckCallback(
      inst_.get(),
      [](void *u, uint32_t, IcelibTransactionId id) {
        static_cast<Agent *>(u)->cancels.push_back(id);
      },
      this);
  ICELIB_setPasswordCallback(
      inst_.get(),
      [](void *u, uint32_t, uint32_t, const char *pPass) {
        static_cast<Agent *>(u)->passwords.emplace_back(pPass);
      },
      this);
  // Installed last, with the configured level as its minimum. Lines written before this point do
  // not reach logs.
  ICELIB_setLogCallback(
      inst_.get(),
      [](void *u, int, const char *pText) { static_cast<Agent *>(u)->logs.emplace_back(pText); },
      this, c.logLevel);
}

// Searches everything logged since construction, so a line from an earlier phase still matches;
// use a new Agent to tell phases apart.
bool Agent::logged(const std::string &needle) const
{
  for (const std::string &l : logs)
    if (l.find(needle) != std::string::npos)
      return true;
  return false;
}

// Port 5000 yields host addresses 5000 and 5001 and also becomes the user value, by which
// callbacks identify the stream. Streams beyond ICE_MAX_MEDIA are left out.
ICE_MEDIA makeMedia(const std::vector<StreamAddrs> &streams, uint32_t uv2)
{
  ICE_MEDIA m;
  SML_clearIceMedia(&m);
  for (size_t i = 0; i < streams.size() && i < ICE_MAX_MEDIA; i++) {
    const StreamAddrs &s = streams[i];
    NetAddr h1 = addr(s.hostIp.c_str(), s.port), h2 = addr(s.hostIp.c_str(), s.port + 1);
    NetAddr x1, x2, r1, r2;
    bool rflx = !s.rflxIp.empty(), relay = !s.relayIp.empty();
    if (rflx) {
      x1 = addr(s.rflxIp.c_str(), s.rflxPort);
      x2 = addr(s.rflxIp.c_str(), s.rflxPort + 1);
    }
    if (relay) {
      r1 = addr(s.relayIp.c_str(), s.relayPort);
      r2 = addr(s.relayIp.c_str(), s.relayPort + 1);
    }
    // Absent addresses are passed as null, because x1 to r2 are not initialized in that case.
    ICELIB_initLocalMediaStream(&m.streams[i], uint32_t(s.port), uv2, &h1, &h2,
                                rflx ? &x1 : nullptr, rflx ? &x2 : nullptr, relay ? &r1 : nullptr,
                                relay ? &r2 : nullptr);
    NetAddr_copy(&m.streams[i].defaultAddr, &h1);
    m.numberOfICEMediaLines++;
  }
  return m;
}

// Credentials and candidates are kept as they are, so the peer sees the ufrag and password the
// local agent uses.
ICE_MEDIA asRemote(const ICE_MEDIA &local)
{
  ICE_MEDIA r = local;
  for (int i = 0; i < r.numberOfICEMediaLines; i++)
    NetAddr_copy(&r.streams[i].defaultAddr, &r.streams[i].candidates[0].addr);
  return r;
}

// Keeps pointers only, so both agents must outlive the net. Agent a has index 0 and b index 1 in
// nat, allow and setMedia.
FakeNet::FakeNet(Agent &a, Agent &b) : agents_{&a, &b} {}

void FakeNet::setMedia(int i, const ICE_MEDIA &m)
{
  for (int s = 0; s < m.numberOfICEMediaLines; s++) {
    const ICE_MEDIA_STREAM &st = m.streams[s];
    for (int c = 0; c < st.numberOfCandidates; c++) {
      const ICE_CANDIDATE &cand = st.candidates[c];
      Route r{i, cand.type, cand.addr, cand.addr};
      if (cand.type != SDP_CAND_HOST)
        for (int h = 0; h < st.numberOfCandidates; h++)
          if (st.candidates[h].type == SDP_CAND_HOST &&
              st.candidates[h].componentId == cand.componentId)
            r.socket = st.candidates[h].addr;
      routes_.push_back(r);
    }
  }
}

// The first match wins, so routes added by a later setMedia call do not replace older ones with
// the same address. The pointer is valid only until routes_ grows.
const FakeNet::Route *FakeNet::route(const NetAddr &a) const
{
  for (const Route &r : routes_) {
    char x[NETADDR_STRLEN], y[NETADDR_STRLEN];
    NetAddr_toString(&r.addr, x, sizeof x, true);
    NetAddr_toString(&a, y, sizeof y, true);
    if (strcmp(x, y) == 0)
      return &r;
  }
  return nullptr;
}

void FakeNet::deliverChecks(int i, size_t fromIndex)
{
  Agent *from = agents_[i];
  for (size_t k = fromIndex; k < from->checks.size(); k++) {
    SentCheck c = from->checks[k];
    // Recorded before any drop rule, with the addresses as the sender knows them; the response is
    // later handed back with exactly these.
    flights_.push_back(Flight{i, c.transId, c.dest, c.src});
    const Route *dst = route(c.dest);
    const Route *src = route(c.src);
    if (dropAll || !dst || !src || dst->agent == i)
      continue;
    if (allow && !allow(i, src->type, dst->type))
      continue;
    // Only direct checks pass the NAT. One sent through a relay keeps its source, since the peer
    // sees the relay's address.
    NetAddr seen = c.src;
    if (!c.useRelay)
      for (const auto &m : nat[i])
        if (m.first == text(c.src))
          seen = m.second;
    IcelibBindingRequest req{};
    g_strlcpy(req.ufragPair, c.user.c_str(), sizeof req.ufragPair);
    req.peerPriority = c.priority;
    req.useCandidate = c.useCandidate;
    req.iceControlling = c.controlling;
    req.iceControlled = !c.controlling;
    req.tieBreaker = c.tieBreaker;
    req.transactionId = c.transId;
    req.source = seen;
    // The receiver is told the socket the packet arrived on, not the address it was sent to; for a
    // relayed destination that address goes into relayedAddr.
    req.destination = dst->socket;
    req.fromRelay = dst->type == SDP_CAND_RELAY;
    if (req.fromRelay)
      req.relayedAddr = dst->addr;
    else
      NetAddr_clear(&req.relayedAddr);
    req.componentId = uint16_t(c.componentId);
    ICELIB_incommingBindingRequest(agents_[dst->agent]->ice(), &req);
  }
}

void FakeNet::deliverResponses(int j, size_t fromIndex)
{
  Agent *from = agents_[j];
  for (size_t k = fromIndex; k < from->responses.size(); k++) {
    SentResp r = from->responses[k];
    if (dropAll || !respond)
      continue;
    // The transaction id leads back to the check, whose sender must be the other agent. The allow
    // rule is not asked again: a path that carried the check also carries its answer.
    for (const Flight &f : flights_)
      if (f.from != j && memcmp(f.transId.octet, r.transId.octet, ICELIB_TRANSID_SIZE) == 0) {
        ICELIB_incommingBindingResponse(agents_[f.from]->ice(), r.code, r.transId, &f.dest, &f.src,
                                        &r.mapped);
        break;
      }
  }
}

void FakeNet::step()
{
  ICELIB_tick(agents_[0]->ice());
  ICELIB_tick(agents_[1]->ice());
  bool moved = true;
  while (moved) {
    moved = false;
    for (int i = 0; i < 2; i++) {
      size_t nc = agents_[i]->checks.size();
      if (nc > checkSeen_[i]) {
        size_t from = checkSeen_[i];
        // Moving the position first is sound because a delivery calls only into the other agent,
        // so the vector being read does not grow meanwhile. Dropped records count as read too, so
        // clearing dropAll later does not bring them back.
        checkSeen_[i] = nc;
        deliverChecks(i, from);
        moved = true;
      }
      size_t nr = agents_[i]->responses.size();
      if (nr > respSeen_[i]) {
        size_t from = respSeen_[i];
        respSeen_[i] = nr;
        deliverResponses(i, from);
        moved = true;
      }
    }
  }
}

// A failed completion counts as well, and one per agent is enough. Since completions are kept,
// this stays true through a later restart unless the test clears them.
bool FakeNet::done() const
{
  return !agents_[0]->completions.empty() && !agents_[1]->completions.empty();
}

// Returns 0 if both agents had already concluded. A result equal to maxSteps can mean either
// outcome, so check done() as well.
int FakeNet::runUntilDone(int maxSteps)
{
  int n = 0;
  while (n < maxSteps && !done()) {
    step();
    n++;
  }
  return n;
}

} // namespace icetest
