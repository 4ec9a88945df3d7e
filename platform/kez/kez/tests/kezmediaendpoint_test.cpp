// Media endpoints: default media, ports and connection slots, bitrate distribution, hold,
// encryption, payload alignment; the hold helper's endpoint update and the configuration's
// local capabilities.
#include <gtest/gtest.h>

#include "kezvaluetesthelpers.h"

#include "kezconfig.h"
#include "kezh263videoparams.h"
#include "kezh264videoparams.h"
#include "kezhold.h"
#include "kezmediaendpoint.h"

#include <string>
#include <vector>

namespace
{

using kez_test::get_int;
using kez_test::get_string;
using kez_test::take;

// Sets an environment variable for one scope.
class ScopedEnv
{
public:
  ScopedEnv(const char *name, const char *value) : name_(name)
  {
    const char *old = g_getenv(name);
    had_ = old != NULL;
    if (had_)
      old_ = old;
    if (value)
      g_setenv(name, value, TRUE);
    else
      g_unsetenv(name);
  }
  ~ScopedEnv()
  {
    if (had_)
      g_setenv(name_.c_str(), old_.c_str(), TRUE);
    else
      g_unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  bool had_ = false;
};

KezMediaSessionDescriptor *session(KezMediaEndpoint *e, const char *type, const char *label)
{
  return kez_media_endpoint_get_session_descriptor_for_media_type(e, type, label);
}

// "NAME:pn NAME:pn" of one session's codecs.
std::string codecs(KezMediaEndpoint *e, const char *type, const char *label)
{
  KezMediaSessionDescriptor *d = session(e, type, label);
  if (!d)
    return "(none)";
  std::string out;
  for (gint i = 0; i < kez_media_session_descriptor_get_codec_count(d); i++) {
    KezCodec *c = kez_media_session_descriptor_get_codec(d, i);
    out += (i ? " " : "") + get_string(c, "encoding-name") + ":" +
           std::to_string(get_int(c, "payload-number"));
    g_object_unref(c);
  }
  g_object_unref(d);
  return out;
}

gint session_int(KezMediaEndpoint *e, const char *type, const char *label, const char *property)
{
  KezMediaSessionDescriptor *d = session(e, type, label);
  if (!d)
    return -999;
  gint v = get_int(d, property);
  g_object_unref(d);
  return v;
}

void set_session_int(KezMediaEndpoint *e, const char *type, const char *label, const char *property,
                     gint value)
{
  KezMediaSessionDescriptor *d = session(e, type, label);
  ASSERT_NE(d, nullptr);
  g_object_set(d, property, value, NULL);
  g_object_unref(d);
}

KezFloorControlInfo *floor_info(KezMediaEndpoint *e)
{
  KezFloorControlInfo *info = NULL;
  g_object_get(e, "floor-control-info", &info, NULL);
  return info;
}

const char *kKinds[][2] = {
    {"audio", "main"}, {"video", "main"}, {"video", "presentation"}, {"application", "h224"}};

TEST(MediaEndpoint, NewEndpointHasTheDefaultMedia)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  EXPECT_EQ(kez_media_endpoint_get_session_descriptor_count(e), 4);
  EXPECT_EQ(get_int(e, "max-kbitrate"), 768);
  EXPECT_EQ(get_string(e, "ip"), "127.0.0.1");
  struct Row {
    gint rtp, rtcp, bitrate;
  } rows[] = {
      {21000, 21001, 768000}, {21002, 21003, 768000}, {21004, 21005, 768000}, {21006, 21007, 4800}};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(std::string(kKinds[i][0]) + "/" + kKinds[i][1]);
    EXPECT_EQ(session_int(e, kKinds[i][0], kKinds[i][1], "rtp-port"), rows[i].rtp);
    EXPECT_EQ(session_int(e, kKinds[i][0], kKinds[i][1], "rtcp-port"), rows[i].rtcp);
    EXPECT_EQ(session_int(e, kKinds[i][0], kKinds[i][1], "total-bitrate"), rows[i].bitrate);
  }
  EXPECT_EQ(codecs(e, "audio", "main"), "MP4A-LATM:127 G7221:120 G7221:121 PCMA:8 PCMU:0 L16:11 "
                                        "TELEPHONE-EVENT:100");
  EXPECT_EQ(codecs(e, "application", "h224"), "h224:105");
  EXPECT_EQ(session_int(e, "audio", "main", "use-rtcp-pli"), FALSE);
  KezFloorControlInfo *info = floor_info(e);
  EXPECT_NE(info, nullptr);
  g_object_unref(info);
  g_object_unref(e);
}

