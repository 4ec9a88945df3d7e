// The media sender and receiver on their own in the main pipeline: codec branches and decoder
// bins by encoding, packet budgets, bitrate, DTMF, codec switches and renegotiation, and the
// renderer selector.
#include <dlfcn.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kezcall_doubles.h"
#include "kezcodec.h"
#include "kezconference.h"
#include "kezconferencebin.h"
#include "kezconferencestreammanager.h"
#include "kezconfig.h"
#include "kezmediaendpoint.h"
#include "keznobitrateadaption.h"
#include "kezgstutil.h"
#include "kezh264videoparams.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezmediareceiver.h"
#include "kezmediasender.h"
#include "kezmediasession.h"
#include "kezsimulcastvideostreaminfo.h"
#include "kezmediatest.h"
#include "kezpipelinedoubles.h"
#include "kezrtpsession.h"
#include "kezstubfloormanager.h"
#include "kezsimulcastdoubles.h"

namespace
{

// Googletest calls SetUp once, before the first test of the binary. The static pointer below
// registers the environment during static initialisation, so no main of its own is needed, and
// googletest owns and deletes the object.
struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override { kez_logger_initialize(); }
};
::testing::Environment *const logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// ---- the PSCP requests the far end would get: (SSRC, 1 start / 2 stop), recorded on their way
// into the real RTP session.
std::mutex g_pscp_lock;
// A set, so a request sent twice counts once and the order of sending does not matter when a test
// compares it with the pairs it expects.
std::set<std::pair<guint, guint>> g_pscp_sent;

// The swap empties the global under the lock, so each call reports just what was sent since the
// previous call. Calling it and dropping the result clears leftovers before a measurement.
std::set<std::pair<guint, guint>> take_pscp_sent()
{
  std::lock_guard<std::mutex> guard(g_pscp_lock);
  std::set<std::pair<guint, guint>> out;
  out.swap(g_pscp_sent);
  return out;
}

} // namespace

// This definition has the name and C linkage of the library's function, so the dynamic linker
// finds it first and calls to a shared library's version land here. It notes PSCP requests that
// carry both numbers, then passes every call on unchanged. It runs on whatever thread sends, hence
// the lock.
extern "C" gboolean kez_rtp_session_send_app(KezRtpSession *self, KezStructureWrapper *wrapper)
{
  const GstStructure *s = wrapper ? kez_structure_wrapper_get_structure(wrapper) : NULL;
  // Both fields must be present as unsigned integers. A structure that lacks one is left out of
  // the record but is still forwarded below.
  guint ssrc = 0, subtype = 0;
  if (s && g_strcmp0(gst_structure_get_string(s, "name"), "PSCP") == 0 &&
      gst_structure_get_uint(s, "ssrc", &ssrc) && gst_structure_get_uint(s, "subtype", &subtype)) {
    std::lock_guard<std::mutex> guard(g_pscp_lock);
    g_pscp_sent.insert({ssrc, subtype});
  }
  using SendApp = gboolean (*)(KezRtpSession *, KezStructureWrapper *);
  // RTLD_NEXT looks for the symbol behind this object in the search order; an ordinary lookup
  // would find this very function and recurse without end. The static is initialised once, in a
  // thread-safe way. If nothing is found the caller gets FALSE, as for a failed send.
  static SendApp real = reinterpret_cast<SendApp>(dlsym(RTLD_NEXT, "kez_rtp_session_send_app"));
  return real ? real(self, wrapper) : FALSE;
}

namespace
{

// One line of a session description: the encoding name, the RTP payload type and the RTP clock
// rate in Hz, which turns timestamp steps into seconds.
struct Codec {
  const char *encoding;
  int pt;
  int clock_rate;
};

// Returns a new reference that the caller must release. The codecs go in by list order, so the
// index a test later gives to kez_media_session_descriptor_get_codec is the position in @codecs.
KezMediaSessionDescriptor *descriptor(const char *media_type, const char *label,
                                      const std::vector<Codec> &codecs)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, label);
  for (const Codec &c : codecs) {
    KezCodec *codec = kez_codec_new();
    // The encoding name also serves as the MIME type. This is a variadic call, so each value must
    // have exactly the type of its property and the list must end in NULL.
    g_object_set(codec, "encoding-name", c.encoding, "mime-type", c.encoding, "media-type",
                 media_type, "payload-number", c.pt, "clock-rate", c.clock_rate, NULL);
    kez_media_session_descriptor_add_codec(d, codec);
    g_object_unref(codec);
  }
  return d;
}

// The main pipeline with the test doubles, and its main context on a thread of its own.
void wire_source(KezMediaSender *s, GstElement *source, GstElement *sink);

// The fixture owns the pipeline, the context with its thread, and the senders, receivers and extra
// elements that tests make through its helpers. Tests run on the googletest thread while the
// pipeline's context is served by thread_, and buffers arrive on GStreamer's streaming threads, so
// whatever a capture collects needs a lock.
class Sides : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The wrapper gets its context before the pipeline, senders and receivers are made with it, so
    // none of them meets a wrapper without one.
    kez_main_context_wrapper_set_main_context(wrapper_, context_);
    // With context_ as the thread's default, sources that callbacks attach to the thread default
    // context land on the loop run here and not on the global default context, which this thread
    // does not run.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    grabbers_ = kez_test_grabber_factory_new();
    renderers_ = kez_test_renderer_factory_new();
    pipeline_ = kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers_),
                                      KEZ_GRABBER_FACTORY(grabbers_), wrapper_, NULL);
    ASSERT_NE(pipeline_, nullptr);
  }
  void TearDown() override
  {
    // Senders go first, while the pipeline and the loop still work. Each one loses its source, is
    // brought to NULL and leaves the pipeline before its last reference is dropped, because
    // GStreamer elements must be in the NULL state when they are disposed of.
    for (KezMediaSender *s : senders_) {
      kez_media_sender_unlink_media_source(s);
      kez_media_sender_change_state_to_null(s);
      kez_media_sender_remove_bin_from_main_pipeline(s);
      kez_media_sender_close(s);
      g_object_unref(s);
    }
    for (KezMediaReceiver *r : receivers_) {
      kez_media_receiver_close(r);
      g_object_unref(r);
    }
    // The sources and sinks stop only after the senders' bins have gone. Stopping comes before
    // removal, since removal may drop the last reference to the element.
    for (GstElement *e : extras_) {
      stop_element(e);
      kez_main_pipeline_remove_element(pipeline_, e);
    }
    // A fatal failure in SetUp skips the test body but not TearDown, so the pipeline can still be
    // null here.
    if (pipeline_) {
      kez_main_pipeline_close(pipeline_);
      g_object_unref(pipeline_);
    }
    g_object_unref(renderers_);
    g_object_unref(grabbers_);
    // The loop is kept running until everything above has closed, so work posted to the context
    // during closing can still be dispatched. The thread uses both the loop and the context, so it
    // is joined before either is released.
    g_main_loop_quit(loop_);
    thread_.join();
    g_object_unref(wrapper_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The fixture keeps the only reference handed out here and closes the sender in TearDown, so
  // tests must not release it. The descriptor and the MTU are set before the bin is made, and the
  // branches can be inspected as soon as this returns.
  KezMediaSender *sender(KezMediaSessionDescriptor *remote, int mtu = 1300)
  {
    KezMediaSender *s = kez_media_sender_new(wrapper_);
    g_object_set(s, "main-pipeline", pipeline_, "remote-media-session-descriptor", remote, "mtu",
                 mtu, NULL);
    // The number of senders so far makes the prefix, "_0_", then "_1_", so that several senders of
    // one test do not clash by name inside the one pipeline.
    gchar *prefix = g_strdup_printf("_%zu_", senders_.size());
    kez_media_sender_make_bin(s, prefix);
    g_free(prefix);
    senders_.push_back(s);
    return s;
  }

  // Like sender(), this hands out a pointer that the fixture releases. The session id 7 shows up
  // in element names that tests look for, such as "renderer_selector_7_..." and
  // "decoder_bin_7_...", so changing it breaks those tests.
  KezMediaReceiver *receiver(KezMediaSessionDescriptor *local, const char *media_type,
                             const char *label)
  {
    KezMediaReceiver *r = kez_media_receiver_new(wrapper_);
    g_object_set(r, "local-media-session-descriptor", local, "main-pipeline", pipeline_,
                 "session-id", 7, "media-type", media_type, "label", label, NULL);
    receivers_.push_back(r);
    return r;
  }

  // Added to the pipeline, played unless @play is false, and removed at the end.
  GstElement *extra(GstElement *element, bool play = true)
  {
    // With @play false the element is in the pipeline but not started; the caller links it first
    // and starts it afterwards, as feed_live does with its source.
    kez_main_pipeline_add_element(pipeline_, element);
    if (play)
      lock_and_play_element(element);
    extras_.push_back(element);
    return element;
  }

  // A live source made from @description feeds @s, whose packets reach a fake sink that hands
  // each to @capture; the capture stops the sink when it goes.
  template <typename PacketCapture>
  void feed_live(KezMediaSender *s, const char *description, PacketCapture &capture)
  {
    // Without sync the sink takes each packet at once instead of waiting for its time on the
    // clock. Without async its state change does not wait for a first buffer. The handoff signal
    // is off by default, so it has to be enabled.
    GstElement *sink = gst_element_factory_make("fakesink", NULL);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, NULL);
    extra(sink);
    // The handler is connected before the source is linked and played, so the first packet is
    // already seen. Storing the sink in the capture is what lets the capture's destructor stop it.
    g_signal_connect(sink, "handoff", G_CALLBACK(PacketCapture::handoff), &capture);
    capture.sink = sink;
    // TRUE asks for ghost pads on the unlinked ends, which gives the bin the "src" pad that
    // wire_source looks up.
    GstElement *source = gst_parse_bin_from_description(description, TRUE, NULL);
    // A live source plays once linked: unlinked, its first buffer would stop it.
    wire_source(s, extra(source, false), sink);
    lock_and_play_element(source);
  }

  // Members are initialised in the order of declaration, and loop_ is built from context_, so the
  // two lines must stay in this order.
  GMainContext *context_ = g_main_context_new();
  GMainLoop *loop_ = g_main_loop_new(context_, FALSE);
  KezMainContextWrapper *wrapper_ = kez_main_context_wrapper_new();
  std::thread thread_;
  GObject *grabbers_ = nullptr, *renderers_ = nullptr;
  KezMainPipeline *pipeline_ = nullptr;
  std::vector<KezMediaSender *> senders_;
  std::vector<KezMediaReceiver *> receivers_;
  std::vector<GstElement *> extras_;
};

