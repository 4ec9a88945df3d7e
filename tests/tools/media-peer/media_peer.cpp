// media-peer: one call against a far end in another process: audio RTP/RTCP on L, L+1, video
// on L+2, L+3, floor control on L+4, sent to the same layout from R. Test grabbers feed it
// (audiotestsrc, videotestsrc 640x480 at 30 fps) and counting renderers end it.
//
//   media-peer --local-port L --remote-port R [--remote-host 127.0.0.1] [--audio PCMU|PCMA|none]
//              [--video H264|none] [--srtp-send TEXT] [--srtp-recv TEXT] [--fec N]
//              [--seconds S] [--sdp-out FILE] [--dtmf DIGIT] [--audio-switch SECONDS]
//
// TEXT is the crypto-settings text "SUITE|MKI:0:0|HEX" of key and salt. --dtmf sends one
// RFC 4733 event half-way; --audio-switch moves the audio to the other of PCMU and PCMA after
// that many seconds. After S seconds it closes and prints "sent audio=N video=M" and
// "received audio=N video=M rr=K fec-recovered=F" (frames into encoders, out of decoders).
// Exit 0 clean, 1 pipeline error, 2 bad arguments.
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kezbuffercounter.h"
#include "kezcodec.h"
#include "kezh264videoparams.h"
#include "kezlogger.h"
#include "kezmainpipeline.h"
#include "kezmediasession.h"
#include "kezmediatool.h"
#include "kezpadprober.h"
#include "kezpipelinedoubles.h"
#include "kezudpconnectionmanager.h"

namespace
{

// The defaults double as "not given". A port of 0 is refused after parsing, an empty key text
// means plain RTP, an empty sdp_out writes no file, and an audio_switch of 0 plans no switch. dtmf
// starts at -1 because 0 is itself a digit that can be sent.
struct Options {
  int local_port = 0, remote_port = 0;
  std::string remote_host = "127.0.0.1";
  std::string audio = "PCMU", video = "H264";
  std::string srtp_send, srtp_recv;
  int fec = 0;
  int seconds = 5;
  std::string sdp_out;
  int dtmf = -1;
  int audio_switch = 0;
};

int usage(const std::string &why)
{
  fprintf(stderr,
          "media-peer: %s\nusage: media-peer --local-port L --remote-port R [--remote-host H] "
          "[--audio PCMU|PCMA|none] [--video H264|none] [--srtp-send TEXT] [--srtp-recv TEXT] "
          "[--fec N] [--seconds S] [--sdp-out FILE] [--dtmf DIGIT] [--audio-switch SECONDS]\n",
          why.c_str());
  return 2;
}

// "SUITE|MKI:0:0|HEX": the suite and the key and salt bytes; FALSE when it is not that.
bool parse_crypto(const std::string &text, std::string *suite, std::vector<guint8> *key)
{
  // The suite ends at the first bar and the hex begins after the last one; what stands between
  // them is not looked at. One bar alone gives first == last and is refused.
  size_t first = text.find('|'), last = text.rfind('|');
  if (first == std::string::npos || first == last)
    return false;
  *suite = text.substr(0, first);
  std::string hex = text.substr(last + 1);
  if (*suite != "AES_CM_128_HMAC_SHA1_80" && *suite != "AES_CM_128_HMAC_SHA1_32" &&
      *suite != "AES_CM_256_HMAC_SHA1_80")
    return false;
  // Sizes in bytes of key plus 14-byte salt: 16 + 14 = 30 for the AES-128 suites, 32 + 14 = 46 for
  // AES-256. At two hex digits a byte, the text must have 60 or 92 digits.
  size_t want = *suite == "AES_CM_256_HMAC_SHA1_80" ? 46 : 30;
  if (hex.size() != 2 * want)
    return false;
  key->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    // g_ascii_xdigit_value gives -1 for a character that is not a hex digit. "1D" becomes 1 << 4 |
    // 13 = 29. A bad digit half-way leaves the bytes before it in key, and suite is already set by
    // then, so both outputs count only when the result is true.
    int hi = g_ascii_xdigit_value(hex[i]), lo = g_ascii_xdigit_value(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    key->push_back((guint8)(hi << 4 | lo));
  }
  return true;
}

// The encoding is a borrowed pointer; the codecs here are built from string literals, which
// outlive the copies made in the vectors.
struct Codec {
  const char *encoding;
  int pt, clock_rate;
};

// Builds one side of a media leg; the caller owns the reference returned. Codecs are added in the
// order given, and the audio switch relies on that order. conn_id goes to RTP and conn_id + 1 to
// RTCP, and main passes the same local port as conn_id for the local and the remote side, so that
// both name the same pair of connections.
KezMediaSessionDescriptor *descriptor(const char *media_type, int rtp_port, int rtcp_port,
                                      int conn_id, const std::string &host, const std::string &key,
                                      const std::vector<Codec> &codecs)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new(media_type, "main");
  g_object_set(d, "rtp-conn-id", conn_id, "rtcp-conn-id", conn_id + 1, "rtp-port", rtp_port,
               "rtcp-port", rtcp_port, "rtp-ip", host.c_str(), "rtcp-ip", host.c_str(),
               "encryption-key", key.c_str(), "hold-mode", 3, NULL);
  for (const Codec &c : codecs) {
    KezCodec *codec = kez_codec_new();
    g_object_set(codec, "encoding-name", c.encoding, "mime-type", c.encoding, "media-type",
                 media_type, "payload-number", c.pt, "clock-rate", c.clock_rate, NULL);
    // H.264 needs its packetization mode stated in the codec. Mode 1 lets a frame be split over
    // several packets, and write_sdp announces the same mode, so the two must change together.
    if (g_str_equal(c.encoding, "H264")) {
      KezH264VideoParams *params = kez_h264_video_params_new();
      g_object_set(params, "packetization-mode", 1, NULL);
      g_object_set(codec, "video-params", params, NULL);
      g_object_unref(params);
    }
    kez_media_session_descriptor_add_codec(d, codec);
    g_object_unref(codec);
  }
  return d;
}

