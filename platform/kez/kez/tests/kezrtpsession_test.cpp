// RTP manager and RTP session: two sessions in GStreamer's own rtpbin talk to each other through
// queues, as two calls would through the network; the statistics and RTCP helpers on tables.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kezcapswrapper.h"
#include "kezmediastandins.h"
#include "kezpadwrapper.h"
#include "kezrtpsession.h"
#include "kezrtpshim.h"
#include "ruxrtp.h"

namespace
{

// ---------------------------------------------------------------- recording listener

struct Event {
  std::string kind; // "pad", "sdes", "app", "bye", "rr"
  guint ssrc;
  guint pt;
  gboolean timed_out;
  // Owned by the event once recorded: the listener callbacks store a copy made for it, and
  // test_listener_finalize frees it. For kinds "pad", "bye" and "rr" it is NULL, so predicates
  // that read a field check the kind or the pointer first.
  GstStructure *structure; // sdes or app
};

struct TestListener {
  GObject parent;
  // The lock and the vector are pointers because GObject allocates the instance as zeroed raw
  // memory and runs no C++ constructors; test_listener_init creates them and
  // test_listener_finalize deletes them. The lock guards both events and sink_pad, which callbacks
  // write while the test thread reads.
  std::mutex *lock;
  std::vector<Event> *events;
  GstElement *pipeline; // where received pads are sunk
  GstPad *sink_pad;     // the last received pad's consumer, as a decoder's "sink" pad
};
struct TestListenerClass {
  GObjectClass parent;
};

// Takes over the structure inside the event. Events are appended and not removed before finalize,
// so a predicate given to wait_for sees the whole history of the listener, in order of arrival,
// and not just what came since the last wait.
void record(TestListener *self, Event e)
{
  std::lock_guard<std::mutex> guard(*self->lock);
  self->events->push_back(e);
}

void on_rr(KezRtcpListener *l, KezRtpRemoteReceiveStats *stats)
{
  // The property is a signed int while an SSRC uses all 32 bits, so values from 0x80000000 up read
  // as negative here; the cast back to guint restores them before they are compared with other
  // SSRCs.
  gint ssrc = 0;
  g_object_get(stats, "ssrc", &ssrc, NULL);
  record(reinterpret_cast<TestListener *>(l), {"rr", (guint)ssrc, 0, FALSE, NULL});
}

void on_sdes(KezRtcpListener *l, KezStructureWrapper *sdes, guint ssrc)
{
  // The event is read long after this callback has returned, so it keeps a copy of its own rather
  // than a pointer into the wrapper.
  record(reinterpret_cast<TestListener *>(l),
         {"sdes", ssrc, 0, FALSE, gst_structure_copy(kez_structure_wrapper_get_structure(sdes))});
}

void on_app(KezRtcpListener *l, KezStructureWrapper *app, guint ssrc)
{
  record(reinterpret_cast<TestListener *>(l),
         {"app", ssrc, 0, FALSE, gst_structure_copy(kez_structure_wrapper_get_structure(app))});
}

void on_bye(KezRtcpListener *l, guint ssrc, gboolean timed_out)
{
  record(reinterpret_cast<TestListener *>(l), {"bye", ssrc, 0, timed_out, NULL});
}

// Plays the consumer of a received stream: each new pad gets a fakesink in the running pipeline.
// The "pad" event is recorded last, after sink_pad is set, so that a test that has seen the event
// can call decoder_sink at once.
void pad_added(KezRtpListener *l, KezPadWrapper *wrapper, guint ssrc, guint pt)
{
  auto *self = reinterpret_cast<TestListener *>(l);
  GstPad *pad = GST_PAD(kez_pad_wrapper_get_pad(wrapper));
  GstElement *sink = gst_element_factory_make("fakesink", NULL);
  // Without "sync" the sink takes buffers as they come instead of waiting for the clock; without
  // "async" it does not wait for a first buffer when changing state, so adding it to the playing
  // pipeline does not hold the state change up.
  g_object_set(sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add(GST_BIN(self->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad *sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  {
    std::lock_guard<std::mutex> guard(*self->lock);
    if (self->sink_pad)
      gst_object_unref(self->sink_pad);
    // The reference from gst_element_get_static_pad moves into the listener; the pad kept for an
    // earlier stream was released just before. With two received streams, only the later one's
    // consumer can be reached through decoder_sink.
    self->sink_pad = sinkpad;
  }
  gst_object_unref(pad);
  record(self, {"pad", ssrc, pt, FALSE, NULL});
}

// Knows just the two payload types that add_sender can produce, 0 and 8, both at 8000 Hz. For
// other numbers it returns NULL, which means no caps are known for them.
KezCapsWrapper *request_pt_map(KezRtpListener *, guint pt)
{
  const char *name = pt == 0 ? "PCMU" : pt == 8 ? "PCMA" : NULL;
  if (!name)
    return NULL;
  return wrap_caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                       "clock-rate", G_TYPE_INT, 8000, "encoding-name",
                                       G_TYPE_STRING, name, "payload", G_TYPE_INT, (gint)pt, NULL));
}

void on_pt_changed(KezRtpListener *, guint) {}

void rtcp_iface_init(KezRtcpListenerInterface *iface)
{
  iface->on_rr_received = on_rr;
  iface->on_sdes_received = on_sdes;
  iface->on_app_received = on_app;
  iface->on_bye_received = on_bye;
}

void rtp_iface_init(KezRtpListenerInterface *iface)
{
  iface->pad_added = pad_added;
  iface->request_pt_map = request_pt_map;
  iface->on_pt_type_changed = on_pt_changed;
}

GType test_listener_get_type();
// The macro ties the type to both listener interfaces, so one object can be registered for RTCP
// and for RTP events of a session. It also defines test_listener_parent_class, which finalize
// needs for chaining up.
G_DEFINE_TYPE_WITH_CODE(TestListener, test_listener, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_rtcp_listener_get_type(), rtcp_iface_init)
                            G_IMPLEMENT_INTERFACE(kez_rtp_listener_get_type(), rtp_iface_init))

void test_listener_finalize(GObject *object)
{
  // Runs when the last reference is gone, so the lock is no longer taken. The structures are freed
  // before the vector that points to them, and the parent's finalize comes last because it ends
  // the life of the instance itself.
  auto *self = reinterpret_cast<TestListener *>(object);
  for (Event &e : *self->events) {
    if (e.structure)
      gst_structure_free(e.structure);
  }
  delete self->events;
  delete self->lock;
  if (self->sink_pad)
    gst_object_unref(self->sink_pad);
  G_OBJECT_CLASS(test_listener_parent_class)->finalize(object);
}

void test_listener_class_init(TestListenerClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_listener_finalize;
}

void test_listener_init(TestListener *self)
{
  // The other fields stay at the zero GObject gives them: sink_pad is NULL until the first pad
  // arrives, which pad_added and finalize test for, and make_session fills in the pipeline.
  self->lock = new std::mutex();
  self->events = new std::vector<Event>();
}

// ---------------------------------------------------------------- receive bin's FEC decoder

// Answers "get-recovered-count" as the FEC decoder does, with the SSRC's low byte.
struct FakeFecDecoder {
  GstElement parent;
};
struct FakeFecDecoderClass {
  GstElementClass parent;
};

GType fake_fec_decoder_get_type();
G_DEFINE_TYPE(FakeFecDecoder, fake_fec_decoder, GST_TYPE_ELEMENT)

guint64 fake_recovered_count(FakeFecDecoder *, guint ssrc)
{
  // Makes the answer depend on the argument, so a test can tell that the right SSRC was passed:
  // 0x1234 gives 0x34, that is 52.
  return ssrc & 0xff;
}

void fake_fec_decoder_class_init(FakeFecDecoderClass *klass)
{
  // An action signal may be emitted from outside by name, as if it were a method call. There is no
  // accumulator, so the class handler's return value is what the emitter gets back: one guint in,
  // one guint64 out.
  g_signal_new_class_handler("get-recovered-count", G_TYPE_FROM_CLASS(klass),
                             GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(fake_recovered_count), NULL, NULL, NULL, G_TYPE_UINT64, 1,
                             G_TYPE_UINT);
}

void fake_fec_decoder_init(FakeFecDecoder *) {}

// ---------------------------------------------------------------- fixture

constexpr gint64 kWaitUs = 20 * G_USEC_PER_SEC;

// All sessions of a test live in one pipeline and share one rtpbin and one manager. The usual
// order is make_session, connect in both directions, add_sender, then wait_for on a listener; the
// links must exist before the far end can report anything.
class RtpSessionTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    // A function-local static, so the elements are registered once per process even if the suite
    // is set up again, as when tests are repeated.
    static bool registered = rux_rtp_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }

  void SetUp() override
  {
    pipeline = gst_pipeline_new(NULL);
    rtpbin = gst_element_factory_make("rtpbin", "kez_rtpbin");
    ASSERT_TRUE(rtpbin);
    gst_bin_add(GST_BIN(pipeline), rtpbin);
    // The manager gets the pipeline first and the rtpbin second, and both are in place before the
    // pipeline plays. Sessions are therefore made in a running pipeline, which is why elements
    // added later have their state synchronised by hand.
    manager = kez_rtp_manager_new();
    g_object_set(manager, "main-pipeline", pipeline, NULL);
    kez_rtp_manager_attach(manager, rtpbin);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }

  // Goes through the same steps whether or not the test has cleaned up: unlink_all does nothing
  // the second time, and closing a session again is allowed. Pads are unlinked and listeners
  // unregistered before the sessions close, and the listeners are released only after that.
  void TearDown() override
  {
    unlink_all();
    for (KezRtpSession *s : sessions) {
      kez_rtp_session_close(s);
      g_object_unref(s);
    }
    for (TestListener *l : listeners)
      g_object_unref(l);
    // The pipeline is stopped while the manager is still attached, then the manager lets go of the
    // rtpbin and the pipeline. The pipeline reference goes last, since the rtpbin pointer used by
    // the detach call is kept alive by the pipeline alone.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    kez_rtp_manager_detach(manager);
    g_object_set(manager, "main-pipeline", NULL, NULL);
    g_object_unref(manager);
    gst_object_unref(pipeline);
  }

  // A session with a recording listener registered for both kinds of events.
  KezRtpSession *make_session(gboolean probation, TestListener **listener_out)
  {
    KezRtpSession *s = kez_rtp_manager_create_session(manager, probation);
    auto *l = reinterpret_cast<TestListener *>(g_object_new(test_listener_get_type(), NULL));
    l->pipeline = pipeline;
    kez_rtp_session_register_rtcp_listener(s, KEZ_RTCP_LISTENER(l));
    kez_rtp_session_register_rtp_listener(s, KEZ_RTP_LISTENER(l));
    // Sessions and listeners are parallel vectors: index i in one belongs to index i in the other.
    // unlink_all pairs them that way, so both must grow together.
    sessions.push_back(s);
    listeners.push_back(l);
    *listener_out = l;
    return s;
  }

  GstElement *add(const char *factory)
  {
    GstElement *e = gst_element_factory_make(factory, NULL);
    gst_bin_add(GST_BIN(pipeline), e);
    // A new element starts in the NULL state whatever its parent is doing; without this it would
    // not take data in a pipeline that is already playing.
    gst_element_sync_state_with_parent(e);
    return e;
  }

  // What @from sends, @to receives: one queue for RTP and one for RTCP, as a network would.
  // The RTP queue sits in a receive bin with an "fec_decoder", as the transport bin has one.
  void connect(KezRtpSession *from, KezRtpSession *to)
  {
    GstElement *bin = gst_bin_new(NULL);
    GstElement *rtp = gst_element_factory_make("queue", NULL);
    // The decoder is linked to nothing, and RTP passes through the queue alone. It is there to be
    // found by its name and asked for its count, so the name must stay "fec_decoder".
    GstElement *fec =
        GST_ELEMENT(g_object_new(fake_fec_decoder_get_type(), "name", "fec_decoder", NULL));
    gst_bin_add_many(GST_BIN(bin), rtp, fec, NULL);
    GstPad *inner_sink = gst_element_get_static_pad(rtp, "sink");
    GstPad *inner_src = gst_element_get_static_pad(rtp, "src");
    // A queue inside a bin can be linked from outside only through ghost pads on the bin. Each
    // ghost pad keeps its own hold on its target, so the inner pads' references can be dropped
    // right after.
    GstPad *rtp_sink = gst_ghost_pad_new("rtp_sink", inner_sink);
    GstPad *rtp_src = gst_ghost_pad_new("rtp_src", inner_src);
    gst_object_unref(inner_sink);
    gst_object_unref(inner_src);
    gst_element_add_pad(bin, rtp_sink);
    gst_element_add_pad(bin, rtp_src);
    // gst_element_add_pad takes the floating reference of a new pad, so a second one is needed for
    // the Link entry. The RTCP pads need none, as gst_element_get_static_pad already returns a
    // reference; unlink_all releases all four alike.
    gst_object_ref(rtp_sink);
    gst_object_ref(rtp_src);
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstElement *rtcp = add("queue");
    GstPad *rtcp_sink = gst_element_get_static_pad(rtcp, "sink");
    GstPad *rtcp_src = gst_element_get_static_pad(rtcp, "src");
    // The directions cross here: the sending session feeds the queues' sink pads and the receiving
    // session reads from their src pads. One call covers one direction, so a conversation,
    // including receiver reports for a one-way stream, takes connect(a, b) and connect(b, a).
    kez_rtp_session_link_rtp_send_src(from, rtp_sink);
    kez_rtp_session_link_rtcp_send_src(from, rtcp_sink);
    kez_rtp_session_link_rtp_recv_sink(to, rtp_src);
    kez_rtp_session_link_rtcp_recv_sink(to, rtcp_src);
    links.push_back({from, to, rtp_sink, rtp_src, rtcp_sink, rtcp_src});
  }

  // A live PCMU (pt 0) or PCMA (pt 8) sender; returns its rtpbin session id.
  guint add_sender(KezRtpSession *s, guint pt)
  {
    GstElement *src = gst_element_factory_make("audiotestsrc", NULL);
    // At the 8000 Hz that the payloaders require, 160 samples are 20 ms of audio per buffer. Being
    // live, the source produces them in real time rather than as fast as the queues accept them.
    g_object_set(src, "is-live", TRUE, "samplesperbuffer", 160, NULL);
    GstElement *enc = gst_element_factory_make(pt == 0 ? "mulawenc" : "alawenc", NULL);
    GstElement *pay = gst_element_factory_make(pt == 0 ? "rtppcmupay" : "rtppcmapay", NULL);
    gst_bin_add_many(GST_BIN(pipeline), src, enc, pay, NULL);
    gst_element_link_many(src, enc, pay, NULL);
    GstPad *pad = gst_element_get_static_pad(pay, "src");
    // The link is made before the elements start, so that the first packet already finds its way
    // into the session. The pad reference is kept in senders, both for unlinking and for tests
    // that probe the encoder side or push events from it.
    guint id = kez_rtp_session_link_rtp_send_sink(s, pad);
    senders.push_back({s, pad});
    // Downstream first: a source playing before its consumers stops on their flushing pads.
    for (GstElement *e : {pay, enc, src})
      gst_element_sync_state_with_parent(e);
    // Repeated for each sender, because a new stream can bring a new rtpbin session, and that one
    // starts with the default interval.
    speed_up_rtcp();
    return id;
  }

  // Short RTCP intervals keep the test quick; the rtpbin's default is five seconds.
  void speed_up_rtcp()
  {
    // Ids without a session leave the pointer NULL and are skipped. Just ids 0 to 15 are tried, so
    // a test with more rtpbin sessions than that would have some still on the slow interval.
    for (guint id = 0; id < 16; id++) {
      GObject *internal = NULL;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &internal);
      if (internal) {
        g_object_set(internal, "rtcp-min-interval", (guint64)(300 * GST_MSECOND), NULL);
        g_object_unref(internal);
      }
    }
  }

  // Unlinks everything the media session would before closing.
  void unlink_all()
  {
    // May be called more than once: the vectors are emptied after use, so a later call finds
    // nothing to unlink. Senders go first, which stops new media before the links that carry it
    // are taken apart.
    for (auto &s : senders) {
      kez_rtp_session_unlink_rtp_send_sink(s.first, s.second);
      gst_object_unref(s.second);
    }
    senders.clear();
    for (Link &l : links) {
      kez_rtp_session_unlink_rtp_send_src(l.from, l.rtp_sink);
      kez_rtp_session_unlink_rtcp_send_src(l.from, l.rtcp_sink);
      kez_rtp_session_unlink_rtp_recv_sink(l.to, l.rtp_src);
      kez_rtp_session_unlink_rtcp_recv_sink(l.to, l.rtcp_src);
      for (GstPad *p : {l.rtp_sink, l.rtp_src, l.rtcp_sink, l.rtcp_src})
        gst_object_unref(p);
    }
    links.clear();
    // Starts at the first session whose listeners are still registered. After a call with two
    // sessions the index is 2, so the call in TearDown skips both, while a session made in between
    // would still be handled.
    for (size_t i = unregistered; i < sessions.size(); i++) {
      kez_rtp_session_unregister_rtp_listener(sessions[i], KEZ_RTP_LISTENER(listeners[i]));
      kez_rtp_session_unregister_rtcp_listener(sessions[i], KEZ_RTCP_LISTENER(listeners[i]));
    }
    unregistered = sessions.size();
  }

  // Waits until @pred holds for the listener's events; returns the last check.
  bool wait_for(TestListener *l, const std::function<bool(const std::vector<Event> &)> &pred)
  {
    // Polls every 20 ms for up to 20 seconds. The predicate runs with the listener's lock held, so
    // it must not call anything that takes the lock again, such as decoder_sink or wait_for
    // itself; a std::mutex is not recursive and the test would hang.
    const gint64 end = g_get_monotonic_time() + kWaitUs;
    while (true) {
      {
        std::lock_guard<std::mutex> guard(*l->lock);
        if (pred(*l->events))
          return true;
      }
      // The deadline is checked after the predicate, so even a wait whose thread was held up past
      // the end looks at the events once more before it gives up.
      if (g_get_monotonic_time() > end)
        return false;
      g_usleep(20000);
    }
  }

  static bool has(const std::vector<Event> &events, const std::string &kind, guint ssrc)
  {
    return std::any_of(events.begin(), events.end(),
                       [&](const Event &e) { return e.kind == kind && e.ssrc == ssrc; });
  }

  // a and b send to each other; a sends one stream, which b receives. Its SSRC.
  guint two_way_with_one_stream(TestListener **la, TestListener **lb)
  {
    KezRtpSession *a = make_session(FALSE, la);
    KezRtpSession *b = make_session(FALSE, lb);
    connect(a, b);
    connect(b, a);
    const guint ssrc = kez_rtp_session_get_sender_ssrc(a, add_sender(a, 0));
    // An EXPECT and not an ASSERT, because the fatal macros need a function that returns void. On
    // a timeout the caller goes on with the SSRC, and its own waits report what is missing.
    EXPECT_TRUE(wait_for(*lb, [&](auto &ev) { return has(ev, "pad", ssrc); }));
    return ssrc;
  }

  // The pad that consumes what @l received last, as a decoder's "sink" pad.
  static GstPad *decoder_sink(TestListener *l)
  {
    // Returns a new reference that the caller must release. It needs a "pad" event to have been
    // seen before, since sink_pad is NULL until then.
    std::lock_guard<std::mutex> guard(*l->lock);
    return GST_PAD(gst_object_ref(l->sink_pad));
  }

  // One direction between two sessions. Each of the four pads holds a reference of its own, and
  // the pads must go back to the same session they were linked to, which is why both ends are
  // remembered.
  struct Link {
    KezRtpSession *from, *to;
    GstPad *rtp_sink, *rtp_src, *rtcp_sink, *rtcp_src;
  };

  GstElement *pipeline = nullptr;
  GstElement *rtpbin = nullptr;
  KezRtpManager *manager = nullptr;
  std::vector<KezRtpSession *> sessions;
  std::vector<TestListener *> listeners;
  // Counts the leading sessions whose listeners unlink_all has already unregistered.
  size_t unregistered = 0;
  std::vector<Link> links;
  std::vector<std::pair<KezRtpSession *, GstPad *>> senders;
};

