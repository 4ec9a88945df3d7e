/*
 * Tracks which decoded frames are kept as references, orders them into a slice's reference list
 * and chooses the store the next picture is decoded into. Init lays the planes out in one memory
 * block; the list builder then reads the marks, and h264f_com_dpb_mark_picture changes them once a
 * picture is done and moves current and previous on. The pic_num field has two meanings: a frame
 * number for short-term references, an index for long-term ones. Sorting and lookup of short-term
 * pictures expect h264f_com_dpb_wrap_frame_num to have been run for the current frame number
 * first.
 */
#include "h264f_dpb.h"

#include <cstring>

namespace
{

// A store that is not a reference is left alone, so num_refs drops once per store however often it
// is released. The counters are tested before the decrement because they are unsigned bytes and
// would wrap from 0 to 255.
void unmark(H264fDpb *dpb, H264fFrameStore *s)
{
  if (!s->is_reference)
    return;
  if (s->is_long_term && dpb->num_long_term > 0)
    dpb->num_long_term--;
  if (dpb->num_refs > 0)
    dpb->num_refs--;
  s->is_reference = 0;
  s->is_long_term = 0;
}

// The scan includes max_index itself, so num_ref_frames + 1 stores take part. 255 means none is
// free; an except of -1 matches no store.
int first_free_store(const H264fDpb *dpb, int except)
{
  for (int i = 0; i <= dpb->max_index; i++)
    if (!dpb->stores[i].is_reference && i != except)
      return i;
  return 255;
}

} // namespace

// Expects max_width, max_height and frame_memory to be filled in already. A refused size returns 0
// before anything in the buffer is changed.
int h264f_com_dpb_init(H264fDpb *dpb, int num_ref_frames, int width, int height, int max_frame_num,
                       H264fErrorReport *report)
{
  // Width and height each against the limits the memory was obtained for: a size of equal
  // area but other proportions would not fit the frame stores.
  if (width <= 0 || height <= 0 || width > dpb->max_width || height > dpb->max_height) {
    H264F_REPORT(report, RUX_H264_UNSUPPORTED_RESOLUTION, 1);
    return 0;
  }
  // Clamped to 0..16, the last valid index of the 17 stores. With 4 reference frames max_index is
  // 4: stores 0..4 hold four references and the picture being decoded.
  dpb->max_index =
      static_cast<uint8_t>(num_ref_frames < 16 ? (num_ref_frames < 0 ? 0 : num_ref_frames) : 16);
  // Each side grows by 64 samples of padding in total, and 3/2 adds two quarter-size chroma
  // planes. For 176x144, s is 240 * 208 = 49920 and p is 74880, with Cb at offset 49920 and Cr at
  // 62400 of the store.
  const size_t s = static_cast<size_t>(width + 64) * static_cast<size_t>(height + 64);
  const size_t p = s * 3 / 2;
  for (int i = 0; i < H264F_MAX_STORES; i++) {
    H264fFrameStore &st = dpb->stores[i];
    // Without frame memory the planes stay null instead of becoming small offsets from null.
    uint8_t *base = dpb->frame_memory ? dpb->frame_memory + i * p : nullptr;
    st.picture.y = base;
    st.picture.cb = base ? base + s : nullptr;
    st.picture.cr = base ? base + s + s / 4 : nullptr;
    st.picture.width = width + 64;
    st.picture.height = height + 64;
    st.picture.stride = width + 64;
    st.picture.chroma_width = (width + 64) / 2;
    st.picture.chroma_height = (height + 64) / 2;
    st.picture.chroma_stride = (width + 64) / 2;
    st.is_reference = 0;
    st.is_long_term = 0;
    st.pic_num = 0;
  }
  std::memset(dpb->ref_list, 0, sizeof(dpb->ref_list));
  dpb->num_refs = 0;
  dpb->max_long_term_idx_plus1 = 0;
  dpb->num_long_term = 0;
  dpb->current = 0;
  // 255 marks that no picture has been finished yet; h264f_com_dpb_get_previous_picture tests for
  // it.
  dpb->previous = 255;
  dpb->last_frame_num = 0;
  dpb->max_frame_num = max_frame_num;
  dpb->error_report = report;
  return 1;
}

