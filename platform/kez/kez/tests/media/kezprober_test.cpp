// Pad probers, element-added probers and the element finder on real bins and pads.
#include <gst/check/gstharness.h>

#include <atomic>
#include <thread>

#include "kezelementaddedprober.h"
#include "kezelementfinder.h"
#include "kezmediatest.h"
#include "kezmediatestdoubles.h"
#include "kezpadprober.h"

namespace
{

::testing::Environment *const gst_env = ::testing::AddGlobalTestEnvironment(new KezGstEnvironment);

// Puts a prober on the source pad of an identity element in a harness, with a recorder as its
// handler. Tests push buffers, lists and events in, set the recorder's answers, and compare what
// it saw with what came out. The members are initialised in the order written, so the recorder has
// to stand before the prober that is built on it. Later tests in the file build their own bins,
// where they check lookup by name and by glob and the reporting of added elements.
struct ProberFixture : ::testing::Test {
  KezTestRecorder *recorder = kez_test_recorder_new();
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(recorder));
  GstHarness *h = gst_harness_new("identity");

  ProberFixture()
  {
    // Caps have to precede the first buffer, so they are set before a test pushes anything.
    gst_harness_set_src_caps_str(h, "application/x-test");
    EXPECT_TRUE(kez_pad_prober_inject_on_element(prober, h->element, "src"));
  }
  ~ProberFixture() override
  {
    // The harness goes first: it stops the element while the prober and the recorder its probe
    // calls into still exist.
    gst_harness_teardown(h);
    g_object_unref(prober);
    g_object_unref(recorder);
  }
  KezTestRecord &rec() { return *recorder->record; }
  // Buffers that came out of the element after pushing @n.
  guint push(int n)
  {
    // GST_FLOW_OK is expected even where the handler refuses the buffer: a probe that drops data
    // does not make the push fail.
    for (int i = 0; i < n; i++)
      EXPECT_EQ(gst_harness_push(h, gst_buffer_new_allocate(NULL, 4, NULL)), GST_FLOW_OK);
    // A total since the harness was made, not for this call alone. After push(2), a push(1) that
    // gets through returns 3.
    return gst_harness_buffers_received(h);
  }
};

TEST_F(ProberFixture, HandlerAnswersDecideWhatPasses)
{
  // Buffers and events are refused independently: the second row loses its three buffers but not
  // the EOS, the third the EOS but not the buffers.
  struct Case {
    bool pass_buffers, pass_events;
    guint buffers_out;
    bool eos_out;
  } cases[] = {{true, true, 3, true}, {false, true, 0, true}, {true, false, 3, false}};
  for (const Case &c : cases) {
    // Each row needs a new harness: a pad that has seen EOS takes no more buffers, and the count
    // of received buffers has to start at zero.
    gst_harness_teardown(h);
    h = gst_harness_new("identity");
    gst_harness_set_src_caps_str(h, "application/x-test");
    ASSERT_TRUE(kez_pad_prober_inject_on_element(prober, h->element, "src"));
    // Set after the caps have gone through. With pass_events false from the start, the third row
    // would lose them as well and not just the EOS.
    rec().pass_buffers = c.pass_buffers;
    rec().pass_events = c.pass_events;
    EXPECT_EQ(push(3), c.buffers_out) << c.pass_buffers << c.pass_events;
    // Events that went through reach the harness' sink; a dropped EOS never does.
    gst_harness_push_event(h, gst_event_new_eos());
    bool saw_eos = false;
    // The queue also holds the events that opened the stream, so it is read to its end instead of
    // looking at the first one.
    while (GstEvent *e = gst_harness_try_pull_event(h)) {
      saw_eos |= GST_EVENT_TYPE(e) == GST_EVENT_EOS;
      gst_event_unref(e);
    }
    EXPECT_EQ(saw_eos, c.eos_out);
  }
}

TEST_F(ProberFixture, BufferListsAreWalkedBufferByBuffer)
{
  GstBufferList *list = gst_buffer_list_new();
  for (int i = 0; i < 4; i++)
    gst_buffer_list_add(list, gst_buffer_new_allocate(NULL, 4, NULL));
  // Compared as a difference, so the check does not depend on what the recorder counted before.
  int before = rec().buffers;
  EXPECT_EQ(gst_pad_push_list(h->srcpad, list), GST_FLOW_OK);
  EXPECT_EQ(rec().buffers - before, 4);
  EXPECT_EQ(gst_harness_buffers_received(h), 4u);

  rec().pass_buffers = false;
  // gst_pad_push_list() took ownership of the first list, so the second half needs a new one. This
  // time the handler refuses and the total stays at 4.
  list = gst_buffer_list_new();
  gst_buffer_list_add(list, gst_buffer_new_allocate(NULL, 4, NULL));
  EXPECT_EQ(gst_pad_push_list(h->srcpad, list), GST_FLOW_OK);
  EXPECT_EQ(gst_harness_buffers_received(h), 4u);
}

