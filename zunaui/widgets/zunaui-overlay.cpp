// The overlay's frame is three rows of three images; the bin keeps its child inside the
// frame and lays scroll bars along the bottom and right when the child does not fit.

#include "zunaui-overlay.h"

#include <cmath>
#include <initializer_list>

#include "zunaui-button.h"
#include "zunaui-image-collection.h"
#include "zunaui-scrollable.h"
#include "zunaui-scrollbar.h"

namespace {

// Draws a panel framed by nine images, with a title and close button on top, and a bin that adds
// one child and two scroll bars. Construction makes the close button, the bars and the child's
// link to the bin; applying resources later makes the frame images and the title, so measuring
// before then counts the missing parts as zero. Allocation cuts the panel into a three by three
// grid, and the bin takes its content box from the same corner sizes. A scrollable child's
// adjustments decide which bars show, and a change of visibility queues a new layout that makes
// room for them.
enum { PROP_0, PROP_TITLE_RESOURCE, PROP_TITLE_HEIGHT, PROP_CLOSEABLE, N_PROPS };
GParamSpec *props[N_PROPS];

// The order is row by row, so a piece's index is 3 * row + column: BOTTOM is row 2, column 1,
// index 7. kPieceNames and the loops over the pieces rely on this order.
enum { TOP_LEFT, TOP, TOP_RIGHT, LEFT, CENTER, RIGHT, BOTTOM_LEFT, BOTTOM, BOTTOM_RIGHT, N_PIECES };
// One image collection per frame row; textures 0, 1 and 2 of each are the left, middle and right
// pieces.
const char *const kRows[3] = {"overlay-bkg-top", "overlay-bkg-center", "overlay-bkg-bottom"};
const char *const kPieceNames[N_PIECES] = {"top-left",    "top",    "top-right",
                                           "left",        "center", "right",
                                           "bottom-left", "bottom", "bottom-right"};
constexpr gfloat kTitleBand = 8, kTitleTop = 4, kCloseGap = 8, kDefaultTitleHeight = 18;
constexpr ClutterColor kTitleColor = {51, 51, 51, 255};

// A null actor measures 0, which lets the size requests run before the pieces and title exist and
// without a close button.
gfloat natural_width(ClutterActor *actor) {
  gfloat w = 0;
  if (actor)
    clutter_actor_get_preferred_width(actor, -1, nullptr, &w);
  return w;
}

gfloat natural_height(ClutterActor *actor) {
  gfloat h = 0;
  if (actor)
    clutter_actor_get_preferred_height(actor, -1, nullptr, &h);
  return h;
}

}  // namespace

// GObject zeroes private data, so the pointers start null and the null checks below tell which
// parts have been made. The actors are children of the overlay, which holds them; these are plain
// pointers without a reference of their own.
typedef struct {
  ClutterActor *pieces[N_PIECES];
  ClutterActor *close;  // only when closeable
  ClutterActor *title;
  gboolean closeable;
  ZunauiResource title_resource;
} ZunauiOverlayPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiOverlay, zunaui_overlay, ZUNAUI_TYPE_ACTOR)

static ZunauiOverlayPrivate *overlay_priv(ZunauiOverlay *overlay) {
  return static_cast<ZunauiOverlayPrivate *>(zunaui_overlay_get_instance_private(overlay));
}

// Closing goes through the class method, so a subclass's own close also runs from the button. A
// hidden overlay ignores the release, and TRUE stops the event from travelling further up the
// actors.
static gboolean on_close_release(ClutterActor *, ClutterEvent *, gpointer data) {
  auto *overlay = ZUNAUI_OVERLAY(data);
  if (clutter_actor_is_visible(CLUTTER_ACTOR(overlay)))
    zunaui_overlay_close(overlay);
  return TRUE;
}

// After this the overlay may be gone, so a caller that still needs it must hold its own reference.
static gboolean zunaui_overlay_real_close(ZunauiOverlay *overlay) {
  clutter_actor_destroy(CLUTTER_ACTOR(overlay));
  return TRUE;
}

