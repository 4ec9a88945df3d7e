// Two ICE process instances on a runtime with the test clock, between a stand-in for the
// bridge (species SipTest, the requester) and a stand-in for the connection handler that
// carries their checks to each other as real STUN bytes.
#ifndef ICEFSM_FIXTURE_H
#define ICEFSM_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "icefsm.h"

struct FakeConnData {
  StateJob job;
};
struct IceReqData {
  StateJob job;
};
void FakeConn_Active(FsmContext *ctx);
void IceReq_Active(FsmContext *ctx);

struct Rec {
  uint32_t msgId;
  FsmAddr src;
  std::vector<uint8_t> payload;
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

class IcefsmTest : public ::testing::Test
{
public:
  static std::vector<Rec> connRecs; // every message the connection handler got
  static std::vector<Rec> reqRecs;  // every message the requester got
  static bool dropChecks;
  // Sockets of relayed candidates: relay address text -> the host socket it arrives on.
  static std::vector<std::pair<std::string, std::string>> relaySockets;

protected:
  void SetUp() override;
  void TearDown() override;
  // Runs fn inside a job of the requester.
  void inJob(const std::function<void(FsmContext *)> &fn);
  void send(int inst, uint32_t msgId, const void *pPayload = nullptr, size_t size = 0);
  void allocate(int inst);
  void setLocal(int inst, const std::string &sdp, bool controlling, uint32_t userId = 0);
  void setRemote(int inst, const std::string &sdp);
  // Moves the test clock on in 20 ms steps until pred holds or ms have passed; the time taken.
  int advanceUntil(const std::function<bool()> &pred, int ms);
  void advance(int ms);
  IceFsmData *data(int inst);
  int countConn(uint32_t msgId, int fromInst = -1) const;
  int countReq(uint32_t msgId) const;
  std::vector<const Rec *> conn(uint32_t msgId, int fromInst = -1) const;

  GMainContext *context_ = nullptr;
};

#endif
