// The dialog's own pieces lie over its shadow; the title and close button over the background.

#include "zunaui-dialog.h"

#include <cmath>
#include <initializer_list>

#include "zunaui-button.h"

namespace {

// Builds a dialog from a title, a close button and nine background pieces, and ties its GObject
// properties to them. The construct-only properties arrive first; constructed then makes the title
// and the close button, whose colour and image depend on them. Applying the resources comes later
// and happens once: it swaps in a title made from a resource, creates the pieces and settles the
// stacking order. Allocation works before and after that step, taking its corner sizes from the
// pieces once they exist. A release on the close button goes through the class's close method, so
// a subclass can replace the default.
enum {
  PROP_0,
  PROP_CLOSEABLE,
  PROP_TITLEBAR,
  PROP_BACKGROUND,
  PROP_DRAGGABLE_TITLEBAR,
  PROP_TITLE_RESOURCE,
  PROP_TITLE,
  N_PROPS
};
GParamSpec *props[N_PROPS];

// Row by row, so that a piece's index is 3 * row + column: CENTER_RIGHT is row 1, column 2, index
// 5. The names below and the loops that create and allocate the pieces depend on this order.
enum { TOP_LEFT, TOP, TOP_RIGHT, CENTER_LEFT, CENTER, CENTER_RIGHT, BOTTOM_LEFT, BOTTOM,
       BOTTOM_RIGHT, N_PIECES };

const char *const kPieceNames[N_PIECES] = {
    "dialog-top-left",    "dialog-top",    "dialog-top-right",
    "dialog-center-left", "dialog-center", "dialog-center-right",
    "dialog-bottom-left", "dialog-bottom", "dialog-bottom-right"};

constexpr const char *kTitleFont = "Tahoma 10";
constexpr guint kShadowSize = 5;

void set_shown(ClutterActor *actor, gboolean shown) {
  if (shown)
    clutter_actor_show(actor);
  else
    clutter_actor_hide(actor);
}

}  // namespace

// The pieces are null until the resources are applied, while the title and the close button exist
// from constructed on. All of them are null again after dispose, so code that can run outside that
// span has to check.
typedef struct {
  ClutterActor *pieces[N_PIECES];
  ClutterActor *title;
  // 0 means that the title keeps its plain text; any other value is turned into a new text actor
  // when the resources are applied.
  ZunauiResource title_resource;
  ClutterActor *close_button;
  gboolean closeable;
  gboolean titlebar;
  gboolean background;
  gboolean draggable_titlebar;
} ZunauiDialogPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiDialog, zunaui_dialog, ZUNAUI_TYPE_SHADOW_GROUP)

static ZunauiDialogPrivate *dialog_priv(ZunauiDialog *dialog) {
  return static_cast<ZunauiDialogPrivate *>(zunaui_dialog_get_instance_private(dialog));
}

// A dialog that is not visible is left alone and FALSE is returned, which lets the release event
// travel on to other handlers.
static gboolean zunaui_dialog_real_close(ZunauiDialog *dialog) {
  ClutterActor *actor = CLUTTER_ACTOR(dialog);
  if (!clutter_actor_is_visible(actor))
    return FALSE;
  clutter_actor_destroy(actor);
  return TRUE;
}

static gboolean on_close_release(ClutterActor *, ClutterEvent *, gpointer data) {
  auto *dialog = ZUNAUI_DIALOG(data);
  // Called through the class and not directly, so a subclass's override runs; its result also
  // decides whether the event stops here.
  return ZUNAUI_DIALOG_GET_CLASS(dialog)->close(dialog);
}

static gboolean on_titlebar_press(ClutterActor *, ClutterEvent *event, gpointer data) {
  auto *dialog = ZUNAUI_DIALOG(data);
  // Read at each press, so the property can change while the dialog is up. FALSE leaves the press
  // to the actors further up.
  if (!dialog_priv(dialog)->draggable_titlebar)
    return FALSE;
  gfloat x, y;
  clutter_event_get_coords(event, &x, &y);
  zunaui_actor_begin_drag(ZUNAUI_ACTOR(dialog), x, y);
  return TRUE;
}

