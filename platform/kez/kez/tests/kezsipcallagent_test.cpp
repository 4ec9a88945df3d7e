// The SIP call agent against a recording fsm: what it posts toward the stack for each
// operation and which signals the stack's reports give.
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kezbootstrapconfig.h"
#include "kezconfig.h"
#include "kezcontact.h"
#include "kezprovdata.h"
#include "kezsipcallagent.h"

namespace
{

// ------------------------------------------------------------------ recording fsm

struct Posts {
  // One entry per posted operation: its name, then a space and the recorded arguments when there
  // are some. Guarded by the mutex, since prepare runs on a thread of its own in some tests.
  std::vector<std::string> lines;
  // Overwritten by invite, invite_res, update and update_res. take() leaves it alone, so it can be
  // read after the lines are drained.
  std::string last_sdp;
  // Compared whole with the operation name in add(), so one operation at a time can be refused.
  std::string refuse; // an operation name answered FALSE
  // The instance last saved; going idle is confirmed to it at once.
  KezSipCallbacks *instance = nullptr;
  GMutex mutex;
  // A GMutex outside static storage has to be initialised before its first use and cleared when it
  // is done with.
  Posts() { g_mutex_init(&mutex); }
  ~Posts() { g_mutex_clear(&mutex); }
  // Records first and answers afterwards, so a refused operation still shows up in the lines.
  // add("bye", "5") stores "bye 5", while an empty argument text stores the bare name, as in
  // "to_idle".
  gboolean add(const std::string &op, const std::string &line)
  {
    g_mutex_lock(&mutex);
    lines.push_back(op + (line.empty() ? "" : " " + line));
    g_mutex_unlock(&mutex);
    return op != refuse;
  }
  // Swaps the list out under the lock and leaves an empty one, so an expectation covers just what
  // was posted since the previous take.
  std::vector<std::string> take()
  {
    g_mutex_lock(&mutex);
    std::vector<std::string> out;
    out.swap(lines);
    g_mutex_unlock(&mutex);
    return out;
  }
};

// GObject needs the parent struct first, or casts between the base type and this one would break.
// The posts pointer is borrowed and starts out null: whoever creates the object must set it before
// the first operation, and the Posts must outlive the last one.
struct RecordingFsm {
  GObject parent;
  Posts *posts;
};

// Works directly on a KezFsm pointer, because a GObject interface pointer is the instance pointer
// under another type.
Posts &posts_of(gpointer fsm)
{
  return *reinterpret_cast<RecordingFsm *>(fsm)->posts;
}

// A std::string cannot be built from a null pointer. Spelling null out also lets an expectation
// tell it from an empty text.
std::string s(const gchar *text)
{
  return text ? text : "(null)";
}

std::string n(gint value)
{
  return std::to_string(value);
}

// Fills the interface table with lambdas that capture nothing and so convert to plain function
// pointers. They reach their state through posts_of(f). An argument whose parameter has no name
// here is not recorded, so a change in it alone fails no test.
void fsm_iface_init(gpointer g_iface, gpointer)
{
  auto *i = static_cast<KezFsmInterface *>(g_iface);
  i->setup_callbacks = [](KezFsm *f) { return posts_of(f).add("setup_callbacks", ""); };
  // Keeps the bare pointer without taking a reference; force_stack_to_idle uses it to find whom to
  // confirm to.
  i->save_callagent_instance = [](KezFsm *f, KezSipCallbacks *a) {
    posts_of(f).instance = a;
    return posts_of(f).add("save_instance", a ? "agent" : "none");
  };
  // The confirmation arrives inside this call, on the caller's own thread and before the return
  // value. With no instance saved, only the post is recorded.
  i->force_stack_to_idle = [](KezFsm *f) {
    gboolean ok = posts_of(f).add("to_idle", "");
    if (posts_of(f).instance)
      kez_sip_callbacks_reset_to_idle_cnf(posts_of(f).instance);
    return ok;
  };
  i->set_trace_level = [](KezFsm *f, gint l) { return posts_of(f).add("trace", n(l)); };
  // This and the next operation answer with fixed values and record nothing, so they never appear
  // in an expected list.
  i->get_gateway_id = [](KezFsm *, const gchar *) -> gchar * { return g_strdup("0A0B0C0D0E0F"); };
  i->network_connected = [](KezFsm *) -> gboolean { return TRUE; };
  i->register_client = [](KezFsm *f, const gchar *aor, const gchar *domain) {
    return posts_of(f).add("register", s(aor) + " " + s(domain));
  };
  i->config_sipstack = [](KezFsm *f, const gchar *ip, KezObProxyPool *pool, const gchar *turn,
                          gint port, const gchar *user, gboolean, const gchar *, gint,
                          const gchar *transport, gboolean, const gchar *, gint, const gchar *,
                          const gchar *) {
    std::string proxies;
    // A null pool gives "[]", and two entries are joined as "[a,b]". The copied string belongs to
    // this loop and is freed once its text has been appended.
    for (guint k = 0; pool && k < kez_ob_proxy_pool_get_population(pool); k++) {
      gchar *a = kez_ob_proxy_pool_copy_index(pool, k);
      proxies += (k ? "," : "") + s(a);
      g_free(a);
    }
    return posts_of(f).add("config", s(ip) + " [" + proxies + "] turn=" + s(turn) + " port=" +
                                         n(port) + " user=" + s(user) + " " + s(transport));
  };
  i->hostbyname = [](KezFsm *f, const gchar *host, const gchar *transport) {
    return posts_of(f).add("hostbyname", s(host) + " " + s(transport));
  };
  // The two numbers before the event are the id and the attempt, so "7 0" reads as id 7, attempt
  // 0. The proxy just before them shows which address was tried.
  i->provisioning_subscribe = [](KezFsm *f, const gchar *address, const gchar *user,
                                 const gchar *domain, const gchar *proxy, gint id, gint attempt,
                                 const gchar *event, gint) {
    return posts_of(f).add("prov_subscribe", s(address) + " " + s(user) + " " + s(domain) + " " +
                                                 s(proxy) + " " + n(id) + " " + n(attempt) + " " +
                                                 s(event));
  };
  i->save_ind_data = [](KezFsm *f, const gchar *a) { return posts_of(f).add("from", s(a)); };
  // The SDP goes to last_sdp and not into the line, so exact comparison covers the id, target,
  // domain, name and the replaces value at the end.
  i->invite_req = [](KezFsm *f, gint id, const gchar *target, gint, const gchar *sdp,
                     const gchar *domain, const gchar *name, gint replaces) {
    posts_of(f).last_sdp = s(sdp);
    return posts_of(f).add("invite", n(id) + " " + s(target) + " " + s(domain) + " " + s(name) +
                                         " " + n(replaces));
  };
  i->refer_req = [](KezFsm *f, gint id, const gchar *t) {
    return posts_of(f).add("refer", n(id) + " " + s(t));
  };
  i->refer_res = [](KezFsm *f, gint id) { return posts_of(f).add("refer_res", n(id)); };
  i->refer_dny = [](KezFsm *f, gint id) { return posts_of(f).add("refer_dny", n(id)); };
  i->refer_notification = [](KezFsm *f, gint id, gint st, const gchar *r) {
    return posts_of(f).add("refer_notify", n(id) + " " + n(st) + " " + s(r));
  };
  // Pairs the id the stack reported with the one the conference uses: "alert 4 40" binds 4 to 40,
  // and the test addresses the call as 40 from then on.
  i->alert_confirm = [](KezFsm *f, gint call, gint conf, const gchar *) {
    return posts_of(f).add("alert", n(call) + " " + n(conf));
  };
  i->invite_res = [](KezFsm *f, gint id, gboolean, const gchar *sdp) {
    posts_of(f).last_sdp = s(sdp);
    return posts_of(f).add("invite_res", n(id));
  };
  i->invite_reject = [](KezFsm *f, gint id, gint st, const gchar *r) {
    return posts_of(f).add("invite_reject", n(id) + " " + n(st) + " " + s(r));
  };
  i->bye_req = [](KezFsm *f, gint id) { return posts_of(f).add("bye", n(id)); };
  i->update_req = [](KezFsm *f, gint id, const gchar *sdp) {
    posts_of(f).last_sdp = s(sdp);
    return posts_of(f).add("update", n(id));
  };
  i->update_res = [](KezFsm *f, gint id, const gchar *sdp) {
    posts_of(f).last_sdp = s(sdp);
    return posts_of(f).add("update_res", n(id));
  };
  i->update_rej = [](KezFsm *f, gint id) { return posts_of(f).add("update_rej", n(id)); };
  i->ack_update_cnf = [](KezFsm *f, gint id) { return posts_of(f).add("update_ack", n(id)); };
  i->fast_update_req = [](KezFsm *f, gint id) { return posts_of(f).add("fur", n(id)); };
  i->phonebook_search = [](KezFsm *f, const gchar *a, const gchar *, gint id) {
    return posts_of(f).add("phonebook", s(a) + " " + n(id));
  };
  i->publish = [](KezFsm *f, const gchar *e, const gchar *ct, const gchar *, gint id) {
    return posts_of(f).add("publish", s(e) + " " + s(ct) + " " + n(id));
  };
  i->subscribe_presence = [](KezFsm *f, const gchar *e, const gchar *p, gint id, gint expiry,
                             gint anyway, const gchar *d) {
    return posts_of(f).add("subscribe", s(e) + " " + s(p) + " " + n(id) + " " + n(expiry) + " " +
                                            n(anyway) + " " + s(d));
  };
  i->message_req = [](KezFsm *f, const gchar *to, const gchar *m, const gchar *mime, gint id) {
    return posts_of(f).add("message", s(to) + " " + s(m) + " " + s(mime) + " " + n(id));
  };
  i->fake_disc_ind = [](KezFsm *f, gint id, const gchar *r) {
    return posts_of(f).add("fake_disc", n(id) + " " + s(r));
  };
}

// A type name can be registered only once per process, while the fixture asks for the type in
// every test. The local static registers on the first call and returns the same GType afterwards.
GType recording_fsm_type()
{
  static GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    // Must be the size of the whole struct, not of GObject, or there would be no room for the
    // posts pointer.
    info.instance_size = sizeof(RecordingFsm);
    GType t = g_type_register_static(G_TYPE_OBJECT, "SipAgentRecordingFsm", &info, (GTypeFlags)0);
    GInterfaceInfo iface = {fsm_iface_init, NULL, NULL};
    // Done before the type is handed out, so no instance can exist without the filled table.
    g_type_add_interface_static(t, KEZ_TYPE_FSM, &iface);
    return t;
  }();
  return type;
}

