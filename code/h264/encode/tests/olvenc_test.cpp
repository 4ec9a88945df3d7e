// The Olvara Video encoder core: its writer against the first codec's reader and CAVLC
// parsers, the parameter checks of command 4, the quantiser's worked examples, the
// half-sample planes against the standard's interpolation, the motion search on a shifted
// picture, scene changes, the scalar kernels against the SIMD ones, and random parameters.
#include "olv_internal.h"

#include "h264f_bitreader.h"
#include "h264f_cavlc.h"
#include "h264f_cavlc_write.h"
#include "h264f_common.h"
#include "h264f_deblock.h"
#include "h264f_decoder.h"
#include "h264f_interp.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

// The bytes of one NAL unit written without start code, after its header byte.
std::vector<uint8_t> payload(OLV_BitBuffer &b, std::vector<uint8_t> &out)
{
  const uint32_t len = OLV_EndNal(&b);
  return std::vector<uint8_t>(out.begin() + 1, out.begin() + len);
}

TEST(OlvBitWriter, ExpGolombAndEscapes)
{
  std::vector<uint8_t> out(64);
  OLV_BitBuffer b{};
  OLV_BitBufferReset(&b, out.data(), 64);
  OLV_BeginNal(&b, 0, 1);
  EXPECT_EQ(OLV_WriteUe(&b, 3), 5);
  EXPECT_EQ(payload(b, out), (std::vector<uint8_t>{0x24})); // 00100, stop bit, 00

  OLV_BitBufferReset(&b, out.data(), 64);
  OLV_BeginNal(&b, 0, 1);
  OLV_WriteSe(&b, -1);                                      // 011
  OLV_WriteSe(&b, 1);                                       // 010
  OLV_WriteUe(&b, 0);                                       // 1
  EXPECT_EQ(payload(b, out), (std::vector<uint8_t>{0x6b})); // 011 010 1, stop bit

  OLV_BitBufferReset(&b, out.data(), 64);
  OLV_BeginNal(&b, 0, 1);
  const int bits = OLV_WriteBits(&b, 8, 0) + OLV_WriteBits(&b, 8, 0) + OLV_WriteBits(&b, 8, 1);
  EXPECT_EQ(bits, 32); // the inserted byte counts
  EXPECT_EQ(payload(b, out), (std::vector<uint8_t>{0, 0, 3, 1, 0x80}));

  // Byte stream: the start code before the header.
  OLV_BitBufferReset(&b, out.data(), 64);
  OLV_BeginNal(&b, 1, 5);
  OLV_EndNal(&b);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x25, 0x80}));
}

TEST(OlvBitWriter, ReadBackByTheFirstCodec)
{
  std::mt19937 rng(3);
  OLV_ConstBlock block;
  OLV_Tables t;
  OLV_BuildTables(&block, &t);
  for (int iter = 0; iter < 200; iter++) {
    std::vector<uint8_t> out(4096);
    OLV_BitBuffer b{};
    OLV_BitBufferReset(&b, out.data(), static_cast<uint32_t>(out.size()));
    OLV_BeginNal(&b, 0, 1);
    const uint32_t u = rng() % 100000;
    const int32_t s = static_cast<int32_t>(rng() % 2001) - 1000;
    OLV_WriteUe(&b, u);
    OLV_WriteSe(&b, s);
    // A quantised block as run-level records, written with the shared CAVLC writer.
    int16_t co[16];
    for (int &&i = 0; i < 16; i++)
      co[i] = static_cast<int16_t>(rng() % 3 == 0 ? static_cast<int>(rng() % 4001) - 2000 : 0);
    uint8_t rl[4 * 17];
    const int qp = 23 + static_cast<int>(rng() % 29);
    OLV_QuantizeBlock4x4(qp / 6, qp % 6, 1, rl, co, t.quantMf[qp % 6], t.dequantV[qp % 6], t.zigzag,
                         0, t.coeffCost, nullptr);
    const auto *rec = reinterpret_cast<const OLV_RunLevel *>(rl);
    int32_t level[16];
    uint8_t run[16];
    int n = 0;
    while (n < 16 && rec[n].level) {
      level[n] = rec[n].sign ? -rec[n].level : rec[n].level;
      run[n] = rec[n].run;
      n++;
    }
    const int nc = static_cast<int>(rng() % 17);
    h264f_cavlc_write_block(&b.writer, nc, 16, n, level, run);
    std::vector<uint8_t> p = payload(b, out);
    // The reader wants the unescaped payload.
    std::vector<uint8_t> raw;
    for (size_t i = 0; i < p.size(); i++) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0)
        continue;
      raw.push_back(p[i]);
    }
    raw.resize(raw.size() + 8, 0);
    h264f_bitreader br;
    h264f_bitreader_init(&br, raw.data(), static_cast<int32_t>(raw.size()));
    EXPECT_EQ(h264f_read_ue(&br), u);
    EXPECT_EQ(h264f_read_se(&br), s);
    int16_t parsed[16] = {};
    EXPECT_EQ(h264f_residual_luma4x4(&br, parsed, nc), n);
    int k = 0, pos = -1;
    for (int i = 0; i < n; i++) {
      pos += run[i] + 1;
      EXPECT_EQ(parsed[pos], level[i]) << "scan position " << pos;
      k++;
    }
  }
}

TEST(OlvQuantiser, WorkedExamples)
{
  OLV_ConstBlock block;
  OLV_Tables t;
  OLV_BuildTables(&block, &t);
  uint8_t rl[4 * 17];
  auto *rec = reinterpret_cast<OLV_RunLevel *>(rl);
  // 100 at position 0, QP 28: level 1 with either rounding, dequantised to 256.
  for (int intra = 0; intra < 2; intra++) {
    int16_t co[16] = {100};
    EXPECT_EQ(OLV_QuantizeBlock4x4(4, 4, intra, rl, co, t.quantMf[4], t.dequantV[4], t.zigzag, 0,
                                   t.coeffCost, nullptr),
              1);
    EXPECT_EQ(rec[0].level, 1);
    EXPECT_EQ(co[0], 256);
  }
  // A residual of +10 everywhere at QP 12, inter: DC 160, level 16, cost 9.
  int16_t res[16], co[16];
  for (auto &r : res)
    r = 10;
  OLV_ForwardTransform4x4(res, co);
  EXPECT_EQ(co[0], 160);
  for (int i = 1; i < 16; i++)
    EXPECT_EQ(co[i], 0);
  uint8_t cost = 0;
  OLV_QuantizeBlock4x4(2, 0, 0, rl, co, t.quantMf[0], t.dequantV[0], t.zigzag, 0, t.coeffCost,
                       &cost);
  EXPECT_EQ(rec[0].run, 0);
  EXPECT_EQ(rec[0].sign, 0);
  EXPECT_EQ(rec[0].level, 16);
  EXPECT_EQ(rec[1].level, 0);
  EXPECT_EQ(cost, 9);
  // Levels 1 at run 0, 1 at run 3 and 2 at run 0: cost 3 + 1 + 9.
  int16_t c2[16] = {};
  // QP 12, inter rounding: 11 at an even position and 25 at an odd one give level 1, 21 at
  // an even position level 2.
  c2[t.zigzag[0]] = 11;
  c2[t.zigzag[4]] = 25;
  c2[t.zigzag[5]] = 21;
  OLV_QuantizeBlock4x4(2, 0, 0, rl, c2, t.quantMf[0], t.dequantV[0], t.zigzag, 0, t.coeffCost,
                       &cost);
  ASSERT_EQ(rec[0].level, 1);
  ASSERT_EQ(rec[1].level, 1);
  ASSERT_EQ(rec[1].run, 3);
  ASSERT_EQ(rec[2].level, 2);
  EXPECT_EQ(cost, 13);
  // The table values the decisions rest on.
  EXPECT_EQ(t.rdLambda[12][0], 944);
  EXPECT_EQ(t.rdLambda[12][1], 870);
  EXPECT_EQ((3 * t.qpTableA[46]) & 255, 14);
  EXPECT_EQ((3 * t.qpTableA[47]) & 255, 29);
  EXPECT_EQ(t.qpTableA[49], 100);
}

// A host: records from the algorithm's own requests, zero-filled.
struct Encoder {
  IALG_MemRec rec[3]{};
  IALG_Handle handle = nullptr;
  int initResult = -1;
  std::vector<std::vector<uint8_t>> nals;
  std::vector<int> lastFlags;
  explicit Encoder(H264BPENC_OLV_Params p)
  {
    p.nalCallback = &Encoder::on_nal;
    p.nalContext = this;
    H264BPENC_OLV_alloc(reinterpret_cast<const IALG_Params *>(&p), nullptr, rec);
    for (auto &r : rec) {
      r.base = std::aligned_alloc(64, (r.size + 63) / 64 * 64);
      std::memset(r.base, 0, (r.size + 63) / 64 * 64);
    }
    handle = static_cast<IALG_Handle>(rec[0].base);
    handle->fxns = &H264BPENC_OLV_IALG.ialg;
    initResult =
        H264BPENC_OLV_init(handle, rec, nullptr, reinterpret_cast<const IALG_Params *>(&p));
    params = p;
  }
  ~Encoder()
  {
    IALG_MemRec back[3];
    EXPECT_EQ(H264BPENC_OLV_free(handle, back), 3);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(back[i].base, rec[i].base);
      EXPECT_EQ(back[i].size, rec[i].size);
      std::free(rec[i].base);
    }
  }
  static void on_nal(const uint8_t *d, uint32_t n, int last, void *c)
  {
    auto *e = static_cast<Encoder *>(c);
    e->nals.emplace_back(d, d + n);
    e->lastFlags.push_back(last);
  }
  H264BPENC_OLV_Obj *obj() { return reinterpret_cast<H264BPENC_OLV_Obj *>(handle); }
  int control(int cmd, void *rec) { return H264BPENC_OLV_control(handle, cmd, rec); }
  int encode(const std::vector<uint8_t> &frame, int w, int h, bool intra = false)
  {
    std::vector<uint8_t> out(params.outBufSize + 16);
    const H264BPENC_OLV_InArgs in{frame.data(), frame.data() + w * h,
                                  frame.data() + w * h + w * h / 4};
    return H264BPENC_OLV_process(handle, &in, out.data(), intra);
  }
  H264BPENC_OLV_Status status()
  {
    H264BPENC_OLV_Status st{};
    control(H264BPENC_OLV_CMD_GET_STATUS, &st);
    return st;
  }
  H264BPENC_OLV_Params params;
};

std::vector<uint8_t> picture(int w, int h, int shiftX, int shiftY, unsigned seed)
{
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2);
  std::mt19937 rng(seed);
  // A smooth texture with detail, moved by (shiftX, shiftY).
  std::vector<uint8_t> tex(static_cast<size_t>(w + 64) * (h + 64));
  for (auto &v : tex)
    v = static_cast<uint8_t>(rng() % 256);
  for (int pass = 0; pass < 2; pass++)
    for (int y = 1; y + 1 < h + 64; y++)
      for (int x = 1; x + 1 < w + 64; x++)
        tex[y * (w + 64) + x] = static_cast<uint8_t>(
            (tex[y * (w + 64) + x] * 2 + tex[y * (w + 64) + x - 1] + tex[(y - 1) * (w + 64) + x]) /
            4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      f[y * w + x] = tex[(y + 32 - shiftY) * (w + 64) + x + 32 - shiftX];
  for (size_t i = static_cast<size_t>(w) * h; i < f.size(); i++)
    f[i] = 128;
  return f;
}

