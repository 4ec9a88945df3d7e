// ruxtsjitterbuffer: holds every buffer for a constant delay after its arrival and releases
// the held buffers in timestamp order from a task on its src pad.
#include <deque>

#include "gstruxh264fractal.h"

// Reorders buffers by timestamp between two threads. The upstream thread enters through the chain
// and event functions, which put items into one queue; the task on the src pad takes the head,
// waits on the element's clock until its release time and pushes it downstream. Both sides share
// the queue, the wait state and srcresult under one lock, which is dropped during clock waits and
// pushes. Once srcresult is not GST_FLOW_OK, input is refused and the task pauses until a flush
// stop or a new activation resets it. Buffers are held back until the change to PLAYING, while
// serialized events may pass earlier.
GST_DEBUG_CATEGORY_STATIC(rux_ts_jitter_buffer_debug);
#define GST_CAT_DEFAULT rux_ts_jitter_buffer_debug

namespace
{

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

enum { PROP_0, PROP_DELAY };

// A held buffer with its release time, or a serialized event that keeps its place.
struct Held {
  // Exactly one of buffer and event is set, and the queue owns that reference; copying a Held
  // copies the pointers without taking another one.
  GstBuffer *buffer;
  GstEvent *event;
  GstClockTime release;
};

} // namespace

#define RUX_TYPE_TS_JITTER_BUFFER (rux_ts_jitter_buffer_get_type())
G_DECLARE_FINAL_TYPE(RuxTsJitterBuffer, rux_ts_jitter_buffer, RUX, TS_JITTER_BUFFER, GstElement)

struct _RuxTsJitterBuffer {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  // A pointer because GObject allocates the instance as zeroed memory and runs no C++
  // constructors; init and finalize create and delete the deque.
  std::deque<Held> *queue;
  GMutex lock;
  GCond cond;
  gboolean waiting;
  guint delay;
  GstClockTime last_timestamp;
  GstFlowReturn srcresult;
  gboolean blocked;
  // Non-null only while the task is in a clock wait or about to enter one; the task owns the
  // reference and clears the field under the lock.
  GstClockID clock_id;
  gboolean unscheduled;
};

G_DEFINE_TYPE(RuxTsJitterBuffer, rux_ts_jitter_buffer, GST_TYPE_ELEMENT)