TEST_F(ProberFixture, ClosedProberLeavesThePadsAndPassesData)
{
  // With a refusing handler, a probe left behind by the close would show at once as missing
  // buffers. Closing twice has to be harmless.
  rec().pass_buffers = false;
  kez_pad_prober_close(prober);
  kez_pad_prober_close(prober);
  int seen = rec().buffers;
  EXPECT_EQ(push(2), 2u);
  EXPECT_EQ(rec().buffers, seen);
  // A closed prober places no more probes.
  kez_pad_prober_inject_on_element(prober, h->element, "src");
  EXPECT_EQ(push(1), 3u);
  EXPECT_EQ(rec().buffers, seen);
}

TEST_F(ProberFixture, FlushingEventsReachTheHandlerToo)
{
  push(1);
  int events = rec().events;
  gst_harness_push_event(h, gst_event_new_flush_start());
  gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
  // Flush events have a probe type of their own, which a probe on downstream events does not
  // include; the prober must ask for it or this difference stays 0.
  EXPECT_EQ(rec().events - events, 2);
}

TEST(KezPadProber, HandlersOfDifferentProbersRunSideBySide)
{
  // A's handler waits for B's: with one lock around every handler call this would stall.
  KezTestRecorder *a = kez_test_recorder_new(), *b = kez_test_recorder_new();
  KezPadProber *pa = kez_pad_prober_new(KEZ_DATA_HANDLER(a));
  KezPadProber *pb = kez_pad_prober_new(KEZ_DATA_HANDLER(b));
  GstHarness *ha = gst_harness_new("identity"), *hb = gst_harness_new("identity");
  for (GstHarness *h : {ha, hb})
    gst_harness_set_src_caps_str(h, "application/x-test");
  ASSERT_TRUE(kez_pad_prober_inject_on_element(pa, ha->element, "src"));
  ASSERT_TRUE(kez_pad_prober_inject_on_element(pb, hb->element, "src"));
  std::atomic<bool> b_ran{false}, a_saw_b{false};
  a->record->on_buffer = [&] {
    // Waits at most 200 * 10 ms = 2 s for B. If the probers shared a lock, B's push would block
    // for that time and a_saw_b end up false: the test fails, it does not hang.
    for (int i = 0; i < 200 && !b_ran; i++)
      g_usleep(10000);
    a_saw_b = b_ran.load();
  };
  b->record->on_buffer = [&] { b_ran = true; };
  std::thread pusher([&] { gst_harness_push(ha, gst_buffer_new_allocate(NULL, 1, NULL)); });
  // Time for the other thread to enter A's handler, so that B's buffer comes while A is still
  // waiting.
  g_usleep(50000);
  gst_harness_push(hb, gst_buffer_new_allocate(NULL, 1, NULL));
  // The handlers use locals by reference, and a_saw_b is final only when A's push has returned.
  pusher.join();
  EXPECT_TRUE(a_saw_b);
  gst_harness_teardown(ha);
  gst_harness_teardown(hb);
  g_object_unref(pa);
  g_object_unref(pb);
  g_object_unref(a);
  g_object_unref(b);
}

TEST(KezPadProber, InjectionsOnMissingThingsReturnFalse)
{
  KezTestRecorder *recorder = kez_test_recorder_new();
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(recorder));
  GstElement *sink = gst_element_factory_make("fakesink", NULL);
  gst_object_ref_sink(sink);
  // A fakesink has no source pad, and the empty wrapper below no element to look in: each of these
  // has to end in FALSE.
  EXPECT_FALSE(kez_pad_prober_inject_on_element(prober, sink, "src"));
  KezElementWrapper *empty = kez_element_wrapper_new();
  EXPECT_FALSE(kez_pad_prober_inject_on_wrapped_element(prober, empty, "sink"));
  EXPECT_FALSE(kez_pad_prober_inject_on_named_element_in_wrapped_bin(prober, empty, "x", "sink"));
  g_object_unref(empty);
  gst_object_unref(sink);
  g_object_unref(prober);
  g_object_unref(recorder);
}

// The pipeline of the grabber examples: pipeline > grabber_bin_camera > camera_src, and a
// nested bin two deep.
GstElement *grabber_pipeline()
{
  // Five elements below the pipeline: two at the top, camera_src and inner one level down, deep at
  // the bottom. The finder test counts them, so adding one here changes its numbers.
  GstElement *pipeline = gst_pipeline_new(NULL);
  GstElement *grabber = gst_bin_new("grabber_bin_camera");
  gst_bin_add(GST_BIN(grabber), gst_element_factory_make("videotestsrc", "camera_src"));
  GstElement *outer = gst_bin_new("outer");
  GstElement *inner = gst_bin_new("inner");
  gst_bin_add(GST_BIN(inner), gst_element_factory_make("identity", "deep"));
  gst_bin_add(GST_BIN(outer), inner);
  gst_bin_add_many(GST_BIN(pipeline), grabber, outer, NULL);
  return pipeline;
}

