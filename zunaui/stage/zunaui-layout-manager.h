// Base of the layouts that place the video elements on the stage: which elements a layout
// shows, how each origin looks, and where they go.
#pragma once

#include <clutter/clutter.h>

G_BEGIN_DECLS

// Where an element's picture comes from.
typedef guint ZunauiVideoOrigin;
enum {
  ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA = 0,
  ZUNAUI_VIDEO_ORIGIN_LOCAL_PRESENTATION = 1,
  ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA = 2,
  ZUNAUI_VIDEO_ORIGIN_REMOTE_PRESENTATION = 3,
  ZUNAUI_VIDEO_ORIGIN_COUNT = 4
};

// What `allocate_child` gets for each element. The element is a video element: an actor with
// the construct-only unsigned property "origin" and the appearance properties "drop-shadow",
// "border-size", "reflection", "feed-infobar" and "draggable".
typedef struct {
  ClutterActor *element;
  ZunauiVideoOrigin origin;
  guint width;  // the frame size
  guint height;
} ZunauiChildInfo;

// How a layout shows elements of one origin; the caller clears it before asking.
typedef struct {
  gboolean drop_shadow;
  gboolean reflection;
  gboolean border;
  gboolean draggable;
  gboolean feed_infobar;
  gboolean focus;  // double-clicking such an element switches to this layout
} ZunauiChildAppearance;

#define ZUNAUI_TYPE_LAYOUT_MANAGER (zunaui_layout_manager_get_type())
G_DECLARE_DERIVABLE_TYPE(ZunauiLayoutManager, zunaui_layout_manager, ZUNAUI, LAYOUT_MANAGER,
                         GObject)

struct _ZunauiLayoutManagerClass {
  GObjectClass parent_class;

  void (*allocate)(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                   ClutterAllocationFlags flags);
  void (*paint)(ZunauiLayoutManager *layout);
  void (*allocate_child)(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                         ClutterAllocationFlags flags, const ZunauiChildInfo *info);
  gboolean (*setup_child_element)(ZunauiLayoutManager *layout, ClutterActor *element);
  void (*teardown_child_element)(ZunauiLayoutManager *layout, ClutterActor *element);
  void (*query_video_origin)(ZunauiLayoutManager *layout, ZunauiVideoOrigin origin,
                             ZunauiChildAppearance *appearance);
  gint (*compare_origins)(ZunauiLayoutManager *layout, ZunauiVideoOrigin a,
                          ZunauiVideoOrigin b);
  void (*attached_changed)(ZunauiLayoutManager *layout, gboolean attached);
  void (*set_container)(ZunauiLayoutManager *layout, ClutterActor *container);
  guint (*get_preferred_toolbar_bottom_offset)(ZunauiLayoutManager *layout);
};

void zunaui_layout_manager_attach(ZunauiLayoutManager *layout);
void zunaui_layout_manager_detach(ZunauiLayoutManager *layout);
// Adds a video element unless the layout refuses it; sets its appearance for its origin.
gboolean zunaui_layout_manager_add_element(ClutterActor *element, ZunauiLayoutManager *layout);
void zunaui_layout_manager_remove_element(ClutterActor *element, ZunauiLayoutManager *layout);
// The elements in painting order (borrowed).
GList *zunaui_layout_manager_get_elements(ZunauiLayoutManager *layout);
void zunaui_layout_manager_allocate(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                                    ClutterAllocationFlags flags);
void zunaui_layout_manager_paint(ZunauiLayoutManager *layout);
guint zunaui_layout_get_preferred_toolbar_bottom_offset(ZunauiLayoutManager *layout);

// Allocates the element as large as fits in the box at its frame's aspect ratio, centred.
void zunaui_layout_manager_allocate_fitted(const ZunauiChildInfo *info,
                                           const ClutterActorBox *box,
                                           ClutterAllocationFlags flags);
// Allocates the element as a picture-in-picture (the video element's inset placement).
void zunaui_layout_manager_allocate_inset(const ZunauiChildInfo *info, const ClutterActorBox *box,
                                          ClutterAllocationFlags flags);
// The fitted box itself; FALSE (result untouched) for an empty frame.
gboolean zunaui_fitted_box(guint frame_width, guint frame_height, const ClutterActorBox *box,
                           ClutterActorBox *result);
// The picture-in-picture size and place: a quarter of the box's width plus the border on each
// side, the frame's aspect ratio, at the fractional anchor inside the box. FALSE for an empty
// frame.
gboolean zunaui_inset_box(guint frame_width, guint frame_height, gfloat border,
                          gfloat anchor_x, gfloat anchor_y, const ClutterActorBox *box,
                          ClutterActorBox *result);

G_END_DECLS
