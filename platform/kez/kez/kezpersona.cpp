/* KezPersona: sign-in state machine, forwarding to the conference manager, and the framework's
 * process-wide start-up. */
#include "kezpersona.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kezassert.h"
#include "kezlog.h"
#include "kezlogger.h"
#include "kezpersona.priv.h"
#include "kezprovisioning.h"
#include "kezsignindelegate.h"
#include "kezsignoutdelegate.h"
#include "kezstubfactory.h"
#include "keztoggledelegates.h"

namespace
{

std::atomic<gint> debug_name_count{0};

template <typename T> T *ref_or_null(T *object)
{
  return object ? (T *)g_object_ref(object) : NULL;
}

// The designed text of a failed assertion: printed, logged, then the process aborts.
void on_assertion(const char *domain, const char *file, int line, const char *, const char *message,
                  gpointer)
{
  gchar *text = g_strdup_printf(
      "The application has encountered a terminal problem.\n\nLocation: %s:%d\n\nMessage: "
      "%s\nDomain: %s",
      file ? file : "", line, message ? message : "<no message>", domain ? domain : "<no domain>");
  g_log("KEZ", G_LOG_LEVEL_MESSAGE, "%s", text);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  g_free(text);
  abort();
}

void startup_once()
{
  // The vendor camera module and Winsock of the designed start-up have no counterpart here.
  const GLogLevelFlags warn_fatal = GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
  for (const char *domain : {"GLib", "GLib-GObject", "GLib-GRegex", "GModule", "GThread"})
    g_log_set_fatal_mask(domain, warn_fatal);
  g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  if (getenv("KEZ_DEMO_MODE")) {
    // The nearest to a real-time priority class a user process may ask for.
    errno = 0;
    if (setpriority(PRIO_PROCESS, 0, -20) != 0)
      g_log("KEZ", G_LOG_LEVEL_MESSAGE, "demo mode: raising the process priority was refused: %s",
            g_strerror(errno));
  }
  g_type_ensure(G_TYPE_OBJECT);
  if (!getenv("VLKTEST"))
    kez_assertion_set_handler(on_assertion, NULL);
  kez_logger_initialize();
}

// Usable: not closed, close not requested, no sign-out scheduled. Under the mutex.
gboolean usable_unlocked(KezPersonaPrivate *priv)
{
  return !priv->closed && !priv->close_requested && !priv->sign_out_task;
}

KezConferenceManager *manager_ref(KezPersona *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezConferenceManager *m = ref_or_null(self->priv->conference_manager);
  g_mutex_unlock(&self->priv->mutex);
  return m;
}

// The manager when the state is neither failed nor stopped (asserted to exist then).
KezConferenceManager *live_manager_ref(KezPersona *self)
{
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezConferenceManager *m = NULL;
  if (priv->state != KEZ_PERSONA_FAILED && priv->state != KEZ_PERSONA_STOPPED) {
    KEZ_ASSERT(priv->conference_manager);
    m = KEZ_CONFERENCE_MANAGER(g_object_ref(priv->conference_manager));
  }
  g_mutex_unlock(&priv->mutex);
  return m;
}

// Takes *@slot out under the mutex, cancels it without waiting outside the mutex.
void cancel_task_slot(KezPersonaPrivate *priv, KezTask **slot)
{
  KezTask *task = *slot;
  *slot = NULL;
  if (!task)
    return;
  g_mutex_unlock(&priv->mutex);
  kez_task_cancel_no_wait(task);
  g_mutex_lock(&priv->mutex);
  g_object_unref(task);
}

KezTask *make_task(KezPersona *self, KezTaskDelegate *delegate, const gchar *name)
{
  gchar *debug = g_strdup_printf("Kez%s [%s]", name, self->priv->debug_name);
  KezTask *task = kez_task_new(delegate);
  g_object_set(task, "debug-name", debug, NULL);
  g_free(debug);
  return task;
}

KezProvData *prov_data_of_config(KezPersona *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezConfig *config = ref_or_null(self->priv->config);
  g_mutex_unlock(&self->priv->mutex);
  KezProvData *prov = NULL;
  if (config) {
    g_object_get(config, "prov-data", &prov, NULL);
    g_object_unref(config);
  }
  KEZ_ASSERT(prov);
  return prov;
}

KezProvData *provisioned_data(KezPersona *self)
{
  g_mutex_lock(&self->priv->mutex);
  KezFactory *factory = ref_or_null(self->priv->factory);
  g_mutex_unlock(&self->priv->mutex);
  if (!factory)
    return NULL;
  KezProvisioning *prov = kez_factory_get_provisioning(factory);
  g_object_unref(factory);
  if (!prov)
    return NULL;
  KezProvData *data = kez_provisioning_get_prov_data(prov);
  g_object_unref(prov);
  return data;
}

} // namespace

