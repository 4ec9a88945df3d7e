// The bitstream writer: NAL units over the caller's output buffer, the parameter sets, the
// slice header and the macroblock layer with CAVLC residual coding and the I_PCM fallback.
#include "olv_internal.h"

#include "h264f_cavlc_write.h"

#include <glib.h>

#include <cstring>
#include <initializer_list>

// Turns encoder decisions into H.264 syntax inside a buffer supplied by the caller. A NAL unit is
// opened, filled by the parameter set, slice header or macroblock writers, and closed; those
// writers assume an open unit. Each write goes through a shared bit writer and is measured by the
// change in its position, so bit counts include emulation-prevention bytes. The PPS must precede
// the slice headers that use it, because it records the QP they are coded against. Macroblock
// writing keeps coefficient counts, the skip run and the last QP from one call to the next, so
// calls must follow coding order.
void olv_log(const char *text)
{
  // The texts carry their own line ends; the log adds one.
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
    n--;
  // The text is passed as an argument and not as the format, so percent signs in it print as they
  // are. The precision cuts off the line ends.
  g_log("OLV", G_LOG_LEVEL_MESSAGE, "%.*s", static_cast<int>(n), text);
}

// A null output is allowed; a NAL unit begun in that state is marked as overflowed and stores
// nothing.
void OLV_BitBufferReset(OLV_BitBuffer *b, uint8_t *output, uint32_t capacity)
{
  b->output = output;
  b->bitCount = 0;
  b->earlierBits = 0;
  b->byteCount = 0;
  b->partial = 0;
  b->mask = 0x80;
  b->capacity = capacity;
  b->nalStart = 0;
  b->nalOpen = 0;
  h264f_bw_start(&b->writer, nullptr, 0);
}

void OLV_BeginNal(OLV_BitBuffer *b, int byteStream, int nalUnitType)
{
  const uint32_t start = static_cast<uint32_t>(b->byteCount);
  b->nalStart = start;
  b->nalOpen = 1;
  uint8_t *out = b->output ? b->output + start : nullptr;
  // The new unit gets only what earlier units left over, and a capacity of 0 once the buffer is
  // full.
  h264f_bw_start(&b->writer, out, start < b->capacity ? b->capacity - start : 0);
  if (!out)
    b->writer.overflow = 1;
  if (byteStream) {
    // Raw bytes bypass emulation prevention, which would otherwise break up the start code.
    for (uint8_t v : {0, 0, 0, 1})
      h264f_bw_raw_byte(&b->writer, v);
  }
  // nal_ref_idc 1: every picture is the reference of the next.
  constexpr uint32_t forbidden_zero_bit = 0, nal_ref_idc = 1;
  // Type 5 gives the byte 0x25 and type 7 gives 0x27. The type must fit in the low five bits.
  h264f_bw_raw_byte(&b->writer,
                    static_cast<uint8_t>(forbidden_zero_bit << 7 | nal_ref_idc << 5 | nalUnitType));
  // Counts the start code and the header byte: 40 bits with the start code, 8 without.
  b->bitCount += 8 * static_cast<int32_t>(b->writer.pos);
}

uint32_t OLV_BytesUsed(const OLV_BitBuffer *b)
{
  if (!b->nalOpen)
    return static_cast<uint32_t>(b->byteCount);
  // Rounds a started byte up: a unit starting at 100 with 20 bytes stored and 3 bits pending gives
  // 121.
  return b->nalStart + b->writer.pos + static_cast<uint32_t>(b->writer.acc_bits + 7) / 8;
}

// Lets a caller ask whether extraBits more would still fit, without changing the open unit. The
// result covers this unit alone, not the ones before it.
uint32_t OLV_NalSizeIfClosed(const OLV_BitBuffer *b, uint32_t extraBits)
{
  return h264f_bw_size_if_finished(&b->writer, extraBits);
}

namespace
{

// The writer counts put bits; emulation-prevention bytes show as the difference of the
// stored bytes to them, and count as 8 bits each.
int32_t escaped_bits(const H264fBitWriter &w)
{
  return static_cast<int32_t>(8 * w.pos + static_cast<uint32_t>(w.acc_bits));
}

} // namespace

