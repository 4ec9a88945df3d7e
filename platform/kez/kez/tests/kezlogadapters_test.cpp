// Log adapters (GLib, GStreamer, audio engine) and appenders (thread, debug output).
#include <gtest/gtest.h>

#include "kezlogaudioadapter.h"
#include "kezlogglibadapter.h"
#include "kezloggstadapter.h"
#include "kezthreadlogappender.h"
#include "kezvsdebugappender.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Test double of the audio engine's logging entry points.
namespace audio_double
{
// These variables record the last call to each entry point. They are shared by all tests in the
// program, so a test must not assume the initial values.
void (*callback)(int, const char *, void *) = NULL;
void *user_data = NULL;
int level = -1;
std::string dump_dir;
} // namespace audio_double

// Replaces the audio engine's own function at link time. Storing NULL counts as uninstalling,
// which the tests check after the adapter is released.
extern "C" void audio_set_log_callback(void (*callback)(int, const char *, void *), void *user)
{
  audio_double::callback = callback;
  audio_double::user_data = user;
}
extern "C" void audio_set_log_level(int level)
{
  audio_double::level = level;
}
// The path is copied into a std::string, so it must not be NULL.
extern "C" void audio_set_dump_dir_path(const char *path)
{
  audio_double::dump_dir = path;
}

namespace
{

// A record as the capturing appender saw it, with its strings copied so that they outlive the
// record.
struct Seen {
  std::string context;
  gint level;
  std::string message;
  GThread *thread;
  // The thread is left out of the comparison, which lets the expected values below pass NULL for
  // it.
  bool operator==(const Seen &o) const
  {
    return context == o.context && level == o.level && message == o.message;
  }
};

// An appender that keeps what it is given.
struct Capture {
  // Has to be the first member, since GObject treats a pointer to the instance as a pointer to its
  // parent.
  GObject parent;
  // GObject allocates the instance as zeroed memory and runs no C++ constructors, so the mutex and
  // the vector live in the test and are only pointed to. Both must be set before the first write.
  std::mutex *mutex;
  std::vector<Seen> *seen;
  // Zero after creation, which means no delay.
  int delay_ms;
};
struct CaptureClass {
  GObjectClass parent;
};
// Registers the type once, even if several threads ask at the same time. The interface is added
// before g_once_init_leave publishes the id, so no caller can get a type that lacks it.
GType capture_get_type()
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GTypeInfo info = {};
    info.class_size = sizeof(CaptureClass);
    info.instance_size = sizeof(Capture);
    GType id = g_type_register_static(G_TYPE_OBJECT, "TestCapture", &info, GTypeFlags(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      static_cast<KezLogAppenderInterface *>(g_iface)->write = [](KezLogAppender *a,
                                                                  KezLogRecord *r) {
        Capture *c = reinterpret_cast<Capture *>(a);
        // The sleep comes before the lock, so a slow appender does not block a test that wants to
        // read the list.
        if (c->delay_ms)
          g_usleep(c->delay_ms * 1000);
        gchar *context = NULL, *message = NULL;
        gint level = 0;
        g_object_get(r, "context", &context, "level", &level, "message", &message, NULL);
        // Writes may come from a different thread than the one that reads the list. A missing
        // string is stored as "(null)", which keeps it apart from an empty one.
        std::lock_guard lock(*c->mutex);
        c->seen->push_back(
            {context ? context : "(null)", level, message ? message : "(null)", g_thread_self()});
        g_free(context);
        g_free(message);
      };
    };
    g_type_add_interface_static(id, kez_log_appender_get_type(), &iface);
    g_once_init_leave(&type, id);
  }
  return type;
}

