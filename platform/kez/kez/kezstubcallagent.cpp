/* KezStubCallAgent: the simulated signalling side. Sign-in is answered by fixed rules, calls
 * between agents of one process run as tasks on the acting agent's own task manager, which
 * call the far end's handler on the agent registered under the far end's URI. */
#include "kezstubcallagent.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "kezassert.h"
#include "kezcallagent.priv.h"
#include "kezconferencestatuslistener.h"
#include "kezloginlistener.h"
#include "kezconfiguration.h"
#include "keznetworklocation.h"
#include "kezpresencecontext.h"
#include "kezprovdata.h"
#include "kezsdpwrapper.h"
#include "kezstubcallagent.priv.h"
#include "kezstubtestvalues.h"

namespace
{

// Lets call agents in one process sign in, call, update, refer and hang up without a network. An
// operation looks up its session under session_lock and queues an action; when the task runs, the
// far agent is found in the registry and the action changes its sessions or emits its signal. Both
// ends hold a KezStubSession with the same call id and learn each other's conference id from the
// incoming call and the call confirm. An agent needs a configuration first, because its sign-on
// URI is the registry key. Where both locks are needed, session_lock is taken before priv->mutex.
std::atomic<gint> next_call_id{1};
// Search ids start at 0, so 0 is a valid id and must not be read as a failure.
std::atomic<gint> next_search_id{0};

// Values are weak: a lookup racing the agent's finalisation gets NULL, never a dead agent.
struct RegistryEntry {
  // Kept for comparison in the finalize hook, where the weak reference no longer yields the agent.
  // It is not dereferenced.
  gpointer agent;
  GWeakRef ref;
  // GLib records the address of the GWeakRef itself, so an entry must not be copied or moved after
  // this. The map therefore holds entries through unique_ptr.
  explicit RegistryEntry(gpointer a) : agent(a) { g_weak_ref_init(&ref, a); }
  ~RegistryEntry() { g_weak_ref_clear(&ref); }
};

// Guards the registry pointer as well as the map, since a reset swaps the pointer out.
GMutex registry_lock;
// Sign-on URI to agent. NULL until the first registration and again after a reset, so readers test
// it before use.
std::map<std::string, std::unique_ptr<RegistryEntry>> *registry;

KezStubCallAgentPrivate *priv_of(gpointer self)
{
  return KEZ_STUB_CALL_AGENT(self)->priv;
}

gboolean text_empty(const gchar *s)
{
  return !s || !*s;
}

gboolean ascii_equal(const gchar *a, const gchar *b)
{
  return a && b && g_ascii_strcasecmp(a, b) == 0;
}

// The returned string belongs to the caller, who frees it with g_free; it is NULL when the
// property holds none.
gchar *get_string(gpointer object, const gchar *name)
{
  gchar *value = NULL;
  g_object_get(object, name, &value, NULL);
  return value;
}

// g_object_get hands out a new reference, so the caller must unref the result. The initial NULL is
// what comes back if the property cannot be read.
GObject *get_object(gpointer object, const gchar *name)
{
  GObject *value = NULL;
  g_object_get(object, name, &value, NULL);
  return value;
}

// Returns a reference the caller must release. The services object must exist; a missing "sip"
// object comes back as NULL, which the callers assert on.
KezSip *sip_of(KezProvData *prov)
{
  auto *services = (KezServices *)get_object(prov, "services");
  KEZ_ASSERT(services);
  auto *sip = (KezSip *)get_object(services, "sip");
  g_object_unref(services);
  return sip;
}

// Returns a new reference to the provisioning data, or NULL while no configuration is set.
KezProvData *prov_data_of(KezStubCallAgent *self)
{
  KezStubCallAgentPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // The reference is taken under the mutex because op_config or dispose may replace and release
  // the configuration on another thread. The property is then read with the mutex free.
  KezConfig *config = priv->configuration ? KEZ_CONFIG(g_object_ref(priv->configuration)) : NULL;
  g_mutex_unlock(&priv->mutex);
  if (!config)
    return NULL;
  auto *prov = (KezProvData *)get_object(config, "prov-data");
  g_object_unref(config);
  return prov;
}

// Returns a referenced task manager, or NULL once dispose has taken it away. The reference keeps
// it alive for the caller even if dispose runs meanwhile.
KezTaskManager *task_manager_of(KezStubCallAgent *self)
{
  KezStubCallAgentPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  KezTaskManager *tm =
      priv->task_manager ? KEZ_TASK_MANAGER(g_object_ref(priv->task_manager)) : NULL;
  g_mutex_unlock(&priv->mutex);
  return tm;
}

// Takes over the caller's reference to the delegate and releases it on the success path and the
// dropped path alike, so callers must not touch the delegate afterwards.
void queue_delegate(KezStubCallAgent *self, KezTaskDelegate *delegate, const gchar *name)
{
  KezTask *task = kez_task_new(delegate);
  g_object_set(task, "debug-name", name, NULL);
  KezTaskManager *tm = task_manager_of(self);
  // A closed agent drops what it would have sent, as a dead network link would.
  if (!tm || !kez_task_manager_add_task(tm, task))
    g_debug("%s: agent closed, \"%s\" dropped", G_STRFUNC, name);
  if (tm)
    g_object_unref(tm);
  g_object_unref(task);
  g_object_unref(delegate);
}

using Action = std::function<void(KezStubCallAgent *, KezTask *)>;

// The far agent is looked up when the task runs, not here. One that registers in between is still
// reached, and one that goes away in between is not.
void queue_remote(KezStubCallAgent *self, KezContact *to, const gchar *name, Action action)
{
  queue_delegate(self, KEZ_TASK_DELEGATE(kez_stub_remote_delegate_new(to, std::move(action))),
                 name);
}

// Answers an agent gives itself (a refused call, a refer result) need no registration.
void queue_self(KezStubCallAgent *self, const gchar *name, Action action)
{
  queue_delegate(self,
                 KEZ_TASK_DELEGATE(kez_stub_remote_delegate_new_for_agent(self, std::move(action))),
                 name);
}

// The wrapper is built for its side effect on the endpoint and then dropped, so the copy must come
// after it to include the filled addresses. This also changes the endpoint passed in. NULL stays
// NULL, which a receiver of an incoming call reads as a late offer.
KezMediaEndpoint *prepared_copy(KezMediaEndpoint *endpoint, gboolean offer)
{
  if (!endpoint)
    return NULL;
  // The builder fills the empty session and floor-control addresses from the endpoint's own.
  KezSdpWrapper *wrapper = kez_sdp_wrapper_new();
  kez_sdp_wrapper_medialines_from_endpoint(wrapper, endpoint, offer, FALSE);
  g_object_unref(wrapper);
  return kez_media_endpoint_copy(endpoint);
}

// The caller must hold session_lock for as long as it uses the result, because another thread may
// free the session once the lock is released. Incoming sessions have conference id 0 until they
// are alerted, so they cannot be told apart by this lookup before then.
KezStubSession *find_by_conference(KezStubCallAgentPrivate *priv, gint conference_id)
{
  for (KezStubSession *s : priv->sessions)
    if (s->conference_id == conference_id)
      return s;
  return NULL;
}

// Finds a session that has no conference id yet. The same locking rule applies as for the lookup
// by conference.
KezStubSession *find_by_call(KezStubCallAgentPrivate *priv, gint call_id)
{
  for (KezStubSession *s : priv->sessions)
    if (s->call_id == call_id)
      return s;
  return NULL;
}

void free_session(KezStubSession *s)
{
  if (s->contact)
    g_object_unref(s->contact);
  delete s;
}

// Erases and frees the session, so the caller's pointer is dead afterwards. It must run under
// session_lock, and returning at once avoids using the iterator that erase invalidated.
void remove_session(KezStubCallAgentPrivate *priv, KezStubSession *s)
{
  for (auto it = priv->sessions.begin(); it != priv->sessions.end(); ++it) {
    if (*it == s) {
      priv->sessions.erase(it);
      free_session(s);
      return;
    }
  }
}

KezContact *ref_contact(KezContact *c)
{
  return c ? KEZ_CONTACT(g_object_ref(c)) : NULL;
}

// Turns the reason used by the rejecting side into the one reported at the other end: 1 becomes 2,
// 3 becomes 4 and 12 becomes 13, while 6, 9, 10 and 11 mean the same on both sides. A new local
// reason needs a case here, or it is passed on with a warning.
gint _convert_local_to_remote_ended_reason(gint reason)
{
  switch (reason) {
  case 1:
    return 2;
  case 3:
    return 4;
  case 12:
    return 13;
  case 6:
  case 9:
  case 10:
  case 11:
    return reason;
  default:
    g_warning("reject reason %d has no far-end equivalent; passed on unchanged", reason);
    return reason;
  }
}

// ---- far-end handlers (run with the receiving agent on the sender's task thread) ----

void handle_incoming_call(KezStubCallAgent *agent, gint call_id, gint caller_conference,
                          KezContact *caller, KezMediaEndpoint *endpoint)
{
  KezStubCallAgentPrivate *priv = agent->priv;
  // Our own conference id is 0 until op_alert_confirm assigns one, while the caller's id is known
  // from the start. A missing endpoint marks the session as a late offer.
  auto *s =
      new KezStubSession{ref_contact(caller), call_id, 0, caller_conference, endpoint == NULL};
  g_rec_mutex_lock(&priv->session_lock);
  priv->sessions.push_back(s);
  g_rec_mutex_unlock(&priv->session_lock);
  // The session is already listed, so a listener can alert the call from inside this signal. The
  // lock is free here, so other threads can work on the sessions during the emission.
  kez_call_agent_emit_incoming_call(KEZ_CALL_AGENT(agent), call_id, caller, endpoint);
}

void handle_call_confirm(KezStubCallAgent *agent, gint conference_id, KezMediaEndpoint *endpoint,
                         gint callee_conference)
{
  KezStubCallAgentPrivate *priv = agent->priv;
  g_rec_mutex_lock(&priv->session_lock);
  KezStubSession *s = find_by_conference(priv, conference_id);
  // A far-end id that is already set means the call was answered before, so a second confirm is
  // dropped just like one for a call that has ended.
  if (!s || s->other_conference_id != 0) {
    g_rec_mutex_unlock(&priv->session_lock);
    g_debug("%s: no open call %d (ended meanwhile), confirm ignored", G_STRFUNC, conference_id);
    return;
  }
  // Stored before the signal, because a listener may acknowledge at once and op_ack_call_confirm
  // asserts that this id is known.
  s->other_conference_id = callee_conference;
  kez_call_agent_emit_call_confirm(KEZ_CALL_AGENT(agent), conference_id, endpoint, NULL, FALSE);
  g_rec_mutex_unlock(&priv->session_lock);
}

// Ends the caller's session after a refusal, whether it came from the far end or was queued by
// op_session_start for a call that could not be placed.
void kez_stub_call_agent_delegate_call_reject(KezStubCallAgent *agent, gint conference_id,
                                              gint reason, const gchar *text)
{
  KezStubCallAgentPrivate *priv = agent->priv;
  g_rec_mutex_lock(&priv->session_lock);
  KezStubSession *s = find_by_conference(priv, conference_id);
  if (!s) {
    g_rec_mutex_unlock(&priv->session_lock);
    g_debug("%s: call %d already gone, reject ignored", G_STRFUNC, conference_id);
    return;
  }
  // Emitted while the session is still listed and before it is freed, so listeners can still look
  // it up. The recursive lock lets them call back into the agent on this thread.
  kez_call_agent_emit_call_reject(KEZ_CALL_AGENT(agent), conference_id, reason, text);
  remove_session(priv, s);
  g_rec_mutex_unlock(&priv->session_lock);
}

// Last step of a hang-up, run at the side that started it. op_session_end leaves the session in
// place, and it is removed here once the far end has answered.
void handle_hangup_confirm(KezStubCallAgent *agent, gint, gint conference_id)
{
  KezStubCallAgentPrivate *priv = agent->priv;
  g_rec_mutex_lock(&priv->session_lock);
  KezStubSession *s = find_by_conference(priv, conference_id);
  if (s) {
    kez_call_agent_emit_hangup_confirm(KEZ_CALL_AGENT(agent), conference_id);
    remove_session(priv, s);
  } else {
    g_debug("%s: call %d already gone, confirm ignored", G_STRFUNC, conference_id);
  }
  g_rec_mutex_unlock(&priv->session_lock);
}

// The call id of the "remote-hangup" being emitted on this thread, 0 outside one.
thread_local gint hangup_call_id;

// Runs at the side that is being hung up on: it tells the listeners, sends the confirm back and
// drops the session. The other side drops its own session when that confirm arrives.
void kez_stub_call_agent_delegate_incoming_hangup(KezStubCallAgent *agent, gint call_id,
                                                  gint conference_id)
{
  KezStubCallAgentPrivate *priv = agent->priv;
  g_rec_mutex_lock(&priv->session_lock);
  // Before the answer the caller does not know our conference id: the call id finds it.
  KezStubSession *s =
      conference_id != 0 ? find_by_conference(priv, conference_id) : find_by_call(priv, call_id);
  if (!s) {
    g_rec_mutex_unlock(&priv->session_lock);
    g_debug("%s: call %d/%d already gone, hang-up ignored", G_STRFUNC, call_id, conference_id);
    return;
  }
  // With conference id 0 the signal alone does not say which call ended. A listener can ask
  // kez_stub_call_agent_hangup_call_id during the emission, and the value is cleared right after
  // it.
  hangup_call_id = s->call_id;
  kez_call_agent_emit_remote_hangup(KEZ_CALL_AGENT(agent), conference_id, 200, "Remote hangup");
  hangup_call_id = 0;
  // Copied out because the session is freed below, long before the queued confirm may run. The
  // confirm must also be queued before the removal, since it needs the session's contact.
  gint confirm_call = s->call_id, confirm_conference = s->other_conference_id;
  queue_remote(agent, s->contact, "Hangup Confirm delegate",
               [confirm_call, confirm_conference](KezStubCallAgent *far, KezTask *) {
                 handle_hangup_confirm(far, confirm_call, confirm_conference);
               });
  remove_session(priv, s);
  g_rec_mutex_unlock(&priv->session_lock);
}

// Used inside queued actions: the call may have ended between queueing and running, and the
// listeners should not then be told about it. The answer may be outdated as soon as the lock is
// released.
gboolean has_session(KezStubCallAgent *agent, gint conference_id)
{
  g_rec_mutex_lock(&agent->priv->session_lock);
  gboolean found = find_by_conference(agent->priv, conference_id) != NULL;
  g_rec_mutex_unlock(&agent->priv->session_lock);
  return found;
}

// Looks up the session by conference id under the lock and hands it to @fn, which queues.
template <typename Fn> gboolean with_session(KezStubCallAgent *self, gint conference_id, Fn fn)
{
  KezStubCallAgentPrivate *priv = self->priv;
  g_rec_mutex_lock(&priv->session_lock);
  KezStubSession *s = find_by_conference(priv, conference_id);
  if (s)
    fn(s);
  g_rec_mutex_unlock(&priv->session_lock);
  return s != NULL;
}

// An endpoint (or NULL) carried by a queued action; released with the action.
std::shared_ptr<KezMediaEndpoint> hold(KezMediaEndpoint *endpoint)
{
  // Takes over the caller's reference. std::function needs captures that can be copied, and the
  // shared pointer lets all copies of an action share one reference that is released once. The
  // deleter also runs for a NULL pointer, hence its test.
  return std::shared_ptr<KezMediaEndpoint>(endpoint, [](KezMediaEndpoint *e) {
    if (e)
      g_object_unref(e);
  });
}

std::shared_ptr<KezContact> hold_contact(KezContact *contact)
{
  return std::shared_ptr<KezContact>(contact, [](KezContact *c) {
    if (c)
      g_object_unref(c);
  });
}

// ---- the KezCallAgent operations ----

gint op_prepare(KezCallAgent *, const gchar *server, KezBootstrapConfig *, gint)
{
  if (text_empty(server) || ascii_equal(server, "unavailable"))
    return 10;
  return 0;
}

void op_stop(KezCallAgent *self)
{
  kez_stub_call_agent_close(KEZ_STUB_CALL_AGENT(self));
}

// Maps the start of the encryption policy to a transport. "ForceTlsNoSrtp" gives "tls", while NULL
// or a policy that forces no transport gives "auto", which leaves the choice to the server name.
const gchar *policy_transport(const gchar *policy)
{
  if (!policy)
    return "auto";
  if (strcmp(policy, "ForceUdpNoSrtp") == 0)
    return "udp";
  if (strcmp(policy, "ForceTcpNoSrtp") == 0)
    return "tcp";
  if (g_str_has_prefix(policy, "ForceTls"))
    return "tls";
  return "auto";
}

// The old string is freed under the mutex, which is why op_get_current_transport copies it under
// the same mutex instead of returning the pointer.
void set_transport(KezStubCallAgent *self, const gchar *transport)
{
  g_mutex_lock(&self->priv->mutex);
  g_free(self->priv->transport_in_use);
  self->priv->transport_in_use = g_strdup(transport);
  g_mutex_unlock(&self->priv->mutex);
}

// Decides sign-in from the bootstrap settings and, when it succeeds, stores the media encryption
// policy in the local capabilities. Without a bootstrap there is nothing to check and it succeeds.
gboolean _try_register(KezStubCallAgent *self, KezBootstrapConfig *bootstrap)
{
  if (!bootstrap)
    return TRUE;
  gchar *internal = get_string(bootstrap, "internal-server");
  gchar *external = get_string(bootstrap, "external-server");
  gchar *domain = get_string(bootstrap, "domain");
  gchar *user = get_string(bootstrap, "user");
  gchar *password = get_string(bootstrap, "password");
  gchar *policy = get_string(bootstrap, "encryption-policy");

  // Picks the server to check: the internal one, or the external one if the internal is
  // "unavailable", or the domain if both are.
  const gchar *server = internal;
  if (ascii_equal(server, "unavailable"))
    server = ascii_equal(external, "unavailable") ? domain : external;
  const gchar *transport = policy_transport(policy);
  // "auto" is not a transport that can be reported, so tcp stands in until a server name below
  // settles it.
  set_transport(self, strcmp(transport, "auto") == 0 ? "tcp" : transport);

  gboolean ok = FALSE;
  if (text_empty(server)) {
    // With no server name there are no credentials to compare, so the sign-in passes.
    ok = TRUE;
  } else if (ascii_equal(server, KEZ_STUB_TEST_SERVER)) {
    ok = ascii_equal(user, KEZ_STUB_TEST_USER) && ascii_equal(password, KEZ_STUB_TEST_PASSWORD);
  } else if (g_str_has_suffix(server, KEZ_STUB_TEST_PROXY_DOMAIN)) {
    // Below the proxy domain the start of the server name says which transport it serves. A name
    // starting with "tls" is accepted for "auto" and for a "ForceTls" policy, but refused for
    // "ForceTcpNoSrtp", because it does not start with "tcp". The bare domain is accepted for any
    // transport.
    gboolean accepted = FALSE;
    if (ascii_equal(server, KEZ_STUB_TEST_PROXY_DOMAIN)) {
      accepted = TRUE;
    } else if (strcmp(transport, "auto") == 0) {
      accepted = TRUE;
      for (const gchar *t : {"tls", "tcp", "udp"})
        if (g_str_has_prefix(server, t)) {
          // Reports the transport named by the server. If no prefix matches, the tcp set earlier
          // stays.
          set_transport(self, t);
          break;
        }
    } else if (g_str_has_prefix(server, transport)) {
      accepted = TRUE;
      set_transport(self, transport);
    }
    // Being reachable is not enough: a user name is required, and one reserved name is refused so
    // that a failed sign-in can be produced at will.
    ok = !text_empty(user) && accepted && !ascii_equal(user, KEZ_STUB_TEST_REJECTED_USER);
  }

  if (ok && !text_empty(server)) {
    // Only servers that were actually checked set the media policy.
  }
  if (ok) {
    KezStubCallAgentPrivate *priv = self->priv;
    g_mutex_lock(&priv->mutex);
    KezConfig *config = priv->configuration ? KEZ_CONFIG(g_object_ref(priv->configuration)) : NULL;
    g_mutex_unlock(&priv->mutex);
    // op_config stores the configuration before it calls this function, so a successful sign-in
    // must find one here.
    KEZ_ASSERT(config);
    auto *caps = (KezMediaEndpoint *)get_object(config, "local-capabilities");
    KEZ_ASSERT(caps);
    // The end of the policy sets media encryption independently of the transport: "ForceTlsNoSrtp"
    // means tls signalling with media "off", and "ForceSrtp" means "auto" transport with media
    // "on". Other endings leave "auto".
    const gchar *media = "auto";
    if (policy && g_str_has_suffix(policy, "ForceSrtp"))
      media = "on";
    else if (policy && g_str_has_suffix(policy, "NoSrtp"))
      media = "off";
    g_object_set(caps, "media-encryption-policy", media, NULL);
    g_object_unref(caps);
    g_object_unref(config);
  }
  g_free(internal);
  g_free(external);
  g_free(domain);
  g_free(user);
  g_free(password);
  g_free(policy);
  return ok;
}

// Installs the configuration, registers the agent under its sign-on URI and checks the sign-in, in
// that order, because both later steps read the new configuration. TRUE comes with a "ready"
// signal; FALSE comes without one.
gboolean op_config(KezCallAgent *agent, KezConfig *config, KezBootstrapConfig *bootstrap)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  KezStubCallAgentPrivate *priv = self->priv;
  if (config)
    g_object_ref(config);
  g_mutex_lock(&priv->mutex);
  // The pointers are swapped under the mutex and the old object is released after it, so that
  // whatever its release triggers does not run with the mutex held.
  KezConfig *old = priv->configuration;
  priv->configuration = config;
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);

  if (bootstrap) {
    gchar *internal = get_string(bootstrap, "internal-server");
    gchar *external = get_string(bootstrap, "external-server");
    // A bootstrap that names neither server is refused before the agent is registered, so it does
    // not become reachable through this call.
    gboolean none = text_empty(internal) && text_empty(external);
    g_free(internal);
    g_free(external);
    if (none)
      return FALSE;
  }
  kez_stub_call_agent_register(self);
  if (!_try_register(self, bootstrap))
    return FALSE;
  kez_call_agent_emit_ready(agent);
  return TRUE;
}

