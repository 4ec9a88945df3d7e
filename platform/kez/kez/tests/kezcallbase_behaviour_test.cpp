// Hold modes, floor manager connection, the connection manager's listener table, storyboard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezconferencestoryboard.h"
#include "kezconnectionmanager.h"
#include "kezfloormanager.h"
#include "kezhold.h"

namespace
{

std::string take(gchar *s)
{
  std::string out = s ? s : "(null)";
  g_free(s);
  return out;
}

TEST(Hold, TransitionsAndModeAlgebra)
{
  struct Step {
    const char *what;
    gint start;
    void (*act)(KezHold *);
    gint expected;
  } steps[] = {
      {"hold from send-receive", 3, kez_hold_outgoing_hold, 1},
      {"hold from receive-only", 2, kez_hold_outgoing_hold, 0},
      {"resume from send-only", 1, kez_hold_outgoing_resume, 3},
      {"resume from inactive", 0, kez_hold_outgoing_resume, 2},
  };
  for (const auto &s : steps) {
    KezHold *h = kez_hold_new();
    EXPECT_EQ(kez_hold_mode(h), 3);
    kez_hold_incoming_mode(h, s.start == 1 ? 2 : s.start == 2 ? 1 : s.start); // mirror
    ASSERT_EQ(kez_hold_mode(h), s.start) << s.what;
    s.act(h);
    EXPECT_EQ(kez_hold_mode(h), s.expected) << s.what;
    kez_hold_hold_rejected(h);
    EXPECT_EQ(kez_hold_mode(h), s.start) << s.what << ": a rejection restores";
    g_object_unref(h);
  }
  KezHold *h = kez_hold_new();
  kez_hold_incoming_mode(h, 1);
  EXPECT_EQ(kez_hold_mode(h), 2);
  EXPECT_TRUE(kez_hold_is_on_hold(h));
  EXPECT_FALSE(kez_hold_is_remote_held(h));
  kez_hold_resume_accepted(h, 2);
  EXPECT_TRUE(kez_hold_is_remote_held(h));
  kez_hold_incoming_resume(h, 3);
  EXPECT_FALSE(kez_hold_is_on_hold(h));
  GString *s = kez_hold_write_serialize(h, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<Hold/>");
  g_string_free(s, TRUE);
  g_object_unref(h);

  EXPECT_EQ(kez_hold_combine(3, 1), 1);
  EXPECT_EQ(kez_hold_combine(2, 1), 0);
  const gint disable_receive[] = {0, 1, 0, 1};
  for (gint m = 0; m < 4; m++) {
    EXPECT_EQ(kez_hold_supports_send(m), m == 1 || m == 3) << m;
    EXPECT_EQ(kez_hold_supports_receive(m), m == 2 || m == 3) << m;
    EXPECT_EQ(kez_hold_disable_receive(m), disable_receive[m]) << m;
  }
}

TEST(Hold, UnknownFarEndModeIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezHold *h = kez_hold_new();
  EXPECT_DEATH(kez_hold_incoming_mode(h, 4), "far_end_mode >= 0");
  g_object_unref(h);
}

// A floor manager and listener that record what reaches them.
struct Recorded {
  std::vector<gint> connect; // the do_connect arguments but the address
  std::string remote_ip;
  std::vector<std::string> listener_calls;
};
Recorded recorded;

void record_connect(KezFloorManager *, gint connection_id, gint role, gint transport,
                    gint conference_id, gint local_port, gint local_user_id, const gchar *remote_ip,
                    gint remote_port, gint remote_user_id, gint floor_id, gboolean ok_to_query)
{
  recorded.connect = {connection_id, role,        transport,      conference_id, local_port,
                      local_user_id, remote_port, remote_user_id, floor_id,      ok_to_query};
  recorded.remote_ip = remote_ip ? remote_ip : "(null)";
}

void record_disconnect(KezFloorManager *, gint connection_id)
{
  recorded.listener_calls.push_back("disconnect " + std::to_string(connection_id));
}

void record_request_status(KezFloorListener *, gint c, gint u, gint status)
{
  recorded.listener_calls.push_back("request " + std::to_string(c) + " " + std::to_string(u) + " " +
                                    std::to_string(status));
}

void record_update(KezFloorListener *, gint c, gint u, gint status)
{
  recorded.listener_calls.push_back("update " + std::to_string(c) + " " + std::to_string(u) + " " +
                                    std::to_string(status));
}

GType test_floor_manager_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(KezFloorManagerClass);
    info.instance_size = sizeof(KezFloorManager);
    info.class_init = [](gpointer klass, gpointer) {
      KezFloorManagerClass *c = (KezFloorManagerClass *)klass;
      c->do_connect = record_connect;
      c->do_disconnect = record_disconnect;
    };
    type = g_type_register_static(KEZ_TYPE_FLOOR_MANAGER, "RecordingFloorManager", &info,
                                  GTypeFlags(0));
  }
  return type;
}

