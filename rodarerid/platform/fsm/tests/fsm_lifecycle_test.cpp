/*
 * Drives the runtime through starting, stopping and refusing, on its own and while other threads
 * post to it. start() only schedules the creation of the instances; they appear when the main
 * context is iterated by drain() or pump(), so many expectations depend on whether that happened
 * before stop(). Further tests feed it the product configuration and deliberately faulty rows, and
 * check the process table and the event sources. The death tests at the end cover misuse that must
 * end the program.
 */
#include "fsm_test_fixture.h"

#include "fsmcfg.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace
{

// Under the sanitizer build the leak checker sees anything a cycle leaves behind.
TEST_F(FsmTest, StartAndStopHundredTimesWithTraffic)
{
  for (int i = 0; i < 100; i++) {
    start();
    sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0,
                   sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 256));
    sys_sendFarMsg(SIP_Config_Req, FSMSPEC_connhandler, 0, FSMSPEC_G2FSM, 0, nullptr);
    // This timer is far longer than the one in the racing test and is never stopped here, so
    // stop() has to release it along with any queued messages.
    sys_startTimer(100000, SIP_Ringing_Timeout, FSMSPEC_SipStack, 0, 1);
    if (i % 2)
      drain(); // every other round stops with the messages still queued
    stop();
  }
  // Only the 50 odd rounds iterate the context and create instances. Each creates five that count:
  // three SipDialog, one SipUa and one SipStack. The even rounds must add neither resets nor
  // destructor calls.
  EXPECT_EQ(g_fsmResets, 50 * 5);
  EXPECT_EQ(g_fsmDestructs, 50 * 5);
  EXPECT_EQ(sys_getGlobalData(), nullptr);
}

// Posts from other threads while the runtime starts and stops: each post is queued
// and later freed, or refused and freed; nothing is touched after it is gone.
TEST_F(FsmTest, PostsRacingStartAndStop)
{
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; t++)
    posters.emplace_back([&] {
      while (!done) {
        MsgBuf *b = sys_getBuf(FsmAddr{FSMSPEC_G2FSM, 0}, 32);
        // The buffer belongs to the runtime after this call, whatever it returns. Freeing it here
        // on refusal would free it twice.
        if (sys_sendFarMsg(SIP_Invite_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, b))
          accepted++;
        else
          refused++;
        // The runtime may stop between these two calls, or be absent for both, so the id can refer
        // to a timer that no longer exists.
        uint32_t id = sys_startTimer(1, SIP_Ringing_Timeout, FSMSPEC_SipStack, 0, 0);
        sys_stopTimer(id);
        g_usleep(50);
      }
    });
  for (int i = 0; i < 30; i++) {
    start();
    drain();
    // Pausing while started lets posts be accepted; the pause after stop() lets others be refused.
    // Both counters are expected to be above zero at the end.
    g_usleep(1000);
    drain();
    stop();
    g_usleep(500);
  }
  done = true;
  // The threads use done and the counters by reference, so they must be joined before the test
  // returns.
  for (auto &th : posters)
    th.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

TEST_F(FsmTest, StopBeforeTheInstancesExistRunsNoDestructor)
{
  // No iteration happens between the two calls, so the pending start-up work must be cancelled by
  // stop(). The later drain() would otherwise create instances of a runtime that is gone.
  start();
  stop();
  drain();
  EXPECT_EQ(g_fsmResets, 0);
  EXPECT_EQ(g_fsmDestructs, 0);
}

