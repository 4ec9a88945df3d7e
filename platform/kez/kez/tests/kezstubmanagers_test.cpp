// The stub connection and floor managers: port numbering, delivery to the far end's handler,
// and floor grants between two managers of one process.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kezstubconnectionmanager.h"
#include "kezstubfloormanager.h"

namespace
{

// One port report as the listener received it. The equality operator lets a whole vector of
// reports be compared at once, so order and number count as well as values.
struct Report {
  gint allocation_id, connection_id, port;
  gboolean last;
  bool operator==(const Report &o) const
  {
    return allocation_id == o.allocation_id && connection_id == o.connection_id && port == o.port &&
           last == o.last;
  }
};

// A GObject that is both port listener and packet handler and records what it is told. The parent
// must stay the first member for the casts to work. The vectors are held by pointer because
// GObject hands out zeroed memory and runs no C++ constructors; sink_init creates them and
// finalize deletes them.
struct Sink {
  GObject parent;
  std::vector<Report> *reports;
  std::vector<std::pair<gint, std::string>> *packets;
};
struct SinkClass {
  GObjectClass parent;
};

void on_port_allocated(KezConnectionListener *l, gint a, gint c, gint p, const gchar *,
                       const gchar *, gboolean last)
{
  ((Sink *)l)->reports->push_back({a, c, p, last});
}

// The n bytes are copied by length, so the record outlives the sender's buffer and needs no
// terminating zero.
void recv_data(KezConnectionManagerDataHandler *h, gint c, gpointer d, gint n)
{
  ((Sink *)h)->packets->push_back({c, std::string((char *)d, (size_t)n)});
}

void listener_iface_init(KezConnectionListenerInterface *iface)
{
  iface->on_port_allocated = on_port_allocated;
}

void handler_iface_init(KezConnectionManagerDataHandlerInterface *iface)
{
  iface->recv_data = recv_data;
}

GType sink_get_type();
G_DEFINE_TYPE_WITH_CODE(Sink, sink, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_connection_listener_get_type(),
                                              listener_iface_init)
                            G_IMPLEMENT_INTERFACE(kez_connection_manager_data_handler_get_type(),
                                                  handler_iface_init))

void sink_class_init(SinkClass *klass)
{
  // The lambda captures nothing and can therefore serve as a plain function pointer in the class.
  // It frees the two vectors and then chains up, which GObject needs to finish its own teardown.
  G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
    delete ((Sink *)o)->reports;
    delete ((Sink *)o)->packets;
    G_OBJECT_CLASS(sink_parent_class)->finalize(o);
  };
}

void sink_init(Sink *self)
{
  self->reports = new std::vector<Report>();
  self->packets = new std::vector<std::pair<gint, std::string>>();
}

Sink *new_sink()
{
  return (Sink *)g_object_new(sink_get_type(), NULL);
}

// Builds an endpoint with at most n sessions by starting from the default media and removing in a
// fixed order, so n = 2 keeps main audio and main video. The count is tested again before each
// removal so that one pass cannot go below n. The outer loop ends only when the listed pairs
// suffice to reach n, so new default media would need a pair here too. The caller owns the result.
KezMediaEndpoint *endpoint_with_sessions(int n)
{
  KezMediaEndpoint *ep = kez_media_endpoint_new();
  kez_media_endpoint_default_media(ep);
  while (kez_media_endpoint_get_session_descriptor_count(ep) > n) {
    // Drop the last ones until n are left.
    static const char *order[][2] = {
        {"application", "h224"}, {"video", "presentation"}, {"video", "main"}, {"audio", "main"}};
    for (auto &o : order)
      if (kez_media_endpoint_get_session_descriptor_count(ep) > n)
        kez_media_endpoint_remove_session_descriptor(ep, o[0], o[1]);
  }
  return ep;
}

