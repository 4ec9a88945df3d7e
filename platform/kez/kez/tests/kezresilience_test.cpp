// Media resilience on GStreamer: the hub, both controls in a loop between two calls, the probe
// schedule on a test clock, and the decoder monitor.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>

#include <string>
#include <vector>

#include "kezconference_standin.h"
#include "kezdecodermonitor.h"
#include "kezdecodermood.h"
#include "kezdefaulttimer.priv.h"
#include "kezfullupdatepacer.h"
#include "kezmediaresiliencecontrol.h"
#include "kezmediaresiliencecontroldec.h"
#include "kezmediaresiliencecontroldec.priv.h"
#include "kezmediaresiliencecontrolenc.h"
#include "kezmediaresiliencecontrolenc.priv.h"
#include "kezresilience_elements.h"
#include "kezvevoapp.h"

namespace
{

// ---- log capture (debug lines included: a handler of our own sees every level)

class LogCapture
{
public:
  LogCapture()
  {
    id_ = g_log_set_handler("KEZ", (GLogLevelFlags)(G_LOG_LEVEL_MASK), handler, this);
  }
  ~LogCapture() { g_log_remove_handler("KEZ", id_); }
  bool has(const std::string &text) const
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string &l : lines_)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }

private:
  static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
  {
    auto *self = static_cast<LogCapture *>(data);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->lines_.push_back(message);
  }
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  guint id_;
};

// ---- the wire between two calls

KezStructureWrapper *wrap(const GstStructure *s)
{
  KezStructureWrapper *w = KEZ_STRUCTURE_WRAPPER(g_object_new(KEZ_TYPE_STRUCTURE_WRAPPER, NULL));
  kez_structure_wrapper_set_structure(w, s);
  return w;
}

KezMediaResilienceControlRtcpAppResult classify(const GstStructure *s)
{
  KezStructureWrapper *w = wrap(s);
  KezMediaResilienceControlRtcpAppResult r = kez_media_resilience_control_handle_rtcp_app(w);
  g_object_unref(w);
  return r;
}

// The next custom event with an APP structure that @pull gives, or NULL.
GstEvent *next_app(GstHarness *h, bool upstream)
{
  while (GstEvent *e =
             upstream ? gst_harness_try_pull_upstream_event(h) : gst_harness_try_pull_event(h)) {
    const GstStructure *s = gst_event_get_structure(e);
    if (s && gst_structure_has_name(s, "application/x-rtp-source-app"))
      return e;
    gst_event_unref(e);
  }
  return NULL;
}

std::vector<guint8> app_bytes(const GstStructure *s)
{
  GstBuffer *b = kez::vevo::app_data(s);
  std::vector<guint8> out(gst_buffer_get_size(b));
  gst_buffer_extract(b, 0, out.data(), out.size());
  gst_buffer_unref(b);
  return out;
}

struct Emitted {
  std::vector<std::string> names;
  std::vector<std::vector<guint>> args;
  std::vector<std::vector<guint8>> sei;
};

void on_acked(GstElement *, gboolean ack, gint frame, guint ts, Emitted *e)
{
  e->names.push_back("acked-nacked-reference-frame");
  e->args.push_back({(guint)ack, (guint)frame, ts});
}
void on_out_of_sync(GstElement *, gint frame, guint ts, Emitted *e)
{
  e->names.push_back("out-of-sync");
  e->args.push_back({(guint)frame, ts});
}
void on_fpu(GstElement *, Emitted *e)
{
  e->names.push_back("fast-pic-update");
  e->args.push_back({});
}
void on_send_sei(GstElement *, gpointer buffer, Emitted *e)
{
  GstBuffer *b = GST_BUFFER(buffer);
  std::vector<guint8> bytes(gst_buffer_get_size(b));
  gst_buffer_extract(b, 0, bytes.data(), bytes.size());
  e->sei.push_back(bytes);
}

// One call's media resilience: a hub, a receive side on a decoder and a send side on an encoder,
// their timers on a context nobody runs (the test fires them).
struct Call {
  guint32 local_ssrc, remote_ssrc;
  GMainContext *context = g_main_context_new();
  KezMainContextWrapper *wrapper;
  KezMediaResilienceControl *hub = kez_media_resilience_control_new();
  KezMediaResilienceControlDec *mrd;
  KezMediaResilienceControlEnc *mre;
  GstElement *decoder, *encoder, *fec_decoder, *fec_encoder, *depay, *pay;
  GstHarness *dec_h, *enc_h;
  Emitted emitted;
  int negotiated = 0;

  Call(guint32 local, guint32 remote, GType decoder_type = kez_test_vevo_decoder_get_type())
      : local_ssrc(local), remote_ssrc(remote)
  {
    wrapper = KEZ_MAIN_CONTEXT_WRAPPER(g_object_new(KEZ_TYPE_MAIN_CONTEXT_WRAPPER, NULL));
    kez_main_context_wrapper_set_main_context(wrapper, context);
    decoder = GST_ELEMENT(g_object_new(decoder_type, NULL));
    encoder = GST_ELEMENT(g_object_new(kez_test_vevo_encoder_get_type(), NULL));
    fec_decoder = GST_ELEMENT(g_object_new(kez_test_fec_get_type(), NULL));
    fec_encoder = GST_ELEMENT(g_object_new(kez_test_fec_get_type(), NULL));
    depay = GST_ELEMENT(g_object_new(kez_test_rtp_element_get_type(), NULL));
    pay = GST_ELEMENT(g_object_new(kez_test_rtp_element_get_type(), NULL));
    gst_object_ref_sink(decoder);
    gst_object_ref_sink(encoder);
    gst_object_ref_sink(fec_decoder);
    gst_object_ref_sink(fec_encoder);
    gst_object_ref_sink(depay);
    gst_object_ref_sink(pay);
    dec_h = gst_harness_new_with_element(decoder, "sink", "src");
    enc_h = gst_harness_new_with_element(encoder, "sink", "src");
    gst_harness_play(dec_h);
    gst_harness_play(enc_h);
    g_signal_connect(encoder, "acked-nacked-reference-frame", G_CALLBACK(on_acked), &emitted);
    g_signal_connect(encoder, "out-of-sync", G_CALLBACK(on_out_of_sync), &emitted);
    g_signal_connect(encoder, "fast-pic-update", G_CALLBACK(on_fpu), &emitted);
    g_signal_connect(encoder, "send-sei", G_CALLBACK(on_send_sei), &emitted);
    g_signal_connect_swapped(hub, "vevo-negotiated", G_CALLBACK(+[](int *n) { (*n)++; }),
                             &negotiated);

    mrd = kez_media_resilience_control_dec_new(wrapper);
    g_object_set(mrd, "debug-hint", "test", NULL);
    kez_media_resilience_control_dec_set_controller(mrd, hub);
    kez_media_resilience_control_dec_set_fec_decoder(mrd, fec_decoder);
    mre = kez_media_resilience_control_enc_new(wrapper);
    g_object_set(mre, "media-type", "video", NULL);
    kez_media_resilience_control_enc_set_controller(mre, hub);
    kez_media_resilience_control_enc_set_fec_encoder(mre, fec_encoder);
    kez_media_resilience_control_enc_set_encoder(mre, encoder, pay, local_ssrc);
  }

