#include "h264f_bitreader.h"

#include <emmintrin.h>

#include <cstring>

void h264f_bitreader_init(h264f_bitreader *br, uint8_t *data, int32_t length)
{
  // An emulation-prevention byte is a 03 after exactly two zeros (a removed 03 ends a run
  // of zeros like any other byte), so each one is found in the input as it is and the
  // bytes between them move as blocks. A byte above 3 two places on rules out a pattern
  // ending at any of the next three places; sixteen bytes above 3 rule out eighteen.
  int32_t r = 0, w = 0, kept = 0; // kept: first input byte not yet moved
  while (r + 2 < length) {
    if (r + 18 <= length) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + r));
      const __m128i small = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(3)), v);
      if (_mm_movemask_epi8(small) == 0) {
        r += 16;
        continue;
      }
    }
    if (data[r + 2] > 3) {
      r += 3;
    } else if (data[r] == 0 && data[r + 1] == 0 && data[r + 2] == 3 &&
               (r == 0 || data[r - 1] != 0)) {
      // Moving writes only below the removed byte, never where the scan still reads.
      const int32_t k = r + 2;
      std::memmove(data + w, data + kept, size_t(k - kept));
      w += k - kept;
      kept = k + 1;
      r = k + 1;
    } else {
      r++;
    }
  }
  if (length > kept) {
    std::memmove(data + w, data + kept, size_t(length - kept));
    w += length - kept;
  }
  while (w > 1 && data[w - 1] == 0)
    w--;
  br->data = data;
  br->size = length > 0 ? w : 0;
  br->pos = 0;
  br->overrun = 0;
}

int64_t h264f_bits_left(const h264f_bitreader *br)
{
  return int64_t(br->size) * 8 - br->pos;
}

uint32_t h264f_bytes_left(const h264f_bitreader *br)
{
  const int64_t bits_left = h264f_bits_left(br);
  return bits_left > 0 ? static_cast<uint32_t>(bits_left / 8) : 0;
}

uint32_t h264f_show_bits_at_end(const h264f_bitreader *br, int n)
{
  if (n <= 0)
    return 0;
  const int64_t byte = br->pos >> 3;
  const int shift = static_cast<int>(br->pos & 7);
  uint64_t window = 0;
  for (int i = 0; i < 8; i++) {
    const int64_t k = byte + i;
    window = (window << 8) | (k >= 0 && k < br->size ? br->data[k] : 0);
  }
  return static_cast<uint32_t>((window << shift) >> (64 - n));
}

uint32_t h264f_read_ue_long(h264f_bitreader *br, uint32_t look)
{
  if (look == 0) {
    // 32 or more leading zeros: no code word of a valid stream; at the end of the data
    // this is also where the zeros beyond the payload would lead.
    br->overrun = 1;
    br->pos = int64_t(br->size) * 8;
    return 0;
  }
  const int z = __builtin_clz(look);
  h264f_skip_bits(br, z);
  const uint32_t v = h264f_read_bits(br, z + 1) - 1;
  return v;
}

void h264f_byte_align(h264f_bitreader *br)
{
  const int r = static_cast<int>(br->pos & 7);
  if (r)
    h264f_skip_bits(br, 8 - r);
}

void h264f_rbsp_trailing_bits(h264f_bitreader *br)
{
  h264f_skip_bits(br, 1);
  h264f_byte_align(br);
}

int h264f_more_rbsp_data(const h264f_bitreader *br)
{
  if (br->overrun)
    return 0;
  const int64_t bits_left = h264f_bits_left(br);
  if (bits_left <= 0)
    return 0;
  if (bits_left > 8)
    return 1;
  // Inside the last byte: more data unless only the stop bit and zeros remain.
  const uint32_t rest = h264f_show_bits(br, static_cast<int>(bits_left));
  return rest != (1u << (bits_left - 1));
}
