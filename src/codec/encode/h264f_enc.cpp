// Encoder interface and the frame driver: frame type, reference choice, the macroblock
// loop with slices cut by rollback, deblocking and marking.
#include "h264f_deblock.h"
#include "h264f_enc.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace
{

enum FrameKind { kSkip, kIdr, kP };

// Reports through the record in the state; line is the caller's, so that the message points at the
// place of failure.
int32_t report(H264fEncState *st, int code, int severity, int line)
{
  return h264f_report_error(&st->report, H264F_ENC_SOURCE, line, code, severity);
}

// Returns zeroed memory, aligned to 16 bytes and with 64 spare bytes past the last element, or
// null. No constructors run, so it suits plain data, and the result is released with
// h264f_aligned_free.
template <typename T> T *alloc_array(size_t n)
{
  void *p = h264f_aligned_alloc(16, n * sizeof(T) + 64);
  if (p)
    std::memset(p, 0, n * sizeof(T) + 64);
  return static_cast<T *>(p);
}

// Also clears up after a create that stopped halfway: the state was zeroed at the start, so what
// was not obtained is null. The state was built by placement new, hence the explicit destructor
// call before its memory goes.
void free_state(H264fEncState *st)
{
  if (!st)
    return;
  h264f_aligned_free(st->frame_memory);
  h264f_aligned_free(st->luma_counts);
  h264f_aligned_free(st->chroma_counts);
  h264f_aligned_free(st->intra4x4_modes);
  h264f_aligned_free(st->mb_types);
  h264f_aligned_free(st->motion_cur);
  h264f_aligned_free(st->motion_prev);
  // The vector arrays keep 16 spare bytes in front.
  for (int16_t *p : {st->mv_x_cur, st->mv_y_cur, st->mv_x_prev, st->mv_y_prev})
    if (p)
      h264f_aligned_free(p - 8);
  h264f_aligned_free(st->mb_info);
  h264f_aligned_free(st->mb);
  h264f_aligned_free(st->ft.rc.mb_qp);
  h264f_aligned_free(st->ft.rc.mb_bits);
  st->~H264fEncState();
  h264f_aligned_free(st);
}

// Levels are given as ten times their number, 31 for level 3.1. Create replaces a value that is
// not listed by 40.
bool level_ok(uint32_t level)
{
  static const uint8_t kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  for (uint8_t l : kLevels)
    if (l == level)
      return true;
  return false;
}

// Ends the NAL unit in the writer, hands it to the callback and starts the next one at the
// beginning of the same output buffer. The callback therefore has to use or copy the bytes before
// it returns. A length of zero is reported and nothing is delivered; eop is 1 for the last slice
// of a picture.
void deliver(H264fEncState *st, uint32_t lt_idx, uint32_t frame_num, uint32_t eop)
{
  const uint32_t len = h264f_bw_finish(&st->bw);
  if (len == 0)
    report(st, RUX_H264_UNEXPECTED_EOS, 1, __LINE__);
  else
    st->nal_cb(st->bw.output, len, lt_idx, frame_num, eop, st->context);
  h264f_bw_start(&st->bw, st->bw.output, st->bw.capacity);
}

// Decides whether the picture is skipped, IDR or P and gives its temporal level. It changes the
// counters and the pattern, so each call counts as a picture, except the call that execute repeats
// with intra set to turn a P picture into an IDR.
FrameKind frame_type(H264fEncState *st, const rux_h264_enc_exec_params *p, bool intra, int *level)
{
  H264fEncFrameType &ft = st->ft;
  const int gop = p->gop_size < 1 ? 1 : (p->gop_size > 255 ? 255 : static_cast<int>(p->gop_size));
  if (ft.skip_count > 0 && p->enable_frame_skip) {
    ft.skip_count--;
    return kSkip;
  }
  FrameKind kind;
  // An IDR sets the count to 1 and each following picture adds one, so with intra_period 30 the
  // thirtieth picture after an IDR is the next IDR. Zero turns the period off.
  if ((p->intra_period > 0 && static_cast<uint32_t>(ft.frames_since_idr) >= p->intra_period) ||
      intra) {
    ft.frames_since_idr = 1;
    h264f_enc_pattern_restart(&ft.pattern, ft.temporal_levels, gop);
    *level = 0;
    kind = kIdr;
  } else {
    if (ft.frames_since_idr < 0x7fffffff)
      ft.frames_since_idr++;
    // A changed GOP size restarts the pattern, and this picture becomes its level 0.
    if (ft.pattern.period[0] == gop) {
      *level = h264f_enc_pattern_next(&ft.pattern);
    } else {
      h264f_enc_pattern_restart(&ft.pattern, ft.temporal_levels, gop);
      *level = 0;
    }
    kind = kP;
  }
  // A negative setting turns this off. With 2, levels 0 and 1 are coded and higher ones are
  // skipped, though the pattern and the IDR count have already moved on.
  if (p->active_temporal_levels >= 0 && *level >= p->active_temporal_levels)
    return kSkip;
  return kind;
}

// Reads planar 4:2:0 input without gaps between lines or planes: at 352x288, Cb begins at byte
// 101376 and Cr at 126720. In src_c, each 16-byte row holds eight Cb samples followed by eight Cr
// samples.
void copy_source(const H264fEncState *st, const uint8_t *input, int mb_x, int mb_y, H264fEncMb *mb)
{
  const int w = st->width, h = st->height;
  const int cw = w / 2, ch = h / 2;
  const uint8_t *cb = input + static_cast<size_t>(w) * h;
  const uint8_t *cr = cb + static_cast<size_t>(cw) * ch;
  const int px = 16 * mb_x, py = 16 * mb_y, cx = 8 * mb_x, cy = 8 * mb_y;
  // The source lines of the next four macroblocks are fetched while these are coded.
  if ((px & 63) == 0 && px + 80 <= w)
    for (int y = 0; y < 16 && py + y < h; y++)
      __builtin_prefetch(input + static_cast<size_t>(py + y) * w + px + 64);
  if ((cx & 63) == 0 && cx + 72 <= cw)
    for (int y = 0; y < 8 && cy + y < ch; y++) {
      __builtin_prefetch(cb + static_cast<size_t>(cy + y) * cw + cx + 64);
      __builtin_prefetch(cr + static_cast<size_t>(cy + y) * cw + cx + 64);
    }
  // Width and height are even, so a macroblock whose luma lies inside the picture has its chroma
  // inside as well.
  if (px + 16 <= w && py + 16 <= h) {
    const uint8_t *row = input + static_cast<size_t>(py) * w + px;
    for (int y = 0; y < 16; y++, row += w)
      std::memcpy(mb->src_y + 16 * y, row, 16);
    const size_t at = static_cast<size_t>(cy) * cw + cx;
    const uint8_t *u = cb + at, *v = cr + at;
    for (int y = 0; y < 8; y++, u += cw, v += cw) {
      std::memcpy(mb->src_c + 16 * y, u, 8);
      std::memcpy(mb->src_c + 16 * y + 8, v, 8);
    }
    return;
  }
  // Edge macroblocks repeat the last column and line.
  for (int y = 0; y < 16; y++) {
    const int sy = py + y < h ? py + y : h - 1;
    const uint8_t *row = input + static_cast<size_t>(sy) * w;
    for (int x = 0; x < 16; x++)
      mb->src_y[16 * y + x] = row[px + x < w ? px + x : w - 1];
  }
  for (int y = 0; y < 8; y++) {
    const int sy = cy + y < ch ? cy + y : ch - 1;
    for (int comp = 0; comp < 2; comp++) {
      const uint8_t *row = (comp ? cr : cb) + static_cast<size_t>(sy) * cw;
      uint8_t *dst = mb->src_c + 16 * y + 8 * comp;
      for (int x = 0; x < 8; x++)
        dst[x] = row[cx + x < cw ? cx + x : cw - 1];
    }
  }
}

// The reference area of the next four macroblocks, where their search and skip test read
// (padded form); once per 64-byte line.
void prefetch_reference(const H264fPicture *ref, int px, int py)
{
  // The planes here start at the corner of their padding, so the padding is added to both
  // coordinates. The 64 looks four macroblocks ahead.
  const int x = px + H264F_LUMA_PAD + 64;
  if ((px & 63) != 0 || x + 16 > ref->stride)
    return;
  for (int y = -4; y < 20; y++)
    __builtin_prefetch(ref->y + static_cast<ptrdiff_t>(py + H264F_LUMA_PAD + y) * ref->stride + x);
  const int c = x / 2;
  for (int y = -2; y < 10; y++) {
    const ptrdiff_t row =
        static_cast<ptrdiff_t>(py / 2 + H264F_CHROMA_PAD + y) * ref->chroma_stride;
    __builtin_prefetch(ref->cb + row + c);
    __builtin_prefetch(ref->cr + row + c);
  }
}

struct Slice {
  int first_mb;
  // Bits written since the slice was opened, header included. A skip run still waiting in skip_run
  // is not counted.
  uint64_t bits;
  // Value of bits after the last accepted macroblock, to which a rollback returns.
  uint64_t accepted_bits;
  // Skipped macroblocks whose run length is not written yet. The next coded macroblock, the end of
  // the slice or the end of the picture writes it.
  uint32_t skip_run;
  // Accepted macroblocks. While it is zero the slice cannot be closed, which keeps empty slices
  // from being sent.
  int mbs;
};

// The header carries last_qp as the slice QP, from which the first coded macroblock's QP is
// predicted. The checkpoint comes after the header, so a rollback drops macroblock data but keeps
// the header.
void open_slice(H264fEncState *st, Slice *s, int first_mb, bool idr)
{
  H264fEncSliceHeader sh;
  sh.idr = idr;
  sh.first_mb = first_mb;
  sh.frame_num = st->frame_num;
  sh.slice_qp = st->last_qp;
  sh.temporal_level = st->temporal_level;
  sh.info = st->cur_info;
  sh.reorder = st->reorder;
  s->first_mb = first_mb;
  s->bits = static_cast<uint64_t>(h264f_enc_write_slice_header(&st->bw, &st->seq, &sh));
  s->accepted_bits = s->bits;
  s->skip_run = 0;
  s->mbs = 0;
  h264f_bw_checkpoint(&st->bw);
}

// Clears what a rejected attempt left in the arrays that neighbours are read from: intra modes go
// back to 2, motion to zero with reference -1, and coefficient counts to 0. The reconstruction is
// not cleared, since the next attempt overwrites it.
void reset_mb(H264fEncState *st, int addr, int type)
{
  if (type >= H264F_MB_I4x4) {
    std::memset(st->intra4x4_modes + 16 * addr, 2, 16);
  } else {
    for (int i = 0; i < 16; i++)
      st->motion_cur[16 * addr + i] = {0, 0, -1};
    st->mv_x_cur[addr] = st->mv_y_cur[addr] = 0;
  }
  std::memset(st->luma_counts + 16 * addr, 0, 16);
  std::memset(st->chroma_counts + 8 * addr, 0, 8);
}

void store_recon(H264fEncState *st, const H264fEncMb *mb)
{
  // Strides and rows in locals: the byte stores may alias the picture record, which
  // would otherwise be read again after every row.
  const H264fPicture &pic = st->cur_pic;
  const ptrdiff_t ls = pic.stride, cs = pic.chroma_stride;
  uint8_t *y = pic.y + 16 * mb->mb_y * ls + 16 * mb->mb_x;
  uint8_t *cb = pic.cb + 8 * mb->mb_y * cs + 8 * mb->mb_x;
  uint8_t *cr = pic.cr + 8 * mb->mb_y * cs + 8 * mb->mb_x;
  const uint8_t *ry = mb->rec_y, *rc = mb->rec_c;
  for (int r = 0; r < 16; r++)
    std::memcpy(y + r * ls, ry + 16 * r, 16);
  for (int r = 0; r < 8; r++) {
    std::memcpy(cb + r * cs, rc + 16 * r, 8);
    std::memcpy(cr + r * cs, rc + 16 * r + 8, 8);
  }
}

// Leaves the record of an accepted macroblock for the deblocking filter and for the macroblocks to
// its right and below, whose skip_state depends on it.
void fill_mb_info(H264fEncState *st, const H264fEncMb *mb, int ref_store)
{
  const int addr = mb->mb_addr, w = st->width_in_mbs;
  H264fMbInfo &mi = st->mb_info[addr];
  const int type = mb->mb_type;
  mi.mb_type = type;
  mi.alpha_offset = 0;
  mi.beta_offset = 0;
  mi.qp = st->last_qp;
  // 255 stands for no reference store, as in an intra macroblock.
  std::memset(mi.ref_store, type >= H264F_MB_I4x4 ? 255 : ref_store, 4);
  uint32_t f = mb->flags | H264F_MB_DONE;
  if (type == H264F_MB_P_SKIP) {
    const H264fMotion *m = st->motion_cur + 16 * addr;
    // A skipped macroblock is quiet when its left and upper neighbours are skipped too and their
    // vectors differ from its own by at most 3 quarter samples in each direction. State 3 keeps
    // bit 0 set, so the test of a neighbour accepts both 1 and 3.
    bool quiet = false;
    if ((mb->flags & H264F_MB_A) && (mb->flags & H264F_MB_B)) {
      const H264fMbInfo &l = st->mb_info[addr - 1], &t = st->mb_info[addr - w];
      auto close = [&](const H264fMotion &o) {
        const int dx = o.mv_x - m[0].mv_x, dy = o.mv_y - m[0].mv_y;
        return dx > -4 && dx < 4 && dy > -4 && dy < 4;
      };
      quiet = (l.skip_state & 1) && (t.skip_state & 1) && close(m[-16]) && close(m[-16 * w]);
    }
    mi.skip_state = quiet ? 3 : 1;
    mi.coded_blocks = 0;
  } else {
    mi.skip_state = 0;
    if (type >= H264F_MB_I4x4)
      f |= H264F_MB_INTRA;
    mi.coded_blocks = mb->luma_nz;
  }
  // From here the flags tell the position in the picture, whatever slice the neighbour is in. The
  // quiet test above needs the earlier values, so this has to come after it.
  f &= ~(H264F_MB_A | H264F_MB_B);
  if (mb->mb_x > 0)
    f |= H264F_MB_A;
  if (mb->mb_y > 0)
    f |= H264F_MB_B;
  mi.flags = f;
}

// Sends the NAL units of one picture in order: repeated markings, parameter sets for an IDR, then
// slices. Afterwards it filters the reconstruction and marks it as a reference. The number of
// skipped macroblocks goes back through static_mbs for the rate control.
void code_picture(H264fEncState *st, const rux_h264_enc_exec_params *p, bool idr, int *static_mbs)
{
  *static_mbs = 0;
  const rux_h264_enc_vevo *vevo = p->vevo;
  // Long-term markings still unacknowledged according to ref_status are sent again, each in an SEI
  // of its own, before the slices.
  if (!idr && vevo && vevo->ref_status) {
    H264fEncFrameInfo *pending[H264F_MAX_REF_LIST];
    const int n = h264f_enc_unacked_long_term(st->ref_list, st->ref_users, st->ref_count,
                                              vevo->ref_status, st->seq.num_ref_frames, pending);
    for (int k = 0; k < n; k++) {
      h264f_enc_write_marking_sei(&st->bw, pending[k]);
      deliver(st, 0, 0, 0);
    }
  }
  st->cur_info->frame_num = st->frame_num;
  st->cur_info->is_idr = idr ? 1 : 0;
  if (idr) {
    H264fEncSeqParams &s = st->seq;
    // The ids start at 255, so the first IDR gets 0 for all three. Each IDR takes new ids: a slice
    // whose parameter sets were lost then names sets the receiver does not have instead of being
    // read with older ones, and two IDR pictures in a row differ in idr_pic_id.
    s.seq_parameter_set_id = static_cast<uint8_t>((s.seq_parameter_set_id + 1) % 32);
    s.pic_parameter_set_id = static_cast<uint8_t>((s.pic_parameter_set_id + 1) % 256);
    s.idr_pic_id = static_cast<uint8_t>((s.idr_pic_id + 1) % 2);
    s.pic_init_qp = 30;
    h264f_enc_write_sps(&st->bw, &s);
    deliver(st, 0, 0, 0);
    h264f_enc_write_pps(&st->bw, &s);
    deliver(st, 0, 0, 0);
    st->last_qp = 30;
    if (st->mark_long_term) {
      st->cur_info->mmco[0] = {6, 0, 0};
      st->cur_info->mmco[1] = {0, 0, 0};
    }
  }
  const int w = st->width_in_mbs, h = st->height_in_mbs, total = w * h;
  const uint32_t lt = st->lt_idx, fn = static_cast<uint32_t>(st->frame_num);
  // Bits allowed in a slice, with 64 kept in reserve: 1344 bytes give 10752 - 64 = 10688. A limit
  // of 0 puts each macroblock in a slice of its own, because the header alone exceeds it.
  const uint64_t limit = p->max_bytes_per_packet >= 8 ? 8ull * p->max_bytes_per_packet - 64 : 0;
  const uint32_t capacity = st->bw.capacity;
  const bool ssse3 = st->cpu.ssse3 != 0;
  const int ref_store = st->ref_store ? static_cast<int>(st->ref_store - st->dpb.stores) : 255;
  H264fEncPicContext ctx = {st->cur_pic, st->intra4x4_modes, &st->ref, h};
  H264fEncMbMv mvs = {st->mv_x_cur, st->mv_y_cur};
  H264fEncMb *mb = st->mb;
  Slice s;
  open_slice(st, &s, 0, idr);
  uint32_t prev_bits = 0;
  const int ls = st->cur_pic.stride, cs = st->cur_pic.chroma_stride;
  // addr moves on only when a macroblock is accepted.
  for (int addr = 0; addr < total;) {
    const int mb_x = addr % w, mb_y = addr / w;
    copy_source(st, p->input, mb_x, mb_y, mb);
    if (!idr && st->ref.ref_picture) {
      prefetch_reference(st->ref.ref_picture, 16 * mb_x, 16 * mb_y);
      // The previous picture's vectors below, candidates of the search.
      if (addr + w + 4 < total) {
        const H264fMotion *below = st->motion_prev + 16 * (addr + w + 4);
        __builtin_prefetch(below);
        __builtin_prefetch(below + 8);
      }
    }
    // QP added by failed attempts at this macroblock. It survives the opening of a new slice.
    int bump = 0;
    // One pass is one attempt. A macroblock is tried again when its coefficients are out of range,
    // when the slice is full, or when it does not fit the buffer even alone. Each retry must first
    // undo what the attempt changed, because mode decision and prediction read the same arrays.
    for (;;) {
      std::memset(mb->code_block, 1, 16);
      int qp = h264f_enc_rc_mb_qp(&st->ft, st->last_qp, prev_bits, addr) + bump;
      if (qp > 51)
        qp = 51;
      H264fMotion *cur = st->motion_cur + 16 * addr;
      const H264fMotion *prev = st->motion_prev + 16 * addr;
      if (ssse3)
        h264f_enc_mode_decision_ssse3(ls, cs, qp, 16 * mb_x, 16 * mb_y, 8 * mb_x, 8 * mb_y, w, h,
                                      idr, &ctx, mb, mb_y, mb_x, s.first_mb, cur, prev, mvs);
      else
        h264f_enc_mode_decision_sse2(ls, cs, qp, 16 * mb_x, 16 * mb_y, 8 * mb_x, 8 * mb_y, w, h,
                                     idr, &ctx, mb, mb_y, mb_x, s.first_mb, cur, prev, mvs);
      if (mb->mb_type != H264F_MB_P_SKIP) {
        if (ssse3)
          h264f_enc_transform_mb_ssse3(&ctx, mb, idr);
        else
          h264f_enc_transform_mb_sse2(&ctx, mb, idr);
        // Six QP steps double the quantiser step, which halves the levels. The rise stops at 51:
        // from 48 it is 3. At 51 the macroblock is kept as it is.
        if (mb->out_of_range && qp < 51) {
          reset_mb(st, addr, mb->mb_type);
          bump += 51 - qp < 6 ? 51 - qp : 6;
          continue;
        }
      }
      const int type = mb->mb_type;
      store_recon(st, mb);
      st->mb_types[addr] = type;
      // The run and the QP before this macroblock is written; both are changed below and needed
      // for a rollback.
      const uint32_t saved_run = s.skip_run;
      const uint8_t saved_qp = st->last_qp;
      uint32_t pending_bits = 0;
      // A skipped macroblock writes no bits of its own; it lengthens the run. pending_bits is what
      // the run would cost if the slice ended here, for instance 5 bits for a run of 3.
      if (type == H264F_MB_P_SKIP) {
        for (int i = 0; i < 16; i++)
          cur[i] = mb->skip_motion;
        mvs.x[addr] = mb->skip_motion.mv_x;
        mvs.y[addr] = mb->skip_motion.mv_y;
        (*static_mbs)++;
        s.skip_run++;
        // No coded macroblock follows to carry the run, so it is written now.
        if (addr == total - 1) {
          s.bits += static_cast<uint64_t>(h264f_bw_ue(&st->bw, s.skip_run));
          s.skip_run = 0;
        } else {
          pending_bits = static_cast<uint32_t>(h264f_ue_len(s.skip_run));
        }
      } else {
        int bits = h264f_enc_write_mb_header(&st->bw, mb, st->intra4x4_modes, s.skip_run, idr,
                                             &st->last_qp);
        bits += h264f_enc_write_luma(&st->bw, mb, st->luma_counts, w);
        bits += h264f_enc_write_chroma(&st->bw, mb, st->chroma_counts, w);
        s.bits += static_cast<uint64_t>(bits);
        s.skip_run = 0;
      }
      const bool too_big = h264f_bw_size_if_finished(&st->bw, pending_bits) > capacity;
      // The macroblock is taken back and the slice closed before it, with the run of skipped
      // macroblocks that preceded it. The same address then opens a new slice and is decided
      // afresh, since its neighbours in the old slice no longer count for prediction.
      if ((s.bits > limit || too_big) && s.mbs > 0) {
        h264f_bw_rollback(&st->bw);
        s.bits = s.accepted_bits;
        s.skip_run = saved_run;
        if (type == H264F_MB_P_SKIP)
          (*static_mbs)--;
        if (s.skip_run > 0)
          h264f_bw_ue(&st->bw, s.skip_run);
        deliver(st, lt, fn, 0);
        reset_mb(st, addr, type);
        // last_qp may already be that of the rejected attempt. That does no harm here, because the
        // new header carries the same value.
        open_slice(st, &s, addr, idr);
        continue;
      }
      if (too_big && qp < 51) {
        // Alone in its slice and still too large for the caller's buffer: coarser. The
        // slice header stays, so the QP prediction goes back to what it carries.
        h264f_bw_rollback(&st->bw);
        st->last_qp = saved_qp;
        s.bits = s.accepted_bits;
        s.skip_run = saved_run;
        if (type == H264F_MB_P_SKIP)
          (*static_mbs)--;
        reset_mb(st, addr, type);
        bump += 51 - qp < 6 ? 51 - qp : 6;
        continue;
      }
      break;
    }
    // Accepted: later rollbacks return to this point.
    h264f_bw_checkpoint(&st->bw);
    // Bits of this macroblock, which the rate control gets when it chooses the next QP.
    prev_bits = static_cast<uint32_t>(s.bits - s.accepted_bits);
    s.accepted_bits = s.bits;
    s.mbs++;
    fill_mb_info(st, mb, ref_store);
    addr++;
  }
  deliver(st, lt, fn, 1);
  // Filtering waits until the whole picture is coded, because intra prediction works from
  // unfiltered samples. It comes before marking, so that later pictures refer to the filtered
  // ones, as in a decoder.
  if (ssse3)
    h264f_deblock_frame_ssse3(&st->cur_pic, st->mb_info, st->motion_cur, h, w, st->picture_format);
  else
    h264f_deblock_frame_sse2(&st->cur_pic, st->mb_info, st->motion_cur, h, w, st->picture_format);
  h264f_enc_mark(&st->dpb, st->cur_info, st->frame_num, st->temporal_level);
}

} // namespace

