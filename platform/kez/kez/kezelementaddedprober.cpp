/* KezElementAddedProber: reports elements added to a watched bin whose names match a glob. */
#include "kezelementaddedprober.h"

#include "kezelementaddedprober.priv.h"
#include "kezelementfinder.h"

namespace
{

void report_found(GstElement *element, gpointer listener)
{
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, element);
  kez_element_added_listener_on_element_added(KEZ_ELEMENT_ADDED_LISTENER(listener), wrapper);
  g_object_unref(wrapper);
}

// Runs on whichever thread adds the element; the listener is called without a lock.
void on_element_added(GstBin *, GstElement *element, gpointer data)
{
  KezElementAddedProber *self = KEZ_ELEMENT_ADDED_PROBER(data);
  KezElementAddedProberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean closed = priv->closed;
  KezElementAddedListener *listener =
      priv->listener ? KEZ_ELEMENT_ADDED_LISTENER(g_object_ref(priv->listener)) : NULL;
  gchar *pattern = g_strdup(priv->pattern);
  g_mutex_unlock(&priv->mutex);

  if (!closed && listener && pattern) {
    gchar *name = gst_element_get_name(element);
    if (g_pattern_match_simple(pattern, name))
      report_found(element, listener);
    g_free(name);
    if (GST_IS_BIN(element)) {
      KezElementFinder *finder = kez_element_finder_new();
      kez_element_finder_search_and_add(finder, GST_BIN(element), pattern);
      kez_element_finder_for_each(finder, report_found, listener);
      g_object_unref(finder);
    }
  }
  g_free(pattern);
  if (listener)
    g_object_unref(listener);
}

} // namespace

void kez_element_added_prober_connect_to_signal(KezElementAddedProber *self)
{
  g_return_if_fail(KEZ_IS_ELEMENT_ADDED_PROBER(self));
  KezElementAddedProberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gpointer bin = priv->bin_wrapper ? kez_element_wrapper_get_element(priv->bin_wrapper) : NULL;
  if (bin && !priv->closed && priv->handler_id == 0 && GST_IS_BIN(bin))
    priv->handler_id = g_signal_connect(bin, "element-added", G_CALLBACK(on_element_added), self);
  g_mutex_unlock(&priv->mutex);
  if (bin)
    gst_object_unref(bin);
}

void kez_element_added_prober_close(KezElementAddedProber *self)
{
  g_return_if_fail(KEZ_IS_ELEMENT_ADDED_PROBER(self));
  KezElementAddedProberPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->closed = TRUE;
  gulong id = priv->handler_id;
  priv->handler_id = 0;
  gpointer bin = priv->bin_wrapper ? kez_element_wrapper_get_element(priv->bin_wrapper) : NULL;
  g_mutex_unlock(&priv->mutex);
  if (bin) {
    if (id)
      g_signal_handler_disconnect(bin, id);
    gst_object_unref(bin);
  }
}
