// The multicast relay over a recording connection manager that reports allocations at once, as
// the simulated back end's does; and the media session info records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezconnectionmanager.priv.h"
#include "kezmediaendpoint.h"
#include "kezmediasessiondescriptor.h"
#include "kezmediasessioninfo.h"
#include "kezstreaminfo.h"
#include "kezmediastandins.h"
#include "kezmulticastudprelay.h"

namespace
{

// A connection manager whose allocation reports three connections at once (numbered from
// next_connection) unless told to stay silent, and which records what is sent.
struct FakeManager {
  // Must stay the first field. GObject uses one address for the object and its parent part, and
  // fake() casts on that basis.
  KezConnectionManager parent;
  gint next_connection;
  gboolean silent;
  // The containers are pointers because GObject hands out zeroed memory and runs no C++
  // constructors. fake_manager_init creates them and fake_manager_finalize deletes them.
  std::vector<std::pair<gint, std::string>> *sent;
  // Pairs of connection and remote port, in the order they were bound.
  std::vector<std::pair<gint, gint>> *bound;
  // The first two list connections, the last one allocation ids.
  std::vector<gint> *handled, *cleared, *freed;
  std::string *first_line; // "<media type>/<label> <rtp port>/<rtcp port>, <count> lines"
};
struct FakeManagerClass {
  KezConnectionManagerClass parent;
};

GType fake_manager_get_type();
// Generates the type registration and fake_manager_parent_class, and expects the init and
// class_init functions defined further down.
G_DEFINE_TYPE(FakeManager, fake_manager, KEZ_TYPE_CONNECTION_MANAGER)

FakeManager *fake(KezConnectionManager *m)
{
  return reinterpret_cast<FakeManager *>(m);
}

// Notes what the first descriptor asked for, registers the listener and then reports the
// connections before it returns, so the caller hears of them while still inside its own allocate
// call.
gint fake_allocate(KezConnectionManager *m, gint allocation_id, KezMediaEndpoint *endpoint,
                   KezConnectionListener *listener)
{
  KezMediaSessionDescriptorList *lines = NULL;
  g_object_get(endpoint, "session-descriptors", &lines, NULL);
  KezMediaSessionDescriptor *d = kez_media_session_descriptor_list_get_at(lines, 0);
  gchar *type = NULL, *label = NULL;
  // rtcp starts at -1, so the 0 a test looks for can only have come from the descriptor.
  gint rtp = 0, rtcp = -1;
  g_object_get(d, "media-type", &type, "label", &label, "rtp-port", &rtp, "rtcp-port", &rtcp, NULL);
  *fake(m)->first_line = std::string(type) + "/" + label + " " + std::to_string(rtp) + "/" +
                         std::to_string(rtcp) + ", " +
                         std::to_string(kez_media_session_descriptor_list_size(lines)) + " lines";
  g_free(type);
  g_free(label);
  g_object_unref(d);
  g_object_unref(lines);
  // Comes before the reports, which need a listener to go to, and also happens for a silent
  // manager, because a test may send a report later by hand.
  kez_connection_manager_add_listener(m, allocation_id, listener);
  if (fake(m)->silent)
    return allocation_id;
  // The same number is passed twice, so a node's local port is also the number of its connection.
  // The relay tests use this when they let a datagram arrive on a local port. Only the third
  // report carries the final flag.
  for (int i = 0; i < 3; i++) {
    gint c = fake(m)->next_connection++;
    kez_connection_manager_notify_ports_allocated(m, allocation_id, c, c, "", "", i == 2);
  }
  return allocation_id;
}

// The handler itself is not kept; deliver() passes datagrams straight to the relay instead.
void fake_set_handler(KezConnectionManager *m, gint c, KezConnectionManagerDataHandler *)
{
  fake(m)->handled->push_back(c);
}

void fake_clear_handler(KezConnectionManager *m, gint c, KezConnectionManagerDataHandler *)
{
  fake(m)->cleared->push_back(c);
}

void fake_bind(KezConnectionManager *m, gint c, const gchar *address, gint port)
{
  EXPECT_STREQ(address, "");
  fake(m)->bound->push_back({c, port});
}

void fake_send(KezConnectionManager *m, gint c, gpointer data, guint length)
{
  // Copied by length, so zero bytes count as data and the caller's buffer is not needed after the
  // call.
  fake(m)->sent->push_back({c, std::string(static_cast<const char *>(data), length)});
}

void fake_free(KezConnectionManager *m, gint allocation_id)
{
  fake(m)->freed->push_back(allocation_id);
}

void fake_manager_finalize(GObject *o)
{
  FakeManager *f = reinterpret_cast<FakeManager *>(o);
  delete f->sent;
  delete f->bound;
  delete f->handled;
  delete f->cleared;
  delete f->freed;
  delete f->first_line;
  // The parent's finalize comes last, as the fields above must not be touched once it has run.
  G_OBJECT_CLASS(fake_manager_parent_class)->finalize(o);
}

// The relay reaches these functions through the class pointers, which makes a FakeManager usable
// wherever a KezConnectionManager is expected. Adding listeners and notifying them are not
// replaced here.
void fake_manager_class_init(FakeManagerClass *klass)
{
  KezConnectionManagerClass *base = KEZ_CONNECTION_MANAGER_CLASS(klass);
  base->allocate_ports = fake_allocate;
  base->set_data_handler = fake_set_handler;
  base->clear_data_handler = fake_clear_handler;
  base->bind_conn_to_remote = fake_bind;
  base->send_data = fake_send;
  base->free_ports = fake_free;
  G_OBJECT_CLASS(klass)->finalize = fake_manager_finalize;
}

void fake_manager_init(FakeManager *self)
{
  // Stays below 50000, where the provisional ports begin, so the two kinds can be told apart.
  // silent needs no line, since the instance memory starts out zeroed and so FALSE.
  self->next_connection = 40000;
  self->sent = new std::vector<std::pair<gint, std::string>>();
  self->bound = new std::vector<std::pair<gint, gint>>();
  self->handled = new std::vector<gint>();
  self->cleared = new std::vector<gint>();
  self->freed = new std::vector<gint>();
  self->first_line = new std::string();
}

class RelayTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    manager = reinterpret_cast<FakeManager *>(g_object_new(fake_manager_get_type(), NULL));
    relay = KEZ_MULTICAST_UDP_RELAY(g_object_new(KEZ_TYPE_MULTICAST_UDP_RELAY, NULL));
    // Set before any node is made, because creating one already asks the manager for ports.
    g_object_set(relay, "connection-manager", manager, NULL);
  }

  void TearDown() override
  {
    // Nodes go first, then the relay, and the manager last, because freeing a node calls back into
    // the manager to clear handlers and free ports. A test that frees a node itself must also take
    // it out of nodes, or it would be freed a second time here.
    for (gint id : nodes)
      kez_multicast_udp_relay_free_node(relay, id);
    kez_multicast_udp_relay_close(relay);
    g_object_unref(relay);
    g_object_unref(manager);
  }

  // Creates a node on the fixture's relay and remembers it for TearDown.
  gint node(gint target_port)
  {
    gint id = kez_multicast_udp_relay_create_node(relay, target_port);
    nodes.push_back(id);
    return id;
  }

  // A datagram arriving on connection @c; returns the connections it was copied to.
  std::vector<gint> deliver(gint c, const std::string &data = "media")
  {
    // Emptied first, so the result covers this one datagram. The copies have to be sent before
    // recv_data returns, or they would be missed.
    manager->sent->clear();
    kez_connection_manager_data_handler_recv_data(KEZ_CONNECTION_MANAGER_DATA_HANDLER(relay), c,
                                                  (gpointer)data.data(), (gint)data.size());
    // Keeps the sending order, which the tests compare exactly.
    std::vector<gint> to;
    for (auto &s : *manager->sent) {
      EXPECT_EQ(s.second, data);
      to.push_back(s.first);
    }
    return to;
  }

  FakeManager *manager = nullptr;
  KezMulticastUdpRelay *relay = nullptr;
  std::vector<gint> nodes;
};

