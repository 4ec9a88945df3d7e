// TURN client against a scripted server: authentication, refresh timers, stale nonces,
// postponed refreshes, duplicates, release and the request checks.
#include "turnclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stun_testutil.h"

using namespace stuntest;

namespace
{

constexpr int kCtx = 1;
// The client gets this tick period at init and the tests move the clock by the same step. A timer
// therefore runs out on a multiple of 50 ms, which is why the expected times below can be compared
// exactly.
constexpr int kTick = 50;
const char kServer[] = "192.0.2.50:3478";
const char kUser[] = "alice";
const char kPassword[] = "wonderland";
const char kRealm[] = "test";

// One callback with the simulated time it came at. The history is kept here because the client
// overwrites the single TurnCallBackData record on each report.
struct Result {
  int atMs;
  int status;
};

// Plays the server by hand against a client that runs on a simulated clock. A test starts a
// request, reads the captured datagram with last(), builds an answer from it with responseTo() or
// challenge(), feeds that back through respond() and moves time with advance(). Callbacks land in
// results, so both the outcome and its millisecond can be checked. Answers have to be built from
// the newest request, because the client matches them by transaction id.
class TurnClientTest : public ClientCaptureTest
{
protected:
  void SetUp() override
  {
    current = this;
    // Four instances without locking. A test that starts more than four allocations passes only if
    // the earlier ones were freed.
    ASSERT_TRUE(TurnClientInit(kCtx, 4, kTick, logLine, false, "zuna4"));
  }
  void TearDown() override
  {
    TurnClientDestroy(kCtx);
    current = nullptr;
  }

  // Reaches the running test through the static pointer, so SetUp must have set current before a
  // callback can come.
  static void resultCb(void *, TurnCallBackData *pData)
  {
    current->results.push_back({current->nowMs, pData->turnResult});
  }

  // The clock moves before the tick is handled, so whatever the tick sends or reports carries the
  // time at which the timer ran out. A span that is no multiple of kTick is rounded up to the next
  // tick.
  void advance(int ms)
  {
    for (int t = 0; t < ms; t += kTick) {
      nowMs += kTick;
      TurnClientHandleTick(kCtx);
    }
  }
  // Ticks until a new datagram leaves (or the limit passes); returns its index or -1.
  int advanceUntilSent(int limitMs)
  {
    size_t before = sent.size();
    for (int t = 0; t < limitMs && sent.size() == before; t += kTick) {
      nowMs += kTick;
      TurnClientHandleTick(kCtx);
    }
    // If one tick sends several datagrams, this is the index of the first of them; sentAt at that
    // index is the time it left.
    return sent.size() > before ? (int)before : -1;
  }
  // Needs at least one captured datagram, since back() on an empty vector is undefined.
  StunMessage last() { return decodeSent(sent.back().bytes); }
  // Sends the answer through the encoder and decoder first, so the client sees what would have
  // come off the wire. With the default instance of -1 the client has to find the owner by
  // transaction id; the return value is that instance, or -1 when the answer was discarded.
  int respond(const StunMessage &resp, int instance = -1)
  {
    Bytes wire = encode(resp);
    StunMessage decoded = decodeSent(wire);
    return TurnClientHandleIncResp(kCtx, instance, &decoded);
  }
  // An error answer that always carries REALM and NONCE, so the client's missing-attribute paths
  // are not reached from here. The client decides by the code alone; the reason text has no effect
  // on it.
  StunMessage challenge(const StunMessage &req, uint16_t type, int code, const char *pNonce)
  {
    StunMessage r = responseTo(req, type);
    setError(r, code, code == 438 ? "Stale Nonce" : "Unauthorized");
    setText(r.realm, r.hasRealm, kRealm);
    setText(r.nonce, r.hasNonce, pNonce);
    return r;
  }
  // Derives the key independently of the client from the known user, realm and password, then
  // checks MESSAGE-INTEGRITY over the raw bytes. It fails for a request that was signed with
  // another key or not signed.
  bool verifies(const Bytes &wire)
  {
    uint8_t key[16];
    EXPECT_TRUE(stunlib_createMD5Key(key, kUser, kRealm, kPassword));
    StunMessage m;
    return stunlib_DecodeMessage(wire.data(), (uint32_t)wire.size(), &m, nullptr, nullptr, false,
                                 false) &&
           stunlib_checkIntegrity(wire.data(), (uint32_t)wire.size(), &m, key, 16);
  }

