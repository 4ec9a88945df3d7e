// Statistics records, the session summary, the conference info and the info listener's queued
// events carrying them.
#include <gtest/gtest.h>

#include "kezconferenceinfo.h"
#include "kezconferenceinfolistener.h"
#include "kezmediasessionlist.h"
#include "kezserialize.h"

#include <string>

namespace
{

struct Receiver {
  gint packets, lost, bitrate, jitter, current_received, current_lost, fec_received, fec_lost,
      active, total;
  guint64 bytes;
  gboolean restart;
};

KezAccumulatedReceiveStats *receiver(const Receiver &r)
{
  KezAccumulatedReceiveStats *s = kez_accumulated_receive_stats_new();
  g_object_set(s, "packets-received", r.packets, "packets-lost", r.lost, "current-bitrate",
               r.bitrate, "jitter", r.jitter, "current-packets-received", r.current_received,
               "current-packets-lost", r.current_lost, "post-fec-current-packets-received",
               r.fec_received, "post-fec-current-packets-lost", r.fec_lost, "active-sources",
               r.active, "total-sources", r.total, "bytes-received", r.bytes, "restart-detected",
               r.restart, "post-fec-packets-received", r.packets + 1, "post-fec-packets-lost",
               r.lost > 0 ? r.lost - 1 : 0, NULL);
  return s;
}

struct Summary {
  gint packets_sent, send_bitrate, packets_received, receive_bitrate, lost, jitter, active, total;
  guint64 bytes_received;
  gfloat fraction, fec_fraction;
  gboolean restart;
};

Summary summary(KezAccumulatedStats *s)
{
  Summary out{};
  g_object_get(s, "packets-sent", &out.packets_sent, "current-send-bitrate", &out.send_bitrate,
               "packets-received", &out.packets_received, "current-receive-bitrate",
               &out.receive_bitrate, "packets-lost", &out.lost, "jitter", &out.jitter,
               "active-sources", &out.active, "total-sources", &out.total, "bytes-received",
               &out.bytes_received, "current-fraction-lost", &out.fraction,
               "post-fec-current-fraction-lost", &out.fec_fraction, "restart-detected",
               &out.restart, NULL);
  return out;
}

TEST(AccumulatedStats, CreateFromSendAndReceiveStats)
{
  // Empty: the unknowns at -1, the counts at 0.
  KezAccumulatedReceiveStatsList *none = kez_accumulated_receive_stats_list_new();
  KezAccumulatedStats *empty = kez_accumulated_stats_create(NULL, none);
  Summary e = summary(empty);
  EXPECT_EQ(e.send_bitrate, -1);
  EXPECT_EQ(e.receive_bitrate, -1);
  EXPECT_EQ(e.jitter, -1);
  EXPECT_EQ(e.fraction, -1.0f);
  EXPECT_EQ(e.fec_fraction, -1.0f);
  EXPECT_EQ(e.packets_sent + e.packets_received + e.lost + e.active + e.total, 0);
  KezMediaSessionType *type = NULL;
  g_object_get(empty, "type", &type, NULL);
  EXPECT_EQ(type, nullptr);
  g_object_unref(empty);
  g_object_unref(none);

  struct Case {
    const char *what;
    bool with_send;
    std::initializer_list<Receiver> receivers;
    Summary want;
  } cases[] = {
      {"two receivers: 10 lost of 110",
       true,
       {{100, 0, 300000, 12, 90, 0, 90, 0, 1, 1, 1000, FALSE},
        {50, 10, 200000, 30, 10, 10, 15, 5, 1, 2, 500, TRUE}},
       {40, 512000, 150, 500000, 10, 30, 2, 3, 1500, 90.909096f, 45.454548f, TRUE}},
      {"a first update knows no rate",
       false,
       {{5, 0, -1, -1, 5, 0, 5, 0, 1, 1, 10, FALSE}},
       {0, -1, 5, -1, 0, -1, 1, 1, 10, 0.0f, 0.0f, FALSE}},
      {"one knows its rate, one does not",
       false,
       {{5, 0, -1, 4, 0, 0, 0, 0, 0, 1, 10, FALSE}, {5, 0, 64000, 2, 0, 0, 0, 0, 0, 1, 10, FALSE}},
       {0, -1, 10, 64000, 0, 4, 0, 2, 20, -1.0f, -1.0f, FALSE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KezAccumulatedSendStats *send = NULL;
    if (c.with_send) {
      send = kez_accumulated_send_stats_new();
      g_object_set(send, "packets-sent", 40, "bytes-sent", (guint64)4000, "current-bitrate", 512000,
                   NULL);
    }
    KezAccumulatedReceiveStatsList *list = kez_accumulated_receive_stats_list_new();
    for (const Receiver &r : c.receivers) {
      KezAccumulatedReceiveStats *s = receiver(r);
      kez_accumulated_receive_stats_list_append(list, s);
      g_object_unref(s);
    }
    KezAccumulatedStats *stats = kez_accumulated_stats_create(send, list);
    Summary got = summary(stats);
    EXPECT_EQ(got.packets_sent, c.want.packets_sent);
    EXPECT_EQ(got.send_bitrate, c.want.send_bitrate);
    EXPECT_EQ(got.packets_received, c.want.packets_received);
    EXPECT_EQ(got.receive_bitrate, c.want.receive_bitrate);
    EXPECT_EQ(got.lost, c.want.lost);
    EXPECT_EQ(got.jitter, c.want.jitter);
    EXPECT_EQ(got.active, c.want.active);
    EXPECT_EQ(got.total, c.want.total);
    EXPECT_EQ(got.bytes_received, c.want.bytes_received);
    EXPECT_FLOAT_EQ(got.fraction, c.want.fraction);
    EXPECT_FLOAT_EQ(got.fec_fraction, c.want.fec_fraction);
    EXPECT_EQ(got.restart, c.want.restart);
    // The inputs are kept by reference.
    KezAccumulatedSendStats *kept_send = NULL;
    KezAccumulatedReceiveStatsList *kept_list = NULL;
    g_object_get(stats, "send-stats", &kept_send, "receive-stats-list", &kept_list, NULL);
    EXPECT_EQ(kept_send, send);
    EXPECT_EQ(kept_list, list);
    if (kept_send)
      g_object_unref(kept_send);
    g_object_unref(kept_list);
    g_object_unref(stats);
    g_object_unref(list);
    if (send)
      g_object_unref(send);
  }
}

TEST(AccumulatedStats, SerializeCopyAndEquality)
{
  KezAccumulatedReceiveStatsList *list = kez_accumulated_receive_stats_list_new();
  KezAccumulatedStats *stats = kez_accumulated_stats_create(NULL, list);
  KezMediaSessionType *type = kez_media_session_type_new("video", "main");
  g_object_set(stats, "type", type, "bytes-sent", G_GUINT64_CONSTANT(5000000000), NULL);
  GString *s = kez_accumulated_stats_write_serialize(stats, g_string_new(NULL));
  EXPECT_STREQ(s->str,
               "<AccumulatedStats><packets_sent>0</packets_sent><bytes_sent>5000000000</bytes_sent>"
               "<current_send_bitrate>-1</current_send_bitrate><packets_received>0"
               "</packets_received><bytes_received>0</bytes_received><current_receive_bitrate>-1"
               "</current_receive_bitrate><packets_lost>0</packets_lost><current_fraction_lost>"
               "-1.000000</current_fraction_lost><jitter>-1</jitter><restart_detected>FALSE"
               "</restart_detected><active_sources>0</active_sources><total_sources>0"
               "</total_sources><post_fec_packets_received>0</post_fec_packets_received>"
               "<post_fec_packets_lost>0</post_fec_packets_lost><post_fec_current_fraction_lost>"
               "-1.000000</post_fec_current_fraction_lost></AccumulatedStats>");
  g_string_free(s, TRUE);

  KezAccumulatedStats *copy = kez_accumulated_stats_copy(stats);
  EXPECT_TRUE(kez_accumulated_stats_is_equal(copy, stats));
  KezMediaSessionType *copied_type = NULL;
  KezAccumulatedReceiveStatsList *copied_list = NULL;
  g_object_get(copy, "type", &copied_type, "receive-stats-list", &copied_list, NULL);
  EXPECT_NE(copied_type, type);
  EXPECT_NE(copied_list, list);
  g_object_unref(copied_type);
  g_object_unref(copied_list);
  // Empty against set send stats.
  KezAccumulatedSendStats *send = kez_accumulated_send_stats_new();
  g_object_set(copy, "send-stats", send, NULL);
  EXPECT_FALSE(kez_accumulated_stats_is_equal(copy, stats));
  g_object_set(stats, "send-stats", send, NULL);
  EXPECT_TRUE(kez_accumulated_stats_is_equal(copy, stats));

  KezAccumulatedStatsList *all = kez_accumulated_stats_list_new();
  kez_accumulated_stats_list_append(all, stats);
  KezAccumulatedStatsList *all_copy = kez_accumulated_stats_list_copy(all);
  EXPECT_TRUE(kez_accumulated_stats_list_is_equal(all_copy, all));
  EXPECT_FALSE(kez_accumulated_stats_list_has_item(all_copy, stats));
  s = kez_accumulated_stats_list_write_serialize(all, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<AccumulatedStatsList/>");
  g_string_free(s, TRUE);
  for (gpointer o : {(gpointer)all, (gpointer)all_copy, (gpointer)send, (gpointer)copy,
                     (gpointer)type, (gpointer)stats, (gpointer)list})
    g_object_unref(o);
}

TEST(StatisticsRecords, SerializeFormsAndReader)
{
  KezRtpRemoteReceiveStats *rr = kez_rtp_remote_receive_stats_new();
  g_object_set(rr, "ssrc", -559038737, "packets-received", 990, "packets-lost", 10, "fraction-lost",
               996, "jitter", 7, NULL);
  GString *s = kez_rtp_remote_receive_stats_write_serialize(rr, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<RtpRemoteReceiveStats><ssrc>-559038737</ssrc><packets_received>990"
                       "</packets_received><packets_lost>10</packets_lost><fraction_lost>996"
                       "</fraction_lost><jitter>7</jitter></RtpRemoteReceiveStats>");
  g_string_free(s, TRUE);
  KezRtpLocalSendStats *ls = kez_rtp_local_send_stats_new();
  g_object_set(ls, "ssrc", 1, "packets-sent", 2, "bytes-sent", (guint64)3, "bitrate", 4, NULL);
  s = kez_rtp_local_send_stats_write_serialize(ls, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<RtpLocalSendStats><ssrc>1</ssrc><packets_sent>2</packets_sent>"
                       "<bytes_sent>3</bytes_sent><bitrate>4</bitrate></RtpLocalSendStats>");
  g_string_free(s, TRUE);
  KezConferenceInfo *info = kez_conference_info_new();
  g_object_set(info, "max-allowed-send-rate", 2048, "suggested-initial-send-rate", -1, NULL);
  s = kez_conference_info_write_serialize(info, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<ConferenceInfo><max_allowed_send_rate>2048</max_allowed_send_rate>"
                       "<max_allowed_recv_rate>0</max_allowed_recv_rate><signaled_send_rate>0"
                       "</signaled_send_rate><signaled_recv_rate>0</signaled_recv_rate>"
                       "<current_send_rate>0</current_send_rate><suggested_initial_send_rate>-1"
                       "</suggested_initial_send_rate><suggested_initial_recv_rate>0"
                       "</suggested_initial_recv_rate></ConferenceInfo>");
  g_string_free(s, TRUE);
  // The per-session records travel by reference until their own type lands.
  GObject *sessions = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  g_object_set(info, "sessions", sessions, NULL);
  KezConferenceInfo *copy = kez_conference_info_copy(info);
  EXPECT_TRUE(kez_conference_info_is_equal(copy, info));
  g_object_set(copy, "current-send-rate", 1, NULL);
  EXPECT_FALSE(kez_conference_info_is_equal(copy, info));

  // Lists of pipeline objects and task managers share the list shape.
  KezMediaSessionList *sessions_list = kez_media_session_list_new();
  kez_media_session_list_append(sessions_list, sessions);
  EXPECT_EQ(kez_media_session_list_size(sessions_list), 1);
  s = kez_media_session_list_write_serialize(sessions_list, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<MediaSessionList/>");
  g_string_free(s, TRUE);

  const char *names[] = {"<RtpLocalReceiveStats><ssrc>5</ssrc></RtpLocalReceiveStats>",
                         "<RtpLocalReceiveStatsList/>",
                         "<RtpLocalSendStats/>",
                         "<RtpLocalSendStatsList/>",
                         "<RtpRemoteReceiveStats/>",
                         "<RtpRemoteReceiveStatsList/>",
                         "<AccumulatedReceiveStats/>",
                         "<AccumulatedReceiveStatsList/>",
                         "<AccumulatedSendStats/>",
                         "<AccumulatedStats/>",
                         "<AccumulatedStatsList/>",
                         "<ConferenceInfo/>",
                         "<ConferenceInfoListenerList/>",
                         "<MediaSessionList/>"};
  for (const char *text : names) {
    GObject *o = kez_serialize_read(text, (gint)strlen(text));
    EXPECT_NE(o, nullptr) << text;
    if (o)
      g_object_unref(o);
  }
  for (gpointer o : {(gpointer)rr, (gpointer)ls, (gpointer)info, (gpointer)copy, (gpointer)sessions,
                     (gpointer)sessions_list})
    g_object_unref(o);
}

struct Seen {
  int index = -1;
  gpointer a = nullptr;
  gpointer b = nullptr;
};
Seen g_seen;

TEST(ConferenceInfoListener, QueuedEventsCarryTheRecords)
{
  KezConferenceInfoListenerClass *klass =
      (KezConferenceInfoListenerClass *)g_type_class_ref(KEZ_TYPE_CONFERENCE_INFO_LISTENER);
  KezConferenceInfoListenerClass saved = *klass;
  klass->on_configuration_changed = [](KezConferenceInfoListener *, KezConferenceInfo *info) {
    g_seen = {0, info};
  };
  klass->on_local_stats = [](KezConferenceInfoListener *, KezAccumulatedStatsList *stats) {
    g_seen = {1, stats};
  };
  klass->on_remote_stats = [](KezConferenceInfoListener *, KezRtpRemoteReceiveStats *stats,
                              KezMediaSessionType *type) {
    g_seen = {2, stats, type};
  };
  KezDispatcher *dispatcher = kez_dispatcher_new();
  KezConferenceInfoListener *listener = kez_conference_info_listener_new(dispatcher);

  KezConferenceInfo *info = kez_conference_info_new();
  kez_conference_info_listener_event_on_configuration_changed(listener, info);
  EXPECT_EQ(g_seen.index, -1); // queued, not called
  kez_dispatcher_dispatch_events(dispatcher);
  EXPECT_EQ(g_seen.index, 0);
  EXPECT_EQ(g_seen.a, info);

  KezAccumulatedStatsList *stats = kez_accumulated_stats_list_new();
  kez_conference_info_listener_event_on_local_stats(listener, stats);
  kez_dispatcher_dispatch_events(dispatcher);
  EXPECT_EQ(g_seen.index, 1);
  EXPECT_EQ(g_seen.a, stats);

  KezRtpRemoteReceiveStats *rr = kez_rtp_remote_receive_stats_new();
  KezMediaSessionType *type = kez_media_session_type_new("audio", "main");
  kez_conference_info_listener_event_on_remote_stats(listener, rr, type);
  kez_dispatcher_dispatch_events(dispatcher);
  EXPECT_EQ(g_seen.index, 2);
  EXPECT_EQ(g_seen.a, rr);
  EXPECT_EQ(g_seen.b, type);

  *klass = saved;
  g_type_class_unref(klass);
  for (gpointer o : {(gpointer)listener, (gpointer)dispatcher, (gpointer)info, (gpointer)stats,
                     (gpointer)rr, (gpointer)type})
    g_object_unref(o);
}

} // namespace