  ~Call()
  {
    kez_media_resilience_control_dec_close(mrd);
    kez_media_resilience_control_enc_close(mre);
    g_object_unref(mrd);
    g_object_unref(mre);
    g_object_unref(hub);
    gst_harness_teardown(dec_h);
    gst_harness_teardown(enc_h);
    for (GstElement *e : {decoder, encoder, fec_decoder, fec_encoder, depay, pay})
      gst_object_unref(e);
    g_object_unref(wrapper);
    g_main_context_unref(context);
  }

  void renegotiate()
  {
    kez_media_resilience_control_dec_renegotiate(mrd, decoder, depay, remote_ssrc);
  }
  void fire_dec() { kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(mrd)); }
  void fire_enc() { kez_timer_listener_on_timeout(KEZ_TIMER_LISTENER(mre)); }
};

gint64 period_ms(KezDefaultTimer *timer)
{
  if (!timer)
    return -1;
  // The period it was started with, not what is left of it: on a busy machine the time
  // between arming and this read would shorten the test's own clock.
  g_mutex_lock(&timer->priv->mutex);
  const gint64 ms = timer->priv->source ? gint64(timer->priv->interval_ms) : -1;
  g_mutex_unlock(&timer->priv->mutex);
  return ms;
}

// Carries what @from's decoder sent upstream to @to's send side; TRUE when a probe went.
bool deliver_probe(Call &from, Call &to)
{
  GstEvent *e = next_app(from.dec_h, true);
  if (!e)
    return false;
  const GstStructure *s = gst_event_get_structure(e);
  EXPECT_EQ(classify(s), KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_SENDER);
  kez_media_resilience_control_enc_receive_rtcp_app(to.mre, s);
  gst_event_unref(e);
  return true;
}

// Carries @from's probe acknowledgement to @to's receive side.
bool deliver_ack(Call &from, Call &to)
{
  GstEvent *e = next_app(from.enc_h, false);
  if (!e)
    return false;
  const GstStructure *s = gst_event_get_structure(e);
  EXPECT_EQ(classify(s), KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_RECEIVER);
  kez_media_resilience_control_dec_receive_rtcp_app(to.mrd, s);
  gst_event_unref(e);
  return true;
}

void handshake(Call &receiver, Call &sender)
{
  receiver.renegotiate();
  receiver.fire_dec();
  ASSERT_TRUE(deliver_probe(receiver, sender));
  sender.fire_enc();
  ASSERT_TRUE(deliver_ack(sender, receiver));
}

gboolean prop(gpointer element, const char *name)
{
  gboolean v = FALSE;
  g_object_get(element, name, &v, NULL);
  return v;
}

gint iprop(gpointer element, const char *name)
{
  gint v = 0;
  g_object_get(element, name, &v, NULL);
  return v;
}

class Resilience : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { gst_init(NULL, NULL); }
};

TEST_F(Resilience, HubSortsAppPackets)
{
  struct Case {
    const char *name;
    std::vector<guint8> data;
    KezMediaResilienceControlRtcpAppResult expected;
  } cases[] = {
      {"PSCP", {0x21, 1, 0, 7, 0, 0, 0, 4}, KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_RECEIVER},
      {"Vevo", {0x22, 0, 0, 1}, KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_RECEIVER},
      {"Vevo", {0x21, 0, 0, 1}, KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_SENDER},
      {"Vevo",
       {0x23, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3},
       KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_SENDER},
      {"Vevo", {}, KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_RECEIVER},
  };
  for (const Case &c : cases) {
    GstBuffer *b =
        c.data.empty() ? gst_buffer_new() : gst_buffer_new_memdup(c.data.data(), c.data.size());
    GstStructure *s =
        gst_structure_new("application/x-rtp-source-app", "subtype", G_TYPE_UINT, 0u, "name",
                          G_TYPE_STRING, c.name, "data", GST_TYPE_BUFFER, b, NULL);
    EXPECT_EQ(classify(s), c.expected) << c.name << " " << c.data.size();
    gst_structure_free(s);
    gst_buffer_unref(b);
  }
}

