// A temporal container: routes one incoming RTP stream into a fake sink or into the funnel of
// one spatial container.
#include "ruxcontainers.h"

// Switches a stream between two outputs of one selector: one leads permanently to the fake sink,
// the other is linked to a funnel pad on demand. Setup builds this once and starts on the fake
// sink. Linking requests a funnel pad and then switches over; unlinking switches back first and
// then releases the pad. A probe on the second output also unlinks when a stop event comes
// through. A reference keeps the linked spatial container alive for as long as the link lasts.
struct _RuxTemporalContainer {
  GObject parent;
  GstBin *bin;
  GstElement *selector;
  GstElement *fakesink;
  GstPad *fake_req_pad;
  GstPad *other_req_pad;
  GstPad *sink_ghost_pad;
  gulong probe_id;
  RuxSpatialContainer *spatial_container;
};

G_DEFINE_TYPE(RuxTemporalContainer, rux_temporal_container, G_TYPE_OBJECT)

namespace
{

GstPadProbeReturn rux_temporal_container_stop_probe(GstPad *pad, GstPadProbeInfo *info,
                                                    gpointer user)
{
  RuxTemporalContainer *self = RUX_TEMPORAL_CONTAINER(user);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM ||
      !gst_event_has_name(event, "stop-simulcast-stream"))
    return GST_PAD_PROBE_OK;
  (void)pad;
  // This removes the probe from inside its own callback, which GStreamer allows. Data after the
  // event goes to the fake sink.
  rux_temporal_container_unlink_spatial_container(self);
  // Dropped so that the funnel, which other streams may share, does not see the stop event.
  return GST_PAD_PROBE_DROP;
}

void rux_temporal_container_dispose(GObject *object)
{
  RuxTemporalContainer *self = RUX_TEMPORAL_CONTAINER(object);
  // Needs both request pads, so it runs before they are released. It also removes the probe, whose
  // user data is self without a reference.
  if (self->fake_req_pad && self->other_req_pad)
    rux_temporal_container_unlink_spatial_container(self);
  if (self->bin) {
    gst_element_set_locked_state(self->selector, TRUE);
    gst_element_set_locked_state(self->fakesink, TRUE);
    gst_element_set_state(self->selector, GST_STATE_NULL);
    gst_element_release_request_pad(self->selector, self->fake_req_pad);
    gst_element_release_request_pad(self->selector, self->other_req_pad);
    gst_clear_object(&self->fake_req_pad);
    gst_clear_object(&self->other_req_pad);
    gst_bin_remove(self->bin, self->selector);
    gst_element_set_state(self->fakesink, GST_STATE_NULL);
    gst_bin_remove(self->bin, self->fakesink);
    self->sink_ghost_pad = nullptr;
    self->bin = nullptr;
  }
  G_OBJECT_CLASS(rux_temporal_container_parent_class)->dispose(object);
}

} // namespace

static void rux_temporal_container_class_init(RuxTemporalContainerClass *klass)
{
  G_OBJECT_CLASS(klass)->dispose = rux_temporal_container_dispose;
}

static void rux_temporal_container_init(RuxTemporalContainer *) {}

RuxTemporalContainer *rux_temporal_container_new(void)
{
  return RUX_TEMPORAL_CONTAINER(g_object_new(RUX_TYPE_TEMPORAL_CONTAINER, NULL));
}

