// Test double standing for a user of the socket handler (species SipTest on FsmMain): it
// records every message it gets, runs test code inside its jobs, and a fixture drives the
// runtime on a private main context.
#ifndef SOCKHANDLER_SOCK_TEST_CLIENT_H
#define SOCKHANDLER_SOCK_TEST_CLIENT_H

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fsm.h"
#include "sockhandler.h"
#include "socklib.h"

struct SockTestClientData {
  StateJob job;
};

struct SockRec {
  uint32_t msgId;
  FsmAddr src;
  std::vector<uint8_t> payload;
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

void SockTestClient_Active(FsmContext *ctx);
extern const SpecOps SipTest_specOps;

// Message id that carries a std::function<void(FsmContext*)>* to run inside the job.
#define SOCKTEST_RUN_MSG 0x40000u

class SockTest : public ::testing::Test
{
public:
  static std::vector<SockRec> recs;
  // Called for every recorded message inside the client's job (e.g. to answer NET_Read_Ind).
  static std::function<void(FsmContext *, MsgBuf *)> hook;
  static std::vector<std::string> logs;

protected:
  // The species the runtime starts with: the socket handler and the test client by default.
  virtual const FsmCfgEntry *config();
  void SetUp() override;
  void TearDown() override;
  // Runs fn inside a job of the client.
  void inJob(const std::function<void(FsmContext *)> &fn);
  bool pump(const std::function<bool()> &pred, int timeoutMs = 3000);
  void spin(int ms);
  // Index of the n-th (from 0) recorded message with that id, or -1 after the time-out.
  int waitFor(uint32_t msgId, int n = 0, int timeoutMs = 3000);
  int count(uint32_t msgId) const;
  bool logged(const std::string &prefix) const;

  GMainContext *context_ = nullptr;
  guint handler_ = 0;
  FsmAddr handlerAddr_ = SockHandler_addr();
};

NetAddr loopback(int port, NetProto proto);

#endif
