// The logger: pass rule, interests, appender order, signal, audit helpers.
#include <gtest/gtest.h>

#include "kezgen_types.gen.h"
#include "kezlog.h"
#include "kezlogger.h"

#include <string>
#include <thread>
#include <vector>

namespace
{

// A test appender: remembers (tag, level, context, message) of every record it receives.
struct Seen {
  std::string tag;
  gint level;
  std::string context;
  std::string message;
};
std::vector<Seen> seen;

KezLogger *the_test_logger = nullptr; // for the re-entrancy test

struct TestAppender {
  GObject parent;
  const char *tag;
  bool write_back;
};
struct TestAppenderClass {
  GObjectClass parent;
};

void test_appender_write(KezLogAppender *self, KezLogRecord *record)
{
  TestAppender *a = reinterpret_cast<TestAppender *>(self);
  gint level;
  gchar *context, *message;
  g_object_get(record, "level", &level, "context", &context, "message", &message, NULL);
  seen.push_back({a->tag, level, context ? context : "<null>", message ? message : ""});
  g_free(context);
  g_free(message);
  if (a->write_back) {
    KezLogRecord *again = kez_log_record_new("loop", KEZ_LOG_RECORD_AUDIT, "again");
    kez_logger_write(the_test_logger, again);
    g_object_unref(again);
  }
}

// A plain GObject subclass is enough for a test double of the interface.
GType test_appender_get_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(TestAppenderClass);
    info.instance_size = sizeof(TestAppender);
    type = g_type_register_static(G_TYPE_OBJECT, "TestLogAppender", &info, GTypeFlags(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      static_cast<KezLogAppenderInterface *>(g_iface)->write = test_appender_write;
    };
    g_type_add_interface_static(type, kez_log_appender_get_type(), &iface);
  }
  return type;
}

KezLogAppender *appender(const char *tag, bool write_back = false)
{
  TestAppender *a = static_cast<TestAppender *>(g_object_new(test_appender_get_type(), NULL));
  a->tag = tag;
  a->write_back = write_back;
  return reinterpret_cast<KezLogAppender *>(a);
}

void write(KezLogger *logger, const char *context, gint level, const char *message = "m")
{
  KezLogRecord *r = kez_log_record_new(context, level, message);
  kez_logger_write(logger, r);
  g_object_unref(r);
}

class LoggerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    seen.clear();
    logger = kez_logger_new();
    sink = appender("sink");
    kez_logger_add_appender(logger, sink);
  }
  void TearDown() override
  {
    g_object_unref(logger);
    EXPECT_EQ(G_OBJECT(sink)->ref_count, 1u); // the logger released its reference
    g_object_unref(sink);
  }
  KezLogger *logger;
  KezLogAppender *sink;
};

struct PassCase {
  const char *what;
  gint default_interest;
  const char *set_context; // NULL: no per-context interest
  gint context_interest;
  const char *record_context;
  gint record_level;
  bool passes;
};

class PassRule : public LoggerTest, public ::testing::WithParamInterface<PassCase>
{
};