// Builds the address that is sent along with a call so the far end can answer. Returns NULL
// without provisioning data; otherwise the caller owns the contact. A missing display name becomes
// an empty one.
KezContact *kez_stub_call_agent_make_self_contact(KezStubCallAgent *self)
{
  KezProvData *prov = prov_data_of(self);
  if (!prov)
    return NULL;
  KezSip *sip = sip_of(prov);
  KEZ_ASSERT(sip);
  gchar *uri = get_string(sip, "sign-on-uri");
  KEZ_ASSERT(uri);
  gchar *name = NULL;
  auto *configuration = (KezConfiguration *)get_object(prov, "configuration");
  if (configuration) {
    name = get_string(configuration, "display-name");
    g_object_unref(configuration);
  }
  KezContact *contact = kez_contact_new(uri);
  g_object_set(contact, "display-name", name ? name : "", NULL);
  g_free(uri);
  g_free(name);
  g_object_unref(sip);
  g_object_unref(prov);
  return contact;
}

// Places a call and returns 0 in all cases; a call that cannot be placed is reported later through
// the reject signal. If nobody is registered under the URI, the request is lost and the session
// stays listed with no answer.
gint op_session_start(KezCallAgent *agent, KezContact *contact, KezMediaEndpoint *endpoint,
                      gint conference_id, gboolean late, gint)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  KezStubCallAgentPrivate *priv = self->priv;
  KEZ_ASSERT(contact);
  // The counter is shared by the whole process and starts at 1, so 0 can stand for "no call". The
  // far end stores the same number, which lets it find the call before it has told us its
  // conference id.
  gint call_id = next_call_id.fetch_add(1);
  // Example: conference 5 calls with call id 1. The caller holds own id 5 and far id 0, and the
  // callee holds own id 0 and far id 5. When the callee alerts as 7, its own id becomes 7; the
  // caller learns the 7 with the call confirm.
  auto *s = new KezStubSession{ref_contact(contact), call_id, conference_id, 0, late};
  g_rec_mutex_lock(&priv->session_lock);
  // Listed before anything is queued, since the answer may arrive on a task thread at once and
  // must find the session.
  priv->sessions.push_back(s);
  g_rec_mutex_unlock(&priv->session_lock);

  gchar *uri = get_string(contact, "uri");
  KezContact *own = kez_stub_call_agent_make_self_contact(self);
  // Without a URI to call, or without an own address to be answered at, the call cannot be
  // placed; the caller learns it as a far end would say it.
  if (text_empty(uri) || !own) {
    queue_self(self, "Call Reject delegate", [conference_id](KezStubCallAgent *me, KezTask *) {
      kez_stub_call_agent_delegate_call_reject(me, conference_id, 9, "Not found");
    });
  } else {
    // The actions outlive this call, so they hold their own references to the offer and the caller
    // contact. A late offer sends no endpoint even if one was given.
    auto offer = hold(late ? NULL : prepared_copy(endpoint, TRUE));
    auto caller = hold_contact(KEZ_CONTACT(g_object_ref(own)));
    queue_remote(self, contact, "Incoming Call delegate",
                 [call_id, conference_id, caller, offer](KezStubCallAgent *far, KezTask *) {
                   handle_incoming_call(far, call_id, conference_id, caller.get(), offer.get());
                 });
  }
  if (own)
    g_object_unref(own);
  g_free(uri);
  return 0;
}

