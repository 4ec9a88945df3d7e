// Personas on the simulated back end transferring, resuming, joining and presenting: the call
// model's mid-call operations end to end, with the far ends' view checked too.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kezcallparty.h"
#include "kezconferencemanager.h"
#include "kezconfig.h"
#include "kezconfiguration.h"
#include "kezcontact.h"
#include "kezjoinlistener.h"
#include "kezpersonafakes.h"
#include "kezprovdata.h"
#include "kezstubconferencingserver.h"
#include "kezstubtestvalues.h"

using kezcalls::Answer;
using kezcalls::Party;

namespace
{

// Runs once before the first test and makes one short call between two throwaway personas. Threads
// that the libraries start on first use and then keep are thus already running when a fixture
// takes its thread count; otherwise the first test would see them as left behind.
class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    kez_persona_startup();
    kezcalls::show_logs_when_asked();
    // One call first: GStreamer and GLib keep some threads for the whole process.
    Party a("warm-a"), b("warm-b");
    // The warm-up asserts nothing: if a sign-in fails the call is skipped, and the results of both
    // waits are ignored. A broken back end therefore shows up in the tests themselves, not here.
    if (a.sign_in() && b.sign_in()) {
      KezConference *c = a.call(b.user);
      a.events.wait("started", 10);
      kez_conference_stop(c);
      a.events.wait("ended", 10);
      g_object_unref(c);
    }
  }
};
// Registration has to happen before the tests are run, so it sits in the initialiser of a
// namespace variable. GoogleTest owns the environment from then on and deletes it; the pointer
// must not be deleted here.
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Polls because threads finish some time after the objects that used them are released: 300 rounds
// of 50 ms give about 15 s, then one last reading decides. A count below the baseline passes too.
bool threads_back_to(int count)
{
  for (int i = 0; i < 300; i++) {
    if (kezfake::thread_count() <= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return kezfake::thread_count() <= count;
}

// Checks every 10 ms, so the default of 15 s means up to 1500 checks plus a final one. Time spent
// inside the condition comes on top. The condition is called again after each false result, so any
// side effect in it must bear repeating.
template <typename F> bool eventually(F done, double seconds = 15)
{
  for (int i = 0; i < seconds * 100; i++) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Position of the first line that contains the needle, or -1 when there is none. Callers comparing
// two positions must rule out -1 first, as it sorts before every real index.
int index_of(const std::vector<std::string> &lines, const std::string &needle)
{
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(needle) != std::string::npos)
      return (int)i;
  return -1;
}

// A bare user name gets the simulated proxy's domain appended; one that already holds an '@' is
// used unchanged. The caller owns the contact returned and has to release it.
KezContact *contact_for(const std::string &user)
{
  const std::string uri =
      user.find('@') == std::string::npos ? user + "@" KEZ_STUB_TEST_PROXY_DOMAIN : user;
  return kez_contact_new(uri.c_str());
}

// Both property reads hand over something to release: a reference to the contact and a newly
// allocated string. A call without a contact, or a contact without a URI, gives an empty string.
std::string uri_of(KezConference *conference)
{
  KezContact *contact = NULL;
  g_object_get(conference, "contact", &contact, NULL);
  gchar *uri = NULL;
  if (contact)
    g_object_get(contact, "uri", &uri, NULL);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_clear_object(&contact);
  return out;
}

// The party's call to @uri (new reference), or NULL.
KezConference *call_to(Party &p, const std::string &uri)
{
  KezConferenceList *list = kez_conference_manager_get_conference_list(p.manager);
  KezConference *found = NULL;
  // Each entry fetched carries a reference. The loop drops it for calls that don't match and stops
  // at the first match, whose reference passes to the caller. The URIs must be equal as text.
  for (gint i = 0; i < kez_conference_list_size(list) && !found; i++) {
    KezConference *c = kez_conference_list_get_at(list, i);
    if (uri_of(c) == uri)
      found = c;
    else
      g_object_unref(c);
  }
  g_object_unref(list);
  return found;
}

// ---- join listener that records into a party's events ----

struct JoinRecorder {
  // Has to stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent type, and the class struct below follows the same rule.
  KezJoinListener parent;
};
struct JoinRecorderClass {
  KezJoinListenerClass parent;
};

// Turns a listener callback into a line such as "join mcu-problem" among the party's events, which
// is what the join tests wait for. A listener with no party attached records nothing.
void join_record(KezJoinListener *l, const char *what)
{
  auto *p = static_cast<Party *>(g_object_get_data(G_OBJECT(l), "kezcalls-party"));
  if (p)
    p->events.add(std::string("join ") + what);
}

// Registers the listener type on first use. The once-guard lets several threads ask at the same
// time while one registers; the static must start at zero, which marks the type as not yet
// registered.
GType join_recorder_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(JoinRecorderClass);
    info.instance_size = sizeof(JoinRecorder);
    // Points the five notifications at join_record. The lambdas capture nothing, so they convert
    // to the plain function pointers the class struct holds; the party is found through the
    // instance instead.
    info.class_init = [](gpointer klass, gpointer) {
      auto *k = static_cast<KezJoinListenerClass *>(klass);
      k->notify_hold_problem = [](KezJoinListener *l) { join_record(l, "hold-problem"); };
      k->notify_problem_calling_mcu = [](KezJoinListener *l) { join_record(l, "mcu-problem"); };
      k->notify_problem_referring_to_mcu = [](KezJoinListener *l) {
        join_record(l, "refer-problem");
      };
      k->notify_join_successful = [](KezJoinListener *l) { join_record(l, "successful"); };
      k->notify_join_additional_successful = [](KezJoinListener *l) {
        join_record(l, "additional-successful");
      };
    };
    g_once_init_leave(&type, g_type_register_static(KEZ_TYPE_JOIN_LISTENER, "KezCallsJoinRecorder",
                                                    &info, GTypeFlags(0)));
  }
  return type;
}

