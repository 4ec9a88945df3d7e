// The contacts, presence and recent-calls controllers over the simulated back end's in-memory
// stores, and over a presence back end that answers later or inside its publish call.
#include "directory_controllers.h"
#include "signin_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Rux;
using namespace SigninTest;

namespace
{
// Initialised before main runs, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object and deletes it, so nothing here may free it.
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new Framework);

// ---- my contacts ----

class ContactsWindow : public IMyContactsUI
{
public:
  std::vector<int> shown; // the number of contacts of each list it was given
  int updates = 0;
  void request_update() override { ++updates; }
  void set_contacts(const Kez::PbContactGroup &group) override
  {
    // Only the size is recorded, one entry for each delivery, so a test can check both how often
    // the window was told and how long the list was each time.
    shown.push_back(Kez::PbContactGroup(group).get_contacts_size());
  }
};

// The id doubles as the display name, so a test can recognise the contact it found by name. The
// addresses keep the order given, which matters because lookups by address compare the first one
// alone.
Kez::PbContact contact_with(const std::string &id, const std::vector<std::string> &addresses)
{
  Kez::PbContact contact;
  contact.id.set(id);
  contact.display_name.set(id);
  for (const std::string &a : addresses) {
    Kez::ContactMethod method;
    method.uri.set(a);
    contact.add_contact_method(&method);
  }
  return contact;
}

// The window is declared before the controller that holds its address, so it is built first and
// destroyed last. The store pointer is good only while the store is attached: a test that detaches
// it must take its own handle beforehand.
class MyContactsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    store = new Kez::MyContactsStubBackend;
    // Attaching already delivers the empty list, so window.shown starts as {0} in each test of
    // this fixture, and later sizes are appended after that entry.
    controller.set_back_end(store);
  }
  ContactsWindow window;
  MyContactsController controller{&window};
  Kez::MyContactsStubBackend *store = nullptr; // owned by the controller
};

TEST_F(MyContactsTest, TheFirstListIsShownAndTurnsPresenceOn)
{
  EXPECT_EQ(window.shown, std::vector<int>{0});
  EXPECT_TRUE(store->is_presence_enabled());
}