// Gives each test a logger of its own with one capturing appender. The mutex and the list are
// members of the fixture, so they outlive both objects, which TearDown releases.
class LogTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    logger = kez_logger_new();
    Capture *c = static_cast<Capture *>(g_object_new(capture_get_type(), NULL));
    c->mutex = &mutex;
    c->seen = &seen;
    capture = KEZ_LOG_APPENDER(c);
    kez_logger_add_appender(logger, capture);
  }
  void TearDown() override
  {
    g_object_unref(capture);
    g_object_unref(logger);
  }
  // Returns the records seen so far and empties the list in one locked step, so each check starts
  // from nothing.
  std::vector<Seen> take()
  {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
  KezLogger *logger = NULL;
  KezLogAppender *capture = NULL;
  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST_F(LogTest, GlibMessagesBecomeRecordsByLevelAndDomain)
{
  struct Case {
    const char *name;
    gint interest;
    guint flags;
    gint expected; // NONE: dropped
  } cases[] = {
      {"warning, interest error", KEZ_LOG_RECORD_ERROR, G_LOG_LEVEL_WARNING, KEZ_LOG_RECORD_NONE},
      {"warning, interest warning", KEZ_LOG_RECORD_WARNING, G_LOG_LEVEL_WARNING,
       KEZ_LOG_RECORD_WARNING},
      {"critical", KEZ_LOG_RECORD_ERROR, G_LOG_LEVEL_CRITICAL, KEZ_LOG_RECORD_ERROR},
      {"message only", KEZ_LOG_RECORD_INFO, G_LOG_LEVEL_MESSAGE, KEZ_LOG_RECORD_INFO},
      {"info", KEZ_LOG_RECORD_INFO, G_LOG_LEVEL_INFO, KEZ_LOG_RECORD_INFO},
      {"debug, interest info", KEZ_LOG_RECORD_INFO, G_LOG_LEVEL_DEBUG, KEZ_LOG_RECORD_NONE},
      {"debug", KEZ_LOG_RECORD_TRACE, G_LOG_LEVEL_DEBUG, KEZ_LOG_RECORD_DEBUG},
      {"user bits only", KEZ_LOG_RECORD_TRACE, 1u << 10, KEZ_LOG_RECORD_NONE},
  };
  KezLogGlibAdapter *adapter = kez_log_glib_adapter_new(logger);
  for (const auto &c : cases) {
    // The interest is set for the context "KEZ" before each message, so no case depends on the one
    // before.
    kez_logger_set_interest(logger, "KEZ", c.interest);
    // The levels that GLib names lie within the low eight bits. The case with bit 10, value 1024,
    // has none of them and takes the other branch.
    if (c.flags & G_LOG_LEVEL_MASK & 0xff) {
      g_log("KEZ", (GLogLevelFlags)c.flags, "text %d", 7);
    } else {
      // A level GLib has no enumerator for reaches the handler through the same entry.
      GLogLevelFlags user;
      // Copies the bits rather than casting, because the value lies outside what the enumeration
      // names.
      memcpy(&user, &c.flags, sizeof user);
      g_log("KEZ", user, "text %d", 7);
    }
    std::vector<Seen> got = take();
    // An expected level of NONE stands for a message that must not produce a record at all, not
    // for a record with that level.
    if (c.expected == KEZ_LOG_RECORD_NONE) {
      EXPECT_TRUE(got.empty()) << c.name;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], (Seen{"KEZ", c.expected, "text 7", NULL})) << c.name;
    }
  }
  // No domain: the context is empty and uses the default interest.
  kez_logger_set_default_interest(logger, KEZ_LOG_RECORD_INFO);
  g_log(NULL, G_LOG_LEVEL_INFO, "plain");
  EXPECT_EQ(take(), (std::vector<Seen>{{"", KEZ_LOG_RECORD_INFO, "plain", NULL}}));
  g_object_unref(adapter);
  // Released: GLib's previous handler is back and nothing reaches the logger.
  g_log("KEZ", G_LOG_LEVEL_INFO, "after");
  EXPECT_TRUE(take().empty());
}

class GstLogTest : public LogTest
{
protected:
  // GStreamer must be initialised before any category or element is created, and once for the
  // whole group of tests is enough.
  static void SetUpTestSuite() { gst_init(NULL, NULL); }
};

TEST_F(GstLogTest, PatternSetsDefaultAndCategoryThresholds)
{
  KezLogGstAdapter *adapter = kez_log_gst_adapter_new(logger);
  GstDebugCategory *rtpbin = _gst_debug_category_new("rtpbin", 0, "test stand-in");
  GstDebugCategory *foo = _gst_debug_category_new("foo", 0, "test stand-in");
  gst_debug_category_set_threshold(foo, GST_LEVEL_WARNING);
  kez_log_gst_adapter_set_log_pattern(adapter, "3, rtpbin :5 ,foo:x, :4,12,,");
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_FIXME);
  EXPECT_EQ(gst_debug_category_get_threshold(rtpbin), GST_LEVEL_DEBUG);
  // "foo:x" and " :4" are ignored: foo follows the default like any category without a rule.
  EXPECT_EQ(gst_debug_category_get_threshold(foo), GST_LEVEL_FIXME);
  g_object_unref(adapter);
}

