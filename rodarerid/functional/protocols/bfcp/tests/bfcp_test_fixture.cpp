/*
 * Runs the two BFCP machines on a GLib main context of their own with a hand-moved clock, and puts
 * a recorder in the place of the connection handler. What a machine sends lands in recs(), its
 * callbacks land in reports() and refs(), and its log lines in logs(). These stores are static
 * because the jobs and callbacks are plain functions with no fixture pointer, so SetUp has to
 * empty them for each test. A test usually injects bytes with receive() or moves time with
 * advance(), both of which drain the context, and then inspects the stores.
 */
#include "bfcp_test_fixture.h"

#include <cstring>

namespace
{

struct RecorderData {
  StateJob job;
};

// Stores a copy of the message, so the record does not depend on the message buffer afterwards. If
// connectAnswer() is set and the recorder plays the connection handler, it also answers a
// connection request.
void recorderJob(FsmContext *ctx)
{
  RecMsg r;
  r.specId = ctx->specId;
  r.msgId = ctx->msgId;
  if (ctx->pMsg) {
    const uint8_t *p = static_cast<const uint8_t *>(MsgBuf_getData(ctx->pMsg));
    r.payload.assign(p, p + ctx->pMsg->size);
  }
  BfcpTest::recs().push_back(r);
  if (ctx->specId == FSMSPEC_connhandler && ctx->msgId == CONN_Connection_Req &&
      BfcpTest::connectAnswer() != BfcpTest::ConnectAnswer::None) {
    bool ok = BfcpTest::connectAnswer() == BfcpTest::ConnectAnswer::Cnf;
    MsgBuf *pBuf = fsm_getBuf(ctx, sizeof(CONN_CONNID));
    // The answer repeats the connId of the request and goes back to the sending instance, so the
    // requester can match it.
    static_cast<CONN_CONNID *>(MsgBuf_getData(pBuf))->connId =
        reinterpret_cast<const CONN_CONNECTION_REQ *>(r.payload.data())->connId;
    fsm_sendMsg(ctx, ok ? CONN_Connection_Cnf : CONN_Connection_Rej, ctx->srcSpec, ctx->srcInd,
                pBuf);
  }
}

const FsmStateRow kRows[] = {{0, "Active", recorderJob}};
// Declared ahead because of a circle: the functions below need the table, the table needs
// bfcptest_recorderOps, and that needs the functions.
extern const FsmStateTable kTable;

void resetTask(FsmContext *ctx)
{
  fsm_tableResetTask(ctx, sizeof(RecorderData), recorderJob, nullptr);
}
void destructTask(FsmContext *ctx)
{
  fsm_tableDestructTask(ctx, nullptr);
}
const char *stateName(int32_t id)
{
  return fsm_tableStateName(&kTable, id);
}
int32_t stateIdByName(const char *pName)
{
  return fsm_tableStateIdByName(&kTable, pName);
}
int32_t stateIdOfJob(const void *p)
{
  return fsm_tableStateIdOfJob(&kTable, p);
}
void jobOfStateId(StateJob *pOut, int32_t id)
{
  fsm_tableJobOfStateId(&kTable, pOut, id);
}

void captureLog(const gchar *, GLogLevelFlags, const gchar *pText, gpointer)
{
  BfcpTest::logs().push_back(pText);
}

} // namespace

const SpecOps bfcptest_recorderOps = {fsm_commonJob, resetTask,    destructTask, stateName,
                                      stateIdByName, stateIdOfJob, jobOfStateId};
namespace
{
const FsmStateTable kTable = {1, 1, kRows, &bfcptest_recorderOps};
}

void PrintTo(const Report &r, std::ostream *os)
{
  *os << r.kind << "(user " << r.pUser << ", conn " << r.connId << ", id " << r.userId
      << ", status " << r.status << ")";
}

std::vector<uint8_t> bytesOf(const BFCP_PACKET &p)
{
  return std::vector<uint8_t>(p.data, p.data + p.length);
}

std::vector<RecMsg> &BfcpTest::recs()
{
  static std::vector<RecMsg> v;
  return v;
}
std::vector<Report> &BfcpTest::reports()
{
  static std::vector<Report> v;
  return v;
}
std::vector<std::string> &BfcpTest::logs()
{
  static std::vector<std::string> v;
  return v;
}
int &BfcpTest::refs()
{
  static int n = 0;
  return n;
}
BfcpTest::ConnectAnswer &BfcpTest::connectAnswer()
{
  static ConnectAnswer a = ConnectAnswer::None;
  return a;
}

void BfcpTest::onConnected(void *pUser, int32_t connId, int32_t userId)
{
  reports().push_back({'C', pUser, connId, userId, 0});
}
void BfcpTest::onRequestStatus(void *pUser, int32_t connId, int32_t userId, int32_t status)
{
  reports().push_back({'R', pUser, connId, userId, status});
}
void BfcpTest::onFloorStatus(void *pUser, int32_t connId, int32_t userId, int32_t status)
{
  reports().push_back({'F', pUser, connId, userId, status});
}
void BfcpTest::onRef(void *)
{
  refs()++;
}
void BfcpTest::onUnref(void *)
{
  refs()--;
}

