// Alice: a call agent over the whole SIP stack in this process, signed in at a registrar
// through the SIP factory without provisioning, every signal it emits logged as a line.
#ifndef TESTS_INTEROP_CALLAGENT_ALICE_H
#define TESTS_INTEROP_CALLAGENT_ALICE_H

#include <cstring>
#include <string>
#include <vector>

#include "callagent_harness.h"
#include "kezsipfactory.h"

namespace
{

// Alice signed in in this process through the SIP factory, registering without provisioning.
class Alice
{
public:
  explicit Alice(const std::string &proxy, const char *transport = "tcp") : log_(false)
  {
    factory_ = kez_sip_factory_new();
    KezNetworkAgent *net = kez_test::route_network_agent_new("127.0.0.1");
    kez_factory_set_network_agent(KEZ_FACTORY(factory_), net);
    g_object_unref(net);
    agent = kez_factory_provide_call_agent(KEZ_FACTORY(factory_));
    prov_ = kez_factory_get_provisioning(KEZ_FACTORY(factory_));
    log_.watch(agent);
    log_.watch(prov_);
    conf_ = kez_bootstrap_config_new();
    g_object_set(conf_, "user", "alice", "password", "wonder", "domain", "127.0.0.1",
                 "internal-server", proxy.c_str(), "use-provisioning", FALSE, "encryption-policy",
                 strcmp(transport, "udp") == 0 ? "ForceUdpNoSrtp" : "ForceTcpNoSrtp",
                 "sip-listening-port", kez_test::free_sip_port(), NULL);
  }
  ~Alice()
  {
    kez_factory_stop(KEZ_FACTORY(factory_));
    if (local)
      g_object_unref(local);
    g_object_unref(conf_);
    g_object_unref(prov_);
    g_object_unref(agent);
    g_object_unref(factory_);
  }
  bool signIn()
  {
    if (kez_provisioning_start_bootstrap(prov_, conf_, 0) != 0 ||
        log_.waitFor({"new-config", "error"}, 10000) != "new-config")
      return false;
    KezProvData *doc = kez_provisioning_get_prov_data(prov_);
    KezConfig *config = kez_config_create(doc, NULL);
    g_object_unref(doc);
    g_object_get(config, "local-capabilities", &local, NULL);
    gboolean started = kez_call_agent_config(agent, config, conf_);
    g_object_unref(config);
    // "ready" comes with the stack's confirmation; the binding follows the REGISTER.
    return started && log_.waitFor({"ready", "registration-failed"}, 10000) == "ready";
  }
  std::string wait(std::initializer_list<const char *> names, int ms = 15000)
  {
    return log_.waitFor(names, ms);
  }
  std::vector<std::string> lines() { return log_.lines(); }
  std::string all()
  {
    std::string out;
    for (const std::string &l : log_.lines())
      out += l + "\n";
    return out;
  }

  KezCallAgent *agent = nullptr;
  KezMediaEndpoint *local = nullptr;

private:
  kez_test::SignalLog log_;
  KezSipFactory *factory_;
  KezProvisioning *prov_;
  KezBootstrapConfig *conf_;
};

} // namespace

#endif
