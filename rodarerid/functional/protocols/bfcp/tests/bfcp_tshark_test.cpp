// tshark 4.0 reads a capture of what our machines send and receive over UDP and TCP, with a
// few messages of libre among them.
#include "bfcp_test_fixture.h"

#include <unistd.h>

#include "libre_side.h"
#include "pcap_writer.h"

namespace
{

using Bytes = std::vector<uint8_t>;

class TsharkBfcpTest : public BfcpTest
{
protected:
  void record(const std::vector<Sent> &sent, bool toServer)
  {
    for (const Sent &s : sent)
      add(s.bytes, toServer, s.bTcp);
  }
  void add(const Bytes &b, bool toServer, bool bTcp)
  {
    if (!bTcp) {
      pcap_.addUdp(toServer ? 40000 : 5070, toServer ? 5070 : 40000, b);
      standard_ += b.size() > 1 && b[1] <= 17;
      return;
    }
    uint32_t &seq = toServer ? seqUp_ : seqDown_;
    pcap_.addTcp(toServer ? 40001 : 5071, toServer ? 5071 : 40001, seq,
                 toServer ? seqDown_ : seqUp_, b);
    seq += uint32_t(b.size());
    standard_++;
  }
  PcapWriter pcap_;
  int standard_ = 0;
  uint32_t seqUp_ = 1000, seqDown_ = 5000;
};

TEST_F(TsharkBfcpTest, OurTrafficDecodesAsBfcp)
{
  int manager = 0;
  BFCP_FP_CALLBACKS cbs = callbacks();
  // UDP participant: Hello, FloorQuery, FloorRequest and the three acknowledgements.
  bfcp_fp_config(&manager, &cbs);
  bfcp_connect(&manager, 6000, 0, 9, 1, "127.0.0.1:5070", 5070, 3, 2, true);
  drain();
  record(takeSent(), true);
  BFCP_PACKET p;
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 9, 3, 1);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  record(takeSent(), true);
  bfcp_floor_request(6000, 2);
  drain();
  std::vector<Sent> req = takeSent();
  record(req, true);
  ASSERT_EQ(req.size(), 1u);
  bfcp_build_floor_request_status(&p, 9, req[0].msg.transId, 3, 2, 5, BFCP_GRANTED, 3);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  bfcp_build_floor_status(&p, 9, 2, 3, BFCP_REVOKED, 0x8004, 4);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  BFCPMSG m;
  BFCPMSG_build(&m, BFCP_ERROR, 9, 0x8005, 3, 0, 0, 0, 2, 0);
  BFCPMSG_encode(&p, &m);
  add(bytesOf(p), false, false);
  receive(FSMSPEC_bfcp_fp, 6000, p);
  record(takeSent(), true);

  // Server side: a Hello to a new participant, a grant and the floor status of a query.
  bfcp_fcs_add_remote_fp(6001, "127.0.0.1:40000", 9, 8, 2);
  advance(1000);
  record(takeSent(), false);
  bfcp_build_floor_request(&p, 9, 2, 8, 0x21);
  add(bytesOf(p), true, false);
  receive(FSMSPEC_bfcp_fcs, 6001, p);
  record(takeSent(), false);

  // TCP participant.
  connectAnswer() = ConnectAnswer::Cnf;
  bfcp_call_disconnect(6000);
  bfcp_fp_config(&manager, &cbs);
  bfcp_tcp_connect(12, 0, 9, 40001, 1, "127.0.0.1", 5071, 3, 2);
  drain();
  record(takeSent(), true);
  bfcp_build_simple(&p, BFCP_HELLO_ACK, 9, 3, 1);
  add(bytesOf(p), false, true);
  receive(FSMSPEC_bfcp_fp, int32_t(FSMSPEC_bfcp_fp), p);
  bfcp_floor_request(12, 2);
  drain();
  record(takeSent(), true);

  // And what libre writes.
  add(libre_floor_request_status(9, 7, 3, 0x55, BFCP_GRANTED, 2, 2), false, false);
  add(libre_error_with_details(9, 4, 3, 4, {0x0C, 0x0D, 0x0E}, 2), false, false);

  char path[] = "/tmp/bfcp-tshark-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(pcap_.write(path));
  std::string out = runTshark(path, "-d udp.port==5070,bfcp -d tcp.port==5071,bfcp -V");
  remove(path);
  ASSERT_NE(out.find("Binary Floor Control Protocol"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
  int shown = 0;
  for (size_t pos = 0; (pos = out.find("Binary Floor Control Protocol", pos)) != std::string::npos;
       pos++)
    shown++;
  EXPECT_EQ(shown, standard_);
  EXPECT_NE(out.find("Primitive: FloorRequestStatus (4)"), std::string::npos);
  EXPECT_NE(out.find("Primitive: HelloAck (12)"), std::string::npos);
  // tshark 4.0 knows primitives up to 17 only: the acknowledgements 91 to 93 stay data, with
  // our header (version 1, the primitive, no payload) as their first bytes.
  for (const char *ack : {"205b0000", "205c0000", "205d0000"})
    EXPECT_NE(out.find(std::string("Data: ") + ack), std::string::npos) << ack;
}

} // namespace
