// media-loop: two calls in one process, each with a PCMU and an H.264 media session, joined
// over loopback UDP by the connection handler's media ports; test grabbers feed them and
// counting renderers end them.
//
//   media-loop [--seconds N] [--srtp none|AES_CM_128_HMAC_SHA1_80|AES_CM_128_HMAC_SHA1_32|
//              AES_CM_256_HMAC_SHA1_80] [--fec 0..16] [--loss 0..100] [--seed S]
//              [--relinks N] [--audio-switch S]
//
// --relinks gives every renderer back and asks for it again N times while streaming;
// --audio-switch offers PCMA beside PCMU and moves both calls to it after S seconds.
// Prints per direction the frames into the encoders and out of the decoders, the packets the
// FEC decoder recovered and the RTCP packets received, then whether each call said BYE, then
// the threads of the process at its start and once everything is released.
// Exit 0 when both calls ran and reached NULL, 1 on pipeline errors, 2 on bad arguments.
#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "kezbuffercounter.h"
#include "kezcodec.h"
#include "kezlogger.h"
#include "kezlossyconnectionmanager.h"
#include "kezmainpipeline.h"
#include "kezmediaendpoint.h"
#include "kezmediasession.h"
#include "kezpadprober.h"
#include "kezpipelinedoubles.h"
#include "kezmediatool.h"
#include "media_loop_keys.h"

namespace
{

struct Options {
  int seconds = 5;
  std::string srtp = "none";
  int fec = 0;
  int loss = 0;
  guint32 seed = 1;
  int relinks = 0;      // renderer unlink/relink rounds while streaming
  int audio_switch = 0; // seconds into the call when the audio moves from PCMU to PCMA
};

int usage(const char *why)
{
  fprintf(stderr,
          "media-loop: %s\nusage: media-loop [--seconds N] [--srtp none|AES_CM_128_HMAC_SHA1_80|"
          "AES_CM_128_HMAC_SHA1_32|AES_CM_256_HMAC_SHA1_80] [--fec 0..16] [--loss 0..100] "
          "[--seed S] [--relinks N] [--audio-switch S]\n",
          why);
  return 2;
}

// The connection handler's connection ids are its port numbers.
// Audio offers PCMA after PCMU when @pcma; @pcma_first turns the order round.
KezMediaSessionDescriptor *descriptor(const char *media_type, int rtp_port, int rtcp_port,
                                      const std::string &key, bool pcma = false,
                                      bool pcma_first = false)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, "main");
  g_object_set(d, "rtp-conn-id", rtp_port, "rtcp-conn-id", rtcp_port, "rtp-port", rtp_port,
               "rtcp-port", rtcp_port, "rtp-ip", "127.0.0.1", "rtcp-ip", "127.0.0.1",
               "encryption-key", key.c_str(), "hold-mode", 3, NULL);
  bool audio = g_str_equal(media_type, "audio");
  struct {
    const char *name;
    int pt, rate;
  } codecs[2] = {{audio ? "PCMU" : "H264", audio ? 0 : 96, audio ? 8000 : 90000},
                 {"PCMA", 8, 8000}};
  if (pcma_first)
    std::swap(codecs[0], codecs[1]);
  for (int i = 0; i < (audio && pcma ? 2 : 1); i++) {
    KezCodec *codec = kez_codec_new();
    g_object_set(codec, "encoding-name", codecs[i].name, "mime-type", codecs[i].name, "media-type",
                 media_type, "payload-number", codecs[i].pt, "clock-rate", codecs[i].rate, NULL);
    kez_media_session_descriptor_add_codec(d, codec);
    g_object_unref(codec);
  }
  return d;
}

// One media session of one call, with the counter of the frames entering its encoders.
struct Leg {
  KezMediaSession *session = nullptr;
  KezBufferCounter *encoded = nullptr;
  KezPadProber *prober = nullptr;
};

// The renderers the factory has made so far.
int renderers_added()
{
  int added = 0;
  for (const std::string &call : kez_test_calls())
    added += call.rfind("renderer add ", 0) == 0;
  return added;
}

