// The conference window's presenters together: the infobar's toggles open one overlay at a
// time, and on a real call between two personas of the simulated back end keypad digits leave
// in the order pressed while the main loop keeps running (the framework holds each tone for
// 100 ms on the thread that sends it), and camera keys typed on the stage move the far end's
// camera once per held key, as the far end hears it.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kezcallparty.h"
#include "kezconferencebin.h"
#include "kezmainpipeline.h"
#include "zuna-conference-presenter.h"
#include "zuna-fecc-presenter.h"
#include "zuna-hold-presenter.h"
#include "zuna-indicator-presenter.h"
#include "zuna-info-presenter.h"
#include "zuna-infobar-presenter.h"
#include "zuna-keypad-presenter.h"
#include "zuna-stream-manager.h"
#include "zuna-toolbar-presenter.h"
#include "zunaui-stage.h"
#include "zunaui-threads.h"
#include "zunaui-win32-resource-provider.h"
#include "zunaui.h"
#include "zunaui_cd_sub_presenter_mocks.h"
#include "zunaui_cd_test_support.h"

using kezcalls::Party;

namespace
{

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    kez_persona_startup();
    kezcalls::show_logs_when_asked();
    zunaui_threads_record_main_thread();
  }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The DTMF events that reached the element the call sends its tones through, in order.
struct Tones {
  std::mutex lock;
  std::vector<int> started;

  static GstPadProbeReturn on_event(GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    const GstStructure *s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
    gint number = -1;
    gboolean start = FALSE;
    if (s && gst_structure_has_name(s, "dtmf-event") &&
        gst_structure_get_int(s, "number", &number) &&
        gst_structure_get_boolean(s, "start", &start) && start) {
      auto *tones = static_cast<Tones *>(data);
      std::lock_guard<std::mutex> guard(tones->lock);
      tones->started.push_back(number);
    }
    return GST_PAD_PROBE_OK;
  }

  size_t count()
  {
    std::lock_guard<std::mutex> guard(lock);
    return started.size();
  }
};

// Watches the tones of `call`: the framework sends them into its DTMF adder, or into its DTMF
// event source when it has no adder.
bool watch_tones(KezConference *call, Tones *tones)
{
  KezConferenceBin *bin = kez_conference_get_conference_bin(call);
  if (!bin)
    return false;
  GstElement *target =
      kez_conference_bin_get_element_by_media_type_and_name(bin, "audio", "dtmf_adder");
  if (!target)
    target =
        kez_conference_bin_get_element_by_media_type_and_name(bin, "audio", "audio_dtmf_event_src");
  g_object_unref(bin);
  if (!target)
    return false;
  GstPad *src = gst_element_get_static_pad(target, "src");
  gst_object_unref(target);
  if (!src)
    return false;
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, Tones::on_event, tones, NULL);
  gst_object_unref(src);
  return true;
}

// The main loop's pulse: a 5 ms timeout that notes when it ran.
struct Pulse {
  std::vector<gint64> at_us;
  static gboolean tick(gpointer data)
  {
    static_cast<Pulse *>(data)->at_us.push_back(g_get_monotonic_time());
    return G_SOURCE_CONTINUE;
  }
  // The gaps between ticks, longest last.
  std::vector<gint64> gaps_ms() const
  {
    std::vector<gint64> gaps;
    for (size_t i = 1; i < at_us.size(); i++)
      gaps.push_back((at_us[i] - at_us[i - 1]) / 1000);
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  }
};

// The window's presenters over recording views, as the frame makes them.
struct Presenters {
  KezDispatcher *dispatcher = cdtest::main_context_dispatcher_new();
  ZunaViewFactory *views = submock::view_factory_new();
  ZunaStreamManager *streams = nullptr;
  ZunaHoldPresenter *hold = zuna_hold_presenter_new(views, NULL, dispatcher);
  ZunaFeccPresenter *fecc = zuna_fecc_presenter_new(views, NULL);
  ZunaInfobarPresenter *infobar = zuna_infobar_presenter_new(views, NULL);
  ZunaKeypadPresenter *keypad = zuna_keypad_presenter_new(views, NULL);
  ZunaInfoPresenter *info = zuna_info_presenter_new(views, NULL);
  ZunaToolbarPresenter *toolbar = zuna_toolbar_presenter_new(views, NULL);
  ZunaIndicatorPresenter *indicator = zuna_indicator_presenter_new(views, NULL);
  ZunaConferencePresenter *conference = nullptr;

