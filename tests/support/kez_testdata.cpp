#include "kez_testdata.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace
{

[[noreturn]] void missing(const std::string &what, const std::string &path)
{
  fflush(stdout);
  fprintf(stderr, "test data %s: %s\n", what.c_str(), path.c_str());
  // No exit handlers: a leak report of the half-run test would only bury the line.
  _exit(1);
}

void requirePath(const std::string &path)
{
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    missing("missing", path);
}

// Before the first test: the whole folder.
const bool s_folderChecked = (requirePath(kezTestdataDir()), true);

} // namespace

const std::string &kezTestdataDir()
{
  static const std::string dir = [] {
    const char *env = getenv("KEZ_TESTDATA_DIR");
    return std::string(env && *env ? env : KEZ_TESTDATA_DEFAULT);
  }();
  return dir;
}

std::string kezTestdata(const std::string &rel)
{
  std::string path = kezTestdataDir() + "/" + rel;
  requirePath(path);
  return path;
}

std::string kezReadFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    missing(std::filesystem::exists(path) ? "unreadable" : "missing", path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    missing("unreadable", path);
  return bytes;
}

std::string kezReadTestdata(const std::string &rel)
{
  return kezReadFile(kezTestdata(rel));
}
