#include "h264f_cavlc.h"

#include "h264f_common.h"
#include "h264f_dequant.h"

#include <cstring>

namespace
{

const uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// The level of a levelCode; updates suffixLength for the next one.
inline int level_of(int level_code, int *suffix_length)
{
  const int lv = (level_code & 1) ? -((level_code + 1) >> 1) : ((level_code + 2) >> 1);
  if (*suffix_length == 0)
    *suffix_length = 1;
  const int mag = lv < 0 ? -lv : lv;
  if (mag > (3 << (*suffix_length - 1)) && *suffix_length < 6)
    ++*suffix_length;
  return lv;
}

// Decode tables built once from the code lists above: an entry packs length (low 8 bits)
// and the decoded value (above); 0 marks a pattern that is no code word.
struct Tables {
  // coeff_token columns 0..2: [leading zeros 0..15][next 3 bits]
  uint16_t token[3][16][8] = {};
  uint16_t chroma_dc_token[256] = {};  // next 8 bits
  uint16_t total_zeros[15][512] = {};  // next 9 bits
  uint16_t chroma_dc_zeros[3][8] = {}; // next 3 bits
  uint16_t run_before[7][8] = {};      // next 3 bits (row 6 handles longer codes itself)
  // Two run_before codes at once for zerosLeft 1..6 (codes of at most 3 bits): [zerosLeft -
  // 1][next 6 bits] = run1 | run2 << 3 | bits of both << 8. Once run1 uses up the zeros,
  // run2 is 0 and takes no bits: the next coefficient sits right below.
  uint16_t run_pair[6][64] = {};
  // level_prefix and level_suffix together when they fit the next 8 bits, carried through
  // to the level and the next suffixLength: [suffixLength][next 8 bits] =
  // length | next suffixLength << 8 | level << 16 (bits 8..10 are the next row's offset); 0 for longer codes. level_first holds
  // the first level after fewer than three trailing ones (levelCode + 2), whose
  // suffixLength is 0 or 1.
  int32_t level_full[7][256] = {};
  int32_t level_first[2][256] = {};

  Tables()
  {
    for (int col = 0; col < 3; col++)
      for (int i = 0; i < 68; i++) {
        const int len = h264f_coeff_token_len[col][i];
        const int code = h264f_coeff_token_code[col][i];
        if (!len)
          continue;
        int bits = 0;
        while ((code >> bits) > 0)
          bits++;
        const int z = len - bits; // leading zeros
        const int r = bits - 1;   // bits after the leading one
        for (int t = 0; t < 8; t++)
          if ((t >> (3 - r)) == (code & ((1 << r) - 1)))
            token[col][z][t] = static_cast<uint16_t>(len | (i << 8));
      }
    fill(chroma_dc_token, 8, h264f_chroma_dc_token_len, h264f_chroma_dc_token_code, 20, true);
    for (int tc = 1; tc <= 15; tc++)
      fill(total_zeros[tc - 1], 9, h264f_total_zeros_len[tc - 1], h264f_total_zeros_code[tc - 1],
           17 - tc, false);
    for (int tc = 1; tc <= 3; tc++)
      fill(chroma_dc_zeros[tc - 1], 3, h264f_chroma_dc_total_zeros_len[tc - 1],
           h264f_chroma_dc_total_zeros_code[tc - 1], 5 - tc, false);
    for (int zl = 0; zl < 7; zl++)
      fill(run_before[zl], 3, h264f_run_before_len[zl], h264f_run_before_code[zl],
           zl < 6 ? zl + 2 : 7, false);
    for (int zl = 0; zl < 6; zl++)
      for (int v = 0; v < 64; v++) {
        const uint16_t e1 = run_before[zl][v >> 3];
        const int run1 = e1 >> 8, len1 = e1 & 0xff;
        const int left = zl + 1 - run1;
        int run2 = 0, len2 = 0;
        if (left > 0) {
          const uint16_t e2 = run_before[left - 1][(v << len1 >> 3) & 7];
          run2 = e2 >> 8;
          len2 = e2 & 0xff;
        }
        run_pair[zl][v] = static_cast<uint16_t>(run1 | run2 << 3 | (len1 + len2) << 8);
      }
    for (int sl = 0; sl < 7; sl++)
      for (int v = 1; v < 256; v++) {
        const int prefix = __builtin_clz(static_cast<unsigned>(v)) - 24;
        const int len = prefix + 1 + sl;
        if (len > 8)
          continue;
        const int suffix = (v >> (8 - len)) & ((1 << sl) - 1);
        const int code = (prefix << sl) + suffix;
        level_full[sl][v] = full_entry(code, sl, len);
        if (sl < 2)
          level_first[sl][v] = full_entry(code + 2, sl, len);
      }
  }