TEST(OlvControl, ParameterChecks)
{
  H264BPENC_OLV_Params p = H264BPENC_OLV_default_params(352, 288);
  p.qmin = 12;
  Encoder e(p);
  ASSERT_EQ(e.initResult, 0);
  EXPECT_EQ(e.obj()->rateCtrl.qmin, 23);
  EXPECT_EQ(e.obj()->rateCtrl.qmax, 51);
  EXPECT_EQ(e.obj()->state.sizeClass, 4);

  H264BPENC_OLV_Status st;
  std::memset(&st, 0x5a, sizeof st);
  e.control(H264BPENC_OLV_CMD_DEFAULT_STATUS, &st);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.frameCount, -1);
  EXPECT_EQ(st.frameNum, 255);
  EXPECT_EQ(st.bits, 0);

  // Larger than at creation, odd, too small: refused, nothing changed.
  for (auto size : {std::make_pair(704, 576), std::make_pair(351, 288), std::make_pair(8, 8)}) {
    H264BPENC_OLV_Params q = e.params;
    q.width = static_cast<uint16_t>(size.first);
    q.height = static_cast<uint16_t>(size.second);
    EXPECT_EQ(e.control(H264BPENC_OLV_CMD_SET_PARAMS, &q), -1);
    EXPECT_EQ(e.obj()->state.width, 352);
    EXPECT_EQ(e.obj()->state.height, 288);
  }
  // First picture: IDR with parameter sets, then P pictures.
  const std::vector<uint8_t> f = picture(352, 288, 0, 0, 1);
  ASSERT_EQ(e.encode(f, 352, 288), 0);
  EXPECT_EQ(e.status().frameCount, 0);
  EXPECT_EQ(e.status().size, static_cast<int32_t>(sizeof(H264BPENC_OLV_Status)));
  EXPECT_EQ(e.nals.at(0)[4] & 31, 7);
  EXPECT_EQ(e.nals.at(1)[4] & 31, 8);
  EXPECT_EQ(e.lastFlags.back(), 1);
  ASSERT_EQ(e.encode(f, 352, 288), 0);
  EXPECT_TRUE(e.status().skipped || e.status().isP);
  // A smaller picture is taken and starts with an IDR picture.
  H264BPENC_OLV_Params q = e.params;
  q.width = 176;
  q.height = 144;
  q.outBufSize = 176 * 144 * 3 / 2;
  ASSERT_EQ(e.control(H264BPENC_OLV_CMD_SET_PARAMS, &q), 0);
  e.nals.clear();
  ASSERT_EQ(e.encode(picture(176, 144, 0, 0, 2), 176, 144), 0);
  EXPECT_EQ(e.status().frameCount, 0);
  EXPECT_EQ(e.nals.at(0)[4] & 31, 7);
  EXPECT_EQ(e.obj()->state.sizeClass, 2);
}

TEST(OlvControl, LevelsAndSizes)
{
  struct Case {
    int w, h, level, result;
  } cases[] = {{176, 144, 9, -1}, {176, 144, 32, -1}, {176, 144, 10, 0}, {176, 144, 31, 0},
               {15, 144, 13, -1}, {4098, 16, 13, -1}, {16, 16, 13, 0},   {176, 143, 13, -1}};
  for (const Case &c : cases) {
    H264BPENC_OLV_Params p =
        H264BPENC_OLV_default_params(static_cast<uint16_t>(c.w), static_cast<uint16_t>(c.h));
    p.levelIdc = static_cast<uint8_t>(c.level);
    Encoder e(p);
    EXPECT_EQ(e.initResult, c.result) << c.w << "x" << c.h << " level " << c.level;
  }
  // The widest picture: 256 macroblocks a row.
  {
    H264BPENC_OLV_Params p = H264BPENC_OLV_default_params(4096, 32);
    p.skipFrames = 0;
    Encoder wide(p);
    ASSERT_EQ(wide.initResult, 0);
    EXPECT_EQ(wide.obj()->mbCtx.mbsPerRow, 256);
    EXPECT_EQ(wide.obj()->mbCtx.mbTotal, 512u);
    for (int f = 0; f < 2; f++)
      ASSERT_EQ(wide.encode(picture(4096, 32, f, 0, 3), 4096, 32), 0);
    EXPECT_EQ(wide.status().isP, 1);
  }
  // 1080 lines: 68 rows, the padded height 1088 of size class 15.
  Encoder e(H264BPENC_OLV_default_params(1920, 1080));
  ASSERT_EQ(e.initResult, 0);
  EXPECT_EQ(e.obj()->state.paddedHeight, 1088);
  EXPECT_EQ(e.obj()->mbCtx.mbRows, 68);
  EXPECT_EQ(e.obj()->state.sizeClass, 15);
  EXPECT_EQ(OLV_SizeClass(320, 240), 16);
}

TEST(OlvControl, NullArgumentsTakeNoPicture)
{
  Encoder e(H264BPENC_OLV_default_params(64, 64));
  ASSERT_EQ(e.initResult, 0);
  std::vector<uint8_t> f(64 * 64 * 3 / 2, 100), out(64 * 64 * 2);
  H264BPENC_OLV_InArgs in{f.data(), nullptr, f.data()};
  EXPECT_NE(H264BPENC_OLV_process(e.handle, &in, out.data(), 0), 0);
  in.u = f.data();
  EXPECT_NE(H264BPENC_OLV_process(e.handle, &in, nullptr, 0), 0);
  EXPECT_NE(H264BPENC_OLV_process(e.handle, nullptr, out.data(), 0), 0);
  EXPECT_TRUE(e.nals.empty());
  EXPECT_EQ(e.status().frameCount, -1);
}

TEST(OlvHalfSample, PlanesEqualTheStandardInterpolation)
{
  const int W = 40, H = 32, S = W + 32; // 40: a width of no whole 16-sample groups
  std::mt19937 rng(5);
  std::vector<uint8_t> f(static_cast<size_t>(S) * (H + 32)), hp(f.size()), vp(f.size());
  uint8_t *fo = f.data() + 16 * S + 16;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      fo[y * S + x] = static_cast<uint8_t>(rng() % 256);
  h264f_fill_border(fo, S, W, H, 16);
  std::vector<uint8_t> hs(f.size()), vs(f.size());
  OLV_BuildHalfSamplePlanes_c(fo, hp.data() + 16 * S + 16, vp.data() + 16 * S + 16, W, H, S);
  OLV_BuildHalfSamplePlanes_sse2(fo, hs.data() + 16 * S + 16, vs.data() + 16 * S + 16, W, H, S);
  EXPECT_EQ(hs, hp);
  EXPECT_EQ(vs, vp);
  if (__builtin_cpu_supports("avx2")) {
    std::vector<uint8_t> ha(f.size()), va(f.size());
    OLV_BuildHalfSamplePlanes_avx2(fo, ha.data() + 16 * S + 16, va.data() + 16 * S + 16, W, H, S);
    EXPECT_EQ(ha, hp);
    EXPECT_EQ(va, vp);
  }
  // The oracle reads a copy with the first codec's wider border.
  const int P = H264F_LUMA_PAD, S2 = W + 2 * P;
  std::vector<uint8_t> g(static_cast<size_t>(S2) * (H + 2 * P));
  for (int y = 0; y < H; y++)
    std::memcpy(g.data() + (y + P) * S2 + P, fo + y * S, W);
  h264f_fill_border(g.data() + P * S2 + P, S2, W, H, P);
  for (int r = -16; r < H + 16; r++)
    for (int c = -16; c < W + 16; c++) {
      uint8_t b = 0, h = 0;
      h264f_luma_interp_by_sample(g.data(), S2, 4 * r, 4 * c + 2, &b, 1, 1, 1);
      h264f_luma_interp_by_sample(g.data(), S2, 4 * r + 2, 4 * c, &h, 1, 1, 1);
      ASSERT_EQ(hp[(r + 16) * S + c + 16], b) << "H at row " << r << " column " << c;
      ASSERT_EQ(vp[(r + 16) * S + c + 16], h) << "V at row " << r << " column " << c;
    }
}

// Pictures whose filter sums reach both ends of the range (and clip): the AVX2 planes, 32
// samples a step over most of a 128-sample row, equal the plain ones.
TEST(OlvHalfSample, Avx2PlanesEqualPlainAtTheExtremes)
{
  if (!__builtin_cpu_supports("avx2"))
    GTEST_SKIP() << "no AVX2 on this processor";
  const int W = 128, H = 48, S = W + 32;
  std::mt19937 rng(17);
  const std::function<uint8_t(int, int)> patterns[] = {
      [&](int, int) { return static_cast<uint8_t>(rng() & 1 ? 255 : 0); },
      [](int x, int y) { return static_cast<uint8_t>(((x + y) / 2) % 2 ? 255 : 0); },
      [](int x, int y) { return static_cast<uint8_t>((x % 6 < 2 || y % 6 < 2) ? 0 : 255); },
      [&](int, int) { return static_cast<uint8_t>(rng()); },
  };
  for (const auto &pattern : patterns) {
    std::vector<uint8_t> f(static_cast<size_t>(S) * (H + 32));
    uint8_t *fo = f.data() + 16 * S + 16;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        fo[y * S + x] = pattern(x, y);
    h264f_fill_border(fo, S, W, H, 16);
    std::vector<uint8_t> hp(f.size()), vp(f.size()), ha(f.size()), va(f.size());
    OLV_BuildHalfSamplePlanes_c(fo, hp.data() + 16 * S + 16, vp.data() + 16 * S + 16, W, H, S);
    OLV_BuildHalfSamplePlanes_avx2(fo, ha.data() + 16 * S + 16, va.data() + 16 * S + 16, W, H, S);
    EXPECT_EQ(ha, hp);
    EXPECT_EQ(va, vp);
  }
}

TEST(OlvMotionSearch, FindsAShiftedPicture)
{
  H264BPENC_OLV_Params p = H264BPENC_OLV_default_params(176, 144);
  p.frameQpEnable = 1;
  p.mbRateControlEnable = 0;
  p.skipFrames = 0;
  p.maxSliceBytes = 0;
  Encoder e(p);
  ASSERT_EQ(e.initResult, 0);
  ASSERT_EQ(e.encode(picture(176, 144, 0, 0, 9), 176, 144), 0);
  ASSERT_EQ(e.encode(picture(176, 144, 3, 2, 9), 176, 144), 0);
  ASSERT_EQ(e.status().isP, 1);
  // Content moved right and down: interior macroblocks point up and left.
  int found = 0, interior = 0;
  const int32_t *mv = e.obj()->state.mvStore;
  for (int my = 1; my < 8; my++)
    for (int mx = 1; mx < 10; mx++) {
      interior++;
      found += static_cast<uint32_t>(mv[my * 11 + mx]) == olv_mv(-3, -2);
    }
  EXPECT_GE(found, interior * 9 / 10);
}

// The search of one macroblock run by hand against the reconstruction of a first picture:
// the positions it visits, in the order of its steps, and what each costs.
class OlvSearchSteps : public ::testing::Test
{
protected:
  static constexpr int kW = 176, kH = 144, kQp = 26;

