/* Stand-ins for the neighbours of the main pipeline and the conference bins. */
#include "kezpipelinedoubles.h"

#include <atomic>
#include <map>
#include <mutex>

#include <gst/video/video.h>

#include "kezgrabber.h"
#include "kezgstutil.h"
#include "kezmediasessiondescriptor.h"
#include "kezrenderer.h"

// Builds GObject doubles of grabbers and renderers around real GStreamer elements and keeps a
// process-wide log of what was asked of them. A factory hands out a double; adding it puts a live
// test source bin or a fakesink into the caller's pipeline, plays it and returns a wrapped pad,
// and stopping it takes the element out again. Adds and stops leave a line in the log, while
// buffers that reach a fakesink are counted under its name. One mutex guards the log and those
// counts. Frame size, refusal mode and the partial frame count are atomics, so tests and streaming
// threads share them without it.
static std::atomic<int> test_video_width{320}, test_video_height{240};

namespace
{

// Guards the log and also the rendered map below. It is not recursive, so code that holds it must
// not call kez_test_record().
std::mutex calls_mutex;
std::vector<std::string> calls;

} // namespace

std::vector<std::string> kez_test_calls()
{
  // The log is copied under the lock, so a caller can walk its copy while streaming threads
  // append.
  std::lock_guard lock(calls_mutex);
  return calls;
}

void kez_test_calls_clear()
{
  // Empties the call lines only. The rendered and partial frame counts run on for the whole
  // process, so a test compares them with an earlier reading.
  std::lock_guard lock(calls_mutex);
  calls.clear();
}

void kez_test_record(const std::string &line)
{
  std::lock_guard lock(calls_mutex);
  calls.push_back(line);
}

// Buffers by sink name. Entries are never erased: a renderer that reuses a name goes on from the
// old count.
static std::map<std::string, int> rendered;

void kez_test_count_rendered(const std::string &renderer)
{
  std::lock_guard lock(calls_mutex);
  // A new name starts at zero, so its first buffer makes it 1.
  rendered[renderer]++;
}

int kez_test_rendered(const std::string &renderer_prefix)
{
  std::lock_guard lock(calls_mutex);
  int total = 0;
  // A name counts if the prefix stands at position 0. With "video_1" at 3 and "video_10" at 2, the
  // prefix "video_1" gives 5; an empty prefix adds up all renderers.
  for (auto &[name, count] : rendered)
    if (name.rfind(renderer_prefix, 0) == 0)
      total += count;
  return total;
}

bool kez_test_wait_for_call(const std::string &line, int timeout_ms)
{
  // Searches the whole log each time, so a line recorded before the call matches too; clear the
  // log first to wait for a new one. The default 3000 ms gives at most 301 looks, 10 ms apart, and
  // a timeout of 0 still looks once.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    for (const auto &c : kez_test_calls())
      if (c == line)
        return true;
    g_usleep(10000);
  }
  return false;
}

// ---- grabbers

struct TestGrabber {
  // Must stay the first member: the casts between GObject, KezGrabber and TestGrabber rely on it.
  GObject parent;
  gint type;
  // The grabber's own reference, besides the pipeline's. NULL before the add and after the stop.
  GstElement *bin;
};
struct TestGrabberClass {
  GObjectClass parent_class;
};

// The part of the element names that depends on the type. Types without a case share "other", so
// they are told apart only by the number grabber_add() appends.
static const char *grabber_name(gint type)
{
  switch (type) {
  case 1:
    return "microphone";
  case 2:
    return "camera";
  case 3:
    return "desktop_window";
  default:
    return "other";
  }
}

