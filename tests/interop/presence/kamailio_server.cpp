// A kamailio for one test.
#include "kamailio_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

const char *kTables = "/usr/share/kamailio/dbtext/kamailio/";

int free_udp_port()
{
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

std::string read_all(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

} // namespace

KamailioServer::~KamailioServer()
{
  stop();
  if (!m_dir.empty()) {
    std::string cmd = "rm -rf '" + m_dir + "'";
    (void)!system(cmd.c_str());
  }
}

bool KamailioServer::start(const std::string &config_template,
                           const std::vector<std::string> &tables)
{
  char dir[] = "/tmp/kamailioXXXXXX";
  if (!mkdtemp(dir)) {
    m_error = "no temporary folder";
    return false;
  }
  m_dir = dir;
  std::string db = m_dir + "/db";
  mkdir(db.c_str(), 0700);
  for (const std::string &t : tables) {
    std::string table = read_all(kTables + t);
    if (table.empty()) {
      m_error = std::string("missing db_text table ") + kTables + t;
      return false;
    }
    std::ofstream(db + "/" + t) << table;
  }
  std::string config = read_all(config_template);
  if (config.empty()) {
    m_error = "missing " + config_template;
    return false;
  }
  // A port found free can be taken before kamailio binds it; try a few.
  for (int attempt = 0; attempt < 3; attempt++) {
    m_port = free_udp_port();
    std::string text = config;
    replace_all(text, "@PORT@", std::to_string(m_port));
    replace_all(text, "@DB@", db);
    std::string cfg = m_dir + "/kamailio.cfg";
    std::ofstream(cfg) << text;
    std::string logfile = m_dir + "/kamailio.log";
    m_pid = fork();
    if (m_pid == 0) {
      FILE *out = freopen(logfile.c_str(), "a", stdout);
      FILE *err = freopen(logfile.c_str(), "a", stderr);
      (void)out;
      (void)err;
      execlp("kamailio", "kamailio", "-DD", "-E", "-f", cfg.c_str(), "-w", m_dir.c_str(),
             (char *)NULL);
      _exit(127);
    }
    if (m_pid < 0) {
      m_error = std::string("fork: ") + strerror(errno);
      return false;
    }
    if (answers())
      return true;
    stop();
  }
  m_error = "kamailio does not answer on 127.0.0.1:" + std::to_string(m_port);
  return false;
}

// Waits (at most five seconds) until an OPTIONS gets any answer.
bool KamailioServer::answers()
{
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(m_port);
  std::string probe = "OPTIONS sip:127.0.0.1:" + std::to_string(m_port) +
                      " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bKprobe\r\n"
                      "Max-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=1\r\n"
                      "To: <sip:127.0.0.1>\r\nCall-ID: probe\r\nCSeq: 1 OPTIONS\r\n"
                      "Content-Length: 0\r\n\r\n";
  bool ok = false;
  for (int i = 0; i < 50 && !ok; i++) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      break;
    }
    sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[2048];
      ok = recv(s, buf, sizeof buf, 0) > 0;
    }
  }
  close(s);
  return ok;
}

void KamailioServer::stop()
{
  if (m_pid <= 0)
    return;
  kill(m_pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; i++) {
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

std::string KamailioServer::log() const
{
  return read_all(m_dir + "/kamailio.log");
}
