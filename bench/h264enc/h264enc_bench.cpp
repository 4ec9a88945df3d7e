// Encoding speed and quality of 300 frames of 720p at 1500 kbit/s, one thread: this
// encoder (SIMD and scalar paths) beside libopenh264 and beside x264 (ultrafast,
// baseline, through libavcodec), in the same run. Every stream is decoded by FFmpeg's
// decoder for PSNR-Y against the source. The source is FFmpeg's testsrc2 with a little
// noise, made at start-up.
#include "h264f_enc.h"
#include "kez_speed_ratio.h"

#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr int kW = 1280, kH = 720, kFrames = 300, kKbps = 1500, kFps = 30;
constexpr size_t kFrameBytes = size_t(kW) * kH * 3 / 2;

const std::vector<uint8_t> &source()
{
  static std::vector<uint8_t> src = [] {
    std::vector<uint8_t> v(kFrameBytes * kFrames);
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "
                            "testsrc2=size=1280x720:rate=30,noise=alls=4:allf=t -frames:v " +
                            std::to_string(kFrames) + " -f rawvideo -pix_fmt yuv420p -";
    FILE *p = popen(cmd.c_str(), "r");
    size_t got = p ? std::fread(v.data(), 1, v.size(), p) : 0;
    if (p)
      pclose(p);
    if (got != v.size())
      std::fprintf(stderr, "could not make the source with ffmpeg\n");
    if (reinterpret_cast<uintptr_t>(v.data()) % 16 != 0 || kFrameBytes % 16 != 0) {
      std::fprintf(stderr, "source frames are not 16-byte aligned\n");
      std::abort();
    }
    return v;
  }();
  return src;
}

struct Result {
  std::vector<uint8_t> stream;
  double seconds = 0;
};

// ---- ours
void collect(const uint8_t *nal, uint32_t length, uint32_t, uint32_t, uint32_t, void *context)
{
  auto *s = static_cast<std::vector<uint8_t> *>(context);
  s->insert(s->end(), nal, nal + length);
}

void encode_ours(std::vector<uint8_t> *stream)
{
  stream->clear();
  rux_h264_enc_create_params cp;
  rux_h264_enc_default_create_params(&cp);
  cp.width = kW;
  cp.height = kH;
  cp.context = stream;
  cp.nal_cb = collect;
  rux_h264_enc_handle *enc = rux_h264_enc_create(&cp);
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_exec_params(&ep);
  ep.bitrate = kKbps;
  ep.framerate = kFps;
  ep.min_qp = 12;
  ep.max_qp = 51;
  alignas(16) static uint8_t out[1728];
  ep.output = out;
  // Frames straight from the source, as the references take them: a copy here would be
  // charged to this encoder alone. malloc's blocks and the frame size keep every frame
  // 16-byte aligned.
  const std::vector<uint8_t> &src = source();
  for (int f = 0; f < kFrames; f++) {
    ep.input = src.data() + f * kFrameBytes;
    rux_h264_enc_execute(enc, &ep);
  }
  rux_h264_enc_destroy(enc);
}

