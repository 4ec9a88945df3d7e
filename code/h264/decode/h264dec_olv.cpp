// Decoder instance: memory layout, the decode call, control commands, NAL units,
// parameter sets, slice headers and slice-group maps.
#include "h264dec_internal.h"

#include "h264f_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

constexpr uint32_t kAlign = 64;
constexpr uint32_t kSearchBytes = 16384;
constexpr int kMaxSps = 32;
constexpr int kMaxPps = 256;

inline uint32_t align_up(uint32_t v)
{
  return (v + kAlign - 1) & ~(kAlign - 1);
}

// Size of one slice-group map and also the stride between the per-PPS maps. For maxMB 99 the count
// is rounded to 100 and then to 128 bytes.
uint32_t map_bytes_of(const H264BPDEC_Params *p)
{
  return align_up((p->maxMB + 3u) & ~3u);
}

// For maxMB 99 this is 99 * 400 + 4096 = 43696, rounded up to 43712. OLV_Dec4B_InitBitReader
// refuses a NAL unit longer than this.
uint32_t window_bytes_of(const H264BPDEC_Params *p)
{
  // An I_PCM picture is the largest a valid stream can send: 384 bytes per macroblock
  // and a little syntax around them.
  return align_up(p->maxMB * 400u + 4096u);
}

// Hands out 64-byte-aligned pieces of one block. With a null base it returns null but still adds
// up the space, so the same calls serve for measuring and for placing. A first take of 100 bytes
// returns the base and moves used to 128, where the next piece begins. The pieces are aligned only
// as well as the base itself.
struct Carver {
  uint8_t *base;
  uint32_t used;
  void *take(uint32_t bytes)
  {
    uint8_t *p = base ? base + used : nullptr;
    used = align_up(used + bytes);
    return p;
  }
};

// Runs in two modes: with null bases and state it only reports the four block sizes, and with real
// ones it stores the pointers. Both modes walk the same take calls, so the sizes a caller
// allocates match the places used later. A new buffer therefore needs one take here and one
// assignment below, and the params must be the same in both runs.
void layout(OlvDecState *s, void *const bases[4], const H264BPDEC_Params *p, uint32_t sizes[4])
{
  const uint32_t b = p->maxMB;
  const uint32_t d = map_bytes_of(p);
  Carver c0{static_cast<uint8_t *>(bases ? bases[0] : nullptr), 0};
  // The state object itself sits at the start of block 0, so its room is reserved although the
  // pointer is not needed.
  c0.take(sizeof(OlvDecState));
  Carver c1{static_cast<uint8_t *>(bases ? bases[1] : nullptr), 0};
  uint8_t *map = static_cast<uint8_t *>(c1.take(d));
  uint16_t *next = static_cast<uint16_t *>(c1.take(2 * b));
  OlvSps *asps = static_cast<OlvSps *>(c1.take(sizeof(OlvSps)));
  OlvPps *apps = static_cast<OlvPps *>(c1.take(sizeof(OlvPps)));
  uint8_t *decoded = static_cast<uint8_t *>(c1.take(b));
  uint8_t *intra = static_cast<uint8_t *>(c1.take(b));
  uint8_t *nc = static_cast<uint8_t *>(c1.take(24 * b));
  uint8_t *modes = static_cast<uint8_t *>(c1.take(16 * b));
  Carver c2{static_cast<uint8_t *>(bases ? bases[2] : nullptr), 0};
  const uint32_t wb = window_bytes_of(p);
  // The 64 bytes beyond window_bytes leave room for the zero padding that OLV_Dec4B_InitBitReader
  // writes behind a unit that fills the window.
  uint8_t *window = static_cast<uint8_t *>(c2.take(wb + 64));
  uint8_t *search = static_cast<uint8_t *>(c2.take(kSearchBytes));
  Carver c3{static_cast<uint8_t *>(bases ? bases[3] : nullptr), 0};
  uint8_t *ref = static_cast<uint8_t *>(c3.take(p->maxReferenceBuf));
  OlvMbRecord *rec = static_cast<OlvMbRecord *>(c3.take(b * sizeof(OlvMbRecord)));
  OlvSps *sps = static_cast<OlvSps *>(c3.take(kMaxSps * sizeof(OlvSps)));
  OlvPps *pps = static_cast<OlvPps *>(c3.take(kMaxPps * sizeof(OlvPps)));
  // One map per possible PPS id, reached as pps_maps + id * map_bytes. parse_pps fills it for
  // explicit maps and build_map reads it back.
  uint8_t *maps = static_cast<uint8_t *>(c3.take(kMaxPps * d));
  if (sizes) {
    sizes[0] = c0.used;
    sizes[1] = c1.used;
    sizes[2] = c2.used;
    sizes[3] = c3.used;
  }
  if (!s)
    return;
  s->map = map;
  s->next_mb = next;
  s->active_sps_copy = asps;
  s->active_pps_copy = apps;
  s->decoded = decoded;
  s->intra = intra;
  s->nc = nc;
  s->modes = modes;
  s->window = window;
  s->window_bytes = wb;
  s->search = search;
  s->ref_area = ref;
  s->ref_area_bytes = p->maxReferenceBuf;
  s->records = rec;
  s->sps = sps;
  s->pps = pps;
  s->pps_maps = maps;
  s->map_bytes = d;
}

// These tables are indexed by position: an entry's place is its code minus the first code passed
// to lookup. An entry inserted or dropped in the middle shifts the name of each later code.
const char *const kNames0[] = {"OLV_BPDEC_ERR_NOERROR"};
const char *const kNames32[] = {
    "OLV_BPDEC_ERR_INIT_NO_AVAILABLE_CODER", "OLV_BPDEC_ERR_INIT_MEMORY_ALLOCATION_FAILURE",
    "OLV_BPDEC_ERR_EXCEEDED_AVAILABLE_REF_MEMORY", "OLV_BPDEC_ERR_API_INVALID_CODER_ID"};
const char *const kNames64[] = {"OLV_BPDEC_ERR_UNSUPPORTED_PROFILE",
                                "OLV_BPDEC_ERR_UNSUPPORTED_LEVEL",
                                "OLV_BPDEC_ERR_UNSUPPORTED_FEATURE",
                                "OLV_BPDEC_ERR_FILTER_PARAMETERS_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_MB_FRAME_FIELD_ADAPTIVE_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_CABAC_ENTROPY_CODING_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_EIGHTH_PEL_MOTION_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_ADAPTIVE_BLOCK_TRANSFORMDS_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_WEIGHTED_PRED_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_WEIGHTED_BIPRED_EXPLICIT_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_WEIGHTED_BIPRED_IMPLICIT_NOT_SUPPORTED",
                                "OLV_BPDEC_ERR_UNSUPPORTED_SLICE_TYPE",
                                "OLV_BPDEC_ERR_UNSUPPORTED_MBA_TYPE"};
