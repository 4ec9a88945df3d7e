/* KezObProxyPool: the outbound proxy's addresses, consumed one by one on retries. */
#include "kezobproxypool.h"

#include "kezhostaddressprovider.h"
#include "kezobproxypool.priv.h"

void kez_ob_proxy_pool_reset(KezObProxyPool *self)
{
  g_return_if_fail(KEZ_IS_OB_PROXY_POOL(self));
  self->priv->addresses.clear();
  self->priv->populated = FALSE;
}

void kez_ob_proxy_pool_add_host_ip(KezObProxyPool *self, const gchar *address)
{
  g_return_if_fail(KEZ_IS_OB_PROXY_POOL(self));
  g_return_if_fail(address != NULL);
  self->priv->addresses.emplace_back(address);
}

guint kez_ob_proxy_pool_populate(KezObProxyPool *self, const gchar *host,
                                 KezHostAddressProvider *provider)
{
  g_return_val_if_fail(KEZ_IS_OB_PROXY_POOL(self), 0);
  g_return_val_if_fail(KEZ_IS_HOST_ADDRESS_PROVIDER(provider), 0);
  kez_host_address_provider_populate(provider, host, self);
  self->priv->populated = TRUE;
  return (guint)self->priv->addresses.size();
}

void kez_ob_proxy_pool_set_populated(KezObProxyPool *self)
{
  if (!self)
    return;
  g_return_if_fail(KEZ_IS_OB_PROXY_POOL(self));
  self->priv->populated = TRUE;
}

gboolean kez_ob_proxy_pool_is_populated(KezObProxyPool *self)
{
  g_return_val_if_fail(KEZ_IS_OB_PROXY_POOL(self), FALSE);
  return self->priv->populated;
}

guint kez_ob_proxy_pool_get_population(KezObProxyPool *self)
{
  if (!self)
    return 0;
  g_return_val_if_fail(KEZ_IS_OB_PROXY_POOL(self), 0);
  return (guint)self->priv->addresses.size();
}

gboolean kez_ob_proxy_pool_has_more(KezObProxyPool *self)
{
  g_return_val_if_fail(KEZ_IS_OB_PROXY_POOL(self), FALSE);
  return !self->priv->addresses.empty();
}

gchar *kez_ob_proxy_pool_copy_first(KezObProxyPool *self)
{
  return kez_ob_proxy_pool_copy_index(self, 0);
}

gchar *kez_ob_proxy_pool_copy_index(KezObProxyPool *self, guint index)
{
  g_return_val_if_fail(KEZ_IS_OB_PROXY_POOL(self), NULL);
  if (index >= self->priv->addresses.size())
    return NULL;
  return g_strdup(self->priv->addresses[index].c_str());
}

gchar *kez_ob_proxy_pool_pop(KezObProxyPool *self)
{
  g_return_val_if_fail(KEZ_IS_OB_PROXY_POOL(self), NULL);
  auto &addresses = self->priv->addresses;
  if (addresses.empty())
    return NULL;
  gchar *first = g_strdup(addresses.front().c_str());
  addresses.erase(addresses.begin());
  return first;
}
