// Base of the layouts that place the video elements on the stage.

#include "zunaui-layout-manager.h"
#include "zunaui-video-element.h"

#include <cmath>

// Holds what the layouts have in common: a list of borrowed elements, the look each one gets on
// being added, and the passes that allocate and paint them. The controller attaches a layout while
// it is empty, adds the elements and takes them out again before it detaches. Subclasses join in
// through class hooks, of which setup_child_element and query_video_origin are compulsory;
// compare_origins sets the list order, which is also the default painting order. Two functions at
// the end compute boxes only, for fitting a frame and for sizing a picture-in-picture.
typedef struct {
  gboolean attached;
  GList *elements;  // not owned: the layout controller owns the elements' membership
} ZunauiLayoutManagerPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(ZunauiLayoutManager, zunaui_layout_manager, G_TYPE_OBJECT)

static ZunauiLayoutManagerPrivate *get_priv(ZunauiLayoutManager *layout) {
  return static_cast<ZunauiLayoutManagerPrivate *>(
      zunaui_layout_manager_get_instance_private(layout));
}

// A video element is an actor carrying its construct-only "origin".
static gboolean is_video_element(gpointer element) {
  if (!CLUTTER_IS_ACTOR(element))
    return FALSE;
  // The test goes by property and not by class, so an actor type qualifies as soon as it has an
  // unsigned origin.
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "origin");
  return pspec != nullptr && pspec->value_type == G_TYPE_UINT;
}

static ZunauiVideoOrigin element_origin(ClutterActor *element) {
  guint origin = 0;
  g_object_get(element, "origin", &origin, nullptr);
  return origin;
}

// The frame size: the element's video texture as Clutter adjusted it.
static void element_frame_size(ClutterActor *element, guint *width, guint *height) {
  *width = *height = 0;
  // An actor type without a texture reports 0 x 0, which zunaui_fitted_box takes as no frame yet.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), "texture"))
    return;
  ClutterActor *texture = nullptr;
  // g_object_get returns the object with a reference of its own, which the unref at the end
  // releases.
  g_object_get(element, "texture", &texture, nullptr);
  if (!texture)
    return;
  // The preferred size: the video's own, not the box the picture was last allocated.
  gfloat w = 0, h = 0;
  clutter_actor_get_preferred_size(texture, nullptr, nullptr, &w, &h);
  *width = w > 0 ? static_cast<guint>(w) : 0;
  *height = h > 0 ? static_cast<guint>(h) : 0;
  g_object_unref(texture);
}

static void zunaui_layout_manager_real_allocate(ZunauiLayoutManager *layout,
                                                const ClutterActorBox *box,
                                                ClutterAllocationFlags flags) {
  ZunauiLayoutManagerClass *klass = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout);
  // Only this default needs allocate_child; a layout that overrides allocate, as the bar does, may
  // leave it unset.
  g_return_if_fail(klass->allocate_child != nullptr);
  for (GList *l = get_priv(layout)->elements; l; l = l->next) {
    ZunauiChildInfo info;
    info.element = CLUTTER_ACTOR(l->data);
    info.origin = element_origin(info.element);
    // Read again in every allocation, so a video that changes its size is fitted anew by the next
    // one.
    element_frame_size(info.element, &info.width, &info.height);
    klass->allocate_child(layout, box, flags, &info);
  }
}

// Later elements are painted over earlier ones, so the list order decides which lies on top.
static void zunaui_layout_manager_real_paint(ZunauiLayoutManager *layout) {
  for (GList *l = get_priv(layout)->elements; l; l = l->next)
    clutter_actor_paint(CLUTTER_ACTOR(l->data));
}

// The same distance as the controller uses without a layout, so the toolbar stays put when a
// layout with this default comes in.
static guint zunaui_layout_manager_real_toolbar_offset(ZunauiLayoutManager *) { return 40; }

static void zunaui_layout_manager_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_layout_manager_parent_class)->constructed(object);
  // zunaui_layout_manager_add_element calls these two hooks without a check, so a subclass lacking
  // one stops here, at its first construction.
  ZunauiLayoutManagerClass *klass = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(object);
  g_assert(klass->setup_child_element != nullptr);
  g_assert(klass->query_video_origin != nullptr);
}

