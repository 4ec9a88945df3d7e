/* KezSipCallAgent: preparing for provisioning, the provisioning subscription, configuration
 * and registration, presence, phonebook search, instant messages and closing. */
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "kezassert.h"
#include "kezcontact.h"
#include "kezdispatcherthread.h"
#include "kezimmessage.h"
#include "kezlog.h"
#include "kezloginlistener.h"
#include "keznetworklocation.h"
#include "kezpresence.h"
#include "kezphonebook.h"
#include "kezsipcallagentint.h"

namespace kez::sipagent
{
namespace
{

// The maker's domain in the provisioning event's vendor parameter.
constexpr const char *kVendorDomain = "brasolin.com";
constexpr const char *kSignaling = "Signaling";

gint prepare_timeout_ms = 30000;

std::string text_of(gpointer object, const char *name)
{
  gchar *value = NULL;
  g_object_get(object, name, &value, NULL);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

void replace(gchar **field, const gchar *value)
{
  gchar *old = *field;
  *field = g_strdup(value);
  g_free(old);
}

gboolean starts_with_off(const std::string &text)
{
  return g_ascii_strncasecmp(text.c_str(), "off", 3) == 0;
}

/* 2 for a prefix of "Relay" (the empty text too), 1 for a prefix of "Rflx", else 0. */
gint candidate_type_of(const std::string &text)
{
  if (text.size() <= 5 && g_ascii_strncasecmp(text.c_str(), "Relay", text.size()) == 0)
    return 2;
  if (text.size() <= 4 && g_ascii_strncasecmp(text.c_str(), "Rflx", text.size()) == 0)
    return 1;
  return 0;
}

void apply_policy(KezSipCallAgentPrivate *priv, const gchar *policy)
{
  const gchar *transport = "auto";
  gboolean force = FALSE;
  if (policy) {
    if (!strcmp(policy, "ForceUdpNoSrtp"))
      transport = "udp";
    else if (!strcmp(policy, "ForceTcpNoSrtp"))
      transport = "tcp";
    else if (g_str_has_prefix(policy, "ForceTls")) {
      transport = "tls";
      force = !strcmp(policy, "ForceTlsForceSrtp");
    }
  }
  if (!priv->default_transport || !strcmp(priv->default_transport, "auto"))
    priv->default_transport = transport;
  priv->force_tls_srtp = force;
}

/* Sets the transport from a policy whatever it was before (a provisioned policy wins). */
void force_policy(KezSipCallAgentPrivate *priv, const gchar *policy)
{
  priv->default_transport = NULL;
  apply_policy(priv, policy);
}

/* Configures the stack with the common settings; FALSE (logged) when they do not fit. */
gboolean config_stack(KezSipCallAgentPrivate *priv, KezObProxyPool *pool)
{
  gboolean ok = kez_fsm_config_sipstack(
      priv->fsm, priv->own_ip, pool, priv->enable_ice ? priv->turn_server : "",
      priv->sip_listening_port, priv->user, priv->system_auth, priv->password,
      priv->keep_alive_interval, priv->default_transport, priv->tls_verify, priv->tls_common_name,
      priv->force_tls_srtp, priv->turn_user, priv->turn_password);
  if (!ok)
    g_warning("%s: the stack configuration was not sent: a value does not fit (user or "
              "password over 64 characters?)",
              name_of(priv));
  return ok;
}

void config_stack_or_report(gpointer self, KezObProxyPool *pool)
{
  if (!config_stack(priv_of(self), pool))
    kez_call_agent_emit_internal_configuration_failed(agent_of(self),
                                                      "configuration does not fit the stack");
}

void emit_ready_if_due(gpointer self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (priv->config_applied && !priv->ready_sent) {
    priv->ready_sent = TRUE;
    kez_call_agent_emit_ready(agent_of(self));
  }
}

/* A service record of the configuration's provisioning document ("sip", "presence",
 * "phone-book"), or NULL. */
GObject *service_of_config(KezConfig *config, const gchar *service)
{
  KezProvData *prov_data = NULL;
  if (config)
    g_object_get(config, "prov-data", &prov_data, NULL);
  if (!prov_data)
    return NULL;
  KezServices *services = NULL;
  g_object_get(prov_data, "services", &services, NULL);
  g_object_unref(prov_data);
  if (!services)
    return NULL;
  GObject *record = NULL;
  g_object_get(services, service, &record, NULL);
  g_object_unref(services);
  return record;
}

KezSip *sip_of_config(KezConfig *config)
{
  return (KezSip *)service_of_config(config, "sip");
}

/* The url of a provisioned service ("presence", "phone-book"), or NULL. */
gchar *service_url(KezSipCallAgentPrivate *priv, const gchar *service)
{
  g_debug("%s: %s", name_of(priv), service);
  GObject *record = service_of_config(priv->config, service);
  if (!record)
    return NULL;
  gchar *url = NULL;
  g_object_get(record, "url", &url, NULL);
  g_object_unref(record);
  if (url && !url[0])
    g_clear_pointer(&url, g_free);
  return url;
}

gboolean has_presence_service(KezSipCallAgentPrivate *priv)
{
  gchar *url = service_url(priv, "presence");
  g_free(url);
  return url != NULL;
}

const gchar *without_sip(const gchar *aor)
{
  if (aor && g_str_has_prefix(aor, "sip:"))
    return aor + 4;
  return aor;
}

/* Every text up to the port: "10.0.0.1:5060" gives "10.0.0.1". */
gchar *host_part(const gchar *address)
{
  if (!address)
    return NULL;
  const gchar *colon = strrchr(address, ':');
  if (!colon || strchr(address, ':') != colon)
    return g_strdup(address);
  return g_strndup(address, colon - address);
}

// --------------------------------------------------------------------------- presence

gint publish(gpointer self, KezPresenceContext *context)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KEZ_ASSERT(context);
  gint status = 0;
  gchar *note = NULL;
  g_object_get(context, "status", &status, "note", &note, NULL);
  if (status == -2 || !has_presence_service(priv)) {
    g_free(note);
    return -1;
  }
  gchar *document = kez_presence_context_to_simple_presence_document(context);
  replace(&priv->presence_note, note);
  priv->presence_status = status;
  g_free(note);
  if (!document)
    return -1;
  gint id = next_transaction_id(priv);
  KEZ_ASSERT(strstr(document, "<?xml"));
  if (!kez_fsm_publish(priv->fsm, "presence", "application/pidf+xml", document, id))
    g_warning("%s: PUBLISH %d not sent: the document does not fit", name_of(priv), id);
  g_free(document);
  return id;
}

gint publish_presence(KezCallAgent *self, KezPresenceContext *context)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s", name_of(priv), G_STRFUNC);
  gchar *presentity = NULL, *note = NULL;
  gint status = 0;
  g_object_get(context, "presentity", &presentity, "status", &status, "note", &note, NULL);
  KezPresenceContext *chosen = kez_presence_context_new(presentity, status, note);
  g_free(presentity);
  g_free(note);
  if (priv->chosen_presence)
    g_object_unref(priv->chosen_presence);
  priv->chosen_presence = chosen;
  return publish(self, chosen);
}

void republish_under_sign_on_uri(gpointer self, const std::string &uri)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!priv->own_presence || uri.empty())
    return;
  gint status = 0;
  gchar *note = NULL;
  g_object_get(priv->own_presence, "status", &status, "note", &note, NULL);
  KezPresenceContext *context = kez_presence_context_new(without_sip(uri.c_str()), status, note);
  g_free(note);
  publish(self, context);
  if (!priv->chosen_presence)
    priv->chosen_presence =
        kez_presence_context_new(without_sip(uri.c_str()), status, priv->presence_note);
  g_object_unref(priv->own_presence);
  priv->own_presence = context;
}