TEST_F(MyContactsTest, AddedContactsAreShownAndFoundByIdAndFirstAddressOnly)
{
  Kez::Contact bob("sip:bob@example.test");
  bob.display_name.set("Bob");
  controller.add_contact(bob);
  Kez::PbContact ann = contact_with("ann", {"sip:ann@example.test", "sip:ann@other.test"});
  // Added to the store directly, past the controller, to show that the window hears of changes
  // from either side: 0 on attaching, 1 after Bob, 2 after Ann.
  store->add_contact(&ann);
  EXPECT_EQ(window.shown, (std::vector<int>{0, 1, 2}));

  // The rows without a result pin the limits of the lookup: a second address is not searched, the
  // user part is compared with its case, and an empty address finds nothing.
  struct Case {
    const char *address;
    const char *found; // display name, or "" for none
  } cases[] = {{"sip:bob@example.test", "Bob"},
               {"sip:ann@example.test", "ann"},
               {"sip:ann@other.test", ""},
               {"sip:BOB@example.test", ""},
               {"", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    // Lookups hand over an object the caller must delete, hence the unique_ptr around each result,
    // including those expected to be null.
    std::unique_ptr<Kez::PbContact> found(controller.find_contact_by_address(c.address));
    EXPECT_EQ(found ? found->display_name.get() : std::string(), c.found);
    std::unique_ptr<Kez::PbContact> wide(controller.find_contact_by_address_wide(c.address));
    EXPECT_EQ(bool(wide), bool(found));
  }
  std::unique_ptr<Kez::PbContact> by_id(controller.find_contact("ann"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->display_name.get(), "ann");
  // Ids are compared with their case, so "Ann" does not find the contact stored as "ann".
  EXPECT_FALSE(std::unique_ptr<Kez::PbContact>(controller.find_contact_wide("Ann")));
}

// The name a call or chat gets: a saved contact's, when its first address is the party's.
TEST_F(MyContactsTest, SavedNamesNameThePartyAtTheSameAddress)
{
  struct Party {
    const char *saved, *address, *domain;
    bool same;
  } parties[] = {
      {"sip:bob@127.0.0.1", "sip:bob@127.0.0.1", "", true},
      {"sip:bob@127.0.0.1", "bob@127.0.0.1", "", true},
      {"bob@127.0.0.1", "sips:bob@127.0.0.1", "", true},
      {"sip:bob@Example.Test", "sip:bob@example.test;transport=tcp", "", true},
      {"sip:bob@127.0.0.1", "bob", "127.0.0.1", true},
      {"sip:bob@127.0.0.1", "bob", "zuna.test", false},
      {"sip:bob@127.0.0.1", "bob", "", false},
      {"sip:bob@127.0.0.1", "sip:Bob@127.0.0.1", "", false},
      {"sip:bob@127.0.0.1", "sip:bob@127.0.0.1:5062", "", false},
      {"sip:bob@127.0.0.1", "sip:bobby@127.0.0.1", "", false},
      {"sip:bob@127.0.0.1", "", "127.0.0.1", false},
      {"", "", "", false},
  };
  for (const Party &p : parties)
    EXPECT_EQ(MyContactsController::same_party(p.saved, p.address, p.domain), p.same)
        << p.saved << " / " << p.address << " in " << p.domain;

  Kez::Contact bob("sip:bob@127.0.0.1");
  bob.display_name.set("Bob Baresip");
  controller.add_contact(bob);
  Kez::PbContact nameless = contact_with("", {"sip:ann@127.0.0.1"});
  nameless.display_name.set("");
  store->add_contact(&nameless);
  // Found without an account domain, because the address carries its own host and the missing
  // scheme is ignored.
  EXPECT_EQ(controller.saved_name("bob@127.0.0.1"), "Bob Baresip");
  EXPECT_EQ(controller.saved_name("sip:ann@127.0.0.1"), "") << "a contact without a name";
  EXPECT_EQ(controller.saved_name("bob"), "") << "no account domain yet";
  controller.set_own_address("sip:alice@127.0.0.1");
  EXPECT_EQ(controller.saved_name("bob"), "Bob Baresip");
  EXPECT_EQ(controller.saved_name(""), "");
  controller.set_own_address("");
  EXPECT_EQ(controller.saved_name("bob"), "");
  controller.set_back_end(nullptr);
  EXPECT_EQ(controller.saved_name("sip:bob@127.0.0.1"), "") << "signed out";
}

TEST_F(MyContactsTest, AddingWithAMethodCopiesItsTypeAddressAndProtocol)
{
  // This address must not end up in the stored contact's first place: the contact is found below
  // by the method's address, and its method 0 is the one passed in.
  Kez::Contact named("ignored");
  named.display_name.set("Carol");
  Kez::ContactMethod method;
  method.type.set("video");
  method.uri.set("sip:carol@example.test");
  method.protocol.set("sip");
  // Set to true so that the check at the end can tell a copied flag from one left at its default.
  method.preferred.set(true);
  controller.add_contact_with_method(named, method);
  std::unique_ptr<Kez::PbContact> found(
      controller.find_contact_by_address("sip:carol@example.test"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->display_name.get(), "Carol");
  std::unique_ptr<Kez::ContactMethod> kept(found->get_contact_method(0));
  EXPECT_EQ(kept->type.get(), "video");
  EXPECT_EQ(kept->protocol.get(), "sip");
  EXPECT_FALSE(kept->preferred.get()) << "only type, address and protocol are copied";
}

TEST_F(MyContactsTest, DeleteAndEditTellWhetherTheIdWasKnown)
{
  Kez::PbContact ann = contact_with("ann", {"sip:ann@example.test"});
  store->add_contact(&ann);
  Kez::PbContact edited = contact_with("ann", {"sip:ann@new.test"});
  EXPECT_FALSE(controller.edit_contact("nobody", edited));
  EXPECT_TRUE(controller.edit_contact("ann", edited));
  EXPECT_TRUE(
      std::unique_ptr<Kez::PbContact>(controller.find_contact_by_address("sip:ann@new.test")));
  EXPECT_FALSE(controller.delete_contact("nobody"));
  EXPECT_TRUE(controller.delete_contact("ann"));
  EXPECT_EQ(window.shown.back(), 0);
}

TEST_F(MyContactsTest, ADetachedStoreNoLongerReportsToTheWindow)
{
  // A handle of the test's own, taken while the store is still attached. The controller owns what
  // store points to, so that pointer must not be used once set_back_end(nullptr) has run.
  Kez::MyContactsStubBackend kept(*store);
  controller.set_back_end(nullptr);
  const size_t before = window.shown.size();
  Kez::PbContact ann = contact_with("ann", {"sip:ann@example.test"});
  kept.add_contact(&ann);
  EXPECT_EQ(window.shown.size(), before);
  // Without a store nothing is sent and nothing is found.
  controller.add_contact(Kez::Contact("sip:bob@example.test"));
  EXPECT_FALSE(controller.delete_contact("ann"));
  EXPECT_FALSE(controller.edit_contact("ann", ann));
  EXPECT_FALSE(std::unique_ptr<Kez::PbContact>(controller.find_contact("ann")));
  EXPECT_FALSE(
      std::unique_ptr<Kez::PbContact>(controller.find_contact_by_address("sip:ann@example.test")));
}

// ---- presence ----

class PresenceListener : public IPublishedPresenceListener
{
public:
  // Each report becomes one string, so a single comparison covers its kind, status and reason, and
  // the vector keeps the order. The numbers are the status values: Offline gives "own 0", Online
  // "own 1" and Busy "own 3".
  std::vector<std::string> told;
  void on_own_presence(const Kez::PresenceContext *p) override
  {
    told.push_back(p ? "own " + std::to_string(Kez::PresenceContext(*p).status.get()) : "own none");
  }
  void on_publish_failure(const Kez::PresenceContext *, const Kez::PresenceContext *failed,
                          const Glib::ustring &reason) override
  {
    told.push_back("failed " +
                   (failed ? std::to_string(Kez::PresenceContext(*failed).status.get()) : "none") +
                   " " + reason.raw());
  }
};

// Answers later, when the test says so, or at once inside the publish call; hands out ids from 0.
class LatePresence : public Kez::PresenceBackendBase
{
public:
  // Serves as both the count of publications accepted and the next id: the first gets id 0 and
  // leaves the count at 1.
  int publishes = 0;
  bool answer_at_once = false;
  // Sends nothing and says so, as a back end without a presence service does.
  bool refuse = false;
  // Public so that a test can play the back end's part and answer a publication through it
  // whenever it chooses.
  std::unique_ptr<Kez::PresencePublishedListener> listener;
  Kez::PresenceContext own{"sip:me@example.test", Kez::PresenceContextPresenceStatus::Online,
                           "note"};

  Kez::PresenceContext *get_presence_status() override { return new Kez::PresenceContext(own); }
  int publish_presence(Kez::PresenceContext *context) override
  {
    // Checked before anything is counted or stored, so a refused publication uses up no id and
    // leaves the own presence as it was.
    if (refuse)
      return -2;
    const int id = publishes++;
    // Stored before the answer goes out, so a listener that reads the presence back during the
    // callback already gets the new status.
    own = Kez::PresenceContext(*context);
    // Here the answer arrives before the caller has received the id it belongs to, the order that
    // a controller waiting for a returned id could get wrong.
    if (answer_at_once)
      listener->on_publish_success(id);
    return id;
  }
  int subscribe_to_presence_updates(const std::string &) override { return -1; }
  int end_presence_subscription(const std::string &) override { return -1; }
  int query_presence(const std::string &) override { return -1; }
  void assign_published_listener(Kez::PresencePublishedListener *l) override
  {
    // Keeps a copy of its own, replacing the one before; a null listener clears it, and then no
    // answer can be reported through it.
    listener.reset(l ? new Kez::PresencePublishedListener(*l) : nullptr);
  }
  void assign_subsription_listener(Kez::PresenceSubscriptionListener *) override {}
};

TEST(Presence, ASecondPublishIsRefusedUntilTheFirstIsAnswered)
{
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    PresenceListener listener;
    PresenceController controller(&listener);
    // The controller owns the back end from set_back_end on; the raw pointer is kept only to steer
    // it and is valid until another back end is set.
    auto *back_end = new LatePresence;
    controller.set_back_end(back_end);
    EXPECT_EQ(listener.told, std::vector<std::string>{"own 1"});
    EXPECT_TRUE(controller.publish(3));
    EXPECT_FALSE(controller.publish(2));
    EXPECT_EQ(back_end->publishes, 1) << "nothing sent while one is pending";
    // The back end stored what it was sent, so this reads the context the controller built: the
    // presence held before with only the status changed from 1 to 3.
    std::unique_ptr<Kez::PresenceContext> sent(controller.get_presence_status());
    EXPECT_EQ(sent->presentity.get(), "sip:me@example.test");
    EXPECT_EQ(sent->status.get(), 3);
    EXPECT_EQ(sent->note.get(), "note") << "presentity and note kept";
    if (success)
      back_end->listener->on_publish_success(0);
    else
      back_end->listener->on_publish_failure(0, "Busy here");
    EXPECT_EQ(listener.told.back(), success ? "own 3" : "failed 3 Busy here");
    // Either answer, success or failure, ends the wait. The count below is 2 and not 3, because
    // the attempt refused in between never reached the back end.
    EXPECT_TRUE(controller.publish(2));
    EXPECT_EQ(back_end->publishes, 2);
  }
}

TEST(Presence, AnAnswerInsideThePublishCallEndsThePublication)
{
  PresenceListener listener;
  PresenceController controller(&listener);
  auto *back_end = new LatePresence;
  back_end->answer_at_once = true;
  controller.set_back_end(back_end);
  EXPECT_TRUE(controller.publish(2));
  // Accepted only if the first publication was ended by the answer that came before its id was
  // returned; a controller that noted it as pending afterwards would refuse here.
  EXPECT_TRUE(controller.publish(3));
  EXPECT_EQ(back_end->publishes, 2);
}

// The back end tells of a presence that changed by itself (id -1: offline while the
// registration is replaced): it is shown, and a publication under way stays so.
TEST(Presence, AChangeByItselfIsShownAndLeavesThePublicationPending)
{
  PresenceListener listener;
  PresenceController controller(&listener);
  auto *back_end = new LatePresence;
  controller.set_back_end(back_end);
  EXPECT_TRUE(controller.publish(3));
  back_end->own = Kez::PresenceContext("sip:me@example.test",
                                       Kez::PresenceContextPresenceStatus::Offline, "note");
  // The id -1 belongs to no publication, as ids are handed out from 0. The callback carries no
  // status, so the "own 0" expected next has to be read from the back end.
  back_end->listener->on_publish_success(-1);
  EXPECT_EQ(listener.told.back(), "own 0");
  EXPECT_FALSE(controller.publish(2)) << "the publication of 3 is still pending";
  // Puts the published status back before answering id 0, so the back end again holds Busy, value
  // 3, when that publication succeeds.
  back_end->own =
      Kez::PresenceContext("sip:me@example.test", Kez::PresenceContextPresenceStatus::Busy, "note");
  back_end->listener->on_publish_success(0);
  EXPECT_EQ(listener.told.back(), "own 3");
  EXPECT_TRUE(controller.publish(2));
}

// Nothing sent is a failed publication: the user hears of it, the own presence stays, and a
// later choice is accepted.
TEST(Presence, APublicationTheBackEndWillNotSendFails)
{
  PresenceListener listener;
  PresenceController controller(&listener);
  auto *back_end = new LatePresence;
  back_end->refuse = true;
  controller.set_back_end(back_end);
  // True although nothing is sent: the choice was accepted, and its failure reaches the user
  // through the listener rather than through the return value.
  EXPECT_TRUE(controller.publish(2));
  EXPECT_EQ(listener.told, (std::vector<std::string>{"own 1", "failed 2 No presence service"}));
  EXPECT_EQ(std::unique_ptr<Kez::PresenceContext>(controller.get_presence_status())->status.get(),
            1);
  back_end->refuse = false;
  EXPECT_TRUE(controller.publish(3));
  // One and not two, since the refused call returned before it was counted.
  EXPECT_EQ(back_end->publishes, 1);
}

TEST(Presence, APublicationPendingAtSignOutDoesNotBlockTheNextSession)
{
  PresenceListener listener;
  PresenceController controller(&listener);
  controller.set_back_end(new LatePresence);
  EXPECT_TRUE(controller.publish(3));
  // Detaching has to drop the pending publication as well, since no answer to it can arrive any
  // more. The next back end numbers from 0 again, so an id left over could also be mistaken for
  // one of its own.
  controller.set_back_end(nullptr);
  EXPECT_EQ(listener.told.back(), "own none");
  EXPECT_FALSE(controller.publish(1)) << "nothing to publish on";
  EXPECT_FALSE(std::unique_ptr<Kez::PresenceContext>(controller.get_presence_status()));
  controller.set_back_end(new LatePresence);
  EXPECT_TRUE(controller.publish(1));
}

TEST(Presence, TheSimulatedBackEndGrantsOrRefuses)
{
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    PresenceListener listener;
    PresenceController controller(&listener);
    // The cast gives the null a type and so selects the constructor that takes a presence. The
    // back end then starts without one, which is why the first report is "own none".
    auto *back_end = new Kez::StubPresenceBackend(static_cast<Kez::PresenceContext *>(nullptr));
    back_end->allow_publish.set(allowed);
    controller.set_back_end(back_end);
    EXPECT_EQ(listener.told, std::vector<std::string>{"own none"});
    EXPECT_TRUE(controller.publish(2));
    // Checked straight after publish with no event loop run in between: this back end answers
    // within the call.
    EXPECT_EQ(listener.told.back(), allowed ? "own 2" : "failed 2 Not allowed");
    EXPECT_TRUE(controller.publish(4));
  }
}

// ---- recent calls ----

class CallsWindow : public IRecentCallsUI
{
public:
  std::vector<int> shown;
  void request_update() override {}
  void set_recent_calls(const Kez::RecentCalls &calls) override
  {
    shown.push_back(Kez::RecentCalls(calls).get_call_count());
  }
};

// An incoming call initiated at the given time, missed or answered.
void add_call(Kez::RecentCalls &calls, int64_t initiated, bool missed)
{
  const std::string at = std::to_string(initiated);
  // A start of "0" marks a call that was never answered. For a call initiated at 100, an answered
  // one starts at 105 and a missed one at 0, and both end at 160.
  const std::string started = missed ? "0" : std::to_string(initiated + 5);
  std::unique_ptr<Kez::ConferenceStoryboard> story(Kez::ConferenceStoryboard::new_from_data(
      Kez::ConferenceDirection::Incoming, at, started, std::to_string(initiated + 60),
      Kez::ConferenceStatusListenerEndedReason::RemoteHangup));
  Kez::PbContact caller;
  Kez::ContactMethod method;
  method.uri.set("sip:caller@example.test");
  caller.add_contact_method(&method);
  calls.add_recent_call(&caller, story.get());
}

TEST(RecentCalls, NewMissedCallsAreThoseSinceTheListWasLastSeen)
{
  CallsWindow window;
  RecentCallsController controller(&window);
  auto *store = new Kez::RecentCallsStubBackend;
  // Taken before the store is handed over. Calls added through this handle reach the attached
  // store, which passes the longer list on to the window.
  std::unique_ptr<Kez::RecentCalls> cache(store->get_cached_recent_calls());
  controller.set_back_end(store);
  EXPECT_EQ(window.shown, std::vector<int>{0});

  add_call(*cache, 100, true);
  add_call(*cache, 200, false);
  add_call(*cache, 300, true);
  EXPECT_EQ(window.shown.back(), 3);
  for (bool new_only : {true, false}) {
    // Attached to an empty list, so nothing counts as seen yet: of the calls at 100, 200 and 300
    // the first and last were missed, which gives 2 with either value of the flag.
    EXPECT_EQ(controller.count_new_missed_calls(new_only), 2);
  }
  controller.mark_seen();
  EXPECT_EQ(controller.count_new_missed_calls(true), 0);
  EXPECT_EQ(controller.count_new_missed_calls(false), 0);

  add_call(*cache, 400, false);
  add_call(*cache, 500, true);
  EXPECT_EQ(controller.count_new_missed_calls(true), 1);
  EXPECT_EQ(controller.count_new_missed_calls(false), 1);
  std::unique_ptr<Kez::ConferenceStoryboard> newest(cache->get_call_storyboard(0));
  // Index 0 is the newest call, so the list runs 500, 400, 300 and index 2 is the missed call at
  // 300, already covered by mark_seen.
  std::unique_ptr<Kez::ConferenceStoryboard> seen(cache->get_call_storyboard(2));
  EXPECT_TRUE(controller.is_new_missed_call(*newest));
  EXPECT_FALSE(controller.is_new_missed_call(*seen)) << "missed, but seen";

  controller.clear();
  EXPECT_EQ(window.shown.back(), 0);
  EXPECT_EQ(controller.count_new_missed_calls(true), 0);
}

TEST(RecentCalls, AttachingMarksTheListSeenAndWithoutAStoreThereAreNone)
{
  CallsWindow window;
  RecentCallsController controller(&window);
  Kez::RecentCallsStubBackend store;
  std::unique_ptr<Kez::RecentCalls> cache(store.get_cached_recent_calls());
  add_call(*cache, 100, true);
  // The controller deletes the back end it is given, so it gets a heap copy while the original
  // stays on the stack. Both work on the same list, as the call added beforehand shows up on
  // attaching.
  controller.set_back_end(new Kez::RecentCallsStubBackend(store));
  EXPECT_EQ(window.shown, std::vector<int>{1});
  // Without a seen keeper, attaching counts what is already there as seen, so the missed call at
  // 100 is left out and only the one at 200, added afterwards, is new.
  EXPECT_EQ(controller.count_new_missed_calls(true), 0);
  add_call(*cache, 200, true);
  EXPECT_EQ(controller.count_new_missed_calls(true), 1);

  controller.set_back_end(nullptr);
  add_call(*cache, 300, true);
  EXPECT_EQ(window.shown.back(), 2) << "a detached store reports nothing";
  EXPECT_EQ(controller.count_new_missed_calls(true), 0);
  // With no store attached these two must simply return; there is no result to compare.
  controller.mark_seen();
  controller.clear();
}

// The account keeps its seen mark between runs: the missed calls the user has not looked at
// are still counted after a restart; the first run without a kept mark counts none.
TEST(RecentCalls, AKeptSeenMarkCountsTheMissedCallsNotLookedAtAcrossARestart)
{
  // Stands for an account that has no mark yet; any real mark here is the time of a call.
  int64_t kept = -1;
  std::vector<int64_t> saved;
  Kez::RecentCallsStubBackend store;
  std::unique_ptr<Kez::RecentCalls> cache(store.get_cached_recent_calls());
  add_call(*cache, 100, true);
  add_call(*cache, 200, true);
  add_call(*cache, 300, false);
  const auto run = [&](RecentCallsController &controller) {
    // The keeper has to be set before the back end, because attaching reads the kept mark to
    // decide what is new. Both functions refer to kept and saved, which are declared earlier and
    // so outlive the controllers.
    controller.set_seen_keeper([&] { return kept; },
                               [&](int64_t seen) {
                                 kept = seen;
                                 saved.push_back(seen);
                               });
    controller.set_back_end(new Kez::RecentCallsStubBackend(store));
  };
  {
    RecentCallsController first;
    run(first);
    EXPECT_EQ(first.count_new_missed_calls(true), 0) << "nothing kept: all seen";
    // The mark is the time of the newest call, whether missed or not: here the answered call at
    // 300.
    EXPECT_EQ(saved, std::vector<int64_t>{300});
    add_call(*cache, 400, true);
    EXPECT_EQ(first.count_new_missed_calls(false), 1);
    first.set_back_end(nullptr); // signed out: nothing is kept of it
  }
  // Neither the call at 400 nor the detaching moved the mark, so the next controller still finds
  // 300 and counts the missed call at 400 as new.
  EXPECT_EQ(kept, 300);
  {
    RecentCallsController again;
    run(again);
    EXPECT_EQ(again.count_new_missed_calls(true), 1) << "the call missed before the restart";
    std::unique_ptr<Kez::ConferenceStoryboard> newest(cache->get_call_storyboard(0));
    EXPECT_TRUE(again.is_new_missed_call(*newest));
    again.mark_seen(); // the list was looked at
    EXPECT_EQ(again.count_new_missed_calls(true), 0);
  }
  EXPECT_EQ(kept, 400);
  RecentCallsController later;
  run(later);
  EXPECT_EQ(later.count_new_missed_calls(true), 0);
  // Only the first attaching and the one mark_seen saved anything. Attaching with a mark already
  // kept writes nothing, or calls not yet looked at would be lost from the count.
  EXPECT_EQ(saved, (std::vector<int64_t>{300, 400}));
}

// ---- all four on the simulated factory ----

TEST(DirectoryControllers, TheSimulatedFactoryBackEndsAttachAndDetach)
{
  DirectoryControllers directory(nullptr);
  ContactsWindow contacts;
  CallsWindow calls;
  PresenceListener presence;
  // The windows and the listener are set before attach, so that they receive the first lists and
  // the first presence, which are delivered during that call.
  directory.my_contacts.set_window(&contacts);
  directory.recent_calls.set_window(&calls);
  directory.presence.set_listener(&presence);
  Kez::StubFactory factory(nullptr, nullptr);
  directory.attach(&factory);
  EXPECT_EQ(contacts.shown, std::vector<int>{0});
  EXPECT_EQ(calls.shown, std::vector<int>{0});
  EXPECT_EQ(presence.told, std::vector<std::string>{"own none"});

  directory.my_contacts.add_contact(Kez::Contact("sip:bob@example.test"));
  EXPECT_EQ(contacts.shown.back(), 1);
  // Attaching null detaches the back ends from their controllers: the checks below find nothing to
  // publish on and no longer find the contact just added.
  directory.attach(nullptr);
  EXPECT_EQ(presence.told.back(), "own none");
  EXPECT_FALSE(directory.presence.publish(1));
  EXPECT_FALSE(std::unique_ptr<Kez::PbContact>(
      directory.my_contacts.find_contact_by_address("sip:bob@example.test")));
}
} // namespace
