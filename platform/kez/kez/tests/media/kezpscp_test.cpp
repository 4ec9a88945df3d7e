// The simulcast controllers against doubles of the simulcast encoder, temporal splitter,
// payloader bin and simulcast decoder, with a real RTP session whose RTCP is read back for
// the PSCP APP packets.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezpscprecvcontroller.h"
#include "kezpscpsendcontroller.h"
#include "kezrtpmanager.h"
#include "kezserialize.h"
#include "kezsimulcastdoubles.h"

namespace
{

using namespace kez_simulcast_doubles;

// Checks the send controller by walking the pads of the branch it builds, and the receive
// controller by feeding it SDES and decoder signals. What the receive controller does is read in
// two places: the APP packets that leave a real RTP session, collected by sent(), and the lines
// the doubles leave for take_seen(). Both calls empty what they return, so tests also use them to
// discard earlier output. This helper reads one property; T must be the property's exact C type,
// and strings and objects it returns belong to the caller.
template <typename T> T get(gpointer object, const char *property)
{
  T value{};
  g_object_get(object, property, &value, NULL);
  return value;
}

// The element on the far side of a link, with a reference for the caller, or NULL if the pad is
// not linked.
GstElement *peer_element(GstPad *pad)
{
  GstPad *peer = gst_pad_get_peer(pad);
  if (!peer)
    return NULL;
  GstElement *element = gst_pad_get_parent_element(peer);
  gst_object_unref(peer);
  return element;
}

KezCodec *h264s(gint payload_number)
{
  KezCodec *codec = kez_codec_new();
  g_object_set(codec, "encoding-name", "H264s", "payload-number", payload_number, NULL);
  return codec;
}

class PscpTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static bool started = false; // once for both suites
    if (started)
      return;
    started = true;
    kez_logger_initialize();
    kez_main_pipeline_startup();
    register_doubles();
  }
  void TearDown() override
  {
    // g_probe holds the receive controller during a receive test and must not outlive it. Taking
    // the seen lines keeps them out of the next test.
    g_probe = NULL;
    take_seen();
  }
};

// ---------------------------------------------------------------- send controller

