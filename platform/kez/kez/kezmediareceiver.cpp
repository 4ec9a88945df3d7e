/* KezMediaReceiver: decoder bins of one remote stream, merged towards its renderer. */
#include "kezmediareceiver.h"

#include <cmath>
#include <cstdio>

#include "kezassert.h"
#include "kezconference.h"
#include "kezgstutil.h"
#include "kezhold.h"
#include "kezfullupdatepolicy.h"
#include "kezlog.h"
#include "kezmediabranch.h"
#include "kezmainpipeline.h"
#include "kezmediareceiver.priv.h"
#include "kezrendererinfo.h"
#include "kezrtplocalreceivestats.h"
#include "kezrtpsession.h"

namespace
{

gint receiver_counter; // process-wide; the first receiver gets 1

GstElement *make(const gchar *factory, const gchar *name)
{
  GstElement *element = kez_element_factory_make(factory, name);
  KEZ_ASSERT(element);
  return element;
}

gchar *element_name(const char *base, KezMediaReceiverPrivate *priv)
{
  return g_strdup_printf("%s_%d_%d_%s_%s", base, priv->session_id, priv->id,
                         priv->media_type ? priv->media_type : "", priv->label ? priv->label : "");
}

gdouble volume_of_level(gint level)
{
  return 0.55 * std::pow(8.0, level / 100.0) - 0.55;
}

KezMainPipeline *pipeline_of(KezMediaReceiverPrivate *priv)
{
  return priv->main_pipeline ? KEZ_MAIN_PIPELINE(g_object_ref(priv->main_pipeline)) : NULL;
}

struct DecoderBin {
  GstElement *bin = NULL;
  GstElement *decoder = NULL;
};

// Presentations are drawn as RGBA; the converter interpolates chroma for sharp text.
constexpr const char *kPresentationCaps = "video/x-raw,format=RGBA,width=(int)[1,max],"
                                          "height=(int)[1,max],framerate=(fraction)[0/1,max]";

void make_video_decoder_bin(KezMediaReceiverPrivate *priv, KezBranchBuilder &b, DecoderBin &d,
                            const char *encoding)
{
  bool h264 = g_str_equal(encoding, "H264");
  const char *factory = "ruxdec_h263";
  if (h264) {
    static const gchar *const second[] = {"!Dec", "!EncDec", "!DecEnc", NULL};
    bool use_second = kez_fractal_is_one_of(second);
    if (use_second)
      kez_log_audit("KEZ", "Disabling RERAVAZ decoder");
    factory = use_second ? "ruxdec_h264" : "ruxdec_h264b";
  }
  b.add(h264                            ? "rtph264depay"
        : g_str_equal(encoding, "H263") ? "rtph263depay"
                                        : "rtph263pdepay",
        "depayloader");
  d.decoder = b.add(factory, h264 ? "decoder_h264" : "decoder_h263");
  GstElement *convert = b.add("ruxcolorspaceconvert", h264 ? "decodercolorspace" : NULL);
  if (convert && g_strcmp0(priv->label, "presentation") == 0) {
    if (kez_has_property(convert, "adaptive-chroma-interpolator"))
      g_object_set(convert, "adaptive-chroma-interpolator", TRUE, NULL);
    if (kez_has_property(convert, "demo-mode"))
      g_object_set(convert, "demo-mode", FALSE, NULL);
    b.add_element(kez_make_capsfilter("decodercapsfilter", kPresentationCaps));
  }
}

// Returns FALSE for an encoding this receiver cannot decode here; the pad stays unlinked.
bool provide_decoder_bin_for_codec(KezMediaReceiverPrivate *priv, KezCodec *codec, guint ssrc,
                                   DecoderBin &d)
{
  gchar *encoding = kez_codec_dup_string(codec, "encoding-name");
  gint pt = kez_codec_get_int(codec, "payload-number");
  const char *e = encoding ? encoding : "";
  gchar *name = g_strdup_printf("decoder_bin_%d_%d_%s_%u_%d_%s", priv->session_id, priv->id,
                                priv->media_type ? priv->media_type : "", ssrc, pt, e);
  KezBranchBuilder b(e, name);
  g_free(name);
  bool known = true;
  if (g_str_equal(e, "PCMU") || g_str_equal(e, "PCMA")) {
    bool mulaw = g_str_equal(e, "PCMU");
    b.add("ruxdetect");
    b.add(mulaw ? "rtppcmudepay" : "rtppcmadepay", "depayloader");
    d.decoder = b.add(mulaw ? "mulawdec" : "alawdec", mulaw ? "decoder_mulaw" : "decoder_alaw");
    b.add("ruxaudioconvert");
    b.add("ruxpacketloss");
  } else if (g_str_equal(e, "L16")) {
    b.add("rtpL16depay", "depayloader");
    b.add("audioconvert");
  } else if (g_str_equal(e, "G7221")) {
    b.add("ruxdetect");
    b.add("rtpg7221depay", "depayloader");
    d.decoder = b.add("ruxdec_g7221", "decoder_g7221");
    // As every other audio bin: a bin that takes over from another mid-call (the sender moves
    // to G.722.1 when its rate drops) gives the format the first one settled downstream.
    b.add("ruxaudioconvert");
  } else if (g_str_equal(e, "MP4A-LATM")) {
    b.add("rtpaaclddepay", "depayloader");
    d.decoder = b.add("aaclddec", "decoder_aacld");
    b.add("ruxaudioconvert");
    b.add("ruxpacketloss");
  } else if (g_str_equal(e, "TELEPHONE-EVENT")) {
    GstElement *depay = b.add("rtpdtmfdepay", "depayloader");
    if (depay)
      g_object_set(depay, "unit-time", 20u, "max-duration", 100u, NULL);
  } else if (g_str_equal(e, "H264") || g_str_equal(e, "H263") || g_str_equal(e, "H263-1998")) {
    make_video_decoder_bin(priv, b, d, e);
  } else if (g_str_equal(e, "H264s")) {
    // One simulcast decoder bin per receiver, with its layers, comes with the element.
    b.add("ruxdec_h264simulcastbin", "decoder_h264");
  } else if (g_str_equal(e, "h224")) {
    b.add("ruxrtph224depay");
  } else {
    known = false;
    g_warning("no decoder bin for the codec %s", e);
  }
  g_free(encoding);
  d.bin = known ? b.finish() : NULL;
  if (!d.bin)
    d = DecoderBin{};
  return d.bin != NULL;
}

// Once per receiver: funnel, volume (audio), renderer selector and fake sink.
void provide_decoder_bins_funnel(KezMediaReceiver *self, KezMainPipeline *pipeline)
{
  KezMediaReceiverPrivate *priv = self->priv;
  if (priv->decoder_bins_funnel)
    return;
  gchar *name = element_name("decoder_bins_funnel", priv);
  priv->decoder_bins_funnel = GST_ELEMENT(gst_object_ref(make("fsfunnel", name)));
  g_free(name);
  lock_and_play_element(priv->decoder_bins_funnel);
  kez_main_pipeline_add_element(pipeline, priv->decoder_bins_funnel);
  kez_pad_prober_inject_on_element(priv->decoded_sample_probe, priv->decoder_bins_funnel, "src");
  kez_buffer_counter_enable_buffer_rate_monitoring(priv->decoded_sample_monitor, 1, 3);
  GstElement *last = priv->decoder_bins_funnel;
  if (g_strcmp0(priv->media_type, "audio") == 0) {
    name = element_name("audio_decoder_bins_volume", priv);
    priv->audio_decoder_bins_volume = GST_ELEMENT(gst_object_ref(make("volume", name)));
    g_free(name);
    g_object_set(priv->audio_decoder_bins_volume, "mute", priv->sink_mute, "volume",
                 volume_of_level(priv->sink_level), NULL);
    lock_and_play_element(priv->audio_decoder_bins_volume);
    kez_main_pipeline_add_element(pipeline, priv->audio_decoder_bins_volume);
    unchecked_link_elements(last, priv->audio_decoder_bins_volume);
    last = priv->audio_decoder_bins_volume;
  }
  name = element_name("renderer_selector", priv);
  priv->renderer_selector = GST_ELEMENT(gst_object_ref(make("output-selector", name)));
  g_free(name);
  lock_and_play_element(priv->renderer_selector);
  kez_main_pipeline_add_element(pipeline, priv->renderer_selector);
  unchecked_link_elements(last, priv->renderer_selector);
  name = element_name("renderer_fakesink", priv);
  priv->renderer_fakesink = GST_ELEMENT(gst_object_ref(make("fakesink", name)));
  g_free(name);
  g_object_set(priv->renderer_fakesink, "sync", FALSE, "async", FALSE, NULL);
  lock_and_play_element(priv->renderer_fakesink);
  kez_main_pipeline_add_element(pipeline, priv->renderer_fakesink);
  priv->fakesink_selector_pad = gst_element_request_pad_simple(priv->renderer_selector, "src_%u");
  GstPad *sink = gst_element_get_static_pad(priv->renderer_fakesink, "sink");
  gst_pad_link_full(priv->fakesink_selector_pad, sink, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(sink);
  g_object_set(priv->renderer_selector, "active-pad", priv->fakesink_selector_pad, NULL);
}

// Under the object mutex.
void maybe_link_renderer(KezMediaReceiver *self)
{
  KezMediaReceiverPrivate *priv = self->priv;
  gint hold_mode = 0;
  if (priv->local_media_session_descriptor)
    g_object_get(priv->local_media_session_descriptor, "hold-mode", &hold_mode, NULL);
  if (!priv->renderer_selector || !kez_hold_supports_receive(hold_mode))
    return;
  g_mutex_lock(&priv->renderer_mutex);
  if (!priv->renderer_sinkpad && !priv->pending_renderer_sinkpad_request) {
    bool main_label = priv->label && g_str_has_prefix(priv->label, "main");
    gint session_type = priv->label && !main_label ? KEZ_MEDIA_SESSION_SESSION_TYPE_PRESENTATION
                                                   : KEZ_MEDIA_SESSION_SESSION_TYPE_MAIN;
    KezRendererInfo *info =
        kez_renderer_info_new(priv->media_type, priv->label, KEZ_MEDIA_SESSION_ORIGIN_RECEIVED,
                              session_type, priv->session_id, priv->id);
    g_object_set(info, "fecc", priv->fecc, NULL);
    g_debug("asking for a render_pad for: %d, [%s_%s]", priv->id, priv->media_type, priv->label);
    priv->pending_renderer_sinkpad_request = TRUE;
    if (priv->main_pipeline)
      kez_main_pipeline_acquire_renderer_pad_async(priv->main_pipeline, info);
    g_object_unref(info);
  }
  g_mutex_unlock(&priv->renderer_mutex);
}

struct SwapData {
  KezMediaReceiver *receiver;
  GstPad *selector_pad;
};

// In the thread that carries the swap event: detaches the renderer between two buffers.
GstPadProbeReturn renderer_selector_event_filter_cb(GstPad *pad, GstPadProbeInfo *info,
                                                    gpointer data)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure *s = event ? gst_event_get_structure(event) : NULL;
  if (!s || !gst_structure_has_name(s, "swap-renderer-outputselector"))
    return GST_PAD_PROBE_OK;
  KezMediaReceiver *self = KEZ_MEDIA_RECEIVER(data);
  KezMediaReceiverPrivate *priv = self->priv;
  g_object_set(priv->renderer_selector, "active-pad", priv->fakesink_selector_pad, NULL);
  g_mutex_lock(&priv->renderer_mutex);
  GstPad *renderer_pad = priv->renderer_sinkpad;
  priv->renderer_sinkpad = NULL;
  if (renderer_pad) {
    gboolean did_unlink = gst_pad_unlink(pad, renderer_pad);
    KEZ_ASSERT(did_unlink);
    g_debug("unlinking %s with %s", GST_ELEMENT_NAME(priv->renderer_selector),
            GST_OBJECT_NAME(renderer_pad));
    if (priv->main_pipeline)
      kez_main_pipeline_release_renderer_pad(priv->main_pipeline, renderer_pad);
    gst_object_unref(renderer_pad);
  }
  g_mutex_unlock(&priv->renderer_mutex);
  gst_element_release_request_pad(priv->renderer_selector, pad);
  return (GstPadProbeReturn)(GST_PAD_PROBE_DROP | GST_PAD_PROBE_REMOVE);
}

// The caller holds the object mutex; it is released around the swap.
void maybe_unlink_renderer(KezMediaReceiver *self)
{
  KezMediaReceiverPrivate *priv = self->priv;
  GstPad *selector_pad = NULL, *selector_sink = NULL;
  g_mutex_lock(&priv->renderer_mutex);
  if (priv->renderer_selector && priv->renderer_sinkpad) {
    selector_pad = gst_pad_get_peer(priv->renderer_sinkpad);
    selector_sink = gst_element_get_static_pad(priv->renderer_selector, "sink");
  }
  g_mutex_unlock(&priv->renderer_mutex);
  if (!selector_pad) {
    if (selector_sink)
      gst_object_unref(selector_sink);
    return;
  }
  g_mutex_unlock(&priv->mutex);
  gst_pad_add_probe(selector_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                    renderer_selector_event_filter_cb, g_object_ref(self), g_object_unref);
  // The selector passes the event to every src pad; the probe takes it off ours.
  gboolean delivered = gst_pad_send_event(
      selector_sink, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                          gst_structure_new_empty("swap-renderer-outputselector")));
  g_mutex_lock(&priv->renderer_mutex);
  bool still_linked = priv->renderer_sinkpad != NULL;
  g_mutex_unlock(&priv->renderer_mutex);
  if (!delivered && still_linked) {
    // A selector that is not running delivers nothing: detach here instead.
    GstPadProbeInfo info = {};
    GstEvent *swap = gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                          gst_structure_new_empty("swap-renderer-outputselector"));
    info.type = GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM;
    info.data = swap;
    renderer_selector_event_filter_cb(selector_pad, &info, self);
    gst_event_unref(swap);
  }
  gst_object_unref(selector_pad);
  gst_object_unref(selector_sink);
  g_mutex_lock(&priv->mutex);
}

