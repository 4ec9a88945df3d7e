// The stream manager: every video renderer the factory makes is registered under its stream
// id; the stage's weight and quality requests for a stream go to the attached call's stream
// manager. Registration runs on framework threads, stream signals and disposal on the main
// thread, so the table has a lock of its own.

#include "zuna-stream-manager.h"

#include <map>

#include "zuna-video-renderer.h"

// Streams come in through the factory's "renderer-created" signal, which on_renderer_created turns
// into table entries, and leave when they are disposed of, when another stream takes their id, or
// when the manager is disposed of. In the other direction a stream's "set-weight" or "set-quality"
// signal goes through find, which turns the stream pointer back into its id and hands out the
// attached call manager. Both paths share the table and conf_stream_mgr. Attach and detach change
// only conf_stream_mgr, so registered streams stay listed from one call to the next.
struct _ZunaStreamManager {
  GObject parent_instance;

  ZunaVideoRendererFactory *video_renderer_factory; // one reference
  gulong renderer_created_handler;
  GMutex lock;                                  // guards the two below
  KezConferenceStreamManager *conf_stream_mgr;  // one reference, or NULL
  std::map<gint, ZunauiVideoStream *> *streams; // no references: each stream is watched weakly
};

G_DEFINE_TYPE(ZunaStreamManager, zuna_stream_manager, G_TYPE_OBJECT)

enum { PROP_0, PROP_VIDEO_RENDERER_FACTORY, N_PROPS };
static GParamSpec *props[N_PROPS];

// The text is only printed, in the form of GLib's own failed checks; the condition has to be
// tested before the macro is used. With no further argument it expands to a plain return, which
// suits void functions.
#define REFUSE(text, ...)                                                                          \
  do {                                                                                             \
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, text);               \
    return __VA_ARGS__;                                                                            \
  } while (0)

// Forgets every entry of a stream that is going away. Only entries that still name it: a
// stream id taken over by a newer stream keeps the newer one.
static void on_stream_finalized(gpointer data, GObject *gone)
{
  // GObject calls this while the stream is being disposed of, so the pointer is only compared and
  // never used as an object. The loop goes through the whole table because one stream may be
  // listed under several ids.
  ZunaStreamManager *self = ZUNA_STREAM_MANAGER(data);
  g_mutex_lock(&self->lock);
  for (auto it = self->streams->begin(); it != self->streams->end();)
    it = it->second == reinterpret_cast<ZunauiVideoStream *>(gone) ? self->streams->erase(it)
                                                                   : std::next(it);
  g_mutex_unlock(&self->lock);
}

// The attached stream manager and the stream's id (-1 when the stream is not registered), with
// a reference to the manager for the caller.
static KezConferenceStreamManager *find(ZunaStreamManager *self, ZunauiVideoStream *stream,
                                        gint *stream_id)
{
  *stream_id = -1;
  g_mutex_lock(&self->lock);
  bool found = false;
  // The table is keyed by id, so finding a stream means walking it. The map is ordered, so a
  // stream listed under ids 3 and 7 is reported as 3.
  for (const auto &[id, s] : *self->streams)
    if (s == stream) {
      *stream_id = id;
      found = true;
      break;
    }
  // The reference is taken under the lock, so a detach on another thread cannot free the manager
  // while the caller is still using it. The result is also NULL when the stream is registered but
  // no call is attached.
  KezConferenceStreamManager *mgr =
      found && self->conf_stream_mgr
          ? KEZ_CONFERENCE_STREAM_MANAGER(g_object_ref(self->conf_stream_mgr))
          : nullptr;
  g_mutex_unlock(&self->lock);
  return mgr;
}

// Runs when a stream emits "set-weight". FALSE tells the emitter that the weight was not applied,
// which includes the case where no call is attached; the request is not kept for a later attach.
static gboolean on_set_weight(ZunauiVideoStream *stream, gfloat weight, gpointer data)
{
  gint id;
  KezConferenceStreamManager *mgr = find(ZUNA_STREAM_MANAGER(data), stream, &id);
  if (!mgr)
    return FALSE;
  // The call is made without our lock, on the reference that find returned, so the table stays
  // available to other threads meanwhile.
  gboolean applied = kez_conference_stream_manager_set_stream_weight(mgr, id, weight);
  g_object_unref(mgr);
  return applied;
}