static void zunaui_overlay_set_property(GObject *object, guint id, const GValue *value,
                                        GParamSpec *pspec) {
  ZunauiOverlayPrivate *priv = overlay_priv(ZUNAUI_OVERLAY(object));
  switch (id) {
    case PROP_TITLE_RESOURCE:
      priv->title_resource = g_value_get_uint(value);
      break;
    case PROP_CLOSEABLE:
      priv->closeable = g_value_get_boolean(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_overlay_get_property(GObject *object, guint id, GValue *value,
                                        GParamSpec *pspec) {
  ZunauiOverlayPrivate *priv = overlay_priv(ZUNAUI_OVERLAY(object));
  switch (id) {
    case PROP_TITLE_RESOURCE:
      g_value_set_uint(value, priv->title_resource);
      break;
    case PROP_TITLE_HEIGHT:
      // Measured from the text at each read and held to the 0 to 50 range declared for the
      // property. Until resources are applied there is no title and the default of 18 is reported.
      g_value_set_float(value, priv->title ? CLAMP(natural_height(priv->title), 0.0f, 50.0f)
                                           : kDefaultTitleHeight);
      break;
    case PROP_CLOSEABLE:
      g_value_set_boolean(value, priv->closeable);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_overlay_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_overlay_parent_class)->constructed(object);
  auto *overlay = ZUNAUI_OVERLAY(object);
  ZunauiOverlayPrivate *priv = overlay_priv(overlay);
  // The button is made here and not in init because closeable is a construct-only property, whose
  // final value is known once construction properties are set. Its image comes later, in
  // apply_resources.
  if (priv->closeable) {
    priv->close = zunaui_image_button_new(g_quark_from_static_string("overlay-close"), 0);
    clutter_actor_set_name(priv->close, "overlay-close");
    clutter_actor_set_reactive(priv->close, TRUE);
    clutter_actor_add_child(CLUTTER_ACTOR(overlay), priv->close);
    g_signal_connect(priv->close, "button-release-event", G_CALLBACK(on_close_release), overlay);
  }
}

// Builds the frame and title from the manager's resources. It may run once per overlay: the
// assertion stops a second run, which would stack another nine images on the first.
static void zunaui_overlay_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  if (auto parent = ZUNAUI_ACTOR_CLASS(zunaui_overlay_parent_class)->apply_resources)
    parent(actor, manager);
  ZunauiOverlayPrivate *priv = overlay_priv(ZUNAUI_OVERLAY(actor));
  g_assert(priv->pieces[TOP_LEFT] == nullptr);
  ClutterActor *self = CLUTTER_ACTOR(actor);
  for (int row = 0; row < 3; row++) {
    // The collection reference is released after its three textures have been taken, as they now
    // belong to the overlay as children.
    ZunauiImageCollection *images =
        zunaui_resource_manager_get_image_collection(manager, g_quark_from_static_string(kRows[row]));
    for (int column = 0; column < 3; column++) {
      ClutterActor *piece = zunaui_image_collection_get_texture(images, column);
      // Indexes 0 to 8 push children added during construction, such as the close button or a
      // bin's bars and child, above the frame.
      clutter_actor_set_name(piece, kPieceNames[3 * row + column]);
      // Under everything else: the frame is the background.
      clutter_actor_insert_child_at_index(self, piece, 3 * row + column);
      priv->pieces[3 * row + column] = piece;
    }
    g_object_unref(images);
  }
  if (zunaui_resource_is_defined(priv->title_resource)) {
    priv->title = zunaui_resource_manager_create_text(manager, priv->title_resource);
  } else {
    // An empty text stands in when there is no title resource, so allocation can use the title
    // without a null check once the frame exists.
    priv->title = clutter_text_new();
  }
  clutter_text_set_font_name(CLUTTER_TEXT(priv->title), "Tahoma 12");
  clutter_text_set_color(CLUTTER_TEXT(priv->title), &kTitleColor);
  clutter_actor_set_name(priv->title, "overlay-title");
  clutter_actor_add_child(self, priv->title);
  if (priv->close) {
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->close), manager);
    // The title was added last and would cover the button where they overlap, so the button is
    // raised to the top.
    clutter_actor_set_child_above_sibling(self, priv->close, nullptr);
  }
}