static void zunaui_dialog_set_property(GObject *object, guint id, const GValue *value,
                                       GParamSpec *pspec) {
  ZunauiDialogPrivate *priv = dialog_priv(ZUNAUI_DIALOG(object));
  switch (id) {
    case PROP_CLOSEABLE:
      priv->closeable = g_value_get_boolean(value);
      // The button is missing before constructed and after dispose. A value set before it exists
      // is kept in the flag, which constructed reads.
      if (priv->close_button)
        set_shown(priv->close_button, priv->closeable);
      break;
    case PROP_TITLEBAR:
      priv->titlebar = g_value_get_boolean(value);
      break;
    case PROP_BACKGROUND:
      priv->background = g_value_get_boolean(value);
      break;
    case PROP_DRAGGABLE_TITLEBAR:
      priv->draggable_titlebar = g_value_get_boolean(value);
      break;
    case PROP_TITLE_RESOURCE:
      priv->title_resource = g_value_get_uint(value);
      break;
    case PROP_TITLE:
      // This property is not a construct one, so GObject sets it after constructed even when it is
      // passed to g_object_new, and the title actor is there by then. After dispose the text is
      // dropped.
      if (priv->title) {
        const char *text = g_value_get_string(value);
        clutter_text_set_text(CLUTTER_TEXT(priv->title), text ? text : "");
      }
      // An explicit text wins over a resource: with the id cleared, applying the resources later
      // does not replace the title.
      priv->title_resource = 0;
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_dialog_get_property(GObject *object, guint id, GValue *value,
                                       GParamSpec *pspec) {
  ZunauiDialogPrivate *priv = dialog_priv(ZUNAUI_DIALOG(object));
  switch (id) {
    case PROP_CLOSEABLE:
      g_value_set_boolean(value, priv->closeable);
      break;
    case PROP_TITLEBAR:
      g_value_set_boolean(value, priv->titlebar);
      break;
    case PROP_BACKGROUND:
      g_value_set_boolean(value, priv->background);
      break;
    case PROP_DRAGGABLE_TITLEBAR:
      g_value_set_boolean(value, priv->draggable_titlebar);
      break;
    case PROP_TITLE_RESOURCE:
      g_value_set_uint(value, priv->title_resource);
      break;
    case PROP_TITLE:
      g_value_set_string(value,
                         priv->title ? clutter_text_get_text(CLUTTER_TEXT(priv->title)) : nullptr);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_dialog_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_dialog_parent_class)->constructed(object);
  auto *dialog = ZUNAUI_DIALOG(object);
  ZunauiDialogPrivate *priv = dialog_priv(dialog);
  static const ClutterColor white = {255, 255, 255, 255}, black = {0, 0, 0, 255};
  // The title bar flag is construct-only and therefore final here, so the colour and the close
  // image are picked once: white text with a title bar, black without.
  priv->title = clutter_text_new_full(kTitleFont, "", priv->titlebar ? &white : &black);
  clutter_actor_set_name(priv->title, "dialog-title");
  clutter_actor_add_child(CLUTTER_ACTOR(dialog), priv->title);
  priv->close_button = zunaui_image_button_new(
      g_quark_from_static_string(priv->titlebar ? "dlg-titlebar-close" : "dlg-close"), 0);
  clutter_actor_set_name(priv->close_button, "dialog-close-button");
  clutter_actor_set_reactive(priv->close_button, TRUE);
  set_shown(priv->close_button, priv->closeable);
  g_signal_connect(priv->close_button, "button-release-event", G_CALLBACK(on_close_release),
                   dialog);
  clutter_actor_add_child(CLUTTER_ACTOR(dialog), priv->close_button);
}

// Dispose may run more than once, and may come before the pieces were made, so each pointer is
// checked and then cleared. This is done before chaining up, while the children are still alive.
static void zunaui_dialog_dispose(GObject *object) {
  ZunauiDialogPrivate *priv = dialog_priv(ZUNAUI_DIALOG(object));
  for (ClutterActor *&piece : priv->pieces) {
    if (piece)
      clutter_actor_destroy(piece);
    piece = nullptr;
  }
  for (ClutterActor **child : {&priv->title, &priv->close_button}) {
    if (*child)
      clutter_actor_destroy(*child);
    *child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_dialog_parent_class)->dispose(object);
}

static void zunaui_dialog_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  auto *dialog = ZUNAUI_DIALOG(actor);
  ZunauiDialogPrivate *priv = dialog_priv(dialog);
  ClutterActor *self = CLUTTER_ACTOR(actor);
  // A second run would create another nine pieces and lose track of the first ones.
  g_assert(priv->pieces[TOP] == NULL);
  // Content made before the resources (a poster's text and details) stays above the
  // background, which goes right over the shadow the parent puts below that same child.
  ClutterActor *content = clutter_actor_get_first_child(self);
  ZUNAUI_ACTOR_CLASS(zunaui_dialog_parent_class)->apply_resources(actor, manager);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->close_button), manager);
  if (priv->title_resource) {
    ClutterActor *title = zunaui_resource_manager_create_text(manager, priv->title_resource);
    ClutterColor color;
    // The new actor takes over the colour and font chosen in constructed, so a title from a
    // resource looks like a plain one.
    clutter_text_get_color(CLUTTER_TEXT(priv->title), &color);
    clutter_text_set_color(CLUTTER_TEXT(title), &color);
    clutter_text_set_font_name(CLUTTER_TEXT(title),
                               clutter_text_get_font_name(CLUTTER_TEXT(priv->title)));
    clutter_actor_set_name(title, "dialog-title");
    // Placed next to the old title before that one is destroyed, which keeps its position among
    // the children.
    clutter_actor_insert_child_below(self, title, priv->title);
    // With no earlier content the title itself is the first child. The reference must move to the
    // new actor, because the old one is about to be destroyed and the pieces are inserted relative
    // to it.
    if (content == priv->title)
      content = title;
    clutter_actor_destroy(priv->title);
    priv->title = title;
  }
  // Only the top row differs between the two styles; the centre and bottom images are shared.
  const char *const rows[3] = {priv->titlebar ? "dlg-titlebar" : "dlg-top", "dlg-center",
                               "dlg-bottom"};
  for (int row = 0; row < 3; row++) {
    ZunauiImageCollection *coll =
        zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string(rows[row]));
    for (int i = 0; i < 3; i++) {
      ClutterActor *piece = zunaui_image_collection_get_texture(coll, i);
      clutter_actor_set_name(piece, kPieceNames[3 * row + i]);
      // Without a background the pieces are still created but hidden, since allocation measures
      // the corners to place the title and the close button.
      set_shown(piece, priv->background);
      // Each piece goes directly below the content, hence above the pieces inserted before it.
      clutter_actor_insert_child_below(self, piece, content);
      priv->pieces[3 * row + i] = piece;
    }
    g_object_unref(coll);
  }
  // Only the middle piece of the top row takes presses, so the top corners do not start a drag.
  clutter_actor_set_reactive(priv->pieces[TOP], priv->titlebar);
  if (priv->titlebar)
    g_signal_connect(priv->pieces[TOP], "button-press-event", G_CALLBACK(on_titlebar_press),
                     dialog);
  // The title and the close button stay above the background and any content.
  clutter_actor_set_child_above_sibling(self, priv->title, nullptr);
  // Raised last, so the close button also lies over the title where the two overlap.
  clutter_actor_set_child_above_sibling(self, priv->close_button, nullptr);
}