TEST_F(GstLogTest, PatternThatIsNotUtf8IsRefusedWithARecord)
{
  KezLogGstAdapter *adapter = kez_log_gst_adapter_new(logger);
  GstDebugCategory *cat = _gst_debug_category_new("zunautf8", 0, "test stand-in");
  // Puts the default at WARNING and the category at INFO, a known state that the refused pattern
  // must leave alone.
  kez_log_gst_adapter_set_log_pattern(adapter, "2,zunautf8:4");
  // The refusal is reported as a warning, so the interest has to admit that level for the record
  // to arrive.
  kez_logger_set_interest(logger, "GStreamer", KEZ_LOG_RECORD_WARNING);
  // A name with a wildcard and bytes that are no UTF-8 used to end the process inside GLib.
  gsize size = 0;
  // Base64 keeps the raw bytes out of the source text. The decoded block carries its own length,
  // so the string is built from the size and not from a terminator.
  guchar *bytes = g_base64_decode("LixyaT/+/4ACms9E2Do0", &size);
  std::string pattern(reinterpret_cast<const char *>(bytes), size);
  g_free(bytes);
  kez_log_gst_adapter_set_log_pattern(adapter, pattern.c_str());
  EXPECT_EQ(take(), (std::vector<Seen>{{"GStreamer", KEZ_LOG_RECORD_WARNING,
                                        "log pattern refused: it is not valid UTF-8", NULL}}));
  // Nothing of the refused pattern was applied.
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_WARNING);
  EXPECT_EQ(gst_debug_category_get_threshold(cat), GST_LEVEL_INFO);
  // Valid multi-byte names still go through.
  kez_log_gst_adapter_set_log_pattern(adapter, "1,z\xc3\xa9*:5");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_ERROR);
  g_object_unref(adapter);
}

TEST_F(GstLogTest, LevelsMapByName)
{
  struct Case {
    GstDebugLevel gst;
    gint kez;
  } cases[] = {{GST_LEVEL_NONE, KEZ_LOG_RECORD_NONE},       {GST_LEVEL_ERROR, KEZ_LOG_RECORD_ERROR},
               {GST_LEVEL_WARNING, KEZ_LOG_RECORD_WARNING}, {GST_LEVEL_FIXME, KEZ_LOG_RECORD_INFO},
               {GST_LEVEL_INFO, KEZ_LOG_RECORD_INFO},       {GST_LEVEL_DEBUG, KEZ_LOG_RECORD_DEBUG},
               {GST_LEVEL_LOG, KEZ_LOG_RECORD_TRACE},       {GST_LEVEL_TRACE, KEZ_LOG_RECORD_TRACE},
               {GST_LEVEL_MEMDUMP, KEZ_LOG_RECORD_NONE}};
  for (const auto &c : cases)
    EXPECT_EQ(kez_log_gst_adapter_map_level(c.gst), c.kez) << c.gst;
}

