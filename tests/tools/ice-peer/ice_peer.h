// ice-peer: one ICE endpoint of the product on loopback, for interop tests.
#ifndef ICE_PEER_H
#define ICE_PEER_H

#include "fsm.h"

struct IcePeerData {
  StateJob job;
};
void IcePeer_Active(FsmContext *ctx);

#endif
