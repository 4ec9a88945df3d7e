/*
 * Runs the two sides of an ICE interop test, a libnice agent living on its own GLib loop thread
 * and child processes for the peer tool and a TURN server. Test threads reach the agent by
 * queueing work on the loop thread and waiting for it, while its callbacks record state in atomics
 * and received data under a mutex. The child processes are driven through files in private
 * temporary folders and by polling with a time limit. A typical exchange gathers and swaps the
 * SDPs of both sides first, then waits for readiness, sends data, and reads the tool's output
 * after it has exited.
 */
#include "ice_interop_util.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <fstream>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

// A file that can't be opened reads as an empty string, so pollers can call this before the child
// has created it.
std::string readFile(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Checks about every 10 ms. Only the sleeps count towards timeoutMs, so a slow predicate lengthens
// the wait. With 25 the checks come at t = 0, 10 and 20, then once more after the last sleep; with
// 0 there is a single check.
bool pollFor(const std::function<bool()> &pred, int timeoutMs)
{
  for (int t = 0; t < timeoutMs; t += 10) {
    if (pred())
      return true;
    g_usleep(10000);
  }
  return pred();
}

} // namespace

// Runs fn on the loop thread and blocks until it has finished, which is why callers may capture
// their locals by reference. It must not be called from an agent callback with the expectation of
// queueing: there the loop thread already owns the context and fn runs at once.
template <typename F> void NicePeer::onThread(F fn)
{
  std::promise<void> done;
  // The job is a heap copy that the callback deletes; the promise stays on this stack, kept alive
  // by the wait below.
  auto *job = new std::pair<F, std::promise<void> *>(fn, &done);
  g_main_context_invoke(
      ctx_,
      [](gpointer p) -> gboolean {
        auto *j = static_cast<std::pair<F, std::promise<void> *> *>(p);
        j->first();
        j->second->set_value();
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  done.get_future().wait();
}

NicePeer::NicePeer(const NiceOptions &o)
{
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    // Makes ctx_ the default for code on this thread, so GLib sources created here without an
    // explicit context attach to this loop.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  // A job queued before the loop has started simply waits for it. Once this returns, the loop is
  // known to be running and agent_ and stream_ are set.
  onThread([&] {
    agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245,
                                 o.aggressive ? NiceAgentOption(0)
                                              : NICE_AGENT_OPTION_REGULAR_NOMINATION);
    g_object_set(agent_, "controlling-mode", o.controlling, "upnp", FALSE, "ice-tcp", FALSE,
                 "force-relay", o.forceRelay, nullptr);
    NiceAddress a;
    nice_address_init(&a);
    nice_address_set_from_string(&a, "127.0.0.1");
    // Giving the agent an explicit address keeps it from gathering on the machine's other
    // interfaces.
    nice_agent_add_local_address(agent_, &a);
    stream_ = nice_agent_add_stream(agent_, 2);
    // libnice needs a stream name to generate an SDP and to match the media line of the remote
    // one, so this must agree with the "m=audio" written in localSdp.
    nice_agent_set_stream_name(agent_, stream_, "audio");
    if (!o.turnIp.empty())
      for (guint comp = 1; comp <= 2; comp++)
        nice_agent_set_relay_info(agent_, stream_, comp, o.turnIp.c_str(), guint(o.turnPort),
                                  o.turnUser.c_str(), o.turnPass.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    // Handlers, receive callbacks and relay settings all have to be in place before gathering
    // starts, or an early completion could go unnoticed.
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGathered), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onState), this);
    for (guint comp = 1; comp <= 2; comp++)
      nice_agent_attach_recv(agent_, stream_, comp, ctx_, onRecv, this);
    nice_agent_gather_candidates(agent_, stream_);
  });
}

