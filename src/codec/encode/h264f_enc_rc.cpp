// Rate control: macroblock QPs from a complexity model over a sliding window, the bit
// rate split between temporal levels, and frames to skip after an overrun.
#include "h264f_enc.h"

#include <cmath>
#include <cstdio>

// Step size by QP, doubling every six: 64 at 18, 128 at 24, 256 at 30. The binary search in
// h264f_enc_rc_mb_qp needs the values to keep rising.
const uint16_t h264f_enc_qstep[52] = {
    8,   9,   10,  11,   13,   14,   16,   18,   20,   23,   25,   29,   32,
    36,  40,  45,  51,   57,   64,   72,   81,   91,   102,  114,  128,  144,
    161, 181, 203, 228,  256,  287,  323,  362,  406,  456,  512,  575,  645,
    724, 813, 912, 1024, 1149, 1290, 1448, 1625, 1825, 2048, 2299, 2580, 2896};

namespace
{

int clamp_qp(uint32_t v)
{
  return v > 51 ? 51 : static_cast<int>(v);
}

// Turns kilobits per second into bits per frame: 1000 at 30 frames gives 33333. A zero frame rate
// counts as one.
void set_target(H264fEncRateControl *rc, int framerate, int bitrate)
{
  rc->framerate = static_cast<uint8_t>(framerate);
  rc->bitrate = static_cast<uint16_t>(bitrate);
  rc->target_bits = bitrate * 1000 / (framerate ? framerate : 1);
}

} // namespace

void h264f_enc_rc_init(H264fEncRateControl *rc, int framerate, int bitrate, int qp, int min_qp,
                       int max_qp, int mb_count)
{
  rc->min_qp = static_cast<uint8_t>(min_qp);
  rc->max_qp = static_cast<uint8_t>(max_qp);
  rc->mb_count = mb_count;
  if (framerate == 0) {
    std::fprintf(stderr, "unable to set correct bitrate, framerate == 0\n");
    framerate = 1;
  }
  set_target(rc, framerate, bitrate);
  // 16.16 fixed point, so 65536 is a ratio of one.
  rc->bit_ratio = 65536;
  rc->deviation = 0;
  rc->frame_bits = rc->window_bits = rc->target_bits;
  // Complexity is step times bits. Seeding it from qp makes the first quotient in
  // h264f_enc_rc_mb_qp come out near that QP's step.
  rc->frame_complexity = rc->window_complexity =
      static_cast<int64_t>(h264f_enc_qstep[qp]) * rc->target_bits;
  for (int i = 0; i < mb_count; i++) {
    rc->mb_bits[i] = static_cast<uint32_t>(rc->target_bits / mb_count);
    rc->mb_qp[i] = static_cast<uint8_t>(qp);
  }
  rc->max_mbps = 0;
  rc->max_static_mbps = 0;
}

void h264f_enc_rc_frame_setup(H264fEncFrameType *ft, int level, const rux_h264_enc_exec_params *p)
{
  static const uint8_t kOffset[8] = {0, 3, 4, 5, 6, 7, 8, 9};
  // A qp of 52, one past the valid range, selects rate control. Other values fix the QP, raised by
  // temporal level.
  if (p->qp != 52) {
    ft->fixed_qp_mode = 1;
    // The inner clamp stops a huge unsigned qp from wrapping when the offset is added, the outer
    // one limits the sum: 50 at level 2 gives 54, then 51.
    ft->fixed_qp = static_cast<uint8_t>(clamp_qp(clamp_qp(p->qp) + kOffset[level < 7 ? level : 7]));
    return;
  }
  ft->fixed_qp_mode = 0;
  H264fEncRateControl *rc = &ft->rc;
  const uint32_t bitrate = p->bitrate > 65535 ? 65535 : p->bitrate;
  const uint32_t framerate = p->framerate > 255 ? 255 : p->framerate;
  uint32_t frame_rate_bits = bitrate;
  const int g = ft->pattern.period[0];
  if (ft->temporal_levels != 1 && g != 1 && g > 0) {
    // Level 0 gets x times the average and the other g - 1 frames share the rest, so the group
    // still adds up to g. For g = 8, x is 2 and the others get 6/7 each: 2 + 7 * 6/7 = 8.
    double x = static_cast<double>(g - 1) / 7.0 + 1.0;
    if (x > 3)
      x = 3;
    const double b = level == 0 ? bitrate * x : bitrate * (g - x) / (g - 1);
    frame_rate_bits = b > 65535 ? 65535 : static_cast<uint32_t>(b);
  }
  rc->min_qp = static_cast<uint8_t>(clamp_qp(p->min_qp));
  rc->max_qp = static_cast<uint8_t>(clamp_qp(p->max_qp));
  rc->max_mbps = p->max_mbps;
  rc->max_static_mbps = p->max_static_mbps;
  if (framerate != rc->framerate || frame_rate_bits != rc->bitrate)
    set_target(rc, static_cast<int>(framerate), static_cast<int>(frame_rate_bits));
  // Target over what the last frame spent, which must be read before frame_bits is cleared below.
  // The small addend avoids a division by zero.
  rc->bit_ratio = static_cast<int64_t>(static_cast<float>(rc->target_bits) * 65535.0f /
                                       (static_cast<float>(rc->frame_bits) + 0.001f));
  // The window starts as the whole previous frame; h264f_enc_rc_mb_qp then swaps it out one
  // macroblock at a time.
  rc->window_complexity = rc->frame_complexity;
  rc->window_bits = rc->frame_bits > 0 ? rc->frame_bits : 0;
  rc->frame_bits = rc->frame_complexity = 0;
}