// The first codec in the list is the preferred one. "PCMU" with both flags gives PCMU 0, PCMA 8,
// TELEPHONE-EVENT 101. Any first other than "PCMU" is taken as PCMA, so a caller must rule out
// "none" beforehand.
std::vector<Codec> audio_codecs(const std::string &first, bool with_other, bool events)
{
  Codec pcmu{"PCMU", 0, 8000}, pcma{"PCMA", 8, 8000};
  std::vector<Codec> codecs{first == "PCMU" ? pcmu : pcma};
  if (with_other)
    codecs.push_back(first == "PCMU" ? pcma : pcmu);
  if (events)
    codecs.push_back({"TELEPHONE-EVENT", 101, 8000});
  return codecs;
}

// SDP carries the key and salt as base64, so the hex is decoded and encoded again: 30 bytes become
// 40 characters. A text that does not parse gives an empty line, but main has already refused such
// a text before write_sdp runs.
std::string crypto_line(const std::string &text)
{
  std::string suite;
  std::vector<guint8> key;
  if (!parse_crypto(text, &suite, &key))
    return "";
  gchar *b64 = g_base64_encode(key.data(), key.size());
  std::string line = "a=crypto:1 " + suite + " inline:" + b64 + "\r\n";
  g_free(b64);
  return line;
}

