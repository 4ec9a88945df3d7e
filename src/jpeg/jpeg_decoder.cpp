// Baseline JPEG decoder: headers, Huffman tables, de-stuffing, restart intervals and the
// two entropy decoders (one hard-wired to the Annex K tables, one for any DHT tables).
#include "jpeg_decoder.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// ITU-T T.81 Annex K, Tables K.3 to K.6: counts of codes of length 1..16, then the symbols.
const uint8_t kDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Indexed directly by status value in jpeg_status_name(), so the order has to follow the status
// constants.
const char *const kStatusNames[] = {"STATUS_OK",
                                    "UNSUPPORTED_CHROMA_SUBSAMPLING",
                                    "UNSUPPORTED_BIT_PRECISION",
                                    "UNSUPPORTED_NUMBER_OF_COMPONENTS",
                                    "UNSUPPORTED_RESOLUTION",
                                    "UNKNOWN_ERROR"};

inline unsigned be16(const uint8_t *p)
{
  return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// Turns s magnitude bits into a signed value, where a leading 0 bit means negative. With s = 3, v
// = 5 stays 5, while v = 2 is below 4 and gives 2 - 8 + 1 = -5.
inline int extend(uint32_t v, int s)
{
  return s == 0 ? 0
                : (v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v));
}

// MSB-first reader over the de-stuffed scan; bytes past its end read as zero, and the
// caller checks after every MCU whether the bits used went past it.
struct BitReader {
  const uint8_t *buf = nullptr;
  size_t len = 0;
  // Next byte to load, not the next bit to decode: up to 63 bits before it may still wait in the
  // cache. It keeps counting past len, which overrun() depends on.
  size_t pos = 0;
  // Left-aligned: the next bit of the stream is bit 63.
  uint64_t cache = 0;
  // Number of bits in the cache that count as loaded.
  int bits = 0;

  // Dropping the cache also discards the padding bits left at the end of the previous restart
  // interval, so decoding resumes on a byte boundary.
  void start(size_t at)
  {
    pos = at;
    cache = 0;
    bits = 0;
  }
  void fill()
  {
    // With eight bytes left, one big-endian word tops up the cache without a loop. Nearer the end
    // the byte loop below takes over, so nothing is read past len.
    if (pos + 8 <= len) {
      uint64_t w = 0;
      for (int i = 0; i < 8; i++)
        w = (w << 8) | buf[pos + i];
      cache |= w >> bits;
      // Only whole bytes are counted. With bits = 5, n is 58 >> 3 = 7, so pos moves 7 bytes and
      // bits becomes 61. The OR above also left 3 bits of the eighth byte under the counted ones;
      // the next fill loads that byte again and ORs in the same bits, so they do no harm.
      const int n = (63 - bits) >> 3;
      pos += n;
      bits += n * 8;
      return;
    }
    // Zeros are supplied past the end while pos still advances, so a short scan decodes to the end
    // of the current MCU and is then caught by overrun().
    while (bits <= 56) {
      const uint64_t b = pos < len ? buf[pos] : 0;
      pos++;
      cache |= b << (56 - bits);
      bits += 8;
    }
  }
  // n from 1 to 32.
  uint32_t peek(int n)
  {
    if (bits < n)
      fill();
    return static_cast<uint32_t>(cache >> (64 - n));
  }
  void skip(int n)
  {
    cache <<= n;
    bits -= n;
  }
  uint32_t get(int n)
  {
    // peek(0) would shift a 64-bit value by 64, which is undefined, so a size of zero must return
    // here.
    if (n == 0)
      return 0;
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
  // pos * 8 - bits is the position of the next undecoded bit. Bytes merely loaded ahead do not
  // count as used, so a scan that ends exactly at len passes.
  bool overrun() const { return pos * 8 - bits > len * 8; }
};

// Canonical decoding by code length (T.81 F.2.2.3), for codes the fast tables do not hold.
struct CanonicalTable {
  // Indexed by code length 1 to 16; element 0 is unused. For each length they hold the first code,
  // the last code and the index of the first symbol.
  int32_t mincode[17], maxcode[17], valptr[17];
  uint8_t values[256];

