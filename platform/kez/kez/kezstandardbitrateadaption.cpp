/* KezStandardBitrateAdaption: the default bitrate adaption policy. */
#include "kezstandardbitrateadaption.h"

#include <string.h>

#include "kezadaptionutil.h"
#include "kezstandardbitrateadaption.priv.h"

using kez::adaption::round_product;

namespace
{

constexpr gint kFloorRate = 128;            // kbit/s
constexpr gint64 kRecvDecreaseSpacing = 15; // seconds
constexpr gint64 kStopAfter = 20;           // seconds without success before giving up
constexpr gint64 kSendIncreaseSpacing = 20; // seconds

KezStandardBitrateAdaptionPrivate *priv_of(KezBitrateAdaption *self)
{
  return KEZ_STANDARD_BITRATE_ADAPTION(self)->priv;
}

void start_recv_episode(KezStandardBitrateAdaptionPrivate *p, gfloat loss)
{
  if (!p->recv_episode) {
    p->recv_episode = TRUE;
    p->recv_start_loss = loss;
  }
}

gint recv_decrease(KezStandardBitrateAdaptionPrivate *p, gint rate, gfloat loss, gint64 now)
{
  if (p->recv_increased) {
    p->recv_increased = FALSE;
    p->recv_slow_recovery = TRUE;
  }
  if (now - p->recv_last_decrease < kRecvDecreaseSpacing)
    return -1;
  if (rate >= 160) {
    gfloat share = loss <= 35.0f ? 0.2f : loss < 100.0f ? (gfloat)(1.0 / 3.0) : (gfloat)(2.0 / 3.0);
    gint next = rate - round_product(rate, share);
    if (next > kFloorRate) {
      start_recv_episode(p, loss);
      p->recv_last_decrease = now;
      return next;
    }
  }
  // At or below the floor the answer is the floor, and it counts as a decrease: steady loss
  // keeps the rate there instead of reaching the give-up rule.
  gint answer = kFloorRate;
  if (loss >= 0.7f * p->recv_start_loss && now - p->recv_last_decrease > kStopAfter) {
    // Lower rates did not reduce the loss: back to where the episode began, for good.
    answer = p->recv_rate_before_episode;
    p->recv_stopped = TRUE;
  }
  start_recv_episode(p, loss);
  p->recv_last_decrease = now;
  return answer;
}

gint recv_increase(KezStandardBitrateAdaptionPrivate *p, gint rate, gint64 now)
{
  gint64 spacing = p->recv_slow_recovery ? 40 : 20;
  if (now - p->recv_last_increase < spacing || !p->recv_episode ||
      now - p->recv_last_decrease < spacing)
    return -1;
  p->recv_increased = TRUE;
  gint next = round_product(rate, 1.1f);
  if (p->recv_rate_before_episode - next < 32) {
    next = p->recv_rate_before_episode;
    p->recv_episode = FALSE;
  }
  p->recv_last_increase = now;
  return next;
}

gint decide_main_video(KezStandardBitrateAdaptionPrivate *p, KezAccumulatedStats *stats, gint rate,
                       gint64 now)
{
  if (p->recv_stopped)
    return -1;
  if (!p->recv_episode)
    p->recv_rate_before_episode = rate;
  gfloat fraction = 0;
  gboolean restart = FALSE;
  g_object_get(stats, "current-fraction-lost", &fraction, "restart-detected", &restart, NULL);
  gfloat smoothed = 0.3f * p->recv_previous_loss + 0.7f * fraction;
  p->recv_previous_loss = fraction; // also an unknown (-1) reading, as it always was
  if (restart || fraction == -1.0f)
    return -1;
  if (smoothed >= 20.0f)
    return recv_decrease(p, rate, smoothed, now);
  if (smoothed <= 1.0f && p->recv_episode)
    return recv_increase(p, rate, now);
  return -1;
}

gboolean is_main_video(KezAccumulatedStats *stats)
{
  KezMediaSessionType *type = NULL;
  g_object_get(stats, "type", &type, NULL);
  if (!type)
    return FALSE;
  gchar *media_type, *label;
  kez::adaption::session_type_names(type, &media_type, &label);
  gboolean match = strcmp(media_type, "video") == 0 && strcmp(label, "main") == 0;
  g_free(media_type);
  g_free(label);
  g_object_unref(type);
  return match;
}

gint on_local_stats(KezBitrateAdaption *self, KezAccumulatedStatsList *list, gint rate, gint64 now)
{
  KezStandardBitrateAdaptionPrivate *p = priv_of(self);
  gint answer = -1;
  gint n = list ? kez_accumulated_stats_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    KezAccumulatedStats *stats = kez_accumulated_stats_list_get_at(list, i);
    if (stats && is_main_video(stats))
      answer = decide_main_video(p, stats, rate, now);
    if (stats)
      g_object_unref(stats);
  }
  if (p->recv_last_decrease == -1)
    p->recv_last_decrease = now;
  return answer;
}

