// The presentation source tile. Its pieces are its children: Clutter paints, picks and maps
// them in the order added (background looks, texts, thumbnail, stop button); the tile only
// places them and switches looks.

#include "zunaui-presentation-source.h"

#include "zunaui-button.h"
#include "zunaui-image-data.h"
#include "zunaui-marshal.h"

namespace {

// Draws one tile and turns pointer events into state bits, looks and signals. Every change of
// state goes through change, which emits "change-state"; the class handler for that signal hides
// the old look and shows the new one. The background pieces do not exist until apply_resources has
// run, so code that touches them checks images_made first, while the texts, thumbnail and stop
// button exist from init on. Starting and stopping are only announced, by signals carrying the
// tile's id; whoever listens does the work.
constexpr int kLooks = 4;
// One image collection per row. Each holds the pieces of all looks in sequence, three per look, so
// a full one has 12 pictures.
constexpr const char *kRows[3] = {"ps-bkg-top", "ps-bkg-center", "ps-bkg-bottom"};
constexpr ClutterColor kTextColor = {51, 51, 51, 255};

}  // namespace

typedef struct {
  // Background pieces: look, row (top, center, bottom), piece (left, middle, right).
  ClutterActor *bkg[kLooks][3][3];
  // FALSE until apply_resources has filled all of bkg; before that its entries are null and must
  // not be used.
  gboolean images_made;
  // State is a set of bits, not a single value: a tile under the pointer with the button down has
  // NORMAL, HOT and PRESSED together.
  ZunauiPresentationSourceState state, old_state;
  guint id;
  ClutterActor *title, *name, *thumbnail, *stop_button;
  gboolean stop_visible;
} ZunauiPresentationSourcePrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiPresentationSource, zunaui_presentation_source,
                           ZUNAUI_TYPE_ACTOR)

enum { PROP_0, PROP_ID, PROP_NAME, PROP_TITLE, PROP_STOP_BUTTON, PROP_IMAGE_DATA, N_PROPS };
static GParamSpec *props[N_PROPS];
enum { SIGNAL_CHANGE_STATE, SIGNAL_START, SIGNAL_STOP, N_SIGNALS };
static guint signals[N_SIGNALS];

static ZunauiPresentationSourcePrivate *get_priv(ZunauiPresentationSource *source) {
  return static_cast<ZunauiPresentationSourcePrivate *>(
      zunaui_presentation_source_get_instance_private(source));
}

static void set_visible(ClutterActor *actor, gboolean visible) {
  visible ? clutter_actor_show(actor) : clutter_actor_hide(actor);
}

// Maps the state bits to the first index of bkg: 0 without NORMAL whatever else is set, 1 normal,
// 2 hot, 3 hot and pressed. PRESSED counts only together with HOT, so a tile pressed and then left
// by the pointer goes from 3 back to 1, and to 3 again when the pointer returns.
static int look_of(guint state) {
  if (!(state & ZUNAUI_PRESENTATION_SOURCE_STATE_NORMAL))
    return 0;
  if (!(state & ZUNAUI_PRESENTATION_SOURCE_STATE_HOT))
    return 1;
  return (state & ZUNAUI_PRESENTATION_SOURCE_STATE_PRESSED) ? 3 : 2;
}

// Does nothing before the pictures exist. No change is lost by that, because apply_resources picks
// the visible look from the state at that time.
static void show_look(ZunauiPresentationSourcePrivate *priv, int look, gboolean shown) {
  if (!priv->images_made)
    return;
  for (auto &row : priv->bkg[look])
    for (ClutterActor *piece : row)
      shown ? clutter_actor_show(piece) : clutter_actor_hide(piece);
}

// Sets and clears state bits in one step; a bit in both masks ends up cleared. When nothing
// changes it returns without a signal, so listeners hear about real transitions only.
static void change(ZunauiPresentationSource *self, guint added, guint removed) {
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  auto next = static_cast<ZunauiPresentationSourceState>((priv->state | added) & ~removed);
  if (next == priv->state)
    return;
  priv->old_state = priv->state;
  // Stored before the emission, so that handlers asking zunaui_presentation_source_get_state
  // already get the new state.
  priv->state = next;
  g_signal_emit(self, signals[SIGNAL_CHANGE_STATE], 0, priv->old_state, next);
}

