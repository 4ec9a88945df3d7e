#include "h264f_refstatus.h"

namespace
{

h264f_ref_status *status_of(const H264fFrameStore *s)
{
  return static_cast<h264f_ref_status *>(s->user);
}

void ack(const H264fDecoderCallbacks *cb, int frame_num, int ok)
{
  if (cb && cb->reference_ack_cb)
    cb->reference_ack_cb(cb->context, static_cast<uint32_t>(frame_num), ok);
}

// The sender's long-term index named picture @frame_num, and the decoder held another picture
// under it: every picture decoded since then may have been predicted from the wrong one. They
// lose their in-sync state, and the long-term ones among them that were in sync are reported
// lost, so that the sender no longer predicts from them.
void lose_sync_since(H264fDpb *dpb, int frame_num, const H264fDecoderCallbacks *cb)
{
  const int max = dpb->max_frame_num;
  if (max <= 0)
    return;
  auto after = [&](int fn) { return ((fn - frame_num) % max + max) % max; };
  // A picture newer than every one decoded (its marking arrived, the pictures since not): none
  // was decoded from the wrong one.
  const int newest = after(dpb->last_frame_num);
  if (newest > max / 2)
    return;
  for (int i = 0; i <= dpb->max_index; i++) {
    const H264fFrameStore &s = dpb->stores[i];
    h264f_ref_status *st = status_of(&s);
    const int d = after(st->frame_num);
    if (!s.is_reference || d == 0 || d > newest || !st->intact)
      continue;
    st->intact = 0;
    if (s.is_long_term)
      ack(cb, st->frame_num, 0);
  }
}

// A repetition names picture @frame_num for a long-term index that holds @held: whether that
// is the picture. Another picture under the index is no reference.
bool holds_picture(H264fDpb *dpb, H264fFrameStore *held, int frame_num,
                   const H264fDecoderCallbacks *cb)
{
  if (!held)
    return false;
  h264f_ref_status *st = status_of(held);
  if (st->frame_num == frame_num)
    return true;
  if (st->present)
    lose_sync_since(dpb, frame_num, cb);
  st->intact = 0;
  st->present = 0;
  return false;
}

} // namespace

void h264f_dpb_attach_status(H264fDpb *dpb, h264f_ref_status *status)
{
  for (int i = 0; i < H264F_MAX_STORES; i++) {
    dpb->stores[i].user = &status[i];
    status[i].intact = 0;
    status[i].present = 0;
    status[i].frame_num = 0;
  }
}

int h264f_dpb_set_picture_status(H264fDpb *dpb, int frame_num, int complete, int refs_intact)
{
  h264f_ref_status *st = status_of(&dpb->stores[dpb->current]);
  st->intact = complete && refs_intact;
  st->present = 1;
  st->frame_num = frame_num;
  return st->intact;
}

// The list entries are those of the slice being decoded (dpb->ref_list, rebuilt per slice).
int h264f_dpb_ref_intact(const H264fDpb *dpb, int i)
{
  if (i < 0 || i >= H264F_MAX_REF_LIST || !dpb->ref_list[i])
    return 0;
  return status_of(dpb->ref_list[i])->intact;
}

int h264f_dpb_ref_usable(const H264fDpb *dpb, int i)
{
  if (i < 0 || i >= H264F_MAX_REF_LIST || !dpb->ref_list[i])
    return 0;
  const H264fFrameStore *s = dpb->ref_list[i];
  return s->is_reference && status_of(s)->present;
}

