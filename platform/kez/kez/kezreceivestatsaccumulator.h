/* KezReceiveStatsAccumulator: interval figures of one receiver from its cumulative counters. */
#pragma once

#include "kezaccumulatedreceivestats.h"
#include "kezreceivestatsaccumulator.gen.h"

G_BEGIN_DECLS

/*
 * Folds the receiver's current per-source records @receive_stats_list, taken at @now_sec and
 * @now_usec (wall clock), into the totals. Called from the conference's tick thread only.
 * Returns: (transfer full) (nullable): the figures since the previous update, also stored as
 * "current-stats"; NULL (and "current-stats" emptied) when @now is not later than the
 * previous update.
 */
KEZ_API KezAccumulatedReceiveStats *
kez_receive_stats_accumulator_update(KezReceiveStatsAccumulator *self,
                                     KezRtpLocalReceiveStatsList *receive_stats_list, glong now_sec,
                                     glong now_usec);

G_END_DECLS