// Lays out the grid, then the title and button over it. Child boxes are relative to the overlay's
// own corner, hence the use of width and height in place of the box's coordinates. Without frame
// images there is nothing to lay out yet.
static void zunaui_overlay_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                    ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_overlay_parent_class)->allocate(actor, box, flags);
  ZunauiOverlayPrivate *priv = overlay_priv(ZUNAUI_OVERLAY(actor));
  if (!priv->pieces[TOP_LEFT])
    return;
  // The cuts come from the left corners' width and the top and bottom corners' heights. With a
  // width of 100 and a corner of 10 the columns are cut at 0, 10, 90 and 100; with a width of 15
  // they are cut at 0, 10, 10 and 15, leaving the middle column empty.
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  const gfloat left = natural_width(priv->pieces[TOP_LEFT]);
  const gfloat top = natural_height(priv->pieces[TOP_LEFT]);
  const gfloat bottom = natural_height(priv->pieces[BOTTOM_LEFT]);
  // In a box smaller than the frame's corners the corners are cut, never turned inside out.
  const gfloat xs[4] = {0, MIN(left, W), MAX(MIN(left, W), W - left), W};
  const gfloat ys[4] = {0, MIN(top, H), MAX(MIN(top, H), H - bottom), H};
  for (int row = 0; row < 3; row++)
    for (int column = 0; column < 3; column++) {
      ClutterActorBox piece = {xs[column], ys[row], xs[column + 1], ys[row + 1]};
      clutter_actor_allocate(priv->pieces[3 * row + column], &piece, flags);
    }
  gfloat tw = 0, th = 0;
  clutter_actor_get_preferred_size(priv->title, nullptr, nullptr, &tw, &th);
  // Centres the title in the top row plus 8 units, but at least 4 from the top edge. A top row of
  // 30 and a title 18 high give (30 + 8 - 18) / 2 = 10; a title 40 high would give -1 and gets 4.
  // Rounding down keeps the text on whole coordinates.
  const gfloat y = MAX(kTitleTop, std::floor((top + kTitleBand - th) * 0.5f));
  const gfloat x = std::floor((W - tw) * 0.5f);
  ClutterActorBox title = {x, y, x + tw, y + th};
  clutter_actor_allocate(priv->title, &title, flags);
  if (priv->close) {
    gfloat cw = 0, ch = 0;
    clutter_actor_get_preferred_size(priv->close, nullptr, nullptr, &cw, &ch);
    // The button's top lines up with the title's, and the same distance separates it from the
    // right edge. At width 200 with y = 10 and a 16 wide button it spans 174 to 190.
    ClutterActorBox close = {W - y - cw, y, W - y, y + ch};
    clutter_actor_allocate(priv->close, &close, flags);
  }
}

// The minimum covers the two corners alone; the natural width adds the title, and the button with
// its gap. Corners of 10 each, a title of 80 and a button of 16 ask for 10 + 10 + 80 + 16 + 8 =
// 124.
static void zunaui_overlay_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                               gfloat *natural) {
  ZunauiOverlayPrivate *priv = overlay_priv(ZUNAUI_OVERLAY(actor));
  const gfloat frame = natural_width(priv->pieces[TOP_LEFT]) + natural_width(priv->pieces[TOP_RIGHT]);
  if (min)
    *min = frame;
  if (natural)
    *natural = frame + natural_width(priv->title) +
               (priv->close ? natural_width(priv->close) + kCloseGap : 0);
}

// The title adds no height because it is drawn over the top of the frame.
static void zunaui_overlay_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                                gfloat *natural) {
  ZunauiOverlayPrivate *priv = overlay_priv(ZUNAUI_OVERLAY(actor));
  const gfloat frame = natural_height(priv->pieces[TOP]) + natural_height(priv->pieces[BOTTOM]);
  if (min)
    *min = frame;
  if (natural)
    *natural = frame;
}

