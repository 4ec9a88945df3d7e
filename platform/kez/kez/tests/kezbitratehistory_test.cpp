// The bitrate history: the in-memory database, its file text (checked with xmllint) and the
// file database under damaged files, concurrent calls and a writer killed at random moments.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kezbitratehistory.h"
#include "kezconformance.h"
#include "kezfilebitratedatabase.h"
#include "kezmemorybitratedatabase.h"

namespace
{

// Tests the bitrate history in memory, as XML text and as a file shared by several writers. Small
// helpers build entries, add them and reduce search results to counts, so the tests can compare
// plain numbers. File tests work in a TempFolder and check the text with xmllint or by reading it
// back. The killed-writer test starts this same binary with KEZ_HISTORY_WRITER set, which turns
// the otherwise skipped writer test into its child.
KezBitrateDatabaseEntry *entry(guint time, const char *mac, const char *uri, guint send = 768,
                               gint change = 0, gboolean limited = FALSE)
{
  KezNetworkLocation *where = kez_network_location_new(mac);
  KezBitrateDatabaseEntry *e = kez_bitrate_database_entry_new();
  // The receive side is derived from the send side but differs from it, so swapped fields show up:
  // 768 and not limited to send becomes 769 and limited to receive.
  g_object_set(e, "time", time, "location", where, "contact-uri", uri, "send-rate", send,
               "send-rate-change", change, "send-rate-limited", limited, "recv-rate", send + 1,
               "recv-rate-change", -change, "recv-rate-limited", !limited, NULL);
  g_object_unref(where);
  return e;
}

void add(KezBitrateDatabase *db, guint time, const char *mac, const char *uri)
{
  KezBitrateDatabaseEntry *e = entry(time, mac, uri);
  kez_bitrate_database_add(db, e);
  g_object_unref(e);
}

// Walks the indexes until the database returns null, which marks the end. An entry comes back with
// a reference that the loop has to release.
gint count(KezMemoryBitrateDatabase *db)
{
  gint n = 0;
  while (KezBitrateDatabaseEntry *e = kez_memory_bitrate_database_get_by_index(db, n)) {
    g_object_unref(e);
    n++;
  }
  return n;
}

// The index must be below count(db), because the entry is used without a null check. Index 0 is
// the newest entry.
guint time_at(KezMemoryBitrateDatabase *db, gint index)
{
  KezBitrateDatabaseEntry *e = kez_memory_bitrate_database_get_by_index(db, index);
  guint time = 0;
  g_object_get(e, "time", &time, NULL);
  g_object_unref(e);
  return time;
}

// Sizes of the three match lists. They overlap: an entry that matches both location and contact is
// counted in the other two as well.
struct Found {
  gint both, location, contact;
};

Found search(KezBitrateDatabase *db, const char *mac, const char *uri)
{
  KezNetworkLocation *where = kez_network_location_new(mac);
  KezBitrateSearchResult *r = kez_bitrate_database_search(db, where, uri);
  KezBitrateDatabaseEntryList *a, *b, *c;
  // Hands out a new reference to each of the three lists, so they are released separately from the
  // result.
  g_object_get(r, "location-and-contact-matches", &a, "location-matches", &b, "contact-matches", &c,
               NULL);
  Found f{kez_bitrate_database_entry_list_size(a), kez_bitrate_database_entry_list_size(b),
          kez_bitrate_database_entry_list_size(c)};
  g_object_unref(a);
  g_object_unref(b);
  g_object_unref(c);
  g_object_unref(r);
  g_object_unref(where);
  return f;
}

// Wraps call elements in a complete document. The calls go in as they are, without escaping, so a
// test can pass in any markup; another namespace makes the root foreign.
std::string history(const std::string &calls, const char *ns = KEZ_BITRATE_HISTORY_NAMESPACE)
{
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BitrateDatabase xmlns=\"") + ns +
         "\">" + calls + "</BitrateDatabase>\n";
}