static void zunaui_dialog_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                   ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_dialog_parent_class)->allocate(actor, box, flags);
  ZunauiDialogPrivate *priv = dialog_priv(ZUNAUI_DIALOG(actor));
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  // These stay 0 until the pieces exist. The size of the top left corner also serves for the right
  // column, so both side columns get the same width.
  gfloat l = 0, t = 0, b = 0;
  if (priv->pieces[TOP_LEFT]) {
    clutter_actor_get_preferred_size(priv->pieces[TOP_LEFT], nullptr, nullptr, &l, &t);
    clutter_actor_get_preferred_height(priv->pieces[BOTTOM_LEFT], -1, nullptr, &b);
    if (priv->background) {
      // The edges of the three rows and columns: the corners keep their size and the middle takes
      // the rest. With W = 300 and l = 10 the columns are 0 to 10, 10 to 290 and 290 to 300.
      const gfloat ys[4] = {0, t, H - b, H}, xs[4] = {0, l, W - l, W};
      for (int row = 0; row < 3; row++)
        for (int col = 0; col < 3; col++) {
          // The maximum keeps a box from turning inside out in a narrow dialog: with W = 15 and l
          // = 10 the middle column would run from 10 to 5 and becomes an empty one at 10.
          ClutterActorBox piece = {xs[col], ys[row], MAX(xs[col], xs[col + 1]),
                                   MAX(ys[row], ys[row + 1])};
          clutter_actor_allocate(priv->pieces[3 * row + col], &piece, flags);
        }
    }
  }
  gfloat w, h;
  clutter_actor_get_preferred_size(priv->title, nullptr, nullptr, &w, &h);
  ClutterActorBox title;
  title.x1 = std::floor((W - 2 * l - w) * 0.5f);
  // Centred in the height of the top row and rounded down to a whole pixel: t = 30 and h = 17 give
  // 6.
  title.y1 = std::floor((t - h) * 0.5f);
  title.x2 = title.x1 + w;
  title.y2 = title.y1 + h;
  clutter_actor_allocate(priv->title, &title, flags);
  clutter_actor_get_preferred_size(priv->close_button, nullptr, nullptr, &w, &h);
  ClutterActorBox close;
  // In a title bar the button ends 4 from the right edge and is centred in the top row; otherwise
  // it ends 10 from the right and starts 13 down. With W = 300 and w = 20 it starts at 276 or 270.
  if (priv->titlebar) {
    close.x1 = W - w - 4;
    close.y1 = std::floor((t - h) * 0.5f);
  } else {
    close.x1 = W - w - 10;
    close.y1 = 13;
  }
  close.x2 = close.x1 + w;
  close.y2 = close.y1 + h;
  clutter_actor_allocate(priv->close_button, &close, flags);
}