// A network agent at 192.0.2.10 without a DNS domain.
void net_iface_init(gpointer g_iface, gpointer)
{
  auto *i = static_cast<KezNetworkAgentInterface *>(g_iface);
  // The same address whatever destination is asked about; it is the one that opens the expected
  // config line. A fresh copy is returned because a literal must not be freed.
  i->get_own_ip_for = [](KezNetworkAgent *, const gchar *) -> gchar * {
    return g_strdup("192.0.2.10");
  };
  i->get_dns_domain = [](KezNetworkAgent *) -> gchar * { return NULL; };
}

// Registered once, like the recording fsm. Its answers are constants, so a bare GObject is
// instance enough.
GType fixed_network_type()
{
  static GType type = [] {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    GType t = g_type_register_static(G_TYPE_OBJECT, "SipAgentFixedNetwork", &info, (GTypeFlags)0);
    GInterfaceInfo iface = {net_iface_init, NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_NETWORK_AGENT, &iface);
    return t;
  }();
  return type;
}

// ------------------------------------------------------------------ fixture

const char *kRemoteSdp = "v=0\r\no=far 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\n"
                         "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Drives one agent from both sides: ca issues operations as an application would, cb delivers
// reports as the stack would. What goes toward the stack lands in posts and what comes out as
// signals lands in seen. GoogleTest builds a new fixture for each test, so ids and state start
// afresh. Tests drain both lists between steps to keep comparisons exact.
class SipCallAgent : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fsm = KEZ_FSM(g_object_new(recording_fsm_type(), NULL));
    // Has to be set before the agent is created, because construction already posts through this
    // fsm.
    reinterpret_cast<RecordingFsm *>(fsm)->posts = &posts;
    net = KEZ_NETWORK_AGENT(g_object_new(fixed_network_type(), NULL));
    agent = kez_sip_call_agent_new(fsm, net, NULL);
    // ca and cb are the same object as agent, seen through its two interfaces. They hold no
    // reference of their own and must not be released separately.
    ca = KEZ_CALL_AGENT(agent);
    cb = KEZ_SIP_CALLBACKS(agent);
    connect_all();
    // Drops what construction posted, so a test begins with an empty record.
    posts.take();
  }
  void TearDown() override
  {
    // Released before the fsm and the network it was built on, since closing still posts
    // "to_idle". posts is a fixture member and therefore still alive here.
    g_object_unref(agent);
    g_object_unref(net);
    g_object_unref(fsm);
  }

  // Turns each connected signal into one line of seen. The + makes a lambda a plain function
  // pointer that G_CALLBACK can cast, and the fixture arrives as the last parameter. The cast
  // hides the signature from the compiler, so the parameters have to match the signal's in number
  // and type. A signal that is not connected here leaves no trace in seen.
  void connect_all()
  {
    auto note = [this](const std::string &line) { seen.push_back(line); };
    (void)note;
    g_signal_connect(
        agent, "ready",
        G_CALLBACK(+[](KezCallAgent *, SipCallAgent *t) { t->seen.push_back("ready"); }), this);
    // Only the presence of an endpoint is noted, as "endpoint" or "none"; its content is not
    // compared.
    g_signal_connect(agent, "call-confirm",
                     G_CALLBACK(+[](KezCallAgent *, gint id, KezMediaEndpoint *e, const gchar *uri,
                                    gboolean, SipCallAgent *t) {
                       t->seen.push_back("call-confirm " + n(id) + " " + s(uri) +
                                         (e ? " endpoint" : " none"));
                     }),
                     this);
    g_signal_connect(
        agent, "call-reject",
        G_CALLBACK(+[](KezCallAgent *, gint id, gint r, const gchar *text, SipCallAgent *t) {
          t->seen.push_back("call-reject " + n(id) + " " + n(r) + " " + s(text));
        }),
        this);
    g_signal_connect(agent, "incoming-call",
                     G_CALLBACK(+[](KezCallAgent *, gint id, KezContact *, KezMediaEndpoint *e,
                                    SipCallAgent *t) {
                       t->seen.push_back("incoming-call " + n(id) + (e ? " endpoint" : " none"));
                     }),
                     this);
    g_signal_connect(
        agent, "remote-hangup",
        G_CALLBACK(+[](KezCallAgent *, gint id, gint st, const gchar *r, SipCallAgent *t) {
          t->seen.push_back("remote-hangup " + n(id) + " " + n(st) + " " + s(r));
        }),
        this);
    g_signal_connect(agent, "notify-refer-status",
                     G_CALLBACK(+[](KezCallAgent *, gint id, gint st, SipCallAgent *t) {
                       t->seen.push_back("refer-status " + n(id) + " " + n(st));
                     }),
                     this);
    g_signal_connect(agent, "subscribe-provisioning-result",
                     G_CALLBACK(+[](KezCallAgent *, gint id, gboolean ok, gint code,
                                    const gchar *text, SipCallAgent *t) {
                       t->seen.push_back("prov-result " + n(id) + " " + n(ok) + " " + n(code) +
                                         " " + s(text));
                     }),
                     this);
    g_signal_connect(agent, "subscribe-presence-result",
                     G_CALLBACK(+[](KezCallAgent *, gint id, const gchar *p, gboolean ok,
                                    const gchar *text, SipCallAgent *t) {
                       t->seen.push_back("presence-result " + n(id) + " " + s(p) + " " + n(ok) +
                                         " " + s(text));
                     }),
                     this);
    g_signal_connect(agent, "phonebook-search-failure",
                     G_CALLBACK(+[](KezCallAgent *, gint id, gint r, SipCallAgent *t) {
                       t->seen.push_back("phonebook-failure " + n(id) + " " + n(r));
                     }),
                     this);
    g_signal_connect(agent, "registration-failed",
                     G_CALLBACK(+[](KezCallAgent *, const gchar *r, SipCallAgent *t) {
                       t->seen.push_back("registration-failed " + s(r));
                     }),
                     this);
    g_signal_connect(agent, "internal-configuration-failed",
                     G_CALLBACK(+[](KezCallAgent *, const gchar *r, SipCallAgent *t) {
                       t->seen.push_back("internal-configuration-failed " + s(r));
                     }),
                     this);
    g_signal_connect(agent, "incoming-im-message",
                     G_CALLBACK(+[](KezCallAgent *, KezContact *c, GObject *, SipCallAgent *t) {
                       gchar *uri = NULL;
                       gchar *name = NULL;
                       // g_object_get returns copies of string properties, which the caller frees.
                       // The brackets keep an empty value visible, and a null would read "(null)".
                       g_object_get(c, "uri", &uri, "display-name", &name, NULL);
                       t->seen.push_back("im from [" + s(uri) + "] [" + s(name) + "]");
                       g_free(uri);
                       g_free(name);
                     }),
                     this);
  }

  // Empties seen while handing it over, so a signal from an earlier step cannot satisfy a later
  // check.
  std::vector<std::string> take_seen()
  {
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }

  Posts posts;
  std::vector<std::string> seen;
  KezFsm *fsm = nullptr;
  KezNetworkAgent *net = nullptr;
  KezSipCallAgent *agent = nullptr;
  KezCallAgent *ca = nullptr;
  KezSipCallbacks *cb = nullptr;
};

