// The list and its frame are children of the indicator, so the indicator's slide (translation
// and clip) carries them with the tab.

#include "zunaui-hold-indicator.h"

#include <algorithm>

#include "zunaui-button.h"
#include "zunaui-grid-view.h"
#include "zunaui-hold-list-item.h"
#include "zunaui-overlay.h"
#include "zunaui-view.h"

namespace {

// Shows held calls in a sliding tab and keeps a join-all button in step with them. Calls arrive
// and leave through the hold view interface, which edits a list model; a grid bound to that model
// makes one item per call, and the items and the join-all button send their requests to the
// presenter. Construction makes the frame and takes in the list, apply_resources adds the button,
// and allocate places them all and tells the parent class how far the tab may slide. Instances
// come from zunaui_hold_indicator_new, because it supplies the model that adding and removing
// calls rely on.
enum { PROP_0, PROP_TITLE_RESOURCE, PROP_PANEL, PROP_SHOW_JOIN, N_PROPS };
GParamSpec *props[N_PROPS];

// These are column positions in the model, so their order must match the column list in
// zunaui_hold_indicator_new. The grid binds by column name instead and does not depend on it.
enum { COLUMN_DISPLAY_NAME, COLUMN_CONFERENCE_ID, COLUMN_IS_JOINABLE };

// Where the frame and the list sit beside the tab.
constexpr gfloat kOverlayOverlap = 8, kPanelLeft = 18, kPanelTop = 58, kFrameWidth = 28;
// The frame adds 76 to the list's height: 58 above it (kPanelTop) and 18 below. The band comes on
// top of that, 32 when the join-all button is shown and 4 when it is not.
constexpr gfloat kFrameHeight = 76, kJoinBand = 32, kNoJoinBand = 4;
constexpr gfloat kJoinInset = 8, kJoinGap = 4, kJoinWidth = 184, kJoinHeight = 24;
// How much of the tab stays hidden behind its edge when fully out.
constexpr gfloat kHiddenWhenOut = 16;

}  // namespace

typedef struct {
  ZunaInterfaceHoldPresenter *presenter;  // not owned: the presenter outlives its view
  ZunauiResource title_resource;
  // The three actor pointers hold no reference of their own; the indicator's child list keeps the
  // actors alive, and dispose clears the pointers.
  ClutterActor *overlay;
  ClutterActor *panel;
  // Owned reference, filled in by zunaui_hold_indicator_new after construction and released in
  // dispose.
  ClutterModel *model;
  // NULL until apply_resources has run, so users of it check first.
  ClutterActor *join_all;
  gboolean show_join;
} ZunauiHoldIndicatorPrivate;

// Declared ahead because the type definition below names it.
static void zunaui_hold_indicator_hold_view_init(ZunaHoldViewInterface *iface);

// Only the hold view interface is added here. The plain view interface is inherited from the
// parent type, and showing and hiding go through it.
G_DEFINE_TYPE_WITH_CODE(ZunauiHoldIndicator, zunaui_hold_indicator, ZUNAUI_TYPE_INDICATOR,
                        G_ADD_PRIVATE(ZunauiHoldIndicator)
                            G_IMPLEMENT_INTERFACE(ZUNA_TYPE_HOLD_VIEW,
                                                  zunaui_hold_indicator_hold_view_init))

static ZunauiHoldIndicatorPrivate *hold_priv(ZunauiHoldIndicator *indicator) {
  return static_cast<ZunauiHoldIndicatorPrivate *>(
      zunaui_hold_indicator_get_instance_private(indicator));
}

