/* KezElementFinder: the elements of a bin, nested bins included, whose names match a glob. */
#pragma once

#include <gst/gst.h>

#include "kezelementfinder.gen.h"

G_BEGIN_DECLS

/* Adds every element inside @bin (any depth) whose name matches @pattern; a NULL bin adds
 * nothing; repeated calls accumulate. */
KEZ_API void kez_element_finder_search_and_add(KezElementFinder *self, GstBin *bin,
                                               const gchar *pattern);

KEZ_API gint kez_element_finder_size(KezElementFinder *self);

/* Returns: (transfer full) (nullable): the first element found. */
KEZ_API GstElement *kez_element_finder_get_single_element(KezElementFinder *self);

typedef void (*KezElementFinderFunc)(GstElement *element, gpointer data);

/* Calls @func for every element found, in the order found; the element is lent for the call. */
KEZ_API void kez_element_finder_for_each(KezElementFinder *self, KezElementFinderFunc func,
                                         gpointer data);

G_END_DECLS
