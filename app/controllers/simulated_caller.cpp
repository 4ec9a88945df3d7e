/*
 * Plays the far end of a call with a stub call agent of its own, so that calls can be placed,
 * ended and counted without a real other party. The constructor connects the agent's signals and
 * then configures it under the given address; call() and hang_up() drive one call at a time, and
 * the signal handlers answer the called side and record how the call went. The flag calling_ is
 * shared by both directions: call() sets it, and hang_up(), a reject or a remote hangup clears it.
 * make_reachable() separately prepares the agent of a given factory to be the called side.
 */
#include "simulated_caller.h"

#include "cxxkez.h"
#include "kezconfig.h"
#include "kezconfiguration.h"
#include "kezmediaendpoint.h"
#include "kezprovdata.h"
#include "kezservices.h"
#include "kezsip.h"
#include "kezstubcallagent.h"
#include "kezfactory.h"
#include "kezstubtestvalues.h"

namespace Rux
{
namespace
{
// The provisioning a registered agent needs: its sign-on URI and the name its calls carry.
KezConfig *caller_config(const std::string &uri, const std::string &name)
{
  // Built from the inside out: each part is set into its parent and the local reference dropped at
  // the end, so the returned config is the one reference the caller has to release.
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "sign-on-uri", uri.c_str(), NULL);
  KezServices *services = kez_services_new();
  g_object_set(services, "sip", sip, NULL);
  KezConfiguration *configuration = kez_configuration_new();
  g_object_set(configuration, "display-name", name.c_str(), NULL);
  KezProvData *prov = kez_prov_data_new();
  g_object_set(prov, "services", services, "configuration", configuration, NULL);
  KezConfig *config = kez_config_new();
  g_object_set(config, "prov-data", prov, NULL);
  KezMediaEndpoint *caps = kez_media_endpoint_new();
  g_object_set(config, "local-capabilities", caps, NULL);
  g_object_unref(caps);
  g_object_unref(prov);
  g_object_unref(configuration);
  g_object_unref(services);
  g_object_unref(sip);
  return config;
}
} // namespace

SimulatedCaller::SimulatedCaller(const std::string &own_uri, const std::string &display_name)
    : agent_(kez_stub_call_agent_new())
{
  g_signal_connect(agent_, "call-confirm", G_CALLBACK(on_confirm), this);
  g_signal_connect(agent_, "call-reject", G_CALLBACK(on_reject), this);
  g_signal_connect(agent_, "remote-hangup", G_CALLBACK(on_remote_hangup), this);
  g_signal_connect(agent_, "incoming-update", G_CALLBACK(on_incoming_update), this);
  // An empty display name falls back to the address, so the config carries a name whenever it has
  // an address.
  KezConfig *config = caller_config(own_uri, display_name.empty() ? own_uri : display_name);
  kez_call_agent_config(KEZ_CALL_AGENT(agent_), config, NULL);
  g_object_unref(config);
}

SimulatedCaller::~SimulatedCaller()
{
  // Disconnected before the close, so that a signal raised while the agent shuts down does not
  // reach an object being destroyed. The match is by the data pointer, which is why each
  // connection above passes this.
  g_signal_handlers_disconnect_by_data(agent_, this);
  kez_stub_call_agent_close(agent_);
  g_object_unref(agent_);
}

std::string SimulatedCaller::local_user()
{
  return KEZ_STUB_TEST_USER;
}

bool SimulatedCaller::make_reachable(Kez::Factory *factory)
{
  auto *handle =
      factory ? reinterpret_cast<KezFactory *>(Kez::detail::Access::handle(factory)) : nullptr;
  if (!handle)
    return false;
  KezCallAgent *agent = kez_factory_provide_call_agent(handle);
  if (!agent)
    return false;
  bool done = false;
  // Another kind of agent is left unconfigured and the result is false.
  if (KEZ_IS_STUB_CALL_AGENT(agent)) {
    KezContact *self = kez_contact_new(local_user().c_str());
    KezStubCallAgent *known = kez_stub_call_agent_lookup_agent(self);
    g_object_unref(self);
    if (known) {
      // The lookup only tells whether the name already leads to this very agent. If it leads to
      // none or to a different one, the agent is configured under the local user's name below.
      done = (void *)known == (void *)agent;
      g_object_unref(known);
    }
    if (!done) {
      KezConfig *config = caller_config(local_user(), local_user());
      done = kez_call_agent_config(agent, config, NULL);
      g_object_unref(config);
    }
  }
  g_object_unref(agent);
  return done;
}

bool SimulatedCaller::call(const std::string &uri)
{
  // Claims the one call in a single step: of two callers at once, one gets false back and starts
  // nothing.
  if (calling_.exchange(true))
    return false;
  KezContact *to = kez_contact_new(uri.c_str());
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  // The number is raised before it is passed on, so the first call differs from the initial value
  // and hang_up() can name the same call later.
  kez_call_agent_session_start(KEZ_CALL_AGENT(agent_), to, endpoint, ++conference_id_, TRUE, 0);
  g_object_unref(endpoint);
  g_object_unref(to);
  return true;
}

bool SimulatedCaller::hang_up()
{
  // False when no call is up, which includes one the other side has already rejected or hung up;
  // no second end is sent for it.
  if (!calling_.exchange(false))
    return false;
  return kez_call_agent_session_end(KEZ_CALL_AGENT(agent_), conference_id_) == 0;
}

void SimulatedCaller::settle()
{
  kez_stub_call_agent_wait_idle(agent_);
}

void SimulatedCaller::on_confirm(KezStubCallAgent *agent, int conference_id, void *, const char *,
                                 int, SimulatedCaller *self)
{
  // The call went out without an offer: the acknowledgement carries it, and only with it does
  // the answering side's call start.
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  kez_call_agent_ack_call_confirm(KEZ_CALL_AGENT(agent), endpoint, conference_id);
  g_object_unref(endpoint);
  ++self->confirms_;
}

void SimulatedCaller::on_reject(KezStubCallAgent *, int, int reason, const char *,
                                SimulatedCaller *self)
{
  self->reject_reason_ = reason;
  ++self->rejects_;
  self->calling_ = false;
}

void SimulatedCaller::on_incoming_update(KezStubCallAgent *agent, int conference_id, void *,
                                         SimulatedCaller *)
{
  // A hold or a change of media from the called side is agreed to, as a far end's phone does;
  // left unanswered, the called side waits out its own bound before it goes on.
  KezMediaEndpoint *endpoint = kez_media_endpoint_new();
  kez_call_agent_accept_incoming_update(KEZ_CALL_AGENT(agent), conference_id, endpoint);
  g_object_unref(endpoint);
}

void SimulatedCaller::on_remote_hangup(KezStubCallAgent *, int, int, const char *,
                                       SimulatedCaller *self)
{
  ++self->remote_hangups_;
  self->calling_ = false;
}
} // namespace Rux
