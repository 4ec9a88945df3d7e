// ruxdec_h264simulcastbin: the RTP streams of one simulcast source in, one decoded stream out;
// the application picks the resolution shown.
#include <cstdio>

#include "gstruxh264fractal-marshal.h"
#include "gstruxh264fractal.h"
#include "ruxcontainers.h"

GST_DEBUG_CATEGORY_STATIC(rux_simulcast_dec_bin_debug);
#define GST_CAT_DEFAULT rux_simulcast_dec_bin_debug

namespace
{

// Request template: a sink pad exists only after rux_h264_simulcast_dec_bin_request_new_pad has
// made it, and that function accepts no template but this one.
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink_%u", GST_PAD_SINK, GST_PAD_REQUEST,
    GST_STATIC_CAPS("application/x-rtp, media = (string) \"video\", payload = (int) [96, 127], "
                    "clock-rate = (int) 90000, encoding-name = (string) \"H264\""));
// Always present: the init function creates this pad as a ghost of the selector's output, so
// downstream stays linked to the same pad whichever container is active.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw,format = (string) I420,width = (int) [ 16, MAX ],"
                    "height = (int) [ 16, MAX ],framerate = (fraction) [ 0, MAX ]"));

// The first two are actions the application emits to steer the bin; the other three are
// notifications the bin emits.
enum {
  SIGNAL_REQUEST_DECODER,
  SIGNAL_SET_SINK_PAD_GROUP,
  SIGNAL_SPATIAL_DECODER_ADDED,
  SIGNAL_TEMPORAL_TO_SPATIAL_LINK,
  SIGNAL_SPATIAL_DECODER_REMOVED,
  LAST_SIGNAL
};

// PROP_0 only takes up the value 0, since GObject property ids must start at 1.
enum { PROP_0, PROP_USE_SINK_PAD_MAP };

// Filled in by class_init, so the ids are valid before any instance exists.
guint signals[LAST_SIGNAL];

} // namespace

typedef struct _RuxH264SimulcastDecBin RuxH264SimulcastDecBin;
typedef struct _RuxH264SimulcastDecBinClass RuxH264SimulcastDecBinClass;

// The two slots are the default handlers of the action signals: class_init registers their
// offsets, so emitting "request-decoder" ends up in request_resolution.
struct _RuxH264SimulcastDecBinClass {
  GstBinClass parent_class;
  void (*request_resolution)(RuxH264SimulcastDecBin *bin, RuxSpatialContainer *container);
  void (*set_sink_pad_group)(RuxH264SimulcastDecBin *bin, guint sink_id, guint group_id);
};

struct _RuxH264SimulcastDecBin {
  GstBin parent;
  // Guards the tables and active_container while pads are requested or released and actions
  // handled. GMutex is not recursive, so no signal may be emitted while it is held.
  GMutex lock;
  // Sink id to group id, both packed into the pointers, so there is nothing to free per entry. An
  // entry may be written before its sink pad exists.
  GHashTable *sink_pad_map;
  // FALSE gives every newly requested sink a group of its own; TRUE takes the group from
  // sink_pad_map.
  gboolean use_sink_pad_map;
  GstElement *selector;
  // Group id to container; the table owns one reference to each.
  GHashTable *spatial_containers;
  // Borrowed, without a reference: either NULL or a container held by spatial_containers, so it
  // must be cleared when that entry goes.
  RuxSpatialContainer *active_container;
  // Sink id to container; the table owns one reference to each.
  GHashTable *temporal_containers;
};

#define RUX_TYPE_H264_SIMULCAST_DEC_BIN (rux_h264_simulcast_dec_bin_get_type())
#define RUX_H264_SIMULCAST_DEC_BIN(obj)                                                            \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_H264_SIMULCAST_DEC_BIN, RuxH264SimulcastDecBin))
#define RUX_IS_H264_SIMULCAST_DEC_BIN(obj)                                                         \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), RUX_TYPE_H264_SIMULCAST_DEC_BIN))

