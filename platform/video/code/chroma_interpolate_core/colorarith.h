// Fixed-point colour arithmetic shared by every conversion variant.
//
// Samples are 8-bit; intermediates are signed 32-bit and never overflow (below 40000 in
// magnitude). Shifts are arithmetic (floor); clamps act after the shift. These integers
// define the converter's output: they are not to be replaced by approximations.
#pragma once

#include <cstdint>

namespace colorarith
{

struct Triple {
  int c0, c1, c2; // (Y, U, V) or (R, G, B)
};

constexpr int clamp(int x, int lo, int hi)
{
  return x > hi ? hi : (x < lo ? lo : x);
}

// YCbCr to RGB, 5 fractional bits. L carries the luma gain 37/32 and half a unit.
constexpr Triple yuv601_to_rgb(int y, int u, int v)
{
  const int l = 37 * (y - 16) + 16, uc = u - 128, vc = v - 128;
  return {clamp((l + 51 * vc) >> 5, 0, 255), clamp((l - 13 * uc - 26 * vc) >> 5, 0, 255),
          clamp((l + 65 * uc) >> 5, 0, 255)};
}

constexpr Triple yuv709_to_rgb(int y, int u, int v)
{
  const int l = 37 * (y - 16) + 16, uc = u - 128, vc = v - 128;
  return {clamp((l + 57 * vc) >> 5, 0, 255), clamp((l - 7 * uc - 17 * vc) >> 5, 0, 255),
          clamp((l + 68 * uc) >> 5, 0, 255)};
}

// RGB to YCbCr, 7 fractional bits; 2112 = 16 * 128 + 64, 16448 = 128 * 128 + 64.
constexpr Triple rgb_to_yuv601(int r, int g, int b)
{
  return {clamp((33 * r + 65 * g + 13 * b + 2112) >> 7, 16, 235),
          clamp((-19 * r - 37 * g + 56 * b + 16448) >> 7, 16, 240),
          clamp((56 * r - 47 * g - 9 * b + 16448) >> 7, 16, 240)};
}

// The BT.709 luma sum never falls below 16, so only its upper bound acts.
constexpr Triple rgb_to_yuv709(int r, int g, int b)
{
  const int y = (23 * r + 79 * g + 8 * b + 2112) >> 7;
  return {y > 235 ? 235 : y, clamp((-13 * r - 43 * g + 56 * b + 16448) >> 7, 16, 240),
          clamp((56 * r - 51 * g - 5 * b + 16448) >> 7, 16, 240)};
}

constexpr Triple yuv601_to_yuv709(int y, int u, int v)
{
  const int uc = u - 128, vc = v - 128;
  return {clamp((128 * (y - 16) - 15 * uc - 27 * vc + 2112) >> 7, 16, 235),
          clamp((130 * uc + 15 * vc + 16448) >> 7, 16, 240),
          clamp((10 * uc + 131 * vc + 16448) >> 7, 16, 240)};
}

// 6 fractional bits: 1056 = 16 * 64 + 32, 8224 = 128 * 64 + 32.
constexpr Triple yuv709_to_yuv601(int y, int u, int v)
{
  const int uc = u - 128, vc = v - 128;
  return {clamp((64 * (y - 16) + 6 * uc + 12 * vc + 1056) >> 6, 16, 235),
          clamp((63 * uc - 7 * vc + 8224) >> 6, 16, 240),
          clamp((-5 * uc + 63 * vc + 8224) >> 6, 16, 240)};
}

// Colour change between two colour models (COLOR_MODEL_*); the same model copies.
template <int From, int To> constexpr Triple change(Triple t)
{
  if constexpr (From == To)
    return t;
  else if constexpr (From == 1 && To == 0)
    return yuv601_to_rgb(t.c0, t.c1, t.c2);
  else if constexpr (From == 2 && To == 0)
    return yuv709_to_rgb(t.c0, t.c1, t.c2);
  else if constexpr (From == 0 && To == 1)
    return rgb_to_yuv601(t.c0, t.c1, t.c2);
  else if constexpr (From == 0 && To == 2)
    return rgb_to_yuv709(t.c0, t.c1, t.c2);
  else if constexpr (From == 1 && To == 2)
    return yuv601_to_yuv709(t.c0, t.c1, t.c2);
  else
    return yuv709_to_yuv601(t.c0, t.c1, t.c2);
}

// The fast I420 to 32-bit RGB arithmetic: 16-bit lanes, inputs pre-scaled by 8, each
// product floored on its own (the upper half of a signed 16 x 16 product).
constexpr int hi16(int a, int k)
{
  return (a * k) >> 16;
}
constexpr int fast_luma(int y)
{
  return hi16(8 * y - 128, 9576);
}
constexpr int fast_red(int v)
{
  return hi16(8 * (v - 128), 13123);
}
constexpr int fast_blue(int u)
{
  return hi16(8 * (u - 128), 16591);
}
constexpr int fast_green(int u, int v)
{
  return hi16(8 * (u - 128), -3218) + hi16(8 * (v - 128), -6686);
}
constexpr int fast_pack(int x)
{
  return clamp(x, 0, 255);
}

constexpr Triple fast_yuv_to_rgb(int y, int u, int v)
{
  const int yt = fast_luma(y);
  return {fast_pack(yt + fast_red(v)), fast_pack(yt + fast_green(u, v)),
          fast_pack(yt + fast_blue(u))};
}

} // namespace colorarith
