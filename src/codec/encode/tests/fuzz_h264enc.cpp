// Random frames and execute parameters taken from the input: the encoder never crashes,
// never writes past the buffer, and our decoder rebuilds the encoder's reconstruction.
#include "h264f_decoder.h"
#include "h264f_enc.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Hands out the input bytes front to back. Once they run out, the reads give 0, so a short input
// still yields a full set of parameters.
struct Reader {
  const uint8_t *p;
  size_t n;
  uint32_t u8() { return n ? (n--, *p++) : 0; }
  uint32_t u16() { return u8() | (u8() << 8); }
};

// Shared by both callbacks through their context pointers. The encoder appends to units and the
// decoder fills decoded; capacity has to be set before the first execute, because on_nal checks
// against it.
struct State {
  std::vector<uint8_t> decoded;
  std::vector<std::vector<uint8_t>> units;
  uint32_t capacity;
};

void on_nal(const uint8_t *nal, uint32_t length, uint32_t, uint32_t, uint32_t, void *context)
{
  auto *s = static_cast<State *>(context);
  if (length > s->capacity)
    std::abort();
  // Drops the four start-code bytes, since the decoder is handed bare NAL units. The copy is
  // needed because the units are decoded only after the encoder call has returned.
  s->units.emplace_back(nal + 4, nal + length);
}

void on_frame(void *context, const H264fFrameComplete *f)
{
  auto *s = static_cast<State *>(context);
  // Only the visible luma is kept, row by row without stride padding, so that it can be compared
  // directly with the encoder's picture.
  const int w = f->width - f->crop_right, h = f->height - f->crop_bottom;
  s->decoded.clear();
  for (int y = 0; y < h; y++)
    s->decoded.insert(s->decoded.end(), f->y + y * f->stride, f->y + y * f->stride + w);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Reader r = {data, size};
  State st;
  rux_h264_enc_create_params cp;
  rux_h264_enc_default_create_params(&cp);
  // Even sizes from 2 to 48, which stay inside the decoder's 64x64 limit. A byte of 25 gives 2 *
  // (1 + 1) = 4.
  cp.width = 2 * (1 + r.u8() % 24);
  cp.height = 2 * (1 + r.u8() % 24);
  cp.num_ref_frames = r.u8() % 5;
  cp.temporal_levels = r.u8() % 4;
  cp.context = &st;
  cp.nal_cb = on_nal;
  rux_h264_enc_handle *enc = rux_h264_enc_create(&cp);
  if (!enc)
    return 0;
  H264fDecoderParams dp = {};
  dp.max_width = 64;
  dp.max_height = 64;
  dp.context = &st;
  dp.report_frame_complete_cb = on_frame;
  H264fDecoder *dec = rux_h264_dec_create(&dp);
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_exec_params(&ep);
  // Between 256 and 2303 bytes. The vector has exactly this size, so a write past output_size also
  // leaves the allocation.
  ep.output_size = 256 + r.u16() % 2048;
  st.capacity = ep.output_size;
  std::vector<uint8_t> out(ep.output_size);
  ep.output = out.data();
  const size_t frame = size_t(cp.width) * cp.height * 3 / 2;
  // aligned_alloc wants a size that is a multiple of the alignment: a 2x2 frame of 6 bytes is
  // rounded up to 16.
  auto *input = static_cast<uint8_t *>(std::aligned_alloc(16, (frame + 15) / 16 * 16));
  int32_t status[16] = {};
  rux_h264_enc_vevo vevo = {};
  const int frames = 1 + static_cast<int>(r.u8() % 4);
  for (int f = 0; f < frames; f++) {
    ep.intra = static_cast<int32_t>(r.u8() % 4 == 0);
    // The three QP values run to 63, beyond the H.264 maximum of 51, and min_qp may exceed max_qp.
    ep.qp = r.u8() % 64;
    ep.min_qp = r.u8() % 64;
    ep.max_qp = r.u8() % 64;
    ep.bitrate = r.u16();
    ep.framerate = r.u8();
    ep.gop_size = r.u8() % 9;
    ep.enable_frame_skip = static_cast<int32_t>(r.u8() % 2);
    ep.max_bytes_per_packet = r.u16() % 1500;
    const uint32_t v = r.u8();
    vevo.super_p = v & 1;
    vevo.long_term = (v >> 1) & 1;
    // Maps each byte to -1, 0 or 1: lost, unknown or acknowledged.
    for (int32_t &s : status)
      s = static_cast<int32_t>(r.u8() % 3) - 1;
    vevo.ref_status = status;
    ep.vevo = (v >> 2) & 1 ? &vevo : nullptr;
    // Sample values from the input, repeated.
    for (size_t i = 0; i < frame; i++)
      input[i] = size ? data[(i * 7 + f * 13) % size] : 0;
    ep.input = input;
    st.units.clear();
    const int32_t res = rux_h264_enc_execute(enc, &ep);
    // With a result other than 1 the units are not decoded, and the next round clears them.
    if (res != 1)
      continue;
    // Emptied first, so that a decoder that reports no picture fails the comparison instead of
    // matching the previous frame.
    st.decoded.clear();
    for (std::vector<uint8_t> &u : st.units) {
      H264fNalUnit nal = {u.data(), static_cast<int32_t>(u.size())};
      int32_t ok = 0;
      rux_h264_dec_decode_nal(dec, &nal, &ok);
    }
    H264fPicture pic;
    int32_t w, h;
    if (!h264f_enc_last_picture(enc, &pic, &w, &h))
      std::abort();
    std::vector<uint8_t> recon;
    for (int y = 0; y < h; y++)
      recon.insert(recon.end(), pic.y + y * pic.stride, pic.y + y * pic.stride + w);
    // The decoder completes the picture with its last macroblock.
    if (st.decoded != recon)
      std::abort();
  }
  std::free(input);
  rux_h264_dec_destroy(dec);
  rux_h264_enc_destroy(enc);
  return 0;
}
