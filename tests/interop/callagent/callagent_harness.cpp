// Test helpers around a call agent.
#include "callagent_harness.h"
#include "kez_test_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "g2fsmstack.h"
#include "kezcontact.h"
#include "kezimplaintextmessage.h"
#include "kezmediaendpoint.h"
#include "kezpresencecontext.h"

namespace kez_test
{

bool stack_linked()
{
  return g2fsm_link_stack();
}

namespace
{

std::string value_text(const GValue *v)
{
  GType t = G_VALUE_TYPE(v);
  if (t == G_TYPE_INT)
    return std::to_string(g_value_get_int(v));
  if (t == G_TYPE_BOOLEAN)
    return g_value_get_boolean(v) ? "TRUE" : "FALSE";
  if (t == G_TYPE_STRING) {
    const gchar *s = g_value_get_string(v);
    return s ? s : "(null)";
  }
  if (G_TYPE_IS_OBJECT(t) || G_TYPE_IS_INTERFACE(t)) {
    GObject *o = G_VALUE_HOLDS_OBJECT(v) ? G_OBJECT(g_value_get_object(v)) : NULL;
    if (!o)
      return "(null)";
    if (KEZ_IS_CONTACT(o) || KEZ_IS_PRESENCE_CONTEXT(o)) {
      gchar *text = NULL;
      g_object_get(o, KEZ_IS_CONTACT(o) ? "uri" : "presentity", &text, NULL);
      std::string out = text ? text : "(null)";
      g_free(text);
      if (KEZ_IS_PRESENCE_CONTEXT(o)) {
        gint status = 0;
        g_object_get(o, "status", &status, NULL);
        out += " status=" + std::to_string(status);
      }
      return out;
    }
    if (KEZ_IS_MEDIA_ENDPOINT(o))
      return "endpoint";
    if (KEZ_IS_IM_PLAIN_TEXT_MESSAGE(o)) {
      gchar *text = NULL;
      g_object_get(o, "msg", &text, NULL);
      std::string out = std::string("text=") + (text ? text : "(null)");
      g_free(text);
      return out;
    }
    return G_OBJECT_TYPE_NAME(o);
  }
  return g_type_name(t);
}

struct Closure {
  GClosure closure;
  SignalLog *log;
  const char *name;
};

void marshal(GClosure *closure, GValue *, guint n, const GValue *params, gpointer, gpointer)
{
  auto *c = reinterpret_cast<Closure *>(closure);
  std::string line = c->name;
  for (guint i = 1; i < n; i++)
    line += " " + value_text(&params[i]);
  c->log->add(line);
}

} // namespace

SignalLog::SignalLog(bool bPrint) : print_(bPrint)
{
  g_mutex_init(&mutex_);
  g_cond_init(&cond_);
}

SignalLog::~SignalLog()
{
  for (Handler &h : handlers_) {
    g_signal_handler_disconnect(h.object, h.id);
    g_object_unref(h.object);
  }
  g_mutex_clear(&mutex_);
  g_cond_clear(&cond_);
}

void SignalLog::watchAll(GObject *object, GType type, const char *skip)
{
  guint count = 0;
  guint *ids = g_signal_list_ids(type, &count);
  for (guint i = 0; i < count; i++) {
    const char *name = g_signal_name(ids[i]);
    if (skip && !strcmp(name, skip))
      continue;
    auto *c = reinterpret_cast<Closure *>(g_closure_new_simple(sizeof(Closure), NULL));
    c->log = this;
    c->name = name;
    g_closure_set_marshal(&c->closure, marshal);
    gulong id = g_signal_connect_closure_by_id(object, ids[i], 0, &c->closure, TRUE);
    handlers_.push_back({G_OBJECT(g_object_ref(object)), id});
  }
  g_free(ids);
}

void SignalLog::watch(KezCallAgent *agent)
{
  watchAll(G_OBJECT(agent), KEZ_TYPE_CALL_AGENT, "notify-config");
}

void SignalLog::watch(KezProvisioning *provisioning)
{
  watchAll(G_OBJECT(provisioning), KEZ_TYPE_PROVISIONING, NULL);
}

void SignalLog::add(const std::string &line)
{
  if (print_) {
    printf("%s\n", line.c_str());
    fflush(stdout);
  }
  g_mutex_lock(&mutex_);
  lines_.push_back(line);
  g_cond_broadcast(&cond_);
  g_mutex_unlock(&mutex_);
}

std::string SignalLog::waitFor(std::initializer_list<const char *> names, int timeoutMs)
{
  gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(timeoutMs) * G_TIME_SPAN_MILLISECOND;
  g_mutex_lock(&mutex_);
  std::string found;
  for (;;) {
    for (; taken_ < lines_.size() && found.empty(); taken_++) {
      std::string name = lines_[taken_].substr(0, lines_[taken_].find(' '));
      for (const char *n : names)
        if (name == n)
          found = lines_[taken_];
    }
    if (!found.empty() || !g_cond_wait_until(&cond_, &mutex_, end))
      break;
  }
  g_mutex_unlock(&mutex_);
  return found;
}

std::vector<std::string> SignalLog::lines()
{
  g_mutex_lock(&mutex_);
  std::vector<std::string> out = lines_;
  g_mutex_unlock(&mutex_);
  return out;
}

std::vector<std::string> split(const std::string &line)
{
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word)
    out.push_back(word);
  return out;
}

namespace
{

struct RouteAgent {
  GObject parent;
  gchar *host;
};

gchar *own_ip_toward(KezNetworkAgent *agent, const gchar *)
{
  const gchar *host = reinterpret_cast<RouteAgent *>(agent)->host;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1)
    return NULL;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return NULL;
  sockaddr_in local = {};
  socklen_t len = sizeof local;
  gchar *out = NULL;
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN];
    out = g_strdup(inet_ntop(AF_INET, &local.sin_addr, text, sizeof text));
  }
  close(fd);
  return out;
}

void route_iface_init(gpointer g_iface, gpointer)
{
  auto *i = static_cast<KezNetworkAgentInterface *>(g_iface);
  i->get_own_ip_for = own_ip_toward;
  i->get_dns_domain = [](KezNetworkAgent *) -> gchar * { return NULL; };
}

void route_finalize(GObject *object)
{
  g_free(reinterpret_cast<RouteAgent *>(object)->host);
  G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
}

GType route_agent_type()
{
  static GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = route_finalize;
    };
    info.instance_size = sizeof(RouteAgent);
    GType t = g_type_register_static(G_TYPE_OBJECT, "TestRouteNetworkAgent", &info, (GTypeFlags)0);
    GInterfaceInfo iface = {route_iface_init, NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_NETWORK_AGENT, &iface);
    return t;
  }();
  return type;
}

} // namespace

KezNetworkAgent *route_network_agent_new(const char *host)
{
  GObject *o = G_OBJECT(g_object_new(route_agent_type(), NULL));
  reinterpret_cast<RouteAgent *>(o)->host = g_strdup(host);
  return KEZ_NETWORK_AGENT(o);
}

} // namespace kez_test
