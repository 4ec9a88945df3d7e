// What a screen reader is told of the call's stage: the Clutter actors the user reads and
// clicks (buttons, texts) as accessible children of the widget that shows the stage.
#pragma once

#include "zunaui-accessible.h"

#include <clutter/clutter.h>

#include <vector>

namespace Zunaui
{
class StageParts : public AccessibleParts
{
public:
  // root: the actor whose descendants are listed (null: none); it is not owned and may be set
  // again at any time.
  void set_root(ClutterActor *root) { root_ = root; }

  int accessible_part_count() override;
  bool accessible_part(int i, AccessiblePart &part) override;
  bool activate_accessible_part(int i) override;

private:
  // The shown buttons and texts under the root, in paint order; asked afresh each time.
  std::vector<ClutterActor *> controls() const;

  ClutterActor *root_ = nullptr;
};

// The name a screen reader reads for a stage actor: a text's own, a button's text, else the
// actor's name made readable ("end-conference" is "End conference").
Glib::ustring stage_actor_name(ClutterActor *actor);
} // namespace Zunaui