// The expected numbers follow range start + 10 * allocation id, with two ports per session and one
// more. Two sessions under allocation 3 give 21030 to 21034, five reports. The connection id
// equals the port, and the last flag is set on the final report alone.
TEST(StubConnectionManager, PortsNumberedFromRangeStartAndAllocation)
{
  KezConnectionManager *m = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  kez_connection_manager_configure(m);
  Sink *s = new_sink();
  KezMediaEndpoint *ep = endpoint_with_sessions(2);
  ASSERT_EQ(2, kez_media_endpoint_get_session_descriptor_count(ep));
  EXPECT_EQ(0, kez_connection_manager_allocate_ports(m, 3, ep, KEZ_CONNECTION_LISTENER(s)));
  std::vector<Report> want = {{3, 21030, 21030, 0},
                              {3, 21031, 21031, 0},
                              {3, 21032, 21032, 0},
                              {3, 21033, 21033, 0},
                              {3, 21034, 21034, 1}};
  EXPECT_EQ(want, *s->reports);

  // A second allocation whose block overlaps a live one is refused without reports.
  s->reports->clear();
  KezMediaEndpoint *big = endpoint_with_sessions(4);
  // Moving the start to 21006 makes allocation 2 begin at 21006 + 20 = 21026, and four sessions
  // take nine ports, up to 21034. That runs into 21030..21034, still held by allocation 3,
  // although the allocation ids differ.
  g_object_set(big, "media-port-range-start", 21006, NULL); // 21026..21034
  EXPECT_EQ(-1, kez_connection_manager_allocate_ports(m, 2, big, KEZ_CONNECTION_LISTENER(s)));
  EXPECT_TRUE(s->reports->empty());
  // Allocation 4 lands on 21040..21044, clear of the live block, which shows that the refusal
  // before it left the manager usable.
  EXPECT_EQ(0, kez_connection_manager_allocate_ports(m, 4, ep, KEZ_CONNECTION_LISTENER(s)));
  EXPECT_EQ(5u, s->reports->size());

  // free_ports takes only its own allocation: 3's block can be taken again, 4's cannot.
  kez_connection_manager_free_ports(m, 3);
  s->reports->clear();
  EXPECT_EQ(0, kez_connection_manager_allocate_ports(m, 3, ep, KEZ_CONNECTION_LISTENER(s)));
  EXPECT_EQ(5u, s->reports->size());
  // Allocation 4 was not freed, so asking for its block again collides with itself and is refused.
  EXPECT_EQ(-1, kez_connection_manager_allocate_ports(m, 4, ep, KEZ_CONNECTION_LISTENER(s)));
  kez_connection_manager_cleanup(m);
  g_object_unref(big);
  g_object_unref(ep);
  g_object_unref(s);
  g_object_unref(m);
}