void maybe_enable_media_resilience(KezMediaReceiver *self)
{
  KezMediaReceiverPrivate *priv = self->priv;
  if (!priv->media_resilience_enabled || !priv->media_resilience_control_dec)
    return;
  g_mutex_unlock(&priv->mutex);
  GstElement *decoder = kez_media_receiver_get_active_decoder(self);
  g_mutex_lock(&priv->mutex);
  if (!decoder)
    return;
  GstObject *bin = gst_object_get_parent(GST_OBJECT(decoder));
  GstElement *depayloader = bin ? gst_bin_get_by_name(GST_BIN(bin), "depayloader") : NULL;
  guint ssrc = 0;
  if (bin) {
    gchar *pattern = g_strdup_printf("decoder_bin_%d_%d_%s_%%u_", priv->session_id, priv->id,
                                     priv->media_type ? priv->media_type : "");
    sscanf(GST_OBJECT_NAME(bin), pattern, &ssrc);
    g_free(pattern);
  }
  if (depayloader) {
    gint fec_pt = 22;
    KezMediaSessionDescriptor *local = priv->local_media_session_descriptor;
    bool taken = true;
    while (taken && fec_pt < 128) {
      KezCodec *c =
          local ? kez_media_session_descriptor_get_codec_by_payload_number(local, fec_pt) : NULL;
      taken = c != NULL;
      if (c) {
        g_object_unref(c);
        fec_pt++;
      }
    }
    if (fec_pt != 128)
      g_object_set(priv->media_resilience_control_dec, "fec_payload_number", fec_pt, NULL);
    kez_media_resilience_control_dec_renegotiate(priv->media_resilience_control_dec, decoder,
                                                 depayloader, ssrc);
    gst_object_unref(depayloader);
  }
  if (bin)
    gst_object_unref(bin);
  gst_object_unref(decoder);
}

