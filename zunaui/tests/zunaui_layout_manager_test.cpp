// Layouts: which elements they keep and in what order, the appearance they give each origin,
// and the fitted and inset placement arithmetic.

#include <gtest/gtest.h>

#include <vector>

#include "zunaui-layout-manager.h"
#include "zunaui-threads.h"
#include "zunaui.h"

// Stands in for the video element: its origin, a texture of the frame size and the
// appearance properties a layout sets.
#define TEST_TYPE_ELEMENT (test_element_get_type())
G_DECLARE_FINAL_TYPE(TestElement, test_element, TEST, ELEMENT, ClutterActor)
struct _TestElement {
  ClutterActor parent_instance;
  guint origin;
  ClutterActor *texture;
  gboolean drop_shadow, reflection, feed_infobar, draggable;
  gfloat border_size;
};
G_DEFINE_TYPE(TestElement, test_element, CLUTTER_TYPE_ACTOR)
enum { P_0, P_ORIGIN, P_TEXTURE, P_SHADOW, P_BORDER, P_REFLECTION, P_INFOBAR, P_DRAGGABLE };
static void test_element_set(GObject *o, guint id, const GValue *v, GParamSpec *) {
  TestElement *e = TEST_ELEMENT(o);
  switch (id) {
    case P_ORIGIN: e->origin = g_value_get_uint(v); break;
    case P_SHADOW: e->drop_shadow = g_value_get_boolean(v); break;
    case P_BORDER: e->border_size = g_value_get_float(v); break;
    case P_REFLECTION: e->reflection = g_value_get_boolean(v); break;
    case P_INFOBAR: e->feed_infobar = g_value_get_boolean(v); break;
    case P_DRAGGABLE: e->draggable = g_value_get_boolean(v); break;
  }
}
static void test_element_get(GObject *o, guint id, GValue *v, GParamSpec *) {
  TestElement *e = TEST_ELEMENT(o);
  if (id == P_ORIGIN)
    g_value_set_uint(v, e->origin);
  else if (id == P_TEXTURE)
    g_value_set_object(v, e->texture);
}
static void test_element_finalize(GObject *o) {
  g_object_unref(TEST_ELEMENT(o)->texture);
  G_OBJECT_CLASS(test_element_parent_class)->finalize(o);
}
static void test_element_class_init(TestElementClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_element_set;
  oc->get_property = test_element_get;
  oc->finalize = test_element_finalize;
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE);
  g_object_class_install_property(
      oc, P_ORIGIN,
      g_param_spec_uint("origin", "", "", 0, 3, 0,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));
  g_object_class_install_property(
      oc, P_TEXTURE,
      g_param_spec_object("texture", "", "", CLUTTER_TYPE_ACTOR, G_PARAM_READABLE));
  g_object_class_install_property(oc, P_SHADOW,
                                  g_param_spec_boolean("drop-shadow", "", "", FALSE, rw));
  g_object_class_install_property(oc, P_BORDER,
                                  g_param_spec_float("border-size", "", "", 0, 64, 0, rw));
  g_object_class_install_property(oc, P_REFLECTION,
                                  g_param_spec_boolean("reflection", "", "", FALSE, rw));
  g_object_class_install_property(oc, P_INFOBAR,
                                  g_param_spec_boolean("feed-infobar", "", "", FALSE, rw));
  g_object_class_install_property(oc, P_DRAGGABLE,
                                  g_param_spec_boolean("draggable", "", "", FALSE, rw));
}
static void test_element_init(TestElement *e) {
  e->texture = CLUTTER_ACTOR(g_object_ref_sink(clutter_actor_new()));
}
static ClutterActor *new_element(guint origin, float frame_w = 640, float frame_h = 360) {
  auto *e = TEST_ELEMENT(g_object_ref_sink(g_object_new(TEST_TYPE_ELEMENT, "origin", origin,
                                                        nullptr)));
  clutter_actor_set_size(e->texture, frame_w, frame_h);
  return CLUTTER_ACTOR(e);
}