void h264f_dpb_fill_frame_num_gap(H264fDpb *dpb, int previous_frame_num, int frame_num)
{
  const int max = dpb->max_frame_num;
  if (max <= 0)
    return;
  int n = (previous_frame_num + 1) % max;
  // Only the last max_index + 1 missing numbers can still be references when the gap ends:
  // the sliding window removes every earlier one, and every older short-term frame too.
  const int missing = ((frame_num - n) % max + max) % max;
  const int keep = dpb->max_index + 1;
  if (missing > keep) {
    for (int i = 0; i <= dpb->max_index; i++) {
      H264fFrameStore &s = dpb->stores[i];
      if (s.is_reference && !s.is_long_term) {
        s.is_reference = 0;
        dpb->num_refs--;
      }
    }
    n = ((frame_num - keep) % max + max) % max;
  }
  for (int guard = 0; n != frame_num && guard < max; guard++) {
    h264f_ref_status *st = status_of(&dpb->stores[dpb->current]);
    st->intact = 0;
    st->present = 0;
    st->frame_num = n;
    h264f_com_dpb_wrap_frame_num(dpb, n);
    int32_t fn = n;
    h264f_com_dpb_mark_picture(dpb, &fn, 1, 0, 0, 0, nullptr);
    n = (n + 1) % max;
  }
}

void h264f_dpb_invalidate_short_term(H264fDpb *dpb)
{
  for (int i = 0; i <= dpb->max_index; i++)
    if (!dpb->stores[i].is_long_term)
      status_of(&dpb->stores[i])->intact = 0;
}

void h264f_apply_marking_repetition(H264fDpb *dpb, int original_frame_num, int original_idr_flag,
                                    int long_term_reference_flag, int adaptive,
                                    const h264f_mmco *ops, const H264fDecoderCallbacks *cb)
{
  if (original_idr_flag) {
    if (!long_term_reference_flag)
      return;
    H264fFrameStore *s = h264f_com_dpb_find_reference(dpb, 0, 1);
    // Only a picture decoded whole is acknowledged: the sender would predict from it.
    ack(cb, original_frame_num,
        holds_picture(dpb, s, original_frame_num, cb) && status_of(s)->intact);
    return;
  }
  if (!adaptive)
    return;
  for (int k = 0; k < H264F_MAX_COMMANDS && ops[k].op != 0; k++) {
    const h264f_mmco &m = ops[k];
    int pic_num_x = original_frame_num - (m.value1 + 1);
    if (original_frame_num > dpb->last_frame_num)
      pic_num_x -= dpb->max_frame_num;
    switch (m.op) {
    case 1:
      h264f_com_dpb_unmark_short_term(dpb, pic_num_x);
      break;
    case 2:
      h264f_com_dpb_unmark_long_term(dpb, m.value1);
      break;
    case 3: {
      H264fFrameStore *s = h264f_com_dpb_find_reference(dpb, pic_num_x, 0);
      if (s) {
        h264f_com_dpb_unmark_long_term(dpb, m.value2);
        h264f_com_dpb_set_long_term(dpb, s, m.value2);
        ack(cb, status_of(s)->frame_num, status_of(s)->intact);
      } else {
        H264fFrameStore *lt = h264f_com_dpb_find_reference(dpb, m.value2, 1);
        if (lt && status_of(lt)->present)
          lose_sync_since(dpb, original_frame_num, cb);
        if (lt) {
          status_of(lt)->intact = 0;
          status_of(lt)->present = 0;
        }
        ack(cb, pic_num_x, 0);
      }
      break;
    }
    case 4:
      if (m.value1 > dpb->max_long_term_idx_plus1)
        dpb->max_long_term_idx_plus1 = static_cast<uint8_t>(m.value1);
      break;
    case 5:
      break;
    case 6: {
      H264fFrameStore *s = h264f_com_dpb_find_reference(dpb, m.value1, 1);
      const int ok = holds_picture(dpb, s, original_frame_num, cb) && status_of(s)->intact;
      if (s && !ok) {
        status_of(s)->intact = 0;
        status_of(s)->present = 0;
      }
      ack(cb, original_frame_num, ok);
      break;
    }
    default:
      H264F_REPORT(dpb->error_report, RUX_H264_DPB_INVALID_MMCO, 0);
      return;
    }
  }
}
