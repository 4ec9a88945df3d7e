// The list view: column widths (fixed, flexible, empty slots), the header row and rows marked as
// headers, row keys, whole-pixel spacing, rows and items following the model through adds,
// removals, changes and sorts, a column added while a model is attached, scrolling by clip and
// translation, and the default factory's texts for every cell type it accepts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zunaui-list-item-factory-default.h"
#include "zunaui-list-view.h"
#include "zunaui_test_fixture.h"

namespace {

using Cells = std::vector<std::vector<std::string>>;

// Counts the criticals and warnings logged while it lives.
class LogCounter {
 public:
  LogCounter() {
    old_ = g_log_set_default_handler(
        +[](const gchar *, GLogLevelFlags level, const gchar *, gpointer data) {
          if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
            ++*static_cast<int *>(data);
        },
        &count_);
  }
  ~LogCounter() { g_log_set_default_handler(old_, nullptr); }
  int count() const { return count_; }

 private:
  GLogFunc old_;
  int count_ = 0;
};

ClutterActor *skip_marked(ZunauiListItemFactory *factory, const GValue *value) {
  if (g_strcmp0(g_value_get_string(value), "skip") == 0)
    return nullptr;
  return zunaui_list_item_factory_default_create_string_text(factory, value);
}

class ZunauiListViewTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    factory = zunaui_list_item_factory_default_new();
    g_object_set(factory, "resource-manager", manager, nullptr);
    view = new_view();
  }
  void TearDown() override {
    ZunauiFixture::TearDown();
    g_clear_object(&model);
    g_object_unref(factory);
  }
  ClutterActor *new_view() {
    ClutterActor *v = add(zunaui_list_view_new());
    zunaui_list_view_set_factory(ZUNAUI_LIST_VIEW(v), factory);
    return v;
  }
  ZunauiListView *list() { return ZUNAUI_LIST_VIEW(view); }

  // A model of string columns "c0", "c1", ... holding `rows`.
  ClutterModel *strings(guint columns, const Cells &rows) {
    std::vector<GType> types(columns, G_TYPE_STRING);
    std::vector<std::string> names;
    std::vector<const gchar *> name_ptrs;
    for (guint i = 0; i < columns; i++)
      names.push_back("c" + std::to_string(i));
    for (const std::string &n : names)
      name_ptrs.push_back(n.c_str());
    g_clear_object(&model);
    model = clutter_list_model_newv(columns, types.data(), name_ptrs.data());
    for (const auto &row : rows)
      insert(static_cast<gint>(clutter_model_get_n_rows(model)), row);
    return model;
  }
  void insert(gint at, const std::vector<std::string> &row) {
    std::vector<guint> columns;
    std::vector<GValue> values(row.size(), G_VALUE_INIT);
    for (guint i = 0; i < row.size(); i++) {
      columns.push_back(i);
      g_value_init(&values[i], G_TYPE_STRING);
      g_value_set_string(&values[i], row[i].c_str());
    }
    clutter_model_insertv(model, static_cast<guint>(at), static_cast<guint>(row.size()),
                          columns.data(), values.data());
    for (GValue &v : values)
      g_value_unset(&v);
  }
  void set_model(ClutterModel *m) { g_object_set(view, "model", m, nullptr); }

  static std::string text(ClutterActor *item) { return clutter_text_get_text(CLUTTER_TEXT(item)); }
  // The view's item showing `shown`.
  ClutterActor *showing(const std::string &shown) {
    for (ClutterActor *c = clutter_actor_get_first_child(view); c;
         c = clutter_actor_get_next_sibling(c))
      if (CLUTTER_IS_TEXT(c) && text(c) == shown)
        return c;
    ADD_FAILURE() << "no item shows " << shown;
    return nullptr;
  }
  static gfloat natural_width(ClutterActor *item) {
    gfloat w = 0;
    clutter_actor_get_preferred_width(item, -1, nullptr, &w);
    return w;
  }
  static gfloat natural_height(ClutterActor *item) {
    gfloat h = 0;
    clutter_actor_get_preferred_height(item, -1, nullptr, &h);
    return h;
  }
  gfloat preferred_width() {
    gfloat w = 0;
    clutter_actor_get_preferred_width(view, -1, nullptr, &w);
    return w;
  }
  gfloat preferred_height() {
    gfloat h = 0;
    clutter_actor_get_preferred_height(view, -1, nullptr, &h);
    return h;
  }
  // Allocates the view its natural size (without fixing its size).
  void layout() {
    ClutterActorBox box = {0, 0, preferred_width(), preferred_height()};
    clutter_actor_allocate(view, &box, CLUTTER_ALLOCATION_NONE);
  }
  // The texts of the items in reading order (by row, then column).
  std::vector<std::string> reading_order() {
    layout();
    std::vector<ClutterActor *> items;
    for (ClutterActor *c = clutter_actor_get_first_child(view); c;
         c = clutter_actor_get_next_sibling(c))
      items.push_back(c);
    std::sort(items.begin(), items.end(), [](ClutterActor *a, ClutterActor *b) {
      ClutterActorBox p = box_of(a), q = box_of(b);
      return p.y1 != q.y1 ? p.y1 < q.y1 : p.x1 < q.x1;
    });
    std::vector<std::string> texts;
    for (ClutterActor *item : items)
      texts.push_back(text(item));
    return texts;
  }

  ZunauiListItemFactory *factory = nullptr;
  ClutterActor *view = nullptr;
  ClutterModel *model = nullptr;
};