TEST_F(Resilience, HubRegistryFecModesAndSignal)
{
  Call a(0xA0A, 0xB0B);
  EXPECT_EQ(kez_media_resilience_control_get_fec_mode_for_media_type(a.hub, "audio"), -1);
  EXPECT_FALSE(kez_media_resilience_control_is_fec_negotiated_for_media_type(a.hub, "VIDEO"));
  // A second control under a registered SSRC leaves the first in place.
  KezMediaResilienceControlEnc *other = kez_media_resilience_control_enc_new(a.wrapper);
  kez_media_resilience_control_register_mrenc_for_feedback(a.hub, other, 0xA0A);
  VevoMessage fpu;
  vevo_init_fast_picture_update(&fpu, 1, 0xA0A);
  kez_media_resilience_control_recv_h264_sei_feedback(a.hub, &fpu);
  ASSERT_EQ(a.emitted.names.size(), 1u);
  EXPECT_EQ(a.emitted.names[0], "fast-pic-update");
  LogCapture log;
  vevo_init_fast_picture_update(&fpu, 2, 0x1234);
  kez_media_resilience_control_recv_h264_sei_feedback(a.hub, &fpu);
  EXPECT_TRUE(log.has("MR No encoder for stream: 1234"));
  EXPECT_EQ(a.emitted.names.size(), 1u);

  kez_media_resilience_control_notify_vevo_negotiated(a.hub, NULL);
  kez_media_resilience_control_notify_vevo_negotiated(a.hub, NULL);
  EXPECT_EQ(a.negotiated, 1);
  GString *text = g_string_new(NULL);
  KezMediaResilienceControl *fresh = kez_media_resilience_control_new();
  kez_media_resilience_control_write_serialize(fresh, text);
  EXPECT_STREQ(text->str, "<MediaResilienceControl><vevo_is_negotiated>FALSE</vevo_is_negotiated>"
                          "</MediaResilienceControl>");
  g_string_free(text, TRUE);

  // An audio control's FEC encoder starts at interval 2, disabled.
  KezMediaResilienceControlEnc *audio = kez_media_resilience_control_enc_new(a.wrapper);
  g_object_set(audio, "media-type", "Audio", NULL);
  GstElement *fec = GST_ELEMENT(gst_object_ref_sink(g_object_new(kez_test_fec_get_type(), NULL)));
  g_object_set(fec, "enabled", TRUE, NULL);
  kez_media_resilience_control_enc_set_fec_encoder(audio, fec);
  EXPECT_EQ(iprop(fec, "max-interval"), 2);
  EXPECT_FALSE(prop(fec, "enabled"));
  EXPECT_EQ(kez_media_resilience_control_enc_get_fec_mode(audio), -1);
  kez_media_resilience_control_enc_close(audio);
  g_object_unref(audio);
  gst_object_unref(fec);

  // Finalising a hub with controls still attached lets go of them with a warning.
  kez_media_resilience_control_add_mrenc(fresh, other);
  kez_media_resilience_control_register_mrenc_for_feedback(fresh, other, 5);
  g_object_unref(fresh);
  EXPECT_TRUE(log.has("encoder controls attached"));
  g_object_unref(other);
}

TEST_F(Resilience, LoopbackAgreesVevoAndCarriesFeedbackInSei)
{
  Call a(0xA0A, 0xB0B), b(0xB0B, 0xA0A);
  handshake(a, b); // A's receiver negotiates with B's sender
  handshake(b, a);

  EXPECT_TRUE(prop(a.decoder, "enable-flux"));
  EXPECT_TRUE(a.mrd->priv->sei_agreed);
  EXPECT_EQ(a.mrd->priv->state, 3);
  EXPECT_TRUE(prop(b.encoder, "enable-flux"));
  EXPECT_EQ(iprop(b.encoder, "max-ref-frames"), 4);
  EXPECT_EQ(iprop(b.encoder, "long-term-period"), 4);
  EXPECT_EQ(b.negotiated, 1);
  // The probe offered FEC with the default payload number: possible, but off until a mode.
  EXPECT_TRUE(prop(a.fec_decoder, "enabled"));
  EXPECT_EQ(iprop(a.fec_decoder, "payload-number"), 22);
  EXPECT_EQ(iprop(b.fec_encoder, "payload-number"), 22);
  EXPECT_FALSE(prop(b.fec_encoder, "enabled"));
  EXPECT_TRUE(kez_media_resilience_control_is_fec_negotiated_for_media_type(b.hub, "VIDEO"));
  EXPECT_EQ(kez_media_resilience_control_get_fec_mode_for_media_type(b.hub, "video"), -1);
  kez_media_resilience_control_set_fec_mode_for_media_type(b.hub, "video", 3);
  EXPECT_EQ(kez_media_resilience_control_get_fec_mode_for_media_type(b.hub, "video"), 3);
  kez_media_resilience_control_set_fec_mode_for_media_type(b.hub, "video", -1);
  EXPECT_FALSE(prop(b.fec_encoder, "enabled"));

  // A's decoder acknowledges a frame: the record rides in A's outgoing video as SEI ...
  g_signal_emit_by_name(a.decoder, "ack-nack-reference-frame", TRUE, 300, 90000u);
  ASSERT_EQ(a.emitted.sei.size(), 1u);
  EXPECT_EQ(next_app(a.dec_h, true), nullptr); // nothing over RTCP
  // ... B's decoder finds it, and B's encoder acts on it.
  GstBuffer *sei = gst_buffer_new_memdup(a.emitted.sei[0].data(), a.emitted.sei[0].size());
  g_signal_emit_by_name(b.decoder, "received-flux-sei", sei);
  gst_buffer_unref(sei);
  ASSERT_EQ(b.emitted.names.size(), 1u);
  EXPECT_EQ(b.emitted.names[0], "acked-nacked-reference-frame");
  EXPECT_EQ(b.emitted.args[0], (std::vector<guint>{1, 300, 90000}));

  // A request for a picture does not queue behind the acknowledgements in A's video: it goes
  // by RTCP, muted or not.
  for (gboolean muted : {gboolean(FALSE), gboolean(TRUE)}) {
    SCOPED_TRACE(muted ? "muted" : "sending");
    kez_media_resilience_control_enc_set_encoder_mute_status(a.mre, muted);
    g_signal_emit_by_name(a.decoder, "fast-pic-update");
    EXPECT_EQ(a.emitted.sei.size(), 1u);
    GstEvent *e = next_app(a.dec_h, true);
    ASSERT_NE(e, nullptr);
    const GstStructure *s = gst_event_get_structure(e);
    EXPECT_EQ(classify(s), KEZ_MEDIA_RESILIENCE_CONTROL_RTCP_APP_SENDER);
    std::vector<guint8> bytes = app_bytes(s);
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(bytes[0], 0x23);
    EXPECT_EQ(bytes[11], VEVO_FEEDBACK_FAST_PIC_UPDATE);
    b.emitted.names.clear();
    kez_media_resilience_control_enc_receive_rtcp_app(b.mre, s);
    gst_event_unref(e);
    ASSERT_EQ(b.emitted.names.size(), 1u);
    EXPECT_EQ(b.emitted.names.back(), "fast-pic-update");
  }

  // The decoder asks for the depayloader's RTP time, the encoder for the payloader's base.
  g_object_set(a.depay, "last-rtp-time", 4242u, NULL);
  g_object_set(a.pay, "timestamp_base", 77u, NULL);
  guint value = 0;
  g_signal_emit_by_name(a.decoder, "request-current-rtp-time", &value);
  EXPECT_EQ(value, 4242u);
  g_signal_emit_by_name(a.encoder, "request-rtp-base-time", &value);
  EXPECT_EQ(value, 77u);
}

