// The install as a user gets it: cpack's Debian packages of this build (zuna, and zuna-dev with
// the binding's development files), unpacked into a temporary root as dpkg installs them. The
// packages hold Debian's layout (prefix /usr, the program's libraries and its plug-in module in
// <libdir>/zuna, nothing in ldconfig's or GStreamer's folders, no maintainer script), no path of
// the source or the build folder, and pass lintian; the desktop's validators accept the entry
// and the metainfo. Installing them changes no other GStreamer program's device list, with the
// plug-in folder on GStreamer's path or not. The installed program, run from the root with no
// path of ours in its environment, signs in at a local kamailio, shows its windows under the
// class the entry's StartupWMClass names, and writes its log-in entry naming itself.
#include "kez_openbox.h"
#include "kez_temp_files.h"
#include "program_fixture.h"
#include "pulse_server.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using namespace signin_test;

namespace
{
constexpr char kId[] = "com.brasolin.Zuna";
const std::string kLibDir = std::string("usr/lib/") + KEZ_MULTIARCH;
const std::string kPrivate = kLibDir + "/zuna";

struct Command {
  int status = -1;
  std::string out; // standard output and error
};

Command command(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  gchar **envp = g_get_environ();
  for (const std::string &e : env) {
    const size_t eq = e.find('=');
    envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  Command r;
  GError *error = nullptr;
  if (g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &status, &error))
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  else
    r.out = error->message;
  r.out += std::string(out ? out : "") + (err ? err : "");
  g_clear_error(&error);
  g_strfreev(envp);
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

// The install manifests in a folder, by name, with their text.
std::map<std::string, std::string> manifests(const fs::path &dir)
{
  std::map<std::string, std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("install_manifest", 0) == 0)
      out[e.path().filename().string()] = slurp(e.path());
  return out;
}

// Every file and link under a folder, relative to it.
std::set<std::string> tree(const fs::path &dir)
{
  std::set<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory() || e.is_symlink())
      out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// This build's packages, made once for the whole run: each unpacked alone, and all of them
// into one root.
struct Packages {
  KezTempDir dir{"zuna-package"};
  Command cpack;
  std::map<std::string, fs::path> debs;  // by package name
  std::map<std::string, fs::path> alone; // each package's own files
  fs::path root;
  std::map<std::string, std::string> manifests_before, manifests_after;

  Packages()
  {
    const fs::path build = KEZ_BUILD_DIR;
    const fs::path out = dir.path / "out";
    root = dir.path / "root";
    manifests_before = manifests(build);
    cpack = command({KEZ_CPACK, "--config", (build / "CPackConfig.cmake").string(), "-G", "DEB",
                     "-B", out.string()});
    manifests_after = manifests(build);
    if (cpack.status != 0)
      return;
    for (const auto &e : fs::directory_iterator(out)) {
      if (e.path().extension() != ".deb")
        continue;
      const std::string name = command({"dpkg-deb", "-f", e.path().string(), "Package"}).out;
      const std::string package = name.substr(0, name.find('\n'));
      debs[package] = e.path();
      alone[package] = dir.path / "alone" / package;
      fs::create_directories(alone[package]);
      command({"dpkg-deb", "-x", e.path().string(), alone[package].string()});
      command({"dpkg-deb", "-x", e.path().string(), root.string()});
    }
  }
};

Packages &packages()
{
  static Packages made; // its folder goes at exit
  return made;
}

} // namespace