void unlink_renderer_selector_from_fakesink(KezMediaReceiverPrivate *priv)
{
  if (!priv->fakesink_selector_pad)
    return;
  GstPad *peer = gst_pad_get_peer(priv->fakesink_selector_pad);
  if (peer) {
    gst_pad_unlink(priv->fakesink_selector_pad, peer);
    gst_object_unref(peer);
  }
  gst_element_release_request_pad(priv->renderer_selector, priv->fakesink_selector_pad);
  gst_clear_object(&priv->fakesink_selector_pad);
}

bool name_has_pt(const gchar *bin_name, KezMediaReceiverPrivate *priv, gint pt)
{
  gchar *pattern = g_strdup_printf("decoder_bin_%d_%d_%s_%%u_%%u", priv->session_id, priv->id,
                                   priv->media_type ? priv->media_type : "");
  guint ssrc = 0, found_pt = 0;
  bool match = sscanf(bin_name, pattern, &ssrc, &found_pt) == 2 && (gint)found_pt == pt;
  g_free(pattern);
  return match;
}

} // namespace

void kez_media_receiver_init_hook(KezMediaReceiver *self)
{
  KezMediaReceiverPrivate *priv = self->priv;
  priv->recv_pt_used = -1;
  priv->sink_level = 50;
  g_mutex_init(&priv->renderer_mutex);
}

