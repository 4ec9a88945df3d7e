/* KezCallAgentProvisioning: bootstrap provisioning through a call agent's provisioning
 * subscription. */
#include "kezcallagentprovisioning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kezassert.h"
#include "kezcallagentprovisioning.priv.h"
#include "kezloginlistener.h"
#include "kezprovisioning.priv.h"
#include "kezserialize.h"

namespace
{

KezCallAgentProvisioningPrivate *priv_of(gpointer self)
{
  return KEZ_CALL_AGENT_PROVISIONING(self)->priv;
}

std::string text_of(GObject *object, const char *name)
{
  gchar *value = NULL;
  g_object_get(object, name, &value, NULL);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

/* The url is a host name for DNS: a server text written with a port gives its host part. */
std::string host_of(const std::string &server)
{
  if (!server.empty() && server[0] == '[') {
    size_t end = server.find(']');
    return end == std::string::npos ? server : server.substr(1, end - 1);
  }
  size_t colon = server.rfind(':');
  // A bare IPv6 address has more than one colon and no port.
  if (colon == std::string::npos || server.find(':') != colon)
    return server;
  return server.substr(0, colon);
}

/* The server for a document's url: the internal server for attempt 0, the external one
 * otherwise; an empty one falls back to the other, and with both empty (the attempt against the
 * domain) to the domain. */
std::string attempt_server(KezBootstrapConfig *conf, gint attempt)
{
  std::string internal = text_of(G_OBJECT(conf), "internal-server");
  std::string external = text_of(G_OBJECT(conf), "external-server");
  std::string server = attempt == 0 ? internal : external;
  if (server.empty())
    server = attempt == 0 ? external : internal;
  if (server.empty())
    server = text_of(G_OBJECT(conf), "domain");
  return server;
}

/* The port after the last colon of the user text, or -1 when there is none (or 0). */
gint port_of_user(const std::string &user)
{
  size_t colon = user.rfind(':');
  if (colon == std::string::npos || colon + 1 >= user.size())
    return -1;
  const char *digits = user.c_str() + colon + 1;
  for (const char *p = digits; *p; p++)
    if (*p < '0' || *p > '9')
      return -1;
  errno = 0;
  long port = strtol(digits, NULL, 10);
  if (errno || port <= 0 || port > 65535)
    return -1;
  return (gint)port;
}

gboolean has_part(KezProvData *doc)
{
  GObject *configuration = NULL, *services = NULL;
  g_object_get(doc, "configuration", &configuration, "services", &services, NULL);
  gboolean any = configuration || services;
  if (configuration)
    g_object_unref(configuration);
  if (services)
    g_object_unref(services);
  return any;
}

void emit_error(gpointer self, gint code, const gchar *text)
{
  kez_provisioning_emit_error(KEZ_PROVISIONING(self), code, text);
}

void on_result(KezCallAgent *, gint, gboolean success, gint code, const gchar *text, gpointer self)
{
  if (!success)
    emit_error(self, code, text);
}

gboolean on_notify_config(KezCallAgent *, const gchar *text, gint length, gpointer self)
{
  KezCallAgentProvisioningPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezBootstrapConfig *conf =
      priv->bootstrap_config ? KEZ_BOOTSTRAP_CONFIG(g_object_ref(priv->bootstrap_config)) : NULL;
  gint attempt = priv->attempt;
  g_mutex_unlock(&priv->mutex);
  if (!conf) {
    g_message("Provisioning document refused: no bootstrap under way");
    return FALSE;
  }
  const gchar *reason = NULL;
  KezProvData *doc =
      kez_call_agent_provisioning_read_document(text, length, conf, attempt, &reason);
  g_object_unref(conf);
  if (!doc) {
    // The body may hold passwords: only the reason is logged.
    g_message("Provisioning document refused: %s", reason);
    return FALSE;
  }
  g_mutex_lock(&priv->mutex);
  KezProvData *old = priv->prov_data;
  priv->prov_data = doc;
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);
  kez_provisioning_emit_new_config(KEZ_PROVISIONING(self));
  return TRUE;
}

void on_progress(KezCallAgent *, const gchar *text, gpointer self)
{
  kez_provisioning_emit_progress(KEZ_PROVISIONING(self), text);
}

void on_network_changed(KezCallAgent *, gpointer self)
{
  emit_error(self, KEZ_LOGIN_LISTENER_FAILURE_NETWORK_CONNECTION_ERROR, "Network changed");
}

KezProvData *get_prov_data(KezProvisioning *self)
{
  KezCallAgentProvisioningPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  if (!priv->bootstrap_config) {
    g_mutex_unlock(&priv->mutex);
    g_warning("kez_call_agent_provisioning_get_prov_data: no bootstrap attempt yet");
    return NULL;
  }
  if (!priv->prov_data)
    priv->prov_data = kez_prov_data_new();
  kez_call_agent_provisioning_complete(priv->prov_data, priv->bootstrap_config, priv->attempt);
  KezProvData *copy = kez_prov_data_copy(priv->prov_data);
  g_mutex_unlock(&priv->mutex);
  return copy;
}

KezBootstrapConfig *get_bootstrap_config(KezProvisioning *self)
{
  KezCallAgentProvisioningPrivate *priv = priv_of(self);
  g_mutex_lock(&priv->mutex);
  KezBootstrapConfig *conf =
      priv->bootstrap_config ? KEZ_BOOTSTRAP_CONFIG(g_object_ref(priv->bootstrap_config)) : NULL;
  g_mutex_unlock(&priv->mutex);
  return conf;
}

gint start_bootstrap(KezProvisioning *self, KezBootstrapConfig *conf, gint attempt)
{
  KEZ_ASSERT(conf);
  KezCallAgentProvisioningPrivate *priv = priv_of(self);
  g_object_ref(conf);
  g_mutex_lock(&priv->mutex);
  KezBootstrapConfig *old_conf = priv->bootstrap_config;
  KezProvData *old_doc = priv->prov_data;
  priv->bootstrap_config = conf;
  priv->prov_data = NULL;
  priv->attempt = attempt;
  g_mutex_unlock(&priv->mutex);
  if (old_conf)
    g_object_unref(old_conf);
  if (old_doc)
    g_object_unref(old_doc);

  gboolean use_provisioning = TRUE;
  g_object_get(conf, "use-provisioning", &use_provisioning, NULL);
  if (!use_provisioning) {
    kez_provisioning_emit_new_config(self);
    return KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR;
  }
  std::string user = text_of(G_OBJECT(conf), "user");
  std::string domain = text_of(G_OBJECT(conf), "domain");
  std::string server = attempt == 0   ? text_of(G_OBJECT(conf), "internal-server")
                       : attempt == 1 ? text_of(G_OBJECT(conf), "external-server")
                                      : domain;
  auto *agent = static_cast<KezCallAgent *>(g_weak_ref_get(&priv->agent_ref));
  if (!agent) {
    g_warning("kez_call_agent_provisioning_start_bootstrap: the call agent is gone");
    return KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND;
  }
  // Not under the mutex: prepare may wait for the protocol thread, whose NOTIFY handler takes it.
  gint result = kez_call_agent_prepare(agent, server.c_str(), conf, attempt);
  if (result == 0)
    result = kez_call_agent_subscribe_provisioning(agent, user.c_str(), domain.c_str(),
                                                   server.c_str(), attempt);
  g_object_unref(agent);
  return result;
}

} // namespace

