// The in-memory directory back ends: canned search, presence switches, contact list and
// recent calls, each answering on the calling thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib/gstdio.h>

#include <thread>

#include "kezlogrecord.h"
#include "kezstubdirectory.h"
#include "kezstubtestlisteners.h"
#include "kezstubtestvalues.h"

namespace
{

// Records every listener call of the five directory listeners as a text line.
struct Probe {
  // Must stay first so that Probe, GObject and listener interface pointers can be cast into one
  // another.
  GObject parent;
  // Allocated in probe_init because GObject runs no C++ constructors; finalize deletes it, so a
  // test reads the log before it drops the probe.
  std::vector<std::string> *log;
};
struct ProbeClass {
  GObjectClass parent;
};

// Takes an untyped pointer because the callbacks arrive with different interface types, all
// pointing at the same Probe instance. There is no lock, so listener calls must come on the thread
// that reads the log.
void say(gpointer p, const std::string &s)
{
  ((Probe *)p)->log->push_back(s);
}

// Reads the contact method at index 0, so the contact needs at least one. A null URI becomes an
// empty string. Both the string from g_object_get and the method are owned here and released.
std::string uri_of(KezPbContact *c)
{
  KezContactMethod *m = kez_pb_contact_get_contact_method(c, 0);
  gchar *uri = NULL;
  g_object_get(m, "uri", &uri, NULL);
  std::string s = uri ? uri : "";
  g_free(uri);
  g_object_unref(m);
  return s;
}

// Formats a presence as status, slash, note: status 1 with note test gives 1/test. A null note
// leaves nothing after the slash, which is how the expected -2/ further down can arise.
std::string ctx(KezPresenceContext *c)
{
  gint status = 0;
  gchar *note = NULL;
  g_object_get(c, "status", &status, "note", &note, NULL);
  std::string s = std::to_string(status) + "/" + (note ? note : "");
  g_free(note);
  return s;
}

void pb_iface(KezPhonebookSearchListenerInterface *i)
{
  // Logs offset, count and the URI of the first contact, for example result 0 1 followed by the
  // URI. A group without contacts would not fit this callback.
  i->on_search_result = [](KezPhonebookSearchListener *p, gint, KezPbContactGroup *g, gint off,
                           gint n) {
    KezPbContact *c = kez_pb_contact_group_get_contact(g, 0);
    say(p, "result " + std::to_string(off) + " " + std::to_string(n) + " " + uri_of(c));
    g_object_unref(c);
  };
  i->on_search_failed = [](KezPhonebookSearchListener *p, gint, gint code) {
    say(p, "failed " + std::to_string(code));
  };
}

void pub_iface(KezPresencePublishedListenerInterface *i)
{
  // Logs the id it is told, so the test can match it with what publish_presence returned.
  i->on_publish_success = [](KezPresencePublishedListener *p, gint id) {
    say(p, "publish-ok " + std::to_string(id));
  };
  i->on_publish_failure = [](KezPresencePublishedListener *p, gint, const gchar *r) {
    say(p, std::string("publish-failed ") + r);
  };
}

void sub_iface(KezPresenceSubscriptionListenerInterface *i)
{
  // The URI and the reason are appended to a std::string and therefore must not be null. The
  // differing prefixes let one log tell a subscription answer from an update or a query result.
  i->on_subscribe_success = [](KezPresenceSubscriptionListener *p, gint, const gchar *uri) {
    say(p, std::string("sub-ok ") + uri);
  };
  i->on_subscribe_failure = [](KezPresenceSubscriptionListener *p, gint, const gchar *uri,
                               const gchar *r) {
    say(p, std::string("sub-failed ") + uri + " " + r);
  };
  i->on_presence_updated = [](KezPresenceSubscriptionListener *p, gint, const gchar *uri,
                              KezPresenceContext *c) {
    say(p, std::string("updated ") + uri + " " + ctx(c));
  };
  i->on_query_returned = [](KezPresenceSubscriptionListener *p, gint, const gchar *uri,
                            KezPresenceContext *c) {
    say(p, std::string("query ") + uri + " " + ctx(c));
  };
}

void mc_iface(KezMyContactsListenerInterface *i)
{
  i->on_contacts_returned = [](KezMyContactsListener *p, KezPbContactGroup *g, gint) {
    say(p, "returned " + std::to_string(kez_pb_contact_group_get_contacts_size(g)));
  };
  i->on_contact_transaction_failed = [](KezMyContactsListener *p, KezPbContact *, gint) {
    say(p, "failed");
  };
  // Logs the id where the deleted and updated callbacks log the URI. Bob, made with id b1, gives
  // added b1, whereas ann shows up as added ann@x, her URI.
  i->on_contact_added = [](KezMyContactsListener *p, KezPbContact *c, gint) {
    gchar *id = NULL;
    g_object_get(c, "id", &id, NULL);
    say(p, std::string("added ") + id);
    g_free(id);
  };
  i->on_contact_deleted = [](KezMyContactsListener *p, KezPbContact *c, gint) {
    say(p, "deleted " + uri_of(c));
  };
  i->on_contact_updated = [](KezMyContactsListener *p, KezPbContact *c, gint) {
    say(p, "updated " + uri_of(c));
  };
  // The presence comes out of the contact itself, as a new reference released below. ctx reads it
  // without a check, so the contact must already carry one when this is called.
  i->on_contact_presence_updated = [](KezMyContactsListener *p, KezPbContact *c) {
    KezPresenceContext *pc = NULL;
    g_object_get(c, "presence", &pc, NULL);
    say(p, "presence " + uri_of(c) + " " + ctx(pc));
    g_object_unref(pc);
  };
}

void rc_iface(KezRecentCallsListenerInterface *i)
{
  // Notes just that the list came back; its contents are not examined. The stored line below does
  // carry the request id.
  i->on_recent_calls_returned = [](KezRecentCallsListener *p, KezRecentCalls *, gint) {
    say(p, "returned");
  };
  i->on_recent_calls_updated = [](KezRecentCallsListener *p, KezRecentCalls *) {
    say(p, "rc-updated");
  };
  i->on_recent_calls_stored_success = [](KezRecentCallsListener *p, gint r) {
    say(p, "stored " + std::to_string(r));
  };
  i->on_recent_calls_stored_failure = [](KezRecentCallsListener *p, gint) {
    say(p, "store-failed");
  };
}

// G_IMPLEMENT_INTERFACE calls its init function with an untyped table and a data pointer. This
// adapter casts the table for pb_iface; the four after it do the same for their interfaces.
void pb_iface_init(gpointer i, gpointer)
{
  pb_iface((KezPhonebookSearchListenerInterface *)i);
}
void pub_iface_init(gpointer i, gpointer)
{
  pub_iface((KezPresencePublishedListenerInterface *)i);
}
void sub_iface_init(gpointer i, gpointer)
{
  sub_iface((KezPresenceSubscriptionListenerInterface *)i);
}
void mc_iface_init(gpointer i, gpointer)
{
  mc_iface((KezMyContactsListenerInterface *)i);
}
void rc_iface_init(gpointer i, gpointer)
{
  rc_iface((KezRecentCallsListenerInterface *)i);
}

GType probe_get_type();
// One class implements all five listeners, so a single probe can be registered for several roles
// and its log keeps the order of calls across interfaces, which the presence test compares.
G_DEFINE_TYPE_WITH_CODE(
    Probe, probe, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE(kez_phonebook_search_listener_get_type(), pb_iface_init)
        G_IMPLEMENT_INTERFACE(kez_presence_published_listener_get_type(), pub_iface_init)
            G_IMPLEMENT_INTERFACE(kez_presence_subscription_listener_get_type(), sub_iface_init)
                G_IMPLEMENT_INTERFACE(kez_my_contacts_listener_get_type(), mc_iface_init)
                    G_IMPLEMENT_INTERFACE(kez_recent_calls_listener_get_type(), rc_iface_init))

void probe_class_init(ProbeClass *klass)
{
  // Deletes the log and then chains up, as GObject requires of a finalize override.
  G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
    delete ((Probe *)o)->log;
    G_OBJECT_CLASS(probe_parent_class)->finalize(o);
  };
}

