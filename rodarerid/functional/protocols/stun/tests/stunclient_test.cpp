// STUN client: retransmission schedule, results, cancel, instance limits, check answers.
#include "stunclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stun_testutil.h"
#include "turnclient.h"

using namespace stuntest;

namespace
{

constexpr int kCtx = 0;
constexpr int kTick = 50;
constexpr int kMaxInstances = 100;
const char kPassword[] = "icepassword";

// One call of the result callback with the test time it came at. The data is held by value, so it
// can be examined after the callback has returned.
struct Result {
  int atMs;
  StunCallBackData data;
};

// Runs the client on simulated time: nothing sleeps, and retransmissions happen just when
// advance() ticks the client. Datagrams land in sent and sentAt through the base class, outcomes
// in results through result().
class StunClientTest : public ClientCaptureTest
{
protected:
  void SetUp() override
  {
    current = this;
    ASSERT_TRUE(StunClientInit(kCtx, kMaxInstances, kTick, logLine, false, "zuna"));
  }
  void TearDown() override
  {
    // TURN context 1 is set up by the relayed check test alone. Destroying it here also covers
    // that test leaving early at a failed ASSERT.
    StunClientDestroy(kCtx);
    TurnClientDestroy(1);
    current = nullptr;
  }

  static void result(void *pUserData, StunCallBackData *pData)
  {
    // start() hands over the fixture as user data, so this shows that the client passes the
    // pointer back unchanged.
    EXPECT_EQ(pUserData, current);
    current->results.push_back({current->nowMs, *pData});
  }

  // Starts a check with fixed peer, credentials, priority and tie-breaker, and returns its
  // instance number, or -1 when refused. A null pTable selects the default schedule. With
  // viaRelay, turnInst names the TURN client instance to send through.
  int start(const StunMsgId &id, bool controlling = true, const int *pTable = nullptr,
            bool viaRelay = false, int turnInst = -1)
  {
    return StunClientStartBindTransaction(kCtx, this, "192.0.2.10:3478", "10.0.0.2:5000", viaRelay,
                                          "remote:local", kPassword, 0x6e7f00ff, true, controlling,
                                          0x1122334455667788ull, &id, 7, send, result, &record,
                                          pTable, turnInst);
  }
  // Moves time on in whole ticks, rounding up: 120 ms gives three ticks and ends 150 ms later. The
  // clock steps before the tick, so whatever the tick sends or reports is stamped with the new
  // time.
  void advance(int ms)
  {
    for (int t = 0; t < ms; t += kTick) {
      nowMs += kTick;
      StunClientHandleTick(kCtx);
    }
  }
  // Takes the response through wire form first, so the client gets a record as the decoder leaves
  // it. encode() adds no MESSAGE-INTEGRITY and this entry point is given no raw bytes; the
  // integrity test calls the checked one instead.
  int respond(const StunMessage &resp, const char *pSrc = "192.0.2.10:3478")
  {
    Bytes wire = encode(resp);
    StunMessage decoded = decodeSent(wire);
    return StunClientHandleIncResp(kCtx, &decoded, pSrc);
  }

  static StunClientTest *current;
  std::vector<Result> results;
  StunCallBackData record;
};

StunClientTest *StunClientTest::current = nullptr;

// Different numbers give different ids, which keeps the transactions of one test apart. For 1 the
// bytes are 00000001 00010000 63616664, the last word being "cafe" XOR 1.
StunMsgId transId(uint32_t n)
{
  StunMsgId id;
  stunlib_createTransId(&id, n, 1);
  return id;
}

TEST_F(StunClientTest, RetransmissionScheduleAndFailure)
{
  // No length goes with the table, so the 0 marks its end. The expected gaps are 50, 50 and 100
  // ms: sends at 0, 50 and 100, then failure at 200 after the last wait.
  const int shortTable[] = {50, 100, 0};
  struct {
    const char *name;
    const int *table;
    std::vector<int> sends;
    int failAt;
  } cases[] = {
      {"default", nullptr, {0, 100, 200, 400, 800, 1600, 3200, 4800, 6400, 8000}, 9600},
      {"short", shortTable, {0, 50, 100}, 200},
  };
  uint32_t n = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    sentAt.clear();
    results.clear();
    // Time has to restart before start(), because the first request goes out inside that call and
    // must be stamped 0.
    nowMs = 0;
    ASSERT_GE(start(transId(n++), true, c.table), 0);
    // Running well past the later failure time, 9600, also shows that nothing is sent or reported
    // once the transaction has failed.
    advance(12000);
    EXPECT_EQ(sentAt, c.sends);
    for (const auto &s : sent) {
      EXPECT_EQ(s.bytes, sent[0].bytes); // the same request each time
      EXPECT_EQ(s.dest, "192.0.2.10:3478");
      EXPECT_EQ(s.connectionId, 7);
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].atMs, c.failAt);
    EXPECT_EQ(results[0].data.stunResult, StunResult_BindFailNoAnswer);
  }
}