uint32_t OLV_EndNal(OLV_BitBuffer *b)
{
  // Closing the unit can still add bits, so the count is taken on both sides of it.
  const int32_t before = escaped_bits(b->writer);
  const uint32_t len = h264f_bw_finish(&b->writer);
  b->bitCount += escaped_bits(b->writer) - before;
  b->nalOpen = 0;
  if (len == 0) {
    // A length of 0 means the unit failed. The buffer is then declared full, so a following unit
    // starts with no capacity and fails too.
    b->byteCount = static_cast<int32_t>(b->capacity);
    return 0;
  }
  b->byteCount = static_cast<int32_t>(b->nalStart + len);
  return len;
}

// Returns the bits the stream really grew by. An 8-bit write that sets off an emulation-prevention
// byte returns 16, so sums of these results agree with bitCount.
int OLV_WriteBits(OLV_BitBuffer *b, int n, uint32_t value)
{
  const int32_t before = escaped_bits(b->writer);
  h264f_bw_put(&b->writer, n, value);
  const int32_t d = escaped_bits(b->writer) - before;
  b->bitCount += d;
  return d;
}

// Unsigned Exp-Golomb: 5 is written as 00110, five bits. Escape bytes are counted as in
// OLV_WriteBits.
int OLV_WriteUe(OLV_BitBuffer *b, uint32_t v)
{
  const int32_t before = escaped_bits(b->writer);
  h264f_bw_ue(&b->writer, v);
  const int32_t d = escaped_bits(b->writer) - before;
  b->bitCount += d;
  return d;
}

int OLV_WriteSe(OLV_BitBuffer *b, int32_t v)
{
  const int32_t before = escaped_bits(b->writer);
  h264f_bw_se(&b->writer, v);
  const int32_t d = escaped_bits(b->writer) - before;
  b->bitCount += d;
  return d;
}