// Declares the static init and class_init functions at file scope, so their definitions below must
// stay outside the anonymous namespace. It also provides the parent_class pointer through which
// dispose and finalize chain up.
G_DEFINE_TYPE(RuxH264SimulcastDecBin, rux_h264_simulcast_dec_bin, GST_TYPE_BIN)

namespace
{

// Returns the lowest id from 1 upwards that is not a key: with 1, 2 and 4 in the table it gives 3.
// Id 0 is never handed out here, though a caller may still ask for "sink_0". The caller holds the
// lock, so the id stays free until it is inserted.
guint rux_h264_simulcast_dec_bin_first_free_id(GHashTable *table)
{
  guint id = 1;
  while (g_hash_table_contains(table, GUINT_TO_POINTER(id)))
    id++;
  return id;
}

// Called with the lock held.
gboolean rux_h264_simulcast_dec_bin_set_active_spatial_container(RuxH264SimulcastDecBin *bin,
                                                                 RuxSpatialContainer *container)
{
  g_return_val_if_fail(bin, FALSE);
  g_return_val_if_fail(container, FALSE);
  // Without this early return, the same container would be activated and then deactivated below,
  // leaving the active one switched off.
  if (bin->active_container == container)
    return TRUE;
  // The new container is activated before the old one is deactivated; active_container changes
  // only after both calls.
  rux_spatial_container_activate(container);
  if (bin->active_container)
    rux_spatial_container_deactivate(bin->active_container);
  bin->active_container = container;
  return TRUE;
}

// Called with the lock held.
RuxSpatialContainer *
rux_h264_simulcast_dec_bin_create_spatial_container(RuxH264SimulcastDecBin *bin, guint group,
                                                    gboolean *created)
{
  // Sinks of the same group share one container: if sinks 1 and 2 both map to group 5, the first
  // call creates it and the second finds it, with *created FALSE. The returned pointer is borrowed
  // from the table.
  auto *c = static_cast<RuxSpatialContainer *>(
      g_hash_table_lookup(bin->spatial_containers, GUINT_TO_POINTER(group)));
  *created = FALSE;
  if (c)
    return c;
  *created = TRUE;
  c = rux_spatial_container_new("rux_h264temporalfunnel", "ruxdec_h264b");
  rux_spatial_container_setup_elements(c, GST_BIN(bin), bin->selector);
  // No extra reference is taken: the table takes over the one from creation and drops it through
  // its destroy function.
  g_hash_table_insert(bin->spatial_containers, GUINT_TO_POINTER(group), c);
  // The first container is shown without the application asking. The same happens to the next one
  // created after the active container was removed; otherwise a new container waits for
  // "request-decoder".
  if (!bin->active_container)
    rux_h264_simulcast_dec_bin_set_active_spatial_container(bin, c);
  return c;
}

// Called with the lock held; NULL when the sink id is taken.
RuxTemporalContainer *
rux_h264_simulcast_dec_bin_create_temporal_container(RuxH264SimulcastDecBin *bin, guint sink_id)
{
  // Inserting under a key in use would make the table unref the container already there, so a
  // taken id is refused instead.
  if (g_hash_table_contains(bin->temporal_containers, GUINT_TO_POINTER(sink_id)))
    return nullptr;
  RuxTemporalContainer *t = rux_temporal_container_new();
  g_hash_table_insert(bin->temporal_containers, GUINT_TO_POINTER(sink_id), t);
  return t;
}

// Called with the lock held; the table keeps the reference.
RuxTemporalContainer *
rux_h264_simulcast_dec_bin_find_temporal_container(RuxH264SimulcastDecBin *bin, GstPad *pad)
{
  // The table is keyed by sink id, but a release supplies only the pad, so each container is asked
  // whether the pad is its own. NULL means none claimed it.
  RuxTemporalContainer *t = nullptr;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, bin->temporal_containers);
  while (g_hash_table_iter_next(&it, &key, &value))
    if (rux_temporal_container_has_pad(RUX_TEMPORAL_CONTAINER(value), pad))
      t = RUX_TEMPORAL_CONTAINER(value);
  return t;
}

