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
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  if (!priv->runner)
    priv->runner = KEZ_MAIN_LOOP_RUNNER(kez_default_main_loop_runner_new());
  KezMainLoopRunner *r = ref_or_null(priv->runner);
  g_mutex_unlock(&priv->mutex);
  return r;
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
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  if (!priv->call_agent)
    priv->call_agent = make_default_agent();
  KezCallAgent *a = ref_or_null(priv->call_agent);
  g_mutex_unlock(&priv->mutex);
  return a;
}

KezProvisioning *f_get_provisioning(KezFactory *self)
{
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezProvisioning *p = ref_or_null(priv->prov);
  g_mutex_unlock(&priv->mutex);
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
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezConnectionManager *m = ref_or_null(priv->conn_manager);
  g_mutex_unlock(&priv->mutex);
  KEZ_ASSERT(m);
  return m;
}

KezPhonebookSearcher *f_get_phonebook(KezFactory *self)
{
  KezCallAgent *agent = f_provide_call_agent(self);
  auto *s = KEZ_PHONEBOOK_SEARCHER(kez_call_agent_phonebook_searcher_new(agent));
  g_object_unref(agent);
  return s;
}

KezPresenceBackend *f_get_presence_module(KezFactory *self)
{
  KezCallAgent *agent = f_provide_call_agent(self);
  auto *p = KEZ_PRESENCE_BACKEND(kez_call_agent_presence_backend_new(agent));
  g_object_unref(agent);
  return p;
}

KezMyContactsBackend *f_get_my_contacts(KezFactory *self)
{
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezMyContactsBackend *m = ref_or_null(priv->my_contacts);
  g_mutex_unlock(&priv->mutex);
  return m;
}

KezRecentCallsBackend *f_get_recent_calls(KezFactory *self)
{
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezRecentCallsBackend *r = ref_or_null(priv->recent_calls);
  g_mutex_unlock(&priv->mutex);
  return r;
}

GObject *make_renderer_factory()
{
  return G_OBJECT(kez_test_renderer_factory_new());
}

GObject *make_grabber_factory()
{
  KezDefaultGrabberFactory *factory = kez_default_grabber_factory_new();
  // Test sources, never the machine's camera or microphone.
  g_object_set(factory, "use-devices", FALSE, NULL);
  return G_OBJECT(factory);
}

KezRendererFactory *f_get_renderer_factory(KezFactory *self)
{
  return (KezRendererFactory *)kez_factory_slot::take_or_make(
      &priv_of(self)->mutex, &priv_of(self)->renderer_factory, make_renderer_factory);
}

KezGrabberFactory *f_get_grabber_factory(KezFactory *self)
{
  return (KezGrabberFactory *)kez_factory_slot::take_or_make(
      &priv_of(self)->mutex, &priv_of(self)->grabber_factory, make_grabber_factory);
}

void f_set_renderer_factory(KezFactory *self, KezRendererFactory *factory)
{
  kez_factory_slot::set(&priv_of(self)->mutex, &priv_of(self)->renderer_factory,
                        (GObject *)factory);
}

void f_set_grabber_factory(KezFactory *self, KezGrabberFactory *factory)
{
  kez_factory_slot::set(&priv_of(self)->mutex, &priv_of(self)->grabber_factory, (GObject *)factory);
}

KezBitrateAdaption *f_get_bitrate_adaption(KezFactory *)
{
  return KEZ_BITRATE_ADAPTION(kez_no_bitrate_adaption_new());
}

KezBitrateDatabase *f_get_bitrate_database(KezFactory *self)
{
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  if (!priv->bitrate_database)
    priv->bitrate_database = KEZ_BITRATE_DATABASE(kez_memory_bitrate_database_new());
  KezBitrateDatabase *d = ref_or_null(priv->bitrate_database);
  g_mutex_unlock(&priv->mutex);
  return d;
}

KezInitialBitrateSelector *f_get_initial_bitrate_selector(KezFactory *self)
{
  KezStubFactoryPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezInitialBitrateSelector *s = ref_or_null(priv->current_bitrate_selector);
  g_mutex_unlock(&priv->mutex);
  return s;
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
  iface->get_main_loop_runner = f_get_runner;
  iface->get_network_agent = f_get_network_agent;
  iface->set_network_agent = f_set_network_agent;
  iface->provide_call_agent = f_provide_call_agent;
  iface->get_provisioning = f_get_provisioning;
  iface->get_floor_manager = f_get_floor_manager;
  iface->get_connection_manager = kez_stub_factory_get_connection_manager;
  iface->get_phonebook = f_get_phonebook;
  iface->get_presence_module = f_get_presence_module;
  iface->get_my_contacts = f_get_my_contacts;
  iface->get_recent_calls = f_get_recent_calls;
  iface->get_renderer_factory = f_get_renderer_factory;
  iface->get_grabber_factory = f_get_grabber_factory;
  iface->set_renderer_factory = f_set_renderer_factory;
  iface->set_grabber_factory = f_set_grabber_factory;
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
  g_object_ref(database);
  g_mutex_lock(&factory->priv->mutex);
  KezBitrateDatabase *old = factory->priv->bitrate_database;
  factory->priv->bitrate_database = database;
  g_mutex_unlock(&factory->priv->mutex);
  if (old)
    g_object_unref(old);
}

void kez_stub_factory_close(KezStubFactory *factory)
{
  g_return_if_fail(KEZ_IS_STUB_FACTORY(factory));
  KezStubFactoryPrivate *priv = factory->priv;
  g_mutex_lock(&priv->mutex);
  gboolean was = priv->closed;
  priv->closed = TRUE;
  KezCallAgent *agent = was ? NULL : ref_or_null(priv->call_agent);
  g_mutex_unlock(&priv->mutex);
  if (agent) {
    kez_call_agent_stop(agent);
    g_object_unref(agent);
  }
}

void kez_stub_factory_dispose_hook(KezStubFactory *self)
{
  KezStubFactoryPrivate *priv = self->priv;
  if (priv->disposed)
    return;
  priv->disposed = TRUE;
  kez_stub_factory_close(self);
  g_mutex_lock(&priv->mutex);
  GObject *order[] = {
      (GObject *)priv->my_contacts,      (GObject *)priv->recent_calls, (GObject *)priv->prov,
      (GObject *)priv->call_agent,       priv->renderer_factory,        priv->grabber_factory,
      (GObject *)priv->bitrate_database, (GObject *)priv->conn_manager, (GObject *)priv->runner};
  priv->my_contacts = NULL;
  priv->recent_calls = NULL;
  priv->prov = NULL;
  priv->call_agent = NULL;
  priv->renderer_factory = priv->grabber_factory = NULL;
  priv->bitrate_database = NULL;
  priv->conn_manager = NULL;
  priv->runner = NULL;
  g_mutex_unlock(&priv->mutex);
  for (GObject *o : order)
    if (o)
      g_object_unref(o);
}

void kez_stub_factory_finalize_hook(KezStubFactory *) {}

GString *kez_stub_factory_write_serialize(KezStubFactory *, GString *buffer)
{
  return buffer;
}
