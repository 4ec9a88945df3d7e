// The grid view: columns and rows per distribution, the best distribution with stretched
// cells, items placed in their cells, model rows inserted, removed and re-sorted, bound
// columns (by name, through a transform, missing ones skipped) and the adjustments' extent.

#include <string>

#include "zunaui-grid-view.h"
#include "zunaui_test_fixture.h"

namespace {

// Checks how a grid view turns an item count, an item size and the space given into columns, rows
// and cells, and how its items follow a ClutterModel. Every test gets its grid from grid_of, which
// fills the model, makes a grid of text items sized 100 x 50, binds the "name" column to their
// text and then hands the model over. The tests query or allocate the grid, or edit the shared
// model, and read the outcome back through the items' text and boxes. The fixture keeps its own
// reference to the model until TearDown.
class ZunauiGridViewTest : public ZunauiFixture {
 protected:
  void TearDown() override {
    g_clear_object(&model);
    ZunauiFixture::TearDown();
  }
  // A model of `n` rows: "name" (text "item K") and "size" (an integer 10 K).
  void make_model(guint n) {
    model = clutter_list_model_new(2, G_TYPE_STRING, "name", G_TYPE_INT, "size");
    for (guint k = 0; k < n; k++) {
      std::string name = "item " + std::to_string(k);
      // The column/value pairs travel as varargs, so each value must have the type its column was
      // declared with, and -1 closes the list.
      clutter_model_append(model, 0, name.c_str(), 1, static_cast<gint>(10 * k), -1);
    }
  }
  ClutterActor *grid_of(guint n, ZunauiItemDistribution distribution) {
    make_model(n);
    ClutterActor *grid = zunaui_grid_view_new(CLUTTER_TYPE_TEXT, distribution);
    // The sizes must be written as floating-point literals: g_object_set reads a float property
    // from the varargs as a double, and a plain 100 would be misread.
    g_object_set(grid, "item-width", 100.0f, "item-height", 50.0f, nullptr);
    zunaui_grid_view_add_attribute(ZUNAUI_GRID_VIEW(grid), "name", "text", nullptr);
    zunaui_grid_view_set_model(ZUNAUI_GRID_VIEW(grid), model);
    add(grid);
    return grid;
  }
  static std::string text_of(ClutterActor *grid, guint row) {
    ClutterActor *item = zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), row);
    // A row without an item gives "(none)", so a failed comparison prints readable text and no
    // std::string is built from a null pointer.
    return item ? clutter_text_get_text(CLUTTER_TEXT(item)) : "(none)";
  }
  ClutterModel *model = nullptr;
};

TEST_F(ZunauiGridViewTest, DistributionNoneIsSquare) {
  ClutterActor *grid = grid_of(5, ZUNAUI_ITEM_DISTRIBUTION_NONE);
  auto *g = ZUNAUI_GRID_VIEW(grid);
  // With no limit (-1) five items take three columns, the square root of 5 rounded up, and then
  // two rows. At 100 x 50 an item that makes the natural size 300 x 100.
  EXPECT_EQ(zunaui_grid_view_get_n_cols(g, -1), 3u);
  EXPECT_EQ(zunaui_grid_view_get_n_rows(g, -1), 2u);
  gfloat w, h;
  clutter_actor_get_preferred_size(grid, nullptr, nullptr, &w, &h);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 100);
  // An empty grid has no cells.
  zunaui_grid_view_set_model(g, nullptr);
  EXPECT_EQ(zunaui_grid_view_get_n_cols(g, -1), 0u);
  EXPECT_EQ(zunaui_grid_view_get_n_rows(g, -1), 0u);
}