const char *const kNames128[] = {"OLV_BPDEC_ERR_FORBIDDEN_BIT_SET",
                                 "OLV_BPDEC_ERR_UNSUPPORTED_NAL_UNIT_TYPE",
                                 "OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_REFERENCED",
                                 "OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_REFERENCED",
                                 "OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_ID",
                                 "OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_ID",
                                 "OLV_BPDEC_ERR_SEQ_PAR_SET_CHANGE_ON_NON_IDR_SLICE",
                                 "OLV_BPDEC_ERR_INVALID_LOG2_MAX_FRAME_NUM",
                                 "OLV_BPDEC_ERR_INVALID_PIC_ORD_CNT_TYPE",
                                 "OLV_BPDEC_ERR_INVALID_LOG2_MAX_POC",
                                 "OLV_BPDEC_ERR_MAX_POC_CYCLE_EXCEEDED",
                                 "OLV_BPDEC_ERR_MAX_REFERENCE_FRAMES_EXCEEDED",
                                 "OLV_BPDEC_ERR_INVALID_NUMBER_OF_SLICE_GROUPS",
                                 "OLV_BPDEC_ERR_INVALID_REMAPPING_OF_PIC_NUMS_IDC",
                                 "OLV_BPDEC_ERR_INVALID_MMCO_TYPE",
                                 "OLV_BPDEC_ERR_SLICE_QP_MINUS_26_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_SLICE_QPS_MINUS_26_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_SLICE_HEADER_QP_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_CHR_QP_INDEX_OFFSET_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_DISABLE_FILTER_IDC_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_FILTER_OFFSET_A_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_FILTER_OFFSET_B_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_INVALID_MB_ADDRESS",
                                 "OLV_BPDEC_ERR_NO_PICTURE_START_CODE",
                                 "OLV_BPDEC_ERR_UNSUPPORTED_TR_TYPE",
                                 "OLV_BPDEC_ERR_SIZE_CHANGE_FLAG_CORRUPT",
                                 "OLV_BPDEC_ERR_P_PICTURE_HEADER_CORRUPT",
                                 "OLV_BPDEC_ERR_I_PICTURE_HEADER_CORRUPT",
                                 "OLV_BPDEC_ERR_ILLEGAL_PICTURE_WIDTH",
                                 "OLV_BPDEC_ERR_ILLEGAL_PICTURE_SIZE",
                                 "OLV_BPDEC_ERR_UNSUPPORTED_PICTURE_TYPE",
                                 "OLV_BPDEC_ERR_MB_SKIP_COUNT_CORRUPT",
                                 "OLV_BPDEC_ERR_I_FRAME_MB_TYPE_CORRUPT",
                                 "OLV_BPDEC_ERR_P_FRAME_MB_TYPE_CORRUPT",
                                 "OLV_BPDEC_ERR_INTER_CBP_CORRUPT",
                                 "OLV_BPDEC_ERR_INTRA_4X4_CBP_CORRUPT",
                                 "OLV_BPDEC_ERR_MOTION_VECTOR_CORRUPT",
                                 "OLV_BPDEC_ERR_DELTA_QUANT_CORRUPT",
                                 "OLV_BPDEC_ERR_INTRA_LEVEL_CORRUPT",
                                 "OLV_BPDEC_ERR_INTRA_RUN_CORRUPT",
                                 "OLV_BPDEC_ERR_INTER_LEVEL_CORRUPT",
                                 "OLV_BPDEC_ERR_INTER_RUN_CORRUPT",
                                 "OLV_BPDEC_ERR_CHROMA_2X2_LEVEL_CORRUPT",
                                 "OLV_BPDEC_ERR_CHROMA_2X2_RUN_CORRUPT",
                                 "OLV_BPDEC_ERR_REF_FRAME_NUM_CORRUPT",
                                 "OLV_BPDEC_ERR_INTRA_PRED_MODE_CORRUPT",
                                 "OLV_BPDEC_ERR_MB_SUBMODE_CORRUPT",
                                 "OLV_BPDEC_ERR_TOTAL_ZEROS_CORRUPT",
                                 "OLV_BPDEC_ERR_INVALID_MBA_PARAM",
                                 "OLV_BPDEC_ERR_SLICE_GROUP_CHANGE_CYCLE_OUT_OF_RANGE",
                                 "OLV_BPDEC_ERR_INTRA_CHROMA_PRED_MODE_CORRUPT",
                                 "OLV_BPDEC_ERR_INVALID_REC_INDEX",
                                 "OLV_BPDEC_ERR_INSUFFICIENT_BITS",
                                 "OLV_BPDEC_ERR_INVALID_SLICE_GROUP"};

// Returns null for a code outside the table so that the caller can try the next range. With first
// 64, code 66 picks entry 2.
template <size_t N> const char *lookup(const char *const (&names)[N], int32_t first, int32_t code)
{
  if (code >= first && code < first + static_cast<int32_t>(N))
    return names[code - first];
  return nullptr;
}

// Number of bits needed to tell v values apart: 1 gives 0, 2 gives 1, 5 and 8 both give 3. It sets
// the width of slice-group ids in the stream.
int ceil_log2(uint32_t v)
{
  int n = 0;
  while ((1u << n) < v)
    n++;
  return n;
}

// Table E-1.
const uint16_t kSar[14][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                              {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                              {18, 11}, {15, 11}, {64, 33}, {160, 99}};

// Nothing here is kept; the fields are read to move the reader on to what follows and to notice a
// truncated set. If the data runs out at the count, ReadUe gives 0xffffffff and the + 1 wraps to
// 0, so the loop is skipped and the overrun check at the end of read_sps refuses the set.
int32_t parse_hrd(h264f_bitreader *br)
{
  const uint32_t cpb_cnt = OLV_Dec4B_ReadUe(br) + 1;
  if (cpb_cnt > 32)
    return OLV_BPDEC_ERR_UNSUPPORTED_FEATURE;
  OLV_Dec4B_ReadBits(8, br); // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt; i++) {
    OLV_Dec4B_ReadUe(br);
    OLV_Dec4B_ReadUe(br);
    OLV_Dec4B_ReadBits(1, br);
  }
  OLV_Dec4B_ReadBits(20, br); // four delay lengths and time_offset_length
  return 0;
}

// Must run before parse_vui, which overwrites only the fields whose presence flag is set. A set
// with no VUI, or with part of one, then still ends up with definite values.
void sps_defaults(OlvSps *sps)
{
  sps->sar_width = sps->sar_height = 0;
  sps->overscan_appropriate = 0;
  sps->video_format = 5;
  sps->video_full_range = 0;
  sps->colour_primaries = sps->transfer_characteristics = sps->matrix_coefficients = 2;
  sps->chroma_loc_top = sps->chroma_loc_bottom = 0;
  sps->num_units_in_tick = 1001;
  sps->time_scale = 30000;
  sps->fixed_frame_rate = 1;
}

// Reads the optional display and timing data in stream order. Each group has its own presence
// flag, and a clear flag leaves the default from sps_defaults in place. Fields the decoder does
// not store are still read, because the later ones can only be found by consuming the earlier
// ones.
int32_t parse_vui(h264f_bitreader *br, OlvSps *sps)
{
  if (OLV_Dec4B_ReadBits(1, br)) {
    const uint32_t idc = OLV_Dec4B_ReadBits(8, br);
    // Value 255 announces an explicit ratio, sent as two 16-bit numbers; smaller values index
    // kSar. For example 2 gives 12:11.
    if (idc == 255) {
      sps->sar_width = static_cast<int32_t>(OLV_Dec4B_ReadBits(16, br));
      sps->sar_height = static_cast<int32_t>(OLV_Dec4B_ReadBits(16, br));
    } else if (idc < 14) {
      sps->sar_width = kSar[idc][0];
      sps->sar_height = kSar[idc][1];
    }
    // Reserved values leave the aspect unknown.
  }
  if (OLV_Dec4B_ReadBits(1, br))
    sps->overscan_appropriate = static_cast<int32_t>(OLV_Dec4B_ReadBits(1, br));
  if (OLV_Dec4B_ReadBits(1, br)) {
    sps->video_format = static_cast<int32_t>(OLV_Dec4B_ReadBits(3, br));
    sps->video_full_range = static_cast<int32_t>(OLV_Dec4B_ReadBits(1, br));
    if (OLV_Dec4B_ReadBits(1, br)) {
      sps->colour_primaries = static_cast<int32_t>(OLV_Dec4B_ReadBits(8, br));
      sps->transfer_characteristics = static_cast<int32_t>(OLV_Dec4B_ReadBits(8, br));
      sps->matrix_coefficients = static_cast<int32_t>(OLV_Dec4B_ReadBits(8, br));
    }
  }
  if (OLV_Dec4B_ReadBits(1, br)) {
    sps->chroma_loc_top = static_cast<int32_t>(OLV_Dec4B_ReadUe(br));
    sps->chroma_loc_bottom = static_cast<int32_t>(OLV_Dec4B_ReadUe(br));
  }
  if (OLV_Dec4B_ReadBits(1, br)) {
    sps->num_units_in_tick = OLV_Dec4B_ReadBits(32, br);
    sps->time_scale = OLV_Dec4B_ReadBits(32, br);
    sps->fixed_frame_rate = static_cast<int32_t>(OLV_Dec4B_ReadBits(1, br));
  }
  const uint32_t nal_hrd = OLV_Dec4B_ReadBits(1, br);
  if (nal_hrd)
    if (const int32_t e = parse_hrd(br))
      return e;
  const uint32_t vcl_hrd = OLV_Dec4B_ReadBits(1, br);
  if (vcl_hrd)
    if (const int32_t e = parse_hrd(br))
      return e;
  // The low-delay flag is in the stream only if at least one of the two HRD blocks was sent;
  // reading it without one would shift all later fields by a bit.
  if (nal_hrd || vcl_hrd)
    OLV_Dec4B_ReadBits(1, br); // low_delay_hrd_flag
  OLV_Dec4B_ReadBits(1, br);   // pic_struct_present_flag
  // The last group, one flag and six Exp-Golomb codes, is consumed only so that a set cut short
  // inside it sets the overrun flag.
  if (OLV_Dec4B_ReadBits(1, br)) {
    OLV_Dec4B_ReadBits(1, br);
    for (int i = 0; i < 6; i++)
      OLV_Dec4B_ReadUe(br);
  }
  return 0;
}

