// The my-contacts and recent-calls file back ends: results, listener order, presence
// subscriptions, and that nothing stored is lost (atomic saves, damaged files kept aside).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>

#include <glib/gstdio.h>

#include "kezdirectory_fakes.h"
#include "kezmycontactsfilebackend.h"
#include "kezrecentcallsfilebackend.h"

using kez::test::Recorder;

namespace
{

// Builds a contact with one contact method. Passing NULL as id leaves the property unset, which is
// how a test reaches the back end's own choice of id. The caller owns the result.
KezPbContact *contact(const char *id, const char *uri)
{
  KezPbContact *c = kez_pb_contact_new();
  if (id)
    g_object_set(c, "id", id, NULL);
  KezContactMethod *m = kez_contact_method_new();
  g_object_set(m, "uri", uri, NULL);
  kez_pb_contact_add_contact_method(c, m);
  g_object_unref(m);
  return c;
}

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened gives an empty
// string, so a search in it simply finds nothing.
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The length is passed along, so content with NUL bytes is written whole. ASSERT_TRUE needs a void
// function, and on failure it leaves this helper but not the test that called it.
void write_file(const std::string &path, const std::string &bytes)
{
  ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(), (gssize)bytes.size(), NULL));
}

// Captures the warnings of the framework's log domain.
struct Warnings {
  // Filled by the log handler in the order the messages arrive.
  std::vector<std::string> lines;
  guint id;
  Warnings()
  {
    // The fatal flag is part of the mask so that warnings are still caught when GLib has been told
    // to treat them as fatal. The handler keeps the address of this object, so it must not be
    // copied or moved while registered.
    id = g_log_set_handler(
        "KEZ", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL),
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
          static_cast<Warnings *>(data)->lines.push_back(message);
        },
        this);
  }
  // Removes the handler before the vector it writes to goes away.
  ~Warnings() { g_log_remove_handler("KEZ", id); }
};