TEST_P(PassRule, DecidesByLevelAndContext)
{
  const PassCase &c = GetParam();
  kez_logger_set_default_interest(logger, c.default_interest);
  if (c.set_context)
    kez_logger_set_interest(logger, c.set_context, c.context_interest);
  write(logger, c.record_context, c.record_level);
  EXPECT_EQ(seen.size(), c.passes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassRule,
    ::testing::Values(
        PassCase{"audit_with_no_interest", 0, NULL, 0, "KEZ", KEZ_LOG_RECORD_AUDIT, true},
        PassCase{"fatal_with_no_interest", 0, NULL, 0, "KEZ", KEZ_LOG_RECORD_FATAL, false},
        PassCase{"none_never_passes", 600, "KEZ", 600, "KEZ", KEZ_LOG_RECORD_NONE, false},
        PassCase{"context_none_over_trace_default_drops", 600, "SIP", 0, "SIP", 100, false},
        PassCase{"context_none_still_passes_audit", 600, "SIP", 0, "SIP", -1, true},
        PassCase{"context_over_default_passes", 0, "SIP", 500, "SIP", 500, true},
        PassCase{"other_context_uses_default", 0, "SIP", 500, "KEZ", 500, false},
        PassCase{"null_context_uses_default", 300, "SIP", 0, NULL, 300, true},
        PassCase{"warning_passes_fatal", 0, "KEZ", 300, "KEZ", 100, true},
        PassCase{"warning_passes_error", 0, "KEZ", 300, "KEZ", 200, true},
        PassCase{"warning_passes_warning", 0, "KEZ", 300, "KEZ", 300, true},
        PassCase{"warning_drops_info", 0, "KEZ", 300, "KEZ", 400, false},
        PassCase{"warning_drops_debug", 0, "KEZ", 300, "KEZ", 500, false},
        PassCase{"warning_drops_trace", 0, "KEZ", 300, "KEZ", 600, false},
        PassCase{"unlisted_level_at_interest", 0, "KEZ", 450, "KEZ", 450, true},
        PassCase{"unlisted_level_above_interest", 0, "KEZ", 400, "KEZ", 450, false}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(LoggerTest, AppendersReceiveInOrderAndDuplicatesTwice)
{
  KezLogAppender *second = appender("second");
  kez_logger_add_appender(logger, second);
  kez_logger_add_appender(logger, sink);
  write(logger, "KEZ", KEZ_LOG_RECORD_AUDIT, "one");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].tag, "sink");
  EXPECT_EQ(seen[1].tag, "second");
  EXPECT_EQ(seen[2].tag, "sink");

  seen.clear();
  kez_logger_remove_appender(logger, sink); // the first entry goes, the later one stays
  write(logger, "KEZ", KEZ_LOG_RECORD_AUDIT, "two");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tag, "second");
  EXPECT_EQ(seen[1].tag, "sink");

  KezLogAppender *stranger = appender("stranger");
  kez_logger_remove_appender(logger, stranger); // not present: nothing
  EXPECT_EQ(G_OBJECT(stranger)->ref_count, 1u);
  g_object_unref(stranger);
  g_object_unref(second);
}

TEST_F(LoggerTest, EveryInterestChangeEmitsNewInterestLevel)
{
  int emitted = 0;
  g_signal_connect_swapped(logger, "new-interest-level", G_CALLBACK(+[](int *n) { (*n)++; }),
                           &emitted);
  kez_logger_set_default_interest(logger, 300);
  kez_logger_set_default_interest(logger, 300); // unchanged value still counts as a change
  kez_logger_set_interest(logger, "SIP", 500);
  kez_logger_set_interest(logger, "SIP", 100);
  EXPECT_EQ(emitted, 4);
  EXPECT_EQ(kez_logger_get_interest(logger, "SIP"), 100);
  EXPECT_EQ(kez_logger_get_interest(logger, "Audio"), 300);
  EXPECT_EQ(kez_logger_get_interest(logger, NULL), 300);
  EXPECT_EQ(kez_logger_get_default_interest(logger), 300);
}

TEST_F(LoggerTest, AppenderWritingBackIsDroppedInsteadOfDeadlocking)
{
  the_test_logger = logger;
  KezLogAppender *loop = appender("loop", true);
  kez_logger_add_appender(logger, loop);
  write(logger, "KEZ", KEZ_LOG_RECORD_AUDIT, "first");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].message, "first");
  g_object_unref(loop);
}

TEST_F(LoggerTest, ConcurrentWritersAndInterestChangesDeliverEveryPassingRecord)
{
  kez_logger_set_default_interest(logger, KEZ_LOG_RECORD_TRACE);
  constexpr int kThreads = 4, kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([this] {
      for (int i = 0; i < kRecords; i++)
        write(logger, "KEZ", KEZ_LOG_RECORD_INFO);
    });
  // Interests of other contexts change meanwhile; the table is read under its lock.
  for (int i = 0; i < 200; i++)
    kez_logger_set_interest(logger, i % 2 ? "SIP" : "Audio", i % 600);
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(seen.size(), size_t(kThreads * kRecords));
}

TEST_F(LoggerTest, SerializesAsAnEmptyElement)
{
  GString *s = kez_logger_write_serialize(logger, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<Logger/>");
  g_string_free(s, TRUE);
}

TEST(LoggerDeath, NegativeInterestIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezLogger *logger = kez_logger_new();
  EXPECT_DEATH(kez_logger_set_default_interest(logger, KEZ_LOG_RECORD_AUDIT),
               "lev >= KEZ_LOG_RECORD_NONE");
  EXPECT_DEATH(kez_logger_set_interest(logger, "KEZ", -5), "lev >= KEZ_LOG_RECORD_NONE");
  g_object_unref(logger);
}

TEST(LoggerDeath, SecondInitializeIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kez_logger_initialize();
        kez_logger_initialize();
      },
      "the_logger == NULL");
  EXPECT_DEATH(
      {
        kez_logger_set_gst_log_pattern("*:3");
        kez_logger_set_gst_log_pattern("*:4");
      },
      "gst_log_pattern == NULL");
}