TEST(Package, TwoPackagesInDebiansLayoutWithNoPathOfTheBuild)
{
  Packages &p = packages();
  ASSERT_EQ(p.cpack.status, 0) << p.cpack.out;
  EXPECT_EQ(p.manifests_after, p.manifests_before) << "cpack changed the build tree's manifests";
  ASSERT_EQ(p.debs.size(), 2u) << p.cpack.out;
  ASSERT_TRUE(p.debs.count("zuna") && p.debs.count("zuna-dev")) << p.cpack.out;
  EXPECT_EQ(p.debs["zuna"].filename().string().rfind("zuna_4.0.1_", 0), 0u) << p.debs["zuna"];

  // Which package holds what.
  const std::pair<std::string, const char *> files[] = {
      {"usr/bin/zuna", "zuna"},
      {"usr/bin/zuna-settings", "zuna"},
      {"usr/bin/zuna-dde", "zuna"},
      {kPrivate + "/libkez.so.4", "zuna"},
      {kPrivate + "/libcxxkez.so.4", "zuna"},
      {kPrivate + "/gstreamer-1.0/libgstkez.so", "zuna"},
      {"usr/share/applications/" + std::string(kId) + ".desktop", "zuna"},
      {"usr/share/metainfo/" + std::string(kId) + ".metainfo.xml", "zuna"},
      {"usr/share/icons/hicolor/scalable/apps/" + std::string(kId) + ".svg", "zuna"},
      {"usr/share/man/man1/zuna.1.gz", "zuna"},
      {"usr/share/man/man1/zuna-settings.1.gz", "zuna"},
      {"usr/share/man/man1/zuna-dde.1.gz", "zuna"},
      {"usr/share/doc/zuna/copyright", "zuna"},
      {"usr/share/doc/zuna/changelog.gz", "zuna"},
      {kPrivate + "/libkez.so", "zuna-dev"},
      {kPrivate + "/libcxxkez.so", "zuna-dev"},
      {"usr/include/cxxkez/cxxkez.h", "zuna-dev"},
      {"usr/include/cxxkez/cxxkezbase.h", "zuna-dev"},
      {kLibDir + "/pkgconfig/cxxkez.pc", "zuna-dev"},
      {"usr/share/doc/zuna-dev/copyright", "zuna-dev"},
      {"usr/share/doc/zuna-dev/changelog.gz", "zuna-dev"},
  };
  for (const auto &[file, package] : files)
    for (const auto &[name, folder] : p.alone)
      EXPECT_EQ(fs::exists(fs::symlink_status(folder / file)), name == package)
          << file << " in " << name;
  // Nothing outside /usr; in <libdir> only the private folder and pkg-config's; no library in
  // ldconfig's folders and no plug-in in GStreamer's.
  for (const auto &[name, folder] : p.alone)
    for (const std::string &file : tree(folder)) {
      EXPECT_EQ(file.rfind("usr/", 0), 0u) << file << " in " << name;
      if (file.rfind("usr/lib/", 0) == 0) {
        EXPECT_TRUE(file.rfind(kPrivate + "/", 0) == 0 ||
                    file.rfind(kLibDir + "/pkgconfig/", 0) == 0)
            << file << " in " << name;
      }
    }
  const Command runpath = command({"readelf", "-d", (p.root / "usr/bin/zuna").string()});
  EXPECT_NE(runpath.out.find("[$ORIGIN/../lib/" KEZ_MULTIARCH "/zuna]"), std::string::npos)
      << runpath.out;

  // No maintainer script and no ldconfig trigger: nothing is in ldconfig's folders.
  for (const auto &[name, deb] : p.debs) {
    const fs::path control = p.dir.path / "control" / name;
    fs::create_directories(control);
    ASSERT_EQ(command({"dpkg-deb", "-e", deb.string(), control.string()}).status, 0);
    for (const std::string &file : tree(control))
      EXPECT_TRUE(file == "control" || file == "md5sums") << file << " in " << name;
    EXPECT_EQ(command({"dpkg-deb", "-f", deb.string(), "Maintainer"}).out,
              "BRASOLIN Zuna developers <zuna@brasolin.com>\n")
        << name;
  }
  EXPECT_EQ(command({"dpkg-deb", "-f", p.debs["zuna-dev"].string(), "Depends"}).out,
            "zuna (= 4.0.1)\n");

  // The manual pages as man reads them.
  for (const char *page : {"zuna", "zuna-settings", "zuna-dde"}) {
    const fs::path file = p.root / "usr/share/man/man1" / (std::string(page) + ".1.gz");
    const Command man = command({"man", "--warnings", "-l", "-Tutf8", file.string()},
                                {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
    EXPECT_EQ(man.status, 0) << page << "\n" << man.out;
    // Bold and underline come as overstrikes: a character, a backspace, the character.
    std::string text;
    for (char c : man.out)
      if (c == '\b' && !text.empty())
        text.pop_back();
      else
        text.push_back(c);
    EXPECT_EQ(text.find("warning:"), std::string::npos) << page << "\n" << text;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "SEE ALSO"})
      EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos)
          << page << ": " << section << "\n"
          << text;
  }

  // Neither the source nor the build folder is named in what was installed.
  for (const std::string &folder :
       {std::string(KEZ_BUILD_DIR), std::string(getenv("KEZ_SOURCE_DIR"))}) {
    const Command grep = command({"grep", "-rlF", fs::canonical(folder).string(), p.root.string()});
    EXPECT_EQ(grep.status, 1) << folder << " is named in:\n" << grep.out;
  }

  // Errors fail; so does any warning not listed here with its reason.
  const std::set<std::string> allowed = {
#ifdef KEZ_SANITIZE
      // A sanitizer build's programs are fixed-address executables (see CMakeLists.txt).
      "hardening-no-pie",
#endif
  };
  for (const auto &[name, deb] : p.debs) {
    const Command lintian = command({"lintian", "--tag-display-limit", "0", deb.string()});
    std::cout << "lintian " << name << ":\n" << lintian.out;
    EXPECT_EQ(lintian.status, 0) << lintian.out;
    for (const std::string &line : lines(lintian.out)) {
      EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
      if (line.rfind("W: ", 0) == 0) {
        const size_t at = line.find(": ", 3);
        const std::string rest = at == std::string::npos ? line : line.substr(at + 2);
        EXPECT_TRUE(allowed.count(rest.substr(0, rest.find(' ')))) << line;
      }
    }
  }

  const fs::path usr = p.root / "usr";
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
  EXPECT_EQ(desktop_value(entry, "StartupWMClass"), "Zuna");

  // An outside program against the installed binding, through its pkg-config file alone: it
  // finds the program's libraries through the run path the file gives it.
  const std::string source = std::string(getenv("KEZ_SOURCE_DIR")) + "/binding/tests";
  const Command probe =
      command({source + "/cxxkez_probe.sh", "c++", (p.root / kLibDir / "pkgconfig").string(),
               source + "/cxxkez_probe.cpp"},
              {"LD_LIBRARY_PATH="});
  EXPECT_EQ(probe.status, 0) << probe.out;
}

