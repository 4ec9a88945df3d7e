/* KezMediaSender: the encoders bin of a media session, from a grabber pad to the RTP session. */
#include "kezmediasender.h"

#include <algorithm>
#include <cstring>

#include <gst/rtp/gstrtpbuffer.h>

#include "kezassert.h"
#include "kezgstutil.h"
#include "kezlog.h"
#include "kezmainpipeline.h"
#include "kezmediabranch.h"
#include "kezmediasender.priv.h"
#include "kezrtpsession.h"

namespace
{

// The payloaders' budget below the MTU, and the H.264 encoders'.
constexpr gint kPayloaderHeadroom = 92;
constexpr gint kH264EncoderHeadroom = 104;

// Structural elements of GStreamer itself: their absence is a broken installation.
GstElement *make(const gchar *factory, const gchar *name)
{
  GstElement *element = kez_element_factory_make(factory, name);
  KEZ_ASSERT(element);
  return element;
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

void add_video_marks(KezMediaSenderPrivate *priv, KezBranchBuilder &b)
{
  if (priv->enable_video_counter_embed_extract) {
    GstElement *mark = b.add_optional("ruxvideomark");
    if (mark)
      g_object_set(mark, "logfile", "videomark.log", NULL);
  }
  if (priv->enable_media_mark)
    b.add_optional("videomark");
}

// H.264 and H.263 share one road: marks, encoder "encoder_<short>", payloader.
void make_video_branch(KezMediaSenderPrivate *priv, KezBranchBuilder &b, Branch &out,
                       KezCodec *codec, const char *encoding)
{
  gint mtu = priv->mtu;
  bool h264 = g_str_equal(encoding, "H264");
  bool plus = g_str_equal(encoding, "H263-1998");
  add_video_marks(priv, b);
  const char *factory = "ruxenc_h263";
  if (h264) {
    static const gchar *const second[] = {"!Enc", "!EncDec", "!DecEnc", NULL};
    bool use_second = kez_fractal_is_one_of(second);
    if (use_second)
      kez_log_audit("KEZ", "Disabling RERAVAZ encoder");
    factory = use_second ? "ruxenc_h264" : "ruxenc_h264b";
  }
  gchar *name = g_strdup_printf("encoder_%s", h264 ? "h264" : plus ? "h263p" : "h263");
  out.encoder = b.add(factory, name);
  g_free(name);
  if (!out.encoder)
    return;
  if (plus)
    g_object_set(out.encoder, "plustype", TRUE, NULL);
  gint packetization_mode = -1;
  if (h264) {
    kez_set_int_if_present(out.encoder, "max-bytes-per-packet", mtu - kH264EncoderHeadroom);
    GObject *params = NULL;
    g_object_get(codec, "video-params", &params, NULL);
    if (params) {
      struct {
        const char *from, *to;
      } settings[] = {{"max_level", "level"},
                      {"max_mblocks_per_second", "max-mbps"},
                      {"max_static_mblocks_per_second", "max-static-mbps"}};
      for (auto &s : settings) {
        if (kez_has_property(params, s.from)) {
          gint value = 0;
          g_object_get(params, s.from, &value, NULL);
          kez_set_int_if_present(out.encoder, s.to, value);
        }
      }
      if (kez_has_property(params, "packetization-mode"))
        g_object_get(params, "packetization-mode", &packetization_mode, NULL);
      g_object_unref(params);
    }
  }
  out.payloader = b.add(h264 ? "rtph264pay" : plus ? "rtph263ppay" : "rtph263pay");
  if (!out.payloader)
    return;
  kez_set_int_if_present(out.payloader, "pt", kez_codec_get_int(codec, "payload-number"));
  kez_set_int_if_present(out.payloader, "mtu", mtu - kPayloaderHeadroom);
  if (h264) {
    // The encoders write the sequence and picture parameter sets before every key frame
    // themselves, so a receiver that joins late can decode. The payloader inserts none: it
    // would send every set it has stored before each key frame, and the encoders number new
    // ones for every key frame.
    kez_set_int_if_present(out.payloader, "config-interval", 0);
    // The payloader reads its packetization mode from the caps downstream of it. It knows
    // mode 1 only and refuses caps of mode 0: there the encoder's slices, cut to the packet
    // budget above, already go out one NAL unit per packet.
    if (packetization_mode == 1) {
      gchar *caps =
          g_strdup_printf("application/x-rtp,packetization-mode=(string)%d", packetization_mode);
      b.add_element(kez_make_capsfilter(NULL, caps));
      g_free(caps);
    }
  }
}

void make_audio_branch(KezMediaSenderPrivate *priv, KezBranchBuilder &b, Branch &out,
                       KezCodec *codec, const char *encoding)
{
  gint pt = kez_codec_get_int(codec, "payload-number");
  if (g_str_equal(encoding, "PCMU") || g_str_equal(encoding, "PCMA")) {
    bool mulaw = g_str_equal(encoding, "PCMU");
    b.add("ruxaudioconvert");
    b.add_element(kez_make_capsfilter(NULL, "audio/x-raw,format=S16LE,rate=8000,channels=1"));
    out.encoder = b.add(mulaw ? "mulawenc" : "alawenc");
    out.payloader = b.add(mulaw ? "rtppcmupay" : "rtppcmapay");
    // PCMU keeps the payloader's own payload type, 0.
    if (out.payloader && !mulaw)
      kez_set_int_if_present(out.payloader, "pt", pt);
  } else if (g_str_equal(encoding, "L16")) {
    b.add("audioconvert");
    out.payloader = b.add("rtpL16pay");
    if (out.payloader)
      kez_set_int_if_present(out.payloader, "pt", pt);
  } else if (g_str_equal(encoding, "G7221")) {
    b.add("ruxaudioconvert");
    out.encoder = b.add("ruxenc_g7221");
    if (out.encoder)
      kez_set_int_if_present(out.encoder, "bitrate", kez_codec_get_int(codec, "bitrate"));
    out.payloader = b.add("rtpg7221pay");
    if (out.payloader)
      kez_set_int_if_present(out.payloader, "pt", pt);
  } else if (g_str_equal(encoding, "MP4A-LATM")) {
    b.add("ruxaudioconvert");
    if (priv->enable_audio_counter_embed_extract) {
      GstElement *mark = b.add("ruxaudiomark");
      if (mark)
        g_object_set(mark, "logfile", "audiomark.log", NULL);
    } else {
      b.add("identity", "audio-counter-embed");
    }
    out.encoder = b.add("aacldenc");
    out.payloader = b.add("rtpaacldpay");
    if (out.payloader)
      kez_set_int_if_present(out.payloader, "pt", pt);
  }
}

// The simulcast branch, six streams wide, is the PSCP send controller's. It builds one branch;
// a renegotiation that needs another gets a fresh controller.
bool make_simulcast_branch(KezMediaSenderPrivate *priv, Branch &out, KezCodec *codec)
{
  GstElement *built = kez_pscp_send_controller_encoder(priv->pscp_send_controller);
  if (built) {
    gst_object_unref(built);
    g_object_unref(priv->pscp_send_controller);
    priv->pscp_send_controller = kez_pscp_send_controller_new();
  }
  GstElement *bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(NULL)));
  if (kez_pscp_send_controller_create_encoder(priv->pscp_send_controller, bin, codec,
                                              priv->mtu - kH264EncoderHeadroom) < 0) {
    gst_object_unref(bin);
    return false;
  }
  out.bin = bin;
  out.encoder = kez_pscp_send_controller_encoder(priv->pscp_send_controller);
  out.payloader = kez_pscp_send_controller_payloader(priv->pscp_send_controller);
  // The bin holds them.
  gst_object_unref(out.encoder);
  gst_object_unref(out.payloader);
  return true;
}