/* A presence address the stack can use: a short text without blanks or control characters. */
gboolean usable_presentity(const gchar *address)
{
  if (!address || !address[0] || strlen(address) >= 256)
    return FALSE;
  for (const gchar *p = address; *p; p++)
    if ((guchar)*p <= ' ' || *p == 0x7f)
      return FALSE;
  return TRUE;
}

gint subscribe(KezCallAgent *self, const gchar *address, gint expiry, gint anyway)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  gint id = next_transaction_id(priv);
  if (!usable_presentity(address) || !kez_fsm_subscribe_presence(priv->fsm, "presence", address, id,
                                                                 expiry, anyway, priv->domain)) {
    g_message("%s: presence request %d for '%s' not sent: no usable address", name_of(priv), id,
              kez_log_string(address));
    kez_call_agent_emit_subscribe_presence_result(self, id, address, FALSE, "no usable address");
  }
  return id;
}

gint subscribe_presence(KezCallAgent *self, const gchar *address)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!has_presence_service(priv) && priv->mode == 0)
    return -1;
  return subscribe(self, address, 3600, 0);
}

gint subscribe_presence_query(KezCallAgent *self, const gchar *address)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!has_presence_service(priv) && priv->mode != 3)
    return -1;
  return subscribe(self, address, 0, 1);
}

gint end_presence_subscription(KezCallAgent *self, const gchar *address)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!has_presence_service(priv) && priv->mode != 3)
    return -1;
  gint id = subscribe(self, address, 0, 0);
  g_debug("%s: send a UN-SUBSCRIBE: %s", name_of(priv), kez_log_string(address));
  return id;
}

KezPresenceContext *get_presence_status(KezCallAgent *self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!priv->own_presence)
    return NULL;
  if (!priv->registration_lost)
    return KEZ_PRESENCE_CONTEXT(g_object_ref(priv->own_presence));
  // Nobody reaches us until the registrar has taken the new REGISTER.
  gchar *presentity = NULL, *note = NULL;
  g_object_get(priv->own_presence, "presentity", &presentity, "note", &note, NULL);
  KezPresenceContext *offline =
      kez_presence_context_new(presentity, KEZ_PRESENCE_CONTEXT_PRESENCE_OFFLINE, note);
  g_free(presentity);
  g_free(note);
  return offline;
}

// ------------------------------------------------------------------ phonebook and messages

gint phonebook_search(KezCallAgent *self, const gchar *request, gint)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  gint id = next_transaction_id(priv);
  gchar *url = service_url(priv, "phone-book");
  if (!url)
    return -1;
  if (!kez_fsm_phonebook_search(priv->fsm, url, request, id)) {
    g_warning("%s: phonebook search %d not sent: it does not fit", name_of(priv), id);
    id = -1;
  }
  g_free(url);
  return id;
}

gint im_message_send(KezCallAgent *self, KezContact *buddy, KezImMessage *message)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KEZ_ASSERT(buddy);
  KEZ_ASSERT(message);
  std::string uri = text_of(buddy, "uri");
  if (uri.empty()) {
    g_debug("%s: No URI in - rejected", name_of(priv));
    return -1;
  }
  gchar *text = kez_im_message_get_message(message);
  if (!text || !text[0]) {
    g_debug("%s: No message to send - rejected", name_of(priv));
    g_free(text);
    return -1;
  }
  gchar *mime = kez_im_message_get_transport_mime_type(message);
  if (!mime || !mime[0]) {
    g_debug("%s: Missing content type - rejected", name_of(priv));
    g_free(text);
    g_free(mime);
    return -1;
  }
  gint id = next_transaction_id(priv);
  if (!kez_fsm_message_req(priv->fsm, uri.c_str(), text, mime, id)) {
    g_warning("%s: MESSAGE %d not sent: it does not fit", name_of(priv), id);
    id = -1;
  }
  g_free(text);
  g_free(mime);
  return id;
}

gchar *get_current_transport(KezCallAgent *self)
{
  return g_strdup(priv_of(self)->default_transport);
}

KezNetworkLocation *get_network_location(KezCallAgent *self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!priv->own_ip)
    return NULL;
  gchar *mac = kez_fsm_get_gateway_id(priv->fsm, priv->own_ip);
  if (!mac)
    return NULL;
  KezNetworkLocation *location = kez_network_location_new(mac);
  g_free(mac);
  return location;
}

// ------------------------------------------------------------------ prepare and provisioning

void on_address_changed(KezNetworkAgent *, gpointer self)
{
  if (kez_sip_call_agent_must_reconfigure_local_addr(KEZ_SIP_CALL_AGENT(self))) {
    kez_call_agent_emit_network_connection_changed(agent_of(self));
    kez_log_audit(kSignaling, "\tUser notification: Disconnected from server - Your internet "
                              "connection may have been lost. Check your connection and try "
                              "signing in again");
  } else {
    kez_sip_call_agent_force_registration_refresh(KEZ_SIP_CALL_AGENT(self));
    kez_log_audit(kSignaling, "\tUser notification: Disconnected from server - Your internet "
                              "connection may have been lost. forcing re-registration");
  }
}

