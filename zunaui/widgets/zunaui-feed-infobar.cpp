// The name takes what the buttons leave, their room kept even while hidden so the name does
// not jump when they appear.

#include "zunaui-feed-infobar.h"

#include <initializer_list>

#include "zunaui-button.h"
#include "zunaui-marshal.h"

namespace {

// Shows a name with three small buttons on one strip and turns a release on a button into a signal
// of the strip itself. The enum numbers the signals and the buttons alike, so the release handler
// finds a button's index and emits the signal with the same index. The name and the buttons exist
// from init; the background comes with the resources and from then on decides the height.
// Allocation hands out the width from the right, one button at a time, and leaves the rest to the
// name.
enum { SIGNAL_INFO, SIGNAL_INCREASE, SIGNAL_DECREASE, N_SIGNALS };
// Filled once in class_init and shared by all instances.
guint signals[N_SIGNALS];

// The margin applies at both ends of the row, the gap to the left of each button.
constexpr gfloat kMargin = 8, kGap = 2, kNaturalWidth = 200;

}  // namespace

// The background is null until the resources are applied; the other children are set in init. All
// are null after dispose.
typedef struct {
  ClutterActor *background;
  ClutterActor *name;
  ClutterActor *buttons[N_SIGNALS];  // info, increase, decrease
} ZunauiFeedInfobarPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiFeedInfobar, zunaui_feed_infobar, ZUNAUI_TYPE_ACTOR)

static ZunauiFeedInfobarPrivate *infobar_priv(ZunauiFeedInfobar *infobar) {
  return static_cast<ZunauiFeedInfobarPrivate *>(zunaui_feed_infobar_get_instance_private(infobar));
}

static gboolean on_button_release(ClutterActor *button, ClutterEvent *, gpointer data) {
  auto *infobar = ZUNAUI_FEED_INFOBAR(data);
  ZunauiFeedInfobarPrivate *priv = infobar_priv(infobar);
  // Finds the button by its address. The signal carries no arguments, so a listener learns the
  // action from the signal's name alone.
  for (int i = 0; i < N_SIGNALS; i++)
    if (priv->buttons[i] == button) {
      g_signal_emit(infobar, signals[i], 0);
      return TRUE;
    }
  // An actor not in the array leaves the event to other handlers.
  return FALSE;
}

static void zunaui_feed_infobar_dispose(GObject *object) {
  ZunauiFeedInfobarPrivate *priv = infobar_priv(ZUNAUI_FEED_INFOBAR(object));
  // The slots are listed one by one, so a fourth button would need its own entry here as well as
  // in the enum.
  for (ClutterActor **child : {&priv->background, &priv->name, &priv->buttons[0],
                               &priv->buttons[1], &priv->buttons[2]}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_feed_infobar_parent_class)->dispose(object);
}

static void zunaui_feed_infobar_apply_resources(ZunauiActor *actor,
                                                ZunauiResourceManager *manager) {
  ZunauiFeedInfobarPrivate *priv = infobar_priv(ZUNAUI_FEED_INFOBAR(actor));
  for (ClutterActor *button : priv->buttons)
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(button), manager);
  // The resources may be applied only once; a second background would replace the pointer to the
  // first and leave that actor in the strip.
  g_assert(priv->background == NULL);
  ZunauiImageCollection *coll =
      zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string("vfp-bottom"));
  priv->background = zunaui_image_collection_get_texture(coll, 0);
  g_object_unref(coll);
  clutter_actor_set_name(priv->background, "background");
  // Below the name and the buttons.
  clutter_actor_insert_child_below(CLUTTER_ACTOR(actor), priv->background, nullptr);
  // The preferred height now comes from the background image, so a size worked out earlier no
  // longer holds.
  clutter_actor_queue_relayout(CLUTTER_ACTOR(actor));
}

static void zunaui_feed_infobar_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                    gfloat *min, gfloat *natural) {
  CLUTTER_ACTOR_CLASS(zunaui_feed_infobar_parent_class)
      ->get_preferred_width(actor, for_height, min, natural);
  // Only the natural width is fixed; the minimum stays what the parent class reports.
  if (natural)
    *natural = kNaturalWidth;
}

static void zunaui_feed_infobar_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                     gfloat *min, gfloat *natural) {
  ZunauiFeedInfobarPrivate *priv = infobar_priv(ZUNAUI_FEED_INFOBAR(actor));
  // The strip is as tall as its background image. Before there is one, the parent class supplies a
  // height.
  if (priv->background)
    clutter_actor_get_preferred_height(priv->background, for_width, min, natural);
  else
    CLUTTER_ACTOR_CLASS(zunaui_feed_infobar_parent_class)
        ->get_preferred_height(actor, for_width, min, natural);
}

