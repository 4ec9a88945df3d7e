// Candidates, credentials, the ICE-support check and the forming of check lists.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "icelib_testutil.h"
#include "icelibpriv.h"

using namespace icetest;

namespace
{

// Joins the two foundations with the remote one first, so "14" means remote foundation 1 with
// local foundation 4. The initial-state test groups pairs by this string, and swapping the order
// would break the literals it expects.
std::string pairFoundation(const IcelibPair &p)
{
  return std::string(p.pRemoteCandidate->foundation) + p.pLocalCandidate->foundation;
}

// Each value is a type preference times 2^24, plus 65535 * 2^8, plus 256 minus the component. Host
// component 1 gives 126 * 2^24 + 16776960 + 255 = 2130706431, and component 2 is one lower.
// Relayed has preference 0, which leaves 16777215, and the hex cases show preferences 100 (0x64)
// and 110 (0x6E) in the top byte.
TEST(IcelibCandidates, PrioritiesFollowTypeAndComponent)
{
  struct {
    int32_t type;
    uint32_t comp;
    uint32_t prio;
  } const cases[] = {
      {SDP_CAND_HOST, 1, 2130706431u},  {SDP_CAND_HOST, 2, 2130706430u},
      {SDP_CAND_RELAY, 1, 16777215u},   {SDP_CAND_RELAY, 2, 16777214u},
      {SDP_CAND_SRFLX, 1, 0x64FFFFFFu}, {SDP_CAND_PRFLX, 2, 0x6EFFFFFEu},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ICELIB_calculatePriority(c.type, c.comp), c.prio) << c.type << "/" << c.comp;
}

// The first argument is the controlling side's priority, so swapping 10 and 5 changes only the
// last term: 5 * 2^32 + 21 against 5 * 2^32 + 20. Equal priorities get no extra 1.
TEST(IcelibCandidates, PairPriorityOrdersByControllingSide)
{
  // 2^32 * min + 2 * max + (G > D)
  EXPECT_EQ(ICELIB_pairPriority(10, 5), (uint64_t(5) << 32) + 20 + 1);
  EXPECT_EQ(ICELIB_pairPriority(5, 10), (uint64_t(5) << 32) + 20);
  EXPECT_EQ(ICELIB_pairPriority(7, 7), (uint64_t(7) << 32) + 14);
  // At the top of the range the sum passes 64 bits and wraps: 0xFFFFFFFF00000000 + 0x1FFFFFFFE
  // leaves 0xFFFFFFFE. The expected value is computed in uint64_t as well, so the function has to
  // wrap in the same way.
  EXPECT_EQ(ICELIB_pairPriority(0xFFFFFFFFu, 0xFFFFFFFFu),
            (uint64_t(0xFFFFFFFFu) << 32) + 2 * uint64_t(0xFFFFFFFFu));
}

TEST(IcelibCandidates, LocalStreamHoldsEachAddressOnce)
{
  ICE_MEDIA_STREAM s;
  NetAddr h1 = addr("10.0.0.1", 5000), h2 = addr("10.0.0.1", 5001);
  NetAddr x1 = addr("192.0.2.1", 6000), x2 = addr("192.0.2.1", 6001);
  NetAddr r1 = addr("198.51.100.1", 7000), r2 = addr("198.51.100.1", 7001);
  ASSERT_EQ(ICELIB_initLocalMediaStream(&s, 5000, 3, &h1, &h2, &x1, &x2, &r1, &r2), 6);
  // The order is host, reflexive, relayed, and by component within a type; both components of a
  // type share a foundation. A host candidate has no stored base and prints as "--", a reflexive
  // one is based on the host address of its component, and a relayed one here on the reflexive
  // address.
  const struct {
    int32_t type;
    int32_t comp;
    const char *fnd;
    const char *addr;
    const char *base;
  } expect[] = {
      {SDP_CAND_HOST, 1, "1", "10.0.0.1:5000", "--"},
      {SDP_CAND_HOST, 2, "1", "10.0.0.1:5001", "--"},
      {SDP_CAND_SRFLX, 1, "3", "192.0.2.1:6000", "10.0.0.1:5000"},
      {SDP_CAND_SRFLX, 2, "3", "192.0.2.1:6001", "10.0.0.1:5001"},
      {SDP_CAND_RELAY, 1, "4", "198.51.100.1:7000", "192.0.2.1:6000"},
      {SDP_CAND_RELAY, 2, "4", "198.51.100.1:7001", "192.0.2.1:6001"},
  };
  for (int i = 0; i < 6; i++) {
    const ICE_CANDIDATE &c = s.candidates[i];
    EXPECT_EQ(c.type, expect[i].type) << i;
    EXPECT_EQ(c.componentId, expect[i].comp) << i;
    EXPECT_STREQ(c.foundation, expect[i].fnd) << i;
    EXPECT_EQ(text(c.addr), expect[i].addr) << i;
    EXPECT_EQ(text(c.baseAddr), expect[i].base) << i;
    EXPECT_EQ(c.priority, ICELIB_calculatePriority(c.type, uint32_t(c.componentId))) << i;
    EXPECT_EQ(c.userValue, 5000u);
    EXPECT_EQ(c.userValue2, 3u);
  }

  // The same address as host, reflexive and relayed: only the host candidate remains.
  ASSERT_EQ(ICELIB_initLocalMediaStream(&s, 5000, 0, &h1, &h2, &h1, nullptr, &h1, nullptr), 2);
  EXPECT_EQ(s.candidates[0].type, SDP_CAND_HOST);
  EXPECT_EQ(s.candidates[1].type, SDP_CAND_HOST);
  EXPECT_EQ(s.candidates[1].componentId, 2);
  // The stream still held six candidates from the first call, so an empty third slot shows that
  // filling it again also clears the old entries.
  EXPECT_EQ(s.candidates[2].type, SDP_CAND_NONE);

  // The any-address is not a candidate.
  NetAddr any = addr("0.0.0.0", 5000);
  // Only the component 2 host is counted: an unusable component 1 address does not make the call
  // give up on the rest.
  EXPECT_EQ(ICELIB_initLocalMediaStream(&s, 5000, 0, &any, &h2, nullptr, nullptr, nullptr, nullptr),
            1);
}

// Twenty fresh streams must give twenty different passwords. 22 characters out of 64 symbols carry
// 132 bits, so a repeat would point to a generator that starts from the same state on each call,
// not to chance.
TEST(IcelibCandidates, CredentialsAreRandomFromTheAlphabet)
{
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  NetAddr h1 = addr("10.0.0.1", 5000);
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    ICE_MEDIA_STREAM s;
    ICELIB_initLocalMediaStream(&s, 5000, 0, &h1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(strlen(s.ufrag), 4u);
    ASSERT_EQ(strlen(s.passwd), 22u);
    for (const char *p = s.passwd; *p; p++)
      ASSERT_NE(alphabet.find(*p), std::string::npos);
    seen.insert(s.passwd);
  }
  EXPECT_EQ(seen.size(), 20u);

  ICE_MEDIA_STREAM s;
  // ICELIB_NO_CREDENTIALS goes in the place of the user value and leaves both strings empty.
  ICELIB_initLocalMediaStream(&s, ICELIB_NO_CREDENTIALS, 0, &h1, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
  EXPECT_STREQ(s.ufrag, "");
  EXPECT_STREQ(s.passwd, "");
}

TEST(IcelibLists, RemoteWhoseDefaultIsNoCandidateIsRefused)
{
  Agent a;
  ICE_MEDIA remote = asRemote(makeMedia({{"10.0.0.2", 6000, "", 0, "", 0}}));
  NetAddr other = addr("10.9.9.9", 6000);
  NetAddr_copy(&remote.streams[0].defaultAddr, &other);
  // A refusal must leave remoteCandidatesSet false, so that the same agent can still accept a
  // corrected description, as it does further down.
  EXPECT_FALSE(ICELIB_addRemoteCandidates(a.ice(), &remote, false, false));
  EXPECT_TRUE(a.logged("Mangling detected adding remote candidates"));
  EXPECT_FALSE(a.ice()->remoteCandidatesSet);

  // Ports are not compared.
  other = addr("10.0.0.2", 1234);
  NetAddr_copy(&remote.streams[0].defaultAddr, &other);
  EXPECT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote, false, false));
}

