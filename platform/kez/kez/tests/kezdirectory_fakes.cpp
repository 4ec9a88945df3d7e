// Test doubles for the directory services.
#include "kezdirectory_fakes.h"

#include <cstring>
#include <map>
#include <sstream>

#include "kezimmessage.h"
#include "kezpbcontactgroup.h"

namespace kez::test
{
namespace
{

// GObject allocates the instance as plain zero-filled memory and runs no C++ constructors, so the
// state with its vectors lives behind a pointer that the type's init and finalize functions
// manage. The parent must stay the first field, because the same address is used both as a GObject
// and as a FakeAgent.
struct FakeAgent {
  GObject parent;
  FakeCallAgentState *state;
};

// Same layout rule as FakeAgent: parent first. The recorder pointer is borrowed, so this type
// needs no finalize function of its own.
struct Rec {
  GObject parent;
  Recorder *r;
};

// Building a std::string from NULL is undefined, so NULL becomes visible text. An empty string
// stays empty, which lets a test tell the two apart.
std::string s(const gchar *text)
{
  return text ? text : "(null)";
}

// An interface pointer of a GObject is the address of the instance itself, so self can be cast
// back whichever listener interface the callback came through. It must be an object built by
// make().
void note(gpointer self, const std::string &line)
{
  reinterpret_cast<Rec *>(self)->r->events.push_back(line);
}

FakeCallAgentState &state_of(gpointer agent)
{
  return *reinterpret_cast<FakeAgent *>(agent)->state;
}

// Logs the call before choosing the answer, so a scripted failure is recorded too. With result at
// INT_MIN, two calls return 1 and 2; with result set to -5, both return -5 and next_id does not
// move.
gint answer(gpointer agent, const std::string &call)
{
  FakeCallAgentState &st = state_of(agent);
  st.calls.push_back(call);
  return st.result != INT_MIN ? st.result : st.next_id++;
}

// Slots the directory services never call.
void unused()
{
  // g_error aborts the process, so a stray call stops the test run at once.
  g_error("a call-agent slot ran that the directory services do not use");
}

// Runs when GObject sets up the interface table for the fake type. The blanket fill has to come
// first, since the assignments after it replace the slots the services use.
void agent_iface_init(gpointer g_iface, gpointer)
{
  auto *iface = static_cast<KezCallAgentInterface *>(g_iface);
  void (*fn)() = unused;
  // Treats what follows the GTypeInterface header as a row of function pointers. The header holds
  // GObject's own type ids and must be left alone. With 8-byte pointers it takes 16 bytes, so the
  // slots written are at 16, 24 and so on; the bound keeps the last copy inside the struct. A slot
  // added to the interface is covered without a change here.
  for (size_t at = sizeof(GTypeInterface); at + sizeof(fn) <= sizeof(*iface); at += sizeof(fn))
    memcpy(reinterpret_cast<char *>(iface) + at, &fn, sizeof(fn));
  // The slots are lambdas without captures because they must convert to C function pointers;
  // whatever they need is reached through the agent argument.
  iface->subscribe_presence = [](KezCallAgent *a, const gchar *uri) {
    return answer(a, "subscribe " + s(uri));
  };
  iface->subscribe_presence_query = [](KezCallAgent *a, const gchar *uri) {
    return answer(a, "query " + s(uri));
  };
  iface->end_presence_subscription = [](KezCallAgent *a, const gchar *uri) {
    return answer(a, "end " + s(uri));
  };
  iface->publish_presence = [](KezCallAgent *a, KezPresenceContext *) {
    return answer(a, "publish");
  };
  // Answers without going through answer(), so it leaves no line in calls and uses up no request
  // id.
  iface->get_presence_status = [](KezCallAgent *) -> KezPresenceContext * { return NULL; };
  // The document is copied by its length and not up to a terminator, so length must not be
  // negative. The text goes to documents, while calls gets just the word "search", which keeps the
  // call log short to compare.
  iface->phonebook_search = [](KezCallAgent *a, const gchar *doc, gint length) {
    state_of(a).documents.push_back(std::string(doc, (size_t)length));
    return answer(a, "search");
  };
  iface->im_message_send = [](KezCallAgent *a, KezContact *, KezImMessage *m) {
    gchar *body = kez_im_message_get_message(m);
    gint id = answer(a, "send " + s(body));
    g_free(body);
    // The hook runs when the id is already fixed but the caller has not received it yet, which
    // imitates a reply that overtakes the return value. A negative result means no request was
    // made, so there is nothing to answer and the hook is skipped.
    if (id >= 0 && state_of(a).before_send_returns)
      state_of(a).before_send_returns(a, id);
    return id;
  };
}

// Registers the type on first use and hands out the stored id afterwards, because GObject refuses
// a second registration under the same name.
GType fake_agent_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(FakeAgent);
    info.class_init = [](gpointer klass, gpointer) {
      G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
        // The state goes first, then the parent's finalize releases what GObject itself holds. The
        // parent class is looked up by G_TYPE_OBJECT; going through the object's own class would
        // find this same function and recurse.
        delete reinterpret_cast<FakeAgent *>(o)->state;
        G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(o);
      };
    };
    // Runs inside g_object_new, so the state exists before anyone can hold the agent.
    info.instance_init = [](GTypeInstance *i, gpointer) {
      reinterpret_cast<FakeAgent *>(i)->state = new FakeCallAgentState;
    };
    type = g_type_register_static(G_TYPE_OBJECT, "KezTestFakeCallAgent", &info, GTypeFlags(0));
    GInterfaceInfo iface = {agent_iface_init, NULL, NULL};
    // The interface must be in place before the first agent is created, hence here and not in the
    // constructor function.
    g_type_add_interface_static(type, KEZ_TYPE_CALL_AGENT, &iface);
  }
  return type;
}