// ---- start-up ----

void kez_persona_startup(void)
{
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    startup_once();
    g_once_init_leave(&once, 1);
  }
}

void kez_persona_cleanup(void)
{
  kez_logger_uninitialize();
}

void kez_persona_reset_debug_name_count(void)
{
  debug_name_count.store(0);
}

void kez_persona_dump_memory_trace(void) {}

void kez_persona_reset_memory_trace(void) {}

gint kez_persona_get_trace_total_balance(void)
{
  return 0;
}

// ---- construction ----

void kez_persona_init_hook(KezPersona *self)
{
  self->priv->state = KEZ_PERSONA_NOT_STARTED;
}

KezPersona *kez_persona_new(KezFactory *factory)
{
  KezFactory *own =
      factory ? KEZ_FACTORY(g_object_ref(factory)) : KEZ_FACTORY(kez_stub_factory_new(NULL, NULL));
  const gint n = debug_name_count.fetch_add(1);
  gchar name[2] = {(gchar)('A' + n % 25), 0};
  KezPersona *self =
      KEZ_PERSONA(g_object_new(KEZ_TYPE_PERSONA, "factory", own, "debug-name", name, NULL));
  g_object_unref(own);
  KezPersonaPrivate *priv = self->priv;
  priv->conference_manager = kez_conference_manager_new(name, own);
  priv->task_manager = kez_task_manager_new();
  return self;
}

void kez_persona_dispose_hook(KezPersona *self)
{
  KezPersonaPrivate *priv = self->priv;
  kez_persona_close(self);
  g_mutex_lock(&priv->mutex);
  const gboolean first = !priv->disposed;
  priv->disposed = TRUE;
  GObject *drop[] = {G_OBJECT(priv->task_manager), G_OBJECT(priv->conference_manager),
                     G_OBJECT(priv->call_agent), G_OBJECT(priv->factory)};
  if (first) {
    priv->task_manager = NULL;
    priv->conference_manager = NULL;
    priv->call_agent = NULL;
    priv->factory = NULL;
  }
  g_mutex_unlock(&priv->mutex);
  if (first)
    for (GObject *o : drop)
      if (o)
        g_object_unref(o);
}

void kez_persona_finalize_hook(KezPersona *self)
{
  KezPersonaPrivate *priv = self->priv;
  KEZ_ASSERT(priv->closed);
  g_clear_object(&priv->sign_in_task);
  g_clear_object(&priv->sign_out_task);
  g_clear_object(&priv->user_configuration);
}

// ---- sign-in, sign-out, close ----