TEST(IcelibLists, PairsFormPerComponentUpToTheLimit)
{
  // Two local and three remote candidates of component 1 give six pairs; a limit of 4, four.
  for (uint32_t limit : {40u, 4u}) {
    IcelibConfig cfg = Agent::defaultConfig();
    cfg.maxCheckListPairs = limit;
    Agent a(&cfg);
    ICE_MEDIA local;
    SML_clearIceMedia(&local);
    NetAddr l1 = addr("10.0.0.1", 5000), l2 = addr("10.0.1.1", 5000);
    // After the two user values the addresses go host, reflexive, relayed, each as component 1
    // then 2. Here component 1 has a host and a relayed address, and component 2 has none.
    ICELIB_initLocalMediaStream(&local.streams[0], 5000, 0, &l1, nullptr, nullptr, nullptr, &l2,
                                nullptr);
    local.numberOfICEMediaLines = 1;
    ICE_MEDIA remote;
    SML_clearIceMedia(&remote);
    NetAddr r1 = addr("10.0.0.2", 6000), r2 = addr("10.0.0.3", 6000), r3 = addr("10.0.0.4", 6000),
            rc = addr("10.0.0.2", 6001);
    // The address rc is the only one of component 2 and has no local partner, so it adds no pair:
    // 2 local * 3 remote = 6.
    ICELIB_initLocalMediaStream(&remote.streams[0], 6000, 0, &r1, &rc, &r2, nullptr, &r3, nullptr);
    remote.numberOfICEMediaLines = 1;
    // This media was not built by makeMedia, so its default address still has to be set to a
    // candidate's; a default that matches no candidate is refused.
    remote = asRemote(remote);
    ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local, true, true));
    ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote, true, false));
    const IcelibCheckList &list = a.ice()->streamControllers[0].checkList;
    EXPECT_EQ(list.numberOfPairs, limit == 40 ? 6u : 4u);
    EXPECT_EQ(list.state, ICELIB_RUNNING);
    // Pairs are sorted with the highest priority first. The bound is written as i + 1 because
    // numberOfPairs is unsigned and subtracting 1 from an empty list's count would wrap.
    for (uint32_t i = 0; i + 1 < list.numberOfPairs; i++)
      EXPECT_GE(list.pairs[i].pairPriority, list.pairs[i + 1].pairPriority);
    // Pair ids must be unique within the list and start at 1 or above, also when the limit has cut
    // the list short.
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < list.numberOfPairs; i++)
      ids.insert(list.pairs[i].pairId);
    EXPECT_EQ(ids.size(), list.numberOfPairs);
    EXPECT_GE(*ids.begin(), 1u);
  }
}

