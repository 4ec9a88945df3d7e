// rux_h264temporalfunnel: merges the RTP streams of the temporal layers of one spatial layer
// into one H.264 stream, picture timestamp by picture timestamp.
#include <gst/rtp/gstrtpbuffer.h>

#include <deque>
#include <vector>

#include "gstruxh264fractal.h"

// Packets pass between two sides that share one lock and one condition. Each sink pad's chain
// function reads the RTP timestamp and marker, converts the PTS to running time and queues the
// packet in that pad's record. A task on the source pad waits until the queues can yield a
// picture, then unpacks the payloads and pushes them with the lock released. The timestamp picked
// last is the sync timestamp, against which later packets are judged. srcresult steers both sides:
// any value but GST_FLOW_OK pauses the task and is handed upstream by the chain function, until
// activation or a flush stop restarts the task.
GST_DEBUG_CATEGORY_STATIC(rux_temporal_funnel_debug);
#define GST_CAT_DEFAULT rux_temporal_funnel_debug

namespace
{

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-h264,stream-format = (string) byte-stream"));
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink_%u", GST_PAD_SINK, GST_PAD_REQUEST,
    GST_STATIC_CAPS("application/x-rtp, media = (string) \"video\", payload = (int) [96, 127], "
                    "clock-rate = (int) 90000, encoding-name = (string) \"H264\""));

// One RTP packet waiting for output. The entry owns a reference to its buffer, so whoever takes it
// out of a queue must push or unref it. Timestamp and marker are read once on arrival, so that
// matching needs no further mapping of the packet.
struct Queued {
  GstBuffer *buffer;
  guint32 rtp_ts;
  bool marker;
};

// State of one sink pad, stored as the pad's element private and guarded by the element lock. It
// is made with new and freed with delete, because the deque needs its constructor and destructor.
struct PadPriv {
  std::deque<Queued> queue;
  gboolean eos = FALSE;
  // Last TIME segment received on the pad. While its format is GST_FORMAT_UNDEFINED, after
  // creation or a reset, the chain function refuses buffers, so a segment event has to come first.
  GstSegment segment;
};

// RTP timestamps wrap at 2^32: a is before b when the signed distance is negative.
bool ts_before(guint32 a, guint32 b)
{
  // The unsigned subtraction wraps, and the cast reads the result as a distance. With a =
  // 0xFFFFFFF0 and b = 0x10 the difference is 0xFFFFFFE0, which is -32, so a counts as earlier
  // although its number is larger. Equal values are not before each other.
  return static_cast<gint32>(a - b) < 0;
}

} // namespace

#define RUX_TYPE_H264_TEMPORAL_FUNNEL (rux_h264_temporal_funnel_get_type())
G_DECLARE_FINAL_TYPE(RuxH264TemporalFunnel, rux_h264_temporal_funnel, RUX, H264_TEMPORAL_FUNNEL,
                     GstElement)

struct _RuxH264TemporalFunnel {
  GstElement parent;
  GstPad *srcpad;
  // Sink pads, newest first, guarded by the lock. The list holds plain pointers; the references
  // belong to the element, so a pad must leave this list before it leaves the element.
  GList *sinkpads;
  // Tells whether sync_timestamp is meaningful. While it is FALSE, no packet is turned away as
  // late.
  gboolean have_sync;
  guint32 sync_timestamp;
  // Set when downstream needs a fresh segment, that is on the way to PAUSED and after a flush
  // stop; the task clears it just before it sends one.
  gboolean need_segment;
  // State of the output side: GST_FLOW_OK while running, GST_FLOW_FLUSHING after a flush start or
  // deactivation, GST_FLOW_EOS once the end was sent, or the result of a failed push.
  GstFlowReturn srcresult;
  GMutex lock;
  GCond cond;
};

G_DEFINE_TYPE(RuxH264TemporalFunnel, rux_h264_temporal_funnel, GST_TYPE_ELEMENT)

