// Instance record of the benchmark's species.
#ifndef FSM_BENCH_SPECIES_H
#define FSM_BENCH_SPECIES_H

#include "fsm.h"

struct BenchPingData {
  StateJob job;
};

#endif