  void SetUp() override
  {
    H264BPENC_OLV_Params p = H264BPENC_OLV_default_params(kW, kH);
    p.frameQpEnable = 1;
    p.mbRateControlEnable = 0;
    p.skipFrames = 0;
    p.maxSliceBytes = 0;
    enc = std::make_unique<Encoder>(p);
    ASSERT_EQ(enc->initResult, 0);
    ASSERT_EQ(enc->encode(picture(kW, kH, 0, 0, 9), kW, kH), 0);
    // The reconstruction becomes the reference, as the next picture's start makes it.
    OLV_EncState *s = state();
    std::swap(s->curF, s->refF);
    std::swap(s->curH, s->refH);
    std::swap(s->curV, s->refV);
  }

  OLV_EncState *state() { return &enc->obj()->state; }
  const uint8_t *plane(const uint8_t *f) { return f + state()->lumaOrigin; }
  int stride() { return state()->lumaStride; }

  // Searches macroblock (mx, my) for the 16x16 source src; stored full-sample vectors of
  // the macroblocks left, above, above right and of the same one in the last picture are
  // the candidates besides the predictor (0 with no neighbour available) and zero.
  void search(int mx, int my, const uint8_t *src, uint32_t left = 0, uint32_t above = 0,
              uint32_t aboveRight = 0, uint32_t temporal = 0, int frameCount = 0)
  {
    H264BPENC_OLV_Obj *o = enc->obj();
    OLV_EncState *s = &o->state;
    OLV_MbCtx *ctx = &o->mbCtx;
    OLV_MbRowInfo *ri = &o->rowInfo;
    const int per = ctx->mbsPerRow, idx = my * per + mx;
    for (uint32_t i = 0; i < 2 * ri->rowLength; i++) {
      ri->motionField[i].mv = 0;
      ri->motionField[i].refIdx = 255;
    }
    std::fill(s->mvStore, s->mvStore + per * ctx->mbRows, 0);
    if (mx > 0)
      s->mvStore[idx - 1] = static_cast<int32_t>(left);
    if (my > 0) {
      s->mvStore[idx - per] = static_cast<int32_t>(above);
      s->mvStore[idx - per + 1] = static_cast<int32_t>(aboveRight);
    }
    s->mvStore[idx] = static_cast<int32_t>(temporal);
    s->frameCount = frameCount;
    for (int i = 0; i < OLV_TRACE_CAPACITY; i++)
      ri->trace[i].mv = kUnused;
    ctx->mbIndex = static_cast<uint32_t>(idx);
    ctx->mbX = static_cast<uint16_t>(16 * mx);
    ctx->mbY = static_cast<uint16_t>(16 * my);
    ctx->availability = 0;
    ri->current = ri->motionField + (my & 1) * ri->rowLength + 16 * mx + 16;
    ctx->mvEntries = ri->current;
    ctx->qp = kQp;
    ctx->lambdaSqrt = o->tables.rdLambda[kQp][0];
    std::memcpy(ctx->srcMb, src, 256);
    OLV_MotionSearchMb(s, ri, ctx, &o->tables);
    trace.clear();
    for (int i = 0; i < OLV_TRACE_CAPACITY && ri->trace[i].mv != kUnused; i++)
      trace.push_back(i);
  }

  // The source block: the reference's full-sample plane, or its half-sample planes, at
  // picture position (x, y).
  std::vector<uint8_t> block(const uint8_t *f, int x, int y)
  {
    std::vector<uint8_t> b(256);
    for (int r = 0; r < 16; r++)
      std::memcpy(&b[16 * r], plane(f) + static_cast<long>(y + r) * stride() + x, 16);
    return b;
  }

  // SAD of the 8x8 quadrant q of src against the reference at full-sample position (x, y).
  uint32_t quadrant_sad(const uint8_t *src, int x, int y, int q)
  {
    const uint8_t *ref = plane(state()->refF);
    const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
    uint32_t sad = 0;
    for (int r = 0; r < 8; r++)
      for (int c = 0; c < 8; c++)
        sad += static_cast<uint32_t>(
            std::abs(src[16 * (oy + r) + ox + c] -
                     ref[static_cast<long>(y + oy + r) * stride() + x + ox + c]));
    return sad;
  }

  // Lambda times 2 + 2 bit lengths of the two differences from the predictor (quarter
  // samples), over 1024.
  uint16_t vector_cost(int dx, int dy)
  {
    const int lambda = enc->obj()->tables.rdLambda[kQp][0];
    return static_cast<uint16_t>(((2 + 2 * std::bit_width(static_cast<unsigned>(std::abs(dx))) +
                                   2 * std::bit_width(static_cast<unsigned>(std::abs(dy)))) *
                                  lambda) >>
                                 10);
  }

  // The SAD of partition k (0 the macroblock, 1 upper, 2 lower, 3 left, 4 right) from
  // quadrant SADs.
  static uint32_t part_sad(const uint32_t q[4], int k)
  {
    static const int kQ[5][4] = {
        {1, 1, 1, 1}, {1, 1, 0, 0}, {0, 0, 1, 1}, {1, 0, 1, 0}, {0, 1, 0, 1}};
    return kQ[k][0] * q[0] + kQ[k][1] * q[1] + kQ[k][2] * q[2] + kQ[k][3] * q[3];
  }

  // Quadrant SADs of src against the samples sample(row, column) gives for its rows and
  // columns.
  template <typename Sample> void quads_of(const uint8_t *src, Sample sample, uint32_t q[4])
  {
    for (int k = 0; k < 4; k++) {
      q[k] = 0;
      for (int r = 0; r < 8; r++)
        for (int col = 0; col < 8; col++) {
          const int sr = 8 * (k >> 1) + r, sc = 8 * (k & 1) + col;
          q[k] += static_cast<uint32_t>(std::abs(src[16 * sr + sc] - sample(sr, sc)));
        }
    }
  }

  // Quadrant SADs of src against plane f (the F, H or V plane) at picture position (x, y).
  void plane_quads(const uint8_t *src, const uint8_t *f, int x, int y, uint32_t q[4])
  {
    const uint8_t *ref = plane(f);
    quads_of(
        src, [&](int r, int c) { return ref[static_cast<long>(y + r) * stride() + x + c]; }, q);
  }

  // The sample at picture position (X, Y) in quarter samples, from the reference's planes
  // as the standard defines it: full and half samples are read, the other quarter samples
  // are the rounded average of the two nearest half-grid samples along a row, a column or,
  // between those, the diagonal that avoids the centre half sample.
  int quarter_sample(int X, int Y)
  {
    const auto grid = [&](int gx, int gy) {
      const bool hx = (gx & 3) == 2, hy = (gy & 3) == 2;
      const uint8_t *f = hy ? state()->refV : (hx ? state()->refH : state()->refF);
      return static_cast<int>(plane(f)[static_cast<long>(gy >> 2) * stride() + (gx >> 2)]);
    };
    const auto centre = [](int gx, int gy) { return (gx & 3) == 2 && (gy & 3) == 2; };
    const bool ox = X & 1, oy = Y & 1;
    if (!ox && !oy)
      return grid(X, Y);
    if (ox && !oy)
      return (grid(X - 1, Y) + grid(X + 1, Y) + 1) >> 1;
    if (!ox && oy)
      return (grid(X, Y - 1) + grid(X, Y + 1) + 1) >> 1;
    if (!centre(X + 1, Y - 1) && !centre(X - 1, Y + 1))
      return (grid(X + 1, Y - 1) + grid(X - 1, Y + 1) + 1) >> 1;
    return (grid(X - 1, Y - 1) + grid(X + 1, Y + 1) + 1) >> 1;
  }

  // A record of the search: quarter-sample vector, cost and SAD.
  struct Rec {
    int qx, qy;
    uint32_t cost, sad;
  };

  // The five records after the half-sample step, from the trace of the last search of
  // src at picture position (px, py): each starts at the first trace entry of its smallest
  // cost and takes the first of its four half-sample neighbours (left, up, right, down;
  // SADs from the planes) that is strictly cheaper than its best so far.
  void half_step_model(const uint8_t *src, int px, int py, Rec rec[5])
  {
    const OLV_MbRowInfo *ri = &enc->obj()->rowInfo;
    for (int k = 0; k < 5; k++) {
      uint32_t best = UINT32_MAX;
      for (int i : trace) {
        const uint32_t q[4] = {ri->trace[i].sad[0], ri->trace[i].sad[1], ri->trace[i].sad[2],
                               ri->trace[i].sad[3]};
        const uint32_t cost = part_sad(q, k) + ri->traceCost[i];
        if (cost < best) {
          best = cost;
          rec[k] = {4 * olv_mv_x(ri->trace[i].mv), 4 * olv_mv_y(ri->trace[i].mv), cost,
                    part_sad(q, k)};
        }
      }
      // The H sample left of the position, the V sample above it, then the position's own
      // H and V samples.
      const int fx = rec[k].qx / 4, fy = rec[k].qy / 4;
      const struct {
        const uint8_t *plane;
        int x, y, qx, qy;
      } steps[4] = {{state()->refH, fx - 1, fy, rec[k].qx - 2, rec[k].qy},
                    {state()->refV, fx, fy - 1, rec[k].qx, rec[k].qy - 2},
                    {state()->refH, fx, fy, rec[k].qx + 2, rec[k].qy},
                    {state()->refV, fx, fy, rec[k].qx, rec[k].qy + 2}};
      for (const auto &st : steps) {
        uint32_t q[4];
        plane_quads(src, st.plane, px + st.x, py + st.y, q);
        const uint32_t cost = part_sad(q, k) + vector_cost(st.qx, st.qy);
        if (cost < rec[k].cost)
          rec[k] = {st.qx, st.qy, cost, part_sad(q, k)};
      }
    }
  }

  // The partitioning the half-sample records choose (ties to the smaller type), with its
  // cost and SAD.
  static int choose_partitioning(const Rec rec[5], uint32_t *cost, uint32_t *sad)
  {
    int type = 0;
    *cost = rec[0].cost;
    *sad = rec[0].sad;
    for (int shape = 0; shape < 2; shape++) {
      const uint32_t sum = rec[1 + 2 * shape].cost + rec[2 + 2 * shape].cost;
      if (*cost > sum) {
        type = 1 + shape;
        *cost = sum;
        *sad = rec[1 + 2 * shape].sad + rec[2 + 2 * shape].sad;
      }
    }
    return type;
  }

