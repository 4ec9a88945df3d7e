/* KezSipFactory: lazily made back ends are made under the factory's lock, so callers on
 * different threads get the same one. */
#include "kezsipfactory.h"

#include "kezassert.h"
#include "kezfactoryslot.h"
#include "kezbfcpfloormanager.h"
#include "kezcallagentphonebooksearcher.h"
#include "kezcallagentpresencebackend.h"
#include "kezconservativebitrateselector.h"
#include "kezdefaultgrabberfactory.h"
#include "kezdefaultrendererfactory.h"
#include "kezdnsprovider.h"
#include "kezfilebitratedatabase.h"
#include "kezmycontactsfilebackend.h"
#include "kezrecentcallsfilebackend.h"
#include "kezserialize.h"
#include "kezsipfactory.priv.h"
#include "kezsipfsm.h"
#include "kezstandardbitrateadaption.h"
#include "kezudpconnectionmanager.h"
#include "kezwinnetworkagent.h"

namespace
{

// Gives the instance data without taking the lock, so a caller must lock the mutex before it
// touches a field that can change, such as network_agent.
KezSipFactoryPrivate *priv_of(gpointer self)
{
  return KEZ_SIP_FACTORY(self)->priv;
}

using kez_factory_slot::ref_or_null;

// LOCK: mutex held by the caller.
KezNetworkAgent *network_agent_locked(KezSipFactoryPrivate *priv)
{
  // The pointer returned is borrowed: the field keeps the only reference made here. A function
  // that hands it outside the lock must add its own first, as f_get_network_agent does, because
  // f_set_network_agent can swap the field and drop the old object at any moment after unlocking.
  if (!priv->network_agent)
    priv->network_agent = KEZ_NETWORK_AGENT(kez_win_network_agent_new());
  return priv->network_agent;
}

// LOCK: mutex held by the caller.
KezDefaultMainLoopRunner *runner_locked(KezSipFactoryPrivate *priv)
{
  // Its creation starts the protocol thread.
  if (!priv->main_loop_runner)
    priv->main_loop_runner = kez_default_main_loop_runner_new();
  return priv->main_loop_runner;
}

// LOCK: mutex held by the caller.
KezSipCallAgent *call_agent_locked(KezSipFactoryPrivate *priv)
{
  // Builds the agent once, from the bottom up: the runner yields a main context, the fsm is made
  // on that context, and the agent gets the fsm, the network agent and a DNS provider. As the
  // helpers it calls expect the mutex to be held already, none of them locks again; GMutex is not
  // recursive, and a second lock on the same thread would hang or abort.
  if (priv->call_agent)
    return priv->call_agent;
  KezMainLoopRunner *runner = KEZ_MAIN_LOOP_RUNNER(runner_locked(priv));
  KezMainContextWrapper *context = kez_main_loop_runner_get_main_context(runner);
  KezSipFsm *fsm = kez_sip_fsm_new(context);
  KezDnsProvider *provider = kez_dns_provider_new();
  priv->call_agent = kez_sip_call_agent_new(KEZ_FSM(fsm), network_agent_locked(priv),
                                            KEZ_HOST_ADDRESS_PROVIDER(provider));
  // These three were obtained here and are given back. The runner and the network agent are not,
  // since they are borrowed from the factory's fields.
  g_object_unref(provider);
  g_object_unref(fsm);
  g_object_unref(context);
  return priv->call_agent;
}

KezMainLoopRunner *f_get_main_loop_runner(KezFactory *self)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  // The reference is added before the unlock, so the object can't lose its last one between lookup
  // and return. The caller owns it and must unref it.
  auto *runner = KEZ_MAIN_LOOP_RUNNER(g_object_ref(runner_locked(priv)));
  g_mutex_unlock(&priv->mutex);
  return runner;
}

KezNetworkAgent *f_get_network_agent(KezFactory *self)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  auto *agent = KEZ_NETWORK_AGENT(g_object_ref(network_agent_locked(priv)));
  g_mutex_unlock(&priv->mutex);
  return agent;
}

// Swaps the stored agent and passes the new one on to a call agent that already exists, since that
// one received its network agent at construction. NULL is accepted: it empties the field, and the
// next f_get_network_agent makes a Windows agent again.
void f_set_network_agent(KezFactory *self, KezNetworkAgent *agent)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  if (agent)
    g_object_ref(agent);
  g_mutex_lock(&priv->mutex);
  KezNetworkAgent *old = priv->network_agent;
  priv->network_agent = agent;
  // Holding a reference keeps the call agent alive after the unlock. The property is set outside
  // the lock, so code reacting to the change may call back into the factory without deadlock.
  KezSipCallAgent *call_agent = ref_or_null(priv->call_agent);
  g_mutex_unlock(&priv->mutex);
  if (call_agent) {
    g_object_set(call_agent, "network-agent", agent, NULL);
    g_object_unref(call_agent);
  }
  // The old agent goes last, once the call agent has been told of its successor. Passing the agent
  // that is already stored also works: one reference is added above and one dropped here, leaving
  // the count unchanged.
  if (old)
    g_object_unref(old);
}

