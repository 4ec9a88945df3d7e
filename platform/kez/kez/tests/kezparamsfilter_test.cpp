// Capture-format filters on real GStreamer caps: v4l2-style caps strings and a videotestsrc
// caps query, with the bitrate test, processor limits and codec parameters.
#include <gtest/gtest.h>

#include "kezh263videoparams.h"
#include "kezh264videoparams.h"
#include "kezparamsfilter.h"
#include "kezpresentationvideoparamsfilter.h"
#include "kezvideoparamsfilter.h"

#include <gst/gst.h>

#include <string>

namespace
{

// A UVC webcam as v4l2src reports it: fixed sizes, each with a list of rates.
const char *kWebcam = "video/x-raw,format=YUY2,width=1280,height=720,framerate={10/1,5/1};"
                      "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,15/1};"
                      "video/x-raw,format=YUY2,width=352,height=288,framerate={30/1,15/1};"
                      "video/x-raw,format=YUY2,width=176,height=144,framerate={30/1,15/1};"
                      "video/x-raw,format=YUY2,width=128,height=96,framerate={30/1,15/1};"
                      "image/jpeg,width=1280,height=720,framerate={30/1,15/1}";

// What a filter has chosen, in a form that compares as one string, such as "640x480@30/1
// video/x-raw". An untouched result reads "0x0@0/0 ": the space before the format stays even when
// the format is empty, so expected strings need it too.
struct Result {
  gint width = 0, height = 0, fps_n = 0, fps_d = 0;
  std::string format;
  std::string str() const
  {
    return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps_n) +
           "/" + std::to_string(fps_d) + " " + format;
  }
};

// Reads the filter's choice through its properties. g_object_get hands out a reference to the spec
// and a copy of the string, so both are released here. The filter must hold a spec, even one of
// zeros, because its fields are read without a check.
Result held(KezParamsFilter *filter)
{
  Result r;
  KezFormatSpec *spec = NULL;
  gchar *format = NULL;
  g_object_get(filter, "format-spec", &spec, "format", &format, NULL);
  g_object_get(spec, "width", &r.width, "height", &r.height, "fps-n", &r.fps_n, "fps-d", &r.fps_d,
               NULL);
  r.format = format ? format : "";
  g_free(format);
  g_object_unref(spec);
  return r;
}

// The capture caps a format selector builds from the filter's result.
GstCaps *chosen_caps(const Result &r)
{
  // The format serves as the media type of the caps, so it must be a name such as video/x-raw and
  // not a pixel format. The caller owns the caps returned.
  GstCaps *caps =
      gst_caps_new_simple(r.format.c_str(), "width", G_TYPE_INT, r.width, "height", G_TYPE_INT,
                          r.height, "framerate", GST_TYPE_FRACTION, r.fps_n, r.fps_d, NULL);
  return caps;
}

struct CameraRun {
  gboolean ok;
  Result result;
};

// Runs one complete selection on a fresh filter, so no choice carries over from an earlier run.
// The filter starts with a bitrate but no spec; params may be NULL for a selection without codec
// limits. The caller keeps its own reference to source.
CameraRun run_camera(GstCaps *source, gint kbps, gint score, KezVideoParams *params)
{
  KezVideoParamsFilter *filter = kez_video_params_filter_new();
  kez_params_filter_initialize(KEZ_PARAMS_FILTER(filter), kbps, NULL);
  KezCapsWrapper *caps = wrap_caps(gst_caps_ref(source));
  CameraRun run;
  run.ok = kez_params_filter_apply_restrictions(KEZ_PARAMS_FILTER(filter), caps, score, params);
  run.result = held(KEZ_PARAMS_FILTER(filter));
  // A failed run can leave an empty format and a rate of 0/0, from which no valid caps can be
  // built. After a success the choice must overlap what the camera offers, or the capture could
  // not be negotiated.
  if (run.ok) {
    GstCaps *chosen = chosen_caps(run.result);
    EXPECT_TRUE(gst_caps_can_intersect(chosen, source)) << run.result.str();
    gst_caps_unref(chosen);
  }
  g_object_unref(caps);
  g_object_unref(filter);
  return run;
}

