// The Olvara Video encoder's streams and reconstructions for a fixed set of inputs, sizes and
// settings, hashed and compared with hashes recorded from a known-good build: reworking the
// encoder must not change one output bit, on either the SIMD or the scalar path.
#include "h264f_common.h"
#include "kez_stream_hash.h"
#include "olv_enc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using kez_test::Fnv;

namespace
{

// The context is the Fnv that run() keeps on its stack. Hashing the last flag after the bytes
// means a moved picture boundary changes the hash even when the bytes agree. Reducing it to 0 or 1
// makes all nonzero values equal.
void on_nal(const uint8_t *data, uint32_t length, int last, void *context)
{
  auto *s = static_cast<Fnv *>(context);
  s->add(data, length);
  const uint8_t flag = last ? 1 : 0;
  s->add(&flag, 1);
}

std::vector<uint8_t> make_frame(int w, int h, int f)
{
  std::vector<uint8_t> d(size_t(w) * h * 3 / 2);
  kez_test::make_moving_picture(d.data(), w, h, f, 2000u);
  return d;
}

using Params = H264BPENC_OLV_Params;

struct Case {
  const char *what;
  int w, h, frames;
  // Applied on top of the default parameters, so a case lists only what it changes.
  void (*set)(Params &);
  int key_frame_at;   // a key-frame request on this picture; -1 none
  int rate_change_at; // the bit rate set to a third through command 4 here; -1 none
  uint64_t stream, recon;
};

// Stream and reconstruction hashes of one case on the current path.
void run(const Case &c, uint64_t *stream, uint64_t *recon)
{
  Fnv s, r;
  Params p = H264BPENC_OLV_default_params(uint16_t(c.w), uint16_t(c.h));
  // Runs before the callback and its context are filled in, so a case cannot displace the hashing.
  c.set(p);
  p.nalCallback = on_nal;
  p.nalContext = &s;
  IALG_MemRec rec[3]{};
  // A failed ASSERT returns from run() with the outputs unwritten; they stay 0 in the caller,
  // whose hash comparison then fails too.
  ASSERT_EQ(H264BPENC_OLV_alloc(reinterpret_cast<const IALG_Params *>(&p), nullptr, rec), 3);
  for (auto &m : rec) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128.
    const size_t bytes = (m.size + 63) / 64 * 64;
    m.base = std::aligned_alloc(64, bytes);
    // Clearing the memory keeps leftover heap contents from influencing the hashes.
    std::memset(m.base, 0, bytes);
  }
  // The first record holds the instance, so its address serves as the handle, and the function
  // table is attached before init.
  auto handle = static_cast<IALG_Handle>(rec[0].base);
  handle->fxns = &H264BPENC_OLV_IALG.ialg;
  ASSERT_EQ(H264BPENC_OLV_init(handle, rec, nullptr, reinterpret_cast<const IALG_Params *>(&p)), 0);
  std::vector<uint8_t> out(p.outBufSize + 16);
  for (int f = 0; f < c.frames; f++) {
    if (f == c.rate_change_at) {
      // p still holds the case's other settings, so only the bit rate changes. The change takes
      // effect before picture f is encoded.
      p.bitrate = uint16_t(p.bitrate / 3);
      ASSERT_EQ(H264BPENC_OLV_control(handle, H264BPENC_OLV_CMD_SET_PARAMS, &p), 0);
    }
    const std::vector<uint8_t> frame = make_frame(c.w, c.h, f);
    const size_t luma = size_t(c.w) * c.h;
    // The planes lie back to back: for 176x144, luma takes 25344 bytes, the second plane starts
    // there and the third at 31680.
    const H264BPENC_OLV_InArgs in{frame.data(), frame.data() + luma, frame.data() + luma * 5 / 4};
    EXPECT_EQ(H264BPENC_OLV_process(handle, &in, out.data(), f == c.key_frame_at ? 1 : 0), 0);
    H264BPENC_OLV_Status st{};
    H264BPENC_OLV_control(handle, H264BPENC_OLV_CMD_GET_STATUS, &st);
    const uint8_t skipped = st.skipped ? 1 : 0;
    // The flag is hashed for every picture, so skipping a different one shows up although a
    // skipped picture adds no samples.
    r.add(&skipped, 1);
    if (skipped)
      continue;
    // Goes row by row over the visible width, which keeps stride padding out of the hash.
    for (int y = 0; y < c.h; y++)
      r.add(st.reconY + size_t(y) * st.lumaStride, size_t(c.w));
    const int cs = st.lumaStride / 2;
    for (const uint8_t *plane : {st.reconU, st.reconV})
      for (int y = 0; y < c.h / 2; y++)
        r.add(plane + size_t(y) * cs, size_t(c.w / 2));
  }
  IALG_MemRec back[3];
  EXPECT_EQ(H264BPENC_OLV_free(handle, back), 3);
  // The buffers are released through rec, which kept the addresses allocated above, and not
  // through the records returned in back.
  for (auto &m : rec)
    std::free(m.base);
  *stream = s.h;
  *recon = r.h;
}