void kez_media_receiver_constructed_hook(KezMediaReceiver *self)
{
  KezMediaReceiverPrivate *priv = self->priv;
  priv->id = g_atomic_int_add(&receiver_counter, 1) + 1;
  priv->receive_stats_accumulator = kez_receive_stats_accumulator_new();
  priv->pscp_recv_controller = kez_pscp_recv_controller_new();
  KezBufferCounter *counter = kez_buffer_counter_new(priv->main_context);
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(counter));
  g_object_set(self, "decoded-sample-monitor", counter, "decoded-sample-probe", prober, NULL);
  g_object_unref(prober);
  g_object_unref(counter);
  KezMediaResilienceControlDec *control = kez_media_resilience_control_dec_new(priv->main_context);
  g_object_set(self, "media-resilience-control-dec", control, NULL);
  g_object_unref(control);
}

void kez_media_receiver_finalize_hook(KezMediaReceiver *self)
{
  KezMediaReceiverPrivate *priv = self->priv;
  for (auto &[ssrc, w] : priv->ssrc_table)
    g_object_unref(w);
  priv->ssrc_table.clear();
  for (GstElement *b : priv->decoder_bins)
    gst_object_unref(b);
  priv->decoder_bins.clear();
  for (GObject *m : priv->monitors)
    g_object_unref(m);
  priv->monitors.clear();
  gst_clear_object(&priv->decoder_bins_funnel);
  gst_clear_object(&priv->audio_decoder_bins_volume);
  gst_clear_object(&priv->renderer_selector);
  gst_clear_object(&priv->renderer_fakesink);
  gst_clear_object(&priv->fakesink_selector_pad);
  gst_clear_object(&priv->renderer_sinkpad);
  g_clear_object(&priv->rtp_session);
  g_clear_object(&priv->receive_stats_accumulator);
  g_clear_object(&priv->pscp_recv_controller);
  g_mutex_clear(&priv->renderer_mutex);
}