void probe_init(Probe *self)
{
  self->log = new std::vector<std::string>();
}

Probe *new_probe()
{
  return (Probe *)g_object_new(probe_get_type(), NULL);
}

// Builds a contact with a single method holding the URI, the shape uri_of reads. The local method
// reference is dropped once the contact has been given it; the contact itself belongs to the
// caller.
KezPbContact *contact(const char *id, const char *uri)
{
  KezPbContact *c = kez_pb_contact_new();
  g_object_set(c, "id", id, NULL);
  KezContactMethod *m = kez_contact_method_new();
  g_object_set(m, "uri", uri, NULL);
  kez_pb_contact_add_contact_method(c, m);
  g_object_unref(m);
  return c;
}

TEST(StubPhonebookSearcher, AnswersAtOnceWithTheCannedContact)
{
  KezPhonebookSearcher *s = KEZ_PHONEBOOK_SEARCHER(kez_stub_phonebook_searcher_new());
  kez_phonebook_searcher_phonebook_simple_search(s, "x", 0, 10); // no listener: nobody told
  Probe *p = new_probe();
  kez_phonebook_searcher_assign_phonebook_search_listener(s, KEZ_PHONEBOOK_SEARCH_LISTENER(p));
  kez_phonebook_searcher_phonebook_simple_search(s, "x", 0, 10);
  // Exactly one line is expected, which also shows that the search made before the listener was
  // assigned left nothing to deliver later.
  EXPECT_EQ(std::vector<std::string>{"result 0 1 sip:" KEZ_STUB_TEST_PERSON_ADDRESS}, *p->log);
  // Made after the log comparison, so the return value alone is under test.
  EXPECT_EQ(-1, kez_phonebook_searcher_phonebook_detailed_search(s, "x"));
  g_object_unref(s);
  g_object_unref(p);
}

