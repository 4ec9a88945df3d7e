#include "duplexaudioctrl.h"

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "duplexaudio.h"

GST_DEBUG_CATEGORY_STATIC(duplex_audio_debug);
#define GST_CAT_DEFAULT duplex_audio_debug

namespace
{

// A block's hand-over costs one wake and one wait on each side: a condition variable would
// add a wake of its mutex on both sides, every tick.
void futex_wait(std::atomic<uint32_t> *word, uint32_t seen, const struct timespec *relative)
{
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT_PRIVATE, seen, relative, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word)
{
  syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The top bit of the request number asks the worker to end.
constexpr uint32_t kStopBit = 0x80000000u;

struct Worker {
  AudioInstance instance = nullptr;
  GThread *thread = nullptr;
  // Guards the start and the end (exited, abandoned); a block's hand-over goes by the two
  // numbers below instead.
  std::mutex mutex;
  std::condition_variable done;
  // Raised by the control thread when it hands a block over (kStopBit: end); set to the
  // same number by the worker once the block is done. The block and the settings belong
  // to the worker from the raise until the answer.
  std::atomic<uint32_t> requested{0};
  std::atomic<uint32_t> answered{0};
  // The worker's own blocks: a hand-over that timed out never leaves the worker writing
  // into the control thread's memory.
  float playout[DUPLEX_AUDIO_BLOCK] = {};
  float capture[DUPLEX_AUDIO_BLOCK] = {};
  int count = 0;
  AudioSettings settings = {};
  std::atomic<int> ready{0};
  GstClock *clock = nullptr; // the worker's own reference
  int use_null_device = 0;
  std::atomic<bool> stopping{false};
  // A stop waits for exited a bounded time; when it gives up it sets abandoned and the
  // thread, once its device lets it go, finishes on its own.
  bool exited = false;
  bool abandoned = false;

  ~Worker()
  {
    if (clock)
      gst_object_unref(clock);
  }
};

struct RingEntry {
  GstAudioRingBuffer *ring;
  GstElement *owner;
};

} // namespace

struct _GstDuplexAudioCtrl {
  // Raised only under the static mutex; dropped without it unless it may reach 0.
  std::atomic<int> refcount{1};
  GThread *thread = nullptr;
  std::atomic<int> running{0};
  std::vector<RingEntry> sink_rings;
  std::vector<RingEntry> src_rings;
  std::mutex sink_ring_mutex;
  std::mutex src_ring_mutex;
  std::vector<GstElement *> sinks;
  std::vector<GstElement *> srcs;
  std::mutex sink_mutex;
  std::mutex src_mutex;
  // Its own lock: a stop joins the control thread under the static mutex.
  std::mutex clock_mutex;
  GstClock *clock = nullptr;
  // Resets from element threads are serialised with the tick's use of the record.
  std::mutex settings_mutex;
  AudioSettings settings = {};
  std::atomic<guint64> ticks{0};
  // The tick's pending clock wait, unscheduled by a stop so the join never waits on it.
  std::mutex wait_mutex;
  GstClockID wait_id = nullptr;
};

namespace
{
// Ring mutexes are taken under it; nothing takes it under a ring mutex.
std::mutex static_mutex;
GstDuplexAudioCtrl *duplex_audio_ctrl = nullptr;
// A tick's hand-over waits no longer than one block.
constexpr auto kHandOverWait = std::chrono::milliseconds(10);
// A stop waits this long for the worker; a device stuck in its sound server keeps the worker
// inside it for good.
constexpr auto kStopWait = std::chrono::seconds(2);
// Workers a stop left behind in a stuck device: no new worker opens a device before they
// return.
std::mutex stuck_mutex;
std::condition_variable stuck_returned;
int stuck_workers = 0;
} // namespace

// ---- ring buffer

struct _DuplexAudioRingBuffer {
  GstAudioRingBuffer parent;
  std::atomic<int> started;
  gboolean is_sink;
};

G_DEFINE_TYPE(DuplexAudioRingBuffer, gst_duplex_audio_ring_buffer, GST_TYPE_AUDIO_RING_BUFFER)

static gboolean gst_duplex_audio_ringbuffer_open_device(GstAudioRingBuffer *)
{
  return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_close_device(GstAudioRingBuffer *)
{
  return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_acquire(GstAudioRingBuffer *buf,
                                                    GstAudioRingBufferSpec *spec)
{
  DuplexAudioRingBuffer *self = GST_DUPLEX_AUDIO_RING_BUFFER(buf);
  if (GST_AUDIO_INFO_FORMAT(&spec->info) != GST_AUDIO_FORMAT_F32LE ||
      GST_AUDIO_INFO_RATE(&spec->info) != 48000 || GST_AUDIO_INFO_CHANNELS(&spec->info) != 1) {
    GST_WARNING_OBJECT(buf, "only 48 kHz mono float is carried");
    return FALSE;
  }
  spec->seglatency = self->is_sink ? 4 : 1;
  spec->segsize = DUPLEX_AUDIO_SEGMENT_BYTES;
  spec->segtotal = DUPLEX_AUDIO_SEGMENTS;
  gsize size = (gsize)spec->segsize * spec->segtotal;
  buf->size = size;
  // Float silence is all zero bytes.
  buf->memory = (guint8 *)g_malloc0(size);
  return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_release(GstAudioRingBuffer *buf)
{
  g_free(buf->memory);
  buf->memory = nullptr;
  buf->size = 0;
  return TRUE;
}

static gboolean set_started(GstAudioRingBuffer *buf, int started)
{
  // GStreamer calls in with the ring's lock held; the check may join the control thread,
  // which takes that lock on its next segment.
  GST_OBJECT_UNLOCK(buf);
  GST_DUPLEX_AUDIO_RING_BUFFER(buf)->started.store(started);
  gst_duplex_audio_ctrl_check_ringbuffers();
  GST_OBJECT_LOCK(buf);
  return TRUE;
}

static gboolean gst_duplex_audio_ringbuffer_start(GstAudioRingBuffer *buf)
{
  return set_started(buf, 1);
}

static gboolean gst_duplex_audio_ringbuffer_stop(GstAudioRingBuffer *buf)
{
  return set_started(buf, 0);
}

static guint gst_duplex_audio_ringbuffer_delay(GstAudioRingBuffer *)
{
  return 0;
}

static void gst_duplex_audio_ring_buffer_class_init(DuplexAudioRingBufferClass *klass)
{
  GstAudioRingBufferClass *rb = GST_AUDIO_RING_BUFFER_CLASS(klass);
  rb->open_device = gst_duplex_audio_ringbuffer_open_device;
  rb->acquire = gst_duplex_audio_ringbuffer_acquire;
  rb->release = gst_duplex_audio_ringbuffer_release;
  rb->close_device = gst_duplex_audio_ringbuffer_close_device;
  rb->start = gst_duplex_audio_ringbuffer_start;
  rb->resume = gst_duplex_audio_ringbuffer_start;
  rb->stop = gst_duplex_audio_ringbuffer_stop;
  rb->delay = gst_duplex_audio_ringbuffer_delay;
  GST_DEBUG_CATEGORY_INIT(duplex_audio_debug, "Duplex Audio Device", 0, "Duplex Audio Class");
}

static void gst_duplex_audio_ring_buffer_init(DuplexAudioRingBuffer *self)
{
  new (&self->started) std::atomic<int>(0);
}

// ---- control

GstDuplexAudioCtrl *gst_duplex_audio_ctrl_get(void)
{
  std::lock_guard<std::mutex> lock(static_mutex);
  if (duplex_audio_ctrl) {
    duplex_audio_ctrl->refcount.fetch_add(1, std::memory_order_relaxed);
    return duplex_audio_ctrl;
  }
  g_type_ensure(GST_TYPE_DUPLEX_AUDIO_RING_BUFFER);
  duplex_audio_ctrl = new GstDuplexAudioCtrl;
  audio_settings_reset(&duplex_audio_ctrl->settings);
  return duplex_audio_ctrl;
}

static void drop_rings(std::vector<RingEntry> &rings)
{
  for (RingEntry &e : rings)
    gst_object_unref(e.ring);
  rings.clear();
}

void gst_duplex_audio_ctrl_unref(GstDuplexAudioCtrl *ctrl)
{
  if (!ctrl) {
    GST_WARNING("Unref with GstDuplexAudioCtrl == NULL !!!");
    return;
  }
  // An element may be finalised by the tick, on the control thread, while a stop joins
  // that thread under the static mutex: only what may be the last reference takes it.
  int count = ctrl->refcount.load(std::memory_order_relaxed);
  while (count > 1) {
    if (ctrl->refcount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
      return;
  }
  std::lock_guard<std::mutex> lock(static_mutex);
  // A get may have come in meanwhile.
  if (ctrl->refcount.fetch_sub(1, std::memory_order_acq_rel) > 1)
    return;
  if (ctrl->running.load())
    gst_duplex_audio_ctrl_stop(ctrl);
  drop_rings(ctrl->sink_rings);
  drop_rings(ctrl->src_rings);
  if (ctrl->clock)
    gst_object_unref(ctrl->clock);
  if (duplex_audio_ctrl == ctrl)
    duplex_audio_ctrl = nullptr;
  delete ctrl;
}

static void remove_element(std::vector<GstElement *> &list, std::mutex &mutex, GObject *gone)
{
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((GObject *)*it == gone) {
      list.erase(it);
      return;
    }
  }
}

static void gst_duplex_audio_ctrl_remove_sink(gpointer data, GObject *gone)
{
  auto *ctrl = (GstDuplexAudioCtrl *)data;
  remove_element(ctrl->sinks, ctrl->sink_mutex, gone);
}

static void gst_duplex_audio_ctrl_remove_src(gpointer data, GObject *gone)
{
  auto *ctrl = (GstDuplexAudioCtrl *)data;
  remove_element(ctrl->srcs, ctrl->src_mutex, gone);
}

void gst_duplex_audio_ctrl_add_sink(GstDuplexAudioCtrl *ctrl, GstElement *sink)
{
  g_object_weak_ref(G_OBJECT(sink), gst_duplex_audio_ctrl_remove_sink, ctrl);
  std::lock_guard<std::mutex> lock(ctrl->sink_mutex);
  ctrl->sinks.push_back(sink);
}

void gst_duplex_audio_ctrl_add_src(GstDuplexAudioCtrl *ctrl, GstElement *src)
{
  g_object_weak_ref(G_OBJECT(src), gst_duplex_audio_ctrl_remove_src, ctrl);
  std::lock_guard<std::mutex> lock(ctrl->src_mutex);
  ctrl->srcs.push_back(src);
}

static void forget(std::vector<RingEntry> &rings, std::mutex &mutex, GstElement *owner)
{
  std::vector<GstAudioRingBuffer *> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = rings.begin(); it != rings.end();) {
      if (it->owner == owner) {
        dropped.push_back(it->ring);
        it = rings.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (GstAudioRingBuffer *r : dropped)
    gst_object_unref(r);
}

static GstAudioRingBuffer *new_ring(std::vector<RingEntry> &rings, std::mutex &mutex,
                                    GstElement *owner, gboolean is_sink)
{
  forget(rings, mutex, owner);
  auto *ring = (DuplexAudioRingBuffer *)g_object_new(GST_TYPE_DUPLEX_AUDIO_RING_BUFFER, nullptr);
  ring->is_sink = is_sink;
  gst_object_ref_sink(ring);
  std::lock_guard<std::mutex> lock(mutex);
  rings.push_back({GST_AUDIO_RING_BUFFER(ring), owner});
  // The base class takes its own reference.
  return GST_AUDIO_RING_BUFFER(gst_object_ref(ring));
}

GstAudioRingBuffer *gst_duplex_audio_ctrl_new_sink_ringbuffer(GstDuplexAudioCtrl *ctrl,
                                                              GstElement *owner)
{
  return new_ring(ctrl->sink_rings, ctrl->sink_ring_mutex, owner, TRUE);
}

GstAudioRingBuffer *gst_duplex_audio_ctrl_new_src_ringbuffer(GstDuplexAudioCtrl *ctrl,
                                                             GstElement *owner)
{
  return new_ring(ctrl->src_rings, ctrl->src_ring_mutex, owner, FALSE);
}

void gst_duplex_audio_ctrl_forget_owner(GstDuplexAudioCtrl *ctrl, GstElement *owner)
{
  forget(ctrl->sink_rings, ctrl->sink_ring_mutex, owner);
  forget(ctrl->src_rings, ctrl->src_ring_mutex, owner);
}

gboolean gst_duplex_audio_ctrl_set_clock(GstDuplexAudioCtrl *ctrl, GstClock *clock)
{
  std::lock_guard<std::mutex> lock(ctrl->clock_mutex);
  if (clock) {
    gst_object_ref(clock);
    if (ctrl->clock)
      gst_object_unref(ctrl->clock);
    ctrl->clock = clock;
  }
  return TRUE;
}

void gst_duplex_audio_ctrl_report_delays(GstDuplexAudioCtrl *ctrl)
{
  float speaker, mic;
  {
    std::lock_guard<std::mutex> lock(ctrl->settings_mutex);
    speaker = ctrl->settings.speaker_delay;
    mic = ctrl->settings.mic_delay;
  }
  struct {
    std::vector<GstElement *> *list;
    std::mutex *mutex;
    float value; // "speakerdelay", "micdelay"
  } kinds[] = {{&ctrl->sinks, &ctrl->sink_mutex, speaker}, {&ctrl->srcs, &ctrl->src_mutex, mic}};
  for (auto &k : kinds) {
    for (size_t i = 0;; i++) {
      GstElement *e;
      {
        std::lock_guard<std::mutex> lock(*k.mutex);
        if (i >= k.list->size())
          break;
        e = (GstElement *)gst_object_ref((*k.list)[i]);
      }
      gst_duplex_audio_report_delay(e, k.value);
      gst_object_unref(e);
    }
  }
}

void gst_duplex_audio_ctrl_reset_settings(GstDuplexAudioCtrl *ctrl)
{
  {
    std::lock_guard<std::mutex> lock(ctrl->settings_mutex);
    audio_settings_reset(&ctrl->settings);
  }
  gst_duplex_audio_ctrl_report_delays(ctrl);
}

static bool any_started(std::vector<RingEntry> &rings, std::mutex &mutex)
{
  std::lock_guard<std::mutex> lock(mutex);
  for (RingEntry &e : rings)
    if (GST_DUPLEX_AUDIO_RING_BUFFER(e.ring)->started.load())
      return true;
  return false;
}

void gst_duplex_audio_ctrl_check_ringbuffers(void)
{
  // The flags are read under the lock as well: a ring started while another stops is seen
  // by whichever check comes last.
  std::lock_guard<std::mutex> lock(static_mutex);
  GstDuplexAudioCtrl *ctrl = duplex_audio_ctrl;
  g_assert(ctrl != nullptr && "duplex_audio_ctrl");
  bool sinks = any_started(ctrl->sink_rings, ctrl->sink_ring_mutex);
  bool srcs = any_started(ctrl->src_rings, ctrl->src_ring_mutex);
  if (!ctrl->running.load() && (sinks || srcs))
    gst_duplex_audio_ctrl_start(ctrl);
  else if (ctrl->running.load() && !sinks && !srcs)
    gst_duplex_audio_ctrl_stop(ctrl);
}

// ---- worker

static void gst_duplex_audio_worker_finish(Worker *w)
{
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->exited = true;
    abandoned = w->abandoned;
    w->done.notify_all();
    if (abandoned) {
      std::lock_guard<std::mutex> stuck(stuck_mutex);
      stuck_workers--;
      stuck_returned.notify_all();
    }
  }
  // Nothing writes the settings any more.
  if (abandoned)
    audio_log(AUDIO_LOG_WARNING,
              "duplexaudio:: The audio device thread left behind (input \"%s\", output \"%s\") "
              "returned; its devices are usable again",
              w->settings.input_device, w->settings.output_device);
}

static void raise_priority()
{
  // Best effort: without the right to real-time scheduling the thread runs at normal priority.
  struct sched_param param = {};
  param.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

static gpointer gst_duplex_audio_worker_thread_func(gpointer data)
{
  // The thread holds the worker too: one left behind by a stop still owns valid memory.
  auto *holder = (std::shared_ptr<Worker> *)data;
  std::shared_ptr<Worker> owner = std::move(*holder);
  delete holder;
  Worker *w = owner.get();
  // Every 10 ms block of capture and playout passes through this thread: a busy machine must
  // not make it late.
  raise_priority();
#if defined(__SSE__)
  // The engine's filters need denormals flushed; set before the engine is made.
  _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
  AudioSettings settings;
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    settings = w->settings;
  }
  {
    std::unique_lock<std::mutex> stuck(stuck_mutex);
    if (stuck_workers > 0)
      audio_log(AUDIO_LOG_WARNING,
                "duplexaudio:: An audio device thread left behind has not returned; opening no "
                "device until it does");
    stuck_returned.wait(stuck, [w] { return stuck_workers == 0 || w->stopping.load(); });
  }
  // Made and opened unlocked: opening may hang in the sound server, and a stop must still
  // be able to give up on it.
  AudioInstance instance = nullptr;
  int ready = 0;
  if (!w->stopping.load()) {
    instance = audio_instance_create(w->clock, 10, w->use_null_device);
    ready = audio_instance_init_io(instance, &settings);
  }
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->instance = instance;
    w->settings = settings;
    w->ready.store(ready);
  }
  uint32_t seen = 0;
  for (;;) {
    uint32_t requested = w->requested.load(std::memory_order_acquire);
    if (requested & kStopBit)
      break;
    if (requested == seen) {
      futex_wait(&w->requested, seen, nullptr);
      continue;
    }
    settings = w->settings;
    audio_instance_process_float(instance, w->playout, w->capture, w->count, &settings);
    w->settings = settings;
    seen = requested;
    w->answered.store(seen, std::memory_order_release);
    futex_wake(&w->answered);
  }
  {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->ready.store(0);
    w->instance = nullptr;
  }
  audio_instance_deinit_io(instance);
  audio_instance_destroy(instance);
  gst_duplex_audio_worker_finish(w);
  return nullptr;
}

static std::shared_ptr<Worker> gst_duplex_audio_worker_start(GstClock *clock,
                                                             const AudioSettings &s)
{
  auto w = std::make_shared<Worker>();
  w->settings = s;
  w->clock = (GstClock *)gst_object_ref(clock);
  w->use_null_device = s.use_null_device;
  w->thread = g_thread_new("duplexaudio-worker", gst_duplex_audio_worker_thread_func,
                           new std::shared_ptr<Worker>(w));
  return w;
}

// Waits at most kStopWait; a worker that does not return by then is left to finish alone.
// @last: the control's settings, for naming the devices of a worker left behind (the
// worker's own copy may be in use).
static void gst_duplex_audio_worker_stop(Worker *w, const AudioSettings &last)
{
  w->stopping.store(true);
  // Only the control thread raises the number, so the bit lands on the last request.
  w->requested.fetch_or(kStopBit, std::memory_order_release);
  futex_wake(&w->requested);
  {
    std::lock_guard<std::mutex> stuck(stuck_mutex);
    stuck_returned.notify_all();
  }
  bool exited;
  {
    std::unique_lock<std::mutex> lock(w->mutex);
    exited = w->done.wait_for(lock, kStopWait, [w] { return w->exited; });
    if (!exited) {
      w->abandoned = true;
      std::lock_guard<std::mutex> stuck(stuck_mutex);
      stuck_workers++;
    }
  }
  if (exited) {
    g_thread_join(w->thread);
  } else {
    audio_log(AUDIO_LOG_WARNING,
              "duplexaudio:: The audio device thread (input \"%s\", output \"%s\") did not "
              "stop within 2 s; leaving it behind, its devices unused until it returns",
              last.input_device, last.output_device);
    g_thread_unref(w->thread);
  }
  w->thread = nullptr;
}

// Hands one block to the worker and waits a bounded time; false (capture left as it is)
// when the worker did not finish in time or was still busy with an earlier block.
static bool gst_duplex_audio_worker_process(Worker *w, const float *playout, float *capture,
                                            AudioSettings *settings)
{
  if (!w->ready.load())
    return false;
  uint32_t last = w->requested.load(std::memory_order_relaxed);
  if (w->answered.load(std::memory_order_acquire) != last)
    return false;
  memcpy(w->playout, playout, sizeof w->playout);
  w->count = DUPLEX_AUDIO_BLOCK;
  w->settings = *settings;
  uint32_t request = (last + 1) & ~kStopBit;
  w->requested.store(request, std::memory_order_release);
  futex_wake(&w->requested);
  gint64 deadline = g_get_monotonic_time() +
                    std::chrono::duration_cast<std::chrono::microseconds>(kHandOverWait).count();
  for (;;) {
    uint32_t answered = w->answered.load(std::memory_order_acquire);
    if (answered == request)
      break;
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0)
      return false;
    struct timespec relative = {(time_t)(left / G_USEC_PER_SEC),
                                (long)(left % G_USEC_PER_SEC) * 1000};
    futex_wait(&w->answered, answered, &relative);
  }
  memcpy(capture, w->capture, sizeof w->capture);
  *settings = w->settings;
  return true;
}

// ---- tick

static void copy_device_name(GstElement *e, char *out)
{
  gst_duplex_audio_copy_device_name(e, out, AUDIO_DEVICE_NAME_SIZE);
}

static void gst_duplex_audio_ctrl_update_devices(GstDuplexAudioCtrl *ctrl, AudioSettings *s)
{
  s->input_device[0] = s->output_device[0] = '\0';
  s->input_wanted = s->output_wanted = 0;
  GstElement *sink = nullptr, *src = nullptr;
  {
    std::lock_guard<std::mutex> lock(ctrl->sink_mutex);
    if (!ctrl->sinks.empty())
      sink = (GstElement *)gst_object_ref(ctrl->sinks.front());
  }
  if (sink) {
    s->output_wanted = 1;
    copy_device_name(sink, s->output_device);
    gst_object_unref(sink);
  }
  {
    std::lock_guard<std::mutex> lock(ctrl->src_mutex);
    if (!ctrl->srcs.empty())
      src = (GstElement *)gst_object_ref(ctrl->srcs.front());
  }
  if (src) {
    s->input_wanted = 1;
    copy_device_name(src, s->input_device);
    gst_object_unref(src);
  }
}

// gst_audio_ring_buffer_advance by one segment, with the waiting base-class thread signalled
// after the ring's lock is released: signalled under it, that thread wakes only to block on
// the lock and has to be woken a second time, on every tick.
static void advance_ring(GstAudioRingBuffer *buf)
{
  g_atomic_int_add(&buf->segdone, 1);
  if (g_atomic_int_compare_and_exchange(&buf->waiting, 1, 0)) {
    // The waiter raised the flag under the lock and holds it until its wait has begun, so
    // once the lock is ours it waits, and a signal after the unlock still wakes it.
    GST_OBJECT_LOCK(buf);
    GST_OBJECT_UNLOCK(buf);
    GST_AUDIO_RING_BUFFER_SIGNAL(buf);
  }
}

void gst_duplex_audio_ctrl_get_sinks_buffer_mix(GstDuplexAudioCtrl *ctrl, float *block)
{
  memset(block, 0, DUPLEX_AUDIO_BLOCK * sizeof(float));
  bool first = true;
  std::lock_guard<std::mutex> lock(ctrl->sink_ring_mutex);
  for (RingEntry &e : ctrl->sink_rings) {
    GstAudioRingBuffer *buf = e.ring;
    gint segment;
    guint8 *ptr;
    gint len;
    bool read = false;
    GST_OBJECT_LOCK(buf);
    if (buf->acquired && gst_audio_ring_buffer_prepare_read(buf, &segment, &ptr, &len)) {
      g_assert(len == DUPLEX_AUDIO_SEGMENT_BYTES && "samples == actual_samples");
      const float *seg = (const float *)ptr;
      for (int i = 0; i < DUPLEX_AUDIO_BLOCK; i++)
        block[i] = first ? seg[i] : (block[i] + seg[i]) * 0.5f;
      first = false;
      read = true;
      // Under the lock: a release frees the ring's memory.
      gst_audio_ring_buffer_clear(buf, segment);
    }
    GST_OBJECT_UNLOCK(buf);
    if (read)
      advance_ring(buf);
  }
}

void gst_duplex_audio_ctrl_set_src_buffers(GstDuplexAudioCtrl *ctrl, const float *block)
{
  std::lock_guard<std::mutex> lock(ctrl->src_ring_mutex);
  for (RingEntry &e : ctrl->src_rings) {
    GstAudioRingBuffer *buf = e.ring;
    gint segment;
    guint8 *ptr;
    gint len;
    bool written = false;
    GST_OBJECT_LOCK(buf);
    if (buf->acquired && gst_audio_ring_buffer_prepare_read(buf, &segment, &ptr, &len)) {
      g_assert(len == DUPLEX_AUDIO_SEGMENT_BYTES && "samples == actual_samples");
      memcpy(ptr, block, DUPLEX_AUDIO_SEGMENT_BYTES);
      written = true;
    }
    GST_OBJECT_UNLOCK(buf);
    if (written)
      advance_ring(buf);
  }
}

static gpointer gst_duplex_audio_ctrl_thread_func(gpointer data)
{
  auto *ctrl = (GstDuplexAudioCtrl *)data;
  raise_priority();
  AudioSettings settings;
  {
    std::lock_guard<std::mutex> lock(ctrl->settings_mutex);
    gst_duplex_audio_ctrl_update_devices(ctrl, &ctrl->settings);
    settings = ctrl->settings;
  }
  GstClock *clock = nullptr;
  while (!clock) {
    {
      std::lock_guard<std::mutex> lock(ctrl->clock_mutex);
      if (ctrl->clock)
        clock = (GstClock *)gst_object_ref(ctrl->clock);
    }
    if (clock)
      break;
    if (!ctrl->running.load())
      return nullptr;
    g_usleep(5000);
  }
  std::shared_ptr<Worker> worker = gst_duplex_audio_worker_start(clock, settings);

  GstClockTime t0 = gst_clock_get_time(clock);
  GstElement *sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(ctrl->sink_mutex);
    if (!ctrl->sinks.empty())
      sink = (GstElement *)gst_object_ref(ctrl->sinks.front());
  }
  if (sink) {
    GstClock *sink_clock = GST_AUDIO_BASE_SINK(sink)->provided_clock;
    if (sink_clock) {
      GstClockTime i0 = gst_clock_get_internal_time(sink_clock);
      gst_clock_set_calibration(sink_clock, i0, t0, 1, 1);
      GST_DEBUG("\n itime = %" GST_TIME_FORMAT "\n etime = %" GST_TIME_FORMAT, GST_TIME_ARGS(i0),
                GST_TIME_ARGS(t0));
    }
    gst_object_unref(sink);
  } else {
    GST_DEBUG("started by src -- etime = %" GST_TIME_FORMAT, GST_TIME_ARGS(t0));
  }

  float playout[DUPLEX_AUDIO_BLOCK];
  float capture[DUPLEX_AUDIO_BLOCK];
  ctrl->ticks.store(0);
  for (guint64 k = 0; ctrl->running.load(); k++) {
    // Absolute deadlines: a late tick does not shift the later ones.
    GstClockID id = gst_clock_new_single_shot_id(clock, t0 + k * 10 * GST_MSECOND);
    {
      std::lock_guard<std::mutex> lock(ctrl->wait_mutex);
      ctrl->wait_id = ctrl->running.load() ? id : nullptr;
    }
    if (ctrl->running.load())
      gst_clock_id_wait(id, nullptr);
    {
      std::lock_guard<std::mutex> lock(ctrl->wait_mutex);
      ctrl->wait_id = nullptr;
    }
    gst_clock_id_unref(id);
    if (!ctrl->running.load())
      break;
    bool ready = worker->ready.load() != 0;
    gst_duplex_audio_ctrl_get_sinks_buffer_mix(ctrl, playout);
    bool processed = false;
    if (ready) {
      std::lock_guard<std::mutex> lock(ctrl->settings_mutex);
      gst_duplex_audio_ctrl_update_devices(ctrl, &ctrl->settings);
      processed = gst_duplex_audio_worker_process(worker.get(), playout, capture, &ctrl->settings);
    }
    if (!processed)
      memset(capture, 0, sizeof capture);
    gst_duplex_audio_ctrl_set_src_buffers(ctrl, capture);
    if (processed)
      gst_duplex_audio_ctrl_report_delays(ctrl);
    ctrl->ticks.fetch_add(1);
  }
  AudioSettings last;
  {
    std::lock_guard<std::mutex> lock(ctrl->settings_mutex);
    last = ctrl->settings;
  }
  gst_duplex_audio_worker_stop(worker.get(), last);
  gst_object_unref(clock);
  return nullptr;
}

void gst_duplex_audio_ctrl_start(GstDuplexAudioCtrl *ctrl)
{
  if (ctrl->running.load()) {
    GST_WARNING("duplex audio thread already started...");
    return;
  }
  ctrl->running.store(1);
  ctrl->thread = g_thread_new("duplexaudio-ctrl", gst_duplex_audio_ctrl_thread_func, ctrl);
}

void gst_duplex_audio_ctrl_stop(GstDuplexAudioCtrl *ctrl)
{
  if (!ctrl->running.load()) {
    GST_WARNING("duplex audio thread already stopped...");
    return;
  }
  ctrl->running.store(0);
  {
    std::lock_guard<std::mutex> lock(ctrl->wait_mutex);
    if (ctrl->wait_id)
      gst_clock_id_unschedule(ctrl->wait_id);
  }
  if (ctrl->thread)
    g_thread_join(ctrl->thread);
  ctrl->thread = nullptr;
}

guint64 gst_duplex_audio_ctrl_tick_count(GstDuplexAudioCtrl *ctrl)
{
  return ctrl->ticks.load();
}

gboolean gst_duplex_audio_ctrl_is_running(GstDuplexAudioCtrl *ctrl)
{
  return ctrl->running.load() ? TRUE : FALSE;
}

AudioSettings gst_duplex_audio_ctrl_settings(GstDuplexAudioCtrl *ctrl)
{
  std::lock_guard<std::mutex> lock(ctrl->settings_mutex);
  return ctrl->settings;
}

static void gst_duplex_audio_ctrl_add_device_name(const char *name, int is_default, void *user)
{
  auto *array = (GValueArray *)user;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_STRING);
  g_value_set_string(&v, name);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (is_default == 1)
    g_value_array_prepend(array, &v);
  else
    g_value_array_append(array, &v);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_value_unset(&v);
}

GValueArray *gst_duplex_audio_ctrl_list_capture_devices(void)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *array = g_value_array_new(2);
  G_GNUC_END_IGNORE_DEPRECATIONS
  audio_list_capture_devices(gst_duplex_audio_ctrl_add_device_name, array);
  return array;
}

GValueArray *gst_duplex_audio_ctrl_list_playout_devices(void)
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray *array = g_value_array_new(2);
  G_GNUC_END_IGNORE_DEPRECATIONS
  audio_list_playout_devices(gst_duplex_audio_ctrl_add_device_name, array);
  return array;
}