// Starts a hang-up but keeps the session until the far end confirms. Returns 0 when the request
// was queued and -1 when no session was found or the hide request applied.
gint op_session_end(KezCallAgent *agent, gint conference_id)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  KezStubCallAgentPrivate *priv = self->priv;
  g_rec_mutex_lock(&priv->session_lock);
  KezStubSession *s = find_by_conference(priv, conference_id);
  g_mutex_lock(&priv->mutex);
  // The counter drops at each call, and only the value 1 hides the session. After
  // kez_stub_call_agent_hide_next_session the first call reads 1 and returns -1; the next reads 0
  // and hangs up as usual.
  gint hide = priv->hide_counter--;
  g_mutex_unlock(&priv->mutex);
  if (hide == 1)
    s = NULL;
  if (s) {
    // The far id is still 0 before the answer. The receiver then falls back to the call id, so
    // both are sent.
    gint call_id = s->call_id, other = s->other_conference_id;
    queue_remote(self, s->contact, "Incoming Hangup delegate",
                 [call_id, other](KezStubCallAgent *far, KezTask *) {
                   kez_stub_call_agent_delegate_incoming_hangup(far, call_id, other);
                 });
  }
  g_rec_mutex_unlock(&priv->session_lock);
  return s ? 0 : -1;
}

