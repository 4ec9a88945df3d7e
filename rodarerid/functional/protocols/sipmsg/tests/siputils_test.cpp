/*
 * Checks the helpers around body records, tags, Call-IDs, instance UUIDs, REFER notifications,
 * route sets, reject reasons and random numbers, largely at the edges of their buffers. Where a
 * helper reads a message, the test writes it as text and runs it through decode first, so these
 * tests lean on the decoder as well. The ownership tests share one counter, SipBlock_count, which
 * tells how many text blocks are alive. They read it at the start and compare differences, so the
 * order in which records are set, copied and released is part of what they test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "sipmsg_testutil.h"
#include "sipframe.h"
#include "siputils.h"

using namespace sipmsgtest;

namespace
{

// An empty string passes as well, so the callers check the length besides.
bool isLowerHex(const std::string &s)
{
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SipUtils, BodiesAreRefusedRatherThanCut)
{
  auto body = std::make_unique<SIP_BODY>();
  // One character over the limit. A length argument of 0 with a text has the text measured up to
  // its NUL, as the length read back for the longest body shows.
  std::string big(SIP_BODY_LENGTH_MAX + 1, 'b');
  EXPECT_FALSE(SIPUTILS_setBody(body.get(), big.c_str(), 0, "text/plain", nullptr));
  EXPECT_EQ(body->length, 0u);
  std::string most(SIP_BODY_LENGTH_MAX, 'b');
  EXPECT_TRUE(SIPUTILS_setBody(body.get(), most.c_str(), 0, "text/plain", nullptr));
  EXPECT_EQ(body->length, uint32_t(SIP_BODY_LENGTH_MAX));
  // The content type has a limit of its own: 255 characters are refused although the one-byte text
  // would fit.
  EXPECT_FALSE(SIPUTILS_setBody(body.get(), "x", 1, std::string(255, 't').c_str(), nullptr));
  // A null text is no failure: it empties the record, which still held the longest body.
  EXPECT_TRUE(SIPUTILS_setBody(body.get(), nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(body->length, 0u);
  // An explicit length wins over the NUL: 3 of the 6 characters are taken, and the record ends
  // them with a NUL of its own, or the string comparison would fail.
  EXPECT_TRUE(SIPUTILS_setBody(body.get(), "abcdef", 3, "a/b", "zz"));
  EXPECT_STREQ(SipBody_text(body.get()), "abc");
  auto copy = std::make_unique<SIP_BODY>();
  SIPUTILS_copyBody(copy.get(), body.get());
  EXPECT_STREQ(SipBody_text(copy.get()), "abc");
  EXPECT_STREQ(copy->boundary, "zz");
}

// The boundary parameter ends up in its own field without its quotes, and contentType keeps only
// the bare type.
TEST(SipUtils, BodyFromMessageTakesTheBoundary)
{
  for (auto [param, expected] :
       {std::pair<const char *, const char *>{"\"simple boundary\"", "simple boundary"},
        {"plain", "plain"}}) {
    std::string msg = std::string("MESSAGE sip:a@b SIP/2.0\r\n"
                                  "Content-Type: multipart/mixed;boundary=") +
                      param + "\r\nContent-Length: 4\r\n\r\nbody";
    auto m = newMsg();
    ASSERT_EQ(decode(m.get(), msg, true).result, SIP_PARTIAL_COMPLETE);
    auto body = std::make_unique<SIP_BODY>();
    ASSERT_TRUE(SIPUTILS_bodyFromSipMsg(body.get(), m.get()));
    EXPECT_STREQ(body->boundary, expected);
    EXPECT_STREQ(body->contentType, "multipart/mixed");
    EXPECT_EQ(body->length, 4u);
  }
}

// Whether a message's body fits agrees with what taking it does, at the edges of each field.
TEST(SipUtils, BodyFitsAgreesWithTakingTheBody)
{
  // The type cases sit on either side of the room for the NUL: "text/" is 5 characters, so
  // SIP_BODY_TYPE_MAX - 6 more make SIP_BODY_TYPE_MAX - 1, which fits, and one more does not. In
  // the last case the bare type is short and the boundary alone is too long.
  struct Case {
    size_t length;
    std::string type;
    bool bFits;
  } cases[] = {
      {0, "application/sdp", true},
      {40000, "application/sdp", true},
      {SIP_BODY_MAX - 1, "application/sdp", true},
      {SIP_BODY_MAX, "application/sdp", false},
      {4, "text/" + std::string(SIP_BODY_TYPE_MAX - 6, 't'), true},
      {4, "text/" + std::string(SIP_BODY_TYPE_MAX - 5, 't'), false},
      {4, "multipart/mixed;boundary=" + std::string(SIP_BODY_TYPE_MAX, 'b'), false},
  };
  for (const Case &c : cases) {
    // The type is cut to 30 characters to keep the trace readable, as some cases are as long as
    // the field.
    SCOPED_TRACE(std::to_string(c.length) + " " + c.type.substr(0, 30));
    std::string msg = "MESSAGE sip:a@b SIP/2.0\r\nContent-Type: " + c.type +
                      "\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n" +
                      std::string(c.length, 'x');
    auto m = newMsg();
    // Which limit is met first depends on the two constants, so a case too long for the framing
    // takes a path of its own and must be marked as not fitting.
    if (c.length > SIP_PARTIAL_DECODER_BODY_MAX) {
      // The framing refuses such a body, and so does the message record itself.
      const size_t head = msg.size() - c.length;
      // Only the headers are fed, so the decoder is still waiting for the body and the record can
      // be given the content by hand.
      ASSERT_EQ(decode(m.get(), msg.substr(0, head), true).result, SIP_PARTIAL_MORE);
      ASSERT_FALSE(c.bFits);
      // A refused content returns -1 and leaves the message invalid; on success the call returns
      // the length taken, as SizedToItsTextAndOwnedByItsRecord checks.
      EXPECT_EQ(SipMsg_setContent(m.get(), msg.data() + head, uint32_t(c.length)), -1);
      EXPECT_FALSE(SipMsg_isValid(m.get()));
      continue;
    } else {
      ASSERT_EQ(decode(m.get(), msg, true).result, SIP_PARTIAL_COMPLETE);
    }
    EXPECT_EQ(SIPUTILS_bodyFits(m.get()), c.bFits);
    auto body = std::make_unique<SIP_BODY>();
    EXPECT_EQ(SIPUTILS_bodyFromSipMsg(body.get(), m.get()), c.bFits);
    // A body that does not fit leaves an empty record, not a shortened one.
    EXPECT_EQ(body->length, c.bFits ? c.length : 0u);
  }
}

// A refused copy empties the target. It starts out holding "old", so the empty result shows that
// neither the former text nor part of the source stays behind.
TEST(SipUtils, CopyRefusesAnOutOfRangeRecord)
{
  auto src = std::make_unique<SIP_BODY>();
  ASSERT_TRUE(SIPUTILS_setBody(src.get(), "abc", 3, "a/b", ""));
  auto dst = std::make_unique<SIP_BODY>();
  ASSERT_TRUE(SIPUTILS_setBody(dst.get(), "old", 3, "a/b", ""));
  // Only the length is changed; the block still holds "abc". A copy that believed the length would
  // read far past it.
  src->length = SIP_BODY_MAX;
  EXPECT_FALSE(SIPUTILS_copyBody(dst.get(), src.get()));
  EXPECT_EQ(dst->length, 0u);
  // An empty record gives an empty string, not a null pointer, so its text can be read without a
  // check.
  EXPECT_STREQ(SipBody_text(dst.get()), "");
}

// A body record holds its text in a block of the text's size: a small and a near-limit body
// both round-trip, a copy owns its own text, and the block goes with the record, when it is
// given another body, or when the memory that holds it is let go of.
TEST(SipBody, SizedToItsTextAndOwnedByItsRecord)
{
  static_assert(sizeof(SIP_BODY) < 1024, "no room for a large text in the record itself");
  // Blocks may already be alive when the test starts, so the counts below are differences from
  // this value.
  const size_t before = SipBlock_count();
  for (size_t size :
       {size_t(1), size_t(300), size_t(SIP_BODY_LENGTH_MAX - 1), size_t(SIP_BODY_LENGTH_MAX)}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (size_t i = 0; i < size; i++)
      text[i] = char('a' + i % 26);
    auto body = std::make_unique<SIP_BODY>();
    ASSERT_TRUE(SIPUTILS_setBody(body.get(), text.data(), uint32_t(size), "a/b", ""));
    EXPECT_EQ(std::string(SipBody_text(body.get()), body->length), text);
    // The NUL stands just behind the text, so the block needs one byte more than length says.
    EXPECT_EQ(SipBody_text(body.get())[size], '\0');
    EXPECT_EQ(SipBlock_count() - before, 1u);

    // Copies made by assignment and construction have texts of their own.
    auto copy = std::make_unique<SIP_BODY>(*body);
    SIP_BODY assigned;
    assigned = *copy;
    // One block each for body, copy and assigned. Had a copy shared its source's block, the count
    // would be lower and the reads after body.reset() would touch freed memory.
    EXPECT_EQ(SipBlock_count() - before, 3u);
    EXPECT_NE(copy->pContent, body->pContent);
    body.reset();
    EXPECT_EQ(std::string(SipBody_text(copy.get()), copy->length), text);
    EXPECT_STREQ(copy->contentType, "a/b");
    EXPECT_EQ(std::string(SipBody_text(&assigned), assigned.length), text);

    // The message built from it carries it whole.
    auto m = newMsg();
    SipMsg_initRequest(m.get());
    ASSERT_EQ(SipMsg_setContent(m.get(), SipBody_text(copy.get()), copy->length), int(size));
    EXPECT_EQ(std::string(m->pBody, m->contentLength), text);

    // Emptying the record gives its block back at once. With body already gone, only the block of
    // assigned is left.
    SIPUTILS_initBody(copy.get());
    EXPECT_EQ(SipBody_text(copy.get())[0], '\0');
    EXPECT_EQ(SipBlock_count() - before, 1u);
    // Giving a filled record another body replaces its block, so the count stays at one.
    ASSERT_TRUE(SIPUTILS_setBody(&assigned, "v=0\r\n", 0, "application/sdp", ""));
    EXPECT_EQ(SipBlock_count() - before, 1u);
  }
  // The records of each round have left their scope by now, so a block still counted here would
  // have leaked.
  EXPECT_EQ(SipBlock_count(), before);

  // Over the limit: refused, never cut, and a copy of a broken record is refused too.
  auto body = std::make_unique<SIP_BODY>();
  std::string over(SIP_BODY_LENGTH_MAX + 1, 'o');
  EXPECT_FALSE(SIPUTILS_setBody(body.get(), over.data(), uint32_t(over.size()), "a/b", ""));
  // The lower-level setter keeps the same limit, so going round SIPUTILS_setBody does not get a
  // longer text in.
  EXPECT_FALSE(SipBody_setText(body.get(), over.data(), uint32_t(over.size())));
  EXPECT_EQ(body->length, 0u);
  EXPECT_EQ(SipBlock_count(), before);
}

// Records in memory that is freed without a destructor (a message buffer, a process record)
// let go of their texts with it; a byte-for-byte copy of such memory gets texts of its own.
TEST(SipBody, ReleasedWithItsMemoryAndCopiedForARecorder)
{
  // The leading id puts the records away from the start of the memory, so the range calls have to
  // find them inside it, wherever they lie.
  struct Payload {
    int32_t id;
    SIP_BODY a;
    SIP_BODY b;
  };
  const size_t before = SipBlock_count();
  // No constructor runs here: zeroed memory has to count as two empty records, or setting a body
  // would act on a garbage pointer.
  auto *mem = static_cast<Payload *>(calloc(1, sizeof(Payload)));
  ASSERT_NE(mem, nullptr);
  std::string text(50000, 'x');
  ASSERT_TRUE(SIPUTILS_setBody(&mem->a, text.data(), uint32_t(text.size()), "a/b", ""));
  ASSERT_TRUE(SIPUTILS_setBody(&mem->b, "short", 5, "c/d", ""));
  // Lies outside the Payload memory and must keep its block when that range is released.
  SIP_BODY neighbour;
  ASSERT_TRUE(SIPUTILS_setBody(&neighbour, "kept", 4, "a/b", ""));
  EXPECT_EQ(SipBlock_count() - before, 3u);

  // After the plain byte copy both memories point to the same blocks. SipBlock_copyRange then
  // gives the copy two of its own, 3 + 2 = 5. It has to run before the original range is released,
  // or it would copy from freed blocks.
  std::vector<uint8_t> recorded(reinterpret_cast<uint8_t *>(mem),
                                reinterpret_cast<uint8_t *>(mem) + sizeof(Payload));
  SipBlock_copyRange(mem, sizeof(Payload), recorded.data());
  EXPECT_EQ(SipBlock_count() - before, 5u);
  // The release must come before free, which knows nothing of the blocks. It takes away the two of
  // mem, 5 - 2 = 3.
  SipBlock_releaseRange(mem, sizeof(Payload));
  free(mem);
  EXPECT_EQ(SipBlock_count() - before, 3u);
  EXPECT_STREQ(SipBody_text(&neighbour), "kept");

  const auto *copy = reinterpret_cast<const Payload *>(recorded.data());
  EXPECT_EQ(std::string(SipBody_text(&copy->a), copy->a.length), text);
  EXPECT_STREQ(SipBody_text(&copy->b), "short");
  // A vector of bytes runs no SIP_BODY destructor either, so its blocks are released by hand; the
  // one left is the neighbour's.
  SipBlock_releaseRange(recorded.data(), recorded.size());
  EXPECT_EQ(SipBlock_count() - before, 1u);
}

TEST(SipUtils, TagsAndCallIds)
{
  for (int i = 0; i < 20; i++) {
    char tag[17];
    ASSERT_TRUE(SIPUTILS_makeTag(tag, sizeof tag));
    EXPECT_EQ(strlen(tag), 16u);
    EXPECT_TRUE(isLowerHex(tag)) << tag;
  }
  char tooSmall[16];
  EXPECT_FALSE(SIPUTILS_makeTag(tooSmall, sizeof tooSmall));
  NetAddr addr;
  ASSERT_TRUE(NetAddr_initFromIPv4String(&addr, "192.0.2.7", 5060, NET_PROTO_TCP));
  char callId[64];
  ASSERT_TRUE(SIPUTILS_makeCallId(callId, sizeof callId, &addr));
  std::string id = callId;
  EXPECT_EQ(id.size(), 26u) << id;
  EXPECT_TRUE(isLowerHex(id.substr(0, 16))) << id;
  EXPECT_EQ(id.substr(16), "@192.0.2.7");
  char shortId[26];
  EXPECT_FALSE(SIPUTILS_makeCallId(shortId, sizeof shortId, &addr));
  uint8_t bytes[] = {0x00, 0xab, 0xff};
  // Three bytes would need 7 characters with the NUL. In 6, two whole pairs and the NUL take 5,
  // and the last place stays unused rather than taking half a pair.
  char hex[6];
  SIPUTILS_hexText(bytes, 3, hex, sizeof hex);
  EXPECT_STREQ(hex, "00ab") << "stops where the NUL would not fit";
}

// The UUID depends on the name alone, so fixed results can be expected, and it fills 36 characters
// plus NUL. An empty name is accepted; a null one and one of 21 characters are refused.
TEST(SipUtils, InstanceUuid)
{
  char uuid[37];
  ASSERT_TRUE(SIPUTILS_instanceUuid(uuid, "001122AABBCC"));
  EXPECT_STREQ(uuid, "be9eff3c-8312-51ef-8295-b368ece51a66");
  ASSERT_TRUE(SIPUTILS_instanceUuid(uuid, ""));
  EXPECT_STREQ(uuid, "ce9661a5-5f7f-50e1-9b6e-e02f092fca91");
  EXPECT_FALSE(SIPUTILS_instanceUuid(uuid, "123456789012345678901"));
  EXPECT_FALSE(SIPUTILS_instanceUuid(uuid, nullptr));
}

// Builds and decodes a NOTIFY; an empty body leaves out the Content-Type as well. It checks with
// EXPECT because the ASSERT macros return without a value, which a function with a result cannot
// do.
std::unique_ptr<SipMsg> notify(const std::string &state, const std::string &body)
{
  std::string msg = "NOTIFY sip:a@b SIP/2.0\r\nSubscription-State: " + state + "\r\n";
  if (!body.empty())
    msg += "Content-Type: message/sipfrag\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  else
    msg += "Content-Length: 0\r\n\r\n";
  auto m = newMsg();
  EXPECT_EQ(decode(m.get(), msg, true).result, SIP_PARTIAL_COMPLETE);
  return m;
}

TEST(SipUtils, ReferNotifications)
{
  // One record serves all the calls, so the checks that bHasStatus is false also show that an
  // earlier status is not carried over. Each message is a temporary gone after its statement, so
  // the reason must be a copy.
  SipReferNotification n;
  EXPECT_FALSE(
      SIPUTILS_evalSipfrag(notify("active;expires=60", "SIP/2.0 100 Trying\r\n").get(), &n));
  EXPECT_TRUE(n.bHasStatus);
  EXPECT_EQ(n.status, 100u);
  EXPECT_STREQ(n.reason, "Trying");
  EXPECT_TRUE(SIPUTILS_evalSipfrag(notify("active", "SIP/2.0 200 OK\r\n").get(), &n));
  EXPECT_EQ(n.status, 200u);
  EXPECT_FALSE(SIPUTILS_evalSipfrag(notify("active", "SIP/2.0 488 Not Here\r\n").get(), &n));
  EXPECT_FALSE(n.bHasStatus);
  // The end of the subscription is enough for a true result, even with no body and so no status.
  EXPECT_TRUE(SIPUTILS_evalSipfrag(notify("terminated;reason=noresource", "").get(), &n));
  EXPECT_FALSE(n.bHasStatus);
}

// A response gives the route set in reverse order, p3 first; a request keeps the order of the
// headers, p1 first. The same message is tested both ways by switching bIsRequest, and the
// parameter dummy=3 shows that parameters move along with their entry.
TEST(SipUtils, RouteSets)
{
  std::string resp = "SIP/2.0 200 OK\r\n";
  for (int i = 1; i <= 3; i++)
    resp +=
        "Record-Route: <sip:p" + std::to_string(i) + "@x;lr>;dummy=" + std::to_string(i) + "\r\n";
  resp += "Content-Length: 0\r\n\r\n";
  auto m = newMsg();
  ASSERT_EQ(decode(m.get(), resp, true).result, SIP_PARTIAL_COMPLETE);
  auto set = std::make_unique<SipRouteSet>();
  ASSERT_TRUE(SIPUTILS_routeSetFromRecordRoute(set.get(), m.get()));
  ASSERT_EQ(set->count, 3);
  EXPECT_STREQ(set->entries[0].url.pUser, "p3");
  EXPECT_STREQ(set->entries[2].url.pUser, "p1");
  EXPECT_STREQ(SipParamList_value(&set->params[0], &set->pool, "dummy", false), "3");
  m->bIsRequest = 1;
  ASSERT_TRUE(SIPUTILS_routeSetFromRecordRoute(set.get(), m.get()));
  EXPECT_STREQ(set->entries[0].url.pUser, "p1");

  // More entries than a set holds make the call fail; the set is not silently shortened.
  std::string many = "SIP/2.0 200 OK\r\n";
  for (int i = 0; i < 31; i++)
    many += "Record-Route: <sip:p@x;lr>\r\n";
  many += "Content-Length: 0\r\n\r\n";
  ASSERT_EQ(decode(m.get(), many, true).result, SIP_PARTIAL_COMPLETE);
  EXPECT_FALSE(SIPUTILS_routeSetFromRecordRoute(set.get(), m.get()));
}

TEST(SipUtils, RejectReasons)
{
  SipRejectReason r;
  SIPUTILS_initRejectReason(&r);
  EXPECT_TRUE(SIPUTILS_isRejectReasonEmpty(&r));
  EXPECT_TRUE(SIPUTILS_setRejectReason(&r, 3, 486, "Busy Here"));
  EXPECT_TRUE(SIPUTILS_isRejectReasonSet(&r));
  EXPECT_STREQ(r.text, "Busy Here");
  EXPECT_FALSE(SIPUTILS_setRejectReason(&r, 3, 486, std::string(255, 'x').c_str()));
}

TEST(SipUtils, RandomNumbers)
{
  YVBIGNUM n;
  ASSERT_TRUE(YVBIGNUM_random(&n, 12));
  // Twelve bits keep the number below 4096, and zero is not accepted as a result.
  EXPECT_LT(n.words[0], 1u << 12);
  EXPECT_NE(n.words[0], 0u);
  uint8_t buf[8];
  EXPECT_EQ(YVBIGNUM_UINtoPrintable(&n, buf, 4, 64), 0) << "too small: nothing written";
  EXPECT_EQ(YVBIGNUM_UINtoPrintable(&n, buf, sizeof buf, 16), 2);
}

} // namespace