namespace
{

void clear_queue(RuxTsJitterBuffer *self)
{
  for (Held &h : *self->queue) {
    if (h.buffer)
      gst_buffer_unref(h.buffer);
    if (h.event)
      gst_event_unref(h.event);
  }
  self->queue->clear();
}

// Called with the lock held.
void cancel_wait(RuxTsJitterBuffer *self)
{
  if (self->clock_id) {
    gst_clock_id_unschedule(self->clock_id);
    // The wait may already have timed out while the task was still trying to regain the lock; its
    // return value then does not show the cancel, and only this flag does.
    self->unscheduled = TRUE;
  }
}

void rux_ts_jitter_buffer_flush_start(RuxTsJitterBuffer *self)
{
  g_mutex_lock(&self->lock);
  self->srcresult = GST_FLOW_FLUSHING;
  GST_DEBUG_OBJECT(self, "Disabling pop on queue");
  g_cond_signal(&self->cond);
  cancel_wait(self);
  g_mutex_unlock(&self->lock);
}

void rux_ts_jitter_buffer_flush_stop(RuxTsJitterBuffer *self)
{
  g_mutex_lock(&self->lock);
  GST_DEBUG_OBJECT(self, "Enabling pop on queue");
  self->srcresult = GST_FLOW_OK;
  clear_queue(self);
  g_mutex_unlock(&self->lock);
}

// Index at which a buffer with timestamp ts goes: behind the last held event (events keep
// their order with the buffers around them) and in front of the first later buffer.
size_t insert_position(RuxTsJitterBuffer *self, GstClockTime ts)
{
  // With timestamps 10, 20, an event, then 30 and 50, start becomes 3 and a buffer with 40 gets
  // index 4, in front of 50. One with 5 gets index 3, as it must not pass the event.
  size_t start = 0;
  for (size_t i = self->queue->size(); i > 0; i--)
    if ((*self->queue)[i - 1].event) {
      start = i;
      break;
    }
  for (size_t i = start; i < self->queue->size(); i++) {
    // An equal timestamp does not stop the scan, so buffers with the same one keep their order of
    // arrival.
    const GstClockTime held = GST_BUFFER_PTS((*self->queue)[i].buffer);
    // A buffer without a timestamp sorts last among its neighbours.
    if (GST_CLOCK_TIME_IS_VALID(ts) && (!GST_CLOCK_TIME_IS_VALID(held) || held > ts))
      return i;
  }
  return self->queue->size();
}

void enqueue(RuxTsJitterBuffer *self, const Held &item, size_t at)
{
  self->queue->insert(self->queue->begin() + at, item);
  if (self->waiting)
    g_cond_signal(&self->cond);
  // A new head may be due at another time than the one being waited for, so the wait is cancelled
  // and the loop starts over with the new front.
  if (at == 0 && self->clock_id)
    cancel_wait(self);
}

void rux_ts_jitter_buffer_loop(gpointer data);

GstFlowReturn rux_ts_jitter_buffer_chain(GstPad *, GstObject *parent, GstBuffer *buf)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(parent);
  g_mutex_lock(&self->lock);
  if (self->srcresult != GST_FLOW_OK) {
    GstFlowReturn ret = self->srcresult;
    g_mutex_unlock(&self->lock);
    gst_buffer_unref(buf);
    return ret;
  }
  const GstClockTime ts = GST_BUFFER_PTS(buf);
  const guint64 delay = static_cast<guint64>(self->delay) * GST_MSECOND;
  GstClockTime release;
  // The object lock guards the element's clock pointer, which the pipeline can replace from
  // another thread. It is taken inside the element's own lock, here and in the loop; keep that
  // order.
  GST_OBJECT_LOCK(self);
  GstClock *clock = GST_ELEMENT_CLOCK(self);
  // The release time counts from arrival, not from the timestamp: with a delay of 50, a buffer
  // arriving at clock time 2.000 s is due at 2.050 s. If one with an earlier timestamp arrives at
  // 2.030 s, it becomes the head, due at 2.080 s, and the first then follows at once because its
  // own time has passed.
  if (clock)
    release = gst_clock_get_time(clock) + delay;
  else
    // Without a clock a buffer without a timestamp goes out at once.
    release = GST_CLOCK_TIME_IS_VALID(ts) ? ts - delay : GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(self);
  // Pushing such a buffer now would make timestamps run backwards downstream. The drop still
  // returns GST_FLOW_OK, since lateness is no reason for upstream to stop; a timestamp equal to
  // the last one is kept.
  if (GST_CLOCK_TIME_IS_VALID(ts) && ts < self->last_timestamp) {
    GST_DEBUG_OBJECT(self,
                     "Dropping late buffer %" GST_TIME_FORMAT " (last pushed %" GST_TIME_FORMAT ")",
                     GST_TIME_ARGS(ts), GST_TIME_ARGS(self->last_timestamp));
    g_mutex_unlock(&self->lock);
    gst_buffer_unref(buf);
    return GST_FLOW_OK;
  }
  enqueue(self, Held{buf, nullptr, release}, insert_position(self, ts));
  g_mutex_unlock(&self->lock);
  return GST_FLOW_OK;
}

gboolean rux_ts_jitter_buffer_sink_event(GstPad *pad, GstObject *parent, GstEvent *event)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(parent);
  switch (GST_EVENT_TYPE(event)) {
  case GST_EVENT_FLUSH_START: {
    // The flush goes downstream first so that a push blocked there returns. The task's own waits
    // are ended next, which must come before the pause, because gst_pad_pause_task waits for the
    // running loop call to finish.
    const gboolean ret = gst_pad_push_event(self->srcpad, event);
    rux_ts_jitter_buffer_flush_start(self);
    gst_pad_pause_task(self->srcpad);
    return ret;
  }
  case GST_EVENT_FLUSH_STOP: {
    rux_ts_jitter_buffer_flush_stop(self);
    const gboolean ret = gst_pad_push_event(self->srcpad, event);
    gst_pad_start_task(self->srcpad, rux_ts_jitter_buffer_loop, self, nullptr);
    return ret;
  }
  default:
    break;
  }
  if (!GST_EVENT_IS_SERIALIZED(event))
    return gst_pad_event_default(pad, parent, event);
  g_mutex_lock(&self->lock);
  if (self->srcresult != GST_FLOW_OK) {
    g_mutex_unlock(&self->lock);
    gst_event_unref(event);
    return FALSE;
  }
  enqueue(self, Held{nullptr, event, GST_CLOCK_TIME_NONE}, self->queue->size());
  g_mutex_unlock(&self->lock);
  return TRUE;
}

