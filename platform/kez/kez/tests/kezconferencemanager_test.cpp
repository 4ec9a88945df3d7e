// The conference manager: names, incoming calls, transfers, messages, mutes, grabber events,
// and how activation treats a call still active, over the simulated back end.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kezactivateconferencedelegate.h"
#include "kezcircularportallocator.h"
#include "kezconference.h"
#include "kezconferencemanager.h"
#include "kezconferencestoryboard.h"
#include "kezmediaendpoint.h"
#include "keznegotiator.h"
#include "kezimplaintextmessage.h"
#include "kezlogger.h"
#include "kezpersonafakes.h"
#include "kezstubcallagent.h"
#include "kezstubfactory.h"
#include "kezstubtestvalues.h"

namespace
{

class Environment : public ::testing::Environment
{
public:
  void SetUp() override { kez_logger_initialize(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

// What a conference listener heard, as lines "<event> <conference name>".
std::mutex heard_lock;
std::vector<std::string> heard;

void hear(const std::string &line)
{
  std::lock_guard<std::mutex> guard(heard_lock);
  heard.push_back(line);
}

// The call a transfer made, as its notice gave it (a reference).
KezConference *transferred = NULL;

std::vector<std::string> heard_now()
{
  std::lock_guard<std::mutex> guard(heard_lock);
  return heard;
}

std::string name_of(GObject *o)
{
  gchar *name = NULL;
  g_object_get(o, "debug-name", &name, NULL);
  std::string s = name ? name : "";
  g_free(name);
  return s;
}

struct Rec {
  KezConferenceListener parent;
};
struct RecClass {
  KezConferenceListenerClass parent;
};

GType rec_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(RecClass);
    info.instance_size = sizeof(Rec);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceListenerClass *>(klass);
      k->on_incoming_conference = [](KezConferenceListener *, auto c) {
        hear("incoming " + name_of(G_OBJECT(c)));
      };
      k->on_incoming_im_conference = [](KezConferenceListener *, auto im) {
        (void)im;
        hear("incoming-im");
      };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_CONFERENCE_LISTENER, "KezMgrTestRec",
                                                    &info, GTypeFlags(0)));
  }
  return type;
}

struct StatusRec {
  KezConferenceStatusListener parent;
};
struct StatusRecClass {
  KezConferenceStatusListenerClass parent;
};

GType status_rec_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(StatusRecClass);
    info.instance_size = sizeof(StatusRec);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceStatusListenerClass *>(klass);
      k->on_conference_ended = [](KezConferenceStatusListener *, auto c, gint reason,
                                  const gchar *) {
        hear("ended " + name_of(G_OBJECT(c)) + " " + std::to_string(reason));
      };
      k->on_incoming_transfer = [](KezConferenceStatusListener *, auto c, KezConference *n) {
        {
          std::lock_guard<std::mutex> guard(heard_lock);
          if (!transferred)
            transferred = KEZ_CONFERENCE(g_object_ref(n));
        }
        hear("transfer " + name_of(G_OBJECT(c)) + " " + name_of(G_OBJECT(n)));
      };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_CONFERENCE_STATUS_LISTENER,
                                                    "KezMgrTestStatusRec", &info, GTypeFlags(0)));
  }
  return type;
}

bool wait_heard(const std::string &line, double seconds = 10)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto &l : heard_now())
      if (l == line)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A manager named "A" on a stub factory, with a config, a call agent and a recording listener.
struct Manager {
  KezStubFactory *factory;
  KezCallAgent *agent;
  KezConferenceManager *m;
  KezConferenceListener *listener;
  KezConferenceStatusListener *status;

  Manager()
  {
    {
      std::lock_guard<std::mutex> guard(heard_lock);
      heard.clear();
      g_clear_object(&transferred);
    }
    factory = kez_stub_factory_new(NULL, NULL);
    m = kez_conference_manager_new("A", KEZ_FACTORY(factory));
    KezConfig *config = kez_config_new();
    g_object_set(m, "config", config, NULL);
    g_object_unref(config);
    agent = kez_factory_provide_call_agent(KEZ_FACTORY(factory));
    kez_conference_manager_attach_call_agent(m, agent);
    KezDispatcher *dispatcher = NULL;
    g_object_get(m, "dispatcher", &dispatcher, NULL);
    listener =
        KEZ_CONFERENCE_LISTENER(g_object_new(rec_get_type(), "dispatcher", dispatcher, NULL));
    status = KEZ_CONFERENCE_STATUS_LISTENER(
        g_object_new(status_rec_get_type(), "dispatcher", dispatcher, NULL));
    g_object_unref(dispatcher);
    kez_conference_manager_set_conference_listener(m, listener);
  }
  ~Manager()
  {
    kez_conference_manager_close(m);
    g_object_unref(m);
    g_object_unref(listener);
    g_object_unref(status);
    kez_factory_stop(KEZ_FACTORY(factory));
    g_object_unref(agent);
    g_object_unref(factory);
  }
  KezConference *create(const char *uri)
  {
    KezContact *c = kez_contact_new(uri);
    KezConference *conf = kez_conference_manager_create_conference(m, c);
    g_object_unref(c);
    if (conf)
      kez_conference_add_status_listener(conf, status);
    return conf;
  }
  // An incoming call as the call agent reports it.
  void incoming(gint call_id, const char *from, KezMediaEndpoint *offer)
  {
    KezContact *c = kez_contact_new(from);
    g_signal_emit_by_name(agent, "incoming-call", call_id, c, offer);
    g_object_unref(c);
  }
};