// Runs xmllint with @args on @path; its exit status and output.
int xmllint(const std::vector<std::string> &args, const std::string &path, std::string *out)
{
  // g_spawn_sync wants an array of writable strings ending in NULL, so the arguments are
  // duplicated here and freed once the child has finished.
  std::vector<gchar *> argv{g_strdup("xmllint")};
  for (const std::string &a : args)
    argv.push_back(g_strdup(a.c_str()));
  argv.push_back(g_strdup(path.c_str()));
  argv.push_back(NULL);
  gchar *stdout_text = NULL, *stderr_text = NULL;
  gint status = -1;
  GError *error = NULL;
  gboolean ran = g_spawn_sync(NULL, argv.data(), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL,
                              &stdout_text, &stderr_text, &status, &error);
  // This also passes the closing NULL to g_free, which ignores it.
  for (gchar *a : argv)
    g_free(a);
  EXPECT_TRUE(ran) << (error ? error->message : "");
  g_clear_error(&error);
  // Error text follows standard output, so a failed expectation can print xmllint's own complaint.
  if (out)
    *out = std::string(stdout_text ? stdout_text : "") + (stderr_text ? stderr_text : "");
  g_free(stdout_text);
  g_free(stderr_text);
  // Reduces the outcome to 0 or 1: a program that couldn't start, a non-zero exit and death by a
  // signal all count as 1. The status is looked at only if the spawn worked.
  return ran && g_spawn_check_wait_status(status, NULL) ? 0 : 1;
}

// A temporary folder that lives as long as the object, so it also goes away when a failed ASSERT
// leaves the test early. It holds plain files only: the destructor doesn't descend into
// subfolders.
class TempFolder
{
public:
  TempFolder() : dir_(g_dir_make_tmp("bitratehistory-XXXXXX", NULL)) {}
  ~TempFolder()
  {
    GDir *d = g_dir_open(dir_, 0, NULL);
    while (const gchar *name = d ? g_dir_read_name(d) : NULL) {
      gchar *p = g_build_filename(dir_, name, NULL);
      g_remove(p);
      g_free(p);
    }
    if (d)
      g_dir_close(d);
    // g_rmdir removes only an empty folder, which is why the files go first.
    g_rmdir(dir_);
    g_free(dir_);
  }
  std::string path(const char *name) const
  {
    gchar *p = g_build_filename(dir_, name, NULL);
    std::string s(p);
    g_free(p);
    return s;
  }

private:
  gchar *dir_;
};

std::string read_file(const std::string &path)
{
  gchar *text = NULL;
  gsize len = 0;
  // A missing or unreadable file gives an empty string, so callers can't tell it from an empty
  // file.
  if (!g_file_get_contents(path.c_str(), &text, &len, NULL))
    return "";
  // Built with the length, so a zero byte in a damaged file doesn't cut the text short.
  std::string s(text, len);
  g_free(text);
  return s;
}

// Messages logged in the framework's domain while alive.
class LogCapture
{
public:
  LogCapture()
  {
    // The handler keeps a pointer to this object, so a capture must stay where it was created
    // until its destructor removes the handler. Lines are appended without a lock, so it suits
    // tests that log from one thread.
    id_ = g_log_set_handler("KEZ", (GLogLevelFlags)(G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_WARNING),
                            handler, this);
  }
  ~LogCapture() { g_log_remove_handler("KEZ", id_); }
  std::vector<std::string> lines;

private:
  static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
  {
    static_cast<LogCapture *>(data)->lines.push_back(message);
  }
  guint id_;
};

TEST(MemoryBitrateDatabase, KeepsTheNewest250AndSearchesByLocationAndContact)
{
  KezMemoryBitrateDatabase *db = kez_memory_bitrate_database_new();
  KezBitrateDatabase *iface = KEZ_BITRATE_DATABASE(db);
  // One entry more than the limit of 250, so the entry with time 1 has to go; the two contacts
  // alternate between odd and even times.
  for (guint t = 1; t <= 251; t++)
    add(iface, t, "AA", t % 2 ? "sip:u@x" : "sip:v@x");
  EXPECT_EQ(kez_memory_bitrate_database_get_max_size(), 250);
  EXPECT_EQ(count(db), 250);
  EXPECT_EQ(time_at(db, 0), 251u);
  EXPECT_EQ(time_at(db, 249), 2u); // the oldest went
  EXPECT_EQ(kez_memory_bitrate_database_get_by_index(db, 250), nullptr);
  g_object_unref(db);

  db = kez_memory_bitrate_database_new();
  iface = KEZ_BITRATE_DATABASE(db);
  add(iface, 3, "A", "U");
  add(iface, 2, "A", "V");
  add(iface, 1, "B", "U");
  // Of (A, U), (A, V) and (B, U), one matches both, two match location A and two match contact U.
  Found f = search(iface, "A", "U");
  EXPECT_EQ(f.both, 1);
  EXPECT_EQ(f.location, 2);
  EXPECT_EQ(f.contact, 2);
  f = search(iface, "C", "W");
  EXPECT_EQ(f.both + f.location + f.contact, 0);
  g_object_unref(db);
  kez::conformance::check_bitrate_database(KEZ_TYPE_MEMORY_BITRATE_DATABASE);
}