// Finds the bin as the parent of its sink pad. The caller gets a reference to release, or NULL
// when the sender has no such pad.
GstElement *encoders_bin(KezMediaSender *s)
{
  GstPad *sink = kez_media_sender_get_encoders_bin_sink_pad(s);
  GstElement *bin = sink ? gst_pad_get_parent_element(sink) : NULL;
  if (sink)
    gst_object_unref(sink);
  return bin;
}

// The elements of @bin, at any depth, made by @factory.
std::vector<GstElement *> by_factory(GstElement *bin, const char *factory)
{
  // The pointers are borrowed: they hold only as long as the elements stay in the bin. A caller
  // that renegotiates must ask again and not reuse an old result.
  std::vector<GstElement *> found;
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement *e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory *f = gst_element_get_factory(e);
    // An element that no factory made gives NULL here, so the factory is checked before its name
    // is compared.
    if (f && g_str_equal(GST_OBJECT_NAME(f), factory))
      found.push_back(e); // the bin keeps it
    // The value holds a reference to the element, and the reset drops it so that the iterator can
    // fill the value anew.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// The search also goes into nested bins. A found element comes with a reference that the caller
// must release; NULL means there is none of that name.
GstElement *by_name(GstElement *bin, const char *name)
{
  return gst_bin_get_by_name(GST_BIN(bin), name);
}

// On an encoders bin the source pads are the outgoing streams: the tests expect 1 for audio or
// plain H.264 and 6 with the simulcast branch.
int src_pad_count(GstElement *element)
{
  int n = 0;
  GstIterator *it = gst_element_iterate_src_pads(element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    n++;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return n;
}

// The payloader is expected to get the MTU less 92 bytes and the encoder 12 bytes less than that.
// For 1300 this is 1300 - 92 = 1208 and 1208 - 12 = 1196; for 600 it is 508 and 496.
TEST_F(Sides, MtuGivesPayloaderAndEncoderBudgets)
{
  struct {
    int mtu, payloader, encoder;
  } cases[] = {{1300, 1208, 1196}, {1500, 1408, 1396}, {600, 508, 496}};
  for (auto c : cases) {
    SCOPED_TRACE(c.mtu);
    KezMediaSessionDescriptor *d = descriptor("video", "main", {{"H264", 96, 90000}});
    KezMediaSender *s = sender(d, c.mtu);
    g_object_unref(d);
    GstElement *bin = encoders_bin(s);
    ASSERT_NE(bin, nullptr);
    auto payloaders = by_factory(bin, "rtph264pay");
    ASSERT_EQ(payloaders.size(), 1u);
    guint mtu = 0;
    g_object_get(payloaders[0], "mtu", &mtu, NULL);
    EXPECT_EQ(mtu, (guint)c.payloader);
    GstElement *encoder = by_name(bin, "encoder_h264");
    ASSERT_NE(encoder, nullptr);
    gint max_bytes = 0;
    g_object_get(encoder, "max-bytes-per-packet", &max_bytes, NULL);
    // The budget, within the encoder's own range.
    GParamSpec *spec =
        g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "max-bytes-per-packet");
    // An encoder whose property is unsigned may have a maximum below the budget, and then that
    // maximum is expected. For another property type, or none, G_MAXINT leaves the budget as it
    // is.
    const gint top = G_IS_PARAM_SPEC_UINT(spec) ? (gint)G_PARAM_SPEC_UINT(spec)->maximum : G_MAXINT;
    EXPECT_EQ(max_bytes, MIN(c.encoder, top));
    gst_object_unref(encoder);
    gst_object_unref(bin);
  }
}

// Bits per second become kilobits by rounding to the nearest, halves upwards: 499 gives 0, 500
// gives 1 and 1499 gives 1. The cases share one encoder and run in order; the last one, 0, expects
// the 1 left behind by 1499, so it cannot be moved.
TEST_F(Sides, MaxBitrateRoundsToKilobits)
{
  KezMediaSessionDescriptor *d = descriptor("video", "main", {{"H264", 96, 90000}});
  KezMediaSender *s = sender(d);
  KezCodec *codec = kez_media_session_descriptor_get_codec(d, 0);
  // A codec has to be chosen first, since the encoder asked for below is that of the active
  // branch. The call returns the payload type it switched to, or -1 when it cannot switch.
  ASSERT_EQ(kez_media_sender_switch_accommodate(s, codec), 96);
  g_object_unref(codec);
  g_object_unref(d);
  GstElement *encoder = kez_media_sender_get_active_encoder(s);
  ASSERT_NE(encoder, nullptr);
  struct {
    int bits_per_second, kbit;
  } cases[] = {{384000, 384}, {499, 0}, {500, 1}, {1499, 1}, {0, 1} /* 0 changes nothing */};
  for (auto c : cases) {
    kez_media_sender_update_max_bitrate(s, c.bits_per_second);
    gint kbit = -1;
    g_object_get(encoder, "bitrate", &kbit, NULL);
    // Within the encoder's own range.
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate");
    // If the property has a minimum of 1, for example, the case of 499 bits per second expects 1
    // and not the rounded 0.
    const gint bottom = G_IS_PARAM_SPEC_UINT(spec) ? (gint)G_PARAM_SPEC_UINT(spec)->minimum : 0;
    EXPECT_EQ(kbit, MAX(c.kbit, bottom)) << c.bits_per_second;
  }
  gst_object_unref(encoder);
}

// Each audio codec gets a branch with its own payloader, and all branches leave by one source pad.
// A negotiated TELEPHONE-EVENT adds an event source and is not counted as a payloader; without it
// the bin holds an adder for DTMF instead.
TEST_F(Sides, AudioBranchesAndDtmf)
{
  struct {
    std::vector<Codec> codecs;
    int branches; // payloaders
    bool event_src, adder;
  } cases[] = {
      {{{"PCMU", 0, 8000}, {"PCMA", 8, 8000}, {"TELEPHONE-EVENT", 101, 8000}}, 2, true, false},
      {{{"PCMU", 0, 8000}, {"PCMA", 8, 8000}}, 2, false, true},
      {{{"L16", 98, 48000}}, 1, false, true},
      {{{"G7221", 102, 16000}, {"MP4A-LATM", 103, 48000}, {"PCMU", 0, 8000}}, 3, false, true},
  };
  for (auto &c : cases) {
    KezMediaSessionDescriptor *d = descriptor("audio", "main", c.codecs);
    KezMediaSender *s = sender(d);
    GstElement *bin = encoders_bin(s);
    ASSERT_NE(bin, nullptr);
    size_t payloaders = 0;
    // The payloaders are counted by factory name, so a new audio codec in the table needs its
    // payloader added to this list, or its branch goes uncounted.
    for (const char *f : {"rtppcmupay", "rtppcmapay", "rtpL16pay", "rtpg7221pay", "rtpaacldpay"})
      payloaders += by_factory(bin, f).size();
    EXPECT_EQ(payloaders, (size_t)c.branches) << c.codecs[0].encoding;
    GstElement *event = by_name(bin, "audio_dtmf_event_src");
    GstElement *adder = by_name(bin, "dtmf_adder");
    EXPECT_EQ(event != nullptr, c.event_src);
    EXPECT_EQ(adder != nullptr, c.adder);
    EXPECT_EQ(src_pad_count(bin), 1);
    if (event) {
      // The event source must send with the payload type that the descriptor gave to
      // TELEPHONE-EVENT, here 101.
      guint pt = 0;
      g_object_get(event, "pt", &pt, NULL);
      EXPECT_EQ(pt, 101u);
      gst_object_unref(event);
    }
    if (adder)
      gst_object_unref(adder);
    // A codec without a branch cannot be chosen.
    KezCodec *first = kez_media_session_descriptor_get_codec(d, 0);
    // The condition groups as (all codecs have a payloader, or there is an event source) ? first
    // payload type : -1. The event source matters for the first case, where three codecs make only
    // two payloaders, yet PCMU can be chosen and 0 is expected.
    gint expected = payloaders == c.codecs.size() || c.event_src ? c.codecs[0].pt : -1;
    EXPECT_EQ(kez_media_sender_switch_accommodate(s, first), expected);
    g_object_unref(first);
    gst_object_unref(bin);
    g_object_unref(d);
  }
}

// RTP packets that reach a fake sink, in order.
struct Capture {
  // Guards the packet list, which the sink's streaming thread fills while the test reads it.
  std::mutex mutex;
  struct Packet {
    guint32 ssrc, timestamp;
    guint16 seq;
    guint8 pt;
  };
  std::vector<Packet> packets;
  // A borrowed pointer set by feed_live. It stays null for a capture that was not wired, and the
  // destructor then has nothing to stop.
  GstElement *sink = nullptr;
  // The sink stops before the capture goes: no handoff comes after.
  ~Capture()
  {
    if (sink) {
      stop_element(sink);
      g_signal_handlers_disconnect_by_data(sink, this);
    }
  }
  static void handoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer data)
  {
    auto *self = static_cast<Capture *>(data);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that cannot be mapped as RTP is left out, so the counts hold valid RTP packets
    // only.
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
      return;
    std::lock_guard lock(self->mutex);
    self->packets.push_back({gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
                             gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_payload_type(&rtp)});
    gst_rtp_buffer_unmap(&rtp);
  }
  // Takes the mutex itself, and std::mutex is not recursive, so a test must not call this while it
  // holds the lock. The tests lock only after their last wait.
  size_t count(guint8 pt)
  {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto &p : packets)
      n += p.pt == pt;
    return n;
  }
};