TEST(MediaEndpoint, VideoCodecOrderFollowsTheSimulcastVariable)
{
  struct Case {
    const char *value;
    const char *main;
  } cases[] = {{NULL, "H264:122 H263-1998:97 H263:34 H264s:110"},
               {"0", "H264:122 H263-1998:97 H263:34 H264s:110"},
               {"yes", "H264:122 H263-1998:97 H263:34 H264s:110"},
               {"1", "H264s:110 H264:122 H263-1998:97 H263:34"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("ZUNA_SIMULCAST", c.value);
    KezMediaEndpoint *e = kez_media_endpoint_new();
    EXPECT_EQ(codecs(e, "video", "main"), c.main);
    EXPECT_EQ(codecs(e, "video", "presentation"), "H264:122 H263-1998:97 H263:34");
    g_object_unref(e);
  }
}

TEST(MediaEndpoint, H263CodecsCarryTheirPictureFormats)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  KezMediaSessionDescriptor *video = session(e, "video", "main");
  struct Case {
    const char *codec;
    const char *format;
    gint divisor;
  } cases[] = {{"H263-1998", "h263-hd", 1}, {"H263-1998", "h263-sqcif", 1},
               {"H263", "h263-4cif", 1},    {"H263", "h263-cif", 1},
               {"H263", "h263-vga", 0},     {"H263", "h263-hd", 0}};
  for (const Case &c : cases) {
    KezCodec *codec = kez_media_session_descriptor_get_codec_by_name(video, c.codec);
    ASSERT_NE(codec, nullptr);
    KezVideoParams *params = NULL;
    g_object_get(codec, "video-params", &params, NULL);
    EXPECT_EQ(kez_h263_video_params_get_fps_divisor(KEZ_H263_VIDEO_PARAMS(params), c.format),
              c.divisor)
        << c.codec << " " << c.format;
    g_object_unref(params);
    g_object_unref(codec);
  }
  g_object_unref(video);
  g_object_unref(e);
}

TEST(MediaEndpoint, DistributingABitrate)
{
  struct Case {
    gint kbps, audio, video, application;
  } cases[] = {{0, 0, 0, 4800}, {40, 40000, 40000, 4800}, {1024, 768000, 1024000, 4800}};
  for (const Case &c : cases) {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    kez_media_endpoint_set_and_distribute_bitrate(e, c.kbps);
    EXPECT_EQ(get_int(e, "max-kbitrate"), c.kbps);
    EXPECT_EQ(session_int(e, "audio", "main", "total-bitrate"), c.audio) << c.kbps;
    EXPECT_EQ(session_int(e, "video", "main", "total-bitrate"), c.video) << c.kbps;
    EXPECT_EQ(session_int(e, "video", "presentation", "total-bitrate"), c.video) << c.kbps;
    EXPECT_EQ(session_int(e, "application", "h224", "total-bitrate"), c.application);
    g_object_unref(e);
  }
}

struct Allocator {
  GObject parent;
};
struct AllocatorClass {
  GObjectClass parent_class;
};
std::vector<gint> g_requested;
gint allocate_range(KezPortRangeAllocator *, gint count)
{
  g_requested.push_back(count);
  return 30000;
}
void allocator_iface_init(KezPortRangeAllocatorInterface *iface)
{
  iface->allocate_range = allocate_range;
}
G_DEFINE_TYPE_WITH_CODE(Allocator, allocator, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_port_range_allocator_get_type(),
                                              allocator_iface_init))