// One recording type per set of interfaces.
GType recording_type(const char *name, std::vector<std::pair<GType, GInterfaceInitFunc>> ifaces)
{
  // Types are found again by name alone: on a second call with the same name the interface list is
  // ignored. A new combination of interfaces therefore needs a new name.
  static std::map<std::string, GType> types;
  auto it = types.find(name);
  if (it != types.end())
    return it->second;
  GTypeInfo info = {};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(Rec);
  GType type = g_type_register_static(G_TYPE_OBJECT, name, &info, GTypeFlags(0));
  for (auto &[iface_type, init] : ifaces) {
    GInterfaceInfo iface = {init, NULL, NULL};
    g_type_add_interface_static(type, iface_type, &iface);
  }
  types[name] = type;
  return type;
}

// The recorder is stored after g_object_new returns and is NULL until then, so a callback must not
// arrive during construction. The caller owns the one reference.
GObject *make(GType type, Recorder *r)
{
  auto *o = static_cast<Rec *>(g_object_new(type, NULL));
  o->r = r;
  return G_OBJECT(o);
}

// g_object_get returns a copy of the string, which is freed here. A contact without an id gives
// "(null)".
std::string contact_text(KezPbContact *c)
{
  gchar *id = NULL;
  g_object_get(c, "id", &id, NULL);
  std::string out = s(id);
  g_free(id);
  return out;
}

// Writes presentity, status and note with slashes between: "b", 2 and "lunch" become "b/2/lunch".
// An empty note leaves a trailing slash, and a missing context has its own text.
std::string context_text(KezPresenceContext *c)
{
  if (!c)
    return "(no context)";
  gchar *presentity = NULL, *note_text = NULL;
  gint status = 0;
  g_object_get(c, "presentity", &presentity, "status", &status, "note", &note_text, NULL);
  std::string out = s(presentity) + "/" + std::to_string(status) + "/" + s(note_text);
  g_free(presentity);
  g_free(note_text);
  return out;
}

} // namespace

// The caller owns the reference; dropping the last one also deletes the state.
KezCallAgent *fake_call_agent_new()
{
  return static_cast<KezCallAgent *>(g_object_new(fake_agent_type(), NULL));
}

// The reference is valid for as long as the agent lives, and the agent must come from
// fake_call_agent_new(), since the cast is unchecked.
FakeCallAgentState &fake_state(KezCallAgent *agent)
{
  return state_of(agent);
}

// Puts the separator before every entry but the first. No events gives an empty string, so a test
// can check for silence by comparing with "".
std::string Recorder::joined() const
{
  std::ostringstream out;
  for (size_t i = 0; i < events.size(); i++)
    out << (i ? "; " : "") << events[i];
  return out.str();
}