// ---- libopenh264
void encode_openh264(std::vector<uint8_t> *stream)
{
  stream->clear();
  ISVCEncoder *enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = kW;
  p.iPicHeight = kH;
  p.iTargetBitrate = kKbps * 1000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = kFps;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  SSpatialLayerConfig &l = p.sSpatialLayers[0];
  l.iVideoWidth = kW;
  l.iVideoHeight = kH;
  l.fFrameRate = kFps;
  l.iSpatialBitrate = kKbps * 1000;
  l.uiProfileIdc = PRO_BASELINE;
  enc->InitializeExt(&p);
  const std::vector<uint8_t> &src = source();
  for (int f = 0; f < kFrames; f++) {
    SSourcePicture pic = {};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    uint8_t *base = const_cast<uint8_t *>(src.data()) + f * kFrameBytes;
    pic.pData[0] = base;
    pic.pData[1] = base + kW * kH;
    pic.pData[2] = base + kW * kH + kW * kH / 4;
    pic.uiTimeStamp = f * 1000 / kFps;
    SFrameBSInfo info = {};
    if (enc->EncodeFrame(&pic, &info) != 0)
      continue;
    for (int i = 0; i < info.iLayerNum; i++) {
      const SLayerBSInfo &layer = info.sLayerInfo[i];
      int size = 0;
      for (int n = 0; n < layer.iNalCount; n++)
        size += layer.pNalLengthInByte[n];
      stream->insert(stream->end(), layer.pBsBuf, layer.pBsBuf + size);
    }
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
}

// ---- x264 through libavcodec
void encode_x264(std::vector<uint8_t> *stream)
{
  stream->clear();
  const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
  if (!codec)
    return;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->width = kW;
  ctx->height = kH;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, kFps};
  ctx->framerate = {kFps, 1};
  ctx->bit_rate = kKbps * 1000;
  ctx->thread_count = 1;
  ctx->gop_size = 1000;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "profile", "baseline", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return;
  }
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kW;
  frame->height = kH;
  AVPacket *pkt = av_packet_alloc();
  const std::vector<uint8_t> &src = source();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      stream->insert(stream->end(), pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int f = 0; f < kFrames; f++) {
    uint8_t *base = const_cast<uint8_t *>(src.data()) + f * kFrameBytes;
    frame->data[0] = base;
    frame->data[1] = base + kW * kH;
    frame->data[2] = base + kW * kH + kW * kH / 4;
    frame->linesize[0] = kW;
    frame->linesize[1] = frame->linesize[2] = kW / 2;
    frame->pts = f;
    avcodec_send_frame(ctx, frame);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  frame->data[0] = frame->data[1] = frame->data[2] = nullptr;
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

// PSNR-Y of FFmpeg's decode of stream against the source, frame by frame in order.
double psnr_y(const std::vector<uint8_t> &stream)
{
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  const std::vector<uint8_t> &src = source();
  double sse = 0;
  long frames = 0;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frames < kFrames && frame->width == kW && frame->height == kH) {
        const uint8_t *ref = src.data() + frames * kFrameBytes;
        for (int y = 0; y < kH; y++)
          for (int x = 0; x < kW; x++) {
            const int d = frame->data[0][y * frame->linesize[0] + x] - ref[y * kW + x];
            sse += d * d;
          }
      }
      frames++;
    }
  };
  std::vector<uint8_t> padded(stream);
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t *data = padded.data();
  int left = static_cast<int>(stream.size());
  while (left > 0) {
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    if (pkt->size) {
      avcodec_send_packet(ctx, pkt);
      take();
    }
  }
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  if (pkt->size) {
    avcodec_send_packet(ctx, pkt);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  if (frames != kFrames)
    std::fprintf(stderr, "decoded %ld frames of %d\n", frames, kFrames);
  const double mse = sse / (double(kW) * kH * (frames < kFrames ? frames : kFrames));
  return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

double kbps(const std::vector<uint8_t> &s)
{
  return s.size() * 8.0 / (double(kFrames) / kFps) / 1000.0;
}

using Encoder = void (*)(std::vector<uint8_t> *);

// ours (SIMD or scalar path) beside one reference.
void compare(benchmark::State &state, bool simd, Encoder ref, const char *ref_name)
{
  av_log_set_level(AV_LOG_ERROR);
  source();
  std::vector<uint8_t> ours, theirs;
  const bool saved = h264f_use_simd;
  // The time this thread ran: both encoders run on the calling thread alone, and on a
  // shared machine wall time charges another process's turn to whichever side it hit.
  const KezSpeedRatio r = kezSpeedRatio<KezThreadCpuClock>(
      state, 1,
      [&] {
        h264f_use_simd = simd;
        encode_ours(&ours);
        h264f_use_simd = saved;
      },
      [&] { ref(&theirs); });
  const double fps_ours = r.calls * kFrames / r.oursSec;
  const double fps_ref = r.calls * kFrames / r.refSec;
  const double q_ours = psnr_y(ours), q_ref = psnr_y(theirs);
  state.counters["fps"] = fps_ours;
  state.counters["fps_ref"] = fps_ref;
  state.counters["fps_ratio"] = fps_ours / fps_ref;
  state.counters["kbps"] = kbps(ours);
  state.counters["kbps_ref"] = kbps(theirs);
  state.counters["psnr_y"] = q_ours;
  state.counters["psnr_y_ref"] = q_ref;
  state.counters["psnr_y_diff"] = q_ours - q_ref;
  std::printf("%s path vs %s: %.1f fps vs %.1f fps (ratio %.2f), %.0f vs %.0f kbit/s, PSNR-Y "
              "%.2f vs %.2f dB (%+.2f dB)\n",
              simd ? "SIMD" : "scalar", ref_name, fps_ours, fps_ref, fps_ours / fps_ref, kbps(ours),
              kbps(theirs), q_ours, q_ref, q_ours - q_ref);
}

void BM_OursVsOpenH264(benchmark::State &state)
{
  compare(state, state.range(0) != 0, encode_openh264, "libopenh264");
}

void BM_OursVsX264(benchmark::State &state)
{
  compare(state, state.range(0) != 0, encode_x264, "x264 ultrafast");
}

// Several rounds of the two encoders in alternation: one round of each is a second or
// so, and on a shared machine a burst of another process's memory traffic in one of them
// moved the ratio by a tenth.
constexpr int kRounds = 5;

BENCHMARK(BM_OursVsOpenH264)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("simd")
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursVsX264)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("simd")
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

} // namespace
