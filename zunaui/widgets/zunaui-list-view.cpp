// Items are the view's children, so Clutter's own paint, pick, map and unmap reach them; the
// view adds the underlines and the scroll translation. Sizes are measured from the items on
// every request: nothing is cached.
//
// Each row record keeps one slot per column. A column added while a model is attached grows
// every record, so no slot is ever read past its array.

#include "zunaui-list-view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zunaui-check.h"

namespace {

// GObject property ids start at 1, so the zero entry only holds the place.
enum {
  PROP_0,
  PROP_SPACING,
  PROP_MODEL,
  PROP_UNUSED,
  PROP_SHOW_HEADER,
  PROP_HADJUSTMENT,
  PROP_VADJUSTMENT,
};

// The alpha here is a ceiling: paint scales it by the actor's opacity.
constexpr ClutterColor kUnderline = {51, 51, 51, 255};

// Keys of the row properties the view itself acts on. They are filled in class_init, and a
// property added under the same text gets the same quark, which is how a model column reaches
// them.
GQuark key_header, key_underline, key_padding_top, key_padding_bottom;

// A width above 0 is fixed; 0 or less makes the column flexible. Columns derived from the model
// are zeroed apart from `model_idx`: flexible, title id 0, no property name and no callbacks.
struct Column {
  guint model_idx;
  gfloat width;
  ZunauiResource title;
  // Read only when the view has no factory: the item property that receives the cell value.
  gchar *prop_name;
  ZunauiListItemCreateFunc create;
  ZunauiListItemUpdateFunc update;
};

// Copies one model column into each row's `data` under `key`. `column` counts only while
// `column_name` is NULL; otherwise the name is looked up on each refresh.
struct RowProperty {
  guint column;
  gchar *column_name;
  GQuark key;
  ZunauiListViewTransformFunc transform;
};

// The record of one model row, or of the title row. It holds its own reference on each item
// besides the one the view has as parent. The coordinates come from allocation and are used again
// by paint; `data` maps row property keys to heap-allocated GValues.
struct Row {
  // Borrowed: the view owns its records, so a reference back would keep both alive.
  ClutterActor *view;
  GPtrArray *items;  // one slot per column; an empty slot is NULL
  gfloat x1, y1, x2, y2;
  GData *data;
};

void free_column(gpointer data) {
  auto *column = static_cast<Column *>(data);
  g_free(column->prop_name);
  g_free(column);
}

void free_row_property(gpointer data) {
  auto *property = static_cast<RowProperty *>(data);
  g_free(property->column_name);
  g_free(property);
}

// Destroy function of the `data` entries. The unset comes first because a value may own a string
// or an object reference.
void free_value(gpointer data) {
  auto *value = static_cast<GValue *>(data);
  g_value_unset(value);
  g_free(value);
}

Row *row_new(ClutterActor *view, guint slots) {
  auto *row = g_new0(Row, 1);
  row->view = view;
  row->items = g_ptr_array_new();
  // Growing a pointer array fills the new slots with NULL, which is what marks a slot as empty.
  g_ptr_array_set_size(row->items, static_cast<gint>(slots));
  g_datalist_init(&row->data);
  return row;
}

// Unparents the row's items and frees the record.
void row_free(gpointer data) {
  auto *row = static_cast<Row *>(data);
  for (guint i = 0; i < row->items->len; i++) {
    auto *item = static_cast<ClutterActor *>(g_ptr_array_index(row->items, i));
    if (!item)
      continue;
    // The item may already have lost this parent, and Clutter complains when asked to remove an
    // actor that is not a child.
    if (clutter_actor_get_parent(item) == row->view)
      clutter_actor_remove_child(row->view, item);
    // Drops the reference taken in put_item; the parent's own went with the removal above.
    g_object_unref(item);
  }
  // The array has no element destroy function, so this frees the slots only. The loop has to
  // release the items first.
  g_ptr_array_free(row->items, TRUE);
  g_datalist_clear(&row->data);
  g_free(row);
}

// An index past the record reads as an empty slot, so callers can loop over the columns without
// comparing lengths.
ClutterActor *row_item(const Row *row, guint i) {
  return i < row->items->len ? static_cast<ClutterActor *>(g_ptr_array_index(row->items, i))
                             : nullptr;
}

// A row key of the wrong type counts as absent.
gboolean row_flag(Row *row, GQuark key) {
  auto *value = static_cast<GValue *>(g_datalist_id_get_data(&row->data, key));
  return value && G_VALUE_HOLDS_BOOLEAN(value) && g_value_get_boolean(value);
}

// On false `out` is left as it was, so callers may use it only after a true result.
bool row_float(Row *row, GQuark key, gfloat *out) {
  auto *value = static_cast<GValue *>(g_datalist_id_get_data(&row->data, key));
  if (!value || !G_VALUE_HOLDS_FLOAT(value))
    return false;
  *out = g_value_get_float(value);
  return true;
}

// The cell's value, initialised; false when the model has no such column.
bool read_cell(ClutterModel *model, ClutterModelIter *iter, guint column, GValue *value) {
  // Also turns down a failed name lookup: in a model of 3 columns the search in update_row ends at
  // 3, which is refused here.
  if (column >= clutter_model_get_n_columns(model))
    return false;
  clutter_model_iter_get_value(iter, column, value);
  // After a true result the caller owns the value's content and must unset it.
  return G_IS_VALUE(value);
}

}  // namespace