// Vertical motion range by level in quarter samples: level 10 allows 64 rows upwards, hence -256.
// A level not listed leaves *lo and *hi untouched, so the caller must preset them.
void mv_range_of(uint8_t level, int16_t *lo, int16_t *hi)
{
  switch (level) {
  case 10:
    *lo = -256, *hi = 255;
    break;
  case 11:
  case 12:
  case 13:
  case 20:
    *lo = -512, *hi = 511;
    break;
  case 21:
  case 22:
  case 30:
    *lo = -1024, *hi = 1023;
    break;
  case 31:
  case 32:
  case 40:
  case 41:
  case 42:
  case 50:
  case 51:
    *lo = -2048, *hi = 2047;
    break;
  default:
    break;
  }
}

// Reads a sequence parameter set into *out (zeroed first, padding included, so that two
// reads of the same set compare equal byte for byte) without storing it.
int32_t read_sps(OlvDecState *s, h264f_bitreader *br, OlvSps *out, uint32_t *out_id)
{
  OlvSps &sps = *out;
  std::memset(&sps, 0, sizeof sps);
  sps.profile_idc = static_cast<uint8_t>(OLV_Dec4B_ReadBits(8, br));
  // Only profile 66, Baseline, is accepted. The later refusals of field coding, CABAC and weighted
  // prediction fit this limit.
  if (sps.profile_idc != 66)
    return OLV_BPDEC_ERR_UNSUPPORTED_PROFILE;
  OLV_Dec4B_ReadBits(8, br);
  sps.level_idc = static_cast<uint8_t>(OLV_Dec4B_ReadBits(8, br));
  // Widest range, kept when mv_range_of does not know the level.
  sps.mv_range_min = -2048;
  sps.mv_range_max = 2047;
  mv_range_of(sps.level_idc, &sps.mv_range_min, &sps.mv_range_max);
  const uint32_t id = OLV_Dec4B_ReadUe(br);
  if (id >= kMaxSps)
    return OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_ID;
  const uint32_t log2_fn = OLV_Dec4B_ReadUe(br);
  // The stream sends the value minus 4, so 12 stands for 16 bits, the most H.264 allows. activate
  // later computes 1 << log2_max_frame_num from it.
  if (log2_fn > 12)
    return OLV_BPDEC_ERR_INVALID_LOG2_MAX_FRAME_NUM;
  sps.log2_max_frame_num = static_cast<uint8_t>(log2_fn + 4);
  const uint32_t poc_type = OLV_Dec4B_ReadUe(br);
  sps.poc_type = static_cast<uint8_t>(poc_type);
  if (poc_type == 0) {
    const uint32_t l = OLV_Dec4B_ReadUe(br);
    if (l > 12)
      return OLV_BPDEC_ERR_INVALID_LOG2_MAX_POC;
    sps.log2_max_poc_lsb = static_cast<uint8_t>(l + 4);
  } else if (poc_type == 1) {
    sps.delta_pic_order_always_zero = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
    sps.offset_for_non_ref_pic = OLV_Dec4B_ReadSe(br);
    sps.offset_for_top_to_bottom_field = OLV_Dec4B_ReadSe(br);
    const uint32_t n = OLV_Dec4B_ReadUe(br);
    // Bounds the loop that fills offset_for_ref_frame. A count read past the end of the data comes
    // back as 0xffffffff and is refused here as well.
    if (n > 255)
      return OLV_BPDEC_ERR_MAX_POC_CYCLE_EXCEEDED;
    sps.num_ref_frames_in_poc_cycle = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; i++)
      sps.offset_for_ref_frame[i] = OLV_Dec4B_ReadSe(br);
  } else if (poc_type > 2) {
    return OLV_BPDEC_ERR_INVALID_PIC_ORD_CNT_TYPE;
  }
  const uint32_t refs = OLV_Dec4B_ReadUe(br);
  if (refs > 16)
    return OLV_BPDEC_ERR_MAX_REFERENCE_FRAMES_EXCEEDED;
  sps.num_ref_frames = static_cast<uint8_t>(refs);
  sps.gaps_allowed = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  const uint32_t w = OLV_Dec4B_ReadUe(br) + 1;
  const uint32_t h = OLV_Dec4B_ReadUe(br) + 1;
  // The limits come from the current params, which can be tightened at run time through
  // H264BPDEC_SET_PARAMS. The 0xffff test keeps the later cast to uint16_t from cutting the width.
  if (w > s->current.maxWidthMB || w > 0xffff)
    return OLV_BPDEC_ERR_ILLEGAL_PICTURE_WIDTH;
  sps.frame_mbs_only = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  // Computed in 64 bits because h can be close to 2^32 in damaged data and a 32-bit product could
  // wrap below maxMB. Without frame_mbs_only a map unit covers two macroblock rows, so the height
  // doubles.
  const uint64_t frame_h = sps.frame_mbs_only ? uint64_t(h) : uint64_t(h) * 2;
  if (uint64_t(w) * frame_h > s->current.maxMB)
    return OLV_BPDEC_ERR_ILLEGAL_PICTURE_SIZE;
  sps.width_mbs = static_cast<uint16_t>(w);
  sps.height_map_units = static_cast<uint16_t>(h);
  // Both paths refuse the set; the extra bit only decides which error is reported.
  if (!sps.frame_mbs_only) {
    if (OLV_Dec4B_ReadBits(1, br))
      return OLV_BPDEC_ERR_MB_FRAME_FIELD_ADAPTIVE_NOT_SUPPORTED;
    // Field pictures are not part of the Baseline profile.
    return OLV_BPDEC_ERR_UNSUPPORTED_FEATURE;
  }
  sps.direct_8x8_inference = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  sps.cropping = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  // Crop offsets count in steps of two luma samples for 4:2:0 frames, so a picture w macroblocks
  // wide has 8 * w steps. With w = 22, left plus right must stay below 176. The sums are made in
  // 64 bits so that two large offsets cannot wrap past the check.
  if (sps.cropping) {
    sps.crop_left = OLV_Dec4B_ReadUe(br);
    sps.crop_right = OLV_Dec4B_ReadUe(br);
    sps.crop_top = OLV_Dec4B_ReadUe(br);
    sps.crop_bottom = OLV_Dec4B_ReadUe(br);
    // A crop that leaves no picture is no valid stream.
    if (uint64_t(sps.crop_left) + sps.crop_right >= 8u * w ||
        uint64_t(sps.crop_top) + sps.crop_bottom >= 8u * h)
      return OLV_BPDEC_ERR_UNSUPPORTED_FEATURE;
  }
  sps_defaults(&sps);
  sps.vui_present = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  if (sps.vui_present)
    if (const int32_t e = parse_vui(br, &sps))
      return e;
  // Fields read after the data ran out may have passed their own range checks, for instance a
  // width that wrapped to 0. This test refuses the whole set, so present and *out_id are set only
  // for a fully read one.
  if (br->overrun)
    return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  sps.present = 1;
  *out_id = id;
  return 0;
}

// Parses into a local copy first, so a refused set leaves the stored one with the same id as it
// was.
int32_t parse_sps(OlvDecState *s, h264f_bitreader *br)
{
  OlvSps sps;
  uint32_t id = 0;
  if (const int32_t e = read_sps(s, br, &sps, &id))
    return e;
  // Tells activate to take the contents over at the next slice that uses this id, even if the id
  // is already active.
  sps.changed = 1;
  std::memcpy(&s->sps[id], &sps, sizeof sps);
  // Lets decode skip preparse until a picture has started. The call that brought this set has
  // already closed the picture before it, so the next slice opens a new one through picture_open
  // being 0.
  s->no_picture_since_sps = 1;
  return 0;
}