class ParamsFilter : public ::testing::Test
{
protected:
  // GStreamer has to be initialised before the first caps are made; once for the suite is enough.
  static void SetUpTestSuite() { gst_init(NULL, NULL); }
  // The environment belongs to the whole process, so a demo mode left by the last row or by a
  // failed assertion would change the choices in later tests.
  void TearDown() override { g_unsetenv("KEZ_DEMO_MODE"); }
};

TEST_F(ParamsFilter, BitrateTest)
{
  KezParamsFilter *filter = kez_params_filter_new();
  // A format passes by its bits per pixel: kbps × 1000 / (width × height × fps_n / fps_d). For
  // 1280 × 720 at 30/1, 27648000 pixels per second, the edge lies between 1133 and 1134 kbit/s,
  // about 0.041 bits per pixel. A rate of 30/6 means 5 frames per second, so 1280 × 800 has
  // 5120000 pixels per second: 0.05 bits at 256 kbit/s passes, 0.039 at 200 does not. At 30/10 the
  // same 200 kbit/s gives 0.065.
  struct Case {
    gint kbps, width, height, fps_n, fps_d;
    gboolean ok;
  } cases[] = {
      {768, 640, 480, 30, 1, TRUE},   {768, 1280, 720, 30, 1, FALSE},
      {1134, 1280, 720, 30, 1, TRUE}, {1133, 1280, 720, 30, 1, FALSE},
      {256, 1280, 800, 30, 6, TRUE},  {200, 1280, 800, 30, 6, FALSE},
      {200, 1280, 800, 30, 10, TRUE}, {0, 176, 144, 30, 1, FALSE},
  };
  // One filter serves all rows, so each initialize must fully replace the bitrate of the row
  // before.
  for (const Case &c : cases) {
    kez_params_filter_initialize(filter, c.kbps, NULL);
    KezFormatSpec *spec = kez_format_spec_new(c.width, c.height, c.fps_n, c.fps_d, NULL);
    EXPECT_EQ(kez_params_filter_is_format_acceptable_for_current_bitrate(filter, spec), c.ok)
        << c.kbps << " kbit/s " << c.width << "x" << c.height << "@" << c.fps_n << "/" << c.fps_d;
    g_object_unref(spec);
  }
  // The aspect test on top: 640 × 480 passes the bitrate but is not wide.
  kez_params_filter_initialize(filter, 768, NULL);
  KezFormatSpec *vga = kez_format_spec_new(640, 480, 30, 1, NULL);
  KezFormatSpec *wide = kez_format_spec_new(640, 360, 30, 1, NULL);
  EXPECT_TRUE(kez_params_filter_is_format_acceptable_for_bitrate_and_aspect(filter, vga, FALSE));
  EXPECT_FALSE(kez_params_filter_is_format_acceptable_for_bitrate_and_aspect(filter, vga, TRUE));
  EXPECT_TRUE(kez_params_filter_is_format_acceptable_for_bitrate_and_aspect(filter, wide, TRUE));
  // Now the spec is the filter's own, and the "current" calls judge it without an argument: 640 ×
  // 480 × 30 = 9216000 pixels per second.
  kez_params_filter_initialize(filter, 768, vga);
  EXPECT_EQ(kez_params_filter_current_pixels_per_second(filter), 9216000);
  EXPECT_TRUE(kez_params_filter_is_current_resolution_acceptable_for_bitrate(filter));
  EXPECT_FALSE(
      kez_params_filter_is_current_resolution_acceptable_for_bitrate_and_aspect(filter, TRUE));
  EXPECT_TRUE(kez_params_filter_has_resolution_and_framerate(filter));

  // Restricting the bitrate: the simulcast-free parameters leave it, without it is the initial.
  KezH264VideoParams *h264 = kez_h264_video_params_new();
  kez_params_filter_initialize(filter, 900, NULL);
  kez_params_filter_restrict_bitrate(filter, KEZ_VIDEO_PARAMS(h264));
  // Preset to 0, so 900 can only come from the property.
  gint restricted = 0;
  g_object_get(filter, "restricted-bitrate", &restricted, NULL);
  EXPECT_EQ(restricted, 900);
  g_object_unref(h264);
  // The base class decides nothing.
  KezCapsWrapper *caps = wrap_caps(gst_caps_from_string(kWebcam));
  EXPECT_FALSE(kez_params_filter_apply_restrictions(filter, caps, 100, NULL));
  EXPECT_FALSE(kez_params_filter_apply_caps(filter, caps));
  EXPECT_FALSE(kez_params_filter_apply_cpu_score(filter, 100, caps));
  // With NULL parameters this step reports success, unlike the three before it, so a caller cannot
  // take its result as a sign that a format was chosen.
  EXPECT_TRUE(kez_params_filter_apply_params(filter, NULL, caps));
  g_object_unref(caps);
  g_object_unref(vga);
  g_object_unref(wide);
  g_object_unref(filter);
}