TEST_F(Resilience, UnansweredProbesGiveUpAfterTwentyFour)
{
  Call a(0xA0A, 0xB0B);
  a.renegotiate();
  gint64 clock_ms = 0;
  int probes = 0;
  std::vector<gint64> sent_at;
  for (gint64 p; (p = period_ms(a.mrd->priv->timer)) >= 0;) {
    clock_ms += p;
    a.fire_dec();
    while (GstEvent *e = next_app(a.dec_h, true)) {
      probes++;
      sent_at.push_back(clock_ms);
      gst_event_unref(e);
    }
    ASSERT_LT(clock_ms, 20000);
  }
  EXPECT_EQ(probes, 24);
  ASSERT_EQ(sent_at.size(), 24u);
  EXPECT_EQ(sent_at[0], 1);
  EXPECT_EQ(sent_at[4], 201);   // four repeats 50 ms apart
  EXPECT_EQ(sent_at[23], 9701); // then nineteen 500 ms apart
  EXPECT_EQ(clock_ms, 10201);   // and given up 500 ms later
  EXPECT_EQ(a.mrd->priv->state, 0);
  EXPECT_FALSE(prop(a.decoder, "enable-flux"));
  EXPECT_FALSE(prop(a.fec_decoder, "enabled"));
}

// A probe with @seq and @items, as the far receiver would send it.
void send_probe(Call &to, guint16 seq, std::vector<guint32> items)
{
  VevoMessage probe;
  vevo_init_probe(&probe, seq);
  for (guint32 item : items) {
    const guint8 refs = 3;
    if (item == VEVO_ITEM_SUPERP)
      vevo_add_superp_item(&probe, &refs);
    else if (item == VEVO_ITEM_FEC)
      vevo_add_fec_item(&probe, 96);
    else if (item == VEVO_ITEM_SEI_FEEDBACK)
      vevo_add_sei_feedback_item(&probe);
    else
      vevo_add_rtcp_feedback_item(&probe);
  }
  GstStructure *s = kez::vevo::app_structure_new(&probe);
  kez_media_resilience_control_enc_receive_rtcp_app(to.mre, s);
  gst_structure_free(s);
}

// The acknowledgement the send side answers with after its timer fired: sequence and items.
bool answered(Call &c, guint16 *seq, std::vector<guint32> *items)
{
  if (period_ms(c.mre->priv->timer) < 0)
    return false; // nothing scheduled
  c.fire_enc();
  GstEvent *e = next_app(c.enc_h, false);
  if (!e)
    return false;
  std::vector<guint8> bytes = app_bytes(gst_event_get_structure(e));
  gst_event_unref(e);
  VevoMessage ack;
  guint count = 0;
  EXPECT_TRUE(vevo_decode_message(&ack, 1, bytes.data(), bytes.size(), &count));
  *seq = ack.seq_nr;
  items->clear();
  for (guint32 i = 0; i < ack.u.probe.item_count; i++)
    items->push_back(ack.u.probe.items[i].type);
  return true;
}

TEST_F(Resilience, SendSideAnswersNewerProbesOnly)
{
  Call b(0xB0B, 0xA0A);
  guint16 seq = 0;
  std::vector<guint32> items;
  send_probe(b, 65535, {VEVO_ITEM_RTCP_FEEDBACK, VEVO_ITEM_SUPERP, VEVO_ITEM_FEC});
  ASSERT_TRUE(answered(b, &seq, &items));
  EXPECT_EQ(seq, 65535);
  // Item 6 is acknowledged whenever an encoder is installed.
  EXPECT_EQ(items, (std::vector<guint32>{4, 2, 6, 3}));
  EXPECT_TRUE(prop(b.encoder, "enable-flux"));
  EXPECT_EQ(iprop(b.encoder, "max-ref-frames"), 3);

  // A retransmission is answered again without reconfiguring the encoder.
  g_object_set(b.encoder, "max-ref-frames", 9, NULL);
  send_probe(b, 65535, {VEVO_ITEM_SUPERP});
  ASSERT_TRUE(answered(b, &seq, &items));
  EXPECT_EQ(iprop(b.encoder, "max-ref-frames"), 9);
  // An older probe is ignored and not answered.
  send_probe(b, 65000, {});
  EXPECT_FALSE(answered(b, &seq, &items));
  // After the shared counter wrapped, 0 is newer than 65535: renegotiated, without SuperP.
  send_probe(b, 0, {VEVO_ITEM_RTCP_FEEDBACK});
  ASSERT_TRUE(answered(b, &seq, &items));
  EXPECT_EQ(seq, 0);
  EXPECT_FALSE(prop(b.encoder, "enable-flux"));
  EXPECT_FALSE(kez_media_resilience_control_enc_is_fec_negotiated(b.mre));
}

