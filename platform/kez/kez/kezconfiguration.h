/* KezConfiguration: a signed-in user's configuration, merged from provisioning, the user's
 * own settings and a built-in default. */
#pragma once

#include "kezconfiguration.gen.h"

G_BEGIN_DECLS

/* Every number 0 and every text empty: the base of a merge. */
KEZ_API KezConfiguration *kez_configuration_create_empty(void);
/* The initial values with 384 kbit/s out and 512 kbit/s in. */
KEZ_API KezConfiguration *kez_configuration_create_default(void);
/* A new configuration with all properties read from @self. */
KEZ_API KezConfiguration *kez_configuration_clone(KezConfiguration *self);
/*
 * Merges the provisioned, the user's and the default configuration into a new one: the more
 * restrictive bandwidths and resolution of provisioning and user, the provisioned port range
 * when it is a range, provisioning first for the call settings and the user first for the
 * start-up and media switches. A missing provisioned or user configuration counts as empty,
 * a missing default as kez_configuration_create_default().
 * Returns: (transfer full): the merged configuration.
 */
KEZ_API KezConfiguration *kez_configuration_merge(KezConfiguration *provisioned,
                                                  KezConfiguration *user,
                                                  KezConfiguration *defaults);

G_END_DECLS