// Builds source and capsfilter in a bin of their own, puts the bin into the parent's pipeline,
// links it to the peer and plays it. The descriptor is ignored; the stored type alone decides
// between audio and video.
static KezPadWrapper *grabber_add(KezGrabber *g, KezElementWrapper *parent, KezGrabberDescriptor *,
                                  KezPadWrapper *peer)
{
  TestGrabber *self = (TestGrabber *)g;
  GstElement *pipeline = GST_ELEMENT(kez_element_wrapper_get_element(parent));
  // The first grabber of a type gets the designed names; further ones a number after them.
  gchar *bin_name = g_strdup_printf("grabber_bin_%s", grabber_name(self->type));
  gchar *src_name = g_strdup_printf("%s_src", grabber_name(self->type));
  // Each hit returns a reference that has to be dropped. With grabber_bin_camera and
  // grabber_bin_camera_2 present, n = 2 and n = 3 find names taken and the loop ends with
  // grabber_bin_camera_3 and camera_src_3.
  for (int n = 2; GstElement *taken = gst_bin_get_by_name(GST_BIN(pipeline), bin_name); n++) {
    gst_object_unref(taken);
    g_free(bin_name);
    g_free(src_name);
    bin_name = g_strdup_printf("grabber_bin_%s_%d", grabber_name(self->type), n);
    src_name = g_strdup_printf("%s_src_%d", grabber_name(self->type), n);
  }
  self->bin = gst_bin_new(bin_name);
  // Video for the camera and the window, audio otherwise, in the formats the senders take.
  bool video = self->type == 2 || self->type == 3;
  GstElement *src = gst_element_factory_make(video ? "videotestsrc" : "audiotestsrc", src_name);
  // A live source produces at the pace of the clock, as a device does, instead of as fast as
  // downstream takes the data.
  g_object_set(src, "is-live", TRUE, NULL);
  if (!video)
    g_object_set(src, "samplesperbuffer", 480, NULL); // the 10 ms block
  GstElement *filter = gst_element_factory_make("capsfilter", NULL);
  // The size is read once, here. A later kez_test_grabber_set_video_size() changes only grabbers
  // added after it.
  gchar *video_caps = g_strdup_printf("video/x-raw,format=I420,width=%d,height=%d,framerate=30/1",
                                      test_video_width.load(), test_video_height.load());
  GstCaps *caps = gst_caps_from_string(
      video ? video_caps : "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
  g_free(video_caps);
  g_object_set(filter, "caps", caps, NULL);
  gst_caps_unref(caps);
  gst_bin_add_many(GST_BIN(self->bin), src, filter, NULL);
  gst_element_link(src, filter);
  // Exposes the filter's pad on the bin; the static pad "src" fetched below is this one.
  bin_make_ghost_pad_to_element(GST_BIN(self->bin), filter, "src");
  // The new bin has a floating reference, which gst_bin_add() sinks and makes the pipeline's. The
  // one taken here is the grabber's and keeps the bin valid after it leaves the pipeline.
  gst_object_ref(self->bin);
  gst_bin_add(GST_BIN(pipeline), self->bin);
  GstPad *srcpad = gst_element_get_static_pad(self->bin, "src");
  GstPad *peer_pad = GST_PAD(kez_pad_wrapper_get_pad(peer));
  // Without checks, pads whose elements have different parents can be linked too; formats that do
  // not fit show up only when data flows.
  gst_pad_link_full(srcpad, peer_pad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(peer_pad);
  // Played after the link: a source that pushes into an unlinked pad gets GST_FLOW_NOT_LINKED and
  // stops.
  lock_and_play_element(self->bin);
  gst_object_unref(pipeline);
  g_free(bin_name);
  g_free(src_name);
  kez_test_record("grabber add " + std::to_string(self->type));
  return wrap_pad(srcpad);
}

static gboolean grabber_update(KezGrabber *, KezGrabberDescriptor *)
{
  kez_test_record("grabber update");
  return TRUE;
}

// May be called without an add or twice: the line is recorded each time, the bin handled once. The
// peer pad is not needed, because gst_bin_remove() unlinks the pads of what it removes.
static void grabber_stop_and_unlink(KezGrabber *g, KezPadWrapper *)
{
  TestGrabber *self = (TestGrabber *)g;
  kez_test_record("grabber stop " + std::to_string(self->type));
  if (self->bin) {
    stop_element(self->bin);
    // Gives a reference, or NULL if the bin has already left its pipeline.
    GstObject *parent = gst_object_get_parent(GST_OBJECT(self->bin));
    if (parent) {
      gst_bin_remove(GST_BIN(parent), self->bin);
      gst_object_unref(parent);
    }
    // Drops the grabber's reference and sets the field to NULL, which makes a second stop and the
    // finalizer skip it.
    gst_clear_object(&self->bin);
  }
}

static gint grabber_type(KezGrabber *g)
{
  return ((TestGrabber *)g)->type;
}

static void test_grabber_iface_init(KezGrabberInterface *iface)
{
  iface->add_play_link_and_get_srcpad = grabber_add;
  iface->update_descriptor = grabber_update;
  iface->stop_and_unlink = grabber_stop_and_unlink;
  iface->get_configured_grabber_type = grabber_type;
}

static void test_grabber_finalize(GObject *object)
{
  gst_clear_object(&((TestGrabber *)object)->bin);
  // The parent is looked up from the instance's class, which yields GObject's finalizer only as
  // long as no type derives from TestGrabber.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

static void test_grabber_class_init(TestGrabberClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_grabber_finalize;
}
static void test_grabber_init(TestGrabber *) {}

G_DEFINE_TYPE_WITH_CODE(TestGrabber, test_grabber, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_grabber_get_type(), test_grabber_iface_init))

struct TestGrabberFactory {
  GObject parent;
};
struct TestGrabberFactoryClass {
  GObjectClass parent_class;
};

static KezGrabber *factory_create(KezGrabberFactory *, gint type)
{
  // Types 0 and 5 get no grabber, so callers have to cope with NULL. Other types get one, even
  // those that grabber_name() has no name for.
  if (type == 0 || type == 5)
    return NULL;
  TestGrabber *g = (TestGrabber *)g_object_new(test_grabber_get_type(), NULL);
  g->type = type;
  return (KezGrabber *)g;
}
// An empty list, as on a machine without devices, whatever the type.
static KezMediaDeviceList *factory_list(KezGrabberFactory *, gint)
{
  return kez_media_device_list_new();
}
static void factory_set(KezGrabberFactory *, gint, const gchar *) {}

static void test_grabber_factory_iface_init(KezGrabberFactoryInterface *iface)
{
  iface->create = factory_create;
  iface->list_devices = factory_list;
  iface->set_media_device = factory_set;
}
static void test_grabber_factory_class_init(TestGrabberFactoryClass *) {}
static void test_grabber_factory_init(TestGrabberFactory *) {}
G_DEFINE_TYPE_WITH_CODE(TestGrabberFactory, test_grabber_factory, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_grabber_factory_get_type(),
                                              test_grabber_factory_iface_init))

GObject *kez_test_grabber_factory_new(void)
{
  return G_OBJECT(g_object_new(test_grabber_factory_get_type(), NULL));
}

// ---- renderers

void kez_test_grabber_set_video_size(int width, int height)
{
  // Width and height are stored one after the other, so set them while no grabber is being added;
  // otherwise one could read the new width with the old height.
  test_video_width = width;
  test_video_height = height;
}

struct TestRenderer {
  GObject parent;
  GstElement *sink;
  // Owned. It names the fakesink too, and so is the key under which its buffers are counted.
  gchar *name;
};
struct TestRendererClass {
  GObjectClass parent_class;
};

static std::atomic<int> partial_frames{0};

// A raw video buffer smaller or larger than its caps' frame.
static void count_partial_frame(GstBuffer *buffer, GstPad *pad)
{
  // NULL until a caps event has reached the pad, and then the buffer is not judged.
  GstCaps *caps = gst_pad_get_current_caps(pad);
  GstVideoInfo info;
  // The name is checked first, so audio and encoded video are skipped. For I420 at 320x240 the
  // frame is 320 * 240 * 3 / 2 = 115200 bytes; a buffer of 57600 bytes would be counted.
  if (caps && g_str_equal(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/x-raw") &&
      gst_video_info_from_caps(&info, caps) && gst_buffer_get_size(buffer) != info.size)
    partial_frames++;
  if (caps)
    gst_caps_unref(caps);
}

int kez_test_partial_frames()
{
  return partial_frames.load();
}

// Read in two places: the factory looks for 1, renderer_add() for 2. Mode 2 therefore also hits
// renderers made before it was set.
static std::atomic<int> renderer_refusal{0};

void kez_test_renderer_refuse(int mode)
{
  renderer_refusal = mode;
}

static KezPadWrapper *renderer_add(KezRenderer *r, KezElementWrapper *parent)
{
  TestRenderer *self = (TestRenderer *)r;
  // Refuses before the pipeline is touched, so there is nothing to undo and self->sink stays NULL.
  if (renderer_refusal == 2) {
    kez_test_record(std::string("renderer refused ") + self->name);
    return NULL;
  }
  GstElement *pipeline = GST_ELEMENT(kez_element_wrapper_get_element(parent));
  self->sink = gst_element_factory_make("fakesink", self->name);
  // Buffers are taken without waiting for their time, and the pipeline can change state without a
  // first buffer at this sink. Without signal-handoffs the sink emits no handoff and nothing would
  // be counted.
  g_object_set(self->sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, NULL);
  // The plus turns the lambda into a plain function pointer for G_CALLBACK. It runs on the
  // streaming thread, hence the lock and the atomic behind the two counters.
  g_signal_connect(self->sink, "handoff",
                   G_CALLBACK(+[](GstElement *sink, GstBuffer *buffer, GstPad *pad) {
                     kez_test_count_rendered(GST_ELEMENT_NAME(sink));
                     count_partial_frame(buffer, pad);
                   }),
                   NULL);
  // As with the grabber's bin: this reference is the renderer's, the floating one becomes the
  // pipeline's.
  gst_object_ref(self->sink);
  gst_bin_add(GST_BIN(pipeline), self->sink);
  lock_and_play_element(self->sink);
  gst_object_unref(pipeline);
  kez_test_record(std::string("renderer add ") + self->name);
  return wrap_pad(gst_element_get_static_pad(self->sink, "sink"));
}

static void renderer_stop(KezRenderer *r)
{
  TestRenderer *self = (TestRenderer *)r;
  kez_test_record(std::string("renderer stop ") + self->name);
  // Nothing to take out if the pad was refused or the renderer has been stopped before; the line
  // is recorded all the same.
  if (self->sink) {
    stop_element(self->sink);
    GstObject *parent = gst_object_get_parent(GST_OBJECT(self->sink));
    if (parent) {
      gst_bin_remove(GST_BIN(parent), self->sink);
      gst_object_unref(parent);
    }
    gst_clear_object(&self->sink);
  }
}

static void test_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = renderer_add;
  iface->stop = renderer_stop;
}
static void test_renderer_finalize(GObject *object)
{
  TestRenderer *self = (TestRenderer *)object;
  gst_clear_object(&self->sink);
  // Freed here and not in renderer_stop(), which reads the name on every call.
  g_free(self->name);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}
static void test_renderer_class_init(TestRendererClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_renderer_finalize;
}
static void test_renderer_init(TestRenderer *) {}
G_DEFINE_TYPE_WITH_CODE(TestRenderer, test_renderer, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_renderer_get_type(), test_renderer_iface_init))