TEST_F(ZunauiGridViewTest, HorizontalStretchesCells) {
  ClutterActor *grid = grid_of(5, ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL);
  auto *g = ZUNAUI_GRID_VIEW(grid);
  EXPECT_EQ(clutter_actor_get_request_mode(grid), CLUTTER_REQUEST_HEIGHT_FOR_WIDTH);
  // Rows for a width: all in one row when they fit, one per item when none fits.
  const struct {
    gfloat width;
    guint rows;
  } table[] = {{250, 3}, {500, 1}, {1000, 1}, {99, 5}, {0, 5}, {-5, 5}, {400, 2}};
  // A width of 250 holds two items of 100, so five items need three rows; 400 holds four, which
  // leaves one item for a second row. At 99, 0 and -5 not even one fits, and the grid falls back
  // to a single column.
  for (const auto &row : table)
    EXPECT_EQ(zunaui_grid_view_get_n_rows(g, row.width), row.rows) << row.width;
  guint cols, rows;
  gfloat cw, ch, x0, y0;
  zunaui_grid_view_get_best_distribution(g, 250, 150, &cols, &rows, &cw, &ch, &x0, &y0);
  EXPECT_EQ(cols, 2u);
  EXPECT_EQ(rows, 3u);
  // Two columns share the width of 250, so each cell grows from 100 to 125; three rows fill 150
  // exactly and stay at 50.
  EXPECT_EQ(cw, 125);
  EXPECT_EQ(ch, 50);
  EXPECT_EQ(x0, 0);
  allocate(grid, 0, 0, 250, 150);
  // Item 3 sits in the second row's second cell, centred at its natural size.
  ClutterActor *item = zunaui_grid_view_get_item(g, 3);
  ClutterActorBox b = box_of(item);
  // Index 3 with two columns is row 1, column 1. Its cell starts at (125, 50) and measures 125 x
  // 50, which puts the centre at (187.5, 75).
  EXPECT_NEAR((b.x1 + b.x2) / 2, 125 + 62.5, 0.5);
  EXPECT_NEAR((b.y1 + b.y2) / 2, 50 + 25, 0.5);
}

TEST_F(ZunauiGridViewTest, VerticalMirrors) {
  ClutterActor *grid = grid_of(5, ZUNAUI_ITEM_DISTRIBUTION_VERTICAL);
  auto *g = ZUNAUI_GRID_VIEW(grid);
  EXPECT_EQ(clutter_actor_get_request_mode(grid), CLUTTER_REQUEST_WIDTH_FOR_HEIGHT);
  EXPECT_EQ(zunaui_grid_view_get_n_rows(g, 120), 5u);
  // Read as a height, 120 holds two rows of 50, so five items need three columns. The five rows
  // above match 120 read as a width, with room for one column.
  EXPECT_EQ(zunaui_grid_view_get_n_cols(g, 120), 3u);
  guint cols, rows;
  gfloat cw, ch;
  zunaui_grid_view_get_best_distribution(g, 300, 120, &cols, &rows, &cw, &ch, nullptr, nullptr);
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(cols, 3u);
  // Here the height is what stretches: two rows share 120 and become 60 each, while three columns
  // fill 300 at their own 100.
  EXPECT_EQ(ch, 60);
  EXPECT_EQ(cw, 100);
}

TEST_F(ZunauiGridViewTest, ModelChangesFollowRows) {
  ClutterActor *grid = grid_of(4, ZUNAUI_ITEM_DISTRIBUTION_NONE);
  int created = 0;
  // Connected after grid_of, so the four items made for the initial rows are not counted.
  g_signal_connect(grid, "item-created", G_CALLBACK(+[](ClutterActor *, ClutterActor *, gpointer d) {
                     (*static_cast<int *>(d))++;
                   }),
                   &created);
  clutter_model_insert(model, 2, 0, "middle", 1, 5, -1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(text_of(grid, 1), "item 1");
  EXPECT_EQ(text_of(grid, 2), "middle");
  EXPECT_EQ(text_of(grid, 3), "item 2");
  clutter_model_remove(model, 0);
  EXPECT_EQ(text_of(grid, 0), "item 1");
  EXPECT_EQ(zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), 4), nullptr);
  ClutterModelIter *iter = clutter_model_get_iter_at_row(model, 0);
  clutter_model_iter_set(iter, 0, "renamed", -1);
  g_object_unref(iter);
  EXPECT_EQ(text_of(grid, 0), "renamed");
  // A sort rebuilds every item in the new order.
  ClutterActor *before = zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), 0);
  // The extra reference keeps the old item's memory in use. Without it a new item could be given
  // the same address, and the pointer comparison below would fail by chance.
  g_object_ref(before);
  created = 0;
  clutter_model_set_sort(
      model, 0,
      [](ClutterModel *, const GValue *a, const GValue *b, gpointer) {
        // The negated comparison sorts descending, so "renamed" and "middle" come ahead of the
        // "item" rows.
        return -g_strcmp0(g_value_get_string(a), g_value_get_string(b));
      },
      nullptr, nullptr);
  EXPECT_EQ(created, 4);
  EXPECT_NE(zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), 0), before);
  EXPECT_EQ(text_of(grid, 0), "renamed");
  EXPECT_EQ(text_of(grid, 1), "middle");
  g_object_unref(before);
}

