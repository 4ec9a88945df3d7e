// The decorations. The shadow group: nine pieces shown only with a non-zero size, laid out (after their
// rotations) around the box as designed, below any content of the group.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zunaui-shadow-group.h"
#include "zunaui-texture-reflection.h"
#include "zunaui_test_fixture.h"

namespace {

// Each test starts with a group that already holds one content actor when add() puts it on the
// stage and applies the manager's resources. The stage owns the group from then on, so the base
// TearDown destroys both and this class needs none of its own.
class ZunauiShadowGroupTest : public ZunauiFixture {
 protected:
  void SetUp() override {
    ZunauiFixture::SetUp();
    group = CLUTTER_ACTOR(g_object_new(ZUNAUI_TYPE_SHADOW_GROUP, nullptr));
    content = clutter_actor_new();
    clutter_actor_add_child(group, content);
    add(group);
  }
  ClutterActor *piece(const std::string &name) { return named(group, name); }
  // The piece's box in the group's coordinates, after its rotation.
  ClutterActorBox placed(const std::string &name) {
    ClutterActor *p = piece(name);
    gfloat w, h;
    clutter_actor_get_size(p, &w, &h);
    // Starts inside out, so the first corner sets all four sides.
    ClutterActorBox box = {G_MAXFLOAT, G_MAXFLOAT, -G_MAXFLOAT, -G_MAXFLOAT};
    // Two opposite corners give the true box for quarter turns only; any other angle would need
    // all four. Min and max are needed because a turn can swap the corners: a 10 x 4 piece turned
    // 90 degrees about its origin sends (10, 4) to (-4, 10), so its box is -4, 0 to 0, 10.
    for (ClutterVertex corner : {ClutterVertex{0, 0, 0}, ClutterVertex{w, h, 0}}) {
      ClutterVertex out;
      clutter_actor_apply_relative_transform_to_point(p, group, &corner, &out);
      box.x1 = std::min(box.x1, out.x), box.y1 = std::min(box.y1, out.y);
      box.x2 = std::max(box.x2, out.x), box.y2 = std::max(box.y2, out.y);
    }
    return box;
  }

  ClutterActor *group = nullptr, *content = nullptr;
};

const char *const kNames[] = {"shadow-top",         "shadow-right",       "shadow-bottom",
                              "shadow-left",        "shadow-top-left",    "shadow-top-right",
                              "shadow-bottom-left", "shadow-bottom-right", "shadow-filler"};

TEST_F(ZunauiShadowGroupTest, SizeZeroHidesAndNonZeroShowsAllPieces) {
  // Nine pieces plus the content.
  ASSERT_EQ(clutter_actor_get_n_children(group), 10);
  for (const char *name : kNames)
    EXPECT_FALSE(clutter_actor_is_visible(piece(name))) << name;
  g_object_set(group, "shadow-size", 8u, nullptr);
  for (const char *name : kNames)
    EXPECT_TRUE(clutter_actor_is_visible(piece(name))) << name;
  // Going back to 0 shows that hiding follows the property and is not just the initial state.
  g_object_set(group, "shadow-size", 0u, nullptr);
  for (const char *name : kNames)
    EXPECT_FALSE(clutter_actor_is_visible(piece(name))) << name;
  // The shadow is painted first: the content is the last child.
  EXPECT_EQ(clutter_actor_get_last_child(group), content);
}

TEST_F(ZunauiShadowGroupTest, PiecesCoverTheDesignedBoxes) {
  gfloat t = 0;
  // The expected boxes are derived from the picture's own thickness, so they hold for whatever
  // picture the provider supplies.
  clutter_actor_get_preferred_height(piece("shadow-top"), -1, nullptr, &t);
  ASSERT_GT(t, 0);
  for (guint s : {8u, static_cast<guint>(t)}) {
    g_object_set(group, "shadow-size", s, nullptr);
    // c is how far the pieces reach inside the box. With t = 20 and s = 8 it is 12: the top left
    // corner runs from -8 to 12 and the filler from 12, 12 to 288, 188. With s equal to a whole t
    // it is 0, and the filler covers the box exactly.
    const gfloat W = 300, H = 200, c = t - s;
    ClutterActorBox box = {0, 0, W, H};
    clutter_actor_allocate(group, &box, CLUTTER_ALLOCATION_NONE);
    const gfloat fs = s;
    struct Want {
      const char *name;
      gfloat x1, y1, x2, y2;
    } wants[] = {
        {"shadow-top-left", -fs, -fs, c, c},
        {"shadow-top", c, -fs, W - c, c},
        {"shadow-top-right", W - c, -fs, W + fs, c},
        {"shadow-right", W - c, c, W + fs, H - c},
        {"shadow-bottom-right", W - c, H - c, W + fs, H + fs},
        {"shadow-bottom", c, H - c, W - c, H + fs},
        {"shadow-bottom-left", -fs, H - c, c, H + fs},
        {"shadow-left", -fs, c, c, H - c},
        {"shadow-filler", c, c, W - c, H - c},
    };
    for (const Want &want : wants) {
      ClutterActorBox got = placed(want.name);
      // The corners have been through a rotation in floating point, hence a tolerance instead of
      // equality.
      EXPECT_NEAR(got.x1, want.x1, 0.01) << want.name << " s " << s;
      EXPECT_NEAR(got.y1, want.y1, 0.01) << want.name << " s " << s;
      EXPECT_NEAR(got.x2, want.x2, 0.01) << want.name << " s " << s;
      EXPECT_NEAR(got.y2, want.y2, 0.01) << want.name << " s " << s;
    }
  }
}

TEST_F(ZunauiShadowGroupTest, FillerTakesTheManagersColour) {
  ClutterColor *want = nullptr, got;
  // g_object_get hands out a copy of a boxed colour, which the test has to free.
  g_object_get(manager, "shadow-fill-color", &want, nullptr);
  ASSERT_NE(want, nullptr);
  clutter_rectangle_get_color(CLUTTER_RECTANGLE(piece("shadow-filler")), &got);
  EXPECT_TRUE(clutter_color_equal(&got, want));
  clutter_color_free(want);
}

// A reflection takes a texture or nothing; anything else is refused.
TEST_F(ZunauiShadowGroupTest, ReflectionOfATextureOrNothing) {
  ClutterActor *empty = zunaui_texture_reflection_new(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(clutter_clone_get_source(CLUTTER_CLONE(empty)), nullptr);
  gfloat height = 0;
  g_object_get(empty, "reflection-height", &height, nullptr);
  EXPECT_FLOAT_EQ(height, 0.75f);
  // The stage takes over the floating reference, so teardown destroys the reflection.
  clutter_actor_add_child(stage, empty);
  // Has to be announced before the call, or the fixture's log handler would fail the test.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "*texture == NULL || CLUTTER_IS_TEXTURE (texture)*");
  EXPECT_EQ(zunaui_texture_reflection_new(content), nullptr);
  g_test_assert_expected_messages();
}

}  // namespace