std::string origin_of(const std::string &sdp)
{
  size_t at = sdp.find("o=");
  return at == std::string::npos ? "" : sdp.substr(at, sdp.find("\r\n", at) - at);
}

TEST_F(SipCallAgent, ConstructionHandsTheBridgeItsTable)
{
  // Built on the fixture's fsm, so its posts land in the same record, which SetUp has already
  // drained.
  KezSipCallAgent *other = kez_sip_call_agent_new(fsm, net, NULL);
  EXPECT_EQ(posts.take(), (std::vector<std::string>{"setup_callbacks", "trace 1"}));
  g_object_unref(other);
  // Never configured: closing posts the idle request and does not wait.
  EXPECT_EQ(posts.take(), std::vector<std::string>{"to_idle"});
}

// Follows one call from offer to hang-up. In an SDP origin the number after the session id is the
// version, which has to grow when the description changes: 2 in the first offer, 3 in the update.
TEST_F(SipCallAgent, OutgoingCallCarriesVersionTwoThenThree)
{
  KezContact *bob = kez_contact_new("sip:bob@example.org");
  KezMediaEndpoint *local = kez_media_endpoint_new();
  // The caller picks the id 5 and every later step uses it. The last argument, -1, comes back as
  // the replaces value that ends the recorded line.
  EXPECT_EQ(kez_call_agent_session_start(ca, bob, local, 5, FALSE, -1), 0);
  std::vector<std::string> p = posts.take();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], "invite 5 sip:bob@example.org (null) (null) -1");
  EXPECT_EQ(origin_of(posts.last_sdp), "o=brasolin 1 2 IN IP4 127.0.0.1");
  // GStreamer's own SDP reader takes the offer, version and all.
  GstSDPMessage *parsed = NULL;
  gst_sdp_message_new(&parsed);
  // The reader gets pointer and length, and only a successful parse makes the origin and media
  // checks below meaningful.
  ASSERT_EQ(gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(posts.last_sdp.data()),
                                         guint(posts.last_sdp.size()), parsed),
            GST_SDP_OK);
  EXPECT_STREQ(gst_sdp_message_get_origin(parsed)->sess_version, "2");
  EXPECT_GE(gst_sdp_message_medias_len(parsed), 2u) << posts.last_sdp;
  gst_sdp_message_free(parsed);

  kez_sip_callbacks_invite_cnf(cb, 5, FALSE, TRUE, "sip:bob@192.0.2.20", kRemoteSdp);
  EXPECT_EQ(take_seen(), std::vector<std::string>{"call-confirm 5 sip:bob@192.0.2.20 endpoint"});
  kez_call_agent_update_session(ca, 5, local, FALSE);
  EXPECT_EQ(posts.take(), std::vector<std::string>{"update 5"});
  // The leading space makes 3 the whole version; a 13 would not match.
  EXPECT_NE(origin_of(posts.last_sdp).find(" 3 IN IP4"), std::string::npos) << posts.last_sdp;

  // The far end's BYE ends it once; a repeated BYE finds no call.
  kez_sip_callbacks_bye_ind(cb, 5, 200, "OK");
  kez_sip_callbacks_bye_ind(cb, 5, 200, "OK");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"remote-hangup 5 200 OK"});
  g_object_unref(local);
  g_object_unref(bob);
}

