// h224-decode on designed frames, and its refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

struct ToolRun {
  int status;
  std::string out;
};

ToolRun runTool(const std::vector<uint8_t> &bytes)
{
  char path[] = "/tmp/h224-decode-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  const char *pBin = getenv("KEZ_BIN_DIR");
  std::string cmd = std::string(pBin ? pBin : ".") + "/h224-decode " + path + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char line[256];
  while (fgets(line, sizeof line, p))
    out += line;
  int status = pclose(p);
  remove(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<uint8_t> frame(uint8_t client, std::vector<uint8_t> data)
{
  std::vector<uint8_t> f = {0x00, 0x71, 0x03, 0, 0, 0, 0, client, 0xC0};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(H224DecodeTool, PrintsTheFrame)
{
  const struct {
    std::vector<uint8_t> bytes;
    const char *out;
  } cases[] = {
      {frame(1, {0x01, 0xC0, 0x04}), "client=1 seg=0xC0 h281=1 action=0xC0 timeout-ms=200\n"},
      {frame(1, {0x03, 0x30}), "client=1 seg=0xC0 h281=3 action=0x30\n"},
      {frame(1, {0x07, 0x30}), "client=1 seg=0xC0 h281=7\n"},
      {frame(0, {0x01, 0x00, 0x03, 0x01, 0x82, 0x7F, 1, 2, 3, 4, 5}),
       "client=0 seg=0xC0 cme=1 resp=0 clients=1,2+,127\n"},
      {frame(0, {0x01, 0xFF}), "client=0 seg=0xC0 cme=1 resp=255 clients=\n"},
      {frame(0, {0x02, 0x00, 0x01, 0x1F}), "client=0 seg=0xC0 cme=2 resp=0 clients=1\n"},
  };
  for (const auto &c : cases) {
    ToolRun r = runTool(c.bytes);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(H224DecodeTool, RefusesMalformedFrames)
{
  EXPECT_EQ(runTool({0x00, 0x71}).status, 2);
  EXPECT_EQ(runTool(frame(1, {0x01, 0xC0})).status, 2);
  std::vector<uint8_t> bs = frame(1, {0x02, 0xC0});
  bs[8] = 0x80;
  EXPECT_EQ(runTool(bs).status, 2);
  EXPECT_EQ(runTool(std::vector<uint8_t>(275, 0)).status, 2);
}

} // namespace
