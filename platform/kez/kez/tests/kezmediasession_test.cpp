// Media session descriptors, session types, stream ids, simulcast capabilities and stream info.
#include <gtest/gtest.h>

#include "kezvaluetesthelpers.h"

#include "kezh264simulcastvideoparams.h"
#include "kezh264videoparams.h"
#include "kezmediasessiondescriptor.h"
#include "kezmediasessiontype.h"
#include "kezmediastreamid.h"
#include "kezserialize.h"
#include "kezsimulcastvideostreaminfo.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{

using kez_test::get_int;
using kez_test::get_string;
using kez_test::take;

// Builds a codec with a clock rate fixed at 8000 and hands the caller one reference to release.
// The caller also keeps its own reference to params, which is why tests that pass some still unref
// them at the end.
KezCodec *make_codec(const char *name, gint pn, gint bitrate, KezVideoParams *params = NULL)
{
  KezCodec *codec = kez_codec_new();
  // A NULL params is read as the value of "video-params" and does not end the argument list. Only
  // a NULL where a property name is expected does that, so the closing NULL has to stay.
  g_object_set(codec, "encoding-name", name, "payload-number", pn, "clock-rate", 8000, "bitrate",
               bitrate, "video-params", params, NULL);
  return codec;
}

// "NAME:pn NAME:pn ..." of the descriptor's codecs in order.
std::string codecs(KezMediaSessionDescriptor *d)
{
  std::string out;
  for (gint i = 0; i < kez_media_session_descriptor_get_codec_count(d); i++) {
    // The getter returns a reference of our own, so each pass must release it after reading the
    // name and number.
    KezCodec *c = kez_media_session_descriptor_get_codec(d, i);
    // The separator goes before every codec but the first, so an empty list gives an empty string
    // and the expected texts need no trailing space.
    out += (i ? " " : "") + get_string(c, "encoding-name") + ":" +
           std::to_string(get_int(c, "payload-number"));
    g_object_unref(c);
  }
  return out;
}

// Makes an "audio"/"main" descriptor holding the listed codecs in order. The second number of each
// pair is the payload number; one bitrate, 0 by default, is shared by all of them. The caller
// releases the descriptor.
KezMediaSessionDescriptor *with_codecs(std::initializer_list<std::pair<const char *, gint>> list,
                                       gint bitrate = 0)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("audio", "main");
  for (const auto &[name, pn] : list) {
    KezCodec *c = make_codec(name, pn, bitrate);
    kez_media_session_descriptor_add_codec(d, c);
    // The descriptor holds its own reference after the add, so dropping ours leaves the codec
    // alive in the list.
    g_object_unref(c);
  }
  return d;
}