void kez_media_receiver_set_rtp_session(KezMediaReceiver *self, KezRtpSession *session)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  KezMediaReceiverPrivate *priv = self->priv;
  bool first = priv->rtp_session == NULL;
  // The simulcast controller sends its layer requests through the session it is given first.
  if (kez_media_keep_rtp_session(&priv->rtp_session, session) && first &&
      priv->pscp_recv_controller)
    kez_pscp_recv_controller_set_rtp_session(priv->pscp_recv_controller, session);
}

gboolean kez_media_receiver_pad_added(KezMediaReceiver *self, GstPad *pad, guint ssrc,
                                      guint payload_type)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self) && GST_IS_PAD(pad), FALSE);
  KezMediaReceiverPrivate *priv = self->priv;
  GObject *conference = NULL;
  g_object_get(self, "conference", &conference, NULL);
  if (conference) {
    if (g_strcmp0(priv->media_type, "audio") == 0 || g_strcmp0(priv->media_type, "video") == 0)
      g_object_set(self, "media-resilience-enabled",
                   kez_conference_get_vevo_enabled_without_locking((KezConference *)conference),
                   NULL);
    g_object_unref(conference);
  }
  g_mutex_lock(&priv->mutex);
  KezCodec *codec = priv->local_media_session_descriptor
                        ? kez_media_session_descriptor_get_codec_by_payload_number(
                              priv->local_media_session_descriptor, (gint)payload_type)
                        : NULL;
  DecoderBin d;
  if (!codec || !provide_decoder_bin_for_codec(priv, codec, ssrc, d)) {
    if (!codec)
      g_debug("Did not have a receive-codec matching payloadnumber %u for %s_%s_%d", payload_type,
              priv->media_type, priv->label, priv->session_id);
    g_debug("kez_media_receiver_pad_added FAILED to create decoder");
    if (codec)
      g_object_unref(codec);
    g_mutex_unlock(&priv->mutex);
    return FALSE;
  }
  g_object_unref(codec);
  KezMainPipeline *pipeline = pipeline_of(priv);
  KEZ_ASSERT(pipeline);
  kez_main_pipeline_add_clock(pipeline, d.bin);
  // The reference the builder handed over is the one decoder_bins keeps.
  lock_and_play_element(d.bin);
  kez_main_pipeline_add_element(pipeline, d.bin);
  provide_decoder_bins_funnel(self, pipeline);
  GstPad *bin_src = gst_element_get_static_pad(d.bin, "src");
  GstPad *funnel_sink = gst_element_request_pad_simple(priv->decoder_bins_funnel, "sink_%u");
  gst_pad_link_full(bin_src, funnel_sink, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(bin_src);
  gst_object_unref(funnel_sink);
  priv->decoder_bins.push_back(d.bin);
  if (d.decoder && g_strcmp0(priv->media_type, "video") == 0) {
    KezMediaSessionDescriptor *source = priv->remote_media_session_descriptor
                                            ? priv->remote_media_session_descriptor
                                            : priv->local_media_session_descriptor;
    gboolean fur = TRUE, pli = TRUE;
    if (source)
      g_object_get(source, "use-sip-fur", &fur, "use-rtcp-pli", &pli, NULL);
    KezFullUpdatePolicy *policy = kez_full_update_policy_new(fur, pli);
    KezDecoderMonitor *monitor =
        kez_decoder_monitor_new((KezConference *)priv->conference, NULL, policy);
    kez_decoder_monitor_watch(monitor, d.decoder);
    priv->monitors.push_back(G_OBJECT(monitor));
    g_object_unref(policy);
  }
  if (!priv->ssrc_table.count(ssrc)) {
    KezStructureWrapper *placeholder = kez_structure_wrapper_new();
    GstStructure *s = gst_structure_new("application/x-rtp-source-sdes", "ssrc", G_TYPE_UINT, ssrc,
                                        "cname", G_TYPE_STRING, "", NULL);
    kez_structure_wrapper_set_structure(placeholder, s);
    gst_structure_free(s);
    priv->ssrc_table[ssrc] = placeholder;
  }
  GstPad *sink = gst_element_get_static_pad(d.bin, "sink");
  gst_pad_link_full(pad, sink, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(sink);
  maybe_link_renderer(self);
  if (priv->media_resilience_control_dec)
    maybe_enable_media_resilience(self);
  g_mutex_unlock(&priv->mutex);
  g_object_unref(pipeline);
  return TRUE;
}

void kez_media_receiver_renderer_pad_arrived(KezMediaReceiver *self, GstPad *pad)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  KezMediaReceiverPrivate *priv = self->priv;
  g_mutex_lock(&priv->renderer_mutex);
  KEZ_ASSERT(priv->renderer_selector);
  KEZ_ASSERT(!priv->renderer_sinkpad);
  KEZ_ASSERT(priv->pending_renderer_sinkpad_request);
  priv->pending_renderer_sinkpad_request = FALSE;
  if (!GST_IS_PAD(pad)) {
    // The stream goes on into the fake sink; a later hold change or request asks again.
    g_warning("the renderer gave no pad for %d, [%s_%s]: keeping the fake sink", priv->id,
              priv->media_type, priv->label);
    g_mutex_unlock(&priv->renderer_mutex);
    return;
  }
  priv->renderer_sinkpad = GST_PAD(gst_object_ref(pad));
  GstPad *selector_pad = gst_element_request_pad_simple(priv->renderer_selector, "src_%u");
  gst_pad_link_full(selector_pad, pad, GST_PAD_LINK_CHECK_NOTHING);
  g_object_set(priv->renderer_selector, "active-pad", selector_pad, NULL);
  GstElement *renderer = gst_pad_get_parent_element(pad);
  g_debug("linking %s with %s", GST_ELEMENT_NAME(priv->renderer_selector),
          renderer ? GST_ELEMENT_NAME(renderer) : "?");
  if (renderer)
    gst_object_unref(renderer);
  gst_object_unref(selector_pad);
  g_mutex_unlock(&priv->renderer_mutex);
}

