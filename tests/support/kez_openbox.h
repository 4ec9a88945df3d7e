// Test helper: openbox on the test's own X server (DISPLAY), for tests that need a real window
// manager's frames, placement and window states. Started here, stopped by the pid started here.
#ifndef KEZ_OPENBOX_H
#define KEZ_OPENBOX_H

#include "kez_child_process.h"
#include "kez_test_time.h"

#include <glib.h>

#include <cstring>
#include <string>

namespace kez_test
{

class Openbox
{
public:
  // Starts openbox and waits until it has taken the screen: the root window lists `hint` among
  // the hints its window manager supports. The default main context runs meanwhile, so a GTK
  // test's own windows keep answering. False when openbox could not be started, ended, or did
  // not come up within timeoutMs, stretched on a loaded machine.
  bool start(int timeoutMs, const char *hint = "_NET_WM_STATE",
             const std::string &logPath = "/dev/null")
  {
    if (!child_.start({"openbox", "--sm-disable"}, logPath))
      return false;
    const gint64 end = g_get_monotonic_time() + gint64(deadline_ms(timeoutMs)) * 1000;
    while (!supports(hint)) {
      if (!child_.running() || g_get_monotonic_time() >= end)
        return false;
      for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      g_usleep(20000);
    }
    return true;
  }

  void stop() { child_.stop(); }

  // True when the window manager on DISPLAY names hint in the root window's _NET_SUPPORTED.
  static bool supports(const char *hint)
  {
    const char *argv[] = {"xprop", "-root", "-notype", "_NET_SUPPORTED", nullptr};
    gchar *out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, &out, nullptr, &status, nullptr))
      return false;
    // "_NET_SUPPORTED = _NET_WM_FULL_PLACEMENT, _NET_WM_STATE, ...": whole names only, as one
    // hint's name may begin another's.
    bool found = false;
    if (g_spawn_check_wait_status(status, nullptr) && out) {
      gchar **names = g_strsplit_set(out, " ,=\t\n", -1);
      for (gchar **n = names; *n && !found; ++n)
        found = std::strcmp(*n, hint) == 0;
      g_strfreev(names);
    }
    g_free(out);
    return found;
  }

private:
  ChildProcess child_;
};

} // namespace kez_test

#endif
