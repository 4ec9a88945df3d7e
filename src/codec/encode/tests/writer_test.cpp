// Bit writer, CAVLC writer (read back by the decoder's residual readers), parameter sets
// (read back by the decoder's parsers) and SEI messages.
#include "h264f_bitreader.h"
#include "h264f_cavlc.h"
#include "h264f_cavlc_write.h"
#include "h264f_enc.h"
#include "h264f_headers.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

// Closes the unit with its stop bit and copies out the bytes. After an overflow the length is 0,
// so the result is empty.
std::vector<uint8_t> finish(H264fBitWriter &bw)
{
  const uint32_t n = h264f_bw_finish(&bw);
  return {bw.output, bw.output + n};
}

TEST(BitWriter, EmulationPreventionAndTrailingBits)
{
  // After two zero bytes a 03 goes in before any byte of 3 or less, and the final 0x80 carries the
  // stop bit. Four zeros become 00 00 03 00 00: the inserted byte restarts the count, and the 0x80
  // that follows needs none.
  struct Case {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> expected; // after the start code
  } cases[] = {
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01, 0x80}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x80}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03, 0x80}},
      // Two zero bytes before the trailing byte 0x80: no insertion.
      {{0x12, 0x00, 0x00}, {0x12, 0x00, 0x00, 0x80}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04, 0x80}},
  };
  for (const Case &c : cases) {
    uint8_t out[64];
    H264fBitWriter bw;
    h264f_bw_start(&bw, out, sizeof(out));
    // The start code goes in raw, because the normal path would break up its own zero bytes.
    for (uint8_t b : {0, 0, 0, 1})
      h264f_bw_raw_byte(&bw, b);
    for (uint8_t b : c.payload)
      h264f_bw_put(&bw, 8, b);
    std::vector<uint8_t> expected = {0, 0, 0, 1};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(finish(bw), expected);
  }
}

TEST(BitWriter, StopBitFillsAPartlyWrittenByte)
{
  uint8_t out[16];
  H264fBitWriter bw;
  h264f_bw_start(&bw, out, sizeof(out));
  h264f_bw_put(&bw, 3, 5); // 101
  // 101, the stop bit 1 and four zero bits of padding make 1011 0000.
  EXPECT_EQ(finish(bw), std::vector<uint8_t>({0xb0}));
}

TEST(BitWriter, RollbackRestoresTheCheckpoint)
{
  uint8_t out[64];
  H264fBitWriter bw;
  h264f_bw_start(&bw, out, sizeof(out));
  h264f_bw_put(&bw, 5, 0x15);
  h264f_bw_put(&bw, 8, 0);
  // Taken after 13 bits, in the middle of a byte. The rollback must bring back the five pending
  // bits and the count of zeros as well as the output position, or the 111 would land in the wrong
  // place or behind a stray 03.
  h264f_bw_checkpoint(&bw);
  h264f_bw_put(&bw, 16, 0); // would need an emulation-prevention byte
  h264f_bw_put(&bw, 13, 0x1abc);
  h264f_bw_rollback(&bw);
  h264f_bw_put(&bw, 3, 7);
  // 10101 00000000 111, then the stop bit.
  EXPECT_EQ(finish(bw), std::vector<uint8_t>({0xa8, 0x07, 0x80}));
  // 5 + 8 + 3 bits; the stop bit is not counted.
  EXPECT_EQ(bw.bits, 16u);
}

TEST(BitWriter, NothingIsStoredPastTheCapacity)
{
  uint8_t out[8] = {};
  H264fBitWriter bw;
  // The writer is told of 4 bytes while the array has 8, so an overrun would show up as 0xaa in
  // the zeroed second half. The length 0 from finish is how the caller learns of the overflow.
  h264f_bw_start(&bw, out, 4);
  for (int i = 0; i < 10; i++)
    h264f_bw_put(&bw, 8, 0xaa);
  EXPECT_EQ(h264f_bw_finish(&bw), 0u);
  for (int i = 4; i < 8; i++)
    EXPECT_EQ(out[i], 0) << i;
}

TEST(BitWriter, ExpGolombLengths)
{
  const struct {
    int32_t v;
    // An unsigned value v takes 2 * floor(log2(v + 1)) + 1 bits. A signed one is mapped first,
    // positive v to 2v - 1 and the others to -2v: -26 becomes 52, and 53 has its top bit at 5, so
    // 11 bits.
    int ue, se;
  } cases[] = {{0, 1, 1}, {1, 3, 3}, {2, 3, 5}, {3, 5, 5}, {-1, 1, 3}, {255, 17, 17}, {-26, 1, 11}};
  for (const auto &c : cases) {
    if (c.v >= 0) {
      EXPECT_EQ(h264f_ue_len(static_cast<uint32_t>(c.v)), c.ue) << c.v;
    }
    EXPECT_EQ(h264f_se_len(c.v), c.se) << c.v;
  }
}

