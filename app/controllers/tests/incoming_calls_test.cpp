// The incoming-call controller on the simulated back end: a persona signed in through the
// application controller (which installs the controller on it) is called by simulated far ends
// of this process; their calls reach the controller through the main thread's dispatcher.
#include "app_controller.h"
#include "incoming_conference_controller.h"
#include "my_contacts_controller.h"
#include "notification_factory.h"
#include "player.h"
#include "signin_support.h"
#include "simulated_caller.h"
#include "winmm_audio_controller.h"

#include "cxxkezwaker.h"
#include "kezstubtestvalues.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace Rux;
using namespace SigninTest;
namespace fs = std::filesystem;

namespace
{
// Defined ahead of g_environment because the Environment constructor takes it, and the globals of
// one source file are initialised in order of definition. The fixture reads it in SetUp, after the
// environment has been set up, to place the machine-id file.
std::string g_home;

// The alert pop-ups are windows on the test's X server.
class Environment : public PrivateHome
{
public:
  Environment() : PrivateHome("zuna-calls", g_home) {}

protected:
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process. The C call does not set up the gtkmm wrappers, so that is done here, and only once
  // GTK itself has started.
  void before_start() override
  {
    if (gtk_init_check(nullptr, nullptr))
      Gtk::Main::init_gtkmm_internals();
  }
};
// The initialiser registers the environment before main runs the tests. googletest takes ownership
// and deletes it, so nothing here may delete the pointer.
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The address the simulated persona signed in here is called at.
constexpr char kCallee[] = KEZ_STUB_TEST_USER;

// The doubles are handed a borrowed pointer, so they keep a copy that lasts beyond the call. Null
// stays null, which lets a call made without a conference be recorded too. A copy compares equal
// to its source, and that is how the tests recognise a call.
std::unique_ptr<Kez::Conference> copy_of(const Kez::Conference *c)
{
  return c ? std::make_unique<Kez::Conference>(*c) : nullptr;
}

// Keeps the three kinds of alert calls in one list in order of arrival. An empty list therefore
// means that no alert was touched in any way, while of() picks out one kind.
class RecordingUI : public IIncomingConferenceUI
{
public:
  struct Call {
    std::string name;
    std::unique_ptr<Kez::Conference> conference;
  };
  std::vector<Call> calls;
  void show_incoming_alert(const Kez::Conference *c) override { calls.push_back({"show", copy_of(c)}); }
  void remove_incoming_alert(const Kez::Conference *c) override
  {
    calls.push_back({"remove", copy_of(c)});
  }
  void close_alert(const Kez::Conference *c) override { calls.push_back({"close", copy_of(c)}); }
  // The pointers refer to conferences held through unique_ptr, so they stay valid when the list
  // grows and moves its elements. They end with the recorder, and a null among them stands for a
  // call made without a conference.
  std::vector<const Kez::Conference *> of(const std::string &name) const
  {
    std::vector<const Kez::Conference *> found;
    for (const Call &c : calls)
      if (c.name == name)
        found.push_back(c.conference.get());
    return found;
  }
};

class RecordingDispatch : public IConferenceDispatchControl
{
public:
  std::vector<std::unique_ptr<Kez::Conference>> conferences;
  int chats = 0;
  // Recording the conference and still returning false lets the tests check that a call is
  // accepted, and leaves the pending list, even when the frame opens nothing for it.
  bool dispatch_conference(Kez::Conference *c) override
  {
    conferences.push_back(copy_of(c));
    return false; // as the frame without a video window
  }
  bool open_chat(Kez::ImConference *) override { return false; }
  bool open_incoming_chat(Kez::ImConference *) override
  {
    ++chats;
    return true;
  }
};

// Drains the dispatcher on the main context, as the frame does.
class WakingUI : public IApplicationUI
{
public:
  Kez::MainContextWaker *waker = nullptr;
  void show_main_window(bool) override {}
  // The waker is null until SetUp has made one on the application controller; a wake asked for
  // before that does nothing.
  void wake_dispatcher() override
  {
    if (waker)
      waker->wake();
  }
  void request_exit() override {}
  void reserved() override {}
  void show_signed_in_layout() override {}
};

std::string caller_of(const Kez::Conference *c)
{
  Kez::Conference shared(*c);
  const Kez::Contact contact = shared.contact.get();
  return Kez::detail::Access::handle(&contact) ? std::string(contact.uri.get()) : "<none>";
}

class IncomingCalls : public ::testing::Test
{
protected:
  // The listeners and UIs are in place before start and sign_in, so the reports of the sign-in
  // find them. Signing in completes through the main loop, hence the pumping, and the persona is
  // made reachable only after that. When an ASSERT fails here, googletest skips the test body but
  // still runs TearDown.
  void SetUp() override
  {
    app = std::make_unique<AppController>(&dispatch, nullptr, nullptr, &clock,
                                          g_home + "/machine-id");
    // The listeners are made on the application controller's dispatcher, as in the frame.
    incoming = std::make_unique<IncomingConferenceController>(&dispatch, app.get());
    incoming->set_ui(&ui);
    app->set_conference_listeners(incoming.get());
    waker = std::make_unique<Kez::MainContextWaker>(app.get(), nullptr);
    app_ui.waker = waker.get();
    app->set_application_ui(&app_ui);
    app->set_login_ui(&login);
    app->set_login_ui_listener(&login);
    app->start();
    app->sign_in(*make_config("alice", "pw", "sim.zuna.test"));
    ASSERT_TRUE(pump_until([&] { return login.has("signed in"); }));
    ASSERT_TRUE(SimulatedCaller::make_reachable(app->factory()));
  }
  // The waker goes first because it was made on the application controller. That controller goes
  // before the listeners, which it was given as a plain pointer. The last pump runs what is still
  // queued on the main context.
  void TearDown() override
  {
    waker.reset();
    app.reset();
    incoming.reset();
    pump();
  }
  size_t pending() { return incoming->pending().size(); }
  // Runs the main loop until exactly n calls are pending; without the loop no call would reach the
  // controller. ringing(0) is thus the way to wait until the calls have ended. False means that
  // the wait ran out.
  bool ringing(size_t n)
  {
    return pump_until([&] { return pending() == n; });
  }