// Follows a packet from manager a to the handler registered with manager b. Delivery needs two
// things, a binding on the sending connection and a handler on the receiving one, and the test
// takes away each in turn.
TEST(StubConnectionManager, PacketReachesFarEndsHandlerOnlyOnceBound)
{
  KezConnectionManager *a = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  KezConnectionManager *b = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  kez_connection_manager_configure(a);
  kez_connection_manager_configure(b);
  KezMediaEndpoint *ep = endpoint_with_sessions(1);
  Sink *sa = new_sink(), *sb = new_sink(), *other = new_sink();
  kez_connection_manager_allocate_ports(a, 1, ep, KEZ_CONNECTION_LISTENER(sa)); // 21010..21012
  kez_connection_manager_allocate_ports(b, 2, ep, KEZ_CONNECTION_LISTENER(sb)); // 21020..21022
  auto *hb = KEZ_CONNECTION_MANAGER_DATA_HANDLER(sb);
  kez_connection_manager_set_data_handler(b, 21020, hb);
  kez_connection_manager_set_data_handler(b, 21020, hb); // the same one again is fine
  // A different handler for a live id is refused; the first stays.
  kez_connection_manager_set_data_handler(b, 21020, KEZ_CONNECTION_MANAGER_DATA_HANDLER(other));

  // A writable array is used because the data parameter is a non-const pointer, which a string
  // literal would not convert to.
  char rtp[] = "rtp";
  kez_connection_manager_send_data(a, 21010, rtp, 3); // unbound: dropped
  EXPECT_TRUE(sb->packets->empty());
  // Binding a's side is enough for this direction; b never binds. The handler then sees the
  // receiver's id 21020, not the sender's 21010.
  kez_connection_manager_bind_conn_to_remote(a, 21010, "127.0.0.1", 21020);
  kez_connection_manager_send_data(a, 21010, rtp, 3);
  kez_connection_manager_send_data(a, 99, rtp, 3); // no such connection
  // Three sends came before this point, and one packet must have arrived: the unbound send and the
  // one on id 99 leave no trace. ASSERT guards the element access that follows.
  ASSERT_EQ(1u, sb->packets->size());
  EXPECT_EQ(21020, (*sb->packets)[0].first);
  EXPECT_EQ("rtp", (*sb->packets)[0].second);
  EXPECT_TRUE(other->packets->empty());
  // The binding of 21010 still stands after this, so the count staying at 1 shows that a missing
  // handler alone is enough to drop the packet.
  kez_connection_manager_clear_data_handler(b, 21020, hb);
  kez_connection_manager_send_data(a, 21010, rtp, 3);
  EXPECT_EQ(1u, sb->packets->size());

  kez_connection_manager_cleanup(a);
  kez_connection_manager_cleanup(b);
  for (GObject *o :
       {G_OBJECT(other), G_OBJECT(sb), G_OBJECT(sa), G_OBJECT(ep), G_OBJECT(b), G_OBJECT(a)})
    g_object_unref(o);
}

// Managers of an earlier sign-in that go only with their last reference, while a new call's
// managers carry its packets, give their hold on the shared handler table back once each: the
// table and the handlers in it stay.
TEST(StubConnectionManager, ManagersDroppedLateLeaveTheLiveOnesHandlers)
{
  // The old pair exists before the live pair and never allocates a port or sets a handler, so what
  // it can disturb is the state shared between managers.
  KezConnectionManager *old_a = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  KezConnectionManager *old_b = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  KezConnectionManager *a = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  KezConnectionManager *b = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
  KezMediaEndpoint *ep = endpoint_with_sessions(1);
  Sink *sa = new_sink(), *sb = new_sink();
  kez_connection_manager_allocate_ports(a, 1, ep, KEZ_CONNECTION_LISTENER(sa)); // 21010..21012
  kez_connection_manager_allocate_ports(b, 2, ep, KEZ_CONNECTION_LISTENER(sb)); // 21020..21022
  kez_connection_manager_set_data_handler(b, 21020, KEZ_CONNECTION_MANAGER_DATA_HANDLER(sb));
  kez_connection_manager_bind_conn_to_remote(a, 21010, "127.0.0.1", 21020);
  char rtp[] = "rtp";
  // The first packet proves the route works while all four managers exist. Without it, a failure
  // after the old ones go could not be put down to their release.
  kez_connection_manager_send_data(a, 21010, rtp, 3);
  ASSERT_EQ(1u, sb->packets->size());

  g_object_unref(old_a);
  g_object_unref(old_b);
  kez_connection_manager_send_data(a, 21010, rtp, 3);
  EXPECT_EQ(2u, sb->packets->size()) << "the live call's handler went with the old managers";

  // The handler is taken out while sb is still alive, ahead of the loop that drops the test's
  // references.
  kez_connection_manager_clear_data_handler(b, 21020, KEZ_CONNECTION_MANAGER_DATA_HANDLER(sb));
  for (GObject *o : {G_OBJECT(sb), G_OBJECT(sa), G_OBJECT(ep), G_OBJECT(b), G_OBJECT(a)})
    g_object_unref(o);
}

// The floor callbacks get no user data, so they find the log and the listener names through these
// pointers. Each table row points them at its own locals, which has to happen before a request can
// trigger a callback.
std::vector<std::string> *floor_log;
std::map<gpointer, std::string> *floor_names;

