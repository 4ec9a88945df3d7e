// bfcp-decode prints one line per message and refuses what it cannot decode with exit 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bfcpmsg.h"

namespace
{

struct ToolRun {
  int status;
  std::string out;
};

ToolRun runTool(const std::vector<uint8_t> &bytes)
{
  char path[] = "/tmp/bfcp-decode-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  const char *pBin = getenv("KEZ_BIN_DIR");
  std::string cmd = std::string(pBin ? pBin : ".") + "/bfcp-decode " + path + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char line[256];
  while (fgets(line, sizeof line, p))
    out += line;
  int status = pclose(p);
  remove(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<uint8_t> bytesOf(const BFCP_PACKET &p)
{
  return std::vector<uint8_t>(p.data, p.data + p.length);
}

TEST(BfcpDecodeTool, PrintsEveryMessage)
{
  BFCP_PACKET a, b;
  bfcp_build_floor_status(&a, 7, 2, 3, BFCP_GRANTED, 0x8002, 6);
  bfcp_build_simple(&b, BFCP_HELLO_ACK, 7, 3, 9);
  std::vector<uint8_t> both = bytesOf(a);
  std::vector<uint8_t> tail = bytesOf(b);
  both.insert(both.end(), tail.begin(), tail.end());
  ToolRun r = runTool(both);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "prim=8 conf=7 trans=32770 user=3 floors=2,2 freq=5 status=3 err=0\n"
                   "prim=12 conf=7 trans=9 user=3 floors=0 freq=0 status=0 err=0\n");
}

TEST(BfcpDecodeTool, RefusesMalformedInput)
{
  EXPECT_EQ(runTool({0x20, 1, 0}).status, 2);
  EXPECT_EQ(runTool(std::vector<uint8_t>(5000, 0x20)).status, 2);
}

} // namespace
