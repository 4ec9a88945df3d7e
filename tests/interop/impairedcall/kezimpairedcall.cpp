#include "kezimpairedcall.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unistd.h>
#include <thread>

#include <gst/video/video.h>

#include "kamailio.h"
#include "kez_free_port.h"
#include "kez_child_process.h"
#include "kez_test_time.h"
#include "kezautoacceptconferencelistener.h"
#include "kezcallparty.h"
#include "kezconference.h"
#include "kezconferencebin.h"
#include "kezconferencemanager.h"
#include "kezcontact.h"
#include "kezgstutil.h"
#include "kezelementwrapper.h"
#include "kezlogger.h"
#include "kezloginrecorder.h"
#include "kezlogrecord.h"
#include "kezmainpipeline.h"
#include "kezmediasender.h"
#include "kezmediaendpoint.h"
#include "kezpersona.h"
#include "kezpadwrapper.h"
#include "kezpersonafakes.h"
#include "kezpromise.h"
#include "kezrenderer.h"
#include "kezrendererfactory.h"
#include "kezrendererinfo.h"
#include "kezsipfactory.h"
#include "kezstubfactory.h"
#include "kezteststubrenderer.h"
#include "kezvsdebugappender.h"

namespace kezimpair
{
namespace
{

enum Kind {
  VideoSent,
  KeyFrameSent,
  VideoDecoded,
  VideoRendered,
  KeyRequestSent,
  KeyFrameReceived,
  AudioDecoded,
  AudioConcealed,
  AudioPlayed,
  KeyRequestArrived,
  KeyUnitAsked,    // a force-key-unit event upstream of a decoder, which stays in its pipeline
  SequenceStarted, // a key frame sent at a new picture size: a rate change starts a sequence
  // The measuring elements' lines (amount: the mark number; media: the buffer's time stamp in
  // ms) and the far end's buffers as its renderers play them (media: the time stamp in ms).
  AudioMarked,
  VideoMarked,
  AudioDetected,
  VideoDetected,
  AudioShown,
  VideoShown,
  // Where the delay goes, with KEZ_IMPAIRED_STAGES set: buffers out of the encoders and
  // decoders (amount: the time stamp in ms), RTP packets out of the payloaders (amount: SSRC
  // and sequence number, media: the time stamp in ms), at the sender's UDP sink and the
  // receiver's UDP source, and out of the jitter buffers.
  VideoEncoded,
  AudioEncoded,
  VideoPayloaded,
  AudioPayloaded,
  WireSent,
  WireReceived,
  JitterOut,
  VideoDecodedAt,
  AudioDecodedAt,
  // Buffers out of the camera's and the microphone's sources (amount: the time stamp in ms).
  AudioCaptured,
  VideoCaptured,
  // Sound into a send branch without marks (amount: ms of sound).
  AudioUnmarked,
  Kinds
};

// Everything one party's pipeline saw, as (seconds since the impairment began, amount).
class Recorder
{
public:
  // @start_us on the monotonic clock, which both processes of a call share.
  void start(gint64 start_us) { start_us_ = start_us; }
  // Late buffers of a call being torn down are not counted.
  void stop() { start_us_ = 0; }
  void add_at(Kind kind, double t, double amount, double media)
  {
    std::lock_guard lock(mutex_);
    events_[kind].push_back({t, amount, media});
  }
  void write(std::ostream &out)
  {
    std::lock_guard lock(mutex_);
    // Packet keys run to 48 bits, times to the microsecond.
    out.precision(17);
    for (int k = 0; k < Kinds; k++)
      for (const Event &e : events_[k])
        out << "event " << k << " " << e.t << " " << e.amount << " " << e.media << "\n";
  }
  // @media: the buffer's media time in seconds, or -1.
  void add(Kind kind, double amount = 1, double media = -1)
  {
    const gint64 start = start_us_;
    if (!start)
      return;
    std::lock_guard lock(mutex_);
    events_[kind].push_back({(g_get_monotonic_time() - start) / 1e6, amount, media});
  }
  std::vector<Event> events(Kind kind)
  {
    std::lock_guard lock(mutex_);
    return events_[kind];
  }
  // A key frame is many buffers with one time stamp: counted once.
  bool first_of(Kind kind, GstClockTime pts)
  {
    std::lock_guard lock(mutex_);
    return last_pts_[kind] != pts ? (last_pts_[kind] = pts, true) : false;
  }

private:
  std::atomic<gint64> start_us_{0};
  std::mutex mutex_;
  std::vector<Event> events_[Kinds];
  GstClockTime last_pts_[Kinds]{};
};

double media_time(GstBuffer *buffer)
{
  return GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) / 1e9 : -1;
}

double duration_ms(GstBuffer *buffer, double fallback)
{
  return GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) / 1e6 : fallback;
}

// TRUE when the H.264 access unit or NAL unit in @buffer (byte stream or length-prefixed) holds
// an IDR slice.
bool is_idr(GstBuffer *buffer)
{
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
    return false;
  bool idr = false;
  const guint8 *d = map.data;
  const gsize n = map.size;
  const bool annex_b = n >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
  if (annex_b) {
    for (gsize i = 0; i + 3 < n && !idr; i++)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
        idr = (d[i + 3] & 0x1f) == 5;
  } else {
    for (gsize at = 0; at + 4 < n && !idr;) {
      const gsize len =
          gsize(d[at]) << 24 | gsize(d[at + 1]) << 16 | gsize(d[at + 2]) << 8 | d[at + 3];
      idr = (d[at + 4] & 0x1f) == 5;
      at += 4 + len;
    }
  }
  gst_buffer_unmap(buffer, &map);
  return idr;
}

// The media time an audio decoder was last told is missing, [from, to) in nanoseconds: what it
// pushes there is its own concealment, not decoded audio.
struct Gap {
  std::atomic<guint64> from{GST_CLOCK_TIME_NONE}, to{GST_CLOCK_TIME_NONE};
  bool holds(GstClockTime t) const
  {
    return GST_CLOCK_TIME_IS_VALID(t) && GST_CLOCK_TIME_IS_VALID(from.load()) && t >= from &&
           t < to;
  }
};

// What the marks were found in, for who asks (KEZ_IMPAIRED_MARKS names a folder): each party's
// mark and detect logs as the elements wrote them with the start of the measurement on the
// monotonic clock (<user>-start.txt); every picture that reached a video detector as
// <user>-shown-<n>.bin, a record each: its time stamp in ms, when it passed in monotonic us, its
// width and height (three 64-bit words, the size as width << 32 | height) and the 20 rows of
// 160 luma samples where a mark lies; each direction's marks found (<a_to_b|b_to_a>-marks.txt:
// medium, when shown, delay and arrival at the detector, seconds); and each second the
// pipeline's latency and every jitter buffer's offset and latency (ms), what it pushed, gave up
// as lost and dropped as late so far, with the session it serves (<user>-latency.txt); with
// KEZ_IMPAIRED_STAGES, each mark's way through the stages (<a_to_b|b_to_a>-stages.txt: medium,
// when marked, then each stage's time since, ms). Not a figure the tests judge.
const char *marks_folder()
{
  return g_getenv("KEZ_IMPAIRED_MARKS");
}

