// The BFCP machines on a private runtime, with recorder species standing for the connection
// handler (or for one of the machines), recorded floor-manager callbacks and the FSM test clock.
#ifndef BFCP_TEST_FIXTURE_H
#define BFCP_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bfcp.h"
#include "connhandler.h"

extern const SpecOps bfcp_fp_specOps;
extern const SpecOps bfcp_fcs_specOps;

// Every message a recorder species receives, in order.
struct RecMsg {
  uint32_t specId;
  uint32_t msgId;
  std::vector<uint8_t> payload;
  template <typename T> const T *as() const { return reinterpret_cast<const T *>(payload.data()); }
};

// A datagram or TCP packet that the BFCP machines handed to the connection handler.
struct Sent {
  bool bTcp;
  int32_t connId;
  std::string dest;
  BFCPMSG msg;
  std::vector<uint8_t> bytes;
};

struct Report {
  char kind; // 'C' connected, 'R' floor request status, 'F' floor status
  void *pUser;
  int32_t connId;
  int32_t userId;
  int32_t status;
  bool operator==(const Report &o) const
  {
    return kind == o.kind && pUser == o.pUser && connId == o.connId && userId == o.userId &&
           status == o.status;
  }
};
void PrintTo(const Report &r, std::ostream *os);

extern const SpecOps bfcptest_recorderOps;

class BfcpTest : public ::testing::Test
{
public:
  static std::vector<RecMsg> &recs();
  static std::vector<Report> &reports();
  static std::vector<std::string> &logs();
  static int &refs();
  // How the recorder standing for the connection handler answers CONN_Connection_Req.
  enum class ConnectAnswer { None, Cnf, Rej };
  static ConnectAnswer &connectAnswer();

  static void onConnected(void *pUser, int32_t connId, int32_t userId);
  static void onRequestStatus(void *pUser, int32_t connId, int32_t userId, int32_t status);
  static void onFloorStatus(void *pUser, int32_t connId, int32_t userId, int32_t status);
  static void onRef(void *);
  static void onUnref(void *);
  static BFCP_FP_CALLBACKS callbacks();

protected:
  // The species the runtime starts with: both machines and a recorder as connection handler.
  virtual const FsmCfgEntry *config();
  void SetUp() override;
  void TearDown() override;
  void start();
  void stop();
  // Runs everything queued now (no clock movement).
  void drain();
  void advance(uint32_t ms);
  // Datagrams and packets sent since the last call, decoded.
  std::vector<Sent> takeSent();
  std::vector<RecMsg> takeRecs(uint32_t msgId);
  void clearSent();
  // A received datagram on a connection, as the connection handler's data callback hands it.
  void receive(uint32_t spec, int32_t connId, const BFCP_PACKET &packet);
  void receive(uint32_t spec, int32_t connId, const std::vector<uint8_t> &bytes);
  int logCount(const std::string &text) const;

  GMainContext *context_ = nullptr;
  guint handler_ = 0;
  bool started_ = false;
};

std::vector<uint8_t> bytesOf(const BFCP_PACKET &p);

#endif
