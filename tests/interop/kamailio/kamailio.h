// A kamailio server for a test: random ports on 127.0.0.1, a configuration assembled from the
// fragments in fragments/ (base first, then those asked for, in order), a temporary folder
// for the configuration, users and certificates; started with -DD -E and stopped by its pid.
#ifndef TESTS_INTEROP_KAMAILIO_H
#define TESTS_INTEROP_KAMAILIO_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct KamailioOptions {
  // Fragment names after "base": "registrar", "proxy", "tls", or another file of fragments/.
  std::vector<std::string> fragments = {"registrar"};
  // Users of the registrar (name, password), in the domain 127.0.0.1.
  std::vector<std::pair<std::string, std::string>> users = {{"alice", "secret"}};
  // db_text tables copied (empty, with their versions) from the package's set into @DIR@/db,
  // for fragments that keep state there ("presentity", "active_watchers", ...).
  std::vector<std::string> tables;
};

class Kamailio
{
public:
  Kamailio() = default;
  ~Kamailio();
  Kamailio(const Kamailio &) = delete;
  Kamailio &operator=(const Kamailio &) = delete;

  // The binary and its modules are there (the TLS module only when tls is asked for).
  static bool available(bool bTls = false);
  // Writes the folder, starts the server and waits until it answers OPTIONS over UDP. On
  // failure the reason is in error() and the server is stopped.
  bool start(const KamailioOptions &options = KamailioOptions());
  // SIGTERM to the pid started, then waits for it.
  void stop();

  int udpPort() const { return udpPort_; }
  int tcpPort() const { return tcpPort_; }
  int tlsPort() const { return tlsPort_; }
  const std::string &dir() const { return dir_; }
  // The test CA that signed the server's TLS certificate (PEM).
  std::string caFile() const { return dir_ + "/ca.pem"; }
  const std::string &error() const { return error_; }
  // The server's log (stderr) so far.
  std::string log() const;

private:
  bool writeFolder(const KamailioOptions &options);
  bool answers(int timeoutMs);

  pid_t pid_ = -1;
  int udpPort_ = 0, tcpPort_ = 0, tlsPort_ = 0;
  std::string dir_;
  std::string error_;
};

#endif