void kez_call_agent_provisioning_complete(KezProvData *prov_data,
                                          KezBootstrapConfig *bootstrap_config, gint attempt)
{
  KEZ_ASSERT(prov_data);
  KEZ_ASSERT(bootstrap_config);
  KezServices *services = NULL;
  g_object_get(prov_data, "services", &services, NULL);
  if (!services) {
    services = kez_services_new();
    g_object_set(prov_data, "services", services, NULL);
  }
  KezSip *sip = NULL;
  g_object_get(services, "sip", &sip, NULL);
  if (sip) {
    gchar *url = NULL;
    g_object_get(sip, "url", &url, NULL);
    if (!url || !url[0]) {
      std::string server = host_of(attempt_server(bootstrap_config, attempt));
      g_object_set(sip, "url", server.c_str(), NULL);
    }
    g_free(url);
  } else {
    std::string server = attempt_server(bootstrap_config, 0);
    std::string user = text_of(G_OBJECT(bootstrap_config), "user");
    sip = kez_sip_new();
    g_object_set(sip, "url", server.c_str(), "sign-on-uri", user.c_str(), NULL);
    gint port = port_of_user(user);
    if (port > 0)
      g_object_set(sip, "listening-port", port, NULL);
    g_object_set(services, "sip", sip, NULL);
  }
  g_object_unref(sip);
  g_object_unref(services);
}

