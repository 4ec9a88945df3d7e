// Video parameters: the H.263, H.264 and H.264 simulcast implementations, their level and layer
// tables, CPU-score adjustments and the H.263 caps restriction on real GStreamer caps.
#include <gtest/gtest.h>

#include "kezvaluetesthelpers.h"

#include "kezh263videoparams.h"
#include "kezh264limits.h"
#include "kezh264simulcastvideoparams.h"
#include "kezh264videoparams.h"
#include "kezvideoparams_conformance.h"

#include <gst/gst.h>

#include <cmath>
#include <string>

namespace
{

using kez_test::get_int;
using kez_test::take;

TEST(VideoParamsConformance, EveryImplementation)
{
  for (GType type : {KEZ_TYPE_H263_VIDEO_PARAMS, KEZ_TYPE_H264_VIDEO_PARAMS,
                     KEZ_TYPE_H264_SIMULCAST_VIDEO_PARAMS}) {
    // Failures are raised inside the shared helper, so the trace is what tells which type they
    // belong to.
    SCOPED_TRACE(g_type_name(type));
    // A failed ASSERT in the helper returns only from the helper, so the remaining types are still
    // run.
    kez_test::kez_test_video_params_conformance(type);
  }
}

// ITU-T H.264 (03/2010) Table A-1, typed from the standard: MaxMBPS, MaxFS, MaxDpbSize
// (1024 bytes), MaxBR (1000 bit/s), MaxCPB (1000 bit/s). Level 1b has no level_idc of its own.
struct TableA1Row {
  // One level as the standard prints it. max_dpb is a double because some values end in a half,
  // such as 148.5 and 337.5.
  gint level_idc;
  gint max_mbps;
  gint max_fs;
  double max_dpb;
  gint max_br;
  gint max_cpb;
};
// Rows are compared with the codec's table by index, so both must list the same levels in the same
// order.
const TableA1Row kTableA1[] = {
    {10, 1485, 99, 148.5, 64, 175},
    {11, 3000, 396, 337.5, 192, 500},
    {12, 6000, 396, 891.0, 384, 1000},
    {13, 11880, 396, 891.0, 768, 2000},
    {20, 11880, 396, 891.0, 2000, 2000},
    {21, 19800, 792, 1782.0, 4000, 4000},
    {22, 20250, 1620, 3037.5, 4000, 4000},
    {30, 40500, 1620, 3037.5, 10000, 10000},
    {31, 108000, 3600, 6750.0, 14000, 14000},
    {32, 216000, 5120, 7680.0, 20000, 20000},
    {40, 245760, 8192, 12288.0, 20000, 25000},
    {41, 245760, 8192, 12288.0, 50000, 62500},
};

TEST(H264Levels, TableAgreesWithTheStandard)
{
  gsize count = 0;
  const kez::h264::Level *table = kez::h264::level_table(&count);
  // Must stop the test on a mismatch, because the loop indexes both tables with the same i.
  ASSERT_EQ(count, G_N_ELEMENTS(kTableA1));
  for (gsize i = 0; i < count; i++) {
    const TableA1Row &a1 = kTableA1[i];
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(table[i].level_idc, a1.level_idc);
    EXPECT_EQ(table[i].max_mbps, a1.max_mbps);
    EXPECT_EQ(table[i].max_fs, a1.max_fs);
    // The codec's table holds whole numbers rounded down: 148.5 becomes 148 and 3037.5 becomes
    // 3037.
    EXPECT_EQ(table[i].max_dpb_kib, (gint)std::floor(a1.max_dpb));
    EXPECT_EQ(table[i].max_cpb, a1.max_cpb);
    // 12 × MaxBR, except level 1, which has always been signalled as 760.
    EXPECT_EQ(table[i].bitrate, a1.level_idc == 10 ? 760 : 12 * a1.max_br);
  }
}

TEST(H264Levels, SupplyMissingParamsFromLevel)
{
  // A zero stands for a missing value and is filled from the level's row. A missing static rate
  // takes the same figure as the ordinary macroblock rate, so level 13 gives 11880 for both. An
  // unknown level falls back to level 10 and overwrites even stated values, except the static
  // rate: 77 stays 77 and 0 stays 0.
  struct Case {
    gint level, mbps, smbps, fs, bitrate;
    gint want_level, want_mbps, want_smbps, want_fs, want_bitrate;
  } cases[] = {
      {13, 0, 0, 0, 0, 13, 11880, 11880, 396, 9216},
      {31, 0, 0, 1620, 0, 31, 108000, 108000, 1620, 168000}, // a stated value stays
      {41, 0, 500, 0, 1000, 41, 245760, 500, 8192, 1000},
      {9, 5, 77, 5, 5, 10, 1485, 77, 99, 760}, // unknown level: reset, smbps left alone
      {0, 0, 0, 0, 0, 10, 1485, 0, 99, 760},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    KezH264VideoParams *plain = kez_h264_video_params_new();
    KezH264SimulcastVideoParams *simulcast = kez_h264_simulcast_video_params_new();
    // The two classes use the same property names, so both can be set and read through plain
    // gpointers and held to the same expected values.
    for (gpointer p : {(gpointer)plain, (gpointer)simulcast}) {
      g_object_set(p, "max-level", c.level, "max-mblocks-per-second", c.mbps,
                   "max-static-mblocks-per-second", c.smbps, "max-frame-size", c.fs, "max-bitrate",
                   c.bitrate, NULL);
    }
    // Each class has its own function for this, and both must give the same result.
    kez_h264_video_params_supply_missing_params_from_level(plain);
    kez_h264_simulcast_video_params_supply_missing_params_from_level(simulcast);
    for (gpointer p : {(gpointer)plain, (gpointer)simulcast}) {
      EXPECT_EQ(get_int(p, "max-level"), c.want_level);
      EXPECT_EQ(get_int(p, "max-mblocks-per-second"), c.want_mbps);
      EXPECT_EQ(get_int(p, "max-static-mblocks-per-second"), c.want_smbps);
      EXPECT_EQ(get_int(p, "max-frame-size"), c.want_fs);
      EXPECT_EQ(get_int(p, "max-bitrate"), c.want_bitrate);
    }
    g_object_unref(plain);
    g_object_unref(simulcast);
  }
}

TEST(H264Params, DefaultsCpuScoreAndFormatTest)
{
  struct Case {
    // There are three bands. Scores of 100 and above leave level 3.1, 50 to 99 give level 1.2 and
    // below 50 gives level 1. The rates are 30 frames of the frame size: 576 × 30 = 17280 and 225
    // × 30 = 6750.
    gint score, level, mbps, fs;
    gboolean hd_fits;
  } cases[] = {
      {100, 31, 108000, 3600, TRUE}, {99, 12, 17280, 576, FALSE}, {50, 12, 17280, 576, FALSE},
      {49, 10, 6750, 225, FALSE},    {0, 10, 6750, 225, FALSE},   {101, 31, 108000, 3600, TRUE},
      {150, 31, 108000, 3600, TRUE},
  };
  // 1280 × 720 is 80 × 45 = 3600 macroblocks, or 108000 per second at 30 fps. That meets both
  // default limits exactly, so any reduction makes it fail.
  KezFormatSpec *hd = kez_format_spec_new(1280, 720, 30, 1, NULL);
  KezFormatSpec *qcif = kez_format_spec_new(176, 144, 30, 1, NULL);
  for (GType type : {KEZ_TYPE_H264_VIDEO_PARAMS, KEZ_TYPE_H264_SIMULCAST_VIDEO_PARAMS}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(g_type_name(type)) + " score " + std::to_string(c.score));
      // A new object per case, because the adjustment overwrites the limits that the next case
      // expects to find at their defaults.
      KezVideoParams *p = KEZ_VIDEO_PARAMS(g_object_new(type, NULL));
      EXPECT_EQ(get_int(p, "max-static-mblocks-per-second"), 323500);
      EXPECT_TRUE(kez_video_params_can_do_format(p, hd)); // the defaults: level 3.1
      // Set before the adjustment to show below that it leaves these two alone.
      g_object_set(p, "packetization-mode", 1, "max-bitrate", 900, NULL);
      kez_video_params_adjust_to_cpu_score(p, c.score);
      EXPECT_EQ(get_int(p, "max-level"), c.level);
      EXPECT_EQ(get_int(p, "max-mblocks-per-second"), c.mbps);
      EXPECT_EQ(get_int(p, "max-frame-size"), c.fs);
      EXPECT_EQ(get_int(p, "max-static-mblocks-per-second"), 323500);
      EXPECT_EQ(get_int(p, "packetization-mode"), 1);
      EXPECT_EQ(get_int(p, "max-bitrate"), 900);
      EXPECT_EQ(kez_video_params_can_do_format(p, hd), c.hd_fits);
      EXPECT_TRUE(kez_video_params_can_do_format(p, qcif)); // 99 MBs, 2970 per second
      g_object_unref(p);
    }
  }
  g_object_unref(hd);
  g_object_unref(qcif);
}