// Reads a picture parameter set into *out (zeroed first, like read_sps) without storing it;
// *ids_at is left at the explicit slice-group identifiers, when the set has them.
int32_t read_pps(OlvDecState *s, h264f_bitreader *br, OlvPps *out, uint32_t *out_id,
                 h264f_bitreader *ids_at)
{
  OlvPps &pps = *out;
  std::memset(&pps, 0, sizeof pps);
  const uint32_t id = OLV_Dec4B_ReadUe(br);
  if (id >= kMaxPps)
    return OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_ID;
  const uint32_t sps_id = OLV_Dec4B_ReadUe(br);
  if (sps_id >= kMaxSps)
    return OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_ID;
  // The referenced SPS must already be stored, since the map limits below are checked against its
  // dimensions.
  const OlvSps &sps = s->sps[sps_id];
  if (!sps.present)
    return OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_REFERENCED;
  const uint32_t map_units = uint32_t(sps.width_mbs) * sps.height_map_units;
  pps.sps_id = static_cast<uint8_t>(sps_id);
  pps.entropy_coding_mode = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  if (pps.entropy_coding_mode)
    return OLV_BPDEC_ERR_CABAC_ENTROPY_CODING_NOT_SUPPORTED;
  pps.pic_order_present = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  const uint32_t groups = OLV_Dec4B_ReadUe(br) + 1;
  if (groups > 8)
    return OLV_BPDEC_ERR_INVALID_NUMBER_OF_SLICE_GROUPS;
  pps.num_slice_groups = static_cast<uint8_t>(groups);
  uint32_t explicit_count = 0;
  if (groups > 1) {
    const uint32_t type = OLV_Dec4B_ReadUe(br);
    if (type > 6)
      return OLV_BPDEC_ERR_UNSUPPORTED_MBA_TYPE;
    pps.map_type = static_cast<uint8_t>(type);
    if (type == 0) {
      // Run lengths of 0 are refused because build_map advances by them and would not reach the
      // end of the picture. The zero also arises when the data runs out and the + 1 wraps.
      for (uint32_t i = 0; i < groups; i++) {
        pps.run_length[i] = OLV_Dec4B_ReadUe(br) + 1;
        if (pps.run_length[i] > map_units || pps.run_length[i] == 0)
          return OLV_BPDEC_ERR_INVALID_MBA_PARAM;
      }
    } else if (type == 2) {
      // There is one rectangle fewer than there are groups, as the last group takes what the
      // rectangles leave. The corners must span a real rectangle: at width 11, top-left 13 is
      // column 2 and bottom-right 23 is column 1, so that pair is refused.
      for (uint32_t i = 0; i + 1 < groups; i++) {
        pps.top_left[i] = OLV_Dec4B_ReadUe(br);
        pps.bottom_right[i] = OLV_Dec4B_ReadUe(br);
        if (pps.bottom_right[i] >= map_units || pps.top_left[i] > pps.bottom_right[i] ||
            pps.top_left[i] % sps.width_mbs > pps.bottom_right[i] % sps.width_mbs)
          return OLV_BPDEC_ERR_INVALID_MBA_PARAM;
      }
    } else if (type >= 3 && type <= 5) {
      pps.change_direction = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
      pps.change_rate = OLV_Dec4B_ReadUe(br) + 1;
      // A rate of 0, which a wrapped + 1 can give, would divide by zero just below and again in
      // parse_slice_rest.
      if (pps.change_rate > map_units || pps.change_rate == 0)
        return OLV_BPDEC_ERR_INVALID_MBA_PARAM;
      pps.change_cycle_bits = static_cast<uint32_t>(ceil_log2(map_units / pps.change_rate + 1));
    } else if (type == 6) {
      // At most one id per map unit, which keeps the ids within the map_bytes slot that parse_pps
      // writes. A shorter list is accepted too; build_map repeats it over the picture.
      explicit_count = OLV_Dec4B_ReadUe(br) + 1;
      if (explicit_count > map_units || explicit_count == 0)
        return OLV_BPDEC_ERR_INVALID_SLICE_GROUP;
      // Checked now, stored once the whole set is accepted (a refused set keeps its map).
      *ids_at = *br;
      // An id is ceil_log2(groups) bits wide, so with 3 groups the 2-bit value 3 can appear and
      // must be refused. The overrun test inside the loop ends a truncated list at once.
      for (uint32_t i = 0; i < explicit_count; i++) {
        if (OLV_Dec4B_ReadBits(ceil_log2(groups), br) >= groups)
          return OLV_BPDEC_ERR_INVALID_SLICE_GROUP;
        if (br->overrun)
          return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
      }
    }
  }
  pps.explicit_count = explicit_count;
  const uint32_t l0 = OLV_Dec4B_ReadUe(br) + 1;
  const uint32_t l1 = OLV_Dec4B_ReadUe(br) + 1;
  if (l0 > 32 || l1 > 32)
    return OLV_BPDEC_ERR_UNSUPPORTED_FEATURE;
  pps.num_ref_idx_l0 = static_cast<uint8_t>(l0);
  pps.num_ref_idx_l1 = static_cast<uint8_t>(l1);
  pps.weighted_pred = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  // Read and stored but not refused: it concerns B slices, and parse_header_prefix rejects those.
  pps.weighted_bipred = static_cast<uint8_t>(OLV_Dec4B_ReadBits(2, br));
  if (pps.weighted_pred)
    return OLV_BPDEC_ERR_WEIGHTED_PRED_NOT_SUPPORTED;
  const int32_t qp = OLV_Dec4B_ReadSe(br);
  // The value is relative to 26, so -26 to 25 gives a quantiser of 0 to 51, which fits the int8_t
  // fields below. Data that ran out reads as a huge negative number and fails here.
  if (qp < -26 || qp > 25)
    return OLV_BPDEC_ERR_SLICE_QP_MINUS_26_OUT_OF_RANGE;
  const int32_t qs = OLV_Dec4B_ReadSe(br);
  if (qs < -26 || qs > 25)
    return OLV_BPDEC_ERR_SLICE_QPS_MINUS_26_OUT_OF_RANGE;
  const int32_t cqo = OLV_Dec4B_ReadSe(br);
  if (cqo < -12 || cqo > 12)
    return OLV_BPDEC_ERR_CHR_QP_INDEX_OFFSET_OUT_OF_RANGE;
  pps.pic_init_qp = static_cast<int8_t>(26 + qp);
  pps.pic_init_qs = static_cast<int8_t>(26 + qs);
  pps.chroma_qp_offset = static_cast<int8_t>(cqo);
  pps.deblocking_control = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  pps.constrained_intra_pred = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  pps.redundant_pic_cnt_present = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
  if (br->overrun)
    return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  pps.present = 1;
  *out_id = id;
  return 0;
}

// Works in two passes. read_pps checks the whole set, explicit ids included, and leaves ids_at
// where those ids begin; only after it succeeds are the ids read again from there and stored. A
// refused set thus damages neither the stored PPS nor its map.
int32_t parse_pps(OlvDecState *s, h264f_bitreader *br)
{
  OlvPps pps;
  uint32_t id = 0;
  h264f_bitreader ids_at = {};
  if (const int32_t e = read_pps(s, br, &pps, &id, &ids_at))
    return e;
  if (pps.map_type == 6 && pps.num_slice_groups > 1) {
    uint8_t *ids = s->pps_maps + size_t(id) * s->map_bytes;
    for (uint32_t i = 0; i < pps.explicit_count; i++)
      ids[i] = static_cast<uint8_t>(OLV_Dec4B_ReadBits(ceil_log2(pps.num_slice_groups), &ids_at));
  }
  // Forces activate to copy the set and rebuild the map at the next slice that names it.
  pps.changed = 1;
  std::memcpy(&s->pps[id], &pps, sizeof pps);
  s->last_pps_deblocking_control = pps.deblocking_control;
  return 0;
}

// True when the parameter set in the reader is byte for byte the one already stored under
// its identifier. Encoders and payloaders re-send unchanged sets, some of them between the
// slices of one picture; such a repeat changes nothing.
bool repeats_stored_set(OlvDecState *s, h264f_bitreader *br, int32_t nal_type)
{
  // The reader stands at the start of the unit, so the NAL header byte comes first and is skipped.
  OLV_Dec4B_ReadBits(8, br);
  uint32_t id = 0;
  if (nal_type == 7) {
    OlvSps sps;
    if (read_sps(s, br, &sps, &id) != 0 || !s->sps[id].present)
      return false;
    // The changed flag is the decoder's own bookkeeping, not stream content. Taking it from the
    // stored set keeps it from making two equal sets differ.
    sps.changed = s->sps[id].changed;
    return std::memcmp(&sps, &s->sps[id], sizeof sps) == 0;
  }
  OlvPps pps;
  h264f_bitreader ids_at = {};
  if (read_pps(s, br, &pps, &id, &ids_at) != 0 || !s->pps[id].present)
    return false;
  pps.changed = s->pps[id].changed;
  if (std::memcmp(&pps, &s->pps[id], sizeof pps) != 0)
    return false;
  // The explicit ids are kept outside OlvPps, so the memcmp above cannot see a difference in them
  // and they are compared one by one.
  if (pps.map_type == 6 && pps.num_slice_groups > 1) {
    const uint8_t *ids = s->pps_maps + size_t(id) * s->map_bytes;
    for (uint32_t i = 0; i < pps.explicit_count; i++)
      if (OLV_Dec4B_ReadBits(ceil_log2(pps.num_slice_groups), &ids_at) != ids[i])
        return false;
  }
  return true;
}

} // namespace

// Tries the four code ranges in turn and falls back to a fixed text, so the result is not null for
// any code.
const char *olv_bpdec_error_name(int32_t code)
{
  if (const char *n = lookup(kNames0, 0, code))
    return n;
  if (const char *n = lookup(kNames32, 32, code))
    return n;
  if (const char *n = lookup(kNames64, 64, code))
    return n;
  if (const char *n = lookup(kNames128, 128, code))
    return n;
  return "OLV_BPDEC_ERR_UNKNOWN";
}

