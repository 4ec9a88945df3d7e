// STUN and TURN clients against coturn on loopback: Binding, the 401 challenge, permission,
// Send and Data indications, ChannelBind and ChannelData, Refresh and release.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stunclient.h"
#include "stunlib.h"
#include "turnclient.h"

// Each test runs its own turnserver process on loopback and plays both ends itself: clientFd
// carries the traffic of the STUN and TURN client libraries, peerFd stands for the far party
// behind the relay. The libraries send through the send callback. Replies are read by pumpUntil,
// which passes each datagram to handle and ticks the libraries, and outcomes collect in vectors
// that the tests inspect by index. The fixture has no reader thread, so a reply is noticed only
// while a test pumps. The static callbacks find the fixture through current, so one fixture can be
// live at a time.
extern char **environ;

namespace
{

constexpr int kCtx = 1;
// Both clients are told this period at init, and pumpUntil and fastForward tick by it, so the
// values must agree: fastForward turns 300000 ms into 6000 ticks.
constexpr int kTickMs = 50;
const char kUser[] = "u";
const char kPassword[] = "p";

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname. The caller owns the descriptor; on failure the result is -1 and *pPort is left as
// it was.
int udpSocket(uint16_t *pPort)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  *pPort = ntohs(a.sin_port);
  return fd;
}

sockaddr_in loopback(uint16_t port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// One datagram within the time-out; empty when none came.
Bytes receive(int fd, int timeoutMs, sockaddr_in *pFrom = nullptr)
{
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0)
    return {};
  // recvfrom cuts off what does not fit. The largest ChannelData frame here is 304 bytes and Send
  // indications are built in a 1500-byte buffer, so 2048 leaves room.
  Bytes buf(2048);
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
  if (n <= 0)
    return {};
  buf.resize((size_t)n);
  if (pFrom)
    *pFrom = from;
  return buf;
}

class TurnInterop : public ::testing::Test
{
protected:
  void SetUp() override
  {
    current = this;
    // The client socket has to exist before the server starts: waitForServer probes through it,
    // and a test later compares the address in the probe's answer with clientPort.
    clientFd = udpSocket(&clientPort);
    peerFd = udpSocket(&peerPort);
    ASSERT_GE(clientFd, 0);
    ASSERT_GE(peerFd, 0);
    startServer();
    ASSERT_TRUE(StunClientInit(kCtx, 10, kTickMs, nullptr, false, "zuna"));
    ASSERT_TRUE(TurnClientInit(kCtx, 10, kTickMs, nullptr, false, "zuna4"));
  }

  void TearDown() override
  {
    // The clients go first, while clientFd and current, which the send callback uses, are still
    // valid.
    StunClientDestroy(kCtx);
    TurnClientDestroy(kCtx);
    stopServer();
    // TearDown also runs after a fatal failure in SetUp, so either socket may never have been
    // opened.
    if (clientFd >= 0)
      close(clientFd);
    if (peerFd >= 0)
      close(peerFd);
    current = nullptr;
  }

  void startServer()
  {
    // The port is free when probed but another test may take it before coturn does, and coturn
    // also needs its TCP twin and the next port: try a few ports before giving up.
    for (int attempt = 0; attempt < 4; attempt++) {
      if (spawnServer() && waitForServer())
        return;
      // Ends a server that stayed silent and removes its directory before the next attempt
      // overwrites serverPid, serverPort and dir.
      stopServer();
    }
    FAIL() << "turnserver did not answer on port " << serverPort;
  }

