// Decodes an Annex-B H.264 file with the decoder core and writes every output picture,
// cropped, as raw I420. Exit status 0 when the whole stream decoded without error.
#include "h264f_decoder.h"

#include <cstdio>
#include <vector>

namespace
{

struct Output {
  FILE *file = nullptr;
  bool failed = false;
  long frames = 0;
};

void on_frame(void *context, const H264fFrameComplete *f)
{
  auto *out = static_cast<Output *>(context);
  if (!f->in_sync)
    out->failed = true;
  const int w = f->width - f->crop_left - f->crop_right;
  const int h = f->height - f->crop_top - f->crop_bottom;
  if (w <= 0 || h <= 0) {
    out->failed = true;
    return;
  }
  bool ok = true;
  for (int y = 0; y < h && ok; y++)
    ok = std::fwrite(f->y + (f->crop_top + y) * f->stride + f->crop_left, 1, w, out->file) ==
         static_cast<size_t>(w);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (const uint8_t *plane : {f->cb, f->cr})
    for (int y = 0; y < ch && ok; y++)
      ok = std::fwrite(plane + (f->crop_top / 2 + y) * f->chroma_stride + f->crop_left / 2, 1, cw,
                       out->file) == static_cast<size_t>(cw);
  if (!ok)
    out->failed = true;
  out->frames++;
}

int32_t on_error(void *, int32_t severity, const char *, int32_t, const char *message)
{
  std::fprintf(stderr, "h264dec-raw: %s (severity %d)\n", message, severity);
  return severity;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: h264dec-raw IN.264 OUT.yuv\n");
    return 2;
  }
  FILE *in = std::fopen(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "h264dec-raw: cannot open %s\n", argv[1]);
    return 2;
  }
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0)
    data.insert(data.end(), buf, buf + n);
  std::fclose(in);

  Output out;
  out.file = std::fopen(argv[2], "wb");
  if (!out.file) {
    std::fprintf(stderr, "h264dec-raw: cannot create %s\n", argv[2]);
    return 2;
  }
  H264fDecoderParams params = {};
  params.max_width = 1920;
  params.max_height = 1088;
  params.context = &out;
  params.report_error_cb = on_error;
  params.report_frame_complete_cb = on_frame;
  H264fDecoder *dec = rux_h264_dec_create(&params);
  if (!dec) {
    std::fclose(out.file);
    return 2;
  }
  // Split at start codes (00 00 01, with any number of leading zeros).
  bool failed = false;
  size_t i = 0;
  const size_t size = data.size();
  auto find_start = [&](size_t from) {
    for (size_t k = from; k + 2 < size; k++)
      if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
        return k;
    return size;
  };
  i = find_start(0);
  while (i < size) {
    const size_t begin = i + 3;
    size_t end = find_start(begin);
    const size_t next = end;
    while (end > begin && data[end - 1] == 0)
      end--;
    if (end > begin) {
      H264fNalUnit nal = {data.data() + begin, static_cast<int32_t>(end - begin)};
      int32_t ok = 1;
      if (!rux_h264_dec_decode_nal(dec, &nal, &ok))
        failed = true;
    }
    i = next;
  }
  rux_h264_dec_destroy(dec);
  if (std::fclose(out.file) != 0)
    failed = true;
  if (out.frames == 0)
    failed = true;
  return failed || out.failed ? 1 : 0;
}