// Owns what a test creates: parties, call references, listeners and the optional conferencing
// server. Tests can stop at a failed ASSERT at any point, since TearDown still releases whatever
// has been handed to the fixture.
class Personas : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Persona names restart at A for each test, so the expected lines can name "A1" or
    // "B_incoming" literally. Without this, the warm-up and earlier tests would shift the letters.
    kez_persona_reset_debug_name_count();
    // The baseline must be read before any party exists, or that party's own threads would count
    // as normal.
    threads_ = kezfake::thread_count();
  }
  void TearDown() override
  {
    // The event lists go away with the parties, so a failed test prints them before anything is
    // released.
    for (auto &p : parties_)
      if (HasFailure())
        printf("%s: %s\n", p->user.c_str(), testing::PrintToString(p->events.lines()).c_str());
    // Calls and listeners go before the parties, because a listener holds a bare pointer to its
    // party. The thread count is compared last, when parties and server have been released too.
    for (KezConference *c : calls_)
      g_object_unref(c);
    calls_.clear();
    for (GObject *o : objects_)
      g_object_unref(o);
    objects_.clear();
    parties_.clear();
    if (server_)
      g_object_unref(server_);
    EXPECT_TRUE(threads_back_to(threads_))
        << kezfake::thread_count() << " > " << threads_ << ": " << kezfake::thread_names();
  }

  // Creation order decides the persona's letter: the first party of a test is A, the second B. The
  // reference stays valid when more parties are added, since the vector moves the owning pointers
  // and not the parties. A failed sign-in is recorded but doesn't stop the test.
  Party &party(const std::string &user, Answer answer = Answer::Auto)
  {
    parties_.push_back(std::make_unique<Party>(user, answer));
    EXPECT_TRUE(parties_.back()->sign_in());
    return *parties_.back();
  }
  // @from calls @to and both see the call up; the caller's call, kept by the fixture.
  KezConference *connect(Party &from, Party &to)
  {
    KezConference *c = from.call(to.user);
    calls_.push_back(c);
    const std::string name = Party::name_of(c);
    // A loaded machine may take a while to start the media.
    EXPECT_TRUE(from.events.wait(name + " send-media-started", 40));
    // Both waits look at the caller's side. A test that goes on to use the callee's call first
    // waits for its own event, such as "B_incoming started".
    EXPECT_TRUE(
        eventually([&] { return kez_conference_get_state(c) == KEZ_CONFERENCE_CONNECTED; }));
    return c;
  }
  // The list of incoming calls comes with a reference to each; all but the newest are dropped at
  // once and the newest is left to the fixture. With no incoming call the result is NULL, so wait
  // for the call's event beforehand.
  KezConference *last_incoming(Party &p)
  {
    std::vector<KezConference *> in = p.incoming();
    KezConference *last = in.empty() ? NULL : in.back();
    for (KezConference *c : in)
      if (c != last)
        g_object_unref(c);
    if (last)
      calls_.push_back(last);
    return last;
  }
  // The listener is built on the dispatcher of the party's own manager. The fixture keeps the
  // reference, so the pointer returned is borrowed and must not be released by the test. Several
  // listeners for one party write to the same event list.
  KezJoinListener *join_listener(Party &p)
  {
    KezDispatcher *dispatcher = NULL;
    g_object_get(p.manager, "dispatcher", &dispatcher, NULL);
    GObject *l = G_OBJECT(g_object_new(join_recorder_get_type(), "dispatcher", dispatcher, NULL));
    g_clear_object(&dispatcher);
    g_object_set_data(l, "kezcalls-party", &p);
    objects_.push_back(l);
    return KEZ_JOIN_LISTENER(l);
  }
  // The simulated conferencing server, and @p's provisioned multi-way address pointing at it.
  void use_conferencing_server(Party &p)
  {
    // Created on first use and shared by later calls within the same test.
    if (!server_)
      server_ = kez_stub_conferencing_server_new();
    KezConfig *config = NULL;
    g_object_get(p.manager, "config", &config, NULL);
    // A failed ASSERT leaves this helper but not the test that called it; the test then goes on
    // without an address.
    ASSERT_NE(nullptr, config);
    KezProvData *prov = NULL;
    g_object_get(config, "prov-data", &prov, NULL);
    KezConfiguration *configuration = NULL;
    g_object_get(prov, "configuration", &configuration, NULL);
    // Must be set before the join starts. JoinWithoutMultiwayAddressIsRefused leaves this step out
    // and gets "join mcu-problem".
    g_object_set(configuration, "multi-way-conference", KEZ_STUB_TEST_CONFERENCING_ADDRESS, NULL);
    g_object_unref(configuration);
    g_object_unref(prov);
    g_object_unref(config);
  }

  std::vector<std::unique_ptr<Party>> parties_;
  std::vector<KezConference *> calls_;
  std::vector<GObject *> objects_;
  KezStubConferencingServer *server_ = nullptr;
  int threads_ = 0;
};