TEST(KezElementFinder, FindsByGlobAtAnyDepth)
{
  GstElement *pipeline = grabber_pipeline();
  // A pattern must match the whole name: "camera*" finds camera_src but not grabber_bin_camera,
  // and "camera" nothing. "*" counts the three bins too, but not the pipeline searched.
  struct Case {
    const char *pattern;
    int count;
  } cases[] = {{"camera*", 1}, {"camera", 0}, {"*camera*", 2}, {"deep", 1}, {"*", 5}};
  for (const Case &c : cases) {
    KezElementFinder *finder = kez_element_finder_new();
    kez_element_finder_search_and_add(finder, GST_BIN(pipeline), c.pattern);
    EXPECT_EQ(kez_element_finder_size(finder), c.count) << c.pattern;
    g_object_unref(finder);
  }
  KezElementFinder *finder = kez_element_finder_new();
  // Searching no bin is allowed and adds nothing, so there is no single element to return.
  kez_element_finder_search_and_add(finder, NULL, "*");
  EXPECT_EQ(kez_element_finder_get_single_element(finder), nullptr);
  // Results of several searches add up, and the single element is the first one found, here
  // camera_src. The caller gets a reference to release.
  kez_element_finder_search_and_add(finder, GST_BIN(pipeline), "camera*");
  kez_element_finder_search_and_add(finder, GST_BIN(pipeline), "deep");
  kez_element_finder_search_and_add(finder, GST_BIN(pipeline), "outer");
  ASSERT_EQ(kez_element_finder_size(finder), 3);
  GstElement *first = kez_element_finder_get_single_element(finder);
  EXPECT_STREQ(GST_ELEMENT_NAME(first), "camera_src");
  gst_object_unref(first);
  g_object_unref(finder);
  gst_object_unref(pipeline);
}

TEST(KezPadProber, FindsANamedElementTwoBinsDeep)
{
  GstElement *pipeline = grabber_pipeline();
  KezTestRecorder *recorder = kez_test_recorder_new();
  KezPadProber *prober = kez_pad_prober_new(KEZ_DATA_HANDLER(recorder));
  KezElementWrapper *wrapper = kez_element_wrapper_new();
  kez_element_wrapper_set_element(wrapper, pipeline);
  EXPECT_TRUE(
      kez_pad_prober_inject_on_named_element_in_wrapped_bin(prober, wrapper, "deep", "src"));
  // The name is compared whole: the beginning of "deep" is not enough.
  EXPECT_FALSE(
      kez_pad_prober_inject_on_named_element_in_wrapped_bin(prober, wrapper, "dee", "src"));
  g_object_unref(wrapper);
  g_object_unref(prober);
  g_object_unref(recorder);
  gst_object_unref(pipeline);
}

TEST(KezElementAddedProber, ReportsMatchingElementsOfAddedBins)
{
  struct Case {
    const char *pattern;
    std::vector<std::string> reported;
  } cases[] = {
      {"*src*", {"camera_src"}}, {"*", {"grabber_bin_camera", "camera_src"}}, {"nothing", {}}};
  for (const Case &c : cases) {
    GstElement *pipeline = gst_pipeline_new(NULL);
    KezTestRecorder *listener = kez_test_recorder_new();
    KezElementWrapper *wrapper = kez_element_wrapper_new();
    kez_element_wrapper_set_element(wrapper, pipeline);
    KezElementAddedProber *prober = kez_element_added_prober_new(wrapper, c.pattern);
    g_object_set(prober, "listener", listener, NULL);
    kez_element_added_prober_connect_to_signal(prober);

    GstElement *grabber = gst_bin_new("grabber_bin_camera");
    // The bin is filled before it joins the pipeline. The pipeline announces the bin itself, so
    // camera_src can be reported only if the prober walks the bin's children; the bin is reported
    // before its child.
    gst_bin_add(GST_BIN(grabber), gst_element_factory_make("videotestsrc", "camera_src"));
    gst_bin_add(GST_BIN(pipeline), grabber);
    EXPECT_EQ(listener->record->added, c.reported) << c.pattern;

    // Silenced without a listener; closed for good.
    g_object_set(prober, "listener", NULL, NULL);
    // The name fits the first two patterns, so in those rows a report that still got through would
    // lengthen the list.
    gst_bin_add(GST_BIN(pipeline), gst_element_factory_make("identity", "camera_src2"));
    g_object_set(prober, "listener", listener, NULL);
    // The listener is back before the close, so it is the close alone that keeps camera_src3 out.
    kez_element_added_prober_close(prober);
    gst_bin_add(GST_BIN(pipeline), gst_element_factory_make("identity", "camera_src3"));
    EXPECT_EQ(listener->record->added, c.reported) << c.pattern;

    g_object_unref(prober);
    g_object_unref(wrapper);
    g_object_unref(listener);
    gst_object_unref(pipeline);
  }
}

} // namespace