  // Members are destroyed in reverse order, so the doubles outlive the controllers that point to
  // them. The three owners at the end would go in the same order as TearDown releases them: waker,
  // application controller, listeners.
  FakeClock clock;
  FakeUI login;
  WakingUI app_ui;
  RecordingDispatch dispatch;
  RecordingUI ui;
  std::unique_ptr<IncomingConferenceController> incoming;
  std::unique_ptr<AppController> app;
  std::unique_ptr<Kez::MainContextWaker> waker;
};
} // namespace

TEST_F(IncomingCalls, TwoCallsRingAtOnceAndAnsweringOneLeavesTheOther)
{
  SimulatedCaller ann("ann@sim.zuna.test"), bob("bob@sim.zuna.test");
  ASSERT_TRUE(ann.call(kCallee));
  // The first call must be pending before the second is made. That fixes the arrival order on
  // which front() and back() rely below.
  ASSERT_TRUE(ringing(1));
  ASSERT_TRUE(bob.call(kCallee));
  ASSERT_TRUE(ringing(2));

  const auto calls = incoming->pending();
  const Kez::Conference *first = calls.front(), *second = calls.back();
  EXPECT_NE(*first, *second) << "each call has its own copy";
  EXPECT_EQ(caller_of(first), "ann@sim.zuna.test") << "in arrival order";
  EXPECT_EQ(caller_of(second), "bob@sim.zuna.test");
  const auto shown = ui.of("show");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(*shown[0], *first);
  EXPECT_EQ(*shown[1], *second);

  // Answering removes the first call from the pending list, and the pointers from pending() are
  // only borrowed. The copies are taken beforehand so that both calls can still be compared with
  // what the doubles record later.
  Kez::Conference answered(*first), waiting(*second);
  EXPECT_TRUE(incoming->answer(&answered));
  ASSERT_EQ(dispatch.conferences.size(), 1u);
  EXPECT_EQ(*dispatch.conferences[0], answered);
  ASSERT_EQ(ui.of("close").size(), 1u);
  EXPECT_EQ(*ui.of("close")[0], answered);
  ASSERT_EQ(pending(), 1u);
  EXPECT_EQ(*incoming->pending().front(), waiting);
  // The frame had no video window, yet the call was accepted at the far end.
  EXPECT_TRUE(pump_until([&] { return ann.confirms() == 1; }));
  EXPECT_EQ(bob.confirms(), 0);
  EXPECT_FALSE(incoming->answer(&answered)) << "answered once only";

  // The framework takes one call at a time and may decline the other now; whichever way it
  // ends, its end takes its copy and its alert away, and the answered call is not touched.
  if (!pump_until([&] { return pending() == 0; }, 5)) {
    ASSERT_TRUE(bob.hang_up());
  }
  ASSERT_TRUE(ringing(0));
  // An answered call leaves through close and one that ended through remove. A single remove in
  // total therefore belongs to the second call alone.
  ASSERT_EQ(ui.of("remove").size(), 1u);
  EXPECT_EQ(*ui.of("remove")[0], waiting);
  EXPECT_EQ(dispatch.conferences.size(), 1u);
}