namespace
{

// Gives NULL for a pad that has been released, so callers check the result. The record may be
// deleted as soon as the lock is free, hence the pointer must not be used after unlocking.
PadPriv *pad_priv(GstPad *pad)
{
  return static_cast<PadPriv *>(gst_pad_get_element_private(pad));
}

// Drops the queue's references and leaves the record itself usable. The caller holds the lock or,
// as on pad release, has already detached the record from its pad.
void empty_queue(PadPriv *priv)
{
  for (Queued &q : priv->queue)
    gst_buffer_unref(q.buffer);
  priv->queue.clear();
}

// Puts a record back to the state of a new pad. The segment becomes undefined again, so the pad
// needs a new segment event before its next buffer.
void reset_pad(PadPriv *priv)
{
  gst_segment_init(&priv->segment, GST_FORMAT_UNDEFINED);
  priv->eos = FALSE;
  empty_queue(priv);
}

// Stops the output side and empties the queues of all sink pads, even if the flush came in on one
// of them. The broadcast is needed because the task may be asleep in the condition wait; it wakes,
// sees srcresult and pauses itself.
void rux_h264_temporal_funnel_flush_start(RuxH264TemporalFunnel *self)
{
  g_mutex_lock(&self->lock);
  self->srcresult = GST_FLOW_FLUSHING;
  self->have_sync = FALSE;
  GST_DEBUG_OBJECT(self, "Flush start");
  for (GList *l = self->sinkpads; l; l = l->next)
    if (PadPriv *p = pad_priv(GST_PAD(l->data)))
      empty_queue(p);
  g_cond_broadcast(&self->cond);
  g_mutex_unlock(&self->lock);
}

// Candidate pads: the active sink pads with a record, in list order.
std::vector<PadPriv *> candidates(RuxH264TemporalFunnel *self)
{
  std::vector<PadPriv *> c;
  for (GList *l = self->sinkpads; l; l = l->next) {
    GstPad *pad = GST_PAD(l->data);
    PadPriv *p = pad_priv(pad);
    // Inactive pads are left out, as no data can arrive on them and waiting for them would hold up
    // the other layers.
    if (p && GST_PAD_IS_ACTIVE(pad))
      c.push_back(p);
  }
  return c;
}

// Takes the run of packets with this timestamp off the front of each queue, pad after pad, so that
// one layer's packets stay together and in arrival order. Ownership of the buffers moves to the
// returned vector. A match further back in a queue is not reached, which is why earlier packets
// are dropped first when a new sync is set.
std::vector<Queued> collect(const std::vector<PadPriv *> &pads, guint32 ts)
{
  std::vector<Queued> out;
  for (PadPriv *p : pads)
    while (!p->queue.empty() && p->queue.front().rtp_ts == ts) {
      out.push_back(p->queue.front());
      p->queue.pop_front();
    }
  return out;
}

// Drops what a pad holds in front of the first buffer with the sync timestamp.
void rux_h264_temporal_funnel_pad_drop_buffers_up_until(RuxH264TemporalFunnel *self, PadPriv *p,
                                                        guint32 ts)
{
  while (!p->queue.empty() && p->queue.front().rtp_ts != ts) {
    GST_DEBUG_OBJECT(self, "Dropping buffer %u", p->queue.front().rtp_ts);
    gst_buffer_unref(p->queue.front().buffer);
    p->queue.pop_front();
  }
}

// Called with the lock held: the buffers to output next, or none.
std::vector<Queued> rux_h264_temporal_funnel_check_pads(RuxH264TemporalFunnel *self)
{
  std::vector<PadPriv *> pads = candidates(self);
  if (pads.empty())
    return {};
  // More packets of the current picture may arrive after its first ones were sent. They go out at
  // once, without waiting for the other pads.
  if (self->have_sync) {
    std::vector<Queued> out = collect(pads, self->sync_timestamp);
    if (!out.empty())
      return out;
  }
  // A new picture can only be chosen when each pad has something queued; an empty pad might still
  // deliver the timestamp the others hold.
  for (PadPriv *p : pads)
    if (p->queue.empty())
      return {};
  // Tries the front timestamp of each pad as the candidate. Example: one pad holds 3000 and 6000,
  // the other holds 6000. 3000 is missing on the second pad, so the next candidate, 6000, wins;
  // the packet with 3000 is dropped and both packets with 6000 are returned.
  for (PadPriv *head : pads) {
    const guint32 ts = head->queue.front().rtp_ts;
    bool everywhere = true;
    for (PadPriv *p : pads) {
      bool held = false;
      for (const Queued &q : p->queue)
        held = held || q.rtp_ts == ts;
      everywhere = everywhere && held;
    }
    if (!everywhere)
      continue;
    self->have_sync = TRUE;
    self->sync_timestamp = ts;
    GST_DEBUG_OBJECT(self, "Found sync timestamp %u", ts);
    for (PadPriv *p : pads)
      rux_h264_temporal_funnel_pad_drop_buffers_up_until(self, p, ts);
    // Cannot be empty here: each pad holds ts, and the drop above moved it to the front.
    return collect(pads, ts);
  }
  // The queues have no timestamp in common. Nothing is removed, and the search is repeated when
  // the next packet or another change wakes the task.
  self->have_sync = FALSE;
  return {};
}

// At the end of every stream what is still queued goes out, oldest timestamp first.
std::vector<Queued> drain_oldest(RuxH264TemporalFunnel *self)
{
  std::vector<PadPriv *> pads = candidates(self);
  bool found = false;
  guint32 oldest = 0;
  // Pads that are already empty are passed over, since at the end of the streams they will not
  // catch up. The first front timestamp found is the starting value, so the 0 in oldest is never
  // compared.
  for (PadPriv *p : pads)
    if (!p->queue.empty() && (!found || ts_before(p->queue.front().rtp_ts, oldest))) {
      oldest = p->queue.front().rtp_ts;
      found = true;
    }
  if (!found)
    return {};
  // Makes this the current picture, so the next check looks for it first and chain can refuse
  // anything older.
  self->have_sync = TRUE;
  self->sync_timestamp = oldest;
  return collect(pads, oldest);
}

// Without sink pads the answer is false, so an element whose pads have not been requested yet
// waits instead of sending EOS.
bool all_eos(RuxH264TemporalFunnel *self)
{
  if (!self->sinkpads)
    return false;
  for (GList *l = self->sinkpads; l; l = l->next) {
    PadPriv *p = pad_priv(GST_PAD(l->data));
    if (p && !p->eos)
      return false;
  }
  return true;
}

// Releases the buffers from index from onwards; used when a push fails and the rest of the picture
// has no taker.
void drop_all(std::vector<Queued> &v, size_t from)
{
  for (size_t i = from; i < v.size(); i++) {
    GST_DEBUG("Drop buffer (%p)", v[i].buffer);
    gst_buffer_unref(v[i].buffer);
  }
}

// Outputs the chosen buffers; false when a push failed (the task is then paused).
bool push_chosen(RuxH264TemporalFunnel *self, std::vector<Queued> &chosen)
{
  for (size_t i = 0; i < chosen.size(); i++) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    GstBuffer *out = nullptr;
    // If the packet cannot be mapped, out stays NULL and the packet is dropped in the same way as
    // a placeholder or an empty payload.
    if (gst_rtp_buffer_map(chosen[i].buffer, GST_MAP_READ, &rtp)) {
      const guint len = gst_rtp_buffer_get_payload_len(&rtp);
      const guint8 *payload = static_cast<const guint8 *>(gst_rtp_buffer_get_payload(&rtp));
      // The splitter's placeholders only serve the matching.
      if (len > 0 && payload[0] != 0x7f)
        out = gst_rtp_buffer_get_payload_buffer(&rtp);
      gst_rtp_buffer_unmap(&rtp);
    }
    if (!out) {
      gst_buffer_unref(chosen[i].buffer);
      continue;
    }
    GST_DEBUG_OBJECT(self, "Pushing buffer (%p)", chosen[i].buffer);
    // The flags and timestamps are copied from the packet, whose PTS the chain function already
    // changed to running time. Writing them needs a buffer that is not shared.
    out = gst_buffer_make_writable(out);
    gst_buffer_copy_into(out, chosen[i].buffer,
                         GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
                         -1);
    // The buffer flag follows the marker bit of the RTP header as read on arrival, whatever flag
    // the copy brought along.
    if (chosen[i].marker)
      GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_MARKER);
    else
      GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_MARKER);
    gst_buffer_unref(chosen[i].buffer);
    // Runs without the lock, because a push can block downstream and the chain and flush functions
    // must still get in. The push takes over out, even when it fails.
    const GstFlowReturn ret = gst_pad_push(self->srcpad, out);
    if (ret != GST_FLOW_OK) {
      GST_DEBUG_OBJECT(self, "pausing task, reason %s", gst_flow_get_name(ret));
      g_mutex_lock(&self->lock);
      // A flush may have set srcresult during the push; its value is kept, so the first reason for
      // stopping is the one reported.
      if (self->srcresult == GST_FLOW_OK)
        self->srcresult = ret;
      gst_pad_pause_task(self->srcpad);
      g_mutex_unlock(&self->lock);
      // Starts at i + 1, since buffer i was already unreferenced above.
      drop_all(chosen, i + 1);
      return false;
    }
  }
  return true;
}