TEST_F(RelayTest, ReportedConnectionsAreBoundToTheTargetAndHandled)
{
  gint a = node(6000);
  // Of the reported 40000, 40001 and 40002, the last one counts as the node's local port.
  EXPECT_EQ(kez_multicast_udp_relay_local_port(relay, a), 40002);
  // Checked with an assertion because the loop indexes the vector.
  ASSERT_EQ(manager->bound->size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ((*manager->bound)[i], std::make_pair(40000 + i, 6000));
    EXPECT_EQ((*manager->handled)[i], 40000 + i);
  }
  // One video line with the provisional port and no RTCP port asks for the ports.
  const std::string provisional = *manager->first_line;
  // rfind with position 0 asks whether the text starts this way. The line looks like "video/main
  // 50000/0, 1 lines", but the port is left open because it depends on how many nodes were made
  // before.
  EXPECT_EQ(provisional.rfind("video/main ", 0), 0u) << provisional;
  EXPECT_NE(provisional.find("/0, 1 lines"), std::string::npos) << provisional;

  kez_multicast_udp_relay_free_node(relay, a);
  // The node is already gone, so TearDown must not see it.
  nodes.clear();
  EXPECT_EQ(*manager->cleared, (std::vector<gint>{40000, 40001, 40002}));
  // The node's id and the allocation id are the same number.
  EXPECT_EQ(*manager->freed, (std::vector<gint>{a}));
}

