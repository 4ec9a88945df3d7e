// Test double species and a recorder of what they received.
#ifndef FSM_TEST_PROCS_H
#define FSM_TEST_PROCS_H

#include <functional>
#include <string>
#include <vector>

#include "fsm.h"

struct TestPingData {
  StateJob job;
  int received;
};

struct TestPongData {
  StateJob job;
  int received;
};

// One entry per handled message: "<species>-<instance> <message> [<kind>] <sender>-<instance>".
// Written on the thread that runs the machines.
extern std::vector<std::string> g_fsmEvents;
// Called in the hand-written states with the running context (no hook: just recorded).
extern std::function<void(FsmContext *)> g_fsmHook;
extern int g_fsmResets, g_fsmDestructs;
// "<species>-<instance>" per resetTask, in call order.
extern std::vector<std::string> g_fsmResetOrder;
// When set, the species initialisation leaves no StateJob.
extern bool g_fsmNullJob;
// When set, SipStack's initialisation sends SIP_Prov_Ind to SipUa-0.
extern bool g_fsmInitSends;

void fsmTestRecord(FsmContext *ctx);
// Configuration: SipStack-0, SipUa-0, SipDialog-0..2 in FsmMain, SipTrnsp-0 in FsmMain
// (pong ops), connhandler-0 in FsmConn.
const FsmCfgEntry *fsmTestCfg(void);

#endif