// Sets the button's visibility before comparing with the stored value. That order lets
// apply_resources pass the unchanged value to bring a newly made button into the right state,
// without a notification or a new layout.
static void set_show_join(ZunauiHoldIndicator *self, gboolean show) {
  ZunauiHoldIndicatorPrivate *priv = hold_priv(self);
  // Reduced to 0 or 1 so that the comparison below works: a caller passing 2 would otherwise look
  // like a change from TRUE.
  show = show != FALSE;
  if (priv->join_all) {
    if (show)
      clutter_actor_show(priv->join_all);
    else
      clutter_actor_hide(priv->join_all);
  }
  if (priv->show_join == show)
    return;
  priv->show_join = show;
  g_object_notify_by_pspec(G_OBJECT(self), props[PROP_SHOW_JOIN]);
  // The natural height contains the band, so a change moves it by 28 (32 against 4).
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

static gboolean any_joinable(ClutterModel *model) {
  gboolean joinable = FALSE;
  // An empty list model has no first iterator.
  ClutterModelIter *iter = clutter_model_get_first_iter(model);
  if (!iter)
    return FALSE;
  // The iterator counts as last only once it has moved past the final row, so the final row is
  // examined too. The search stops at the first joinable call.
  while (!joinable && !clutter_model_iter_is_last(iter)) {
    clutter_model_iter_get(iter, COLUMN_IS_JOINABLE, &joinable, -1);
    iter = clutter_model_iter_next(iter);
  }
  // Advancing updates the same iterator in place, so one unref covers the whole walk, wherever it
  // stopped.
  g_object_unref(iter);
  return joinable;
}

// Runs as the grid's signal handler for new items and is also called directly by
// hold_view_set_presenter for items that already exist. The presenter passed on may still be NULL;
// the later call then replaces it.
static void on_item_created(ZunauiGridView *, ClutterActor *item, gpointer data) {
  if (ZUNAUI_IS_HOLD_LIST_ITEM(item))
    zunaui_hold_list_item_set_presenter(ZUNAUI_HOLD_LIST_ITEM(item),
                                        hold_priv(ZUNAUI_HOLD_INDICATOR(data))->presenter);
}

static gboolean on_join_all_released(ClutterActor *button, ClutterEvent *event, gpointer data) {
  // A release that started at another actor, or on a disabled button, is left for other handlers
  // by returning FALSE.
  if (clutter_event_get_source(event) != button || !zunaui_button_is_enabled(ZUNAUI_BUTTON(button)))
    return FALSE;
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(data));
  if (priv->presenter)
    zuna_interface_hold_presenter_join_all(priv->presenter);
  else
    g_warning("button pushed on hold view but had no presenter.");
  return TRUE;
}

// The title and the panel are construct-only properties, so both are already stored here and the
// frame can be made with its title at once.
static void zunaui_hold_indicator_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_hold_indicator_parent_class)->constructed(object);
  auto *self = ZUNAUI_HOLD_INDICATOR(object);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(self);
  priv->overlay = CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_OVERLAY, "title-resource",
                                             priv->title_resource, "closeable", FALSE, nullptr));
  clutter_actor_set_name(priv->overlay, "overlay");
  clutter_actor_add_child(CLUTTER_ACTOR(self), priv->overlay);
  if (priv->panel) {
    clutter_actor_set_name(priv->panel, "panel");
    clutter_actor_add_child(CLUTTER_ACTOR(self), priv->panel);
    // The property accepts any actor, but only a grid announces its items. The indicator is the
    // handler's data, which is what dispose uses to disconnect it.
    if (ZUNAUI_IS_GRID_VIEW(priv->panel))
      g_signal_connect(priv->panel, "item-created", G_CALLBACK(on_item_created), self);
  }
}

static void zunaui_hold_indicator_set_property(GObject *object, guint id, const GValue *value,
                                               GParamSpec *pspec) {
  auto *self = ZUNAUI_HOLD_INDICATOR(object);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(self);
  switch (id) {
    case PROP_TITLE_RESOURCE:
      priv->title_resource = g_value_get_uint(value);
      break;
    case PROP_PANEL:
      // No reference is taken here; the panel is held from the moment
      // zunaui_hold_indicator_constructed adds it as a child.
      priv->panel = CLUTTER_ACTOR(g_value_get_object(value));
      break;
    case PROP_SHOW_JOIN:
      set_show_join(self, g_value_get_boolean(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_hold_indicator_get_property(GObject *object, guint id, GValue *value,
                                               GParamSpec *pspec) {
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(object));
  switch (id) {
    case PROP_TITLE_RESOURCE:
      g_value_set_uint(value, priv->title_resource);
      break;
    case PROP_PANEL:
      g_value_set_object(value, priv->panel);
      break;
    case PROP_SHOW_JOIN:
      g_value_set_boolean(value, priv->show_join);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Dispose can run more than once on a GObject. The pointers are cleared on the first pass, so a
// second one finds nothing to disconnect or release.
static void zunaui_hold_indicator_dispose(GObject *object) {
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(object));
  // The children are the actor's: its own dispose, chained up below, destroys them. A panel
  // someone else still holds must not call back into this indicator.
  if (priv->panel)
    g_signal_handlers_disconnect_by_data(priv->panel, object);
  if (priv->join_all)
    g_signal_handlers_disconnect_by_data(priv->join_all, object);
  priv->overlay = priv->panel = priv->join_all = nullptr;
  g_clear_object(&priv->model);
  G_OBJECT_CLASS(zunaui_hold_indicator_parent_class)->dispose(object);
}

// The parent goes first and creates the tab's images, so that the children raised at the end land
// above them. The frame and panel receive the manager here because they were created earlier, in
// construction.
static void zunaui_hold_indicator_apply_resources(ZunauiActor *actor,
                                                  ZunauiResourceManager *manager) {
  ZUNAUI_ACTOR_CLASS(zunaui_hold_indicator_parent_class)->apply_resources(actor, manager);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(actor));
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->overlay), manager);
  if (priv->panel && ZUNAUI_IS_ACTOR(priv->panel))
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->panel), manager);
  static const ClutterColor kBlack = {0, 0, 0, 255};
  priv->join_all = zunaui_image_button_new_with_text(
      g_quark_from_static_string("ind-pan-inactive-joinall-icon"),
      g_quark_from_static_string("button-white"), g_quark_from_static_string("join-all"), &kBlack);
  clutter_actor_set_name(priv->join_all, "join-all-button");
  g_signal_connect(priv->join_all, "button-release-event", G_CALLBACK(on_join_all_released),
                   actor);
  clutter_actor_add_child(CLUTTER_ACTOR(actor), priv->join_all);
  zunaui_actor_apply_resources(ZUNAUI_ACTOR(priv->join_all), manager);
  // Painted over the tab's images: frame, list, then the button.
  for (ClutterActor *child : {priv->overlay, priv->panel, priv->join_all})
    if (child)
      clutter_actor_set_child_above_sibling(CLUTTER_ACTOR(actor), child, nullptr);
  // Adding a child shows it by default, so the stored state is applied again; with no joinable
  // call this hides the new button.
  set_show_join(ZUNAUI_HOLD_INDICATOR(actor), priv->show_join);
}