TEST_F(RelayTest, CopiesReachActiveOtherNodesOnly)
{
  // Three connections each, in this order: a gets 40000 to 40002, b 40003 to 40005 and c 40006 to
  // 40008. The last ones are therefore 40002, 40005 and 40008.
  gint a = node(6000), b = node(6002), c = node(6004);
  const gint a_last = kez_multicast_udp_relay_local_port(relay, a);
  const gint b_last = kez_multicast_udp_relay_local_port(relay, b);
  const gint c_last = kez_multicast_udp_relay_local_port(relay, c);
  kez_multicast_udp_relay_activate(relay, a);
  kez_multicast_udp_relay_activate(relay, b);

  struct Case {
    // A datagram may come in on any connection, but the copies are expected on the last connection
    // of each receiving node.
    gint arrives_on;
    std::vector<gint> copied_to;
  } before[] = {
      {a_last, {b_last}},         // A to B only; C is not active
      {a_last - 2, {b_last}},     // on A's first connection: still never back to A
      {c_last, {a_last, b_last}}, // an inactive node's datagram reaches all active ones
      {12345, {a_last, b_last}},  // a connection of no node
  };
  for (const Case &k : before)
    EXPECT_EQ(deliver(k.arrives_on), k.copied_to) << k.arrives_on;

  // From now on c receives copies too, placed after b.
  kez_multicast_udp_relay_activate(relay, c);
  EXPECT_EQ(deliver(a_last), (std::vector<gint>{b_last, c_last}));
}

TEST_F(RelayTest, ProvisionalPortsCountUpAcrossRelaysAndLateReportsForFreedNodesAreIgnored)
{
  // Has to be set before the nodes are made: without reports they keep their provisional ports,
  // which are what this test compares.
  manager->silent = TRUE;
  KezMulticastUdpRelay *other =
      KEZ_MULTICAST_UDP_RELAY(g_object_new(KEZ_TYPE_MULTICAST_UDP_RELAY, NULL));
  g_object_set(other, "connection-manager", manager, NULL);
  gint a = node(6000);
  // Made directly because node() works on the fixture's relay only; for the same reason this test
  // frees b by hand.
  gint b = kez_multicast_udp_relay_create_node(other, 6002);
  const gint pa = kez_multicast_udp_relay_local_port(relay, a);
  // Only a lower bound, since the count goes on across relays and earlier tests in the same
  // process may have used some numbers.
  EXPECT_GE(pa, 50000);
  // One higher although it belongs to another relay, so both draw on the same counter.
  EXPECT_EQ(kez_multicast_udp_relay_local_port(other, b), pa + 1);
  kez_multicast_udp_relay_free_node(other, b);
  // The allocation of the freed node reports after all: nothing happens.
  kez_connection_manager_notify_ports_allocated(KEZ_CONNECTION_MANAGER(manager), b, 41000, 41000,
                                                "", "", TRUE);
  // Covers both nodes: a was never reported, and the report for b came after it was freed.
  EXPECT_TRUE(manager->bound->empty());
  g_object_unref(other);
}

