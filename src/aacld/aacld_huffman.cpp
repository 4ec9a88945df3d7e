#include "aacld_huffman.h"

#include "aacld_codebooks.h"

#include <stdio.h>
#include <stdlib.h>

#include <mutex>

namespace aacld
{

namespace
{

constexpr int kBookSizes[12] = {0, 81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};

struct BookShape {
  int dim;
  bool isUnsigned;
  int mod;
  int offset;
};

constexpr BookShape kShapes[12] = {{0, false, 0, 0}, {4, false, 3, 1}, {4, false, 3, 1},
                                   {4, true, 3, 0},  {4, true, 3, 0},  {2, false, 9, 4},
                                   {2, false, 9, 4}, {2, true, 8, 0},  {2, true, 8, 0},
                                   {2, true, 13, 0}, {2, true, 13, 0}, {2, true, 17, 0}};

/* The values of every tuple index of every book, unpacked once. */
struct TupleValues {
  int8_t v[12][289][4] = {};
  TupleValues()
  {
    for (int b = 1; b <= 11; ++b)
      for (int i = 0; i < kBookSizes[b]; ++i) {
        int idx = i;
        for (int d = kShapes[b].dim - 1; d >= 0; --d) {
          v[b][i][d] = (int8_t)(idx % kShapes[b].mod - kShapes[b].offset);
          idx /= kShapes[b].mod;
        }
      }
  }
};

const TupleValues &tuple_values()
{
  static const TupleValues t;
  return t;
}

/* Magnitude of an escape sequence: N ones, a zero, N + 4 bits. -1 beyond 8 ones. */
int escape(PayloadReader &r)
{
  int n = 0;
  while (r.read(1)) {
    if (++n > 8 || r.overrun())
      return -1;
  }
  return (1 << (n + 4)) + (int)r.read(n + 4);
}

} // namespace

bool AacldHuffDecoder::build(const AacldCodebook &book)
{
  nodes_.assign(2, 0);
  for (int i = 0; i < book.count; ++i) {
    const int len = book.lengths[i];
    if (len < 1 || len > 31)
      return false;
    int node = 0;
    for (int b = len - 1; b >= 0; --b) {
      const int bit = (book.codes[i] >> b) & 1;
      int32_t &child = nodes_[2 * node + bit];
      if (child < 0)
        return false; // a shorter code word is a prefix of this one
      if (b == 0) {
        if (child != 0)
          return false;
        child = -(i + 1);
      } else {
        if (child == 0) {
          child = (int32_t)(nodes_.size() / 2);
          nodes_.push_back(0);
          nodes_.push_back(0);
        }
        node = nodes_[2 * node + bit];
      }
    }
  }
  fast_.assign(1u << kFastBits, 0);
  for (uint32_t bits = 0; bits < fast_.size(); ++bits) {
    int32_t node = 0;
    for (int b = 0; b < kFastBits; ++b) {
      node = nodes_[2 * (size_t)node + ((bits >> (kFastBits - 1 - b)) & 1)];
      if (node == 0)
        break;
      if (node < 0) {
        fast_[bits] = (uint32_t)(b + 1) << 16 | (uint32_t)(-node - 1);
        break;
      }
    }
    if (node > 0)
      fast_[bits] = kLongCode | (uint32_t)node;
  }
  return true;
}

int AacldHuffDecoder::decode(PayloadReader &r) const
{
  if (nodes_.empty())
    return -1;
  const uint32_t e = fast_[r.peek(kFastBits)];
  if (e == 0)
    return -1;
  if (!(e & kLongCode)) {
    const int len = (int)(e >> 16);
    r.skip(len);
    return r.overrun() ? -1 : (int)(e & 0xffff);
  }
  r.skip(kFastBits);
  if (r.overrun())
    return -1;
  int node = (int)(e & ~kLongCode);
  for (;;) {
    const int32_t child = nodes_[2 * node + (int)r.read(1)];
    if (r.overrun() || child == 0)
      return -1;
    if (child < 0)
      return -child - 1;
    node = child;
  }
}

bool AacldHuffSet::build(const AacldCodebook &sfBook, const AacldCodebook books[11])
{
  if (sfBook.count != 121 || !sf.build(sfBook))
    return false;
  for (int b = 1; b <= 11; ++b)
    if (books[b - 1].count != kBookSizes[b] || !spectral[b].build(books[b - 1]))
      return false;
  return true;
}

int decode_scale_factor_data(PayloadReader &r, const AacldIcsInfo &ics, const AacldSectionData &sec,
                             int16_t *sf, int globalGain, const AacldHuffSet &books)
{
  int scale = globalGain, isPosition = 0, noise = 0;
  bool firstNoise = true;
  int s = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    int band = 0;
    for (int i = 0; i < sec.num_sec[g] && s < 120; ++i, ++s) {
      const int cb = sec.sect_cb[s];
      for (int k = 0; k < sec.sect_len[s] && band < ics.max_sfb; ++k, ++band) {
        int16_t &out = sf[g * ics.max_sfb + band];
        if (cb == 0)
          continue;
        if (cb == kNoiseHcb && firstNoise) {
          firstNoise = false;
          noise = globalGain + (int)r.read(9) - 346;
          if (!aacld_noiseEnergyInTable(noise))
            return 2;
          out = (int16_t)noise;
          continue;
        }
        const int idx = books.sf.decode(r);
        if (idx < 0)
          return 2;
        if (cb == 14 || cb == 15) {
          isPosition += idx - 60;
          out = (int16_t)isPosition;
        } else if (cb == kNoiseHcb) {
          noise += idx - 60;
          if (!aacld_noiseEnergyInTable(noise))
            return 2;
          out = (int16_t)noise;
        } else {
          scale += idx - 60;
          out = (int16_t)scale;
        }
      }
    }
  }
  return r.overrun() ? 2 : 0;
}

