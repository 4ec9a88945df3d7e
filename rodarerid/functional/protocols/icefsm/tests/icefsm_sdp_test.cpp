// The ICE process's pure steps: SDP to ICE data, the reduced SDP, authentication of checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "icefsm.h"
#include "icefsm_testsdp.h"
#include "stunlib.h"

using namespace icefsmtest;

namespace
{

// Hands SDP text straight to the parser, the reducer and the check authenticator, with no process,
// clock or socket in between. The IcefsmSdp tests build their texts with hostMedia and sdp, then
// compare the parsed fields or the rewritten text. The IcefsmAuth fixture parses one media set for
// each side and leaves the agent without candidates; its test adds them one side at a time,
// because the verdict on a check depends on which credentials the agent already holds. Addresses
// are compared as text with their port, and an unset address reads as "--".
std::string text(const NetAddr &a)
{
  char buf[NETADDR_STRLEN];
  return a.type != NETADDR_TYPE_UNSET && NetAddr_toString(&a, buf, sizeof buf, true) ? buf : "--";
}

TEST(IcefsmSdp, StreamsAndUserValues)
{
  Media audio = hostMedia("10.0.0.1", 5000, "uf01", "pw0123456789012345678901");
  // The reflexive candidate has port 6000 of its own but belongs to component 1, so its user value
  // is expected to be 5000, the port of the host socket behind it. That is the third entry of uv1.
  audio.cands.push_back({1, "192.0.2.1", 6000, "srflx"});
  Media video = hostMedia("10.0.0.1", 5002, "uf02", "pw0123456789012345678902");
  ICE_MEDIA m;
  ASSERT_TRUE(ICEFSM_sdpToIceMedia(&m, sdp("10.0.0.1", {audio, video}).c_str(), 3));
  ASSERT_EQ(m.numberOfICEMediaLines, 2);
  const ICE_MEDIA_STREAM &s = m.streams[0];
  EXPECT_STREQ(s.ufrag, "uf01");
  ASSERT_EQ(s.numberOfCandidates, 3);
  EXPECT_EQ(text(s.defaultAddr), "10.0.0.1:5000");
  // User value 1 is the socket port of the candidate's component, 2 the instance.
  const uint32_t uv1[] = {5000, 5001, 5000};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(s.candidates[i].userValue, uv1[i]) << i;
    EXPECT_EQ(s.candidates[i].userValue2, 3u);
  }
  // Component 2 of the second line: m line port 5002 plus one.
  EXPECT_EQ(m.streams[1].candidates[1].userValue, 5003u);
}

TEST(IcefsmSdp, DisabledLinesEndTheStreamsAndBadTextChangesNothing)
{
  Media a = hostMedia("10.0.0.1", 5000, "uf01", "pw0123456789012345678901");
  // Port 0 disables the line. The count below is 1 and not 2, so the usable line b after it is not
  // picked up either, and the streams are the unbroken run of lines before the first disabled one.
  Media off = hostMedia("10.0.0.1", 0, "uf02", "pw0123456789012345678902");
  Media b = hostMedia("10.0.0.1", 5004, "uf03", "pw0123456789012345678903");
  ICE_MEDIA m;
  ASSERT_TRUE(ICEFSM_sdpToIceMedia(&m, sdp("10.0.0.1", {a, off, b}).c_str(), 0));
  EXPECT_EQ(m.numberOfICEMediaLines, 1);

  // The copy is compared byte for byte after each bad text, so a parse that fails halfway must not
  // leave part of its result in m.
  ICE_MEDIA before = m;
  for (const char *bad : {"", "not an sdp", "v=0\r\nbogus"}) {
    EXPECT_FALSE(ICEFSM_sdpToIceMedia(&m, bad, 0)) << bad;
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0) << bad;
  }

  // Seven media lines: six streams, never a seventh.
  std::vector<Media> seven;
  // Ports go up by two because hostMedia uses port and port + 1: 5000 and 5001 for the first line,
  // 5012 and 5013 for the seventh.
  for (int i = 0; i < 7; i++)
    seven.push_back(hostMedia("10.0.0.1", 5000 + 2 * i, "uf0" + std::to_string(i),
                              "pw012345678901234567890" + std::to_string(i)));
  // A surplus line is dropped and the parse still succeeds; it is not an error.
  ASSERT_TRUE(ICEFSM_sdpToIceMedia(&m, sdp("10.0.0.1", seven).c_str(), 0));
  EXPECT_EQ(m.numberOfICEMediaLines, ICE_MAX_MEDIA);
}