// 10 ms blocks as the microphone gives them.
constexpr const char *kLiveSound = "audiotestsrc is-live=true samplesperbuffer=480 ! "
                                   "audio/x-raw,format=F32LE,rate=48000,channels=1";

// A live source into the bin, and its src_0 into @sink.
void wire_source(KezMediaSender *s, GstElement *source, GstElement *sink)
{
  // Does by hand what linking a media source would do. Both links are made without hierarchy or
  // caps checks, so formats are settled only when caps flow through the pads.
  GstElement *bin = encoders_bin(s);
  GstPad *src = gst_element_get_static_pad(source, "src");
  GstPad *bin_sink = gst_element_get_static_pad(bin, "sink");
  gst_pad_link_full(src, bin_sink, GST_PAD_LINK_CHECK_NOTHING);
  // "src_0" is the ghost pad behind which the branches' funnel sits, so the sink sees the packets
  // of whichever codec is active and keeps its link across a switch.
  GstPad *out = gst_element_get_static_pad(bin, "src_0");
  GstPad *in = gst_element_get_static_pad(sink, "sink");
  gst_pad_link_full(out, in, GST_PAD_LINK_CHECK_NOTHING);
  for (GstPad *p : {src, bin_sink, out, in})
    gst_object_unref(p);
  gst_object_unref(bin);
  // The sender did not link this source itself, so it is told through the property that a source
  // is playing.
  g_object_set(s, "media-source-is-playing", TRUE, NULL);
}

TEST_F(Sides, CodecSwitchKeepsSsrcAndContinuesSequenceAndTimestamps)
{
  KezMediaSessionDescriptor *d =
      descriptor("audio", "main", {{"PCMU", 0, 8000}, {"PCMA", 8, 8000}});
  KezMediaSender *s = sender(d);
  Capture capture;
  feed_live(s, kLiveSound, capture);
  KezCodec *pcmu = kez_media_session_descriptor_get_codec(d, 0);
  KezCodec *pcma = kez_media_session_descriptor_get_codec(d, 1);
  ASSERT_EQ(kez_media_sender_switch_accommodate(s, pcmu), 0);
  // More than 20 packets of 10 ms are some 0.2 s of sound, enough to see a steady run before the
  // switch.
  ASSERT_TRUE(kez_test_pump_until(
      NULL, [&] { return capture.count(0) > 20; }, 5000));
  ASSERT_EQ(kez_media_sender_switch_accommodate(s, pcma), 8);
  ASSERT_TRUE(kez_test_pump_until(
      NULL, [&] { return capture.count(8) > 20; }, 5000));
  g_object_unref(pcmu);
  g_object_unref(pcma);
  g_object_unref(d);
  // Declared after the capture and therefore destroyed before it, so the mutex is free again when
  // ~Capture stops the sink. Were it still held, a handoff waiting for it could keep the sink from
  // stopping.
  std::lock_guard lock(capture.mutex);
  auto &p = capture.packets;
  // The index of the first packet that is not PCMU. It must be above 0, so PCMU really went out
  // first, and below the size, so the switch lies inside the recording.
  size_t first_pcma = 0;
  while (first_pcma < p.size() && p[first_pcma].pt == 0)
    first_pcma++;
  ASSERT_GT(first_pcma, 0u);
  ASSERT_LT(first_pcma, p.size());
  for (size_t i = 1; i < p.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].ssrc, p[0].ssrc);
    // The cast back to 16 bits makes the wrap count as a normal step: from 65535 to 0 the
    // difference is 1.
    EXPECT_EQ((guint16)(p[i].seq - p[i - 1].seq), 1);
    // Unsigned subtraction also survives the 32-bit wrap, and a step backwards becomes a huge
    // number that the upper limit catches. A normal step is 80 ticks, 10 ms at 8 kHz; the limit of
    // 480 ticks is 60 ms.
    guint32 step = p[i].timestamp - p[i - 1].timestamp;
    // 10 ms packets at 8 kHz, stamped from a live clock; the switch may cost a few packets'
    // time, never a jump.
    EXPECT_GE(step, 1u);
    EXPECT_LE(step, 480u);
  }
}

// A branch the stream leaves and comes back to (a low send rate takes the sound to the cheapest
// codec for a while) goes on at the time that passed meanwhile: its packets are stamped from
// the microphone's time as before, not from where the branch stopped.
TEST_F(Sides, CodecSwitchedBackContinuesTimestampsInRealTime)
{
  // The first pair shares one clock rate. The second goes between 90 kHz and 16 kHz, so the time
  // away has to be counted in the clock of the codec that is returned to.
  struct {
    Codec first, second;
  } cases[] = {
      {{"PCMU", 0, 8000}, {"PCMA", 8, 8000}},
      {{"MP4A-LATM", 127, 90000}, {"G7221", 120, 16000}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first.encoding);
    KezMediaSessionDescriptor *d = descriptor("audio", "main", {c.first, c.second});
    KezMediaSender *s = sender(d);
    Capture capture;
    feed_live(s, kLiveSound, capture);
    KezCodec *first = kez_media_session_descriptor_get_codec(d, 0);
    KezCodec *second = kez_media_session_descriptor_get_codec(d, 1);
    // RTP packets carry the payload type in a guint8, so both numbers are narrowed once here for
    // the comparisons below.
    const guint8 a = guint8(c.first.pt), b = guint8(c.second.pt);
    ASSERT_EQ(kez_media_sender_switch_accommodate(s, first), a);
    ASSERT_TRUE(kez_test_pump_until(
        NULL, [&] { return capture.count(a) > 20; }, 5000));
    ASSERT_EQ(kez_media_sender_switch_accommodate(s, second), b);
    // Half a second and more away: a stamp that forgot it would lag as much.
    ASSERT_TRUE(kez_test_pump_until(
        NULL, [&] { return capture.count(b) > 25; }, 5000));
    // Packets of the first stretch are still in the list. Without this count they would satisfy
    // the next wait at once, before the return to the first codec had produced anything.
    const size_t before = capture.count(a);
    ASSERT_EQ(kez_media_sender_switch_accommodate(s, first), a);
    ASSERT_TRUE(kez_test_pump_until(
        NULL, [&] { return capture.count(a) > before + 20; }, 5000));
    g_object_unref(first);
    g_object_unref(second);
    g_object_unref(d);
    // As in the test before, the guard must be declared after the capture, so that it lets go of
    // the mutex before the destructor stops the sink.
    std::lock_guard lock(capture.mutex);
    const auto &p = capture.packets;
    for (size_t i = 1; i < p.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p[i].ssrc, p[0].ssrc);
      EXPECT_EQ((guint16)(p[i].seq - p[i - 1].seq), 1);
      // In the clock of the later packet's codec: forward, by at most a few packets' time.
      const int rate = p[i].pt == a ? c.first.clock_rate : c.second.clock_rate;
      // The signed cast turns a step backwards into a negative value, which the next check
      // rejects. 80 ticks at 8000 Hz give 0.01 s; the limit of 0.1 s is 800 ticks there and 9000
      // ticks at 90 kHz. The first packet after a switch is compared with the last one of the
      // other codec, so the numbering has to run on.
      const double step = double(gint32(p[i].timestamp - p[i - 1].timestamp)) / rate;
      EXPECT_GT(step, 0.0);
      EXPECT_LE(step, 0.1);
    }
  }
}

