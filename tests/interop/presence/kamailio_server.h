// A kamailio for one test: 127.0.0.1, a random UDP port, its configuration and db_text tables
// in a temporary folder, started and stopped by the pid it was given.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class KamailioServer
{
public:
  ~KamailioServer();
  // @config_template: a configuration with @PORT@ and @DB@ to fill in; @tables: db_text tables
  // copied from the package's set. False (with the reason in error()) when it does not answer.
  bool start(const std::string &config_template, const std::vector<std::string> &tables);
  // SIGTERM, then waits for it (SIGKILL after five seconds).
  void stop();
  int port() const { return m_port; }
  std::string log() const;
  const std::string &error() const { return m_error; }

private:
  bool answers();
  std::string m_dir;
  std::string m_error;
  int m_port = 0;
  pid_t m_pid = -1;
};