void op_alert_confirm(KezCallAgent *agent, gint call_id, gint conference_id, KezContact *)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  KezStubCallAgentPrivate *priv = self->priv;
  g_rec_mutex_lock(&priv->session_lock);
  KezStubSession *s = find_by_call(priv, call_id);
  if (!s || s->conference_id != 0) {
    // The caller hung up before we alerted: nothing is left to alert.
    g_debug("%s: call %d already gone or alerted, ignored", G_STRFUNC, call_id);
  } else {
    // From here on the session can be found by conference id. Accepting, rejecting and ending the
    // call look it up that way, so the alert has to come first.
    s->conference_id = conference_id;
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Alert Confirm delegate",
                 [other](KezStubCallAgent *far, KezTask *) {
                   kez_call_agent_emit_alert_indication(KEZ_CALL_AGENT(far), other);
                 });
  }
  g_rec_mutex_unlock(&priv->session_lock);
}

// Rewrites the floor-control role for the receiver of an answer: 2 becomes 0 and 0 becomes 1,
// while other values stay. The else matters, because without it a role of 2 would pass through 0
// and end up as 1.
void swap_floor_role(KezMediaEndpoint *endpoint)
{
  auto *info = (KezFloorControlInfo *)get_object(endpoint, "floor-control-info");
  if (!info)
    return;
  gint role = 0;
  g_object_get(info, "role", &role, NULL);
  if (role == 2)
    g_object_set(info, "role", 0, NULL);
  else if (role == 0)
    g_object_set(info, "role", 1, NULL);
  g_object_unref(info);
}

// Sends the answer together with our conference id, which is how the caller learns the id to use
// for later messages. The given id is returned even when the session is gone and nothing was sent.
gint op_accept_incoming_call(KezCallAgent *agent, KezMediaEndpoint *endpoint, gint conference_id,
                             gboolean)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  // This callback runs before with_session returns, so it may capture by reference. The inner
  // action runs later on a task thread and must capture copies.
  with_session(self, conference_id, [&](KezStubSession *s) {
    KEZ_ASSERT(s->contact);
    KezMediaEndpoint *copy = prepared_copy(endpoint, FALSE);
    if (copy)
      swap_floor_role(copy);
    auto answer = hold(copy);
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Call Confirm delegate",
                 [other, answer, conference_id](KezStubCallAgent *far, KezTask *) {
                   handle_call_confirm(far, other, answer.get(), conference_id);
                 });
  });
  return conference_id;
}

