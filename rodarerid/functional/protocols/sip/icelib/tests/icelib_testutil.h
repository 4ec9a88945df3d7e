// ICE agents under test: a recorder of every callback, and a fake network that carries the
// checks and responses of two agents to each other, with NAT, relays and loss by rule. Time
// is the agents' tick: nothing sleeps.
#ifndef ICELIB_TESTUTIL_H
#define ICELIB_TESTUTIL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "icelib.h"

namespace icetest
{

NetAddr addr(const char *pIp, int port);
std::string text(const NetAddr &a);

struct SentCheck {
  NetAddr dest;
  NetAddr src;
  uint32_t uv1;
  uint32_t uv2;
  uint32_t componentId;
  bool useRelay;
  std::string user;
  std::string passwd;
  uint32_t priority;
  bool useCandidate;
  bool controlling;
  uint64_t tieBreaker;
  IcelibTransactionId transId;
  uint32_t tick; // agent tick count when sent
};

struct SentResp {
  uint32_t uv1;
  uint32_t uv2;
  uint16_t componentId;
  NetAddr reqDest;
  NetAddr reqSource;
  NetAddr mapped;
  uint16_t code;
  IcelibTransactionId transId;
  bool viaRelay;
  std::string user;
  std::string passwd;
};

struct Completion {
  uint32_t uv1;
  bool controlling;
  bool failed;
  uint32_t tick;
};

// One agent with every callback recorded.
class Agent
{
public:
  explicit Agent(const IcelibConfig *pConfig = nullptr);
  IcelibInstance *ice() { return inst_.get(); }

  std::vector<SentCheck> checks;
  std::vector<SentResp> responses;
  std::vector<Completion> completions;
  std::vector<std::pair<uint32_t, uint32_t>> keepAlives; // (uv1, stream)
  std::vector<IcelibTransactionId> cancels;
  std::vector<std::string> passwords;
  std::vector<std::string> logs;

  bool logged(const std::string &needle) const;
  static IcelibConfig defaultConfig();

private:
  std::unique_ptr<IcelibInstance> inst_;
};

// One local stream: host RTP/RTCP on ip:port/port+1; optional reflexive and relayed.
struct StreamAddrs {
  std::string hostIp;
  int port;
  std::string rflxIp; // empty: none
  int rflxPort;
  std::string relayIp; // empty: none
  int relayPort;
};

ICE_MEDIA makeMedia(const std::vector<StreamAddrs> &streams, uint32_t uv2 = 0);
// The media as the peer reads it from SDP: default address the first candidate's.
ICE_MEDIA asRemote(const ICE_MEDIA &local);

// Two agents over a fake network. Each step ticks both agents, then carries every check and
// response until nothing is left in flight. A check reaches the peer only when its path is
// allowed by the rule (default: every path).
class FakeNet
{
public:
  FakeNet(Agent &a, Agent &b);

  // Rule over (sending agent, its local candidate type, the receiver's candidate type at the
  // destination).
  std::function<bool(int from, int32_t localType, int32_t remoteType)> allow;
  // NAT of agent i: host address text -> the reflexive address checks appear to come from.
  std::vector<std::pair<std::string, NetAddr>> nat[2];
  bool dropAll = false;
  bool respond = true;

  // Registers the local media of agent i (for routing and relays).
  void setMedia(int i, const ICE_MEDIA &m);
  void step();
  // Steps until both agents concluded or the step limit; the number of steps taken.
  int runUntilDone(int maxSteps);
  bool done() const;

private:
  struct Route {
    int agent;
    int32_t type;
    NetAddr addr;
    NetAddr socket; // host address of the socket that serves it
  };
  struct Flight {
    int from;
    IcelibTransactionId transId;
    NetAddr dest;
    NetAddr src;
  };
  const Route *route(const NetAddr &a) const;
  void deliverChecks(int i, size_t fromIndex);
  void deliverResponses(int i, size_t fromIndex);

  Agent *agents_[2];
  std::vector<Route> routes_;
  std::vector<Flight> flights_;
  size_t checkSeen_[2] = {0, 0};
  size_t respSeen_[2] = {0, 0};
};

} // namespace icetest

#endif
