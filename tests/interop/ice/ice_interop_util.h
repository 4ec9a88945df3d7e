// A libnice agent on its own main-context thread, and the ice-peer tool run as a child
// process, for the ICE interop tests.
#ifndef ICE_INTEROP_UTIL_H
#define ICE_INTEROP_UTIL_H

#include <atomic>
#include <mutex>
#include <nice/agent.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct NiceOptions {
  bool controlling = false;
  bool aggressive = false;
  bool forceRelay = false;
  std::string turnIp;
  int turnPort = 0;
  std::string turnUser;
  std::string turnPass;
};

class NicePeer
{
public:
  explicit NicePeer(const NiceOptions &o);
  ~NicePeer();
  // Gathers and returns the full SDP of the one stream (2 components); empty on failure.
  std::string localSdp(int timeoutMs = 5000);
  // Candidates from a full SDP; the number taken.
  int setRemoteSdp(const std::string &sdp);
  bool waitReady(int timeoutMs);
  // "ip:port" of the selected pair's local and remote candidate of a component.
  bool selectedPair(int comp, std::string *pLocal, std::string *pRemote, std::string *pType);
  bool send(int comp, const std::string &data);
  std::vector<std::string> received(int comp);
  bool controlling();

private:
  static void onGathered(NiceAgent *, guint, gpointer self);
  static void onState(NiceAgent *, guint, guint comp, guint state, gpointer self);
  static void onRecv(NiceAgent *, guint, guint comp, guint len, gchar *buf, gpointer self);
  template <typename F> void onThread(F fn);

  GMainContext *ctx_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  NiceAgent *agent_ = nullptr;
  guint stream_ = 0;
  std::atomic<bool> gathered_{false};
  std::atomic<int> state_[3] = {0, 0, 0};
  std::mutex mutex_;
  std::vector<std::string> recv_[3];
};

// coturn on 127.0.0.1 with a random port (tried again on another when it does not come up),
// long-term credentials zuna/s3cret in realm zuna.test, relay addresses on relayIp, its
// configuration and log in a private folder; stopped by its pid.
class Coturn
{
public:
  explicit Coturn(const std::string &relayIp);
  ~Coturn();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const;
  static constexpr const char *kUser = "zuna";
  static constexpr const char *kPass = "s3cret";

private:
  bool spawnOn(int port);
  bool answers() const;
  std::string dir_;
  std::string relayIp_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The ice-peer tool as a child: its SDP files in a private folder, output in files there.
class IcePeerProcess
{
public:
  IcePeerProcess();
  ~IcePeerProcess();
  bool start(const std::vector<std::string> &args);
  // The tool's SDP once written; empty after the time.
  std::string waitLocalSdp(int timeoutMs);
  void writeRemoteSdp(const std::string &sdp);
  // Waits for the exit (killing it by pid after the time); the exit code, -1 when killed.
  int wait(int timeoutMs);
  std::vector<std::string> outputLines() const;
  std::string log() const;
  const std::string &dir() const { return dir_; }

private:
  std::string dir_;
  pid_t pid_ = -1;
};

#endif
