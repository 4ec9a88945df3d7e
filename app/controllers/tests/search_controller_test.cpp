// Phonebook search: when searches start, how pages gather into the results window, answers
// that come inside the search call, and stale answers - against a scripted searcher and the
// simulated back end's own.
#include "search_controller.h"
#include "signin_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Rux;
using namespace SigninTest;

namespace
{
// Initialising this variable registers the environment before main runs the tests, so the
// framework starts ahead of the first test and is cleaned up after the last. GoogleTest owns and
// deletes the object.
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new Framework);

// Each contact's id, name and single sip address derive from the prefix and its index: page_of(2,
// "o0-") holds o0-0 and o0-1. A different prefix for each page keeps contacts of gathered pages
// apart.
Kez::PbContactGroup page_of(int contacts, const std::string &prefix = "c")
{
  Kez::PbContactGroup group;
  for (int i = 0; i < contacts; ++i) {
    Kez::PbContact contact;
    const std::string name = prefix + std::to_string(i);
    contact.id.set(name);
    contact.display_name.set(name);
    Kez::ContactMethod method;
    method.uri.set("sip:" + name + "@example.test");
    contact.add_contact_method(&method);
    group.add_contact(&contact);
  }
  return group;
}

struct Search {
  std::string text;
  int offset, count;
};

// A searcher that answers when the test says so, or at once inside the call (like the simulated
// call agent) with the pages it is given; it notes how deep its search calls nest.
class ScriptedSearcher : public Kez::PhonebookSearcherBase
{
public:
  // The position in this list also picks the entry of page_sizes, so clearing it starts the pages
  // again from the first.
  std::vector<Search> searches;
  std::vector<int> ids;        // the ids to hand out in turn; then counting on from the last
  int next_id = 1;
  bool answer_at_once = false;
  std::vector<int> page_sizes; // answers at once: one page per search, then empty pages
  int fail_code = 0;           // answers at once with this failure instead
  // depth counts the search calls now on the stack. deepest keeps the highest value, and stays 1
  // as long as no search is started from inside a listener callback.
  int depth = 0, deepest = 0;
  std::unique_ptr<Kez::PhonebookSearchListener> listener;

  int phonebook_simple_search(const std::string &text, int offset, int count) override
  {
    // The call is noted before any answer goes out, because the listener may react at once and the
    // page is chosen by this call's position.
    ++depth;
    deepest = std::max(deepest, depth);
    searches.push_back({text, offset, count});
    int id = next_id++;
    // With ids = {0} the searches get 0, 1, 2 and so on. With {-2} the second search gets -1, so
    // it fails to start as well.
    if (!ids.empty()) {
      id = ids.front();
      ids.erase(ids.begin());
      next_id = id + 1;
    }
    // The listener hears the answer before the caller has been given the id it belongs to, which
    // is the order the controller has to cope with.
    if (answer_at_once && listener) {
      if (fail_code) {
        listener->on_search_failed(id, Kez::PhonebookSearchListenerSearchFailure(fail_code));
      } else {
        // With page_sizes {10, 10, 10, 4} the fourth search has n = 3 and gets p3-0 to p3-3; a
        // fifth would get an empty page.
        const size_t n = searches.size() - 1;
        Kez::PbContactGroup page = page_of(n < page_sizes.size() ? page_sizes[n] : 0,
                                           "p" + std::to_string(n) + "-");
        listener->on_search_result(id, &page, offset, page.get_contacts_size());
      }
    }
    // Lowered only after the callback has returned, so a search made from within it would count as
    // depth 2.
    --depth;
    return id;
  }
  int phonebook_detailed_search(const std::string &) override { return -1; }
  void assign_phonebook_search_listener(Kez::PhonebookSearchListener *l) override
  {
    // Keeps its own copy of the listener, so later answers do not depend on the caller's object.
    // Null drops the copy, and then answer() must not be called.
    listener.reset(l ? new Kez::PhonebookSearchListener(*l) : nullptr);
  }