// Writes the payload only; the caller opens and closes the NAL unit. The field order is the
// syntax, so no line can be moved.
int OLV_WriteSps(OLV_EncState *s, OLV_BitBuffer *b)
{
  int bits = 0;
  constexpr uint32_t profile_idc = 66;
  constexpr uint32_t constraint_set0_flag = 1, constraint_set1_flag = 0, constraint_set2_flag = 0,
                     constraint_set3_flag = 0, reserved_zero_4bits = 0;
  bits += OLV_WriteBits(b, 8, profile_idc);
  bits += OLV_WriteBits(b, 4,
                        constraint_set0_flag << 3 | constraint_set1_flag << 2 |
                            constraint_set2_flag << 1 | constraint_set3_flag);
  bits += OLV_WriteBits(b, 4, reserved_zero_4bits);
  bits += OLV_WriteBits(b, 8, s->levelIdc);
  bits += OLV_WriteUe(b, s->spsId);
  // Must agree with the slice header, which writes frame_num in 8 bits and masks the count with
  // 255.
  constexpr uint32_t log2_max_frame_num_minus4 = 4; // frame_num in 8 bits
  // Type 2 derives output order from decoding order, which is why the slice header has no picture
  // order count field.
  constexpr uint32_t pic_order_cnt_type = 2;
  bits += OLV_WriteUe(b, log2_max_frame_num_minus4);
  bits += OLV_WriteUe(b, pic_order_cnt_type);
  bits += OLV_WriteUe(b, s->numRefFrames);
  constexpr uint32_t gaps_in_frame_num_value_allowed_flag = 0;
  bits += OLV_WriteBits(b, 1, gaps_in_frame_num_value_allowed_flag);
  const uint32_t pic_width_in_mbs_minus1 = s->paddedWidth / 16 - 1;
  const uint32_t pic_height_in_map_units_minus1 = s->paddedHeight / 16 - 1;
  bits += OLV_WriteUe(b, pic_width_in_mbs_minus1);
  bits += OLV_WriteUe(b, pic_height_in_map_units_minus1);
  constexpr uint32_t frame_mbs_only_flag = 1, direct_8x8_inference_flag = 1;
  bits += OLV_WriteBits(b, 1, frame_mbs_only_flag);
  bits += OLV_WriteBits(b, 1, direct_8x8_inference_flag);
  // The coded size is whole macroblocks, so the rest is cropped at the right and bottom. 360x280
  // is coded as 368x288 and gives offsets of 4 and 4, each unit being two luma samples.
  const uint32_t frame_cropping_flag = s->width != s->paddedWidth || s->height != s->paddedHeight;
  bits += OLV_WriteBits(b, 1, frame_cropping_flag);
  if (frame_cropping_flag) {
    const uint32_t frame_crop_left_offset = 0, frame_crop_top_offset = 0;
    const uint32_t frame_crop_right_offset = (s->paddedWidth - s->width) / 2;
    const uint32_t frame_crop_bottom_offset = (s->paddedHeight - s->height) / 2;
    bits += OLV_WriteUe(b, frame_crop_left_offset);
    bits += OLV_WriteUe(b, frame_crop_right_offset);
    bits += OLV_WriteUe(b, frame_crop_top_offset);
    bits += OLV_WriteUe(b, frame_crop_bottom_offset);
  }
  constexpr uint32_t vui_parameters_present_flag = 1, aspect_ratio_info_present_flag = 1;
  bits += OLV_WriteBits(b, 1, vui_parameters_present_flag);
  bits += OLV_WriteBits(b, 1, aspect_ratio_info_present_flag);
  // The default ratio of -1 by -1 fails this test and is sent as unspecified. Both sides must also
  // fit the 16-bit fields used for an explicit ratio.
  const bool sarValid =
      s->sarWidth >= 1 && s->sarWidth <= 65535 && s->sarHeight >= 1 && s->sarHeight <= 65535;
  uint32_t aspect_ratio_idc = 255; // Extended_SAR, the ratio follows
  if (!sarValid)
    aspect_ratio_idc = 0; // unspecified
  else if (s->sarWidth == 1 && s->sarHeight == 1)
    aspect_ratio_idc = 1; // square samples
  bits += OLV_WriteBits(b, 8, aspect_ratio_idc);
  if (aspect_ratio_idc == 255) {
    bits += OLV_WriteBits(b, 16, static_cast<uint32_t>(s->sarWidth));
    bits += OLV_WriteBits(b, 16, static_cast<uint32_t>(s->sarHeight));
  }
  // The rest of the VUI: all absent.
  constexpr uint32_t overscan_info_present_flag = 0, video_signal_type_present_flag = 0,
                     chroma_loc_info_present_flag = 0, timing_info_present_flag = 0,
                     nal_hrd_parameters_present_flag = 0, vcl_hrd_parameters_present_flag = 0,
                     pic_struct_present_flag = 0, bitstream_restriction_flag = 0;
  // The order is that of the VUI syntax. With timing absent the stream does not state its frame
  // rate, and with both HRD flags 0 the low-delay flag is left out.
  for (const uint32_t flag :
       {overscan_info_present_flag, video_signal_type_present_flag, chroma_loc_info_present_flag,
        timing_info_present_flag, nal_hrd_parameters_present_flag, vcl_hrd_parameters_present_flag,
        pic_struct_present_flag, bitstream_restriction_flag})
    bits += OLV_WriteBits(b, 1, flag);
  return bits;
}