// ---- transfer ----

TEST_F(Personas, TransferToAThirdParty)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c");
  KezConference *ac = connect(a, b);
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  KezConference *bc = last_incoming(b);
  // Four settings are changed on B's call before the transfer, so that finding them on the new
  // call shows they were carried over.
  kez_conference_mute_microphone(bc, TRUE);
  kez_conference_mute_camera(bc, TRUE);
  kez_conference_mute_speaker(bc, TRUE);
  kez_conference_set_speaker_level(bc, 33);
  KezContact *target = contact_for(c.user);
  KezPromise *promise = kez_conference_outgoing_refer_promise(ac, target);
  g_object_unref(target);
  ASSERT_NE(nullptr, promise);
  EXPECT_TRUE(kez_promise_wait(promise));
  g_object_unref(promise);
  EXPECT_TRUE(a.events.wait("A1 refer-status 1"));
  EXPECT_TRUE(a.events.wait("A1 ended 1"));
  // B's manager made the new call to C with B's four settings, and B and C are connected.
  EXPECT_TRUE(b.events.wait("B_incoming incoming-transfer"));
  KezConference *fresh = NULL;
  // The lambda stores the call it finds, and polling ends at the first hit, so exactly one new
  // reference is taken and given to the fixture.
  ASSERT_TRUE(eventually([&] { return (fresh = call_to(b, c.uri)) != NULL; }));
  calls_.push_back(fresh);
  gint level = 0;
  gboolean mic = FALSE, camera = FALSE, speaker = FALSE;
  g_object_get(fresh, "speaker-volume-level", &level, "mic-mute", &mic, "camera-mute", &camera,
               "speaker-mute", &speaker, NULL);
  EXPECT_EQ(33, level);
  EXPECT_TRUE(mic);
  EXPECT_TRUE(camera);
  EXPECT_TRUE(speaker);
  EXPECT_TRUE(c.events.wait("C_incoming started"));
  EXPECT_TRUE(
      eventually([&] { return kez_conference_get_state(fresh) == KEZ_CONFERENCE_CONNECTED; }));
  // The transferred call ended on B's side too.
  EXPECT_TRUE(b.events.wait("B_incoming ended"));
}