TEST_F(PscpTest, SendBranchHasSixStreamsOfThreeResolutionsAndTwoTemporalLayers)
{
  KezPscpSendController *controller = kez_pscp_send_controller_new();
  // Before a branch is built the getters return NULL; afterwards they return references, which are
  // released at the end.
  EXPECT_EQ(kez_pscp_send_controller_encoder(controller), nullptr);
  EXPECT_EQ(kez_pscp_send_controller_payloader(controller), nullptr);
  GstElement *branch = gst_bin_new("codec_bin");
  gst_object_ref_sink(branch);
  KezCodec *codec = h264s(109);
  // Success returns the codec's payload number; the test below shows -1 for a failure.
  ASSERT_EQ(kez_pscp_send_controller_create_encoder(controller, branch, codec, 1196), 109);

  GstElement *encoder = kez_pscp_send_controller_encoder(controller);
  GstElement *payloader = kez_pscp_send_controller_payloader(controller);
  ASSERT_TRUE(encoder && payloader);
  EXPECT_STREQ(GST_OBJECT_NAME(encoder), "encoder_h264s");
  EXPECT_STREQ(GST_OBJECT_NAME(payloader), "payloader");
  EXPECT_EQ(GST_OBJECT_PARENT(payloader), GST_OBJECT(branch));
  EXPECT_EQ(get<guint>(payloader, "pt"), 109u);
  EXPECT_EQ(get<gint>(encoder, "max-bytes-per-packet"), 1196);

  // The ghost "sink" feeds the encoder.
  GstPad *sink = gst_element_get_static_pad(branch, "sink");
  ASSERT_TRUE(sink);
  GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(sink));
  EXPECT_EQ(GST_PAD_PARENT(target), encoder);
  gst_object_unref(target);
  gst_object_unref(sink);

  // src_<2s+t> is temporal layer t of resolution s, through its own payloader.
  std::set<GstElement *> splitters;
  for (guint i = 0; i < 6; i++) {
    // Streams 0 and 1 are resolution 0, 2 and 3 resolution 1, 4 and 5 resolution 2; i % 2 is the
    // temporal layer.
    const guint s = i / 2;
    gchar *name = g_strdup_printf("src_%u", i);
    GstPad *ghost = gst_element_get_static_pad(branch, name);
    g_free(name);
    ASSERT_TRUE(ghost) << i;
    // From here the loop walks upstream: ghost pad, payloader, splitter, encoder pad. A missing
    // link on the way ends the test.
    GstPad *pay_src = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost));
    GstElement *pay = gst_pad_get_parent_element(pay_src);
    GstElementFactory *factory = gst_element_get_factory(pay);
    EXPECT_STREQ(GST_OBJECT_NAME(factory), "rtph264pay");
    EXPECT_EQ(get<guint>(pay, "pt"), 109u);
    // Left alone, each rtph264pay picks a random offset. The same value on all six gives them one
    // RTP time base.
    EXPECT_EQ(get<guint>(pay, "timestamp-offset"), 1000u);
    GstPad *pay_sink = gst_element_get_static_pad(pay, "sink");
    GstElement *splitter = peer_element(pay_sink);
    ASSERT_TRUE(splitter) << i;
    EXPECT_EQ(get<gint>(splitter, "spatial-id"), (gint)s) << i;
    EXPECT_FALSE(get<gboolean>(splitter, "forward-stream-default")) << "streams wait for a start";
    GstPad *splitter_sink = gst_element_get_static_pad(splitter, "sink");
    GstPad *layer_pad = gst_pad_get_peer(splitter_sink);
    ASSERT_TRUE(layer_pad);
    EXPECT_EQ(GST_PAD_PARENT(layer_pad), encoder);
    // Set on the encoder's pad and not on the encoder, so each resolution has to carry it.
    EXPECT_EQ(get<gint>(layer_pad, "temporal-levels"), 2);
    EXPECT_EQ(get<gint>(layer_pad, "gop-size"), 30);
    splitters.insert(splitter);
    for (GstObject *o :
         {GST_OBJECT(layer_pad), GST_OBJECT(splitter_sink), GST_OBJECT(splitter),
          GST_OBJECT(pay_sink), GST_OBJECT(pay), GST_OBJECT(pay_src), GST_OBJECT(ghost)})
      gst_object_unref(o);
  }
  // The two temporal layers of a resolution share a splitter, so six insertions leave three
  // entries, one for each source pad of the encoder.
  EXPECT_EQ(splitters.size(), 3u);
  EXPECT_EQ(GST_ELEMENT(encoder)->numsrcpads, 3u);

  gst_object_unref(encoder);
  gst_object_unref(payloader);
  g_object_unref(codec);
  g_object_unref(controller);
  gst_object_unref(branch);
}

TEST_F(PscpTest, MissingSimulcastEncoderLeavesTheBranchEmpty)
{
  // Takes the encoder double out of the registry for this test. The checks that follow are EXPECT
  // and not ASSERT, so the test always reaches register_doubles() at its end and later tests find
  // the encoder again.
  unregister("ruxenc_h264bs");
  KezPscpSendController *controller = kez_pscp_send_controller_new();
  GstElement *branch = gst_bin_new(NULL);
  gst_object_ref_sink(branch);
  KezCodec *codec = h264s(100);
  EXPECT_EQ(kez_pscp_send_controller_create_encoder(controller, branch, codec, 1196), -1);
  // A failed build must leave nothing behind: no element in the bin, no ghost pad on it, no
  // encoder in the controller.
  EXPECT_EQ(GST_BIN(branch)->numchildren, 0);
  EXPECT_EQ(GST_ELEMENT(branch)->numpads, 0u);
  EXPECT_EQ(kez_pscp_send_controller_encoder(controller), nullptr);
  g_object_unref(codec);
  g_object_unref(controller);
  gst_object_unref(branch);
  register_doubles();
}