TEST_F(ParamsFilter, CameraOnCapsStrings)
{
  // At 512 kbit/s 960 × 540 is too much (0.033 bits per pixel), while 640 × 480 (0.056) and 640 ×
  // 360 (0.074) both pass. The bitrate therefore leaves the larger 4:3 size open, and only the
  // preference for wide sizes can lead to 640 × 360.
  const char *wide_cam = "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1;"
                         "video/x-raw,format=YUY2,width=960,height=540,framerate=30/1;"
                         "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
                         "video/x-raw,format=YUY2,width=640,height=360,framerate=30/1;"
                         "video/x-raw,format=YUY2,width=424,height=240,framerate=30/1;"
                         "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1";
  // The same list without 424 × 240 and 320 × 240. With only three 16:9 sizes left the wide
  // preference no longer applies, and the larger 640 × 480 wins at the same bitrate.
  const char *narrow_cam = "video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1;"
                           "video/x-raw,format=YUY2,width=960,height=540,framerate=30/1;"
                           "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
                           "video/x-raw,format=YUY2,width=640,height=360,framerate=30/1";
  // In the first row raw 1280 × 720 at 10/1 has the same 9216000 pixels per second as 640 × 480 at
  // 30/1, so the bitrate does not separate them; the smaller size at the full rate is wanted.
  struct Case {
    const char *what;
    const char *caps;
    gint kbps, score;
    gboolean ok;
    // Compared after a failure as well: without a frame rate the size is already stored when the
    // run fails, giving "352x288@0/0 ", whereas empty caps leave everything at zero.
    const char *want;
  } cases[] = {
      {"768 kbit/s", kWebcam, 768, 100, TRUE, "640x480@30/1 video/x-raw"},
      // Raw 720p only comes at 10/1; the camera's JPEG stream has it at 30/1.
      {"plenty of bitrate", kWebcam, 4000, 100, TRUE, "1280x720@30/1 image/jpeg"},
      {"score 70", kWebcam, 4000, 70, TRUE, "352x288@30/1 video/x-raw"},
      {"score 19", kWebcam, 4000, 19, TRUE, "128x96@30/1 video/x-raw"},
      {"score above 100 is unrestricted", kWebcam, 768, 250, TRUE, "640x480@30/1 video/x-raw"},
      {"wide camera skips 4:3", wide_cam, 512, 100, TRUE, "640x360@30/1 video/x-raw"},
      {"too few wide sizes", narrow_cam, 512, 100, TRUE, "640x480@30/1 video/x-raw"},
      {"15, 25 and 30 give 30",
       "video/x-raw,format=I420,width=352,height=288,framerate=15/1;"
       "video/x-raw,format=I420,width=352,height=288,framerate=25/1;"
       "video/x-raw,format=I420,width=352,height=288,framerate=30/1",
       768, 100, TRUE, "352x288@30/1 video/x-raw"},
      {"15 and 25 give 25", "video/x-raw,format=I420,width=352,height=288,framerate={15/1,25/1}",
       768, 100, TRUE, "352x288@25/1 video/x-raw"},
      {"open rate gives 30",
       "video/x-raw,format=I420,width=352,height=288,"
       "framerate=[0/1,2147483647/1]",
       768, 100, TRUE, "352x288@30/1 video/x-raw"},
      {"nothing fits the bitrate", kWebcam, 20, 100, TRUE, "128x96@30/1 video/x-raw"},
      {"no frame rate at all", "video/x-raw,format=I420,width=352,height=288", 768, 100, FALSE,
       "352x288@0/0 "},
      {"empty caps", "", 768, 100, FALSE, "0x0@0/0 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string stands for caps with no structure at all; they are built directly instead of
    // being parsed.
    GstCaps *source = c.caps[0] ? gst_caps_from_string(c.caps) : gst_caps_new_empty();
    ASSERT_NE(source, nullptr);
    // No codec parameters here, so only the caps, the bitrate and the score decide.
    CameraRun run = run_camera(source, c.kbps, c.score, NULL);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.result.str(), c.want);
    gst_caps_unref(source);
  }
}

