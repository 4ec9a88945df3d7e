/*
 * Exercises the H.264 decoded picture buffer through its C interface, without decoding real
 * pictures. The fixture marks pictures by frame number and reads back the reference list as plain
 * integers, so a test states the expected order directly. Both helpers first recompute the wrapped
 * picture numbers for the current frame, because marking and list building work relative to it.
 * Error reports land in a vector of strings that tests clear before the step they examine.
 * GoogleTest builds a fresh fixture for every test, so no buffer state carries over.
 */
#include "h264f_dpb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

int32_t count_reports(void *context, int32_t, const char *, int32_t, const char *message)
{
  static_cast<std::vector<std::string> *>(context)->push_back(message);
  return 0;
}

class Dpb : public ::testing::Test
{
protected:
  H264fDpb dpb = {};
  std::vector<std::string> messages;
  H264fErrorReport report = {0, count_reports, &messages};
  // An operation of 0 ends a marking list, so this one holds no commands.
  const h264f_mmco none[1] = {{0, 0, 0}};

  void init(int num_ref_frames, int max_frame_num = 16)
  {
    // The limits must be set before init, which refuses a picture size beyond them.
    dpb.max_width = 64;
    dpb.max_height = 64;
    // A fatal assertion in a helper leaves only the helper; the calling test would carry on.
    ASSERT_EQ(h264f_com_dpb_init(&dpb, num_ref_frames, 64, 64, max_frame_num, &report), 1);
  }
  // Decodes a picture: wrap, list, mark.
  int mark(int frame_num, bool idr = false, const h264f_mmco *mmco = nullptr, bool ref = true,
           bool long_term = false)
  {
    h264f_com_dpb_wrap_frame_num(&dpb, frame_num);
    // Marking takes the frame number by pointer and may rewrite it, as operation 5 does. The copy
    // hides that from callers.
    int32_t fn = frame_num;
    return h264f_com_dpb_mark_picture(&dpb, &fn, ref, idr, long_term, mmco != nullptr,
                                      mmco ? mmco : none);
  }
  // Long-term entries come back as 1000 plus their number, so index 2 reads 1002 and cannot be
  // confused with a short-term one. A failed build gives the single value -999.
  std::vector<int> list(int frame_num, int active = 16, const h264f_reorder_cmd *cmds = nullptr)
  {
    h264f_com_dpb_wrap_frame_num(&dpb, frame_num);
    H264fFrameStore *out[H264F_MAX_REF_LIST] = {};
    // Command 3 ends a reordering list.
    const h264f_reorder_cmd end[1] = {{3, 0}};
    const int n = h264f_com_dpb_build_ref_list(&dpb, cmds != nullptr, cmds ? cmds : end, frame_num,
                                               active, out, nullptr);
    std::vector<int> nums;
    if (n < 0)
      return {-999};
    // Stops at the first empty entry, since the returned length may exceed the references held.
    for (int i = 0; i < n && out[i]; i++)
      nums.push_back(out[i]->is_long_term ? 1000 + out[i]->pic_num : out[i]->pic_num);
    return nums;
  }
};

