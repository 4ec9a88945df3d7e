// Stand-ins the renderer and stream manager tests share: a stage that makes video streams
// (recording the origins asked for) and a stream policy that accepts every change.
#pragma once

#include <vector>

#include "zunaui-video-stream-factory.h"

namespace zunaui_cd
{

struct FakeStage {
  GObject parent;
  std::vector<guint> *origins;
  std::vector<ZunauiVideoStream *> *made; // borrowed: the renderers hold them
  ClutterActor *container;                // where the elements go, or NULL
};

GType fake_stage_get_type();
FakeStage *fake_stage_new(ClutterActor *container = nullptr);

} // namespace zunaui_cd