// Returns FALSE for codecs that have no branch (TELEPHONE-EVENT) or whose elements are missing.
bool make_branch(KezMediaSenderPrivate *priv, Branch &out, KezCodec *codec)
{
  gchar *encoding = kez_codec_dup_string(codec, "encoding-name");
  const char *e = encoding ? encoding : "";
  KezBranchBuilder b(e, NULL);
  if (g_str_equal(e, "H264") || g_str_equal(e, "H263") || g_str_equal(e, "H263-1998")) {
    make_video_branch(priv, b, out, codec, e);
  } else if (g_str_equal(e, "h224")) {
    out.encoder = b.add("identity", "h224-encoder");
    out.payloader = b.add("ruxrtph224pay");
    if (out.payloader)
      kez_set_int_if_present(out.payloader, "pt", kez_codec_get_int(codec, "payload-number"));
  } else if (g_str_equal(e, "H264s")) {
    g_free(encoding);
    return make_simulcast_branch(priv, out, codec);
  } else if (!g_str_equal(e, "TELEPHONE-EVENT")) {
    make_audio_branch(priv, b, out, codec, e);
    if (!out.payloader && b.complete())
      g_warning("no send branch for the codec %s", e);
  }
  bool made = out.payloader && b.complete() && !g_str_equal(e, "TELEPHONE-EVENT");
  out.bin = made ? b.finish() : NULL;
  if (!out.bin)
    out = Branch{};
  g_free(encoding);
  return out.bin != NULL;
}