int OLV_WritePps(OLV_EncState *s, OLV_MbCtx *ctx, const OLV_SliceGroups *g, OLV_BitBuffer *b,
                 const OLV_Tables *t)
{
  int bits = 0;
  bits += OLV_WriteUe(b, s->ppsId);
  bits += OLV_WriteUe(b, s->spsId);
  constexpr uint32_t entropy_coding_mode_flag = 0, pic_order_present_flag = 0;
  bits += OLV_WriteBits(b, 1, entropy_coding_mode_flag);
  bits += OLV_WriteBits(b, 1, pic_order_present_flag);
  // A count of 0 is treated as one group. With the single group set by apply_params the map syntax
  // below is left out.
  const int groups = g->numGroups ? g->numGroups : 1;
  const uint32_t num_slice_groups_minus1 = static_cast<uint32_t>(groups - 1);
  bits += OLV_WriteUe(b, num_slice_groups_minus1);
  if (groups > 1) {
    const uint32_t slice_group_map_type = g->mapType;
    bits += OLV_WriteUe(b, slice_group_map_type);
    if (slice_group_map_type == 0) {
      for (int i = 0; i < groups && i < 8; i++) {
        const uint32_t run_length_minus1 = g->runLengths[i] ? g->runLengths[i] - 1u : 0u;
        bits += OLV_WriteUe(b, run_length_minus1);
      }
    } else if (slice_group_map_type == 6) {
      const uint32_t pic_size_in_map_units_minus1 = g->mapUnits ? g->mapUnits - 1 : 0;
      bits += OLV_WriteUe(b, pic_size_in_map_units_minus1);
      for (uint32_t i = 0; i < g->mapUnits; i++) {
        const uint32_t slice_group_id = s->sliceGroupIds ? s->sliceGroupIds[i] : 0;
        bits += OLV_WriteBits(b, g->idBits, slice_group_id);
      }
    }
  }
  // The slice header never overrides this number, so it holds for each P slice that refers to this
  // PPS.
  const uint32_t num_ref_idx_l0_active_minus1 = s->numRefFrames - 1u;
  constexpr uint32_t num_ref_idx_l1_active_minus1 = 0;
  bits += OLV_WriteUe(b, num_ref_idx_l0_active_minus1);
  bits += OLV_WriteUe(b, num_ref_idx_l1_active_minus1);
  constexpr uint32_t weighted_pred_flag = 0, weighted_bipred_idc = 0;
  bits += OLV_WriteBits(b, 1, weighted_pred_flag);
  bits += OLV_WriteBits(b, 2, weighted_bipred_idc);
  const int32_t pic_init_qp_minus26 = ctx->qp - 26;
  constexpr int32_t pic_init_qs_minus26 = 0;
  bits += OLV_WriteSe(b, pic_init_qp_minus26);
  // Slice headers send their QP as a difference from this value. Therefore ctx->qp must be set
  // before the call, and a later change of QP needs no new PPS.
  s->picInitQp = ctx->qp;
  bits += OLV_WriteSe(b, pic_init_qs_minus26);
  bits += OLV_WriteSe(b, s->chromaQpIndexOffset);
  const uint32_t deblocking_filter_control_present_flag = s->deblockingControlPresent ? 1 : 0;
  const uint32_t constrained_intra_pred_flag = ctx->constrainedIntraPred ? 1 : 0;
  constexpr uint32_t redundant_pic_cnt_present_flag = 0;
  bits += OLV_WriteBits(b, 1, deblocking_filter_control_present_flag);
  bits += OLV_WriteBits(b, 1, constrained_intra_pred_flag);
  bits += OLV_WriteBits(b, 1, redundant_pic_cnt_present_flag);
  // Same pointer as in apply_params, so the encoder looks up chroma QPs with the offset just
  // written.
  ctx->chromaQp = t->chromaQp + 12 + s->chromaQpIndexOffset;
  return bits;
}

// Must follow OLV_WritePps, which sets picInitQp. The first macroblock of the slice is the current
// mbIndex.
int OLV_WriteSliceHeader(OLV_EncState *s, OLV_MbCtx *ctx, OLV_BitBuffer *b)
{
  int bits = 0;
  // The first picture after a restart is the IDR picture, with frame_num 0. Its NAL unit must be
  // of the IDR type, because idr_pic_id below is present only there.
  const bool idr = s->frameCount == 0;
  const uint32_t first_mb_in_slice = ctx->mbIndex;
  bits += OLV_WriteUe(b, first_mb_in_slice);
  // Slice type 0 is P and 2 is I.
  bits += OLV_WriteUe(b, s->small[2] ? 0 : 2);
  bits += OLV_WriteUe(b, s->ppsId);
  bits += OLV_WriteBits(b, 8, static_cast<uint32_t>(s->frameCount) & 255);
  if (idr)
    bits += OLV_WriteUe(b, s->idrPicId);
  // P slices only: the PPS number of references holds and the reference list keeps its default
  // order.
  if (s->small[2]) {
    constexpr uint32_t num_ref_idx_active_override_flag = 0, ref_pic_list_reordering_flag_l0 = 0;
    bits += OLV_WriteBits(b, 1, num_ref_idx_active_override_flag);
    bits += OLV_WriteBits(b, 1, ref_pic_list_reordering_flag_l0);
  }
  // dec_ref_pic_marking: nothing but the sliding window.
  if (idr) {
    // Marking syntax is required here because OLV_BeginNal writes a nonzero nal_ref_idc; its form
    // depends on whether the picture is IDR.
    constexpr uint32_t no_output_of_prior_pics_flag = 0, long_term_reference_flag = 0;
    bits += OLV_WriteBits(b, 1, no_output_of_prior_pics_flag);
    bits += OLV_WriteBits(b, 1, long_term_reference_flag);
  } else {
    constexpr uint32_t adaptive_ref_pic_marking_mode_flag = 0;
    bits += OLV_WriteBits(b, 1, adaptive_ref_pic_marking_mode_flag);
  }
  // With a PPS value of 30, a slice at QP 28 sends -2.
  const int32_t slice_qp_delta = ctx->qp - s->picInitQp;
  bits += OLV_WriteSe(b, slice_qp_delta);
  if (s->deblockingControlPresent) {
    const uint32_t disable_deblocking_filter_idc = s->disableDeblockingIdc;
    bits += OLV_WriteUe(b, disable_deblocking_filter_idc);
    // Value 1 turns the filter off, and the syntax then has no offsets. Both offsets were made
    // even in apply_params, so the shifts are exact.
    if (disable_deblocking_filter_idc != 1) {
      const int32_t slice_alpha_c0_offset_div2 = s->filterOffsetA >> 1;
      const int32_t slice_beta_offset_div2 = s->filterOffsetB >> 1;
      bits += OLV_WriteSe(b, slice_alpha_c0_offset_div2);
      bits += OLV_WriteSe(b, slice_beta_offset_div2);
    }
  }
  return bits;
}