TEST_F(GstLogTest, MessagesArriveWithLevelObjectAndLocation)
{
  KezLogGstAdapter *adapter = kez_log_gst_adapter_new(logger);
  GstDebugCategory *cat = _gst_debug_category_new("zunatest", 0, "test category");
  // The category threshold is the first of two filters. At LOG it lets everything from ERROR to
  // LOG through and holds back TRACE.
  gst_debug_category_set_threshold(cat, GST_LEVEL_LOG);

  kez_logger_set_interest(logger, "GStreamer", KEZ_LOG_RECORD_TRACE);
  // The text is built as object name, then file, line and function, then the formatted message.
  // Without an object the name reads "(NULL)".
  gst_debug_log(cat, GST_LEVEL_LOG, "file.c", "func", 42, NULL, "hello %d", 5);
  EXPECT_EQ(take(), (std::vector<Seen>{{"GStreamer", KEZ_LOG_RECORD_TRACE,
                                        "(NULL) [file.c(42), func()]-> hello 5", NULL}}));

  GstElement *element = gst_element_factory_make("fakesink", "sinky");
  ASSERT_NE(element, nullptr);
  gst_debug_log(cat, GST_LEVEL_WARNING, "f.c", "fn", 1, G_OBJECT(element), "w");
  // A plain GObject has no GStreamer name.
  GObject *plain = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  gst_debug_log(cat, GST_LEVEL_ERROR, "f.c", "fn", 2, plain, "e");
  EXPECT_EQ(take(), (std::vector<Seen>{
                        {"GStreamer", KEZ_LOG_RECORD_WARNING, "sinky [f.c(1), fn()]-> w", NULL},
                        {"GStreamer", KEZ_LOG_RECORD_ERROR, "(NULL) [f.c(2), fn()]-> e", NULL}}));

  // LOG with the interest at DEBUG is dropped; above the category's threshold too.
  kez_logger_set_interest(logger, "GStreamer", KEZ_LOG_RECORD_DEBUG);
  // Passes the category, whose threshold is LOG, but the logger's interest is only DEBUG.
  gst_debug_log(cat, GST_LEVEL_LOG, "f.c", "fn", 3, NULL, "dropped");
  kez_logger_set_interest(logger, "GStreamer", KEZ_LOG_RECORD_TRACE);
  // The reverse case: the interest admits TRACE, but the category stops at LOG.
  gst_debug_log(cat, GST_LEVEL_TRACE, "f.c", "fn", 4, NULL, "above threshold");
  EXPECT_TRUE(take().empty());

  // Long texts are cut to 2047 bytes.
  std::string longtext(5000, 'x');
  gst_debug_log(cat, GST_LEVEL_ERROR, "f.c", "fn", 5, NULL, "%s", longtext.c_str());
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  // The limit applies to the whole text including the location in front, so fewer than 2047 of the
  // 5000 letters remain.
  EXPECT_EQ(got[0].message.size(), 2047u);

  g_object_unref(plain);
  gst_object_unref(element);
  g_object_unref(adapter);
  // With the adapter gone, even an error no longer reaches the logger.
  gst_debug_log(cat, GST_LEVEL_ERROR, "f.c", "fn", 6, NULL, "after release");
  EXPECT_TRUE(take().empty());
}

// GStreamer logs from inside an object's lock, as a pad queried without a peer does: the
// record still arrives and the logging thread does not wait on itself.
TEST_F(GstLogTest, MessageLoggedUnderTheObjectsOwnLockArrives)
{
  KezLogGstAdapter *adapter = kez_log_gst_adapter_new(logger);
  GstDebugCategory *cat = _gst_debug_category_new("zunalocked", 0, "test category");
  gst_debug_category_set_threshold(cat, GST_LEVEL_INFO);
  kez_logger_set_interest(logger, "GStreamer", KEZ_LOG_RECORD_TRACE);
  GstPad *pad = gst_pad_new("lonely", GST_PAD_SRC);
  ASSERT_NE(pad, nullptr);

  // Set by the logging thread and polled by the test, so it has to be atomic.
  std::atomic<bool> done{false};
  // The logging runs on a thread of its own, so that a deadlock stops that thread and not the
  // test.
  std::thread streaming([&] {
    // The object lock is not recursive. Fetching the name with gst_object_get_name inside the log
    // handler would take it a second time and wait forever.
    GST_OBJECT_LOCK(pad);
    gst_debug_log(cat, GST_LEVEL_INFO, "gstpad.c", "gst_pad_peer_query", 7, G_OBJECT(pad),
                  "pad has no peer");
    GST_OBJECT_UNLOCK(pad);
    // And GStreamer's own path to the same record.
    GstQuery *query = gst_query_new_caps(NULL);
    // The pad was never linked, so the query has no peer to go to. Its result does not matter
    // here, only that the call returns.
    gst_pad_peer_query(pad, query);
    gst_query_unref(query);
    done = true;
  });
  // Waits at most 500 times 10 milliseconds, about five seconds, and ends early once the thread is
  // finished.
  for (int i = 0; i < 500 && !done; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    // The thread is stuck for good: leave it behind rather than hang the whole run.
    streaming.detach();
    FAIL() << "logging under the pad's lock never returned";
  }
  streaming.join();
  const auto got = take();
  ASSERT_FALSE(got.empty());
  // Only the first record is compared, because the query may add further ones whose text belongs
  // to GStreamer.
  EXPECT_EQ(got[0].message, "lonely [gstpad.c(7), gst_pad_peer_query()]-> pad has no peer");
  gst_object_unref(pad);
  g_object_unref(adapter);
}

