// RTP packets carrying the frames of two services talking decode as RTP in tshark (Debian 12's
// tshark has no H.224 dissector; the frames themselves are checked against the vectors of the
// unit tests).
#include "h224_test_util.h"

#include <unistd.h>

#include "pcap_writer.h"

namespace
{

struct Side {
  FeccService *s = nullptr;
  std::deque<Bytes> sent;
};

void onSend(const uint8_t *p, uint32_t n, void *pUser)
{
  static_cast<Side *>(pUser)->sent.emplace_back(p, p + n);
}

void onCaps(int, int, int, void *) {}

class H224TsharkTest : public H224TestBase
{
};

TEST_F(H224TsharkTest, RtpCarryingH224DecodesAsRtp)
{
  Side a, b;
  a.s = ruxfecc_new(context_, onSend, onCaps, nullptr, &a);
  b.s = ruxfecc_new(context_, onSend, onCaps, nullptr, &b);
  ruxfecc_start_service(a.s);
  ruxfecc_start_service(b.s);
  ruxfecc_start_action(a.s, 1, 1, 0, 0, 0, 0);
  H224Stack::h224_advanceClock(100);
  ruxfecc_stop_action(a.s);
  Bytes capsCommand = {0x00, 0x71, 0x03, 0, 0, 0, 0, 0x00, 0xC0, 0x02, 0xFF, 0x01};
  ruxfecc_receive_buffer(b.s, capsCommand.data(), uint32_t(capsCommand.size()));

  PcapWriter pcap;
  uint16_t seq[2] = {100, 900};
  uint32_t ts = 0;
  int frames = 0;
  for (int i = 0; i < 2; i++) {
    Side &from = i == 0 ? a : b;
    for (const Bytes &f : from.sent) {
      // RTP version 2, dynamic payload type 107, one SSRC per side.
      Bytes rtp = {0x80,
                   107,
                   uint8_t(seq[i] >> 8),
                   uint8_t(seq[i]),
                   uint8_t(ts >> 24),
                   uint8_t(ts >> 16),
                   uint8_t(ts >> 8),
                   uint8_t(ts),
                   0x11,
                   0x22,
                   0x33,
                   uint8_t(0x40 + i)};
      rtp.insert(rtp.end(), f.begin(), f.end());
      pcap.addUdp(i == 0 ? 30000 : 30002, i == 0 ? 30002 : 30000, rtp);
      seq[i]++;
      ts += 900;
      frames++;
    }
  }
  ASSERT_GE(frames, 6);
  char path[] = "/tmp/h224-tshark-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(pcap.write(path));
  std::string out =
      runTshark(path, "-d udp.port==30000,rtp -d udp.port==30002,rtp -T fields -e rtp.version "
                      "-e rtp.p_type -e rtp.seq -e _ws.malformed -e _ws.expert.severity");
  remove(path);
  int lines = 0;
  size_t pos = 0;
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = out.substr(pos, nl - pos);
    lines++;
    EXPECT_EQ(line.rfind("2\t107\t", 0), 0u) << line;
    // The fourth field is the malformed-packet marker, empty when the packet decoded.
    size_t t3 = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
    ASSERT_NE(t3, std::string::npos) << line;
    EXPECT_TRUE(t3 + 1 >= line.size() || line[t3 + 1] == '\t') << line;
  }
  EXPECT_EQ(lines, frames) << out;
  ruxfecc_stop_service(a.s);
  ruxfecc_stop_service(b.s);
  ruxfecc_free(&a.s);
  ruxfecc_free(&b.s);
}

} // namespace
