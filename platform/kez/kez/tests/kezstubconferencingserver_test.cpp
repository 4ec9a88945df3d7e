// The simulated back end's media: test renderers fed by a test grabber, and calls to the
// simulated conferencing server whose relays carry each client's RTP to the others.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kezdefaultgrabberfactory.h"
#include "kezelementwrapper.h"
#include "kezgrabberdescriptor.h"
#include "kezconference.h"
#include "kezplugins.h"
#include "kezsim_recorder.h"
#include "kezstubconferencingserver.h"
#include "kezstubconnectionmanager.h"
#include "kezstubfactory.h"
#include "kezstubtestvalues.h"
#include "kezteststubrenderer.h"
#include "kez_test_time.h"

namespace
{

// --- Test renderer fed by the stub factory's test grabber ---

std::atomic<int> buffers_seen;

// Buffer probe for the renderer test. It adds one per buffer passing the pad and returns
// GST_PAD_PROBE_OK, so the buffer still goes on to the fakesink. A GStreamer streaming thread runs
// it while the test thread polls the count, hence the atomic.
GstPadProbeReturn count_buffer(GstPad *, GstPadProbeInfo *, gpointer)
{
  buffers_seen++;
  return GST_PAD_PROBE_OK;
}

TEST(TestRendererFactory, FakesinkCountsBuffersFromTheFactorysTestGrabber)
{
  gst_init(NULL, NULL);
  ASSERT_TRUE(kez_register_elements());
  KezStubFactory *factory = kez_stub_factory_new(NULL, NULL);
  // Both getters hand over a reference of the test's own, released in the loop at the end.
  KezRendererFactory *renderers = kez_factory_get_renderer_factory(KEZ_FACTORY(factory));
  KezGrabberFactory *grabbers = kez_factory_get_grabber_factory(KEZ_FACTORY(factory));
  ASSERT_TRUE(KEZ_IS_TEST_RENDERER_FACTORY(renderers));
  ASSERT_TRUE(KEZ_IS_DEFAULT_GRABBER_FACTORY(grabbers));
  // Starts as TRUE so that a g_object_get which left the variable alone would fail the check
  // below.
  gboolean use_devices = TRUE;
  g_object_get(grabbers, "use-devices", &use_devices, NULL);
  EXPECT_FALSE(use_devices);
  // Made once, then the same object.
  KezRendererFactory *again = kez_factory_get_renderer_factory(KEZ_FACTORY(factory));
  EXPECT_EQ(renderers, again);
  // The second getter call added a reference to the same object; this drops that one and leaves
  // the first for the end of the test.
  g_object_unref(again);

  KezRendererInfo *info =
      KEZ_RENDERER_INFO(g_object_new(KEZ_TYPE_RENDERER_INFO, "media-type", "video", "label", "main",
                                     "session-id", 4, "stream-id", 7, NULL));
  KezRenderer *renderer = kez_renderer_factory_create(renderers, info);
  ASSERT_TRUE(KEZ_IS_TEST_RENDERER(renderer));
  gchar *name = NULL;
  gint stream_id = 0;
  g_object_get(renderer, "name", &name, "stream-id", &stream_id, NULL);
  // The name joins media type, label, session id and stream id with underscores: video, main, 4
  // and 7 give renderer_video_main_4_7. The test uses it later as the key for finding the fakesink
  // in the pipeline.
  EXPECT_STREQ(name, "renderer_video_main_4_7");
  EXPECT_EQ(stream_id, 7);

  GstElement *pipeline = gst_pipeline_new("render-test");
  // The extra reference goes to the wrapper; the test keeps its own pipeline reference until the
  // last gst_object_unref.
  KezElementWrapper *parent = wrap_element(GST_ELEMENT(gst_object_ref(pipeline)));
  // As in the main pipeline: branches join a pipeline that is already playing.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  KezPadWrapper *sinkpad = kez_renderer_add_play_and_get_sinkpad(renderer, parent);
  // gst_bin_get_by_name returns a new reference, so the sink stays valid here even after the
  // renderer has taken it out of the bin.
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
  ASSERT_NE(sink, nullptr) << "the fakesink carries the renderer's name";
  gboolean sync = FALSE, async = FALSE;
  g_object_get(sink, "sync", &sync, "async", &async, NULL);
  EXPECT_TRUE(sync);
  EXPECT_TRUE(async);
  // The counter is reset and the probe installed before the grabber is linked, so the count starts
  // from zero and takes in the first frame.
  buffers_seen = 0;
  gst_pad_add_probe(GST_PAD(kez_pad_wrapper_get_pad(sinkpad)), GST_PAD_PROBE_TYPE_BUFFER,
                    count_buffer, NULL, NULL);

  KezGrabber *camera = kez_grabber_factory_create(grabbers, KEZ_GRABBER_TYPE_CAMERA);
  ASSERT_NE(camera, nullptr);
  KezGrabberDescriptor *descriptor = kez_grabber_descriptor_new(KEZ_GRABBER_TYPE_CAMERA, NULL, 100);
  KezPadWrapper *src =
      kez_grabber_add_play_link_and_get_srcpad(camera, parent, descriptor, sinkpad);
  ASSERT_NE(src, nullptr);
  // Polls at most 500 times 10 ms, about 5 seconds, and leaves as soon as five buffers have
  // passed.
  for (int i = 0; i < 500 && buffers_seen < 5; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(buffers_seen.load(), 5) << "test frames reach the fakesink";

  // Upstream goes first: with the grabber stopped and unlinked, nothing pushes frames into the
  // fakesink while the renderer removes it.
  kez_grabber_stop_and_unlink(camera, sinkpad);
  kez_renderer_stop(renderer);
  kez_renderer_stop(renderer); // a second stop does nothing
  kez_test_renderer_close(KEZ_TEST_RENDERER(renderer));
  GstElement *gone = gst_bin_get_by_name(GST_BIN(pipeline), name);
  EXPECT_EQ(gone, nullptr) << "stop takes the fakesink out of the bin";
  // GStreamer wants a pipeline in the NULL state before its last reference goes; otherwise it
  // warns and may leave streaming threads running.
  gst_element_set_state(pipeline, GST_STATE_NULL);

  for (GObject *o : {G_OBJECT(src), G_OBJECT(descriptor), G_OBJECT(camera), G_OBJECT(sinkpad),
                     G_OBJECT(parent), G_OBJECT(renderer), G_OBJECT(info), G_OBJECT(grabbers),
                     G_OBJECT(renderers), G_OBJECT(factory)})
    g_object_unref(o);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  g_free(name);
}

// --- Clients of the conferencing server ---

struct Inbox {
  // Has to be the first member: GObject casts between GObject and Inbox pointers rely on both
  // sharing one address.
  GObject parent;
  // A pointer because GObject hands out zeroed memory without running C++ constructors; inbox_init
  // creates the mutex and finalize deletes it.
  std::mutex *lock;
  // A multiset ignores arrival order but keeps duplicates, so a test can tell that the same packet
  // came twice.
  std::multiset<std::string> *packets;
};
struct InboxClass {
  GObjectClass parent;
};

// Copies exactly n bytes into a string, so the payload needs no terminator and the buffer is not
// used after the call. The port is ignored: audio and video land in the same set. The lock is the
// one Client::received takes.
void inbox_recv(KezConnectionManagerDataHandler *h, gint, gpointer data, gint n)
{
  auto *self = (Inbox *)h;
  std::lock_guard<std::mutex> guard(*self->lock);
  self->packets->insert(std::string((char *)data, (size_t)n));
}

void inbox_iface_init(KezConnectionManagerDataHandlerInterface *iface)
{
  iface->recv_data = inbox_recv;
}

GType inbox_get_type();
// The macro declares inbox_init and inbox_class_init, which must exist below under exactly these
// names, and inbox_parent_class, which finalize needs to chain up.
G_DEFINE_TYPE_WITH_CODE(Inbox, inbox, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_connection_manager_data_handler_get_type(),
                                              inbox_iface_init))

void inbox_class_init(InboxClass *klass)
{
  // Frees what inbox_init allocated, then chains up so that GObject can release its own part. The
  // lambda captures nothing and so converts to the plain C function pointer of the class table.
  G_OBJECT_CLASS(klass)->finalize = [](GObject *o) {
    delete ((Inbox *)o)->lock;
    delete ((Inbox *)o)->packets;
    G_OBJECT_CLASS(inbox_parent_class)->finalize(o);
  };
}

// Runs inside g_object_new, so inbox_recv can rely on both pointers from the moment the object
// exists.
void inbox_init(Inbox *self)
{
  self->lock = new std::mutex();
  self->packets = new std::multiset<std::string>();
}

// A client with its own stub connection manager: its offer's main audio and video ports are its
// connection ids, where its inbox receives.
struct Client {
  std::string name;
  kezsim::Recorder rec;
  KezStubCallAgent *agent;
  KezConnectionManager *cm;
  Inbox *inbox;
  // first_port gets its value in call(). bind_to_answer, send and the destructor read it, so a
  // Client has to make its call before any of them runs.
  gint conference_id, first_port;
  // The endpoint of the latest call-confirm, held with a reference of its own; NULL until
  // on_confirm has run.
  KezMediaEndpoint *answer = NULL;
  std::mutex answer_lock;

