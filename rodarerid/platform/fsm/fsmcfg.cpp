// The configuration table of the protocol processes.
#include "fsmcfg.h"

// Each species' operations (<Species>_specOps) come from its generated state table
// (fsm_add_state_tables in the species' folder). Declared weak, so the runtime links
// before every protocol module exists; an absent species runs with no operations and
// messages to it are dropped with a warning. libkez.so holds every module, so there
// every row is filled.
#define FSMCFG_SPECIES_OPS(X)                                                                      \
  X(SockHandler)                                                                                   \
  X(DNS)                                                                                           \
  X(DNSC)                                                                                          \
  X(bfcp_fcs)                                                                                      \
  X(bfcp_fp)                                                                                       \
  X(ice_fsm)                                                                                       \
  X(G2FSM)                                                                                         \
  X(SipStack)                                                                                      \
  X(SipSession)                                                                                    \
  X(SipUa)                                                                                         \
  X(SipDialog)                                                                                     \
  X(SipTrans)                                                                                      \
  X(SipTrLay)                                                                                      \
  X(SipTrnsp)                                                                                      \
  X(SipReg)                                                                                        \
  X(SipEvNotify)                                                                                   \
  X(SipOoSessionInfo)                                                                              \
  X(SipService)                                                                                    \
  X(dnsresolver)                                                                                   \
  X(connhandler)

// Turns one species name into a weak extern declaration, so that s_cfg below can take the address
// of its operations. For X(DNS) the result declares DNS_specOps. A weak symbol nobody defines
// still links, and its address is then null, which leaves pOps null in that row. Hidden visibility
// means the definition has to be linked into the same library or program as this table.
#define FSMCFG_DECLARE(name)                                                                       \
  extern const SpecOps name##_specOps __attribute__((weak, visibility("hidden")));
// A species needs an entry in the list and a row in s_cfg: a row without the entry does not
// compile, while an entry without a row declares a symbol that nothing here uses.
FSMCFG_SPECIES_OPS(FSMCFG_DECLARE)

namespace
{

// Has static storage because the parameter records keep a pointer to it rather than a copy.
const int32_t s_node0[] = {0};

constexpr FsmSpecParams one()
{
  // Count form: pNodes must hold as many node numbers as the count, here the one entry of s_node0.
  return FsmSpecParams{1, s_node0, nullptr, 0, 0, 0};
}

// Range form on node 0 only: n instances, all local.
constexpr FsmSpecParams range(int32_t n)
{
  // The -1 selects the range form. With first and last node both 0, range(25) makes (0 - 0 + 1) *
  // 25 = 25 instances, numbered 0 to 24.
  return FsmSpecParams{-1, nullptr, nullptr, 0, 0, n};
}

// The process id decides how messages travel: connhandler is the one species outside
// FSM_PROC_MAIN, so what it exchanges with the others passes through a process queue, while the
// others reach each other through the local list in fsm_sendMsg.
const FsmCfgEntry s_cfg[] = {
    {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_DNS, &DNS_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_DNSC, &DNSC_specOps, FSM_PROC_MAIN, range(25)},
    {FSMSPEC_bfcp_fcs, &bfcp_fcs_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_bfcp_fp, &bfcp_fp_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_ice_fsm, &ice_fsm_specOps, FSM_PROC_MAIN, range(10)},
    {FSMSPEC_G2FSM, &G2FSM_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipStack, &SipStack_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipSession, &SipSession_specOps, FSM_PROC_MAIN, range(10)},
    {FSMSPEC_SipUa, &SipUa_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipDialog, &SipDialog_specOps, FSM_PROC_MAIN, range(11)},
    {FSMSPEC_SipTrans, &SipTrans_specOps, FSM_PROC_MAIN, range(25)},
    {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipReg, &SipReg_specOps, FSM_PROC_MAIN, range(4)},
    {FSMSPEC_SipEvNotify, &SipEvNotify_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipOoSessionInfo, &SipOoSessionInfo_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_SipService, &SipService_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_dnsresolver, &dnsresolver_specOps, FSM_PROC_MAIN, one()},
    {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, one()},
    {FSM_SPEC_NONE, nullptr, 0, {}},
};

const FsmPoolClass s_poolClasses[] = {{0, 100},     {64, 1000},  {512, 100},
                                      {2048, 200},  {8192, 100}, {16384, 200},
                                      {36864, 100}, {50048, 5},  {73728, 5}};
// The 9 is written by hand and must match the number of rows in s_poolClasses.
const FsmPoolCfg s_poolCfg = {9, s_poolClasses};

} // namespace

// The table is static and must not be freed. It comes without a length, so a reader walks it until
// the FSM_SPEC_NONE row.
const FsmCfgEntry *fsmcfg_getSpecCfg(void)
{
  return s_cfg;
}

// This table is bounded by its count, so the row of size 0 is an ordinary class and no end mark.
const FsmPoolCfg *fsmcfg_getPoolCfg(void)
{
  return &s_poolCfg;
}
