// The Olvara decoder's pieces on their own: bit reader, algorithm host, control commands
// and the decoded picture buffer.
#include "h264dec_ialg.h"
#include "h264dec_internal.h"

#include "bitwriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

// ---- Bit reader ---------------------------------------------------------------------

std::vector<uint8_t> rbsp_of(std::vector<uint8_t> nal)
{
  h264f_bitreader br;
  h264f_bitreader_init(&br, nal.data(), static_cast<int32_t>(nal.size()));
  std::vector<uint8_t> out;
  while (h264f_bits_left(&br) >= 8)
    out.push_back(static_cast<uint8_t>(OLV_Dec4B_ReadBits(8, &br)));
  return out;
}

TEST(BitReader, EmulationPreventionBytesAreDropped)
{
  EXPECT_EQ(rbsp_of({0, 0, 3, 0, 0, 3, 1}), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  // Only the first 0x03 after two zeros goes.
  EXPECT_EQ(rbsp_of({0, 0, 3, 3, 0x80}), (std::vector<uint8_t>{0, 0, 3, 0x80}));
}

TEST(BitReader, ExpGolombCodes)
{
  // 1, 010, 011, 00100, 00101 as se(v): 0, 1, -1, 2, -2.
  BitWriter w;
  for (int v : {0, 1, -1, 2, -2})
    w.se(v);
  w.ue(65534);
  w.put(0xff, 8);
  std::vector<uint8_t> bytes = w.bytes;
  h264f_bitreader br;
  h264f_bitreader_init(&br, bytes.data(), static_cast<int32_t>(bytes.size()));
  for (int v : {0, 1, -1, 2, -2})
    EXPECT_EQ(OLV_Dec4B_ReadSe(&br), v);
  EXPECT_EQ(OLV_Dec4B_ReadUe(&br), 65534u);
  EXPECT_EQ(OLV_Dec4B_ReadBits(8, &br), 0xffu);
}

TEST(BitReader, ReadsNeverPassTheEnd)
{
  // 32 zero bits: no code word; the all-ones value every caller refuses.
  std::vector<uint8_t> z = {0, 0, 0, 0, 0, 0, 0, 0x80};
  h264f_bitreader br;
  h264f_bitreader_init(&br, z.data(), static_cast<int32_t>(z.size()));
  EXPECT_EQ(OLV_Dec4B_ReadUe(&br), 0xffffffffu);
  EXPECT_TRUE(br.overrun);
  EXPECT_EQ(OLV_Dec4B_ReadBits(32, &br), 0u);
}

// ---- Algorithm host ------------------------------------------------------------------

struct FakeAlg {
  static inline int records = 4;
  static inline uint32_t sizes[4] = {128, 0, 36, 4000};
  static inline int init_result = 0;
  static inline int free_calls = 0;
  static inline IALG_MemRec seen[4];

  static int alloc(const IALG_Params *, const IALG_Fxns **, IALG_MemRec *m)
  {
    for (int i = 0; i < records; i++) {
      m[i].size = sizes[i];
      m[i].alignment = 64;
      m[i].space = IALG_EXTERNAL;
      m[i].attrs = IALG_PERSIST;
    }
    return records;
  }
  static int init(IALG_Handle, const IALG_MemRec *m, IALG_Handle, const IALG_Params *)
  {
    std::memcpy(seen, m, sizeof(IALG_MemRec) * static_cast<size_t>(records));
    return init_result;
  }
  static int free(IALG_Handle, IALG_MemRec *m)
  {
    free_calls++;
    std::memcpy(m, seen, sizeof(IALG_MemRec) * static_cast<size_t>(records));
    return records;
  }
};

const IALG_Fxns kFake = {&kFake,        nullptr,       FakeAlg::alloc, nullptr, nullptr,
                         FakeAlg::free, FakeAlg::init, nullptr,        nullptr};

TEST(AlgorithmHost, WithoutNumAllocFourRecordsAreUsed)
{
  FakeAlg::init_result = 0;
  IALG_Handle h = olv_alg_create(&kFake, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->fxns, &kFake);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 64, 0u);
  // A record of size 0 gets no block; the others are aligned and zeroed.
  EXPECT_EQ(FakeAlg::seen[1].base, nullptr);
  ASSERT_NE(FakeAlg::seen[2].base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FakeAlg::seen[2].base) % 64, 0u);
  const auto *b = static_cast<const uint8_t *>(FakeAlg::seen[2].base);
  for (int i = 0; i < 100; i++) // 36 + 64 bytes
    EXPECT_EQ(b[i], 0);
  olv_alg_delete(h);
}