  static int32_t full_entry(int level_code, int suffix_length, int len)
  {
    int next = suffix_length;
    const int lv = level_of(level_code, &next);
    return static_cast<int32_t>(static_cast<uint32_t>(lv) << 16) | (next << 8) | len;
  }

  static void fill(uint16_t *table, int width, const uint8_t *len, const uint8_t *code, int count,
                   bool skip_empty)
  {
    for (int i = 0; i < count; i++) {
      if (!len[i] || len[i] > width) {
        (void)skip_empty;
        continue;
      }
      const int shift = width - len[i];
      for (int t = 0; t < (1 << shift); t++)
        table[(code[i] << shift) | t] = static_cast<uint16_t>(len[i] | (i << 8));
    }
  }
};

// Built at start-up from the code lists (constant data, ready before any constructor
// runs): no guard on the first use in every block.
const Tables kTables;

const Tables &tables()
{
  return kTables;
}

// The block's bits through a 64-bit window kept in registers, refilled from the payload
// when a read needs more than it holds; beyond the payload it holds zeros, as the reader
// gives them.
struct Window {
  const uint8_t *data;
  int64_t size;
  int64_t end;   // bits consumed once the window is used up: position() is end - avail
  uint64_t bits; // the next bits, first one highest
  int avail;     // bits of the window that are valid

