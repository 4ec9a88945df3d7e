#include "alg.h"
#include "h263codec.h"
#include "h263enc.h"
#include "vlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kez_h263;

namespace
{

struct Writer {
  alignas(8) uint32_t staging[1024] = {};
  std::vector<uint8_t> out;
  bitwriter bw{};
  explicit Writer(int capacity = 4096) : out(static_cast<size_t>(capacity))
  {
    bw_start(&bw, staging, sizeof staging, out.data(), capacity);
  }
  // The bits written so far, as '0'/'1' characters.
  std::string bits()
  {
    const int64_t n = bw_position(&bw);
    EXPECT_EQ(bw_finish(&bw), 0);
    std::string s;
    for (int64_t i = 0; i < n; i++)
      s += (out[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
  }
};

TEST(H263BitWriter, PutsOfEveryWidthComeOutMostSignificantFirst)
{
  Writer w;
  bw_put(&w.bw, 1, 1);
  bw_put(&w.bw, 0x2, 3);
  bw_put(&w.bw, 0xFFFFFFFFu, 32);
  bw_put(&w.bw, 0x5, 29);
  EXPECT_EQ(bw_position(&w.bw), 65);
  EXPECT_EQ(bw_align(&w.bw), 7);
  EXPECT_EQ(w.bits(),
            "1010" + std::string(32, '1') + std::string(26, '0') + "101" + std::string(7, '0'));
}

TEST(H263BitWriter, AFullOutputBufferFailsEveryLaterFlush)
{
  Writer w(16);
  for (int i = 0; i < 20; i++)
    bw_put(&w.bw, 0xABCD1234u, 32);
  EXPECT_EQ(bw_flush(&w.bw, false), 1);
  bw_put(&w.bw, 1, 1);
  EXPECT_EQ(bw_flush(&w.bw, true), 1);
}

TEST(H263BitWriter, StagingIsNeverOverrun)
{
  Writer w(1 << 20);
  // Far more than the staging words hold without a flush: refused, reported by the flush.
  for (int i = 0; i < 4000; i++)
    bw_put(&w.bw, 0x12345678u, 32);
  EXPECT_EQ(bw_flush(&w.bw, true), 1);
}

TEST(H263Syntax, CoefficientEventsAndEscapes)
{
  struct Row {
    const char *name;
    int pos;       // raster index of the one level
    int16_t level; // sign-magnitude
    const char *bits;
  } rows[] = {
      {"+1 run 0 last 1", 0, 1, "01110"},
      {"-1 run 0 last 1", 0, static_cast<int16_t>(0x8001), "01111"},
      {"+13 escapes", 0, 13,
       "0000011"
       "1"
       "000000"
       "00001101"},
      {"-13 escapes", 0, static_cast<int16_t>(0x800D),
       "0000011"
       "1"
       "000000"
       "11110011"},
  };
  for (const Row &r : rows) {
    Writer w;
    int16_t block[64] = {};
    block[r.pos] = r.level;
    ASSERT_EQ(h263enc_put_coefficients(&w.bw, block, false), 0);
    EXPECT_EQ(w.bits(), r.bits) << r.name;
  }
  // +1 run 0 last 0 followed by a last event.
  Writer w;
  int16_t block[64] = {};
  block[0] = 1;
  block[1] = 1;
  ASSERT_EQ(h263enc_put_coefficients(&w.bw, block, false), 0);
  EXPECT_EQ(w.bits(), "100"
                      "01110");
  // A run of 27 with level 1, not last: escape.
  Writer e;
  int16_t b2[64] = {};
  const uint8_t *zz = h263_zigzag_order();
  b2[zz[27]] = 1;
  b2[zz[28]] = 1;
  ASSERT_EQ(h263enc_put_coefficients(&e.bw, b2, false), 0);
  EXPECT_EQ(e.bits().substr(0, 22), "0000011"
                                    "0"
                                    "011011"
                                    "00000001");
  // A coded block without levels.
  Writer z;
  int16_t empty[64] = {};
  EXPECT_EQ(h263enc_put_coefficients(&z.bw, empty, false), H263_ENC_ERR_EMPTY_BLOCK);
}

TEST(H263Syntax, IntraDcOf128IsWrittenAsAllOnes)
{
  Writer w;
  h263_block_set set{};
  set.cbp = 0;
  set.count = 0;
  for (int i = 0; i < 6; i++)
    set.dc[i] = i == 0 ? 128 : 1;
  ASSERT_EQ(h263enc_put_blocks(&w.bw, &set, true), 0);
  EXPECT_EQ(w.bits().substr(0, 16), "11111111"
                                    "00000001");
}

struct Header {
  std::string bits;
  int result;
};

Header header(int w, int h, bool plus, bool intra, int counter = 0)
{
  static h263enc e;
  std::memset(&e, 0, sizeof e);
  alignas(8) static uint32_t staging[1024];
  static uint8_t out[4096];
  std::memset(out, 0, sizeof out);
  bw_start(&e.bw, staging, sizeof staging, out, sizeof out);
  e.options = plus ? H263ENC_OPT_PLUS : 0;
  e.quant = 10;
  e.rounding = 1;
  e.picture_counter = static_cast<uint32_t>(counter);
  Header r;
  r.result = h263enc_picture_header(&e, w, h, intra);
  const int64_t n = bw_position(&e.bw);
  bw_finish(&e.bw);
  for (int64_t i = 0; i < n; i++)
    r.bits += (out[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return r;
}

TEST(H263Syntax, PictureHeaders)
{
  const std::string psc_tr0 = "0000000000000000100000"
                              "00000000";
  struct Row {
    const char *name;
    int w, h;
    bool plus, intra;
    int result;
    std::string bits;
  } rows[] = {
      {"CIF baseline intra", 352, 288, false, true, 0,
       psc_tr0 + "10001"
                 "011"
                 "0"
                 "0000"
                 "01010"
                 "0"
                 "0"},
      {"QCIF baseline inter", 176, 144, false, false, 0,
       psc_tr0 + "10000"
                 "010"
                 "1"
                 "0000"
                 "01010"
                 "0"
                 "0"},
      {"640x480 without plustype", 640, 480, false, true, 10, ""},
      {"642x480 with plustype", 642, 480, true, true, 10, ""},
      {"4CIF plustype", 704, 576, true, true, 0,
       psc_tr0 + "10001"
                 "111"
                 "001"
                 "100"
                 "00000000000"
                 "1000"
                 "000"
                 "00"
                 "1"
                 "001"
                 "0"
                 "01010"
                 "0"},
      {"1280x720 plustype inter", 1280, 720, true, false, 0,
       psc_tr0 +
           "10000"
           "111"
           "001"
           "110"
           "00000000000"
           "1000"
           "001"
           "00"
           "1"
           "001"
           "0"
           "0001" +
           "100111111"
           "1"
           "010110100"
           "01010"
           "0"},
  };
  for (const Row &r : rows) {
    const Header h = header(r.w, r.h, r.plus, r.intra);
    EXPECT_EQ(h.result, r.result) << r.name;
    EXPECT_EQ(h.bits, r.bits) << r.name;
  }
}

TEST(H263Syntax, GobHeader)
{
  Writer w;
  bw_put(&w.bw, 1, 3);
  h263enc_gob_header(&w.bw, 5, 17);
  EXPECT_EQ(w.bits(), "00100000"
                      "00000000"
                      "00000000"
                      "1"
                      "00101"
                      "01"
                      "10001");
}

TEST(H263RateControl, ResetParametersAndSkipCredit)
{
  ratectl rc;
  rc_reset(&rc);
  EXPECT_EQ(rc.bpp, 16666);
  EXPECT_EQ(rc.threshold, 16666);
  EXPECT_EQ(rc.credit, 2 * 16666);
  h263enc_dynamic_params p = h263enc_initial_params();
  p.bits_per_picture = 10000;
  p.target_mpi = 2;
  rc_set_params(&rc, &p);
  // f = (0 + 3) >> 2 = 0, raised to 128: T = BPP.
  EXPECT_EQ(rc.threshold, 10000);
  EXPECT_EQ(rc.credit, 10000); // BPP x (level 2 - 1)
  EXPECT_EQ(rc.min_q, 5);
  EXPECT_EQ(rc.max_q, 30);
  // A reset picture is never skipped and has no cap below 31.
  EXPECT_EQ(rc_skip(&rc, H263ENC_REQ_INTRA), 0);
  EXPECT_EQ(rc.cur_max_q, 31);
  EXPECT_EQ(rc.credit, 20000);
  rc_picture_start(&rc, 396, 0, true);
  rc.mbs_done = 396;
  rc.quant_sum = 396 * 10;
  rc_picture_end(&rc, 50000); // a large intra picture: the credit goes negative
  EXPECT_EQ(rc.credit, -30000);
  EXPECT_EQ(rc.q16, 160);
  int coded = 0;
  std::vector<int> pattern;
  for (int i = 0; i < 10; i++) {
    const int skip = rc_skip(&rc, 0);
    pattern.push_back(skip);
    if (!skip) {
      coded++;
      rc_picture_start(&rc, 396, 0, false);
      rc_picture_end(&rc, 5000);
    }
  }
  // Skipped until the credit exceeds T again, then at most every second picture.
  EXPECT_EQ(pattern[0], 1);
  EXPECT_EQ(pattern[1], 1);
  EXPECT_EQ(pattern[2], 1);
  EXPECT_EQ(pattern[3], 1);
  for (size_t i = 1; i < pattern.size(); i++)
    EXPECT_FALSE(pattern[i] == 0 && pattern[i - 1] == 0) << i;
  EXPECT_GT(coded, 0);
}

std::vector<uint8_t> flat_picture(int w, int h, int value)
{
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::memset(p.data(), value, static_cast<size_t>(w) * h);
  return p;
}

std::vector<uint8_t> noisy_picture(int w, int h, unsigned seed)
{
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  for (auto &b : p) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return p;
}

struct Coded {
  int result;
  std::vector<uint8_t> bytes;
};

Coded encode(H263EncoderInstance *e, int w, int h, const std::vector<uint8_t> &pic)
{
  uint8_t *bits = nullptr;
  int n = 0;
  const size_t l = static_cast<size_t>(w) * h;
  Coded c;
  c.result = h263enc_encode(e, w, h, pic.data(), pic.data() + l, pic.data() + l + l / 4, &bits, &n);
  if (bits)
    c.bytes.assign(bits, bits + n);
  std::free(bits);
  return c;
}

TEST(H263Encoder, CustomSizeWithoutPlustypeFailsWithNoBits)
{
  H263EncoderInstance *e = h263enc_create(false);
  ASSERT_NE(e, nullptr);
  const Coded c = encode(e, 640, 480, flat_picture(640, 480, 90));
  EXPECT_EQ(c.result, H263_ENC_ERR_CPF_NOT_ALLOWED);
  EXPECT_TRUE(c.bytes.empty());
  // Above the maximum.
  EXPECT_EQ(encode(e, 720, 576, flat_picture(720, 576, 90)).result, H263_ENC_ERR_TOO_BIG);
  h263codec_delete(e);
}

TEST(H263Encoder, RoundingTypeAlternatesOverPlustypePictures)
{
  H263EncoderInstance *e = h263enc_create(true);
  h263enc_dynamic_params p = h263enc_initial_params();
  p.ratecontrol_mode = 0;
  h263enc_set_params(e, &p);
  std::vector<int> rtype;
  for (int i = 0; i < 4; i++) {
    const Coded c = encode(e, 176, 144, noisy_picture(176, 144, static_cast<unsigned>(i)));
    ASSERT_EQ(c.result, 0);
    ASSERT_GT(c.bytes.size(), 8u);
    // MPPTYPE follows PSC+TR (30), PTYPE (8), UFEP (3) and OPPTYPE (18): RTYPE is bit 64.
    rtype.push_back((c.bytes[8] >> 7) & 1);
  }
  EXPECT_EQ(rtype, (std::vector<int>{1, 0, 1, 0}));
  h263codec_delete(e);
}

TEST(H263Encoder, AStaticInterPictureIsOneCodBitPerMacroblock)
{
  H263EncoderInstance *e = h263enc_create(false);
  h263enc_dynamic_params p = h263enc_initial_params();
  p.ratecontrol_mode = 0;
  h263enc_set_params(e, &p);
  const auto pic = flat_picture(176, 144, 77);
  ASSERT_EQ(encode(e, 176, 144, pic).result, 0);
  const Coded c = encode(e, 176, 144, pic);
  ASSERT_EQ(c.result, 0);
  // 50 header bits, 99 COD bits and 8 GOB headers of 29 bits, each byte-aligned first.
  int bits = 50;
  for (int row = 0; row < 9; row++) {
    if (row > 0)
      bits = (bits + 7) / 8 * 8 + 29;
    bits += 11;
  }
  EXPECT_EQ(c.bytes.size(), static_cast<size_t>((bits + 7) / 8));
  h263codec_delete(e);
}

TEST(H263Encoder, APictureOverTheOutputBufferIsCodedToFitAndPredictedFrom)
{
  h263enc_create_params cp = {0, 352, 288, 2, 0, 0, 1024, 2000, 0};
  const alg_handle h = ALG_create(&H263ENC_FXNS, 0, &cp);
  ASSERT_NE(h, 0u);
  h263enc_dynamic_params p = h263enc_initial_params();
  p.ratecontrol_mode = 0;
  p.fixed_quant = 2;
  auto code = [&](const std::vector<uint8_t> &pic, int w, int hh, h263enc_output *out) {
    surface s{};
    s.width = w;
    s.height = hh;
    s.luma_stride = w;
    s.chroma_stride = w / 2;
    s.y = const_cast<uint8_t *>(pic.data());
    s.u = s.y + w * hh;
    s.v = s.u + (w / 2) * (hh / 2);
    h263enc_input_picture in = {0, &s};
    ALG_activate(h);
    ALG_control(h, H263_CMD_SET_INPUT_PICTURE, &in);
    const int r = ALG_control(h, H263_CMD_PROCESS, nullptr);
    ALG_control(h, H263_CMD_GET_OUTPUT, out);
    ALG_deactivate(h);
    return r;
  };
  ALG_activate(h);
  ALG_control(h, H263_CMD_RESET, nullptr);
  ALG_control(h, H263_CMD_SET_PARAMS, &p);
  ALG_deactivate(h);
  h263enc_output out{};
  EXPECT_EQ(code(flat_picture(176, 144, 60), 176, 144, &out), 0);
  EXPECT_EQ(out.flag, 1);
  EXPECT_EQ(code(flat_picture(176, 144, 60), 176, 144, &out), 0);
  EXPECT_EQ(out.flag, 0);
  // Noise overflows the 2000 bytes at every quantiser: its last macroblocks are left not
  // coded, and the next picture predicts from it.
  EXPECT_EQ(code(noisy_picture(176, 144, 7), 176, 144, &out), 0);
  EXPECT_LE(out.bits, 2000 * 8);
  EXPECT_GT(out.bits, 500 * 8);
  EXPECT_EQ(out.flag, 0);
  EXPECT_EQ(code(flat_picture(176, 144, 60), 176, 144, &out), 0);
  EXPECT_EQ(out.flag, 0);
  // An intra picture whose six INTRADC per macroblock alone take more (396 x 53 bits) fails
  // with no bits, and the encoder goes on: the next picture is intra, from nothing partial.
  EXPECT_EQ(code(noisy_picture(352, 288, 3), 352, 288, &out), H263_ENC_ERR_BITBUFFER_OVERFLOW);
  EXPECT_EQ(code(flat_picture(176, 144, 60), 176, 144, &out), 0);
  EXPECT_EQ(out.flag, 1);
  ALG_delete(h);
}

// Pictures that the coarsest quantiser cannot bring within the limit (black and white pixels
// at random, as a cellular automaton shows): the macroblocks that would not fit are coded at
// the least cost (six INTRADC in an intra picture, not coded in an inter picture), so every
// picture is kept and decodes to the encoder's reconstruction. It overflowed the 720p output
// buffer at every quantiser, and every later picture too.
TEST(H263Encoder, PicturesBeyondTheCoarsestQuantiserFitAtTheLeastCost)
{
  struct Row {
    bool plus;
    int w, h;
    size_t limit; // bytes
  } rows[] = {{true, 1280, 720, 131072}, {false, 352, 288, 32768}};
  for (const Row &r : rows) {
    H263EncoderInstance *e = h263enc_create(r.plus);
    H263DecoderInstance *d = h263dec_create();
    ASSERT_NE(e, nullptr);
    h263enc_dynamic_params p = h263enc_initial_params();
    p.ratecontrol_mode = 0;
    p.fixed_quant = 3;
    h263enc_set_params(e, &p);
    const size_t l = static_cast<size_t>(r.w) * r.h, c = l / 4;
    for (int i = 0; i < 3; i++) {
      auto pic = noisy_picture(r.w, r.h, static_cast<unsigned>(i + 11));
      for (size_t k = 0; k < l; k++)
        pic[k] = (pic[k] & 1) ? 235 : 16;
      const Coded coded = encode(e, r.w, r.h, pic);
      ASSERT_EQ(coded.result, 0) << r.w << "x" << r.h << " picture " << i;
      EXPECT_LE(coded.bytes.size(), r.limit) << r.w << "x" << r.h << " picture " << i;
      EXPECT_GT(coded.bytes.size(), r.limit / 2) << r.w << "x" << r.h << " picture " << i;
      uint8_t *rec = nullptr;
      int rw = 0, rh = 0;
      ASSERT_EQ(h263enc_get_reconstruction(e, &rec, &rw, &rh), 0);
      int w = 0, h = 0;
      int32_t par = 0, pw = 0, ph = 0;
      const int dr = h263dec_decode(d, coded.bytes.data(), static_cast<int>(coded.bytes.size()), &w,
                                    &h, nullptr, &par, &pw, &ph);
      ASSERT_TRUE(dr == 0 || dr == -3) << dr;
      ASSERT_EQ(w, r.w);
      ASSERT_EQ(h, r.h);
      std::vector<uint8_t> dec(l + 2 * c);
      h263dec_get_picture(d, dec.data(), dec.data() + l, dec.data() + l + c, w, h);
      EXPECT_TRUE(std::equal(dec.begin(), dec.end(), rec))
          << r.w << "x" << r.h << " picture " << i << ": decoded differs from the reconstruction";
      std::free(rec);
    }
    h263codec_delete(d);
    h263codec_delete(e);
  }
}

// A picture may not exceed BPPmaxKb x 1024 bits for its size; one that would is coded again
// at a coarser quantiser. Noise at fixed quantiser 3 overflowed the 720p output buffer.
TEST(H263Encoder, OversizedPicturesAreCodedAgainCoarser)
{
  struct Row {
    bool plus;
    int w, h;
    size_t limit; // bytes
  } rows[] = {{true, 1280, 720, 131072}, {false, 352, 288, 32768}, {false, 176, 144, 8192}};
  for (const Row &r : rows) {
    H263EncoderInstance *e = h263enc_create(r.plus);
    ASSERT_NE(e, nullptr);
    h263enc_dynamic_params p = h263enc_initial_params();
    p.ratecontrol_mode = 0;
    p.fixed_quant = 3;
    h263enc_set_params(e, &p);
    for (int i = 0; i < 3; i++) {
      // A ramp with noise of 32 levels: far too large at quantiser 3, small at 31.
      auto pic = noisy_picture(r.w, r.h, static_cast<unsigned>(i));
      for (size_t k = 0; k < pic.size(); k++)
        pic[k] = static_cast<uint8_t>((k % static_cast<size_t>(r.w)) / 8 + 60 + (pic[k] & 31));
      const Coded c = encode(e, r.w, r.h, pic);
      ASSERT_EQ(c.result, 0) << r.w << "x" << r.h << " picture " << i;
      EXPECT_LE(c.bytes.size(), r.limit) << r.w << "x" << r.h << " picture " << i;
    }
    h263codec_delete(e);
  }
}

TEST(H263Encoder, TargetMpiTwoCodesEverySecondPictureAndTrJumps)
{
  H263EncoderInstance *e = h263enc_create(false);
  h263enc_dynamic_params p = h263enc_initial_params();
  p.bits_per_picture = 200000;
  p.target_mpi = 2;
  h263enc_set_params(e, &p);
  h263enc_restart(e);
  std::vector<int> trs;
  for (int i = 0; i < 6; i++) {
    const Coded c = encode(e, 176, 144, flat_picture(176, 144, 50 + i));
    ASSERT_EQ(c.result, 0);
    if (!c.bytes.empty())
      trs.push_back(((c.bytes[2] & 3) << 6) | (c.bytes[3] >> 2));
  }
  EXPECT_EQ(trs, (std::vector<int>{0, 2, 4}));
  h263codec_delete(e);
}

// The packets of the encoder's own packetiser.
std::vector<std::vector<uint8_t>> *collected;
uint8_t packet_buf[2][65536]; // each holds the largest packet asked for
void on_packet(void *, uint8_t *packet, int length, uint8_t **next)
{
  collected->emplace_back(packet, packet + length);
  *next = packet == packet_buf[0] ? packet_buf[1] : packet_buf[0];
}

std::vector<std::vector<uint8_t>> packetise(bool plus, int max, int *result, int *pictures_bytes)
{
  h263enc_create_params cp = {0, 704, 576, 2, 0, plus ? 1 : 0, 1024, 147456, plus ? 1 : 0};
  const alg_handle h = ALG_create(&H263ENC_FXNS, 0, &cp);
  h263enc_dynamic_params p = h263enc_initial_params();
  p.ratecontrol_mode = 0;
  p.fixed_quant = 8;
  // Texture with a little noise: GOBs larger than a packet, macroblock pairs smaller.
  auto pic = noisy_picture(176, 144, 3);
  for (size_t i = 0; i < pic.size(); i++)
    pic[i] = static_cast<uint8_t>(((i % 176) * 3 + (i / 176) * 5 + (pic[i] & 7)) & 0xFF);
  surface s{};
  s.width = 176;
  s.height = 144;
  s.luma_stride = 176;
  s.chroma_stride = 88;
  s.y = const_cast<uint8_t *>(pic.data());
  s.u = s.y + 176 * 144;
  s.v = s.u + 88 * 72;
  h263enc_input_picture in = {0, &s};
  std::vector<std::vector<uint8_t>> packets;
  collected = &packets;
  h263enc_packetise_args a = {max, nullptr, packet_buf[0], on_packet};
  const int32_t settings[8] = {1, 1000, 1, 0x11223344, 1, 500, 1, 96};
  h263enc_output out{};
  ALG_activate(h);
  ALG_control(h, H263_CMD_RESET, nullptr);
  ALG_control(h, H263_CMD_SET_PARAMS, &p);
  ALG_control(h, 14, const_cast<int32_t *>(settings));
  ALG_control(h, H263_CMD_SET_INPUT_PICTURE, &in);
  EXPECT_EQ(ALG_control(h, H263_CMD_PROCESS, nullptr), 0);
  ALG_control(h, H263_CMD_GET_OUTPUT, &out);
  *result = ALG_control(h, H263_CMD_PACKETISE, &a);
  ALG_deactivate(h);
  ALG_delete(h);
  *pictures_bytes = (out.bits + 7) / 8;
  return packets;
}

TEST(H263Packetiser, Rfc2190ModeAAndBPackets)
{
  int r = -1, bytes = 0;
  const auto big = packetise(false, 60000, &r, &bytes);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(big.size(), 1u) << "a picture below the packet size is one mode A packet";
  EXPECT_EQ(big[0].size(), static_cast<size_t>(bytes) + 16);
  EXPECT_EQ(big[0][1], 0x80 | 96);              // marker, payload type
  EXPECT_EQ((big[0][2] << 8) | big[0][3], 500); // sequence number
  EXPECT_EQ(big[0][12] & 0x80, 0);              // F = 0: mode A
  const auto small = packetise(false, 400, &r, &bytes);
  ASSERT_EQ(r, 0);
  ASSERT_GT(small.size(), 3u);
  bool mode_b = false;
  for (size_t i = 0; i < small.size(); i++) {
    EXPECT_LT(small[i].size(), 400u);
    EXPECT_EQ((small[i][2] << 8) | small[i][3], static_cast<int>(500 + i));
    EXPECT_EQ((small[i][1] & 0x80) != 0, i + 1 == small.size());
    if (small[i][12] & 0x80) {
      mode_b = true;
      EXPECT_EQ(small[i][17] | small[i][18] | small[i][19], 0) << "no vector predictors";
    }
  }
  EXPECT_TRUE(mode_b);
}

TEST(H263Packetiser, Rfc2429PacketsAndOversizeRefusal)
{
  int r = -1, bytes = 0;
  const auto packets = packetise(true, 400, &r, &bytes);
  ASSERT_EQ(r, 0);
  ASSERT_GT(packets.size(), 1u);
  EXPECT_EQ(packets[0][12], 0x04) << "P = 1: the start code's zero bytes left out";
  EXPECT_EQ(packets[0][14] & 0xFC, 0x80);
  size_t payload = 0;
  for (const auto &p : packets)
    payload += p.size() - 14 + ((p[12] & 0x04) ? 2 : 0);
  EXPECT_EQ(payload, static_cast<size_t>(bytes)) << "whole bytes, nothing lost or repeated";
  // A packet size no GOB fits: an error, and no sequence number is spent on a dropped packet.
  const auto none = packetise(true, 40, &r, &bytes);
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(none.empty());
}

} // namespace