GType test_floor_listener_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(KezFloorListenerClass);
    info.instance_size = sizeof(KezFloorListener);
    info.class_init = [](gpointer klass, gpointer) {
      KezFloorListenerClass *c = (KezFloorListenerClass *)klass;
      c->on_floor_request_status = record_request_status;
      c->on_floor_update = record_update;
    };
    type = g_type_register_static(KEZ_TYPE_FLOOR_LISTENER, "RecordingFloorListener", &info,
                                  GTypeFlags(0));
  }
  return type;
}

TEST(FloorControlInfo, DefaultsAndAddressOverride)
{
  KezFloorControlInfo *info = kez_floor_control_info_new();
  GString *s = kez_floor_control_info_write_serialize(info, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<FloorControlInfo><ip></ip><port>5070</port><conf_id>1</conf_id>"
                       "<floor_id>2</floor_id><user_id>1</user_id>"
                       "<duo_stream_label>12</duo_stream_label><role>0</role>"
                       "<transport>1</transport><conn_id>0</conn_id><relay_ip></relay_ip>"
                       "<rflx_ip></rflx_ip><under_test>FALSE</under_test>"
                       "<ok_to_send_bfcp_floor_query>TRUE</ok_to_send_bfcp_floor_query>"
                       "</FloorControlInfo>");
  g_string_free(s, TRUE);
  kez_floor_control_info_maybe_override_ip(info, "10.0.0.1");
  kez_floor_control_info_maybe_override_ip(info, "10.0.0.2");
  gchar *ip = NULL;
  g_object_get(info, "ip", &ip, NULL);
  EXPECT_EQ(take(ip), "10.0.0.1");
  g_object_set(info, "ip", NULL, NULL);
  kez_floor_control_info_maybe_override_ip(info, "10.0.0.3");
  g_object_get(info, "ip", &ip, NULL);
  EXPECT_EQ(take(ip), "10.0.0.3");
  KezFloorControlInfo *copy = kez_floor_control_info_copy(info);
  EXPECT_TRUE(kez_floor_control_info_is_equal(copy, info));
  g_object_unref(copy);
  g_object_unref(info);
}

TEST(FloorManager, ConnectTakesTheOppositeRoleAndTheServersIds)
{
  struct Case {
    gint remote_role;
    gint expected_role, expected_conference, expected_floor;
  } cases[] = {
      {0, 1, 1, 7},  // the far end participates: we serve, conference 1, our floor id
      {1, 0, 33, 9}, // the far end serves: its conference and floor id
      {2, 0, 33, 9},
  };
  for (const auto &c : cases) {
    KezFloorManager *fm = KEZ_FLOOR_MANAGER(g_object_new(test_floor_manager_type(), NULL));
    KezFloorListener *listener = KEZ_FLOOR_LISTENER(g_object_new(test_floor_listener_type(), NULL));
    KezFloorControlInfo *local = kez_floor_control_info_new();
    KezFloorControlInfo *remote = kez_floor_control_info_new();
    g_object_set(local, "port", 50000, "user-id", 4, "conn-id", 50000, "floor-id", 7, NULL);
    g_object_set(remote, "role", c.remote_role, "conf-id", 33, "floor-id", 9, "ip", "192.0.2.7",
                 "port", 6000, "user-id", 5, "transport", 2, "ok-to-send-bfcp-floor-query", FALSE,
                 NULL);
    kez_floor_manager_connect(fm, listener, local, remote);
    std::vector<gint> expected = {
        50000, c.expected_role,  2,    c.expected_conference, 50000, 4, 6000,
        5,     c.expected_floor, FALSE};
    EXPECT_EQ(recorded.connect, expected) << "remote role " << c.remote_role;
    EXPECT_EQ(recorded.remote_ip, "192.0.2.7");
    gint role = -1;
    g_object_get(local, "role", &role, NULL);
    EXPECT_EQ(role, c.expected_role);
    g_object_unref(local);
    g_object_unref(remote);
    g_object_unref(listener);
    g_object_unref(fm);
  }
}

