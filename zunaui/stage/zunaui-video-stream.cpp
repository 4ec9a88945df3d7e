// A video stream: the stage's video element for one origin plus the clutter-gst sink that
// draws into the element's picture. Quality requests from the element's feed bar travel out as
// "set-quality" in half steps; weight changes as "set-weight".

#include "zunaui-video-stream.h"

#include <clutter-gst/clutter-gst.h>

#include "zunaui-marshal.h"
#include "zunaui-video-element.h"

// Couples one video element with the sink whose frames it shows. Construction fixes the origin and
// builds the element; create_sink comes later, at most once, and makes the sink and then the
// content that links it to the element. Quality and weight signals from the element pass through
// the static handlers, which re-emit them as stream signals; for quality, the answer decides
// whether the stored value moves. Dispose takes the chain apart in a fixed order: handlers,
// picture content, sink, element.
struct _ZunauiVideoStream {
  GObject parent_instance;

  // Fallback for the origin when there is no element; signed, so that constructed can check both
  // ends of the range.
  gint init_origin;      // ZUNAUI_VIDEO_ORIGIN_COUNT until constructed
  ClutterActor *element; // owned
  GstElement *sink;      // one reference, from the first create_sink on
  // Owned; NULL until create_sink, and dropped before the sink in dispose.
  ClutterContent *content;
  gfloat quality;
};

G_DEFINE_TYPE(ZunauiVideoStream, zunaui_video_stream, G_TYPE_OBJECT)

enum { PROP_0, PROP_ORIGIN, PROP_ELEMENT, N_PROPS };
enum { SIGNAL_SET_WEIGHT, SIGNAL_SET_QUALITY, N_SIGNALS };
static GParamSpec *props[N_PROPS];
static guint signals[N_SIGNALS];

// Half a quality step up or down; kept only when a handler applied it.
static void request_quality(ZunauiVideoStream *stream, gfloat delta)
{
  // From 0, a higher request offers 0.5; if accepted, the next one offers 1.0 and a lower one goes
  // back to 0. There is no clamping: a lower request at 0 offers -0.5, and the handler's answer
  // decides whether it sticks.
  const gfloat value = stream->quality + delta;
  gboolean applied = FALSE;
  // During the emission the stream's quality still reads as the old value; the new one is only the
  // signal's argument. With no handler connected the answer is FALSE and the quality stays.
  g_signal_emit(stream, signals[SIGNAL_SET_QUALITY], 0, value, &applied);
  if (applied)
    stream->quality = value;
}

static void on_higher(ClutterActor *, gpointer data)
{
  request_quality(ZUNAUI_VIDEO_STREAM(data), 0.5f);
}

static void on_lower(ClutterActor *, gpointer data)
{
  request_quality(ZUNAUI_VIDEO_STREAM(data), -0.5f);
}

static void on_weight_changed(ClutterActor *, gfloat weight, gpointer data)
{
  // The signal returns a boolean, so g_signal_emit needs a place to store it; the answer is not
  // used, as the stream keeps no weight.
  gboolean applied = FALSE;
  g_signal_emit(data, signals[SIGNAL_SET_WEIGHT], 0, weight, &applied);
}

static void drop_empty_overlays(ClutterGstVideoSink *sink, gpointer)
{
  // Stopping the emission keeps handlers connected after this one from running, so this must be
  // connected ahead of the content's own.
  if (!clutter_gst_video_sink_get_overlays(sink))
    g_signal_stop_emission_by_name(sink, "new-overlays");
}

static void drop_empty_frame(ClutterGstVideoSink *sink, gpointer)
{
  if (!clutter_gst_video_sink_get_frame(sink))
    g_signal_stop_emission_by_name(sink, "new-frame");
}