TEST_F(PscpTest, SerializeReaderBuildsBothControllers)
{
  for (auto [text, type] :
       {std::pair{"<PscpSendController/>", kez_pscp_send_controller_get_type()},
        std::pair{"<PscpRecvController/>", kez_pscp_recv_controller_get_type()}}) {
    GObject *object = kez_serialize_read(text, -1);
    ASSERT_TRUE(object) << text;
    EXPECT_EQ(G_OBJECT_TYPE(object), type);
    g_object_unref(object);
  }
}

// ---------------------------------------------------------------- receive controller

struct App {
  guint ssrc;
  // In the tests below 1 starts a stream and 2 stops it.
  guint subtype;
  bool operator==(const App &o) const { return ssrc == o.ssrc && subtype == o.subtype; }
  // Ordered by SSRC, then subtype, so that packets can be kept in a std::set.
  bool operator<(const App &o) const
  {
    return ssrc != o.ssrc ? ssrc < o.ssrc : subtype < o.subtype;
  }
};

// Guards g_apps, which the probe fills from a GStreamer thread while the test thread searches it.
std::mutex g_app_lock;
std::vector<std::pair<std::string, App>> g_apps; // (name, packet) as sent

// Looks into each RTCP buffer on its way to the fakesink and notes the APP packets, whatever their
// name; sent() sorts out which ones count. The buffer passes unchanged.
GstPadProbeReturn read_rtcp(GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!buffer || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
    return GST_PAD_PROBE_OK;
  GstRTCPPacket packet;
  // An RTCP buffer is usually compound, with reports and SDES ahead of an APP packet, so all its
  // packets are visited.
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_APP)
      continue;
    // The name is four bytes without a terminating zero, so the length has to be given.
    std::string name(gst_rtcp_packet_app_get_name(&packet), 4);
    std::lock_guard<std::mutex> guard(g_app_lock);
    g_apps.push_back(
        {name, {gst_rtcp_packet_app_get_ssrc(&packet), gst_rtcp_packet_app_get_subtype(&packet)}});
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return GST_PAD_PROBE_OK;
}

// SSRCs of the six streams: resolution s, temporal layer t; above 2^31, as real ones may be.
constexpr guint ssrc_of(guint s, guint t)
{
  // Resolutions are 16 apart, so the six values differ: ssrc_of(0, 1) is 0x80000001, ssrc_of(2, 1)
  // is 0x80000021.
  return 0x80000000u + 16 * s + t;
}

class PscpRecvTest : public PscpTest
{
protected:
  // One main pipeline for the suite: closing one takes seconds.
  static void SetUpTestSuite()
  {
    PscpTest::SetUpTestSuite();
    pipeline = kez_main_pipeline_new(NULL, NULL, NULL, NULL, NULL, NULL);
  }

  static void TearDownTestSuite()
  {
    if (pipeline) {
      kez_main_pipeline_close(pipeline);
      g_object_unref(pipeline);
      pipeline = NULL;
    }
  }