TEST(ConferenceManager, NamesAndIds)
{
  Manager t;
  KezConference *a1 = t.create("x@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezConference *a2 = t.create("y@" KEZ_STUB_TEST_PROXY_DOMAIN);
  t.incoming(77, "z@" KEZ_STUB_TEST_PROXY_DOMAIN, NULL);
  ASSERT_TRUE(wait_heard("incoming A_incoming"));
  EXPECT_EQ("A1", name_of(G_OBJECT(a1)));
  EXPECT_EQ("A2", name_of(G_OBJECT(a2)));
  EXPECT_EQ(kez_conference_get_conference_id(a1) + 1, kez_conference_get_conference_id(a2));
  ASSERT_EQ(3, kez_conference_manager_peek_conference_count(t.m));
  KezConference *in = kez_conference_manager_get_conference(t.m, 2);
  EXPECT_EQ(kez_conference_get_conference_id(a2) + 1, kez_conference_get_conference_id(in));
  // An INVITE without an offer makes a late conference, never refused for encryption.
  gboolean late = FALSE;
  g_object_get(in, "late", &late, NULL);
  EXPECT_TRUE(late);
  EXPECT_EQ(KEZ_CONFERENCE_RINGING, kez_conference_get_state(in));
  EXPECT_EQ(nullptr, kez_conference_manager_get_conference(t.m, -1));
  EXPECT_EQ(nullptr, kez_conference_manager_get_conference(t.m, 3));
  gint count = 0;
  g_object_get(t.m, "debug-conference-count", &count, NULL);
  EXPECT_EQ(2, count);
  g_object_unref(in);
  g_object_unref(a1);
  g_object_unref(a2);
}

// The Contact of the far end's answer (a device's own address) does not rename the call: it
// keeps the address and the name it was made with, which the call window and the recent
// calls show.
TEST(ConferenceManager, TheAnswersContactLeavesTheCallsAddress)
{
  Manager t;
  KezContact *bob = kez_contact_new("sip:bob@" KEZ_STUB_TEST_PROXY_DOMAIN);
  g_object_set(bob, "display-name", "Bob Example", NULL);
  g_signal_emit_by_name(t.agent, "incoming-call", 79, bob, NULL);
  g_object_unref(bob);
  ASSERT_TRUE(wait_heard("incoming A_incoming"));
  KezConference *in = kez_conference_manager_get_conference(t.m, 0);
  ASSERT_NE(nullptr, in);
  g_signal_emit_by_name(t.agent, "call-confirm", kez_conference_get_conference_id(in), NULL,
                        "sip:bob-0x55e86fa9b510@127.0.0.1:5072", FALSE);
  KezContact *contact = NULL;
  g_object_get(in, "contact", &contact, NULL);
  ASSERT_NE(nullptr, contact);
  gchar *uri = NULL;
  gchar *name = NULL;
  g_object_get(contact, "uri", &uri, "display-name", &name, NULL);
  EXPECT_STREQ("sip:bob@" KEZ_STUB_TEST_PROXY_DOMAIN, uri);
  EXPECT_STREQ("Bob Example", name);
  g_free(uri);
  g_free(name);
  g_object_unref(contact);
  g_object_unref(in);
}

// Alerted first (the session is bound), then ended with 6; the listener never hears of it.
TEST(ConferenceManager, IncomingWithUnfittingEncryption)
{
  Manager t;
  KezConfig *config = NULL;
  g_object_get(t.m, "config", &config, NULL);
  KezMediaEndpoint *caps = NULL;
  g_object_get(config, "local-capabilities", &caps, NULL);
  g_object_set(caps, "media-encryption-policy", "On", NULL);
  KezRecentCalls *calls = kez_recent_calls_new(8);
  kez_conference_manager_attach_recent_calls(t.m, calls);
  KezMediaEndpoint *offer = kez_media_endpoint_new();
  g_object_set(offer, "use-media-encryption", FALSE, NULL);
  t.incoming(5, "z@" KEZ_STUB_TEST_PROXY_DOMAIN, offer);
  // Ended and gone; its story says why.
  for (int i = 0; i < 2000 && kez_conference_manager_peek_conference_count(t.m) > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(0, kez_conference_manager_peek_conference_count(t.m));
  ASSERT_EQ(1, kez_recent_calls_get_call_count(calls));
  KezConferenceStoryboard *story = kez_recent_calls_get_call_storyboard(calls, 0);
  ASSERT_NE(nullptr, story);
  EXPECT_EQ(6, kez_conference_storyboard_get_ended_reason(story));
  g_object_unref(story);
  g_object_unref(calls);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto &l : heard_now())
    EXPECT_EQ(std::string::npos, l.find("incoming A_incoming")) << l;
  g_object_unref(offer);
  g_object_unref(caps);
  g_object_unref(config);
}

TEST(ConferenceManager, IncomingAfterCloseIsIgnored)
{
  Manager t;
  kez_conference_manager_close(t.m);
  t.incoming(9, "z@" KEZ_STUB_TEST_PROXY_DOMAIN, NULL);
  EXPECT_EQ(0, kez_conference_manager_peek_conference_count(t.m));
  KezContact *c = kez_contact_new("x@y");
  EXPECT_EQ(nullptr, kez_conference_manager_create_conference(t.m, c));
  g_object_unref(c);
}

TEST(ConferenceManager, ReferCases)
{
  Manager t;
  KezConference *a1 = t.create("x@" KEZ_STUB_TEST_PROXY_DOMAIN);
  g_object_set(a1, "speaker-volume-level", 17, "speaker-mute", TRUE, "camera-mute", TRUE,
               "mic-mute", FALSE, NULL);
  const gint id = kez_conference_get_conference_id(a1);
  // Unknown call: nothing.
  g_signal_emit_by_name(t.agent, "incoming-refer", id + 1000, "w@" KEZ_STUB_TEST_PROXY_DOMAIN);
  EXPECT_EQ(1, kez_conference_manager_peek_conference_count(t.m));
  // Known call: a new outgoing call named after the target, with the old call's settings.
  // It is caught from the old call's notice: the stub back end, which has no address of its
  // own, refuses the new call on its task thread, and the manager may drop it at any moment.
  g_signal_emit_by_name(t.agent, "incoming-refer", id, "w@" KEZ_STUB_TEST_PROXY_DOMAIN);
  ASSERT_TRUE(wait_heard("transfer A1 A2"));
  KezConference *a2 = NULL;
  {
    std::lock_guard<std::mutex> guard(heard_lock);
    std::swap(a2, transferred);
  }
  ASSERT_TRUE(a2);
  EXPECT_EQ(id + 1, kez_conference_get_conference_id(a2));
  KezContact *contact = NULL;
  gint level = 0;
  gboolean speaker = FALSE, camera = FALSE, mic = TRUE;
  g_object_get(a2, "contact", &contact, "speaker-volume-level", &level, "speaker-mute", &speaker,
               "camera-mute", &camera, "mic-mute", &mic, NULL);
  gchar *uri = NULL, *display = NULL;
  g_object_get(contact, "uri", &uri, "display-name", &display, NULL);
  EXPECT_STREQ("w@" KEZ_STUB_TEST_PROXY_DOMAIN, uri);
  EXPECT_STREQ("w@" KEZ_STUB_TEST_PROXY_DOMAIN, display);
  EXPECT_EQ(17, level);
  EXPECT_TRUE(speaker);
  EXPECT_TRUE(camera);
  EXPECT_FALSE(mic);
  g_free(uri);
  g_free(display);
  g_object_unref(contact);
  g_object_unref(a2);
  g_object_unref(a1);
}

// The media counts a bin does not keep read as their fallbacks, without a warning: a
// diagnostic that reads them must not end the program where warnings are fatal.
TEST(ConferenceManager, CountsTheBinDoesNotKeepReadAsTheirFallbacks)
{
  Manager t;
  KezConference *a1 = t.create("x@" KEZ_STUB_TEST_PROXY_DOMAIN);
  std::vector<std::string> warnings;
  const guint handler = g_log_set_handler(
      "GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
      [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
        static_cast<std::vector<std::string> *>(data)->push_back(message);
      },
      &warnings);
  const gint counts[] = {kez_conference_get_media_count(a1),
                         kez_conference_get_incoming_video_buffer_count(a1),
                         kez_conference_get_incoming_audio_buffer_count(a1),
                         kez_conference_get_outgoing_video_buffer_count(a1),
                         kez_conference_get_outgoing_audio_buffer_count(a1)};
  const gint marks = kez_conference_get_media_mark_count(a1);
  g_log_remove_handler("GLib-GObject", handler);
  for (gint n : counts)
    EXPECT_GE(n, 0);
  EXPECT_GE(marks, -1);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  g_object_unref(a1);
}

TEST(ConferenceManager, MessagesReuseTheConversationWhileHeld)
{
  Manager t;
  KezContact *buddy = kez_contact_new("sip:bud@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezImMessage *msg = KEZ_IM_MESSAGE(kez_im_plain_text_message_new("hi"));
  g_signal_emit_by_name(t.agent, "incoming-im-message", buddy, msg);
  ASSERT_TRUE(wait_heard("incoming-im"));
  // The user holds the conversation the listener got; a second message reuses it.
  KezContact *same = kez_contact_new("bud@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezImConference *held = kez_conference_manager_create_im_conference(t.m, same);
  g_signal_emit_by_name(t.agent, "incoming-im-message", buddy, msg);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int announced = 0;
  for (const auto &l : heard_now())
    announced += l == "incoming-im";
  EXPECT_EQ(1, announced);
  // Released: the next message makes and announces a new one.
  g_object_unref(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_signal_emit_by_name(t.agent, "incoming-im-message", buddy, msg);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  announced = 0;
  for (const auto &l : heard_now())
    announced += l == "incoming-im";
  EXPECT_EQ(2, announced);
  g_object_unref(same);
  g_object_unref(msg);
  g_object_unref(buddy);
}

TEST(ConferenceManager, MutesAreStoredAndApplied)
{
  Manager t;
  kez_conference_manager_mute_camera(t.m, TRUE);
  EXPECT_TRUE(kez_conference_manager_is_camera_mute(t.m));
  KezConference *a1 = t.create("x@" KEZ_STUB_TEST_PROXY_DOMAIN);
  EXPECT_TRUE(kez_conference_is_camera_mute(a1));
  EXPECT_FALSE(kez_conference_is_microphone_mute(a1));
  // A lost microphone mutes every call and the stored state.
  kez_conference_manager_on_grabber_lost(G_OBJECT(t.m), 1);
  EXPECT_TRUE(kez_conference_manager_is_microphone_mute(t.m));
  EXPECT_TRUE(kez_conference_is_microphone_mute(a1));
  kez_conference_manager_set_speaker_level(t.m, 33);
  EXPECT_EQ(33, kez_conference_manager_get_speaker_level(t.m));
  EXPECT_EQ(33, kez_conference_get_speaker_level(a1));
  g_object_unref(a1);
}

// A call that is still active and connected after the hold keeps the new call from
// starting; the new call is ended with reason 1, nothing is asserted, nothing stays behind.
TEST(ConferenceManager, ActivationWithACallStillActiveEndsTheNewCall)
{
  Manager t;
  KezConference *a1 = t.create("x@" KEZ_STUB_TEST_PROXY_DOMAIN);
  KezConference *a2 = t.create("y@" KEZ_STUB_TEST_PROXY_DOMAIN);
  ASSERT_TRUE(kez_conference_manager_try_make_active(t.m, a1));
  kez_conference_set_state(a1, KEZ_CONFERENCE_CONNECTED);
  // The far end counts as held already: the hold sends nothing and the call stays active.
  KezNegotiator *neg = NULL;
  g_object_get(a1, "negotiator", &neg, NULL);
  ASSERT_NE(nullptr, neg);
  KezMediaEndpoint *held = kez_negotiator_make_outgoing_hold_resume_endpoint(neg, 1);
  if (held)
    g_object_unref(held);
  ASSERT_TRUE(kez_negotiator_is_remote_held(neg));
  g_object_unref(neg);
  kez_conference_manager_activate_conference(t.m, a2, FALSE, -1);
  EXPECT_TRUE(wait_heard("ended A2 1"));
  for (int i = 0; i < 400 && kez_conference_manager_peek_conference_count(t.m) > 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1, kez_conference_manager_peek_conference_count(t.m));
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(a1));
  EXPECT_TRUE(kez_conference_manager_has_active_conference(t.m));
  g_object_unref(a2);
  g_object_unref(a1);
}

// Local capabilities with the given media port range (none: no capabilities at all).
void set_port_range(KezConferenceManager *m, gint start, gint end, bool with_caps = true)
{
  KezConfig *config = kez_config_new();
  if (with_caps) {
    KezMediaEndpoint *caps = kez_media_endpoint_new();
    g_object_set(caps, "media-port-range-start", start, "media-port-range-end", end, NULL);
    g_object_set(config, "local-capabilities", caps, NULL);
    g_object_unref(caps);
  } else {
    g_object_set(config, "local-capabilities", NULL, NULL);
  }
  g_object_set(m, "config", config, NULL);
  g_object_unref(config);
}

gint int_of(gpointer o, const char *property)
{
  gint v = 0;
  g_object_get(o, property, &v, NULL);
  return v;
}

TEST(ConferenceManager, PortAllocatorComesFromTheLocalCapabilities)
{
  struct Case {
    bool with_caps;
    gint start, end;
    gint range_min, range_max; // the allocator's; range-max is one above the last port
  } cases[] = {
      {true, 21000, 21900, 21000, 21901},
      {true, 30000, 30009, 30000, 30010},
      {false, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    Manager t;
    set_port_range(t.m, c.start, c.end, c.with_caps);
    KezConference *a1 = t.create("x@" KEZ_STUB_TEST_PROXY_DOMAIN);
    KezConference *a2 = t.create("y@" KEZ_STUB_TEST_PROXY_DOMAIN);
    GObject *p1 = NULL, *p2 = NULL, *own = NULL;
    g_object_get(a1, "port-allocator", &p1, NULL);
    g_object_get(a2, "port-allocator", &p2, NULL);
    g_object_get(t.m, "port-allocator", &own, NULL);
    ASSERT_TRUE(KEZ_IS_CIRCULAR_PORT_ALLOCATOR(p1));
    EXPECT_EQ(p1, p2) << "one allocator for all calls of the manager";
    EXPECT_EQ(p1, own);
    EXPECT_EQ(int_of(p1, "range-min"), c.range_min);
    EXPECT_EQ(int_of(p1, "range-max"), c.range_max);
    for (GObject *o : {p1, p2, own})
      g_object_unref(o);
    g_object_unref(a2);
    g_object_unref(a1);
  }
}

// Each call lays its media ports out from a block of the range and gives the block back when
// it ends; a range without room for a call ends the call instead of offering no ports.
TEST(ConferenceManager, EachCallTakesAPortBlockAndGivesItBack)
{
  struct Case {
    gint end;             // the range starts at 30000
    const char *ended;    // how each of the two calls in a row ends
    gint port_base;       // the calls' port base, 21000 (the default) when they got none
  } cases[] = {
      // Exactly one call's block (four media lines: ten ports): the second call reuses it.
      {30009, " 9", 30000},
      // Narrower than one call's block.
      {30005, " 1", 21000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.end);
    Manager t;
    set_port_range(t.m, 30000, c.end);
    for (const char *name : {"A1", "A2"}) {
      // Nobody answers at this address: the call is refused after its ports were laid out.
      KezConference *conf = t.create("nobody@" KEZ_STUB_TEST_PROXY_DOMAIN);
      ASSERT_NE(nullptr, conf);
      kez_conference_start(conf);
      EXPECT_TRUE(wait_heard(std::string("ended ") + name + c.ended)) << name;
      KezMediaEndpoint *local = kez_conference_get_local_signaled_ep(conf);
      ASSERT_NE(nullptr, local);
      EXPECT_EQ(int_of(local, "port-base"), c.port_base) << name;
      g_object_unref(local);
      g_object_unref(conf);
    }
  }
}

// A hang-up can reach a call at any moment of its start, from another thread: the manager
// closed right after a start must neither abort nor keep the call's ports.
TEST(ConferenceManager, CallClosedWhileStarting)
{
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    Manager t;
    set_port_range(t.m, 30000, 30009);
    KezConference *conf = t.create("nobody@" KEZ_STUB_TEST_PROXY_DOMAIN);
    ASSERT_NE(nullptr, conf);
    kez_conference_start(conf);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
    kez_conference_manager_close(t.m);
    EXPECT_TRUE(kez_conference_wait_for_closed_timeout(conf, 10000));
    g_object_unref(conf);
  }
}

TEST(ConferenceManager, HoldPromiseWithoutActiveCallIsAlreadySuccessful)
{
  Manager t;
  KezPromise *p = kez_conference_manager_promise_hold_active_call(t.m);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(kez_promise_wait(p));
  EXPECT_EQ(p, kez_promise_get_success(p));
  g_object_unref(p);
}

} // namespace
