// Items follow the model row for row; the cell is the largest natural item size met so far
// unless fixed, and the distribution decides how many cells share a row.

#include "zunaui-grid-view.h"

#include <cmath>

namespace {

// GObject reserves property id 0, so PROP_0 holds that slot and stays null in props. N_PROPS sizes
// the table and is the count passed at installation.
enum {
  PROP_0,
  PROP_MODEL,
  PROP_ITEM_DISTRIBUTION,
  PROP_ITEM_TYPE,
  PROP_ITEM_WIDTH,
  PROP_ITEM_HEIGHT,
  PROP_ROW_GAP,
  PROP_COLUMN_GAP,
  PROP_HADJUSTMENT,
  PROP_VADJUSTMENT,
  N_PROPS
};
GParamSpec *props[N_PROPS];

enum { SIGNAL_ITEM_CREATED, N_SIGNALS };
guint signals[N_SIGNALS];

// One rule for copying a model cell into an item property. The strings are owned copies, and a
// null column_name makes update_item fall back to the column index, which is 0 for bindings made
// by zunaui_grid_view_add_attribute.
struct Binding {
  guint column;
  gchar *column_name;  // looked up by name when set
  gchar *property;
  ZunauiGridViewTransformFunc transform;
};

// Matches GDestroyNotify so that g_slist_free_full can call it from dispose. g_free accepts null,
// so a binding without a column name needs no special case.
void binding_free(gpointer data) {
  auto *b = static_cast<Binding *>(data);
  g_free(b->column_name);
  g_free(b->property);
  g_free(b);
}

}  // namespace

typedef struct {
  ClutterModel *model;
  GPtrArray *items;  // one per model row, in row order; each referenced
  // Null until apply_resources runs. It is kept with a reference so that items made later get the
  // same resources.
  ZunauiResourceManager *manager;
  ZunauiItemDistribution distribution;
  GType item_type;
  // Owned list of Binding, applied in the order added, so when two bindings target the same
  // property the later one wins.
  GSList *bindings;
  // 0 means not fixed; cell_size then uses the largest measured size for that axis.
  gfloat item_width, item_height;
  // Running maxima raised by update_item. Removing items or changing the model does not lower
  // them, so cells do not shrink when a large item goes away.
  gfloat largest_width, largest_height;
  gfloat row_gap, column_gap;
  // Each is referenced while set and may be null; get_adjustments creates a missing one on
  // request.
  ZunauiAdjustment *hadjustment, *vadjustment;
} ZunauiGridViewPrivate;

static void scrollable_iface_init(ZunauiScrollableInterface *iface);
static void data_view_iface_init(ZunauiDataViewUiInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiGridView, zunaui_grid_view, ZUNAUI_TYPE_ACTOR,
                        G_ADD_PRIVATE(ZunauiGridView)
                            G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_SCROLLABLE, scrollable_iface_init)
                                G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_DATA_VIEW_UI,
                                                      data_view_iface_init))

static ZunauiGridViewPrivate *grid_priv(ZunauiGridView *grid) {
  return static_cast<ZunauiGridViewPrivate *>(zunaui_grid_view_get_instance_private(grid));
}

// ---- Items

static void update_item(ZunauiGridView *grid, ClutterActor *item, ClutterModelIter *iter) {
  // Needs priv->model to be set, since the column count and names come from it. The callers reach
  // this from the model's signals or while walking its rows.
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  const guint n_columns = clutter_model_get_n_columns(priv->model);
  for (GSList *l = priv->bindings; l; l = l->next) {
    auto *b = static_cast<Binding *>(l->data);
    guint column = b->column;
    // The name is resolved on each update. When no column matches, the loop ends with column equal
    // to n_columns and the check below skips the binding.
    if (b->column_name) {
      for (column = 0; column < n_columns; column++)
        if (g_strcmp0(clutter_model_get_column_name(priv->model, column), b->column_name) == 0)
          break;
    }
    if (column >= n_columns)
      continue;
    GValue cell = G_VALUE_INIT;
    clutter_model_iter_get_value(iter, column, &cell);
    if (b->transform) {
      // The transform receives an uninitialized value and must initialize it with the type it
      // produces; the assertion aborts if it leaves it untouched.
      GValue out = G_VALUE_INIT;
      b->transform(&cell, &out);
      g_assert(G_IS_VALUE(&out));
      g_object_set_property(G_OBJECT(item), b->property, &out);
      g_value_unset(&out);
    } else {
      // GObject converts between the cell type and the property type where a value transformation
      // is registered, so the two need not be identical.
      g_object_set_property(G_OBJECT(item), b->property, &cell);
    }
    g_value_unset(&cell);
  }
  gfloat w = 0, h = 0;
  // Measured after the bindings are applied, because text or other properties just set can change
  // the natural size. With items of 80 and then 120 wide the maximum becomes 120, and a later one
  // of 100 leaves it there.
  clutter_actor_get_preferred_size(item, nullptr, nullptr, &w, &h);
  priv->largest_width = MAX(priv->largest_width, w);
  priv->largest_height = MAX(priv->largest_height, h);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
}

