// A 200-byte media datagram to a loopback receiver: SOCKLIB_UdpSendTo (slot look-up, address
// conversion, relay check) beside g_socket_send_to of the same bytes.
#include <benchmark/benchmark.h>
#include <cstring>

#include "kez_speed_ratio.h"
#include "socklib.h"

namespace
{

// The receiving end, with its address in two forms: addr for SOCKLIB_UdpSendTo and pAddr for GIO.
// Nothing here reads the datagrams that arrive.
struct Sink {
  GSocket *pSocket;
  NetAddr addr;
  GSocketAddress *pAddr;
  Sink()
  {
    pSocket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GInetAddress *pLo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free port, so runs do not collide on a fixed one.
    GSocketAddress *pAny = g_inet_socket_address_new(pLo, 0);
    g_socket_bind(pSocket, pAny, TRUE, nullptr);
    g_object_unref(pAny);
    g_object_unref(pLo);
    // Asked for after the bind, because only then does the local address hold the port that was
    // picked.
    pAddr = g_socket_get_local_address(pSocket, nullptr);
    SOCKLIB_netAddrFromSocketAndAddress(pSocket, pAddr, &addr);
  }
  ~Sink()
  {
    g_object_unref(pAddr);
    g_object_unref(pSocket);
  }
};

// A socket library with one UDP socket, opened by a request processed directly.
struct Lib {
  SockMap map;
  int32_t id = -1;
  Lib()
  {
    socklib_init(&map, 4, nullptr);
    MsgBuf *pMsg = sys_newMsgBuf(sizeof(NET_CONNECT_REQ));
    NET_CONNECT_REQ *r = NetMsg<NET_CONNECT_REQ>(pMsg);
    // Zeroed before the fields are set, so those not assigned below are 0.
    memset(static_cast<void *>(r), 0, sizeof *r);
    r->hdr.dwLocal = 1;
    r->hdr.dwGlobal = -1;
    NetAddr_initAsIPv4(&r->addr, 0x7f000001u, 0, NET_PROTO_UDP);
    SOCKLIB_initSockOpts(&r->opts);
    pMsg->msgId = NET_Connect_Req;
    pMsg->srcSpec = 0;
    pMsg->srcInd = 0;
    SOCKLIB_processMessage(&map, nullptr, pMsg);
    // The id is not read from a reply: this is the first socket in a fresh map, and the sends use
    // slot 0.
    id = 0;
  }
  ~Lib() { socklib_destroy(&map); }
};

void BM_SocklibUdpSendTo(benchmark::State &state)
{
  Sink sink;
  Lib lib;
  // The 36 and 200 here are the same numbers passed to SOCKLIB_UdpSendTo, so they must change
  // together. Only the 200 bytes of media count as processed below.
  uint8_t buf[36 + 200] = {};
  for (auto _ : state)
    benchmark::DoNotOptimize(SOCKLIB_UdpSendTo(&lib.map, lib.id, buf, 200, 36, &sink.addr));
  state.SetBytesProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_SocklibUdpSendTo);

// Reference: a non-blocking GSocket sending the same bytes.
struct GioSender {
  GSocket *pSocket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  uint8_t buf[200] = {};
  // pSocket is set by its member initialiser before this body runs. Without blocking, a send that
  // finds the socket's buffer full returns an error instead of waiting, which would distort the
  // timing.
  GioSender() { g_socket_set_blocking(pSocket, FALSE); }
  ~GioSender() { g_object_unref(pSocket); }
  void send(const Sink &sink)
  {
    benchmark::DoNotOptimize(g_socket_send_to(
        pSocket, sink.pAddr, reinterpret_cast<const gchar *>(buf), sizeof buf, nullptr, nullptr));
  }
};

void BM_GioSendToReference(benchmark::State &state)
{
  Sink sink;
  GioSender gio;
  for (auto _ : state)
    gio.send(sink);
  state.SetBytesProcessed(int64_t(state.iterations()) * 200);
}
BENCHMARK(BM_GioSendToReference);

void BM_RatioUdpSendTo(benchmark::State &state)
{
  Sink sink;
  Lib lib;
  GioSender gio;
  uint8_t buf[36 + 200] = {};
  // Both calls send 200 bytes to the same sink, so the receiver's cost is alike for the two sides.
  kezSpeedRatio(
      state, 64,
      [&] {
        benchmark::DoNotOptimize(SOCKLIB_UdpSendTo(&lib.map, lib.id, buf, 200, 36, &sink.addr));
      },
      [&] { gio.send(sink); });
}
BENCHMARK(BM_RatioUdpSendTo);

} // namespace
