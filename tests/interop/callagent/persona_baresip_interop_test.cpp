// A persona over the SIP factory signed in at kamailio, with baresip as the far end. Hanging up
// as the program does, through the conference's stop, when baresip (sound only) leaves the
// offered video, presentation and far-end camera control streams unstarted: the far end hears
// of it (BYE once answered, CANCEL while ringing) within 300 ms, whatever the media teardown
// costs; a call after signing out and in again in the same process. A message from baresip that
// opens a chat is in the chat when its window listens. A call that does not come up shows our
// side of it: the call's state and the signalling log.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baresip.h"
#include "chat_log.h"
#include "kamailio.h"
#include "kez_child_process.h"
#include "kez_free_port.h"
#include "kezconference.h"
#include "kezconferencelistener.h"
#include "kezconferencemanager.h"
#include "kezcontact.h"
#include "kezimconference.h"
#include "kezlogger.h"
#include "kezlogrecord.h"
#include "kezloginrecorder.h"
#include "kezpersona.h"
#include "kezsipfactory.h"
#include "kezstubfactory.h"
#include "kezteststubrenderer.h"
#include "kezvsdebugappender.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Our side's signalling log, the last lines of it, for a call that does not come up.
struct OwnLog {
  std::mutex lock;
  std::deque<std::string> lines;
};
OwnLog ownLog;

GType own_log_appender_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    GType t =
        g_type_register_static(G_TYPE_OBJECT, "KezPersonaTestLogAppender", &info, GTypeFlags(0));
    static const GInterfaceInfo iface = {
        [](gpointer g_iface, gpointer) {
          static_cast<KezLogAppenderInterface *>(g_iface)->write = [](KezLogAppender *,
                                                                      KezLogRecord *record) {
            static const gint64 start = g_get_monotonic_time();
            gchar *line = kez_vs_debug_appender_format(record);
            std::lock_guard<std::mutex> guard(ownLog.lock);
            ownLog.lines.push_back(std::to_string((g_get_monotonic_time() - start) / 1000) + " " +
                                   line);
            g_free(line);
            while (ownLog.lines.size() > 6000)
              ownLog.lines.pop_front();
          };
        },
        NULL, NULL};
    g_type_add_interface_static(t, KEZ_TYPE_LOG_APPENDER, &iface);
    g_once_init_leave(&type, t);
  }
  return type;
}

std::string own_log()
{
  std::lock_guard<std::mutex> guard(ownLog.lock);
  std::string text = "our side's log:\n";
  for (const std::string &l : ownLog.lines)
    text += l.empty() || l.back() != '\n' ? l + "\n" : l;
  return text;
}

// Where our side of a call stands, for a call that does not come up.
std::string call_state(KezConference *c)
{
  if (!c)
    return "no conference\n";
  gboolean rejected = FALSE;
  gint reason = 0;
  gchar *phrase = NULL;
  g_object_get(c, "call-rejected", &rejected, "rejected-reason", &reason, "rejected-reason-phrase",
               &phrase, NULL);
  std::string text =
      "our call: state " + std::to_string(kez_conference_get_state(c)) +
      (rejected ? ", rejected (" + std::to_string(reason) + " " + (phrase ? phrase : "") + ")"
                : "") +
      "\n";
  g_free(phrase);
  return text + own_log();
}

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    kez_persona_startup();
    KezLogger *logger = kez_logger_the_logger();
    if (!logger)
      return;
    // Kept for the whole process: records come from threads that outlive every test.
    auto *appender = KEZ_LOG_APPENDER(g_object_new(own_log_appender_get_type(), NULL));
    kez_logger_add_appender(logger, appender);
    g_object_unref(appender);
    // The protocol stack and the signalling audit in full, the rest down to its notes.
    kez_logger_set_interest(logger, "SIP", KEZ_LOG_RECORD_DEBUG);
    kez_logger_set_interest(logger, "Signaling", KEZ_LOG_RECORD_DEBUG);
    kez_logger_set_interest(logger, "KEZ", KEZ_LOG_RECORD_INFO);
    g_object_unref(logger);
  }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