  // The name goes into the agent's address and in front of its recorded lines, so clients a, b and
  // c of one test stay apart in both.
  explicit Client(const std::string &n) : name(n)
  {
    std::string uri = "conf-" + n + "@" KEZ_STUB_TEST_PROXY_DOMAIN;
    agent = kezsim::make_agent(uri.c_str());
    rec.watch(agent, n);
    // The handler is given the bare this pointer, so a Client must stay at its address while the
    // agent lives. The mutex member already rules out copying and moving it.
    g_signal_connect(agent, "call-confirm", G_CALLBACK(on_confirm), this);
    cm = KEZ_CONNECTION_MANAGER(kez_stub_connection_manager_new());
    kez_connection_manager_configure(cm);
    inbox = (Inbox *)g_object_new(inbox_get_type(), NULL);
    // From the process-wide counter, so its port block cannot meet a relay node's.
    conference_id = kez_conference_allocate_a_conference_id();
  }
  ~Client()
  {
    // The handlers are cleared from both ports before the inbox is released, so the connection
    // manager has no handler left that points to it. The ports are freed while the manager still
    // exists.
    for (gint port : {first_port, first_port + 2})
      kez_connection_manager_clear_data_handler(cm, port,
                                                KEZ_CONNECTION_MANAGER_DATA_HANDLER(inbox));
    kez_connection_manager_free_ports(cm, conference_id);
    kez_connection_manager_cleanup(cm);
    if (answer)
      g_object_unref(answer);
    g_object_unref(inbox);
    g_object_unref(cm);
    // rec and answer_lock are destroyed after this body, so a signal arriving before the agent is
    // released still finds them.
    g_object_unref(agent);
  }