TEST_F(Personas, TransferRefusedKeepsTheCall)
{
  Party &a = party("sim-a"), &b = party("sim-b");
  KezConference *ac = connect(a, b);
  // Nobody is registered under the target: the far end refuses the transfer.
  KezContact *target = contact_for("nobody-here");
  KezPromise *promise = kez_conference_outgoing_refer_promise(ac, target);
  g_object_unref(target);
  ASSERT_NE(nullptr, promise);
  EXPECT_FALSE(kez_promise_wait(promise));
  g_object_unref(promise);
  // An event that should not come can't be waited for. The pause gives a wrongly ended call time
  // to show up before the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(ac));
  EXPECT_TRUE(a.events.matching("A1 ended").empty());
  EXPECT_TRUE(b.events.matching("ended").empty());
}

TEST_F(Personas, TransferWithoutAnswerTimesOutAndEndsTheCall)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c", Answer::Never);
  KezConference *ac = connect(a, b);
  // Set before the transfer starts, to keep the wait short.
  g_object_set(ac, "refer-timeout-milliseconds", 1500, NULL);
  KezContact *target = contact_for(c.user);
  // C never answers B's new call, so no report of the transfer comes back: once the wait is
  // over the transfer counts as done and A's call ends.
  const auto start = std::chrono::steady_clock::now();
  KezPromise *promise = kez_conference_outgoing_refer_promise(ac, target);
  ASSERT_NE(nullptr, promise);
  EXPECT_TRUE(kez_promise_wait(promise));
  // The promise succeeds with the very contact that was passed in, compared by pointer, so the
  // test holds its reference until after this check.
  EXPECT_EQ(target, kez_promise_get_success(promise));
  g_object_unref(promise);
  g_object_unref(target);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound leaves 0.1 s of slack under the 1.5 s timeout. There is no upper bound, so a
  // slow machine doesn't fail the test.
  EXPECT_GE(waited, 1.4);
  EXPECT_TRUE(c.events.wait("incoming C_incoming"));
  EXPECT_TRUE(a.events.wait("A1 ended 1"));
}

// ---- resume ----

TEST_F(Personas, ResumeOfAHeldCallHoldsTheActiveOneFirst)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c");
  KezConference *first = connect(a, b);
  // The second call holds the first.
  KezConference *second = connect(a, c);
  // The hold must have gone through before the resume is asked for: a call that isn't held yields
  // no promise, as the last check of this test shows.
  ASSERT_TRUE(b.events.wait("B_incoming incoming-hold"));
  KezPromise *promise = kez_conference_outgoing_resume_promise(first);
  ASSERT_NE(nullptr, promise);
  EXPECT_TRUE(kez_promise_wait(promise));
  g_object_unref(promise);
  EXPECT_TRUE(a.events.wait("A1 outgoing-resume"));
  EXPECT_TRUE(b.events.wait("B_incoming incoming-resume"));
  EXPECT_TRUE(c.events.wait("C_incoming incoming-hold"));
  auto lines = a.events.lines();
  const int hold = index_of(lines, "A2 outgoing-hold"),
            resume = index_of(lines, "A1 outgoing-resume");
  // Needed beside the order check: a missing hold gives -1, which would pass as "before" a resume
  // at index 7, for example.
  EXPECT_GE(hold, 0);
  EXPECT_LT(hold, resume) << testing::PrintToString(lines);
  // Being held doesn't change a call's state; it still reads as connected.
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(second));
  // A call that is not held has nothing to resume.
  EXPECT_EQ(nullptr, kez_conference_outgoing_resume_promise(first));
}

// ---- join ----