gint send_decrease(KezStandardBitrateAdaptionPrivate *p, gfloat loss, gint current, gint signaled,
                   gint64 now)
{
  if (p->send_stopped)
    return current;
  if (current == kFloorRate && loss >= 0.7f * p->send_start_loss &&
      now - p->send_last_change >= kStopAfter) {
    p->send_stopped = TRUE;
    p->send_episode = FALSE;
    p->send_last_change = now;
    return MIN(p->initial_send_rate, signaled);
  }
  gint base = MIN(current, signaled);
  gfloat factor = 1.0f;
  if (p->gentle_decrease || (loss >= 15.0f && loss < 50.0f))
    factor = 0.9f;
  else if (loss >= 50.0f && loss < 200.0f)
    factor = 0.7f;
  else if (loss >= 200.0f)
    factor = 0.5f;
  gint answer = MAX(round_product(base, factor), kFloorRate);
  if (answer > current)
    return -1; // a decrease never raises the rate
  if (!p->send_episode) {
    p->send_episode = TRUE;
    p->send_start_loss = loss;
  }
  if (answer != current)
    p->send_last_change = now;
  return answer;
}

gint send_increase(KezStandardBitrateAdaptionPrivate *p, gint current, gint signaled, gint max_rate,
                   gint64 now)
{
  gint next = round_product(current, 1.1f);
  gint cap = MIN(max_rate, signaled);
  if (next >= cap) {
    next = cap;
    p->send_episode = FALSE;
  }
  if (next != current)
    p->send_last_change = now;
  p->send_increased = TRUE;
  return next;
}

gint on_remote_stats(KezBitrateAdaption *self, KezRtpRemoteReceiveStats *report,
                     KezMediaSessionType *type, gint current, gint signaled, gint max_rate,
                     gint64 now)
{
  KezStandardBitrateAdaptionPrivate *p = priv_of(self);
  gchar *media_type, *label;
  kez::adaption::session_type_names(type, &media_type, &label);
  gboolean main = g_ascii_strcasecmp(label, "main") == 0;
  gboolean video = g_ascii_strcasecmp(media_type, "video") == 0;
  g_free(media_type);
  g_free(label);
  if (!main)
    return -1;

  gint received = 0, lost = 0;
  if (report)
    g_object_get(report, "packets-received", &received, "packets-lost", &lost, NULL);
  gint *prev_received = video ? &p->prev_video_received : &p->prev_other_received;
  gint *prev_lost = video ? &p->prev_video_lost : &p->prev_other_lost;
  // Deltas in 64 bits: counters from the far end may jump anywhere.
  gint64 received_delta = (gint64)received - *prev_received;
  gint64 lost_delta = (gint64)lost - *prev_lost;
  *prev_received = received;
  *prev_lost = lost;

  if (p->first_main_report == -1) {
    p->initial_send_rate = current;
    p->first_main_report = now;
    p->send_last_change = now;
  }
  // Computed in double and stored single: 15 of 1000 is exactly 15 per mille.
  gfloat loss = 0.0f;
  if (received_delta > 0 && received_delta >= lost_delta)
    loss = (gfloat)((double)lost_delta / (double)(lost_delta + received_delta) * 1000.0);

  gint answer = -1;
  if (loss > 15.0f) {
    if (p->send_increased) {
      p->send_increased = FALSE;
      p->gentle_decrease = TRUE;
    }
    answer = send_decrease(p, loss, current, signaled, now);
  } else if (loss < 1.0f && now - p->send_last_change >= kSendIncreaseSpacing) {
    answer = send_increase(p, current, signaled, max_rate, now);
  }
  if (answer == 0 || answer > MIN(signaled, max_rate))
    answer = -1;
  return answer;
}

void on_vevo_stats(KezBitrateAdaption *, gint, gint) {}

gint decide_fec_mode(KezBitrateAdaption *, gint64)
{
  return -1;
}

gchar *get_policy_name(KezBitrateAdaption *)
{
  return g_strdup("kezstandardbitrateadaption");
}

} // namespace

void kez_standard_bitrate_adaption_init_hook(KezStandardBitrateAdaption *self)
{
  KezStandardBitrateAdaptionPrivate *p = self->priv;
  p->recv_last_decrease = -1;
  p->first_main_report = -1;
}

void kez_standard_bitrate_adaption_bitrate_adaption_iface_init(KezBitrateAdaptionInterface *iface)
{
  iface->on_local_stats = on_local_stats;
  iface->on_remote_stats = on_remote_stats;
  iface->on_vevo_stats = on_vevo_stats;
  iface->decide_video_fec_mode = decide_fec_mode;
  iface->decide_audio_fec_mode = decide_fec_mode;
  iface->get_policy_name = get_policy_name;
}
