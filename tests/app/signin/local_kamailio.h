// scripts/local-kamailio.sh driven from a test: its runtime folder and TMPDIR are the test's
// own temporary folder, so parallel tests never share a server or a state file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace signin_test
{
namespace fs = std::filesystem;

inline std::string slurp(const fs::path &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ScriptRun {
  int status = -1;
  std::string out, err;
};

class LocalKamailio
{
public:
  // home: the test's temporary folder; the server's runtime folder and TMPDIR go below it.
  explicit LocalKamailio(const fs::path &home) : home_(home)
  {
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    fs::create_directories(home_ / "tmp");
  }
  ~LocalKamailio() { run("stop"); }
  LocalKamailio(const LocalKamailio &) = delete;
  LocalKamailio &operator=(const LocalKamailio &) = delete;

  static fs::path script()
  {
    const char *src = getenv("KEZ_SOURCE_DIR");
    return fs::path(src ? src : ".") / "scripts/local-kamailio.sh";
  }

  // Runs the script with the arguments (quoted by the caller where needed); input is its
  // standard input.
  ScriptRun run(const std::string &args, const std::string &input = "",
                const std::string &env = "") const
  {
    const fs::path in = home_ / "script.in", out = home_ / "script.out", err = home_ / "script.err";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    const std::string cmd = env + " XDG_RUNTIME_DIR='" + (home_ / "run").string() + "' TMPDIR='" +
                            (home_ / "tmp").string() + "' '" + script().string() + "' " + args +
                            " <'" + in.string() + "' >'" + out.string() + "' 2>'" + err.string() +
                            "'";
    ScriptRun r;
    const int status = std::system(cmd.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(in);
    return r;
  }

  // Starts the server for one user, the password given on standard input, at a free port or
  // the one asked for. True when it printed "proxy=127.0.0.1:PORT domain=DOMAIN"; port() then
  // holds the port.
  bool start(const std::string &user, const std::string &password, const std::string &domain,
             int port = 0)
  {
    const std::string env = port ? "LOCAL_KAMAILIO_PORT=" + std::to_string(port) : "";
    last_ = run("start '" + user + "' - '" + domain + "'", password + "\n", env);
    const std::string head = "proxy=127.0.0.1:", tail = " domain=" + domain + "\n";
    const std::string &o = last_.out;
    if (last_.status != 0 || o.rfind(head, 0) != 0 || o.size() <= head.size() + tail.size() ||
        o.compare(o.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    const std::string digits = o.substr(head.size(), o.size() - head.size() - tail.size());
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port_ = std::stoi(digits);
    return port_ > 0 && port_ < 65536;
  }
  ScriptRun stop() const { return run("stop"); }

  // A value of the state file ("pid", "dir", "proxy", "domain"), or "".
  std::string state(const std::string &name) const
  {
    std::istringstream lines(slurp(state_file()));
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(name + "=", 0) == 0)
        return l.substr(name.size() + 1);
    return "";
  }
  fs::path state_file() const { return home_ / "run/zuna-local-kamailio.state"; }
  fs::path dir() const { return state("dir"); }
  int port() const { return port_; }
  const ScriptRun &last() const { return last_; }

  // kamailio's location table as kamcmd prints it ("" when kamcmd fails).
  std::string ul_dump() const
  {
    const fs::path out = home_ / "ul.txt";
    const std::string cmd = "kamcmd -s 'unix:" + (dir() / "ctl.sock").string() + "' ul.dump >'" +
                            out.string() + "' 2>&1";
    return std::system(cmd.c_str()) == 0 ? slurp(out) : "";
  }
  std::string log() const { return slurp(dir() / "kamailio.log"); }

private:
  fs::path home_;
  ScriptRun last_;
  int port_ = 0;
};
} // namespace signin_test
