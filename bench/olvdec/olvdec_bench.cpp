// Decoding speed of the Olvara decoder beside FFmpeg's h264 decoder (libavcodec, one
// thread), same stream, in turn within each iteration. Stream 0 is a 720p libx264 Baseline
// stream, stream 1 a 1080p stream of olvenc-raw (found beside this program). Both are made
// at start-up in a folder of this run, removed once read.
#include "h264dec_ialg.h"
#include "h264f_common.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

struct Stream {
  std::vector<Bytes> nals;
  std::vector<Bytes> pictures; // Annex-B access units for libavcodec
  int frames = 0;
};

std::string self_dir()
{
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// A folder of this run under /tmp, removed with what was made in it: runs at the same time
// never share a file, and nothing stays behind.
struct TempDir {
  std::string path;
  std::vector<std::string> files;
  TempDir()
  {
    char dir[] = "/tmp/olvdec-bench-XXXXXX";
    if (mkdtemp(dir))
      path = dir;
  }
  ~TempDir()
  {
    for (const auto &f : files)
      unlink(f.c_str());
    if (!path.empty())
      rmdir(path.c_str());
  }
  std::string file(const char *name)
  {
    files.push_back(path + "/" + name);
    return files.back();
  }
};

Stream split(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Stream st;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < bytes.size(); i++)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  bool slices_in_last = false;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
    while (end > starts[k] && bytes[end - 1] == 0)
      end--;
    if (end <= starts[k])
      continue;
    st.nals.emplace_back(bytes.begin() + static_cast<long>(starts[k]),
                         bytes.begin() + static_cast<long>(end));
    const int type = bytes[starts[k]] & 31;
    const bool slice = type == 1 || type == 5;
    const bool first_slice = slice && end > starts[k] + 1 && (bytes[starts[k] + 1] & 0x80);
    if (first_slice)
      st.frames++;
    // A picture's unit ends where a parameter set or the next picture's first slice follows
    // its slices.
    if (st.pictures.empty() || (slices_in_last && (first_slice || !slice)))
      st.pictures.emplace_back();
    slices_in_last = slice;
    Bytes &u = st.pictures.back();
    u.insert(u.end(), {0, 0, 0, 1});
    u.insert(u.end(), bytes.begin() + static_cast<long>(starts[k]),
             bytes.begin() + static_cast<long>(end));
  }
  for (auto &u : st.pictures)
    u.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  return st;
}

Stream make_x264_720p()
{
  TempDir tmp;
  if (tmp.path.empty())
    return {};
  const std::string path = tmp.file("720p.264");
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                          "testsrc2=size=1280x720:rate=30 -frames:v 120 -c:v libx264 -profile:v "
                          "baseline -pix_fmt yuv420p -b:v 2500k -x264-params ref=3:keyint=60 " +
                          path;
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "could not make the 720p stream with ffmpeg\n");
  return split(path);
}

Stream make_olvenc_1080p()
{
  TempDir tmp;
  if (tmp.path.empty())
    return {};
  const std::string raw = tmp.file("1080p.yuv"), out = tmp.file("1080p.264"),
                    recon = tmp.file("1080p-recon.yuv");
  const std::string tool = self_dir() + "/olvenc-raw";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                          "testsrc2=size=1920x1080:rate=30 -frames:v 60 -f rawvideo -pix_fmt "
                          "yuv420p " +
                          raw + " && " + tool + " " + raw + " 1920 1080 30 8000 " + out + " " +
                          recon + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "could not make the 1080p stream with %s\n", tool.c_str());
  return split(out);
}

const Stream &stream(int index)
{
  static Stream s[2] = {make_x264_720p(), make_olvenc_1080p()};
  return s[index];
}

struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock>;
  static time_point now()
  {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

// One whole decode of the stream by the Olvara decoder: frames given, decoding seconds of
// this thread. Set-up and tear-down stay outside the measure; its memory is
// cleared at its making, so no page of it is first touched inside.
struct Olvara {
  const Stream &s;
  IALG_Handle tables = olv_alg_create(&H264BPDEC_OLV_SHARED_IALG, nullptr);
  long frames = 0;
  explicit Olvara(const Stream &st) : s(st) {}
  ~Olvara() { olv_alg_delete(tables); }
  double run()
  {
    H264BPDEC_Params p = {};
    p.size = sizeof(p);
    p.maxWidthMB = 120;
    p.maxMB = 8160;
    p.maxReferenceBuf = 56000000;
    IALG_Handle dec = olv_alg_create_with_parent(&H264BPDEC_OLV_IALG.ialg, tables,
                                                 reinterpret_cast<const IALG_Params *>(&p));
    const auto t0 = Clock::now();
    for (const auto &n : s.nals) {
      olv_alg_process_dec(dec, n.data(), static_cast<int32_t>(n.size()));
      for (;;) {
        H264BPDEC_Picture pic = {};
        pic.immediate = 1;
        olv_alg_control(dec, H264BPDEC_GET_PICTURE, &pic);
        if (!pic.returned)
          break;
        frames++;
      }
    }
    const std::chrono::duration<double> t = Clock::now() - t0;
    olv_alg_delete(dec);
    return t.count();
  }
};

// libavcodec keeps one context from run to run, flushed between them, as a call keeps its
// decoder: made anew every run, its picture pool was first touched inside the measure, and the
// ratio measured the page faults of that pool more than either decoder.
struct Libavcodec {
  const Stream &s;
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext *ctx = nullptr;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  long frames = 0;
  explicit Libavcodec(const Stream &st) : s(st)
  {
    av_log_set_level(AV_LOG_QUIET);
    ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
  }
  ~Libavcodec()
  {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
  double run()
  {
    const auto t0 = Clock::now();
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
    const std::chrono::duration<double> t = Clock::now() - t0;
    avcodec_flush_buffers(ctx);
    return t.count();
  }
};

// Ours (SIMD) and libavcodec decode the whole stream in turn, each iteration, the one going
// first changing every time: a change in the machine's load meets both alike. The ratio
// is libavcodec's decoding time over ours (above 1: we are faster).
void BM_Ratio(benchmark::State &state)
{
  const Stream &s = stream(static_cast<int>(state.range(0)));
  if (s.frames == 0) {
    state.SkipWithError("no stream: it could not be made");
    return;
  }
  h264f_use_simd = true;
  Olvara ours(s);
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
void BM_OlvaraScalar(benchmark::State &state)
{
  const Stream &s = stream(static_cast<int>(state.range(0)));
  if (s.frames == 0) {
    state.SkipWithError("no stream: it could not be made");
    return;
  }
  h264f_use_simd = false;
  Olvara ours(s);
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
BENCHMARK(BM_OlvaraScalar)->Arg(0)->ArgName("stream")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Arg(1)->ArgName("stream")->MinTime(4.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OlvaraScalar)->Arg(1)->ArgName("stream")->Unit(benchmark::kMillisecond);

} // namespace
