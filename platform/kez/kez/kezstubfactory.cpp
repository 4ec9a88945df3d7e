/* KezStubFactory: lazily made objects are made under the factory's lock, so two threads asking
 * at once get the same one. */
#include "kezstubfactory.h"

#include "kezassert.h"
#include "kezfactoryslot.h"
#include "kezcallagentphonebooksearcher.h"
#include "kezcallagentpresencebackend.h"
#include "kezdefaultgrabberfactory.h"
#include "kezdefaultmainlooprunner.h"
#include "kezmemorybitratedatabase.h"
#include "keznobitrateadaption.h"
#include "kezstubcallagent.h"
#include "kezstubconnectionmanager.h"
#include "kezstubdirectory.h"
#include "kezstubfactory.priv.h"
#include "kezstubfloormanager.h"
#include "kezstubtestvalues.h"
#include "kezteststubrenderer.h"

namespace
{

KezStubFactoryPrivate *priv_of(gpointer self)
{
  return KEZ_STUB_FACTORY(self)->priv;
}

using kez_factory_slot::ref_or_null;

KezCallAgent *make_default_agent()
{
  KezStubCallAgent *agent = kez_stub_call_agent_new();
  g_object_set(agent, "xml", kez_stub_factory_default_xml(), NULL);
  return KEZ_CALL_AGENT(agent);
}

KezMainLoopRunner *f_get_runner(KezFactory *self)
{
  return kez_factory_slot::take_or_make(&priv_of(self)->mutex, &priv_of(self)->runner, [] {
    return KEZ_MAIN_LOOP_RUNNER(kez_default_main_loop_runner_new());
  });
}

KezNetworkAgent *f_get_network_agent(KezFactory *)
{
  return NULL;
}

void f_set_network_agent(KezFactory *, KezNetworkAgent *)
{
  g_message("kez_stub_factory_set_network_agent: the simulated back end has no network agent; "
            "ignored");
}

KezCallAgent *f_provide_call_agent(KezFactory *self)
{
  return kez_factory_slot::take_or_make(&priv_of(self)->mutex, &priv_of(self)->call_agent,
                                        make_default_agent);
}

KezProvisioning *f_get_provisioning(KezFactory *self)
{
  KezProvisioning *p = kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->prov);
  if (!p)
    g_warning("kez_stub_factory_get_provisioning: no provisioning object");
  return p;
}

KezFloorManager *f_get_floor_manager(KezFactory *)
{
  return KEZ_FLOOR_MANAGER(kez_stub_floor_manager_new());
}

KezConnectionManager *kez_stub_factory_get_connection_manager(KezFactory *self)
{
  KezConnectionManager *m =
      kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->conn_manager);
  KEZ_ASSERT(m);
  return m;
}

constexpr auto f_get_presence_module = kez_factory_slot::presence_module<f_provide_call_agent>;

KezMyContactsBackend *f_get_my_contacts(KezFactory *self)
{
  return kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->my_contacts);
}

KezRecentCallsBackend *f_get_recent_calls(KezFactory *self)
{
  return kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->recent_calls);
}

GObject *make_renderer_factory()
{
  return G_OBJECT(kez_test_renderer_factory_new());
}

KezBitrateAdaption *f_get_bitrate_adaption(KezFactory *)
{
  return KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
}

KezBitrateDatabase *f_get_bitrate_database(KezFactory *self)
{
  return kez_factory_slot::take_or_make(
      &priv_of(self)->mutex, &priv_of(self)->bitrate_database,
      [] { return KEZ_BITRATE_DATABASE(kez_memory_bitrate_database_new()); });
}

KezInitialBitrateSelector *f_get_initial_bitrate_selector(KezFactory *self)
{
  return kez_factory_slot::get(&priv_of(self)->mutex, &priv_of(self)->current_bitrate_selector);
}

void f_stop(KezFactory *self)
{
  kez_stub_factory_close(KEZ_STUB_FACTORY(self));
}

// A factory given no connection manager makes the simulated one.
void maybe_make_default_connection_manager(KezStubFactoryPrivate *priv)
{
  if (!priv->conn_manager)
    priv->conn_manager = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  KEZ_ASSERT(priv->conn_manager);
}

} // namespace