  void build(const uint8_t counts[16], const uint8_t *vals)
  {
    int code = 0, k = 0;
    for (int len = 1; len <= 16; len++) {
      valptr[len] = k;
      mincode[len] = code;
      code += counts[len - 1];
      k += counts[len - 1];
      // A length without codes gets -1, which no code read from the stream can be less than or
      // equal to, so decode() passes over it.
      maxcode[len] = counts[len - 1] ? code - 1 : -1;
      code <<= 1;
    }
    std::memcpy(values, vals, static_cast<size_t>(k));
  }
  // The symbol, or -1 when no code matches.
  int decode(BitReader &br) const
  {
    const uint32_t bits16 = br.peek(16);
    for (int len = 1; len <= 16; len++) {
      const int code = static_cast<int>(bits16 >> (16 - len));
      // Canonical codes make one comparison enough: a prefix above the last code of every shorter
      // length cannot be below mincode here. Lengths must be tried in rising order for this to
      // hold.
      if (code <= maxcode[len]) {
        br.skip(len);
        return values[valptr[len] + code - mincode[len]];
      }
    }
    return -1;
  }
};

// First-level lookup of the Annex K AC tables over the next 10 bits.
struct AcFastEntry {
  int8_t total; // bits of code and magnitude; 0: decode the long way
  int8_t run;   // 64: end of block
  int16_t value;
};

// Index 0 is luma and 1 is chroma in both members. A zero total in fast sends the decoder to ac,
// which can decode every symbol of the same table.
struct StandardDecoderTables {
  CanonicalTable ac[2];
  AcFastEntry fast[2][1024];

  StandardDecoderTables()
  {
    const uint8_t *counts[2] = {kAcLumaCounts, kAcChromaCounts};
    const uint8_t *values[2] = {kAcLumaValues, kAcChromaValues};
    for (int t = 0; t < 2; t++) {
      ac[t].build(counts[t], values[t]);
      // Entries the loops below leave alone keep total 0. These are prefixes of codes over 10
      // bits, codes whose magnitude does not fit in the 10 bits, and the sixteen-zeros symbol
      // 0xF0.
      for (auto &e : fast[t])
        e = {0, 0, 0};
      int code = 0, k = 0;
      for (int len = 1; len <= 16; len++) {
        for (int i = 0; i < counts[t][len - 1]; i++, k++, code++) {
          // Skips only the table filling; k and code must still advance for every symbol.
          if (len > 10)
            continue;
          const uint8_t sym = values[t][k];
          const int run = sym >> 4, size = sym & 15;
          const int free_bits = 10 - len;
          // Each code is repeated for every value of the bits that may follow it. Luma code 1100
          // (symbol 0x11, run 1, size 1) has 6 free bits and fills entries 768 to 831. The top
          // free bit is the magnitude, so the first 32 hold -1 and the last 32 hold 1, all with
          // total 5.
          for (int rest = 0; rest < (1 << free_bits); rest++) {
            AcFastEntry &e = fast[t][(code << free_bits) | rest];
            if (sym == 0x00) {
              // 64 marks the end of the block and cannot clash with a real run, which is at most
              // 15.
              e = {static_cast<int8_t>(len), 64, 0};
            } else if (size != 0 && len + size <= 10) {
              const uint32_t mag =
                  static_cast<uint32_t>(rest >> (free_bits - size)) & ((1u << size) - 1);
              e = {static_cast<int8_t>(len + size), static_cast<int8_t>(run),
                   static_cast<int16_t>(extend(mag, size))};
            }
          }
        }
        code <<= 1;
      }
    }
  }
};

// Built on the first call and shared from then on; C++ makes the initialization of a local static
// thread-safe, and the tables are read-only afterwards.
const StandardDecoderTables &standard_decoder_tables()
{
  static const StandardDecoderTables tables;
  return tables;
}

// Everything one scan decode needs.
struct ScanContext {
  // De-stuffed scan bytes without restart markers. The context owns neither these nor the starts
  // or planes, so all of them must outlive the decode.
  const uint8_t *work;
  size_t work_len;
  const std::vector<uint32_t> *starts; // recorded interval starts
  int32_t intervals, mcus_per_interval, mcu_count, mcus_per_row;
  // luma_blocks is 4 for 4:2:0 and 2 for 4:2:2. width1 and width2 also serve as the row strides of
  // the luma and chroma planes.
  int32_t luma_blocks, width1, height1, width2, chroma_height;
  // Index 0 is for luma, 1 for both chroma components.
  JpegPreparedQuant quant[2];
  uint8_t *planes[3];
};

// Stores one chroma block, clipped when the MCU reaches past the picture's edge.
void store_chroma(const ScanContext &c, const int16_t coef[64], uint8_t *plane, int x, int y)
{
  // The output is 4:2:0 in either case. A 4:2:2 MCU is only 8 luma rows high, so its chroma block
  // covers 4 output rows instead of 8.
  const bool full = c.luma_blocks == 4;
  const int rows = full ? 8 : 4;
  if (x >= c.width2 || y >= c.chroma_height)
    return;
  if (x + 8 <= c.width2 && y + rows <= c.chroma_height) {
    jpeg_idct_chroma_block(coef, &c.quant[1], plane,
                           static_cast<size_t>(y) * c.width2 + static_cast<size_t>(x), c.width2,
                           full);
    return;
  }
  // The transform writes a whole block, so at the edge it goes to a scratch block first and only
  // the visible part is copied. With a luma width of 24, width2 is 12, and the second chroma block
  // at x = 8 keeps 4 columns.
  uint8_t scratch[64];
  jpeg_idct_chroma_block(coef, &c.quant[1], scratch, 0, 8, full);
  const int w = std::min(8, c.width2 - x), h = std::min(rows, c.chroma_height - y);
  for (int r = 0; r < h; r++)
    std::memcpy(plane + static_cast<size_t>(y + r) * c.width2 + x, scratch + 8 * r,
                static_cast<size_t>(w));
}

void store_luma(const ScanContext &c, const int16_t coef[64], int x, int y)
{
  // Width and height are multiples of 8: a luma block lies wholly inside or outside.
  if (x >= c.width1 || y >= c.height1)
    return;
  jpeg_idct_luma_block(coef, &c.quant[0], c.planes[0],
                       static_cast<size_t>(y) * c.width1 + static_cast<size_t>(x), c.width1);
}

// The AC loop both decoders share; next(run, value) gives false at a code that matches
// nothing, run 64 at the end of the block.
template <typename Next> bool decode_ac(int16_t coef[64], Next next)
{
  // Zigzag index of the last position filled; 0 is the DC coefficient, which the caller has
  // already stored.
  int k = 0;
  for (;;) {
    int run = 0, value = 0, size_nonzero = 0;
    if (!next(&run, &value, &size_nonzero))
      return false;
    if (run == 64)
      return true;
    if (size_nonzero) {
      k += run + 1;
      // k is at most 62 before the step, so a run of 15 in a damaged stream can take it to 78.
      // kJpegZigzag must therefore have entries past 63, and they must stay inside coef.
      coef[kJpegZigzag[std::min(k, 79)]] = static_cast<int16_t>(value);
      if (k >= 63)
        return true;
    } else if (run == 15) {
      // A run of zeros that leaves no room for a coefficient ends the block.
      k += 16;
      if (k >= 63)
        return true;
    } else {
      // Size 0 with a run of 1 to 14 has no coefficient to place and also ends the block.
      return true;
    }
  }
}

struct StandardSymbols {
  const StandardDecoderTables &t = standard_decoder_tables();

