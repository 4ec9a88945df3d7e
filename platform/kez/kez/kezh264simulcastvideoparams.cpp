/* KezH264SimulcastVideoParams: H.264 limits plus the layers of a simulcast sender. */
#include "kezh264simulcastvideoparams.h"

#include "kezh264limits.h"
#include "kezh264simulcastvideoparams.priv.h"

namespace
{

// Splits an H.264 send rate or picture size into simulcast layers using one small table. A rate is
// spent on the rows in order to count the layers it can carry, while a picture's area decides how
// many layers are built for it. The level, macroblock and caps handling comes from the templates
// shared with the plain H.264 parameters, reached through priv_of. The layer list property is held
// by reference and plays no part in these computations.
struct Layer {
  gint from_pixels;
  gint up_to_pixels; // part of the table; nothing reads it
  gint bitrate;
  gint second_bitrate; // part of the table; nothing reads it
  gint width;
  gint height;
};

// Rows must rise in from_pixels and start with the smallest layer: both ways of counting treat the
// number of matching rows as a prefix of this table.
const Layer kLayers[] = {
    {57600, 101376, 128, 128, 320, 180},
    {147456, 344064, 256, 512, 512, 288},
    {414720, 921600, 592, 1024, 720, 576},
};

// Walking from layer 0, the layers whose bitrates the rate still covers.
gint fitting_layers(gint kbps)
{
  gint count = 0;
  gint64 remaining = kbps;
  for (const Layer &layer : kLayers) {
    // A rate of 400 pays 128, then 256, and the 16 left cannot pay 592, so two layers fit; all
    // three need 976. Rates below 128, negative ones included, give 0.
    if (remaining < layer.bitrate)
      break;
    remaining -= layer.bitrate;
    count++;
  }
  return count;
}

KezH264SimulcastVideoParamsPrivate *priv_of(KezVideoParams *params)
{
  return KEZ_H264_SIMULCAST_VIDEO_PARAMS(params)->priv;
}

KezVideoParams *simulcast_copy(KezVideoParams *params)
{
  return KEZ_VIDEO_PARAMS(
      kez_h264_simulcast_video_params_copy(KEZ_H264_SIMULCAST_VIDEO_PARAMS(params)));
}

gboolean simulcast_is_similar(KezVideoParams *, KezVideoParams *other)
{
  return KEZ_IS_H264_SIMULCAST_VIDEO_PARAMS(other);
}

gint simulcast_restrict_bitrate(KezVideoParams *, gint kbps)
{
  gint count = fitting_layers(kbps);
  // The result is the bitrate of the highest fitting layer alone, not the sum: 400 gives 256 and
  // 1000 gives 592. When no layer fits, layer 0 still gives 128.
  return kLayers[count > 0 ? count - 1 : 0].bitrate;
}

KezSimulcastLayer *make_layer(gint bitrate, gint width, gint height)
{
  KezSimulcastLayer *layer = kez_simulcast_layer_new();
  g_object_set(layer, "bitrate", bitrate, "width", width, "height", height, NULL);
  return layer;
}

} // namespace

void kez_h264_simulcast_video_params_finalize_hook(KezH264SimulcastVideoParams *self)
{
  g_clear_object(&self->priv->dummy_property);
}

void kez_h264_simulcast_video_params_custom_set_property(KezH264SimulcastVideoParams *self, guint,
                                                         const GValue *value)
{
  // The new reference is taken before the old one is dropped, so setting the list already held
  // keeps it alive. A null value just clears the property.
  KezSimulcastLayerList *list = (KezSimulcastLayerList *)g_value_dup_object(value);
  g_clear_object(&self->priv->dummy_property);
  self->priv->dummy_property = list;
}

void kez_h264_simulcast_video_params_custom_get_property(KezH264SimulcastVideoParams *self, guint,
                                                         GValue *value)
{
  g_value_set_object(value, self->priv->dummy_property);
}

void kez_h264_simulcast_video_params_video_params_iface_init(KezVideoParamsInterface *iface)
{
  iface->copy = simulcast_copy;
  iface->is_similar = simulcast_is_similar;
  iface->restrict_bitrate = simulcast_restrict_bitrate;
  // Fills the slots not set above, with priv_of as the way to this type's private record.
  kez::h264::fill_shared_slots<priv_of>(iface);
}

void kez_h264_simulcast_video_params_supply_missing_params_from_level(
    KezH264SimulcastVideoParams *self)
{
  g_return_if_fail(KEZ_IS_H264_SIMULCAST_VIDEO_PARAMS(self));
  kez::h264::supply_missing_params_from_level(self->priv);
}

gint kez_h264_simulcast_video_params_simulcast_layer_count(KezH264SimulcastVideoParams *self,
                                                           gint kbps)
{
  g_return_val_if_fail(KEZ_IS_H264_SIMULCAST_VIDEO_PARAMS(self), 1);
  return MAX(fitting_layers(kbps), 1);
}

KezSimulcastLayerList *
kez_h264_simulcast_video_params_simulcast_layers(KezH264SimulcastVideoParams *self, gint width,
                                                 gint height)
{
  g_return_val_if_fail(KEZ_IS_H264_SIMULCAST_VIDEO_PARAMS(self), NULL);
  // Widened before multiplying, so large sizes do not overflow gint.
  gint64 area = (gint64)width * height;
  gint n = 0;
  for (const Layer &layer : kLayers)
    if (area >= layer.from_pixels)
      n++;
  KezSimulcastLayerList *list = kez_simulcast_layer_list_new();
  // All counted layers but the last keep their table size and bitrate; the last one is replaced by
  // the top layer below.
  for (gint i = 0; i + 1 < n; i++) {
    KezSimulcastLayer *layer = make_layer(kLayers[i].bitrate, kLayers[i].width, kLayers[i].height);
    kez_simulcast_layer_list_append(list, layer);
    g_object_unref(layer);
  }
  // The top layer has the requested size with the bitrate of the highest row reached. 640 × 360 is
  // 230400 pixels, so n is 2: a 320 × 180 layer at 128, then 640 × 360 at 256. With n at 0 or 1
  // this is the only layer, at 128.
  KezSimulcastLayer *top = make_layer(kLayers[n > 1 ? n - 1 : 0].bitrate, width, height);
  kez_simulcast_layer_list_append(list, top);
  g_object_unref(top);
  return list;
}
