/* The arrival timeline a received RTP stream's jitter buffer works from. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/*
 * Makes @jitterbuffer (an "rtpjitterbuffer" in slave mode) see the sender's timeline instead
 * of raw arrival times: every packet arrives, for the jitter buffer, when the first packet's
 * arrival and the RTP time since then say it should. The timeline moves only when a whole
 * window of packets says it is wrong: earlier when the earliest of them came well early (the
 * first packets were late, or a stall is over), as far as the latency still covers the latest;
 * later when all of them came later than the jitter buffer's latency covers (the path got
 * longer); at once when the RTP time jumps. What leaves the jitter buffer leaves no later than
 * the timeline says, so a move back takes effect at once; on the source pad of an audio stream
 * a PlayoutTrim makes that move a skip of sound. Only sound and pictures are handed on for the
 * rtpbin to keep in step by the sender's reports. The state lives as long as the pads.
 */
void kez_jitter_buffer_timeline_attach(GstElement *jitterbuffer);

G_END_DECLS

#ifdef __cplusplus
#include <cstdint>
#include <deque>

namespace kez
{

/*
 * The timeline itself, in nanoseconds of the buffers' time: place() takes a packet's arrival
 * and its media time (its RTP time on a continuous scale) and returns the arrival the jitter
 * buffer is to see.
 */
class ArrivalTimeline
{
public:
  static constexpr int64_t kWindow = 2 * GST_SECOND; // evidence before the timeline moves
  // Earlier only when that is more than this, and then to where the earliest packet is on
  // time or the latest one this much within the latency. The jitter and the stalls are the
  // latency's to cover, as in a call whose first packet came on time: a margin kept here
  // would be delay held for the rest of the call after every late start or stall.
  static constexpr int64_t kShrinkAbove = 15 * GST_MSECOND;
  static constexpr int64_t kGrowAbove = 5 * GST_MSECOND; // at least; else the latency
  static constexpr int64_t kJump = 3 * GST_SECOND;       // RTP time discontinuity
  static constexpr unsigned kMinPackets = 10;            // in a window

  // @latency: the jitter buffer's; packets later than that are lost to it.
  int64_t place(int64_t arrival, int64_t media, int64_t latency = 0);
  void reset() { *this = ArrivalTimeline(); }
  bool based() const { return based_; }
  // The timeline's arrival minus media time, once based.
  int64_t origin() const { return origin_; }

private:
  struct Sample {
    int64_t arrival;
    int64_t lateness;
  };
  void rebase(int64_t arrival, int64_t media);
  void observe(int64_t arrival, int64_t lateness);

  bool based_ = false;
  int64_t origin_ = 0;
  int64_t last_media_ = 0;
  int64_t observed_from_ = 0;
  unsigned count_ = 0;
  // The window's lateness, as monotonic queues: front is the least and the most late.
  std::deque<Sample> least_, most_;
};

/*
 * What leaves an audio jitter buffer, made to follow on without overlap: when its timeline
 * moved earlier, a packet that would begin before the previous one ended is given the end's
 * time, and once it would overlap by a whole packet it is left out. Sound is thus skipped,
 * never played twice. pass() takes a packet's PTS and media time and returns the PTS to give
 * it, or kDrop.
 */
class PlayoutTrim
{
public:
  static constexpr int64_t kDrop = -1;
  int64_t pass(int64_t pts, int64_t media);
  void reset() { *this = PlayoutTrim(); }

private:
  bool started_ = false;
  bool last_passed_ = false;
  int64_t last_media_ = 0;
  int64_t last_start_ = 0; // PTS given to the last packet passed
  int64_t free_at_ = 0;    // where the next one may begin, after one left out
};

} // namespace kez
#endif
