/*
 * Handlers and configuration for the machines that the tests run. Handlers count the message in
 * the instance data and append a line to g_fsmEvents, and some then pass the context to g_fsmHook,
 * through which a test acts from inside a job. Initialisation and destruction leave their own
 * traces in counters and in g_fsmResetOrder. All of this is global state that outlives a runtime,
 * so it has to be reset between tests.
 */
#include "fsm_test_procs.h"

#include "testping_fsmtab.h"
#include "testpong_fsmtab.h"

std::vector<std::string> g_fsmEvents;
std::function<void(FsmContext *)> g_fsmHook;
int g_fsmResets, g_fsmDestructs;
bool g_fsmNullJob, g_fsmInitSends;
std::vector<std::string> g_fsmResetOrder;

void fsmTestRecord(FsmContext *ctx)
{
  g_fsmEvents.push_back(std::string(fsm_getSpecName(ctx->specId)) + "-" + std::to_string(ctx->ind) +
                        " " + fsm_getMsgName(ctx->msgId) + " [" + ctx->kind + "] " +
                        fsm_getSpecName(ctx->srcSpec) + "-" + std::to_string(ctx->srcInd));
}

void TestPing_init(FsmContext *ctx, TestPingData *pData)
{
  g_fsmResetOrder.push_back(std::string(fsm_getSpecName(ctx->specId)) + "-" +
                            std::to_string(ctx->ind));
  if (g_fsmNullJob)
    pData->job = nullptr;
  // Several configured species share SipStack_specOps, so the specId check confines this send to
  // SipStack.
  if (g_fsmInitSends && ctx->specId == FSMSPEC_SipStack)
    fsm_sendMsg(ctx, SIP_Prov_Ind, FSMSPEC_SipUa, 0, nullptr);
  g_fsmResets++;
}

void TestPing_destruct(FsmContext *, TestPingData *)
{
  g_fsmDestructs++;
}

void TestPing_Common_doSIPResetToIdleReq(FsmContext *ctx, TestPingData *pData, void *)
{
  pData->received++;
  fsmTestRecord(ctx);
}

void TestPing_Idle_doSIPConfigReq(FsmContext *ctx, TestPingData *pData, void *)
{
  pData->received++;
  fsmTestRecord(ctx);
  // Recording comes first, so a hook already finds its own message in g_fsmEvents.
  if (g_fsmHook)
    g_fsmHook(ctx);
}

void TestPing_record(FsmContext *ctx, TestPingData *pData, void *)
{
  pData->received++;
  fsmTestRecord(ctx);
}

void TestPing_Ready(FsmContext *ctx)
{
  // A hand-written state gets only the context, so the instance data must be cast from pInstData.
  static_cast<TestPingData *>(ctx->pInstData)->received++;
  fsmTestRecord(ctx);
  // A hook replaces the default handling: while one is set, SIP_Config_Req does not go on to
  // TestPing_Common.
  if (g_fsmHook)
    g_fsmHook(ctx);
  else if (ctx->msgId == SIP_Config_Req)
    TestPing_Common(ctx); // unexpected in Ready: Common reports it
}

void TestPong_Active(FsmContext *ctx)
{
  static_cast<TestPongData *>(ctx->pInstData)->received++;
  fsmTestRecord(ctx);
  if (g_fsmHook)
    g_fsmHook(ctx);
}

void TestPong_record(FsmContext *ctx, TestPongData *pData, void *)
{
  pData->received++;
  fsmTestRecord(ctx);
}

const FsmCfgEntry *fsmTestCfg(void)
{
  // Static, like cfg, because the returned table and the node0 pointers inside it must outlive
  // this call.
  static const int32_t node0[] = {0};
  // No length is returned with the table; the FSM_SPEC_NONE entry marks its end.
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipUa, &SipStack_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipDialog, &SipStack_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 3}},
      {FSMSPEC_SipTrnsp, &connhandler_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
      {FSM_SPEC_NONE, nullptr, 0, {}},
  };
  return cfg;
}
