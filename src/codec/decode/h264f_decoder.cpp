/*
 * Turns H.264 NAL units into finished pictures, one picture at a time. rux_h264_dec_decode_nal
 * dispatches on the unit type: parameter sets go into the decoder's tables, while a slice goes to
 * decode_slice, which settles whether it opens a new picture, and then to decode_slice_data, which
 * reconstructs its macroblocks. Once every macroblock has arrived, complete_picture filters what
 * is left, pads the borders, marks the picture in the DPB and reports it. A picture still
 * incomplete when the next one starts is filled by conceal_picture first. All of this works on one
 * H264fDecoder, whose per-macroblock arrays are allocated once and reused by each picture.
 */
#include "h264f_decoder.h"

#include "h264f_deblock.h"
#include "h264f_mb.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

// State of the picture being decoded, kept from one slice NAL unit to the next. The header values
// are copies made by start_picture, because d->cur already describes the next picture when an
// unfinished one is concealed and completed.
struct H264fPictureContext {
  int32_t width, height;
  int32_t picture_format;
  int32_t frame_num;
  int32_t max_frame_num;
  uint8_t num_ref_idx_active;
  int32_t is_reference;
  int32_t idr;
  int32_t constrained_intra_pred;
  // 1 when no picture is open. Creation sets it too, so the first slice finds nothing to conceal.
  int32_t done;
  int32_t mb_count;
  // Leading macroblock rows that are complete, and those of them already filtered: a row
  // is filtered once the row below it is complete, while both are still in the cache (no
  // later macroblock predicts from its unfiltered samples then).
  int32_t complete_rows;
  int32_t filtered_rows;
  // Set to 1 when a picture starts and only cleared while it decodes: by a damaged or missing
  // reference, or by a slice that does not fit the picture's size. complete_picture hands it to
  // the DPB.
  int32_t in_sync;
  int32_t ref_list_error;
  int32_t long_term_reference_flag, adaptive_ref_pic_marking;
  h264f_mmco mmco[H264F_MAX_COMMANDS + 1];
  H264fFrameStore *ref_list[H264F_MAX_REF_LIST];
  H264fPicture picture;
  uint8_t *intra_modes;
  // 16 entries per macroblock, starting at 16 * address; ref_idx -1 marks a block without inter
  // prediction. luma_counts and intra_modes are laid out the same way, chroma_counts with 8 per
  // macroblock.
  H264fMotion *motion;
  uint8_t *luma_counts;
  uint8_t *chroma_counts;
  H264fMbInfo *mb_info;
  int32_t crop_left, crop_right, crop_top, crop_bottom;
  int16_t sar_width, sar_height;
  int32_t chroma_qp_offset;
};

// No constructor or destructor runs on this struct: creation zeroes raw aligned memory and
// destruction frees it. A new member must therefore be usable from all-zero bytes and own nothing
// that needs a destructor.
struct H264fDecoder {
  h264f_pps pps[H264F_NUM_PPS];
  h264f_sps sps[H264F_NUM_SPS];
  h264f_sps active_sps;
  // prev holds the header before cur. It is what starts_new_picture compares with, and what cur is
  // restored from when a slice header is rejected or belongs to a redundant picture.
  h264f_slice_header cur, prev;
  int32_t idr_seen;
  int32_t new_sequence;
  H264fDpb dpb;
  h264f_ref_status status[H264F_MAX_STORES];
  H264fPictureContext pic;
  H264fErrorReport report;
  H264fDecoderCallbacks cb;
  H264fCpuFeatures cpu;
  int32_t picture_ok;
  // Set until a slice has brought up a sequence with h264f_com_dpb_init, and again when that
  // fails.
  int32_t wait_for_sps;
  // frame_num of the last reference picture: the base of the gap test.
  int32_t prev_ref_frame_num;
  int32_t max_mbs;
};

