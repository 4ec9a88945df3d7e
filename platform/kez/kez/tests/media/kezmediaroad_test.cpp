// Two media sessions in the one main pipeline, joined by an in-process connection manager:
// PCMU and H.264 from test grabbers through sender, rtpbin, SRTP, FEC and the UDP elements to
// the other session's receivers and renderers.
#include <atomic>
#include <thread>

#include "kezcodec.h"
#include "kezconnectionmanagerdatahandler.h"
#include "kezrtcplistener.h"
#include "kezstructurewrapper.h"
#include "kezlogger.h"
#include "kezloopconnectionmanager.h"
#include "kezmainpipeline.h"
#include "kezmediaresiliencecontrol.h"
#include "kezmediasession.h"
#include "kezmediatest.h"
#include "kezpipelinedoubles.h"
#include "kezstreamlistener.h"

namespace
{

// googletest runs SetUp once, before the first test, so logging is ready when the pipelines are
// built. Registration happens while the namespace-scope pointer below is initialised, and
// googletest owns the object from then on, so it must not be deleted here.
struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override { kez_logger_initialize(); }
};
::testing::Environment *const logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// 30 bytes of key and salt, different per direction.
const char *kKeyAtoB = "AES_CM_128_HMAC_SHA1_80|MKI:0:0|"
                       "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D";
// The first 16 bytes differ from kKeyAtoB, while the last 14 (10 to 1D) are the same in both.
const char *kKeyBtoA = "AES_CM_128_HMAC_SHA1_80|MKI:0:0|"
                       "F0E1D2C3B4A5968778695A4B3C2D1E0F101112131415161718191A1B1C1D";

// Builds the description of one media line with label "main". The base port doubles as the
// connection id, and RTCP takes the next number for both: 40000 gives RTP 40000 and RTCP 40001, so
// two descriptors in one test need bases at least 2 apart. The caller owns the returned reference.
KezMediaSessionDescriptor *descriptor(const char *media_type, int base_port, const char *key)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, "main");
  // Hold mode 3 is the send-receive setting, so a descriptor lets media flow unless a test
  // overrides it.
  g_object_set(d, "rtp-conn-id", base_port, "rtcp-conn-id", base_port + 1, "rtp-port", base_port,
               "rtcp-port", base_port + 1, "rtp-ip", "127.0.0.1", "rtcp-ip", "127.0.0.1",
               "encryption-key", key, "hold-mode", 3, NULL);
  KezCodec *codec = kez_codec_new();
  // Any media type other than "audio" is described as H.264.
  bool audio = g_str_equal(media_type, "audio");
  // PCMU has the static RTP payload number 0 and an 8000 Hz clock. H.264 has no static number, so
  // it takes 96, the first of the dynamic range, with the 90000 Hz video clock.
  g_object_set(codec, "encoding-name", audio ? "PCMU" : "H264", "mime-type",
               audio ? "PCMU" : "H264", "media-type", media_type, "payload-number", audio ? 0 : 96,
               "clock-rate", audio ? 8000 : 90000, NULL);
  kez_media_session_descriptor_add_codec(d, codec);
  g_object_unref(codec);
  return d;
}

