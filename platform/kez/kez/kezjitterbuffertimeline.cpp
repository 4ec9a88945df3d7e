/* The arrival timeline a received RTP stream's jitter buffer works from. */
#include "kezjitterbuffertimeline.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace kez
{

void ArrivalTimeline::rebase(int64_t arrival, int64_t media)
{
  based_ = true;
  origin_ = arrival - media;
  observed_from_ = arrival;
  count_ = 0;
  least_.clear();
  most_.clear();
}

void ArrivalTimeline::observe(int64_t arrival, int64_t lateness)
{
  while (!least_.empty() && least_.back().lateness >= lateness)
    least_.pop_back();
  least_.push_back({arrival, lateness});
  while (!most_.empty() && most_.back().lateness <= lateness)
    most_.pop_back();
  most_.push_back({arrival, lateness});
  while (least_.front().arrival < arrival - kWindow)
    least_.pop_front();
  while (most_.front().arrival < arrival - kWindow)
    most_.pop_front();
  count_++;
}

int64_t ArrivalTimeline::place(int64_t arrival, int64_t media, int64_t latency)
{
  const int64_t step = media - last_media_;
  if (!based_ || step > kJump || step < -kJump) {
    // The first packet, or the sender's RTP time broke: the timeline starts here.
    rebase(arrival, media);
    last_media_ = media;
    return arrival;
  }
  last_media_ = media;
  observe(arrival, arrival - (origin_ + media));
  if (count_ >= kMinPackets && arrival - observed_from_ >= kWindow) {
    // Every packet of the last window says by how much at least the timeline is off.
    const int64_t least_early = most_.front().lateness;
    const int64_t least_late = least_.front().lateness;
    // Earlier to the earliest packet, as a later move goes, but only as far as every packet of
    // the window stays within the latency (less the dead band): under jitter a stall is given
    // back whole, and the latest packets are never cut off.
    const int64_t room = std::max<int64_t>(latency - kShrinkAbove, 0);
    const int64_t earlier = std::max(least_late, least_early - room);
    int64_t shift = 0;
    if (earlier < -kShrinkAbove)
      shift = earlier;
    else if (least_late > std::max(kGrowAbove, latency))
      shift = least_late;
    if (shift) {
      const int64_t origin = origin_ + shift;
      rebase(arrival, media);
      origin_ = origin;
    }
  }
  return origin_ + media;
}

int64_t PlayoutTrim::pass(int64_t pts, int64_t media)
{
  const int64_t jump = media - last_media_;
  if (!started_ || jump > ArrivalTimeline::kJump || jump < -ArrivalTimeline::kJump) {
    // The first packet, or the sender's RTP time broke: follow on from here.
    started_ = last_passed_ = true;
    last_media_ = media;
    last_start_ = pts;
    return pts;
  }
  const int64_t step = media - last_media_;
  if (step <= 0)
    return pts; // the same media time again: nothing to place
  // The previous packet lasted until this one's media time (a lost one's slot included).
  const int64_t free = last_passed_ ? last_start_ + step : free_at_;
  last_media_ = media;
  const int64_t overlap = free - pts;
  if (overlap > ArrivalTimeline::kJump) {
    // Time stamps that went back this far started over; skipping seconds of sound is worse.
    last_start_ = pts;
    last_passed_ = true;
    return pts;
  }
  if (overlap >= step) {
    free_at_ = free;
    last_passed_ = false;
    return kDrop;
  }
  last_start_ = overlap > 0 ? free : pts;
  last_passed_ = true;
  return last_start_;
}

bool LateParameterSets::late(uint16_t seq) const
{
  return have_left_ && int16_t(uint16_t(seq - last_left_)) <= 0;
}

void LateParameterSets::arrived(uint16_t seq, const uint8_t *payload, size_t size)
{
  if (!payload || size < 2 || !late(seq))
    return;
  const int type = payload[0] & 0x1f;
  if (type != 7 && type != 8)
    return;
  const int kind = type == 7 ? 0 : 1;
  // One that left, or a copy of it (a duplicate, a rebuilt packet), says nothing new.
  if (set_left_[kind] && int16_t(uint16_t(seq - set_seq_[kind])) <= 0)
    return;
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if ((it->second[0] & 0x1f) != type)
      continue;
    if (int16_t(uint16_t(seq - it->first)) <= 0)
      return;
    kept_.erase(it);
    break;
  }
  if (kept_.size() >= kMaxKept)
    return;
  auto at = kept_.begin();
  while (at != kept_.end() && int16_t(uint16_t(seq - at->first)) > 0)
    ++at;
  kept_.emplace(at, seq, std::vector<uint8_t>(payload, payload + size));
}

