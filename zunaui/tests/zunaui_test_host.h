// A stand-in for the conference stage shared by the layout tests, the scene tool and the
// video-element benchmark: the host's box goes to a layout, and only that layout paints.
#pragma once

#include <clutter/clutter.h>

#include <functional>

#include "zunaui-layout-manager.h"

namespace zunaui_test
{

struct HostData {
  // The layout that places and paints the host's children (not owned).
  ZunauiLayoutManager *layout = nullptr;
  // When set, asked for the layout at every allocation and paint instead (a layout that
  // changes, like a controller's current one).
  std::function<ZunauiLayoutManager *()> current_layout;
  // When set, places the children instead of the layout; it gets the host's inner box.
  std::function<void(const ClutterActorBox &, ClutterAllocationFlags)> allocate;
  // Runs once when the host is disposed, while its children are still there; the hooks above
  // are cleared before it runs.
  std::function<void()> dispose;
};

// A new, floating host actor.
ClutterActor *host_new();
HostData *host_data(ClutterActor *host);

} // namespace zunaui_test
