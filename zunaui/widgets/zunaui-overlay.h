// A framed panel drawn from nine background images with an optional title and close button
// (the base of the keypad and info panels), and the overlay bin: an overlay around one child,
// with scroll bars when the child is scrollable and does not fit.
#pragma once

#include "zunaui-actor.h"

G_BEGIN_DECLS

#define ZUNAUI_TYPE_OVERLAY (zunaui_overlay_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiOverlay, zunaui_overlay, ZUNAUI, OVERLAY, ZunauiActor)

struct _ZunauiOverlayClass {
  ZunauiActorClass parent_class;
  // Closes the overlay; the default destroys it. TRUE when it closed.
  gboolean (*close)(ZunauiOverlay *overlay);
};

gboolean zunaui_overlay_close(ZunauiOverlay *overlay);
// Shrinks `box` by the frame (inner) or grows it by the frame (outer). The frame's images must
// exist (resources applied).
void zunaui_overlay_get_content_box(ZunauiOverlay *overlay, ClutterActorBox *box, gboolean inner);

#define ZUNAUI_TYPE_OVERLAY_BIN (zunaui_overlay_bin_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiOverlayBin, zunaui_overlay_bin, ZUNAUI, OVERLAY_BIN, ZunauiOverlay)

struct _ZunauiOverlayBinClass {
  ZunauiOverlayClass parent_class;
};

ClutterActor *zunaui_overlay_bin_new(ZunauiResource title, ClutterActor *child,
                                     ZunauiAlignment horizontal, ZunauiAlignment vertical);
// The actor inside the frame (borrowed), NULL when none was given.
ClutterActor *zunaui_overlay_bin_get_child(ZunauiOverlayBin *bin);

G_END_DECLS
