// Free ports on 127.0.0.1 for a test's servers and stacks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kez_test_time.h"

namespace kez_test
{

// Whether a socket of the type can bind the port on 127.0.0.1 now.
inline bool port_bindable(int type, int port)
{
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  if (s >= 0)
    close(s);
  return ok;
}

// Waits until something (a peer the test started) holds the port for the type, within the
// bound stretched by the machine's load; false when nothing took it in time.
inline bool wait_port_taken(int type, int port,
                            std::chrono::milliseconds bound = std::chrono::seconds(10))
{
  const auto until = std::chrono::steady_clock::now() + scaled(bound);
  while (port_bindable(type, port)) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A port the kernel hands out for the type, or 0.
inline int free_port(int type)
{
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0)
    close(s);
  return port;
}

// A SIP port: free for UDP and TCP, with the one above free for TLS; 0 when none was found.
inline int free_sip_port()
{
  for (int i = 0; i < 100; i++) {
    int p = free_port(SOCK_DGRAM);
    if (p > 0 && p < 65535 && port_bindable(SOCK_STREAM, p) && port_bindable(SOCK_STREAM, p + 1))
      return p;
  }
  return 0;
}

} // namespace kez_test