// Class handler of "change-state". Hiding has to come before showing, since two states can share a
// look: going from NORMAL|PRESSED to NORMAL is look 1 both times, and the reverse order would
// leave the tile with no background.
static void real_change_state(ZunauiPresentationSource *self,
                              ZunauiPresentationSourceState old_state,
                              ZunauiPresentationSourceState new_state) {
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  show_look(priv, look_of(old_state), FALSE);
  show_look(priv, look_of(new_state), TRUE);
}

static ClutterActor *new_text(gboolean wrap) {
  ClutterActor *text = clutter_text_new_full("Tahoma 8", "", &kTextColor);
  // An ellipsis marks text that does not fit the space allocate gives it; with wrapping on, that
  // means text beyond the allocated height.
  clutter_text_set_ellipsize(CLUTTER_TEXT(text), PANGO_ELLIPSIZE_END);
  clutter_text_set_line_wrap(CLUTTER_TEXT(text), wrap);
  if (wrap)
    clutter_text_set_line_wrap_mode(CLUTTER_TEXT(text), PANGO_WRAP_WORD_CHAR);
  return text;
}

// Builds the background once per tile; the assertion rejects a second call, which would add a
// second set of pieces. All looks are created here and stay children for good, with only the
// current one visible.
static void apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  if (auto parent_apply =
          ZUNAUI_ACTOR_CLASS(zunaui_presentation_source_parent_class)->apply_resources)
    parent_apply(actor, manager);
  auto *self = ZUNAUI_PRESENTATION_SOURCE(actor);
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  g_assert(!priv->images_made);
  // The title is the first child init adds, so whatever goes below it is also below the name,
  // thumbnail and stop button.
  ClutterActor *first_text = priv->title;
  for (int row = 0; row < 3; row++) {
    ZunauiImageCollection *images =
        zunaui_resource_manager_get_image_collection(manager, g_quark_from_string(kRows[row]));
    for (int look = 0; look < kLooks; look++) {
      // The picture index is 3 * look + piece: the middle piece (1) of the hot look (2) is picture
      // 7.
      for (int piece = 0; piece < 3; piece++) {
        // A picture with fewer parts than the looks need gives an empty piece.
        ClutterActor *image = zunaui_image_collection_get_texture(images, 3 * look + piece);
        if (!image)
          image = clutter_actor_new();
        clutter_actor_insert_child_below(CLUTTER_ACTOR(self), image, first_text);
        // The state may have changed since init, so the look to leave visible is worked out from
        // it here rather than taken as normal.
        if (look != look_of(priv->state))
          clutter_actor_hide(image);
        priv->bkg[look][row][piece] = image;
      }
    }
    g_object_unref(images);
  }
  // Set only after every entry of bkg is filled, because show_look and allocate then use them
  // without null checks.
  priv->images_made = TRUE;
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->stop_button), manager);
}

// The parent class sees the event first and can end its handling. Enter and leave count whichever
// actor they come from, while press and release count only when they happen on the tile itself, so
// a press that bubbles up from the stop button does not make the tile look pressed.
static gboolean on_event(ClutterActor *actor, ClutterEvent *event) {
  auto *self = ZUNAUI_PRESENTATION_SOURCE(actor);
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  gboolean handled = FALSE;
  if (CLUTTER_ACTOR_CLASS(zunaui_presentation_source_parent_class)->event)
    handled = CLUTTER_ACTOR_CLASS(zunaui_presentation_source_parent_class)->event(actor, event);
  if (handled)
    return TRUE;
  if (!(priv->state & ZUNAUI_PRESENTATION_SOURCE_STATE_NORMAL))
    return TRUE;  // disabled: swallowed
  const bool on_tile = clutter_event_get_source(event) == actor;
  switch (clutter_event_type(event)) {
    case CLUTTER_ENTER: change(self, ZUNAUI_PRESENTATION_SOURCE_STATE_HOT, 0); break;
    case CLUTTER_LEAVE: change(self, 0, ZUNAUI_PRESENTATION_SOURCE_STATE_HOT); break;
    case CLUTTER_BUTTON_PRESS:
      if (on_tile)
        change(self, ZUNAUI_PRESENTATION_SOURCE_STATE_PRESSED, 0);
      break;
    case CLUTTER_BUTTON_RELEASE:
      if (on_tile) {
        // The pressed look is dropped before "start-presentation" goes out, so its handlers find
        // the tile already released.
        change(self, 0, ZUNAUI_PRESENTATION_SOURCE_STATE_PRESSED);
        g_signal_emit(self, signals[SIGNAL_START], 0, priv->id);
        return TRUE;
      }
      break;
    default: break;
  }
  return FALSE;
}

