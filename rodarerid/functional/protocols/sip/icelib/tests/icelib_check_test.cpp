// Checks, requests, responses, nomination and conclusion: two agents over a fake network
// driven tick by tick, and single agents fed by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "icelib_testutil.h"
#include "icelibpriv.h"

using namespace icetest;

namespace
{

// Two complete agents joined by one network, ready to run: the constructor has already exchanged
// the candidates, so a test only adjusts the network rules or tie-breakers before driving the
// ticks.
struct Session {
  Agent a, b;
  // Members are initialised in declaration order, so a and b must stay above the network that is
  // built from them.
  FakeNet net{a, b};
  ICE_MEDIA ma, mb;

  // The two roles are set independently, so a test can start both sides controlling or both
  // controlled and provoke a role conflict.
  Session(const std::vector<StreamAddrs> &sa, const std::vector<StreamAddrs> &sb,
          bool aControlling = true, bool bControlling = false)
  {
    ma = makeMedia(sa, 1);
    mb = makeMedia(sb, 2);
    net.setMedia(0, ma);
    net.setMedia(1, mb);
    // The remote view is crossed over: agent a is given b's media and agent b is given a's. Each
    // agent gets its own candidates before those of its peer.
    ICE_MEDIA ra = asRemote(mb), rb = asRemote(ma);
    EXPECT_TRUE(ICELIB_addLocalCandidates(a.ice(), &ma, true, aControlling));
    EXPECT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &ra, true, false));
    EXPECT_TRUE(ICELIB_addLocalCandidates(b.ice(), &mb, true, bControlling));
    EXPECT_TRUE(ICELIB_addRemoteCandidates(b.ice(), &rb, true, false));
  }
};

// A missing nomination becomes the text "none", so a failed expectation prints readable text
// instead of dereferencing null.
std::string nominatedLocal(Agent &x, uint32_t stream, uint32_t comp)
{
  const ICE_CANDIDATE *c = ICELIB_getNominatedLocalCandidate(x.ice(), stream, comp);
  return c ? text(c->addr) : "none";
}

// The line holds entries for several components, so the wanted one is searched by its componentId,
// not by index. A missing line and a missing component both give "none".
std::string activeRemote(Agent &x, uint32_t stream, uint32_t comp)
{
  const ICE_REMOTE_LINE *l = ICELIB_getActiveRemoteCandidates(x.ice(), stream);
  if (!l)
    return "none";
  for (int i = 0; i < l->count; i++)
    if (uint32_t(l->entries[i].componentId) == comp)
      return text(l->entries[i].addr);
  return "none";
}

// Both agents concluded on the same pair for every component of the stream.
void expectSamePairs(Agent &a, Agent &b, uint32_t stream)
{
  for (uint32_t comp = 1; comp <= 2; comp++) {
    EXPECT_EQ(activeRemote(b, stream, comp), nominatedLocal(a, stream, comp)) << comp;
    EXPECT_EQ(activeRemote(a, stream, comp), nominatedLocal(b, stream, comp)) << comp;
  }
}

// The map starts each tick's counter at 0, so the first check in a tick counts to 1 and passes,
// while a second one in the same tick counts to 2 and fails.
void expectOneCheckPerTick(const Agent &x)
{
  std::map<uint32_t, int> perTick;
  for (const SentCheck &c : x.checks)
    EXPECT_EQ(++perTick[c.tick], 1) << "tick " << c.tick;
}

// Checks are scanned in the order they were recorded. The result 0 means that no check carried the
// flag; it cannot be mistaken for a real tick, because the first tick is number 1.
uint32_t firstUseCandidateTick(const Agent &x)
{
  for (const SentCheck &c : x.checks)
    if (c.useCandidate)
      return c.tick;
  return 0;
}

// The three address and port couples are host, reflexive and relayed. Component 1 uses the given
// port and component 2 the next one, so this host has 5000 and 5001.
const StreamAddrs kHostA{"10.0.0.1", 5000, "", 0, "", 0};
const StreamAddrs kHostB{"10.0.0.2", 6000, "", 0, "", 0};

