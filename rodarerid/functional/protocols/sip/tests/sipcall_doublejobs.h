// The state jobs of the test doubles around the sessions and dialogs (species SipStack, SipUa,
// SipTrLay, SipEvNotify and the stack's user).
#ifndef SIP_TESTS_SIPCALL_DOUBLEJOBS_H
#define SIP_TESTS_SIPCALL_DOUBLEJOBS_H

#include "fsm.h"

struct DoubleData {
  StateJob job;
};
void Double_stack_Active(FsmContext *ctx);
void Double_ua_Active(FsmContext *ctx);
void Double_trlay_Active(FsmContext *ctx);
void Double_evnotify_Active(FsmContext *ctx);
void Double_user_Active(FsmContext *ctx);

#endif