  void SetUp() override
  {
    ASSERT_TRUE(pipeline);
    KezRtpManager *manager = get<KezRtpManager *>(pipeline, "rtp-manager");
    ASSERT_TRUE(manager);
    session = kez_rtp_manager_create_session(manager, FALSE);
    sink = gst_element_factory_make("fakesink", NULL);
    g_object_set(sink, "sync", FALSE, "async", FALSE, NULL);
    kez_main_pipeline_add_element(pipeline, sink);
    // An element added to a pipeline does not take over its state by itself.
    gst_element_sync_state_with_parent(sink);
    rtcp_pad = gst_element_get_static_pad(sink, "sink");
    // The probe is in place before the session is linked to the pad, so no RTCP packet gets past
    // it unread.
    gst_pad_add_probe(rtcp_pad, GST_PAD_PROBE_TYPE_BUFFER, read_rtcp, NULL, NULL);
    kez_rtp_session_link_rtcp_send_src(session, rtcp_pad);
    // Short RTCP intervals keep the test quick; the rtpbin's default is five seconds.
    GstElement *rtpbin = kez_rtp_manager_get_rtp_bin(manager);
    // The session's id inside the rtpbin is not known here, so the first 16 are tried; ids without
    // a session leave the pointer NULL.
    for (guint id = 0; id < 16; id++) {
      GObject *internal = NULL;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &internal);
      if (internal) {
        g_object_set(internal, "rtcp-min-interval", (guint64)(100 * GST_MSECOND), NULL);
        g_object_unref(internal);
      }
    }
    gst_object_unref(rtpbin);
    g_object_unref(manager);
    controller = kez_pscp_recv_controller_new();
    // The session is set before any SDES arrives, since the start and stop packets leave through
    // it.
    kez_pscp_recv_controller_set_rtp_session(controller, session);
    g_probe = controller;
  }

  void TearDown() override
  {
    g_probe = NULL;
    // The controller goes before the decoder and the pads it works on. The test of the dispose has
    // already released it and left NULL.
    if (controller)
      g_object_unref(controller);
    for (GstElement *e : spatial)
      gst_object_unref(e);
    if (decoder)
      gst_object_unref(decoder);
    for (GstPad *p : upstream)
      gst_object_unref(p);
    kez_rtp_session_unlink_rtcp_send_src(session, rtcp_pad);
    gst_object_unref(rtcp_pad);
    kez_rtp_session_close(session);
    g_object_unref(session);
    gst_element_set_state(sink, GST_STATE_NULL);
    kez_main_pipeline_remove_element(pipeline, sink);
    std::lock_guard<std::mutex> guard(g_app_lock);
    // Packets that no test asked for must not show up in the next test's first sent().
    g_apps.clear();
    PscpTest::TearDown();
  }

  void make_decoder()
  {
    KezElementWrapper *wrapper =
        kez_pscp_recv_controller_create_decoder(controller, "decoder_h264");
    ASSERT_TRUE(wrapper);
    // The test keeps its own reference, so the decoder can be examined after the controller is
    // gone.
    decoder = GST_ELEMENT(kez_element_wrapper_get_element(wrapper));
    g_object_unref(wrapper);
    EXPECT_STREQ(GST_OBJECT_NAME(decoder), "decoder_h264");
    EXPECT_TRUE(get<gboolean>(decoder, "use-sink-pad-map"));
  }

  // Links an upstream pad of @ssrc as the receiver does.
  gboolean link(guint ssrc)
  {
    GstPad *pad = gst_pad_new(NULL, GST_PAD_SRC);
    // A second reference, so the pad lives until TearDown() whatever becomes of the wrapper.
    upstream.push_back(GST_PAD(gst_object_ref(pad)));
    KezPadWrapper *wrapper = wrap_pad(pad);
    gboolean linked = kez_pscp_recv_controller_request_pad_and_link(controller, ssrc, wrapper);
    g_object_unref(wrapper);
    return linked;
  }

  void sdes(guint ssrc, const char *sid, const char *tid, int width = 0, int height = 0)
  {
    // Shaped like the source SDES of an RTP session: only the SSRC is a number, the PSCP items are
    // text. A NULL id or a width of 0 leaves its items out.
    GstStructure *s = gst_structure_new("application/x-rtp-source-sdes", "ssrc", G_TYPE_UINT, ssrc,
                                        "cname", G_TYPE_STRING, "far@end", NULL);
    if (sid)
      gst_structure_set(s, "PSCP_spatial_id", G_TYPE_STRING, sid, "PSCP_spatial_name",
                        G_TYPE_STRING, sid, NULL);
    if (tid)
      gst_structure_set(s, "PSCP_temporal_id", G_TYPE_STRING, tid, NULL);
    if (width)
      gst_structure_set(s, "PSCP_width", G_TYPE_STRING, std::to_string(width).c_str(),
                        "PSCP_height", G_TYPE_STRING, std::to_string(height).c_str(), NULL);
    KezStructureWrapper *wrapper = kez_structure_wrapper_new();
    kez_structure_wrapper_set_structure(wrapper, s);
    gst_structure_free(s);
    kez_pscp_recv_controller_update_sdes(controller, ssrc, wrapper);
    g_object_unref(wrapper);
  }

  // The six SDES of a simulcast sender: 320x180, 640x360 and 1280x720.
  void six_sdes()
  {
    // Resolution is the outer loop, so layer 2 is reported last. The capabilities test relies on
    // that when it expects the newest first.
    for (guint s = 0; s < 3; s++)
      for (guint t = 0; t < 2; t++)
        sdes(ssrc_of(s, t), std::to_string(s).c_str(), std::to_string(t).c_str(), 320 << s,
             180 << s);
  }

  GstElement *spatial_decoder(gint sid)
  {
    GstElement *e =
        gst_element_factory_make("identity", ("spatial_" + std::to_string(sid)).c_str());
    // The reference held here keeps the element alive for the whole test, as the decoder would.
    // Its name comes back in lines such as "request spatial_2".
    spatial.push_back(GST_ELEMENT(gst_object_ref_sink(e)));
    return e;
  }

  // The PSCP packets sent since the last call, in order: a marker APP queued behind them
  // comes out after them.
  std::vector<App> sent()
  {
    // Counts on across tests, so every call waits for an SSRC of its own and cannot take an
    // earlier marker for it.
    static guint markers = 0;
    const guint mark = 0xfeed0000u + markers++;
    GstStructure *s =
        gst_structure_new("application/x-rtp-source-app", "ssrc", G_TYPE_UINT, mark, "name",
                          G_TYPE_STRING, "MARK", "subtype", G_TYPE_UINT, 0u, NULL);
    KezStructureWrapper *wrapper = kez_structure_wrapper_new();
    kez_structure_wrapper_set_structure(wrapper, s);
    gst_structure_free(s);
    EXPECT_TRUE(kez_rtp_session_send_app(session, wrapper));
    g_object_unref(wrapper);
    const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) {
      {
        // Held for one look at a time and released before the sleep; otherwise the probe could not
        // add the marker that is awaited.
        std::lock_guard<std::mutex> guard(g_app_lock);
        auto at = std::find_if(g_apps.begin(), g_apps.end(), [&](const auto &a) {
          return a.first == "MARK" && a.second.ssrc == mark;
        });
        if (at != g_apps.end()) {
          std::vector<App> out;
          for (auto it = g_apps.begin(); it != at; ++it) {
            if (it->first == "PSCP")
              out.push_back(it->second);
          }
          // Removes everything up to and including the marker, so the next call begins behind it.
          // With two PSCP packets and then the marker in the list, the two are returned and the
          // list is empty.
          g_apps.erase(g_apps.begin(), at + 1);
          return out;
        }
      }
      g_usleep(10000);
    }
    ADD_FAILURE() << "the marker APP packet never left the RTP session";
    return {};
  }

  // For comparisons where the order of the packets is left open; repeated packets collapse into
  // one.
  static std::set<App> as_set(const std::vector<App> &apps) { return {apps.begin(), apps.end()}; }

  static KezMainPipeline *pipeline;
  KezRtpSession *session = NULL;
  GstElement *sink = NULL;
  GstPad *rtcp_pad = NULL;
  KezPscpRecvController *controller = NULL;
  GstElement *decoder = NULL;
  std::vector<GstPad *> upstream;
  std::vector<GstElement *> spatial;
};

