/* KezMediaSender: the encoders bin of a media session, from a grabber pad to the RTP session. */
#include "kezmediasender.h"

#include <algorithm>
#include <cstring>

#include "kezassert.h"
#include "kezgstutil.h"
#include "kezlog.h"
#include "kezmainpipeline.h"
#include "kezmediasender.priv.h"
#include "kezrtpsession.h"

namespace
{

// The payloaders' budget below the MTU, and the H.264 encoders'.
constexpr gint kPayloaderHeadroom = 92;
constexpr gint kH264EncoderHeadroom = 104;

GstElement *make(const gchar *factory, const gchar *name)
{
  GstElement *element = kez_element_factory_make(factory, name);
  KEZ_ASSERT(element);
  return element;
}

bool has_property(gpointer object, const char *name)
{
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != NULL;
}

// Designed settings an element of today may not have (a stand-in, a newer payloader).
void set_int_if_present(GstElement *element, const char *name, gint value)
{
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  if (!spec)
    return;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, value);
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, spec->value_type);
  if (g_value_transform(&v, &converted))
    g_object_set_property(G_OBJECT(element), name, &converted);
  g_value_unset(&converted);
  g_value_unset(&v);
}

gchar *codec_string(KezCodec *codec, const char *name)
{
  gchar *value = NULL;
  g_object_get(codec, name, &value, NULL);
  return value;
}

gint codec_int(KezCodec *codec, const char *name)
{
  gint value = 0;
  g_object_get(codec, name, &value, NULL);
  return value;
}

bool is_encoding(KezCodec *codec, const char *name)
{
  gchar *encoding = codec_string(codec, "encoding-name");
  bool match = g_strcmp0(encoding, name) == 0;
  g_free(encoding);
  return match;
}

KezCodec *telephone_event_codec(KezMediaSessionDescriptor *descriptor)
{
  return kez_media_session_descriptor_get_codec_by_name(descriptor, "TELEPHONE-EVENT");
}

bool is_audio_main(KezMediaSessionDescriptor *descriptor)
{
  gchar *media_type = NULL, *label = NULL;
  g_object_get(descriptor, "media-type", &media_type, "label", &label, NULL);
  bool match = g_strcmp0(media_type, "audio") == 0 && g_strcmp0(label, "main") == 0;
  g_free(media_type);
  g_free(label);
  return match;
}

// A codec branch: its bin, and the elements the sender keeps.
struct Branch {
  GstElement *bin = NULL;
  GstElement *encoder = NULL;
  GstElement *payloader = NULL;
};

void chain(Branch &b, GstElement *element)
{
  addlink_element_to_bin(GST_BIN(b.bin), element);
}

void finish_branch(Branch &b)
{
  GstPad *sink = gst_bin_find_unlinked_pad(GST_BIN(b.bin), GST_PAD_SINK);
  GstPad *src = gst_bin_find_unlinked_pad(GST_BIN(b.bin), GST_PAD_SRC);
  KEZ_ASSERT(sink && src);
  gst_element_add_pad(b.bin, gst_ghost_pad_new("sink", sink));
  gst_element_add_pad(b.bin, gst_ghost_pad_new("src", src));
  gst_object_unref(sink);
  gst_object_unref(src);
}