BFCP_FP_CALLBACKS BfcpTest::callbacks()
{
  return BFCP_FP_CALLBACKS{nullptr, onConnected, onRequestStatus, onFloorStatus, onRef, onUnref};
}

const FsmCfgEntry *BfcpTest::config()
{
  // Static, since the caller gets a pointer that outlives this call. The FSM_SPEC_NONE entry ends
  // the list.
  static const int32_t node0[] = {0};
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_connhandler, &bfcptest_recorderOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_bfcp_fcs, &bfcp_fcs_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_bfcp_fp, &bfcp_fp_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  return cfg;
}

void BfcpTest::SetUp()
{
  recs().clear();
  reports().clear();
  logs().clear();
  refs() = 0;
  connectAnswer() = ConnectAnswer::None;
  // Log capture and the manual clock are in place before start(), so the start-up itself is
  // covered by both.
  handler_ = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), captureLog, nullptr);
  context_ = g_main_context_new();
  fsm_useManualClock(true);
  start();
}

void BfcpTest::TearDown()
{
  // The captured log is printed for a failed test only, and before stop() can add lines to it.
  if (HasFailure())
    for (const std::string &l : logs())
      fprintf(stderr, "log: %s\n", l.c_str());
  // A test may have called stop() itself, or start() may have failed; started_ is false in both
  // cases.
  if (started_)
    stop();
  fsm_useManualClock(false);
  g_main_context_unref(context_);
  g_log_remove_handler("SIP", handler_);
}

void BfcpTest::start()
{
  // A failing ASSERT leaves just this function, so started_ stays false and TearDown does not stop
  // a runtime that did not start.
  ASSERT_TRUE(fsm_start(config(), context_));
  started_ = true;
  drain();
  // Bit 1 of the participant's trace word raises its log module to debug at configuration.
  fsm_setSpecTrace("bfcp_fp", 0x0002);
  yv_log_setLevel(yv_log_getModule("bfcp_fp"), 7);
  yv_log_setLevel(yv_log_getModule("bfcp_fcs"), 7);
}

void BfcpTest::stop()
{
  drain();
  fsm_stop();
  started_ = false;
}

// Each pass dispatches without blocking until no source is ready; the repeats pick up sources that
// became ready since the pass before.
void BfcpTest::drain()
{
  for (int i = 0; i < 50; i++)
    while (g_main_context_iteration(context_, FALSE)) {
    }
}

void BfcpTest::advance(uint32_t ms)
{
  // Messages already queued are handled at the old time, so timers they start count from there.
  // The second drain runs what the clock step triggered.
  drain();
  fsm_advanceClock(ms);
  drain();
}

// Removes the sent packets from recs() and leaves the other records there in their order. A packet
// that does not decode fails the test but is still returned, and of a packet with several messages
// msg holds the first.
std::vector<Sent> BfcpTest::takeSent()
{
  drain();
  std::vector<Sent> out;
  std::vector<RecMsg> rest;
  for (RecMsg &r : recs()) {
    Sent s{};
    if (r.msgId == CONN_Udp_SendTo_Req) {
      const CONN_UDP_SENDTO_REQ *p = r.as<CONN_UDP_SENDTO_REQ>();
      s.bTcp = false;
      s.connId = p->connId;
      s.dest = p->dest;
      s.bytes.assign(p->data, p->data + p->len);
    } else if (r.msgId == CONN_Tcp_Packet_Send_Req) {
      const CONN_PACKET *p = r.as<CONN_PACKET>();
      s.bTcp = true;
      s.connId = p->connId;
      s.bytes.assign(p->data, p->data + p->len);
    } else {
      rest.push_back(r);
      continue;
    }
    BFCP_PACKET packet;
    BFCP_PACKET_fill(&packet, s.bytes.data(), uint32_t(s.bytes.size()), "test");
    BFCPMSG_init(&s.msg);
    bool more;
    EXPECT_TRUE(BFCPMSG_decode(&s.msg, &more, &packet));
    out.push_back(s);
  }
  recs() = rest;
  return out;
}

std::vector<RecMsg> BfcpTest::takeRecs(uint32_t msgId)
{
  drain();
  std::vector<RecMsg> out, rest;
  // The conditional yields one of the two vectors itself, so the record is appended to out or to
  // rest.
  for (RecMsg &r : recs())
    (r.msgId == msgId ? out : rest).push_back(r);
  recs() = rest;
  return out;
}

void BfcpTest::clearSent()
{
  // The discarded packets still pass through the decoder, so a malformed one fails the test here
  // too.
  takeSent();
}

void BfcpTest::receive(uint32_t spec, int32_t connId, const BFCP_PACKET &packet)
{
  receive(spec, connId, bytesOf(packet));
}

void BfcpTest::receive(uint32_t spec, int32_t connId, const std::vector<uint8_t> &bytes)
{
  bfcp_post_incoming(spec, connId, bytes.data(), uint32_t(bytes.size()), "test");
  // Drained at once, so the machine's reaction is complete when the caller goes on.
  drain();
}

int BfcpTest::logCount(const std::string &text) const
{
  int n = 0;
  // Counts lines, not occurrences: a line holding the text twice adds one.
  for (const std::string &l : logs())
    n += l.find(text) != std::string::npos;
  return n;
}
