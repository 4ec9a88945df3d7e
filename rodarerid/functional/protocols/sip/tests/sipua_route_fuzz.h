// Stand-ins of the user agent's routing fuzz target.
#ifndef SIP_TESTS_SIPUA_ROUTE_FUZZ_H
#define SIP_TESTS_SIPUA_ROUTE_FUZZ_H

#include "fsm.h"

struct FuzzUaData {
  StateJob job;
};
void FuzzUa_SipStack_Active(FsmContext *ctx);
void FuzzUa_SipTrLay_Active(FsmContext *ctx);
void FuzzUa_SipDialog_Active(FsmContext *ctx);

#endif