KezMainPipeline *PscpRecvTest::pipeline = NULL;

KezSimulcastSpatialCapability *layer(gint id)
{
  KezSimulcastSpatialCapability *c = kez_simulcast_spatial_capability_new();
  // Only the id is set, so the controller has to recognise a layer by it and not by name or
  // format.
  g_object_set(c, "id", id, NULL);
  return c;
}

gboolean choose(KezPscpRecvController *controller, gint id)
{
  KezSimulcastSpatialCapability *c = layer(id);
  gboolean accepted = kez_pscp_recv_controller_set_spatial_capability(controller, c);
  g_object_unref(c);
  return accepted;
}

TEST_F(PscpRecvTest, SdesStartsEveryBaseLayerAndTheRequestedLayersEnhancement)
{
  EXPECT_EQ(kez_pscp_recv_controller_get_spatial_capabilities(controller), nullptr);
  make_decoder();
  six_sdes();
  // Layer 0 is requested from the start.
  EXPECT_EQ(as_set(sent()),
            (std::set<App>{
                {ssrc_of(0, 0), 1}, {ssrc_of(0, 1), 1}, {ssrc_of(1, 0), 1}, {ssrc_of(2, 0), 1}}));
  // All six streams are grouped with their layer, also the two enhancement streams not started
  // yet. ssrc_of(0, 1) is 2147483649, which gives "group 2147483649 0".
  std::vector<std::string> seen = take_seen();
  for (guint s = 0; s < 3; s++)
    for (guint t = 0; t < 2; t++)
      EXPECT_NE(std::find(seen.begin(), seen.end(),
                          "group " + std::to_string(ssrc_of(s, t)) + " " + std::to_string(s)),
                seen.end())
          << s << "/" << t;

  KezSimulcastSpatialCapabilityList *caps =
      kez_pscp_recv_controller_get_spatial_capabilities(controller);
  ASSERT_TRUE(caps);
  ASSERT_EQ(kez_simulcast_spatial_capability_list_size(caps), 3);
  for (gint i = 0; i < 3; i++) {
    KezSimulcastSpatialCapability *c = kez_simulcast_spatial_capability_list_get_at(caps, i);
    const gint id = 2 - i; // newest first
    EXPECT_EQ(get<gint>(c, "id"), id);
    gchar *name = get<gchar *>(c, "name");
    EXPECT_STREQ(name, std::to_string(id).c_str());
    g_free(name);
    KezVideoFormat *format = get<KezVideoFormat *>(c, "format");
    ASSERT_TRUE(format);
    EXPECT_EQ(get<gint>(format, "width"), 320 << id);
    EXPECT_EQ(get<gint>(format, "height"), 180 << id);
    g_object_unref(format);
    g_object_unref(c);
  }
  g_object_unref(caps);
}

