// The participant presenter names a participant's video streams on the stage when the framework
// adds the participant or updates its details; streams without a picture on the stage are
// skipped, and a report from a framework thread is applied on the main thread.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kezparticipant.h"
#include "kezrendererinfo.h"
#include "zuna-participant-presenter.h"
#include "zuna-stream-manager.h"
#include "zuna-video-renderer.h"
#include "zunaui-video-element.h"
#include "zunaui_cd_fakes.h"
#include "zunaui_test_fixture.h"

namespace
{

// Checks the path from a participant report to the name shown on a stage element. SetUp builds it
// from the bottom up: a fake stage, a renderer factory over it, a stream manager over the factory
// and the presenter over the manager. A test creates renderers through the factory, sends
// participant events through listener_ and reads the result back from the element's display-name.
// Reports made on the test's own thread show at once, while one made on another thread needs
// drain() first.
class ParticipantPresenterTest : public ZunauiFixture
{
protected:
  void SetUp() override
  {
    ZunauiFixture::SetUp();
    stage_ = zunaui_cd::fake_stage_new();
    factory_ = zuna_video_renderer_factory_new(ZUNAUI_VIDEO_STREAM_FACTORY(stage_));
    manager_ = zuna_stream_manager_new(factory_);
    presenter_ = zuna_participant_presenter_new(manager_, NULL);
    // The same object seen through its listener interface. The cast takes no reference, so
    // TearDown has nothing extra to release.
    listener_ = KEZ_CONFERENCE_PARTICIPANT_LISTENER(presenter_);
  }
  void TearDown() override
  {
    g_object_unref(presenter_);
    g_object_unref(manager_);
    g_object_unref(factory_);
    g_object_unref(stage_);
    ZunauiFixture::TearDown();
  }

  // A received video stream with `stream_id`, on the stage.
  KezRenderer *video(gint stream_id)
  {
    KezRendererInfo *info = kez_renderer_info_new("video", "main", 1, 0, 1, stream_id);
    KezRenderer *r = kez_renderer_factory_create(KEZ_RENDERER_FACTORY(factory_), info);
    g_object_unref(info);
    return r;
  }

  // g_object_get hands out a reference to the element and a copy of the name, so both are released
  // here. A NULL name becomes an empty string, because std::string cannot be built from NULL.
  static std::string name_of(KezRenderer *renderer)
  {
    ClutterActor *element = NULL;
    g_object_get(zuna_video_renderer_get_stream(ZUNA_VIDEO_RENDERER(renderer)), "element", &element,
                 NULL);
    gchar *name = NULL;
    g_object_get(element, "display-name", &name, NULL);
    std::string out = name ? name : "";
    g_free(name);
    g_object_unref(element);
    return out;
  }

  static void drain()
  {
    while (g_main_context_iteration(NULL, FALSE)) {
    }
  }

  zunaui_cd::FakeStage *stage_ = nullptr;
  ZunaVideoRendererFactory *factory_ = nullptr;
  ZunaStreamManager *manager_ = nullptr;
  ZunaParticipantPresenter *presenter_ = nullptr;
  KezConferenceParticipantListener *listener_ = nullptr;
};

TEST_F(ParticipantPresenterTest, NamesTheParticipantsStreamsOnTheStage)
{
  KezRenderer *ann_video = video(7), *other_video = video(8);
  // Read as a baseline, so the test need not know what an unnamed element shows.
  const std::string unnamed = name_of(other_video);
  KezParticipant *ann = kez_participant_new();
  g_object_set(ann, "name", "Ann", "uri", "sip:ann@example.org", NULL);
  kez_participant_add_media_stream(ann, 9); // audio, or not shown: skipped
  // Stream 7 is added after 9, which has no renderer, so the name reaches 7 only if the skip does
  // not end the walk through Ann's streams.
  kez_participant_add_media_stream(ann, 7);

  kez_conference_participant_listener_on_participant_added(listener_, NULL, ann);
  EXPECT_EQ(name_of(ann_video), "Ann");
  EXPECT_EQ(name_of(other_video), unnamed);

  g_object_set(ann, "name", "Ann Lee", NULL);
  kez_conference_participant_listener_on_participant_info_updated(listener_, NULL, ann);
  EXPECT_EQ(name_of(ann_video), "Ann Lee");
  kez_conference_participant_listener_on_participant_removed(listener_, NULL, ann);
  EXPECT_EQ(name_of(ann_video), "Ann Lee");

  // Reported on a framework thread, the update waits for the main loop.
  g_object_set(ann, "name", "Ann L.", NULL);
  std::thread([this, ann] {
    kez_conference_participant_listener_on_participant_info_updated(listener_, NULL, ann);
  }).join();
  // join() has returned, so the report has already been made; the old name here shows that its
  // effect is deferred.
  EXPECT_EQ(name_of(ann_video), "Ann Lee");
  drain();
  EXPECT_EQ(name_of(ann_video), "Ann L.");

  g_object_unref(ann);
  g_object_unref(ann_video);
  g_object_unref(other_video);
}

TEST_F(ParticipantPresenterTest, StreamManagerIsAReadableConstructProperty)
{
  ZunaStreamManager *held = NULL;
  g_object_get(presenter_, "stream-manager", &held, NULL);
  EXPECT_EQ(held, manager_);
  g_clear_object(&held);
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(presenter_), "stream-manager");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(g_param_spec_get_nick(spec), "Stream manager");
  EXPECT_STREQ(g_param_spec_get_blurb(spec), "Stream manager to query stream from");
  EXPECT_TRUE(spec->flags & G_PARAM_CONSTRUCT_ONLY);
}

} // namespace
