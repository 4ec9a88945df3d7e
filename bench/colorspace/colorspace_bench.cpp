// Colour conversion speed at 1080p, ours beside libyuv: I420 into BGRA, YUY2 and UYVY (YUY2 at
// 360p too), the camera formats YUY2 and UYVY into I420 and screen frames (BGRx) into I420; and
// the adaptive chroma interpolator into RGBA on flat and on busy content (no reference: ms per
// frame).
//
// Each pair benchmark converts the same frame with both in alternation and reports
// ours_ms, libyuv_ms and speed_ratio (libyuv time / ours; above 1: we are faster). Frames start
// on a 64-byte boundary, screen frames also 16 bytes past one (as malloc places them): where a
// frame lies changed the speed of wide loads by half, and malloc's choice changes from run to run.
//
// A 1080p screen frame and its I420 (11.4 MB) stay in the last-level cache only while the
// processes beside this one leave them room, so the 1080p ratio moves with the machine's load
// between the speed of the arithmetic and that of memory. The screen set from memory gives
// every call a frame that no call touched since more than the cache holds, as a freshly
// captured frame comes; 360p repeats one frame of about the size of the core's own cache.
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "colorconverter.h"
#include "kez_speed_ratio.h"
#include "test_formats.h"

namespace
{

constexpr int kWidth = 1920, kHeight = 1080;

// A converter between two format ids on a random frame starting in_offset bytes past a
// 64-byte boundary, the output on one.
struct Cell {
  ColorConverter cc;
  uint8_t *in_block = nullptr, *in = nullptr, *out = nullptr;
  int in_size = 0, out_size = 0;

  int frames = 1;
  size_t frame_step = 0; // bytes from one input frame to the next

