// The whole SIP stack in-process for tests and tools: every process of the stack with the
// real socket handler on 127.0.0.1, and a fake user (species G2FSM) that drives the stack's
// API and records every message the stack sends it. Timers run on the manual FSM clock or on
// real time, as the rig is made.
#ifndef SIP_TESTS_FAKEBRIDGE_H
#define SIP_TESTS_FAKEBRIDGE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fsm.h"
#include "sipstackmsgs.h"

struct FakeBridgeData {
  StateJob job;
};
void FakeBridge_Active(FsmContext *ctx);
void FakeTrnsp_Active(FsmContext *ctx);

// One message the stack sent its user.
struct BridgeRec {
  uint32_t msgId = 0;
  uint32_t atMs = 0; // FSM clock, from the rig's start
  FsmAddr from{};
  std::vector<uint8_t> payload;
  bool bTaken = false;
  // The payload as T; nullptr when it is shorter than T.
  template <typename T> const T *as() const
  {
    return payload.size() >= sizeof(T) ? reinterpret_cast<const T *>(payload.data()) : nullptr;
  }
};

// What a test or tool needs to configure the stack.
struct RigConfig {
  std::string user;
  std::string password;
  // "HOST:PORT" of the registrar, also outbound proxy 0; empty: none.
  std::string registrar;
  std::string transport = "udp"; // udp, tcp or tls
  int sipPort = 0;               // 0: a free one (TLS takes the port above)
  std::string caFile;            // trusted CA of TLS peers
  int expires = 3600;
};

class SipStackRig
{
public:
  enum class Clock { Manual, Real };

  // Linked from sipstack_rig: the real transport and socket handler on 127.0.0.1. From
  // sipstack_rig_fakenet: a stand-in transport that keeps what is sent (sent()); no socket is
  // opened. Both take what deliver() hands the transaction layer.
  explicit SipStackRig(Clock clock = Clock::Real);
  ~SipStackRig();
  SipStackRig(const SipStackRig &) = delete;
  SipStackRig &operator=(const SipStackRig &) = delete;

  // Starts the processes; false when the runtime does not start.
  bool start();
  void stop();

  // The stack's configuration record for c; sipPort 0 is replaced by a free port.
  static SIPConfigReq config(RigConfig &c);
  // Sends SIP_Config_Req and waits for the answer: true on SIP_Config_Cnf. With UDP as the
  // default transport the transport is then asked to listen on UDP as well.
  bool configure(const SIPConfigReq &cfg, int timeoutMs = 5000);
  // Points the stack's DNS client at one server (asked over UDP on its port), as the machine's
  // resolver configuration does in the program; true on DNS_Config_Cnf. Fake network: false.
  bool configureDns(const NetAddr &server, int timeoutMs = 5000);
  // Moves the transport's UDP listener to port (as a new network does); true once it listens
  // there. Fake network: false.
  bool listenUdp(int port, int timeoutMs = 5000);

  // Posts msgId with a copy of the payload from the user to SipStack.
  void send(uint32_t msgId, const void *pPayload = nullptr, size_t size = 0);
  template <typename T> void send(uint32_t msgId, const T &payload)
  {
    send(msgId, &payload, sizeof payload);
  }

  // The first record of msgId not taken yet, waited for up to timeoutMs (iterating the
  // context; on the manual clock no timer fires meanwhile). It is marked taken.
  std::optional<BridgeRec> wait(uint32_t msgId, int timeoutMs = 5000);
  // Records of msgId, taken or not.
  size_t count(uint32_t msgId) const;
  // Iterates the context until pred holds or the time is up.
  bool pump(const std::function<bool()> &pred, int timeoutMs = 5000);
  void settle(int ms = 50);
  // Runs what is ready until nothing is (bounded), without waiting.
  void drain();
  // Manual clock: moves it on by ms in steps, iterating the sockets between them.
  void advance(uint32_t ms, uint32_t step = 500);

  // Requests of the API, filled as the stack's user fills them.
  void registerAor(const std::string &aor);
  // An outgoing call with an SDP offer; the stack names its session in the answers.
  void invite(int32_t userID, const std::string &from, const std::string &to,
              const std::string &sdp);
  void alert(const SipApiHeader &hdr);
  void answer(const SipApiHeader &hdr, const std::string &local, const std::string &sdp);
  void confirmAck(const SipApiHeader &hdr);
  void bye(const SipApiHeader &hdr);
  void byeRes(const SipApiHeader &hdr);
  // Re-INVITE with a new offer (empty: a refresh), its answer, and the acknowledgement of ours.
  void update(const SipApiHeader &hdr, const std::string &sdp);
  void updateRes(const SipApiHeader &hdr, const std::string &sdp);
  void updateCnfAck(const SipApiHeader &hdr);
  void refer(const SipApiHeader &hdr, const std::string &target);

  // SIP_Reg_Status_Ind: its status and cause text; false when the record is too short.
  static constexpr int kRegistered = 2;
  static constexpr int kRegFailed = 4;
  static bool regStatus(const BridgeRec &r, int *pStatus, std::string *pCause);
  // The SDP (or other body) of SIP_Invite_Ind, SIP_Invite_Cnf, SIP_Invite_Res_Ack or
  // SIP_Update_Ind.
  static std::string body(const BridgeRec &r);

  // Fake network: what the stack sent, encoded, in order.
  static std::vector<std::string> &sent();
  // The stack receives the message (CRLF line ends as given) from src over UDP, as if from
  // the transport; false when the codec refuses it.
  bool deliver(const std::string &wire, const char *pSrc = "192.0.2.7:5060");

  // Every message the stack sent its user, in order.
  static std::vector<BridgeRec> &recs();
  // Names of the messages received so far, for failure output.
  static std::string names();

  GMainContext *context() const { return context_; }

private:
  bool listen(int udpPort, int tcpPort, int tlsPort, int timeoutMs);
  void sendTo(uint32_t specId, uint32_t msgId, const void *pPayload, size_t size);

  Clock clock_;
  GMainContext *context_ = nullptr;
  bool bStarted_ = false;
};

// A zeroed payload record, as the stack's records are plain C structures.
template <typename T> T zeroed()
{
  T t;
  memset(static_cast<void *>(&t), 0, sizeof t);
  return t;
}

// Copies text into a fixed field; false (and an empty field) when it does not fit.
bool rigCopy(char *pDst, size_t size, const std::string &text);
template <size_t N> bool rigCopy(char (&dst)[N], const std::string &text)
{
  return rigCopy(dst, N, text);
}

#endif
