// Speed and quality of the Olvara Video encoder (SIMD and scalar paths), one thread, 300
// frames of FFmpeg's moving test source at 352x288, 640x480, 1280x720 and 1920x1080,
// beside libopenh264 and beside the first H.264 encoder, in the same run. fps from the
// timed encodes at the middle target; PSNR-Y from FFmpeg's decode against the source;
// the PSNR difference at equal bit rate from three targets of each encoder, interpolated
// over the logarithm of the rate.
#include "h264f_common.h"
#include "h264f_enc.h"
#include "kez_speed_ratio.h"
#include "olv_enc.h"

#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// 300 pictures at 30 per second make 10 seconds of material, the length kbps_of divides by. The
// three encode loops and the sum in psnr_y all run over kFrames, so the source must hold exactly
// that many.
constexpr int kFrames = 300, kFps = 30;

// kbps is the middle target, the one that is timed; compare also encodes at half and at double
// that rate.
struct Size {
  int w, h, kbps;
};
const Size kSizes[] = {{352, 288, 384}, {640, 480, 800}, {1280, 720, 1500}, {1920, 1080, 3000}};

// I420 size: full luma plus two quarter-size chroma planes. 352x288 gives 101376 * 3 / 2 = 152064
// bytes. The cast makes the product size_t before it grows.
size_t frame_bytes(const Size &s)
{
  return static_cast<size_t>(s.w) * s.h * 3 / 2;
}

const std::vector<uint8_t> &source(const Size &s)
{
  // Keyed by width alone, so no two entries of kSizes may share a width. References into a
  // std::map stay valid when other sizes are added, which lets callers hold the returned vector.
  static std::map<int, std::vector<uint8_t>> cache;
  auto it = cache.find(s.w);
  if (it != cache.end())
    return it->second;
  std::vector<uint8_t> v(frame_bytes(s) * kFrames);
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc2=size=" +
                          std::to_string(s.w) + "x" + std::to_string(s.h) +
                          ":rate=30,noise=alls=4:allf=t -frames:v " + std::to_string(kFrames) +
                          " -f rawvideo -pix_fmt yuv420p -";
  FILE *p = popen(cmd.c_str(), "r");
  // A failed popen counts as zero bytes read and so ends in the same message as a short read.
  const size_t got = p ? std::fread(v.data(), 1, v.size(), p) : 0;
  if (p)
    pclose(p);
  if (got != v.size())
    std::fprintf(stderr, "could not make the source with ffmpeg\n");
  return cache.emplace(s.w, std::move(v)).first->second;
}

// ---- ours
void collect_olv(const uint8_t *data, uint32_t length, int, void *context)
{
  // context is the vector that encode_olv put in nalContext; the stream grows by one callback at a
  // time.
  auto *out = static_cast<std::vector<uint8_t> *>(context);
  out->insert(out->end(), data, data + length);
}

void encode_olv(const Size &s, int kbps, std::vector<uint8_t> *stream)
{
  // Cleared first because the timed run may call this repeatedly with the same vector, and the
  // callback only appends.
  stream->clear();
  H264BPENC_OLV_Params p =
    H264BPENC_OLV_default_params(static_cast<uint16_t>(s.w), static_cast<uint16_t>(s.h));
  p.bitrate = static_cast<uint16_t>(kbps);
  p.frameRate = kFps;
  // Every picture coded, as by the references, so that PSNR compares picture by picture.
  p.skipFrames = 0;
  p.nalCallback = collect_olv;
  p.nalContext = stream;
  IALG_MemRec rec[3];
  H264BPENC_OLV_alloc(reinterpret_cast<const IALG_Params *>(&p), nullptr, rec);
  for (auto &r : rec) {
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // becomes (100 + 63) / 64 * 64 = 128.
    const size_t n = (r.size + 63) / 64 * 64;
    r.base = std::aligned_alloc(64, n);
    std::memset(r.base, 0, n);
  }
  auto handle = static_cast<IALG_Handle>(rec[0].base);
  // The codec object lives at the start of the first record. Its function table is filled in by
  // hand here, before init is given the handle.
  handle->fxns = &H264BPENC_OLV_IALG.ialg;
  if (H264BPENC_OLV_init(handle, rec, nullptr, reinterpret_cast<const IALG_Params *>(&p)) == 0) {
    // Working output for process. The stream that gets measured comes through collect_olv, so this
    // buffer is never read here.
    std::vector<uint8_t> out(p.outBufSize + 64);
    const std::vector<uint8_t> &src = source(s);
    for (int f = 0; f < kFrames; f++) {
      const uint8_t *base = src.data() + f * frame_bytes(s);
      // Plane starts inside one I420 picture. At 352x288, U begins at byte 101376 and V at 101376
      // * 5 / 4 = 126720.
      const H264BPENC_OLV_InArgs in{base, base + s.w * s.h, base + s.w * s.h * 5 / 4};
      // The same parameters are applied again before every picture, so in the timed run the cost
      // of this call is part of our fps.
      H264BPENC_OLV_control(handle, H264BPENC_OLV_CMD_SET_PARAMS, &p);
      H264BPENC_OLV_process(handle, &in, out.data(), 0);
    }
  }
  for (auto &r : rec)
    std::free(r.base);
}

