/*
 * Writes sequence parameter sets, picture parameter sets and slice headers bit by bit and checks
 * what the parsers store, return and report. The fixture owns both parameter set tables: the two
 * set parsers fill them and the slice header parser looks up the ids there, so a slice test parses
 * its SPS and PPS first unless their absence is the point. Outcomes are read from the returned id
 * or -1, from report.error_seen and from the names gathered in messages.
 */
#include "h264f_headers.h"

#include "bitwriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Callback for the error report. c is the context pointer stored in the report, here the fixture's
// messages vector, so names arrive in order and back() is the latest one.
int32_t note(void *c, int32_t, const char *, int32_t, const char *m)
{
  static_cast<std::vector<std::string> *>(c)->push_back(m);
  return 0;
}

class Headers : public ::testing::Test
{
protected:
  h264f_sps sps[H264F_NUM_SPS] = {};
  h264f_pps pps[H264F_NUM_PPS] = {};
  std::vector<std::string> messages;
  // Holds the address of messages, which note gets back as its first argument.
  H264fErrorReport report = {0, note, &messages};

  static BitWriter sps_bits(uint32_t id, int profile = 66, bool vui = false, int aspect = 0)
  {
    BitWriter w;
    w.put(profile, 8);
    // Sets the first two constraint flags. They are what lets profile 77 pass in the test of
    // unsupported sets.
    w.put(0xC0, 8);
    w.put(30, 8);
    w.ue(id);
    w.ue(0); // log2_max_frame_num 4
    w.ue(2); // POC type 2
    w.ue(3); // num_ref_frames
    w.put(0, 1);
    // Sizes are coded in macroblocks minus one: 21 gives 22 macroblocks, 22 * 16 = 352 samples,
    // and 17 gives 18, or 288.
    w.ue(21); // 352
    w.ue(17); // 288
    w.put(1, 1);
    w.put(1, 1);
    w.put(0, 1); // no cropping
    w.put(vui, 1);
    if (vui) {
      w.put(1, 1);
      w.put(aspect, 8);
      // 255 means that the ratio is not taken from the standard's table but follows as two 16-bit
      // numbers, here 10:11.
      if (aspect == 255) {
        w.put(10, 16);
        w.put(11, 16);
      }
      w.put(0, 9); // the rest of the VUI absent
    }
    w.trailing();
    return w;
  }
  // Returns the parser's result, the id of the stored set or -1. The writer is taken by value, so
  // its bytes outlive the reader that points into them.
  int parse_sps(BitWriter w)
  {
    h264f_bitreader br;
    h264f_bitreader_init(&br, w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
    return h264f_parse_sps(&br, sps, &report);
  }
  // Writes a PPS that names SPS 0. qp_delta counts from 26 and num_ref is coded minus one; the SPS
  // need not be present for the PPS to be accepted.
  int parse_pps(uint32_t id, int qp_delta = 0, bool deblock_ctl = true, int num_ref = 1)
  {
    BitWriter w;
    w.ue(id);
    w.ue(0);
    w.put(0, 1);
    w.put(0, 1);
    w.ue(0);
    w.ue(num_ref - 1);
    w.ue(0);
    w.put(0, 1);
    w.put(0, 2);
    w.se(qp_delta);
    w.se(0);
    w.se(0);
    w.put(deblock_ctl, 1);
    w.put(0, 1);
    w.put(0, 1);
    w.trailing();
    h264f_bitreader br;
    h264f_bitreader_init(&br, w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
    return h264f_parse_pps(&br, pps, &report);
  }
  // Parses a slice header written by body after first_mb_in_slice, slice_type and pps id 0.
  template <class F> h264f_slice_header slice(int slice_type, int nal_ref_idc, int nal_type, F body)
  {
    // Type, reference and IDR rules come from the arguments, so body must write just the fields
    // that these make present.
    BitWriter w;
    w.ue(0);
    w.ue(slice_type);
    w.ue(0);
    body(w);
    w.trailing();
    h264f_bitreader br;
    h264f_bitreader_init(&br, w.bytes.data(), static_cast<int32_t>(w.bytes.size()));
    h264f_slice_header sh = {};
    // Cleared so that the flag tells of this call alone. messages is not cleared, hence the tests
    // look at back() or empty it themselves.
    report.error_seen = 0;
    h264f_parse_slice_header(&br, nal_ref_idc, nal_type, sps, pps, &sh, &report);
    return sh;
  }
};

TEST_F(Headers, SpsFieldsAndSampleAspectRatio)
{
  ASSERT_EQ(parse_sps(sps_bits(1, 66, true, 14)), 1);
  EXPECT_EQ(sps[1].width_mbs, 22);
  EXPECT_EQ(sps[1].height_mbs, 18);
  EXPECT_EQ(sps[1].num_ref_frames, 3);
  EXPECT_EQ(sps[1].log2_max_frame_num, 4);
  EXPECT_EQ(sps[1].sar_width, 4);
  EXPECT_EQ(sps[1].sar_height, 3);
  EXPECT_EQ(sps[1].crop_right, 0);
  ASSERT_EQ(parse_sps(sps_bits(2, 66, true, 255)), 2);
  EXPECT_EQ(sps[2].sar_width, 10);
  EXPECT_EQ(sps[2].sar_height, 11);
  ASSERT_EQ(parse_sps(sps_bits(3, 66, false)), 3);
  EXPECT_EQ(sps[3].sar_width, 0);
}

TEST_F(Headers, BadOrUnsupportedSpsLeavesTheTableAlone)
{
  ASSERT_EQ(parse_sps(sps_bits(1)), 1);
  const h264f_sps kept = sps[1];
  EXPECT_EQ(parse_sps(sps_bits(33)), -1) << "ids above 31 do not exist";
  EXPECT_EQ(parse_sps(sps_bits(1, 100)), -1) << "High profile";
  BitWriter cut = sps_bits(1);
  // Three bytes of profile, constraints and level leave sixteen bits. The id and the fields up to
  // the picture size take thirteen (3 + 1 + 3 + 5 + 1), so the cut falls inside the width.
  cut.bytes.resize(5);
  EXPECT_EQ(parse_sps(cut), -1) << "truncated";
  EXPECT_EQ(std::memcmp(&sps[1], &kept, sizeof(kept)), 0);
  EXPECT_EQ(parse_sps(sps_bits(4, 77)), 4) << "Main profile obeying Baseline constraints";
}

TEST_F(Headers, PpsIdsAndRanges)
{
  EXPECT_EQ(parse_pps(44), 44);
  EXPECT_EQ(parse_pps(300), -1);
  // 26 + 26 = 52 is one above the highest QP, 51.
  EXPECT_EQ(parse_pps(5, 26), -1) << "pic_init_qp 52";
  EXPECT_EQ(pps[44].pic_init_qp, 26);
}

TEST_F(Headers, SliceHeaderCases)
{
  ASSERT_EQ(parse_sps(sps_bits(0)), 0);
  ASSERT_EQ(parse_pps(0, 0, true, 2), 0);
  // frame_num takes four bits because the SPS has log2_max_frame_num 4. Without an override the
  // two references of the PPS stand. Deblocking offsets are coded halved: -3 becomes -6 and 6
  // becomes 12.
  auto p_slice_default = [](BitWriter &w) {
    w.put(3, 4); // frame_num
    w.put(0, 1); // no override
    w.put(0, 1); // no reordering
    w.put(0, 1); // sliding window
    w.se(2);     // QP 28
    w.ue(0);
    w.se(-3);
    w.se(6);
  };
  h264f_slice_header sh = slice(5, 1, 1, p_slice_default);
  EXPECT_EQ(report.error_seen, 0);
  EXPECT_EQ(sh.is_intra, 0);
  EXPECT_EQ(sh.frame_num, 3);
  EXPECT_EQ(sh.idr_pic_id, -1);
  EXPECT_EQ(sh.num_ref_idx_active, 2);
  EXPECT_EQ(sh.slice_qp, 28);
  EXPECT_EQ(sh.alpha_offset, -6);
  EXPECT_EQ(sh.beta_offset, 12);

  sh = slice(0, 1, 1, [](BitWriter &w) {
    w.put(3, 4);
    w.put(1, 1);
    w.ue(0); // override: one reference
    w.put(1, 1);
    // Fifteen commands fill entries 0 to 14, and the end mark lands in entry 15, the last one
    // checked below.
    for (int i = 0; i < 15; i++) {
      w.ue(0);
      w.ue(0);
    }
    w.ue(3);
    w.put(0, 1);
    w.se(0);
    w.ue(1);
  });
  EXPECT_EQ(report.error_seen, 0) << "fifteen commands and the end mark";
  EXPECT_EQ(sh.num_ref_idx_active, 1);
  EXPECT_EQ(sh.reorder[15].idc, 3);

  // One command more than above: sixteen before the end mark are refused.
  slice(0, 1, 1, [](BitWriter &w) {
    w.put(3, 4);
    w.put(0, 1);
    w.put(1, 1);
    for (int i = 0; i < 16; i++) {
      w.ue(0);
      w.ue(0);
    }
    w.ue(3);
  });
  EXPECT_EQ(messages.back(), "RUX_H264_DPB_INVALID_RPLR");

  // NAL type 5 is an IDR slice: idr_pic_id follows frame_num, and the marking is two flags in
  // place of the sliding window bit.
  sh = slice(7, 3, 5, [](BitWriter &w) {
    w.put(0, 4);
    w.ue(9); // idr_pic_id
    w.put(0, 1);
    w.put(1, 1); // long-term
    w.se(0);
    w.ue(1);
  });
  EXPECT_EQ(report.error_seen, 0);
  EXPECT_EQ(sh.is_intra, 1);
  EXPECT_EQ(sh.idr_pic_id, 9);
  EXPECT_EQ(sh.long_term_reference_flag, 1);

  slice(2, 1, 1, [](BitWriter &w) {
    w.put(0, 4);
    w.put(0, 1);
    w.se(26); // QP 52
    w.ue(0);
  });
  EXPECT_EQ(messages.back(), "RUX_H264_INVALID_QP");

  slice(2, 1, 1, [](BitWriter &w) {
    w.put(0, 4);
    w.put(0, 1);
    w.se(0);
    w.ue(0);
    w.se(7); // slice_alpha_c0_offset_div2 beyond 6
    w.se(0);
  });
  EXPECT_EQ(report.error_seen, 1) << "deblocking offsets are range-checked";

  // Types 1 and 6 are B, 3 is SP and 4 is SI. The body stops after frame_num because the type
  // alone must cause the refusal.
  for (int type : {1, 6, 3, 4}) {
    slice(type, 1, 1, [](BitWriter &w) { w.put(0, 4); });
    EXPECT_EQ(messages.back(), "RUX_H264_UNSUPPORTED_NALU_TYPE") << "slice_type " << type;
  }

  slice(5, 1, 1, [](BitWriter &w) {
    w.put(3, 4);
    w.put(1, 1);
    w.ue(32); // 33 active references
  });
  EXPECT_EQ(messages.back(), "RUX_H264_INVALID_REFERENCE_FRAME");
}

TEST_F(Headers, SliceNamingMissingSets)
{
  // Both tables start zeroed, so id 0 names nothing. Once PPS 0 is parsed, the same slice fails
  // one step later, at the SPS it refers to.
  slice(2, 1, 1, [](BitWriter &) {});
  EXPECT_EQ(messages.back(), "RUX_H264_INVALID_PPS_REFERENCED");
  ASSERT_EQ(parse_pps(0), 0);
  slice(2, 1, 1, [](BitWriter &) {});
  EXPECT_EQ(messages.back(), "RUX_H264_INVALID_SPS_REFERENCED");
}

// With three reference frames the long-term indices are 0..2 and MaxLongTermFrameIdx + 1 is at
// most 3: a slice naming more was coded with other parameter sets than the ones in hand.
TEST_F(Headers, LongTermIndicesBeyondTheSequenceNameOtherSets)
{
  ASSERT_EQ(parse_sps(sps_bits(0)), 0);
  ASSERT_EQ(parse_pps(0), 0);
  struct Case {
    int reorder_lt; // idc 2 with this long_term_pic_num, or -1
    h264f_mmco op;  // op 0: none
    bool refused;
  };
  // Accepted and refused cases differ by one. Index 2 passes and 3 fails for reordering and for
  // ops 2, 3 and 6; op 4 carries a count, so 3 passes and 4 fails. For op 3 the index is the
  // second value.
  const Case cases[] = {
      {2, {0, 0, 0}, false}, {3, {0, 0, 0}, true},  {-1, {6, 2, 0}, false},
      {-1, {6, 3, 0}, true}, {-1, {4, 3, 0}, false}, {-1, {4, 4, 0}, true},
      {-1, {3, 0, 2}, false}, {-1, {3, 0, 3}, true}, {-1, {2, 2, 0}, false},
      {-1, {2, 3, 0}, true},
  };
  for (const Case &c : cases) {
    // Emptied for each case, since the whole list is compared: an accepted case must report
    // nothing, a refused one exactly one name.
    messages.clear();
    slice(5, 1, 1, [&](BitWriter &w) {
      w.put(3, 4);
      w.put(0, 1);
      w.put(c.reorder_lt >= 0, 1);
      if (c.reorder_lt >= 0) {
        w.ue(2);
        w.ue(c.reorder_lt);
        w.ue(3);
      }
      w.put(c.op.op != 0, 1);
      if (c.op.op != 0) {
        w.ue(c.op.op);
        w.ue(c.op.value1);
        if (c.op.op == 3)
          w.ue(c.op.value2);
        w.ue(0);
      }
      w.se(0);
      w.ue(1);
    });
    const std::vector<std::string> expected =
        c.refused ? std::vector<std::string>{"RUX_H264_INVALID_SPS_REFERENCED"}
                  : std::vector<std::string>{};
    EXPECT_EQ(messages, expected) << "reorder " << c.reorder_lt << " op " << c.op.op << " "
                                  << c.op.value1 << " " << c.op.value2;
  }
}

} // namespace