TEST(StubPresenceBackend, SwitchesDecideAndAllowQueryIsOnlyStored)
{
  KezPresenceBackend *b = KEZ_PRESENCE_BACKEND(kez_stub_presence_backend_new(NULL));
  KezPresenceContext *mine = kez_presence_context_new("me", 1, "here");
  EXPECT_EQ(nullptr, kez_presence_backend_get_presence_status(b));
  // Without a listener the call returns -2 and changes nothing: the status read next is still
  // null.
  EXPECT_EQ(-2, kez_presence_backend_publish_presence(b, mine));
  EXPECT_EQ(nullptr, kez_presence_backend_get_presence_status(b));
  EXPECT_EQ(-2, kez_presence_backend_query_presence(b, "u"));
  Probe *p = new_probe();
  kez_presence_backend_assign_published_listener(b, KEZ_PRESENCE_PUBLISHED_LISTENER(p));
  kez_presence_backend_assign_subsription_listener(b, KEZ_PRESENCE_SUBSCRIPTION_LISTENER(p));
  // With both listeners assigned the same calls return -1, the number the publish-ok line also
  // reports.
  EXPECT_EQ(-1, kez_presence_backend_query_presence(b, "u"));
  EXPECT_EQ(-1, kez_presence_backend_end_presence_subscription(b, "u"));
  EXPECT_EQ(-1, kez_presence_backend_publish_presence(b, mine));
  KezPresenceContext *got = kez_presence_backend_get_presence_status(b);
  // Compares pointers: the back end gives back the very context that was published, with a
  // reference released on the next line.
  EXPECT_EQ(mine, got);
  g_object_unref(got);
  // Query is allowed here and still fails below. The subscribe switch decides for subscribe, query
  // and end alike, which gives the three sub-failed lines for v.
  g_object_set(b, "allow-subscribe", FALSE, "allow-query", TRUE, "allow-publish", FALSE, NULL);
  kez_presence_backend_subscribe_to_presence_updates(b, "v");
  kez_presence_backend_query_presence(b, "v");
  kez_presence_backend_end_presence_subscription(b, "v");
  // With publishing switched off, even a null context just produces the publish-failed line.
  kez_presence_backend_publish_presence(b, NULL);
  // Matched with the calls: the query for u gives sub-ok and then its result 1/test, ending the
  // subscription gives another sub-ok, and publishing gives publish-ok. The last four lines are
  // the four refused calls.
  std::vector<std::string> want = {"sub-ok u",
                                   "query u 1/test",
                                   "sub-ok u",
                                   "publish-ok -1",
                                   "sub-failed v Not allowed",
                                   "sub-failed v Not allowed",
                                   "sub-failed v Not allowed",
                                   "publish-failed Not allowed"};
  EXPECT_EQ(want, *p->log);
  g_object_unref(mine);
  g_object_unref(b);
  g_object_unref(p);
}

