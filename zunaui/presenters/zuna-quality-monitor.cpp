// The call's quality from the mean received packet loss of its last ten statistics reports.

#include "zuna-quality-monitor.h"

#include "kezaccumulatedstats.h"
#include "zuna-conference-presenter.h"
#include "zunaui-threads.h"

namespace
{

// Turns received statistics into a low or normal quality verdict for the conference presenter.
// Each usable report is brought to the main thread, where its first entry replaces the oldest
// sample in a ring, and the mean of the ring is compared with the threshold. The presenter is
// called only when the verdict changes. zuna_quality_monitor_listen must come first, as it
// supplies both the presenter and the dispatcher.
constexpr int kSampleCount = 10;
// "current-fraction-lost" is in thousandths.
constexpr double kFractionScale = 0.001;
// Low strictly above 5 % loss.
constexpr double kLowLoss = 0.05;

} // namespace

struct _ZunaQualityMonitorPrivate {
  // Main thread.
  gboolean low;
  // LOCK: lock. A ring of the last kSampleCount samples; unmeasured ones are 0.
  double samples[kSampleCount];
  // Slot the next sample overwrites, from 0 to 9; after 9 it wraps to 0.
  int next;
  GMutex lock;
  // Weak: the presenter owns the monitor, so a strong reference back would keep both alive.
  GWeakRef context;
};

G_DEFINE_TYPE_WITH_PRIVATE(ZunaQualityMonitor, zuna_quality_monitor,
                           KEZ_TYPE_CONFERENCE_INFO_LISTENER)

static void quality_check(ZunaQualityMonitor *self, KezAccumulatedStatsList *stats)
{
  // The framework may report from its own threads; the presenter is the main thread's.
  if (!zunaui_threads_is_main_thread()) {
    // Queues this same function with the same arguments, so the sampling below runs only on the
    // main thread.
    zunaui_threads_invoke_async(G_CALLBACK(quality_check), ZUNA_TYPE_QUALITY_MONITOR, self,
                                KEZ_TYPE_ACCUMULATED_STATS_LIST, stats, G_TYPE_INVALID);
    return;
  }
  // An empty report adds no sample, so the ring and the verdict stay as they were.
  if (!stats || kez_accumulated_stats_list_size(stats) == 0)
    return;
  KezAccumulatedStats *first = kez_accumulated_stats_list_get_at(stats, 0);
  gfloat fraction_lost = 0;
  g_object_get(first, "current-fraction-lost", &fraction_lost, NULL);
  g_object_unref(first);

  ZunaQualityMonitorPrivate *priv = self->priv;
  double sum = 0;
  g_mutex_lock(&priv->lock);
  priv->samples[priv->next] = double(fraction_lost) * kFractionScale;
  priv->next = (priv->next + 1) % kSampleCount;
  for (double sample : priv->samples)
    sum += sample;
  g_mutex_unlock(&priv->lock);

  // The factor 0.1 is one over kSampleCount, so the two must change together. Slots not yet filled
  // count as no loss: at a steady 100 thousandths, one report gives a mean of 0.01, and the sixth
  // gives 0.06 and turns quality low.
  const gboolean low = sum * 0.1 > kLowLoss;
  if (low == priv->low)
    return;
  priv->low = low;
  // Gives a strong reference, or NULL if the presenter is gone, so the presenter stays alive
  // during the call.
  auto *context = static_cast<ZunaConferencePresenter *>(g_weak_ref_get(&priv->context));
  if (context) {
    zuna_conference_presenter_set_quality_low(context, low);
    g_object_unref(context);
  }
}

static void on_local_stats(KezConferenceInfoListener *listener, KezAccumulatedStatsList *stats)
{
  quality_check(ZUNA_QUALITY_MONITOR(listener), stats);
}

static void zuna_quality_monitor_init(ZunaQualityMonitor *self)
{
  self->priv =
      static_cast<ZunaQualityMonitorPrivate *>(zuna_quality_monitor_get_instance_private(self));
  g_mutex_init(&self->priv->lock);
  g_weak_ref_init(&self->priv->context, nullptr);
}

static void zuna_quality_monitor_dispose(GObject *object)
{
  // From here on a report still in the queue finds no presenter to notify.
  g_weak_ref_set(&ZUNA_QUALITY_MONITOR(object)->priv->context, nullptr);
  G_OBJECT_CLASS(zuna_quality_monitor_parent_class)->dispose(object);
}

static void zuna_quality_monitor_finalize(GObject *object)
{
  ZunaQualityMonitorPrivate *priv = ZUNA_QUALITY_MONITOR(object)->priv;
  g_weak_ref_clear(&priv->context);
  g_mutex_clear(&priv->lock);
  G_OBJECT_CLASS(zuna_quality_monitor_parent_class)->finalize(object);
}

static void zuna_quality_monitor_class_init(ZunaQualityMonitorClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zuna_quality_monitor_dispose;
  object_class->finalize = zuna_quality_monitor_finalize;
  KEZ_CONFERENCE_INFO_LISTENER_CLASS(klass)->on_local_stats = on_local_stats;
}

ZunaQualityMonitor *zuna_quality_monitor_new(void)
{
  return ZUNA_QUALITY_MONITOR(g_object_new(ZUNA_TYPE_QUALITY_MONITOR, NULL));
}

void zuna_quality_monitor_listen(ZunaQualityMonitor *self, ZunaConferencePresenter *context)
{
  g_return_if_fail(ZUNA_IS_QUALITY_MONITOR(self));
  g_assert(context);
  g_weak_ref_set(&self->priv->context, context);
  KezDispatcher *dispatcher = NULL;
  // Reading the property yields a reference of our own, dropped once the listener has been given
  // the dispatcher.
  g_object_get(context, "dispatcher", &dispatcher, NULL);
  g_assert(dispatcher);
  g_object_set(self, "dispatcher", dispatcher, NULL);
  g_object_unref(dispatcher);
}