// Call without the lock: a handler may emit "request-decoder" or "set-sink-pad-group" straight
// away, and both take it. The added signal goes out before the link signal, so listeners learn of
// a container before a sink is reported on it.
void announce(RuxH264SimulcastDecBin *bin, guint sink_id, guint group, RuxSpatialContainer *c,
              gboolean created, gboolean linked)
{
  if (created)
    g_signal_emit(bin, signals[SIGNAL_SPATIAL_DECODER_ADDED], 0, group, c);
  if (linked)
    g_signal_emit(bin, signals[SIGNAL_TEMPORAL_TO_SPATIAL_LINK], 0, sink_id, group, c);
}

// Creates the sink's temporal container and ghost pad under the lock, picks a group, links the two
// containers, then unlocks and announces the result. Returns NULL for a foreign template or a
// taken id.
GstPad *rux_h264_simulcast_dec_bin_request_new_pad(GstElement *element, GstPadTemplate *templ,
                                                   const gchar *name, const GstCaps *)
{
  g_return_val_if_fail(RUX_IS_H264_SIMULCAST_DEC_BIN(element), nullptr);
  g_return_val_if_fail(templ != NULL, nullptr);
  RuxH264SimulcastDecBin *bin = RUX_H264_SIMULCAST_DEC_BIN(element);
  g_mutex_lock(&bin->lock);
  // Compared by pointer, so the "src" template is refused as well.
  if (templ != gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), "sink_%u")) {
    g_mutex_unlock(&bin->lock);
    g_warning("ruxdec_h264simulcastdecbin: this is not our template");
    return nullptr;
  }
  guint sink_id;
  // "sink_7" yields id 7; a missing name, or one without a number in that place, gets the lowest
  // free id.
  if (!name || sscanf(name, "sink_%u", &sink_id) != 1)
    sink_id = rux_h264_simulcast_dec_bin_first_free_id(bin->temporal_containers);
  GST_DEBUG_OBJECT(bin, "Trying to request a sink pad with id %d", sink_id);
  RuxTemporalContainer *t = rux_h264_simulcast_dec_bin_create_temporal_container(bin, sink_id);
  if (!t) {
    g_mutex_unlock(&bin->lock);
    GST_WARNING_OBJECT(bin, "The sink id %u is taken", sink_id);
    return nullptr;
  }
  gchar *pad_name = g_strdup_printf("sink_%u", sink_id);
  GstPad *ghost = rux_temporal_container_setup(t, GST_BIN(bin), pad_name);
  g_free(pad_name);
  // Signed and 64 bits wide so that -1 can mean "no group" while every guint, 0 included, remains
  // a valid group.
  gint64 group = -1;
  if (bin->use_sink_pad_map) {
    gpointer value;
    // The extended lookup tells a stored group 0 from a missing entry; a plain lookup returns NULL
    // for both. With no entry, the pad is still returned but stays unlinked until
    // "set-sink-pad-group" names its group.
    if (g_hash_table_lookup_extended(bin->sink_pad_map, GUINT_TO_POINTER(sink_id), nullptr, &value))
      group = GPOINTER_TO_UINT(value);
  } else {
    // A free id is by definition not in the table, so without the map each sink gets a new spatial
    // container: with groups 1 and 2 in use, the next is 3.
    group = rux_h264_simulcast_dec_bin_first_free_id(bin->spatial_containers);
  }
  RuxSpatialContainer *c = nullptr;
  gboolean created = FALSE, linked = FALSE;
  if (group >= 0) {
    c = rux_h264_simulcast_dec_bin_create_spatial_container(bin, static_cast<guint>(group),
                                                            &created);
    linked = rux_temporal_container_link_spatial_container(t, c);
    // Taken while the lock is still held: once it is released, another thread could release the
    // pad and drop the table's reference before the signals are out.
    g_object_ref(c);
  }
  g_mutex_unlock(&bin->lock);
  if (c) {
    announce(bin, sink_id, static_cast<guint>(group), c, created, linked);
    g_object_unref(c);
  }
  return ghost;
}