TEST(FloorManager, ConfirmationAndReportsToTheListener)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  recorded.listener_calls.clear();
  KezFloorManager *fm = KEZ_FLOOR_MANAGER(g_object_new(test_floor_manager_type(), NULL));
  kez_floor_manager_notify_floor_request_status(fm, 1, 2, 3); // no listener yet: dropped
  kez_floor_manager_disconnect(fm);                           // no connection: nothing
  EXPECT_DEATH(kez_floor_manager_get_connection_id(fm), "is_connected");
  kez_floor_manager_notify_call_connected(fm, 0, 5);
  EXPECT_FALSE(kez_floor_manager_is_connected(fm));
  kez_floor_manager_notify_call_connected(fm, 3, 5);
  EXPECT_TRUE(kez_floor_manager_is_connected(fm));
  kez_floor_manager_notify_call_connected(fm, 0, 0);
  EXPECT_TRUE(kez_floor_manager_is_connected(fm)); // never reset
  KezFloorListener *listener = KEZ_FLOOR_LISTENER(g_object_new(test_floor_listener_type(), NULL));
  g_object_set(fm, "listener", listener, "conn-id", 3, NULL);
  EXPECT_EQ(kez_floor_manager_get_connection_id(fm), 3);
  kez_floor_manager_notify_floor_request_status(fm, 3, 5, 4);
  kez_floor_manager_notify_all_floor_status(fm, 3, 5, 7);
  kez_floor_manager_disconnect(fm);
  std::vector<std::string> expected = {"request 3 5 4", "update 3 5 7", "disconnect 3"};
  EXPECT_EQ(recorded.listener_calls, expected);
  GString *s = kez_floor_manager_write_serialize(fm, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<FloorManager><conn_id>3</conn_id>"
                       "<connect_confirmed>TRUE</connect_confirmed></FloorManager>");
  g_string_free(s, TRUE);
  g_object_unref(listener);
  g_object_unref(fm);
}

TEST(FloorListener, HoldsItsConferenceWeakly)
{
  GObject *conference = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  KezFloorListener *listener = kez_floor_listener_new((KezConference *)conference);
  GObject *held = NULL;
  g_object_get(listener, "conference", &held, NULL);
  EXPECT_EQ(held, conference);
  g_object_unref(held);
  EXPECT_EQ(conference->ref_count, 1u);
  g_object_unref(conference);
  g_object_get(listener, "conference", &held, NULL);
  EXPECT_EQ(held, nullptr);
  g_object_unref(listener);
}

// A connection listener that records its reports.
struct PortReport {
  gint allocation_id, connection_id, port;
  std::string relay, reflexive;
  gboolean last;
};
std::vector<PortReport> reports;

void record_port(KezConnectionListener *, gint allocation_id, gint connection_id, gint port,
                 const gchar *relay, const gchar *reflexive, gboolean last)
{
  reports.push_back({allocation_id, connection_id, port, relay, reflexive, last});
}