void make_video_branch(KezMediaSenderPrivate *priv, Branch &b, KezCodec *codec)
{
  gint mtu = priv->mtu;
  // The second encoder only when the environment asks for it.
  const gchar *fractal = g_getenv("ZUNA_FRACTAL");
  bool second = fractal && (g_ascii_strcasecmp(fractal, "!Enc") == 0 ||
                            g_ascii_strcasecmp(fractal, "!EncDec") == 0 ||
                            g_ascii_strcasecmp(fractal, "!DecEnc") == 0);
  if (second)
    kez_log_audit("KEZ", "Disabling RERAVAZ encoder");
  b.encoder = make(second ? "ruxenc_h264" : "ruxenc_h264b", "encoder_h264");
  set_int_if_present(b.encoder, "max-bytes-per-packet", mtu - kH264EncoderHeadroom);
  GObject *params = NULL;
  g_object_get(codec, "video-params", &params, NULL);
  b.payloader = make("rtph264pay", NULL);
  if (params) {
    struct {
      const char *from, *to;
    } settings[] = {{"max_level", "level"},
                    {"max_mblocks_per_second", "max-mbps"},
                    {"max_static_mblocks_per_second", "max-static-mbps"}};
    for (auto &s : settings) {
      if (has_property(params, s.from)) {
        gint value = 0;
        g_object_get(params, s.from, &value, NULL);
        set_int_if_present(b.encoder, s.to, value);
      }
    }
    if (has_property(params, "packetization-mode")) {
      gint mode = 0;
      g_object_get(params, "packetization-mode", &mode, NULL);
      set_int_if_present(b.payloader, "packetization-mode", mode);
    }
    g_object_unref(params);
  }
  chain(b, b.encoder);
  set_int_if_present(b.payloader, "pt", codec_int(codec, "payload-number"));
  set_int_if_present(b.payloader, "mtu", mtu - kPayloaderHeadroom);
  // Parameter sets with every key frame, so a receiver that joins late can decode.
  set_int_if_present(b.payloader, "config-interval", -1);
  chain(b, b.payloader);
}

// Returns FALSE for codecs that have no branch (TELEPHONE-EVENT).
bool make_branch(KezMediaSenderPrivate *priv, Branch &b, KezCodec *codec)
{
  gchar *encoding = codec_string(codec, "encoding-name");
  bool made = true;
  b.bin = gst_bin_new(NULL);
  if (g_strcmp0(encoding, "PCMU") == 0 || g_strcmp0(encoding, "PCMA") == 0) {
    bool mulaw = g_strcmp0(encoding, "PCMU") == 0;
    chain(b, make("ruxaudioconvert", NULL));
    GstElement *filter = make("capsfilter", NULL);
    GstCaps *caps = gst_caps_from_string("audio/x-raw,format=S16LE,rate=8000,channels=1");
    g_object_set(filter, "caps", caps, NULL);
    gst_caps_unref(caps);
    chain(b, filter);
    b.encoder = make(mulaw ? "mulawenc" : "alawenc", NULL);
    chain(b, b.encoder);
    b.payloader = make(mulaw ? "rtppcmupay" : "rtppcmapay", NULL);
    if (!mulaw)
      set_int_if_present(b.payloader, "pt", codec_int(codec, "payload-number"));
    chain(b, b.payloader);
  } else if (g_strcmp0(encoding, "H264") == 0) {
    make_video_branch(priv, b, codec);
  } else if (g_strcmp0(encoding, "h224") == 0) {
    b.encoder = make("identity", "h224-encoder");
    chain(b, b.encoder);
    b.payloader = make("ruxrtph224pay", NULL);
    set_int_if_present(b.payloader, "pt", codec_int(codec, "payload-number"));
    chain(b, b.payloader);
  } else if (g_strcmp0(encoding, "TELEPHONE-EVENT") == 0) {
    made = false;
  } else {
    // Other codecs join with their elements; until then they have no branch.
    g_warning("no send branch for the codec %s yet", encoding ? encoding : "(none)");
    made = false;
  }
  g_free(encoding);
  if (!made) {
    gst_object_unref(gst_object_ref_sink(b.bin));
    b = Branch{};
    return false;
  }
  finish_branch(b);
  return true;
}

void provide_and_link_dtmf(KezMediaSenderPrivate *priv, KezMediaSessionDescriptor *descriptor,
                           GstElement *funnel)
{
  KezCodec *event = telephone_event_codec(descriptor);
  priv->dtmf_event_src = make("rtpdtmfsrc", "audio_dtmf_event_src");
  priv->rtp_dtmf_muxer = make("rtpdtmfmux", "audio_rtp_dtmf_mux");
  gint pt = event ? codec_int(event, "payload-number") : -1;
  if (pt >= 0)
    g_object_set(priv->dtmf_event_src, "pt", (guint)pt, NULL);
  if (event)
    g_object_unref(event);
  gst_bin_add_many(GST_BIN(priv->bin), priv->dtmf_event_src, priv->rtp_dtmf_muxer, NULL);
  GstPad *funnel_src = gst_element_get_static_pad(funnel, "src");
  GstPad *mux_sink = gst_element_request_pad_simple(priv->rtp_dtmf_muxer, "sink_%u");
  gst_pad_link_full(funnel_src, mux_sink, GST_PAD_LINK_CHECK_NOTHING);
  // The muxer lets events through before media on its priority pads.
  GstPad *dtmf_src = gst_element_get_static_pad(priv->dtmf_event_src, "src");
  GstPad *mux_priority = gst_element_request_pad_simple(priv->rtp_dtmf_muxer, "priority_sink_%u");
  gst_pad_link_full(dtmf_src, mux_priority, GST_PAD_LINK_CHECK_NOTHING);
  for (GstPad *p : {funnel_src, mux_sink, dtmf_src, mux_priority})
    gst_object_unref(p);
  gst_element_sync_state_with_parent(priv->rtp_dtmf_muxer);
  gst_element_sync_state_with_parent(priv->dtmf_event_src);
}