void allocator_class_init(AllocatorClass *) {}
void allocator_init(Allocator *) {}

TEST(MediaEndpoint, PortsComeFromTheAllocatorInOneBlock)
{
  g_requested.clear();
  KezMediaEndpoint *e = kez_media_endpoint_new();
  GObject *allocator = G_OBJECT(g_object_new(allocator_get_type(), NULL));
  kez_media_endpoint_determine_ports(e, KEZ_PORT_RANGE_ALLOCATOR(allocator));
  EXPECT_EQ(g_requested, std::vector<gint>{10});
  EXPECT_EQ(get_int(e, "port-base"), 30000);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(session_int(e, kKinds[i][0], kKinds[i][1], "rtp-port"), 30000 + 2 * i);
    EXPECT_EQ(session_int(e, kKinds[i][0], kKinds[i][1], "rtcp-port"), 30001 + 2 * i);
  }
  KezFloorControlInfo *info = floor_info(e);
  EXPECT_EQ(get_int(info, "port"), 30008);
  g_object_unref(info);
  EXPECT_EQ(kez_media_endpoint_get_media_rtp_port(e, "video", "nothing"), 0);
  g_object_unref(allocator);
  g_object_unref(e);
}

TEST(MediaEndpoint, ConnectionsFillTheSlotsInOrder)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  // Even ids go to RTP slots, odd ones to the first free RTCP slot.
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40002, 2, "10.0.0.1:1", "192.0.2.1:2"));
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40003, 3, "", ""));
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40004, 4, "", ""));
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40005, 5, "", ""));
  EXPECT_EQ(session_int(e, "audio", "main", "rtp-conn-id"), 2);
  EXPECT_EQ(session_int(e, "audio", "main", "rtp-port"), 40002);
  EXPECT_EQ(session_int(e, "audio", "main", "rtcp-conn-id"), 3);
  EXPECT_EQ(session_int(e, "video", "main", "rtp-conn-id"), 4);
  EXPECT_EQ(session_int(e, "video", "main", "rtcp-conn-id"), 5);
  KezMediaSessionDescriptor *audio = session(e, "audio", "main");
  EXPECT_EQ(get_string(audio, "rtp-relay-ip"), "10.0.0.1:1");
  EXPECT_EQ(get_string(audio, "rtp-rflx-ip"), "192.0.2.1:2");
  g_object_unref(audio);
  // An id of 0 leaves the slot free: the next even id lands in it again.
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40006, 0, "", ""));
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40008, 6, "", ""));
  EXPECT_EQ(session_int(e, "video", "presentation", "rtp-conn-id"), 6);
  for (gint id : {7, 8, 9})
    EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 41000 + id, id, "", "")) << id;
  EXPECT_EQ(session_int(e, "application", "h224", "rtcp-conn-id"), 9);
  // All eight slots are taken: the floor-control record takes the next, then nothing does.
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 42000, 10, "", ""));
  KezFloorControlInfo *info = floor_info(e);
  EXPECT_EQ(get_int(info, "conn-id"), 10);
  EXPECT_EQ(get_int(info, "port"), 42000);
  g_object_unref(info);
  EXPECT_FALSE(kez_media_endpoint_set_conn_data(e, 42001, 11, "", ""));
  EXPECT_FALSE(kez_media_endpoint_set_conn_data(e, 42002, 12, "", ""));
  g_object_unref(e);

  // An odd id while the first RTP slot is free goes to that session's RTCP slot.
  e = kez_media_endpoint_new();
  EXPECT_TRUE(kez_media_endpoint_set_conn_data(e, 40001, 1, "", ""));
  EXPECT_EQ(session_int(e, "audio", "main", "rtcp-conn-id"), 1);
  EXPECT_EQ(session_int(e, "audio", "main", "rtp-conn-id"), -1);
  g_object_unref(e);
}