TEST(H264Params, FormatAndFrameSizeLimits)
{
  KezH264VideoParams *p = kez_h264_video_params_new();
  // These limits are exactly CIF at 30 fps: 22 × 18 = 396 macroblocks and 396 × 30 = 11880 per
  // second. The cases then step just over one limit or the other.
  g_object_set(p, "max-frame-size", 396, "max-mblocks-per-second", 11880, NULL);
  struct Case {
    // Width and height are each divided by 16 and rounded down before multiplying, so 367×303
    // counts as 22 × 18 = 396. 368×288 gains a whole column and reaches 23 × 18 = 414.
    gint width, height, fps_n, fps_d;
    gboolean fits;
  } cases[] = {
      {352, 288, 30, 1, TRUE},       // 396 MBs at exactly 11880 per second
      {352, 288, 31, 1, FALSE},      // 12276 per second
      {352, 288, 30000, 1001, TRUE}, // ceil(29.97 × 396) = 11869
      {367, 303, 30, 1, TRUE},       // partial macroblocks do not count
      {368, 288, 15, 1, FALSE},      // 414 MBs per frame
      {352, 288, 30, 0, FALSE},      // no rate
  };
  for (const Case &c : cases) {
    KezFormatSpec *spec = kez_format_spec_new(c.width, c.height, c.fps_n, c.fps_d, NULL);
    EXPECT_EQ(kez_video_params_can_do_format(KEZ_VIDEO_PARAMS(p), spec), c.fits)
        << c.width << "x" << c.height << "@" << c.fps_n << "/" << c.fps_d;
    g_object_unref(spec);
  }
  // Frame size: width × height / 256 against max-frame-size.
  EXPECT_TRUE(kez_video_params_can_do_frame_size(KEZ_VIDEO_PARAMS(p), 352, 288));
  // This test works on the area, unlike the format test: 355 × 286 = 101530, and dividing by 256
  // gives 396 once the fraction is dropped.
  EXPECT_TRUE(kez_video_params_can_do_frame_size(KEZ_VIDEO_PARAMS(p), 355, 286)); // 396.6
  EXPECT_FALSE(kez_video_params_can_do_frame_size(KEZ_VIDEO_PARAMS(p), 640, 480));
  // The product is 2^32, which wraps to 0 in 32 bits and would then pass as a tiny picture.
  EXPECT_FALSE(kez_video_params_can_do_frame_size(KEZ_VIDEO_PARAMS(p), 65536, 65536));
  // The plain H.264 type returns the rate unchanged; the simulcast type maps it to a layer's rate.
  EXPECT_EQ(kez_video_params_restrict_bitrate(KEZ_VIDEO_PARAMS(p), 1234), 1234);
  g_object_unref(p);
}