// Expects the lock to be held and releases it, so callers must return afterwards without touching
// shared state.
void pause_locked(RuxTsJitterBuffer *self)
{
  gst_pad_pause_task(self->srcpad);
  g_mutex_unlock(&self->lock);
}

void rux_ts_jitter_buffer_loop(gpointer data)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(data);
  g_mutex_lock(&self->lock);
  if (self->srcresult != GST_FLOW_OK)
    return pause_locked(self);
  for (;;) {
    // Events go out in their place without waiting; buffers wait for PLAYING.
    while (self->queue->empty() || (self->blocked && !self->queue->front().event)) {
      self->waiting = TRUE;
      g_cond_wait(&self->cond, &self->lock);
      self->waiting = FALSE;
      if (self->srcresult != GST_FLOW_OK)
        return pause_locked(self);
    }
    Held head = self->queue->front();
    if (head.event || !GST_CLOCK_TIME_IS_VALID(head.release))
      break;
    GST_OBJECT_LOCK(self);
    GstClock *clock = GST_ELEMENT_CLOCK(self);
    if (!clock) {
      GST_OBJECT_UNLOCK(self);
      break;
    }
    GstClockID id = gst_clock_new_single_shot_id(clock, head.release);
    GST_OBJECT_UNLOCK(self);
    // Published before the lock is released, so a new head or a flush arriving just before
    // gst_clock_id_wait starts can still cancel it; an id unscheduled early makes that wait return
    // at once.
    self->clock_id = id;
    self->unscheduled = FALSE;
    g_mutex_unlock(&self->lock);
    const GstClockReturn r = gst_clock_id_wait(id, nullptr);
    g_mutex_lock(&self->lock);
    gst_clock_id_unref(id);
    self->clock_id = nullptr;
    if (self->srcresult != GST_FLOW_OK)
      return pause_locked(self);
    // A cancelled wait sends nothing; the front is looked at afresh. Other results, including
    // GST_CLOCK_EARLY for a time already past, let the head go.
    if (r == GST_CLOCK_UNSCHEDULED || self->unscheduled)
      continue;
    break;
  }
  Held head = self->queue->front();
  self->queue->pop_front();
  // Recorded before the lock is dropped, so a buffer arriving during the push is already judged
  // against this one.
  if (head.buffer && GST_BUFFER_PTS_IS_VALID(head.buffer))
    self->last_timestamp = GST_BUFFER_PTS(head.buffer);
  g_mutex_unlock(&self->lock);
  if (head.event) {
    const bool eos = GST_EVENT_TYPE(head.event) == GST_EVENT_EOS;
    gst_pad_push_event(self->srcpad, head.event);
    if (eos) {
      g_mutex_lock(&self->lock);
      self->srcresult = GST_FLOW_EOS;
      pause_locked(self);
    }
    return;
  }
  const GstFlowReturn ret = gst_pad_push(self->srcpad, head.buffer);
  if (ret != GST_FLOW_OK) {
    g_mutex_lock(&self->lock);
    // The failure reaches upstream with the next buffer, as the return value of chain.
    self->srcresult = ret;
    pause_locked(self);
  }
}

gboolean rux_ts_jitter_buffer_src_activate_push(GstPad *pad, GstObject *parent, GstPadMode mode,
                                                gboolean active)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(parent);
  if (mode != GST_PAD_MODE_PUSH)
    return FALSE;
  if (active) {
    rux_ts_jitter_buffer_flush_stop(self);
    GST_DEBUG_OBJECT(self, "Starting task on srcpad");
    return gst_pad_start_task(pad, rux_ts_jitter_buffer_loop, self, nullptr);
  }
  // gst_pad_stop_task joins the task, so its waits must be broken first or the call could hang.
  rux_ts_jitter_buffer_flush_start(self);
  GST_DEBUG_OBJECT(self, "Stopping task on srcpad");
  return gst_pad_stop_task(pad);
}

