// Encodes packed I420 pictures with the H.263 encoder through its codec object, writing the
// coded pictures one after the other and the reconstruction of every coded picture.
// Exit status: 0 done; 1 the encoder returned an error for some picture (the tool goes on);
// 2 bad arguments, an unreadable or unwritable file, or input that is not whole pictures.
#include "h263codec.h"
#include "h263enc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace kez_h263;

namespace
{

int usage()
{
  std::fprintf(stderr, "usage: h263enc-raw [--plustype] [--qp N] [--min-q N] [--max-q N] "
                       "[--intra-period N] [--intra-at I[,J...]] [--target-mpi N]\n"
                       "                   IN.yuv WIDTH HEIGHT FPS KBPS OUT.263 RECON.yuv\n");
  return 2;
}

bool number(const char *s, long lo, long hi, long *out)
{
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!s[0] || *end || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

} // namespace

int main(int argc, char **argv)
{
  bool plustype = false;
  long qp = 0, min_q = -1, max_q = -1, intra_period = -1, target_mpi = 1;
  std::set<long> intra_at;
  std::vector<const char *> pos;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&](long lo, long hi, long *out) {
      return i + 1 < argc && number(argv[++i], lo, hi, out);
    };
    if (a == "--plustype") {
      plustype = true;
    } else if (a == "--qp") {
      if (!value(1, 31, &qp))
        return usage();
    } else if (a == "--min-q") {
      if (!value(1, 31, &min_q))
        return usage();
    } else if (a == "--max-q") {
      if (!value(1, 31, &max_q))
        return usage();
    } else if (a == "--intra-period") {
      if (!value(0, 1L << 30, &intra_period))
        return usage();
    } else if (a == "--target-mpi") {
      if (!value(1, 4, &target_mpi))
        return usage();
    } else if (a == "--intra-at") {
      if (i + 1 >= argc)
        return usage();
      std::string list = argv[++i];
      size_t start = 0;
      while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma - start);
        long v;
        if (!number(item.c_str(), 0, 1L << 30, &v))
          return usage();
        intra_at.insert(v);
        if (comma == std::string::npos)
          break;
        start = comma + 1;
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return usage();
    } else {
      pos.push_back(argv[i]);
    }
  }
  long width, height, fps, kbps;
  if (pos.size() != 7 || !number(pos[1], 16, 4096, &width) || !number(pos[2], 16, 4096, &height) ||
      !number(pos[3], 1, 1000, &fps) || !number(pos[4], 1, 1000000, &kbps))
    return usage();
  FILE *in = std::fopen(pos[0], "rb");
  if (!in) {
    std::fprintf(stderr, "h263enc-raw: cannot open %s\n", pos[0]);
    return 2;
  }
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
  const size_t picture = luma + 2 * chroma;
  std::fseek(in, 0, SEEK_END);
  const long total = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  if (total < 0 || static_cast<size_t>(total) % picture != 0) {
    std::fprintf(stderr, "h263enc-raw: %s is not a whole number of %ldx%ld pictures\n", pos[0],
                 width, height);
    std::fclose(in);
    return 2;
  }
  FILE *out = std::fopen(pos[5], "wb");
  FILE *recon = out ? std::fopen(pos[6], "wb") : nullptr;
  if (!out || !recon) {
    std::fprintf(stderr, "h263enc-raw: cannot create %s\n", out ? pos[6] : pos[5]);
    if (out)
      std::fclose(out);
    std::fclose(in);
    return 2;
  }
  H263EncoderInstance *enc = h263enc_create(plustype);
  if (!enc) {
    std::fprintf(stderr, "h263enc-raw: cannot create the encoder\n");
    std::fclose(in);
    std::fclose(out);
    std::fclose(recon);
    return 2;
  }
  h263enc_dynamic_params p = h263enc_initial_params();
  p.bits_per_picture = static_cast<int32_t>(kbps * 1000 / fps);
  p.target_mpi = static_cast<int32_t>(target_mpi);
  if (qp) {
    p.ratecontrol_mode = 0;
    p.fixed_quant = static_cast<int32_t>(qp);
  }
  if (min_q > 0)
    p.min_q = static_cast<int32_t>(min_q);
  if (max_q > 0)
    p.max_q = static_cast<int32_t>(max_q);
  h263enc_set_params(enc, &p);
  h263enc_restart(enc);
  std::vector<uint8_t> buf(picture);
  long frames = 0, coded = 0, skipped = 0, bytes_total = 0, since_restart = 0;
  bool failed = false, write_failed = false;
  while (std::fread(buf.data(), 1, picture, in) == picture) {
    if (intra_at.count(frames) ||
        (intra_period >= 0 && frames > 0 && since_restart > intra_period)) {
      h263enc_restart(enc);
      since_restart = 0;
    }
    uint8_t *bits = nullptr;
    int n = 0;
    const int r = h263enc_encode(enc, static_cast<int>(width), static_cast<int>(height), buf.data(),
                                 buf.data() + luma, buf.data() + luma + chroma, &bits, &n);
    if (r != 0) {
      std::fprintf(stderr, "h263enc-raw: picture %ld: %s (%d)\n", frames, h263enc_error_name(r), r);
      failed = true;
    } else if (n == 0) {
      skipped++;
    } else {
      if (std::fwrite(bits, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
        write_failed = true;
      uint8_t *rec = nullptr;
      int rw = 0, rh = 0;
      if (h263enc_get_reconstruction(enc, &rec, &rw, &rh) == 0) {
        const size_t rn = static_cast<size_t>(rw) * rh + 2 * static_cast<size_t>(rw / 2) * (rh / 2);
        if (std::fwrite(rec, 1, rn, recon) != rn)
          write_failed = true;
        std::free(rec);
      }
      coded++;
      since_restart++;
      bytes_total += n;
    }
    std::free(bits);
    frames++;
  }
  const bool read_error = std::ferror(in);
  h263codec_delete(enc);
  std::fclose(in);
  if (std::fclose(out) != 0 || std::fclose(recon) != 0 || write_failed || read_error) {
    std::fprintf(stderr, "h263enc-raw: cannot write the output\n");
    return 2;
  }
  std::printf("frames=%ld coded=%ld skipped=%ld bytes=%ld\n", frames, coded, skipped, bytes_total);
  return failed ? 1 : 0;
}