void kez_persona_start(KezPersona *self, KezBootstrapConfig *boot_config)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  const gboolean has_config = priv->config != NULL;
  g_mutex_unlock(&priv->mutex);
  if (!boot_config && !has_config) {
    KezConfig *config = kez_config_new();
    kez_persona_set_current_config(self, config);
    g_object_unref(config);
  }
  if (!boot_config) {
    kez_log_audit("Provisioning", "Signing in without bootstrap config");
  } else {
    gchar *client = NULL, *user = NULL, *domain = NULL, *internal = NULL, *external = NULL,
          *policy = NULL;
    gboolean system_auth = FALSE;
    g_object_get(boot_config, "client-id", &client, "user", &user, "domain", &domain,
                 "internal-server", &internal, "external-server", &external, "encryption-policy",
                 &policy, "system-auth", &system_auth, NULL);
    kez_log_audit_printf("Provisioning",
                         "Signing in:\n\tclient ID: %s\n\tuser: %s - domain: %s\n\tinternal/"
                         "external server: %s/%s\n\tencryption: %s\n\tsystem authentication: %s",
                         kez_log_string(client), kez_log_string(user), kez_log_string(domain),
                         kez_log_string(internal), kez_log_string(external), kez_log_string(policy),
                         kez_log_bool(system_auth));
    g_free(client);
    g_free(user);
    g_free(domain);
    g_free(internal);
    g_free(external);
    g_free(policy);
  }
  KezSignInDelegate *delegate = kez_sign_in_delegate_new(boot_config);
  kez_sign_in_delegate_set_persona(delegate, self);
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(priv->state == KEZ_PERSONA_NOT_STARTED);
  priv->state = KEZ_PERSONA_SIGNING_IN;
  KezTask *task = make_task(self, KEZ_TASK_DELEGATE(delegate), "SignInDelegate");
  priv->sign_in_task = KEZ_TASK(g_object_ref(task));
  KezTaskManager *tm = ref_or_null(priv->task_manager);
  g_mutex_unlock(&priv->mutex);
  g_object_unref(delegate);
  if (tm) {
    kez_task_manager_add_task(tm, task);
    g_object_unref(tm);
  }
  g_object_unref(task);
}

gboolean kez_persona_sign_out(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), FALSE);
  KezPersonaPrivate *priv = self->priv;
  kez_log_audit("Provisioning", "Signing out");
  g_mutex_lock(&priv->mutex);
  cancel_task_slot(priv, &priv->sign_in_task);
  g_mutex_unlock(&priv->mutex);
  return kez_persona_schedule_sign_out_task(self);
}

gboolean kez_persona_schedule_sign_out_task(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), FALSE);
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // A close (the sign-out task's own included) lets go of the task before the state is
  // stopped: a persona that is closing signs out no more.
  if (priv->sign_out_task || priv->state == KEZ_PERSONA_STOPPED || priv->close_requested ||
      priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return FALSE;
  }
  KezSignOutDelegate *delegate = kez_sign_out_delegate_new();
  kez_sign_out_delegate_set_persona(delegate, self);
  KezTask *task = make_task(self, KEZ_TASK_DELEGATE(delegate), "SignOutDelegate");
  g_object_unref(delegate);
  priv->sign_out_task = KEZ_TASK(g_object_ref(task));
  KezTaskManager *tm = ref_or_null(priv->task_manager);
  g_mutex_unlock(&priv->mutex);
  if (tm) {
    kez_task_manager_add_task(tm, task);
    g_object_unref(tm);
  }
  g_object_unref(task);
  return TRUE;
}

void kez_persona_failure_notify_login_listener(KezPersona *self, gint reason, const gchar *phrase)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->state = KEZ_PERSONA_FAILED;
  self->priv->failure_code = reason;
  g_mutex_unlock(&self->priv->mutex);
  g_object_set(self, "failure-reason-phrase", phrase, NULL);
  kez_persona_sign_out(self);
}

void kez_persona_progress_notify_login_listener(KezPersona *self, gint stage, const gchar *text)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  g_mutex_lock(&self->priv->mutex);
  KezLoginListener *listener = ref_or_null(self->priv->login_listener);
  g_mutex_unlock(&self->priv->mutex);
  if (listener) {
    kez_login_listener_on_login_progress(listener, stage, text);
    g_object_unref(listener);
  }
}