// Checks a fresh descriptor first and only then changes ports and addresses, because the default
// checks depend on nothing having been set yet.
TEST(MediaSessionDescriptor, DefaultsAndProperties)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("video", "main");
  struct IntCase {
    const char *property;
    gint value;
  } ints[] = {{"rtp-port", 21000},   {"rtcp-port", 21001}, {"hold-mode", 3},
              {"total-bitrate", -1}, {"rtp-conn-id", -1},  {"rtcp-conn-id", -1},
              {"use-sip-fur", 1},    {"use-rtcp-pli", 1},  {"under-test", 0}};
  for (const IntCase &c : ints) {
    GValue v = G_VALUE_INIT;
    // The table mixes integer and boolean properties, so the value type comes from the property's
    // own spec. The assertion that follows stops the test on an unknown name before spec is
    // dereferenced.
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(d), c.property);
    ASSERT_NE(spec, nullptr) << c.property;
    g_value_init(&v, spec->value_type);
    g_object_get_property(G_OBJECT(d), c.property, &v);
    // A GValue has to be read with the getter for its type, so booleans take their own branch and
    // compare as 0 or 1.
    gint got = G_VALUE_HOLDS_BOOLEAN(&v) ? g_value_get_boolean(&v) : g_value_get_int(&v);
    EXPECT_EQ(got, c.value) << c.property;
    g_value_unset(&v);
  }
  for (const char *p : {"rtp-ip", "rtp-relay-ip", "rtp-rflx-ip", "rtcp-ip", "rtcp-relay-ip",
                        "rtcp-rflx-ip", "encryption-key"})
    EXPECT_EQ(get_string(d, p), "") << p;
  EXPECT_EQ(get_string(d, "media-type"), "video");
  EXPECT_EQ(get_string(d, "label"), "main");
  EXPECT_EQ(kez_media_session_descriptor_get_codec_count(d), 0);
  EXPECT_EQ(kez_media_session_descriptor_get_max_codec_rate(d), 0);
  EXPECT_EQ(kez_media_session_descriptor_get_top_codec_rate(d), 0);
  // With no codecs the rates are 0, the lookup gives NULL and removal reports FALSE, so callers
  // can use these on an empty descriptor.
  EXPECT_EQ(kez_media_session_descriptor_get_lowest_bitrate_codec(d), nullptr);
  EXPECT_FALSE(kez_media_session_descriptor_remove_top_codec(d));

  // The argument is a new base, not an amount to add: RTP moves from 21000 to 30000, not to 51000,
  // and RTCP takes the next port, 30001.
  kez_media_session_descriptor_offset_ports(d, 30000);
  EXPECT_EQ(get_int(d, "rtp-port"), 30000);
  EXPECT_EQ(get_int(d, "rtcp-port"), 30001);
  // Only the RTCP address is set before the override, which shows that the override fills an
  // address that is missing and leaves one that is present.
  g_object_set(d, "rtcp-ip", "10.0.0.9", NULL);
  kez_media_session_descriptor_maybe_override_ip(d, "192.0.2.1");
  EXPECT_EQ(get_string(d, "rtp-ip"), "192.0.2.1");
  EXPECT_EQ(get_string(d, "rtcp-ip"), "10.0.0.9");
  // An address cleared with NULL counts as missing again, so the second override replaces it with
  // the new address.
  g_object_set(d, "rtp-ip", NULL, NULL);
  kez_media_session_descriptor_maybe_override_ip(d, "192.0.2.2");
  EXPECT_EQ(get_string(d, "rtp-ip"), "192.0.2.2");
  EXPECT_TRUE(kez_media_session_descriptor_match_media_type(d, "video", "main"));
  // Matching is case-sensitive and needs both media type and label to agree. A NULL media type
  // matches nothing here.
  EXPECT_FALSE(kez_media_session_descriptor_match_media_type(d, "Video", "main"));
  EXPECT_FALSE(kez_media_session_descriptor_match_media_type(d, "video", "presentation"));
  EXPECT_FALSE(kez_media_session_descriptor_match_media_type(d, NULL, "main"));
  KezMediaSessionDescriptor *duo = kez_media_session_descriptor_new("video", "presentation");
  KezMediaSessionDescriptor *main2 = kez_media_session_descriptor_new("video", "main");
  EXPECT_FALSE(kez_media_session_descriptor_is_same_media_type_and_label(d, duo));
  EXPECT_TRUE(kez_media_session_descriptor_is_same_media_type_and_label(d, main2));
  g_object_unref(duo);
  g_object_unref(main2);
  g_object_unref(d);
}

// Both halves reuse one descriptor and set every property they depend on in each round, so no case
// inherits state from the one before.
TEST(MediaSessionDescriptor, CanReceiveAndCryptoSuite)
{
  // Receiving needs hold mode 2 or 3 and a port above 9: mode 3 passes with port 10 and fails with
  // 9. Mode 7 fails although it has the same bits set as 2 and 3, so the mode is compared as a
  // whole value and not as a bit mask.
  struct Case {
    gint mode, port;
    gboolean can;
  } cases[] = {{3, 0, FALSE}, {1, 21000, FALSE}, {0, 21000, FALSE}, {2, 21000, TRUE},
               {3, 10, TRUE}, {3, 9, FALSE},     {7, 21000, FALSE}};
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("audio", "main");
  for (const Case &c : cases) {
    g_object_set(d, "hold-mode", c.mode, "rtp-port", c.port, NULL);
    EXPECT_EQ(kez_media_session_descriptor_can_receive(d), c.can) << c.mode << " " << c.port;
  }
  // The suite is whatever stands before the first bar, even when that is nothing, as in "|x". A
  // key without a bar gives the unrecognized text, and a NULL key gives the literal text "(null)",
  // not a NULL pointer.
  struct Key {
    const char *key;
    const char *suite;
  } keys[] = {
      {"AES_CM_128_HMAC_SHA1_80|1:1|00112233445566778899aabbccddeeff0011223344556677889900aabbcc",
       "AES_CM_128_HMAC_SHA1_80"},
      {"AES_CM_128_HMAC_SHA1_32||ff", "AES_CM_128_HMAC_SHA1_32"},
      {"|x", ""},
      {"00112233", "<unrecognized crypto suite>"},
      {"", "(null)"},
      {NULL, "(null)"}};
  for (const Key &k : keys) {
    g_object_set(d, "encryption-key", k.key, NULL);
    EXPECT_EQ(take(kez_media_session_descriptor_get_crypto_suite(d)), k.suite)
        << (k.key ? k.key : "NULL");
  }
  g_object_unref(d);
}