  // Keeps the answer for bind_to_answer. g_set_object takes a reference to the new endpoint and
  // drops the previous one, so a repeated confirm does not leak.
  static void on_confirm(KezCallAgent *, gint, KezMediaEndpoint *ep, const gchar *, gboolean,
                         Client *self)
  {
    std::lock_guard<std::mutex> guard(self->answer_lock);
    g_set_object(&self->answer, ep);
  }

  // Puts RTCP on the port after RTP, which is why video starts two above audio. The ASSERT needs a
  // void function, and on failure it leaves this helper alone; the caller carries on.
  static void set_ports(KezMediaEndpoint *ep, const char *type, gint rtp)
  {
    KezMediaSessionDescriptor *d =
        kez_media_endpoint_get_session_descriptor_for_media_type(ep, type, "main");
    ASSERT_NE(d, nullptr);
    g_object_set(d, "rtp-port", rtp, "rtcp-port", rtp + 1, NULL);
    g_object_unref(d);
  }

  // Gives 0 when the endpoint has no main descriptor of this type, which a check for a port above
  // 0 then reports as a failure.
  static gint rtp_port(KezMediaEndpoint *ep, const char *type)
  {
    KezMediaSessionDescriptor *d =
        kez_media_endpoint_get_session_descriptor_for_media_type(ep, type, "main");
    gint port = 0;
    if (d) {
      g_object_get(d, "rtp-port", &port, NULL);
      g_object_unref(d);
    }
    return port;
  }