TEST_F(LogTest, AudioAdapterForwardsAndUninstallsOnRelease)
{
  KezLogAudioAdapter *adapter = kez_log_audio_adapter_new(logger);
  ASSERT_NE(audio_double::callback, nullptr);
  // The logger itself is the user data, so the callback can write to it without going through the
  // adapter.
  EXPECT_EQ(audio_double::user_data, logger);
  // The engine's threshold follows the interest of "Audio" once an interest changes.
  kez_logger_set_interest(logger, "Audio", KEZ_LOG_RECORD_DEBUG);
  EXPECT_EQ(audio_double::level, KEZ_LOG_RECORD_DEBUG);
  // Calls the stored function the way the engine would, with the user data it was registered with.
  audio_double::callback(KEZ_LOG_RECORD_WARNING, "glitch", audio_double::user_data);
  EXPECT_EQ(take(), (std::vector<Seen>{{"Audio", KEZ_LOG_RECORD_WARNING, "glitch", NULL}}));
  kez_log_audio_adapter_set_dump_dir_path(adapter, "/tmp/dumps");
  EXPECT_EQ(audio_double::dump_dir, "/tmp/dumps");
  g_object_unref(adapter);
  EXPECT_EQ(audio_double::callback, nullptr);
  kez_logger_set_interest(logger, "Audio", KEZ_LOG_RECORD_TRACE);
  // The interest has just moved to TRACE, yet the engine's level stays at DEBUG: the adapter no
  // longer follows the logger after its release.
  EXPECT_EQ(audio_double::level, KEZ_LOG_RECORD_DEBUG);
}

TEST_F(LogTest, ThreadAppenderWritesEverythingInOrderBeforeReleaseReturns)
{
  Capture *slow = static_cast<Capture *>(g_object_new(capture_get_type(), NULL));
  std::mutex slow_mutex;
  std::vector<Seen> slow_seen;
  slow->mutex = &slow_mutex;
  slow->seen = &slow_seen;
  // One millisecond for each record makes the writer fall behind the loop below, so records are
  // still waiting when the appender is released.
  slow->delay_ms = 1;
  KezThreadLogAppender *appender = kez_thread_log_appender_new(KEZ_LOG_APPENDER(slow));
  for (int i = 0; i < 100; i++) {
    KezLogRecord *r = kez_log_record_new("KEZ", KEZ_LOG_RECORD_INFO, std::to_string(i).c_str());
    kez_log_appender_write(KEZ_LOG_APPENDER(appender), r);
    // The test gives up its reference at once, so a record that waits must be kept alive by the
    // appender.
    g_object_unref(r);
  }
  // The release has to wait for the remaining records. The list is read without a lock right after
  // it, which is valid only if the writing thread has finished.
  g_object_unref(appender);
  ASSERT_EQ(slow_seen.size(), 100u);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(slow_seen[i].message, std::to_string(i));
    // The writes must have happened on another thread than the one that called the appender.
    EXPECT_NE(slow_seen[i].thread, g_thread_self());
  }
  g_object_unref(slow);
}