  Presenters()
  {
    ZunaVideoRendererFactory *renderers = zuna_video_renderer_factory_new(NULL);
    streams = zuna_stream_manager_new(renderers);
    g_object_unref(renderers);
    conference = zuna_conference_presenter_new(streams, dispatcher, hold, fecc, infobar, keypad,
                                               info, toolbar, indicator);
  }
  ~Presenters()
  {
    g_object_unref(conference);
    for (gpointer o : {G_OBJECT(hold), G_OBJECT(fecc), G_OBJECT(infobar), G_OBJECT(keypad),
                       G_OBJECT(info), G_OBJECT(toolbar), G_OBJECT(indicator), G_OBJECT(streams),
                       G_OBJECT(views), G_OBJECT(dispatcher)})
      g_object_unref(o);
  }
};

void drain()
{
  while (g_main_context_iteration(NULL, FALSE)) {
  }
}

std::vector<GstPad *> camera_sink_pads(KezConference *call);

// The camera requests a far end was handed: the H.281 messages of the H.224 frames that reach
// its camera-control sink, read as ITU-T H.224 lays them out (Q.922 address and control, then
// destination and source terminal, client id and segment octet) and H.281 codes them. The
// continues a running move repeats every few tens of milliseconds are left out.
struct CameraRequests {
  std::mutex lock;
  std::vector<std::string> seen; // "start left" ... "start out", "stop"

  static std::string decode(const guint8 *f, gsize n)
  {
    const gsize q922 = 3, client = q922 + 4, request = client + 2;
    if (n < request + 2 || (f[client] & 0x7F) != 0x01) // the H.281 client only
      return "";
    const guint8 action = f[request + 1];
    switch (f[request]) {
    case 1: {
      std::string what = "start";
      if (action & 0x80)
        what += (action & 0x40) ? " right" : " left";
      if (action & 0x20)
        what += (action & 0x10) ? " up" : " down";
      if (action & 0x08)
        what += (action & 0x04) ? " in" : " out";
      return what;
    }
    case 3:
      return "stop";
    default:
      return "";
    }
  }

  static GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
      return GST_PAD_PROBE_OK;
    const std::string what = decode(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (!what.empty()) {
      auto *self = static_cast<CameraRequests *>(data);
      std::lock_guard<std::mutex> guard(self->lock);
      self->seen.push_back(what);
    }
    return GST_PAD_PROBE_OK;
  }

  std::vector<std::string> lines()
  {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }

  // Listens at every camera sink of @call routed by now; returns how many it listens at. A
  // receiver made afresh (a new source, say) brings its own sink, so this is asked again.
  size_t watch(KezConference *call)
  {
    // A look through the whole pipeline ten times a second is enough.
    const gint64 now = g_get_monotonic_time();
    if (now < next_look)
      return probes.size();
    next_look = now + G_TIME_SPAN_MILLISECOND * 100;
    for (GstPad *pad : camera_sink_pads(call)) {
      if (probes.count(pad))
        gst_object_unref(pad);
      else
        probes[pad] = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, NULL);
    }
    return probes.size();
  }

  ~CameraRequests()
  {
    for (auto &probe : probes) {
      gst_pad_remove_probe(probe.first, probe.second);
      gst_object_unref(probe.first);
    }
  }

  std::map<GstPad *, gulong> probes;
  gint64 next_look = 0;
};