TEST_F(Resilience, SendSideEnvironmentAndMalformedInput)
{
  g_setenv("ZUNA_DISABLE_FEC", "1", TRUE);
  Call b(0xB0B, 0xA0A);
  g_unsetenv("ZUNA_DISABLE_FEC");
  guint16 seq = 0;
  std::vector<guint32> items;
  send_probe(b, 10, {VEVO_ITEM_FEC, VEVO_ITEM_SEI_FEEDBACK});
  ASSERT_TRUE(answered(b, &seq, &items));
  EXPECT_EQ(items, (std::vector<guint32>{4, 2, 6})); // no FEC item
  kez_media_resilience_control_enc_set_fec_mode(b.mre, 4);
  EXPECT_FALSE(prop(b.fec_encoder, "enabled"));
  EXPECT_EQ(iprop(b.fec_encoder, "max-interval"), 4); // the video default, untouched

  // Feedback of kind 4 is logged and ignored; a record running past the data stops the walk.
  LogCapture log;
  std::vector<guint8> data = {0x23, 0x02, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 4,
                              0x23, 0x03, 0x00, 0x02, 0, 0, 0, 1, 0, 5, 0, 1};
  GstBuffer *buf = gst_buffer_new_memdup(data.data(), data.size());
  GstStructure *s =
      gst_structure_new("application/x-rtp-source-app", "subtype", G_TYPE_UINT, 0u, "name",
                        G_TYPE_STRING, "Vevo", "data", GST_TYPE_BUFFER, buf, NULL);
  kez_media_resilience_control_enc_receive_rtcp_app(b.mre, s);
  EXPECT_TRUE(log.has("Recv UNKNOWEN FEED BACK TYPE: 4"));
  EXPECT_TRUE(log.has("Failed to decode flux packet"));
  EXPECT_TRUE(b.emitted.names.empty());

  // Feedback with no encoder installed is dropped with a line, not an assertion.
  kez_media_resilience_control_enc_set_encoder(b.mre, NULL, NULL, 0xB0B);
  kez_media_resilience_control_enc_receive_feedback(b.mre, VEVO_FEEDBACK_FAST_PIC_UPDATE, 0, 0);
  EXPECT_TRUE(log.has("No encoder"));
  VevoMessage fpu;
  vevo_init_fast_picture_update(&fpu, 1, 1);
  EXPECT_FALSE(kez_media_resilience_control_enc_send_feedback(b.mre, &fpu));
  gst_structure_free(s);
  gst_buffer_unref(buf);

  // An SEI buffer whose record runs past its end stops the receive side's walk.
  Call a(0xA0A, 0xB0B);
  a.renegotiate();
  GstBuffer *sei = gst_buffer_new_memdup(data.data() + 12, 12);
  g_signal_emit_by_name(a.decoder, "received-flux-sei", sei);
  gst_buffer_unref(sei);
}

TEST_F(Resilience, ReceiveSideProbeContents)
{
  struct Case {
    const char *name;
    const char *env;
    GType decoder;
    std::vector<guint32> items;
  } cases[] = {
      {"Vevo decoder", NULL, kez_test_vevo_decoder_get_type(), {4, 2, 6, 3}},
      {"SuperP off", "ZUNA_DISABLE_SP", kez_test_vevo_decoder_get_type(), {4, 3}},
      {"FEC off", "ZUNA_DISABLE_FEC", kez_test_vevo_decoder_get_type(), {4, 2, 6}},
      {"decoder without Vevo", NULL, kez_test_plain_decoder_get_type(), {4, 3}},
  };
  for (const Case &c : cases) {
    if (c.env)
      g_setenv(c.env, "1", TRUE);
    Call a(0xA0A, 0xB0B, c.decoder);
    if (c.env)
      g_unsetenv(c.env);
    a.renegotiate();
    a.fire_dec();
    GstEvent *e = next_app(a.dec_h, true);
    ASSERT_NE(e, nullptr) << c.name;
    std::vector<guint8> bytes = app_bytes(gst_event_get_structure(e));
    gst_event_unref(e);
    VevoMessage probe;
    guint count = 0;
    ASSERT_TRUE(vevo_decode_message(&probe, 1, bytes.data(), bytes.size(), &count));
    std::vector<guint32> items;
    for (guint32 i = 0; i < probe.u.probe.item_count; i++)
      items.push_back(probe.u.probe.items[i].type);
    EXPECT_EQ(items, c.items) << c.name;
    EXPECT_EQ(prop(a.fec_decoder, "enabled"), !(c.env && g_str_equal(c.env, "ZUNA_DISABLE_FEC")))
        << c.name;
  }
}

TEST_F(Resilience, StaleAndRepeatedAcknowledgementsChangeNothing)
{
  Call a(0xA0A, 0xB0B), b(0xB0B, 0xA0A);
  a.renegotiate();
  a.fire_dec(); // probe 0
  ASSERT_TRUE(deliver_probe(a, b));
  b.fire_enc(); // acknowledgement of 0, held back
  GstEvent *old_ack = next_app(b.enc_h, false);
  ASSERT_NE(old_ack, nullptr);
  a.fire_dec(); // retransmission of 0 still
  a.renegotiate();
  a.fire_dec(); // probe 1
  LogCapture log;
  kez_media_resilience_control_dec_receive_rtcp_app(a.mrd, gst_event_get_structure(old_ack));
  EXPECT_TRUE(log.has("Skipping (too old) received flux prob ack, seqNr: 0"));
  EXPECT_FALSE(prop(a.decoder, "enable-flux"));
  while (deliver_probe(a, b)) {
  }
  b.fire_enc();
  ASSERT_TRUE(deliver_ack(b, a));
  EXPECT_TRUE(prop(a.decoder, "enable-flux"));
  kez_media_resilience_control_dec_receive_rtcp_app(a.mrd, gst_event_get_structure(old_ack));
  EXPECT_TRUE(log.has("Skipping received flux prob ack, seqNr: 0"));
  gst_event_unref(old_ack);
}

