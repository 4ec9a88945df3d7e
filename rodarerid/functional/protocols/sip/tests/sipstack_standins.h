// Stand-ins for the neighbours of SipStack in its tests.
#ifndef SIP_TESTS_SIPSTACK_STANDINS_H
#define SIP_TESTS_SIPSTACK_STANDINS_H

#include "fsm.h"

struct StandinData {
  StateJob job;
};
void Standin_user_Active(FsmContext *ctx);
void Standin_ua_Active(FsmContext *ctx);
void Standin_session_Active(FsmContext *ctx);
void Standin_oos_Active(FsmContext *ctx);
void Standin_evnotify_Active(FsmContext *ctx);
void Standin_service_Active(FsmContext *ctx);
void Standin_trnsp_Active(FsmContext *ctx);
void Standin_dialog_Active(FsmContext *ctx);

#endif