// State of one view. `list` holds one record per model row in the model's order, so a record's
// position must equal its row number: the updates and the row signals find records by index alone.
typedef struct {
  ClutterModel *model;
  GPtrArray *columns;
  // TRUE while the column set follows the model, in which case create_list makes it anew; FALSE
  // once the columns were started by hand.
  gboolean columns_from_model;
  ZunauiListItemFactory *factory;
  GSequence *list;
  // The title row, kept apart from `list` so that it does not shift the row numbers. Being
  // non-NULL is also what "show-header" reports.
  Row *header;
  guint spacing;
  GSList *row_properties;
  ZunauiAdjustment *hadjustment, *vadjustment;
} ZunauiListViewPrivate;

static void scrollable_iface_init(ZunauiScrollableInterface *iface);
static void data_view_iface_init(ZunauiDataViewUiInterface *iface);

G_DEFINE_TYPE_WITH_CODE(ZunauiListView, zunaui_list_view, ZUNAUI_TYPE_ACTOR,
                        G_ADD_PRIVATE(ZunauiListView) G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_SCROLLABLE,
                                                                            scrollable_iface_init)
                            G_IMPLEMENT_INTERFACE(ZUNAUI_TYPE_DATA_VIEW_UI, data_view_iface_init))

static ZunauiListViewPrivate *view_priv(ZunauiListView *self) {
  return static_cast<ZunauiListViewPrivate *>(zunaui_list_view_get_instance_private(self));
}

// Before any column exists the array itself is NULL, which counts as zero columns.
static guint n_columns(ZunauiListViewPrivate *priv) {
  return priv->columns ? priv->columns->len : 0;
}

static Column *column_at(ZunauiListViewPrivate *priv, guint i) {
  return static_cast<Column *>(g_ptr_array_index(priv->columns, i));
}

// Takes over a new item for an empty slot. A NULL item, which a factory may return, leaves the
// slot empty. A filled slot must not be passed, since its old reference would be overwritten.
static void put_item(ZunauiListView *self, Row *row, guint slot, ClutterActor *item) {
  if (!item)
    return;
  // Sinking the floating reference makes it the record's own, and add_child then takes a second
  // one for the parent. row_free gives up both.
  g_ptr_array_index(row->items, slot) = g_object_ref_sink(item);
  clutter_actor_add_child(CLUTTER_ACTOR(self), item);
}

// Goes back to the starting state, where the next model supplies the columns.
static void clear_columns(ZunauiListViewPrivate *priv) {
  if (priv->columns)
    g_ptr_array_free(priv->columns, TRUE);
  priv->columns = nullptr;
  priv->columns_from_model = TRUE;
}

// Brings one record in line with its model row: first the row properties, then the items, which
// are created in empty slots and refreshed in filled ones. The record must already sit at the
// iterator's row number.
static void update_row(ZunauiListView *self, ClutterModelIter *iter) {
  ZunauiListViewPrivate *priv = view_priv(self);
  GSequenceIter *at =
      g_sequence_get_iter_at_pos(priv->list, static_cast<gint>(clutter_model_iter_get_row(iter)));
  // A position outside the sequence yields its end iterator, which has no record to read.
  g_return_if_fail(!g_sequence_iter_is_end(at));
  auto *row = static_cast<Row *>(g_sequence_get(at));
  // Cleared up front, so that a property whose column can't be read this time is absent instead of
  // keeping its old value.
  g_datalist_clear(&row->data);

  for (GSList *l = priv->row_properties; l; l = l->next) {
    auto *property = static_cast<RowProperty *>(l->data);
    guint column = property->column;
    // Without a match the loop leaves `column` equal to the column count, and read_cell then skips
    // the property.
    if (property->column_name) {
      guint n = clutter_model_get_n_columns(priv->model);
      for (column = 0; column < n; column++)
        if (g_strcmp0(clutter_model_get_column_name(priv->model, column), property->column_name) ==
            0)
          break;
    }
    GValue cell = G_VALUE_INIT;
    if (!read_cell(priv->model, iter, column, &cell))
      continue;
    auto *stored = g_new0(GValue, 1);
    if (property->transform) {
      // The transform gets a zeroed value and must initialise it. Leaving it uninitialised drops
      // the key for this row.
      property->transform(&cell, stored);
    } else {
      g_value_init(stored, G_VALUE_TYPE(&cell));
      g_value_copy(&cell, stored);
    }
    if (G_IS_VALUE(stored))
      g_datalist_id_set_data_full(&row->data, property->key, stored, free_value);
    else
      g_free(stored);
    g_value_unset(&cell);
  }

  // Read only now, because the loop above has just refilled `data`.
  gboolean header = row_flag(row, key_header);
  for (guint i = 0; i < n_columns(priv) && i < row->items->len; i++) {
    Column *column = column_at(priv, i);
    ClutterActor *item = row_item(row, i);
    if (priv->factory) {
      // An item that exists is refreshed, not replaced. The header flag therefore matters only at
      // the moment an empty slot is filled.
      if (item) {
        zunaui_list_item_factory_update_item(priv->factory, item, iter, column->model_idx,
                                             column->update);
      } else if (header) {
        GValue cell = G_VALUE_INIT;
        if (read_cell(priv->model, iter, column->model_idx, &cell)) {
          put_item(self, row, i, zunaui_list_item_factory_create_header_item(priv->factory, &cell));
          g_value_unset(&cell);
        }
      } else {
        // If the factory makes no item the slot stays empty, and the next refresh of this row asks
        // again.
        put_item(self, row, i,
                 zunaui_list_item_factory_create_item(priv->factory, iter, column->model_idx,
                                                      column->create));
      }
      // What follows is the path without a factory: a plain text item driven through an object
      // property.
      continue;
    }
    GValue cell = G_VALUE_INIT;
    if (!read_cell(priv->model, iter, column->model_idx, &cell))
      continue;
    // A new item starts with the cell's text and then, like an existing one, gets its property set
    // below.
    if (!item) {
      GValue text = G_VALUE_INIT;
      g_value_init(&text, G_TYPE_STRING);
      // Fails when GLib knows no conversion from the cell's type to a string; the item then starts
      // out empty.
      if (!g_value_transform(&cell, &text))
        g_value_set_static_string(&text, "");
      item = clutter_text_new();
      // A string cell may hold NULL, which is shown as empty text.
      const gchar *shown = g_value_get_string(&text);
      clutter_text_set_text(CLUTTER_TEXT(item), shown ? shown : "");
      g_object_set(item, "ellipsize", PANGO_ELLIPSIZE_END, "line-wrap", FALSE, nullptr);
      g_value_unset(&text);
      put_item(self, row, i, item);
    }
    // Without a factory each column needs a property name. Columns derived from the model have
    // none, so they depend on a factory.
    g_assert(column->prop_name != NULL);
    // GObject converts the cell to the property's type where it can, so the two types need not be
    // the same.
    g_object_set_property(G_OBJECT(item), column->prop_name, &cell);
    g_value_unset(&cell);
  }
}