// Runs a GLib main loop on its own thread and context for as long as the object lives. The tests
// declare it first, so it is destroyed last, after the sessions and pipeline that were handed its
// wrapper or context have been released.
struct ProtocolThread {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  std::thread thread;
  ProtocolThread()
  {
    // The wrapper gets its context before the thread starts, so nothing has to synchronise this
    // write with the running loop.
    kez_main_context_wrapper_set_main_context(wrapper, context);
    thread = std::thread([this] {
      // Makes this context the thread's default, so GLib sources and asynchronous calls that ask
      // for the thread-default context land on this loop. The push and the pop have to happen on
      // the same thread.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    // g_main_loop_run sets the running flag itself, so a quit that came before it would be lost
    // and the join in the destructor would wait for ever. The constructor therefore returns only
    // once the loop is running.
    while (!g_main_loop_is_running(loop))
      g_usleep(1000);
  }
  ~ProtocolThread()
  {
    // Quit makes g_main_loop_run return and join waits for the thread to leave it. Both must come
    // before the unrefs, because the thread still uses the loop and the context until then, and a
    // std::thread destroyed unjoined ends the process.
    g_main_loop_quit(loop);
    thread.join();
    g_object_unref(wrapper);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

TEST(MediaRoad, PcmuAndH264ReachTheOtherSessionsRenderers)
{
  ProtocolThread protocol;
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline =
      kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                            KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  ASSERT_NE(pipeline, nullptr);
  // The one manager is shared by the four sessions, which is what lets a datagram sent by one side
  // come out at the connection id of the other.
  KezConnectionManager *loop = kez_test_loop_connection_manager_new(protocol.context);

  // Sessions kept for the checks and the teardown below. The pointer carries the reference from
  // kez_media_session_new, which the last loop over sides gives back.
  struct Side {
    KezMediaSession *session;
    const char *media_type;
  };
  std::vector<Side> sides;
  // a->b uses a's key, b->a b's; the ports are the connection ids.
  struct Medium {
    // The ports are 10 apart, which leaves room for RTCP on the next number: audio uses
    // 40000/40001 and 40010/40011. The grabber number goes to kez_grabber_descriptor_new, 1 for
    // audio and 2 for video.
    const char *type;
    int a_port, b_port;
    int grabber;
  } media[] = {{"audio", 40000, 40010, 1}, {"video", 40020, 40030, 2}};
  // Session ids are handed out in creation order: audio a is 100 and b 101, video a is 102 and b
  // 103. The renderer name prefixes in the wait below contain these ids, so changing the start
  // value or the order of media means changing them too.
  int id = 100;
  for (const Medium &m : media) {
    KezMediaSessionDescriptor *a_local = descriptor(m.type, m.a_port, kKeyAtoB);
    KezMediaSessionDescriptor *b_local = descriptor(m.type, m.b_port, kKeyBtoA);
    KezMediaSession *a =
        kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, a_local, id++, NULL);
    KezMediaSession *b =
        kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, b_local, id++, NULL);
    // Runs the same setup for both ends with the roles swapped: what is local for a is remote for
    // b. That is how b learns kKeyAtoB, the key a protects its packets with, and a learns
    // kKeyBtoA.
    for (auto [self, local, remote] :
         {std::tuple{a, a_local, b_local}, std::tuple{b, b_local, a_local}}) {
      KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(m.grabber, NULL, 100);
      g_object_set(self, "grabber-descriptor", grabber, NULL);
      g_object_unref(grabber);
      kez_media_session_update_local_session_descriptor(self, local);
      kez_media_session_update_remote_session_descriptor(self, remote);
      // The SRTP elements are updated last, when both descriptors and therefore the keys of both
      // directions are in place.
      kez_media_session_update_srtp_elements(self);
      sides.push_back({self, m.type});
    }
    g_object_unref(a_local);
    g_object_unref(b_local);
  }
  // Both directions of both media render: 50 audio blocks and 30 frames each way.
  EXPECT_TRUE(kez_test_pump_until(
      NULL,
      [] {
        // The wait ends as soon as the four counts have passed their limits together, so one
        // stalled direction is enough to fail it. The message below then prints the four counts
        // and shows which one it was.
        return kez_test_rendered("renderer_audio_main_100_") > 50 &&
               kez_test_rendered("renderer_audio_main_101_") > 50 &&
               kez_test_rendered("renderer_video_main_102_") > 30 &&
               kez_test_rendered("renderer_video_main_103_") > 30;
      },
      20000))
      << "audio " << kez_test_rendered("renderer_audio_main_100_") << "/"
      << kez_test_rendered("renderer_audio_main_101_") << " video "
      << kez_test_rendered("renderer_video_main_102_") << "/"
      << kez_test_rendered("renderer_video_main_103_");
  // This loop checks nothing. It prints the state of each session before the assertions, so a
  // failing run shows how far the media got.
  for (Side &s : sides) {
    gint sent = 0, rtp_in = 0, session_id = 0;
    g_object_get(s.session, "rtp-buffers-sent", &sent, "rtp-buffers-received", &rtp_in,
                 "session-id", &session_id, NULL);
    // The getter hands back a reference, which is dropped after the print because the element's
    // name is read from it there.
    GstElement *encoder = kez_media_session_get_active_encoder(s.session);
    gchar *linked = kez_media_session_get_grabber_type(s.session) ? g_strdup("grabber") : NULL;
    fprintf(stderr, "session %d %s: rtp sent %d received %d encoder %s %s\n", session_id,
            s.media_type, sent, rtp_in, encoder ? GST_ELEMENT_NAME(encoder) : "none",
            linked ? linked : "no grabber");
    g_free(linked);
    if (encoder)
      gst_object_unref(encoder);
  }
  for (Side &s : sides) {
    gint sent = 0, received = 0;
    g_object_get(s.session, "rtp-buffers-sent", &sent, "rtcp-buffers-received", &received, NULL);
    // These are EXPECT checks, not ASSERT, so a failure on one side still lets the other sides be
    // checked and the teardown run.
    EXPECT_GT(sent, 0) << s.media_type;
    // The name is a newly allocated string for the caller to free. EXPECT_STREQ accepts a null
    // pointer and reports a mismatch, so a session without an encoder fails the check and does not
    // crash.
    gchar *encoder = kez_media_session_get_active_encoder_name(s.session);
    EXPECT_STREQ(encoder, g_str_equal(s.media_type, "audio") ? "PCMU" : "H264");
    g_free(encoder);
  }
  for (Side &s : sides) {
    // Sessions are closed and released while the pipeline still exists, since they were created on
    // it. The pipeline is closed next, and the connection manager and factories go last.
    kez_media_session_close(s.session);
    g_object_unref(s.session);
  }
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(loop);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

// SRTP that arrives before the far end's keys are known is dropped, not passed undecrypted into
// the H.264 depayloader and decoder; the stream decodes once the keys arrive, with no error.
TEST(MediaRoad, ProtectedPacketsBeforeTheKeysAreDropped)
{
  ProtocolThread protocol;
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline =
      kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                            KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  ASSERT_NE(pipeline, nullptr);
  GstBus *bus = gst_pipeline_get_bus(kez_main_pipeline_get_pipeline(pipeline));
  // With sync emission the bus signals a message in the thread that posts it, so errors are
  // counted without a main loop watching the bus. It also means the handler can run on streaming
  // threads, hence the atomic counter. The call is counted by GStreamer and needs the matching
  // disable at the end.
  gst_bus_enable_sync_message_emission(bus);
  std::atomic<int> errors{0};
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast. The handler writes to a local variable, so it has to be disconnected before the test
  // returns.
  gulong watch = g_signal_connect(
      bus, "sync-message::error",
      G_CALLBACK(+[](GstBus *, GstMessage *, std::atomic<int> *n) { ++*n; }), &errors);
  KezConnectionManager *loop = kez_test_loop_connection_manager_new(protocol.context);
  KezMediaSessionDescriptor *a_local = descriptor("video", 40120, kKeyAtoB);
  KezMediaSessionDescriptor *b_local = descriptor("video", 40130, kKeyBtoA);
  KezMediaSession *a =
      kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, a_local, 120, NULL);
  KezMediaSession *b =
      kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, b_local, 121, NULL);
  // Only a gets a grabber: media flows one way, from a to b.
  KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(2, NULL, 100);
  g_object_set(a, "grabber-descriptor", grabber, NULL);
  g_object_unref(grabber);
  kez_media_session_update_local_session_descriptor(a, a_local);
  kez_media_session_update_remote_session_descriptor(a, b_local);
  kez_media_session_update_srtp_elements(a);
  // A receiver that joins a running stream decodes from its next key frame.
  GstElement *encoder = kez_media_session_get_active_encoder(a);
  // The encoder exists already because a has its remote descriptor, whose hold mode 3 asks for
  // sending.
  ASSERT_NE(encoder, nullptr);
  // The property is looked up first because not every encoder element has it, and g_object_set
  // warns about an unknown name. The value is written as 15u since variadic arguments are not
  // converted to the property's type.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "intra-period"))
    g_object_set(encoder, "intra-period", 15u, NULL);
  gst_object_unref(encoder);
  // b has no far-end description yet, as while an answer is on its way.
  kez_media_session_update_local_session_descriptor(b, b_local);
  kez_media_session_update_srtp_elements(b);
  // Reads how many RTP buffers have reached b. The count includes packets that are dropped later
  // for want of a key, so it can climb past 40 while nothing is rendered.
  auto received = [b] {
    gint rtp = 0;
    g_object_get(b, "rtp-buffers-received", &rtp, NULL);
    return rtp;
  };
  EXPECT_TRUE(kez_test_pump_until(
      NULL, [&] { return received() > 40; }, 20000))
      << received();
  // More than 40 packets have arrived by now, so a zero here shows that they were held back and
  // not that the stream had yet to start.
  EXPECT_EQ(kez_test_rendered("renderer_video_main_121_"), 0);
  EXPECT_EQ(errors.load(), 0);

  // a's descriptor brings kKeyAtoB. It has to be set before the SRTP elements are updated, or the
  // update would still find no far-end key.
  kez_media_session_update_remote_session_descriptor(b, a_local);
  kez_media_session_update_srtp_elements(b);
  EXPECT_TRUE(kez_test_pump_until(
      NULL, [] { return kez_test_rendered("renderer_video_main_121_") > 10; }, 20000))
      << kez_test_rendered("renderer_video_main_121_");
  // The counter is never reset, so this second check covers the change from no keys to keys as
  // well as the decoding after it.
  EXPECT_EQ(errors.load(), 0);

  for (KezMediaSession *s : {a, b}) {
    kez_media_session_close(s);
    g_object_unref(s);
  }
  // Done before the pipeline is closed and while the counter is still in scope, so no late message
  // can reach a dead variable.
  g_signal_handler_disconnect(bus, watch);
  gst_bus_disable_sync_message_emission(bus);
  gst_object_unref(bus);
  g_object_unref(a_local);
  g_object_unref(b_local);
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(loop);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

} // namespace

namespace
{

// The send side follows the far end's media line: a declined line (port 0) builds nothing, and
// media goes out only while the far end's line is send-receive (hold mode 3).
TEST(MediaRoad, SendSideFollowsTheRemoteLine)
{
  ProtocolThread protocol;
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline =
      kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                            KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  ASSERT_NE(pipeline, nullptr);
  KezConnectionManager *loop = kez_test_loop_connection_manager_new(protocol.context);
  KezMediaSessionDescriptor *local = descriptor("audio", 42000, kKeyAtoB);
  KezMediaSession *session =
      kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, local, 300, NULL);
  KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(1, NULL, 100);
  g_object_set(session, "grabber-descriptor", grabber, NULL);
  g_object_unref(grabber);
  kez_media_session_update_local_session_descriptor(session, local);

