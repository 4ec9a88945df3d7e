// Static configuration of the runtime: which species run in which process, with how
// many instances, and the buffer size classes.
#ifndef FSM_FSMCFG_H
#define FSM_FSMCFG_H

#include "fsm.h"

// Ended by a row whose species id is FSM_SPEC_NONE. A species whose module is not
// linked has no operations yet; messages to it are dropped with a warning.
const FsmCfgEntry *fsmcfg_getSpecCfg(void);
const FsmPoolCfg *fsmcfg_getPoolCfg(void);

#endif