void kez_persona_close(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->close_requested) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  priv->close_requested = TRUE;
  KezConferenceManager *manager = ref_or_null(priv->conference_manager);
  g_mutex_unlock(&priv->mutex);
  if (manager) {
    kez_conference_manager_close(manager);
    g_object_unref(manager);
  }
  g_mutex_lock(&priv->mutex);
  cancel_task_slot(priv, &priv->sign_in_task);
  cancel_task_slot(priv, &priv->sign_out_task);
  KezTaskManager *tm = ref_or_null(priv->task_manager);
  g_mutex_unlock(&priv->mutex);
  if (tm) {
    kez_task_manager_clear(tm);
    g_object_unref(tm);
  }
  kez_persona_close_no_cancel(self);
}

void kez_persona_close_no_cancel(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  g_clear_object(&priv->user_configuration);
  KezConferenceManager *manager = ref_or_null(priv->conference_manager);
  g_mutex_unlock(&priv->mutex);
  // Closing the manager joins its threads: never under the persona's mutex.
  if (manager) {
    kez_conference_manager_close(manager);
    g_object_unref(manager);
  }
  g_mutex_lock(&priv->mutex);
  KezFactory *factory = ref_or_null(priv->factory);
  KezProvisioning *prov = NULL;
  if (factory && (priv->prov_new_config_handler_id || priv->prov_error_handler_id ||
                  priv->prov_progress_handler_id))
    prov = kez_factory_get_provisioning(factory);
  if (prov) {
    for (gulong *id : {&priv->prov_new_config_handler_id, &priv->prov_error_handler_id,
                       &priv->prov_progress_handler_id})
      if (*id) {
        g_signal_handler_disconnect(prov, *id);
        *id = 0;
      }
    g_object_unref(prov);
  }
  KEZ_ASSERT(!priv->prov_new_config_handler_id && !priv->prov_error_handler_id &&
             !priv->prov_progress_handler_id);
  if (priv->call_agent)
    for (gulong id : priv->call_agent_handler_ids)
      g_signal_handler_disconnect(priv->call_agent, id);
  priv->call_agent_handler_ids.clear();
  g_mutex_unlock(&priv->mutex);
  if (factory) {
    kez_factory_stop(factory);
    g_object_unref(factory);
  }
  g_mutex_lock(&priv->mutex);
  if (priv->state != KEZ_PERSONA_FAILED)
    priv->state = KEZ_PERSONA_STOPPED;
  priv->closed = TRUE;
  g_mutex_unlock(&priv->mutex);
}

void kez_persona_ensure_task_manager_join(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KezTaskManager *tm = NULL;
  g_mutex_lock(&self->priv->mutex);
  tm = ref_or_null(self->priv->task_manager);
  g_mutex_unlock(&self->priv->mutex);
  if (tm) {
    kez_task_manager_close(tm);
    g_object_unref(tm);
  }
}

gint kez_persona_get_state(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), KEZ_PERSONA_STOPPED);
  g_mutex_lock(&self->priv->mutex);
  gint state = self->priv->state;
  g_mutex_unlock(&self->priv->mutex);
  return state;
}

// ---- configuration ----

void kez_persona_set_current_config(KezPersona *self, KezConfig *config)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KEZ_ASSERT(config);
  g_object_ref(config);
  g_mutex_lock(&self->priv->mutex);
  KezConfig *old = self->priv->config;
  self->priv->config = config;
  KezConferenceManager *manager = ref_or_null(self->priv->conference_manager);
  g_mutex_unlock(&self->priv->mutex);
  if (old)
    g_object_unref(old);
  if (manager) {
    g_object_set(manager, "config", config, NULL);
    g_object_unref(manager);
  }
}

void kez_persona_update_config_from_provisioning(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  g_mutex_lock(&self->priv->mutex);
  const gboolean has = self->priv->config != NULL;
  KezConfiguration *user = self->priv->user_configuration
                               ? KEZ_CONFIGURATION(g_object_ref(self->priv->user_configuration))
                               : NULL;
  g_mutex_unlock(&self->priv->mutex);
  if (!has) {
    KezProvData *data = provisioned_data(self);
    KezConfig *config = kez_config_create(data, user);
    KEZ_ASSERT(config);
    kez_persona_set_current_config(self, config);
    g_object_unref(config);
    if (data)
      g_object_unref(data);
  }
  if (user)
    g_object_unref(user);
}