TEST_F(ZunauiGridViewTest, BindingsByNameTransformAndMissingColumns) {
  ClutterActor *grid = grid_of(3, ZUNAUI_ITEM_DISTRIBUTION_NONE);
  auto *g = ZUNAUI_GRID_VIEW(grid);
  zunaui_grid_view_add_attribute(g, "nothing", "text", nullptr);  // skipped
  zunaui_grid_view_add_attribute(g, "size", "x", [](const GValue *from, GValue *to) {
    // The transform gets its target uninitialised and has to give it a type before storing a
    // value. For row 2 the size is 20, which arrives at "x" as 20.5.
    g_value_init(to, G_TYPE_FLOAT);
    g_value_set_float(to, static_cast<gfloat>(g_value_get_int(from)) + 0.5f);
  });
  EXPECT_EQ(text_of(grid, 2), "item 2");
  ClutterActor *item = zunaui_grid_view_get_item(g, 2);
  gfloat x = 0;
  g_object_get(item, "x", &x, nullptr);
  EXPECT_EQ(x, 20.5f);
  // A model of another type is refused and the old one kept.
  g_test_expect_message("GLib-GObject", G_LOG_LEVEL_WARNING, "*invalid*");
  // The manager is a GObject but no ClutterModel, so GObject's own property check rejects it with
  // the warning announced above.
  g_object_set(grid, "model", G_OBJECT(manager), nullptr);
  g_test_assert_expected_messages();
  ClutterModel *now = nullptr;
  g_object_get(grid, "model", &now, nullptr);
  EXPECT_EQ(now, model);
  g_object_unref(now);
}

TEST_F(ZunauiGridViewTest, AdjustmentsTakeTheContentExtent) {
  ClutterActor *grid = grid_of(9, ZUNAUI_ITEM_DISTRIBUTION_HORIZONTAL);
  ZunauiAdjustment *v = nullptr;
  g_object_get(grid, "vadjustment", &v, nullptr);
  ASSERT_NE(v, nullptr);
  allocate(grid, 0, 0, 200, 120);
  gdouble value, lower, upper, small, big, page;
  zunaui_adjustment_get_values(v, &value, &lower, &upper, &small, &big, &page);
  EXPECT_EQ(lower, 0);
  // A width of 200 holds two items, so nine need five rows of 50, or 250 in all. With a page of
  // 120 the largest value is 250 - 120 = 130, which is where the request for 1000 ends up below.
  EXPECT_EQ(upper, 5 * 50);  // two per row: five rows
  EXPECT_EQ(page, 120);
  EXPECT_NEAR(small, 20, 1e-4);
  EXPECT_TRUE(clutter_actor_has_clip(grid));
  zunaui_adjustment_set_value(v, 1000);  // kept within range
  EXPECT_EQ(zunaui_adjustment_get_value(v), 130);
  gfloat cx, cy, cw, ch;
  clutter_actor_get_clip(grid, &cx, &cy, &cw, &ch);
  // Scrolling shows as a moved clip: its top follows the adjustment's value while its height stays
  // one page.
  EXPECT_EQ(cy, 130);
  EXPECT_EQ(ch, 120);
  g_object_unref(v);
}

}  // namespace
