// Reference selection, long-term indices, memory-management and reordering commands,
// and the marking of each coded picture.
#include "h264f_enc.h"

namespace
{

// users runs parallel to the reference list, so entry k describes list[k].
inline const H264fEncFrameInfo *info_of(void *const *users, int k)
{
  return static_cast<const H264fEncFrameInfo *>(users[k]);
}

// A missing array or an index outside it reads as 0, the same as a reference not yet reported on.
// The callers treat -1 as lost and 1 as acknowledged.
inline int status_of(const int32_t *ref_status, int n, int lt_idx)
{
  if (!ref_status || lt_idx < 0 || lt_idx >= n)
    return 0;
  return ref_status[lt_idx];
}

} // namespace

// Takes the youngest reference whose level does not exceed the current one, so a lower layer does
// not depend on a higher one.
H264fEncRefChoice h264f_enc_choose_temporal(H264fFrameStore *const *list, void *const *users,
                                            int count, int level, int temporal_levels)
{
  H264fEncRefChoice c = {-1, -1};
  // One above the age cap of 255 set in h264f_enc_mark, so the oldest entry can still be chosen.
  int best_age = 256;
  for (int k = 0; k < count; k++) {
    if (!list[k] || !users[k])
      continue;
    const H264fEncFrameInfo *fi = info_of(users, k);
    if (fi->temporal_level <= level && fi->age < best_age) {
      best_age = fi->age;
      c.position = k;
    }
  }
  // The top level gets no long-term index; the levels below it use their own number.
  c.lt_idx = level < temporal_levels - 1 ? level : -1;
  return c;
}

int h264f_enc_long_term_index(H264fFrameStore *const *list, void *const *users, int count, int n,
                              const int32_t *ref_status)
{
  if (count <= 0)
    return -1;
  int c = -1;
  for (int k = 0; k < count; k++)
    if (list[k] && info_of(users, k)->lt_idx > c && list[k]->is_long_term)
      c = info_of(users, k)->lt_idx;
  // Fresh indices are handed out before any is replaced. With n = 4, a highest index of 0 or 1
  // gives 1 or 2, and from 2 on an old one must go.
  if (c >= 0 && c < n - 2)
    return c + 1;
  auto pick_oldest = [&](auto pred, int *age_out) {
    int idx = -1, age = -1;
    for (int k = 0; k < count; k++) {
      if (!list[k] || !list[k]->is_long_term)
        continue;
      const H264fEncFrameInfo *fi = info_of(users, k);
      if (pred(fi) && fi->age > age) {
        age = fi->age;
        idx = fi->lt_idx;
      }
    }
    if (age_out)
      *age_out = age;
    return idx;
  };
  // Replacement order starts with the oldest lost reference, then the oldest unreported one if its
  // age is over 100.
  const int lost = pick_oldest(
      [&](const H264fEncFrameInfo *fi) { return status_of(ref_status, n, fi->lt_idx) == -1; },
      nullptr);
  if (lost >= 0)
    return lost;
  int age0 = -1;
  const int unknown = pick_oldest(
      [&](const H264fEncFrameInfo *fi) { return status_of(ref_status, n, fi->lt_idx) == 0; },
      &age0);
  if (unknown >= 0 && age0 > 100)
    return unknown;
  int acked = 0, min_age = 256, max_age = -1, oldest_acked = -1;
  for (int k = 0; k < count; k++) {
    if (!list[k] || !list[k]->is_long_term)
      continue;
    const H264fEncFrameInfo *fi = info_of(users, k);
    if (status_of(ref_status, n, fi->lt_idx) != 1)
      continue;
    acked++;
    if (fi->age < min_age)
      min_age = fi->age;
    if (fi->age > max_age) {
      max_age = fi->age;
      oldest_acked = fi->lt_idx;
    }
  }
  if (acked > 1) {
    // An acknowledged reference is given up here only while a younger one remains: of ages 3 and
    // 9, the one aged 9 goes.
    if (max_age > min_age)
      return oldest_acked;
    int idx = -1, age = max_age;
    for (int k = 0; k < count; k++) {
      if (!list[k] || !list[k]->is_long_term)
        continue;
      const H264fEncFrameInfo *fi = info_of(users, k);
      if (status_of(ref_status, n, fi->lt_idx) == 0 && fi->age > age) {
        age = fi->age;
        idx = fi->lt_idx;
      }
    }
    if (idx >= 0)
      return idx;
  }
  // Last resort is the oldest long-term reference of whatever status, or -1 when the list has
  // none.
  return pick_oldest([](const H264fEncFrameInfo *) { return true; }, nullptr);
}

