/*
 * Follows the present and intact flags that a status record keeps for each frame store, through
 * frame_num gaps, invalidation and repeated marking commands. The fixture calls init first, which
 * attaches the records to the buffer; decoded then takes a picture through status, frame_num
 * wrapping and marking in that order. The tests read the records back through the stores' user
 * pointers and collect acknowledgements in a vector by callback.
 */
#include "h264f_refstatus.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

class RefStatus : public ::testing::Test
{
protected:
  H264fDpb dpb = {};
  h264f_ref_status status[H264F_MAX_STORES];
  H264fErrorReport report = {};
  const h264f_mmco none[1] = {{0, 0, 0}};

  void init(int refs, int max_frame_num = 16)
  {
    dpb.max_width = dpb.max_height = 64;
    // A failed ASSERT leaves just this helper; the test that called it goes on.
    ASSERT_EQ(h264f_com_dpb_init(&dpb, refs, 64, 64, max_frame_num, &report), 1);
    h264f_dpb_attach_status(&dpb, status);
  }
  // Stands for a picture received whole. Its status is set before marking turns the current store
  // into a reference.
  void decoded(int frame_num, bool idr = false)
  {
    h264f_dpb_set_picture_status(&dpb, frame_num, 1, 1);
    h264f_com_dpb_wrap_frame_num(&dpb, frame_num);
    int32_t fn = frame_num;
    h264f_com_dpb_mark_picture(&dpb, &fn, 1, idr, 0, 0, none);
  }
  // Searches the short-term references by the number in their status record. Null means that the
  // frame has left the buffer or has become long-term.
  const h264f_ref_status *of(int frame_num)
  {
    for (int i = 0; i <= dpb.max_index; i++)
      if (dpb.stores[i].is_reference && !dpb.stores[i].is_long_term &&
          static_cast<h264f_ref_status *>(dpb.stores[i].user)->frame_num == frame_num)
        return static_cast<h264f_ref_status *>(dpb.stores[i].user);
    return nullptr;
  }
  // Builds the default order, as the first command is already the end mark. The indices given
  // later to h264f_dpb_ref_usable and h264f_dpb_ref_intact refer to this list.
  int list(int frame_num)
  {
    H264fFrameStore *out[H264F_MAX_REF_LIST];
    const h264f_reorder_cmd end[1] = {{3, 0}};
    h264f_com_dpb_wrap_frame_num(&dpb, frame_num);
    return h264f_com_dpb_build_ref_list(&dpb, 0, end, frame_num, 4, out, nullptr);
  }
};

TEST_F(RefStatus, GapFramesAreNeitherPresentNorIntact)
{
  init(4);
  decoded(0, true);
  for (int fn = 1; fn <= 3; fn++)
    decoded(fn);
  // Frames 4 and 5 lie between 3 and 6. With four references they push out 0 and 1, leaving 5, 4,
  // 3, 2 in list order.
  h264f_dpb_fill_frame_num_gap(&dpb, 3, 6);
  ASSERT_NE(of(4), nullptr);
  ASSERT_NE(of(5), nullptr);
  EXPECT_EQ(of(4)->present, 0);
  EXPECT_EQ(of(5)->intact, 0);
  EXPECT_EQ(of(3)->present, 1);
  EXPECT_EQ(dpb.num_refs, 4);
  // Index 0 is frame 5, inserted for the gap: refused; index 2 is frame 3.
  list(6);
  EXPECT_EQ(h264f_dpb_ref_usable(&dpb, 0), 0);
  EXPECT_EQ(h264f_dpb_ref_usable(&dpb, 2), 1);
  EXPECT_EQ(h264f_dpb_ref_usable(&dpb, 4), 0) << "beyond the list";
  EXPECT_EQ(h264f_dpb_ref_usable(&dpb, -1), 0);
  EXPECT_EQ(h264f_dpb_ref_intact(&dpb, 2), 1);
  EXPECT_EQ(h264f_dpb_ref_intact(&dpb, 1), 0);
}

TEST_F(RefStatus, GapAcrossTheWrapInsertsOnlyTheMissingNumbers)
{
  init(4, 16);
  decoded(14, true);
  decoded(15);
  // With 16 frame numbers, 15 is followed by 0, so 0 is the single number missing before 1. The
  // buffer then holds 14, 15 and 0.
  h264f_dpb_fill_frame_num_gap(&dpb, 15, 1);
  ASSERT_NE(of(0), nullptr);
  EXPECT_EQ(of(0)->present, 0);
  EXPECT_EQ(dpb.num_refs, 3);
}

TEST_F(RefStatus, LongGapKeepsOnlyTheNewestNumbers)
{
  init(2, 1 << 16);
  decoded(0, true);
  // 59999 numbers are missing but two references fit, so 59998 and 59999 remain and the IDR
  // picture is gone.
  h264f_dpb_fill_frame_num_gap(&dpb, 0, 60000);
  EXPECT_EQ(dpb.num_refs, 2);
  EXPECT_NE(of(59999), nullptr);
  EXPECT_NE(of(59998), nullptr);
  EXPECT_EQ(of(0), nullptr);
}

