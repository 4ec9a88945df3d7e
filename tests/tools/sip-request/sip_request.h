// sip-request: one SIP request through the stack's transactions and transport.
#ifndef TOOLS_SIP_REQUEST_H
#define TOOLS_SIP_REQUEST_H

#include "fsm.h"

struct ToolUaData {
  StateJob job;
};
void ToolUa_Active(FsmContext *ctx);

#endif