// Body of the source pad's task, which calls it again for as long as the task is started. It
// leaves only after pausing the task, and each way out releases the lock. The lock is held while
// choosing and waiting, and free while events and buffers are pushed.
void rux_h264_temporal_funnel_loop(gpointer data)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(data);
  g_mutex_lock(&self->lock);
  for (;;) {
    if (self->srcresult != GST_FLOW_OK) {
      GST_DEBUG_OBJECT(self, "we are flushing");
      // Pausing from inside the task function does not wait for the task to end, so doing it with
      // the lock held cannot deadlock.
      gst_pad_pause_task(self->srcpad);
      g_mutex_unlock(&self->lock);
      return;
    }
    // Read before the queues are examined. Packets queued before EOS still go through the normal
    // matching, and only what cannot be matched is drained by age.
    const bool eos = all_eos(self);
    std::vector<Queued> chosen = rux_h264_temporal_funnel_check_pads(self);
    if (chosen.empty() && eos)
      chosen = drain_oldest(self);
    if (chosen.empty() && eos) {
      GST_DEBUG_OBJECT(self, "We are EOS, pushing EOS downstream");
      // Makes later buffers return GST_FLOW_EOS from the chain function, and keeps the task from
      // sending EOS twice if it is started anew without a reset of srcresult.
      self->srcresult = GST_FLOW_EOS;
      gst_pad_pause_task(self->srcpad);
      g_mutex_unlock(&self->lock);
      gst_pad_push_event(self->srcpad, gst_event_new_eos());
      return;
    }
    if (chosen.empty()) {
      // Every change that could give output signals under the lock: no wake-up is lost.
      GST_DEBUG_OBJECT(self, "waiting for buffer");
      // Releases the lock while asleep and holds it again on return. The loop then starts over
      // from the srcresult check, as the wake-up may stem from a flush, an EOS or a released pad.
      g_cond_wait(&self->cond, &self->lock);
      GST_DEBUG_OBJECT(self, "waiting done");
      continue;
    }
    const bool need_segment = self->need_segment;
    self->need_segment = FALSE;
    g_mutex_unlock(&self->lock);
    if (need_segment) {
      // Stream start and caps go out once, in the order GStreamer demands ahead of the segment.
      // After a flush the caps are still on the pad, and just the segment is repeated.
      if (!gst_pad_has_current_caps(self->srcpad)) {
        gst_pad_push_event(self->srcpad, gst_event_new_stream_start("rux_h264temporalfunnel"));
        GstCaps *caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
                                            "byte-stream", NULL);
        gst_pad_set_caps(self->srcpad, caps);
        gst_caps_unref(caps);
      }
      GstSegment segment;
      // A plain TIME segment starting at 0, in which timestamp and running time are equal. It fits
      // because the chain function has already converted each PTS with its own pad's segment.
      gst_segment_init(&segment, GST_FORMAT_TIME);
      GST_DEBUG_OBJECT(self, "Pushing new segment");
      gst_pad_push_event(self->srcpad, gst_event_new_segment(&segment));
    }
    if (!push_chosen(self, chosen))
      return;
    g_mutex_lock(&self->lock);
  }
}

