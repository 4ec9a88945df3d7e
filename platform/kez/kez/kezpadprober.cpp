/* KezPadProber: data probes on pads that hand every buffer and event to a data handler. */
#include "kezpadprober.h"

#include "kezassert.h"
#include "kezpadprober.priv.h"

namespace
{

// The process-wide registry. Probes carry only the id, so a probe that fires after its
// prober has gone finds nothing.
GMutex registry_mutex;
GHashTable *injected_probers; // LOCK: registry_mutex. id -> prober, no reference
gint next_prober_id;          // LOCK: registry_mutex

void register_prober(KezPadProber *self)
{
  g_mutex_lock(&registry_mutex);
  self->priv->prober_id = next_prober_id++;
  if (!injected_probers)
    injected_probers = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_hash_table_insert(injected_probers, GINT_TO_POINTER(self->priv->prober_id), self);
  g_mutex_unlock(&registry_mutex);
}

void remove_prober(KezPadProber *self)
{
  g_mutex_lock(&registry_mutex);
  KEZ_ASSERT(injected_probers);
  g_hash_table_remove(injected_probers, GINT_TO_POINTER(self->priv->prober_id));
  if (g_hash_table_size(injected_probers) == 0)
    g_clear_pointer(&injected_probers, g_hash_table_destroy);
  g_mutex_unlock(&registry_mutex);
}

// The wrapper in @slot, made when there is none.
template <typename T> T *reusable(T **slot, T *(*make)())
{
  if (!*slot)
    *slot = make();
  return *slot;
}

// After the handler's call: a wrapper the handler kept is its own now, with what it carries;
// ours is emptied (a buffer left referenced would not be writable downstream).
template <typename T> void release(T **slot, void (*empty)(T *))
{
  if (G_OBJECT(*slot)->ref_count == 1)
    empty(*slot);
  else
    g_clear_object(slot);
}

// Under the prober's mutex; no objects are made per buffer.
gboolean hand_to_handler(KezPadProber *prober, GstPad *pad, GstMiniObject *data, bool is_buffer)
{
  KezPadProberPrivate *priv = prober->priv;
  KezMiniObjectWrapper *data_wrapper = reusable(&priv->data_wrapper, kez_mini_object_wrapper_new);
  KezPadWrapper *pad_wrapper = reusable(&priv->pad_wrapper, kez_pad_wrapper_new);
  kez_mini_object_wrapper_set_mini_object(data_wrapper, data);
  kez_pad_wrapper_set_pad(pad_wrapper, pad);
  KezDataHandler *handler = priv->working_handler;
  gboolean pass = is_buffer ? kez_data_handler_on_buffer(handler, pad_wrapper, data_wrapper)
                            : kez_data_handler_on_event(handler, pad_wrapper, data_wrapper);
  release(
      &priv->data_wrapper,
      +[](KezMiniObjectWrapper *w) { kez_mini_object_wrapper_set_mini_object(w, NULL); });
  release(
      &priv->pad_wrapper, +[](KezPadWrapper *w) { kez_pad_wrapper_set_pad(w, NULL); });
  return pass;
}

gboolean pad_prober_cb(GstPad *pad, GstMiniObject *data, gint prober_id)
{
  // The registry lock covers the lookup only: probers of different pads run side by side.
  g_mutex_lock(&registry_mutex);
  KezPadProber *prober = injected_probers ? static_cast<KezPadProber *>(g_hash_table_lookup(
                                                injected_probers, GINT_TO_POINTER(prober_id)))
                                          : NULL;
  if (prober)
    g_object_ref(prober);
  g_mutex_unlock(&registry_mutex);
  // Data of a prober that is unknown or closed passes untouched.
  if (!prober)
    return TRUE;
  gboolean pass = TRUE;
  KezPadProberPrivate *priv = prober->priv;
  // Under the prober's own lock, so its close waits for a handler that is running.
  g_mutex_lock(&priv->mutex);
  if (!priv->closed && priv->working_handler) {
    if (GST_IS_BUFFER(data))
      pass = hand_to_handler(prober, pad, data, true);
    else if (GST_IS_EVENT(data))
      pass = hand_to_handler(prober, pad, data, false);
    else
      KEZ_ASSERT(!"strange");
  }
  g_mutex_unlock(&priv->mutex);
  g_object_unref(prober);
  return pass;
}

GstPadProbeReturn probe(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  gint prober_id = GPOINTER_TO_INT(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    // Lists are walked: every buffer is seen, and the ones the handler drops leave the list.
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    list = gst_buffer_list_make_writable(list);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    for (guint i = 0; i < gst_buffer_list_length(list);) {
      if (pad_prober_cb(pad, GST_MINI_OBJECT(gst_buffer_list_get(list, i)), prober_id))
        i++;
      else
        gst_buffer_list_remove(list, i, 1);
    }
    return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
  }
  GstMiniObject *object = GST_MINI_OBJECT(GST_PAD_PROBE_INFO_DATA(info));
  if (!object)
    return GST_PAD_PROBE_OK;
  if (pad_prober_cb(pad, object, prober_id))
    return GST_PAD_PROBE_OK;
  // A dropped serialized query would stall its sender; only buffers and events go.
  return GST_PAD_PROBE_DROP;
}

} // namespace