// One database serves every call of a factory; calls end on their own task threads.
TEST(MemoryBitrateDatabase, ConcurrentCallsOnOneDatabaseLoseNoEntries)
{
  KezMemoryBitrateDatabase *db = kez_memory_bitrate_database_new();
  // 8 × 25 = 200 stays below the limit of 250, so a missing entry means a lost one and not one
  // dropped for age.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([db, t] {
      for (int i = 0; i < kEach; i++) {
        // Gives the times 1 to 200 without duplicates: thread 0 adds 1 to 25, thread 7 adds 176 to
        // 200.
        add(KEZ_BITRATE_DATABASE(db), (guint)(t * kEach + i + 1), "A", "U");
        search(KEZ_BITRATE_DATABASE(db), "A", "U");
        g_free(kez_memory_bitrate_database_serialize_to_xml(db));
      }
    });
  }
  // The threads use the bare pointer, so they must all have ended before the database is read and
  // released.
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(count(db), kThreads * kEach);
  // Time 200 comes first whichever thread finished last, so the order follows the time and not the
  // arrival.
  EXPECT_EQ(time_at(db, 0), (guint)(kThreads * kEach));
  // The same database is on both sides, so a comparison that took a plain lock on each argument in
  // turn would block here.
  EXPECT_TRUE(kez_memory_bitrate_database_is_equal(db, db));
  g_object_unref(db);
}

TEST(MemoryBitrateDatabase, FileTextIsValidAndNamespaced)
{
  TempFolder folder;
  KezMemoryBitrateDatabase *db = kez_memory_bitrate_database_new();
  // The contact holds the characters that XML requires to be escaped in attribute values, so it
  // must come back unchanged.
  KezBitrateDatabaseEntry *plain = entry(10, "00:11:22:33:44:55", "sip:a&b<c>\"d\"@x", 768, 0);
  // Byte 0x01 isn't allowed in XML 1.0 and 0xff never occurs in UTF-8, so this location can't be
  // written as it is; the two bytes before them are a valid accented letter.
  KezBitrateDatabaseEntry *odd = entry(9, "caf\xc3\xa9\x01\xff", "sip:\x7f@x", 512, -256, TRUE);
  kez_bitrate_database_add(KEZ_BITRATE_DATABASE(db), plain);
  kez_bitrate_database_add(KEZ_BITRATE_DATABASE(db), odd);
  gchar *text = kez_memory_bitrate_database_serialize_to_xml(db);
  ASSERT_NE(text, nullptr);
  std::string s(text);
  // A change of zero still carries its sign, and limited is left out when false.
  EXPECT_NE(s.find("<Send rate=\"768\" change=\"+0\"/>"), std::string::npos) << s;
  EXPECT_NE(s.find("<Send rate=\"512\" change=\"-256\" limited=\"yes\"/>"), std::string::npos) << s;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(s.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  std::string path = folder.path("bitratehistory.xml");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text, -1, NULL));
  std::string out;
  EXPECT_EQ(xmllint({"--noout"}, path, &out), 0) << out;
  // The elements are matched by local name and namespace because a plain name in XPath 1.0 means
  // no namespace, and the document uses a default one.
  EXPECT_EQ(
      xmllint(
          {"--xpath",
           "/*[local-name()='BitrateDatabase' and namespace-uri()='" KEZ_BITRATE_HISTORY_NAMESPACE
           "']/*[local-name()='Call' and namespace-uri()='" KEZ_BITRATE_HISTORY_NAMESPACE
           "']/@time"},
          path, &out),
      0);
  EXPECT_NE(out.find("time=\"10\""), std::string::npos) << out;

  // Read back: the plain entry is equal; the odd texts were made writable, nothing else changed.
  KezMemoryBitrateDatabase *back = kez_memory_bitrate_database_create_from_xml(text);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(count(back), 2);
  KezBitrateDatabaseEntry *first = kez_memory_bitrate_database_get_by_index(back, 0);
  EXPECT_TRUE(kez_bitrate_database_entry_is_equal(first, plain));
  g_object_unref(first);
  gchar *again = kez_memory_bitrate_database_serialize_to_xml(back);
  // The second writing must equal the first, so text that was already made writable isn't altered
  // again.
  EXPECT_STREQ(again, text);
  g_free(again);
  g_object_unref(back);
  g_free(text);
  g_object_unref(plain);
  g_object_unref(odd);
  g_object_unref(db);
}