// Works as on_set_weight does, for the quality value: nothing is stored, and without an attached
// call the answer is FALSE.
static gboolean on_set_quality(ZunauiVideoStream *stream, gfloat quality, gpointer data)
{
  gint id;
  KezConferenceStreamManager *mgr = find(ZUNA_STREAM_MANAGER(data), stream, &id);
  if (!mgr)
    return FALSE;
  gboolean applied = kez_conference_stream_manager_set_stream_quality(mgr, id, quality);
  g_object_unref(mgr);
  return applied;
}

static void on_renderer_created(ZunaVideoRendererFactory *, guint stream_id, gpointer renderer,
                                gpointer data)
{
  ZunaStreamManager *self = ZUNA_STREAM_MANAGER(data);
  ZunauiVideoStream *stream = nullptr;
  // g_object_get returns a new reference, which keeps the stream alive until the end of this
  // function.
  g_object_get(renderer, "video-stream", &stream, nullptr);
  if (!stream)
    REFUSE("stream");
  // The watch is set up before the stream enters the table, so no entry is ever visible without
  // it.
  g_object_weak_ref(G_OBJECT(stream), on_stream_finalized, self);
  g_signal_connect(stream, "set-weight", G_CALLBACK(on_set_weight), self);
  g_signal_connect(stream, "set-quality", G_CALLBACK(on_set_quality), self);
  g_mutex_lock(&self->lock);
  // For a new id, operator[] inserts a null entry, so nothing counts as replaced. If id 5 held
  // stream A and B now arrives under 5, A is the replaced one; should A also be listed under 7,
  // the loop below clears replaced and A stays connected.
  ZunauiVideoStream *&entry = (*self->streams)[static_cast<gint>(stream_id)];
  ZunauiVideoStream *replaced = entry != stream ? entry : nullptr;
  entry = stream;
  for (const auto &[id, s] : *self->streams)
    if (s == replaced)
      replaced = nullptr; // still listed under another id
  g_mutex_unlock(&self->lock);
  // A stream no longer listed is no longer watched: it must not call back into us later.
  if (replaced) {
    g_object_weak_unref(G_OBJECT(replaced), on_stream_finalized, self);
    g_signal_handlers_disconnect_by_data(replaced, self);
  }
  g_object_unref(stream); // the renderer keeps it
}

static void zuna_stream_manager_constructed(GObject *object)
{
  G_OBJECT_CLASS(zuna_stream_manager_parent_class)->constructed(object);
  // Construct properties are already set by the time constructed runs, so a manager created with a
  // NULL factory stops here.
  g_assert(ZUNA_STREAM_MANAGER(object)->video_renderer_factory != NULL);
}

static void zuna_stream_manager_dispose(GObject *object)
{
  ZunaStreamManager *self = ZUNA_STREAM_MANAGER(object);
  // GObject may run dispose more than once. The zeroed handler id, the emptied table and the
  // cleared pointers turn a second run into a no-op.
  if (self->renderer_created_handler) {
    g_signal_handler_disconnect(self->video_renderer_factory, self->renderer_created_handler);
    self->renderer_created_handler = 0;
  }
  // Streams outliving the manager must not call back into it.
  g_mutex_lock(&self->lock);
  std::map<gint, ZunauiVideoStream *> streams;
  // The swap leaves an empty but valid map behind, so a lookup after dispose finds nothing instead
  // of a dangling stream. The streams are then unhooked from the local copy without holding the
  // lock.
  streams.swap(*self->streams);
  g_mutex_unlock(&self->lock);
  for (const auto &[id, stream] : streams) {
    g_object_weak_unref(G_OBJECT(stream), on_stream_finalized, self);
    g_signal_handlers_disconnect_by_data(stream, self);
  }
  g_clear_object(&self->conf_stream_mgr);
  g_clear_object(&self->video_renderer_factory);
  G_OBJECT_CLASS(zuna_stream_manager_parent_class)->dispose(object);
}

static void zuna_stream_manager_finalize(GObject *object)
{
  ZunaStreamManager *self = ZUNA_STREAM_MANAGER(object);
  // The map and the mutex last until finalize because functions may still be called on the object
  // between dispose and its last unref.
  delete self->streams;
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(zuna_stream_manager_parent_class)->finalize(object);
}

