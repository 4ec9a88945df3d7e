// The sdp-roundtrip tool: exit codes and outputs on the samples, on its own output and on junk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>

#include "kez_testdata.h"

namespace fs = std::filesystem;

namespace
{

struct Result {
  int code;
  std::string out, err;
};

std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Tool : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const char *bin = getenv("KEZ_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = fs::path(bin) / "sdp-roundtrip";
    ASSERT_TRUE(fs::exists(tool_));
    dir_ = fs::temp_directory_path() / ("sdp-roundtrip-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result exec(const fs::path &file)
  {
    fs::path out = dir_ / "out", err = dir_ / "err";
    std::string cmd = "'" + tool_.string() + "' '" + file.string() + "' >'" + out.string() +
                      "' 2>'" + err.string() + "'";
    int status = system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  fs::path write(const std::string &name, const std::string &bytes)
  {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path tool_, dir_;
};

TEST_F(Tool, SamplesDecodeOrAreRefusedWithOneLine)
{
  int decoded = 0;
  for (const auto &e : fs::directory_iterator(kezTestdata("sdp"))) {
    if (e.path().extension() != ".sdp")
      continue;
    Result r = exec(e.path());
    if (r.code == 0) {
      decoded++;
      EXPECT_TRUE(r.err.empty()) << e.path();
      EXPECT_EQ(r.out.rfind("v=0\r\no=", 0), 0u) << e.path();
      // Its own output reads back to the same text.
      Result again = exec(write("again.sdp", r.out));
      EXPECT_EQ(again.code, 0);
      EXPECT_EQ(again.out, r.out) << e.path();
    } else {
      EXPECT_EQ(r.code, 2) << e.path();
      EXPECT_TRUE(r.out.empty()) << e.path();
      ASSERT_FALSE(r.err.empty());
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
  }
  EXPECT_EQ(decoded, 10);
}

TEST_F(Tool, RefusesWhatIsNoSdp)
{
  for (const std::string &junk :
       {std::string(), std::string("\0\0\0", 3), std::string("v=0\r\n"), std::string(70000, 'a')}) {
    Result r = exec(write("junk.sdp", junk));
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(exec(dir_ / "missing.sdp").code, 2);
  EXPECT_EQ(exec(dir_).code, 2);
  EXPECT_EQ(exec(write("big.sdp", std::string(2 << 20, 'x'))).code, 2);
}

TEST_F(Tool, NeverCrashesOnMutatedSamples)
{
  std::string base = kezReadTestdata("sdp/webrtc-jsep-bundle-lf.sdp");
  ASSERT_FALSE(base.empty());
  std::mt19937 rng(1234);
  for (int i = 0; i < 10; i++) {
    std::string m = base;
    for (int k = 0; k < 8; k++)
      m[rng() % m.size()] = static_cast<char>(rng() % 256);
    Result r = exec(write("mut.sdp", m));
    EXPECT_TRUE(r.code == 0 || r.code == 2) << "exit " << r.code;
  }
}

} // namespace