static void zunaui_video_stream_constructed(GObject *object)
{
  G_OBJECT_CLASS(zunaui_video_stream_parent_class)->constructed(object);
  ZunauiVideoStream *stream = ZUNAUI_VIDEO_STREAM(object);
  // The origin is construct-only, so it is already set here. GObject refuses a value outside the
  // property's range with a warning, which leaves the initial ZUNAUI_VIDEO_ORIGIN_COUNT in place
  // and trips the second assertion.
  g_assert(stream->init_origin >= 0);
  g_assert(stream->init_origin < ZUNAUI_VIDEO_ORIGIN_COUNT);
  // A new actor is floating; sinking it gives the stream a reference of its own, separate from the
  // one a parent actor takes.
  stream->element = CLUTTER_ACTOR(g_object_ref_sink(zunaui_video_element_new(stream->init_origin)));
  g_signal_connect(stream->element, "request-higher-quality-stream", G_CALLBACK(on_higher), stream);
  g_signal_connect(stream->element, "request-lower-quality-stream", G_CALLBACK(on_lower), stream);
  g_signal_connect(stream->element, "weight-changed", G_CALLBACK(on_weight_changed), stream);
}

static void zunaui_video_stream_dispose(GObject *object)
{
  // GObject may run dispose more than once, so each member is tested or cleared to NULL and a
  // second run finds nothing to do.
  ZunauiVideoStream *stream = ZUNAUI_VIDEO_STREAM(object);
  if (stream->element) {
    // The handlers carry the stream as bare data without a reference, so they go first: nothing
    // the element emits while being torn down can reach a stream in dispose.
    g_signal_handlers_disconnect_by_data(stream->element, stream);
    // The picture lets go of the sink's content before the sink goes.
    zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(stream->element), nullptr);
  }
  g_clear_object(&stream->content);
  g_clear_object(&stream->sink);
  if (stream->element) {
    // Destroying takes the actor out of its parent even if others still hold references; the
    // stream's own reference keeps the pointer valid until it is cleared.
    clutter_actor_destroy(stream->element);
    g_clear_object(&stream->element);
  }
  G_OBJECT_CLASS(zunaui_video_stream_parent_class)->dispose(object);
}

