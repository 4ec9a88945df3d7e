/*
 * Gives tests a GObject that implements the video stream factory interface. A create call passes
 * through the interface table to one function, which notes the origin, makes a real stream,
 * remembers its pointer and, if there is a container, adds the stream's element to it.
 */
#include "zunaui_cd_fakes.h"

namespace zunaui_cd
{

struct FakeStageClass {
  GObjectClass parent_class;
};

static ZunauiVideoStream *create_video_stream(ZunauiVideoStreamFactory *factory,
                                              ZunauiVideoOrigin origin)
{
  auto *self = reinterpret_cast<FakeStage *>(factory);
  self->origins->push_back(origin);
  ZunauiVideoStream *stream = zunaui_video_stream_new(origin);
  self->made->push_back(stream);
  if (self->container)
    clutter_actor_add_child(self->container, zunaui_video_stream_get_element(stream));
  return stream;
}

static void fake_stage_iface_init(ZunauiVideoStreamFactoryInterface *iface)
{
  iface->create_video_stream = create_video_stream;
}

G_DEFINE_TYPE_WITH_CODE(FakeStage, fake_stage, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_VIDEO_STREAM_FACTORY,
                                              fake_stage_iface_init))

static void fake_stage_finalize(GObject *object)
{
  auto *self = reinterpret_cast<FakeStage *>(object);
  delete self->origins;
  delete self->made;
  G_OBJECT_CLASS(fake_stage_parent_class)->finalize(object);
}

static void fake_stage_class_init(FakeStageClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = fake_stage_finalize;
}

static void fake_stage_init(FakeStage *self)
{
  // GObject zero-fills the instance and runs no C++ constructors, so the vectors are allocated
  // here and deleted in finalize.
  self->origins = new std::vector<guint>;
  self->made = new std::vector<ZunauiVideoStream *>;
}

FakeStage *fake_stage_new(ClutterActor *container)
{
  auto *stage = static_cast<FakeStage *>(g_object_new(fake_stage_get_type(), nullptr));
  // No reference is taken, so the container must outlive the making of streams.
  stage->container = container;
  return stage;
}

} // namespace zunaui_cd
