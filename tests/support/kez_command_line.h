// Command lines a test runs to drive X (xdotool, wmctrl): their output or their status.
#pragma once

#include <glib.h>

#include <sstream>
#include <string>

namespace kez_test
{
// The output of a command line ("" when it failed to run).
inline std::string output_of(const std::string &command)
{
  gchar *out = nullptr;
  gint status = -1;
  std::string text;
  if (g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr) && out)
    text = out;
  g_free(out);
  return text;
}

// Whether the command line ran and ended with 0.
inline bool command_ok(const std::string &command)
{
  gint status = -1;
  gchar *out = nullptr, *err = nullptr;
  const bool ran = g_spawn_command_line_sync(command.c_str(), &out, &err, &status, nullptr);
  g_free(out);
  g_free(err);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

inline std::string first_line(const std::string &text)
{
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  return line;
}
} // namespace kez_test