// ---- libopenh264
void encode_openh264(const Size &s, int kbps, std::vector<uint8_t> *stream)
{
  stream->clear();
  ISVCEncoder *enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = s.w;
  p.iPicHeight = s.h;
  // This library takes bits per second where the other two take kbit/s: 384 becomes 384000.
  p.iTargetBitrate = kbps * 1000;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = kFps;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.iMultipleThreadIdc = 1;
  // No frame skipping, to match skipFrames = 0 on our side; otherwise pictures would be missing
  // from the comparison.
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  SSpatialLayerConfig &l = p.sSpatialLayers[0];
  l.iVideoWidth = s.w;
  l.iVideoHeight = s.h;
  l.fFrameRate = kFps;
  // With a single spatial layer, the layer's rate equals the total set above. The two must be
  // changed together.
  l.iSpatialBitrate = kbps * 1000;
  l.uiProfileIdc = PRO_BASELINE;
  enc->InitializeExt(&p);
  const std::vector<uint8_t> &src = source(s);
  for (int f = 0; f < kFrames; f++) {
    SSourcePicture pic = {};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = s.w;
    pic.iPicHeight = s.h;
    pic.iStride[0] = s.w;
    pic.iStride[1] = pic.iStride[2] = s.w / 2;
    uint8_t *base = const_cast<uint8_t *>(src.data()) + f * frame_bytes(s);
    pic.pData[0] = base;
    pic.pData[1] = base + s.w * s.h;
    pic.pData[2] = base + s.w * s.h * 5 / 4;
    // Milliseconds, cut to whole numbers: pictures 0, 1, 2 and 3 get 0, 33, 66 and 100.
    pic.uiTimeStamp = f * 1000 / kFps;
    SFrameBSInfo info = {};
    if (enc->EncodeFrame(&pic, &info) != 0)
      continue;
    for (int i = 0; i < info.iLayerNum; i++) {
      const SLayerBSInfo &layer = info.sLayerInfo[i];
      int size = 0;
      // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the number
      // of bytes to copy.
      for (int n = 0; n < layer.iNalCount; n++)
        size += layer.pNalLengthInByte[n];
      stream->insert(stream->end(), layer.pBsBuf, layer.pBsBuf + size);
    }
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
}

// ---- the first H.264 encoder
void collect_rux(const uint8_t *nal, uint32_t length, uint32_t, uint32_t, uint32_t, void *context)
{
  auto *out = static_cast<std::vector<uint8_t> *>(context);
  out->insert(out->end(), nal, nal + length);
}

void encode_rux(const Size &s, int kbps, std::vector<uint8_t> *stream)
{
  stream->clear();
  rux_h264_enc_create_params cp;
  rux_h264_enc_default_create_params(&cp);
  cp.width = s.w;
  cp.height = s.h;
  cp.context = stream;
  cp.nal_cb = collect_rux;
  rux_h264_enc_handle *enc = rux_h264_enc_create(&cp);
  if (!enc)
    return;
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_exec_params(&ep);
  ep.bitrate = kbps;
  ep.framerate = kFps;
  alignas(16) static uint8_t out[1728];
  ep.output = out;
  uint8_t *frame = static_cast<uint8_t *>(std::aligned_alloc(16, frame_bytes(s)));
  const std::vector<uint8_t> &src = source(s);
  for (int f = 0; f < kFrames; f++) {
    // Copied into a 16-byte aligned buffer of its own, which keeps the cached source out of the
    // encoder's hands. In the timed run the copy counts towards this encoder's time.
    std::memcpy(frame, src.data() + f * frame_bytes(s), frame_bytes(s));
    ep.input = frame;
    rux_h264_enc_execute(enc, &ep);
  }
  std::free(frame);
  rux_h264_enc_destroy(enc);
}

// PSNR-Y of FFmpeg's decode of stream against the source. Skipped pictures are compared
// with the last picture shown, as a receiver would show it.
double psnr_y(const Size &s, const std::vector<uint8_t> &stream)
{
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  std::vector<std::vector<uint8_t>> decoded;
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      // Pictures of another size are dropped, since the comparison below walks decoded and source
      // luma with the same index.
      if (frame->width != s.w || frame->height != s.h)
        continue;
      std::vector<uint8_t> y(static_cast<size_t>(s.w) * s.h);
      // Row by row, because the decoder's linesize may be wider than the picture.
      for (int r = 0; r < s.h; r++)
        std::memcpy(y.data() + r * s.w, frame->data[0] + r * frame->linesize[0], s.w);
      decoded.push_back(std::move(y));
    }
  };
  std::vector<uint8_t> padded(stream);
  // FFmpeg's readers may run past the end of their input, so zeroed padding follows the stream.
  // left counts the real bytes only.
  padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const uint8_t *data = padded.data();
  int left = static_cast<int>(stream.size());
  while (left > 0) {
    // The parser cuts the byte stream into pictures. It may consume input without giving a packet,
    // in which case size stays 0 and the loop feeds it more.
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    if (pkt->size) {
      avcodec_send_packet(ctx, pkt);
      take();
    }
  }
  // The end of a picture shows only when the next one begins, so the last is still held in the
  // parser. Empty input flushes it out.
  av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  if (pkt->size) {
    avcodec_send_packet(ctx, pkt);
    take();
  }
  // A null packet puts the decoder into draining, so that take also collects pictures it held
  // back.
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  if (decoded.empty())
    return 0;
  // Without timestamps the skipped pictures are spread evenly over the sequence.
  const std::vector<uint8_t> &src = source(s);
  double sse = 0;
  for (int f = 0; f < kFrames; f++) {
    // Maps source picture f to a decoded one. With 300 decoded, k equals f; with 150, source
    // pictures 0 and 1 both use decoded 0, and 299 uses 149. k stays below decoded.size().
    const size_t k = static_cast<size_t>(f) * decoded.size() / kFrames;
    const uint8_t *ref = src.data() + f * frame_bytes(s);
    for (size_t i = 0; i < decoded[k].size(); i++) {
      const int d = decoded[k][i] - ref[i];
      sse += d * d;
    }
  }
  const double mse = sse / (double(s.w) * s.h * kFrames);
  // A mean squared error of 65.025 gives 10 * log10(1000) = 30 dB. Identical pictures would divide
  // by zero, so they get 99.
  return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

