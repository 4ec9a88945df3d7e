/* KezAccumulatedStats: one media session's statistics in both directions. */
#include "kezaccumulatedstats.h"

#include "kezaccumulatedstats.priv.h"

namespace
{

gint get_int(gpointer object, const char *property)
{
  gint value = 0;
  g_object_get(object, property, &value, NULL);
  return value;
}

// Per mille of @lost among @lost + @received, -1 when nothing was counted.
gfloat fraction_lost(gint64 lost, gint64 received)
{
  if (lost + received <= 0)
    return -1.0f;
  return (gfloat)lost * 1000.0f / (gfloat)(lost + received);
}

} // namespace

KezAccumulatedStats *kez_accumulated_stats_create(KezAccumulatedSendStats *send_stats,
                                                  KezAccumulatedReceiveStatsList *receive_stats)
{
  g_return_val_if_fail(send_stats == NULL || KEZ_IS_ACCUMULATED_SEND_STATS(send_stats), NULL);
  g_return_val_if_fail(KEZ_IS_ACCUMULATED_RECEIVE_STATS_LIST(receive_stats), NULL);
  KezAccumulatedStats *stats = kez_accumulated_stats_new();
  KezAccumulatedStatsPrivate *p = stats->priv;
  p->current_send_bitrate = -1;
  p->current_receive_bitrate = -1;
  p->jitter = -1;
  p->current_fraction_lost = -1.0f;
  p->post_fec_current_fraction_lost = -1.0f;
  if (send_stats) {
    g_object_get(send_stats, "packets-sent", &p->packets_sent, "bytes-sent", &p->bytes_sent,
                 "current-bitrate", &p->current_send_bitrate, NULL);
  }
  // Interval totals in 64 bits: summing many receivers must not overflow.
  gint64 current_received = 0, current_lost = 0, post_fec_received = 0, post_fec_lost = 0;
  gint n = kez_accumulated_receive_stats_list_size(receive_stats);
  for (gint i = 0; i < n; i++) {
    KezAccumulatedReceiveStats *r = kez_accumulated_receive_stats_list_get_at(receive_stats, i);
    guint64 bytes = 0;
    gboolean restart = FALSE;
    g_object_get(r, "bytes-received", &bytes, "restart-detected", &restart, NULL);
    p->packets_received += get_int(r, "packets-received");
    p->bytes_received += bytes;
    p->packets_lost += get_int(r, "packets-lost");
    p->active_sources += get_int(r, "active-sources");
    p->total_sources += get_int(r, "total-sources");
    p->post_fec_packets_received += get_int(r, "post-fec-packets-received");
    p->post_fec_packets_lost += get_int(r, "post-fec-packets-lost");
    gint bitrate = get_int(r, "current-bitrate");
    if (bitrate != -1) {
      if (p->current_receive_bitrate == -1)
        p->current_receive_bitrate = 0;
      p->current_receive_bitrate += bitrate;
    }
    p->jitter = MAX(p->jitter, get_int(r, "jitter"));
    p->restart_detected = p->restart_detected || restart;
    current_received += get_int(r, "current-packets-received");
    current_lost += get_int(r, "current-packets-lost");
    post_fec_received += get_int(r, "post-fec-current-packets-received");
    post_fec_lost += get_int(r, "post-fec-current-packets-lost");
    g_object_unref(r);
  }
  p->current_fraction_lost = fraction_lost(current_lost, current_received);
  p->post_fec_current_fraction_lost = fraction_lost(post_fec_lost, post_fec_received);
  if (send_stats)
    p->send_stats = KEZ_ACCUMULATED_SEND_STATS(g_object_ref(send_stats));
  p->receive_stats_list = KEZ_ACCUMULATED_RECEIVE_STATS_LIST(g_object_ref(receive_stats));
  return stats;
}