TEST_F(Personas, JoinTwoCallsIntoANewMultiwayCall)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c");
  use_conferencing_server(a);
  KezConference *ab = connect(a, b);
  KezConference *ac = connect(a, c);
  kez_conference_join(ac, join_listener(a));
  ASSERT_TRUE(a.events.wait("join successful", 40));
  EXPECT_TRUE(a.events.matching("join additional").empty());
  // Covers the hold, mcu and refer problem lines of the recorder in one check.
  EXPECT_TRUE(a.events.matching("problem").empty());
  EXPECT_TRUE(a.events.wait("A1 ended"));
  EXPECT_TRUE(a.events.wait("A2 ended"));
  KezConference *mcu = call_to(a, KEZ_STUB_TEST_CONFERENCING_ADDRESS);
  ASSERT_NE(nullptr, mcu);
  calls_.push_back(mcu);
  EXPECT_TRUE(kez_conference_has_mcu_as_focus(mcu));
  KezContact *contact = NULL;
  g_object_get(mcu, "contact", &contact, NULL);
  gchar *name = NULL;
  g_object_get(contact, "display-name", &name, NULL);
  EXPECT_STREQ("Multi Participant", name);
  g_free(name);
  g_object_unref(contact);
  // Three clients are A's own call plus B and C, who were transferred there. Their arrival isn't
  // tied to an event on A's side, so the count is polled.
  EXPECT_TRUE(eventually([&] { return kez_stub_conferencing_server_count_clients(server_) == 3; }))
      << kez_stub_conferencing_server_count_clients(server_);
  (void)ab;
}

TEST_F(Personas, JoinIntoAnExistingMultiwayCall)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c");
  use_conferencing_server(a);
  connect(a, b);
  KezConference *first = calls_.back();
  kez_conference_join(first, join_listener(a));
  ASSERT_TRUE(a.events.wait("join successful", 40));
  // A new call holds the multi-way call; the second join transfers it in.
  KezConference *ac = connect(a, c);
  kez_conference_join(ac, join_listener(a));
  ASSERT_TRUE(a.events.wait("join additional-successful", 40));
  EXPECT_TRUE(a.events.matching("problem").empty());
  // The first join brought in A and B, the second adds C, which makes three.
  EXPECT_TRUE(eventually([&] { return kez_stub_conferencing_server_count_clients(server_) == 3; }))
      << kez_stub_conferencing_server_count_clients(server_);
}

TEST_F(Personas, JoinStopsARingingCall)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c", Answer::Never);
  use_conferencing_server(a);
  connect(a, b);
  KezConference *ringing = a.call(c.user);
  calls_.push_back(ringing);
  // Makes sure the call is really ringing at C before the join begins.
  ASSERT_TRUE(c.events.wait("incoming C_incoming"));
  kez_conference_join(ringing, join_listener(a));
  ASSERT_TRUE(a.events.wait("join successful", 40));
  EXPECT_TRUE(a.events.wait("A2 ended 1"));
  EXPECT_TRUE(c.events.wait("C_incoming ended"));
  EXPECT_TRUE(a.events.wait("A1 ended"));
}