TEST_F(PscpRecvTest, ChoosingALayerMovesTheEnhancementStreamAndTheDecoder)
{
  make_decoder();
  six_sdes();
  // Throws away the packets the SDES caused, so the check after the choice sees only its own.
  sent();
  for (guint s = 0; s < 3; s++)
    for (guint t = 0; t < 2; t++)
      ASSERT_TRUE(link(ssrc_of(s, t)));
  std::vector<GstElement *> layers;
  for (gint s = 0; s < 3; s++) {
    layers.push_back(spatial_decoder(s));
    g_signal_emit_by_name(decoder, "on-spatial-decoder-added", s, layers[s]);
  }
  take_seen();
  // The first stream of layer 0 links it.
  g_signal_emit_by_name(decoder, "on-temporal-to-spatial-link", ssrc_of(0, 0), 0, layers[0]);
  EXPECT_EQ(take_seen(), std::vector<std::string>{"request spatial_0"});

  ASSERT_TRUE(choose(controller, 2));
  // The enhancement of layer 1 is missing on purpose: it was never started, so there is nothing to
  // stop. The base layers are started again although they already run.
  EXPECT_EQ(as_set(sent()), (std::set<App>{{ssrc_of(0, 1), 2}, // layer 0's enhancement stops
                                           {ssrc_of(0, 0), 1},
                                           {ssrc_of(1, 0), 1},
                                           {ssrc_of(2, 0), 1},
                                           {ssrc_of(2, 1), 1}})); // layer 2's starts
  std::vector<std::string> seen = take_seen();
  // Compared in order: the pad of the stopped stream gets its event before the decoder is asked
  // for the new layer.
  EXPECT_EQ(seen, (std::vector<std::string>{"event sink_" + std::to_string(ssrc_of(0, 1)) +
                                                " stop-simulcast-stream",
                                            "request spatial_2"}));

  // Asking again for what is requested and decoded changes nothing.
  ASSERT_TRUE(choose(controller, 2));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(take_seen().empty());
  // Layers nobody reported are refused.
  EXPECT_FALSE(choose(controller, 7));
  EXPECT_FALSE(choose(controller, -1));

  // A removed layer is forgotten.
  g_signal_emit_by_name(decoder, "on-spatial-decoder-removed", layers[1]);
  KezSimulcastSpatialCapabilityList *caps =
      kez_pscp_recv_controller_get_spatial_capabilities(controller);
  ASSERT_TRUE(caps);
  EXPECT_EQ(kez_simulcast_spatial_capability_list_size(caps), 2);
  g_object_unref(caps);
  EXPECT_FALSE(choose(controller, 1));
}

