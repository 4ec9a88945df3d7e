// SipUa and the four SipReg instances (and the real event and out-of-session processes when
// a test asks for them) on the test clock, between stand-ins of SipStack, SipTrLay and the
// eleven SipDialog instances. The stand-ins record every message; the transaction layer and
// dialog stand-ins answer configuration and reset.
#ifndef SIP_TESTS_SIPUA_HARNESS_H
#define SIP_TESTS_SIPUA_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsm.h"
#include "sipintconfig.h"
#include "sip_text_test.h"
#include "sipmsg.h"
#include "siptransmsgs.h"

struct UaStandinData {
  StateJob job;
};
void UaStandin_SipStack_Active(FsmContext *ctx);
void UaStandin_SipTrLay_Active(FsmContext *ctx);
void UaStandin_SipDialog_Active(FsmContext *ctx);
void UaStandin_SipEvNotify_Active(FsmContext *ctx);
void UaStandin_SipOoSessionInfo_Active(FsmContext *ctx);
void UaStandin_SipService_Active(FsmContext *ctx);

struct UaRec {
  uint32_t msgId;
  FsmAddr src;
  FsmAddr dst;
  std::vector<uint8_t> payload;
  std::string sip; // the SIP message it carries, encoded
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

class SipUaHarness : public ::testing::Test
{
public:
  static std::vector<UaRec> recs;

protected:
  void SetUp() override;
  void TearDown() override;
  // More species of a test (the transport and its neighbours for a real peer).
  virtual void addSpecies(std::vector<FsmCfgEntry> &) {}
  // Iterates the context until pred holds (real time, for sockets); false on time-out.
  bool pump(const std::function<bool()> &pred, int timeoutMs = 5000);
  // Runs fn inside the stand-in of that species (instance 0), so that it sends from there.
  void in(uint32_t spec, const std::function<void(FsmContext *)> &fn);
  void send(uint32_t fromSpec, uint32_t msgId, uint32_t toSpec, int32_t toInd, const void *pData,
            uint32_t size);
  void configure(const std::function<void(SIPIntConfig &)> &edit = nullptr);
  virtual SIPIntConfig baseConfig();
  // A SipTransMsg from the transaction layer to SipUa, from pRemote (none when null).
  void fromTrLay(uint32_t msgId, const std::string &sip, int32_t cookie, int32_t transId = 3,
                 const NetAddr *pRemote = nullptr);
  void challenge(const SipMsg *pRequest, const std::string &response, int32_t cookie);
  void transRej(int32_t cookie, int32_t cause, int32_t transId = -1);
  // Moves the test clock on in steps, iterating the context after each.
  void advance(uint32_t ms, uint32_t step = 0);
  void drain();
  std::vector<const UaRec *> at(uint32_t spec, uint32_t msgId) const;
  std::vector<const UaRec *> at(uint32_t spec, int32_t ind, uint32_t msgId) const;
  void clear() { recs.clear(); }
  void *instData(uint32_t spec, int32_t ind) const;

  GMainContext *context_ = nullptr;
};

#endif
