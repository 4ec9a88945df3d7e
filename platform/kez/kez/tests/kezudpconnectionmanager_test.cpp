// The UDP connection manager over the real connection handler on its protocol runtime, with
// loopback sockets as the far end.
#include "conn_test_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kezmediastandins.h"
#include "kezudpconnectionmanager.h"

namespace
{

struct Report {
  gint allocation_id, connection_id, port;
  std::string relay, reflexive;
  gboolean last;
};

struct Datagram {
  gint connection_id;
  std::string data;
};

// Records port reports and datagrams; implements both interfaces.
struct Recorder {
  GObject parent;
  std::vector<Report> *reports;
  std::vector<Datagram> *datagrams;
};
struct RecorderClass {
  GObjectClass parent;
};

void on_port_allocated(KezConnectionListener *l, gint allocation_id, gint connection_id, gint port,
                       const gchar *relay, const gchar *reflexive, gboolean last)
{
  reinterpret_cast<Recorder *>(l)->reports->push_back(
      {allocation_id, connection_id, port, relay ? relay : "", reflexive ? reflexive : "", last});
}

void recv_data(KezConnectionManagerDataHandler *h, gint connection_id, gpointer data, gint length)
{
  reinterpret_cast<Recorder *>(h)->datagrams->push_back(
      {connection_id, std::string(static_cast<const char *>(data), (size_t)length)});
}

void listener_iface_init(KezConnectionListenerInterface *iface)
{
  iface->on_port_allocated = on_port_allocated;
}

void handler_iface_init(KezConnectionManagerDataHandlerInterface *iface)
{
  iface->recv_data = recv_data;
}

GType recorder_get_type();
G_DEFINE_TYPE_WITH_CODE(Recorder, recorder, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_connection_listener_get_type(),
                                              listener_iface_init)
                            G_IMPLEMENT_INTERFACE(kez_connection_manager_data_handler_get_type(),
                                                  handler_iface_init))

void recorder_finalize(GObject *object)
{
  auto *self = reinterpret_cast<Recorder *>(object);
  delete self->reports;
  delete self->datagrams;
  G_OBJECT_CLASS(recorder_parent_class)->finalize(object);
}

void recorder_class_init(RecorderClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = recorder_finalize;
}

void recorder_init(Recorder *self)
{
  self->reports = new std::vector<Report>();
  self->datagrams = new std::vector<Datagram>();
}

int udp_peer(int *port)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void send_to(int fd, int port, const std::string &data)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// A free range of @width ports for the handler to pick from.
int free_range(int width)
{
  for (int base = 30000 + (getpid() % 200) * 100; base < 60000; base += 100) {
    bool ok = true;
    for (int p = base; p <= base + width && ok; p++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(p));
      ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
    }
    if (ok)
      return base;
  }
  return -1;
}

class UdpConnectionManagerTest : public ConnTest
{
protected:
  void SetUp() override
  {
    ConnTest::SetUp();
    manager = KEZ_CONNECTION_MANAGER(g_object_new(KEZ_TYPE_UDP_CONNECTION_MANAGER, NULL));
    recorder = reinterpret_cast<Recorder *>(g_object_new(recorder_get_type(), NULL));
  }

  void TearDown() override
  {
    g_clear_object(&recorder);
    g_clear_object(&manager);
    ConnTest::TearDown();
  }

  // Allocates for an endpoint with @lines media lines and waits for the last report.
  bool allocate_lines(gint allocation_id, gint lines, gint range_start, gint range_end)
  {
    GObject *endpoint = test_media_endpoint_new(range_start, range_end, lines);
    gint result = kez_connection_manager_allocate_ports(
        manager, allocation_id, (KezMediaEndpoint *)endpoint, KEZ_CONNECTION_LISTENER(recorder));
    g_object_unref(endpoint);
    if (result != allocation_id)
      return false;
    return pump([&] { return !reports().empty() && reports().back().last; });
  }

  std::vector<Report> &reports() { return *recorder->reports; }
  std::vector<Datagram> &datagrams() { return *recorder->datagrams; }

  KezConnectionManager *manager = nullptr;
  Recorder *recorder = nullptr;
};

TEST_F(UdpConnectionManagerTest, ThreeMediaLinesGiveSevenReportsTheLastOneMarked)
{
  const int base = free_range(40);
  ASSERT_GT(base, 0);
  ASSERT_TRUE(allocate_lines(7, 3, base, base + 40));
  ASSERT_EQ(reports().size(), 7u);
  for (size_t i = 0; i < reports().size(); i++) {
    EXPECT_EQ(reports()[i].allocation_id, 7);
    EXPECT_EQ(reports()[i].last, i == 6) << i;
    EXPECT_EQ(reports()[i].connection_id, reports()[i].port);
    EXPECT_GE(reports()[i].port, base);
    EXPECT_LE(reports()[i].port, base + 40);
  }
  EXPECT_EQ(reports()[0].port % 2, 0);
  // The manager keeps no reference once the last report is out.
  EXPECT_EQ(G_OBJECT(recorder)->ref_count, 1u);
  kez_connection_manager_free_ports(manager, 7);
  kez_connection_manager_free_ports(manager, -1);
  ASSERT_TRUE(pump([] {
    for (const ConnEntry &c : connhandler_instance()->sessions) {
      if (c.bInUse)
        return false;
    }
    return true;
  }));
}