// ---------------------------------------------------------------- info records

KezMediaSessionInfo *video_info()
{
  KezMediaSessionInfo *info = kez_media_session_info_new();
  KezVideoFormat *format = kez_video_format_new();
  g_object_set(format, "width", 1280, "height", 720, NULL);
  KezMediaSessionType *type = kez_media_session_type_new("video", "main");
  // The received crypto suite and received video format are left unset on purpose of the checks
  // below, which expect an empty element for the suite. 29.5 and 30 are exact as floats, so their
  // printed form has no rounding noise.
  g_object_set(info, "type", type, "sending", TRUE, "receiving", FALSE, "send-crypto-suite",
               "AES_CM_128_HMAC_SHA1_80", "encoder-name", "H264", "decoder-name", "H264",
               "current-send-rate", 768000, "send-video-format", format, "recv-frame-rate", 29.5f,
               "send-frame-rate", 30.0f, NULL);
  // Drops only the local references; info still gives the format back later.
  g_object_unref(format);
  g_object_unref(type);
  return info;
}

std::string serialize(GString *(*write)(gpointer, GString *), gpointer object)
{
  GString *text = g_string_new(NULL);
  // The return value is ignored and the text read from the string passed in, so the writer must
  // append in place.
  write(object, text);
  std::string s(text->str);
  g_string_free(text, TRUE);
  return s;
}

TEST(MediaSessionInfo, SerializeFormsAreTheDesignedOnes)
{
  KezMediaSessionInfo *info = video_info();
  // The type and the video format are set on info but do not appear in the text. The unset
  // received suite is written as an empty element, not left out.
  EXPECT_EQ(
      serialize((GString * (*)(gpointer, GString *)) kez_media_session_info_write_serialize, info),
      "<MediaSessionInfo><sending>TRUE</sending><receiving>FALSE</receiving>"
      "<send_crypto_suite>AES_CM_128_HMAC_SHA1_80</send_crypto_suite>"
      "<recv_crypto_suite></recv_crypto_suite><encoder_name>H264</encoder_name>"
      "<decoder_name>H264</decoder_name><current_send_rate>768000</current_send_rate>"
      "<recv_frame_rate>29.500000</recv_frame_rate>"
      "<send_frame_rate>30.000000</send_frame_rate></MediaSessionInfo>");
  KezStreamInfo *stream = kez_stream_info_new();
  g_object_set(stream, "codec-name", "PCMU", "crypto-suite", "AES_CM_128_HMAC_SHA1_32", "bitrate",
               64, NULL);
  EXPECT_EQ(serialize((GString * (*)(gpointer, GString *)) kez_stream_info_write_serialize, stream),
            "<StreamInfo><codec_name>PCMU</codec_name>"
            "<crypto_suite>AES_CM_128_HMAC_SHA1_32</crypto_suite><bitrate>64</bitrate>"
            "</StreamInfo>");
  KezMediaSessionInfoList *list = kez_media_session_info_list_new();
  kez_media_session_info_list_append(list, info);
  EXPECT_EQ(serialize((GString * (*)(gpointer, GString *))
                          kez_media_session_info_list_write_serialize,
                      list),
            "<MediaSessionInfoList/>");
  g_object_unref(list);
  g_object_unref(stream);
  g_object_unref(info);
}