void kez_media_receiver_maybe_link_renderer(KezMediaReceiver *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  g_mutex_lock(&self->priv->mutex);
  maybe_link_renderer(self);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_media_receiver_maybe_unlink_renderer(KezMediaReceiver *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  g_mutex_lock(&self->priv->mutex);
  maybe_unlink_renderer(self);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_media_receiver_update_local_session_descriptor(KezMediaReceiver *self,
                                                        KezMediaSessionDescriptor *descriptor)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  g_object_set(self, "local-media-session-descriptor", descriptor, NULL);
  g_mutex_lock(&self->priv->mutex);
  gint hold_mode = 0;
  if (descriptor)
    g_object_get(descriptor, "hold-mode", &hold_mode, NULL);
  if (descriptor && kez_hold_supports_receive(hold_mode))
    maybe_link_renderer(self);
  else
    maybe_unlink_renderer(self);
  g_mutex_unlock(&self->priv->mutex);
}

void kez_media_receiver_on_sdes(KezMediaReceiver *self, KezStructureWrapper *sdes, guint ssrc)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self) && sdes);
  KezMediaReceiverPrivate *priv = self->priv;
  const GstStructure *s = kez_structure_wrapper_get_structure(sdes);
  const gchar *cname = s ? gst_structure_get_string(s, "cname") : NULL;
  gchar *current = NULL;
  g_object_get(self, "cname", &current, NULL);
  if (cname && g_strcmp0(cname, current) != 0)
    g_object_set(self, "cname", cname, NULL);
  g_free(current);
  g_mutex_lock(&priv->mutex);
  auto it = priv->ssrc_table.find(ssrc);
  if (it != priv->ssrc_table.end())
    g_object_unref(it->second);
  priv->ssrc_table[ssrc] = KEZ_STRUCTURE_WRAPPER(g_object_ref(sdes));
  KezPscpRecvController *pscp =
      g_strcmp0(priv->media_type, "video") == 0 && g_strcmp0(priv->label, "main") == 0 &&
              priv->pscp_recv_controller
          ? KEZ_PSCP_RECV_CONTROLLER(g_object_ref(priv->pscp_recv_controller))
          : NULL;
  g_mutex_unlock(&priv->mutex);
  // Outside the mutex: the controller may answer with RTCP through the RTP session.
  if (pscp) {
    kez_pscp_recv_controller_update_sdes(pscp, ssrc, sdes);
    g_object_unref(pscp);
  }
}

void kez_media_receiver_on_app(KezMediaReceiver *self, KezStructureWrapper *app)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  KezMediaReceiverPrivate *priv = self->priv;
  if (priv->media_resilience_control_dec && priv->media_resilience_enabled)
    kez_media_resilience_control_dec_receive_rtcp_app(priv->media_resilience_control_dec,
                                                      kez_structure_wrapper_get_structure(app));
}

gboolean kez_media_receiver_contains_ssrc(KezMediaReceiver *self, guint ssrc)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean found = self->priv->ssrc_table.count(ssrc) > 0;
  g_mutex_unlock(&self->priv->mutex);
  return found;
}

gboolean kez_media_receiver_has_ssrc(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), FALSE);
  g_mutex_lock(&self->priv->mutex);
  gboolean any = !self->priv->ssrc_table.empty();
  g_mutex_unlock(&self->priv->mutex);
  return any;
}