// Where one party's packets go, for who asks (KEZ_IMPAIRED_PACKETS names a folder): each second
// since the impairment began (negative in the lead-in), what the party sends by kind, and when
// each Vevo feedback record passed the SRTP encoder (sent), the SRTP decoder (received) and
// the video decoder's input; and each second's packets by stream and NAL unit type as sent, as
// received and into the video decoder (<user>-kinds.csv). Not a figure the tests judge.
class PacketLog
{
public:
  enum Point { Plain, Wire, Received, Decoder };
  void start(gint64 start_us) { start_us_ = start_us; }
  void stop() { start_us_ = 0; }
  // @buffer: an RTP or RTCP packet (a NAL unit at Decoder) passing @point.
  void add(Point point, GstBuffer *buffer)
  {
    const gint64 start = start_us_;
    if (!start)
      return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
      return;
    const gint64 now = g_get_monotonic_time();
    const long second = long(std::floor((now - start) / 1e6));
    std::lock_guard lock(mutex_);
    const guint8 *d = map.data;
    const gsize n = map.size;
    if (point == Decoder) {
      gsize at = 0;
      while (at + 1 < n && d[at] == 0)
        at++;
      at = at > 0 && d[at] == 1 ? at + 1 : 0;
      if (at < n)
        kinds_[{second, "d" + std::to_string(d[at] & 0x1f)}]++;
      if (at + 2 < n && (d[at] & 0x1f) == 6 && d[at + 1] == 5)
        feedback_records(point, now, d + at, n - at);
    } else if (n >= 2 && d[1] >= 200 && d[1] <= 206) {
      if (point == Wire)
        counts_[{second, "rtcp"}]++;
    } else if (n >= 12) {
      const guint32 ssrc = GST_READ_UINT32_BE(d + 8);
      gsize at = 12 + 4 * gsize(d[0] & 0x0f);
      if ((d[0] & 0x10) && at + 4 <= n)
        at += 4 + 4 * gsize(GST_READ_UINT16_BE(d + at + 2));
      const int pt = d[1] & 0x7f;
      std::string kind = std::to_string(ssrc) + "/" + std::to_string(pt);
      if (point != Wire && at < n)
        kinds_[{second, (point == Plain ? "p" : "r") + std::to_string(ssrc) + "/" +
                            std::to_string(pt) + "/" + std::to_string(d[at] & 0x1f)}]++;
      if (point == Plain && at < n) {
        // As H.264 would have it: an SEI by its first message's type.
        const int nal = d[at] & 0x1f;
        kind += "/" + std::to_string(nal);
        if (nal == 6 && at + 1 < n)
          kind += "/" + std::to_string(d[at + 1]);
      }
      if (point != Received)
        counts_[{second, (point == Wire ? "w" : "p") + kind}]++;
      if (point != Wire && at + 2 < n && (d[at] & 0x1f) == 6 && d[at + 1] == 5)
        feedback_records(point, now, d + at, n - at);
    }
    gst_buffer_unmap(buffer, &map);
  }
  // Writes <folder>/<user>-packets.csv and <user>-feedback.txt.
  void write(const std::string &folder, const std::string &user)
  {
    std::lock_guard lock(mutex_);
    {
      // Each second's packets by SSRC, payload type and first NAL unit type as this party sent
      // them (p) and received them out of the SRTP decoder (r), and the NAL units into its video
      // decoder (d).
      std::ofstream kinds(folder + "/" + user + "-kinds.csv");
      for (const auto &[key, count] : kinds_)
        kinds << key.first << "," << key.second << "," << count << "\n";
    }
    // The video stream is the one of user-data SEI; a stream's FEC packets carry its SSRC
    // and a payload type of their own.
    std::map<std::string, long> sei;
    std::map<std::string, std::map<std::string, long>> pts;
    for (const auto &[key, count] : counts_) {
      std::vector<std::string> f;
      std::stringstream in(key.second.substr(1));
      for (std::string part; std::getline(in, part, '/');)
        f.push_back(part);
      if (key.second[0] == 'p' && f.size() == 4 && f[2] == "6" && f[3] == "5")
        sei[f[0]] += count;
      if (key.second[0] == 'p' && f.size() >= 2)
        pts[f[0]][f[1]] += count;
    }
    std::ofstream out(folder + "/" + user + "-packets.csv");
    out << "second,audio,audio_fec,video_slices,parameter_sets,sei_feedback,sei_markings,"
           "video_other,video_fec,rtcp,other,total\n";
    std::map<long, std::array<long, 11>> rows;
    for (const auto &[key, count] : counts_) {
      std::array<long, 11> &r = rows[key.first];
      const std::string &k = key.second;
      if (k == "rtcp") {
        r[8] += count;
        r[10] += count;
        continue;
      }
      std::vector<std::string> f;
      std::stringstream in(k.substr(1));
      for (std::string part; std::getline(in, part, '/');)
        f.push_back(part);
      const bool video = sei[f[0]] > 10;
      const bool known = pts.count(f[0]) && pts[f[0]].count(f[1]);
      if (k[0] == 'w') {
        r[10] += count;
        if (!known && pts.count(f[0]))
          r[video ? 7 : 1] += count;
        else if (!known)
          r[9] += count;
        continue;
      }
      if (!video) {
        r[0] += count;
      } else {
        const int nal = f.size() > 2 ? std::atoi(f[2].c_str()) : -1;
        const int sei_type = f.size() > 3 ? std::atoi(f[3].c_str()) : -1;
        r[nal == 1 || nal == 5   ? 2
          : nal == 7 || nal == 8 ? 3
          : sei_type == 5        ? 4
          : sei_type == 7        ? 5
                                 : 6] += count;
      }
    }
    for (const auto &[second, r] : rows) {
      out << second;
      for (long v : r)
        out << "," << v;
      out << "\n";
    }
    std::ofstream(folder + "/" + user + "-feedback.txt") << feedback_.str();
  }

private:
  // The Vevo feedback records of the user-data SEI message at @d (its NAL unit), a line each:
  // the point, when, the record's sequence number, kind and frame number.
  void feedback_records(Point point, gint64 now, const guint8 *d, gsize n)
  {
    gsize at = 2; // NAL header, payload type
    while (at < n && d[at] == 0xff)
      at++;
    at += 1 + 16; // the last size byte, the identifier
    std::vector<guint8> rbsp;
    for (gsize i = at, zeros = 0; i < n; i++) {
      if (zeros >= 2 && d[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = d[i] == 0 ? zeros + 1 : 0;
      rbsp.push_back(d[i]);
    }
    static const char *const names[] = {"sent", "-", "received", "decoder"};
    for (gsize i = 0; i + 12 <= rbsp.size() && (rbsp[i] & 0x1f) == 3;
         i += 4 + 4 * gsize(rbsp[i + 1]))
      feedback_ << names[point] << " " << now / 1000 / 1e3 << " "
                << (rbsp[i + 2] << 8 | rbsp[i + 3]) << " " << int(rbsp[i + 11]) << " "
                << (rbsp[i + 8] << 8 | rbsp[i + 9]) << "\n";
  }
  std::atomic<gint64> start_us_{0};
  std::mutex mutex_;
  std::map<std::pair<long, std::string>, long> counts_;
  std::map<std::pair<long, std::string>, long> kinds_;
  std::ostringstream feedback_ = [] {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    return out;
  }();
};

struct PacketProbe {
  std::shared_ptr<PacketLog> log;
  PacketLog::Point point;
};

GstPadProbeReturn on_packet(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *p = static_cast<PacketProbe *>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    p->log->add(p->point, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); i++)
      p->log->add(p->point, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void add_packet_probe(GstElement *element, const char *pad_name,
                      const std::shared_ptr<PacketLog> &log, PacketLog::Point point)
{
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  if (!pad)
    return;
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_packet,
      new PacketProbe{log, point}, [](gpointer p) { delete static_cast<PacketProbe *>(p); });
  gst_object_unref(pad);
}

// The datagrams one party sends and what they carry: plain RTP before the SRTP encoder, every
// datagram at the UDP sinks (RTCP leaves them in clear).
struct TrafficProbe {
  std::shared_ptr<TrafficLog> log;
  bool plain;
};

GstPadProbeReturn on_traffic(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *p = static_cast<TrafficProbe *>(data);
  const auto add = [p](GstBuffer *buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
      return;
    if (p->plain)
      p->log->plain(map.data, map.size);
    else
      p->log->wire(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    add(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); i++)
      add(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// Every media sender of the process is made with both measuring options on: "ruxaudiomark" in
// its AAC-LD branch, "ruxvideomark" before its video encoders. Nothing in the product sets
// them; a test set-up does, before the call's senders are made.
void switch_on_measuring()
{
  static std::once_flag once;
  std::call_once(once, [] {
    auto *klass = G_OBJECT_CLASS(g_type_class_ref(KEZ_TYPE_MEDIA_SENDER));
    static void (*constructed)(GObject *) = klass->constructed;
    klass->constructed = [](GObject *sender) {
      if (constructed)
        constructed(sender);
      g_object_set(sender, "enable-audio-counter-embed-extract", TRUE,
                   "enable-video-counter-embed-extract", TRUE, NULL);
    };
  });
}

// A mark or detect element and its log: its lines' running times are its clock's less its
// base time, which the offset takes to the monotonic clock both processes share.
struct MeasureLog {
  GstElement *element = nullptr; // a reference
  std::string path;
  Kind kind;
  gint64 offset_us = G_MININT64; // monotonic time less running time, last read
  bool offset_read()
  {
    GstClock *clock = gst_element_get_clock(element);
    if (!clock)
      return false;
    const GstClockTime now = gst_clock_get_time(clock);
    const gint64 mono = g_get_monotonic_time();
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base)
      return false;
    offset_us = mono - gint64((now - base) / 1000);
    return true;
  }
};

// The measuring elements of one party: the senders' marks and the detectors before its
// renderers.
struct Measuring {
  std::string dir, user;
  std::mutex mutex;
  std::vector<MeasureLog> logs; // LOCK: mutex
  int made = 0;                 // LOCK: mutex
  std::atomic<int> shown{0};    // files of pictures shown (KEZ_IMPAIRED_MARKS)

  // The log file of a new element of @kind: "<dir>/<user>-<what>-<n>.log".
  std::string add(GstElement *element, Kind kind)
  {
    static const std::map<Kind, const char *> what = {{AudioMarked, "audiomark"},
                                                      {VideoMarked, "videomark"},
                                                      {AudioDetected, "audiodetect"},
                                                      {VideoDetected, "videodetect"}};
    std::lock_guard lock(mutex);
    MeasureLog log;
    log.element = GST_ELEMENT(gst_object_ref(element));
    log.path = dir + "/" + user + "-" + what.at(kind) + "-" + std::to_string(made++) + ".log";
    log.kind = kind;
    logs.push_back(log);
    return log.path;
  }
  void read_offsets()
  {
    std::lock_guard lock(mutex);
    for (MeasureLog &l : logs)
      l.offset_read();
  }
  // Every line of every log as an event of @recorder, in seconds since @start_us.
  void collect(Recorder &recorder, gint64 start_us)
  {
    read_offsets();
    std::lock_guard lock(mutex);
    if (const char *keep = marks_folder())
      std::ofstream(std::string(keep) + "/" + user + "-start.txt") << start_us << "\n";
    for (const MeasureLog &l : logs) {
      if (l.offset_us == G_MININT64)
        continue;
      if (const char *keep = marks_folder())
        std::ofstream(std::string(keep) + l.path.substr(l.path.rfind('/')))
            << std::ifstream(l.path).rdbuf();
      std::ifstream in(l.path);
      long long value, counter, running_ms, stamp_ms;
      const bool marked = l.kind == AudioMarked || l.kind == VideoMarked;
      while (in >> value >> counter >> running_ms >> stamp_ms) {
        const double at = marked ? mark_sent_ms(running_ms, stamp_ms) : double(running_ms);
        const double t = (at * 1000 + double(l.offset_us - start_us)) / 1e6;
        recorder.add_at(l.kind, t, double(value & 0xffff), double(stamp_ms));
      }
    }
  }
  ~Measuring()
  {
    for (MeasureLog &l : logs)
      gst_object_unref(l.element);
  }
};

// An RTP packet's SSRC and sequence number as one number (exact in a double); -1 for RTCP or
// anything too short.
double packet_key(GstBuffer *buffer)
{
  guint8 h[12];
  if (gst_buffer_extract(buffer, 0, h, sizeof h) != sizeof h || (h[0] >> 6) != 2 ||
      (h[1] >= 200 && h[1] <= 206))
    return -1;
  return double(GST_READ_UINT32_BE(h + 8)) * 65536 + GST_READ_UINT16_BE(h + 2);
}

bool marker_of(GstBuffer *buffer)
{
  guint8 h[2];
  return gst_buffer_extract(buffer, 0, h, 2) == 2 && (h[1] & 0x80);
}

struct StageProbe {
  std::shared_ptr<Recorder> recorder;
  Kind kind;
};

GstPadProbeReturn on_stage(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *p = static_cast<StageProbe *>(data);
  const auto one = [p](GstBuffer *b) {
    const double pts = GST_BUFFER_PTS_IS_VALID(b) ? double(GST_BUFFER_PTS(b) / GST_MSECOND) : -1;
    switch (p->kind) {
    case VideoEncoded:
    case AudioEncoded:
    case VideoDecodedAt:
    case AudioDecodedAt:
    case AudioCaptured:
    case VideoCaptured:
      p->recorder->add(p->kind, pts);
      break;
    default:
      // A payloader's packet that ends its picture (the RTP marker) is told by a quarter ms.
      if (const double key = packet_key(b); key >= 0)
        p->recorder->add(p->kind, key, pts + (p->kind != JitterOut && marker_of(b) ? 0.25 : 0.0));
    }
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    one(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); i++)
      one(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void add_traffic_probe(GstElement *element, const std::shared_ptr<TrafficLog> &log, bool plain)
{
  GstPad *pad = gst_element_get_static_pad(element, "sink");
  if (!pad)
    return;
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_traffic,
      new TrafficProbe{log, plain}, [](gpointer p) { delete static_cast<TrafficProbe *>(p); });
  gst_object_unref(pad);
}

void add_stage_probe(GstElement *element, const char *pad_name,
                     const std::shared_ptr<Recorder> &recorder, Kind kind)
{
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  if (!pad)
    return;
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_stage,
      new StageProbe{recorder, kind}, [](gpointer p) { delete static_cast<StageProbe *>(p); });
  gst_object_unref(pad);
}

struct Probe {
  std::shared_ptr<Recorder> recorder;
  Kind kind;
  std::shared_ptr<std::atomic<long>> frames; // an encoder's, to tell the one in use
  std::shared_ptr<Gap> gap;                  // an audio decoder's
  // An encoder's: set when its output changed size, until the key frame that starts it.
  std::shared_ptr<std::atomic<bool>> new_size;
  int width = 0, height = 0; // the size of the caps last seen on the pad
};

GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *p = static_cast<Probe *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  switch (p->kind) {
  case Kinds: // a plain count
    ++*p->frames;
    break;
  case VideoSent:
    if (p->frames)
      ++*p->frames;
    p->recorder->add(p->kind, 1, media_time(buffer));
    break;
  case VideoDecoded:
    p->recorder->add(p->kind);
    break;
  case AudioUnmarked:
    p->recorder->add(p->kind, duration_ms(buffer, 10));
    break;
  case KeyFrameSent:
  case KeyFrameReceived:
    if (is_idr(buffer) && p->recorder->first_of(p->kind, GST_BUFFER_PTS(buffer))) {
      p->recorder->add(p->kind);
      if (p->new_size && p->new_size->exchange(false))
        p->recorder->add(SequenceStarted);
    }
    break;
  case AudioDecoded:
    // A decoder that conceals by itself pushes its concealment in the gap; that is counted
    // as concealed already.
    if (!p->gap || !p->gap->holds(GST_BUFFER_PTS(buffer)))
      p->recorder->add(AudioDecoded, duration_ms(buffer, 10));
    break;
  default:
    break;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_event(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *p = static_cast<Probe *>(data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (p->kind == KeyRequestSent) {
    // The decoder monitor's "send-pli" leaves as an RTCP PLI (its SIP fast updates are counted
    // at the proxy); a decoder's own force-key-unit event goes no further than the pipeline.
    const GstStructure *s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "GstForceKeyUnit"))
      p->recorder->add(KeyUnitAsked);
    else if (s && (gst_structure_has_name(s, "send-pli") || gst_structure_has_name(s, "rtcp-pli") ||
                   gst_structure_has_name(s, "rtcp-fir")))
      p->recorder->add(p->kind);
  } else if (p->kind == KeyRequestArrived) {
    const GstStructure *s = gst_event_get_structure(event);
    if (s &&
        (gst_structure_has_name(s, "GstForceKeyUnit") || gst_structure_has_name(s, "send-pli") ||
         gst_structure_has_name(s, "rtcp-pli") || gst_structure_has_name(s, "rtcp-fir")))
      p->recorder->add(p->kind);
  } else if (p->kind == KeyFrameSent && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps;
    gst_event_parse_caps(event, &caps);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    if (s && gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
      if (p->width && (w != p->width || h != p->height))
        *p->new_size = true;
      p->width = w, p->height = h;
    }
  } else if (p->kind == AudioConcealed && GST_EVENT_TYPE(event) == GST_EVENT_GAP) {
    GstClockTime ts, duration;
    gst_event_parse_gap(event, &ts, &duration);
    const GstClockTime length = GST_CLOCK_TIME_IS_VALID(duration) ? duration : 20 * GST_MSECOND;
    if (p->gap && GST_CLOCK_TIME_IS_VALID(ts)) {
      p->gap->from = GST_CLOCK_TIME_NONE;
      p->gap->to = ts + length;
      p->gap->from = ts;
    }
    p->recorder->add(AudioConcealed, length / 1e6);
  }
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement *element, const char *pad_name, GstPadProbeType type,
               const std::shared_ptr<Recorder> &r, Kind kind,
               std::shared_ptr<std::atomic<long>> frames = nullptr,
               std::shared_ptr<Gap> gap = nullptr,
               std::shared_ptr<std::atomic<bool>> new_size = nullptr)
{
  GstPad *pad = gst_element_get_static_pad(element, pad_name);
  if (!pad)
    return;
  gst_pad_add_probe(pad, type, (type & GST_PAD_PROBE_TYPE_BUFFER) ? on_buffer : on_event,
                    new Probe{r, kind, frames, gap, new_size},
                    [](gpointer p) { delete static_cast<Probe *>(p); });
  gst_object_unref(pad);
}

bool klass_has(GstElement *e, const char *word)
{
  GstElementFactory *f = gst_element_get_factory(e);
  const gchar *klass = f ? gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS) : NULL;
  return klass && strstr(klass, word);
}

std::string factory_name(GstElement *e)
{
  GstElementFactory *f = gst_element_get_factory(e);
  return f ? GST_OBJECT_NAME(f) : "?";
}

// Renderers of the far end's camera and voice with a detector just before their sink:
// "ruxvideodetect" or "ruxaudiodetect" finds the sender's marks as they reach the renderer, and
// the sink's hand-offs tell when each buffer was played, by its time stamp.
struct DetectingRenderer {
  GObject parent;
  KezRenderer *inner;
  Measuring *measuring;
  std::shared_ptr<Recorder> *recorder;
  bool video;
  GstElement *bin, *detector;
};
struct DetectingRendererClass {
  GObjectClass parent;
};

void on_handoff(GstElement *, GstBuffer *buffer, GstPad *, gpointer data)
{
  auto *r = static_cast<DetectingRenderer *>(data);
  if (GST_BUFFER_PTS_IS_VALID(buffer))
    (*r->recorder)
        ->add(r->video ? VideoShown : AudioShown, 0, double(GST_BUFFER_PTS(buffer) / GST_MSECOND));
}

// Writes the place of the mark of every picture into @detector to the file at @path.
void keep_shown(GstElement *detector, const std::string &path)
{
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    return;
  GstPad *in = gst_element_get_static_pad(detector, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad *pad, GstPadProbeInfo *info, gpointer data) {
        GstVideoInfo video;
        GstCaps *caps = gst_pad_get_current_caps(pad);
        const bool known = caps && gst_video_info_from_caps(&video, caps);
        if (caps)
          gst_caps_unref(caps);
        const int w = known ? GST_VIDEO_INFO_WIDTH(&video) : 0,
                  h = known ? GST_VIDEO_INFO_HEIGHT(&video) : 0;
        GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (w < 160 || h < 20 || !gst_buffer_map(b, &map, GST_MAP_READ))
          return GST_PAD_PROBE_OK;
        const size_t stride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(&video, 0));
        if (map.size >= size_t(h) * stride) {
          const int64_t head[3] = {
              GST_BUFFER_PTS_IS_VALID(b) ? int64_t(GST_BUFFER_PTS(b) / GST_MSECOND) : -1,
              g_get_monotonic_time(), int64_t(w) << 32 | h};
          auto *f = static_cast<std::FILE *>(data);
          std::fwrite(head, sizeof head, 1, f);
          for (int row = h - 20; row < h; row++)
            std::fwrite(map.data + size_t(row) * stride, 1, 160, f);
        }
        gst_buffer_unmap(b, &map);
        return GST_PAD_PROBE_OK;
      },
      file, [](gpointer f) { std::fclose(static_cast<std::FILE *>(f)); });
  gst_object_unref(in);
}

void remove_detector(DetectingRenderer *r)
{
  if (r->detector) {
    stop_element(r->detector);
    if (r->bin)
      gst_bin_remove(GST_BIN(r->bin), r->detector);
    gst_object_unref(r->detector);
    r->detector = NULL;
  }
  g_clear_pointer(&r->bin, gst_object_unref);
}

GType detecting_renderer_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(DetectingRendererClass);
    info.instance_size = sizeof(DetectingRenderer);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        auto *r = reinterpret_cast<DetectingRenderer *>(o);
        g_clear_pointer(&r->detector, gst_object_unref);
        g_clear_pointer(&r->bin, gst_object_unref);
        g_clear_object(&r->inner);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t =
        g_type_register_static(G_TYPE_OBJECT, "KezImpairDetectingRenderer", &info, GTypeFlags(0));
    static const GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezRendererInterface *>(g_iface);
          i->add_play_and_get_sinkpad = [](KezRenderer *self, KezElementWrapper *parent) {
            auto *r = reinterpret_cast<DetectingRenderer *>(self);
            KezPadWrapper *wrapper = kez_renderer_add_play_and_get_sinkpad(r->inner, parent);
            auto *sink_pad =
                wrapper ? static_cast<GstPad *>(kez_pad_wrapper_get_pad(wrapper)) : NULL;
            auto *bin = static_cast<GstElement *>(kez_element_wrapper_get_element(parent));
            GstElement *sink = sink_pad ? gst_pad_get_parent_element(sink_pad) : NULL;
            GstElement *detector =
                bin && sink
                    ? gst_element_factory_make(r->video ? "ruxvideodetect" : "ruxaudiodetect", NULL)
                    : NULL;
            KezPadWrapper *out = wrapper;
            if (detector) {
              gst_object_ref_sink(detector);
              const std::string log =
                  r->measuring->add(detector, r->video ? VideoDetected : AudioDetected);
              g_object_set(detector, "logfile", log.c_str(), NULL);
              if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "signal-handoffs")) {
                g_object_set(sink, "signal-handoffs", TRUE, NULL);
                g_signal_connect_object(sink, "handoff", G_CALLBACK(on_handoff), r,
                                        GConnectFlags(0));
              }
              if (const char *keep = marks_folder(); keep && r->video)
                keep_shown(detector, std::string(keep) + "/" + r->measuring->user + "-shown-" +
                                         std::to_string(r->measuring->shown++) + ".bin");
              lock_and_play_element(detector);
              gst_bin_add(GST_BIN(bin), GST_ELEMENT(gst_object_ref(detector)));
              GstPad *src = gst_element_get_static_pad(detector, "src");
              if (gst_pad_link(src, sink_pad) == GST_PAD_LINK_OK) {
                out = wrap_pad(gst_element_get_static_pad(detector, "sink"));
                g_object_unref(wrapper);
                remove_detector(r); // an earlier branch's, if any
                r->detector = detector;
                r->bin = GST_ELEMENT(gst_object_ref(bin));
              } else {
                g_warning("the %s detector does not link to the renderer",
                          r->video ? "video" : "audio");
                stop_element(detector);
                gst_bin_remove(GST_BIN(bin), detector);
                gst_object_unref(detector);
              }
              gst_object_unref(src);
            }
            if (sink)
              gst_object_unref(sink);
            if (sink_pad)
              gst_object_unref(sink_pad);
            if (bin)
              gst_object_unref(bin);
            return out;
          };
          i->stop = [](KezRenderer *self) {
            auto *r = reinterpret_cast<DetectingRenderer *>(self);
            kez_renderer_stop(r->inner);
            remove_detector(r);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_RENDERER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

struct DetectingFactory {
  GObject parent;
  KezRendererFactory *inner;
  Measuring *measuring;
  std::shared_ptr<Recorder> *recorder;
};
struct DetectingFactoryClass {
  GObjectClass parent;
};

GType detecting_factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(DetectingFactoryClass);
    info.instance_size = sizeof(DetectingFactory);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        g_clear_object(&reinterpret_cast<DetectingFactory *>(o)->inner);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t =
        g_type_register_static(G_TYPE_OBJECT, "KezImpairDetectingFactory", &info, GTypeFlags(0));
    static const GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          auto *i = static_cast<KezRendererFactoryInterface *>(g_iface);
          i->create = [](KezRendererFactory *self, KezRendererInfo *info) -> KezRenderer * {
            auto *f = reinterpret_cast<DetectingFactory *>(self);
            KezRenderer *inner = kez_renderer_factory_create(f->inner, info);
            gint origin = 0, session_type = 0;
            g_object_get(info, "origin", &origin, "session-type", &session_type, NULL);
            const bool video = kez_renderer_info_is_media_type(info, "video");
            // Only the far end's camera and voice carry marks.
            if (!inner || !origin || session_type ||
                !(video || kez_renderer_info_is_media_type(info, "audio")))
              return inner;
            auto *r =
                static_cast<DetectingRenderer *>(g_object_new(detecting_renderer_get_type(), NULL));
            r->inner = inner;
            r->measuring = f->measuring;
            r->recorder = f->recorder;
            r->video = video;
            return KEZ_RENDERER(r);
          };
          i->list_devices = [](KezRendererFactory *self, const gchar *type, const gchar *label) {
            return kez_renderer_factory_list_devices(
                reinterpret_cast<DetectingFactory *>(self)->inner, type, label);
          };
          i->set_media_device = [](KezRendererFactory *self, const gchar *type, const gchar *label,
                                   const gchar *device) {
            kez_renderer_factory_set_media_device(reinterpret_cast<DetectingFactory *>(self)->inner,
                                                  type, label, device);
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_RENDERER_FACTORY, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// The product's log of this process, a line a record, into the file of the call under way:
// a call that does not come up is explained by both parties' logs, not by the test's output.
std::mutex log_mutex;
FILE *log_file = nullptr; // LOCK: log_mutex

GType file_appender_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezImpairFileAppender", &info, GTypeFlags(0));
    static const GInterfaceInfo iface = {[](gpointer g_iface, gpointer) {
                                           static_cast<KezLogAppenderInterface *>(g_iface)->write =
                                               [](KezLogAppender *, KezLogRecord *record) {
                                                 gchar *line = kez_vs_debug_appender_format(record);
                                                 {
                                                   std::lock_guard lock(log_mutex);
                                                   if (log_file) {
                                                     fprintf(log_file, "%.3f %p %s",
                                                             g_get_monotonic_time() / 1e6,
                                                             (void *)g_thread_self(), line);
                                                     fflush(log_file);
                                                   }
                                                 }
                                                 g_free(line);
                                               };
                                         },
                                         NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_LOG_APPENDER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// Sends the product's records to @file (NULL: nowhere) from now on, at the level KEZCALLS_LOG
// asks or info. The appender is added once per process; records come from threads that
// outlive every call.
void log_to(FILE *file)
{
  static std::once_flag added;
  std::call_once(added, [] {
    KezLogger *logger = kez_logger_the_logger();
    if (!logger)
      return;
    auto *appender = KEZ_LOG_APPENDER(g_object_new(file_appender_get_type(), NULL));
    kez_logger_add_appender(logger, appender);
    g_object_unref(appender);
    const std::string wanted = g_getenv("KEZCALLS_LOG") ? g_getenv("KEZCALLS_LOG") : "info";
    const gint level = wanted == "warning"                  ? KEZ_LOG_RECORD_WARNING
                       : wanted == "info" || wanted.empty() ? KEZ_LOG_RECORD_INFO
                                                            : KEZ_LOG_RECORD_DEBUG;
    if (kez_logger_get_default_interest(logger) < level)
      kez_logger_set_default_interest(logger, level);
    g_object_unref(logger);
  });
  std::lock_guard lock(log_mutex);
  if (log_file && log_file != stderr && log_file != file)
    fclose(log_file);
  log_file = file;
}

// What one process of a call measured: its pipeline's records, the counts of its impaired
// sending side and its encoder's rate each second.
struct Side {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::vector<Counts> network;
  std::vector<Counts> lead_in; // the unimpaired seconds before
  std::vector<int> rates;
  std::vector<int> send_rates; // the call's send rate, kbit/s, at the end of each second
  std::vector<int> latencies;  // the jitter buffers' latency, ms, at the end of each second
  // At the end of the measurement: whether the call says it is encrypted, and the SRTP
  // elements of its pipeline, all and those protecting or checking packets.
  int encrypted = 0, srtp_elements = 0, srtp_on = 0;
  long srtp_failures = 0; // authentication failures the decoders counted last
  long srtp_dropped = 0;  // packets into the decoders that did not come out (replays, too old)
  std::string srtp_method;
  Update update;
  std::map<long, Traffic> traffic; // what this party sent, each second (the lead-in's below 0)

  void write(std::ostream &out)
  {
    recorder->write(out);
    for (const auto &[second, t] : traffic)
      out << "traffic " << second << " " << t.to_line() << "\n";
    out << "update " << update.sent << " " << update.answered_after << " " << update.ok << "\n";
    for (const Counts &c : network)
      out << "network " << c.sent << " " << c.lost << " " << c.outage << " " << c.queue << " "
          << c.duplicated << "\n";
    for (const Counts &c : lead_in)
      out << "leadin " << c.sent << "\n";
    for (int r : rates)
      out << "rate " << r << "\n";
    for (int r : send_rates)
      out << "sendrate " << r << "\n";
    for (int l : latencies)
      out << "latency " << l << "\n";
    out << "srtp " << encrypted << " " << srtp_elements << " " << srtp_on << " " << srtp_failures
        << " " << srtp_dropped << " " << (srtp_method.empty() ? "-" : srtp_method) << "\n";
  }
  bool read(std::istream &in)
  {
    std::string line;
    bool done = false;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string what;
      l >> what;
      if (what == "event") {
        int kind = -1;
        double t = 0, amount = 0, media = -1;
        if (l >> kind >> t >> amount >> media && kind >= 0 && kind < Kinds)
          recorder->add_at(Kind(kind), t, amount, media);
      } else if (what == "network") {
        Counts c;
        l >> c.sent >> c.lost >> c.outage >> c.queue >> c.duplicated;
        network.push_back(c);
      } else if (what == "leadin") {
        Counts c;
        l >> c.sent;
        lead_in.push_back(c);
      } else if (what == "rate") {
        int r = 0;
        l >> r;
        rates.push_back(r);
      } else if (what == "sendrate") {
        int r = 0;
        l >> r;
        send_rates.push_back(r);
      } else if (what == "latency") {
        int ms = 0;
        l >> ms;
        latencies.push_back(ms);
      } else if (what == "srtp") {
        l >> encrypted >> srtp_elements >> srtp_on >> srtp_failures >> srtp_dropped >> std::ws;
        std::getline(l, srtp_method);
        if (srtp_method == "-")
          srtp_method.clear();
      } else if (what == "update") {
        l >> update.sent >> update.answered_after >> update.ok;
      } else if (what == "traffic") {
        long second = 0;
        std::string rest;
        Traffic t;
        if (l >> second && std::getline(l, rest) && t.from_line(rest))
          traffic[second] = t;
      } else if (what == "end") {
        done = true;
      }
    }
    return done;
  }
};

// The auto-answering listener, keeping the call it was offered (data "kezimpair-call").
struct Listener {
  KezAutoAcceptConferenceListener parent;
};
struct ListenerClass {
  KezAutoAcceptConferenceListenerClass parent;
};

GType listener_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(ListenerClass);
    info.instance_size = sizeof(Listener);
    info.class_init = [](gpointer klass, gpointer) {
      static_cast<KezConferenceListenerClass *>(klass)->on_incoming_conference =
          [](KezConferenceListener *l, auto c) {
            g_object_set_data_full(G_OBJECT(l), "kezimpair-call", g_object_ref(c), g_object_unref);
            fprintf(stderr, "a call was offered\n");
            auto *parent = static_cast<KezConferenceListenerClass *>(
                g_type_class_peek(KEZ_TYPE_AUTO_ACCEPT_CONFERENCE_LISTENER));
            parent->on_incoming_conference(l, c);
          };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_AUTO_ACCEPT_CONFERENCE_LISTENER,
                                                    "KezImpairListener", &info, GTypeFlags(0)));
  }
  return type;
}