  // Builds the offer, opens the receiving side and then starts the session. The data handlers are
  // set before session_start, so media relayed straight after the answer already finds the inbox.
  void call()
  {
    KezMediaEndpoint *ep = kez_media_endpoint_new();
    // Cleared first so that the offer starts from the default media alone.
    kez_media_endpoint_clear_session_descriptors(ep);
    kez_media_endpoint_default_media(ep);
    kez_connection_manager_allocate_ports(cm, conference_id, ep, NULL);
    gint start = 0;
    g_object_get(ep, "media-port-range-start", &start, NULL);
    // Each conference id has a block of ten ports. With a range starting at 10000 and id 3 the
    // block begins at 10030: audio RTP 10030 and RTCP 10031, video RTP 10032 and RTCP 10033. This
    // has to agree with where the connection manager puts its connections for that id.
    first_port = start + 10 * conference_id;
    set_ports(ep, "audio", first_port);
    set_ports(ep, "video", first_port + 2);
    for (gint port : {first_port, first_port + 2})
      kez_connection_manager_set_data_handler(cm, port, KEZ_CONNECTION_MANAGER_DATA_HANDLER(inbox));
    KezContact *server = kez_contact_new(KEZ_STUB_TEST_CONFERENCING_ADDRESS);
    // The conference id doubles as the call's id at the agent: session_end takes it, and the
    // recorded lines the tests wait for carry it.
    kez_call_agent_session_start(KEZ_CALL_AGENT(agent), server, ep, conference_id, FALSE, 0);
    g_object_unref(server);
    g_object_unref(ep);
  }

  // After the answer: the client's connections send to the relay ports of the answer.
  void bind_to_answer()
  {
    std::lock_guard<std::mutex> guard(answer_lock);
    // Without an answer there are no relay ports to send to, so the caller first waits for the
    // call-confirm.
    ASSERT_NE(answer, nullptr);
    kez_connection_manager_bind_conn_to_remote(cm, first_port, "", rtp_port(answer, "audio"));
    kez_connection_manager_bind_conn_to_remote(cm, first_port + 2, "", rtp_port(answer, "video"));
  }

  // The payload is plain text naming sender and medium, such as a-audio and a-video, so a
  // receiving inbox shows whose packet arrived and through which relay.
  void send()
  {
    for (auto [port, what] : {std::pair{first_port, "audio"}, std::pair{first_port + 2, "video"}}) {
      std::string packet = name + "-" + what;
      kez_connection_manager_send_data(cm, port, (gpointer)packet.data(), (guint)packet.size());
    }
  }

  // Returns a copy made under the lock, so the caller compares a fixed snapshot even if more
  // packets arrive.
  std::multiset<std::string> received()
  {
    std::lock_guard<std::mutex> guard(*inbox->lock);
    return *inbox->packets;
  }