TEST(MyContactsStubBackend, EditsFollowPresenceAndMatchAfterScheme)
{
  KezMyContactsBackend *m = KEZ_MY_CONTACTS_BACKEND(kez_my_contacts_stub_backend_new());
  KezPresenceBackend *pres = KEZ_PRESENCE_BACKEND(kez_stub_presence_backend_new(NULL));
  Probe *p = new_probe();
  kez_my_contacts_backend_set_my_contacts_listener(m, KEZ_MY_CONTACTS_LISTENER(p));
  // Presence enabled but no back end: no subscription.
  kez_my_contacts_backend_enable_presence(m, TRUE);
  KezPbContact *ann = contact("", "ann@x");
  // With no presence back end set yet, the log gets added ann@x and no presence line.
  EXPECT_EQ(-1, kez_my_contacts_backend_add_contact(m, ann));
  kez_my_contacts_backend_set_presence_backend(m, pres);
  // Refuses subscriptions from here on, so bob's add and ann's edit each report presence -2 before
  // their own line.
  g_object_set(pres, "allow-subscribe", FALSE, NULL);
  KezPbContact *bob = contact("b1", "sip:bob@x");
  kez_my_contacts_backend_add_contact(m, bob);
  // An unknown URI or id returns -2, and the listener hears nothing: the expected log has no line
  // for either call.
  EXPECT_EQ(-2, kez_my_contacts_backend_delete_contact_by_uri(m, "nobody@x"));
  EXPECT_EQ(-2, kez_my_contacts_backend_delete_contact_by_id(m, "nope"));
  KezPbContact *ann2 = contact("", "ann@y");
  // Matching looks past the scheme in both directions: sip:ann@x finds the contact stored as
  // ann@x, and bob@x on the next line finds sip:bob@x.
  EXPECT_EQ(-1, kez_my_contacts_backend_edit_contact_by_uri(m, "sip:ann@x", ann2));
  EXPECT_EQ(-1, kez_my_contacts_backend_delete_contact_by_uri(m, "bob@x"));
  // Two contacts were added, one was replaced by the edit and one deleted, so the list returned
  // holds 1.
  EXPECT_EQ(-1, kez_my_contacts_backend_request_my_contacts(m));
  // The subscription (refused here) comes before the listener hears of the change.
  std::vector<std::string> want = {
      "added ann@x",   "presence sip:bob@x -2/", "added b1",  "presence ann@y -2/",
      "updated ann@y", "deleted sip:bob@x",      "returned 1"};
  EXPECT_EQ(want, *p->log);
  for (GObject *o :
       {G_OBJECT(ann2), G_OBJECT(bob), G_OBJECT(ann), G_OBJECT(p), G_OBJECT(pres), G_OBJECT(m)})
    g_object_unref(o);
}

TEST(RecentCallsStubBackend, ClearStoresThenUpdates)
{
  KezRecentCallsBackend *r = KEZ_RECENT_CALLS_BACKEND(kez_recent_calls_stub_backend_new());
  Probe *p = new_probe();
  kez_recent_calls_backend_set_recent_calls_listener(r, KEZ_RECENT_CALLS_LISTENER(p));
  // Clearing alone accounts for two lines, stored -1 and then rc-updated; the request that follows
  // adds returned.
  kez_recent_calls_backend_clear(r);
  EXPECT_EQ(-1, kez_recent_calls_backend_request_recent_calls(r));
  EXPECT_EQ((std::vector<std::string>{"stored -1", "rc-updated", "returned"}), *p->log);
  g_object_unref(r);
  g_object_unref(p);
}

} // namespace