  // The quarter-sample step of record r of partition k, by the fractions of its vector:
  // from a full-sample position the four neighbours (up, left, right, down), then, if one
  // won, the two diagonals beside the winner; from a half-sample position the two
  // quarter samples on its line and the four diagonals. The first strictly cheaper wins;
  // the vector and cost change, the SAD stays.
  void quarter_step_model(const uint8_t *src, int px, int py, int k, Rec *r)
  {
    const auto cost_at = [&](int qx, int qy) {
      uint32_t q[4];
      quads_of(
          src,
          [&](int row, int col) {
            return quarter_sample(4 * (px + col) + qx, 4 * (py + row) + qy);
          },
          q);
      return part_sad(q, k) + vector_cost(qx, qy);
    };
    const int x = r->qx, y = r->qy;
    uint32_t best = r->cost;
    int bx = x, by = y, won = -1;
    const auto try_step = [&](int dx, int dy) {
      const uint32_t c = cost_at(x + dx, y + dy);
      if (c >= best)
        return false;
      best = c, bx = x + dx, by = y + dy;
      return true;
    };
    const int fx = x & 3, fy = y & 3;
    if (fx == 0 && fy == 0) {
      static const int kDir[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
      static const int kDiag[4][2][2] = {
          {{-1, -1}, {1, -1}}, {{-1, -1}, {-1, 1}}, {{1, -1}, {1, 1}}, {{-1, 1}, {1, 1}}};
      for (int d = 0; d < 4; d++)
        if (try_step(kDir[d][0], kDir[d][1]))
          won = d;
      if (won >= 0)
        for (const auto &d : kDiag[won])
          try_step(d[0], d[1]);
    } else if (fx == 0 && fy == 2) {
      for (const auto &d : {std::pair{0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}})
        try_step(d.first, d.second);
    } else if (fx == 2 && fy == 0) {
      for (const auto &d : {std::pair{-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}})
        try_step(d.first, d.second);
    }
    r->qx = bx, r->qy = by, r->cost = best;
  }

  // The source macroblock at picture position (px, py) moved by (qx, qy) quarter samples.
  std::vector<uint8_t> quarter_block(int px, int py, int qx, int qy)
  {
    std::vector<uint8_t> b(256);
    for (int r = 0; r < 16; r++)
      for (int c = 0; c < 16; c++)
        b[16 * r + c] = static_cast<uint8_t>(quarter_sample(4 * (px + c) + qx, 4 * (py + r) + qy));
    return b;
  }

  static constexpr uint32_t kUnused = 0xdeadbeef;
  std::unique_ptr<Encoder> enc;
  std::vector<int> trace; // entries written by the last search
};

// Each position's cost: the quadrant SADs against the reference and the vector's cost.
TEST_F(OlvSearchSteps, VectorCostsWorkedExamples)
{
  const int lambda = enc->obj()->tables.rdLambda[kQp][0];
  const auto expected = [&](int dx, int dy) { return vector_cost(dx, dy); };
  const std::vector<uint8_t> src = block(state()->refF, 80 + 2, 64 - 1);
  search(5, 4, src.data());
  ASSERT_GT(trace.size(), 4u);
  const OLV_MbRowInfo *ri = &enc->obj()->rowInfo;
  for (int i : trace) {
    const OLV_TraceEntry &e = ri->trace[i];
    const int mx = olv_mv_x(e.mv), my = olv_mv_y(e.mv);
    EXPECT_EQ(ri->traceCost[i], expected(4 * mx, 4 * my)) << "entry " << i;
    for (int q = 0; q < 4; q++)
      EXPECT_EQ(e.sad[q], quadrant_sad(src.data(), 80 + mx, 64 + my, q))
          << "entry " << i << " quadrant " << q;
  }
  // The formula at a few points (lambda at QP 26 from the table).
  struct Point {
    int dx, dy, bits;
  } points[] = {{0, 0, 2}, {1, 0, 4}, {-1, 1, 6}, {4, 0, 8}, {-7, 8, 16}, {255, -256, 36}};
  for (const Point &pt : points)
    EXPECT_EQ(expected(pt.dx, pt.dy), static_cast<uint16_t>((pt.bits * lambda) >> 10));
}

// The order of the steps: the candidates (predictor, left, above, above right, the same
// macroblock last picture, zero; each only once), then small crosses (left, up, right,
// down of the best position so far, inside the bounds) while a cross improves.
TEST_F(OlvSearchSteps, CandidatesThenCrossesWhileTheyImprove)
{
  struct Case {
    const char *name;
    int mx, my, sx, sy; // macroblock, true full-sample shift
    uint32_t left, above, aboveRight, temporal;
    int frameCount;
  } cases[] = {
      {"interior, candidates from the neighbours", 5, 4, 3, -2, olv_mv(2, 1), olv_mv(-1, 0),
       olv_mv(3, -2), olv_mv(1, 1), 2},
      {"repeated candidates once", 5, 4, -4, 3, olv_mv(1, 1), olv_mv(1, 1), olv_mv(0, 0),
       olv_mv(1, 1), 2},
      {"no temporal candidate after an IDR picture", 4, 3, 1, 1, olv_mv(-2, 0), olv_mv(0, 2),
       olv_mv(1, -1), olv_mv(5, 5), 1},
      {"top-left corner: bounds cut the crosses", 0, 0, -3, -3, 0, 0, 0, 0, 0},
      {"bottom-right corner", 10, 8, 4, 5, olv_mv(1, 0), olv_mv(0, 1), 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int px = 16 * c.mx, py = 16 * c.my;
    const std::vector<uint8_t> src = block(state()->refF, px + c.sx, py + c.sy);
    search(c.mx, c.my, src.data(), c.left, c.above, c.aboveRight, c.temporal, c.frameCount);
    const OLV_MbRowInfo *ri = &enc->obj()->rowInfo;
    const OLV_SearchBounds b = ri->bounds;
    // Bounds: 32 samples left and right, 8 up and 7 down, never more than 16 beyond the
    // picture.
    EXPECT_EQ(b.left, px > 16 ? -32 : -px - 16);
    EXPECT_EQ(b.right, std::min(31, kW - 1 - px));
    EXPECT_EQ(b.top, -8);
    EXPECT_EQ(b.bottom, std::min(7, kH - 1 - py));
    const auto cost = [&](int i) {
      return ri->trace[i].sad[0] + ri->trace[i].sad[1] + ri->trace[i].sad[2] + ri->trace[i].sad[3] +
             ri->traceCost[i];
    };
    const auto clampx = [&](int v) { return std::clamp(v, b.left + 1, int(b.right)); };
    // The candidates; a stored vector is compared before its column is held in the bounds.
    const uint32_t c1 = olv_mv(0, 0);
    std::vector<uint32_t> cands = {c1};
    uint32_t leftV = 0, aboveV = 0, arV = 0;
    if (c.mx > 0) {
      leftV = olv_mv(clampx(olv_mv_x(c.left)), olv_mv_y(c.left));
      if (c.left != c1)
        cands.push_back(leftV);
    }
    if (c.my > 0) {
      aboveV = c.above;
      if (aboveV != c1 && aboveV != leftV)
        cands.push_back(aboveV);
      if (16 * c.mx + 16 < kW) {
        arV = olv_mv(clampx(olv_mv_x(c.aboveRight)), olv_mv_y(c.aboveRight));
        if (c.aboveRight != c1 && c.aboveRight != leftV && c.aboveRight != aboveV)
          cands.push_back(arV);
      }
    }
    if (c.frameCount >= 2 && c.temporal != c1 && c.temporal != leftV && c.temporal != aboveV &&
        c.temporal != arV)
      cands.push_back(c.temporal);
    for (uint32_t &v : cands)
      v = olv_mv(clampx(olv_mv_x(v)), std::clamp(olv_mv_y(v), b.top + 1, int(b.bottom)));
    ASSERT_GE(trace.size(), cands.size());
    size_t i = 0;
    uint32_t best = 0;
    int bestCost = INT32_MAX;
    for (; i < cands.size(); i++) {
      EXPECT_EQ(ri->trace[i].mv, cands[i]) << "candidate " << i;
      if (i == 0 || cost(static_cast<int>(i)) < bestCost)
        bestCost = cost(static_cast<int>(i)), best = ri->trace[i].mv;
    }
    // The crosses.
    int cx = olv_mv_x(best), cy = olv_mv_y(best), prevX = cx, prevY = cy;
    int prevMin = bestCost;
    for (int it = 0; it < 32; it++) {
      static const int kN[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
      int n = 0, minCost = INT32_MAX, nx = cx, ny = cy;
      for (const auto &d : kN) {
        const int x = cx + d[0], y = cy + d[1];
        if (!(b.left < x && x <= b.right && b.top < y && y <= b.bottom))
          continue;
        ASSERT_LT(i, trace.size()) << "cross " << it << " ended early";
        EXPECT_EQ(ri->trace[i].mv, olv_mv(x, y)) << "cross " << it << " around " << cx << "," << cy;
        if (cost(static_cast<int>(i)) < minCost)
          minCost = cost(static_cast<int>(i)), nx = x, ny = y;
        i++, n++;
      }
      if (n == 0 || (nx == prevX && ny == prevY) || minCost > prevMin + 1024)
        break;
      prevMin = minCost;
      prevX = cx, prevY = cy;
      cx = nx, cy = ny;
    }
    EXPECT_EQ(i, trace.size()) << "positions beyond the steps";
    for (int k : trace) {
      const int x = olv_mv_x(ri->trace[k].mv), y = olv_mv_y(ri->trace[k].mv);
      EXPECT_TRUE(b.left <= x && x <= b.right && b.top <= y && y <= b.bottom) << x << "," << y;
    }
  }
}

// Full, half and quarter sample shifts of the reference are found exactly, with their
// cost the vector's alone.
TEST_F(OlvSearchSteps, ExactShiftsAreFoundToTheQuarterSample)
{
  OLV_EncState *s = state();
  struct Case {
    const char *name;
    int dx, dy; // full-sample part
    int plane;  // 0 full, 1 half to the right, 2 half below, 3 quarter right
    int qx, qy; // the vector expected, quarter samples
  } cases[] = {
      {"full", 2, -1, 0, 8, -4},         {"zero", 0, 0, 0, 0, 0},
      {"half across", -2, 1, 1, -6, 4},  {"half down", 1, -2, 2, 4, -6},
      {"quarter across", 1, 0, 3, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int px = 80, py = 64;
    std::vector<uint8_t> src;
    if (c.plane == 0)
      src = block(s->refF, px + c.dx, py + c.dy);
    else if (c.plane == 1)
      src = block(s->refH, px + c.dx, py + c.dy);
    else if (c.plane == 2)
      src = block(s->refV, px + c.dx, py + c.dy);
    else {
      const std::vector<uint8_t> f = block(s->refF, px + c.dx, py + c.dy),
                                 h = block(s->refH, px + c.dx, py + c.dy);
      src.resize(256);
      for (int k = 0; k < 256; k++)
        src[k] = static_cast<uint8_t>((f[k] + h[k] + 1) >> 1);
    }
    search(5, 4, src.data());
    const OLV_MbCtx *ctx = &enc->obj()->mbCtx;
    EXPECT_EQ(ctx->partitionType, 0);
    EXPECT_EQ(ctx->motion[0].mv, olv_mv(c.qx, c.qy))
        << olv_mv_x(ctx->motion[0].mv) << "," << olv_mv_y(ctx->motion[0].mv);
    EXPECT_EQ(enc->obj()->rowInfo.cost16x16, vector_cost(c.qx, c.qy));
    // The SAD handed to the mode decision is the half-sample step's; the quarter step
    // changes only the vector and its cost.
    if (c.plane != 3) {
      EXPECT_EQ(ctx->bestSad, 0);
    }
    for (int k = 0; k < 16; k++)
      EXPECT_EQ(ctx->mvEntries[k].mv, olv_mv(c.qx, c.qy));
  }
}

// Half-sample shifts just beyond the corners of the full-sample range, reached from a left
// neighbour's vector at the corner: the half-sample step finds them from the last positions
// inside.
TEST_F(OlvSearchSteps, HalfSampleShiftsAtTheEndsOfTheRange)
{
  OLV_EncState *s = state();
  struct Case {
    const char *name;
    int cx, cy; // full-sample corner the left neighbour points at
    bool below; // the V plane's sample below, else the H plane's to the right
    int fx, fy; // full-sample position of that plane's block
    int qx, qy; // the vector expected, quarter samples
  } cases[] = {
      {"left of the top-left corner", -31, -7, false, -32, -7, -126, -28},
      {"above the top-left corner", -31, -7, true, -31, -8, -124, -30},
      {"right of the bottom-right corner", 31, 7, false, 31, 7, 126, 28},
      {"below the bottom-right corner", 31, 7, true, 31, 7, 124, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int px = 80, py = 64;
    const std::vector<uint8_t> src = block(c.below ? s->refV : s->refH, px + c.fx, py + c.fy);
    search(5, 4, src.data(), olv_mv(c.cx, c.cy));
    const OLV_MbCtx *ctx = &enc->obj()->mbCtx;
    EXPECT_EQ(ctx->partitionType, 0);
    EXPECT_EQ(ctx->motion[0].mv, olv_mv(c.qx, c.qy))
        << olv_mv_x(ctx->motion[0].mv) << "," << olv_mv_y(ctx->motion[0].mv);
    EXPECT_EQ(ctx->bestSad, 0);
    EXPECT_EQ(enc->obj()->rowInfo.cost16x16, vector_cost(c.qx, c.qy));
  }
}

// The half-sample steps of all five records against a model built from the trace: each
// record starts at the first trace entry of its smallest cost and takes the first of its four
// half-sample neighbours (SADs from the planes) that is strictly cheaper than its best so
// far. The partition choice with its cost and SAD follows from them, and the records the
// quarter-sample step leaves alone keep the half-sample step's result. Sources whose halves
// come from different shifts and planes make each partitioning win somewhere.
TEST_F(OlvSearchSteps, HalfSampleStepsOfEveryRecordFollowTheTrace)
{
  OLV_EncState *s = state();
  const uint8_t *planes[3] = {s->refF, s->refH, s->refV};
  const int px = 80, py = 64;
  struct Case {
    bool sideBySide; // halves left and right, else top and bottom
    int plane[2];    // 0 F, 1 H, 2 V
    int dx[2], dy[2];
  } cases[] = {
      {false, {0, 0}, {2, -3}, {-1, 2}},   {true, {0, 0}, {1, -2}, {1, -2}},
      {false, {1, 2}, {-1, 0}, {0, 1}},    {true, {2, 1}, {2, -1}, {2, 0}},
      {false, {1, 1}, {3, 3}, {-2, -2}},   {true, {0, 2}, {0, 0}, {0, -1}},
      {false, {2, 0}, {-4, 5}, {3, -5}},   {true, {1, 0}, {-6, 4}, {2, 3}},
      {false, {0, 0}, {2, 2}, {-1, -1}},   {true, {2, 2}, {-3, -3}, {1, 1}},
      {false, {1, 1}, {1, 1}, {0, 0}},     {false, {1, 1}, {-2, -2}, {1, 1}},
      {false, {1, 1}, {4, 4}, {-3, -3}},   {false, {2, 2}, {0, 0}, {2, 2}},
      {false, {2, 2}, {-5, -5}, {-2, -2}},
  };
  bool typeSeen[3] = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    std::vector<uint8_t> src(256);
    for (int k = 0; k < 2; k++) {
      const std::vector<uint8_t> b = block(planes[c.plane[k]], px + c.dx[k], py + c.dy[k]);
      for (int i = 0; i < 256; i++)
        if ((c.sideBySide ? (i & 15) / 8 : i / 128) == k)
          src[i] = b[i];
    }
    search(5, 4, src.data());
    const OLV_MbCtx *ctx = &enc->obj()->mbCtx;
    Rec rec[5];
    half_step_model(src.data(), px, py, rec);
    uint32_t bestCost, bestSad;
    const int type = choose_partitioning(rec, &bestCost, &bestSad);
    typeSeen[type] = true;
    EXPECT_EQ(ctx->bestCost, bestCost);
    EXPECT_EQ(ctx->bestSad, bestSad);
    // Two halves that settled on one vector are written as 16x16.
    if (ctx->partitionType != type) {
      EXPECT_EQ(ctx->partitionType, 0) << "model " << type;
      if (type != 0) {
        EXPECT_EQ(ctx->motion[1 + 2 * (type - 1)].mv, ctx->motion[2 + 2 * (type - 1)].mv);
      }
    }
    // The quarter-sample step moves the chosen partitioning's vectors and costs; the
    // others keep the half-sample step's.
    for (int k = 0; k < 5; k++) {
      const bool refined = k == 0 ? type == 0 : (k + 1) / 2 == type;
      EXPECT_EQ(ctx->motion[k].sad, rec[k].sad) << "record " << k;
      if (refined)
        continue;
      EXPECT_EQ(ctx->motion[k].mv, olv_mv(rec[k].qx, rec[k].qy)) << "record " << k;
      EXPECT_EQ(ctx->motion[k].cost, rec[k].cost) << "record " << k;
    }
  }
  EXPECT_TRUE(typeSeen[0] && typeSeen[1] && typeSeen[2]);
}

// Sources moved by a quarter-sample vector of every fraction the search can reach: the
// quarter-sample step finds the vector exactly, so the refined cost is the vector's alone.
TEST_F(OlvSearchSteps, QuarterSampleShiftsOfEveryFractionAreFound)
{
  const int px = 80, py = 64;
  // Fractions (1,0), (2,0), (3,0), (0,1), (0,2), (0,3), (1,1), (3,1), (1,3), (3,3).
  const std::pair<int, int> shifts[] = {{5, 0},   {-6, 4},    {7, -4}, {0, 5},  {4, -6},
                                        {0, -9},  {5, 5},     {9, -3}, {-5, 5}, {5, -5},
                                        {-5, -5}, {-11, -13}, {-7, 0}, {0, 0}};
  for (const auto &[qx, qy] : shifts) {
    SCOPED_TRACE(testing::Message() << "shift " << qx << "," << qy);
    const std::vector<uint8_t> src = quarter_block(px, py, qx, qy);
    search(5, 4, src.data());
    const OLV_MbCtx *ctx = &enc->obj()->mbCtx;
    EXPECT_EQ(ctx->partitionType, 0);
    EXPECT_EQ(ctx->motion[0].mv, olv_mv(qx, qy))
        << olv_mv_x(ctx->motion[0].mv) << "," << olv_mv_y(ctx->motion[0].mv);
    EXPECT_EQ(ctx->motion[0].cost, vector_cost(qx, qy));
    EXPECT_EQ(enc->obj()->rowInfo.cost16x16, vector_cost(qx, qy));
    for (int k = 0; k < 16; k++)
      EXPECT_EQ(ctx->mvEntries[k].mv, olv_mv(qx, qy)) << "block " << k;
  }
}

// The quarter-sample step of the chosen partitioning against a model: from the half-sample
// records (themselves modelled from the trace) the candidates the step tries, in their
// order, each sample the standard's quarter sample; the refined vectors in the blocks of
// their partitions, the refined costs in their slots, and two halves that settle on one
// vector written as one 16x16 partition with the sum of their costs. The cost and SAD the
// mode decision reads stay the half-sample step's.
TEST_F(OlvSearchSteps, QuarterSampleStepOfTheChosenPartitioningFollowsTheModel)
{
  const int px = 80, py = 64;
  struct Case {
    bool sideBySide; // halves left and right, else top and bottom
    int qx[2], qy[2];
  } cases[] = {
      {false, {5, -6}, {-3, 9}},
      {true, {6, -5}, {1, 10}},
      {false, {1, 2}, {-1, -2}},
      {true, {-2, 3}, {0, -1}},
      {false, {9, 9}, {-7, -7}},
      {true, {-13, 2}, {3, -2}},
      {false, {2, 3}, {0, 0}},
      {true, {0, 1}, {4, 6}},
      {false, {-1, 2}, {-1, 1}},
      {true, {3, 2}, {3, 3}},
      {false, {4, 5}, {4, 5}},
      {true, {-6, -7}, {-6, -7}},
      {false, {1, 0}, {2, 0}},
      {true, {0, 3}, {0, 2}},
      {false, {-5, 3}, {-5, 1}},
      {true, {7, 2}, {6, 2}},
      {false, {2, 1}, {3, 1}},
      {true, {1, 1}, {2, 1}},
      // Both halves at one vector, reached from different half-sample positions.
      {false, {3, 3}, {-1, -1}},
      {true, {-1, -1}, {1, 2}},
  };
  bool typeSeen[3] = {}, merged = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    std::vector<uint8_t> src(256);
    for (int k = 0; k < 2; k++) {
      const std::vector<uint8_t> b = quarter_block(px, py, c.qx[k], c.qy[k]);
      for (int i = 0; i < 256; i++)
        if ((c.sideBySide ? (i & 15) / 8 : i / 128) == k)
          src[i] = b[i];
    }
    search(5, 4, src.data());
    const OLV_MbCtx *ctx = &enc->obj()->mbCtx;
    const OLV_MbRowInfo *ri = &enc->obj()->rowInfo;
    Rec rec[5];
    half_step_model(src.data(), px, py, rec);
    uint32_t bestCost, bestSad;
    const int type = choose_partitioning(rec, &bestCost, &bestSad);
    typeSeen[type] = true;
    EXPECT_EQ(ctx->bestCost, bestCost);
    EXPECT_EQ(ctx->bestSad, bestSad);
    if (type == 0) {
      quarter_step_model(src.data(), px, py, 0, &rec[0]);
      EXPECT_EQ(ctx->partitionType, 0);
      EXPECT_EQ(ctx->motion[0].mv, olv_mv(rec[0].qx, rec[0].qy));
      EXPECT_EQ(ctx->motion[0].cost, rec[0].cost);
      EXPECT_EQ(ctx->motion[0].sad, rec[0].sad);
      EXPECT_EQ(ri->cost16x16, rec[0].cost);
      for (int b = 0; b < 16; b++) {
        EXPECT_EQ(ctx->mvEntries[b].mv, olv_mv(rec[0].qx, rec[0].qy)) << "block " << b;
        EXPECT_EQ(ctx->mvEntries[b].refIdx, 0) << "block " << b;
      }
      continue;
    }
    const uint16_t *slots = type == 1 ? ri->cost16x8 : ri->cost8x16;
    uint32_t mv[2];
    for (int k = 0; k < 2; k++) {
      Rec &r = rec[1 + 2 * (type - 1) + k];
      quarter_step_model(src.data(), px, py, 1 + 2 * (type - 1) + k, &r);
      mv[k] = olv_mv(r.qx, r.qy);
      const OLV_MotionResult &got = ctx->motion[1 + 2 * (type - 1) + k];
      EXPECT_EQ(got.mv, mv[k]) << "partition " << k;
      EXPECT_EQ(got.cost, r.cost) << "partition " << k;
      EXPECT_EQ(slots[k], r.cost) << "partition " << k;
    }
    for (int b = 0; b < 16; b++) {
      // 16x8: blocks 0-7 upper, 8-15 lower; 8x16: columns 0-1 left, 2-3 right.
      const int k = type == 1 ? b / 8 : (b & 3) / 2;
      EXPECT_EQ(ctx->mvEntries[b].mv, mv[k]) << "block " << b;
      EXPECT_EQ(ctx->mvEntries[b].refIdx, 0) << "block " << b;
    }
    if (mv[0] == mv[1]) {
      merged = true;
      EXPECT_EQ(ctx->partitionType, 0);
      EXPECT_EQ(ctx->motion[0].mv, mv[0]);
      EXPECT_EQ(ri->cost16x16, static_cast<uint16_t>(slots[0] + slots[1]));
    } else {
      EXPECT_EQ(ctx->partitionType, type);
    }
  }
  EXPECT_TRUE(typeSeen[0] && typeSeen[1] && typeSeen[2]);
  EXPECT_TRUE(merged);
}

std::vector<std::string> g_messages;
void collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  g_messages.emplace_back(message);
}

TEST(OlvModeDecision, SceneChangeIsFlaggedOnce)
{
  const guint id = g_log_set_handler("OLV", G_LOG_LEVEL_MASK, collect, nullptr);
  g_messages.clear();
  H264BPENC_OLV_Params p = H264BPENC_OLV_default_params(352, 288);
  p.skipFrames = 0;
  Encoder e(p);
  ASSERT_EQ(e.initResult, 0);
  std::vector<uint8_t> flat(352 * 288 * 3 / 2, 128);
  ASSERT_EQ(e.encode(flat, 352, 288), 0);
  // A gradient that intra prediction follows and the flat reference does not.
  std::vector<uint8_t> ramp(flat.size(), 128);
  for (int y = 0; y < 288; y++)
    for (int x = 0; x < 352; x++)
      ramp[y * 352 + x] = static_cast<uint8_t>(10 + (x + y) / 3);
  ASSERT_EQ(e.encode(ramp, 352, 288), 0);
  g_log_remove_handler("OLV", id);
  int scene = 0;
  for (const auto &m : g_messages)
    scene += m == "-- Scene change!";
  EXPECT_EQ(scene, 1);
  EXPECT_EQ(e.status().isP, 1);
}

std::vector<uint8_t> encode_stream(bool simd)
{
  const bool saved = h264f_use_simd;
  h264f_use_simd = simd;
  std::vector<uint8_t> all;
  {
    H264BPENC_OLV_Params p = H264BPENC_OLV_default_params(176, 144);
    p.bitrate = 200;
    Encoder e(p);
    for (int f = 0; f < 6; f++) {
      EXPECT_EQ(e.encode(picture(176, 144, 2 * f, f, 4), 176, 144), 0);
      const H264BPENC_OLV_Status st = e.status();
      if (!st.skipped)
        for (int y = 0; y < 144; y++)
          all.insert(all.end(), st.reconY + y * st.lumaStride, st.reconY + y * st.lumaStride + 176);
    }
    for (const auto &n : e.nals)
      all.insert(all.end(), n.begin(), n.end());
  }
  h264f_use_simd = saved;
  return all;
}

TEST(OlvKernels, ScalarStreamEqualsSimdStream)
{
  EXPECT_EQ(encode_stream(false), encode_stream(true));
}

struct DecodedFrames {
  std::vector<std::vector<uint8_t>> frames;
  int w = 0, h = 0;
};

void take_frame(void *context, const H264fFrameComplete *f)
{
  auto *d = static_cast<DecodedFrames *>(context);
  std::vector<uint8_t> out;
  for (int y = 0; y < d->h; y++)
    out.insert(out.end(), f->y + y * f->stride, f->y + y * f->stride + d->w);
  for (const uint8_t *plane : {f->cb, f->cr})
    for (int y = 0; y < d->h / 2; y++)
      out.insert(out.end(), plane + y * f->chroma_stride, plane + y * f->chroma_stride + d->w / 2);
  d->frames.push_back(std::move(out));
}

// Pictures of one to four macroblock columns (the row written back whole or in two parts)
// and widths that are not whole macroblocks: the first codec's decoder gives exactly the
// reconstruction of every picture.
TEST(OlvFrameDriver, NarrowPicturesDecodeToTheReconstruction)
{
  for (const auto &size : {std::pair{16, 16}, {32, 32}, {48, 32}, {40, 24}, {64, 48}, {72, 40}}) {
    const int w = size.first, h = size.second;
    H264BPENC_OLV_Params p =
        H264BPENC_OLV_default_params(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    p.skipFrames = 0;
    p.bitrate = 300;
    p.outBufSize = 8192; // room for the output guard
    Encoder e(p);
    ASSERT_EQ(e.initResult, 0);
    std::vector<std::vector<uint8_t>> recon;
    for (int f = 0; f < 8; f++) {
      ASSERT_EQ(e.encode(picture(w, h, 3 * f, f, 7), w, h, f == 5), 0);
      const H264BPENC_OLV_Status st = e.status();
      std::vector<uint8_t> r;
      for (int y = 0; y < h; y++)
        r.insert(r.end(), st.reconY + y * st.lumaStride, st.reconY + y * st.lumaStride + w);
      const int cs = st.lumaStride / 2; // chroma rows are half the luma rows
      for (const uint8_t *plane : {st.reconU, st.reconV})
        for (int y = 0; y < h / 2; y++)
          r.insert(r.end(), plane + y * cs, plane + y * cs + w / 2);
      recon.push_back(std::move(r));
    }
    DecodedFrames d;
    d.w = w;
    d.h = h;
    H264fDecoderParams dp = {};
    dp.max_width = 128;
    dp.max_height = 128;
    dp.context = &d;
    dp.report_frame_complete_cb = take_frame;
    H264fDecoder *dec = rux_h264_dec_create(&dp);
    ASSERT_NE(dec, nullptr);
    for (auto nal : e.nals) {
      size_t k = 0;
      while (k + 1 < nal.size() && nal[k] == 0)
        k++;
      if (k >= 2 && nal[k] == 1)
        k++;
      else
        k = 0;
      H264fNalUnit unit{nal.data() + k, static_cast<int32_t>(nal.size() - k)};
      int32_t ok = 0;
      EXPECT_EQ(rux_h264_dec_decode_nal(dec, &unit, &ok), 1) << w << "x" << h;
    }
    rux_h264_dec_destroy(dec);
    ASSERT_EQ(d.frames.size(), recon.size()) << w << "x" << h;
    for (size_t f = 0; f < recon.size(); f++)
      EXPECT_EQ(d.frames[f], recon[f]) << w << "x" << h << " picture " << f;
  }
}

TEST(OlvRobustness, RandomParametersNeverCrash)
{
  std::mt19937 rng(99);
  const guint id = g_log_set_handler("OLV", G_LOG_LEVEL_MASK, collect, nullptr);
  for (int iter = 0; iter < 40; iter++) {
    H264BPENC_OLV_Params p{};
    auto *raw = reinterpret_cast<uint8_t *>(&p);
    for (size_t i = 0; i < sizeof p; i++)
      raw[i] = static_cast<uint8_t>(rng());
    p.width = static_cast<uint16_t>(16 + 2 * (rng() % 40));
    p.height = static_cast<uint16_t>(16 + 2 * (rng() % 40));
    if (rng() % 4 == 0)
      p.width = static_cast<uint16_t>(rng());
    p.outBufSize = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 3000) : p.width * p.height * 2u;
    p.outBufSize = std::min<uint32_t>(p.outBufSize, 1u << 20);
    Encoder e(p);
    if (e.initResult != 0)
      continue;
    for (int f = 0; f < 3; f++) {
      H264BPENC_OLV_Params q = e.params;
      q.bitrate = static_cast<uint16_t>(rng());
      q.frameRate = static_cast<uint8_t>(rng());
      q.qmin = static_cast<uint8_t>(rng());
      q.qmax = static_cast<uint8_t>(rng());
      q.intraPeriod = static_cast<uint16_t>(rng() % 4);
      q.maxSliceBytes = rng() % 200;
      e.control(H264BPENC_OLV_CMD_SET_PARAMS, &q);
      e.params.outBufSize = q.outBufSize;
      const std::vector<uint8_t> frame = picture(e.params.width, e.params.height, f, f, 1);
      const int r = e.encode(frame, e.params.width, e.params.height, rng() % 5 == 0);
      EXPECT_TRUE(r == 0 || r == OLV_BPENC_ERR_BITSTREAM_BUFFER_OVERFLOW);
      e.control(rng() % 6, nullptr);
    }
  }
  g_log_remove_handler("OLV", id);
}

} // namespace

namespace
{

TEST(OlvKernels, SimdEqualsScalarOnRandomBlocks)
{
  std::mt19937 rng(21);
  std::vector<uint8_t> a(40 * 40), b(40 * 40), d1(16 * 16), d2(16 * 16);
  const bool avx2 = __builtin_cpu_supports("avx2");
  for (int iter = 0; iter < 500; iter++) {
    for (auto &v : a)
      v = static_cast<uint8_t>(rng() % 4 ? rng() : (rng() & 1) * 255);
    for (auto &v : b)
      v = static_cast<uint8_t>(rng());
    const int w = rng() % 2 ? 16 : 8, h = 1 + static_cast<int>(rng() % 16);
    const int oa = static_cast<int>(rng() % 20), ob = static_cast<int>(rng() % 20);
    EXPECT_EQ(olv_sad_sse2(a.data() + oa, 40, b.data() + ob, 40, w, h),
              olv_sad_c(a.data() + oa, 40, b.data() + ob, 40, w, h));
    EXPECT_EQ(olv_sad_sse2(a.data() + oa, 40, b.data() + ob, 40, 4, h),
              olv_sad_c(a.data() + oa, 40, b.data() + ob, 40, 4, h));
    EXPECT_EQ(olv_sad_avg_sse2(d1.data(), 16, a.data() + oa, b.data() + ob, 40, w, h),
              olv_sad_avg_c(d1.data(), 16, a.data() + oa, b.data() + ob, 40, w, h));
    uint16_t q1[4], q2[4];
    OLV_Sad16x16Quadrants_sse2(a.data() + oa, 40, b.data() + ob, 40, q1);
    OLV_Sad16x16Quadrants_c(a.data() + oa, 40, b.data() + ob, 40, q2);
    EXPECT_EQ(std::vector<uint16_t>(q1, q1 + 4), std::vector<uint16_t>(q2, q2 + 4));
    EXPECT_EQ(q1[0] + q1[1] + q1[2] + q1[3],
              olv_sad_c(a.data() + oa, 40, b.data() + ob, 40, 16, 16));
    if (avx2) {
      OLV_Sad16x16Quadrants_avx2(a.data() + oa, 40, b.data() + ob, 40, q1);
      EXPECT_EQ(std::vector<uint16_t>(q1, q1 + 4), std::vector<uint16_t>(q2, q2 + 4));
    }
    OLV_SadAvg16x16Quadrants_sse2(d1.data(), 16, a.data() + oa, b.data() + ob, 40, q1);
    OLV_SadAvg16x16Quadrants_c(d1.data(), 16, a.data() + oa, b.data() + ob, 40, q2);
    EXPECT_EQ(std::vector<uint16_t>(q1, q1 + 4), std::vector<uint16_t>(q2, q2 + 4));
    EXPECT_EQ(q1[0] + q1[1] + q1[2] + q1[3],
              olv_sad_avg_c(d1.data(), 16, a.data() + oa, b.data() + ob, 40, 16, 16));
    if (avx2) {
      OLV_SadAvg16x16Quadrants_avx2(d1.data(), 16, a.data() + oa, b.data() + ob, 40, q1);
      EXPECT_EQ(std::vector<uint16_t>(q1, q1 + 4), std::vector<uint16_t>(q2, q2 + 4));
    }
    olv_average_sse2(d1.data(), 16, a.data() + oa, b.data() + ob, 40, w, h);
    olv_average_c(d2.data(), 16, a.data() + oa, b.data() + ob, 40, w, h);
    EXPECT_EQ(d1, d2);
  }
}

// The quadrant kernels on a source packed in rows of 16, as the search hands its macroblock,
// and on one read at a picture's stride: every form gives the plain sums, also when the
// samples sit at 0 and 255 and a quadrant's sum nears its largest.
TEST(OlvKernels, QuadrantSadsEqualPlainOnPackedAndStridedSources)
{
  std::mt19937 rng(33);
  const bool avx2 = __builtin_cpu_supports("avx2");
  std::vector<uint8_t> cur(48 * 48), a(48 * 48), b(48 * 48);
  for (const int curStride : {16, 48}) {
    for (int iter = 0; iter < 300; iter++) {
      const bool extreme = iter % 3 == 0;
      for (auto *plane : {&cur, &a, &b})
        for (auto &v : *plane)
          v = static_cast<uint8_t>(extreme ? (rng() & 1) * 255 : rng());
      if (extreme && iter % 2 == 0)
        std::fill(a.begin(), a.end(), static_cast<uint8_t>(255 - cur[0]));
      const int oc = static_cast<int>(rng() % 24), oa = static_cast<int>(rng() % 24),
                ob = static_cast<int>(rng() % 24);
      const uint8_t *c = cur.data() + oc, *pa = a.data() + oa, *pb = b.data() + ob;
      uint16_t want[4], got[4];
      OLV_Sad16x16Quadrants_c(c, curStride, pa, 48, want);
      OLV_Sad16x16Quadrants_sse2(c, curStride, pa, 48, got);
      EXPECT_EQ(std::vector<uint16_t>(got, got + 4), std::vector<uint16_t>(want, want + 4));
      if (avx2) {
        OLV_Sad16x16Quadrants_avx2(c, curStride, pa, 48, got);
        EXPECT_EQ(std::vector<uint16_t>(got, got + 4), std::vector<uint16_t>(want, want + 4))
            << "stride " << curStride << " iteration " << iter;
      }
      OLV_SadAvg16x16Quadrants_c(c, curStride, pa, pb, 48, want);
      OLV_SadAvg16x16Quadrants_sse2(c, curStride, pa, pb, 48, got);
      EXPECT_EQ(std::vector<uint16_t>(got, got + 4), std::vector<uint16_t>(want, want + 4));
      if (avx2) {
        OLV_SadAvg16x16Quadrants_avx2(c, curStride, pa, pb, 48, got);
        EXPECT_EQ(std::vector<uint16_t>(got, got + 4), std::vector<uint16_t>(want, want + 4))
            << "stride " << curStride << " iteration " << iter;
      }
    }
  }
}

// The loop filter's description of a macroblock as the rule states it, edge by edge: an
// edge of code 2 is strong on the macroblock's own edge only, code 2 on block 0 makes the
// whole edge strong once any block of it is filtered, any other code from 1 is of
// strength 1 to 3.
H264fDeblockInfo deblock_info_by_edges(const OLV_DeblockInfo &r)
{
  H264fDeblockInfo d{};
  uint32_t mask = r.edgeMask;
  for (int dir = 0; dir < 2; dir++) {
    const uint8_t *code = dir == 0 ? r.bsCodeVert : r.bsCodeHorz;
    const int shift = 16 * dir;
    uint16_t bs2 = 0, strong = 0;
    const uint32_t edge0 = dir == 0 ? 0x1111u : 0xfu;
    if (code[0] == 2 && ((mask >> shift) & edge0)) {
      mask |= edge0 << shift;
      strong |= static_cast<uint16_t>(edge0);
    }
    for (int bit = 0; bit < 16; bit++) {
      if (!((mask >> (shift + bit)) & 1) || (strong >> bit) & 1)
        continue;
      const bool onEdge0 = dir == 0 ? (bit & 3) == 0 : bit < 4;
      if (code[bit] == 2 && !onEdge0)
        strong |= static_cast<uint16_t>(1u << bit);
      else if (code[bit] >= 1)
        bs2 |= static_cast<uint16_t>(1u << bit);
    }
    (dir == 0 ? d.bs2_vertical : d.bs2_horizontal) = bs2;
    (dir == 0 ? d.strong_vertical : d.strong_horizontal) = strong;
  }
  d.bs_mask = mask;
  OLV_DeblockQuantisersOf(r, &d);
  return d;
}

TEST(OlvKernels, DeblockDescriptionsFollowTheEdgeRule)
{
  std::mt19937 rng(5);
  for (int iter = 0; iter < 20000; iter++) {
    OLV_DeblockInfo r;
    // Codes 0 to 2 as the driver writes them, now and then any byte; masks sparse, dense
    // and on the macroblock edges only.
    const bool anyByte = iter % 10 == 0;
    for (int i = 0; i < 16; i++) {
      r.bsCodeVert[i] = static_cast<uint8_t>(anyByte ? rng() : rng() % 3);
      r.bsCodeHorz[i] = static_cast<uint8_t>(anyByte ? rng() : rng() % 3);
    }
    const uint32_t masks[4] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() & rng()),
                               0x000f1111u & static_cast<uint32_t>(rng()), 0xffffffffu};
    r.edgeMask = masks[iter % 4];
    r.filterOffsetA = static_cast<int8_t>(rng() % 25 - 12);
    r.filterOffsetB = static_cast<int8_t>(rng() % 25 - 12);
    r.qpY = static_cast<uint8_t>(rng() % 52);
    r.qpYLeft = static_cast<uint8_t>(rng() % 52);
    r.qpYTop = static_cast<uint8_t>(rng() % 52);
    r.qpC = static_cast<uint8_t>(rng() % 52);
    r.qpCLeft = static_cast<uint8_t>(rng() % 52);
    r.qpCTop = static_cast<uint8_t>(rng() % 52);
    const H264fDeblockInfo want = deblock_info_by_edges(r);
    for (const H264fDeblockInfo &got : {OLV_DeblockInfoOf_c(r), OLV_DeblockInfoOf_sse2(r)}) {
      ASSERT_EQ(got.bs_mask, want.bs_mask) << "record " << iter;
      ASSERT_EQ(got.bs2_vertical, want.bs2_vertical) << "record " << iter;
      ASSERT_EQ(got.strong_vertical, want.strong_vertical) << "record " << iter;
      ASSERT_EQ(got.bs2_horizontal, want.bs2_horizontal) << "record " << iter;
      ASSERT_EQ(got.strong_horizontal, want.strong_horizontal) << "record " << iter;
      ASSERT_EQ(std::memcmp(&got.alpha_offset, &want.alpha_offset, 8), 0) << "record " << iter;
    }
  }
}