std::vector<uint8_t> LateParameterSets::left(uint16_t seq, const uint8_t *payload, size_t size)
{
  if (!have_left_ || int16_t(uint16_t(seq - last_left_)) > 0)
    last_left_ = seq;
  have_left_ = true;
  if (!payload || size < 1 || size > 0xffff)
    return {};
  const int type = payload[0] & 0x1f;
  if (type == 7 || type == 8) {
    const int kind = type == 7 ? 0 : 1;
    if (!set_left_[kind] || int16_t(uint16_t(seq - set_seq_[kind])) > 0)
      set_seq_[kind] = seq;
    set_left_[kind] = true;
    // A kept one of the same kind is older: it went with an earlier key frame.
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const auto &k) { return (k.second[0] & 0x1f) == type; }),
                kept_.end());
    return {};
  }
  // Only a packet of one NAL unit can carry the sets along; the rest leave as they are.
  if (kept_.empty() || type < 1 || type > 23)
    return {};
  uint8_t nri = payload[0] & 0x60;
  size_t total = 1 + 2 + size;
  for (const auto &k : kept_) {
    nri = std::max<uint8_t>(nri, k.second[0] & 0x60);
    total += 2 + k.second.size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  out.push_back(uint8_t(nri | 24));
  const auto add = [&](const uint8_t *nal, size_t n) {
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n & 0xff));
    out.insert(out.end(), nal, nal + n);
  };
  for (const auto &k : kept_) {
    const int kind = (k.second[0] & 0x1f) == 7 ? 0 : 1;
    set_left_[kind] = true;
    set_seq_[kind] = k.first;
    add(k.second.data(), k.second.size());
  }
  kept_.clear();
  add(payload, size);
  return out;
}

} // namespace kez

namespace
{

// One jitter buffer's timeline; lives as long as the sink pad's probe.
struct Keeper {
  GstElement *jitterbuffer; // not held: the probes go with the element's pads
  // The sink pad's streaming thread only:
  kez::ArrivalTimeline timeline;
  guint64 ext_rtptime = GST_CLOCK_TIME_NONE;
  gint payload_type = -1;
  gint clock_rate = 0;
  // Written on the sink side, read on the source side.
  std::atomic<gint> out_clock_rate{0};
  std::atomic<bool> audio{false};
  // Sound or pictures: only these are kept in step with each other by the sender's reports.
  std::atomic<bool> media{false};
  std::atomic<bool> h264{false};
  // Both sides:
  std::mutex sets_mutex;
  kez::LateParameterSets sets;
  // The source pad's task only:
  kez::PlayoutTrim trim;
  guint64 out_ext_rtptime = GST_CLOCK_TIME_NONE;
  gint out_rate_seen = 0;
  int64_t out_shift = 0;      // the last packet's time given less the jitter buffer's, at most 0
  std::atomic<int> probes{1}; // each probe and the report handler hold the keeper
  // The timeline as the sink side last left it, for the sender reports' thread.
  std::mutex sync_mutex;
  bool sync_based = false;
  int64_t sync_origin = 0;
  guint64 sync_ext_rtptime = GST_CLOCK_TIME_NONE;
  gint sync_clock_rate = 0;