TEST_F(RefStatus, InvalidatingShortTermSparesLongTerm)
{
  init(3);
  decoded(0, true);
  decoded(1);
  H264fFrameStore *lt = h264f_com_dpb_find_reference(&dpb, 0, 0);
  ASSERT_NE(lt, nullptr);
  h264f_com_dpb_set_long_term(&dpb, lt, 0);
  h264f_dpb_invalidate_short_term(&dpb);
  EXPECT_EQ(static_cast<h264f_ref_status *>(lt->user)->intact, 1);
  EXPECT_EQ(of(1)->intact, 0);
}

// Repeated markings are acknowledged only for a picture decoded whole: an IDR picture or a
// long-term picture that was concealed is answered with a negative acknowledgement, as it was
// when it completed.
TEST_F(RefStatus, RepetitionsAcknowledgeOnlyIntactPictures)
{
  std::vector<std::pair<uint32_t, int>> acks;
  H264fDecoderCallbacks cb = {};
  cb.context = &acks;
  cb.reference_ack_cb = [](void *c, uint32_t f, int32_t ok) {
    static_cast<std::vector<std::pair<uint32_t, int>> *>(c)->emplace_back(f, ok);
  };
  // The order matters: the concealed IDR comes last and stays in the buffer for the checks after
  // the loop.
  for (int complete : {1, 0}) {
    SCOPED_TRACE(complete ? "IDR decoded whole" : "IDR concealed");
    init(2);
    h264f_dpb_set_picture_status(&dpb, 0, complete, 1);
    int32_t fn = 0;
    h264f_com_dpb_mark_picture(&dpb, &fn, 1, 1, 1, 0, none);
    acks.clear();
    h264f_apply_marking_repetition(&dpb, 0, 1, 1, 0, none, &cb);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], std::make_pair(0u, complete));
  }
  // Op 6 with index 0 names the same concealed picture by another route, and the answer is again
  // negative.
  const h264f_mmco op6[2] = {{6, 0, 0}, {0, 0, 0}};
  h264f_apply_marking_repetition(&dpb, 0, 0, 0, 1, op6, &cb);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1], std::make_pair(0u, 0));
  H264fFrameStore *lt = h264f_com_dpb_find_reference(&dpb, 0, 1);
  ASSERT_NE(lt, nullptr);
  EXPECT_EQ(static_cast<h264f_ref_status *>(lt->user)->present, 0);
  // An IDR repetition without long_term_reference_flag gives no answer.
  h264f_apply_marking_repetition(&dpb, 0, 1, 0, 0, none, &cb);
  EXPECT_EQ(acks.size(), 2u);
}

// The sender re-marked long-term index 0 with picture 3, which was lost: picture 4 was decoded
// from the decoder's own index 0, frame 0, and made long-term index 1. The repeated marking of 3
// tells: 4 loses its in-sync state and is reported lost; the frames before 3 keep theirs. The
// same marking repeated again, after a good picture 5, changes nothing more.
TEST_F(RefStatus, StaleLongTermIndexTakesSyncFromThePicturesDecodedSince)
{
  init(4);
  const h264f_mmco lt0[2] = {{6, 0, 0}, {0, 0, 0}}, lt1[2] = {{6, 1, 0}, {0, 0, 0}};
  // The IDR picture becomes long-term through its flag, later pictures through their op 6 command,
  // hence idr, idr, !idr.
  auto decoded_as = [&](int frame_num, bool idr, const h264f_mmco *ops) {
    h264f_dpb_set_picture_status(&dpb, frame_num, 1, 1);
    h264f_com_dpb_wrap_frame_num(&dpb, frame_num);
    int32_t fn = frame_num;
    h264f_com_dpb_mark_picture(&dpb, &fn, 1, idr, idr, !idr, ops);
  };
  decoded_as(0, true, lt0);
  decoded(1);
  decoded(2);
  // Number 3 is left out on purpose; it is the lost picture.
  decoded_as(4, false, lt1);
  std::vector<std::pair<uint32_t, int>> acks;
  H264fDecoderCallbacks cb = {};
  cb.context = &acks;
  cb.reference_ack_cb = [](void *c, uint32_t f, int32_t ok) {
    static_cast<std::vector<std::pair<uint32_t, int>> *>(c)->emplace_back(f, ok);
  };
  // Hides the fixture's array of the same name. It finds long-term pictures by index, which of()
  // leaves out.
  auto status = [&](int idx, int is_long_term) {
    H264fFrameStore *s = h264f_com_dpb_find_reference(&dpb, idx, is_long_term);
    return s ? static_cast<h264f_ref_status *>(s->user) : nullptr;
  };
  h264f_apply_marking_repetition(&dpb, 3, 0, 0, 1, lt0, &cb);
  const std::vector<std::pair<uint32_t, int>> first = {{4, 0}, {3, 0}};
  EXPECT_EQ(acks, first);
  EXPECT_EQ(status(0, 1)->present, 0);
  EXPECT_EQ(status(1, 1)->intact, 0);
  EXPECT_EQ(of(1)->intact, 1);
  EXPECT_EQ(of(2)->intact, 1);

  // Picture 5 comes after the first repetition was dealt with, so the second one must answer for 3
  // alone and leave 5 intact.
  decoded(5);
  acks.clear();
  h264f_apply_marking_repetition(&dpb, 3, 0, 0, 1, lt0, &cb);
  const std::vector<std::pair<uint32_t, int>> again = {{3, 0}};
  EXPECT_EQ(acks, again);
  EXPECT_EQ(of(5)->intact, 1);
}

} // namespace