void h264f_com_dpb_get_current_picture(const H264fDpb *dpb, H264fPicture *out)
{
  *out = dpb->stores[dpb->current].picture;
}

// Returns 0 and leaves out untouched until a first picture has been marked.
int h264f_com_dpb_get_previous_picture(const H264fDpb *dpb, H264fPicture *out)
{
  if (dpb->previous == 255)
    return 0;
  *out = dpb->stores[dpb->previous].picture;
  return 1;
}

// Turns a padded picture description into one of the visible area. The strides stay as they are,
// so stepping down a row still crosses the padding. Apply it once to a description: a second call
// would move the pointers and shrink the sizes again.
void h264f_com_dpb_picture_skip_padding(H264fPicture *pic)
{
  pic->y += H264F_LUMA_PAD * pic->stride + H264F_LUMA_PAD;
  pic->cb += H264F_CHROMA_PAD * pic->chroma_stride + H264F_CHROMA_PAD;
  pic->cr += H264F_CHROMA_PAD * pic->chroma_stride + H264F_CHROMA_PAD;
  pic->width -= 64;
  pic->height -= 64;
  pic->chroma_width -= 32;
  pic->chroma_height -= 32;
}

int h264f_com_dpb_build_ref_list(H264fDpb *dpb, int reordering_flag, const h264f_reorder_cmd *cmds,
                                 int frame_num, int num_active, H264fFrameStore **out,
                                 void **out_users)
{
  // The count is clamped to 1..32 and the clamped value is what gets returned, so a request for 0
  // entries yields 1. The array at out needs room for that many.
  if (num_active < 1)
    num_active = 1;
  if (num_active > H264F_MAX_REF_LIST)
    num_active = H264F_MAX_REF_LIST;
  // One slot more than the longest list: an insertion pushes the last entry into it, where the
  // duplicate removal can still see it.
  H264fFrameStore *list[H264F_MAX_REF_LIST + 1] = {};
  int result = num_active;
  // More references than max_index allows means the counts are inconsistent; the list then comes
  // out all null with result -1.
  if (dpb->max_index < dpb->num_refs) {
    result = -1;
  } else {
    int n = 0;
    // Short-term references by descending picture number, stable in store order.
    for (int i = 0; i <= dpb->max_index; i++) {
      H264fFrameStore *s = &dpb->stores[i];
      if (!s->is_reference || s->is_long_term)
        continue;
      // Insertion sort: stores numbered 5, 7, 6 give 5, then 7 5, then 7 6 5.
      int k = n++;
      while (k > 0 && list[k - 1]->pic_num < s->pic_num) {
        list[k] = list[k - 1];
        k--;
      }
      list[k] = s;
    }
    const int short_count = n;
    for (int i = 0; i <= dpb->max_index; i++) {
      H264fFrameStore *s = &dpb->stores[i];
      if (!s->is_reference || !s->is_long_term)
        continue;
      // Long-term pictures follow in ascending index. Stopping at short_count keeps them from
      // moving in among the short-term ones.
      int k = n++;
      while (k > short_count && list[k - 1]->pic_num > s->pic_num) {
        list[k] = list[k - 1];
        k--;
      }
      list[k] = s;
    }
    for (int i = num_active; i <= H264F_MAX_REF_LIST; i++)
      list[i] = nullptr;

    if (reordering_flag) {
      // The prediction carries over from one short-term command to the next, so their differences
      // add up; long-term commands leave it alone.
      int pred = frame_num;
      int ref_idx = 0;
      const int max = dpb->max_frame_num;
      // The index is tested before cmds[c] is read, so a command array without the end mark 3 is
      // read for at most 16 entries.
      for (int c = 0; c < H264F_MAX_COMMANDS + 1 && cmds[c].idc != 3 && ref_idx < num_active; c++) {
        H264fFrameStore *pic = nullptr;
        bool long_term = false;
        int target = 0;
        if (cmds[c].idc == 0 || cmds[c].idc == 1) {
          // The command holds the difference minus one. Keeping it below max means a single
          // addition or subtraction of max brings pred back into 0..max-1.
          if (cmds[c].value < 0 || cmds[c].value >= max) {
            result = -1;
            H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_SHORT_TERM_PICNUM, 0);
            break;
          }
          if (cmds[c].idc == 0) {
            pred -= cmds[c].value + 1;
            if (pred < 0)
              pred += max;
          } else {
            pred += cmds[c].value + 1;
            if (pred >= max)
              pred -= max;
          }
          // Converts to the wrapped numbering of the stores. With frame_num 2, max 16, idc 0 and
          // value 4, pred is 2 - 5 = -3, corrected to 13; as 13 > 2 the target is -3, the number
          // the wrap gave to frame 13.
          target = pred > frame_num ? pred - max : pred;
          pic = h264f_com_dpb_find_reference(dpb, target, 0);
          if (!pic) {
            H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_SHORT_TERM_PICNUM, 0);
            result = -1;
            break;
          }
        } else {
          // An idc other than 0, 1 or 3 ends up here and is looked up as a long-term index.
          long_term = true;
          target = cmds[c].value;
          pic = h264f_com_dpb_find_reference(dpb, target, 1);
          if (!pic) {
            H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_LONG_TERM_FRAME_INDEX, 0);
            result = -1;
            break;
          }
        }
        // Makes room at ref_idx by shifting the rest up, then closes the gap left by the picture's
        // old place. With A B C and C wanted first: A A B C, then C A B C, then C A B and a null.
        for (int k = num_active; k > ref_idx; k--)
          list[k] = list[k - 1];
        list[ref_idx++] = pic;
        int m = ref_idx;
        // m never passes k, so the entries can be compacted in place. Entries before ref_idx are
        // not examined, so a picture named by two commands stays in the list twice.
        for (int k = ref_idx; k <= num_active; k++) {
          H264fFrameStore *e = list[k];
          bool same = e && e->is_long_term == (long_term ? 1 : 0) && e->pic_num == target;
          if (!same)
            list[m++] = e;
        }
        for (; m <= num_active; m++)
          list[m] = nullptr;
      }
    }
  }
  // Written on failure too: after a bad command the caller gets the list as far as it was built,
  // along with -1.
  std::memset(dpb->ref_list, 0, sizeof(dpb->ref_list));
  for (int i = 0; i < num_active; i++) {
    dpb->ref_list[i] = list[i];
    out[i] = list[i];
    if (out_users)
      out_users[i] = list[i] ? list[i]->user : nullptr;
  }
  return result;
}