TEST_F(ZunauiListViewTest, FixedAndFlexibleColumnWidths) {
  const Cells cells = {{"short", "a much longer cell"}, {"middling text", "x"}};
  struct Case {
    gfloat w0, w1;
  } cases[] = {{50, 80}, {0, 0}, {60, 0}, {0, 45}};
  for (const Case &c : cases) {
    view = new_view();
    zunaui_list_view_add_column(list(), nullptr, 0, c.w0, 0, nullptr, nullptr);
    zunaui_list_view_add_column(list(), nullptr, 1, c.w1, 0, nullptr, nullptr);
    set_model(strings(2, cells));
    // Every flexible column is as wide as the widest item of any flexible column.
    gfloat widest = 0;
    for (const auto &row : cells)
      for (int i : {0, 1})
        if ((i == 0 ? c.w0 : c.w1) <= 0)
          widest = std::max(widest, natural_width(showing(row[i])));
    const gfloat w0 = c.w0 > 0 ? c.w0 : widest, w1 = c.w1 > 0 ? c.w1 : widest;
    EXPECT_FLOAT_EQ(preferred_width(), w0 + w1) << c.w0 << " " << c.w1;
    layout();
    for (const auto &row : cells) {
      ClutterActorBox first = box_of(showing(row[0])), second = box_of(showing(row[1]));
      EXPECT_FLOAT_EQ(first.x1, 0);
      EXPECT_FLOAT_EQ(first.x2, w0);
      EXPECT_FLOAT_EQ(second.x1, std::floor(w0)) << c.w0 << " " << c.w1;
      EXPECT_FLOAT_EQ(second.x2, std::floor(w0) + w1);
    }
  }
}

TEST_F(ZunauiListViewTest, AnEmptySlotKeepsItsColumnsWidth) {
  for (gfloat w0 : {70.0f, 0.0f}) {
    view = new_view();
    zunaui_list_view_add_column(list(), nullptr, 0, w0, 0, skip_marked, nullptr);
    zunaui_list_view_add_column(list(), nullptr, 1, 90, 0, nullptr, nullptr);
    set_model(strings(2, {{"skip", "b0"}, {"a wide first cell", "b1"}}));
    EXPECT_EQ(clutter_actor_get_n_children(view), 3);
    layout();
    const gfloat want = w0 > 0 ? w0 : natural_width(showing("a wide first cell"));
    EXPECT_FLOAT_EQ(box_of(showing("b0")).x1, std::floor(want)) << w0;
    EXPECT_FLOAT_EQ(box_of(showing("b1")).x1, std::floor(want)) << w0;
    // The row without its first item is as tall as its other item.
    EXPECT_FLOAT_EQ(box_of(showing("b1")).y1, natural_height(showing("b0")));
  }
}