// The copy taken while the call rang outlives the call. Its storyboard can still be asked and says
// that the call is not running. With nothing pending, answer and reject return false, the frame
// gets no conference, and no alert is closed a second time.
TEST_F(IncomingCalls, AnswerAfterTheCallerGaveUpIsFalseAndDispatchesNothing)
{
  SimulatedCaller ann("ann@sim.zuna.test");
  ASSERT_TRUE(ann.call(kCallee));
  ASSERT_TRUE(ringing(1));
  Kez::Conference call(*incoming->pending().front());
  ASSERT_TRUE(ann.hang_up());
  ASSERT_TRUE(ringing(0));

  ASSERT_EQ(ui.of("remove").size(), 1u);
  EXPECT_EQ(*ui.of("remove")[0], call);
  std::unique_ptr<Kez::ConferenceStoryboard> story(call.get_storyboard());
  ASSERT_TRUE(story);
  EXPECT_FALSE(story->is_started());

  EXPECT_FALSE(incoming->answer(&call));
  EXPECT_FALSE(incoming->reject(&call));
  EXPECT_TRUE(dispatch.conferences.empty());
  EXPECT_TRUE(ui.of("close").empty());
  // What goes to the far end travels through the main loop. The loop is run before the counters
  // are read, since a stray confirm or reject might otherwise still be queued and the zeros would
  // prove little.
  pump();
  EXPECT_EQ(ann.confirms(), 0);
  EXPECT_EQ(ann.rejects(), 0);
}

// After dismiss the number of alerts and the number of pending calls differ: the alert is gone,
// the call is not. The end of the call then takes the pending entry away, and from there on
// answering is refused.
TEST_F(IncomingCalls, DismissedCallStaysPendingUntilTheCallerGivesUp)
{
  SimulatedCaller ann("ann@sim.zuna.test");
  ASSERT_TRUE(ann.call(kCallee));
  ASSERT_TRUE(ringing(1));
  Kez::Conference call(*incoming->pending().front());

  incoming->dismiss(&call);
  ASSERT_EQ(ui.of("remove").size(), 1u);
  EXPECT_EQ(*ui.of("remove")[0], call);
  EXPECT_EQ(pending(), 1u) << "the far end still rings";

  ASSERT_TRUE(ann.hang_up());
  EXPECT_TRUE(ringing(0)) << "the end removes the pending copy";
  EXPECT_FALSE(incoming->answer(&call));
  EXPECT_TRUE(dispatch.conferences.empty());
}