// Unlinks the pad's temporal container and, when that was the last link, takes the spatial
// container out of the bin and reports it as removed.
void rux_h264_simulcast_dec_bin_release_pad(GstElement *element, GstPad *pad)
{
  g_return_if_fail(RUX_IS_H264_SIMULCAST_DEC_BIN(element));
  g_return_if_fail(GST_IS_GHOST_PAD(pad));
  RuxH264SimulcastDecBin *bin = RUX_H264_SIMULCAST_DEC_BIN(element);
  g_mutex_lock(&bin->lock);
  GST_DEBUG_OBJECT(bin, "Trying to release pad %s:%s", GST_DEBUG_PAD_NAME(pad));
  RuxTemporalContainer *t = rux_h264_simulcast_dec_bin_find_temporal_container(bin, pad);
  if (!t) {
    g_mutex_unlock(&bin->lock);
    g_warning("ruxdec_h264simulcastdecbin: %s:%s is not one of our request pads",
              GST_DEBUG_PAD_NAME(pad));
    return;
  }
  RuxSpatialContainer *c = rux_temporal_container_get_spatial_container(t);
  RuxSpatialContainer *removed = nullptr;
  if (c) {
    // Must come before the count is read, so that this sink no longer counts. With two sinks in a
    // group, releasing the first keeps the container and releasing the second removes it.
    rux_temporal_container_unlink_spatial_container(t);
    if (rux_spatial_container_get_link_count(c) == 0) {
      GHashTableIter it;
      gpointer key, value;
      // The group id is not at hand, so the entry is found by its value.
      g_hash_table_iter_init(&it, bin->spatial_containers);
      while (g_hash_table_iter_next(&it, &key, &value))
        if (value == c) {
          // Stealing skips the table's destroy function, so the reference passes to removed and
          // the container is still alive for the signal handlers.
          g_hash_table_iter_steal(&it);
          removed = c; // the table's reference, dropped below
          break;
        }
      // The bin never names a removed container as active.
      if (removed && bin->active_container == removed)
        bin->active_container = nullptr;
    }
    g_object_unref(c);
  }
  g_mutex_unlock(&bin->lock);
  if (removed) {
    // Emitted after unlocking so that a handler can choose another decoder at once; no replacement
    // is picked here.
    g_signal_emit(bin, signals[SIGNAL_SPATIAL_DECODER_REMOVED], 0, removed);
    g_object_unref(removed);
  }
}

// Default handler of "request-decoder".
void rux_h264_simulcast_dec_bin_request_resolution(RuxH264SimulcastDecBin *bin,
                                                   RuxSpatialContainer *container)
{
  g_return_if_fail(RUX_IS_SPATIAL_CONTAINER(container));
  g_mutex_lock(&bin->lock);
  // Only a container of this bin can be shown.
  bool ours = false;
  // The application may still hold a container that has since been removed. Activating it would
  // leave active_container pointing outside the table, so membership is checked by pointer first.
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, bin->spatial_containers);
  while (g_hash_table_iter_next(&it, &key, &value))
    ours = ours || value == container;
  if (ours)
    rux_h264_simulcast_dec_bin_set_active_spatial_container(bin, container);
  else
    GST_WARNING_OBJECT(bin, "Decoder %p is not one of this bin's", container);
  g_mutex_unlock(&bin->lock);
}