TEST(MediaEndpoint, ExcessVideoBitrate)
{
  struct Case {
    gint main_rate, presentation_rate, presentation_mode, share, excess;
  } cases[] = {
      {200000, 500000, 3, 300000, 100000}, // one under by 100000, shared by the one above
      {200000, 250000, 3, 300000, 0},      // both under: nobody to give it to
      {-1, 500000, 3, 300000, 300001},     // unset counts as below any share
      {200000, 500000, 1, 300000, 0},      // a session that does not receive does not count
  };
  for (const Case &c : cases) {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    set_session_int(e, "video", "main", "total-bitrate", c.main_rate);
    set_session_int(e, "video", "presentation", "total-bitrate", c.presentation_rate);
    set_session_int(e, "video", "presentation", "hold-mode", c.presentation_mode);
    EXPECT_EQ(kez_media_endpoint_get_excess_video_bitrate(e, c.share), c.excess)
        << c.main_rate << "/" << c.presentation_rate;
    g_object_unref(e);
  }
}

TEST(MediaEndpoint, HoldQueriesAndFloorControl)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  EXPECT_FALSE(kez_media_endpoint_is_on_hold(e));
  KezHold *hold = kez_hold_new();
  kez_hold_outgoing_hold(hold);
  kez_hold_modify_media_endpoint(hold, e);
  for (auto &kind : kKinds)
    EXPECT_EQ(session_int(e, kind[0], kind[1], "hold-mode"), 1);
  EXPECT_EQ(kez_media_endpoint_peek_hold_mode(e), 1);
  EXPECT_TRUE(kez_media_endpoint_is_on_hold(e));
  EXPECT_FALSE(kez_media_endpoint_can_receive_video(e));
  set_session_int(e, "video", "main", "hold-mode", 3);
  EXPECT_FALSE(kez_media_endpoint_is_on_hold(e));
  EXPECT_TRUE(kez_media_endpoint_can_receive_video(e));
  kez_media_endpoint_collect_session_hold_mode(e, 0);
  EXPECT_EQ(kez_media_endpoint_peek_hold_mode(e), 0);
  EXPECT_EQ(session_int(e, "video", "main", "hold-mode"), 3);
  g_object_unref(hold);

  kez_media_endpoint_set_floor_control_port(e, 0);
  EXPECT_TRUE(kez_media_endpoint_rejected_floor_control(e));
  kez_media_endpoint_set_floor_control_port(e, 10);
  EXPECT_FALSE(kez_media_endpoint_rejected_floor_control(e));
  kez_media_endpoint_clear_session_descriptors(e);
  EXPECT_EQ(kez_media_endpoint_get_session_descriptor_count(e), 0);
  EXPECT_FALSE(kez_media_endpoint_can_floor_control(e));
  EXPECT_FALSE(kez_media_endpoint_rejected_floor_control(e));
  EXPECT_TRUE(kez_media_endpoint_is_on_hold(e));
  g_object_unref(e);
}

TEST(MediaEndpoint, PresentationAlignsToOurMainVideoWhenTheFarEndHasNone)
{
  KezMediaEndpoint *ours = kez_media_endpoint_new();
  KezMediaEndpoint *theirs = kez_media_endpoint_new();
  kez_media_endpoint_remove_presentation(theirs);
  KezMediaSessionDescriptor *video = session(theirs, "video", "main");
  kez_media_session_descriptor_renumber_codecs(video, -1); // 121, 109, 96, 33
  g_object_unref(video);
  kez_media_endpoint_align_payload_numbers(ours, theirs);
  EXPECT_EQ(codecs(ours, "video", "main"), "H264:121 H263-1998:96 H263:33 H264s:109");
  EXPECT_EQ(codecs(ours, "video", "presentation"), "H264:121 H263-1998:96 H263:33");
  // Switched off, nothing moves.
  KezMediaEndpoint *fresh = kez_media_endpoint_new();
  g_object_set(fresh, "payload-number-alignment-enabled", FALSE, NULL);
  kez_media_endpoint_align_payload_numbers(fresh, theirs);
  EXPECT_EQ(codecs(fresh, "video", "main"), "H264:122 H263-1998:97 H263:34 H264s:110");
  g_object_unref(fresh);
  g_object_unref(theirs);
  g_object_unref(ours);
}