TEST(VideoParams, SimilarityCopyAndRepresentation)
{
  KezVideoParams *h263 = KEZ_VIDEO_PARAMS(kez_h263_video_params_new());
  KezVideoParams *h264 = KEZ_VIDEO_PARAMS(kez_h264_video_params_new());
  KezVideoParams *h264s = KEZ_VIDEO_PARAMS(kez_h264_simulcast_video_params_new());
  // Every pair is tried, in both orders and with itself. Similarity follows the type alone, so
  // H.264 and H.264 simulcast are not similar even though they share property names.
  KezVideoParams *all[] = {h263, h264, h264s};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      EXPECT_EQ(kez_video_params_is_similar(all[i], all[j]), i == j) << i << " " << j;

  // The values all differ, so two properties swapped in the copy, the text or the XML would show
  // up.
  g_object_set(h264s, "max-bitrate", 5, "max-level", 13, "max-mblocks-per-second", 7,
               "max-static-mblocks-per-second", 8, "max-frame-size", 9, "packetization-mode", 1,
               NULL);
  KezSimulcastLayerList *dummy = kez_simulcast_layer_list_new();
  g_object_set(h264s, "dummy-property", dummy, NULL);
  KezVideoParams *copy = kez_video_params_copy(h264s);
  ASSERT_TRUE(KEZ_IS_H264_SIMULCAST_VIDEO_PARAMS(copy));
  // Equality holds although dummy-property was set on the source and reads back as NULL from the
  // copy.
  EXPECT_TRUE(kez_video_params_is_equal(copy, h264s));
  KezSimulcastLayerList *copied_dummy = NULL;
  g_object_get(copy, "dummy-property", &copied_dummy, NULL);
  EXPECT_EQ(copied_dummy, nullptr); // never carried
  // Indentation is two spaces per level: 1 gives two here, and 2 gives four for H.263 below.
  EXPECT_EQ(take(kez_video_params_get_debug_representation(copy, 1)),
            "  Max bitrate: 5\n  Max frame size: 9\n  Max level: 13\n  Max mbps: 7\n"
            "  Max smbps: 8\n  Packetization mode: 1\n");
  // The string to go on using is the returned one, and the test frees it through that pointer.
  GString *s = kez_h264_simulcast_video_params_write_serialize(
      KEZ_H264_SIMULCAST_VIDEO_PARAMS(copy), g_string_new(NULL));
  EXPECT_STREQ(s->str, "<H264SimulcastVideoParams><max_bitrate>5</max_bitrate><max_level>13"
                       "</max_level><max_mblocks_per_second>7</max_mblocks_per_second>"
                       "<max_static_mblocks_per_second>8</max_static_mblocks_per_second>"
                       "<max_frame_size>9</max_frame_size><packetization_mode>1"
                       "</packetization_mode></H264SimulcastVideoParams>");
  g_string_free(s, TRUE);
  g_object_set(copy, "max-level", 31, NULL);
  EXPECT_FALSE(kez_video_params_is_equal(copy, h264s));
  // Objects of different types are unequal, whatever their properties hold.
  EXPECT_FALSE(kez_video_params_is_equal(h264, h264s));

  g_object_set(h263, "max-bitrate", 3840, "h263-annex-n", TRUE, NULL);
  // The Annex N flag set just above does not appear in this text; only the XML below carries it.
  EXPECT_EQ(take(kez_video_params_get_debug_representation(h263, 2)), "    Max bitrate: 3840\n");
  s = kez_h263_video_params_write_serialize(KEZ_H263_VIDEO_PARAMS(h263), g_string_new(NULL));
  EXPECT_STREQ(s->str, "<H263VideoParams><max_bitrate>3840</max_bitrate><h263_annex_n>TRUE"
                       "</h263_annex_n></H263VideoParams>");
  g_string_free(s, TRUE);
  g_object_unref(copy);
  g_object_unref(dummy);
  for (KezVideoParams *p : all)
    g_object_unref(p);
}