namespace
{

// Frees the per-macroblock arrays only; the frame memory and the decoder itself are left to the
// caller. Creation also calls this after a partly failed allocation, when some of the pointers are
// null.
void release(H264fDecoder *d)
{
  h264f_aligned_free(d->pic.intra_modes);
  h264f_aligned_free(d->pic.motion);
  h264f_aligned_free(d->pic.luma_counts);
  h264f_aligned_free(d->pic.chroma_counts);
  h264f_aligned_free(d->pic.mb_info);
  d->pic.intra_modes = nullptr;
  d->pic.motion = nullptr;
  d->pic.luma_counts = nullptr;
  d->pic.chroma_counts = nullptr;
  d->pic.mb_info = nullptr;
}

// The frame stores in one block, in huge pages where the system grants them: a
// macroblock's sixteen lines cross several small pages, and every picture is written and
// read across all of them (fewer page-table walks and page faults). Only the stores a
// stream uses are ever touched.
uint8_t *alloc_frame_memory(size_t bytes)
{
  constexpr size_t kHuge = size_t(2) << 20;
  if (bytes < kHuge)
    return static_cast<uint8_t *>(h264f_aligned_alloc(64, bytes));
  // Rounded up to whole huge pages, so that the advice below covers nothing but this block: 5 MiB
  // becomes 6 MiB.
  const size_t whole = (bytes + kHuge - 1) & ~(kHuge - 1);
  auto *p = static_cast<uint8_t *>(h264f_aligned_alloc(kHuge, whole));
  if (p)
    madvise(p, whole, MADV_HUGEPAGE); // only a hint: small pages serve as well
  return p;
}

int width_mbs(const H264fDecoder *d)
{
  // Exact, since the width is a multiple of 16 from creation on: rounded up there, and set to 16 *
  // width_mbs for each sequence.
  return d->pic.width / 16;
}
int height_mbs(const H264fDecoder *d)
{
  return d->pic.height / 16;
}

// The view borrows everything: it copies pointers, including refs itself, so the caller's
// reference array has to outlive it.
h264f_slice_context view_of(H264fDecoder *d, H264fFrameStore *const *refs, int num_refs)
{
  h264f_slice_context v;
  v.picture = d->pic.picture;
  v.intra_modes = d->pic.intra_modes;
  v.motion = d->pic.motion;
  v.luma_counts = d->pic.luma_counts;
  v.chroma_counts = d->pic.chroma_counts;
  v.mb_info = d->pic.mb_info;
  v.width_in_mbs = width_mbs(d);
  v.height_in_mbs = height_mbs(d);
  v.constrained_intra_pred = d->pic.constrained_intra_pred;
  v.chroma_qp_offset = d->pic.chroma_qp_offset;
  v.num_ref_idx_active = num_refs;
  v.ref_list = refs;
  return v;
}

// Whether bits are left before the slice's stop bit (zero bytes after it, as a byte stream may
// carry, do not count).
bool data_before_stop_bit(const h264f_bitreader *br)
{
  if (br->overrun)
    return false;
  int32_t last = br->size - 1;
  while (last >= 0 && br->data[last] == 0)
    last--;
  if (last < 0)
    return false;
  // The lowest set bit of the last nonzero byte is the stop bit. With last = 2 and the byte 0x58,
  // ctz is 3 and stop is 16 + 7 - 3 = 20: a reader at bit 18 still has data, one at bit 20 has
  // none.
  const int64_t stop = int64_t(last) * 8 + 7 - __builtin_ctz(br->data[last]);
  return br->pos < stop;
}

// Finishes the open picture. Filtering comes before the borders are filled, so the padding repeats
// filtered samples, and both come before the picture is marked and reported. A concealed picture
// keeps done at 0, which is how the DPB learns that it was not fully received.
void complete_picture(H264fDecoder *d, bool concealed)
{
  H264fPictureContext &p = d->pic;
  if (!concealed) {
    p.done = 1;
    // Opens the output: frames are reported only once an IDR picture of the current sequence has
    // been received whole.
    if (p.idr)
      d->idr_seen = 1;
  }
  // At least the bottom row is still unfiltered here, since filter_finished_rows holds back the
  // last complete row. With 9 rows received it stops at 8, and this call does row 8. An incomplete
  // picture may have more rows left.
  h264f_deblock_rows(&p.picture, p.mb_info, p.motion, p.filtered_rows, height_mbs(d), width_mbs(d),
                     p.chroma_qp_offset);
  p.filtered_rows = height_mbs(d);
  h264f_fill_picture_borders(&p.picture, height_mbs(d), width_mbs(d));
  const int r = h264f_dpb_set_picture_status(&d->dpb, p.frame_num, p.done, p.in_sync);
  h264f_com_dpb_wrap_frame_num(&d->dpb, p.frame_num);
  // Marking receives the frame number by pointer, so the value is read back afterwards; the gap
  // test for the next picture has to start from the number as it stands after marking.
  int32_t fn = p.frame_num;
  const int m =
      h264f_com_dpb_mark_picture(&d->dpb, &fn, p.is_reference, p.idr, p.long_term_reference_flag,
                                 p.adaptive_ref_pic_marking, p.mmco);
  p.frame_num = fn;
  if (p.is_reference)
    d->prev_ref_frame_num = fn;
  d->picture_ok = r && m;
  if (d->idr_seen && d->cb.report_frame_complete_cb) {
    const H264fFrameStore &st = d->dpb.stores[d->dpb.previous];
    // fc lives on this stack frame and its sample pointers lead into the decoder's own frame
    // memory, so the callback has to copy whatever it wants to keep.
    H264fFrameComplete fc;
    fc.y = p.picture.y;
    fc.cb = p.picture.cb;
    fc.cr = p.picture.cr;
    fc.width = p.width;
    fc.height = p.height;
    fc.stride = p.picture.stride;
    fc.chroma_stride = p.picture.chroma_stride;
    fc.in_sync = r && m;
    fc.crop_left = p.crop_left;
    fc.crop_right = p.crop_right;
    fc.crop_top = p.crop_top;
    fc.crop_bottom = p.crop_bottom;
    fc.sar_width = p.sar_width;
    fc.sar_height = p.sar_height;
    fc.idr = p.idr;
    fc.long_term = st.is_long_term;
    fc.frame_num = p.frame_num;
    fc.pic_num = st.pic_num;
    d->cb.report_frame_complete_cb(d->cb.context, &fc);
  }
}

// Fills every macroblock the picture did not receive from the picture marked last.
void conceal_picture(H264fDecoder *d)
{
  H264fPictureContext &p = d->pic;
  H264fPicture prev;
  bool have_prev = h264f_com_dpb_get_previous_picture(&d->dpb, &prev);
  if (have_prev)
    h264f_com_dpb_picture_skip_padding(&prev);
  // After a non-reference picture the store is its own: its samples are already there.
  const bool same_store = have_prev && prev.y == p.picture.y;
  // Macroblocks that did arrive are left alone. The others are copied from the same position in
  // the previous picture, or turned black (luma 16, chroma 128) when there is none.
  const int w = width_mbs(d), total = w * height_mbs(d);
  for (int addr = 0; addr < total; addr++) {
    H264fMbInfo &mi = p.mb_info[addr];
    if (mi.flags & H264F_MB_DONE)
      continue;
    const int mx = addr % w, my = addr / w;
    for (int y = 0; y < 16 && !same_store; y++) {
      uint8_t *dst = p.picture.y + (16 * my + y) * p.picture.stride + 16 * mx;
      if (have_prev)
        std::memcpy(dst, prev.y + (16 * my + y) * prev.stride + 16 * mx, 16);
      else
        std::memset(dst, 16, 16);
    }
    for (int y = 0; y < 8 && !same_store; y++) {
      const int off = (8 * my + y) * p.picture.chroma_stride + 8 * mx;
      const int poff = have_prev ? (8 * my + y) * prev.chroma_stride + 8 * mx : 0;
      if (have_prev) {
        std::memcpy(p.picture.cb + off, prev.cb + poff, 8);
        std::memcpy(p.picture.cr + off, prev.cr + poff, 8);
      } else {
        std::memset(p.picture.cb + off, 128, 8);
        std::memset(p.picture.cr + off, 128, 8);
      }
    }
    // The record and the vectors must be rewritten even when the samples were already in place:
    // the motion array is not cleared between pictures and would still hold the vectors of an
    // earlier one. 255 stands for no reference store.
    std::memset(&mi, 0, sizeof(mi));
    mi.flags = H264F_MB_DONE | H264F_MB_NO_FILTER;
    mi.skip_state = 3;
    std::memset(mi.ref_store, 255, 4);
    for (int i = 0; i < 16; i++)
      p.motion[16 * addr + i] = {0, 0, -1};
  }
  d->picture_ok = 0;
  complete_picture(d, true);
}

// Compares two slice headers; one difference that matters is enough to make b belong to another
// picture than a.
bool starts_new_picture(const h264f_slice_header &a, const h264f_slice_header &b)
{
  if (a.frame_num != b.frame_num || a.pps_id != b.pps_id)
    return true;
  // nal_ref_idc counts only as zero or nonzero: 1 against 2 is still the same picture, 0 against 2
  // is not.
  if (a.nal_ref_idc != b.nal_ref_idc && (a.nal_ref_idc == 0 || b.nal_ref_idc == 0))
    return true;
  if ((a.nal_unit_type == 5) != (b.nal_unit_type == 5))
    return true;
  // The order count fields are compared only when both slices use the same type, as each type
  // codes its own set of them.
  if (a.poc_type == 0 && b.poc_type == 0 &&
      (a.poc_lsb != b.poc_lsb || a.delta_poc_bottom != b.delta_poc_bottom))
    return true;
  if (a.poc_type == 1 && b.poc_type == 1 &&
      (a.delta_poc0 != b.delta_poc0 || a.delta_poc1 != b.delta_poc1))
    return true;
  return a.idr_pic_id != b.idr_pic_id;
}

// The macroblock's flags as the deblocking filter reads them: neighbours across slice
// edges count unless the slice filters only inside itself; none with filtering off.
uint32_t filter_flags(const H264fMbContext &mc, const h264f_slice_header &sh)
{
  uint32_t f = static_cast<uint32_t>(mc.flags);
  if (sh.disable_deblocking == 0) {
    // While decoding, A and B are present only for neighbours the slice may use. Here they are
    // rebuilt from the position in the picture, so the first macroblock of a slice at column 3,
    // row 1 gets both edges filtered. With any value other than 0 or 1 the decoding flags stay as
    // they are, which keeps the filter inside the slice.
    f &= ~(H264F_MB_A | H264F_MB_B);
    if (mc.mb_x > 0)
      f |= H264F_MB_A;
    if (mc.mb_y > 0)
      f |= H264F_MB_B;
  } else if (sh.disable_deblocking == 1) {
    f |= H264F_MB_NO_FILTER;
  }
  return f & 0xffff;
}

// Records what the deblocking filter needs to know about a decoded macroblock. It has to run after
// reconstruction, because it reads the final vectors, reference indices and nonzero blocks.
void write_mb_info(H264fDecoder *d, const H264fMbContext &mc, const h264f_slice_header &sh,
                   const uint8_t *ref_store)
{
  H264fMbInfo &mi = d->pic.mb_info[mc.mb_addr];
  const bool intra = mc.mb_type >= H264F_MB_I4x4;
  mi.flags = filter_flags(mc, sh) | (intra ? uint32_t(H264F_MB_INTRA) : 0u);
  uint16_t coded = 0;
  if (mc.mb_type == H264F_MB_IPCM) {
    // I_PCM carries no coefficients, yet each of its blocks counts as coded.
    coded = 0xffff;
  } else if (mc.nz_blocks) {
    // Bit 15 - k of nz_blocks (block k in coding order) to the bit of its raster place,
    // a byte at a time.
    struct RasterBits {
      // Two 256-entry tables, one for each byte of nz_blocks, built at compile time. For example
      // nz_blocks = 0x2000 is bit 13, so block k = 2 in coding order; hi[0x20] has b = 5, raster[7
      // - 5] = 4, and the result is 0x0010, the first block of the second raster row.
      uint16_t hi[256], lo[256];
      constexpr RasterBits() : hi(), lo()
      {
        constexpr uint8_t raster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
        for (int v = 0; v < 256; v++)
          for (int b = 0; b < 8; b++)
            if (v & (1 << b)) {
              hi[v] = static_cast<uint16_t>(hi[v] | (1u << raster[7 - b]));
              lo[v] = static_cast<uint16_t>(lo[v] | (1u << raster[15 - b]));
            }
      }
    };
    static constexpr RasterBits kRasterBits;
    const uint32_t nz = static_cast<uint32_t>(mc.nz_blocks);
    coded = static_cast<uint16_t>(kRasterBits.hi[(nz >> 8) & 255] | kRasterBits.lo[nz & 255]);
  }
  mi.coded_blocks = coded;
  // I_PCM samples are filtered with quantiser 0.
  mi.qp = static_cast<uint8_t>(mc.mb_type == H264F_MB_IPCM ? 0 : mc.qp);
  mi.alpha_offset = sh.alpha_offset;
  mi.beta_offset = sh.beta_offset;
  mi.mb_type = mc.mb_type;
  mi.skip_state = 0;
  if (intra) {
    std::memset(mi.ref_store, 255, 4);
  } else {
    const H264fMotion *m = d->pic.motion + 16 * mc.mb_addr;
    // Raster index of the top left 4x4 block of each 8x8 quadrant; a reference index applies to a
    // whole quadrant, so one block speaks for its four.
    static const int corner[4] = {0, 2, 8, 10};
    for (int q = 0; q < 4; q++) {
      const int r = m[corner[q]].ref_idx;
      // Stores the frame store's number instead of the list index. Slices may order their lists
      // differently, so equal indices need not mean the same picture, while equal store numbers
      // do.
      mi.ref_store[q] = r >= 0 && r < H264F_MAX_REF_LIST ? ref_store[r] : 255;
    }
  }
}

// What write_mb_info gives a P_Skip macroblock, written directly: no coefficients, no
// intra, one vector on reference index 0 over all four quadrants.
void write_skip_info(H264fDecoder *d, const H264fMbContext &mc, const h264f_slice_header &sh,
                     const uint8_t *ref_store)
{
  H264fMbInfo &mi = d->pic.mb_info[mc.mb_addr];
  const uint32_t f = static_cast<uint32_t>(mc.flags);
  bool quiet = false;
  // The shortcut needs both neighbours in the decoding flags, that is before filter_flags adds
  // those across slice edges: only within one slice is index 0 sure to name the same picture.
  if ((f & H264F_MB_A) && (f & H264F_MB_B) && sh.disable_deblocking != 1) {
    const int w = width_mbs(d);
    const H264fMotion *m = d->pic.motion + 16 * mc.mb_addr;
    const H264fMbInfo &l = d->pic.mb_info[mc.mb_addr - 1];
    const H264fMbInfo &t = d->pic.mb_info[mc.mb_addr - w];
    auto close = [&](const H264fMotion &o) {
      // Vectors are in quarter samples, and a difference of 4 or more in either component makes
      // the filter act on the edge. With mv_x = 6 here, a neighbour with 3 gives -3 and passes,
      // one with 2 gives -4 and does not.
      const int dx = o.mv_x - m[0].mv_x, dy = o.mv_y - m[0].mv_y;
      return dx > -4 && dx < 4 && dy > -4 && dy < 4;
    };
    // A skipped macroblock has one vector for all its blocks, so the first block of the left and
    // of the upper macroblock is enough to compare.
    quiet = (l.skip_state & 1) && (t.skip_state & 1) && close(m[-16]) && close(m[-16 * w]);
  }
  mi.flags = filter_flags(mc, sh);
  mi.coded_blocks = 0;
  mi.qp = static_cast<uint8_t>(mc.qp);
  mi.alpha_offset = sh.alpha_offset;
  mi.beta_offset = sh.beta_offset;
  mi.mb_type = H264F_MB_P_SKIP;
  // Bit 0 says the macroblock was skipped, bit 1 that its left and top edges have nothing to
  // filter either.
  mi.skip_state = quiet ? 3 : 1;
  std::memset(mi.ref_store, ref_store[0], 4);
}

// Filters the rows whose next row is complete.
void filter_finished_rows(H264fDecoder *d)
{
  H264fPictureContext &p = d->pic;
  const int w = width_mbs(d), h = height_mbs(d);
  // Moves past each leading row whose macroblocks are all marked done and stops at the first gap,
  // so a lost slice holds up the rows below it even if they have arrived.
  while (p.complete_rows < h) {
    const H264fMbInfo *row = p.mb_info + size_t(p.complete_rows) * w;
    int x = 0;
    while (x < w && (row[x].flags & H264F_MB_DONE))
      x++;
    if (x < w)
      break;
    p.complete_rows++;
  }
  // With 4 rows complete and 2 filtered, this filters row 2 and sets filtered_rows to 3. Row 3
  // waits, because row 4 may still predict from its unfiltered samples.
  if (p.complete_rows - 1 > p.filtered_rows) {
    h264f_deblock_rows(&p.picture, p.mb_info, p.motion, p.filtered_rows, p.complete_rows - 1, w,
                       p.chroma_qp_offset);
    p.filtered_rows = p.complete_rows - 1;
  }
}

// Decodes one slice NAL unit's macroblocks.
void decode_slice_data(H264fDecoder *d, h264f_bitreader *br)
{
  const h264f_slice_header &sh = d->cur;
  H264fPictureContext &p = d->pic;
  const int w = width_mbs(d);
  const int total = w * height_mbs(d);
  if (sh.first_mb >= total) {
    H264F_REPORT(&d->report, RUX_H264_INVALID_MBTYPE, 1);
    return;
  }
  // A slice starting in a row already filtered repeats one received before (a stream codes
  // each macroblock once, and filtered rows are complete): decoding it again would write
  // unfiltered samples over filtered ones.
  if (sh.first_mb < int64_t(p.filtered_rows) * w)
    return;
  H264fFrameStore *refs[H264F_MAX_REF_LIST] = {};
  uint8_t ref_store[H264F_MAX_REF_LIST];
  // 255 stays in place for entries without a frame store.
  std::memset(ref_store, 255, sizeof(ref_store));
  int num_refs = 0;
  if (!sh.is_intra) {
    // Each slice has its own list, built with its own reordering commands.
    num_refs = h264f_com_dpb_build_ref_list(&d->dpb, sh.reordering_flag, sh.reorder, sh.frame_num,
                                            sh.num_ref_idx_active, refs, nullptr);
    if (num_refs < 0) {
      p.ref_list_error = 1;
      H264F_REPORT(&d->report, RUX_H264_INVALID_REFERENCE_FRAME, 1);
      return;
    }
    for (int i = 0; i < num_refs; i++) {
      if (refs[i])
        ref_store[i] = static_cast<uint8_t>(refs[i] - d->dpb.stores);
      p.ref_list[i] = refs[i];
    }
  }
  const h264f_slice_context view = view_of(d, refs, num_refs);
  // The quantiser runs on through the slice: each macroblock header may change it, and skipped and
  // I_PCM macroblocks take it over unchanged.
  int32_t qp = sh.slice_qp;
  int64_t next = sh.first_mb;

  // Column and row of the address last placed; addresses only grow within a slice.
  int at = static_cast<int>(sh.first_mb), at_x = at % w, at_y = at / w;
  // Steps column and row along instead of dividing for each macroblock. With w = 11, going from
  // address 9 to 12 passes columns 10, 0 (next row) and 1. A jump of a full row or more is cheaper
  // by division.
  auto place = [&](H264fMbContext &mc, int addr) {
    if (addr - at < w) {
      for (; at < addr; at++)
        if (++at_x == w) {
          at_x = 0;
          at_y++;
        }
    } else {
      at = addr;
      at_x = addr % w;
      at_y = addr / w;
    }
    h264f_dec_mb_position_xy(&view, &mc, addr, at_x, at_y, sh.first_mb);
  };
  // Must be called before the macroblock's info is written, since it tells a new macroblock from a
  // repeated one by the DONE flag still being unset. A repeat therefore cannot complete the
  // picture too early.
  auto count = [&](int addr) {
    if (!(p.mb_info[addr].flags & H264F_MB_DONE))
      p.mb_count++;
  };
  // A reference that is usable but not intact lets decoding go on and only clears in_sync. An
  // index beyond the list or an unusable reference gives false, and the slice is abandoned.
  auto ref_ok = [&](int idx) {
    p.in_sync &= h264f_dpb_ref_intact(&d->dpb, idx);
    if (idx >= num_refs || !h264f_dpb_ref_usable(&d->dpb, idx)) {
      p.in_sync = 0;
      H264F_REPORT(&d->report, RUX_H264_INVALID_REFERENCE_FRAME, 1);
      return false;
    }
    return true;
  };
  // Decodes the skipped macroblocks from..to - 1. An empty run succeeds before the reference is
  // looked at, so index 0 is only required when something uses it; one check then serves the whole
  // run, as P_Skip always predicts from index 0.
  auto h264f_dec_mb_skip_run = [&](int64_t from, int64_t to) {
    if (from >= to)
      return true;
    if (!ref_ok(0))
      return false;
    for (int64_t a = from; a < to; a++) {
      H264fMbContext mc;
      place(mc, static_cast<int>(a));
      h264f_dec_mb_prefetch(&view, &mc);
      mc.qp = qp;
      h264f_dec_mb_skip(&view, &mc);
      count(static_cast<int>(a));
      write_skip_info(d, mc, sh, ref_store);
      if (mc.mb_x == w - 1)
        filter_finished_rows(d);
    }
    return true;
  };

  while (h264f_more_rbsp_data(br)) {
    int64_t run = 0;
    if (!sh.is_intra) {
      run = h264f_read_ue(br);
      if (br->overrun) {
        H264F_REPORT(&d->report, RUX_H264_UNEXPECTED_EOS, 1);
        return;
      }
    }
    const int64_t addr = next + run;
    if (addr > total) {
      p.in_sync = 0; // the slice is not of this picture's size
      break;
    }
    // A slice may end in a skip run with no coded macroblock after it. With total = 99, next = 95
    // and a run of 4, addr is 99: macroblocks 95 to 98 are skipped and there is no header to
    // parse.
    if (addr == total || !h264f_more_rbsp_data(br)) {
      h264f_dec_mb_skip_run(next, addr);
      next = addr;
      break;
    }
    if (!h264f_dec_mb_skip_run(next, addr))
      return;
    H264fMbContext mc;
    place(mc, static_cast<int>(addr));
    h264f_dec_mb_prefetch(&view, &mc);
    const int err = h264f_parse_macroblock_header(&view, &mc, sh.is_intra, br, &qp);
    if (err) {
      H264F_REPORT(&d->report, err, 1);
      return;
    }
    if (mc.mb_type == H264F_MB_IPCM) {
      // 256 luma and two times 64 chroma bytes. Checking once up front means the loops below
      // cannot run out of payload halfway through the macroblock.
      if (h264f_bits_left(br) < 384 * 8) {
        H264F_REPORT(&d->report, RUX_H264_UNEXPECTED_EOS, 1);
        return;
      }
      const int ls = p.picture.stride, cs = p.picture.chroma_stride;
      uint8_t *y = p.picture.y + 16 * mc.mb_y * ls + 16 * mc.mb_x;
      for (int i = 0; i < 256; i++)
        y[(i >> 4) * ls + (i & 15)] = static_cast<uint8_t>(h264f_read_byte(br));
      for (int c = 0; c < 2; c++) {
        uint8_t *pl = (c ? p.picture.cr : p.picture.cb) + 8 * mc.mb_y * cs + 8 * mc.mb_x;
        for (int i = 0; i < 64; i++)
          pl[(i >> 3) * cs + (i & 7)] = static_cast<uint8_t>(h264f_read_byte(br));
      }
      // Later macroblocks predict from these arrays as from any other neighbour: I_PCM counts as
      // 16 coefficients in each block, as intra mode 2 (DC) and as having no motion.
      std::memset(p.luma_counts + 16 * addr, 16, 16);
      std::memset(p.chroma_counts + 8 * addr, 16, 8);
      std::memset(p.intra_modes + 16 * addr, 2, 16);
      for (int i = 0; i < 16; i++)
        p.motion[16 * addr + i] = {0, 0, -1};
      mc.qp = qp;
    } else {
      if (mc.mb_type < H264F_MB_I4x4) {
        // Each partition's reference once: a block naming the same one as the block before
        // it gives the same answer.
        const H264fMotion *m = p.motion + 16 * addr;
        // References are checked before reconstruction, which fetches samples from them. A return
        // here leaves the macroblock unmarked, so another slice can still deliver it or
        // concealment will fill it.
        for (int i = 0; i < 16; i++)
          if ((i == 0 || m[i].ref_idx != m[i - 1].ref_idx) && !ref_ok(m[i].ref_idx))
            return;
      }
      const int rerr = h264f_dec_mb_reconstruct(&view, &mc, br);
      if (rerr) {
        H264F_REPORT(&d->report, rerr, 1);
        return;
      }
    }
    count(static_cast<int>(addr));
    write_mb_info(d, mc, sh, ref_store);
    if (mc.mb_x == w - 1)
      filter_finished_rows(d);
    next = addr + 1;
    // Leaves before the loop condition looks at the bits again, so that data remaining after the
    // last macroblock is judged by the test below.
    if (addr == total - 1)
      break;
  }
  // Macroblocks left over after the picture's last one: the slice was coded for a larger
  // picture than the parameter sets in hand describe (sets of an earlier sequence under the
  // numbers of lost new ones). What was decoded is not the sender's picture.
  if (next >= total && data_before_stop_bit(br))
    p.in_sync = 0;
  h264f_byte_align(br);
}

// Closes an unfinished picture, deals with missing frame numbers and sets up p for the picture
// that d->cur opens.
void start_picture(H264fDecoder *d, const h264f_sps &sps, const h264f_pps &pps)
{
  const h264f_slice_header &sh = d->cur;
  H264fPictureContext &p = d->pic;
  // Has to come before p is overwritten, since concealing completes the old picture from these
  // fields. With a new sequence the DPB has just been set up afresh and the old picture has no
  // place in it, so it is dropped.
  if (!p.done && !d->new_sequence)
    conceal_picture(d);
  const bool idr = sh.nal_unit_type == 5;
  const int max_fn = 1 << sps.log2_max_frame_num;
  if (!idr && !d->new_sequence) {
    const int prev = d->prev_ref_frame_num;
    // A frame number may repeat the last reference picture's or follow it, modulo max_fn. With
    // max_fn = 16 and prev = 15, both 15 and 0 pass, while 2 means that numbers 0 and 1 are
    // missing.
    if (sh.frame_num != prev && sh.frame_num != (prev + 1) % max_fn) {
      if (sps.gaps_allowed) {
        h264f_dpb_fill_frame_num_gap(&d->dpb, prev, sh.frame_num);
      } else {
        H264F_REPORT(&d->report, RUX_H264_GAP_IN_FRAME_NUM_NOT_ALLOWED, 0);
        // The stream does not allow gaps, so reference pictures were lost; the short-term
        // references are given up instead of being used under shifted positions.
        h264f_dpb_invalidate_short_term(&d->dpb);
      }
    }
  }
  d->new_sequence = 0;
  p.ref_list_error = 0;
  p.frame_num = sh.frame_num;
  p.max_frame_num = max_fn;
  p.num_ref_idx_active = sh.num_ref_idx_active;
  p.is_reference = sh.nal_ref_idc != 0;
  p.idr = idr;
  p.constrained_intra_pred = pps.constrained_intra_pred;
  p.chroma_qp_offset = pps.chroma_qp_index_offset;
  p.done = 0;
  p.mb_count = 0;
  p.complete_rows = 0;
  p.filtered_rows = 0;
  p.in_sync = 1;
  p.long_term_reference_flag = sh.long_term_reference_flag;
  p.adaptive_ref_pic_marking = sh.adaptive_marking;
  std::memcpy(p.mmco, sh.mmco, sizeof(p.mmco));
  // Cropping is coded in units of two luma samples: crop_bottom = 4 removes 8 lines, turning 1088
  // into 1080.
  p.crop_left = 2 * sps.crop_left;
  p.crop_right = 2 * sps.crop_right;
  p.crop_top = 2 * sps.crop_top;
  p.crop_bottom = 2 * sps.crop_bottom;
  p.sar_width = sps.sar_width;
  p.sar_height = sps.sar_height;
  std::memset(p.ref_list, 0, sizeof(p.ref_list));
  // Picture numbers of the short-term references relative to this picture's frame_num.
  if (!idr)
    h264f_com_dpb_wrap_frame_num(&d->dpb, sh.frame_num);
  h264f_com_dpb_get_current_picture(&d->dpb, &p.picture);
  // Moves the plane pointers from the start of the padded store to the first visible sample, where
  // macroblock addressing begins.
  h264f_com_dpb_picture_skip_padding(&p.picture);
  const int mbs = width_mbs(d) * height_mbs(d);
  // Coefficient counts and intra modes are written by each macroblock as it decodes, before
  // any neighbour reads them; only the record of which macroblocks arrived starts empty.
  std::memset(p.mb_info, 0, sizeof(H264fMbInfo) * size_t(mbs));
}

void decode_slice(H264fDecoder *d, h264f_bitreader *br, int nal_ref_idc, int nal_unit_type)
{
  // Saved first, because the parser writes straight into d->cur.
  d->prev = d->cur;
  h264f_parse_slice_header(br, nal_ref_idc, nal_unit_type, d->sps, d->pps, &d->cur, &d->report);
  d->cur.nal_unit_type = nal_unit_type;
  if (d->report.error_seen) {
    d->cur = d->prev;
    return;
  }
  if (d->cur.redundant_pic_cnt > 0) {
    // Primary pictures carry everything; redundant copies are not needed.
    d->cur = d->prev;
    return;
  }
  const h264f_pps &pps = d->pps[d->cur.pps_id];
  const h264f_sps &sps = d->sps[pps.sps_id];
  bool new_picture = false;
  // The parameter sets a slice names take effect here and not when they are received. A change of
  // size or reference count rebuilds the DPB; new_sequence forces the same until start_picture has
  // cleared it.
  const bool new_seq = !d->active_sps.valid || d->new_sequence ||
                       sps.width_mbs != d->active_sps.width_mbs ||
                       sps.height_mbs != d->active_sps.height_mbs ||
                       sps.num_ref_frames != d->active_sps.num_ref_frames;
  if (new_seq) {
    const int w = 16 * sps.width_mbs, h = 16 * sps.height_mbs;
    if (!h264f_com_dpb_init(&d->dpb, sps.num_ref_frames, w, h, 1 << sps.log2_max_frame_num,
                            &d->report)) {
      d->wait_for_sps = 1;
      return;
    }
    d->active_sps = sps;
    d->pic.width = w;
    d->pic.height = h;
    d->pic.picture_format = h264f_picture_format(w, h);
    h264f_dpb_attach_status(&d->dpb, d->status);
    d->wait_for_sps = 0;
    d->new_sequence = 1;
    // Holds back output until the new sequence has delivered a complete IDR picture.
    d->idr_seen = 0;
    new_picture = true;
  } else {
    // A different frame number range alone does not need a new DPB, only the new modulus.
    if (d->active_sps.log2_max_frame_num != sps.log2_max_frame_num)
      d->dpb.max_frame_num = 1 << sps.log2_max_frame_num;
    d->active_sps = sps;
    const bool differs = starts_new_picture(d->cur, d->prev);
    if (d->pic.done && !differs) {
      // The same slice again after its picture completed: nothing new to decode.
      return;
    }
    new_picture = d->pic.done || differs;
  }
  if (d->wait_for_sps)
    return;
  if (new_picture)
    start_picture(d, sps, pps);
  decode_slice_data(d, br);
  const int total = width_mbs(d) * height_mbs(d);
  // Completes the picture as soon as its last macroblock is in, without waiting for the next NAL
  // unit to show that it ended. After a slice that broke off the count falls short, and the
  // picture stays open for further slices.
  if (!d->pic.done && d->pic.mb_count >= total)
    complete_picture(d, false);
}

} // namespace

