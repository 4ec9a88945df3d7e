// Codecs, payload types, format specs, video formats and the GStreamer object wrappers.
#include <gtest/gtest.h>

#include "kezvaluetesthelpers.h"

#include "kezcapswrapper.h"
#include "kezcodec.h"
#include "kezelementwrapper.h"
#include "kezformatspec.h"
#include "kezh263videoparams.h"
#include "kezh264simulcastvideoparams.h"
#include "kezh264videoparams.h"
#include "kezminiobjectwrapper.h"
#include "kezpadwrapper.h"
#include "kezpayloadtype.h"
#include "kezserialize.h"
#include "kezstructurewrapper.h"
#include "kezvideoformat.h"

#include <string>

namespace
{

using kez_test::take;

// Checks the media value objects against fixed expectations: how codecs and format specs compare,
// what their copies share, which text they write and read, and how the GStreamer wrappers count
// references. The tests share no state; they build their objects on the spot and drop them again.
// Text checks go through serialized(), which hands the writer a new GString and frees whatever the
// writer returns, so a writer has to return the string it was given. Codecs mostly come from
// make_codec().
template <typename T> std::string serialized(T *object, GString *(*write)(T *, GString *))
{
  GString *s = write(object, g_string_new(NULL));
  std::string out = s->str;
  g_string_free(s, TRUE);
  return out;
}

// The name doubles as mime type, and the media type is video even for PCMU, which is why the debug
// text of an audio codec further down says video. The caller keeps its own reference to params and
// drops it itself.
KezCodec *make_codec(const char *name, gint pn, gint clock, gint bitrate,
                     KezVideoParams *params = NULL)
{
  KezCodec *codec = kez_codec_new();
  g_object_set(codec, "encoding-name", name, "media-type", "video", "mime-type", name,
               "payload-number", pn, "clock-rate", clock, "bitrate", bitrate, "video-params",
               params, NULL);
  return codec;
}

TEST(Codec, MatchingApartFromThePayloadNumber)
{
  KezVideoParams *h264 = KEZ_VIDEO_PARAMS(kez_h264_video_params_new());
  KezVideoParams *h264b = KEZ_VIDEO_PARAMS(kez_h264_video_params_new());
  KezVideoParams *h264s = KEZ_VIDEO_PARAMS(kez_h264_simulcast_video_params_new());
  g_object_set(h264b, "max-level", 13, NULL); // similar is a matter of type only
  // Each row makes its own two codecs and the loop below releases them. The two rates of the first
  // row are bitrates, 24000 against 32000; the clock is 16000 on both sides, so the bitrate alone
  // prevents the match. The second row differs only in 120 against 96 and matches.
  struct Case {
    const char *what;
    KezCodec *a, *b;
    gboolean match;
  } cases[] = {
      {"G7221 at two rates", make_codec("G7221", 120, 16000, 24000),
       make_codec("G7221", 120, 16000, 32000), FALSE},
      {"same codec, other number", make_codec("G7221", 120, 16000, 24000),
       make_codec("G7221", 96, 16000, 24000), TRUE},
      {"params on one side only", make_codec("H264", 96, 90000, 0, h264),
       make_codec("H264", 96, 90000, 0), FALSE},
      {"similar params", make_codec("H264", 96, 90000, 0, h264),
       make_codec("H264", 109, 90000, 0, h264b), TRUE},
      {"H264 against H264s", make_codec("H264", 96, 90000, 0, h264),
       make_codec("H264s", 96, 90000, 0, h264s), FALSE},
      {"names compare case-sensitively", make_codec("PCMU", 0, 8000, 64000),
       make_codec("pcmu", 0, 8000, 64000), FALSE},
      {"clock rates differ", make_codec("L16", 97, 16000, 0), make_codec("L16", 97, 48000, 0),
       FALSE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kez_codec_matching_except_pn(c.a, c.b), c.match) << c.what;
    // Asked the other way round as well, because the answer must not depend on which codec comes
    // first. This matters most for the row with params on one side only.
    EXPECT_EQ(kez_codec_matching_except_pn(c.b, c.a), c.match) << c.what;
    g_object_unref(c.a);
    g_object_unref(c.b);
  }
  KezCodec *pcmu = make_codec("PCMU", 0, 8000, 64000);
  EXPECT_TRUE(kez_codec_matching_encoding_name(pcmu, "PCMU"));
  EXPECT_FALSE(kez_codec_matching_encoding_name(pcmu, "PCMA"));
  // A NULL name has to be answered with FALSE, not followed as a string.
  EXPECT_FALSE(kez_codec_matching_encoding_name(pcmu, NULL));
  g_object_unref(pcmu);
  g_object_unref(h264);
  g_object_unref(h264b);
  g_object_unref(h264s);
}

TEST(Codec, CopyIsDeepAndSerializeLeavesParamsOut)
{
  KezH263VideoParams *params = kez_h263_video_params_new();
  kez_h263_video_params_set_format(params, "cif", 1);
  KezCodec *codec = make_codec("H263-1998", 115, 90000, 384000, KEZ_VIDEO_PARAMS(params));
  KezCodec *copy = kez_codec_copy(codec);
  EXPECT_TRUE(kez_codec_is_equal(copy, codec));
  // g_object_get hands out a reference of its own, dropped once the params have been compared and
  // changed.
  KezVideoParams *copied = NULL;
  g_object_get(copy, "video-params", &copied, NULL);
  ASSERT_TRUE(KEZ_IS_H263_VIDEO_PARAMS(copied));
  EXPECT_NE((gpointer)copied, (gpointer)params);
  // Setting the copy's divisor to 2 must leave the original at 1, which proves the params object
  // was cloned, and must make the codecs unequal, which proves equality looks inside the params.
  // The format is set as "cif" but read back as "h263-cif".
  kez_h263_video_params_set_format(KEZ_H263_VIDEO_PARAMS(copied), "cif", 2);
  EXPECT_EQ(kez_h263_video_params_get_fps_divisor(params, "h263-cif"), 1);
  EXPECT_FALSE(kez_codec_is_equal(copy, codec));
  g_object_unref(copied);

  EXPECT_EQ(serialized(codec, kez_codec_write_serialize),
            "<Codec><encoding_name>H263-1998</encoding_name><media_type>video</media_type>"
            "<mime_type>H263-1998</mime_type><payload_number>115</payload_number>"
            "<clock_rate>90000</clock_rate><bitrate>384000</bitrate></Codec>");
  // Level 1 indents the codec's lines by two spaces and those of its params by four; level 0 does
  // not indent the codec. A codec without params still gets the "Video parameters:" heading, and
  // both texts end with a blank line.
  EXPECT_EQ(take(kez_codec_get_debug_representation(codec, 1)),
            "  Media type: video\n  Encoding name: H263-1998\n  Payload type number: 115\n"
            "  Clock rate: 90000\n  Bitrate: 384000\n  Video parameters:\n"
            "    Max bitrate: 0\n\n");
  KezCodec *audio = make_codec("PCMU", 0, 8000, 64000);
  EXPECT_EQ(take(kez_codec_get_debug_representation(audio, 0)),
            "Media type: video\nEncoding name: PCMU\nPayload type number: 0\n"
            "Clock rate: 8000\nBitrate: 64000\nVideo parameters:\n\n");

  // The list copies each codec.
  KezCodecList *list = kez_codec_list_new();
  kez_codec_list_append(list, audio);
  // Prepending puts this codec in front of audio, so index 0 of the copied list is the copy of
  // codec.
  kez_codec_list_prepend(list, codec);
  KezCodecList *list_copy = kez_codec_list_copy(list);
  ASSERT_EQ(kez_codec_list_size(list_copy), 2);
  KezCodec *first = kez_codec_list_get_at(list_copy, 0);
  // has_item looks for the same object, not an equal one: first equals codec, which is in list,
  // and still is not found there.
  EXPECT_FALSE(kez_codec_list_has_item(list, first));
  EXPECT_TRUE(kez_codec_is_equal(first, codec));
  g_object_unref(first);
  // The list holds two codecs here, yet its text shows neither of them.
  EXPECT_EQ(serialized(list, kez_codec_list_write_serialize), "<CodecList/>");
  KezPayloadType *pt = kez_payload_type_new();
  EXPECT_EQ(serialized(pt, kez_payload_type_write_serialize), "<PayloadType/>");
  g_object_unref(pt);
  g_object_unref(list_copy);
  g_object_unref(list);
  g_object_unref(audio);
  g_object_unref(copy);
  g_object_unref(codec);
  g_object_unref(params);
}

TEST(Codec, ReaderKnowsTheTypeNames)
{
  // Only the type of the result is checked. Field values in the text, such as payload number 8,
  // are not compared afterwards.
  struct Case {
    const char *text;
    GType type;
  } cases[] = {
      {"<Codec><encoding_name>PCMA</encoding_name><payload_number>8</payload_number></Codec>",
       KEZ_TYPE_CODEC},
      {"<CodecList/>", KEZ_TYPE_CODEC_LIST},
      {"<PayloadType/>", KEZ_TYPE_PAYLOAD_TYPE},
      {"<H263VideoParams><max_bitrate>7</max_bitrate></H263VideoParams>",
       KEZ_TYPE_H263_VIDEO_PARAMS},
      {"<H264VideoParams><max_level>13</max_level></H264VideoParams>", KEZ_TYPE_H264_VIDEO_PARAMS},
      {"<H264SimulcastVideoParams/>", KEZ_TYPE_H264_SIMULCAST_VIDEO_PARAMS},
      {"<VideoFormat><width>4</width></VideoFormat>", KEZ_TYPE_VIDEO_FORMAT},
  };
  for (const Case &c : cases) {
    GObject *object = kez_serialize_read(c.text, (gint)strlen(c.text));
    // An assertion that ends the test, since G_OBJECT_TYPE on the next line reads through the
    // pointer.
    ASSERT_NE(object, nullptr) << c.text;
    // Compares the exact type of the instance, so an object of a parent or derived class would not
    // pass.
    EXPECT_EQ(G_OBJECT_TYPE(object), c.type) << c.text;
    g_object_unref(object);
  }
}

TEST(FormatSpec, RatesAreasAndComparisons)
{
  // Width times height times fps_n is divided by fps_d last, and the fraction is cut off: 176 x
  // 144 x 30000 / 1001 is 759560.4 and gives 759560. Dividing the rate first would make it 29 and
  // the result 734976. A denominator of 0 must give 0 instead of a division by zero.
  struct Pps {
    gint width, height, fps_n, fps_d, pixels;
  } pps[] = {{640, 480, 30, 1, 9216000},   {176, 144, 30000, 1001, 759560},
             {1280, 720, 30, 1, 27648000}, {1280, 800, 30, 6, 5120000},
             {352, 288, 30, 0, 0},         {0, 0, 0, 0, 0}};
  for (const Pps &p : pps) {
    KezFormatSpec *spec = kez_format_spec_new(p.width, p.height, p.fps_n, p.fps_d, "generic");
    EXPECT_EQ(kez_format_spec_pixels_per_second(spec), p.pixels) << p.width << "x" << p.height;
    EXPECT_EQ(kez_format_spec_calculate_pixel_area(spec), p.width * p.height);
    g_object_unref(spec);
  }

  KezFormatSpec *a = kez_format_spec_new(640, 480, 30, 1, "a");
  KezFormatSpec *b = kez_format_spec_new(640, 480, 60, 2, "b");
  KezFormatSpec *slow = kez_format_spec_new(640, 480, 15, 1, "a");
  KezFormatSpec *no_rate = kez_format_spec_new(640, 480, 30, 0, "a");
  // compare treats 30/1 and 60/2 as the same rate and ignores the names "a" and "b". is_equal is
  // stricter, and equals_framerate takes the two numbers as they stand, so 60/2 is not 30/1 there.
  EXPECT_TRUE(kez_format_spec_compare(a, b));
  EXPECT_FALSE(kez_format_spec_is_equal(a, b));
  EXPECT_FALSE(kez_format_spec_equals_framerate(a, 60, 2));
  EXPECT_TRUE(kez_format_spec_equals_framerate(a, 30, 1));
  EXPECT_TRUE(kez_format_spec_equals_resolution(a, 640, 480));
  EXPECT_FALSE(kez_format_spec_compare(a, slow));
  // The order of arguments matters: the first spec must be at least as fast as the second. 30
  // frames cover 15, but 15 do not cover 30, and a rate with denominator 0 covers nothing.
  EXPECT_TRUE(kez_format_spec_compare_resolution_ensure_compatible_framerate(a, slow));
  EXPECT_FALSE(kez_format_spec_compare_resolution_ensure_compatible_framerate(slow, a));
  EXPECT_FALSE(kez_format_spec_compare_resolution_ensure_compatible_framerate(no_rate, slow));
  EXPECT_FALSE(kez_format_spec_has_resolution_and_framerate(no_rate));
  EXPECT_TRUE(kez_format_spec_has_resolution_and_framerate(a));
  // Rates far beyond any camera must not overflow into a wrong answer.
  KezFormatSpec *huge = kez_format_spec_new(640, 480, G_MAXINT, 1, "a");
  // This rate is barely above 1, so it must lose against 30. Comparing by cross products needs 30
  // x 2147483646, which in 32 bits would typically wrap to -60 and turn the answer into TRUE.
  KezFormatSpec *huge_d = kez_format_spec_new(640, 480, G_MAXINT, G_MAXINT - 1, "a");
  EXPECT_TRUE(kez_format_spec_compare_resolution_ensure_compatible_framerate(huge, a));
  EXPECT_FALSE(kez_format_spec_compare_resolution_ensure_compatible_framerate(huge_d, a));
  // 307200 pixels at this rate do not fit a gint, so the result stops at the largest value.
  EXPECT_EQ(kez_format_spec_pixels_per_second(huge), G_MAXINT);
  g_object_unref(huge);
  g_object_unref(huge_d);

  // Changes slow for good, so the comparisons that need it at 640x480 and 15 frames have to come
  // before.
  kez_format_spec_change_resolution(slow, 320, 240);
  kez_format_spec_change_framerate(slow, 25, 1);
  // Replaces the denominator only: 25/1 becomes 25/5 and is kept that way, not reduced to 5/1.
  kez_format_spec_change_framerate_divisor(slow, 5);
  EXPECT_TRUE(kez_format_spec_equals_resolution(slow, 320, 240));
  EXPECT_TRUE(kez_format_spec_equals_framerate(slow, 25, 5));
  EXPECT_EQ(kez_format_spec_get_framerate_divisor(slow), 5);
  EXPECT_TRUE(kez_format_spec_matches_name(slow, "a"));
  EXPECT_FALSE(kez_format_spec_matches_name(slow, "b"));

  // The limit lies somewhere above 4:3 and no higher than 16:10: 1024x768 is 1.33 and not wide,
  // 1280x800 is 1.6 and wide. A height of 0 must give FALSE without dividing by it.
  struct Wide {
    gint width, height;
    gboolean wide;
  } wides[] = {{1024, 768, FALSE}, {640, 480, FALSE}, {1024, 576, TRUE}, {1280, 800, TRUE},
               {1280, 720, TRUE},  {352, 288, FALSE}, {100, 0, FALSE}};
  for (const Wide &w : wides) {
    KezFormatSpec *spec = kez_format_spec_new(w.width, w.height, 30, 1, NULL);
    EXPECT_EQ(kez_format_spec_is_wide_aspect(spec), w.wide) << w.width << "x" << w.height;
    g_object_unref(spec);
  }
  g_object_unref(a);
  g_object_unref(b);
  g_object_unref(slow);
  g_object_unref(no_rate);
}

TEST(FormatSpec, ListCopyHoldsNewEqualObjects)
{
  KezFormatSpecList *list = kez_format_spec_list_new();
  KezFormatSpec *one = kez_format_spec_new(352, 288, 30, 1, "cif");
  // Has no name, so copying and comparing the list must cope with NULL.
  KezFormatSpec *two = kez_format_spec_new(176, 144, 30, 2, NULL);
  kez_format_spec_list_append(list, one);
  kez_format_spec_list_append(list, two);
  KezFormatSpecList *copy = kez_format_spec_list_copy(list);
  EXPECT_FALSE(kez_format_spec_list_has_item(copy, one));
  EXPECT_TRUE(kez_format_spec_list_has_item(list, one));
  EXPECT_TRUE(kez_format_spec_list_is_equal(copy, list));
  // The returned object is the one in the list, with a reference to drop. Changing its divisor
  // from 2 to 3 therefore changes copy, while list keeps 30/2 and the two become unequal.
  KezFormatSpec *copied = kez_format_spec_list_get_at(copy, 1);
  kez_format_spec_change_framerate_divisor(copied, 3);
  g_object_unref(copied);
  EXPECT_FALSE(kez_format_spec_list_is_equal(copy, list));
  kez_format_spec_list_remove(list, two);
  EXPECT_EQ(kez_format_spec_list_size(list), 1);
  // Now the lengths differ too, 1 against 2.
  EXPECT_FALSE(kez_format_spec_list_is_equal(copy, list));
  EXPECT_EQ(serialized(list, kez_format_spec_list_write_serialize), "<FormatSpecList/>");
  g_object_unref(copy);
  g_object_unref(list);
  g_object_unref(one);
  g_object_unref(two);
}

TEST(VideoFormat, SerializeCopyEqual)
{
  KezVideoFormat *f = kez_video_format_new();
  g_object_set(f, "width", 1280, "height", 720, NULL);
  EXPECT_EQ(serialized(f, kez_video_format_write_serialize),
            "<VideoFormat><width>1280</width><height>720</height></VideoFormat>");
  KezVideoFormat *copy = kez_video_format_copy(f);
  EXPECT_TRUE(kez_video_format_is_equal(copy, f));
  // One line more in height must be enough to break equality.
  g_object_set(copy, "height", 721, NULL);
  EXPECT_FALSE(kez_video_format_is_equal(copy, f));
  g_object_unref(copy);
  g_object_unref(f);
}

TEST(Wrappers, HoldAndHandOutReferences)
{
  // GStreamer has to be initialised before pads, elements or caps are made.
  gst_init(NULL, NULL);
  // wrap_pad takes over the caller's reference: the wrapper then holds the only one.
  GstPad *pad = gst_pad_new("sink", GST_PAD_SINK);
  // A new pad starts with a floating reference. Sinking it gives the test a real one with the
  // count at 1, so a count still at 1 after wrapping means the reference moved and none was added.
  gst_object_ref_sink(pad);
  KezPadWrapper *pw = wrap_pad(pad);
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pad), 1);
  GstPad *got = (GstPad *)kez_pad_wrapper_get_pad(pw);
  EXPECT_EQ(got, pad);
  // The getter adds a reference for the caller: one for the wrapper, one for got.
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pad), 2);
  gst_object_unref(got);
  // The element setter serves pad wrappers too; setting the held object again is safe.
  kez_element_wrapper_set_element(KEZ_ELEMENT_WRAPPER(pw), pad);
  // Back to 1 after got was dropped. Setting the pad already held must neither leave an extra
  // reference behind nor let the last one go on the way.
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(pad), 1);
  EXPECT_EQ(serialized(pw, kez_pad_wrapper_write_serialize), "<PadWrapper/>");
  g_object_unref(pw);

  GstElement *element = gst_element_factory_make("identity", NULL);
  // The identity element comes from a plugin, and the factory returns NULL when it cannot find it;
  // the calls below need a real element.
  ASSERT_NE(element, nullptr);
  gst_object_ref_sink(element);
  KezElementWrapper *ew = wrap_element(element);
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element), 1);
  KezElementWrapperList *list = kez_element_wrapper_list_new();
  kez_element_wrapper_list_append(list, ew);
  EXPECT_EQ(kez_element_wrapper_list_size(list), 1);
  EXPECT_EQ(serialized(list, kez_element_wrapper_list_write_serialize), "<ElementWrapperList/>");
  EXPECT_EQ(serialized(ew, kez_element_wrapper_write_serialize), "<ElementWrapper/>");
  // The wrapper held the only reference, so element must not be used after this call.
  kez_element_wrapper_set_element(ew, NULL);
  EXPECT_EQ(kez_element_wrapper_get_element(ew), nullptr);
  g_object_unref(list);
  g_object_unref(ew);

  GstCaps *caps = gst_caps_from_string("video/x-raw,format=I420");
  KezCapsWrapper *cw = wrap_caps(caps);
  // Caps have no floating reference, so nothing is sunk first; the one from gst_caps_from_string
  // passes straight to the wrapper.
  EXPECT_EQ(GST_CAPS_REFCOUNT_VALUE(caps), 1);
  GstCaps *got_caps = kez_caps_wrapper_get_caps(cw);
  EXPECT_EQ(got_caps, caps);
  gst_caps_unref(got_caps);
  kez_caps_wrapper_set_caps(cw, NULL);
  EXPECT_EQ(kez_caps_wrapper_get_caps(cw), nullptr);
  EXPECT_EQ(serialized(cw, kez_caps_wrapper_write_serialize), "<CapsWrapper/>");
  g_object_unref(cw);

  GstBuffer *buffer = gst_buffer_new_allocate(NULL, 16, NULL);
  KezMiniObjectWrapper *mw = kez_mini_object_wrapper_new();
  kez_mini_object_wrapper_set_mini_object(mw, GST_MINI_OBJECT(buffer));
  // Unlike the wrap functions above, this setter takes a reference of its own. The test drops its
  // one here, and the buffer lives on through the wrapper.
  gst_buffer_unref(buffer);
  GstMiniObject *held = kez_mini_object_wrapper_get_mini_object(mw);
  EXPECT_EQ(held, GST_MINI_OBJECT(buffer));
  EXPECT_EQ(gst_buffer_get_size(GST_BUFFER(held)), 16u);
  gst_mini_object_unref(held);
  EXPECT_EQ(serialized(mw, kez_mini_object_wrapper_write_serialize), "<MiniObjectWrapper/>");
  g_object_unref(mw);

  // The structure wrapper holds a copy and lends the same pointer every time.
  GstStructure *s =
      gst_structure_new("application/x-rtp-source-app", "subtype", G_TYPE_UINT, 1u, NULL);
  KezStructureWrapper *sw = kez_structure_wrapper_new();
  kez_structure_wrapper_set_structure(sw, s);
  // Freed before the first read, so whatever the getter lends cannot be this structure.
  gst_structure_free(s);
  // Nothing frees lent afterwards: it belongs to the wrapper and is valid only until the structure
  // is replaced or the wrapper goes.
  GstStructure *lent = kez_structure_wrapper_get_structure(sw);
  EXPECT_EQ(kez_structure_wrapper_get_structure(sw), lent);
  EXPECT_TRUE(gst_structure_has_name(lent, "application/x-rtp-source-app"));
  kez_structure_wrapper_set_structure(sw, lent); // its own structure again
  // Fetched anew, because setting the structure may have replaced the object behind lent.
  EXPECT_TRUE(gst_structure_has_name(kez_structure_wrapper_get_structure(sw),
                                     "application/x-rtp-source-app"));
  kez_structure_wrapper_set_structure(sw, NULL);
  EXPECT_EQ(kez_structure_wrapper_get_structure(sw), nullptr);
  EXPECT_EQ(serialized(sw, kez_structure_wrapper_write_serialize), "<StructureWrapper/>");
  g_object_unref(sw);
}

} // namespace