// Two arguments have a value that means "leave the field out": G_MAXSIZE for the data size and 0
// for the SSRC. A data size of 0 is thus different from no data, as it still sets an empty buffer.
KezStructureWrapper *app_wrapper(const char *name, guint subtype, gsize data_size, guint ssrc = 0)
{
  GstStructure *app = gst_structure_new("application/x-rtp-source-app", "name", G_TYPE_STRING, name,
                                        "subtype", G_TYPE_UINT, subtype, NULL);
  if (ssrc)
    gst_structure_set(app, "ssrc", G_TYPE_UINT, ssrc, NULL);
  if (data_size != G_MAXSIZE) {
    GstBuffer *data = gst_buffer_new_allocate(NULL, data_size, NULL);
    gst_buffer_memset(data, 0, 0x5a, data_size);
    gst_structure_set(app, "data", GST_TYPE_BUFFER, data, NULL);
    // The structure holds its own reference to the buffer, so the one from the allocation is
    // dropped. Likewise the structure is not handed over to the wrapper: it is freed here once it
    // has been set.
    gst_buffer_unref(data);
  }
  KezStructureWrapper *w = kez_structure_wrapper_new();
  kez_structure_wrapper_set_structure(w, app);
  gst_structure_free(app);
  return w;
}

// ---------------------------------------------------------------- sessions talking

