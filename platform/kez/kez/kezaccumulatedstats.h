/* KezAccumulatedStats: one media session's statistics in both directions. */
#pragma once

#include "kezaccumulatedreceivestats.h"
#include "kezaccumulatedsendstats.h"
#include "kezaccumulatedstats.gen.h"
#include "kezmediasessiontype.h"

G_BEGIN_DECLS

/*
 * The session summary of @send_stats (may be NULL) and @receive_stats: counts summed, the
 * receive bitrate summed over the receivers that know theirs, the largest jitter, the loss
 * fractions of the last interval over all receivers (-1 when nothing was counted). The record
 * keeps references to both arguments; its "type" is left empty.
 * Returns: (transfer full): the summary.
 */
KEZ_API KezAccumulatedStats *
kez_accumulated_stats_create(KezAccumulatedSendStats *send_stats,
                             KezAccumulatedReceiveStatsList *receive_stats);

G_END_DECLS
