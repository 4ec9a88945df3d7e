// Encodes raw I420 frames with the encoder core into an Annex-B file and writes the
// encoder's own reconstruction of every coded picture beside it. Exit status: 0 done,
// 1 parameters refused by the encoder, 2 bad arguments or input.
#include "h264f_enc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Out {
  FILE *file = nullptr;
  bool failed = false;
  uint64_t bytes = 0;
  int last_lt_idx = 255;
};

void on_nal(const uint8_t *nal, uint32_t length, uint32_t lt_idx, uint32_t, uint32_t eop,
            void *context)
{
  auto *o = static_cast<Out *>(context);
  if (std::fwrite(nal, 1, length, o->file) != length)
    o->failed = true;
  o->bytes += length;
  if (eop)
    o->last_lt_idx = static_cast<int>(lt_idx);
}

int usage(const char *msg)
{
  std::fprintf(stderr,
               "h264enc-raw: %s\nusage: h264enc-raw [OPTIONS] IN.yuv WIDTH HEIGHT FPS KBPS "
               "OUT.264 RECON.yuv\n",
               msg);
  return 2;
}

bool parse_uint(const char *s, uint32_t *out)
{
  if (!s || !*s)
    return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || *end || v > 0xffffffffull || s[0] == '-')
    return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_int(const char *s, int32_t *out)
{
  if (!s || !*s)
    return false;
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno || *end || v < -2147483647ll || v > 2147483647ll)
    return false;
  *out = static_cast<int32_t>(v);
  return true;
}

} // namespace