// Checks and queues one RTP packet. It owns buf, so each path either queues it or unrefs it. The
// early exits that post a message or log unlock first, since a message handler may call back into
// the element.
GstFlowReturn rux_h264_temporal_funnel_chain(GstPad *pad, GstObject *parent, GstBuffer *buf)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(parent);
  g_mutex_lock(&self->lock);
  PadPriv *priv = pad_priv(pad);
  GstFlowReturn ret = GST_FLOW_OK;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (self->srcresult != GST_FLOW_OK) {
    ret = self->srcresult;
  } else if (!priv) {
    GST_WARNING_OBJECT(self, "Pad not linked");
    ret = GST_FLOW_NOT_LINKED;
  } else if (priv->eos) {
    GST_DEBUG_OBJECT(self, "Refuse buffer due to EOS event");
    ret = GST_FLOW_EOS;
  } else if (!GST_BUFFER_PTS_IS_VALID(buf)) {
    g_mutex_unlock(&self->lock);
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("This element need valid timestamped buffers"),
                      ("Invalid timestamp on buffer"));
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  } else if (priv->segment.format != GST_FORMAT_TIME) {
    // Copied before unlocking, because a pad release on another thread can delete the record
    // afterwards.
    const GstFormat format = priv->segment.format;
    g_mutex_unlock(&self->lock);
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("This element only support TIME segments"),
                      ("Segment initialized to %s, unsupported", gst_format_get_name(format)));
    gst_buffer_unref(buf);
    return GST_FLOW_ERROR;
  } else if (!gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
    g_mutex_unlock(&self->lock);
    GST_WARNING_OBJECT(self, "Dropping a buffer that is no RTP packet");
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  } else {
    const guint32 ts = gst_rtp_buffer_get_timestamp(&rtp);
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    // Packets older than the sync timestamp are dropped with GST_FLOW_OK, so upstream keeps
    // streaming. An equal timestamp passes, as it belongs to the picture being sent.
    if (self->have_sync && ts_before(ts, self->sync_timestamp)) {
      const guint32 sync = self->sync_timestamp;
      g_mutex_unlock(&self->lock);
      GST_ELEMENT_WARNING(
          self, STREAM, MUX, ("buffer too late"),
          ("Buffer %p with ts: %u was too late due to latest playout ts: %u", buf, ts, sync));
      gst_buffer_unref(buf);
      return GST_FLOW_OK;
    }
    buf = gst_buffer_make_writable(buf);
    // Puts the pads on one common time line whatever their segments are. With a segment that
    // starts at 10 s, base 0 and rate 1, a PTS of 12 s becomes 2 s.
    GST_BUFFER_PTS(buf) =
        gst_segment_to_running_time(&priv->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf));
    GST_DEBUG_OBJECT(self, "buffer %u %s:%s, %s", ts, GST_DEBUG_PAD_NAME(pad),
                     marker ? "mark" : "");
    priv->queue.push_back({buf, ts, marker});
    g_cond_broadcast(&self->cond);
    g_mutex_unlock(&self->lock);
    return GST_FLOW_OK;
  }
  g_mutex_unlock(&self->lock);
  gst_buffer_unref(buf);
  return ret;
}