// Sends the refusal, with the reason translated for the other end. Our own session is not removed
// here.
gint _make_reject_task(KezCallAgent *agent, gint conference_id, gint reason, const gchar *text)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  gint remote = _convert_local_to_remote_ended_reason(reason);
  // Copied into a string because the caller's text may be gone by the time the task runs. A NULL
  // text becomes an empty phrase.
  std::string phrase = text ? text : "";
  with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Call Reject delegate",
                 [other, remote, phrase](KezStubCallAgent *far, KezTask *) {
                   kez_stub_call_agent_delegate_call_reject(far, other, remote, phrase.c_str());
                 });
  });
  return conference_id;
}

void op_ack_call_confirm(KezCallAgent *agent, KezMediaEndpoint *endpoint, gint conference_id)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  with_session(self, conference_id, [&](KezStubSession *s) {
    KEZ_ASSERT(s->other_conference_id != 0);
    // With a normal offer both endpoints are known once the call is confirmed, so there is nothing
    // to send. After a late offer the callee has not yet seen the caller's endpoint, and this
    // message brings it.
    if (!s->late_offer)
      return;
    auto copy = hold(endpoint ? kez_media_endpoint_copy(endpoint) : NULL);
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Ack Call Confirm delegate",
                 [other, copy](KezStubCallAgent *far, KezTask *) {
                   kez_call_agent_emit_call_confirm_acked(KEZ_CALL_AGENT(far), other, copy.get());
                 });
  });
}

// A transfer is answered as a far end would: the referred party learns the target, the
// referrer gets the acceptance, or the refusal when nobody is registered under the target.
void op_refer(KezCallAgent *agent, gint conference_id, KezContact *target)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  // The lookup is just a test that somebody is registered under the target, so its reference is
  // dropped again. The URI text is what travels to the referred party.
  KezStubCallAgent *found = target ? kez_stub_call_agent_lookup_agent(target) : NULL;
  if (!found) {
    queue_self(self, "Refer Reject delegate", [conference_id](KezStubCallAgent *me, KezTask *) {
      kez_call_agent_emit_refer_rejected(KEZ_CALL_AGENT(me), conference_id);
    });
    return;
  }
  g_object_unref(found);
  gchar *uri = get_string(target, "uri");
  std::string target_uri = uri ? uri : "";
  g_free(uri);
  // The result tells whether the conference exists. An unknown one is refused in the same way as
  // an unknown target.
  gboolean known = with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Incoming Refer delegate",
                 [other, target_uri](KezStubCallAgent *far, KezTask *) {
                   if (has_session(far, other))
                     kez_call_agent_emit_incoming_refer(KEZ_CALL_AGENT(far), other,
                                                        target_uri.c_str());
                 });
  });
  if (!known) {
    queue_self(self, "Refer Reject delegate", [conference_id](KezStubCallAgent *me, KezTask *) {
      kez_call_agent_emit_refer_rejected(KEZ_CALL_AGENT(me), conference_id);
    });
    return;
  }
  // Queued after the message to the far end on the same task manager, so the referrer hears of the
  // acceptance after the target has been passed on.
  queue_self(self, "Refer Confirm delegate", [conference_id](KezStubCallAgent *me, KezTask *) {
    kez_call_agent_emit_refer_confirmed(KEZ_CALL_AGENT(me), conference_id);
  });
}

// Carries the outcome of a transfer back to the referrer. It does nothing for an unknown
// conference, and at the far end it is dropped if that call has ended.
void refer_status(KezCallAgent *agent, gint conference_id, gint status)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Refer Status delegate",
                 [other, status](KezStubCallAgent *far, KezTask *) {
                   if (has_session(far, other))
                     kez_call_agent_emit_notify_refer_status(KEZ_CALL_AGENT(far), other, status);
                 });
  });
}

void op_refer_completed(KezCallAgent *agent, gint conference_id)
{
  refer_status(agent, conference_id, KEZ_CONFERENCE_STATUS_LISTENER_REFER_SUCCEEDED);
}

void op_refer_failed(KezCallAgent *agent, gint conference_id)
{
  refer_status(agent, conference_id, KEZ_CONFERENCE_STATUS_LISTENER_REFER_FAILED);
}

KezNetworkLocation *op_get_network_location(KezCallAgent *)
{
  return kez_network_location_new("0123456789AB");
}

// Offers changed media to the far end, which replies through op_accept_incoming_update or
// op_reject_incoming_update. Returns 0 even for an unknown conference, in which case the copy is
// simply released.
gint op_update_session(KezCallAgent *agent, gint conference_id, KezMediaEndpoint *endpoint,
                       gboolean)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  auto copy = hold(prepared_copy(endpoint, TRUE));
  with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Incoming Update delegate",
                 [other, copy](KezStubCallAgent *far, KezTask *) {
                   kez_call_agent_emit_incoming_update(KEZ_CALL_AGENT(far), other, copy.get());
                 });
  });
  return 0;
}

// Builds its copy as an answer, not an offer, which is what the FALSE says. The floor-control role
// is left as it is here, unlike in op_accept_incoming_call.
gint op_accept_incoming_update(KezCallAgent *agent, gint conference_id, KezMediaEndpoint *endpoint)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  auto copy = hold(prepared_copy(endpoint, FALSE));
  with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Accept Update delegate",
                 [other, copy](KezStubCallAgent *far, KezTask *) {
                   if (has_session(far, other))
                     kez_call_agent_emit_update_session_accepted(KEZ_CALL_AGENT(far), other,
                                                                 copy.get());
                 });
  });
  return conference_id;
}

void op_reject_incoming_update(KezCallAgent *agent, gint conference_id)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Reject Update delegate",
                 [other](KezStubCallAgent *far, KezTask *) {
                   if (has_session(far, other))
                     kez_call_agent_emit_update_session_rejected(KEZ_CALL_AGENT(far), other);
                 });
  });
}

gint op_send_fur(KezCallAgent *agent, gint conference_id)
{
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  with_session(self, conference_id, [&](KezStubSession *s) {
    gint other = s->other_conference_id;
    queue_remote(self, s->contact, "Incoming FUR delegate",
                 [other](KezStubCallAgent *far, KezTask *) {
                   if (has_session(far, other))
                     kez_call_agent_emit_incoming_intra_request(KEZ_CALL_AGENT(far), other);
                 });
  });
  return 0;
}

// 0 means the request was accepted, not that it succeeded: the outcome arrives later from
// provision_run. An empty server name with kind 0 is refused at once with 9, while an empty one
// with another kind is still queued.
gint op_subscribe_provisioning(KezCallAgent *agent, const gchar *user, const gchar *,
                               const gchar *server, gint server_kind)
{
  if (server && !*server && server_kind == 0)
    return 9;
  // Never answered: only the caller's own time-out ends such a subscription.
  if (server && g_str_has_prefix(server, "hang"))
    return 0;
  KezStubCallAgent *self = KEZ_STUB_CALL_AGENT(agent);
  queue_delegate(self, KEZ_TASK_DELEGATE(kez_stub_provision_delegate_new(self, user, server)),
                 "StubProvisioningDelegate");
  return 0;
}

