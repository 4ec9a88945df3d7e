// The band is the first child and the text the last; the marker pieces go between them.

#include "zunaui-video-feed-panel-indicator.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// Shows a name on a translucent band, with a three-piece marker above it. The band and the text
// exist from construction, while the marker pieces arrive only when resources are applied, so the
// layout has to work with and without them. The text actor is itself the store of the
// "display-name" property. The actor asks for no size of its own: its children are placed from the
// box it is given, and the marker's height decides where the band starts.
enum { PROP_0, PROP_DISPLAY_NAME, N_PROPS };
GParamSpec *props[N_PROPS];

constexpr gfloat kBandHeight = 21;

}  // namespace

typedef struct {
  // NULL until indicator_apply_resources has run and again after dispose. The three are set
  // together, so allocate tests only the middle one.
  ClutterActor *left, *middle, *right;
  ClutterActor *text;
  ClutterActor *band;
} ZunauiVideoFeedPanelIndicatorPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiVideoFeedPanelIndicator, zunaui_video_feed_panel_indicator,
                           ZUNAUI_TYPE_ACTOR)

static ZunauiVideoFeedPanelIndicatorPrivate *indicator_priv(ZunauiVideoFeedPanelIndicator *self) {
  return static_cast<ZunauiVideoFeedPanelIndicatorPrivate *>(
      zunaui_video_feed_panel_indicator_get_instance_private(self));
}

