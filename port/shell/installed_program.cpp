/*
 * Settles on a program path, then looks for the id's desktop entry at a fixed place relative to
 * that program's folder; the path is returned only if the entry is a regular file.
 */
#include "installed_program.h"

#include <glib.h>

namespace Port::Shell
{
std::string installed_program_path(const std::string &desktop_id, const std::string &program_path)
{
  std::string path = program_path;
  if (path.empty()) {
    gchar *own = g_file_read_link("/proc/self/exe", nullptr);
    path = own ? own : "";
    g_free(own);
  }
  // A slash would make the id name a file outside the applications folder.
  if (path.empty() || desktop_id.empty() || desktop_id.find('/') != std::string::npos)
    return "";
  gchar *bindir = g_path_get_dirname(path.c_str());
  // KEZ_INSTALL_BIN_TO_DATADIR: the data folder relative to the programs' folder of an install.
  gchar *entry = g_build_filename(bindir, KEZ_INSTALL_BIN_TO_DATADIR, "applications",
                                  (desktop_id + ".desktop").c_str(), nullptr);
  const bool installed = g_file_test(entry, G_FILE_TEST_IS_REGULAR);
  g_free(entry);
  g_free(bindir);
  return installed ? path : "";
}
} // namespace Port::Shell
