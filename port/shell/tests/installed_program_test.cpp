// A program counts as installed only beside its installed desktop entry: in a prefix laid out
// as an install puts it, not in a build folder, not for another id.
#include "installed_program.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Port::Shell::installed_program_path;

namespace
{
struct Prefix {
  Prefix()
  {
    char tmpl[] = "/tmp/installed-program-XXXXXX";
    root = g_mkdtemp(tmpl);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin/zuna") << "#!/bin/sh\n";
  }
  ~Prefix() { fs::remove_all(root); }
  void add_entry(const std::string &id)
  {
    fs::create_directories(root / "share/applications");
    std::ofstream(root / "share/applications" / (id + ".desktop")) << "[Desktop Entry]\n";
  }
  fs::path root;
};
} // namespace

TEST(InstalledProgram, OnlyBesideItsInstalledEntry)
{
  Prefix prefix;
  const std::string program = (prefix.root / "bin/zuna").string();
  EXPECT_EQ(installed_program_path("com.brasolin.Zuna", program), "") << "no entry";
  prefix.add_entry("org.other.App");
  EXPECT_EQ(installed_program_path("com.brasolin.Zuna", program), "") << "another id's entry";
  prefix.add_entry("com.brasolin.Zuna");
  EXPECT_EQ(installed_program_path("com.brasolin.Zuna", program), program);
  EXPECT_EQ(installed_program_path("", program), "");
  EXPECT_EQ(installed_program_path("../applications/com.brasolin.Zuna", program), "");
  // A folder of that name is no entry.
  fs::create_directories(prefix.root / "share/applications/dir.desktop");
  EXPECT_EQ(installed_program_path("dir", program), "");
}

TEST(InstalledProgram, ThisTestRunsFromTheBuildFolder)
{
  EXPECT_EQ(installed_program_path("com.brasolin.Zuna"), "");
}