static void zuna_stream_manager_set_property(GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  ZunaStreamManager *self = ZUNA_STREAM_MANAGER(object);
  switch (id) {
  case PROP_VIDEO_RENDERER_FACTORY:
    g_assert(self->video_renderer_factory == NULL);
    // g_value_dup_object takes the reference that dispose gives back. A NULL value is let through
    // here and caught in constructed.
    self->video_renderer_factory = ZUNA_VIDEO_RENDERER_FACTORY(g_value_dup_object(value));
    if (self->video_renderer_factory)
      self->renderer_created_handler = g_signal_connect(
          self->video_renderer_factory, "renderer-created", G_CALLBACK(on_renderer_created), self);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_stream_manager_get_property(GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  switch (id) {
  case PROP_VIDEO_RENDERER_FACTORY:
    g_value_set_object(value, ZUNA_STREAM_MANAGER(object)->video_renderer_factory);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zuna_stream_manager_class_init(ZunaStreamManagerClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zuna_stream_manager_constructed;
  object_class->dispose = zuna_stream_manager_dispose;
  object_class->finalize = zuna_stream_manager_finalize;
  object_class->set_property = zuna_stream_manager_set_property;
  object_class->get_property = zuna_stream_manager_get_property;
  props[PROP_VIDEO_RENDERER_FACTORY] = g_param_spec_object(
      "video-renderer-factory", "Video renderer factory",
      "The factory which will create video stream objects", ZUNA_TYPE_VIDEO_RENDERER_FACTORY,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zuna_stream_manager_init(ZunaStreamManager *self)
{
  g_mutex_init(&self->lock);
  self->streams = new std::map<gint, ZunauiVideoStream *>;
}

ZunaStreamManager *zuna_stream_manager_new(ZunaVideoRendererFactory *factory)
{
  return ZUNA_STREAM_MANAGER(
      g_object_new(ZUNA_TYPE_STREAM_MANAGER, "video-renderer-factory", factory, nullptr));
}

void zuna_stream_manager_attach(ZunaStreamManager *manager,
                                KezConferenceStreamManager *conf_stream_mgr)
{
  g_return_if_fail(ZUNA_IS_STREAM_MANAGER(manager));
  g_mutex_lock(&manager->lock);
  // Test and assignment happen under one lock, so of two simultaneous attaches only one can
  // succeed. Attaching the same manager twice is refused as well, while NULL with nothing attached
  // does nothing.
  const bool attached = manager->conf_stream_mgr != nullptr;
  if (!attached && conf_stream_mgr)
    manager->conf_stream_mgr = KEZ_CONFERENCE_STREAM_MANAGER(g_object_ref(conf_stream_mgr));
  g_mutex_unlock(&manager->lock);
  if (attached)
    REFUSE("priv->conf_stream_mgr == NULL");
}

void zuna_stream_manager_detach(ZunaStreamManager *manager,
                                KezConferenceStreamManager *conf_stream_mgr)
{
  g_return_if_fail(ZUNA_IS_STREAM_MANAGER(manager));
  g_mutex_lock(&manager->lock);
  KezConferenceStreamManager *released = nullptr;
  // Only the manager that is attached can be detached; any other pointer leaves the current one in
  // place and is refused. NULL is refused too, even when nothing is attached.
  if (manager->conf_stream_mgr == conf_stream_mgr) {
    released = manager->conf_stream_mgr;
    manager->conf_stream_mgr = nullptr;
  }
  g_mutex_unlock(&manager->lock);
  if (!released)
    REFUSE("priv->conf_stream_mgr == conf_stream_mgr");
  // Released after unlocking, since dropping a last reference runs the object's disposal code. A
  // request already under way holds its own reference from find.
  g_object_unref(released);
}

ZunauiVideoStream *zuna_stream_manager_get_stream(ZunaStreamManager *manager, gint stream_id)
{
  g_return_val_if_fail(ZUNA_IS_STREAM_MANAGER(manager), nullptr);
  g_mutex_lock(&manager->lock);
  auto it = manager->streams->find(stream_id);
  // The caller's reference is taken before the lock is released, so the entry cannot be removed
  // between the lookup and the ref.
  ZunauiVideoStream *stream =
      it != manager->streams->end() ? ZUNAUI_VIDEO_STREAM(g_object_ref(it->second)) : nullptr;
  g_mutex_unlock(&manager->lock);
  return stream;
}