// Each step works on the list the previous one left behind, so inserting or reordering a step
// changes the expected text of those after it.
TEST(MediaSessionDescriptor, CodecListOperations)
{
  KezMediaSessionDescriptor *d = with_codecs({{"PCMU", 0}, {"PCMA", 8}});
  KezCodec *g722 = make_codec("G7221", 121, 24000);
  kez_media_session_descriptor_add_codec_front(d, g722);
  EXPECT_EQ(codecs(d), "G7221:121 PCMU:0 PCMA:8");
  KezCodec *found = kez_media_session_descriptor_get_codec_by_name(d, "PCMA");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(get_int(found, "payload-number"), 8);
  g_object_unref(found);
  // Name lookup is case-sensitive and returns NULL when nothing matches, so there is no reference
  // to release here.
  EXPECT_EQ(kez_media_session_descriptor_get_codec_by_name(d, "pcma"), nullptr);
  found = kez_media_session_descriptor_get_codec_by_payload_number(d, 121);
  // The lookup returns the stored codec itself, not a copy; a change made through the result would
  // show in the descriptor.
  EXPECT_EQ(found, g722);
  g_object_unref(found);
  EXPECT_EQ(kez_media_session_descriptor_get_codec_by_payload_number(d, 99), nullptr);

  // Moving the codec that is already in front must neither duplicate it nor disturb the order.
  kez_media_session_descriptor_move_codec_front(d, g722);
  EXPECT_EQ(codecs(d), "G7221:121 PCMU:0 PCMA:8");
  KezCodec *pcma = kez_media_session_descriptor_get_codec(d, 2);
  // The moved codec leaves its old place and the others keep their relative order: PCMA goes from
  // index 2 to 0 and the other two shift down by one.
  kez_media_session_descriptor_move_codec_front(d, pcma);
  EXPECT_EQ(codecs(d), "PCMA:8 G7221:121 PCMU:0");
  g_object_unref(pcma);

  // The offset is added to every number, the low ones included: 8 becomes 18, 121 becomes 131 and
  // 0 becomes 10. The call with -10 restores them, which the later expectations rely on.
  kez_media_session_descriptor_renumber_codecs(d, 10);
  EXPECT_EQ(codecs(d), "PCMA:18 G7221:131 PCMU:10");
  kez_media_session_descriptor_renumber_codecs(d, -10);
  // With three codecs the first one, PCMA, goes. With two left the call refuses and returns FALSE,
  // so it cannot be used to empty a list.
  EXPECT_TRUE(kez_media_session_descriptor_remove_top_codec(d));
  EXPECT_EQ(codecs(d), "G7221:121 PCMU:0");
  EXPECT_FALSE(kez_media_session_descriptor_remove_top_codec(d)); // two stay
  EXPECT_EQ(codecs(d), "G7221:121 PCMU:0");
  // Removal by name has no such lower limit and can go down to one codec. A name that is not in
  // the list changes nothing.
  kez_media_session_descriptor_remove_codec(d, "PCMU");
  kez_media_session_descriptor_remove_codec(d, "none");
  EXPECT_EQ(codecs(d), "G7221:121");
  // This takes a reference to the descriptor's live list before the codecs are removed, so that
  // the check below can tell emptying that list from swapping in a new one.
  KezCodecList *list = NULL;
  g_object_get(d, "codecs", &list, NULL);
  kez_media_session_descriptor_remove_codecs(d);
  EXPECT_EQ(kez_media_session_descriptor_get_codec_count(d), 0);
  EXPECT_EQ(kez_codec_list_size(list), 0); // the same list, emptied
  g_object_unref(list);
  g_object_unref(g722);
  g_object_unref(d);
}

// Covers the choice of the lowest bitrate, the order after moving that codec to the front, and the
// case where no codec has a usable rate.
TEST(MediaSessionDescriptor, LowestBitrateCodec)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("audio", "main");
  // A rate of 0 is skipped when looking for the lowest, or TELEPHONE-EVENT would win. The two
  // G7221 entries tie at 24000 to show that the earlier one is picked.
  const std::pair<const char *, gint> list[] = {
      {"TELEPHONE-EVENT", 0}, {"PCMU", 64000}, {"G7221", 24000}, {"G7221", 24000}};
  std::vector<KezCodec *> made;
  // Counting up from 96 gives the two G7221 codecs different numbers, 98 and 99, so the expected
  // text shows which of them moved.
  gint pn = 96;
  for (const auto &[name, rate] : list) {
    // The vector keeps our references, so the result can be compared by pointer with made[2].
    made.push_back(make_codec(name, pn++, rate));
    kez_media_session_descriptor_add_codec(d, made.back());
  }
  KezCodec *lowest = kez_media_session_descriptor_get_lowest_bitrate_codec(d);
  EXPECT_EQ(lowest, made[2]);
  g_object_unref(lowest);
  EXPECT_EQ(kez_media_session_descriptor_get_max_codec_rate(d), 64000);
  // The top rate is that of the first codec in the list, here TELEPHONE-EVENT with 0, while the
  // maximum looks at all of them. After the move it becomes 24000.
  EXPECT_EQ(kez_media_session_descriptor_get_top_codec_rate(d), 0);
  kez_media_session_descriptor_move_lowest_bitrate_codec_to_front(d);
  EXPECT_EQ(codecs(d), "G7221:98 TELEPHONE-EVENT:96 PCMU:97 G7221:99");
  EXPECT_EQ(kez_media_session_descriptor_get_top_codec_rate(d), 24000);
  for (KezCodec *c : made)
    g_object_unref(c);
  g_object_unref(d);

  // The 0 and 8 here are payload numbers; both codecs have bitrate 0. There is then no lowest
  // codec, and the move must leave the order alone.
  KezMediaSessionDescriptor *zero = with_codecs({{"PCMU", 0}, {"PCMA", 8}});
  EXPECT_EQ(kez_media_session_descriptor_get_lowest_bitrate_codec(zero), nullptr);
  kez_media_session_descriptor_move_lowest_bitrate_codec_to_front(zero);
  EXPECT_EQ(codecs(zero), "PCMU:0 PCMA:8");
  g_object_unref(zero);
}