// One signed-in persona over the SIP stack with the simulated back end's camera and
// microphone and counting test renderers, sending through an impaired connection manager.
// A line of @pipeline's latency and of its jitter buffers' offsets and latencies (ms), each with
// the session it serves (its SSRC demuxer's number), appended to the file at @path.
void write_latency(GstElement *pipeline, const std::string &path)
{
  std::ofstream out(path, std::ios::app);
  out << g_get_monotonic_time() / 1e6;
  GstQuery *query = gst_query_new_latency();
  if (gst_element_query(pipeline, query)) {
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(query, &live, &min, &max);
    out << " pipeline " << double(min) / GST_MSECOND;
  }
  gst_query_unref(query);
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory *f = gst_element_get_factory(e);
    if (f && g_str_equal(GST_OBJECT_NAME(f), "rtpjitterbuffer")) {
      gint64 offset = 0;
      guint latency = 0;
      g_object_get(e, "ts-offset", &offset, "latency", &latency, NULL);
      out << " " << GST_OBJECT_NAME(e) << " " << offset / GST_MSECOND << "/" << latency;
      // What it pushed, declared lost and dropped as too late, so far.
      GstStructure *stats = NULL;
      g_object_get(e, "stats", &stats, NULL);
      guint64 pushed = 0, lost = 0, late = 0;
      if (stats) {
        gst_structure_get_uint64(stats, "num-pushed", &pushed);
        gst_structure_get_uint64(stats, "num-lost", &lost);
        gst_structure_get_uint64(stats, "num-late", &late);
        gst_structure_free(stats);
      }
      out << "/" << pushed << "/" << lost << "/" << late;
      GstPad *sink = gst_element_get_static_pad(e, "sink");
      GstPad *peer = sink ? gst_pad_get_peer(sink) : nullptr;
      GstElement *up = peer ? gst_pad_get_parent_element(peer) : nullptr;
      if (up)
        out << "/" << GST_OBJECT_NAME(up);
      for (GstObject *o : {GST_OBJECT(up), GST_OBJECT(peer), GST_OBJECT(sink)})
        if (o)
          gst_object_unref(o);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  out << "\n";
}

struct Party {
  std::string user;
  kez_test::TempDir dir;
  KezSipFactory *sip = nullptr;
  KezStubFactory *stub = nullptr;
  KezConnectionManager *connections = nullptr;
  KezFactory *factory = nullptr;
  KezPersona *persona = nullptr;
  KezLoginListener *login = nullptr;
  KezConferenceListener *listener = nullptr;
  kezcalls::Counter counter;
  Side side;
  std::shared_ptr<Recorder> recorder = side.recorder;
  Measuring measuring;
  std::vector<GstElement *> probed;
  // Shared by the party's encoders: the bin and the encoder inside it see the same key frame.
  std::shared_ptr<std::atomic<bool>> new_size = std::make_shared<std::atomic<bool>>(false);
  std::vector<GstElement *> srtp; // the SRTP encoders and decoders
  // Packets into and out of the SRTP decoders.
  std::shared_ptr<std::atomic<long>> srtp_in = std::make_shared<std::atomic<long>>(0),
                                     srtp_out = std::make_shared<std::atomic<long>>(0);
  std::shared_ptr<PacketLog> packets = std::make_shared<PacketLog>();
  std::shared_ptr<TrafficLog> traffic = std::make_shared<TrafficLog>();
  KezConference *conference = nullptr;
  std::string pattern; // of the camera, when not the default
  // The video encoders with the frames each was given: the busiest is the one in use.
  std::vector<std::pair<GstElement *, std::shared_ptr<std::atomic<long>>>> encoders;

  explicit Party(const std::string &name) : user(name)
  {
    switch_on_measuring();
    measuring.dir = dir.path();
    measuring.user = user;
    sip = kez_sip_factory_new();
    g_object_set(sip, "my-contacts-file", (dir / "contacts.xml").c_str(), "recent-calls-file",
                 (dir / "recent.xml").c_str(), "bitrate-history-file",
                 (dir / "bitrates.xml").c_str(), NULL);
    stub = kez_stub_factory_new(NULL, NULL);
    KezGrabberFactory *grabbers = kez_factory_get_grabber_factory(KEZ_FACTORY(stub));
    kez_factory_set_grabber_factory(KEZ_FACTORY(sip), grabbers);
    g_object_unref(grabbers);
    counter.on_buffer = [this](bool video, int origin, GstBuffer *buffer) {
      if (origin != 2)
        return; // only the far end's camera and voice
      if (video)
        recorder->add(VideoRendered, 1, media_time(buffer));
      else
        recorder->add(AudioPlayed, duration_ms(buffer, 10), media_time(buffer));
    };
    KezTestRendererFactory *test_renderers = kez_test_renderer_factory_new();
    auto *detecting =
        static_cast<DetectingFactory *>(g_object_new(detecting_factory_get_type(), NULL));
    detecting->inner = KEZ_RENDERER_FACTORY(test_renderers);
    detecting->measuring = &measuring;
    detecting->recorder = &recorder;
    KezRendererFactory *renderers =
        kezcalls::counting_renderer_factory_new(KEZ_RENDERER_FACTORY(detecting), &counter);
    g_object_unref(detecting);
    kez_factory_set_renderer_factory(KEZ_FACTORY(sip), renderers);
    g_object_unref(renderers);
    connections = kez_test_impaired_connection_manager_new();
    factory = kezfake::factory_with_connections_new(KEZ_FACTORY(sip), connections);
    persona = kez_persona_new(factory);
    login = kezfake::login_recorder_new();
    g_object_set(persona, "login-listener", login, NULL);
  }
  ~Party()
  {
    for (auto &e : encoders)
      gst_object_unref(e.first);
    for (GstElement *e : srtp)
      gst_object_unref(e);
    for (GstElement *e : probed)
      gst_object_unref(e);
    if (conference)
      g_object_unref(conference);
    kez_persona_close(persona);
    kez_persona_ensure_task_manager_join(persona);
    if (listener)
      g_object_unref(listener);
    g_object_unref(persona);
    g_object_unref(factory);
    kez_sip_factory_close(sip);
    g_object_unref(sip);
    kez_stub_factory_close(stub);
    g_object_unref(stub);
    g_object_unref(connections);
    g_object_unref(login);
  }
  bool sign_in(const std::string &proxy, const std::string &password)
  {
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    g_object_set(boot, "user", user.c_str(), "password", password.c_str(), "domain", "127.0.0.1",
                 "internal-server", proxy.c_str(), "external-server", "", "use-provisioning", FALSE,
                 "register-client", TRUE, "encryption-policy", "ForceTlsForceSrtp",
                 "sip-listening-port", kez_test::free_sip_port(), NULL);
    kez_persona_start(persona, boot);
    g_object_unref(boot);
    if (!kezfake::login_wait(login, "success", kez_test::time_scale() * 60))
      return false;
    KezConferenceManager *manager = kez_persona_get_conference_manager(persona);
    KezDispatcher *dispatcher = NULL;
    g_object_get(manager, "dispatcher", &dispatcher, NULL);
    listener = KEZ_CONFERENCE_LISTENER(g_object_new(listener_get_type(), "conference-manager",
                                                    manager, "dispatcher", dispatcher, NULL));
    if (dispatcher)
      g_object_unref(dispatcher);
    kez_persona_set_conference_listener(persona, listener);
    g_object_unref(manager);
    return true;
  }
  // Probes on the elements of the party's pipeline: its video encoder, its decoders and the
  // concealment of the audio it receives.
  void attach(KezConference *call)
  {
    if (call && !conference)
      conference = KEZ_CONFERENCE(g_object_ref(call));
    if (!conference)
      return;
    KezConferenceBin *bin = kez_conference_get_conference_bin(conference);
    KezMainPipeline *main = bin ? kez_conference_bin_get_main_pipeline(bin) : NULL;
    GstPipeline *pipeline = main ? kez_main_pipeline_get_pipeline(main) : NULL;
    if (bin)
      g_object_unref(bin);
    if (main)
      g_object_unref(main);
    if (!pipeline)
      return;
    if (const char *keep = marks_folder())
      write_latency(GST_ELEMENT(pipeline), std::string(keep) + "/" + user + "-latency.txt");
    const bool dump = g_getenv("KEZ_IMPAIRED_DUMP") != NULL;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    const auto buffers = GST_PAD_PROBE_TYPE_BUFFER;
    const auto upstream = GST_PAD_PROBE_TYPE_EVENT_UPSTREAM;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto *e = GST_ELEMENT(g_value_get_object(&item));
      // Elements made since the last look (a codec or FEC change) are probed too.
      if (std::find(probed.begin(), probed.end(), e) != probed.end()) {
        g_value_reset(&item);
        continue;
      }
      probed.push_back(GST_ELEMENT(gst_object_ref(e)));
      const std::string f = factory_name(e);
      const bool video = klass_has(e, "Video");
      if (f == "ruxsrtpencoder" || f == "ruxsrtpdecoder")
        srtp.push_back(GST_ELEMENT(gst_object_ref(e)));
      if (f == "ruxudpsink" || f == "ruxsrtpencoder")
        add_traffic_probe(e, traffic, f == "ruxsrtpencoder");
      if (g_getenv("KEZ_IMPAIRED_PACKETS")) {
        if (f == "ruxudpsink")
          add_packet_probe(e, "sink", packets, PacketLog::Wire);
        else if (f == "ruxsrtpencoder")
          add_packet_probe(e, "sink", packets, PacketLog::Plain);
        else if (f == "ruxsrtpdecoder")
          add_packet_probe(e, "src", packets, PacketLog::Received);
        else if (klass_has(e, "Decoder") && video)
          add_packet_probe(e, "sink", packets, PacketLog::Decoder);
      }
      if (g_getenv("KEZ_IMPAIRED_STAGES")) {
        const bool decoder = klass_has(e, "Decoder"), encoder = klass_has(e, "Encoder");
        if (f == "aacldenc" || (encoder && video))
          add_stage_probe(e, "src", recorder, video ? VideoEncoded : AudioEncoded);
        else if (f == "aaclddec" || (decoder && video))
          add_stage_probe(e, "src", recorder, video ? VideoDecodedAt : AudioDecodedAt);
        else if (f == "rtph264pay" || f == "rtpaacldpay" || f == "rtpdtmfmux")
          // The DTMF muxer behind the audio payloader numbers the packets anew.
          add_stage_probe(e, "src", recorder, f == "rtph264pay" ? VideoPayloaded : AudioPayloaded);
        else if (f == "ruxudpsink")
          add_stage_probe(e, "sink", recorder, WireSent);
        else if (f == "ruxudpsrc")
          add_stage_probe(e, "src", recorder, WireReceived);
        else if (f == "rtpjitterbuffer")
          add_stage_probe(e, "src", recorder, JitterOut);
        else if (f == "videotestsrc" || f == "audiotestsrc")
          add_stage_probe(e, "src", recorder, f == "videotestsrc" ? VideoCaptured : AudioCaptured);
      }
      if (f == "ruxsrtpdecoder") {
        add_probe(e, "sink", buffers, recorder, Kinds, srtp_in);
        add_probe(e, "src", buffers, recorder, Kinds, srtp_out);
      }
      if (dump)
        fprintf(stderr, "%s: %s (%s)\n", user.c_str(), GST_OBJECT_NAME(e), f.c_str());
      // The senders' marks into logs of the party's own, every picture marked (not every
      // hundredth) for the delay's course within the call.
      // An audio mark is 16 pulses near full scale where the buffer was silent; the decoder
      // spreads a buffer over two, so the rest of the detector's buffer is the microphone's tone,
      // whose peaks must stay below the detector's threshold (0.5) for the pulses to count.
      if (f == "audiotestsrc")
        g_object_set(e, "volume", 0.2, NULL);
      if (f == "ruxvideomark" || f == "ruxaudiomark") {
        const bool v = f == "ruxvideomark";
        if (v)
          g_object_set(e, "mark-all-frames", TRUE, NULL);
        g_object_set(e, "logfile", measuring.add(e, v ? VideoMarked : AudioMarked).c_str(), NULL);
      }
      if (!pattern.empty() && f == "videotestsrc" && g_str_equal(GST_OBJECT_NAME(e), "camera_src"))
        gst_util_set_object_arg(G_OBJECT(e), "pattern", pattern.c_str());
      if (klass_has(e, "Encoder") && video) {
        auto frames = std::make_shared<std::atomic<long>>(0);
        add_probe(e, "sink", buffers, recorder, VideoSent, frames);
        add_probe(e, "src", buffers, recorder, KeyFrameSent, nullptr, nullptr, new_size);
        add_probe(e, "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, recorder, KeyFrameSent, nullptr,
                  nullptr, new_size);
        add_probe(e, "src", upstream, recorder, KeyRequestArrived);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "bitrate"))
          encoders.emplace_back(GST_ELEMENT(gst_object_ref(e)), frames);
      } else if (klass_has(e, "Decoder") && video) {
        add_probe(e, "src", buffers, recorder, VideoDecoded);
        add_probe(e, "sink", buffers, recorder, KeyFrameReceived);
        add_probe(e, "sink", upstream, recorder, KeyRequestSent);
      } else if (klass_has(e, "Audio") && klass_has(e, "Encoder") && f != "aacldenc") {
        // The sender marks its sound in the AAC-LD branch only: what its other audio encoders
        // take goes without marks.
        add_probe(e, "sink", buffers, recorder, AudioUnmarked);
      } else if (klass_has(e, "Audio") &&
                 (klass_has(e, "Decoder") || g_str_has_prefix(GST_OBJECT_NAME(e), "decoder_"))) {
        // What the decoder is told is missing is what the concealment has to make up (the
        // AAC-LD decoder, classed as audio processing, leaves it to the element after it).
        auto gap = std::make_shared<Gap>();
        add_probe(e, "src", buffers, recorder, AudioDecoded, nullptr, gap);
        add_probe(e, "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, recorder, AudioConcealed, nullptr,
                  gap);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(pipeline);
  }
  int bitrate_kbps()
  {
    GstElement *encoder = NULL;
    long most = 0;
    for (auto &e : encoders)
      if (*e.second > most)
        most = *e.second, encoder = e.first;
    if (!encoder)
      return 0;
    guint bitrate = 0;
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate");
    if (spec->value_type == G_TYPE_INT) {
      gint v = 0;
      g_object_get(encoder, "bitrate", &v, NULL);
      bitrate = guint(std::max(v, 0));
    } else if (spec->value_type == G_TYPE_UINT) {
      g_object_get(encoder, "bitrate", &bitrate, NULL);
    }
    // Encoders count in bit/s or kbit/s; anything above 100000 is bit/s.
    return int(bitrate > 100000 ? bitrate / 1000 : bitrate);
  }
};