double kbps_of(const std::vector<uint8_t> &st)
{
  // 480000 bytes over 10 seconds are 384 kbit/s.
  return st.size() * 8.0 / (double(kFrames) / kFps) / 1000.0;
}

using Encoder = void (*)(const Size &, int, std::vector<uint8_t> *);

struct Point {
  double kbps, psnr;
};

// PSNR of curve a at rate r, linear over log(rate) between its points.
double at_rate(std::vector<Point> a, double r)
{
  std::sort(a.begin(), a.end(), [](const Point &x, const Point &y) { return x.kbps < y.kbps; });
  size_t i = 1;
  // Stops at the segment that holds r. Rates outside the curve use the first or last segment,
  // extended. The curve needs at least two points.
  while (i + 1 < a.size() && a[i].kbps < r)
    i++;
  const double x0 = std::log(a[i - 1].kbps), x1 = std::log(a[i].kbps);
  // Between 200 kbit/s at 30 dB and 800 at 36 dB, a rate of 400 gives t = 0.5 and so 33 dB. Equal
  // rates give t = 0 instead of a division by zero.
  const double t = x1 > x0 ? (std::log(r) - x0) / (x1 - x0) : 0;
  return a[i - 1].psnr + t * (a[i].psnr - a[i - 1].psnr);
}