  // Table K.3 (luma) or K.4 (chroma); -1 when no code matches.
  static int dc_size(BitReader &br, int table)
  {
    const uint32_t b = br.peek(16);
    if (table == 0) {
      // Indexed by the next three bits. Codes 000 and 001 share the two-bit code 00, and 111 can
      // only be 1110 here, because a prefix of 1111 is excluded by the test below.
      static const uint8_t size3[8] = {0, 0, 1, 2, 3, 4, 5, 6};
      static const uint8_t len3[8] = {2, 2, 3, 3, 3, 3, 3, 4};
      if ((b >> 12) != 0xF) {
        br.skip(len3[b >> 13]);
        return size3[b >> 13];
      }
      // The longer codes are a row of ones closed by a zero, so counting the ones gives the size:
      // 11110 has 4 ones, is 5 bits long and means size 7. The | 1 keeps the argument of the count
      // nonzero.
      const int ones = __builtin_clz(~(b << 16) | 1u);
      if (ones > 8)
        return -1;
      br.skip(ones + 1);
      return ones + 3;
    }
    if ((b >> 14) != 3) {
      br.skip(2);
      return static_cast<int>(b >> 14);
    }
    // Same scheme with chroma's offset: 110 has 2 ones, is 3 bits long and means size 3. Size 11,
    // with 10 ones, is the last one.
    const int ones = __builtin_clz(~(b << 16) | 1u);
    if (ones > 10)
      return -1;
    br.skip(ones + 1);
    return ones + 1;
  }