void sleep_s(double s)
{
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

template <typename F> bool within(double seconds, F done)
{
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(seconds * kez_test::time_scale());
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    sleep_s(0.02);
  }
  return true;
}

// Gaps between the pictures' media times, so that a busy machine's late but complete
// pictures are not taken for a freeze; before the first and after the last picture, the
// wall clock.
std::vector<Freeze> freezes_of(std::vector<Event> pictures, double end)
{
  std::sort(pictures.begin(), pictures.end(), [](auto &x, auto &y) { return x.t < y.t; });
  std::vector<Freeze> out;
  const Event *last = nullptr;
  for (const Event &p : pictures) {
    const double gap = last && last->media >= 0 && p.media >= 0 ? p.media - last->media
                                                                : p.t - (last ? last->t : 0);
    if (gap > 0.2)
      out.push_back({last ? last->t : 0, p.t, gap});
    last = &p;
  }
  const double tail = end - (last ? last->t : 0);
  if (tail > 0.2)
    out.push_back({last ? last->t : 0, end, tail});
  return out;
}

// The runs of media time without played audio over 200 ms; @longest gets the longest run.
std::vector<Freeze> audio_gaps_of(std::vector<Event> played, double &longest)
{
  std::sort(played.begin(), played.end(), [](auto &x, auto &y) { return x.t < y.t; });
  std::vector<Freeze> out;
  longest = 0;
  for (size_t i = 1; i < played.size(); i++) {
    const Event &a = played[i - 1], &b = played[i];
    const double gap = a.media >= 0 && b.media >= 0 ? b.media - (a.media + a.amount / 1000)
                                                    : b.t - a.t - a.amount / 1000;
    longest = std::max(longest, gap);
    if (gap > 0.2)
      out.push_back({a.t, b.t, gap});
  }
  return out;
}

} // namespace