  explicit Window(const h264f_bitreader &br) : data(br.data), size(br.size), end(br.pos), avail(0)
  {
    refill();
  }
  int64_t position() const { return end - avail; }
  void refill()
  {
    const int64_t pos = position();
    const int64_t byte = pos >> 3;
    const int shift = static_cast<int>(pos & 7);
    if (byte >= 0 && byte + 8 <= size) {
      uint64_t w;
      std::memcpy(&w, data + byte, 8);
      bits = __builtin_bswap64(w) << shift;
      avail = 64 - shift;
    } else {
      const h264f_bitreader at = {data, static_cast<int32_t>(size), pos, 0};
      bits = uint64_t(h264f_show_bits_at_end(&at, 32)) << 32;
      avail = 32;
    }
    end = pos + avail;
  }
  // 1 <= n <= 32.
  uint32_t show(int n)
  {
    if (avail < n)
      refill();
    return static_cast<uint32_t>(bits >> (64 - n));
  }
  // Only after a show of at least n bits.
  void skip(int n)
  {
    bits <<= n;
    avail -= n;
  }
  // A table entry whose low 6 bits are the code's length: the shift takes the entry as
  // it is (the processor uses only those bits), one step less between two codes.
  void skip_entry(int32_t e)
  {
    bits <<= e & 63;
    avail -= e & 63;
  }
  uint32_t read(int n)
  {
    const uint32_t v = show(n);
    skip(n);
    return v;
  }
};

// Where a block's coefficients go: scan order as read, or dequantised into raster order
// (scale holds each raster position's factor).
struct ScanOut {
  static constexpr bool kClearEmpty = true;
  int16_t *out;
  void clear(int start, int end)
  {
    for (int i = start; i < end; i++)
      out[i] = 0;
  }
  void put(int pos, int level) { out[pos] = static_cast<int16_t>(level); }
  void finish() {}
};

struct RasterOut {
  // Callers read nothing of a block without coefficients.
  static constexpr bool kClearEmpty = false;
  int16_t *out;
  const int16_t *scale;
  int start;
  // All 16 positions from start on (start is 0 or 1; raster 0 is scan 0).
  void clear(int start, int)
  {
    const int16_t keep = out[0];
    std::memset(out, 0, 16 * sizeof(int16_t));
    if (start)
      out[0] = keep;
  }
  // Levels go to their raster places as they are; finish() scales the whole block at once.
  void put(int pos, int level) { out[kZigzag[pos]] = static_cast<int16_t>(level); }
  void finish()
  {
    if (h264f_use_simd)
      h264f_scale_block_sse2(out, scale, start);
    else
      h264f_scale_block_c(out, scale, start);
  }
};

template <int MaxCoeff, int Start, bool ChromaDc, class Out>
inline int h264f_residual_block(Window &br, Out out, int nc);

// The block is read through a window in registers; the reader's position is stored back
// at the end. Each kind of block (size, first scan position, chroma DC) has a reader of
// its own, its bounds known when compiled.
template <int MaxCoeff, int Start, bool ChromaDc, class Out>
int residual(h264f_bitreader *br, Out out, int nc)
{
  Window w(*br);
  const int n = h264f_residual_block<MaxCoeff, Start, ChromaDc>(w, out, nc);
  br->pos = w.position();
  if (br->pos > br->size * int64_t(8))
    br->overrun = 1;
  return br->overrun ? -1 : n;
}

// level_prefix and level_suffix of codes too long for the table. Returns 0 or -1.
// Inlined as well: a call taking the window's address would keep it in memory throughout.
__attribute__((always_inline)) inline int long_level_code(Window &br, int suffix_length,
                                                          int *level_code)
{
  const uint32_t look = br.show(32);
  if (!look)
    return -1;
  const int prefix = __builtin_clz(look);
  if (prefix > 15)
    return -1;
  br.skip(prefix + 1);
  if (suffix_length == 0) {
    if (prefix < 14)
      *level_code = prefix;
    else if (prefix == 14)
      *level_code = 14 + static_cast<int>(br.read(4));
    else
      *level_code = 30 + static_cast<int>(br.read(12));
  } else {
    if (prefix < 15)
      *level_code = (prefix << suffix_length) + static_cast<int>(br.read(suffix_length));
    else
      *level_code = (15 << suffix_length) + static_cast<int>(br.read(12));
  }
  return 0;
}

// Reads levels, total_zeros and runs; writes coefficient k of the block (scan position
// start + k) through out. Returns TotalCoeff or -1.
// Inlined into its caller, so the window stays in registers.
template <int MaxCoeff, int Start, bool ChromaDc, class Out>
__attribute__((always_inline)) inline int h264f_residual_block(Window &br, Out out, int nc)
{
  constexpr int max_coeff = MaxCoeff, start = Start;
  constexpr bool chroma_dc = ChromaDc;
  const Tables &tb = tables();
  int total = 0, ones = 0;
  if constexpr (chroma_dc) {
    const uint16_t e = tb.chroma_dc_token[br.show(8)];
    if (!e)
      return -1;
    br.skip(e & 0xff);
    total = (e >> 8) >> 2;
    ones = (e >> 8) & 3;
  } else if (nc >= 8) {
    const uint32_t v = br.read(6);
    if (v == 3) {
      total = 0;
    } else {
      total = static_cast<int>(v >> 2) + 1;
      ones = static_cast<int>(v & 3);
    }
  } else {
    const int col = nc < 2 ? 0 : (nc < 4 ? 1 : 2);
    const uint32_t look = br.show(32);
    const int z = look ? __builtin_clz(look) : 32;
    if (z > 15)
      return -1;
    const uint32_t next = z <= 28 ? (look << (z + 1)) >> 29 : 0;
    const uint16_t e = tb.token[col][z][next];
    if (!e)
      return -1;
    br.skip(e & 0xff);
    total = (e >> 8) >> 2;
    ones = (e >> 8) & 3;
  }
  const int end = start + max_coeff; // one past the last scan position
  if (total == 0) {
    if constexpr (Out::kClearEmpty)
      out.clear(start, end);
    return 0;
  }
  if (total > max_coeff || ones > total)
    return -1;

  int level[16];
  if (ones) {
    const uint32_t signs = br.read(ones);
    for (int i = 0; i < ones; i++)
      level[i] = (signs >> (ones - 1 - i)) & 1 ? -1 : 1;
  }
  int suffix_length = total > 10 && ones < 3 ? 1 : 0;
  int i = ones;
  if (ones < 3 && i < total) {
    // The first level after fewer than three trailing ones is never +-1: levelCode + 2.
    if (const int32_t f = tb.level_first[suffix_length][br.show(8)]) {
      br.skip_entry(f);
      suffix_length = (f >> 8) & 7;
      level[i] = f >> 16;
    } else {
      int level_code;
      if (const int e = long_level_code(br, suffix_length, &level_code))
        return e;
      level[i] = level_of(level_code + 2, &suffix_length);
    }
    i++;
  }
  // The row of the next level's table is carried as its offset, as the entries give it.
  const int32_t *level_rows = tb.level_full[0];
  int row = suffix_length << 8;
  for (; i < total; i++) {
    if (const int32_t f = level_rows[row + static_cast<int>(br.show(8))]) {
      br.skip_entry(f);
      row = f & 0x700;
      level[i] = f >> 16;
    } else {
      int level_code;
      if (const int e = long_level_code(br, row >> 8, &level_code))
        return e;
      suffix_length = row >> 8;
      level[i] = level_of(level_code, &suffix_length);
      row = suffix_length << 8;
    }
  }
  int zeros = 0;
  if (total < max_coeff) {
    if constexpr (chroma_dc) {
      const uint16_t e = tb.chroma_dc_zeros[total - 1][br.show(3)];
      if (!e)
        return -1;
      br.skip(e & 0xff);
      zeros = e >> 8;
    } else {
      const uint16_t e = tb.total_zeros[total - 1][br.show(9)];
      if (!e)
        return -1;
      br.skip(e & 0xff);
      zeros = e >> 8;
    }
    if (total + zeros > max_coeff)
      return -1;
  }
  if (total < max_coeff)
    out.clear(start, end);
  int pos = start + total + zeros - 1;
  out.put(pos, level[0]);
  // One run_before code; -1 for a run no block can hold.
  auto one_run = [&]() __attribute__((always_inline)) -> int {
    if (zeros <= 6) {
      // Rows of up to six zeros are complete 3-bit codes with runs up to zeros.
      const uint16_t e = tb.run_before[zeros - 1][br.show(3)];
      br.skip(e & 0xff);
      return e >> 8;
    }
    const uint32_t bits = br.show(3);
    int run;
    if (bits == 0) {
      const uint32_t look = br.show(32);
      const int z = look ? __builtin_clz(look) : 32;
      if (z > 10)
        return -1;
      br.skip(z + 1);
      run = 4 + z;
    } else {
      const uint16_t e = tb.run_before[6][bits];
      br.skip(e & 0xff);
      run = e >> 8;
    }
    return run > zeros ? -1 : run;
  };
  i = 1;
  // Two runs per look-up while two coefficients are left: the chain from one code to the
  // next through the bits and zerosLeft is half as long.
  while (i + 1 < total && zeros > 0) {
    if (zeros <= 6) {
      const uint16_t e = tb.run_pair[zeros - 1][br.show(6)];
      br.skip(e >> 8);
      const int run1 = e & 7, run2 = (e >> 3) & 7;
      zeros -= run1 + run2;
      pos -= 1 + run1;
      out.put(pos, level[i]);
      pos -= 1 + run2;
      out.put(pos, level[i + 1]);
      i += 2;
    } else {
      const int run = one_run();
      if (run < 0)
        return -1;
      zeros -= run;
      pos -= 1 + run;
      out.put(pos, level[i++]);
    }
  }
  if (i < total && zeros > 0) {
    const int run = one_run();
    if (run < 0)
      return -1;
    pos -= 1 + run;
    out.put(pos, level[i++]);
  }
  // No zeros left: the remaining coefficients sit next to each other.
  for (; i < total; i++)
    out.put(--pos, level[i]);
  out.finish();
  return total;
}

} // namespace