// The minimum stays the width of the tab's image while the natural width also covers the frame and
// list. The parent class uses the difference as its sliding distance, so changing either one
// changes how far the tab moves.
static void zunaui_hold_indicator_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                      gfloat *min, gfloat *natural) {
  gfloat low = 0, high = 0, panel = 0;
  CLUTTER_ACTOR_CLASS(zunaui_hold_indicator_parent_class)
      ->get_preferred_width(actor, for_height, &low, &high);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(actor));
  if (priv->panel)
    clutter_actor_get_preferred_width(priv->panel, -1, nullptr, &panel);
  if (min)
    *min = low;
  // With an image 40 wide and a list 200 wide this gives 40 + 28 + 200 = 268, a sliding distance
  // of 228.
  if (natural)
    *natural = high + kFrameWidth + panel;
}

static void zunaui_hold_indicator_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                       gfloat *min, gfloat *natural) {
  gfloat low = 0, high = 0, panel = 0;
  CLUTTER_ACTOR_CLASS(zunaui_hold_indicator_parent_class)
      ->get_preferred_height(actor, for_width, &low, &high);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(actor));
  if (priv->panel)
    clutter_actor_get_preferred_height(priv->panel, -1, nullptr, &panel);
  if (min)
    *min = low;
  // A list 76 high needs 76 + 76 + 32 = 184 with the button and 156 without it. A taller tab image
  // wins over both.
  if (natural)
    *natural = std::max(high, panel + kFrameHeight + (priv->show_join ? kJoinBand : kNoJoinBand));
}