GstPad *provide_funnel_sink_pad(KezMediaSenderPrivate *priv, KezMediaSessionDescriptor *descriptor,
                                size_t n)
{
  if (n >= priv->funnels.size()) {
    KEZ_ASSERT(n == priv->funnels.size());
    GstElement *funnel = make("fsfunnel", NULL);
    priv->funnels.push_back(GST_ELEMENT(gst_object_ref(funnel)));
    change_element_state(funnel, GST_STATE_PLAYING, TRUE);
    gst_bin_add(GST_BIN(priv->bin), funnel);
    GstElement *output = funnel;
    KezCodec *event = telephone_event_codec(descriptor);
    if (n == 0 && event && is_audio_main(descriptor)) {
      provide_and_link_dtmf(priv, descriptor, funnel);
      output = priv->rtp_dtmf_muxer;
    }
    if (event)
      g_object_unref(event);
    GstPad *target = gst_element_get_static_pad(output, "src");
    gchar *name = g_strdup_printf("src_%d", (gint)n);
    GstPad *ghost = gst_ghost_pad_new(name, target);
    g_free(name);
    gst_object_unref(target);
    gst_pad_set_active(ghost, TRUE);
    gst_element_add_pad(priv->bin, ghost);
  }
  GstPad *funnel_sink_pad = gst_element_request_pad_simple(priv->funnels[n], "sink_%u");
  KEZ_ASSERT(funnel_sink_pad);
  return funnel_sink_pad;
}