TEST_F(StunClientTest, RequestCarriesTheCheckAttributes)
{
  struct {
    bool controlling;
  } cases[] = {{true}, {false}};
  uint32_t n = 10;
  for (const auto &c : cases) {
    sent.clear();
    StunMsgId id = transId(n++);
    ASSERT_GE(start(id, c.controlling), 0);
    ASSERT_EQ(sent.size(), 1u);
    StunMessage m;
    // Decoding with the password succeeds only if the request carries a MESSAGE-INTEGRITY made
    // with that same key.
    ASSERT_TRUE(stunlib_DecodeMessage(sent[0].bytes.data(), (uint32_t)sent[0].bytes.size(), &m,
                                      nullptr, kPassword, false, false));
    EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindRequestMsg);
    EXPECT_EQ(memcmp(m.msgHdr.id.octet, id.octet, 12), 0);
    EXPECT_EQ(std::string(m.username.value, m.username.length), "remote:local");
    EXPECT_EQ(m.priority, 0x6e7f00ffu);
    EXPECT_TRUE(m.hasUseCandidate);
    // Each side names its role with its tie-breaker, so a conflict can be seen by the peer.
    EXPECT_EQ(m.hasControlling, c.controlling);
    EXPECT_EQ(m.hasControlled, !c.controlling);
    EXPECT_EQ(c.controlling ? m.controlling : m.controlled, 0x1122334455667788ull);
    EXPECT_EQ(std::string(m.software.value, m.software.length), "zuna");
    // The attribute takes 8 bytes: type 0x8028, length and a 4-byte value. Its first byte
    // therefore stands 8 from the end and is 0x80.
    EXPECT_EQ(sent[0].bytes[sent[0].bytes.size() - 8], 0x80); // FINGERPRINT last
  }
  // No secret in the log.
  for (const auto &line : log)
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(StunClientTest, ResponsesGiveTheirResult)
{
  struct {
    const char *name;
    uint16_t type;
    bool mapped;
    int want;
  } cases[] = {
      {"success", STUN_MSG_BindResponseMsg, true, StunResult_BindOk},
      {"success without mapped address", STUN_MSG_BindResponseMsg, false,
       StunResult_MissingXorMapped},
      {"error response", STUN_MSG_BindErrorResponseMsg, false, StunResult_BindFail},
  };
  uint32_t n = 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    sent.clear();
    StunMsgId id = transId(n++);
    int inst = start(id);
    ASSERT_GE(inst, 0);
    StunMessage req = decodeSent(sent[0].bytes);
    StunMessage resp = responseTo(req, c.type);
    if (c.mapped) {
      resp.hasXorMappedAddress = true;
      resp.xorMappedAddress = ipv4("203.0.113.7", 40001);
    }
    if (c.type == STUN_MSG_BindErrorResponseMsg)
      setError(resp, 487, "Role Conflict");
    // An accepted response returns the number of the instance it belonged to, the same one start()
    // gave. The callback has already run by then, so results can be read at once.
    EXPECT_EQ(respond(resp), inst);
    ASSERT_EQ(results.size(), 1u);
    const StunCallBackData &r = results[0].data;
    EXPECT_EQ(r.stunResult, c.want);
    EXPECT_EQ(memcmp(r.msgId.octet, id.octet, 12), 0);
    EXPECT_STREQ(r.srcAddrStr, "192.0.2.10:3478");
    EXPECT_STREQ(r.dstBaseAddrStr, "10.0.0.2:5000");
    if (c.mapped) {
      EXPECT_STREQ(r.rflxAddr, "203.0.113.7");
      EXPECT_EQ(r.rflxPort, 40001);
    }
    // A result that does not come from an error response reports code 0, including the success
    // that lacks its mapped address.
    EXPECT_EQ(r.errorCode, c.type == STUN_MSG_BindErrorResponseMsg ? 487 : 0);
    // The same answer again, or one with an unknown id, finds no transaction.
    EXPECT_EQ(respond(resp), -1);
    StunMessage stray = resp;
    stray.msgHdr.id = transId(999);
    EXPECT_EQ(respond(stray), -1);
    EXPECT_EQ(results.size(), 1u);
    // The timer stopped: no more sends.
    advance(10000);
    // The answer came before the first 100 ms wait was over, so the initial request must remain
    // the only datagram.
    EXPECT_EQ(sent.size(), 1u);
  }
}