// A temporary directory for one test or one round of a loop. Tests declare it before the back
// ends, so it is destroyed after them and the folder is still there while they shut down.
struct Folder {
  std::string dir;
  Folder()
  {
    // GLib replaces the XXXXXX with characters that make the name unique, so parallel runs do not
    // share files.
    gchar *d = g_dir_make_tmp("kezdirectory-XXXXXX", NULL);
    dir = d;
    g_free(d);
  }
  ~Folder()
  {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  std::string path(const char *name) const { return dir + "/" + name; }
  // Directory order is unspecified, hence the sort. It also gives a fixed position to look at:
  // "mycontacts.xml" sorts before any longer name that starts with it, so a copy set aside is
  // names[1].
  std::vector<std::string> names() const
  {
    std::vector<std::string> out;
    GDir *d = g_dir_open(dir.c_str(), 0, NULL);
    while (const gchar *n = g_dir_read_name(d))
      out.push_back(n);
    g_dir_close(d);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A contact back end wired to two recorders: one for what its listener hears, one for what it asks
// of the presence service. The recorders are members, so they outlive the objects released in the
// destructor body.
struct MyContacts {
  Recorder events, presence;
  KezMyContactsBackend *backend;
  GObject *listener, *presence_backend;
  // The listeners are attached before any request, so the first event is caught. Attaching the
  // presence back end is what puts "listener set" at the start of the presence record.
  explicit MyContacts(const std::string &file)
  {
    backend = KEZ_MY_CONTACTS_BACKEND(kez_my_contacts_file_backend_new(file.c_str()));
    listener = kez::test::recording_my_contacts_listener(&events);
    presence_backend = kez::test::recording_presence_backend(&presence);
    kez_my_contacts_backend_set_my_contacts_listener(backend, KEZ_MY_CONTACTS_LISTENER(listener));
    kez_my_contacts_backend_set_presence_backend(backend, KEZ_PRESENCE_BACKEND(presence_backend));
  }
  ~MyContacts()
  {
    // The presence back end is detached while both sides still exist, before any reference is
    // dropped.
    kez_my_contacts_backend_set_presence_backend(backend, NULL);
    g_object_unref(backend);
    g_object_unref(listener);
    g_object_unref(presence_backend);
  }
  // Returns the back end's result code and gives up the local reference to the contact, whatever
  // the result.
  gint add(const char *id, const char *uri)
  {
    KezPbContact *c = contact(id, uri);
    gint r = kez_my_contacts_backend_add_contact(backend, c);
    g_object_unref(c);
    return r;
  }
  // Gives -1 when there is no list at all, so a test can tell "not loaded" from "loaded and
  // empty", which is 0.
  gint size()
  {
    KezPbContactGroup *g = kez_my_contacts_backend_get_cached_contacts(backend);
    gint n = g ? kez_pb_contact_group_get_contacts_size(g) : -1;
    if (g)
      g_object_unref(g);
    return n;
  }
};

// Walks through the result codes: -1 for a change that was made and saved, -2 when no contact
// matches. The expected event line at the end has no entry for the calls that returned -2, so a
// miss must stay silent.
TEST(MyContactsFileBackend, RequestAddDeleteEdit)
{
  Folder f;
  MyContacts mc(f.path("mycontacts.xml"));
  EXPECT_EQ(mc.size(), -1) << "no list before the first request";
  EXPECT_EQ(kez_my_contacts_backend_request_my_contacts(mc.backend), -1);
  EXPECT_EQ(mc.size(), 0);
  // Without an id the contact is stored under its URI, which the file and the later event text
  // both show.
  EXPECT_EQ(mc.add(NULL, "sip:ann"), -1);
  EXPECT_NE(read_file(f.path("mycontacts.xml")).find("<Contact id=\"sip:ann\">"),
            std::string::npos);
  EXPECT_EQ(kez_my_contacts_backend_delete_contact_by_id(mc.backend, "nobody"), -2);
  // By URI: the same text after the scheme, byte for byte.
  EXPECT_EQ(kez_my_contacts_backend_delete_contact_by_uri(mc.backend, "sip:Ann"), -2);
  // The scheme is not compared: "h323:ann" and "sip:ann" both leave "ann" and match.
  EXPECT_EQ(kez_my_contacts_backend_delete_contact_by_uri(mc.backend, "h323:ann"), -1);
  EXPECT_EQ(mc.add("x", "sip:a@x:5060"), -1);
  // The two URIs share just the ":5060" at the end. The text to compare must start after the first
  // colon; cutting at the last one would leave "5060" in both and delete the wrong contact.
  EXPECT_EQ(kez_my_contacts_backend_delete_contact_by_uri(mc.backend, "sip:b@y:5060"), -2);
  // The same near miss, now through a presence update and an edit. Neither may reach contact x.
  KezPresenceContext *busy = kez_presence_context_new("b@y:5060", 3, "");
  kez_presence_subscription_listener_on_presence_updated(
      KEZ_PRESENCE_SUBSCRIPTION_LISTENER(mc.backend), 1, "sip:b@y:5060", busy);
  g_object_unref(busy);
  KezPbContact *replacement = contact("y", "sip:new");
  EXPECT_EQ(kez_my_contacts_backend_edit_contact_by_uri(mc.backend, "sip:b@y:5060", replacement),
            -2);
  // The replacement brings its own id, so the event names y although x was asked for.
  EXPECT_EQ(kez_my_contacts_backend_edit_contact_by_id(mc.backend, "x", replacement), -1);
  g_object_unref(replacement);
  EXPECT_EQ(mc.events.joined(), "returned 0 -1; added sip:ann -1; deleted sip:ann -1; added x -1; "
                                "updated y -1");
  // A fresh back end reads what was saved.
  MyContacts again(f.path("mycontacts.xml"));
  kez_my_contacts_backend_request_my_contacts(again.backend);
  // The first back end is still alive here, so the contact must already have been on disk when the
  // edit returned.
  EXPECT_EQ(again.events.joined(), "returned 1 -1");
}

// Follows the subscriptions through enabling, adding, reloading, editing and disabling, checked as
// one ordered record.
TEST(MyContactsFileBackend, PresenceSubscriptionsFollowTheList)
{
  Folder f;
  MyContacts mc(f.path("mycontacts.xml"));
  // Switched on before the first request: nothing to subscribe yet.
  kez_my_contacts_backend_enable_presence(mc.backend, TRUE);
  mc.add("a", "sip:a");
  mc.add("b", "sip:b");
  kez_my_contacts_backend_request_my_contacts(mc.backend);
  KezPbContact *c = contact("c", "sip:c");
  kez_my_contacts_backend_edit_contact_by_id(mc.backend, "a", c);
  g_object_unref(c);
  // In order: each add subscribes its contact, the request reloads the list and so ends and renews
  // both, and the edit ends a before subscribing c.
  EXPECT_EQ(mc.presence.joined(), "listener set; subscribe sip:a; subscribe sip:b; "
                                  "end sip:a; end sip:b; subscribe sip:a; subscribe sip:b; "
                                  "end sip:a; subscribe sip:c");
  // The listener hears of the edit after the subscriptions changed.
  EXPECT_EQ(mc.events.events.back(), "updated c -1");

  // Both records are emptied so that the checks below see just the updates that follow.
  mc.presence.events.clear();
  mc.events.events.clear();
  KezPresenceContext *away = kez_presence_context_new("b", 2, "lunch");
  auto *as_listener = KEZ_PRESENCE_SUBSCRIPTION_LISTENER(mc.backend);
  kez_presence_subscription_listener_on_presence_updated(as_listener, 1, "sip:nobody", away);
  // After the scheme this is "b@x:5060", which starts like contact b's "b" but is not equal to it,
  // so a prefix match would be wrong.
  kez_presence_subscription_listener_on_presence_updated(as_listener, 1, "sip:b@x:5060", away);
  EXPECT_EQ(mc.events.joined(), "") << "no contact has that URI";
  kez_presence_subscription_listener_on_presence_updated(as_listener, 1, "pres:b", away);
  // A refused subscription is shown to the user as presence too: the contact gets a context with
  // the URI as presentity, status -2 and an empty note. The reason "403" does not appear in it.
  kez_presence_subscription_listener_on_subscribe_failure(as_listener, 2, "sip:c", "403");
  EXPECT_EQ(mc.events.joined(), "presence b b/2/lunch; presence c sip:c/-2/");
  g_object_unref(away);
  kez_my_contacts_backend_enable_presence(mc.backend, FALSE);
  // c is ended ahead of b because the edit put it in the place that a had held.
  EXPECT_EQ(mc.presence.joined(), "end sip:c; end sip:b");
}

// Presence updates arrive on the protocol thread while the program changes the list.
TEST(MyContactsFileBackend, PresenceUpdatesFromAnotherThread)
{
  Folder f;
  MyContacts mc(f.path("mycontacts.xml"));
  kez_my_contacts_backend_request_my_contacts(mc.backend);
  // Atomic because one thread sets it while the other polls it; a plain bool would be a data race.
  std::atomic<bool> stop{false};
  std::thread protocol([&] {
    KezPresenceContext *online = kez_presence_context_new("x", 1, "");
    while (!stop)
      for (const char *uri : {"sip:c0", "sip:c1", "sip:c2"})
        kez_presence_subscription_listener_on_presence_updated(
            KEZ_PRESENCE_SUBSCRIPTION_LISTENER(mc.backend), 1, uri, online);
    g_object_unref(online);
  });
  // The ids cycle through c0, c1 and c2, the same three the other thread reports on, so each is
  // added and deleted ten times. An update can thus hit a contact that is present, just arriving
  // or just gone.
  for (int i = 0; i < 30; i++) {
    std::string id = "c" + std::to_string(i % 3), uri = "sip:" + id;
    mc.add(id.c_str(), uri.c_str());
    kez_my_contacts_backend_delete_contact_by_id(mc.backend, id.c_str());
  }
  stop = true;
  // The thread uses the back end, so it has to finish before the fixture is destroyed. The size is
  // checked after the join, when nothing else is running.
  protocol.join();
  EXPECT_EQ(mc.size(), 0);
}

// The inner block closes the first back end, so the second one knows the two contacts from the
// file alone.
TEST(MyContactsFileBackend, AChangeBeforeTheRequestKeepsTheStoredList)
{
  Folder f;
  {
    MyContacts mc(f.path("mycontacts.xml"));
    kez_my_contacts_backend_request_my_contacts(mc.backend);
    mc.add("a", "sip:a");
    mc.add("b", "sip:b");
  }
  MyContacts mc(f.path("mycontacts.xml"));
  kez_my_contacts_backend_enable_presence(mc.backend, TRUE);
  // No request has been made, so this add has to read the file first. Saving without reading would
  // replace a and b with a list holding c alone.
  EXPECT_EQ(mc.add("c", "sip:c"), -1);
  EXPECT_EQ(mc.size(), 3);
  // Reading first made no listener call and no subscription of its own.
  EXPECT_EQ(mc.events.joined(), "added c -1");
  EXPECT_EQ(mc.presence.joined(), "listener set; subscribe sip:c");
  // Reads the file apart from the back end, since its cached list could be right while the file is
  // not.
  KezPbContactGroup *stored =
      kez_pb_contact_group_new_from_my_contacts_file(f.path("mycontacts.xml").c_str());
  EXPECT_EQ(kez_pb_contact_group_get_contacts_size(stored), 3);
  g_object_unref(stored);
}

// The folder in the path is not created, so saving fails with -3. The contact stays in the list,
// and the listener gets the same -3 as the caller.
TEST(MyContactsFileBackend, AFailedWriteKeepsTheChangeInMemory)
{
  Folder f;
  MyContacts mc(f.path("missing-folder/mycontacts.xml"));
  kez_my_contacts_backend_request_my_contacts(mc.backend);
  EXPECT_EQ(mc.add("a", "sip:a"), -3);
  EXPECT_EQ(mc.size(), 1);
  EXPECT_EQ(mc.events.events.back(), "added a -3");
}

// One kind of broken file; the name identifies the case in failure messages.
struct DamagedCase {
  const char *name;
  std::string bytes;
};

// Derives the broken contents from a valid document, which must be at least 20 bytes long or the
// subtraction wraps around. For the contact list the cut removes "</ContactSet>" (13 bytes) and 7
// bytes of the tag before it, leaving "</Co". The binary case gives its length of 10 explicitly
// because its first byte is NUL and would otherwise end the string.
std::vector<DamagedCase> damaged_files(const std::string &good, const char *wrong_root)
{
  return {{"truncated", good.substr(0, good.size() - 20)},
          {"empty", ""},
          {"wrong root", std::string("<?xml version=\"1.0\"?>\n<") + wrong_root + "/>"},
          {"binary", std::string("\x00\x01\xfe\xff\x89PNG\r\n", 10)}};
}

// Checks that a file that cannot be read costs the user nothing: the list starts empty, there is
// one warning, and the old bytes remain under another name after the next save.
TEST(MyContactsFileBackend, ADamagedFileIsKeptAsideAndTheListStartsEmpty)
{
  std::string good = "<?xml version=\"1.0\"?>\n<ContactSet><Contacts><Contact id=\"a\">"
                     "<ContactMethodGroups><ContactMethodGroup><ContactMethod><Uri>sip:a</Uri>"
                     "</ContactMethod></ContactMethodGroup></ContactMethodGroups></Contact>"
                     "</Contacts></ContactSet>";
  // Any root reads as a contact list, so the wrong-root case does not apply here.
  for (const DamagedCase &dc : damaged_files(good, "")) {
    if (std::string(dc.name) == "wrong root")
      continue;
    // A new folder per case, so the file count below is not affected by the case before.
    Folder f;
    write_file(f.path("mycontacts.xml"), dc.bytes);
    Warnings w;
    MyContacts mc(f.path("mycontacts.xml"));
    kez_my_contacts_backend_request_my_contacts(mc.backend);
    EXPECT_EQ(mc.events.joined(), "returned 0 -1") << dc.name;
    // Fatal, because the next check reads lines[0].
    ASSERT_EQ(w.lines.size(), 1u) << dc.name;
    // An empty file has no position to report; for the others the warning must say on which line
    // reading failed.
    if (!dc.bytes.empty()) {
      EXPECT_NE(w.lines[0].find("line "), std::string::npos) << w.lines[0];
    }
    // This add saves a new mycontacts.xml. The folder should then hold two files, the new list and
    // the damaged one.
    mc.add("b", "sip:b");
    auto names = f.names();
    ASSERT_EQ(names.size(), 2u) << dc.name;
    EXPECT_EQ(names[1].rfind("mycontacts.xml.damaged-", 0), 0u) << names[1];
    EXPECT_EQ(read_file(f.path(names[1].c_str())), dc.bytes) << dc.name;
  }
}

// The normal first start: no file yet. The request must neither warn nor create one.
TEST(MyContactsFileBackend, AMissingFileIsNotDamaged)
{
  Folder f;
  Warnings w;
  MyContacts mc(f.path("mycontacts.xml"));
  kez_my_contacts_backend_request_my_contacts(mc.backend);
  EXPECT_TRUE(w.lines.empty());
  EXPECT_TRUE(f.names().empty());
}

// ---------------------------------------------------------------- recent calls

struct RecentCalls {
  Recorder events;
  KezRecentCallsBackend *backend;
  GObject *listener;
  // Attaches the listener before any request or call, so nothing the back end reports is missed.
  explicit RecentCalls(const std::string &file)
  {
    backend = KEZ_RECENT_CALLS_BACKEND(kez_recent_calls_file_backend_new(file.c_str()));
    listener = kez::test::recording_recent_calls_listener(&events);
    kez_recent_calls_backend_set_recent_calls_listener(backend,
                                                       KEZ_RECENT_CALLS_LISTENER(listener));
  }
  ~RecentCalls()
  {
    g_object_unref(backend);
    g_object_unref(listener);
  }
  // The pointer is borrowed: callers must not unref it, and may use it only while the fixture
  // exists.
  KezRecentCalls *list()
  {
    KezRecentCalls *l = kez_recent_calls_backend_get_cached_recent_calls(backend);
    g_object_unref(l); // the back end keeps it
    return l;
  }
};

// Without a storyboard the call gets a ready-made one, which is released here. A storyboard passed
// in remains the caller's, who can go on changing it after the call is in the list.
void add_call(KezRecentCalls *calls, const char *id, KezConferenceStoryboard *sb = NULL)
{
  KezPbContact *c = contact(id, "sip:x");
  KezConferenceStoryboard *own =
      sb ? NULL : kez_conference_storyboard_new_from_data(1, "1", "2", "3", 1);
  kez_recent_calls_add_recent_call(calls, c, sb ? sb : own);
  if (own)
    g_object_unref(own);
  g_object_unref(c);
}

// Joins the contact ids in list order, index 0 first, so an expected list reads "d,c,b". The
// contacts need an id, because NULL cannot be appended to a string.
std::string ids(KezRecentCalls *calls)
{
  std::string out;
  for (gint i = 0; i < kez_recent_calls_get_call_count(calls); i++) {
    KezPbContact *c = kez_recent_calls_get_call_contact(calls, i);
    gchar *id = NULL;
    g_object_get(c, "id", &id, NULL);
    out += std::string(i ? "," : "") + id;
    g_free(id);
    g_object_unref(c);
  }
  return out;
}

// Covers the limit, the newest-first order and how changes to a running call travel through the
// list that holds it.
TEST(RecentCallsList, BoundedNewestFirstWithForwardedChanges)
{
  KezRecentCalls *calls = kez_recent_calls_new(3);
  int changed = 0;
  g_signal_connect(calls, "changed",
                   G_CALLBACK(+[](KezRecentCalls *, gpointer n) { ++*static_cast<int *>(n); }),
                   &changed);
  add_call(calls, "a");
  add_call(calls, "b");
  add_call(calls, "c");
  // Drops the count from the three adds, so the next check sees the fourth alone.
  changed = 0;
  KezConferenceStoryboard *running = kez_conference_storyboard_new(1);
  add_call(calls, "d", running);
  // Adding d pushes a out of the list of three, yet the two effects together raise one signal.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(ids(calls), "d,c,b");
  // Valid indexes are 0 to 2 here; one past the end and a negative index both give NULL.
  EXPECT_EQ(kez_recent_calls_get_call_contact(calls, 3), nullptr);
  EXPECT_EQ(kez_recent_calls_get_call_storyboard(calls, -1), nullptr);
  kez_conference_storyboard_mark_start(running);
  EXPECT_EQ(changed, 2) << "a running call's change is the list's change";

  // Swapped away, the call's changes follow it to the other list.
  KezRecentCalls *other = kez_recent_calls_new(5);
  int other_changed = 0;
  g_signal_connect(other, "changed",
                   G_CALLBACK(+[](KezRecentCalls *, gpointer n) { ++*static_cast<int *>(n); }),
                   &other_changed);
  kez_recent_calls_swap_without_notify(calls, other);
  // The limit moves along with the calls: the list made for 3 now allows 5.
  EXPECT_EQ(kez_recent_calls_get_max_call_count(calls), 5);
  kez_conference_storyboard_mark_end(running, 1, "");
  // The running call now belongs to the other list, so the first count stays at 2 and the other
  // goes from 0 to 1.
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(other_changed, 1);
  // Cleared, finalised: the storyboard outlives the list and reaches nothing.
  EXPECT_TRUE(kez_recent_calls_clear(other));
  g_object_unref(other);
  g_object_unref(calls);
  KezConferenceStoryboard *later = kez_conference_storyboard_new(1);
  KezRecentCalls *gone = kez_recent_calls_new(2);
  add_call(gone, "e", later);
  // The list goes away while the storyboard is still referenced here. If the list's signal handler
  // were still connected, the mark_start after this would call into freed memory.
  g_object_unref(gone);
  kez_conference_storyboard_mark_start(later);
  g_object_unref(later);
  g_object_unref(running);
}

// Timelines change on conference threads while the list drops and gains calls.
TEST(RecentCallsList, ChangesFromOtherThreadsWhileCallsLeave)
{
  KezRecentCalls *calls = kez_recent_calls_new(2);
  std::atomic<int> changed{0};
  g_signal_connect(calls, "changed", G_CALLBACK(+[](KezRecentCalls *c, gpointer n) {
                     // Calls back into the list from its own signal, so the list must not be
                     // holding a non-recursive lock when it emits.
                     kez_recent_calls_get_call_count(c);
                     ++*static_cast<std::atomic<int> *>(n);
                   }),
                   &changed);
  std::vector<std::thread> threads;
  // Four threads with 50 calls each add 200 calls to a list of two. By the time a thread marks its
  // call, others may have pushed that call out.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([calls] {
      for (int i = 0; i < 50; i++) {
        KezConferenceStoryboard *sb = kez_conference_storyboard_new(1);
        add_call(calls, "t", sb);
        kez_conference_storyboard_mark_start(sb);
        kez_conference_storyboard_mark_end(sb, 1, "");
        // The thread's own reference keeps the storyboard valid for both marks even if the list
        // has dropped it.
        g_object_unref(sb);
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(kez_recent_calls_get_call_count(calls), 2);
  // Each of the 200 adds signals. Marks on calls already pushed out do not count, and how many
  // those are depends on timing, so the check is a lower bound.
  EXPECT_GE(changed.load(), 200);
  g_object_unref(calls);
}

// Adding, starting and clearing each give a "stored" line and then an "updated" one, so a listener
// that reacts to an update finds the file already written.
TEST(RecentCallsFileBackend, EveryChangeIsStoredThenReported)
{
  Folder f;
  RecentCalls rc(f.path("recentcalls.xml"));
  EXPECT_EQ(kez_recent_calls_backend_request_recent_calls(rc.backend), -1);
  KezConferenceStoryboard *running = kez_conference_storyboard_new(2);
  add_call(rc.list(), "a", running);
  kez_conference_storyboard_mark_start(running);
  kez_recent_calls_backend_clear(rc.backend);
  EXPECT_EQ(rc.events.joined(), "returned 0 -1; stored -1; updated 1; stored -1; updated 1; "
                                "stored -1; updated 0");
  // Clearing writes an empty list to the file; it does not delete the file.
  EXPECT_NE(read_file(f.path("recentcalls.xml")).find("<RecentCalls/>"), std::string::npos);
  g_object_unref(running);

  RecentCalls nameless("");
  add_call(nameless.list(), "a");
  // A failed save is reported with -2 but does not hold back the update: the call is still in the
  // list.
  EXPECT_EQ(nameless.events.joined(), "not stored -2; updated 1");
}

// The calls are added from e to a, and since the newest comes first they read back as a to e.
// Loading counts as an answer to the request and not as a change, so no "updated" or "stored" line
// may appear.
TEST(RecentCallsFileBackend, RequestReadsTheFileWithoutChanged)
{
  Folder f;
  {
    RecentCalls rc(f.path("recentcalls.xml"));
    for (const char *id : {"e", "d", "c", "b", "a"})
      add_call(rc.list(), id);
  }
  RecentCalls rc(f.path("recentcalls.xml"));
  // Fetched before the request on purpose, to show that a pointer taken early sees the loaded
  // calls.
  KezRecentCalls *held = rc.list();
  kez_recent_calls_backend_request_recent_calls(rc.backend);
  EXPECT_EQ(rc.events.joined(), "returned 5 -1");
  EXPECT_EQ(ids(held), "a,b,c,d,e") << "the same object now holds the stored calls";
}

// The counterpart for calls of changing contacts before the request: the file has to be read
// before the new call is saved, or old1 and old2 would be lost.
TEST(RecentCallsFileBackend, ACallBeforeTheRequestKeepsTheStoredCalls)
{
  Folder f;
  {
    RecentCalls rc(f.path("recentcalls.xml"));
    add_call(rc.list(), "old1");
    add_call(rc.list(), "old2");
  }
  RecentCalls rc(f.path("recentcalls.xml"));
  add_call(rc.list(), "new");
  EXPECT_EQ(ids(rc.list()), "new,old2,old1");
  // The limit of 128 is far above three calls, so nothing is cut when reading the file back.
  KezRecentCalls *stored =
      kez_recent_calls_new_from_recent_calls_file(f.path("recentcalls.xml").c_str(), 128);
  EXPECT_EQ(ids(stored), "new,old2,old1");
  g_object_unref(stored);
}

// A call that rings as the program signs in is added (and the file read) before the window
// asks for the list: the request keeps that very call, so its end is still stored.
TEST(RecentCallsFileBackend, ACallRunningAtTheRequestStoresItsEnd)
{
  Folder f;
  {
    RecentCalls rc(f.path("recentcalls.xml"));
    add_call(rc.list(), "old");
  }
  RecentCalls rc(f.path("recentcalls.xml"));
  KezConferenceStoryboard *ringing = kez_conference_storyboard_new(2);
  // This add makes the back end read the file, so the request that follows finds a list that is
  // already loaded and has a live call in it.
  add_call(rc.list(), "ringing", ringing);
  kez_recent_calls_backend_request_recent_calls(rc.backend);
  EXPECT_EQ(ids(rc.list()), "ringing,old");
  KezConferenceStoryboard *listed = kez_recent_calls_get_call_storyboard(rc.list(), 0);
  // Compares the pointers, not the contents. A copy read from the file would look the same but
  // would not receive the end of the call.
  EXPECT_EQ(listed, ringing) << "the list holds a copy in place of the running call";
  // Accepts NULL, so the cleanup also works when the check above has failed.
  g_clear_object(&listed);
  rc.events.events.clear();
  // The end arrives through the storyboard alone. It must lead to a save and an update, and the
  // reason 12 is then looked up in the file.
  kez_conference_storyboard_mark_end(ringing, 12, "");
  EXPECT_EQ(rc.events.joined(), "stored -1; updated 2");
  KezRecentCalls *stored =
      kez_recent_calls_new_from_recent_calls_file(f.path("recentcalls.xml").c_str(), 128);
  ASSERT_NE(stored, nullptr);
  KezConferenceStoryboard *first = kez_recent_calls_get_call_storyboard(stored, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(first), 12);
  g_object_unref(first);
  g_object_unref(stored);
  g_object_unref(ringing);
}

// Unlike the contact list, a wrong root element counts as damage here, so all four cases run.
TEST(RecentCallsFileBackend, ADamagedFileIsKeptAside)
{
  std::string good =
      "<?xml version=\"1.0\"?>\n<RecentCalls><Call><Storyboard><Direction>1"
      "</Direction><EndedReason>1</EndedReason><Initiated>1</Initiated><Started>2"
      "</Started><Ended>3</Ended></Storyboard><Contact id=\"a\"><ContactMethodGroups>"
      "<ContactMethodGroup><ContactMethod><Uri>sip:a</Uri></ContactMethod>"
      "</ContactMethodGroup></ContactMethodGroups></Contact></Call></RecentCalls>";
  for (const DamagedCase &dc : damaged_files(good, "ContactSet")) {
    Folder f;
    write_file(f.path("recentcalls.xml"), dc.bytes);
    Warnings w;
    RecentCalls rc(f.path("recentcalls.xml"));
    kez_recent_calls_backend_request_recent_calls(rc.backend);
    EXPECT_EQ(rc.events.joined(), "returned 0 -1") << dc.name;
    ASSERT_EQ(w.lines.size(), 1u) << dc.name;
    // Makes the back end save, so that a new file stands beside the damaged one and both can be
    // compared.
    add_call(rc.list(), "b");
    auto names = f.names();
    ASSERT_EQ(names.size(), 2u) << dc.name;
    EXPECT_EQ(read_file(f.path(names[1].c_str())), dc.bytes) << dc.name;
    KezRecentCalls *stored =
        kez_recent_calls_new_from_recent_calls_file(f.path("recentcalls.xml").c_str(), 128);
    ASSERT_NE(stored, nullptr);
    // The new file holds just the call added after the damage was found; nothing of the damaged
    // content is carried over.
    EXPECT_EQ(ids(stored), "b");
    g_object_unref(stored);
  }
}

} // namespace