int h264f_enc_rc_mb_qp(H264fEncFrameType *ft, int last_qp, uint32_t bits, int addr)
{
  if (ft->fixed_qp_mode)
    return ft->fixed_qp;
  H264fEncRateControl *rc = &ft->rc;
  const int64_t a = bits;
  // The previous frame's entry has to be read before it is overwritten, as the window subtracts
  // it.
  const int64_t a0 = rc->mb_bits[addr];
  const int64_t q0 = h264f_enc_qstep[rc->mb_qp[addr]];
  rc->mb_bits[addr] = bits;
  rc->mb_qp[addr] = static_cast<uint8_t>(last_qp);
  const int64_t qr = h264f_enc_qstep[last_qp];
  rc->frame_bits += a;
  rc->frame_complexity += a * qr;
  rc->window_bits += a - a0;
  rc->window_complexity += a * qr - a0 * q0;
  int64_t div = static_cast<int64_t>(rc->target_bits) - rc->deviation;
  if (div < 1)
    div = 1;
  // Complexity over the bits left to spend is the step needed, less a sixteenth. A complexity of
  // 2560000 over 10000 gives 256, then 240, and the search picks QP 30 with step 256.
  uint64_t h = static_cast<uint64_t>(rc->window_complexity < 0 ? 0 : rc->window_complexity) /
               static_cast<uint64_t>(div);
  h -= h / 16;
  // The first step of at least h, the steps rising with QP.
  int qp = rc->min_qp, top = rc->max_qp;
  while (qp < top) {
    const int mid = (qp + top) >> 1;
    if (h264f_enc_qstep[mid] < h)
      qp = mid + 1;
    else
      top = mid;
  }
  // Compares the bits spent with the old entry scaled to the target. The limits are uneven: for a
  // target of 8000, at most 4000 over and 1000 under are carried on.
  int64_t dev = rc->deviation + a - (a0 * rc->bit_ratio) / 65536;
  const int64_t hi = rc->target_bits >> 1, lo = -(static_cast<int64_t>(rc->target_bits) >> 3);
  if (dev > hi)
    dev = hi;
  if (dev < lo)
    dev = lo;
  rc->deviation = static_cast<int32_t>(dev);
  return qp;
}

void h264f_enc_rc_frame_done(H264fEncFrameType *ft, int static_mbs)
{
  if (ft->fixed_qp_mode)
    return;
  const H264fEncRateControl *rc = &ft->rc;
  float c = 0;
  // Frame periods needed to process the macroblocks, less the one available. At 30 frames, 8160
  // moving macroblocks and max_mbps 108000 this is 2.27 - 1, rounded up to 2.
  if (rc->max_mbps > 0 && rc->max_static_mbps > 0)
    c = std::ceil(
        static_cast<float>(rc->framerate) *
            (static_cast<float>(rc->mb_count - static_mbs) / static_cast<float>(rc->max_mbps) +
             static_cast<float>(static_mbs) / static_cast<float>(rc->max_static_mbps)) -
        1.0f);
  const float e = std::ceil(
      static_cast<float>(rc->frame_bits) / (static_cast<float>(rc->target_bits) * 1.1f) - 1.0f);
  float s = c > e ? c : e;
  // Written as a negation so that a NaN also becomes zero.
  if (!(s > 0))
    s = 0;
  if (s > 255)
    s = 255;
  ft->skip_count = static_cast<int32_t>(s);
}

void h264f_enc_pattern_restart(H264fTemporalPattern *p, int levels, int gop)
{
  if (levels < 1)
    levels = 1;
  if (levels > 8)
    levels = 8;
  if (gop < 1)
    gop = 1;
  if (gop > 255)
    gop = 255;
  p->levels = static_cast<uint8_t>(levels);
  for (int v = 0; v < 8; v++)
    p->period[v] = static_cast<uint8_t>(gop);
  if (levels == 1) {
    p->period[0] = 1;
  } else {
    // Periods double from the top level down: 4 levels and gop 8 give 8, 4, 2, 1 for levels 0 to
    // 3.
    int period = 1;
    for (int v = levels - 1; v >= 1 && period < gop; v--, period *= 2)
      p->period[v] = static_cast<uint8_t>(period);
  }
  for (int v = 0; v < 8; v++)
    p->countdown[v] = p->period[v];
}

int h264f_enc_pattern_next(H264fTemporalPattern *p)
{
  int level = -1;
  // The loop runs on after a level is found, because the remaining countdowns must tick too. The
  // lowest level due wins: periods 8, 4, 2, 1 yield 3, 2, 3, 1, 3, 2, 3, 0.
  for (int v = 0; v < p->levels && v < 8; v++) {
    if (p->countdown[v] == 1) {
      p->countdown[v] = p->period[v];
      if (level < 0)
        level = v;
    } else {
      p->countdown[v]--;
    }
  }
  return level < 0 ? p->levels - 1 : level;
}
