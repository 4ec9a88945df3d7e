// What the impaired-call runner reads out of a party's packets: picture requests by every path
// and the Vevo feedback, from RTCP compounds and from the SEI of plain video packets.
#include <gtest/gtest.h>

#include <vector>

#include "kezfeedbackcount.h"

using kezimpair::Traffic;

namespace
{

using Bytes = std::vector<guint8>;

Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Vevo feedback records (an acknowledgement of frame 300 at 90000 for SSRC 1, the same as
// a negative one and an out-of-sync report; a fast picture update).
const Bytes kAck = {0x23, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01,
                    0x01, 0x2c, 0x00, 0x01, 0x00, 0x01, 0x5f, 0x90};
const Bytes kNack = {0x23, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01,
                     0x01, 0x2c, 0x00, 0x05, 0x00, 0x01, 0x5f, 0x90};
const Bytes kOutOfSync = {0x23, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,
                          0x01, 0x2c, 0x00, 0x02, 0x00, 0x01, 0x5f, 0x90};
const Bytes kFastUpdate = {0x23, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03};
const Bytes kProbe = {0x21, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04};

const Bytes kReceiverReport = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
const Bytes kPli = {0x81, 206, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes kFir = {0x84, 206,  0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00,
                    0x00, 0x00, 0x55, 0x66, 0x77, 0x88, 0x01, 0x00, 0x00, 0x00};

Bytes app(const char *name, const Bytes &data)
{
  const size_t words = 2 + data.size() / 4;
  Bytes out = {0x80, 204, guint8(words >> 8), guint8(words), 0x11, 0x22, 0x33, 0x44};
  out.insert(out.end(), name, name + 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A plain RTP packet around @payload.
Bytes rtp(const Bytes &payload)
{
  return cat({{0x80, 96, 0x12, 0x34, 0x00, 0x01, 0x5f, 0x90, 0xaa, 0xbb, 0xcc, 0xdd}, payload});
}

// A user-data SEI unit with @uuid and @message, with emulation prevention as an encoder
// writes it.
Bytes user_data_sei(const Bytes &uuid, const Bytes &message)
{
  Bytes rbsp = {5, guint8(uuid.size() + message.size())};
  rbsp.insert(rbsp.end(), uuid.begin(), uuid.end());
  rbsp.insert(rbsp.end(), message.begin(), message.end());
  rbsp.push_back(0x80);
  Bytes nal = {0x06};
  int zeros = 0;
  for (guint8 b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      nal.push_back(3);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return nal;
}

const Bytes kVevoUuid = {0x8a, 0xb2, 0xc3, 0x44, 0x85, 0x84, 0x2f, 0xfd,
                         0xa1, 0x12, 0x7a, 0xbc, 0x75, 0x10, 0x22, 0x87};

struct Case {
  const char *what;
  Bytes packet;
  bool rtcp; // else plain RTP
  Traffic want;
};

Traffic want(long pli, long fir, long app, long acks, long nacks, long oos, long fpu, long sei,
             long markings)
{
  Traffic t;
  t.pli = pli, t.fir = fir, t.app = app, t.acks = acks, t.nacks = nacks, t.out_of_sync = oos;
  t.fast_updates = fpu, t.sei_feedback = sei, t.markings = markings;
  return t;
}

TEST(TrafficCount, ReadsRequestsAndFeedbackOnEveryPath)
{
  const Case cases[] = {
      {"receiver report and a PLI", cat({kReceiverReport, kPli}), true,
       want(1, 0, 0, 0, 0, 0, 0, 0, 0)},
      {"FIR", cat({kReceiverReport, kFir}), true, want(0, 1, 0, 0, 0, 0, 0, 0, 0)},
      // Two APP packets in one compound are one datagram with APP.
      {"Vevo APP feedback",
       cat({kReceiverReport, app("Vevo", kOutOfSync), app("Vevo", kFastUpdate)}), true,
       want(0, 0, 1, 0, 0, 1, 1, 0, 0)},
      {"Vevo APP with records back to back",
       cat({kReceiverReport, app("Vevo", cat({kAck, kNack}))}), true,
       want(0, 0, 1, 1, 1, 0, 0, 0, 0)},
      {"a probe asks for no picture", cat({kReceiverReport, app("Vevo", kProbe)}), true,
       want(0, 0, 1, 0, 0, 0, 0, 0, 0)},
      {"another application's APP", cat({kReceiverReport, app("PSCP", kOutOfSync)}), true,
       want(0, 0, 0, 0, 0, 0, 0, 0, 0)},
      // A packet whose length runs past the datagram ends the walk.
      {"a PLI cut short", cat({kReceiverReport, Bytes(kPli.begin(), kPli.end() - 4)}), true,
       want(0, 0, 0, 0, 0, 0, 0, 0, 0)},
      // The records' zero runs carry emulation prevention bytes on the wire.
      {"SEI feedback", rtp(user_data_sei(kVevoUuid, cat({kAck, kAck, kOutOfSync, kFastUpdate}))),
       false, want(0, 0, 0, 2, 0, 1, 1, 1, 0)},
      {"SEI of another identifier", rtp(user_data_sei(Bytes(16, 0x42), kAck)), false,
       want(0, 0, 0, 0, 0, 0, 0, 0, 0)},
      {"marking repetition", rtp({0x06, 0x07, 0x01, 0x4c, 0x80}), false,
       want(0, 0, 0, 0, 0, 0, 0, 0, 1)},
      {"a slice", rtp({0x41, 0x9a, 0x07, 0x01, 0x80}), false, want(0, 0, 0, 0, 0, 0, 0, 0, 0)},
      {"SEI whose size runs past the packet", rtp({0x06, 0x05, 0x40, 0x8a, 0xb2}), false,
       want(0, 0, 0, 0, 0, 0, 0, 0, 0)},
  };
  for (const Case &c : cases) {
    Traffic got;
    if (c.rtcp)
      kezimpair::count_rtcp(c.packet.data(), c.packet.size(), got);
    else
      kezimpair::count_plain_rtp(c.packet.data(), c.packet.size(), got);
    EXPECT_EQ(c.want.to_line(), got.to_line()) << c.what;
  }
}

TEST(TrafficCount, WireTellsRtcpFromRtp)
{
  kezimpair::TrafficLog log;
  log.start(g_get_monotonic_time(), 0);
  const Bytes compound = cat({kReceiverReport, kPli});
  const Bytes media = rtp({0x41, 0x9a});
  log.wire(compound.data(), compound.size());
  log.wire(media.data(), media.size());
  log.wire(media.data(), media.size());
  log.plain(media.data(), media.size()); // what it carries, not another datagram
  Traffic all;
  for (const auto &[second, t] : log.seconds())
    all += t;
  EXPECT_EQ(2, all.rtp);
  EXPECT_EQ(1, all.rtcp);
  EXPECT_EQ(1, all.pli);
  EXPECT_EQ(3, all.datagrams());
  // Nothing counts once stopped.
  log.stop();
  log.wire(compound.data(), compound.size());
  Traffic after;
  for (const auto &[second, t] : log.seconds())
    after += t;
  EXPECT_EQ(3, after.datagrams());
}

} // namespace