TEST(OlvEncoderStreamHash, OutputIsUnchangedOnBothPaths)
{
  const Case cases[] = {
      {"QCIF, the element's defaults", 176, 144, 10, [](Params &) {}, -1, -1, 0x45a69fd8b74e7229,
       0x1f272490191dff42},
      {"CIF, 256 kbit/s, intra period 4, no skipping, a key-frame request", 352, 288, 8,
       [](Params &p) {
         // The requested key frame on picture 5 falls between multiples of the period of 4.
         p.bitrate = 256;
         p.intraPeriod = 4;
         p.skipFrames = 0;
       },
       5, -1, 0x0eac94fa0d7a0efd, 0x707a1f0471e15033},
      {"QVGA, fixed QPs, 400-byte slices, constrained intra prediction", 320, 240, 6,
       [](Params &p) {
         p.mbRateControlEnable = 0;
         p.frameQpEnable = 1;
         p.qi = 28;
         p.qpP = 31;
         p.maxSliceBytes = 400;
         p.constrainedIntraPred = 1;
         p.skipFrames = 0;
       },
       -1, -1, 0x3a24382541861cd3, 0xd1ec5bef38025e01},
      {"200x120, 96 kbit/s, filter offsets, chroma QP offset, NAL units without start codes", 200,
       120, 8,
       [](Params &p) {
         // Neither 200 nor 120 is a multiple of 16, so this case also covers partial macroblocks
         // at the right and bottom edges.
         p.bitrate = 96;
         p.filterOffsetA = 4;
         p.filterOffsetB = -4;
         p.chromaQpIndexOffset = 3;
         p.byteStream = 0;
         p.skipFrames = 0;
       },
       -1, -1, 0xac89f152b33b06ce, 0xe95417bf6ef36974},
      {"640x360, 1200 kbit/s then 400, 20-macroblock slices, no deblocking", 640, 360, 6,
       [](Params &p) {
         p.bitrate = 1200;
         // A row has 640 / 16 = 40 macroblocks, so each slice covers half a row. Pictures 0 to 2
         // run at 1200 and the rest at 1200 / 3 = 400.
         p.mbsPerSlice = 20;
         p.maxSliceBytes = 0;
         p.disableDeblockingIdc = 1;
         p.skipFrames = 0;
       },
       -1, 3, 0xc3ebeeba925c9438, 0x773455a322b7a773},
  };
  // The switch is global to the process. An ASSERT inside run() leaves only run(), so the restore
  // after the loops is still reached and later tests see the old value.
  const bool saved = h264f_use_simd;
  for (const Case &c : cases) {
    for (bool simd : {true, false}) {
      // Set before run() creates its encoder, so each path starts with a fresh instance. Both must
      // match the same recorded pair.
      h264f_use_simd = simd;
      uint64_t stream = 0, recon = 0;
      run(c, &stream, &recon);
      // The message prints the hash obtained in hex, in the form the case table uses.
      EXPECT_EQ(stream, c.stream) << c.what << ", simd " << simd << std::hex << ": stream 0x"
                                  << stream;
      EXPECT_EQ(recon, c.recon) << c.what << ", simd " << simd << std::hex << ": recon 0x" << recon;
    }
  }
  h264f_use_simd = saved;
}

} // namespace
