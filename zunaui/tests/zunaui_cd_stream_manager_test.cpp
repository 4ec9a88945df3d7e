// The renderer factory and the stream manager: audio goes to the framework's default factory,
// video becomes a stream of the right origin on the stage, built on the main thread even when
// a framework thread asks; stream ids find their streams, and weight and quality requests reach
// the attached call only for registered streams.

#include <gtest/gtest.h>

#include <thread>

#include "kezdefaultaudiorenderer.h"
#include "kezrendererinfo.h"
#include "kezstreamlistener.h"
#include "kezstreammanagerpolicy.h"
#include "zuna-stream-manager.h"
#include "zuna-video-renderer.h"
#include "zunaui-threads.h"
#include "zunaui_cd_fakes.h"
#include "zunaui_test_fixture.h"

namespace
{

using zunaui_cd::fake_stage_new;
using zunaui_cd::FakeStage;

// A call's stream policy that takes every change and never asks for a calculation.
struct Policy {
  GObject parent;
};
struct PolicyClass {
  GObjectClass parent_class;
};
gboolean policy_take(KezStreamManagerPolicy *, KezStreamPolicyData *)
{
  return FALSE;
}
gboolean policy_change(KezStreamManagerPolicy *, KezStreamPolicyData *, gfloat)
{
  return FALSE;
}
void policy_calculate(KezStreamManagerPolicy *, KezStreamPolicyDataList *,
                      KezConferenceStreamManager *)
{
}
void policy_iface_init(KezStreamManagerPolicyInterface *iface)
{
  iface->on_stream_added = policy_take;
  iface->on_stream_removed = policy_take;
  iface->on_stream_policy_weight_changed = policy_change;
  iface->on_stream_policy_quality_changed = policy_change;
  iface->perform_policy_calculation = policy_calculate;
}
// The macro writes policy_get_type(), which call_with_stream() uses to make the object, and
// registers the interface so that the KEZ_STREAM_MANAGER_POLICY cast succeeds.
G_DEFINE_TYPE_WITH_CODE(Policy, policy, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(KEZ_TYPE_STREAM_MANAGER_POLICY, policy_iface_init))
void policy_class_init(PolicyClass *) {}
void policy_init(Policy *) {}

// Each emission adds one entry to both vectors, so equal positions belong to the same renderer.
struct Created {
  std::vector<guint> ids;
  std::vector<gpointer> renderers;
};

void on_created(ZunaVideoRendererFactory *, guint id, gpointer renderer, gpointer data)
{
  static_cast<Created *>(data)->ids.push_back(id);
  static_cast<Created *>(data)->renderers.push_back(renderer);
}

class ZunaStreamManagerTest : public ZunauiFixture
{
protected:
  // Order matters: the factory is built on the stage and the manager on the factory. The handler
  // gets the address of created_, which stays valid because TearDown releases the factory before
  // the fixture itself is destroyed.
  void SetUp() override
  {
    ZunauiFixture::SetUp();
    stage_ = fake_stage_new();
    factory_ = zuna_video_renderer_factory_new(ZUNAUI_VIDEO_STREAM_FACTORY(stage_));
    manager_ = zuna_stream_manager_new(factory_);
    g_signal_connect(factory_, "renderer-created", G_CALLBACK(on_created), &created_);
  }
  // Undoes SetUp backwards, so the manager goes before the factory it was given and the factory
  // before the stage. Tests release their own renderers before it runs.
  void TearDown() override
  {
    g_object_unref(manager_);
    g_object_unref(factory_);
    g_object_unref(stage_);
    ZunauiFixture::TearDown();
  }

  // The info object is only needed for the request and is released here; the renderer belongs to
  // the caller, who must unref it.
  KezRenderer *create(const char *media, gint origin, gint session_type, gint stream_id)
  {
    KezRendererInfo *info =
        kez_renderer_info_new(media, "main", origin, session_type, 1, stream_id);
    KezRenderer *r = kez_renderer_factory_create(KEZ_RENDERER_FACTORY(factory_), info);
    g_object_unref(info);
    return r;
  }

  // A call's stream manager that knows stream `id` and has a policy.
  static KezConferenceStreamManager *call_with_stream(gint id)
  {
    KezConferenceStreamManager *mgr = kez_conference_stream_manager_new(nullptr, nullptr);
    kez_stream_listener_on_stream_added(KEZ_STREAM_LISTENER(mgr), id, "sip:b@example.org");
    kez_stream_listener_on_stream_setup_finished(KEZ_STREAM_LISTENER(mgr), id);
    GObject *policy = G_OBJECT(g_object_new(policy_get_type(), nullptr));
    kez_conference_stream_manager_set_policy(mgr, KEZ_STREAM_MANAGER_POLICY(policy));
    g_object_unref(policy);
    return mgr;
  }

