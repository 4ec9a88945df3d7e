// The RTCP demultiplexer: compounds split by the SSRC their feedback is about.
#include <gst/check/gstharness.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include "rtp_element_testutil.h"

namespace
{

// Pushes RTCP compounds into the ruxrtcpdemux element and compares, byte for byte, what leaves its
// fixed source pad and its per-SSRC request pads. A fresh element is built for each test, and the
// pads a test wants must be requested before it pushes. The later tests call the class's request
// and release functions directly, then make the downstream peer fail, to pin down refusals and
// error flow.
const uint32_t kSender = 0x10203040, kA = 1111, kB = 2222;

class RuxRtcpDemux : public RtpElementTest
{
protected:
  void SetUp() override
  {
    h = gst_harness_new_with_padnames("ruxrtcpdemux", "sink", "src");
    gst_harness_set_src_caps_str(h, "application/x-rtcp");
  }
  void TearDown() override
  {
    // These harnesses are attached to h's element, so they are torn down while h still holds it.
    for (GstHarness *p : pads)
      gst_harness_teardown(p);
    gst_harness_teardown(h);
  }
  GstHarness *padFor(uint32_t ssrc)
  {
    // The pad name carries the SSRC in decimal: kA gives "src_1111".
    const std::string name = "src_" + std::to_string(ssrc);
    GstHarness *p = gst_harness_new_with_element(h->element, nullptr, name.c_str());
    pads.push_back(p);
    return p;
  }
  // Everything a harness got, each output checked as a normal compound.
  static std::vector<Bytes> drain(GstHarness *p)
  {
    std::vector<Bytes> out;
    // try_pull does not wait, so an output that got nothing yields an empty vector.
    while (GstBuffer *b = gst_harness_try_pull(p)) {
      // The strict check wants a compound to start with a sender or receiver report, which
      // reduced-size feedback lacks.
      EXPECT_TRUE(gst_rtcp_buffer_validate(b));
      out.push_back(takeBytes(b));
    }
    return out;
  }
  GstHarness *h = nullptr;
  std::vector<GstHarness *> pads;
};

TEST_F(RuxRtcpDemux, WithoutPadsPassesCompoundsUnchanged)
{
  // Reduced-size feedback passes the receive check and stays as it is.
  for (const Bytes &in : {concat({senderReport(kSender), app(kA)}), pli(kSender, kA)}) {
    ASSERT_EQ(gst_harness_push(h, toBuffer(in)), GST_FLOW_OK);
    // The lone PLI comes out without a report in front; the split cases below, where pads exist,
    // expect one.
    EXPECT_EQ(takeBytes(gst_harness_pull(h)), in);
  }
}

TEST_F(RuxRtcpDemux, InvalidInputIsDropped)
{
  Bytes bad = senderReport(kSender);
  // The length field counts 32-bit words minus one, so 9 claims at least 40 bytes.
  bad[3] = 9; // length beyond the buffer
  // A drop still returns OK: one bad packet must not stop the upstream flow.
  EXPECT_EQ(gst_harness_push(h, toBuffer(bad)), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_try_pull(h), nullptr);
}

TEST_F(RuxRtcpDemux, SplitsCompoundsByTheSsrcTheyAreAbout)
{
  struct Case {
    const char *what;
    Bytes in;
    std::vector<Bytes> src, a, b;
  };
  const Bytes emptyRr = receiverReport(kSender);
  // A request pad gets the feedback about its SSRC behind a receiver report, since a compound may
  // not start with APP or PSFB. Incoming receiver reports go to each pad, while the NACK stays on
  // the main output even though it names kA. The report's sender is taken from the input; the lone
  // APP for 3333 offers none, hence 0.
  const Case cases[] = {
      {"SR + APP(A)",
       concat({senderReport(kSender), app(kA)}),
       {senderReport(kSender)},
       {concat({emptyRr, app(kA)})},
       {}},
      {"RR + SDES",
       concat({receiverReport(kSender), sdes(kSender)}),
       {concat({receiverReport(kSender), sdes(kSender)})},
       {receiverReport(kSender)},
       {receiverReport(kSender)}},
      {"lone reduced-size PSFB for A",
       pli(kSender, kA),
       {},
       {concat({emptyRr, pli(kSender, kA)})},
       {}},
      {"PSFB for an SSRC without pad, NACK",
       concat({receiverReport(kSender), pli(kSender, 3333), nack(kSender, kA)}),
       {concat({receiverReport(kSender), pli(kSender, 3333), nack(kSender, kA)})},
       {receiverReport(kSender)},
       {receiverReport(kSender)}},
      {"lone APP for an SSRC without pad",
       app(3333),
       {concat({receiverReport(0), app(3333)})},
       {},
       {}},
  };
  GstHarness *a = padFor(kA);
  GstHarness *b = padFor(kB);
  // All cases run through one element, and draining each output leaves nothing behind for the next
  // case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(gst_harness_push(h, toBuffer(c.in)), GST_FLOW_OK);
    EXPECT_EQ(drain(h), c.src);
    EXPECT_EQ(drain(a), c.a);
    EXPECT_EQ(drain(b), c.b);
  }
}

