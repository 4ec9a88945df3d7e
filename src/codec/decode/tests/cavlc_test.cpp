#include "h264f_cavlc.h"

#include "bitwriter.h"
#include "h264f_cavlc_write.h"
#include "h264f_common.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

double kraft(const uint8_t *len, int n)
{
  double s = 0;
  for (int i = 0; i < n; i++)
    if (len[i])
      s += 1.0 / double(1u << len[i]);
  return s;
}

TEST(CavlcTables, CodesAreCompletePrefixCodes)
{
  for (int col = 0; col < 3; col++)
    EXPECT_LE(kraft(h264f_coeff_token_len[col], 68), 1.0) << "column " << col;
  EXPECT_DOUBLE_EQ(kraft(h264f_chroma_dc_token_len, 20), 1.0);
  // TotalCoeff 1 leaves the code of nine zeros unused.
  EXPECT_DOUBLE_EQ(kraft(h264f_total_zeros_len[0], 16), 1.0 - 1.0 / 512);
  for (int tc = 2; tc <= 15; tc++)
    EXPECT_DOUBLE_EQ(kraft(h264f_total_zeros_len[tc - 1], 17 - tc), 1.0) << "TotalCoeff " << tc;
  for (int zl = 0; zl < 6; zl++)
    EXPECT_DOUBLE_EQ(kraft(h264f_run_before_len[zl], zl + 2), 1.0);
}