// A reflexive address is only what a NAT shows to the outside; the packet itself leaves from the
// host socket. Replacing the reflexive local candidate by its base therefore yields the same pair
// as the host candidate, and one of the two has to go.
TEST(IcelibLists, ReflexivePairIsCheckedFromItsHostBase)
{
  Agent a;
  ICE_MEDIA local = makeMedia({{"10.0.0.1", 5000, "192.0.2.1", 6000, "", 0}});
  ICE_MEDIA remote = asRemote(makeMedia({{"10.0.0.2", 7000, "", 0, "", 0}}));
  ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local, false, true));
  ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote, false, false));
  const IcelibCheckList &list = a.ice()->streamControllers[0].checkList;
  // host and reflexive per component formed four pairs; the reflexive ones became duplicates.
  ASSERT_EQ(list.numberOfPairs, 2u);
  for (uint32_t i = 0; i < list.numberOfPairs; i++) {
    EXPECT_EQ(list.pairs[i].pLocalCandidate->type, SDP_CAND_HOST);
    EXPECT_EQ(list.pairs[i].pLocalCandidate->componentId,
              list.pairs[i].pRemoteCandidate->componentId);
  }
  EXPECT_EQ(list.numberOfComponents, 2u);
}

TEST(IcelibLists, InitialStatesByFoundationAndStream)
{
  Agent a;
  // Stream 0: local host and relayed, remote host: foundations "11" and "14" per component.
  ICE_MEDIA local = makeMedia(
      {{"10.0.0.1", 5000, "", 0, "198.51.100.1", 7000}, {"10.0.0.1", 5002, "", 0, "", 0}});
  ICE_MEDIA remote =
      asRemote(makeMedia({{"10.0.0.2", 6000, "", 0, "", 0}, {"10.0.0.2", 6002, "", 0, "", 0}}));
  ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote, true, false));
  ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local, true, true));
  ASSERT_EQ(a.ice()->numberOfStreamControllers, 2u);
  const IcelibCheckList &first = a.ice()->streamControllers[0].checkList;
  ASSERT_EQ(first.numberOfPairs, 4u);
  std::set<std::string> waitingFoundations;
  // For each foundation, the first pair in the list waits and later ones stay frozen. By priority
  // the order is host 1, host 2, relayed 1, relayed 2, with foundations 11, 11, 14, 14, so the
  // states are waiting, frozen, waiting, frozen.
  for (uint32_t i = 0; i < first.numberOfPairs; i++) {
    const IcelibPair &p = first.pairs[i];
    std::string f = pairFoundation(p);
    bool earlier = false;
    for (uint32_t k = 0; k < i; k++)
      earlier |= pairFoundation(first.pairs[k]) == f;
    EXPECT_EQ(p.state, earlier ? ICELIB_PAIR_FROZEN : ICELIB_PAIR_WAITING) << i << " " << f;
    if (!earlier)
      waitingFoundations.insert(f);
  }
  EXPECT_EQ(waitingFoundations, (std::set<std::string>{"11", "14"}));
  const IcelibCheckList &second = a.ice()->streamControllers[1].checkList;
  ASSERT_EQ(second.numberOfPairs, 2u);
  // Stream 1 stays frozen as a whole, although its pairs come first for their foundation in their
  // own list: only the first stream starts with waiting pairs.
  for (uint32_t i = 0; i < second.numberOfPairs; i++)
    EXPECT_EQ(second.pairs[i].state, ICELIB_PAIR_FROZEN);
  EXPECT_EQ(a.ice()->iceState, ICELIB_RUNNING);
  // The remote media came first with the controlling flag false, and the local call then set it to
  // true.
  EXPECT_TRUE(a.ice()->iceControlling);
  // The password callback runs once per stream, here with the local password of stream 0 first.
  ASSERT_EQ(a.passwords.size(), 2u);
  EXPECT_EQ(a.passwords[0], local.streams[0].passwd);
}

