/* KezH264VideoParams: H.264 level and macroblock limits. */
#include "kezh264videoparams.h"

#include "kezh264limits.h"
#include "kezh264videoparams.priv.h"

namespace kez::h264
{

namespace
{

// ITU-T H.264 Table A-1; DPB sizes in whole units of 1024 bytes (halves dropped).
const Level kLevels[] = {
    {10, "1", 760, 1485, 99, 148, 175},
    {11, "1.1", 2304, 3000, 396, 337, 500},
    {12, "1.2", 4608, 6000, 396, 891, 1000},
    {13, "1.3", 9216, 11880, 396, 891, 2000},
    {20, "2", 24000, 11880, 396, 891, 2000},
    {21, "2.1", 48000, 19800, 792, 1782, 4000},
    {22, "2.2", 48000, 20250, 1620, 3037, 4000},
    {30, "3", 120000, 40500, 1620, 3037, 10000},
    {31, "3.1", 168000, 108000, 3600, 6750, 14000},
    {32, "3.2", 240000, 216000, 5120, 7680, 20000},
    {40, "4", 240000, 245760, 8192, 12288, 25000},
    {41, "4.1", 600000, 245760, 8192, 12288, 62500},
};

} // namespace

// The rows are static and must not be freed; @count is written unconditionally and must not be
// null.
const Level *level_table(gsize *count)
{
  *count = G_N_ELEMENTS(kLevels);
  return kLevels;
}

const Level *find_level(gint level_idc)
{
  // Only an exact level_idc matches: 31 finds level 3.1, while 42 gives null, which
  // supply_missing_params_from_level answers by falling back to level 10.
  for (const Level &row : kLevels)
    if (row.level_idc == level_idc)
      return &row;
  return nullptr;
}

} // namespace kez::h264

namespace
{

KezH264VideoParamsPrivate *priv_of(KezVideoParams *params)
{
  return KEZ_H264_VIDEO_PARAMS(params)->priv;
}

KezVideoParams *h264_copy(KezVideoParams *params)
{
  return KEZ_VIDEO_PARAMS(kez_h264_video_params_copy(KEZ_H264_VIDEO_PARAMS(params)));
}

// Any other plain H.264 parameters count as similar, whatever their level or limits.
gboolean h264_is_similar(KezVideoParams *, KezVideoParams *other)
{
  return KEZ_IS_H264_VIDEO_PARAMS(other);
}

// The rate passes unchanged, and max_bitrate is not applied here; the simulcast type steps it to a
// layer's bitrate instead.
gint h264_restrict_bitrate(KezVideoParams *, gint kbps)
{
  return kbps;
}

} // namespace

void kez_h264_video_params_video_params_iface_init(KezVideoParamsInterface *iface)
{
  iface->copy = h264_copy;
  iface->is_similar = h264_is_similar;
  iface->restrict_bitrate = h264_restrict_bitrate;
  kez::h264::fill_shared_slots<priv_of>(iface);
}

// With max_level 31 and the limits at 0, this gives 108000 macroblocks per second, a frame size of
// 3600 and a bitrate of 168000. Limits already stated for a known level stay.
void kez_h264_video_params_supply_missing_params_from_level(KezH264VideoParams *self)
{
  g_return_if_fail(KEZ_IS_H264_VIDEO_PARAMS(self));
  kez::h264::supply_missing_params_from_level(self->priv);
}