TEST_F(ZunauiListViewTest, HeaderRowAndRowsMarkedAsHeaders) {
  g_object_set(view, "spacing", 4.0f, "show-header", TRUE, nullptr);
  zunaui_list_view_add_row_property(list(), "c2", "header", [](const GValue *from, GValue *to) {
    g_value_init(to, G_TYPE_BOOLEAN);
    g_value_set_boolean(to, g_strcmp0(g_value_get_string(from), "yes") == 0);
  });
  zunaui_list_view_add_column(list(), nullptr, 0, 120, g_quark_from_string("transmit"), nullptr,
                              nullptr);
  zunaui_list_view_add_column(list(), nullptr, 1, 0, g_quark_from_string("receive"), nullptr,
                              nullptr);
  set_model(strings(3, {{"Audio", "64 kbps", "yes"}, {"Codec", "G.722", "no"}}));
  gboolean shown = FALSE;
  g_object_get(view, "show-header", &shown, nullptr);
  EXPECT_TRUE(shown);
  layout();
  // The titles from resource strings, in the header font, on top.
  ClutterActor *transmit = showing("Transmit"), *receive = showing("Receive");
  EXPECT_STREQ(clutter_text_get_font_name(CLUTTER_TEXT(transmit)), "Tahoma 12");
  EXPECT_FLOAT_EQ(box_of(transmit).y1, 0);
  EXPECT_FLOAT_EQ(box_of(receive).x1, 120);
  const gfloat header_height = std::max(natural_height(transmit), natural_height(receive));
  EXPECT_FLOAT_EQ(box_of(showing("Audio")).y1, std::floor(header_height + 4));
  // A row marked as a header shows its own cells as header items.
  EXPECT_STREQ(clutter_text_get_font_name(CLUTTER_TEXT(showing("Audio"))), "Tahoma 12");
  EXPECT_STREQ(clutter_text_get_font_name(CLUTTER_TEXT(showing("64 kbps"))), "Tahoma 12");
  EXPECT_STREQ(clutter_text_get_font_name(CLUTTER_TEXT(showing("Codec"))), "Tahoma 10");
  EXPECT_EQ(clutter_actor_get_n_children(view), 6);

  g_object_set(view, "show-header", FALSE, nullptr);
  EXPECT_EQ(clutter_actor_get_n_children(view), 4);
  layout();
  EXPECT_FLOAT_EQ(box_of(showing("Audio")).y1, 0);

  // Without columns the header is an empty row that still adds the spacing.
  ClutterActor *bare = new_view();
  g_object_set(bare, "spacing", 6.0f, "show-header", TRUE, nullptr);
  gfloat h = -1;
  clutter_actor_get_preferred_height(bare, -1, nullptr, &h);
  EXPECT_FLOAT_EQ(h, 6);
}

TEST_F(ZunauiListViewTest, SpacingIsWholePixels) {
  g_object_set(view, "spacing", 2.7f, nullptr);
  gfloat spacing = 0;
  g_object_get(view, "spacing", &spacing, nullptr);
  EXPECT_EQ(spacing, 2.0f);
  set_model(strings(1, {{"one"}, {"two"}}));
  const gfloat row = natural_height(showing("one"));
  EXPECT_FLOAT_EQ(preferred_height(), 2 * (row + 2));
  layout();
  EXPECT_FLOAT_EQ(box_of(showing("two")).y1, std::floor(row + 2));
}