// Levels written by the CAVLC writer come back unchanged through the decoder's readers,
// for every nC class, block kind and level size up to the escape.
TEST(CavlcWriter, DecoderReadsTheSameLevels)
{
  std::mt19937 rng(7);
  // -1 selects the chroma DC tables. The rest cover both ends of the classes 0-1, 2-3 and 4-7, and
  // then 8 and above.
  const int ncs[] = {-1, 0, 1, 2, 3, 4, 7, 8, 16};
  for (int trial = 0; trial < 3000; trial++) {
    const int nc = ncs[trial % 9];
    // There are nine nC values, an odd number, so each of them meets both block sizes as the
    // trials go on.
    const int max_coeff = nc < 0 ? 4 : (trial % 2 ? 16 : 15);
    int32_t dense[16] = {};
    const int count = static_cast<int>(rng() % (max_coeff + 1));
    for (int i = 0; i < count; i++) {
      const int pos = static_cast<int>(rng() % max_coeff);
      // Six in ten levels are 1 or -1, which exercises the trailing ones, and one in ten may be as
      // large as the writer allows. Positions can repeat, so a block may hold fewer than count
      // levels.
      const int kind = static_cast<int>(rng() % 10);
      int mag = kind < 6 ? 1
                         : (kind < 9 ? 1 + static_cast<int>(rng() % 20)
                                     : 1 + static_cast<int>(rng() % H264F_CAVLC_MAX_LEVEL));
      dense[pos] = rng() % 2 ? mag : -mag;
    }
    int32_t level[16];
    uint8_t run[16];
    int n = 0, zeros = 0;
    // Turns the block into levels, each with the number of zeros before it: 0 0 5 0 -1 gives
    // levels 5, -1 and runs 2, 1. Zeros after the last level are not recorded.
    for (int i = 0; i < max_coeff; i++) {
      if (!dense[i]) {
        zeros++;
        continue;
      }
      level[n] = dense[i];
      run[n++] = static_cast<uint8_t>(zeros);
      zeros = 0;
    }
    uint8_t out[256];
    H264fBitWriter bw;
    h264f_bw_start(&bw, out, sizeof(out));
    const int bits = h264f_cavlc_write_block(&bw, nc, max_coeff, n, level, run);
    EXPECT_EQ(static_cast<uint64_t>(bits), bw.bits);
    // Ones after the block give a reader that goes too far something to read, and the position
    // check below then exposes it.
    h264f_bw_put(&bw, 16, 0xffff);
    const uint32_t len = h264f_bw_finish(&bw);
    h264f_bitreader br;
    h264f_bitreader_init(&br, out, static_cast<int32_t>(len));
    int16_t got[16] = {};
    int total;
    if (nc < 0)
      total = h264f_residual_chroma_dc(&br, got);
    else if (max_coeff == 16)
      total = h264f_residual_luma4x4(&br, got, nc);
    else
      total = h264f_residual_chroma_ac(&br, got, nc);
    ASSERT_EQ(total, n) << "trial " << trial;
    EXPECT_EQ(static_cast<int64_t>(br.pos), bits) << "trial " << trial;
    for (int i = 0; i < max_coeff; i++) {
      // A block of 15 has no DC, and the reader leaves slot 0 for it, so its coefficients start at
      // index 1.
      const int at = max_coeff == 15 ? i + 1 : i;
      ASSERT_EQ(got[at], dense[i]) << "trial " << trial << " position " << i;
    }
  }
}

// Rounds the size up to whole macroblocks and crops the rest: 1366 needs 86 macroblocks or 1376
// samples, so crop_right is 10. The set has id 1, which is the slot the parser fills.
H264fEncSeqParams seq_for(int width, int height, int par_n = 0, int par_d = 0, int level = 40)
{
  H264fEncSeqParams s = {};
  s.level_idc = static_cast<uint8_t>(level);
  s.num_ref_frames = 2;
  s.seq_parameter_set_id = 1;
  s.pic_parameter_set_id = 1;
  s.pic_init_qp = 30;
  s.width_mbs = (width + 15) / 16;
  s.height_mbs = (height + 15) / 16;
  s.crop_right = static_cast<uint8_t>(16 * s.width_mbs - width);
  s.crop_bottom = static_cast<uint8_t>(16 * s.height_mbs - height);
  s.sar_width = static_cast<uint16_t>(par_n);
  s.sar_height = static_cast<uint16_t>(par_d);
  return s;
}