TEST_F(SipCallAgent, CallThatCannotBeSentEndsAtOnce)
{
  // Set before the call starts, so the invite is recorded but answered FALSE. No report from the
  // stack is fed in, so the rejection has to come out of the start itself.
  posts.refuse = "invite";
  KezContact *bob = kez_contact_new("sip:bob@example.org");
  KezMediaEndpoint *local = kez_media_endpoint_new();
  kez_call_agent_session_start(ca, bob, local, 6, FALSE, -1);
  // The 5 after the call id is the same value the status table further down expects for status
  // 500.
  EXPECT_EQ(take_seen(), std::vector<std::string>{"call-reject 6 5 500: call could not be sent"});
  // The record went with it: a late BYE finds nothing.
  kez_sip_callbacks_bye_ind(cb, 6, 200, "OK");
  EXPECT_TRUE(take_seen().empty());
  g_object_unref(local);
  g_object_unref(bob);
}

TEST_F(SipCallAgent, UnusableAnswerHangsUpLocally)
{
  KezContact *bob = kez_contact_new("sip:bob@example.org");
  KezMediaEndpoint *local = kez_media_endpoint_new();
  kez_call_agent_session_start(ca, bob, local, 8, FALSE, -1);
  posts.take();
  kez_sip_callbacks_invite_cnf(cb, 8, FALSE, TRUE, "sip:bob@x", "not sdp");
  // The far end has accepted by now, so the call needs a BYE and not just a local clean-up.
  // fake_disc follows it under the same id, and the order is part of the expectation.
  EXPECT_EQ(posts.take(), (std::vector<std::string>{"bye 8", "fake_disc 8 Invalid call conf."}));
  // The recording fsm takes fake_disc without reporting anything back, so no hang-up signal is
  // expected at this point.
  EXPECT_TRUE(take_seen().empty());
  g_object_unref(local);
  g_object_unref(bob);
}