// TRUE when no receiver of the calls waits for a renderer pad.
bool renderers_arrived(Leg (&legs)[2][2])
{
  bool arrived = true;
  for (auto &call : legs)
    for (Leg &leg : call) {
      KezMediaReceiverList *list = NULL;
      g_object_get(leg.session, "media-receiver-list", &list, NULL);
      for (gint i = 0; list && i < kez_media_receiver_list_size(list); i++) {
        KezMediaReceiver *r = kez_media_receiver_list_get_at(list, i);
        gboolean pending = FALSE;
        g_object_get(r, "pending-renderer-sinkpad-request", &pending, NULL);
        arrived = arrived && !pending;
        g_object_unref(r);
      }
      if (list)
        g_object_unref(list);
    }
  return arrived;
}

// The call runs for its seconds: the renderers of every receiver are given back and asked
// for again @relinks times, spread over the call, and the audio moves to PCMA at its time.
void run_call(const Options &o, Leg (&legs)[2][2], const std::vector<int> (&ports)[2],
              const std::array<std::string, 4> &keys)
{
  const gint64 start = g_get_monotonic_time();
  const gint64 end = start + (gint64)o.seconds * G_USEC_PER_SEC;
  // Relinks from the first second to the last but one.
  const gint64 span = MAX((gint64)(o.seconds - 2), (gint64)1) * G_USEC_PER_SEC;
  bool switched = o.audio_switch == 0;
  for (int round = 0; round < o.relinks || !switched;) {
    gint64 relink_at = start + G_USEC_PER_SEC + span * round / MAX(o.relinks, 1);
    gint64 switch_at = start + (gint64)o.audio_switch * G_USEC_PER_SEC;
    bool relink_next = round < o.relinks && (switched || relink_at <= switch_at);
    gint64 at = relink_next ? relink_at : switch_at;
    gint64 now = g_get_monotonic_time();
    // Every relink round runs, late ones too; a switch after the end does not.
    if (at >= end && !relink_next)
      break;
    if (at > now)
      g_usleep((gulong)(at - now));
    if (relink_next) {
      // The first round waits for the first renderer of every receiver.
      for (int wait = 0; round == 0 && wait < 1000 && renderers_added() < 4; wait++)
        g_usleep(5000);
      for (auto &call : legs)
        for (Leg &leg : call) {
          kez_media_session_maybe_unlink_renderer(leg.session);
          kez_media_session_maybe_link_renderer(leg.session);
        }
      // The new renderers arrive from the pipeline's dispatcher before the next round.
      for (int wait = 0; wait < 400 && !renderers_arrived(legs); wait++)
        g_usleep(5000);
      round++;
    } else {
      // Each far end now takes PCMA first: both senders switch to it.
      for (int c = 0; c < 2; c++) {
        KezMediaSessionDescriptor *remote =
            descriptor("audio", ports[1 - c][0], ports[1 - c][1], keys[1 - c], true, true);
        kez_media_session_update_remote_session_descriptor(legs[c][0].session, remote);
        g_object_unref(remote);
        GstElement *encoder = kez_media_session_get_active_encoder(legs[c][0].session);
        if (encoder) {
          kez_pad_prober_inject_on_element(legs[c][0].prober, encoder, "sink");
          gst_object_unref(encoder);
        }
      }
      switched = true;
    }
  }
  gint64 now = g_get_monotonic_time();
  if (end > now)
    g_usleep((gulong)(end - now));
}

// Threads of this process, as the kernel lists them; their names after @names.
int thread_count(std::string *names = nullptr)
{
  int n = 0;
  if (GDir *tasks = g_dir_open("/proc/self/task", 0, NULL)) {
    while (const gchar *task = g_dir_read_name(tasks)) {
      n++;
      gchar *path = g_strdup_printf("/proc/self/task/%s/comm", task), *name = NULL;
      if (names && g_file_get_contents(path, &name, NULL, NULL))
        *names += std::string(" ") + g_strstrip(name);
      g_free(name);
      g_free(path);
    }
    g_dir_close(tasks);
  }
  return n;
}

} // namespace