// Default handler of "set-sink-pad-group"; works before or after the pad is requested. Mapping
// sink 3 to group 7 beforehand only records the pair, which a later request for "sink_3" uses if
// use-sink-pad-map is TRUE. If the pad already exists, it is linked at once, whatever the property
// says.
void rux_h264_simulcast_dec_bin_set_sink_pad_group(RuxH264SimulcastDecBin *bin, guint sink_id,
                                                   guint group)
{
  g_return_if_fail(RUX_IS_H264_SIMULCAST_DEC_BIN(bin));
  g_mutex_lock(&bin->lock);
  // Replaces any earlier group for this sink id, so the latest call wins.
  g_hash_table_insert(bin->sink_pad_map, GUINT_TO_POINTER(sink_id), GUINT_TO_POINTER(group));
  auto *t = static_cast<RuxTemporalContainer *>(
      g_hash_table_lookup(bin->temporal_containers, GUINT_TO_POINTER(sink_id)));
  RuxSpatialContainer *c = nullptr;
  gboolean created = FALSE, linked = FALSE;
  if (t) {
    c = rux_h264_simulcast_dec_bin_create_spatial_container(bin, group, &created);
    linked = rux_temporal_container_link_spatial_container(t, c);
    // Keeps the container alive through the signals below, as in the pad request.
    g_object_ref(c);
  }
  g_mutex_unlock(&bin->lock);
  if (c) {
    announce(bin, sink_id, group, c, created, linked);
    g_object_unref(c);
  }
}