void read_bootstrap(KezSipCallAgentPrivate *priv, KezBootstrapConfig *conf)
{
  gchar *client_id = NULL, *user = NULL, *password = NULL, *policy = NULL, *domain = NULL,
        *tls_cn = NULL, *turn = NULL, *turn_user = NULL, *turn_password = NULL, *mct = NULL;
  gboolean system_auth = FALSE, register_client = FALSE, use_provisioning = FALSE,
           tls_verify = FALSE, ice = FALSE, mns = FALSE, h224 = FALSE, bfcp = FALSE;
  gint port = 0, initial_presence = 0;
  g_object_get(conf, "client-id", &client_id, "user", &user, "system-auth", &system_auth,
               "password", &password, "sip-listening-port", &port, "encryption-policy", &policy,
               "initial-presence", &initial_presence, "domain", &domain, "register-client",
               &register_client, "use-provisioning", &use_provisioning, "tls-verify", &tls_verify,
               "tls-common-name", &tls_cn, "turn-server", &turn, "enable-ice", &ice,
               "enable-mns-mode", &mns, "enable-h224", &h224, "enable-bfcp", &bfcp,
               "turn-server-username", &turn_user, "turn-server-password", &turn_password,
               "default-media-candidate-type", &mct, NULL);
  if (use_provisioning) {
    priv->mode = 0;
  } else if (register_client) {
    priv->mode = 1;
    priv->provisioning_state = 2;
  } else {
    gboolean loopback = !password || g_ascii_strncasecmp(password, "tarnquill", 9) == 0;
    priv->mode = loopback ? 3 : 2;
    priv->provisioning_state = 3;
  }
  priv->default_media_candidate_type = candidate_type_of(mct ? mct : "");
  if (priv->own_presence)
    g_object_unref(priv->own_presence);
  priv->own_presence = kez_presence_context_new(NULL, initial_presence, NULL);
  priv->sip_listening_port = priv->mode == 0 ? 0 : port;
  apply_policy(priv, policy);
  if (client_id)
    replace(&priv->client_id, client_id);
  if (user)
    replace(&priv->user, user);
  if (password)
    replace(&priv->password, password);
  if (tls_cn)
    replace(&priv->tls_common_name, tls_cn);
  if (domain && domain[0])
    replace(&priv->domain, domain);
  priv->system_auth = system_auth;
  priv->tls_verify = tls_verify;
  priv->enable_ice = ice;
  priv->enable_mns_mode = mns;
  priv->enable_h224 = h224;
  priv->enable_bfcp = bfcp;
  replace(&priv->turn_server, turn ? turn : "");
  replace(&priv->turn_user, turn_user && turn_user[0] ? turn_user : priv->user);
  replace(&priv->turn_password, turn_password && turn_password[0] ? turn_password : priv->password);
  for (gchar *s :
       {client_id, user, password, policy, domain, tls_cn, turn, turn_user, turn_password, mct})
    g_free(s);
}

/* Waits for the stack's answer to prepare's configuration; FALSE on refusal or time-out. */
gboolean wait_for_stack(KezSipCallAgentPrivate *priv)
{
  gint64 end = g_get_monotonic_time() + (gint64)prepare_timeout_ms * G_TIME_SPAN_MILLISECOND;
  g_mutex_lock(&priv->stack_mutex);
  while (!priv->stack_configured && !priv->stack_refused) {
    if (!g_cond_wait_until(&priv->stack_cond, &priv->stack_mutex, end))
      break;
  }
  gboolean ok = priv->stack_configured;
  priv->stack_refused = FALSE;
  g_mutex_unlock(&priv->stack_mutex);
  return ok;
}

gint prepare(KezCallAgent *self, const gchar *server_address, KezBootstrapConfig *conf,
             gint attempt)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (priv->prepared)
    return KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR;
  KEZ_ASSERT(conf);
  g_debug("%s: dns name: %s ", name_of(priv), kez_log_string(server_address));
  if (priv->provisioning_state == 0)
    priv->provisioning_state = 1;
  kez_sip_call_agent_update_global_instance(KEZ_SIP_CALL_AGENT(self));
  read_bootstrap(priv, conf);

  if (priv->mode == 3)
    replace(&priv->own_ip, "127.0.0.1");
  if (!priv->own_ip && priv->network_agent)
    priv->own_ip = kez_network_agent_get_own_ip_for(priv->network_agent, "0.0.0.0");
  if (!priv->own_ip) {
    kez_log_audit(kSignaling, "\tUser notification: Unable to connect to server. - Could not "
                              "find network");
    return KEZ_LOGIN_LISTENER_FAILURE_NETWORK_CONNECTION_ERROR;
  }
  g_debug("%s: found oip: %s", name_of(priv), priv->own_ip);
  if (!kez_fsm_network_connected(priv->fsm)) {
    kez_log_audit(kSignaling, "\tUser notification: Unable to connect to server. - DNS server "
                              "is unreachable. Check your internet connection");
    return KEZ_LOGIN_LISTENER_FAILURE_UNABLE_TO_FIND_DNS;
  }
  if (server_address && server_address[0]) {
    replace(&priv->boot_proxy, server_address);
  } else if (attempt < 2 && priv->mode != 0) {
    // Accepted as it is.
  } else if (attempt >= 2) {
    gchar *dns_domain =
        priv->network_agent ? kez_network_agent_get_dns_domain(priv->network_agent) : NULL;
    if (dns_domain && dns_domain[0]) {
      replace(&priv->domain, dns_domain);
      replace(&priv->boot_proxy, dns_domain);
      g_debug("%s: try looking for XRN in windows domain: %s", name_of(priv), dns_domain);
      g_free(dns_domain);
    } else {
      g_free(dns_domain);
      kez_log_audit(kSignaling, "\tUser notification: Login failed - An error was received from "
                                "the server. If the problem persists, contact IT support.");
      return KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND;
    }
  } else {
    kez_log_audit(kSignaling, "\tUser notification: Login failed - An error was received from "
                              "the server. If the problem persists, contact IT support.");
    return KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND;
  }
  priv->prepared = TRUE;
  if (priv->mode != 0)
    return KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR;

  g_mutex_lock(&priv->stack_mutex);
  priv->stack_refused = FALSE;
  g_mutex_unlock(&priv->stack_mutex);
  if (!config_stack(priv, NULL)) {
    priv->prepared = FALSE;
    return KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND;
  }
  if (priv->network_agent && !priv->address_changed_handler)
    priv->address_changed_handler = g_signal_connect(priv->network_agent, "address-changed",
                                                     G_CALLBACK(on_address_changed), self);
  if (!wait_for_stack(priv)) {
    // Refused or no answer: the next attempt prepares again instead of waiting for ever.
    g_warning("%s: the stack did not confirm its configuration", name_of(priv));
    priv->prepared = FALSE;
    return KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND;
  }
  return KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR;
}

