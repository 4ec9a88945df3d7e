// H.224 frames, CME messages and H.281 requests and capabilities against vectors written from
// ITU-T H.224, H.281 and RFC 4573.
#include "h224_test_util.h"

using namespace H224Stack;

namespace
{

// Joins both header writers and appends the data as it is. The management code and response matter
// for client 0, whose header is two octets longer; for client 1 they leave no trace in the frame.
Bytes writeFrame(uint8_t client, uint8_t cmeCode, uint8_t cmeResp, const Bytes &data)
{
  uint8_t buf[300];
  Q922Header q;
  size_t n = q.write(buf);
  H224Header h;
  h.client.octets[0] = client;
  h.cmeCode = cmeCode;
  h.cmeResp = cmeResp;
  n += h.write(buf + n);
  Bytes f(buf, buf + n);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(H224Frames, WritersMakeTheDesignedFrames)
{
  H281Message start;
  start.request = H281Message::kStart;
  // The timeout keeps its default of 800 ms, which is written as a zero octet.
  start.pan = start.right = true;
  uint8_t body[4];
  size_t n = start.write(body);
  EXPECT_EQ(writeFrame(1, 0, 0, Bytes(body, body + n)),
            (Bytes{0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0xC0, 0x00}));
  EXPECT_EQ(writeFrame(0, 1, 0, {0x01, 0x01}),
            (Bytes{0x00, 0x71, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x00, 0x01, 0x01}));
  H224Header h;
  // Four address octets, the client and the segment flags make six. Client 0 adds two, and the
  // non-standard id 0x7F adds five of its own, making 11.
  EXPECT_EQ(h.headerLength(), 8u); // client 0: with the two CME octets
  h.client.octets[0] = 1;
  EXPECT_EQ(h.headerLength(), 6u);
  h.client.octets[0] = 0x7F;
  EXPECT_EQ(h.headerLength(), 11u);
}

TEST(H224Frames, Q922Reading)
{
  // The link number's low bits are the high half of the second octet: 7 (0x71) and 6 (0x61) are
  // accepted, 5 (0x51) is not. The others fail on length, on upper address bits (0x04), on a clear
  // end bit (0x70) or on a control octet other than 0x03.
  const struct {
    Bytes bytes;
    bool valid;
  } cases[] = {
      {{0x00, 0x71, 0x03}, true},  {{0x03, 0x61, 0x03}, true},  {{0x00, 0x71}, false},
      {{0x04, 0x71, 0x03}, false}, {{0x00, 0x70, 0x03}, false}, {{0x00, 0x51, 0x03}, false},
      {{0x00, 0x71, 0x13}, false},
  };
  for (const auto &c : cases) {
    Q922Header q;
    EXPECT_EQ(q.read(c.bytes.data(), c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(H224Frames, H224HeaderReading)
{
  // Each row starts with four address octets, then the client id and the segment flags, 0xC0 when
  // both are set. Id 0x7E takes one more octet before the flags and 0x7F five. For client 0 the
  // reader also checks that the management message is complete, so a list with fewer entries than
  // its count is refused.
  const struct {
    const char *name;
    Bytes afterQ922; // from the destination octet
    bool valid;
  } cases[] = {
      {"FECC start", {0, 0, 0, 0, 0x01, 0xC0, 0x01, 0xC0, 0x00}, true},
      {"five bytes", {0, 0, 0, 0, 0x01}, false},
      {"no client data", {0, 0, 0, 0, 0x01, 0xC0}, false},
      {"BS missing", {0, 0, 0, 0, 0x01, 0x80, 0x02, 0xC0}, false},
      {"ES missing", {0, 0, 0, 0, 0x01, 0x40, 0x02, 0xC0}, false},
      {"extended id short", {0, 0, 0, 0, 0x7E, 0xC0}, false},
      {"extended id", {0, 0, 0, 0, 0x7E, 0x05, 0xC0, 0x01}, true},
      {"non-standard id short", {0, 0, 0, 0, 0x7F, 1, 2, 3, 4, 0xC0}, false},
      {"CME one octet", {0, 0, 0, 0, 0x00, 0xC0, 0x01}, false},
      {"CME null", {0, 0, 0, 0, 0x00, 0xC0, 0x00, 0x00}, true},
      {"client list command", {0, 0, 0, 0, 0x00, 0xC0, 0x01, 0xFF}, true},
      {"client list without count", {0, 0, 0, 0, 0x00, 0xC0, 0x01, 0x00}, false},
      {"client list short of entries", {0, 0, 0, 0, 0x00, 0xC0, 0x01, 0x00, 0x02, 0x01}, false},
      {"client list, non-standard entry",
       {0, 0, 0, 0, 0x00, 0xC0, 0x01, 0x00, 0x02, 0x7F, 1, 2, 3, 4, 5, 0x81},
       true},
      {"client list, non-standard entry cut",
       {0, 0, 0, 0, 0x00, 0xC0, 0x01, 0x00, 0x01, 0x7F, 1, 2, 3, 4},
       false},
      {"extra caps message", {0, 0, 0, 0, 0x00, 0xC0, 0x02, 0x00, 0x01, 0x1F}, true},
      {"extra caps message without caps", {0, 0, 0, 0, 0x00, 0xC0, 0x02, 0x00, 0x01}, false},
      {"extra caps command", {0, 0, 0, 0, 0x00, 0xC0, 0x02, 0xFF, 0x01}, true},
      {"extra caps command without entry", {0, 0, 0, 0, 0x00, 0xC0, 0x02, 0xFF}, false},
      {"unknown CME code", {0, 0, 0, 0, 0x00, 0xC0, 0x03, 0x00}, false},
  };
  for (const auto &c : cases) {
    H224Header h;
    EXPECT_EQ(h.read(c.afterQ922.data(), c.afterQ922.size()), c.valid) << c.name;
  }
  // Addresses, client and flags, then 261 octets of data. Passing one octet less to the same
  // reader gives the largest valid size.
  Bytes big(4 + 1 + 1 + 261, 0);
  big[4] = 0x01;
  big[5] = 0xC0;
  H224Header h;
  EXPECT_FALSE(h.read(big.data(), big.size())) << "261 octets of client data";
  EXPECT_TRUE(h.read(big.data(), big.size() - 1)) << "260 octets of client data";
}

TEST(H224Frames, NonStandardListEntryTakesSixOctets)
{
  // The leading 0x02 is the list's count, so reading starts at offset 1. Each read returns the
  // octets it used, which is how the next entry is found: 0x7F with its five octets takes six.
  Bytes body = {0x02, 0x7F, 1, 2, 3, 4, 5, 0x81};
  H224ClientId a, b;
  size_t n = a.read(body.data() + 1, body.size() - 1);
  ASSERT_EQ(n, 6u);
  ASSERT_EQ(b.read(body.data() + 1 + n, body.size() - 1 - n), 1u);
  EXPECT_EQ(b.octets[0], 0x81);
  EXPECT_TRUE(b.hasExtraCaps());
  H224ClientId fecc;
  fecc.octets[0] = 1;
  // The comparison ignores the 0x80 bit, so 0x81 and 0x01 are the same client, although the stored
  // octet keeps the bit.
  EXPECT_TRUE(b.sameClient(fecc));
  EXPECT_FALSE(a.sameClient(fecc));
  EXPECT_EQ(a.name(), "NonStandard 0x1 0x2 0x3 0x4 0x5 ");
  EXPECT_EQ(b.name(), "FECC (extra caps)");
}

TEST(H224Frames, H281RequestReading)
{
  // A start needs exactly three octets, continue and stop exactly two. The low half of the third
  // octet is the timeout in steps of 50 ms, with 0 standing for 16 steps: 4 gives 200 ms and 0
  // gives 800. Its high half is ignored, as 0xF4 shows.
  const struct {
    Bytes bytes;
    bool valid;
    uint32_t timeoutMs;
  } cases[] = {
      {{0x01, 0xC0, 0x00}, true, 800}, {{0x01, 0xC0, 0x04}, true, 200},
      {{0x01, 0xC0, 0xF4}, true, 200}, {{0x01, 0xC0}, false, 0},
      {{0x02, 0xC0}, true, 800},       {{0x02, 0xC0, 0x00}, false, 0},
      {{0x03, 0xC0}, true, 800},       {{0x04, 0x23}, true, 800},
      {{0x08, 0x00}, false, 0},        {{}, false, 0},
  };
  for (const auto &c : cases) {
    H281Message m;
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    ASSERT_EQ(m.read(c.bytes.data(), c.bytes.size()), c.valid);
    // Requests above 3 carry no motion timeout, so only validity is compared for them.
    if (c.valid && m.request <= 3) {
      EXPECT_EQ(m.timeoutMs, c.timeoutMs);
    }
  }
  H281Message m;
  // The second octet holds the source in its high half and the mode in its low half.
  Bytes sel = {0x04, 0x23};
  ASSERT_TRUE(m.read(sel.data(), sel.size()));
  EXPECT_EQ(m.source, 2);
  EXPECT_EQ(m.mode, 3);
  // 0x30 is tilt, 0x20, with up, 0x10. A clear direction bit would mean the opposite way.
  Bytes tilt = {0x01, 0x30, 0x00};
  ASSERT_TRUE(m.read(tilt.data(), tilt.size()));
  EXPECT_TRUE(m.tilt && m.up && !m.pan && !m.zoom);
  EXPECT_EQ(m.actionText(), "tilt-up ");
}

TEST(H224Frames, H281WritingRoundTrips)
{
  H281Message m;
  m.request = H281Message::kStart;
  // Zoom without its direction bit gives 0x08, and focus in adds 0x02 + 0x01, so the octet is
  // 0x0B. The timeout 200 / 50 is written as 4.
  m.zoom = true;
  m.focus = m.focusIn = true;
  m.timeoutMs = 200;
  uint8_t out[4];
  ASSERT_EQ(m.write(out), 3u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x01, 0x0B, 0x04}));
  // The motion flags are still set from above but must not reach a preset request, whose second
  // octet is just the number 9 in the high half.
  m.request = H281Message::kStorePreset;
  m.source = 9;
  ASSERT_EQ(m.write(out), 2u);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x06, 0x90}));
}

TEST(H224Frames, H281Capabilities)
{
  H281Caps c;
  // Bit 0x10 is the broadcast flag and the low half is the number of presets, so one octet is a
  // complete message without sources.
  Bytes own = {0x1F};
  ASSERT_TRUE(c.read(own.data(), own.size()));
  EXPECT_TRUE(c.broadcast);
  EXPECT_EQ(c.presets, 15);
  EXPECT_TRUE(c.sources.empty());

  // 0x74 is source 7 with the motion flag 0x04; its name runs to the zero and 0xE0 is pan, tilt
  // and zoom. 0x13 is source 1, which has no name, so its abilities follow at once: 0xB0 is pan,
  // zoom and focus.
  Bytes named = {0x05, 0x74, 'c', 'a', 'm', 0x00, 0xE0, 0x13, 0xB0};
  ASSERT_TRUE(c.read(named.data(), named.size()));
  ASSERT_EQ(c.sources.size(), 2u);
  EXPECT_EQ(c.sources[0].number, 7);
  EXPECT_EQ(c.sources[0].name, "cam");
  EXPECT_TRUE(c.sources[0].motion && !c.sources[0].normalRes);
  EXPECT_TRUE(c.sources[0].pan && c.sources[0].tilt && c.sources[0].zoom);
  EXPECT_EQ(c.sources[1].number, 1);
  EXPECT_TRUE(c.sources[1].pan && !c.sources[1].tilt && c.sources[1].zoom && c.sources[1].focus);

  // Sixteen characters are the longest name accepted, not counting the closing zero; one more is
  // refused below.
  Bytes name16 = {0x00, 0x70};
  name16.insert(name16.end(), 16, 'x');
  name16.push_back(0);
  name16.push_back(0x80);
  EXPECT_TRUE(c.read(name16.data(), name16.size()));
  Bytes name17 = {0x00, 0x70};
  name17.insert(name17.end(), 17, 'x');
  name17.push_back(0);
  name17.push_back(0x80);
  EXPECT_FALSE(c.read(name17.data(), name17.size()));
  Bytes unterminated = {0x00, 0x70, 'a', 'b'};
  EXPECT_FALSE(c.read(unterminated.data(), unterminated.size()));
  // A source octet without the abilities octet that must follow it.
  Bytes lone = {0x00, 0x10};
  EXPECT_FALSE(c.read(lone.data(), lone.size()));
  EXPECT_FALSE(c.read(nullptr, 0));

  H281Caps w;
  w.broadcast = true;
  w.presets = 15;
  uint8_t out[32];
  EXPECT_EQ(w.write(out, sizeof out), 1u);
  EXPECT_EQ(out[0], 0x1F);
}

class H224Dump : public H224TestBase
{
};

TEST_F(H224Dump, FrameAndRequestDumps)
{
  H224Logger *pLog = H224Logger::get("H224DumpTest");
  pLog->setLevel(3);
  // Nine header octets and five of data make the 14 in the dump, whose values are printed in
  // decimal, so 0x71 shows as 113. Entry 0x82 is client 2 with the extra-capabilities bit.
  Bytes f = frameOf(0, {0x01, 0x00, 0x02, 0x01, 0x82});
  h224_dumpFrame(pLog, "dump(s=-1,d=<)", f.data(), f.size(), false, false);
  EXPECT_EQ(logCount("dump(s=-1,d=<): == H224 start =="), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): -- hex dump (len=14)\n 0 0 113 3 0 0 0 0 0 192 1 0 2 1 130 "),
            1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): Q922      \t[upper_dlci=00|cr=0|ea_1=0]"), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): H224      \t[dst=0000|src=0000|cli=00(CME)]"), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): \t\tclient list/message"), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): \t\t2 registered clients"), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): \t\t  #0 FECC"), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): \t\t  #1 TextChat (extra caps)"), 1);
  EXPECT_EQ(logCount("dump(s=-1,d=<): == H224  end  =="), 1);

  Bytes req = {0x01, 0xC0, 0x00};
  h281_dumpMessage(pLog, "dump(d=>)", req.data(), req.size());
  EXPECT_EQ(logCount("dump(d=>): FECC\t\t[req=start action]"), 1);
  EXPECT_EQ(logCount("dump(d=>):    (len=3)\t[pan-right |timeout=800ms]"), 1);
  // A start without its timeout octet cannot be read, so the dump reports an error in place of the
  // fields.
  Bytes bad = {0x01, 0xC0};
  h281_dumpMessage(pLog, "dump(d=>)", bad.data(), bad.size());
  EXPECT_EQ(logCount("dump(d=>): H281 error dumping packet"), 1);

  // At level 0 nothing of a dump shows.
  pLog->setLevel(0);
  // The lines logged above must go first, or the list could not be empty after the silent dump.
  logs().clear();
  h224_dumpFrame(pLog, "x", f.data(), f.size(), false, false);
  EXPECT_TRUE(logs().empty());
}

} // namespace
