// Two media sessions in the one main pipeline, joined by an in-process connection manager:
// PCMU and H.264 from test grabbers through sender, rtpbin, SRTP, FEC and the UDP elements to
// the other session's receivers and renderers.
#include <thread>

#include "kezcodec.h"
#include "kezlogger.h"
#include "kezloopconnectionmanager.h"
#include "kezmainpipeline.h"
#include "kezmediasession.h"
#include "kezmediatest.h"
#include "kezpipelinedoubles.h"

namespace
{

struct LoggerEnvironment : ::testing::Environment {
  void SetUp() override { kez_logger_initialize(); }
};
::testing::Environment *const logger_env =
    ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// 30 bytes of key and salt, different per direction.
const char *kKeyAtoB = "AES_CM_128_HMAC_SHA1_80|MKI:0:0|"
                       "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D";
const char *kKeyBtoA = "AES_CM_128_HMAC_SHA1_80|MKI:0:0|"
                       "F0E1D2C3B4A5968778695A4B3C2D1E0F101112131415161718191A1B1C1D";

KezMediaSessionDescriptor *descriptor(const char *media_type, int base_port, const char *key)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, "main");
  g_object_set(d, "rtp-conn-id", base_port, "rtcp-conn-id", base_port + 1, "rtp-port", base_port,
               "rtcp-port", base_port + 1, "rtp-ip", "127.0.0.1", "rtcp-ip", "127.0.0.1",
               "encryption-key", key, "hold-mode", 3, NULL);
  KezCodec *codec = kez_codec_new();
  bool audio = g_str_equal(media_type, "audio");
  g_object_set(codec, "encoding-name", audio ? "PCMU" : "H264", "mime-type",
               audio ? "PCMU" : "H264", "media-type", media_type, "payload-number", audio ? 0 : 96,
               "clock-rate", audio ? 8000 : 90000, NULL);
  kez_media_session_descriptor_add_codec(d, codec);
  g_object_unref(codec);
  return d;
}

struct ProtocolThread {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  std::thread thread;
  ProtocolThread()
  {
    kez_main_context_wrapper_set_main_context(wrapper, context);
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    while (!g_main_loop_is_running(loop))
      g_usleep(1000);
  }
  ~ProtocolThread()
  {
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
  KezConnectionManager *loop = kez_test_loop_connection_manager_new(protocol.context);

  struct Side {
    KezMediaSession *session;
    const char *media_type;
  };
  std::vector<Side> sides;
  // a->b uses a's key, b->a b's; the ports are the connection ids.
  struct Medium {
    const char *type;
    int a_port, b_port;
    int grabber;
  } media[] = {{"audio", 40000, 40010, 1}, {"video", 40020, 40030, 2}};
  int id = 100;
  for (const Medium &m : media) {
    KezMediaSessionDescriptor *a_local = descriptor(m.type, m.a_port, kKeyAtoB);
    KezMediaSessionDescriptor *b_local = descriptor(m.type, m.b_port, kKeyBtoA);
    KezMediaSession *a =
        kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, a_local, id++, NULL);
    KezMediaSession *b =
        kez_media_session_new(FALSE, protocol.wrapper, NULL, loop, pipeline, b_local, id++, NULL);
    for (auto [self, local, remote] :
         {std::tuple{a, a_local, b_local}, std::tuple{b, b_local, a_local}}) {
      KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(m.grabber, NULL, 100);
      g_object_set(self, "grabber-descriptor", grabber, NULL);
      g_object_unref(grabber);
      kez_media_session_update_local_session_descriptor(self, local);
      kez_media_session_update_remote_session_descriptor(self, remote);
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
  for (Side &s : sides) {
    gint sent = 0, rtp_in = 0, session_id = 0;
    g_object_get(s.session, "rtp-buffers-sent", &sent, "rtp-buffers-received", &rtp_in,
                 "session-id", &session_id, NULL);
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
    EXPECT_GT(sent, 0) << s.media_type;
    gchar *encoder = kez_media_session_get_active_encoder_name(s.session);
    EXPECT_STREQ(encoder, g_str_equal(s.media_type, "audio") ? "PCMU" : "H264");
    g_free(encoder);
  }
  for (Side &s : sides) {
    kez_media_session_close(s.session);
    g_object_unref(s.session);
  }
  kez_main_pipeline_close(pipeline);
  g_object_unref(pipeline);
  g_object_unref(loop);
  g_object_unref(renderers);
  g_object_unref(grabbers);
}

} // namespace