TEST(IcelibLists, SameLocalUfragAgainLeavesTheStreamOut)
{
  Agent a;
  ICE_MEDIA local = makeMedia({{"10.0.0.1", 5000, "", 0, "", 0}});
  ICE_MEDIA remote = asRemote(makeMedia({{"10.0.0.2", 6000, "", 0, "", 0}}));
  ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local, true, true));
  ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote, true, false));
  ASSERT_EQ(a.ice()->streamControllers[0].checkList.numberOfPairs, 2u);
  // Offering the same media again still returns true. The unchanged ufrag shows up only in the log
  // line and in the emptied, completed list, so the return value alone does not tell a caller that
  // checks will run.
  ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local, true, true));
  EXPECT_TRUE(a.logged("No restart detected"));
  EXPECT_EQ(a.ice()->streamControllers[0].checkList.numberOfPairs, 0u);
  EXPECT_EQ(a.ice()->streamControllers[0].checkList.state, ICELIB_COMPLETED);

  // A new ufrag is a restart: the list forms again.
  ICE_MEDIA fresh = makeMedia({{"10.0.0.1", 5000, "", 0, "", 0}});
  // The addresses are the same as before; makeMedia draws new credentials on each call, and that
  // alone makes this a restart.
  ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &fresh, true, true));
  EXPECT_EQ(a.ice()->streamControllers[0].checkList.numberOfPairs, 2u);
  EXPECT_EQ(a.ice()->streamControllers[0].checkList.state, ICELIB_RUNNING);
}