TEST_F(ZunauiListViewTest, RowKeysPadAndTheirTypesMatter) {
  // Column 1 pads above, column 2 below; an integer under "padding-top" counts as absent.
  GType types[] = {G_TYPE_STRING, G_TYPE_FLOAT, G_TYPE_FLOAT, G_TYPE_INT};
  const gchar *names[] = {"name", "above", "below", "wrong"};
  model = clutter_list_model_newv(4, types, names);
  clutter_model_append(model, 0, "first", 1, 10.5f, 2, 3.0f, 3, 50, -1);
  clutter_model_append(model, 0, "second", 1, 0.0f, 2, 0.0f, 3, 50, -1);
  zunaui_list_view_add_column(list(), nullptr, 0, 0, 0, nullptr, nullptr);
  zunaui_list_view_add_row_property(list(), "above", "padding-top", nullptr);
  zunaui_list_view_add_row_property(list(), "below", "padding-bottom", nullptr);
  zunaui_list_view_add_row_property(list(), "missing", "underline", nullptr);
  set_model(model);
  const gfloat row = natural_height(showing("first"));
  EXPECT_FLOAT_EQ(preferred_height(), row + 10.5f + 3 + row);
  layout();
  EXPECT_FLOAT_EQ(box_of(showing("first")).y1, 10);  // floor(0 + 10.5)
  EXPECT_FLOAT_EQ(box_of(showing("second")).y1, std::floor(std::floor(10 + row) + 3));

  ClutterActor *other = new_view();
  zunaui_list_view_add_column(ZUNAUI_LIST_VIEW(other), nullptr, 0, 0, 0, nullptr, nullptr);
  zunaui_list_view_add_row_property(ZUNAUI_LIST_VIEW(other), "wrong", "padding-top", nullptr);
  g_object_set(other, "model", model, nullptr);
  gfloat h = 0;
  clutter_actor_get_preferred_height(other, -1, nullptr, &h);
  EXPECT_FLOAT_EQ(h, 2 * row);
}

TEST_F(ZunauiListViewTest, RowsAndItemsFollowTheModel) {
  zunaui_list_view_add_column(list(), nullptr, 0, 0, 0, nullptr, nullptr);
  zunaui_list_view_add_column(list(), nullptr, 1, 0, 0, nullptr, nullptr);
  set_model(strings(2, {{"a", "1"}, {"b", "2"}}));
  using Texts = std::vector<std::string>;
  EXPECT_EQ(reading_order(), (Texts{"a", "1", "b", "2"}));
  insert(1, {"c", "3"});
  insert(0, {"d", "4"});
  insert(4, {"e", "5"});
  EXPECT_EQ(reading_order(), (Texts{"d", "4", "a", "1", "c", "3", "b", "2", "e", "5"}));
  clutter_model_remove(model, 2);
  clutter_model_remove(model, 0);
  EXPECT_EQ(reading_order(), (Texts{"a", "1", "b", "2", "e", "5"}));

  // A changed row keeps its items and shows the new cells.
  ClutterActor *before = showing("b");
  ClutterModelIter *iter = clutter_model_get_iter_at_row(model, 1);
  clutter_model_iter_set(iter, 0, "B", -1);
  g_object_unref(iter);
  EXPECT_EQ(showing("B"), before);

  // A sort makes every item again.
  clutter_model_set_sort(
      model, 0,
      [](ClutterModel *, const GValue *a, const GValue *b, gpointer) {
        return -g_strcmp0(g_value_get_string(a), g_value_get_string(b));
      },
      nullptr, nullptr);
  EXPECT_EQ(reading_order(), (Texts{"e", "5", "a", "1", "B", "2"}));
  EXPECT_EQ(clutter_actor_get_n_children(view), 6);
  // So does a filter; rows it hides have no items.
  clutter_model_set_filter(
      model,
      [](ClutterModel *, ClutterModelIter *iter, gpointer) -> gboolean {
        gchar *first = nullptr;
        clutter_model_iter_get(iter, 0, &first, -1);
        gboolean shown = g_strcmp0(first, "a") != 0;
        g_free(first);
        return shown;
      },
      nullptr, nullptr);
  EXPECT_EQ(reading_order(), (Texts{"e", "5", "B", "2"}));
  clutter_model_set_filter(model, nullptr, nullptr, nullptr);

  while (clutter_model_get_n_rows(model) > 0)
    clutter_model_remove(model, clutter_model_get_n_rows(model) - 1);
  EXPECT_EQ(clutter_actor_get_n_children(view), 0);
  EXPECT_FLOAT_EQ(preferred_height(), 0);

  // A new model replaces every row.
  set_model(strings(2, {{"x", "9"}}));
  EXPECT_EQ(reading_order(), (Texts{"x", "9"}));
  set_model(nullptr);
  EXPECT_EQ(clutter_actor_get_n_children(view), 0);
}