TEST_F(StunClientTest, ResponseMustHoldIntegrityWithThePassword)
{
  StunMsgId id = transId(30);
  int inst = start(id);
  ASSERT_GE(inst, 0);
  StunMessage resp = responseTo(decodeSent(sent[0].bytes), STUN_MSG_BindResponseMsg);
  resp.hasXorMappedAddress = true;
  resp.xorMappedAddress = ipv4("203.0.113.7", 40001);
  // Encodes the same response under a chosen key, so the three variants differ in their integrity
  // alone. A null key leaves MESSAGE-INTEGRITY out.
  auto wire = [&](const char *pKey) {
    Bytes out(1500);
    uint32_t len = stunlib_EncodeMessage(&resp, out.data(), uint32_t(out.size()),
                                         pKey ? (const uint8_t *)pKey : nullptr,
                                         pKey ? uint32_t(strlen(pKey)) : 0, false, false);
    out.resize(len);
    return out;
  };
  // One answer has no integrity and one is signed with another key. The cast is needed because a
  // bare nullptr would keep the list from having a single element type.
  for (const char *pBad : {static_cast<const char *>(nullptr), "otherpassword"}) {
    Bytes b = wire(pBad);
    // decodeSent() is given no key, so both bad answers decode without complaint. Only the checked
    // call, which also gets the raw bytes the record was decoded from, can turn them down.
    StunMessage m = decodeSent(b);
    EXPECT_EQ(
        StunClientHandleIncRespChecked(kCtx, &m, "192.0.2.10:3478", b.data(), uint32_t(b.size())),
        -1);
  }
  EXPECT_TRUE(results.empty()); // still waiting: the forged answers changed nothing
  // The correct answer is still accepted after the two refusals, with the instance number from
  // start(), so the transaction had stayed open.
  Bytes good = wire(kPassword);
  StunMessage m = decodeSent(good);
  EXPECT_EQ(StunClientHandleIncRespChecked(kCtx, &m, "192.0.2.10:3478", good.data(),
                                           uint32_t(good.size())),
            inst);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data.stunResult, StunResult_BindOk);
}

// A password makes the error response signed and a null one leaves it unsigned. The decoder is
// given the same pointer, so the 487 case has its HMAC verified while 401 and 400 skip that step.
TEST_F(StunClientTest, ErrorResponsesToChecks)
{
  struct {
    int code;
    const char *pPassword;
  } const cases[] = {{487, kPassword}, {401, nullptr}, {400, nullptr}};
  for (const auto &c : cases) {
    sent.clear();
    StunMsgId id = transId(uint32_t(50 + c.code));
    ASSERT_TRUE(StunClientSendConnectivityBindingErrorResp(
        kCtx, 9, &id, c.pPassword, c.code, "192.0.2.10:3478", this, send, false, -1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dest, "192.0.2.10:3478");
    StunMessage m;
    ASSERT_TRUE(stunlib_DecodeMessage(sent[0].bytes.data(), uint32_t(sent[0].bytes.size()), &m,
                                      nullptr, c.pPassword, false, false));
    EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindErrorResponseMsg);
    EXPECT_EQ(memcmp(m.msgHdr.id.octet, id.octet, 12), 0);
    ASSERT_TRUE(m.hasErrorCode);
    // The code travels in two parts, so 487 is read back as 4 * 100 + 87.
    EXPECT_EQ(m.errorCode.errorClass * 100 + m.errorCode.number, c.code);
    EXPECT_EQ(m.hasMessageIntegrity, c.pPassword != nullptr);
  }
  StunMsgId id = transId(99);
  // 200 is not an error code, so the call must report failure.
  EXPECT_FALSE(StunClientSendConnectivityBindingErrorResp(
      kCtx, 9, &id, nullptr, 200, "192.0.2.10:3478", this, send, false, -1));
}

