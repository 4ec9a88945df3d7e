// Paces an encoder's answers to key-frame requests.
#pragma once

#include <gst/gst.h>

// Receivers ask again and again while their pictures are damaged, and every key frame costs
// many packets; so at most one key frame answers requests per interval of stream time. A
// request that comes sooner is kept, not dropped: the first picture the interval allows
// answers it. Any key frame, asked for or not, answers every request before it. The key frame
// of a core made anew during the stream (another picture size) opens a new sequence, whose
// pictures a receiver that lost it cannot show until an IDR picture of that sequence arrives
// whole: a request after it is answered at once, and that answer starts the interval. Not
// locked: the element guards it with its object lock.
class RuxKeyFrameLimiter
{
public:
  static constexpr GstClockTime kInterval = 500 * GST_MSECOND;

  void request() { requested_ = true; }

  // TRUE when the picture at @pts is to be a key frame for a request.
  bool due(GstClockTime pts) const { return requested_ && (opened_ || allows(pts)); }

  // TRUE when a key frame at @pts keeps the interval after the last one.
  bool allows(GstClockTime pts) const
  {
    // Without times, or when they went back (a new segment), nothing holds the answer back.
    if (!GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(last_) || pts < last_)
      return true;
    return pts - last_ >= kInterval;
  }

  // A key frame went out at @pts; @opens_sequence: the first of a new core. The stream's first
  // one opens nothing: requests then come before any picture could have arrived.
  void sent(GstClockTime pts, bool opens_sequence = false)
  {
    requested_ = false;
    opened_ = opens_sequence && GST_CLOCK_TIME_IS_VALID(last_);
    last_ = pts;
  }

private:
  bool requested_ = false;
  bool opened_ = false;
  GstClockTime last_ = GST_CLOCK_TIME_NONE;
};