TEST_F(ZunauiListViewTest, AColumnAddedToAnAttachedModelGrowsEveryRow) {
  zunaui_list_view_add_column(list(), nullptr, 0, 40, 0, nullptr, nullptr);
  zunaui_list_view_add_column(list(), nullptr, 1, 0, 0, nullptr, nullptr);
  set_model(strings(3, {{"a", "1", "x"}, {"b", "2", "y"}}));
  LogCounter logs;
  zunaui_list_view_add_column(list(), nullptr, 2, 30, 0, nullptr, nullptr);
  EXPECT_EQ(clutter_actor_get_n_children(view), 6);
  const gfloat flexible = std::max(natural_width(showing("1")), natural_width(showing("2")));
  EXPECT_FLOAT_EQ(preferred_width(), 40 + flexible + 30);
  layout();
  EXPECT_FLOAT_EQ(box_of(showing("y")).x1, std::floor(40 + flexible));
  // Rows added later have every slot too.
  insert(2, {"c", "3", "z"});
  EXPECT_EQ(reading_order(),
            (std::vector<std::string>{"a", "1", "x", "b", "2", "y", "c", "3", "z"}));
  EXPECT_EQ(logs.count(), 0);
}

TEST_F(ZunauiListViewTest, ScrollsByClipAndTranslation) {
  set_model(strings(1, {{"one"}, {"two"}, {"three"}, {"four"}}));
  layout();
  EXPECT_FALSE(clutter_actor_has_clip(view));

  ZunauiAdjustment *h = nullptr, *v = nullptr;
  zunaui_scrollable_get_adjustments(ZUNAUI_SCROLLABLE(view), &h, &v);
  ASSERT_TRUE(h && v);
  ZunauiAdjustment *again = nullptr;
  g_object_get(view, "vadjustment", &again, nullptr);
  EXPECT_EQ(again, v);
  g_object_unref(again);

  const gfloat width = preferred_width(), content = preferred_height(), window = content / 2;
  allocate(view, 0, 0, width, window);
  gdouble upper = 0, page = 0;
  zunaui_adjustment_get_values(v, nullptr, nullptr, &upper, nullptr, nullptr, &page);
  EXPECT_DOUBLE_EQ(upper, content);
  EXPECT_DOUBLE_EQ(page, window);
  gfloat cx, cy, cw, ch;
  ASSERT_TRUE(clutter_actor_has_clip(view));
  clutter_actor_get_clip(view, &cx, &cy, &cw, &ch);
  EXPECT_FLOAT_EQ(cy, 0);
  EXPECT_FLOAT_EQ(ch, window);

  // Scrolled by 10.7: the window moves with the content, which is drawn 10 pixels higher.
  zunaui_adjustment_set_value(v, 10.7);
  clutter_actor_get_clip(view, &cx, &cy, &cw, &ch);
  EXPECT_FLOAT_EQ(cy, 10.7f);
  EXPECT_FLOAT_EQ(cw, width);
  ClutterVertex point = {0, 10, 0}, on_stage;
  clutter_actor_apply_transform_to_point(view, &point, &on_stage);
  EXPECT_FLOAT_EQ(on_stage.y, 0);

  // A value past the content is pulled back to its end.
  zunaui_adjustment_set_value(v, 1e6);
  EXPECT_DOUBLE_EQ(zunaui_adjustment_get_value(v), content - window);

  g_object_set(view, "vadjustment", nullptr, "hadjustment", nullptr, nullptr);
  allocate(view, 0, 0, width, window);
  EXPECT_FALSE(clutter_actor_has_clip(view));
}

TEST_F(ZunauiListViewTest, RefusedModels) {
  GObject *not_a_model = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "*assertion `model == NULL || CLUTTER_IS_MODEL (model)' failed");
  zunaui_data_view_ui_set_data_model(ZUNAUI_DATA_VIEW_UI(view),
                                     reinterpret_cast<ClutterModel *>(not_a_model));
  g_test_assert_expected_messages();
  g_object_unref(not_a_model);

  ClutterActor *bare = add(zunaui_list_view_new());
  g_test_expect_message(
      nullptr, G_LOG_LEVEL_CRITICAL,
      "*assertion `model == NULL || priv->factory != NULL || priv->columns != NULL' failed");
  g_object_set(bare, "model", strings(1, {{"a"}}), nullptr);
  g_test_assert_expected_messages();
  ClutterModel *shown = nullptr;
  g_object_get(bare, "model", &shown, nullptr);
  EXPECT_EQ(shown, nullptr);
}

