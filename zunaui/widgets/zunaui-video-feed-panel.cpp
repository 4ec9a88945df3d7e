// Children are kept in painting order: the background under the back button and the
// indicator.

#include "zunaui-video-feed-panel.h"

#include <cmath>
#include <initializer_list>

#include "zunaui-button.h"

namespace {

// Builds a strip from a three-piece background, a back button and an indicator, and offers the
// indicator's position, width and text as properties of the panel. The panel keeps no copy of
// these values: property writes and reads go straight to the indicator. The button and the
// indicator exist from instance init, but the background pieces arrive when resources are applied,
// so layout has to work with and without them. A release on the back button leaves the panel as a
// signal.
enum { PANEL_PROP_0, PANEL_PROP_OFFSET, PANEL_PROP_WIDTH, PANEL_PROP_TEXT, PANEL_N_PROPS };
// Slot 0 stays empty, because GObject property ids start at 1 and
// g_object_class_install_properties skips the first entry.
GParamSpec *panel_props[PANEL_N_PROPS];

enum { SIGNAL_BACK, N_SIGNALS };
guint signals[N_SIGNALS];

// The indicator takes the bottom 35 pixels of the strip. The band of 32 holds the back button
// until a bottom texture supplies its own height.
constexpr gfloat kIndicatorHeight = 35, kDefaultBand = 32;

// Clearing the pointer lets panel_dispose run twice, which GObject allows: the second call finds
// null and does nothing.
void destroy_child(ClutterActor **child) {
  if (*child)
    clutter_actor_destroy(*child);
  *child = nullptr;
}

ClutterActor *texture_of(ZunauiResourceManager *manager, const char *resource, guint index,
                         const char *name) {
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string(resource));
  ClutterActor *texture = zunaui_image_collection_get_texture(coll, index);
  // The lookup handed over a reference, which is given back once the texture has been taken.
  g_object_unref(coll);
  clutter_actor_set_name(texture, name);
  return texture;
}

// Sized by its user only: no size of its own, whatever its children ask for.
void no_size(ClutterActor *, gfloat, gfloat *min, gfloat *natural) {
  // Either pointer may be null when the caller wants just one of the two sizes.
  if (min)
    *min = 0;
  if (natural)
    *natural = 0;
}

}  // namespace

// ---- ZunauiVideoFeedPanel ----

typedef struct {
  ClutterActor *indicator;
  // Null until panel_apply_resources sets all three together, so a test of top alone tells whether
  // the background exists.
  ClutterActor *top, *filler, *bottom;
  ClutterActor *back_button;
} ZunauiVideoFeedPanelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiVideoFeedPanel, zunaui_video_feed_panel, ZUNAUI_TYPE_ACTOR)

static ZunauiVideoFeedPanelPrivate *panel_priv(ZunauiVideoFeedPanel *self) {
  return static_cast<ZunauiVideoFeedPanelPrivate *>(
      zunaui_video_feed_panel_get_instance_private(self));
}

// The panel comes in as data. Returning TRUE marks the release as handled, so it does not bubble
// up to the panel and its parents.
static gboolean on_back_release(ClutterActor *, ClutterEvent *, gpointer data) {
  g_signal_emit(data, signals[SIGNAL_BACK], 0);
  return TRUE;
}

static void panel_set_property(GObject *object, guint id, const GValue *value,
                               GParamSpec *pspec) {
  auto *priv = panel_priv(ZUNAUI_VIDEO_FEED_PANEL(object));
  switch (id) {
    case PANEL_PROP_OFFSET:
      // The offset is the indicator's x, measured along the strip. Its y is not settable here, as
      // panel_allocate pins it to the bottom edge.
      clutter_actor_set_x(priv->indicator, static_cast<gfloat>(g_value_get_int(value)));
      break;
    case PANEL_PROP_WIDTH:
      clutter_actor_set_width(priv->indicator, static_cast<gfloat>(g_value_get_int(value)));
      break;
    case PANEL_PROP_TEXT:
      g_object_set_property(G_OBJECT(priv->indicator), "display-name", value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void panel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *priv = panel_priv(ZUNAUI_VIDEO_FEED_PANEL(object));
  switch (id) {
    case PANEL_PROP_OFFSET:
      // The position is a float in Clutter and is cut to an integer here, so 99.6 reads as 99.
      g_value_set_int(value, static_cast<gint>(clutter_actor_get_x(priv->indicator)));
      break;
    case PANEL_PROP_WIDTH:
      g_value_set_int(value, static_cast<gint>(clutter_actor_get_width(priv->indicator)));
      break;
    case PANEL_PROP_TEXT:
      g_object_get_property(G_OBJECT(priv->indicator), "display-name", value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Background pieces that were never created are still null, and destroy_child skips them. The
// parent class is disposed last, after the children are gone.
static void panel_dispose(GObject *object) {
  auto *priv = panel_priv(ZUNAUI_VIDEO_FEED_PANEL(object));
  for (ClutterActor **child :
       {&priv->back_button, &priv->top, &priv->filler, &priv->bottom, &priv->indicator})
    destroy_child(child);
  G_OBJECT_CLASS(zunaui_video_feed_panel_parent_class)->dispose(object);
}

static void panel_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *parent = ZUNAUI_ACTOR_CLASS(zunaui_video_feed_panel_parent_class);
  if (parent->apply_resources)
    parent->apply_resources(actor, manager);
  auto *priv = panel_priv(ZUNAUI_VIDEO_FEED_PANEL(actor));
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->back_button), manager);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->indicator), manager);
  // Resources can be applied once per panel: a second call would stop at these asserts instead of
  // stacking a second background.
  g_assert(priv->top == NULL);
  g_assert(priv->filler == NULL);
  g_assert(priv->bottom == NULL);
  priv->top = texture_of(manager, "vfp-top", 0, "top");
  priv->filler = texture_of(manager, "vfp-fill", 0, "filler");
  priv->bottom = texture_of(manager, "vfp-bottom", 0, "bottom");
  // Under the back button and the indicator.
  for (ClutterActor *piece : {priv->top, priv->filler, priv->bottom})
    clutter_actor_insert_child_below(CLUTTER_ACTOR(actor), piece, priv->back_button);
}