void provide_and_link_dtmf(KezMediaSenderPrivate *priv, KezMediaSessionDescriptor *descriptor,
                           GstElement *funnel)
{
  KezCodec *event = telephone_event_codec(descriptor);
  priv->dtmf_event_src = make("rtpdtmfsrc", "audio_dtmf_event_src");
  priv->rtp_dtmf_muxer = make("rtpdtmfmux", "audio_rtp_dtmf_mux");
  gint pt = event ? kez_codec_get_int(event, "payload-number") : -1;
  if (pt >= 0)
    g_object_set(priv->dtmf_event_src, "pt", (guint)pt, NULL);
  if (event)
    g_object_unref(event);
  gst_bin_add_many(GST_BIN(priv->bin), priv->dtmf_event_src, priv->rtp_dtmf_muxer, NULL);
  GstPad *funnel_src = gst_element_get_static_pad(funnel, "src");
  GstPad *mux_sink = gst_element_request_pad_simple(priv->rtp_dtmf_muxer, "sink_%u");
  gst_pad_link_full(funnel_src, mux_sink, GST_PAD_LINK_CHECK_NOTHING);
  // On its priority pad the muxer holds the media back while an event is sent.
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

void watch_running_time(GstElement *payloader);

// The src pads of @element in their order. Returns: (transfer full).
std::vector<GstPad *> src_pads(GstElement *element)
{
  std::vector<GstPad *> pads;
  GstIterator *it = gst_element_iterate_src_pads(element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    pads.push_back(GST_PAD(gst_object_ref(g_value_get_object(&item))));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  std::sort(pads.begin(), pads.end(),
            [](GstPad *a, GstPad *b) { return g_strcmp0(GST_PAD_NAME(a), GST_PAD_NAME(b)) < 0; });
  return pads;
}

// The i-th src pad of the branch feeds funnel i; the selector pad feeds the branch.
void link_encoder_bin_to_selector_and_funnel(KezMediaSenderPrivate *priv,
                                             KezMediaSessionDescriptor *descriptor,
                                             GstElement *branch, GstPad *selector_pad, gint pt)
{
  std::vector<GstPad *> &funnel_pads = priv->funnel_pads[pt];
  for (GstPad *branch_src : src_pads(branch)) {
    GstPad *funnel_sink_pad = provide_funnel_sink_pad(priv, descriptor, funnel_pads.size());
    gst_pad_link_full(branch_src, funnel_sink_pad, GST_PAD_LINK_CHECK_NOTHING);
    funnel_pads.push_back(funnel_sink_pad);
    gst_object_unref(branch_src);
  }
  GstPad *branch_sink = gst_element_get_static_pad(branch, "sink");
  gst_pad_link_full(selector_pad, branch_sink, GST_PAD_LINK_CHECK_NOTHING);
  gst_object_unref(branch_sink);
}

void make_add_and_link_and_play_encoder_bin_for_codec(KezMediaSenderPrivate *priv,
                                                      KezMediaSessionDescriptor *descriptor,
                                                      KezCodec *codec, GstClock *clock)
{
  Branch b;
  if (!make_branch(priv, b, codec))
    return;
  gint pt = kez_codec_get_int(codec, "payload-number");
  GstPad *selector_pad = gst_element_request_pad_simple(priv->output_selector, "src_%u");
  KEZ_ASSERT(selector_pad);
  priv->selector_pads[pt] = selector_pad;
  if (b.encoder)
    priv->encoders[pt] = GST_ELEMENT(gst_object_ref(b.encoder));
  priv->payloaders[pt] = GST_ELEMENT(gst_object_ref(b.payloader));
  watch_running_time(b.payloader);
  priv->branches[pt] = GST_ELEMENT(gst_object_ref(b.bin));
  gchar *encoding = kez_codec_dup_string(codec, "encoding-name");
  priv->encodings[pt] = encoding ? encoding : "";
  g_free(encoding);
  if (clock)
    gst_element_set_clock(b.bin, clock);
  gst_bin_add(GST_BIN(priv->bin), b.bin);
  gst_element_set_state(b.bin, GST_STATE_PLAYING);
  link_encoder_bin_to_selector_and_funnel(priv, descriptor, b.bin, selector_pad, pt);
  gst_object_unref(b.bin);
}

// Takes the branch of @pt out of the tables. It stays linked while it is the active one, so the
// switch can take it over; then it goes with the next switch.
void retire_branch(KezMediaSenderPrivate *priv, gint pt);

void remove_retired(KezMediaSenderPrivate *priv, const KezRetiredBranch &r)
{
  GstPad *branch_sink = gst_element_get_static_pad(r.bin, "sink");
  gst_pad_unlink(r.selector_pad, branch_sink);
  gst_object_unref(branch_sink);
  gst_element_release_request_pad(priv->output_selector, r.selector_pad);
  for (GstPad *funnel_pad : r.funnel_pads) {
    GstPad *branch_src = gst_pad_get_peer(funnel_pad);
    if (branch_src) {
      gst_pad_unlink(branch_src, funnel_pad);
      gst_object_unref(branch_src);
    }
    GstElement *funnel = gst_pad_get_parent_element(funnel_pad);
    if (funnel) {
      gst_element_release_request_pad(funnel, funnel_pad);
      gst_object_unref(funnel);
    }
    gst_object_unref(funnel_pad);
  }
  stop_element(r.bin);
  gst_bin_remove(GST_BIN(priv->bin), r.bin);
  gst_object_unref(r.selector_pad);
  gst_object_unref(r.payloader);
  gst_object_unref(r.bin);
}

void retire_branch(KezMediaSenderPrivate *priv, gint pt)
{
  KezRetiredBranch r{priv->branches[pt], priv->payloaders[pt], priv->selector_pads[pt],
                     priv->funnel_pads[pt]};
  auto encoder = priv->encoders.find(pt);
  if (encoder != priv->encoders.end()) {
    gst_object_unref(encoder->second);
    priv->encoders.erase(encoder);
  }
  for (auto *table : {&priv->branches, &priv->payloaders})
    table->erase(pt);
  priv->selector_pads.erase(pt);
  priv->funnel_pads.erase(pt);
  priv->encodings.erase(pt);
  if (r.payloader == priv->active_payloader)
    priv->retired.push_back(r);
  else
    remove_retired(priv, r);
}

// The first codec of @descriptor that needs a branch: none yet, or one for another encoding.
KezCodec *next_codec_without_branch(KezMediaSenderPrivate *priv,
                                    KezMediaSessionDescriptor *descriptor,
                                    const std::vector<gint> &tried)
{
  gint n = kez_media_session_descriptor_get_codec_count(descriptor);
  for (gint i = 0; i < n; i++) {
    KezCodec *codec = kez_media_session_descriptor_get_codec(descriptor, i);
    gint pt = kez_codec_get_int(codec, "payload-number");
    gchar *encoding = kez_codec_dup_string(codec, "encoding-name");
    auto built = priv->encodings.find(pt);
    bool current = built != priv->encodings.end() && built->second == (encoding ? encoding : "");
    bool skip = current || g_strcmp0(encoding, "TELEPHONE-EVENT") == 0 ||
                std::find(tried.begin(), tried.end(), pt) != tried.end();
    g_free(encoding);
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

// The running time of the last packet each payloader sent: the payloaders' own statistics
// give their first one only, where they count timestamps in samples.
GQuark last_running_time_quark()
{
  return g_quark_from_static_string("kez-last-running-time");
}

GstPadProbeReturn remember_running_time(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer))
    return GST_PAD_PROBE_OK;
  GstEvent *event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (event) {
    const GstSegment *segment = NULL;
    gst_event_parse_segment(event, &segment);
    guint64 rt = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    g_atomic_pointer_set((gpointer *)data, GSIZE_TO_POINTER((gsize)rt));
    gst_event_unref(event);
  }
  return GST_PAD_PROBE_OK;
}

void watch_running_time(GstElement *payloader)
{
  auto *slot = g_new(gpointer, 1);
  *slot = GSIZE_TO_POINTER((gsize)GST_CLOCK_TIME_NONE);
  g_object_set_qdata_full(G_OBJECT(payloader), last_running_time_quark(), slot, g_free);
  // The simulcast payloader bin sends nothing itself.
  GstPad *src = gst_element_get_static_pad(payloader, "src");
  if (!src)
    return;
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, remember_running_time, slot, NULL);
  gst_object_unref(src);
}

guint64 last_running_time(GstElement *payloader)
{
  auto *slot = (gpointer *)g_object_get_qdata(G_OBJECT(payloader), last_running_time_quark());
  return slot ? (guint64)GPOINTER_TO_SIZE(g_atomic_pointer_get(slot)) : GST_CLOCK_TIME_NONE;
}

// The outgoing stream keeps its SSRC; its sequence numbers go on by one and its timestamps by
// the time passed, counted in the new clock rate. A payloader takes its offsets when it
// starts, so the new branch restarts with them before it is selected.
void carry_stream_over(GstElement *old_payloader, GstElement *branch, GstElement *next,
                       gint clock_rate)
{
  // The simulcast streams have SSRCs of their own: nothing to carry to or from them.
  if (!kez_has_property(old_payloader, "stats") || !kez_has_property(next, "timestamp-offset"))
    return;
  // The statistics hold the SSRC in use; the "ssrc" property only the one asked for.
  guint ssrc = 0, timestamp = 0, seqnum = 0;
  GstStructure *stats = NULL;
  g_object_get(old_payloader, "stats", &stats, NULL);
  if (stats) {
    gst_structure_get_uint(stats, "ssrc", &ssrc);
    gst_structure_get_uint(stats, "timestamp", &timestamp);
    gst_structure_get_uint(stats, "seqnum", &seqnum);
    gst_structure_free(stats);
  }
  guint64 running_time = last_running_time(old_payloader);
  guint32 offset = timestamp;
  if (GST_CLOCK_TIME_IS_VALID(running_time) && clock_rate > 0)
    offset = timestamp - (guint32)gst_util_uint64_scale_int(running_time, clock_rate, GST_SECOND);
  change_element_state(branch, GST_STATE_READY, TRUE);
  g_object_set(next, "ssrc", ssrc, "timestamp-offset", offset, "seqnum-offset",
               (gint)((seqnum + 1) & 0xffff), NULL);
  change_element_state(branch, GST_STATE_PLAYING, TRUE);
}

// A block on the old payloader's output that says when the streaming thread reached it.
struct HeldAtBlock {
  GMutex mutex;
  GCond cond;
  bool held = false;
};

GstPadProbeReturn note_held(GstPad *, GstPadProbeInfo *, gpointer user)
{
  auto *h = static_cast<HeldAtBlock *>(user);
  g_mutex_lock(&h->mutex);
  h->held = true;
  g_cond_signal(&h->cond);
  g_mutex_unlock(&h->mutex);
  return GST_PAD_PROBE_OK; // stays blocked until the probe goes
}

void free_held(gpointer user)
{
  auto *h = static_cast<HeldAtBlock *>(user);
  g_cond_clear(&h->cond);
  g_mutex_clear(&h->mutex);
  delete h;
}

// Blocks the old branch and waits (one frame time at most, given up after 200 ms) until its
// streaming thread stands at the block: a packet being numbered meanwhile would otherwise take
// the number the new branch is about to start from. Without a queue in the branch, nothing is in
// flight in it once the thread stands there.
gulong block_old_branch(GstPad *old_pad)
{
  auto *h = new HeldAtBlock;
  g_mutex_init(&h->mutex);
  g_cond_init(&h->cond);
  gulong id =
      gst_pad_add_probe(old_pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, note_held, h, free_held);
  const gint64 until = g_get_monotonic_time() + 200 * G_TIME_SPAN_MILLISECOND;
  g_mutex_lock(&h->mutex);
  while (!h->held && g_cond_wait_until(&h->cond, &h->mutex, until))
    ;
  g_mutex_unlock(&h->mutex);
  return id;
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
  for (auto &[pt, e] : priv->branches)
    gst_object_unref(e);
  for (auto &[pt, pads] : priv->funnel_pads)
    for (GstPad *pad : pads)
      gst_object_unref(pad);
  for (KezRetiredBranch &r : priv->retired) {
    gst_object_unref(r.bin);
    gst_object_unref(r.payloader);
    gst_object_unref(r.selector_pad);
    for (GstPad *pad : r.funnel_pads)
      gst_object_unref(pad);
  }
  priv->retired.clear();
  gst_clear_object(&priv->active_encoder);
  gst_clear_object(&priv->active_payloader);
  gst_clear_object(&priv->grabber_pad);
  gst_clear_object(&priv->bin);
  g_clear_object(&priv->pscp_send_controller);
  g_clear_object(&priv->rtp_session);
  g_clear_object(&priv->send_stats_accumulator);
}

void kez_media_sender_set_rtp_session(KezMediaSender *self, KezRtpSession *rtp_session)
{
  g_return_if_fail(KEZ_IS_MEDIA_SENDER(self));
  kez_media_keep_rtp_session(&self->priv->rtp_session, rtp_session);
}

void kez_media_sender_constructed_hook(KezMediaSender *self)
{
  KezMediaSenderPrivate *priv = self->priv;
  priv->send_stats_accumulator = kez_send_stats_accumulator_new();
  priv->pscp_send_controller = kez_pscp_send_controller_new();
  KezMediaResilienceControlEnc *c = kez_media_resilience_control_enc_new(priv->main_context);
  g_object_set(self, "media-resilience-control-enc", c, NULL);
  g_object_unref(c);
  g_object_set(self, "media-resilience-enabled", TRUE, NULL);
}

// The caps filter, the DTMF adder of the main audio session, the output selector and a branch
// per codec of @descriptor, in a new bin named @name.
static void kez_media_sender_make_encoders_bin(KezMediaSender *self,
                                               KezMediaSessionDescriptor *descriptor,
                                               const gchar *name, GstClock *clock)
{
  KezMediaSenderPrivate *priv = self->priv;
  priv->bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name)));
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
  kez_media_sender_make_encoders_bin(self, descriptor, name, clock);
  g_free(name);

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
    gint pt = kez_codec_get_int(codec, "payload-number");
    tried.push_back(pt);
    // The far end reads this number as another codec now: the old branch goes.
    if (priv->payloaders.count(pt))
      retire_branch(priv, pt);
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