TEST_F(RtpSessionTest, ElementsAreNamedAfterTheSessionNumberAndLeaveThePipelineAtClose)
{
  TestListener *la;
  KezRtpSession *a = make_session(FALSE, &la);
  const std::vector<std::string> &added = test_main_pipeline_added();
  // Only the tail of the list is looked at, so names left by earlier sessions do not matter. The
  // last three entries are expected in the order RTP funnel, RTCP funnel, demultiplexer, all with
  // the same number, which is cut from the last name.
  ASSERT_GE(added.size(), 3u);
  const std::string last = added.back();
  ASSERT_EQ(last.rfind("rtcp_recv_demux_", 0), 0u) << last;
  const std::string number = last.substr(strlen("rtcp_recv_demux_"));
  EXPECT_EQ(added[added.size() - 3], "rtp_send_funnel_" + number);
  EXPECT_EQ(added[added.size() - 2], "rtcp_send_funnel_" + number);
  // Unlinking has to come before the close, as in TearDown. TearDown will then close this session
  // once more, which the repeated close below shows to be harmless for the list of removed
  // elements' last entry.
  unlink_all();
  kez_rtp_session_close(a);
  kez_rtp_session_close(a); // once only
  const std::vector<std::string> &removed = test_main_pipeline_removed();
  ASSERT_GE(removed.size(), 3u);
  EXPECT_EQ(removed.back(), "rtcp_recv_demux_" + number);
}