// Creates the item for one row and places it at the same index in items, which the removal and
// change handlers rely on to find it again. Resources go on first, then item-created is emitted,
// then the bindings run, so signal handlers see the item before it holds model data.
static void add_item(ZunauiGridView *grid, ClutterModelIter *iter) {
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  ClutterActor *item = CLUTTER_ACTOR(g_object_new(priv->item_type, nullptr));
  // Turns the floating reference into one owned by the items array, separate from the one the
  // parent takes in clutter_actor_add_child.
  g_object_ref_sink(item);
  if (ZUNAUI_IS_ACTOR(item) && priv->manager)
    zunaui_actor_apply_resources(ZUNAUI_ACTOR(item), priv->manager);
  const guint row = clutter_model_iter_get_row(iter);
  const guint before = priv->items->len;
  // An index of -1 appends, which covers a row number beyond the current end. GLib does not accept
  // an insertion index larger than the length.
  g_ptr_array_insert(priv->items, row <= before ? static_cast<gint>(row) : -1, item);
  g_assert(priv->items->len == before + 1);
  // Children are added in creation order, which can differ from row order after an insertion in
  // the middle. Placement is unaffected because allocate walks the items array, not the child
  // list.
  clutter_actor_add_child(CLUTTER_ACTOR(grid), item);
  g_signal_emit(grid, signals[SIGNAL_ITEM_CREATED], 0, item);
  update_item(grid, item, iter);
}

// Releases both holds on each item: destroy detaches it from the grid, and the unref gives back
// the array's own reference. The array itself stays usable for a following make_items.
static void drop_items(ZunauiGridView *grid) {
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  for (guint i = 0; i < priv->items->len; i++) {
    auto *item = CLUTTER_ACTOR(g_ptr_array_index(priv->items, i));
    clutter_actor_destroy(item);
    g_object_unref(item);
  }
  g_ptr_array_set_size(priv->items, 0);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
}

// Expects items to be empty, because it adds one per row without looking for existing ones;
// on_rebuild and zunaui_grid_view_set_model clear the old items first.
static void make_items(ZunauiGridView *grid) {
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  if (!priv->model)
    return;
  ClutterModelIter *iter = clutter_model_get_first_iter(priv->model);
  // clutter_model_iter_next moves the same iterator and returns it, so the single unref after the
  // loop releases it.
  for (; iter && !clutter_model_iter_is_last(iter); iter = clutter_model_iter_next(iter))
    add_item(grid, iter);
  g_clear_object(&iter);
}

static void on_row_added(ClutterModel *, ClutterModelIter *iter, gpointer grid) {
  add_item(ZUNAUI_GRID_VIEW(grid), iter);
}

// Uses the iterator's row as the index into items, so the array must still match the model's order
// when this runs. Later items move down by one to close the gap.
static void on_row_removed(ClutterModel *, ClutterModelIter *iter, gpointer data) {
  ZunauiGridViewPrivate *priv = grid_priv(ZUNAUI_GRID_VIEW(data));
  const guint row = clutter_model_iter_get_row(iter);
  if (row >= priv->items->len)
    return;
  // The array has no free function, so its reference passes to this handler, which drops it after
  // the destroy.
  auto *item = CLUTTER_ACTOR(g_ptr_array_steal_index(priv->items, row));
  clutter_actor_destroy(item);
  g_object_unref(item);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(data));
}

static void on_row_changed(ClutterModel *, ClutterModelIter *iter, gpointer data) {
  ZunauiGridViewPrivate *priv = grid_priv(ZUNAUI_GRID_VIEW(data));
  const guint row = clutter_model_iter_get_row(iter);
  if (row < priv->items->len)
    update_item(ZUNAUI_GRID_VIEW(data), CLUTTER_ACTOR(g_ptr_array_index(priv->items, row)), iter);
}

// Sorting or filtering can move or hide many rows at once, so the items are thrown away and made
// anew instead of being matched to their new positions. item-created is therefore emitted again
// for the new items.
static void on_rebuild(ClutterModel *, gpointer data) {
  drop_items(ZUNAUI_GRID_VIEW(data));
  make_items(ZUNAUI_GRID_VIEW(data));
}

// ---- Distribution