// The init function fills one table shared by all objects of the type. The callbacks therefore
// find their recorder through self, and several listeners can record separately.
GObject *recording_my_contacts_listener(Recorder *r)
{
  static auto init = [](gpointer g, gpointer) {
    auto *i = static_cast<KezMyContactsListenerInterface *>(g);
    i->on_contacts_returned = [](KezMyContactsListener *self, KezPbContactGroup *g, gint id) {
      note(self, "returned " + std::to_string(kez_pb_contact_group_get_contacts_size(g)) + " " +
                     std::to_string(id));
    };
    i->on_contact_transaction_failed = [](KezMyContactsListener *self, KezPbContact *c, gint r) {
      note(self, "failed " + contact_text(c) + " " + std::to_string(r));
    };
    i->on_contact_added = [](KezMyContactsListener *self, KezPbContact *c, gint r) {
      note(self, "added " + contact_text(c) + " " + std::to_string(r));
    };
    i->on_contact_deleted = [](KezMyContactsListener *self, KezPbContact *c, gint r) {
      note(self, "deleted " + contact_text(c) + " " + std::to_string(r));
    };
    i->on_contact_updated = [](KezMyContactsListener *self, KezPbContact *c, gint r) {
      note(self, "updated " + contact_text(c) + " " + std::to_string(r));
    };
    i->on_contact_presence_updated = [](KezMyContactsListener *self, KezPbContact *c) {
      // Reading an object property hands over a new reference, which is dropped after the line is
      // written. A contact without presence is recorded as "(no context)".
      KezPresenceContext *p = NULL;
      g_object_get(c, "presence", &p, NULL);
      note(self, "presence " + contact_text(c) + " " + context_text(p));
      if (p)
        g_object_unref(p);
    };
  };
  return make(recording_type("KezTestMyContactsListener", {{KEZ_TYPE_MY_CONTACTS_LISTENER, init}}),
              r);
}

// The call count is read while the callback runs, so the line shows the list as it was at that
// moment: "updated 1" after a first call.
GObject *recording_recent_calls_listener(Recorder *r)
{
  static auto init = [](gpointer g, gpointer) {
    auto *i = static_cast<KezRecentCallsListenerInterface *>(g);
    i->on_recent_calls_returned = [](KezRecentCallsListener *self, KezRecentCalls *c, gint id) {
      note(self, "returned " + std::to_string(kez_recent_calls_get_call_count(c)) + " " +
                     std::to_string(id));
    };
    i->on_recent_calls_updated = [](KezRecentCallsListener *self, KezRecentCalls *c) {
      note(self, "updated " + std::to_string(kez_recent_calls_get_call_count(c)));
    };
    i->on_recent_calls_stored_success = [](KezRecentCallsListener *self, gint r) {
      note(self, "stored " + std::to_string(r));
    };
    i->on_recent_calls_stored_failure = [](KezRecentCallsListener *self, gint r) {
      note(self, "not stored " + std::to_string(r));
    };
  };
  return make(
      recording_type("KezTestRecentCallsListener", {{KEZ_TYPE_RECENT_CALLS_LISTENER, init}}), r);
}

// One object implements both interfaces, so publish and subscription callbacks land in one
// recorder and their relative order can be checked.
GObject *recording_presence_listener(Recorder *r)
{
  static auto published = [](gpointer g, gpointer) {
    auto *i = static_cast<KezPresencePublishedListenerInterface *>(g);
    i->on_publish_success = [](KezPresencePublishedListener *self, gint id) {
      note(self, "published " + std::to_string(id));
    };
    i->on_publish_failure = [](KezPresencePublishedListener *self, gint id, const gchar *why) {
      note(self, "publish failed " + std::to_string(id) + " " + s(why));
    };
  };
  static auto subscription = [](gpointer g, gpointer) {
    auto *i = static_cast<KezPresenceSubscriptionListenerInterface *>(g);
    i->on_subscribe_success = [](KezPresenceSubscriptionListener *self, gint id, const gchar *u) {
      note(self, "subscribed " + std::to_string(id) + " " + s(u));
    };
    i->on_subscribe_failure = [](KezPresenceSubscriptionListener *self, gint id, const gchar *u,
                                 const gchar *why) {
      note(self, "subscribe failed " + std::to_string(id) + " " + s(u) + " " + s(why));
    };
    i->on_presence_updated = [](KezPresenceSubscriptionListener *self, gint id, const gchar *u,
                                KezPresenceContext *c) {
      note(self, "updated " + std::to_string(id) + " " + s(u) + " " + context_text(c));
    };
    i->on_query_returned = [](KezPresenceSubscriptionListener *self, gint id, const gchar *u,
                              KezPresenceContext *c) {
      note(self, "queried " + std::to_string(id) + " " + s(u) + " " + context_text(c));
    };
  };
  return make(recording_type("KezTestPresenceListener",
                             {{KEZ_TYPE_PRESENCE_PUBLISHED_LISTENER, published},
                              {KEZ_TYPE_PRESENCE_SUBSCRIPTION_LISTENER, subscription}}),
              r);
}