TEST_F(RuxRtcpDemux, RequestAndReleaseRefuseWhatTheyCannotServe)
{
  GstElement *demux = h->element;
  GstElementClass *klass = GST_ELEMENT_GET_CLASS(demux);
  GstPadTemplate *templ = gst_element_class_get_pad_template(klass, "src_%u");
  GstPad *pad = gst_element_request_pad(demux, templ, "src_77", nullptr);
  ASSERT_NE(pad, nullptr);
  // The element's own checks, below GStreamer's.
  EXPECT_EQ(klass->request_new_pad(demux, templ, "src_77", nullptr), nullptr);
  EXPECT_EQ(klass->request_new_pad(demux, templ, nullptr, nullptr), nullptr);
  EXPECT_EQ(klass->request_new_pad(demux, templ, "src_x", nullptr), nullptr);
  // The name "src_78" is free and well formed, so only the template can be the reason for refusal
  // here and below.
  EXPECT_EQ(klass->request_new_pad(demux, gst_element_class_get_pad_template(klass, "sink"),
                                   "src_78", nullptr),
            nullptr);
  EXPECT_EQ(klass->request_new_pad(demux, gst_element_class_get_pad_template(klass, "src"),
                                   "src_78", nullptr),
            nullptr);
  // A pad that is not ours, named without or with an unknown number, is left alone.
  for (const char *name : {"src_other", "src_12345"}) {
    GstPad *foreign = gst_pad_new(name, GST_PAD_SRC);
    klass->release_pad(demux, foreign);
    gst_object_unref(foreign);
  }
  // The lookup returns a reference of its own, dropped next; the one from the request is dropped
  // after the release.
  EXPECT_EQ(gst_element_get_static_pad(demux, "src_77"), pad);
  gst_object_unref(pad);
  gst_element_release_request_pad(demux, pad);
  gst_object_unref(pad);
  // The SSRC is free again.
  pad = gst_element_request_pad(demux, templ, "src_77", nullptr);
  ASSERT_NE(pad, nullptr);
  gst_element_release_request_pad(demux, pad);
  gst_object_unref(pad);
}

GstFlowReturn refuse(GstPad *, GstObject *, GstBuffer *buf)
{
  // A chain function owns its buffer, even when it returns an error.
  gst_buffer_unref(buf);
  return GST_FLOW_ERROR;
}

TEST_F(RuxRtcpDemux, FailedForwardDropsThePerSsrcOutputs)
{
  GstHarness *a = padFor(kA);
  // This replaces the peer of the main output only; the pad for kA would still accept data.
  gst_pad_set_chain_function(h->sinkpad, refuse);
  // The compound has a part for each output: the report fails on the main one, so the APP must not
  // reach kA.
  EXPECT_EQ(gst_harness_push(h, toBuffer(concat({senderReport(kSender), app(kA)}))),
            GST_FLOW_ERROR);
  EXPECT_TRUE(drain(a).empty());
}

} // namespace