// The sink pads of the application sinks that carry @call's received H.224 frames to its camera
// service, those the stream is routed to now (new references).
std::vector<GstPad *> camera_sink_pads(KezConference *call)
{
  std::vector<GstPad *> found;
  KezConferenceBin *bin = kez_conference_get_conference_bin(call);
  if (!bin)
    return found;
  KezMainPipeline *main = kez_conference_bin_get_main_pipeline(bin);
  g_object_unref(bin);
  GstPipeline *pipeline = main ? kez_main_pipeline_get_pipeline(main) : nullptr;
  if (main)
    g_object_unref(main);
  if (!pipeline)
    return found;
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto *element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "appsink") == 0) {
      GstCaps *caps = nullptr;
      g_object_get(element, "caps", &caps, NULL);
      const bool h224 = caps && gst_caps_get_size(caps) > 0 &&
                        gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/h224");
      if (caps)
        gst_caps_unref(caps);
      GstPad *pad = h224 ? gst_element_get_static_pad(element, "sink") : nullptr;
      // Routed: the selector in front feeds this sink, not its fake sink.
      GstPad *peer = pad ? gst_pad_get_peer(pad) : nullptr;
      GstElement *selector = peer ? gst_pad_get_parent_element(peer) : nullptr;
      if (selector && g_object_class_find_property(G_OBJECT_GET_CLASS(selector), "active-pad")) {
        GstPad *active = nullptr;
        g_object_get(selector, "active-pad", &active, NULL);
        if (active == peer)
          found.push_back(GST_PAD(gst_object_ref(pad)));
        if (active)
          gst_object_unref(active);
      }
      if (selector)
        gst_object_unref(selector);
      if (peer)
        gst_object_unref(peer);
      if (pad)
        gst_object_unref(pad);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_object_unref(pipeline);
  return found;
}

// Runs the main loop until @done, for at most @seconds.
bool run_until(const std::function<bool()> &done, double seconds)
{
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_TIME_SPAN_SECOND);
  while (!done()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    drain();
    g_usleep(2000);
  }
  return true;
}

// Toggling the keypad twice opens and closes it; opening camera control closes the keypad.
TEST(PresentersOnACall, InfobarTogglesOpenOneOverlayAtATime)
{
  Presenters window;
  auto *infobar = ZUNA_INTERFACE_INFOBAR_PRESENTER(window.infobar);
  submock::calls.clear();
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(infobar));
  EXPECT_FALSE(zuna_interface_infobar_presenter_keypad_toggle(infobar));
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(infobar));
  EXPECT_TRUE(zuna_interface_infobar_presenter_on_fecc_toggle(infobar));
  std::vector<std::string> overlays;
  for (const std::string &line : submock::calls)
    if (line.rfind("keypad ", 0) == 0 || line.rfind("fecc ", 0) == 0)
      overlays.push_back(line);
  EXPECT_EQ(overlays, (std::vector<std::string>{"keypad show", "keypad hide", "keypad show",
                                                "keypad hide", "fecc show"}));
}

TEST(PresentersOnACall, KeypadDigitsLeaveInOrderWhileTheMainLoopRuns)
{
  Party a("sim-a"), b("sim-b");
  ASSERT_TRUE(a.sign_in());
  ASSERT_TRUE(b.sign_in());
  KezConference *call = a.call(b.user);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(a.events.wait("A1 send-media-started", 30));
  Tones tones;
  ASSERT_TRUE(watch_tones(call, &tones)) << "the call has no DTMF element";
  {
    Presenters window;
    zuna_conference_presenter_conference_activate(window.conference, call, FALSE);
    drain();

    Pulse pulse;
    guint source = g_timeout_add(5, Pulse::tick, &pulse);
    auto *keys = ZUNA_INTERFACE_KEYPAD_PRESENTER(window.keypad);
    // Keypad codes: 10 "*", 11 "#"; a code past the keypad's goes out as 0.
    for (guint key : {10u, 1u, 11u, 16u, 5u})
      zuna_interface_keypad_presenter_on_key(keys, key);
    const gint64 deadline = g_get_monotonic_time() + 20 * G_TIME_SPAN_SECOND;
    while (tones.count() < 5 && g_get_monotonic_time() < deadline)
      g_main_context_iteration(NULL, TRUE);
    g_source_remove(source);
    {
      std::lock_guard<std::mutex> guard(tones.lock);
      EXPECT_EQ(tones.started, (std::vector<int>{10, 1, 11, 0, 5}));
    }
    // Five tones of 100 ms each: a tone sent on the main thread would stall the loop for 100 ms
    // or more. Nearly every gap stays at the pulse's 5 ms; a loaded machine may stretch a few.
    std::vector<gint64> gaps = pulse.gaps_ms();
    ASSERT_GE(gaps.size(), 20u);
    printf("main loop gaps over %zu ticks: median %ld ms, longest %ld ms\n", gaps.size(),
           long(gaps[gaps.size() / 2]), long(gaps.back()));
    EXPECT_LE(gaps[gaps.size() * 95 / 100], 20) << "95th percentile of " << gaps.size();
    EXPECT_LT(gaps.back(), 100) << "longest gap";
    kez_conference_stop(call);
    EXPECT_TRUE(a.events.wait("A1 ended", 15));
    drain();
  }
  g_object_unref(call);
  EXPECT_TRUE(a.sign_out());
  EXPECT_TRUE(b.sign_out());
}