// The macroblock rate control's next QP: the first from qmin whose step reaches the
// window's weighted bits per budget, less a sixteenth; qmax when none does or the range is
// empty, never above 51.
TEST(OlvRateControl, MacroblockQpIsTheFirstStepReachingTheLoad)
{
  const std::pair<int, int> ranges[] = {{0, 51}, {10, 40}, {23, 23}, {30, 20}, {0, 60}, {51, 51}};
  for (const auto &[qmin, qmax] : ranges) {
    for (uint32_t weighted = 0; weighted < 3300; weighted++) {
      OLV_RateCtrl rc{};
      uint8_t qpHistory[1] = {0};
      uint32_t bitsHistory[1] = {0};
      rc.qpHistory = qpHistory;
      rc.bitsHistory = bitsHistory;
      rc.qmin = static_cast<uint16_t>(qmin);
      rc.qmax = static_cast<uint16_t>(qmax);
      rc.windowBits = 1000;
      rc.windowWeighted = weighted;
      rc.frameBudget = 1;
      OLV_MbCtx ctx{};
      ctx.qp = 20;
      OLV_RcMacroblock(&rc, &ctx);
      uint32_t g = weighted;
      g -= g / 16;
      int want = qmax;
      for (int k = qmin; k <= qmax && k <= 51; k++)
        if (static_cast<uint32_t>(OLV_QS[k]) >= g) {
          want = k;
          break;
        }
      EXPECT_EQ(ctx.qp, want > 51 ? 51 : want)
          << "qmin " << qmin << " qmax " << qmax << " weighted " << weighted;
    }
  }
}

