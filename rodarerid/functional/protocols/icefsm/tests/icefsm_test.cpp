// The ICE process between a stand-in bridge and a stand-in connection handler, on the test
// clock: the CONN_* messages of a call, completion, failure, relays, updates, role conflicts.
#include <cstring>

#include "icefsm_fixture.h"
#include "icefsm_testsdp.h"
#include "stunlib.h"

using namespace icefsmtest;

namespace
{

const std::string kSdpA =
    sdp("127.0.0.1", {hostMedia("127.0.0.1", 5000, "ufAA", "pwAAAAAAAAAAAAAAAAAAAAAA")});
const std::string kSdpB =
    sdp("127.0.0.1", {hostMedia("127.0.0.1", 6000, "ufBB", "pwBBBBBBBBBBBBBBBBBBBBBB")});

// The type is tested first, so an unset address gives "--" and the buffer is never read unwritten.
std::string addrText(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  return a.type != NETADDR_TYPE_UNSET && NetAddr_toString(&a, buf, sizeof buf, true) ? buf : "--";
}

// Adds the common course of a call to the fixture, and helpers to wait for its end and to list
// connection ids.
class IcefsmCallTest : public IcefsmTest
{
protected:
  // Instance 0 offers as controlling, instance 1 answers; the answerer gets the offer first.
  void call(const std::string &a, const std::string &b, bool aControlling = true,
            bool bControlling = false)
  {
    allocate(0);
    allocate(1);
    // The user ids 41 and 42 differ so that a completion report shows whose it is.
    setLocal(0, a, aControlling, 41);
    setRemote(1, a);
    EXPECT_FALSE(data(1)->ice.checkListsReady); // the remote side alone forms nothing
    setLocal(1, b, bControlling, 42);
    EXPECT_TRUE(data(1)->ice.checkListsReady);
    setRemote(0, b);
    send(0, ICE_Start);
    send(1, ICE_Start);
  }
  // The comparison is >=, so a state ordered after ICELIB_COMPLETED ends the wait as well. Tests
  // therefore assert the exact state afterwards.
  bool bothDone()
  {
    return data(0)->ice.iceState >= ICELIB_COMPLETED && data(1)->ice.iceState >= ICELIB_COMPLETED;
  }
  // Reads each payload as a CONN_CONNID, so it suits only messages that begin with that struct.
  // The ids come in the order of sending, which the comparisons with {5000, 5001} rely on.
  std::vector<int32_t> connIds(uint32_t msgId, int inst)
  {
    std::vector<int32_t> ids;
    for (const Rec *r : conn(msgId, inst))
      ids.push_back(r->as<CONN_CONNID>()->connId);
    return ids;
  }
};

TEST_F(IcefsmCallTest, HostCallCompletesAndOnlyTheControllingSideReports)
{
  call(kSdpA, kSdpB);
  // Permissions for the peer's candidates on each local socket.
  auto perms = conn(CONN_Set_Peer_Turn_Permission_Req, 0);
  ASSERT_EQ(perms.size(), 2u);
  const auto *p1 = perms[0]->as<CONN_SET_PEER_TURN_PERMISSION_REQ>();
  EXPECT_EQ(p1->connId, 5000);
  ASSERT_EQ(p1->count, 1);
  EXPECT_EQ(addrText(p1->peers[0]), "127.0.0.1:6000");
  EXPECT_EQ(perms[1]->as<CONN_SET_PEER_TURN_PERMISSION_REQ>()->connId, 5001);
  // Each instance hands its local password over once, keyed by the instance.
  auto pw = conn(CONN_Ice_Password_Change_Req, 1);
  ASSERT_EQ(pw.size(), 1u);
  EXPECT_EQ(pw[0]->as<CONN_ICE_PASSWORD_CHANGE_REQ>()->key, 1);
  EXPECT_STREQ(pw[0]->as<CONN_ICE_PASSWORD_CHANGE_REQ>()->password, "pwBBBBBBBBBBBBBBBBBBBBBB");

  // This is time on the test clock, moved in 20 ms steps, so 250 ms leaves room for twelve steps
  // however slow the machine is.
  int ms = advanceUntil([&] { return bothDone(); }, 2000);
  EXPECT_LE(ms, 250);
  ASSERT_EQ(data(0)->ice.iceState, ICELIB_COMPLETED);
  ASSERT_EQ(data(1)->ice.iceState, ICELIB_COMPLETED);
  EXPECT_TRUE(data(0)->iceUsed);
  EXPECT_TRUE(data(1)->iceUsed);

  // Checks went out from the local socket of their component, at most one per tick.
  auto checks = conn(CONN_Send_STUN_Binding_Req, 0);
  ASSERT_FALSE(checks.empty());
  for (const Rec *r : checks) {
    const auto *c = r->as<CONN_SEND_STUN_BINDING_REQ>();
    // Connection ids equal local port numbers in this call, so this shows that a check left
    // through the socket of its own source address.
    EXPECT_EQ(c->connId, NetAddr_getIpPort(&c->src));
    // The peer's ufrag comes first and the peer's password signs, as the peer is the one who
    // verifies the check.
    EXPECT_STREQ(c->username, "ufBB:ufAA");
    EXPECT_STREQ(c->password, "pwBBBBBBBBBBBBBBBBBBBBBB");
  }
  // Each socket is bound to the peer's concluded address.
  for (int inst = 0; inst < 2; inst++) {
    auto binds = conn(CONN_Bind_Conn_To_Remote, inst);
    ASSERT_EQ(binds.size(), 2u) << inst;
    const auto *b1 = binds[0]->as<CONN_BIND_CONN_TO_REMOTE>();
    const auto *b2 = binds[1]->as<CONN_BIND_CONN_TO_REMOTE>();
    EXPECT_EQ(b1->connId, inst == 0 ? 5000 : 6000);
    EXPECT_STREQ(b1->remote, inst == 0 ? "127.0.0.1:6000" : "127.0.0.1:5000");
    EXPECT_EQ(b2->connId, inst == 0 ? 5001 : 6001);
    EXPECT_STREQ(b2->remote, inst == 0 ? "127.0.0.1:6001" : "127.0.0.1:5001");
  }
  // Both sides have only host candidates, so nothing may be asked of a relay.
  EXPECT_EQ(countConn(CONN_Enable_Turn_Req), 0);
  EXPECT_EQ(countConn(CONN_Channel_Bind_Req), 0);

  ASSERT_EQ(countReq(ICE_Completed_Ind), 1);
  // Refers into reqRecs, so it is valid only until the next message to the requester is recorded,
  // which may move the elements.
  const Rec &ind = reqRecs.back();
  EXPECT_EQ(ind.src.ind, 0);
  const auto *c = ind.as<ICE_COMPLETED_IND>();
  EXPECT_EQ(c->userId, 41u);
  EXPECT_EQ(c->concluded.count, 1);
  EXPECT_TRUE(c->concluded.entries[0].onlyThese);
  EXPECT_EQ(addrText(c->concluded.entries[0].rtp.addr), "127.0.0.1:5000");
  EXPECT_EQ(addrText(c->concluded.entries[0].rtcp.addr), "127.0.0.1:5001");
  ASSERT_NE(c->remote.lines[0], nullptr);
  EXPECT_EQ(addrText(c->remote.lines[0]->entries[0].addr), "127.0.0.1:6000");

  // Keep-alives every 16 s on both sockets.
  int before = countConn(CONN_Send_Stun_Keep_Alive, 0);
  advance(16000);
  EXPECT_EQ(connIds(CONN_Send_Stun_Keep_Alive, 0).size(), size_t(before + 2));
  EXPECT_EQ(connIds(CONN_Send_Stun_Keep_Alive, 0).back(), 5001);

  // The update's SDP is reduced; its other lines stay.
  Media m = hostMedia("127.0.0.1", 5000, "ufAA", "pwAAAAAAAAAAAAAAAAAAAAAA");
  m.cands.push_back({1, "127.0.0.2", 5000, "srflx"});
  m.extra = {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
             "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoc2VuZGluZy8p"};
  auto upd = std::make_unique<ICE_UPDATE_RES>();
  upd->userId = 99;
  const std::string text = sdp("127.0.0.1", {m});
  ASSERT_TRUE(SipBody_setText(&upd->sdp, text.data(), uint32_t(text.size())));
  send(0, ICE_Update_Res, upd.get(), sizeof *upd);
  ASSERT_EQ(countReq(ICE_Update_Res_Cont), 1);
  const auto *cont = reqRecs.back().as<ICE_UPDATE_RES_CONT>();
  EXPECT_EQ(cont->userId, 99u);
  std::string reduced = SipBody_text(&cont->sdp);
  EXPECT_NE(reduced.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
  EXPECT_EQ(reduced.find("127.0.0.2"), std::string::npos) << reduced;
  EXPECT_NE(reduced.find("127.0.0.1 5001 typ host"), std::string::npos) << reduced;

  // An update near the body limit (long attribute lines) is more than the SDP parser holds: it
  // is answered unreduced, but whole, never cut.
  Media big = m;
  // Each line has 1512 or 1513 bytes with its line end, so forty of them come to 60510, just above
  // the 60000 asserted below.
  for (int i = 0; i < 40; i++)
    big.extra.push_back("a=x-pad:" + std::to_string(i) + " " + std::string(1500, 'p'));
  const std::string large = sdp("127.0.0.1", {big});
  ASSERT_GT(large.size(), 60000u);
  ASSERT_LE(large.size(), size_t(SIP_BODY_LENGTH_MAX));
  ASSERT_TRUE(SipBody_setText(&upd->sdp, large.data(), uint32_t(large.size())));
  send(0, ICE_Update_Res, upd.get(), sizeof *upd);
  ASSERT_EQ(countReq(ICE_Update_Res_Cont), 2);
  const SIP_BODY &answered = reqRecs.back().as<ICE_UPDATE_RES_CONT>()->sdp;
  // Built from the stated length and not up to a terminator, so a wrong length shows as well as a
  // cut text.
  EXPECT_EQ(std::string(SipBody_text(&answered), answered.length), large);

  // Stop releases the channels; free returns to Idle, where calls are unexpected.
  send(0, ICE_Stop);
  EXPECT_EQ(connIds(CONN_Channel_Release_Req, 0), (std::vector<int32_t>{5000, 5001}));
  send(0, ICE_Free);
  // Zero means that no tick timer is left to fire for the freed instance.
  EXPECT_EQ(data(0)->tickTimer, 0u);
  EXPECT_EQ(data(0)->ice.iceState, ICELIB_IDLE);
}

TEST_F(IcefsmCallTest, UnansweredChecksFailAfter5sAndTellNobody)
{
  // Set before call(), so that not even the first check gets across.
  dropChecks = true;
  call(kSdpA, kSdpB);
  advance(4900);
  EXPECT_EQ(data(0)->ice.iceState, ICELIB_RUNNING);
  // 4900 + 300 = 5200 ms, so the two states asserted bracket the 5 s limit.
  advance(300);
  EXPECT_EQ(data(0)->ice.iceState, ICELIB_FAILED);
  EXPECT_EQ(data(1)->ice.iceState, ICELIB_FAILED);
  EXPECT_FALSE(data(0)->iceUsed);
  EXPECT_EQ(countReq(ICE_Completed_Ind), 0);
  EXPECT_EQ(countConn(CONN_Bind_Conn_To_Remote), 0);
}

TEST_F(IcefsmCallTest, CompletionThroughTheRelayBindsChannels)
{
  // Instance 0 offers relayed candidates only, so no host candidate of its own can win. Its m line
  // port is 7000, which is why the connection ids below are 7000 and 7001 and not the host ports.
  Media a{"audio",
          7000,
          "ufAA",
          "pwAAAAAAAAAAAAAAAAAAAAAA",
          {{1, "127.0.0.3", 7000, "relay"}, {2, "127.0.0.3", 7001, "relay"}},
          {}};
  relaySockets = {{"127.0.0.3:7000", "127.0.0.1:5000"}, {"127.0.0.3:7001", "127.0.0.1:5001"}};
  call(sdp("127.0.0.3", {a}), kSdpB);
  advanceUntil([&] { return bothDone(); }, 3000);
  ASSERT_EQ(data(0)->ice.iceState, ICELIB_COMPLETED);
  EXPECT_TRUE(data(0)->relayUsed);
  EXPECT_EQ(connIds(CONN_Enable_Turn_Req, 0), (std::vector<int32_t>{7000, 7001}));
  EXPECT_EQ(connIds(CONN_Channel_Bind_Req, 0), (std::vector<int32_t>{7000, 7001}));
  // For instance 1 the relay address is just the peer's address, so it binds no channel.
  EXPECT_EQ(countConn(CONN_Channel_Bind_Req, 1), 0);
  // Checks from the relayed candidates go through the relay.
  for (const Rec *r : conn(CONN_Send_STUN_Binding_Req, 0))
    EXPECT_TRUE(r->as<CONN_SEND_STUN_BINDING_REQ>()->bUseRelay);
}

TEST_F(IcefsmCallTest, RoleConflictIsAnsweredWith487AndResolved)
{
  for (bool controlling : {true, false}) {
    SCOPED_TRACE(controlling);
    // The lists are static and the counts below are per round, so the first round's messages have
    // to go.
    connRecs.clear();
    reqRecs.clear();
    call(kSdpA, kSdpB, controlling, controlling);
    // Instance 0 checks first; the tie-breakers make instance 1 refuse it.
    data(0)->ice.tieBreaker = controlling ? 1 : 2;
    data(1)->ice.tieBreaker = controlling ? 2 : 1;
    advanceUntil([&] { return bothDone(); }, 3000);
    ASSERT_EQ(data(0)->ice.iceState, ICELIB_COMPLETED);
    ASSERT_EQ(data(1)->ice.iceState, ICELIB_COMPLETED);
    EXPECT_NE(data(0)->ice.iceControlling, data(1)->ice.iceControlling);
    int n487 = 0;
    for (const Rec *r : conn(CONN_Send_STUN_Binding_Resp))
      n487 += r->as<CONN_SEND_STUN_BINDING_RESP>()->errorCode == 487;
    // No exact number, as more than one check can meet the conflict before the role has changed.
    EXPECT_GT(n487, 0);
    EXPECT_EQ(countReq(ICE_Completed_Ind), 1);
    // Both instances are freed so that the next round can allocate them again.
    send(0, ICE_Free);
    send(1, ICE_Free);
  }
}

// A check to instance 1's RTP socket from 127.0.0.9:9999, signed with the password.
std::unique_ptr<ICE_STUN_BINDING_REQUEST_IND> checkFrom(const char *pPassword, uint32_t id)
{
  StunMessage m{};
  m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
  stunlib_createTransId(&m.msgHdr.id, id, 1);
  stunlib_addUserName(&m, "ufBB:ufAA", ' ');
  m.hasPriority = true;
  m.priority = 100;
  // The sender claims the controlling role. The tests that use this make instance 1 controlled, so
  // no role conflict hides the result they look for.
  m.hasControlling = true;
  m.controlling = 7;
  auto ind = std::make_unique<ICE_STUN_BINDING_REQUEST_IND>();
  // The message is sent as sizeof *ind bytes, so everything not set below has to be zero. The cast
  // keeps compilers from warning about memset on a class type.
  memset(static_cast<void *>(ind.get()), 0, sizeof *ind);
  ind->rawLen = uint16_t(stunlib_EncodeMessage(&m, ind->raw, sizeof ind->raw,
                                               reinterpret_cast<const uint8_t *>(pPassword),
                                               uint32_t(strlen(pPassword)), false, false));
  ind->connId = 6000;
  ind->componentId = 1;
  // Has to be the same id as in the encoded bytes, since the message carries it twice.
  ind->transId = m.msgHdr.id;
  // Neither SDP offers this address, so a check sent to it can only have been triggered by this
  // request.
  NetAddr_initFromIPv4String(&ind->src, "127.0.0.9", 9999, NET_PROTO_UDP);
  NetAddr_initFromIPv4String(&ind->dst, "127.0.0.1", 6000, NET_PROTO_UDP);
  return ind;
}

TEST_F(IcefsmCallTest, ChecksBeforeTheLocalSdpWaitForItsCredentials)
{
  allocate(1);
  auto ind = checkFrom("pwBBBBBBBBBBBBBBBBBBBBBB", 6);
  send(1, ICE_STUN_Binding_Request_Ind, ind.get(), sizeof *ind);
  EXPECT_EQ(countConn(CONN_Send_STUN_Binding_Resp, 1), 0); // nothing to check it against yet
  // The local SDP brings the password, and the waiting check is answered at once, without the
  // clock moving.
  setLocal(1, kSdpB, false);
  auto resp = conn(CONN_Send_STUN_Binding_Resp, 1);
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]->as<CONN_SEND_STUN_BINDING_RESP>()->errorCode, 0);
  // The mapped address returns the source that the request was seen to come from.
  EXPECT_EQ(addrText(resp[0]->as<CONN_SEND_STUN_BINDING_RESP>()->mapped), "127.0.0.9:9999");
  // Once the lists form, the check's source is checked first.
  setRemote(1, kSdpA);
  advance(20);
  auto checks = conn(CONN_Send_STUN_Binding_Req, 1);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(addrText(checks[0]->as<CONN_SEND_STUN_BINDING_REQ>()->dest), "127.0.0.9:9999");
}