// The far end names our stream in its feedback by the SSRC the payloader stamps, which need
// not be the one the rtpbin session was made with: the resilience control is registered again
// under the SSRC of the first packet the newly selected payloader sends.
struct StreamSsrcWatch {
  KezMediaResilienceControlEnc *control;
  GstElement *encoder, *payloader;
  guint registered;
};

void stream_ssrc_watch_free(gpointer data)
{
  auto *w = static_cast<StreamSsrcWatch *>(data);
  g_object_unref(w->control);
  gst_object_unref(w->encoder);
  gst_object_unref(w->payloader);
  delete w;
}

GstPadProbeReturn learn_stream_ssrc(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstBuffer *buffer = NULL;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    buffer = gst_buffer_list_length(list) > 0 ? gst_buffer_list_get(list, 0) : NULL;
  }
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return GST_PAD_PROBE_OK;
  const guint ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  auto *w = static_cast<StreamSsrcWatch *>(data);
  if (ssrc != w->registered)
    kez_media_resilience_control_enc_set_encoder(w->control, w->encoder, w->payloader, ssrc);
  return GST_PAD_PROBE_REMOVE;
}

void watch_stream_ssrc(KezMediaSenderPrivate *priv, KezMediaResilienceControlEnc *c)
{
  GstPad *src = gst_element_get_static_pad(priv->active_payloader, "src");
  if (!src)
    return; // the simulcast payloader bin: its streams have SSRCs of their own
  auto *w =
      new StreamSsrcWatch{KEZ_MEDIA_RESILIENCE_CONTROL_ENC(g_object_ref(c)),
                          GST_ELEMENT(gst_object_ref(priv->active_encoder)),
                          GST_ELEMENT(gst_object_ref(priv->active_payloader)), priv->sender_ssrc};
  gst_pad_add_probe(src,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    learn_stream_ssrc, w, stream_ssrc_watch_free);
  gst_object_unref(src);
}

