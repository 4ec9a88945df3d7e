// The renderer scene through zunaui-scene: the element is fitted into the stage at the
// frames' aspect ratio, the frames received have the source's size, and they keep coming.

#include <gtest/gtest.h>

#include <string>

#include "scene_runner.h"

namespace
{

using namespace zunaui_scene_test;

// 16:9 frames on a 4:3 stage: bars above and below, as a call shows them.
TEST(ZunauiRendererScene, ElementFitsTheSourceFramesIntoTheStage)
{
  Result r = run({"renderer", "--size", "400x300", "--set", "pattern=smpte", "--set",
                  "frame=320x180", "--set", "origin=3", "--settle", "700"},
                 "", "renderer");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "element", {0, 37, 400, 262});
  EXPECT_NE(r.lines["element"].find("\"frame\": \"320x180\""), std::string::npos)
      << r.lines["element"];
  EXPECT_EQ(field(r, "element", "origin"), 3);
  EXPECT_GT(field(r, "element", "frames"), 1);
}

TEST(ZunauiRendererScene, BadOriginRefused)
{
  Result r = run({"renderer", "--set", "origin=4"}, "", "renderer-bad");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("origin is 0 to 3"), std::string::npos) << r.err;
}

} // namespace