void kez_media_receiver_remove_ssrc(KezMediaReceiver *self, guint ssrc)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  KezMediaReceiverPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  g_debug("removing ssrc %u from receiver %d (%s)", ssrc, priv->id, priv->cname);
  auto it = priv->ssrc_table.find(ssrc);
  if (it != priv->ssrc_table.end()) {
    g_object_unref(it->second);
    priv->ssrc_table.erase(it);
  }
  g_mutex_unlock(&priv->mutex);
}

gint kez_media_receiver_get_id(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), 0);
  return self->priv->id;
}

void kez_media_receiver_set_recv_pt_used(KezMediaReceiver *self, gint payload_type)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->recv_pt_used = payload_type;
  maybe_enable_media_resilience(self);
  g_mutex_unlock(&self->priv->mutex);
}

gint kez_media_receiver_get_recv_pt_used(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), -1);
  g_mutex_lock(&self->priv->mutex);
  gint pt = self->priv->recv_pt_used;
  g_mutex_unlock(&self->priv->mutex);
  return pt;
}

KezCodec *kez_media_receiver_get_active_codec(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), NULL);
  KezMediaReceiverPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezCodec *codec = priv->local_media_session_descriptor && priv->recv_pt_used >= 0
                        ? kez_media_session_descriptor_get_codec_by_payload_number(
                              priv->local_media_session_descriptor, priv->recv_pt_used)
                        : NULL;
  g_mutex_unlock(&priv->mutex);
  return codec;
}

GstElement *kez_media_receiver_get_active_decoder(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), NULL);
  KezMediaReceiverPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  GstElement *found = NULL;
  int matches = 0;
  for (GstElement *bin : priv->decoder_bins) {
    if (!name_has_pt(GST_ELEMENT_NAME(bin), priv, priv->recv_pt_used))
      continue;
    KezElementFinder *finder = kez_element_finder_new();
    kez_element_finder_search_and_add(finder, GST_BIN(bin), "decoder_*");
    GstElement *decoder = kez_element_finder_get_single_element(finder);
    g_object_unref(finder);
    if (!decoder)
      continue;
    if (matches++ == 0)
      found = decoder;
    else
      gst_object_unref(decoder);
  }
  g_mutex_unlock(&priv->mutex);
  if (matches > 1)
    g_message("Found more than one active decoder! Trouble!");
  return found;
}

void kez_media_receiver_search_decoder_bins(KezMediaReceiver *self, KezElementFinder *finder,
                                            const gchar *pattern)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  g_mutex_lock(&self->priv->mutex);
  for (GstElement *bin : self->priv->decoder_bins)
    kez_element_finder_search_and_add(finder, GST_BIN(bin), pattern);
  g_mutex_unlock(&self->priv->mutex);
}

gfloat kez_media_receiver_get_decoded_sample_rate(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), 0);
  return kez_buffer_counter_buffer_rate(self->priv->decoded_sample_monitor);
}

static void apply_audio_output(KezMediaReceiver *self, gboolean mute, gint level, bool set_mute)
{
  KezMediaReceiverPrivate *priv = self->priv;
  KEZ_ASSERT(strcmp(priv->media_type, "audio") == 0);
  g_mutex_lock(&priv->mutex);
  if (set_mute)
    priv->sink_mute = mute;
  else
    priv->sink_level = CLAMP(level, 0, 100);
  if (priv->audio_decoder_bins_volume)
    g_object_set(priv->audio_decoder_bins_volume, "mute", priv->sink_mute, "volume",
                 volume_of_level(priv->sink_level), NULL);
  g_mutex_unlock(&priv->mutex);
}

void kez_media_receiver_mute_sink(KezMediaReceiver *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  apply_audio_output(self, TRUE, 0, true);
}

void kez_media_receiver_unmute_sink(KezMediaReceiver *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  apply_audio_output(self, FALSE, 0, true);
}

void kez_media_receiver_set_sink_level(KezMediaReceiver *self, gint level)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  apply_audio_output(self, FALSE, level, false);
}

KezAccumulatedReceiveStats *kez_media_receiver_update_receive_stats(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), NULL);
  KezMediaReceiverPrivate *priv = self->priv;
  if (!priv->rtp_session || !priv->receive_stats_accumulator)
    return NULL;
  std::vector<guint> ssrcs;
  g_mutex_lock(&priv->mutex);
  for (auto &[ssrc, w] : priv->ssrc_table)
    ssrcs.push_back(ssrc);
  g_mutex_unlock(&priv->mutex);
  KezRtpLocalReceiveStatsList *list = kez_rtp_local_receive_stats_list_new();
  for (guint ssrc : ssrcs) {
    KezRtpLocalReceiveStats *stats =
        kez_rtp_session_get_local_receive_stats(priv->rtp_session, ssrc);
    if (stats) {
      kez_rtp_local_receive_stats_list_append(list, stats);
      g_object_unref(stats);
    }
  }
  gint64 now = g_get_real_time();
  KezAccumulatedReceiveStats *result = kez_receive_stats_accumulator_update(
      priv->receive_stats_accumulator, list, (glong)(now / G_USEC_PER_SEC),
      (glong)(now % G_USEC_PER_SEC));
  g_object_unref(list);
  return result;
}

