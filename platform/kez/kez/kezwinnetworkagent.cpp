/* KezWinNetworkAgent: address changes, the local address toward a server, the DNS domain. */
#include "kezwinnetworkagent.h"

#include "bestroute.h"
#include "kezwinnetworkagent.priv.h"
#include "kezutil.h"
#include "kezworkerthread.h"
#include "resolvconf.h"

#include <chrono>
#include <string>

namespace
{

struct MonitorArgs {
  KezWinNetworkAgent *self; // borrowed: close stops the notifier before the agent goes away
  std::shared_ptr<netinfo::AddrChangeNotifier> notifier;
};

gpointer kez_win_network_agent_monitor_worker(gpointer data)
{
  MonitorArgs args = std::move(*static_cast<MonitorArgs *>(data));
  delete static_cast<MonitorArgs *>(data);
  KezWinNetworkAgent *self = args.self;
  netinfo::AddrChangeNotifier &notifier = *args.notifier;
  kez_util_set_current_thread_name("KezWinNetworkAgent");
  const auto retry = std::chrono::milliseconds(KEZ_WIN_NETWORK_AGENT_RETRY_MS);
  for (;;) {
    std::string error;
    netinfo::AddrChangeNotifier::Event event = notifier.wait(&error);
    if (event == netinfo::AddrChangeNotifier::Event::kStopped)
      break;
    if (event == netinfo::AddrChangeNotifier::Event::kChanged) {
      g_signal_emit_by_name(self, "address-changed");
      continue;
    }
    // A failure never ends the reporting: log it and re-arm after a short pause.
    g_critical("%s: address-change notification failed: %s; retrying in %d ms\n",
               "kez_win_network_agent_monitor_worker", error.c_str(),
               KEZ_WIN_NETWORK_AGENT_RETRY_MS);
    if (!notifier.pause(retry))
      break;
  }
  return NULL;
}

gchar *get_own_ip_for(KezNetworkAgent *agent, const gchar *destination)
{
  (void)agent;
  if (!destination)
    return NULL;
  std::optional<std::string> address = netinfo::best_source_address(destination);
  return address ? g_strdup(address->c_str()) : NULL;
}

gchar *get_dns_domain(KezNetworkAgent *agent)
{
  (void)agent;
  std::string error;
  std::optional<std::string> domain = netinfo::dns_domain(netinfo::kResolverConfigPath, &error);
  if (!domain) {
    g_debug("%s: reading the DNS domain failed (%s)\n", "kez_win_network_agent_get_dns_domain",
            error.c_str());
    return NULL;
  }
  return g_strdup(domain->c_str());
}

} // namespace

void kez_win_network_agent_network_agent_iface_init(KezNetworkAgentInterface *iface)
{
  iface->get_own_ip_for = get_own_ip_for;
  iface->get_dns_domain = get_dns_domain;
}

void kez_win_network_agent_constructed_hook(KezWinNetworkAgent *self)
{
  KezWinNetworkAgentPrivate *priv = self->priv;
  priv->notifier = std::make_shared<netinfo::AddrChangeNotifier>();
  // Subscribed before the constructor returns, so no change after it goes unreported; a
  // failure here is retried by the monitor.
  priv->notifier->subscribe(NULL);
  g_mutex_lock(&priv->mutex);
  priv->thread = g_thread_new("KezWinNetworkAgent", kez_win_network_agent_monitor_worker,
                              new MonitorArgs{self, priv->notifier});
  g_mutex_unlock(&priv->mutex);
}

void kez_win_network_agent_finalize_hook(KezWinNetworkAgent *self)
{
  self->priv->notifier.reset();
}

void kez_win_network_agent_close(KezWinNetworkAgent *self)
{
  g_return_if_fail(KEZ_IS_WIN_NETWORK_AGENT(self));
  KezWinNetworkAgentPrivate *priv = self->priv;
  GThread *thread = NULL;
  if (!kez_worker_thread_close_once(&priv->mutex, &priv->closed, &priv->thread, &thread))
    return;
  priv->notifier->stop();
  // Released by an "address-changed" handler, the monitor sees the stop when the handler
  // returns and ends without touching the agent again.
  kez_worker_thread_join(thread);
}