void send_provisioning_subscribe(gpointer self, const gchar *proxy)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  gint id = next_transaction_id(priv);
  kez_call_agent_emit_provisioning_progress(agent_of(self), proxy);
  const gchar *domain = priv->domain ? priv->domain : "";
  const gchar *at = strchr(domain, '@');
  gchar *address =
      at && at - domain < 4 ? g_strdup(domain) : g_strdup_printf("provisioning@%s", domain);
  gchar *event =
      g_strdup_printf("ua-profile;model=zuna;vendor=%s;profile-type=user;version=%d.%d."
                      "%d.%d;clientid=\"%s\";connectivity=%d",
                      kVendorDomain, 4, 0, 1, 7438, priv->client_id ? priv->client_id : "",
                      priv->bootstrap_attempt == 1 ? 1 : 0);
  kez_log_audit_printf(kSignaling, "\tSent SUBSCRIBE for %s@%s to %s using transport %s",
                       kez_log_string(priv->user), domain, proxy,
                       kez_log_string(priv->default_transport));
  if (!kez_fsm_provisioning_subscribe(priv->fsm, address, priv->user, domain, proxy, id,
                                      priv->bootstrap_attempt, event, 0)) {
    g_warning("%s: provisioning SUBSCRIBE not sent: a value does not fit", name_of(priv));
    kez_call_agent_emit_subscribe_provisioning_result(agent_of(self), id, FALSE,
                                                      KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND,
                                                      "subscription does not fit");
  }
  g_free(event);
  g_free(address);
}

void proceed(gpointer self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  gchar *first = priv->opp ? kez_ob_proxy_pool_copy_first(priv->opp) : NULL;
  if (first && priv->provisioning_state == 1)
    send_provisioning_subscribe(self, first);
  else
    config_stack_or_report(self, priv->mode == 2 ? NULL : priv->opp);
  g_free(first);
}

gint subscribe_provisioning(KezCallAgent *self, const gchar *, const gchar *,
                            const gchar *server_address, gint attempt)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  priv->bootstrap_attempt = attempt;
  KEZ_ASSERT(priv->boot_proxy);
  const gchar *address = server_address && server_address[0] ? server_address : priv->boot_proxy;
  if (priv->opp)
    kez_ob_proxy_pool_reset(priv->opp);
  else
    priv->opp = kez_ob_proxy_pool_new();
  if (priv->mode == 2)
    proceed(self);
  else
    kez_fsm_hostbyname(priv->fsm, address, priv->default_transport);
  return 0;
}

void cb_hostbyname_result(KezSipCallbacks *self, const gchar *address, gint count)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!priv->opp)
    priv->opp = kez_ob_proxy_pool_new();
  if (address && address[0]) {
    kez_ob_proxy_pool_add_host_ip(priv->opp, address);
    kez_log_audit_printf(kSignaling, "\tReceived DNS result: %s", address);
  } else {
    kez_log_audit(kSignaling,
                  "\tUser notification: Unable to connect to server - Received DNS result: <NULL>");
    kez_call_agent_emit_subscribe_provisioning_result(agent_of(self), 0, FALSE,
                                                      KEZ_LOGIN_LISTENER_FAILURE_DNS_LOOKUP_FAILED,
                                                      "dns lookup failed");
  }
  if (count > 0 && (guint)count == kez_ob_proxy_pool_get_population(priv->opp)) {
    kez_ob_proxy_pool_set_populated(priv->opp);
    proceed(self);
  }
}

void cb_subscribe_cnf(KezSipCallbacks *self, gboolean is_provisioning, gint id, const gchar *uri,
                      const gchar *transport, gboolean secure, const gchar *local_address,
                      const gchar *server_address)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (!is_provisioning) {
    kez_call_agent_emit_subscribe_presence_result(agent_of(self), id, uri, TRUE, "confirmed");
    return;
  }
  if (!priv->default_transport || !strcmp(priv->default_transport, "auto"))
    priv->default_transport = secure && !g_strcmp0(transport, "tcp") ? "tls" : "tcp";
  g_free(priv->own_ip);
  priv->own_ip = host_part(local_address);
  g_free(priv->server_ip);
  priv->server_ip = host_part(server_address);
  kez_call_agent_emit_subscribe_provisioning_result(
      agent_of(self), id, TRUE, KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR, "confirmed by server");
}

/* A presence NOTIFY: on a running subscription, or the last one of a one-shot query. */
void report_presence(gpointer self, gint id, gint length, const gchar *body, gboolean query)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KezPresenceContext *context =
      kez_presence_context_new_from_simple_presence_document(body, length);
  if (!context) {
    g_debug("%s: failed to parse presence document", name_of(priv));
    g_debug("%s", kez_log_string(body));
    return;
  }
  gchar *presentity = NULL;
  gint status = 0;
  g_object_get(context, "presentity", &presentity, "status", &status, NULL);
  g_debug("%s: presence docuement parsed:\nURI:%s\nStatus:%d", name_of(priv),
          kez_log_string(presentity), status);
  if (query)
    kez_call_agent_emit_notify_query_presence(agent_of(self), id, presentity, context);
  else
    kez_call_agent_emit_notify_presence(agent_of(self), id, presentity, context);
  g_free(presentity);
  g_object_unref(context);
}

void cb_event_ind(KezSipCallbacks *self, gint id, const gchar *event,
                  const gchar *provisioning_event, const gchar *state, gint length,
                  const gchar *body)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  // The body is not logged: a provisioning document carries passwords.
  g_debug("%s:'%s'", name_of(priv), kez_log_string(event));
  gboolean terminated = state && g_ascii_strcasecmp(state, "terminated") == 0;
  gboolean provisioning = event && provisioning_event && !strcmp(event, provisioning_event);
  if (!terminated) {
    if (length < 1 || !event || strlen(event) < 2) {
      g_debug("%s: Incoming NOTIFY is messed up '%s'", name_of(priv), kez_log_string(event));
      return;
    }
    if (!strcmp(event, "presence")) {
      report_presence(self, id, length, body, FALSE);
      return;
    }
    if (!provisioning) {
      if (!strcmp(event, "phonebook")) {
        g_debug("PHONEBOOK event: %s", event);
        kez_call_agent_emit_phonebook_search_results(agent_of(self), id, body, length);
      }
      return;
    }
  }
  if (provisioning) {
    gboolean taken = kez_call_agent_emit_notify_config(agent_of(self), body, length);
    if (!taken) {
      kez_call_agent_emit_subscribe_provisioning_result(
          agent_of(self), 0, FALSE, KEZ_LOGIN_LISTENER_FAILURE_REJECTED_BY_SERVER_APPLICATION,
          "check username");
      kez_log_audit(kSignaling, "\tUser notification: Login failed - Connection rejected by "
                                "server application. If the problem persists, contact IT "
                                "support. (invalid username)");
    }
    if (priv->provisioning_state == 1)
      priv->provisioning_state = 2;
  } else if (event && !strcmp(event, "presence") && length > 0) {
    report_presence(self, id, length, body, TRUE);
  } else if (event && !strcmp(event, "phonebook")) {
    g_debug("PHONEBOOK event: %s", event);
    kez_call_agent_emit_phonebook_search_results(agent_of(self), id, body, length);
  }
}

