/* KezConservativeBitrateSelector: initial rates from the history's 90th percentile. */
#include "kezconservativebitrateselector.h"

#include <algorithm>
#include <vector>

#include "kezassert.h"
#include "kezconservativebitrateselector.priv.h"

namespace
{

constexpr gint kFloorRate = 128; // kbit/s
constexpr guint kPercentile = 90;
constexpr guint kMinUsable = 2;

struct Direction {
  const char *rate;
  const char *change;
  const char *limited;
};

constexpr Direction kSend{"send-rate", "send-rate-change", "send-rate-limited"};
constexpr Direction kRecv{"recv-rate", "recv-rate-change", "recv-rate-limited"};

// Linear interpolation between the ranks around p per cent of @data, sorted ascending.
guint percentile(std::vector<guint> data, guint p)
{
  KEZ_ASSERT(p <= 100);
  KEZ_ASSERT(data.size() > 0);
  std::sort(data.begin(), data.end());
  size_t n = data.size();
  // The single-precision constant, the rest in extended precision.
  long double position = (long double)p * (long double)0.01f * (long double)(n - 1) + 1.0L;
  size_t i = (size_t)position;
  gfloat f = (gfloat)(position - (long double)i);
  if (i == 1 && f == 0.0f)
    return data[0];
  if (i >= n)
    return data[n - 1];
  long double low = data[i - 1], high = data[i];
  return (guint)((high - low) * (long double)f + low + 0.5L);
}

gint history_rate(KezBitrateDatabaseEntryList *list, const Direction &d, guint margin)
{
  std::vector<guint> usable;
  gint n = list ? kez_bitrate_database_entry_list_size(list) : 0;
  for (gint i = 0; i < n; i++) {
    KezBitrateDatabaseEntry *e = kez_bitrate_database_entry_list_get_at(list, i);
    if (!e)
      continue;
    guint rate = 0;
    gint change = 0;
    gboolean limited = FALSE;
    g_object_get(e, d.rate, &rate, d.change, &change, d.limited, &limited, NULL);
    if (rate > 0 && (!limited || change > 0))
      usable.push_back(rate);
    g_object_unref(e);
  }
  if (usable.size() < kMinUsable)
    return -1;
  long double v = percentile(usable, kPercentile);
  long double factor = 1.0L + (long double)margin * (long double)0.01f;
  long double rate = v * factor + 0.5L;
  return rate > (long double)G_MAXINT ? G_MAXINT : (gint)rate;
}

gint select_rate(KezBitrateSearchResult *result, const Direction &d)
{
  g_return_val_if_fail(result != NULL, -1);
  KezBitrateDatabaseEntryList *both = NULL, *by_location = NULL;
  g_object_get(result, "location-and-contact-matches", &both, "location-matches", &by_location,
               NULL);
  gint rate = -1;
  if (both && kez_bitrate_database_entry_list_size(both) > 0)
    rate = history_rate(both, d, 20);
  if (rate == -1 && by_location && kez_bitrate_database_entry_list_size(by_location) > 0)
    rate = history_rate(by_location, d, 40);
  if (rate >= 1 && rate <= kFloorRate)
    rate = kFloorRate;
  if (both)
    g_object_unref(both);
  if (by_location)
    g_object_unref(by_location);
  return rate;
}

gint select_send_rate(KezInitialBitrateSelector *, KezBitrateSearchResult *result)
{
  return select_rate(result, kSend);
}

gint select_recv_rate(KezInitialBitrateSelector *, KezBitrateSearchResult *result)
{
  return select_rate(result, kRecv);
}

} // namespace

void kez_conservative_bitrate_selector_initial_bitrate_selector_iface_init(
    KezInitialBitrateSelectorInterface *iface)
{
  iface->select_send_rate = select_send_rate;
  iface->select_recv_rate = select_recv_rate;
}
