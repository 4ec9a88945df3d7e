/* KezConfig: the provisioning document with the user's settings merged in, and what follows
 * from it for every conference (bitrate cap, CPU score, local capabilities). */
#include "kezconfig.h"

#include "kezassert.h"
#include "kezconfig.priv.h"

#include <cstring>

namespace
{

KezConfiguration *merged(KezProvData *prov_data, KezConfiguration *configuration)
{
  KezConfiguration *provisioned = NULL;
  g_object_get(prov_data, "configuration", &provisioned, NULL);
  KezConfiguration *new_configuration = kez_configuration_merge(provisioned, configuration, NULL);
  if (provisioned)
    g_object_unref(provisioned);
  KEZ_ASSERT(new_configuration);
  return new_configuration;
}

gint cpu_score_for(const gchar *resolution_preferences)
{
  if (resolution_preferences && g_ascii_strcasecmp(resolution_preferences, "Low") == 0)
    return KEZ_CONFIG_CPU_SCORE_LOW;
  if (resolution_preferences && g_ascii_strcasecmp(resolution_preferences, "Medium") == 0)
    return KEZ_CONFIG_CPU_SCORE_MEDIUM;
  return KEZ_CONFIG_CPU_SCORE_HIGH;
}

// "Relay" 2, "Rflx" 1, else 0; a prefix of either counts, so an empty text gives 2.
gint candidate_type_for(const gchar *text)
{
  gsize n = strlen(text);
  if (n <= strlen("Relay") && g_ascii_strncasecmp(text, "Relay", n) == 0)
    return 2;
  if (n <= strlen("Rflx") && g_ascii_strncasecmp(text, "Rflx", n) == 0)
    return 1;
  return 0;
}

void adjust_video_to_cpu_score(KezMediaEndpoint *endpoint, gint cpu_score)
{
  KezMediaSessionDescriptor *video =
      kez_media_endpoint_get_session_descriptor_for_media_type(endpoint, "video", "main");
  if (!video)
    return;
  gint n = kez_media_session_descriptor_get_codec_count(video);
  for (gint i = 0; i < n; i++) {
    KezCodec *codec = kez_media_session_descriptor_get_codec(video, i);
    KezVideoParams *params = NULL;
    g_object_get(codec, "video-params", &params, NULL);
    if (params) {
      kez_video_params_adjust_to_cpu_score(params, cpu_score);
      g_object_unref(params);
    }
    g_object_unref(codec);
  }
  g_object_unref(video);
}

// The local capabilities follow the configuration and the provisioned SIP settings.
void update_local_capabilities(KezConfig *config, KezConfiguration *configuration, KezSip *sip,
                               gint cpu_score)
{
  KezMediaEndpoint *endpoint = NULL;
  g_object_get(config, "local-capabilities", &endpoint, NULL);
  if (!endpoint)
    return;
  adjust_video_to_cpu_score(endpoint, cpu_score);
  gint max_in = 0, range_start = 0, range_end = 0;
  gchar *simulcast = NULL;
  g_object_get(configuration, "max-in-bandwidth", &max_in, "media-port-range-start", &range_start,
               "media-port-range-end", &range_end, "simulcast", &simulcast, NULL);
  KEZ_ASSERT(max_in);
  KEZ_ASSERT(range_start);
  KEZ_ASSERT(range_end);
  if (simulcast)
    kez_media_endpoint_enable_h264_simulcast_codec(endpoint, strcmp(simulcast, "On") == 0);
  g_free(simulcast);
  kez_media_endpoint_set_and_distribute_bitrate(endpoint, max_in);
  g_object_set(endpoint, "media-port-range-start", range_start, "media-port-range-end", range_end,
               NULL);
  if (sip) {
    gchar *h224 = NULL, *candidate_type = NULL, *mns = NULL;
    g_object_get(sip, "enable-h224", &h224, "default-media-candidate-type", &candidate_type,
                 "enable-mns-mode", &mns, NULL);
    // The provisioned texts default to empty; a missing one counts as empty.
    if (h224 && g_ascii_strncasecmp(h224, "off", 3) == 0)
      kez_media_endpoint_remove_session_descriptor(endpoint, "application", "h224");
    g_object_set(endpoint, "default-media-candidate-type",
                 candidate_type_for(candidate_type ? candidate_type : ""), "enable-mns-mode",
                 mns && g_ascii_strncasecmp(mns, "on", 2) == 0, NULL);
    g_free(h224);
    g_free(candidate_type);
    g_free(mns);
  }
  g_object_unref(endpoint);
}

// Derives the CPU score, the outgoing cap and the local capabilities from the document.
void fix_up(KezConfig *config)
{
  KezProvData *prov_data = NULL;
  g_object_get(config, "prov-data", &prov_data, NULL);
  KEZ_ASSERT(prov_data);
  KezConfiguration *configuration = NULL;
  KezServices *services = NULL;
  g_object_get(prov_data, "configuration", &configuration, "services", &services, NULL);
  g_object_unref(prov_data);
  KezSip *sip = NULL;
  if (services) {
    g_object_get(services, "sip", &sip, NULL);
    g_object_unref(services);
  }
  if (configuration) {
    gchar *resolution = NULL;
    gint max_out = 0;
    g_object_get(configuration, "resolution-preferences", &resolution, "max-out-bandwidth",
                 &max_out, NULL);
    gint cpu_score = cpu_score_for(resolution);
    g_object_set(config, "cpu-score", cpu_score, "max-media-out-kbitrate", max_out, NULL);
    g_free(resolution);
    update_local_capabilities(config, configuration, sip, cpu_score);
    g_object_unref(configuration);
  }
  if (sip)
    g_object_unref(sip);
}

} // namespace

void kez_config_init_hook(KezConfig *self)
{
  self->priv->local_capabilities = kez_media_endpoint_new();
}

KezConfig *kez_config_create(KezProvData *prov_data, KezConfiguration *configuration)
{
  KEZ_ASSERT(prov_data);
  KezConfig *config = kez_config_new();
  KezProvData *copy = kez_prov_data_copy(prov_data);
  KezConfiguration *new_configuration = merged(copy, configuration);
  g_object_set(copy, "configuration", new_configuration, NULL);
  g_object_unref(new_configuration);
  g_object_set(config, "prov-data", copy, NULL);
  g_object_unref(copy);
  fix_up(config);
  return config;
}

void kez_config_update(KezConfig *config, KezProvData *prov_data, KezConfiguration *configuration)
{
  KEZ_ASSERT(config);
  KEZ_ASSERT(prov_data);
  KezConfiguration *new_configuration = merged(prov_data, configuration);
  g_object_set(prov_data, "configuration", new_configuration, NULL);
  g_object_unref(new_configuration);
  g_object_set(config, "prov-data", prov_data, NULL);
  fix_up(config);
}