// Stands in for the service that the contact list subscribes through. The recorded requests return
// 0 and trigger no callback, so a test has to deliver presence updates itself.
GObject *recording_presence_backend(Recorder *r)
{
  static auto init = [](gpointer g, gpointer) {
    auto *i = static_cast<KezPresenceBackendInterface *>(g);
    i->get_presence_status = [](KezPresenceBackend *) -> KezPresenceContext * { return NULL; };
    i->publish_presence = [](KezPresenceBackend *self, KezPresenceContext *) {
      note(self, "publish");
      return 0;
    };
    i->subscribe_to_presence_updates = [](KezPresenceBackend *self, const gchar *uri) {
      note(self, "subscribe " + s(uri));
      return 0;
    };
    i->end_presence_subscription = [](KezPresenceBackend *self, const gchar *uri) {
      note(self, "end " + s(uri));
      return 0;
    };
    i->query_presence = [](KezPresenceBackend *self, const gchar *uri) {
      note(self, "query " + s(uri));
      return 0;
    };
    // Left out of the record on purpose of order checks: just the subscription listener being set
    // or cleared shows up as a line.
    i->assign_published_listener = [](KezPresenceBackend *, KezPresencePublishedListener *) {};
    i->assign_subsription_listener = [](KezPresenceBackend *self,
                                        KezPresenceSubscriptionListener *l) {
      note(self, l ? "listener set" : "listener cleared");
    };
  };
  return make(recording_type("KezTestPresenceBackend", {{KEZ_TYPE_PRESENCE_BACKEND, init}}), r);
}

// Records the request id, then offset and count, or the failure code; the contacts of a result are
// not looked at.
GObject *recording_search_listener(Recorder *r)
{
  static auto init = [](gpointer g, gpointer) {
    auto *i = static_cast<KezPhonebookSearchListenerInterface *>(g);
    i->on_search_result = [](KezPhonebookSearchListener *self, gint id, KezPbContactGroup *,
                             gint offset, gint count) {
      note(self, "result " + std::to_string(id) + " " + std::to_string(offset) + " " +
                     std::to_string(count));
    };
    i->on_search_failed = [](KezPhonebookSearchListener *self, gint id, gint code) {
      note(self, "failed " + std::to_string(id) + " " + std::to_string(code));
    };
  };
  return make(recording_type("KezTestSearchListener", {{KEZ_TYPE_PHONEBOOK_SEARCH_LISTENER, init}}),
              r);
}

// Message texts are copies owned by the callback and freed after the line is built. A sent message
// ends in "delivered" or "failed" according to the flag.
GObject *recording_im_listener(Recorder *r)
{
  static auto init = [](gpointer g, gpointer) {
    auto *i = static_cast<KezConferenceImListenerInterface *>(g);
    i->message_received = [](KezConferenceImListener *self, KezImConference *, KezImMessage *m) {
      gchar *body = kez_im_message_get_message(m);
      note(self, "received " + s(body));
      g_free(body);
    };
    i->message_sent = [](KezConferenceImListener *self, KezImConference *, KezImMessage *m,
                         gboolean delivered) {
      gchar *body = kez_im_message_get_message(m);
      note(self, "sent " + s(body) + (delivered ? " delivered" : " failed"));
      g_free(body);
    };
  };
  return make(recording_type("KezTestImListener", {{KEZ_TYPE_CONFERENCE_IM_LISTENER, init}}), r);
}

} // namespace kez::test