// A layout refusing remote main video, with borders on local video, recording what it is
// asked; the sorted variant ranks origins by number.
#define TEST_TYPE_LAYOUT (test_layout_get_type())
G_DECLARE_DERIVABLE_TYPE(TestLayout, test_layout, TEST, LAYOUT, ZunauiLayoutManager)
struct _TestLayoutClass {
  ZunauiLayoutManagerClass parent_class;
};
typedef struct {
  std::vector<ZunauiChildInfo> *allocated;
  int teardowns;
  std::vector<gboolean> *attached;
} TestLayoutPrivate;
G_DEFINE_TYPE_WITH_PRIVATE(TestLayout, test_layout, ZUNAUI_TYPE_LAYOUT_MANAGER)
static TestLayoutPrivate *test_priv(ZunauiLayoutManager *l) {
  return static_cast<TestLayoutPrivate *>(test_layout_get_instance_private(TEST_LAYOUT(l)));
}
static gboolean test_setup(ZunauiLayoutManager *, ClutterActor *e) {
  return TEST_ELEMENT(e)->origin != ZUNAUI_VIDEO_ORIGIN_REMOTE_CAMERA;
}
static void test_teardown(ZunauiLayoutManager *l, ClutterActor *) { test_priv(l)->teardowns++; }
static void test_query(ZunauiLayoutManager *, ZunauiVideoOrigin origin, ZunauiChildAppearance *a) {
  a->border = origin <= ZUNAUI_VIDEO_ORIGIN_LOCAL_PRESENTATION;
  a->draggable = origin == ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA;
  a->drop_shadow = TRUE;
}
static void test_allocate_child(ZunauiLayoutManager *l, const ClutterActorBox *box,
                                ClutterAllocationFlags flags, const ZunauiChildInfo *info) {
  test_priv(l)->allocated->push_back(*info);
  zunaui_layout_manager_allocate_fitted(info, box, flags);
}
static void test_attached_changed(ZunauiLayoutManager *l, gboolean attached) {
  test_priv(l)->attached->push_back(attached);
}
static void test_layout_class_init(TestLayoutClass *klass) {
  auto *lc = ZUNAUI_LAYOUT_MANAGER_CLASS(klass);
  lc->setup_child_element = test_setup;
  lc->teardown_child_element = test_teardown;
  lc->query_video_origin = test_query;
  lc->allocate_child = test_allocate_child;
  lc->attached_changed = test_attached_changed;
}
static void test_layout_init(TestLayout *l) {
  test_priv(ZUNAUI_LAYOUT_MANAGER(l))->allocated = new std::vector<ZunauiChildInfo>;
  test_priv(ZUNAUI_LAYOUT_MANAGER(l))->attached = new std::vector<gboolean>;
}

#define TEST_TYPE_SORTED_LAYOUT (test_sorted_layout_get_type())
G_DECLARE_FINAL_TYPE(TestSortedLayout, test_sorted_layout, TEST, SORTED_LAYOUT, TestLayout)
struct _TestSortedLayout {
  TestLayout parent_instance;
};
G_DEFINE_TYPE(TestSortedLayout, test_sorted_layout, TEST_TYPE_LAYOUT)
static gint test_compare(ZunauiLayoutManager *, ZunauiVideoOrigin a, ZunauiVideoOrigin b) {
  return static_cast<gint>(a) - static_cast<gint>(b);
}
static void test_sorted_layout_class_init(TestSortedLayoutClass *klass) {
  ZUNAUI_LAYOUT_MANAGER_CLASS(klass)->compare_origins = test_compare;
}
static void test_sorted_layout_init(TestSortedLayout *) {}