int h264f_residual_luma4x4(h264f_bitreader *br, int16_t *out, int nc)
{
  return residual<16, 0, false>(br, ScanOut{out}, nc);
}

int h264f_residual_i16_ac(h264f_bitreader *br, int16_t *out, int nc)
{
  return residual<15, 1, false>(br, ScanOut{out}, nc);
}

int h264f_residual_chroma_ac(h264f_bitreader *br, int16_t *out, int nc)
{
  return residual<15, 1, false>(br, ScanOut{out}, nc);
}

int h264f_residual_i16_dc(h264f_bitreader *br, int16_t *out, int nc)
{
  int16_t scan[16];
  const int n = residual<16, 0, false>(br, ScanOut{scan}, nc);
  if (n < 0)
    return n;
  for (int i = 0; i < 16; i++)
    out[kZigzag[i]] = scan[i];
  return n;
}

int h264f_residual_chroma_dc(h264f_bitreader *br, int16_t *out)
{
  return residual<4, 0, true>(br, ScanOut{out}, -1);
}

int h264f_residual_luma4x4_dq(h264f_bitreader *br, int16_t *raster, int nc, const int16_t *scale)
{
  return residual<16, 0, false>(br, RasterOut{raster, scale, 0}, nc);
}

int h264f_residual_ac_dq(h264f_bitreader *br, int16_t *raster, int nc, const int16_t *scale)
{
  return residual<15, 1, false>(br, RasterOut{raster, scale, 1}, nc);
}