TEST_F(PscpRecvTest, GoingBackToTheDecodedLayerWhileAnotherIsAwaited)
{
  make_decoder();
  six_sdes();
  GstElement *layer0 = spatial_decoder(0);
  GstElement *layer2 = spatial_decoder(2);
  g_signal_emit_by_name(decoder, "on-spatial-decoder-added", 0, layer0);
  g_signal_emit_by_name(decoder, "on-temporal-to-spatial-link", ssrc_of(0, 0), 0, layer0);
  sent();
  take_seen();
  // Layer 2 is asked for before its decoder exists: nothing to switch to yet.
  ASSERT_TRUE(choose(controller, 2));
  sent();
  EXPECT_TRUE(take_seen().empty());
  // Back to layer 0: its enhancement restarts, layer 2's stops, and layer 0 is decoded again.
  ASSERT_TRUE(choose(controller, 0));
  // Only the two enhancement streams are checked, since starts of base layers may be among the
  // packets as well.
  std::set<App> apps = as_set(sent());
  EXPECT_TRUE(apps.count({ssrc_of(0, 1), 1}));
  EXPECT_TRUE(apps.count({ssrc_of(2, 1), 2}));
  EXPECT_EQ(take_seen(), std::vector<std::string>{"request spatial_0"});
  // Layer 2's decoder turning up later does not take over.
  g_signal_emit_by_name(decoder, "on-spatial-decoder-added", 2, layer2);
  g_signal_emit_by_name(decoder, "on-temporal-to-spatial-link", ssrc_of(2, 0), 2, layer2);
  // The requested layer is 0 again, so neither the new decoder nor the first link to it may cause
  // a request.
  EXPECT_TRUE(take_seen().empty());
}

TEST_F(PscpRecvTest, ALayersDecoderAddedLaterIsRequestedAtOnce)
{
  make_decoder();
  six_sdes();
  GstElement *layer0 = spatial_decoder(0);
  g_signal_emit_by_name(decoder, "on-spatial-decoder-added", 0, layer0);
  g_signal_emit_by_name(decoder, "on-temporal-to-spatial-link", ssrc_of(0, 0), 0, layer0);
  // Accepted although no decoder for layer 1 exists: the SDES alone makes a layer known.
  ASSERT_TRUE(choose(controller, 1));
  take_seen();
  // Layer 1 is current before its decoder exists; its arrival asks for it.
  g_signal_emit_by_name(decoder, "on-spatial-decoder-added", 1, spatial_decoder(1));
  EXPECT_EQ(take_seen(), std::vector<std::string>{"request spatial_1"});
}