namespace
{

TEST(MockPhonebookSearchListener, AwaitSeesTheAnswerOfItsSearch)
{
  KezMockPhonebookSearchListener *l = kez_mock_phonebook_search_listener_new();
  KezPhonebookSearchListener *pl = KEZ_PHONEBOOK_SEARCH_LISTENER(l);
  KezPbContactGroup *empty = kez_pb_contact_group_new();
  KezPbContactGroup *one = kez_pb_contact_group_new();
  KezPbContact *c = contact("", "sip:ann@x");
  kez_pb_contact_group_add_contact(one, c);

  // The answer is delivered before the await, so the listener has to remember it by search id
  // rather than catch it as it passes.
  kez_phonebook_search_listener_on_search_result(pl, 4, one, 0, 1);
  EXPECT_TRUE(kez_mock_phonebook_search_listener_await_search_result(l, 4));
  gchar *last = NULL;
  g_object_get(l, "last-result", &last, NULL);
  // The text kept as last result is the URI of the contact found.
  EXPECT_STREQ("sip:ann@x", last);
  g_free(last);
  // An answer with no contacts counts as a failed search: the await returns false although the
  // search was answered.
  kez_phonebook_search_listener_on_search_result(pl, 5, empty, 0, 0);
  EXPECT_FALSE(kez_mock_phonebook_search_listener_await_search_result(l, 5));
  kez_phonebook_search_listener_on_search_result(pl, 6, one, 0, 1);
  // The failure of search 7 follows a good result for search 6, which must not make the await for
  // 7 succeed.
  kez_phonebook_search_listener_on_search_failed(pl, 7, 2);
  EXPECT_FALSE(kez_mock_phonebook_search_listener_await_search_result(l, 7));
  // An answer from another thread is seen with its result.
  std::thread t([&] { kez_phonebook_search_listener_on_search_result(pl, 8, one, 0, 1); });
  // Whether the thread answers before or during this wait is left open; both must give true.
  EXPECT_TRUE(kez_mock_phonebook_search_listener_await_search_result(l, 8));
  // Joined before the listener and the group are released, since the thread uses both.
  t.join();
  // A search never answered gives up instead of waiting for ever.
  gint64 start = g_get_monotonic_time();
  EXPECT_FALSE(kez_mock_phonebook_search_listener_await_search_result(l, 99));
  // g_get_monotonic_time counts microseconds, so the limit is 8,000,000, or 8 seconds.
  EXPECT_LT(g_get_monotonic_time() - start, 8 * G_USEC_PER_SEC);
  for (GObject *o : {G_OBJECT(c), G_OBJECT(one), G_OBJECT(empty), G_OBJECT(l)})
    g_object_unref(o);
}

TEST(TestLogAppender, OneLinePerRecordWithoutTrailingBreaks)
{
  // g_dir_make_tmp replaces the X characters to get a fresh directory, so no older log can mix
  // into the text read back.
  gchar *dir = g_dir_make_tmp("kezlog-XXXXXX", NULL);
  gchar *path = g_build_filename(dir, "test.log", NULL);
  KezTestLogAppender *a = kez_test_log_appender_new(path);
  // Two trailing line breaks in the message must come out as the single one that ends the record.
  KezLogRecord *r = kez_log_record_new("SIP", 3, "hello\n\n");
  kez_log_appender_write(KEZ_LOG_APPENDER(a), r);
  KezLogRecord *r2 = kez_log_record_new("Client", 1, "x");
  kez_log_appender_write(KEZ_LOG_APPENDER(a), r2);
  gchar *text = NULL;
  // Read while the appender is still alive, so each record has to be in the file by the time its
  // write call returns.
  ASSERT_TRUE(g_file_get_contents(path, &text, NULL, NULL));
  // The expected text uses the formatter's own level names, so the test fixes the layout of level,
  // category and message but not the wording of levels.
  gchar *l3 = kez_log_record_format_level(3), *l1 = kez_log_record_format_level(1);
  EXPECT_EQ(std::string(l3) + " - SIP - hello\n" + l1 + " - Client - x\n", text);
  g_free(l3);
  g_free(l1);
  g_free(text);
  g_object_unref(a);
  // Without its file the appender drops records instead of failing.
  gchar *bad = g_build_filename(dir, "missing", "test.log", NULL);
  KezTestLogAppender *b = kez_test_log_appender_new(bad);
  kez_log_appender_write(KEZ_LOG_APPENDER(b), r);
  g_object_unref(b);
  g_object_unref(r);
  g_object_unref(r2);
  // The file goes first because g_rmdir removes a directory only when it is empty.
  g_remove(path);
  g_rmdir(dir);
  g_free(bad);
  g_free(path);
  g_free(dir);
}

} // namespace