TEST(H263Params, FormatsDivisorsAndCpuScore)
{
  KezH263VideoParams *p = kez_h263_video_params_new();
  KezFormatSpecList *specs = NULL;
  // Reading the property yields a reference of our own, released after the loop.
  g_object_get(p, "format-specs", &specs, NULL);
  // Must stop the test on a mismatch, because the loop below reads twelve entries from both lists.
  ASSERT_EQ(kez_format_spec_list_size(specs), 12);
  // The order matters, since names are matched to the list by index.
  const char *names[] = {"h263-hd",   "h263-xga",   "h263-w4cif", "h263-svga",
                         "h263-4cif", "h263-ntsc",  "h263-vga",   "h263-wcif",
                         "h263-cif",  "h263-qntsc", "h263-qcif",  "h263-sqcif"};
  for (gint i = 0; i < 12; i++) {
    KezFormatSpec *spec = kez_format_spec_list_get_at(specs, i);
    EXPECT_TRUE(kez_format_spec_matches_name(spec, names[i]));
    EXPECT_EQ(get_int(spec, "fps-n"), 30);
    // The denominator doubles as the divisor of 30 fps, so 30/2 means 15 fps. A denominator of 0
    // marks a format that is not supported, which is the state of all twelve in a new object.
    EXPECT_EQ(get_int(spec, "fps-d"), 0);
    g_object_unref(spec);
  }
  g_object_unref(specs);

  kez_h263_video_params_set_format(p, "cif", 2);
  kez_h263_video_params_set_fps_divisor(p, "h263-qcif", 1);
  // set_format took the short name "cif", while the divisor functions use the full "h263-cif".
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-cif"), 2);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-qcif"), 1);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-vga"), 0);
  // A name from a far end that no format has changes nothing and does not stop.
  kez_h263_video_params_set_fps_divisor(p, "h263-bogus", 3);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-bogus"), 0);

  struct Case {
    // Up to 32 the divisor is 4, from 33 to 65 it is 2, and from 66 it is 1. That is 7.5, 15 and
    // 30 fps.
    gint score, divisor;
  } cases[] = {{0, 4}, {32, 4}, {33, 2}, {65, 2}, {66, 1}, {100, 1}, {150, 1}};
  for (const Case &c : cases) {
    // The same object goes through all scores, so the divisor is replaced and not multiplied:
    // after 4 and then 2, a score of 66 brings it back to 1.
    kez_video_params_adjust_to_cpu_score(KEZ_VIDEO_PARAMS(p), c.score);
    EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-cif"), c.divisor) << c.score;
    EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-qcif"), c.divisor) << c.score;
    // An unsupported format stays unsupported; the score only changes formats that already have a
    // divisor.
    EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-vga"), 0) << c.score;
  }

  // Format test: a supported format of the same size at least as fast.
  kez_video_params_adjust_to_cpu_score(KEZ_VIDEO_PARAMS(p), 33); // cif and qcif at 15
  // 30/2 passes because rates are compared by value, and 16/1 exceeds the 15 available. 640×480
  // fails even at 1 fps because VGA has no divisor, and 352×240 fails because neither supported
  // size matches it exactly.
  struct Fmt {
    gint width, height, fps_n, fps_d;
    gboolean ok;
  } formats[] = {{352, 288, 15, 1, TRUE}, {352, 288, 30, 2, TRUE}, {352, 288, 16, 1, FALSE},
                 {176, 144, 10, 1, TRUE}, {640, 480, 1, 1, FALSE}, {352, 240, 15, 1, FALSE}};
  for (const Fmt &f : formats) {
    KezFormatSpec *spec = kez_format_spec_new(f.width, f.height, f.fps_n, f.fps_d, NULL);
    EXPECT_EQ(kez_video_params_can_do_format(KEZ_VIDEO_PARAMS(p), spec), f.ok)
        << f.width << "x" << f.height << "@" << f.fps_n << "/" << f.fps_d;
    g_object_unref(spec);
  }
  // Frame size alone is no limit here: this passes though no supported format is that large.
  EXPECT_TRUE(kez_video_params_can_do_frame_size(KEZ_VIDEO_PARAMS(p), 4096, 4096));
  EXPECT_EQ(kez_video_params_restrict_bitrate(KEZ_VIDEO_PARAMS(p), 384), 384);

  // A copy has its own formats.
  KezH263VideoParams *copy = KEZ_H263_VIDEO_PARAMS(kez_video_params_copy(KEZ_VIDEO_PARAMS(p)));
  EXPECT_TRUE(kez_h263_video_params_is_equal(copy, p));
  // Setting 4 on the copy must leave the original at 2. If the two shared one format list, the
  // next line would read 4.
  kez_h263_video_params_set_format(copy, "cif", 4);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, "h263-cif"), 2);
  EXPECT_FALSE(kez_video_params_is_equal(KEZ_VIDEO_PARAMS(copy), KEZ_VIDEO_PARAMS(p)));
  // Clearing brings every divisor back to 0, the unsupported state of a new object.
  kez_h263_video_params_clear_formats(p);
  for (const char *name : names)
    EXPECT_EQ(kez_h263_video_params_get_fps_divisor(p, name), 0) << name;
  g_object_unref(copy);
  g_object_unref(p);
}