void cb_notify_timeout(KezSipCallbacks *self)
{
  kez_log_audit(kSignaling,
                "\tUser notification: Login failed - We have not received a provisioning NOTIFY "
                "in time \n\t Zuna did not receive a SIP NOTIFY (provisioning) message. This may "
                "be due to firewalls or missing subzones on the XRN");
  kez_call_agent_emit_subscribe_provisioning_result(
      agent_of(self), -1, FALSE, KEZ_LOGIN_LISTENER_FAILURE_PROVISIONING_NOT_RECEIVED,
      "Configuration from server has not been received before 25 sec timeout");
}

void cb_subscribe_rej(KezSipCallbacks *self, gboolean is_provisioning, gint id, gint status,
                      const gchar *to_uri, const gchar *reason, const gchar *, const gchar *, gint)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: Got Subscribe_Rej (reason %d), for SUBSCRIBE transaction %d, toUri='%s', "
          "reason:'%s'",
          name_of(priv), status, id, kez_log_string(to_uri), kez_log_string(reason));
  if (!is_provisioning) {
    kez_call_agent_emit_subscribe_presence_result(agent_of(self), id, to_uri, FALSE, reason);
    return;
  }
  const gchar *why = reason ? reason : "";
  gchar *taken = priv->opp ? kez_ob_proxy_pool_pop(priv->opp) : NULL;
  gint code = 9;
  gchar *text;
  const gchar *boot = priv->boot_proxy ? priv->boot_proxy : "";
  if (!taken) {
    text = g_strdup_printf("%d %s from %s", status, why, "unknown ip");
  } else {
    const gchar *line = NULL;
    if (status == 403) {
      code = 4;
      text = g_strdup_printf("%d %s from %s", status, why, taken);
      line = "\tUser notification:  Login failed. - Wrong username and/or password.";
    } else if (status <= 100) {
      text = g_strdup_printf("%s to %s", why, boot);
    } else {
      text = g_strdup_printf("%d %s from %s", status, why, boot);
      if (status == 11 || status == 405 || status == 489 || status == 500 || status == 503) {
        code = 8;
        line = "\tUser notification: Connection rejected by server application. If the problem "
               "persists, contact IT support.";
      } else if (status == 408) {
        code = 6;
        line = "\tUser notification: Login failed - The server application is not responding. "
               "If the problem persists, contact IT support.Error Code 408, the HMQ Agent is "
               "probably not responding";
      } else if (status == 404) {
        line = "\tUser notification: Login failed - An error was received from the server. If "
               "the problem persists, contact IT support.";
      }
    }
    // The stack's own code 11 is at or below 100 but still a rejection by the server.
    if (status == 11) {
      g_free(text);
      text = g_strdup_printf("%d %s from %s", status, why, boot);
      code = 8;
      line = "\tUser notification: Connection rejected by server application. If the problem "
             "persists, contact IT support.";
    }
    if (line)
      kez_log_audit_printf(kSignaling, "%s \n\tThe following information was received:(%s)", line,
                           text);
  }
  if (taken && code != 4 && kez_ob_proxy_pool_get_population(priv->opp) > 0) {
    gchar *next = kez_ob_proxy_pool_copy_first(priv->opp);
    if (next && next[0]) {
      send_provisioning_subscribe(self, next);
      g_free(next);
      g_free(text);
      g_free(taken);
      return;
    }
    g_free(next);
  }
  kez_call_agent_emit_subscribe_provisioning_result(agent_of(self), id, FALSE, code, text);
  g_free(text);
  g_free(taken);
}

// ---------------------------------------------------------------- configuration, registration

/* A TURN server that does not resolve leaves calls without ICE rather than failing them. */
void check_turn(KezSipCallAgentPrivate *priv)
{
  if (!priv->enable_ice || !priv->turn_server || !priv->turn_server[0])
    return;
  gchar *host = host_part(priv->turn_server);
  struct addrinfo hints = {}, *found = NULL;
  hints.ai_family = AF_INET;
  int rc = getaddrinfo(host, NULL, &hints, &found);
  if (rc != 0) {
    g_warning("%s: TURN server '%s' not found (%s): calls run without ICE", name_of(priv), host,
              gai_strerror(rc));
    priv->enable_ice = FALSE;
  } else {
    freeaddrinfo(found);
  }
  g_free(host);
}