TEST(MediaEndpoint, EncryptionSetUpAndCompatibility)
{
  struct Setup {
    const char *transport, *policy;
    gboolean use, force;
  } setups[] = {{"TLS", "Auto", TRUE, FALSE},
                {"tls", "ON", TRUE, TRUE},
                {"udp", "on", FALSE, FALSE},
                {"tls", "off", FALSE, FALSE},
                {"tcp", "auto", FALSE, FALSE}};
  for (const Setup &s : setups) {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    KezMediaSessionDescriptor *audio = session(e, "audio", "main");
    g_object_set(audio, "encryption-key", "AES_CM_128_HMAC_SHA1_80|MKI:0:1|00", NULL);
    g_object_set(e, "media-encryption-policy", s.policy, NULL);
    kez_media_endpoint_setup_media_encryption_capabilities(e, s.transport);
    EXPECT_EQ(get_int(e, "use-media-encryption"), s.use) << s.transport << "/" << s.policy;
    EXPECT_EQ(get_int(e, "force-media-encryption"), s.force) << s.transport << "/" << s.policy;
    EXPECT_EQ(get_string(audio, "encryption-key"), "");
    g_object_unref(audio);
    g_object_unref(e);
  }

  struct Compat {
    const char *policy;
    gboolean other_use, other_force, compatible;
  } table[] = {{"off", TRUE, TRUE, FALSE},   {"off", TRUE, FALSE, TRUE},
               {"off", FALSE, FALSE, TRUE},  {"auto", TRUE, TRUE, TRUE},
               {"Auto", FALSE, FALSE, TRUE}, {"on", TRUE, TRUE, TRUE},
               {"on", TRUE, FALSE, TRUE},    {"ON", FALSE, FALSE, FALSE}};
  for (const Compat &c : table) {
    KezMediaEndpoint *e = kez_media_endpoint_new();
    KezMediaEndpoint *other = kez_media_endpoint_new();
    g_object_set(e, "media-encryption-policy", c.policy, NULL);
    g_object_set(other, "use-media-encryption", c.other_use, "force-media-encryption",
                 c.other_force, NULL);
    EXPECT_EQ(kez_media_endpoint_are_media_encryption_capabilities_compatable(e, other),
              c.compatible)
        << c.policy << " " << c.other_use << c.other_force;
    g_object_unref(other);
    g_object_unref(e);
  }

  // Negotiating leaves both sides agreeing, whichever side had SRTP.
  for (bool ours_first : {true, false}) {
    KezMediaEndpoint *a = kez_media_endpoint_new();
    KezMediaEndpoint *b = kez_media_endpoint_new();
    g_object_set(ours_first ? a : b, "use-media-encryption", TRUE, NULL);
    kez_media_endpoint_negotiate_media_encryption_capabilities(a, b);
    EXPECT_FALSE(get_int(a, "use-media-encryption"));
    EXPECT_FALSE(get_int(b, "use-media-encryption"));
    g_object_unref(a);
    g_object_unref(b);
  }
}