void rux_h264_enc_default_create_params(rux_h264_enc_create_params *p)
{
  if (!p)
    return;
  *p = {};
  p->width = 352;
  p->height = 288;
  p->num_ref_frames = 1;
  p->temporal_levels = 1;
  p->level = 40;
}

void rux_h264_enc_default_exec_params(rux_h264_enc_exec_params *p)
{
  if (!p)
    return;
  *p = {};
  p->min_qp = 23;
  p->max_qp = 43;
  p->qp = 52;
  p->bitrate = 768;
  p->framerate = 30;
  p->gop_size = 1;
  // -1 codes every temporal level.
  p->active_temporal_levels = -1;
  p->max_bytes_per_packet = 1344;
  p->output_size = 1728;
}

// Returns null on failure, with everything obtained so far released. Until the state exists,
// errors go through a temporary report with the caller's callback.
rux_h264_enc_handle *rux_h264_enc_create(const rux_h264_enc_create_params *cp)
{
  if (!cp)
    return nullptr;
  H264fErrorReport early = {0, cp->report_error_cb, cp->context};
  // Odd sizes are refused because the 4:2:0 chroma planes have half the width and height.
  if (cp->width == 0 || cp->height == 0 || (cp->width & 1) || (cp->height & 1) ||
      cp->width > H264F_ENC_MAX_SIZE || cp->height > H264F_ENC_MAX_SIZE) {
    h264f_report_error(&early, H264F_ENC_SOURCE, __LINE__, RUX_H264_UNSUPPORTED_RESOLUTION, 2);
    return nullptr;
  }
  auto *handle =
      static_cast<rux_h264_enc_handle *>(h264f_aligned_alloc(16, sizeof(rux_h264_enc_handle)));
  void *mem = h264f_aligned_alloc(16, sizeof(H264fEncState));
  if (!handle || !mem) {
    h264f_aligned_free(handle);
    h264f_aligned_free(mem);
    h264f_report_error(&early, H264F_ENC_SOURCE, __LINE__, RUX_H264_ALLOCATION_ERROR, 2);
    return nullptr;
  }
  std::memset(mem, 0, sizeof(H264fEncState));
  H264fEncState *st = new (mem) H264fEncState;
  // Zeroed again after construction, so that fields start at zero whatever the constructor gave
  // them. free_state relies on the null pointers.
  std::memset(static_cast<void *>(st), 0, sizeof(H264fEncState));
  handle->state = st;
  handle->context = cp->context;
  handle->report_error_cb = cp->report_error_cb;
  handle->nal_cb = cp->nal_cb;
  st->context = cp->context;
  st->report_error_cb = cp->report_error_cb;
  st->nal_cb = cp->nal_cb;
  st->report = {0, cp->report_error_cb, cp->context};
  h264f_detect_cpu_features(&st->cpu);

  st->width = static_cast<int32_t>(cp->width);
  st->height = static_cast<int32_t>(cp->height);
  const int nrf = cp->num_ref_frames < 1 ? 1 : (cp->num_ref_frames > 16 ? 16 : cp->num_ref_frames);
  H264fEncSeqParams &seq = st->seq;
  seq.num_ref_frames = static_cast<uint8_t>(nrf);
  // One step before 0: the first IDR adds one to each id before using it.
  seq.seq_parameter_set_id = seq.pic_parameter_set_id = seq.idr_pic_id = 255;
  seq.pic_init_qp = 30;
  seq.sar_width = cp->par_n;
  seq.sar_height = cp->par_d;
  // Rounded up to whole macroblocks, and the surplus is signalled as cropping: 1080 lines become
  // 1088 with crop_bottom 8.
  st->padded_width = (st->width + 15) / 16 * 16;
  st->padded_height = (st->height + 15) / 16 * 16;
  seq.crop_right = static_cast<uint8_t>(st->padded_width - st->width);
  seq.crop_bottom = static_cast<uint8_t>(st->padded_height - st->height);
  seq.level_idc = static_cast<uint8_t>(level_ok(cp->level) ? cp->level : 40);
  st->width_in_mbs = seq.width_mbs = st->padded_width / 16;
  st->height_in_mbs = seq.height_mbs = st->padded_height / 16;
  st->picture_format = h264f_picture_format(st->padded_width, st->padded_height);
  const int mbs = st->width_in_mbs * st->height_in_mbs;

  bool ok = true;
  const size_t store = h264f_frame_store_bytes(st->padded_width, st->padded_height);
  // One store more than the references, for the picture being coded.
  st->frame_memory = static_cast<uint8_t *>(h264f_aligned_alloc(64, store * (nrf + 1)));
  ok = ok && st->frame_memory;
  if (ok) {
    std::memset(st->frame_memory, 0, store * (nrf + 1));
    st->dpb.frame_memory = st->frame_memory;
    st->dpb.max_width = st->padded_width;
    st->dpb.max_height = st->padded_height;
    ok = h264f_com_dpb_init(&st->dpb, nrf, st->padded_width, st->padded_height, 32768,
                            &st->report) != 0;
    for (int i = 0; i < H264F_MAX_STORES; i++) {
      st->frame_info[i] = {};
      st->frame_info[i].lt_idx = -1;
      // The record lives in the same state as the buffer. Execute finds it again through the
      // store's user pointer.
      st->dpb.stores[i].user = &st->frame_info[i];
    }
  }
  h264f_enc_pattern_restart(&st->ft.pattern, static_cast<int>(cp->temporal_levels), 1);
  st->ft.temporal_levels = st->ft.pattern.levels;
  st->luma_counts = alloc_array<uint8_t>(16 * static_cast<size_t>(mbs));
  st->chroma_counts = alloc_array<uint8_t>(8 * static_cast<size_t>(mbs));
  st->intra4x4_modes = alloc_array<uint8_t>(16 * static_cast<size_t>(mbs));
  st->mb_types = alloc_array<int32_t>(static_cast<size_t>(mbs));
  st->motion_cur = alloc_array<H264fMotion>(16 * static_cast<size_t>(mbs));
  st->motion_prev = alloc_array<H264fMotion>(16 * static_cast<size_t>(mbs));
  for (int16_t **p : {&st->mv_x_cur, &st->mv_y_cur, &st->mv_x_prev, &st->mv_y_prev}) {
    // Eight spare elements lie before element 0 and eight after the last. Eight 16-bit values are
    // 16 bytes, so the shifted pointer keeps its alignment. free_state has to take the shift back.
    int16_t *a = alloc_array<int16_t>(static_cast<size_t>(mbs) + 16);
    *p = a ? a + 8 : nullptr;
    ok = ok && a;
  }
  st->mb_info = alloc_array<H264fMbInfo>(static_cast<size_t>(mbs));
  st->mb = alloc_array<H264fEncMb>(1);
  st->ft.rc.mb_qp = alloc_array<uint8_t>(static_cast<size_t>(mbs));
  st->ft.rc.mb_bits = alloc_array<uint32_t>(static_cast<size_t>(mbs));
  ok = ok && st->luma_counts && st->chroma_counts && st->intra4x4_modes && st->mb_types &&
       st->motion_cur && st->motion_prev && st->mb_info && st->mb && st->ft.rc.mb_qp &&
       st->ft.rc.mb_bits;
  if (!ok) {
    report(st, RUX_H264_ALLOCATION_ERROR, 2, __LINE__);
    free_state(st);
    h264f_aligned_free(handle);
    return nullptr;
  }
  h264f_enc_rc_init(&st->ft.rc, 30, 256, 23, 23, 43, mbs);
  st->ref.width = st->padded_width;
  st->ref.height = st->padded_height;
  st->lt_idx = 255;
  return handle;
}

