#include "uri_launcher.h"

#include <gio/gio.h>

namespace Port::Shell
{
bool open_uri(const std::string &uri, std::string &error)
{
  if (uri.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    error = "Not a link";
    return false;
  }
  gchar *scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) {
    error = "Not a link: " + uri;
    return false;
  }
  g_free(scheme);
  GError *failure = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure)) {
    error = failure ? failure->message : "No program opens " + uri;
    g_clear_error(&failure);
    return false;
  }
  return true;
}
}  // namespace Port::Shell