double mark_sent_ms(long long running_ms, long long stamp_ms)
{
  return std::llabs(running_ms - stamp_ms) < 1000 ? double(stamp_ms) : double(running_ms);
}

std::vector<size_t> arrivals_of(const std::vector<double> &sent_at)
{
  // Patience sorting: ends[k] is the finding that ends the best run of k + 1 found so far
  // (the one with the oldest mark), before[i] the finding ahead of i in its run.
  std::vector<size_t> ends, before(sent_at.size(), SIZE_MAX);
  for (size_t i = 0; i < sent_at.size(); i++) {
    if (std::isnan(sent_at[i]))
      continue;
    auto at = std::lower_bound(ends.begin(), ends.end(), sent_at[i],
                               [&](size_t j, double mark) { return sent_at[j] < mark; });
    // The same mark again: the picture shown once more, or read as a mark already found.
    if (at != ends.end() && sent_at[*at] == sent_at[i])
      continue;
    if (at != ends.begin())
      before[i] = *(at - 1);
    if (at == ends.end())
      ends.push_back(i);
    else
      *at = i;
  }
  std::vector<size_t> run;
  for (size_t i = ends.empty() ? SIZE_MAX : ends.back(); i != SIZE_MAX; i = before[i])
    run.push_back(i);
  std::reverse(run.begin(), run.end());
  return run;
}

std::vector<bool> stamps_fit(const std::vector<double> &times, const std::vector<double> &offsets)
{
  constexpr double kWindow = 10, kSame = 20, kFits = 100; // s, ms, ms
  const size_t n = times.size();
  // How many findings near in time share each one's offset, a picture's own among them.
  std::vector<size_t> support(n, 0);
  size_t from = 0, to = 0;
  for (size_t i = 0; i < n; i++) {
    while (times[from] < times[i] - kWindow)
      from++;
    while (to < n && times[to] <= times[i] + kWindow)
      to++;
    if (std::isnan(offsets[i]))
      continue;
    for (size_t j = from; j < to; j++)
      support[i] += std::abs(offsets[j] - offsets[i]) <= kSame;
  }
  std::vector<bool> fits(n, false);
  from = to = 0;
  for (size_t i = 0; i < n; i++) {
    while (times[from] < times[i] - kWindow)
      from++;
    while (to < n && times[to] <= times[i] + kWindow)
      to++;
    if (std::isnan(offsets[i]))
      continue;
    size_t best = i;
    for (size_t j = from; j < to; j++)
      if (support[j] > support[best])
        best = j;
    fits[i] = std::abs(offsets[i] - offsets[best]) <= kFits;
  }
  return fits;
}

Delays delays_of(const std::vector<Event> &marked, const std::vector<Event> &detected,
                 const std::vector<Event> &shown, double seconds)
{
  Delays d;
  // By number, in time order: when each was put in and its buffer's time stamp (ms).
  std::map<long, std::vector<std::pair<double, double>>> marks;
  for (const Event &e : marked) {
    marks[long(e.amount)].push_back({e.t, e.media});
    if (e.t >= 0 && e.t < seconds)
      d.sent++;
  }
  for (auto &[number, times] : marks)
    std::sort(times.begin(), times.end());
  std::map<long, double> played; // time stamp in ms: when first played
  for (const Event &e : shown)
    if (!played.count(long(e.media)) || played[long(e.media)] > e.t)
      played[long(e.media)] = e.t;
  std::vector<Event> found = detected;
  std::sort(found.begin(), found.end(), [](auto &x, auto &y) { return x.t < y.t; });
  std::vector<double> sent_at(found.size(), NAN), times(found.size()), offsets(found.size(), NAN);
  for (size_t i = 0; i < found.size(); i++) {
    const Event &e = found[i];
    times[i] = e.t;
    auto it = marks.find(long(e.amount));
    if (it == marks.end())
      continue;
    // The latest mark of that number before it was found (the clocks read to the millisecond;
    // numbers come round again after 65536 marks, and each new marking element starts at 0).
    const auto &sent = it->second;
    auto after = std::upper_bound(sent.begin(), sent.end(), e.t + 0.002,
                                  [](double t, const auto &mark) { return t < mark.first; });
    if (after != sent.begin() && e.t - (after - 1)->first <= 10) {
      sent_at[i] = (after - 1)->first;
      offsets[i] = e.media - (after - 1)->second;
    }
  }
  const std::vector<bool> fits = stamps_fit(times, offsets);
  for (size_t i = 0; i < found.size(); i++)
    if (!fits[i])
      sent_at[i] = NAN;
  for (size_t i : arrivals_of(sent_at)) {
    const Event &e = found[i];
    auto p = played.find(long(e.media));
    const double at = p != played.end() && p->second >= e.t ? p->second : e.t;
    // Only marks put in within the measurement, as counted above: one from before it carries
    // the call's start into the first second.
    if (sent_at[i] >= 0 && at >= 0 && at < seconds)
      d.marks.push_back({at, at - sent_at[i], e.t - sent_at[i]});
  }
  std::sort(d.marks.begin(), d.marks.end(), [](auto &x, auto &y) { return x.shown < y.shown; });
  return d;
}

