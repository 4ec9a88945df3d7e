/* KezReceiveStatsAccumulator: interval figures of one receiver from its cumulative counters. */
#include "kezreceivestatsaccumulator.h"

#include "kezassert.h"
#include "kezreceivestatsaccumulator.priv.h"
#include "kezstatsinterval.h"

using kez::stats::clamp_int;
using kez::stats::UpdateTime;

namespace
{

struct Source {
  gint ssrc = 0, packets = 0, lost = 0, jitter = 0, recovered = 0;
  guint64 bytes = 0;
};

Source read_source(KezRtpLocalReceiveStats *s)
{
  Source r;
  g_object_get(s, "ssrc", &r.ssrc, "packets-received", &r.packets, "bytes-received", &r.bytes,
               "packets-lost", &r.lost, "jitter", &r.jitter, "fec-packets-recovered", &r.recovered,
               NULL);
  return r;
}

bool find_previous(KezRtpLocalReceiveStatsList *list, gint ssrc, Source *out)
{
  gint n = kez_rtp_local_receive_stats_list_size(list);
  for (gint i = 0; i < n; i++) {
    KezRtpLocalReceiveStats *s = kez_rtp_local_receive_stats_list_get_at(list, i);
    Source r = read_source(s);
    g_object_unref(s);
    if (r.ssrc == ssrc) {
      *out = r;
      return true;
    }
  }
  return false;
}

void set_current(KezReceiveStatsAccumulator *self, KezAccumulatedReceiveStats *stats)
{
  g_object_set(self, "current-stats", stats, NULL);
}

} // namespace

void kez_receive_stats_accumulator_init_hook(KezReceiveStatsAccumulator *self)
{
  self->priv->previous = kez_rtp_local_receive_stats_list_new();
}

void kez_receive_stats_accumulator_finalize_hook(KezReceiveStatsAccumulator *self)
{
  g_clear_object(&self->priv->previous);
}

KezAccumulatedReceiveStats *
kez_receive_stats_accumulator_update(KezReceiveStatsAccumulator *self,
                                     KezRtpLocalReceiveStatsList *receive_stats_list, glong now_sec,
                                     glong now_usec)
{
  g_return_val_if_fail(KEZ_IS_RECEIVE_STATS_ACCUMULATOR(self), NULL);
  KEZ_ASSERT(receive_stats_list);
  kez::stats::check_now(now_sec, now_usec);
  KezReceiveStatsAccumulatorPrivate *p = self->priv;
  UpdateTime now{now_sec, now_usec};
  UpdateTime previous{p->previous_sec, p->previous_usec};
  bool interval = !previous.is_null();
  gfloat seconds = 0;
  if (interval) {
    if (!now.later_than(previous)) {
      p->previous_sec = now_sec;
      p->previous_usec = now_usec;
      set_current(self, NULL);
      return NULL;
    }
    seconds = now.seconds_since(previous);
    KEZ_ASSERT(seconds > 0.f);
  }

  gint64 received = p->packets_received, lost = p->packets_lost, sources = p->total_sources;
  gint64 fec_received = p->post_fec_received, fec_lost = p->post_fec_lost;
  guint64 bytes = p->bytes_received;
  gint jitter = -1;
  gboolean restart = FALSE;
  gint active = 0;
  gint n = kez_rtp_local_receive_stats_list_size(receive_stats_list);
  for (gint i = 0; i < n; i++) {
    KezRtpLocalReceiveStats *s = kez_rtp_local_receive_stats_list_get_at(receive_stats_list, i);
    Source cur = read_source(s);
    g_object_unref(s);
    Source prev;
    prev.ssrc = cur.ssrc;
    if (!find_previous(p->previous, cur.ssrc, &prev))
      sources++;
    if (cur.packets < prev.packets || cur.bytes < prev.bytes) {
      // The sender restarted: its new counters count in full.
      restart = TRUE;
      prev.packets = 0;
      prev.bytes = 0;
      prev.lost = 0;
      prev.recovered = 0;
    }
    if (cur.packets == prev.packets)
      continue;
    active++;
    jitter = MAX(jitter, cur.jitter);
    gint64 received_delta = (gint64)cur.packets - prev.packets;
    received += received_delta;
    bytes += cur.bytes - prev.bytes;
    gint64 lost_delta = MAX((gint64)cur.lost - prev.lost, 0);
    lost += lost_delta;
    gint64 recovered_delta = (gint64)cur.recovered - prev.recovered;
    fec_received += received_delta + recovered_delta;
    fec_lost += MAX(lost_delta - recovered_delta, 0);
  }

  KezAccumulatedReceiveStats *result = kez_accumulated_receive_stats_new();
  gint bitrate = -1;
  gfloat fraction = -1.0f, fec_fraction = -1.0f;
  gint64 current_received = 0, current_lost = 0, fec_current_received = 0, fec_current_lost = 0;
  if (interval) {
    current_received = received - p->packets_received;
    current_lost = MAX(lost - p->packets_lost, 0);
    fraction = current_received + current_lost > 0
                   ? (gfloat)current_lost * 1000.0f / (gfloat)(current_received + current_lost)
                   : 0.0f;
    bitrate = kez::stats::bitrate(bytes - p->bytes_received, seconds);
    fec_current_received = fec_received - p->post_fec_received;
    fec_current_lost = MAX(fec_lost - p->post_fec_lost, 0);
    fec_fraction =
        fec_current_received + fec_current_lost > 0
            ? (gfloat)fec_current_lost * 1000.0f / (gfloat)(fec_current_received + fec_current_lost)
            : 0.0f;
  }
  KezRtpLocalReceiveStatsList *copy = kez_rtp_local_receive_stats_list_copy(receive_stats_list);
  g_object_set(
      result, "packets-received", clamp_int(received), "bytes-received", bytes, "current-bitrate",
      bitrate, "packets-lost", clamp_int(lost), "current-fraction-lost", fraction, "jitter", jitter,
      "restart-detected", restart, "active-sources", active, "total-sources", clamp_int(sources),
      "current-packets-received", clamp_int(current_received), "current-packets-lost",
      clamp_int(current_lost), "post-fec-packets-received", clamp_int(fec_received),
      "post-fec-packets-lost", clamp_int(fec_lost), "post-fec-current-fraction-lost", fec_fraction,
      "post-fec-current-packets-received", clamp_int(fec_current_received),
      "post-fec-current-packets-lost", clamp_int(fec_current_lost), "receive-stats", copy, NULL);

  p->packets_received = received;
  p->bytes_received = bytes;
  p->packets_lost = lost;
  p->total_sources = sources;
  p->post_fec_received = fec_received;
  p->post_fec_lost = fec_lost;
  g_object_unref(copy);
  g_object_unref(p->previous);
  // A copy of our own: the caller may change the result's list.
  p->previous = kez_rtp_local_receive_stats_list_copy(receive_stats_list);
  p->previous_sec = now_sec;
  p->previous_usec = now_usec;
  set_current(self, result);
  return result;
}