TEST_F(ParamsFilter, CameraWithCodecParameters)
{
  GstCaps *source = gst_caps_from_string(kWebcam);
  // H.263 with CIF only: the caps are narrowed before anything is chosen.
  KezH263VideoParams *h263 = kez_h263_video_params_new();
  // CIF is 352 × 288. At 2000 kbit/s even 1280 × 720 at 30/1 would pass with 0.072 bits per pixel,
  // so the small result can only be due to the codec parameters.
  kez_h263_video_params_set_format(h263, "cif", 1);
  CameraRun run = run_camera(source, 2000, 100, KEZ_VIDEO_PARAMS(h263));
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.result.str(), "352x288@30/1 video/x-raw");
  // H.264 at level 1.2 (576 macroblocks per frame): 640 × 480 (1200) is too large.
  KezH264VideoParams *h264 = kez_h264_video_params_new();
  // The score of 99 lowers only the limits inside these parameters; the run itself still gets 100,
  // which keeps the filter's own processor limit out of the result. 352 × 288 takes 22 × 18 = 396
  // macroblocks and fits.
  kez_video_params_adjust_to_cpu_score(KEZ_VIDEO_PARAMS(h264), 99);
  run = run_camera(source, 2000, 100, KEZ_VIDEO_PARAMS(h264));
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.result.str(), "352x288@30/1 video/x-raw");
  g_object_unref(h263);
  g_object_unref(h264);
  gst_caps_unref(source);
}

TEST_F(ParamsFilter, CameraOnVideotestsrcCaps)
{
  GstElement *src = gst_element_factory_make("videotestsrc", NULL);
  ASSERT_NE(src, nullptr) << "videotestsrc (gstreamer1.0-plugins-base) is missing";
  GstPad *pad = gst_element_get_static_pad(src, "src");
  // Queried on a pad that is not linked, so the answer is all that the element can produce, with
  // ranges for size and rate instead of a list.
  GstCaps *source = gst_pad_query_caps(pad, NULL);
  // Open sizes: the standard sizes from 1920 × 1080 down.
  struct Case {
    // Traced at 30/1: 2000 kbit/s gives 1408 × 1152 (48660480 pixels per second) 0.0411 bits per
    // pixel, just enough, and 1920 × 1080 only 0.032. At 1500 the former drops to 0.031, so 1280 ×
    // 720 with 0.054 is next.
    gint kbps, score;
    // NULL means the variable is unset. Two of the values raise the rate to 60/1, and "yes"
    // changes nothing. The bitrate test then counts the doubled rate: at 3000 kbit/s 1920 × 1080
    // at 60/1 has 0.024 bits per pixel and fails, 1280 × 720 has 0.054 and passes.
    const char *demo;
    const char *want;
  } cases[] = {
      {20000, 100, NULL, "1920x1080@30/1 video/x-raw"},
      {2000, 100, NULL, "1408x1152@30/1 video/x-raw"},
      {1500, 100, NULL, "1280x720@30/1 video/x-raw"},
      {768, 100, NULL, "720x576@30/1 video/x-raw"},
      {768, 50, NULL, "176x144@30/1 video/x-raw"},
      {20000, 100, "pELLisk", "1920x1080@60/1 video/x-raw"},
      {3000, 100, "DALVANE", "1280x720@60/1 video/x-raw"},
      {20000, 100, "yes", "1920x1080@30/1 video/x-raw"},
  };
  // The variable is set or removed before run_camera creates the filter, so the value is in place
  // for every step of the selection.
  for (const Case &c : cases) {
    if (c.demo)
      g_setenv("KEZ_DEMO_MODE", c.demo, TRUE);
    else
      g_unsetenv("KEZ_DEMO_MODE");
    CameraRun run = run_camera(source, c.kbps, c.score, NULL);
    EXPECT_TRUE(run.ok) << c.kbps;
    EXPECT_EQ(run.result.str(), c.want) << c.kbps << " " << (c.demo ? c.demo : "");
  }
  gst_caps_unref(source);
  gst_object_unref(pad);
  gst_object_unref(src);
}

