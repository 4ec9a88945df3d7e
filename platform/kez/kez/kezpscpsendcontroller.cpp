/* KezPscpSendController: builds the simulcast codec branch of a media sender. */
#include "kezpscpsendcontroller.h"

#include <vector>

#include "kezassert.h"
#include "kezgstutil.h"
#include "kezpscpsendcontroller.priv.h"

namespace
{

constexpr gint kSpatialLayers = 3;
constexpr gint kTemporalLayers = 2;
constexpr gint kGopSize = 30;
constexpr guint kTimestampOffset = 1000;

// The elements of the branch, made before anything is added so that a missing factory leaves
// the branch empty.
struct Elements {
  GstElement *payloader = NULL;
  GstElement *encoder = NULL;
  std::vector<GstElement *> splitters;
  std::vector<GstElement *> payers;

  bool complete() const
  {
    if (!payloader || !encoder)
      return false;
    for (GstElement *e : splitters)
      if (!e)
        return false;
    for (GstElement *e : payers)
      if (!e)
        return false;
    return true;
  }

  void drop()
  {
    std::vector<GstElement *> all = splitters;
    all.insert(all.end(), payers.begin(), payers.end());
    all.push_back(payloader);
    all.push_back(encoder);
    for (GstElement *e : all) {
      if (e)
        gst_object_unref(gst_object_ref_sink(e));
    }
  }
};

GstElement *make(const gchar *factory, const gchar *name)
{
  GstElement *e = kez_element_factory_make(factory, name);
  if (!e)
    g_warning("no element \"%s\": simulcast video cannot be sent", factory);
  return e;
}

void add_to_branch(GstElement *branch, GstElement *element)
{
  gboolean added = gst_bin_add(GST_BIN(branch), element);
  KEZ_ASSERT(added);
}

void add_simulcast_temporal_send_layer(GstElement *branch, GstElement *splitter, GstElement *pay,
                                       gint payload_number, gint *src_counter)
{
  g_object_set(pay, "pt", (guint)payload_number, "timestamp-offset", kTimestampOffset, NULL);
  add_to_branch(branch, pay);
  gboolean result = gst_element_link(splitter, pay);
  KEZ_ASSERT(result);
  GstPad *target = gst_element_get_static_pad(pay, "src");
  KEZ_ASSERT(target);
  gchar *name = g_strdup_printf("src_%u", (guint)(*src_counter)++);
  GstPad *ghost = gst_ghost_pad_new(name, target);
  g_free(name);
  gst_object_unref(target);
  KEZ_ASSERT(ghost);
  gst_pad_set_active(ghost, TRUE);
  gboolean success = gst_element_add_pad(branch, ghost);
  KEZ_ASSERT(success);
}

void add_simulcast_spatial_send_layer(GstElement *branch, GstElement *encoder, GstElement *splitter,
                                      GstElement *const *pays, gint spatial_id, gint payload_number,
                                      gint *src_counter)
{
  GstPad *srcpad = gst_element_request_pad_simple(encoder, "src_%u");
  KEZ_ASSERT(srcpad);
  g_object_set(srcpad, "temporal-levels", kTemporalLayers, "gop-size", kGopSize, NULL);
  // Streams are forwarded only once the far end starts them.
  g_object_set(splitter, "spatial-id", spatial_id, "forward-stream-default", FALSE, NULL);
  add_to_branch(branch, splitter);
  GstPad *sinkpad = gst_element_get_static_pad(splitter, "sink");
  KEZ_ASSERT(sinkpad);
  GstPadLinkReturn result = gst_pad_link(srcpad, sinkpad);
  KEZ_ASSERT(result == GST_PAD_LINK_OK);
  gst_object_unref(sinkpad);
  gst_object_unref(srcpad);
  for (gint t = 0; t < kTemporalLayers; t++)
    add_simulcast_temporal_send_layer(branch, splitter, pays[t], payload_number, src_counter);
}

} // namespace

void kez_pscp_send_controller_finalize_hook(KezPscpSendController *self)
{
  g_clear_object(&self->priv->encoder);
  g_clear_object(&self->priv->payloader);
}

gint kez_pscp_send_controller_create_encoder(KezPscpSendController *self, GstElement *branch,
                                             KezCodec *codec, gint max_bytes_per_packet)
{
  g_return_val_if_fail(KEZ_IS_PSCP_SEND_CONTROLLER(self), -1);
  g_return_val_if_fail(GST_IS_BIN(branch) && codec, -1);
  KezPscpSendControllerPrivate *priv = self->priv;
  KEZ_ASSERT(priv->payloader == NULL);
  KEZ_ASSERT(priv->encoder == NULL);
  gint payload_number = 0;
  g_object_get(codec, "payload-number", &payload_number, NULL);

  Elements e;
  e.payloader = make("ruxpayloderbin", "payloader");
  e.encoder = make("ruxenc_h264bs", "encoder_h264s");
  for (gint s = 0; s < kSpatialLayers; s++) {
    e.splitters.push_back(make("rux_h264temporalsplitter", NULL));
    for (gint t = 0; t < kTemporalLayers; t++)
      e.payers.push_back(make("rtph264pay", NULL));
  }
  if (!e.complete()) {
    e.drop();
    return -1;
  }

  // Stands for the branch's payloader; the streams go out through the six payloaders.
  add_to_branch(branch, e.payloader);
  g_object_set(e.payloader, "pt", (guint)payload_number, NULL);
  add_to_branch(branch, e.encoder);
  g_object_set(e.encoder, "max-bytes-per-packet", max_bytes_per_packet, NULL);
  gint src_counter = 0;
  for (gint s = 0; s < kSpatialLayers; s++)
    add_simulcast_spatial_send_layer(branch, e.encoder, e.splitters[s],
                                     &e.payers[s * kTemporalLayers], s, payload_number,
                                     &src_counter);
  bin_make_ghost_pad_to_element(GST_BIN(branch), e.encoder, "sink");

  priv->payloader = GST_ELEMENT(gst_object_ref(e.payloader));
  priv->encoder = GST_ELEMENT(gst_object_ref(e.encoder));
  return payload_number;
}

GstElement *kez_pscp_send_controller_encoder(KezPscpSendController *self)
{
  g_return_val_if_fail(KEZ_IS_PSCP_SEND_CONTROLLER(self), NULL);
  return self->priv->encoder ? GST_ELEMENT(gst_object_ref(self->priv->encoder)) : NULL;
}

GstElement *kez_pscp_send_controller_payloader(KezPscpSendController *self)
{
  g_return_val_if_fail(KEZ_IS_PSCP_SEND_CONTROLLER(self), NULL);
  return self->priv->payloader ? GST_ELEMENT(gst_object_ref(self->priv->payloader)) : NULL;
}