// Which block edges carry different motion: the SSE2 form against the plain one, on
// fields of few vectors near one another (distances around 4), with the reference index
// sometimes differing alone, the padding bytes random and the components at their limits.
TEST(OlvKernels, MotionEdgesSimdEqualsScalar)
{
  std::mt19937 rng(9);
  OLV_MvEntry field[48];
  for (int iter = 0; iter < 20000; iter++) {
    const int spread = iter % 3 == 0 ? 65536 : 12;
    const int base = iter % 3 == 0 ? 0 : static_cast<int>(rng() % 200) - 100;
    for (auto &f : field) {
      const int x = base + static_cast<int>(rng() % spread) - spread / 2;
      const int y = base + static_cast<int>(rng() % spread) - spread / 2;
      f.mv = olv_mv(x, y);
      f.refIdx = rng() % 8 == 0 ? 255 : 0;
      for (auto &p : f.pad)
        p = static_cast<uint8_t>(rng());
    }
    // Runs of equal entries, as whole partitions have.
    if (iter % 2)
      for (int i = 1; i < 48; i++)
        if (rng() % 3)
          field[i].mv = field[i - 1].mv, field[i].refIdx = field[i - 1].refIdx;
    const bool internal = iter % 4 != 0;
    uint32_t v1, h1, v2, h2;
    OLV_MotionEdges_c(field + 16, field, field + 32, internal, &v1, &h1);
    OLV_MotionEdges_sse2(field + 16, field, field + 32, internal, &v2, &h2);
    ASSERT_EQ(v2, v1) << "field " << iter;
    ASSERT_EQ(h2, h1) << "field " << iter;
  }
}