TEST(MediaSessionInfo, CopiesAreDeepAndEqualityCoversEveryField)
{
  KezMediaSessionInfo *info = video_info();
  KezMediaSessionInfo *copy = kez_media_session_info_copy(info);
  EXPECT_TRUE(kez_media_session_info_is_equal(info, copy));
  KezVideoFormat *a = NULL, *b = NULL;
  g_object_get(info, "send-video-format", &a, NULL);
  g_object_get(copy, "send-video-format", &b, NULL);
  // Different objects with equal content: the copy has a video format of its own, so changing one
  // info cannot reach the other.
  EXPECT_NE(a, b);
  EXPECT_TRUE(kez_video_format_is_equal(a, b));
  g_object_unref(a);
  g_object_unref(b);

  // Only the received frame rate differs: unequal. An absent format against a present one too.
  g_object_set(copy, "recv-frame-rate", 29.0f, NULL);
  EXPECT_FALSE(kez_media_session_info_is_equal(info, copy));
  // Overwrites the changed copy and makes the pair equal again, so the missing format in the next
  // check is the only difference.
  kez_media_session_info_copy_assign(copy, info);
  EXPECT_TRUE(kez_media_session_info_is_equal(info, copy));
  // The first NULL is the property's value, the second ends the argument list.
  g_object_set(copy, "send-video-format", NULL, NULL);
  EXPECT_FALSE(kez_media_session_info_is_equal(info, copy));

  // An audio session's info: no formats, frame rates 0; two such infos are equal.
  KezMediaSessionInfo *audio = kez_media_session_info_new(), *audio2 = kez_media_session_info_new();
  KezVideoFormat *none = NULL;
  // Starts at -1, so the 0 checked below must have come from the property.
  gfloat rate = -1;
  g_object_get(audio, "recv-video-format", &none, "recv-frame-rate", &rate, NULL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rate, 0.0f);
  EXPECT_TRUE(kez_media_session_info_is_equal(audio, audio2));

  KezMediaSessionInfoList *list = kez_media_session_info_list_new();
  // One info with a format and one without, so the list copy has to handle both.
  kez_media_session_info_list_append(list, info);
  kez_media_session_info_list_append(list, audio);
  KezMediaSessionInfoList *list_copy = kez_media_session_info_list_copy(list);
  EXPECT_TRUE(kez_media_session_info_list_is_equal(list, list_copy));
  for (gint i = 0; i < 2; i++) {
    KezMediaSessionInfo *x = kez_media_session_info_list_get_at(list, i);
    KezMediaSessionInfo *y = kez_media_session_info_list_get_at(list_copy, i);
    // The members must be copies as well, not the same infos shared by two lists.
    EXPECT_NE(x, y);
    EXPECT_TRUE(kez_media_session_info_is_equal(x, y));
    g_object_unref(x);
    g_object_unref(y);
  }
  g_object_unref(list_copy);
  g_object_unref(list);
  g_object_unref(audio2);
  g_object_unref(audio);
  g_object_unref(copy);
  g_object_unref(info);
}

// ---------------------------------------------------------------- info of a media session

// A media session as its info needs it: the four properties and the getters below.
struct TestSession {
  GObject parent;
  // Owned by the session and freed in finalize, as are the references to the two descriptors.
  gchar *media_type;
  // remote stays NULL for a session without a remote descriptor.
  KezMediaSessionDescriptor *local, *remote;
};
struct TestSessionClass {
  GObjectClass parent;
};

GType test_session_get_type();
G_DEFINE_TYPE(TestSession, test_session, G_TYPE_OBJECT)

enum { PROP_0, PROP_MEDIA_TYPE, PROP_LABEL, PROP_LOCAL, PROP_REMOTE };

void test_session_get_property(GObject *o, guint id, GValue *v, GParamSpec *)
{
  auto *self = reinterpret_cast<TestSession *>(o);
  switch (id) {
  case PROP_MEDIA_TYPE:
    g_value_set_string(v, self->media_type);
    break;
  case PROP_LABEL:
    g_value_set_string(v, "main");
    break;
  case PROP_LOCAL:
    g_value_set_object(v, self->local);
    break;
  // Serves PROP_REMOTE, the only installed id left. Without a remote descriptor the value is
  // simply NULL.
  default:
    g_value_set_object(v, self->remote);
    break;
  }
}