TEST_F(StunClientTest, CancelledTransaction)
{
  // A late answer still counts.
  StunMsgId id = transId(40);
  int inst = start(id);
  ASSERT_GE(inst, 0);
  // Lets the retransmission at 100 ms go out, so the cancel hits a transaction already under way.
  advance(150);
  EXPECT_EQ(StunClientCancelBindingTransaction(kCtx, &id), inst);
  StunMessage resp = responseTo(decodeSent(sent[0].bytes), STUN_MSG_BindResponseMsg);
  resp.hasXorMappedAddress = true;
  resp.xorMappedAddress = ipv4("198.51.100.1", 1234);
  // Cancelling does not forget the id: the answer is matched to the same instance and reported as
  // a normal success, not as a cancel.
  EXPECT_EQ(respond(resp), inst);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data.stunResult, StunResult_BindOk);

  // Without one, the schedule runs out silently and then reports the cancel.
  results.clear();
  sent.clear();
  sentAt.clear();
  nowMs = 0;
  id = transId(41);
  ASSERT_GE(start(id), 0);
  advance(150); // sends at 0 and 100
  EXPECT_GE(StunClientCancelBindingTransaction(kCtx, &id), 0);
  // A cancel stops the sending but not the timers. The second wait ends at 200 ms without a
  // datagram, and the one final report comes at 9600, just when an uncancelled check would have
  // failed.
  advance(12000);
  EXPECT_EQ(sentAt, (std::vector<int>{0, 100}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data.stunResult, StunResult_CancelComplete);
  EXPECT_EQ(results[0].atMs, 9600);

  StunMsgId unknown = transId(42);
  EXPECT_EQ(StunClientCancelBindingTransaction(kCtx, &unknown), -1);
}

TEST_F(StunClientTest, InstanceLimitAndBadArguments)
{
  // Instances are handed out from 0 upwards, so the return value equals the loop index until all
  // 100 are taken.
  for (int i = 0; i < kMaxInstances; i++)
    ASSERT_EQ(start(transId(100 + (uint32_t)i)), i);
  EXPECT_EQ(start(transId(500)), -1);
  // A finished transaction frees its instance for the next one.
  advance(10000);
  EXPECT_GE(start(transId(501)), 0);

  StunMsgId id = transId(502);
  // StunClientInit below refuses context 4 as well, so a start on it has nothing to run in.
  EXPECT_EQ(StunClientStartBindTransaction(4, this, "1.2.3.4:1", "", false, "u", "p", 1, false,
                                           false, 0, &id, 0, send, result, nullptr, nullptr, -1),
            -1);
  EXPECT_FALSE(StunClientInit(4, 10, 50, nullptr, false, "zuna"));
  // A destination that cannot be held is refused, not cut.
  EXPECT_EQ(StunClientStartBindTransaction(kCtx, this, "255.255.255.255:655350", "", false, "u",
                                           "p", 1, false, false, 0, &id, 0, send, result, nullptr,
                                           nullptr, -1),
            -1);
  EXPECT_EQ(StunClientHandleIncResp(3, nullptr, "x"), -1); // context never set up
}

TEST_F(StunClientTest, AnswerToACheck)
{
  StunMsgId id = transId(60);
  ASSERT_TRUE(StunClientSendConnectivityBindingResp(kCtx, 3, &id, "local:remote", kPassword,
                                                    "10.0.0.9", 6000, "10.0.0.5:7000", this, send,
                                                    false, -1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, "10.0.0.5:7000");
  EXPECT_EQ(sent[0].connectionId, 3);
  StunMessage m;
  ASSERT_TRUE(stunlib_DecodeMessage(sent[0].bytes.data(), (uint32_t)sent[0].bytes.size(), &m,
                                    nullptr, kPassword, false, false));
  EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindResponseMsg);
  EXPECT_EQ(memcmp(m.msgHdr.id.octet, id.octet, 12), 0);
  StunAddress want = ipv4("10.0.0.9", 6000);
  EXPECT_EQ(stunlib_compareAddr(&m.xorMappedAddress, &want), 0);
  EXPECT_EQ(std::string(m.username.value, m.username.length), "local:remote");

  // The mapped address must be numeric text; one that does not parse fails the call.
  EXPECT_FALSE(StunClientSendConnectivityBindingResp(kCtx, 3, &id, "u", kPassword, "not-an-ip",
                                                     6000, "10.0.0.5:7000", this, send, false, -1));
}

