// The adjustment's clamping order and signals, and the scroll bar: thumb boxes, arrows stepping
// once per left release, drags that stay finite without room, and every "scroll-start"
// answered by one "scroll-stop".

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zunaui-adjustment.h"
#include "zunaui-scrollable.h"
#include "zunaui-scrollbar.h"
#include "zunaui_test_fixture.h"

namespace {

struct Counts {
  int changed = 0, value = 0, start = 0, stop = 0;
};

void count_changed(gpointer, gpointer c) { static_cast<Counts *>(c)->changed++; }
void count_value(GObject *, GParamSpec *, gpointer c) { static_cast<Counts *>(c)->value++; }

void watch(ZunauiAdjustment *adjustment, Counts *counts) {
  g_signal_connect(adjustment, "changed", G_CALLBACK(count_changed), counts);
  g_signal_connect(adjustment, "notify::value", G_CALLBACK(count_value), counts);
}

TEST(ZunauiAdjustment, ValueIsClampedInTheDesignedOrder) {
  struct Case {
    gdouble lower, upper, page, set, want;
  } cases[] = {
      {0, 100, 10, 50, 50},   {0, 100, 10, 95, 90},  {0, 100, 10, -5, 0},
      {0, 100, 150, 50, 0},   {0, 100, 150, -5, 0},  // page larger than the range: lower
      {5, 5, 0, 7, 5},        {5, 5, 0, 3, 5},       {-10, 10, 0, 10, 10},
      {0, 100, 10, INFINITY, 90},
  };
  for (const Case &c : cases) {
    ZunauiAdjustment *a = zunaui_adjustment_new(c.lower, c.lower, c.upper, 1, 10, c.page);
    Counts counts;
    watch(a, &counts);
    zunaui_adjustment_set_value(a, c.set);
    EXPECT_EQ(zunaui_adjustment_get_value(a), c.want) << c.lower << " " << c.upper << " " << c.set;
    EXPECT_EQ(counts.changed, 0);
    EXPECT_EQ(counts.value, c.want != c.lower ? 1 : 0);
    // Never a NaN.
    zunaui_adjustment_set_value(a, NAN);
    EXPECT_EQ(zunaui_adjustment_get_value(a), c.want);
    g_object_unref(a);
  }
}

TEST(ZunauiAdjustment, BoundsEmitChangedAndPullTheValue) {
  ZunauiAdjustment *a = zunaui_adjustment_new(90, 0, 100, 1, 10, 10);
  Counts counts;
  watch(a, &counts);
  g_object_set(a, "upper", 50.0, nullptr);
  EXPECT_EQ(zunaui_adjustment_get_value(a), 40);
  EXPECT_EQ(counts.changed, 1);
  // The setter's notification and GObject's own are joined into one.
  EXPECT_EQ(counts.value, 1);
  // The page larger than the range leaves the value at upper - page.
  g_object_set(a, "page-size", 200.0, nullptr);
  EXPECT_EQ(zunaui_adjustment_get_value(a), 0);
  zunaui_adjustment_set_value(a, 20);
  EXPECT_EQ(zunaui_adjustment_get_value(a), 0);
  g_object_set(a, "page-size", 10.0, "lower", -100.0, nullptr);
  zunaui_adjustment_set_value(a, -80);
  g_object_set(a, "page-size", 200.0, nullptr);
  EXPECT_EQ(zunaui_adjustment_get_value(a), -100);

  counts = {};
  g_object_set(a, "lower", -100.0, "upper", 50.0, "page-size", 200.0, nullptr);
  EXPECT_EQ(counts.changed, 0);
  EXPECT_EQ(counts.value, 0);
  g_object_set(a, "small-step", 7.0, "big-step", 70.0, nullptr);
  EXPECT_EQ(counts.changed, 2);
  EXPECT_EQ(counts.value, 0);
  gdouble small = 0, big = 0;
  zunaui_adjustment_get_values(a, nullptr, nullptr, nullptr, &small, &big, nullptr);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(big, 70);
  g_object_unref(a);

  // Set first during construction, the value is pulled in only once all bounds are known.
  a = zunaui_adjustment_new(500, 0, 100, 1, 10, 10);
  EXPECT_EQ(zunaui_adjustment_get_value(a), 90);
  g_object_unref(a);
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "file *: line *: assertion `ZUNAUI_IS_ADJUSTMENT (self)' failed");
  zunaui_adjustment_set_value(nullptr, 1);
  g_test_assert_expected_messages();
}

class ZunauiScrollbarTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    adjustment = zunaui_adjustment_new(0, 0, 100, 5, 20, 25);
    bar = add(CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_SCROLLBAR, "adjustment", adjustment,
                                         nullptr)));
    g_signal_connect_swapped(bar, "scroll-start",
                             G_CALLBACK(+[](Counts *c) { c->start++; }), &counts);
    g_signal_connect_swapped(bar, "scroll-stop", G_CALLBACK(+[](Counts *c) { c->stop++; }),
                             &counts);
    height = clutter_actor_get_height(named("scrollbar-background-tl"));
    allocate(200);
  }
  void TearDown() override {
    ZunauiFixture::TearDown();
    g_object_unref(adjustment);
  }
  using ZunauiFixture::named;
  ClutterActor *named(const std::string &name) { return named(bar, name); }
  using ZunauiFixture::allocate;
  void allocate(gfloat width) { allocate(bar, 10, 10, width, height); }
  gboolean send(ClutterEventType type, ClutterActor *target, gfloat x, gfloat y,
                guint button = 1) {
    return send_through_stage(type, target, x, y, button);
  }
  // Drags the thumb from its middle by dx, with or without a motion.
  void drag(gfloat dx, bool move = true) {
    ClutterActor *thumb = named("scrollbar-thumb");
    ClutterActorBox b = box_of(thumb);
    gfloat x = 10 + (b.x1 + b.x2) / 2, y = 10 + height / 2;
    send(CLUTTER_BUTTON_PRESS, thumb, x, y);
    if (move)
      send(CLUTTER_MOTION, thumb, x + dx, y);
    send(CLUTTER_BUTTON_RELEASE, thumb, x + dx, y);
  }

  ClutterActor *bar = nullptr;
  ZunauiAdjustment *adjustment = nullptr;
  gfloat height = 0;
  Counts counts;
};

TEST_F(ZunauiScrollbarTest, ThumbBoxFollowsTheAdjustment) {
  gfloat w1 = clutter_actor_get_width(named("scrollbar-arrow-tl"));
  gfloat w2 = clutter_actor_get_width(named("scrollbar-arrow-br"));
  ASSERT_GT(w1, 0);
  struct Case {
    gdouble lower, upper, page, value;
  } cases[] = {{0, 100, 25, 0},   {0, 100, 25, 75},  {0, 100, 25, 30}, {-50, 50, 10, 0},
               {0, 100, 100, 0},  {0, 100, 300, 0},  {7, 7, 0, 7},     {0, 1000, 1, 999}};
  for (const Case &c : cases) {
    g_object_set(adjustment, "lower", -1e6, "upper", 1e6, "page-size", 0.0, nullptr);
    g_object_set(adjustment, "lower", c.lower, "upper", c.upper, "page-size", c.page, "value",
                 c.value, nullptr);
    allocate(200);
    const double T = 200 - w2 - w1, range = c.upper - c.lower;
    double L = T, f = 0;
    if (c.upper > c.lower && range > c.page) {
      f = (zunaui_adjustment_get_value(adjustment) - c.lower) / (range - c.page);
      L = c.page / range * T;
    }
    ClutterActorBox t = box_of(named("scrollbar-thumb"));
    EXPECT_FLOAT_EQ(t.x1, std::floor((T - L) * f + w1)) << c.lower << " " << c.page;
    EXPECT_FLOAT_EQ(t.x2, static_cast<gfloat>(std::floor((T - L) * f + w1) + L))
        << c.lower << " " << c.page;
  }
  EXPECT_FLOAT_EQ(box_of(named("scrollbar-arrow-br")).x2, 200);
  EXPECT_FLOAT_EQ(box_of(named("scrollbar-background-center")).x1,
                  clutter_actor_get_width(named("scrollbar-background-tl")));
}

TEST_F(ZunauiScrollbarTest, ArrowsStepOncePerLeftRelease) {
  ClutterActor *tl = named("scrollbar-arrow-tl"), *br = named("scrollbar-arrow-br");
  zunaui_adjustment_set_value(adjustment, 50);
  EXPECT_FALSE(send(CLUTTER_BUTTON_PRESS, br, 0, 0));
  EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 50);
  EXPECT_TRUE(send(CLUTTER_BUTTON_RELEASE, br, 0, 0));
  EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 55);
  EXPECT_TRUE(send(CLUTTER_BUTTON_RELEASE, tl, 0, 0));
  EXPECT_TRUE(send(CLUTTER_BUTTON_RELEASE, tl, 0, 0));
  EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 45);
  for (guint button : {2u, 3u}) {
    EXPECT_FALSE(send(CLUTTER_BUTTON_RELEASE, br, 0, 0, button));
    EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 45);
  }
  zunaui_adjustment_set_value(adjustment, 74);
  send(CLUTTER_BUTTON_RELEASE, br, 0, 0);
  EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 75);
}