GstPad *rux_temporal_container_setup(RuxTemporalContainer *self, GstBin *bin, const gchar *pad_name)
{
  g_return_val_if_fail(RUX_IS_TEMPORAL_CONTAINER(self), nullptr);
  g_return_val_if_fail(bin, nullptr);
  g_return_val_if_fail(self->bin == NULL, nullptr);
  g_return_val_if_fail(self->sink_ghost_pad == NULL, nullptr);
  self->bin = bin;
  self->selector = gst_element_factory_make("output-selector", nullptr);
  self->fakesink = gst_element_factory_make("fakesink", nullptr);
  // Without async, the bin does not wait for a first buffer here on its way to PAUSED; none may
  // come while the stream goes to a funnel. Without sync, buffers are discarded without waiting
  // for the clock.
  g_object_set(self->fakesink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add_many(bin, self->selector, self->fakesink, NULL);
  self->fake_req_pad = gst_element_request_pad_simple(self->selector, "src_%u");
  self->other_req_pad = gst_element_request_pad_simple(self->selector, "src_%u");
  GstPad *fake_sink_pad = gst_element_get_static_pad(self->fakesink, "sink");
  gst_pad_link_full(self->fake_req_pad, fake_sink_pad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(fake_sink_pad);
  // With no container yet this only makes the fake pad active; both request pads must exist by
  // now.
  rux_temporal_container_unlink_spatial_container(self);
  gst_element_sync_state_with_parent(self->selector);
  gst_element_sync_state_with_parent(self->fakesink);
  GstPad *target = gst_element_get_static_pad(self->selector, "sink");
  GstPad *ghost = gst_ghost_pad_new(pad_name, target);
  gst_object_unref(target);
  // A pad added to a running bin has to be active already, or it would refuse data.
  gst_pad_set_active(ghost, TRUE);
  gst_element_add_pad(GST_ELEMENT(bin), ghost);
  self->sink_ghost_pad = ghost;
  // The bin took ownership in gst_element_add_pad; the caller gets no reference of its own.
  return ghost;
}

gboolean rux_temporal_container_link_spatial_container(RuxTemporalContainer *self,
                                                       RuxSpatialContainer *spatial)
{
  g_return_val_if_fail(RUX_IS_TEMPORAL_CONTAINER(self), FALSE);
  // Also covers NULL when nothing is linked; NULL with a link present unlinks and returns TRUE.
  if (spatial == self->spatial_container)
    return FALSE;
  if (self->spatial_container)
    rux_temporal_container_unlink_spatial_container(self);
  if (!spatial)
    return TRUE;
  GstPad *funnel_pad = rux_spatial_container_request_pad(spatial);
  if (!funnel_pad)
    return FALSE;
  self->spatial_container = RUX_SPATIAL_CONTAINER(g_object_ref(spatial));
  gst_pad_link_full(self->other_req_pad, funnel_pad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(funnel_pad);
  // Switched only after linking, as buffers sent to an unlinked pad would fail.
  g_object_set(self->selector, "active-pad", self->other_req_pad, NULL);
  self->probe_id = gst_pad_add_probe(self->other_req_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                                     rux_temporal_container_stop_probe, self, nullptr);
  return TRUE;
}

void rux_temporal_container_unlink_spatial_container(RuxTemporalContainer *self)
{
  g_return_if_fail(RUX_IS_TEMPORAL_CONTAINER(self));
  g_return_if_fail(self->fake_req_pad);
  g_return_if_fail(self->other_req_pad);
  // The stream moves to the fake sink first, so that no new buffer heads for the pad about to be
  // unlinked.
  g_object_set(self->selector, "active-pad", self->fake_req_pad, NULL);
  // The probe goes with the link it watched.
  if (self->probe_id) {
    gst_pad_remove_probe(self->other_req_pad, self->probe_id);
    self->probe_id = 0;
  }
  if (!self->spatial_container)
    return;
  // This reference keeps the pad valid through the release, which drops the list's one.
  GstPad *peer = gst_pad_get_peer(self->other_req_pad);
  if (peer) {
    gst_pad_unlink(self->other_req_pad, peer);
    rux_spatial_container_release_pad(self->spatial_container, peer);
    gst_object_unref(peer);
  }
  // Comes last because release_pad needs the container, and this may be the final reference.
  g_clear_object(&self->spatial_container);
}

RuxSpatialContainer *rux_temporal_container_get_spatial_container(RuxTemporalContainer *self)
{
  g_return_val_if_fail(RUX_IS_TEMPORAL_CONTAINER(self), nullptr);
  return self->spatial_container ? RUX_SPATIAL_CONTAINER(g_object_ref(self->spatial_container))
                                 : nullptr;
}

gboolean rux_temporal_container_has_pad(RuxTemporalContainer *self, GstPad *pad)
{
  g_return_val_if_fail(RUX_IS_TEMPORAL_CONTAINER(self), FALSE);
  // Compares pointers with the ghost pad from setup; the selector's own pads do not match.
  return self->sink_ghost_pad == pad;
}
