#include "h264f_dpb.h"
#include "h264f_mb.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace
{

// A reference laid out as the buffer lays out its frame stores, each plane alone in an
// allocation of its exact size: under the sanitizer build a read beyond a plane fails.
struct Reference {
  std::vector<uint8_t> y, cb, cr;
  H264fFrameStore store{};

  Reference(const H264fPicture &layout, uint32_t seed)
      : y(static_cast<size_t>(layout.cb - layout.y)),
        cb(static_cast<size_t>(layout.cr - layout.cb)), cr(cb.size())
  {
    std::mt19937 rng(seed);
    for (auto *plane : {&y, &cb, &cr})
      for (auto &v : *plane)
        v = static_cast<uint8_t>(rng());
    store.picture = layout;
    store.picture.y = y.data();
    store.picture.cb = cb.data();
    store.picture.cr = cr.data();
    store.is_reference = 1;
  }
};

struct Prediction {
  std::vector<uint8_t> y, cb, cr;
};

// Inter macroblock (mb_x, mb_y) of a 2x2-macroblock picture, no residual, every partition
// with vector (mx, my) before the decoder's clamp.
Prediction predict(const Reference &ref, int mb_type, int mb_x, int mb_y, int mx, int my, bool simd)
{
  constexpr int kMbs = 2, kSize = 16 * kMbs;
  H264fDpb dpb{};
  dpb.max_width = kSize;
  dpb.max_height = kSize;
  std::vector<uint8_t> memory(h264f_frame_store_bytes(kSize, kSize) * H264F_MAX_STORES);
  dpb.frame_memory = memory.data();
  H264fErrorReport report{};
  EXPECT_EQ(h264f_com_dpb_init(&dpb, 1, kSize, kSize, 16, &report), 1);
  H264fPicture picture = dpb.stores[1].picture;
  h264f_com_dpb_picture_skip_padding(&picture);

  std::vector<H264fMotion> motion(16 * kMbs * kMbs);
  std::vector<uint8_t> luma_counts(16 * kMbs * kMbs), chroma_counts(8 * kMbs * kMbs);
  std::vector<uint8_t> intra_modes(16 * kMbs * kMbs);
  std::vector<H264fMbInfo> info(kMbs * kMbs);
  H264fFrameStore *const list[1] = {const_cast<H264fFrameStore *>(&ref.store)};
  h264f_slice_context v{};
  v.picture = picture;
  v.intra_modes = intra_modes.data();
  v.motion = motion.data();
  v.luma_counts = luma_counts.data();
  v.chroma_counts = chroma_counts.data();
  v.mb_info = info.data();
  v.width_in_mbs = kMbs;
  v.height_in_mbs = kMbs;
  v.num_ref_idx_active = 1;
  v.ref_list = list;

  H264fMbContext mc{};
  const int addr = mb_y * kMbs + mb_x;
  h264f_dec_mb_position_xy(&v, &mc, addr, mb_x, mb_y, 0);
  mc.mb_type = mb_type;
  mc.all_8x8 = mb_type == H264F_MB_P8x8;
  mc.qp = 26;
  for (int i = 0; i < 16; i++)
    motion[16 * addr + i] = {static_cast<int16_t>(my), static_cast<int16_t>(mx), 0};
  uint8_t nothing[8] = {};
  h264f_bitreader br;
  h264f_bitreader_init(&br, nothing, sizeof nothing);
  const bool was = h264f_use_simd;
  h264f_use_simd = simd;
  EXPECT_EQ(h264f_dec_mb_reconstruct(&v, &mc, &br), 0);
  h264f_use_simd = was;

  Prediction out;
  for (int r = 0; r < 16; r++) {
    const uint8_t *row = picture.y + (16 * mb_y + r) * picture.stride + 16 * mb_x;
    out.y.insert(out.y.end(), row, row + 16);
  }
  for (int r = 0; r < 8; r++) {
    const int off = (8 * mb_y + r) * picture.chroma_stride + 8 * mb_x;
    out.cb.insert(out.cb.end(), picture.cb + off, picture.cb + off + 8);
    out.cr.insert(out.cr.end(), picture.cr + off, picture.cr + off + 8);
  }
  return out;
}

} // namespace

// The corner macroblocks with vectors at the clamp limits (and beyond them, clamped there),
// at every fraction the limit leaves: everything the prediction reads lies inside the
// reference's padded planes, in the vector kernels as in the scalar ones, with the same
// bytes from both.
TEST(InterPrediction, VectorsAtTheClampLimitReadInsideTheFrameStore)
{
  constexpr int kSize = 32;
  H264fDpb dpb{};
  dpb.max_width = kSize;
  dpb.max_height = kSize;
  std::vector<uint8_t> memory(h264f_frame_store_bytes(kSize, kSize) * H264F_MAX_STORES);
  dpb.frame_memory = memory.data();
  H264fErrorReport report{};
  ASSERT_EQ(h264f_com_dpb_init(&dpb, 1, kSize, kSize, 16, &report), 1);
  const Reference ref(dpb.stores[0].picture, 7);

  // Limits of the last macroblock: 29 samples right and down; of the first: 30 left and up.
  const int high = (16 + 13) * 4, low = -30 * 4;
  for (int type : {H264F_MB_P16x16, H264F_MB_P8x16, H264F_MB_P8x8})
    for (int dy = -1; dy < 4; dy++)
      for (int dx = -1; dx < 4; dx++) {
        // d = -1: a vector 40 quarter samples beyond the limit.
        const int ox = dx < 0 ? 40 : -dx, oy = dy < 0 ? 40 : -dy;
        const Prediction br_simd = predict(ref, type, 1, 1, high + ox, high + oy, true);
        const Prediction br_c = predict(ref, type, 1, 1, high + ox, high + oy, false);
        ASSERT_EQ(br_simd.y, br_c.y) << "type " << type << " offset " << dx << "," << dy;
        ASSERT_EQ(br_simd.cb, br_c.cb);
        ASSERT_EQ(br_simd.cr, br_c.cr);
        const Prediction tl_simd = predict(ref, type, 0, 0, low - ox, low - oy, true);
        const Prediction tl_c = predict(ref, type, 0, 0, low - ox, low - oy, false);
        ASSERT_EQ(tl_simd.y, tl_c.y) << "type " << type << " offset " << dx << "," << dy;
        ASSERT_EQ(tl_simd.cb, tl_c.cb);
        ASSERT_EQ(tl_simd.cr, tl_c.cr);
      }
}