KezConfiguration *kez_persona_get_user_configuration(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KezConfiguration *copy = self->priv->user_configuration
                               ? kez_configuration_copy(self->priv->user_configuration)
                               : NULL;
  g_mutex_unlock(&self->priv->mutex);
  return copy;
}

void kez_persona_set_user_configuration(KezPersona *self, KezConfiguration *configuration)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KezConfiguration *copy = configuration ? kez_configuration_copy(configuration) : NULL;
  g_mutex_lock(&self->priv->mutex);
  KezConfiguration *old = self->priv->user_configuration;
  self->priv->user_configuration = copy;
  KezConfig *config = ref_or_null(self->priv->config);
  g_mutex_unlock(&self->priv->mutex);
  if (old)
    g_object_unref(old);
  if (config) {
    // Without provisioning data there is nothing to merge into yet.
    KezProvData *data = provisioned_data(self);
    if (data) {
      kez_config_update(config, data, copy);
      g_object_unref(data);
    }
    g_object_unref(config);
  }
}

GObject *kez_persona_get_upgrade_info(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  KezProvData *data = provisioned_data(self);
  if (!data)
    return NULL;
  GObject *software = NULL;
  g_object_get(data, "software", &software, NULL);
  g_object_unref(data);
  return software;
}

KezConfiguration *kez_persona_get_provisioned_configuration(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  KezProvData *data = provisioned_data(self);
  if (!data)
    return NULL;
  KezConfiguration *configuration = NULL;
  g_object_get(data, "configuration", &configuration, NULL);
  g_object_unref(data);
  return configuration;
}

#define KEZ_PERSONA_PROV_GETTER(name)                                                              \
  gchar *kez_persona_get_##name(KezPersona *self)                                                  \
  {                                                                                                \
    g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);                                              \
    KezProvData *prov = prov_data_of_config(self);                                                 \
    gchar *value = kez_prov_data_get_##name(prov);                                                 \
    g_object_unref(prov);                                                                          \
    return value;                                                                                  \
  }
KEZ_PERSONA_PROV_GETTER(display_name)
KEZ_PERSONA_PROV_GETTER(multiway_uri)
KEZ_PERSONA_PROV_GETTER(uri)
KEZ_PERSONA_PROV_GETTER(findme_uri)
#undef KEZ_PERSONA_PROV_GETTER

static void set_reject(KezPersona *self, gboolean reject)
{
  g_mutex_lock(&self->priv->mutex);
  KezConfig *config = ref_or_null(self->priv->config);
  g_mutex_unlock(&self->priv->mutex);
  if (config) {
    g_object_set(config, "shall-reject-calls", reject, NULL);
    g_object_unref(config);
  }
}

void kez_persona_reject_incoming(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  set_reject(self, TRUE);
}

void kez_persona_accept_incoming(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  set_reject(self, FALSE);
}

gchar *kez_persona_get_current_call_transport(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KezCallAgent *agent = ref_or_null(self->priv->call_agent);
  g_mutex_unlock(&self->priv->mutex);
  if (!agent)
    return NULL;
  gchar *transport = kez_call_agent_get_current_transport(agent);
  g_object_unref(agent);
  return transport;
}

// ---- conferences and listeners ----

KezConference *kez_persona_create_conference(KezPersona *self, KezContact *contact)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KEZ_ASSERT(contact);
  KezConferenceManager *manager =
      usable_unlocked(priv) ? ref_or_null(priv->conference_manager) : NULL;
  g_mutex_unlock(&priv->mutex);
  if (!manager)
    return NULL;
  KezConference *conference = kez_conference_manager_create_conference(manager, contact);
  g_object_unref(manager);
  return conference;
}

