/* KezSendStatsAccumulator: interval figures of one sender from its cumulative counters. */
#pragma once

#include "kezaccumulatedsendstats.h"
#include "kezsendstatsaccumulator.gen.h"

G_BEGIN_DECLS

/*
 * As kez_receive_stats_accumulator_update, for the sender's per-source records.
 * Returns: (transfer full) (nullable): the figures since the previous update; NULL when
 * @now is not later than the previous update.
 */
KEZ_API KezAccumulatedSendStats *
kez_send_stats_accumulator_update(KezSendStatsAccumulator *self,
                                  KezRtpLocalSendStatsList *send_stats_list, glong now_sec,
                                  glong now_usec);
/* Kept for callers; the sender's figures do not use the far end's reports. */
KEZ_API void
kez_send_stats_accumulator_update_remote_receive_stats(KezSendStatsAccumulator *self,
                                                       KezRtpRemoteReceiveStats *stats);

G_END_DECLS
