/* KezStubCallAgent: a call agent without network; agents of one process call one another
 * through a process-wide registry keyed by their provisioned sign-on URIs. */
#pragma once

#include "kezcallagent.h"
#include "kezcontact.h"
#include "kezstubcallagent.gen.h"
#include "keztask.h"

G_BEGIN_DECLS

/* Enters the agent under its configuration's sign-on URI (nothing without prov-data). */
KEZ_API void kez_stub_call_agent_register(KezStubCallAgent *self);
/* Returns: (transfer full) (nullable): the agent registered under @contact's exact uri. */
KEZ_API KezStubCallAgent *kez_stub_call_agent_lookup_agent(KezContact *contact);
/* Forgets every registration. */
KEZ_API void kez_stub_call_agent_reset(void);
/* The next session_end is not passed to the far end. */
KEZ_API void kez_stub_call_agent_hide_next_session(KezStubCallAgent *self);
/* Once only: closes the task manager; queued far-end actions are dropped. */
KEZ_API void kez_stub_call_agent_close(KezStubCallAgent *self);
/* The SearchResponse document every phonebook search is answered with. */
KEZ_API const gchar *kez_stub_call_agent_canned_search_response(void);
/* For test drivers: the number of calls the agent holds. */
KEZ_API guint kez_stub_call_agent_count_sessions(KezStubCallAgent *self);
/* For test drivers: returns when every far-end action queued so far has run. */
KEZ_API void kez_stub_call_agent_wait_idle(KezStubCallAgent *self);

/* Inside a "remote-hangup" handler: the call id of the call being hung up (a hang-up before
 * the answer carries conference id 0). 0 elsewhere. */
KEZ_API gint kez_stub_call_agent_hangup_call_id(void);

G_END_DECLS

#ifdef __cplusplus
#include <functional>
/* Inside the library only (C++). Runs @action with the agent registered under @contact's uri
 * (nothing when none is). */
KezStubRemoteDelegate *
kez_stub_remote_delegate_new(KezContact *contact,
                             std::function<void(KezStubCallAgent *, KezTask *)> action);
/* Runs @action with @agent itself (held weakly). */
KezStubRemoteDelegate *
kez_stub_remote_delegate_new_for_agent(KezStubCallAgent *agent,
                                       std::function<void(KezStubCallAgent *, KezTask *)> action);
#endif