void test_session_finalize(GObject *o)
{
  auto *self = reinterpret_cast<TestSession *>(o);
  g_free(self->media_type);
  g_clear_object(&self->local);
  // g_clear_object accepts NULL, which remote is in some sessions.
  g_clear_object(&self->remote);
  G_OBJECT_CLASS(test_session_parent_class)->finalize(o);
}

void test_session_class_init(TestSessionClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  // The properties are read-only, so there is no setter; test_session() fills the fields directly.
  oc->get_property = test_session_get_property;
  oc->finalize = test_session_finalize;
  g_object_class_install_property(
      oc, PROP_MEDIA_TYPE, g_param_spec_string("media-type", "", "", NULL, G_PARAM_READABLE));
  g_object_class_install_property(oc, PROP_LABEL,
                                  g_param_spec_string("label", "", "", NULL, G_PARAM_READABLE));
  g_object_class_install_property(oc, PROP_LOCAL,
                                  g_param_spec_object("local-media-session-descriptor", "", "",
                                                      G_TYPE_OBJECT, G_PARAM_READABLE));
  g_object_class_install_property(oc, PROP_REMOTE,
                                  g_param_spec_object("remote-media-session-descriptor", "", "",
                                                      G_TYPE_OBJECT, G_PARAM_READABLE));
}

// Nothing to do: the instance memory is zeroed, so all pointers begin as NULL.
void test_session_init(TestSession *) {}

} // namespace

extern "C" {
// Differs from the received suite below, so an info that mixed up the directions would fail. The
// string is newly allocated and passes to the caller, as with the other string getters here.
gchar *kez_media_session_get_send_crypto_suite(KezMediaSession *)
{
  return g_strdup("AES_CM_128_HMAC_SHA1_80");
}
gchar *kez_media_session_get_recv_crypto_suite(KezMediaSession *s)
{
  // The pointer is really a TestSession. No remote descriptor means no received suite, which the
  // audio row with -1 relies on.
  return reinterpret_cast<TestSession *>(s)->remote ? g_strdup("AES_CM_128_HMAC_SHA1_32") : NULL;
}
gchar *kez_media_session_get_active_encoder_name(KezMediaSession *)
{
  return g_strdup("H264");
}
gchar *kez_media_session_get_active_decoder_name(KezMediaSession *)
{
  return g_strdup("H264");
}
KezVideoFormat *kez_media_session_get_active_send_video_format(KezMediaSession *)
{
  // A new object on each call, with its reference handed to the caller.
  KezVideoFormat *f = kez_video_format_new();
  g_object_set(f, "width", 640, "height", 360, NULL);
  return f;
}
KezVideoFormat *kez_media_session_get_active_recv_video_format(KezMediaSession *)
{
  // Gives the video rows a case where one direction has a format and the other has none.
  return NULL;
}
gfloat kez_media_session_get_decoded_sample_rate(KezMediaSession *)
{
  // Ends up as the received frame rate, while the encoded rate of 30 becomes the sent one. The two
  // differ so that a swap shows.
  return 25.0f;
}
gfloat kez_media_session_get_encoded_sample_rate(KezMediaSession *)
{
  return 30.0f;
}
}