TEST(IcelibLists, StreamCountsAndRoleByArrivalOrder)
{
  ICE_MEDIA local1 = makeMedia({{"10.0.0.1", 5000, "", 0, "", 0}});
  ICE_MEDIA remote2 =
      asRemote(makeMedia({{"10.0.0.2", 6000, "", 0, "", 0}, {"10.0.0.2", 6002, "", 0, "", 0}}));
  {
    Agent a;
    ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local1, true, false));
    ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote2, true, false));
    // Both add calls succeed in spite of the differing counts. The mismatch is found when the
    // lists would be formed, so it shows as lists that are not ready and an idle agent.
    EXPECT_FALSE(a.ice()->checkListsReady);
    EXPECT_TRUE(a.logged("Remote has != of medilines as local"));
    EXPECT_EQ(a.ice()->iceState, ICELIB_IDLE);
  }
  {
    // Without the count check the smaller count forms.
    Agent a;
    ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote2, false, true));
    ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local1, false, false));
    EXPECT_EQ(ICELIB_getStreamCount(a.ice()), 1u);
    // The remote side came first asking for control: the local flag does not undo it.
    EXPECT_TRUE(a.ice()->iceControlling);
  }
  {
    Agent a;
    // The opposite order to the block above: here the local side claims control first, and the
    // remote call with a false flag leaves the role as it is.
    ASSERT_TRUE(ICELIB_addLocalCandidates(a.ice(), &local1, false, true));
    ASSERT_TRUE(ICELIB_addRemoteCandidates(a.ice(), &remote2, false, false));
    EXPECT_TRUE(a.ice()->iceControlling);
  }
}

TEST(IcelibLists, TriggeredFifoKeepsOrderSkipsRemovedAndRefusesWhenFull)
{
  Agent a;
  IcelibTriggeredFifo fifo{};
  // Zero-filling is not enough, since empty slots are marked with -1. The slots are signed 64-bit
  // values, so -1 cannot equal any 32-bit pair id.
  for (int64_t &id : fifo.pairIds)
    id = -1;
  uint32_t id = 0;
  EXPECT_FALSE(icelib_fifoGet(a.ice(), &fifo, &id));
  EXPECT_TRUE(a.logged("Triggered Check FIFO is empty!"));
  ASSERT_TRUE(icelib_fifoPut(a.ice(), &fifo, 101));
  ASSERT_TRUE(icelib_fifoPut(a.ice(), &fifo, 102));
  ASSERT_TRUE(icelib_fifoPut(a.ice(), &fifo, 101)); // already present: kept once
  ASSERT_TRUE(icelib_fifoPut(a.ice(), &fifo, 103));
  // Taking 102 out of the middle must leave no gap for the reader: the gets return 101, then 103,
  // then report empty.
  icelib_fifoRemove(&fifo, 102);
  ASSERT_TRUE(icelib_fifoGet(a.ice(), &fifo, &id));
  EXPECT_EQ(id, 101u);
  ASSERT_TRUE(icelib_fifoGet(a.ice(), &fifo, &id));
  EXPECT_EQ(id, 103u);
  EXPECT_FALSE(icelib_fifoGet(a.ice(), &fifo, &id));
  for (uint32_t i = 0; i < ICELIB_MAX_FIFO; i++)
    ASSERT_TRUE(icelib_fifoPut(a.ice(), &fifo, 200 + i));
  // A put into a full queue is refused and must not overwrite anything; the loop below still reads
  // back 200, 201 and so on in order.
  EXPECT_FALSE(icelib_fifoPut(a.ice(), &fifo, 999));
  for (uint32_t i = 0; i < ICELIB_MAX_FIFO; i++) {
    ASSERT_TRUE(icelib_fifoGet(a.ice(), &fifo, &id));
    EXPECT_EQ(id, 200 + i);
  }
}

TEST(IcelibLog, LinesCarryLevelPlaceAndAreCut)
{
  Agent a;
  ICE_MEDIA remote = asRemote(makeMedia({{"10.0.0.2", 6000, "", 0, "", 0}}));
  ICELIB_addRemoteCandidates(a.ice(), &remote, false, false);
  ASSERT_FALSE(a.logs.empty());
  const std::string &line = a.logs.front();
  // Calling rfind with position 0 can match only at the start of the string, so this tests the
  // prefix without tying the test to the source line number after the bracket.
  EXPECT_EQ(line.rfind("-I- ICELIB_addRemoteCandidates - 'icelib.cpp' (", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  for (const std::string &l : a.logs)
    EXPECT_LE(l.size(), size_t(ICELIB_LOG_LINE));

  // Lines below the minimum level are not passed on.
  IcelibConfig cfg = Agent::defaultConfig();
  // The same call that logged an information line above must now be silent, as that level lies
  // below warning.
  cfg.logLevel = ICELIB_LOG_WARNING;
  Agent quiet(&cfg);
  ICELIB_addRemoteCandidates(quiet.ice(), &remote, false, false);
  EXPECT_TRUE(quiet.logs.empty());
}

} // namespace
