// The negotiation checks on offers that real phones made earlier (offers/, captured by the
// interop test from baresip and linphonec), so they hold without the phones installed.
#include <gtest/gtest.h>

#include "negotiation_checks.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

TEST(NegotiationOffers, KeptOffers)
{
  const char *source = getenv("KEZ_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest: KEZ_SOURCE_DIR is unset";
  std::filesystem::path dir = std::filesystem::path(source) / "tests/interop/negotiation/offers";
  int seen = 0;
  for (const char *name : {"baresip", "linphonec"}) {
    std::filesystem::path file = dir / (std::string(name) + ".sdp");
    std::ifstream in(file);
    ASSERT_TRUE(in) << file << " is missing";
    std::string sdp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    negotiation::check_offer(name, sdp);
    seen++;
  }
  EXPECT_EQ(seen, 2);
}

} // namespace
