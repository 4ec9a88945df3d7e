/*
 * Turns the bits of NAL unit headers, parameter sets and slice headers into plain structs,
 * refusing what lies outside the Baseline tools. A parameter set is built in a local copy and
 * stored under its own id once it has passed the checks. A slice header names a PPS, which names
 * an SPS, and both must be stored first because they set the width and presence of later fields.
 * Fields are read strictly in stream order, even those thrown away, since one skipped bit shifts
 * all that follow. Failures go to the report; running off the data shows in br->overrun.
 */
#include "h264f_headers.h"

#include <cstring>

namespace
{

const int16_t kSar[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                             {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                             {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// Steps over one set of buffering parameters: a count, two 4-bit scales, the entries, then four
// 5-bit lengths. Nothing is kept, yet the reader must end on the right bit for the fields that
// follow in parse_vui.
void skip_hrd(h264f_bitreader *br)
{
  const uint32_t cpb_cnt = h264f_read_ue(br) + 1;
  h264f_read_bits(br, 8);
  // The count comes from the stream, so the loop is held to 32 entries, the most H.264 allows, and
  // stops once the data has run out.
  for (uint32_t i = 0; i < cpb_cnt && i < 32 && !br->overrun; i++) {
    h264f_read_ue(br);
    h264f_read_ue(br);
    h264f_read_bits(br, 1);
  }
  h264f_read_bits(br, 20);
}

// Keeps only the sample aspect ratio. Each optional group is led by its own presence flag. Overrun
// is not tested here but by h264f_parse_sps after the call.
void parse_vui(h264f_bitreader *br, h264f_sps *sps)
{
  sps->sar_width = 0;
  sps->sar_height = 0;
  if (h264f_read_bits(br, 1)) {
    const uint32_t idc = h264f_read_bits(br, 8);
    if (idc <= 16) {
      sps->sar_width = kSar[idc][0];
      sps->sar_height = kSar[idc][1];
    } else if (idc == 255) {
      // 255 means that the ratio is written out as two 16-bit values; indices 17 to 254 leave it
      // at 0:0.
      sps->sar_width = static_cast<int16_t>(h264f_read_bits(br, 16));
      sps->sar_height = static_cast<int16_t>(h264f_read_bits(br, 16));
    }
  }
  if (h264f_read_bits(br, 1))
    h264f_read_bits(br, 1);
  if (h264f_read_bits(br, 1)) {
    h264f_read_bits(br, 4);
    if (h264f_read_bits(br, 1))
      h264f_read_bits(br, 24);
  }
  if (h264f_read_bits(br, 1)) {
    h264f_read_ue(br);
    h264f_read_ue(br);
  }
  if (h264f_read_bits(br, 1)) {
    h264f_read_bits(br, 32);
    h264f_read_bits(br, 32);
    h264f_read_bits(br, 1);
  }
  const uint32_t nal_hrd = h264f_read_bits(br, 1);
  if (nal_hrd)
    skip_hrd(br);
  const uint32_t vcl_hrd = h264f_read_bits(br, 1);
  if (vcl_hrd)
    skip_hrd(br);
  // This flag is sent once, and only if at least one of the two buffering sets was present.
  if (nal_hrd || vcl_hrd)
    h264f_read_bits(br, 1);
  h264f_read_bits(br, 1);
  if (h264f_read_bits(br, 1)) {
    h264f_read_bits(br, 1);
    for (int i = 0; i < 6; i++)
      h264f_read_ue(br);
  }
}

} // namespace

// Splits the header byte into one, two and five bits: 0x67 gives nal_ref_idc 3 and type 7. When
// the first bit is set, both outputs keep the values the caller gave them.
void h264f_parse_nal_header(h264f_bitreader *br, int32_t *nal_ref_idc, int32_t *nal_unit_type,
                            H264fErrorReport *report)
{
  if (h264f_read_bits(br, 1)) {
    H264F_REPORT(report, RUX_H264_INVALID_ZERO_BIT, 1);
    return;
  }
  *nal_ref_idc = static_cast<int32_t>(h264f_read_bits(br, 2));
  *nal_unit_type = static_cast<int32_t>(h264f_read_bits(br, 5));
}

int h264f_parse_sps(h264f_bitreader *br, h264f_sps *table, H264fErrorReport *report)
{
  h264f_sps sps;
  std::memset(&sps, 0, sizeof(sps));
  const uint32_t profile = h264f_read_bits(br, 8);
  const uint32_t constraints = h264f_read_bits(br, 8);
  h264f_read_bits(br, 8); // level_idc
  // Profile 66 is Baseline; Main (77) and Extended (88) are taken only when the top constraint bit
  // promises that the stream also keeps to Baseline.
  const bool baseline_compatible =
      profile == 66 || ((profile == 77 || profile == 88) && (constraints & 0x80));
  if (!baseline_compatible) {
    H264F_REPORT(report, RUX_H264_UNSUPPORTED_NALU_TYPE, 1);
    return -1;
  }
  const uint32_t id = h264f_read_ue(br);
  const uint32_t log2_fn = h264f_read_ue(br);
  const uint32_t poc_type = h264f_read_ue(br);
  // Checked before anything depends on them: log2_fn up to 12 gives a frame_num of 4 to 16 bits,
  // and id must fit the table of 32.
  bool bad = id > 31 || log2_fn > 12 || poc_type > 2;
  sps.log2_max_frame_num = static_cast<int32_t>(log2_fn) + 4;
  sps.poc_type = static_cast<uint8_t>(poc_type);
  if (!bad && poc_type == 0) {
    const uint32_t l = h264f_read_ue(br);
    bad = l > 12;
    sps.log2_max_poc_lsb = static_cast<int32_t>(l) + 4;
  } else if (!bad && poc_type == 1) {
    sps.delta_poc_always_zero = static_cast<int32_t>(h264f_read_bits(br, 1));
    h264f_read_se(br);
    h264f_read_se(br);
    const uint32_t cycle = h264f_read_ue(br);
    bad = cycle > 255;
    for (uint32_t i = 0; !bad && i < cycle && !br->overrun; i++)
      h264f_read_se(br);
  }
  if (bad) {
    H264F_REPORT(report, RUX_H264_INVALID_SPS_REFERENCED, 1);
    return -1;
  }
  const uint32_t num_ref_frames = h264f_read_ue(br);
  sps.gaps_allowed = static_cast<int32_t>(h264f_read_bits(br, 1));
  const uint32_t w = h264f_read_ue(br);
  const uint32_t h = h264f_read_ue(br);
  const uint32_t frame_mbs_only = h264f_read_bits(br, 1);
  // With this flag at 0 the stream may hold fields, which are refused, so the extra flag H.264
  // sends in that case needs no reading.
  if (!frame_mbs_only) {
    H264F_REPORT(report, RUX_H264_UNSUPPORTED_NALU_TYPE, 1);
    return -1;
  }
  h264f_read_bits(br, 1); // direct_8x8_inference_flag
  // Sizes beyond 1024 macroblocks a side are far past any level; the decoder checks its
  // own limits when a sequence starts.
  if (num_ref_frames > 16 || w > 1023 || h > 1023) {
    H264F_REPORT(report, RUX_H264_INVALID_SPS_REFERENCED, 1);
    return -1;
  }
  sps.num_ref_frames = static_cast<uint8_t>(num_ref_frames);
  // The stream carries sizes minus one: w = 79 gives 80 macroblocks, or 1280 samples.
  sps.width_mbs = static_cast<int32_t>(w) + 1;
  sps.height_mbs = static_cast<int32_t>(h) + 1;
  if (h264f_read_bits(br, 1)) {
    const uint32_t cl = h264f_read_ue(br), cr = h264f_read_ue(br);
    const uint32_t ct = h264f_read_ue(br), cb = h264f_read_ue(br);
    // Crop offsets count in units of two luma samples and are stored in those units. The 64-bit
    // sums keep two huge values from wrapping, and some picture must remain: 68 macroblock rows
    // are 1088 lines, and a bottom offset of 4 removes 8 of them, leaving 1080.
    const uint64_t cw = 2ull * (uint64_t(cl) + cr), chh = 2ull * (uint64_t(ct) + cb);
    if (cw >= uint64_t(16 * sps.width_mbs) || chh >= uint64_t(16 * sps.height_mbs)) {
      H264F_REPORT(report, RUX_H264_INVALID_SPS_REFERENCED, 1);
      return -1;
    }
    sps.crop_left = static_cast<int32_t>(cl);
    sps.crop_right = static_cast<int32_t>(cr);
    sps.crop_top = static_cast<int32_t>(ct);
    sps.crop_bottom = static_cast<int32_t>(cb);
  }
  if (h264f_read_bits(br, 1))
    parse_vui(br, &sps);
  // Values read beyond the end of the data mean nothing even if they passed the range checks, so a
  // truncated set is dropped before it reaches the table.
  if (br->overrun) {
    H264F_REPORT(report, RUX_H264_UNEXPECTED_EOS, 1);
    return -1;
  }
  sps.valid = 1;
  table[id] = sps;
  return static_cast<int>(id);
}

// The SPS id is checked for range only, not for presence. h264f_parse_slice_header looks the SPS
// up at use, so a PPS may arrive before it.
int h264f_parse_pps(h264f_bitreader *br, h264f_pps *table, H264fErrorReport *report)
{
  h264f_pps pps;
  std::memset(&pps, 0, sizeof(pps));
  const uint32_t id = h264f_read_ue(br);
  const uint32_t sps_id = h264f_read_ue(br);
  const uint32_t cabac = h264f_read_bits(br, 1);
  pps.pic_order_present = static_cast<int32_t>(h264f_read_bits(br, 1));
  const uint32_t slice_groups = h264f_read_ue(br);
  // With a single slice group, macroblocks follow raster order, which the neighbour tests by
  // address in h264f_dec_mb_position_xy rely on.
  if (cabac || slice_groups != 0) {
    H264F_REPORT(report, RUX_H264_UNSUPPORTED_NALU_TYPE, 1);
    return -1;
  }
  const uint32_t l0 = h264f_read_ue(br);
  const uint32_t l1 = h264f_read_ue(br);
  const uint32_t weighted = h264f_read_bits(br, 1);
  // These two bits concern weighting in B slices, which the slice header parser refuses.
  h264f_read_bits(br, 2);
  const int32_t qp = h264f_read_se(br);
  const int32_t qs = h264f_read_se(br);
  const int32_t cqp = h264f_read_se(br);
  if (weighted) {
    H264F_REPORT(report, RUX_H264_UNSUPPORTED_NALU_TYPE, 1);
    return -1;
  }
  pps.deblocking_control_present = static_cast<int32_t>(h264f_read_bits(br, 1));
  pps.constrained_intra_pred = static_cast<int32_t>(h264f_read_bits(br, 1));
  pps.redundant_pic_cnt_present = static_cast<int32_t>(h264f_read_bits(br, 1));
  // qp is an offset from 26, so -26 to 25 puts pic_init_qp in 0 to 51. l0 is a count minus one, so
  // the default lies in 1 to 32.
  if (id > 255 || sps_id > 31 || l0 > 31 || l1 > 31 || qp < -26 || qp > 25 || qs < -26 || qs > 25 ||
      cqp < -12 || cqp > 12 || br->overrun) {
    H264F_REPORT(report, RUX_H264_INVALID_PPS_REFERENCED, 1);
    return -1;
  }
  pps.sps_id = static_cast<uint8_t>(sps_id);
  pps.pic_init_qp = static_cast<uint8_t>(qp + 26);
  pps.chroma_qp_index_offset = static_cast<int8_t>(cqp);
  pps.num_ref_idx_default = static_cast<uint8_t>(l0 + 1);
  pps.valid = 1;
  table[id] = pps;
  return static_cast<int>(id);
}

// The list ends with op 0 whichever way this returns, so it can be walked without a length. The
// array needs H264F_MAX_COMMANDS + 1 entries, the last one for the terminator alone.
int h264f_parse_mmco_list(h264f_mmco *list, h264f_bitreader *br)
{
  for (int k = 0; k <= H264F_MAX_COMMANDS; k++) {
    const uint32_t op = h264f_read_ue(br);
    list[k] = {static_cast<int32_t>(op > 7 ? 7 : op), 0, 0};
    if (op == 0)
      return 1;
    if (op > 6 || k == H264F_MAX_COMMANDS || br->overrun) {
      list[k].op = 0;
      return 0;
    }
    // Operation 5 has no operand, operation 3 has two and the others have one. The cap keeps the
    // casts positive and still leaves an excessive value out of range.
    if (op != 5) {
      const uint32_t v = h264f_read_ue(br);
      list[k].value1 = static_cast<int32_t>(v > 65536 ? 65536 : v);
    }
    if (op == 3) {
      const uint32_t v = h264f_read_ue(br);
      list[k].value2 = static_cast<int32_t>(v > 65536 ? 65536 : v);
    }
    // Long-term indices beyond 16 frames name nothing a stream can hold.
    if (((op == 2 || op == 6) && list[k].value1 > 15) || (op == 4 && list[k].value1 > 16) ||
        (op == 3 && list[k].value2 > 15)) {
      list[k].op = 0;
      return 0;
    }
  }
  return 0;
}

// Fills sh in stream order and stops at the first report, so later fields are then untouched and
// sh must not be used. Fields the stream omits, such as num_ref_idx_active in an intra slice, also
// keep the caller's values.
void h264f_parse_slice_header(h264f_bitreader *br, int32_t nal_ref_idc, int32_t nal_unit_type,
                              const h264f_sps *sps_table, const h264f_pps *pps_table,
                              h264f_slice_header *sh, H264fErrorReport *report)
{
  sh->nal_ref_idc = nal_ref_idc;
  const uint32_t first_mb = h264f_read_ue(br);
  const uint32_t slice_type = h264f_read_ue(br);
  const uint32_t pps_id = h264f_read_ue(br);
  sh->first_mb = static_cast<int32_t>(first_mb > 0x7fffffff ? 0x7fffffff : first_mb);
  if (slice_type > 9 || pps_id > 255) {
    H264F_REPORT(report, RUX_H264_INVALID_PPS_REFERENCED, 1);
    return;
  }
  // Types 5 to 9 repeat 0 to 4 and add that the whole picture has that type: 7 % 5 = 2 is I, 5 % 5
  // = 0 is P.
  const uint32_t kind = slice_type % 5;
  if (kind != 0 && kind != 2) {
    // B, SP and SI slices are outside the Baseline tools this decoder has.
    H264F_REPORT(report, RUX_H264_UNSUPPORTED_NALU_TYPE, 1);
    return;
  }
  sh->is_intra = kind == 2;
  sh->pps_id = static_cast<uint8_t>(pps_id);
  const h264f_pps &pps = pps_table[pps_id];
  if (!pps.valid) {
    H264F_REPORT(report, RUX_H264_INVALID_PPS_REFERENCED, 1);
    return;
  }
  const h264f_sps &sps = sps_table[pps.sps_id];
  if (!sps.valid) {
    H264F_REPORT(report, RUX_H264_INVALID_SPS_REFERENCED, 1);
    return;
  }
  sh->frame_num = static_cast<int32_t>(h264f_read_bits(br, sps.log2_max_frame_num));
  if (nal_unit_type == 5) {
    const uint32_t idr = h264f_read_ue(br);
    sh->idr_pic_id = static_cast<int32_t>(idr > 65535 ? 65535 : idr);
  } else {
    sh->idr_pic_id = -1;
  }
  sh->poc_type = sps.poc_type;
  if (sps.poc_type == 0) {
    sh->poc_lsb = static_cast<int32_t>(h264f_read_bits(br, sps.log2_max_poc_lsb));
    if (pps.pic_order_present)
      sh->delta_poc_bottom = h264f_read_se(br);
  } else if (sps.poc_type == 1 && !sps.delta_poc_always_zero) {
    sh->delta_poc0 = h264f_read_se(br);
    if (pps.pic_order_present)
      sh->delta_poc1 = h264f_read_se(br);
  }
  sh->redundant_pic_cnt = 0;
  if (pps.redundant_pic_cnt_present) {
    const uint32_t r = h264f_read_ue(br);
    sh->redundant_pic_cnt = static_cast<int32_t>(r > 127 ? 127 : r);
  }
  if (!sh->is_intra) {
    // The PPS default holds unless the slice overrides it. Adding 1 to the largest 32-bit value
    // would wrap to 0, hence the test for 0 below.
    uint32_t active = pps.num_ref_idx_default;
    if (h264f_read_bits(br, 1))
      active = h264f_read_ue(br) + 1;
    if (active > 32 || active == 0) {
      H264F_REPORT(report, RUX_H264_INVALID_REFERENCE_FRAME, 1);
      return;
    }
    sh->num_ref_idx_active = static_cast<uint8_t>(active);
    sh->reordering_flag = static_cast<int32_t>(h264f_read_bits(br, 1));
    if (sh->reordering_flag) {
      // Commands end with idc 3. Slot H264F_MAX_COMMANDS can take only this terminator, as any
      // other idc there is refused.
      int k = 0;
      for (;; k++) {
        const uint32_t idc = h264f_read_ue(br);
        if (idc == 3) {
          sh->reorder[k] = {3, 0};
          break;
        }
        if (idc > 3 || k == H264F_MAX_COMMANDS || br->overrun) {
          H264F_REPORT(report, RUX_H264_DPB_INVALID_RPLR, 1);
          return;
        }
        const uint32_t v = h264f_read_ue(br);
        sh->reorder[k] = {static_cast<int32_t>(idc),
                          static_cast<int32_t>(v > 0x7fffffe ? 0x7fffffe : v)};
      }
    } else {
      sh->reorder[0] = {3, 0};
    }
  }
  sh->long_term_reference_flag = 0;
  sh->adaptive_marking = 0;
  // An op 0 in the first slot makes the list empty when no commands are sent, which the walk over
  // mmco further down depends on.
  sh->mmco[0] = {0, 0, 0};
  if (nal_ref_idc != 0) {
    if (nal_unit_type == 5) {
      h264f_read_bits(br, 1);
      sh->long_term_reference_flag = static_cast<int32_t>(h264f_read_bits(br, 1));
    } else {
      sh->adaptive_marking = static_cast<int32_t>(h264f_read_bits(br, 1));
      if (sh->adaptive_marking && !h264f_parse_mmco_list(sh->mmco, br)) {
        H264F_REPORT(report, RUX_H264_DPB_INVALID_MMCO, 1);
        return;
      }
    }
  }
  // A long-term index the sequence cannot hold: the slice was coded with other parameter sets
  // than the ones in hand (a new encoder's first sets, lost, reuse the numbers of the last
  // one's). Decoded with these, its buffer would be too small for the sender's references.
  const int refs = sps.num_ref_frames;
  bool beyond = false;
  // reorder is written for P slices alone, so an intra slice must not walk it.
  for (int k = 0; !sh->is_intra && k <= H264F_MAX_COMMANDS && sh->reorder[k].idc != 3; k++)
    beyond |= sh->reorder[k].idc == 2 && sh->reorder[k].value >= refs;
  for (int k = 0; k <= H264F_MAX_COMMANDS && sh->mmco[k].op != 0; k++) {
    const h264f_mmco &m = sh->mmco[k];
    // Indices start at 0, but the operand of operation 4 is a count: with four reference frames
    // index 3 passes and 4 does not, while operation 4 may say 4.
    beyond |= ((m.op == 2 || m.op == 6) && m.value1 >= refs) || (m.op == 3 && m.value2 >= refs) ||
              (m.op == 4 && m.value1 > refs);
  }
  if (beyond) {
    H264F_REPORT(report, RUX_H264_INVALID_SPS_REFERENCED, 1);
    return;
  }
  // Summed in 64 bits so that an extreme delta cannot overflow: 26 - 3 gives 23, while 26 + 30 is
  // refused.
  const int64_t qp = int64_t(pps.pic_init_qp) + h264f_read_se(br);
  if (qp < 0 || qp > 51) {
    H264F_REPORT(report, RUX_H264_INVALID_QP, 1);
    return;
  }
  sh->slice_qp = static_cast<int32_t>(qp);
  sh->disable_deblocking = 0;
  sh->alpha_offset = 0;
  sh->beta_offset = 0;
  if (pps.deblocking_control_present) {
    const uint32_t idc = h264f_read_ue(br);
    if (idc > 2) {
      H264F_REPORT(report, RUX_H264_INVALID_QP, 1);
      return;
    }
    sh->disable_deblocking = static_cast<uint8_t>(idc);
    // Value 1 turns the filter off and sends no offsets. 0 and 2 send both at half size, so 6 is
    // stored as 12.
    if (idc != 1) {
      const int32_t a = h264f_read_se(br), b = h264f_read_se(br);
      if (a < -6 || a > 6 || b < -6 || b > 6) {
        H264F_REPORT(report, RUX_H264_INVALID_QP, 1);
        return;
      }
      sh->alpha_offset = static_cast<int8_t>(2 * a);
      sh->beta_offset = static_cast<int8_t>(2 * b);
    }
  }
  // The fields are filled by now, so this report is the only sign that some came from beyond the
  // data.
  if (br->overrun)
    H264F_REPORT(report, RUX_H264_UNEXPECTED_EOS, 1);
}
