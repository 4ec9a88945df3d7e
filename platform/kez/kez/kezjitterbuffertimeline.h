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
 * rtpbin to keep in step by the sender's reports. In an H.264 stream a parameter set that comes
 * too late for the jitter buffer still leaves, with the next packet (LateParameterSets). The
 * state lives as long as the pads.
 */
void kez_jitter_buffer_timeline_attach(GstElement *jitterbuffer);

G_END_DECLS

#ifdef __cplusplus
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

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

/*
 * H.264 parameter sets that came after the jitter buffer had given up on them. The jitter buffer
 * drops a late packet, which for a slice costs its picture; but every picture after a key frame
 * names that key frame's sets (new numbers each time), and without them none decodes until the
 * next key frame is asked for and arrives whole. So a late set is kept and leaves inside the next
 * packet of one NAL unit, the two as one aggregation packet (STAP-A), in the order of the
 * sequence numbers. A set older than one of its kind that has left already is of no use. The
 * packets are RTP payloads; seq are their sequence numbers.
 */
class LateParameterSets
{
public:
  static constexpr size_t kMaxKept = 4;
  // A packet with @payload came into the jitter buffer; a late sequence or picture parameter
  // set is kept.
  void arrived(uint16_t seq, const uint8_t *payload, size_t size);
  // A packet with @payload left the jitter buffer (NULL: one given up as lost). Returns the
  // payload to send in its place: the kept sets and its NAL unit as one STAP-A, or empty to
  // send it as it is.
  std::vector<uint8_t> left(uint16_t seq, const uint8_t *payload, size_t size);

private:
  bool late(uint16_t seq) const;
  bool have_left_ = false;
  uint16_t last_left_ = 0;
  // The sequence numbers of the last sequence (0) and picture (1) parameter sets that left.
  bool set_left_[2] = {false, false};
  uint16_t set_seq_[2] = {0, 0};
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> kept_;
};

} // namespace kez
#endif