// Needed at the end of a slice: a run is normally written in front of the next coded macroblock,
// and skipped macroblocks at the end have none. With no run pending nothing is written.
int OLV_FlushSkipRun(OLV_MbCtx *ctx, OLV_BitBuffer *b)
{
  if (ctx->skipRun == 0)
    return 0;
  const uint32_t mb_skip_run = ctx->skipRun;
  const int bits = OLV_WriteUe(b, mb_skip_run);
  ctx->skipRun = 0;
  return bits;
}

namespace
{

// Writes one residual block from its run-level list; returns TotalCoeff.
int write_block(OLV_BitBuffer *b, const OLV_RunLevel *rl, int maxCoeff, int nc, int *bits)
{
  int32_t level[16];
  uint8_t run[16];
  int count = 0;
  // The list ends at the first level of 0 or at maxCoeff, which must not exceed the 16 entries of
  // the local arrays. An empty list still writes its token with a count of 0.
  while (count < maxCoeff && rl[count].level != 0) {
    level[count] = rl[count].sign ? -static_cast<int32_t>(rl[count].level) : rl[count].level;
    run[count] = rl[count].run;
    count++;
  }
  const int32_t before = escaped_bits(b->writer);
  h264f_cavlc_write_block(&b->writer, nc, maxCoeff, count, level, run);
  const int32_t d = escaped_bits(b->writer) - before;
  b->bitCount += d;
  *bits += d;
  return count;
}

int nc_of(int na, bool hasA, int nb, bool hasB)
{
  return h264f_cavlc_nc(na, hasA, nb, hasB);
}

// Snapshot for taking a macroblock back. Restoring the writer returns to the old position, and
// later writes go over the abandoned bytes.
struct Undo {
  H264fBitWriter writer;
  int32_t bitCount;
  uint32_t skipRun;
};

} // namespace