  static void expect_critical(const char *check)
  {
    // g_return_if_fail puts its condition into the message as written in the source, so check must
    // repeat that text exactly: "factory != NULL" matches a message that ends in this condition,
    // quoted, and the word "failed". The leading star covers the function name before it.
    std::string pattern = std::string("*assertion `") + check + "' failed";
    g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, pattern.c_str());
  }

  FakeStage *stage_ = nullptr;
  ZunaVideoRendererFactory *factory_ = nullptr;
  ZunaStreamManager *manager_ = nullptr;
  Created created_;
};

TEST_F(ZunaStreamManagerTest, AudioGoesToTheDefaultFactoryUnannounced)
{
  KezRenderer *r = create("audio", 1, 0, 5);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(KEZ_IS_DEFAULT_AUDIO_RENDERER(r));
  EXPECT_TRUE(created_.ids.empty());
  EXPECT_TRUE(stage_->origins->empty());
  g_object_unref(r);
}

TEST_F(ZunaStreamManagerTest, VideoOriginFromOriginAndSessionType)
{
  // The expected stage origin is twice the origin plus the session type: origin 1 with session
  // type 0 gives 2, with session type 1 gives 3.
  struct {
    gint origin, session_type;
    guint stage_origin;
  } cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}};
  // Each case takes a fresh id, 10 to 13, so a lookup cannot be answered by an entry of an earlier
  // case.
  gint stream_id = 10;
  for (const auto &c : cases) {
    KezRenderer *r = create("video", c.origin, c.session_type, stream_id);
    ASSERT_TRUE(ZUNA_IS_VIDEO_RENDERER(r));
    ZunauiVideoStream *stream = zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(r));
    EXPECT_EQ(zunaui_video_stream_get_origin(stream), c.stage_origin);
    EXPECT_EQ(stage_->origins->back(), c.stage_origin);
    EXPECT_EQ(created_.ids.back(), guint(stream_id));
    EXPECT_EQ(created_.renderers.back(), r);
    ZunauiVideoStream *found = zuna_stream_manager_get_stream(manager_, stream_id);
    EXPECT_EQ(found, stream);
    // The lookup returned a reference of its own, while the stream got from the renderer is
    // borrowed. It has to go before the renderer does, or the stream would live on and the null
    // lookup below would fail.
    g_clear_object(&found);
    g_object_unref(r);
    // The stream went with its renderer (on this, the main thread), and so did its entry.
    EXPECT_EQ(zuna_stream_manager_get_stream(manager_, stream_id), nullptr);
    ++stream_id;
  }
}

// A framework thread waits while the main thread builds the stream.
TEST_F(ZunaStreamManagerTest, CreateFromAFrameworkThreadBuildsOnTheMainThread)
{
  KezRenderer *r = nullptr;
  // Starts false so that a signal that never arrives fails the check; the handler sets it when it
  // runs off the main thread.
  bool built_on_main = false;
  g_signal_connect_swapped(factory_, "renderer-created", G_CALLBACK(+[](bool *flag) {
                             // Emitted on the asking thread, after the build.
                             *flag = !zunaui_threads_is_main_thread();
                           }),
                           &built_on_main);
  std::atomic<bool> done{false};
  std::thread framework([&] {
    r = create("video", 1, 0, 3);
    done = true;
  });
  // The iteration must not block: setting done wakes no main context, so a blocking one could
  // sleep on after the thread had finished. The build itself is run by these iterations, and
  // without them the thread would wait for ever.
  while (!done)
    g_main_context_iteration(nullptr, FALSE);
  framework.join();
  ASSERT_TRUE(ZUNA_IS_VIDEO_RENDERER(r));
  EXPECT_TRUE(built_on_main);
  EXPECT_EQ(stage_->origins->size(), 1u);
  g_object_unref(r); // on the main thread: the stream goes now
}