void compare(benchmark::State &state, Encoder ref, const char *refName)
{
  av_log_set_level(AV_LOG_ERROR);
  const Size &s = kSizes[state.range(0)];
  const bool simd = state.range(1) != 0;
  // Fills the cache now, so that making the source with ffmpeg stays out of the timed encodes.
  source(s);
  const bool saved = h264f_use_simd;
  std::vector<uint8_t> ours, theirs;
  // The time this thread ran: both encoders run on the calling thread alone, and on a
  // shared machine wall time charges another process's turn to whichever side it hit.
  const KezSpeedRatio r = kezSpeedRatio<KezThreadCpuClock>(
    state, 1,
    [&] {
      // The switch is global, so it is set for our encode only and put back before the reference
      // runs.
      h264f_use_simd = simd;
      encode_olv(s, s.kbps, &ours);
      h264f_use_simd = saved;
    },
    [&] { ref(s, s.kbps, &theirs); }, [] {});
  // The timed run's streams serve as the middle point of each curve; only the two outer targets
  // need further, untimed encodes.
  std::vector<Point> curveOurs{{kbps_of(ours), psnr_y(s, ours)}};
  std::vector<Point> curveRef{{kbps_of(theirs), psnr_y(s, theirs)}};
  for (const double k : {0.5, 2.0}) {
    const int target = static_cast<int>(s.kbps * k);
    std::vector<uint8_t> a, b;
    h264f_use_simd = simd;
    encode_olv(s, target, &a);
    h264f_use_simd = saved;
    ref(s, target, &b);
    curveOurs.push_back({kbps_of(a), psnr_y(s, a)});
    curveRef.push_back({kbps_of(b), psnr_y(s, b)});
  }
  // Over the rates both curves cover.
  double lo = 0, hi = 1e9;
  for (const auto *c : {&curveOurs, &curveRef}) {
    double cmin = 1e9, cmax = 0;
    for (const Point &p : *c) {
      cmin = std::min(cmin, p.kbps);
      cmax = std::max(cmax, p.kbps);
    }
    // Keeps the overlap: curves over 190 to 770 and 200 to 760 kbit/s leave 200 to 760, where
    // neither has to be extended.
    lo = std::max(lo, cmin);
    hi = std::min(hi, cmax);
  }
  double delta = 0;
  const int steps = 8;
  for (int i = 0; i <= steps; i++) {
    // Nine rates evenly spaced in the logarithm, both ends included; from 200 to 800 the middle
    // one is 400. Hence the division by steps + 1. A positive mean favours our encoder.
    const double rate = std::exp(std::log(lo) + (std::log(hi) - std::log(lo)) * i / steps);
    delta += at_rate(curveOurs, rate) - at_rate(curveRef, rate);
  }
  delta /= steps + 1;
  const double fpsOurs = r.calls * kFrames / r.oursSec, fpsRef = r.calls * kFrames / r.refSec;
  state.counters["fps"] = fpsOurs;
  state.counters["fps_ref"] = fpsRef;
  state.counters["kbps"] = curveOurs[0].kbps;
  state.counters["kbps_ref"] = curveRef[0].kbps;
  state.counters["psnr_y"] = curveOurs[0].psnr;
  state.counters["psnr_y_ref"] = curveRef[0].psnr;
  state.counters["delta_psnr_equal_rate"] = delta;
  std::printf("%dx%d %s path vs %s: %.1f vs %.1f fps (speed_ratio %.2f), %.0f vs %.0f kbit/s, "
              "PSNR-Y %.2f vs %.2f dB, %+.2f dB at equal rate\n",
              s.w, s.h, simd ? "SIMD" : "scalar", refName, fpsOurs, fpsRef, fpsOurs / fpsRef,
              curveOurs[0].kbps, curveRef[0].kbps, curveOurs[0].psnr, curveRef[0].psnr, delta);
}

void BM_OlvVsOpenH264(benchmark::State &state)
{
  compare(state, encode_openh264, "libopenh264");
}

void BM_OlvVsFirstEncoder(benchmark::State &state)
{
  compare(state, encode_rux, "rux_h264_enc");
}

void sizes_and_paths(benchmark::internal::Benchmark *b)
{
  // s indexes kSizes, so the bound must follow its length. compare reads the pair back as range(0)
  // and range(1).
  for (int s = 0; s < 4; s++)
    for (int simd = 1; simd >= 0; simd--)
      b->Args({s, simd});
  b->ArgNames({"size", "simd"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OlvVsOpenH264)->Apply(sizes_and_paths);
BENCHMARK(BM_OlvVsFirstEncoder)->Apply(sizes_and_paths);

} // namespace