// H.264 goes out whichever packetization mode the far end asked for, and its packets keep to
// the budget of the MTU.
TEST_F(Sides, H264FlowsInBothPacketizationModes)
{
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    KezMediaSessionDescriptor *d = descriptor("video", "main", {{"H264", 96, 90000}});
    KezCodec *codec = kez_media_session_descriptor_get_codec(d, 0);
    // The mode is put on the codec before the sender is made, so that the H.264 branch is built
    // with it.
    KezH264VideoParams *params = kez_h264_video_params_new();
    g_object_set(params, "packetization-mode", mode, NULL);
    g_object_set(codec, "video-params", params, NULL);
    g_object_unref(params);
    KezMediaSender *s = sender(d);
    Capture capture;
    feed_live(s,
              "videotestsrc is-live=true ! "
              "video/x-raw,format=I420,width=640,height=480,framerate=30/1",
              capture);
    ASSERT_EQ(kez_media_sender_switch_accommodate(s, codec), 96);
    EXPECT_TRUE(kez_test_pump_until(
        NULL, [&] { return capture.count(96) > 30; }, 10000));
    // The rate reported is that of the source's caps, 30/1, read once pictures have flowed through
    // the encoder.
    EXPECT_EQ(kez_media_sender_get_encoded_sample_rate(s), 30.0f);
    g_object_unref(codec);
    g_object_unref(d);
  }
}

// The H.264 NAL units of the packets a sink is handed: type, and for parameter sets and
// slices the identifiers that tie them together, read from the RTP payload as GStreamer's
// own RTP buffer gives it (single units, FU-A fragments, STAP-A aggregates).
struct NalCapture {
  struct Nal {
    int type;
    int first_mb = -1, pps_id = -1, sps_id = -1; // -1: not in this unit
  };
  // Guards nals, filled on the sink's streaming thread and read by the test.
  std::mutex mutex;
  std::vector<Nal> nals;
  GstElement *sink = nullptr;
  // Stopping comes first, so no handoff is running or still to come when the handler is
  // disconnected and the members are destroyed.
  ~NalCapture()
  {
    if (sink) {
      stop_element(sink);
      g_signal_handlers_disconnect_by_data(sink, this);
    }
  }
  // Exp-Golomb over the unit's bytes after its header, emulation prevention removed.
  struct Bits {
    std::vector<guint8> b;
    size_t at = 0;
    // H.264 puts a byte 3 after two zero bytes so that no start code can appear inside a unit.
    // Such a byte is dropped here: 00 00 03 01 is stored as 00 00 01. The test looks at the raw
    // input and not at the bytes already stored.
    Bits(const guint8 *d, size_t n)
    {
      for (size_t i = 0; i < n; i++) {
        if (i >= 2 && d[i] == 3 && d[i - 1] == 0 && d[i - 2] == 0)
          continue;
        b.push_back(d[i]);
      }
    }
    int bit()
    {
      // Bits are read from the top of each byte downwards. Past the end the position still moves
      // on and the result is 0, so a truncated unit gives some number instead of a read outside
      // the vector.
      const size_t i = at++;
      return i < 8 * b.size() ? (b[i / 8] >> (7 - i % 8)) & 1 : 0;
    }
    int ue()
    {
      int zeros = 0;
      // Counts the leading zeros and consumes the 1 that ends them; as many bits follow as there
      // were zeros. For 00101 there are two zeros, the remaining bits 01 are 1, and the result is
      // 4 - 1 + 1 = 4. The limit of 31 ends the loop when the data has run out and bit() gives
      // only zeros.
      while (!bit() && zeros < 31)
        zeros++;
      int v = 0;
      for (int i = 0; i < zeros; i++)
        v = v << 1 | bit();
      return (1 << zeros) - 1 + v;
    }
  };
  // The header comes apart from the body because a fragmented unit has no header byte of its own
  // in the packet and the caller rebuilds it. Identifiers that the unit's type does not carry stay
  // at -1.
  static Nal parse(guint8 header, const guint8 *d, size_t n)
  {
    Nal nal{header & 0x1f};
    Bits bits(d, n);
    // The identifier of a sequence parameter set follows three fixed bytes, hence the jump to bit
    // 24. A unit too short to hold it keeps -1.
    if (nal.type == 7 && n > 3) {
      bits.at = 24; // profile, constraints, level
      nal.sps_id = bits.ue();
    } else if (nal.type == 8) {
      // A picture parameter set begins with its own identifier, followed by that of the sequence
      // parameter set it refers to, so the order of these two reads matters.
      nal.pps_id = bits.ue();
      nal.sps_id = bits.ue();
    } else if (nal.type == 1 || nal.type == 5) {
      // A slice header starts with the number of its first macroblock. The codes vary in length,
      // so the slice type has to be read, though it is not kept, to reach the picture parameter
      // set identifier behind it.
      nal.first_mb = bits.ue();
      bits.ue(); // slice_type
      nal.pps_id = bits.ue();
    }
    return nal;
  }
  static void handoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer data)
  {
    auto *self = static_cast<NalCapture *>(data);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
      return;
    const auto *p = static_cast<const guint8 *>(gst_rtp_buffer_get_payload(&rtp));
    const size_t n = gst_rtp_buffer_get_payload_len(&rtp);
    std::vector<Nal> found;
    if (n >= 2 && (p[0] & 0x1f) == 28) {
      // Only the first fragment holds the start of the unit, so the others are passed over. The
      // header is put together from the top three bits of the first byte and the type in the
      // second: 0x7C 0x85 gives 0x60 | 0x05 = 0x65, type 5.
      if (p[1] & 0x80) // the start of a fragmented unit
        found.push_back(parse(guint8((p[0] & 0xe0) | (p[1] & 0x1f)), p + 2, n - 2));
    } else if (n >= 1 && (p[0] & 0x1f) == 24) {
      // After one byte of aggregate header come units, each behind a 16-bit length. The condition
      // leaves room for the length and at least one byte. A length of 5 at position 1 covers bytes
      // 3 to 7, and the next length is read at 8.
      for (size_t at = 1; at + 2 < n;) {
        const size_t len = size_t(p[at]) << 8 | p[at + 1];
        // An empty unit, or one that would reach past the payload, ends the walk; the units found
        // before it are kept.
        if (len == 0 || at + 2 + len > n)
          break;
        found.push_back(parse(p[at + 2], p + at + 3, len - 1));
        at += 2 + len;
      }
    } else if (n >= 1) {
      found.push_back(parse(p[0], p + 1, n - 1));
    }
    // The units found hold plain numbers and no pointers into the payload, so the buffer is
    // unmapped before the lock is taken.
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(self->mutex);
    self->nals.insert(self->nals.end(), found.begin(), found.end());
  }
  // Returns a copy and clears nothing, so units stay in the list and repeated calls see them all
  // again.
  std::vector<Nal> take()
  {
    std::lock_guard lock(mutex);
    return nals;
  }
  // A picture may be cut into several slices, but only one of them starts at macroblock 0, so each
  // key picture counts once.
  int idr_pictures()
  {
    int n = 0;
    for (const Nal &nal : take())
      n += nal.type == 5 && nal.first_mb == 0;
    return n;
  }
};

// Each key frame goes out behind the parameter sets it uses, once: the encoder numbers a new
// sequence and picture parameter set for every key frame, and the payloader must not repeat
// all those it has seen before.
TEST_F(Sides, H264KeyFramesFollowTheirOwnParameterSetsOnce)
{
  KezMediaSessionDescriptor *d = descriptor("video", "main", {{"H264", 96, 90000}});
  KezCodec *codec = kez_media_session_descriptor_get_codec(d, 0);
  KezMediaSender *s = sender(d);
  GstElement *bin = encoders_bin(s);
  ASSERT_NE(bin, nullptr);
  // The encoder is found before the source starts, so the key frame interval is in force from the
  // first picture.
  GstElement *encoder = by_name(bin, "encoder_h264");
  ASSERT_NE(encoder, nullptr);
  // A key frame every ten pictures.
  g_object_set(encoder, "intra-period", 10u, NULL);
  gst_object_unref(encoder);
  gst_object_unref(bin);
  NalCapture capture;
  feed_live(s,
            "videotestsrc is-live=true ! "
            "video/x-raw,format=I420,width=320,height=240,framerate=30/1",
            capture);
  ASSERT_EQ(kez_media_sender_switch_accommodate(s, codec), 96);
  // A key frame every ten pictures at 30 per second makes about three a second, so four of them
  // need little more than a second of video.
  ASSERT_TRUE(kez_test_pump_until(
      NULL, [&] { return capture.idr_pictures() >= 4; }, 20000));
  const auto nals = capture.take();
  int checked = 0;
  // The index just behind the last slice seen. Between it and the next slice lie only units that
  // are not slices, which is where parameter sets are looked for.
  size_t since_slice = 0;
  for (size_t i = 0; i < nals.size(); i++) {
    const auto &nal = nals[i];
    if (nal.type != 1 && nal.type != 5)
      continue;
    // Only the first slice of a key picture is examined. Its other slices come with no parameter
    // sets in front of them and merely move since_slice on.
    if (nal.type == 5 && nal.first_mb == 0 && i > 0) {
      // What went out since the previous picture's slices.
      std::vector<NalCapture::Nal> sps, pps;
      for (size_t k = since_slice; k < i; k++) {
        if (nals[k].type == 7)
          sps.push_back(nals[k]);
        if (nals[k].type == 8)
          pps.push_back(nals[k]);
      }
      SCOPED_TRACE(checked);
      // The first key frame may have gone out before the capture was wired.
      if (checked > 0 || !sps.empty()) {
        // Exactly one of each: none would leave the key frame without its parameters, and more
        // would mean that older sets were sent again. The two checks below follow the chain from
        // the slice to its picture set and from that to the sequence set.
        ASSERT_EQ(sps.size(), 1u);
        ASSERT_EQ(pps.size(), 1u);
        EXPECT_EQ(pps[0].pps_id, nal.pps_id);
        EXPECT_EQ(pps[0].sps_id, sps[0].sps_id);
        checked++;
      }
    }
    since_slice = i + 1;
  }
  // Four key frames were awaited and one may be passed over at the start, which leaves at least
  // three to have been checked.
  EXPECT_GE(checked, 3);
  g_object_unref(codec);
  g_object_unref(d);
}