void make_add_and_link_and_play_encoder_bin_for_codec(KezMediaSenderPrivate *priv,
                                                      KezMediaSessionDescriptor *descriptor,
                                                      KezCodec *codec, GstClock *clock)
{
  Branch b;
  if (!make_branch(priv, b, codec))
    return;
  gint pt = codec_int(codec, "payload-number");
  GstPad *selector_pad = gst_element_request_pad_simple(priv->output_selector, "src_%u");
  KEZ_ASSERT(selector_pad);
  priv->selector_pads[pt] = selector_pad;
  if (b.encoder)
    priv->encoders[pt] = GST_ELEMENT(gst_object_ref(b.encoder));
  priv->payloaders[pt] = GST_ELEMENT(gst_object_ref(b.payloader));
  if (clock)
    gst_element_set_clock(b.bin, clock);
  gst_bin_add(GST_BIN(priv->bin), b.bin);
  gst_element_set_state(b.bin, GST_STATE_PLAYING);
  GstPad *branch_src = gst_element_get_static_pad(b.bin, "src");
  GstPad *funnel_sink_pad = provide_funnel_sink_pad(priv, descriptor, 0);
  gst_pad_link_full(branch_src, funnel_sink_pad, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(funnel_sink_pad);
  gst_object_unref(branch_src);
  GstPad *branch_sink = gst_element_get_static_pad(b.bin, "sink");
  gst_pad_link_full(selector_pad, branch_sink, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(branch_sink);
}

// The first codec of @descriptor without a branch (and not TELEPHONE-EVENT), or NULL.
KezCodec *next_codec_without_branch(KezMediaSenderPrivate *priv,
                                    KezMediaSessionDescriptor *descriptor, std::vector<gint> &tried)
{
  gint n = kez_media_session_descriptor_get_codec_count(descriptor);
  for (gint i = 0; i < n; i++) {
    KezCodec *codec = kez_media_session_descriptor_get_codec(descriptor, i);
    gint pt = codec_int(codec, "payload-number");
    bool skip = priv->payloaders.count(pt) || is_encoding(codec, "TELEPHONE-EVENT") ||
                std::find(tried.begin(), tried.end(), pt) != tried.end();
    if (!skip)
      return codec;
    g_object_unref(codec);
  }
  return NULL;
}

const char *caps_for_media_type(const gchar *media_type)
{
  if (g_strcmp0(media_type, "audio") == 0)
    return "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved";
  if (g_strcmp0(media_type, "application") == 0)
    return "application/h224";
  return "video/x-raw";
}

KezMainPipeline *main_pipeline(KezMediaSender *self)
{
  KezMainPipeline *pipeline = NULL;
  g_object_get(self, "main-pipeline", &pipeline, NULL);
  return pipeline;
}

KezMediaResilienceControlEnc *control(KezMediaSender *self)
{
  KezMediaResilienceControlEnc *c = NULL;
  g_object_get(self, "media-resilience-control-enc", &c, NULL);
  return c;
}

} // namespace

void kez_media_sender_init_hook(KezMediaSender *self)
{
  KezMediaSenderPrivate *priv = self->priv;
  priv->active_payload_number = -1;
}

void kez_media_sender_finalize_hook(KezMediaSender *self)
{
  KezMediaSenderPrivate *priv = self->priv;
  for (auto &[pt, pad] : priv->selector_pads)
    gst_object_unref(pad);
  for (auto &[pt, e] : priv->encoders)
    gst_object_unref(e);
  for (auto &[pt, e] : priv->payloaders)
    gst_object_unref(e);
  for (GstElement *f : priv->funnels)
    gst_object_unref(f);
  gst_clear_object(&priv->active_encoder);
  gst_clear_object(&priv->active_payloader);
  gst_clear_object(&priv->grabber_pad);
  gst_clear_object(&priv->bin);
  g_clear_object(&priv->rtp_session);
  g_clear_object(&priv->send_stats_accumulator);
}

void kez_media_sender_set_rtp_session(KezMediaSender *self, KezRtpSession *rtp_session)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  if (!rtp_session) {
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__, "rtp_session");
    return;
  }
  g_object_ref(rtp_session);
  g_clear_object(&self->priv->rtp_session);
  self->priv->rtp_session = rtp_session;
}

void kez_media_sender_constructed_hook(KezMediaSender *self)
{
  KezMediaSenderPrivate *priv = self->priv;
  priv->send_stats_accumulator = kez_send_stats_accumulator_new();
  KezMediaResilienceControlEnc *c = kez_media_resilience_control_enc_new(priv->main_context);
  g_object_set(self, "media-resilience-control-enc", c, NULL);
  g_object_unref(c);
  g_object_set(self, "media-resilience-enabled", TRUE, NULL);
}

void kez_media_sender_make_bin(KezMediaSender *self, const gchar *prefix)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  KezMediaSenderPrivate *priv = self->priv;
  if (priv->bin)
    return;
  KezMainPipeline *pipeline = main_pipeline(self);
  KezMediaSessionDescriptor *descriptor = NULL;
  g_object_get(self, "remote-media-session-descriptor", &descriptor, NULL);
  g_return_if_fail(pipeline && descriptor);
  GstClock *clock = kez_main_pipeline_get_clock(pipeline);
  gchar *name = g_strconcat(prefix ? prefix : "", "encoders-bin", NULL);
  priv->bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name)));
  g_free(name);
  if (clock)
    gst_element_set_clock(priv->bin, clock);

  gchar *media_type = NULL;
  g_object_get(descriptor, "media-type", &media_type, NULL);
  GstElement *filter = make("capsfilter", NULL);
  GstCaps *caps = gst_caps_from_string(caps_for_media_type(media_type));
  g_object_set(filter, "caps", caps, NULL);
  gst_caps_unref(caps);
  g_free(media_type);
  addlink_element_to_bin(GST_BIN(priv->bin), filter);
  KezCodec *event = telephone_event_codec(descriptor);
  if (is_audio_main(descriptor) && !event)
    addlink_element_to_bin(GST_BIN(priv->bin), make("ruxdtmfadd", "dtmf_adder"));
  if (event)
    g_object_unref(event);
  priv->output_selector = make("output-selector", NULL);
  KEZ_ASSERT(priv->output_selector);
  addlink_element_to_bin(GST_BIN(priv->bin), priv->output_selector);
  kez_media_sender_update_encoders_bin(self, descriptor, clock);
  bin_make_ghost_pad_to_element(GST_BIN(priv->bin), filter, "sink");

  kez_main_pipeline_add_element(pipeline, priv->bin);
  lock_and_play_element(priv->bin);
  if (clock)
    gst_object_unref(clock);
  g_object_unref(descriptor);
  g_object_unref(pipeline);
}

