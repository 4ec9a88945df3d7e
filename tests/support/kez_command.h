// Test helpers: a command line (xdotool, wmctrl, import...) run to its end, for its output or
// for whether it succeeded.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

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

// Clicks the incoming-call pop-up's Answer button in the X window: the first of the two
// buttons at its bottom right, laid out in dialog units of a 250 x 80 window less its 4-pixel
// shadow. The window manager places and frames the pop-up after it maps: a click aimed before
// it settles lands beside the button on a loaded machine, so the geometry is read until it
// stays.
inline bool click_alert_answer(const std::string &window)
{
  std::string shell = output_of("xdotool getwindowgeometry --shell " + window);
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string again = output_of("xdotool getwindowgeometry --shell " + window);
    if (again == shell)
      break;
    shell = again;
  }
  auto value = [&](const std::string &name) {
    const size_t at = shell.find(name + "=");
    return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + name.size() + 1);
  };
  const int w = value("WIDTH"), h = value("HEIGHT");
  if (w <= 0 || h <= 0)
    return false;
  const int x = int(w - 4 - 86.0 * w / 250), y = int(h - 4 - 14.0 * h / 80);
  return command_ok("xdotool mousemove --sync --window " + window + " " + std::to_string(x) + " " +
                    std::to_string(y) + " click 1");
}

} // namespace kez_test