static void zunaui_layout_manager_finalize(GObject *object) {
  // The elements are borrowed and still carry the layout's settings, so a layout has to be
  // detached before its last reference goes.
  g_assert(get_priv(ZUNAUI_LAYOUT_MANAGER(object))->elements == nullptr);
  G_OBJECT_CLASS(zunaui_layout_manager_parent_class)->finalize(object);
}

// These are defaults; a subclass replaces them in its own class_init, which runs after this one.
static void zunaui_layout_manager_class_init(ZunauiLayoutManagerClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zunaui_layout_manager_constructed;
  object_class->finalize = zunaui_layout_manager_finalize;
  klass->allocate = zunaui_layout_manager_real_allocate;
  klass->paint = zunaui_layout_manager_real_paint;
  klass->get_preferred_toolbar_bottom_offset = zunaui_layout_manager_real_toolbar_offset;
}

static void zunaui_layout_manager_init(ZunauiLayoutManager *) {}

void zunaui_layout_manager_attach(ZunauiLayoutManager *layout) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout));
  ZunauiLayoutManagerPrivate *priv = get_priv(layout);
  // An element left from an earlier use would be listed twice once the controller adds the whole
  // set.
  g_assert(priv->elements == nullptr);
  priv->attached = TRUE;
  // The hook runs while the list is still empty, so it can reset state before the first element
  // arrives.
  if (auto changed = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->attached_changed)
    changed(layout, TRUE);
}

void zunaui_layout_manager_detach(ZunauiLayoutManager *layout) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout));
  ZunauiLayoutManagerPrivate *priv = get_priv(layout);
  priv->attached = FALSE;
  // Here the hook comes before leftover elements are removed, so their teardown runs on a layout
  // that already knows it is inactive.
  if (auto changed = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->attached_changed)
    changed(layout, FALSE);
  // Each round takes the head off the list, so the loop ends when it is empty.
  while (priv->elements)
    zunaui_layout_manager_remove_element(CLUTTER_ACTOR(priv->elements->data), layout);
  g_assert(priv->elements == nullptr);
}

gboolean zunaui_layout_manager_add_element(ClutterActor *element, ZunauiLayoutManager *layout) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout), FALSE);
  g_return_val_if_fail(is_video_element(element), FALSE);
  ZunauiLayoutManagerClass *klass = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout);
  ZunauiLayoutManagerPrivate *priv = get_priv(layout);
  // A layout may refuse an element, which is then neither listed nor given an appearance. The hook
  // runs before the insertion and does not find the element in the list.
  if (!klass->setup_child_element(layout, element))
    return FALSE;
  ZunauiVideoOrigin origin = element_origin(element);
  if (klass->compare_origins) {
    // Before the first element that ranks the same or later, so the newest of a rank leads.
    GList *l = priv->elements;
    // With the order of the multistream layouts and a list of remote feed and local camera, a new
    // remote feed stops at once and goes first. A local presentation passes both and is appended,
    // which is what g_list_insert_before does for a null sibling.
    while (l && klass->compare_origins(layout, origin, element_origin(CLUTTER_ACTOR(l->data))) > 0)
      l = l->next;
    priv->elements = g_list_insert_before(priv->elements, l, element);
  } else {
    priv->elements = g_list_prepend(priv->elements, element);
  }
  // Cleared first, so what the hook leaves alone counts as off.
  ZunauiChildAppearance appearance = {};
  klass->query_video_origin(layout, origin, &appearance);
  // All five properties are written on every add, so none of them keeps its value from the
  // previous layout.
  g_object_set(element, "drop-shadow", appearance.drop_shadow, "border-size",
               appearance.border ? 1.0f : 0.0f, "reflection", appearance.reflection,
               "feed-infobar", appearance.feed_infobar, "draggable", appearance.draggable,
               nullptr);
  return TRUE;
}

void zunaui_layout_manager_remove_element(ClutterActor *element, ZunauiLayoutManager *layout) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout));
  g_return_if_fail(CLUTTER_IS_ACTOR(element));
  // The hook still finds the element in the list. It is also called for an element the layout had
  // refused, so it has to cope with one it does not know.
  if (auto teardown = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->teardown_child_element)
    teardown(layout, element);
  ZunauiLayoutManagerPrivate *priv = get_priv(layout);
  priv->elements = g_list_remove(priv->elements, element);
}