// The flag must be a field of this agent's private data, because that agent's mutex is what
// protects it.
void set_flag(KezStubCallAgent *self, gboolean *flag, gboolean value)
{
  g_mutex_lock(&self->priv->mutex);
  *flag = value;
  g_mutex_unlock(&self->priv->mutex);
}

gint op_subscribe_presence(KezCallAgent *agent, const gchar *uri)
{
  g_debug("%s: Send a SUBSCRIBE sip: %s\n", "kez_stub_call_agent_subscribe_presence", uri);
  set_flag(KEZ_STUB_CALL_AGENT(agent), &priv_of(agent)->subscribe_enabled, TRUE);
  return 1;
}

// Unlike a lasting subscription, a query leaves the flag cleared, so it also switches off one that
// was enabled before.
gint op_subscribe_presence_query(KezCallAgent *agent, const gchar *uri)
{
  g_debug("%s: Send a SUBSCRIBE sip: %s\n", "kez_stub_call_agent_subscribe_presence_query", uri);
  set_flag(KEZ_STUB_CALL_AGENT(agent), &priv_of(agent)->subscribe_enabled, FALSE);
  return 1;
}

gint op_end_presence_subscription(KezCallAgent *agent, const gchar *uri)
{
  g_debug("%s: End Subcription to %s\n", "kez_stub_call_agent_end_presence_subscription", uri);
  set_flag(KEZ_STUB_CALL_AGENT(agent), &priv_of(agent)->subscribe_enabled, FALSE);
  return 1;
}

// Nothing is sent; the status is logged and the publication is remembered in a flag. A NULL
// context is logged as status 0 with an empty note.
gint op_publish_presence(KezCallAgent *agent, KezPresenceContext *context)
{
  gint status = 0;
  gchar *note = NULL;
  if (context)
    g_object_get(context, "status", &status, "note", &note, NULL);
  g_debug("%s: PUBLISH presence:\nStatus: %d\nNote: %s\n", "kez_stub_call_agent_publish_presence",
          status, note ? note : "");
  g_free(note);
  set_flag(KEZ_STUB_CALL_AGENT(agent), &priv_of(agent)->presence_published, TRUE);
  return 1;
}

KezPresenceContext *op_get_presence_status(KezCallAgent *)
{
  return NULL;
}

// Ignores the search text and answers with the canned document. The result signal is emitted
// before the id is returned, so a listener sees an id that the caller does not know yet.
gint op_phonebook_search(KezCallAgent *agent, const gchar *, gint)
{
  gint id = next_search_id.fetch_add(1);
  const gchar *doc = kez_stub_call_agent_canned_search_response();
  // The length counts the terminating zero byte, unlike the configuration text passed on in
  // provision_run.
  kez_call_agent_emit_phonebook_search_results(agent, id, doc, (gint)strlen(doc) + 1);
  return id;
}

// Returns a copy that the caller must free.
gchar *op_get_current_transport(KezCallAgent *agent)
{
  KezStubCallAgentPrivate *priv = priv_of(agent);
  g_mutex_lock(&priv->mutex);
  gchar *t = g_strdup(priv->transport_in_use);
  g_mutex_unlock(&priv->mutex);
  return t;
}

// Messages are not carried, so sending one reports -1.
gint op_im_message_send(KezCallAgent *, KezContact *, KezImMessage *)
{
  return -1;
}

} // namespace

// Returns a string constant that must not be freed or changed. It holds one contact, and
// totalContactSet has to match if more are added.
const gchar *kez_stub_call_agent_canned_search_response(void)
{
  return "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n"
         "<SearchResponse offSet='0' pageSize='10' totalContactSet='1'>\n"
         "  <ContactSet>\n"
         "    <Contacts>\n"
         "      <Contact type='person' id='" KEZ_STUB_TEST_PERSON_ADDRESS
         "' externalId='" KEZ_STUB_TEST_PERSON_ADDRESS "'>\n"
         "        <DisplayName>" KEZ_STUB_TEST_PERSON_NAME "</DisplayName>\n"
         "        <ContactMethodGroups>\n"
         "          <ContactMethodGroup>\n"
         "            <ContactMethod type='video'>\n"
         "              <Uri>sip:" KEZ_STUB_TEST_PERSON_ADDRESS "</Uri>\n"
         "              <Protocol>sip</Protocol>\n"
         "            </ContactMethod>\n"
         "          </ContactMethodGroup>\n"
         "        </ContactMethodGroups>\n"
         "      </Contact>\n"
         "    </Contacts>\n"
         "  </ContactSet>\n"
         "</SearchResponse>\n";
}

// Connects the operations above to the interface. An operation that is added but not assigned here
// cannot be reached through KezCallAgent.
void kez_stub_call_agent_call_agent_iface_init(KezCallAgentInterface *iface)
{
  iface->prepare = op_prepare;
  iface->stop = op_stop;
  iface->config = op_config;
  iface->session_start = op_session_start;
  iface->session_end = op_session_end;
  iface->alert_confirm = op_alert_confirm;
  iface->accept_incoming_call = op_accept_incoming_call;
  iface->reject_incoming_call = _make_reject_task;
  iface->ack_call_confirm = op_ack_call_confirm;
  iface->refer = op_refer;
  iface->refer_completed = op_refer_completed;
  iface->refer_failed = op_refer_failed;
  iface->get_network_location = op_get_network_location;
  iface->update_session = op_update_session;
  iface->accept_incoming_update = op_accept_incoming_update;
  iface->reject_incoming_update = op_reject_incoming_update;
  iface->send_fur = op_send_fur;
  iface->subscribe_provisioning = op_subscribe_provisioning;
  iface->subscribe_presence = op_subscribe_presence;
  iface->subscribe_presence_query = op_subscribe_presence_query;
  iface->end_presence_subscription = op_end_presence_subscription;
  iface->publish_presence = op_publish_presence;
  iface->get_presence_status = op_get_presence_status;
  iface->phonebook_search = op_phonebook_search;
  iface->get_current_transport = op_get_current_transport;
  iface->im_message_send = op_im_message_send;
}

void kez_stub_call_agent_init_hook(KezStubCallAgent *self)
{
  // The lock has to be recursive: the handlers emit signals while holding it, and a listener may
  // call an operation that takes it again on the same thread.
  g_rec_mutex_init(&self->priv->session_lock);
}

void kez_stub_call_agent_constructed_hook(KezStubCallAgent *self)
{
  self->priv->task_manager = kez_task_manager_new();
}

// Stops further sending; it may be called repeatedly and from several threads. The sessions stay
// listed until dispose.
void kez_stub_call_agent_close(KezStubCallAgent *self)
{
  g_return_if_fail(KEZ_IS_STUB_CALL_AGENT(self));
  KezStubCallAgentPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // Reading and setting the flag under one lock lets exactly one caller go on to close the task
  // manager.
  gboolean was = priv->closed;
  priv->closed = TRUE;
  KezTaskManager *tm =
      priv->task_manager ? KEZ_TASK_MANAGER(g_object_ref(priv->task_manager)) : NULL;
  g_mutex_unlock(&priv->mutex);
  // Closed with the mutex free, because code running in a task may need it through
  // task_manager_of.
  if (!was && tm)
    kez_task_manager_close(tm);
  if (tm)
    g_object_unref(tm);
}