  bool block(BitReader &br, int table, int16_t *pred, int16_t coef[64]) const
  {
    // The DC value is coded as a difference from the previous block of the same component, so
    // *pred must carry over between blocks and coef must arrive zeroed.
    const int s = dc_size(br, table);
    if (s < 0)
      return false;
    *pred = static_cast<int16_t>(*pred + extend(br.get(s), s));
    coef[0] = *pred;
    const AcFastEntry *fast = t.fast[table];
    const CanonicalTable &slow = t.ac[table];
    return decode_ac(coef, [&](int *run, int *value, int *nonzero) {
      // A hit consumes code and magnitude together. On a miss nothing has been skipped, so the
      // slow decoder starts at the same bit.
      const AcFastEntry &e = fast[br.peek(10)];
      if (e.total) {
        br.skip(e.total);
        *run = e.run;
        *value = e.value;
        *nonzero = e.run != 64;
        return true;
      }
      const int sym = slow.decode(br);
      if (sym < 0)
        return false;
      const int size = sym & 15;
      *run = sym == 0 ? 64 : sym >> 4;
      *nonzero = size != 0;
      *value = extend(br.get(size), size);
      return true;
    });
  }
};

// The symbol of a DHT table by matching its short, then its long codes, 16 short or 8 long
// codes per vector compare (the arrays are filled up with entries that never match); -1
// for none.
int generic_symbol(BitReader &br, const JpegHuffmanTable &t)
{
  // Codes are stored left-aligned with a mask over their significant bits, so the next bits match
  // an entry when (bits & mask) == code. No code is a prefix of another, so at most one entry can
  // match.
  const uint32_t bits16 = br.peek(16);
  const __m128i b8 = _mm_set1_epi8(static_cast<char>(bits16 >> 8));
  for (int i = 0; i < t.short_count_rounded; i += 16) {
    const __m128i masks = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.short_masks + i));
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.short_codes + i));
    const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(b8, masks), codes));
    if (hit) {
      // One mask bit per byte lane, so the lowest set bit is the entry's offset in this group of
      // 16.
      const int index = i + __builtin_ctz(static_cast<unsigned>(hit));
      br.skip(t.lengths[index]);
      return t.values[index];
    }
  }
  const __m128i b16 = _mm_set1_epi16(static_cast<short>(bits16));
  for (int i = 0; i < t.long_count_rounded; i += 8) {
    const __m128i masks = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.long_masks + i));
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.long_codes + i));
    const int hit = _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(b16, masks), codes));
    if (hit) {
      // Two mask bits per 16-bit lane, hence the division by 2. Values and lengths are stored in
      // code order with the short codes first, so the long ones start at short_count.
      const int index = t.short_count + i + __builtin_ctz(static_cast<unsigned>(hit)) / 2;
      br.skip(t.lengths[index]);
      return t.values[index];
    }
  }
  return -1;
}

struct GenericSymbols {
  // Four tables: DC luma, DC chroma, AC luma, AC chroma.
  const JpegHuffmanTable *tables;

  bool block(BitReader &br, int table, int16_t *pred, int16_t coef[64]) const
  {
    const int dc = generic_symbol(br, tables[table]);
    if (dc < 0)
      return false;
    // Limits the size to 15, whatever symbol the file's table supplied.
    const int s = dc & 15;
    *pred = static_cast<int16_t>(*pred + extend(br.get(s), s));
    coef[0] = *pred;
    const JpegHuffmanTable &ac = tables[2 + table];
    // Unlike the fast path of the standard tables, code and magnitude are always read in two steps
    // here.
    return decode_ac(coef, [&](int *run, int *value, int *nonzero) {
      const int sym = generic_symbol(br, ac);
      if (sym < 0)
        return false;
      const int size = sym & 15;
      *run = sym == 0 ? 64 : sym >> 4;
      *nonzero = size != 0;
      *value = extend(br.get(size), size);
      return true;
    });
  }
};

// Gives 0 on success and 1 on failure. MCUs stored before a failure stay in the output planes. The
// symbol decoder is a template parameter, so the choice of tables is made once per scan and not
// per symbol.
template <typename Symbols> int decode_scan(const ScanContext &c, const Symbols &symbols)
{
  BitReader br;
  br.buf = c.work;
  br.len = c.work_len;
  alignas(16) int16_t coef[64];
  for (int32_t interval = 0; interval < c.intervals; interval++) {
    // An interval whose restart marker never came cannot be placed.
    if (static_cast<size_t>(interval) >= c.starts->size())
      return 1;
    br.start((*c.starts)[static_cast<size_t>(interval)]);
    // DC prediction starts again from zero at every restart interval, separately for each
    // component.
    int16_t pred[3] = {0, 0, 0};
    const int32_t first = interval * c.mcus_per_interval;
    // The last interval may be short: 100 MCUs in intervals of 40 end with one that covers 80 to
    // 99.
    const int32_t last = std::min(first + c.mcus_per_interval, c.mcu_count);
    for (int32_t mcu = first; mcu < last; mcu++) {
      const int col = mcu % c.mcus_per_row, row = mcu / c.mcus_per_row;
      for (int b = 0; b < c.luma_blocks; b++) {
        // decode_ac() writes only the nonzero coefficients, so leftovers of the previous block
        // would show up in this one.
        std::memset(coef, 0, sizeof coef);
        // Blocks beyond the picture's edge must be decoded too, since they advance the bit
        // position and the predictor; only storing them is skipped.
        if (!symbols.block(br, 0, &pred[0], coef))
          return 1;
        if (c.luma_blocks == 4)
          store_luma(c, coef, 16 * col + 8 * (b & 1), 16 * row + 8 * (b >> 1));
        else
          store_luma(c, coef, 16 * col + 8 * b, 8 * row);
      }
      const int cy = c.luma_blocks == 4 ? 8 * row : 4 * row;
      // Cb and Cr share table set 1 but keep separate predictors.
      for (int comp = 1; comp <= 2; comp++) {
        std::memset(coef, 0, sizeof coef);
        if (!symbols.block(br, 1, &pred[comp], coef))
          return 1;
        store_chroma(c, coef, c.planes[comp], 8 * col, cy);
      }
      if (br.overrun())
        return 1;
    }
  }
  return 0;
}