TEST_F(ZunaStreamManagerTest, WeightAndQualityReachTheCallOnlyForRegisteredStreams)
{
  KezConferenceStreamManager *call = call_with_stream(4);
  // Made directly rather than by the factory, so the manager never learned of it.
  ZunauiVideoStream *stray = zunaui_video_stream_new(2);
  // Starts TRUE so that the first FALSE below comes from the emission; GLib also resets it to
  // FALSE when no handler is connected.
  gboolean applied = TRUE;
  g_signal_emit_by_name(stray, "set-weight", 0.5f, &applied);
  EXPECT_FALSE(applied) << "a stream whose renderer was never registered";

  KezRenderer *r = create("video", 1, 0, 4);
  ZunauiVideoStream *stream = zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(r));
  g_signal_emit_by_name(stream, "set-weight", 0.5f, &applied);
  EXPECT_FALSE(applied) << "no call attached";

  zuna_stream_manager_attach(manager_, call);
  g_signal_emit_by_name(stream, "set-weight", 0.5f, &applied);
  EXPECT_TRUE(applied);
  // Raised on the stream's element rather than on the stream; its effect shows in the quality of
  // the stream, 0.5 after one request.
  g_signal_emit_by_name(zunaui_video_stream_get_element(stream), "request-higher-quality-stream");
  EXPECT_FLOAT_EQ(zunaui_video_stream_get_quality(stream), 0.5f);

  zuna_stream_manager_detach(manager_, call);
  g_signal_emit_by_name(stream, "set-quality", 1.0f, &applied);
  EXPECT_FALSE(applied) << "detached";
  g_object_unref(r);
  g_object_unref(stray);
  kez_conference_stream_manager_close(call);
  g_object_unref(call);
}

TEST_F(ZunaStreamManagerTest, SecondAttachLeavesTheFirst)
{
  KezConferenceStreamManager *first = call_with_stream(4);
  KezConferenceStreamManager *second = call_with_stream(4);
  zuna_stream_manager_attach(manager_, first);
  expect_critical("priv->conf_stream_mgr == NULL");
  zuna_stream_manager_attach(manager_, second);
  g_test_assert_expected_messages();
  expect_critical("priv->conf_stream_mgr == conf_stream_mgr");
  // Detaching takes effect only for the call that is attached, so this leaves the first in place.
  zuna_stream_manager_detach(manager_, second);
  g_test_assert_expected_messages();
  zuna_stream_manager_detach(manager_, first); // still the attached one: no message
  for (KezConferenceStreamManager *m : {first, second}) {
    kez_conference_stream_manager_close(m);
    g_object_unref(m);
  }
}

// Self view and presentation preview share stream id -1: the newer keeps the id when the
// older one goes.
TEST_F(ZunaStreamManagerTest, ReplacedEntrySurvivesTheOlderStream)
{
  KezRenderer *older = create("video", 0, 0, -1);
  KezRenderer *newer = create("video", 0, 1, -1);
  // A removal that looked at the id alone would drop the newer stream's entry here; the stream
  // itself has to be compared too.
  g_object_unref(older);
  ZunauiVideoStream *found = zuna_stream_manager_get_stream(manager_, -1);
  EXPECT_EQ(found, zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(newer)));
  g_clear_object(&found);
  g_object_unref(newer);
  EXPECT_EQ(zuna_stream_manager_get_stream(manager_, -1), nullptr);
}

// The manager can go before the streams: they no longer call into it.
TEST_F(ZunaStreamManagerTest, StreamsOutliveTheManager)
{
  KezRenderer *r = create("video", 1, 0, 8);
  g_clear_object(&manager_);
  // Replaces the cleared pointer, because TearDown calls g_object_unref(), which does not accept
  // null.
  manager_ = zuna_stream_manager_new(factory_);
  gboolean applied = TRUE;
  // A handler left behind by the old manager would run on a released object at this emission.
  g_signal_emit_by_name(zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(r)), "set-weight", 0.5f,
                        &applied);
  EXPECT_FALSE(applied);
  g_object_unref(r);
}

TEST_F(ZunaStreamManagerTest, NullArgumentsRefused)
{
  // Calling through the table lets the null factory be passed below: the implementation has
  // already been looked up on the real one.
  KezRendererFactoryInterface *iface = KEZ_RENDERER_FACTORY_GET_IFACE(factory_);
  expect_critical("renderer_info != NULL");
  EXPECT_EQ(iface->create(KEZ_RENDERER_FACTORY(factory_), nullptr), nullptr);
  expect_critical("factory != NULL");
  KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 1, 1);
  EXPECT_EQ(iface->create(nullptr, info), nullptr);
  g_test_assert_expected_messages();
  g_object_unref(info);
}

} // namespace