// Steps the output selector over to @new_pad, the branch of @pt, so that the outgoing stream
// goes on under the old SSRC with continuous timestamps and sequence numbers.
static gint switch_selector_to_new_encoder_pad(KezMediaSender *self, gint pt, GstPad *new_pad,
                                               gint clock_rate)
{
  KezMediaSenderPrivate *priv = self->priv;
  GstElement *next = priv->payloaders[pt];
  GstPad *old_pad = NULL;
  gulong block = 0;
  auto maybe_block_payloader_output_pad = [&]() {
    gboolean playing = FALSE;
    g_object_get(self, "media-source-is-playing", &playing, NULL);
    old_pad = gst_element_get_static_pad(priv->active_payloader, "src");
    if (playing && old_pad)
      block = block_old_branch(old_pad);
  };
  // Another branch, also one that a renegotiation gave the same payload type.
  if (priv->active_payloader && priv->active_payloader != next) {
    maybe_block_payloader_output_pad();
    carry_stream_over(priv->active_payloader, priv->branches[pt], next, clock_rate);
  }
  g_object_set(priv->output_selector, "active-pad", new_pad, NULL);
  if (old_pad) {
    if (block)
      gst_pad_remove_probe(old_pad, block);
    gst_object_unref(old_pad);
  }
  gst_clear_object(&priv->active_payloader);
  gst_clear_object(&priv->active_encoder);
  priv->active_payloader = GST_ELEMENT(gst_object_ref(next));
  auto encoder = priv->encoders.find(pt);
  if (encoder != priv->encoders.end())
    priv->active_encoder = GST_ELEMENT(gst_object_ref(encoder->second));
  priv->active_payload_number = pt;
  // Nothing may go out under a number the far end now reads as another codec.
  for (const KezRetiredBranch &r : priv->retired)
    remove_retired(priv, r);
  priv->retired.clear();

  gboolean resilience = FALSE;
  g_object_get(self, "media-resilience-enabled", &resilience, NULL);
  KezMediaResilienceControlEnc *c = control(self);
  if (resilience && priv->active_encoder && c) {
    kez_media_resilience_control_enc_set_encoder(c, priv->active_encoder, priv->active_payloader,
                                                 priv->sender_ssrc);
    watch_stream_ssrc(priv, c);
  }
  if (c)
    g_object_unref(c);
  return pt;
}