TEST_F(Personas, JoinStopsAtTheFirstFailedTransfer)
{
  Party &a = party("sim-a"), &b = party("sim-b"), &c = party("sim-c");
  use_conferencing_server(a);
  KezConference *ab = connect(a, b);
  KezConference *ac = connect(a, c);
  // B's side refuses the first transfer as soon as it is sent.
  KezCallAgent *agent = NULL;
  g_object_get(ab, "call-agent", &agent, NULL);
  ASSERT_NE(nullptr, agent);
  const gint ab_id = kez_conference_get_conference_id(ab);
  // Answers the confirmation of the transfer with a rejection for the same call. The id travels
  // inside the data pointer, so there is nothing to free, and comparing it leaves transfers of
  // other calls alone. The unary plus turns the lambda into the function pointer that the cast
  // needs.
  gulong refuse = g_signal_connect(agent, "refer-confirmed",
                                   G_CALLBACK(+[](KezCallAgent *agent, gint id, gpointer data) {
                                     if (id == GPOINTER_TO_INT(data))
                                       g_signal_emit_by_name(agent, "refer-rejected", id);
                                   }),
                                   GINT_TO_POINTER(ab_id));
  kez_conference_join(ac, join_listener(a));
  ASSERT_TRUE(a.events.wait("join refer-problem", 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(a.events.matching("join successful").empty());
  EXPECT_TRUE(a.events.matching("join additional").empty());
  // C was never asked to move, and the call that was active before the join is resumed.
  EXPECT_TRUE(c.events.matching("incoming-transfer").empty());
  EXPECT_TRUE(c.events.wait("C_incoming incoming-resume"));
  EXPECT_TRUE(a.events.matching("A2 ended").empty());
  // Disconnected while the test still holds its reference, so the agent is sure to exist.
  g_signal_handler_disconnect(agent, refuse);
  g_object_unref(agent);
}

TEST_F(Personas, JoinWithoutMultiwayAddressIsRefused)
{
  Party &a = party("sim-a"), &b = party("sim-b");
  KezConference *ab = connect(a, b);
  // Nothing provisioned: the join is refused and the call left as it is.
  kez_conference_join(ab, join_listener(a));
  EXPECT_TRUE(a.events.wait("join mcu-problem"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(a.events.matching("A1 outgoing-hold").empty());
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(ab));
}

// ---- presentation ----

TEST_F(Personas, PresentationRequestGrantAndRelease)
{
  Party &a = party("sim-a"), &b = party("sim-b");
  KezConference *ac = connect(a, b);
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  KezConference *bc = last_incoming(b);
  kez_conference_start_presentation(ac, 77);
  ASSERT_TRUE(a.events.wait("A1 presentation-started"));
  // B learns of the presentation separately from A's event, so its side is polled, here and after
  // the stop.
  EXPECT_TRUE(eventually([&] { return kez_conference_is_presentation_receiving(bc) != FALSE; }));
  kez_conference_stop_presentation(ac);
  EXPECT_TRUE(a.events.wait("A1 presentation-stopped"));
  EXPECT_TRUE(eventually([&] { return kez_conference_is_presentation_receiving(bc) == FALSE; }));
}

TEST_F(Personas, PresentationDenied)
{
  Party &a = party("sim-a"), &b = party("sim-b");
  KezConference *ac = connect(a, b);
  KezFloorManager *floor = NULL;
  g_object_get(ac, "floor-manager", &floor, NULL);
  ASSERT_NE(nullptr, floor);
  // Has to precede the request, which is then answered with a denial.
  g_object_set(floor, "allow-floor-grant", FALSE, NULL);
  g_object_unref(floor);
  kez_conference_start_presentation(ac, 77);
  EXPECT_TRUE(a.events.wait("A1 presentation-denied"));
  EXPECT_FALSE(kez_conference_is_presentation_sending(ac));
}

// ---- far-end camera control ----

TEST_F(Personas, FarEndCameraControlIsEnabledByTheFarEndsCapabilities)
{
  Party &a = party("sim-a");
  // party() has no camera argument, so B is built by hand. Adding it to the fixture's list keeps
  // the usual clean-up, and its sign-in needs a check of its own.
  parties_.push_back(std::make_unique<Party>("sim-b", Answer::Auto, kezcalls::Camera::Announced));
  Party &b = *parties_.back();
  ASSERT_TRUE(b.sign_in());
  KezConference *ac = connect(a, b);
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  KezConference *bc = last_incoming(b);
  // B's camera capabilities travel in its H.224 stream to A's service, which tells A's call.
  ASSERT_TRUE(a.events.wait("A1 fecc-enable 1", 30));
  EXPECT_TRUE(kez_conference_fecc_enabled(ac));
  // Every action and its stop go out while the call runs.
  for (gint action = 0; action < 6; action++) {
    kez_conference_fecc_start(ac, action);
    kez_conference_fecc_stop(ac);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(KEZ_CONFERENCE_CONNECTED, kez_conference_get_state(ac));
  // A announces no camera of its own, so B is never offered control.
  EXPECT_TRUE(b.events.matching("fecc-enable").empty());
  kez_conference_stop(ac);
  EXPECT_TRUE(a.events.wait("A1 ended 1"));
  EXPECT_TRUE(b.events.wait("B_incoming ended"));
  // Announcements still on their way when the call ended are not reported after its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto lines = a.events.lines();
  // The end must still be the last line after the pause; a late announcement would have been added
  // behind it.
  EXPECT_EQ("A1 ended 1", lines.back()) << testing::PrintToString(lines);
  (void)bc;
}

} // namespace
