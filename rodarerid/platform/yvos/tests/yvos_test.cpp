/*
 * Checks the log modules and the mutex wrapper. The log fixture collects the records of the "SIP"
 * domain in g_logs, then removes its handler and frees all modules after each test, so every log
 * test starts with no modules and must not keep a module pointer beyond its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "yvos_log.h"
#include "yvos_mutex.h"

namespace
{

struct Captured {
  GLogLevelFlags level;
  std::string text;
};

std::vector<Captured> g_logs;

void capture(const gchar *, GLogLevelFlags level, const gchar *msg, gpointer)
{
  g_logs.push_back({GLogLevelFlags(level & G_LOG_LEVEL_MASK), msg});
}

class YvLog : public ::testing::Test
{
protected:
  void SetUp() override
  {
    g_logs.clear();
    id_ = g_log_set_handler("SIP", G_LOG_LEVEL_MASK, capture, nullptr);
  }
  void TearDown() override
  {
    g_log_remove_handler("SIP", id_);
    yv_log_freeModules();
  }
  guint id_;
};

TEST_F(YvLog, ModulesAreFoundWithoutRegardToCase)
{
  LogModule *m = yv_log_getModule("SipStack");
  EXPECT_EQ(yv_log_getLevel(m), 0);
  // The same pointer must come back, which shows that the lookup found the module and did not
  // create another.
  EXPECT_EQ(yv_log_getModule("sipstack"), m);
  EXPECT_NE(yv_log_getModule("connhandler"), m);
  yv_log_setLevel(m, 6);
  EXPECT_TRUE(yv_log_isEnabled(m, 6));
  EXPECT_FALSE(yv_log_isEnabled(m, 7));
  yv_log_setLevel(nullptr, 3); // ignored
}

TEST_F(YvLog, PrintFollowsTheModuleLevel)
{
  LogModule *m = yv_log_getModule("dns");
  yv_log_setLevel(m, 4);
  yv_log_print(m, 6, "hidden %d", 1);
  yv_log_print(m, 4, "shown %d", 2);
  // Without a module there is no level to compare with: 6 is dropped, and 7 goes out as a DEBUG
  // record.
  yv_log_print(nullptr, 6, "hidden");
  yv_log_print(nullptr, 7, "debug");
  yv_log_warning(m, "warn %s", "x");
  yv_log_message(nullptr, "msg");
  yv_log_info(nullptr, "info");
  // Seven calls, less the two at level 6, leave five records.
  ASSERT_EQ(g_logs.size(), 5u);
  EXPECT_EQ(g_logs[0].text, "shown 2");
  EXPECT_EQ(g_logs[0].level, G_LOG_LEVEL_INFO);
  EXPECT_EQ(g_logs[1].level, G_LOG_LEVEL_DEBUG);
  EXPECT_EQ(g_logs[2].level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ(g_logs[2].text, "warn x");
  EXPECT_EQ(g_logs[3].level, G_LOG_LEVEL_MESSAGE);
  EXPECT_EQ(g_logs[4].level, G_LOG_LEVEL_INFO);
}

TEST_F(YvLog, ResetKeepsHandedOutModulesValid)
{
  LogModule *old = yv_log_getModule("SipTrnsp");
  yv_log_setLevel(old, 7);
  yv_log_reset();
  LogModule *fresh = yv_log_getModule("SipTrnsp");
  // The old module is still allocated, so the new one cannot have taken over its address.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(yv_log_getLevel(fresh), 0);
  EXPECT_EQ(yv_log_getLevel(old), 7); // still readable; freed with the rest (ASan checks)
}

TEST(YvosMutex, GuardsACounter)
{
  YvosMutex *m = nullptr;
  ASSERT_TRUE(yvos_mutex_new(&m));
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        EXPECT_TRUE(yvos_mutex_lock(m));
        // A plain int on purpose: if the lock let two threads in, increments could be lost and the
        // total fall short of 4 * 10000.
        counter++;
        EXPECT_TRUE(yvos_mutex_unlock(m));
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, 40000);
  yvos_mutex_free(m);
  EXPECT_FALSE(yvos_mutex_new(nullptr));
}

} // namespace