gint kez_media_sender_switch_accommodate(KezMediaSender *self, KezCodec *codec)
{
  g_return_val_if_fail(KEZ_IS_MEDIA_SENDER(self) && codec, -1);
  KezMediaSenderPrivate *priv = self->priv;
  gint pt = kez_codec_get_int(codec, "payload-number");
  gint clock_rate = kez_codec_get_int(codec, "clock-rate");
  gchar *media_type = kez_codec_dup_string(codec, "media-type");
  if (g_strcmp0(media_type, "audio") == 0 && priv->dtmf_event_src)
    kez_set_int_if_present(priv->dtmf_event_src, "clock-rate", clock_rate);
  g_free(media_type);
  auto found = priv->selector_pads.find(pt);
  GstPad *new_pad = found == priv->selector_pads.end() ? NULL : found->second;
  if (!new_pad) {
    // TELEPHONE-EVENT, or a codec whose elements are missing: it cannot be sent.
    g_debug("no send branch for payload type %d", pt);
    return -1;
  }

  return switch_selector_to_new_encoder_pad(self, pt, new_pad, clock_rate);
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
  if (!encoder || bits_per_second == 0 || !kez_has_property(encoder, "bitrate"))
    return;
  kez_set_int_if_present(encoder, "bitrate", (bits_per_second + 500) / 1000);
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