TEST_F(SipCallAgent, IncomingCalls)
{
  // Unusable SDP: declined under the unbound id, and nothing is reported.
  kez_sip_callbacks_invite_ind(cb, 3, FALSE, TRUE, "sip:ann@x", "Ann", 7, "garbage");
  EXPECT_EQ(posts.take(),
            std::vector<std::string>{"invite_reject 0 488 SDP is Not Acceptable Here"});
  EXPECT_TRUE(take_seen().empty());

  // Empty SDP is not the same as unusable SDP. SIP lets an INVITE come without an offer; the
  // answer then makes the offer and the ACK has to bring the reply. The call is therefore
  // announced, without an endpoint.
  kez_sip_callbacks_invite_ind(cb, 4, FALSE, TRUE, "sip:ann@x", "Ann", 0, "");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"incoming-call 4 none"});
  KezContact *ann = kez_contact_new("sip:ann@x");
  // From here on the call goes by 40, the conference's id; 4 was only the stack's id for it.
  kez_call_agent_alert_confirm(ca, 4, 40, ann);
  KezMediaEndpoint *local = kez_media_endpoint_new();
  EXPECT_EQ(kez_call_agent_accept_incoming_call(ca, local, 40, TRUE), 40);
  EXPECT_EQ(posts.take(), (std::vector<std::string>{"alert 4 40", "invite_res 40"}));
  EXPECT_EQ(origin_of(posts.last_sdp), "o=brasolin 1 2 IN IP4 127.0.0.1");
  // Answered late: the ACK must bring SDP.
  kez_sip_callbacks_invite_res_ack(cb, 40, 0, "", TRUE, TRUE);
  // The same pair as for an unusable answer on an outgoing call: BYE first, then the local
  // disconnect with the reason.
  EXPECT_EQ(posts.take(),
            (std::vector<std::string>{"bye 40", "fake_disc 40 invalid/missing SDP from remote"}));
  g_object_unref(local);
  g_object_unref(ann);
}

// The sender of a MESSAGE keeps the name its From header gave it.
TEST_F(SipCallAgent, IncomingMessageNamesItsSender)
{
  // from is the raw header, seen the expected signal text. In the third row the quoted name itself
  // holds escaped quotes and "<Smith>": the backslashes have to go, and the brackets inside the
  // quotes must not be taken for the address. A bare address or an empty header gives an empty
  // name.
  const struct {
    const char *from, *seen;
  } cases[] = {
      {"sip:bob@x", "im from [sip:bob@x] []"},
      {"\"Bob Example\" <sip:bob@x>", "im from [sip:bob@x] [Bob Example]"},
      {"\"Bob \\\"B\\\" <Smith>\" <sip:bob@x>", "im from [sip:bob@x] [Bob \"B\" <Smith>]"},
      {"Bob <sip:bob@x>", "im from [sip:bob@x] [Bob]"},
      {"", "im from [] []"},
  };
  for (const auto &c : cases) {
    kez_sip_callbacks_message_ind(cb, c.from, "text/plain", "hello");
    EXPECT_EQ(take_seen(), std::vector<std::string>{c.seen}) << c.from;
  }
}

TEST_F(SipCallAgent, RejectReasonsTable)
{
  // Reasons 1, 3, 6 and 12 have a text of their own. Reason 2 shares their 486 but gets "unknown
  // reason", while 7, 0 and 99 get that text with 603.
  struct Case {
    gint reason;
    const char *sent;
  } cases[] = {
      {1, "invite_reject 50 486 hung up"},
      {3, "invite_reject 50 486 call rejected"},
      {6, "invite_reject 50 486 encryption settings mismatch"},
      {12, "invite_reject 50 486 busy here"},
      {2, "invite_reject 50 486 unknown reason"},
      {7, "invite_reject 50 603 unknown reason"},
      {0, "invite_reject 50 603 unknown reason"},
      {99, "invite_reject 50 603 unknown reason"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // No call 50 was announced, yet the rejection is expected under the given id, which is why the
    // rows can share it. The text "ignored" must not turn up in the posted line.
    EXPECT_EQ(kez_call_agent_reject_incoming_call(ca, 50, c.reason, "ignored"), 50);
    EXPECT_EQ(posts.take(), std::vector<std::string>{c.sent});
  }
}

TEST_F(SipCallAgent, RejectBeforeAlertFreesTheRecord)
{
  kez_sip_callbacks_invite_ind(cb, 9, FALSE, TRUE, "sip:ann@x", "Ann", 0, "");
  // alert_confirm has not run, so 9 is still the id the stack gave, and the rejection goes out
  // under it.
  kez_call_agent_reject_incoming_call(ca, 9, 12, "");
  EXPECT_EQ(posts.take(), std::vector<std::string>{"invite_reject 9 486 busy here"});
  // The record is gone: binding the call id now finds nothing to answer.
  KezMediaEndpoint *local = kez_media_endpoint_new();
  kez_call_agent_accept_incoming_call(ca, local, 9, TRUE);
  EXPECT_TRUE(posts.take().empty());
  g_object_unref(local);
}

// A caller that gives up before the bridge saw the alert is reported under the bridge's id 0:
// it is the newest incoming call, already known to its conference or not yet.
TEST_F(SipCallAgent, HangUpUnderTheBridgesIdZeroEndsTheNewestIncomingCall)
{
  KezContact *ann = kez_contact_new("sip:ann@x");
  // Two calls are set up, 4 bound to 40 and then 5 bound to 50, so that picking the older one
  // would show.
  kez_sip_callbacks_invite_ind(cb, 4, FALSE, TRUE, "sip:ann@x", "Ann", 0, "");
  kez_call_agent_alert_confirm(ca, 4, 40, ann);
  kez_sip_callbacks_invite_ind(cb, 5, FALSE, TRUE, "sip:ann@x", "Ann", 0, "");
  kez_call_agent_alert_confirm(ca, 5, 50, ann);
  posts.take();
  take_seen();
  // The report comes under 0 but must reach the application as 50, the conference's id for the
  // newer call.
  kez_sip_callbacks_bye_ind(cb, 0, 487, "Request Terminated");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"remote-hangup 50 487 Request Terminated"});
  // The older call is untouched; a repeat finds nothing.
  kez_sip_callbacks_bye_ind(cb, 0, 487, "Request Terminated");
  EXPECT_TRUE(take_seen().empty());
  // Call 40 still ends under its own id, which shows that neither report under 0 removed it.
  kez_sip_callbacks_bye_ind(cb, 40, 200, "OK");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"remote-hangup 40 200 OK"});

  // Not yet known to a conference: the record goes, with nothing to report.
  kez_sip_callbacks_invite_ind(cb, 6, FALSE, TRUE, "sip:ann@x", "Ann", 0, "");
  // Drops the incoming-call signal, so the next check sees only what the hang-up causes.
  take_seen();
  kez_sip_callbacks_bye_ind(cb, 0, 487, "Request Terminated");
  EXPECT_TRUE(take_seen().empty());
  kez_call_agent_alert_confirm(ca, 6, 60, ann);
  // Whatever the late binding posted is dropped. The check that counts is the accept below, which
  // must find no record and send no invite_res.
  posts.take();
  KezMediaEndpoint *local = kez_media_endpoint_new();
  kez_call_agent_accept_incoming_call(ca, local, 60, TRUE);
  EXPECT_TRUE(posts.take().empty());
  g_object_unref(local);
  g_object_unref(ann);
}