// Every structure of @caps is @width × @height with frame rates from 0/1 up to @max_fps/1.
void expect_sizes(GstCaps *caps, gint width, gint height, gint max_fps)
{
  // This returns only from the helper, so the calling test carries on after a failure.
  ASSERT_FALSE(gst_caps_is_empty(caps));
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    GstStructure *s = gst_caps_get_structure(caps, i);
    gchar *text = gst_structure_to_string(s);
    // The trace keeps its own copy of the text, which is why it can be freed on the next line.
    SCOPED_TRACE(text);
    g_free(text);
    gint w = 0, h = 0;
    // This succeeds only for a single integer, so a width still given as a range or list fails
    // here.
    EXPECT_TRUE(gst_structure_get_int(s, "width", &w));
    EXPECT_TRUE(gst_structure_get_int(s, "height", &h));
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    // Fixating changes the structure, and s belongs to the caps, so the work is done on a copy.
    GstStructure *fixed = gst_structure_copy(s);
    // Choosing the rate nearest to the largest integer picks the highest one on offer: [0/1,15/1]
    // becomes 15/1.
    gst_structure_fixate_field_nearest_fraction(fixed, "framerate", G_MAXINT, 1);
    gint n = 0, d = 0;
    EXPECT_TRUE(gst_structure_get_fraction(fixed, "framerate", &n, &d));
    EXPECT_EQ(n, max_fps);
    EXPECT_EQ(d, 1);
    gst_structure_free(fixed);
  }
}