  // The cases run in order on one session, so each starts from the state the one before left. Port
  // 0 shows this: as the first case it finds no send bin and builds none, but as the last it finds
  // the bin built earlier, which stays while sending stops. The 3, 2, 3 steps check that sending
  // can stop and resume.
  struct Case {
    int port, hold_mode;
    bool send_bin, sending;
  } cases[] = {{0, 3, false, false},    {42010, 1, true, false}, {42010, 0, true, false},
               {42010, 2, true, false}, {42010, 3, true, true},  {42010, 2, true, false},
               {42010, 3, true, true},  {0, 3, true, false}};
  for (const Case &c : cases) {
    // The descriptor starts with port 42010 and hold mode 3, then the case overwrites both. The
    // RTCP port and the connection ids keep their values, so port 0 alone marks the line as
    // declined.
    KezMediaSessionDescriptor *remote = descriptor("audio", 42010, kKeyBtoA);
    g_object_set(remote, "rtp-port", c.port, "hold-mode", c.hold_mode, NULL);
    kez_media_session_update_remote_session_descriptor(session, remote);
    g_object_unref(remote);
    // Adds the port and hold mode to any failure reported in this round of the loop.
    SCOPED_TRACE(testing::Message() << "port " << c.port << " hold " << c.hold_mode);
    // The name is made up of session id, media type and label. A count of exactly 1 also shows
    // that repeated updates do not add a second send bin.
    EXPECT_EQ(kez_main_pipeline_count_named_elements(pipeline, "udp_send_bin_300_audio_main"),
              c.send_bin ? 1 : 0);
    // A non-zero grabber type is taken as the sign that the session is sending.
    EXPECT_EQ(kez_media_session_get_grabber_type(session) != 0, c.sending);
  }
  // Datagrams for a third connection, or after close, are dropped without being counted.
  auto received = [&] {
    // Adding both counters lets one comparison catch a datagram counted as either RTP or RTCP.
    gint rtp = 0, rtcp = 0;
    g_object_get(session, "rtp-buffers-received", &rtp, "rtcp-buffers-received", &rtcp, NULL);
    return rtp + rtcp;
  };
  // A bare 12-byte RTP header: 0x80 is version 2 with no padding, extension or contributing
  // sources, and the second byte is payload type 0, PCMU. The remaining ten bytes are
  // zero-initialised.
  guint8 datagram[12] = {0x80, 0x00};
  KezConnectionManagerDataHandler *handler = KEZ_CONNECTION_MANAGER_DATA_HANDLER(session);
  gint before = received();
  // The session's own ids are 42000 for RTP and 42001 for RTCP, so 42005 matches neither and the
  // count must not move.
  kez_connection_manager_data_handler_recv_data(handler, 42005, datagram, sizeof datagram);
  EXPECT_EQ(received(), before);
  kez_connection_manager_data_handler_recv_data(handler, 42000, datagram, sizeof datagram);
  EXPECT_EQ(received(), before + 1);
  kez_media_session_close(session);
  // The second close checks that closing twice is harmless.
  kez_media_session_close(session);
  kez_connection_manager_data_handler_recv_data(handler, 42000, datagram, sizeof datagram);
  EXPECT_EQ(received(), before + 1);
  // The pattern covers each UDP bin named for session 300, including the send bin counted above,
  // so close must have taken them out of the pipeline.
  EXPECT_EQ(kez_main_pipeline_count_named_elements(pipeline, "udp_*_bin_300_*"), 0);
  g_object_unref(session);
  g_object_unref(local);
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(loop);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

} // namespace

// The call's far-end mute report, standing in for the conference.
extern "C" void kez_conference_on_media_session_farend_mute(GObject *, const gchar *media_type,
                                                            const gchar *label, gboolean mute)
{
  // Gives lines such as "farend_mute audio/main on", which the mute test compares word for word.
  kez_test_record(std::string("farend_mute ") + media_type + "/" + label + " " +
                  (mute ? "on" : "off"));
}

// The call's media-resilience hub, standing in for the conference: one per call object.
extern "C" KezMediaResilienceControl *kez_conference_get_mrc(GObject *conference)
{
  // The hub is created on the first request and kept as data on the conference object, which owns
  // one reference and drops it when it is finalised. Later calls for that conference find the same
  // hub. The caller gets a reference of its own and must release it.
  gpointer mrc = g_object_get_data(conference, "mrc");
  if (!mrc) {
    mrc = kez_media_resilience_control_new();
    g_object_set_data_full(conference, "mrc", mrc, g_object_unref);
  }
  return KEZ_MEDIA_RESILIENCE_CONTROL(g_object_ref(mrc));
}

namespace
{

TEST(MediaRoad, SdesMuteReportsChangesOnlyAndByeKeepsTheSingleReceiver)
{
  ProtocolThread protocol;
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline =
      kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                            KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  ASSERT_NE(pipeline, nullptr);
  GObject *conference = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  KezMediaSessionDescriptor *local = descriptor("audio", 43000, kKeyAtoB);
  // The session gets no connection manager, because the reports below are handed straight to its
  // RTCP listener interface.
  KezMediaSession *session =
      kez_media_session_new(FALSE, protocol.wrapper, conference, NULL, pipeline, local, 400, NULL);
  // Clears what was recorded up to here, so the comparison below sees just the calls caused by the
  // reports.
  kez_test_calls_clear();
  // Delivers one source description from SSRC 1234 with the given mute text, in the wrapped
  // structure form that the listener takes.
  auto sdes = [&](const char *mute) {
    KezStructureWrapper *w = kez_structure_wrapper_new();
    GstStructure *st = gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING,
                                         "far@example.org", "mute", G_TYPE_STRING, mute, NULL);
    kez_structure_wrapper_set_structure(w, st);
    gst_structure_free(st);
    kez_rtcp_listener_on_sdes_received(KEZ_RTCP_LISTENER(session), w, 1234);
    g_object_unref(w);
  };
  // Five reports hold three changes: the first "on" counts because the session starts unmuted, the
  // repeated "on" and "off" are silent, and the last "on" is a change again. It also leaves the
  // far end muted for the check that follows.
  for (const char *mute : {"on", "on", "off", "off", "on"})
    sdes(mute);
  std::vector<std::string> expected = {"farend_mute audio/main on", "farend_mute audio/main off",
                                       "farend_mute audio/main on"};
  EXPECT_EQ(kez_test_calls(), expected);
  EXPECT_TRUE(kez_media_session_is_farend_mute(session));