TEST_F(SipCallAgent, InviteRejectStatusTable)
{
  // ended is the number expected right after the call id. Status alone does not decide it: 486
  // gives 13 with "Busy" but 6 with "encryption settings mismatch". Values outside the SIP range,
  // 700 and -100, are expected to give 4.
  struct Case {
    gint status;
    const char *reason;
    gint ended;
  } cases[] = {
      {0, "x", 5},
      {180, "x", 5},
      {301, "x", 4},
      {380, "x", 9},
      {403, "x", 8},
      {404, "x", 9},
      {408, "x", 14},
      {415, "x", 5},
      {486, "Busy", 13},
      {488, "x", 4},
      {486, "encryption settings mismatch", 6},
      {500, "x", 5},
      {503, "x", 8},
      {603, "x", 8},
      {599, "x", 4},
      {700, "x", 4},
      {-100, "x", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // Call 1 was never started, and the rejection is still reported, so the rows can share the id.
    kez_sip_callbacks_invite_rej(cb, 1, c.status, c.reason);
    // Status and reason are joined into one text: 486 with "Busy" wants "call-reject 1 13 486:
    // Busy".
    std::string want = "call-reject 1 " + n(c.ended) + " " + n(c.status) + ": " + c.reason;
    EXPECT_EQ(take_seen(), std::vector<std::string>{want});
  }
}

TEST_F(SipCallAgent, ReferStatusOnlyForFinalAnswers)
{
  // Eight statuses go in and four signals are expected, a single 1 followed by three 2s; the rest
  // must pass in silence.
  for (gint status : {100, 180, 200, 202, 299, 300, 404, 603})
    kez_sip_callbacks_refer_notification(cb, 2, status);
  EXPECT_EQ(take_seen(), (std::vector<std::string>{"refer-status 2 1", "refer-status 2 2",
                                                   "refer-status 2 2", "refer-status 2 2"}));
}

// A configuration that provisions a presence and a phone-book service.
KezConfig *provisioned_config(const char *sign_on_uri, const char *url, bool services)
{
  // Builds the document from the inside out: sip and the optional services go into svc, svc into
  // doc, and the configuration is made from doc. The caller owns the result. sign_on_uri returns
  // later in the "from" and "register" lines, url in the host look-up.
  KezProvData *doc = kez_prov_data_new();
  KezServices *svc = kez_services_new();
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "url", url, "sign-on-uri", sign_on_uri, NULL);
  g_object_set(svc, "sip", sip, NULL);
  // When this is skipped, presence and phone book stay unset, which is what the test expecting -1
  // depends on.
  if (services) {
    KezPresence *presence = kez_presence_new();
    g_object_set(presence, "url", "sip:presence@example.org", NULL);
    KezPhoneBook *pb = kez_phone_book_new();
    g_object_set(pb, "url", "sip:pb@example.org", NULL);
    g_object_set(svc, "presence", presence, "phone-book", pb, NULL);
    // Only the local references are dropped; the objects the values were set on are relied on to
    // keep their own.
    g_object_unref(presence);
    g_object_unref(pb);
  }
  g_object_set(doc, "services", svc, NULL);
  KezConfig *config = kez_config_create(doc, NULL);
  g_object_unref(sip);
  g_object_unref(svc);
  g_object_unref(doc);
  return config;
}

// Settings for signing in without provisioning; the caller owns the result. With this encryption
// policy the expected look-up and config lines say udp, whereas provisioning_bootstrap, which sets
// none, leads to auto.
KezBootstrapConfig *register_only(const char *user, const char *password)
{
  KezBootstrapConfig *b = kez_bootstrap_config_new();
  g_object_set(b, "use-provisioning", FALSE, "register-client", TRUE, "user", user, "password",
               password, "domain", "example.org", "encryption-policy", "ForceUdpNoSrtp", NULL);
  return b;
}