// What another GStreamer program's device monitor lists from a private PulseAudio server (a
// null sink and a sine source): the same before the install and after it, with our plug-in
// folder on GStreamer's path as the install places it, though GStreamer there loads our
// elements. GStreamer's own folder in the root is on the system path too, and holds none of
// them.
TEST(Package, OtherProgramsListTheSameAudioDevicesAfterTheInstall)
{
  Packages &p = packages();
  ASSERT_EQ(p.cpack.status, 0) << p.cpack.out;
  KezTempDir tmp("zuna-devices");
  kez_test::PulseServer server(tmp.path.string());
  ASSERT_TRUE(server.Start()) << slurp(server.LogPath());
  std::vector<std::string> env = server.Env();
  env.push_back("GST_REGISTRY_FORK=no");
#ifdef KEZ_SANITIZER_RUNTIME
  // A sanitized module inside an unsanitized tool needs the runtime loaded first.
  env.push_back("LD_PRELOAD=" KEZ_SANITIZER_RUNTIME);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  auto with = [&](const std::string &registry, const std::string &system_path,
                  const std::string &plugin_path) {
    std::vector<std::string> e = env;
    e.push_back("GST_REGISTRY_1_0=" + (tmp.path / registry).string());
    e.push_back("GST_PLUGIN_SYSTEM_PATH_1_0=" + system_path);
    e.push_back("GST_PLUGIN_PATH=" + plugin_path);
    return e;
  };
  const std::string system = KEZ_GST_SYSTEM_PLUGINS_FULL;
  const std::string installed_system = (p.root / kLibDir / "gstreamer-1.0").string() + ":" + system;
  const std::string ours = (p.root / kPrivate / "gstreamer-1.0").string();
  const std::vector<std::string> before = with("before.bin", system, "");
  const std::vector<std::string> after = with("after.bin", installed_system, ours);
  const std::vector<std::string> installed = with("installed.bin", installed_system, "");

  const Command listed =
      command({"timeout", "60", "gst-device-monitor-1.0", "Audio/Source"}, before);
  ASSERT_EQ(listed.status, 0) << listed.out;
  ASSERT_NE(listed.out.find("pulsesrc device=sine"), std::string::npos) << listed.out;
  const Command relisted =
      command({"timeout", "60", "gst-device-monitor-1.0", "Audio/Source"}, after);
  ASSERT_EQ(relisted.status, 0) << relisted.out;
  EXPECT_EQ(relisted.out, listed.out);
  EXPECT_EQ(relisted.out.find("duplexaudio"), std::string::npos) << relisted.out;

  // With the folder on the path GStreamer has our elements, from there only.
  const Command element = command({"timeout", "60", "gst-inspect-1.0", "duplexaudiosrc"}, after);
  EXPECT_EQ(element.status, 0) << element.out;
  EXPECT_NE(element.out.find(ours), std::string::npos) << element.out;
  for (const char *name : {"duplexaudiosrc", "duplexaudiodeviceprovider", "kez"}) {
    const Command system_inspect = command({"timeout", "60", "gst-inspect-1.0", name}, installed);
    EXPECT_NE(system_inspect.status, 0) << name << "\n" << system_inspect.out;
  }
  server.Stop();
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

TEST_F(Install, TheInstalledProgramRunsFromItsPrefix)
{
  Packages &p = packages();
  ASSERT_EQ(p.cpack.status, 0) << p.cpack.out;
  const fs::path usr = p.root / "usr";
  const std::string wm_class =
      desktop_value(usr / "share/applications" / (std::string(kId) + ".desktop"), "StartupWMClass");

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