KezCallAgent *f_provide_call_agent(KezFactory *self)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  auto *agent = KEZ_CALL_AGENT(g_object_ref(call_agent_locked(priv)));
  g_mutex_unlock(&priv->mutex);
  return agent;
}

KezProvisioning *f_get_provisioning(KezFactory *self)
{
  // There is no lazy creation here: kez_sip_factory_constructed_hook fills this field, and the
  // assert relies on that having run.
  KezProvisioning *p = kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->provisioning);
  KEZ_ASSERT(p);
  return p;
}

KezFloorManager *f_get_floor_manager(KezFactory *)
{
  // A new one for every call: each keeps its own BFCP connection.
  return KEZ_FLOOR_MANAGER(kez_bfcp_floor_manager_new());
}

KezConnectionManager *f_get_connection_manager(KezFactory *self)
{
  return kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->connection_manager);
}

// Bound to f_provide_call_agent, which locks the factory's mutex, so it must not be called with
// that mutex held.
constexpr auto f_get_presence_module = kez_factory_slot::presence_module<f_provide_call_agent>;

// Creates the file backend on first use and connects it to the presence module in a second step,
// after unlocking. my_contacts_file has to be set before the first call.
KezMyContactsBackend *f_get_my_contacts(KezFactory *self)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  gboolean made = FALSE;
  if (!priv->my_contacts) {
    KEZ_ASSERT(priv->my_contacts_file);
    priv->my_contacts =
        KEZ_MY_CONTACTS_BACKEND(kez_my_contacts_file_backend_new(priv->my_contacts_file));
    made = TRUE;
  }
  KEZ_ASSERT(priv->my_contacts);
  KezMyContactsBackend *contacts = KEZ_MY_CONTACTS_BACKEND(g_object_ref(priv->my_contacts));
  g_mutex_unlock(&priv->mutex);
  // Only the call that created the backend connects it; later calls find the field filled and skip
  // this.
  if (made) {
    // Outside the lock: the presence module asks the factory for the call agent.
    KezPresenceBackend *presence = f_get_presence_module(self);
    kez_my_contacts_backend_set_presence_backend(contacts, presence);
    g_object_unref(presence);
  }
  return contacts;
}

KezRecentCallsBackend *f_get_recent_calls(KezFactory *self)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  // recent_calls_file is needed only for the first call. Once the backend exists, the path is not
  // looked at again here.
  if (!priv->recent_calls) {
    KEZ_ASSERT(priv->recent_calls_file);
    priv->recent_calls =
        KEZ_RECENT_CALLS_BACKEND(kez_recent_calls_file_backend_new(priv->recent_calls_file));
  }
  KEZ_ASSERT(priv->recent_calls);
  KezRecentCallsBackend *calls = KEZ_RECENT_CALLS_BACKEND(g_object_ref(priv->recent_calls));
  g_mutex_unlock(&priv->mutex);
  return calls;
}

GObject *make_renderer_factory()
{
  return G_OBJECT(kez_default_renderer_factory_new());
}

// Makes a new object on each call and stores nothing, so two callers never share adaption state
// through the factory.
KezBitrateAdaption *f_get_bitrate_adaption(KezFactory *)
{
  return KEZ_BITRATE_ADAPTION(kez_standard_bitrate_adaption_new());
}

// Returns NULL when no bitrate_history_file is set, so callers must check. With a file set, the
// database is made once and each caller gets its own reference.
KezBitrateDatabase *f_get_bitrate_database(KezFactory *self)
{
  KezSipFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezBitrateDatabase *d = NULL;
  if (priv->bitrate_history_file) {
    if (!priv->bitrate_database)
      priv->bitrate_database =
          KEZ_BITRATE_DATABASE(kez_file_bitrate_database_new(priv->bitrate_history_file));
    d = KEZ_BITRATE_DATABASE(g_object_ref(priv->bitrate_database));
  }
  g_mutex_unlock(&priv->mutex);
  return d;
}

KezInitialBitrateSelector *f_get_initial_bitrate_selector(KezFactory *)
{
  return KEZ_INITIAL_BITRATE_SELECTOR(kez_conservative_bitrate_selector_new());
}

// Stopping only closes: the factory's fields keep their objects until dispose.
void f_stop(KezFactory *self)
{
  kez_sip_factory_close(KEZ_SIP_FACTORY(self));
}

} // namespace

