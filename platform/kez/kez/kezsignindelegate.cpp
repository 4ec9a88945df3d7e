/* KezSignInDelegate: bootstrap provisioning (internal server, external server, domain), the
 * call agent's configuration and the wait for "ready". The handlers run on the protocol thread
 * and touch the sign-in task only under the persona's mutex, while the persona still holds it. */
#include "kezsignindelegate.h"

#include "kezassert.h"
#include "kezlog.h"
#include "kezloginlistener.h"
#include "kezpersona.h"
#include "kezpersona.priv.h"
#include "kezprovisioning.h"
#include "kezrecentcallsbackend.h"
#include "kezsignindelegate.priv.h"

namespace
{
// The sign-in failure reason of a "registration-failed" text: 4 (access denied) when the
// registrar refused our credentials (the SIP stack's cause "401 …", "403 …" or "407 …"),
// 1 (registration error) otherwise.
gint registration_failure_reason(const gchar *text)
{
  // The stack gives up on a challenge only when the credentials it answered with were
  // challenged again (nonce not stale) or could not be answered at all; retrying the same
  // credentials cannot succeed and may lock the account.
  static const char *const refused[] = {"401 ", "403 ", "407 "};
  // The trailing space makes the match cover a whole status code: "403 Forbidden" gives access
  // denied, while "408 Request Timeout", "503 Service Unavailable" or a text with no leading code
  // falls through to the registration error. NULL text does the same.
  for (const char *code : refused)
    if (text && g_str_has_prefix(text, code))
      return KEZ_LOGIN_LISTENER_FAILURE_SERVER_ACCESS_DENIED;
  return KEZ_LOGIN_LISTENER_FAILURE_REGISTRATION_ERROR;
}

// Reads the pointer under the delegate's own mutex, which is separate from the persona's. No
// reference is added, so the caller must not unref the result.
KezPersona *persona_of(KezSignInDelegate *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezPersona *persona = self->priv->persona;
  g_mutex_unlock(&self->priv->mutex);
  return persona;
}

// Wakes the sign-in task by setting its notify bits. When the persona no longer holds a task, the
// bits are dropped and a late signal has no effect. A GMutex is not recursive, so callers must not
// hold the persona's mutex here.
void notify_sign_in_task(KezPersona *persona, guint32 bits)
{
  g_mutex_lock(&persona->priv->mutex);
  if (persona->priv->sign_in_task)
    kez_task_notify(persona->priv->sign_in_task, bits);
  g_mutex_unlock(&persona->priv->mutex);
}

// The code is how the protocol thread tells the waiting sign-in task why an attempt ended, so both
// sides go through the persona's mutex. The value is a snapshot and may be replaced as soon as the
// lock is released.
gint failure_code(KezPersona *persona)
{
  g_mutex_lock(&persona->priv->mutex);
  gint code = persona->priv->failure_code;
  g_mutex_unlock(&persona->priv->mutex);
  return code;
}

void set_failure_code(KezPersona *persona, gint code)
{
  g_mutex_lock(&persona->priv->mutex);
  persona->priv->failure_code = code;
  g_mutex_unlock(&persona->priv->mutex);
}

// ---- provisioning handlers (protocol thread) ----

void audit_log_prov_new_config(KezProvisioning *prov)
{
  KezProvData *prov_data = kez_provisioning_get_prov_data(prov);
  KEZ_ASSERT(prov_data);
  // g_object_get hands out a new reference, or leaves NULL when there is no configuration, so the
  // release further down is conditional.
  KezConfiguration *configuration = NULL;
  g_object_get(prov_data, "configuration", &configuration, NULL);
  GString *text = g_string_new("Provisioning succeeded - configuration: ");
  if (configuration)
    kez_configuration_write_serialize(configuration, text);
  else
    g_string_append(text, "<no configuration>");
  kez_log_audit("Provisioning", text->str);
  g_string_free(text, TRUE);
  if (configuration)
    g_object_unref(configuration);
  g_object_unref(prov_data);
}

void on_prov_new_config(KezProvisioning *prov, gpointer data)
{
  // The audit entry is written before the notification, so it precedes whatever the sign-in task
  // does once it wakes.
  audit_log_prov_new_config(prov);
  notify_sign_in_task(KEZ_PERSONA(data), KEZ_SIGN_IN_NEW_CONFIG);
}

// Stores code and phrase first and notifies last. The woken task tells success from failure by the
// failure code alone, so notifying earlier could let it read NO_ERROR and treat the failed attempt
// as a success.
void on_prov_error(KezProvisioning *, gint code, const gchar *phrase, gpointer data)
{
  auto *persona = KEZ_PERSONA(data);
  set_failure_code(persona, code);
  g_object_set(persona, "failure-reason-phrase", phrase, NULL);
  gchar *name = kez_login_listener_get_failure_debug_string(code);
  kez_log_audit_printf("Provisioning", "\tProvisioning failed: %s/%s", name,
                       kez_log_string(phrase));
  g_free(name);
  notify_sign_in_task(persona, KEZ_SIGN_IN_PROVISIONING_ERROR);
}

void on_prov_progress(KezProvisioning *, const gchar *text, gpointer data)
{
  kez_persona_progress_notify_login_listener(KEZ_PERSONA(data),
                                             KEZ_LOGIN_LISTENER_PROGRESS_PROVISIONING, text);
}

// ---- call-agent handlers (protocol thread) ----

void on_internal_configuration_failed(KezCallAgent *, const gchar *text, gpointer data)
{
  kez_persona_failure_notify_login_listener(
      KEZ_PERSONA(data), KEZ_LOGIN_LISTENER_FAILURE_INTERNAL_CONFIGURATION_ERROR, text);
}

void on_network_connection_changed(KezCallAgent *, gpointer data)
{
  kez_persona_failure_notify_login_listener(KEZ_PERSONA(data),
                                            KEZ_LOGIN_LISTENER_FAILURE_NETWORK_CONNECTION_ERROR,
                                            "network interface changed");
}

// The text serves twice: its leading status code selects the reason, and the whole text is passed
// on unchanged. "401 Unauthorized", for example, is reported as access denied.
void on_registration_failed(KezCallAgent *, const gchar *text, gpointer data)
{
  kez_persona_failure_notify_login_listener(KEZ_PERSONA(data), registration_failure_reason(text),
                                            text);
}

// Sets the bit that ends the second wait in kez_sign_in_delegate_run, the one after the call agent
// has been configured.
void on_ready(KezCallAgent *, gpointer data)
{
  notify_sign_in_task(KEZ_PERSONA(data), KEZ_SIGN_IN_READY);
}

void on_registration_progress(KezCallAgent *, const gchar *text, gpointer data)
{
  kez_persona_progress_notify_login_listener(KEZ_PERSONA(data),
                                             KEZ_LOGIN_LISTENER_PROGRESS_REGISTRATION, text);
}

// ---- steps ----

KezProvisioning *provide_provisioning_and_listen(KezPersona *persona)
{
  KezPersonaPrivate *priv = persona->priv;
  // The lock is held until all three handler ids are stored. A new-config or error signal arriving
  // meanwhile on the protocol thread blocks in its handler when it needs this mutex, so the task
  // is not notified before the ids are in place.
  g_mutex_lock(&priv->mutex);
  KezProvisioning *prov = kez_factory_get_provisioning(priv->factory);
  KEZ_ASSERT(prov);
  priv->prov_new_config_handler_id =
      g_signal_connect(prov, "new-config", G_CALLBACK(on_prov_new_config), persona);
  priv->prov_error_handler_id = g_signal_connect(prov, "error", G_CALLBACK(on_prov_error), persona);
  priv->prov_progress_handler_id =
      g_signal_connect(prov, "progress", G_CALLBACK(on_prov_progress), persona);
  g_mutex_unlock(&priv->mutex);
  return prov;
}

// Makes one provisioning attempt and blocks until it ends. The index selects the server for
// kez_provisioning_start_bootstrap, while the property only supplies the progress text, so the two
// must be passed as a matching pair: 0 with "internal-server", 1 with "external-server", 2 with
// "domain".
gboolean try_bootstrap_server(KezPersona *persona, KezProvisioning *prov, KezBootstrapConfig *boot,
                              KezTask *task, gint index, const gchar *property)
{
  // Clears the code left by the previous attempt; otherwise an external server that succeeds after
  // a failed internal one would still be judged a failure below.
  set_failure_code(persona, KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR);
  gchar *value = NULL;
  g_object_get(boot, property, &value, NULL);
  kez_persona_progress_notify_login_listener(persona, KEZ_LOGIN_LISTENER_PROGRESS_PROVISIONING,
                                             value);
  g_free(value);
  const gint result = kez_provisioning_start_bootstrap(prov, boot, index);
  // A non-zero result means the attempt did not start. It is itself the failure code, and
  // returning here avoids waiting for a signal from an attempt that is not running.
  if (result != 0) {
    set_failure_code(persona, result);
    g_object_set(persona, "failure-reason-phrase", "Preparing connections failed.", NULL);
    return FALSE;
  }
  if (kez_task_cancel_requested(task))
    return FALSE;
  // Either bit ends the wait. Which one arrived is not examined: on_prov_error stores a code and
  // on_prov_new_config does not, so the failure code decides.
  kez_task_wait_for_notify(task, KEZ_SIGN_IN_NEW_CONFIG | KEZ_SIGN_IN_PROVISIONING_ERROR);
  return failure_code(persona) == KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR &&
         !kez_task_cancel_requested(task);
}

// Decides whether the next server may be tried after an attempt. NO_ERROR is included because a
// skipped step leaves no code behind, as when no internal server is configured. Any code not
// listed ends the sequence and stays on the persona.
gboolean retry_allowed(gint code)
{
  return code == KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR ||
         code == KEZ_LOGIN_LISTENER_FAILURE_REJECTED_BY_SERVER_APPLICATION ||
         code == KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND ||
         code == KEZ_LOGIN_LISTENER_FAILURE_DNS_LOOKUP_FAILED;
}

// Tries the internal server, then the external one, and uses the domain only when neither is
// configured. With both set and the internal one ending in DNS_LOOKUP_FAILED, the external server
// is tried next; if that fails too, the domain is not tried.
gboolean try_bootstrap_provisioning(KezPersona *persona, KezBootstrapConfig *boot, KezTask *task)
{
  KezProvisioning *prov = provide_provisioning_and_listen(persona);
  gchar *internal = NULL, *external = NULL;
  g_object_get(boot, "internal_server", &internal, "external_server", &external, NULL);
  KEZ_ASSERT(internal);
  KEZ_ASSERT(external);
  // An empty string means "not configured"; NULL is ruled out by the assertions above. The flags
  // are taken now because the strings are freed before the attempts start.
  const gboolean has_internal = internal[0] != 0, has_external = external[0] != 0;
  g_free(internal);
  g_free(external);

  gboolean ok = FALSE;
  if (has_internal)
    ok = try_bootstrap_server(persona, prov, boot, task, 0, "internal-server");
  if (!ok && !kez_task_cancel_requested(task) && retry_allowed(failure_code(persona)) &&
      has_external)
    ok = try_bootstrap_server(persona, prov, boot, task, 1, "external-server");
  if (!ok && !kez_task_cancel_requested(task) && retry_allowed(failure_code(persona)) &&
      !has_internal && !has_external) {
    ok = try_bootstrap_server(persona, prov, boot, task, 2, "domain");
    if (!ok && failure_code(persona) == KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR)
      set_failure_code(persona, KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND);
  }
  // Drops only the local reference. The signal handlers stay connected, and their ids remain on
  // the persona for disconnecting.
  g_object_unref(prov);
  return ok;
}

// Prepares the call agent and starts its configuration; registration then reports through the
// signals connected here. A NULL boot means there was no provisioning: the progress text is empty
// and the persona's existing configuration is used as it stands.
gboolean configure_call_agent(KezPersona *persona, KezBootstrapConfig *boot)
{
  KezPersonaPrivate *priv = persona->priv;
  gchar *domain = NULL;
  if (boot)
    g_object_get(boot, "domain", &domain, NULL);
  kez_persona_progress_notify_login_listener(persona, KEZ_LOGIN_LISTENER_PROGRESS_REGISTRATION,
                                             domain ? domain : "");
  g_free(domain);
  if (boot)
    kez_persona_update_config_from_provisioning(persona);

  g_mutex_lock(&priv->mutex);
  // The agent is created once and kept on the persona, so a later sign-in that finds one skips
  // both creation and attachment.
  if (!priv->call_agent) {
    priv->call_agent = kez_factory_provide_call_agent(priv->factory);
    KEZ_ASSERT(priv->call_agent);
    g_object_set(priv->call_agent, "debug-name", priv->debug_name, NULL);
    // Own references keep both objects alive while the mutex is released for the attach call,
    // which runs outside the lock so that it may use the persona without deadlocking.
    KezConferenceManager *manager = KEZ_CONFERENCE_MANAGER(g_object_ref(priv->conference_manager));
    KezCallAgent *agent = KEZ_CALL_AGENT(g_object_ref(priv->call_agent));
    g_mutex_unlock(&priv->mutex);
    kez_conference_manager_attach_call_agent(manager, agent);
    g_object_unref(manager);
    g_object_unref(agent);
    g_mutex_lock(&priv->mutex);
  }
  KezCallAgent *agent = KEZ_CALL_AGENT(g_object_ref(priv->call_agent));
  struct {
    const char *name;
    GCallback callback;
  } handlers[] = {
      {"internal-configuration-failed", G_CALLBACK(on_internal_configuration_failed)},
      {"network-connection-changed", G_CALLBACK(on_network_connection_changed)},
      {"registration-failed", G_CALLBACK(on_registration_failed)},
      {"ready", G_CALLBACK(on_ready)},
      {"registration-progress", G_CALLBACK(on_registration_progress)},
  };
  // Connecting comes before kez_call_agent_config so that signals raised during configuration are
  // not missed. The ids are appended, five for each call.
  for (const auto &h : handlers)
    priv->call_agent_handler_ids.push_back(g_signal_connect(agent, h.name, h.callback, persona));
  KezConfig *config = priv->config ? KEZ_CONFIG(g_object_ref(priv->config)) : NULL;
  g_mutex_unlock(&priv->mutex);

  // Called without the mutex because handlers such as on_ready take it, and a signal emitted from
  // inside this call would otherwise deadlock.
  const gboolean ok = kez_call_agent_config(agent, config, boot);
  if (config)
    g_object_unref(config);
  g_object_unref(agent);
  if (!ok) {
    // Code and state change under one lock, so no reader holding the mutex sees one without the
    // other. set_failure_code would lock the same mutex again, hence the direct assignment.
    g_mutex_lock(&priv->mutex);
    priv->failure_code = KEZ_LOGIN_LISTENER_FAILURE_REGISTRATION_ERROR;
    priv->state = KEZ_PERSONA_FAILED;
    g_mutex_unlock(&priv->mutex);
  }
  return ok;
}

void attach_recent_calls_to_conference_manager(KezPersona *persona)
{
  KezPersonaPrivate *priv = persona->priv;
  g_mutex_lock(&priv->mutex);
  KezFactory *factory = KEZ_FACTORY(g_object_ref(priv->factory));
  KezConferenceManager *manager = KEZ_CONFERENCE_MANAGER(g_object_ref(priv->conference_manager));
  g_mutex_unlock(&priv->mutex);
  KezRecentCallsBackend *backend = kez_factory_get_recent_calls(factory);
  KEZ_ASSERT(backend);
  // When the backend has no cached list, nothing is attached and sign-in still counts as
  // successful.
  if (KezRecentCalls *calls = kez_recent_calls_backend_get_cached_recent_calls(backend)) {
    kez_conference_manager_attach_recent_calls(manager, calls);
    g_object_unref(calls);
  }
  g_object_unref(backend);
  g_object_unref(manager);
  g_object_unref(factory);
}

// Body of the sign-in task: preload, optional provisioning, call-agent configuration, wait for
// "ready". Each step runs only if the previous one succeeded, and cancellation is checked between
// the long ones. Failure and cancellation both end in a scheduled sign-out. The persona must have
// been set before the task runs.
void kez_sign_in_delegate_run(KezTaskDelegate *delegate, KezTask *task)
{
  auto *self = KEZ_SIGN_IN_DELEGATE(delegate);
  KezPersona *persona = persona_of(self);
  KEZ_ASSERT(persona);
  KezPersonaPrivate *priv = persona->priv;
  KezBootstrapConfig *boot = NULL;
  g_object_get(self, "boot-config", &boot, NULL);
  gboolean ok = !kez_task_cancel_requested(task);
  if (ok) {
    g_mutex_lock(&priv->mutex);
    KezConferenceManager *manager = KEZ_CONFERENCE_MANAGER(g_object_ref(priv->conference_manager));
    g_mutex_unlock(&priv->mutex);
    kez_conference_manager_preload(manager);
    g_object_unref(manager);
    ok = !kez_task_cancel_requested(task);
  }
  if (ok && boot)
    ok = try_bootstrap_provisioning(persona, boot, task);
  if (ok)
    ok = configure_call_agent(persona, boot);
  if (ok) {
    // No time-out of our own: the call agent reports its time-outs as failures.
    kez_task_wait_for_notify(task, KEZ_SIGN_IN_READY | KEZ_SIGN_IN_PROVISIONING_ERROR);
    ok = failure_code(persona) == KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR &&
         !kez_task_cancel_requested(task);
  }
  if (ok) {
    // The state becomes STARTED before the listener hears of the success. The listener is
    // referenced and called after unlocking, so its callback may use the persona again.
    g_mutex_lock(&priv->mutex);
    priv->state = KEZ_PERSONA_STARTED;
    KezLoginListener *listener =
        priv->login_listener ? KEZ_LOGIN_LISTENER(g_object_ref(priv->login_listener)) : NULL;
    g_mutex_unlock(&priv->mutex);
    if (listener) {
      kez_login_listener_on_login_success(listener);
      g_object_unref(listener);
    }
    attach_recent_calls_to_conference_manager(persona);
  } else {
    kez_persona_schedule_sign_out_task(persona);
  }
  if (boot)
    g_object_unref(boot);
}

} // namespace

// A NULL boot_config is meaningful: the run then skips provisioning and goes straight to
// configuring the call agent.
KezSignInDelegate *kez_sign_in_delegate_new(KezBootstrapConfig *boot_config)
{
  return KEZ_SIGN_IN_DELEGATE(
      g_object_new(KEZ_TYPE_SIGN_IN_DELEGATE, "boot-config", boot_config, NULL));
}

// Must be called before the task runs, since the run asserts a persona. The pointer is stored
// without taking a reference.
void kez_sign_in_delegate_set_persona(KezSignInDelegate *self, KezPersona *persona)
{
  g_return_if_fail(KEZ_IS_SIGN_IN_DELEGATE(self));
  KEZ_ASSERT(persona);
  g_mutex_lock(&self->priv->mutex);
  self->priv->persona = persona;
  g_mutex_unlock(&self->priv->mutex);
}

void kez_sign_in_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = kez_sign_in_delegate_run;
}
