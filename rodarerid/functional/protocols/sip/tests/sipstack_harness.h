// A runtime on the test clock with SipTrLay and the 25 SipTrans instances between two
// stand-ins: the transaction user (species SipUa) and the transport (species SipTrnsp).
// The stand-ins record every message with the test clock's time; the transport stand-in
// answers configuration and reset, and confirms each send over the transport a test chose.
#ifndef SIP_TESTS_SIPSTACK_HARNESS_H
#define SIP_TESTS_SIPSTACK_HARNESS_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsm.h"
#include "sip_text_test.h"
#include "sipmsg.h"
#include "siptransmsgs.h"
#include "siptrnspmsgs.h"

struct HarnessData {
  StateJob job;
};
void HarnessUa_Active(FsmContext *ctx);
void HarnessTrnsp_Active(FsmContext *ctx);

struct Rec {
  uint32_t msgId;
  uint32_t atMs; // test clock, relative to the harness start
  FsmAddr src;
  std::vector<uint8_t> payload; // SipMsg fields inside are not usable: see sip and sip2
  std::string sip;              // the message it carries, encoded
  std::string sip2;             // a challenge's request
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

// A SIP message parsed from text (CRLF line ends added).

enum class SendAnswer { UdpCnf, TcpCnf, Rej, None };

class SipStackHarness : public ::testing::Test
{
public:
  static std::vector<Rec> uaRecs;
  static std::vector<Rec> trnspRecs;
  static SendAnswer answer;
  static int32_t rejCause;
  static uint32_t t0;

protected:
  void SetUp() override;
  void TearDown() override;
  // Configures the layer and waits for its confirmation.
  void configure();
  void inUa(const std::function<void(FsmContext *)> &fn);
  void inTrnsp(const std::function<void(FsmContext *)> &fn);
  // The user asks for a client transaction.
  void request(const std::string &text, int32_t cookie = 7);
  // The transport delivers a received message.
  void receive(const std::string &text, const char *pSrc = "192.0.2.7:5060", int32_t socketId = 3);
  // The user answers a server transaction.
  void respond(int32_t transId, const std::string &text, bool bProvisional = false);
  void advance(uint32_t ms);
  uint32_t now() const;
  std::vector<const Rec *> ua(uint32_t msgId) const;
  std::vector<const Rec *> trnsp(uint32_t msgId) const;
  // Times of the SipTrnsp_Send_Msg_Req whose message starts with the text.
  std::vector<uint32_t> sendTimes(const std::string &startLine) const;
  void *transData(int32_t index) const;

  GMainContext *context_ = nullptr;
};

#endif
