/* Chain building and state helpers shared by every graph-building object of the framework. */
#pragma once

#include <gst/gst.h>

#include "kezapi.h"

G_BEGIN_DECLS

/* Links @src's "src" pad to @sink's "sink" pad (requested when not static), without checks. */
KEZ_API void unchecked_link_elements(GstElement *src, GstElement *sink);

/* Adds to @bin a ghost pad @pad_name targeting @element's static pad of the same name. */
KEZ_API void bin_make_ghost_pad_to_element(GstBin *bin, GstElement *element, const gchar *pad_name);

/*
 * Adds @element to @bin and links the bin's one unlinked source pad to its "sink" pad; an
 * element added to an empty bin stays unlinked. The bin takes the floating reference.
 */
KEZ_API void addlink_element_to_bin(GstBin *bin, GstElement *element);

/* Inserts @element into the chain of @bin right after @neighbor. */
KEZ_API void addlink_element_to_bin_right_of(GstBin *bin, GstElement *neighbor,
                                             GstElement *element);

/* Takes @element out of the middle of a chain and links its former neighbours. */
KEZ_API void unlink_and_remove_element_from_bin(GstBin *bin, GstElement *element);

/*
 * Sets @element to @state. With @wait, repeats the change every 10 ms until the element is
 * there with nothing pending, unless the change answered asynchronously; an element that is
 * still not there after 5 s is left as it is with a warning.
 */
KEZ_API void change_element_state(GstElement *element, GstState state, gboolean wait);

/* Locks @element's state against its parent's changes and brings it to PLAYING, waiting. */
KEZ_API void lock_and_play_element(GstElement *element);

/* Brings @element to NULL, waiting. */
KEZ_API void stop_element(GstElement *element);

/* Sets @bin to PLAYING; on failure sets it to NULL and returns FALSE. */
KEZ_API gboolean try_play_bin(GstBin *bin);

/* TRUE when every direct child of @bin is in @state with nothing pending. */
KEZ_API gboolean verify_bin_elements_state(GstBin *bin, GstState state);

G_END_DECLS

G_BEGIN_DECLS

/*
 * Makes an element by its designed factory name: the names of the original plug-ins map to
 * today's ("gstrtpbin" -> "rtpbin", "fsfunnel" -> "funnel", "selector" -> "input-selector").
 * NULL, with a warning naming the factory, when no registered plug-in has the element.
 */
KEZ_API GstElement *kez_element_factory_make(const gchar *factory, const gchar *name);

G_END_DECLS