TEST_F(ParamsFilter, CpuScoreStepAlone)
{
  GstCaps *source = gst_caps_from_string(kWebcam);
  KezCapsWrapper *caps = wrap_caps(gst_caps_ref(source));
  KezFormatSpec *vga = kez_format_spec_new(640, 480, 30, 1, "generic");
  // From 100 up the step leaves the spec alone, which shows in the missing format. At 80 the size
  // is the same, but the format is filled in, so the caps were searched. The neighbours 80 and 79,
  // and 60 and 59, pin the edges where the allowed size drops.
  struct Case {
    gint score;
    const char *want;
  } cases[] = {{100, "640x480@30/1 "},           {150, "640x480@30/1 "},
               {80, "640x480@30/1 video/x-raw"}, {79, "352x288@30/1 video/x-raw"},
               {60, "352x288@30/1 video/x-raw"}, {59, "176x144@30/1 video/x-raw"},
               {39, "176x144@30/1 video/x-raw"}, {19, "128x96@30/1 video/x-raw"}};
  for (const Case &c : cases) {
    KezVideoParamsFilter *filter = kez_video_params_filter_new();
    // Each row gets its own copy, so a filter that alters the spec it was given cannot affect the
    // next row.
    KezFormatSpec *spec = kez_format_spec_copy(vga);
    kez_params_filter_initialize(KEZ_PARAMS_FILTER(filter), 768, spec);
    EXPECT_TRUE(kez_params_filter_apply_cpu_score(KEZ_PARAMS_FILTER(filter), c.score, caps));
    EXPECT_EQ(held(KEZ_PARAMS_FILTER(filter)).str(), c.want) << c.score;
    g_object_unref(spec);
    g_object_unref(filter);
  }
  g_object_unref(vga);
  g_object_unref(caps);
  gst_caps_unref(source);
}