TEST(ParameterSets, DecoderParsesWhatTheEncoderWrites)
{
  const struct {
    int w, h, par_n, par_d;
    int height_mbs, crop_right, crop_bottom, sar_w, sar_h;
  } cases[] = {
      {1920, 1080, 0, 0, 68, 0, 8, 0, 0}, // pic_height_in_map_units_minus1 67, crop 4
      {1280, 720, 0, 0, 45, 0, 0, 0, 0},    {1366, 768, 0, 0, 48, 10, 0, 0, 0},
      {352, 288, 12, 0, 18, 0, 0, 0, 0}, // half an aspect ratio: no VUI
      {352, 288, 12, 11, 18, 0, 0, 12, 11},
  };
  for (const auto &c : cases) {
    const H264fEncSeqParams s = seq_for(c.w, c.h, c.par_n, c.par_d);
    uint8_t out[128];
    H264fBitWriter bw;
    h264f_bw_start(&bw, out, sizeof(out));
    const int bits = h264f_enc_write_sps(&bw, &s);
    // The returned length includes the 32 bits of the start code, which were written raw and are
    // not in bw.bits.
    EXPECT_EQ(static_cast<uint64_t>(bits), bw.bits + 32);
    const uint32_t len = h264f_bw_finish(&bw);
    ASSERT_GT(len, 5u);
    EXPECT_EQ(out[4], 0x67);
    h264f_bitreader br;
    // Starts behind the start code and the header byte 0x67, which is reference value 3 and type
    // 7.
    h264f_bitreader_init(&br, out + 5, static_cast<int32_t>(len - 5));
    h264f_sps table[H264F_NUM_SPS] = {};
    H264fErrorReport report = {};
    ASSERT_EQ(h264f_parse_sps(&br, table, &report), 1);
    const h264f_sps &p = table[1];
    EXPECT_EQ(p.width_mbs, s.width_mbs);
    EXPECT_EQ(p.height_mbs, c.height_mbs) << c.w << "x" << c.h;
    // The encoder keeps cropping in luma samples, while the stream codes it in units of two for
    // 4:2:0.
    EXPECT_EQ(p.crop_right, c.crop_right / 2);
    EXPECT_EQ(p.crop_bottom, c.crop_bottom / 2);
    EXPECT_EQ(p.log2_max_frame_num, 15);
    EXPECT_EQ(p.poc_type, 2);
    EXPECT_EQ(p.num_ref_frames, 2);
    EXPECT_EQ(p.sar_width, c.sar_w);
    EXPECT_EQ(p.sar_height, c.sar_h);
  }
}

TEST(Sei, UserDataSizeIsCodedInRunsOf255)
{
  // A message without zero bytes needs no inserted 03, so its part of the length below is exactly
  // 300.
  std::vector<uint8_t> message(300, 0x41);
  std::vector<uint8_t> out(600);
  H264fBitWriter bw;
  h264f_bw_start(&bw, out.data(), static_cast<uint32_t>(out.size()));
  ASSERT_GT(h264f_enc_write_user_data_sei(&bw, message.data(), 300), 0);
  const uint32_t len = h264f_bw_finish(&bw);
  // Start code, header 0x06, payloadType 5, payloadSize 316 as FF 3D, then the identifier.
  ASSERT_EQ(len, 4u + 1 + 1 + 2 + 16 + 300 + 1);
  EXPECT_EQ(out[4], 0x06);
  EXPECT_EQ(out[5], 5);
  EXPECT_EQ(out[6], 0xff);
  EXPECT_EQ(out[7], 61);
  EXPECT_EQ(out[8], 0x8a);
  EXPECT_EQ(out[len - 1], 0x80);
}

TEST(Sei, UserDataThatCannotFitIsRefused)
{
  // 400 bytes cannot fit into 256 even before any are inserted for the zeros. The refusal is a
  // return value of 0.
  std::vector<uint8_t> message(400, 0);
  uint8_t out[256];
  H264fBitWriter bw;
  h264f_bw_start(&bw, out, sizeof(out));
  EXPECT_EQ(h264f_enc_write_user_data_sei(&bw, message.data(), 400), 0);
}

TEST(SliceHeader, NalRefIdcFollowsTheTemporalLevel)
{
  const struct {
    // Level 0 gives 3, level 1 gives 2 and the higher ones 1. The value never drops to 0 here,
    // which would mark the picture as unusable for reference.
    int idr, level, ref_idc;
  } cases[] = {{1, 0, 3}, {0, 0, 3}, {0, 1, 2}, {0, 2, 1}, {0, 3, 1}, {0, 7, 1}};
  for (const auto &c : cases)
    EXPECT_EQ(h264f_enc_nal_ref_idc(c.idr, c.level), c.ref_idc);
}

} // namespace