TEST(IcelibChecks, HostHostNominatedWithin250ms)
{
  Session s({kHostA}, {kHostB});
  s.net.runUntilDone(300);
  ASSERT_EQ(s.a.completions.size(), 1u);
  ASSERT_EQ(s.b.completions.size(), 1u);
  EXPECT_FALSE(s.a.completions[0].failed);
  EXPECT_FALSE(s.b.completions[0].failed);
  EXPECT_TRUE(s.a.completions[0].controlling);
  EXPECT_FALSE(s.b.completions[0].controlling);
  // A tick stands for 20 ms, so the limit of 250 ms allows completion up to tick 12 (240 ms); tick
  // 13 would be 260 ms.
  EXPECT_LE(s.a.completions[0].tick * 20, 250u);
  EXPECT_LE(s.b.completions[0].tick * 20, 250u);
  EXPECT_EQ(s.a.ice()->iceState, ICELIB_COMPLETED);
  EXPECT_EQ(nominatedLocal(s.a, 0, 1), "10.0.0.1:5000");
  EXPECT_EQ(nominatedLocal(s.a, 0, 2), "10.0.0.1:5001");
  expectSamePairs(s.a, s.b, 0);
  expectOneCheckPerTick(s.a);
  expectOneCheckPerTick(s.b);
  // Only the controlling side nominates.
  EXPECT_GT(firstUseCandidateTick(s.a), 0u);
  EXPECT_EQ(firstUseCandidateTick(s.b), 0u);
  // Checks carry the ufrags in the peer's order and the peer's password.
  const SentCheck &c = s.a.checks.front();
  EXPECT_EQ(c.user, std::string(s.mb.streams[0].ufrag) + ":" + s.ma.streams[0].ufrag);
  EXPECT_EQ(c.passwd, s.mb.streams[0].passwd);
  // The priority sent is that of a peer-reflexive candidate, not of the host candidate the check
  // leaves from: a peer that does not know the source address gives this value to the candidate it
  // discovers.
  EXPECT_EQ(c.priority, ICELIB_calculatePriority(SDP_CAND_PRFLX, c.componentId));
  // A check is keyed with the password of the side that receives it, and the answer with the
  // password of the side that sends it, so a's responses carry a's own password.
  EXPECT_EQ(s.a.responses.front().passwd, s.ma.streams[0].passwd);
  // No password reaches a log line.
  for (const Agent *x : {&s.a, &s.b})
    for (const std::string &l : x->logs) {
      EXPECT_EQ(l.find(s.ma.streams[0].passwd), std::string::npos) << l;
      EXPECT_EQ(l.find(s.mb.streams[0].passwd), std::string::npos) << l;
    }
}

TEST(IcelibChecks, ReflexiveHostNominatedFrom250ms)
{
  Session s({{"10.0.0.1", 5000, "192.0.2.1", 6000, "", 0}}, {{"10.0.0.2", 7000, "", 0, "", 0}});
  s.net.nat[0] = {{"10.0.0.1:5000", addr("192.0.2.1", 6000)},
                  {"10.0.0.1:5001", addr("192.0.2.1", 6001)}};
  // A sits behind its NAT: its host addresses cannot be reached from outside.
  s.net.allow = [](int from, int32_t, int32_t remoteType) {
    return from == 0 || remoteType != SDP_CAND_HOST;
  };
  s.net.runUntilDone(300);
  ASSERT_EQ(s.a.completions.size(), 1u);
  ASSERT_EQ(s.b.completions.size(), 1u);
  EXPECT_FALSE(s.a.completions[0].failed);
  // Nomination of a reflexive pair is held back for 250 ms, so the earliest tick that fits is 13
  // (260 ms). The bound of 400 ms below puts the last at 19 (380 ms).
  EXPECT_GE(firstUseCandidateTick(s.a) * 20, 250u);
  EXPECT_LT(firstUseCandidateTick(s.a) * 20, 400u);
  EXPECT_EQ(nominatedLocal(s.a, 0, 1), "192.0.2.1:6000");
  EXPECT_EQ(ICELIB_getNominatedLocalCandidate(s.a.ice(), 0, 1)->type, SDP_CAND_SRFLX);
  expectSamePairs(s.a, s.b, 0);
}