TEST_F(Resilience, ProbesAndFeedbackShareOneWrappingCounter)
{
  Call a(0xA0A, 0xB0B);
  a.mrd->priv->next_seq = 65535;
  a.renegotiate();
  a.fire_dec();
  g_signal_emit_by_name(a.decoder, "out-of-sync", 12, 345u);
  std::vector<guint16> seqs;
  while (GstEvent *e = next_app(a.dec_h, true)) {
    std::vector<guint8> bytes = app_bytes(gst_event_get_structure(e));
    gst_event_unref(e);
    seqs.push_back((guint16)((bytes[2] << 8) | bytes[3]));
  }
  EXPECT_EQ(seqs, (std::vector<guint16>{65535, 0}));
}

// ---- decoder monitor

struct Sadness {
  GObject parent;
  int count;
};
struct SadnessClass {
  GObjectClass parent_class;
};

void sadness_on_sadness(KezDecoderMonitorListener *listener)
{
  reinterpret_cast<Sadness *>(listener)->count++;
}

void sadness_iface_init(KezDecoderMonitorListenerInterface *iface)
{
  iface->on_sadness = sadness_on_sadness;
}

GType sadness_get_type()
{
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(SadnessClass);
    info.instance_size = sizeof(Sadness);
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezTestSadness", &info, (GTypeFlags)0);
    GInterfaceInfo iface = {(GInterfaceInitFunc)(void (*)(void))sadness_iface_init, NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_DECODER_MONITOR_LISTENER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

struct PliProbe {
  int count = 0;
  size_t furs_before_first = 99;
};

GstPadProbeReturn on_upstream(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *p = static_cast<PliProbe *>(data);
  GstEvent *e = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure *s = gst_event_get_structure(e);
  if (GST_EVENT_TYPE(e) == GST_EVENT_CUSTOM_UPSTREAM && s &&
      gst_structure_has_name(s, "send-pli") && gst_structure_n_fields(s) == 0) {
    if (p->count++ == 0)
      p->furs_before_first = kez::standin::conference().fur_requests.size();
  }
  return GST_PAD_PROBE_OK;
}

TEST_F(Resilience, DecoderMonitorAsksAsItsPolicySays)
{
  struct Case {
    const char *name;
    gboolean sip, pli, call_gone;
    int plis, furs;
  } cases[] = {
      {"neither", FALSE, FALSE, FALSE, 0, 0},
      {"both: PLI first", TRUE, TRUE, FALSE, 1, 1},
      {"PLI only", FALSE, TRUE, FALSE, 1, 0},
      {"call gone", TRUE, TRUE, TRUE, 1, 0},
  };
  for (const Case &c : cases) {
    kez::standin::conference().reset();
    GObject *call = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
    GObject *listener = G_OBJECT(g_object_new(sadness_get_type(), NULL));
    KezFullUpdatePolicy *policy = kez_full_update_policy_new(c.sip, c.pli);
    KezDecoderMonitor *monitor = kez_decoder_monitor_new(
        (KezConference *)call, KEZ_DECODER_MONITOR_LISTENER(listener), policy);
    GstElement *decoder =
        GST_ELEMENT(gst_object_ref_sink(g_object_new(kez_test_vevo_decoder_get_type(), NULL)));
    GstHarness *h = gst_harness_new_with_element(decoder, "sink", "src");
    gst_harness_play(h);
    PliProbe probe;
    GstPad *sink = gst_element_get_static_pad(decoder, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, &probe, NULL);
    kez_decoder_monitor_watch(monitor, decoder);
    if (c.call_gone)
      g_clear_object(&call);

    g_object_set(decoder, "happy", FALSE, NULL);
    EXPECT_EQ(reinterpret_cast<Sadness *>(listener)->count, 1) << c.name;
    EXPECT_EQ(probe.count, c.plis) << c.name;
    EXPECT_EQ((int)kez::standin::conference().fur_requests.size(), c.furs) << c.name;
    if (c.plis && c.furs) {
      EXPECT_EQ(probe.furs_before_first, 0u) << c.name;
    }
    if (c.furs) {
      EXPECT_EQ(kez::standin::conference().fur_requests[0], call) << c.name;
    }
    EXPECT_FALSE(prop(monitor, "last-happy"));

    // Happy again only updates last-happy; every unhappy notification acts again.
    g_object_set(decoder, "happy", TRUE, NULL);
    EXPECT_TRUE(prop(monitor, "last-happy"));
    EXPECT_EQ(reinterpret_cast<Sadness *>(listener)->count, 1) << c.name;
    g_object_set(decoder, "happy", FALSE, NULL);
    EXPECT_EQ(reinterpret_cast<Sadness *>(listener)->count, 2) << c.name;

    // A new policy applies at once; after closing nothing arrives, and closing twice is fine.
    KezFullUpdatePolicy *none = kez_full_update_policy_new(FALSE, FALSE);
    kez_decoder_monitor_update_policy(monitor, none);
    int plis = probe.count;
    g_object_set(decoder, "happy", FALSE, NULL);
    EXPECT_EQ(probe.count, plis) << c.name;
    kez_decoder_monitor_close(monitor);
    kez_decoder_monitor_close(monitor);
    g_object_set(decoder, "happy", FALSE, NULL);
    EXPECT_EQ(reinterpret_cast<Sadness *>(listener)->count, 3) << c.name;

    gst_object_unref(sink);
    gst_harness_teardown(h);
    gst_object_unref(decoder);
    g_object_unref(monitor);
    g_object_unref(none);
    g_object_unref(policy);
    g_object_unref(listener);
    if (call)
      g_object_unref(call);
  }
  // A monitor that never watched closes quietly.
  KezDecoderMonitor *idle = kez_decoder_monitor_new(NULL, NULL, NULL);
  kez_decoder_monitor_close(idle);
  g_object_unref(idle);
}

gint64 fake_now_us = 0;
gint64 fake_clock()
{
  return fake_now_us;
}

// Each way is paced on its own: the first unhappy report asks at once, the reports after it
// wait for a key frame (the decoder happy again) or for the repeat interval, and no two
// requests come closer than the gap.
TEST_F(Resilience, DecoderMonitorPacesItsRequests)
{
  struct Case {
    const char *name;
    gboolean sip;
    gint64 repeat_us, gap_us;
  } cases[] = {
      {"RTCP PLI", FALSE, kez::kPliRepeatUs, kez::kPliGapUs},
      {"SIP fast update", TRUE, kez::kSipFastUpdateRepeatUs, kez::kSipFastUpdateGapUs},
  };
  EXPECT_GE(kez::kPliRepeatUs, 300000);
  EXPECT_GE(kez::kPliGapUs, 250000); // at most four a second
  EXPECT_GE(kez::kSipFastUpdateRepeatUs, 1000000);
  EXPECT_GE(kez::kSipFastUpdateGapUs, 1000000); // at most one a second
  for (const Case &c : cases) {
    kez::standin::conference().reset();
    GObject *call = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
    KezFullUpdatePolicy *policy = kez_full_update_policy_new(c.sip, !c.sip);
    KezDecoderMonitor *monitor = kez_decoder_monitor_new((KezConference *)call, NULL, policy);
    fake_now_us = 1000000;
    kez_decoder_monitor_set_clock(monitor, fake_clock);
    GstElement *decoder =
        GST_ELEMENT(gst_object_ref_sink(g_object_new(kez_test_vevo_decoder_get_type(), NULL)));
    GstHarness *h = gst_harness_new_with_element(decoder, "sink", "src");
    gst_harness_play(h);
    PliProbe probe;
    GstPad *sink = gst_element_get_static_pad(decoder, "sink");
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream, &probe, NULL);
    kez_decoder_monitor_watch(monitor, decoder);
    const auto requests = [&] {
      return c.sip ? (int)kez::standin::conference().fur_requests.size() : probe.count;
    };
    const auto unhappy_at = [&](gint64 t) {
      fake_now_us = 1000000 + t;
      g_object_set(decoder, "happy", FALSE, NULL);
    };

    unhappy_at(0);
    EXPECT_EQ(requests(), 1) << c.name << ": the first report asks at once";
    for (gint64 t : {gint64(0), gint64(20000), c.repeat_us / 2, c.repeat_us - 1})
      unhappy_at(t);
    EXPECT_EQ(requests(), 1) << c.name << ": outstanding, nothing more";
    unhappy_at(c.repeat_us);
    EXPECT_EQ(requests(), 2) << c.name << ": unanswered for the interval, asked again";
    unhappy_at(c.repeat_us + 1000);
    EXPECT_EQ(requests(), 2) << c.name;
    // A key frame arrived: the decoder is happy, and the next loss asks as soon as the gap
    // allows, without waiting for the repeat interval.
    const auto happy_at = [&](gint64 t) {
      fake_now_us = 1000000 + t;
      g_object_set(decoder, "happy", TRUE, NULL);
    };
    happy_at(c.repeat_us + 2000);
    unhappy_at(c.repeat_us + c.gap_us - 1);
    EXPECT_EQ(requests(), 2) << c.name << ": within the gap";
    unhappy_at(c.repeat_us + c.gap_us);
    EXPECT_EQ(requests(), 3) << c.name;
    unhappy_at(c.repeat_us + c.gap_us + 1000);
    EXPECT_EQ(requests(), 3) << c.name;
    // The other way was never asked.
    EXPECT_EQ(c.sip ? probe.count : (int)kez::standin::conference().fur_requests.size(), 0)
        << c.name;

    kez_decoder_monitor_close(monitor);
    gst_object_unref(sink);
    gst_harness_teardown(h);
    gst_object_unref(decoder);
    g_object_unref(monitor);
    g_object_unref(policy);
    g_object_unref(call);
  }
}

TEST_F(Resilience, DecoderMoodAndPolicyValues)
{
  KezDecoderMood *mood = kez_decoder_mood_new();
  EXPECT_TRUE(prop(mood, "happy"));
  GString *text = g_string_new(NULL);
  kez_decoder_mood_write_serialize(mood, text);
  EXPECT_STREQ(text->str, "<DecoderMood><happy>TRUE</happy></DecoderMood>");
  g_string_free(text, TRUE);
  KezDecoderMood *copy = kez_decoder_mood_copy(mood);
  EXPECT_TRUE(kez_decoder_mood_is_equal(mood, copy));
  g_object_set(copy, "happy", FALSE, NULL);
  EXPECT_FALSE(kez_decoder_mood_is_equal(mood, copy));
  g_object_unref(copy);
  g_object_unref(mood);

  KezFullUpdatePolicy *a = kez_full_update_policy_new(TRUE, FALSE);
  KezFullUpdatePolicy *b = kez_full_update_policy_copy(a);
  EXPECT_TRUE(kez_full_update_policy_is_equal(a, b));
  g_object_set(b, "use-rtcp-pli", TRUE, NULL);
  EXPECT_FALSE(kez_full_update_policy_is_equal(a, b));
  g_object_unref(a);
  g_object_unref(b);

  KezDecoderMonitorList *list = kez_decoder_monitor_list_new();
  text = g_string_new(NULL);
  kez_decoder_monitor_list_write_serialize(list, text);
  EXPECT_STREQ(text->str, "<DecoderMonitorList/>");
  g_string_free(text, TRUE);
  g_object_unref(list);
}

} // namespace

