// The encoder's streams and reconstructions for a fixed set of inputs, sizes and rates,
// hashed and compared with hashes recorded from a known-good build: speed work on the
// kernels must not change one output bit, on either the SIMD or the scalar path.
#include "h264f_enc.h"
#include "kez_stream_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using kez_test::Fnv;
using kez_test::make_moving_picture;

namespace
{

// The context is the hash itself. Bytes are added in the order of delivery, start codes included,
// so a reordered unit changes the result too.
void on_nal(const uint8_t *nal, uint32_t length, uint32_t, uint32_t, uint32_t, void *context)
{
  static_cast<Fnv *>(context)->add(nal, length);
}

// One encoder setup with its two expected hashes. kbps matters for the rows with qp 52, and 0 in
// slice_bytes keeps the default packet size.
struct Case {
  int w, h, frames;
  uint32_t qp; // 52: rate control
  uint32_t kbps;
  uint32_t refs, levels, intra_period, slice_bytes;
  uint64_t stream, recon;
};

// Stream and reconstruction hashes of one case on the current path.
void run(const Case &c, uint64_t *stream, uint64_t *recon)
{
  Fnv s, r;
  rux_h264_enc_create_params cp;
  rux_h264_enc_default_create_params(&cp);
  cp.width = uint32_t(c.w);
  cp.height = uint32_t(c.h);
  cp.num_ref_frames = c.refs;
  cp.temporal_levels = c.levels;
  cp.context = &s;
  cp.nal_cb = on_nal;
  rux_h264_enc_handle *enc = rux_h264_enc_create(&cp);
  // A failed ASSERT leaves only this function. The caller's hashes then stay 0 and its own
  // comparisons fail as well.
  ASSERT_NE(enc, nullptr);
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_exec_params(&ep);
  std::vector<uint8_t> out(ep.output_size);
  ep.output = out.data();
  ep.qp = c.qp;
  ep.bitrate = c.kbps;
  ep.min_qp = 12;
  ep.max_qp = 51;
  ep.gop_size = c.levels > 1 ? 2 : 1;
  ep.intra_period = c.intra_period;
  if (c.slice_bytes)
    ep.max_bytes_per_packet = c.slice_bytes;
  const size_t bytes = size_t(c.w) * c.h * 3 / 2;
  uint8_t *frame = static_cast<uint8_t *>(std::aligned_alloc(16, (bytes + 15) / 16 * 16));
  for (int f = 0; f < c.frames; f++) {
    make_moving_picture(frame, c.w, c.h, f, 1000u);
    ep.input = frame;
    // The result is a set of bits, so only the taken bit is tested. Each frame has to be taken, or
    // the hashes would cover fewer pictures than the recorded ones.
    EXPECT_EQ(rux_h264_enc_execute(enc, &ep) & RUX_H264_ENC_TAKEN, RUX_H264_ENC_TAKEN);
    H264fPicture pic;
    int32_t w = 0, h = 0;
    ASSERT_EQ(h264f_enc_last_picture(enc, &pic, &w, &h), 1);
    // Rows are added at their visible width, which keeps stride padding out of the hash. The
    // order, luma first and then Cb and Cr rows in turn, is part of the recorded values.
    for (int y = 0; y < h; y++)
      r.add(pic.y + y * pic.stride, size_t(w));
    for (int y = 0; y < h / 2; y++) {
      r.add(pic.cb + y * pic.chroma_stride, size_t(w / 2));
      r.add(pic.cr + y * pic.chroma_stride, size_t(w / 2));
    }
  }
  std::free(frame);
  rux_h264_enc_destroy(enc);
  *stream = s.h;
  *recon = r.h;
}

TEST(EncoderStreamHash, OutputIsUnchangedOnBothPaths)
{
  const Case cases[] = {
      {176, 144, 10, 52, 256, 1, 1, 0, 0, 0xa38f6c0db60ecd51, 0x7241ded257b7d9c3},
      {352, 288, 6, 28, 0, 1, 1, 0, 0, 0x83396e12e1aa2f7f, 0x0a297b065ba1101a},
      {200, 120, 7, 40, 0, 1, 1, 3, 0, 0xb13023420de90fe9, 0xd70f10873609b31e},
      {96, 80, 5, 12, 0, 2, 2, 0, 0, 0x26be4da5f66d39eb, 0xb4aa4b4261d49c38},
      {320, 240, 6, 52, 96, 1, 1, 0, 300, 0x4e86aae65200682e, 0xe9600eca31110a3e},
      {640, 360, 4, 52, 1500, 1, 1, 0, 0, 0x75396f0c4171528c, 0xd0f0fbff38dc62db},
  };
  // The switch is global, so it is put back at the end; otherwise later tests in the same process
  // would run on the scalar path.
  const bool saved = h264f_use_simd;
  for (const Case &c : cases) {
    for (bool simd : {true, false}) {
      // Set before run creates the encoder, so that one path serves its whole life. Both paths are
      // held to the same recorded hash.
      h264f_use_simd = simd;
      uint64_t stream = 0, recon = 0;
      run(c, &stream, &recon);
      // On a mismatch the message prints the new hash in hex, in the form the table uses.
      EXPECT_EQ(stream, c.stream) << c.w << "x" << c.h << " qp " << c.qp << " simd " << simd
                                  << std::hex << ": stream 0x" << stream;
      EXPECT_EQ(recon, c.recon) << c.w << "x" << c.h << " qp " << c.qp << " simd " << simd
                                << std::hex << ": recon 0x" << recon;
    }
  }
  h264f_use_simd = saved;
}

} // namespace