H264fDecoder *rux_h264_dec_create(const H264fDecoderParams *params)
{
  // Beyond 4096 samples a side the motion-vector bounds no longer fit their 16 bits.
  if (!params || params->max_width <= 0 || params->max_height <= 0 || params->max_width > 4096 ||
      params->max_height > 4096)
    return nullptr;
  void *mem = h264f_aligned_alloc(16, sizeof(H264fDecoder));
  if (!mem)
    return nullptr;
  auto *d = static_cast<H264fDecoder *>(mem);
  std::memset(d, 0, sizeof(*d));
  d->cb.context = params->context;
  d->cb.report_error_cb = params->report_error_cb;
  d->cb.report_frame_complete_cb = params->report_frame_complete_cb;
  d->cb.received_sei_user_data_cb = params->received_sei_user_data_cb;
  d->cb.reference_ack_cb = params->reference_ack_cb;
  d->report.report_error_cb = params->report_error_cb;
  d->report.context = params->context;
  h264f_detect_cpu_features(&d->cpu);
  d->picture_ok = 1;
  d->wait_for_sps = 1;
  d->new_sequence = 1;
  d->idr_seen = 0;
  // No parsed frame number is negative, so this marks that there has been no slice yet.
  d->cur.frame_num = -1;
  d->cur.idr_pic_id = 0;
  d->prev = d->cur;
  // Rounded up to whole macroblocks: 1080 becomes 1088. A 1920x1088 picture then has 1920 * 1088 /
  // 256 = 8160 macroblocks.
  const int mw = (params->max_width + 15) & ~15, mh = (params->max_height + 15) & ~15;
  d->dpb.max_width = mw;
  d->dpb.max_height = mh;
  d->dpb.error_report = &d->report;
  d->dpb.previous = 255;
  d->pic.width = mw;
  d->pic.height = mh;
  d->pic.picture_format = 16;
  d->pic.frame_num = -1;
  d->pic.done = 1;
  d->max_mbs = mw * mh / 256;
  d->dpb.frame_memory = alloc_frame_memory(H264F_MAX_STORES * h264f_frame_store_bytes(mw, mh));
  if (!d->dpb.frame_memory) {
    H264F_REPORT(&d->report, RUX_H264_ALLOCATION_ERROR, 2);
    h264f_aligned_free(d);
    return nullptr;
  }
  const size_t m = static_cast<size_t>(d->max_mbs);
  d->pic.luma_counts = static_cast<uint8_t *>(h264f_aligned_alloc(16, 16 * m));
  d->pic.chroma_counts = static_cast<uint8_t *>(h264f_aligned_alloc(16, 8 * m));
  d->pic.intra_modes = static_cast<uint8_t *>(h264f_aligned_alloc(16, 16 * m));
  d->pic.motion = static_cast<H264fMotion *>(h264f_aligned_alloc(16, 16 * m * sizeof(H264fMotion)));
  d->pic.mb_info = static_cast<H264fMbInfo *>(h264f_aligned_alloc(16, m * sizeof(H264fMbInfo)));
  if (!d->pic.luma_counts || !d->pic.chroma_counts || !d->pic.intra_modes || !d->pic.motion ||
      !d->pic.mb_info) {
    H264F_REPORT(&d->report, RUX_H264_ALLOCATION_ERROR, 2);
    release(d);
    h264f_aligned_free(d->dpb.frame_memory);
    h264f_aligned_free(d);
    return nullptr;
  }
  std::memset(d->pic.motion, 0, 16 * m * sizeof(H264fMotion));
  std::memset(d->pic.luma_counts, 0, 16 * m);
  std::memset(d->pic.chroma_counts, 0, 8 * m);
  std::memset(d->pic.intra_modes, 2, 16 * m);
  return d;
}

