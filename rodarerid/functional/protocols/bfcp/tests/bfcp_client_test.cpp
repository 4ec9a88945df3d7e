// The client interface: argument checks, the messages it posts and their order, and local mode
// with our own participant and server.
#include "bfcp_test_fixture.h"

namespace
{

// Both machines replaced by recorders: what the client functions post, in order.
class BfcpClientOrderTest : public BfcpTest
{
protected:
  // Puts the same recorder in place of the connection handler and both BFCP machines, so nothing
  // reacts to a message and the list holds only what the client functions posted. The tables are
  // static because the returned pointer is used after this call; the FSM_SPEC_NONE entry ends the
  // list.
  const FsmCfgEntry *config() override
  {
    static const int32_t node0[] = {0};
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_connhandler, &bfcptest_recorderOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_bfcp_fcs, &bfcptest_recorderOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_bfcp_fp, &bfcptest_recorderOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    return cfg;
  }
  // Drains first, so that posted messages have reached the recorders, then reduces each to a
  // (machine, message) pair. The records stay in recs(), which lets the tests look at the payloads
  // by the same index afterwards.
  std::vector<std::pair<uint32_t, uint32_t>> order()
  {
    drain();
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const RecMsg &r : recs())
      v.emplace_back(r.specId, r.msgId);
    return v;
  }
};

// In the server role one connect call turns into four messages to two machines. The server gets
// its port and its participants before our own participant is put into local mode.
TEST_F(BfcpClientOrderTest, TcpServerRoleConfiguresTheServerThenLocalMode)
{
  ASSERT_TRUE(bfcp_tcp_connect(12, 1, 0, 5070, 3, "10.0.0.2", 5072, 8, 2));
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(order(), (std::vector<P>{{FSMSPEC_bfcp_fcs, BFCP_Fcs_Config},
                                     {FSMSPEC_bfcp_fcs, BFCP_Fcs_Add_Local_Fp},
                                     {FSMSPEC_bfcp_fcs, BFCP_Fcs_Call_Connect},
                                     {FSMSPEC_bfcp_fp, BFCP_Fp_Local_Mode}}));
  const auto *cfg = recs()[0].as<BFCP_FCS_CONFIG>();
  EXPECT_EQ(cfg->localPort, 5070);
  EXPECT_EQ(cfg->bUdp, 0);
  const auto *local = recs()[1].as<BFCP_FCS_ADD_LOCAL_FP>();
  EXPECT_EQ(local->confId, 1) << "a conference id of 0 is sent as 1";
  EXPECT_EQ(local->userId, 0);
  EXPECT_EQ(local->floorId, 2);
  const auto *cc = recs()[2].as<BFCP_FCS_CALL_CONNECT>();
  EXPECT_STREQ(cc->addr, "10.0.0.2");
  EXPECT_EQ(cc->port, 5072);
  // The server role uses the fifth argument, 3, as the user id; the 8 further on is the one used
  // in the participant roles below.
  EXPECT_EQ(cc->userId, 3);
  EXPECT_EQ(cc->bLocal, 0);
  EXPECT_EQ(cc->bUdp, 0);
  const auto *lm = recs()[3].as<BFCP_FP_LOCAL_MODE>();
  EXPECT_EQ(lm->connId, 12);
  EXPECT_EQ(lm->confId, 1);
  EXPECT_EQ(lm->userId, 3);
}

