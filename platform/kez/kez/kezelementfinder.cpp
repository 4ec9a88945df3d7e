/* KezElementFinder: the elements of a bin, nested bins included, whose names match a glob. */
#include "kezelementfinder.h"

#include "kezelementfinder.priv.h"

#include <vector>

namespace
{

bool name_matches(const GValue *value, GPatternSpec *pattern)
{
  GstElement *element = GST_ELEMENT(g_value_get_object(value));
  GST_OBJECT_LOCK(element);
  bool match = g_pattern_spec_match_string(pattern, GST_OBJECT_NAME(element));
  GST_OBJECT_UNLOCK(element);
  return match;
}

} // namespace

void kez_element_finder_init_hook(KezElementFinder *self)
{
  self->priv->found = kez_element_wrapper_list_new();
}

void kez_element_finder_finalize_hook(KezElementFinder *self)
{
  g_clear_object(&self->priv->found);
}

void kez_element_finder_search_and_add(KezElementFinder *self, GstBin *bin, const gchar *pattern)
{
  g_return_if_fail(KEZ_IS_ELEMENT_FINDER(self));
  if (!bin)
    return;
  g_return_if_fail(GST_IS_BIN(bin));
  g_return_if_fail(pattern != NULL);
  GPatternSpec *spec = g_pattern_spec_new(pattern);
  GstIterator *all = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  std::vector<GstElement *> matches;
  while (!done) {
    switch (gst_iterator_next(all, &item)) {
    case GST_ITERATOR_OK:
      if (name_matches(&item, spec))
        matches.push_back(GST_ELEMENT(g_value_dup_object(&item)));
      g_value_reset(&item);
      break;
    case GST_ITERATOR_RESYNC:
      for (GstElement *e : matches)
        gst_object_unref(e);
      matches.clear();
      gst_iterator_resync(all);
      break;
    default:
      done = true;
      break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(all);
  g_pattern_spec_free(spec);
  for (GstElement *e : matches) {
    KezElementWrapper *wrapper = wrap_element(e);
    kez_element_wrapper_list_append(self->priv->found, wrapper);
    g_object_unref(wrapper);
  }
}

gint kez_element_finder_size(KezElementFinder *self)
{
  g_return_val_if_fail(KEZ_IS_ELEMENT_FINDER(self), 0);
  return kez_element_wrapper_list_size(self->priv->found);
}

GstElement *kez_element_finder_get_single_element(KezElementFinder *self)
{
  g_return_val_if_fail(KEZ_IS_ELEMENT_FINDER(self), NULL);
  if (kez_element_wrapper_list_size(self->priv->found) == 0)
    return NULL;
  KezElementWrapper *first = kez_element_wrapper_list_get_at(self->priv->found, 0);
  gpointer element = kez_element_wrapper_get_element(first);
  g_object_unref(first);
  return GST_ELEMENT(element);
}

void kez_element_finder_for_each(KezElementFinder *self, KezElementFinderFunc func, gpointer data)
{
  g_return_if_fail(KEZ_IS_ELEMENT_FINDER(self) && func);
  gint n = kez_element_wrapper_list_size(self->priv->found);
  for (gint i = 0; i < n; i++) {
    KezElementWrapper *wrapper = kez_element_wrapper_list_get_at(self->priv->found, i);
    gpointer element = kez_element_wrapper_get_element(wrapper);
    g_object_unref(wrapper);
    if (element) {
      func(GST_ELEMENT(element), data);
      gst_object_unref(element);
    }
  }
}
