/* KezSystemClock: the pipeline clock, nanoseconds of the monotonic clock since creation. */
#include "kezsystemclock.h"

#include "kezsystemclock.priv.h"

#include <time.h>

namespace
{

gint64 monotonic_ns()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (gint64)now.tv_sec * GST_SECOND + now.tv_nsec;
}

GstClockTime get_internal_time(GstClock *clock)
{
  gint64 elapsed = monotonic_ns() - KEZ_SYSTEM_CLOCK(clock)->priv->start_ns;
  return (GstClockTime)MAX(elapsed, (gint64)0);
}

} // namespace

void kez_system_clock_class_init_hook(KezSystemClockClass *klass)
{
  GST_CLOCK_CLASS(klass)->get_internal_time = get_internal_time;
}

void kez_system_clock_init_hook(KezSystemClock *self)
{
  self->priv->start_ns = monotonic_ns();
}

KezSystemClock *kez_system_clock_new(void)
{
  // GStreamer objects start floating; the caller gets a plain reference, as with every
  // framework constructor.
  return KEZ_SYSTEM_CLOCK(gst_object_ref_sink(g_object_new(KEZ_TYPE_SYSTEM_CLOCK, NULL)));
}