// A payload type renegotiated to another encoding gets a new branch; the old one leaves the
// bin: at once when idle, at the switch when it carries the stream.
TEST_F(Sides, RenegotiatedPayloadTypeReplacesItsBranch)
{
  KezMediaSessionDescriptor *first =
      descriptor("audio", "main", {{"PCMU", 0, 8000}, {"PCMA", 8, 8000}});
  KezMediaSender *s = sender(first);
  KezCodec *pcma = kez_media_session_descriptor_get_codec(first, 1);
  // Makes payload type 8 the active branch and leaves 0 idle; the two renegotiations below depend
  // on that difference.
  ASSERT_EQ(kez_media_sender_switch_accommodate(s, pcma), 8);
  g_object_unref(pcma);
  GstElement *bin = encoders_bin(s);
  // The same descriptor again adds nothing.
  kez_media_sender_update_encoders_bin(s, first, NULL);
  EXPECT_EQ(by_factory(bin, "rtppcmupay").size(), 1u);
  EXPECT_EQ(by_factory(bin, "rtppcmapay").size(), 1u);

  // 0 becomes L16 while idle, 8 becomes L16 while active.
  KezMediaSessionDescriptor *second =
      descriptor("audio", "main", {{"L16", 0, 8000}, {"PCMA", 8, 8000}});
  // Type 0 is idle, so its PCMU branch is gone and the L16 branch is there as soon as the call
  // returns.
  kez_media_sender_update_encoders_bin(s, second, NULL);
  EXPECT_EQ(by_factory(bin, "rtppcmupay").size(), 0u);
  EXPECT_EQ(by_factory(bin, "rtpL16pay").size(), 1u);
  KezMediaSessionDescriptor *third =
      descriptor("audio", "main", {{"L16", 0, 8000}, {"L16", 8, 8000}});
  kez_media_sender_update_encoders_bin(s, third, NULL);
  EXPECT_EQ(by_factory(bin, "rtppcmapay").size(), 1u) << "the active branch goes at the switch";
  // The codec must come from the third descriptor: the number is still 8, but the encoding behind
  // it has changed, and switching to it is what releases the old branch.
  KezCodec *l16 = kez_media_session_descriptor_get_codec(third, 1);
  ASSERT_EQ(kez_media_sender_switch_accommodate(s, l16), 8);
  g_object_unref(l16);
  EXPECT_EQ(by_factory(bin, "rtppcmapay").size(), 0u);
  EXPECT_EQ(by_factory(bin, "alawenc").size(), 0u);
  // One L16 branch for payload type 0 from the second descriptor and one for 8 from the third.
  EXPECT_EQ(by_factory(bin, "rtpL16pay").size(), 2u);
  GstElement *encoder = kez_media_sender_get_active_encoder(s);
  EXPECT_EQ(encoder, nullptr) << "L16 has no encoder";
  if (encoder)
    gst_object_unref(encoder);
  gst_object_unref(bin);
  g_object_unref(first);
  g_object_unref(second);
  g_object_unref(third);
}

// A row of the decoder table. @linked says both what the receiver should answer to a new pad and
// whether that pad ends up linked.
struct DecoderCase {
  const char *encoding;
  const char *media_type, *label;
  bool linked;
  const char *decoder; // NULL: the bin has none
};

// The funnel behind the bin's ghost src pad @name, and how many branches feed it.
int funnel_inputs(GstElement *bin, const char *name)
{
  // -1 means that the bin has no pad of that name, which keeps a stream that does not exist apart
  // from a funnel without inputs.
  GstPad *ghost = gst_element_get_static_pad(bin, name);
  if (!ghost)
    return -1;
  // A ghost pad only forwards to a pad inside the bin. That target belongs to the funnel, and the
  // number of the funnel's sink pads is the number of branches feeding it.
  GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost));
  GstElement *funnel = gst_pad_get_parent_element(target);
  int n = funnel->numsinkpads;
  gst_object_unref(funnel);
  gst_object_unref(target);
  gst_object_unref(ghost);
  return n;
}

// Simulcast beside plain H.264: six streams through six funnels, the plain branch on the first;
// the sender switches between them. Without the simulcast encoder H.264 alone is built. The
// framework's own simulcast elements first, then the doubles (which replace them).
TEST_F(Sides, SimulcastBranchFeedsSixFunnels)
{
  // The encoder must stay first: the types that are found are stored in this order, and the check
  // below looks at the first entry to learn whether the real encoder exists.
  const char *const factories[] = {"ruxenc_h264bs", "rux_h264temporalsplitter",
                                   "ruxdec_h264simulcastbin", "ruxpayloderbin"};
  // The doubles replace the framework's elements; those come back at the end.
  std::vector<std::pair<const char *, GType>> real;
  for (const char *f : factories) {
    GstElementFactory *factory = gst_element_factory_find(f);
    if (!factory)
      continue;
    // A factory knows its element type only once its plugin is loaded. The load returns a
    // reference of its own, or NULL when the plugin cannot be loaded, and then there is nothing to
    // restore for that name.
    GstPluginFeature *loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
    if (loaded) {
      real.emplace_back(f, gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded)));
      gst_object_unref(loaded);
    }
    gst_object_unref(factory);
  }
  // The order is part of the test: registering the doubles replaces the real elements, so those
  // have to be tried first.
  enum { kReal, kDoubles, kMissing };
  for (int which : {kReal, kDoubles, kMissing}) {
    SCOPED_TRACE(which == kReal ? "real elements" : which == kDoubles ? "doubles" : "no encoder");
    if (which == kReal) {
      if (real.empty() || g_strcmp0(real[0].first, "ruxenc_h264bs") != 0)
        continue;
    } else {
      kez_simulcast_doubles::register_doubles();
    }
    bool simulcast = which != kMissing;
    // Only the encoder is taken away, while the doubles of the other three stay registered. Its
    // absence alone has to keep the simulcast branch from being built.
    if (!simulcast)
      kez_simulcast_doubles::unregister("ruxenc_h264bs");
    KezMediaSessionDescriptor *d =
        descriptor("video", "main", {{"H264s", 110, 90000}, {"H264", 96, 90000}});
    KezMediaSender *s = sender(d);
    GstElement *bin = encoders_bin(s);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(src_pad_count(bin), simulcast ? 6 : 1);
    // The first funnel takes the simulcast branch's first stream and the plain H.264 branch, which
    // makes two inputs. The other five carry one simulcast stream each and do not exist without
    // the branch.
    EXPECT_EQ(funnel_inputs(bin, "src_0"), simulcast ? 2 : 1);
    for (int i = 1; i < 6; i++)
      EXPECT_EQ(funnel_inputs(bin, ("src_" + std::to_string(i)).c_str()), simulcast ? 1 : -1);
    GstElement *encoder = by_name(bin, "encoder_h264s");
    EXPECT_EQ(encoder != nullptr, simulcast);
    if (encoder) {
      gint max_bytes = 0;
      g_object_get(encoder, "max-bytes-per-packet", &max_bytes, NULL);
      // The same budget as in the MTU test: the default MTU of 1300 less 104 bytes.
      EXPECT_EQ(max_bytes, 1196);
      gst_object_unref(encoder);
    }
    // Goes to simulcast, to plain H.264 and back, so returning to a branch that was left is
    // covered as well. Without the encoder the two simulcast entries must be refused with -1 and
    // plain H.264 must still work.
    struct {
      int codec;
      gint pt;
      const char *encoder;
    } switches[] = {{0, 110, "encoder_h264s"}, {1, 96, "encoder_h264"}, {0, 110, "encoder_h264s"}};
    for (auto &sw : switches) {
      KezCodec *codec = kez_media_session_descriptor_get_codec(d, sw.codec);
      gint pt = kez_media_sender_switch_accommodate(s, codec);
      g_object_unref(codec);
      if (!simulcast && sw.pt == 110) {
        EXPECT_EQ(pt, -1);
        continue;
      }
      EXPECT_EQ(pt, sw.pt);
      GstElement *active = kez_media_sender_get_active_encoder(s);
      EXPECT_STREQ(active ? GST_ELEMENT_NAME(active) : NULL, sw.encoder);
      if (active)
        gst_object_unref(active);
    }
    gst_object_unref(bin);
    g_object_unref(d);
  }
  // The element registry is shared by the whole process, so the doubles are unregistered and the
  // real types registered again under their names. Otherwise later tests in this binary would
  // build with what this one left behind.
  for (const char *f : factories)
    kez_simulcast_doubles::unregister(f);
  for (auto &[name, type] : real)
    gst_element_register(NULL, name, GST_RANK_NONE, type);
}

