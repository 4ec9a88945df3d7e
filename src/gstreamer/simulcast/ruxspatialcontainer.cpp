// A spatial container: the temporal funnel and the decoder of one resolution, feeding one
// pad of the bin's input-selector; asks its senders for an intra picture while unhappy.
#include "ruxcontainers.h"

// Carries several incoming streams through one funnel and one decoder to a pad of a shared
// selector. Setup must come first: until it has made the elements there is no funnel to request
// pads from. Activation points the selector at this container's pad, while an unhappy decoder
// triggers a callback that sends an event out of each funnel pad held in a locked list. Disposal
// takes the elements out of the bin again; bin and selector are held without references and must
// outlive the container.
enum {
  PROP_0,
  PROP_FUNNEL_NAME,
  PROP_DECODER_NAME,
  PROP_NAME,
  PROP_ACTIVE,
  PROP_WIDTH,
  PROP_HEIGHT,
};

struct _RuxSpatialContainer {
  GObject parent;
  // Not referenced, like sink; the bin owns funnel and decoder once they are added.
  GstBin *bin;
  gchar *name;
  GstElement *sink;
  // Requested from the selector; the reference is held until dispose gives the pad back.
  GstPad *sink_pad;
  gchar *funnel_name;
  GstElement *funnel;
  // Each entry holds its own reference, apart from the one handed to the requester.
  GList *funnel_pads;
  // Guards funnel_pads, which the decoder's notification and the callers of request and release
  // may touch from different threads.
  GMutex lock;
  gchar *decoder_name;
  GstElement *decoder;
  gulong happy_handler;
  gboolean active;
};

G_DEFINE_TYPE(RuxSpatialContainer, rux_spatial_container, G_TYPE_OBJECT)

namespace
{

// Set in class_init, which runs before the first instance exists, so activate and deactivate can
// notify without a lookup by name.
GParamSpec *active_spec;

void rux_spatial_container_push_upstream_pli(GstPad *pad)
{
  GST_DEBUG_OBJECT(pad, "Sending a PLI event.");
  // The pads are sink pads of the funnel, so an upstream event pushed on one goes to its linked
  // peer. The push takes over the event.
  gst_pad_push_event(
      pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("send-pli")));
}

void rux_spatial_container_happy_cb(RuxSpatialContainer *self, GParamSpec *, GstElement *decoder)
{
  gboolean happy = TRUE;
  g_object_get(decoder, "happy", &happy, NULL);
  if (happy)
    return;
  g_mutex_lock(&self->lock);
  // Referenced copies keep the pads valid if release_pad drops one from the list while the events
  // are being sent.
  GList *pads = g_list_copy_deep(
      self->funnel_pads,
      [](gconstpointer pad, gpointer) { return gst_object_ref(const_cast<gpointer>(pad)); },
      nullptr);
  g_mutex_unlock(&self->lock);
  // Pushed without the lock: the event travels upstream through other elements.
  if (!pads)
    GST_WARNING("Unable to send PLI event, no ghost pad found");
  for (GList *l = pads; l; l = l->next)
    rux_spatial_container_push_upstream_pli(GST_PAD(l->data));
  g_list_free_full(pads, gst_object_unref);
}