int main(int argc, char **argv)
{
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage(("missing value after " + arg).c_str());
    const char *value = argv[++i];
    long v = 0;
    if (arg == "--seconds" && kez_tool_parse_int(value, 1, 3600, &v))
      o.seconds = (int)v;
    else if (arg == "--srtp" &&
             (g_str_equal(value, "none") || g_str_equal(value, "AES_CM_128_HMAC_SHA1_80") ||
              g_str_equal(value, "AES_CM_128_HMAC_SHA1_32") ||
              g_str_equal(value, "AES_CM_256_HMAC_SHA1_80")))
      o.srtp = value;
    else if (arg == "--fec" && kez_tool_parse_int(value, 0, 16, &v))
      o.fec = (int)v;
    else if (arg == "--loss" && kez_tool_parse_int(value, 0, 100, &v))
      o.loss = (int)v;
    else if (arg == "--seed" && kez_tool_parse_int(value, 0, G_MAXUINT32, &v))
      o.seed = (guint32)v;
    else if (arg == "--relinks" && kez_tool_parse_int(value, 0, 1000, &v))
      o.relinks = (int)v;
    else if (arg == "--audio-switch" && kez_tool_parse_int(value, 1, 3600, &v))
      o.audio_switch = (int)v;
    else
      return usage(("bad argument " + arg + " " + value).c_str());
  }

  const int threads_at_start = thread_count();
  kez_tool_count_pipeline_errors();
  kez_logger_initialize();
  int exit_code = 0;
  {
    KezToolProtocolThread protocol;
    if (protocol.started.load() != 1) {
      fprintf(stderr, "media-loop: the protocol runtime did not start\n");
      return 1;
    }
    GObject *grabbers = kez_test_grabber_factory_new();
    GObject *renderers = kez_test_renderer_factory_new();
    KezMainPipeline *pipeline =
        kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                              KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
    if (!pipeline)
      return 1;
    KezConnectionManager *udp = kez_test_lossy_connection_manager_new();
    kez_test_lossy_set_loss(udp, o.loss, o.seed);
    // ports[call]: audio RTP, audio RTCP, video RTP, video RTCP, then one more.
    std::vector<int> ports[2] = {kez_tool_allocate_ports(udp, 1, 20000, 40000),
                                 kez_tool_allocate_ports(udp, 2, 20000, 40000)};
    if (ports[0].empty() || ports[1].empty()) {
      fprintf(stderr, "media-loop: no UDP ports\n");
      kez_connection_manager_free_ports(udp, 1);
      kez_connection_manager_free_ports(udp, 2);
      g_object_unref(udp);
      g_object_unref(pipeline);
      g_object_unref(renderers);
      g_object_unref(grabbers);
      return 1;
    }
    const std::array<std::string, 4> keys = media_loop_keys(o.seed, o.srtp);

    // legs[call][medium]: call 0 is a, call 1 is b; medium 0 audio, 1 video.
    Leg legs[2][2];
    const char *types[2] = {"audio", "video"};
    int session_id = 1;
    for (int m = 0; m < 2; m++) {
      KezMediaSessionDescriptor *local[2];
      for (int c = 0; c < 2; c++)
        local[c] = descriptor(types[m], ports[c][2 * m], ports[c][2 * m + 1], keys[2 * m + c],
                              o.audio_switch > 0);
      for (int c = 0; c < 2; c++)
        legs[c][m].session = kez_media_session_new(FALSE, protocol.wrapper, NULL, udp, pipeline,
                                                   local[c], session_id++, NULL);
      for (int c = 0; c < 2; c++) {
        Leg &leg = legs[c][m];
        KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(m == 0 ? 1 : 2, NULL, 100);
        g_object_set(leg.session, "grabber-descriptor", grabber, NULL);
        g_object_unref(grabber);
        kez_media_session_update_local_session_descriptor(leg.session, local[c]);
        kez_media_session_update_remote_session_descriptor(leg.session, local[1 - c]);
        kez_media_session_update_srtp_elements(leg.session);
        for (const char *name : {"fec_encoder", "fec_decoder"}) {
          GstElement *fec = kez_media_session_get_single_element_by_name(leg.session, name);
          if (fec) {
            // The group size is taken when the encoder is enabled.
            if (o.fec > 0 && g_str_equal(name, "fec_encoder"))
              g_object_set(fec, "max-interval", (guint)o.fec, NULL);
            g_object_set(fec, "enabled", o.fec > 0, NULL);
            gst_object_unref(fec);
          }
        }
        leg.encoded = kez_buffer_counter_new(protocol.wrapper);
        leg.prober = kez_pad_prober_new(KEZ_DATA_HANDLER(leg.encoded));
        GstElement *encoder = kez_media_session_get_active_encoder(leg.session);
        if (encoder) {
          kez_pad_prober_inject_on_element(leg.prober, encoder, "sink");
          // Without the call model nothing turns a receiver's picture-loss report into a key
          // frame; two intra frames a second keep a lossy call's video going.
          if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "intra-period"))
            g_object_set(encoder, "intra-period", 15u, NULL);
          gst_object_unref(encoder);
        }
      }
      g_object_unref(local[0]);
      g_object_unref(local[1]);
    }

    run_call(o, legs, ports, keys);
    // The test sources stop, and what is on its way arrives before anything is counted.
    GstPipeline *gst_pipeline = kez_main_pipeline_get_pipeline(pipeline);
    GstIterator *it = gst_bin_iterate_sources(GST_BIN(gst_pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement *source = GST_ELEMENT(g_value_get_object(&item));
      const gchar *name = GST_ELEMENT_NAME(source);
      if (g_str_has_prefix(name, "microphone_src") || g_str_has_prefix(name, "camera_src"))
        gst_element_set_state(source, GST_STATE_PAUSED);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(gst_pipeline);
    g_usleep(G_USEC_PER_SEC / 2);

    for (int c = 0; c < 2; c++) {
      Leg *from = legs[c], *to = legs[1 - c];
      printf("%s audio-sent=%d audio-received=%d video-sent=%d video-received=%d "
             "fec-recovered=%u rr=%d\n",
             c == 0 ? "a->b" : "b->a", kez_tool_int_property(from[0].encoded, "buffer-count"),
             kez_tool_decoded(to[0].session),
             kez_tool_int_property(from[1].encoded, "buffer-count"),
             kez_tool_decoded(to[1].session),
             kez_tool_recovered(to[0].session) + kez_tool_recovered(to[1].session),
             kez_tool_int_property(from[0].session, "rtcp-buffers-received") +
                 kez_tool_int_property(from[1].session, "rtcp-buffers-received"));
    }
    if (o.relinks) {
      printf("renderers linked=%d partial-frames=%d\n", renderers_added(),
             kez_test_partial_frames());
    }
    if (o.audio_switch) {
      gchar *codec[2];
      for (int c = 0; c < 2; c++)
        codec[c] = kez_media_session_get_active_encoder_name(legs[c][0].session);
      printf("audio-codec a=%s b=%s\n", codec[0] ? codec[0] : "none", codec[1] ? codec[1] : "none");
      g_free(codec[0]);
      g_free(codec[1]);
    }
    for (int c = 0; c < 2; c++)
      for (int m = 0; m < 2; m++) {
        kez_pad_prober_close(legs[c][m].prober);
        kez_media_session_close(legs[c][m].session);
      }
    // A call said BYE when the RTCP of each of its sessions carried one.
    bool bye[2];
    for (int c = 0; c < 2; c++)
      bye[c] =
          kez_test_lossy_bye_seen(udp, ports[c][1]) && kez_test_lossy_bye_seen(udp, ports[c][3]);
    printf("bye a=%d b=%d\n", bye[0] ? 1 : 0, bye[1] ? 1 : 0);

    kez_main_pipeline_close(pipeline);
    gst_pipeline = kez_main_pipeline_get_pipeline(pipeline);
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(GST_ELEMENT(gst_pipeline), &state, NULL, 0);
    gst_object_unref(gst_pipeline);
    if (state != GST_STATE_NULL || kez_tool_pipeline_errors() > 0)
      exit_code = 1;
    for (int c = 0; c < 2; c++)
      for (int m = 0; m < 2; m++) {
        g_object_unref(legs[c][m].prober);
        g_object_unref(legs[c][m].encoded);
        g_object_unref(legs[c][m].session);
      }
    g_object_unref(pipeline);
    kez_connection_manager_free_ports(udp, 1);
    kez_connection_manager_free_ports(udp, 2);
    // The handler closes the sockets and lets go of the data handlers on the protocol thread.
    g_usleep(G_USEC_PER_SEC / 5);
    g_object_unref(udp);
    g_object_unref(renderers);
    g_object_unref(grabbers);
  }
  // Every streaming thread has ended once GStreamer's task pool is cleaned up; GLib keeps idle
  // pool threads for a while, which ends them now.
  gst_task_cleanup_all();
  int threads_at_end = thread_count();
  for (int i = 0; i < 200 && threads_at_end != threads_at_start; i++) {
    g_thread_pool_stop_unused_threads();
    g_usleep(10 * 1000);
    threads_at_end = thread_count();
  }
  if (threads_at_end != threads_at_start) {
    std::string names;
    thread_count(&names);
    fprintf(stderr, "media-loop: threads at the end:%s\n", names.c_str());
  }
  printf("end threads-start=%d threads-end=%d\n", threads_at_start, threads_at_end);
  fflush(stdout);
  return exit_code;
}