// Codes one macroblock from the decisions held in ctx, or counts it as skipped. It leaves behind
// what later macroblocks depend on: coefficient counts, the last QP, the skip run and, for I_PCM,
// the reconstruction and prediction data.
void OLV_WriteMacroblock(OLV_EncState *s, OLV_MbCtx *ctx, const OLV_Tables *t, OLV_MbRowInfo *ri,
                         OLV_BitBuffer *b, OLV_RateCtrl *rc)
{
  const int col = ctx->mbX / 16;
  OLV_MbDecision *d = &s->decisions[col];
  // One row of counts is kept. On entry this slot still holds those of the macroblock above, and
  // the slot before it those of the macroblock to the left.
  uint8_t *nzL = s->nzLuma + 16 * (col + 1);
  uint8_t *nzCb = s->nzCb + 4 * (col + 1);
  uint8_t *nzCr = s->nzCr + 4 * (col + 1);
  const bool hasLeft = (ctx->availability & OLV_AVAIL_LEFT) != 0;
  const bool hasTop = (ctx->availability & OLV_AVAIL_TOP) != 0;
  const bool pslice = s->small[2] != 0;
  const int type = ctx->intraHint;
  ctx->residualBits = 0;

  // A skipped macroblock writes nothing itself. Its counts are cleared for the neighbours, and the
  // deblocking filter gets the QP carried over from before.
  if (type == OLV_MB_PSKIP) {
    ctx->skipRun++;
    std::memset(nzL, 0, 16);
    std::memset(nzCb, 0, 4);
    std::memset(nzCr, 0, 4);
    ctx->mbBits = 0;
    d->filterQp = ctx->lastQp;
    return;
  }

  const uint8_t lastQpBefore = ctx->lastQp;
  // Taken before the first bit is written, for the I_PCM fallback at the end.
  Undo undo{b->writer, b->bitCount, ctx->skipRun};
  int header = 0;
  // Intra 16x16 sends the QP difference and the luma DC block even when cbp is 0.
  const bool hasResidual = ctx->cbp != 0 || type == OLV_MB_I16x16;
  if (type == OLV_MB_I4x4) {
    if (pslice)
      header += OLV_WriteUe(b, ctx->skipRun);
    ctx->skipRun = 0;
    header += OLV_WriteUe(b, pslice ? 5 : 0);
    for (int i = 0; i < 16; i++) {
      // 128: prev_intra4x4_pred_mode_flag 1; else 0 and rem_intra4x4_pred_mode.
      const uint8_t c = ctx->intra4x4Codes[i];
      // A code of 3 is written as 0011: the leading zero is the flag, followed by the three mode
      // bits.
      const uint32_t rem_intra4x4_pred_mode = c & 7;
      header += c == 128 ? OLV_WriteBits(b, 1, 1) : OLV_WriteBits(b, 4, rem_intra4x4_pred_mode);
    }
    header += OLV_WriteUe(b, ctx->chromaMode);
    const uint32_t coded_block_pattern = t->intraCbpCode[ctx->cbp]; // its me(v) code
    header += OLV_WriteUe(b, coded_block_pattern);
  } else if (type == OLV_MB_I16x16) {
    if (pslice)
      header += OLV_WriteUe(b, ctx->skipRun);
    ctx->skipRun = 0;
    header += OLV_WriteUe(b, static_cast<uint32_t>(ctx->mbTypeCode - (pslice ? 1 : 0)));
    header += OLV_WriteUe(b, ctx->chromaMode);
  } else {
    // Inter macroblocks occur only in P slices, so the run is written without a test. No reference
    // index is sent, which the syntax allows only with one active reference.
    header += OLV_WriteUe(b, ctx->skipRun);
    ctx->skipRun = 0;
    const int part = ctx->partitionType;
    header += OLV_WriteUe(b, static_cast<uint32_t>(part));
    const OLV_MvEntry *e = ri->current;
    if (part == 0) {
      const uint32_t p = ri->predictors[0][0];
      header += OLV_WriteSe(b, olv_mv_x(e[0].mv) - olv_mv_x(p));
      header += OLV_WriteSe(b, olv_mv_y(e[0].mv) - olv_mv_y(p));
    } else {
      // Index of the first 4x4 block of each partition in raster order. The second half starts at
      // block 8 for partition type 1, upper and lower, and at block 2 for type 2, left and right.
      const int first[2] = {0, part == 1 ? 8 : 2};
      for (int k = 0; k < 2; k++) {
        const uint32_t p = ri->predictors[k][0];
        header += OLV_WriteSe(b, olv_mv_x(e[first[k]].mv) - olv_mv_x(p));
        header += OLV_WriteSe(b, olv_mv_y(e[first[k]].mv) - olv_mv_y(p));
      }
    }
    const uint32_t coded_block_pattern = t->interCbpCode[ctx->cbp]; // its me(v) code
    header += OLV_WriteUe(b, coded_block_pattern);
  }

  int residual = 0;
  if (hasResidual) {
    int mb_qp_delta = 0;
    // With both controls off the difference is sent as 0 and lastQp stays as it is.
    if (rc->qpDeltaEnable || rc->mbRateControlEnable) {
      mb_qp_delta = ctx->qp - ctx->lastQp;
      // Wraps the difference into -26..25. Going from QP 10 to 50 gives 40, sent as -12, and the
      // update below returns (10 - 12 + 52) % 52 = 50.
      if (mb_qp_delta < -26)
        mb_qp_delta += 52;
      else if (mb_qp_delta > 25)
        mb_qp_delta -= 52;
    }
    header += OLV_WriteSe(b, mb_qp_delta);
    ctx->lastQp = static_cast<uint8_t>((ctx->lastQp + mb_qp_delta + 52) % 52);
    const OLV_RunLevel *rl = reinterpret_cast<const OLV_RunLevel *>(ctx->runLevel);
    const uint8_t *leftL = nzL - 16;
    // Left neighbour: block 5 uses block 4, while block 4 uses block 7 of the macroblock to the
    // left.
    auto nA = [&](int blk) { return (blk & 3) ? nzL[blk - 1] : leftL[blk + 3]; };
    auto hasA = [&](int blk) { return (blk & 3) != 0 || hasLeft; };
    // The top row reads entries 12 to 15, which hold the counts of the macroblock above until
    // these blocks are coded. The coding order must therefore reach blocks 0 to 3 first.
    auto nB = [&](int blk) { return blk >= 4 ? nzL[blk - 4] : nzL[blk + 12]; };
    auto hasB = [&](int blk) { return blk >= 4 || hasTop; };
    if (type == OLV_MB_I16x16) {
      // The DC list comes first and takes its context from block 0. Its count is not stored, so
      // nzL holds AC counts only.
      write_block(b, rl, 16, nc_of(nA(0), hasA(0), nB(0), hasB(0)), &residual);
      const bool ac = (ctx->cbp & 15) != 0;
      for (int i = 0; i < 16; i++) {
        const int blk = t->blockCodingOrder[i];
        if (ac)
          nzL[blk] = static_cast<uint8_t>(write_block(
              b, rl + 18 + 16 * blk, 15, nc_of(nA(blk), hasA(blk), nB(blk), hasB(blk)), &residual));
        else
          nzL[blk] = 0;
      }
    } else {
      for (int i = 0; i < 16; i++) {
        const int blk = t->blockCodingOrder[i];
        // Each cbp bit covers an 8x8 quarter: block 6 belongs to quarter 1 and block 13 to quarter
        // 2.
        const int quad = (blk >> 3) * 2 + ((blk & 3) >> 1);
        if (ctx->cbp & (1 << quad))
          nzL[blk] = static_cast<uint8_t>(write_block(
              b, rl + 18 * blk, 16, nc_of(nA(blk), hasA(blk), nB(blk), hasB(blk)), &residual));
        else
          nzL[blk] = 0;
      }
    }
    // 0 means no chroma, 1 means DC only and 2 means DC and AC.
    const int ccbp = ctx->cbp >> 4;
    if (ccbp) {
      // The context -1 selects the chroma DC table. Both DC blocks precede the AC blocks of either
      // component.
      write_block(b, rl + OLV_RL_CB_DC, 4, -1, &residual);
      write_block(b, rl + OLV_RL_CR_DC, 4, -1, &residual);
    }
    for (int comp = 0; comp < 2; comp++) {
      uint8_t *nz = comp ? nzCr : nzCb;
      const uint8_t *left = nz - 4;
      const OLV_RunLevel *base = rl + (comp ? OLV_RL_CR_AC : OLV_RL_CB_AC);
      for (int blk = 0; blk < 4; blk++) {
        if (ccbp == 2) {
          // The four chroma blocks form a 2x2 square: block 2 looks left to block 3 of the
          // neighbour, and block 0 looks up to entry 2, left by the macroblock above.
          const int na = (blk & 1) ? nz[blk - 1] : left[blk + 1];
          const bool ha = (blk & 1) || hasLeft;
          const int nb = blk >= 2 ? nz[blk - 2] : nz[blk + 2];
          const bool hb = blk >= 2 || hasTop;
          nz[blk] = static_cast<uint8_t>(
              write_block(b, base + 16 * blk, 15, nc_of(na, ha, nb, hb), &residual));
        } else {
          nz[blk] = 0;
        }
      }
    }
  } else {
    // No QP difference was sent either, so lastQp keeps its value.
    std::memset(nzL, 0, 16);
    std::memset(nzCb, 0, 4);
    std::memset(nzCr, 0, 4);
  }

  const int32_t mbBytes = (header + residual + 7) / 8;
  // 384 is the size of the raw samples, 256 luma and 128 chroma. A macroblock of 3072 bits stays
  // as coded; 3073 bits round up to 385 bytes and fall back.
  if (mbBytes > 384) {
    // Too costly: the samples themselves, as I_PCM.
    char text[64];
    g_snprintf(text, sizeof text, "MB: %u PCM used.\r\n", ctx->mbIndex);
    olv_log(text);
    b->writer = undo.writer;
    b->bitCount = undo.bitCount;
    // The skip run was already written and cleared, so it comes back to be written again. The last
    // QP comes back too, since I_PCM carries no QP difference.
    ctx->skipRun = undo.skipRun;
    ctx->lastQp = lastQpBefore;
    header = 0;
    if (pslice)
      header += OLV_WriteUe(b, ctx->skipRun);
    ctx->skipRun = 0;
    header += OLV_WriteUe(b, pslice ? 30 : 25);
    // The samples must start on a byte boundary: with 5 bits pending, 3 zero bits are added.
    if (b->writer.acc_bits)
      header += OLV_WriteBits(b, 8 - b->writer.acc_bits, 0);
    const int ls = s->lumaStride, cs = s->chromaStride;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        uint8_t v = ctx->srcMb[16 * y + x];
        // Zero is sent as 1, so the samples contain no zero bytes. The same value goes into the
        // reconstruction, which keeps the encoder equal to the decoder.
        v = v ? v : 1;
        ctx->recY[y * ls + x] = v;
        OLV_WriteBits(b, 8, v);
      }
    for (int comp = 0; comp < 2; comp++) {
      uint8_t *rec = comp ? ctx->recCr : ctx->recCb;
      // The source macroblock is packed: 256 luma samples, then 64 of Cb and 64 of Cr.
      const uint8_t *src = ctx->srcMb + 256 + 64 * comp;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          uint8_t v = src[8 * y + x];
          v = v ? v : 1;
          rec[y * cs + x] = v;
          OLV_WriteBits(b, 8, v);
        }
    }
    // The sample bits alone, 384 * 8; the results of the writes above are not added up.
    residual = 3072;
    // Neighbours must count an I_PCM block as having 16 coefficients when they choose their
    // tables.
    std::memset(nzL, 16, 16);
    std::memset(nzCb, 16, 4);
    std::memset(nzCr, 16, 4);
    // Later neighbours see an intra macroblock with DC-predicted 4x4 modes.
    uint8_t *map = ctx->modeMap;
    // The map has four rows of lumaStride / 4 entries, 52 at a width of 176. The added 1 leaves a
    // column free on the left of the picture.
    const int rowLen = s->lumaStride / 4;
    for (int r = 0; r < 4; r++)
      std::memset(map + rowLen * r + col * 4 + 1, 2, 4);
    // Zero motion and index 255 mark the blocks as having no reference for later motion
    // prediction.
    for (int i = 0; i < 16; i++) {
      ri->current[i].mv = 0;
      ri->current[i].refIdx = 255;
    }
    s->codedBlocks->blockBits = 0;
    ctx->cbp = 0;
    ctx->intraHint = OLV_MB_IPCM;
    d->type = OLV_MB_IPCM;
    d->mbTypeCode = pslice ? 30 : 25;
    d->blockBits = 0;
    d->cbp = 0;
    ctx->intraFlags[col] = 1;
    s->mvStore[ctx->mbIndex] = 0;
    // The deblocking filter uses QP 0 for I_PCM, while lastQp keeps the earlier value for the next
    // QP difference.
    d->filterQp = 0;
    ctx->residualBits = static_cast<uint16_t>(residual);
    ctx->mbBits = static_cast<uint32_t>(header + residual);
    return;
  }
  ctx->residualBits = static_cast<uint16_t>(residual);
  ctx->mbBits = static_cast<uint32_t>(header + residual);
  // Uses lastQp and not ctx->qp: without a residual no difference was sent, so a decoder filters
  // with the earlier QP.
  d->filterQp = ctx->lastQp;
}