// Calls `visit` for each row the model's iterator reaches, in order. A model must be set. The
// iterator is owned here, so a visitor must not keep it without a reference.
static void for_each_model_row(ZunauiListView *self,
                               void (*visit)(ZunauiListView *self, ClutterModelIter *iter)) {
  ClutterModelIter *iter = clutter_model_get_first_iter(view_priv(self)->model);
  if (!iter)
    return;
  // Clutter's "last" is the position after the final row, so the final row is visited too.
  while (!clutter_model_iter_is_last(iter)) {
    visit(self, iter);
    clutter_model_iter_next(iter);
  }
  g_object_unref(iter);
}

// The record goes in before the update, which looks it up by position. With two records present,
// row number 2 needs the third one appended first. This holds only if the walk began with an empty
// list.
static void append_row(ZunauiListView *self, ClutterModelIter *iter) {
  ZunauiListViewPrivate *priv = view_priv(self);
  g_sequence_append(priv->list, row_new(CLUTTER_ACTOR(self), n_columns(priv)));
  update_row(self, iter);
}

// Without a model there are no row records to refresh.
static void refresh_rows(ZunauiListView *self) {
  if (view_priv(self)->model)
    for_each_model_row(self, update_row);
}

// The sequence runs row_free on each record, which also takes the items off the view.
static void remove_rows(ZunauiListViewPrivate *priv) {
  g_sequence_remove_range(g_sequence_get_begin_iter(priv->list),
                          g_sequence_get_end_iter(priv->list));
}

