/* KezVevoAwareBitrateAdaption: the bitrate adaption policy of a call with Vevo. */
#include "kezvevoawarebitrateadaption.h"

#include <stdlib.h>

#include "kezadaptionutil.h"
#include "kezassert.h"
#include "kezvevoawarebitrateadaption.priv.h"

using kez::adaption::truncate_product;

namespace
{

constexpr gint kFloorRate = 128;         // kbit/s
constexpr gint64 kHistorySeconds = 30;   // loss history kept
constexpr gint64 kDeadZoneSeconds = 15;  // history looked at for the dead zone
constexpr gint64 kFecSeconds = 20;       // loss this recent keeps FEC on
constexpr gint64 kDecreaseSpacing = 5;   // seconds
constexpr gint64 kIncreaseSpacing = 10;  // seconds
constexpr gint64 kIncreaseBlocked = 120; // seconds after loss that followed an increase

KezVevoAwareBitrateAdaptionPrivate *priv_of(KezBitrateAdaption *self)
{
  return KEZ_VEVO_AWARE_BITRATE_ADAPTION(self)->priv;
}

gint restore_rule(KezVevoAwareBitrateAdaptionPrivate *p, gint loss, gint current, gint64 now)
{
  if (p->start_rate == -1 || p->restore_barred)
    return -1;
  if (loss >= 100) {
    p->restore_barred = TRUE;
    return -1;
  }
  // A report this soon after a cut covers the time before it and cannot tell what the cut did:
  // the audio and video sessions' reports come moments apart, and the second one restored the
  // rate the first had just cut (two new sequences in a second, and a freeze).
  if (now - p->last_decrease < kDecreaseSpacing)
    return -1;
  // 70 % of the start rate, so that 1000 gives exactly 700.
  if (current > (gint)(gfloat)((double)p->start_rate * 0.7))
    return -1;
  if (abs(loss - p->start_loss) < (gint)(p->start_loss * 0.5)) {
    // Cutting did not change the loss: the rate was never the cause.
    p->adaption_off = TRUE;
    return p->start_rate;
  }
  return -1;
}

gboolean in_dead_zone(KezVevoAwareBitrateAdaptionPrivate *p, gint64 now)
{
  if (p->loss_history.size() < 3)
    return FALSE;
  gint lowest = G_MAXINT, highest = G_MININT;
  for (const auto &[loss, time] : p->loss_history) {
    if (now - time > kDeadZoneSeconds)
      continue;
    lowest = MIN(lowest, loss);
    highest = MAX(highest, loss);
  }
  return lowest <= 10 && highest >= 10 && highest <= 100;
}

gint new_rate_rule(KezVevoAwareBitrateAdaptionPrivate *p, gint current, gint loss, gint64 now)
{
  if (in_dead_zone(p, now))
    return -1;
  if (loss >= 6) {
    gfloat factor = loss < 50 ? 0.9f : loss < 200 ? 0.8f : 0.6f;
    if (p->start_rate == -1) {
      p->start_rate = current;
      p->start_loss = loss;
    }
    return truncate_product(current, factor);
  }
  if (loss == 0 && now - p->last_increase >= kIncreaseSpacing &&
      (p->loss_after_increase == -1 || now - p->loss_after_increase >= kIncreaseBlocked))
    return truncate_product(current, 1.05f);
  return -1;
}

gint limits(KezVevoAwareBitrateAdaptionPrivate *p, gint next, gint64 now, gint current, gint cap)
{
  if (cap < kFloorRate)
    return -1;
  if (next < current) {
    if (now - p->last_decrease < kDecreaseSpacing)
      return -1;
    p->increased = FALSE;
    p->last_decrease = now;
    return MAX(next, kFloorRate);
  }
  if (next > current) {
    if (now - p->last_increase < kIncreaseSpacing)
      return -1;
    p->increased = TRUE;
    p->last_increase = now;
    return MIN(next, cap);
  }
  return next;
}

gint on_local_stats(KezBitrateAdaption *, KezAccumulatedStatsList *, gint, gint64)
{
  return -1;
}

gint on_remote_stats(KezBitrateAdaption *self, KezRtpRemoteReceiveStats *report,
                     KezMediaSessionType *type, gint current, gint signaled, gint max_rate,
                     gint64 now)
{
  KezVevoAwareBitrateAdaptionPrivate *p = priv_of(self);
  gint cap = MIN(signaled, max_rate);
  if (!kez::adaption::is_main_label(type))
    return -1;
  gint loss = 0;
  if (report)
    g_object_get(report, "fraction-lost", &loss, NULL);
  KEZ_ASSERT(loss >= 0);
  KEZ_ASSERT(now >= 0);
  if (p->last_decrease == -1)
    p->last_decrease = now;
  if (p->last_increase == -1)
    p->last_increase = now;
  if (loss > 3 && p->increased) {
    p->increased = FALSE;
    p->loss_after_increase = now;
  }
  gint answer = restore_rule(p, loss, current, now);
  p->loss_history.emplace_back(loss, now);
  std::erase_if(p->loss_history,
                [now](const auto &entry) { return entry.second < now - kHistorySeconds; });
  if (!p->adaption_off)
    answer = new_rate_rule(p, current, loss, now);
  if (answer != -1)
    answer = limits(p, answer, now, current, cap);
  return answer;
}

void on_vevo_stats(KezBitrateAdaption *, gint, gint) {}

gboolean recent_loss(KezVevoAwareBitrateAdaptionPrivate *p, gint64 now)
{
  gint highest = 0;
  for (const auto &[loss, time] : p->loss_history)
    if (now - time >= 0 && now - time <= kFecSeconds)
      highest = MAX(highest, loss);
  return highest > 0;
}

gint decide_video_fec_mode(KezBitrateAdaption *self, gint64 now)
{
  return recent_loss(priv_of(self), now) ? 4 : -1;
}

gint decide_audio_fec_mode(KezBitrateAdaption *self, gint64 now)
{
  return recent_loss(priv_of(self), now) ? 2 : -1;
}

gchar *get_policy_name(KezBitrateAdaption *)
{
  return g_strdup("kezfluxawarebitrateadaption");
}

} // namespace

void kez_vevo_aware_bitrate_adaption_init_hook(KezVevoAwareBitrateAdaption *self)
{
  KezVevoAwareBitrateAdaptionPrivate *p = self->priv;
  p->adaption_off = g_getenv("ZUNA_DISABLE_BITRATE_ADAPTION") != NULL;
  p->start_rate = -1;
  p->start_loss = G_MAXINT;
  p->last_decrease = -1;
  p->last_increase = -1;
  p->loss_after_increase = -1;
}

void kez_vevo_aware_bitrate_adaption_bitrate_adaption_iface_init(KezBitrateAdaptionInterface *iface)
{
  iface->on_local_stats = on_local_stats;
  iface->on_remote_stats = on_remote_stats;
  iface->on_vevo_stats = on_vevo_stats;
  iface->decide_video_fec_mode = decide_video_fec_mode;
  iface->decide_audio_fec_mode = decide_audio_fec_mode;
  iface->get_policy_name = get_policy_name;
}
