// Chain building and state helpers against GStreamer's own elements.
#include "kezgstutil.h"

#include <string>
#include <vector>

#include "kezmediatest.h"

namespace
{

::testing::Environment *const gst_env = ::testing::AddGlobalTestEnvironment(new KezGstEnvironment);

// The element comes back with a floating reference, which the bin it is added to takes over. A
// missing factory fails the test but does not stop it, so the caller still gets null.
GstElement *make(const char *factory, const char *name)
{
  GstElement *e = gst_element_factory_make(factory, name);
  EXPECT_NE(e, nullptr) << factory;
  return e;
}

// The chain starting at @first, following each "src" pad to its peer.
std::vector<std::string> chain_from(GstBin *bin, const char *first)
{
  std::vector<std::string> names;
  std::string name = first;
  // An empty peer name ends the walk, be it an unlinked source pad or an element without one, such
  // as a fakesink. A chain linked in a circle would never end.
  while (!name.empty()) {
    names.push_back(name);
    GstElement *e = gst_bin_get_by_name(bin, name.c_str());
    name = kez_test_peer_element_name(e, "src");
    gst_object_unref(e);
  }
  return names;
}

TEST(KezGstUtil, AddlinkBuildsTheChainInOrder)
{
  // Sinking the floating reference makes the test the owner, so the final unref frees the bin and
  // its children.
  GstBin *bin = GST_BIN(gst_object_ref_sink(gst_bin_new("chain")));
  addlink_element_to_bin(bin, make("identity", "a"));
  EXPECT_EQ(chain_from(bin, "a"), (std::vector<std::string>{"a"}));
  addlink_element_to_bin(bin, make("identity", "b"));
  addlink_element_to_bin(bin, make("identity", "c"));
  EXPECT_EQ(chain_from(bin, "a"), (std::vector<std::string>{"a", "b", "c"}));
  gst_object_unref(bin);
}

TEST(KezGstUtil, InsertRightOfAndRemoveRestoreTheChain)
{
  GstBin *bin = GST_BIN(gst_object_ref_sink(gst_bin_new("chain")));
  addlink_element_to_bin(bin, make("identity", "a"));
  addlink_element_to_bin(bin, make("identity", "b"));
  addlink_element_to_bin(bin, make("fakesink", "end"));
  GstElement *a = gst_bin_get_by_name(bin, "a");
  GstElement *x = make("identity", "x");
  // The bin takes over the floating reference and drops it on removal. This second one keeps x
  // alive for the checks on its parent and its peer.
  gst_object_ref(x);

  addlink_element_to_bin_right_of(bin, a, x);
  EXPECT_EQ(chain_from(bin, "a"), (std::vector<std::string>{"a", "x", "b", "end"}));

  unlink_and_remove_element_from_bin(bin, x);
  EXPECT_EQ(chain_from(bin, "a"), (std::vector<std::string>{"a", "b", "end"}));
  EXPECT_EQ(GST_OBJECT_PARENT(x), nullptr);
  EXPECT_EQ(kez_test_peer_element_name(x, "sink"), "");

  gst_object_unref(x);
  gst_object_unref(a);
  gst_object_unref(bin);
}

TEST(KezGstUtilDeathTest, AddlinkBehindASinkIsAProgrammingError)
{
  // The child process runs the test binary anew instead of carrying on from a fork, which matters
  // once GLib or GStreamer threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fakesink has no source pad, so the identity has nothing to be linked behind. The pattern
  // ties the death to the expected assertion, so a crash elsewhere does not pass.
  EXPECT_DEATH(
      {
        GstBin *bin = GST_BIN(gst_bin_new("chain"));
        addlink_element_to_bin(bin, gst_element_factory_make("fakesink", NULL));
        addlink_element_to_bin(bin, gst_element_factory_make("identity", NULL));
      },
      "GST_BIN_NUMCHILDREN");
}

TEST(KezGstUtil, WaitedChangeReturnsAtOnceWhenTheChangeIsAsynchronous)
{
  // A sink that prerolls answers PAUSED asynchronously and, with no data, never gets there.
  GstElement *pipeline = gst_pipeline_new("async");
  GstElement *src = make("fakesrc", NULL);
  g_object_set(src, "num-buffers", 0, NULL);
  GstElement *sink = make("fakesink", NULL);
  // Nothing feeds the queue, so the sink gets no buffer to preroll on and the change to PAUSED
  // stays pending.
  gst_bin_add_many(GST_BIN(pipeline), make("queue", "q"), sink, NULL);
  gst_element_link(gst_bin_get_by_name(GST_BIN(pipeline), "q"), sink);
  gst_object_unref(src);
  gint64 start = g_get_monotonic_time();
  change_element_state(pipeline, GST_STATE_PAUSED, TRUE);
  EXPECT_LT(g_get_monotonic_time() - start, 1 * G_USEC_PER_SEC);
  stop_element(pipeline);
  GstState state;
  // A timeout of 0 reads the state without waiting, so the stop must have completed by the time it
  // returned.
  gst_element_get_state(pipeline, &state, NULL, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(KezGstUtil, VerifyBinElementsStateSeesOneChildBehind)
{
  GstBin *bin = GST_BIN(gst_object_ref_sink(gst_bin_new("states")));
  GstElement *a = make("identity", "a");
  GstElement *b = make("identity", "b");
  gst_bin_add_many(bin, a, b, NULL);
  ASSERT_TRUE(try_play_bin(bin));
  EXPECT_TRUE(verify_bin_elements_state(bin, GST_STATE_PLAYING));

  // A locked child no longer follows its parent, so b can be put in PAUSED while the bin and a
  // stay in PLAYING.
  gst_element_set_locked_state(b, TRUE);
  change_element_state(b, GST_STATE_PAUSED, TRUE);
  EXPECT_FALSE(verify_bin_elements_state(bin, GST_STATE_PLAYING));

  // The bin's own stop passes over the locked b, which must reach NULL before it is disposed of.
  change_element_state(b, GST_STATE_NULL, TRUE);
  stop_element(GST_ELEMENT(bin));
  gst_object_unref(bin);
}

TEST(KezGstUtil, LockAndPlayKeepsTheElementPlayingThroughItsParentsStop)
{
  GstBin *bin = GST_BIN(gst_object_ref_sink(gst_bin_new("parent")));
  GstElement *child = make("identity", "child");
  gst_bin_add(bin, child);
  lock_and_play_element(child);
  // An unlocked child would be taken to READY along with the bin.
  change_element_state(GST_ELEMENT(bin), GST_STATE_READY, TRUE);
  GstState state;
  gst_element_get_state(child, &state, NULL, 0);
  EXPECT_EQ(state, GST_STATE_PLAYING);
  // The parent's stop does not reach this child, so it is stopped by itself before the bin lets go
  // of it.
  stop_element(child);
  stop_element(GST_ELEMENT(bin));
  gst_object_unref(bin);
}

} // namespace
