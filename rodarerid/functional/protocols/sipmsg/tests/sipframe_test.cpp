/*
 * Tests how SipPartialDecoder cuts a byte stream or a datagram into SIP messages. Most tests build
 * on kOptions, a request whose headers are left open so that each can add its own lines and the
 * empty line. They check the result, the fields and the number of bytes left over, since a wrong
 * leftover would make the next message on a stream start in the wrong place. Many feed the same
 * bytes in different pieces, as the outcome must not depend on where the reads fall.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include "kez_testdata.h"
#include "sipmsg_testutil.h"

using namespace sipmsgtest;

namespace
{

// Ends after its last header line without the empty line, so a test can append further headers.
// Used alone it is an unfinished message.
const char kOptions[] = "OPTIONS sip:bob@example.com SIP/2.0\r\n"
                        "Via: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bK1\r\n"
                        "To: <sip:bob@example.com>\r\n"
                        "From: <sip:alice@example.com>;tag=1\r\n"
                        "Call-ID: a@b\r\n"
                        "CSeq: 1 OPTIONS\r\n";

// Content-Length is computed from the body, so the two agree whatever size a test picks.
std::string withBody(const std::string &headers, const std::string &body)
{
  return headers + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Returns an empty list when the directory cannot be opened; the caller's check of the file count
// turns that into a failure. The order is whatever readdir gives, so no test may depend on it.
std::vector<std::string> tortureFiles()
{
  std::vector<std::string> files;
  std::string dir = kezTestdata("sip-torture");
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".dat")
        files.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return files;
}

// Every torture message, split at every byte over a stream, decodes as it does whole.
TEST(Framing, EverySplitGivesTheSameMessage)
{
  auto files = tortureFiles();
  ASSERT_EQ(files.size(), 49u);
  auto whole = newMsg();
  auto split = newMsg();
  auto d = std::make_unique<SipPartialDecoder>();
  int complete = 0;
  for (const auto &f : files) {
    std::string bytes = kezReadFile(f);
    Decoded ref = decode(whole.get(), bytes, true);
    if (ref.result == SIP_PARTIAL_COMPLETE)
      complete++;
    // The cut stays between 1 and size - 1, so both pieces hold at least one byte.
    for (size_t cut = 1; cut < bytes.size(); cut++) {
      SipPartialDecoder_reset(d.get(), split.get());
      uint32_t rem = 0;
      int r =
          SipPartialDecoder_process(d.get(), bytes.data(), static_cast<uint32_t>(cut), true, &rem);
      // rem counts the bytes of this piece that were not taken. If a message ends after 300 bytes
      // and the cut is at 310, rem is 10 and used is 300, so the bytes never handed over count as
      // remaining too, as they do in the whole decode.
      size_t used = cut - rem;
      if (r == SIP_PARTIAL_MORE) {
        // Asking for more while handing bytes back would lose them here, because the second call
        // starts right at the cut.
        ASSERT_EQ(rem, 0u);
        r = SipPartialDecoder_process(d.get(), bytes.data() + cut,
                                      static_cast<uint32_t>(bytes.size() - cut), true, &rem);
        used = bytes.size() - rem;
      }
      ASSERT_EQ(r, ref.result) << f << " cut at " << cut;
      ASSERT_EQ(bytes.size() - used, ref.remaining) << f << " cut at " << cut;
      if (r == SIP_PARTIAL_COMPLETE) {
        ASSERT_EQ(fieldDifference(whole.get(), split.get()), "") << f << " cut at " << cut;
      } else {
        ASSERT_EQ(std::string(SipPartialDecoder_errorText(d.get())), ref.error) << f;
      }
    }
    // One byte per call puts a cut at every place at once, which reaches states that a single cut
    // cannot combine.
    Decoded bytewise = decode(split.get(), bytes, true, 1);
    EXPECT_EQ(bytewise.result, ref.result) << f;
    if (ref.result == SIP_PARTIAL_COMPLETE) {
      EXPECT_EQ(fieldDifference(whole.get(), split.get()), "") << f;
    }
  }
  // The loop only compares split decoding with whole decoding, so a change that broke both alike
  // would pass it. This fixed count catches that.
  EXPECT_EQ(complete, 29) << "messages that frame whole on a stream";
}

TEST(Framing, TwoMessagesInOnePieceComeOutAsTwo)
{
  std::string first = withBody(kOptions, "hello");
  std::string second = std::string(kOptions) + "Content-Length: 0\r\n\r\n";
  std::string both = first + second;
  auto m = newMsg();
  auto d = std::make_unique<SipPartialDecoder>();
  SipPartialDecoder_reset(d.get(), m.get());
  uint32_t rem = 0;
  ASSERT_EQ(SipPartialDecoder_process(d.get(), both.data(), static_cast<uint32_t>(both.size()),
                                      true, &rem),
            SIP_PARTIAL_COMPLETE);
  // Content-Length alone marks the end of the first message, so exactly the second must be left.
  EXPECT_EQ(rem, second.size());
  EXPECT_EQ(std::string(m->pBody, m->contentLength), "hello");
  SipPartialDecoder_reset(d.get(), m.get());
  // Must be worked out before the next call, which overwrites rem.
  const char *rest = both.data() + both.size() - rem;
  ASSERT_EQ(SipPartialDecoder_process(d.get(), rest, rem, true, &rem), SIP_PARTIAL_COMPLETE);
  EXPECT_EQ(rem, 0u);
  EXPECT_EQ(m->contentLength, 0u);
}

// A large body read in the transport's pieces lands whole in the message's own block, which
// goes when the decoder starts the next message.
TEST(Framing, LargeBodyReadStraightIntoTheMessage)
{
  std::string body(40000, '\0');
  // The pattern repeats every 23 bytes, which does not divide the 5120-byte piece, so a piece that
  // is lost, doubled or stored in the wrong place changes the text.
  for (size_t i = 0; i < body.size(); i++)
    body[i] = char('a' + i % 23);
  // Taken before the message exists, so the later differences count only what this test adds and
  // not blocks held elsewhere.
  const size_t before = SipMsg_bodyBlocks();
  auto m = newMsg();
  Decoded d = decode(m.get(), withBody(kOptions, body), true, 5120);
  ASSERT_EQ(d.result, SIP_PARTIAL_COMPLETE);
  EXPECT_EQ(std::string(m->pBody, m->contentLength), body);
  EXPECT_EQ(SipMsg_bodyBlocks() - before, 1u);
  auto dec = std::make_unique<SipPartialDecoder>();
  // Another decoder is used on purpose: the block belongs to the message, so a reset by any
  // decoder that is given this message must release it.
  SipPartialDecoder_reset(dec.get(), m.get());
  EXPECT_EQ(SipMsg_bodyBlocks(), before);
}

// One row of the framing table. bytes may hold more than one message, and only the first is
// decoded. An empty nextStart is a demand of its own: nothing may be left over.
struct FrameCase {
  const char *name;
  std::string bytes;
  bool stream;
  int result;
  const char *error;     // expected error text, or nullptr
  int64_t bodyLength;    // -1: not checked
  std::string nextStart; // what the remaining bytes start with
};

class FramingCases : public ::testing::TestWithParam<FrameCase>
{
};

TEST_P(FramingCases, Result)
{
  const FrameCase &c = GetParam();
  auto m = newMsg();
  Decoded d = decode(m.get(), c.bytes, c.stream);
  EXPECT_EQ(d.result, c.result);
  if (c.error) {
    EXPECT_EQ(d.error, c.error);
  }
  if (c.bodyLength >= 0) {
    EXPECT_EQ(m->contentLength, static_cast<uint64_t>(c.bodyLength));
  }
  // Cuts the leftover from the end of the input, so the prefix check shows that decoding stopped
  // at the right byte and not just that something remained.
  std::string rest = c.bytes.substr(c.bytes.size() - d.remaining);
  EXPECT_EQ(rest.substr(0, c.nextStart.size()), c.nextStart);
  // An empty prefix matches any leftover, so this case needs its own check.
  if (c.nextStart.empty()) {
    EXPECT_EQ(d.remaining, 0u);
  }
}

// A complete message placed behind the one under test. When the leftover starts with its OPTIONS,
// the decoder has skipped exactly the first message, refused or not.
const std::string kNext = std::string(kOptions) + "Content-Length: 0\r\n\r\n";

// The rows pair the two sides of a rule where they can: largestBody is accepted and bodyTooLarge,
// one byte more, is refused; a missing length is an error on a stream but takes the rest of a
// datagram. keepalive gives SIP_PARTIAL_MORE with nothing left, so empty lines before a start line
// are swallowed. binaryGarbage passes its length of 8 explicitly. The names become test names, so
// they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Framing, FramingCases,
    ::testing::Values(
        FrameCase{"keepalive", "\r\n\r\n", true, SIP_PARTIAL_MORE, nullptr, -1, ""},
        FrameCase{"folded", std::string(kOptions) + "Subject: one\r\n\ttwo\r\n\r\n", true,
                  SIP_PARTIAL_COMPLETE, nullptr, 0, ""},
        FrameCase{"streamTypeWithoutLength",
                  std::string(kOptions) + "Content-Type: text/plain\r\n\r\nabc", true,
                  SIP_PARTIAL_FLAWED, nullptr, -1, "abc"},
        FrameCase{"datagramTakesTheRest",
                  std::string(kOptions) + "Content-Type: text/plain\r\n\r\n0123456789", false,
                  SIP_PARTIAL_COMPLETE, nullptr, 10, ""},
        FrameCase{"datagramTruncated",
                  std::string(kOptions) +
                      "Content-Type: text/plain\r\nContent-Length: 20\r\n\r\n0123456789",
                  false, SIP_PARTIAL_FLAWED, "Message truncated due to unreliable transport", -1,
                  "0123456789"},
        // A body announced without a type is still the message's, so the stream stays in step.
        FrameCase{"lengthWithoutType",
                  std::string(kOptions) + "Content-Length: 5\r\n\r\nhello" + kNext, true,
                  SIP_PARTIAL_COMPLETE, nullptr, 5, "OPTIONS"},
        // A body over the limit is refused but skipped, so the next message is found.
        FrameCase{"bodyTooLarge",
                  withBody(kOptions, std::string(SIP_PARTIAL_DECODER_BODY_MAX + 1, 'x')) + kNext,
                  true, SIP_PARTIAL_FLAWED, "Request Entity Too Large", -1, "OPTIONS"},
        FrameCase{"largestBody", withBody(kOptions, std::string(SIP_PARTIAL_DECODER_BODY_MAX, 'x')),
                  true, SIP_PARTIAL_COMPLETE, nullptr, SIP_PARTIAL_DECODER_BODY_MAX, ""},
        FrameCase{"largeOfferBody", withBody(kOptions, std::string(40000, 'x')) + kNext, true,
                  SIP_PARTIAL_COMPLETE, nullptr, 40000, "OPTIONS"},
        FrameCase{"longHeaderLineRefused",
                  std::string(kOptions) + "X-Long: " + std::string(12000, 'a') +
                      "\r\nMax-Forwards: 7\r\nContent-Length: 0\r\n\r\n" + kNext,
                  true, SIP_PARTIAL_FLAWED, "Header line longer than 10000 bytes", -1, "OPTIONS"},
        // A refused header still lets the body pass, so the next message is found.
        FrameCase{
            "flawedMessageKeepsStep",
            std::string(kOptions) + "Max-Forwards: 256\r\nContent-Length: 3\r\n\r\nabc" + kNext,
            true, SIP_PARTIAL_FLAWED, "(Max-Forwards) Hops value too large: 256", -1, "OPTIONS"},
        FrameCase{"badStartLineKeepsStep",
                  "OPTIONS <sip:x@y> SIP/2.0\r\nContent-Length: 2\r\n\r\nab" + kNext, true,
                  SIP_PARTIAL_FLAWED, "Unknown SIP URL prefix", -1, "OPTIONS"},
        FrameCase{"fatalMandatoryHeader",
                  "OPTIONS sip:x@y SIP/2.0\r\nFrom: <sip:x@y\r\nContent-Length: 0\r\n\r\n" + kNext,
                  true, SIP_PARTIAL_FATAL, "(From) Missing > after URL", -1, "OPTIONS"},
        FrameCase{"binaryGarbage", std::string("\x01\x02\x03\xff\r\n\r\n", 8), true,
                  SIP_PARTIAL_FLAWED, "Bad method in request line", -1, ""}),
    [](const ::testing::TestParamInfo<FrameCase> &i) { return std::string(i.param.name); });

// What the transport needs of a refused message: the status of its answer, and whether the
// stream is still in step after it (only a stream body without Content-Length loses it).
TEST(Framing, RefusedMessageTellsItsAnswerAndWhetherTheStreamIsInStep)
{
  // The second row has two faults, a refused header and then an oversized body; the expected 400
  // shows that the first one settles the answer, where the body alone would give 413.
  struct Case {
    const char *name;
    std::string bytes;
    int result, status;
    bool inStep;
  } cases[] = {
      {"body over the limit",
       withBody(kOptions, std::string(SIP_PARTIAL_DECODER_BODY_MAX + 1, 'x')) + kNext,
       SIP_PARTIAL_FLAWED, 413, true},
      {"body over the limit after a refused header",
       std::string(kOptions) + "Max-Forwards: 256\r\nContent-Type: text/plain\r\n" +
           "Content-Length: 70000\r\n\r\n" + std::string(70000, 'x') + kNext,
       SIP_PARTIAL_FLAWED, 400, true},
      {"refused header", std::string(kOptions) + "Max-Forwards: 256\r\nContent-Length: 0\r\n\r\n",
       SIP_PARTIAL_FLAWED, 400, true},
      {"no Content-Length", std::string(kOptions) + "Content-Type: text/plain\r\n\r\nabc",
       SIP_PARTIAL_FLAWED, 400, false},
      {"fatal header",
       "OPTIONS sip:x@y SIP/2.0\r\nFrom: <sip:x@y\r\nContent-Length: 0\r\n\r\n" + kNext,
       SIP_PARTIAL_FATAL, 400, true},
  };
  auto m = newMsg();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Steps of 1000 bytes make the large bodies arrive over many calls, so skipping has to carry
    // on between them and the status has to survive until the end.
    for (size_t step : {size_t(0), size_t(1000)}) {
      Decoded d = decode(m.get(), c.bytes, true, step);
      EXPECT_EQ(d.result, c.result);
      EXPECT_EQ(d.status, c.status);
      EXPECT_EQ(d.inStep, c.inStep);
    }
  }
}

// The empty line ends the headers even when the byte after it would fold a header line, and
// wherever the stream's reads cut it (found by fuzzing: cut between its CR and LF, the empty
// line was taken for the start of a folded line and the message ran on into the next one).
TEST(Framing, EmptyLineEndsTheHeadersWhereverTheStreamIsCut)
{
  // The bytes after the empty line begin with a space, which would continue a header line. A
  // decoder that missed the end of the headers would take SIP/2.0 as a folded part of
  // Content-Length and then read Max-Forwards as a header of this message.
  const std::string bytes =
      std::string(kOptions) + "Content-Length: 0\r\n\r\n SIP/2.0\r\n" + "Max-Forwards: 70\r\n\r\n";
  auto whole = newMsg();
  Decoded ref = decode(whole.get(), bytes, true);
  ASSERT_EQ(ref.result, SIP_PARTIAL_COMPLETE);
  // Makes sure the reference itself stopped right after the empty line; otherwise the loop would
  // compare against a wrong place.
  ASSERT_EQ(bytes.substr(bytes.size() - ref.remaining, 8), " SIP/2.0");
  auto m = newMsg();
  auto d = std::make_unique<SipPartialDecoder>();
  for (size_t cut = 1; cut < bytes.size(); cut++) {
    SipPartialDecoder_reset(d.get(), m.get());
    uint32_t rem = 0;
    int r =
        SipPartialDecoder_process(d.get(), bytes.data(), static_cast<uint32_t>(cut), true, &rem);
    size_t used = cut - rem;
    if (r == SIP_PARTIAL_MORE) {
      r = SipPartialDecoder_process(d.get(), bytes.data() + cut,
                                    static_cast<uint32_t>(bytes.size() - cut), true, &rem);
      used = bytes.size() - rem;
    }
    EXPECT_EQ(r, SIP_PARTIAL_COMPLETE) << "cut at " << cut;
    EXPECT_EQ(bytes.size() - used, ref.remaining) << "cut at " << cut;
  }
}

TEST(Framing, LongHeaderLineRefusedAlsoWhenSplit)
{
  std::string bytes = std::string(kOptions) + "X-Long: " + std::string(12000, 'a') +
                      "\r\nMax-Forwards: 7\r\nContent-Length: 0\r\n\r\n" + kNext;
  auto m = newMsg();
  // The steps go from single bytes, where the line grows past the limit slowly, through 9999, just
  // under the 10000-byte limit, to 20000, which holds the whole input in one piece.
  for (size_t step : {1u, 7u, 4096u, 9999u, 20000u}) {
    Decoded d = decode(m.get(), bytes, true, step);
    ASSERT_EQ(d.result, SIP_PARTIAL_FLAWED) << step;
    EXPECT_EQ(d.error, "Header line longer than 10000 bytes");
    EXPECT_EQ(d.remaining, kNext.size()) << "the stream keeps its place";
    // The headers after the refused line are still read, while numUnknown at 0 shows that nothing
    // of X-Long was kept.
    EXPECT_EQ(SipMsg_constHeader(m.get(), SIP_HDR_MAX_FORWARDS)->u.number, 7u);
    EXPECT_EQ(m->numUnknown, 0u);
  }
}

TEST(Framing, TraceHidesCredentials)
{
  // The second response value sits on a folded line, so hiding only the line that carries the
  // header's name would still print it.
  std::string bytes =
      std::string(kOptions) +
      "Authorization: Digest username=\"alice\", response=\"6629fae49393a05397450978507c4ef1\"\r\n"
      "Proxy-Authorization: Digest username=\"bob\",\r\n"
      " response=\"QWxhZGRpbjpvcGVuIHNlc2FtZQ\"\r\n"
      "Content-Length: 0\r\n\r\n";
  auto m = newMsg();
  auto d = std::make_unique<SipPartialDecoder>();
  // Small steps split header names and values between calls, so the trace has to hide them without
  // seeing the line in one piece.
  for (size_t step : {bytes.size(), size_t(40), size_t(7), size_t(1)}) {
    SipPartialDecoder_reset(d.get(), m.get());
    SipPartialDecoder_setTrace(d.get(), true);
    testing::internal::CaptureStdout();
    int r = SIP_PARTIAL_MORE;
    for (size_t pos = 0; pos < bytes.size() && r == SIP_PARTIAL_MORE; pos += step) {
      uint32_t rem;
      r = SipPartialDecoder_process(d.get(), bytes.data() + pos,
                                    static_cast<uint32_t>(std::min(step, bytes.size() - pos)), true,
                                    &rem);
    }
    // Ends the capture before the checks, so that their failure messages reach the real output.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, SIP_PARTIAL_COMPLETE);
    EXPECT_NE(out.find("PartialDecoderState: SIP_PARTIAL_DECODER_STATE_START (0) => "
                       "SIP_PARTIAL_DECODER_STATE_TOP_LINE (1)"),
              std::string::npos);
    EXPECT_NE(out.find("Authorization: <hidden>"), std::string::npos) << step;
    // Looks for the first 8 characters only, so a value that was printed and then cut short is
    // found as well.
    EXPECT_EQ(out.find("6629fae4"), std::string::npos) << step;
    EXPECT_EQ(out.find("QWxhZGRp"), std::string::npos) << step;
  }
}

} // namespace
