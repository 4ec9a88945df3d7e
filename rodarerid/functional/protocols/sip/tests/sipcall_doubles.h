// Test doubles around the sessions and dialogs (SipStack, SipUa, SipTrLay, SipEvNotify): each
// records what it gets; tests run code inside a double to send from its address. Runs on the
// manual FSM clock.
#ifndef SIP_TESTS_SIPCALL_DOUBLES_H
#define SIP_TESTS_SIPCALL_DOUBLES_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsm.h"
#include "sipcall_doublejobs.h"
#include "sip_text_test.h"
#include "sipmsg.h"
#include "sipstackmsgs.h"
#include "siptransmsgs.h"

struct CallRec {
  uint32_t msgId;
  uint32_t atMs;
  FsmAddr to;
  FsmAddr from;
  std::vector<uint8_t> payload;
  std::string sip; // the SIP message a transaction message carries, encoded
  template <typename T> const T *as() const
  {
    EXPECT_GE(payload.size(), sizeof(T));
    return reinterpret_cast<const T *>(payload.data());
  }
};


class SipCallHarness : public ::testing::Test
{
public:
  static std::vector<CallRec> recs;
  static uint32_t t0;

protected:
  void start(const FsmCfgEntry *pCfg);
  void TearDown() override;
  // Runs fn inside the double of that species (instance 0) and then everything it caused.
  void in(uint32_t spec, const std::function<void(FsmContext *)> &fn);
  // Sends a payload from a double to a process.
  void send(uint32_t fromSpec, uint32_t msgId, FsmAddr to, const void *pData, size_t size);
  template <typename T> void send(uint32_t fromSpec, uint32_t msgId, FsmAddr to, const T &v)
  {
    send(fromSpec, msgId, to, &v, sizeof v);
  }
  // Builds a payload in place (records holding a SipMsg must not be copied byte-wise: its
  // texts point into its own pool).
  template <typename T>
  void sendBuilt(uint32_t fromSpec, uint32_t msgId, FsmAddr to,
                 const std::function<void(T *)> &fill)
  {
    in(fromSpec, [&](FsmContext *ctx) {
      MsgBuf *pBuf = fsm_getBuf(ctx, uint32_t(sizeof(T)));
      T *p = static_cast<T *>(MsgBuf_getData(pBuf));
      memset(static_cast<void *>(p), 0, sizeof(T));
      fill(p);
      fsm_sendMsg(ctx, msgId, to.specId, to.ind, pBuf);
    });
  }
  void advance(uint32_t ms);
  void drain();
  uint32_t now() const;
  std::vector<const CallRec *> got(uint32_t msgId) const;
  const CallRec *last(uint32_t msgId) const;
  void clear() { recs.clear(); }
  void *instData(uint32_t spec, int32_t ind) const;
  std::string stateOf(uint32_t spec, int32_t ind) const;

  GMainContext *context_ = nullptr;
};

// A zeroed payload record on the heap (payloads are large).
template <typename T> std::unique_ptr<T> zeroed()
{
  auto p = std::make_unique<T>();
  memset(static_cast<void *>(p.get()), 0, sizeof(T));
  return p;
}

#endif