TEST(MemoryBitrateDatabase, ReadingIsLenientPerCallAndStrictOnTheDocument)
{
  // The smallest location and contact that a call needs; send and receive rates may be missing.
  const std::string call = "<Location gatewayMac=\"M\"/><Contact uri=\"U\"/>";
  // Faults in the document refuse the whole text, while faults in a call drop just that call. The
  // time is read from its leading digits, so "5s" counts and "x5" doesn't. A call that resets the
  // namespace with an empty xmlns is skipped, though its root is accepted.
  struct Case {
    const char *name;
    std::string text;
    gint calls; // -1: refused
  } cases[] = {
      {"one call", history("<Call time=\"5\">" + call + "<Send rate=\"7\" change=\"+1\"/></Call>"),
       1},
      {"without time", history("<Call>" + call + "</Call>"), 0},
      {"time not a number", history("<Call time=\"x5\">" + call + "</Call>"), 0},
      {"time with trailing text", history("<Call time=\"5s\">" + call + "</Call>"), 1},
      {"without Location", history("<Call time=\"5\"><Contact uri=\"U\"/></Call>"), 0},
      {"Location without gatewayMac",
       history("<Call time=\"5\"><Location/><Contact uri=\"U\"/></Call>"), 0},
      {"without Contact uri",
       history("<Call time=\"5\"><Location gatewayMac=\"M\"/><Contact/></Call>"), 0},
      {"Send rate unreadable", history("<Call time=\"5\">" + call + "<Send rate=\"fast\"/></Call>"),
       0},
      {"call elements without namespace",
       "<BitrateDatabase xmlns=\"" KEZ_BITRATE_HISTORY_NAMESPACE "\"><Call xmlns=\"\" time=\"5\">" +
           call + "</Call></BitrateDatabase>",
       0},
      {"root in another namespace", history("<Call time=\"5\">" + call + "</Call>", "urn:x"), -1},
      {"root without namespace", "<BitrateDatabase/>", -1},
      {"not XML", "BitrateDatabase", -1},
  };
  for (const Case &c : cases) {
    KezMemoryBitrateDatabase *db = kez_memory_bitrate_database_create_from_xml(c.text.c_str());
    if (c.calls < 0) {
      EXPECT_EQ(db, nullptr) << c.name;
    } else {
      ASSERT_NE(db, nullptr) << c.name;
      EXPECT_EQ(count(db), c.calls) << c.name;
    }
    if (db)
      g_object_unref(db);
  }

  // Missing Send keeps 0; an unreadable change is 0; only "yes" means limited.
  KezMemoryBitrateDatabase *db = kez_memory_bitrate_database_create_from_xml(
      history("<Call time=\"5\">" + call +
              "<Receive rate=\"9\" change=\"vuz\" limited=\"true\"/></Call>")
          .c_str());
  ASSERT_NE(db, nullptr);
  KezBitrateDatabaseEntry *e = kez_memory_bitrate_database_get_by_index(db, 0);
  // The starting values are the opposite of what is expected, so a property that was never filled
  // in fails the test.
  guint send = 1, recv = 0;
  gint change = 1;
  gboolean limited = TRUE;
  g_object_get(e, "send-rate", &send, "recv-rate", &recv, "recv-rate-change", &change,
               "recv-rate-limited", &limited, NULL);
  EXPECT_EQ(send, 0u);
  EXPECT_EQ(recv, 9u);
  EXPECT_EQ(change, 0);
  EXPECT_FALSE(limited);
  g_object_unref(e);
  g_object_unref(db);

  // 300 calls load as the 250 newest.
  std::string calls;
  // The oldest calls come first in the text, so a reader that stopped after 250 calls would keep 1
  // to 250 instead of 51 to 300.
  for (int t = 1; t <= 300; t++)
    calls += "<Call time=\"" + std::to_string(t) + "\">" + call + "</Call>";
  db = kez_memory_bitrate_database_create_from_xml(history(calls).c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(count(db), 250);
  EXPECT_EQ(time_at(db, 0), 300u);
  EXPECT_EQ(time_at(db, 249), 51u);
  g_object_unref(db);
}

TEST(FileBitrateDatabase, CreatesSearchesAndKeepsUnreadableFilesAside)
{
  TempFolder folder;
  std::string path = folder.path("bitratehistory.xml");
  KezFileBitrateDatabase *file = kez_file_bitrate_database_new(path.c_str());
  KezBitrateDatabase *db = KEZ_BITRATE_DATABASE(file);
  Found f = search(db, "A", "U");
  EXPECT_EQ(f.both + f.location + f.contact, 0);
  // Searching without a file finds nothing and must not create one; the first add does that.
  EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
  add(db, 1, "A", "U");
  std::string out;
  EXPECT_EQ(xmllint({"--noout"}, path, &out), 0) << out;
  f = search(db, "A", "U");
  EXPECT_EQ(f.both, 1);
  add(db, 2, "A", "V");
  f = search(db, "A", "U");
  // Both entries are at location A, so the second add kept what the first had written.
  EXPECT_EQ(f.location, 2);

  // The truncated text is cut from the real file while this table is built, before the loop
  // overwrites that file. Its 120 bytes end before the closing root tag, so it can't parse.
  struct Bad {
    const char *name;
    std::string text;
    const char *reason;
  } bad[] = {
      {"truncated", read_file(path).substr(0, 120), "does not parse"},
      {"foreign", history("", "urn:someone-else"), "foreign"},
      {"not UTF-8", history("<!-- caf\xe9 -->"), "not UTF-8"},
  };
  for (const Bad &b : bad) {
    ASSERT_TRUE(g_file_set_contents(path.c_str(), b.text.data(), (gssize)b.text.size(), NULL));
    // Created anew in each round, so the count of one line below covers this round's search alone.
    LogCapture log;
    f = search(db, "A", "U");
    // A damaged file reads as an empty history instead of failing the search.
    EXPECT_EQ(f.both + f.location + f.contact, 0) << b.name;
    ASSERT_EQ(log.lines.size(), 1u) << b.name;
    EXPECT_NE(log.lines[0].find(path), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find(b.reason), std::string::npos) << log.lines[0];
    add(db, 3, "A", "U");
    // The damaged text is moved aside byte for byte before the new history is written. Later
    // rounds expect their own text here, so an earlier .bad file has to be replaced.
    EXPECT_EQ(read_file(path + ".bad"), b.text) << b.name;
    f = search(db, "A", "U");
    EXPECT_EQ(f.location, 1) << b.name; // a new history holding just the new entry
    EXPECT_EQ(xmllint({"--noout"}, path, &out), 0) << out;
  }
  g_object_unref(file);
}

// Apart from the tests above: each of its death tests runs this test again in a child that dies,
// which would leave that test's temporary folder behind.
TEST(FileBitrateDatabase, Conformance)
{
  kez::conformance::check_bitrate_database(KEZ_TYPE_FILE_BITRATE_DATABASE);
}

TEST(FileBitrateDatabase, ConcurrentCallsLoseNoEntries)
{
  TempFolder folder;
  std::string path = folder.path("bitratehistory.xml");
  // 6 × 20 = 120 entries, below the limit of 250, so none may be missing at the end.
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&path, t] {
      // One database object per call, as separate calls would have.
      KezFileBitrateDatabase *file = kez_file_bitrate_database_new(path.c_str());
      for (int i = 0; i < kEach; i++) {
        add(KEZ_BITRATE_DATABASE(file), (guint)(t * kEach + i + 1), "A", "U");
        search(KEZ_BITRATE_DATABASE(file), "A", "U");
      }
      g_object_unref(file);
    });
  }
  for (std::thread &t : threads)
    t.join();
  std::string text = read_file(path);
  KezMemoryBitrateDatabase *db = kez_memory_bitrate_database_create_from_xml(text.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(count(db), kThreads * kEach);
  g_object_unref(db);
}