TEST_F(RtpSessionTest, TwoSessionsExchangeStreamsSdesAppMuteAndBye)
{
  TestListener *la, *lb;
  KezRtpSession *a = make_session(FALSE, &la);
  KezRtpSession *b = make_session(FALSE, &lb);
  connect(a, b);
  connect(b, a);
  const guint id1 = add_sender(a, 0);
  const guint ssrc1 = kez_rtp_session_get_sender_ssrc(a, id1);
  ASSERT_NE(ssrc1, 0u);

  // The far end sees the stream with our SSRC and payload type, and our CNAME.
  ASSERT_TRUE(wait_for(lb, [&](auto &ev) {
    return std::any_of(ev.begin(), ev.end(), [&](const Event &e) {
      return e.kind == "pad" && e.ssrc == ssrc1 && e.pt == 0;
    });
  }));
  ASSERT_TRUE(wait_for(lb, [&](auto &ev) {
    for (const Event &e : ev) {
      const char *cname = e.structure ? gst_structure_get_string(e.structure, "cname") : NULL;
      if (e.kind == "sdes" && e.ssrc == ssrc1 && cname && *cname)
        return true;
    }
    return false;
  }));

  // Our mute state reaches the far end as an SDES item.
  kez_rtp_session_signal_media_mute(a, TRUE);
  EXPECT_TRUE(wait_for(lb, [&](auto &ev) {
    for (const Event &e : ev) {
      const char *mute = e.structure ? gst_structure_get_string(e.structure, "mute") : NULL;
      if (e.kind == "sdes" && e.ssrc == ssrc1 && mute && g_str_equal(mute, "on"))
        return true;
    }
    return false;
  }));

  // APP packets arrive with their name, subtype, SSRC and data.
  KezStructureWrapper *pscp = app_wrapper("PSCP", 1, G_MAXSIZE, 0x1234);
  KezStructureWrapper *vevo = app_wrapper("Vevo", 0, 8);
  EXPECT_TRUE(kez_rtp_session_send_app(a, pscp));
  EXPECT_TRUE(kez_rtp_session_send_app(a, vevo));
  g_object_unref(pscp);
  g_object_unref(vevo);
  EXPECT_TRUE(wait_for(lb, [&](auto &ev) {
    bool got_pscp = false, got_vevo = false;
    for (const Event &e : ev) {
      if (e.kind != "app")
        continue;
      const char *name = gst_structure_get_string(e.structure, "name");
      // A subtype has five bits, so 99 cannot arrive; if the field were absent, the comparison
      // with 0 or 1 would fail instead of passing by accident.
      guint subtype = 99;
      gst_structure_get_uint(e.structure, "subtype", &subtype);
      if (g_str_equal(name, "PSCP") && subtype == 1 && e.ssrc == 0x1234 &&
          !gst_structure_has_field(e.structure, "data"))
        got_pscp = true;
      if (g_str_equal(name, "Vevo") && subtype == 0 && e.ssrc == ssrc1 &&
          gst_structure_has_field(e.structure, "data")) {
        GstBuffer *data = gst_value_get_buffer(gst_structure_get_value(e.structure, "data"));
        guint8 bytes[8];
        got_vevo = gst_buffer_get_size(data) == 8 && gst_buffer_extract(data, 0, bytes, 8) == 8 &&
                   bytes[0] == 0x5a && bytes[7] == 0x5a;
      }
    }
    return got_pscp && got_vevo;
  }));

  // A second stream gets an rtpbin session and SSRC of its own; its RTCP goes out at once.
  const guint id2 = add_sender(a, 8);
  EXPECT_NE(id2, id1);
  const guint ssrc2 = kez_rtp_session_get_sender_ssrc(a, id2);
  EXPECT_NE(ssrc2, ssrc1);
  EXPECT_TRUE(
      wait_for(lb, [&](auto &ev) { return has(ev, "pad", ssrc2) && has(ev, "sdes", ssrc2); }));
  g_autofree gchar *demux_name = NULL;
  {
    // Looks for a pad named after the second SSRC, such as src_1234 for SSRC 1234, on any
    // session's RTCP demultiplexer in the pipeline. The value is reset between elements because
    // the iterator hands out a reference with each one.
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    g_autofree gchar *want = g_strdup_printf("src_%u", ssrc2);
    bool found = false;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement *e = GST_ELEMENT(g_value_get_object(&item));
      if (g_str_has_prefix(GST_ELEMENT_NAME(e), "rtcp_recv_demux_")) {
        GstPad *p = gst_element_get_static_pad(e, want);
        if (p) {
          found = true;
          gst_object_unref(p);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    EXPECT_TRUE(found) << "no demultiplexer pad " << want;
  }

  // Receiver reports come back about our streams; statistics count both ways.
  EXPECT_TRUE(wait_for(la, [&](auto &ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event &e) { return e.kind == "rr"; });
  }));
  KezRtpLocalReceiveStats *recv = kez_rtp_session_get_local_receive_stats(b, ssrc1);
  ASSERT_TRUE(recv);
  // The recovered count starts at -1, a figure the fake decoder cannot return, so a property that
  // was left unset would not pass for a count of 0.
  gint received = 0, ssrc_field = 0, recovered = -1;
  g_object_get(recv, "packets-received", &received, "ssrc", &ssrc_field, "fec-packets-recovered",
               &recovered, NULL);
  EXPECT_GT(received, 0);
  EXPECT_EQ((guint)ssrc_field, ssrc1);
  EXPECT_EQ(recovered, (gint)(ssrc1 & 0xff)); // the receive bin's FEC decoder's count
  g_object_unref(recv);
  // An SSRC that no source has gives NULL, not an object full of zeros.
  EXPECT_EQ(kez_rtp_session_get_local_receive_stats(b, 0xdeadbeef), nullptr);
  KezRtpLocalSendStatsList *sent = kez_rtp_session_get_local_send_stats(a);
  EXPECT_EQ(kez_rtp_local_send_stats_list_size(sent), 2);
  g_object_unref(sent);

  // BYE: sent on every rtpbin session of ours, received once each at the far end.
  EXPECT_TRUE(kez_rtp_session_send_bye(a, TRUE));
  EXPECT_TRUE(wait_for(lb, [&](auto &ev) {
    int byes1 = 0, byes2 = 0;
    for (const Event &e : ev) {
      // A source that merely fell silent is reported with timed_out set; only a goodbye really
      // received counts here. The bool comparisons add 0 or 1, so the wait ends when both streams
      // have exactly one.
      if (e.kind == "bye" && !e.timed_out) {
        byes1 += e.ssrc == ssrc1;
        byes2 += e.ssrc == ssrc2;
      }
    }
    return byes1 == 1 && byes2 == 1;
  }));
  unlink_all();
}

// Counts what passes a pad: picture loss indications about one SSRC in RTCP compounds, or
// upstream events by name.
struct Tally {
  // Set before the probes are installed and only read afterwards, so it needs no atomic. The
  // counters do, since the probes raise them on streaming threads while the test thread reads
  // them.
  guint32 media_ssrc = 0;
  std::atomic<int> plis{0};
  std::atomic<int> rtcp_pli{0};
  std::atomic<int> other_upstream{0};
};

