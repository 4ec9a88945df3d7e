/*
 * Builds two GObject types, a scripted provisioning service and a factory that wraps another
 * factory, plus helpers that make their input and look at the process's threads. A bootstrap
 * attempt is recorded together with its config, then looked up by server index in a table that
 * provisioning_set_answer fills, and it ends in a return code, a signal or silence. An answer must
 * therefore be set before the attempt it is meant for. The factory passes calls on to the wrapped
 * one, except where it was given a provisioning service or connection manager of its own.
 */
#include "kezpersonafakes.h"

#include <dirent.h>

#include <map>
#include <mutex>

#include "kezserialize.h"
#include "kezstubfactory.h"
#include "kezstubtestvalues.h"

namespace kezfake
{
namespace
{

// ---- provisioning ----

struct Prov {
  // GObject has to be the first member, because the same pointer is used as a GObject and as a
  // Prov.
  GObject parent;
  // Guards answers, attempts and boot. The C++ members are held by pointer because GObject
  // allocates the instance as zeroed memory and runs no C++ constructors or destructors.
  std::mutex *lock;
  std::map<gint, Answer> *answers;
  std::vector<gint> *attempts;
  // Set once in provisioning_new, before the object is handed out, and then left alone until
  // finalize.
  KezProvData *data;
  KezBootstrapConfig *boot;
};
struct ProvClass {
  GObjectClass parent;
};

// A plain cast with no type check: the pointer must be an instance of the type from prov_get_type.
Prov *prov_of(gpointer p)
{
  return (Prov *)p;
}

// Records the attempt first, so refused and silent ones also show up in provisioning_attempts and
// leave their config in boot. After that start_result wins over silent, and silent over error. For
// example, an answer with start_result 5 and error 403 returns 5 and emits nothing.
gint start_bootstrap(KezProvisioning *self, KezBootstrapConfig *boot, gint index)
{
  Prov *p = prov_of(self);
  Answer answer;
  {
    // The block ends before any signal is emitted. A handler may then ask for the config or start
    // the next bootstrap at once; with this non-recursive mutex still held it would deadlock.
    std::lock_guard<std::mutex> guard(*p->lock);
    p->attempts->push_back(index);
    // An index without an entry keeps the default Answer, which leads to "new-config".
    auto it = p->answers->find(index);
    if (it != p->answers->end())
      answer = it->second;
    // The new config is referenced before the old one is released, so passing the same object
    // twice cannot free it in between.
    if (boot)
      g_object_ref(boot);
    if (p->boot)
      g_object_unref(p->boot);
    p->boot = boot;
  }
  if (answer.start_result)
    return answer.start_result;
  if (answer.silent)
    return 0;
  // The signal runs its handlers inside this call, so the caller sees the outcome before
  // start_bootstrap has returned 0.
  if (answer.error)
    g_signal_emit_by_name(self, "error", answer.error, answer.phrase.c_str());
  else
    g_signal_emit_by_name(self, "new-config");
  return 0;
}

void prov_iface_init(gpointer g_iface, gpointer)
{
  auto *iface = (KezProvisioningInterface *)g_iface;
  iface->get_prov_data = [](KezProvisioning *self) -> KezProvData * {
    Prov *p = prov_of(self);
    std::lock_guard<std::mutex> guard(*p->lock);
    return p->data ? kez_prov_data_copy(p->data) : NULL;
  };
  iface->get_bootstrap_config = [](KezProvisioning *self) -> KezBootstrapConfig * {
    Prov *p = prov_of(self);
    std::lock_guard<std::mutex> guard(*p->lock);
    // The reference is taken under the lock, otherwise a concurrent start_bootstrap could release
    // the config between the read and the ref.
    return p->boot ? KEZ_BOOTSTRAP_CONFIG(g_object_ref(p->boot)) : NULL;
  };
  iface->start_bootstrap = start_bootstrap;
}

GType prov_get_type()
{
  static gsize type = 0;
  // One thread registers the type while others wait here. The interface has to be added before
  // g_once_init_leave, or another thread could get a type that does not implement it yet.
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(ProvClass);
    info.instance_size = sizeof(Prov);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        Prov *p = prov_of(o);
        delete p->lock;
        delete p->answers;
        delete p->attempts;
        g_clear_object(&p->data);
        g_clear_object(&p->boot);
        // The object's class is the one registered here, so its parent is GObject's. Chaining up
        // comes last because the members are still needed above.
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    // Runs within g_object_new. The remaining fields start as NULL from the zeroed allocation.
    info.instance_init = [](GTypeInstance *instance, gpointer) {
      Prov *p = prov_of(instance);
      p->lock = new std::mutex();
      p->answers = new std::map<gint, Answer>();
      p->attempts = new std::vector<gint>();
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezFakeProvisioning", &info, GTypeFlags(0));
    GInterfaceInfo iface = {prov_iface_init, NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_PROVISIONING, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

// ---- factory ----

struct Factory {
  GObject parent;
  // Holds a reference and must not be NULL, since the forwarding calls use it unchecked.
  KezFactory *inner;
  KezProvisioning *prov;             // the inner factory's when NULL
  KezConnectionManager *connections; // the inner factory's when NULL
};
struct FactoryClass {
  GObjectClass parent;
};

KezFactory *inner_of(KezFactory *f)
{
  return ((Factory *)f)->inner;
}

void factory_iface_init(gpointer g_iface, gpointer)
{
  // Calls are forwarded with inner_of, setters and stop included, so a change made here is a
  // change to the wrapped factory. Only get_provisioning and get_connection_manager can answer
  // from this object's own fields.
  auto *i = (KezFactoryInterface *)g_iface;
  i->get_main_loop_runner = [](KezFactory *f) {
    return kez_factory_get_main_loop_runner(inner_of(f));
  };
  i->get_network_agent = [](KezFactory *f) { return kez_factory_get_network_agent(inner_of(f)); };
  i->set_network_agent = [](KezFactory *f, KezNetworkAgent *a) {
    kez_factory_set_network_agent(inner_of(f), a);
  };
  i->provide_call_agent = [](KezFactory *f) { return kez_factory_provide_call_agent(inner_of(f)); };
  i->get_provisioning = [](KezFactory *f) -> KezProvisioning * {
    if (!((Factory *)f)->prov)
      return kez_factory_get_provisioning(inner_of(f));
    // The caller gets its own reference, and the factory keeps the one it releases in finalize.
    return KEZ_PROVISIONING(g_object_ref(((Factory *)f)->prov));
  };
  i->get_floor_manager = [](KezFactory *f) { return kez_factory_get_floor_manager(inner_of(f)); };
  i->get_connection_manager = [](KezFactory *f) -> KezConnectionManager * {
    if (((Factory *)f)->connections)
      return KEZ_CONNECTION_MANAGER(g_object_ref(((Factory *)f)->connections));
    return kez_factory_get_connection_manager(inner_of(f));
  };
  i->get_phonebook = [](KezFactory *f) { return kez_factory_get_phonebook(inner_of(f)); };
  i->get_presence_module = [](KezFactory *f) {
    return kez_factory_get_presence_module(inner_of(f));
  };
  i->get_my_contacts = [](KezFactory *f) { return kez_factory_get_my_contacts(inner_of(f)); };
  i->get_recent_calls = [](KezFactory *f) { return kez_factory_get_recent_calls(inner_of(f)); };
  i->get_renderer_factory = [](KezFactory *f) {
    return kez_factory_get_renderer_factory(inner_of(f));
  };
  i->get_grabber_factory = [](KezFactory *f) {
    return kez_factory_get_grabber_factory(inner_of(f));
  };
  i->set_renderer_factory = [](KezFactory *f, KezRendererFactory *r) {
    kez_factory_set_renderer_factory(inner_of(f), r);
  };
  i->set_grabber_factory = [](KezFactory *f, KezGrabberFactory *g) {
    kez_factory_set_grabber_factory(inner_of(f), g);
  };
  i->get_bitrate_adaption = [](KezFactory *f) {
    return kez_factory_get_bitrate_adaption(inner_of(f));
  };
  i->get_bitrate_database = [](KezFactory *f) {
    return kez_factory_get_bitrate_database(inner_of(f));
  };
  i->get_initial_bitrate_selector = [](KezFactory *f) {
    return kez_factory_get_initial_bitrate_selector(inner_of(f));
  };
  i->stop = [](KezFactory *f) { kez_factory_stop(inner_of(f)); };
}

GType factory_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(FactoryClass);
    info.instance_size = sizeof(Factory);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        auto *f = (Factory *)o;
        g_clear_object(&f->prov);
        g_clear_object(&f->connections);
        g_clear_object(&f->inner);
        G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
      };
    };
    GType t = g_type_register_static(G_TYPE_OBJECT, "KezFakePersonaFactory", &info, GTypeFlags(0));
    GInterfaceInfo iface = {factory_iface_init, NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_FACTORY, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

} // namespace

KezProvisioning *provisioning_new(KezProvData *prov_data)
{
  Prov *p = (Prov *)g_object_new(prov_get_type(), NULL);
  p->data = prov_data ? KEZ_PROV_DATA(g_object_ref(prov_data)) : NULL;
  return KEZ_PROVISIONING(p);
}

// Replaces an earlier answer for the same index. An attempt copies its answer under the lock, so a
// change made later does not affect it.
void provisioning_set_answer(KezProvisioning *prov, gint index, const Answer &answer)
{
  Prov *p = prov_of(prov);
  std::lock_guard<std::mutex> guard(*p->lock);
  (*p->answers)[index] = answer;
}

std::vector<gint> provisioning_attempts(KezProvisioning *prov)
{
  Prov *p = prov_of(prov);
  std::lock_guard<std::mutex> guard(*p->lock);
  // The copy is made while the lock is held, so the caller can read it while further attempts come
  // in.
  return *p->attempts;
}

// Leaves connections NULL, so the connection manager still comes from the inner factory. Neither
// argument may be NULL.
KezFactory *factory_new(KezFactory *inner, KezProvisioning *prov)
{
  auto *f = (Factory *)g_object_new(factory_get_type(), NULL);
  f->inner = KEZ_FACTORY(g_object_ref(inner));
  f->prov = KEZ_PROVISIONING(g_object_ref(prov));
  return KEZ_FACTORY(f);
}

KezFactory *factory_with_connections_new(KezFactory *inner, KezConnectionManager *connections)
{
  auto *f = (Factory *)g_object_new(factory_get_type(), NULL);
  f->inner = KEZ_FACTORY(g_object_ref(inner));
  f->connections = KEZ_CONNECTION_MANAGER(g_object_ref(connections));
  return KEZ_FACTORY(f);
}

KezProvData *prov_data_for(const std::string &sign_on_uri)
{
  std::string xml = kez_stub_factory_default_xml();
  const std::string from = "<SignOnUri>" KEZ_STUB_TEST_USER "</SignOnUri>";
  // The default document must contain exactly this element: if find returned npos, replace would
  // throw std::out_of_range. The URI goes in as it is, so characters special to XML must already
  // be escaped.
  xml.replace(xml.find(from), from.size(), "<SignOnUri>" + sign_on_uri + "</SignOnUri>");
  GObject *o = kez_serialize_read(xml.c_str(), (gssize)xml.size());
  g_assert(o && KEZ_IS_PROV_DATA(o));
  return KEZ_PROV_DATA(o);
}

KezBootstrapConfig *boot_config_for(const std::string &user, const std::string &internal,
                                    const std::string &external)
{
  KezBootstrapConfig *boot = kez_bootstrap_config_new();
  g_object_set(boot, "user", user.c_str(), "password", "secret", "domain",
               KEZ_STUB_TEST_PROXY_DOMAIN, "internal-server", internal.c_str(), "external-server",
               external.c_str(), NULL);
  return boot;
}

// Linux lists one directory per thread in /proc/self/task. Names with a leading dot are "." and
// "..", not threads. The result is 0 if the directory cannot be opened.
int thread_count()
{
  int n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (struct dirent *e = readdir(dir))
      if (e->d_name[0] != '.')
        n++;
    closedir(dir);
  }
  return n;
}

// Groups threads by name, in the sorted order of the map. Two threads called "pool" and one called
// "main" give "main x1, pool x2, " with the separator left at the end.
std::string thread_names()
{
  std::map<std::string, int> names;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (struct dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.')
        continue;
      gchar *path = g_strdup_printf("/proc/self/task/%s/comm", e->d_name);
      gchar *text = NULL;
      // A thread may end between readdir and this read; it is then left out and text stays NULL,
      // which g_free accepts. g_strstrip drops the newline in place and returns the same pointer,
      // so text can still be freed.
      if (g_file_get_contents(path, &text, NULL, NULL))
        names[g_strstrip(text)]++;
      g_free(text);
      g_free(path);
    }
    closedir(dir);
  }
  std::string out;
  for (const auto &n : names)
    out += n.first + " x" + std::to_string(n.second) + ", ";
  return out;
}

} // namespace kezfake
