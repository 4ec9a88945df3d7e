// Our elements through GStreamer's own tools and through the static registration.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>

#include "kezplugins.h"

namespace
{

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs a GStreamer tool against the loadable module of this build.
ToolRun run_tool(const std::string &command)
{
  // The build tree's gst-plugins folder sits beside bin/, where this test runs from.
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  gchar *bin = exe ? g_path_get_dirname(exe) : g_strdup(".");
  const std::string plugins = std::string(bin) + "/../gst-plugins";
  g_free(bin);
  g_free(exe);
  std::string env = "GST_PLUGIN_PATH='" + plugins + "' GST_REGISTRY_1_0='" + plugins +
                    "/../gst-registry.bin' GST_REGISTRY_FORK=no ";
#ifdef KEZ_SANITIZER_RUNTIME
  // A sanitized module inside an unsanitized tool needs the runtime loaded first.
  env += "LD_PRELOAD='" KEZ_SANITIZER_RUNTIME "' ASAN_OPTIONS=detect_leaks=0 ";
#endif
  gchar *out = nullptr, *err = nullptr;
  gint status = -1;
  GError *error = nullptr;
  const std::string shell = env + command;
  const gchar *argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
  ToolRun r;
  if (g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                   &out, &err, &status, &error)) {
    r.status = g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
    r.out = std::string(out ? out : "") + (err ? err : "");
  } else {
    r.out = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  return r;
}

TEST(KezPluginsTools, InspectShowsTheElementWithPropertiesAndCaps)
{
  const ToolRun r = run_tool("timeout 120 gst-inspect-1.0 ruxcolorspaceconvert");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char *text :
       {"BRASOLIN Colorspace Converter", "adaptive-chroma-interpolator", "demo-mode", "HDYC",
        "I420", "xBGR", "SINK template: 'sink'", "SRC template: 'src'"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST(KezPluginsTools, LaunchConvertsI420ToBgra)
{
  const ToolRun r =
      run_tool("timeout 300 gst-launch-1.0 -q videotestsrc num-buffers=300 ! "
               "video/x-raw,format=I420,width=1280,height=720 ! ruxcolorspaceconvert ! "
               "video/x-raw,format=BGRA ! fakesink");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(KezPluginsStatic, RegistersOnceAndMakesTheElements)
{
  g_unsetenv("GST_PLUGIN_PATH");
  gst_init(nullptr, nullptr);
  EXPECT_TRUE(kez_register_elements());
  EXPECT_TRUE(kez_register_elements());
  GstElement *e = gst_element_factory_make("ruxcolorspaceconvert", "decodercolorspace");
  ASSERT_NE(e, nullptr);
  GstPlugin *plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(e)));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_name(plugin), "ruxcolorspaceconvert");
  EXPECT_STREQ(gst_plugin_get_version(plugin), "0.10.1");
  EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
  EXPECT_STREQ(gst_plugin_get_origin(plugin), "BRASOLIN");
  gst_object_unref(plugin);
  gst_object_unref(e);
}

} // namespace