// Fills an empty list from the current model. The column set has to be settled first, since header
// and rows get as many slots as there are columns at that moment.
static void create_list(ZunauiListView *self) {
  ZunauiListViewPrivate *priv = view_priv(self);
  // Another model can have other columns, so the derived set is thrown away and remade, one column
  // per model column.
  if (priv->columns_from_model) {
    clear_columns(priv);
    priv->columns = g_ptr_array_new_with_free_func(free_column);
    for (guint i = 0; i < clutter_model_get_n_columns(priv->model); i++) {
      auto *column = g_new0(Column, 1);
      column->model_idx = i;
      g_ptr_array_add(priv->columns, column);
    }
  }
  // Showing a header that is already there rebuilds it, here with titles for the current columns.
  if (priv->header)
    zunaui_list_view_show_header(ZUNAUI_LIST_VIEW(self), TRUE);
  for_each_model_row(self, append_row);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

static void row_added_cb(ClutterModel *model, ClutterModelIter *iter, ZunauiListView *self) {
  ZunauiListViewPrivate *priv = view_priv(self);
  // The model already counts the new row while the list does not: 4 rows against 3 records. If the
  // two ever drift apart, lookups by position would hit the wrong record.
  g_assert(g_sequence_get_length(priv->list) + 1 ==
           static_cast<gint>(clutter_model_get_n_rows(model)));
  // Inserting before the end iterator appends.
  g_sequence_insert_before(
      g_sequence_get_iter_at_pos(priv->list, static_cast<gint>(clutter_model_iter_get_row(iter))),
      row_new(CLUTTER_ACTOR(self), n_columns(priv)));
  g_assert(g_sequence_get_length(priv->list) == static_cast<gint>(clutter_model_get_n_rows(model)));
  // Only possible after the insertion, because the update finds the record by its row number.
  update_row(self, iter);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

static void row_removed_cb(ClutterModel *model, ClutterModelIter *iter, ZunauiListView *self) {
  ZunauiListViewPrivate *priv = view_priv(self);
  // By now the model has dropped the row, so 5 records face 4 rows. The iterator still gives the
  // number the removed row had.
  g_assert(g_sequence_get_length(priv->list) ==
           static_cast<gint>(clutter_model_get_n_rows(model)) + 1);
  g_sequence_remove(
      g_sequence_get_iter_at_pos(priv->list, static_cast<gint>(clutter_model_iter_get_row(iter))));
  g_assert(g_sequence_get_length(priv->list) == static_cast<gint>(clutter_model_get_n_rows(model)));
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// The signal is connected swapped, so the view comes first. With 3 records and a model that
// already counts 4 rows, the change is passed over and the update made for "row-added" shows the
// cells.
static void row_changed_cb(ZunauiListView *self, ClutterModelIter *iter) {
  ZunauiListViewPrivate *priv = view_priv(self);
  // Clutter's list model reports the cells of a row it is inserting before the row itself:
  // that row has no record yet (its index names a neighbour), and "row-added" reads it.
  if (g_sequence_get_length(priv->list) != static_cast<gint>(clutter_model_get_n_rows(priv->model)))
    return;
  update_row(self, iter);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// Sorting or filtering can change which row has which number, so the records are made again
// instead of being moved.
static void rebuild_cb(ClutterModel *model, ZunauiListView *self) {
  ZunauiListViewPrivate *priv = view_priv(self);
  g_assert(priv->model == model);
  remove_rows(priv);
  create_list(self);
}

// Forgets the model and every row record.
static void detach_model(ZunauiListView *self) {
  ZunauiListViewPrivate *priv = view_priv(self);
  if (!priv->model)
    return;
  // One call drops all the handlers set_model connected, as they share the view as their data. It
  // has to come before the reference is given up, while the model is sure to exist.
  g_signal_handlers_disconnect_by_data(priv->model, self);
  remove_rows(priv);
  g_clear_object(&priv->model);
}

// Swaps the model: the old one is let go with its rows, then the new one is referenced, watched
// and read in full. NULL just detaches.
static void set_model(ZunauiListView *self, ClutterModel *model) {
  ZunauiListViewPrivate *priv = view_priv(self);
  // clang-format off
  ZUNAUI_CHECK(model == NULL || CLUTTER_IS_MODEL (model));
  // A factory or columns must be in place before a model is, since the rows are built right away
  // and need one or the other to make items.
  ZUNAUI_CHECK(model == NULL || priv->factory != NULL || priv->columns != NULL);
  // clang-format on
  detach_model(self);
  if (model) {
    priv->model = CLUTTER_MODEL(g_object_ref(model));
    g_signal_connect(model, "row-added", G_CALLBACK(row_added_cb), self);
    // Connected after the default handler, so that the row is gone from the model when the
    // callback compares the counts.
    g_signal_connect_after(model, "row-removed", G_CALLBACK(row_removed_cb), self);
    g_signal_connect_swapped(model, "row-changed", G_CALLBACK(row_changed_cb), self);
    g_signal_connect(model, "sort-changed", G_CALLBACK(rebuild_cb), self);
    g_signal_connect(model, "filter-changed", G_CALLBACK(rebuild_cb), self);
    create_list(self);
  }
  // Covers callers that come through the data view interface, which does not pass through
  // GObject's property setter.
  g_object_notify(G_OBJECT(self), "model");
  if (clutter_actor_is_visible(CLUTTER_ACTOR(self)))
    clutter_actor_queue_redraw(CLUTTER_ACTOR(self));
}

// The same path as setting the "model" property.
static void data_view_set_data_model(ZunauiDataViewUi *ui, ClutterModel *model) {
  set_model(ZUNAUI_LIST_VIEW(ui), model);
}

static void data_view_iface_init(ZunauiDataViewUiInterface *iface) {
  iface->set_data_model = data_view_set_data_model;
}

// Widths of the columns sharing `total`: fixed ones as given, the others an equal share of
// what is left.
static std::vector<gfloat> zunaui_list_view_get_column_widths(ZunauiListViewPrivate *priv,
                                                              gfloat total) {
  // Fixed widths are taken out of `total` in a first pass, as the share of the others is known
  // only afterwards. With 260 to share among widths 100, 0 and 0, each flexible column gets (260 -
  // 100) / 2 = 80.
  std::vector<gfloat> widths(n_columns(priv), 0);
  guint flexible = 0;
  for (guint i = 0; i < widths.size(); i++) {
    if (column_at(priv, i)->width > 0) {
      widths[i] = column_at(priv, i)->width;
      total -= widths[i];
    } else {
      flexible++;
    }
  }
  // The division is reached only for a flexible column, so the divisor is at least 1.
  for (guint i = 0; i < widths.size(); i++)
    if (column_at(priv, i)->width <= 0)
      widths[i] = total / static_cast<gfloat>(flexible);
  return widths;
}

static gfloat row_natural_width(ZunauiListViewPrivate *priv, Row *row) {
  // A record whose slots don't match the columns is reported and adds nothing to the width.
  if (n_columns(priv) != row->items->len) {
    g_critical("file %s: line %d: assertion `%s' failed", __FILE__, __LINE__,
               "columns->len == row->items->len");
    return 0;
  }
  gfloat fixed = 0, widest = 0;
  guint flexible = 0;
  for (guint i = 0; i < n_columns(priv); i++) {
    Column *column = column_at(priv, i);
    if (column->width > 0) {
      fixed += column->width;
      // The item of a fixed column is not measured, so longer content does not widen the column.
      continue;
    }
    flexible++;
    if (ClutterActor *item = row_item(row, i)) {
      gfloat natural = 0;
      clutter_actor_get_preferred_width(item, -1, nullptr, &natural);
      widest = std::max(widest, natural);
    }
  }
  // Flexible columns share one width, so the widest item sets it for all of them. A fixed 100
  // beside items of 40 and 80 needs 100 + 2 * 80 = 260.
  return fixed + static_cast<gfloat>(flexible) * widest;
}

// The tallest item decides; a row without items is 0 high but still gets its spacing in the view's
// height.
static gfloat row_height(Row *row) {
  gfloat height = 0;
  for (guint i = 0; i < row->items->len; i++)
    if (ClutterActor *item = row_item(row, i)) {
      gfloat natural = 0;
      clutter_actor_get_preferred_height(item, -1, nullptr, &natural);
      height = std::max(height, natural);
    }
  return height;
}

static void zunaui_list_view_get_preferred_width(ClutterActor *actor, gfloat, gfloat *min,
                                                 gfloat *natural) {
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(actor));
  gfloat width = priv->header ? row_natural_width(priv, priv->header) : 0;
  for (GSequenceIter *at = g_sequence_get_begin_iter(priv->list); !g_sequence_iter_is_end(at);
       at = g_sequence_iter_next(at))
    width = std::max(width, row_natural_width(priv, static_cast<Row *>(g_sequence_get(at))));
  // A minimum of 0 lets a parent make the view smaller than its rows, with the rest reached by
  // scrolling.
  if (min)
    *min = 0;
  if (natural)
    *natural = width;
}

// Spacing follows the header and each row, the last one included. A header of 20, spacing 4 and
// two rows of 16, one with a top padding of 6, make 24 + 26 + 20 = 70.
static void zunaui_list_view_get_preferred_height(ClutterActor *actor, gfloat, gfloat *min,
                                                  gfloat *natural) {
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(actor));
  gfloat height = priv->header ? row_height(priv->header) + static_cast<gfloat>(priv->spacing) : 0;
  for (GSequenceIter *at = g_sequence_get_begin_iter(priv->list); !g_sequence_iter_is_end(at);
       at = g_sequence_iter_next(at)) {
    auto *row = static_cast<Row *>(g_sequence_get(at));
    gfloat padding = 0;
    height += row_height(row) + static_cast<gfloat>(priv->spacing);
    if (row_float(row, key_padding_top, &padding))
      height += padding;
    if (row_float(row, key_padding_bottom, &padding))
      height += padding;
  }
  if (min)
    *min = 0;
  if (natural)
    *natural = height;
}

// The visible window stays at the allocation while the content moves under it.
static void clip_to_adjustments(ZunauiListView *self, gfloat width, gfloat height) {
  ZunauiListViewPrivate *priv = view_priv(self);
  ClutterActor *actor = CLUTTER_ACTOR(self);
  // The clip is in the actor's own coordinates, which apply_transform shifts back by the scroll
  // value. At a vertical value of 50 and a height of 200 it spans 50 to 250 and appears at 0 to
  // 200.
  if (priv->hadjustment || priv->vadjustment)
    clutter_actor_set_clip(actor, static_cast<gfloat>(zunaui_adjustment_value_or_zero(priv->hadjustment)),
                           static_cast<gfloat>(zunaui_adjustment_value_or_zero(priv->vadjustment)), width, height);
  else
    clutter_actor_remove_clip(actor);
}

// Scrolling leaves the items' allocations alone: the clip follows the value here, and the offset
// itself is applied in apply_transform.
static void adjustment_value_cb(ZunauiListView *self) {
  ClutterActor *actor = CLUTTER_ACTOR(self);
  clip_to_adjustments(self, clutter_actor_get_width(actor), clutter_actor_get_height(actor));
  clutter_actor_queue_redraw(CLUTTER_ACTOR(self));
}

// Places the row's items side by side from the top `y` at their natural heights; returns the
// row's height.
static gfloat allocate_row(Row *row, gfloat y, const std::vector<gfloat> &widths,
                           ClutterAllocationFlags flags) {
  gfloat x = 0, tallest = 0;
  for (guint i = 0; i < widths.size(); i++) {
    if (ClutterActor *item = row_item(row, i)) {
      gfloat nh = 0;
      // Asked for at the column's width, since an item's height may depend on it.
      clutter_actor_get_preferred_height(item, widths[i], nullptr, &nh);
      ClutterActorBox item_box = {x, y, x + widths[i], y + nh};
      clutter_actor_allocate(item, &item_box, flags);
      tallest = std::max(tallest, nh);
    }
    // Empty slots keep their column's width.
    x = std::floor(x + widths[i]);
  }
  row->x1 = 0;
  // The right edge for the underline. Each column starts on a whole pixel: two widths of 33.5
  // start at 0 and 33 and end the row at 66.
  row->x2 = x;
  return tallest;
}

// Lays out the header and then the rows from top to bottom, in the view's unscrolled coordinates.
// Scrolling is added by the transform, so positions here do not depend on it.
static void zunaui_list_view_allocate(ClutterActor *actor, const ClutterActorBox *box,
                                      ClutterAllocationFlags flags) {
  // Clutter's own allocate stores the box and must run before the children are placed.
  CLUTTER_ACTOR_CLASS(zunaui_list_view_parent_class)->allocate(actor, box, flags);
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(actor));
  const gfloat width = box->x2 - box->x1, height = box->y2 - box->y1;
  gfloat natural_width = 0, natural_height = 0;
  zunaui_list_view_get_preferred_width(actor, height, nullptr, &natural_width);
  zunaui_list_view_get_preferred_height(actor, width, nullptr, &natural_height);
  // Content size against visible size. Both extents are set before the clip is computed, because
  // the clip reads the adjustments' values.
  zunaui_adjustment_set_extent(priv->vadjustment, natural_height, height);
  zunaui_adjustment_set_extent(priv->hadjustment, natural_width, width);
  clip_to_adjustments(ZUNAUI_LIST_VIEW(actor), width, height);

  // The columns share the natural width, not the allocated one: a narrow view is scrolled sideways
  // instead of squeezing its columns, and a wide one does not stretch them.
  std::vector<gfloat> widths = zunaui_list_view_get_column_widths(priv, natural_width);
  // Without a header the rows start at 0. A header 20 high with spacing 4 puts the first row at
  // 24.
  gfloat y = 0;
  if (priv->header)
    y = std::floor(static_cast<gfloat>(priv->spacing) +
                   allocate_row(priv->header, 0, widths, flags));
  for (GSequenceIter *at = g_sequence_get_begin_iter(priv->list); !g_sequence_iter_is_end(at);
       at = g_sequence_iter_next(at)) {
    auto *row = static_cast<Row *>(g_sequence_get(at));
    gfloat padding = 0;
    if (row_float(row, key_padding_top, &padding))
      y = std::floor(y + padding);
    row->y1 = y;
    y = y + allocate_row(row, y, widths, flags) + static_cast<gfloat>(priv->spacing);
    // Rounded down so that the next row starts on a whole pixel. From 24, a height of 16.5,
    // spacing 4 and bottom padding 6 give 50.5, so this row ends and the next begins at 50.
    y = row_float(row, key_padding_bottom, &padding) ? std::floor(y + padding) : std::floor(y);
    row->y2 = y;
  }
}

static void zunaui_list_view_apply_transform(ClutterActor *actor, CoglMatrix *matrix) {
  // The parent class positions the actor first; the scroll offset then applies inside it, to the
  // children and the underlines alike.
  CLUTTER_ACTOR_CLASS(zunaui_list_view_parent_class)->apply_transform(actor, matrix);
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(actor));
  // Whole pixels only: a value of 12.7 moves the content by 12.
  cogl_matrix_translate(matrix,
                        -std::trunc(static_cast<float>(zunaui_adjustment_value_or_zero(priv->hadjustment))),
                        -std::trunc(static_cast<float>(zunaui_adjustment_value_or_zero(priv->vadjustment))), 0);
}