TEST_F(IncomingCalls, RejectEndsTheCallWithTheUsersReason)
{
  SimulatedCaller ann("ann@sim.zuna.test");
  ASSERT_TRUE(ann.call(kCallee));
  ASSERT_TRUE(ringing(1));
  Kez::Conference call(*incoming->pending().front());

  EXPECT_TRUE(incoming->reject(&call));
  // The local side is settled when reject returns, so nothing is pumped before these checks. The
  // far end hears of it only through the main loop, which is why its counter is waited for.
  EXPECT_EQ(pending(), 0u);
  ASSERT_EQ(ui.of("remove").size(), 1u);
  EXPECT_EQ(*ui.of("remove")[0], call);
  ASSERT_TRUE(pump_until([&] { return ann.rejects() == 1; }));
  // The rejection reaches the caller as "declined" (the local 12 as it goes over the wire).
  EXPECT_EQ(ann.reject_reason(), 13);
  EXPECT_FALSE(incoming->reject(&call));
  EXPECT_FALSE(incoming->answer(&call));
  EXPECT_TRUE(dispatch.conferences.empty());
}

// A saved contact is named as saved when it calls (its alert and call window read the call's
// contact) and when it is called by its address (the recent calls take the name the call has
// when it is made); a caller the list does not hold keeps the name its call gave.
TEST_F(IncomingCalls, ASavedPartyIsNamedAsSavedBothWays)
{
  MyContactsController contacts;
  contacts.set_back_end(new Kez::MyContactsStubBackend);
  // Saved with the "sip:" prefix, while the caller and the typed address below come without it.
  // The lookup has to treat both forms as one address.
  Kez::Contact saved("sip:bob@sim.zuna.test");
  saved.display_name.set("Bob Saved");
  contacts.add_contact(saved);
  incoming->set_saved_names(&contacts);
  app->set_saved_names(&contacts);
  // The controllers outlive the contact list of this case.
  struct Unset {
    IncomingConferenceController &incoming;
    AppController &app;
    // unset is declared after contacts and so is destroyed before it, also when an ASSERT leaves
    // the test early. By the time TearDown runs, neither controller points to the list that is
    // gone.
    ~Unset()
    {
      incoming.set_saved_names(nullptr);
      app.set_saved_names(nullptr);
    }
  } unset{*incoming, *app};

  const auto name_of = [](const Kez::Conference *c) {
    const Kez::Contact contact = Kez::Conference(*c).contact.get();
    return std::string(contact.display_name.get());
  };
  // bob's call gives a name other than the saved one, so "Bob Saved" can come only from the
  // contact list. ann is not in the list, and her own name has to come through unchanged.
  SimulatedCaller bob("bob@sim.zuna.test", "bob"), ann("ann@sim.zuna.test", "Ann Own");
  ASSERT_TRUE(bob.call(kCallee));
  ASSERT_TRUE(ringing(1));
  ASSERT_EQ(ui.of("show").size(), 1u);
  EXPECT_EQ(name_of(ui.of("show")[0]), "Bob Saved");
  EXPECT_EQ(caller_of(ui.of("show")[0]), "bob@sim.zuna.test") << "the address stays";
  ASSERT_TRUE(bob.hang_up());
  ASSERT_TRUE(ringing(0));
  ASSERT_TRUE(ann.call(kCallee));
  ASSERT_TRUE(ringing(1));
  EXPECT_EQ(name_of(incoming->pending().front()), "Ann Own");
  ASSERT_TRUE(ann.hang_up());
  ASSERT_TRUE(ringing(0));

  Kez::Contact typed("bob@sim.zuna.test");
  // The typed contact already has a display name, its own address. The saved name must replace it
  // and not merely fill an empty field.
  typed.display_name.set("bob@sim.zuna.test");
  app->call_contact(typed);
  ASSERT_EQ(dispatch.conferences.size(), 1u);
  EXPECT_EQ(name_of(dispatch.conferences[0].get()), "Bob Saved");
  std::unique_ptr<Kez::RecentCallsBackend> history(app->factory()->get_recent_calls());
  std::unique_ptr<Kez::RecentCalls> calls(history->get_cached_recent_calls());
  std::unique_ptr<Kez::PbContact> listed(calls->get_call_contact(0));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->display_name.get(), "Bob Saved");
}