void rux_h264_simulcast_dec_bin_set_property(GObject *object, guint prop_id, const GValue *value,
                                             GParamSpec *pspec)
{
  RuxH264SimulcastDecBin *bin = RUX_H264_SIMULCAST_DEC_BIN(object);
  // Read only when a pad is requested, so a change leaves existing pads as they are.
  if (prop_id == PROP_USE_SINK_PAD_MAP)
    bin->use_sink_pad_map = g_value_get_boolean(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

void rux_h264_simulcast_dec_bin_get_property(GObject *object, guint prop_id, GValue *value,
                                             GParamSpec *pspec)
{
  RuxH264SimulcastDecBin *bin = RUX_H264_SIMULCAST_DEC_BIN(object);
  if (prop_id == PROP_USE_SINK_PAD_MAP)
    g_value_set_boolean(value, bin->use_sink_pad_map);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

// GObject may run dispose more than once; the cleared pointers make a second pass skip everything
// but the parent call.
void rux_h264_simulcast_dec_bin_dispose(GObject *object)
{
  RuxH264SimulcastDecBin *bin = RUX_H264_SIMULCAST_DEC_BIN(object);
  g_clear_pointer(&bin->temporal_containers, g_hash_table_destroy);
  // Cleared before the table drops its references, as this pointer holds none of its own.
  bin->active_container = nullptr;
  g_clear_pointer(&bin->spatial_containers, g_hash_table_destroy);
  if (bin->selector) {
    // With its state locked, the selector no longer follows the bin's state changes and stays in
    // NULL, the state GStreamer requires before an element is freed.
    gst_element_set_locked_state(bin->selector, TRUE);
    gst_element_set_state(bin->selector, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(bin), bin->selector);
    // The bin's reference went with the removal, so the pointer must not be used again.
    bin->selector = nullptr;
  }
  G_OBJECT_CLASS(rux_h264_simulcast_dec_bin_parent_class)->dispose(object);
}

// Runs once, after dispose. The map holds plain numbers rather than object references, so it can
// wait until here.
void rux_h264_simulcast_dec_bin_finalize(GObject *object)
{
  RuxH264SimulcastDecBin *bin = RUX_H264_SIMULCAST_DEC_BIN(object);
  g_mutex_clear(&bin->lock);
  g_hash_table_destroy(bin->sink_pad_map);
  G_OBJECT_CLASS(rux_h264_simulcast_dec_bin_parent_class)->finalize(object);
}

} // namespace

static void rux_h264_simulcast_dec_bin_class_init(RuxH264SimulcastDecBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_simulcast_dec_bin_debug, "ruxdec_h264simulcastbin", 0,
                          "BRASOLIN TELECOM H.264 simulcast decoder bin");
  gobject_class->set_property = rux_h264_simulcast_dec_bin_set_property;
  gobject_class->get_property = rux_h264_simulcast_dec_bin_get_property;
  gobject_class->dispose = rux_h264_simulcast_dec_bin_dispose;
  gobject_class->finalize = rux_h264_simulcast_dec_bin_finalize;
  element_class->request_new_pad = rux_h264_simulcast_dec_bin_request_new_pad;
  element_class->release_pad = rux_h264_simulcast_dec_bin_release_pad;
  // Without these assignments the action signals would find an empty slot and do nothing by
  // default.
  klass->request_resolution = rux_h264_simulcast_dec_bin_request_resolution;
  klass->set_sink_pad_group = rux_h264_simulcast_dec_bin_set_sink_pad_group;
  g_object_class_install_property(
      gobject_class, PROP_USE_SINK_PAD_MAP,
      g_param_spec_boolean("use-sink-pad-map", "Use sink pad map",
                           "Whether to use the sink pad map when creating spatial decoders", FALSE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  const GType type = G_TYPE_FROM_CLASS(klass);
  // G_SIGNAL_ACTION allows emission from application code; G_SIGNAL_RUN_LAST runs the default
  // handler after handlers connected normally.
  const GSignalFlags action = GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
  signals[SIGNAL_REQUEST_DECODER] =
      g_signal_new("request-decoder", type, action,
                   G_STRUCT_OFFSET(RuxH264SimulcastDecBinClass, request_resolution), NULL, NULL,
                   g_cclosure_marshal_VOID__OBJECT, G_TYPE_NONE, 1, RUX_TYPE_SPATIAL_CONTAINER);
  signals[SIGNAL_SET_SINK_PAD_GROUP] = g_signal_new(
      "set-sink-pad-group", type, action,
      G_STRUCT_OFFSET(RuxH264SimulcastDecBinClass, set_sink_pad_group), NULL, NULL,
      gst_ruxh264fractal_marshal_VOID__UINT_UINT, G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_UINT);
  // Offset 0 means no class handler: this signal and the two after it only inform listeners.
  signals[SIGNAL_SPATIAL_DECODER_ADDED] =
      g_signal_new("on-spatial-decoder-added", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   gst_ruxh264fractal_marshal_VOID__UINT_OBJECT, G_TYPE_NONE, 2, G_TYPE_UINT,
                   RUX_TYPE_SPATIAL_CONTAINER);
  signals[SIGNAL_TEMPORAL_TO_SPATIAL_LINK] =
      g_signal_new("on-temporal-to-spatial-link", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   gst_ruxh264fractal_marshal_VOID__UINT_UINT_OBJECT, G_TYPE_NONE, 3, G_TYPE_UINT,
                   G_TYPE_UINT, RUX_TYPE_SPATIAL_CONTAINER);
  signals[SIGNAL_SPATIAL_DECODER_REMOVED] =
      g_signal_new("on-spatial-decoder-removed", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                   g_cclosure_marshal_VOID__OBJECT, G_TYPE_NONE, 1, RUX_TYPE_SPATIAL_CONTAINER);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "BRASOLIN TELECOM H.264 simulcast decoder bin", "Decoder/Video",
      "Simulcast decoder bin using H.264 decoder", "BRASOLIN Telecom video team");
}

static void rux_h264_simulcast_dec_bin_init(RuxH264SimulcastDecBin *bin)
{
  g_mutex_init(&bin->lock);
  // Ids are stored in the pointers themselves, so they are hashed and compared directly, never
  // dereferenced.
  bin->sink_pad_map = g_hash_table_new(g_direct_hash, g_direct_equal);
  bin->spatial_containers =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_object_unref);
  bin->temporal_containers =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_object_unref);
  bin->selector = gst_element_factory_make("input-selector", nullptr);
  gst_bin_add(GST_BIN(bin), bin->selector);
  GstPad *target = gst_element_get_static_pad(bin->selector, "src");
  GstPad *ghost = gst_ghost_pad_new_from_template(
      "src", target, gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(bin), "src"));
  // Drops the reference returned by gst_element_get_static_pad; the ghost pad keeps its own hold
  // on its target.
  gst_object_unref(target);
  gst_element_add_pad(GST_ELEMENT(bin), ghost);
}