GstStateChangeReturn rux_ts_jitter_buffer_change_state(GstElement *element,
                                                       GstStateChange transition)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(element);
  switch (transition) {
  case GST_STATE_CHANGE_READY_TO_PAUSED:
    g_mutex_lock(&self->lock);
    // Set before chaining up, because the parent's transition activates the pads and so starts the
    // task.
    self->blocked = TRUE;
    g_mutex_unlock(&self->lock);
    break;
  case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
    g_mutex_lock(&self->lock);
    self->blocked = FALSE;
    g_cond_signal(&self->cond);
    g_mutex_unlock(&self->lock);
    break;
  default:
    break;
  }
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(rux_ts_jitter_buffer_parent_class)->change_state(element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE)
    return ret;
  switch (transition) {
  case GST_STATE_CHANGE_READY_TO_PAUSED:
    // Buffers are held back in PAUSED, so sinks cannot preroll; this result tells the pipeline not
    // to wait for them.
    return GST_STATE_CHANGE_NO_PREROLL;
  case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
    g_mutex_lock(&self->lock);
    self->blocked = TRUE;
    g_mutex_unlock(&self->lock);
    return GST_STATE_CHANGE_NO_PREROLL;
  default:
    return ret;
  }
}

void rux_ts_jitter_buffer_set_property(GObject *object, guint prop_id, const GValue *value,
                                       GParamSpec *pspec)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(object);
  if (prop_id != PROP_DELAY) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    return;
  }
  g_mutex_lock(&self->lock);
  self->delay = g_value_get_uint(value);
  g_mutex_unlock(&self->lock);
}

void rux_ts_jitter_buffer_get_property(GObject *object, guint prop_id, GValue *value,
                                       GParamSpec *pspec)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(object);
  if (prop_id != PROP_DELAY) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    return;
  }
  g_mutex_lock(&self->lock);
  g_value_set_uint(value, self->delay);
  g_mutex_unlock(&self->lock);
}

void rux_ts_jitter_buffer_finalize(GObject *object)
{
  RuxTsJitterBuffer *self = RUX_TS_JITTER_BUFFER(object);
  clear_queue(self);
  delete self->queue;
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->cond);
  G_OBJECT_CLASS(rux_ts_jitter_buffer_parent_class)->finalize(object);
}

} // namespace

static void rux_ts_jitter_buffer_class_init(RuxTsJitterBufferClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_ts_jitter_buffer_debug, "ruxtsjitterbuffer", 0,
                          "RUX TS Jitter Buffer");
  gobject_class->set_property = rux_ts_jitter_buffer_set_property;
  gobject_class->get_property = rux_ts_jitter_buffer_get_property;
  gobject_class->finalize = rux_ts_jitter_buffer_finalize;
  element_class->change_state = rux_ts_jitter_buffer_change_state;
  g_object_class_install_property(
      gobject_class, PROP_DELAY,
      g_param_spec_uint("delay", "Constant buffer delay in ms", "Amount of ms to delay buffer", 0,
                        G_MAXUINT, 50, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Timestamp based packet jitter buffer", "Filter/Network/RTP",
      "A buffer that deals with interleving packest from different src's based on timestamps",
      "BRASOLIN Telecom video team");
}

static void rux_ts_jitter_buffer_init(RuxTsJitterBuffer *self)
{
  self->queue = new std::deque<Held>();
  g_mutex_init(&self->lock);
  g_cond_init(&self->cond);
  // Must match the default in the property spec, which GObject does not apply to the field itself.
  self->delay = 50;
  // Zero lets the first buffer through whatever its timestamp, as none can be below it.
  self->last_timestamp = 0;
  self->srcresult = GST_FLOW_OK;
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, rux_ts_jitter_buffer_chain);
  gst_pad_set_event_function(self->sinkpad, rux_ts_jitter_buffer_sink_event);
  GST_PAD_SET_PROXY_CAPS(self->sinkpad);
  GST_PAD_SET_PROXY_ALLOCATION(self->sinkpad);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_activatemode_function(self->srcpad, rux_ts_jitter_buffer_src_activate_push);
  GST_PAD_SET_PROXY_CAPS(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