TEST_F(ZunauiScrollbarTest, DragsMoveTheValueAndEveryStartHasAStop) {
  drag(1000);
  EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 75);
  allocate(200);
  drag(-1000);
  EXPECT_EQ(zunaui_adjustment_get_value(adjustment), 0);
  EXPECT_EQ(counts.start, 2);
  EXPECT_EQ(counts.stop, 2);
  // A press and release without motion is a drag too: started and stopped.
  drag(0, false);
  EXPECT_EQ(counts.start, 3);
  EXPECT_EQ(counts.stop, 3);
  // Halfway along the track is halfway through the range.
  allocate(200);
  gfloat w1 = clutter_actor_get_width(named("scrollbar-arrow-tl"));
  gfloat w2 = clutter_actor_get_width(named("scrollbar-arrow-br"));
  gfloat track = 200 - w1 - w2 - clutter_actor_get_width(named("scrollbar-thumb"));
  drag(track / 2);
  EXPECT_NEAR(zunaui_adjustment_get_value(adjustment), 37.5, 0.01);
}

TEST_F(ZunauiScrollbarTest, NoRoomKeepsTheValueAtLowerAndFinite) {
  struct Case {
    gdouble lower, upper, page;
    gfloat width;
  } cases[] = {{0, 100, 100, 200}, {0, 100, 250, 200}, {5, 5, 0, 200}, {0, 100, 25, 0}};
  gfloat w1 = clutter_actor_get_width(named("scrollbar-arrow-tl"));
  gfloat w2 = clutter_actor_get_width(named("scrollbar-arrow-br"));
  for (const Case &c : cases) {
    g_object_set(adjustment, "lower", -1e6, "upper", 1e6, "page-size", 0.0, nullptr);
    g_object_set(adjustment, "lower", c.lower, "upper", c.upper, "page-size", c.page, "value",
                 c.lower, nullptr);
    // Width 0 here is a bar no wider than its arrows: the track has no length.
    allocate(c.width > 0 ? c.width : w1 + w2);
    for (gfloat dx : {40.f, -40.f}) {
      drag(dx);
      gdouble v = zunaui_adjustment_get_value(adjustment);
      EXPECT_TRUE(std::isfinite(v));
      EXPECT_EQ(v, c.lower) << c.lower << " " << c.upper << " " << c.page << " " << dx;
    }
  }
  EXPECT_EQ(counts.start, counts.stop);
}

TEST_F(ZunauiScrollbarTest, ResourcesAndAdjustmentAccessors) {
  guint tl = 0, thumb = 0, bkg = 0;
  g_object_get(bar, "tl-button-resource", &tl, "thumb-resource", &thumb, "background-resource",
               &bkg, nullptr);
  EXPECT_EQ(tl, g_quark_from_string("dlg-scrollbar-tl-arrow"));
  EXPECT_EQ(thumb, g_quark_from_string("dlg-scrollbar-thumb"));
  EXPECT_EQ(bkg, g_quark_from_string("dlg-scrollbar-background"));
  ClutterActor *overlay = zunaui_scrollbar_new_overlay(nullptr);
  g_object_ref_sink(overlay);
  EXPECT_EQ(zunaui_scrollbar_get_adjustment(ZUNAUI_SCROLLBAR(overlay)), nullptr);
  g_object_get(overlay, "br-button-resource", &tl, nullptr);
  EXPECT_EQ(tl, g_quark_from_string("overlay-scrollbar-br-arrow"));
  zunaui_scrollbar_set_adjustment(ZUNAUI_SCROLLBAR(overlay), adjustment);
  EXPECT_EQ(zunaui_scrollbar_get_adjustment(ZUNAUI_SCROLLBAR(overlay)), adjustment);
  clutter_actor_destroy(overlay);
  g_object_unref(overlay);
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "file *: line *: assertion `ZUNAUI_IS_SCROLLBAR (self)' failed");
  EXPECT_EQ(zunaui_scrollbar_get_adjustment(reinterpret_cast<ZunauiScrollbar *>(stage)), nullptr);
  g_test_assert_expected_messages();
  // The interface's properties exist for implementers to override.
  gpointer iface = g_type_default_interface_ref(ZUNAUI_TYPE_SCROLLABLE);
  EXPECT_NE(g_object_interface_find_property(iface, "hadjustment"), nullptr);
  EXPECT_NE(g_object_interface_find_property(iface, "vadjustment"), nullptr);
  g_type_default_interface_unref(iface);
}

}  // namespace