// Starts or stops the output task. It is the source pad's activation function and is also called
// directly on a flush stop.
gboolean rux_h264_temporal_funnel_src_activate_push(GstPad *pad, GstObject *parent, GstPadMode mode,
                                                    gboolean active)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(parent);
  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    g_mutex_lock(&self->lock);
    // Must precede the start of the task, which would otherwise find the old result and pause at
    // once.
    self->srcresult = GST_FLOW_OK;
    g_mutex_unlock(&self->lock);
    GST_DEBUG_OBJECT(self, "Start srcpad task");
    return gst_pad_start_task(pad, rux_h264_temporal_funnel_loop, self, nullptr);
  }
  // Wakes the task before the stop below, which waits for the task function to return; a task
  // still asleep on the condition would make that wait endless.
  rux_h264_temporal_funnel_flush_start(self);
  GST_DEBUG_OBJECT(self, "Stop srcpad task");
  return gst_pad_stop_task(pad);
}

// Handles events of one sink pad. Flushes act on the whole element, while EOS and segments are
// noted in the pad's record, and the task creates the outgoing ones itself. An event is either
// passed on or unreferenced here.
gboolean rux_h264_temporal_funnel_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(parent);
  GST_DEBUG_OBJECT(self, "received %s", GST_EVENT_TYPE_NAME(event));
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START:
    rux_h264_temporal_funnel_flush_start(self);
    return gst_pad_push_event(self->srcpad, event);
  case GST_EVENT_FLUSH_STOP:
    g_mutex_lock(&self->lock);
    if (PadPriv *p = pad_priv(pad))
      reset_pad(p);
    // A flush stop also removes the segment stored downstream, so a new one must precede the next
    // buffer.
    self->need_segment = TRUE;
    g_mutex_unlock(&self->lock);
    gst_pad_push_event(self->srcpad, event);
    return rux_h264_temporal_funnel_src_activate_push(self->srcpad, parent, GST_PAD_MODE_PUSH,
                                                      TRUE);
  case GST_EVENT_EOS: {
    g_mutex_lock(&self->lock);
    PadPriv *p = pad_priv(pad);
    const gboolean running = self->srcresult == GST_FLOW_OK;
    if (running && p && !p->eos) {
      GST_DEBUG_OBJECT(self, "EOS received on pad %s", GST_PAD_NAME(pad));
      // Only noted here. The task sends EOS downstream when each pad has reached it and the queues
      // are empty.
      p->eos = TRUE;
      g_cond_broadcast(&self->cond);
    } else if (p && p->eos) {
      GST_DEBUG_OBJECT(self, "EOS received on pad %s, (already received)", GST_PAD_NAME(pad));
    } else {
      GST_DEBUG_OBJECT(self, "dropping EOS on pad %s, reason %s", GST_PAD_NAME(pad),
                       gst_flow_get_name(self->srcresult));
    }
    g_mutex_unlock(&self->lock);
    gst_event_unref(event);
    return running;
  }
  case GST_EVENT_SEGMENT: {
    const GstSegment *segment;
    // The parsed pointer refers to memory of the event, so the copy into the record has to be made
    // before the event is unreferenced.
    gst_event_parse_segment(event, &segment);
    if (segment->format != GST_FORMAT_TIME) {
      GST_DEBUG_OBJECT(self, "received non TIME newsegment");
      gst_event_unref(event);
      return FALSE;
    }
    g_mutex_lock(&self->lock);
    if (PadPriv *p = pad_priv(pad))
      gst_segment_copy_into(segment, &p->segment);
    g_mutex_unlock(&self->lock);
    gst_event_unref(event);
    return TRUE;
  }
  case GST_EVENT_CAPS:
  case GST_EVENT_STREAM_START:
    // The element makes its own caps and stream.
    gst_event_unref(event);
    return TRUE;
  default:
    return gst_pad_push_event(self->srcpad, event);
  }
}

