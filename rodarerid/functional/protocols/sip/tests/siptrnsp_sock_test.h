// The transport against a stand-in for the socket handler: the test plays every socket event.
#ifndef SIP_TESTS_SIPTRNSP_SOCK_TEST_H
#define SIP_TESTS_SIPTRNSP_SOCK_TEST_H

#include "fsm.h"

struct StubData {
  StateJob job;
};
void StubSock_Active(FsmContext *ctx);
void StubUpper_Active(FsmContext *ctx);
void StubDns_Active(FsmContext *ctx);

#endif
