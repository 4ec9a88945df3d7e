/* KezConfig: the provisioning document with the user's settings merged in, and what follows
 * from it for every conference (bitrate cap, CPU score, local capabilities). */
#pragma once

#include "kezconfig.gen.h"
#include "kezconfiguration.h"
#include "kezmediaendpoint.h"
#include "kezprovdata.h"

G_BEGIN_DECLS

/* CPU scores: full, medium and low processing capacity. */
enum {
  KEZ_CONFIG_CPU_SCORE_HIGH = 100,
  KEZ_CONFIG_CPU_SCORE_MEDIUM = 60,
  KEZ_CONFIG_CPU_SCORE_LOW = 30,
};

/*
 * A new configuration from a copy of @prov_data whose configuration is merged with the user's
 * @configuration (NULL counts as empty). Returns: (transfer full).
 */
KEZ_API KezConfig *kez_config_create(KezProvData *prov_data, KezConfiguration *configuration);
/*
 * Merges @configuration into @prov_data's own configuration (the document itself changes),
 * makes @prov_data the config's document and derives the rest again.
 */
KEZ_API void kez_config_update(KezConfig *config, KezProvData *prov_data,
                               KezConfiguration *configuration);

G_END_DECLS