int jpeg_decode_scan_standard(const ScanContext &c)
{
  return decode_scan(c, StandardSymbols{});
}

int jpeg_decode_scan_generic(const ScanContext &c, const JpegHuffmanTable tables[4])
{
  return decode_scan(c, GenericSymbols{tables});
}

// m is the index of the marker code, the byte after 0xFF. The segment length is at m + 1, the
// precision at m + 3 and the component entries start at m + 9, three bytes each. Three entries are
// read whatever the count says; frame_status() rejects other counts.
bool jpeg_parse_frame_header(const uint8_t *data, size_t size, size_t m, JpegFrameInfo *info)
{
  if (m + 16 >= size)
    return false;
  info->have_sof = true;
  info->precision = data[m + 3];
  info->components = data[m + 8];
  const int y = static_cast<int>(be16(data + m + 4)), x = static_cast<int>(be16(data + m + 6));
  info->h1 = data[m + 10] >> 4;
  info->v1 = data[m + 10] & 15;
  info->h2 = data[m + 13] >> 4;
  info->v2 = data[m + 13] & 15;
  info->h3 = data[m + 16] >> 4;
  info->v3 = data[m + 16] & 15;
  const int hmax = std::max({info->h1, info->h2, info->h3});
  const int vmax = std::max({info->v1, info->v2, info->v3});
  // Gives 0 for a zero divisor, which occurs when all sampling factors in the header are zero.
  auto ceil_div = [](int a, int b) { return b > 0 ? (a + b - 1) / b : 0; };
  info->width1 = ceil_div(x * info->h1, hmax);
  info->width2 = ceil_div(x * info->h2, hmax);
  info->width3 = ceil_div(x * info->h3, hmax);
  info->height1 = ceil_div(y * info->v1, vmax);
  info->height2 = ceil_div(y * info->v2, vmax);
  info->height3 = ceil_div(y * info->v3, vmax);
  // Only two layouts are accepted: 2x1 luma (4:2:2, sampling 1) and 2x2 luma (4:2:0, sampling 0),
  // each with 1x1 chroma. Anything else gets sampling 2, which frame_status() refuses.
  const bool h211 = info->h1 == 2 && info->h2 == 1 && info->h3 == 1;
  if (h211 && info->v1 == 1 && info->v2 == 1 && info->v3 == 1) {
    info->sampling = 1;
    info->luma_blocks = 2;
  } else if (h211 && info->v1 == 2 && info->v2 == 1 && info->v3 == 1) {
    info->sampling = 0;
    info->luma_blocks = 4;
  } else {
    info->sampling = 2;
    info->luma_blocks = 0;
  }
  return true;
}

// The status once the headers are read.
int frame_status(const JpegFrameInfo &info)
{
  if (!info.have_sof)
    return JPEG_UNSUPPORTED_NUMBER_OF_COMPONENTS;
  if (info.precision != 8 || info.components != 3 || info.sampling == 2)
    return JPEG_UNSUPPORTED_CHROMA_SUBSAMPLING;
  if (info.width1 <= 0 || info.height1 <= 0 || info.width1 % 8 || info.height1 % 8 ||
      info.width1 > kJpegMaxSide || info.height1 > kJpegMaxSide)
    return JPEG_UNSUPPORTED_RESOLUTION;
  if (!info.have_sos)
    return JPEG_UNSUPPORTED_NUMBER_OF_COMPONENTS;
  return JPEG_STATUS_OK;
}

// An MCU is 16 pixels wide, and 16 or 8 high. Partial MCUs count in full: 640x480 in 4:2:0 has 40
// * 30 = 1200, while 24x24 has 2 * 2 = 4.
void set_mcu_count(JpegFrameInfo *info)
{
  const int mcu_height = info->sampling == 0 ? 16 : 8;
  info->mcu_count = ((info->width1 + 15) / 16) * ((info->height1 + mcu_height - 1) / mcu_height);
}

} // namespace

const char *jpeg_status_name(int status)
{
  if (status < 0 || status > JPEG_UNKNOWN_ERROR)
    return kStatusNames[JPEG_UNKNOWN_ERROR];
  return kStatusNames[status];
}