// Null is refused without any call to the alert UI. The second half passes a valid conference that
// was created here and never became pending: answer accepts only calls that rang.
TEST_F(IncomingCalls, NoConferenceChangesNothing)
{
  EXPECT_FALSE(incoming->answer(nullptr));
  EXPECT_FALSE(incoming->reject(nullptr));
  incoming->dismiss(nullptr);
  EXPECT_TRUE(ui.calls.empty());
  Kez::Contact someone("sip:carol@sim.zuna.test");
  std::unique_ptr<Kez::Conference> outgoing(app->persona()->create_conference(&someone));
  ASSERT_TRUE(outgoing);
  EXPECT_FALSE(incoming->answer(outgoing.get())) << "a call that never rang here";
  EXPECT_TRUE(dispatch.conferences.empty());
}

// The two listener methods are called directly, in the place of the framework. The test keeps
// ownership of both conferences, and the frame's double is checked for an equal copy of the one
// and a count of the other.
TEST_F(IncomingCalls, ChatsAndInternallyMadeCallsGoStraightToTheFrame)
{
  Kez::Contact someone("sip:carol@sim.zuna.test");
  std::unique_ptr<Kez::Conference> made(app->persona()->create_conference(&someone));
  std::unique_ptr<Kez::ImConference> chat(app->persona()->create_im_conference(&someone));
  ASSERT_TRUE(made);
  ASSERT_TRUE(chat);
  incoming->on_internally_created_conference(made.get());
  incoming->on_incoming_im_conference(chat.get());
  ASSERT_EQ(dispatch.conferences.size(), 1u);
  EXPECT_EQ(*dispatch.conferences[0], *made);
  EXPECT_EQ(dispatch.chats, 1);
  EXPECT_TRUE(ui.calls.empty()) << "neither rings";
  EXPECT_EQ(pending(), 0u);
}

// ---- The sounds, and ringing as the alert factory decides it.

namespace
{
// The samples of one of the program's tones (the data chunk of its WAVE resource).
std::string tone_samples(int id)
{
  (void)Port::Sound::playing(); // registers the resources
  // The id becomes the file name within the program's resources, so 28673 is looked up as
  // 28673.wav. If it is missing, the failure is recorded here and an empty string returned, which
  // then fails the length check in the ring tone test.
  const std::string path = "/org/brasolin/zuna/sound/" + std::to_string(id) + ".wav";
  GError *error = nullptr;
  GBytes *bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    ADD_FAILURE() << path << ": " << (error ? error->message : "?");
    g_clear_error(&error);
    return {};
  }
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  // The bytes belong to the GBytes object, so they are copied before it is released.
  const std::string wave(data, size);
  g_bytes_unref(bytes);
  // Walks the chunks of a RIFF file, which start after the 12-byte header; each has a 4-byte name,
  // a 4-byte length and its content. With a 16-byte format chunk first, the next one is at 12 + 8
  // + 16 = 36 and its samples begin at 44. The condition leaves room for a whole chunk header, so
  // a cut-off file ends the loop.
  for (size_t at = 12; at + 8 <= wave.size();) {
    uint32_t length = 0;
    memcpy(&length, wave.data() + at + 4, 4);
    // The length is limited to the bytes that follow the chunk header, so a chunk that claims more
    // than the file holds gives what is there.
    if (wave.compare(at, 4, "data") == 0)
      return wave.substr(at + 8, std::min<size_t>(length, wave.size() - at - 8));
    // Chunks are padded to an even size and the length does not count the padding: one of 5 bytes
    // takes 8 + 5 + 1 = 14.
    at += 8 + length + (length & 1);
  }
  return {};
}