static void cell_size(ZunauiGridViewPrivate *priv, gfloat *w, gfloat *h) {
  *w = (priv->item_width > 0 ? priv->item_width : priv->largest_width) + priv->column_gap;
  *h = (priv->item_height > 0 ? priv->item_height : priv->largest_height) + priv->row_gap;
}

// Rows of n items in cells of `cell` along an extent: all in one when they fit.
static guint lines_for(guint n, gfloat extent, gfloat cell) {
  // Clutter passes -1 for an unconstrained extent, and a cell size of 0 means nothing has been
  // measured or fixed yet. Both give one item per line and avoid dividing by zero.
  if (extent <= 0 || cell <= 0)
    return n;
  const guint fit = static_cast<guint>(std::floor(extent / cell));
  // A cell larger than the extent still takes a line of its own.
  if (fit == 0)
    return n;
  if (fit >= n)
    return 1;
  // Division rounded up: 10 items in an extent of 500 with cells of 120 gives fit 4 and (10 + 3) /
  // 4 = 3 lines.
  return (n + fit - 1) / fit;
}

// Side of the smallest square that holds n items: 4 gives 2, 5 gives 3, and 0 gives 0.
static guint square_side(guint n) { return static_cast<guint>(std::ceil(std::sqrt(double(n)))); }

// Counts for size requests. The extent is a width for the horizontal distribution and a height for
// the vertical one, and the square distribution ignores it. Both counts are 0 when there are no
// items, which also keeps the division in the default case away from zero.
static void cols_rows(ZunauiGridView *grid, gfloat extent, guint *cols, guint *rows) {
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  const guint n = priv->items->len;
  *cols = *rows = 0;
  if (n == 0)
    return;
  gfloat cw, ch;
  cell_size(priv, &cw, &ch);
  switch (priv->distribution) {
    // The column count is the unwrapped one, all items side by side, so the natural width asks for
    // a single row. The row count is the wrapped one for the given width, and the two are not
    // meant to be multiplied together.
    case ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL:
      *cols = n;
      *rows = lines_for(n, extent, cw);
      break;
    // Mirror of the horizontal case: rows is the unwrapped count and cols is how many columns the
    // given height forces.
    case ZUNAUI_ITEM_DISTRIBUTION_VERTICAL:
      *rows = n;
      *cols = lines_for(n, extent, ch);
      break;
    default:
      *cols = square_side(n);
      *rows = (n + *cols - 1) / *cols;
  }
}

// The minimum is 0 so that a parent may make the grid smaller than its content and scroll it.
// Either output may be null, as allocate asks for the natural size alone.
static void zunaui_grid_view_get_preferred_width(ClutterActor *actor, gfloat for_height,
                                                 gfloat *min, gfloat *natural) {
  ZunauiGridView *grid = ZUNAUI_GRID_VIEW(actor);
  guint cols, rows;
  cols_rows(grid, for_height, &cols, &rows);
  gfloat cw, ch;
  cell_size(grid_priv(grid), &cw, &ch);
  if (min)
    *min = 0;
  if (natural)
    *natural = cols * cw;
}

// In the horizontal distribution this is where wrapping shows: 10 items with cells 120 wide and 90
// high in a width of 500 take 3 rows, a natural height of 270.
static void zunaui_grid_view_get_preferred_height(ClutterActor *actor, gfloat for_width,
                                                  gfloat *min, gfloat *natural) {
  ZunauiGridView *grid = ZUNAUI_GRID_VIEW(actor);
  guint cols, rows;
  cols_rows(grid, for_width, &cols, &rows);
  gfloat cw, ch;
  cell_size(grid_priv(grid), &cw, &ch);
  if (min)
    *min = 0;
  if (natural)
    *natural = rows * ch;
}

// ---- Layout and painting

static void clip_to_adjustments(ZunauiGridView *grid, gfloat width, gfloat height) {
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  ClutterActor *actor = CLUTTER_ACTOR(grid);
  // The clip is in the grid's own coordinates, which apply_transform shifts back by the scroll
  // position. With a value of 40 the content moves 40 to the left, so a clip starting at 40 lands
  // on the visible left edge. Without adjustments nothing scrolls and the clip is removed.
  if (priv->hadjustment || priv->vadjustment)
    clutter_actor_set_clip(
        actor, static_cast<gfloat>(zunaui_adjustment_value_or_zero(priv->hadjustment)),
        static_cast<gfloat>(zunaui_adjustment_value_or_zero(priv->vadjustment)), width, height);
  else
    clutter_actor_remove_clip(actor);
}