// Keys typed on the conference stage during a call whose far end announced a camera: a held key
// repeats its press, and the far end hears one start per press and one stop at its release.
TEST(PresentersOnACall, HeldCameraKeysMoveTheFarEndCameraOnce)
{
  ASSERT_EQ(zunaui_init(nullptr, nullptr), CLUTTER_INIT_SUCCESS);
  Party a("sim-a"), b("sim-b", kezcalls::Answer::Auto, kezcalls::Camera::Announced);
  ASSERT_TRUE(a.sign_in());
  ASSERT_TRUE(b.sign_in());
  KezConference *call = a.call(b.user);
  ASSERT_NE(call, nullptr);
  const std::string name = Party::name_of(call);
  ASSERT_TRUE(a.events.wait(name + " fecc-enable 1", 30)) << "B's camera never reached A";
  std::vector<KezConference *> offered = b.incoming();
  ASSERT_EQ(offered.size(), 1u);
  // B builds the branch to its camera service when A's first H.224 frames arrive: moves sent
  // straight through the call, every half second, keep frames coming until one is heard there.
  CameraRequests far_end;
  gint64 next_move = 0;
  auto heard = [&](const std::string &start) {
    far_end.watch(offered[0]);
    std::vector<std::string> lines = far_end.lines();
    auto it = std::find(lines.begin(), lines.end(), start);
    return it != lines.end() && std::find(it, lines.end(), "stop") != lines.end();
  };
  ASSERT_TRUE(run_until(
      [&] {
        if (g_get_monotonic_time() >= next_move) {
          kez_conference_fecc_start(call, 0);
          kez_conference_fecc_stop(call);
          next_move = g_get_monotonic_time() + G_TIME_SPAN_SECOND / 2;
        }
        return heard("start left");
      },
      30))
      << "B's camera service heard nothing from A; sinks watched: " << far_end.watch(offered[0]);
  // Then one zoom out, once heard, marks where the keys' requests begin: every move before it
  // arrives before it.
  kez_conference_fecc_start(call, 5);
  kez_conference_fecc_stop(call);
  ASSERT_TRUE(run_until([&] { return heard("start out"); }, 15))
      << testing::PrintToString(far_end.lines());
  {
    std::lock_guard<std::mutex> guard(far_end.lock);
    far_end.seen.clear();
  }
  {
    Presenters window;
    zuna_conference_presenter_conference_activate(window.conference, call, FALSE);
    drain();
    ClutterActor *host = clutter_stage_new();
    ClutterActor *stage = zunaui_stage_new();
    ZunauiResourceProvider *provider = zunaui_win32_resource_provider_new();
    g_object_set(stage, "resource-provider", provider, NULL);
    g_object_unref(provider);
    clutter_actor_add_child(host, stage);
    zuna_conference_view_set_presenter(ZUNA_CONFERENCE_VIEW(stage),
                                       ZUNA_INTERFACE_CONFERENCE_PRESENTER(window.conference));

    struct Key {
      ClutterEventType type;
      guint key;
      bool control;
      int times;
    };
    const auto press = CLUTTER_KEY_PRESS, release = CLUTTER_KEY_RELEASE;
    const struct {
      const char *what;
      std::vector<Key> keys;
      std::vector<std::string> heard;
    } cases[] = {
        {"Ctrl+Left held",
         {{press, CLUTTER_KEY_Left, true, 6}, {release, CLUTTER_KEY_Left, true, 1}},
         {"start left", "stop"}},
        {"arrows and plus without Ctrl",
         {{press, CLUTTER_KEY_Left, false, 3},
          {release, CLUTTER_KEY_Left, false, 1},
          {press, CLUTTER_KEY_plus, false, 3},
          {release, CLUTTER_KEY_plus, false, 1}},
         {}},
        {"Ctrl+Right held twice",
         {{press, CLUTTER_KEY_Right, true, 4},
          {release, CLUTTER_KEY_Right, true, 1},
          {press, CLUTTER_KEY_Right, true, 4},
          {release, CLUTTER_KEY_Right, true, 1}},
         {"start right", "stop", "start right", "stop"}},
        {"Ctrl+Up held, then Ctrl+Down",
         {{press, CLUTTER_KEY_Up, true, 4},
          {release, CLUTTER_KEY_Up, true, 1},
          {press, CLUTTER_KEY_Down, true, 4},
          {release, CLUTTER_KEY_Down, true, 1}},
         {"start up", "stop", "start down", "stop"}},
        {"Ctrl+plus held, then Ctrl+minus",
         {{press, CLUTTER_KEY_plus, true, 4},
          {release, CLUTTER_KEY_plus, true, 1},
          {press, CLUTTER_KEY_minus, true, 4},
          {release, CLUTTER_KEY_minus, true, 1}},
         {"start in", "stop", "start out", "stop"}},
        // The user lets go of Ctrl before the arrow, whose repeats and release then come
        // without it: the move must still end.
        {"Ctrl let go before Left",
         {{press, CLUTTER_KEY_Left, true, 4},
          {release, CLUTTER_KEY_Control_L, true, 1},
          {press, CLUTTER_KEY_Left, false, 3},
          {release, CLUTTER_KEY_Left, false, 1}},
         {"start left", "stop"}},
    };
    // The far end hears the requests in the order they left, so each case's share follows the
    // previous one's; a request a case should not have sent shows up in the next case's share.
    size_t heard_before = 0;
    for (const auto &c : cases) {
      for (const Key &k : c.keys)
        for (int i = 0; i < k.times; i++) {
          ClutterEvent *event = clutter_event_new(k.type);
          clutter_event_set_stage(event, CLUTTER_STAGE(host));
          clutter_event_set_source(event, stage);
          clutter_event_set_key_symbol(event, k.key);
          clutter_event_set_state(event, k.control ? CLUTTER_CONTROL_MASK
                                                   : static_cast<ClutterModifierType>(0));
          clutter_actor_event(stage, event, FALSE);
          clutter_event_free(event);
          drain();
        }
      const size_t want = heard_before + c.heard.size();
      run_until(
          [&] {
            far_end.watch(offered[0]);
            return far_end.lines().size() >= want;
          },
          15);
      std::vector<std::string> all = far_end.lines();
      std::vector<std::string> share(all.begin() + std::min(heard_before, all.size()),
                                     all.begin() + std::min(want, all.size()));
      EXPECT_EQ(share, c.heard) << c.what << "; all heard: " << testing::PrintToString(all);
      heard_before = want;
    }
    // Nothing more is on its way once the last stop has arrived; give a stray request time.
    run_until([] { return false; }, 0.5);
    EXPECT_EQ(far_end.lines().size(), heard_before) << testing::PrintToString(far_end.lines());

    kez_conference_stop(call);
    EXPECT_TRUE(a.events.wait(name + " ended", 15));
    drain();
    clutter_actor_destroy(host);
  }
  for (KezConference *c : offered)
    g_object_unref(c);
  g_object_unref(call);
  EXPECT_TRUE(a.sign_out());
  EXPECT_TRUE(b.sign_out());
}

} // namespace