  // Runs the 401 exchange and the allocation; returns the instance.
  int allocate(uint32_t lifetime = 600, const char *pServer = kServer)
  {
    int inst = TurnClientStartAllocateTransaction(kCtx, this, pServer, kUser, kPassword, 5, send,
                                                  nullptr, resultCb, &record, false);
    // EXPECT is used in this helper because the ASSERT macros return without a value and so do not
    // compile in a function that returns int.
    EXPECT_GE(inst, 0);
    StunMessage first = last();
    EXPECT_EQ(first.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
    // No realm is known before the 401, so there is no key to sign with yet.
    EXPECT_FALSE(first.hasMessageIntegrity);
    EXPECT_EQ(respond(challenge(first, STUN_MSG_AllocateErrorResponseMsg, 401, "nonce-1")), inst);
    StunMessage auth = last();
    EXPECT_TRUE(verifies(sent.back().bytes));
    StunMessage ok = responseTo(auth, STUN_MSG_AllocateResponseMsg);
    // Relay address, mapped address and lifetime are all required; without one of them the client
    // ends the allocation as malformed.
    ok.hasXorRelayAddress = true;
    ok.xorRelayAddress = ipv4("192.0.2.50", 50000);
    ok.hasXorMappedAddress = true;
    ok.xorMappedAddress = ipv4("198.51.100.4", 40000);
    ok.hasLifetime = true;
    // Sets when the next Refresh leaves: half of this value, so 600 gives 300 s.
    ok.lifetime = lifetime;
    EXPECT_EQ(respond(ok), inst);
    return inst;
  }
  // Answers the newest request with a plain success. It expects instance 0, so it suits tests
  // whose allocation is the first one in a fresh context.
  void succeed(uint16_t type)
  {
    StunMessage req = last();
    ASSERT_EQ(respond(responseTo(req, type)), 0);
  }

  static TurnClientTest *current;
  std::vector<Result> results;
  // Handed to the client as its result record, so it must outlive the allocations that report into
  // it; as a fixture member it does.
  TurnCallBackData record;
};

TurnClientTest *TurnClientTest::current = nullptr;

const char *const kPeer[] = {"198.51.100.9:6000"};

TEST_F(TurnClientTest, AllocationAuthenticatesOnceAfterTheChallenge)
{
  // Written out step by step instead of calling allocate(), because the contents of both Allocate
  // requests are what is being checked.
  int inst = TurnClientStartAllocateTransaction(kCtx, this, kServer, kUser, kPassword, 5, send,
                                                nullptr, resultCb, &record, false);
  ASSERT_EQ(inst, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, kServer);
  EXPECT_EQ(sent[0].connectionId, 5);
  StunMessage first = last();
  EXPECT_TRUE(first.hasRequestedTransport);
  EXPECT_EQ(first.requestedTransport, STUN_REQ_TRANSPORT_UDP);
  EXPECT_EQ(std::string(first.software.value, first.software.length), "zuna4");
  EXPECT_FALSE(first.hasUsername);

  respond(challenge(first, STUN_MSG_AllocateErrorResponseMsg, 401, "nonce-1"));
  ASSERT_EQ(sent.size(), 2u);
  StunMessage auth = last();
  EXPECT_EQ(auth.msgHdr.msgType, STUN_MSG_AllocateRequestMsg);
  EXPECT_EQ(std::string(auth.username.value, auth.username.length), kUser);
  EXPECT_EQ(std::string(auth.realm.value, auth.realm.length), kRealm);
  EXPECT_EQ(std::string(auth.nonce.value, auth.nonce.length), "nonce-1");
  EXPECT_TRUE(verifies(sent.back().bytes));
  // The authenticated Allocate is a new transaction, not a resend of the first, so a late answer
  // to the first cannot be taken for an answer to it.
  EXPECT_NE(memcmp(auth.msgHdr.id.octet, first.msgHdr.id.octet, 12), 0);
  // A second 401 for the first request is a duplicate now and changes nothing.
  EXPECT_EQ(respond(challenge(first, STUN_MSG_AllocateErrorResponseMsg, 401, "nonce-2")), -1);
  EXPECT_EQ(sent.size(), 2u);

  StunMessage ok = responseTo(auth, STUN_MSG_AllocateResponseMsg);
  ok.hasXorRelayAddress = true;
  ok.xorRelayAddress = ipv4("192.0.2.50", 50000);
  ok.hasXorMappedAddress = true;
  ok.xorMappedAddress = ipv4("198.51.100.4", 40000);
  ok.hasLifetime = true;
  ok.lifetime = 600;
  EXPECT_EQ(respond(ok), inst);
  EXPECT_EQ(respond(ok), -1); // the same response twice is handled once
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, TurnResult_AllocOk);
  EXPECT_STREQ(record.relAddr, "192.0.2.50");
  EXPECT_EQ(record.relPort, 50000);
  EXPECT_STREQ(record.rflxAddr, "198.51.100.4");
  EXPECT_EQ(record.rflxPort, 40000);
  EXPECT_STREQ(record.activeTurnServerAddr, kServer);
  char server[TURNCLIENT_ADDR_TEXT_SIZE];
  ASSERT_TRUE(TurnClientGetActiveTurnServerAddr(kCtx, inst, server));
  EXPECT_STREQ(server, kServer);
  // The password must not turn up in a log line at any level.
  for (const auto &line : log)
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(TurnClientTest, AllocationOutcomes)
{
  // One row for each way an allocation can end without success. The rows share one context: six
  // rows on four instances also show that a failed allocation gives its instance back.
  struct {
    const char *name;
    int firstCode;  // error to the first Allocate, 0 = none
    int secondCode; // error to the authenticated one, 0 = success, -1 = no answer
    bool complete;  // success carries every address
    int want;
    int wantAt;
  } cases[] = {
      {"unanswered", -1, 0, true, TurnResult_AllocFailNoAnswer, 9600},
      {"refused after authentication", 401, 403, true, TurnResult_AllocUnauthorised, 0},
      {"allocation mismatch", 401, 486, true, TurnResult_AllocFailAllocationMismatch, 0},
      {"unhandled first error", 420, 0, true, TurnResult_MalformedRespWaitAlloc, 0},
      {"incomplete success", 401, 0, false, TurnResult_MalformedRespWaitAlloc, 0},
      {"second answer missing", 401, -1, true, TurnResult_AllocFailNoAnswer, 9600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    nowMs = 0;
    int inst = TurnClientStartAllocateTransaction(kCtx, this, kServer, kUser, kPassword, 5, send,
                                                  nullptr, resultCb, &record, false);
    ASSERT_GE(inst, 0);
    if (c.firstCode == -1) {
      // Longer than the whole retransmission schedule, which gives up at 9600 ms in these rows.
      advance(12000);
    } else {
      respond(challenge(last(), STUN_MSG_AllocateErrorResponseMsg, c.firstCode, "n"));
      if (c.firstCode == 401) {
        StunMessage auth = last();
        if (c.secondCode == -1) {
          // The clock still stands at 0 here and the authenticated Allocate starts its own
          // schedule, so giving up comes at 9600 ms again.
          advance(12000);
        } else if (c.secondCode > 0) {
          respond(challenge(auth, STUN_MSG_AllocateErrorResponseMsg, c.secondCode, "n"));
        } else {
          // The relay address is left out on purpose; the mapped address and lifetime alone must
          // not count as an allocation.
          StunMessage ok = responseTo(auth, STUN_MSG_AllocateResponseMsg);
          ok.hasXorMappedAddress = true;
          ok.xorMappedAddress = ipv4("198.51.100.4", 40000);
          ok.hasLifetime = true;
          ok.lifetime = 600;
          respond(ok);
        }
      }
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.want);
    EXPECT_EQ(results[0].atMs, c.wantAt);
    // The instance is free again and its timers are stopped.
    size_t count = sent.size();
    advance(20000);
    EXPECT_EQ(sent.size(), count);
  }
}

TEST_F(TurnClientTest, StaleNonceResendsTheSameRequestWithTheNewNonce)
{
  struct {
    const char *name;
    uint16_t reqType;
    uint16_t errType;
  } cases[] = {
      {"Refresh", STUN_MSG_RefreshRequestMsg, STUN_MSG_RefreshErrorResponseMsg},
      {"CreatePermission", STUN_MSG_CreatePermissionRequestMsg,
       STUN_MSG_CreatePermissionErrorResponseMsg},
      {"ChannelBind", STUN_MSG_ChannelBindRequestMsg, STUN_MSG_ChannelBindErrorResponseMsg},
      {"Allocate", STUN_MSG_AllocateRequestMsg, STUN_MSG_AllocateErrorResponseMsg},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each row, so no nonce, timer or busy instance carries over and the new
    // allocation is instance 0 again.
    TurnClientDestroy(kCtx);
    ASSERT_TRUE(TurnClientInit(kCtx, 4, kTick, logLine, false, "zuna4"));
    int inst;
    if (c.reqType == STUN_MSG_AllocateRequestMsg) {
      inst = TurnClientStartAllocateTransaction(kCtx, this, kServer, kUser, kPassword, 5, send,
                                                nullptr, resultCb, &record, false);
      // Leaves the client waiting for the answer to its authenticated Allocate, the state in which
      // a 438 is treated as a stale nonce for this type.
      respond(challenge(last(), STUN_MSG_AllocateErrorResponseMsg, 401, "nonce-1"));
    } else {
      inst = allocate();
      if (c.reqType == STUN_MSG_RefreshRequestMsg)
        ASSERT_GE(advanceUntilSent(400000), 0);
      else if (c.reqType == STUN_MSG_CreatePermissionRequestMsg)
        ASSERT_TRUE(TurnClientCreatePermission(kCtx, inst, 1, kPeer));
      else
        ASSERT_TRUE(TurnClientChannelBind(kCtx, inst, 0x4001, kPeer[0]));
    }
    StunMessage before = last();
    ASSERT_EQ(before.msgHdr.msgType, c.reqType);
    size_t count = sent.size();
    respond(challenge(before, c.errType, 438, "nonce-fresh"));
    ASSERT_EQ(sent.size(), count + 1);
    StunMessage again = last();
    EXPECT_EQ(again.msgHdr.msgType, c.reqType);
    EXPECT_EQ(std::string(again.nonce.value, again.nonce.length), "nonce-fresh");
    // The resend is rebuilt from stored fields, so apart from the transaction id and nonce it must
    // still ask for the same thing.
    EXPECT_EQ(again.xorPeerAddrEntries, before.xorPeerAddrEntries);
    EXPECT_EQ(again.lifetime, before.lifetime);
    EXPECT_TRUE(verifies(sent.back().bytes));
  }
}

TEST_F(TurnClientTest, StaleNonceForeverEndsInFailure)
{
  int inst = allocate();
  ASSERT_TRUE(TurnClientCreatePermission(kCtx, inst, 1, kPeer));
  results.clear();
  // The client accepts five stale nonces in a row, so the sixth answer ends the request. The bound
  // of 20 only keeps the test from looping if that limit stops working.
  for (int i = 0; i < 20 && results.empty(); i++)
    respond(challenge(last(), STUN_MSG_CreatePermissionErrorResponseMsg, 438, "again"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, TurnResult_CreatePermissionFail);
}

TEST_F(TurnClientTest, RefreshTimers)
{
  struct {
    const char *name;
    uint32_t lifetime;
    bool permission;
    bool channel;
    uint16_t wantType;
    int wantAfterMs;
  } cases[] = {
      {"allocation at half its lifetime", 600, false, false, STUN_MSG_RefreshRequestMsg, 300000},
      {"odd lifetime", 61, false, false, STUN_MSG_RefreshRequestMsg, 30500},
      {"permission every 240 s", 600, true, false, STUN_MSG_CreatePermissionRequestMsg, 240000},
      {"channel every 180 s", 600, true, true, STUN_MSG_ChannelBindRequestMsg, 180000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TurnClientDestroy(kCtx);
    ASSERT_TRUE(TurnClientInit(kCtx, 4, kTick, logLine, false, "zuna4"));
    nowMs = 0;
    int inst = allocate(c.lifetime);
    if (c.permission) {
      ASSERT_TRUE(TurnClientCreatePermission(kCtx, inst, 1, kPeer));
      succeed(STUN_MSG_CreatePermissionResponseMsg);
    }
    if (c.channel) {
      ASSERT_TRUE(TurnClientChannelBind(kCtx, inst, 0x4001, kPeer[0]));
      succeed(STUN_MSG_ChannelBindResponseMsg);
    }
    // Waits for the first datagram of any kind, so each row shows which timer comes first. In the
    // last row the channel at 180 s beats the permission at 240 s and the allocation at 300 s.
    int idx = advanceUntilSent(400000);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(sentAt[(size_t)idx], c.wantAfterMs);
    EXPECT_EQ(last().msgHdr.msgType, c.wantType);
  }
}

TEST_F(TurnClientTest, BoundChannelKeepsThePermissionWithoutCreatePermission)
{
  // A lifetime of 3600 s puts the allocation's own refresh at 1800 s, well outside the 360 s
  // watched here.
  int inst = allocate(3600);
  ASSERT_TRUE(TurnClientCreatePermission(kCtx, inst, 1, kPeer));
  succeed(STUN_MSG_CreatePermissionResponseMsg);
  ASSERT_TRUE(TurnClientChannelBind(kCtx, inst, 0x4001, kPeer[0]));
  succeed(STUN_MSG_ChannelBindResponseMsg);
  // Channel refreshes at 180 and 360 s, answered; no CreatePermission in between.
  for (int i = 0; i < 2; i++) {
    ASSERT_GE(advanceUntilSent(200000), 0);
    EXPECT_EQ(last().msgHdr.msgType, STUN_MSG_ChannelBindRequestMsg);
    succeed(STUN_MSG_ChannelBindResponseMsg);
  }
  EXPECT_EQ(nowMs, 360000);
  std::vector<int> statuses;
  for (const auto &r : results)
    statuses.push_back(r.status);
  // First permission and first channel are reported; refreshes are not.
  EXPECT_EQ(statuses, (std::vector<int>{TurnResult_AllocOk, TurnResult_CreatePermissionOk,
                                        TurnResult_ChanBindOk}));
}

TEST_F(TurnClientTest, RefreshDueDuringChannelBindIsPostponed)
{
  int inst = allocate(600);
  // One second before the allocation refresh is due at 300 s, so that it falls due while the
  // ChannelBind is still open.
  advance(299000);
  ASSERT_TRUE(TurnClientChannelBind(kCtx, inst, 0x4001, kPeer[0]));
  StunMessage bind = last();
  // Retransmissions of the ChannelBind go on meanwhile; answer it at 301 s.
  advance(2000);
  ASSERT_EQ(respond(responseTo(bind, STUN_MSG_ChannelBindResponseMsg)), inst);
  int idx = advanceUntilSent(10000);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(last().msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
  // At 300 s the refresh is put off by 3000 ms, and the answer at 301 s does not bring it forward,
  // so it leaves at 303 s.
  EXPECT_EQ(sentAt[(size_t)idx], 303000);
}

TEST_F(TurnClientTest, Release)
{
  struct {
    const char *name;
    bool answer;
    int want;
    std::vector<int> sends;
  } cases[] = {
      {"answered", true, TurnResult_RelayReleaseComplete, {0}},
      {"unanswered", false, TurnResult_RelayReleaseFailed, {0, 150, 300}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TurnClientDestroy(kCtx);
    ASSERT_TRUE(TurnClientInit(kCtx, 4, kTick, logLine, false, "zuna4"));
    int inst = allocate();
    results.clear();
    // Clearing the captures and the clock makes the expected send times relative to the release
    // itself.
    sent.clear();
    sentAt.clear();
    nowMs = 0;
    ASSERT_TRUE(TurnClientDeAllocate(kCtx, inst));
    StunMessage rel = last();
    EXPECT_EQ(rel.msgHdr.msgType, STUN_MSG_RefreshRequestMsg);
    ASSERT_TRUE(rel.hasLifetime);
    EXPECT_EQ(rel.lifetime, 0u);
    EXPECT_TRUE(verifies(sent.back().bytes));
    // Returns true but sends nothing; a second datagram would show up as an extra entry in sentAt.
    EXPECT_TRUE(TurnClientDeAllocate(kCtx, inst)); // ignored while waiting
    if (c.answer)
      respond(responseTo(rel, STUN_MSG_RefreshResponseMsg));
    advance(5000);
    EXPECT_EQ(sentAt, c.sends);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, c.want);
    if (!c.answer) {
      // Two resends 150 ms apart after the first send at 0, then one more wait of 150 ms before
      // giving up.
      EXPECT_EQ(results[0].atMs, 450);
    }
  }
}

TEST_F(TurnClientTest, ServerTexts)
{
  struct {
    const char *given;
    const char *used;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:3478"},
      {"192.0.2.1:0", "192.0.2.1:3478"},
      {"192.0.2.1:5349", "192.0.2.1:5349"},
  };
  for (const auto &c : cases) {
    int inst = TurnClientStartAllocateTransaction(kCtx, this, c.given, kUser, kPassword, 5, send,
                                                  nullptr, resultCb, &record, false);
    ASSERT_GE(inst, 0) << c.given;
    EXPECT_EQ(sent.back().dest, c.used);
    // Before the first answer there is nothing to release on the server, so this frees the
    // instance at once and the loop does not use up the pool.
    TurnClientDeAllocate(kCtx, inst);
  }
  const char *refused[] = {"", "192.0.2.1:99999", "255.255.255.255:65535x"};
  for (const char *r : refused)
    EXPECT_EQ(TurnClientStartAllocateTransaction(kCtx, this, r, kUser, kPassword, 5, send, nullptr,
                                                 resultCb, &record, false),
              -1)
        << r;
  // One character over the limit is refused outright rather than cut, since a shortened name would
  // authenticate as someone else.
  EXPECT_EQ(TurnClientStartAllocateTransaction(
                kCtx, this, kServer, std::string(TURNCLIENT_MAX_USERNAME + 1, 'u').c_str(),
                kPassword, 5, send, nullptr, resultCb, &record, false),
            -1);
}

TEST_F(TurnClientTest, RequestsAreCheckedBeforeTheyLeave)
{
  int inst = allocate();
  size_t count = sent.size();
  const char *eleven[11];
  for (auto &p : eleven)
    p = "198.51.100.9:6000";
  EXPECT_FALSE(TurnClientCreatePermission(kCtx, inst, 11, eleven));
  EXPECT_FALSE(TurnClientCreatePermission(kCtx, inst, 0, eleven));
  const char *bad[] = {""};
  EXPECT_FALSE(TurnClientCreatePermission(kCtx, inst, 1, bad));
  // The context has only four instances, so index 7 is out of range.
  EXPECT_FALSE(TurnClientCreatePermission(kCtx, 7, 1, kPeer));
  // The values just below and just above the accepted channel range of 0x4000 to 0x7FFF.
  EXPECT_FALSE(TurnClientChannelBind(kCtx, inst, 0x3FFF, kPeer[0]));
  EXPECT_FALSE(TurnClientChannelBind(kCtx, inst, 0x8000, kPeer[0]));
  EXPECT_FALSE(TurnClientChannelBind(kCtx, inst, 0x4000, "198.51.100.9:0"));
  EXPECT_FALSE(TurnClientChannelBind(kCtx, inst, 0x4000, "peer.example:80"));
  // Nothing may have left for the refused requests above; the checks come before anything is
  // encoded.
  EXPECT_EQ(sent.size(), count);

  ASSERT_TRUE(TurnClientCreatePermission(kCtx, inst, 10, eleven));
  StunMessage perm = last();
  EXPECT_EQ(perm.xorPeerAddrEntries, 10u);
  // While it is outstanding another request is refused, not silently lost.
  EXPECT_FALSE(TurnClientChannelBind(kCtx, inst, 0x4000, kPeer[0]));

  // A response for another transaction is discarded.
  StunMessage other = responseTo(perm, STUN_MSG_CreatePermissionResponseMsg);
  other.msgHdr.id.octet[0] ^= 0xFF;
  // With an explicit instance the id comparison rejects it; the next line, without one, fails in
  // the lookup over the instances instead.
  EXPECT_EQ(respond(other, inst), -1);
  EXPECT_EQ(respond(other), -1);
}

TEST_F(TurnClientTest, SendIndication)
{
  Bytes payload(100, 0xAB);
  Bytes buf(1500);
  uint32_t len =
      TurnClientEncodeSendInd(buf.data(), payload.data(), (uint32_t)buf.size(),
                              (uint32_t)payload.size(), "198.51.100.9", 6000, false, kCtx, -1);
  // 20 bytes of STUN header, 12 for the IPv4 peer address attribute, 4 for the DATA attribute
  // header and 100 of payload. No instance is needed, hence -1.
  ASSERT_EQ(len, 136u);
  buf.resize(len);
  StunMessage m = decodeSent(buf);
  EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_SendIndicationMsg);
  StunAddress peer = ipv4("198.51.100.9", 6000);
  EXPECT_EQ(stunlib_compareAddr(&m.xorPeerAddress[0], &peer), 0);
  EXPECT_EQ(Bytes(m.data.pData, m.data.pData + m.data.dataLen), payload);
  EXPECT_FALSE(m.hasMessageIntegrity);

  // Data already in place after the header room.
  Bytes inPlace(1500);
  memcpy(&inPlace[TURN_SEND_IND_HDR_SIZE], payload.data(), payload.size());
  // A null data pointer means the payload already stands in the buffer, after 36 bytes of header
  // room.
  EXPECT_EQ(TurnClientEncodeSendInd(inPlace.data(), nullptr, (uint32_t)inPlace.size(), 100,
                                    "198.51.100.9", 6000, false, kCtx, -1),
            136u);
  EXPECT_EQ(Bytes(inPlace.begin() + TURN_SEND_IND_HDR_SIZE, inPlace.begin() + 136), payload);

  // One byte less than the 136 needed. The first call fails on the host name, the second on the
  // size.
  Bytes small(135);
  EXPECT_EQ(TurnClientEncodeSendInd(small.data(), payload.data(), 135, 100, "peer.example", 6000,
                                    false, kCtx, -1),
            0u);
  EXPECT_EQ(TurnClientEncodeSendInd(small.data(), payload.data(), 135, 100, "198.51.100.9", 6000,
                                    false, kCtx, -1),
            0u);
}

} // namespace
