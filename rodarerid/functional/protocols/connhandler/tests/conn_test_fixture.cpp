/*
 * Runs the connection handler for a test and records what it reports through its callbacks. The
 * callbacks append to static vectors, which outlive each fixture object, so SetUp empties them
 * before the handler starts. allocate() sends a request and pumps until onAlloc has added a
 * record.
 */
#include "conn_test_fixture.h"

std::vector<AllocRecord> ConnTest::allocs;
std::vector<DataRecord> ConnTest::packets;
std::vector<std::pair<int32_t, int32_t>> ConnTest::cleared;

void ConnTest::onAlloc(void *, const TurnAllocResult *pList)
{
  // A null list still adds a record, so a failed allocation gives allocate() an index, not -1.
  AllocRecord r{pList == nullptr, {}};
  for (const TurnAllocResult *p = pList; p; p = p->pNext)
    r.results.push_back(*p);
  allocs.push_back(r);
}

void ConnTest::onData(void *, int32_t dataCbId, int32_t connId, const uint8_t *pData, uint32_t len)
{
  // Copies the bytes, so the record doesn't depend on pData after the callback returns.
  packets.push_back(DataRecord{dataCbId, connId, std::vector<uint8_t>(pData, pData + len)});
}

void ConnTest::onCleared(int32_t dataCbId, int32_t connId)
{
  cleared.emplace_back(dataCbId, connId);
}

const FsmCfgEntry *ConnTest::config()
{
  static const int32_t node0[] = {0};
  static const FsmCfgEntry cfg[] = {
      {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
      {FSMSPEC_SipTest, &SipTest_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  return cfg;
}

void ConnTest::SetUp()
{
  allocs.clear();
  packets.clear();
  cleared.clear();
  SockTest::SetUp();
  // Tests dereference the instance, so wait until it exists.
  ASSERT_TRUE(pump([] { return connhandler_instance() != nullptr; }));
}

void ConnTest::TearDown()
{
  SockTest::TearDown();
  // Keeps an interval set by one test from carrying over to the next.
  connhandler_set_keepalive_interval(0);
}

int ConnTest::allocate(int32_t allocId, int32_t nPorts, int32_t rangeMin, int32_t rangeMax,
                       int timeoutMs)
{
  // With 2 records present, waits for a third and returns index 2; an earlier allocation still
  // pending would be mistaken for this one.
  size_t before = allocs.size();
  ConnCallbacks cbs{onAlloc, onData};
  if (!connhandler_allocate_turn_socket(nullptr, &cbs, allocId, nPorts, rangeMin, rangeMax))
    return -1;
  if (!pump([&] { return allocs.size() > before; }, timeoutMs))
    return -1;
  return int(before);
}