TEST_F(PscpRecvTest, StreamsWithoutPscpItemsAreNeverStarted)
{
  make_decoder();
  // One stream reports no PSCP items, the other ids that are not plain numbers. Both must count as
  // streams without a layer.
  const guint plain = 0x1234, garbled = 0x5678;
  sdes(plain, NULL, NULL);
  sdes(garbled, "one", "0x0");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(take_seen().empty()) << "no layer, no group";
  EXPECT_EQ(kez_pscp_recv_controller_get_spatial_capabilities(controller), nullptr);
  // Nor by a layer choice: a base layer of another resolution is.
  sdes(ssrc_of(1, 0), "1", "0", 640, 360);
  // Drops the start packet caused by the SDES itself, so the next check sees what the choice
  // sends.
  sent();
  ASSERT_TRUE(choose(controller, 1));
  // Exactly one packet: the base layer of resolution 1. Its enhancement was never reported, and
  // the two streams without a layer stay out.
  EXPECT_EQ(sent(), (std::vector<App>{{ssrc_of(1, 0), 1}}));
}

TEST_F(PscpRecvTest, OneDecoderPadPerSsrcAndPadsGoBackAtDispose)
{
  make_decoder();
  const guint high = 0xfffffff0u;
  ASSERT_TRUE(link(high));
  EXPECT_FALSE(link(high)) << "a second payload type of the SSRC keeps the first pad";
  ASSERT_TRUE(link(7));
  EXPECT_EQ(decoder->numsinkpads, 2u);
  // The SSRC is 4294967280 in decimal; printed as a signed number it would give sink_-16 and this
  // lookup would fail.
  GstPad *pad = gst_element_get_static_pad(decoder, ("sink_" + std::to_string(high)).c_str());
  ASSERT_TRUE(pad) << "an SSRC above 2^31 names its pad";
  EXPECT_TRUE(gst_pad_is_linked(pad));
  gst_object_unref(pad);
  take_seen();
  kez_pscp_recv_controller_release_pad(controller, 7);
  EXPECT_EQ(take_seen(), std::vector<std::string>{"release sink_7"});

  g_object_unref(controller);
  // Tells TearDown() that the controller is already released.
  controller = NULL;
  EXPECT_EQ(decoder->numsinkpads, 0u);
  // The decoder outlives the controller: its signals reach nobody.
  g_signal_emit_by_name(decoder, "on-spatial-decoder-added", 0, spatial_decoder(0));
  // Only the pad still held is released at the dispose, as sink_7 went back before. The absence of
  // "request spatial_0" shows that the signal handler is disconnected.
  EXPECT_EQ(take_seen(), std::vector<std::string>{"release sink_" + std::to_string(high)});
}

TEST_F(PscpRecvTest, ADeadSpatialDecoderIsNotRequested)
{
  make_decoder();
  six_sdes();
  // Made by hand and not by spatial_decoder(), whose kept reference would hold the element alive.
  GstElement *layer1 = gst_element_factory_make("identity", "spatial_1");
  gst_object_ref_sink(layer1);
  g_signal_emit_by_name(decoder, "on-spatial-decoder-added", 1, layer1);
  // Drops the test's only reference. The element dies here unless the controller holds one, which
  // it must not.
  gst_object_unref(layer1);
  take_seen();
  // The choice itself still succeeds, since layer 1 is known from its SDES; only the request to
  // the decoder has to be left out.
  ASSERT_TRUE(choose(controller, 1));
  EXPECT_TRUE(take_seen().empty());
}

} // namespace