static void zunaui_overlay_class_init(ZunauiOverlayClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_overlay_set_property;
  object_class->get_property = zunaui_overlay_get_property;
  object_class->constructed = zunaui_overlay_constructed;
  CLUTTER_ACTOR_CLASS(klass)->allocate = zunaui_overlay_allocate;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_width = zunaui_overlay_get_preferred_width;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_height = zunaui_overlay_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_overlay_apply_resources;
  // Subclasses replace this entry to close in their own way; both the button and
  // zunaui_overlay_close reach it.
  klass->close = zunaui_overlay_real_close;
  props[PROP_TITLE_RESOURCE] = g_param_spec_uint(
      "title-resource", "Title resource", "The title text as a resource", 0, G_MAXUINT, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  props[PROP_TITLE_HEIGHT] =
      g_param_spec_float("title-height", "Title height", "The title's height", 0, 50,
                         kDefaultTitleHeight,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  props[PROP_CLOSEABLE] = g_param_spec_boolean(
      "closeable", "Closeable", "Whether or not we can close this overlay", TRUE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, N_PROPS, props);
}

static void zunaui_overlay_init(ZunauiOverlay *overlay) {
  // Matches the default of the construct property, which is set again while the object is being
  // built.
  overlay_priv(overlay)->closeable = TRUE;
}

gboolean zunaui_overlay_close(ZunauiOverlay *overlay) {
  g_return_val_if_fail(ZUNAUI_IS_OVERLAY(overlay), FALSE);
  return ZUNAUI_OVERLAY_GET_CLASS(overlay)->close(overlay);
}

// Changes the box in place, so the caller must fill it first. With corners of 10 by 10, the inner
// box of 0..200 is 10..190 and the outer one is -10..210. An inner box too small for the frame
// collapses to zero size at its shifted corner. Before resources are applied the call logs a
// critical message and leaves the box as it was.
void zunaui_overlay_get_content_box(ZunauiOverlay *overlay, ClutterActorBox *box,
                                    gboolean inner) {
  g_return_if_fail(ZUNAUI_IS_OVERLAY(overlay));
  g_return_if_fail(box != nullptr);
  ZunauiOverlayPrivate *priv = overlay_priv(overlay);
  g_return_if_fail(priv->pieces[TOP_LEFT] != nullptr && priv->pieces[BOTTOM_RIGHT] != nullptr);
  const gfloat wl = natural_width(priv->pieces[TOP_LEFT]), ht = natural_height(priv->pieces[TOP_LEFT]);
  const gfloat wr = natural_width(priv->pieces[BOTTOM_RIGHT]),
               hb = natural_height(priv->pieces[BOTTOM_RIGHT]);
  if (inner) {
    box->x1 += wl;
    box->y1 += ht;
    box->x2 = MAX(box->x1, box->x2 - wr);
    box->y2 = MAX(box->y1, box->y2 - hb);
  } else {
    box->x1 -= wl;
    box->y1 -= ht;
    box->x2 += wr;
    box->y2 += hb;
  }
}

// ---- The bin

namespace {
enum { BIN_PROP_0, BIN_PROP_CHILD, BIN_PROP_HALIGN, BIN_PROP_VALIGN, BIN_N_PROPS };
GParamSpec *bin_props[BIN_N_PROPS];
}  // namespace

// The child and the bars are plain pointers to children of the bin, while each non-null adjustment
// carries a reference that forget_adjustments gives back.
typedef struct {
  ClutterActor *child;
  ClutterActor *hbar, *vbar;
  ZunauiAlignment halign, valign;
  ZunauiAdjustment *hadjustment, *vadjustment;  // watched, from a scrollable child
} ZunauiOverlayBinPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(ZunauiOverlayBin, zunaui_overlay_bin, ZUNAUI_TYPE_OVERLAY)

static ZunauiOverlayBinPrivate *bin_priv(ZunauiOverlayBin *bin) {
  return static_cast<ZunauiOverlayBinPrivate *>(zunaui_overlay_bin_get_instance_private(bin));
}

// A range of 0 to 500 with a page of 300 overflows; a page equal to the range does not. A missing
// adjustment counts as fitting, which hides its bar.
static gboolean adjustment_overflows(ZunauiAdjustment *adjustment) {
  if (!adjustment)
    return FALSE;
  gdouble value, lower, upper, small, big, page;
  zunaui_adjustment_get_values(adjustment, &value, &lower, &upper, &small, &big, &page);
  return page < upper - lower;
}

// Runs as a swapped signal handler, so the bin arrives as the first argument. Adjustments also
// notify while scrolling; comparing with the current visibility first means that a new layout is
// queued just when a bar appears or disappears.
static void evaluate_bars(ZunauiOverlayBin *bin) {
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  const struct {
    ClutterActor *bar;
    ZunauiAdjustment *adjustment;
  } bars[] = {{priv->hbar, priv->hadjustment}, {priv->vbar, priv->vadjustment}};
  for (const auto &b : bars) {
    const gboolean show = adjustment_overflows(b.adjustment);
    if (show != clutter_actor_is_visible(b.bar)) {
      if (show)
        clutter_actor_show(b.bar);
      else
        clutter_actor_hide(b.bar);
      clutter_actor_queue_relayout(CLUTTER_ACTOR(bin));
    }
  }
}

// The handlers go before the reference: an adjustment held elsewhere can outlive the bin and would
// otherwise still call evaluate_bars with it. Clearing the pointers makes a second call harmless.
static void forget_adjustments(ZunauiOverlayBin *bin) {
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  for (ZunauiAdjustment **a : {&priv->hadjustment, &priv->vadjustment}) {
    if (*a) {
      g_signal_handlers_disconnect_by_data(*a, bin);
      g_object_unref(*a);
      *a = nullptr;
    }
  }
}

// The child's adjustments drive the bars; a new pair rebinds them.
static void bind_adjustments(ZunauiOverlayBin *bin) {
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  // Dropping the old pair first keeps handlers from piling up when the child reports a new
  // adjustment. For a child that cannot scroll, both pointers then stay null.
  forget_adjustments(bin);
  if (!priv->child || !ZUNAUI_IS_SCROLLABLE(priv->child))
    return;
  ZunauiAdjustment *h = nullptr, *v = nullptr;
  zunaui_scrollable_get_adjustments(ZUNAUI_SCROLLABLE(priv->child), &h, &v);
  // The bin takes its own references because the child may swap its adjustments before the bin has
  // disconnected from the old ones. Either axis may be null.
  priv->hadjustment = h ? ZUNAUI_ADJUSTMENT(g_object_ref(h)) : nullptr;
  priv->vadjustment = v ? ZUNAUI_ADJUSTMENT(g_object_ref(v)) : nullptr;
  for (ZunauiAdjustment *a : {priv->hadjustment, priv->vadjustment})
    if (a) {
      g_signal_connect_swapped(a, "changed", G_CALLBACK(evaluate_bars), bin);
      g_signal_connect_swapped(a, "notify", G_CALLBACK(evaluate_bars), bin);
    }
  zunaui_scrollbar_set_adjustment(ZUNAUI_SCROLLBAR(priv->hbar), priv->hadjustment);
  zunaui_scrollbar_set_adjustment(ZUNAUI_SCROLLBAR(priv->vbar), priv->vadjustment);
  evaluate_bars(bin);
}

static void zunaui_overlay_bin_set_property(GObject *object, guint id, const GValue *value,
                                            GParamSpec *pspec) {
  auto *bin = ZUNAUI_OVERLAY_BIN(object);
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  switch (id) {
    case BIN_PROP_CHILD:
      // Stored without a reference and not yet parented: this construct-only property arrives
      // before the constructed step, which adds the child to the bin.
      priv->child = CLUTTER_ACTOR(g_value_get_object(value));
      break;
    case BIN_PROP_HALIGN:
      priv->halign = static_cast<ZunauiAlignment>(g_value_get_enum(value));
      clutter_actor_queue_relayout(CLUTTER_ACTOR(bin));
      break;
    case BIN_PROP_VALIGN:
      priv->valign = static_cast<ZunauiAlignment>(g_value_get_enum(value));
      clutter_actor_queue_relayout(CLUTTER_ACTOR(bin));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_overlay_bin_get_property(GObject *object, guint id, GValue *value,
                                            GParamSpec *pspec) {
  ZunauiOverlayBinPrivate *priv = bin_priv(ZUNAUI_OVERLAY_BIN(object));
  switch (id) {
    case BIN_PROP_HALIGN:
      g_value_set_enum(value, priv->halign);
      break;
    case BIN_PROP_VALIGN:
      g_value_set_enum(value, priv->valign);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_overlay_bin_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_overlay_bin_parent_class)->constructed(object);
  auto *bin = ZUNAUI_OVERLAY_BIN(object);
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  ClutterActor *self = CLUTTER_ACTOR(bin);
  // The bars must exist before bind_adjustments, which hands them their adjustments and sets their
  // visibility. They start hidden, so a child that cannot scroll leaves them that way.
  priv->hbar = zunaui_scrollbar_new_overlay(nullptr);
  priv->vbar = zunaui_scrollbar_new_overlay(nullptr);
  clutter_actor_set_name(priv->hbar, "hscrollbar");
  clutter_actor_set_name(priv->vbar, "vscrollbar");
  // The vertical bar is the same widget turned a quarter about its top left corner.
  clutter_actor_set_rotation_angle(priv->vbar, CLUTTER_Z_AXIS, 90);
  for (ClutterActor *bar : {priv->hbar, priv->vbar}) {
    clutter_actor_hide(bar);
    clutter_actor_add_child(self, bar);
  }
  if (priv->child) {
    clutter_actor_add_child(self, priv->child);
    // A scrollable child may get its adjustments, or replace them, after this point; either
    // notification binds the pair again. The direct call below picks up those already set.
    g_signal_connect_swapped(priv->child, "notify::hadjustment", G_CALLBACK(bind_adjustments),
                             bin);
    g_signal_connect_swapped(priv->child, "notify::vadjustment", G_CALLBACK(bind_adjustments),
                             bin);
    bind_adjustments(bin);
  }
}

// Signals are cut before the parent's dispose takes the children apart, so no late notification
// reaches a half-dismantled bin. Dispose can run more than once, hence the null check and the
// cleared pointer.
static void zunaui_overlay_bin_dispose(GObject *object) {
  auto *bin = ZUNAUI_OVERLAY_BIN(object);
  forget_adjustments(bin);
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  if (priv->child) {
    g_signal_handlers_disconnect_by_data(priv->child, bin);
    priv->child = nullptr;
  }
  G_OBJECT_CLASS(zunaui_overlay_bin_parent_class)->dispose(object);
}

static void zunaui_overlay_bin_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  // The parent goes first because it makes the frame and title. The bars and child follow, and a
  // child that is a plain Clutter actor is skipped.
  ZUNAUI_ACTOR_CLASS(zunaui_overlay_bin_parent_class)->apply_resources(actor, manager);
  ZunauiOverlayBinPrivate *priv = bin_priv(ZUNAUI_OVERLAY_BIN(actor));
  for (ClutterActor *a : {priv->hbar, priv->vbar, priv->child})
    if (a && ZUNAUI_IS_ACTOR(a))
      zunaui_actor_apply_resources(ZUNAUI_ACTOR(a), manager);
}

// Takes the frame off the box, then the horizontal bar's height, then the vertical bar's width,
// and gives the child the rest. The content box needs the frame images, so resources must have
// been applied.
static void zunaui_overlay_bin_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                        ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_overlay_bin_parent_class)->allocate(actor, box, flags);
  auto *bin = ZUNAUI_OVERLAY_BIN(actor);
  ZunauiOverlayBinPrivate *priv = bin_priv(bin);
  ClutterActorBox c = {0, 0, box->x2 - box->x1, box->y2 - box->y1};
  zunaui_overlay_get_content_box(ZUNAUI_OVERLAY(bin), &c, TRUE);
  // A bin smaller than its frame has an empty content box, and its scroll bars no length.
  c.x2 = MAX(c.x1, c.x2);
  c.y2 = MAX(c.y1, c.y2);
  ZunauiAlignment halign = priv->halign, valign = priv->valign;
  const gboolean hshown = clutter_actor_is_visible(priv->hbar);
  const gboolean vshown = clutter_actor_is_visible(priv->vbar);
  // The vertical bar is a horizontal one turned, so its thickness is its natural height.
  const gfloat thickness = vshown ? natural_height(priv->vbar) : 0;
  if (hshown) {
    const gfloat hh = natural_height(priv->hbar);
    // Stops short of the vertical bar so the two do not meet in the corner. In a content box of
    // 10..190 by 10..110 with bars 12 thick, it covers 10..178 by 98..110.
    ClutterActorBox bar = {c.x1, c.y2 - hh, MAX(c.x1, c.x2 - thickness), c.y2};
    clutter_actor_allocate(priv->hbar, &bar, flags);
    // Must come before the vertical bar is placed, as that bar's length is taken from the reduced
    // height.
    c.y2 = MAX(c.y1, c.y2 - hh);
    // An axis that scrolls starts at its near edge, whatever alignment was asked for; the stored
    // setting is untouched and applies again once the bar is hidden.
    halign = ZUNAUI_ALIGNMENT_NEAR;
  }
  if (vshown) {
    // Turned about its top left corner: its length runs down, its thickness to the left.
    ClutterActorBox bar = {c.x2, c.y1, c.x2 + (c.y2 - c.y1), c.y1 + thickness};
    clutter_actor_allocate(priv->vbar, &bar, flags);
    c.x2 = MAX(c.x1, c.x2 - thickness);
    valign = ZUNAUI_ALIGNMENT_NEAR;
  }
  if (priv->child)
    zunaui_actor_allocate_preferred_aligned(priv->child, &c, flags, halign, valign, TRUE);
}

// Adds the child's width to the overlay's own request, which already counts the frame, title and
// button. Frame 20, title 80 and child 300 without a button give a natural width of 400. The bars
// are not counted.
static void zunaui_overlay_bin_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                   gfloat *min, gfloat *natural) {
  CLUTTER_ACTOR_CLASS(zunaui_overlay_bin_parent_class)
      ->get_preferred_width(actor, for_height, min, natural);
  ClutterActor *child = bin_priv(ZUNAUI_OVERLAY_BIN(actor))->child;
  if (!child)
    return;
  gfloat cmin = 0, cnat = 0;
  clutter_actor_get_preferred_width(child, for_height, &cmin, &cnat);
  if (min)
    *min += cmin;
  if (natural)
    *natural += cnat;
}