// Codes one picture. Returns 0 when the call is refused, TAKEN for a coded picture, and TAKEN with
// SKIPPED when the picture was dropped. The callbacks and context are copied from the handle on
// each call, so a change there takes effect with the next picture.
int32_t rux_h264_enc_execute(rux_h264_enc_handle *handle, const rux_h264_enc_exec_params *p)
{
  if (!handle || !handle->state)
    return 0;
  H264fEncState *st = handle->state;
  st->context = handle->context;
  st->report_error_cb = handle->report_error_cb;
  st->nal_cb = handle->nal_cb;
  st->report = {st->report.error_seen, handle->report_error_cb, handle->context};
  // A buffer that cannot hold the parameter sets and a coarse macroblock is refused.
  if (!p || !p->input || !p->output || !st->nal_cb || p->output_size < 256) {
    report(st, RUX_H264_UNEXPECTED_EOS, 2, __LINE__);
    return 0;
  }
  h264f_bw_start(&st->bw, p->output, p->output_size);
  const rux_h264_enc_vevo *vevo = p->vevo;
  // The message goes out before the frame type is decided, so it is sent even when the picture
  // itself is skipped.
  if (vevo && vevo->message) {
    if (h264f_enc_write_user_data_sei(&st->bw, vevo->message, vevo->message_len))
      deliver(st, 0, 0, 0);
    else {
      report(st, RUX_H264_UNEXPECTED_EOS, 1, __LINE__);
      // Discards what the failed message left in the writer.
      h264f_bw_start(&st->bw, p->output, p->output_size);
    }
  }
  int level = 0;
  FrameKind kind = frame_type(st, p, p->intra != 0, &level);
  if (kind == kSkip)
    return RUX_H264_ENC_TAKEN | RUX_H264_ENC_SKIPPED;
  H264fEncRefChoice choice = {-1, -1};
  if (kind == kP) {
    st->ref_count = st->dpb.num_refs;
    if (st->ref_count > 0) {
      st->ref_count = h264f_com_dpb_build_ref_list(&st->dpb, 0, st->reorder, st->frame_num + 1,
                                                   st->ref_count, st->ref_list, st->ref_users);
      const int n = st->dpb.max_index;
      if (st->ref_count < 0)
        st->ref_count = 0;
      // super_p takes precedence over long_term; without either, the reference follows from the
      // temporal level.
      if (vevo && vevo->super_p)
        choice = h264f_enc_choose_super_p(st->ref_list, st->ref_users, st->ref_count, n, vevo);
      else if (vevo && vevo->long_term)
        choice = h264f_enc_choose_long_term(st->ref_list, st->ref_users, st->ref_count, n, vevo);
      else
        choice = h264f_enc_choose_temporal(st->ref_list, st->ref_users, st->ref_count, level,
                                           st->ft.temporal_levels);
    }
    // No reference fits the request, so the picture becomes an IDR. The second call restarts the
    // pattern and the IDR count. It cannot answer skip, because level 0 passes wherever the level
    // of the P picture did.
    if (choice.position < 0) {
      frame_type(st, p, true, &level);
      kind = kIdr;
    }
  }
  const bool idr = kind == kIdr;
  h264f_enc_rc_frame_setup(&st->ft, level, p);

  H264fFrameStore *cur = &st->dpb.stores[st->dpb.current];
  // Two views of the same store: cur_padded starts at the corner of the padding, cur_pic at the
  // first sample of the picture.
  st->cur_padded = cur->picture;
  st->cur_pic = cur->picture;
  h264f_com_dpb_picture_skip_padding(&st->cur_pic);
  st->cur_info = static_cast<H264fEncFrameInfo *>(cur->user);
  st->cur_info->is_idr = 0;
  st->cur_info->mmco[0] = {0, 0, 0};
  st->reorder[0] = {3, 0};
  // The last coded picture's vectors become the search candidates. Skipped pictures have returned
  // by now, so they do not disturb this.
  std::swap(st->motion_cur, st->motion_prev);
  std::swap(st->mv_x_cur, st->mv_x_prev);
  std::swap(st->mv_y_cur, st->mv_y_prev);
  const int mbs = st->width_in_mbs * st->height_in_mbs;
  std::memset(st->luma_counts, 0, 16 * static_cast<size_t>(mbs));
  std::memset(st->chroma_counts, 0, 8 * static_cast<size_t>(mbs));
  std::memset(st->intra4x4_modes, 2, 16 * static_cast<size_t>(mbs));
  if (idr) {
    st->temporal_level = 0;
    st->lt_idx = 0;
    st->mark_long_term = st->dpb.max_index > 1;
    st->frame_num = 0;
    st->ref_store = nullptr;
    st->ref_count = 0;
  } else {
    // Wraps from 32767 to 0, matching the 32768 given to the buffer at creation. Skipped pictures
    // use no number, so the decoder sees no gap.
    st->frame_num = (st->frame_num + 1) & 32767;
    st->temporal_level = static_cast<uint8_t>(level);
    st->lt_idx = static_cast<uint8_t>(choice.lt_idx >= 0 ? choice.lt_idx : 255);
    st->mark_long_term = choice.lt_idx >= 0;
    st->ref_store = st->ref_list[choice.position];
    // Needs the new frame_num, so it comes after the increment.
    h264f_enc_build_reorder(st->ref_store, choice.position, st->frame_num, st->reorder);
    if (choice.lt_idx >= 0)
      h264f_enc_build_mmco(&st->dpb, choice.lt_idx, st->cur_info);
    st->ref.ref_picture = &st->ref_store->picture;
    st->ref.ref_idx = 0;
  }
  st->ref.width = st->padded_width;
  st->ref.height = st->padded_height;
  int static_mbs = 0;
  code_picture(st, p, idr, &static_mbs);
  h264f_enc_rc_frame_done(&st->ft, static_mbs);
  return RUX_H264_ENC_TAKEN;
}

void rux_h264_enc_destroy(rux_h264_enc_handle *handle)
{
  if (!handle)
    return;
  free_state(handle->state);
  h264f_aligned_free(handle);
}

// Gives the last reconstruction without copying: the planes lie in the encoder's frame memory and
// are gone after destroy. The size is the caller's, without the rounding to macroblocks. Returns 0
// when there is no such picture.
int h264f_enc_last_picture(const rux_h264_enc_handle *handle, H264fPicture *out, int32_t *width,
                           int32_t *height)
{
  if (!handle || !handle->state)
    return 0;
  const H264fEncState *st = handle->state;
  if (h264f_com_dpb_get_previous_picture(&st->dpb, out) == 0)
    return 0;
  h264f_com_dpb_picture_skip_padding(out);
  *width = st->width;
  *height = st->height;
  return 1;
}