// Connected swapped, so the grid arrives as the first argument. Scrolling leaves the cell
// positions alone, so it moves the clip and asks for a redraw, not a relayout.
static void on_adjustment_value(ZunauiGridView *grid) {
  ClutterActor *actor = CLUTTER_ACTOR(grid);
  clip_to_adjustments(grid, clutter_actor_get_width(actor), clutter_actor_get_height(actor));
  clutter_actor_queue_redraw(actor);
}

// Works out the content size, hands content and visible size to the adjustments, then places items
// in row order, left to right and top to bottom. Cells are laid out over the content size, which
// may exceed the box; the clip and transform pick the visible part.
static void zunaui_grid_view_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                      ClutterAllocationFlags flags) {
  CLUTTER_ACTOR_CLASS(zunaui_grid_view_parent_class)->allocate(actor, box, flags);
  ZunauiGridView *grid = ZUNAUI_GRID_VIEW(actor);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  const gfloat W = MAX(0.0f, box->x2 - box->x1), H = MAX(0.0f, box->y2 - box->y1);
  gfloat content_w = 0, content_h = 0;
  switch (priv->distribution) {
    case ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL:
      // Rows wrap at the box width, so scrolling is mainly vertical. A fixed item width above the
      // box width widens the content: a box of 100 with items of 150 gives a content width of 150.
      content_w = MAX(W, priv->item_width);
      zunaui_grid_view_get_preferred_height(actor, W, nullptr, &content_h);
      break;
    case ZUNAUI_ITEM_DISTRIBUTION_VERTICAL:
      content_h = MAX(H, priv->item_height);
      zunaui_grid_view_get_preferred_width(actor, H, nullptr, &content_w);
      break;
    default:
      // The square layout does not wrap to the box, so its content can exceed the box on both
      // axes.
      zunaui_grid_view_get_preferred_width(actor, H, nullptr, &content_w);
      zunaui_grid_view_get_preferred_height(actor, W, nullptr, &content_h);
  }
  zunaui_adjustment_set_extent(priv->hadjustment, content_w, W);
  zunaui_adjustment_set_extent(priv->vadjustment, content_h, H);
  clip_to_adjustments(grid, W, H);

  guint cols, rows;
  gfloat cw, ch, x0, y0;
  zunaui_grid_view_get_best_distribution(grid, content_w, content_h, &cols, &rows, &cw, &ch, &x0,
                                         &y0);
  gfloat x = x0, y = y0;
  for (guint i = 0; i < priv->items->len; i++) {
    auto *item = CLUTTER_ACTOR(g_ptr_array_index(priv->items, i));
    ClutterActorBox cell = {x, y, x + cw, y + ch};
    zunaui_actor_allocate_preferred_aligned(item, &cell, flags, ZUNAUI_ALIGNMENT_CENTER,
                                            ZUNAUI_ALIGNMENT_CENTER, FALSE);
    // Rounding down after each step keeps cells starting on whole pixels, even when the measured
    // size is fractional.
    x = std::floor(x + cw);
    // Starts a new row after each cols items; with 4 columns the items at index 3 and 7 end their
    // rows. The test of cols guards the modulo.
    if (cols && (i + 1) % cols == 0) {
      x = x0;
      y = std::floor(y + ch);
    }
  }
}

static void zunaui_grid_view_apply_transform(ClutterActor *actor, CoglMatrix *matrix) {
  CLUTTER_ACTOR_CLASS(zunaui_grid_view_parent_class)->apply_transform(actor, matrix);
  ZunauiGridViewPrivate *priv = grid_priv(ZUNAUI_GRID_VIEW(actor));
  // The scroll offset is applied as a translation, so items keep their allocated positions.
  // Truncation moves the content by whole pixels: a value of 10.7 shifts it by 10.
  cogl_matrix_translate(
      matrix, -std::trunc(static_cast<float>(zunaui_adjustment_value_or_zero(priv->hadjustment))),
      -std::trunc(static_cast<float>(zunaui_adjustment_value_or_zero(priv->vadjustment))), 0);
}

// ---- Interfaces

static void set_adjustments(ZunauiScrollable *scrollable, ZunauiAdjustment *hadjustment,
                            ZunauiAdjustment *vadjustment) {
  auto *grid = ZUNAUI_GRID_VIEW(scrollable);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  // Pairs each field with its new value so that both axes go through the same replacement steps.
  const struct {
    ZunauiAdjustment **field;
    ZunauiAdjustment *adjustment;
  } pairs[] = {{&priv->hadjustment, hadjustment}, {&priv->vadjustment, vadjustment}};
  for (const auto &p : pairs) {
    // Skipping an unchanged adjustment lets callers replace one axis by passing the current value
    // for the other, without connecting its handler twice.
    if (*p.field == p.adjustment)
      continue;
    if (*p.field) {
      // Must precede the unref, because the adjustment can outlive this reference and would go on
      // calling a grid that no longer uses it.
      g_signal_handlers_disconnect_by_func(
          *p.field, reinterpret_cast<gpointer>(on_adjustment_value), grid);
      g_object_unref(*p.field);
    }
    *p.field = p.adjustment ? ZUNAUI_ADJUSTMENT(g_object_ref(p.adjustment)) : nullptr;
    if (p.adjustment)
      g_signal_connect_swapped(p.adjustment, "notify::value", G_CALLBACK(on_adjustment_value),
                               grid);
    clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
  }
}