NicePeer::~NicePeer()
{
  // The agent is detached and released on the loop thread, so no callback can be running on this
  // object meanwhile. The loop is stopped only afterwards, since this job needs it, and the
  // context is released only after the join.
  onThread([&] {
    for (guint comp = 1; comp <= 2; comp++)
      nice_agent_attach_recv(agent_, stream_, comp, ctx_, nullptr, nullptr);
    g_object_unref(agent_);
  });
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void NicePeer::onGathered(NiceAgent *, guint, gpointer self)
{
  static_cast<NicePeer *>(self)->gathered_ = true;
}

void NicePeer::onState(NiceAgent *, guint, guint comp, guint state, gpointer self)
{
  // Component ids start at 1, so index 0 of the arrays stays unused.
  if (comp >= 1 && comp <= 2)
    static_cast<NicePeer *>(self)->state_[comp] = int(state);
}

void NicePeer::onRecv(NiceAgent *, guint, guint comp, guint len, gchar *buf, gpointer self)
{
  NicePeer *p = static_cast<NicePeer *>(self);
  // Runs on the loop thread while received() copies the same vectors from a test thread. The
  // explicit length keeps zero bytes in a datagram.
  std::lock_guard<std::mutex> lock(p->mutex_);
  if (comp >= 1 && comp <= 2)
    p->recv_[comp].emplace_back(buf, len);
}

std::string NicePeer::localSdp(int timeoutMs)
{
  // Gathering was started by the constructor; this only waits for its end.
  if (!pollFor([&] { return gathered_.load(); }, timeoutMs))
    return "";
  std::string body;
  onThread([&] {
    gchar *s = nice_agent_generate_local_sdp(agent_);
    body = s ? s : "";
    // The generated string belongs to the caller and is released with GLib's own function.
    g_free(s);
  });
  // libnice writes the m, c and a lines of the stream; the rest makes it a full SDP, with the
  // RTCP port and a media format the SDP parser of the other side expects.
  std::string ip = "127.0.0.1", rtp = "9", rtcp = "9", out;
  std::istringstream in(body);
  std::string line;
  std::vector<std::string> attrs;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("a=", 0) == 0)
      attrs.push_back(line);
    char addr[64];
    unsigned comp = 0, port = 0;
    unsigned long prio = 0;
    char fnd[64], tr[16];
    if (sscanf(line.c_str(), "a=candidate:%63s %u %15s %lu %63s %u", fnd, &comp, tr, &prio, addr,
               &port) == 6) {
      if (comp == 1 && rtp == "9") {
        rtp = std::to_string(port);
        ip = addr;
      }
      if (comp == 2 && rtcp == "9")
        rtcp = std::to_string(port);
    }
  }
  out = "v=0\r\no=- 1 1 IN IP4 " + ip + "\r\ns=-\r\nc=IN IP4 " + ip + "\r\nt=0 0\r\nm=audio " +
        rtp + " RTP/AVP 0\r\na=rtcp:" + rtcp + "\r\n";
  // Only the a= lines are carried over; the m= and c= lines from libnice are replaced by those
  // built above.
  for (const std::string &a : attrs)
    out += a + "\r\n";
  return out;
}

int NicePeer::setRemoteSdp(const std::string &sdp)
{
  // libnice splits lines at LF only.
  std::string lf;
  for (char ch : sdp)
    if (ch != '\r')
      lf += ch;
  int n = 0;
  onThread([&] { n = nice_agent_parse_remote_sdp(agent_, lf.c_str()); });
  return n;
}

bool NicePeer::waitReady(int timeoutMs)
{
  // Both components must be ready at the same check; one alone is not enough.
  return pollFor(
      [&] {
        return state_[1] == NICE_COMPONENT_STATE_READY && state_[2] == NICE_COMPONENT_STATE_READY;
      },
      timeoutMs);
}