// Zero masks with all-ones codes make the padding entries that never match in generic_symbol().
// Clearing the whole struct also makes equal tables equal byte for byte, which the memcmp in
// jpeg_parse_headers() needs.
void jpeg_huffman_table_clear(JpegHuffmanTable *t)
{
  std::memset(t, 0, sizeof *t);
  std::memset(t->short_codes, 0xFF, sizeof t->short_codes);
  std::memset(t->long_codes, 0xFF, sizeof t->long_codes);
}

// Assigns canonical codes in order of length; values must hold as many symbols as the counts add
// up to. On failure the rounded counts are still zero, so the table matches nothing.
bool jpeg_build_huffman_table(const uint8_t counts[16], const uint8_t *values, JpegHuffmanTable *t)
{
  jpeg_huffman_table_clear(t);
  int total = 0;
  for (int i = 0; i < 16; i++)
    total += counts[i];
  if (total > 256)
    return false;
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; len++) {
    for (int i = 0; i < counts[len - 1]; i++, k++, code++) {
      if (code >= (1u << len))
        return false; // more codes than the length holds
      if (len <= 8) {
        // Code 101 of length 3 is stored as 0xA0 with mask 0xE0.
        t->short_codes[t->short_count] = static_cast<uint8_t>(code << (8 - len));
        t->short_masks[t->short_count] = static_cast<uint8_t>(0x100 - (1 << (8 - len)));
        t->short_count++;
      } else {
        t->long_codes[t->long_count] = static_cast<uint16_t>(code << (16 - len));
        t->long_masks[t->long_count] = static_cast<uint16_t>(0x10000 - (1 << (16 - len)));
        t->long_count++;
      }
      t->values[k] = values[k];
      t->lengths[k] = static_cast<uint8_t>(len);
    }
    code <<= 1;
  }
  t->total_count = total;
  // generic_symbol() steps in whole vectors, so the counts are rounded up to 16 and 8 entries: 5
  // short codes become 16.
  t->short_count_rounded = (t->short_count + 15) & ~15;
  t->long_count_rounded = (t->long_count + 7) & ~7;
  return true;
}

// The order is class * 2 + table id, the same index the DHT parser uses.
void jpeg_build_standard_tables(JpegHuffmanTable tables[4])
{
  jpeg_build_huffman_table(kDcLumaCounts, kDcValues, &tables[0]);
  jpeg_build_huffman_table(kDcChromaCounts, kDcValues, &tables[1]);
  jpeg_build_huffman_table(kAcLumaCounts, kAcLumaValues, &tables[2]);
  jpeg_build_huffman_table(kAcChromaCounts, kAcChromaValues, &tables[3]);
}