namespace {

struct FitCase {
  guint w, h;
  ClutterActorBox box;
  ClutterActorBox want;
};

TEST(ZunauiLayoutBoxTest, Fitted) {
  const FitCase cases[] = {
      // Wide frame in a square: full width, y from floor(87.5) to floor(87 + 225).
      {640, 360, {0, 0, 400, 400}, {0, 87, 400, 312}},
      // Tall frame in a square: full height, centred across.
      {360, 640, {0, 0, 400, 400}, {87, 0, 312, 400}},
      // Same aspect: the whole box; an offset box keeps its offset.
      {640, 360, {0, 0, 640, 360}, {0, 0, 640, 360}},
      {640, 360, {100, 50, 740, 770}, {100, 230, 740, 590}},
      {4, 3, {10, 10, 410, 110}, {143, 10, 276, 110}},
  };
  for (const auto &c : cases) {
    ClutterActorBox got;
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.box.x1 << ","
                                    << c.box.y1 << " " << c.box.x2 << "," << c.box.y2);
    ASSERT_TRUE(zunaui_fitted_box(c.w, c.h, &c.box, &got));
    EXPECT_FLOAT_EQ(got.x1, c.want.x1);
    EXPECT_FLOAT_EQ(got.y1, c.want.y1);
    EXPECT_FLOAT_EQ(got.x2, c.want.x2);
    EXPECT_FLOAT_EQ(got.y2, c.want.y2);
  }
  // No frame yet: no aspect to keep, refused rather than dividing by zero.
  ClutterActorBox box = {0, 0, 400, 400}, got;
  EXPECT_FALSE(zunaui_fitted_box(0, 360, &box, &got));
  EXPECT_FALSE(zunaui_fitted_box(640, 0, &box, &got));
}

TEST(ZunauiLayoutBoxTest, Inset) {
  struct {
    guint w, h;
    float border, ax, ay;
    ClutterActorBox box, want;
  } cases[] = {
      {640, 360, 0, 0, 0, {0, 0, 800, 600}, {0, 0, 200, 112.5f}},
      {640, 360, 1, 0.5f, 0.25f, {0, 0, 800, 600}, {400, 150, 602, 264.5f}},
      {360, 640, 0, 1, 1, {0, 0, 400, 400}, {400, 400, 500, 577.77777f}},
  };
  for (const auto &c : cases) {
    ClutterActorBox got;
    ASSERT_TRUE(zunaui_inset_box(c.w, c.h, c.border, c.ax, c.ay, &c.box, &got));
    EXPECT_FLOAT_EQ(got.x1, c.want.x1);
    EXPECT_FLOAT_EQ(got.y1, c.want.y1);
    EXPECT_FLOAT_EQ(got.x2, c.want.x2);
    EXPECT_FLOAT_EQ(got.y2, c.want.y2);
  }
  ClutterActorBox box = {0, 0, 400, 400}, got;
  EXPECT_FALSE(zunaui_inset_box(0, 0, 0, 0, 0, &box, &got));
}

class ZunauiLayoutManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zunaui_threads_record_main_thread();
    ASSERT_EQ(zunaui_init(nullptr, nullptr), CLUTTER_INIT_SUCCESS);
  }
  void TearDown() override {
    for (ClutterActor *e : elements)
      g_object_unref(e);
  }
  ClutterActor *element(guint origin, float w = 640, float h = 360) {
    elements.push_back(new_element(origin, w, h));
    return elements.back();
  }
  static std::vector<guint> origins(ZunauiLayoutManager *layout) {
    std::vector<guint> out;
    for (GList *l = zunaui_layout_manager_get_elements(layout); l; l = l->next)
      out.push_back(TEST_ELEMENT(l->data)->origin);
    return out;
  }
  static void destroy(ZunauiLayoutManager *layout) {
    delete test_priv(layout)->allocated;
    delete test_priv(layout)->attached;
    g_object_unref(layout);
  }
  std::vector<ClutterActor *> elements;
};

