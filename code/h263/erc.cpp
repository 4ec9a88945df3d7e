// Error concealment: damage is widened to whole macroblock rows, then copied from the
// reference picture or blended vertically between the intact lines around the band.
#include "h263dec.h"

namespace kez_h263
{

namespace
{

struct damage_map {
  uint8_t *map;
  int col_step, row_step;
  uint8_t mask;
  bool damaged(int r, int c) const { return map[r * row_step + c * col_step] & mask; }
  void mark(int r, int c) { map[r * row_step + c * col_step] |= mask; }
};

int weight(int t)
{
  return t < 128 ? t * t / 128 : 256 - (256 - t) * (256 - t) / 128;
}

void erc_spatial(damage_map &m, int rows, int cols, int xb, int yb, const surface *ref,
                 surface *cur)
{
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      if (!m.damaged(r, c))
        continue;
      const int y = yb + 16 * r, x = xb + 16 * c;
      int up = 1, down = 1;
      while (r - up >= 0 && up <= 998 && m.damaged(r - up, c))
        up++;
      while (r + down < rows && down <= 998 && m.damaged(r + down, c))
        down++;
      const bool blend = !ref || (up + down <= 3 && r - up >= 1 && r + down <= rows - 2);
      if (blend)
        erc_blend_mb(cur, x, y, y - 16 * up + 15, y + 16 * down, r - up >= 0, r + down < rows);
      else
        erc_copy_mb(ref, cur, x, y);
    }
}

} // namespace

void erc_copy_mb(const surface *ref, surface *cur, int x, int y)
{
  plane_copy(ref->y + y * ref->luma_stride + x, ref->luma_stride, cur->y + y * cur->luma_stride + x,
             cur->luma_stride, 16, 16);
  const int cx = x / 2, cy = y / 2;
  plane_copy(ref->u + cy * ref->chroma_stride + cx, ref->chroma_stride,
             cur->u + cy * cur->chroma_stride + cx, cur->chroma_stride, 8, 8);
  plane_copy(ref->v + cy * ref->chroma_stride + cx, ref->chroma_stride,
             cur->v + cy * cur->chroma_stride + cx, cur->chroma_stride, 8, 8);
}

void erc_blend_mb(surface *cur, int x, int y, int line_above, int line_below, int above_valid,
                  int below_valid)
{
  uint8_t above[16], below[16], ca[2][8], cb[2][8];
  for (int i = 0; i < 16; i++) {
    above[i] = above_valid ? cur->y[line_above * cur->luma_stride + x + i] : 128;
    below[i] = below_valid ? cur->y[line_below * cur->luma_stride + x + i] : 128;
  }
  uint8_t *planes[2] = {cur->u, cur->v};
  for (int p = 0; p < 2; p++)
    for (int i = 0; i < 8; i++) {
      ca[p][i] =
          above_valid ? planes[p][((line_above - 1) / 2) * cur->chroma_stride + x / 2 + i] : 128;
      cb[p][i] = below_valid ? planes[p][(line_below / 2) * cur->chroma_stride + x / 2 + i] : 128;
    }
  const int d = line_below - line_above, o = y - line_above;
  for (int l = 0; l < 16; l++) {
    const int w = weight((256 * o + 256 * l) / d);
    uint8_t *row = cur->y + (y + l) * cur->luma_stride + x;
    for (int i = 0; i < 16; i++)
      row[i] = static_cast<uint8_t>((above[i] * (256 - w) + below[i] * w) / 256);
  }
  for (int l = 0; l < 8; l++) {
    const int w = weight((256 * o + 512 * l) / d);
    for (int p = 0; p < 2; p++) {
      uint8_t *row = planes[p] + (y / 2 + l) * cur->chroma_stride + x / 2;
      for (int i = 0; i < 8; i++)
        row[i] = static_cast<uint8_t>((ca[p][i] * (256 - w) + cb[p][i] * w) / 256);
    }
  }
}

namespace
{

void erc_conceal_picture(uint8_t *map, int column_step, int row_step, uint8_t mask, int x_border,
                         int y_border, const surface *reference, surface *current, int intra)
{
  if (!map || !surface_validate(current, "ERC1"))
    return;
  if (reference) {
    if (!surface_validate(reference, "ERC2"))
      return;
    if (reference->width != current->width || reference->height != current->height ||
        reference->luma_stride != current->luma_stride ||
        reference->chroma_stride != current->chroma_stride)
      reference = nullptr;
  }
  damage_map m{map, column_step, row_step, mask};
  const int rows = (current->height - 2 * y_border + 15) / 16;
  const int cols = (current->width - 2 * x_border + 15) / 16;
  for (int r = 0; r < rows; r++) {
    bool any = false;
    for (int c = 0; c < cols && !any; c++)
      any = m.damaged(r, c);
    if (any)
      for (int c = 0; c < cols; c++)
        m.mark(r, c);
  }
  if (intra || !reference) {
    erc_spatial(m, rows, cols, x_border, y_border, reference, current);
    return;
  }
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++)
      if (m.damaged(r, c))
        erc_copy_mb(reference, current, x_border + 16 * c, y_border + 16 * r);
}

} // namespace

void erc_conceal(uint8_t *map, int column_step, int row_step, uint8_t mask, int x_border,
                 int y_border, const surface *reference, surface *current, int intra)
{
  erc_conceal_picture(map, column_step, row_step, mask, x_border, y_border, reference, current,
                      intra);
}

} // namespace kez_h263
