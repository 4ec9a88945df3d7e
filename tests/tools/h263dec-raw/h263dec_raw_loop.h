// The decode loop of h263dec-raw: every picture of a raw H.263 / H.263-1998 stream through
// the algorithm-instance layer, as the codec object drives it. Tests that decode many
// streams run it in their own process, which saves a process start per stream.
#pragma once

#include "alg.h"
#include "h263dec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kez_h263
{

// Offsets of the picture start codes in a raw stream.
inline std::vector<size_t> h263dec_raw_starts(const std::vector<uint8_t> &data)
{
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < data.size(); i++)
    if (data[i] == 0 && data[i + 1] == 0 && (data[i + 2] & 0xFC) == 0x80)
      starts.push_back(i);
  return starts;
}

// The decoder the tool uses: up to 1280x768, two pictures, its usual flags.
inline alg_handle h263dec_raw_create()
{
  h263dec_create_params params = {};
  params.max_width = 1280;
  params.max_height = 768;
  params.pictures = 2;
  params.flags = 0x137;
  return ALG_create(&H263DEC_FXNS, 0, &params);
}

struct H263RawCounts {
  long pictures = 0, written = 0, damaged = 0;
};

// Decodes the pictures that start at starts; on_error(index, result) for a non-zero result,
// on_picture(status) for each picture there is to write. Resets and deletes h.
template <class OnError, class OnPicture>
H263RawCounts h263dec_raw_decode(alg_handle h, const std::vector<uint8_t> &data,
                                 const std::vector<size_t> &starts, OnError on_error,
                                 OnPicture on_picture)
{
  H263RawCounts c;
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    h263dec_input input = {data.data() + begin, static_cast<int32_t>(end - begin)};
    h263dec_status st = {};
    ALG_activate(h);
    ALG_control(h, H263_CMD_SET_INPUT, &input);
    const int r = ALG_control(h, H263_CMD_PROCESS, nullptr);
    const int s = ALG_control(h, H263_CMD_GET_STATUS, &st);
    ALG_deactivate(h);
    c.pictures++;
    if (r != 0) {
      c.damaged++;
      on_error(c.pictures - 1, r);
    }
    if (s == 0 && r != H263_DEC_ERR_SIZE && r != H263_DEC_ERR_NO_PICTURE) {
      on_picture(st);
      c.written++;
    }
  }
  ALG_activate(h);
  ALG_control(h, H263_CMD_RESET, nullptr);
  ALG_deactivate(h);
  ALG_delete(h);
  return c;
}

// A whole stream decoded into memory as the tool writes it: tight I420 of each picture.
struct H263RawPictures : H263RawCounts {
  std::vector<uint8_t> yuv;
};

inline H263RawPictures h263dec_raw_decode_all(const std::vector<uint8_t> &data)
{
  H263RawPictures d;
  const std::vector<size_t> starts = h263dec_raw_starts(data);
  const alg_handle h = starts.empty() ? 0 : h263dec_raw_create();
  if (!h)
    return d;
  auto plane = [&d](const uint8_t *p, int stride, int w, int rows) {
    for (int y = 0; y < rows; y++)
      d.yuv.insert(d.yuv.end(), p + static_cast<ptrdiff_t>(y) * stride,
                   p + static_cast<ptrdiff_t>(y) * stride + w);
  };
  static_cast<H263RawCounts &>(d) = h263dec_raw_decode(
      h, data, starts, [](long, int) {},
      [&](const h263dec_status &st) {
        plane(st.y, st.luma_stride, st.width, st.height);
        plane(st.u, st.chroma_stride, (st.width + 1) / 2, (st.height + 1) / 2);
        plane(st.v, st.chroma_stride, (st.width + 1) / 2, (st.height + 1) / 2);
      });
  return d;
}

} // namespace kez_h263
