#include "resolvconf.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <vector>

namespace
{

struct ParseCase {
  const char *name;
  std::string_view text;
  std::string domain;
  std::vector<std::string> search;
  std::vector<std::string> servers;
};

class ResolverConfigParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ResolverConfigParse, MatchesTheResolverRules)
{
  const ParseCase &c = GetParam();
  netinfo::ResolverConfig config = netinfo::parse_resolver_config(c.text);
  EXPECT_EQ(config.domain, c.domain);
  EXPECT_EQ(config.search, c.search);
  EXPECT_EQ(config.servers, c.servers);
}

const std::string kLongLabel(254, 'a');
const std::string kLongDomainText = "domain " + kLongLabel + "\nnameserver 10.0.0.1\n";
const std::string kMaxDomain(253, 'b');
const std::string kMaxDomainText = "search " + kMaxDomain + " x.example\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolverConfigParse,
    testing::Values(
        ParseCase{"Empty", "", "", {}, {}},
        ParseCase{"Typical",
                  "# generated\nsearch corp.example lab.example\nnameserver 10.0.0.53\n"
                  "nameserver 10.0.0.54\noptions ndots:2\n",
                  "corp.example",
                  {"corp.example", "lab.example"},
                  {"10.0.0.53", "10.0.0.54"}},
        ParseCase{
            "DomainLine", "domain  corp.example trailing\n", "corp.example", {"corp.example"}, {}},
        ParseCase{"LaterSearchReplacesDomain",
                  "domain a.example\nsearch b.example c.example\n",
                  "b.example",
                  {"b.example", "c.example"},
                  {}},
        ParseCase{"LaterDomainReplacesSearch",
                  "search b.example c.example\ndomain a.example\n",
                  "a.example",
                  {"a.example"},
                  {}},
        ParseCase{"AtMostThreeServers",
                  "nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\n"
                  "nameserver 4.4.4.4\n",
                  "",
                  {},
                  {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
        ParseCase{"BadServersSkippedNotCounted",
                  "nameserver 1.2.3\nnameserver dns.example\nnameserver\nnameserver 10.1.1.1\n"
                  "nameserver 300.1.1.1\nnameserver ::1\nnameserver fe80::1%eth0\n"
                  "nameserver fe80::1%\n",
                  "",
                  {},
                  {"10.1.1.1", "::1", "fe80::1%eth0"}},
        ParseCase{"CommentsBlanksTabsAndCrlf",
                  "; old\n\n#nameserver 9.9.9.9\nnameserver\t10.2.2.2\r\n  nameserver 10.3.3.3\n"
                  "nameserver10.4.4.4\nsearch\tx.example\t y.example\r\n",
                  "x.example",
                  {"x.example", "y.example"},
                  {"10.2.2.2"}},
        ParseCase{"NoFinalNewline", "nameserver 10.5.5.5", "", {}, {"10.5.5.5"}},
        ParseCase{"OverlongDomainSkipped", kLongDomainText.c_str(), "", {}, {"10.0.0.1"}},
        ParseCase{
            "LongestDomainKept", kMaxDomainText.c_str(), kMaxDomain, {kMaxDomain, "x.example"}, {}},
        ParseCase{"KeywordWithoutValueClearsDomain", "domain a.example\nsearch \n", "", {}, {}},
        ParseCase{"KeywordNeedsABlank",
                  "domain a.example\nsearch\nnameserver\n",
                  "a.example",
                  {"a.example"},
                  {}},
        ParseCase{
            "EmbeddedNulRefused", std::string_view("nameserver 10.0.0.1\0x\n", 22), "", {}, {}}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

class ResolverConfigFile : public testing::Test
{
protected:
  void SetUp() override
  {
    dir_ = std::filesystem::temp_directory_path() /
           ("netinfo-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ResolverConfigFile, ReadsAGivenPath)
{
  auto path = dir_ / "resolv.conf";
  std::ofstream(path) << "search lab.example\nnameserver 10.9.9.9\n";
  netinfo::ResolverConfig config;
  std::string error;
  ASSERT_TRUE(netinfo::read_resolver_config(path, &config, &error)) << error;
  EXPECT_EQ(config.servers, std::vector<std::string>{"10.9.9.9"});
  EXPECT_EQ(netinfo::dns_domain(path), "lab.example");
}

TEST_F(ResolverConfigFile, MissingFileIsAnEmptyConfiguration)
{
  netinfo::ResolverConfig config;
  config.servers.push_back("stale");
  std::string error;
  EXPECT_TRUE(netinfo::read_resolver_config(dir_ / "absent", &config, &error));
  EXPECT_TRUE(config.servers.empty());
  EXPECT_TRUE(config.domain.empty());
}

TEST_F(ResolverConfigFile, UnreadableAndOversizedFilesFail)
{
  netinfo::ResolverConfig config;
  std::string error;
  EXPECT_FALSE(netinfo::read_resolver_config(dir_, &config, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(netinfo::dns_domain(dir_).has_value());

  auto big = dir_ / "big.conf";
  {
    std::ofstream out(big);
    out << "nameserver 10.0.0.1\n";
    out << std::string(netinfo::kMaxResolverConfigSize, '#');
  }
  error.clear();
  EXPECT_FALSE(netinfo::read_resolver_config(big, &config, &error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
  EXPECT_TRUE(config.servers.empty());
}

// The C library's own reader of the system file is the reference.
TEST(ResolverConfigSystem, AgreesWithTheCLibraryResolver)
{
  if (std::getenv("LOCALDOMAIN") || std::getenv("RES_OPTIONS"))
    GTEST_SKIP() << "resolver environment overrides are set";
  netinfo::ResolverConfig ours;
  std::string error;
  ASSERT_TRUE(netinfo::read_resolver_config(netinfo::kResolverConfigPath, &ours, &error)) << error;

  struct __res_state state {
  };
  ASSERT_EQ(res_ninit(&state), 0);
  std::vector<std::string> ipv4;
  for (int i = 0; i < state.nscount; i++) {
    const sockaddr_in &sa = state.nsaddr_list[i];
    if (sa.sin_family != AF_INET)
      continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    ipv4.push_back(text);
  }
  std::vector<std::string> ours_ipv4;
  for (const auto &s : ours.servers) {
    if (s.find(':') == std::string::npos)
      ours_ipv4.push_back(s);
  }
  if (!ours.servers.empty()) {
    EXPECT_EQ(ours_ipv4, ipv4);
  }
  if (!ours.domain.empty()) {
    EXPECT_STREQ(state.dnsrch[0], ours.domain.c_str());
  }
  res_nclose(&state);
}

} // namespace