// Creates a missing adjustment when it is asked for, so a scroll container always gets one. The
// returned pointers are borrowed; the grid keeps the reference. A null output leaves that axis
// alone.
static void get_adjustments(ZunauiScrollable *scrollable, ZunauiAdjustment **hadjustment,
                            ZunauiAdjustment **vadjustment) {
  ZunauiGridViewPrivate *priv = grid_priv(ZUNAUI_GRID_VIEW(scrollable));
  ClutterActor *actor = CLUTTER_ACTOR(scrollable);
  if (hadjustment) {
    if (!priv->hadjustment) {
      ZunauiAdjustment *made = zunaui_adjustment_new_for_actor(actor, FALSE);
      // set_adjustments takes its own reference, so the one from creation is dropped right after.
      set_adjustments(scrollable, made, priv->vadjustment);
      g_object_unref(made);
    }
    *hadjustment = priv->hadjustment;
  }
  if (vadjustment) {
    if (!priv->vadjustment) {
      ZunauiAdjustment *made = zunaui_adjustment_new_for_actor(actor, TRUE);
      set_adjustments(scrollable, priv->hadjustment, made);
      g_object_unref(made);
    }
    *vadjustment = priv->vadjustment;
  }
}

static void scrollable_iface_init(ZunauiScrollableInterface *iface) {
  iface->set_adjustments = set_adjustments;
  iface->get_adjustments = get_adjustments;
}

static void set_data_model(ZunauiDataViewUi *ui, ClutterModel *model) {
  zunaui_grid_view_set_model(ZUNAUI_GRID_VIEW(ui), model);
}

static void data_view_iface_init(ZunauiDataViewUiInterface *iface) {
  iface->set_data_model = set_data_model;
}

// ---- Class

static void set_distribution(ZunauiGridView *grid, ZunauiItemDistribution distribution) {
  grid_priv(grid)->distribution = distribution;
  ClutterRequestMode mode = CLUTTER_REQUEST_HEIGHT_FOR_WIDTH;
  // A vertical distribution wraps at the height, so Clutter has to settle the height first and ask
  // for the width that follows. The others use the reverse order.
  if (distribution == ZUNAUI_ITEM_DISTRIBUTION_VERTICAL)
    mode = CLUTTER_REQUEST_WIDTH_FOR_HEIGHT;
  clutter_actor_set_request_mode(CLUTTER_ACTOR(grid), mode);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
}