void kez_stub_call_agent_dispose_hook(KezStubCallAgent *self)
{
  KezStubCallAgentPrivate *priv = self->priv;
  // GObject may run dispose more than once, so the work is guarded by a flag.
  if (priv->disposed)
    return;
  priv->disposed = TRUE;
  // Must come before the fields are cleared, since closing needs the task manager pointer.
  kez_stub_call_agent_close(self);
  g_mutex_lock(&priv->mutex);
  KezConfig *config = priv->configuration;
  KezTaskManager *tm = priv->task_manager;
  // Cleared under the mutex and released after it, so another thread sees either a usable object
  // or NULL.
  priv->configuration = NULL;
  priv->task_manager = NULL;
  g_mutex_unlock(&priv->mutex);
  if (config)
    g_object_unref(config);
  if (tm)
    g_object_unref(tm);
  g_rec_mutex_lock(&priv->session_lock);
  // The list is emptied by a swap under the lock, and the contacts are released outside it.
  std::vector<KezStubSession *> left;
  left.swap(priv->sessions);
  g_rec_mutex_unlock(&priv->session_lock);
  for (KezStubSession *s : left)
    free_session(s);
}

// Removes the agent's entries while its address is still its own, so that a later object at the
// same address cannot match a stale entry.
void kez_stub_call_agent_finalize_hook(KezStubCallAgent *self)
{
  g_mutex_lock(&registry_lock);
  if (registry) {
    for (auto it = registry->begin(); it != registry->end();) {
      // Compares the agent, not the URI. An agent may have registered under several URIs as its
      // configuration changed, so the loop goes on after a match, and a URI since taken over by
      // another agent stays.
      if (it->second->agent == self)
        it = registry->erase(it);
      else
        ++it;
    }
  }
  g_mutex_unlock(&registry_lock);
  g_rec_mutex_clear(&self->priv->session_lock);
}

// Makes the agent reachable under its sign-on URI. Without provisioning data it returns silently.
// A second agent with the same URI replaces the first, because the newer entry overwrites the
// older.
void kez_stub_call_agent_register(KezStubCallAgent *self)
{
  g_return_if_fail(KEZ_IS_STUB_CALL_AGENT(self));
  KezProvData *prov = prov_data_of(self);
  if (!prov)
    return;
  KezSip *sip = sip_of(prov);
  KEZ_ASSERT(sip);
  gchar *uri = get_string(sip, "sign-on-uri");
  KEZ_ASSERT(uri);
  g_mutex_lock(&registry_lock);
  if (!registry)
    registry = new std::map<std::string, std::unique_ptr<RegistryEntry>>();
  (*registry)[uri] = std::make_unique<RegistryEntry>(self);
  g_mutex_unlock(&registry_lock);
  g_free(uri);
  g_object_unref(sip);
  g_object_unref(prov);
}

// Returns a reference the caller must release, or NULL when the URI is unknown or its agent is
// being destroyed. The weak reference is read under the registry lock so that the entry cannot be
// erased meanwhile.
KezStubCallAgent *kez_stub_call_agent_lookup_agent(KezContact *contact)
{
  g_return_val_if_fail(KEZ_IS_CONTACT(contact), NULL);
  gchar *uri = get_string(contact, "uri");
  KezStubCallAgent *found = NULL;
  g_mutex_lock(&registry_lock);
  if (registry && uri) {
    auto it = registry->find(uri);
    if (it != registry->end())
      found = static_cast<KezStubCallAgent *>(g_weak_ref_get(&it->second->ref));
  }
  g_mutex_unlock(&registry_lock);
  g_free(uri);
  return found;
}

// Forgets all registrations but leaves the agents alive. They cannot be reached until they
// register again, which creates a new map.
void kez_stub_call_agent_reset(void)
{
  g_mutex_lock(&registry_lock);
  auto *old = registry;
  registry = NULL;
  g_mutex_unlock(&registry_lock);
  delete old;
}

void kez_stub_call_agent_hide_next_session(KezStubCallAgent *self)
{
  g_return_if_fail(KEZ_IS_STUB_CALL_AGENT(self));
  g_mutex_lock(&self->priv->mutex);
  // Sets the counter instead of adding to it, so two requests in a row still hide one session.
  self->priv->hide_counter = 1;
  g_mutex_unlock(&self->priv->mutex);
}

// Also counts calls whose hang-up has not been confirmed yet, as they are removed when the confirm
// arrives.
guint kez_stub_call_agent_count_sessions(KezStubCallAgent *self)
{
  g_return_val_if_fail(KEZ_IS_STUB_CALL_AGENT(self), 0);
  g_rec_mutex_lock(&self->priv->session_lock);
  guint n = (guint)self->priv->sessions.size();
  g_rec_mutex_unlock(&self->priv->session_lock);
  return n;
}

// Covers this agent's own queue and no other. After a hang-up by A, waiting on A runs B's handler,
// but that handler queues the confirm on B. To see A's session gone, wait on A and then on B.
void kez_stub_call_agent_wait_idle(KezStubCallAgent *self)
{
  g_return_if_fail(KEZ_IS_STUB_CALL_AGENT(self));
  KezTaskManager *tm = task_manager_of(self);
  if (!tm)
    return;
  // A task queued behind everything else runs when all earlier ones have.
  KezStubRemoteDelegate *d = kez_stub_remote_delegate_new_for_agent(self, [](auto, auto) {});
  KezTask *task = kez_task_new(KEZ_TASK_DELEGATE(d));
  // A closed agent refuses the task. Waiting for it then would have no end, so the wait is
  // skipped.
  if (kez_task_manager_add_task(tm, task))
    kez_task_wait(task);
  g_object_unref(task);
  g_object_unref(d);
  g_object_unref(tm);
}

// ---- the provisioning answer ----

void kez_stub_provision_delegate_init_hook(KezStubProvisionDelegate *self)
{
  // A weak reference must be initialised before the property setter uses it. It is weak so that a
  // pending request does not keep the agent alive.
  g_weak_ref_init(&self->priv->agent_ref, NULL);
}

void kez_stub_provision_delegate_finalize_hook(KezStubProvisionDelegate *self)
{
  g_weak_ref_clear(&self->priv->agent_ref);
}

void kez_stub_provision_delegate_custom_set_property(KezStubProvisionDelegate *self, guint,
                                                     const GValue *value)
{
  g_weak_ref_set(&self->priv->agent_ref, g_value_get_object(value));
}

void kez_stub_provision_delegate_custom_get_property(KezStubProvisionDelegate *self, guint,
                                                     GValue *value)
{
  // g_weak_ref_get returns a new reference, and taking it into the value passes that reference on
  // without a leak.
  g_value_take_object(value, g_weak_ref_get(&self->priv->agent_ref));
}

