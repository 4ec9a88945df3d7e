// Frame format descriptor: mask placement and classification into format ids.
#include "colorformat.h"

namespace
{

// A one-byte mask read big-endian over n bytes becomes the index of its byte.
bool place_mask(int32_t mask, int n, int32_t *index)
{
  switch (static_cast<uint32_t>(mask)) {
  case 0x000000FFu:
    *index = n - 1;
    return true;
  case 0x0000FF00u:
    *index = n - 2;
    return true;
  case 0x00FF0000u:
    *index = n - 3;
    return true;
  case 0xFF000000u:
    *index = n - 4;
    return true;
  default:
    return false;
  }
}

// One pass over the masks of one pixel of a group (second == pixel 2 of 4:2:2).
int place_pixel(ColorFormat *format, int n, bool second)
{
  auto mask = [&](int k) { return second ? format->channel[k].mask2 : format->channel[k].mask; };
  auto index = [&](int k) {
    return second ? &format->channel[k].byte_index2 : &format->channel[k].byte_index;
  };
  int failures = 0;
  if (!place_mask(mask(0), n, index(0)))
    failures++;
  for (int k = 1; k <= 2; k++) {
    // A zero mask: the channel has no byte in this pixel.
    if (mask(k) != 0 && !place_mask(mask(k), n, index(k)))
      failures++;
  }
  if (format->active_channels == 4 && !place_mask(mask(3), n, index(3)))
    failures++;
  return failures;
}

int classify_packed_rgb3(const ColorFormat &f)
{
  if (f.color_model != COLOR_MODEL_RGB)
    return COLOR_FORMAT_NONE;
  const int r = f.channel[0].byte_index, g = f.channel[1].byte_index, b = f.channel[2].byte_index;
  if (r == 0 && g == 1 && b == 2)
    return f.bpp == 32 ? COLOR_FORMAT_RGBX32 : COLOR_FORMAT_RGB;
  if (r == 1 && g == 2 && b == 3)
    return COLOR_FORMAT_XRGB32;
  if (r == 2 && g == 1 && b == 0)
    return f.bpp == 32 ? COLOR_FORMAT_BGRX32 : COLOR_FORMAT_BGR;
  if (r == 3 && g == 2 && b == 1)
    return COLOR_FORMAT_XBGR32;
  return COLOR_FORMAT_NONE;
}

int classify_packed_422(const ColorFormat &f)
{
  if (f.chroma_v_factor != 1 || f.chroma_h_factor != 2)
    return COLOR_FORMAT_NONE;
  int base;
  if (f.color_model == COLOR_MODEL_BT601)
    base = COLOR_FORMAT_YUY2;
  else if (f.color_model == COLOR_MODEL_BT709)
    base = COLOR_FORMAT_YUY2_709;
  else
    return COLOR_FORMAT_NONE;
  const int y = f.channel[0].byte_index, u = f.channel[1].byte_index, v = f.channel[2].byte_index;
  const int y2 = f.channel[0].byte_index2, u2 = f.channel[1].byte_index2,
            v2 = f.channel[2].byte_index2;
  if (y == 0) {
    if (u == 1 && y2 == 0 && v2 == 1)
      return base + 0;
    if (u2 == 1 && y2 == 0 && v == 1)
      return base + 1;
    return COLOR_FORMAT_NONE;
  }
  if (y == 1) {
    // Byte index 0 is also what an unplaced index reads, so U placed only in the second
    // pixel must not pass for the U Y0 V Y1 order.
    const bool u_in_second_only = f.channel[1].mask == 0 && f.channel[1].mask2 != 0;
    if (u == 0 && y2 == 1 && v2 == 0 && !u_in_second_only)
      return base + 2;
    if (u2 == 0 && y2 == 1 && v == 0)
      return base + 3;
    return COLOR_FORMAT_NONE;
  }
  return COLOR_FORMAT_NONE;
}

int classify_packed_4ch(const ColorFormat &f)
{
  if (f.color_model == COLOR_MODEL_RGB) {
    const int r = f.channel[0].byte_index, g = f.channel[1].byte_index, b = f.channel[2].byte_index,
              a = f.channel[3].byte_index;
    if (r == 0 && g == 1 && b == 2 && a == 3)
      return COLOR_FORMAT_RGBA;
    if (r == 1 && g == 2 && b == 3 && a == 0)
      return COLOR_FORMAT_ARGB;
    if (r == 2 && g == 1 && b == 0 && a == 3)
      return COLOR_FORMAT_BGRA;
    if (r == 3 && g == 2 && b == 1 && a == 0)
      return COLOR_FORMAT_ABGR;
    return COLOR_FORMAT_NONE;
  }
  if (f.color_model == COLOR_MODEL_BT601)
    return f.chroma_h_factor == 1 && f.chroma_v_factor == 1 ? COLOR_FORMAT_AYUV : COLOR_FORMAT_NONE;
  return COLOR_FORMAT_NONE;
}

int classify_planar(const ColorFormat &f)
{
  int id;
  if (f.active_channels == 3)
    id = COLOR_FORMAT_PLANAR444;
  else if (f.active_channels == 4)
    id = COLOR_FORMAT_PLANAR444A;
  else
    return COLOR_FORMAT_NONE;
  const int h = f.chroma_h_factor, v = f.chroma_v_factor;
  if (h == 1 && v == 1)
    id += 0;
  else if (h == 2 && v == 1)
    id += 2;
  else if (h == 2 && v == 2)
    id += 4;
  else
    return COLOR_FORMAT_NONE;
  if (f.color_model == COLOR_MODEL_BT601)
    return id;
  if (f.color_model == COLOR_MODEL_BT709)
    return id + 1;
  return COLOR_FORMAT_NONE;
}

} // namespace

int color_format_resolve_masks(ColorFormat *format)
{
  const int n = format->bpp / 8;
  int failures = place_pixel(format, n, false);
  if (format->pixels_per_group == 2)
    failures += place_pixel(format, n, true);
  return failures;
}

int color_format_classify(ColorFormat format)
{
  if (format.planar == 1)
    return classify_planar(format);
  if (format.planar != 0)
    return COLOR_FORMAT_NONE;
  if (format.active_channels == 3 && format.pixels_per_group == 1)
    return classify_packed_rgb3(format);
  if (format.active_channels == 3 && format.pixels_per_group == 2)
    return classify_packed_422(format);
  if (format.active_channels == 4 && format.pixels_per_group == 1)
    return classify_packed_4ch(format);
  return COLOR_FORMAT_NONE;
}