// Places the images through the parent, then the frame, the list inside it and the button under
// the list. All boxes are relative to the indicator's own corner, and the sliding is not
// considered here.
static void zunaui_hold_indicator_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                           ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_hold_indicator_parent_class)->allocate(actor, box, flags);
  auto *self = ZUNAUI_HOLD_INDICATOR(actor);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(self);
  const gfloat W = box->x2 - box->x1, H = box->y2 - box->y1;
  gfloat m = 0;
  // Asks the class directly, as the parent's slide calculation does, so both work from the same
  // tab width even if a size was fixed on the actor.
  CLUTTER_ACTOR_GET_CLASS(actor)->get_preferred_width(actor, -1, &m, nullptr);
  // A box no wider than the hidden part leaves nothing to slide: keep the extent in 0..1.
  const gfloat max_extent = W - m > kHiddenWhenOut ? 1 - kHiddenWhenOut / (W - m) : 0;
  // For W = 268 and m = 40 the limit is 1 - 16 / 228, about 0.93, which keeps about 16 pixels
  // behind the edge. Setting the property only stores the limit and queues no layout; it takes
  // effect the next time the extent is set.
  g_object_set(actor, "max-extent", CLAMP(max_extent, 0.0f, 1.0f), nullptr);
  // The frame lies on the side away from the tab's image and runs 8 under or over it. On the left
  // with W = 268 and m = 40 it spans 0 to 236 while the image starts at 228; on the right it would
  // span 32 to 268. MAX keeps a narrow box from giving a negative width.
  ClutterActorBox overlay =
      zunaui_indicator_get_mode(ZUNAUI_INDICATOR(self)) == ZUNAUI_INDICATOR_MODE_SCREEN_LEFT
          ? ClutterActorBox{0, 0, MAX(0.0f, W - m + kOverlayOverlap), H}
          : ClutterActorBox{m - kOverlayOverlap, 0, MAX(m - kOverlayOverlap, W), H};
  clutter_actor_allocate(priv->overlay, &overlay, flags);
  if (!priv->panel)
    return;
  // The list gets its natural size even when the frame is smaller. At 200 wide it spans 18 to 218,
  // which leaves 18 before a frame edge at 236.
  gfloat pw = 0, ph = 0;
  clutter_actor_get_preferred_size(priv->panel, nullptr, nullptr, &pw, &ph);
  ClutterActorBox panel = {overlay.x1 + kPanelLeft, overlay.y1 + kPanelTop,
                           overlay.x1 + kPanelLeft + pw, overlay.y1 + kPanelTop + ph};
  clutter_actor_allocate(priv->panel, &panel, flags);
  // A hidden button needs no box. For a list 76 high, ending at 134, the button lies between 138
  // and 162 and spans 26 to 210 across.
  if (priv->join_all && priv->show_join) {
    ClutterActorBox join = {panel.x1 + kJoinInset, panel.y2 + kJoinGap,
                            panel.x1 + kJoinInset + kJoinWidth, panel.y2 + kJoinGap + kJoinHeight};
    clutter_actor_allocate(priv->join_all, &join, flags);
  }
}

static void zunaui_hold_indicator_class_init(ZunauiHoldIndicatorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zunaui_hold_indicator_constructed;
  object_class->set_property = zunaui_hold_indicator_set_property;
  object_class->get_property = zunaui_hold_indicator_get_property;
  object_class->dispose = zunaui_hold_indicator_dispose;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->get_preferred_width = zunaui_hold_indicator_get_preferred_width;
  actor_class->get_preferred_height = zunaui_hold_indicator_get_preferred_height;
  actor_class->allocate = zunaui_hold_indicator_allocate;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_hold_indicator_apply_resources;

  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Construct-only: the title and panel are used once, in zunaui_hold_indicator_constructed, so a
  // later change would have no effect.
  auto once = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT_ONLY);
  props[PROP_TITLE_RESOURCE] = g_param_spec_uint("title-resource", "Title resource",
                                                 "Title resource", 0, G_MAXUINT, 0, once);
  props[PROP_PANEL] =
      g_param_spec_object("panel", "Panel", "The panel embedded in this overlay indicator",
                          CLUTTER_TYPE_ACTOR, once);
  // Not a construct property, so its setter does not run during construction; the initial FALSE
  // comes from the zero-filled private data.
  props[PROP_SHOW_JOIN] =
      g_param_spec_boolean("show-join", "Show join", "Show Join All Button", FALSE, rw);
  g_object_class_install_properties(object_class, N_PROPS, props);
}

// GObject zero-fills the private data, which gives the NULL pointers that the other methods test
// for.
static void zunaui_hold_indicator_init(ZunauiHoldIndicator *) {}

static void hold_view_set_presenter(ZunaHoldView *view, ZunaInterfaceHoldPresenter *presenter) {
  ZunauiHoldIndicatorPrivate *priv = hold_priv(ZUNAUI_HOLD_INDICATOR(view));
  priv->presenter = presenter;
  // Items made before the presenter came ask it too.
  if (!priv->panel || !ZUNAUI_IS_GRID_VIEW(priv->panel))
    return;
  auto *grid = ZUNAUI_GRID_VIEW(priv->panel);
  // Rows are asked for in order, and the first one without an item ends the loop.
  for (guint row = 0; ClutterActor *item = zunaui_grid_view_get_item(grid, row); row++)
    on_item_created(grid, item, view);
}

static void hold_view_show(ZunaHoldView *view) {
  zuna_view_show(ZUNA_VIEW(view));
}

static void hold_view_hide(ZunaHoldView *view) {
  // Reaches zunaui_indicator_view_hide, inherited from the parent type, which takes the indicator
  // out of its container.
  ZUNA_VIEW_GET_IFACE(view)->hide(ZUNA_VIEW(view));
}