TEST_F(ZunauiLayoutManagerTest, UnsortedNewestFirstAndRefusals) {
  auto *layout = ZUNAUI_LAYOUT_MANAGER(g_object_new(TEST_TYPE_LAYOUT, nullptr));
  zunaui_layout_manager_attach(layout);
  EXPECT_TRUE(zunaui_layout_manager_add_element(element(0), layout));
  EXPECT_FALSE(zunaui_layout_manager_add_element(element(2), layout));
  EXPECT_TRUE(zunaui_layout_manager_add_element(element(3), layout));
  EXPECT_TRUE(zunaui_layout_manager_add_element(element(1), layout));
  EXPECT_EQ(origins(layout), (std::vector<guint>{1, 3, 0}));
  // Not a video element: refused with a failed assertion logged.
  ClutterActor *plain = CLUTTER_ACTOR(g_object_ref_sink(clutter_actor_new()));
  EXPECT_FALSE(zunaui_layout_manager_add_element(plain, layout));
  g_object_unref(plain);
  EXPECT_EQ(zunaui_layout_get_preferred_toolbar_bottom_offset(layout), 40u);

  // Appearance from the origin.
  auto *local = TEST_ELEMENT(elements[0]);
  EXPECT_TRUE(local->drop_shadow);
  EXPECT_FLOAT_EQ(local->border_size, 1.0f);
  EXPECT_TRUE(local->draggable);
  EXPECT_FALSE(local->reflection);
  EXPECT_FLOAT_EQ(TEST_ELEMENT(elements[2])->border_size, 0.0f);
  EXPECT_FALSE(TEST_ELEMENT(elements[2])->draggable);

  zunaui_layout_manager_detach(layout);
  EXPECT_EQ(zunaui_layout_manager_get_elements(layout), nullptr);
  EXPECT_EQ(test_priv(layout)->teardowns, 3);
  EXPECT_EQ(*test_priv(layout)->attached, (std::vector<gboolean>{TRUE, FALSE}));
  destroy(layout);
}

TEST_F(ZunauiLayoutManagerTest, SortedByOriginNewestOfARankFirst) {
  auto *layout = ZUNAUI_LAYOUT_MANAGER(g_object_new(TEST_TYPE_SORTED_LAYOUT, nullptr));
  zunaui_layout_manager_attach(layout);
  for (guint origin : {3u, 0u, 1u, 3u, 0u})
    zunaui_layout_manager_add_element(element(origin), layout);
  EXPECT_EQ(origins(layout), (std::vector<guint>{0, 0, 1, 3, 3}));
  GList *list = zunaui_layout_manager_get_elements(layout);
  EXPECT_EQ(list->data, elements[4]);  // the later of the two local elements leads
  EXPECT_EQ(g_list_last(list)->data, elements[0]);
  zunaui_layout_manager_detach(layout);
  destroy(layout);
}

TEST_F(ZunauiLayoutManagerTest, DefaultAllocateFitsEveryElement) {
  auto *layout = ZUNAUI_LAYOUT_MANAGER(g_object_new(TEST_TYPE_SORTED_LAYOUT, nullptr));
  zunaui_layout_manager_attach(layout);
  ClutterActor *stage = clutter_stage_new();
  ClutterActor *wide = element(0, 640, 360), *empty = element(3, 0, 0);
  clutter_actor_add_child(stage, wide);
  clutter_actor_add_child(stage, empty);
  zunaui_layout_manager_add_element(wide, layout);
  zunaui_layout_manager_add_element(empty, layout);
  ClutterActorBox box = {0, 0, 400, 400};
  zunaui_layout_manager_allocate(layout, &box, CLUTTER_ALLOCATION_NONE);
  const auto &seen = *test_priv(layout)->allocated;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].element, wide);
  EXPECT_EQ(seen[0].origin, 0u);
  EXPECT_EQ(seen[0].width, 640u);
  EXPECT_EQ(seen[0].height, 360u);
  EXPECT_EQ(seen[1].origin, 3u);
  ClutterActorBox got;
  clutter_actor_get_allocation_box(wide, &got);
  EXPECT_FLOAT_EQ(got.y1, 87);
  EXPECT_FLOAT_EQ(got.y2, 312);
  // An element without a frame yet fills the box instead of getting NaN edges.
  clutter_actor_get_allocation_box(empty, &got);
  EXPECT_FLOAT_EQ(got.x2, 400);
  EXPECT_FLOAT_EQ(got.y2, 400);
  zunaui_layout_manager_detach(layout);
  clutter_actor_destroy(stage);
  destroy(layout);
}

}  // namespace