  // frames > 1: that many copies of the input, one after the other, each at in_offset.
  Cell(int s, int d, int adaptive = 0, int w = kWidth, int h = kHeight, int in_offset = 0,
       int frames = 1)
      : frames(frames)
  {
    const ColorFormat src = testfmt::for_id(s, w, h), dst = testfmt::for_id(d, w, h);
    if (color_converter_init(&cc, &src, &dst, w, h, adaptive, 0) != 0)
      std::abort();
    in_size = src.size;
    frame_step = (static_cast<size_t>(in_size) + in_offset + 63) / 64 * 64;
    in_block = static_cast<uint8_t *>(std::aligned_alloc(64, frame_step * frames));
    in = in_block + in_offset;
    std::mt19937 rng(7);
    for (int i = 0; i < in_size; i++)
      in[i] = static_cast<uint8_t>(rng());
    for (int f = 1; f < frames; f++)
      std::memcpy(in + f * frame_step, in, in_size);
    out_size = dst.size;
    out = static_cast<uint8_t *>(std::aligned_alloc(64, (out_size + 63) / 64 * 64));
    std::memset(out, 0, out_size);
  }
  ~Cell()
  {
    std::free(in_block);
    std::free(out);
  }
  Cell(const Cell &) = delete;
  Cell &operator=(const Cell &) = delete;
  void ours() { color_converter_convert(&cc, in, out, in_size, out_size); }
};

template <class Ours, class Ref> void pair(benchmark::State &state, Ours ours, Ref ref)
{
  KezSpeedRatio r = kezSpeedRatio<KezThreadCpuClock>(state, 1, ours, ref);
  const double n = static_cast<double>(r.calls ? r.calls : 1);
  state.counters["ours_ms"] = r.oursSec / n * 1e3;
  state.counters["libyuv_ms"] = r.refSec / n * 1e3;
}

void BM_I420ToBgra1080p(benchmark::State &state)
{
  Cell s(COLOR_FORMAT_I420, COLOR_FORMAT_BGRA);
  const uint8_t *y = s.in, *u = y + kWidth * kHeight, *v = u + kWidth * kHeight / 4;
  pair(
      state, [&] { s.ours(); },
      [&] {
        libyuv::I420ToARGB(y, kWidth, u, kWidth / 2, v, kWidth / 2, s.out, 4 * kWidth, kWidth,
                           kHeight);
      });
}
BENCHMARK(BM_I420ToBgra1080p)->Unit(benchmark::kMillisecond);

// I420 into a packed 4:2:2 layout beside libyuv's converter into the same layout.
template <class Ref> void i420_to_packed(benchmark::State &state, int d, Ref ref, int w, int h)
{
  Cell s(COLOR_FORMAT_I420, d, 0, w, h);
  const uint8_t *y = s.in, *u = y + w * h, *v = u + w * h / 4;
  pair(
      state, [&] { s.ours(); }, [&] { ref(y, w, u, w / 2, v, w / 2, s.out, 2 * w, w, h); });
}

void BM_I420ToYuy21080p(benchmark::State &state)
{
  i420_to_packed(state, COLOR_FORMAT_YUY2, libyuv::I420ToYUY2, kWidth, kHeight);
}
BENCHMARK(BM_I420ToYuy21080p)->Unit(benchmark::kMillisecond);

void BM_I420ToUyvy1080p(benchmark::State &state)
{
  i420_to_packed(state, COLOR_FORMAT_UYVY, libyuv::I420ToUYVY, kWidth, kHeight);
}
BENCHMARK(BM_I420ToUyvy1080p)->Unit(benchmark::kMillisecond);

// At 1080p both sides wait on the cache hierarchy alike; a frame that stays in the core's own
// cache shows the speed of the arithmetic itself.
void BM_I420ToYuy2360p(benchmark::State &state)
{
  i420_to_packed(state, COLOR_FORMAT_YUY2, libyuv::I420ToYUY2, 640, 360);
}
BENCHMARK(BM_I420ToYuy2360p)->Unit(benchmark::kMicrosecond);

void BM_Yuy2ToI4201080p(benchmark::State &state)
{
  Cell c(COLOR_FORMAT_YUY2, COLOR_FORMAT_I420);
  uint8_t *y = c.out, *u = y + kWidth * kHeight, *v = u + kWidth * kHeight / 4;
  pair(
      state, [&] { c.ours(); },
      [&] {
        libyuv::YUY2ToI420(c.in, 2 * kWidth, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth,
                           kHeight);
      });
}
BENCHMARK(BM_Yuy2ToI4201080p)->Unit(benchmark::kMillisecond);

void BM_UyvyToI4201080p(benchmark::State &state)
{
  Cell c(COLOR_FORMAT_UYVY, COLOR_FORMAT_I420);
  uint8_t *y = c.out, *u = y + kWidth * kHeight, *v = u + kWidth * kHeight / 4;
  pair(
      state, [&] { c.ours(); },
      [&] {
        libyuv::UYVYToI420(c.in, 2 * kWidth, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth,
                           kHeight);
      });
}
BENCHMARK(BM_UyvyToI4201080p)->Unit(benchmark::kMillisecond);

// libyuv's ARGB is B, G, R, A in memory: our BGRx. With several frames each call, ours or
// libyuv's, takes the next one round.
void bgrx_to_i420(benchmark::State &state, int w, int h, int frames = 1)
{
  Cell c(COLOR_FORMAT_BGRX32, COLOR_FORMAT_I420, 0, w, h, static_cast<int>(state.range(0)), frames);
  uint8_t *y = c.out, *u = y + w * h, *v = u + w * h / 4;
  int next = 0;
  const auto frame = [&] { return c.in + (next++ % frames) * c.frame_step; };
  pair(
      state, [&] { color_converter_convert(&c.cc, frame(), c.out, c.in_size, c.out_size); },
      [&] { libyuv::ARGBToI420(frame(), 4 * w, y, w, u, w / 2, v, w / 2, w, h); });
}

void BM_BgrxToI4201080p(benchmark::State &state)
{
  bgrx_to_i420(state, kWidth, kHeight);
}
BENCHMARK(BM_BgrxToI4201080p)
    ->Arg(0)
    ->Arg(16)
    ->ArgNames({"in_offset"})
    ->Unit(benchmark::kMillisecond);

// 16 frames, 133 MB: more than any cache level holds.
void BM_BgrxToI4201080pFromMemory(benchmark::State &state)
{
  bgrx_to_i420(state, kWidth, kHeight, 16);
}
BENCHMARK(BM_BgrxToI4201080pFromMemory)
    ->Arg(0)
    ->Arg(16)
    ->ArgNames({"in_offset"})
    ->Unit(benchmark::kMillisecond);

// A smaller frame: 1.2 MB in and out, about the size of a core's own cache.
void BM_BgrxToI420360p(benchmark::State &state)
{
  bgrx_to_i420(state, 640, 360);
}
BENCHMARK(BM_BgrxToI420360p)
    ->Arg(0)
    ->Arg(16)
    ->ArgNames({"in_offset"})
    ->Unit(benchmark::kMicrosecond);

// The presentation display path; flat content returns after the contrast test, busy content
// (random luma) runs the whole kernel on every interior block.
void BM_AdaptiveI420ToRgba1080p(benchmark::State &state)
{
  Cell c(COLOR_FORMAT_I420_ADAPTIVE, COLOR_FORMAT_RGBA, 1);
  if (state.range(0) == 0)
    std::memset(c.in, 128, c.in_size);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c.ours();
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ms_per_frame"] = seconds * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AdaptiveI420ToRgba1080p)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"busy"})
    ->Unit(benchmark::kMillisecond);

} // namespace