  bool spawnServer()
  {
    int probe = udpSocket(&serverPort);
    if (probe < 0)
      return false;
    // Only the number is wanted; the socket must be closed or coturn could not bind the port.
    close(probe);
    std::mt19937 rng(std::random_device{}());
    // Picks one of 100 blocks of 100 relay ports, from 50000-50099 to 59900-59999; a draw of 37
    // gives 53700-53799. Two servers running at once thus have either the same block or blocks
    // that do not overlap.
    int minPort = 50000 + (int)(rng() % 100) * 100;
    dir = std::filesystem::temp_directory_path() /
          ("zuna-turn-" + std::to_string(getpid()) + "-" + std::to_string(serverPort));
    std::filesystem::create_directories(dir);
    std::ofstream conf(dir / "turnserver.conf");
    conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nalt-listening-port=0\nlistening-port="
         << serverPort << "\nmin-port=" << minPort << "\nmax-port=" << minPort + 99
         << "\nlt-cred-mech\nuser=" << kUser << ":" << kPassword
         << "\nrealm=test\nno-tls\nno-dtls\nallow-loopback-peers\nno-cli\nno-multicast-peers\n"
         << "userdb=" << (dir / "turndb").string() << "\npidfile=" << (dir / "pid").string()
         << "\nlog-file=" << (dir / "turn.log").string() << "\nsimple-log\n";
    // Flushes the text to disk before the server reads it.
    conf.close();
    std::string confPath = (dir / "turnserver.conf").string();
    const char *argv[] = {KEZ_TURNSERVER, "-c", confPath.c_str(), nullptr};
    // The server's console output goes beside its log, not into the test's.
    std::string outPath = (dir / "console.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Must follow the open of descriptor 1: the actions run in order, and stderr copies whatever
    // stdout is at that moment.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&serverPid, KEZ_TURNSERVER, &actions, nullptr, (char **)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number and may leave the pid unspecified, while stopServer
    // signals any pid above 0.
    if (rc != 0)
      serverPid = -1;
    return rc == 0;
  }

  // Ready when it answers a bare Binding request; false when it exits or stays silent.
  bool waitForServer()
  {
    StunMsgId id;
    stunlib_createTransId(&id, 1, 0);
    uint8_t req[STUN_HEADER_SIZE];
    stunlib_encodeKeepAliveMsg(false, &id, req, sizeof(req));
    sockaddr_in server = loopback(serverPort);
    auto deadline = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(serverPid, &status, WNOHANG) == serverPid) {
        // waitpid has reaped the child, so its pid may be reused; forgetting it keeps stopServer
        // from signalling another process.
        serverPid = -1;
        return false;
      }
      // Sent again on each pass, since a datagram that arrives before the server listens is lost.
      // With 100 ms of waiting per pass, that is about 60 requests in the 6 seconds.
      sendto(clientFd, req, sizeof(req), 0, (sockaddr *)&server, sizeof(server));
      Bytes answer = receive(clientFd, 100);
      if (!answer.empty()) {
        bindingAnswer = answer;
        return true;
      }
    }
    return false;
  }

  void stopServer()
  {
    if (serverPid > 0) {
      kill(serverPid, SIGTERM);
      int status = 0;
      // Gives SIGTERM up to 100 x 50 ms, 5 seconds. If this loop reaps the child, the waitpid
      // after it returns -1 rather than 0, so SIGKILL is sent only to a server still running.
      for (int i = 0; i < 100 && waitpid(serverPid, &status, WNOHANG) == 0; i++)
        usleep(50000);
      if (waitpid(serverPid, &status, WNOHANG) == 0) {
        kill(serverPid, SIGKILL);
        waitpid(serverPid, &status, 0);
      }
      serverPid = -1;
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  std::string serverText() const { return "127.0.0.1:" + std::to_string(serverPort); }

  static int send(int, const uint8_t *pBuf, int len, const char *pDest, void *)
  {
    uint32_t ip = 0;
    const char *colon = strrchr(pDest, ':');
    if (!stunlib_textToIpv4(pDest, &ip) || !colon)
      return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons((uint16_t)atoi(colon + 1));
    current->sentCount++;
    return (int)sendto(current->clientFd, pBuf, (size_t)len, 0, (sockaddr *)&to, sizeof(to));
  }
  static void turnResult(void *, TurnCallBackData *pData)
  {
    // Stores a copy of each outcome, so the long test can check them by position: 0 allocation, 1
    // permission, 2 channel, 3 release.
    current->turnResults.push_back(*pData);
  }
  static void stunResult(void *, StunCallBackData *pData)
  {
    current->stunResults.push_back(*pData);
  }

  // Handles one datagram from the server: responses to the clients, indications and
  // ChannelData kept for the test.
  void handle(const Bytes &b)
  {
    bool ms = false;
    if (stunlib_isStunMsg(b.data(), (uint32_t)b.size(), &ms)) {
      StunMessage m;
      ASSERT_TRUE(
          stunlib_DecodeMessage(b.data(), (uint32_t)b.size(), &m, nullptr, nullptr, false, false));
      // Records every decoded STUN message in order of arrival, Data indications included.
      responseTypes.push_back(m.msgHdr.msgType);
      if (m.msgHdr.msgType == STUN_MSG_DataIndicationMsg) {
        ASSERT_TRUE(m.hasData);
        ASSERT_EQ(m.xorPeerAddrEntries, 1u);
        dataIndications.push_back(
            {m.xorPeerAddress[0], Bytes(m.data.pData, m.data.pData + m.data.dataLen)});
      } else if (m.msgHdr.msgType == STUN_MSG_BindResponseMsg ||
                 m.msgHdr.msgType == STUN_MSG_BindErrorResponseMsg) {
        StunClientHandleIncResp(kCtx, &m, serverText().c_str());
      } else {
        TurnClientHandleIncResp(kCtx, -1, &m);
      }
      // fastForward waits for this count to rise. A datagram that is neither STUN nor ChannelData
      // is dropped uncounted.
      handled++;
    } else if (stunlib_isTurnChannelData(b.data()) && b.size() >= 4) {
      channelData.push_back(b);
      handled++;
    }
  }

  // Pumps the network and ticks the clients in real time until done() or the time-out.
  bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 3000)
  {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    // The condition is tested before the deadline and again after each datagram, so one already
    // met returns at once without a tick, and a test for an exact count such as size() == 2 sees
    // each step.
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline)
        return false;
      if (now >= nextTick) {
        StunClientHandleTick(kCtx);
        TurnClientHandleTick(kCtx);
        // Steps from the planned time, not from now, so a late tick does not delay those after it;
        // missed ones are made up one per pass.
        nextTick += std::chrono::milliseconds(kTickMs);
      }
      Bytes b = receive(clientFd, 10);
      if (!b.empty())
        handle(b);
    }
    return true;
  }

  // Advances the TURN timers by ms of virtual time; whenever a request leaves, waits (in
  // real time) for its answer before going on.
  void fastForward(int ms)
  {
    for (int t = 0; t < ms; t += kTickMs) {
      int before = sentCount;
      TurnClientHandleTick(kCtx);
      if (sentCount != before) {
        int handledBefore = handled;
        // Without this pause thousands of virtual milliseconds would pass before the server could
        // reply, and the client would see time-outs. pumpUntil ticks too, so a slow answer moves
        // the timers slightly further than ms.
        ASSERT_TRUE(pumpUntil([&] { return handled > handledBefore; })) << "at " << t << " ms";
      }
    }
  }

  // Returns the instance that later TURN calls need. It waits for the first outcome of any kind,
  // so the caller checks for success; it uses EXPECT because gtest's ASSERT macros need a void
  // function.
  int allocate()
  {
    int inst =
        TurnClientStartAllocateTransaction(kCtx, this, serverText().c_str(), kUser, kPassword, 0,
                                           send, nullptr, turnResult, &turnRecord, false);
    EXPECT_GE(inst, 0);
    EXPECT_TRUE(pumpUntil([&] { return !turnResults.empty(); }));
    return inst;
  }

  static TurnInterop *current;
  int clientFd = -1;
  int peerFd = -1;
  uint16_t clientPort = 0;
  uint16_t peerPort = 0;
  uint16_t serverPort = 0;
  pid_t serverPid = -1;
  std::filesystem::path dir;
  Bytes bindingAnswer;
  int sentCount = 0;
  int handled = 0;
  std::vector<uint16_t> responseTypes;
  std::vector<TurnCallBackData> turnResults;
  std::vector<StunCallBackData> stunResults;
  // Handed to the TURN client by address, so it has to outlive the client; TearDown destroys the
  // client first.
  TurnCallBackData turnRecord;
  StunCallBackData stunRecord;
  struct DataInd {
    StunAddress peer;
    Bytes data;
  };
  std::vector<DataInd> dataIndications;
  std::vector<Bytes> channelData;
};