namespace
{

// Slice-group map of the current picture (8.2.2) and the next-macroblock links.
void build_map(OlvDecState *s, const OlvPps &pps, uint32_t change_cycle)
{
  const uint32_t w = static_cast<uint32_t>(s->width_mbs);
  const uint32_t h = static_cast<uint32_t>(s->height_mbs);
  const uint32_t n = w * h;
  uint8_t *map = s->map;
  const uint32_t groups = pps.num_slice_groups;
  if (groups <= 1) {
    std::memset(map, 0, n);
  } else {
    switch (pps.map_type) {
    case 0: {
      // Runs of consecutive macroblocks, one per group, repeated until the picture is full. With
      // lengths 2 and 3 the map begins 0 0 1 1 1 0 0. The i + j < n test cuts the last run at the
      // end of the picture.
      uint32_t i = 0;
      do {
        for (uint32_t g = 0; g < groups && i < n; i += pps.run_length[g++])
          for (uint32_t j = 0; j < pps.run_length[g] && i + j < n; j++)
            map[i + j] = static_cast<uint8_t>(g);
      } while (i < n);
      break;
    }
    case 1:
      // Scattered pattern in which each row is shifted by half the group count. With 2 groups and
      // width 4, row 0 is 0 1 0 1 and row 1 is 1 0 1 0.
      for (uint32_t i = 0; i < n; i++)
        map[i] = static_cast<uint8_t>(((i % w) + (((i / w) * groups) / 2)) % groups);
      break;
    case 2:
      // The last group is the background. The rectangles are painted from the highest group down
      // so that, where they overlap, the lowest group number wins.
      std::memset(map, static_cast<int>(groups - 1), n);
      for (int g = static_cast<int>(groups) - 2; g >= 0; g--) {
        const uint32_t yt = pps.top_left[g] / w, xt = pps.top_left[g] % w;
        const uint32_t yb = pps.bottom_right[g] / w, xb = pps.bottom_right[g] % w;
        for (uint32_t y = yt; y <= yb; y++)
          for (uint32_t x = xt; x <= xb; x++)
            map[y * w + x] = static_cast<uint8_t>(g);
      }
      break;
    case 3:
    case 4:
    case 5: {
      // Number of macroblocks in the group that grows, capped at the picture size. At cycle 3 and
      // rate 10 it is 30. The product is made in 64 bits so it cannot wrap.
      const uint64_t units0 = std::min<uint64_t>(uint64_t(change_cycle) * pps.change_rate, n);
      const uint32_t dir = pps.change_direction;
      if (pps.map_type == 3) {
        // Box-out: group 0 winds outwards from the centre and group 1 is the rest. The box left,
        // top, right, bottom grows by one on the side where the walk turns. For a 4 by 3 picture
        // with direction 0 the walk starts at column 2, row 1, then takes (1,1), (1,0), (2,0) and
        // (3,0); direction 1 turns the other way.
        std::memset(map, 1, n);
        int x = static_cast<int>((w - dir) / 2), y = static_cast<int>((h - dir) / 2);
        int left = x, top = y, right = x, bottom = y;
        int xdir = static_cast<int>(dir) - 1, ydir = static_cast<int>(dir);
        uint32_t k = 0;
        for (uint64_t done = 0; k < n && done < units0; k++) {
          // Once a side is clamped at the picture edge the walk can meet a macroblock it already
          // took, and such a step does not add to done.
          const bool vacant = map[y * w + x] == 1;
          if (vacant)
            map[y * w + x] = 0;
          if (xdir == -1 && x == left) {
            left = std::max(left - 1, 0);
            x = left;
            xdir = 0;
            ydir = 2 * static_cast<int>(dir) - 1;
          } else if (xdir == 1 && x == right) {
            right = std::min(right + 1, static_cast<int>(w) - 1);
            x = right;
            xdir = 0;
            ydir = 1 - 2 * static_cast<int>(dir);
          } else if (ydir == -1 && y == top) {
            top = std::max(top - 1, 0);
            y = top;
            xdir = 1 - 2 * static_cast<int>(dir);
            ydir = 0;
          } else if (ydir == 1 && y == bottom) {
            bottom = std::min(bottom + 1, static_cast<int>(h) - 1);
            y = bottom;
            xdir = 2 * static_cast<int>(dir) - 1;
            ydir = 0;
          } else {
            x += xdir;
            y += ydir;
          }
          done += vacant ? 1 : 0;
        }
      } else if (pps.map_type == 4) {
        // Raster split into a first and a second part. With direction 0 the first units0
        // macroblocks are group 0; with direction 1 the last units0 are, because the first part
        // then has n - units0 and gets number 1.
        const uint64_t size_upper = dir ? n - units0 : units0;
        for (uint32_t i = 0; i < n; i++)
          map[i] = static_cast<uint8_t>(i < size_upper ? dir : 1 - dir);
      } else {
        // The same split as type 4, but counted down the columns, so the border between the groups
        // runs vertically.
        const uint64_t size_left = dir ? n - units0 : units0;
        uint32_t k = 0;
        for (uint32_t j = 0; j < w; j++)
          for (uint32_t i = 0; i < h; i++)
            map[i * w + j] = static_cast<uint8_t>(k++ < size_left ? dir : 1 - dir);
      }
      break;
    }
    case 6: {
      // Uses active_pps_id, so activate has to set it before it calls this function.
      const uint8_t *ids = s->pps_maps + size_t(s->active_pps_id) * s->map_bytes;
      const uint32_t count = pps.explicit_count ? pps.explicit_count : 1;
      for (uint32_t i = 0; i < n; i++)
        map[i] = ids[i % count];
      break;
    }
    }
  }
  uint16_t last[8];
  for (int g = 0; g < 8; g++)
    last[g] = 0xffff;
  // Walks backwards so that last[g] holds the nearest later macroblock of group g. For the map 0 1
  // 0 1 the links are 2, 3, 0xffff, 0xffff, where 0xffff marks the end of a group.
  for (int32_t i = static_cast<int32_t>(n) - 1; i >= 0; i--) {
    const uint8_t g = map[i] & 7;
    s->next_mb[i] = last[g];
    last[g] = static_cast<uint16_t>(i);
  }
}

// Entry i belongs to quantiser i - 12, clipped to 0 to 51, so the table can be indexed with a sum
// as low as -12 after adding 12. Entry 42, for instance, is the chroma value for 30. The offset is
// not folded in, so the table is the same for each PPS.
void set_chroma_qp(OlvDecState *s, int offset)
{
  (void)offset;
  for (int i = 0; i < 76; i++)
    s->chroma_qp[i] = h264f_chroma_qp_table[h264f_clip3(0, 51, i - 12)];
}

// Makes a PPS and its SPS the active ones for a slice. It works on copies, so a set that arrives
// later does not alter what the current picture uses until a slice activates it. A call that
// changes nothing returns early and leaves the map as it is, which matters between the slices of
// one picture.
int32_t activate(OlvDecState *s, uint32_t pps_id, bool idr)
{
  OlvPps &pps = s->pps[pps_id];
  if (!pps.present)
    return OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_REFERENCED;
  if (static_cast<int32_t>(pps_id) == s->active_pps_id && !pps.changed && s->sps_active &&
      !s->sps[pps.sps_id].changed)
    return 0;
  const OlvSps &sps = s->sps[pps.sps_id];
  if (!sps.present)
    return OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_REFERENCED;
  const bool new_sps = !s->sps_active || pps.sps_id != s->active_sps_id || sps.changed;
  if (new_sps) {
    // Pictures already held have the old dimensions and a non-IDR slice may refer to them, so a
    // new size is accepted only with an IDR slice.
    const bool resized =
        !s->sps_active || sps.width_mbs != s->width_mbs || sps.height_map_units != s->height_mbs;
    if (s->sps_active && resized && !idr)
      return OLV_BPDEC_ERR_SEQ_PAR_SET_CHANGE_ON_NON_IDR_SLICE;
    if (resized || sps.num_ref_frames != s->active_num_ref_frames) {
      // The SPS counts as inactive while the buffers are rebuilt. If that fails, the next slice
      // does not take the early return above but tries the full activation again.
      s->sps_active = 0;
      s->active_sps_id = -1;
      if (const int32_t e = OLV_Dec4B_ResetBuffers(s, &sps))
        return e;
    }
    *s->active_sps_copy = sps;
    // Cleared only after the copy is made, so a failure above leaves the set marked as changed.
    s->sps[pps.sps_id].changed = 0;
    s->active_sps_id = pps.sps_id;
    s->sps_active = 1;
    s->width_mbs = sps.width_mbs;
    s->height_mbs = sps.height_map_units;
    s->pic_mbs = s->width_mbs * s->height_mbs;
    s->width = 16 * s->width_mbs;
    s->height = 16 * s->height_mbs;
    s->max_frame_num = 1u << sps.log2_max_frame_num;
    s->max_poc_lsb = sps.poc_type == 0 ? 1u << sps.log2_max_poc_lsb : 0;
    s->active_num_ref_frames = sps.num_ref_frames;
    s->mv_range_min = sps.mv_range_min;
    s->mv_range_max = sps.mv_range_max;
  }
  *s->active_pps_copy = pps;
  pps.changed = 0;
  s->active_pps_id = static_cast<int32_t>(pps_id);
  set_chroma_qp(s, pps.chroma_qp_offset);
  // Cycle 0 is a placeholder for map types 3 to 5, since the slice header field that holds the
  // real one has not been read yet.
  build_map(s, pps, 0);
  return 0;
}

// The fields of a slice header up to the picture order count, enough to tell whether the
// slice starts a new picture (7.4.1.2.4).
int32_t parse_header_prefix(OlvDecState *s, h264f_bitreader *br, OlvSlice *sh, bool activate_sets)
{
  sh->first_mb = OLV_Dec4B_ReadUe(br);
  sh->slice_type = OLV_Dec4B_ReadUe(br);
  if (sh->slice_type > 9 || (sh->slice_type % 5 != 0 && sh->slice_type % 5 != 2))
    return OLV_BPDEC_ERR_UNSUPPORTED_SLICE_TYPE;
  sh->slice_type %= 5;
  sh->pps_id = OLV_Dec4B_ReadUe(br);
  if (sh->pps_id >= kMaxPps)
    return OLV_BPDEC_ERR_INVALID_PICTURE_PARAMETER_SET_REFERENCED;
  const OlvPps *pps;
  const OlvSps *sps;
  if (activate_sets) {
    if (const int32_t e = activate(s, sh->pps_id, sh->idr))
      return e;
    pps = s->active_pps_copy;
    sps = s->active_sps_copy;
    if (sh->first_mb >= static_cast<uint32_t>(s->pic_mbs))
      return OLV_BPDEC_ERR_INVALID_MB_ADDRESS;
  } else {
    pps = &s->pps[sh->pps_id];
    if (!pps->present || !s->sps[pps->sps_id].present)
      return -1;
    sps = &s->sps[pps->sps_id];
  }
  sh->frame_num = OLV_Dec4B_ReadBits(sps->log2_max_frame_num, br);
  if (sh->idr)
    sh->idr_pic_id = OLV_Dec4B_ReadUe(br);
  sh->poc_lsb = 0;
  sh->delta_poc_bottom = sh->delta_poc[0] = sh->delta_poc[1] = 0;
  if (sps->poc_type == 0) {
    sh->poc_lsb = OLV_Dec4B_ReadBits(sps->log2_max_poc_lsb, br);
    if (pps->pic_order_present)
      sh->delta_poc_bottom = OLV_Dec4B_ReadSe(br);
  } else if (sps->poc_type == 1 && !sps->delta_pic_order_always_zero) {
    sh->delta_poc[0] = OLV_Dec4B_ReadSe(br);
    if (pps->pic_order_present)
      sh->delta_poc[1] = OLV_Dec4B_ReadSe(br);
  }
  return 0;
}

// Compares against s->cur, the header of the slice that opened the current picture. For
// nal_ref_idc only the change between zero and non-zero counts; two different non-zero values may
// occur in one picture.
bool starts_new_picture(const OlvDecState *s, const OlvSlice &a)
{
  const OlvSlice &b = s->cur;
  if (a.pps_id != b.pps_id || a.frame_num != b.frame_num)
    return true;
  if ((a.nal_ref_idc != 0) != (b.nal_ref_idc != 0))
    return true;
  if (a.idr != b.idr || (a.idr && a.idr_pic_id != b.idr_pic_id))
    return true;
  if (a.poc_lsb != b.poc_lsb || a.delta_poc_bottom != b.delta_poc_bottom)
    return true;
  return a.delta_poc[0] != b.delta_poc[0] || a.delta_poc[1] != b.delta_poc[1];
}

// Continues right where parse_header_prefix stopped and relies on the active set copies that it
// prepared. Fields that are not in the stream get their default first, so the header is complete
// whichever options are used.
int32_t parse_slice_rest(OlvDecState *s, h264f_bitreader *br, OlvSlice *sh)
{
  const OlvPps &pps = *s->active_pps_copy;
  sh->redundant_pic_cnt = 0;
  if (pps.redundant_pic_cnt_present)
    sh->redundant_pic_cnt = OLV_Dec4B_ReadUe(br);
  sh->num_ref_idx_active = pps.num_ref_idx_l0;
  sh->reorder_count = 0;
  if (sh->slice_type == 0) {
    if (OLV_Dec4B_ReadBits(1, br)) {
      const uint32_t n = OLV_Dec4B_ReadUe(br) + 1;
      if (n > 32)
        return OLV_BPDEC_ERR_UNSUPPORTED_FEATURE;
      sh->num_ref_idx_active = n;
    }
    if (OLV_Dec4B_ReadBits(1, br)) {
      // Each command is stored with its operand, and the closing 3 is stored too, with value 0, so
      // that the list carries its own end mark. The limit of 17 entries allows 16 commands and
      // that mark.
      for (;;) {
        const uint32_t idc = OLV_Dec4B_ReadUe(br);
        if (idc > 3 || sh->reorder_count >= 17)
          return OLV_BPDEC_ERR_INVALID_REMAPPING_OF_PIC_NUMS_IDC;
        sh->reorder_idc[sh->reorder_count] = static_cast<uint8_t>(idc);
        sh->reorder_value[sh->reorder_count] = idc == 3 ? 0 : OLV_Dec4B_ReadUe(br);
        sh->reorder_count++;
        if (idc == 3)
          break;
      }
    }
  }
  sh->no_output_of_prior_pics = sh->long_term_reference = sh->adaptive_marking = 0;
  sh->mmco_count = 0;
  if (sh->nal_ref_idc) {
    if (sh->idr) {
      sh->no_output_of_prior_pics = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
      sh->long_term_reference = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
    } else {
      sh->adaptive_marking = static_cast<uint8_t>(OLV_Dec4B_ReadBits(1, br));
      if (sh->adaptive_marking) {
        while (sh->mmco_count < 20) {
          const uint32_t op = OLV_Dec4B_ReadUe(br);
          if (op > 6)
            return OLV_BPDEC_ERR_INVALID_MMCO_TYPE;
          if (op == 0)
            break;
          // Each entry is cleared first, as the operands depend on the operation. Operation 3 has
          // two, the picture number difference before the long-term index, and operation 5 has
          // none; reading them in another order would misplace the rest of the header.
          OlvMmco &m = sh->mmco[sh->mmco_count++];
          m = {};
          m.op = static_cast<uint8_t>(op);
          if (op == 1 || op == 3)
            m.diff_pic_nums_minus1 = OLV_Dec4B_ReadUe(br);
          if (op == 2)
            m.long_term_pic_num = OLV_Dec4B_ReadUe(br);
          if (op == 3 || op == 6)
            m.long_term_frame_idx = OLV_Dec4B_ReadUe(br);
          if (op == 4)
            m.max_lt_idx_plus1 = OLV_Dec4B_ReadUe(br);
        }
      }
    }
  }
  // The slice delta is added to the PPS value in 64 bits, so an extreme delta is refused rather
  // than wrapped. With an initial 26 the delta may lie between -26 and 25.
  const int64_t qp = int64_t(pps.pic_init_qp) + OLV_Dec4B_ReadSe(br);
  if (qp < 0 || qp > 51)
    return OLV_BPDEC_ERR_SLICE_HEADER_QP_OUT_OF_RANGE;
  sh->qp = static_cast<int32_t>(qp);
  sh->disable_deblocking = 0;
  sh->filter_offset_a = sh->filter_offset_b = 0;
  if (pps.deblocking_control) {
    const uint32_t idc = OLV_Dec4B_ReadUe(br);
    if (idc > 2)
      return OLV_BPDEC_ERR_DISABLE_FILTER_IDC_OUT_OF_RANGE;
    sh->disable_deblocking = static_cast<uint8_t>(idc);
    // With value 1 the filter is off and the stream carries no offsets.
    if (idc != 1) {
      // The stream sends half the offset: coded -6 to 6 becomes -12 to 12. Doubling in 64 bits
      // keeps large damaged values from overflowing before the check.
      const int64_t a = 2 * int64_t(OLV_Dec4B_ReadSe(br));
      if (a < -12 || a > 12)
        return OLV_BPDEC_ERR_FILTER_OFFSET_A_OUT_OF_RANGE;
      const int64_t b = 2 * int64_t(OLV_Dec4B_ReadSe(br));
      if (b < -12 || b > 12)
        return OLV_BPDEC_ERR_FILTER_OFFSET_B_OUT_OF_RANGE;
      sh->filter_offset_a = static_cast<int8_t>(a);
      sh->filter_offset_b = static_cast<int8_t>(b);
    }
  }
  sh->change_cycle = 0;
  if (pps.num_slice_groups > 1 && pps.map_type >= 3 && pps.map_type <= 5) {
    sh->change_cycle = OLV_Dec4B_ReadBits(static_cast<int>(pps.change_cycle_bits), br);
    const uint32_t units = static_cast<uint32_t>(s->pic_mbs);
    // The cycle may go up to the rounded-up number of steps that fills the picture: 99 units at
    // rate 10 allow at most (99 + 9) / 10 = 10.
    if (sh->change_cycle > (units + pps.change_rate - 1) / pps.change_rate)
      return OLV_BPDEC_ERR_SLICE_GROUP_CHANGE_CYCLE_OUT_OF_RANGE;
  }
  if (br->overrun)
    return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  return 0;
}

// Closes the open picture, whether complete or not. Deblocking and padding come first so that
// olv_dpb_finish gets the picture in its final form. picture_open drops to 0, which makes the next
// slice open a new one.
void finish_picture(OlvDecState *s)
{
  OLV_Dec4B_DeblockAndPad(s);
  olv_dpb_finish(s, &s->cur);
  s->picture_open = 0;
  s->finished_count++;
  s->finished_this_call = 1;
}

// Reads the header, opens a picture if this slice is the first of one, and then decodes the
// macroblocks. Opening means checking frame_num for a gap, clearing the per-macroblock progress,
// rebuilding a changing slice-group map and letting the picture buffer choose its target.
int32_t decode_slice(OlvDecState *s, h264f_bitreader *br, int32_t nal_ref_idc, int32_t nal_type,
                     bool new_picture)
{
  OlvSlice sh = {};
  sh.nal_unit_type = nal_type;
  sh.nal_ref_idc = nal_ref_idc;
  sh.idr = nal_type == 5;
  if (const int32_t e = parse_header_prefix(s, br, &sh, true))
    return e;
  if (const int32_t e = parse_slice_rest(s, br, &sh))
    return e;
  s->slice_type_status = static_cast<int32_t>(sh.slice_type);
  // Redundant copies of slices are not needed while the primary ones arrive.
  if (sh.redundant_pic_cnt > 0)
    return 0;
  const OlvSps &sps = *s->active_sps_copy;
  int32_t result = 0;
  if (new_picture || !s->picture_open) {
    const uint32_t prev = static_cast<uint32_t>(s->prev_ref_frame_num);
    // Without a gap frame_num equals the previous reference number or follows it, modulo
    // max_frame_num: with a maximum of 16, 15 is followed by 0. An IDR slice starts the count anew
    // and is exempt.
    if (!sh.idr && s->have_prev && sh.frame_num != prev &&
        sh.frame_num != (prev + 1) % s->max_frame_num) {
      // If the stream allows gaps, the missing frames are filled in. If not, the error is
      // remembered but the slice is still decoded, so the caller gets a picture as well as the
      // error.
      if (sps.gaps_allowed)
        olv_dpb_fill_gap(s, &sh, &sps);
      else
        result = OLV_BPDEC_ERR_REF_FRAME_NUM_CORRUPT;
    }
    std::memset(s->decoded, 0, static_cast<size_t>(s->pic_mbs));
    s->decoded_count = 0;
    for (int32_t i = 0; i < s->pic_mbs; i++)
      s->records[i].done = 0;
    s->complete_rows = s->filtered_rows = 0;
    // activate built the map with cycle 0; only now is the real cycle from this slice header
    // known.
    if (s->active_pps_copy->num_slice_groups > 1 && s->active_pps_copy->map_type >= 3 &&
        s->active_pps_copy->map_type <= 5)
      build_map(s, *s->active_pps_copy, sh.change_cycle);
    // On failure the function leaves before picture_open is set, so the next slice tries to open a
    // picture again.
    if (const int32_t e = olv_dpb_start_picture(s, &sh, &sps))
      return e;
    s->cur = sh;
    s->have_prev = 1;
    s->picture_open = 1;
    s->no_picture_since_sps = 0;
    s->slice_counter = 0;
  }
  if (sh.slice_type == 0)
    olv_dpb_modify_list(s, &sh);
  OlvSliceCtx ctx = {};
  ctx.s = s;
  ctx.sh = &sh;
  ctx.pps = s->active_pps_copy;
  ctx.sps = s->active_sps_copy;
  ctx.br = br;
  ctx.qp = sh.qp;
  ctx.p_slice = sh.slice_type == 0;
  // The counter is set to 0 when a picture opens and raised before use, so slice ids within a
  // picture start at 1.
  ctx.slice_id = ++s->slice_counter;
  const int32_t e = olv_decode_slice_data(&ctx);
  // Checked even when the slice data ended in an error, since the macroblocks decoded before it
  // count too. decode uses this flag to finish the picture in the same call.
  if (s->decoded_count >= s->pic_mbs)
    s->cur_complete = 1;
  // An error in the slice data takes precedence over the remembered frame_num gap.
  return e ? e : result;
}

// Finds out, without changing the picture state, what kind of unit this is and whether it ends the
// picture in progress. It uses up bits of the reader, so decode loads the unit again afterwards.
int32_t preparse(OlvDecState *s, h264f_bitreader *br, int32_t *nal_type, int32_t *new_picture)
{
  *new_picture = 0;
  const uint32_t header = OLV_Dec4B_ReadBits(8, br);
  *nal_type = static_cast<int32_t>(header & 31);
  if (header & 0x80)
    return OLV_BPDEC_ERR_FORBIDDEN_BIT_SET;
  switch (*nal_type) {
  // Parameter sets come before a picture, so one of them ends the picture in progress; decode
  // makes an exception for an unchanged repeat.
  case 7:
  case 8:
    *new_picture = 1;
    return 0;
  case 1:
  case 5: {
    OlvSlice sh = {};
    sh.nal_ref_idc = static_cast<int32_t>((header >> 5) & 3);
    sh.idr = *nal_type == 5;
    const int32_t e = parse_header_prefix(s, br, &sh, false);
    if (e > 0)
      return e;
    // A slice naming an unknown set: the full parse reports it.
    *new_picture = e < 0 || starts_new_picture(s, sh);
    return 0;
  }
  case 10:
  case 11:
    // Nothing after the end of a sequence or stream belongs to the picture before it, so
    // an incomplete one is finished here rather than lost.
    *new_picture = 1;
    return 0;
  // These units carry nothing that is decoded here and leave an open picture open.
  case 6:
  case 9:
  case 12:
    return 0;
  default:
    return OLV_BPDEC_ERR_UNSUPPORTED_NAL_UNIT_TYPE;
  }
}

// The reader over one NAL unit. The window takes the whole unit, so it is copied in and
// unescaped once, here, and never refilled.
bool OLV_Dec4B_InitBitReader(OlvDecState *s, const uint8_t *data, int32_t size)
{
  // Checked before the copy, because the window has a fixed size. The cast is made only after
  // negative sizes are ruled out.
  if (size <= 0 || static_cast<uint32_t>(size) > s->window_bytes)
    return false;
  std::memcpy(s->window, data, static_cast<size_t>(size));
  // Clears what an earlier, longer unit may have left right behind the new data.
  std::memset(s->window + size, 0, 16);
  h264f_bitreader_init(&s->br, s->window, size);
  return true;
}

OlvDecState *state_of(void *instance)
{
  return static_cast<OlvDecState *>(instance);
}

} // namespace

