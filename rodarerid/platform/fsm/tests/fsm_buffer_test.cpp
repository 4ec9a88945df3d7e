/*
 * Checks the parts of the runtime that other code reads directly: the buffer header, the name
 * tables, address validation, the state table and the clock. The buffer, table and clock tests run
 * without a started runtime, so allocation and freeing must work on their own. The lookup and
 * state tests use the FsmTest fixture, because ids, names and instance counts come from the
 * registered configuration. There, start() comes first, and a state can be inspected only from a
 * hook inside a running job.
 */
#include "fsm_test_fixture.h"

#include "fsmcfg.h"

namespace
{

TEST(FsmBuffer, NewBufferHeader)
{
  // Size 0 still yields a full header with a payload pointer 64 bytes in, so callers may ask for
  // the data address of an empty buffer.
  for (uint32_t size : {0u, 4u, 73728u}) {
    MsgBuf *b = sys_newMsgBuf(size);
    EXPECT_EQ(b->magic, 0x4d736700u);
    EXPECT_EQ(b->pNext, nullptr);
    EXPECT_EQ(b->dstSpec, 0xffffffffu);
    EXPECT_EQ(b->dstInd, -1);
    EXPECT_EQ(b->srcSpec, 0xffffffffu);
    EXPECT_EQ(b->srcInd, -1);
    EXPECT_EQ(b->msgId, 1u);
    EXPECT_EQ(b->reqSize, size);
    EXPECT_EQ(b->size, size);
    EXPECT_EQ(b->zero, 0u);
    for (uint32_t r : b->reserved)
      EXPECT_EQ(r, 0u);
    EXPECT_EQ(static_cast<uint8_t *>(MsgBuf_getData(b)) - reinterpret_cast<uint8_t *>(b), 64);
#ifdef FSM_POISON_BUFFERS
    // Every payload byte is poisoned, the last one too: nothing reads as a zeroed field.
    const auto *pData = static_cast<const uint8_t *>(MsgBuf_getData(b));
    for (uint32_t i = 0; i < size; i++)
      if (pData[i] != FSM_POISON_BYTE) {
        ADD_FAILURE() << "payload byte " << i << " of " << size << " not poisoned";
        break;
      }
#endif
    if (size)
      memset(MsgBuf_getData(b), 0xab, size); // the whole payload is ours (ASan checks)
    sys_freeBuf(b);
  }
  // Unlike sys_newMsgBuf, sys_getBuf records its owner in the destination fields, so the header no
  // longer holds the "none" values 0xffffffff and -1.
  MsgBuf *owned = sys_getBuf(FsmAddr{FSMSPEC_SipUa, 0}, 0);
  EXPECT_EQ(owned->dstSpec, uint32_t(FSMSPEC_SipUa));
  EXPECT_EQ(owned->dstInd, 0);
  sys_freeBuf(owned);
  // Freeing null must be harmless, as a message may carry no buffer.
  sys_freeBuf(nullptr);
}

TEST(FsmNames, FillGlobNames)
{
  const char *const a[] = {"A0", "A1", nullptr};
  const char *const b[] = {"B0", nullptr};
  // The rows are out of order and skip modules 1 and 2. The result is indexed by module number, so
  // its size is the highest module plus one: 3 + 1 = 4, with -1 and null in the gaps.
  const FsmModuleNames table[] = {{b, 3, "MOD_B"}, {a, 0, "MOD_A"}, {nullptr, -1, nullptr}};
  uint32_t count = 0;
  FsmModuleNames *names = fsm_FillGlobNames(table, &count);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(count, 4u);
  EXPECT_STREQ(names[0].pModuleName, "MOD_A");
  EXPECT_EQ(names[1].module, -1);
  EXPECT_EQ(names[1].ppNames, nullptr);
  EXPECT_EQ(names[2].module, -1);
  EXPECT_EQ(names[3].ppNames, b);
  g_free(names);

  // No table is built when there is no module above 0, and the count pointer may then be null as
  // well.
  const FsmModuleNames empty[] = {{nullptr, -1, nullptr}};
  const FsmModuleNames onlyZero[] = {{a, 0, "MOD_A"}, {nullptr, -1, nullptr}};
  EXPECT_EQ(fsm_FillGlobNames(empty, &count), nullptr);
  EXPECT_EQ(fsm_FillGlobNames(onlyZero, nullptr), nullptr);
}

TEST_F(FsmTest, NameAndAddressLookups)
{
  start();
  // Each number is looked up both as a species id and as a message id: the upper half is the
  // module, the lower half an index. Module 4 has more messages than species, so 0x400e7 names a
  // message but no species, and 0x400e8 is past both.
  struct {
    uint32_t id;
    const char *spec, *msg;
  } const cases[] = {
      {0xffffffffu, "***", "**********"},       {0x00000u, "SYSTEM", "POOL_msg"},
      {0x00001u, "FSM_TIMER", "POOL_not_msg"},  {0x40007u, "SipStack", "SIP_Bye_Req"},
      {0x400e7u, "***", "SIP_Ringing_Timeout"}, {0x400e8u, "***", "**********"},
      {0x50001u, "SOCKHANDLER", "**********"}, // a module without message names
      {0x80000u, "***", "**********"},         // the status dump: no name
      {0xb0000u, "dnsresolver", "DNSRESOLVER_Config_Req"},  {0xc0000u, "***", "**********"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(fsm_getSpecName(c.id), c.spec);
    EXPECT_STREQ(fsm_getMsgName(c.id), c.msg);
  }
  // The search by name ignores case but compares the whole name, so a longer name with a known
  // beginning is not found.
  EXPECT_EQ(fsm_getSpecIdByName("SIPSTACK"), 0x40007u);
  EXPECT_EQ(fsm_getSpecIdByName("connHandler"), 0x90000u);
  EXPECT_EQ(fsm_getSpecIdByName("SipStackX"), 0xffffffffu);
  EXPECT_EQ(fsm_getNumInd(FSMSPEC_SipDialog), 3);

  // SipDialog has three instances here, so 2 is the last valid index and 3 the first invalid one.
  // A known species without configured instances is as invalid as an unknown module.
  struct {
    uint32_t spec;
    int32_t ind;
    bool valid;
  } const addrs[] = {
      {FSMSPEC_SipDialog, 0, true},   {FSMSPEC_SipDialog, 2, true}, {FSMSPEC_SipDialog, 3, false},
      {FSMSPEC_SipStack, -1, false},  {FSMSPEC_SipTest, 0, false},  {FSMSPEC_FSM_TIMER, 0, false},
      {FSMSPEC_connhandler, 0, true}, {0xc0000u, 0, false},         {0x40040u, 0, false},
  };
  for (auto &a : addrs)
    EXPECT_EQ(fsm_verifyAddr(sys_getGlobalData(), FsmAddr{a.spec, a.ind}), a.valid)
        << std::hex << a.spec << " " << a.ind;
  stop();
  // After the stop there is no runtime to ask, and the check must answer false instead of
  // following a stale pointer.
  EXPECT_FALSE(fsm_verifyAddr(sys_getGlobalData(), FsmAddr{FSMSPEC_SipDialog, 0}));
}

TEST_F(FsmTest, StateNamesAndStateTable)
{
  start();
  std::string before, after;
  g_fsmHook = [&](FsmContext *ctx) {
    after = fsm_getStateName(ctx);
    const SpecOps *ops = sys_getSpecDesc(ctx->pRuntime, ctx->specId)->pOps;
    EXPECT_EQ(ops->stateIdByName("Ready"), 2);
    EXPECT_EQ(ops->stateIdByName("ready"), -1); // exact comparison
    EXPECT_STREQ(ops->stateName(0), "Common");
    EXPECT_EQ(ops->stateName(3), nullptr);
    // Turning state id 1 into its job and back must give 1 again, so the two table functions have
    // to agree.
    StateJob j = nullptr;
    ops->jobOfStateId(&j, 1);
    EXPECT_EQ(ops->stateIdOfJob(&j), 1);
  };
  sys_sendFarMsg(SIP_Config_Req, FSMSPEC_SipStack, 0, FSMSPEC_G2FSM, 0, nullptr);
  ASSERT_TRUE(pump([] { return !g_fsmEvents.empty(); }));
  EXPECT_EQ(after, "Ready"); // the action runs after the state changed
}

TEST(FsmTime, MonotonicMilliseconds)
{
  uint32_t a = fsm_getTimeMs();
  uint32_t ref = uint32_t(g_get_monotonic_time() / 1000);
  g_usleep(20 * 1000);
  uint32_t b = fsm_getTimeMs();
  // The reference is taken after a, so the unsigned difference cannot go below zero. Unsigned
  // subtraction also survives a wrap of the counter: from 0xfffffff0 to 0x00000008 is 24.
  EXPECT_LE(ref - a, 5u);
  EXPECT_GE(b - a, 20u);
  EXPECT_LT(b - a, 1000u);
}

} // namespace
