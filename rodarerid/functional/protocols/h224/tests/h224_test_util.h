// Shared by the H.224 tests: captured log lines, recorded frames and the manual timer clock.
#ifndef H224_TEST_UTIL_H
#define H224_TEST_UTIL_H

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ruxfecc.h"

using Bytes = std::vector<uint8_t>;

struct CapturedLog {
  GLogLevelFlags level;
  std::string text;
};

class H224TestBase : public ::testing::Test
{
public:
  // Static, because capture is a plain callback that gets no fixture pointer.
  static std::vector<CapturedLog> &logs()
  {
    static std::vector<CapturedLog> v;
    return v;
  }
  static void capture(const gchar *, GLogLevelFlags level, const gchar *pText, gpointer)
  {
    logs().push_back({level, pText});
  }
  // Counts the lines that contain the text, not its occurrences, so a short text also counts
  // longer lines around it.
  int logCount(const std::string &text) const
  {
    int n = 0;
    for (const auto &l : logs())
      n += l.text.find(text) != std::string::npos;
    return n;
  }

protected:
  void SetUp() override
  {
    // The list outlives each test, so lines of the previous one must go first.
    logs().clear();
    handler_ = g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), capture, nullptr);
    context_ = g_main_context_new();
    H224Stack::h224_useManualClock(true);
  }
  void TearDown() override
  {
    H224Stack::h224_useManualClock(false);
    g_main_context_unref(context_);
    g_log_remove_handler("SIP", handler_);
  }
  GMainContext *context_ = nullptr;
  guint handler_ = 0;
};

// A frame of the given client with the designed headers.
inline Bytes frameOf(uint8_t client, const Bytes &data)
{
  // Three Q.922 octets, four address octets, the client, and 0xC0 for first and last segment. For
  // client 0, data begins with the two management octets.
  Bytes f = {0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, client, 0xC0};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

#endif