int jpeg_parse_headers(const uint8_t *data, size_t size, uint16_t quant0[64], uint16_t quant1[64],
                       JpegFrameInfo *info, JpegHuffmanTable tables[4], int *standard)
{
  std::memset(info, 0, sizeof *info);
  // Until a scan header sets the real offset, this limits how far the marker search goes.
  info->scan_offset = 1000;
  info->restart_interval = -1;
  info->sampling = 2;
  std::memset(quant0, 0, 64 * sizeof *quant0);
  std::memset(quant1, 0, 64 * sizeof *quant1);
  for (int i = 0; i < 4; i++)
    jpeg_huffman_table_clear(&tables[i]);
  *standard = 0;
  const int cut = JPEG_UNSUPPORTED_NUMBER_OF_COMPONENTS; // a header the frame does not hold
  bool dht_seen = false, avi1 = false;
  size_t current = 0, search = 0;
  uint16_t *quant[2] = {quant0, quant1};
  // With null data the loop does not run, and the missing frame header determines the status.
  while (data && search < size) {
    const void *ff = std::memchr(data + search, 0xFF, size - search);
    if (!ff)
      break;
    // m is the byte after 0xFF. The next search starts at m itself, so in a row of fill bytes FF
    // FF C0 the second FF is found again and leads to the real code.
    const size_t m = static_cast<size_t>(static_cast<const uint8_t *>(ff) - data) + 1;
    if (m >= size)
      break;
    // Marker codes below current lie inside a segment already parsed and are ignored.
    if (m >= current) {
      current = m;
      switch (data[m]) {
      case 0xC0:
        if (!jpeg_parse_frame_header(data, size, m, info))
          return cut;
        current = m + 17;
        break;
      case 0xC4: {
        if (m + 2 >= size)
          return cut;
        const size_t end = m + be16(data + m + 1);
        // p stays one byte before each table: class and id at p + 1, 16 counts from p + 2, symbols
        // from p + 18. A 12-symbol table alone in a segment has length 31, and p moves from m + 2
        // to m + 31, which is end.
        size_t p = m + 2;
        while (p < end) {
          if (p + 17 >= size)
            return cut;
          const int tc = data[p + 1] >> 4, th = data[p + 1] & 15;
          if (tc > 1 || th > 1)
            return cut;
          int total = 0;
          for (int i = 0; i < 16; i++)
            total += data[p + 2 + i];
          if (total == 0 || total > 256 || p + 17 + static_cast<size_t>(total) >= size)
            return cut;
          if (!jpeg_build_huffman_table(data + p + 2, data + p + 18, &tables[tc * 2 + th]))
            return cut;
          p += 17 + static_cast<size_t>(total);
        }
        dht_seen = true;
        current = p;
        break;
      }
      case 0xDA:
        if (m + 3 >= size)
          return cut;
        // Skips the length, the component count, two bytes per component and three closing bytes.
        // With three components the entropy data starts at m + 13.
        info->scan_offset = static_cast<int32_t>(m + 2 * data[m + 3] + 7);
        if (static_cast<size_t>(info->scan_offset) > size)
          return cut;
        info->have_sos = true;
        current = static_cast<size_t>(info->scan_offset);
        break;
      case 0xDB: {
        if (m + 2 >= size)
          return cut;
        const int lq = static_cast<int>(be16(data + m + 1));
        // A segment with one 8-bit table has length 67 and gives 64; with two it has length 132
        // and gives 128.
        if ((lq - 3) / 64 * 64 == 128) {
          // Two tables in one segment: first to luma, second to chroma.
          if (m + 132 >= size)
            return cut;
          for (int i = 0; i < 64; i++) {
            // The entries stay in the order of the file. The second table starts at m + 69 because
            // its id byte sits at m + 68.
            quant0[i] = data[m + 4 + i];
            quant1[i] = data[m + 69 + i];
          }
          info->quant_defined[0] = info->quant_defined[1] = true;
          current = m + 132;
        } else {
          if (m + 67 >= size)
            return cut;
          // Any nonzero table id goes to the chroma slot.
          const int t = (data[m + 3] & 15) ? 1 : 0;
          for (int i = 0; i < 64; i++)
            quant[t][i] = data[m + 4 + i];
          info->quant_defined[t] = true;
          current = m + 67;
        }
        break;
      }
      case 0xDD:
        if (m + 4 >= size)
          return cut;
        info->restart_interval = static_cast<int32_t>(be16(data + m + 3));
        current = m + 4;
        break;
      case 0xE0:
        if (m + 7 >= size)
          return cut;
        // Five bytes are compared, so the terminating zero has to match as well. This tag forces
        // the standard tables below, even when the file has its own.
        if (std::memcmp(data + m + 3, "AVI1", 5) == 0)
          avi1 = true;
        current = std::memcmp(data + m + 3, "JFIF", 5) == 0 ? m + 14 : m + 7;
        break;
      case 0xFE:
        if (m + 2 >= size)
          return cut;
        // The segment ends at m + length and the next 0xFF follows it, so the next marker code is
        // at m + length + 2, the first position accepted.
        current = m + 2 + be16(data + m + 1);
        break;
      default:
        break;
      }
    }
    search = m;
    if (m >= static_cast<size_t>(info->scan_offset))
      break;
  }
  // One table for all components: chroma uses it too.
  if (info->quant_defined[0] != info->quant_defined[1]) {
    if (info->quant_defined[0])
      std::memcpy(quant1, quant0, 64 * sizeof *quant0);
    else
      std::memcpy(quant0, quant1, 64 * sizeof *quant0);
  }
  JpegHuffmanTable standard_tables[4];
  jpeg_build_standard_tables(standard_tables);
  // The fast decoder is chosen when the file has no tables or has exactly these. The tables are
  // then overwritten so that the caller's copy agrees with the flag.
  if (!dht_seen || std::memcmp(tables, standard_tables, sizeof standard_tables) == 0 || avi1) {
    *standard = 1;
    std::memcpy(tables, standard_tables, sizeof standard_tables);
  }
  // Without a known sampling the MCU height is undefined; the count stays 0 and frame_status()
  // returns an error.
  if (info->sampling != 2)
    set_mcu_count(info);
  return frame_status(*info);
}

int jpeg_probe_header(const uint8_t *data, size_t size, JpegProbe *probe)
{
  uint16_t q0[64], q1[64];
  JpegFrameInfo info;
  std::vector<JpegHuffmanTable> tables(4);
  int standard = 0;
  const int status = jpeg_parse_headers(data, size, q0, q1, &info, tables.data(), &standard);
  *probe = JpegProbe{};
  // The size is reported even when the status is an error, as far as it was read; picture_size is
  // filled in only on success.
  probe->width = info.width1;
  probe->height = info.height1;
  if (status == JPEG_STATUS_OK) {
    const size_t w = static_cast<size_t>((info.width1 + 7) / 8 * 8);
    const size_t h = static_cast<size_t>((info.height1 + 7) / 8 * 8);
    // One luma plane and two quarter-size chroma planes: 640x480 needs 460800 bytes.
    probe->picture_size = w * 3 * h / 2;
  }
  return status;
}

