/* KezDnsProvider: a host's IPv4 addresses from the system resolver, in random order. */
#include "kezdnsprovider.h"

#include "kezdnsprovider.priv.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace
{

void kez_dns_provider_populate(KezHostAddressProvider *provider, const gchar *host,
                               KezObProxyPool *pool)
{
  (void)provider;
  g_return_if_fail(KEZ_IS_OB_PROXY_POOL(pool));
  kez_ob_proxy_pool_reset(pool);
  if (!host || !*host) {
    g_debug("%s: dns_name is not set", "kez_dns_provider_populate");
    return;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *results = NULL;
  int rc = getaddrinfo(host, NULL, &hints, &results);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
      g_log("SIP", G_LOG_LEVEL_DEBUG, "%s: could not look up host '%s', from DNS",
            "kez_dns_provider_populate", host);
    else
      g_log("SIP", G_LOG_LEVEL_DEBUG, "%s: getaddrinfo failed: WSA error: %d",
            "kez_dns_provider_populate", rc);
    return;
  }
  // Reverse order of the answer, then drawn at random: a different order every second.
  std::vector<struct in_addr> left;
  for (struct addrinfo *ai = results; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr && ai->ai_addrlen >= sizeof(struct sockaddr_in))
      left.insert(left.begin(), reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr);
  }
  freeaddrinfo(results);
  GRand *rand = g_rand_new_with_seed((guint32)(g_get_real_time() / G_USEC_PER_SEC));
  while (!left.empty()) {
    size_t pick = g_rand_int(rand) % left.size();
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &left[pick], text, sizeof text))
      kez_ob_proxy_pool_add_host_ip(pool, text);
    left.erase(left.begin() + (ptrdiff_t)pick);
  }
  g_rand_free(rand);
}

} // namespace

void kez_dns_provider_host_address_provider_iface_init(KezHostAddressProviderInterface *iface)
{
  iface->populate = kez_dns_provider_populate;
}