void kez_media_sender_update_encoders_bin(KezMediaSender *self,
                                          KezMediaSessionDescriptor *descriptor, GstClock *clock)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self) && descriptor);
  KezMediaSenderPrivate *priv = self->priv;
  if (!priv->bin)
    return;
  std::vector<gint> tried; // codecs that have no branch here are not tried again
  while (KezCodec *codec = next_codec_without_branch(priv, descriptor, tried)) {
    tried.push_back(codec_int(codec, "payload-number"));
    make_add_and_link_and_play_encoder_bin_for_codec(priv, descriptor, codec, clock);
    g_object_unref(codec);
  }
}

void kez_media_sender_link_bin_to_rtp_bin(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  KezMediaSenderPrivate *priv = self->priv;
  if (!priv->bin || !priv->rtp_session)
    return;
  GstIterator *it = gst_element_iterate_src_pads(priv->bin);
  GValue item = G_VALUE_INIT;
  std::vector<GstPad *> unlinked;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstPad *pad = GST_PAD(g_value_get_object(&item));
    if (!gst_pad_is_linked(pad))
      unlinked.push_back(GST_PAD(gst_object_ref(pad)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (GstPad *pad : unlinked) {
    guint id = kez_rtp_session_link_rtp_send_sink(priv->rtp_session, pad);
    priv->sender_ssrc = kez_rtp_session_get_sender_ssrc(priv->rtp_session, id);
    gst_object_unref(pad);
  }
}

gint kez_media_sender_switch_accommodate(KezMediaSender *self, KezCodec *codec)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self) && codec, -1);
  KezMediaSenderPrivate *priv = self->priv;
  gint pt = codec_int(codec, "payload-number");
  gchar *media_type = codec_string(codec, "media-type");
  if (g_strcmp0(media_type, "audio") == 0 && priv->dtmf_event_src)
    set_int_if_present(priv->dtmf_event_src, "clock-rate", codec_int(codec, "clock-rate"));
  g_free(media_type);
  auto found = priv->selector_pads.find(pt);
  GstPad *new_pad = found == priv->selector_pads.end() ? NULL : found->second;
  if (!new_pad) {
    // TELEPHONE-EVENT, or a codec whose elements are not built: it cannot be sent.
    g_debug("no send branch for payload type %d", pt);
    return -1;
  }

  GstPad *old_pad = NULL;
  gulong block = 0;
  gboolean playing = FALSE;
  g_object_get(self, "media-source-is-playing", &playing, NULL);
  if (priv->active_payload_number != -1 && priv->active_payload_number != pt) {
    old_pad = gst_element_get_static_pad(priv->active_payloader, "src");
    if (playing)
      block = gst_pad_add_probe(old_pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, NULL, NULL, NULL);
    // The stream keeps its SSRC and goes on with its timestamps and sequence numbers.
    GstElement *next = priv->payloaders[pt];
    guint ssrc = 0, timestamp = 0, seqnum = 0;
    g_object_get(priv->active_payloader, "ssrc", &ssrc, "timestamp", &timestamp, "seqnum", &seqnum,
                 NULL);
    g_object_set(next, "ssrc", ssrc, "timestamp-offset", timestamp, "seqnum-offset", (gint)seqnum,
                 NULL);
  }
  g_object_set(priv->output_selector, "active-pad", new_pad, NULL);
  if (old_pad) {
    if (block)
      gst_pad_remove_probe(old_pad, block);
    gst_object_unref(old_pad);
  }
  gst_clear_object(&priv->active_payloader);
  gst_clear_object(&priv->active_encoder);
  priv->active_payloader = GST_ELEMENT(gst_object_ref(priv->payloaders[pt]));
  auto encoder = priv->encoders.find(pt);
  if (encoder != priv->encoders.end())
    priv->active_encoder = GST_ELEMENT(gst_object_ref(encoder->second));
  priv->active_payload_number = pt;

  gboolean resilience = FALSE;
  g_object_get(self, "media-resilience-enabled", &resilience, NULL);
  KezMediaResilienceControlEnc *c = control(self);
  if (resilience && priv->active_encoder && c)
    kez_media_resilience_control_enc_set_encoder(c, priv->active_encoder, priv->active_payloader,
                                                 priv->sender_ssrc);
  if (c)
    g_object_unref(c);
  return pt;
}