// Writes planar Y, Cb, Cr in 4:2:0 without row padding, so output needs width * height * 3 / 2
// bytes. Header errors come back before anything is written.
int jpeg_decode_frame(const uint8_t *data, size_t size, uint8_t *output, size_t output_size)
{
  uint16_t q[2][64];
  JpegFrameInfo info;
  std::vector<JpegHuffmanTable> tables(4);
  int standard = 0;
  const int status = jpeg_parse_headers(data, size, q[0], q[1], &info, tables.data(), &standard);
  if (status != JPEG_STATUS_OK)
    return status;
  const size_t luma = static_cast<size_t>(info.width1) * static_cast<size_t>(info.height1);
  if (!output || output_size < luma * 3 / 2)
    return JPEG_UNSUPPORTED_RESOLUTION;

  // De-stuffing and restart segmentation.
  const int32_t mcus_per_row = (info.width1 + 15) / 16;
  // A missing or zero interval means one interval for the whole picture. The header checks
  // guarantee at least one MCU, so the division below has a nonzero divisor: 1200 MCUs at 40 per
  // interval give 30.
  const int32_t restart =
      info.restart_interval > 0 ? std::min(info.restart_interval, info.mcu_count) : info.mcu_count;
  const int32_t intervals = (info.mcu_count + restart - 1) / restart;
  const size_t begin = static_cast<size_t>(info.scan_offset);
  // De-stuffing only removes bytes, so the source length rounded up is enough. The parser has
  // checked that begin does not exceed size.
  std::vector<uint8_t> work(((size - begin + 15) & ~size_t{15}) + 16);
  // The first interval starts at offset 0 without a marker; each recorded marker adds the start of
  // the next.
  std::vector<uint32_t> starts{0};
  // pending is the first source byte not yet copied. Runs between markers are copied whole, and
  // pending never passes i.
  size_t len = 0, pending = begin, i = begin;
  auto append = [&](size_t from, size_t to) {
    std::memcpy(work.data() + len, data + from, to - from);
    len += to - from;
  };
  while (i < size) {
    const void *ff = std::memchr(data + i, 0xFF, size - i);
    if (!ff)
      break;
    i = static_cast<size_t>(static_cast<const uint8_t *>(ff) - data);
    if (i + 1 >= size)
      break;
    const uint8_t code = data[i + 1];
    if (code >= 0xD0 && code <= 0xD7) {
      append(pending, i);
      // Markers beyond the intervals the frame has are not recorded.
      if (starts.size() < static_cast<size_t>(intervals))
        starts.push_back(static_cast<uint32_t>(len));
      pending = i + 2;
      i += 2;
    } else if (code == 0x00) {
      // Copies up to and including the 0xFF and leaves out the stuffed zero: 12 FF 00 34 becomes
      // 12 FF 34.
      append(pending, i + 1);
      pending = i + 2;
      i += 2;
    } else {
      // Advances by one byte only, because the byte after this 0xFF may itself be an 0xFF that
      // begins a stuffed pair or a marker.
      i += 1;
    }
  }
  // Copies the rest after the last marker or stuffed pair, except for the final two bytes, where a
  // complete file has its end marker. The size test keeps the subtraction from wrapping.
  if (size >= 2 && pending < size - 2)
    append(pending, size - 2);

  ScanContext c{};
  c.work = work.data();
  c.work_len = len;
  c.starts = &starts;
  c.intervals = intervals;
  c.mcus_per_interval = restart;
  c.mcu_count = info.mcu_count;
  c.mcus_per_row = mcus_per_row;
  c.luma_blocks = info.luma_blocks;
  c.width1 = info.width1;
  c.height1 = info.height1;
  // Chroma is half the luma size both ways for either sampling, since store_chroma() brings 4:2:2
  // down to 4:2:0.
  c.width2 = info.width1 / 2;
  c.chroma_height = info.height1 / 2;
  jpeg_prepare_quant(q[0], &c.quant[0]);
  jpeg_prepare_quant(q[1], &c.quant[1]);
  c.planes[0] = output;
  // For 640x480 luma takes 307200 bytes, Cb starts there, and Cr starts 76800 bytes later at
  // 384000.
  c.planes[1] = output + luma;
  c.planes[2] = output + luma + luma / 4;
  const int failed =
      standard ? jpeg_decode_scan_standard(c) : jpeg_decode_scan_generic(c, tables.data());
  // Any failure in the scan is reported as one status, and the output may then be partly written.
  return failed ? JPEG_UNKNOWN_ERROR : JPEG_STATUS_OK;
}