TEST_F(ZunauiListViewTest, WithoutAFactoryTheColumnPropertyTakesTheCell) {
  ClutterActor *plain = add(zunaui_list_view_new());
  zunaui_list_view_add_column(ZUNAUI_LIST_VIEW(plain), "text", 0, 0, 0, nullptr, nullptr);
  g_object_set(plain, "model", strings(1, {{"hello"}}), nullptr);
  ASSERT_EQ(clutter_actor_get_n_children(plain), 1);
  ClutterActor *item = clutter_actor_get_first_child(plain);
  EXPECT_EQ(text(item), "hello");
  ClutterModelIter *iter = clutter_model_get_first_iter(model);
  clutter_model_iter_set(iter, 0, "again", -1);
  g_object_unref(iter);
  EXPECT_EQ(clutter_actor_get_first_child(plain), item);
  EXPECT_EQ(text(item), "again");
}

TEST_F(ZunauiListViewTest, DefaultFactoryTextsForEveryCellType) {
  GType types[] = {G_TYPE_INT, G_TYPE_UINT, ZUNAUI_TYPE_ALIGNMENT, G_TYPE_FLOAT, G_TYPE_STRING};
  const gchar *names[] = {"int", "uint", "enum", "float", "string"};
  model = clutter_list_model_newv(5, types, names);
  clutter_model_append(model, 0, -3, 1, 7u, 2, ZUNAUI_ALIGNMENT_CENTER, 3, 1.5f, 4, "text", -1);
  const ClutterColor red = {200, 0, 0, 255};
  g_object_set(factory, "item-text-color", &red, nullptr);
  set_model(model);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(reading_order(), (Texts{"-3", "7", "center", "1.500000", "text"}));
  ClutterActor *item = showing("center");
  EXPECT_STREQ(clutter_text_get_font_name(CLUTTER_TEXT(item)), "Tahoma 10");
  ClutterColor color;
  clutter_text_get_color(CLUTTER_TEXT(item), &color);
  EXPECT_TRUE(clutter_color_equal(&color, &red));

  ClutterModelIter *iter = clutter_model_get_first_iter(model);
  clutter_model_iter_set(iter, 0, 12, 1, 4000000000u, 2, ZUNAUI_ALIGNMENT_FAR, 3, -0.25f, 4,
                         nullptr, -1);
  g_object_unref(iter);
  EXPECT_EQ(reading_order(), (Texts{"12", "4000000000", "far", "-0.250000", ""}));

  // Header items: a resource title, a cell's own text, and without a resource manager an empty
  // item and a critical rather than a crash.
  GValue title = G_VALUE_INIT;
  g_value_init(&title, G_TYPE_UINT);
  g_value_set_uint(&title, g_quark_from_string("receive"));
  GValue cell = G_VALUE_INIT;
  g_value_init(&cell, G_TYPE_STRING);
  g_value_set_static_string(&cell, "Video");
  for (auto [value, want] : {std::pair{&title, "Receive"}, std::pair{&cell, "Video"}}) {
    ClutterActor *header =
        g_object_ref_sink(zunaui_list_item_factory_create_header_item(factory, value));
    EXPECT_EQ(text(header), want);
    EXPECT_STREQ(clutter_text_get_font_name(CLUTTER_TEXT(header)), "Tahoma 12");
    g_object_unref(header);
  }
  ZunauiListItemFactory *bare = zunaui_list_item_factory_default_new();
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*resource-manager*");
  ClutterActor *header =
      g_object_ref_sink(zunaui_list_item_factory_create_header_item(bare, &title));
  g_test_assert_expected_messages();
  EXPECT_EQ(text(header), "");
  g_object_unref(header);
  g_object_unref(bare);
  g_value_unset(&title);
  g_value_unset(&cell);
}

}  // namespace
