// A started runtime over the test species, on a private main context that the test
// thread iterates.
#ifndef FSM_TEST_FIXTURE_H
#define FSM_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsm.h"
#include "fsm_test_procs.h"

struct LogLine {
  GLogLevelFlags level;
  std::string text;
};

class FsmTest : public ::testing::Test
{
public:
  // Function-local static, so the one vector is shared by all tests of the process; SetUp empties
  // it for each test.
  static std::vector<LogLine> &logs()
  {
    static std::vector<LogLine> v;
    return v;
  }

protected:
  void SetUp() override
  {
    g_fsmEvents.clear();
    g_fsmHook = nullptr;
    g_fsmResets = g_fsmDestructs = 0;
    g_fsmResetOrder.clear();
    g_fsmInitSends = false;
    logs().clear();
    // Installed before the test can call start(), so messages logged during start-up are captured
    // too.
    handler_ = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), capture, nullptr);
    context_ = g_main_context_new();
  }
  void TearDown() override
  {
    // The runtime goes down first, while its context and the log handler still exist. A test that
    // already called stop() has cleared started_.
    if (started_)
      stop();
    g_fsmHook = nullptr;
    g_main_context_unref(context_);
    g_log_remove_handler("SIP", handler_);
  }

  void start(const FsmCfgEntry *cfg = fsmTestCfg())
  {
    // On failure this returns from start() alone and leaves started_ false, so TearDown does not
    // stop a runtime that never came up.
    ASSERT_TRUE(fsm_start(cfg, context_));
    started_ = true;
  }
  void stop()
  {
    fsm_stop();
    started_ = false;
  }
  // Iterates the context until pred holds or the time runs out.
  bool pump(const std::function<bool()> &pred, int timeoutMs = 2000)
  {
    // The monotonic clock counts microseconds: 2000 ms becomes 2000000. Widening before the
    // multiplication keeps large time-outs from overflowing int.
    gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (!pred()) {
      if (g_get_monotonic_time() > end)
        return false;
      // Must not block, or a quiet context would keep the deadline from being checked.
      g_main_context_iteration(context_, FALSE);
      g_usleep(200);
    }
    return true;
  }
  // Runs whatever is ready now, a few rounds.
  void drain()
  {
    // Nothing here waits, so a timer due later stays pending.
    for (int i = 0; i < 20; i++)
      while (g_main_context_iteration(context_, FALSE)) {
      }
  }
  bool logged(GLogLevelFlags level, const std::string &text)
  {
    std::lock_guard<std::mutex> g(logMutex());
    for (auto &l : logs())
      if (l.level == level && l.text == text)
        return true;
    return false;
  }
  bool loggedPrefix(GLogLevelFlags level, const std::string &prefix)
  {
    std::lock_guard<std::mutex> g(logMutex());
    for (auto &l : logs())
      if (l.level == level && l.text.rfind(prefix, 0) == 0)
        return true;
    return false;
  }
  static std::mutex &logMutex()
  {
    static std::mutex m;
    return m;
  }
  static void capture(const gchar *, GLogLevelFlags level, const gchar *msg, gpointer)
  {
    std::lock_guard<std::mutex> g(logMutex());
    // Masking drops flags such as recursion or fatal, so tests can compare plain levels.
    logs().push_back({GLogLevelFlags(level & G_LOG_LEVEL_MASK), msg});
  }

  GMainContext *context_ = nullptr;
  guint handler_ = 0;
  bool started_ = false;
};

#endif
