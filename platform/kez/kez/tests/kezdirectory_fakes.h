// Test doubles for the directory services: a scripted call agent and recording listeners.
#pragma once

#include <glib-object.h>

#include <climits>
#include <string>
#include <vector>

#include "kezcallagent.h"
#include "kezconferenceimlistener.h"
#include "kezimconference.h"
#include "kezmycontactslistener.h"
#include "kezphonebooksearchlistener.h"
#include "kezpresencebackend.h"
#include "kezrecentcallslistener.h"

namespace kez::test
{

// A call agent whose directory slots record their calls and answer from a script: the next
// result of every slot is `result` when set, else a running request id from 1.
struct FakeCallAgentState {
  gint next_id = 1;
  gint result = INT_MIN;
  std::vector<std::string> calls;
  std::vector<std::string> documents;
  // Runs inside im_message_send with the id about to be returned (to answer early).
  void (*before_send_returns)(KezCallAgent *, gint id) = nullptr;
};

KezCallAgent *fake_call_agent_new();
FakeCallAgentState &fake_state(KezCallAgent *agent);

// Records every callback as one line ("added sip:ann -1").
struct Recorder {
  std::vector<std::string> events;
  std::string joined() const;
};

// Each returns a new object implementing the listener interface(s) and recording into @r
// (which must outlive it).
GObject *recording_my_contacts_listener(Recorder *r);
GObject *recording_recent_calls_listener(Recorder *r);
GObject *recording_presence_listener(Recorder *r); // published and subscription
GObject *recording_presence_backend(Recorder *r);  // a KezPresenceBackend
GObject *recording_search_listener(Recorder *r);
GObject *recording_im_listener(Recorder *r);

} // namespace kez::test
