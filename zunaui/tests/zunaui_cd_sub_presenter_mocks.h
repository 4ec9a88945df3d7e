// Recording stand-ins for the conference views and their factory, shared by the presenters'
// tests: every view call is written to one log as "<view> <operation> [arguments]", and the
// factory writes "create <view>" (with " elsewhere" when asked for another container than
// `the_stage`) and hands over a new view.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "zunaui-view-factory.h"

namespace submock
{

// Everything the views were asked, in order; tests add their own lines with record().
extern std::vector<std::string> calls;
// The thread each view call came on.
extern std::vector<std::thread::id> view_threads;
// Views alive.
extern int live_views;
// The container the factory expects.
extern ClutterActor *the_stage;

void record(const std::string &line);

template <typename... Args> std::string format(const char *pattern, Args... args)
{
  gchar *text = g_strdup_printf(pattern, args...);
  std::string out = text;
  g_free(text);
  return out;
}

// Returns: (transfer full).
ZunaViewFactory *view_factory_new();

} // namespace submock