void rux_spatial_container_set_property(GObject *object, guint prop_id, const GValue *value,
                                        GParamSpec *pspec)
{
  RuxSpatialContainer *self = RUX_SPATIAL_CONTAINER(object);
  switch (prop_id) {
  case PROP_FUNNEL_NAME:
    g_free(self->funnel_name);
    self->funnel_name = g_value_dup_string(value);
    break;
  case PROP_DECODER_NAME:
    g_free(self->decoder_name);
    self->decoder_name = g_value_dup_string(value);
    break;
  case PROP_ACTIVE:
    // Writing the property sets just the flag; the selector is moved only in activate.
    self->active = g_value_get_boolean(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_spatial_container_get_property(GObject *object, guint prop_id, GValue *value,
                                        GParamSpec *pspec)
{
  RuxSpatialContainer *self = RUX_SPATIAL_CONTAINER(object);
  switch (prop_id) {
  case PROP_FUNNEL_NAME:
    g_value_set_string(value, self->funnel_name);
    break;
  case PROP_DECODER_NAME:
    g_value_set_string(value, self->decoder_name);
    break;
  case PROP_NAME:
    g_value_set_string(value, self->name);
    break;
  case PROP_ACTIVE:
    g_value_set_boolean(value, self->active);
    break;
  case PROP_WIDTH:
  case PROP_HEIGHT: {
    gint v = 16;
    if (self->decoder)
      g_object_get(self->decoder, prop_id == PROP_WIDTH ? "width" : "height", &v, NULL);
    // The decoder says -1 before its first picture; the property's range starts at 16.
    g_value_set_int(value, MAX(v, 16));
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

void rux_spatial_container_constructed(GObject *object)
{
  RuxSpatialContainer *self = RUX_SPATIAL_CONTAINER(object);
  G_OBJECT_CLASS(rux_spatial_container_parent_class)->constructed(object);
  g_warn_if_fail(self->decoder_name);
  g_warn_if_fail(self->funnel_name);
}

void rux_spatial_container_dispose(GObject *object)
{
  RuxSpatialContainer *self = RUX_SPATIAL_CONTAINER(object);
  if (self->decoder && self->funnel) {
    // Locked children ignore state changes of the bin, which could otherwise start them again in
    // the middle of the teardown.
    gst_element_set_locked_state(self->decoder, TRUE);
    gst_element_set_locked_state(self->funnel, TRUE);
  }
  if (self->sink_pad) {
    // Releasing removes the pad from the selector; clearing then drops the reference kept since
    // setup.
    if (self->sink)
      gst_element_release_request_pad(self->sink, self->sink_pad);
    gst_clear_object(&self->sink_pad);
  }
  if (self->decoder && self->funnel) {
    // Elements must be in the NULL state before their last reference goes, and gst_bin_remove may
    // drop it.
    gst_element_set_state(self->decoder, GST_STATE_NULL);
    gst_element_set_state(self->funnel, GST_STATE_NULL);
    // The handler has self as plain data, without a reference, so it must go before self does.
    g_signal_handler_disconnect(self->decoder, self->happy_handler);
    if (self->bin) {
      gst_bin_remove(self->bin, self->funnel);
      gst_bin_remove(self->bin, self->decoder);
    }
    // Dispose can run more than once; cleared pointers make a second run skip this part and make
    // request_pad return NULL.
    self->funnel = nullptr;
    self->decoder = nullptr;
  }
  g_mutex_lock(&self->lock);
  g_list_free_full(self->funnel_pads, gst_object_unref);
  self->funnel_pads = nullptr;
  g_mutex_unlock(&self->lock);
  self->bin = nullptr;
  self->sink = nullptr;
  G_OBJECT_CLASS(rux_spatial_container_parent_class)->dispose(object);
}

void rux_spatial_container_finalize(GObject *object)
{
  RuxSpatialContainer *self = RUX_SPATIAL_CONTAINER(object);
  g_free(self->funnel_name);
  g_free(self->decoder_name);
  g_free(self->name);
  // Done here and not in dispose, which takes this lock and may run again.
  g_mutex_clear(&self->lock);
  G_OBJECT_CLASS(rux_spatial_container_parent_class)->finalize(object);
}

} // namespace

static void rux_spatial_container_class_init(RuxSpatialContainerClass *klass)
{
  GObjectClass *c = G_OBJECT_CLASS(klass);
  c->set_property = rux_spatial_container_set_property;
  c->get_property = rux_spatial_container_get_property;
  c->constructed = rux_spatial_container_constructed;
  c->dispose = rux_spatial_container_dispose;
  c->finalize = rux_spatial_container_finalize;
  const GParamFlags construct =
      GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(c, PROP_FUNNEL_NAME,
                                  g_param_spec_string("funnel-name", "Funnel name",
                                                      "Name of the funnel/muxer element.", NULL,
                                                      construct));
  g_object_class_install_property(c, PROP_DECODER_NAME,
                                  g_param_spec_string("decoder-name", "Decoder name",
                                                      "Name of the decoder element.", NULL,
                                                      construct));
  g_object_class_install_property(
      c, PROP_NAME,
      g_param_spec_string("name", "Name", "Name of the container.", NULL,
                          GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  active_spec =
      g_param_spec_boolean("active", "Active", "Whether the decoder is active or not.", FALSE,
                           GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property(c, PROP_ACTIVE, active_spec);
  const GParamFlags ro = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      c, PROP_WIDTH,
      g_param_spec_int("width", "Width", "Video output width", 16, G_MAXINT, G_MAXINT, ro));
  g_object_class_install_property(
      c, PROP_HEIGHT,
      g_param_spec_int("height", "Height", "Video output height", 16, G_MAXINT, G_MAXINT, ro));
}

static void rux_spatial_container_init(RuxSpatialContainer *self)
{
  g_mutex_init(&self->lock);
}

RuxSpatialContainer *rux_spatial_container_new(const gchar *funnel_name, const gchar *decoder_name)
{
  return RUX_SPATIAL_CONTAINER(g_object_new(RUX_TYPE_SPATIAL_CONTAINER, "funnel-name", funnel_name,
                                            "decoder-name", decoder_name, NULL));
}

void rux_spatial_container_setup_elements(RuxSpatialContainer *self, GstBin *bin, GstElement *sink)
{
  g_return_if_fail(self);
  g_return_if_fail(bin);
  g_return_if_fail(sink);
  self->decoder = gst_element_factory_make(self->decoder_name, nullptr);
  self->funnel = gst_element_factory_make(self->funnel_name, nullptr);
  g_return_if_fail(self->decoder != NULL && self->funnel != NULL);
  // Connected before the decoder joins the bin and starts, so that its first change of happiness
  // is seen.
  self->happy_handler = g_signal_connect_swapped(self->decoder, "notify::happy",
                                                 G_CALLBACK(rux_spatial_container_happy_cb), self);
  self->bin = bin;
  self->sink = sink;
  gst_bin_add(bin, self->funnel);
  gst_bin_add(bin, self->decoder);
  gst_element_link(self->funnel, self->decoder);
  self->sink_pad = gst_element_request_pad_simple(sink, "sink_%u");
  GstPad *src = gst_element_get_static_pad(self->decoder, "src");
  // The link checks the hierarchy, so the selector must sit in the same bin as the decoder.
  gst_pad_link(src, self->sink_pad);
  gst_object_unref(src);
  // Started only once the chain to the selector is complete, because data reaching an unlinked pad
  // fails with a not-linked error.
  gst_element_sync_state_with_parent(self->funnel);
  gst_element_sync_state_with_parent(self->decoder);
}

gboolean rux_spatial_container_activate(RuxSpatialContainer *self)
{
  // Already active (possible after writing "active"): nothing to move.
  if (self->active)
    return TRUE;
  GST_DEBUG("Activate spatial container (%p).", self);
  // The selector outputs one pad at a time, so this switches it away from the previous one. The
  // container of that pad keeps its flag until deactivate is called on it.
  if (self->sink && self->sink_pad)
    g_object_set(self->sink, "active-pad", self->sink_pad, NULL);
  self->active = TRUE;
  g_object_notify_by_pspec(G_OBJECT(self), active_spec);
  return TRUE;
}

void rux_spatial_container_deactivate(RuxSpatialContainer *self)
{
  if (!self->active)
    return;
  GST_DEBUG("Deactivate spatial container (%p).", self);
  // The selector is not touched: it stays on this pad until its active-pad is set anew.
  self->active = FALSE;
  g_object_notify_by_pspec(G_OBJECT(self), active_spec);
}

gboolean rux_spatial_container_is_active(RuxSpatialContainer *self)
{
  return self->active;
}

GstPad *rux_spatial_container_request_pad(RuxSpatialContainer *self)
{
  g_return_val_if_fail(RUX_IS_SPATIAL_CONTAINER(self), nullptr);
  if (!self->funnel)
    return nullptr;
  GstPad *pad = gst_element_request_pad_simple(self->funnel, "sink_%u");
  if (!pad)
    return nullptr;
  g_mutex_lock(&self->lock);
  // Two references are now out: the list's, dropped by release_pad or dispose, and the request's,
  // passed to the caller.
  self->funnel_pads = g_list_append(self->funnel_pads, gst_object_ref(pad));
  g_mutex_unlock(&self->lock);
  return pad;
}

void rux_spatial_container_release_pad(RuxSpatialContainer *self, GstPad *pad)
{
  g_return_if_fail(RUX_IS_SPATIAL_CONTAINER(self));
  // Called before taking the lock, which is not recursive. The list's reference keeps the pad
  // alive until the unref below.
  if (self->funnel)
    gst_element_release_request_pad(self->funnel, pad);
  g_mutex_lock(&self->lock);
  GList *l = g_list_find(self->funnel_pads, pad);
  // A pad that is not in the list has no list reference to drop; the caller's own stays with the
  // caller.
  if (l) {
    self->funnel_pads = g_list_delete_link(self->funnel_pads, l);
    gst_object_unref(pad);
  }
  g_mutex_unlock(&self->lock);
}

guint rux_spatial_container_get_link_count(RuxSpatialContainer *self)
{
  g_mutex_lock(&self->lock);
  // Counts pads requested and not yet released, whether linked or not.
  const guint n = g_list_length(self->funnel_pads);
  g_mutex_unlock(&self->lock);
  return n;
}