uint32_t OLV_Dec4B_ReadBits(int count, h264f_bitreader *br)
{
  if (count <= 0)
    return 0;
  return h264f_read_bits(br, count);
}

// Running out of data gives the largest value, so a plain upper-limit check refuses it. Callers
// that add 1 get 0 instead and have to test for 0 or depend on the overrun check at the end of
// their set.
uint32_t OLV_Dec4B_ReadUe(h264f_bitreader *br)
{
  const uint32_t v = h264f_read_ue(br);
  return br->overrun ? 0xffffffffu : v;
}

int32_t OLV_Dec4B_ReadSe(h264f_bitreader *br)
{
  // Codes beyond the 32-bit range only come from damaged data; they read as the largest
  // magnitude, which every caller's range check refuses.
  const int32_t v = h264f_read_se(br);
  // Half of INT32_MIN can be doubled or have a small value added and still fit in 32 bits.
  return br->overrun ? INT32_MIN / 2 : v;
}

// Uses the same window and reader as decode, which loads them afresh, so a look ahead at a unit
// before decoding it leaves no trace in the result. Both outputs are 0 if the unit does not fit
// the window.
int32_t H264BPDEC_preparse(void *instance, const uint8_t *data, int32_t size, int32_t *nal_type,
                           int32_t *new_picture)
{
  OlvDecState *s = state_of(instance);
  *nal_type = 0;
  *new_picture = 0;
  if (!OLV_Dec4B_InitBitReader(s, data, size))
    return OLV_BPDEC_ERR_INSUFFICIENT_BITS;
  return preparse(s, &s->br, nal_type, new_picture);
}