// Run as a child by the test below: adds entries to the file it is given until killed.
TEST(FileBitrateDatabaseWriter, AddsUntilKilled)
{
  // An ordinary run of all tests has no such variable and skips this one, which would otherwise
  // never end.
  const gchar *path = g_getenv("KEZ_HISTORY_WRITER");
  if (!path)
    GTEST_SKIP() << "runs only as the child of KilledWriterLeavesAWholeFile";
  KezFileBitrateDatabase *file = kez_file_bitrate_database_new(path);
  // The loop has no exit; the parent's kill ends it.
  for (guint t = (guint)g_get_real_time();; t++)
    add(KEZ_BITRATE_DATABASE(file), t, "00:11:22:33:44:55", "sip:someone@example.org");
}

// The file's inode, 0 when there is none.
guint64 inode(const std::string &path)
{
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? (guint64)st.st_ino : 0;
}

TEST(FileBitrateDatabase, KilledWriterLeavesAWholeFile)
{
  TempFolder folder;
  std::string path = folder.path("bitratehistory.xml");
  // The path of the running test binary, taken from Linux's /proc, so that the child is the same
  // program.
  gchar *self = g_file_read_link("/proc/self/exe", NULL);
  ASSERT_NE(self, nullptr);
  // A fixed seed repeats the same waits in every run, though the exact point of the kill still
  // depends on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> wait_ms(0, 40);
  gint previous = 0;
  // inode returns 0 for a missing file, so the first round waits until the file appears.
  guint64 last_inode = 0;
  for (int round = 0; round < 50; round++) {
    // Changes a copy of the environment that goes to the child alone; the parent's own variables
    // stay as they were.
    gchar **envp = g_environ_setenv(g_get_environ(), "KEZ_HISTORY_WRITER", path.c_str(), TRUE);
    gchar *argv[] = {self, (gchar *)"--gtest_filter=FileBitrateDatabaseWriter.AddsUntilKilled",
                     NULL};
    GPid pid = 0;
    GError *error = NULL;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would detach the child, and the waitpid below
    // couldn't wait for it.
    ASSERT_TRUE(g_spawn_async(NULL, argv, envp,
                              (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                              NULL, NULL, &pid, &error))
        << (error ? error->message : "");
    g_strfreev(envp);
    // Kill it at a random moment once it writes: a new file (a new inode) shows each rewrite.
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (inode(path) == last_inode && g_get_monotonic_time() < deadline)
      g_usleep(1000);
    // An EXPECT and not an ASSERT: returning here would leave the child running and writing
    // without end.
    EXPECT_NE(inode(path), last_inode) << "round " << round << ": the writer never wrote";
    g_usleep((gulong)wait_ms(rng) * 1000);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so the inode and text read next can't change any more.
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    last_inode = inode(path);
    std::string text = read_file(path);
    const gchar *reason = NULL;
    KezMemoryBitrateDatabase *db = kez_bitrate_history_read(text.data(), text.size(), &reason);
    // Wherever the kill fell, the file must hold a complete history, either the one before the
    // last rewrite or the one after it.
    ASSERT_NE(db, nullptr) << "round " << round << ": " << (reason ? reason : "");
    gint n = count(db);
    // The file carries over from round to round, so the count may grow or stay at the limit of
    // 250. A drop would mean that the history had been lost and started again.
    EXPECT_GE(n, previous) << "round " << round;
    previous = n;
    g_object_unref(db);
  }
  // Keeps the test from passing on histories that were readable but empty throughout.
  EXPECT_GT(previous, 0);
  g_free(self);
}

} // namespace