// Gives frames from before the frame number wrapped negative numbers, so they sort as older. With
// frame_num 2 and max_frame_num 16, 13 becomes -3 and falls below 0..2. Long-term indices are not
// frame numbers and must be skipped.
void h264f_com_dpb_wrap_frame_num(H264fDpb *dpb, int frame_num)
{
  for (int i = 0; i <= dpb->max_index; i++) {
    H264fFrameStore &s = dpb->stores[i];
    if (s.is_reference && !s.is_long_term && s.pic_num > frame_num)
      s.pic_num -= dpb->max_frame_num;
  }
}

// The lowest pic_num is the oldest only while the numbers are wrapped to the current frame. Null
// when no short-term reference exists.
H264fFrameStore *h264f_com_dpb_find_oldest_short_term(H264fDpb *dpb)
{
  H264fFrameStore *best = nullptr;
  for (int i = 0; i <= dpb->max_index; i++) {
    H264fFrameStore *s = &dpb->stores[i];
    if (s->is_reference && !s->is_long_term && (!best || s->pic_num < best->pic_num))
      best = s;
  }
  return best;
}

// The flag selects the number space: a short-term picture 3 and a long-term picture 3 can exist
// together.
H264fFrameStore *h264f_com_dpb_find_reference(H264fDpb *dpb, int pic_num, int is_long_term)
{
  for (int i = 0; i <= dpb->max_index; i++) {
    H264fFrameStore *s = &dpb->stores[i];
    if (s->is_reference && s->is_long_term == (is_long_term ? 1 : 0) && s->pic_num == pic_num)
      return s;
  }
  return nullptr;
}