// As a participant, each connect call posts exactly one message and the floor control server hears
// nothing. The role argument is 0 in the TCP call and 2 in the UDP call.
TEST_F(BfcpClientOrderTest, ParticipantRoles)
{
  ASSERT_TRUE(bfcp_tcp_connect(12, 0, 5, 5070, 3, "10.0.0.2", 5072, 8, 2));
  ASSERT_TRUE(bfcp_connect(nullptr, 6000, 2, 5, 3, "10.0.0.2:5072", 5072, 8, 2, false));
  drain();
  ASSERT_EQ(recs().size(), 2u);
  EXPECT_EQ(recs()[0].msgId, uint32_t(BFCP_Tcp_Connect_Req));
  const auto *t = recs()[0].as<BFCP_TCP_CONNECT_REQ>();
  EXPECT_EQ(t->connId, 12);
  EXPECT_EQ(t->bServer, 0);
  EXPECT_EQ(t->localPort, 5070);
  EXPECT_EQ(t->userId, 8);
  EXPECT_EQ(t->confId, 5);
  EXPECT_STREQ(t->addr, "10.0.0.2");
  EXPECT_EQ(t->port, 5072);
  EXPECT_EQ(recs()[1].msgId, uint32_t(BFCP_Udp_Client_Mode_Req));
  const auto *u = recs()[1].as<BFCP_UDP_CLIENT_MODE_REQ>();
  EXPECT_EQ(u->connId, 6000);
  EXPECT_EQ(u->userId, 8);
  EXPECT_STREQ(u->addr, "10.0.0.2:5072");
  // Carries the last argument of bfcp_connect, which is false here.
  EXPECT_EQ(u->bOkToSendFloorQuery, 0);
}

TEST_F(BfcpClientOrderTest, InvalidArgumentsAreRefused)
{
  // Each row breaks one thing: a one-character address, a null address, a local port of 9, a
  // remote port of 9 and a connection id of 0.
  const struct {
    int32_t connId, confId, localPort;
    const char *addr;
    int32_t remotePort;
  } tcp[] = {{12, 1, 5070, "1", 5072},
             {12, 1, 5070, nullptr, 5072},
             {12, 1, 9, "10.0.0.2", 5072},
             {12, 1, 5070, "10.0.0.2", 9},
             {0, 1, 5070, "10.0.0.2", 5072}};
  for (const auto &c : tcp)
    EXPECT_FALSE(
        bfcp_tcp_connect(c.connId, 0, c.confId, c.localPort, 3, c.addr, c.remotePort, 8, 2));
  // The three UDP calls fail on the 9 standing where the others have 6000, on the remote port 9
  // and on the negative conference id.
  EXPECT_FALSE(bfcp_connect(nullptr, 9, 0, 1, 3, "10.0.0.2:5072", 5072, 8, 2, true));
  EXPECT_FALSE(bfcp_connect(nullptr, 6000, 0, 1, 3, "10.0.0.2:5072", 9, 8, 2, true));
  EXPECT_FALSE(bfcp_connect(nullptr, 6000, 0, -1, 3, "10.0.0.2:5072", 5072, 8, 2, true));
  EXPECT_EQ(logCount("bfcp_connect: bfcp_connect has invalid data, bfcp will not be used"), 3);
  // Five TCP calls and three UDP calls give eight lines; only the UDP ones add the bfcp_connect
  // line counted above.
  EXPECT_EQ(logCount("verify_connect_input: BAD"), 8);
  drain();
  EXPECT_TRUE(recs().empty());
  // The smallest values that pass, next to the refused ones: port 10 against 9, a two-character
  // address against "1", connection id 1 against 0.
  EXPECT_TRUE(verify_connect_input(1, 1, 10, "ab", 10));
}