void kez_pad_prober_constructed_hook(KezPadProber *self)
{
  KezPadProberPrivate *priv = self->priv;
  KEZ_ASSERT(priv->handler);
  priv->working_handler = KEZ_DATA_HANDLER(g_object_ref(priv->handler));
  priv->prober_id = -1;
}

void kez_pad_prober_finalize_hook(KezPadProber *self)
{
  (void)self; // close released everything
}

void kez_pad_prober_close(KezPadProber *self)
{
  g_return_if_fail(KEZ_IS_PAD_PROBER(self));
  KezPadProberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->closed = TRUE;
  std::vector<std::pair<GstPad *, gulong>> probes;
  probes.swap(priv->probes);
  bool registered = priv->prober_id != -1;
  // Callbacks check the closed flag under the same lock, so none reaches the handler now.
  KezDataHandler *handler = priv->working_handler;
  priv->working_handler = NULL;
  g_clear_object(&priv->data_wrapper);
  g_clear_object(&priv->pad_wrapper);
  g_mutex_unlock(&priv->mutex);

  if (registered)
    remove_prober(self);
  for (auto &[pad, id] : probes) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
  if (handler)
    g_object_unref(handler);
}

void kez_pad_prober_inject_on_pad(KezPadProber *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_PAD_PROBER(self));
  g_return_if_fail(GST_IS_PAD(pad));
  KezPadProberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  if (priv->prober_id == -1)
    register_prober(self);
  gulong id = gst_pad_add_probe(pad,
                                (GstPadProbeType)(GST_PAD_PROBE_TYPE_DATA_BOTH |
                                                  GST_PAD_PROBE_TYPE_EVENT_FLUSH |
                                                  GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                probe, GINT_TO_POINTER(priv->prober_id), NULL);
  priv->probes.emplace_back(GST_PAD(gst_object_ref(pad)), id);
  g_mutex_unlock(&priv->mutex);
}

gboolean kez_pad_prober_inject_on_element(KezPadProber *self, GstElement *element,
                                          const gchar *pad_name)
{
  g_return_val_if_fail(KEZ_IS_PAD_PROBER(self), FALSE);
  g_return_val_if_fail(GST_IS_ELEMENT(element) && pad_name, FALSE);
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  if (!pad)
    return FALSE;
  kez_pad_prober_inject_on_pad(self, pad);
  gst_object_unref(pad);
  return TRUE;
}

gboolean kez_pad_prober_inject_on_wrapped_element(KezPadProber *self, KezElementWrapper *wrapper,
                                                  const gchar *pad_name)
{
  g_return_val_if_fail(KEZ_IS_ELEMENT_WRAPPER(wrapper), FALSE);
  gpointer element = kez_element_wrapper_get_element(wrapper);
  if (!element)
    return FALSE;
  gboolean result = GST_IS_ELEMENT(element) &&
                    kez_pad_prober_inject_on_element(self, GST_ELEMENT(element), pad_name);
  gst_object_unref(element);
  return result;
}

gboolean kez_pad_prober_inject_on_named_element_in_wrapped_bin(KezPadProber *self,
                                                               KezElementWrapper *bin_wrapper,
                                                               const gchar *element_name,
                                                               const gchar *pad_name)
{
  g_return_val_if_fail(KEZ_IS_ELEMENT_WRAPPER(bin_wrapper) && element_name, FALSE);
  gpointer bin = kez_element_wrapper_get_element(bin_wrapper);
  if (!bin)
    return FALSE;
  gboolean result = FALSE;
  if (GST_IS_BIN(bin)) {
    GstElement *element = gst_bin_get_by_name(GST_BIN(bin), element_name); // nested bins too
    if (element) {
      result = kez_pad_prober_inject_on_element(self, element, pad_name);
      gst_object_unref(element);
    }
  }
  gst_object_unref(bin);
  return result;
}

KezDataHandler *kez_pad_prober_get_data_handler(KezPadProber *self)
{
  g_return_val_if_fail(KEZ_IS_PAD_PROBER(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KezDataHandler *handler = self->priv->working_handler
                                ? KEZ_DATA_HANDLER(g_object_ref(self->priv->working_handler))
                                : NULL;
  g_mutex_unlock(&self->priv->mutex);
  return handler;
}