static void zunaui_feed_infobar_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                         ClutterAllocationFlags flags) {
  // Stores the box without chaining up to the parent's allocate, as all the children are placed
  // below.
  clutter_actor_set_allocation(actor, box, flags);
  ZunauiFeedInfobarPrivate *priv = infobar_priv(ZUNAUI_FEED_INFOBAR(actor));
  const gfloat width = box->x2 - box->x1, height = box->y2 - box->y1;
  if (priv->background) {
    ClutterActorBox all = {0, 0, width, height};
    clutter_actor_allocate(priv->background, &all, flags);
  }
  // The free part of the row, which shrinks from the right. The maximum keeps it from turning
  // negative when the strip is narrower than both margins.
  ClutterActorBox row = {kMargin, 0, MAX(kMargin, width - kMargin), height};
  // Info ends up rightmost, then increase, then decrease. With a width of 200 and buttons 16 wide
  // the row starts as 8 to 192, its right end moves to 174, 156 and 138, and the name gets 8 to
  // 138.
  for (ClutterActor *button : priv->buttons) {
    zunaui_actor_allocate_preferred_aligned(button, &row, flags, ZUNAUI_ALIGNMENT_FAR,
                                            ZUNAUI_ALIGNMENT_CENTER, FALSE);
    gfloat w = 0;
    clutter_actor_get_preferred_width(button, -1, nullptr, &w);
    // Bounded by the left end: in a strip 40 wide the end goes from 32 to 14 and then to 8, where
    // it stays, and the name is left with no width.
    row.x2 = MAX(row.x1, row.x2 - (w + kGap));
  }
  // Cut to what is left: a long name ends in an ellipsis.
  zunaui_actor_allocate_preferred_aligned(priv->name, &row, flags, ZUNAUI_ALIGNMENT_NEAR,
                                          ZUNAUI_ALIGNMENT_CENTER, TRUE);
}

static void zunaui_feed_infobar_class_init(ZunauiFeedInfobarClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zunaui_feed_infobar_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_feed_infobar_allocate;
  actor_class->get_preferred_width = zunaui_feed_infobar_get_preferred_width;
  actor_class->get_preferred_height = zunaui_feed_infobar_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_feed_infobar_apply_resources;

  GType type = G_TYPE_FROM_CLASS(klass);
  const char *const names[N_SIGNALS] = {"info-action", "increase-action", "decrease-action"};
  // The names follow the enum order. A class offset of 0 means there is no default handler in the
  // class, so only connected handlers run.
  for (int i = 0; i < N_SIGNALS; i++)
    signals[i] = g_signal_new(names[i], type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                              zunaui_marshal_generic, G_TYPE_NONE, 0);
}

static void zunaui_feed_infobar_init(ZunauiFeedInfobar *infobar) {
  ZunauiFeedInfobarPrivate *priv = infobar_priv(infobar);
  static const ClutterColor grey = {51, 51, 51, 255};
  // Wrapping is off and the end is ellipsized, so the name stays on a single line however little
  // width it gets.
  priv->name = CLUTTER_ACTOR(g_object_new(CLUTTER_TYPE_TEXT, "name", "name-field", "font-name",
                                          "Tahoma 10", "color", &grey, "ellipsize",
                                          PANGO_ELLIPSIZE_END, "line-wrap", FALSE, nullptr));
  clutter_actor_add_child(CLUTTER_ACTOR(infobar), priv->name);
  // Both arrays follow the enum order, which ties each image to the signal its button emits.
  const char *const images[N_SIGNALS] = {"ib-info", "ib-plus", "ib-minus"};
  const char *const names[N_SIGNALS] = {"info", "increase", "decrease"};
  for (int i = 0; i < N_SIGNALS; i++) {
    priv->buttons[i] = zunaui_image_button_new(g_quark_from_static_string(images[i]), 0);
    clutter_actor_set_name(priv->buttons[i], names[i]);
    // Info is visible from the start; increase and decrease wait for set_adjust_visible.
    if (i != SIGNAL_INFO)
      clutter_actor_hide(priv->buttons[i]);
    g_signal_connect(priv->buttons[i], "button-release-event", G_CALLBACK(on_button_release),
                     infobar);
    clutter_actor_add_child(CLUTTER_ACTOR(infobar), priv->buttons[i]);
  }
}

ClutterActor *zunaui_feed_infobar_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_FEED_INFOBAR, nullptr));
}

// NULL clears the name. The box is recomputed at the next layout, so the text may be longer than
// the strip.
void zunaui_feed_infobar_set_name(ZunauiFeedInfobar *infobar, const gchar *text) {
  g_return_if_fail(ZUNAUI_IS_FEED_INFOBAR(infobar));
  clutter_text_set_text(CLUTTER_TEXT(infobar_priv(infobar)->name), text ? text : "");
}

void zunaui_feed_infobar_set_info_visible(ZunauiFeedInfobar *infobar, gboolean visible) {
  g_return_if_fail(ZUNAUI_IS_FEED_INFOBAR(infobar));
  ClutterActor *info = infobar_priv(infobar)->buttons[SIGNAL_INFO];
  if (visible)
    clutter_actor_show(info);
  else
    clutter_actor_hide(info);
}

gboolean zunaui_feed_infobar_get_info_visible(ZunauiFeedInfobar *infobar) {
  g_return_val_if_fail(ZUNAUI_IS_FEED_INFOBAR(infobar), FALSE);
  // Reads the button's own flag, so the answer can be TRUE while the strip itself is hidden.
  return clutter_actor_is_visible(infobar_priv(infobar)->buttons[SIGNAL_INFO]);
}

// Increase and decrease are switched together, and info is not touched. The name keeps its width,
// because allocation counts hidden buttons too.
void zunaui_feed_infobar_set_adjust_visible(ZunauiFeedInfobar *infobar, gboolean visible) {
  g_return_if_fail(ZUNAUI_IS_FEED_INFOBAR(infobar));
  ZunauiFeedInfobarPrivate *priv = infobar_priv(infobar);
  for (int i : {SIGNAL_INCREASE, SIGNAL_DECREASE}) {
    if (visible)
      clutter_actor_show(priv->buttons[i]);
    else
      clutter_actor_hide(priv->buttons[i]);
  }
}