// The UDP server role posts no Config message, unlike the TCP one, and adds the remote participant
// by address straight away. Disconnecting is posted to the participant machine, while
// bfcp_fcs_stop goes to the server.
TEST_F(BfcpClientOrderTest, UdpServerRoleAndTheRest)
{
  ASSERT_TRUE(bfcp_connect(nullptr, 6000, 1, 0, 3, "10.0.0.2:5072", 5072, 8, 2, true));
  bfcp_floor_request(6000, 2);
  bfcp_floor_release(6000, 2);
  bfcp_call_disconnect(6000);
  bfcp_fcs_stop();
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(order(), (std::vector<P>{{FSMSPEC_bfcp_fcs, BFCP_Fcs_Add_Local_Fp},
                                     {FSMSPEC_bfcp_fcs, BFCP_Fcs_Add_Remote_Fp},
                                     {FSMSPEC_bfcp_fp, BFCP_Fp_Local_Mode},
                                     {FSMSPEC_bfcp_fp, BFCP_Fp_Floor_Request},
                                     {FSMSPEC_bfcp_fp, BFCP_Fp_Floor_Release},
                                     {FSMSPEC_bfcp_fp, BFCP_Fp_DisConnect_Req},
                                     {FSMSPEC_bfcp_fcs, BFCP_Fcs_Stop}}));
  const auto *r = recs()[1].as<BFCP_FCS_ADD_REMOTE_FP>();
  EXPECT_STREQ(r->addr, "10.0.0.2:5072");
  EXPECT_EQ(r->connId, 6000);
  EXPECT_EQ(r->userId, 3);
  EXPECT_EQ(logCount("bfcp_call_disconnect: bfcp disconnecting conn_id: 6000"), 1);
}

// Our participant in local mode against our server, with one remote UDP participant.
class BfcpLocalModeTest : public BfcpTest
{
};

TEST_F(BfcpLocalModeTest, LocalAndRemoteTakeTheFloorInTurn)
{
  // Only the address matters: it is the manager handle that each report must bring back.
  int manager = 0;
  BFCP_FP_CALLBACKS cbs = callbacks();
  bfcp_fp_config(&manager, &cbs);
  ASSERT_TRUE(bfcp_connect(&manager, 6000, 1, 4, 3, "10.0.0.2:5072", 5072, 8, 2, true));
  drain();
  EXPECT_EQ(reports(), (std::vector<Report>{{'C', &manager, 6000, 3, 0}}));
  // The registration made by connecting holds one reference, which must be gone again after the
  // disconnect at the end.
  EXPECT_EQ(refs(), 1);
  reports().clear();

  bfcp_floor_request(6000, 2);
  drain();
  // Our own participant learns of the grant through its callback, with no packet sent; the one
  // packet goes to the remote participant.
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &manager, 6000, 0, BFCP_GRANTED}}));
  std::vector<Sent> sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dest, "10.0.0.2:5072");
  EXPECT_EQ(sent[0].msg.primitive, BFCP_FLOOR_STATUS);
  EXPECT_EQ(sent[0].msg.reqStatus, BFCP_GRANTED);
  // The server keeps one message per participant in flight. Without this acknowledgement the later
  // revoke would wait behind the first FloorStatus. The transId must be the one just received.
  BFCP_PACKET ack;
  bfcp_build_simple(&ack, BFCP_FLOOR_STATUS_ACK, 4, 3, sent[0].msg.transId);
  receive(FSMSPEC_bfcp_fcs, 6000, ack);

  // The remote participant asks: ours is revoked and hears the new holder.
  reports().clear();
  BFCP_PACKET req;
  bfcp_build_floor_request(&req, 4, 2, 3, 0x11);
  receive(FSMSPEC_bfcp_fcs, 6000, req);
  EXPECT_EQ(reports(), (std::vector<Report>{{'R', &manager, 6000, 0, BFCP_REVOKED},
                                            {'F', &manager, 6000, 0, BFCP_GRANTED}}));
  sent = takeSent();
  // Only the revoke is out so far. The grant for the remote participant's own request has to wait
  // until this FloorStatus is acknowledged.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.primitive, BFCP_FLOOR_STATUS);
  EXPECT_EQ(sent[0].msg.reqStatus, BFCP_REVOKED);

  // Disconnecting stops the server and ends the registration.
  bfcp_call_disconnect(6000);
  drain();
  EXPECT_EQ(refs(), 0);
  // The last FloorStatus was never acknowledged, so a server still running would have
  // retransmitted it well within these 10 s.
  advance(10000);
  EXPECT_TRUE(takeSent().empty());
}

} // namespace
