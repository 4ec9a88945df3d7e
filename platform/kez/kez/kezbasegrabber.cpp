/* KezBaseGrabber: one capture device shared by every consumer through a tee. */
#include "kezbasegrabber.h"

#include <string>

#include "gstdevices.h"
#include "kezassert.h"
#include "kezbasegrabber.priv.h"
#include "kezformatselector.h"
#include "kezgrabberdescriptor.h"
#include "kezgstutil.h"
#include "kezpadwrapper.h"

namespace
{

// Set on a tee source pad once it has passed a segment; cleared when the device restarts.
GQuark segment_passed_quark()
{
  static GQuark quark = g_quark_from_static_string("kez-grabber-segment-passed");
  return quark;
}

// The tee's input: end-of-stream of a stopping device never reaches the consumers.
GstPadProbeReturn drop_eos(GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  return GST_EVENT_TYPE(event) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// A consumer's pad: its first segment (needed before buffers), then one per device restart.
GstPadProbeReturn pass_one_segment(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS)
    return GST_PAD_PROBE_DROP;
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
    return GST_PAD_PROBE_OK;
  if (g_object_get_qdata(G_OBJECT(pad), segment_passed_quark()))
    return GST_PAD_PROBE_DROP;
  g_object_set_qdata(G_OBJECT(pad), segment_passed_quark(), GINT_TO_POINTER(1));
  return GST_PAD_PROBE_OK;
}

void forget_passed_segments(GstElement *tee)
{
  GST_OBJECT_LOCK(tee);
  for (GList *l = tee->srcpads; l; l = l->next)
    g_object_set_qdata(G_OBJECT(l->data), segment_passed_quark(), NULL);
  GST_OBJECT_UNLOCK(tee);
}

// Under the mutex. Back to idle: the device bin and tee leave the pipeline.
void tear_down_locked(KezBaseGrabber *self)
{
  KezBaseGrabberPrivate *priv = self->priv;
  if (priv->bin) {
    change_element_state(priv->bin, GST_STATE_NULL, TRUE);
    if (priv->tee)
      change_element_state(priv->tee, GST_STATE_NULL, TRUE);
    if (priv->parent) {
      gst_bin_remove(GST_BIN(priv->parent), priv->bin);
      if (priv->tee)
        gst_bin_remove(GST_BIN(priv->parent), priv->tee);
    }
    gst_clear_object(&priv->bin);
    gst_clear_object(&priv->tee);
    priv->parent = NULL;
  }
  gst_clear_object(&priv->src);
  gst_clear_caps(&priv->current_caps);
  priv->last_format_selector_priority = 0;
}

void configure_locked(KezBaseGrabber *self, GstCaps *caps)
{
  KezCapsWrapper *wrapper = wrap_caps(gst_caps_ref(caps));
  kez_base_grabber_device_bin_configure(self, wrapper);
  g_object_unref(wrapper);
}

// Under the mutex. Restarts a stopped device bin in step with the pipeline.
bool restart_locked(KezBaseGrabberPrivate *priv)
{
  if (priv->parent) {
    gst_element_set_base_time(priv->bin, gst_element_get_base_time(priv->parent));
    GstClock *clock = gst_element_get_clock(priv->parent);
    if (clock) {
      gst_element_set_clock(priv->bin, clock);
      gst_object_unref(clock);
    }
  }
  if (priv->tee)
    forget_passed_segments(priv->tee);
  return gst_element_set_state(priv->bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

// Under the mutex: steps of choosing and applying a format. FALSE when the selector finds no
// acceptable format or the device does not come back.
bool apply_format_locked(KezBaseGrabber *self, KezFormatSelector *selector)
{
  KezBaseGrabberPrivate *priv = self->priv;
  if (!selector)
    return true;
  gint priority = kez_format_selector_get_priority(selector);
  if (priority < priv->last_format_selector_priority)
    return true;
  KEZ_ASSERT(priv->src);
  GstState state = GST_STATE_NULL;
  gst_element_get_state(priv->src, &state, NULL, 0);
  if (state == GST_STATE_NULL &&
      gst_element_set_state(priv->src, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return false;

  GstCaps *offered = NULL;
  const gchar *demo = g_getenv("KEZ_DEMO_MODE");
  if (demo &&
      (g_ascii_strcasecmp(demo, "Dalvane") == 0 || g_ascii_strcasecmp(demo, "Pellisk") == 0)) {
    offered = gst_caps_from_string("video/x-raw, width=(int)[ 1, 2147483647 ],height=(int)[ 1, "
                                   "2147483647 ],framerate=(fraction)[ 0/1, 2147483647/1 ]");
  } else {
    GstPad *pad = gst_element_get_static_pad(priv->src, "src");
    offered = pad ? gst_pad_query_caps(pad, NULL) : gst_caps_new_empty();
    if (pad)
      gst_object_unref(pad);
  }
  KezCapsWrapper *offered_wrapper = wrap_caps(offered);
  KezCapsWrapper *chosen_wrapper = kez_format_selector_choose(selector, offered_wrapper);
  g_object_unref(offered_wrapper);
  GstCaps *chosen = chosen_wrapper ? kez_caps_wrapper_get_caps(chosen_wrapper) : NULL;
  if (chosen_wrapper)
    g_object_unref(chosen_wrapper);
  if (!chosen)
    chosen = gst_caps_new_empty();
  gchar *text = gst_caps_to_string(chosen);
  g_debug("%s: '%s'", "select_new_caps", text);
  g_free(text);

  bool ok = true;
  const bool configured = priv->last_format_selector_priority != 0;
  if (gst_caps_is_empty(chosen)) {
    if (!configured)
      change_element_state(priv->bin, GST_STATE_NULL, TRUE);
    ok = false;
  } else if (priv->current_caps && gst_caps_is_equal(chosen, priv->current_caps)) {
    ok = true;
  } else {
    if (configured)
      change_element_state(priv->bin, GST_STATE_NULL, TRUE);
    configure_locked(self, chosen);
    if (configured && !restart_locked(priv)) {
      // The consumers that were running keep their device in the format they had.
      g_warning("%s: the device does not start in the new format; back to the previous one",
                priv->name);
      change_element_state(priv->bin, GST_STATE_NULL, TRUE);
      if (priv->current_caps)
        configure_locked(self, priv->current_caps);
      if (!priv->current_caps || !restart_locked(priv)) {
        GST_ELEMENT_ERROR(priv->src, RESOURCE, FAILED,
                          ("the device stopped and does not start again"), (NULL));
        tear_down_locked(self);
      }
      ok = false;
    } else {
      gst_caps_replace(&priv->current_caps, chosen);
      priv->last_format_selector_priority = priority;
    }
  }
  gst_caps_unref(chosen);
  return ok;
}

KezFormatSelector *selector_of(KezGrabberDescriptor *descriptor)
{
  KezFormatSelector *selector = NULL;
  if (descriptor)
    g_object_get(descriptor, "format-selector", &selector, NULL);
  return selector;
}

// Under the mutex: the device bin and the tee, in the parent, not started.
void build_device_locked(KezBaseGrabber *self)
{
  KezBaseGrabberPrivate *priv = self->priv;
  KEZ_ASSERT(priv->bin == NULL);
  gchar *bin_name = g_strconcat("grabber_bin_", priv->name ? priv->name : "", NULL);
  priv->bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(bin_name)));
  g_free(bin_name);
  GstClock *clock = gst_element_get_clock(priv->parent);
  if (clock) {
    gst_element_set_clock(priv->bin, clock);
    gst_object_unref(clock);
  }
  gst_element_set_locked_state(priv->bin, TRUE);
  KezElementWrapper *last_wrapper = kez_base_grabber_fill_device_bin(self);
  GstElement *last =
      last_wrapper ? GST_ELEMENT(kez_element_wrapper_get_element(last_wrapper)) : NULL;
  if (last_wrapper)
    g_object_unref(last_wrapper);
  KEZ_ASSERT(last);
  bin_make_ghost_pad_to_element(GST_BIN(priv->bin), last, "src");
  gst_object_unref(last);
  KEZ_ASSERT(gst_bin_add(GST_BIN(priv->parent), priv->bin));

  KEZ_ASSERT(NULL == priv->tee);
  priv->tee = kez_element_factory_make("tee", NULL);
  KEZ_ASSERT(priv->tee);
  gst_object_ref_sink(priv->tee);
  // 0: never pull.
  g_object_set(priv->tee, "pull-mode", 0, NULL);
  gst_element_set_locked_state(priv->tee, TRUE);
  GstPad *sink = gst_element_get_static_pad(priv->tee, "sink");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_eos, NULL, NULL);
  gst_object_unref(sink);
  KEZ_ASSERT(gst_bin_add(GST_BIN(priv->parent), priv->tee));
  unchecked_link_elements(priv->bin, priv->tee);
}

guint tee_source_pad_count(GstElement *tee)
{
  GST_OBJECT_LOCK(tee);
  guint count = tee->numsrcpads;
  GST_OBJECT_UNLOCK(tee);
  return count;
}

KezPadWrapper *add_play_link_and_get_srcpad(KezGrabber *grabber, KezElementWrapper *parent_wrapper,
                                            KezGrabberDescriptor *descriptor,
                                            KezPadWrapper *peer_wrapper)
{
  KezBaseGrabber *self = KEZ_BASE_GRABBER(grabber);
  KezBaseGrabberPrivate *priv = self->priv;
  GstElement *parent = GST_ELEMENT(kez_element_wrapper_get_element(parent_wrapper));
  GstPad *peer = GST_PAD(kez_pad_wrapper_get_pad(peer_wrapper));
  KEZ_ASSERT(parent && peer);
  KezFormatSelector *selector = selector_of(descriptor);
  KezPadWrapper *result = NULL;

  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->parent == NULL || priv->parent == parent);
  priv->parent = parent;
  if (!priv->bin)
    build_device_locked(self);
  if (!apply_format_locked(self, selector)) {
    if (priv->tee && tee_source_pad_count(priv->tee) == 0)
      tear_down_locked(self);
  } else {
    GstPad *teepad = gst_element_request_pad_simple(priv->tee, "src_%u");
    KEZ_ASSERT(teepad);
    gst_pad_add_probe(teepad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, pass_one_segment, NULL, NULL);
    gst_pad_link_full(teepad, peer, GST_PAD_LINK_CHECK_NOTHING);
    gst_element_set_base_time(priv->bin, gst_element_get_base_time(priv->parent));
    gboolean tee_ok =
        gst_element_set_state(priv->tee, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    if (!tee_ok)
      gst_element_set_state(priv->tee, GST_STATE_NULL);
    gboolean bin_ok =
        gst_element_set_state(priv->bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    if (!bin_ok)
      gst_element_set_state(priv->bin, GST_STATE_NULL);
    if (tee_ok && bin_ok) {
      result = wrap_pad(GST_PAD(gst_object_ref(teepad)));
    } else {
      g_warning("%s: the device does not start", priv->name);
      gst_pad_unlink(teepad, peer);
      gst_element_release_request_pad(priv->tee, teepad);
      tear_down_locked(self);
    }
    gst_object_unref(teepad);
  }
  g_mutex_unlock(&priv->mutex);
  if (selector)
    g_object_unref(selector);
  gst_object_unref(peer);
  gst_object_unref(parent);
  return result;
}

gboolean update_descriptor(KezGrabber *grabber, KezGrabberDescriptor *descriptor)
{
  KezBaseGrabber *self = KEZ_BASE_GRABBER(grabber);
  KezFormatSelector *selector = selector_of(descriptor);
  g_mutex_lock(&self->priv->mutex);
  gboolean ok = self->priv->src ? apply_format_locked(self, selector) : FALSE;
  g_mutex_unlock(&self->priv->mutex);
  if (selector)
    g_object_unref(selector);
  return ok;
}

void stop_and_unlink(KezGrabber *grabber, KezPadWrapper *peer_wrapper)
{
  KezBaseGrabber *self = KEZ_BASE_GRABBER(grabber);
  KezBaseGrabberPrivate *priv = self->priv;
  GstPad *peer = GST_PAD(kez_pad_wrapper_get_pad(peer_wrapper));
  KEZ_ASSERT(peer);
  g_mutex_lock(&priv->mutex);
  GstPad *teepad = gst_pad_get_peer(peer);
  bool ours = teepad && priv->tee && GST_PAD_PARENT(teepad) == priv->tee;
  if (ours && tee_source_pad_count(priv->tee) == 1) {
    tear_down_locked(self);
  } else if (ours) {
    gst_pad_unlink(teepad, peer);
    gst_element_release_request_pad(priv->tee, teepad);
  }
  // Otherwise the device already went away (a lost restart) and took the pad with it.
  g_mutex_unlock(&priv->mutex);
  if (teepad)
    gst_object_unref(teepad);
  gst_object_unref(peer);
}

gint get_configured_grabber_type(KezGrabber *grabber)
{
  gint type = 0;
  g_object_get(grabber, "grabber-type", &type, NULL);
  return type;
}

KezElementWrapper *default_fill_device_bin(KezBaseGrabber *)
{
  return NULL;
}

void default_device_bin_configure(KezBaseGrabber *, KezCapsWrapper *) {}

KezElementWrapper *default_create_source_element(KezBaseGrabber *)
{
  return NULL;
}

} // namespace

void kez_base_grabber_grabber_iface_init(KezGrabberInterface *iface)
{
  iface->add_play_link_and_get_srcpad = add_play_link_and_get_srcpad;
  iface->update_descriptor = update_descriptor;
  iface->stop_and_unlink = stop_and_unlink;
  iface->get_configured_grabber_type = get_configured_grabber_type;
}

void kez_base_grabber_class_init_hook(KezBaseGrabberClass *klass)
{
  klass->fill_device_bin = default_fill_device_bin;
  klass->device_bin_configure = default_device_bin_configure;
  klass->create_source_element = default_create_source_element;
}

void kez_base_grabber_finalize_hook(KezBaseGrabber *self)
{
  KezBaseGrabberPrivate *priv = self->priv;
  gst_clear_caps(&priv->current_caps);
  g_free(priv->device_name);
}

KezBaseGrabber *kez_base_grabber_new(gint grabber_type, const gchar *name, gboolean use_devices)
{
  return KEZ_BASE_GRABBER(g_object_new(KEZ_TYPE_BASE_GRABBER, "grabber-type", grabber_type, "name",
                                       name, "use-devices", use_devices, NULL));
}

void kez_base_grabber_close(KezBaseGrabber *self)
{
  g_return_if_fail(KEZ_IS_BASE_GRABBER(self));
  g_mutex_lock(&self->priv->mutex);
  if (!self->priv->closed) {
    self->priv->closed = TRUE;
    tear_down_locked(self);
  }
  g_mutex_unlock(&self->priv->mutex);
}

GstElement *kez_base_grabber_create_src_element(KezBaseGrabber *self, const gchar *factory)
{
  g_return_val_if_fail(KEZ_IS_BASE_GRABBER(self), NULL);
  gchar *name = g_strconcat(self->priv->name ? self->priv->name : "", "_src", NULL);
  GstElement *element = kez_element_factory_make(factory, name);
  g_free(name);
  if (element)
    gst_object_ref_sink(element);
  return element;
}

void kez_base_grabber_set_source_element(KezBaseGrabber *self, GstElement *source_element)
{
  g_return_if_fail(KEZ_IS_BASE_GRABBER(self));
  KEZ_ASSERT(self->priv->src == NULL);
  KEZ_ASSERT(source_element);
  self->priv->src = GST_ELEMENT(gst_object_ref(source_element));
}

GstElement *kez_base_grabber_get_source_element(KezBaseGrabber *self)
{
  g_return_val_if_fail(KEZ_IS_BASE_GRABBER(self), NULL);
  KEZ_ASSERT(self->priv->src);
  return GST_ELEMENT(gst_object_ref(self->priv->src));
}

const gchar *kez_base_grabber_device_class(gint grabber_type)
{
  switch (grabber_type) {
  case KEZ_GRABBER_TYPE_MICROPHONE:
    return gstdevices::kAudioSource;
  case KEZ_GRABBER_TYPE_CAMERA:
    return gstdevices::kVideoSource;
  default:
    return NULL;
  }
}

namespace
{

bool has_writable_device_name(GstElement *element)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device-name");
  return pspec && (pspec->flags & G_PARAM_WRITABLE) &&
         G_PARAM_SPEC_VALUE_TYPE(pspec) == G_TYPE_STRING;
}

} // namespace

void kez_apply_device_name(GstElement *element, const gchar *device_class, const gchar *device_name,
                           gboolean unknown_keeps_current)
{
  if (!element || !device_name || !has_writable_device_name(element))
    return;
  if (!*device_name) {
    g_object_set(element, "device-name", NULL, NULL);
    return;
  }
  if (!device_class) {
    g_object_set(element, "device-name", device_name, NULL);
    return;
  }
  for (const std::string &name : gstdevices::list(device_class)) {
    if (name == device_name) {
      g_object_set(element, "device-name", device_name, NULL);
      return;
    }
  }
  if (unknown_keeps_current)
    return;
  g_warning("no device \"%s\" (%s): using the default device", device_name, device_class);
  g_object_set(element, "device-name", NULL, NULL);
}

KezMediaDeviceList *kez_list_devices_of_element(GstElement *element, const gchar *device_class)
{
  KezMediaDeviceList *list = kez_media_device_list_new();
  if (!element || !device_class || !has_writable_device_name(element))
    return list;
  for (const std::string &name : gstdevices::list(device_class)) {
    KezMediaDevice *device = kez_media_device_new();
    g_object_set(device, "name", name.c_str(), NULL);
    kez_media_device_list_append(list, device);
    g_object_unref(device);
  }
  return list;
}

void kez_base_grabber_set_device(KezBaseGrabber *self, const gchar *device_name)
{
  g_return_if_fail(KEZ_IS_BASE_GRABBER(self));
  KezBaseGrabberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  g_free(priv->device_name);
  priv->device_name = g_strdup(device_name ? device_name : "");
  kez_base_grabber_apply_device_locked(self);
  g_mutex_unlock(&priv->mutex);
}

void kez_base_grabber_try_set_device_on_source(KezBaseGrabber *self)
{
  g_return_if_fail(KEZ_IS_BASE_GRABBER(self));
  g_mutex_lock(&self->priv->mutex);
  kez_base_grabber_apply_device_locked(self);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_base_grabber_apply_device_locked(KezBaseGrabber *self)
{
  KezBaseGrabberPrivate *priv = self->priv;
  if (priv->src)
    kez_apply_device_name(priv->src, kez_base_grabber_device_class(priv->grabber_type),
                          priv->device_name, FALSE);
}

KezMediaDeviceList *kez_base_grabber_list_devices(KezBaseGrabber *self)
{
  g_return_val_if_fail(KEZ_IS_BASE_GRABBER(self), NULL);
  KezBaseGrabberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *src = priv->src ? GST_ELEMENT(gst_object_ref(priv->src)) : NULL;
  gint type = priv->grabber_type;
  g_mutex_unlock(&priv->mutex);
  if (!src) {
    KezElementWrapper *made = kez_base_grabber_create_source_element(self);
    src = made ? GST_ELEMENT(kez_element_wrapper_get_element(made)) : NULL;
    if (made)
      g_object_unref(made);
  }
  KezMediaDeviceList *list = kez_list_devices_of_element(src, kez_base_grabber_device_class(type));
  if (src)
    gst_object_unref(src);
  return list;
}