TEST(MediaEndpoint, CopyIsDeepAndSerializeLeavesSessionsOut)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  g_object_set(e, "ip", "192.0.2.7", "max-kbitrate", 512, NULL);
  KezMediaEndpoint *copy = kez_media_endpoint_copy(e);
  EXPECT_TRUE(kez_media_endpoint_is_equal(copy, e));
  set_session_int(copy, "audio", "main", "hold-mode", 0);
  EXPECT_EQ(session_int(e, "audio", "main", "hold-mode"), 3);
  KezFloorControlInfo *a = floor_info(e), *b = floor_info(copy);
  EXPECT_NE(a, b);
  g_object_unref(a);
  g_object_unref(b);
  EXPECT_EQ(kez_media_endpoint_get_session_descriptor_count(copy), 4);
  GString *text = kez_media_endpoint_write_serialize(e, g_string_new(NULL));
  EXPECT_STREQ(text->str,
               "<MediaEndpoint><ip>192.0.2.7</ip><media_port_range_start>21000"
               "</media_port_range_start><media_port_range_end>21900</media_port_range_end>"
               "<port_base>21000</port_base><hold_mode>3</hold_mode>"
               "<default_media_candidate_type>0</default_media_candidate_type>"
               "<enable_mns_mode>FALSE</enable_mns_mode><max_kbitrate>512</max_kbitrate>"
               "<payload_number_alignment_enabled>TRUE</payload_number_alignment_enabled>"
               "<media_encryption_policy>off</media_encryption_policy>"
               "<use_media_encryption>FALSE</use_media_encryption>"
               "<force_media_encryption>FALSE</force_media_encryption>"
               "<enabled_h264>TRUE</enabled_h264><enabled_h264_simulcast>TRUE"
               "</enabled_h264_simulcast><enabled_h263_1998>TRUE</enabled_h263_1998>"
               "<enabled_h263>TRUE</enabled_h263><enable_bfcp>TRUE</enable_bfcp></MediaEndpoint>");
  g_string_free(text, TRUE);
  std::string debug = take(kez_media_endpoint_get_debug_representation(e, 1));
  EXPECT_EQ(debug.rfind("  IP address: 192.0.2.7\n  Port base: 21000\n", 0), 0u) << debug;
  EXPECT_NE(debug.find("  BFCP floor control info: <not printed>\n"), std::string::npos);
  EXPECT_NE(debug.find("  Media session:\n    Media type: audio\n"), std::string::npos);
  g_object_unref(copy);
  g_object_unref(e);
}

TEST(MediaEndpoint, SimulcastAndCodecSwitches)
{
  KezMediaEndpoint *e = kez_media_endpoint_new();
  kez_media_endpoint_enable_h264_simulcast_codec(e, FALSE);
  EXPECT_EQ(codecs(e, "video", "main"), "H264:122 H263-1998:97 H263:34");
  EXPECT_FALSE(get_int(e, "enabled-h264-simulcast"));
  kez_media_endpoint_enable_h264_simulcast_codec(e, TRUE);
  kez_media_endpoint_enable_h264_simulcast_codec(e, TRUE);
  EXPECT_EQ(codecs(e, "video", "main"), "H264:122 H263-1998:97 H263:34 H264s:110");
  KezMediaSessionDescriptor *video = session(e, "video", "main");
  KezCodec *h263 = kez_media_session_descriptor_get_codec_by_name(video, "H263");
  g_object_set(e, "enabled-h263", FALSE, NULL);
  EXPECT_FALSE(kez_media_endpoint_is_codec_supported(e, h263));
  g_object_unref(h263);
  g_object_unref(video);
  g_object_unref(e);
}

KezProvData *provisioned(const char *simulcast, const char *h224, const char *candidate_type,
                         const char *mns, gint max_in)
{
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "enable-h224", h224, "default-media-candidate-type", candidate_type,
               "enable-mns-mode", mns, NULL);
  KezServices *services = kez_services_new();
  g_object_set(services, "sip", sip, NULL);
  KezConfiguration *configuration = kez_configuration_new();
  g_object_set(configuration, "simulcast", simulcast, "max-in-bandwidth", max_in, NULL);
  KezProvData *doc = kez_prov_data_new();
  g_object_set(doc, "services", services, "configuration", configuration, NULL);
  g_object_unref(configuration);
  g_object_unref(services);
  g_object_unref(sip);
  return doc;
}

