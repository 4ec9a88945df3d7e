/* The interval between two statistics updates, shared by the send and receive accumulators. */
#pragma once

#include <glib.h>

#include "kezassert.h"

namespace kez::stats
{

struct UpdateTime {
  glong sec = 0;
  glong usec = 0; // both zero: no update yet

  bool is_null() const { return sec == 0 && usec == 0; }
  bool later_than(const UpdateTime &other) const
  {
    return sec != other.sec ? sec > other.sec : usec > other.usec;
  }
  // Seconds from @earlier to this time, in single precision.
  gfloat seconds_since(const UpdateTime &earlier) const
  {
    return (gfloat)(sec - earlier.sec) + (gfloat)(usec - earlier.usec) * 0.000001f;
  }
};

inline void check_now(glong now_sec, glong now_usec)
{
  KEZ_ASSERT(now_sec >= 0);
  KEZ_ASSERT(now_usec >= 0 && now_usec < G_USEC_PER_SEC);
  KEZ_ASSERT(!(now_sec == 0 && now_usec == 0));
}

// Bits per second of @bytes over @seconds, rounded; clamped to the int range.
inline gint bitrate(guint64 bytes, gfloat seconds)
{
  double bps = (double)bytes * 8.0 / (double)seconds + 0.5;
  return bps >= (double)G_MAXINT ? G_MAXINT : (gint)bps;
}

inline gint clamp_int(gint64 value)
{
  return (gint)CLAMP(value, (gint64)G_MININT, (gint64)G_MAXINT);
}

} // namespace kez::stats