// Returns false and leaves the three outputs untouched while the component has no selected pair.
// The type describes the local candidate.
bool NicePeer::selectedPair(int comp, std::string *pLocal, std::string *pRemote, std::string *pType)
{
  bool ok = false;
  onThread([&] {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (!nice_agent_get_selected_pair(agent_, stream_, guint(comp), &l, &r))
      return;
    char a[NICE_ADDRESS_STRING_LEN], b[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&l->addr, a);
    nice_address_to_string(&r->addr, b);
    *pLocal = std::string(a) + ":" + std::to_string(nice_address_get_port(&l->addr));
    *pRemote = std::string(b) + ":" + std::to_string(nice_address_get_port(&r->addr));
    // The order follows libnice's candidate type enumeration, which indexes this table.
    static const char *const kTypes[] = {"host", "srflx", "prflx", "relay"};
    *pType = l->type <= NICE_CANDIDATE_TYPE_RELAYED ? kTypes[l->type] : "?";
    ok = true;
  });
  return ok;
}

bool NicePeer::send(int comp, const std::string &data)
{
  int n = -1;
  onThread(
      [&] { n = nice_agent_send(agent_, stream_, guint(comp), guint(data.size()), data.data()); });
  // True means the agent took the whole payload, not that the other side received it.
  return n == int(data.size());
}

std::vector<std::string> NicePeer::received(int comp)
{
  // Returns a snapshot, so callers can go through it while more datagrams arrive. comp is used as
  // an index directly and must be 1 or 2.
  std::lock_guard<std::mutex> lock(mutex_);
  return recv_[comp];
}

bool NicePeer::controlling()
{
  gboolean c = FALSE;
  onThread([&] { g_object_get(agent_, "controlling-mode", &c, nullptr); });
  return c;
}

IcePeerProcess::IcePeerProcess()
{
  char tmpl[] = "/tmp/zuna-ice-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, hence the writable array.
  dir_ = mkdtemp(tmpl) ? tmpl : "";
}

IcePeerProcess::~IcePeerProcess()
{
  // wait() resets pid_ after reaping, so a process id that may since have been reused is not
  // signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty())
    std::filesystem::remove_all(dir_);
}

