/* KezNoBitrateAdaption: a bitrate adaption policy that changes nothing. */
#include "keznobitrateadaption.h"

#include "keznobitrateadaption.priv.h"

namespace
{

gint on_local_stats(KezBitrateAdaption *, KezAccumulatedStatsList *, gint, gint64)
{
  return -1;
}

gint on_remote_stats(KezBitrateAdaption *, KezRtpRemoteReceiveStats *, KezMediaSessionType *, gint,
                     gint, gint, gint64)
{
  return -1;
}

void on_vevo_stats(KezBitrateAdaption *, gint, gint) {}

gint decide_fec_mode(KezBitrateAdaption *, gint64)
{
  return -1;
}

gchar *get_policy_name(KezBitrateAdaption *)
{
  return g_strdup("keznobitrateadaption");
}

} // namespace

void kez_no_bitrate_adaption_bitrate_adaption_iface_init(KezBitrateAdaptionInterface *iface)
{
  iface->on_local_stats = on_local_stats;
  iface->on_remote_stats = on_remote_stats;
  iface->on_vevo_stats = on_vevo_stats;
  iface->decide_video_fec_mode = decide_fec_mode;
  iface->decide_audio_fec_mode = decide_fec_mode;
  iface->get_policy_name = get_policy_name;
}