// The stored pattern goes last: one stored while the logger's appenders are released
// does not outlive the shutdown.
TEST(LoggerDeath, UninitializeFreesThePatternAfterTheReleases)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        kez_logger_initialize();
        KezLogger *logger = kez_logger_the_logger();
        KezLogAppender *a = appender("late");
        g_object_weak_ref(
            G_OBJECT(a), [](gpointer, GObject *) { kez_logger_set_gst_log_pattern("late:5"); },
            NULL);
        kez_logger_add_appender(logger, a);
        g_object_unref(a);
        g_object_unref(logger);
        kez_logger_uninitialize();
        kez_logger_set_gst_log_pattern("*:3"); // nothing left from the last run
        fprintf(stderr, "clean\n");
        exit(0);
      },
      testing::ExitedWithCode(0), "clean");
}

TEST(LogAudit, WritesAuditRecordsThroughTheProcessLogger)
{
  seen.clear();
  kez_log_audit(NULL, "before start-up"); // nowhere to go, and no crash
  kez_logger_initialize();
  KezLogger *logger = kez_logger_the_logger();
  ASSERT_NE(logger, nullptr);
  KezLogAppender *a = appender("audit");
  kez_logger_add_appender(logger, a);
  kez_log_audit(NULL, "plain");
  kez_log_audit_printf("Signaling", "\tUser notification: %s %d", "call", 3);
  kez_logger_uninitialize();
  kez_log_audit(NULL, "after shutdown");
  EXPECT_EQ(kez_logger_the_logger(), nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].context, "KEZ");
  EXPECT_EQ(seen[0].level, KEZ_LOG_RECORD_AUDIT);
  EXPECT_EQ(seen[0].message, "plain");
  EXPECT_EQ(seen[1].context, "Signaling");
  EXPECT_EQ(seen[1].message, "\tUser notification: call 3");
  g_object_unref(logger);
  EXPECT_EQ(G_OBJECT(a)->ref_count, 1u);
  g_object_unref(a);
}

TEST(LogHelpers, FormatArgumentsAndLevels)
{
  EXPECT_STREQ(kez_log_string(NULL), "<null>");
  EXPECT_STREQ(kez_log_string(""), "<empty>");
  EXPECT_STREQ(kez_log_string("x"), "x");
  EXPECT_STREQ(kez_log_bool(TRUE), "yes");
  EXPECT_STREQ(kez_log_bool(7), "yes");
  EXPECT_STREQ(kez_log_bool(FALSE), "no");
  const std::pair<gint, const char *> levels[] = {
      {0, "NONE"},    {100, "FATAL"}, {200, "ERROR"}, {300, "WARNING"},   {400, "INFO"},
      {500, "DEBUG"}, {600, "TRACE"}, {-1, "AUDIT"},  {250, "<UNKNOWN>"}, {-2, "<UNKNOWN>"}};
  for (const auto &[level, name] : levels) {
    gchar *text = kez_log_record_format_level(level);
    EXPECT_STREQ(text, name) << level;
    g_free(text);
  }
  GObject *o = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  GObject *held = o;
  kez_object_unref_and_clear(&held);
  EXPECT_EQ(held, nullptr);
  kez_object_unref_and_clear(&held); // already NULL: nothing
}

TEST(LogRecord, IsStampedWithTimeAndWriter)
{
  gint64 before = g_get_real_time() / G_USEC_PER_SEC;
  KezLogRecord *a = kez_log_record_new("c", 400, "m");
  gint sec, usec, pid, tid;
  g_object_get(a, "time-sec", &sec, "time-usec", &usec, "process-id", &pid, "thread-id", &tid,
               NULL);
  EXPECT_GE(sec, before);
  EXPECT_LE(sec, g_get_real_time() / G_USEC_PER_SEC);
  EXPECT_GE(usec, 0);
  EXPECT_LE(usec, 999999);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(tid, gettid());
  // The same arguments a moment later: a different time, so not equal.
  g_usleep(1000);
  KezLogRecord *b = kez_log_record_new("c", 400, "m");
  EXPECT_FALSE(kez_log_record_is_equal(a, b));
  g_object_unref(a);
  g_object_unref(b);
}

} // namespace
