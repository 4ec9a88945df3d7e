// Paces an encoder's answers to key-frame requests.
#pragma once

#include <gst/gst.h>

// Receivers ask again and again while their pictures are damaged, and every key frame costs
// many packets; so at most one key frame answers requests per interval of stream time. A
// request that comes sooner is kept, not dropped: the first picture the interval allows
// answers it. Any key frame, asked for or not, answers every request before it. Not locked:
// the element guards it with its object lock.
class RuxKeyFrameLimiter
{
public:
  static constexpr GstClockTime kInterval = 500 * GST_MSECOND;

  void request() { requested_ = true; }

  // TRUE when the picture at @pts is to be a key frame for a request.
  bool due(GstClockTime pts) const { return requested_ && allows(pts); }

  // TRUE when a key frame at @pts keeps the interval after the last one.
  bool allows(GstClockTime pts) const
  {
    // Without times, or when they went back (a new segment), nothing holds the answer back.
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(last_) || pts < last_)
      return true;
    return pts - last_ >= kInterval;
  }

  // A key frame went out at @pts.
  void sent(GstClockTime pts)
  {
    requested_ = false;
    last_ = pts;
  }

private:
  bool requested_ = false;
  GstClockTime last_ = GST_CLOCK_TIME_NONE;
};
