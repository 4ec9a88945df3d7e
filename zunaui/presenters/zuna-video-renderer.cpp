// The video renderer: the stream's clutter-gst sink is made on the main thread (it belongs to
// the stage), the display bin around it on the framework's thread. Stopping tears the bin down
// whatever GStreamer answers; the sink itself stops on the main thread, and the stream is let go
// there too, where its element lives.

#include "zuna-video-renderer.h"

#include <functional>

#include "kezgstutil.h"
#include "kezpadwrapper.h"
#include "zuna-video-renderer-factory.h"
#include "zunaui-threads.h"

// Late frames are dropped rather than shown: a call wants the newest picture.
static constexpr gint64 kMaxLateness = 33 * GST_MSECOND;

struct _ZunaVideoRenderer {
  GObject parent_instance;

  ZunauiVideoStream *stream; // one reference
  GMutex lock;               // guards the two bins: play and stop may come from two threads
  GstBin *display_bin;       // one reference, or NULL
  GstBin *parent_bin;        // one reference, or NULL
  GstElement *sink;          // the display bin's clutter-gst sink, one reference, or NULL
  GWeakRef factory;
};

static void zuna_video_renderer_iface_init(KezRendererInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunaVideoRenderer, zuna_video_renderer, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(KEZ_TYPE_RENDERER, zuna_video_renderer_iface_init))

enum { PROP_0, PROP_VIDEO_STREAM, N_PROPS };
static GParamSpec *props[N_PROPS];

static void run_function(gpointer function)
{
  (*static_cast<std::function<void()> *>(function))();
}

gboolean zuna_run_on_main_thread(const std::function<void()> &function)
{
  std::function<void()> copy = function;
  return zunaui_threads_invoke_sync(G_CALLBACK(run_function), G_TYPE_POINTER, &copy,
                                    G_TYPE_INVALID);
}

static bool factory_shut_down(ZunaVideoRenderer *self)
{
  GObject *factory = G_OBJECT(g_weak_ref_get(&self->factory));
  if (!factory)
    return false;
  const bool shut = zuna_video_renderer_factory_is_shut_down(ZUNA_VIDEO_RENDERER_FACTORY(factory));
  g_object_unref(factory);
  return shut;
}

// GLib's failed-check line, with the check's text as written.
#define REFUSE(text, ...)                                                                          \
  do {                                                                                             \
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, text);               \
    return __VA_ARGS__;                                                                            \
  } while (0)

static KezPadWrapper *add_play_and_get_sinkpad(KezRenderer *renderer, KezElementWrapper *wrapper)
{
  if (!renderer)
    REFUSE("renderer", nullptr);
  if (!wrapper)
    REFUSE("wrapper", nullptr);
  ZunaVideoRenderer *self = ZUNA_VIDEO_RENDERER(renderer);
  if (!self->stream)
    REFUSE("self->priv->stream", nullptr);
  g_mutex_lock(&self->lock);
  const bool playing = self->display_bin != nullptr;
  g_mutex_unlock(&self->lock);
  if (playing)
    REFUSE("self->priv->display_bin == NULL", nullptr);
  if (factory_shut_down(self)) {
    g_warning("The conference window is closed: no picture for this video stream");
    return nullptr;
  }

  GstElement *parent = static_cast<GstElement *>(kez_element_wrapper_get_element(wrapper));
  g_assert(parent && GST_IS_BIN(parent));

  GstElement *sink = nullptr;
  ZunauiVideoStream *stream = self->stream;
  if (!zuna_run_on_main_thread([&] {
        sink = zunaui_video_stream_create_sink(stream);
        g_object_set(sink, "max-lateness", kMaxLateness, nullptr);
      })) {
    g_warning("The conference window is closed: no picture for this video stream");
    gst_object_unref(parent);
    return nullptr;
  }
  g_assert(sink);

  GstElement *bin = gst_bin_new(nullptr);
  GstElement *first = gst_element_factory_make("ruxcolorspaceconvert", nullptr);
  g_assert(first);
  gst_bin_add_many(GST_BIN(bin), first, sink, nullptr);
  gst_object_unref(sink); // the bin and the stream hold it now
  gboolean linked = gst_element_link(first, sink);
  g_assert(linked);
  bin_make_ghost_pad_to_element(GST_BIN(bin), first, "sink");
  g_object_set(bin, "async-handling", TRUE, nullptr);
  gst_object_ref_sink(bin);
  lock_and_play_element(bin);

  gboolean res = gst_bin_add(GST_BIN(parent), bin);
  g_assert(res);

  g_mutex_lock(&self->lock);
  self->display_bin = GST_BIN(bin); // our reference; the parent holds its own
  self->parent_bin = GST_BIN(parent);
  self->sink = GST_ELEMENT(gst_object_ref(sink));
  g_mutex_unlock(&self->lock);
  return wrap_pad(gst_element_get_static_pad(bin, "sink"));
}

static void stop_sink(GstElement *sink)
{
  if (gst_element_set_state(sink, GST_STATE_NULL) != GST_STATE_CHANGE_SUCCESS)
    g_warning("The video sink %s did not stop cleanly", GST_OBJECT_NAME(sink));
}