// Takes one NAL unit. It first decides whether the unit starts a new picture and, if so, finishes
// an incomplete one; then it parses or decodes the unit; last it finishes the picture if all its
// macroblocks are now there. A picture can therefore end either in the call that brings its last
// macroblock or in a later one that shows it is over.
int32_t H264BPDEC_decode(void *instance, const uint8_t *data, int32_t size)
{
  OlvDecState *s = state_of(instance);
  s->nal = data;
  s->nal_bits = size > 0 ? size * 8 : 0;
  s->finished_this_call = 0;
  if (!OLV_Dec4B_InitBitReader(s, data, size)) {
    s->last_result = OLV_BPDEC_ERR_INSUFFICIENT_BITS;
    return s->last_result;
  }
  int32_t nal_type = 0, new_picture = 0;
  bool repeat = false;
  if (!s->no_picture_since_sps) {
    const int32_t e = preparse(s, &s->br, &nal_type, &new_picture);
    if (e)
      return e;
    // preparse has moved the reader and the header must be read again from its first bit.
    OLV_Dec4B_InitBitReader(s, data, size);
    // A repeated set in the middle of a picture leaves the picture open; the next slice
    // tells whether a new one starts.
    if ((nal_type == 7 || nal_type == 8) && s->picture_open && !s->cur_complete) {
      repeat = repeats_stored_set(s, &s->br, nal_type);
      OLV_Dec4B_InitBitReader(s, data, size);
      if (repeat)
        new_picture = 0;
    }
  }
  // The new unit ends the old picture. What was decoded of an incomplete one is still filtered and
  // handed to the picture buffer, and incomplete_finished records that. A complete one was already
  // finished when its last macroblock came.
  if (new_picture) {
    if (s->picture_open && !s->cur_complete) {
      finish_picture(s);
      s->incomplete_finished = 1;
    }
    s->cur_finished = 0;
    s->cur_complete = 0;
    if (s->pic_mbs > 0)
      std::memset(s->decoded, 0, static_cast<size_t>(s->pic_mbs));
    s->decoded_count = 0;
  }
  int32_t result = 0;
  if (repeat) {
    s->already_complete = 0;
  } else if (s->cur_complete) {
    s->already_complete = 1;
  } else {
    s->already_complete = 0;
    h264f_bitreader *br = &s->br;
    const uint32_t header = OLV_Dec4B_ReadBits(8, br);
    const int32_t type = static_cast<int32_t>(header & 31);
    const int32_t ref_idc = static_cast<int32_t>((header >> 5) & 3);
    if (header & 0x80) {
      result = OLV_BPDEC_ERR_FORBIDDEN_BIT_SET;
    } else {
      switch (type) {
      case 1:
      case 5:
        result = decode_slice(s, br, ref_idc, type, new_picture != 0);
        break;
      case 7:
        result = parse_sps(s, br);
        break;
      case 8:
        result = parse_pps(s, br);
        break;
      case 6:
      case 9:
      case 10:
      case 11:
      case 12:
        break;
      default:
        result = OLV_BPDEC_ERR_UNSUPPORTED_NAL_UNIT_TYPE;
        break;
      }
    }
  }
  // cur_finished and picture_open together make sure that a complete picture is finished once,
  // even if further units of it follow.
  if (s->cur_complete && !s->cur_finished && s->picture_open) {
    finish_picture(s);
    s->cur_finished = 1;
    s->incomplete_finished = 0;
  }
  s->last_result = result;
  return result;
}

