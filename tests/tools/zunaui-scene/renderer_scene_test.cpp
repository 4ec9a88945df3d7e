// The renderer scene through zunaui-scene: the element fills the stage, the frames received
// have the source's size, and they keep coming.

#include <gtest/gtest.h>

#include <string>

#include "scene_runner.h"

namespace
{

using namespace zunaui_scene_test;

TEST(ZunauiRendererScene, ElementFillsTheStageWithTheSourceFrames)
{
  Result r = run({"renderer", "--size", "400x300", "--set", "pattern=smpte", "--set",
                  "frame=320x240", "--set", "origin=3", "--settle", "700"},
                 "", "renderer");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "element", {0, 0, 400, 300});
  EXPECT_NE(r.lines["element"].find("\"frame\": \"320x240\""), std::string::npos)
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