GstPadProbeReturn count_plis(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *tally = static_cast<Tally *>(data);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  // Data that cannot be mapped as RTCP is let through uncounted. The probe only watches: it
  // returns OK in both cases, so the far end still gets the buffer.
  if (!gst_rtcp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtcp))
    return GST_PAD_PROBE_OK;
  GstRTCPPacket p;
  // Feedback can sit behind the reports in a compound, so the walk covers all its packets. Type,
  // feedback format and media SSRC must agree, which leaves out indications about some other
  // source.
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &p); more;
       more = gst_rtcp_packet_move_to_next(&p)) {
    if (gst_rtcp_packet_get_type(&p) == GST_RTCP_TYPE_PSFB &&
        gst_rtcp_packet_fb_get_type(&p) == GST_RTCP_PSFB_TYPE_PLI &&
        gst_rtcp_packet_fb_get_media_ssrc(&p) == tally->media_ssrc)
      tally->plis++;
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_upstream(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *tally = static_cast<Tally *>(data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  // Only custom upstream events are counted, split by name; standard ones such as latency or
  // reconfigure events pass this pad as well and are ignored.
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && gst_event_has_name(event, "rtcp-pli"))
    tally->rtcp_pli++;
  else if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM)
    tally->other_upstream++;
  return GST_PAD_PROBE_OK;
}

// The counterpart of wait_for for conditions that need no listener lock. The limit is in
// microseconds, so 300 * 1000 is 0.3 seconds.
bool wait_until_for(const std::function<bool()> &pred, gint64 us)
{
  const gint64 end = g_get_monotonic_time() + us;
  while (!pred()) {
    if (g_get_monotonic_time() > end)
      return false;
    g_usleep(20000);
  }
  return true;
}

TEST_F(RtpSessionTest, SendPliLeavesAsAnRtcpPliAndReachesTheSenderAsRtcpPli)
{
  TestListener *la, *lb;
  const guint ssrc = two_way_with_one_stream(&la, &lb);
  // A receiver report at a shows that RTCP from b gets through, so the way the indication must
  // take is known to work before it is measured.
  ASSERT_TRUE(wait_for(la, [&](auto &ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Event &e) { return e.kind == "rr"; });
  }));

  Tally tally;
  tally.media_ssrc = ssrc;
  // two_way_with_one_stream connects a to b first and b to a second, so the last link is the
  // return path. This is a reference into the vector that unlink_all clears, so it must not be
  // used after that call.
  Link &back = links.back(); // what b sends to a
  // One probe sits where b's RTCP enters the return link, the other at a's payloader, where the
  // encoder would receive events. Together they tell whether a lost request failed to leave b or
  // failed to come up through a.
  gulong wire =
      gst_pad_add_probe(back.rtcp_sink, GST_PAD_PROBE_TYPE_BUFFER, count_plis, &tally, NULL);
  gulong up = gst_pad_add_probe(senders.back().second, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                                count_upstream, &tally, NULL);
  GstPad *sink = decoder_sink(lb);

  // Each request, even one soon after the last was answered, reaches the encoder. The rtpbin
  // passes a request on only when the last one is two round trips old (RFC 4585 lets a sender
  // ignore repeats within a round trip), which on a loaded machine can be a while: like the
  // decoder's monitor, the test asks again until the request went round.
  int requests = 0;
  for (int round = 1; round <= 3; round++) {
    const gint64 end = g_get_monotonic_time() + kWaitUs;
    while (tally.rtcp_pli < round && g_get_monotonic_time() < end) {
      // Pushed from a sink pad, the event travels upstream into b's session, just as a decoder's
      // request would.
      gst_pad_push_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                    gst_structure_new_empty("send-pli")));
      requests++;
      wait_until_for([&] { return tally.rtcp_pli >= round; }, 300 * 1000);
    }
    EXPECT_GE(tally.rtcp_pli, round)
        << "round " << round << ": " << tally.plis << " PLIs, " << tally.rtcp_pli << " rtcp-pli";
  }
  // At most one indication per request, each one that went out reaches the encoder once, and
  // the rtpbin's own request does not pass on.
  EXPECT_GE(tally.plis, 3);
  // The counts form a chain: answers reaching the encoder, at most the indications on the wire, at
  // most the requests made. Five requests with three indications and three events would pass,
  // while one indication turning into two events could not.
  EXPECT_LE(tally.plis, requests);
  EXPECT_LE(tally.rtcp_pli, tally.plis);
  EXPECT_EQ(tally.other_upstream, 0);
  // The probes point at the tally on this function's stack, so they must be gone before it
  // returns.
  gst_pad_remove_probe(senders.back().second, up);
  gst_pad_remove_probe(back.rtcp_sink, wire);
  gst_object_unref(sink);
  unlink_all();
}

// The media-resilience messages ride as events: a decoder's upstream from its sink pad, an
// encoder's downstream from its src pad. Both leave as RTCP APP packets; the encoder's names
// the stream it comes with, so that the far end hands it to that stream's receiver.
GstEvent *app_event(GstEventType type, guint8 first_byte)
{
  // The structure has no SSRC field. Whatever SSRC arrives at the far end was therefore supplied
  // by the session, which is what the encoder half of the test checks.
  GstBuffer *data = gst_buffer_new_allocate(NULL, 8, NULL);
  gst_buffer_memset(data, 0, first_byte, 8);
  GstStructure *app =
      gst_structure_new("application/x-rtp-source-app", "subtype", G_TYPE_UINT, 0u, "name",
                        G_TYPE_STRING, "Vevo", "data", GST_TYPE_BUFFER, data, NULL);
  gst_buffer_unref(data);
  return gst_event_new_custom(type, app);
}

bool has_vevo_app(const std::vector<Event> &ev, guint8 first_byte, guint ssrc)
{
  // An SSRC of 0 accepts any sender. Only the first data byte is compared, which is enough to tell
  // the messages apart because app_event fills all 8 bytes with the same value.
  return std::any_of(ev.begin(), ev.end(), [&](const Event &e) {
    if (e.kind != "app" || !g_str_equal(gst_structure_get_string(e.structure, "name"), "Vevo"))
      return false;
    GstBuffer *data = gst_value_get_buffer(gst_structure_get_value(e.structure, "data"));
    guint8 b = 0;
    return data && gst_buffer_extract(data, 0, &b, 1) == 1 && b == first_byte &&
           (ssrc == 0 || e.ssrc == ssrc);
  });
}

TEST_F(RtpSessionTest, DecoderAndEncoderAppEventsLeaveAsRtcpApp)
{
  TestListener *la, *lb;
  const guint ssrc = two_way_with_one_stream(&la, &lb);
  GstPad *sink = decoder_sink(lb);
  // b's decoder asks a's encoder (a probe, type 1).
  EXPECT_TRUE(gst_pad_push_event(sink, app_event(GST_EVENT_CUSTOM_UPSTREAM, 0x21)));
  EXPECT_TRUE(wait_for(la, [&](auto &ev) { return has_vevo_app(ev, 0x21, 0); }));
  // a's encoder answers (an acknowledgement, type 2) under the stream's SSRC.
  EXPECT_TRUE(
      gst_pad_push_event(senders.back().second, app_event(GST_EVENT_CUSTOM_DOWNSTREAM, 0x22)));
  EXPECT_TRUE(wait_for(lb, [&](auto &ev) { return has_vevo_app(ev, 0x22, ssrc); }));
  gst_object_unref(sink);
  unlink_all();
}