  // Ends the call and waits for the client's own hangup-confirm, so a test may look at the
  // server's client count straight afterwards.
  void hang_up()
  {
    kez_call_agent_session_end(KEZ_CALL_AGENT(agent), conference_id);
    ASSERT_TRUE(rec.wait_for(name + " hangup-confirm " + std::to_string(conference_id)));
  }
};

// The stub's threads answer within milliseconds; a busy machine's bound is stretched.
bool wait_until(const std::function<bool()> &done)
{
  return kez_test::wait_until(done, 5000);
}

TEST(StubConferencingServer, ThreeClientsEachReceiveTheOthersRelayedRtp)
{
  KezStubConferencingServer *server = kez_stub_conferencing_server_new();
  {
    // The inner block destroys the clients before the server is released.
    Client a("a"), b("b"), c("c");
    for (Client *cl : {&a, &b, &c}) {
      cl->call();
      ASSERT_TRUE(cl->rec.wait_for(cl->name + " call-confirm " + std::to_string(cl->conference_id) +
                                   " endpoint - 0"));
      ASSERT_TRUE(
          cl->rec.wait_for(cl->name + " alert-indication " + std::to_string(cl->conference_id)));
      cl->bind_to_answer();
      // Taken only after bind_to_answer has returned: that method locks the same mutex, which is
      // not recursive, so the other order would deadlock.
      std::lock_guard<std::mutex> guard(cl->answer_lock);
      // The answer: relay ports, no presentation, no camera control.
      EXPECT_NE(Client::rtp_port(cl->answer, "audio"), cl->first_port);
      EXPECT_GT(Client::rtp_port(cl->answer, "video"), 0);
      EXPECT_FALSE(kez_media_endpoint_has_session_descriptor_for_media_type(cl->answer, "video",
                                                                            "presentation"));
      EXPECT_FALSE(kez_media_endpoint_has_session_descriptor_for_media_type(cl->answer,
                                                                            "application", "h224"));
    }
    EXPECT_EQ(kez_stub_conferencing_server_count_clients(server), 3u);
    // Nothing is sent until all three calls stand; a packet relayed earlier would miss the clients
    // that had yet to call.
    for (Client *cl : {&a, &b, &c})
      cl->send();
    // Two other clients times two media make four packets for each inbox.
    const std::map<Client *, std::multiset<std::string>> expected = {
        {&a, {"b-audio", "b-video", "c-audio", "c-video"}},
        {&b, {"a-audio", "a-video", "c-audio", "c-video"}},
        {&c, {"a-audio", "a-video", "b-audio", "b-video"}}};
    // The inboxes are read with no wait, so the test counts on delivery being finished when send
    // returns.
    for (const auto &[cl, packets] : expected)
      EXPECT_EQ(cl->received(), packets) << cl->name << " gets the others' media, never its own";

    a.hang_up();
    EXPECT_EQ(kez_stub_conferencing_server_count_clients(server), 2u);
    // A's relay nodes are gone: B's media reaches C only.
    b.send();
    // B has now sent twice. C received both rounds, hence 2; A keeps the single packet from the
    // first round, before it hung up.
    EXPECT_EQ(c.received().count("b-audio"), 2u);
    EXPECT_EQ(a.received().count("b-audio"), 1u);
    b.hang_up();
    c.hang_up();
    EXPECT_EQ(kez_stub_conferencing_server_count_clients(server), 0u);
  }
  g_object_unref(server);
}

// Compares whole lines, so a line ending in id 3 is not mistaken for one ending in 31.
size_t count_lines(Client &cl, const std::string &line)
{
  size_t n = 0;
  for (const auto &l : cl.rec.lines())
    n += l == line;
  return n;
}

// A client that lost a picture asks the server; the server asks every other client, the video
// senders, for a key frame, and not again while the last request is fresh.
TEST(StubConferencingServer, IntraRequestOfOneClientReachesTheOtherSenders)
{
  KezStubConferencingServer *server = kez_stub_conferencing_server_new();
  {
    Client a("a"), b("b"), c("c");
    for (Client *cl : {&a, &b, &c}) {
      // No client binds to its answer here: the key frame request travels through the call agents,
      // so no media has to flow.
      cl->call();
      ASSERT_TRUE(cl->rec.wait_for(cl->name + " call-confirm " + std::to_string(cl->conference_id) +
                                   " endpoint - 0"));
    }
    // Builds the line a client's recorder holds once it has been asked, for example b
    // incoming-intra-request 5 when B's conference id is 5.
    auto intra = [](Client &cl) {
      return cl.name + " incoming-intra-request " + std::to_string(cl.conference_id);
    };
    kez_call_agent_send_fur(KEZ_CALL_AGENT(a.agent), a.conference_id);
    EXPECT_TRUE(b.rec.wait_for(intra(b)));
    EXPECT_TRUE(c.rec.wait_for(intra(c)));
    // At once again: the senders were asked a moment ago.
    kez_call_agent_send_fur(KEZ_CALL_AGENT(a.agent), a.conference_id);
    // A line that must not come cannot be waited for, so a fixed pause gives a wrong second
    // request time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_lines(b, intra(b)), 1u);
    EXPECT_EQ(count_lines(c, intra(c)), 1u);
    // Later the request goes through again.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // At least 350 ms (100 + 250) have passed since A's last request, so the limit has to be
    // shorter than that. C asks this time: B reaches its second request and A gets its first.
    kez_call_agent_send_fur(KEZ_CALL_AGENT(c.agent), c.conference_id);
    EXPECT_TRUE(wait_until([&] { return count_lines(b, intra(b)) == 2; }));
    EXPECT_TRUE(a.rec.wait_for(intra(a)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The one line C has stems from A's first request.
    EXPECT_EQ(count_lines(c, intra(c)), 1u) << "the requester is never asked itself";
    for (Client *cl : {&a, &b, &c})
      cl->hang_up();
  }
  g_object_unref(server);
}

TEST(StubConferencingServer, HangUpBeforeTheAnswerFreesTheClientsRelayNodes)
{
  KezStubConferencingServer *server = kez_stub_conferencing_server_new();
  KezCallAgent *server_agent = NULL;
  // g_object_get returns a new reference to the agent, released at the end of the test.
  g_object_get(server, "call-agent", &server_agent, NULL);
  kezsim::Recorder server_rec;
  server_rec.watch(server_agent, "S");
  // The hang-up races the answer; within a few rounds at least one must beat it.
  bool early_seen = false;
  // Declared outside the loop so that the client of the last round lives on and its inbox can be
  // checked against later traffic.
  std::unique_ptr<Client> early;
  for (int round = 0; round < 20 && !early_seen; round++) {
    early = std::make_unique<Client>("early");
    early->call();
    // Called directly, not through hang_up, and without waiting for the call-confirm, so that
    // hang-up and answer really race.
    kez_call_agent_session_end(KEZ_CALL_AGENT(early->agent), early->conference_id);
    // Client and server must both have dropped the call before the round is judged.
    ASSERT_TRUE(wait_until([&] { return kez_stub_call_agent_count_sessions(early->agent) == 0; }));
    ASSERT_TRUE(wait_until([&] { return kez_stub_conferencing_server_count_clients(server) == 0; }))
        << "round " << round;
    // No waiting time is given, since the round has already settled: either the hang-up was
    // recorded before the answer or this round lost the race.
    early_seen = server_rec.wait_for("S remote-hangup 0 200 Remote hangup", 0);
    // Drops the lines of this round so that the next is judged by its own.
    server_rec.clear();
  }
  EXPECT_TRUE(early_seen) << "no hang-up reached the server before its answer";

  // Its nodes are gone from the relays: two later clients' media never reaches its ports.
  Client b("b"), c("c");
  for (Client *cl : {&b, &c}) {
    cl->call();
    ASSERT_TRUE(cl->rec.wait_for(cl->name + " call-confirm " + std::to_string(cl->conference_id) +
                                 " endpoint - 0"));
    cl->bind_to_answer();
  }
  b.send();
  EXPECT_EQ(c.received(), (std::multiset<std::string>{"b-audio", "b-video"}));
  // C's two packets prove that the relays were passing media, so an empty inbox here means the
  // early client's nodes are gone, not that nothing was sent.
  EXPECT_TRUE(early->received().empty());
  b.hang_up();
  c.hang_up();
  // Released by hand so that this client goes before the server.
  early.reset();
  g_object_unref(server_agent);
  g_object_unref(server);
}

// Linux lists one entry per thread of the process in /proc/self/task; the dot entries are skipped.
// If the directory cannot be opened the result is 0.
int count_threads()
{
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        n++;
    closedir(d);
  }
  return n;
}

TEST(StubConferencingServer, TwentyServerCallsInARowLeaveNoExtraThread)
{
  // Warm up the process's own helper threads (GLib's, the logger's) before counting.
  {
    KezStubConferencingServer *server = kez_stub_conferencing_server_new();
    Client a("warm");
    a.call();
    ASSERT_TRUE(a.rec.wait_for("warm alert-indication " + std::to_string(a.conference_id)));
    a.hang_up();
    g_object_unref(server);
  }
  // Measured after the warm-up client and server have gone out of use, so threads the process
  // keeps for good are part of the baseline.
  const int before = count_threads();
  for (int i = 0; i < 20; i++) {
    KezStubConferencingServer *server = kez_stub_conferencing_server_new();
    {
      Client a("round");
      a.call();
      ASSERT_TRUE(a.rec.wait_for("round call-confirm " + std::to_string(a.conference_id) +
                                 " endpoint - 0"));
      a.hang_up();
    }
    EXPECT_EQ(kez_stub_conferencing_server_count_clients(server), 0u);
    g_object_unref(server);
  }
  // Polled because a finishing thread can stay listed for a moment. One thread left behind per
  // round would show as 20 above the baseline. Fewer than before is fine, since a helper thread
  // may have ended meanwhile.
  EXPECT_TRUE(wait_until([&] { return count_threads() <= before; }))
      << count_threads() << " threads, " << before << " before";
}

TEST(StubConferencingServer, FinalisedWithClientsLeftFreesThem)
{
  KezStubConferencingServer *server = kez_stub_conferencing_server_new();
  Client a("left");
  a.call();
  ASSERT_TRUE(a.rec.wait_for("left alert-indication " + std::to_string(a.conference_id)));
  // The alert reached the client; the server's own count is polled separately, so that it surely
  // holds an open call when it is released.
  ASSERT_TRUE(wait_until([&] { return kez_stub_conferencing_server_count_clients(server) == 1; }));
  // Logs and frees the open call's relay nodes instead of aborting (the relays insist on it).
  g_object_unref(server);
  // Closes the client's side with the server already gone. The bare call is used instead of
  // hang_up, so no hangup-confirm is required.
  kez_call_agent_session_end(KEZ_CALL_AGENT(a.agent), a.conference_id);
}

} // namespace
