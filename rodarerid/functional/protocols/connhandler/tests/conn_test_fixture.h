// The connection handler on process "FsmConn" beside the test client, with a recorder of the
// media side's callbacks.
#ifndef CONNHANDLER_CONN_TEST_FIXTURE_H
#define CONNHANDLER_CONN_TEST_FIXTURE_H

#include <string>
#include <vector>

#include "connhandler.h"
#include "sock_test_client.h"

struct AllocRecord {
  bool bNull;
  std::vector<TurnAllocResult> results;
};

struct DataRecord {
  int32_t dataCbId;
  int32_t connId;
  std::vector<uint8_t> data;
};

class ConnTest : public SockTest
{
public:
  static std::vector<AllocRecord> allocs;
  static std::vector<DataRecord> packets;
  static std::vector<std::pair<int32_t, int32_t>> cleared;
  static void onAlloc(void *pUser, const TurnAllocResult *pList);
  static void onData(void *pUser, int32_t dataCbId, int32_t connId, const uint8_t *pData,
                     uint32_t len);
  static void onCleared(int32_t dataCbId, int32_t connId);

protected:
  const FsmCfgEntry *config() override;
  void SetUp() override;
  void TearDown() override;
  // Allocates and waits for the callback; the record index or -1.
  int allocate(int32_t allocId, int32_t nPorts, int32_t rangeMin, int32_t rangeMax,
               int timeoutMs = 3000);
};

extern const SpecOps connhandler_specOps;

#endif