static void zunaui_video_stream_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  switch (id) {
  case PROP_ORIGIN:
    ZUNAUI_VIDEO_STREAM(object)->init_origin = static_cast<gint>(g_value_get_uint(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_video_stream_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  ZunauiVideoStream *stream = ZUNAUI_VIDEO_STREAM(object);
  switch (id) {
  case PROP_ORIGIN:
    // Goes through the getter, so the property and the C function give the same answer.
    g_value_set_uint(value, zunaui_video_stream_get_origin(stream));
    break;
  case PROP_ELEMENT:
    // The value takes its own reference; after dispose it holds NULL.
    g_value_set_object(value, stream->element);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_video_stream_class_init(ZunauiVideoStreamClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zunaui_video_stream_constructed;
  object_class->dispose = zunaui_video_stream_dispose;
  object_class->set_property = zunaui_video_stream_set_property;
  object_class->get_property = zunaui_video_stream_get_property;

  props[PROP_ORIGIN] = g_param_spec_uint(
      "origin", "Origin", "Where the stream originates from", 0, ZUNAUI_VIDEO_ORIGIN_COUNT - 1, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  props[PROP_ELEMENT] =
      g_param_spec_object("element", "Element", "UI Video element", CLUTTER_TYPE_ACTOR,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);

  GType type = G_TYPE_FROM_CLASS(klass);
  // Neither signal has an accumulator or a class handler, so with several handlers connected the
  // last one to run gives the answer.
  signals[SIGNAL_SET_WEIGHT] =
      g_signal_new("set-weight", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   zunaui_marshal_generic, G_TYPE_BOOLEAN, 1, G_TYPE_FLOAT);
  signals[SIGNAL_SET_QUALITY] =
      g_signal_new("set-quality", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   zunaui_marshal_generic, G_TYPE_BOOLEAN, 1, G_TYPE_FLOAT);
}

static void zunaui_video_stream_init(ZunauiVideoStream *stream)
{
  // Deliberately one past the last valid origin, so that a stream whose origin was never accepted
  // is caught in constructed. Quality needs no line here: GObject zero-fills new instances.
  stream->init_origin = ZUNAUI_VIDEO_ORIGIN_COUNT;
}

ZunauiVideoStream *zunaui_video_stream_new(ZunauiVideoOrigin origin)
{
  return ZUNAUI_VIDEO_STREAM(g_object_new(ZUNAUI_TYPE_VIDEO_STREAM, "origin", origin, nullptr));
}

ZunauiVideoOrigin zunaui_video_stream_get_origin(ZunauiVideoStream *stream)
{
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_STREAM(stream), 0);
  // The element is the authority while it exists; after dispose the origin given at construction
  // still answers.
  if (stream->element)
    return zunaui_video_element_get_origin(ZUNAUI_VIDEO_ELEMENT(stream->element));
  return static_cast<ZunauiVideoOrigin>(stream->init_origin);
}

ClutterActor *zunaui_video_stream_get_element(ZunauiVideoStream *stream)
{
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_STREAM(stream), nullptr);
  return stream->element;
}

gfloat zunaui_video_stream_get_quality(ZunauiVideoStream *stream)
{
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_STREAM(stream), 0);
  return stream->quality;
}

GstElement *zunaui_video_stream_create_sink(ZunauiVideoStream *stream)
{
  g_return_val_if_fail(ZUNAUI_IS_VIDEO_STREAM(stream), nullptr);
  ClutterActor *texture = nullptr;
  // Only checks that the element has its picture actor. g_object_get returns a new reference, so
  // it is given back at once and the pointer is not used afterwards.
  g_object_get(stream->element, "texture", &texture, nullptr);
  g_assert(texture);
  g_object_unref(texture);
  // The sink stays set until dispose, so a second call on the same stream aborts instead of
  // replacing a sink in use.
  g_assert(stream->sink == NULL);
  // clutter-gst starts with the first picture, not with the UI: its start-up keeps a block
  // for the process's life that a UI without video need not carry.
  static gsize started = 0;
  // Shared by all streams: the first caller does the start-up, and any concurrent caller waits for
  // it. A failure is also recorded as done, so it is warned about once and not tried again.
  if (g_once_init_enter(&started)) {
    if (clutter_gst_init(nullptr, nullptr) != CLUTTER_INIT_SUCCESS)
      g_warning("clutter-gst did not start: video pictures may stay empty");
    g_once_init_leave(&started, 1);
  }
  ClutterGstVideoSink *sink = clutter_gst_video_sink_new();
  // Sinking the floating reference makes it the stream's own, which dispose releases.
  stream->sink = GST_ELEMENT(gst_object_ref_sink(sink));
  // A sink stopped while its last report is still queued announces a frame or overlays it no
  // longer has, and the content would copy nothing (a critical): such a report is dropped.
  g_signal_connect(sink, "new-frame", G_CALLBACK(drop_empty_frame), nullptr);
  g_signal_connect(sink, "new-overlays", G_CALLBACK(drop_empty_overlays), nullptr);
  // The content paints the sink's frames on the picture and reports their size.
  stream->content = clutter_gst_content_new_with_sink(sink);
  zunaui_video_element_set_content(ZUNAUI_VIDEO_ELEMENT(stream->element), stream->content);
  // A second reference for the caller, who may drop it at any time without taking the sink from
  // the stream.
  return GST_ELEMENT(gst_object_ref(stream->sink));
}

void zunaui_video_stream_set_participant(ZunauiVideoStream *stream, const gchar *name,
                                         const gchar *address)
{
  g_return_if_fail(ZUNAUI_IS_VIDEO_STREAM(stream));
  // Both texts live in the element, the stream keeps no copy; the calls therefore belong before
  // dispose.
  ZunauiVideoElement *element = ZUNAUI_VIDEO_ELEMENT(stream->element);
  zunaui_video_element_set_display_name(element, name);
  zunaui_video_element_set_display_uri(element, address);
}

void zunaui_video_stream_set_simulcast(ZunauiVideoStream *stream, gboolean simulcast)
{
  g_return_if_fail(ZUNAUI_IS_VIDEO_STREAM(stream));
  // Changes the element's control only; a quality accepted earlier keeps its value when simulcast
  // is switched off.
  zunaui_video_element_set_quality_control(ZUNAUI_VIDEO_ELEMENT(stream->element), simulcast);
}