// Reconstruction of a 4x4 block: the SSE2 form clips as the plain one, also for residuals
// at both ends of 16 bits and samples at 0 and 255.
TEST(OlvKernels, AddResidualSimdEqualsScalar)
{
  std::mt19937 rng(17);
  const int16_t edges[] = {-32768, -32767, -256, -255, -1, 0, 1, 255, 256, 32767};
  for (int iter = 0; iter < 5000; iter++) {
    int16_t res[16];
    uint8_t pred[4 * 24], a[4 * 20], b[4 * 20];
    for (auto &r : res)
      r = iter % 2 ? edges[rng() % 10] : static_cast<int16_t>(static_cast<int>(rng() % 600) - 300);
    for (auto &p : pred)
      p = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng());
    std::fill(std::begin(a), std::end(a), uint8_t{7});
    std::fill(std::begin(b), std::end(b), uint8_t{7});
    OLV_AddResidual4x4_c(res, pred + 1, 24, a + 2, 20);
    OLV_AddResidual4x4_sse2(res, pred + 1, 24, b + 2, 20);
    ASSERT_TRUE(std::equal(std::begin(a), std::end(a), std::begin(b))) << "block " << iter;
  }
}

// The chroma no-residual test from the samples gives what the residual form gives, both
// forms, at bounds on both sides of the block sums and with samples at 0 and 255.
TEST(OlvKernels, ChromaDifferencesBelowEqualsTheResidualTest)
{
  std::mt19937 rng(29);
  for (int iter = 0; iter < 20000; iter++) {
    uint8_t src[128], pred[128];
    const int spread = iter % 4 == 0 ? 256 : 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < 128; i++) {
      src[i] = static_cast<uint8_t>(iter % 8 == 1 ? (rng() & 1) * 255 : rng());
      const int p = src[i] + static_cast<int>(rng() % spread) - spread / 2;
      pred[i] = static_cast<uint8_t>(p < 0 ? 0 : (p > 255 ? 255 : p));
    }
    int16_t res[128];
    OLV_ChromaResidual8x8_c(src, pred, res);
    OLV_ChromaResidual8x8_c(src + 64, pred + 64, res + 64);
    const int m = static_cast<int>(rng() % 300) - 4;
    const bool want = OLV_ChromaBlocksBelow_c(res, m);
    ASSERT_EQ(OLV_ChromaDifferencesBelow_c(src, pred, m), want) << "case " << iter;
    ASSERT_EQ(OLV_ChromaDifferencesBelow_sse2(src, pred, m), want) << "case " << iter;
  }
}

