// Decoding speed of two Baseline streams: this decoder beside FFmpeg's h264 decoder
// (libavcodec, one thread), same stream, in turn within each iteration. Stream 0 is 720p, stream 1 a harder
// 1080p one (small partitions, four references). Both are made with FFmpeg's libx264 at
// start-up, or read from KEZ_H264_BENCH_STREAM and KEZ_H264_BENCH_STREAM_1080P.
#include "h264f_decoder.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using Nal = std::vector<uint8_t>;

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<Nal> nals;
  std::vector<std::vector<uint8_t>> pictures; // Annex-B access units for libavcodec
  int frames = 0;
  bool frames_in_last = false;
  int width = 0;
  int height = 0;
};

struct StreamRecipe {
  const char *env;
  const char *path;
  int width;
  int height;
  const char *source_and_options;
};

const StreamRecipe kRecipes[2] = {
    {"KEZ_H264_BENCH_STREAM", "/tmp/h264dec-bench-720p.264", 1280, 720,
     "testsrc2=size=1280x720:rate=30 -frames:v 120 -c:v libx264 -profile:v baseline "
     "-pix_fmt yuv420p -b:v 2500k -x264-params ref=3:keyint=60"},
    // Moving detail and noise push the encoder to 8x8 and 4x4 partitions spread over
    // four references.
    {"KEZ_H264_BENCH_STREAM_1080P", "/tmp/h264dec-bench-1080p-hard.264", 1920, 1080,
     "testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t -frames:v 60 -c:v libx264 "
     "-profile:v baseline -pix_fmt yuv420p -b:v 12000k "
     "-x264-params ref=4:keyint=60:partitions=p8x8,p4x4,i4x4:subme=7:me=umh"},
};

Stream make_stream(const StreamRecipe &r)
{
  Stream st;
  st.width = r.width;
  st.height = r.height;
  std::string path;
  std::string part;
  if (const char *env = std::getenv(r.env)) {
    path = env;
  } else {
    // Made and read under a name of this run, then moved into place whole: runs at the
    // same time never read each other's stream half written.
    part = std::string(r.path) + "." + std::to_string(getpid());
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i " +
                            std::string(r.source_and_options) + " -f h264 " + part;
    if (std::system(cmd.c_str()) != 0)
      std::fprintf(stderr, "could not make the stream with ffmpeg\n");
    path = part;
  }
  std::ifstream in(path, std::ios::binary);
  st.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!part.empty() && std::rename(part.c_str(), r.path) != 0)
    std::remove(part.c_str());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < st.bytes.size(); i++)
    if (st.bytes[i] == 0 && st.bytes[i + 1] == 0 && st.bytes[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : st.bytes.size();
    while (end > starts[k] && st.bytes[end - 1] == 0)
      end--;
    st.nals.emplace_back(st.bytes.begin() + starts[k], st.bytes.begin() + end);
    const int type = st.bytes[starts[k]] & 31;
    const bool first_slice = (type == 1 || type == 5) && (st.bytes[starts[k] + 1] & 0x80);
    if (first_slice)
      st.frames++;
    // A picture's unit ends before the next non-slice unit or first slice.
    const bool new_unit = st.pictures.empty() || first_slice || (type != 1 && type != 5);
    if (new_unit && (st.pictures.empty() || st.frames_in_last))
      st.pictures.emplace_back();
    st.frames_in_last = first_slice || (!new_unit && st.frames_in_last);
    std::vector<uint8_t> &u = st.pictures.back();
    u.insert(u.end(), {0, 0, 0, 1});
    u.insert(u.end(), st.bytes.begin() + starts[k], st.bytes.begin() + end);
  }
  for (auto &u : st.pictures)
    u.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  return st;
}

const Stream &stream(int index)
{
  static Stream s[2] = {make_stream(kRecipes[0]), make_stream(kRecipes[1])};
  return s[index];
}