TEST_F(IcefsmCallTest, UnauthenticatedCheckGets401AndNoTriggeredCheck)
{
  allocate(1);
  setLocal(1, kSdpB, false);
  setRemote(1, kSdpA);
  // A check signed with a wrong password, from an address nobody offered.
  auto ind = checkFrom("wrong", 5);
  send(1, ICE_STUN_Binding_Request_Ind, ind.get(), sizeof *ind);
  auto resp = conn(CONN_Send_STUN_Binding_Resp, 1);
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]->as<CONN_SEND_STUN_BINDING_RESP>()->errorCode, 401);
  EXPECT_EQ(addrText(resp[0]->as<CONN_SEND_STUN_BINDING_RESP>()->dest), "127.0.0.9:9999");
  // A refused check must not teach the agent a new remote candidate.
  EXPECT_EQ(data(1)->ice.streamControllers[0].discoveredRemoteCandidates.numberOfCandidates, 0);
  // Five steps of the clock, in which a triggered check would have had time to go out. Ordinary
  // checks to the offered candidates may appear here.
  advance(100);
  for (const Rec *r : conn(CONN_Send_STUN_Binding_Req, 1))
    EXPECT_NE(addrText(r->as<CONN_SEND_STUN_BINDING_REQ>()->dest), "127.0.0.9:9999");
}

} // namespace