  // A single-stream session keeps its one receiver when its source says BYE.
  KezMediaReceiverList *receivers = NULL;
  g_object_get(session, "media-receiver-list", &receivers, NULL);
  // An ASSERT, because the next line reads element 0 and needs the list to have one.
  ASSERT_EQ(kez_media_receiver_list_size(receivers), 1);
  KezMediaReceiver *receiver = kez_media_receiver_list_get_at(receivers, 0);
  // The receiver took on SSRC 1234 from the source descriptions alone, as no RTP was sent in this
  // test.
  EXPECT_TRUE(kez_media_receiver_contains_ssrc(receiver, 1234));
  kez_rtcp_listener_on_bye_received(KEZ_RTCP_LISTENER(session), 1234, FALSE);
  // The BYE removes the SSRC from the receiver but leaves the receiver in the list.
  EXPECT_FALSE(kez_media_receiver_contains_ssrc(receiver, 1234));
  EXPECT_EQ(kez_media_receiver_list_size(receivers), 1);
  g_object_unref(receiver);
  g_object_unref(receivers);

  kez_media_session_close(session);
  g_object_unref(session);
  g_object_unref(local);
  g_object_unref(conference);
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

} // namespace

// The call's stream manager, standing in for the conference: the listener kept on the
// conference object as "stream-manager", if any.
extern "C" GObject *kez_conference_get_stream_manager(GObject *conference)
{
  // Returns a new reference for the caller to release, or NULL if nothing was attached. The type
  // is not checked here, so the caller can be given an object that is no stream listener.
  gpointer manager = g_object_get_data(conference, "stream-manager");
  return manager ? G_OBJECT(g_object_ref(manager)) : NULL;
}

namespace
{

// Records what a media session tells its stream listener.
struct TestStreamListener {
  // GObject needs the parent instance as the first member, so that a pointer to this struct is
  // also a valid GObject pointer. The class struct below follows the same rule.
  GObject parent;
};
struct TestStreamListenerClass {
  GObjectClass parent;
};

// The prefix sets these lines apart from other recorded calls, such as "farend_mute".
void heard(const std::string &line)
{
  kez_test_record("stream " + line);
}

// An empty cname leaves a trailing space in the line, and the test's expected text includes it.
void stream_added(KezStreamListener *, gint id, const gchar *cname)
{
  heard("added " + std::to_string(id) + " " + cname);
}

// The test expects no such line, so a call to this during it would make the comparison fail.
void stream_setup_finished(KezStreamListener *, gint id)
{
  heard("setup-finished " + std::to_string(id));
}

// The name may be null and is then written as "(none)". The cname has no such fallback and must be
// a valid string.
void stream_updated(KezStreamListener *, gint id, const gchar *cname, const gchar *name)
{
  heard("updated " + std::to_string(id) + " " + cname + " " + (name ? name : "(none)"));
}

void stream_removed(KezStreamListener *, gint id)
{
  heard("removed " + std::to_string(id));
}

void stream_listener_iface_init(KezStreamListenerInterface *iface)
{
  iface->on_stream_added = stream_added;
  iface->on_stream_setup_finished = stream_setup_finished;
  iface->on_stream_updated = stream_updated;
  iface->on_stream_removed = stream_removed;
}

GType test_stream_listener_get_type();
G_DEFINE_TYPE_WITH_CODE(TestStreamListener, test_stream_listener, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_stream_listener_get_type(),
                                              stream_listener_iface_init))
void test_stream_listener_class_init(TestStreamListenerClass *) {}
// The listener has no state to set up, but G_DEFINE_TYPE_WITH_CODE declares and refers to both
// init functions by these names, so they must exist even when empty.
void test_stream_listener_init(TestStreamListener *) {}

TEST(MediaRoad, TheStreamListenerHearsOfTheReceivedStream)
{
  ProtocolThread protocol;
  GObject *grabbers = kez_test_grabber_factory_new();
  GObject *renderers = kez_test_renderer_factory_new();
  KezMainPipeline *pipeline =
      kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                            KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
  ASSERT_NE(pipeline, nullptr);
  KezMediaSessionDescriptor *local = descriptor("audio", 44000, kKeyAtoB);
  // A stream manager that is no stream listener is not told anything.
  GObject *odd = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  // A plain GObject that does not implement the listener interface. Its reference passes to odd,
  // which releases it when odd is finalised.
  GObject *manager = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  g_object_set_data_full(odd, "stream-manager", manager, g_object_unref);
  kez_test_calls_clear();
  KezMediaSession *ignored =
      kez_media_session_new(FALSE, protocol.wrapper, odd, NULL, pipeline, local, 500, NULL);
  kez_media_session_close(ignored);
  g_object_unref(ignored);
  // Checked after the close, so it covers creation and removal of the stream alike.
  EXPECT_TRUE(kez_test_calls().empty());

  GObject *conference = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  // The conference owns the listener's only reference held by this test, so the conference has to
  // outlive the session's last notification.
  g_object_set_data_full(conference, "stream-manager",
                         g_object_new(test_stream_listener_get_type(), NULL), g_object_unref);
  KezMediaSession *session =
      kez_media_session_new(FALSE, protocol.wrapper, conference, NULL, pipeline, local, 501, NULL);
  KezMediaReceiverList *receivers = NULL;
  g_object_get(session, "media-receiver-list", &receivers, NULL);
  ASSERT_EQ(kez_media_receiver_list_size(receivers), 1);
  KezMediaReceiver *receiver = kez_media_receiver_list_get_at(receivers, 0);
  // The receiver's id is read from the session and not written as a fixed number, and the expected
  // lines are built from it.
  const std::string id = std::to_string(kez_media_receiver_get_id(receiver));
  g_object_unref(receiver);
  g_object_unref(receivers);

  KezStructureWrapper *w = kez_structure_wrapper_new();
  GstStructure *st = gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING,
                                       "far@example.org", "name", G_TYPE_STRING, "Far End", NULL);
  kez_structure_wrapper_set_structure(w, st);
  gst_structure_free(st);
  kez_rtcp_listener_on_sdes_received(KEZ_RTCP_LISTENER(session), w, 1234);
  g_object_unref(w);
  // The close is what produces the "removed" line, so it comes before the comparison.
  kez_media_session_close(session);
  // The stream is announced when the session is created, before any source description has come,
  // so its cname is still empty. The description then supplies the cname and the name, and the
  // close removes the same id.
  std::vector<std::string> expected = {"stream added " + id + " ",
                                       "stream updated " + id + " far@example.org Far End",
                                       "stream removed " + id};
  EXPECT_EQ(kez_test_calls(), expected);

  g_object_unref(session);
  g_object_unref(local);
  g_object_unref(conference);
  g_object_unref(odd);
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

} // namespace
