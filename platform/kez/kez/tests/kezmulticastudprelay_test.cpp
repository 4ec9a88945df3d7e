// The multicast relay over a recording connection manager that reports allocations at once, as
// the simulated back end's does; and the media session info records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezconnectionmanager.priv.h"
#include "kezmediasessioninfo.h"
#include "kezstreaminfo.h"
#include "kezmediastandins.h"
#include "kezmulticastudprelay.h"

namespace
{

// A connection manager whose allocation reports three connections at once (numbered from
// next_connection) unless told to stay silent, and which records what is sent.
struct FakeManager {
  KezConnectionManager parent;
  gint next_connection;
  gboolean silent;
  std::vector<std::pair<gint, std::string>> *sent;
  std::vector<std::pair<gint, gint>> *bound;
  std::vector<gint> *handled, *cleared, *freed;
};
struct FakeManagerClass {
  KezConnectionManagerClass parent;
};

GType fake_manager_get_type();
G_DEFINE_TYPE(FakeManager, fake_manager, KEZ_TYPE_CONNECTION_MANAGER)

FakeManager *fake(KezConnectionManager *m)
{
  return reinterpret_cast<FakeManager *>(m);
}

gint fake_allocate(KezConnectionManager *m, gint allocation_id, KezMediaEndpoint *,
                   KezConnectionListener *listener)
{
  kez_connection_manager_add_listener(m, allocation_id, listener);
  if (fake(m)->silent)
    return allocation_id;
  for (int i = 0; i < 3; i++) {
    gint c = fake(m)->next_connection++;
    kez_connection_manager_notify_ports_allocated(m, allocation_id, c, c, "", "", i == 2);
  }
  return allocation_id;
}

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
  G_OBJECT_CLASS(fake_manager_parent_class)->finalize(o);
}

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
  self->next_connection = 40000;
  self->sent = new std::vector<std::pair<gint, std::string>>();
  self->bound = new std::vector<std::pair<gint, gint>>();
  self->handled = new std::vector<gint>();
  self->cleared = new std::vector<gint>();
  self->freed = new std::vector<gint>();
}

class RelayTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    manager = reinterpret_cast<FakeManager *>(g_object_new(fake_manager_get_type(), NULL));
    relay = KEZ_MULTICAST_UDP_RELAY(g_object_new(KEZ_TYPE_MULTICAST_UDP_RELAY, NULL));
    g_object_set(relay, "connection-manager", manager, NULL);
  }

  void TearDown() override
  {
    for (gint id : nodes)
      kez_multicast_udp_relay_free_node(relay, id);
    kez_multicast_udp_relay_close(relay);
    g_object_unref(relay);
    g_object_unref(manager);
  }

  gint node(gint target_port)
  {
    gint id = kez_multicast_udp_relay_create_node(relay, target_port);
    nodes.push_back(id);
    return id;
  }

  // A datagram arriving on connection @c; returns the connections it was copied to.
  std::vector<gint> deliver(gint c, const std::string &data = "media")
  {
    manager->sent->clear();
    kez_connection_manager_data_handler_recv_data(KEZ_CONNECTION_MANAGER_DATA_HANDLER(relay), c,
                                                  (gpointer)data.data(), (gint)data.size());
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
  EXPECT_EQ(kez_multicast_udp_relay_local_port(relay, a), 40002);
  ASSERT_EQ(manager->bound->size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ((*manager->bound)[i], std::make_pair(40000 + i, 6000));
    EXPECT_EQ((*manager->handled)[i], 40000 + i);
  }
  // One video line with the provisional port and no RTCP port asks for the ports.
  ASSERT_FALSE(test_endpoint_descriptors().empty());
  EXPECT_EQ(test_endpoint_descriptors().back().rfind("video/main/", 0), 0u);

  kez_multicast_udp_relay_free_node(relay, a);
  nodes.clear();
  EXPECT_EQ(*manager->cleared, (std::vector<gint>{40000, 40001, 40002}));
  EXPECT_EQ(*manager->freed, (std::vector<gint>{a}));
}

