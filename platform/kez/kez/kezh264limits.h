/* The H.264 level table and the limits shared by the plain and the simulcast H.264 parameters.
 * Internal to libkez: both parameter types keep the same six fields under the same names. */
#pragma once

#include "kezcapswrapper.h"
#include "kezformatspec.h"
#include "kezvideoparams.h"

#include <cmath>

namespace kez::h264
{

struct Level {
  gint level_idc;
  const char *name;
  gint bitrate; // 12 × MaxBR, except level 1
  gint max_mbps;
  gint max_fs;
  gint max_dpb_kib; // whole units of 1024 bytes
  gint max_cpb;
};

// The twelve levels, from level 1 up to 4.1.
const Level *level_table(gsize *count);
const Level *find_level(gint level_idc);

template <typename Priv> void supply_missing_params_from_level(Priv *p)
{
  const Level *row = find_level(p->max_level);
  if (!row) {
    // A level we do not know: fall back to the smallest, whatever was stated.
    p->max_level = 10;
    p->max_mblocks_per_second = 1485;
    p->max_frame_size = 99;
    p->max_bitrate = 760;
    return;
  }
  if (p->max_mblocks_per_second == 0)
    p->max_mblocks_per_second = row->max_mbps;
  if (p->max_static_mblocks_per_second == 0)
    p->max_static_mblocks_per_second = row->max_mbps;
  if (p->max_frame_size == 0)
    p->max_frame_size = row->max_fs;
  if (p->max_bitrate == 0)
    p->max_bitrate = row->bitrate;
}

template <typename Priv> void adjust_to_cpu_score(Priv *p, gint score)
{
  // Above 100 is as unrestricted as 100.
  if (score >= 100) {
    p->max_level = 31;
    p->max_mblocks_per_second = 108000;
    p->max_frame_size = 3600;
  } else if (score < 50) {
    p->max_level = 10;
    p->max_mblocks_per_second = 6750;
    p->max_frame_size = 225;
  } else {
    p->max_level = 12;
    p->max_mblocks_per_second = 17280;
    p->max_frame_size = 576;
  }
}

template <typename Priv> gboolean can_do_format(Priv *p, KezFormatSpec *tested)
{
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
  g_object_get(tested, "width", &width, "height", &height, "fps-n", &fps_n, "fps-d", &fps_d, NULL);
  gint64 mblocks = (gint64)(width / 16) * (height / 16);
  if (fps_d == 0)
    return FALSE;
  // Single precision, as the rate has always been computed here.
  gfloat per_second = std::ceil((gfloat)fps_n / (gfloat)fps_d * (gfloat)mblocks);
  return mblocks <= p->max_frame_size && per_second <= (gfloat)p->max_mblocks_per_second;
}

template <typename Priv> gboolean can_do_frame_size(Priv *p, gint width, gint height)
{
  return (gint64)width * height / 256 <= p->max_frame_size;
}

template <typename Priv> gchar *get_debug_representation(Priv *p, gint indent)
{
  gchar *pad = g_strnfill(2 * MAX(indent, 0), ' ');
  gchar *text = g_strdup_printf("%sMax bitrate: %d\n%sMax frame size: %d\n%sMax level: %d\n"
                                "%sMax mbps: %d\n%sMax smbps: %d\n%sPacketization mode: %d\n",
                                pad, p->max_bitrate, pad, p->max_frame_size, pad, p->max_level, pad,
                                p->max_mblocks_per_second, pad, p->max_static_mblocks_per_second,
                                pad, p->packetization_mode);
  g_free(pad);
  return text;
}

// The slots the plain and the simulcast parameters share; @PrivOf gives the private record.
template <auto PrivOf> void fill_shared_slots(KezVideoParamsInterface *iface)
{
  iface->get_debug_representation = [](KezVideoParams *params, gint indent) -> gchar * {
    return get_debug_representation(PrivOf(params), indent);
  };
  iface->adjust_to_cpu_score = [](KezVideoParams *params, gint score) {
    adjust_to_cpu_score(PrivOf(params), score);
  };
  iface->can_do_format = [](KezVideoParams *params, KezFormatSpec *tested) -> gboolean {
    return can_do_format(PrivOf(params), tested);
  };
  // H.264 encoders scale to any size: the caps stay as they are.
  iface->restrict_formats = [](KezVideoParams *, KezCapsWrapper *caps) -> KezCapsWrapper * {
    return KEZ_CAPS_WRAPPER(g_object_ref(caps));
  };
  iface->can_do_frame_size = [](KezVideoParams *params, gint width, gint height) -> gboolean {
    return can_do_frame_size(PrivOf(params), width, height);
  };
}

} // namespace kez::h264
