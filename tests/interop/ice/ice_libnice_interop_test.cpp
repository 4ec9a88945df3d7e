// Our ICE agent (the ice-peer tool) against libnice in its RFC 5245 mode, host candidates on
// loopback: both roles, libnice's regular and aggressive nomination, and role conflicts.
#include <gtest/gtest.h>

#include <sstream>

#include "ice_interop_util.h"

namespace
{

struct Case {
  const char *name;
  bool oursControlling;
  bool niceControlling;
  bool niceAggressive;
};

struct Completed {
  std::string local, remote, type;
};

class IceLibniceTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(IceLibniceTest, BothSidesSelectTheSamePairAndDataFlows)
{
  const Case &c = GetParam();
  NiceOptions o;
  o.controlling = c.niceControlling;
  o.aggressive = c.niceAggressive;
  NicePeer nice(o);
  IcePeerProcess ours;
  ASSERT_TRUE(ours.start({"--role", c.oursControlling ? "controlling" : "controlled",
                          "--timeout-ms", "10000", "--linger-ms", "1500"}));
  std::string niceSdp = nice.localSdp();
  ASSERT_FALSE(niceSdp.empty()) << "libnice gathered no candidates";
  std::string ourSdp = ours.waitLocalSdp(5000);
  ASSERT_FALSE(ourSdp.empty()) << ours.log();
  ASSERT_EQ(nice.setRemoteSdp(ourSdp), 2) << ourSdp;
  ours.writeRemoteSdp(niceSdp);

  ASSERT_TRUE(nice.waitReady(10000)) << ours.log();
  for (int comp = 1; comp <= 2; comp++)
    EXPECT_TRUE(nice.send(comp, "from libnice " + std::to_string(comp)));
  int rc = ours.wait(15000);
  std::string log = ours.log();
  ASSERT_EQ(rc, 0) << log;

  Completed done[3];
  bool data[3] = {false, false, false};
  std::string role;
  for (const std::string &line : ours.outputLines()) {
    std::istringstream in(line);
    std::string what;
    int comp = 0;
    in >> what;
    if (what == "completed" && (in >> comp) && comp >= 1 && comp <= 2)
      in >> done[comp].local >> done[comp].remote >> done[comp].type;
    else if (what == "data" && (in >> comp) && comp >= 1 && comp <= 2)
      data[comp] = true;
    else if (what == "role")
      in >> role;
  }
  for (int comp = 1; comp <= 2; comp++) {
    SCOPED_TRACE(comp);
    std::string nl, nr, nt;
    ASSERT_TRUE(nice.selectedPair(comp, &nl, &nr, &nt));
    EXPECT_EQ(done[comp].local, nr);
    EXPECT_EQ(done[comp].remote, nl);
    EXPECT_EQ(done[comp].type, "host");
    EXPECT_TRUE(data[comp]) << "no datagram from libnice reached us";
    std::vector<std::string> got = nice.received(comp);
    bool ours_ = false;
    for (const std::string &g : got)
      ours_ |= g.rfind("zuna-ice-peer", 0) == 0;
    EXPECT_TRUE(ours_) << "no datagram from us reached libnice";
  }
  // Without a conflict each side keeps its role; a conflict is settled with a 487, after
  // which the pair checked above is the one both agreed on (libnice's "controlling-mode"
  // need not follow the outcome, so only the roles without a conflict are compared).
  if (c.oursControlling != c.niceControlling) {
    EXPECT_EQ(role == "controlling", c.oursControlling) << log;
    EXPECT_NE(role == "controlling", nice.controlling());
  }
  bool conflictSeen = log.find("Both parties are controll") != std::string::npos ||
                      log.find("Error response 487: Role Conflict!") != std::string::npos;
  if (c.oursControlling != c.niceControlling) {
    EXPECT_FALSE(conflictSeen) << log;
  } else {
    // Either side may meet the conflict first: libnice, when it switches its own role before
    // its first check reaches us, leaves nothing for us to see, only the roles now apart.
    bool settledByNice = (role == "controlling") != nice.controlling();
    EXPECT_TRUE(conflictSeen || settledByNice) << "ours " << role << ", libnice controlling "
                                                 << nice.controlling() << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, IceLibniceTest,
    ::testing::Values(Case{"ours_controlled_nice_regular", false, true, false},
                      Case{"ours_controlled_nice_aggressive", false, true, true},
                      Case{"ours_controlling", true, false, false},
                      Case{"ours_controlling_nice_aggressive", true, false, true},
                      Case{"both_controlling", true, true, false},
                      Case{"both_controlled", false, false, false}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
