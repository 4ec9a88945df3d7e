// Records what the conference's media controller is told, for the tests of its callers. Stands
// in for the call model's media controller until that is in the tree; tests only.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace kez_test
{

struct MediaControllerCall {
  void *controller;
  std::string what; // "mute" or "video-potential"
  std::string media_type, label;
  gboolean first, second; // muted; or local and remote can receive video
};

std::vector<MediaControllerCall> media_controller_calls();
void media_controller_reset();

} // namespace kez_test