// Creates a sink pad with its record. The record is attached before the pad becomes active, so the
// chain function finds it from the first buffer on.
GstPad *rux_h264_temporal_funnel_request_new_pad(GstElement *element, GstPadTemplate *templ,
                                                 const gchar *name, const GstCaps *)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(element);
  GST_DEBUG_OBJECT(self, "requesting sink pad");
  GstPad *pad = gst_pad_new_from_template(templ, name);
  gst_pad_set_chain_function(pad, rux_h264_temporal_funnel_chain);
  gst_pad_set_event_function(pad, rux_h264_temporal_funnel_sink_event);
  PadPriv *priv = new PadPriv();
  gst_segment_init(&priv->segment, GST_FORMAT_UNDEFINED);
  gst_pad_set_element_private(pad, priv);
  if (!gst_pad_set_active(pad, TRUE)) {
    GST_DEBUG_OBJECT(self, "unable to activate request sink pad");
    delete priv;
    gst_object_unref(pad);
    return nullptr;
  }
  if (!gst_element_add_pad(element, pad)) {
    GST_DEBUG_OBJECT(self, "unable to add request sink pad");
    delete priv;
    gst_object_unref(pad);
    return nullptr;
  }
  g_mutex_lock(&self->lock);
  // Done last, so that a pad that could not be activated or added never holds up the matching.
  // Prepending means that within one picture the packets of the newest pad are sent first.
  self->sinkpads = g_list_prepend(self->sinkpads, pad);
  g_mutex_unlock(&self->lock);
  return pad;
}