namespace
{

// Builds a TestSession and returns it under the type the info code expects. It is no real
// KezMediaSession, so only its properties and the getters above may be used on it.
KezMediaSession *test_session(const char *media_type, gint local_hold, gint remote_hold)
{
  auto *s = reinterpret_cast<TestSession *>(g_object_new(test_session_get_type(), NULL));
  s->media_type = g_strdup(media_type);
  s->local = kez_media_session_descriptor_new(media_type, "main");
  g_object_set(s->local, "hold-mode", local_hold, NULL);
  // A negative hold mode means no remote descriptor; 0 is a valid mode and creates one.
  if (remote_hold >= 0) {
    s->remote = kez_media_session_descriptor_new(media_type, "main");
    // The bitrate is set on the remote descriptor only, so the send rate of 512000 expected below
    // must be read from there.
    g_object_set(s->remote, "hold-mode", remote_hold, "total-bitrate", 512000, NULL);
  }
  return reinterpret_cast<KezMediaSession *>(s);
}

TEST(MediaSessionInfo, ProvidedFromTheSessionsDescriptorsAndGetters)
{
  struct Case {
    const char *media_type;
    // In these rows receiving follows the local mode: TRUE for 2 and 3, FALSE for 0 and 1. Sending
    // follows the remote one: TRUE for 2 and 3, FALSE for 1 or without a remote descriptor. For
    // example, local 1 with remote 2 gives sending but not receiving.
    gint local_hold, remote_hold; // -1: no remote descriptor
    gboolean receiving, sending;
    const char *recv_suite;
    gint send_rate;
    gboolean video;
  } cases[] = {
      {"audio", 3, -1, TRUE, FALSE, NULL, 0, FALSE},
      {"audio", 1, 2, FALSE, TRUE, "AES_CM_128_HMAC_SHA1_32", 512000, FALSE},
      {"video", 2, 1, TRUE, FALSE, "AES_CM_128_HMAC_SHA1_32", 512000, TRUE},
      {"video", 0, 3, FALSE, TRUE, "AES_CM_128_HMAC_SHA1_32", 512000, TRUE},
  };
  for (const Case &c : cases) {
    KezMediaSession *session = test_session(c.media_type, c.local_hold, c.remote_hold);
    KezMediaSessionInfo *info = kez_media_session_provide_info(session);
    gboolean receiving, sending;
    gchar *send_suite, *recv_suite, *encoder;
    gint rate;
    gfloat recv_fps, send_fps;
    KezVideoFormat *send_format, *recv_format;
    KezMediaSessionType *type;
    // Fills all the variables declared above. The strings are copies and the objects come with
    // references, which the end of the loop body gives back.
    g_object_get(info, "receiving", &receiving, "sending", &sending, "send-crypto-suite",
                 &send_suite, "recv-crypto-suite", &recv_suite, "encoder-name", &encoder,
                 "current-send-rate", &rate, "recv-frame-rate", &recv_fps, "send-frame-rate",
                 &send_fps, "send-video-format", &send_format, "recv-video-format", &recv_format,
                 "type", &type, NULL);
    // Adds the row to the message of a failing check until this round of the loop ends, for
    // example "audio 3/-1".
    SCOPED_TRACE(std::string(c.media_type) + " " + std::to_string(c.local_hold) + "/" +
                 std::to_string(c.remote_hold));
    EXPECT_EQ(receiving, c.receiving);
    EXPECT_EQ(sending, c.sending);
    EXPECT_STREQ(send_suite, "AES_CM_128_HMAC_SHA1_80");
    // EXPECT_STREQ takes NULL on either side and treats it as equal to NULL only, which suits the
    // row without a suite.
    EXPECT_STREQ(recv_suite, c.recv_suite);
    EXPECT_STREQ(encoder, "H264");
    EXPECT_EQ(rate, c.send_rate);
    // The getter returns a format for every session, so for audio the info code has to leave it
    // out by media type. The same goes for the two frame rates, which must be 0 for audio.
    EXPECT_EQ(send_format != nullptr, c.video);
    EXPECT_EQ(recv_format, nullptr);
    EXPECT_EQ(recv_fps, c.video ? 25.0f : 0.0f);
    EXPECT_EQ(send_fps, c.video ? 30.0f : 0.0f);
    gchar *type_name = NULL;
    g_object_get(type, "media-type", &type_name, NULL);
    EXPECT_STREQ(type_name, c.media_type);
    g_free(type_name);
    g_object_unref(type);
    // NULL in the audio rows, which g_object_unref would not accept. recv_format needs no release,
    // as it is expected to be NULL in each row.
    g_clear_object(&send_format);
    g_free(send_suite);
    g_free(recv_suite);
    g_free(encoder);
    g_object_unref(info);
    g_object_unref(session);
  }
}

} // namespace