TEST(IcelibChecks, RelayRelayNominatedFrom1s)
{
  Session s({{"10.0.0.1", 5000, "", 0, "198.51.100.1", 7000}},
            {{"10.0.0.2", 6000, "", 0, "198.51.100.2", 8000}});
  s.net.allow = [](int, int32_t localType, int32_t remoteType) {
    // Both ends must be relayed, so host pairs and mixed pairs get no answer and the relay pair is
    // the only kind left to nominate.
    return localType == SDP_CAND_RELAY && remoteType == SDP_CAND_RELAY;
  };
  s.net.runUntilDone(300);
  ASSERT_EQ(s.a.completions.size(), 1u);
  ASSERT_EQ(s.b.completions.size(), 1u);
  EXPECT_FALSE(s.b.completions[0].failed);
  // A relayed pair has to wait longer than a reflexive one: the two bounds admit ticks 50 (1000
  // ms) to 59 (1180 ms).
  EXPECT_GE(firstUseCandidateTick(s.a) * 20, 1000u);
  EXPECT_LT(firstUseCandidateTick(s.a) * 20, 1200u);
  EXPECT_EQ(nominatedLocal(s.a, 0, 1), "198.51.100.1:7000");
  EXPECT_EQ(nominatedLocal(s.b, 0, 2), "198.51.100.2:8001");
  EXPECT_EQ(ICELIB_getActiveRemoteType(s.a.ice(), 0, 1), SDP_CAND_RELAY);
  expectSamePairs(s.a, s.b, 0);
  // Relayed checks go out through the relay.
  for (const SentCheck &c : s.a.checks)
    EXPECT_EQ(c.useRelay, c.src.port == addr("198.51.100.1", 7000).port ||
                              c.src.port == addr("198.51.100.1", 7001).port);
}

// At tick 250 exactly 5000 ms have passed, which is not yet over the limit; tick 251 makes 5020 ms
// and fails. The loop goes on to tick 300, so the single completion also shows that the failure is
// reported once and not on every later tick.
TEST(IcelibChecks, NoAnswerFailsAfter5s)
{
  Session s({kHostA}, {kHostB});
  s.net.dropAll = true;
  for (int i = 0; i < 300; i++)
    s.net.step();
  for (Agent *x : {&s.a, &s.b}) {
    ASSERT_EQ(x->completions.size(), 1u);
    EXPECT_TRUE(x->completions[0].failed);
    EXPECT_EQ(x->completions[0].tick, 251u); // the first tick past 5000 ms
    EXPECT_TRUE(x->logged("ICE failed (Timeout)"));
    EXPECT_EQ(x->ice()->iceState, ICELIB_FAILED);
  }
}

TEST(IcelibChecks, StreamsTakeTurnsOneCheckPerTick)
{
  Agent a;
  // Each stream starts at an even port and takes two, so 5002 and 5003 belong to the second
  // stream. The port comparison further down relies on this.
  ICE_MEDIA local =
      makeMedia({kHostA, {"10.0.0.1", 5002, "", 0, "", 0}, {"10.0.0.1", 5004, "", 0, "", 0}});
  ICE_MEDIA remote = asRemote(
      makeMedia({kHostB, {"10.0.0.2", 6002, "", 0, "", 0}, {"10.0.0.2", 6004, "", 0, "", 0}}));
  ICELIB_addLocalCandidates(a.ice(), &local, true, true);
  ICELIB_addRemoteCandidates(a.ice(), &remote, true, false);
  // Stream 0 has nothing left to check; streams 1 and 2 wait.
  for (uint32_t s = 0; s < 3; s++) {
    // The states are written straight into the lists, because initially frozen pairs would
    // otherwise influence which stream can send.
    IcelibCheckList &l = a.ice()->streamControllers[s].checkList;
    for (uint32_t i = 0; i < l.numberOfPairs; i++)
      l.pairs[i].state = s == 0 ? ICELIB_PAIR_FAILED : ICELIB_PAIR_WAITING;
  }
  for (int t = 0; t < 4; t++)
    ICELIB_tick(a.ice());
  ASSERT_EQ(a.checks.size(), 4u);
  // The turn passes between streams 1 and 2, and the finished stream 0 costs no tick: the very
  // first tick already sends from 5002.
  const int expectPort[] = {5002, 5004, 5002, 5004};
  for (int t = 0; t < 4; t++) {
    // Clearing the lowest bit removes the component from the port: 5003 becomes 5002, so either
    // component of a stream matches.
    EXPECT_EQ(NetAddr_getIpPort(&a.checks[t].src) & ~1, expectPort[t]) << t;
    EXPECT_EQ(a.checks[t].tick, uint32_t(t + 1));
  }
}

