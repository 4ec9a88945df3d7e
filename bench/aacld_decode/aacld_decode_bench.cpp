// AAC decoding: our decoder beside libavcodec's LATM AAC decoder (one thread) on the same
// 10 s of 48 kHz mono AAC LC in LOAS frames, made by FFmpeg's encoder when the benchmark
// starts. One call decodes the whole stream from a reset decoder.
#include "aacld_decoder.h"
#include "kez_speed_ratio.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace aacld;

namespace
{

struct Stream {
  std::vector<std::vector<uint8_t>> frames; // LOAS frames, header included
  bool ok = false;

  Stream()
  {
    char dir[] = "/tmp/aacld-bench-XXXXXX";
    if (!mkdtemp(dir))
      return;
    const std::string file = std::string(dir) + "/speech.loas";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"aevalsrc=exprs='0.3*sin(2*"
        "PI*(150+40*sin(2*PI*3*t))*t)*(0.6+0.4*sin(2*PI*4*t))+0.1*sin(2*PI*1200*t)*sin(2*PI*2*t)"
        "':s=48000:d=10\" -ac 1 -c:a aac -b:a 64k -f latm " +
        file;
    const bool made = system(cmd.c_str()) == 0;
    std::vector<uint8_t> data;
    if (made) {
      std::ifstream in(file, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The folder goes whether or not FFmpeg made the file (it may have left part of one).
    unlink(file.c_str());
    rmdir(dir);
    if (!made) {
      fprintf(stderr, "could not make the stream with ffmpeg\n");
      return;
    }
    size_t pos = 0;
    while (pos < data.size()) {
      const uint8_t *el = nullptr;
      size_t len = 0;
      const size_t used = loas_frame(data.data() + pos, data.size() - pos, &el, &len);
      if (!used)
        break;
      frames.emplace_back(data.begin() + (ptrdiff_t)pos, data.begin() + (ptrdiff_t)(pos + used));
      pos += used;
    }
    ok = frames.size() > 400;
  }
};

const Stream &stream()
{
  static Stream s;
  return s;
}

struct Ours {
  AacldDecoder *dec = decAacldCreate();
  std::vector<float> l = std::vector<float>(2048), r = std::vector<float>(2048);
  Ours()
  {
    AacldDecConfig cfg;
    cfg.transport = 1;
    decAacldConfigure(dec, &cfg);
  }
  ~Ours() { decAacldDestroy(&dec); }
  int64_t run(const Stream &s)
  {
    decAacldReset(dec);
    float *out[2] = {l.data(), r.data()};
    int64_t samples = 0;
    for (const auto &f : s.frames) {
      int count = 0;
      /* The element follows the 3-byte LOAS header. */
      decAacldDecode(dec, f.data() + 3, f.size() - 3, out, &count, 0);
      samples += count;
    }
    return samples;
  }
};

struct Reference {
  AVCodecContext *ctx = nullptr;
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  Reference()
  {
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC_LATM);
    ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
      fprintf(stderr, "libavcodec's LATM decoder did not open\n");
  }
  ~Reference()
  {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  int64_t run(const Stream &s)
  {
    avcodec_flush_buffers(ctx);
    int64_t samples = 0;
    for (const auto &f : s.frames) {
      pkt->data = const_cast<uint8_t *>(f.data());
      pkt->size = (int)f.size();
      if (avcodec_send_packet(ctx, pkt) < 0)
        continue;
      while (avcodec_receive_frame(ctx, frame) == 0)
        samples += frame->nb_samples;
    }
    return samples;
  }
};

void BM_AacldDecode10s(benchmark::State &state)
{
  const Stream &s = stream();
  if (!s.ok) {
    state.SkipWithError("no stream: ffmpeg could not make it");
    return;
  }
  Ours ours;
  Reference ref;
  int64_t a = 0, b = 0;
  const KezSpeedRatio r = kezSpeedRatio(
      state, 1, [&] { benchmark::DoNotOptimize(a = ours.run(s)); },
      [&] { benchmark::DoNotOptimize(b = ref.run(s)); });
  state.counters["samples_ours"] = (double)a;
  state.counters["samples_ref"] = (double)b;
  state.counters["ours_x_realtime"] = r.oursSec > 0 ? 10.0 * (double)r.calls / r.oursSec : 0;
}
BENCHMARK(BM_AacldDecode10s)->Unit(benchmark::kMillisecond);

} // namespace