  // Answers from outside the search call, under any id the test likes, including one that is out
  // of date.
  void answer(int id, int contacts, int offset)
  {
    Kez::PbContactGroup page = page_of(contacts, "o" + std::to_string(offset) + "-");
    listener->on_search_result(id, &page, offset, contacts);
  }
};

// The results window: what it is told, in order; it shows one row per result.
class ResultsWindow : public ISearchResultsUI
{
public:
  // One line per call, such as "results 19 more complete" or "state idle -1", so a test can check
  // the order as well as the content.
  std::vector<std::string> events;
  int shown_limit = 1000; // rows it can show
  int last_results = -1;
  std::vector<std::string> last_addresses;

  void focus_results(bool) override {}
  bool scroll_results(int) override { return false; }
  void set_search_text(const Glib::ustring &text) override { events.push_back("text " + text); }
  int set_results(const Kez::PbContactGroup &group, bool first, bool complete) override
  {
    // The parameter is const; counting and reading go through this non-const copy.
    Kez::PbContactGroup g(group);
    last_results = g.get_contacts_size();
    last_addresses.clear();
    for (int i = 0; i < last_results; ++i) {
      std::unique_ptr<Kez::PbContact> c(g.get_contact(i));
      for (int j = 0; j < c->get_contact_methods_size(); ++j)
        last_addresses.push_back(std::unique_ptr<Kez::ContactMethod>(c->get_contact_method(j))->uri.get());
    }
    events.push_back("results " + std::to_string(last_results) + (first ? " first" : " more") +
                     (complete ? " complete" : ""));
    // The controller learns from this how many rows are visible: 10 results with shown_limit 4
    // give 4, which makes it ask for another page without any scrolling.
    return std::min(last_results, shown_limit);
  }
  void set_presence(const std::string &address, const Kez::PresenceContext &presence) override
  {
    Kez::PresenceContext p(presence);
    events.push_back("presence " + address + " " + std::to_string(p.status.get()));
  }
  void set_status(bool searching, int code) override
  {
    events.push_back("state " + std::string(searching ? "searching " : "idle ") +
                     std::to_string(code));
  }
  // Gives an empty string when nothing was recorded, so a comparison fails instead of reading the
  // back of an empty vector.
  std::string last() const { return events.empty() ? "" : events.back(); }
};

class Calls : public IInitiateConferenceControl
{
public:
  std::vector<std::string> called;
  bool call_contact(const Kez::Contact &c) override
  {
    Kez::Contact contact(c);
    called.push_back(contact.uri.get() + "|" + contact.display_name.get());
    return true;
  }
  bool chat_with_contact(const Kez::Contact &) override { return false; }
};

// The window and the call recorder are declared before the controller, which holds their
// addresses, so they are destroyed after it. Keep that order.
class SearchTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Ownership passes to the controller. The raw pointer is good only until the back ends are
    // replaced or the controller is destroyed.
    searcher = new ScriptedSearcher;
    controller.set_back_ends(searcher, nullptr);
  }
  void type(const std::string &text)
  {
    const Glib::ustring t(text);
    controller.search(&t);
  }

  ResultsWindow window;
  Calls calls;
  SearchController controller{&calls, &window};
  ScriptedSearcher *searcher = nullptr; // owned by the controller
};