H264fEncRefChoice h264f_enc_choose_super_p(H264fFrameStore *const *list, void *const *users,
                                           int count, int n, const rux_h264_enc_vevo *vevo)
{
  H264fEncRefChoice c = {-1, -1};
  int best_age = 256;
  for (int k = 0; k < count; k++) {
    if (!list[k] || !list[k]->is_long_term)
      continue;
    const H264fEncFrameInfo *fi = info_of(users, k);
    if (fi->lt_idx >= 0 && status_of(vevo->ref_status, n, fi->lt_idx) == 1 && fi->age < best_age) {
      best_age = fi->age;
      c.position = k;
    }
  }
  // Without an acknowledged long-term reference both fields stay -1, and no index is picked.
  if (c.position < 0)
    return c;
  c.lt_idx = h264f_enc_long_term_index(list, users, count, n, vevo->ref_status);
  return c;
}

H264fEncRefChoice h264f_enc_choose_long_term(H264fFrameStore *const *list, void *const *users,
                                             int count, int n, const rux_h264_enc_vevo *vevo)
{
  H264fEncRefChoice c = {-1, -1};
  int best_age = 256;
  for (int k = 0; k < count; k++) {
    if (!list[k])
      continue;
    const H264fEncFrameInfo *fi = info_of(users, k);
    if (fi->age < best_age) {
      best_age = fi->age;
      c.position = k;
    }
  }
  c.lt_idx = h264f_enc_long_term_index(list, users, count, n, vevo->ref_status);
  return c;
}

// Writes the commands that store the current picture under long-term index k. The list ends with
// operation 0 and takes up to four entries.
void h264f_enc_build_mmco(H264fDpb *dpb, int k, H264fEncFrameInfo *info)
{
  int n = 0;
  // k lies outside the current long-term range, so operation 4 must widen it before operation 6
  // uses k. If the buffer is full, the oldest short-term picture is dropped first. Its age serves
  // as the picture number difference minus one: the latest picture has age 0.
  if (k >= dpb->max_long_term_idx_plus1) {
    if (dpb->max_index == dpb->num_refs) {
      H264fFrameStore *old = h264f_com_dpb_find_oldest_short_term(dpb);
      if (old && old->user)
        info->mmco[n++] = {1, static_cast<const H264fEncFrameInfo *>(old->user)->age, 0};
    }
    info->mmco[n++] = {4, k + 1, 0};
  }
  info->mmco[n++] = {6, k, 0};
  info->mmco[n] = {0, 0, 0};
}

void h264f_enc_build_reorder(const H264fFrameStore *ref, int position, int frame_num,
                             h264f_reorder_cmd *cmds)
{
  // A reference already at the front needs just the end command, and ref is not read.
  if (position <= 0) {
    cmds[0] = {3, 0};
    return;
  }
  if (ref->is_long_term) {
    cmds[0] = {2, ref->pic_num};
  } else {
    // The difference is sent minus one and wraps at 32768: frame_num 2 with pic_num 32766 gives
    // -32764 - 1 + 32768 = 3, a distance of 4.
    const int diff = frame_num - ref->pic_num;
    cmds[0] = {0, diff - 1 + (diff <= 0 ? 32768 : 0)};
  }
  cmds[1] = {3, 0};
}

// Collects the long-term references whose status is 0 and returns their number; out needs room for
// count entries.
int h264f_enc_unacked_long_term(H264fFrameStore *const *list, void *const *users, int count,
                                const int32_t *ref_status, int n, H264fEncFrameInfo **out)
{
  int m = 0;
  for (int k = 0; k < count; k++) {
    if (!list[k] || !list[k]->is_long_term)
      continue;
    H264fEncFrameInfo *fi = static_cast<H264fEncFrameInfo *>(users[k]);
    if (status_of(ref_status, n, fi->lt_idx) != 0)
      continue;
    // Insertion by age, oldest first, stable.
    int j = m++;
    while (j > 0 && out[j - 1]->age < fi->age) {
      out[j] = out[j - 1];
      j--;
    }
    out[j] = fi;
  }
  return m;
}

void h264f_enc_mark(H264fDpb *dpb, H264fEncFrameInfo *info, int frame_num, int level)
{
  int32_t fn = frame_num;
  // Operation 0 in the first entry means there are no commands.
  const bool ops = info->mmco[0].op != 0;
  h264f_com_dpb_wrap_frame_num(dpb, frame_num);
  h264f_com_dpb_mark_picture(dpb, &fn, 1, info->is_idr, info->is_idr && ops, ops, info->mmco);
  // Ages saturate at 255. This must come before the new picture's age is reset, or it would start
  // at 1.
  for (int i = 0; i <= dpb->num_refs && i < H264F_MAX_STORES; i++) {
    H264fEncFrameInfo *fi = static_cast<H264fEncFrameInfo *>(dpb->stores[i].user);
    if (fi && fi->age < 255)
      fi->age++;
  }
  if (dpb->previous < H264F_MAX_STORES) {
    H264fFrameStore *s = &dpb->stores[dpb->previous];
    H264fEncFrameInfo *fi = static_cast<H264fEncFrameInfo *>(s->user);
    fi->age = 0;
    fi->temporal_level = static_cast<uint8_t>(level);
    // Read after marking, which settles whether the store is long-term and under which number.
    fi->lt_idx = s->is_long_term ? s->pic_num : -1;
  }
}