TEST_F(StunClientTest, ParsingAnIncomingCheck)
{
  StunMessage m;
  memset(&m, 0, sizeof(m));
  m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  m.msgHdr.id = transId(70);
  setText(m.username, m.hasUsername, "me:you");
  m.hasPriority = true;
  m.priority = 99;
  m.hasUseCandidate = true;
  // Both roles are set, with different tie-breakers, to show which value the parser keeps.
  m.hasControlling = true;
  m.controlling = 5;
  m.hasControlled = true;
  m.controlled = 6;
  StunBindReqStruct req;
  ASSERT_TRUE(StunClientParseBindingRequest(kCtx, &req, &m, true));
  EXPECT_STREQ(req.ufrag, "me:you");
  EXPECT_EQ(req.priority, 99u);
  EXPECT_TRUE(req.useCandidate);
  EXPECT_TRUE(req.iceControlling);
  EXPECT_TRUE(req.iceControlled);
  EXPECT_EQ(req.tieBreaker, 6u); // ICE-CONTROLLED's when both are present
  EXPECT_TRUE(req.fromRelay);

  // Each copy lacks just one attribute and is otherwise the request accepted above, so a refusal
  // can come only from the missing priority or user name.
  StunMessage noPriority = m;
  noPriority.hasPriority = false;
  EXPECT_FALSE(StunClientParseBindingRequest(kCtx, &req, &noPriority, false));
  StunMessage noUser = m;
  noUser.hasUsername = false;
  EXPECT_FALSE(StunClientParseBindingRequest(kCtx, &req, &noUser, false));
}

TEST_F(StunClientTest, RelayedCheckGoesToTheTurnServerInASendIndication)
{
  ASSERT_TRUE(TurnClientInit(1, 5, kTick, nullptr, false, "zuna4"));
  TurnCallBackData turnResult;
  // This allocation is never answered; the instance is needed for the server address it holds.
  // advance() ticks just the STUN client, so the TURN client adds no retransmissions of its own to
  // sent.
  int turnInst = TurnClientStartAllocateTransaction(1, this, "192.0.2.50:3478", "user", "pass", 9,
                                                    send, nullptr, nullptr, &turnResult, false);
  ASSERT_GE(turnInst, 0);
  // Drops what starting the allocation sent, so that sent[0] below is the check.
  sent.clear();

  StunMsgId id = transId(80);
  ASSERT_GE(start(id, true, nullptr, true, turnInst), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, "192.0.2.50:3478");
  StunMessage ind = decodeSent(sent[0].bytes);
  EXPECT_EQ(ind.msgHdr.msgType, STUN_MSG_SendIndicationMsg);
  ASSERT_EQ(ind.xorPeerAddrEntries, 1u);
  StunAddress peer = ipv4("192.0.2.10", 3478);
  EXPECT_EQ(stunlib_compareAddr(&ind.xorPeerAddress[0], &peer), 0);
  ASSERT_TRUE(ind.hasData);
  StunMessage inner;
  // pData points into sent[0].bytes, so that entry must stay in place while the inner message is
  // read. The password check shows that the wrapped request is signed like a direct one.
  ASSERT_TRUE(stunlib_DecodeMessage(ind.data.pData, ind.data.dataLen, &inner, nullptr, kPassword,
                                    false, false));
  EXPECT_EQ(memcmp(inner.msgHdr.id.octet, id.octet, 12), 0);
  // Retransmissions resend the wrapped bytes to the server.
  advance(100);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, sent[0].bytes);
  EXPECT_EQ(sent[1].dest, "192.0.2.50:3478");
}

TEST_F(StunClientTest, ThreadSafeContextRunsATransaction)
{
  constexpr int kSafeCtx = 2;
  // The fifth argument asks for the thread-safe mode. The other tests pass false, so this one
  // takes a transaction from start to result in that mode.
  ASSERT_TRUE(StunClientInit(kSafeCtx, 2, kTick, nullptr, true, "zuna"));
  StunMsgId id = transId(90);
  int inst =
      StunClientStartBindTransaction(kSafeCtx, this, "192.0.2.10:3478", "", false, "u", "p", 1,
                                     false, false, 0, &id, 0, send, result, nullptr, nullptr, -1);
  ASSERT_GE(inst, 0);
  StunMessage resp = responseTo(decodeSent(sent.back().bytes), STUN_MSG_BindResponseMsg);
  resp.hasXorMappedAddress = true;
  resp.xorMappedAddress = ipv4("203.0.113.1", 9);
  Bytes wire = encode(resp);
  StunMessage decoded = decodeSent(wire);
  EXPECT_EQ(StunClientHandleIncResp(kSafeCtx, &decoded, "192.0.2.10:3478"), inst);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].data.stunResult, StunResult_BindOk);
  // TearDown() destroys kCtx but not this context, so the test has to do it itself.
  StunClientDestroy(kSafeCtx);
}

} // namespace