static void zunaui_list_view_paint(ClutterActor *actor) {
  // Paints the children first, so the underlines come out on top of them.
  CLUTTER_ACTOR_CLASS(zunaui_list_view_parent_class)->paint(actor);
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(actor));
  // The product is computed as an int and fits the byte again after the division: at opacity 128
  // it is 128 * 255 / 255 = 128.
  const guint8 alpha =
      static_cast<guint8>(clutter_actor_get_paint_opacity(actor) * kUnderline.alpha / 255);
  for (GSequenceIter *at = g_sequence_get_begin_iter(priv->list); !g_sequence_iter_is_end(at);
       at = g_sequence_iter_next(at)) {
    auto *row = static_cast<Row *>(g_sequence_get(at));
    if (!row_flag(row, key_underline))
      continue;
    // Clutter 1's implicit Cogl source and path, which the deprecation marks cover.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cogl_set_source_color4ub(kUnderline.red, kUnderline.green, kUnderline.blue, alpha);
    // One pixel high, directly below the row's spacing and bottom padding, across the columns'
    // full width.
    cogl_path_rectangle(row->x1, row->y2, row->x2, row->y2 + 1);
    cogl_path_fill();
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

// Replaces either adjustment or both; NULL removes one. To change a single axis, callers pass the
// current object for the other.
static void set_adjustments(ZunauiScrollable *scrollable, ZunauiAdjustment *hadjustment,
                            ZunauiAdjustment *vadjustment) {
  auto *self = ZUNAUI_LIST_VIEW(scrollable);
  ZunauiListViewPrivate *priv = view_priv(self);
  for (auto [field, adjustment] :
       {std::pair{&priv->hadjustment, hadjustment}, std::pair{&priv->vadjustment, vadjustment}}) {
    // An unchanged adjustment keeps its handler and reference, and causes no relayout.
    if (*field == adjustment)
      continue;
    if (*field) {
      // The handler holds a bare pointer to the view. It must go before the reference does,
      // because others may keep the adjustment alive longer than the view.
      g_signal_handlers_disconnect_by_func(*field, reinterpret_cast<gpointer>(adjustment_value_cb),
                                           self);
      g_object_unref(*field);
    }
    *field = adjustment ? ZUNAUI_ADJUSTMENT(g_object_ref(adjustment)) : nullptr;
    if (adjustment)
      g_signal_connect_swapped(adjustment, "notify::value", G_CALLBACK(adjustment_value_cb), self);
    // The next allocation bounds the new adjustment and clips (or unclips) the view.
    clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
  }
}

// Makes a missing adjustment on first request, for the requested axis only. The pointers handed
// back are borrowed: the view keeps the references.
static void get_adjustments(ZunauiScrollable *scrollable, ZunauiAdjustment **hadjustment,
                            ZunauiAdjustment **vadjustment) {
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(scrollable));
  ClutterActor *actor = CLUTTER_ACTOR(scrollable);
  if (hadjustment) {
    if (!priv->hadjustment) {
      ZunauiAdjustment *made = zunaui_adjustment_new_for_actor(actor, FALSE);
      set_adjustments(scrollable, made, priv->vadjustment);
      // set_adjustments has taken its own reference, so the one from creation is given back.
      g_object_unref(made);
    }
    *hadjustment = priv->hadjustment;
  }
  if (vadjustment) {
    if (!priv->vadjustment) {
      // TRUE here and FALSE above is the only difference between the two axes when the adjustment
      // is made.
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

static void zunaui_list_view_set_property(GObject *object, guint id, const GValue *value,
                                          GParamSpec *pspec) {
  auto *self = ZUNAUI_LIST_VIEW(object);
  ZunauiListViewPrivate *priv = view_priv(self);
  switch (id) {
    case PROP_SPACING:
      // Whole pixels: the fraction is dropped.
      priv->spacing = static_cast<guint>(g_value_get_float(value));
      clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
      break;
    case PROP_MODEL:
      // The value only lends the model; set_model takes the view's own reference.
      set_model(self, static_cast<ClutterModel *>(g_value_get_object(value)));
      break;
    case PROP_SHOW_HEADER:
      zunaui_list_view_show_header(self, g_value_get_boolean(value));
      break;
    case PROP_HADJUSTMENT:
      set_adjustments(ZUNAUI_SCROLLABLE(self),
                      static_cast<ZunauiAdjustment *>(g_value_get_object(value)),
                      priv->vadjustment);
      break;
    case PROP_VADJUSTMENT:
      set_adjustments(ZUNAUI_SCROLLABLE(self), priv->hadjustment,
                      static_cast<ZunauiAdjustment *>(g_value_get_object(value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void zunaui_list_view_get_property(GObject *object, guint id, GValue *value,
                                          GParamSpec *pspec) {
  auto *self = ZUNAUI_LIST_VIEW(object);
  ZunauiListViewPrivate *priv = view_priv(self);
  ZunauiAdjustment *adjustment = nullptr;
  switch (id) {
    case PROP_SPACING:
      // Reads back the whole number that was stored: 4.9 set gives 4.0.
      g_value_set_float(value, static_cast<gfloat>(priv->spacing));
      break;
    case PROP_MODEL:
      g_value_set_object(value, priv->model);
      break;
    case PROP_SHOW_HEADER:
      g_value_set_boolean(value, priv->header != nullptr);
      break;
    case PROP_HADJUSTMENT:
      // Reading the property can create the adjustment, and from the next allocation on the view
      // is then clipped.
      get_adjustments(ZUNAUI_SCROLLABLE(self), &adjustment, nullptr);
      g_value_set_object(value, adjustment);
      break;
    case PROP_VADJUSTMENT:
      get_adjustments(ZUNAUI_SCROLLABLE(self), nullptr, &adjustment);
      g_value_set_object(value, adjustment);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once. Each step copes with that: a missing model returns
// early, the pointers are cleared as they are released, and NULL adjustments compare equal and are
// skipped.
static void zunaui_list_view_dispose(GObject *object) {
  auto *self = ZUNAUI_LIST_VIEW(object);
  ZunauiListViewPrivate *priv = view_priv(self);
  // Rows go before the actor's own teardown, while their items are still our children.
  detach_model(self);
  g_clear_pointer(&priv->header, row_free);
  set_adjustments(ZUNAUI_SCROLLABLE(self), nullptr, nullptr);
  g_clear_object(&priv->factory);
  // Last, as the parent class tears down the remaining children.
  G_OBJECT_CLASS(zunaui_list_view_parent_class)->dispose(object);
}

// Frees what must outlast dispose. The size and allocation code walks `list` without a NULL check,
// so the sequence has to exist as long as the object can be used.
static void zunaui_list_view_finalize(GObject *object) {
  ZunauiListViewPrivate *priv = view_priv(ZUNAUI_LIST_VIEW(object));
  clear_columns(priv);
  g_slist_free_full(priv->row_properties, free_row_property);
  g_sequence_free(priv->list);
  G_OBJECT_CLASS(zunaui_list_view_parent_class)->finalize(object);
}

// Items take their look from the factory, not from the stage's resources.
static void zunaui_list_view_apply_resources(ZunauiActor *, ZunauiResourceManager *) {}

static void zunaui_list_view_class_init(ZunauiListViewClass *klass) {
  // Class init runs before the first instance exists, so the keys are set before any row is read.
  // The literals are never freed, so GLib need not copy them.
  key_header = g_quark_from_static_string("header");
  key_underline = g_quark_from_static_string("underline");
  key_padding_top = g_quark_from_static_string("padding-top");
  key_padding_bottom = g_quark_from_static_string("padding-bottom");

  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = zunaui_list_view_set_property;
  object_class->get_property = zunaui_list_view_get_property;
  object_class->dispose = zunaui_list_view_dispose;
  object_class->finalize = zunaui_list_view_finalize;
  ClutterActorClass *actor_class = CLUTTER_ACTOR_CLASS(klass);
  actor_class->allocate = zunaui_list_view_allocate;
  actor_class->apply_transform = zunaui_list_view_apply_transform;
  actor_class->paint = zunaui_list_view_paint;
  actor_class->get_preferred_width = zunaui_list_view_get_preferred_width;
  actor_class->get_preferred_height = zunaui_list_view_get_preferred_height;
  ZUNAUI_ACTOR_CLASS(klass)->apply_resources = zunaui_list_view_apply_resources;

  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_SPACING,
      g_param_spec_float("spacing", "Spacing", "Spacing between list items.", 0, G_MAXFLOAT, 0,
                         flags));
  g_object_class_install_property(
      object_class, PROP_MODEL,
      g_param_spec_object("model", "model", "The model for the list view", CLUTTER_TYPE_MODEL,
                          flags));
  g_object_class_install_property(
      object_class, PROP_SHOW_HEADER,
      g_param_spec_boolean("show-header", "Show header", "Whether to show header or not.", FALSE,
                           flags));
  // An override takes type and default from the existing declaration of the property and only ties
  // it to an id of this class.
  g_object_class_override_property(object_class, PROP_HADJUSTMENT, "hadjustment");
  g_object_class_override_property(object_class, PROP_VADJUSTMENT, "vadjustment");
}

static void zunaui_list_view_init(ZunauiListView *self) {
  ZunauiListViewPrivate *priv = view_priv(self);
  priv->columns_from_model = TRUE;
  // With row_free as its destroy function, removing a record from the sequence is enough to clean
  // it up.
  priv->list = g_sequence_new(row_free);
}

ClutterActor *zunaui_list_view_new(void) {
  return CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_LIST_VIEW, nullptr));
}

// Takes a reference and drops the old factory's. Items already made stay as they are; the new
// factory is used from the next refresh on.
void zunaui_list_view_set_factory(ZunauiListView *self, ZunauiListItemFactory *factory) {
  g_return_if_fail(ZUNAUI_IS_LIST_VIEW(self));
  g_return_if_fail(factory == nullptr || ZUNAUI_IS_LIST_ITEM_FACTORY(factory));
  g_set_object(&view_priv(self)->factory, factory);
}

void zunaui_list_view_add_column(ZunauiListView *self, const gchar *property_name,
                                 guint model_column, gfloat width, ZunauiResource title,
                                 ZunauiListItemCreateFunc create, ZunauiListItemUpdateFunc update) {
  g_return_if_fail(ZUNAUI_IS_LIST_VIEW(self));
  ZunauiListViewPrivate *priv = view_priv(self);
  // The first column added to a view that has none fixes the set by hand, and models set later no
  // longer supply columns.
  if (!priv->columns) {
    priv->columns = g_ptr_array_new_with_free_func(free_column);
    priv->columns_from_model = FALSE;
  }
  auto *column = g_new0(Column, 1);
  column->model_idx = model_column;
  column->width = width;
  column->title = title;
  // NULL stays NULL, which is fine as long as a factory makes the items.
  column->prop_name = g_strdup(property_name);
  column->create = create;
  column->update = update;
  g_ptr_array_add(priv->columns, column);
  // Existing rows get a slot for the new column; the refresh fills it.
  for (GSequenceIter *at = g_sequence_get_begin_iter(priv->list); !g_sequence_iter_is_end(at);
       at = g_sequence_iter_next(at)) {
    auto *row = static_cast<Row *>(g_sequence_get(at));
    // Records only ever grow here. Going from 2 to 3 columns adds one empty slot and leaves the
    // first two items in place.
    if (row->items->len < priv->columns->len)
      g_ptr_array_set_size(row->items, static_cast<gint>(priv->columns->len));
  }
  refresh_rows(self);
  // The header has one slot per column as well. Left at the old count it would fail the check in
  // row_natural_width, so it is rebuilt.
  if (priv->header)
    zunaui_list_view_show_header(self, TRUE);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// Makes a model column available as a property of each row. A "header" property belongs before the
// model is set, because the flag only chooses how an empty slot is filled.
void zunaui_list_view_add_row_property(ZunauiListView *self, const gchar *column_name,
                                       const gchar *key, ZunauiListViewTransformFunc transform) {
  g_return_if_fail(ZUNAUI_IS_LIST_VIEW(self));
  g_return_if_fail(key != nullptr);
  // Zeroed, so a property without a column name reads model column 0.
  auto *property = g_new0(RowProperty, 1);
  property->column_name = g_strdup(column_name);
  // GLib copies the text, so the caller's string may be freed afterwards.
  property->key = g_quark_from_string(key);
  property->transform = transform;
  ZunauiListViewPrivate *priv = view_priv(self);
  // Prepending means the latest addition is applied first. If two share a key and both can be
  // read, the one added earlier is stored last and wins.
  priv->row_properties = g_slist_prepend(priv->row_properties, property);
  refresh_rows(self);
  clutter_actor_queue_relayout(CLUTTER_ACTOR(self));
}

// Also serves as the rebuild: an existing header is dropped in either case, and `show` decides
// whether a new one is made.
void zunaui_list_view_show_header(ZunauiListView *self, gboolean show) {
  g_return_if_fail(ZUNAUI_IS_LIST_VIEW(self));
  ZunauiListViewPrivate *priv = view_priv(self);
  ClutterActor *actor = CLUTTER_ACTOR(self);
  if (priv->header) {
    g_clear_pointer(&priv->header, row_free);
    clutter_actor_queue_relayout(actor);
  }
  if (!show)
    return;
  if (!priv->columns) {
    // An empty record remembers that a header is wanted. create_list and add_column see it and
    // call back here once there are columns.
    priv->header = row_new(actor, 0);
    return;
  }
  // Titles are resource ids that only a factory can turn into items, so a header with columns
  // can't do without one.
  g_assert(priv->factory);
  priv->header = row_new(actor, priv->columns->len);
  for (guint i = 0; i < priv->columns->len; i++) {
    GValue title = G_VALUE_INIT;
    // Unsigned, as the factory interface expects for a column title; this tells it apart from the
    // text cell of a header row.
    g_value_init(&title, G_TYPE_UINT);
    g_value_set_uint(&title, column_at(priv, i)->title);
    put_item(self, priv->header, i,
             zunaui_list_item_factory_create_header_item(priv->factory, &title));
    g_value_unset(&title);
  }
  clutter_actor_queue_relayout(actor);
}