// An SDP of what this peer sends: where it goes, and with which key.
bool write_sdp(const Options &o)
{
  // The profile and the crypto line both hang on the same test, so RTP/SAVP goes with a key and
  // RTP/AVP without one.
  std::string profile = o.srtp_send.empty() ? "RTP/AVP" : "RTP/SAVP";
  std::string crypto = o.srtp_send.empty() ? "" : crypto_line(o.srtp_send);
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + o.remote_host + "\r\ns=media-peer\r\nc=IN IP4 " +
                    o.remote_host + "\r\nt=0 0\r\n";
  if (o.audio != "none") {
    // These numbers must match the payload types in audio_codecs, since a reader of the SDP maps
    // packets to codecs by them. Only the codec the call starts with is listed, not the one a
    // later switch moves to.
    int pt = o.audio == "PCMU" ? 0 : 8;
    sdp += "m=audio " + std::to_string(o.remote_port) + " " + profile + " " + std::to_string(pt) +
           "\r\na=rtpmap:" + std::to_string(pt) + " " + o.audio + "/8000\r\n" + crypto;
  }
  if (o.video != "none")
    sdp += "m=video " + std::to_string(o.remote_port + 2) + " " + profile +
           " 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n" + crypto;
  GError *error = nullptr;
  // Written whole under a temporary name, then renamed into place.
  if (!g_file_set_contents(o.sdp_out.c_str(), sdp.c_str(), (gssize)sdp.size(), &error)) {
    fprintf(stderr, "media-peer: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

// One RFC 4733 event: the DTMF source starts on the upstream event and stops on the next.
void send_dtmf(KezMediaSession *session, int digit)
{
  // The lookup hands over a reference, which is dropped at the end. Without the element the digit
  // is skipped with a message and the call goes on.
  GstElement *source =
      kez_media_session_get_single_element_by_name(session, "audio_dtmf_event_src");
  if (!source) {
    fprintf(stderr, "media-peer: no DTMF source\n");
    return;
  }
  GstPad *src = gst_element_get_static_pad(source, "src");
  // Start, 250 ms of tone, then stop. The sleep blocks the calling thread, so a step due within
  // that time runs late.
  for (gboolean start : {gboolean(TRUE), gboolean(FALSE)}) {
    GstStructure *s =
        gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "number", G_TYPE_INT, digit,
                          "volume", G_TYPE_INT, 25, "start", G_TYPE_BOOLEAN, start, NULL);
    // An upstream event enters an element through its source pad, hence "src". The call takes
    // ownership of the event, and the event owns the structure, so neither is freed here.
    gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    if (start)
      g_usleep(250 * 1000);
  }
  gst_object_unref(src);
  gst_object_unref(source);
}

// One medium of the call. The three pointers are set together, and a null session marks a medium
// switched off with "none"; counting and teardown test for that.
struct Leg {
  KezMediaSession *session = nullptr;
  KezBufferCounter *encoded = nullptr;
  KezPadProber *prober = nullptr;
};

// Hooks the leg's counter to the sink pad of the encoder now in use, so frames are counted before
// they are encoded. It is called again after the codec switch, when another encoder may be active;
// the counter stays the same, so the total runs over both.
void count_encoder_input(Leg &leg)
{
  GstElement *encoder = kez_media_session_get_active_encoder(leg.session);
  if (encoder) {
    kez_pad_prober_inject_on_element(leg.prober, encoder, "sink");
    gst_object_unref(encoder);
  }
}

} // namespace

int main(int argc, char **argv)
{
  Options o;
  // Arguments come in name and value pairs: the loop steps over the name and the body over the
  // value.
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage("missing value after " + arg);
    std::string value = argv[++i];
    // The upper port bounds leave room for the five-port layout: 65528 ends at 65532 and 65530 at
    // 65534. A known name with a value out of range matches no branch and falls through to the
    // last else, so it is reported like an unknown name.
    long v = 0;
    bool ok = true;
    // RTP on an even port, RTCP on the odd one above it.
    if (arg == "--local-port" && kez_tool_parse_int(value.c_str(), 1024, 65528, &v) && v % 2 == 0)
      o.local_port = (int)v;
    else if (arg == "--remote-port" && kez_tool_parse_int(value.c_str(), 1, 65530, &v))
      o.remote_port = (int)v;
    else if (arg == "--remote-host" && g_hostname_is_ip_address(value.c_str()))
      o.remote_host = value;
    else if (arg == "--audio" && (value == "PCMU" || value == "PCMA" || value == "none"))
      o.audio = value;
    else if (arg == "--video" && (value == "H264" || value == "none"))
      o.video = value;
    else if (arg == "--srtp-send" || arg == "--srtp-recv") {
      std::string suite;
      std::vector<guint8> key;
      // This branch takes any value, so it sets ok itself. The parsed key is thrown away; the text
      // is kept and handed on as it is.
      ok = parse_crypto(value, &suite, &key);
      (arg == "--srtp-send" ? o.srtp_send : o.srtp_recv) = value;
    } else if (arg == "--fec" && kez_tool_parse_int(value.c_str(), 0, 16, &v))
      o.fec = (int)v;
    else if (arg == "--seconds" && kez_tool_parse_int(value.c_str(), 1, 3600, &v))
      o.seconds = (int)v;
    else if (arg == "--sdp-out" && !value.empty())
      o.sdp_out = value;
    else if (arg == "--dtmf" && kez_tool_parse_int(value.c_str(), 0, 15, &v))
      o.dtmf = (int)v;
    else if (arg == "--audio-switch" && kez_tool_parse_int(value.c_str(), 1, 3600, &v))
      o.audio_switch = (int)v;
    else
      ok = false;
    if (!ok)
      return usage("bad argument " + arg + " " + value);
  }
  // The port ranges start above 0, so 0 can only mean the argument was missing.
  if (!o.local_port || !o.remote_port)
    return usage("--local-port and --remote-port are needed");
  // The steps below use legs[0].session without a check, and this test is what guarantees it
  // exists.
  if ((o.dtmf >= 0 || o.audio_switch) && o.audio == "none")
    return usage("--dtmf and --audio-switch need audio");
  if (!o.sdp_out.empty() && !write_sdp(o))
    return 1;

  kez_tool_count_pipeline_errors();
  kez_logger_initialize();
  int exit_code = 0;
  {
    // Declared first in the block, so it is destroyed last, after the sessions, counters and
    // pipeline that were given its wrapper have been released.
    KezToolProtocolThread protocol;
    if (protocol.started.load() != 1) {
      fprintf(stderr, "media-peer: the protocol runtime did not start\n");
      return 1;
    }
    kez_test_grabber_set_video_size(640, 480);
    GObject *grabbers = kez_test_grabber_factory_new();
    GObject *renderers = kez_test_renderer_factory_new();
    KezMainPipeline *pipeline =
        kez_main_pipeline_new(NULL, NULL, KEZ_RENDERER_FACTORY(renderers),
                              KEZ_GRABBER_FACTORY(grabbers), protocol.wrapper, NULL);
    if (!pipeline)
      return 1;
    auto *udp = KEZ_CONNECTION_MANAGER(g_object_new(kez_udp_connection_manager_get_type(), NULL));
    // The whole layout or nothing: the far end sends to these ports.
    std::vector<int> ports = kez_tool_allocate_ports(udp, 1, o.local_port, o.local_port + 6);
    // The allocator may search up to L + 6, so it can come back with ports that are free but
    // shifted. Comparing the first and the fifth catches that: for L = 30000 they must be 30000
    // and 30004.
    if (ports.size() != 5 || ports[0] != o.local_port || ports[4] != o.local_port + 4) {
      fprintf(stderr, "media-peer: the ports %d to %d are not free\n", o.local_port,
              o.local_port + 4);
      kez_connection_manager_free_ports(udp, 1);
      g_object_unref(udp);
      g_object_unref(pipeline);
      g_object_unref(renderers);
      g_object_unref(grabbers);
      return 1;
    }

    // Index 0 is audio and 1 is video throughout, and 2 * index is the port offset of a leg.
    Leg legs[2];
    const char *types[2] = {"audio", "video"};
    bool events = o.dtmf >= 0;
    for (int m = 0; m < 2; m++) {
      if ((m == 0 ? o.audio : o.video) == "none")
        continue;
      // Both sides get the same list. With a switch planned, the other audio codec is in it from
      // the start, so the switch only has to reorder the remote side.
      std::vector<Codec> codecs = m == 0 ? audio_codecs(o.audio, o.audio_switch > 0, events)
                                         : std::vector<Codec>{{"H264", 96, 90000}};
      // The local side carries the key we send with, the remote side the key we receive with. With
      // L = 30000 and R = 30010, video gets 30002 and 30003 here, 30012 and 30013 for the remote,
      // and connection id 30002 in both.
      KezMediaSessionDescriptor *local = descriptor(types[m], ports[2 * m], ports[2 * m + 1],
                                                    ports[2 * m], "127.0.0.1", o.srtp_send, codecs);
      KezMediaSessionDescriptor *remote =
          descriptor(types[m], o.remote_port + 2 * m, o.remote_port + 2 * m + 1, ports[2 * m],
                     o.remote_host, o.srtp_recv, codecs);
      Leg &leg = legs[m];
      leg.session =
          kez_media_session_new(FALSE, protocol.wrapper, NULL, udp, pipeline, local, m + 1, NULL);
      KezGrabberDescriptor *grabber = kez_grabber_descriptor_new(m == 0 ? 1 : 2, NULL, 100);
      g_object_set(leg.session, "grabber-descriptor", grabber, NULL);
      g_object_unref(grabber);
      kez_media_session_update_local_session_descriptor(leg.session, local);
      kez_media_session_update_remote_session_descriptor(leg.session, remote);
      // Comes after both descriptors, because they bring the keys.
      kez_media_session_update_srtp_elements(leg.session);
      // FEC is set explicitly either way, so --fec 0 turns it off in both directions. The interval
      // belongs to the encoder alone; the cast matters because g_object_set takes variable
      // arguments and cannot convert them.
      for (const char *name : {"fec_encoder", "fec_decoder"}) {
        GstElement *fec = kez_media_session_get_single_element_by_name(leg.session, name);
        if (fec) {
          g_object_set(fec, "enabled", o.fec > 0, NULL);
          if (o.fec > 0 && g_str_equal(name, "fec_encoder"))
            g_object_set(fec, "max-interval", (guint)o.fec, NULL);
          gst_object_unref(fec);
        }
      }
      leg.encoded = kez_buffer_counter_new(protocol.wrapper);
      leg.prober = kez_pad_prober_new(KEZ_DATA_HANDLER(leg.encoded));
      count_encoder_input(leg);
      g_object_unref(local);
      g_object_unref(remote);
    }

    // Keys and codecs are in place: a far end may start sending now.
    fprintf(stderr, "media-peer: ready\n");
    fflush(stderr);

    // Events and the codec switch at their times; the rest of the call just runs.
    gint64 start = g_get_monotonic_time();
    // Times count from the start of the call, not from the previous step, so time spent in one
    // step does not push back the next. A moment already past returns at once; without that test
    // the negative difference would turn into a huge unsigned sleep.
    auto wait_until = [&](double seconds) {
      gint64 at = start + (gint64)(seconds * G_USEC_PER_SEC);
      gint64 now = g_get_monotonic_time();
      if (at > now)
        g_usleep((gulong)(at - now));
    };
    struct Step {
      double at;
      int what; // 0 DTMF, 1 switch
    };
    // With --seconds 5 --audio-switch 2 --dtmf 5 the switch runs at 2.0 and the digit at 2.5. A
    // switch at or after the end of the call is left out. Steps at equal times have no fixed
    // order, as std::sort is not stable.
    std::vector<Step> steps;
    if (o.dtmf >= 0)
      steps.push_back({o.seconds / 2.0, 0});
    if (o.audio_switch && o.audio_switch < o.seconds)
      steps.push_back({(double)o.audio_switch, 1});
    std::sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.at < b.at; });
    for (const Step &step : steps) {
      wait_until(step.at);
      if (step.what == 0) {
        send_dtmf(legs[0].session, o.dtmf);
      } else {
        // The far end now takes the other codec first: the sender switches to it.
        std::string other = o.audio == "PCMU" ? "PCMA" : "PCMU";
        // Ports, connection and key are repeated unchanged; the codec order is the sole
        // difference. From PCMU the list becomes PCMA, PCMU, plus the events if a digit is to be
        // sent.
        KezMediaSessionDescriptor *remote =
            descriptor("audio", o.remote_port, o.remote_port + 1, ports[0], o.remote_host,
                       o.srtp_recv, audio_codecs(other, true, events));
        kez_media_session_update_remote_session_descriptor(legs[0].session, remote);
        g_object_unref(remote);
        count_encoder_input(legs[0]);
      }
    }
    wait_until(o.seconds);

    // The test sources stop, and what is on its way arrives before anything is counted.
    GstPipeline *gst_pipeline = kez_main_pipeline_get_pipeline(pipeline);
    GstIterator *it = gst_bin_iterate_sources(GST_BIN(gst_pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement *source = GST_ELEMENT(g_value_get_object(&item));
      const gchar *name = GST_ELEMENT_NAME(source);
      // Sources with other names are left running, so that receiving does not stop along with
      // sending.
      if (g_str_has_prefix(name, "microphone_src") || g_str_has_prefix(name, "camera_src"))
        gst_element_set_state(source, GST_STATE_PAUSED);
      // Drops the reference to this element so that the value can take the next one.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(gst_pipeline);
    g_usleep(G_USEC_PER_SEC / 2);

    // A leg that is off counts as 0, so the output lines keep both fields whatever media were
    // chosen.
    auto sent = [](Leg &l) {
      return l.encoded ? kez_tool_int_property(l.encoded, "buffer-count") : 0;
    };
    auto received = [](Leg &l) { return l.session ? kez_tool_decoded(l.session) : 0; };
    int rr = 0;
    guint recovered = 0;
    // Both figures are sums over the legs, and they are read here while the sessions are still
    // open.
    for (Leg &l : legs)
      if (l.session) {
        rr += kez_tool_int_property(l.session, "rtcp-buffers-received");
        recovered += kez_tool_recovered(l.session);
      }
    printf("sent audio=%d video=%d\n", sent(legs[0]), sent(legs[1]));
    printf("received audio=%d video=%d rr=%d fec-recovered=%u\n", received(legs[0]),
           received(legs[1]), rr, recovered);
    // Teardown runs in two passes. Probes and sessions are closed first, then the pipeline;
    // references are dropped only after the final state has been read.
    for (Leg &l : legs)
      if (l.session) {
        kez_pad_prober_close(l.prober);
        kez_media_session_close(l.session);
      }
    kez_main_pipeline_close(pipeline);
    gst_pipeline = kez_main_pipeline_get_pipeline(pipeline);
    GstState state = GST_STATE_VOID_PENDING;
    // A timeout of 0 asks for the state without waiting, so the close must already have brought
    // the pipeline down to NULL. Anything else, or an error counted during the call, makes the
    // exit code 1, though the counts have been printed by then.
    gst_element_get_state(GST_ELEMENT(gst_pipeline), &state, NULL, 0);
    gst_object_unref(gst_pipeline);
    if (state != GST_STATE_NULL || kez_tool_pipeline_errors() > 0)
      exit_code = 1;
    for (Leg &l : legs)
      if (l.session) {
        g_object_unref(l.prober);
        g_object_unref(l.encoded);
        g_object_unref(l.session);
      }
    g_object_unref(pipeline);
    // The 1 is the same id the ports were allocated under.
    kez_connection_manager_free_ports(udp, 1);
    // The handler closes the sockets and lets go of the data handlers on the protocol thread.
    g_usleep(G_USEC_PER_SEC / 5);
    g_object_unref(udp);
    g_object_unref(renderers);
    g_object_unref(grabbers);
  }
  fflush(stdout);
  return exit_code;
}