// Detaches pad and record under the lock, after which neither the task nor the chain function can
// reach the record, and deletes it outside.
void rux_h264_temporal_funnel_release_pad(GstElement *element, GstPad *pad)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(element);
  GST_DEBUG_OBJECT(self, "releasing pad");
  g_mutex_lock(&self->lock);
  GList *l = g_list_find(self->sinkpads, pad);
  if (l)
    self->sinkpads = g_list_delete_link(self->sinkpads, l);
  PadPriv *priv = pad_priv(pad);
  gst_pad_set_element_private(pad, nullptr);
  // The other streams may now agree on a timestamp.
  g_cond_broadcast(&self->cond);
  g_mutex_unlock(&self->lock);
  if (priv) {
    empty_queue(priv);
    delete priv;
  }
  // Not done under the lock: deactivation waits for a running chain call, and that call may itself
  // be waiting for the lock.
  gst_pad_set_active(pad, FALSE);
  if (l)
    gst_element_remove_pad(element, pad);
}

GstStateChangeReturn rux_h264_temporal_funnel_change_state(GstElement *element,
                                                           GstStateChange transition)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(element);
  // Comes before the parent call, because that call activates the pads and starts the task, which
  // must already find clean records and need_segment set.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    g_mutex_lock(&self->lock);
    self->need_segment = TRUE;
    for (GList *l = self->sinkpads; l; l = l->next)
      if (PadPriv *p = pad_priv(GST_PAD(l->data)))
        reset_pad(p);
    g_mutex_unlock(&self->lock);
  }
  return GST_ELEMENT_CLASS(rux_h264_temporal_funnel_parent_class)
      ->change_state(element, transition);
}

void rux_h264_temporal_funnel_dispose(GObject *object)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(object);
  // Released one by one through the release path, which takes the lock itself.
  for (;;) {
    g_mutex_lock(&self->lock);
    // The extra reference keeps the pad valid through the release, which drops the element's own.
    // The loop ends when the list is empty, so a repeated dispose does nothing here.
    GstPad *pad = self->sinkpads ? GST_PAD(gst_object_ref(self->sinkpads->data)) : nullptr;
    g_mutex_unlock(&self->lock);
    if (!pad)
      break;
    rux_h264_temporal_funnel_release_pad(GST_ELEMENT(self), pad);
    gst_object_unref(pad);
  }
  G_OBJECT_CLASS(rux_h264_temporal_funnel_parent_class)->dispose(object);
}

void rux_h264_temporal_funnel_finalize(GObject *object)
{
  RuxH264TemporalFunnel *self = RUX_H264_TEMPORAL_FUNNEL(object);
  // Dispose has emptied the list by now. Lock and condition are cleared only here, because dispose
  // still uses them.
  g_assert(self->sinkpads == NULL);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->cond);
  G_OBJECT_CLASS(rux_h264_temporal_funnel_parent_class)->finalize(object);
}

} // namespace

static void rux_h264_temporal_funnel_class_init(RuxH264TemporalFunnelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_temporal_funnel_debug, "rux_h264temporalfunnel", 0,
                          "BRASOLIN TELECOM Timestamp Multiplexer");
  gobject_class->dispose = rux_h264_temporal_funnel_dispose;
  gobject_class->finalize = rux_h264_temporal_funnel_finalize;
  element_class->request_new_pad = rux_h264_temporal_funnel_request_new_pad;
  element_class->release_pad = rux_h264_temporal_funnel_release_pad;
  element_class->change_state = rux_h264_temporal_funnel_change_state;
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_set_static_metadata(
      element_class, "BRASOLIN TELECOM Timestamp Multiplexer", "Mux/Video",
      "Multiplex substreams to a single stream based on H.264 pre "
      "parsing",
      "BRASOLIN Telecom video team");
}

static void rux_h264_temporal_funnel_init(RuxH264TemporalFunnel *self)
{
  g_mutex_init(&self->lock);
  g_cond_init(&self->cond);
  self->srcresult = GST_FLOW_OK;
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  // GStreamer calls this function when the pad changes state, so the task follows the element
  // between READY and PAUSED without further code.
  gst_pad_set_activatemode_function(self->srcpad, rux_h264_temporal_funnel_src_activate_push);
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