// A check list formed on one agent, with its peer's requests made by hand.
struct Single {
  Agent x;
  ICE_MEDIA local, remote;
  explicit Single(bool controlling)
  {
    local = makeMedia({kHostA});
    remote = asRemote(makeMedia({kHostB}));
    ICELIB_addLocalCandidates(x.ice(), &local, true, controlling);
    ICELIB_addRemoteCandidates(x.ice(), &remote, true, false);
  }
  // Builds a request as the peer would send it, with the receiver's ufrag first and exactly one of
  // the two role flags set. The default tie-breaker rules need no entry here: the caller picks
  // tie, which matters only if both sides claim the same role.
  IcelibBindingRequest request(int comp, bool controlling, uint64_t tie, bool useCand = false)
  {
    IcelibBindingRequest r{};
    snprintf(r.ufragPair, sizeof r.ufragPair, "%s:%s", local.streams[0].ufrag,
             remote.streams[0].ufrag);
    r.peerPriority = ICELIB_calculatePriority(SDP_CAND_PRFLX, uint32_t(comp));
    r.useCandidate = useCand;
    r.iceControlling = controlling;
    r.iceControlled = !controlling;
    r.tieBreaker = tie;
    // A fresh transaction ID for every request built, so that a response can be matched to the
    // request it answers.
    icelib_randomBytes(r.transactionId.octet, ICELIB_TRANSID_SIZE);
    r.source = addr("10.0.0.2", 6000 + comp - 1);
    r.destination = addr("10.0.0.1", 5000 + comp - 1);
    NetAddr_clear(&r.relayedAddr);
    r.componentId = uint16_t(comp);
    return r;
  }
  // The pointer leads into the list's own array, and sorting moves pairs within it. After a role
  // change, call this again or keep a copy instead of holding on to the pointer.
  IcelibPair *pairTo(int comp)
  {
    IcelibCheckList &l = x.ice()->streamControllers[0].checkList;
    for (uint32_t i = 0; i < l.numberOfPairs; i++)
      if (l.pairs[i].pRemoteCandidate->componentId == comp)
        return &l.pairs[i];
    return nullptr;
  }
  // Without pSource the response comes from the address the check was sent to, as a proper answer
  // does. Passing another address simulates an answer from the wrong place.
  void answer(const SentCheck &c, uint16_t code, const NetAddr *pSource = nullptr)
  {
    ICELIB_incommingBindingResponse(x.ice(), code, c.transId, pSource ? pSource : &c.dest, &c.src,
                                    &c.src);
  }
};