TurnInterop *TurnInterop::current = nullptr;

TEST_F(TurnInterop, BindingGivesOurMappedAddress)
{
  // The bare Binding request used to find the server ready.
  StunMessage m;
  ASSERT_TRUE(stunlib_DecodeMessage(bindingAnswer.data(), (uint32_t)bindingAnswer.size(), &m,
                                    nullptr, nullptr, false, false));
  EXPECT_EQ(m.msgHdr.msgType, STUN_MSG_BindResponseMsg);
  ASSERT_TRUE(m.hasXorMappedAddress);
  EXPECT_EQ(m.xorMappedAddress.addr.v4, 0x7F000001u);
  EXPECT_EQ(m.xorMappedAddress.port, clientPort);

  // A Binding transaction of the STUN client.
  StunMsgId id;
  stunlib_createTransId(&id, 0xCAFE, 1);
  ASSERT_GE(StunClientStartBindTransaction(kCtx, this, serverText().c_str(), "127.0.0.1:0", false,
                                           "", "", 1, false, false, 0, &id, 0, send, stunResult,
                                           &stunRecord, nullptr, -1),
            0);
  ASSERT_TRUE(pumpUntil([&] { return !stunResults.empty(); }));
  EXPECT_EQ(stunResults[0].stunResult, StunResult_BindOk);
  EXPECT_STREQ(stunResults[0].rflxAddr, "127.0.0.1");
  EXPECT_EQ(stunResults[0].rflxPort, clientPort);
}