// Every coeff_token code word decodes to its own TotalCoeff and TrailingOnes.
TEST(CavlcTables, EveryCoeffTokenDecodes)
{
  const int ncs[4] = {0, 2, 4, 8};
  for (int col = 0; col < 4; col++)
    for (int i = 0; i < 68; i++) {
      const int len = h264f_coeff_token_len[col][i];
      if (!len || (col == 3 && i == 0))
        continue;
      const int total = i >> 2, ones = i & 3;
      BitWriter w;
      w.put(h264f_coeff_token_code[col][i], len);
      for (int k = 0; k < ones; k++)
        w.put(0, 1); // +1
      // Levels with level_prefix 0 and a zero suffix of the current suffixLength.
      int suffix_length = total > 10 && ones < 3 ? 1 : 0;
      for (int k = ones; k < total; k++) {
        w.put(1, 1);
        w.put(0, suffix_length);
        if (suffix_length == 0)
          suffix_length = 1;
      }
      if (total > 0 && total < 16)
        w.put(1, h264f_total_zeros_len[total - 1][0]); // total_zeros 0
      w.put(0xFFFF, 16);
      h264f_bitreader br;
      h264f_bitreader_init(&br, w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
      int16_t out[16];
      EXPECT_EQ(h264f_residual_luma4x4(&br, out, ncs[col]), total)
          << "column " << col << " index " << i;
      int nonzero = 0;
      for (int16_t v : out)
        nonzero += v != 0;
      EXPECT_EQ(nonzero, total);
    }
}

int decode(BitWriter &w, int16_t *out, int nc, int kind = 0)
{
  w.put(0xFFFFFFFFu, 32);
  h264f_bitreader br;
  h264f_bitreader_init(&br, w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
  switch (kind) {
  case 1:
    return h264f_residual_i16_ac(&br, out, nc);
  case 2:
    return h264f_residual_i16_dc(&br, out, nc);
  case 3:
    return h264f_residual_chroma_dc(&br, out);
  default:
    return h264f_residual_luma4x4(&br, out, nc);
  }
}

TEST(Cavlc, EmptyBlock)
{
  BitWriter w;
  w.put(3, 2); // nC 2..3: "11" is TotalCoeff 0
  int16_t out[16];
  std::fill(out, out + 16, 5);
  EXPECT_EQ(decode(w, out, 3), 0);
  for (int16_t v : out)
    EXPECT_EQ(v, 0);
}

TEST(Cavlc, FirstLevelAfterFewTrailingOnes)
{
  // TotalCoeff 1, TrailingOnes 0 (nC 0: "000101"), level_prefix 0 -> +2; total_zeros 0.
  BitWriter w;
  w.put(5, 6);
  w.put(1, 1);
  w.put(1, 1);
  int16_t out[16];
  EXPECT_EQ(decode(w, out, 0), 1);
  EXPECT_EQ(out[0], 2);
  BitWriter v;
  v.put(5, 6);
  v.put(1, 2); // "01": levelCode 1 + 2 -> -2
  v.put(1, 1);
  EXPECT_EQ(decode(v, out, 0), 1);
  EXPECT_EQ(out[0], -2);
}

TEST(Cavlc, LevelEscapes)
{
  // TotalCoeff 4, TrailingOnes 3 (nC 0: len 5 code 3), one more level after the ones,
  // suffixLength 0: prefix 14 with suffix 15 -> levelCode 29 -> -15;
  // prefix 15 with suffix 4095 -> levelCode 4125 -> -2063.
  struct {
    int prefix, suffix_bits, suffix, level;
  } cases[] = {{14, 4, 15, -15}, {15, 12, 4095, -2063}, {13, 0, 0, -7}};
  for (auto &c : cases) {
    BitWriter w;
    w.put(h264f_coeff_token_code[0][19], h264f_coeff_token_len[0][19]);
    w.put(0, 3); // three +1
    w.put(1, c.prefix + 1);
    if (c.suffix_bits)
      w.put(c.suffix, c.suffix_bits);
    w.put(h264f_total_zeros_code[3][0], h264f_total_zeros_len[3][0]);
    int16_t out[16];
    ASSERT_EQ(decode(w, out, 0), 4);
    EXPECT_EQ(out[0], c.level) << "prefix " << c.prefix;
    EXPECT_EQ(out[1], 1);
  }
}

TEST(Cavlc, SixteenCoefficientsNeedNoTotalZeros)
{
  // nC >= 8: 6-bit code (TotalCoeff - 1) << 2 | TrailingOnes.
  BitWriter w;
  w.put((15 << 2) | 0, 6);
  // suffixLength starts at 1 (TotalCoeff > 10, TrailingOnes < 3): levelCode 0 + 2 -> 2.
  for (int i = 0; i < 16; i++)
    w.put(i == 0 ? 0b10 : 0b11, 2); // prefix 0 then one suffix bit
  int16_t out[16];
  ASSERT_EQ(decode(w, out, 8), 16);
  EXPECT_EQ(out[15], 2);
  for (int i = 0; i < 15; i++)
    EXPECT_EQ(out[i], -1) << i;
}

TEST(Cavlc, RunsPlaceLevelsAndIntra16DcIsRaster)
{
  // TotalCoeff 2, TrailingOnes 2 (nC 0: "001"), signs +,-; total_zeros 2 (TotalCoeff 2:
  // "101"... code 5 len 3); run_before 1 with zerosLeft 2 ("01").
  BitWriter w;
  w.put(1, 3);
  w.put(0, 1);
  w.put(1, 1);
  w.put(h264f_total_zeros_code[1][2], h264f_total_zeros_len[1][2]);
  w.put(h264f_run_before_code[1][1], h264f_run_before_len[1][1]);
  int16_t out[16];
  ASSERT_EQ(decode(w, out, 0), 2);
  // Highest frequency first: +1 at scan 3, then -1 one run further down at scan 1.
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[0] | out[2] | out[4], 0);

  BitWriter d;
  d.put(1, 3);
  d.put(0, 1);
  d.put(1, 1);
  d.put(h264f_total_zeros_code[1][2], h264f_total_zeros_len[1][2]);
  d.put(h264f_run_before_code[1][1], h264f_run_before_len[1][1]);
  ASSERT_EQ(decode(d, out, 0, 2), 2);
  EXPECT_EQ(out[8], 1) << "scan position 3 is raster index 8";
  EXPECT_EQ(out[1], -1);
}

TEST(Cavlc, ChromaDcAndAcBlocks)
{
  // Chroma DC: TotalCoeff 4, TrailingOnes 3, then one level: prefix 0 gives +1 (no
  // increase after three trailing ones); no total_zeros with all four coefficients.
  BitWriter w;
  w.put(h264f_chroma_dc_token_code[19], h264f_chroma_dc_token_len[19]);
  w.put(0, 3);
  w.put(1, 1);
  int16_t out[16];
  ASSERT_EQ(decode(w, out, -1, 3), 4);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 1);

  // AC block: position 0 keeps its value.
  BitWriter a;
  a.put(1, 2); // nC 0: "01" TotalCoeff 1, TrailingOnes 1
  a.put(1, 1); // -1
  a.put(h264f_total_zeros_code[0][0], h264f_total_zeros_len[0][0]);
  out[0] = 99;
  ASSERT_EQ(decode(a, out, 0, 1), 1);
  EXPECT_EQ(out[0], 99);
  EXPECT_EQ(out[1], -1);
}

TEST(Cavlc, InvalidCodesAreRefused)
{
  BitWriter w;
  w.put(0, 16); // no coeff_token code has 16 leading zeros
  w.put(1, 1);
  int16_t out[16];
  EXPECT_EQ(decode(w, out, 0), -1);
  // TotalCoeff 2 and total_zeros 14 would pass the end of a 15-coefficient block.
  BitWriter z;
  z.put((1 << 2) | 1, 6); // nC 8: TotalCoeff 2, TrailingOnes 1
  z.put(0, 1);
  z.put(1, 1);
  z.put(h264f_total_zeros_code[1][14], h264f_total_zeros_len[1][14]);
  EXPECT_EQ(decode(z, out, 8, 1), -1);
}