GType test_connection_listener_type()
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(GObjectClass);
    info.instance_size = sizeof(GObject);
    type =
        g_type_register_static(G_TYPE_OBJECT, "RecordingConnectionListener", &info, GTypeFlags(0));
    GInterfaceInfo iface = {};
    iface.interface_init = [](gpointer g_iface, gpointer) {
      ((KezConnectionListenerInterface *)g_iface)->on_port_allocated = record_port;
    };
    g_type_add_interface_static(type, KEZ_TYPE_CONNECTION_LISTENER, &iface);
  }
  return type;
}

TEST(ConnectionManager, ReportsReachTheListenerUntilTheLastOne)
{
  reports.clear();
  KezConnectionManager *cm = kez_connection_manager_new();
  GObject *listener = G_OBJECT(g_object_new(test_connection_listener_type(), NULL));
  kez_connection_manager_add_listener(cm, 12, KEZ_CONNECTION_LISTENER(listener));
  EXPECT_EQ(listener->ref_count, 2u);
  for (int i = 1; i <= 7; i++)
    kez_connection_manager_notify_ports_allocated(cm, 12, 30000 + i, 30000 + i, "",
                                                  i == 1 ? "198.51.100.1:4000" : "", i == 7);
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports[0].reflexive, "198.51.100.1:4000");
  for (size_t i = 0; i < 7; i++)
    EXPECT_EQ(reports[i].last, i == 6);
  EXPECT_EQ(listener->ref_count, 1u); // forgotten after the last report
  kez_connection_manager_notify_ports_allocated(cm, 12, 1, 1, "", "", TRUE);
  EXPECT_EQ(reports.size(), 7u);

  // A cancelled allocation reaches nobody; a replaced listener is released.
  kez_connection_manager_add_listener(cm, 13, KEZ_CONNECTION_LISTENER(listener));
  kez_connection_manager_cancel_allocation(cm, 13);
  kez_connection_manager_notify_ports_allocated(cm, 13, 1, 1, "", "", FALSE);
  EXPECT_EQ(reports.size(), 7u);
  GObject *other = G_OBJECT(g_object_new(test_connection_listener_type(), NULL));
  kez_connection_manager_add_listener(cm, 14, KEZ_CONNECTION_LISTENER(listener));
  kez_connection_manager_add_listener(cm, 14, KEZ_CONNECTION_LISTENER(other));
  EXPECT_EQ(listener->ref_count, 1u);
  EXPECT_EQ(kez_connection_manager_allocate_ports(cm, 14, NULL, KEZ_CONNECTION_LISTENER(other)),
            -1);
  GString *s = kez_connection_manager_write_serialize(cm, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<ConnectionManager/>");
  g_string_free(s, TRUE);
  g_object_unref(cm); // releases the pending listener
  EXPECT_EQ(other->ref_count, 1u);
  g_object_unref(other);
  g_object_unref(listener);
}

TEST(Storyboard, StoredTimesGiveDurationsAndTheMissedFlag)
{
  struct Case {
    const char *what;
    gint direction;
    const char *initiated, *started, *ended;
    gint reason;
    gint ringing, real, total;
    gboolean missed;
  } cases[] = {
      {"answered call", 1, "100", "110", "170", 1, 10, 60, 70, FALSE},
      {"hexadecimal and octal", 1, "0x64", "0156", "170", 1, 10, 60, 70, FALSE},
      {"incoming call the caller gave up", 2, "100", "0", "130", 2, 0, 0, 30, TRUE},
      {"incoming call the user rejected", 2, "100", "0", "130", 12, 0, 0, 30, FALSE},
      {"never started", 1, "100", "", "130", 1, 0, 0, 30, FALSE},
      {"ended when it started", 1, "100", "110", "110", 1, 10, 0, 10, FALSE},
      {"no initiation: ringing against the end", 2, "0", "110", "170", 1, 0, 60, 0, FALSE},
      {"not numbers", 2, "soon", "-5", "99999999999999999999999", 2, 0, 0, 0, FALSE},
      {"past 2^32 seconds", 1, "4294967290", "4294967300", "4294967400", 1, 10, 100, 110, FALSE},
  };
  for (const auto &c : cases) {
    KezConferenceStoryboard *sb = kez_conference_storyboard_new_from_data(
        c.direction, c.initiated, c.started, c.ended, c.reason);
    EXPECT_EQ(kez_conference_storyboard_get_call_duration_ringing(sb), c.ringing) << c.what;
    EXPECT_EQ(kez_conference_storyboard_get_call_duration_real(sb), c.real) << c.what;
    EXPECT_EQ(kez_conference_storyboard_get_call_duration_total(sb), c.total) << c.what;
    EXPECT_EQ(kez_conference_storyboard_is_missed(sb), c.missed) << c.what;
    EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), c.reason);
    g_object_unref(sb);
  }
  KezConferenceStoryboard *sb =
      kez_conference_storyboard_new_from_data(1, "4294967396", "0", "0", -1);
  EXPECT_EQ(kez_conference_storyboard_get_call_initiated_time64(sb), 4294967396);
  EXPECT_EQ(kez_conference_storyboard_get_call_initiated_time(sb), 100u); // the low 32 bits
  g_object_unref(sb);
}