// Checks that our codecs take over the far end's payload numbers while numbers stay unique in our
// list. The table matches by name alone; the second part adds video parameters.
TEST(MediaSessionDescriptor, PayloadAlignment)
{
  // In "displaced by a later match", PCMU takes 96 from L16. L16 cannot use 97, which the far end
  // gives to G7221, so it gets 98. In "own number clashes too", L16 takes 97 from G7221, which
  // moves to 98 because PCMU holds 96.
  struct Case {
    const char *what;
    std::initializer_list<std::pair<const char *, gint>> ours, theirs;
    const char *want;
  } cases[] = {
      {"each takes the far end's number",
       {{"G7221", 121}, {"PCMU", 0}, {"H264", 96}},
       {{"PCMU", 0}, {"G7221", 102}, {"H264", 109}},
       "G7221:102 PCMU:0 H264:109"},
      {"no match keeps its own", {{"G7221", 121}, {"L16", 97}}, {{"PCMU", 0}}, "G7221:121 L16:97"},
      {"first far-end match counts",
       {{"G7221", 121}},
       {{"G7221", 100}, {"G7221", 101}},
       "G7221:100"},
      // Two of ours match one of theirs: the second keeps its own number.
      {"two match one", {{"G7221", 121}, {"G7221", 122}}, {{"G7221", 110}}, "G7221:110 G7221:122"},
      // A number one of ours holds: the match takes it, ours moves to a free dynamic number
      // the far end does not use.
      {"aligned number taken", {{"PCMU", 0}, {"L16", 96}}, {{"PCMU", 96}}, "PCMU:96 L16:97"},
      {"displaced by a later match",
       {{"L16", 96}, {"PCMU", 8}},
       {{"PCMU", 96}, {"G7221", 97}},
       "L16:98 PCMU:96"},
      // Its own clashes too: the match still gets the far end's number.
      {"own number clashes too",
       {{"PCMU", 96}, {"L16", 96}, {"G7221", 97}},
       {{"L16", 97}},
       "PCMU:96 L16:97 G7221:98"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KezMediaSessionDescriptor *ours = with_codecs(c.ours);
    KezMediaSessionDescriptor *theirs = with_codecs(c.theirs);
    // The first descriptor is the one renumbered. The order of its codecs does not change, only
    // their numbers.
    kez_media_session_descriptor_align_payload_numbers(ours, theirs);
    EXPECT_EQ(codecs(ours), c.want);
    g_object_unref(ours);
    g_object_unref(theirs);
  }

  // Video parameters take part: H264 only aligns with H264 parameters of the same type.
  KezVideoParams *plain = KEZ_VIDEO_PARAMS(kez_h264_video_params_new());
  KezVideoParams *simulcast = KEZ_VIDEO_PARAMS(kez_h264_simulcast_video_params_new());
  KezMediaSessionDescriptor *ours = kez_media_session_descriptor_new("video", "main");
  KezMediaSessionDescriptor *theirs = kez_media_session_descriptor_new("video", "main");
  KezCodec *a = make_codec("H264", 96, 0, plain);
  // The simulcast codec comes first in the far end's list. A match by name alone would stop there
  // and give 109; the differing parameter type makes the search go on to the plain one with 110.
  KezCodec *b = make_codec("H264", 109, 0, simulcast);
  KezCodec *c = make_codec("H264", 110, 0, plain);
  kez_media_session_descriptor_add_codec(ours, a);
  kez_media_session_descriptor_add_codec(theirs, b);
  kez_media_session_descriptor_add_codec(theirs, c);
  kez_media_session_descriptor_align_payload_numbers(ours, theirs);
  // The codec is renumbered in place, so the reference held by the test sees the new number
  // without asking the descriptor again.
  EXPECT_EQ(get_int(a, "payload-number"), 110);
  // The casts give the braced list a single element type, without which the loop would not compile
  // over these different pointer types.
  for (gpointer o : {(gpointer)a, (gpointer)b, (gpointer)c, (gpointer)ours, (gpointer)theirs,
                     (gpointer)plain, (gpointer)simulcast})
    g_object_unref(o);
}

// Checks that a copy shares no codec or parameters with its source, then that the debug text
// leaves out the key material, and last how the list type copies and serializes.
TEST(MediaSessionDescriptor, CopyIsDeepAndTextHidesTheKey)
{
  KezH264VideoParams *params = kez_h264_video_params_new();
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("video", "main");
  KezCodec *h264 = make_codec("H264", 109, 768000, KEZ_VIDEO_PARAMS(params));
  kez_media_session_descriptor_add_codec(d, h264);
  g_object_set(d, "rtp-ip", "192.0.2.1", "rtcp-ip", "192.0.2.1", "total-bitrate", 768000,
               "encryption-key", "AES_CM_128_HMAC_SHA1_80|1:1|00112233445566778899", NULL);
  KezMediaSessionDescriptor *copy = kez_media_session_descriptor_copy(d);
  EXPECT_TRUE(kez_media_session_descriptor_is_equal(copy, d));
  KezCodec *copied = kez_media_session_descriptor_get_codec(copy, 0);
  EXPECT_NE(copied, h264);
  KezVideoParams *copied_params = NULL;
  // This returns a reference to the parameters inside the copy, not a further copy, so the change
  // made through it below really alters the copied descriptor.
  g_object_get(copied, "video-params", &copied_params, NULL);
  EXPECT_NE((gpointer)copied_params, (gpointer)params);
  // Changing the level to 13 in the copy must leave the source at 31. It must also make the
  // descriptors unequal, which shows that equality reaches down to a codec's video parameters.
  g_object_set(copied_params, "max-level", 13, NULL);
  EXPECT_EQ(get_int(params, "max-level"), 31);
  EXPECT_FALSE(kez_media_session_descriptor_is_equal(copy, d));
  g_object_unref(copied_params);
  g_object_unref(copied);

  std::string text = take(kez_media_session_descriptor_get_debug_representation(d, 0));
  // Only the part before the first codec is compared word for word, so the expected text does not
  // depend on how codecs print. The suite name stays readable, and everything after its bar is
  // replaced.
  EXPECT_EQ(text.substr(0, text.find("Codec 0")),
            "Media type: video\nLabel: main\nEnabled: yes\nRTP/RTCP IP address: "
            "192.0.2.1/192.0.2.1\nRTP/RTCP ports: 21000/21001\nTotal bitrate: 768000 bit/s\n"
            "Encryption key: AES_CM_128_HMAC_SHA1_80|<hidden>\nUse SIP FUR: yes\n"
            "Use RTCP PLI: yes\n");
  // The search runs over the whole text, codec section included, so key digits printed anywhere
  // would fail it.
  EXPECT_EQ(text.find("00112233"), std::string::npos);
  EXPECT_NE(text.find("Codec 0\n  Media type: "), std::string::npos);
  // Nesting shows as indentation: codec fields are indented by two spaces and the video parameters
  // inside a codec by four.
  EXPECT_NE(text.find("    Max level: 31\n"), std::string::npos);

  KezMediaSessionDescriptorList *list = kez_media_session_descriptor_list_new();
  kez_media_session_descriptor_list_append(list, d);
  // Copying the list copies its descriptors too: the first element is a different object with
  // equal content.
  KezMediaSessionDescriptorList *list_copy = kez_media_session_descriptor_list_copy(list);
  KezMediaSessionDescriptor *first = kez_media_session_descriptor_list_get_at(list_copy, 0);
  EXPECT_NE(first, d);
  EXPECT_TRUE(kez_media_session_descriptor_is_equal(first, d));
  // The writer appends to the string it is given and returns it. The list writes a bare element
  // even though it holds a descriptor, so the elements do not survive serialization.
  GString *s = kez_media_session_descriptor_list_write_serialize(list, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<MediaSessionDescriptorList/>");
  g_string_free(s, TRUE);
  g_object_unref(first);
  g_object_unref(list_copy);
  g_object_unref(list);
  g_object_unref(copy);
  g_object_unref(h264);
  g_object_unref(params);
  g_object_unref(d);
}

// Four threads add codecs to one descriptor while they also read rates and replace the key. An add
// lost to a race shows up as a count below 4 * 200 = 800.
TEST(MediaSessionDescriptor, ConcurrentUseKeepsTheListWhole)
{
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_new("audio", "main");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([d, t] {
      for (int i = 0; i < 200; i++) {
        // Each thread has its own number range, 0 to 199 for the first and 1000 to 1199 for the
        // second, so no two codecs share a payload number.
        KezCodec *c = make_codec("PCMU", t * 1000 + i, 64000 + i);
        kez_media_session_descriptor_add_codec(d, c);
        g_object_unref(c);
        // The result is ignored; the call is there to walk the list while other threads are
        // appending to it.
        kez_media_session_descriptor_get_max_codec_rate(d);
        // Switching the key on each pass makes its string be replaced while another thread may be
        // reading it for the suite.
        g_object_set(d, "encryption-key", i % 2 ? "A|b|c" : "", NULL);
        // The suite comes back as a newly allocated string that the caller must free.
        g_free(kez_media_session_descriptor_get_crypto_suite(d));
      }
    });
  // All threads must be joined before the count is read and before the last reference goes, since
  // they use d without holding a reference of their own.
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(kez_media_session_descriptor_get_codec_count(d), 800);
  g_object_unref(d);
}

TEST(MediaSessionType, KindsAndEquality)
{
  // Each row pairs a ready-made constructor with the two strings it stands for. "video" appears
  // twice, so the label is what separates the main video from the presentation.
  struct Kind {
    KezMediaSessionType *(*make)(void);
    const char *media_type, *label;
  } kinds[] = {{kez_media_session_type_audio, "audio", "main"},
               {kez_media_session_type_video, "video", "main"},
               {kez_media_session_type_duo, "video", "presentation"},
               {kez_media_session_type_h224, "application", "h224"}};
  for (const Kind &k : kinds) {
    KezMediaSessionType *t = k.make();
    EXPECT_EQ(get_string(t, "media-type"), k.media_type);
    EXPECT_EQ(get_string(t, "label"), k.label);
    // A type built from the plain strings must equal the ready-made one, so equality rests on the
    // strings and not on object identity.
    KezMediaSessionType *same = kez_media_session_type_new(k.media_type, k.label);
    EXPECT_TRUE(kez_media_session_type_is_equal(t, same));
    g_object_unref(same);
    g_object_unref(t);
  }
  KezMediaSessionType *video = kez_media_session_type_video();
  KezMediaSessionType *duo = kez_media_session_type_duo();
  // NULL is a valid value for both strings: two NULL types are equal, while a NULL label differs
  // from "main".
  KezMediaSessionType *none = kez_media_session_type_new(NULL, NULL);
  KezMediaSessionType *none2 = kez_media_session_type_new(NULL, NULL);
  KezMediaSessionType *half = kez_media_session_type_new("video", NULL);
  EXPECT_FALSE(kez_media_session_type_is_equal(video, duo));
  EXPECT_TRUE(kez_media_session_type_is_equal(none, none2));
  EXPECT_FALSE(kez_media_session_type_is_equal(half, video));
  // The target comes first and the source second. Here a type with NULL strings takes over both
  // strings from duo.
  kez_media_session_type_copy_assign(none, duo);
  EXPECT_TRUE(kez_media_session_type_is_equal(none, duo));
  for (gpointer o :
       {(gpointer)video, (gpointer)duo, (gpointer)none, (gpointer)none2, (gpointer)half})
    g_object_unref(o);
}

TEST(MediaStreamId, ListEquality)
{
  // Builds a list from plain numbers. The list keeps its own reference to each id, and the caller
  // releases the list.
  auto make = [](std::initializer_list<gint> ids) {
    KezMediaStreamIdList *list = kez_media_stream_id_list_new();
    for (gint id : ids) {
      KezMediaStreamId *s = kez_media_stream_id_new(id);
      kez_media_stream_id_list_append(list, s);
      g_object_unref(s);
    }
    return list;
  };
  // Equality needs the same length and the same order: a shorter prefix or the same ids reversed
  // are unequal, while two empty lists are equal.
  struct Case {
    std::initializer_list<gint> a, b;
    gboolean equal;
  } cases[] = {{{1, 2, 3}, {1, 2, 3}, TRUE},
               {{1, 2}, {1, 2, 3}, FALSE},
               {{1, 2, 3}, {3, 2, 1}, FALSE},
               {{}, {}, TRUE}};
  for (const Case &c : cases) {
    KezMediaStreamIdList *a = make(c.a), *b = make(c.b);
    EXPECT_EQ(kez_media_stream_id_list_is_equal(a, b), c.equal);
    g_object_unref(a);
    g_object_unref(b);
  }
  KezMediaStreamIdList *list = make({4, 5});
  KezMediaStreamIdList *copy = kez_media_stream_id_list_copy(list);
  EXPECT_TRUE(kez_media_stream_id_list_is_equal(copy, list));
  KezMediaStreamId *first = kez_media_stream_id_list_get_at(list, 0);
  // Membership goes by object identity. The copy holds an equal id 4, but in a different object,
  // so the original is not found in it.
  EXPECT_FALSE(kez_media_stream_id_list_has_item(copy, first));
  KezMediaStreamId *id_copy = kez_media_stream_id_copy(first);
  EXPECT_TRUE(kez_media_stream_id_is_equal(id_copy, first));
  GString *s = kez_media_stream_id_list_write_serialize(list, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<MediaStreamIdList/>");
  g_string_free(s, TRUE);
  for (gpointer o : {(gpointer)list, (gpointer)copy, (gpointer)first, (gpointer)id_copy})
    g_object_unref(o);
  // The bare elements that the list writers produce can be read back into an object, so an empty
  // body is valid input for the reader.
  for (const char *text : {"<MediaSessionDescriptorList/>", "<MediaStreamIdList/>"}) {
    GObject *o = kez_serialize_read(text, (gint)strlen(text));
    ASSERT_NE(o, nullptr) << text;
    g_object_unref(o);
  }
}

// Builds a 30 fps layer. The height follows from the width at 16:9, so 640 gives 360. The bitrate
// is set to the width so that a test can recognize a layer by that one number.
KezSimulcastSpatialCapability *capability(gint id, gint width)
{
  KezSimulcastSpatialCapability *c = kez_simulcast_spatial_capability_new();
  KezVideoFormat *f = kez_video_format_new();
  g_object_set(f, "width", width, "height", width * 9 / 16, NULL);
  g_object_set(c, "id", id, "name", "layer", "format", f, "fps-n", 30, "fps-d", 1, "bitrate", width,
               NULL);
  g_object_unref(f);
  return c;
}

// Checks how a quality from 0 to 1 picks one of three layers, and that a missing layer gives NULL.
TEST(SimulcastStreamInfo, CapabilityForQuality)
{
  KezSimulcastVideoStreamInfo *info = kez_simulcast_video_stream_info_new();
  KezSimulcastSpatialCapabilityList *caps = kez_simulcast_spatial_capability_list_new();
  for (auto [id, width] : {std::pair{0, 320}, std::pair{1, 640}, std::pair{2, 1280}}) {
    KezSimulcastSpatialCapability *c = capability(id, width);
    kez_simulcast_spatial_capability_list_append(caps, c);
    g_object_unref(c);
  }
  g_object_set(info, "spatial-capabilities", caps, NULL);
  // Below 0.25 gives the smallest layer, 0.25 up to and including 0.75 the middle one, and above
  // that up to 1 the largest. Values outside 0 to 1 give none, and so does NAN, for which every
  // ordered comparison is false.
  struct Case {
    gfloat quality;
    gint width; // 0: none
  } cases[] = {{0.0f, 320},  {0.2f, 320},  {0.25f, 640}, {0.5f, 640}, {0.75f, 640},
               {0.8f, 1280}, {1.0f, 1280}, {1.5f, 0},    {-0.1f, 0},  {NAN, 0}};
  for (const Case &c : cases) {
    KezSimulcastSpatialCapability *got =
        kez_simulcast_video_stream_info_get_capability_for_quality(info, c.quality);
    // A missing result is mapped to 0, a value none of the layers uses as its bitrate.
    EXPECT_EQ(got ? get_int(got, "bitrate") : 0, c.width) << c.quality;
    if (got)
      g_object_unref(got);
  }
  // No fallback to another layer.
  KezSimulcastSpatialCapability *top = kez_simulcast_spatial_capability_list_get_at(caps, 2);
  // The info object works on this same list, so removing the layer here takes effect there.
  // Quality 0.9 still asks for the largest layer; the bands do not stretch over the two that
  // remain.
  kez_simulcast_spatial_capability_list_remove(caps, top);
  EXPECT_EQ(kez_simulcast_video_stream_info_get_capability_for_quality(info, 0.9f), nullptr);
  g_object_unref(top);
  g_object_unref(caps);
  // Without a capability list being set, the lookup returns NULL even for a quality within range.
  KezSimulcastVideoStreamInfo *empty = kez_simulcast_video_stream_info_new();
  EXPECT_EQ(kez_simulcast_video_stream_info_get_capability_for_quality(empty, 0.5f), nullptr);
  g_object_unref(empty);
  g_object_unref(info);
}

// Follows one object through copying, comparing, viewing as its base types and writing at each
// level.
TEST(SimulcastStreamInfo, CopyEqualAndSerialize)
{
  KezSimulcastSpatialCapability *a = capability(1, 640);
  KezSimulcastSpatialCapability *b = kez_simulcast_spatial_capability_copy(a);
  EXPECT_TRUE(kez_simulcast_spatial_capability_is_equal(a, b));
  KezVideoFormat *f = kez_video_format_new();
  // The fresh format makes the two unequal, yet both write the same text, because the format is
  // left out of the serialized form. Equal text is therefore no proof of equal capabilities.
  g_object_set(b, "format", f, NULL); // differ only in their format
  g_object_unref(f);
  EXPECT_FALSE(kez_simulcast_spatial_capability_is_equal(a, b));
  GString *sa = kez_simulcast_spatial_capability_write_serialize(a, g_string_new(NULL));
  GString *sb = kez_simulcast_spatial_capability_write_serialize(b, g_string_new(NULL));
  EXPECT_STREQ(sa->str, sb->str);
  EXPECT_STREQ(sa->str, "<SimulcastSpatialCapability><id>1</id><name>layer</name><fps_n>30</fps_n>"
                        "<fps_d>1</fps_d><bitrate>640</bitrate></SimulcastSpatialCapability>");
  g_string_free(sa, TRUE);
  g_string_free(sb, TRUE);

  KezSimulcastVideoStreamInfo *info = kez_simulcast_video_stream_info_new();
  KezSimulcastSpatialCapabilityList *list = kez_simulcast_spatial_capability_list_new();
  kez_simulcast_spatial_capability_list_append(list, a);
  KezVideoFormat *format = kez_video_format_new();
  g_object_set(format, "width", 640, "height", 360, NULL);
  KezMediaSessionType *type = kez_media_session_type_video();
  g_object_set(info, "spatial-capabilities", list, "format", format, "frame-rate", 29.5f, "type",
               type, "codec-name", "H264s", "bitrate", 512, NULL);
  KezSimulcastVideoStreamInfo *copy = kez_simulcast_video_stream_info_copy(info);
  EXPECT_TRUE(kez_simulcast_video_stream_info_is_equal(copy, info));
  KezSimulcastSpatialCapabilityList *copied = NULL;
  KezVideoFormat *copied_format = NULL;
  gfloat rate = 0;
  gchar *codec_name = NULL;
  // Objects and strings obtained this way belong to the caller, so they are released below. The
  // pointers lead to what the copy itself holds.
  g_object_get(copy, "spatial-capabilities", &copied, "format", &copied_format, "frame-rate", &rate,
               "codec-name", &codec_name, NULL);
  EXPECT_NE(copied, list);
  // Membership goes by identity, so this shows that the capabilities were copied along with the
  // list.
  EXPECT_FALSE(kez_simulcast_spatial_capability_list_has_item(copied, a));
  EXPECT_NE(copied_format, format);
  EXPECT_TRUE(kez_video_format_is_equal(copied_format, format));
  // Exact comparison works because 29.5 has an exact binary form; a rate such as 29.97 would not
  // be a good choice here.
  EXPECT_EQ(rate, 29.5f);
  EXPECT_STREQ(codec_name, "H264s");
  g_free(codec_name);
  // Changing the width through the copy's own format must make it unequal to the source, so
  // equality compares the contents of the format.
  g_object_set(copied_format, "width", 1, NULL);
  EXPECT_FALSE(kez_simulcast_video_stream_info_is_equal(copy, info));

  // Both conversions return the same object under a base type, each with a reference of its own.
  // That is why as_video, as_stream and info are all released at the end although they are one
  // pointer.
  KezVideoStreamInfo *as_video = kez_simulcast_video_stream_info_to_video_stream_info(info);
  EXPECT_EQ((gpointer)as_video, (gpointer)info);
  KezStreamInfo *as_stream = kez_video_stream_info_to_stream_info(as_video);
  EXPECT_EQ((gpointer)as_stream, (gpointer)info);
  // Each writer covers only the fields of its own level: the frame rate here, codec name, suite
  // and bitrate in the stream info, and nothing for simulcast. The format, type and capability
  // list appear in none of them.
  GString *s = kez_video_stream_info_write_serialize(as_video, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<VideoStreamInfo><frame_rate>29.500000</frame_rate></VideoStreamInfo>");
  g_string_free(s, TRUE);
  s = kez_stream_info_write_serialize(as_stream, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<StreamInfo><codec_name>H264s</codec_name><crypto_suite></crypto_suite>"
                       "<bitrate>512</bitrate></StreamInfo>");
  g_string_free(s, TRUE);
  s = kez_simulcast_video_stream_info_write_serialize(info, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<SimulcastVideoStreamInfo/>");
  g_string_free(s, TRUE);
  for (gpointer o : {(gpointer)as_video, (gpointer)as_stream, (gpointer)copied,
                     (gpointer)copied_format, (gpointer)copy, (gpointer)type, (gpointer)format,
                     (gpointer)list, (gpointer)info, (gpointer)a, (gpointer)b})
    g_object_unref(o);
}

} // namespace