  static void release(gpointer p)
  {
    auto *keeper = static_cast<Keeper *>(p);
    if (--keeper->probes == 0)
      delete keeper;
  }
};

// Hands the timeline the sink side now holds to the sender reports' thread.
void publish(Keeper *keeper)
{
  std::lock_guard<std::mutex> lock(keeper->sync_mutex);
  keeper->sync_based = keeper->timeline.based();
  keeper->sync_origin = keeper->timeline.origin();
  keeper->sync_ext_rtptime = keeper->ext_rtptime;
  keeper->sync_clock_rate = keeper->clock_rate;
}

// The clock rate of @payload_type (0 when unknown), whether it is sound and whether it is sound
// or pictures.
gint clock_rate_of(Keeper *keeper, GstPad *pad, gint payload_type, bool *audio, bool *media,
                   bool *h264)
{
  gint rate = 0;
  const auto read = [&](const GstStructure *s) {
    gst_structure_get_int(s, "clock-rate", &rate);
    *h264 = g_strcmp0(gst_structure_get_string(s, "encoding-name"), "H264") == 0;
    const gchar *kind = gst_structure_get_string(s, "media");
    *audio = g_strcmp0(kind, "audio") == 0;
    *media = *audio || g_strcmp0(kind, "video") == 0;
  };
  GstCaps *caps = gst_pad_get_current_caps(pad);
  if (caps) {
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    gint pt = -1;
    if (!gst_structure_get_int(s, "payload", &pt) || pt == payload_type)
      read(s);
    gst_caps_unref(caps);
  }
  if (rate <= 0) {
    // Inside the rtpbin the payload-type map answers, as it does the jitter buffer's own ask.
    caps = NULL;
    g_signal_emit_by_name(keeper->jitterbuffer, "request-pt-map", (guint)payload_type, &caps);
    if (caps) {
      if (gst_caps_get_size(caps) > 0)
        read(gst_caps_get_structure(caps, 0));
      gst_caps_unref(caps);
    }
  }
  return rate > 0 ? rate : 0;
}

// The arrival of @buffer in its own time: its DTS, else the clock's time now.
GstClockTime arrival_of(Keeper *keeper, GstPad *pad, GstBuffer *buffer)
{
  if (GST_BUFFER_DTS_IS_VALID(buffer))
    return GST_BUFFER_DTS(buffer);
  if (GST_BUFFER_PTS_IS_VALID(buffer))
    return GST_BUFFER_PTS(buffer);
  GstClock *clock = gst_element_get_clock(keeper->jitterbuffer);
  if (!clock)
    return GST_CLOCK_TIME_NONE;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(keeper->jitterbuffer);
  GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event || now < base) {
    if (event)
      gst_event_unref(event);
    return GST_CLOCK_TIME_NONE;
  }
  const GstSegment *segment = NULL;
  gst_event_parse_segment(event, &segment);
  GstClockTime position =
      gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, now - base);
  gst_event_unref(event);
  return position;
}

// What a packet's place on the timeline is kept in from the jitter buffer's sink to its source.
GstCaps *placed_caps()
{
  static GstCaps *caps = gst_caps_new_empty_simple("timestamp/x-kez-arrival");
  return caps;
}

// Gives @buffer (writable) the arrival the timeline says for its RTP time.
void place(Keeper *keeper, GstPad *pad, GstBuffer *buffer, gint payload_type, guint32 rtptime)
{
  if (payload_type != keeper->payload_type) {
    bool audio = false, media = false, h264 = false;
    const gint rate = clock_rate_of(keeper, pad, payload_type, &audio, &media, &h264);
    if (rate == 0)
      return; // the jitter buffer drops what it cannot time either
    keeper->payload_type = payload_type;
    keeper->audio = audio;
    keeper->media = media;
    keeper->h264 = h264;
    keeper->out_clock_rate = rate;
    if (rate != keeper->clock_rate) {
      // A new scale of RTP time: the jitter buffer starts over, and so does the timeline.
      keeper->clock_rate = rate;
      keeper->ext_rtptime = GST_CLOCK_TIME_NONE;
      keeper->timeline.reset();
      publish(keeper);
    }
  }
  const GstClockTime arrival = arrival_of(keeper, pad, buffer);
  if (!GST_CLOCK_TIME_IS_VALID(arrival))
    return;
  const guint64 ext = gst_rtp_buffer_ext_timestamp(&keeper->ext_rtptime, rtptime);
  const int64_t media = (int64_t)gst_util_uint64_scale_int(ext, GST_SECOND, keeper->clock_rate);
  const bool based = keeper->timeline.based();
  const int64_t before = keeper->timeline.origin();
  guint latency_ms = 0;
  g_object_get(keeper->jitterbuffer, "latency", &latency_ms, NULL);
  const int64_t placed =
      keeper->timeline.place((int64_t)arrival, media, (int64_t)latency_ms * GST_MSECOND);
  const int64_t moved = keeper->timeline.origin() - before;
  publish(keeper);
  if (based && moved / GST_MSECOND != 0)
    g_message("%s: arrival timeline moved by %" G_GINT64_FORMAT " ms",
              GST_ELEMENT_NAME(keeper->jitterbuffer), moved / GST_MSECOND);
  GST_BUFFER_DTS(buffer) = placed < 0 ? 0 : (GstClockTime)placed;
  gst_buffer_add_reference_timestamp_meta(buffer, placed_caps(), GST_BUFFER_DTS(buffer),
                                          GST_CLOCK_TIME_NONE);
}