GList *zunaui_layout_manager_get_elements(ZunauiLayoutManager *layout) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout), nullptr);
  return get_priv(layout)->elements;
}

void zunaui_layout_manager_allocate(ZunauiLayoutManager *layout, const ClutterActorBox *box,
                                    ClutterAllocationFlags flags) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout));
  ZunauiLayoutManagerClass *klass = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout);
  g_assert(klass->allocate != nullptr);
  klass->allocate(layout, box, flags);
}

void zunaui_layout_manager_paint(ZunauiLayoutManager *layout) {
  g_return_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout));
  ZunauiLayoutManagerClass *klass = ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout);
  g_assert(klass->paint != nullptr);
  klass->paint(layout);
}

guint zunaui_layout_get_preferred_toolbar_bottom_offset(ZunauiLayoutManager *layout) {
  g_return_val_if_fail(ZUNAUI_IS_LAYOUT_MANAGER(layout), 0);
  return ZUNAUI_LAYOUT_MANAGER_GET_CLASS(layout)->get_preferred_toolbar_bottom_offset(layout);
}

gboolean zunaui_fitted_box(guint frame_width, guint frame_height, const ClutterActorBox *box,
                           ClutterActorBox *result) {
  // No frame yet means no aspect ratio to keep; dividing by it would give NaN boxes.
  if (frame_width == 0 || frame_height == 0)
    return FALSE;
  const double W = box->x2 - box->x1, H = box->y2 - box->y1;
  const double w = frame_width, h = frame_height;
  // Compares the two aspect ratios by cross-multiplying. A 640 x 480 frame in a 1920 x 1080 box
  // gives 921600 > 691200: the full height is used, the width becomes 1440, and the result runs
  // from x 240 to 1680.
  if (h * W > w * H) {
    const double width = w * H / h;
    result->x1 = static_cast<gfloat>(std::floor((W - width) * 0.5 + box->x1));
    result->x2 = static_cast<gfloat>(std::floor(result->x1 + width));
    result->y1 = box->y1;
    result->y2 = box->y2;
  } else {
    // The frame is as wide in shape as the box, or wider: 1920 x 1080 in 800 x 600 gets the full
    // width and a height of 450, from y 75 to 525.
    const double height = h * W / w;
    result->x1 = box->x1;
    result->x2 = box->x2;
    result->y1 = static_cast<gfloat>(std::floor((H - height) * 0.5 + box->y1));
    result->y2 = static_cast<gfloat>(std::floor(result->y1 + height));
  }
  return TRUE;
}

void zunaui_layout_manager_allocate_fitted(const ZunauiChildInfo *info,
                                           const ClutterActorBox *box,
                                           ClutterAllocationFlags flags) {
  g_return_if_fail(info != nullptr && CLUTTER_IS_ACTOR(info->element));
  g_return_if_fail(box != nullptr);
  ClutterActorBox fitted = *box;  // without a frame the element fills the box
  zunaui_fitted_box(info->width, info->height, box, &fitted);
  clutter_actor_allocate(info->element, &fitted, flags);
}

void zunaui_layout_manager_allocate_inset(const ZunauiChildInfo *info, const ClutterActorBox *box,
                                          ClutterAllocationFlags flags) {
  zunaui_video_element_allocate_inset(ZUNAUI_VIDEO_ELEMENT(info->element), box, flags);
}

gboolean zunaui_inset_box(guint frame_width, guint frame_height, gfloat border,
                          gfloat anchor_x, gfloat anchor_y, const ClutterActorBox *box,
                          ClutterActorBox *result) {
  if (frame_width == 0 || frame_height == 0)
    return FALSE;
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  // For a 1280 x 720 box, a 640 x 360 frame and a border of 2, the width is 320 + 4 = 324 and the
  // height 180 + 4 = 184. The size depends on the box's width alone, not on its height.
  const gfloat width = W * 0.25f + 2 * border;
  // The product starts with a float, so dividing by the frame width is no integer division.
  const gfloat height = W * 0.25f * frame_height / frame_width + 2 * border;
  result->x1 = W * anchor_x;
  result->y1 = H * anchor_y;
  result->x2 = result->x1 + width;
  result->y2 = result->y1 + height;
  return TRUE;
}