void kez_sip_factory_factory_iface_init(KezFactoryInterface *iface)
{
  // Comes first so that the assignments below have the last word on any slot both of them set.
  kez_factory_slot::fill_shared_iface<priv_of, f_provide_call_agent, make_renderer_factory,
                                      kez_factory_slot::default_grabber_factory<TRUE>>(iface);
  iface->get_main_loop_runner = f_get_main_loop_runner;
  iface->get_network_agent = f_get_network_agent;
  iface->set_network_agent = f_set_network_agent;
  iface->get_provisioning = f_get_provisioning;
  iface->get_floor_manager = f_get_floor_manager;
  iface->get_connection_manager = f_get_connection_manager;
  iface->get_my_contacts = f_get_my_contacts;
  iface->get_recent_calls = f_get_recent_calls;
  iface->get_bitrate_adaption = f_get_bitrate_adaption;
  iface->get_bitrate_database = f_get_bitrate_database;
  iface->get_initial_bitrate_selector = f_get_initial_bitrate_selector;
  iface->stop = f_stop;
}

KezSipFactory *kez_sip_factory_new(void)
{
  return KEZ_SIP_FACTORY(g_object_new(KEZ_TYPE_SIP_FACTORY, NULL));
}

// Building the call agent here also makes the runner, and so starts the protocol thread, along
// with the network agent. A new factory therefore already has a running thread that
// kez_sip_factory_close has to end.
void kez_sip_factory_constructed_hook(KezSipFactory *self)
{
  KezSipFactoryPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezSipCallAgent *agent = call_agent_locked(priv);
  // Runs with the mutex held, so these constructors must not ask the factory for anything.
  priv->provisioning = KEZ_PROVISIONING(kez_call_agent_provisioning_new(KEZ_CALL_AGENT(agent)));
  priv->connection_manager = KEZ_CONNECTION_MANAGER(kez_udp_connection_manager_new());
  KEZ_ASSERT(priv->connection_manager);
  g_mutex_unlock(&priv->mutex);
}

void kez_sip_factory_close(KezSipFactory *factory)
{
  g_return_if_fail(KEZ_IS_SIP_FACTORY(factory));
  KezSipFactoryPrivate *priv = factory->priv;
  KezSipCallAgent *agent = NULL;
  KezDefaultMainLoopRunner *runner = NULL;
  // The lock is needed only to collect references; the slow work of stopping follows outside it.
  // If the factory was closed before, both pointers stay NULL and the runner is not closed twice.
  kez_factory_slot::close_once(&priv->mutex, &priv->closed, [&] {
    agent = ref_or_null(priv->call_agent);
    runner = ref_or_null(priv->main_loop_runner);
  });
  // The call agent is stopped before the runner, because its fsm lives on the runner's main
  // context and needs that loop to finish its work.
  kez_factory_slot::stop_call_agent(agent ? KEZ_CALL_AGENT(agent) : NULL);
  if (runner) {
    kez_default_main_loop_runner_close(runner);
    g_object_unref(runner);
  }
}

void kez_sip_factory_dispose_hook(KezSipFactory *self)
{
  KezSipFactoryPrivate *priv = self->priv;
  // GObject may run dispose more than once, so the flag lets the release happen a single time.
  if (priv->disposed)
    return;
  priv->disposed = TRUE;
  // Does nothing new if f_stop already closed the factory; otherwise the thread is ended here,
  // before the objects it uses are released.
  kez_sip_factory_close(self);
  // The call agent (and with it the fsm and the stack) goes after the thread was joined.
  kez_factory_slot::release_in_order(
      &priv->mutex, &priv->main_loop_runner, &priv->renderer_factory, &priv->grabber_factory,
      &priv->my_contacts, &priv->recent_calls, &priv->provisioning, &priv->network_agent,
      &priv->call_agent, &priv->bitrate_database, &priv->connection_manager);
}

void kez_sip_factory_finalize_hook(KezSipFactory *) {}

GString *kez_sip_factory_write_serialize(KezSipFactory *self, GString *buffer)
{
  KezSipFactoryPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  g_string_append(buffer, "<SipFactory>");
  const struct {
    const char *element;
    const gchar *value;
  } fields[] = {{"my_contacts_file", priv->my_contacts_file},
                {"recent_calls_file", priv->recent_calls_file},
                {"bitrate_history_file", priv->bitrate_history_file}};
  // Each element is written even if its path is unset, in table order:
  // <SipFactory><my_contacts_file>, its value, </my_contacts_file>, then the other two.
  for (const auto &f : fields) {
    g_string_append_printf(buffer, "<%s>", f.element);
    kez_stream_write_string(buffer, f.value);
    g_string_append_printf(buffer, "</%s>", f.element);
  }
  g_string_append(buffer, "</SipFactory>");
  g_mutex_unlock(&priv->mutex);
  // The caller's own buffer comes back, so calls can be chained; no new string is made.
  return buffer;
}