// Id 0 is the edge: it must count as a running search, while -1 and -2 must leave the controller
// free to try again.
TEST_F(SearchTest, SearchIdsFromZeroStartASearchAndOnlyNegativeOnesFail)
{
  struct Case {
    int id;
    const char *state;
  } cases[] = {{-2, "state idle 3"}, {-1, "state idle 3"}, {0, "state searching -1"},
               {7, "state searching -1"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    ResultsWindow w;
    auto *s = new ScriptedSearcher;
    s->ids = {c.id};
    SearchController search(&calls, &w);
    search.set_back_ends(s, nullptr);
    const Glib::ustring text("bob");
    search.search(&text);
    EXPECT_EQ(w.last(), c.state);
    // A started search blocks the next unforced one; a failed start does not.
    const Glib::ustring more("bobby");
    search.search(&more);
    EXPECT_EQ(s->searches.size(), c.id >= 0 ? 1u : 2u);
    if (c.id >= 0) {
      s->answer(c.id, 2, 0);
      // Looked up among all events because the answer for "bob" also sets off the waiting search
      // for "bobby", whose state line comes later.
      EXPECT_NE(std::find(w.events.begin(), w.events.end(), "results 2 first complete"),
                w.events.end());
    }
  }
}

// A text that begins with one that found nothing cannot find more, so "bobby" after "bob" is
// skipped. "bo" is shorter and "Bobby" differs in case, so both are searched.
TEST_F(SearchTest, ALongerTextAfterNothingWasFoundStartsNothing)
{
  struct Case {
    const char *next;
    bool searches;
  } cases[] = {{"bobby", false}, {"bob", false}, {"bo", true}, {"Bobby", true}, {"alice", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.next);
    // Replacing the back ends also has to make the controller forget the last case: its empty
    // "bob" or its unanswered search would otherwise block the next "bob". The searcher from SetUp
    // is no longer used here; the new one counts from 1 again.
    auto *s = new ScriptedSearcher;
    controller.set_back_ends(s, nullptr);
    type("bob");
    s->answer(1, 0, 0);
    ASSERT_EQ(s->searches.size(), 1u);
    type(c.next);
    EXPECT_EQ(s->searches.size(), c.searches ? 2u : 1u);
    if (c.searches) {
      EXPECT_EQ(s->searches.back().text, c.next);
    }
  }
}

TEST_F(SearchTest, TypingOnWhileASearchRunsShowsItsResultsThenSearchesTheNewTextFromTheStart)
{
  type("al");
  type("ali");
  ASSERT_EQ(searcher->searches.size(), 1u) << "no second search while one runs";
  // Cleared so that front() is the first thing the answer causes, ahead of the follow-up search.
  window.events.clear();
  searcher->answer(1, 3, 0);
  EXPECT_EQ(window.events.front(), "results 3 first complete");
  ASSERT_EQ(searcher->searches.size(), 2u);
  EXPECT_EQ(searcher->searches[1].text, "ali");
  // The new text starts at 0, not at 3 where the results of "al" ended.
  EXPECT_EQ(searcher->searches[1].offset, 0);
  EXPECT_EQ(window.last(), "state searching -1");
  searcher->answer(2, 1, 0);
  EXPECT_EQ(window.last(), "state idle -1");
}

TEST_F(SearchTest, AFullPageKeepsPagingAndScrollingNearItsEndFetchesTheNext)
{
  type("a");
  searcher->answer(1, 10, 0);
  // Ten rows are visible, so the full page is enough for now and the next one waits for scrolling.
  EXPECT_EQ(window.last(), "state idle -1");
  // 10 rows shown: row 5 is more than 5 rows from the end, row 6 is within.
  controller.load_more(0, 5);
  EXPECT_EQ(searcher->searches.size(), 1u);
  controller.load_more(0, 6);
  ASSERT_EQ(searcher->searches.size(), 2u);
  EXPECT_EQ(searcher->searches[1].offset, 10);
  EXPECT_EQ(searcher->searches[1].count, 10);
  EXPECT_EQ(searcher->searches[1].text, "a");
  controller.load_more(0, 9);
  EXPECT_EQ(searcher->searches.size(), 2u) << "not while the page is being fetched";

  searcher->answer(2, 9, 10);
  // The group handed over holds all pages so far, 10 + 9 = 19, and the state line follows it. Row
  // 18 below is the last of these rows, so only the short page keeps a third search from starting.
  EXPECT_EQ(window.events[window.events.size() - 2], "results 19 more complete");
  controller.load_more(0, 18);
  EXPECT_EQ(searcher->searches.size(), 2u) << "a page of 9 ends the paging";
}

TEST_F(SearchTest, AFullPageOfWhichFewRowsShowFetchesTheNextAtOnce)
{
  window.shown_limit = 4;
  type("a");
  searcher->answer(1, 10, 0);
  // No load_more is called here: the 4 visible rows out of 10 results are reason enough to go on.
  ASSERT_EQ(searcher->searches.size(), 2u);
  EXPECT_EQ(searcher->searches[1].offset, 10);
  EXPECT_EQ(window.last(), "state searching -1");
}

TEST_F(SearchTest, AnswersInsideTheSearchCallAreHandledAfterItReturns)
{
  // Ids from 0 like the simulated call agent; full pages that show few rows keep asking for the
  // next page, each asked only after the search before it returned.
  searcher->ids = {0};
  searcher->answer_at_once = true;
  searcher->page_sizes = {10, 10, 10, 4};
  window.shown_limit = 3;
  type("a");
  // Offsets run 0, 10, 20, 30. The fourth page has 4 contacts, fewer than the 10 asked for, which
  // ends the paging with 34 results.
  ASSERT_EQ(searcher->searches.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(searcher->searches[i].offset, int(10 * i));
  EXPECT_EQ(searcher->deepest, 1) << "no search call from inside another";
  EXPECT_EQ(window.last(), "state idle -1");
  EXPECT_EQ(window.last_results, 34);

  // Typing a new text starts a new search; its empty answer ends in an idle state.
  searcher->page_sizes.clear();
  searcher->searches.clear();
  type("b");
  ASSERT_EQ(searcher->searches.size(), 1u);
  EXPECT_EQ(window.last(), "state idle -1");
  EXPECT_EQ(searcher->deepest, 1);
}

TEST_F(SearchTest, AFailureInsideTheSearchCallEndsTheSearch)
{
  searcher->ids = {0};
  // The failure arrives before the search call returns its id 0, so it has to be kept and matched
  // to that id afterwards.
  searcher->answer_at_once = true;
  searcher->fail_code = 2;
  type("a");
  EXPECT_EQ(window.last(), "state idle 2");
  // The failure forgot the searched text: the same text may be searched again.
  type("a");
  EXPECT_EQ(searcher->searches.size(), 2u);
  EXPECT_EQ(searcher->deepest, 1);
}

TEST_F(SearchTest, StaleAnswersAreIgnored)
{
  // Must exist before the stale answers come, since it records only while it is attached to the
  // logger.
  LogRecorder log;
  type("a");
  type("ab");
  searcher->answer(1, 1, 0); // starts the forced search 2 for "ab"
  ASSERT_EQ(searcher->searches.size(), 2u);
  window.events.clear();

  searcher->listener->on_search_failed(1, Kez::PhonebookSearchListenerSearchFailure::BadAnswer);
  Kez::PbContactGroup late = page_of(10);
  searcher->listener->on_search_result(1, &late, 0, 10);
  // The streamed front() is evaluated only when the check fails, that is, when there is an event
  // to show.
  EXPECT_TRUE(window.events.empty()) << window.events.front();
  EXPECT_EQ(searcher->searches.size(), 2u);
  EXPECT_EQ(log.matching("Ignoring the failure of search 1").size(), 1u);
  EXPECT_EQ(log.matching("Ignoring the results of search 1").size(), 1u);

  // Search 2 must still be running after both stale answers, so its own failure is accepted and
  // reaches the window as code 1.
  searcher->listener->on_search_failed(2, Kez::PhonebookSearchListenerSearchFailure::NoAnswer);
  EXPECT_EQ(window.last(), "state idle 1");
}

TEST_F(SearchTest, ResultsAreTrimmedToTheirCallableAddresses)
{
  type("ann");
  Kez::PbContactGroup page;
  Kez::PbContact ann;
  // Naming std::pair in the first element fixes the type, and the second pair of braces converts
  // to it. The first address has blanks to be trimmed; the second uses a protocol that is dropped.
  for (auto [uri, protocol] : {std::pair{" sip:ann@example.test ", "sip"}, {"h323:ann", "h323"}}) {
    Kez::ContactMethod method;
    method.uri.set(uri);
    method.protocol.set(protocol);
    ann.add_contact_method(&method);
  }
  page.add_contact(&ann);
  searcher->listener->on_search_result(1, &page, 0, 1);
  EXPECT_EQ(window.last_addresses, std::vector<std::string>{"sip:ann@example.test"});
}

TEST_F(SearchTest, ClearingTheTextWhileASearchRunsEndsInAnIdleState)
{
  type("a");
  controller.search(nullptr);
  // Clearing passes an empty text to the window, but no state line follows until the running
  // search is answered.
  EXPECT_EQ(window.events[window.events.size() - 1], "text ");
  searcher->answer(1, 2, 0);
  EXPECT_EQ(searcher->searches.size(), 1u);
  EXPECT_EQ(window.last(), "state idle -1");
}

TEST_F(SearchTest, CallTextCallsATypedAddressAndNothingForAnEmptyText)
{
  const Glib::ustring empty, address("sip:bob@example.test");
  controller.call_text(nullptr);
  controller.call_text(&empty);
  EXPECT_TRUE(calls.called.empty());
  controller.call_text(&address);
  ASSERT_EQ(calls.called.size(), 1u);
  // A typed address has no contact behind it, so it serves as both the uri and the display name.
  EXPECT_EQ(calls.called[0], "sip:bob@example.test|sip:bob@example.test");
}

TEST(SearchWithoutBackEnds, NothingIsSearchedAndNothingFails)
{
  ResultsWindow window;
  SearchController controller(nullptr, &window);
  const Glib::ustring text("a");
  controller.search(&text);
  controller.load_more(0, 100);
  controller.call_text(&text);
  // -2 marks the absence of a presence back end, unlike the -1 returned when the simulated one has
  // been asked.
  EXPECT_EQ(controller.query_presence("sip:a@example.test"), -2);
  EXPECT_EQ(window.events, std::vector<std::string>{"text a"});
}

// The simulated back end's searcher answers inside the search call with one contact, first
// with id 0.
TEST(SearchOnTheSimulatedBackEnd, TheCannedContactFillsTheResults)
{
  ResultsWindow window;
  SearchController controller(nullptr, &window);
  Kez::StubFactory factory(nullptr, nullptr);
  controller.set_back_ends(factory.get_phonebook(), factory.get_presence_module());
  const Glib::ustring text("zz");
  controller.search(&text);
  // The searching state comes before the results although the answer arrives inside the call,
  // because the controller handles it only after the call returns.
  EXPECT_EQ(window.events, (std::vector<std::string>{"text zz", "state searching -1",
                                                     "results 1 first complete",
                                                     "state idle -1"}));
  controller.search(&text);
  EXPECT_EQ(window.events.size(), 8u) << "the same text is searched again once answered";
  // The factory is declared after the controller and so is destroyed first; the back ends are let
  // go while it still exists.
  controller.set_back_ends(nullptr, nullptr);
}

TEST(SearchOnTheSimulatedBackEnd, QueriedPresenceReachesTheWindow)
{
  ResultsWindow window;
  SearchController controller(nullptr, &window);
  // The cast states which pointer type the null stands for, so that the matching constructor is
  // chosen.
  Kez::StubPresenceBackend presence(static_cast<Kez::PresenceContext *>(nullptr));
  // The controller gets a heap copy, as with the searchers it owns, and not the address of the
  // local object.
  controller.set_back_ends(nullptr, new Kez::StubPresenceBackend(presence));
  EXPECT_EQ(controller.query_presence("sip:bob@example.test"), -1);
  EXPECT_EQ(window.events, std::vector<std::string>{"presence sip:bob@example.test 1"});
}
} // namespace
