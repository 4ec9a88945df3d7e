// The program's renderer factory. The framework asks it on its own threads; the stream and its
// renderer are built on the main thread (inline when the request comes from there) while the
// asking thread waits. Once the conference window is gone, video requests get no renderer.

#include "zuna-video-renderer-factory.h"

#include <atomic>
#include <functional>

#include "zuna-video-renderer.h"

// The framework calls create for each renderer it needs. Requests that are not for video go
// straight to the parent interface; a video request is carried to the main thread, where a stream
// is made by stream_factory and wrapped in a renderer. Back on the asking thread,
// "renderer-created" announces the stream id and renderer before the framework receives the
// result. The stream factory can be replaced at any time under the lock, but it has to be set
// before the first video request. Shutdown is a separate one-way flag.
struct _ZunaVideoRendererFactory {
  KezDefaultRendererFactory parent_instance;

  GMutex lock; // guards the stream factory: set on the main thread, read by framework threads
  ZunauiVideoStreamFactory *stream_factory;
  std::atomic<bool> shut_down;
};

static void zuna_video_renderer_factory_iface_init(KezRendererFactoryInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunaVideoRendererFactory, zuna_video_renderer_factory,
                        KEZ_TYPE_DEFAULT_RENDERER_FACTORY,
                        G_IMPLEMENT_INTERFACE(KEZ_TYPE_RENDERER_FACTORY,
                                              zuna_video_renderer_factory_iface_init))

enum { PROP_0, PROP_VIDEO_STREAM_FACTORY, N_PROPS };
enum { SIGNAL_RENDERER_CREATED, N_SIGNALS };
static GParamSpec *props[N_PROPS];
static guint signals[N_SIGNALS];
// Filled in when the interface is initialised; create needs it to reach the default factory's
// implementation, which this class overrides.
static KezRendererFactoryInterface *parent_iface;

// Origin (0 local, 1 remote) and session type (0 main, 1 presentation) make the stage origin.
static ZunauiVideoOrigin video_origin(gint origin, gint session_type)
{
  // The origin supplies the 2 and the session type the 1: local main is 0, local presentation 1,
  // remote main 2 and remote presentation 3. Any nonzero input counts as 1.
  return static_cast<ZunauiVideoOrigin>((origin ? 2 : 0) + (session_type ? 1 : 0));
}

static KezRenderer *create(KezRendererFactory *factory, KezRendererInfo *renderer_info)
{
  if (!factory) {
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, "factory != NULL");
    return nullptr;
  }
  if (!renderer_info) {
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__,
               "renderer_info != NULL");
    return nullptr;
  }
  // Tested before the shutdown flag, so audio and other renderers are still made after the window
  // has closed.
  if (!kez_renderer_info_is_media_type(renderer_info, "video"))
    return parent_iface->create(factory, renderer_info);

  ZunaVideoRendererFactory *self = ZUNA_VIDEO_RENDERER_FACTORY(factory);
  gint stream_id = 0;
  g_object_get(renderer_info, "stream-id", &stream_id, nullptr);
  // Spares the trip to the main thread once the window is gone. Shutdown may still come just after
  // this test, which is why the result of that trip is checked as well.
  if (self->shut_down.load()) {
    g_warning("The conference window is closed: no video renderer for stream %d", stream_id);
    return nullptr;
  }

  ZunaVideoRenderer *ret = nullptr;
  // The lambda captures this function's locals by reference. That works only because the call is
  // synchronous; an asynchronous one would write into a stack frame that has gone.
  const gboolean ran = zuna_run_on_main_thread([&] {
    gint origin = 0, session_type = 0;
    g_object_get(renderer_info, "origin", &origin, "session-type", &session_type, nullptr);
    g_mutex_lock(&self->lock);
    // Holding a reference of our own lets the lock go before the stream is built, even if the
    // property is replaced in the meantime.
    ZunauiVideoStreamFactory *streams =
        self->stream_factory ? ZUNAUI_VIDEO_STREAM_FACTORY(g_object_ref(self->stream_factory))
                             : nullptr;
    g_mutex_unlock(&self->lock);
    // A video request that arrives while "video-stream-factory" is still NULL fails this
    // assertion.
    g_assert(streams);
    ZunauiVideoStream *stream = zunaui_video_stream_factory_create_video_stream(
        streams, video_origin(origin, session_type));
    g_object_unref(streams);
    g_assert(stream);
    ret = zuna_video_renderer_new(stream);
    // The renderer took its own reference through its "video-stream" property, so the one from
    // creation is dropped here.
    g_object_unref(stream);
    g_assert(ret);
  });
  // When the function could not be run on the main thread, ret is still NULL and there is nothing
  // to release.
  if (!ran) {
    g_warning("The conference window is closed: no video renderer for stream %d", stream_id);
    return nullptr;
  }
  // The renderer keeps only a weak reference to the factory, which it uses to refuse sink branches
  // after shutdown. It is set before the signal, so handlers see a renderer that already knows its
  // factory.
  zuna_video_renderer_set_factory(ret, G_OBJECT(self));
  // Emitted on the asking thread, so handlers must cope with threads other than the main one. They
  // run before create returns, so a stream is registered by the time the framework gets its
  // renderer.
  g_signal_emit(self, signals[SIGNAL_RENDERER_CREATED], 0, static_cast<guint>(stream_id), ret);
  return KEZ_RENDERER(ret);
}