// The chroma no-residual test: every block's sum of magnitudes below the bound, checked at
// bounds on both sides of the largest block sum and with 16-bit extremes.
TEST(OlvKernels, ChromaBlocksBelowSimdEqualsScalar)
{
  std::mt19937 rng(17);
  for (int iter = 0; iter < 3000; iter++) {
    int16_t res[128];
    const int range = 1 + static_cast<int>(rng() % (iter % 3 ? 64 : 512));
    for (auto &v : res)
      v = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
    if (iter % 13 == 0)
      res[rng() % 128] = iter & 1 ? 32767 : -32768;
    int most = 0;
    for (int b = 0; b < 8; b++) {
      int sum = 0;
      for (int i = 0; i < 16; i++)
        sum += std::abs(res[16 * b + i]);
      most = std::max(most, sum);
    }
    for (const int m : {0, 1, most, most + 1, static_cast<int>(rng() % 2000), 255})
      ASSERT_EQ(OLV_ChromaBlocksBelow_sse2(res, m), OLV_ChromaBlocksBelow_c(res, m))
          << "iteration " << iter << " bound " << m;
    EXPECT_TRUE(OLV_ChromaBlocksBelow_c(res, most + 1));
    EXPECT_FALSE(OLV_ChromaBlocksBelow_c(res, most));
  }
}

// The routine table of the prediction: copies and rounded-up averages of 4, 8 and 16
// columns into rows of 16, the same with and without SIMD.
TEST(OlvKernels, PredictionRoutineTable)
{
  std::mt19937 rng(3);
  std::vector<uint8_t> a(40 * 20), b(40 * 20);
  for (auto &v : a)
    v = static_cast<uint8_t>(rng());
  for (auto &v : b)
    v = static_cast<uint8_t>(rng());
  const bool saved = h264f_use_simd;
  for (const bool simd : {false, true}) {
    h264f_use_simd = simd;
    OLV_MbCtx ctx{};
    OLV_InitPredictionRoutines(&ctx);
    h264f_use_simd = saved;
    for (int k = 0; k < 3; k++) {
      const int w = 4 << k;
      uint8_t copied[256] = {}, averaged[256] = {};
      ctx.copy[k](a.data() + 3, copied, 40, 16);
      ctx.average[k](averaged, a.data() + 3, b.data() + 5, 40, 16);
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          const int want = (a[40 * y + 3 + x] + b[40 * y + 5 + x] + 1) >> 1;
          ASSERT_EQ(copied[16 * y + x], x < w ? a[40 * y + 3 + x] : 0) << w << " " << simd;
          ASSERT_EQ(averaged[16 * y + x], x < w ? want : 0) << w << " " << simd;
        }
    }
    for (int k = 0; k < 4; k++)
      EXPECT_NE(ctx.chromaPred[k], nullptr);
  }
}

// The residual with its zero-block mask, and the quantiser with its run-level lists and
// costs, over random blocks at every QP, both roundings and both first positions, with
// extreme coefficients included.
TEST(OlvKernels, ResidualMaskAndQuantiserSimdEqualScalar)
{
  std::mt19937 rng(5);
  std::vector<uint8_t> src(256), pred(256);
  OLV_ConstBlock block;
  OLV_Tables t;
  OLV_BuildTables(&block, &t);
  for (int iter = 0; iter < 300; iter++) {
    const int spread = 1 + static_cast<int>(rng() % 256);
    for (int i = 0; i < 256; i++) {
      src[i] = static_cast<uint8_t>(rng());
      pred[i] = static_cast<uint8_t>(
          std::clamp<int>(src[i] + static_cast<int>(rng() % spread) - spread / 2, 0, 255));
    }
    const int threshold = static_cast<int>(rng() % 300);
    int16_t r1[256], r2[256];
    EXPECT_EQ(OLV_LumaResidualZeroMask_sse2(src.data(), pred.data(), r1, threshold),
              OLV_LumaResidualZeroMask_c(src.data(), pred.data(), r2, threshold));
    EXPECT_EQ(0, std::memcmp(r1, r2, sizeof r1));
    OLV_ChromaResidual8x8_sse2(src.data() + 64, pred.data() + 64, r1);
    OLV_ChromaResidual8x8_c(src.data() + 64, pred.data() + 64, r2);
    EXPECT_EQ(0, std::memcmp(r1, r2, 64 * sizeof(int16_t)));
  }
  if (!__builtin_cpu_supports("ssse3"))
    GTEST_SKIP() << "no SSSE3 on this processor";
  for (int iter = 0; iter < 4000; iter++) {
    int16_t c1[16], c2[16];
    const int range = 1 << (rng() % 16);
    for (int i = 0; i < 16; i++) {
      c1[i] = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      if (rng() % 50 == 0)
        c1[i] = rng() % 2 ? int16_t{32767} : int16_t{-32768};
      if (rng() % 3 == 0)
        c1[i] = 0;
    }
    std::memcpy(c2, c1, sizeof c1);
    const int qp = static_cast<int>(rng() % 52), intra = static_cast<int>(rng() % 2);
    const int first = static_cast<int>(rng() % 2);
    uint8_t rl1[4 * 18], rl2[4 * 18], cost1 = 7, cost2 = 7;
    std::memset(rl1, 0xee, sizeof rl1);
    std::memset(rl2, 0xee, sizeof rl2);
    const int n1 =
        OLV_QuantizeBlock4x4_ssse3(qp / 6, qp % 6, intra, rl1, c1, t.quantMf[qp % 6],
                                   t.dequantV[qp % 6], t.zigzag, first, t.coeffCost, &cost1);
    const int n2 = OLV_QuantizeBlock4x4_c(qp / 6, qp % 6, intra, rl2, c2, t.quantMf[qp % 6],
                                          t.dequantV[qp % 6], t.zigzag, first, t.coeffCost, &cost2);
    ASSERT_EQ(n1, n2) << "iteration " << iter;
    EXPECT_EQ(0, std::memcmp(c1, c2, sizeof c1)) << "iteration " << iter;
    EXPECT_EQ(cost1, cost2);
    // The list up to and including its end record.
    const auto *l1 = reinterpret_cast<const OLV_RunLevel *>(rl1);
    const auto *l2 = reinterpret_cast<const OLV_RunLevel *>(rl2);
    for (int k = 0; k < 16; k++) {
      ASSERT_EQ(l1[k].level, l2[k].level) << "iteration " << iter << " record " << k;
      ASSERT_EQ(l1[k].run, l2[k].run);
      ASSERT_EQ(l1[k].sign, l2[k].sign);
      if (l1[k].level == 0)
        break;
    }
  }
}

} // namespace

namespace
{

// Random loop-filter records over a random 352x288 picture: the size-class instance, the
// generic filter and the plain kernels give the same planes; so do the half-sample planes
// of a size-class picture.
TEST(OlvKernels, SizedInstancesAndPlainKernelsAgree)
{
  const int mbw = 22, mbh = 18, W = 16 * mbw, H = 16 * mbh, S = W + 32, CS = W / 2 + 16;
  std::mt19937 rng(8);
  const size_t lumaSize = static_cast<size_t>(S) * (H + 32);
  const size_t chromaSize = static_cast<size_t>(CS) * (H / 2 + 16);
  std::vector<uint8_t> pic(lumaSize + 2 * chromaSize);
  for (auto &v : pic)
    v = static_cast<uint8_t>(128 + static_cast<int>(rng() % 40) - 20);
  std::vector<OLV_DeblockInfo> rec(static_cast<size_t>(mbw) * mbh);
  for (auto &r : rec) {
    for (auto &c : r.bsCodeVert)
      c = static_cast<uint8_t>(rng() % 3);
    for (auto &c : r.bsCodeHorz)
      c = static_cast<uint8_t>(rng() % 3);
    r.edgeMask = static_cast<uint32_t>(rng());
    r.filterOffsetA = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
    r.filterOffsetB = static_cast<int8_t>(2 * (static_cast<int>(rng() % 13) - 6));
    r.qpY = static_cast<uint8_t>(rng() % 52);
    r.qpYLeft = static_cast<uint8_t>(rng() % 52);
    r.qpYTop = static_cast<uint8_t>(rng() % 52);
    r.qpC = static_cast<uint8_t>(rng() % 40);
    r.qpCLeft = static_cast<uint8_t>(rng() % 40);
    r.qpCTop = static_cast<uint8_t>(rng() % 40);
  }
  auto run = [&](bool simd, bool sized) {
    std::vector<uint8_t> p = pic;
    const bool saved = h264f_use_simd;
    h264f_use_simd = simd;
    uint8_t *luma = p.data() + 16 * S + 16;
    uint8_t *cb = p.data() + lumaSize + 8 * CS + 8;
    uint8_t *cr = cb + chromaSize;
    if (sized)
      OLV_DeblockPictureSized(rec.data(), luma, cb, cr, S, CS, mbw, mbh, 4);
    else
      OLV_DeblockPicture(rec.data(), luma, cb, cr, S, CS, mbw, mbh);
    h264f_use_simd = saved;
    return p;
  };
  const std::vector<uint8_t> plain = run(false, false);
  EXPECT_NE(plain, pic);
  EXPECT_EQ(run(true, false), plain);
  EXPECT_EQ(run(true, true), plain);

  std::vector<uint8_t> h1(lumaSize), v1(lumaSize), h2(lumaSize), v2(lumaSize);
  const uint8_t *f = pic.data() + 16 * S + 16;
  OLV_BuildHalfSamplePlanes(f, h1.data() + 16 * S + 16, v1.data() + 16 * S + 16, W, H, S, 4);
  OLV_BuildHalfSamplePlanes_c(f, h2.data() + 16 * S + 16, v2.data() + 16 * S + 16, W, H, S);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(v1, v2);
}

} // namespace