// The title's height for one line of text.
static gfloat line_height(ZunauiPresentationSourcePrivate *priv) {
  // Takes the y range of the layout's first line. Despite their names the two values are the
  // line's top and bottom, in Pango units: a range of 13312 divided by PANGO_SCALE (1024) is 13
  // pixels. An empty title still has one line, so the layout does not collapse.
  PangoLayout *layout = clutter_text_get_layout(CLUTTER_TEXT(priv->title));
  PangoLayoutIter *iter = pango_layout_get_iter(layout);
  int baseline_top, baseline_bottom;
  pango_layout_iter_get_line_yrange(iter, &baseline_top, &baseline_bottom);
  pango_layout_iter_free(iter);
  return static_cast<gfloat>(baseline_bottom - baseline_top) / PANGO_SCALE;
}

// Stores the box itself instead of calling the parent's allocate, then places the children in the
// tile's own coordinates, where the top left corner is 0,0.
static void allocate(ClutterActor *actor, const ClutterActorBox *box,
                     ClutterAllocationFlags flags) {
  clutter_actor_set_allocation(actor, box, flags);
  ZunauiPresentationSourcePrivate *priv = get_priv(ZUNAUI_PRESENTATION_SOURCE(actor));
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  if (priv->images_made) {
    // bkg is ordered by look first, but the layout helper takes one row at a time with all its
    // looks, so the pointers are regrouped by row.
    ClutterActor *left[3][kLooks], *middle[3][kLooks], *right[3][kLooks];
    for (int row = 0; row < 3; row++)
      for (int look = 0; look < kLooks; look++) {
        left[row][look] = priv->bkg[look][row][0];
        middle[row][look] = priv->bkg[look][row][1];
        right[row][look] = priv->bkg[look][row][2];
      }
    gfloat top_h = 0, bottom_h = 0;
    // The left piece of look 0 sets the height of the top and bottom rows for all four looks.
    clutter_actor_get_preferred_height(priv->bkg[0][0][0], -1, nullptr, &top_h);
    clutter_actor_get_preferred_height(priv->bkg[0][2][0], -1, nullptr, &bottom_h);
    // A tile lower than its top and bottom rows leaves the center row empty.
    ClutterActorBox top = {0, 0, W, top_h}, bottom = {0, H - bottom_h, W, H},
                    center = {0, top_h, W, MAX(top_h, H - bottom_h)};
    zunaui_image_collection_allocate_horiz_looks(left[0], middle[0], right[0], &top, TRUE, flags);
    zunaui_image_collection_allocate_horiz_looks(left[1], middle[1], right[1], &center, TRUE,
                                                 flags);
    zunaui_image_collection_allocate_horiz_looks(left[2], middle[2], right[2], &bottom, TRUE,
                                                 flags);
  }
  // A band 48 high with a margin of 8 on three sides; it ends 8 above the title.
  ClutterActorBox thumb = {8, 8, W - 8, 56};
  zunaui_actor_allocate_preferred_aligned(priv->thumbnail, &thumb, flags, ZUNAUI_ALIGNMENT_CENTER,
                                          ZUNAUI_ALIGNMENT_FAR, TRUE);
  // Room for exactly two lines: with lines of 13 the title runs from 64 to 90.
  ClutterActorBox title = {8, 64, W - 8, 64 + 2 * line_height(priv)};
  zunaui_actor_allocate_aligned(priv->title, title.x2 - title.x1, title.y2 - title.y1, &title,
                                flags, ZUNAUI_ALIGNMENT_CENTER, ZUNAUI_ALIGNMENT_NEAR, TRUE);
  // The name is painted but has no place of its own in the design: it stays at zero size.
  ClutterActorBox none = {0, 0, 0, 0};
  clutter_actor_allocate(priv->name, &none, flags);
  // A band 24 high, measured from the tile's bottom edge. At the natural height of 126 it runs
  // from 94 to 118, 4 below a title that ends at 90.
  ClutterActorBox stop = {8, H - 32, W - 8, H - 8};
  zunaui_actor_allocate_preferred_aligned(priv->stop_button, &stop, flags, ZUNAUI_ALIGNMENT_CENTER,
                                          ZUNAUI_ALIGNMENT_CENTER, TRUE);
}