TEST(VsDebugAppender, OneLinePerRecord)
{
  // The rows show that line breaks at the end shrink to one while those inside stay, that a level
  // without a name such as 250 prints "<UNKNOWN>", and that a NULL message counts as empty.
  struct Case {
    const char *context;
    gint level;
    const char *message;
    std::string line;
  } cases[] = {
      {"KEZ", 300, "abc\n\n", "WARNING - KEZ - abc\n"},
      {"SIP", 250, NULL, "<UNKNOWN> - SIP - \n"},
      {"Audio", -1, "a\nb\n", "AUDIT - Audio - a\nb\n"},
  };
  for (const auto &c : cases) {
    KezLogRecord *r = kez_log_record_new(c.context, c.level, c.message);
    gchar *line = kez_vs_debug_appender_format(r);
    EXPECT_EQ(line, c.line);
    g_free(line);
    g_object_unref(r);
  }
  std::string big(20000, 'y');
  KezLogRecord *r = kez_log_record_new("KEZ", 400, big.c_str());
  gchar *line = kez_vs_debug_appender_format(r);
  // The limit covers the complete line, including "INFO - KEZ - " at the start, so the 20000
  // letters are cut.
  EXPECT_EQ(strlen(line), 10239u);
  g_free(line);

  KezVsDebugAppender *appender = kez_vs_debug_appender_new();
  testing::internal::CaptureStderr();
  kez_log_appender_write(KEZ_LOG_APPENDER(appender), r);
  std::string out = testing::internal::GetCapturedStderr();
  // The prefix takes 13 characters, which leaves five letters of the message in the 18 compared.
  EXPECT_EQ(out.substr(0, 18), "INFO - KEZ - yyyyy");
  GString *s = kez_vs_debug_appender_write_serialize(appender, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<VsDebugAppender/>");
  g_string_free(s, TRUE);
  g_object_unref(appender);
  g_object_unref(r);
}

} // namespace

namespace
{

// The process-wide logger brings up its adapters and takes them down again in order.
TEST(LoggerAdapters, InitializeWiresGlibGstAndAudio)
{
  gst_init(NULL, NULL);
  // Set before any adapter exists, so the logger has to keep the pattern until GStreamer is
  // reported as ready.
  kez_logger_set_gst_log_pattern("zunawired:4");
  kez_logger_initialize();
  // This gives a reference that the test must release, which it does before shutting the logger
  // down.
  KezLogger *logger = kez_logger_the_logger();
  std::mutex mutex;
  std::vector<Seen> seen;
  Capture *c = static_cast<Capture *>(g_object_new(capture_get_type(), NULL));
  c->mutex = &mutex;
  // The appender points to locals of this test while the logger serves the whole process, so the
  // logger has to be shut down before the test returns.
  c->seen = &seen;
  kez_logger_add_appender(logger, KEZ_LOG_APPENDER(c));
  kez_logger_set_default_interest(logger, KEZ_LOG_RECORD_TRACE);

  g_log("SIP", G_LOG_LEVEL_WARNING, "from glib");
  ASSERT_NE(audio_double::callback, nullptr);
  audio_double::callback(KEZ_LOG_RECORD_ERROR, "from audio", audio_double::user_data);
  kez_logger_set_audio_dump_dir_path("/tmp/wired");
  EXPECT_EQ(audio_double::dump_dir, "/tmp/wired");

  // Created before the logger hears that GStreamer is ready, so the stored pattern finds the
  // category when it is applied.
  GstDebugCategory *cat = _gst_debug_category_new("zunawired", 0, "test category");
  kez_logger_on_gst_initialized();
  // The stored pattern was applied after the adapter came up.
  EXPECT_EQ(gst_debug_category_get_threshold(cat), GST_LEVEL_INFO);
  gst_debug_log(cat, GST_LEVEL_INFO, "w.c", "wf", 9, NULL, "from gst");
  {
    std::lock_guard lock(mutex);
    // One record from each source, in the order in which they were sent. The lock ends with this
    // block, so that shutting down does not run while it is held.
    EXPECT_EQ(seen, (std::vector<Seen>{{"SIP", KEZ_LOG_RECORD_WARNING, "from glib", NULL},
                                       {"Audio", KEZ_LOG_RECORD_ERROR, "from audio", NULL},
                                       {"GStreamer", KEZ_LOG_RECORD_INFO,
                                        "(NULL) [w.c(9), wf()]-> from gst", NULL}}));
  }
  g_object_unref(logger);
  kez_logger_uninitialize();
  EXPECT_EQ(audio_double::callback, nullptr);
  g_log("SIP", G_LOG_LEVEL_WARNING, "after uninitialize");
  gst_debug_log(cat, GST_LEVEL_INFO, "w.c", "wf", 10, NULL, "after uninitialize");
  std::lock_guard lock(mutex);
  // Still the three records from before: neither GLib nor GStreamer reaches the appender any more.
  EXPECT_EQ(seen.size(), 3u);
  g_object_unref(c);
}

} // namespace
