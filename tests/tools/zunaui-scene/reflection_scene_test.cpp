// The reflection on screen: the designed share of its height is drawn, fading row by row, and
// a missing or hidden source draws nothing.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene_runner.h"

namespace {

using namespace zunaui_scene_test;

// Mean green level of each screen row inside the reflection's columns (20 to 220) from y 220.
std::vector<double> reflection_rows(const std::vector<std::string> &settings,
                                    const std::string &tag) {
  std::string png = artefact_path("zunaui_cb_reflection_" + tag + ".png");
  std::vector<std::string> args = {"reflection", "--size", "240x440", "--png", png};
  for (const std::string &s : settings)
    args.insert(args.end(), {"--set", s});
  Result r = run(args, "", "reflection-" + tag);
  EXPECT_EQ(r.status, 0) << r.err;
  GError *error = nullptr;
  GdkPixbuf *shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!shot) {
    ADD_FAILURE() << png << ": " << (error ? error->message : "");
    return {};
  }
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guint8 *pixels = gdk_pixbuf_read_pixels(shot);
  std::vector<double> rows;
  for (int y = 220; y < gdk_pixbuf_get_height(shot); y++) {
    double sum = 0;
    for (int x = 20; x < 220; x++)
      sum += pixels[y * stride + x * channels + 1];
    rows.push_back(sum / 200);
  }
  g_object_unref(shot);
  return rows;
}

int drawn_rows(const std::vector<double> &rows, double background) {
  int n = 0;
  for (double v : rows)
    n += v > background + 1;
  return n;
}

TEST(ZunauiReflectionScene, DrawsTheDesignedRowsFadingOut) {
  std::vector<double> rows = reflection_rows({"source=20c040", "height=0.75"}, "075");
  ASSERT_EQ(rows.size(), 220u);
  double background = rows.back();
  EXPECT_NEAR(drawn_rows(rows, background), 150, 1);
  // Bright at the top (close to the source's green), falling to the background.
  EXPECT_GT(rows[0], 0xc0 * 0.9);
  for (int y = 1; y < 150; y++)
    EXPECT_LE(rows[y], rows[y - 1] + 0.5) << "row " << y;
  EXPECT_LT(rows[148], background + 0.05 * 0xc0);

  rows = reflection_rows({"height=0.5"}, "05");
  EXPECT_NEAR(drawn_rows(rows, background), 100, 1);
}

TEST(ZunauiReflectionScene, NothingWithoutAVisibleSource) {
  for (const char *source : {"none", "hidden"}) {
    std::vector<double> rows = reflection_rows({std::string("source=") + source}, source);
    ASSERT_FALSE(rows.empty());
    double background = rows.back();
    EXPECT_EQ(drawn_rows(rows, background), 0) << source;
  }
  std::vector<double> rows = reflection_rows({"height=0"}, "0");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(drawn_rows(rows, rows.back()), 0);
}

}  // namespace
