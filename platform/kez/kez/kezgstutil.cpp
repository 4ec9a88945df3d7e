/* Chain building and state helpers shared by every graph-building object of the framework. */
#include "kezgstutil.h"

#include "kezassert.h"

namespace
{

constexpr gint64 kStateWaitLimitUs = 5 * G_USEC_PER_SEC;
constexpr gulong kStateRetrySleepUs = 10 * 1000;

// The pad of that name, requested when the element has no static one.
GstPad *get_or_request_pad(GstElement *element, const gchar *name)
{
  GstPad *pad = gst_element_get_static_pad(element, name);
  return pad ? pad : gst_element_request_pad_simple(element, name);
}

void stop_bin(GstBin *bin)
{
  GstStateChangeReturn state_ret = gst_element_set_state(GST_ELEMENT(bin), GST_STATE_NULL);
  KEZ_ASSERT(state_ret != GST_STATE_CHANGE_FAILURE);
}

} // namespace

void unchecked_link_elements(GstElement *src, GstElement *sink)
{
  GstPad *src_pad = get_or_request_pad(src, "src");
  KEZ_ASSERT(src_pad);
  GstPad *sink_pad = get_or_request_pad(sink, "sink");
  KEZ_ASSERT(sink_pad);
  gst_pad_link_full(src_pad, sink_pad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(src_pad);
  gst_object_unref(sink_pad);
}

void bin_make_ghost_pad_to_element(GstBin *bin, GstElement *element, const gchar *pad_name)
{
  GstPad *target = gst_element_get_static_pad(element, pad_name);
  KEZ_ASSERT(target != NULL);
  GstPad *ghost = gst_ghost_pad_new(pad_name, target);
  gst_object_unref(target);
  KEZ_ASSERT(ghost != NULL);
  gst_pad_set_active(ghost, TRUE);
  gboolean success = gst_element_add_pad(GST_ELEMENT(bin), ghost);
  KEZ_ASSERT(success);
}

void addlink_element_to_bin(GstBin *bin, GstElement *element)
{
  GstPad *srcpad = gst_bin_find_unlinked_pad(bin, GST_PAD_SRC);
  gboolean success = gst_bin_add(bin, element);
  KEZ_ASSERT(success);
  if (srcpad) {
    GstPad *sinkpad = gst_element_get_static_pad(element, "sink");
    KEZ_ASSERT(sinkpad != NULL);
    gst_pad_link_full(srcpad, sinkpad, GST_PAD_LINK_CHECK_NOTHING);
    gst_object_unref(sinkpad);
    gst_object_unref(srcpad);
  } else {
    KEZ_ASSERT(GST_BIN_NUMCHILDREN(bin) == 1);
  }
}

void addlink_element_to_bin_right_of(GstBin *bin, GstElement *neighbor, GstElement *element)
{
  GstPad *element_sinkpad = gst_element_get_static_pad(element, "sink");
  GstPad *element_srcpad = gst_element_get_static_pad(element, "src");
  KEZ_ASSERT(element_sinkpad != NULL && element_srcpad != NULL);
  GstPad *neighbor_srcpad = gst_element_get_static_pad(neighbor, "src");
  KEZ_ASSERT(neighbor_srcpad != NULL);
  GstPad *next_sinkpad = gst_pad_get_peer(neighbor_srcpad);
  KEZ_ASSERT(next_sinkpad != NULL);

  gboolean success = gst_bin_add(bin, element);
  KEZ_ASSERT(success);
  success = gst_pad_unlink(neighbor_srcpad, next_sinkpad);
  KEZ_ASSERT(success);
  gst_pad_link_full(neighbor_srcpad, element_sinkpad, GST_PAD_LINK_CHECK_NOTHING);
  gst_pad_link_full(element_srcpad, next_sinkpad, GST_PAD_LINK_CHECK_NOTHING);

  gst_object_unref(element_sinkpad);
  gst_object_unref(element_srcpad);
  gst_object_unref(neighbor_srcpad);
  gst_object_unref(next_sinkpad);
}

void unlink_and_remove_element_from_bin(GstBin *bin, GstElement *element)
{
  GstPad *element_sinkpad = gst_element_get_static_pad(element, "sink");
  GstPad *element_srcpad = gst_element_get_static_pad(element, "src");
  KEZ_ASSERT(element_sinkpad != NULL && element_srcpad != NULL);
  GstPad *neighbor_srcpad = gst_pad_get_peer(element_sinkpad);
  KEZ_ASSERT(neighbor_srcpad != NULL);
  GstPad *next_sinkpad = gst_pad_get_peer(element_srcpad);
  KEZ_ASSERT(next_sinkpad != NULL);
  gst_object_unref(element_sinkpad);
  gst_object_unref(element_srcpad);

  gboolean success = gst_bin_remove(bin, element); // unlinks it
  KEZ_ASSERT(success);
  gst_pad_link_full(neighbor_srcpad, next_sinkpad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(neighbor_srcpad);
  gst_object_unref(next_sinkpad);
}

void change_element_state(GstElement *element, GstState state, gboolean wait)
{
  KEZ_ASSERT(element);
  GstStateChangeReturn state_ret = gst_element_set_state(element, state);
  KEZ_ASSERT(state_ret != GST_STATE_CHANGE_FAILURE);
  GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(element, &current, &pending, 0);
  if (!wait || state_ret == GST_STATE_CHANGE_ASYNC)
    return;
  // Bounded: an element that never gets there must not hold its caller for ever.
  const gint64 deadline = g_get_monotonic_time() + kStateWaitLimitUs;
  while (current != state || pending != GST_STATE_VOID_PENDING) {
    if (g_get_monotonic_time() >= deadline) {
      g_warning("element %s did not reach state %d", GST_ELEMENT_NAME(element), state);
      return;
    }
    g_debug("element %s needed an additional state-change to get to state %d",
            GST_ELEMENT_NAME(element), state);
    state_ret = gst_element_set_state(element, state);
    KEZ_ASSERT(state_ret != GST_STATE_CHANGE_FAILURE);
    gst_element_get_state(element, &current, &pending, 0);
    g_usleep(kStateRetrySleepUs);
  }
}

void lock_and_play_element(GstElement *element)
{
  KEZ_ASSERT(element);
  gst_element_set_locked_state(element, TRUE);
  change_element_state(element, GST_STATE_PLAYING, TRUE);
}

void stop_element(GstElement *element)
{
  change_element_state(element, GST_STATE_NULL, TRUE);
}

gboolean try_play_bin(GstBin *bin)
{
  g_return_val_if_fail(GST_IS_BIN(bin), FALSE);
  if (gst_element_set_state(GST_ELEMENT(bin), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    stop_bin(bin);
    return FALSE;
  }
  return TRUE;
}

gboolean verify_bin_elements_state(GstBin *bin, GstState state)
{
  g_return_val_if_fail(GST_IS_BIN(bin), FALSE);
  gboolean all_right = TRUE;
  GstIterator *it = gst_bin_iterate_elements(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
    case GST_ITERATOR_OK: {
      GstElement *child = GST_ELEMENT(g_value_get_object(&item));
      GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
      gst_element_get_state(child, &current, &pending, 0);
      if (current == state && pending == GST_STATE_VOID_PENDING) {
        g_debug("the element %s is in the right state", GST_ELEMENT_NAME(child));
      } else {
        g_debug("the element %s is not in the right state", GST_ELEMENT_NAME(child));
        all_right = FALSE;
      }
      g_value_reset(&item);
      break;
    }
    case GST_ITERATOR_RESYNC:
      gst_iterator_resync(it);
      all_right = TRUE;
      break;
    case GST_ITERATOR_ERROR:
    case GST_ITERATOR_DONE:
      done = true;
      break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return all_right;
}

namespace
{

// Designed factory names of the original plug-ins and the names they have today.
struct Rename {
  const char *designed, *today;
};
constexpr Rename kRenames[] = {
    {"gstrtpbin", "rtpbin"}, {"fsfunnel", "funnel"}, {"selector", "input-selector"}};

} // namespace

GstElement *kez_element_factory_make(const gchar *factory, const gchar *name)
{
  g_return_val_if_fail(factory != NULL, NULL);
  for (const Rename &r : kRenames) {
    if (g_str_equal(factory, r.designed))
      return gst_element_factory_make(r.today, name);
  }
  GstElement *element = gst_element_factory_make(factory, name);
  // Another element in its place would let a call run silently on another codec or device.
  if (!element)
    g_warning("no element \"%s\": the plug-in that has it is not registered", factory);
  return element;
}