struct TestRendererFactory {
  GObject parent;
};
struct TestRendererFactoryClass {
  GObjectClass parent_class;
};
static KezRenderer *renderer_factory_create(KezRendererFactory *, KezRendererInfo *info)
{
  if (renderer_refusal == 1)
    return NULL;
  TestRenderer *r = (TestRenderer *)g_object_new(test_renderer_get_type(), NULL);
  // Has to be set before the renderer is handed out: renderer_add() and renderer_stop() append it
  // to a std::string, which must not be given NULL.
  r->name = kez_renderer_info_make_name(info, "renderer");
  return (KezRenderer *)r;
}
static KezMediaDeviceList *renderer_factory_list(KezRendererFactory *, const gchar *, const gchar *)
{
  return kez_media_device_list_new();
}
static void renderer_factory_set(KezRendererFactory *, const gchar *, const gchar *, const gchar *)
{
}
static void test_renderer_factory_iface_init(KezRendererFactoryInterface *iface)
{
  iface->create = renderer_factory_create;
  iface->list_devices = renderer_factory_list;
  iface->set_media_device = renderer_factory_set;
}
static void test_renderer_factory_class_init(TestRendererFactoryClass *) {}
static void test_renderer_factory_init(TestRendererFactory *) {}
G_DEFINE_TYPE_WITH_CODE(TestRendererFactory, test_renderer_factory, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_renderer_factory_get_type(),
                                              test_renderer_factory_iface_init))

GObject *kez_test_renderer_factory_new(void)
{
  return G_OBJECT(g_object_new(test_renderer_factory_get_type(), NULL));
}

// ---- the conference manager's device events

extern "C" {
// These four have C linkage so that calls from C bind to them at link time. The object is ignored
// and the type appended: type 2 gives "play 2", the text to hand to kez_test_wait_for_call().
void kez_conference_manager_on_grabber_play(GObject *, gint type)
{
  kez_test_record("play " + std::to_string(type));
}
void kez_conference_manager_on_grabber_lost(GObject *, gint type)
{
  kez_test_record("lost " + std::to_string(type));
}
void kez_conference_manager_on_grabber_not_found(GObject *, gint type)
{
  kez_test_record("not_found " + std::to_string(type));
}
void kez_conference_manager_on_grabber_busy(GObject *, gint type)
{
  kez_test_record("busy " + std::to_string(type));
}
}