void kez_media_sender_link_media_source(KezMediaSender *self, gint session_id,
                                        KezGrabberDescriptor *descriptor, GObject *fecc)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  (void)session_id;
  KezMediaSenderPrivate *priv = self->priv;
  KezMediaResilienceControlEnc *c = control(self);
  if (c) {
    kez_media_resilience_control_enc_set_encoder_mute_status(c, FALSE);
    g_object_unref(c);
  }
  if (priv->grabber_pad || !priv->bin || !descriptor)
    return;
  g_object_set(descriptor, "fecc", fecc, NULL);
  KezMainPipeline *pipeline = main_pipeline(self);
  GstPad *sink = gst_element_get_static_pad(priv->bin, "sink");
  GstPad *pad = pipeline ? kez_main_pipeline_acquire_grabber_pad(pipeline, descriptor, sink) : NULL;
  gst_object_unref(sink);
  if (pipeline)
    g_object_unref(pipeline);
  if (!pad)
    return;
  priv->grabber_pad = pad;
  g_object_set(self, "media-source-is-playing", TRUE, NULL);
  if (priv->rtp_session)
    kez_rtp_session_signal_media_mute(priv->rtp_session, FALSE);
}

void kez_media_sender_unlink_media_source(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  KezMediaSenderPrivate *priv = self->priv;
  KezMediaResilienceControlEnc *c = control(self);
  if (c) {
    kez_media_resilience_control_enc_set_encoder_mute_status(c, TRUE);
    g_object_unref(c);
  }
  if (!priv->grabber_pad)
    return;
  KezMainPipeline *pipeline = main_pipeline(self);
  GstPad *sink = gst_element_get_static_pad(priv->bin, "sink");
  if (pipeline) {
    kez_main_pipeline_release_grabber_pad(pipeline, priv->grabber_pad, sink);
    g_object_unref(pipeline);
  }
  gst_object_unref(sink);
  if (priv->rtp_session)
    kez_rtp_session_signal_media_mute(priv->rtp_session, TRUE);
  gst_clear_object(&priv->grabber_pad);
  g_object_set(self, "media-source-is-playing", FALSE, NULL);
}

gboolean kez_media_sender_reconfigure_grabber(KezMediaSender *self,
                                              KezGrabberDescriptor *descriptor)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), FALSE);
  KezMainPipeline *pipeline = main_pipeline(self);
  if (!pipeline)
    return FALSE;
  gboolean result =
      kez_main_pipeline_update_grabber_pad(pipeline, self->priv->grabber_pad, descriptor);
  g_object_unref(pipeline);
  return result;
}

gint kez_media_sender_get_grabber_type(KezMediaSender *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), 0);
  if (!self->priv->grabber_pad)
    return 0;
  KezMainPipeline *pipeline = main_pipeline(self);
  if (!pipeline)
    return 0;
  gint type = kez_main_pipeline_get_grabber_type(pipeline, self->priv->grabber_pad);
  g_object_unref(pipeline);
  return type;
}

gboolean kez_media_sender_is_media_source_linked(KezMediaSender *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), FALSE);
  return self->priv->grabber_pad != NULL;
}