KezImConference *kez_persona_create_im_conference(KezPersona *self, KezContact *contact)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  g_mutex_lock(&self->priv->mutex);
  KEZ_ASSERT(self->priv->state == KEZ_PERSONA_STARTED);
  KEZ_ASSERT(contact);
  KezConferenceManager *manager = ref_or_null(self->priv->conference_manager);
  g_mutex_unlock(&self->priv->mutex);
  KezImConference *im = kez_conference_manager_create_im_conference(manager, contact);
  g_object_unref(manager);
  return im;
}

gint kez_persona_get_conference_count(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), 0);
  KezConferenceManager *manager = manager_ref(self);
  if (!manager)
    return 0;
  gint count = kez_conference_manager_peek_conference_count(manager);
  g_object_unref(manager);
  return count;
}

KezConference *kez_persona_get_conference(KezPersona *self, gint index)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  KezConferenceManager *manager = manager_ref(self);
  if (!manager)
    return NULL;
  KezConference *conference = kez_conference_manager_get_conference(manager, index);
  g_object_unref(manager);
  return conference;
}

KezConference *kez_persona_get_active_conference(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  KezConferenceManager *manager = manager_ref(self);
  if (!manager)
    return NULL;
  const gint count = kez_conference_manager_peek_conference_count(manager);
  KezConference *conference =
      count > 0 ? kez_conference_manager_get_conference(manager, count - 1) : NULL;
  g_object_unref(manager);
  return conference;
}

KezConferenceManager *kez_persona_get_conference_manager(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  return manager_ref(self);
}

void kez_persona_set_conference_listener(KezPersona *self, KezConferenceListener *listener)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  if (KezConferenceManager *manager = manager_ref(self)) {
    kez_conference_manager_set_conference_listener(manager, listener);
    g_object_unref(manager);
  }
}

void kez_persona_provide_default_conference_listener(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  if (KezConferenceManager *manager = manager_ref(self)) {
    kez_conference_manager_provide_default_conference_listener(manager);
    g_object_unref(manager);
  }
}

void kez_persona_set_conference_manager_status_listener(
    KezPersona *self, KezConferenceManagerStatusListener *listener)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  if (KezConferenceManager *manager = manager_ref(self)) {
    g_object_set(manager, "status-listener", listener, NULL);
    g_object_unref(manager);
  }
}

gchar *kez_persona_get_pattern_code(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);
  KezConferenceManager *manager = manager_ref(self);
  if (!manager)
    return NULL;
  gchar *code = kez_conference_manager_get_pattern_code(manager);
  g_object_unref(manager);
  return code;
}

void kez_persona_dump_pipeline_to_file(KezPersona *self, const gchar *name)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  if (KezConferenceManager *manager = manager_ref(self)) {
    kez_conference_manager_dump_pipeline_to_file(manager, name);
    g_object_unref(manager);
  }
}

// ---- devices, mutes, presentation ----

#define KEZ_PERSONA_DEVICES(kind)                                                                  \
  KezMediaDeviceList *kez_persona_get_##kind##_devices(KezPersona *self)                           \
  {                                                                                                \
    g_return_val_if_fail(KEZ_IS_PERSONA(self), NULL);                                              \
    KezConferenceManager *manager = manager_ref(self);                                             \
    if (!manager)                                                                                  \
      return NULL;                                                                                 \
    KezMediaDeviceList *list = kez_conference_manager_get_##kind##_devices(manager);               \
    g_object_unref(manager);                                                                       \
    return list;                                                                                   \
  }                                                                                                \
  void kez_persona_set_##kind##_device(KezPersona *self, const gchar *device)                      \
  {                                                                                                \
    g_return_if_fail(KEZ_IS_PERSONA(self));                                                        \
    if (KezConferenceManager *manager = manager_ref(self)) {                                       \
      kez_conference_manager_set_##kind##_device(manager, device);                                 \
      g_object_unref(manager);                                                                     \
    }                                                                                              \
  }
KEZ_PERSONA_DEVICES(audio_input)
KEZ_PERSONA_DEVICES(audio_output)
KEZ_PERSONA_DEVICES(video_input)
#undef KEZ_PERSONA_DEVICES