// Raw samples of what plays go to a file (rewritten by each new sound).
class SoundOutput
{
public:
  // The sink is chosen through an environment variable, so an instance must exist before the sound
  // is started. The variable holds for the whole process, so only one instance should be in use at
  // a time.
  SoundOutput()
  {
    // mkdtemp writes the real directory name over the six X, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/zuna-ring-XXXXXX";
    dir_ = mkdtemp(tmpl);
    file_ = dir_ / "out.raw";
    // Played at the clock's pace: a loop into a bare file sink would fill the disk.
    g_setenv("ZUNA_AUDIO_SINK", ("filesink sync=true location=" + file_.string()).c_str(),
             TRUE);
  }
  // The sound is stopped first so that nothing is writing to the file when its directory is
  // removed. The variable is then set back, or later sounds would be directed into a directory
  // that no longer exists.
  ~SoundOutput()
  {
    Port::Sound::stop();
    g_setenv("ZUNA_AUDIO_SINK", "fakesink", TRUE);
    fs::remove_all(dir_);
  }
  // The first bytes of what plays, once that many have been written.
  std::string first(size_t bytes)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      // On an error file_size returns the largest possible value, which would pass the comparison.
      // The check of ec after it keeps a file that does not exist yet from counting as long
      // enough.
      if (fs::file_size(file_, ec) >= bytes && !ec) {
        std::string head(bytes, '\0');
        std::ifstream(file_, std::ios::binary).read(head.data(), std::streamsize(bytes));
        return head;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    // After 30 seconds the result is a text that cannot be mistaken for samples and says how far
    // the output got.
    return "<only " + std::to_string(fs::file_size(file_, ec)) + " bytes>";
  }

private:
  fs::path dir_, file_;
};
} // namespace

// An index without a tone of its own falls back: 3 and -1 both give 28673, while 1 and 2 give
// 28674 and 28675. Each round has its own SoundOutput, so no bytes of the round before can be
// compared.
TEST(SoundController, RingToneIndexPicksItsTone)
{
  const std::pair<int, int> cases[] = {{3, 28673}, {-1, 28673}, {1, 28674}, {2, 28675}};
  WinMMAudioController sounds;
  for (const auto &[index, resource] : cases) {
    const std::string want = tone_samples(resource).substr(0, 4000);
    ASSERT_EQ(want.size(), 4000u) << resource;
    SoundOutput out;
    sounds.play_ringtone(index);
    // Comparing inside EXPECT_TRUE makes a mismatch print the index and the resource id instead of
    // thousands of raw bytes.
    EXPECT_TRUE(out.first(want.size()) == want) << "index " << index << " plays " << resource;
    sounds.stop();
    EXPECT_FALSE(Port::Sound::playing());
  }
}

TEST(SoundController, RingbackReplacesTheRingTone)
{
  WinMMAudioController sounds;
  const std::string ring = tone_samples(28673).substr(0, 4000);
  const std::string ringback = tone_samples(28676).substr(0, 4000);
  // If both tones began with the same bytes, the comparison below could not tell the ringback from
  // the ring tone, so that is ruled out first.
  ASSERT_NE(ring, ringback);
  {
    SoundOutput out;
    sounds.play_ringtone(0);
    ASSERT_TRUE(out.first(ring.size()) == ring);
  }
  SoundOutput out;
  sounds.play_ringback();
  EXPECT_TRUE(out.first(ringback.size()) == ringback) << "one sound at a time";
  EXPECT_TRUE(Port::Sound::playing());
  sounds.stop();
  EXPECT_FALSE(Port::Sound::playing());
  sounds.beep(0); // the desktop's beep: nothing to check but that it returns
}