long msSince(Clock::time_point t)
{
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class PersonaHangUp : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available() || !Baresip::available())
      GTEST_SKIP() << "kamailio or baresip not installed";
    KamailioOptions k;
    k.fragments = {"registrar", "proxy"};
    k.users = {{"alice", "wonder"}, {"bob", "builder"}};
    ASSERT_TRUE(kam.start(k)) << kam.error();
    proxy = "127.0.0.1:" + std::to_string(kam.tcpPort());
    signIn();
  }
  void TearDown() override { signOut(); }
  // A session as the program makes one: a new factory and persona for each sign-in.
  void signIn()
  {
    // The SIP factory with the simulated back end's sources and test renderers: no devices.
    factory = kez_sip_factory_new();
    g_object_set(factory, "my-contacts-file", (dir / "contacts.xml").c_str(), "recent-calls-file",
                 (dir / "recent.xml").c_str(), "bitrate-history-file",
                 (dir / "bitrates.xml").c_str(), NULL);
    stub = kez_stub_factory_new(NULL, NULL);
    KezGrabberFactory *grabbers = kez_factory_get_grabber_factory(KEZ_FACTORY(stub));
    kez_factory_set_grabber_factory(KEZ_FACTORY(factory), grabbers);
    g_object_unref(grabbers);
    KezTestRendererFactory *renderers = kez_test_renderer_factory_new();
    kez_factory_set_renderer_factory(KEZ_FACTORY(factory), KEZ_RENDERER_FACTORY(renderers));
    g_object_unref(renderers);
    persona = kez_persona_new(KEZ_FACTORY(factory));
    login = kezfake::login_recorder_new();
    g_object_set(persona, "login-listener", login, NULL);
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    g_object_set(boot, "user", "alice", "password", "wonder", "domain", "127.0.0.1",
                 "internal-server", proxy.c_str(), "external-server", "", "use-provisioning", FALSE,
                 "register-client", TRUE, "encryption-policy", "ForceTcpNoSrtp",
                 "sip-listening-port", kez_test::free_sip_port(), NULL);
    kez_persona_start(persona, boot);
    g_object_unref(boot);
    ASSERT_TRUE(kezfake::login_wait(login, "success", 60)) << kam.log() << own_log();
  }
  void signOut()
  {
    if (!persona)
      return;
    kez_persona_close(persona);
    kez_persona_ensure_task_manager_join(persona);
    g_object_unref(persona);
    kez_sip_factory_close(factory);
    g_object_unref(factory);
    kez_stub_factory_close(stub);
    g_object_unref(stub);
    g_object_unref(login);
    persona = NULL;
  }
  void startBob(bool autoAnswer, std::vector<std::string> contacts = {})
  {
    BaresipOptions o;
    o.user = "bob";
    o.password = "builder";
    o.registrar = proxy;
    o.transport = "tcp";
    o.bAutoAnswer = autoAnswer;
    o.contacts = std::move(contacts);
    ASSERT_TRUE(bob.start(o)) << bob.error() << kam.log();
  }
  KezConference *callBob()
  {
    KezContact *contact = kez_contact_new("sip:bob@127.0.0.1");
    KezConference *c = kez_persona_create_conference(persona, contact);
    g_object_unref(contact);
    if (c)
      kez_conference_start(c);
    return c;
  }

  Kamailio kam;
  Baresip bob;
  std::string proxy;
  kez_test::TempDir dir;
  KezSipFactory *factory = nullptr;
  KezStubFactory *stub = nullptr;
  KezPersona *persona = nullptr;
  KezLoginListener *login = nullptr;
};

TEST_F(PersonaHangUp, ByeLeavesWithin300ms)
{
  startBob(true);
  KezConference *c = callBob();
  ASSERT_TRUE(c);
  ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 20000)) << bob.log() << kam.log() << call_state(c);
  // Sound flows for a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Clock::time_point t = Clock::now();
  kez_conference_stop(c);
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  const long ms = msSince(t);
  RecordProperty("far_end_closed_ms", int(ms));
  EXPECT_LT(ms, 300) << bob.log();
  g_object_unref(c);
}

// A sign-out stops the protocol runtime, which frees its log modules; the call after signing in
// again builds its far-end camera control anew and logs into the new ones.
TEST_F(PersonaHangUp, CallAfterSigningOutAndInAgain)
{
  startBob(true);
  signOut();
  signIn();
  ASSERT_FALSE(HasFatalFailure());
  KezConference *c = callBob();
  ASSERT_TRUE(c);
  ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 20000)) << bob.log() << kam.log() << call_state(c);
  kez_conference_stop(c);
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  g_object_unref(c);
}