// Decodes one NAL unit and returns 1, or 0 on an error or when there is no data. The payload is
// unescaped in place, so nal->data must be writable and the same buffer should not be passed in
// twice.
int32_t rux_h264_dec_decode_nal(H264fDecoder *d, const H264fNalUnit *nal, int32_t *picture_ok)
{
  if (!d || !nal || !nal->data || nal->size <= 0) {
    if (picture_ok && d)
      *picture_ok = d->picture_ok;
    return 0;
  }
  // Errors are judged for each unit on its own; one bad unit does not block those after it.
  d->report.error_seen = 0;
  h264f_bitreader br;
  h264f_bitreader_init(&br, nal->data, nal->size);
  int32_t ref_idc = 0, type = 0;
  h264f_parse_nal_header(&br, &ref_idc, &type, &d->report);
  if (!d->report.error_seen) {
    switch (type) {
    case 1:
    case 5:
      decode_slice(d, &br, ref_idc, type);
      break;
    case 6:
      h264f_parse_sei(&br, &d->dpb, &d->cb, &d->report);
      break;
    case 7:
      h264f_parse_sps(&br, d->sps, &d->report);
      break;
    case 8:
      h264f_parse_pps(&br, d->pps, &d->report);
      break;
    case 9:
      break;
    default:
      H264F_REPORT(&d->report, RUX_H264_UNSUPPORTED_NALU_TYPE, 0);
      break;
    }
  }
  // Stays 0 after an error through the following units, until complete_picture sets it anew.
  d->picture_ok = d->picture_ok && !d->report.error_seen;
  if (picture_ok)
    *picture_ok = d->picture_ok;
  return d->report.error_seen ? 0 : 1;
}

// Accepts null. The frame memory is freed separately because release covers only the
// per-macroblock arrays, and the decoder goes last since it holds the pointers.
void rux_h264_dec_destroy(H264fDecoder *d)
{
  if (!d)
    return;
  release(d);
  h264f_aligned_free(d->dpb.frame_memory);
  h264f_aligned_free(d);
}