gboolean config(KezCallAgent *self, KezConfig *config, KezBootstrapConfig *bootstrap_config)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  kez_sip_call_agent_update_global_instance(KEZ_SIP_CALL_AGENT(self));
  KEZ_ASSERT(bootstrap_config);
  KezSip *sip = config ? sip_of_config(config) : NULL;
  if (!sip) {
    g_warning("%s: configuration without SIP settings", name_of(priv));
    kez_call_agent_emit_internal_configuration_failed(self, "no SIP settings");
    return FALSE;
  }
  std::string url = text_of(sip, "url");
  std::string sign_on_uri = text_of(sip, "sign-on-uri");
  gint listening_port = -1;
  g_object_get(sip, "listening-port", &listening_port, "keep-alive-interval",
               &priv->keep_alive_interval, NULL);
  if (url.empty() || sign_on_uri.empty()) {
    // Provisioning refuses such documents; a hand-made configuration may still lack them.
    g_warning("%s: configuration without %s", name_of(priv),
              url.empty() ? "outbound proxy" : "sign-on address");
    g_object_unref(sip);
    kez_call_agent_emit_internal_configuration_failed(self, "incomplete SIP settings");
    return FALSE;
  }
  size_t at = sign_on_uri.rfind('@');
  if (at != std::string::npos)
    replace(&priv->domain, sign_on_uri.c_str() + at + 1);

  KezProvData *prov_data = NULL;
  KezServices *services = NULL;
  g_object_get(config, "prov-data", &prov_data, NULL);
  g_object_get(prov_data, "services", &services, NULL);
  std::string provisioned_policy = text_of(services, "encryption");
  std::string boot_policy = text_of(bootstrap_config, "encryption-policy");
  g_debug("default_transport %s, bootstrap %s provisioned %s",
          kez_log_string(priv->default_transport), boot_policy.c_str(), provisioned_policy.c_str());
  gboolean rediscover = FALSE;
  if (!boot_policy.empty() && !provisioned_policy.empty() &&
      g_ascii_strncasecmp(boot_policy.c_str(), provisioned_policy.c_str(), boot_policy.size())) {
    force_policy(priv, provisioned_policy.c_str());
    rediscover = TRUE;
  }
  if (!priv->boot_proxy || g_ascii_strncasecmp(priv->boot_proxy, url.c_str(), url.size()))
    rediscover = TRUE;
  if (rediscover) {
    g_debug("Provisioning requires rediscovery of transport or outbound_proxy");
    g_clear_pointer(&priv->server_ip, g_free);
    g_clear_pointer(&priv->boot_proxy, g_free);
  }
  gint attempt = priv->bootstrap_attempt;
  if (prepare(self, url.c_str(), bootstrap_config, attempt) != 0) {
    g_object_unref(services);
    g_object_unref(prov_data);
    g_object_unref(sip);
    return FALSE;
  }
  // A new configuration starts from the bootstrap ICE and TURN settings: none provisioned
  // clears any earlier ones, and an earlier failed TURN look-up is tried again.
  {
    gchar *turn = NULL, *turn_user = NULL, *turn_password = NULL;
    g_object_get(bootstrap_config, "turn-server", &turn, "turn-server-username", &turn_user,
                 "turn-server-password", &turn_password, "enable-ice", &priv->enable_ice, NULL);
    replace(&priv->turn_server, turn ? turn : "");
    replace(&priv->turn_user, turn_user && turn_user[0] ? turn_user : priv->user);
    replace(&priv->turn_password,
            turn_password && turn_password[0] ? turn_password : priv->password);
    g_free(turn);
    g_free(turn_user);
    g_free(turn_password);
  }

  KezMediaEndpoint *local = NULL;
  g_object_get(config, "local-capabilities", &local, NULL);
  KEZ_ASSERT(local);
  std::string policy = provisioned_policy.empty() ? boot_policy : provisioned_policy;
  if (policy != boot_policy)
    force_policy(priv, policy.c_str());
  const char *media_policy = g_str_has_suffix(policy.c_str(), "ForceSrtp") ? "on"
                             : g_str_has_suffix(policy.c_str(), "NoSrtp")  ? "off"
                                                                           : "auto";
  g_object_set(local, "media-encryption-policy", media_policy, NULL);
  g_object_unref(local);

  if (priv->mode == 0) {
    std::string value = text_of(sip, "turn-server");
    if (!value.empty())
      replace(&priv->turn_server, value.c_str());
    value = text_of(sip, "turn-auth-username");
    if (!value.empty())
      replace(&priv->turn_user, value.c_str());
    value = text_of(sip, "turn-auth-password");
    if (!value.empty())
      replace(&priv->turn_password, value.c_str());
    value = text_of(sip, "enable-ice");
    if (!value.empty())
      priv->enable_ice = !starts_with_off(value);
    value = text_of(sip, "enable-mns-mode");
    if (!value.empty())
      priv->enable_mns_mode = !starts_with_off(value);
    value = text_of(sip, "enable-h224");
    if (!value.empty())
      priv->enable_h224 = !starts_with_off(value);
    value = text_of(sip, "default-media-candidate-type");
    if (!value.empty())
      priv->default_media_candidate_type = candidate_type_of(value);
  }
  check_turn(priv);

  gchar *display_name = kez_prov_data_get_display_name(prov_data);
  if (!display_name[0]) {
    // Nothing named the user: show the user part of the SIP user.
    g_free(display_name);
    std::string user = priv->user ? priv->user : "";
    display_name = g_strdup(user.substr(0, user.find('@')).c_str());
  }
  g_free(priv->display_name);
  priv->display_name = display_name;
  if (priv->config)
    g_object_unref(priv->config);
  priv->config = KEZ_CONFIG(g_object_ref(config));
  if (priv->bootstrap_config)
    g_object_unref(priv->bootstrap_config);
  priv->bootstrap_config = KEZ_BOOTSTRAP_CONFIG(g_object_ref(bootstrap_config));
  priv->ready_sent = FALSE;
  priv->registration_lost = FALSE;
  priv->config_applied = FALSE;

  std::string boot_domain = text_of(bootstrap_config, "domain");
  gchar *from;
  if (sign_on_uri.find('@') != std::string::npos)
    from = g_strdup(sign_on_uri.c_str());
  else if (!boot_domain.empty())
    from = g_strdup_printf("%s@%s",
                           sign_on_uri.empty() ? kez_log_string(priv->user) : sign_on_uri.c_str(),
                           boot_domain.c_str());
  else
    from = g_strdup(sign_on_uri.c_str());
  gboolean from_ok = kez_fsm_save_ind_data(priv->fsm, from);
  g_free(from);

  std::string boot_user = text_of(bootstrap_config, "user");
  std::string boot_password = text_of(bootstrap_config, "password");
  if (!boot_user.empty())
    replace(&priv->user, boot_user.c_str());
  if (!boot_password.empty())
    replace(&priv->password, boot_password.c_str());

  if (!priv->opp) {
    priv->opp = kez_ob_proxy_pool_new();
    kez_ob_proxy_pool_add_host_ip(priv->opp, priv->server_ip ? priv->server_ip : "");
  }
  g_object_unref(services);
  g_object_unref(prov_data);
  g_object_unref(sip);
  if (!from_ok) {
    g_warning("%s: the own address does not fit the stack", name_of(priv));
    kez_call_agent_emit_internal_configuration_failed(self, "own address does not fit");
    return FALSE;
  }
  if (rediscover) {
    kez_ob_proxy_pool_reset(priv->opp);
    if (priv->mode == 2)
      proceed(self);
    else
      kez_fsm_hostbyname(priv->fsm, url.c_str(), priv->default_transport);
  } else if (!config_stack(priv, priv->opp)) {
    kez_call_agent_emit_internal_configuration_failed(self, "configuration does not fit the stack");
    return FALSE;
  }
  return TRUE;
}

void register_now(gpointer self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (priv->mode == 2 || priv->mode == 3) {
    priv->ready_sent = TRUE;
    return;
  }
  gchar *proxy = priv->opp ? kez_ob_proxy_pool_copy_first(priv->opp) : NULL;
  KEZ_ASSERT(proxy);
  kez_call_agent_emit_registration_progress(agent_of(self), proxy);
  kez_log_audit_printf(kSignaling, "\tSending REGISTER for %s@%s to %s using transport %s",
                       kez_log_string(priv->user), kez_log_string(priv->domain), proxy,
                       kez_log_string(priv->default_transport));
  g_free(proxy);
  KezSip *sip = sip_of_config(priv->config);
  std::string uri = sip ? text_of(sip, "sign-on-uri") : "";
  if (sip)
    g_object_unref(sip);
  if (!kez_fsm_register_client(priv->fsm, uri.empty() ? priv->user : uri.c_str(), priv->domain))
    g_warning("%s: REGISTER not sent: the address does not fit", name_of(priv));
}