TEST_F(SipCallAgent, RegisterOnlyReadyWaitsForTheRegistrarThenLaterFailureStillReported)
{
  KezBootstrapConfig *b = register_only("ann", "secret");
  KezConfig *config = provisioned_config("sip:ann@example.org", "127.0.0.1:5070", true);
  // Only starts the chain. Look-up, stack configuration and registration each wait for an answer
  // that the test feeds in by hand, so TRUE here does not mean signed in.
  ASSERT_TRUE(kez_call_agent_config(ca, config, b));
  std::vector<std::string> p = posts.take();
  std::vector<std::string> want = {"save_instance agent", "save_instance agent",
                                   "from sip:ann@example.org", "hostbyname 127.0.0.1:5070 udp"};
  EXPECT_EQ(p, want);
  // The last argument is the number of addresses to expect. With 1 this result completes the
  // look-up and the configuration follows at once; the provisioning test passes 3 and has to wait
  // for the third.
  kez_sip_callbacks_hostbyname_result(cb, "127.0.0.1:5070", 1);
  EXPECT_EQ(posts.take(), std::vector<std::string>{
                              "config 192.0.2.10 [127.0.0.1:5070] turn= port=5060 user=ann udp"});
  kez_sip_callbacks_config_cnf(cb);
  EXPECT_EQ(posts.take(), std::vector<std::string>{"register sip:ann@example.org example.org"});
  // Not signed in before the registrar accepted us.
  EXPECT_TRUE(take_seen().empty());
  kez_sip_callbacks_reg_status_ind(cb, TRUE, "ok");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"ready"});
  // A failure after a successful sign-in is still passed on, with the status text unchanged.
  kez_sip_callbacks_reg_status_ind(cb, FALSE, "401 Unauthorized");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"registration-failed 401 Unauthorized"});

  // Services ride on the same configuration; ids come from one counter starting at 7.
  EXPECT_EQ(kez_call_agent_subscribe_presence(ca, "bob@example.org"), 7);
  // Differs from the subscription above in two recorded values: expiry 0 and not 3600, anyway 1
  // and not 0. In SIP an expiry of 0 fetches the current state without keeping a subscription.
  EXPECT_EQ(kez_call_agent_subscribe_presence_query(ca, "bob@example.org"), 8);
  EXPECT_EQ(posts.take(),
            (std::vector<std::string>{"subscribe presence bob@example.org 7 3600 0 example.org",
                                      "subscribe presence bob@example.org 8 0 1 example.org"}));
  // Nothing is posted for this address, yet it uses up id 9. The failure signal can so be matched
  // to the returned value, and the next request gets 10.
  EXPECT_EQ(kez_call_agent_subscribe_presence(ca, "bad address"), 9);
  EXPECT_TRUE(posts.take().empty());
  EXPECT_EQ(take_seen(),
            std::vector<std::string>{"presence-result 9 bad address 0 no usable address"});
  EXPECT_EQ(kez_call_agent_phonebook_search(ca, "<q/>", 4), 10);
  kez_sip_callbacks_oosessioninfo_rej(cb, 10);
  EXPECT_EQ(take_seen(), std::vector<std::string>{"phonebook-failure 10 1"});
  g_object_unref(config);
  g_object_unref(b);
}

TEST_F(SipCallAgent, WithoutServicesNothingIsSentButIdsAreTaken)
{
  KezBootstrapConfig *b = register_only("ann", "secret");
  KezConfig *config = provisioned_config("sip:ann@example.org", "xrn.example.org", false);
  ASSERT_TRUE(kez_call_agent_config(ca, config, b));
  posts.take();
  // The configuration has neither service, so both kinds of request must return -1 and post
  // nothing, also when repeated.
  EXPECT_EQ(kez_call_agent_phonebook_search(ca, "<q/>", 4), -1);
  EXPECT_EQ(kez_call_agent_subscribe_presence_query(ca, "bob@example.org"), -1);
  EXPECT_EQ(kez_call_agent_phonebook_search(ca, "<q/>", 4), -1);
  EXPECT_TRUE(posts.take().empty());
  g_object_unref(config);
  g_object_unref(b);
}

TEST_F(SipCallAgent, TurnSettingsFollowEachConfiguration)
{
  KezBootstrapConfig *b = register_only("ann", "secret");
  // A numeric address needs no name server, so this step does not depend on the network of the
  // machine.
  g_object_set(b, "enable-ice", TRUE, "turn-server", "127.0.0.1", NULL);
  KezConfig *config = provisioned_config("sip:ann@example.org", "10.0.0.1", false);
  ASSERT_TRUE(kez_call_agent_config(ca, config, b));
  // The config line with the TURN server is posted only after this answer, which is why the posts
  // are taken afterwards.
  kez_sip_callbacks_hostbyname_result(cb, "10.0.0.1:5060", 1);
  std::vector<std::string> p = posts.take();
  ASSERT_FALSE(p.empty());
  EXPECT_NE(p.back().find(" turn=127.0.0.1 "), std::string::npos) << p.back();

  // A configuration without TURN clears the old one.
  g_object_set(b, "turn-server", "", NULL);
  // No look-up result is fed this time, yet the last line must contain "turn=", which only a
  // config line does. A new configuration therefore has to reach the stack without another answer.
  ASSERT_TRUE(kez_call_agent_config(ca, config, b));
  p = posts.take();
  ASSERT_FALSE(p.empty());
  EXPECT_NE(p.back().find(" turn= "), std::string::npos) << p.back();

  // A TURN server that does not resolve: calls go without ICE, so no TURN server either.
  g_object_set(b, "turn-server", "no-such-turn-server.invalid", NULL);
  ASSERT_TRUE(kez_call_agent_config(ca, config, b));
  p = posts.take();
  ASSERT_FALSE(p.empty());
  EXPECT_NE(p.back().find(" turn= "), std::string::npos) << p.back();
  g_object_unref(config);
  g_object_unref(b);
}

TEST_F(SipCallAgent, CredentialsTooLongFailTheConfiguration)
{
  // The credentials below are ordinary; it is the FALSE answer to config that drives this test.
  posts.refuse = "config";
  KezBootstrapConfig *b = register_only("ann", "secret");
  KezConfig *config = provisioned_config("sip:ann@example.org", "10.0.0.1", false);
  // Still TRUE, because the stack is configured only once the look-up is answered. The refusal
  // comes after this call has returned and so has to arrive as a signal.
  ASSERT_TRUE(kez_call_agent_config(ca, config, b));
  kez_sip_callbacks_hostbyname_result(cb, "10.0.0.1:5060", 1);
  EXPECT_EQ(take_seen(), std::vector<std::string>{
                             "internal-configuration-failed configuration does not fit the stack"});
  g_object_unref(config);
  g_object_unref(b);
}