// In each conflict with unequal values the larger tie-breaker ends up controlling. Either the
// agent keeps its role and the 487 makes the peer change, or it changes its own role and handles
// the request normally with 200.
TEST(IcelibRequests, RoleConflictByTieBreaker)
{
  struct {
    bool controlling;    // own role
    bool reqControlling; // the request's role attribute
    uint64_t own, peer;
    bool expect487;
    bool controllingAfter;
  } const cases[] = {
      {true, true, 100, 50, true, true},    // larger or equal keeps control: 487
      {true, true, 100, 100, true, true},   // equal counts as larger
      {true, true, 50, 100, false, false},  // smaller gives way
      {false, false, 50, 100, true, false}, // both controlled, own smaller: 487
      {false, false, 100, 50, false, true}, // both controlled, own larger: takes control
      {true, false, 1, 100, false, true},   // no conflict
  };
  for (const auto &c : cases) {
    Single s(c.controlling);
    // Replaces the agent's own tie-breaker, so the comparison with the request has a fixed
    // outcome.
    s.x.ice()->tieBreaker = c.own;
    // A copy, not a pointer: the request may change the role and re-sort the list, and the pairId
    // is still needed afterwards.
    IcelibPair before = *s.pairTo(1);
    IcelibBindingRequest r = s.request(1, c.reqControlling, c.peer);
    ICELIB_incommingBindingRequest(s.x.ice(), &r);
    ASSERT_EQ(s.x.responses.size(), 1u);
    EXPECT_EQ(s.x.responses[0].code, c.expect487 ? 487 : 200) << c.own << "/" << c.peer;
    EXPECT_EQ(s.x.ice()->iceControlling, c.controllingAfter);
    EXPECT_EQ(memcmp(s.x.responses[0].transId.octet, r.transactionId.octet, 12), 0);
    EXPECT_EQ(text(s.x.responses[0].mapped), "10.0.0.2:6000");
    // A 487 answer ends there: no triggered check.
    EXPECT_EQ(
        icelib_fifoContains(&s.x.ice()->streamControllers[0].triggeredChecksFifo, before.pairId),
        !c.expect487);
  }
}

TEST(IcelibRequests, RoleChangeResortsPairs)
{
  Single s(true);
  s.x.ice()->tieBreaker = 1;
  IcelibBindingRequest r = s.request(1, true, 2);
  ICELIB_incommingBindingRequest(s.x.ice(), &r);
  EXPECT_TRUE(s.x.logged("Changing role, iceControlling now: 0!"));
  const IcelibCheckList &l = s.x.ice()->streamControllers[0].checkList;
  // Pair priority depends on which side controls, so the stored values must equal those computed
  // for the controlled role once the agent has given way (1 against 2).
  for (uint32_t i = 0; i < l.numberOfPairs; i++)
    EXPECT_EQ(l.pairs[i].pairPriority, icelib_pairPriorityForRole(&l.pairs[i], false));
}

TEST(IcelibRequests, ResponseCodesDecideThePair)
{
  struct {
    uint16_t code;
    bool wrongSource;
    int32_t state;
    const char *log;
  } const cases[] = {
      {200, false, ICELIB_PAIR_SUCCEEDED, "Pair Created"},
      {200, true, ICELIB_PAIR_FAILED, "Source and destination addresses don't match!"},
      {408, false, ICELIB_PAIR_FAILED, "Bad error response: 408!"},
      {401, false, ICELIB_PAIR_FAILED, "Bad error response: 401!"},
      {100, false, ICELIB_PAIR_INPROGRESS, "Unexpected error response: 100!"},
  };
  for (const auto &c : cases) {
    Single s(true);
    ICELIB_tick(s.x.ice());
    ASSERT_EQ(s.x.checks.size(), 1u);
    // Only the host part differs from the address checked; the port is the same. That is enough to
    // fail the pair despite the 200.
    NetAddr other = addr("10.0.0.9", 6000);
    s.answer(s.x.checks[0], c.code, c.wrongSource ? &other : nullptr);
    IcelibPair *p = s.pairTo(1);
    EXPECT_EQ(p->state, c.state) << c.code;
    EXPECT_TRUE(s.x.logged(c.log)) << c.log;
    // Only success produces a valid pair. The 100 case leaves the check in progress, so it adds
    // nothing to the valid list either.
    EXPECT_EQ(s.x.ice()->streamControllers[0].validList.numberOfPairs,
              c.state == ICELIB_PAIR_SUCCEEDED ? 1u : 0u);
  }
}

