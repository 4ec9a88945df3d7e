/*
 * Checks the FEC sender and receiver against each other and against the expected wire layout,
 * without a network. The Tx and Rx helpers wrap the two C states: media goes through Tx, which
 * returns the FEC packets that are due, and a chosen subset of the media plus the FEC packet is
 * fed to Rx. A rebuilt packet replaces the FEC bytes in the fed vector, so tests resize it to 12 +
 * recoveredLength before comparing. Sender tests inspect header fields by byte offset; receiver
 * tests vary losses, foreign packets, mask width and damage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fec_rfc5109.h"
#include "rtp_test_packet.h"

namespace
{

using Bytes = std::vector<uint8_t>;
const uint8_t kFecPt = 22;

Bytes rtp(uint16_t seq, uint32_t ssrc, size_t payload, uint8_t fill, bool marker = false,
          int csrcs = 0, int extWords = -1, uint8_t padding = 0)
{
  // The timestamp is derived from the sequence number, so packets of a group differ there and the
  // timestamp recovery is really exercised.
  return rtpTestPacket(seq, 90000u + seq * 3000u, ssrc, payload, uint8_t(fill * 31), marker, csrcs,
                       extWords, padding);
}

struct Tx {
  FecRfc5109Tx tx;
  explicit Tx(uint16_t group = 4)
  {
    FecRfc5109Tx_reset(&tx, kFecPt);
    FecRfc5109Tx_start(&tx, group);
  }
  // Returns the FEC packets due after this media packet.
  std::vector<Bytes> send(const Bytes &p, bool close = false)
  {
    // Shared by all Tx objects and overwritten by the next call, so the bytes are copied into
    // vectors before returning. A result of -1 gives an empty list, just as 0 does.
    static FecRfc5109Out out[2];
    int n = FecRfc5109Tx_protect(&tx, p.data(), p.size(), close, out);
    std::vector<Bytes> fec;
    for (int i = 0; i < n; i++)
      fec.emplace_back(out[i].data, out[i].data + out[i].length);
    return fec;
  }
};

struct Rx {
  FecRfc5109Rx rx{};
  Rx()
  {
    FecRfc5109Rx_reset(&rx, kFecPt);
    FecRfc5109Rx_enable(&rx);
  }
  // Disabling frees the packets still in the history, so a test may end with some left.
  ~Rx() { FecRfc5109Rx_disable(&rx); }
  FecRxResult feed(Bytes &p) { return FecRfc5109Rx_receive(&rx, p.data(), p.size()); }
};

uint16_t rd16(const Bytes &b, size_t at)
{
  return uint16_t(b[at] << 8 | b[at + 1]);
}

TEST(FecTx, GroupOfFourBuildsOneFecPacket)
{
  Tx tx;
  std::vector<Bytes> media;
  const size_t sizes[] = {100, 37, 180, 5};
  std::vector<Bytes> fec;
  for (int i = 0; i < 4; i++) {
    media.push_back(rtp(uint16_t(10 + i), 0xABCD, sizes[i], uint8_t(i), i == 2));
    fec = tx.send(media.back());
    EXPECT_EQ(fec.size(), i == 3 ? 1u : 0u);
  }
  const Bytes &f = fec[0];
  // 26 header bytes plus the longest of the four payloads; the shorter ones do not shrink the
  // packet.
  ASSERT_EQ(f.size(), 26u + 180);
  EXPECT_EQ(f[0], 0x80);
  EXPECT_EQ(f[1], kFecPt);
  EXPECT_EQ(rd16(f, 2), 0); // first FEC sequence number
  // Timestamp and SSRC are taken from the packet that completed the group.
  EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 12),
            Bytes(media[3].begin() + 4, media[3].begin() + 12));
  EXPECT_EQ(rd16(f, 14), 10);  // SN base
  EXPECT_EQ(rd16(f, 22), 180); // protection length
  // Four consecutive packets from the base set the top four mask bits.
  EXPECT_EQ(f[24], 0xF0);
  EXPECT_EQ(f[25], 0x00);
  // The four equal payload types cancel out, and one marker among four packets survives the XOR.
  EXPECT_EQ(f[13], 0x80); // marker bit of packet 12 in the M/PT recovery
  // The XOR is 240, more than any of the four lengths, so this field says nothing about size until
  // the present packets are XORed out.
  EXPECT_EQ(rd16(f, 20), 100 ^ 37 ^ 180 ^ 5);
  Bytes parity(180, 0);
  for (auto &m : media)
    for (size_t k = 12; k < m.size(); k++)
      parity[k - 12] ^= m[k];
  EXPECT_EQ(Bytes(f.begin() + 26, f.end()), parity);
}

TEST(FecTx, GroupsCloseOnSizeOnRequestAndOutsideTheMask)
{
  // In the third case packet 40 lies 39 beyond base 1, so the group of 1 and 2 is sent when it
  // arrives and 40 opens the next one. An empty close list means no packet asks for closing.
  struct Case {
    const char *name;
    std::vector<uint16_t> seqs;
    std::vector<bool> close;
    std::vector<size_t> fecAfter; // FEC packets due after each media packet
  } cases[] = {
      {"every fourth", {1, 2, 3, 4, 5, 6, 7, 8}, {}, {0, 0, 0, 1, 0, 0, 0, 1}},
      {"super-P marker closes three", {1, 2, 3, 4}, {false, false, true, false}, {0, 0, 1, 0}},
      {"beyond 16 closes early", {1, 2, 40, 41, 42}, {}, {0, 0, 1, 0, 0}},
      {"duplicate closes early", {1, 2, 2}, {}, {0, 0, 1}},
  };
  for (auto &c : cases) {
    Tx tx;
    for (size_t i = 0; i < c.seqs.size(); i++) {
      bool close = i < c.close.size() && c.close[i];
      EXPECT_EQ(tx.send(rtp(c.seqs[i], 5, 20, 1), close).size(), c.fecAfter[i])
          << c.name << " packet " << i;
    }
  }
}

TEST(FecTx, FecSequenceCountsPerStreamAndRefusesOversize)
{
  Tx tx;
  std::vector<uint16_t> fecSeqs;
  for (uint16_t s = 1; s <= 8; s++)
    for (auto &f : tx.send(rtp(s, 5, 20, 1)))
      fecSeqs.push_back(rd16(f, 2));
  EXPECT_EQ(fecSeqs, (std::vector<uint16_t>{0, 1}));

  FecRfc5109Out out[2];
  // The limit is 1728 - 26 = 1702 protected bytes; this packet has 1703.
  Bytes big = rtp(9, 5, FEC_MAX_PROTECTED_LENGTH + 1, 0);
  EXPECT_EQ(FecRfc5109Tx_protect(&tx.tx, big.data(), big.size(), false, out), -1);
  // Sequence number 9 can be used again because the refused packet was not added to a group.
  // Closing at once gives a group of one that fills the buffer exactly.
  Bytes fits = rtp(9, 5, FEC_MAX_PROTECTED_LENGTH, 0);
  EXPECT_EQ(FecRfc5109Tx_protect(&tx.tx, fits.data(), fits.size(), true, out), 1);
  EXPECT_EQ(out[0].length, FEC_BUFFER_SIZE);
  // Long enough for an RTP header, but the top two bits say version 1.
  Bytes notRtp = {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(FecRfc5109Tx_protect(&tx.tx, notRtp.data(), notRtp.size(), false, out), -1);
}

// Each packet of a group lost in turn, with CSRCs, an extension, padding, a marker and
// another payload type among them: the rebuilt packet is byte-exact.
TEST(FecRx, SingleLossRebuiltExactly)
{
  // The sequence numbers run 65534, 65535, 0, 1, so the group also crosses the 16-bit wrap.
  std::vector<Bytes> media = {
      rtp(65534, 0x77, 90, 1),
      rtp(65535, 0x77, 13, 2, true, 2, 1),
      rtp(0, 0x77, 200, 3, false, 0, 0, 7),
      rtp(1, 0x77, 1, 4, true, 15, 3),
  };
  media[2][1] = 0x7F; // payload type 127, marker clear
  for (size_t lost = 0; lost < media.size(); lost++) {
    Tx tx;
    Rx rx;
    Bytes fec;
    for (size_t i = 0; i < media.size(); i++) {
      auto f = tx.send(media[i]);
      if (i != lost) {
        Bytes copy = media[i];
        EXPECT_EQ(rx.feed(copy), FEC_RX_PASS);
      }
      if (!f.empty())
        fec = f[0];
    }
    ASSERT_FALSE(fec.empty());
    ASSERT_EQ(rx.feed(fec), FEC_RX_RECOVERED) << lost;
    fec.resize(12 + rx.rx.recoveredLength);
    EXPECT_EQ(fec, media[lost]) << lost;
    // The three packets used for the rebuild are released from the history.
    EXPECT_EQ(rx.rx.filledSlots, 0);
  }
}

TEST(FecRx, TwoLossesOrNoneRebuildNothing)
{
  struct Case {
    const char *name;
    std::vector<int> lost;
  } cases[] = {{"two lost", {1, 2}}, {"none lost", {}}};
  for (auto &c : cases) {
    Tx tx;
    Rx rx;
    Bytes fec;
    for (int i = 0; i < 4; i++) {
      Bytes m = rtp(uint16_t(100 + i), 9, 50, uint8_t(i));
      auto f = tx.send(m);
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
        rx.feed(m);
      if (!f.empty())
        fec = f[0];
    }
    // Same SSRC but 400 beyond the base, so it belongs to no protected position and must survive
    // the release of the group.
    Bytes unrelated = rtp(500, 9, 10, 0);
    rx.feed(unrelated);
    EXPECT_EQ(rx.feed(fec), FEC_RX_DROP) << c.name;
    EXPECT_EQ(rx.rx.filledSlots, 1) << c.name; // only the unrelated packet is kept
  }
}

TEST(FecRx, OnlyPacketsOfTheGroupCount)
{
  Tx tx;
  Rx rx;
  Bytes fec;
  std::vector<Bytes> media;
  for (int i = 0; i < 4; i++) {
    media.push_back(rtp(uint16_t(10 + i), 0xA, 30, uint8_t(i)));
    auto f = tx.send(media.back());
    if (!f.empty())
      fec = f[0];
  }
  // Packet 13 is lost; same sequence number from another SSRC, and one 40 beyond the base.
  for (int i = 0; i < 3; i++)
    rx.feed(media[i]);
  Bytes otherSsrc = rtp(13, 0xB, 30, 9);
  // Offset 50 - 10 = 40 is outside the 16-bit mask, so the packet must not count as present.
  Bytes farAhead = rtp(50, 0xA, 30, 9);
  rx.feed(otherSsrc);
  rx.feed(farAhead);
  ASSERT_EQ(rx.feed(fec), FEC_RX_RECOVERED);
  fec.resize(12 + rx.rx.recoveredLength);
  EXPECT_EQ(fec, media[3]);
}

TEST(FecRx, InterleavedStreamsEachRecover)
{
  Tx tx;
  Rx rx;
  std::vector<Bytes> fecs;
  std::vector<Bytes> lostPackets;
  for (int i = 0; i < 4; i++) {
    for (uint32_t ssrc : {1u, 2u}) {
      Bytes m = rtp(uint16_t(ssrc * 1000 + i), ssrc, 20 + i, uint8_t(ssrc + i));
      for (auto &f : tx.send(m))
        fecs.push_back(f);
      // Stream 1 loses its packet 1 and stream 2 its packet 2. Stream 1 also completes its group
      // first, so both lists end up in the same order.
      if (i == int(ssrc))
        lostPackets.push_back(m);
      else
        rx.feed(m);
    }
  }
  ASSERT_EQ(fecs.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    ASSERT_EQ(rx.feed(fecs[k]), FEC_RX_RECOVERED);
    fecs[k].resize(12 + rx.rx.recoveredLength);
    EXPECT_EQ(fecs[k], lostPackets[k]);
  }
}

// Standard peers switch to the 48-bit mask (L set, 4 more header bytes) for wide groups.
TEST(FecRx, LongMaskIsHonoured)
{
  Tx tx;
  Rx rx;
  Bytes fec;
  std::vector<Bytes> media;
  for (int i = 0; i < 3; i++) {
    media.push_back(rtp(uint16_t(7 + i), 6, 25 + 10 * i, uint8_t(i)));
    auto f = tx.send(media.back(), i == 2);
    if (!f.empty())
      fec = f[0];
  }
  // Turns the sender's short-mask packet into a long-mask one: L is set in the first FEC header
  // byte, and four zero bytes extend the mask after its first two. The protected positions stay 7,
  // 8 and 9, as the mask is read from the top.
  fec[12] |= 0x40;
  fec.insert(fec.begin() + 26, {0, 0, 0, 0});
  rx.feed(media[0]);
  rx.feed(media[2]);
  ASSERT_EQ(rx.feed(fec), FEC_RX_RECOVERED);
  fec.resize(12 + rx.rx.recoveredLength);
  EXPECT_EQ(fec, media[1]);
}

TEST(FecRx, HistoryRingReusesFirstSlot)
{
  Rx rx;
  // One packet more than there are slots: number 100 replaces number 0 in slot 0, and slot 1 still
  // holds number 1.
  for (int i = 0; i < 101; i++) {
    Bytes m = rtp(uint16_t(i), 3, 10, uint8_t(i));
    rx.feed(m);
  }
  EXPECT_EQ(rx.rx.filledSlots, FEC_HISTORY_SLOTS);
  EXPECT_EQ(rx.rx.lastSlot, 0);
  EXPECT_EQ(rx.rx.history[0].seq, 100);
  EXPECT_EQ(rx.rx.history[1].seq, 1);
}

TEST(FecRx, MalformedFecPacketsAreDropped)
{
  Tx tx;
  Bytes fec;
  std::vector<Bytes> media;
  for (int i = 0; i < 4; i++) {
    media.push_back(rtp(uint16_t(i), 4, 60, uint8_t(i)));
    auto f = tx.send(media.back());
    if (!f.empty())
      fec = f[0];
  }
  // Applies one edit to a copy of the good FEC packet, so the cases do not affect each other.
  auto with = [&](auto edit) {
    Bytes b = fec;
    edit(b);
    return b;
  };
  struct Case {
    const char *name;
    Bytes packet;
  } cases[] = {
      {"25 bytes", Bytes(fec.begin(), fec.begin() + 25)},
      {"header only, no payload", Bytes(fec.begin(), fec.begin() + 26)},
      {"length recovery beyond buffer", with([](Bytes &b) { b[20] ^= 0x40; })},
      {"protection length beyond buffer", with([](Bytes &b) { b[22] = 0xFF; })},
      {"empty mask", with([](Bytes &b) { b[24] = b[25] = 0; })},
      {"long mask without its header", Bytes(fec.begin(), fec.begin() + 28)},
  };
  // The last case needs the long-mask bit as well: its 28 bytes would hold the short header, but
  // the long one takes 30.
  cases[5].packet[12] |= 0x40;
  for (auto &c : cases) {
    Rx rx;
    // Packet 3 is withheld, so the undamaged FEC packet would lead to a recovery and the drop is
    // due to the damage.
    for (int i = 0; i < 3; i++)
      rx.feed(media[i]);
    Bytes p = c.packet;
    EXPECT_EQ(FecRfc5109Rx_receive(&rx.rx, p.data(), p.size()), FEC_RX_DROP) << c.name;
  }
}

TEST(FecRx, DisabledPassesEverything)
{
  FecRfc5109Rx rx{};
  FecRfc5109Rx_reset(&rx, kFecPt);
  // Has the FEC payload type but just an RTP header; an enabled receiver would drop it. After
  // reset alone the receiver is still disabled, so it passes and nothing is stored.
  Bytes fec = {0x80, kFecPt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(FecRfc5109Rx_receive(&rx, fec.data(), fec.size()), FEC_RX_PASS);
  EXPECT_EQ(rx.filledSlots, 0);
}

} // namespace
