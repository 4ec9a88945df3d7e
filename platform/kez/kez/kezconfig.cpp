/* KezConfig: the provisioning document with the user's settings merged in, and what follows
 * from it for every conference (bitrate cap, CPU score, local capabilities). */
#include "kezconfig.h"

#include "kezassert.h"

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

// Derives the CPU score and the outgoing cap from the document's configuration.
void fix_up(KezConfig *config)
{
  KezProvData *prov_data = NULL;
  g_object_get(config, "prov-data", &prov_data, NULL);
  KEZ_ASSERT(prov_data);
  KezConfiguration *configuration = NULL;
  g_object_get(prov_data, "configuration", &configuration, NULL);
  g_object_unref(prov_data);
  if (!configuration)
    return;
  gchar *resolution = NULL;
  gint max_out = 0;
  g_object_get(configuration, "resolution-preferences", &resolution, "max-out-bandwidth", &max_out,
               NULL);
  g_object_set(config, "cpu-score", cpu_score_for(resolution), "max-media-out-kbitrate", max_out,
               NULL);
  g_free(resolution);
  g_object_unref(configuration);
}

} // namespace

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