TEST_F(RtpSessionTest, ProbationHoldsASourceUntilItsCname)
{
  TestListener *la, *lb;
  KezRtpSession *a = make_session(FALSE, &la);
  KezRtpSession *b = make_session(TRUE, &lb);
  connect(a, b);
  connect(b, a);
  const guint ssrc = kez_rtp_session_get_sender_ssrc(a, add_sender(a, 0));
  // The text is built only if the wait fails. It takes the lock itself, which works because
  // wait_for has released it by then.
  ASSERT_TRUE(wait_for(lb, [&](auto &ev) { return has(ev, "pad", ssrc); })) << [&] {
    std::string seen;
    std::lock_guard<std::mutex> guard(*lb->lock);
    for (const Event &e : *lb->events)
      seen += e.kind + ":" + std::to_string(e.ssrc) + " ";
    return "want " + std::to_string(ssrc) + ", seen " + seen;
  }();
  // Held until the end of the test body so that the vector cannot grow under the iterators. The
  // unlinking is left to TearDown, which runs after this guard is gone.
  std::lock_guard<std::mutex> guard(*lb->lock);
  auto first = [&](const char *kind) {
    return std::find_if(lb->events->begin(), lb->events->end(),
                        [&](const Event &e) { return e.kind == kind && e.ssrc == ssrc; });
  };
  // Compares positions in arrival order. If no description had come, the search would return the
  // end of the vector, which is behind the pad event, so the check fails in that case too.
  EXPECT_LT(first("sdes"), first("pad"));
}

TEST_F(RtpSessionTest, ByeWithoutRtcpOutputGivesUpAfterAboutASecond)
{
  TestListener *la;
  KezRtpSession *a = make_session(FALSE, &la);
  add_sender(a, 0);
  const gint64 start = g_get_monotonic_time();
  // The session is linked to nothing, so no RTCP can leave and the BYE cannot be confirmed. The
  // call must report that with FALSE after waiting about a second: at least 0.9, to show that it
  // waits, and under 3, to show that it stops.
  EXPECT_FALSE(kez_rtp_session_send_bye(a, TRUE));
  const gint64 waited = g_get_monotonic_time() - start;
  EXPECT_GE(waited, 900 * 1000);
  EXPECT_LT(waited, 3 * G_USEC_PER_SEC);
  unlink_all();
}

// A session that never had a sender (an unused presentation stream) holds a hang-up up for
// nothing: its BYE is not waited for.
TEST_F(RtpSessionTest, ByeOfASessionThatNeverSentIsNotWaitedFor)
{
  TestListener *la;
  KezRtpSession *a = make_session(FALSE, &la);
  const gint64 start = g_get_monotonic_time();
  // Only the time counts here, so the result is left unchecked. The 0.3 second limit is well below
  // the wait of about a second that a session with a sender goes through.
  kez_rtp_session_send_bye(a, TRUE);
  EXPECT_LT(g_get_monotonic_time() - start, 300 * 1000);
  unlink_all();
}

TEST_F(RtpSessionTest, AppStructuresOutOfBoundsAreRefused)
{
  TestListener *la;
  KezRtpSession *a = make_session(FALSE, &la);
  // Each row breaks one rule: names of three and five characters instead of four, subtype 32 where
  // five bits end at 31, 3 data bytes where a multiple of four is needed, 1028 bytes where 1024 is
  // the limit, and a control character in the name.
  struct Case {
    const char *name;
    guint subtype;
    gsize data;
  } cases[] = {{"PSC", 1, G_MAXSIZE}, {"PSCPX", 1, G_MAXSIZE}, {"PSCP", 32, G_MAXSIZE},
               {"PSCP", 1, 3},        {"PSCP", 1, 1028},       {"PS\x01P", 1, G_MAXSIZE}};
  for (const Case &c : cases) {
    KezStructureWrapper *w = app_wrapper(c.name, c.subtype, c.data);
    EXPECT_FALSE(kez_rtp_session_send_app(a, w)) << c.name << " " << c.subtype << " " << c.data;
    g_object_unref(w);
  }
  KezStructureWrapper *w = kez_structure_wrapper_new();
  // The right wrapper with a structure of the wrong name, and with no fields either.
  GstStructure *other = gst_structure_new_empty("application/x-rtp-source-sdes");
  kez_structure_wrapper_set_structure(w, other);
  gst_structure_free(other);
  EXPECT_FALSE(kez_rtp_session_send_app(a, w));
  g_object_unref(w);
  // The largest values allowed, subtype 31 and 1024 bytes, so both limits are inclusive. Nothing
  // is linked to this session, so TRUE means that the packet was accepted, not that it was sent.
  KezStructureWrapper *ok = app_wrapper("PSCP", 31, 1024);
  EXPECT_TRUE(kez_rtp_session_send_app(a, ok));
  g_object_unref(ok);
  unlink_all();
}

// ---------------------------------------------------------------- statistics and RTCP helpers

GstStructure *stats(const char *fields)
{
  // These tests have no fixture to initialise GStreamer, so the first call does it; the static
  // keeps later calls from repeating it.
  static bool initialized = (gst_init(nullptr, nullptr), true);
  (void)initialized;
  // The types in the text matter: a field written as (int) is not found by a getter for uint.
  // Fields left out of the text are absent from the structure, which some rows below use. The
  // caller frees the result.
  g_autofree gchar *text = g_strdup_printf("application/x-rtp-source-stats, %s", fields);
  return gst_structure_from_string(text, NULL);
}

TEST(RtpSessionStats, ReceiverReportFigures)
{
  struct Case {
    const char *remote;
    const char *internal;
    // Packets received are highest minus base plus one, less the lost: 1099 - 1000 + 1 - 10 = 90.
    // The fraction turns from 256ths into thousandths, 64 * 1000 / 256 = 250, and jitter from
    // clock units into milliseconds.
    gint received, lost, fraction, jitter;
  } cases[] = {
      // 100 sent from 1000, 10 lost; fraction 64/256; jitter 90 at 90 kHz.
      {"ssrc=(uint)7, rb-packetslost=(int)10, rb-fractionlost=(uint)64, "
       "rb-exthighestseq=(uint)1099, rb-jitter=(uint)90",
       "seqnum-base=(int)1000, clock-rate=(int)90000", 90, 10, 250, 1},
      // Unknown base: nothing is counted.
      {"ssrc=(uint)7, rb-packetslost=(int)0, rb-fractionlost=(uint)0, rb-exthighestseq=(uint)50, "
       "rb-jitter=(uint)80",
       "seqnum-base=(int)-1, clock-rate=(int)8000", 0, 0, 0, 10},
      // Highest below the base, and more lost than the span: 0, not a wrapped number.
      {"ssrc=(uint)7, rb-packetslost=(int)0, rb-exthighestseq=(uint)5", "seqnum-base=(int)10", 0, 0,
       0, 0},
      {"ssrc=(uint)7, rb-packetslost=(int)20, rb-exthighestseq=(uint)19", "seqnum-base=(int)10", 0,
       20, 0, 0},
      // Duplicates make the loss negative; it stays signed.
      {"ssrc=(uint)7, rb-packetslost=(int)-3, rb-exthighestseq=(uint)19", "seqnum-base=(int)10", 13,
       -3, 0, 0},
      // Unknown clock rate: jitter 0.
      {"ssrc=(uint)7, rb-jitter=(uint)900", "seqnum-base=(int)0", 1, 0, 0, 0},
      {"ssrc=(uint)7, rb-fractionlost=(uint)255", "clock-rate=(int)-1", 0, 0, 996, 0},
  };
  for (const Case &c : cases) {
    GstStructure *remote = stats(c.remote), *internal = stats(c.internal);
    ASSERT_TRUE(remote && internal) << c.remote;
    KezRtpRemoteReceiveStats *s = kezrtp::create_receive_stats(remote, internal);
    gint ssrc, received, lost, fraction, jitter;
    g_object_get(s, "ssrc", &ssrc, "packets-received", &received, "packets-lost", &lost,
                 "fraction-lost", &fraction, "jitter", &jitter, NULL);
    EXPECT_EQ(ssrc, 7);
    // A result below zero is cut to 0: a highest of 5 with base 10 gives -4, and 10 packets less
    // 20 lost give -10. With a loss of -3 the same formula gives 10 + 3 = 13.
    EXPECT_EQ(received, c.received) << c.remote;
    EXPECT_EQ(lost, c.lost) << c.remote;
    // Rounded down: 255 * 1000 / 256 is 996.09, reported as 996, so even the highest value a
    // report can carry stays below 1000.
    EXPECT_EQ(fraction, c.fraction) << c.remote;
    EXPECT_EQ(jitter, c.jitter) << c.remote;
    g_object_unref(s);
    gst_structure_free(remote);
    gst_structure_free(internal);
  }
}