const gchar *kez_stub_factory_default_xml(void)
{
  return "<?xml version=\"1.0\"?> <!--default_xml from kez_stub_factory--> "
         "<ProvData ProvData=\"On\"> <Configuration> <MaxOutBandwidth>300</MaxOutBandwidth> "
         "</Configuration> <Services> <Sip> <SignOnUri>" KEZ_STUB_TEST_USER "</SignOnUri> "
         "<OwnCallAgentPort>5060</OwnCallAgentPort> </Sip> </Services> </ProvData>";
}

void kez_stub_factory_factory_iface_init(KezFactoryInterface *iface)
{
  kez_factory_slot::fill_shared_iface<priv_of, f_provide_call_agent, make_renderer_factory,
                                      kez_factory_slot::default_grabber_factory<FALSE>>(iface);
  iface->get_main_loop_runner = f_get_runner;
  iface->get_network_agent = f_get_network_agent;
  iface->set_network_agent = f_set_network_agent;
  iface->get_provisioning = f_get_provisioning;
  iface->get_floor_manager = f_get_floor_manager;
  iface->get_connection_manager = kez_stub_factory_get_connection_manager;
  iface->get_my_contacts = f_get_my_contacts;
  iface->get_recent_calls = f_get_recent_calls;
  iface->get_bitrate_adaption = f_get_bitrate_adaption;
  iface->get_bitrate_database = f_get_bitrate_database;
  iface->get_initial_bitrate_selector = f_get_initial_bitrate_selector;
  iface->stop = f_stop;
}

KezStubFactory *kez_stub_factory_new(KezCallAgent *call_agent, KezConnectionManager *conn_manager)
{
  return KEZ_STUB_FACTORY(g_object_new(KEZ_TYPE_STUB_FACTORY, "call-agent", call_agent,
                                       "conn-manager", conn_manager, NULL));
}

void kez_stub_factory_constructed_hook(KezStubFactory *self)
{
  KezStubFactoryPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (!priv->call_agent)
    priv->call_agent = make_default_agent();
  maybe_make_default_connection_manager(priv);
  priv->my_contacts = KEZ_MY_CONTACTS_BACKEND(kez_my_contacts_stub_backend_new());
  priv->recent_calls = KEZ_RECENT_CALLS_BACKEND(kez_recent_calls_stub_backend_new());
  g_mutex_unlock(&priv->mutex);
  // The store keeps the presence module; the factory does not.
  KezPresenceBackend *presence = f_get_presence_module(KEZ_FACTORY(self));
  kez_my_contacts_backend_set_presence_backend(priv->my_contacts, presence);
  g_object_unref(presence);
}

void kez_stub_factory_set_bitrate_database(KezStubFactory *factory, KezBitrateDatabase *database)
{
  g_return_if_fail(KEZ_IS_STUB_FACTORY(factory));
  KEZ_ASSERT(database);
  kez_factory_slot::set(&factory->priv->mutex, &factory->priv->bitrate_database, database);
}

void kez_stub_factory_close(KezStubFactory *factory)
{
  g_return_if_fail(KEZ_IS_STUB_FACTORY(factory));
  KezStubFactoryPrivate *priv = factory->priv;
  KezCallAgent *agent = NULL;
  kez_factory_slot::close_once(&priv->mutex, &priv->closed,
                               [&] { agent = ref_or_null(priv->call_agent); });
  kez_factory_slot::stop_call_agent(agent);
}

void kez_stub_factory_dispose_hook(KezStubFactory *self)
{
  KezStubFactoryPrivate *priv = self->priv;
  if (priv->disposed)
    return;
  priv->disposed = TRUE;
  kez_stub_factory_close(self);
  kez_factory_slot::release_in_order(&priv->mutex, &priv->my_contacts, &priv->recent_calls,
                                     &priv->prov, &priv->call_agent, &priv->renderer_factory,
                                     &priv->grabber_factory, &priv->bitrate_database,
                                     &priv->conn_manager, &priv->runner);
}

void kez_stub_factory_finalize_hook(KezStubFactory *) {}

GString *kez_stub_factory_write_serialize(KezStubFactory *, GString *buffer)
{
  return buffer;
}