static void zunaui_overlay_bin_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                    gfloat *min, gfloat *natural) {
  CLUTTER_ACTOR_CLASS(zunaui_overlay_bin_parent_class)
      ->get_preferred_height(actor, for_width, min, natural);
  ClutterActor *child = bin_priv(ZUNAUI_OVERLAY_BIN(actor))->child;
  if (!child)
    return;
  gfloat cmin = 0, cnat = 0;
  clutter_actor_get_preferred_height(child, for_width, &cmin, &cnat);
  if (min)
    *min += cmin;
  if (natural)
    *natural += cnat;
}

static void zunaui_overlay_bin_class_init(ZunauiOverlayBinClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_overlay_bin_set_property;
  object_class->get_property = zunaui_overlay_bin_get_property;
  object_class->constructed = zunaui_overlay_bin_constructed;
  object_class->dispose = zunaui_overlay_bin_dispose;
  CLUTTER_ACTOR_CLASS(klass)->allocate = zunaui_overlay_bin_allocate;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_width = zunaui_overlay_bin_get_preferred_width;
  CLUTTER_ACTOR_CLASS(klass)->get_preferred_height = zunaui_overlay_bin_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_overlay_bin_apply_resources;
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Write-only and construct-only, so the child cannot be swapped later;
  // zunaui_overlay_bin_get_child reads it back.
  bin_props[BIN_PROP_CHILD] = g_param_spec_object(
      "child", "Child", "The actor inside the frame", CLUTTER_TYPE_ACTOR,
      static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  bin_props[BIN_PROP_HALIGN] =
      g_param_spec_enum("horizontal-align", "Horizontal align", "Where the child sits across",
                        ZUNAUI_TYPE_ALIGNMENT, ZUNAUI_ALIGNMENT_NEAR, rw);
  bin_props[BIN_PROP_VALIGN] =
      g_param_spec_enum("vertical-align", "Vertical align", "Where the child sits down",
                        ZUNAUI_TYPE_ALIGNMENT, ZUNAUI_ALIGNMENT_NEAR, rw);
  g_object_class_install_properties(object_class, BIN_N_PROPS, bin_props);
}

static void zunaui_overlay_bin_init(ZunauiOverlayBin *) {}

// The child must be an actor, otherwise NULL is returned. Closeable is not passed, so the bin gets
// its default close button.
ClutterActor *zunaui_overlay_bin_new(ZunauiResource title, ClutterActor *child,
                                     ZunauiAlignment horizontal, ZunauiAlignment vertical) {
  g_return_val_if_fail(CLUTTER_IS_ACTOR(child), nullptr);
  // The braces give the variable argument list exactly a guint, the type the property is read as.
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_OVERLAY_BIN, "title-resource", guint{title},
                                    "child", child, "horizontal-align", horizontal,
                                    "vertical-align", vertical, nullptr));
}

// Also returns NULL once the bin has been disposed.
ClutterActor *zunaui_overlay_bin_get_child(ZunauiOverlayBin *bin) {
  g_return_val_if_fail(ZUNAUI_IS_OVERLAY_BIN(bin), nullptr);
  return bin_priv(bin)->child;
}