static void indicator_set_property(GObject *object, guint id, const GValue *value,
                                   GParamSpec *pspec) {
  auto *priv = indicator_priv(ZUNAUI_VIDEO_FEED_PANEL_INDICATOR(object));
  if (id == PROP_DISPLAY_NAME) {
    const char *text = g_value_get_string(value);
    // A NULL name is shown as an empty text.
    clutter_text_set_text(CLUTTER_TEXT(priv->text), text ? text : "");
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void indicator_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *priv = indicator_priv(ZUNAUI_VIDEO_FEED_PANEL_INDICATOR(object));
  // Read back from the label, so there is no second copy to keep in step with it.
  if (id == PROP_DISPLAY_NAME)
    g_value_set_string(value, clutter_text_get_text(CLUTTER_TEXT(priv->text)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void indicator_dispose(GObject *object) {
  auto *priv = indicator_priv(ZUNAUI_VIDEO_FEED_PANEL_INDICATOR(object));
  // Walks over the addresses of the fields so that each can be cleared; a second dispose then
  // finds NULL and destroys nothing twice.
  for (ClutterActor **child :
       {&priv->left, &priv->middle, &priv->right, &priv->text, &priv->band}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_video_feed_panel_indicator_parent_class)->dispose(object);
}

static void indicator_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *parent = ZUNAUI_ACTOR_CLASS(zunaui_video_feed_panel_indicator_parent_class);
  // The parent class may leave this method unset.
  if (parent->apply_resources)
    parent->apply_resources(actor, manager);
  auto *priv = indicator_priv(ZUNAUI_VIDEO_FEED_PANEL_INDICATOR(actor));
  // Resources can be applied once per instance. A second call would find the pieces in place and
  // stop here, before it could add another set of them.
  g_assert(priv->left == NULL);
  g_assert(priv->middle == NULL);
  g_assert(priv->right == NULL);
  // The collection has to hold the left, middle and right pieces at index 0, 1 and 2, in that
  // order.
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string("vfp-marker"));
  ClutterActor **pieces[3] = {&priv->left, &priv->middle, &priv->right};
  const char *names[3] = {"left", "middle", "right"};
  for (guint i = 0; i < 3; i++) {
    *pieces[i] = zunaui_image_collection_get_texture(coll, i);
    clutter_actor_set_name(*pieces[i], names[i]);
  }
  // The collection is needed only while the three textures are fetched.
  g_object_unref(coll);
  // Over the band, under the text.
  for (ClutterActor *piece : {priv->left, priv->middle, priv->right})
    clutter_actor_insert_child_below(CLUTTER_ACTOR(actor), piece, priv->text);
}

static void indicator_allocate(ClutterActor *actor, const ClutterActorBox *box,
                               ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_video_feed_panel_indicator_parent_class)->allocate(actor, box, flags);
  auto *priv = indicator_priv(ZUNAUI_VIDEO_FEED_PANEL_INDICATOR(actor));
  // Cut to whole pixels: a box 200.7 wide is laid out as 200.
  const gfloat W = std::floor(box->x2 - box->x1);
  // Stays 0 without a marker, and the band then starts at the top edge.
  gfloat mh = 0;
  if (priv->middle) {
    gfloat mw = 0;
    // The middle piece keeps its natural width, and its height is used for all three pieces.
    clutter_actor_get_preferred_size(priv->middle, nullptr, nullptr, &mw, &mh);
    // Narrower than the middle piece (or not given a width yet): the sides vanish.
    const gfloat side = std::max(0.0f, (W - mw) * 0.5f);
    // With W 200 and a middle piece 20 wide, side is 90: left covers 0 to 90, middle 90 to 110 and
    // right 110 to 200. With W 10 side is 0, and the middle piece still takes its 20 and reaches
    // past the box.
    const ClutterActorBox left = {0, 0, side, mh}, middle = {side, 0, side + mw, mh},
                          right = {side + mw, 0, side + mw + side, mh};
    clutter_actor_allocate(priv->left, &left, flags);
    clutter_actor_allocate(priv->middle, &middle, flags);
    clutter_actor_allocate(priv->right, &right, flags);
  }
  // A marker 10 high puts the band at 10 to 31 and the text at 12 to 29. The text keeps 10 free on
  // both sides; with W 15 its right edge would be 5, left of its start, so the maximum holds it at
  // 10 and the width becomes 0 instead of negative.
  const ClutterActorBox band = {0, mh, W, mh + kBandHeight},
                        text = {10, mh + 2, std::max(10.0f, W - 10), mh + kBandHeight - 2};
  clutter_actor_allocate(priv->band, &band, flags);
  clutter_actor_allocate(priv->text, &text, flags);
}

static void zunaui_video_feed_panel_indicator_class_init(
    ZunauiVideoFeedPanelIndicatorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = indicator_set_property;
  object_class->get_property = indicator_get_property;
  object_class->dispose = indicator_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = indicator_allocate;
  // Sized by the panel only, whatever its children ask for.
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_width = [](ClutterActor *, gfloat, gfloat *min,
                                                       gfloat *natural) {
    if (min)
      *min = 0;
    if (natural)
      *natural = 0;
  };
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_height = [](ClutterActor *, gfloat, gfloat *min,
                                                        gfloat *natural) {
    if (min)
      *min = 0;
    if (natural)
      *natural = 0;
  };
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = indicator_apply_resources;
  props[PROP_DISPLAY_NAME] = g_param_spec_string(
      "display-name", "Display Name", "Name displayed on bar", "Active speaker",
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_video_feed_panel_indicator_init(ZunauiVideoFeedPanelIndicator *self) {
  auto *priv = indicator_priv(self);
  // An alpha of 191 out of 255 is about three quarters, so what lies behind the band still shows
  // through.
  static const ClutterColor band = {255, 255, 255, 191};
  priv->band = clutter_rectangle_new_with_color(&band);
  priv->text = clutter_text_new_with_text("Tahoma 8", "Active Speaker");
  // Children are painted in the order they are added, so the band has to come before the text.
  // indicator_apply_resources later inserts the marker pieces just below the text and relies on it
  // being there.
  clutter_actor_add_child(CLUTTER_ACTOR(self), priv->band);
  clutter_actor_add_child(CLUTTER_ACTOR(self), priv->text);
}

ClutterActor *zunaui_video_feed_panel_indicator_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_VIDEO_FEED_PANEL_INDICATOR, nullptr));
}

