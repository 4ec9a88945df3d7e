// Test helpers: a command line (xdotool, wmctrl, import...) run to its end, for its output or
// for whether it succeeded.
#pragma once

#include <glib.h>

#include <sstream>
#include <string>

namespace kez_test
{

// The standard output of a command line ("" when it could not be run). With err, its
// standard error too.
inline std::string output_of(const std::string &command, std::string *err = nullptr)
{
  gchar *out = nullptr, *error = nullptr;
  std::string text;
  if (g_spawn_command_line_sync(command.c_str(), &out, &error, nullptr, nullptr) && out)
    text = out;
  if (err)
    *err = error ? error : "";
  g_free(out);
  g_free(error);
  return text;
}

// True when the command line ran and exited with status 0. Its output is discarded.
inline bool command_ok(const std::string &command)
{
  gint status = -1;
  gchar *out = nullptr, *err = nullptr;
  const bool ran = g_spawn_command_line_sync(command.c_str(), &out, &err, &status, nullptr);
  g_free(out);
  g_free(err);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// The first line of a text, without its end.
inline std::string first_line(const std::string &text)
{
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  return line;
}

} // namespace kez_test