GType floor_listener_type()
{
  // A GType name can be registered once per process, so the id is kept in a static and 0 means not
  // registered yet. Later calls return the same type.
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(KezFloorListenerClass);
    info.instance_size = sizeof(KezFloorListener);
    info.class_init = [](gpointer klass, gpointer) {
      auto *c = (KezFloorListenerClass *)klass;
      // A log line is the listener's name, the kind of callback and the status, as in "A request
      // 7". The two numbers before the status are left out, so the test does not pin them.
      c->on_floor_request_status = [](KezFloorListener *l, gint, gint, gint status) {
        floor_log->push_back((*floor_names)[l] + " request " + std::to_string(status));
      };
      c->on_floor_update = [](KezFloorListener *l, gint, gint, gint status) {
        floor_log->push_back((*floor_names)[l] + " floor " + std::to_string(status));
      };
    };
    type = g_type_register_static(KEZ_TYPE_FLOOR_LISTENER, "StubFloorTestListener", &info,
                                  GTypeFlags(0));
  }
  return type;
}

// Connects one side: its own number serves as both connection id and port, while the peer's port
// and the role go into the remote info. The two ends must mirror each other, 101 to 202 and 202 to
// 101. The infos are released straight after the connect call.
void connect(KezFloorManager *m, KezFloorListener *l, gint own, gint peer, gint role)
{
  KezFloorControlInfo *local = kez_floor_control_info_new();
  KezFloorControlInfo *remote = kez_floor_control_info_new();
  g_object_set(local, "conn-id", own, "port", own, NULL);
  g_object_set(remote, "port", peer, "role", role, NULL);
  kez_floor_manager_connect(m, l, local, remote);
  g_object_unref(local);
  g_object_unref(remote);
}

// One request by A is played through with the grant refused and then allowed. The rows differ in
// two places, the second status A receives and the last one B receives: 4 when refused, 3 when
// allowed. The log is compared as soon as the request returns, so the callbacks must have run
// inside that call, in exactly this order.
TEST(StubFloorManager, GrantAndDenyBetweenPeers)
{
  struct {
    gboolean allow;
    std::vector<std::string> want;
  } table[] = {
      {FALSE, {"A request 7", "A request 4", "B request 7", "A floor 7", "B floor 4"}},
      {TRUE, {"A request 7", "A request 3", "B request 7", "A floor 7", "B floor 3"}},
  };
  for (auto &row : table) {
    std::vector<std::string> log;
    std::map<gpointer, std::string> names;
    floor_log = &log;
    floor_names = &names;
    auto *a = KEZ_FLOOR_MANAGER(kez_stub_floor_manager_new());
    auto *b = KEZ_FLOOR_MANAGER(kez_stub_floor_manager_new());
    auto *la = (KezFloorListener *)g_object_new(floor_listener_type(), NULL);
    auto *lb = (KezFloorListener *)g_object_new(floor_listener_type(), NULL);
    // Names are looked up by listener pointer, and a listener missing from the map would be logged
    // with an empty name.
    names[la] = "A";
    names[lb] = "B";
    // Unconnected: refused, nobody told.
    EXPECT_FALSE(kez_floor_manager_request_floor(a));
    EXPECT_TRUE(log.empty());
    connect(a, la, 101, 202, 1);
    connect(b, lb, 202, 101, 0);
    g_object_set(a, "allow-floor-grant", row.allow, NULL);
    EXPECT_TRUE(kez_floor_manager_request_floor(a));
    EXPECT_EQ(row.want, log) << row.allow;
    // Both ends are disconnected before their listeners are released.
    kez_floor_manager_disconnect(a);
    kez_floor_manager_disconnect(b);
    for (GObject *o : {G_OBJECT(lb), G_OBJECT(la), G_OBJECT(b), G_OBJECT(a)})
      g_object_unref(o);
  }
}

} // namespace
