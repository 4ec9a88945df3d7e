/* Records every call-agent signal of an agent as one text line "<party> <signal> <args>", in
 * emission order, from whatever thread emits it. */
#pragma once

#include <glib-object.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezconfig.h"
#include "kezcontact.h"
#include "kezmediaendpoint.h"
#include "kezprovdata.h"
#include "kezstubcallagent.h"

namespace kezsim
{

// Turns the signals of watched agents into text lines that a test can wait for or compare. watch
// connects one closure per signal that returns nothing, each carrying the party and signal name;
// on emission marshal appends the formatted arguments and passes the line to add. A mutex guards
// the list, so one thread may emit while another polls. The closures hold a plain pointer to the
// recorder, which must therefore outlive any emission from those agents. make_agent supplies a
// configured agent to watch.
class Recorder
{
public:
  void watch(gpointer agent, const std::string &party)
  {
    guint n = 0;
    guint *ids = g_signal_list_ids(g_type_from_name("KezCallAgent"), &n);
    for (guint i = 0; i < n; i++) {
      GSignalQuery q;
      g_signal_query(ids[i], &q);
      // The marshaller sets no return value, so signals that expect one are left out. The static
      // scope flag may be mixed into the type and is masked off before comparing.
      if ((q.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE) != G_TYPE_NONE)
        continue;
      // GLib allocates this as raw memory and runs no C++ constructor, so party is a separately
      // allocated string that the finalize notifier deletes.
      auto *c = (Closure *)g_closure_new_simple(sizeof(Closure), nullptr);
      c->self = this;
      c->party = new std::string(party + " " + q.signal_name);
      g_closure_add_finalize_notifier(
          &c->closure, nullptr, [](gpointer, GClosure *cl) { delete ((Closure *)cl)->party; });
      g_closure_set_marshal(&c->closure, marshal);
      g_signal_connect_closure_by_id(agent, ids[i], 0, &c->closure, FALSE);
    }
    g_free(ids);
  }

  void add(const std::string &line)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    // The lock is still held here and is not recursive, so the echo must not call back into the
    // recorder.
    if (echo_)
      echo_(line);
  }

  /* Also hands each line to @echo as it is recorded (under the recorder's lock, so in order). */
  void set_echo(void (*echo)(const std::string &)) { echo_ = echo; }

  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  /* Waits up to @ms for a line equal to @line. */
  bool wait_for(const std::string &line, int ms = 5000)
  {
    // Lines already recorded count as well, so call clear first to wait for a new occurrence. With
    // ms at 0 the list is checked once.
    for (int waited = 0; waited <= ms; waited += 5) {
      for (const auto &l : lines())
        if (l == line)
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static std::string format(const GValue *v)
  {
    GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_INT)
      return std::to_string(g_value_get_int(v));
    if (t == G_TYPE_BOOLEAN)
      return g_value_get_boolean(v) ? "1" : "0";
    if (t == G_TYPE_STRING) {
      const gchar *s = g_value_get_string(v);
      return s ? s : "-";
    }
    if (G_TYPE_IS_OBJECT(t)) {
      GObject *o = (GObject *)g_value_get_object(v);
      if (!o)
        return "-";
      if (KEZ_IS_CONTACT(o)) {
        gchar *uri = NULL;
        g_object_get(o, "uri", &uri, NULL);
        std::string s = uri ? uri : "";
        g_free(uri);
        return s;
      }
      if (KEZ_IS_MEDIA_ENDPOINT(o))
        return "endpoint";
      return G_OBJECT_TYPE_NAME(o);
    }
    return "?";
  }

private:
  struct Closure {
    // Must stay the first member, because GLib's GClosure pointer is cast to Closure.
    GClosure closure;
    Recorder *self;
    std::string *party;
  };

  static void marshal(GClosure *closure, GValue *, guint n, const GValue *params, gpointer,
                      gpointer)
  {
    auto *c = (Closure *)closure;
    std::string line = *c->party;
    // Parameter 0 is the emitting object, so arguments start at 1. An int 3 and a TRUE add " 3 1"
    // to the line.
    for (guint i = 1; i < n; i++)
      line += " " + format(&params[i]);
    c->self->add(line);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  void (*echo_)(const std::string &) = nullptr;
};

/* A stub call agent configured with @uri as its sign-on URI, hence registered under it. */
inline KezStubCallAgent *make_agent(const char *uri)
{
  KezStubCallAgent *agent = kez_stub_call_agent_new();
  KezConfig *config = kez_config_new();
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "sign-on-uri", uri, NULL);
  KezServices *services = kez_services_new();
  g_object_set(services, "sip", sip, NULL);
  KezProvData *prov = kez_prov_data_new();
  g_object_set(prov, "services", services, NULL);
  KezMediaEndpoint *caps = kez_media_endpoint_new();
  g_object_set(config, "prov-data", prov, "local-capabilities", caps, NULL);
  kez_call_agent_config(KEZ_CALL_AGENT(agent), config, NULL);
  for (GObject *o :
       {G_OBJECT(caps), G_OBJECT(prov), G_OBJECT(services), G_OBJECT(sip), G_OBJECT(config)})
    g_object_unref(o);
  return agent;
}

} // namespace kezsim