// CPU time of this thread: both decoders run on it alone, and the ratio stays the same
// while other work shares the machine.
double thread_seconds()
{
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One whole decode of the stream by this decoder: frames given, decoding seconds. Set-up
// and tear-down stay outside the measure, as for libavcodec.
struct Ours {
  const Stream &s;
  std::vector<Nal> work;
  long frames = 0;
  explicit Ours(const Stream &st) : s(st) {}
  double run()
  {
    H264fDecoderParams p = {};
    p.max_width = s.width;
    p.max_height = s.height;
    p.context = &frames;
    p.report_frame_complete_cb = [](void *c, const H264fFrameComplete *) {
      ++*static_cast<long *>(c);
    };
    H264fDecoder *dec = rux_h264_dec_create(&p);
    work = s.nals; // the decoder rewrites its input in place
    const double t0 = thread_seconds();
    for (auto &n : work) {
      H264fNalUnit u = {n.data(), static_cast<int32_t>(n.size())};
      int32_t ok;
      rux_h264_dec_decode_nal(dec, &u, &ok);
    }
    const double t = thread_seconds() - t0;
    rux_h264_dec_destroy(dec);
    return t;
  }
};

struct Libavcodec {
  const Stream &s;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  long frames = 0;
  explicit Libavcodec(const Stream &st) : s(st) { av_log_set_level(AV_LOG_QUIET); }
  ~Libavcodec()
  {
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
  double run()
  {
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    const double t0 = thread_seconds();
    for (const auto &u : s.pictures) {
      pkt->data = const_cast<uint8_t *>(u.data());
      pkt->size = static_cast<int>(u.size() - AV_INPUT_BUFFER_PADDING_SIZE);
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0)
        frames++;
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0)
      frames++;
    const double t = thread_seconds() - t0;
    avcodec_free_context(&ctx);
    return t;
  }
};

// Ours (SIMD) and libavcodec decode the whole stream in turn, each iteration, the one going
// first changing every time: a change in the machine's load meets both alike. The
// ratio is libavcodec's decoding time over ours (above 1: we are faster).
void BM_Ratio(benchmark::State &state)
{
  const Stream &s = stream(static_cast<int>(state.range(0)));
  h264f_use_simd = true;
  Ours ours(s);
  Libavcodec ref(s);
  double ours_sec = 0, ref_sec = 0;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours_sec += ours.run();
      ref_sec += ref.run();
    } else {
      ref_sec += ref.run();
      ours_sec += ours.run();
    }
    ours_first = !ours_first;
  }
  const long want = static_cast<long>(state.iterations()) * s.frames;
  if (ours.frames != want)
    state.SkipWithError("not every frame was decoded");
  else if (ref.frames != want)
    state.SkipWithError("libavcodec did not give every frame");
  if (ours_sec > 0 && ref_sec > 0) {
    state.counters["fps"] = static_cast<double>(ours.frames) / ours_sec;
    state.counters["libavcodec_fps"] = static_cast<double>(ref.frames) / ref_sec;
    state.counters["speed_ratio"] = ref_sec / ours_sec;
  }
}

// Ours without SIMD, for comparison with the SIMD path.
void BM_ZunaScalar(benchmark::State &state)
{
  const Stream &s = stream(static_cast<int>(state.range(0)));
  h264f_use_simd = false;
  Ours ours(s);
  double sec = 0;
  for (auto _ : state)
    sec += ours.run();
  h264f_use_simd = true;
  if (ours.frames != static_cast<long>(state.iterations()) * s.frames)
    state.SkipWithError("not every frame was decoded");
  if (sec > 0)
    state.counters["fps"] = static_cast<double>(ours.frames) / sec;
}

// A pair needs enough turns that the load of the machine averages out over both.
BENCHMARK(BM_Ratio)->Arg(0)->ArgName("stream")->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZunaScalar)->Arg(0)->ArgName("stream")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Arg(1)->ArgName("stream")->MinTime(4.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZunaScalar)->Arg(1)->ArgName("stream")->Unit(benchmark::kMillisecond);

} // namespace