KezProvData *kez_call_agent_provisioning_read_document(const gchar *text, gssize length,
                                                       KezBootstrapConfig *bootstrap_config,
                                                       gint attempt, const gchar **reason)
{
  const gchar *why = NULL;
  KezProvData *doc = NULL;
  if (!text || length <= 0) {
    why = "empty document";
  } else {
    GObject *object = kez_serialize_read(text, (gssize)strnlen(text, (size_t)length));
    if (!object) {
      why = "not a readable document";
    } else if (!KEZ_IS_PROV_DATA(object)) {
      why = "not a provisioning document";
      g_object_unref(object);
    } else {
      doc = KEZ_PROV_DATA(object);
      if (!has_part(doc))
        why = "neither configuration nor services";
    }
  }
  if (!why) {
    // What the call agent needs must be there once the document is completed.
    KezProvData *completed = kez_prov_data_copy(doc);
    kez_call_agent_provisioning_complete(completed, bootstrap_config, attempt);
    KezServices *services = NULL;
    KezSip *sip = NULL;
    g_object_get(completed, "services", &services, NULL);
    g_object_get(services, "sip", &sip, NULL);
    if (text_of(G_OBJECT(sip), "url").empty())
      why = "no server url";
    else if (text_of(G_OBJECT(sip), "sign-on-uri").empty())
      why = "no sign-on address";
    else {
      gchar *name = kez_prov_data_get_display_name(completed);
      if (!name[0])
        why = "no display name";
      g_free(name);
    }
    g_object_unref(sip);
    g_object_unref(services);
    g_object_unref(completed);
  }
  if (why) {
    if (doc)
      g_object_unref(doc);
    if (reason)
      *reason = why;
    return NULL;
  }
  if (reason)
    *reason = NULL;
  return doc;
}

KezCallAgentProvisioning *kez_call_agent_provisioning_new(KezCallAgent *call_agent)
{
  return KEZ_CALL_AGENT_PROVISIONING(
      g_object_new(KEZ_TYPE_CALL_AGENT_PROVISIONING, "callagent", call_agent, NULL));
}

void kez_call_agent_provisioning_provisioning_iface_init(KezProvisioningInterface *iface)
{
  iface->get_prov_data = get_prov_data;
  iface->get_bootstrap_config = get_bootstrap_config;
  iface->start_bootstrap = start_bootstrap;
}

void kez_call_agent_provisioning_custom_set_property(KezCallAgentProvisioning *self, guint,
                                                     const GValue *value)
{
  g_weak_ref_set(&self->priv->agent_ref, g_value_get_object(value));
}

void kez_call_agent_provisioning_custom_get_property(KezCallAgentProvisioning *self, guint,
                                                     GValue *value)
{
  g_value_take_object(value, g_weak_ref_get(&self->priv->agent_ref));
}

void kez_call_agent_provisioning_init_hook(KezCallAgentProvisioning *self)
{
  g_weak_ref_init(&self->priv->agent_ref, NULL);
}

void kez_call_agent_provisioning_constructed_hook(KezCallAgentProvisioning *self)
{
  KezCallAgentProvisioningPrivate *priv = self->priv;
  auto *agent = static_cast<KezCallAgent *>(g_weak_ref_get(&priv->agent_ref));
  KEZ_ASSERT(agent);
  priv->result_id =
      g_signal_connect(agent, "subscribe-provisioning-result", G_CALLBACK(on_result), self);
  priv->notify_id = g_signal_connect(agent, "notify-config", G_CALLBACK(on_notify_config), self);
  priv->progress_id =
      g_signal_connect(agent, "provisioning-progress", G_CALLBACK(on_progress), self);
  priv->network_id =
      g_signal_connect(agent, "network-connection-changed", G_CALLBACK(on_network_changed), self);
  g_object_unref(agent);
}

void kez_call_agent_provisioning_dispose_hook(KezCallAgentProvisioning *self)
{
  KezCallAgentProvisioningPrivate *priv = self->priv;
  // An agent that is already gone took its handlers with it.
  auto *agent = static_cast<KezCallAgent *>(g_weak_ref_get(&priv->agent_ref));
  if (agent) {
    for (gulong id : {priv->result_id, priv->notify_id, priv->progress_id, priv->network_id})
      if (id)
        g_signal_handler_disconnect(agent, id);
    g_object_unref(agent);
  }
  priv->result_id = priv->notify_id = priv->progress_id = priv->network_id = 0;
  g_weak_ref_set(&priv->agent_ref, NULL);
  g_mutex_lock(&priv->mutex);
  KezProvData *doc = priv->prov_data;
  KezBootstrapConfig *conf = priv->bootstrap_config;
  priv->prov_data = NULL;
  priv->bootstrap_config = NULL;
  g_mutex_unlock(&priv->mutex);
  if (doc)
    g_object_unref(doc);
  if (conf)
    g_object_unref(conf);
}

void kez_call_agent_provisioning_finalize_hook(KezCallAgentProvisioning *self)
{
  g_weak_ref_clear(&self->priv->agent_ref);
}