void cb_config_cnf(KezSipCallbacks *self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (priv->ready_sent)
    return;
  if (!priv->config) {
    g_mutex_lock(&priv->stack_mutex);
    priv->stack_configured = TRUE;
    g_cond_broadcast(&priv->stack_cond);
    g_mutex_unlock(&priv->stack_mutex);
    return;
  }
  priv->config_applied = TRUE;
  KezSip *sip = sip_of_config(priv->config);
  std::string uri = sip ? text_of(sip, "sign-on-uri") : "";
  if (sip)
    g_object_unref(sip);
  if (priv->mode != 0) {
    g_mutex_lock(&priv->stack_mutex);
    priv->stack_configured = TRUE;
    g_mutex_unlock(&priv->stack_mutex);
    // With a registrar (mode 1) "ready" waits for its answer: signed in is reported only once
    // it accepted us, and a refusal ends the sign-in instead of following a success.
    if (priv->mode != 1)
      emit_ready_if_due(self);
    register_now(self);
  } else if (priv->provisioning_state == 2) {
    republish_under_sign_on_uri(self, uri);
    register_now(self);
  }
}

void cb_config_rej(KezSipCallbacks *self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  // A prepare waiting for this configuration fails instead of waiting for ever.
  g_mutex_lock(&priv->stack_mutex);
  priv->stack_refused = TRUE;
  g_cond_broadcast(&priv->stack_cond);
  g_mutex_unlock(&priv->stack_mutex);
  kez_call_agent_emit_internal_configuration_failed(agent_of(self), "config rejected by stack");
  kez_log_audit(kSignaling, "\tUser notification:Unable to connect to server - If the problem "
                            "persists, contact IT support.");
}

void cb_register_user_rej(KezSipCallbacks *self)
{
  g_debug("%s: not able to register subscribe user !!", name_of(priv_of(self)));
  kez_call_agent_emit_internal_configuration_failed(agent_of(self),
                                                    "not able to register subscribe user");
}

void cb_reg_status_ind(KezSipCallbacks *self, gboolean ok, const gchar *reason)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  if (ok) {
    emit_ready_if_due(self);
    if (priv->provisioning_state == 2)
      priv->provisioning_state = 3;
    if (priv->registration_lost) {
      priv->registration_lost = FALSE;
      g_message("%s: registered again", name_of(priv));
      kez_call_agent_emit_publish_presence_result(agent_of(self), -1, TRUE, "registered again");
    }
    return;
  }
  // A signed-in registration whose connection went away is sent again at once by the stack
  // over a new connection; only when that fails is the sign-in lost. Until then the own
  // presence reads offline (told as the outcome of no publication, id -1).
  if (priv->ready_sent && reason && strcmp(reason, "Connection lost") == 0) {
    g_message("%s: the registration's connection was lost; registering again", name_of(priv));
    if (!priv->registration_lost) {
      priv->registration_lost = TRUE;
      kez_call_agent_emit_publish_presence_result(agent_of(self), -1, TRUE, "connection lost");
    }
    return;
  }
  priv->registration_lost = FALSE;
  KEZ_ASSERT(priv->opp);
  g_free(kez_ob_proxy_pool_pop(priv->opp));
  if (kez_ob_proxy_pool_get_population(priv->opp) > 0) {
    config_stack_or_report(self, priv->opp);
    return;
  }
  priv->ready_sent = FALSE;
  kez_call_agent_emit_registration_failed(agent_of(self), reason);
  kez_log_audit_printf(
      kSignaling,
      "\tUser notification: Failed to register - If the problem persists, contact IT support. "
      "\n\t(%s)\n\tCheck your provisioning configuration, make sure the SIP domain on the XRN "
      "and in Zuna is configured correctly and that the XRN is accessible over TLS and/or TCP.",
      kez_log_string(reason));
}

void cb_publish_cnf(KezSipCallbacks *self, gint id, const gchar *aor)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KezPresenceContext *context =
      kez_presence_context_new(without_sip(aor), priv->presence_status, priv->presence_note);
  if (priv->own_presence)
    g_object_unref(priv->own_presence);
  priv->own_presence = context;
  kez_call_agent_emit_publish_presence_result(agent_of(self), id, TRUE, "confirmed");
}

void cb_publish_rej(KezSipCallbacks *self, gint id, const gchar *aor, const gchar *text)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  KezPresenceContext *context = kez_presence_context_new(without_sip(aor), -2, priv->presence_note);
  if (priv->own_presence)
    g_object_unref(priv->own_presence);
  priv->own_presence = context;
  kez_call_agent_emit_publish_presence_result(agent_of(self), id, FALSE, text);
}

void cb_unsubscribe_cnf(KezSipCallbacks *self)
{
  g_debug("%s: %s", name_of(priv_of(self)), G_STRFUNC);
}

void cb_oosessioninfo_cnf(KezSipCallbacks *self, gint id, gint length, const gchar *body)
{
  kez_call_agent_emit_phonebook_search_results(agent_of(self), id, body, length);
}

void cb_oosessioninfo_rej(KezSipCallbacks *self, gint id)
{
  kez_call_agent_emit_phonebook_search_failure(agent_of(self), id, 1);
}

void cb_internal_exception(KezSipCallbacks *self)
{
  g_debug("%s: %s", name_of(priv_of(self)), G_STRFUNC);
}

void cb_message_cnf(KezSipCallbacks *self, gint id)
{
  kez_call_agent_emit_im_message_send_result(agent_of(self), id, TRUE, "OK");
}

void cb_message_rej(KezSipCallbacks *self, gint id, const gchar *text)
{
  kez_call_agent_emit_im_message_send_result(agent_of(self), id, FALSE, text);
}

// The sender of a MESSAGE, a bare address or a name-addr ("Name" <uri>), as a contact with the
// name as its display name.
KezContact *sender_contact(const gchar *from)
{
  const std::string text = from ? from : "";
  const size_t open = text.rfind('<');
  if (text.empty() || text.back() != '>' || open == std::string::npos)
    return kez_contact_new(text.c_str());
  KezContact *contact = kez_contact_new(text.substr(open + 1, text.size() - open - 2).c_str());
  std::string raw = text.substr(0, open);
  while (!raw.empty() && g_ascii_isspace(raw.back()))
    raw.pop_back();
  std::string name;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    for (size_t i = 1; i + 1 < raw.size(); i++) {
      if (raw[i] == '\\' && i + 2 < raw.size())
        i++;
      name += raw[i];
    }
  } else {
    name = raw;
  }
  g_object_set(contact, "display-name", name.c_str(), NULL);
  return contact;
}

void cb_message_ind(KezSipCallbacks *self, const gchar *from, const gchar *content_type,
                    const gchar *body)
{
  g_debug("%s: %s, says: '%s'", name_of(priv_of(self)), kez_log_string(from), kez_log_string(body));
  KezContact *contact = sender_contact(from);
  KezImMessage *message = kez_im_message_compose_message(content_type, body);
  kez_call_agent_emit_incoming_im_message(agent_of(self), contact, message);
  if (message)
    g_object_unref(message);
  g_object_unref(contact);
}