TEST_F(Sides, DecoderBinsByEncoding)
{
  const DecoderCase cases[] = {
      {"PCMU", "audio", "main", true, "decoder_mulaw"},
      {"PCMA", "audio", "main", true, "decoder_alaw"},
      {"L16", "audio", "main", true, NULL},
      {"TELEPHONE-EVENT", "audio", "main", true, NULL},
      {"H264", "video", "main", true, "decoder_h264"},
      {"H264", "video", "presentation", true, "decoder_h264"},
      {"H263", "video", "main", true, "decoder_h263"},
      {"H263-1998", "video", "main", true, "decoder_h263"},
      {"G7221", "audio", "main", true, "decoder_g7221"},
      {"MP4A-LATM", "audio", "main", true, "decoder_aacld"},
      // Codecs whose elements are not here leave the pad unlinked, never assert.
      {"H264s", "video", "main", false, NULL},
      {"X-UNKNOWN", "video", "main", false, NULL},
  };
  for (const DecoderCase &c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.label);
    // All encodings get the same payload type and clock rate, so the decoder can only have been
    // chosen by the encoding name.
    KezMediaSessionDescriptor *d = descriptor(c.media_type, c.label, {{c.encoding, 99, 90000}});
    g_object_set(d, "hold-mode", 1, NULL); // no renderer wanted here
    KezMediaReceiver *r = receiver(d, c.media_type, c.label);
    // A pad without an element stands in for the source pad that an RTP session would offer for a
    // new stream.
    GstPad *pad = gst_pad_new("src", GST_PAD_SRC);
    // The SSRC 0x80000001 is 2147483649, above the largest signed 32-bit number, so the name
    // expected below also shows that it is printed as unsigned.
    EXPECT_EQ(kez_media_receiver_pad_added(r, pad, 0x80000001u, 99), c.linked);
    EXPECT_EQ(gst_pad_is_linked(pad), c.linked);
    // The active decoder is that of the payload type in use, so this has to be told before the
    // decoder is asked for.
    kez_media_receiver_set_recv_pt_used(r, 99);
    GstElement *decoder = kez_media_receiver_get_active_decoder(r);
    EXPECT_STREQ(decoder ? GST_ELEMENT_NAME(decoder) : NULL, c.decoder);
    if (decoder) {
      GstElement *bin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(decoder)));
      // The name is made of the session id, the receiver id, the media type, the SSRC, the payload
      // type and the encoding, which keeps the bins of several streams apart in one pipeline.
      gchar *expected = g_strdup_printf("decoder_bin_7_%d_%s_2147483649_99_%s",
                                        kez_media_receiver_get_id(r), c.media_type, c.encoding);
      EXPECT_STREQ(GST_ELEMENT_NAME(bin), expected);
      g_free(expected);
      // Only a presentation stream has this filter, which holds the decoder's output to RGBA.
      GstElement *filter = by_name(bin, "decodercapsfilter");
      EXPECT_EQ(filter != nullptr, g_str_equal(c.label, "presentation"));
      if (filter) {
        GstCaps *caps = NULL;
        g_object_get(filter, "caps", &caps, NULL);
        EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"), "RGBA");
        gst_caps_unref(caps);
        gst_object_unref(filter);
      }
      gst_object_unref(bin);
      gst_object_unref(decoder);
    }
    // The peer belongs to the receiver and outlives the test's own pad, so the link is undone
    // before the pad is released. gst_pad_get_peer returns a reference of its own.
    if (gst_pad_is_linked(pad)) {
      GstPad *peer = gst_pad_get_peer(pad);
      gst_pad_unlink(pad, peer);
      gst_object_unref(peer);
    }
    gst_object_unref(pad);
    g_object_unref(d);
  }
}

// A renderer that gives no pad leaves the stream in the fake sink, and a later request asks
// again.
// The far end moves to G.722.1 when its rate drops: the new bin feeds a renderer that the
// first stream has settled at 48 kHz, and the sound goes on instead of the stream stopping.
TEST_F(Sides, G7221TakingOverMidCallFeedsTheSettledRenderer)
{
  KezMediaSessionDescriptor *d = descriptor("audio", "main", {{"G7221", 120, 16000}});
  KezMediaReceiver *r = receiver(d, "audio", "main");
  // This renderer takes nothing but 48 kHz mono S16LE. Sound that reached it at another rate would
  // fail to negotiate, and the pushes below would return an error instead of GST_FLOW_OK.
  GstElement *renderer = extra(gst_parse_bin_from_description(
      "capsfilter caps=audio/x-raw,format=S16LE,rate=48000,channels=1 ! fakesink sync=false "
      "async=false",
      TRUE, NULL));
  GstPad *pad = gst_pad_new("src", GST_PAD_SRC);
  // A pad made by hand starts inactive and refuses to push events or buffers until it is
  // activated.
  gst_pad_set_active(pad, TRUE);
  ASSERT_TRUE(kez_media_receiver_pad_added(r, pad, 42, 120));
  GstPad *renderer_pad = gst_element_get_static_pad(renderer, "sink");
  // The test hands over the renderer's pad itself, in place of an answer from the renderer
  // factory.
  kez_media_receiver_renderer_pad_arrived(r, renderer_pad);
  gst_object_unref(renderer_pad);
  // GStreamer expects stream-start, caps and segment in this order before the first buffer.
  ASSERT_TRUE(gst_pad_push_event(pad, gst_event_new_stream_start("g7221")));
  GstCaps *caps = gst_caps_from_string("application/x-rtp, media=(string)audio, "
                                       "clock-rate=(int)16000, encoding-name=(string)G7221, "
                                       "bitrate=(int)24000, payload=(int)120");
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad, gst_event_new_segment(&segment));
  for (guint i = 0; i < 10; i++) {
    // A 24 kbit/s frame: 60 bytes a 20 ms.
    GstBuffer *b = gst_rtp_buffer_new_allocate(60, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 120);
    gst_rtp_buffer_set_seq(&rtp, guint16(i));
    // 320 ticks at 16 kHz are 20 ms, in step with the presentation times set below.
    gst_rtp_buffer_set_timestamp(&rtp, i * 320);
    gst_rtp_buffer_set_ssrc(&rtp, 42);
    // The bytes are filler that differs from frame to frame; the test looks at the flow result and
    // not at the sound.
    memset(gst_rtp_buffer_get_payload(&rtp), int(0x35 + i), 60);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(b) = i * 20 * GST_MSECOND;
    // The push takes over the buffer and returns what the elements downstream made of it, so a
    // failed negotiation shows up here.
    ASSERT_EQ(gst_pad_push(pad, b), GST_FLOW_OK) << "buffer " << i;
  }
  GstPad *sink = gst_pad_get_peer(pad);
  gst_pad_unlink(pad, sink);
  gst_object_unref(sink);
  gst_pad_set_active(pad, FALSE);
  gst_object_unref(pad);
  g_object_unref(d);
}