namespace
{

// A warning about a property the element lacks would abort here, as it does in the product.
struct FatalObjectWarnings {
  FatalObjectWarnings()
      : old_(g_log_set_fatal_mask("GLib-GObject",
                                  GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)))
  {
  }
  ~FatalObjectWarnings() { g_log_set_fatal_mask("GLib-GObject", old_); }
  GLogLevelFlags old_;
};

} // namespace

// The decoder names an IDR picture by the RTP time of the picture's own packets. A picture whose
// last packet was lost leaves the depayloader only with the next picture's first packet, or
// merged with the next picture; the depayloader's last packet time is then the next picture's.
TEST_F(Resilience, DecoderNamesAnIdrPictureByItsOwnPacketsTime)
{
  using Bytes = std::vector<guint8>;
  const Bytes idr = {0x65, 0x88, 0x84, 0x21}, idr_part = {0x65, 0x9a, 0x84, 0x21},
              p = {0x41, 0x9a, 0x02, 0x03}, p_part = {0x41, 0x88, 0x02, 0x03};
  const Bytes stap = {24, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1e, 0x00, 0x04, 0x65, 0x88, 0x84, 0x21};
  const Bytes fu_start = {0x7c, 0x85, 0x88, 0x84}, fu_end = {0x7c, 0x45, 0x21, 0x22};
  struct Packet {
    guint16 seq;
    guint32 time;
    bool marker;
    Bytes payload;
  };
  struct Case {
    const char *name;
    std::vector<Packet> packets;
    std::vector<guint> asked; // the answer at each picture with an IDR slice that goes out
  };
  const std::vector<Case> cases = {
      {"whole pictures", {{1, 9000, true, idr}, {2, 12000, true, p}}, {9000}},
      {"last packet lost, the next picture merged with it",
       {{1, 9000, false, idr}, /* 2 lost */ {3, 12000, true, p}},
       {9000}},
      {"last packet lost, out with the next picture's first packet",
       {{1, 9000, false, idr}, /* 2 lost */ {3, 12000, false, p_part}, {4, 12000, true, p}},
       {9000}},
      {"two slices, then a P picture",
       {{1, 9000, false, idr}, {2, 9000, true, idr_part}, {3, 12000, true, p}},
       {9000}},
      {"aggregated with its parameter set", {{1, 9000, true, stap}, {2, 12000, true, p}}, {9000}},
      {"fragmented",
       {{1, 9000, false, fu_start}, {2, 9000, true, fu_end}, {3, 12000, true, p}},
       {9000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Call call(0x1111, 0x2222);
    GstHarness *h = gst_harness_new("rtph264depay");
    ASSERT_NE(h, nullptr);
    gst_harness_set_sink_caps_str(h, "video/x-h264,stream-format=byte-stream,alignment=au");
    gst_harness_set_src_caps_str(
        h, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
    kez_media_resilience_control_dec_renegotiate(call.mrd, call.decoder, h->element,
                                                 call.remote_ssrc);
    // As the decoder does: it asks when it is given a picture with an IDR slice.
    struct Asking {
      GstElement *decoder;
      std::vector<guint> asked;
    } asking{call.decoder, {}};
    GstPad *src = gst_element_get_static_pad(h->element, "src");
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad *, GstPadProbeInfo *info, gpointer data) {
          auto *a = static_cast<Asking *>(data);
          GstMapInfo map;
          GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
          if (!gst_buffer_map(b, &map, GST_MAP_READ))
            return GST_PAD_PROBE_OK;
          bool idr_slice = false;
          for (gsize i = 0; i + 3 < map.size; i++)
            idr_slice |= map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1 &&
                         (map.data[i + 3] & 0x1f) == 5;
          gst_buffer_unmap(b, &map);
          if (idr_slice) {
            guint value = 0;
            g_signal_emit_by_name(a->decoder, "request-current-rtp-time", &value);
            a->asked.push_back(value);
          }
          return GST_PAD_PROBE_OK;
        },
        &asking, NULL);
    gst_object_unref(src);
    for (const Packet &packet : c.packets) {
      Bytes bytes = {0x80,
                     guint8((packet.marker ? 0x80 : 0) | 96),
                     guint8(packet.seq >> 8),
                     guint8(packet.seq),
                     guint8(packet.time >> 24),
                     guint8(packet.time >> 16),
                     guint8(packet.time >> 8),
                     guint8(packet.time),
                     0x00,
                     0x00,
                     0x22,
                     0x22};
      bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
      GstBuffer *b = gst_buffer_new_memdup(bytes.data(), bytes.size());
      GST_BUFFER_PTS(b) = gst_util_uint64_scale(packet.time, GST_SECOND, 90000);
      ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
    }
    // The last picture leaves at the end of the stream.
    gst_harness_push_event(h, gst_event_new_eos());
    EXPECT_EQ(asking.asked, c.asked);
    kez_media_resilience_control_dec_close(call.mrd);
    gst_harness_teardown(h);
  }
}

// GStreamer's H.264 (de)payloaders have neither "last-rtp-time" nor "timestamp_base": the RTP
// times come from their "stats".
TEST_F(Resilience, RtpTimesOfGStreamerPayloadersComeFromTheirStats)
{
  FatalObjectWarnings fatal;
  GstHarness *h = gst_harness_new("rtph264depay");
  ASSERT_NE(h, nullptr);
  gst_harness_set_src_caps_str(
      h, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
  EXPECT_EQ(kez_media_resilience_control_read_rtp_uint(h->element, "last-rtp-time", "timestamp"),
            0u);
  // One RTP packet carrying a single non-IDR slice NAL, timestamp 123456.
  const guint8 packet[] = {0x80, 96,   0x00, 0x01, 0x00, 0x01, 0xe2, 0x40, 0x11,
                           0x22, 0x33, 0x44, 0x41, 0x9a, 0x02, 0x03, 0x04};
  gst_harness_push(h, gst_buffer_new_memdup(packet, sizeof packet));
  EXPECT_EQ(kez_media_resilience_control_read_rtp_uint(h->element, "last-rtp-time", "timestamp"),
            123456u);
  gst_harness_teardown(h);

  GstElement *pay = gst_element_factory_make("rtph264pay", NULL);
  ASSERT_NE(pay, nullptr);
  g_object_set(pay, "timestamp-offset", 777u, NULL);
  // The base is chosen when the payloader starts.
  ASSERT_NE(gst_element_set_state(pay, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(kez_media_resilience_control_read_rtp_uint(pay, "timestamp_base", "timestamp-offset"),
            777u);
  // Neither the property nor stats: 0, no warning.
  GstElement *identity = gst_element_factory_make("identity", NULL);
  EXPECT_EQ(kez_media_resilience_control_read_rtp_uint(identity, "last-rtp-time", "timestamp"), 0u);
  gst_object_unref(identity);
  gst_element_set_state(pay, GST_STATE_NULL);
  gst_object_unref(pay);
}
