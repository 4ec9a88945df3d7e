// 32-bit RGB into planar 4:2:0: the screen's road to the presentation encoder. Vector forms of
// the template's cells, giving its bytes: each pixel converted and clamped on its own, the
// block's chroma the truncating mean of the four clamped values.
#pragma once

#include <cstdint>

#include "colorspace_template6.h"

namespace colorspace
{

#if defined(__x86_64__) || defined(__i386__)
// S is the source layout (0 R G B x, 1 x R G B, 2 B G R x, 3 x B G R), D the destination id
// (23 or 24). Sources whose pixels are not 4 bytes go through the template (its scalar twin).
template <int S, int D>
void rgb32_to_i420_sse2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// The same on 256-bit vectors, 32 pixels of two lines per step.
template <int S, int D>
void rgb32_to_i420_avx2(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
// The same on 512-bit vectors, 64 pixels of two lines per step.
template <int S, int D>
void rgb32_to_i420_avx512(const ColorConverter *, const uint8_t *, uint8_t *, int, int);
#endif

} // namespace colorspace