void count_changes(KezConferenceStoryboard *, gpointer n)
{
  (*static_cast<int *>(n))++;
}

TEST(Storyboard, MarksHappenOnceAndSayWhenTheyChangeSomething)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezConferenceStoryboard *sb = kez_conference_storyboard_new(KEZ_CONFERENCE_INCOMING);
  int changes = 0;
  g_signal_connect(sb, "changed", G_CALLBACK(count_changes), &changes);
  EXPECT_NE(kez_conference_storyboard_get_call_initiated_time64(sb), 0);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), -1);
  EXPECT_DEATH(kez_conference_storyboard_mark_initiate(sb), "KEZ_CONFERENCE_OUTGOING");
  EXPECT_TRUE(kez_conference_storyboard_mark_start(sb));
  EXPECT_FALSE(kez_conference_storyboard_mark_start(sb));
  EXPECT_TRUE(kez_conference_storyboard_mark_end(sb, 15, "bye"));
  gint64 ended = kez_conference_storyboard_get_call_ended_time64(sb);
  EXPECT_FALSE(kez_conference_storyboard_mark_end(sb, 2, "again"));
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), 15);
  EXPECT_EQ(kez_conference_storyboard_get_call_ended_time64(sb), ended);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(kez_conference_storyboard_is_started(sb));
  EXPECT_TRUE(kez_conference_storyboard_is_ended(sb));
  EXPECT_FALSE(kez_conference_storyboard_is_missed(sb));
  g_object_unref(sb);
  KezConferenceStoryboard *out = kez_conference_storyboard_new(KEZ_CONFERENCE_OUTGOING);
  g_signal_connect(out, "changed", G_CALLBACK(count_changes), &changes);
  EXPECT_TRUE(kez_conference_storyboard_mark_initiate(out));
  EXPECT_TRUE(kez_conference_storyboard_mark_initiate(out)); // may be stamped again
  EXPECT_EQ(changes, 4);
  g_object_unref(out);
}

TEST(Storyboard, FormattedTimes)
{
  g_setenv("TZ", "UTC", TRUE);
  tzset();
  KezConferenceStoryboard *sb = kez_conference_storyboard_new_from_data(1, "100", "0", "", 0);
  EXPECT_EQ(take(kez_conference_storyboard_get_call_initiated_string(sb, "%Y-%m-%d %H:%M:%S")),
            "1970-01-01 00:01:40");
  EXPECT_EQ(take(kez_conference_storyboard_get_call_started_string(sb, "")), "");
  EXPECT_EQ(take(kez_conference_storyboard_get_call_started_string(sb, "%p")).empty(), false);
  // Longer than the first buffer: it grows.
  std::string format(200, 'x');
  EXPECT_EQ(take(kez_conference_storyboard_get_call_ended_string(sb, format.c_str())), format);
  // Longer than the largest buffer: empty rather than endless growth.
  std::string huge(5000, 'y');
  EXPECT_EQ(take(kez_conference_storyboard_get_call_ended_string(sb, huge.c_str())), "");
  g_object_unref(sb);
}

} // namespace