// Settings for fetching the configuration from a server; the caller owns the result. The client id
// returns in the subscription's event text as clientid="c1".
KezBootstrapConfig *provisioning_bootstrap()
{
  KezBootstrapConfig *b = kez_bootstrap_config_new();
  g_object_set(b, "user", "ann", "password", "secret", "domain", "example.org", "internal-server",
               "xrn.example.org", "client-id", "c1", NULL);
  return b;
}

/* prepare runs on a task thread; the "protocol thread" answers from the test. */
gint prepare_answered_by(KezCallAgent *ca, KezBootstrapConfig *b, void (*answer)(KezSipCallbacks *))
{
  // Differs from both expected results, 0 and 9, so a value that was never written would show.
  gint result = -1;
  std::thread task([&] { result = kez_call_agent_prepare(ca, "xrn.example.org", b, 0); });
  // Gives the task time to get into prepare, so that the answer finds it waiting.
  g_usleep(100 * 1000);
  answer(KEZ_SIP_CALLBACKS(ca));
  // Must come before result is read and before the locals go out of scope, because the task uses
  // them by reference.
  task.join();
  return result;
}

TEST_F(SipCallAgent, PrepareWaitsForTheStackAndFailsOnRefusalOrTimeOut)
{
  KezBootstrapConfig *b = provisioning_bootstrap();
  EXPECT_EQ(prepare_answered_by(ca, b, kez_sip_callbacks_config_rej), 9);
  take_seen();
  // The earlier refusal must not stick: the same agent can prepare again and succeed.
  EXPECT_EQ(prepare_answered_by(ca, b, kez_sip_callbacks_config_cnf), 0);
  // Prepared: a second prepare returns at once.
  EXPECT_EQ(kez_call_agent_prepare(ca, "xrn.example.org", b, 0), 0);

  // A stack that never answers, on a bridge of its own.
  Posts silent;
  KezFsm *other_fsm = KEZ_FSM(g_object_new(recording_fsm_type(), NULL));
  reinterpret_cast<RecordingFsm *>(other_fsm)->posts = &silent;
  KezSipCallAgent *other = kez_sip_call_agent_new(other_fsm, net, NULL);
  // Takes no agent, so the setting would carry over into later tests; it is put back to 0 below.
  kez_sip_call_agent_set_prepare_timeout_for_tests(200);
  gint64 start = g_get_monotonic_time();
  EXPECT_EQ(kez_call_agent_prepare(KEZ_CALL_AGENT(other), "xrn.example.org", b, 0), 9);
  // A generous bound for a busy machine. Nothing ever answers this agent, so returning at all
  // shows that prepare gave up by itself.
  EXPECT_LT(g_get_monotonic_time() - start, 5 * G_TIME_SPAN_SECOND);
  kez_sip_call_agent_set_prepare_timeout_for_tests(0);
  // Has to be closed before silent goes out of scope, because closing still posts into it.
  g_object_unref(other);
  g_object_unref(other_fsm);
  g_object_unref(b);
}

TEST_F(SipCallAgent, ProvisioningSubscriptionThroughEveryProxy)
{
  KezBootstrapConfig *b = provisioning_bootstrap();
  ASSERT_EQ(prepare_answered_by(ca, b, kez_sip_callbacks_config_cnf), 0);
  posts.take();
  EXPECT_EQ(kez_call_agent_subscribe_provisioning(ca, "ann", "example.org", "xrn.example.org", 0),
            0);
  EXPECT_EQ(posts.take(), std::vector<std::string>{"hostbyname xrn.example.org auto"});
  kez_sip_callbacks_hostbyname_result(cb, "10.0.0.1:5060", 3);
  kez_sip_callbacks_hostbyname_result(cb, "10.0.0.2:5060", 3);
  EXPECT_TRUE(posts.take().empty());
  kez_sip_callbacks_hostbyname_result(cb, "10.0.0.3:5060", 3);
  std::string event = "ua-profile;model=zuna;vendor=brasolin.com;profile-type=user;"
                      "version=4.0.1.7438;clientid=\"c1\";connectivity=0";
  EXPECT_EQ(posts.take(), std::vector<std::string>{"prov_subscribe provisioning@example.org ann "
                                                   "example.org 10.0.0.1:5060 7 0 " +
                                                   event});
  // 500 moves on to the next proxy without a result; 403 ends at once with code 4.
  kez_sip_callbacks_subscribe_rej(cb, TRUE, 7, 500, "x", "Server Error", "ann", "example.org", 0);
  EXPECT_TRUE(take_seen().empty());
  EXPECT_EQ(posts.take().size(), 1u);
  kez_sip_callbacks_subscribe_rej(cb, TRUE, 8, 403, "x", "Forbidden", "ann", "example.org", 0);
  EXPECT_EQ(take_seen(),
            std::vector<std::string>{"prov-result 8 0 4 403 Forbidden from 10.0.0.2:5060"});
  EXPECT_TRUE(posts.take().empty());

  // Neither this report nor the next names a subscription, so the results are expected under -1
  // and 0 and not under an id from the counter.
  kez_sip_callbacks_notify_timeout(cb);
  // A null address with a count of 0 is a look-up that found nothing.
  kez_sip_callbacks_hostbyname_result(cb, NULL, 0);
  std::vector<std::string> want = {
      "prov-result -1 0 13 Configuration from server has not been received before 25 sec timeout",
      "prov-result 0 0 10 dns lookup failed"};
  EXPECT_EQ(take_seen(), want);
  // A NOTIFY nobody takes is a refusal.
  kez_sip_callbacks_event_ind(cb, 9, "ua-profile", "ua-profile", "active", 5, "<x/>");
  EXPECT_EQ(take_seen(), std::vector<std::string>{"prov-result 0 0 8 check username"});
  g_object_unref(b);
}

} // namespace