// A parameter set of an H.264 stream that comes after the jitter buffer gave up on it is kept.
void keep_late_set(Keeper *keeper, GstRTPBuffer *rtp)
{
  if (!keeper->h264)
    return;
  std::lock_guard<std::mutex> lock(keeper->sets_mutex);
  keeper->sets.arrived(gst_rtp_buffer_get_seq(rtp),
                       static_cast<const uint8_t *>(gst_rtp_buffer_get_payload(rtp)),
                       gst_rtp_buffer_get_payload_len(rtp));
}

// What the sink side does with a packet (@buffer writable), read once; a packet it cannot read
// passes as is.
void take(Keeper *keeper, GstPad *pad, GstBuffer *buffer)
{
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return;
  place(keeper, pad, buffer, gst_rtp_buffer_get_payload_type(&rtp),
        gst_rtp_buffer_get_timestamp(&rtp));
  keep_late_set(keeper, &rtp);
  gst_rtp_buffer_unmap(&rtp);
}

gboolean take_in_list(GstBuffer **buffer, guint, gpointer data)
{
  auto *args = static_cast<std::pair<Keeper *, GstPad *> *>(data);
  *buffer = gst_buffer_make_writable(*buffer);
  take(args->first, args->second, *buffer);
  return TRUE;
}

GstPadProbeReturn on_sink_data(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *keeper = static_cast<Keeper *>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    take(keeper, pad, buffer);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    std::pair<Keeper *, GstPad *> args(keeper, pad);
    gst_buffer_list_foreach(list, take_in_list, &args);
  } else if (info->type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      // The jitter buffer starts over; so does the timeline.
      keeper->timeline.reset();
      keeper->ext_rtptime = GST_CLOCK_TIME_NONE;
      keeper->payload_type = -1;
      keeper->clock_rate = 0;
      publish(keeper);
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      keeper->payload_type = -1; // the clock rate is looked up again
    }
  }
  return GST_PAD_PROBE_OK;
}

// A packet leaves no later than the time the timeline placed it at, with lip sync's offset as
// the jitter buffer applies it now. The jitter buffer's own estimate follows a move of the
// timeline by 1/125 a time stamp: a move back, after a start-up burst or a stall on a busy
// machine, took 10 to 15 s of pictures to give the delay back, and the sound kept in step with
// them as long. A move on it may keep lagging: a stall long enough to move the timeline on is
// mostly over when it moves, and the packets are shown as they come meanwhile.
GstBuffer *retime(Keeper *keeper, GstPadProbeInfo *info, GstBuffer *buffer)
{
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, placed_caps());
  if (!meta)
    return buffer;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  meta = gst_buffer_get_reference_timestamp_meta(buffer, placed_caps());
  const int64_t placed = (int64_t)meta->timestamp;
  gst_buffer_remove_meta(buffer, &meta->parent);
  if (!keeper->media || !GST_BUFFER_PTS_IS_VALID(buffer))
    return buffer;
  gint64 offset = 0;
  g_object_get(keeper->jitterbuffer, "ts-offset", &offset, NULL);
  const int64_t at =
      std::min(std::max<int64_t>(placed + offset, 0), (int64_t)GST_BUFFER_PTS(buffer));
  keeper->out_shift = at - (int64_t)GST_BUFFER_PTS(buffer);
  GST_BUFFER_PTS(buffer) = (GstClockTime)at;
  return buffer;
}

