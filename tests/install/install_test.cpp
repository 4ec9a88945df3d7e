// The install as a user gets it: cpack's Debian package of this build, whose staged tree is an
// install under /usr into a temporary folder. The tree holds the programs, both libraries (an
// outside program builds against libcxxkez through its pkg-config file alone), the plug-in, the
// desktop entry, the metainfo and the icons, and no path of the build folder; the desktop's
// validators accept the entry and the metainfo, lintian the package. The installed program, run
// from there with no path of ours in its environment, signs in at a local kamailio, shows its
// windows under the class the entry's StartupWMClass names, and writes its log-in entry naming
// itself.
#include "kez_openbox.h"
#include "program_fixture.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using namespace signin_test;

namespace
{
constexpr char kId[] = "com.brasolin.Zuna";

struct Command {
  int status = -1;
  std::string out; // standard output and error
};

Command command(const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  Command r;
  GError *error = nullptr;
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &status, &error))
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  else
    r.out = error->message;
  r.out += std::string(out ? out : "") + (err ? err : "");
  g_clear_error(&error);
  g_free(out);
  g_free(err);
  return r;
}

std::string desktop_value(const fs::path &file, const char *key)
{
  GKeyFile *keys = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar *v = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
    value = v ? v : "";
    g_free(v);
  }
  g_key_file_free(keys);
  return value;
}

std::vector<std::string> lines(const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      out.push_back(line);
  return out;
}

// The class of WM_CLASS ("name", "class"), or "<none>".
std::string window_class(const std::string &id)
{
  const std::string text = command({"xprop", "-id", id, "WM_CLASS"}).out;
  const size_t end = text.rfind('"');
  const size_t start = end == std::string::npos ? end : text.rfind('"', end - 1);
  return start == std::string::npos ? "<none>" : text.substr(start + 1, end - start - 1);
}

class Install : public ProgramFixture
{
protected:
  void TearDown() override
  {
    ProgramFixture::TearDown();
    wm.stop();
  }
  kez_test::Openbox wm;
};
} // namespace

TEST_F(Install, PackageOfTheBuildInstallsAProgramThatRunsFromItsPrefix)
{
  const fs::path build = KEZ_BUILD_DIR;
  const fs::path out = home / "package";
  const Command cpack = command({KEZ_CPACK, "--config", (build / "CPackConfig.cmake").string(),
                                 "-G", "DEB", "-B", out.string()});
  ASSERT_EQ(cpack.status, 0) << cpack.out;
  std::vector<fs::path> debs;
  for (const auto &e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb")
      debs.push_back(e.path());
  ASSERT_EQ(debs.size(), 1u) << cpack.out;
  EXPECT_EQ(debs[0].filename().string().rfind("zuna_", 0), 0u) << debs[0];

  // cpack's staged install: <stage>/usr.
  fs::path usr;
  for (const auto &e : fs::recursive_directory_iterator(out / "_CPack_Packages"))
    if (e.path().filename() == "zuna" && e.path().parent_path().filename() == "bin")
      usr = e.path().parent_path().parent_path();
  ASSERT_FALSE(usr.empty()) << "no staged install";
  for (const std::string &f : std::vector<std::string>{
           "bin/zuna", "bin/zuna-settings", "bin/zuna-dde", "lib/libkez.so.4", "lib/libcxxkez.so.4",
           "lib/libcxxkez.so", "include/cxxkez/cxxkez.h", "include/cxxkez/cxxkezbase.h",
           "lib/pkgconfig/cxxkez.pc", "lib/gstreamer-1.0/libgstkez.so",
           "share/applications/" + std::string(kId) + ".desktop",
           "share/metainfo/" + std::string(kId) + ".metainfo.xml",
           "share/icons/hicolor/scalable/apps/" + std::string(kId) + ".svg",
           "share/doc/zuna/copyright", "share/doc/zuna/changelog.gz"})
    EXPECT_TRUE(fs::is_regular_file(usr / f)) << f;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    const std::string png = (usr / "share/icons/hicolor" / dir / "apps" / kId).string() + ".png";
    const Command identify = command({"identify", "-format", "%wx%h", png});
    EXPECT_EQ(identify.out, dir) << png;
  }

  const fs::path entry = usr / "share/applications" / (std::string(kId) + ".desktop");
  const Command desktop = command({"desktop-file-validate", entry.string()});
  EXPECT_EQ(desktop.status, 0) << desktop.out;
  EXPECT_EQ(desktop.out, "") << "hints or warnings";
  const fs::path metainfo = usr / "share/metainfo" / (std::string(kId) + ".metainfo.xml");
  const Command appstream = command({"appstreamcli", "validate", "--no-net", metainfo.string()});
  EXPECT_EQ(appstream.status, 0) << appstream.out;
  EXPECT_EQ(desktop_value(entry, "Icon"), kId);
  const std::string wm_class = desktop_value(entry, "StartupWMClass");
  EXPECT_EQ(wm_class, "Zuna");

  const Command grep = command({"grep", "-rlF", build.string(), usr.string()});
  EXPECT_EQ(grep.status, 1) << "the build folder is named in:\n" << grep.out;

  // Warnings are listed, errors fail.
  const Command lintian = command({"lintian", "--no-tag-display-limit", debs[0].string()});
  std::cout << "lintian:\n" << lintian.out;
  EXPECT_EQ(lintian.status, 0) << lintian.out;
  for (const std::string &line : lines(lintian.out))
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;

  // An outside program against the installed binding, through its pkg-config file alone.
  {
    const std::string source = std::string(getenv("KEZ_SOURCE_DIR")) + "/binding/tests";
    g_setenv("LD_LIBRARY_PATH", (usr / "lib").c_str(), TRUE);
    const Command probe = command({source + "/cxxkez_probe.sh", "c++",
                                   (usr / "lib/pkgconfig").string(), source + "/cxxkez_probe.cpp"});
    g_unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(probe.status, 0) << probe.out;
  }

  // The installed program with none of the build's paths in its environment.
  g_setenv("KEZ_BIN_DIR", (usr / "bin").c_str(), TRUE);
  for (const char *name : {"GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0", "LD_LIBRARY_PATH"})
    g_unsetenv(name);
  g_setenv("GST_REGISTRY_1_0", (home / "gst-registry.bin").c_str(), TRUE);
  ASSERT_TRUE(wm.start(30000)) << "openbox did not start";
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), kPassword);
  ASSERT_TRUE(zuna.start({bin("zuna")}, (home / "zuna.out").string(), environment()));
  ASSERT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();

  // Every window of the program (the main window among them) is of the entry's class.
  std::vector<std::string> windows;
  const auto end = std::chrono::steady_clock::now() + kez_test::scaled(30s);
  while (std::chrono::steady_clock::now() < end) {
    windows = lines(command({"xdotool", "search", "--pid", std::to_string(zuna.pid())}).out);
    if (!lines(command({"xdotool", "search", "--onlyvisible", "--classname", "Rux_AppFrame"}).out)
             .empty())
      break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(windows.empty()) << explain();
  for (const std::string &id : windows)
    EXPECT_EQ(window_class(id), wm_class) << command({"xprop", "-id", id, "WM_CLASS"}).out;

  // Signed in with the default settings, the installed program starts at log-in: itself.
  const fs::path autostart = home / "config/autostart/zuna.desktop";
  EXPECT_EQ(desktop_value(autostart, "Exec"), "\"" + (usr / "bin/zuna").string() + "\" /logon")
      << slurp(autostart);

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
}