KezAccumulatedReceiveStats *kez_media_receiver_get_receive_stats(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), NULL);
  KezAccumulatedReceiveStats *stats = NULL;
  if (self->priv->receive_stats_accumulator)
    g_object_get(self->priv->receive_stats_accumulator, "current-stats", &stats, NULL);
  return stats;
}

void kez_media_receiver_update_decoder_monitor_policy(KezMediaReceiver *self, GObject *policy)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  g_mutex_lock(&self->priv->mutex);
  for (GObject *m : self->priv->monitors)
    kez_decoder_monitor_update_policy(KEZ_DECODER_MONITOR(m), KEZ_FULL_UPDATE_POLICY(policy));
  g_mutex_unlock(&self->priv->mutex);
}

void kez_media_receiver_close(KezMediaReceiver *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_RECEIVER(self));
  KezMediaReceiverPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean was_closed = priv->closed;
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);
  if (was_closed)
    return;
  g_mutex_lock(&priv->mutex);
  KezPscpRecvController *pscp = priv->pscp_recv_controller;
  priv->pscp_recv_controller = NULL;
  g_mutex_unlock(&priv->mutex);
  if (pscp)
    g_object_unref(pscp);
  g_clear_object(&priv->rtp_session);
  g_clear_object(&priv->receive_stats_accumulator);
  g_mutex_lock(&priv->mutex);
  maybe_unlink_renderer(self);
  std::vector<GstElement *> elements = priv->decoder_bins;
  for (GstElement *e : {priv->decoder_bins_funnel, priv->audio_decoder_bins_volume,
                        priv->renderer_selector, priv->renderer_fakesink})
    if (e)
      elements.push_back(e);
  g_mutex_unlock(&priv->mutex);
  for (GstElement *e : elements)
    stop_element(e);
  for (GstElement *bin : priv->decoder_bins) {
    GstPad *sink = gst_element_get_static_pad(bin, "sink");
    GstPad *peer = sink ? gst_pad_get_peer(sink) : NULL;
    if (peer) {
      gst_pad_unlink(peer, sink);
      gst_object_unref(peer);
    }
    if (sink)
      gst_object_unref(sink);
  }
  unlink_renderer_selector_from_fakesink(priv);
  if (priv->decoded_sample_probe)
    kez_pad_prober_close(priv->decoded_sample_probe);
  g_object_set(self, "decoded-sample-probe", NULL, NULL);
  KezMainPipeline *pipeline = pipeline_of(priv);
  if (pipeline) {
    for (GstElement *e : elements)
      kez_main_pipeline_remove_element(pipeline, e);
    g_object_unref(pipeline);
  }
  if (priv->media_resilience_control_dec) {
    kez_media_resilience_control_dec_close(priv->media_resilience_control_dec);
    g_object_set(self, "media-resilience-control-dec", NULL, NULL);
  }
  g_mutex_lock(&priv->mutex);
  for (GObject *m : priv->monitors)
    g_object_unref(m);
  priv->monitors.clear();
  priv->recv_pt_used = -1;
  g_mutex_unlock(&priv->mutex);
  g_object_set(self, "conference", NULL, "main-pipeline", NULL, NULL);
}

// The receive controller, referenced under the mutex and called outside it.
static KezPscpRecvController *pscp_of(KezMediaReceiver *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezPscpRecvController *pscp =
      self->priv->pscp_recv_controller
          ? KEZ_PSCP_RECV_CONTROLLER(g_object_ref(self->priv->pscp_recv_controller))
          : NULL;
  g_mutex_unlock(&self->priv->mutex);
  return pscp;
}

KezSimulcastSpatialCapabilityList *
kez_media_receiver_get_simulcast_spatial_capabilities(KezMediaReceiver *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), NULL);
  KezPscpRecvController *pscp = pscp_of(self);
  KezSimulcastSpatialCapabilityList *list =
      pscp ? kez_pscp_recv_controller_get_spatial_capabilities(pscp) : NULL;
  if (pscp)
    g_object_unref(pscp);
  return list;
}

gboolean kez_media_receiver_set_simulcast_capability(KezMediaReceiver *self,
                                                     KezSimulcastSpatialCapability *capability)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_RECEIVER(self), FALSE);
  KezPscpRecvController *pscp = pscp_of(self);
  gboolean accepted =
      pscp ? kez_pscp_recv_controller_set_spatial_capability(pscp, capability) : FALSE;
  if (pscp)
    g_object_unref(pscp);
  return accepted;
}