// A packet leaving an H.264 stream's jitter buffer takes the late parameter sets kept along.
GstBuffer *carry_late_sets(Keeper *keeper, GstPadProbeInfo *info, GstBuffer *buffer)
{
  if (!keeper->h264)
    return buffer;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return buffer;
  std::vector<uint8_t> payload;
  {
    std::lock_guard<std::mutex> lock(keeper->sets_mutex);
    payload = keeper->sets.left(gst_rtp_buffer_get_seq(&rtp),
                                static_cast<const uint8_t *>(gst_rtp_buffer_get_payload(&rtp)),
                                gst_rtp_buffer_get_payload_len(&rtp));
  }
  if (payload.empty()) {
    gst_rtp_buffer_unmap(&rtp);
    return buffer;
  }
  GstBuffer *out = gst_rtp_buffer_new_allocate((guint)payload.size(), 0, 0);
  GstRTPBuffer to = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(out, GST_MAP_WRITE, &to);
  gst_rtp_buffer_set_marker(&to, gst_rtp_buffer_get_marker(&rtp));
  gst_rtp_buffer_set_payload_type(&to, gst_rtp_buffer_get_payload_type(&rtp));
  gst_rtp_buffer_set_seq(&to, gst_rtp_buffer_get_seq(&rtp));
  gst_rtp_buffer_set_timestamp(&to, gst_rtp_buffer_get_timestamp(&rtp));
  gst_rtp_buffer_set_ssrc(&to, gst_rtp_buffer_get_ssrc(&rtp));
  memcpy(gst_rtp_buffer_get_payload(&to), payload.data(), payload.size());
  gst_rtp_buffer_unmap(&to);
  gst_rtp_buffer_unmap(&rtp);
  gst_buffer_copy_into(
      out, buffer,
      GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
      0, -1);
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = out;
  return out;
}

// A lost packet's event, in the time the packets around it were given.
void retime_lost(Keeper *keeper, GstPadProbeInfo *info)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure *s = gst_event_get_structure(event);
  guint lost_seq = 0;
  if (keeper->h264 && s && gst_structure_has_name(s, "GstRTPPacketLost") &&
      gst_structure_get_uint(s, "seqnum", &lost_seq)) {
    std::lock_guard<std::mutex> lock(keeper->sets_mutex);
    keeper->sets.left(guint16(lost_seq), NULL, 0);
  }
  GstClockTime timestamp = GST_CLOCK_TIME_NONE;
  if (!keeper->out_shift || !s || !gst_structure_has_name(s, "GstRTPPacketLost") ||
      !gst_structure_get_clock_time(s, "timestamp", &timestamp) ||
      !GST_CLOCK_TIME_IS_VALID(timestamp))
    return;
  const int64_t at = (int64_t)timestamp + keeper->out_shift;
  event = gst_event_make_writable(event);
  gst_structure_set(gst_event_writable_structure(event), "timestamp", G_TYPE_UINT64,
                    (guint64)std::max<int64_t>(at, 0), NULL);
  GST_PAD_PROBE_INFO_DATA(info) = event;
}