void cb_reset_to_idle_cnf(KezSipCallbacks *self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s", name_of(priv), G_STRFUNC);
  kez_sip_call_agent_clear_global_instance(KEZ_SIP_CALL_AGENT(self));
  g_mutex_lock(&priv->mutex);
  priv->close_cnf = TRUE;
  g_mutex_unlock(&priv->mutex);
}

void stop(KezCallAgent *self)
{
  KezSipCallAgentPrivate *priv = priv_of(self);
  g_debug("%s: %s", name_of(priv), G_STRFUNC);
  empty_sessions(priv);
  kez_sip_call_agent_close(KEZ_SIP_CALL_AGENT(self));
}

} // namespace

void fill_service_slots(KezCallAgentInterface *iface)
{
  iface->prepare = prepare;
  iface->stop = stop;
  iface->config = config;
  iface->subscribe_provisioning = subscribe_provisioning;
  iface->subscribe_presence = subscribe_presence;
  iface->subscribe_presence_query = subscribe_presence_query;
  iface->end_presence_subscription = end_presence_subscription;
  iface->publish_presence = publish_presence;
  iface->get_presence_status = get_presence_status;
  iface->phonebook_search = phonebook_search;
  iface->get_current_transport = get_current_transport;
  iface->im_message_send = im_message_send;
  iface->get_network_location = get_network_location;
}

void fill_service_callbacks(KezSipCallbacksClass *klass)
{
  klass->config_cnf = cb_config_cnf;
  klass->config_rej = cb_config_rej;
  klass->hostbyname_result = cb_hostbyname_result;
  klass->register_user_rej = cb_register_user_rej;
  klass->reg_status_ind = cb_reg_status_ind;
  klass->event_ind = cb_event_ind;
  klass->unsubscribe_cnf = cb_unsubscribe_cnf;
  klass->publish_cnf = cb_publish_cnf;
  klass->publish_rej = cb_publish_rej;
  klass->subscribe_cnf = cb_subscribe_cnf;
  klass->notify_timeout = cb_notify_timeout;
  klass->subscribe_rej = cb_subscribe_rej;
  klass->oosessioninfo_cnf = cb_oosessioninfo_cnf;
  klass->oosessioninfo_rej = cb_oosessioninfo_rej;
  klass->internal_exception = cb_internal_exception;
  klass->message_cnf = cb_message_cnf;
  klass->message_rej = cb_message_rej;
  klass->message_ind = cb_message_ind;
  klass->reset_to_idle_cnf = cb_reset_to_idle_cnf;
}

} // namespace kez::sipagent

using namespace kez::sipagent;

void kez_sip_call_agent_set_prepare_timeout_for_tests(gint milliseconds)
{
  prepare_timeout_ms = milliseconds > 0 ? milliseconds : 30000;
}

void kez_sip_call_agent_close(KezSipCallAgent *agent)
{
  KezSipCallAgentPrivate *priv = agent->priv;
  g_mutex_lock(&priv->mutex);
  gboolean was = priv->closed;
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);
  if (was)
    return;
  g_debug("%s: %s", name_of(priv), "_kez_sip_call_agent_close");
  if (priv->address_changed_handler && priv->network_agent)
    g_signal_handler_disconnect(priv->network_agent, priv->address_changed_handler);
  priv->address_changed_handler = 0;
  kez_fsm_force_stack_to_idle(priv->fsm);
  g_mutex_lock(&priv->stack_mutex);
  gboolean configured = priv->stack_configured;
  g_mutex_unlock(&priv->stack_mutex);
  if (configured) {
    // The stack confirms from the protocol thread; a stack that never answers does not hang
    // sign-out.
    gboolean confirmed = FALSE;
    for (int waited = 0; waited < 10000 && !confirmed; waited += 10) {
      g_mutex_lock(&priv->mutex);
      confirmed = priv->close_cnf;
      g_mutex_unlock(&priv->mutex);
      if (!confirmed)
        g_usleep(10 * 1000);
    }
    if (!confirmed)
      g_warning("%s: the stack did not confirm going idle within 10 s", name_of(priv));
  }
  kez_dispatcher_thread_maybe_close(agent);
}

void kez_sip_call_agent_set_trace_level(KezSipCallAgent *agent, gint level)
{
  kez_fsm_set_trace_level(agent->priv->fsm, level);
}

void kez_sip_call_agent_update_global_instance(KezSipCallAgent *agent)
{
  kez_fsm_save_callagent_instance(agent->priv->fsm, KEZ_SIP_CALLBACKS(agent));
}

void kez_sip_call_agent_clear_global_instance(KezSipCallAgent *agent)
{
  g_debug("%s: %s", name_of(agent->priv), G_STRFUNC);
  kez_fsm_save_callagent_instance(agent->priv->fsm, NULL);
}

void kez_sip_call_agent_force_registration_refresh(KezSipCallAgent *agent)
{
  KezSipCallAgentPrivate *priv = agent->priv;
  if (!priv->config) {
    g_debug("%s: registration refresh dropped", name_of(priv));
    return;
  }
  KezSip *sip = sip_of_config(priv->config);
  KEZ_ASSERT(sip);
  std::string uri = text_of(sip, "sign-on-uri");
  g_object_unref(sip);
  kez_fsm_register_client(priv->fsm, uri.c_str(), priv->domain);
}

gboolean kez_sip_call_agent_must_reconfigure_local_addr(KezSipCallAgent *agent)
{
  KezSipCallAgentPrivate *priv = agent->priv;
  gchar *now = priv->network_agent
                   ? kez_network_agent_get_own_ip_for(priv->network_agent,
                                                      priv->server_ip ? priv->server_ip : "0.0.0.0")
                   : NULL;
  gboolean same = now && priv->own_ip && !strcmp(now, priv->own_ip);
  g_free(now);
  if (same)
    return FALSE;
  g_clear_pointer(&priv->own_ip, g_free);
  return TRUE;
}

void kez_sip_call_agent_set_own_presence_to_busy(KezSipCallAgent *agent)
{
  KezSipCallAgentPrivate *priv = agent->priv;
  if (!priv->own_presence || !priv->chosen_presence)
    return;
  gint status = 0;
  g_object_get(priv->chosen_presence, "status", &status, NULL);
  if (status != 1)
    return;
  gchar *presentity = NULL, *note = NULL;
  g_object_get(priv->own_presence, "presentity", &presentity, "note", &note, NULL);
  KezPresenceContext *busy = kez_presence_context_new(presentity, 4, note);
  g_free(presentity);
  g_free(note);
  g_object_unref(priv->own_presence);
  priv->own_presence = busy;
  publish(agent, busy);
}

void kez_sip_call_agent_set_own_presence_back_to_idle_status(KezSipCallAgent *agent)
{
  KezSipCallAgentPrivate *priv = agent->priv;
  if (priv->own_presence && priv->chosen_presence)
    publish(agent, priv->chosen_presence);
}