static void zuna_video_renderer_factory_iface_init(KezRendererFactoryInterface *iface)
{
  // The vtable of the parent class is looked up here, and create in this class's own vtable is
  // then replaced; the parent's copy is not changed.
  parent_iface = static_cast<KezRendererFactoryInterface *>(g_type_interface_peek_parent(iface));
  iface->create = create;
}

static void zuna_video_renderer_factory_finalize(GObject *object)
{
  ZunaVideoRendererFactory *self = ZUNA_VIDEO_RENDERER_FACTORY(object);
  g_clear_object(&self->stream_factory);
  g_mutex_clear(&self->lock);
  // GObject frees instance memory without running C++ destructors, so this pairs by hand with the
  // placement new in init.
  self->shut_down.~atomic();
  G_OBJECT_CLASS(zuna_video_renderer_factory_parent_class)->finalize(object);
}

static void zuna_video_renderer_factory_set_property(GObject *object, guint id, const GValue *value,
                                                     GParamSpec *pspec)
{
  ZunaVideoRendererFactory *self = ZUNA_VIDEO_RENDERER_FACTORY(object);
  switch (id) {
  case PROP_VIDEO_STREAM_FACTORY: {
    auto *factory = static_cast<ZunauiVideoStreamFactory *>(g_value_dup_object(value));
    g_mutex_lock(&self->lock);
    // Only the pointers are exchanged under the lock. The old factory is released after unlocking,
    // because dropping its last reference would run its disposal code with the lock held.
    ZunauiVideoStreamFactory *previous = self->stream_factory;
    self->stream_factory = factory;
    g_mutex_unlock(&self->lock);
    if (previous)
      g_object_unref(previous);
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_video_renderer_factory_get_property(GObject *object, guint id, GValue *value,
                                                     GParamSpec *pspec)
{
  ZunaVideoRendererFactory *self = ZUNA_VIDEO_RENDERER_FACTORY(object);
  switch (id) {
  case PROP_VIDEO_STREAM_FACTORY:
    g_mutex_lock(&self->lock);
    // g_value_set_object takes a reference for the value, and doing so under the lock keeps a
    // concurrent set from freeing the factory first.
    g_value_set_object(value, self->stream_factory);
    g_mutex_unlock(&self->lock);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_video_renderer_factory_class_init(ZunaVideoRendererFactoryClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = zuna_video_renderer_factory_finalize;
  object_class->set_property = zuna_video_renderer_factory_set_property;
  object_class->get_property = zuna_video_renderer_factory_get_property;
  props[PROP_VIDEO_STREAM_FACTORY] = g_param_spec_object(
      "video-stream-factory", "Video stream factory",
      "The factory which will create video stream objects", ZUNAUI_TYPE_VIDEO_STREAM_FACTORY,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
  // The renderer travels as a plain pointer, so the signal takes no reference to it; a handler
  // that wants to keep it must take its own.
  signals[SIGNAL_RENDERER_CREATED] =
      g_signal_new("renderer-created", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_POINTER);
}

static void zuna_video_renderer_factory_init(ZunaVideoRendererFactory *self)
{
  g_mutex_init(&self->lock);
  new (&self->shut_down) std::atomic<bool>(false);
}

ZunaVideoRendererFactory *zuna_video_renderer_factory_new(ZunauiVideoStreamFactory *stream_factory)
{
  return ZUNA_VIDEO_RENDERER_FACTORY(g_object_new(ZUNA_TYPE_VIDEO_RENDERER_FACTORY,
                                                  "video-stream-factory", stream_factory, nullptr));
}

void zuna_video_renderer_factory_shutdown(ZunaVideoRendererFactory *factory)
{
  g_return_if_fail(ZUNA_IS_VIDEO_RENDERER_FACTORY(factory));
  // Nothing sets the flag back to false, so repeated calls change nothing. Renderers that already
  // exist are not stopped here.
  factory->shut_down.store(true);
}

gboolean zuna_video_renderer_factory_is_shut_down(ZunaVideoRendererFactory *factory)
{
  // An invalid factory is reported as shut down, so a caller refuses the request instead of going
  // on.
  g_return_val_if_fail(ZUNA_IS_VIDEO_RENDERER_FACTORY(factory), TRUE);
  return factory->shut_down.load();
}
