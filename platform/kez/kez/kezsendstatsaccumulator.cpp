/* KezSendStatsAccumulator: interval figures of one sender from its cumulative counters. */
#include "kezsendstatsaccumulator.h"

#include "kezsendstatsaccumulator.priv.h"
#include "kezstatsinterval.h"

using kez::stats::clamp_int;
using kez::stats::UpdateTime;

namespace
{

// Turns a sender's cumulative per-source counters into running totals and figures for the time
// since the last update. Each update reads the records into Source values, matches them by ssrc
// against the list kept from the update before, and adds the differences to the stored totals. The
// bitrate comes from the growth of the byte total over the elapsed time. List, totals and time are
// replaced at the end, ready for the next call.
struct Source {
  gint ssrc = 0, packets = 0;
  guint64 bytes = 0;
};

Source read_source(KezRtpLocalSendStats *s)
{
  Source r;
  // g_object_get writes through untyped pointers, so these fields must keep the exact width of the
  // properties they receive.
  g_object_get(s, "ssrc", &r.ssrc, "packets-sent", &r.packets, "bytes-sent", &r.bytes, NULL);
  return r;
}

// Linear search in which the first record with the ssrc wins. Without a match *out stays
// untouched, and the caller relies on that to keep its zero counters.
bool find_previous(KezRtpLocalSendStatsList *list, gint ssrc, Source *out)
{
  gint n = kez_rtp_local_send_stats_list_size(list);
  for (gint i = 0; i < n; i++) {
    KezRtpLocalSendStats *s = kez_rtp_local_send_stats_list_get_at(list, i);
    Source r = read_source(s);
    g_object_unref(s);
    if (r.ssrc == ssrc) {
      *out = r;
      return true;
    }
  }
  return false;
}

} // namespace

void kez_send_stats_accumulator_init_hook(KezSendStatsAccumulator *self)
{
  // Starts as an empty list rather than NULL, so the first update can search it and finds each
  // source new.
  self->priv->previous = kez_rtp_local_send_stats_list_new();
}

void kez_send_stats_accumulator_finalize_hook(KezSendStatsAccumulator *self)
{
  g_clear_object(&self->priv->previous);
}

KezAccumulatedSendStats *kez_send_stats_accumulator_update(KezSendStatsAccumulator *self,
                                                           KezRtpLocalSendStatsList *list,
                                                           glong now_sec, glong now_usec)
{
  g_return_val_if_fail(KEZ_IS_SEND_STATS_ACCUMULATOR(self), NULL);
  kez::stats::check_now(now_sec, now_usec);
  KezSendStatsAccumulatorPrivate *p = self->priv;
  UpdateTime now{now_sec, now_usec};
  UpdateTime previous{p->previous_sec, p->previous_usec};
  bool interval = !previous.is_null();
  gfloat seconds = 0;
  if (interval) {
    // When time stands still or runs back, no rate can be formed. Totals and list stay as they
    // are, but the stored time moves to now, so updates work again after the clock was set back.
    if (!now.later_than(previous)) {
      p->previous_sec = now_sec;
      p->previous_usec = now_usec;
      return NULL;
    }
    seconds = now.seconds_since(previous);
    KEZ_ASSERT(seconds > 0.f);
  }

  gint64 packets = p->packets_sent, sources = p->total_sources;
  guint64 bytes = p->bytes_sent;
  gint active = 0;
  gint n = list ? kez_rtp_local_send_stats_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    KezRtpLocalSendStats *s = kez_rtp_local_send_stats_list_get_at(list, i);
    Source cur = read_source(s);
    g_object_unref(s);
    Source prev;
    prev.ssrc = cur.ssrc;
    // A source missing from the last list keeps zero counters in prev, so all it has sent so far
    // is added.
    if (!find_previous(p->previous, cur.ssrc, &prev))
      sources++;
    // A counter that went back means the source started again. With 1000 packets before and 40
    // now, prev drops to 0 and 40 is added instead of -960.
    if (cur.packets < prev.packets || cur.bytes < prev.bytes) {
      prev.packets = 0;
      prev.bytes = 0;
    }
    // Without new packets the source is not active and adds nothing to the totals.
    if (cur.packets == prev.packets)
      continue;
    active++;
    packets += (gint64)cur.packets - prev.packets;
    bytes += cur.bytes - prev.bytes;
  }

  KezRtpLocalSendStatsList *copy =
      list ? kez_rtp_local_send_stats_list_copy(list) : kez_rtp_local_send_stats_list_new();
  KezAccumulatedSendStats *result = kez_accumulated_send_stats_new();
  // Must run before bytes_sent is overwritten below, because the interval's bytes are the new
  // total less the stored one. The first update has no interval and reports a bitrate of -1.
  g_object_set(result, "packets-sent", clamp_int(packets), "bytes-sent", bytes, "current-bitrate",
               interval ? kez::stats::bitrate(bytes - p->bytes_sent, seconds) : -1,
               "active-sources", active, "total-sources", clamp_int(sources), "local-send-stats",
               copy, NULL);
  // The totals are stored as summed; clamp_int is applied just to the figures handed out.
  p->packets_sent = packets;
  p->bytes_sent = bytes;
  p->total_sources = sources;
  g_object_unref(copy);
  g_object_unref(p->previous);
  // A copy of our own: the caller may change the result's list.
  p->previous =
      list ? kez_rtp_local_send_stats_list_copy(list) : kez_rtp_local_send_stats_list_new();
  p->previous_sec = now_sec;
  p->previous_usec = now_usec;
  return result;
}

void kez_send_stats_accumulator_update_remote_receive_stats(KezSendStatsAccumulator *self,
                                                            KezRtpRemoteReceiveStats *)
{
  g_return_if_fail(KEZ_IS_SEND_STATS_ACCUMULATOR(self));
}