TEST(AlgorithmHost, FailedInitReleasesEverything)
{
  FakeAlg::init_result = -1;
  FakeAlg::free_calls = 0;
  EXPECT_EQ(olv_alg_create(&kFake, nullptr), nullptr);
  EXPECT_EQ(FakeAlg::free_calls, 1);
  FakeAlg::init_result = 0;
  // Leak checking of the sanitizer builds shows the blocks went back.
}

TEST(AlgorithmHost, NullTablesAndHandles)
{
  EXPECT_EQ(olv_alg_create(nullptr, nullptr), nullptr);
  olv_alg_delete(nullptr);
  IALG_Obj cleared = {nullptr};
  olv_alg_delete(&cleared);
}

TEST(AlgorithmHost, AnImpossibleBlockIsRefused)
{
  EXPECT_EQ(olv_alg_block_alloc(16, -1), nullptr);
  void *p = olv_alg_block_alloc(36, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  olv_alg_block_free(p);
  olv_alg_block_free(nullptr);
}

// ---- Decoder instance ----------------------------------------------------------------

struct Decoder {
  IALG_Handle tables = nullptr;
  IALG_Handle dec = nullptr;
  explicit Decoder(uint16_t wmb = 22, uint16_t mbs = 396, uint32_t bytes = 3000000)
  {
    H264BPDEC_Params p = {};
    p.size = sizeof(p);
    p.maxWidthMB = wmb;
    p.maxMB = mbs;
    p.maxReferenceBuf = bytes;
    tables = olv_alg_create(&H264BPDEC_OLV_SHARED_IALG, nullptr);
    dec = olv_alg_create_with_parent(&H264BPDEC_OLV_IALG.ialg, tables,
                                     reinterpret_cast<const IALG_Params *>(&p));
  }
  ~Decoder()
  {
    olv_alg_delete(dec);
    olv_alg_delete(tables);
  }
  OlvDecState *state() { return reinterpret_cast<OlvDecState *>(dec); }
  int32_t nal(uint8_t header, const BitWriter &w)
  {
    std::vector<uint8_t> u = {header};
    const auto body = w.escaped();
    u.insert(u.end(), body.begin(), body.end());
    return olv_alg_process_dec(dec, u.data(), static_cast<int32_t>(u.size()));
  }
};

TEST(DecoderControl, ParameterLimits)
{
  Decoder d;
  ASSERT_NE(d.dec, nullptr);
  H264BPDEC_Params p = {};
  p.size = sizeof(p);
  p.maxWidthMB = 22;
  p.maxMB = 396;
  p.maxReferenceBuf = 3000000;
  EXPECT_EQ(olv_alg_control(d.dec, H264BPDEC_SET_PARAMS, &p), 0);
  p.maxMB = 397;
  testing::internal::CaptureStdout();
  EXPECT_EQ(olv_alg_control(d.dec, H264BPDEC_SET_PARAMS, &p), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR! H264BPDEC_OLV_control:  Exceeded initial maxWidthMB/maxMB/maxReferenceBuf "
            "parameters.\r\n");
  // Unknown commands do nothing.
  EXPECT_EQ(olv_alg_control(d.dec, 7, nullptr), 0);
}

TEST(DecoderControl, ClearStatusKeepsTheSizeWord)
{
  Decoder d;
  H264BPDEC_Status st;
  std::memset(&st, 0x5a, sizeof(st));
  st.size = 1234;
  EXPECT_EQ(olv_alg_control(d.dec, H264BPDEC_CLEAR_STATUS, &st), 0);
  EXPECT_EQ(st.size, 1234);
  EXPECT_EQ(st.pictures, 0);
  EXPECT_EQ(st.nal, nullptr);
  EXPECT_EQ(st.reserved[2], 0);
}

BitWriter sps(int width_mbs, int height_mbs, int refs, int poc_type = 2, int profile = 66,
              int gaps = 0)
{
  BitWriter w;
  w.put(static_cast<uint32_t>(profile), 8);
  w.put(0xC0, 8);
  w.put(30, 8);
  w.ue(0);
  w.ue(0);
  w.ue(static_cast<uint32_t>(poc_type));
  if (poc_type == 0)
    w.ue(0);
  w.ue(static_cast<uint32_t>(refs));
  w.put(static_cast<uint32_t>(gaps), 1);
  w.ue(static_cast<uint32_t>(width_mbs - 1));
  w.ue(static_cast<uint32_t>(height_mbs - 1));
  w.put(1, 1);
  w.put(1, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.trailing();
  return w;
}

TEST(DecoderHeaders, SequenceLimitsAndRefusals)
{
  Decoder d;
  EXPECT_EQ(d.nal(0x67, sps(23, 1, 1)), OLV_BPDEC_ERR_ILLEGAL_PICTURE_WIDTH);
  EXPECT_EQ(d.nal(0x67, sps(22, 19, 1)), OLV_BPDEC_ERR_ILLEGAL_PICTURE_SIZE);
  EXPECT_EQ(d.nal(0x67, sps(11, 9, 1, 2, 77)), OLV_BPDEC_ERR_UNSUPPORTED_PROFILE);
  EXPECT_EQ(d.nal(0x67, sps(11, 9, 17)), OLV_BPDEC_ERR_MAX_REFERENCE_FRAMES_EXCEEDED);
  EXPECT_EQ(d.nal(0x67, sps(11, 9, 1, 3)), OLV_BPDEC_ERR_INVALID_PIC_ORD_CNT_TYPE);
  EXPECT_EQ(d.nal(0x67, sps(11, 9, 1)), 0);
  // Supplemental, delimiter, filler and end units are accepted and ignored.
  for (uint8_t header : {0x06, 0x09, 0x0a, 0x0b, 0x0c})
    EXPECT_EQ(d.nal(header, BitWriter{}), 0) << int(header);
  EXPECT_EQ(d.nal(0x02, BitWriter{}), OLV_BPDEC_ERR_UNSUPPORTED_NAL_UNIT_TYPE);
  EXPECT_EQ(d.nal(0x87, sps(11, 9, 1)), OLV_BPDEC_ERR_FORBIDDEN_BIT_SET);
}

BitWriter pps(int groups = 1, int map_type = 0, int qp = 0, int cqo = 0, int weighted = 0)
{
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.put(0, 2);
  w.ue(static_cast<uint32_t>(groups - 1));
  if (groups > 1) {
    w.ue(static_cast<uint32_t>(map_type));
    if (map_type == 0)
      for (int g = 0; g < groups; g++)
        w.ue(200); // longer than the map
    if (map_type == 6) {
      w.ue(100); // more identifiers than map units
    }
  }
  w.ue(0);
  w.ue(0);
  w.put(static_cast<uint32_t>(weighted), 1);
  w.put(0, 2);
  w.se(qp);
  w.se(0);
  w.se(cqo);
  w.put(0, 3);
  w.trailing();
  return w;
}

TEST(DecoderHeaders, PictureParameterRefusals)
{
  Decoder d;
  EXPECT_EQ(d.nal(0x68, pps()), OLV_BPDEC_ERR_INVALID_SEQUENCE_PARAMETER_SET_REFERENCED);
  ASSERT_EQ(d.nal(0x67, sps(8, 8, 1)), 0);
  EXPECT_EQ(d.nal(0x68, pps(1, 0, 26)), OLV_BPDEC_ERR_SLICE_QP_MINUS_26_OUT_OF_RANGE);
  EXPECT_EQ(d.nal(0x68, pps(1, 0, 0, 13)), OLV_BPDEC_ERR_CHR_QP_INDEX_OFFSET_OUT_OF_RANGE);
  EXPECT_EQ(d.nal(0x68, pps(1, 0, 0, 0, 1)), OLV_BPDEC_ERR_WEIGHTED_PRED_NOT_SUPPORTED);
  EXPECT_EQ(d.nal(0x68, pps(9)), OLV_BPDEC_ERR_INVALID_NUMBER_OF_SLICE_GROUPS);
  EXPECT_EQ(d.nal(0x68, pps(2, 7)), OLV_BPDEC_ERR_UNSUPPORTED_MBA_TYPE);
  EXPECT_EQ(d.nal(0x68, pps(2, 0)), OLV_BPDEC_ERR_INVALID_MBA_PARAM);
  EXPECT_EQ(d.nal(0x68, pps(2, 6)), OLV_BPDEC_ERR_INVALID_SLICE_GROUP);
  EXPECT_EQ(d.nal(0x68, pps()), 0);
}

TEST(DecoderHeaders, ReferenceAreaTooSmall)
{
  // 1280x720 with four references in the element's 7168000 bytes.
  Decoder d(80, 3840, 7168000);
  ASSERT_EQ(d.nal(0x67, sps(80, 45, 4)), 0);
  ASSERT_EQ(d.nal(0x68, pps()), 0);
  BitWriter slice;
  slice.ue(0);
  slice.ue(7);
  slice.ue(0);
  slice.put(0, 4);
  slice.ue(0);
  slice.put(0, 2);
  slice.se(0);
  slice.trailing();
  testing::internal::CaptureStdout();
  EXPECT_EQ(d.nal(0x65, slice), OLV_BPDEC_ERR_EXCEEDED_AVAILABLE_REF_MEMORY);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR! OLV_Dec4B_ResetBuffers:  Exceeded maximum allowed reference buffer size\n");
}

// ---- Decoded picture buffer ------------------------------------------------------------

struct Dpb : ::testing::Test {
  Decoder d;
  OlvDecState *s = nullptr;
  OlvSps seq = {};
  void SetUp() override
  {
    s = d.state();
    seq.width_mbs = 2;
    seq.height_map_units = 2;
    seq.num_ref_frames = 2;
    seq.log2_max_frame_num = 4;
    seq.poc_type = 0;
    seq.log2_max_poc_lsb = 4;
    seq.frame_mbs_only = 1;
    *s->active_sps_copy = seq;
    ASSERT_EQ(OLV_Dec4B_ResetBuffers(s, &seq), 0);
    s->max_frame_num = 16;
    s->max_poc_lsb = 16;
    s->width = s->height = 32;
    s->width_mbs = s->height_mbs = 2;
    s->pic_mbs = 4;
  }
  // Starts and finishes one picture; returns its slot.
  int picture(uint32_t frame_num, uint32_t lsb, int ref_idc, bool idr = false,
              std::vector<OlvMmco> mmco = {})
  {
    OlvSlice sh = {};
    sh.frame_num = frame_num;
    sh.poc_lsb = lsb;
    sh.nal_ref_idc = ref_idc;
    sh.idr = idr;
    sh.adaptive_marking = !mmco.empty();
    sh.mmco_count = static_cast<uint32_t>(mmco.size());
    for (size_t i = 0; i < mmco.size(); i++)
      sh.mmco[i] = mmco[i];
    if (olv_dpb_start_picture(s, &sh, &seq) != 0)
      return -1;
    s->cur = sh;
    s->picture_open = 1;
    olv_dpb_finish(s, &sh);
    s->picture_open = 0;
    s->finished_this_call = 1;
    return s->cur_slot;
  }
  int output_poc()
  {
    H264BPDEC_Picture pic = {};
    pic.immediate = 1;
    olv_dpb_get_picture(s, &pic);
    return pic.returned ? pic.poc : -1000;
  }
  int references()
  {
    int n = 0;
    for (int i = 0; i < s->num_slots; i++)
      n += s->slots[i].ref;
    return n;
  }
};

TEST_F(Dpb, PocTypeZeroWrapsItsLsb)
{
  // lsb 0, 6, 12, then 2 (wrapped: 18), 8 (24).
  const uint32_t lsbs[] = {0, 6, 12, 2, 8};
  const int pocs[] = {0, 6, 12, 18, 24};
  for (int i = 0; i < 5; i++) {
    picture(static_cast<uint32_t>(i), lsbs[i], 1, i == 0);
    EXPECT_EQ(output_poc(), pocs[i]) << i;
    EXPECT_EQ(output_poc(), -1000) << "each picture is returned once";
  }
}

TEST_F(Dpb, PocTypesOneAndTwo)
{
  // Type 1: a cycle of two reference frames with offsets 2 and 4, non-reference pictures -1.
  seq.poc_type = 1;
  seq.num_ref_frames_in_poc_cycle = 2;
  seq.offset_for_ref_frame[0] = 2;
  seq.offset_for_ref_frame[1] = 4;
  seq.offset_for_non_ref_pic = -1;
  *s->active_sps_copy = seq;
  const struct {
    uint32_t frame_num;
    int ref;
    int poc;
  } type1[] = {{0, 1, 0}, {1, 1, 2}, {2, 1, 6}, {3, 1, 8}, {4, 0, 7}};
  for (const auto &t : type1) {
    const int slot = picture(t.frame_num, 0, t.ref, t.frame_num == 0);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(s->slots[slot].poc, t.poc) << "frame_num " << t.frame_num;
    output_poc();
  }
  // Type 2: twice the frame number, one less for a non-reference picture.
  seq.poc_type = 2;
  *s->active_sps_copy = seq;
  const struct {
    uint32_t frame_num;
    int ref;
    int poc;
  } type2[] = {{0, 1, 0}, {1, 1, 2}, {2, 0, 3}, {2, 1, 4}};
  for (const auto &t : type2) {
    const int slot = picture(t.frame_num, 0, t.ref, t.poc == 0);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(s->slots[slot].poc, t.poc) << "frame_num " << t.frame_num;
    output_poc();
  }
}

TEST_F(Dpb, SlidingWindowKeepsNumRefFrames)
{
  picture(0, 0, 1, true);
  output_poc();
  for (uint32_t fn = 1; fn < 6; fn++) {
    picture(fn, 2 * fn, 1);
    output_poc();
    EXPECT_LE(references(), 2);
  }
  // The two newest frames remain.
  int newest = 0;
  for (int i = 0; i < s->num_slots; i++)
    if (s->slots[i].ref)
      newest += s->slots[i].frame_num;
  EXPECT_EQ(newest, 4 + 5);
}

TEST_F(Dpb, IdrWithoutPriorOutputDiscardsWaitingPictures)
{
  picture(0, 0, 1, true);
  picture(1, 2, 1);
  picture(2, 4, 0);
  OlvSlice idr = {};
  idr.idr = true;
  idr.nal_ref_idc = 1;
  idr.no_output_of_prior_pics = 1;
  ASSERT_EQ(olv_dpb_start_picture(s, &idr, &seq), 0);
  olv_dpb_finish(s, &idr);
  s->finished_this_call = 1;
  EXPECT_EQ(output_poc(), 0);
  EXPECT_EQ(output_poc(), -1000);
}

TEST_F(Dpb, MemoryResetDropsEveryReference)
{
  picture(0, 0, 1, true);
  picture(1, 2, 1);
  OlvMmco reset = {};
  reset.op = 5;
  const int slot = picture(2, 4, 1, false, {reset});
  EXPECT_EQ(references(), 1);
  EXPECT_EQ(s->slots[slot].frame_num, 0);
  EXPECT_EQ(s->slots[slot].poc, 0);
}

TEST_F(Dpb, ReorderingNamingAMissingFrameIsSkipped)
{
  picture(0, 0, 1, true);
  picture(1, 2, 1);
  OlvSlice p = {};
  p.frame_num = 2;
  p.poc_lsb = 4;
  p.nal_ref_idc = 1;
  p.reorder_count = 3;
  p.reorder_idc[0] = 0;
  p.reorder_value[0] = 5; // frame_num 2 - 6: not in the buffer
  // The predictor moved on to 12 all the same: 12 + 4 wraps to frame 0.
  p.reorder_idc[1] = 1;
  p.reorder_value[1] = 3;
  p.reorder_idc[2] = 3;
  ASSERT_EQ(olv_dpb_start_picture(s, &p, &seq), 0);
  olv_dpb_modify_list(s, &p);
  // Initial list: frame 1 then frame 0; the second command puts frame 0 first.
  EXPECT_EQ(s->slots[s->ref_list[0]].frame_num, 0);
  EXPECT_EQ(s->slots[s->ref_list[1]].frame_num, 1);
  EXPECT_EQ(s->ref_list[2], 255);
}

TEST_F(Dpb, FullBufferGives179)
{
  // Without output every slot stays waiting.
  int n = 0;
  for (uint32_t fn = 0; fn < 20 && picture(fn, 2 * fn, 0, fn == 0) >= 0; fn++)
    n++;
  EXPECT_EQ(n, s->num_slots);
  OlvSlice sh = {};
  sh.frame_num = 1;
  EXPECT_EQ(olv_dpb_start_picture(s, &sh, &seq), OLV_BPDEC_ERR_INVALID_REC_INDEX);
}

TEST_F(Dpb, DelayedOutputWaitsForAFullBuffer)
{
  picture(0, 0, 1, true);
  s->flush = 0;
  H264BPDEC_Picture pic = {};
  pic.immediate = 0;
  olv_dpb_get_picture(s, &pic);
  EXPECT_EQ(pic.returned, 0);
}

} // namespace

namespace
{

// ---- Slice groups ----------------------------------------------------------------------

// A 4x3-macroblock picture made of I_PCM macroblocks, one slice per slice group: every
// macroblock must land where the group's map puts it.
struct FmoCase {
  const char *name;
  int type;
  std::vector<uint32_t> params; // type-specific syntax, see pps_of
  uint32_t cycle;               // slice_group_change_cycle for types 3 to 5
  int groups;
  std::vector<int> map; // expected group of each macroblock
};

BitWriter fmo_pps(const FmoCase &c)
{
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.put(0, 2);
  w.ue(static_cast<uint32_t>(c.groups - 1));
  w.ue(static_cast<uint32_t>(c.type));
  switch (c.type) {
  case 0:
    for (uint32_t run : c.params)
      w.ue(run - 1);
    break;
  case 2:
    for (uint32_t v : c.params)
      w.ue(v);
    break;
  case 3:
  case 4:
  case 5:
    w.put(c.params[0], 1); // change direction
    w.ue(c.params[1] - 1); // change rate
    break;
  case 6:
    w.ue(static_cast<uint32_t>(c.params.size() - 1));
    for (uint32_t g : c.params)
      w.put(g, c.groups > 2 ? 2 : 1);
    break;
  default:
    break;
  }
  w.ue(0);
  w.ue(0);
  w.put(0, 3);
  w.se(0);
  w.se(0);
  w.se(0);
  w.put(0, 3);
  w.trailing();
  return w;
}

uint8_t pcm_sample(int addr, int k)
{
  return static_cast<uint8_t>(16 + ((addr * 37 + k * 3) % 200));
}

BitWriter pcm_slice(int first, const std::vector<int> &mbs, int cycle_bits, uint32_t cycle,
                    int frame_num = -1)
{
  BitWriter w;
  w.ue(static_cast<uint32_t>(first));
  w.ue(7);
  w.ue(0);
  if (frame_num < 0) {
    w.put(0, 4); // frame_num
    w.ue(0);     // idr_pic_id
    w.put(0, 2); // marking
  } else {
    w.put(static_cast<uint32_t>(frame_num), 4);
    w.put(0, 1); // no adaptive marking
  }
  w.se(0); // slice_qp_delta
  if (cycle_bits)
    w.put(cycle, cycle_bits);
  for (int addr : mbs) {
    w.ue(25);
    while (w.bit)
      w.put(0, 1);
    for (int k = 0; k < 384; k++)
      w.put(pcm_sample(addr, k), 8);
  }
  w.trailing();
  return w;
}

class SliceGroups : public ::testing::TestWithParam<FmoCase>
{
};

TEST_P(SliceGroups, MacroblocksLandWhereTheMapSays)
{
  const FmoCase &c = GetParam();
  Decoder d;
  ASSERT_EQ(d.nal(0x67, sps(4, 3, 1)), 0);
  ASSERT_EQ(d.nal(0x68, fmo_pps(c)), 0);
  int bits = 0;
  if (c.type >= 3 && c.type <= 5)
    while ((1u << bits) < 12u / c.params[1] + 1)
      bits++;
  for (int g = 0; g < c.groups; g++) {
    std::vector<int> mbs;
    for (int a = 0; a < 12; a++)
      if (c.map[a] == g)
        mbs.push_back(a);
    if (mbs.empty())
      continue;
    ASSERT_EQ(d.nal(0x65, pcm_slice(mbs[0], mbs, bits, c.cycle)), 0) << "group " << g;
  }
  H264BPDEC_Picture pic = {};
  pic.immediate = 1;
  olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
  ASSERT_EQ(pic.returned, 1);
  ASSERT_EQ(pic.complete, 1);
  for (int a = 0; a < 12; a++) {
    const int mx = a % 4, my = a / 4;
    bool same = true;
    for (int k = 0; k < 256 && same; k++)
      same = pic.y[(16 * my + k / 16) * pic.luma_stride + 16 * mx + k % 16] == pcm_sample(a, k);
    for (int k = 0; k < 64 && same; k++)
      same =
          pic.cb[(8 * my + k / 8) * pic.chroma_stride + 8 * mx + k % 8] == pcm_sample(a, 256 + k) &&
          pic.cr[(8 * my + k / 8) * pic.chroma_stride + 8 * mx + k % 8] == pcm_sample(a, 320 + k);
    EXPECT_TRUE(same) << "macroblock " << a;
  }
}

const FmoCase kFmoCases[] = {
    {"Interleaved", 0, {3, 2}, 0, 2, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0}},
    {"Dispersed", 1, {}, 0, 2, {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1}},
    // Group 0: (1,1)-(2,1); group 1: (0,0)-(1,0); the rest is the last group.
    {"Foreground", 2, {5, 6, 0, 1}, 0, 3, {1, 1, 2, 2, 2, 0, 0, 2, 2, 2, 2, 2}},
    {"BoxOut", 3, {0, 1}, 3, 2, {1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1}},
    {"RasterScan", 4, {0, 1}, 5, 2, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
    {"Wipe", 5, {0, 2}, 2, 2, {0, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1}},
    // Six identifiers for twelve map units: the list repeats.
    {"ExplicitRepeated", 6, {1, 1, 0, 0, 1, 0}, 0, 2, {1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 0}},
};

INSTANTIATE_TEST_SUITE_P(Fmo, SliceGroups, ::testing::ValuesIn(kFmoCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SliceGroupRules, ChangeCycleBeyondTheMapIsRefused)
{
  Decoder d;
  ASSERT_EQ(d.nal(0x67, sps(4, 3, 1)), 0);
  const FmoCase c = {"RasterScan", 4, {0, 1}, 13, 2, {}};
  ASSERT_EQ(d.nal(0x68, fmo_pps(c)), 0);
  EXPECT_EQ(d.nal(0x65, pcm_slice(0, {0}, 4, 13)),
            OLV_BPDEC_ERR_SLICE_GROUP_CHANGE_CYCLE_OUT_OF_RANGE);
}

} // namespace

namespace
{

TEST(SliceOrder, SlicesInAnyOrderCompleteThePicture)
{
  Decoder d;
  ASSERT_EQ(d.nal(0x67, sps(4, 3, 1)), 0);
  ASSERT_EQ(d.nal(0x68, pps()), 0);
  ASSERT_EQ(d.nal(0x65, pcm_slice(6, {6, 7, 8, 9, 10, 11}, 0, 0)), 0);
  H264BPDEC_Picture pic = {};
  pic.immediate = 1;
  olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
  EXPECT_EQ(pic.returned, 0) << "half a picture is not finished";
  ASSERT_EQ(d.nal(0x65, pcm_slice(0, {0, 1, 2, 3, 4, 5}, 0, 0)), 0);
  olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
  ASSERT_EQ(pic.returned, 1);
  EXPECT_EQ(pic.complete, 1);
  EXPECT_EQ(pic.y[0], pcm_sample(0, 0));
  EXPECT_EQ(pic.y[32 * pic.luma_stride + 48], pcm_sample(11, 0));
  // A copy of a slice of a complete picture is not decoded again.
  EXPECT_EQ(d.nal(0x65, pcm_slice(0, {0, 1, 2, 3, 4, 5}, 0, 0)), 0);
  H264BPDEC_Status st = {};
  olv_alg_control(d.dec, H264BPDEC_GET_STATUS, &st);
  EXPECT_EQ(st.already_complete, 1);
}

// rtph264pay with config-interval=-1 sends the parameter sets again before every IDR slice.
// An unchanged repeat between two slices leaves one picture; a changed set ends it.
TEST(SliceOrder, RepeatedParameterSetsBetweenSlicesKeepOnePicture)
{
  const FmoCase explicit_map = kFmoCases[6];
  struct Row {
    const char *name;
    BitWriter first, between;
    bool one_picture;
    std::vector<int> top, bottom; // the two slices' macroblocks
  } rows[] = {
      {"same sets", pps(), pps(), true, {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}},
      {"same explicit map",
       fmo_pps(explicit_map),
       fmo_pps(explicit_map),
       true,
       {2, 3, 5, 8, 9, 11},
       {0, 1, 4, 6, 7, 10}},
      {"changed set", pps(), pps(1, 0, 1), false, {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}},
  };
  for (const Row &r : rows) {
    Decoder d;
    ASSERT_EQ(d.nal(0x67, sps(4, 3, 1)), 0) << r.name;
    ASSERT_EQ(d.nal(0x68, r.first), 0) << r.name;
    ASSERT_EQ(d.nal(0x65, pcm_slice(r.top[0], r.top, 0, 0)), 0) << r.name;
    ASSERT_EQ(d.nal(0x67, sps(4, 3, 1)), 0) << r.name;
    ASSERT_EQ(d.nal(0x68, r.between), 0) << r.name;
    H264BPDEC_Picture pic = {};
    pic.immediate = 1;
    olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
    EXPECT_EQ(pic.returned, r.one_picture ? 0 : 1) << r.name;
    ASSERT_EQ(d.nal(0x65, pcm_slice(r.bottom[0], r.bottom, 0, 0)), 0) << r.name;
    olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
    if (!r.one_picture) {
      EXPECT_EQ(pic.returned, 0) << r.name << ": the second half is a picture of its own";
      continue;
    }
    ASSERT_EQ(pic.returned, 1) << r.name;
    EXPECT_EQ(pic.complete, 1) << r.name;
    for (int a : {r.top[0], r.bottom[0]})
      EXPECT_EQ(pic.y[16 * (a / 4) * pic.luma_stride + 16 * (a % 4)], pcm_sample(a, 0))
          << r.name << " macroblock " << a;
    olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
    EXPECT_EQ(pic.returned, 0) << r.name;
  }
}

TEST(SliceOrder, EndOfSequenceOrStreamFinishesAnIncompletePicture)
{
  for (uint8_t end : {0x0A, 0x0B}) {
    Decoder d;
    ASSERT_EQ(d.nal(0x67, sps(4, 3, 1)), 0);
    ASSERT_EQ(d.nal(0x68, pps()), 0);
    ASSERT_EQ(d.nal(0x65, pcm_slice(0, {0, 1, 2, 3, 4, 5}, 0, 0)), 0);
    H264BPDEC_Picture pic = {};
    pic.immediate = 1;
    olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
    EXPECT_EQ(pic.returned, 0);
    ASSERT_EQ(d.nal(end, BitWriter()), 0) << int(end);
    olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
    ASSERT_EQ(pic.returned, 1) << int(end);
    EXPECT_EQ(pic.complete, 0);
    EXPECT_EQ(pic.y[16 * pic.luma_stride + 16], pcm_sample(5, 0));
    // Nothing is left to give a second time.
    ASSERT_EQ(d.nal(end, BitWriter()), 0);
    olv_alg_control(d.dec, H264BPDEC_GET_PICTURE, &pic);
    EXPECT_EQ(pic.returned, 0);
  }
}

} // namespace

namespace
{

TEST(FrameNumGaps, AGapIsAnErrorUnlessTheSequenceAllowsIt)
{
  std::vector<int> all(12);
  for (int i = 0; i < 12; i++)
    all[i] = i;
  for (int gaps : {0, 1}) {
    Decoder d;
    ASSERT_EQ(d.nal(0x67, sps(4, 3, 2, 2, 66, gaps)), 0);
    ASSERT_EQ(d.nal(0x68, pps()), 0);
    ASSERT_EQ(d.nal(0x65, pcm_slice(0, all, 0, 0)), 0);
    EXPECT_EQ(d.nal(0x61, pcm_slice(0, all, 0, 0, 1)), 0);
    // frame_num 2 is missing.
    EXPECT_EQ(d.nal(0x61, pcm_slice(0, all, 0, 0, 3)),
              gaps ? 0 : OLV_BPDEC_ERR_REF_FRAME_NUM_CORRUPT)
        << "gaps allowed " << gaps;
  }
}

} // namespace