TEST(RtpSessionStats, JitterInMilliseconds)
{
  EXPECT_EQ(kezrtp::convert_jitter_to_ms(90, 90000), 1);
  // Just below and at the half: 44 units at 90 kHz are 0.489 ms and become 0, 45 are exactly 0.5
  // ms and become 1. Rates of 0 or below give 0 rather than a division by zero or a negative
  // figure.
  EXPECT_EQ(kezrtp::convert_jitter_to_ms(44, 90000), 0);
  EXPECT_EQ(kezrtp::convert_jitter_to_ms(45, 90000), 1);
  EXPECT_EQ(kezrtp::convert_jitter_to_ms(80, 8000), 10);
  EXPECT_EQ(kezrtp::convert_jitter_to_ms(90, -1), 0);
  EXPECT_EQ(kezrtp::convert_jitter_to_ms(90, 0), 0);
}

// GStreamer's own RTP session sums a source's jitter in the units of the clock rate of the
// packets it gets and reads the sum in the latest one's: when the far end moves from AAC-LD
// (48 kHz) to G.722.1 (16 kHz), the figure read at once is three times what it was, and the
// jitter buffers were sized for it for the next 40 s. Read through the scale, every figure
// stays near the one before the change.
TEST(RtpSessionStats, JitterReadsAlikeAcrossAChangeOfClockRate)
{
  GstHarness *h = gst_harness_new_with_padnames("rtpsession", "recv_rtp_sink", "recv_rtp_src");
  // The session learns a packet's clock rate through this signal: 48000 for payload type 127,
  // 16000 for the other one used. The plus sign turns the lambda into the plain function pointer
  // that G_CALLBACK can cast.
  g_signal_connect(h->element, "request-pt-map", G_CALLBACK(+[](GstElement *, guint pt, gpointer) {
                     return gst_caps_new_simple("application/x-rtp", "clock-rate", G_TYPE_INT,
                                                pt == 127 ? 48000 : 16000, NULL);
                   }),
                   NULL);
  // With a test clock, arrival times are what the loop sets them to, so the jitter is the same in
  // each run and does not depend on the machine's load.
  gst_harness_use_testclock(h);
  gst_harness_set_src_caps_str(h, "application/x-rtp");
  GObject *session = NULL;
  g_object_get(h->element, "internal-session", &session, NULL);
  kezrtp::JitterScale scale;
  std::vector<int> plain, scaled;
  guint32 rtptime = 1000;
  GstClockTime last = 0;
  for (guint i = 0; i < 400; i++) {
    const bool g7221 = i >= 200;
    GstBuffer *b = gst_rtp_buffer_new_allocate(60, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, g7221 ? 120 : 127);
    gst_rtp_buffer_set_seq(&rtp, guint16(i));
    gst_rtp_buffer_set_timestamp(&rtp, rtptime);
    gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
    gst_rtp_buffer_unmap(&rtp);
    // Both steps are the same 20 ms: 960 / 48000 and 320 / 16000. The media timing thus stays even
    // across the change, and only the unit of the timestamps differs.
    rtptime += g7221 ? 320 : 960; // 20 ms
    // Every 20 ms, up to 60 ms late, in order.
    last = std::max<GstClockTime>(last, GST_SECOND + (20 * i + (i * 7919) % 61) * GST_MSECOND);
    gst_harness_set_time(h, last);
    ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
    while (GstBuffer *out = gst_harness_try_pull(h))
      gst_buffer_unref(out);
    // A reading is taken after every fifth packet, at i = 4, 9, 14 and so on. The 400 packets give
    // 80 readings, of which 0 to 39 belong to the first clock rate and 40 to 79 to the second.
    if (i % 5 != 4)
      continue;
    GObject *source = NULL;
    g_signal_emit_by_name(session, "get-source-by-ssrc", 0x1234u, &source);
    ASSERT_NE(source, nullptr);
    GstStructure *stats = NULL;
    g_object_get(source, "stats", &stats, NULL);
    guint jitter = 0;
    gint rate = 0;
    guint64 received = 0;
    gst_structure_get_uint(stats, "jitter", &jitter);
    gst_structure_get_int(stats, "clock-rate", &rate);
    gst_structure_get_uint64(stats, "packets-received", &received);
    plain.push_back(kezrtp::convert_jitter_to_ms(jitter, rate));
    // The same raw figure goes into both vectors, once converted by the rate alone and once
    // through the scale, which is kept across the loop and is also given the packet count.
    scaled.push_back(scale.read(jitter, rate, received));
    gst_structure_free(stats);
    g_object_unref(source);
  }
  g_object_unref(session);
  gst_harness_teardown(h);
  // The figure settled before the change, from the last second of AAC-LD.
  const int before = *std::max_element(plain.begin() + 30, plain.begin() + 40);
  // Makes sure that there is a real jitter to compare with; near 0 the ratios below would mean
  // little.
  ASSERT_GT(before, 5);
  // Proves that the effect is there at all: the plain figure must more than double somewhere after
  // the change. Without this, the check on the scaled figures could pass even if the scale did
  // nothing.
  EXPECT_GT(*std::max_element(plain.begin() + 40, plain.end()), 2 * before)
      << "the rtpsession no longer misreads its jitter: the scale is not needed";
  // Starts at reading 30, where the estimate has settled, and runs across the change at 40. With a
  // settled figure of 20 ms, a scaled reading may be 26 at most, while the plain one would jump to
  // around 60.
  for (size_t k = 30; k < scaled.size(); k++)
    EXPECT_LE(scaled[k], 1.3 * before) << "reading " << k;
}

TEST(RtpSessionStats, LocalFiguresTakeTheLow32BitsAndTheFecCount)
{
  GstStructure *s = stats("ssrc=(uint)4000000000, packets-received=(guint64)4294967301, "
                          "octets-received=(guint64)6000000000, packets-lost=(int)-2, "
                          "jitter=(uint)160, clock-rate=(int)8000");
  KezRtpLocalReceiveStats *r = kezrtp::create_local_receive_stats(s, 7);
  gint ssrc, received, lost, jitter, fec;
  guint64 bytes;
  g_object_get(r, "ssrc", &ssrc, "packets-received", &received, "bytes-received", &bytes,
               "packets-lost", &lost, "jitter", &jitter, "fec-packets-recovered", &fec, NULL);
  // The SSRC is above the largest signed int, so it comes back negative and is cast. The packet
  // count is 2^32 + 5, of which the low 32 bits are 5, whereas the byte count keeps its full 64
  // bits.
  EXPECT_EQ((guint)ssrc, 4000000000u);
  EXPECT_EQ(received, 5);
  EXPECT_EQ(bytes, 6000000000u);
  EXPECT_EQ(lost, -2);
  EXPECT_EQ(jitter, 20);
  EXPECT_EQ(fec, 7);
  g_object_unref(r);
  gst_structure_free(s);
}