TEST_F(ParamsFilter, Presentation)
{
  // A screen as ximagesrc offers it: one format, any size and rate.
  GstCaps *screen = gst_caps_from_string("video/x-raw,format=BGRx,width=[1,2147483647],"
                                         "height=[1,2147483647],framerate=[0/1,2147483647/1]");
  KezCapsWrapper *caps = wrap_caps(gst_caps_ref(screen));
  // At 256 kbit/s 1280 × 800 at 30/6 has 0.05 bits per pixel; at 200 it would have 0.039, so the
  // divisor grows to 10 and the size stays. In the last row even the smallest candidate, 128 × 96
  // at 30/15, fails: 24576 pixels per second leave 0.0407 bits at 1 kbit/s, just under the edge.
  struct Case {
    gint kbps, score;
    gboolean with_params;
    gboolean ok;
    const char *want;
  } cases[] = {
      {256, 100, FALSE, TRUE, "1280x800@30/6 video/x-raw-rgb"},
      {200, 100, FALSE, TRUE, "1280x800@30/10 video/x-raw-rgb"},
      {256, 70, FALSE, TRUE, "704x576@30/10 video/x-raw-rgb"},
      {256, 30, FALSE, TRUE, "704x576@30/15 video/x-raw-rgb"},
      {256, 150, FALSE, TRUE, "1280x800@30/6 video/x-raw-rgb"},
      // Level 1.2 parameters: 396 macroblocks per frame at most.
      {256, 100, TRUE, TRUE, "352x288@30/6 video/x-raw-rgb"},
      // Nothing acceptable: the previous spec stays.
      {1, 100, FALSE, FALSE, "0x0@0/0 "},
  };
  KezH264VideoParams *h264 = kez_h264_video_params_new();
  // Exactly the 22 × 18 macroblocks of 352 × 288; 704 × 576 would need 44 × 36 = 1584.
  g_object_set(h264, "max-frame-size", 396, NULL);
  for (const Case &c : cases) {
    KezPresentationVideoParamsFilter *filter = kez_presentation_video_params_filter_new();
    KezParamsFilter *base = KEZ_PARAMS_FILTER(filter);
    kez_params_filter_initialize(base, c.kbps, NULL);
    EXPECT_EQ(kez_params_filter_apply_restrictions(base, caps, c.score,
                                                   c.with_params ? KEZ_VIDEO_PARAMS(h264) : NULL),
              c.ok);
    Result r = held(base);
    EXPECT_EQ(r.str(), c.want) << c.kbps << " kbit/s score " << c.score;
    if (c.ok) {
      // The filter reports video/x-raw-rgb, but the screen's caps are named video/x-raw, and caps
      // with different media types never intersect. The name is replaced in a copy, so that only
      // size and rate are tested.
      Result as_caps = r;
      as_caps.format = "video/x-raw";
      GstCaps *chosen = chosen_caps(as_caps);
      EXPECT_TRUE(gst_caps_can_intersect(chosen, screen));
      gst_caps_unref(chosen);
    }
    // Called alone, both steps report success in this filter, even in the row that chose nothing
    // and still has a 0x0 spec. The camera filter aborts on such a spec, as the first death test
    // shows.
    EXPECT_TRUE(kez_params_filter_apply_cpu_score(base, 10, caps));
    EXPECT_TRUE(kez_params_filter_apply_params(base, NULL, caps));
    g_object_unref(filter);
  }
  // apply_caps chooses at score 100 without parameters.
  KezPresentationVideoParamsFilter *filter = kez_presentation_video_params_filter_new();
  // Same bitrate as the first row of the table, so the result must be the same.
  kez_params_filter_initialize(KEZ_PARAMS_FILTER(filter), 256, NULL);
  EXPECT_TRUE(kez_params_filter_apply_caps(KEZ_PARAMS_FILTER(filter), caps));
  EXPECT_EQ(held(KEZ_PARAMS_FILTER(filter)).str(), "1280x800@30/6 video/x-raw-rgb");
  g_object_unref(filter);
  g_object_unref(h264);
  g_object_unref(caps);
  gst_caps_unref(screen);
}