TEST(Config, LocalCapabilitiesFollowTheProvisioning)
{
  KezConfig *plain = kez_config_new();
  KezMediaEndpoint *fresh = NULL;
  g_object_get(plain, "local-capabilities", &fresh, NULL);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(kez_media_endpoint_get_session_descriptor_count(fresh), 4);
  KezConfig *copy = kez_config_copy(plain);
  KezMediaEndpoint *copied = NULL;
  g_object_get(copy, "local-capabilities", &copied, NULL);
  EXPECT_NE(copied, fresh); // a deep copy, not the same endpoint
  EXPECT_TRUE(kez_media_endpoint_is_equal(copied, fresh));
  g_object_unref(copied);
  g_object_unref(copy);
  g_object_unref(fresh);
  g_object_unref(plain);

  struct Case {
    const char *simulcast, *h224, *candidate_type, *mns;
    gint max_in;
    const char *main_video;
    bool has_h224;
    gint candidate, mns_mode;
  } cases[] = {
      {"On", "", "relay", "on", 1024, "H264:122 H263-1998:97 H263:34 H264s:110", true, 2, 1},
      {"on", "Off", "rf", "ON", 512, "H264:122 H263-1998:97 H263:34", false, 1, 1},
      {"Off", "offline", "host", "off", 512, "H264:122 H263-1998:97 H263:34", false, 0, 0},
      {"On", "OFF", "", "", 512, "H264:122 H263-1998:97 H263:34 H264s:110", false, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.simulcast) + "/" + c.h224 + "/" + c.candidate_type);
    KezProvData *doc = provisioned(c.simulcast, c.h224, c.candidate_type, c.mns, c.max_in);
    KezConfig *config = kez_config_create(doc, NULL);
    KezMediaEndpoint *e = NULL;
    g_object_get(config, "local-capabilities", &e, NULL);
    EXPECT_EQ(codecs(e, "video", "main"), c.main_video);
    EXPECT_EQ(kez_media_endpoint_has_session_descriptor_for_media_type(e, "application", "h224"),
              c.has_h224);
    EXPECT_EQ(get_int(e, "default-media-candidate-type"), c.candidate);
    EXPECT_EQ(get_int(e, "enable-mns-mode"), c.mns_mode);
    EXPECT_EQ(get_int(e, "max-kbitrate"), c.max_in);
    EXPECT_EQ(session_int(e, "video", "main", "total-bitrate"), c.max_in * 1000);
    EXPECT_EQ(session_int(e, "audio", "main", "total-bitrate"), MIN(768000, c.max_in * 1000));
    EXPECT_EQ(get_int(e, "media-port-range-end"), 21900);
    g_object_unref(e);
    g_object_unref(config);
    g_object_unref(doc);
  }
}

TEST(Config, LowCpuScoreShrinksMainVideoOnly)
{
  KezProvData *doc = provisioned("On", "", "", "", 512);
  KezConfiguration *user = kez_configuration_create_empty();
  g_object_set(user, "resolution-preferences", "low", NULL);
  KezConfig *config = kez_config_create(doc, user);
  KezMediaEndpoint *e = NULL;
  g_object_get(config, "local-capabilities", &e, NULL);
  for (const char *label : {"main", "presentation"}) {
    KezMediaSessionDescriptor *d = session(e, "video", label);
    KezCodec *h264 = kez_media_session_descriptor_get_codec_by_name(d, "H264");
    KezVideoParams *params = NULL;
    g_object_get(h264, "video-params", &params, NULL);
    EXPECT_EQ(get_int(params, "max-level"), strcmp(label, "main") == 0 ? 10 : 31) << label;
    g_object_unref(params);
    g_object_unref(h264);
    g_object_unref(d);
  }
  g_object_unref(e);
  g_object_unref(config);
  g_object_unref(user);
  g_object_unref(doc);
}

} // namespace