TEST_F(TurnInterop, AllocatePermissionChannelRefreshAndRelease)
{
  int inst = allocate();
  ASSERT_EQ(turnResults.size(), 1u);
  ASSERT_EQ(turnResults[0].turnResult, TurnResult_AllocOk);
  EXPECT_STREQ(turnRecord.relAddr, "127.0.0.1");
  EXPECT_GT(turnRecord.relPort, 0);
  EXPECT_STREQ(turnRecord.rflxAddr, "127.0.0.1");
  EXPECT_EQ(turnRecord.rflxPort, clientPort);
  // The first Allocate was challenged with 401 before the one that succeeded.
  ASSERT_GE(responseTypes.size(), 2u);
  // Counted from the end, because a late answer to a readiness probe may stand earlier in the
  // list.
  EXPECT_EQ(responseTypes[responseTypes.size() - 2], STUN_MSG_AllocateErrorResponseMsg);
  EXPECT_EQ(responseTypes.back(), STUN_MSG_AllocateResponseMsg);
  const uint16_t relayPort = (uint16_t)turnRecord.relPort;

  std::string peerText = "127.0.0.1:" + std::to_string(peerPort);
  const char *peers[] = {peerText.c_str()};
  // A TURN server drops traffic to and from a peer without a permission, so this precedes any
  // data.
  ASSERT_TRUE(TurnClientCreatePermission(kCtx, inst, 1, peers));
  ASSERT_TRUE(pumpUntil([&] { return turnResults.size() == 2; }));
  EXPECT_EQ(turnResults[1].turnResult, TurnResult_CreatePermissionOk);

  // Client -> relay -> peer in a Send indication.
  Bytes payload(300);
  // The byte values repeat only after 256 positions (1, 14, 27 and so on), so shifted or missing
  // data would not compare equal.
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = (uint8_t)(i * 13 + 1);
  Bytes wire(1500);
  uint32_t len =
      TurnClientEncodeSendInd(wire.data(), payload.data(), (uint32_t)wire.size(),
                              (uint32_t)payload.size(), "127.0.0.1", peerPort, false, kCtx, inst);
  ASSERT_GT(len, 0u);
  send(0, wire.data(), (int)len, serverText().c_str(), nullptr);
  sockaddr_in from{};
  Bytes atPeer = receive(peerFd, 2000, &from);
  EXPECT_EQ(atPeer, payload);
  // The peer sees the relay's port, not clientPort, which shows that the data went through the
  // server.
  EXPECT_EQ(ntohs(from.sin_port), relayPort);

  // Peer -> relay -> client in a Data indication.
  Bytes back = {'p', 'o', 'n', 'g', 1, 2, 3};
  sockaddr_in relay = loopback(relayPort);
  sendto(peerFd, back.data(), back.size(), 0, (sockaddr *)&relay, sizeof(relay));
  ASSERT_TRUE(pumpUntil([&] { return !dataIndications.empty(); }));
  EXPECT_EQ(dataIndications[0].data, back);
  EXPECT_EQ(dataIndications[0].peer.port, peerPort);
  EXPECT_EQ(dataIndications[0].peer.addr.v4, 0x7F000001u);

  // A channel, and data both ways in ChannelData.
  uint16_t channel = stunlib_newChannelNumber();
  ASSERT_TRUE(TurnClientChannelBind(kCtx, inst, channel, peerText.c_str()));
  ASSERT_TRUE(pumpUntil([&] { return turnResults.size() == 3; }));
  EXPECT_EQ(turnResults[2].turnResult, TurnResult_ChanBindOk);

  // A four-byte header, channel and length, then the payload: 304 bytes in all.
  Bytes frame(4 + payload.size());
  stunlib_encodeChannelDataHdr(channel, (uint16_t)payload.size(), frame.data());
  memcpy(frame.data() + 4, payload.data(), payload.size());
  send(0, frame.data(), (int)frame.size(), serverText().c_str(), nullptr);
  EXPECT_EQ(receive(peerFd, 2000), payload);
  // The same bytes as before, but with the channel bound the server now delivers them as
  // ChannelData instead of a Data indication.
  sendto(peerFd, back.data(), back.size(), 0, (sockaddr *)&relay, sizeof(relay));
  ASSERT_TRUE(pumpUntil([&] { return !channelData.empty(); }));
  uint16_t gotChannel = 0, gotLength = 0;
  stunlib_decodeChannelDataHdr(&gotChannel, &gotLength, channelData[0].data());
  EXPECT_EQ(gotChannel, channel);
  // Fatal on a mismatch, because the slice below takes its end from this length.
  ASSERT_EQ(gotLength, back.size());
  EXPECT_EQ(Bytes(channelData[0].begin() + 4, channelData[0].begin() + 4 + gotLength), back);

  // Five minutes of timers: the channel is refreshed at 180 s and the allocation at 300 s,
  // each answered by the server.
  size_t typesBefore = responseTypes.size();
  fastForward(300 * 1000);
  // Only the messages that came during the fast-forward; comparing the whole list also catches an
  // unexpected extra answer or a different order.
  std::vector<uint16_t> later(responseTypes.begin() + (long)typesBefore, responseTypes.end());
  EXPECT_EQ(later,
            (std::vector<uint16_t>{STUN_MSG_ChannelBindResponseMsg, STUN_MSG_RefreshResponseMsg}));
  EXPECT_EQ(turnResults.size(), 3u); // refreshes that succeed report nothing

  // The relay still works after the refreshes.
  send(0, frame.data(), (int)frame.size(), serverText().c_str(), nullptr);
  EXPECT_EQ(receive(peerFd, 2000), payload);

  ASSERT_TRUE(TurnClientDeAllocate(kCtx, inst));
  ASSERT_TRUE(pumpUntil([&] { return turnResults.size() == 4; }));
  EXPECT_EQ(turnResults[3].turnResult, TurnResult_RelayReleaseComplete);
  // Released: once the server has cleaned up (it takes up to a second without traffic),
  // the relay forwards no more.
  usleep(2000 * 1000);
  send(0, frame.data(), (int)frame.size(), serverText().c_str(), nullptr);
  EXPECT_TRUE(receive(peerFd, 300).empty());
}

TEST_F(TurnInterop, WrongPasswordIsRefused)
{
  // Does not use allocate(), which always sends the right password. The successful allocation
  // shows that the initial 401 challenge is not reported as an outcome, so the first entry here is
  // the final refusal.
  int inst = TurnClientStartAllocateTransaction(kCtx, this, serverText().c_str(), kUser, "wrong", 0,
                                                send, nullptr, turnResult, &turnRecord, false);
  ASSERT_GE(inst, 0);
  ASSERT_TRUE(pumpUntil([&] { return !turnResults.empty(); }));
  EXPECT_EQ(turnResults[0].turnResult, TurnResult_AllocUnauthorised);
}

} // namespace