TEST_F(PersonaHangUp, CancelLeavesWithin300ms)
{
  startBob(false);
  KezConference *c = callBob();
  ASSERT_TRUE(c);
  ASSERT_TRUE(bob.waitEvent("CALL_INCOMING", 20000)) << bob.log() << kam.log() << call_state(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Clock::time_point t = Clock::now();
  kez_conference_stop(c);
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 10000)) << bob.log();
  const long ms = msSince(t);
  RecordProperty("far_end_closed_ms", int(ms));
  EXPECT_LT(ms, 300) << bob.log();
  g_object_unref(c);
}

// The conference manager's listener: keeps the chats it is told of.
struct ChatsSeen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<KezImConference *> chats;
};
ChatsSeen chatsSeen;

struct ImWatcher {
  KezConferenceListener parent;
};
struct ImWatcherClass {
  KezConferenceListenerClass parent;
};

GType im_watcher_get_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(ImWatcherClass);
    info.instance_size = sizeof(ImWatcher);
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezConferenceListenerClass *>(klass);
      k->on_incoming_im_conference = [](KezConferenceListener *, auto chat) {
        std::lock_guard<std::mutex> guard(chatsSeen.lock);
        chatsSeen.chats.push_back(KEZ_IM_CONFERENCE(g_object_ref(chat)));
        chatsSeen.changed.notify_all();
      };
    };
    type = g_type_register_static(KEZ_TYPE_CONFERENCE_LISTENER, "KezTestImWatcher", &info,
                                  GTypeFlags(0));
  }
  return type;
}

// The program's chat window listens only once it is made, after the conversation was announced:
// the message that opened the conversation is its first line all the same.
TEST_F(PersonaHangUp, FirstMessageOfAConversationIsInIt)
{
  startBob(false, {"sip:alice@" + proxy + ";transport=tcp"});
  KezConferenceManager *manager = kez_persona_get_conference_manager(persona);
  KezDispatcher *dispatcher = NULL;
  g_object_get(manager, "dispatcher", &dispatcher, NULL);
  GObject *watcher = G_OBJECT(g_object_new(im_watcher_get_type(), "dispatcher", dispatcher, NULL));
  if (dispatcher)
    g_object_unref(dispatcher);
  kez_persona_set_conference_listener(persona, KEZ_CONFERENCE_LISTENER(watcher));
  // The binding may follow the sign-in by a moment: baresip tries until a chat opens.
  KezImConference *chat = NULL;
  for (int i = 0; i < 5 && !chat; i++) {
    ASSERT_TRUE(bob.command("message", "first line")) << bob.log();
    std::unique_lock<std::mutex> guard(chatsSeen.lock);
    chatsSeen.changed.wait_for(guard, std::chrono::seconds(3),
                               [] { return !chatsSeen.chats.empty(); });
    if (!chatsSeen.chats.empty())
      chat = KEZ_IM_CONFERENCE(g_object_ref(chatsSeen.chats.front()));
  }
  ASSERT_TRUE(chat) << bob.log() << kam.log();
  // The window comes a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mutex lock;
  std::vector<std::string> lines;
  const std::function<void(const std::string &)> line = [&](const std::string &l) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(l);
  };
  GObject *listener = chat_log_new(&line);
  kez_im_conference_set_im_listener(chat, KEZ_CONFERENCE_IM_LISTENER(listener));
  ASSERT_TRUE(bob.command("message", "second line")) << bob.log();
  for (Clock::time_point t = Clock::now(); msSince(t) < 5000;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (lines.size() >= 2)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "chat-received first line");
    EXPECT_EQ(lines.back(), "chat-received second line");
  }
  kez_im_conference_set_im_listener(chat, NULL);
  g_object_unref(listener);
  g_object_unref(chat);
  kez_persona_set_conference_listener(persona, NULL);
  g_object_unref(watcher);
  g_object_unref(manager);
  std::lock_guard<std::mutex> guard(chatsSeen.lock);
  for (KezImConference *c : chatsSeen.chats)
    g_object_unref(c);
  chatsSeen.chats.clear();
}

} // namespace