namespace
{
// Serves as both the reading and the writing side, which is why the fixture passes it to the
// factory twice. The fields are public so that a test can change a setting between two calls.
class Notifications : public Settings::INotificationsRead, public Settings::INotificationsWrite
{
public:
  int tone = 2;
  bool when_busy = true, when_in_call = true;
  int ringtone() override { return tone; }
  bool notifications_when_busy() override { return when_busy; }
  bool notifications_when_in_call() override { return when_in_call; }
  bool tray_notifications() override { return true; }
  bool hide_min_notification() override { return true; }
  bool hide_min_in_call_notification() override { return true; }
  void set_hide_min_notification() override {}
  void set_hide_min_in_call_notification() override {}
};

class Tray : public ITrayIconUI
{
public:
  std::vector<std::string> titles;
  void set_icon(int) override {}
  void set_tooltip(const Glib::ustring &) override {}
  void set_menu(int, int) override {}
  bool show_balloon(const Glib::ustring &, const Glib::ustring &title, unsigned,
                    unsigned) override
  {
    titles.push_back(title.raw());
    return true;
  }
};

// Alerts are shown at once and closed as the frame closes them.
class DialogHost : public GUI::IAsyncDialogFactory
{
public:
  void show_dialog_later(GUI::IModelessDialogUI *, bool, bool) override {}
  void show_alert_later(GUI::IModelessDialogUI *, bool) override {}
  void call_later(GUI::IModelessDialogUI *dialog) override
  {
    // The close is left to the idle queue of the main loop. It runs after the code that asked for
    // it has returned, and only while the loop is being run.
    Glib::signal_idle().connect_once([dialog] { dialog->close(); });
  }
};

// The real sounds, with a record of what was asked of them.
class Sounds : public IAudioControl
{
public:
  // These count requests and not audible results: a ring is counted even when the sound output
  // cannot be opened. Port::Sound::playing() tells whether something plays.
  int rings = 0, stops = 0, last_index = -1;
  void play_ringtone(int index) override
  {
    ++rings;
    last_index = index;
    real.play_ringtone(index);
  }
  void stop() override
  {
    ++stops;
    real.stop();
  }
  void play_ringback() override { real.play_ringback(); }
  void beep(int type) override { real.beep(type); }
  WinMMAudioController real;
};

class AlertedCalls : public IncomingCalls
{
protected:
  // The sink is set before any alert can ring, so no audio device is needed. The base SetUp has to
  // come before the factory, which is built on its incoming controller. set_ui then replaces the
  // recording UI, so ui.calls stays empty in these tests.
  void SetUp() override
  {
    g_setenv("ZUNA_AUDIO_SINK", "fakesink", TRUE);
    IncomingCalls::SetUp();
    factory = std::make_unique<GUI::NotificationFactory>(incoming.get(), &sounds, &settings,
                                                         &settings, nullptr);
    factory->set_dialog_host(&host);
    factory->set_tray(&tray);
    incoming->set_ui(factory.get());
  }
  // The incoming controller uses the factory as its UI, so the base part goes first and the
  // factory after it. What plays is shared by the whole process, so it is stopped here to keep a
  // tone out of the next test.
  void TearDown() override
  {
    IncomingCalls::TearDown();
    factory.reset();
    pump();
    Port::Sound::stop();
  }
  size_t alerts() { return factory->alerts().size(); }

  Notifications settings;
  Tray tray;
  DialogHost host;
  Sounds sounds;
  std::unique_ptr<GUI::NotificationFactory> factory;
};

} // namespace