TEST(IcelibRequests, SuccessUnfreezesTheFoundationAndFailuresFailTheList)
{
  Single s(true);
  // The two components share a foundation, so only component 1 starts out waiting. Its success is
  // what releases component 2.
  ASSERT_EQ(s.pairTo(2)->state, ICELIB_PAIR_FROZEN);
  ICELIB_tick(s.x.ice());
  s.answer(s.x.checks[0], 200);
  EXPECT_EQ(s.pairTo(2)->state, ICELIB_PAIR_WAITING);

  // A failed first check must not leave component 2 stuck: the second tick still sends a check.
  // Once that has failed too, no pair is left and the whole list fails.
  Single f(true);
  for (int i = 0; i < 2; i++) {
    ICELIB_tick(f.x.ice());
    ASSERT_EQ(f.x.checks.size(), size_t(i + 1));
    f.answer(f.x.checks[i], 408);
  }
  EXPECT_EQ(f.x.ice()->streamControllers[0].checkList.state, ICELIB_FAILED);
}

TEST(IcelibRequests, RoleConflictResponseFlipsAndRequeues)
{
  Single s(true);
  ICELIB_tick(s.x.ice());
  ASSERT_EQ(s.x.checks.size(), 1u);
  EXPECT_TRUE(s.x.checks[0].controlling);
  s.answer(s.x.checks[0], 487);
  EXPECT_FALSE(s.x.ice()->iceControlling);
  // Looked up after the response, since the role change may have moved the pair within the list.
  IcelibPair *p = s.pairTo(1);
  EXPECT_EQ(p->state, ICELIB_PAIR_WAITING);
  EXPECT_TRUE(icelib_fifoContains(&s.x.ice()->streamControllers[0].triggeredChecksFifo, p->pairId));
  // The retry goes to the same address but states the new role, which is what resolves the
  // conflict for the peer.
  ICELIB_tick(s.x.ice());
  ASSERT_EQ(s.x.checks.size(), 2u);
  EXPECT_EQ(text(s.x.checks[1].dest), "10.0.0.2:6000");
  EXPECT_FALSE(s.x.checks[1].controlling);
}

TEST(IcelibRequests, TriggeredCheckGoesFirstAndUnfreezes)
{
  Single s(false);
  ASSERT_EQ(s.pairTo(2)->state, ICELIB_PAIR_FROZEN);
  // Aims at the frozen component 2 while component 1 is waiting. The next check going to port 6001
  // therefore proves that the triggered queue comes before the ordinary list.
  IcelibBindingRequest r = s.request(2, true, 5);
  ICELIB_incommingBindingRequest(s.x.ice(), &r);
  EXPECT_EQ(s.pairTo(2)->state, ICELIB_PAIR_WAITING);
  ICELIB_tick(s.x.ice());
  ASSERT_EQ(s.x.checks.size(), 1u);
  EXPECT_EQ(text(s.x.checks[0].dest), "10.0.0.2:6001");
  EXPECT_EQ(s.pairTo(2)->state, ICELIB_PAIR_INPROGRESS);

  // A request for the pair in progress cancels its check and queues it again.
  ICELIB_incommingBindingRequest(s.x.ice(), &r);
  // The identical request, transaction ID included, is processed afresh. The cancelled transaction
  // is the one of the check already sent.
  ASSERT_EQ(s.x.cancels.size(), 1u);
  EXPECT_EQ(memcmp(s.x.cancels[0].octet, s.x.checks[0].transId.octet, 12), 0);
  EXPECT_EQ(s.pairTo(2)->state, ICELIB_PAIR_WAITING);
}

TEST(IcelibRequests, UnknownSourceBecomesPeerReflexive)
{
  Single s(false);
  IcelibBindingRequest r = s.request(1, true, 5);
  r.source = addr("203.0.113.5", 40000);
  ICELIB_incommingBindingRequest(s.x.ice(), &r);
  const ICE_MEDIA_STREAM &d = s.x.ice()->streamControllers[0].discoveredRemoteCandidates;
  ASSERT_EQ(d.numberOfCandidates, 1);
  EXPECT_EQ(d.candidates[0].type, SDP_CAND_PRFLX);
  EXPECT_STREQ(d.candidates[0].foundation, "2");
  // The priority is taken from the request itself, not calculated by the receiver.
  EXPECT_EQ(d.candidates[0].priority, r.peerPriority);
  ICELIB_tick(s.x.ice());
  ASSERT_EQ(s.x.checks.size(), 1u);
  EXPECT_EQ(text(s.x.checks[0].dest), "203.0.113.5:40000");
  EXPECT_EQ(text(s.x.responses[0].mapped), "203.0.113.5:40000");
}