bool IcePeerProcess::start(const std::vector<std::string> &args)
{
  const char *bin = getenv("KEZ_BIN_DIR");
  std::string exe = std::string(bin ? bin : ".") + "/ice-peer";
  std::vector<std::string> all = {exe, "--local-sdp", dir_ + "/ours.sdp", "--remote-sdp",
                                  dir_ + "/theirs.sdp"};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer into the strings of all, which must not change until the spawn has
  // returned; envp relies on env the same way.
  std::vector<char *> argv;
  for (std::string &a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  // Output goes to files rather than pipes, so the child can't stall on a full pipe that nobody
  // reads.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env = {"ICE_PEER_LOG=1"};
  for (char **e = environ; *e; e++)
    env.push_back(*e);
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

std::string IcePeerProcess::waitLocalSdp(int timeoutMs)
{
  std::string s;
  // The file counts as written once it holds a media line. On timeout the result is whatever the
  // last read gave, which is empty if the file was never created.
  pollFor(
      [&] {
        s = readFile(dir_ + "/ours.sdp");
        return s.find("m=") != std::string::npos;
      },
      timeoutMs);
  return s;
}

void IcePeerProcess::writeRemoteSdp(const std::string &sdp)
{
  std::string tmp = dir_ + "/theirs.sdp.tmp";
  {
    // The inner scope closes and flushes the file before the rename, so the tool finds either no
    // file or the complete SDP.
    std::ofstream f(tmp, std::ios::binary);
    f << sdp;
  }
  std::filesystem::rename(tmp, dir_ + "/theirs.sdp");
}

int IcePeerProcess::wait(int timeoutMs)
{
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
  // reaped.
  bool exited = pollFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  // Death by a signal also gives -1, so a result of 0 or more is a real exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> IcePeerProcess::outputLines() const
{
  std::vector<std::string> lines;
  std::istringstream in(readFile(dir_ + "/stdout"));
  std::string l;
  while (std::getline(in, l))
    lines.push_back(l);
  return lines;
}

std::string IcePeerProcess::log() const
{
  return readFile(dir_ + "/stderr");
}

namespace
{

// Port 0 lets the kernel choose a free port, which getsockname then reports through pPort. The
// socket is non-blocking, so a recv without data returns at once.
int udpSocketOn(int port, int *pPort)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  if (pPort)
    *pPort = ntohs(a.sin_port);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

} // namespace

Coturn::Coturn(const std::string &relayIp) : relayIp_(relayIp)
{
  char tmpl[] = "/tmp/zuna-coturn-XXXXXX";
  if (!mkdtemp(tmpl))
    return;
  dir_ = tmpl;
  for (int attempt = 0; attempt < 5; attempt++) {
    int port = 0;
    int probe = udpSocketOn(0, &port);
    if (probe < 0)
      continue;
    // The probe must be closed before the server can bind the port. Another process may take it in
    // between, which is one reason for the repeated attempts.
    close(probe);
    // Set before polling because answers() sends to port_. A failed attempt clears it and reaps
    // the child, so after five failures running() is false and port() is 0.
    port_ = port;
    if (spawnOn(port) && pollFor([&] { return answers(); }, 5000))
      return;
    port_ = 0;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

Coturn::~Coturn()
{
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // The server gets about three seconds to end by itself before it is killed; either way it is
    // reaped before its folder is removed.
    if (!pollFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty())
    std::filesystem::remove_all(dir_);
}

bool Coturn::spawnOn(int port)
{
  // Spreads relay ports by process id so that parallel test runs seldom overlap. A pid of 1234
  // gives 42000 + 34 * 60 = 44040, up to 44090, and the next pid starts at 44100.
  int relayMin = 42000 + (getpid() % 100) * 60;
  std::string portText = std::to_string(port), minText = std::to_string(relayMin),
              maxText = std::to_string(relayMin + 50), user = std::string(kUser) + ":" + kPass,
              log = dir_ + "/turn.log", pid = dir_ + "/turn.pid", db = dir_ + "/turndb";
  const char *argv[] = {"turnserver",
                        "-n",
                        "--no-cli",
                        "--no-tls",
                        "--no-dtls",
                        "-L",
                        "127.0.0.1",
                        "-E",
                        relayIp_.c_str(),
                        "-p",
                        portText.c_str(),
                        "--alt-listening-port",
                        "0",
                        "--min-port",
                        minText.c_str(),
                        "--max-port",
                        maxText.c_str(),
                        "-a",
                        "-u",
                        user.c_str(),
                        "-r",
                        "zuna.test",
                        "--allow-loopback-peers",
                        "--no-stdout-log",
                        "--log-file",
                        log.c_str(),
                        "--pidfile",
                        pid.c_str(),
                        "--userdb",
                        db.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Looks turnserver up in PATH. Success here only means the process was started; the constructor
  // still polls answers() to learn whether it serves.
  int rc = posix_spawnp(&pid_, "turnserver", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    pid_ = -1;
  return rc == 0;
}

// A bare Binding request gets an answer.
bool Coturn::answers() const
{
  int fd = udpSocketOn(0, nullptr);
  if (fd < 0)
    return false;
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                     3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // Sends again on every round, since a datagram sent before the server listens is lost. One call
  // takes up to about 250 ms, and any non-empty datagram counts as the answer.
  for (int i = 0; i < 5 && !ok; i++) {
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    g_usleep(50000);
    uint8_t buf[512];
    ok = recv(fd, buf, sizeof buf, 0) > 0;
  }
  close(fd);
  return ok;
}

// coturn adds the date to the log file's name.
std::string Coturn::log() const
{
  std::string all;
  std::error_code ec;
  // The prefix and extension together leave out turn.pid and turndb. With the error code overload,
  // a folder that can't be opened gives an empty log instead of an exception.
  for (const auto &e : std::filesystem::directory_iterator(dir_, ec))
    if (e.path().filename().string().rfind("turn", 0) == 0 && e.path().extension() == ".log")
      all += readFile(e.path().string());
  return all;
}