#define KEZ_PERSONA_MUTE(what)                                                                     \
  void kez_persona_mute_##what(KezPersona *self, gboolean mute)                                    \
  {                                                                                                \
    g_return_if_fail(KEZ_IS_PERSONA(self));                                                        \
    if (KezConferenceManager *manager = live_manager_ref(self)) {                                  \
      kez_conference_manager_mute_##what(manager, mute);                                           \
      g_object_unref(manager);                                                                     \
    }                                                                                              \
  }                                                                                                \
  gboolean kez_persona_is_##what##_mute(KezPersona *self)                                          \
  {                                                                                                \
    g_return_val_if_fail(KEZ_IS_PERSONA(self), FALSE);                                             \
    KezConferenceManager *manager = live_manager_ref(self);                                        \
    if (!manager)                                                                                  \
      return FALSE;                                                                                \
    gboolean mute = kez_conference_manager_is_##what##_mute(manager);                              \
    g_object_unref(manager);                                                                       \
    return mute;                                                                                   \
  }
KEZ_PERSONA_MUTE(microphone)
KEZ_PERSONA_MUTE(camera)
KEZ_PERSONA_MUTE(speaker)
#undef KEZ_PERSONA_MUTE

void kez_persona_set_speaker_level(KezPersona *self, gint level)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  KEZ_ASSERT(level >= 0 && level <= 100);
  if (KezConferenceManager *manager = live_manager_ref(self)) {
    kez_conference_manager_set_speaker_level(manager, level);
    g_object_unref(manager);
  }
}

gint kez_persona_get_speaker_level(KezPersona *self)
{
  g_return_val_if_fail(KEZ_IS_PERSONA(self), -1);
  KezConferenceManager *manager = live_manager_ref(self);
  if (!manager)
    return -1;
  gint level = kez_conference_manager_get_speaker_level(manager);
  g_object_unref(manager);
  return level;
}

namespace
{

// The self view is switched on the persona's task thread, after any sign-in queued before it.
void queue_self_view_toggle(KezPersona *self, gint direction, const gchar *name)
{
  KezPersonaPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezTaskManager *tm =
      !priv->closed && !priv->close_requested ? ref_or_null(priv->task_manager) : NULL;
  g_mutex_unlock(&priv->mutex);
  if (!tm)
    return;
  KezToggleSelfViewDelegate *delegate = kez_toggle_self_view_delegate_new(direction);
  kez_toggle_self_view_delegate_set_persona(delegate, self);
  KezTask *task = make_task(self, KEZ_TASK_DELEGATE(delegate), name);
  g_object_unref(delegate);
  kez_task_manager_add_task(tm, task);
  g_object_unref(task);
  g_object_unref(tm);
}

} // namespace

void kez_persona_start_self_view(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  queue_self_view_toggle(self, KEZ_TOGGLE_START, "StartSelfViewDelegate");
}

void kez_persona_stop_self_view(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  queue_self_view_toggle(self, KEZ_TOGGLE_STOP, "StopSelfViewDelegate");
}

void kez_persona_start_presentation(KezPersona *self, guint window_id)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  g_mutex_lock(&self->priv->mutex);
  KEZ_ASSERT(self->priv->state == KEZ_PERSONA_STARTED);
  KezConferenceManager *manager = ref_or_null(self->priv->conference_manager);
  g_mutex_unlock(&self->priv->mutex);
  if (manager) {
    kez_conference_manager_start_presentation(manager, window_id);
    g_object_unref(manager);
  }
}

void kez_persona_stop_presentation(KezPersona *self)
{
  g_return_if_fail(KEZ_IS_PERSONA(self));
  g_mutex_lock(&self->priv->mutex);
  KezConferenceManager *manager =
      usable_unlocked(self->priv) ? ref_or_null(self->priv->conference_manager) : NULL;
  g_mutex_unlock(&self->priv->mutex);
  if (manager) {
    kez_conference_manager_stop_presentation(manager);
    g_object_unref(manager);
  }
}
