// Test helper: a D-Bus message bus of the test's own (dbus-daemon with its configuration in a
// temporary folder, anyone may own any name), stopped by the pid started here.
#ifndef KEZ_PRIVATE_BUS_H
#define KEZ_PRIVATE_BUS_H

#include "kez_child_process.h"
#include "kez_temp_files.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kez_test
{

class PrivateBus
{
public:
  PrivateBus() : scratch_("private-bus") {}
  ~PrivateBus() { daemon_.stop(); }
  PrivateBus(const PrivateBus &) = delete;
  PrivateBus &operator=(const PrivateBus &) = delete;

  // Starts the daemon and waits up to 20 s for its address; false (with the log's path in
  // error()) when it did not come up.
  bool start()
  {
    const auto config = scratch_.path / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << scratch_.path.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    const auto log = scratch_.path / "bus.log";
    if (!daemon_.start(
            {"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()},
            log.string())) {
      error_ = "dbus-daemon could not be started";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && !in.eof() && line.rfind("unix:", 0) == 0) {
        address_ = line;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "dbus-daemon did not start: " + log.string();
    return false;
  }

  const std::string &address() const { return address_; }
  const std::string &error() const { return error_; }

private:
  KezTempDir scratch_;
  ChildProcess daemon_;
  std::string address_, error_;
};

} // namespace kez_test

#endif
