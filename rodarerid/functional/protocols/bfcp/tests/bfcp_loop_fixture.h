// Our machines on a runtime with the real socket and connection handlers on 127.0.0.1.
// Timers run on the FSM test clock; only socket traffic takes real time.
#ifndef BFCP_LOOP_FIXTURE_H
#define BFCP_LOOP_FIXTURE_H

#include "bfcp_test_fixture.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "sockhandler.h"

extern const SpecOps connhandler_specOps;

inline bool portFree(int port, int type)
{
  int fd = socket(AF_INET, type, 0);
  if (fd < 0)
    return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Even base of four ports free for UDP and TCP.
inline int freePorts()
{
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; attempt++) {
    int base = 20000 + int(rng() % 20000) * 2;
    bool ok = true;
    for (int i = 0; i < 4 && ok; i++)
      ok = portFree(base + i, SOCK_DGRAM) && portFree(base + i, SOCK_STREAM);
    if (ok)
      return base;
  }
  return -1;
}

// True once a socket of another process is bound (UDP) or listening (TCP) on 127.0.0.1:port.
// Reads the kernel's socket tables, so it never holds the port itself.
inline bool waitListening(int port, int type, int timeoutMs = 10000)
{
  const char *table = type == SOCK_DGRAM ? "/proc/net/udp" : "/proc/net/tcp";
  char want[16];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    FILE *f = fopen(table, "r");
    char line[512];
    bool found = false;
    while (f && !found && fgets(line, sizeof line, f)) {
      char local[64] = "", remote[64] = "";
      unsigned state = 0;
      if (sscanf(line, " %*d: %63s %63s %x", local, remote, &state) == 3)
        found = strcmp(local, want) == 0 && (type == SOCK_DGRAM || state == 0x0A);
    }
    if (f)
      fclose(f);
    if (found)
      return true;
    usleep(20 * 1000);
  }
  return false;
}

inline std::vector<TurnAllocResult> s_allocated;
inline bool s_allocDone = false;

inline void onAlloc(void *, const TurnAllocResult *pList)
{
  for (const TurnAllocResult *p = pList; p; p = p->pNext)
    s_allocated.push_back(*p);
  s_allocDone = true;
}

class BfcpLoopTest : public BfcpTest
{
protected:
  const FsmCfgEntry *config() override
  {
    static const int32_t node0[] = {0};
    static const FsmCfgEntry cfg[] = {
        {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_connhandler, &connhandler_specOps, FSM_PROC_CONN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_bfcp_fcs, &bfcp_fcs_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSMSPEC_bfcp_fp, &bfcp_fp_specOps, FSM_PROC_MAIN, {1, node0, nullptr, 0, 0, 0}},
        {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
    };
    return cfg;
  }
  // Iterates the context (socket traffic) until pred holds; false after five seconds.
  bool pump(const std::function<bool()> &pred)
  {
    gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!pred()) {
      if (g_get_monotonic_time() > end)
        return false;
      g_main_context_iteration(context_, FALSE);
      g_usleep(500);
    }
    return true;
  }
  bool hasReport(const Report &r) const
  {
    for (const Report &x : reports())
      if (x == r)
        return true;
    return false;
  }
  // Allocates n UDP connections from base; their ids (= ports), empty on failure.
  std::vector<int> allocateUdp(int base, int n)
  {
    s_allocated.clear();
    s_allocDone = false;
    ConnCallbacks cbs{onAlloc, nullptr};
    std::vector<int> ids;
    if (!connhandler_allocate_turn_socket(nullptr, &cbs, 1, n, base, base + 4) ||
        !pump([] { return s_allocDone; }))
      return ids;
    for (const TurnAllocResult &r : s_allocated)
      ids.push_back(r.connId);
    return ids;
  }
};

#endif
