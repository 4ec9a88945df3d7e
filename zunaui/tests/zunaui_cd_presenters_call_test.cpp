// The conference window's presenters together: the infobar's toggles open one overlay at a
// time, and on a real call between two personas of the simulated back end keypad digits leave
// in the order pressed while the main loop keeps running (the framework holds each tone for
// 100 ms on the thread that sends it).
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kezcallparty.h"
#include "kezconferencebin.h"
#include "zuna-conference-presenter.h"
#include "zuna-fecc-presenter.h"
#include "zuna-hold-presenter.h"
#include "zuna-indicator-presenter.h"
#include "zuna-info-presenter.h"
#include "zuna-infobar-presenter.h"
#include "zuna-keypad-presenter.h"
#include "zuna-stream-manager.h"
#include "zuna-toolbar-presenter.h"
#include "zunaui-threads.h"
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

} // namespace