TEST_F(Sides, RendererWithoutPadKeepsTheFakeSink)
{
  KezMediaSessionDescriptor *d = descriptor("audio", "main", {{"PCMU", 0, 8000}});
  KezMediaReceiver *r = receiver(d, "audio", "main");
  GstPad *pad = gst_pad_new("src", GST_PAD_SRC);
  // A new stream makes the receiver ask for a renderer pad, and the request stays pending until
  // renderer_pad_arrived answers it.
  ASSERT_TRUE(kez_media_receiver_pad_added(r, pad, 42, 0));
  gboolean pending = FALSE;
  g_object_get(r, "pending-renderer-sinkpad-request", &pending, NULL);
  ASSERT_TRUE(pending);
  // NULL is a valid answer meaning that no pad is to be had. It ends the request, which is what
  // allows the later one.
  kez_media_receiver_renderer_pad_arrived(r, NULL);
  g_object_get(r, "pending-renderer-sinkpad-request", &pending, NULL);
  EXPECT_FALSE(pending);
  gchar *name = g_strdup_printf("renderer_selector_7_%d_audio_main", kez_media_receiver_get_id(r));
  GstPipeline *pipeline = kez_main_pipeline_get_pipeline(pipeline_);
  GstElement *selector = gst_bin_get_by_name(GST_BIN(pipeline), name);
  g_free(name);
  ASSERT_NE(selector, nullptr);
  GstPad *active = NULL;
  // The peer of the selector's active pad shows where the stream goes now; the prefix of its name
  // tells the fake sink from a renderer.
  g_object_get(selector, "active-pad", &active, NULL);
  ASSERT_NE(active, nullptr);
  GstPad *peer = gst_pad_get_peer(active);
  GstElement *target = peer ? gst_pad_get_parent_element(peer) : NULL;
  EXPECT_TRUE(target && g_str_has_prefix(GST_ELEMENT_NAME(target), "renderer_fakesink_"));
  if (target)
    gst_object_unref(target);
  if (peer)
    gst_object_unref(peer);
  gst_object_unref(active);
  gst_object_unref(selector);
  gst_object_unref(pipeline);
  // With no request pending and no renderer linked, the receiver asks again, and the flag is set
  // once more.
  kez_media_receiver_maybe_link_renderer(r);
  g_object_get(r, "pending-renderer-sinkpad-request", &pending, NULL);
  EXPECT_TRUE(pending);
  GstPad *sink = gst_pad_get_peer(pad);
  gst_pad_unlink(pad, sink);
  gst_object_unref(sink);
  gst_object_unref(pad);
  g_object_unref(d);
}

// The FEC payload type is the first from 22 up that no local codec uses; with none free the
// resilience control keeps its own.
TEST_F(Sides, FecPayloadTypeSkipsTheCodecs)
{
  // In the third case 22 is taken and 23 is free, so 23 is the answer although 24 is taken too.
  // The last list is filled just below with every number from 22 to 127.
  struct {
    std::vector<int> taken;
    guint fec;
  } cases[] = {{{0}, 22}, {{22, 23}, 24}, {{22, 24}, 23}, {{}, 22}};
  for (int pt = 22; pt < 128; pt++)
    cases[3].taken.push_back(pt);
  for (auto &c : cases) {
    std::vector<Codec> codecs;
    for (int pt : c.taken)
      codecs.push_back({"PCMU", pt, 8000});
    KezMediaSessionDescriptor *d = descriptor("audio", "main", codecs);
    g_object_set(d, "hold-mode", 1, NULL);
    KezMediaReceiver *r = receiver(d, "audio", "main");
    // Resilience is switched on before the pad arrives, so the receiver meets its stream with the
    // control already wanted.
    g_object_set(r, "media-resilience-enabled", TRUE, NULL);
    GstPad *pad = gst_pad_new("src", GST_PAD_SRC);
    ASSERT_TRUE(kez_media_receiver_pad_added(r, pad, 7, (guint)c.taken[0]));
    kez_media_receiver_set_recv_pt_used(r, c.taken[0]);
    GObject *control = NULL;
    g_object_get(r, "media-resilience-control-dec", &control, NULL);
    ASSERT_NE(control, nullptr);
    guint fec = 0;
    g_object_get(control, "fec-payload-number", &fec, NULL);
    EXPECT_EQ(fec, c.fec) << c.taken.size() << " codecs from " << c.taken[0];
    g_object_unref(control);
    GstPad *peer = gst_pad_get_peer(pad);
    gst_pad_unlink(pad, peer);
    gst_object_unref(peer);
    gst_object_unref(pad);
    g_object_unref(d);
  }
}

// The SDES of a main video stream reaches the simulcast controller, whose layers the receiver
// then offers; other receivers keep theirs out of it.
TEST_F(Sides, PscpSdesReachesTheSimulcastController)
{
  // Only a stream that is both video and "main" may offer layers; each of the other two rows fails
  // one of the conditions.
  struct {
    const char *media_type, *label;
    bool offered;
  } cases[] = {{"video", "main", true}, {"video", "presentation", false}, {"audio", "main", false}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.media_type) + " " + c.label);
    KezMediaSessionDescriptor *d = descriptor(c.media_type, c.label, {{"H264", 96, 90000}});
    KezMediaReceiver *r = receiver(d, c.media_type, c.label);
    KezStructureWrapper *sdes = kez_structure_wrapper_new();
    GstStructure *s = gst_structure_new(
        "application/x-rtp-source-sdes", "ssrc", G_TYPE_UINT, 77u, "cname", G_TYPE_STRING,
        "far@example.org", "PSCP_spatial_id", G_TYPE_STRING, "2", "PSCP_temporal_id", G_TYPE_STRING,
        "1", "PSCP_spatial_name", G_TYPE_STRING, "720p", "PSCP_width", G_TYPE_STRING, "1280",
        "PSCP_height", G_TYPE_STRING, "720", NULL);
    kez_structure_wrapper_set_structure(sdes, s);
    gst_structure_free(s);
    kez_media_receiver_on_sdes(r, sdes, 77);
    // Expected in all three cases: the receiver learns the SSRC from the SDES whether or not the
    // layers are passed on.
    EXPECT_TRUE(kez_media_receiver_contains_ssrc(r, 77));
    KezSimulcastSpatialCapabilityList *layers =
        kez_media_receiver_get_simulcast_spatial_capabilities(r);
    EXPECT_EQ(layers != nullptr, c.offered);
    if (layers) {
      // One SDES names one spatial id, so one layer is offered.
      EXPECT_EQ(kez_simulcast_spatial_capability_list_size(layers), 1);
      g_object_unref(layers);
    }
    g_object_unref(sdes);
    g_object_unref(d);
  }
}

// The SDES of a simulcast sender's streams: base and enhancement of layers 0 (320x180) and
// 2 (1280x720).
void pscp_sdes(KezMediaReceiver *r)
{
  // Streams 81 and 83 are the bases and 82 and 84 the enhancements. The two streams of a layer
  // share its spatial id and size, so these four make two layers. Tests that use this function
  // expect requests by these very SSRCs.
  const struct {
    guint ssrc;
    const char *sid, *tid, *width, *height;
  } streams[] = {{81, "0", "0", "320", "180"},
                 {82, "0", "1", "320", "180"},
                 {83, "2", "0", "1280", "720"},
                 {84, "2", "1", "1280", "720"}};
  for (auto &l : streams) {
    KezStructureWrapper *sdes = kez_structure_wrapper_new();
    GstStructure *s = gst_structure_new(
        "application/x-rtp-source-sdes", "ssrc", G_TYPE_UINT, l.ssrc, "cname", G_TYPE_STRING,
        "far@example.org", "PSCP_spatial_id", G_TYPE_STRING, l.sid, "PSCP_temporal_id",
        G_TYPE_STRING, l.tid, "PSCP_spatial_name", G_TYPE_STRING, l.sid, "PSCP_width",
        G_TYPE_STRING, l.width, "PSCP_height", G_TYPE_STRING, l.height, NULL);
    kez_structure_wrapper_set_structure(sdes, s);
    gst_structure_free(s);
    kez_media_receiver_on_sdes(r, sdes, l.ssrc);
    g_object_unref(sdes);
  }
}

// Gives the id of the layer picked for a quality, or -1 when the stream offers none for it.
gint capability_id(KezSimulcastVideoStreamInfo *info, gfloat quality)
{
  KezSimulcastSpatialCapability *c =
      kez_simulcast_video_stream_info_get_capability_for_quality(info, quality);
  gint id = -1;
  if (c) {
    g_object_get(c, "id", &id, NULL);
    g_object_unref(c);
  }
  return id;
}