// Fields not set here stay zero, so component, address and type are all the reduction gets to
// recognise a concluded candidate by.
ICE_CANDIDATE cand(int comp, const char *ip, int port, int32_t type)
{
  ICE_CANDIDATE c{};
  c.componentId = comp;
  c.type = type;
  NetAddr_initFromIPv4String(&c.addr, ip, port, NET_PROTO_UDP);
  return c;
}

TEST(IcefsmSdp, ReductionKeepsEveryOtherLine)
{
  Media audio = hostMedia("10.0.0.1", 5000, "uf01", "pw0123456789012345678901");
  audio.cands.push_back({1, "198.51.100.7", 7000, "relay"});
  audio.cands.push_back({2, "198.51.100.7", 7001, "relay"});
  audio.extra = {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                 "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoc2VuZGluZy8p",
                 "a=sendrecv"};
  std::string in = sdp("10.0.0.1", {audio});
  ICE_ACTIVE_CANDIDATES act{};
  act.count = 1;
  act.entries[0].rtp = cand(1, "198.51.100.7", 7000, SDP_CAND_RELAY);
  act.entries[0].rtcp = cand(2, "198.51.100.7", 7001, SDP_CAND_RELAY);
  // With onlyThese set the host candidates have to go, which the search for "typ host" below
  // confirms.
  act.entries[0].onlyThese = 1;
  std::vector<char> out(ICEFSM_SDP_SIZE);
  ASSERT_TRUE(ICEFSM_reduceToConcluded(in.c_str(), &act, out.data(), out.size()));
  std::string r(out.data());
  // The m line port moves from 5000 to 7000. The stream also gets a c= line of its own, because
  // the session's c= line still names 10.0.0.1.
  EXPECT_NE(r.find("m=audio 7000 RTP/AVP 0\r\nc=IN IP4 198.51.100.7\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("a=rtcp:7001\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNf"), std::string::npos) << r;
  EXPECT_NE(r.find("a=sendrecv\r\n"), std::string::npos);
  EXPECT_NE(r.find("a=ice-ufrag:uf01\r\n"), std::string::npos);
  EXPECT_NE(r.find("198.51.100.7 7000 typ relay"), std::string::npos);
  EXPECT_NE(r.find("198.51.100.7 7001 typ relay"), std::string::npos);
  EXPECT_EQ(r.find("typ host"), std::string::npos) << r;
  // rfind with position 0 can match only at the very start, so this tests that the session lines
  // are an untouched prefix.
  EXPECT_EQ(r.rfind("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\n", 0), 0u);
  ICE_MEDIA check;
  EXPECT_TRUE(ICEFSM_sdpToIceMedia(&check, r.c_str(), 0)); // still an SDP

  // Not concluded: the text stays as it was. Not parsing: answered unreduced.
  ICE_ACTIVE_CANDIDATES none{};
  ASSERT_TRUE(ICEFSM_reduceToConcluded(in.c_str(), &none, out.data(), out.size()));
  EXPECT_EQ(std::string(out.data()), in);
  // The result is false, yet the output buffer is filled, so a caller has a text to pass on in
  // either case.
  EXPECT_FALSE(ICEFSM_reduceToConcluded("garbage", &act, out.data(), out.size()));
  EXPECT_STREQ(out.data(), "garbage");
}

// Shares one agent, both sides' parsed media and a builder for signed checks. SetUp only parses
// and sets up; adding candidates to ice_ is left to the test, so that it can also look at the
// stages before they are known.
class IcefsmAuth : public ::testing::Test
{
protected:
  void SetUp() override
  {
    IcelibConfig cfg{20, 15, 40, false, false, ICELIB_LOG_ERROR};
    ICELIB_setup(&ice_, &cfg);
    ASSERT_TRUE(ICEFSM_sdpToIceMedia(
        &local_, sdp("10.0.0.1", {hostMedia("10.0.0.1", 5000, "loca", kLocalPwd)}).c_str(), 0));
    ASSERT_TRUE(ICEFSM_sdpToIceMedia(
        &remote_, sdp("10.0.0.2", {hostMedia("10.0.0.2", 6000, "remo", kRemotePwd)}).c_str(), 0));
    // The socket the checks arrive on, which is the RTP host candidate of local_.
    NetAddr_initFromIPv4String(&at_, "10.0.0.1", 5000, NET_PROTO_UDP);
  }
  // Encodes a Binding request signed with pKey. A null key gives a key length of 0 and so a
  // message without integrity, and priority = false leaves that attribute out. The buffer is cut
  // to the encoded length because callers pass size() as the datagram length.
  std::vector<uint8_t> check(const char *pUser, const char *pKey, bool priority = true)
  {
    StunMessage m{};
    m.msgHdr.msgType = STUN_MSG_BindRequestMsg;
    stunlib_createTransId(&m.msgHdr.id, 77, 1);
    stunlib_addUserName(&m, pUser, ' ');
    m.hasPriority = priority;
    m.priority = 0x6e0001ff;
    m.hasControlling = true;
    m.controlling = 0xabcdefull;
    m.hasUseCandidate = true;
    std::vector<uint8_t> out(600);
    uint32_t n = stunlib_EncodeMessage(&m, out.data(), uint32_t(out.size()),
                                       reinterpret_cast<const uint8_t *>(pKey),
                                       pKey ? uint32_t(strlen(pKey)) : 0, false, false);
    out.resize(n);
    return out;
  }
  // Both passwords have 22 characters, the shortest that ICE allows.
  static constexpr const char *kLocalPwd = "localpassword012345678";
  static constexpr const char *kRemotePwd = "remotepassword01234567";
  IcelibInstance ice_;
  ICE_MEDIA local_, remote_;
  NetAddr at_;
};

TEST_F(IcefsmAuth, ChecksMustNameAndSignWithTheLocalCredentials)
{
  IcelibBindingRequest req;
  uint16_t code = 0;
  // A check names the receiver's ufrag first and the sender's second, and is signed with the
  // receiver's password.
  std::vector<uint8_t> good = check("loca:remo", kLocalPwd);
  // Without local credentials nothing is answered.
  EXPECT_FALSE(
      ICEFSM_authenticateCheck(&ice_, good.data(), uint32_t(good.size()), &at_, &req, &code));
  // False with code 0 means stay silent; the failures in the table below come with a 400 or 401 to
  // answer with.
  EXPECT_EQ(code, 0);
  ICELIB_addLocalCandidates(&ice_, &local_, false, false);
  // The remote ufrag not known yet: only the local part is checked.
  std::vector<uint8_t> early = check("loca:anything", kLocalPwd);
  EXPECT_TRUE(
      ICEFSM_authenticateCheck(&ice_, early.data(), uint32_t(early.size()), &at_, &req, &code));
  ICELIB_addRemoteCandidates(&ice_, &remote_, false, false);
  // Credentials that don't match give 401, a message that is incomplete or can't be decoded gives
  // 400. The truncated case keeps 30 bytes, the 20 byte STUN header and 10 more, so the header's
  // length field promises more than is there.
  struct {
    const char *name;
    std::vector<uint8_t> bytes;
    bool ok;
    uint16_t code;
  } const cases[] = {
      {"good", good, true, 0},
      {"remote ufrag wrong", check("loca:xxxx", kLocalPwd), false, 401},
      {"local ufrag wrong", check("xxxx:remo", kLocalPwd), false, 401},
      {"signed with the remote password", check("loca:remo", kRemotePwd), false, 401},
      {"no integrity", check("loca:remo", nullptr), false, 400},
      {"no priority", check("loca:remo", kLocalPwd, false), false, 400},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 30), false, 400},
  };
  for (const auto &c : cases) {
    // Reset for each case, so that a code left over from the case before can't pass for this
    // one's.
    code = 0;
    bool ok = ICEFSM_authenticateCheck(&ice_, c.bytes.data(), uint32_t(c.bytes.size()), &at_, &req,
                                       &code);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  // Run once more because the last cases failed, and req has to come from an accepted check before
  // its fields are compared with what check() wrote.
  ASSERT_TRUE(
      ICEFSM_authenticateCheck(&ice_, good.data(), uint32_t(good.size()), &at_, &req, &code));
  EXPECT_STREQ(req.ufragPair, "loca:remo");
  EXPECT_EQ(req.peerPriority, 0x6e0001ffu);
  EXPECT_TRUE(req.useCandidate);
  EXPECT_TRUE(req.iceControlling);
  EXPECT_FALSE(req.iceControlled);
  EXPECT_EQ(req.tieBreaker, 0xabcdefull);
}

} // namespace