TEST(IcelibRequests, NominationOfAWaitingPairTakesEffectWhenItsCheckSucceeds)
{
  Single s(false);
  IcelibBindingRequest r = s.request(1, true, 5, true);
  ICELIB_incommingBindingRequest(s.x.ice(), &r);
  // The peer has nominated, but this side has not yet verified the pair, so the nomination is only
  // remembered until the pair's own check succeeds.
  EXPECT_EQ(nominatedLocal(s.x, 0, 1), "none");
  ICELIB_tick(s.x.ice());
  ASSERT_EQ(s.x.checks.size(), 1u);
  EXPECT_FALSE(s.x.checks[0].useCandidate); // the controlled side never sends it
  s.answer(s.x.checks[0], 200);
  EXPECT_EQ(nominatedLocal(s.x, 0, 1), "10.0.0.1:5000");

  // A succeeded pair is nominated at once.
  IcelibBindingRequest r2 = s.request(2, true, 5);
  ICELIB_incommingBindingRequest(s.x.ice(), &r2);
  ICELIB_tick(s.x.ice());
  ASSERT_EQ(s.x.checks.size(), 2u);
  s.answer(s.x.checks[1], 200);
  EXPECT_EQ(nominatedLocal(s.x, 0, 2), "none");
  // Component 1 is nominated and component 2 merely succeeded; the agent completes only when both
  // components have a nominated pair.
  ASSERT_TRUE(s.x.completions.empty());
  IcelibBindingRequest r3 = s.request(2, true, 5, true);
  ICELIB_incommingBindingRequest(s.x.ice(), &r3);
  EXPECT_EQ(nominatedLocal(s.x, 0, 2), "10.0.0.1:5001");
  // Completion follows directly from the nominating request, with no tick in between.
  ASSERT_EQ(s.x.completions.size(), 1u);
  EXPECT_FALSE(s.x.completions[0].failed);
  EXPECT_EQ(activeRemote(s.x, 0, 2), "10.0.0.2:6001");
}

TEST(IcelibRequests, EarlyRequestsAreAnsweredAndReplayed)
{
  Agent x;
  ICE_MEDIA local = makeMedia({kHostA});
  ICE_MEDIA remote = asRemote(makeMedia({kHostB}));
  Single helper(false); // only for building requests
  IcelibBindingRequest r = helper.request(1, true, 5);
  // Overwrites the helper's credentials with those of the media used here, so the request fits
  // agent x and not the helper.
  snprintf(r.ufragPair, sizeof r.ufragPair, "%s:%s", local.streams[0].ufrag,
           remote.streams[0].ufrag);
  ICELIB_incommingBindingRequest(x.ice(), &r);
  EXPECT_TRUE(x.responses.empty()); // no local credentials yet
  // The response needs the local password, so the kept request can be answered from this call on.
  // There is still no check list, so its triggered check has to wait for the remote candidates.
  ICELIB_addLocalCandidates(x.ice(), &local, true, false);
  ASSERT_EQ(x.responses.size(), 1u);
  EXPECT_EQ(x.responses[0].code, 200);
  EXPECT_EQ(x.responses[0].passwd, local.streams[0].passwd);
  IcelibBindingRequest r2 = r;
  // Flipping the bits of one octet is enough to make this a different transaction.
  r2.transactionId.octet[0] ^= 0xff;
  ICELIB_incommingBindingRequest(x.ice(), &r2);
  ASSERT_EQ(x.responses.size(), 2u); // answered at once now
  // Forming the lists replays the kept requests for their checks only; the answers were already
  // sent, hence the count stays at 2.
  ICELIB_addRemoteCandidates(x.ice(), &remote, true, false);
  EXPECT_EQ(x.responses.size(), 2u); // not answered twice
  ICELIB_tick(x.ice());
  ASSERT_EQ(x.checks.size(), 1u);
  EXPECT_EQ(text(x.checks[0].dest), "10.0.0.2:6000");

  // At most ten wait.
  Agent y;
  // Repeats of the same request each take a place, so the limit is reached although all twelve are
  // identical; the last two are not kept.
  for (int i = 0; i < 12; i++)
    ICELIB_incommingBindingRequest(y.ice(), &r);
  EXPECT_EQ(y.ice()->numberOfEarlyRequests, uint32_t(ICELIB_MAX_EARLY_REQUESTS));
}