// What a session tells of a received stream: a simulcast stream offers the layers its sender
// announced, so that a wanted quality finds its layer; other streams describe themselves.
TEST_F(Sides, ActiveReceiveStreamInfoOffersTheLayersOfASimulcastStream)
{
  enum Kind { PLAIN, VIDEO, SIMULCAST };
  const struct {
    const char *media_type, *encoding;
    int pt, clock_rate;
    Kind kind;
  } cases[] = {{"video", "H264s", 97, 90000, SIMULCAST},
               {"video", "H264", 96, 90000, VIDEO},
               {"audio", "PCMU", 0, 8000, PLAIN}};
  gint session_id = 900;
  for (auto &c : cases) {
    SCOPED_TRACE(c.encoding);
    KezMediaSessionDescriptor *d =
        descriptor(c.media_type, "main", {{c.encoding, c.pt, c.clock_rate}});
    KezMediaSession *session =
        kez_media_session_new(FALSE, wrapper_, NULL, NULL, pipeline_, d, session_id++, NULL);
    ASSERT_NE(session, nullptr);
    KezMediaReceiverList *list = NULL;
    g_object_get(session, "media-receiver-list", &list, NULL);
    ASSERT_EQ(kez_media_receiver_list_size(list), 1);
    // The list hands out a reference that the test keeps to the end of the case, so the receiver
    // is still there after the session has closed.
    KezMediaReceiver *r = kez_media_receiver_list_get_at(list, 0);
    g_object_unref(list);
    const gint id = kez_media_receiver_get_id(r);
    kez_media_receiver_set_recv_pt_used(r, c.pt);
    // All three kinds get the same announcements, so it is the codec in use, and not the mere
    // presence of layers, that has to decide how the stream is described.
    pscp_sdes(r);

    KezStreamInfo *info = kez_media_session_get_active_recv_stream_info(session, id);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(KEZ_IS_SIMULCAST_VIDEO_STREAM_INFO(info), c.kind == SIMULCAST);
    // A simulcast stream's info is also a video stream's info, so this holds for both video cases.
    EXPECT_EQ(KEZ_IS_VIDEO_STREAM_INFO(info), c.kind != PLAIN);
    gchar *codec_name = NULL;
    KezMediaSessionType *type = NULL;
    g_object_get(info, "codec-name", &codec_name, "type", &type, NULL);
    EXPECT_STREQ(codec_name, c.encoding);
    ASSERT_NE(type, nullptr);
    gchar *media_type = NULL;
    g_object_get(type, "media-type", &media_type, NULL);
    EXPECT_STREQ(media_type, c.media_type);
    g_free(media_type);
    g_object_unref(type);
    g_free(codec_name);
    if (c.kind == SIMULCAST) {
      auto *simulcast = KEZ_SIMULCAST_VIDEO_STREAM_INFO(info);
      // Low, middle and high quality stand for layers 0, 1 and 2. Only 0 and 2 were announced, so
      // 0.5 finds nothing and is not moved to a neighbour.
      EXPECT_EQ(capability_id(simulcast, 0.1f), 0);
      EXPECT_EQ(capability_id(simulcast, 0.9f), 2);
      EXPECT_EQ(capability_id(simulcast, 0.5f), -1) << "no layer 1 was announced";
      // The chosen layer is one the receiver takes.
      KezSimulcastSpatialCapability *high =
          kez_simulcast_video_stream_info_get_capability_for_quality(simulcast, 0.9f);
      EXPECT_TRUE(kez_media_receiver_set_simulcast_capability(r, high));
      g_object_unref(high);
    }
    g_object_unref(info);

    // Streams the session does not receive (any more) have no info.
    EXPECT_EQ(kez_media_session_get_active_recv_stream_info(session, id + 1000), nullptr);
    kez_media_session_close(session);
    EXPECT_EQ(kez_media_session_get_active_recv_stream_info(session, id), nullptr);
    g_object_unref(r);
    g_object_unref(session);
    g_object_unref(d);
  }
}

// A call's stream manager finds the layers of the simulcast stream its call receives, and a
// layer asked for by quality reaches that stream's receiver.
TEST_F(Sides, StreamManagerFindsTheLayersOfAReceivedStream)
{
  KezConfig *config = kez_config_new();
  KezBitrateAdaption *policy = KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
  KezConference *conference =
      kez_conference_new(config, wrapper_, policy, KEZ_CONFERENCE_OUTGOING, "layers");
  GObject *manager = kezcall::manager_double_new();
  KezFloorManager *floor = KEZ_FLOOR_MANAGER(kez_stub_floor_manager_new());
  g_object_set(conference, "conference-manager", manager, "floor-manager", floor, NULL);
  KezConferenceBin *bin = kez_conference_get_conference_bin(conference);
  ASSERT_NE(bin, nullptr);
  kez_main_pipeline_attach_conference_bin(pipeline_, bin);
  KezMediaEndpoint *local = kez_media_endpoint_new();
  // Cleared first, so that the endpoint holds just the two descriptors added below and the call
  // has exactly two streams.
  kez_media_endpoint_clear_session_descriptors(local);
  KezMediaSessionDescriptor *video = descriptor("video", "main", {{"H264s", 97, 90000}});
  KezMediaSessionDescriptor *audio = descriptor("audio", "main", {{"PCMU", 0, 8000}});
  kez_media_endpoint_add_session_descriptor(local, video);
  kez_media_endpoint_add_session_descriptor(local, audio);
  kez_conference_bin_make_and_update_media_sessions(bin, local, NULL);
  KezConferenceStreamManager *sm = kez_conference_get_stream_manager(conference);
  ASSERT_NE(sm, nullptr);

  // Each session's receiver announced its stream to the stream manager.
  struct Stream {
    // The receiver is a reference held until the end of the test. The media type points to a
    // string literal, because the string read from the receiver is freed before the entry is
    // stored.
    gint id;
    KezMediaReceiver *receiver;
    const char *media_type;
  };
  std::vector<Stream> streams;
  KezParticipantList *participants = kez_conference_stream_manager_get_participants(sm);
  ASSERT_EQ(kez_participant_list_size(participants), 1);
  KezParticipant *far = kez_participant_list_get_at(participants, 0);
  KezMediaStreamIdList *ids = kez_participant_get_media_streams(far);
  for (gint i = 0; i < kez_media_stream_id_list_size(ids); i++) {
    KezMediaStreamId *entry = kez_media_stream_id_list_get_at(ids, i);
    gint id = 0;
    g_object_get(entry, "id", &id, NULL);
    g_object_unref(entry);
    KezMediaReceiver *r = kez_conference_stream_manager_get_media_receiver_by_id(sm, id);
    ASSERT_NE(r, nullptr) << id;
    gchar *media_type = NULL;
    g_object_get(r, "media-type", &media_type, NULL);
    const bool is_video = g_strcmp0(media_type, "video") == 0;
    g_free(media_type);
    // Payload type 97 is the simulcast codec and 0 is PCMU, as in the two descriptors. The
    // stream's info depends on which codec is in use.
    kez_media_receiver_set_recv_pt_used(r, is_video ? 97 : 0);
    if (is_video)
      pscp_sdes(r);
    streams.push_back({id, r, is_video ? "video" : "audio"});
  }
  g_object_unref(ids);
  g_object_unref(far);
  g_object_unref(participants);
  ASSERT_EQ(streams.size(), 2u);

  for (const Stream &s : streams) {
    SCOPED_TRACE(s.media_type);
    KezStreamInfo *info = kez_conference_stream_manager_get_stream_info(sm, s.id);
    ASSERT_NE(info, nullptr);
    const bool simulcast = KEZ_IS_SIMULCAST_VIDEO_STREAM_INFO(info);
    EXPECT_EQ(simulcast, g_str_equal(s.media_type, "video"));
    if (simulcast) {
      KezSimulcastSpatialCapabilityList *layers = NULL;
      g_object_get(info, "spatial-capabilities", &layers, NULL);
      ASSERT_NE(layers, nullptr);
      // Four announced streams, but two layers, since each layer has a base and an enhancement.
      EXPECT_EQ(kez_simulcast_spatial_capability_list_size(layers), 2);
      g_object_unref(layers);
    }
    g_object_unref(info);
  }
  // An id that no stream has gives NULL.
  EXPECT_EQ(kez_conference_stream_manager_get_stream_info(sm, 424242), nullptr);

  // A quality request picks the stream's layer and asks the far end for it: layer 2's
  // enhancement starts and layer 0's stops, and back. A quality without a layer, a layer already
  // asked for and a stream that is no simulcast stream ask for nothing.
  const Stream &v = g_str_equal(streams[0].media_type, "video") ? streams[0] : streams[1];
  const Stream &a = &v == &streams[0] ? streams[1] : streams[0];
  // The rows build on each other. 0.9 picks layer 2, so 84 starts and 82 stops while both bases,
  // 81 and 83, start. 0.95 falls on the same layer and sends nothing only because 0.9 came before
  // it. 0.1 goes back to layer 0, so 82 starts and 84 stops.
  const struct {
    const Stream *stream;
    gfloat quality;
    std::set<std::pair<guint, guint>> sent;
  } requests[] = {
      {&v, 0.9f, {{81, 1}, {82, 2}, {83, 1}, {84, 1}}},
      {&v, 0.5f, {}},
      {&v, 0.95f, {}},
      {&a, 0.1f, {}},
      {&v, 0.1f, {{81, 1}, {82, 1}, {83, 1}, {84, 2}}},
  };
  // Throws away requests sent while the call was being set up, so the first row sees only its own.
  take_pscp_sent();
  for (const auto &r : requests) {
    SCOPED_TRACE(std::string(r.stream->media_type) + " " + std::to_string(r.quality));
    kez_conference_stream_manager_request_stream_based_on_quality(sm, r.stream->id, r.quality);
    // Read straight after the call, so the requests have to go out before it returns.
    EXPECT_EQ(take_pscp_sent(), r.sent);
  }

  for (const Stream &s : streams)
    g_object_unref(s.receiver);
  g_object_unref(sm);
  // The bin leaves the pipeline before the conference stops. Closing then finishes with the help
  // of the context thread, so the test waits for it before it drops the conference and closes the
  // manager double that the conference was given.
  kez_main_pipeline_detach_conference_bin(pipeline_, bin);
  g_object_unref(bin);
  kez_conference_stop(conference);
  EXPECT_TRUE(kez_conference_wait_for_closed_timeout(conference, 5000));
  g_object_unref(conference);
  g_object_unref(floor);
  kezcall::manager_double_close(manager);
  g_object_unref(manager);
  g_object_unref(video);
  g_object_unref(audio);
  g_object_unref(local);
  g_object_unref(policy);
  g_object_unref(config);
}

} // namespace