TEST_F(FsmTest, ProductConfigurationGivesTheDesignedInstanceCounts)
{
  start(fsmcfg_getSpecCfg());
  drain();
  struct {
    uint32_t spec;
    int32_t n;
  } const counts[] = {
      {FSMSPEC_SockHandler, 1},
      {FSMSPEC_DNS, 1},
      {FSMSPEC_DNSC, 25},
      {FSMSPEC_bfcp_fcs, 1},
      {FSMSPEC_bfcp_fp, 1},
      {FSMSPEC_ice_fsm, 10},
      {FSMSPEC_G2FSM, 1},
      {FSMSPEC_SipStack, 1},
      {FSMSPEC_SipSession, 10},
      {FSMSPEC_SipUa, 1},
      {FSMSPEC_SipDialog, 11},
      {FSMSPEC_SipTrans, 25},
      {FSMSPEC_SipTrLay, 1},
      {FSMSPEC_SipTrnsp, 1},
      {FSMSPEC_SipReg, 4},
      {FSMSPEC_SipEvNotify, 1},
      {FSMSPEC_SipOoSessionInfo, 1},
      {FSMSPEC_SipService, 1},
      {FSMSPEC_dnsresolver, 1},
      {FSMSPEC_connhandler, 1},
  };
  for (auto &c : counts)
    EXPECT_EQ(fsm_getNumInd(c.spec), c.n) << fsm_getSpecName(c.spec);
  const FsmPoolCfg *pool = fsmcfg_getPoolCfg();
  // Index 8 is the last of the nine classes.
  ASSERT_EQ(pool->count, 9u);
  EXPECT_EQ(pool->pClasses[8].size, 73728u);
  // Instance 24 is the last of 25, so the address is valid and the post is accepted. The missing
  // operations are noticed only when the message is dispatched, hence true here and the warning
  // after drain().
  EXPECT_EQ(pool->pClasses[8].count, 5u);
  // This test binary links only the test species (as SipStack and connhandler); a species
  // whose module is absent has no operations, and a message to it is dropped visibly.
  EXPECT_TRUE(sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipTrans, 24, FSMSPEC_G2FSM, 0, nullptr));
  drain();
  EXPECT_TRUE(
      loggedPrefix(G_LOG_LEVEL_WARNING, "fsm: SIP_Config_Req to SipTrans(0x00040002)-24 dropped"));
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return g_fsmEvents.size() == 1; }));
}

// Any arguments give a nonzero result, which the runtime must treat as an error code and repeat in
// its warning.
int failingSpread(int32_t, int32_t, int32_t, int32_t *)
{
  return 7;
}

TEST_F(FsmTest, FaultyConfigurationRowsAreSkippedWithAWarning)
{
  static const int32_t node0[] = {0};
  static const int32_t badNodes[] = {0, -1};
  // In order: a good row, a duplicate, a count of 0, a failing spread function, a second instance
  // on node -1, a species index outside the module, and a species without operations. The
  // FSM_SPEC_NONE row ends the table. One bad row must not stop the rows after it from being read.
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_SipStack, fsmTestCfg()[0].pOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipStack, fsmTestCfg()[0].pOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipUa, fsmTestCfg()[0].pOps, FSM_PROC_MAIN, {0, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipReg, fsmTestCfg()[0].pOps, FSM_PROC_MAIN, {-1, nullptr, failingSpread, 0, 0, 4}},
      {FSMSPEC_SipDialog, fsmTestCfg()[0].pOps, FSM_PROC_MAIN, {2, badNodes, nullptr, 0, 0, 0}},
      {0x40030u, fsmTestCfg()[0].pOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipTrnsp, nullptr, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSM_SPEC_NONE, nullptr, 0, {}},
  };
  start(cfg);
  drain();
  EXPECT_TRUE(loggedPrefix(G_LOG_LEVEL_WARNING, "sys_regSpec: F This spec is already registered:"));
  EXPECT_TRUE(
      logged(G_LOG_LEVEL_WARNING, "Error - Invalid configuration 0 individuals is not legal!"));
  EXPECT_TRUE(logged(G_LOG_LEVEL_WARNING, "Spread function returned error code 7"));
  EXPECT_TRUE(loggedPrefix(G_LOG_LEVEL_WARNING, "sys_assignSpreadInfo: Weird(1)"));
  EXPECT_TRUE(logged(G_LOG_LEVEL_WARNING,
                     "F fsm_checkModules: Specie 0x00040030 from fsmcfg.c is not allocated"));
  EXPECT_EQ(fsm_getNumInd(FSMSPEC_SipUa), 0);
  EXPECT_FALSE(fsm_verifyAddr(sys_getGlobalData(), FsmAddr{FSMSPEC_SipReg, 0}));
  // Both SipDialog instances are counted although only instance 0 is local, so a valid count does
  // not mean that every instance can receive messages.
  EXPECT_EQ(fsm_getNumInd(FSMSPEC_SipDialog), 2);
  EXPECT_EQ(g_fsmResets, 2); // SipStack and the local SipDialog instance
  // The remote SipDialog instance has no delivery path; SipTrnsp has no operations.
  EXPECT_FALSE(sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipDialog, 1, FSMSPEC_G2FSM, 0, nullptr));
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipTrnsp, 0, FSMSPEC_G2FSM, 0, nullptr);
  drain();
  EXPECT_TRUE(g_fsmEvents.empty());
}