TEST(IcelibChecks, BothControllingResolveByConflict)
{
  for (bool both : {true, false}) {
    Session s({kHostA}, {kHostB}, both, both);
    // Fixed before the first tick, so that b with 2000 wins in both rounds instead of leaving the
    // outcome to random values.
    s.a.ice()->tieBreaker = 1000;
    s.b.ice()->tieBreaker = 2000;
    s.net.runUntilDone(300);
    ASSERT_EQ(s.a.completions.size(), 1u) << both;
    ASSERT_EQ(s.b.completions.size(), 1u) << both;
    EXPECT_FALSE(s.a.completions[0].failed);
    EXPECT_FALSE(s.b.completions[0].failed);
    EXPECT_NE(s.a.ice()->iceControlling, s.b.ice()->iceControlling);
    // The larger tie-breaker ends controlling.
    EXPECT_TRUE(s.b.ice()->iceControlling) << both;
    // The 487 is counted over both agents because its sender changes: with both controlling only
    // b, holding the larger value, refuses; with both controlled only a, holding the smaller one,
    // does.
    size_t n487 = 0;
    for (const Agent *x : {&s.a, &s.b})
      for (const SentResp &r : x->responses)
        n487 += r.code == 487;
    EXPECT_GT(n487, 0u);
    expectSamePairs(s.a, s.b, 0);
  }
}

TEST(IcelibChecks, KeepAliveEvery16sAfterCompletion)
{
  Session s({kHostA, {"10.0.0.1", 5002, "", 0, "", 0}}, {kHostB, {"10.0.0.2", 6002, "", 0, "", 0}});
  s.net.runUntilDone(300);
  ASSERT_EQ(s.a.completions.size(), 1u);
  ASSERT_FALSE(s.a.completions[0].failed);
  // At 20 ms a tick, 16 s make 800 ticks: 799 pass in silence and the next one sends.
  for (int i = 0; i < 799; i++)
    ICELIB_tick(s.a.ice());
  EXPECT_TRUE(s.a.keepAlives.empty());
  ICELIB_tick(s.a.ice());
  ASSERT_EQ(s.a.keepAlives.size(), 2u); // one per stream
  // Port 5000 and not 5001: the keep-alive goes out for component 1 only, once for each stream.
  EXPECT_EQ(s.a.keepAlives[0], std::make_pair(5000u, 0u));
  EXPECT_EQ(s.a.keepAlives[1], std::make_pair(5002u, 1u));
  for (int i = 0; i < 800; i++)
    ICELIB_tick(s.a.ice());
  EXPECT_EQ(s.a.keepAlives.size(), 4u);
}

TEST(IcelibChecks, RestartAndClear)
{
  Session s({kHostA}, {kHostB});
  s.net.runUntilDone(300);
  // Saved before the restart, which must draw a new tie-breaker.
  uint64_t tie = s.a.ice()->tieBreaker;
  ICELIB_restart(s.a.ice());
  EXPECT_EQ(ICELIB_getStreamCount(s.a.ice()), 0u);
  EXPECT_EQ(s.a.ice()->tickCount, 0u);
  EXPECT_NE(s.a.ice()->tieBreaker, tie);
  // A restart drops the streams and the tick count but leaves the state as it was; only the clear
  // below returns it to idle.
  EXPECT_EQ(s.a.ice()->iceState, ICELIB_COMPLETED);
  ICELIB_clear(s.a.ice());
  EXPECT_EQ(s.a.ice()->iceState, ICELIB_IDLE);
  EXPECT_FALSE(s.a.ice()->localCandidatesSet);
}

} // namespace