// An RTCP compound as the rtpbin builds it: an RR with an SDES CNAME, in a buffer with room.
GstBuffer *compound(guint32 ssrc, bool with_bye)
{
  // 1400 is the room for the whole compound, not its size. Unmapping at the end shortens the
  // buffer to the packets written, and the rest stays free for what the helpers under test append.
  GstBuffer *buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket p;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &p);
  gst_rtcp_packet_rr_set_ssrc(&p, ssrc);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &p);
  gst_rtcp_packet_sdes_add_item(&p, ssrc);
  gst_rtcp_packet_sdes_add_entry(&p, GST_RTCP_SDES_CNAME, 5, (const guint8 *)"a@b.c");
  // The BYE goes last, as it must in a compound; the tests use such a buffer to check that nothing
  // is appended behind it.
  if (with_bye) {
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_BYE, &p);
    gst_rtcp_packet_bye_add_ssrc(&p, ssrc);
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return buffer;
}

TEST(RtpSessionShim, AppPacketsJoinTheCompoundUntilItIsFullAndTheRestWaits)
{
  gst_init(nullptr, nullptr);
  std::deque<GstStructure *> queue;
  for (int i = 0; i < 3; i++) {
    KezStructureWrapper *w = app_wrapper("Vevo", (guint)i, 1000);
    // The queue owns its structures. Those still in it at the end of the test are freed there.
    queue.push_back(gst_structure_copy(kez_structure_wrapper_get_structure(w)));
    g_object_unref(w);
  }
  GstBuffer *buffer = compound(0x11223344, false);
  // An APP packet with 1000 bytes of data takes 1012 with its header and name. One fits into 1400
  // bytes beside the short RR and SDES, two would need 2024, so one is taken and two stay queued.
  EXPECT_EQ(kezrtp::append_app_packets(buffer, queue, 0x11223344), 1u);
  EXPECT_EQ(queue.size(), 2u);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  EXPECT_TRUE(gst_rtcp_buffer_validate_data(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
  GstRTCPPacket p;
  // The order is RR, SDES, APP, so two moves lead to the new packet. Its subtype 0 shows that the
  // oldest entry of the queue went first.
  gst_rtcp_buffer_get_first_packet(&rtcp, &p);
  gst_rtcp_packet_move_to_next(&p);
  ASSERT_TRUE(gst_rtcp_packet_move_to_next(&p));
  EXPECT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_APP);
  EXPECT_EQ(gst_rtcp_packet_app_get_ssrc(&p), 0x11223344u);
  EXPECT_EQ(gst_rtcp_packet_app_get_subtype(&p), 0);
  EXPECT_EQ(memcmp(gst_rtcp_packet_app_get_name(&p), "Vevo", 4), 0);
  // The length is counted in 32-bit words: 250 * 4 = 1000 bytes.
  EXPECT_EQ(gst_rtcp_packet_app_get_data_length(&p), 250);
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buffer);

  // A compound ending in a BYE takes none.
  GstBuffer *bye = compound(0x11223344, true);
  EXPECT_EQ(kezrtp::append_app_packets(bye, queue, 0x11223344), 0u);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_TRUE(kezrtp::compound_has_bye_for(bye, 0x11223344));
  // An SSRC that differs in the last bit must not match, so a BYE of another source is not taken
  // for ours.
  EXPECT_FALSE(kezrtp::compound_has_bye_for(bye, 0x11223345));
  gst_buffer_unref(bye);
  for (GstStructure *s : queue)
    gst_structure_free(s);
}

TEST(RtpSessionShim, PliPacketsJoinTheCompoundButNotABye)
{
  gst_init(nullptr, nullptr);
  std::set<guint32> ssrcs = {0x01020304, 0x05060708};
  GstBuffer *bye = compound(0x11223344, true);
  EXPECT_EQ(kezrtp::append_pli_packets(bye, ssrcs, 0x11223344), 0u);
  // A refused request is not lost: both SSRCs are still in the set and go out with the next
  // compound, which the second half of the test plays through.
  EXPECT_EQ(ssrcs.size(), 2u);
  gst_buffer_unref(bye);

  GstBuffer *buffer = compound(0x11223344, false);
  EXPECT_EQ(kezrtp::append_pli_packets(buffer, ssrcs, 0x11223344), 2u);
  EXPECT_TRUE(ssrcs.empty());
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  EXPECT_TRUE(gst_rtcp_buffer_validate_data(map.data, map.size));
  gst_buffer_unmap(buffer, &map);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
  std::vector<guint32> media;
  GstRTCPPacket p;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &p); more;
       more = gst_rtcp_packet_move_to_next(&p)) {
    if (gst_rtcp_packet_get_type(&p) != GST_RTCP_TYPE_PSFB)
      continue;
    EXPECT_EQ(gst_rtcp_packet_fb_get_type(&p), GST_RTCP_PSFB_TYPE_PLI);
    EXPECT_EQ(gst_rtcp_packet_fb_get_sender_ssrc(&p), 0x11223344u);
    // A picture loss indication says everything with its two SSRCs and has no further control
    // information.
    EXPECT_EQ(gst_rtcp_packet_fb_get_fci_length(&p), 0);
    media.push_back(gst_rtcp_packet_fb_get_media_ssrc(&p));
  }
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buffer);
  // A std::set is walked in ascending order, and the packets are written in that same order.
  EXPECT_EQ(media, (std::vector<guint32>{0x01020304, 0x05060708}));
}

} // namespace

namespace
{

TEST(RtpSessionShim, SdesItemsThatDoNotFitAreRefused)
{
  // RR of 0x22334455, then an SDES chunk whose items are the case's bytes (end item and
  // padding added).
  auto compound = [](std::vector<guint8> items) {
    // This lambda hides the helper function of the same name above: it builds raw bytes, because
    // GStreamer's own writer would not produce the malformed items needed here.
    std::vector<guint8> c = {0x80, 0xc9, 0x00, 0x01, 0x22, 0x33, 0x44, 0x55};
    std::vector<guint8> body = {0x22, 0x33, 0x44, 0x55};
    body.insert(body.end(), items.begin(), items.end());
    body.push_back(0);
    while (body.size() % 4)
      body.push_back(0);
    // The length field counts the 32-bit words after the header. For the first case, 4 bytes of
    // SSRC, 5 of item and the end byte make 10, padded to 12, so the field is 3. It is one byte
    // wide here, which suits these short bodies.
    c.insert(c.end(), {0x81, 0xca, 0x00, guint8(body.size() / 4)});
    c.insert(c.end(), body.begin(), body.end());
    return c;
  };
  struct Case {
    std::vector<guint8> items;
    bool fits;
  } cases[] = {
      {{1, 3, 'a', '@', 'b'}, true},                                   // CNAME
      {{1, 3, 'a', '@', 'b', 8, 6, 4, 'm', 'u', 't', 'e', 'n'}, true}, // PRIV "mute" = "n"
      {{8, 5, 4, 'm', 'u', 't', 'e'}, true},                           // PRIV with an empty value
      {{8, 7, 0x38, 0xa3, 2, 0, 0x40, 0x60, 0}, false},                // prefix of 56 in 7 bytes
      {{8, 0}, false}, // PRIV without a prefix length
  };
  for (const Case &c : cases) {
    std::vector<guint8> bytes = compound(c.items);
    EXPECT_EQ(kezrtp::compound_sdes_items_fit(bytes.data(), bytes.size()), c.fits)
        << c.items.size();
  }
  // Bytes after the counted chunk are read as further chunks by the rtpbin: they must fit too.
  std::vector<guint8> tail = compound({1, 3, 'a', '@', 'b'});
  tail.insert(tail.end(), {0, 0, 0x70, 0x65, 0x30, 0x72, 0x40, 0x74});
  // Byte 11 is the low byte of the SDES length: 8 bytes of RR come before the header and it is the
  // header's fourth. With the 8 extra bytes the compound has 32, and (32 - 12) / 4 = 5 words, so
  // the added bytes lie inside the packet.
  tail[11] = guint8((tail.size() - 12) / 4);
  EXPECT_FALSE(kezrtp::compound_sdes_items_fit(tail.data(), tail.size()));
}

} // namespace