int main(int argc, char **argv)
{
  rux_h264_enc_create_params cp;
  rux_h264_enc_exec_params ep;
  rux_h264_enc_default_create_params(&cp);
  rux_h264_enc_default_exec_params(&ep);
  uint32_t refs = 1, long_term_every = 0, super_p_every = 0, par_n = 0, par_d = 0;
  bool refs_given = false;
  std::vector<long> idr_at;
  std::vector<const char *> pos;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      pos.push_back(argv[i]);
      continue;
    }
    if (a == "--frame-skip") {
      ep.enable_frame_skip = 1;
      continue;
    }
    if (i + 1 >= argc)
      return usage(("missing value for " + a).c_str());
    const char *v = argv[++i];
    bool ok = true;
    if (a == "--qp")
      ok = parse_uint(v, &ep.qp) && ep.qp <= 51;
    else if (a == "--min-qp")
      ok = parse_uint(v, &ep.min_qp) && ep.min_qp <= 51;
    else if (a == "--max-qp")
      ok = parse_uint(v, &ep.max_qp) && ep.max_qp <= 51;
    else if (a == "--refs")
      ok = refs_given = parse_uint(v, &refs);
    else if (a == "--temporal-levels")
      ok = parse_uint(v, &cp.temporal_levels);
    else if (a == "--gop-size")
      ok = parse_uint(v, &ep.gop_size);
    else if (a == "--active-levels")
      ok = parse_int(v, &ep.active_temporal_levels);
    else if (a == "--slice-bytes")
      ok = parse_uint(v, &ep.max_bytes_per_packet);
    else if (a == "--intra-period")
      ok = parse_uint(v, &ep.intra_period);
    else if (a == "--long-term-every")
      ok = parse_uint(v, &long_term_every);
    else if (a == "--super-p-every")
      ok = parse_uint(v, &super_p_every);
    else if (a == "--level")
      ok = parse_uint(v, &cp.level);
    else if (a == "--par") {
      const char *colon = std::strchr(v, ':');
      ok = colon != nullptr;
      if (ok) {
        const std::string n(v, colon);
        ok = parse_uint(n.c_str(), &par_n) && parse_uint(colon + 1, &par_d) && par_n <= 65535 &&
             par_d <= 65535;
      }
    } else if (a == "--idr-at") {
      std::string list = v;
      size_t start = 0;
      while (ok && start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item =
            list.substr(start, comma == std::string::npos ? comma : comma - start);
        uint32_t n = 0;
        ok = parse_uint(item.c_str(), &n);
        idr_at.push_back(n);
        if (comma == std::string::npos)
          break;
        start = comma + 1;
      }
    } else
      return usage(("unknown option " + a).c_str());
    if (!ok)
      return usage(("bad value for " + a).c_str());
  }
  if (pos.size() != 7)
    return usage("expected 7 arguments");
  uint32_t width, height, fps, kbps;
  if (!parse_uint(pos[1], &width) || !parse_uint(pos[2], &height) || !parse_uint(pos[3], &fps) ||
      !parse_uint(pos[4], &kbps) || width == 0 || height == 0 || width > 8192 || height > 8192)
    return usage("bad size, rate or bit rate");
  cp.width = width;
  cp.height = height;
  cp.par_n = static_cast<uint16_t>(par_n);
  cp.par_d = static_cast<uint16_t>(par_d);
  if (!refs_given || refs == 0)
    refs = refs_given ? (cp.temporal_levels ? cp.temporal_levels : 1) : 1;
  cp.num_ref_frames = refs;
  ep.framerate = fps;
  ep.bitrate = kbps;

  FILE *in = std::fopen(pos[0], "rb");
  if (!in)
    return usage("cannot read the input");
  std::fseek(in, 0, SEEK_END);
  const long size = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  const size_t frame = static_cast<size_t>(width) * height + 2 * ((width / 2) * (height / 2));
  if (size <= 0 || static_cast<size_t>(size) % frame != 0) {
    std::fclose(in);
    return usage("the input is not a whole number of frames");
  }
  const long frames = static_cast<long>(static_cast<size_t>(size) / frame);
  Out out;
  out.file = std::fopen(pos[5], "wb");
  FILE *recon = std::fopen(pos[6], "wb");
  if (!out.file || !recon) {
    std::fclose(in);
    if (out.file)
      std::fclose(out.file);
    if (recon)
      std::fclose(recon);
    return usage("cannot write the outputs");
  }
  cp.context = &out;
  cp.nal_cb = on_nal;
  rux_h264_enc_handle *enc = rux_h264_enc_create(&cp);
  int rc = 0;
  long coded = 0, skipped = 0;
  if (!enc) {
    std::fprintf(stderr, "h264enc-raw: the encoder refused the parameters\n");
    rc = 1;
  }
  auto *input = static_cast<uint8_t *>(std::aligned_alloc(16, (frame + 15) / 16 * 16));
  std::vector<uint8_t> output(ep.output_size);
  std::vector<int32_t> ref_status(cp.num_ref_frames > 16 ? 16 : cp.num_ref_frames, 0);
  rux_h264_enc_vevo vevo = {};
  for (long f = 0; f < frames && rc == 0; f++) {
    if (std::fread(input, 1, frame, in) != frame) {
      rc = 2;
      break;
    }
    ep.input = input;
    ep.output = output.data();
    ep.intra = 0;
    for (long i : idr_at)
      if (i == f)
        ep.intra = 1;
    const bool lt = long_term_every && f > 0 && f % long_term_every == 0;
    const bool sp = super_p_every && f > 0 && f % super_p_every == 0;
    if (long_term_every || super_p_every) {
      vevo.long_term = lt;
      vevo.super_p = sp;
      vevo.ref_status = ref_status.data();
      ep.vevo = &vevo;
    }
    out.last_lt_idx = 255;
    const int32_t r = rux_h264_enc_execute(enc, &ep);
    if (r == 0) {
      std::fprintf(stderr, "h264enc-raw: the encoder refused frame %ld\n", f);
      rc = 1;
      break;
    }
    if (r & RUX_H264_ENC_SKIPPED) {
      skipped++;
      continue;
    }
    coded++;
    // The receiver acknowledges each long-term picture once it has been coded.
    if (out.last_lt_idx != 255 && out.last_lt_idx < static_cast<int>(ref_status.size()))
      ref_status[out.last_lt_idx] = 1;
    H264fPicture pic;
    int32_t w = 0, h = 0;
    if (!h264f_enc_last_picture(enc, &pic, &w, &h)) {
      rc = 1;
      break;
    }
    for (int y = 0; y < h; y++)
      std::fwrite(pic.y + y * pic.stride, 1, w, recon);
    for (const uint8_t *plane : {pic.cb, pic.cr})
      for (int y = 0; y < h / 2; y++)
        std::fwrite(plane + y * pic.chroma_stride, 1, w / 2, recon);
  }
  std::free(input);
  rux_h264_enc_destroy(enc);
  std::fclose(in);
  if (std::fclose(out.file) != 0 || out.failed || std::fclose(recon) != 0) {
    std::fprintf(stderr, "h264enc-raw: write failed\n");
    return 2;
  }
  std::printf("frames=%ld coded=%ld skipped=%ld bytes=%llu\n", frames, coded, skipped,
              static_cast<unsigned long long>(out.bytes));
  return rc;
}
