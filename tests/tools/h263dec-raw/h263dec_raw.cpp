// Decodes a raw H.263 / H.263-1998 elementary stream with the decoder core, driven through the
// algorithm-instance layer as the codec object does, and writes every available picture as
// tight I420 of its coded size. Exit status: 0 all pictures decoded cleanly, 1 some picture
// had a non-zero result, 2 the input cannot be read or holds no picture start code.
#include "h263dec_raw_loop.h"

#include <cstdio>
#include <vector>

using namespace kez_h263;

namespace
{

bool write_plane(FILE *f, const uint8_t *p, int stride, int w, int h)
{
  for (int y = 0; y < h; y++)
    if (std::fwrite(p + static_cast<ptrdiff_t>(y) * stride, 1, static_cast<size_t>(w), f) !=
        static_cast<size_t>(w))
      return false;
  return true;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: h263dec-raw IN.263 OUT.yuv\n");
    return 2;
  }
  FILE *in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "h263dec-raw: cannot open %s\n", argv[1]);
    return 2;
  }
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    data.insert(data.end(), buf, buf + n);
  const bool read_error = std::ferror(in);
  std::fclose(in);
  if (read_error) {
    std::fprintf(stderr, "h263dec-raw: cannot read %s\n", argv[1]);
    return 2;
  }
  const std::vector<size_t> starts = h263dec_raw_starts(data);
  if (starts.empty()) {
    std::fprintf(stderr, "h263dec-raw: no picture start code in %s\n", argv[1]);
    return 2;
  }
  FILE *out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "h263dec-raw: cannot create %s\n", argv[2]);
    return 2;
  }
  const alg_handle h = h263dec_raw_create();
  if (!h) {
    std::fprintf(stderr, "h263dec-raw: cannot create the decoder\n");
    std::fclose(out);
    return 2;
  }
  bool write_failed = false;
  const H263RawCounts c = h263dec_raw_decode(
      h, data, starts,
      [](long picture, int r) {
        std::fprintf(stderr, "h263dec-raw: picture %ld: error %d\n", picture, r);
      },
      [&](const h263dec_status &st) {
        const int cw = (st.width + 1) / 2, ch = (st.height + 1) / 2;
        if (!write_plane(out, st.y, st.luma_stride, st.width, st.height) ||
            !write_plane(out, st.u, st.chroma_stride, cw, ch) ||
            !write_plane(out, st.v, st.chroma_stride, cw, ch))
          write_failed = true;
      });
  if (std::fclose(out) != 0 || write_failed) {
    std::fprintf(stderr, "h263dec-raw: cannot write %s\n", argv[2]);
    return 2;
  }
  std::printf("pictures=%ld written=%ld damaged=%ld\n", c.pictures, c.written, c.damaged);
  return c.damaged ? 1 : 0;
}
