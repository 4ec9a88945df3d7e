/*
 * Checks best_source_address on text that is not a dotted IPv4 address, on loopback, and against
 * the source address the ip command reports for several destinations.
 */
#include "bestroute.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(BestSourceAddress, RefusesWhatIsNotADottedAddress)
{
  // Longer than any dotted address, to exercise the refusal of text by its length.
  const std::string too_long(64, '1');
  for (const char *bad : {"", "zuna.example", "1.2.3", "1.2.3.4.5", " 127.0.0.1", "127.0.0.1 ",
                          "999.1.1.1", "::1", too_long.c_str()}) {
    std::string error;
    EXPECT_EQ(netinfo::best_source_address(bad, &error), std::nullopt) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // An embedded NUL must not let the prefix pass.
  EXPECT_EQ(netinfo::best_source_address(std::string_view("127.0.0.1\0x", 11)), std::nullopt);
}

TEST(BestSourceAddress, LoopbackAnswersLoopback)
{
  EXPECT_EQ(netinfo::best_source_address("127.0.0.1"), "127.0.0.1");
}

// What "ip route get" names as source, or empty when it knows no route.
std::string route_source(const std::string &destination)
{
  // Error output is dropped, so a missing command or route leaves no " src " to find and gives the
  // empty string.
  std::string cmd = "ip -4 -o route get " + destination + " 2>/dev/null";
  FILE *pipe = popen(cmd.c_str(), "r");
  if (!pipe)
    return {};
  char line[512] = {};
  std::string out;
  while (fgets(line, sizeof line, pipe))
    out += line;
  pclose(pipe);
  auto pos = out.find(" src ");
  if (pos == std::string::npos)
    return {};
  // Steps over the five characters of " src ". When no blank follows the address, find gives npos
  // and substr simply runs to the end.
  pos += 5;
  return out.substr(pos, out.find(' ', pos) - pos);
}

TEST(BestSourceAddress, AgreesWithTheKernelRoutingTable)
{
  int compared = 0;
  for (const char *dest : {"127.0.0.1", "192.0.2.77", "198.51.100.1", "8.8.8.8"}) {
    std::string expected = route_source(dest);
    if (expected.empty())
      continue;
    EXPECT_EQ(netinfo::best_source_address(dest).value_or("<none>"), expected) << dest;
    compared++;
  }
  // Having compared nothing is reported as a skip, so a machine without the ip command does not
  // count as a pass.
  if (compared == 0)
    GTEST_SKIP() << "ip route get is not available";
}

} // namespace