int huffman_decode_section(PayloadReader &r, int16_t *out, int codebook, int count,
                           const AacldHuffSet &books)
{
  if (codebook >= 16 && codebook <= 31)
    codebook = 11;
  if (codebook < 1 || codebook > 11) {
    for (int i = 0; i < count; ++i)
      out[i] = 0;
    return 0;
  }
  const BookShape &shape = kShapes[codebook];
  const AacldHuffDecoder &dec = books.spectral[codebook];
  const TupleValues &tuples = tuple_values();
  for (int i = 0; i + shape.dim <= count; i += shape.dim) {
    const int idx = dec.decode(r);
    if (idx < 0 || idx >= kBookSizes[codebook])
      return 2;
    int v[4];
    for (int d = 0; d < shape.dim; ++d)
      v[d] = tuples.v[codebook][idx][d];
    if (shape.isUnsigned) {
      int nonZero = 0;
      for (int d = 0; d < shape.dim; ++d)
        nonZero += v[d] != 0;
      /* The sign bits of the tuple in one read, first value first. */
      uint32_t signs = nonZero ? r.read(nonZero) << (32 - nonZero) : 0u;
      for (int d = 0; d < shape.dim; ++d)
        if (v[d] != 0) {
          if (signs & 0x80000000u)
            v[d] = -v[d];
          signs <<= 1;
        }
      if (codebook == 11) {
        for (int d = 0; d < 2; ++d) {
          if (v[d] != 16 && v[d] != -16)
            continue;
          const int m = escape(r);
          if (m < 0)
            return 2;
          v[d] = v[d] < 0 ? -m : m;
        }
      }
    }
    for (int d = 0; d < shape.dim; ++d)
      out[i + d] = (int16_t)v[d];
  }
  return r.overrun() ? 2 : 0;
}

int decode_spectral_data(PayloadReader &r, const AacldIcsInfo &ics, int16_t *quant,
                         const AacldSectionData &sec, const uint16_t *offsets, int frameLength,
                         const AacldHuffSet &books)
{
  if (ics.max_sfb == 0 || ics.num_window_groups == 0)
    return 0;
  int pos = 0, s = 0;
  for (int g = 0; g < ics.num_window_groups && g < 8; ++g) {
    int band = 0;
    for (int i = 0; i < sec.num_sec[g] && s < 120 && band < ics.max_sfb; ++i, ++s) {
      int end = band + sec.sect_len[s];
      if (end > ics.max_sfb)
        end = ics.max_sfb;
      const int cb = sec.sect_cb[s];
      if (cb > 31) {
        printf("MPEG-4 AAC LD decode error : Illegal HCB \n");
        return 2;
      }
      const int count = ics.window_group_length[g] * (offsets[end] - offsets[band]);
      if (pos + count > frameLength) {
        printf("MPEG-4 AAC LD decode error : Trying to decode to many spectr. coefs \n");
        return 2;
      }
      if (huffman_decode_section(r, quant + pos, cb, count, books))
        return 2;
      pos += count;
      band = end;
    }
  }
  return 0;
}

namespace
{

AacldHuffSet decoderBooks;

void huff_initDecoderTables()
{
  const bool ok = decoderBooks.build(pHuff_sf, hufftab + 1) &&
                  decoderBooks.rvlc.build(kAacldRvlcBook) &&
                  decoderBooks.rvlcEscape.build(kAacldRvlcEscapeBook);
  if (!ok) {
    fprintf(stderr, "aacld: the stored code books do not form prefix codes\n");
    abort();
  }
}

} // namespace

void huff_initDecoderTablesOnce()
{
  static std::once_flag once;
  std::call_once(once, huff_initDecoderTables);
}

const AacldHuffSet &aacld_decoderBooks()
{
  huff_initDecoderTablesOnce();
  return decoderBooks;
}

} // namespace aacld