TEST_F(FsmTest, ProcessTables)
{
  // The first argument decides which processes are made: 4 gives both, 1 gives FsmConn alone.
  // Position and procId differ, as FsmMain is at index 0 with id 2, so neither may be used in
  // place of the other.
  FsmProcTable *two = fsm_newProcTable(4, nullptr);
  ASSERT_EQ(two->count, 2u);
  EXPECT_STREQ(two->pProcs[0].pName, "FsmMain");
  EXPECT_EQ(two->pProcs[0].procId, 2u);
  EXPECT_STREQ(two->pProcs[0].pQueueName, "Qsfsm1");
  EXPECT_EQ(two->pProcs[0].pAttrib->iPriority, 1);
  EXPECT_STREQ(two->pProcs[1].pName, "FsmConn");
  EXPECT_EQ(two->pProcs[1].procId, 1u);
  EXPECT_STREQ(two->pProcs[1].pQueueName, "Qsfsm2");
  EXPECT_EQ(two->pProcs[1].pAttrib->iPriority, 3);
  for (uint32_t i = 0; i < 2; i++) {
    EXPECT_EQ(two->pProcs[i].queueLen, 200u);
    EXPECT_EQ(two->pProcs[i].pAttrib->uStackSize, 0x8000u);
  }
  fsm_freeProcTable(two);
  FsmProcTable *one = fsm_newProcTable(1, nullptr);
  ASSERT_EQ(one->count, 1u);
  EXPECT_STREQ(one->pProcs[0].pName, "FsmConn");
  fsm_freeProcTable(one);
}

TEST_F(FsmTest, SecondInitIsRefusedWhileRunning)
{
  start();
  // The out pointer must stay null on refusal, so the caller cannot mistake the running runtime
  // for one of its own.
  SysGlobalData *other = nullptr;
  EXPECT_FALSE(fsm_init(&other, fsmcfg_getPoolCfg(), context_));
  EXPECT_EQ(other, nullptr);
}

TEST_F(FsmTest, ProcessSourcesHavePriorityMinus100AndRecurse)
{
  start();
  drain();
  SysGlobalData *rt = sys_getGlobalData();
  ASSERT_EQ(rt->numProcs, 2u);
  for (uint32_t i = 0; i < rt->numProcs; i++) {
    // GLib serves lower numbers first, so -100 comes before sources of default priority 0.
    EXPECT_EQ(g_source_get_priority(rt->pProcs[i].pSource), -100);
    // GLib normally blocks a source while its own callback runs. Without recursion, a job that
    // iterates the main context would never see messages queued to its own process.
    EXPECT_TRUE(g_source_get_can_recurse(rt->pProcs[i].pSource));
    EXPECT_EQ(g_source_get_context(rt->pProcs[i].pSource), context_);
  }
}

using FsmDeathTest = FsmTest;

TEST_F(FsmDeathTest, StopFromInsideAJobIsAProgrammingError)
{
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters where threads may exist. The runtime is started inside the statement, so it
  // exists only in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start();
        g_fsmHook = [](FsmContext *) { fsm_stop(); };
        sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
        drain();
      },
      "fsm_stopProcesses outside every job");
}

// Every reset task must leave its instance with a state job. The failure shows in drain(), when
// the instances are created, and has to be an abort signal, not an ordinary exit.
TEST_F(FsmDeathTest, ResetTaskLeavingNoStateJobAborts)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1); // the report goes to standard output; let the matcher see it
        // SipDialog (module 4, index 4) is the first configured test species with an init.
        g_fsmNullJob = true;
        start();
        drain();
      },
      testing::KilledBySignal(SIGABRT), "fsm-W: SipDialog-0 TFSM StateJob is NULL");
}

} // namespace