void kez_media_sender_search_encoders_bin(KezMediaSender *self, KezElementFinder *finder,
                                          const gchar *pattern)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  if (self->priv->bin)
    kez_element_finder_search_and_add(finder, GST_BIN(self->priv->bin), pattern);
}

GstPad *kez_media_sender_get_encoders_bin_sink_pad(KezMediaSender *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), NULL);
  return self->priv->bin ? gst_element_get_static_pad(self->priv->bin, "sink") : NULL;
}

GstElement *kez_media_sender_get_active_encoder(KezMediaSender *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), NULL);
  GstElement *e = self->priv->active_encoder;
  return e ? GST_ELEMENT(gst_object_ref(e)) : NULL;
}

void kez_media_sender_update_max_bitrate(KezMediaSender *self, gint bits_per_second)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  GstElement *encoder = self->priv->active_encoder;
  if (!encoder || bits_per_second == 0 || !has_property(encoder, "bitrate"))
    return;
  set_int_if_present(encoder, "bitrate", (bits_per_second + 500) / 1000);
}

gfloat kez_media_sender_get_encoded_sample_rate(KezMediaSender *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), 0);
  GstElement *encoder = self->priv->active_encoder;
  if (!encoder)
    return 0;
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "framerate");
  if (!spec || spec->value_type != G_TYPE_UINT)
    return 0;
  guint rate = 0;
  g_object_get(encoder, "framerate", &rate, NULL);
  return (gfloat)rate;
}

void kez_media_sender_on_app(KezMediaSender *self, KezStructureWrapper *app)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  gboolean enabled = FALSE;
  g_object_get(self, "media-resilience-enabled", &enabled, NULL);
  KezMediaResilienceControlEnc *c = control(self);
  if (c && enabled)
    kez_media_resilience_control_enc_receive_rtcp_app(c, kez_structure_wrapper_get_structure(app));
  if (c)
    g_object_unref(c);
}

KezAccumulatedSendStats *kez_media_sender_get_send_stats(KezMediaSender *self)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self), NULL);
  KezMediaSenderPrivate *priv = self->priv;
  if (!priv->rtp_session || !priv->send_stats_accumulator)
    return NULL;
  KezRtpLocalSendStatsList *stats = kez_rtp_session_get_local_send_stats(priv->rtp_session);
  gint64 now = g_get_real_time();
  KezAccumulatedSendStats *result = kez_send_stats_accumulator_update(
      priv->send_stats_accumulator, stats, (glong)(now / G_USEC_PER_SEC),
      (glong)(now % G_USEC_PER_SEC));
  g_object_unref(stats);
  return result;
}

void kez_media_sender_change_state_to_null(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  if (self->priv->bin)
    stop_element(self->priv->bin);
}

void kez_media_sender_play_bin(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  if (self->priv->bin)
    change_element_state(self->priv->bin, GST_STATE_PLAYING, TRUE);
}

void kez_media_sender_unlink_rtp(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  KezMediaSenderPrivate *priv = self->priv;
  if (!priv->bin || !priv->rtp_session)
    return;
  GstIterator *it = gst_element_iterate_src_pads(priv->bin);
  GValue item = G_VALUE_INIT;
  std::vector<GstPad *> pads;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    pads.push_back(GST_PAD(g_value_dup_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (GstPad *pad : pads) {
    if (gst_pad_is_linked(pad))
      kez_rtp_session_unlink_rtp_send_sink(priv->rtp_session, pad);
    gst_object_unref(pad);
  }
}

void kez_media_sender_remove_bin_from_main_pipeline(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  KezMainPipeline *pipeline = main_pipeline(self);
  if (pipeline && self->priv->bin)
    kez_main_pipeline_remove_element(pipeline, self->priv->bin);
  if (pipeline)
    g_object_unref(pipeline);
}

void kez_media_sender_close(KezMediaSender *self)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  KezMediaSenderPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  gboolean was_closed = priv->closed;
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);
  if (was_closed)
    return;
  KezMediaResilienceControlEnc *c = control(self);
  if (c) {
    kez_media_resilience_control_enc_close(c);
    g_object_unref(c);
    g_object_set(self, "media-resilience-control-enc", NULL, NULL);
  }
  g_clear_object(&priv->rtp_session);
  g_clear_object(&priv->send_stats_accumulator);
}
