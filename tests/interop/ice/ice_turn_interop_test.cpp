// Our ICE agent and libnice, each offering only its relayed candidates on coturn: both
// complete through the relays, our side binds a channel, and data flows both ways.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "ice_interop_util.h"

namespace
{

// Relayed addresses on 127.0.0.3, so that host addresses (127.0.0.1) have no permission on
// either allocation and only the relays can carry the checks.
constexpr const char *kRelayIp = "127.0.0.3";

TEST(IceTurn, RelayedCandidatesOnlyCompleteThroughCoturn)
{
  for (bool oursControlling : {true, false}) {
    SCOPED_TRACE(oursControlling);
    Coturn turn(kRelayIp);
    ASSERT_TRUE(turn.running()) << "turnserver did not come up";
    NiceOptions o;
    o.controlling = !oursControlling;
    o.forceRelay = true;
    o.turnIp = "127.0.0.1";
    o.turnPort = turn.port();
    o.turnUser = Coturn::kUser;
    o.turnPass = Coturn::kPass;
    NicePeer nice(o);
    IcePeerProcess ours;
    std::string server = "127.0.0.1:" + std::to_string(turn.port());
    ASSERT_TRUE(ours.start({"--role", oursControlling ? "controlling" : "controlled", "--turn",
                            server, "--turn-user", Coturn::kUser, "--turn-pass", Coturn::kPass,
                            "--timeout-ms", "10000", "--linger-ms", "2000"}));
    std::string niceSdp = nice.localSdp(8000);
    ASSERT_NE(niceSdp.find("typ relay"), std::string::npos) << niceSdp << turn.log();
    std::string ourSdp = ours.waitLocalSdp(8000);
    ASSERT_NE(ourSdp.find("typ relay"), std::string::npos) << ours.log();
    EXPECT_EQ(ourSdp.find("typ host"), std::string::npos) << ourSdp;
    ASSERT_EQ(nice.setRemoteSdp(ourSdp), 2) << ourSdp;
    ours.writeRemoteSdp(niceSdp);

    ASSERT_TRUE(nice.waitReady(10000)) << ours.log();
    for (int comp = 1; comp <= 2; comp++)
      EXPECT_TRUE(nice.send(comp, "from libnice " + std::to_string(comp)));
    int rc = ours.wait(15000);
    std::string log = ours.log();
    ASSERT_EQ(rc, 0) << log;
    std::map<int, std::vector<std::string>> completed;
    std::set<int> data;
    for (const std::string &line : ours.outputLines()) {
      std::istringstream in(line);
      std::string what, a, b, t;
      int comp = 0;
      in >> what >> comp;
      if (what == "completed" && (in >> a >> b >> t))
        completed[comp] = {a, b, t};
      else if (what == "data")
        data.insert(comp);
    }
    for (int comp = 1; comp <= 2; comp++) {
      SCOPED_TRACE(comp);
      ASSERT_EQ(completed[comp].size(), 3u) << log;
      EXPECT_EQ(completed[comp][2], "relay");
      EXPECT_EQ(completed[comp][0].rfind(std::string(kRelayIp) + ":", 0), 0u);
      std::string nl, nr, nt;
      ASSERT_TRUE(nice.selectedPair(comp, &nl, &nr, &nt));
      EXPECT_EQ(nt, "relay");
      EXPECT_EQ(completed[comp][0], nr);
      EXPECT_EQ(completed[comp][1], nl);
      EXPECT_TRUE(data.count(comp)) << "no datagram from libnice reached us";
      bool ours_ = false;
      for (const std::string &g : nice.received(comp))
        ours_ |= g.rfind("zuna-ice-peer", 0) == 0;
      EXPECT_TRUE(ours_) << "no datagram from us reached libnice";
    }
    // Our side asked its relay for a channel to the peer, and got it for both sockets.
    size_t bound = 0;
    for (size_t at = log.find("TURN channel bound"); at != std::string::npos;
         at = log.find("TURN channel bound", at + 1))
      bound++;
    EXPECT_EQ(bound, 2u) << log;
  }
}

} // namespace
