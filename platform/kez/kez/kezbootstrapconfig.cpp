/* KezBootstrapConfig: the sign-in settings (user, servers, transport policy, ICE, TURN). */
#include "kezbootstrapconfig.h"

#include "kezbootstrapconfig.priv.h"

void kez_bootstrap_config_init_hook(KezBootstrapConfig *self)
{
  // These start empty rather than missing, so a sign-in never meets a NULL server or user.
  KezBootstrapConfigPrivate *priv = self->priv;
  priv->user = g_strdup("");
  priv->password = g_strdup("");
  priv->domain = g_strdup("");
  priv->internal_server = g_strdup("");
  priv->external_server = g_strdup("");
  priv->initial_presence = 1;
}