TEST_F(RelayTest, CopiesReachActiveOtherNodesOnly)
{
  gint a = node(6000), b = node(6002), c = node(6004);
  const gint a_last = kez_multicast_udp_relay_local_port(relay, a);
  const gint b_last = kez_multicast_udp_relay_local_port(relay, b);
  const gint c_last = kez_multicast_udp_relay_local_port(relay, c);
  kez_multicast_udp_relay_activate(relay, a);
  kez_multicast_udp_relay_activate(relay, b);

  struct Case {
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

  kez_multicast_udp_relay_activate(relay, c);
  EXPECT_EQ(deliver(a_last), (std::vector<gint>{b_last, c_last}));
}

TEST_F(RelayTest, ProvisionalPortsCountUpAcrossRelaysAndLateReportsForFreedNodesAreIgnored)
{
  manager->silent = TRUE;
  KezMulticastUdpRelay *other =
      KEZ_MULTICAST_UDP_RELAY(g_object_new(KEZ_TYPE_MULTICAST_UDP_RELAY, NULL));
  g_object_set(other, "connection-manager", manager, NULL);
  gint a = node(6000);
  gint b = kez_multicast_udp_relay_create_node(other, 6002);
  const gint pa = kez_multicast_udp_relay_local_port(relay, a);
  EXPECT_GE(pa, 50000);
  EXPECT_EQ(kez_multicast_udp_relay_local_port(other, b), pa + 1);
  kez_multicast_udp_relay_free_node(other, b);
  // The allocation of the freed node reports after all: nothing happens.
  kez_connection_manager_notify_ports_allocated(KEZ_CONNECTION_MANAGER(manager), b, 41000, 41000,
                                                "", "", TRUE);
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
  g_object_set(info, "type", type, "sending", TRUE, "receiving", FALSE, "send-crypto-suite",
               "AES_CM_128_HMAC_SHA1_80", "encoder-name", "H264", "decoder-name", "H264",
               "current-send-rate", 768000, "send-video-format", format, "recv-frame-rate", 29.5f,
               "send-frame-rate", 30.0f, NULL);
  g_object_unref(format);
  g_object_unref(type);
  return info;
}

std::string serialize(GString *(*write)(gpointer, GString *), gpointer object)
{
  GString *text = g_string_new(NULL);
  write(object, text);
  std::string s(text->str);
  g_string_free(text, TRUE);
  return s;
}

TEST(MediaSessionInfo, SerializeFormsAreTheDesignedOnes)
{
  KezMediaSessionInfo *info = video_info();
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
  EXPECT_NE(a, b);
  EXPECT_TRUE(kez_video_format_is_equal(a, b));
  g_object_unref(a);
  g_object_unref(b);

  // Only the received frame rate differs: unequal. An absent format against a present one too.
  g_object_set(copy, "recv-frame-rate", 29.0f, NULL);
  EXPECT_FALSE(kez_media_session_info_is_equal(info, copy));
  kez_media_session_info_copy_assign(copy, info);
  EXPECT_TRUE(kez_media_session_info_is_equal(info, copy));
  g_object_set(copy, "send-video-format", NULL, NULL);
  EXPECT_FALSE(kez_media_session_info_is_equal(info, copy));

  // An audio session's info: no formats, frame rates 0; two such infos are equal.
  KezMediaSessionInfo *audio = kez_media_session_info_new(), *audio2 = kez_media_session_info_new();
  KezVideoFormat *none = NULL;
  gfloat rate = -1;
  g_object_get(audio, "recv-video-format", &none, "recv-frame-rate", &rate, NULL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rate, 0.0f);
  EXPECT_TRUE(kez_media_session_info_is_equal(audio, audio2));

  KezMediaSessionInfoList *list = kez_media_session_info_list_new();
  kez_media_session_info_list_append(list, info);
  kez_media_session_info_list_append(list, audio);
  KezMediaSessionInfoList *list_copy = kez_media_session_info_list_copy(list);
  EXPECT_TRUE(kez_media_session_info_list_is_equal(list, list_copy));
  for (gint i = 0; i < 2; i++) {
    KezMediaSessionInfo *x = kez_media_session_info_list_get_at(list, i);
    KezMediaSessionInfo *y = kez_media_session_info_list_get_at(list_copy, i);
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

} // namespace