int32_t H264BPDEC_OLV_control(void *instance, int32_t command, void *record)
{
  OlvDecState *s = state_of(instance);
  switch (command) {
  case H264BPDEC_GET_STATUS: {
    auto *st = static_cast<H264BPDEC_Status *>(record);
    // One less than the number of finished pictures, held at 0 while there are none: after three
    // pictures it reads 2.
    st->pictures = s->finished_count > 0 ? s->finished_count - 1 : 0;
    st->frame_num = static_cast<int32_t>(s->cur.frame_num);
    st->slice_type = s->slice_type_status;
    st->last_result = s->last_result;
    st->nal_bits = s->nal_bits;
    st->nal = s->nal;
    st->last_mb = s->last_mb;
    st->already_complete = s->already_complete;
    return 0;
  }
  case H264BPDEC_CLEAR_STATUS: {
    auto *st = static_cast<H264BPDEC_Status *>(record);
    // The size field belongs to the caller and survives the clearing.
    const int32_t size = st->size;
    std::memset(st, 0, sizeof(*st));
    st->size = size;
    return 0;
  }
  case H264BPDEC_SET_PARAMS: {
    const auto *p = static_cast<const H264BPDEC_Params *>(record);
    // The buffers were laid out for the params given at creation, so later ones may be smaller but
    // not larger. Lower limits take effect when read_sps checks the next SPS; the memory is not
    // laid out again.
    if (p->maxWidthMB > s->created.maxWidthMB || p->maxMB > s->created.maxMB ||
        p->maxReferenceBuf > s->created.maxReferenceBuf) {
      std::fputs("ERROR! H264BPDEC_OLV_control:  Exceeded initial "
                 "maxWidthMB/maxMB/maxReferenceBuf parameters.\r\n",
                 stdout);
      return -1;
    }
    s->current = *p;
    return 0;
  }
  case H264BPDEC_GET_PICTURE:
    olv_dpb_get_picture(s, static_cast<H264BPDEC_Picture *>(record));
    return 0;
  default:
    return 0;
  }
}

// Measuring run of layout. The caller provides four blocks of these sizes and passes them to
// olv_dec_init with the same params.
void olv_dec_record_sizes(const H264BPDEC_Params *params, uint32_t sizes[4])
{
  layout(nullptr, nullptr, params, sizes);
}

int32_t olv_dec_init(void *const bases[4], const H264BPDEC_Params *params)
{
  OlvDecState *s = static_cast<OlvDecState *>(bases[0]);
  // The caller has set fxns in the block before this call, so it is saved across the clearing of
  // the state.
  const void *fxns = s->fxns;
  std::memset(s, 0, sizeof(*s));
  s->fxns = fxns;
  // Has to follow the memset, which would wipe the pointers, and come before the first use of
  // s->sps, s->pps or s->decoded.
  layout(s, bases, params, nullptr);
  for (int i = 0; i < 4; i++)
    s->bases[i] = bases[i];
  // Only block 0 was cleared, so the parameter set tables may hold leftover data; a zero present
  // flag is what makes their entries count as empty.
  for (int i = 0; i < kMaxSps; i++)
    s->sps[i].present = 0;
  for (int i = 0; i < kMaxPps; i++)
    s->pps[i].present = 0;
  s->active_sps_id = s->active_pps_id = -1;
  s->num_slots = 16;
  olv_dpb_reset(s);
  // There is no earlier picture to compare with, so the first units go straight to parsing without
  // preparse.
  s->no_picture_since_sps = 1;
  std::memset(s->decoded, 0, params->maxMB);
  s->created = *params;
  s->current = *params;
  // created was set to the same params just above, so the limit check passes. The record is only
  // read for this command, which is why the const can be cast away.
  return H264BPDEC_OLV_control(s, H264BPDEC_SET_PARAMS, const_cast<H264BPDEC_Params *>(params));
}

void olv_dec_bases(const void *instance, void *bases[4])
{
  const OlvDecState *s = static_cast<const OlvDecState *>(instance);
  for (int i = 0; i < 4; i++)
    bases[i] = s->bases[i];
}

void olv_dec_tables_init(uint8_t *block, uint32_t bytes)
{
  // The constant tables the decoder shares between instances: the chroma quantiser map.
  std::memset(block, 0, bytes);
  // Copies no more than the block holds; bytes beyond the table stay zero.
  std::memcpy(block, h264f_chroma_qp_table, std::min<size_t>(bytes, sizeof(h264f_chroma_qp_table)));
}