// The source stays with the caller, since the wrapper is given a reference of its own. The
// returned caps outlive both wrappers and must be unreferenced by the caller.
GstCaps *restrict_with(KezH263VideoParams *p, GstCaps *source)
{
  KezCapsWrapper *in = wrap_caps(gst_caps_ref(source));
  KezCapsWrapper *out = kez_video_params_restrict_formats(KEZ_VIDEO_PARAMS(p), in);
  GstCaps *caps = kez_caps_wrapper_get_caps(out);
  g_object_unref(out);
  g_object_unref(in);
  return caps;
}

TEST(H263Params, RestrictFormatsOnCameraCaps)
{
  // GStreamer must be initialised before caps are parsed. Repeating the call is harmless, so each
  // test that needs it can also run alone.
  gst_init(NULL, NULL);
  struct Case {
    const char *what;
    const char *caps;
    const char *size_name; // NULL: no format supported
    // The highest rate expected is 30 divided by the divisor: CIF with 2 gives 15, QCIF with 1
    // gives 30. With no format supported the result is not empty but falls back to CIF at 15.
    gint divisor, width, height, max_fps;
  } cases[] = {
      {"raw video up to 30",
       "video/x-raw,format=I420,width={640,352},height={480,288},"
       "framerate=[0/1,30/1]",
       "cif", 2, 352, 288, 15},
      {"nothing supported",
       "video/x-raw,format=I420,width={640,352},height={480,288},"
       "framerate=[0/1,30/1]",
       NULL, 0, 352, 288, 15},
      {"v4l2 lists and image/jpeg",
       "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,15/1};"
       "video/x-raw,format=YUY2,width=176,height=144,framerate={30/1,15/1,5/1};"
       "image/jpeg,width=176,height=144,framerate={30/1,15/1}",
       "qcif", 1, 176, 144, 30},
      {"open sizes",
       "video/x-raw,format=I420,width=[1,2147483647],height=[1,2147483647],"
       "framerate=[0/1,2147483647/1]",
       "vga", 1, 640, 480, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new object per case, since set_format adds to the formats already supported.
    KezH263VideoParams *p = kez_h263_video_params_new();
    if (c.size_name)
      kez_h263_video_params_set_format(p, c.size_name, c.divisor);
    GstCaps *source = gst_caps_from_string(c.caps);
    ASSERT_NE(source, nullptr);
    GstCaps *result = restrict_with(p, source);
    expect_sizes(result, c.width, c.height, c.max_fps);
    // The restriction has to leave something the camera can deliver, not merely caps of the right
    // size.
    EXPECT_TRUE(gst_caps_can_intersect(result, source));
    // Every raw structure keeps its pixel format.
    for (guint i = 0; i < gst_caps_get_size(result); i++) {
      GstStructure *s = gst_caps_get_structure(result, i);
      // Compressed structures such as image/jpeg carry no pixel format, so only raw video is
      // checked.
      if (gst_structure_has_name(s, "video/x-raw")) {
        EXPECT_TRUE(gst_structure_has_field(s, "format"));
      }
    }
    gst_caps_unref(result);
    gst_caps_unref(source);
    g_object_unref(p);
  }
}

TEST(H263Params, RestrictFormatsOnVideotestsrcCaps)
{
  gst_init(NULL, NULL);
  // Takes caps from a real element, whose structures and fields may be richer than the
  // hand-written strings above.
  GstElement *src = gst_element_factory_make("videotestsrc", NULL);
  ASSERT_NE(src, nullptr) << "videotestsrc (gstreamer1.0-plugins-base) is missing";
  GstPad *pad = gst_element_get_static_pad(src, "src");
  GstCaps *source = gst_pad_query_caps(pad, NULL);
  KezH263VideoParams *p = kez_h263_video_params_new();
  // 4CIF is limited to 30/2 = 15 fps while CIF may run at 30. The two intersections at the end
  // depend on this difference.
  kez_h263_video_params_set_format(p, "4cif", 2);
  kez_h263_video_params_set_format(p, "cif", 1);
  GstCaps *result = restrict_with(p, source);
  ASSERT_FALSE(gst_caps_is_empty(result));
  EXPECT_TRUE(gst_caps_can_intersect(result, source));
  // One structure holds one size, so the flags collect over the loop: both sizes must turn up
  // somewhere, and no third size may.
  gboolean saw_4cif = FALSE, saw_cif = FALSE;
  for (guint i = 0; i < gst_caps_get_size(result); i++) {
    GstStructure *s = gst_caps_get_structure(result, i);
    gint w = 0, h = 0;
    ASSERT_TRUE(gst_structure_get_int(s, "width", &w));
    ASSERT_TRUE(gst_structure_get_int(s, "height", &h));
    saw_4cif |= w == 704 && h == 576;
    saw_cif |= w == 352 && h == 288;
    EXPECT_TRUE((w == 704 && h == 576) || (w == 352 && h == 288)) << w << "x" << h;
  }
  EXPECT_TRUE(saw_4cif && saw_cif);
  // A fixed I420 CIF caps at 30/1 still fits the restriction, 4CIF at 30/1 no longer does.
  GstCaps *cif30 = gst_caps_from_string("video/x-raw,format=I420,width=352,height=288,"
                                        "framerate=30/1");
  GstCaps *four30 = gst_caps_from_string("video/x-raw,format=I420,width=704,height=576,"
                                         "framerate=30/1");
  // Shows that the rate limit is kept per size: 30 fps lies within the CIF range but above the 15
  // fps left for 4CIF.
  EXPECT_TRUE(gst_caps_can_intersect(result, cif30));
  EXPECT_FALSE(gst_caps_can_intersect(result, four30));
  gst_caps_unref(cif30);
  gst_caps_unref(four30);
  gst_caps_unref(result);
  gst_caps_unref(source);
  gst_object_unref(pad);
  gst_object_unref(src);
  g_object_unref(p);
}

TEST(H264SimulcastParams, LayerCountsRatesAndLayers)
{
  KezH264SimulcastVideoParams *p = kez_h264_simulcast_video_params_new();
  // The thresholds are running sums of the layer rates 128, 256 and 592: two layers need 128 + 256
  // = 384 and three need 384 + 592 = 976. The restricted rate is that of the highest layer that
  // fits, not the sum, so 975 gives 256. Zero and negative rates still give one layer.
  struct Rate {
    gint kbps, layers, bitrate;
  } rates[] = {{0, 1, 128},   {127, 1, 128}, {128, 1, 128},  {383, 1, 128}, {384, 2, 256},
               {975, 2, 256}, {976, 3, 592}, {5000, 3, 592}, {-5, 1, 128},  {G_MAXINT, 3, 592}};
  for (const Rate &r : rates) {
    EXPECT_EQ(kez_h264_simulcast_video_params_simulcast_layer_count(p, r.kbps), r.layers) << r.kbps;
    EXPECT_EQ(kez_video_params_restrict_bitrate(KEZ_VIDEO_PARAMS(p), r.kbps), r.bitrate) << r.kbps;
  }
  struct Layers {
    // The top layer takes the picture's own size and the layers below it use 320x180 and 512x288,
    // even for 720x576 with its other aspect ratio. Small pictures get fewer layers and are not
    // enlarged: 160x120 stays a single layer of that size.
    gint width, height;
    std::string want; // bitrate:width×height per layer
  } pictures[] = {
      {1280, 720, "128:320x180 256:512x288 592:1280x720"},
      {720, 576, "128:320x180 256:512x288 592:720x576"},
      {640, 360, "128:320x180 256:640x360"},
      {512, 288, "128:320x180 256:512x288"},
      {320, 180, "128:320x180"},
      {160, 120, "128:160x120"},
  };
  for (const Layers &pic : pictures) {
    // The list belongs to the caller, as does each layer fetched from it, so both are unreferenced
    // here.
    KezSimulcastLayerList *list =
        kez_h264_simulcast_video_params_simulcast_layers(p, pic.width, pic.height);
    std::string got;
    for (gint i = 0; i < kez_simulcast_layer_list_size(list); i++) {
      KezSimulcastLayer *layer = kez_simulcast_layer_list_get_at(list, i);
      // The space goes before every layer except the first, to match the expected strings exactly.
      got += (i ? " " : "") + std::to_string(get_int(layer, "bitrate")) + ":" +
             std::to_string(get_int(layer, "width")) + "x" +
             std::to_string(get_int(layer, "height"));
      g_object_unref(layer);
    }
    EXPECT_EQ(got, pic.want) << pic.width << "x" << pic.height;
    g_object_unref(list);
  }
  g_object_unref(p);
}

} // namespace