static void zunaui_dialog_class_init(ZunauiDialogClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_dialog_set_property;
  object_class->get_property = zunaui_dialog_get_property;
  object_class->constructed = zunaui_dialog_constructed;
  object_class->dispose = zunaui_dialog_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = zunaui_dialog_allocate;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_dialog_apply_resources;
  klass->close = zunaui_dialog_real_close;

  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Construct-only because constructed and the resource step each read these values once; a later
  // change would have no effect on what they built.
  auto once = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT_ONLY);
  props[PROP_CLOSEABLE] = g_param_spec_boolean(
      "closeable", "Closeable", "Whether or not to let the user close the dialog", FALSE, rw);
  props[PROP_TITLEBAR] = g_param_spec_boolean(
      "titlebar", "Titlebar", "Whether or not the dialog have a titlebar", FALSE, once);
  props[PROP_BACKGROUND] = g_param_spec_boolean(
      "background", "Background", "Whether or not the dialog has a background", TRUE, once);
  props[PROP_DRAGGABLE_TITLEBAR] = g_param_spec_boolean(
      "draggable-titlebar", "Draggable titlebar",
      "Whether or not the dialog should be draggable. This only works for dialogs with a "
      "titlebar.",
      TRUE, rw);
  props[PROP_TITLE_RESOURCE] =
      g_param_spec_uint("dialog-title-resource", "Dialog title resource",
                        "The title of the dialog as a resource", 0, G_MAXUINT, 0, once);
  props[PROP_TITLE] = g_param_spec_string("dialog-title", "Dialog title",
                                          "The title of the dialog", nullptr, rw);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_dialog_init(ZunauiDialog *dialog) {
  ZunauiDialogPrivate *priv = dialog_priv(dialog);
  // GObject does not apply the declared default of a property that is not a construct one, so it
  // is set here and must agree with the TRUE in class_init.
  priv->draggable_titlebar = TRUE;
  priv->background = TRUE;
  g_object_set(dialog, "shadow-size", kShadowSize, nullptr);
}
