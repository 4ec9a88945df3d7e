/* Paces one stream's requests for a full picture update. */
#pragma once

#include <glib.h>

#include "kezdecodermonitor.gen.h"

namespace kez
{

// How long an unanswered request stands before it is repeated, and the least time between any
// two requests. The monitor knows no round-trip time, so these floors stand for it: an RTCP
// PLI may follow the key frame that answered the last one at once, but no more than four go
// out a second; a SIP request travels through the proxies and goes at most once a second.
inline constexpr gint64 kPliRepeatUs = 300 * 1000;
inline constexpr gint64 kPliGapUs = 250 * 1000;
inline constexpr gint64 kSipFastUpdateRepeatUs = 1000 * 1000;
inline constexpr gint64 kSipFastUpdateGapUs = 1000 * 1000;

// A decoder reports its state after every buffer; asking the sender each time floods both the
// network and the encoder with key frames. The first need asks at once; while that request is
// outstanding nothing more goes out until the decoder recovers (a key frame arrived) or the
// repeat interval has passed.
class FullUpdatePacer
{
public:
  FullUpdatePacer(gint64 repeat_us, gint64 gap_us) : repeat_us_(repeat_us), gap_us_(gap_us) {}

  // The decoder needs a key frame at @now_us: TRUE when a request is to go out now.
  bool ask(gint64 now_us)
  {
    if (asked_ && now_us - asked_us_ < (outstanding_ ? repeat_us_ : gap_us_))
      return false;
    asked_ = outstanding_ = true;
    asked_us_ = now_us;
    return true;
  }

  // The decoder is happy again: whatever was asked has been answered.
  void recovered() { outstanding_ = false; }

private:
  gint64 repeat_us_, gap_us_;
  bool asked_ = false, outstanding_ = false;
  gint64 asked_us_ = 0;
};

} // namespace kez

/* Replaces the monotonic clock (microseconds) the monitor paces its requests by. */
void kez_decoder_monitor_set_clock(KezDecoderMonitor *self, gint64 (*now_us)());
