/* KezObProxyPool: the outbound proxy's addresses, consumed one by one on retries. */
#pragma once

#include "kezobproxypool.gen.h"

G_BEGIN_DECLS

typedef struct _KezHostAddressProvider KezHostAddressProvider;

/* Drops every address and clears the populated flag. */
KEZ_API void kez_ob_proxy_pool_reset(KezObProxyPool *self);

/* Appends a copy of @address. */
KEZ_API void kez_ob_proxy_pool_add_host_ip(KezObProxyPool *self, const gchar *address);

/* Fills the pool from @provider for @host, sets the populated flag; the number of addresses. */
KEZ_API guint kez_ob_proxy_pool_populate(KezObProxyPool *self, const gchar *host,
                                         KezHostAddressProvider *provider);

/* Sets the populated flag; nothing for NULL. */
KEZ_API void kez_ob_proxy_pool_set_populated(KezObProxyPool *self);
KEZ_API gboolean kez_ob_proxy_pool_is_populated(KezObProxyPool *self);

/* The number of addresses; 0 for NULL. */
KEZ_API guint kez_ob_proxy_pool_get_population(KezObProxyPool *self);
KEZ_API gboolean kez_ob_proxy_pool_has_more(KezObProxyPool *self);

/* Returns: (transfer full) (nullable): the first address; NULL when empty. */
KEZ_API gchar *kez_ob_proxy_pool_copy_first(KezObProxyPool *self);

/* Returns: (transfer full) (nullable): the address at @index; NULL past the end. */
KEZ_API gchar *kez_ob_proxy_pool_copy_index(KezObProxyPool *self, guint index);

/* Returns: (transfer full) (nullable): the first address, which leaves the pool. */
KEZ_API gchar *kez_ob_proxy_pool_pop(KezObProxyPool *self);

G_END_DECLS