GstPadProbeReturn on_src_data(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *keeper = static_cast<Keeper *>(data);
  if (info->type & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
    if (type == GST_EVENT_FLUSH_STOP) {
      keeper->trim.reset();
      keeper->out_ext_rtptime = GST_CLOCK_TIME_NONE;
      keeper->out_shift = 0;
    } else if (type == GST_EVENT_CUSTOM_DOWNSTREAM) {
      retime_lost(keeper, info);
    }
    return GST_PAD_PROBE_OK;
  }
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER))
    return GST_PAD_PROBE_OK;
  GstBuffer *buffer = retime(keeper, info, GST_PAD_PROBE_INFO_BUFFER(info));
  buffer = carry_late_sets(keeper, info, buffer);
  if (!keeper->audio)
    return GST_PAD_PROBE_OK;
  const gint rate = keeper->out_clock_rate;
  if (rate <= 0 || !GST_BUFFER_PTS_IS_VALID(buffer))
    return GST_PAD_PROBE_OK;
  if (rate != keeper->out_rate_seen) {
    keeper->out_rate_seen = rate;
    keeper->trim.reset();
    keeper->out_ext_rtptime = GST_CLOCK_TIME_NONE;
  }
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return GST_PAD_PROBE_OK;
  const guint32 rtptime = gst_rtp_buffer_get_timestamp(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  const guint64 ext = gst_rtp_buffer_ext_timestamp(&keeper->out_ext_rtptime, rtptime);
  const int64_t media = (int64_t)gst_util_uint64_scale_int(ext, GST_SECOND, rate);
  const int64_t pts = keeper->trim.pass((int64_t)GST_BUFFER_PTS(buffer), media);
  if (pts == kez::PlayoutTrim::kDrop)
    return GST_PAD_PROBE_DROP;
  if ((GstClockTime)pts != GST_BUFFER_PTS(buffer)) {
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = (GstClockTime)pts;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return GST_PAD_PROBE_OK;
}

// What lip sync asks of the stream's time stamps; the jitter buffer moves to it a step a packet.
void on_ts_offset(GObject *jitterbuffer, GParamSpec *, gpointer)
{
  gint64 offset = 0;
  g_object_get(jitterbuffer, "ts-offset", &offset, NULL);
  g_message("%s: lip sync offset now %" G_GINT64_FORMAT " ms", GST_ELEMENT_NAME(jitterbuffer),
            offset / (gint64)GST_MSECOND);
}

// The sender's report of a stream, which the rtpbin (its handler comes after this one) uses to
// keep the streams of one sender in step. Far-end camera control shares their CNAME but sends a
// packet now and then, too few for its timeline ever to move: it stays where its first packets
// set it. Sound and pictures kept in step with it took back every move of their own timelines
// to earlier, and kept the delay of the call's worst moment to its end.
//
// The report also says when the stream plays: the RTP time "base-rtptime" at "base-time", the
// jitter buffer's own estimate. That estimate follows a move of the timeline back over 10 to
// 15 s while the packets already leave at the timeline's time; lip sync then held the other
// stream back by the whole move meanwhile (the sound 0.3 s late for 10 s after a start-up burst
// of pictures). The time the packets leave at is the earlier of the two, as in retime().
void on_handle_sync(GstElement *jitterbuffer, GstStructure *report, gpointer data)
{
  auto *keeper = static_cast<Keeper *>(data);
  if (!keeper->media) {
    g_signal_stop_emission_by_name(jitterbuffer, "handle-sync");
    return;
  }
  guint64 base_rtptime = 0, base_time = 0;
  guint clock_rate = 0;
  if (!report || !gst_structure_get_uint64(report, "base-rtptime", &base_rtptime) ||
      !gst_structure_get_uint64(report, "base-time", &base_time) ||
      !gst_structure_get_uint(report, "clock-rate", &clock_rate) || clock_rate == 0 ||
      !GST_CLOCK_TIME_IS_VALID(base_time))
    return;
  int64_t placed = 0;
  {
    std::lock_guard<std::mutex> lock(keeper->sync_mutex);
    if (!keeper->sync_based || keeper->sync_clock_rate != (gint)clock_rate ||
        keeper->sync_ext_rtptime == GST_CLOCK_TIME_NONE)
      return;
    // The jitter buffer counts the RTP time's wraps on its own: only the low 32 bits are shared.
    guint64 ext = keeper->sync_ext_rtptime;
    const guint64 ours = gst_rtp_buffer_ext_timestamp(&ext, (guint32)base_rtptime);
    if (ours == 0)
      return;
    placed = keeper->sync_origin +
             (int64_t)gst_util_uint64_scale_int(ours, GST_SECOND, (gint)clock_rate);
  }
  if (placed >= 0 && (guint64)placed < base_time)
    gst_structure_set(report, "base-time", G_TYPE_UINT64, (guint64)placed, NULL);
}

} // namespace

void kez_jitter_buffer_timeline_attach(GstElement *jitterbuffer)
{
  g_return_if_fail(GST_IS_ELEMENT(jitterbuffer));
  g_signal_connect(jitterbuffer, "notify::ts-offset", G_CALLBACK(on_ts_offset), NULL);
  GstPad *sink = gst_element_get_static_pad(jitterbuffer, "sink");
  g_return_if_fail(sink != NULL);
  auto *keeper = new Keeper;
  keeper->jitterbuffer = jitterbuffer;
  gst_pad_add_probe(sink,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                    GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                    GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    on_sink_data, keeper, Keeper::release);
  gst_object_unref(sink);
  if (g_signal_lookup("handle-sync", G_OBJECT_TYPE(jitterbuffer))) {
    keeper->probes++;
    g_signal_connect_data(
        jitterbuffer, "handle-sync", G_CALLBACK(on_handle_sync), keeper,
        [](gpointer p, GClosure *) { Keeper::release(p); }, GConnectFlags(0));
  }
  GstPad *src = gst_element_get_static_pad(jitterbuffer, "src");
  if (src) {
    keeper->probes++;
    gst_pad_add_probe(src,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER |
                                      GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      on_src_data, keeper, Keeper::release);
    gst_object_unref(src);
  }
}