// With status 3 the busy setting decides, with 4 the in-call setting, and with -1 the alert rings
// although both are off.
TEST_F(AlertedCalls, OwnPresenceAndSettingsDecideWhetherTheAlertRings)
{
  struct Case {
    int status;
    bool when_busy, when_in_call, rings;
  };
  const Case cases[] = {
      {3, false, true, false}, // busy, notifications when busy off: silent
      {3, true, true, true},
      {4, true, true, true}, // in a call, the default: rings
      {4, true, false, false},
      {-1, false, false, true}, // no own presence known yet
  };
  SimulatedCaller ann("ann@sim.zuna.test");
  for (const Case &c : cases) {
    factory->set_own_presence_status_for_test(c.status);
    settings.when_busy = c.when_busy;
    settings.when_in_call = c.when_in_call;
    // The counter runs on through all cases, so each case looks only at the increase. After the
    // five cases in turn it stands at 0, 1, 2, 2 and 3.
    const int rings = sounds.rings;
    ASSERT_TRUE(ann.call(kCallee));
    ASSERT_TRUE(ringing(1)) << c.status;
    EXPECT_EQ(alerts(), 1u) << "the alert opens either way; status " << c.status;
    EXPECT_EQ(sounds.rings - rings, c.rings ? 1 : 0) << c.status;
    // A silent case leaves the index of an earlier ring in place, so the index is compared only
    // when this call rang.
    if (c.rings) {
      EXPECT_EQ(sounds.last_index, settings.tone);
    }
    EXPECT_EQ(Port::Sound::playing(), c.rings) << c.status;

    ASSERT_TRUE(ann.hang_up());
    ASSERT_TRUE(ringing(0));
    EXPECT_EQ(alerts(), 0u) << c.status;
    EXPECT_FALSE(Port::Sound::playing()) << c.status;
  }
}

// One tone serves all open alerts: the first starts it and the last one going stops it. The
// counters therefore show one ring for two calls, no stop after the first answer, and one stop at
// the end.
TEST_F(AlertedCalls, ASecondCallDoesNotRestartTheToneAndAnsweringStopsIt)
{
  SimulatedCaller ann("ann@sim.zuna.test"), bob("bob@sim.zuna.test");
  ASSERT_TRUE(ann.call(kCallee));
  ASSERT_TRUE(ringing(1));
  ASSERT_TRUE(bob.call(kCallee));
  ASSERT_TRUE(ringing(2));
  EXPECT_EQ(alerts(), 2u);
  EXPECT_EQ(sounds.rings, 1);

  Kez::Conference first(*incoming->pending().front());
  EXPECT_TRUE(incoming->answer(&first));
  EXPECT_EQ(alerts(), 1u);
  EXPECT_EQ(sounds.stops, 0) << "the other call still rings";
  EXPECT_TRUE(Port::Sound::playing());
  // The framework may decline the other call now; else its caller gives up. The last alert
  // going stops the tone.
  if (!pump_until([&] { return pending() == 0; }, 5)) {
    ASSERT_TRUE(bob.hang_up());
  }
  ASSERT_TRUE(ringing(0));
  EXPECT_EQ(alerts(), 0u);
  EXPECT_EQ(sounds.stops, 1);
  EXPECT_FALSE(Port::Sound::playing());
  EXPECT_TRUE(pump_until([&] { return ann.confirms() == 1; }));
}

TEST_F(AlertedCalls, AMissingSoundOutputNeverStopsTheCall)
{
  // Set after SetUp, which chose the fake sink, and before the call, because the sink is looked up
  // when the tone starts. The ring is still requested and counted, but nothing plays, and alert
  // and answer must work all the same.
  g_setenv("ZUNA_AUDIO_SINK", "no-such-sound-output", TRUE);
  SimulatedCaller ann("ann@sim.zuna.test");
  ASSERT_TRUE(ann.call(kCallee));
  ASSERT_TRUE(ringing(1));
  EXPECT_EQ(alerts(), 1u);
  EXPECT_EQ(sounds.rings, 1);
  EXPECT_FALSE(Port::Sound::playing());
  Kez::Conference call(*incoming->pending().front());
  EXPECT_TRUE(incoming->answer(&call));
  EXPECT_EQ(alerts(), 0u);
  EXPECT_TRUE(pump_until([&] { return ann.confirms() == 1; }));
  g_setenv("ZUNA_AUDIO_SINK", "fakesink", TRUE);
}