static void get_preferred_width(ClutterActor *, gfloat, gfloat *min, gfloat *natural) {
  if (min)
    *min = 0;
  if (natural)
    *natural = 160;
}

// Must agree with the bands in allocate: 64 down to the title, two lines, then 36 for a gap of 4,
// the button's 24 and the margin of 8. With lines of 13 that gives 126.
static void get_preferred_height(ClutterActor *actor, gfloat, gfloat *min, gfloat *natural) {
  if (min)
    *min = 0;
  if (natural)
    *natural = 64 + 2 * line_height(get_priv(ZUNAUI_PRESENTATION_SOURCE(actor))) + 36;
}

// The thumbnail shows the picture at its own size; without one it is an empty texture.
static void set_image(ZunauiPresentationSource *self, ZunauiImageData *image) {
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  if (image) {
    GError *error = nullptr;
    // A failure is only logged and the same texture actor stays in place. The error may be left
    // unset, hence the fallback text.
    if (!zunaui_image_data_update_texture(image, CLUTTER_TEXTURE(priv->thumbnail), &error)) {
      g_message("Presentation source %u: no thumbnail: %s", priv->id,
                error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  } else {
    ClutterActor *empty = clutter_texture_new();
    // Replacing keeps the child's position, so the stop button remains above the thumbnail. The
    // field must follow at once, because allocate uses it in the next layout.
    clutter_actor_replace_child(CLUTTER_ACTOR(self), priv->thumbnail, empty);
    priv->thumbnail = empty;
  }
  // The thumbnail is placed by its preferred size, which a new picture can change.
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// Returning TRUE ends the event at the button. Otherwise the release would travel on to the tile's
// on_event.
static gboolean on_stop_released(ClutterActor *, ClutterEvent *, gpointer data) {
  auto *self = ZUNAUI_PRESENTATION_SOURCE(data);
  g_signal_emit(self, signals[SIGNAL_STOP], 0, get_priv(self)->id);
  return TRUE;
}

// Can rely on the children, because init creates them before any property is set.
static void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUNAUI_PRESENTATION_SOURCE(object);
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  switch (id) {
    case PROP_ID: priv->id = g_value_get_uint(value); break;
    case PROP_NAME:
      clutter_text_set_text(CLUTTER_TEXT(priv->name), g_value_get_string(value));
      clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
      break;
    case PROP_TITLE:
      clutter_text_set_text(CLUTTER_TEXT(priv->title), g_value_get_string(value));
      clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
      break;
    case PROP_STOP_BUTTON:
      priv->stop_visible = g_value_get_boolean(value);
      set_visible(priv->stop_button, priv->stop_visible);
      break;
    // NULL passes the cast and makes set_image empty the thumbnail.
    case PROP_IMAGE_DATA: set_image(self, ZUNAUI_IMAGE_DATA(g_value_get_object(value))); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZunauiPresentationSourcePrivate *priv = get_priv(ZUNAUI_PRESENTATION_SOURCE(object));
  switch (id) {
    case PROP_ID: g_value_set_uint(value, priv->id); break;
    case PROP_NAME: g_value_set_string(value, clutter_text_get_text(CLUTTER_TEXT(priv->name))); break;
    case PROP_TITLE:
      g_value_set_string(value, clutter_text_get_text(CLUTTER_TEXT(priv->title)));
      break;
    case PROP_STOP_BUTTON: g_value_set_boolean(value, priv->stop_visible); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_presentation_source_class_init(ZunauiPresentationSourceClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->event = on_event;
  actor_class->allocate = allocate;
  actor_class->get_preferred_width = get_preferred_width;
  actor_class->get_preferred_height = get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = apply_resources;
  // Fills the slot that the "change-state" signal calls. The signal runs it last, so handlers
  // connected normally run before the looks are switched.
  klass->change_state = real_change_state;

  // None of these are construct properties, so the defaults below are not applied when a tile is
  // made; init and the zeroed private data must match them.
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  props[PROP_ID] = g_param_spec_uint("id", "id", "Presentation source id", 0, G_MAXUINT, 0, rw);
  // ClutterActor has a "name" property too; on a tile this one takes its place when set or read by
  // name.
  props[PROP_NAME] = g_param_spec_string("name", "name",
                                         "Application name of the presentation source", "", rw);
  props[PROP_TITLE] = g_param_spec_string("title", "title",
                                          "The title of the presentation source", "", rw);
  props[PROP_STOP_BUTTON] = g_param_spec_boolean(
      "stop-button", "stop-button", "Whether the stop button is visible", FALSE, rw);
  props[PROP_IMAGE_DATA] = g_param_spec_object(
      "image-data", "image-data", "Image that represents the presentation source",
      ZUNAUI_TYPE_IMAGE_DATA, static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);

  GType type = G_TYPE_FROM_CLASS(klass);
  signals[SIGNAL_CHANGE_STATE] = g_signal_new(
      "change-state", type, G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(ZunauiPresentationSourceClass, change_state), nullptr, nullptr,
      zunaui_marshal_generic, G_TYPE_NONE, 2, ZUNAUI_TYPE_PRESENTATION_SOURCE_STATE,
      ZUNAUI_TYPE_PRESENTATION_SOURCE_STATE);
  // Passes the tile's id, so one handler can serve many tiles.
  signals[SIGNAL_START] = g_signal_new(
      "start-presentation", type, G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(ZunauiPresentationSourceClass, start_presentation), nullptr, nullptr,
      zunaui_marshal_generic, G_TYPE_NONE, 1, G_TYPE_UINT);
  signals[SIGNAL_STOP] = g_signal_new(
      "stop-presentation", type, G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(ZunauiPresentationSourceClass, stop_presentation), nullptr, nullptr,
      zunaui_marshal_generic, G_TYPE_NONE, 1, G_TYPE_UINT);
}

// The order of adding is the stacking order, and apply_resources depends on the title being first.
static void zunaui_presentation_source_init(ZunauiPresentationSource *self) {
  ZunauiPresentationSourcePrivate *priv = get_priv(self);
  ClutterActor *actor = CLUTTER_ACTOR(self);
  // Without this Clutter would not pick the tile, and on_event would get no pointer events of its
  // own.
  clutter_actor_set_reactive(actor, TRUE);
  priv->state = priv->old_state = ZUNAUI_PRESENTATION_SOURCE_STATE_NORMAL;
  priv->title = new_text(TRUE);
  priv->name = new_text(FALSE);
  priv->thumbnail = clutter_texture_new();
  clutter_actor_add_child(actor, priv->title);
  clutter_actor_add_child(actor, priv->name);
  clutter_actor_add_child(actor, priv->thumbnail);
  priv->stop_button = zunaui_text_button_new(g_quark_from_static_string("stop-presentation"),
                                             g_quark_from_static_string("button-red"));
  // Matches the FALSE that stop_visible starts with; the "stop-button" property keeps the two in
  // step afterwards.
  clutter_actor_hide(priv->stop_button);
  clutter_actor_add_child(actor, priv->stop_button);
  g_signal_connect(priv->stop_button, "button-release-event", G_CALLBACK(on_stop_released), self);
}

// NULL texts become empty strings. The new actor has a floating reference, which the container it
// is added to takes over.
ClutterActor *zunaui_presentation_source_new(guint id, const gchar *name, const gchar *title) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_PRESENTATION_SOURCE, "id", id, "name",
                                    name ? name : "", "title", title ? title : "", nullptr));
}

// An argument of the wrong type gives 0, which has no NORMAL bit and so reads as disabled.
ZunauiPresentationSourceState zunaui_presentation_source_get_state(
    ZunauiPresentationSource *source) {
  g_return_val_if_fail(ZUNAUI_IS_PRESENTATION_SOURCE(source),
                       static_cast<ZunauiPresentationSourceState>(0));
  return get_priv(source)->state;
}