TEST_F(ParamsFilter, CopyEqualAndSerialize)
{
  KezPresentationVideoParamsFilter *p = kez_presentation_video_params_filter_new();
  KezFormatSpecList *candidates = NULL;
  g_object_get(p, "format-candidates", &candidates, NULL);
  ASSERT_EQ(kez_format_spec_list_size(candidates), 96);
  // The last candidate is the fallback of the whole list: smallest size, lowest rate (30/15 is 2
  // frames per second) and an empty name.
  KezFormatSpec *last = kez_format_spec_list_get_at(candidates, 95);
  EXPECT_TRUE(kez_format_spec_equals_resolution(last, 128, 96));
  EXPECT_TRUE(kez_format_spec_equals_framerate(last, 30, 15));
  EXPECT_TRUE(kez_format_spec_matches_name(last, ""));
  g_object_unref(last);
  kez_params_filter_initialize(KEZ_PARAMS_FILTER(p), 300, NULL);
  g_object_set(p, "format", "video/x-raw-rgb", NULL);

  // Copied after the bitrate and the format are set, so equality covers changed values and not
  // just the defaults.
  KezPresentationVideoParamsFilter *copy = kez_presentation_video_params_filter_copy(p);
  EXPECT_TRUE(kez_presentation_video_params_filter_is_equal(copy, p));
  EXPECT_TRUE(kez_params_filter_compare(KEZ_PARAMS_FILTER(copy), KEZ_PARAMS_FILTER(p)));
  KezFormatSpecList *copied = NULL;
  g_object_get(copy, "format-candidates", &copied, NULL);
  KezFormatSpec *first = kez_format_spec_list_get_at(candidates, 0);
  // The copy is equal by value and yet does not hold this very object, so the specs in its list
  // are separate ones.
  EXPECT_FALSE(kez_format_spec_list_has_item(copied, first));
  // candidates is the list p itself uses, so this alters p and not the copy. The two must then
  // differ, which also shows that equality looks at the candidates.
  kez_format_spec_change_framerate_divisor(first, 7);
  EXPECT_FALSE(kez_presentation_video_params_filter_is_equal(copy, p));
  g_object_unref(first);
  g_object_unref(copied);

  GString *s = kez_params_filter_write_serialize(KEZ_PARAMS_FILTER(p), g_string_new(NULL));
  EXPECT_STREQ(s->str,
               "<ParamsFilter><format>video/x-raw-rgb</format><restricted_bitrate>300"
               "</restricted_bitrate><initial_bitrate>300</initial_bitrate></ParamsFilter>");
  g_string_free(s, TRUE);
  // The derived class writes only its own empty element; the bitrate and format above come from
  // the base function, and neither calls the other.
  s = kez_presentation_video_params_filter_write_serialize(p, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<PresentationVideoParamsFilter/>");
  g_string_free(s, TRUE);
  KezVideoParamsFilter *v = kez_video_params_filter_new();
  s = kez_video_params_filter_write_serialize(v, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<VideoParamsFilter/>");
  g_string_free(s, TRUE);
  // The base part of two filters: same spec as fractions and same initial bitrate.
  kez_params_filter_initialize(KEZ_PARAMS_FILTER(v), 300, NULL);
  // p has a format set and v has none, and their classes differ, yet the comparison holds: neither
  // the format nor the type counts in it.
  EXPECT_TRUE(kez_params_filter_compare(KEZ_PARAMS_FILTER(v), KEZ_PARAMS_FILTER(p)));
  KezParamsFilter *base_copy = kez_params_filter_copy(KEZ_PARAMS_FILTER(v));
  EXPECT_TRUE(kez_params_filter_is_equal(base_copy, KEZ_PARAMS_FILTER(v)));
  g_object_unref(base_copy);
  g_object_unref(v);
  g_object_unref(candidates);
  g_object_unref(copy);
  g_object_unref(p);
}

TEST(ParamsFilterDeath, CpuScoreNeedsASizeAndRate)
{
  // Not initialised with a spec, so there is no size or rate to reduce. A score below 100 is
  // needed to ask for a reduction at all.
  KezVideoParamsFilter *filter = kez_video_params_filter_new();
  KezCapsWrapper *caps = kez_caps_wrapper_new();
  EXPECT_DEATH(kez_params_filter_apply_cpu_score(KEZ_PARAMS_FILTER(filter), 50, caps),
               "kez_params_filter_has_resolution_and_framerate \\(KEZ_PARAMS_FILTER \\(self\\)\\)");
  g_object_unref(caps);
  g_object_unref(filter);
}

TEST(ParamsFilterDeath, MissingClassSlotNamesTheSlot)
{
  KezParamsFilter *filter = kez_params_filter_new();
  KezCapsWrapper *caps = kez_caps_wrapper_new();
  // The class structure is shared by every instance of the type, so clearing a slot would break
  // other filters in the process. EXPECT_DEATH runs its block in a child process, so the change
  // dies with it and each block below starts with all slots in place.
  KezParamsFilterClass *klass = KEZ_PARAMS_FILTER_GET_CLASS(filter);
  EXPECT_DEATH(
      {
        klass->apply_restrictions = NULL;
        kez_params_filter_apply_restrictions(filter, caps, 100, NULL);
      },
      "assertion failed: \\(cls->apply_restrictions\\)");
  EXPECT_DEATH(
      {
        klass->apply_caps = NULL;
        kez_params_filter_apply_caps(filter, caps);
      },
      "assertion failed: \\(cls->apply_caps\\)");
  EXPECT_DEATH(
      {
        klass->apply_cpu_score = NULL;
        kez_params_filter_apply_cpu_score(filter, 100, caps);
      },
      "assertion failed: \\(cls->apply_cpu_score\\)");
  EXPECT_DEATH(
      {
        klass->apply_params = NULL;
        kez_params_filter_apply_params(filter, NULL, caps);
      },
      "assertion failed: \\(cls->apply_params\\)");
  // The parent never ran the blocks, so its objects are intact and still have to be released.
  g_object_unref(caps);
  g_object_unref(filter);
}

} // namespace