// Puts the newest call at the top. The id is stored unsigned to match its column; removal applies
// the same cast, so even a negative id is found again.
static void hold_view_add(ZunaHoldView *view, const gchar *display_name, gint conference_id,
                          gboolean joinable) {
  auto *self = ZUNAUI_HOLD_INDICATOR(view);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(self);
  clutter_model_prepend(priv->model, COLUMN_DISPLAY_NAME, display_name, COLUMN_CONFERENCE_ID,
                        static_cast<guint>(conference_id), COLUMN_IS_JOINABLE, joinable != FALSE,
                        -1);
  // Only ever switches the button on: a call that cannot be joined says nothing about the others
  // in the list.
  if (joinable)
    set_show_join(self, TRUE);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// Finds the row by conference id, releases the iterator and only then changes the model. If an id
// were listed twice, the row nearest the top would go.
static void hold_view_remove(ZunaHoldView *view, gint conference_id) {
  auto *self = ZUNAUI_HOLD_INDICATOR(view);
  ZunauiHoldIndicatorPrivate *priv = hold_priv(self);
  gint row = -1;
  ClutterModelIter *iter = clutter_model_get_first_iter(priv->model);
  // The row number is taken before the iterator advances. Removing 5 from the ids 7, 5, 3 records
  // row 1, moves on to row 2 and stops because row is no longer negative.
  while (iter && row < 0 && !clutter_model_iter_is_last(iter)) {
    guint id = 0;
    clutter_model_iter_get(iter, COLUMN_CONFERENCE_ID, &id, -1);
    if (id == static_cast<guint>(conference_id))
      row = static_cast<gint>(clutter_model_iter_get_row(iter));
    iter = clutter_model_iter_next(iter);
  }
  if (iter)
    g_object_unref(iter);
  // A call that is not listed leaves the list as it is rather than ending the program.
  if (row < 0) {
    g_warning("no held call with conference id %d to remove", conference_id);
    return;
  }
  clutter_model_remove(priv->model, static_cast<guint>(row));
  // Checked after the removal, so the removed call no longer counts. The button goes once no
  // joinable call is left.
  if (!any_joinable(priv->model))
    set_show_join(self, FALSE);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

static void zunaui_hold_indicator_hold_view_init(ZunaHoldViewInterface *iface) {
  iface->set_presenter = hold_view_set_presenter;
  iface->show = hold_view_show;
  iface->hide = hold_view_hide;
  iface->add_outgoing_hold = hold_view_add;
  iface->remove_outgoing_hold = hold_view_remove;
}

ClutterActor *zunaui_hold_indicator_new(ClutterActor *container) {
  // The column types must also match the items' properties, since the values are passed on without
  // a transform.
  ClutterModel *model =
      clutter_list_model_new(3, G_TYPE_STRING, "display-name", G_TYPE_UINT, "conference-id",
                             G_TYPE_BOOLEAN, "is-joinable");
  ClutterActor *grid =
      zunaui_grid_view_new(ZUNAUI_TYPE_HOLD_LIST_ITEM, ZUNAUI_ITEM_DISTRIBUTION_VERTICAL);
  // The same 200 by 38 that a list item reports as its natural size; its fixed child boxes are
  // laid out for these numbers.
  g_object_set(grid, "item-height", 38.0f, "item-width", 200.0f, nullptr);
  clutter_actor_set_width(grid, 200);
  for (const char *column : {"display-name", "conference-id", "is-joinable"})
    zunaui_grid_view_add_attribute(ZUNAUI_GRID_VIEW(grid), column, column, nullptr);
  zunaui_grid_view_set_model(ZUNAUI_GRID_VIEW(grid), model);
  // A timeout of 0 keeps the tab alive after it slides back in, since the parent then never starts
  // its self-destruct timer.
  ClutterActor *actor = CLUTTER_ACTOR(g_object_new(
      ZUNAUI_TYPE_HOLD_INDICATOR, "mode", ZUNAUI_INDICATOR_MODE_SCREEN_LEFT, "image-resource",
      g_quark_from_static_string("ind-hold"), "title-resource", g_quark_from_static_string("hold"),
      "context-id", 10, "timeout", 0u, "icon-bottom-offset", 8.0f, "panel", grid, nullptr));
  // Hands over the reference gained by creating the model; dispose gives it up.
  hold_priv(ZUNAUI_HOLD_INDICATOR(actor))->model = model;
  zunaui_indicator_set_container(ZUNAUI_INDICATOR(actor), container);
  return actor;
}

// NULL once the indicator is disposed. Rows changed directly through this model do not update the
// join-all button; only the hold view's add and remove do that.
ClutterModel *zunaui_hold_indicator_get_model(ZunauiHoldIndicator *indicator) {
  g_return_val_if_fail(ZUNAUI_IS_HOLD_INDICATOR(indicator), nullptr);
  return hold_priv(indicator)->model;
}