// Random bits: the dequantising readers consume what the scan-order readers consume and
// give their coefficients, each scaled, clamped and moved to its raster position; with the
// SSE2 scaling and with the scalar one.
TEST(Cavlc, DequantisingReadersMatchScanOrderOnes)
{
  static const int zigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  std::mt19937 rng(23);
  int decoded = 0;
  for (int round = 0; round < 20000; round++) {
    h264f_use_simd = round % 2 == 0;
    std::vector<uint8_t> bytes(4 + rng() % 24);
    for (auto &b : bytes)
      b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() & 0x1f : rng());
    int16_t scale[16];
    for (auto &f : scale)
      f = static_cast<int16_t>(1 + rng() % 7424);
    const int nc = static_cast<int>(rng() % 17);
    const bool ac = rng() & 1;
    std::vector<uint8_t> a = bytes, b = bytes;
    h264f_bitreader ra, rb;
    h264f_bitreader_init(&ra, a.data(), static_cast<int32_t>(a.size()));
    h264f_bitreader_init(&rb, b.data(), static_cast<int32_t>(b.size()));
    int16_t scan[16] = {}, raster[16];
    std::fill(raster, raster + 16, int16_t(-7));
    const int n = ac ? h264f_residual_i16_ac(&ra, scan, nc) : h264f_residual_luma4x4(&ra, scan, nc);
    const int m = ac ? h264f_residual_ac_dq(&rb, raster, nc, scale)
                     : h264f_residual_luma4x4_dq(&rb, raster, nc, scale);
    ASSERT_EQ(n, m) << "round " << round;
    ASSERT_EQ(ra.pos, rb.pos) << "round " << round;
    ASSERT_EQ(ra.overrun, rb.overrun) << "round " << round;
    if (n < 0)
      continue;
    decoded++;
    if (n == 0) {
      for (int16_t v : raster)
        ASSERT_EQ(v, -7) << "an empty block leaves the raster as it is, round " << round;
      continue;
    }
    for (int k = ac ? 1 : 0; k < 16; k++) {
      const int64_t v = int64_t(scan[k]) * scale[zigzag[k]];
      const int expected = v < -32768 ? -32768 : (v > 32767 ? 32767 : int(v));
      ASSERT_EQ(raster[zigzag[k]], expected) << "round " << round << " position " << k;
    }
    if (ac) {
      ASSERT_EQ(raster[0], -7) << "the DC stays";
    }
  }
  h264f_use_simd = true;
  EXPECT_GT(decoded, 5000);
}

// Random blocks written by the encoder's CAVLC writer read back to the same coefficients
// and the same number of bits, over every nC column, block kind and level range (short
// codes from the tables, long ones and escapes from the bit-wise path).
TEST(Cavlc, WriterBlocksReadBack)
{
  std::mt19937 rng(36);
  for (int round = 0; round < 30000; round++) {
    const int kind = static_cast<int>(rng() % 3); // 0 luma 4x4, 1 AC, 2 chroma DC
    const int max_coeff = kind == 0 ? 16 : (kind == 1 ? 15 : 4);
    const int nc = kind == 2 ? -1 : static_cast<int>(rng() % 17);
    const int count = static_cast<int>(rng() % (max_coeff + 1));
    // Positions: count distinct ones out of max_coeff, ascending.
    int pos[16], n = 0;
    for (int p = 0; p < max_coeff && n < count; p++)
      if (static_cast<int>(rng() % (max_coeff - p)) < count - n)
        pos[n++] = p;
    int32_t level[16];
    uint8_t run[16];
    const int range = (rng() % 4 == 0) ? H264F_CAVLC_MAX_LEVEL : (rng() % 2 ? 40 : 3);
    for (int i = 0; i < n; i++) {
      int v = 1 + static_cast<int>(rng() % range);
      level[i] = rng() & 1 ? -v : v;
      run[i] = static_cast<uint8_t>(pos[i] - (i ? pos[i - 1] + 1 : 0));
    }
    std::vector<uint8_t> buf(512);
    H264fBitWriter bw;
    h264f_bw_start(&bw, buf.data(), static_cast<uint32_t>(buf.size()));
    const int bits = h264f_cavlc_write_block(&bw, nc, max_coeff, n, level, run);
    h264f_bw_put(&bw, 32, 0xFFFFFFFFu);
    const uint32_t size = h264f_bw_finish(&bw);
    ASSERT_GT(size, 0u);
    h264f_bitreader br;
    // The reader removes the emulation-prevention bytes itself.
    h264f_bitreader_init(&br, buf.data(), static_cast<int32_t>(size));
    int16_t out[16] = {};
    int got;
    if (kind == 2)
      got = h264f_residual_chroma_dc(&br, out);
    else if (kind == 1)
      got = h264f_residual_i16_ac(&br, out, nc);
    else
      got = h264f_residual_luma4x4(&br, out, nc);
    ASSERT_EQ(got, n) << "round " << round;
    ASSERT_EQ(br.pos, bits) << "round " << round;
    int16_t expect[16] = {};
    const int first = kind == 1 ? 1 : 0;
    for (int i = 0; i < n; i++)
      expect[first + pos[i]] = static_cast<int16_t>(level[i]);
    for (int k = first; k < first + max_coeff; k++)
      ASSERT_EQ(out[k], expect[k]) << "round " << round << " position " << k;
  }
}

} // namespace