// The frame number is overwritten by the index, so the picture can no longer be found as
// short-term. num_refs is unchanged since it remains a reference. Another store already holding
// idx has to be released first; this function does not check.
void h264f_com_dpb_set_long_term(H264fDpb *dpb, H264fFrameStore *store, int idx)
{
  if (!store->is_long_term)
    dpb->num_long_term++;
  store->is_long_term = 1;
  store->pic_num = idx;
  if (idx >= dpb->max_long_term_idx_plus1)
    dpb->max_long_term_idx_plus1 = static_cast<uint8_t>(idx + 1);
}

// Returns 0 when nobody holds the index. Whether that is an error is up to the caller: operation 2
// reports it, operations 3 and 6 ignore it.
int h264f_com_dpb_unmark_long_term(H264fDpb *dpb, int idx)
{
  H264fFrameStore *s = h264f_com_dpb_find_reference(dpb, idx, 1);
  if (!s)
    return 0;
  unmark(dpb, s);
  return 1;
}

int h264f_com_dpb_unmark_short_term(H264fDpb *dpb, int pic_num)
{
  H264fFrameStore *s = h264f_com_dpb_find_reference(dpb, pic_num, 0);
  if (!s)
    return 0;
  unmark(dpb, s);
  return 1;
}

// Returns 1 with current moved to the store for the next picture, or 0 with current unchanged.
// frame_num is also an output: operation 5 sets it to 0.
int h264f_com_dpb_mark_picture(H264fDpb *dpb, int32_t *frame_num, int is_reference, int is_idr,
                               int long_term_reference_flag, int adaptive, const h264f_mmco *mmco)
{
  const int a = dpb->current;
  H264fFrameStore *cur = &dpb->stores[a];
  int next = 255;
  if (is_idr) {
    for (int i = 0; i <= dpb->max_index; i++) {
      dpb->stores[i].is_reference = 0;
      dpb->stores[i].is_long_term = 0;
      dpb->stores[i].pic_num = 0;
    }
    // The loop above cleared the marks directly without unmark, so the counters are set here
    // outright rather than adjusted.
    dpb->num_refs = 1;
    dpb->max_long_term_idx_plus1 = 0;
    cur->is_reference = 1;
    if (long_term_reference_flag) {
      cur->is_long_term = 1;
      cur->pic_num = 0;
      dpb->max_long_term_idx_plus1 = 1;
      dpb->num_long_term = 1;
    } else {
      cur->pic_num = *frame_num;
      dpb->num_long_term = 0;
    }
    next = first_free_store(dpb, -1);
  } else if (is_reference) {
    // Not yet a reference while the operations run, so none of them can name it.
    cur->is_reference = 0;
    cur->is_long_term = 0;
    cur->pic_num = *frame_num;
    bool current_long_term = false;
    int current_lt_idx = 0;
    bool reset = false;
    if (adaptive) {
      for (int k = 0; k < H264F_MAX_COMMANDS && mmco[k].op != 0; k++) {
        const h264f_mmco &m = mmco[k];
        // value1 is a difference minus one: at frame_num 7, value1 2 names picture 4. A negative
        // result matches a wrapped number. Operations 1 and 3 use it.
        const int pic_num_x = *frame_num - (m.value1 + 1);
        switch (m.op) {
        case 1:
          if (!h264f_com_dpb_unmark_short_term(dpb, pic_num_x))
            H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_SHORT_TERM_PICNUM, 0);
          break;
        case 2:
          if (!h264f_com_dpb_unmark_long_term(dpb, m.value1))
            H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_LONG_TERM_FRAME_INDEX, 0);
          break;
        case 3: {
          // Looked up before the index is freed, so a missing picture leaves the index with its
          // present holder.
          H264fFrameStore *s = h264f_com_dpb_find_reference(dpb, pic_num_x, 0);
          if (!s) {
            H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_SHORT_TERM_PICNUM, 0);
            break;
          }
          h264f_com_dpb_unmark_long_term(dpb, m.value2);
          // An index given to the current picture by operation 6 exists just in these locals until
          // the loop ends, so later operations must cancel it here; the store scans cannot see it.
          if (current_long_term && current_lt_idx == m.value2)
            current_long_term = false;
          h264f_com_dpb_set_long_term(dpb, s, m.value2);
          break;
        }
        case 4:
          // value1 is the number of indices that stay valid: 2 keeps indices 0 and 1, 0 releases
          // every long-term picture.
          for (int i = 0; i <= dpb->max_index; i++) {
            H264fFrameStore *s = &dpb->stores[i];
            if (s->is_reference && s->is_long_term && s->pic_num >= m.value1)
              unmark(dpb, s);
          }
          if (current_long_term && current_lt_idx >= m.value1)
            current_long_term = false;
          dpb->max_long_term_idx_plus1 = static_cast<uint8_t>(m.value1);
          break;
        case 5:
          for (int i = 0; i <= dpb->max_index; i++) {
            dpb->stores[i].is_reference = 0;
            dpb->stores[i].is_long_term = 0;
          }
          dpb->num_refs = 0;
          dpb->num_long_term = 0;
          dpb->max_long_term_idx_plus1 = 0;
          current_long_term = false;
          // The number is zeroed after the loop, so operations that follow still count from the
          // old frame_num.
          reset = true;
          break;
        case 6:
          // Frees the index from an earlier holder, as two stores with one index could not be told
          // apart.
          h264f_com_dpb_unmark_long_term(dpb, m.value1);
          current_long_term = true;
          current_lt_idx = m.value1;
          if (m.value1 >= dpb->max_long_term_idx_plus1)
            dpb->max_long_term_idx_plus1 = static_cast<uint8_t>(m.value1 + 1);
          break;
        default:
          H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_MMCO, 0);
          break;
        }
      }
    }
    if (reset) {
      *frame_num = 0;
      cur->pic_num = 0;
    }
    cur->is_reference = 1;
    dpb->num_refs++;
    if (current_long_term) {
      cur->is_long_term = 1;
      cur->pic_num = current_lt_idx;
      dpb->num_long_term++;
    }
    // Sliding window: with max_index 2, a third reference fills stores 0..2, so the oldest
    // short-term one is released and its store reused. If long-term pictures fill the buffer, next
    // stays 255 and the failure path below is taken.
    if (dpb->num_refs > dpb->max_index) {
      H264fFrameStore *old = h264f_com_dpb_find_oldest_short_term(dpb);
      if (old) {
        unmark(dpb, old);
        next = static_cast<int>(old - dpb->stores);
      }
    } else {
      next = first_free_store(dpb, -1);
    }
  } else {
    // A picture not used for reference does not keep its store: the next one is decoded into the
    // same place, while previous also points there until then.
    cur->pic_num = *frame_num;
    next = a;
  }

  dpb->last_frame_num = *frame_num;
  dpb->previous = static_cast<uint8_t>(a);
  if (next == 255) {
    // No free store: the picture just marked gives its store back rather than have the
    // next picture decoded over a live reference.
    H264F_REPORT(dpb->error_report, RUX_H264_DPB_INTERNAL_ERROR, 1);
    unmark(dpb, cur);
    dpb->current = static_cast<uint8_t>(a);
    return 0;
  }
  dpb->current = static_cast<uint8_t>(next);
  return 1;
}