TEST_F(Dpb, SlidingWindowKeepsTheNewestFrames)
{
  init(3);
  mark(0, true);
  for (int fn = 1; fn <= 3; fn++)
    mark(fn);
  EXPECT_EQ(list(4), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(dpb.num_refs, 3);
}

TEST_F(Dpb, PictureNumbersWrapWithFrameNum)
{
  init(3, 16);
  mark(0, true);
  for (int fn = 13; fn <= 15; fn++)
    mark(fn);
  // With frame numbers modulo 16, 13 to 15 lie ahead of current frame 0, so they count as earlier:
  // 15 - 16 = -1, down to 13 - 16 = -3.
  EXPECT_EQ(list(0), (std::vector<int>{-1, -2, -3}));
  mark(0);
  EXPECT_EQ(list(1), (std::vector<int>{0, -1, -2}));
}

TEST_F(Dpb, LongTermFramesFollowShortTermByIndex)
{
  init(4);
  const h264f_mmco to_long[2] = {{6, 2, 0}, {0, 0, 0}};
  mark(0, true, nullptr, true, true); // long-term index 0
  mark(1, false, to_long);            // long-term index 2
  mark(2);
  mark(3);
  EXPECT_EQ(list(4), (std::vector<int>{3, 2, 1000, 1002}));
}

TEST_F(Dpb, ReorderingMovesTheNamedPictureFirst)
{
  init(4);
  mark(1, true);
  mark(2);
  mark(3);
  mark(4);
  const h264f_reorder_cmd cmds[2] = {{0, 1}, {3, 0}}; // pred 5 - 2 = 3
  EXPECT_EQ(list(5, 3, cmds), (std::vector<int>{3, 4, 2}));
  // Command 2 names a long-term index, and no long-term picture exists here.
  const h264f_reorder_cmd missing[2] = {{2, 5}, {3, 0}};
  messages.clear();
  EXPECT_EQ(list(5, 3, missing), (std::vector<int>{-999}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "RUX_H264_DPB_INVALID_LONG_TERM_FRAME_INDEX");
  EXPECT_EQ(report.error_seen, 0) << "a reordering failure is a warning";
}

TEST_F(Dpb, ReorderingAcrossTheFrameNumWrap)
{
  init(4, 16);
  mark(14, true);
  mark(15);
  mark(0);
  // From frame_num 1: idc 0 with value 1 names picNum -1 (frame 15).
  const h264f_reorder_cmd cmds[2] = {{0, 1}, {3, 0}};
  EXPECT_EQ(list(1, 3, cmds), (std::vector<int>{-1, 0, -2}));
}

TEST_F(Dpb, MemoryManagementOperations)
{
  init(4);
  mark(0, true);
  mark(1);
  mark(2);
  // Operations 1 and 3 store the distance minus one: from frame 3, 3 - (1 + 1) = 1 and 3 - (0 + 1)
  // = 2.
  const h264f_mmco ops[4] = {{1, 1, 0}, {3, 0, 1}, {0, 0, 0}}; // drop 1; frame 2 -> long 1
  mark(3, false, ops);
  // Frame 3 was just marked; frame 0 is short-term; frame 2 is long-term index 1.
  EXPECT_EQ(list(4), (std::vector<int>{3, 0, 1001}));
  // Operation 4 carries the highest allowed index plus one, so 1 leaves only index 0.
  const h264f_mmco cut[2] = {{4, 1, 0}, {0, 0, 0}}; // no index 1 any more
  mark(4, false, cut);
  EXPECT_EQ(list(5), (std::vector<int>{4, 3, 0}));
  EXPECT_EQ(dpb.max_long_term_idx_plus1, 1);
}

TEST_F(Dpb, MemoryManagementOperation5LeavesOnlyItself)
{
  init(4);
  mark(0, true);
  mark(1);
  const h264f_mmco reset[2] = {{5, 0, 0}, {0, 0, 0}};
  // Called without the helper, so the rewritten frame number can be checked.
  h264f_com_dpb_wrap_frame_num(&dpb, 2);
  int32_t fn = 2;
  ASSERT_EQ(h264f_com_dpb_mark_picture(&dpb, &fn, 1, 0, 0, 1, reset), 1);
  EXPECT_EQ(fn, 0);
  EXPECT_EQ(dpb.last_frame_num, 0);
  EXPECT_EQ(dpb.num_refs, 1);
  EXPECT_EQ(list(1), (std::vector<int>{0}));
}

TEST_F(Dpb, NonReferencePicturesReuseTheirStore)
{
  init(2);
  mark(0, true);
  // The store set up for the next picture; a non-reference picture leaves it free for reuse.
  const int store = dpb.current;
  mark(1, false, nullptr, false);
  EXPECT_EQ(dpb.current, store);
  EXPECT_EQ(dpb.num_refs, 1);
}

TEST_F(Dpb, NoFreeStoreNeverOverwritesAReference)
{
  init(0);
  ASSERT_EQ(dpb.max_index, 0);
  messages.clear();
  EXPECT_EQ(mark(0, true), 0);
  EXPECT_EQ(report.error_seen, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "RUX_H264_DPB_INTERNAL_ERROR");
  EXPECT_EQ(dpb.stores[dpb.current].is_reference, 0)
      << "the next picture must not be decoded into a live reference";
}

TEST_F(Dpb, AllStoresLongTermGivesTheNewPictureNoStoreOfALiveReference)
{
  init(2);
  mark(0, true, nullptr, true, true);
  const h264f_mmco lt1[2] = {{6, 1, 0}, {0, 0, 0}};
  const h264f_mmco lt2[2] = {{6, 2, 0}, {0, 0, 0}};
  ASSERT_EQ(mark(1, false, lt1), 1);
  messages.clear();
  // Indices 0 and 1 fill both places, and assigning index 2 displaces neither, so marking fails
  // and the two references survive.
  EXPECT_EQ(mark(2, false, lt2), 0);
  EXPECT_EQ(report.error_seen, 1);
  EXPECT_EQ(messages.back(), "RUX_H264_DPB_INTERNAL_ERROR");
  EXPECT_EQ(dpb.stores[dpb.current].is_reference, 0);
  EXPECT_EQ(dpb.num_refs, 2);
  EXPECT_EQ(list(3), (std::vector<int>{1000, 1001}));
}

TEST_F(Dpb, NumRefFramesAbove16BehavesAs16)
{
  init(40);
  EXPECT_EQ(dpb.max_index, 16);
}

TEST_F(Dpb, SizeIsCheckedByWidthAndHeight)
{
  // Skips the init helper, which would set the limits to 64x64.
  dpb.max_width = 1280;
  dpb.max_height = 720;
  EXPECT_EQ(h264f_com_dpb_init(&dpb, 1, 1280, 720, 16, &report), 1);
  EXPECT_EQ(h264f_com_dpb_init(&dpb, 1, 720, 1280, 16, &report), 0)
      << "same area, but the frame stores would not hold it";
  EXPECT_EQ(h264f_com_dpb_init(&dpb, 1, 1296, 720, 16, &report), 0);
  EXPECT_EQ(messages.back(), "RUX_H264_UNSUPPORTED_RESOLUTION");
}

} // namespace