TEST_F(UdpConnectionManagerTest, RefusedAllocationsEndOrNeverStart)
{
  // A range the connection handler cannot serve still ends with a last report, port 0.
  ASSERT_TRUE(allocate_lines(3, 1, 40000, 30000));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].allocation_id, 3);
  EXPECT_EQ(reports()[0].port, 0);
  EXPECT_TRUE(reports()[0].last);
  EXPECT_EQ(G_OBJECT(recorder)->ref_count, 1u);

  // Ten media lines need 21 ports: refused at once, nothing is stored or reported.
  GObject *endpoint = test_media_endpoint_new(30000, 30100, 10);
  EXPECT_EQ(kez_connection_manager_allocate_ports(manager, 4, (KezMediaEndpoint *)endpoint,
                                                  KEZ_CONNECTION_LISTENER(recorder)),
            -1);
  g_object_unref(endpoint);
  spin(50);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(G_OBJECT(recorder)->ref_count, 1u);
}

TEST_F(UdpConnectionManagerTest, DatagramsReachTheHandlerAndGoToTheBoundRemote)
{
  const int base = free_range(10);
  ASSERT_GT(base, 0);
  ASSERT_TRUE(allocate_lines(1, 1, base, base + 10));
  const gint rtp = reports()[0].connection_id;
  kez_connection_manager_set_data_handler(manager, rtp,
                                          KEZ_CONNECTION_MANAGER_DATA_HANDLER(recorder));
  int peer_port = 0;
  const int peer = udp_peer(&peer_port);
  kez_connection_manager_bind_conn_to_remote(manager, rtp, "127.0.0.1", peer_port);
  spin(30);

  send_to(peer, rtp, "from far");
  ASSERT_TRUE(pump([&] { return datagrams().size() == 1; }));
  EXPECT_EQ(datagrams()[0].connection_id, rtp);
  EXPECT_EQ(datagrams()[0].data, "from far");

  // Sending goes to the bound remote; a datagram over 4084 bytes is refused whole and counted.
  std::string big(KEZ_UDP_CONNECTION_MANAGER_MAX_DATAGRAM + 1, 'x');
  kez_connection_manager_send_data(manager, rtp, big.data(), (guint)big.size());
  std::string fits(KEZ_UDP_CONNECTION_MANAGER_MAX_DATAGRAM, 'y');
  kez_connection_manager_send_data(manager, rtp, fits.data(), (guint)fits.size());
  EXPECT_EQ(kez_udp_connection_manager_get_refused_datagrams(KEZ_UDP_CONNECTION_MANAGER(manager)),
            1u);
  std::vector<char> got(8192);
  ssize_t n = -1;
  // The connection handler may send a keep-alive first; wait for the media.
  ASSERT_TRUE(pump([&] {
    n = recv(peer, got.data(), got.size(), 0);
    return n == (ssize_t)fits.size();
  }));
  EXPECT_EQ(std::string(got.data(), (size_t)n), fits);

  // Once cleared, datagrams no longer reach the handler, which lives until the protocol thread
  // has done the clear even when its last outside reference goes first.
  GWeakRef alive;
  g_weak_ref_init(&alive, recorder);
  kez_connection_manager_clear_data_handler(manager, rtp,
                                            KEZ_CONNECTION_MANAGER_DATA_HANDLER(recorder));
  Recorder *mine = recorder;
  recorder = nullptr;
  std::vector<Datagram> seen_before = *mine->datagrams;
  send_to(peer, rtp, "late");
  g_object_unref(mine);
  GObject *held = G_OBJECT(g_weak_ref_get(&alive));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(reinterpret_cast<Recorder *>(held)->datagrams->size(), seen_before.size());
  g_object_unref(held);
  ASSERT_TRUE(pump([&] {
    GObject *o = G_OBJECT(g_weak_ref_get(&alive));
    if (o)
      g_object_unref(o);
    return o == nullptr;
  }));
  g_weak_ref_clear(&alive);
  kez_connection_manager_free_ports(manager, 1);
  close(peer);
}

TEST_F(UdpConnectionManagerTest, CancelledAllocationReachesNobody)
{
  const int base = free_range(10);
  ASSERT_GT(base, 0);
  GObject *endpoint = test_media_endpoint_new(base, base + 10, 1);
  ASSERT_EQ(kez_connection_manager_allocate_ports(manager, 9, (KezMediaEndpoint *)endpoint,
                                                  KEZ_CONNECTION_LISTENER(recorder)),
            9);
  g_object_unref(endpoint);
  kez_connection_manager_cancel_allocation(manager, 9);
  EXPECT_EQ(G_OBJECT(recorder)->ref_count, 1u);
  // The ports are allocated all the same, until freed.
  ASSERT_TRUE(pump([] {
    int used = 0;
    for (const ConnEntry &c : connhandler_instance()->sessions)
      used += c.bInUse && c.allocId == 9;
    return used == 3 && connhandler_instance()->allocCb == nullptr;
  }));
  spin(20);
  EXPECT_TRUE(reports().empty());
  kez_connection_manager_free_ports(manager, 9);
}

} // namespace