namespace
{

// Answers a provisioning request. The server "unavailable" gives a not-found failure; for others
// the agent's "xml" text is offered as the configuration. A cancelled task or a vanished agent
// gives no answer.
void provision_run(KezTaskDelegate *delegate, KezTask *task)
{
  KezStubProvisionDelegate *self = KEZ_STUB_PROVISION_DELEGATE(delegate);
  if (kez_task_cancel_requested(task))
    return;
  auto *agent = static_cast<KezStubCallAgent *>(g_weak_ref_get(&self->priv->agent_ref));
  if (!agent)
    return;
  gchar *server = get_string(self, "internal-server");
  if (g_strcmp0(server, "unavailable") == 0) {
    kez_call_agent_emit_subscribe_provisioning_result(KEZ_CALL_AGENT(agent), -1, FALSE,
                                                      KEZ_LOGIN_LISTENER_FAILURE_SERVER_NOT_FOUND,
                                                      "unavailable");
  } else {
    gchar *xml = get_string(agent, "xml");
    // The return value says whether a listener took the configuration. If none did, the request is
    // reported as a refused sign-in; if one did, no further result is sent from here.
    gboolean taken = kez_call_agent_emit_notify_config(KEZ_CALL_AGENT(agent), xml ? xml : "",
                                                       xml ? (gint)strlen(xml) : 0);
    if (!taken)
      kez_call_agent_emit_subscribe_provisioning_result(
          KEZ_CALL_AGENT(agent), -1, FALSE, KEZ_LOGIN_LISTENER_FAILURE_SERVER_ACCESS_DENIED,
          "wrong username / password");
    g_free(xml);
  }
  g_free(server);
  g_object_unref(agent);
}

// ---- the remote delegate ----

void kez_stub_remote_delegate_run(KezTaskDelegate *delegate, KezTask *task)
{
  KezStubRemoteDelegatePrivate *priv = KEZ_STUB_REMOTE_DELEGATE(delegate)->priv;
  // A delegate with a contact is for the far end and goes through the registry, while one without
  // is for the agent that queued it. Either way a strong reference comes back, which keeps the
  // agent alive during the action and is released at the end.
  KezStubCallAgent *agent = priv->contact
                                ? kez_stub_call_agent_lookup_agent(priv->contact)
                                : static_cast<KezStubCallAgent *>(g_weak_ref_get(&priv->self_ref));
  // Nobody registered under the address: the request is lost, as on a network.
  if (!agent)
    return;
  if (priv->action)
    priv->action(agent, task);
  g_object_unref(agent);
}

// ---- the signal delegate ----

void kez_stub_signal_delegate_run(KezTaskDelegate *delegate, KezTask *task)
{
  if (kez_task_cancel_requested(task))
    return;
  auto *contact = (KezContact *)get_object(delegate, "contact");
  KezStubCallAgent *agent = contact ? kez_stub_call_agent_lookup_agent(contact) : NULL;
  if (contact)
    g_object_unref(contact);
  if (!agent)
    return;
  gchar *name = get_string(delegate, "signal-name");
  GValueArray *args = NULL;
  g_object_get(delegate, "signal-args", &args, NULL);
  // The name must be a signal of the agent's type; an unknown one stops at the assertion.
  guint id = g_signal_lookup(name ? name : "", KEZ_TYPE_STUB_CALL_AGENT);
  KEZ_ASSERT(id != 0);
  GSignalQuery query;
  g_signal_query(id, &query);
  // The arguments were consumed by an earlier run, or do not fit the signal: nothing to emit.
  guint n = args ? args->n_values : 0;
  if (!args || n != query.n_params) {
    if (args)
      g_warning("%s: \"%s\" takes %u arguments, %u given", G_STRFUNC, name, query.n_params, n);
    if (args)
      g_value_array_free(args);
    g_free(name);
    g_object_unref(agent);
    return;
  }
  // Slot 0 holds the agent the signal is emitted on and the arguments follow, so a signal with two
  // parameters needs three values.
  std::vector<GValue> values(n + 1);
  for (GValue &v : values)
    v = G_VALUE_INIT;
  g_value_init(&values[0], KEZ_TYPE_STUB_CALL_AGENT);
  g_value_set_object(&values[0], agent);
  for (guint i = 0; i < n; i++) {
    g_value_init(&values[i + 1], G_VALUE_TYPE(&args->values[i]));
    g_value_copy(&args->values[i], &values[i + 1]);
  }
  GValue result = G_VALUE_INIT;
  // The return type may carry the static-scope flag, which is not part of the type and has to be
  // removed before a value can be initialised with it.
  GType rtype = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
  if (rtype != G_TYPE_NONE)
    g_value_init(&result, rtype);
  // A signal without a return type must be given no place for a result.
  g_signal_emitv(values.data(), id, 0, rtype != G_TYPE_NONE ? &result : NULL);
  if (rtype != G_TYPE_NONE)
    g_value_unset(&result);
  for (GValue &v : values)
    g_value_unset(&v);
  // The arguments are consumed: the delegate emits once.
  g_object_set(delegate, "signal-args", NULL, NULL);
  if (args)
    g_value_array_free(args);
  g_free(name);
  g_object_unref(agent);
}

} // namespace

void kez_stub_provision_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = provision_run;
}

void kez_stub_remote_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = kez_stub_remote_delegate_run;
}

void kez_stub_signal_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = kez_stub_signal_delegate_run;
}

void kez_stub_signal_delegate_finalize_hook(KezStubSignalDelegate *) {}

void kez_stub_remote_delegate_init_hook(KezStubRemoteDelegate *self)
{
  g_weak_ref_init(&self->priv->self_ref, NULL);
}

void kez_stub_remote_delegate_dispose_hook(KezStubRemoteDelegate *self)
{
  KezStubRemoteDelegatePrivate *priv = self->priv;
  // The action holds the carried endpoints and contacts.
  priv->action = nullptr;
  // Dispose may run again, so the pointer is cleared once the reference has been released.
  if (priv->contact) {
    g_object_unref(priv->contact);
    priv->contact = NULL;
  }
}

void kez_stub_remote_delegate_finalize_hook(KezStubRemoteDelegate *self)
{
  g_weak_ref_clear(&self->priv->self_ref);
}

// Creates a delegate aimed at whoever is registered under the contact when the task runs. It keeps
// its own reference to the contact, so the caller's session may be freed before then.
KezStubRemoteDelegate *
kez_stub_remote_delegate_new(KezContact *contact,
                             std::function<void(KezStubCallAgent *, KezTask *)> action)
{
  g_return_val_if_fail(KEZ_IS_CONTACT(contact), NULL);
  auto *self = KEZ_STUB_REMOTE_DELEGATE(g_object_new(KEZ_TYPE_STUB_REMOTE_DELEGATE, NULL));
  self->priv->contact = KEZ_CONTACT(g_object_ref(contact));
  self->priv->action = std::move(action);
  return self;
}

// Creates a delegate for the queueing agent itself, which works without a registration. The
// reference is weak because the agent owns the task manager, and a strong one held by a queued
// task could keep the agent alive in a circle.
KezStubRemoteDelegate *
kez_stub_remote_delegate_new_for_agent(KezStubCallAgent *agent,
                                       std::function<void(KezStubCallAgent *, KezTask *)> action)
{
  g_return_val_if_fail(KEZ_IS_STUB_CALL_AGENT(agent), NULL);
  auto *self = KEZ_STUB_REMOTE_DELEGATE(g_object_new(KEZ_TYPE_STUB_REMOTE_DELEGATE, NULL));
  g_weak_ref_set(&self->priv->self_ref, agent);
  self->priv->action = std::move(action);
  return self;
}

// Meant for listeners of the remote hang-up signal, on the thread that emits it. Elsewhere it
// returns 0, which is not a valid call id because ids start at 1.
gint kez_stub_call_agent_hangup_call_id(void)
{
  return hangup_call_id;
}