static void stop(KezRenderer *renderer)
{
  if (!renderer)
    REFUSE("renderer");
  ZunaVideoRenderer *self = ZUNA_VIDEO_RENDERER(renderer);
  g_mutex_lock(&self->lock);
  GstBin *bin = self->display_bin, *parent = self->parent_bin;
  GstElement *sink = self->sink;
  self->display_bin = nullptr;
  self->parent_bin = nullptr;
  self->sink = nullptr;
  g_mutex_unlock(&self->lock);
  if (!bin)
    return;
  // A stopping clutter-gst sink drops its frame source and releases its Cogl textures, while
  // that source may be uploading the last frame into them on the main thread: Cogl counts its
  // references without atomics, so off the main thread the two free a texture twice (or keep
  // one for ever). There the sink is left out of the bin's stop and stops on the main thread.
  const bool sink_elsewhere = sink && !zunaui_threads_is_main_thread();
  if (sink_elsewhere) {
    gst_element_set_locked_state(sink, TRUE);
    // A frame waiting for its time in the sink would hold up the converter's stop.
    if (GstPad *pad = gst_element_get_static_pad(sink, "sink")) {
      gst_pad_send_event(pad, gst_event_new_flush_start());
      gst_object_unref(pad);
    }
  }
  GstStateChangeReturn ret = gst_element_set_state(GST_ELEMENT(bin), GST_STATE_NULL);
  // The branch goes whatever the sink answered: keeping it would keep the pipeline's pad.
  if (ret != GST_STATE_CHANGE_SUCCESS)
    g_warning("The video branch %s did not stop cleanly (state change %s); removed all the same",
              GST_OBJECT_NAME(bin), gst_element_state_change_return_get_name(ret));
  if (parent) {
    gst_bin_remove(parent, GST_ELEMENT(bin));
    gst_object_unref(parent);
  }
  gst_object_unref(bin);
  if (sink_elsewhere &&
      !zunaui_threads_invoke_async(G_CALLBACK(stop_sink), GST_TYPE_ELEMENT, sink, G_TYPE_INVALID))
    stop_sink(sink); // the main loop no longer runs: nothing paints from the sink any more
  if (sink)
    gst_object_unref(sink);
}

static void zuna_video_renderer_iface_init(KezRendererInterface *iface)
{
  iface->add_play_and_get_sinkpad = add_play_and_get_sinkpad;
  iface->stop = stop;
}

static void release_stream(gpointer stream)
{
  g_object_unref(stream);
}

static void zuna_video_renderer_dispose(GObject *object)
{
  ZunaVideoRenderer *self = ZUNA_VIDEO_RENDERER(object);
  stop(KEZ_RENDERER(self));
  g_assert(self->display_bin == NULL);
  g_assert(self->parent_bin == NULL);
  g_assert(self->sink == NULL);
  if (ZunauiVideoStream *stream = self->stream) {
    self->stream = nullptr;
    // The stream's element lives on the stage: it goes on the main thread.
    if (zunaui_threads_is_main_thread())
      g_object_unref(stream);
    else if (!zunaui_threads_invoke_async(G_CALLBACK(release_stream), G_TYPE_POINTER, stream,
                                          G_TYPE_INVALID))
      g_message("The conference window is closed: a video stream is left to the process's end");
  }
  g_weak_ref_set(&self->factory, nullptr);
  G_OBJECT_CLASS(zuna_video_renderer_parent_class)->dispose(object);
}

static void zuna_video_renderer_finalize(GObject *object)
{
  ZunaVideoRenderer *self = ZUNA_VIDEO_RENDERER(object);
  g_weak_ref_clear(&self->factory);
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(zuna_video_renderer_parent_class)->finalize(object);
}

static void zuna_video_renderer_constructed(GObject *object)
{
  G_OBJECT_CLASS(zuna_video_renderer_parent_class)->constructed(object);
  g_assert(ZUNA_VIDEO_RENDERER(object)->stream != NULL);
}

static void zuna_video_renderer_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  switch (id) {
  case PROP_VIDEO_STREAM:
    ZUNA_VIDEO_RENDERER(object)->stream = ZUNAUI_VIDEO_STREAM(g_value_dup_object(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_video_renderer_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  switch (id) {
  case PROP_VIDEO_STREAM:
    g_value_set_object(value, ZUNA_VIDEO_RENDERER(object)->stream);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_video_renderer_class_init(ZunaVideoRendererClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zuna_video_renderer_constructed;
  object_class->dispose = zuna_video_renderer_dispose;
  object_class->finalize = zuna_video_renderer_finalize;
  object_class->set_property = zuna_video_renderer_set_property;
  object_class->get_property = zuna_video_renderer_get_property;
  props[PROP_VIDEO_STREAM] = g_param_spec_object(
      "video-stream", "Video stream ", "The video stream objects", ZUNAUI_TYPE_VIDEO_STREAM,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zuna_video_renderer_init(ZunaVideoRenderer *self)
{
  g_mutex_init(&self->lock);
  g_weak_ref_init(&self->factory, nullptr);
}

ZunaVideoRenderer *zuna_video_renderer_new(ZunauiVideoStream *stream)
{
  return ZUNA_VIDEO_RENDERER(
      g_object_new(ZUNA_TYPE_VIDEO_RENDERER, "video-stream", stream, nullptr));
}

ZunauiVideoStream *zuna_video_renderer_get_stream(ZunaVideoRenderer *renderer)
{
  g_return_val_if_fail(ZUNA_IS_VIDEO_RENDERER(renderer), nullptr);
  return renderer->stream;
}

void zuna_video_renderer_set_factory(ZunaVideoRenderer *renderer, GObject *factory)
{
  g_return_if_fail(ZUNA_IS_VIDEO_RENDERER(renderer));
  g_weak_ref_set(&renderer->factory, factory);
}
