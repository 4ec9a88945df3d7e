// The containers of the simulcast decoder bin: a spatial container (funnel, decoder and one
// input-selector pad) per resolution, a temporal container (output-selector and fake sink)
// per incoming RTP stream.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define RUX_TYPE_SPATIAL_CONTAINER (rux_spatial_container_get_type())
G_DECLARE_FINAL_TYPE(RuxSpatialContainer, rux_spatial_container, RUX, SPATIAL_CONTAINER, GObject)

RuxSpatialContainer *rux_spatial_container_new(const gchar *funnel_name, const gchar *decoder_name);
void rux_spatial_container_setup_elements(RuxSpatialContainer *self, GstBin *bin, GstElement *sink);
gboolean rux_spatial_container_activate(RuxSpatialContainer *self);
void rux_spatial_container_deactivate(RuxSpatialContainer *self);
gboolean rux_spatial_container_is_active(RuxSpatialContainer *self);
// A new funnel sink pad, with a reference for the caller.
GstPad *rux_spatial_container_request_pad(RuxSpatialContainer *self);
void rux_spatial_container_release_pad(RuxSpatialContainer *self, GstPad *pad);
guint rux_spatial_container_get_link_count(RuxSpatialContainer *self);

#define RUX_TYPE_TEMPORAL_CONTAINER (rux_temporal_container_get_type())
G_DECLARE_FINAL_TYPE(RuxTemporalContainer, rux_temporal_container, RUX, TEMPORAL_CONTAINER, GObject)

RuxTemporalContainer *rux_temporal_container_new(void);
// The new sink ghost pad on bin, or NULL.
GstPad *rux_temporal_container_setup(RuxTemporalContainer *self, GstBin *bin,
                                     const gchar *pad_name);
// TRUE when the link changed.
gboolean rux_temporal_container_link_spatial_container(RuxTemporalContainer *self,
                                                       RuxSpatialContainer *spatial);
void rux_temporal_container_unlink_spatial_container(RuxTemporalContainer *self);
// A new reference, or NULL.
RuxSpatialContainer *rux_temporal_container_get_spatial_container(RuxTemporalContainer *self);
gboolean rux_temporal_container_has_pad(RuxTemporalContainer *self, GstPad *pad);

G_END_DECLS