static void zunaui_grid_view_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec) {
  auto *grid = ZUNAUI_GRID_VIEW(object);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  switch (id) {
    case PROP_MODEL:
      zunaui_grid_view_set_model(grid, CLUTTER_MODEL(g_value_get_object(value)));
      break;
    case PROP_ITEM_DISTRIBUTION:
      set_distribution(grid, static_cast<ZunauiItemDistribution>(g_value_get_enum(value)));
      break;
    case PROP_ITEM_TYPE:
      priv->item_type = g_value_get_gtype(value);
      break;
    case PROP_ITEM_WIDTH:
      priv->item_width = g_value_get_float(value);
      clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
      break;
    case PROP_ITEM_HEIGHT:
      priv->item_height = g_value_get_float(value);
      clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
      break;
    case PROP_ROW_GAP:
      priv->row_gap = g_value_get_float(value);
      clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
      break;
    case PROP_COLUMN_GAP:
      priv->column_gap = g_value_get_float(value);
      clutter_actor_queue_relayout(CLUTTER_ACTOR(grid));
      break;
    case PROP_HADJUSTMENT:
      // The other axis is passed back unchanged so that set_adjustments leaves it as it is.
      set_adjustments(ZUNAUI_SCROLLABLE(grid), ZUNAUI_ADJUSTMENT(g_value_get_object(value)),
                      priv->vadjustment);
      break;
    case PROP_VADJUSTMENT:
      set_adjustments(ZUNAUI_SCROLLABLE(grid), priv->hadjustment,
                      ZUNAUI_ADJUSTMENT(g_value_get_object(value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_grid_view_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec) {
  auto *grid = ZUNAUI_GRID_VIEW(object);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  switch (id) {
    case PROP_MODEL:
      g_value_set_object(value, priv->model);
      break;
    case PROP_ITEM_DISTRIBUTION:
      g_value_set_enum(value, priv->distribution);
      break;
    case PROP_ITEM_TYPE:
      g_value_set_gtype(value, priv->item_type);
      break;
    case PROP_ITEM_WIDTH:
      g_value_set_float(value, priv->item_width);
      break;
    case PROP_ITEM_HEIGHT:
      g_value_set_float(value, priv->item_height);
      break;
    case PROP_ROW_GAP:
      g_value_set_float(value, priv->row_gap);
      break;
    case PROP_COLUMN_GAP:
      g_value_set_float(value, priv->column_gap);
      break;
    case PROP_HADJUSTMENT:
    case PROP_VADJUSTMENT: {
      ZunauiAdjustment *h = nullptr, *v = nullptr;
      // Asks for the requested axis alone, because get_adjustments would otherwise create the
      // other one too. Reading either property can thus create an adjustment.
      get_adjustments(ZUNAUI_SCROLLABLE(grid), id == PROP_HADJUSTMENT ? &h : nullptr,
                      id == PROP_VADJUSTMENT ? &v : nullptr);
      g_value_set_object(value, id == PROP_HADJUSTMENT ? h : v);
      break;
    }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_grid_view_constructed(GObject *object) {
  G_OBJECT_CLASS(zunaui_grid_view_parent_class)->constructed(object);
  // Construct properties are already set at this point, so a type that cannot be used as an actor
  // stops here and not at the first model row.
  g_assert(g_type_is_a(grid_priv(ZUNAUI_GRID_VIEW(object))->item_type, CLUTTER_TYPE_ACTOR));
}

// GObject may run dispose more than once, so each step tolerates state that is already cleared.
// The model goes first, which disconnects its signals before the items and bindings they use are
// released.
static void zunaui_grid_view_dispose(GObject *object) {
  auto *grid = ZUNAUI_GRID_VIEW(object);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  if (priv->model)
    zunaui_grid_view_set_model(grid, nullptr);
  if (priv->items)
    drop_items(grid);
  set_adjustments(ZUNAUI_SCROLLABLE(grid), nullptr, nullptr);
  g_slist_free_full(priv->bindings, binding_free);
  priv->bindings = nullptr;
  g_clear_object(&priv->manager);
  G_OBJECT_CLASS(zunaui_grid_view_parent_class)->dispose(object);
}

static void zunaui_grid_view_finalize(GObject *object) {
  // The items were released in dispose; this frees the array and its storage. It waits until
  // finalize because methods can still be called between the two and read the array's length.
  g_ptr_array_free(grid_priv(ZUNAUI_GRID_VIEW(object))->items, TRUE);
  G_OBJECT_CLASS(zunaui_grid_view_parent_class)->finalize(object);
}

static void zunaui_grid_view_apply_resources(ZunauiActor *actor, ZunauiResourceManager *manager) {
  if (auto parent = ZUNAUI_ACTOR_CLASS(zunaui_grid_view_parent_class)->apply_resources)
    parent(actor, manager);
  ZunauiGridViewPrivate *priv = grid_priv(ZUNAUI_GRID_VIEW(actor));
  // Resources can be applied once per grid; a second call aborts here.
  g_assert(priv->manager == nullptr);
  priv->manager = ZUNAUI_RESOURCE_MANAGER(g_object_ref(manager));
  // Covers items made before the manager arrived. Those made afterwards get it in add_item.
  for (guint i = 0; i < priv->items->len; i++)
    if (ZUNAUI_IS_ACTOR(g_ptr_array_index(priv->items, i)))
      zunaui_actor_apply_resources(ZUNAUI_ACTOR(g_ptr_array_index(priv->items, i)), manager);
}

static void zunaui_grid_view_class_init(ZunauiGridViewClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  object_class->set_property = zunaui_grid_view_set_property;
  object_class->get_property = zunaui_grid_view_get_property;
  object_class->constructed = zunaui_grid_view_constructed;
  object_class->dispose = zunaui_grid_view_dispose;
  object_class->finalize = zunaui_grid_view_finalize;
  actor_class->get_preferred_width = zunaui_grid_view_get_preferred_width;
  actor_class->get_preferred_height = zunaui_grid_view_get_preferred_height;
  actor_class->allocate = zunaui_grid_view_allocate;
  actor_class->apply_transform = zunaui_grid_view_apply_transform;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_grid_view_apply_resources;

  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  props[PROP_MODEL] = g_param_spec_object("model", "Model", "The model for the grid view",
                                          CLUTTER_TYPE_MODEL, rw);
  props[PROP_ITEM_DISTRIBUTION] = g_param_spec_enum(
      "item-distribution", "Item distribution", "How view should distribute items",
      ZUNAUI_TYPE_ITEM_DISTRIBUTION, ZUNAUI_ITEM_DISTRIBUTION_NONE, rw);
  // Construct-only, so all items of a grid share one type and no existing item has to be replaced.
  props[PROP_ITEM_TYPE] = g_param_spec_gtype(
      "item-type", "Item type", "Type of the item made per row", CLUTTER_TYPE_ACTOR,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                               G_PARAM_STATIC_STRINGS));
  props[PROP_ITEM_WIDTH] =
      g_param_spec_float("item-width", "Item width", "Cell width", 0, G_MAXFLOAT, 0, rw);
  props[PROP_ITEM_HEIGHT] =
      g_param_spec_float("item-height", "Item height", "Cell height", 0, G_MAXFLOAT, 0, rw);
  props[PROP_ROW_GAP] =
      g_param_spec_float("row-gap", "Row gap", "Gap between rows", 0, G_MAXFLOAT, 0, rw);
  props[PROP_COLUMN_GAP] =
      g_param_spec_float("column-gap", "Column gap", "Gap between columns", 0, G_MAXFLOAT, 0, rw);
  props[PROP_HADJUSTMENT] = g_param_spec_object("hadjustment", "Horizontal adjustment",
                                                "Horizontal scrolling", ZUNAUI_TYPE_ADJUSTMENT, rw);
  props[PROP_VADJUSTMENT] = g_param_spec_object("vadjustment", "Vertical adjustment",
                                                "Vertical scrolling", ZUNAUI_TYPE_ADJUSTMENT, rw);
  g_object_class_install_properties(object_class, N_PROPS, props);
  // The class slot runs as the default handler, after the handlers connected normally, because of
  // G_SIGNAL_RUN_LAST.
  signals[SIGNAL_ITEM_CREATED] = g_signal_new(
      "item-created", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
      G_STRUCT_OFFSET(ZunauiGridViewClass, item_created), nullptr, nullptr, nullptr, G_TYPE_NONE,
      1, CLUTTER_TYPE_ACTOR);
}

static void zunaui_grid_view_init(ZunauiGridView *grid) {
  // Runs before any property is set, so a model given at construction finds the array ready. No
  // free function is set, which is why removal code unrefs items by hand.
  grid_priv(grid)->items = g_ptr_array_new();
  clutter_actor_set_request_mode(CLUTTER_ACTOR(grid), CLUTTER_REQUEST_HEIGHT_FOR_WIDTH);
}

// The new actor carries a floating reference, which the container it is added to takes over. A
// type not derived from ClutterActor gives null.
ClutterActor *zunaui_grid_view_new(GType item_type, ZunauiItemDistribution distribution) {
  g_return_val_if_fail(g_type_is_a(item_type, CLUTTER_TYPE_ACTOR), nullptr);
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_GRID_VIEW, "item-type", item_type,
                                    "item-distribution", distribution, nullptr));
}

// Replaces the model and rebuilds the items; null detaches the current one. The grid holds its own
// reference to the model.
void zunaui_grid_view_set_model(ZunauiGridView *grid, ClutterModel *model) {
  g_return_if_fail(ZUNAUI_IS_GRID_VIEW(grid));
  g_return_if_fail(model == nullptr || CLUTTER_IS_MODEL(model));
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  if (priv->model) {
    // All model handlers were connected with the grid as data, so this one call removes them, and
    // the old model can no longer change the items while they are dropped.
    g_signal_handlers_disconnect_by_data(priv->model, grid);
    drop_items(grid);
    g_clear_object(&priv->model);
  }
  if (model) {
    priv->model = CLUTTER_MODEL(g_object_ref(model));
    g_signal_connect(model, "row-added", G_CALLBACK(on_row_added), grid);
    g_signal_connect(model, "row-removed", G_CALLBACK(on_row_removed), grid);
    g_signal_connect(model, "row-changed", G_CALLBACK(on_row_changed), grid);
    g_signal_connect(model, "sort-changed", G_CALLBACK(on_rebuild), grid);
    g_signal_connect(model, "filter-changed", G_CALLBACK(on_rebuild), grid);
    make_items(grid);
  }
  g_object_notify_by_pspec(G_OBJECT(grid), props[PROP_MODEL]);
}

// Bindings can be added before or after the model. With a model present, existing items are
// updated at once, which applies all bindings again and not just the new one. A null column name
// binds column 0.
void zunaui_grid_view_add_attribute(ZunauiGridView *grid, const gchar *column_name,
                                    const gchar *property, ZunauiGridViewTransformFunc transform) {
  g_return_if_fail(ZUNAUI_IS_GRID_VIEW(grid));
  g_return_if_fail(property != nullptr);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  auto *b = g_new0(Binding, 1);
  b->column_name = g_strdup(column_name);
  b->property = g_strdup(property);
  b->transform = transform;
  priv->bindings = g_slist_append(priv->bindings, b);
  if (!priv->model)
    return;
  ClutterModelIter *iter = clutter_model_get_first_iter(priv->model);
  // The iterator and i advance together because items follow the model's row order; the length
  // check stops the walk if there are fewer items than rows.
  for (guint i = 0; iter && !clutter_model_iter_is_last(iter) && i < priv->items->len;
       iter = clutter_model_iter_next(iter), i++)
    update_item(grid, CLUTTER_ACTOR(g_ptr_array_index(priv->items, i)), iter);
  g_clear_object(&iter);
}

// Reports the count used for size requests, so a horizontal distribution returns the number of
// items whatever the extent. The columns actually laid out come from
// zunaui_grid_view_get_best_distribution.
guint zunaui_grid_view_get_n_cols(ZunauiGridView *grid, gfloat extent) {
  g_return_val_if_fail(ZUNAUI_IS_GRID_VIEW(grid), 0);
  guint cols, rows;
  cols_rows(grid, extent, &cols, &rows);
  return cols;
}

guint zunaui_grid_view_get_n_rows(ZunauiGridView *grid, gfloat extent) {
  g_return_val_if_fail(ZUNAUI_IS_GRID_VIEW(grid), 0);
  guint cols, rows;
  cols_rows(grid, extent, &cols, &rows);
  return rows;
}

// Gives the counts, cell size and starting offset that allocate uses. Any output may be null.
// Unlike the size request, the horizontal and vertical cases stretch the cells to fill the given
// extent.
void zunaui_grid_view_get_best_distribution(ZunauiGridView *grid, gfloat width, gfloat height,
                                            guint *columns, guint *rows, gfloat *cell_width,
                                            gfloat *cell_height, gfloat *x_offset,
                                            gfloat *y_offset) {
  g_return_if_fail(ZUNAUI_IS_GRID_VIEW(grid));
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  const guint n = priv->items->len;
  gfloat cw, ch, x0 = 0, y0 = 0;
  cell_size(priv, &cw, &ch);
  guint c = 0, r = 0;
  switch (priv->distribution) {
    case ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL:
      // At least one column, which also protects the divisions below. A width of 503 with cells of
      // 120 gives 4 columns; they are then widened to floor(503 / 4) = 125, and the 3 pixels left
      // over give an x offset of 1. Ten items need 3 rows.
      c = MAX(1u, cw > 0 ? static_cast<guint>(width / cw) : 1u);
      cw = std::floor(width / c);
      r = (n + c - 1) / c;
      x0 = std::floor((width - c * cw) * 0.5f);
      y0 = std::floor(priv->row_gap * 0.5f);
      break;
    case ZUNAUI_ITEM_DISTRIBUTION_VERTICAL:
      // The same steps on the other axis: a height of 310 with cells of 100 gives 3 rows stretched
      // to 103, and 10 items need 4 columns.
      r = MAX(1u, ch > 0 ? static_cast<guint>(height / ch) : 1u);
      ch = std::floor(height / r);
      c = (n + r - 1) / r;
      x0 = std::floor(priv->column_gap * 0.5f);
      y0 = std::floor((height - r * ch) * 0.5f);
      break;
    default:
      c = r = square_side(n);
      x0 = std::floor((width - c * cw) * 0.5f);
      y0 = std::floor((height - r * ch) * 0.5f);
  }
  if (columns)
    *columns = c;
  if (rows)
    *rows = r;
  if (cell_width)
    *cell_width = cw;
  if (cell_height)
    *cell_height = ch;
  if (x_offset)
    *x_offset = x0;
  if (y_offset)
    *y_offset = y0;
}

// Returns a borrowed pointer, or null for a row past the end. The item may be destroyed when its
// row is removed or the model is sorted or filtered, so callers that keep it need their own
// reference.
ClutterActor *zunaui_grid_view_get_item(ZunauiGridView *grid, guint row) {
  g_return_val_if_fail(ZUNAUI_IS_GRID_VIEW(grid), nullptr);
  ZunauiGridViewPrivate *priv = grid_priv(grid);
  return row < priv->items->len ? CLUTTER_ACTOR(g_ptr_array_index(priv->items, row)) : nullptr;
}