namespace
{

// The spans of the measurement that buffers (@buffers: when each was taken, its length as the
// amount in ms) cover, a pause of over half a second ending one.
std::vector<std::pair<double, double>> spans_of(std::vector<Event> buffers, double seconds)
{
  std::sort(buffers.begin(), buffers.end(), [](auto &x, auto &y) { return x.t < y.t; });
  std::vector<std::pair<double, double>> spans;
  for (const Event &e : buffers) {
    const double from = std::max(e.t, 0.0), to = std::min(e.t + e.amount / 1000, seconds);
    if (from >= to)
      continue;
    if (!spans.empty() && from <= spans.back().second + 0.5)
      spans.back().second = std::max(spans.back().second, to);
    else
      spans.push_back({from, to});
  }
  return spans;
}

double median_of(std::vector<double> v)
{
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

LipSync lip_sync_of(const Delays &audio, const Delays &video)
{
  LipSync l;
  std::map<long, std::vector<double>> by_second;
  std::vector<double> all;
  for (const auto &a : audio.marks) {
    std::vector<double> near;
    for (const auto &v : video.marks)
      if (std::abs(v.shown - a.shown) <= 0.5)
        near.push_back(v.delay);
    if (near.empty())
      continue;
    const double lip = a.delay - median_of(near);
    l.at.emplace_back(a.shown, lip);
    all.push_back(lip);
    by_second[long(a.shown)].push_back(lip);
  }
  l.median = median_of(all);
  for (const auto &[second, lips] : by_second) {
    const double m = median_of(lips);
    if (std::isnan(l.most_ahead) || m < l.most_ahead)
      l.most_ahead = m;
    if (std::isnan(l.most_behind) || m > l.most_behind)
      l.most_behind = m;
  }
  return l;
}

// Where the delay of one medium goes, from the stage probes (KEZ_IMPAIRED_STAGES): for each
// mark, when its buffer left the encoder, its last packet left the payloader, the sender's UDP
// sink, reached the receiver's UDP source and left its jitter buffer, when the decoder gave
// it out and when the renderer played it; the medians of each step. Empty without the probes.
std::string stages_of(const Side &from, const Side &to, bool video, double seconds,
                      std::string *each = nullptr)
{
  Recorder &a = *from.recorder, &b = *to.recorder;
  const auto by_amount = [](const std::vector<Event> &events) {
    std::map<long, double> first;
    for (const Event &e : events)
      if (!first.count(long(e.amount)) || first[long(e.amount)] > e.t)
        first[long(e.amount)] = e.t;
    return first;
  };
  const auto encoded = by_amount(a.events(video ? VideoEncoded : AudioEncoded));
  const auto decoded = by_amount(b.events(video ? VideoDecodedAt : AudioDecodedAt));
  const auto sent = by_amount(a.events(WireSent)), received = by_amount(b.events(WireReceived)),
             jitter_out = by_amount(b.events(JitterOut));
  std::map<long, std::vector<double>> packets;         // the payloaders' packets by time stamp
  std::map<double, std::pair<double, long>> payloaded; // key: (when, time stamp)
  for (const Event &e : a.events(video ? VideoPayloaded : AudioPayloaded)) {
    packets[long(e.media)].push_back(e.amount);
    if (!payloaded.count(e.amount) || payloaded[e.amount].first > e.t)
      payloaded[e.amount] = {e.t, long(e.media)};
  }
  std::map<double, long> stamp_out; // the receiver's time stamp of a packet
  for (const Event &e : b.events(JitterOut))
    stamp_out.emplace(e.amount, long(e.media));
  std::map<long, double> shown;
  for (const Event &e : b.events(video ? VideoShown : AudioShown))
    if (!shown.count(long(e.media)) || shown[long(e.media)] > e.t)
      shown[long(e.media)] = e.t;
  const auto captured = by_amount(a.events(video ? VideoCaptured : AudioCaptured));
  std::set<double> ends; // the packets that end a picture
  for (const Event &e : a.events(video ? VideoPayloaded : AudioPayloaded))
    if (e.media - std::floor(e.media) > 0.1)
      ends.insert(e.amount);
  if (encoded.empty() || sent.empty() || received.empty())
    return "";
  static const char *const names[] = {"capture (time stamp to the source's output)",
                                      "source's output to encoder output",
                                      "packetiser",
                                      "sending",
                                      "network",
                                      "jitter buffer",
                                      "depayloader, decoder and renderer"};
  std::vector<double> steps[7], totals;
  for (const Event &m : a.events(video ? VideoMarked : AudioMarked)) {
    if (m.t < 0 || m.t >= seconds)
      continue;
    const long pts = long(m.media);
    // The encoder's output holding the marked buffer: its time stamp, or (audio, whose frames
    // are longer than the marker's buffers) the frame that begins last at or before it.
    auto enc = encoded.upper_bound(pts);
    if (enc == encoded.begin())
      continue;
    --enc;
    if (video && enc->first != pts)
      continue;
    auto ps = packets.find(enc->first);
    if (ps == packets.end())
      continue;
    double paid = -1, out = -1, in = -1, jittered = -1;
    long stamp = -1;
    bool whole = true;
    // The packet that completes the picture for the decoder (what follows it, the
    // markings of the long-term references, goes in packets of their own).
    std::vector<double> keys;
    for (double key : ps->second)
      if (ends.count(key))
        keys.push_back(key);
    if (keys.empty())
      keys = ps->second;
    for (double key : keys) {
      if (!sent.count(long(key)))
        continue; // the payloader's number, which the DTMF muxer replaced
      if (!received.count(long(key)) || !jitter_out.count(long(key))) {
        whole = false;
        break;
      }
      paid = std::max(paid, payloaded[key].first);
      out = std::max(out, sent.at(long(key)));
      in = std::max(in, received.at(long(key)));
      if (jitter_out.at(long(key)) > jittered)
        jittered = jitter_out.at(long(key)), stamp = stamp_out[key];
    }
    if (!whole || out < 0)
      continue;
    auto dec = decoded.lower_bound(stamp);
    if (dec == decoded.end())
      continue;
    auto show = shown.lower_bound(dec->first);
    if (show == shown.end())
      continue;
    // The decoders' time stamps are not always the jitter buffer's: the last step is whole.
    // The mark's time is its buffer's time stamp, when it was taken.
    auto source = captured.upper_bound(pts);
    const bool pushed = source != captured.begin();
    const double at[] = {pushed ? std::prev(source)->second : m.t,
                         enc->second,
                         paid,
                         out,
                         in,
                         jittered,
                         show->second};
    if (pushed)
      steps[0].push_back(at[0] - m.t);
    for (int i = 1; i < 7; i++)
      steps[i].push_back(at[i] - at[i - 1]);
    totals.push_back(show->second - m.t);
    if (each) {
      char line[160];
      snprintf(line, sizeof line, "%s %.3f", video ? "video" : "audio", m.t);
      *each += line;
      for (double t : at) {
        snprintf(line, sizeof line, " %.1f", 1000 * (t - m.t));
        *each += line;
      }
      *each += "\n";
    }
  }
  if (totals.empty())
    return "";
  std::string text = std::string(video ? "video" : "audio") + " stages (medians of " +
                     std::to_string(totals.size()) + " marks, ms):";
  char part[96];
  for (int i = 0; i < 7; i++) {
    snprintf(part, sizeof part, " %s %.1f", names[i], 1000 * median_of(steps[i]));
    text += part;
  }
  snprintf(part, sizeof part, ", mark to renderer %.1f", 1000 * median_of(totals));
  return text + part;
}

// The sender's and the receiver's records of one direction, second by second.
DirectionResult gather(const Side &from, const Side &to, double seconds)
{
  // Seconds in which the network dropped most of what was sent: an outage, not a stall.
  const auto outage_at = [&](const Freeze &f) {
    for (size_t i = size_t(std::max(0.0, f.from)); i < from.network.size() && i <= size_t(f.to);
         i++)
      if (from.network[i].outage > 0)
        return true;
    return false;
  };
  DirectionResult r;
  const size_t n = size_t(seconds + 0.5);
  r.seconds.resize(n);
  const auto bin = [&](Recorder &rec, Kind kind, auto apply) {
    for (const Event &e : rec.events(kind)) {
      if (n == 0 || e.t < 0 || e.t >= seconds)
        continue;
      apply(r.seconds[std::min(size_t(e.t), n - 1)], e.amount, e.t);
    }
  };
  bin(*from.recorder, VideoSent,
      [&](Second &s, double, double) { s.video_sent++, r.video_sent++; });
  bin(*from.recorder, KeyFrameSent,
      [&](Second &s, double, double) { s.key_frames_sent++, r.key_frames_sent++; });
  bin(*from.recorder, SequenceStarted,
      [&](Second &s, double, double) { s.sequences_started++, r.sequences_started++; });
  bin(*to.recorder, VideoDecoded,
      [&](Second &s, double, double) { s.video_decoded++, r.video_decoded++; });
  bin(*to.recorder, VideoRendered, [&](Second &s, double, double t) {
    s.video_rendered++, r.video_rendered++;
    r.pictures.push_back(t);
  });
  bin(*to.recorder, KeyRequestSent,
      [&](Second &s, double, double) { s.key_requests_sent++, r.key_requests_sent++; });
  bin(*to.recorder, KeyUnitAsked, [&](Second &, double, double) { r.key_units_asked++; });
  bin(*from.recorder, KeyRequestArrived,
      [&](Second &s, double, double) { s.key_requests_arrived++, r.key_requests_arrived++; });
  bin(*to.recorder, KeyFrameReceived,
      [&](Second &s, double, double) { s.key_frames_received++, r.key_frames_received++; });
  bin(*to.recorder, AudioDecoded, [&](Second &s, double ms, double t) {
    s.audio_decoded_ms += ms, r.audio_decoded_ms += ms;
    r.audio.push_back(t);
  });
  bin(*to.recorder, AudioConcealed, [&](Second &s, double ms, double) {
    s.audio_concealed_ms += ms, r.audio_concealed_ms += ms;
  });
  bin(*to.recorder, AudioPlayed, [&](Second &s, double ms, double t) {
    s.audio_played_ms += ms, r.audio_played_ms += ms;
    r.played.push_back(t);
  });
  std::sort(r.pictures.begin(), r.pictures.end());
  std::sort(r.audio.begin(), r.audio.end());
  std::sort(r.played.begin(), r.played.end());
  r.wall_freeze = 0;
  for (size_t i = 1; i < r.pictures.size(); i++)
    r.wall_freeze = std::max(r.wall_freeze, r.pictures[i] - r.pictures[i - 1]);
  std::vector<Event> pictures, played;
  for (const Event &e : to.recorder->events(VideoRendered))
    if (e.t >= 0 && e.t < seconds)
      pictures.push_back(e);
  for (const Event &e : to.recorder->events(AudioPlayed))
    if (e.t >= 0 && e.t < seconds)
      played.push_back(e);
  // A gap the camera made (a busy sender's source skipping frames) is no freeze of the
  // network's making: a receiver's gap within a second and a half of one as long at the
  // sender is counted apart.
  std::vector<Event> sent;
  for (const Event &e : from.recorder->events(VideoSent))
    if (e.t >= 0 && e.t < seconds)
      sent.push_back(e);
  std::vector<Freeze> at_sender;
  for (const Freeze &f : freezes_of(sent, seconds))
    if (f.to < seconds)
      at_sender.push_back(f);
  // Likewise a stall of the whole receiving process (a busy machine): its sound stops too,
  // which a network's video loss does not do.
  std::vector<std::pair<double, double>> silences;
  std::sort(played.begin(), played.end(), [](auto &x, auto &y) { return x.t < y.t; });
  for (size_t i = 1; i < played.size(); i++)
    if (played[i].t - played[i - 1].t > 0.1)
      silences.emplace_back(played[i - 1].t, played[i].t);
  for (const Freeze &f : freezes_of(pictures, seconds)) {
    const bool camera = std::any_of(at_sender.begin(), at_sender.end(), [&](const Freeze &g) {
      return std::abs(g.to - f.to) < 1.5 && g.length() >= f.length() - 0.1;
    });
    double silent = 0;
    for (auto [from, to] : silences)
      silent += std::max(0.0, std::min(to, f.to) - std::max(from, f.from));
    const bool stall = !outage_at(f) && silent >= 0.5 * (f.to - f.from);
    (camera ? r.camera_gaps : stall ? r.stalls : r.freezes).push_back(f);
  }
  r.silences = audio_gaps_of(played, r.audio_gap);
  // Played audio is measured by its buffers' lengths: more than the call lasted is sound
  // played twice (the same media time) or time stamps that skip.
  std::vector<std::pair<double, double>> spans;
  for (const Event &e : played)
    if (e.media >= 0)
      spans.emplace_back(e.media, e.media + e.amount / 1000);
  std::sort(spans.begin(), spans.end());
  double covered = 0, reach = -1;
  for (auto [from, to] : spans) {
    if (to > reach)
      covered += to - std::max(from, reach);
    reach = std::max(reach, to);
  }
  double timed = 0;
  for (auto [from, to] : spans)
    timed += to - from;
  r.audio_covered_ms = covered * 1000;
  r.audio_replayed_ms = (timed - covered) * 1000;
  for (const Freeze &f : r.freezes)
    for (size_t i = size_t(f.from); i < n && i <= size_t(f.to); i++)
      r.seconds[i].longest_freeze_ms =
          std::max(r.seconds[i].longest_freeze_ms, long(f.length() * 1000));
  long handed = 0;
  for (size_t i = 0; i < n; i++) {
    if (i < from.network.size()) {
      r.seconds[i].network = from.network[i];
      handed += from.network[i].sent + from.network[i].dropped();
    }
    if (i < from.rates.size())
      r.seconds[i].bitrate_kbps = from.rates[i];
    if (i < from.send_rates.size())
      r.seconds[i].send_rate_kbps = from.send_rates[i];
    if (i < to.latencies.size())
      r.seconds[i].jitterbuffer_ms = to.latencies[i];
  }
  for (const Freeze &f : r.silences)
    if (n > 0 && f.from >= 0 && f.from < seconds)
      r.seconds[std::min(size_t(f.from), n - 1)].silences++;
  r.audio_delay = delays_of(from.recorder->events(AudioMarked), to.recorder->events(AudioDetected),
                            to.recorder->events(AudioShown), seconds);
  r.audio_delay.unmarked = spans_of(from.recorder->events(AudioUnmarked), seconds);
  r.video_delay = delays_of(from.recorder->events(VideoMarked), to.recorder->events(VideoDetected),
                            to.recorder->events(VideoShown), seconds);
  r.lip_sync = lip_sync_of(r.audio_delay, r.video_delay);
  for (bool video : {false, true})
    if (const std::string stages = stages_of(from, to, video, seconds, &r.stage_marks);
        !stages.empty())
      r.stages += (r.stages.empty() ? "" : "; ") + stages;
  for (size_t i = 0; i < n; i++) {
    Second &s = r.seconds[i];
    s.audio_delay_ms = 1000 * r.audio_delay.quantile(0.5, double(i), double(i + 1));
    s.video_delay_ms = 1000 * r.video_delay.quantile(0.5, double(i), double(i + 1));
    std::vector<double> lips;
    for (auto [at, lip] : r.lip_sync.at)
      if (at >= double(i) && at < double(i + 1))
        lips.push_back(lip);
    s.lip_sync_ms = 1000 * median_of(lips);
  }
  r.packet_rate = n ? double(handed) / double(n) : 0;
  long lead_in = 0;
  for (const Counts &c : from.lead_in)
    lead_in += c.sent + c.dropped();
  r.lead_in_packet_rate = from.lead_in.empty() ? 0 : double(lead_in) / double(from.lead_in.size());
  r.sent.resize(n);
  r.answered.resize(n);
  for (const auto &[second, t] : from.traffic)
    if (second >= 0 && size_t(second) < n)
      r.sent[size_t(second)] = t;
    else if (second < 0 && -second <= long(from.lead_in.size()))
      r.lead_in_sent += t;
  r.lead_in_seconds = double(from.lead_in.size());
  for (const auto &[second, t] : to.traffic)
    if (second >= 0 && size_t(second) < n)
      r.answered[size_t(second)] = t;
  return r;
}

// A figure in whole ms, or "nan" (which the plot leaves out) for none.
std::string ms(double v)
{
  return std::isnan(v) ? "nan" : std::to_string(std::lround(v));
}

void write_csv(const std::string &path, const CallResult &c)
{
  std::ofstream out(path);
  out << "second,direction,video_sent,video_decoded,video_rendered,longest_freeze_ms,"
         "key_requests_sent,key_frames_sent,key_frames_received,audio_decoded_ms,"
         "audio_concealed_ms,audio_played_ms,bitrate_kbps,packets_sent,packets_lost,"
         "packets_outage,packets_queue_dropped,packets_duplicated,key_requests_arrived,"
         "audio_silences,jitterbuffer_ms,fast_updates,audio_delay_ms,video_delay_ms,lip_sync_ms\n";
  for (int d = 0; d < 2; d++) {
    const DirectionResult &r = d ? c.b_to_a : c.a_to_b;
    for (size_t i = 0; i < r.seconds.size(); i++) {
      const Second &s = r.seconds[i];
      out << i << "," << (d ? "b_to_a" : "a_to_b") << "," << s.video_sent << "," << s.video_decoded
          << "," << s.video_rendered << "," << s.longest_freeze_ms << "," << s.key_requests_sent
          << "," << s.key_frames_sent << "," << s.key_frames_received << "," << s.audio_decoded_ms
          << "," << s.audio_concealed_ms << "," << s.audio_played_ms << "," << s.bitrate_kbps << ","
          << s.network.sent << "," << s.network.lost << "," << s.network.outage << ","
          << s.network.queue << "," << s.network.duplicated << "," << s.key_requests_arrived << ","
          << s.silences << "," << s.jitterbuffer_ms << "," << s.fast_updates << ","
          << ms(s.audio_delay_ms) << "," << ms(s.video_delay_ms) << "," << ms(s.lip_sync_ms)
          << "\n";
    }
  }
}

// Four panels per direction: pictures, audio, the chosen rate with the requests for key frames
// and the packets sent, against the unimpaired lead-in's rate when there was one.
bool write_png(const std::string &csv, const std::string &png, const std::string &title,
               const CallResult &c)
{
  const std::string script = png + ".gp";
  std::ofstream gp(script);
  gp << "set terminal pngcairo noenhanced size 1400,1250 font ',10'\n"
     << "set output '" << png << "'\n"
     << "set datafile separator ','\n"
     << "set multiplot layout 5,2 title '" << title << "'\n"
     << "set key top left font ',8'\nset xlabel 'second'\n";
  const char *dirs[] = {"a_to_b", "b_to_a"};
  const char *panels[][2] = {
      {"video frames / s", "using 1:(strcol(2) eq '%s' ? $3 : 1/0) with steps title 'sent', "
                           "'' using 1:(strcol(2) eq '%s' ? $5 : 1/0) with steps title "
                           "'rendered', '' using 1:(strcol(2) eq '%s' ? $6/10 : 1/0) with "
                           "impulses lw 3 title 'longest freeze (10 ms)'"},
      {"audio ms / s", "using 1:(strcol(2) eq '%s' ? $12 : 1/0) with steps title 'played', "
                       "'' using 1:(strcol(2) eq '%s' ? $10 : 1/0) with steps title "
                       "'decoded', '' using 1:(strcol(2) eq '%s' ? $11 : 1/0) with steps "
                       "title 'concealed'"},
      {"kbit/s; key frames", "using 1:(strcol(2) eq '%s' ? $13 : 1/0) with steps lw 2 title "
                             "'chosen video rate', '' using 1:(strcol(2) eq '%s' ? $8*10 : "
                             "1/0) with impulses lw 2 title 'key frames sent (x10)', '' using "
                             "1:(strcol(2) eq '%s' ? $19 : 1/0) with steps title 'key-frame "
                             "requests at the sender', '' using 1:(strcol(2) eq '%s' ? $22*10 : "
                             "1/0) with impulses title 'SIP fast updates (x10)'"},
      {"packets / s", "using 1:(strcol(2) eq '%s' ? $14+$15+$16+$17 : 1/0) with steps lw 2 "
                      "title 'sent', '' using 1:(strcol(2) eq '%s' ? $14 : 1/0) with steps "
                      "title 'passed', '' using 1:(strcol(2) eq '%s' ? $15+$16+$17 : 1/0) with "
                      "steps title 'dropped', '' using 1:(strcol(2) eq '%s' ? $18 : 1/0) with "
                      "steps title 'duplicated'"},
      {"delay ms (medians of the second)",
       "using 1:(strcol(2) eq '%s' ? $23 : 1/0) with linespoints pt 7 ps 0.5 title 'audio', '' "
       "using 1:(strcol(2) eq '%s' ? $24 : 1/0) with linespoints pt 7 ps 0.5 title 'video', '' "
       "using 1:(strcol(2) eq '%s' ? $25 : 1/0) with linespoints pt 7 ps 0.5 title 'lip sync "
       "(audio - video)'"}};
  for (size_t i = 0; i < std::size(panels); i++)
    for (const char *d : dirs) {
      const auto &panel = panels[i];
      char body[1024];
      snprintf(body, sizeof body, panel[1], d, d, d, d);
      if (i == 4)
        gp << "set yrange [*:*]\n";
      gp << "set title '" << d << ": " << panel[0] << "'\nplot '" << csv << "' " << body;
      const DirectionResult &r = d == dirs[0] ? c.a_to_b : c.b_to_a;
      if (i == 3 && r.lead_in_packet_rate > 0)
        gp << ", " << r.lead_in_packet_rate << " with lines dt 2 title 'unimpaired', "
           << 1.5 * r.lead_in_packet_rate << " with lines dt 3 title '1.5 x unimpaired'";
      gp << "\n";
    }
  gp << "unset multiplot\n";
  gp.close();
  const std::string cmd = "gnuplot '" + script + "' 2>'" + script + ".log'";
  return system(cmd.c_str()) == 0;
}

} // namespace

double DirectionResult::longest_freeze() const
{
  double longest = 0;
  for (const Freeze &f : freezes)
    longest = std::max(longest, f.length());
  return longest;
}

double DirectionResult::longest_freeze_from(double t) const
{
  double longest = 0;
  for (const Freeze &f : freezes)
    if (f.from >= t)
      longest = std::max(longest, f.length());
  return longest;
}

template <typename F> static long busiest(const std::vector<Second> &seconds, F of)
{
  long most = 0;
  for (const Second &s : seconds)
    most = std::max(most, of(s));
  return most;
}

long DirectionResult::busiest_key_requests() const
{
  return busiest(seconds, [](const Second &s) { return s.key_requests_sent; });
}

long DirectionResult::busiest_key_frames() const
{
  return busiest(seconds, [](const Second &s) { return s.key_frames_sent; });
}

long DirectionResult::busiest_other_key_frames() const
{
  return busiest(seconds, [](const Second &s) { return s.key_frames_sent - s.sequences_started; });
}

long DirectionResult::busiest_sequences() const
{
  return busiest(seconds, [](const Second &s) { return s.sequences_started; });
}

long DirectionResult::busiest_fast_updates() const
{
  return busiest(seconds, [](const Second &s) { return s.fast_updates; });
}

long DirectionResult::picture_requests() const
{
  return answered_total().picture_requests() + fast_updates;
}

long DirectionResult::busiest_picture_requests() const
{
  long most = 0;
  for (size_t i = 0; i < seconds.size(); i++)
    most = std::max(most, (i < answered.size() ? answered[i].picture_requests() : 0) +
                              seconds[i].fast_updates);
  return most;
}

Traffic DirectionResult::sent_total() const
{
  Traffic all;
  for (const Traffic &t : sent)
    all += t;
  return all;
}

Traffic DirectionResult::answered_total() const
{
  Traffic all;
  for (const Traffic &t : answered)
    all += t;
  return all;
}

std::string DirectionResult::traffic_summary() const
{
  const Traffic s = sent_total(), a = answered_total();
  const double n = double(std::max<size_t>(seconds.size(), 1));
  char text[256];
  snprintf(text, sizeof text,
           "; picture requests by every path %ld (at most %ld in a second); %.1f datagrams a "
           "second sent (%.1f unimpaired), %.2f marking packets and %.2f feedback records a "
           "picture; ",
           picture_requests(), busiest_picture_requests(), s.datagrams() / n,
           lead_in_seconds > 0 ? lead_in_sent.datagrams() / lead_in_seconds : 0.0,
           video_sent ? double(s.markings) / double(video_sent) : 0.0,
           video_sent ? double(a.feedback_records()) / double(video_sent) : 0.0);
  return text + std::string("sender: ") + s.text() + "; receiver: " + a.text();
}

double DirectionResult::longest_audio_gap() const
{
  return audio_gap;
}

static double first_after(const std::vector<double> &times, double t)
{
  auto it = std::lower_bound(times.begin(), times.end(), t);
  return it == times.end() ? -1 : *it - t;
}

double DirectionResult::picture_after(double t) const
{
  return first_after(pictures, t);
}

double DirectionResult::audio_after(double t) const
{
  return first_after(played, t);
}

std::string DirectionResult::summary() const
{
  char text[1024];
  snprintf(
      text, sizeof text,
      "video sent %ld decoded %ld rendered %ld (%.1f %%), longest freeze %.3f s, "
      "freezes %zu (longest wall-clock gap %.3f s, %zu gaps of the sender's camera, %zu stalls of "
      "the receiving process); key "
      "requests by RTCP %ld and SIP %ld (%ld reached the sender; by RTCP at most %ld in a second; "
      "the decoder asked its pipeline %ld times), SIP fast updates %ld (at most %ld in a second), "
      "key frames sent %ld (at most %ld in a second; %ld of them at a new size, at most %ld in "
      "a second) received %ld; %.1f packets a second (%.1f unimpaired); audio decoded "
      "%.0f ms, concealed %.0f ms (%.1f %%), played %.0f ms (covering %.0f ms of media time, "
      "%.0f ms of it played twice), longest gap %.3f s, %zu gaps over 0.2 s",
      video_sent, video_decoded, video_rendered,
      video_sent ? 100.0 * video_rendered / video_sent : 0.0, longest_freeze(), freezes.size(),
      wall_freeze, camera_gaps.size(), stalls.size(), key_requests_sent, fast_updates,
      key_requests_arrived, busiest_key_requests(), key_units_asked, fast_updates,
      busiest_fast_updates(), key_frames_sent, busiest_key_frames(), sequences_started,
      busiest_sequences(), key_frames_received, packet_rate, lead_in_packet_rate, audio_decoded_ms,
      audio_concealed_ms, audio_played_ms > 0 ? 100.0 * audio_concealed_ms / audio_played_ms : 0.0,
      audio_played_ms, audio_covered_ms, audio_replayed_ms, longest_audio_gap(), silences.size());
  std::string out = text;
  const size_t listed = std::min<size_t>(silences.size(), 12);
  for (size_t i = 0; i < listed; i++) {
    snprintf(text, sizeof text, " [at %.2f s: %.3f s over %.3f s of wall clock]", silences[i].from,
             silences[i].media, silences[i].to - silences[i].from);
    out += text;
  }
  if (listed < silences.size())
    out += " and " + std::to_string(silences.size() - listed) + " more";
  // The freezes themselves, longest first, and the receiver's stalls.
  for (const auto &[what, list] : {std::pair{"freezes", &freezes}, std::pair{"stalls", &stalls}}) {
    std::vector<Freeze> sorted = *list;
    std::sort(sorted.begin(), sorted.end(),
              [](auto &x, auto &y) { return x.length() > y.length(); });
    if (sorted.empty())
      continue;
    out += std::string("; ") + what;
    for (size_t i = 0; i < std::min<size_t>(sorted.size(), 6); i++) {
      snprintf(text, sizeof text, " [%.2f-%.2f s: %.3f s]", sorted[i].from, sorted[i].to,
               sorted[i].media);
      out += text;
    }
  }
  return out + traffic_summary() + "; " + delay_summary();
}

double Delays::quantile(double q, double from, double to) const
{
  std::vector<double> v;
  for (const Mark &m : marks)
    if (m.shown >= from && m.shown < to)
      v.push_back(m.delay);
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  if (q == 0.5)
    return median_of(v);
  // The nearest rank.
  const size_t rank = size_t(std::ceil(q * double(v.size())));
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

int DirectionResult::send_rate_after(double t) const
{
  if (seconds.empty())
    return 0;
  return seconds[std::min(size_t(std::max(t, 0.0)), seconds.size() - 1)].send_rate_kbps;
}

double Delays::last_shown() const
{
  double end = 0;
  for (const Mark &m : marks)
    end = std::max(end, m.shown);
  return end;
}

std::string DirectionResult::delay_summary() const
{
  char text[512];
  std::string out;
  for (const auto &[name, d] :
       {std::pair{"audio", &audio_delay}, std::pair{"video", &video_delay}}) {
    // The last 10 s that carry marks: none come once the sound has gone to another codec.
    const double end = d->last_shown();
    snprintf(text, sizeof text,
             "%s delay median %.0f ms, 95th percentile %.0f ms, first 10 s %.0f ms, last 10 s "
             "of marks (to %.1f s) %.0f ms (%zu of %ld marks found",
             name, 1000 * d->median(), 1000 * d->p95(), 1000 * d->quantile(0.5, 0, 10), end,
             1000 * d->quantile(0.5, end - 10, end + 1), d->marks.size(), d->sent);
    out += text;
    if (!d->unmarked.empty()) {
      out += "; none sent while the sound went by a codec without marks:";
      for (const auto &[from, to] : d->unmarked) {
        snprintf(text, sizeof text, " %.1f-%.1f s (send rate %d kbit/s)", from, to,
                 send_rate_after(from));
        out += text;
      }
    }
    out += "); ";
  }
  snprintf(text, sizeof text,
           "lip sync (audio - video) median %.0f ms, worst second %.0f ms ahead / %.0f ms behind",
           1000 * lip_sync.median, 1000 * lip_sync.most_ahead, 1000 * lip_sync.most_behind);
  return out + text;
}

namespace
{

bool exists(const std::string &path)
{
  return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

// Waits up to @seconds (scaled) for @path to exist.
bool wait_file(const std::string &path, double seconds)
{
  return within(seconds, [&] { return exists(path); });
}

// Where a call stands, for a set-up that did not come up.
std::string call_report(KezConference *call)
{
  if (!call)
    return "no call";
  static const char *const states[] = {"idle", "calling", "ringing", "ending", "connected"};
  const gint state = kez_conference_get_state(call);
  char text[256];
  snprintf(text, sizeof text,
           "call state %d (%s), media %d, received video %d audio %d, sent video %d audio %d",
           state, state >= 0 && state < 5 ? states[state] : "?",
           kez_conference_get_media_count(call),
           kez_conference_get_incoming_video_buffer_count(call),
           kez_conference_get_incoming_audio_buffer_count(call),
           kez_conference_get_outgoing_video_buffer_count(call),
           kez_conference_get_outgoing_audio_buffer_count(call));
  return text;
}

// Writes @text to @path whole: the reader polls for the name.
void write_file(const std::string &path, const std::string &text)
{
  const std::string temp = path + ".part";
  {
    std::ofstream out(temp);
    out << text;
  }
  rename(temp.c_str(), path.c_str());
}

// How long (scaled) each party waits for the pictures to come at the camera's pace.
constexpr double kSteadySeconds = 30;

// TRUE once the far end's pictures have come at the camera's pace (30 a second, give or take
// five) for two seconds in a row: the backlog of the call's start is worked off, which takes
// a loaded machine a few seconds.
bool steady(Party &p, double seconds = kSteadySeconds)
{
  long last = p.counter.video_by_origin[2];
  int calm = 0;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(seconds * kez_test::time_scale());
  while (calm < 2 && std::chrono::steady_clock::now() < end) {
    sleep_s(1);
    const long now = p.counter.video_by_origin[2];
    calm = now - last >= 25 && now - last <= 35 ? calm + 1 : 0;
    last = now;
  }
  return calm >= 2;
}

// Raises the receive rate the party signals, as the bitrate adaption does, and waits in a
// thread of its own for the update's answer.
std::thread send_update(Party &p)
{
  KezMediaEndpoint *local =
      p.conference ? kez_conference_get_local_signaled_ep_copy(p.conference) : NULL;
  if (!local)
    return std::thread();
  kez_media_endpoint_set_and_distribute_bitrate(
      local, kez_conference_get_current_recv_rate(p.conference) + 64);
  KezPromise *promise = kez_conference_outgoing_update_promise(p.conference, local);
  g_object_unref(local);
  p.side.update.sent = true;
  if (!promise)
    return std::thread();
  const gint64 sent_us = g_get_monotonic_time();
  return std::thread([&p, promise, sent_us] {
    p.side.update.ok = kez_promise_wait(promise);
    if (p.side.update.ok)
      p.side.update.answered_after = double(g_get_monotonic_time() - sent_us) / G_USEC_PER_SEC;
    g_object_unref(promise);
  });
}

// From the moment @start_us on: the impairment, the records and a rate sample each second;
// the session update at @update_at seconds when not negative.
void measure(Party &p, const Direction &direction, uint32_t seed, gint64 start_us, double seconds,
             double update_at, double lead_in)
{
  p.recorder->start(start_us);
  p.packets->start(start_us);
  p.traffic->start(start_us, lead_in);
  if (lead_in >= 1) {
    // Whole seconds only: the last one ends as the impairment begins.
    const gint64 from = start_us - gint64(lead_in) * G_USEC_PER_SEC;
    kez_test_impaired_start(p.connections, Direction(), seed, from);
    const gint64 wait = start_us - g_get_monotonic_time();
    if (wait > 0)
      g_usleep(gulong(wait));
    p.side.lead_in = kez_test_impaired_counts(p.connections);
    p.side.lead_in.resize(size_t(lead_in));
  }
  kez_test_impaired_start(p.connections, direction, seed, start_us);
  std::thread updating;
  for (int second = 1; second <= int(seconds + 0.5); second++) {
    if (update_at >= 0 && update_at < second && !p.side.update.sent) {
      const gint64 at = start_us + gint64(update_at * G_USEC_PER_SEC) - g_get_monotonic_time();
      if (at > 0)
        g_usleep(gulong(at));
      updating = send_update(p);
    }
    const gint64 wake = start_us + gint64(second) * G_USEC_PER_SEC - g_get_monotonic_time();
    if (wake > 0)
      g_usleep(gulong(wake));
    p.attach(nullptr);
    p.measuring.read_offsets();
    p.side.rates.push_back(p.bitrate_kbps());
    p.side.send_rates.push_back(p.conference ? kez_conference_get_current_send_rate(p.conference)
                                             : 0);
    p.side.latencies.push_back(p.conference ? kez_conference_get_jitterbuffer_latency(p.conference)
                                            : 0);
  }
  p.recorder->stop();
  p.packets->stop();
  p.traffic->stop();
  p.side.traffic = p.traffic->seconds();
  p.measuring.collect(*p.recorder, start_us);
  if (const char *folder = g_getenv("KEZ_IMPAIRED_PACKETS"))
    p.packets->write(folder, p.user);
  if (updating.joinable())
    updating.join();
  p.side.encrypted = p.conference && kez_conference_get_is_call_encrypted(p.conference);
  p.side.srtp_elements = int(p.srtp.size());
  p.side.srtp_dropped = *p.srtp_in - *p.srtp_out;
  for (GstElement *e : p.srtp) {
    gboolean on = FALSE;
    gchar *method = NULL;
    g_object_get(e, "crypto-enabled", &on, "crypto-method", &method, NULL);
    p.side.srtp_on += on;
    if (on && method && *method)
      p.side.srtp_method = method;
    g_free(method);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "authentication-failures")) {
      guint failures = 0;
      g_object_get(e, "authentication-failures", &failures, NULL);
      p.side.srtp_failures += failures;
    }
  }
  p.side.network = kez_test_impaired_counts(p.connections);
}

// The SIP fast-update requests (INFO with a media control body) the proxy passed, by the user
// who sent them, in seconds since @start_us; the proxy stamps its lines with the wall clock.
std::map<std::string, std::vector<double>> fast_updates(const std::string &proxy_log,
                                                        gint64 start_us)
{
  const double start_real =
      (g_get_real_time() - (g_get_monotonic_time() - start_us)) / double(G_USEC_PER_SEC);
  std::map<std::string, std::vector<double>> out;
  std::istringstream lines(proxy_log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("sip-log ");
    if (at == std::string::npos || line.find(" request INFO ") == std::string::npos ||
        line.find("media_control") == std::string::npos)
      continue;
    std::istringstream l(line.substr(at + 8));
    double when = 0;
    l >> when;
    const size_t user = line.find(" user ");
    if (!l || user == std::string::npos)
      continue;
    std::istringstream u(line.substr(user + 6));
    std::string name;
    u >> name;
    out[name].push_back(when - start_real);
  }
  return out;
}

std::string arg_of(int argc, char **argv, const std::string &name)
{
  for (int i = 1; i + 1 < argc; i++)
    if (name == argv[i])
      return argv[i + 1];
  return "";
}

} // namespace

namespace
{

// One call of the scenario, its parties' logs in @dir, its proxy @kam.
void place_call(const Scenario &scenario, const std::string &out_dir, CallResult &result,
                const kez_test::TempDir &dir, Kamailio &kam)
{
  KamailioOptions k;
  // Signalling over TLS, as SRTP keys travel only there.
  k.fragments = {"tls", "registrar", "sip_log", "proxy"};
  k.users = {{"alice", "wonder"}, {"bob", "builder"}};
  if (!kam.start(k)) {
    result.error = "kamailio: " + kam.error();
    return;
  }
  const std::string proxy = "127.0.0.1:" + std::to_string(kam.tlsPort());
  // The SIP stack is one per process: the callee runs in a process of its own.
  const char *bin = g_getenv("KEZ_BIN_DIR");
  const std::string tool = std::string(bin ? bin : ".") + "/impaired-call-callee";
  kez_test::ChildProcess callee;
  if (!callee.start({tool,
                     "--proxy",
                     proxy,
                     "--user",
                     "bob",
                     "--password",
                     "builder",
                     "--dir",
                     dir.path(),
                     "--impair",
                     to_spec(scenario.b_to_a),
                     "--seed",
                     std::to_string(scenario.seed * 2654435761u + 1),
                     "--seconds",
                     std::to_string(scenario.seconds),
                     "--pattern",
                     scenario.pattern,
                     "--update-at",
                     std::to_string(scenario.update_at),
                     "--lead-in",
                     std::to_string(scenario.lead_in)},
                    dir / "callee.log")) {
    result.error = "cannot start " + tool;
    return;
  }
  const auto callee_log = [&] {
    std::ifstream in(dir / "callee.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The callee tells what it got to; once told to stop (or on its own time-out) it ends
  // with a report of its side, which a failure shows.
  const auto callee_gone = [&] { return !callee.running(); };
  const auto callee_ended = [&] {
    write_file(dir / "stop", "");
    const int rc = callee.wait(int(kez_test::deadline_ms(30000)));
    return "the callee (bob) ended with " + std::to_string(rc) + "; its log:\n" + callee_log();
  };
  Party a("alice");
  a.pattern = scenario.pattern;
  if (!a.sign_in(proxy, "wonder")) {
    result.error = "alice did not sign in\n" + callee_ended() + kam.log();
    return;
  }
  if (!within(60, [&] { return exists(dir / "ready") || callee_gone(); }) ||
      !exists(dir / "ready")) {
    result.error = "bob did not sign in\n" + callee_ended() + kam.log();
    return;
  }
  KezContact *contact = kez_contact_new("sip:bob@127.0.0.1");
  KezConference *call = kez_persona_create_conference(a.persona, contact);
  g_object_unref(contact);
  if (!call) {
    result.error = "no conference\n" + callee_ended();
    return;
  }
  kez_conference_start(call);
  // Pictures both ways first: the first key frame is not what the scenario measures.
  gint64 measured_from = 0; // monotonic us, as the parties' logs stamp their lines
  if (!within(30, [&] { return a.counter.video_by_origin[2] > 0 || callee_gone(); }) ||
      !within(60, [&] { return exists(dir / "pictures") || callee_gone(); }) ||
      !exists(dir / "pictures")) {
    result.error = "no pictures both ways: alice's " + call_report(call) + "\n" +
                   kezcalls::buffer_report(a.counter, a.user) + callee_ended() + kam.log();
  } else {
    a.attach(call);
    if (!steady(a))
      fprintf(stderr, "pictures not yet at the camera's pace\n");
    // Both processes start together, once the call's first seconds (pipelines filling up,
    // the first key frames) are over.
    const gint64 start_us =
        g_get_monotonic_time() + G_USEC_PER_SEC / 2 + gint64(scenario.lead_in) * G_USEC_PER_SEC;
    write_file(dir / "start", std::to_string(start_us));
    measured_from = start_us;
    measure(a, scenario.a_to_b, scenario.seed, start_us, scenario.seconds, scenario.update_at,
            scenario.lead_in);
    Side b;
    if (wait_file(dir / "callee.txt", 30)) {
      std::ifstream in(dir / "callee.txt");
      result.connected = b.read(in);
    }
    if (!result.connected)
      result.error =
          "no figures from the callee; alice's " + call_report(call) + "\n" + callee_log();
    const auto srtp_of = [](const char *who, const Side &s) {
      char text[256];
      snprintf(text, sizeof text,
               "%s: call %s, SRTP elements %d of %d on (%s), %ld authentication "
               "failures, %ld packets dropped in decryption",
               who, s.encrypted ? "encrypted" : "not encrypted", s.srtp_on, s.srtp_elements,
               s.srtp_method.c_str(), s.srtp_failures, s.srtp_dropped);
      return std::string(text);
    };
    result.srtp = srtp_of("alice", a.side) + "; " + srtp_of("bob", b);
    result.encrypted = a.side.encrypted && b.encrypted && a.side.srtp_elements > 0 &&
                       a.side.srtp_on == a.side.srtp_elements && b.srtp_elements > 0 &&
                       b.srtp_on == b.srtp_elements;
    result.a_to_b = gather(a.side, b, scenario.seconds);
    result.b_to_a = gather(b, a.side, scenario.seconds);
    if (const char *keep = marks_folder())
      for (const auto *d : {&result.a_to_b, &result.b_to_a}) {
        std::ofstream out(std::string(keep) + (d == &result.a_to_b ? "/a_to_b" : "/b_to_a") +
                          "-marks.txt");
        for (const auto *delays : {&d->audio_delay, &d->video_delay})
          for (const Delays::Mark &m : delays->marks)
            out << (delays == &d->audio_delay ? "audio " : "video ") << m.shown << " " << m.delay
                << " " << m.arrived << "\n";
        if (!d->stage_marks.empty())
          std::ofstream(std::string(keep) + (d == &result.a_to_b ? "/a_to_b" : "/b_to_a") +
                        "-stages.txt")
              << d->stage_marks;
      }
    result.update_a = a.side.update;
    result.update_b = b.update;
    const std::string proxy_log = kam.log();
    std::istringstream lines(proxy_log);
    for (std::string line; std::getline(lines, line);)
      if (line.find("sip-log ") != std::string::npos)
        result.sip_log += line.substr(line.find("sip-log ") + 8) + "\n";
    // A fast update asks the far end for a key frame: bob's are about alice's pictures.
    auto requests = fast_updates(proxy_log, start_us);
    for (auto [who, d] : {std::pair{"bob", &result.a_to_b}, std::pair{"alice", &result.b_to_a}})
      for (double t : requests[who])
        if (t >= 0 && t < scenario.seconds && !d->seconds.empty()) {
          d->seconds[std::min(size_t(t), d->seconds.size() - 1)].fast_updates++;
          d->fast_updates++;
        }
  }
  kez_conference_stop(call);
  g_object_unref(call);
  write_file(dir / "stop", "");
  if (callee.wait(int(kez_test::deadline_ms(30000))) != 0 && result.error.empty())
    result.error = "the callee did not end well\n" + callee_log();
  if (result.connected && !out_dir.empty()) {
    g_mkdir_with_parents(out_dir.c_str(), 0755);
    result.csv = out_dir + "/" + scenario.name + ".csv";
    result.png = out_dir + "/" + scenario.name + ".png";
    write_csv(result.csv, result);
    // Each direction's summary, as a failed bound would print it, for runs that pass too.
    write_file(out_dir + "/" + scenario.name + "-summary.txt",
               "impaired from " + std::to_string(double(measured_from) / 1e6) +
                   " s (monotonic)\na_to_b: " + result.a_to_b.summary() + "\n" +
                   result.a_to_b.delay_summary() + "\nb_to_a: " + result.b_to_a.summary() + "\n" +
                   result.b_to_a.delay_summary() + "\n");
    // A long freeze or an update left unanswered explains itself from the signalling.
    const bool long_freeze =
        result.a_to_b.longest_freeze() > 5 || result.b_to_a.longest_freeze() > 5;
    const auto unanswered = [](const Update &u) { return u.sent && !u.ok; };
    if (long_freeze || unanswered(result.update_a) || unanswered(result.update_b))
      write_file(out_dir + "/" + scenario.name + "-sip.log", result.sip_log);
    else
      std::remove((out_dir + "/" + scenario.name + "-sip.log").c_str());
    if (!write_png(result.csv, result.png,
                   scenario.name + " (seed " + std::to_string(scenario.seed) + ")", result))
      result.png.clear();
  }
}

} // namespace

CallResult run_call(const Scenario &scenario, const std::string &out_dir)
{
  CallResult result;
  kez_test::TempDir dir;
  // This process's records go to the call's own file from the start, the sign-in included.
  log_to(fopen((dir / "caller.log").c_str(), "w"));
  Kamailio kam;
  place_call(scenario, out_dir, result, dir, kam);
  log_to(nullptr);
  // Whatever became of the call, both parties' logs and the proxy's are kept: with the
  // figures when there is a folder for them, else where the test's output names them.
  const std::string where = out_dir.empty() ? std::string(g_get_tmp_dir()) : out_dir;
  g_mkdir_with_parents(where.c_str(), 0755);
  const std::string stem = where + "/" + scenario.name;
  const auto copy = [&](const std::string &text, const std::string &to) {
    write_file(to, text);
    return to;
  };
  const auto read = [](const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  result.caller_log = copy(read(dir / "caller.log"), stem + "-caller.log");
  result.callee_log = copy(read(dir / "callee.log"), stem + "-callee.log");
  result.proxy_log = copy(kam.log(), stem + "-proxy.log");
  return result;
}

int run_callee(int argc, char **argv)
{
  const std::string proxy = arg_of(argc, argv, "--proxy"), user = arg_of(argc, argv, "--user"),
                    password = arg_of(argc, argv, "--password"), dir = arg_of(argc, argv, "--dir");
  Direction direction;
  if (proxy.empty() || user.empty() || dir.empty() ||
      !from_spec(arg_of(argc, argv, "--impair"), direction)) {
    fprintf(stderr, "usage: impaired-call-callee --proxy HOST:PORT --user U --password P --dir D "
                    "--impair SPEC --seed N --seconds S [--pattern P]\n");
    return 2;
  }
  const uint32_t seed = uint32_t(strtoul(arg_of(argc, argv, "--seed").c_str(), nullptr, 10));
  const double seconds = atof(arg_of(argc, argv, "--seconds").c_str());
  const std::string update_text = arg_of(argc, argv, "--update-at");
  const double update_at = update_text.empty() ? -1 : atof(update_text.c_str());
  const double lead_in = atof(arg_of(argc, argv, "--lead-in").c_str());
  kez_persona_startup();
  // The product's records go to standard error, which the caller keeps, between this
  // process's own lines.
  log_to(stderr);
  int rc = 1;
  {
    Party b(user);
    b.pattern = arg_of(argc, argv, "--pattern");
    if (!b.sign_in(proxy, password)) {
      fprintf(stderr, "%s: sign-in failed\n", user.c_str());
      return 1;
    }
    fprintf(stderr, "%s: signed in\n", user.c_str());
    write_file(dir + "/ready", "");
    KezConference *answered = NULL;
    const auto offered = [&] {
      return static_cast<KezConference *>(
          g_object_get_data(G_OBJECT(b.listener), "kezimpair-call"));
    };
    bool stopped = false;
    if (within(60,
               [&] {
                 return (b.counter.video_by_origin[2] > 0 && offered()) ||
                        (stopped = exists(dir + "/stop"));
               }) &&
        !stopped) {
      answered =
          KEZ_CONFERENCE(g_object_ref(g_object_get_data(G_OBJECT(b.listener), "kezimpair-call")));
      b.attach(answered);
      if (!steady(b))
        fprintf(stderr, "pictures not yet at the camera's pace\n");
      write_file(dir + "/pictures", "");
      // The caller waits for its own pictures' pace only now, as long as this side did: the
      // start comes up to that much later. Waiting no longer than that, a loaded machine on
      // which neither side's pictures reach the camera's pace gave up just as the start came,
      // and the call ended without this side's figures.
      if (!within(kSteadySeconds + 30,
                  [&] { return exists(dir + "/start") || exists(dir + "/stop"); }) ||
          !exists(dir + "/start"))
        fprintf(stderr, "%s: no start from the caller\n", user.c_str());
      else {
        std::ifstream in(dir + "/start");
        gint64 start_us = 0;
        in >> start_us;
        measure(b, direction, seed, start_us, seconds, update_at, lead_in);
        std::ostringstream out;
        b.side.write(out);
        out << "end\n";
        write_file(dir + "/callee.txt", out.str());
        rc = 0;
      }
    } else {
      fprintf(stderr, "%s: no call with pictures%s: %s\n%s", user.c_str(),
              stopped ? " when told to stop" : "",
              offered() ? call_report(offered()).c_str() : "no call was offered",
              kezcalls::buffer_report(b.counter, user).c_str());
    }
    wait_file(dir + "/stop", 30);
    if (answered) {
      kez_conference_stop(answered);
      g_object_unref(answered);
    }
  }
  return rc;
}

std::string to_spec(const Direction &d)
{
  std::ostringstream out;
  out << "loss=" << d.loss_percent << ",burst=" << d.burst_loss_percent << "/" << d.burst_mean
      << ",delay=" << d.delay_ms << ",jitter=" << d.jitter_ms << ",dup=" << d.duplicate_percent
      << ",rate=" << d.rate_kbps << "/" << d.queue_ms << "@" << d.rate_window.from << "-"
      << d.rate_window.to;
  for (const Window &w : d.outages)
    out << ",outage=" << w.from << "-" << w.to;
  return out.str();
}

bool from_spec(const std::string &spec, Direction &d)
{
  d = Direction();
  std::istringstream in(spec);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos)
      return false;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    char extra = 0;
    int n = 0;
    if (key == "loss")
      n = sscanf(value.c_str(), "%lf%c", &d.loss_percent, &extra) == 1;
    else if (key == "burst")
      n = sscanf(value.c_str(), "%lf/%lf%c", &d.burst_loss_percent, &d.burst_mean, &extra) == 2;
    else if (key == "delay")
      n = sscanf(value.c_str(), "%lf%c", &d.delay_ms, &extra) == 1;
    else if (key == "jitter")
      n = sscanf(value.c_str(), "%lf%c", &d.jitter_ms, &extra) == 1;
    else if (key == "dup")
      n = sscanf(value.c_str(), "%lf%c", &d.duplicate_percent, &extra) == 1;
    else if (key == "rate")
      n = sscanf(value.c_str(), "%d/%d@%lf-%lf%c", &d.rate_kbps, &d.queue_ms, &d.rate_window.from,
                 &d.rate_window.to, &extra) == 4;
    else if (key == "outage") {
      Window w;
      n = sscanf(value.c_str(), "%lf-%lf%c", &w.from, &w.to, &extra) == 2;
      d.outages.push_back(w);
    }
    if (!n)
      return false;
  }
  return true;
}

} // namespace kezimpair