static void panel_allocate(ClutterActor *actor, const ClutterActorBox *box,
                           ClutterAllocationFlags flags) {
  // Chaining up comes first, because Clutter's base allocate is what records the panel's own box.
  CLUTTER_ACTOR_CLASS(zunaui_video_feed_panel_parent_class)->allocate(actor, box, flags);
  auto *priv = panel_priv(ZUNAUI_VIDEO_FEED_PANEL(actor));
  // Children are placed in the panel's own coordinates, so just the size of the box matters and
  // not its origin.
  const gfloat W = std::floor(box->x2 - box->x1), H = std::floor(box->y2 - box->y1);
  gfloat band_top = H - kDefaultBand;
  if (priv->top) {
    gfloat th = 0, bh = 0;
    clutter_actor_get_preferred_height(priv->top, -1, nullptr, &th);
    clutter_actor_get_preferred_height(priv->bottom, -1, nullptr, &bh);
    // With H = 60, th = 10 and bh = 20 the pieces span 0 to 10, 10 to 40 and 40 to 60. With H = 25
    // the filler would end at 5, above its start, so MAX makes it an empty 10 to 10.
    const ClutterActorBox top = {0, 0, W, th}, filler = {0, th, W, MAX(th, H - bh)},
                          bottom = {0, H - bh, W, H};
    clutter_actor_allocate(priv->top, &top, flags);
    clutter_actor_allocate(priv->filler, &filler, flags);
    clutter_actor_allocate(priv->bottom, &bottom, flags);
    band_top = H - bh;
  }
  // The button sits at the near end of the bottom band, centred in its height and kept 2 pixels
  // off both sides.
  const ClutterActorBox band = {2, band_top, W - 2, H};
  gfloat bw = 0, bh = 0;
  clutter_actor_get_preferred_size(priv->back_button, nullptr, nullptr, &bw, &bh);
  zunaui_actor_allocate_aligned(priv->back_button, bw, bh, &band, flags, ZUNAUI_ALIGNMENT_NEAR,
                                ZUNAUI_ALIGNMENT_CENTER, TRUE);
  // The indicator's x and width are whatever the properties last set; just the vertical extent is
  // decided here, 25 to 60 for H = 60.
  const gfloat x = clutter_actor_get_x(priv->indicator),
               w = clutter_actor_get_width(priv->indicator);
  const ClutterActorBox indicator = {x, H - kIndicatorHeight, x + w, H};
  clutter_actor_allocate(priv->indicator, &indicator, flags);
}

static void zunaui_video_feed_panel_class_init(ZunauiVideoFeedPanelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = panel_set_property;
  object_class->get_property = panel_get_property;
  object_class->dispose = panel_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = panel_allocate;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_width = no_size;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_height = no_size;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = panel_apply_resources;

  // These are not construct properties, so the defaults below are merely declared: creating a
  // panel does not write them to the indicator.
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  panel_props[PANEL_PROP_OFFSET] =
      g_param_spec_int("indicator-offset", "Indicator vertical offset",
                       "Vertical position of the indicator bar", G_MININT, G_MAXINT, 100, rw);
  panel_props[PANEL_PROP_WIDTH] = g_param_spec_int(
      "indicator-width", "Indicator width", "Width of the indicator bar", G_MININT, G_MAXINT, 157,
      rw);
  panel_props[PANEL_PROP_TEXT] =
      g_param_spec_string("indicator-text", "Indicator text",
                          "Text presented on the indicator bar", "Active speaker", rw);
  g_object_class_install_properties(object_class, PANEL_N_PROPS, panel_props);
  signals[SIGNAL_BACK] =
      g_signal_new("back-button-pressed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                   nullptr, nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

// Both children must exist before any property is set, because the property code uses the
// indicator unchecked. The button is also the sibling that the background pieces are later
// inserted below.
static void zunaui_video_feed_panel_init(ZunauiVideoFeedPanel *self) {
  auto *priv = panel_priv(self);
  priv->back_button = zunaui_image_button_new(g_quark_from_static_string("overlay-close"), 0);
  clutter_actor_set_name(priv->back_button, "back-button");
  g_signal_connect(priv->back_button, "button-release-event", G_CALLBACK(on_back_release), self);
  priv->indicator = zunaui_video_feed_panel_indicator_new();
  clutter_actor_set_name(priv->indicator, "feed-indicator");
  clutter_actor_add_child(CLUTTER_ACTOR(self), priv->back_button);
  clutter_actor_add_child(CLUTTER_ACTOR(self), priv->indicator);
}

// The new actor has a floating reference, which the container takes over when the panel is added
// to it.
ClutterActor *zunaui_video_feed_panel_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_VIDEO_FEED_PANEL, nullptr));
}
