// The call window through whole calls on the simulated back end, with real pointer input on its
// stage: the toolbar the chrome's fade took away comes back on pointer motion after a window was
// chosen to present, after a call answered while another was up and in a call without video;
// and after the far end hangs up the window shows the leave poster and goes with it, with the
// self view on or off, for the first call as for the fifth.
#include "kez_openbox.h"
#include "simulated_caller.h"
#include "stub_call_fixture.h"

#include "Conference.h"

#include "zunaui-grid-view.h"
#include "zunaui-overlay.h"
#include "zunaui-poster-controller.h"
#include "zunaui-presentation-source.h"
#include "zunaui-stage.h"
#include "zunaui-video-stream-factory.h"
#include "zunaui-video-stream.h"

#include <clutter/gdk/clutter-gdk.h>
#include <gdk/gdk.h>
#include <glib-object.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace Rux;
using namespace Rux::GUI::Testing;

namespace
{
ClutterActor *named_child(ClutterActor *parent, const char *name)
{
  for (ClutterActor *c = clutter_actor_get_first_child(parent); c;
       c = clutter_actor_get_next_sibling(c))
    if (g_strcmp0(clutter_actor_get_name(c), name) == 0)
      return c;
  return nullptr;
}

// The self view as the framework shows it: a picture of the local camera on the stage, which
// goes a moment after it is stopped.
struct SelfView : ISelfViewControl {
  ZunauiStage *stage = nullptr;
  ZunauiVideoStream *stream = nullptr;
  bool is_self_view_shown() override { return stream != nullptr; }
  void start_self_view() override
  {
    if (stream || !stage)
      return;
    ZunauiVideoStreamFactory *streams = zunaui_stage_get_video_stream_factory(stage);
    stream =
        zunaui_video_stream_factory_create_video_stream(streams, ZUNAUI_VIDEO_ORIGIN_LOCAL_CAMERA);
    g_object_unref(streams);
  }
  void stop_self_view() override
  {
    if (ZunauiVideoStream *gone = std::exchange(stream, nullptr))
      g_idle_add_once([](gpointer s) { g_object_unref(s); }, gone);
  }
  ~SelfView() override { g_clear_object(&stream); }
};

class CallWindow : public FrameOnStubTest
{
protected:
  CallWindow()
  {
    self_view_control = &self_view;
    app.video = {40, 40, 698, 449};
  }
  void SetUp() override
  {
    FrameOnStubTest::SetUp();
    if (HasFatalFailure())
      return;
    self_view.stage = stage();
    incoming = std::make_unique<IncomingConferenceController>(frame.get(), &dispatcher);
    persona.set_conference_listener(incoming->get_conference_listener());
    ASSERT_TRUE(SimulatedCaller::make_reachable(&stub));
  }
  void TearDown() override
  {
    bob.reset();
    carol.reset();
    persona.set_conference_listener(nullptr);
    frame.reset();
    incoming.reset();
    FrameOnStubTest::TearDown();
  }

  Zunaui::Frame &window() { return *frame->video_frame(); }
  ZunauiStage *stage() { return ZUNAUI_STAGE(frame->video_frame()->stage()); }
  ClutterActor *toolbar() { return zunaui_stage_get_toolbar(stage()); }

  // A call from `caller` answered as the alert's Answer button does, once it shows on the stage.
  void answer_call_from(SimulatedCaller &caller)
  {
    const size_t before = incoming->pending().size();
    ASSERT_TRUE(caller.call(SimulatedCaller::local_user()));
    ASSERT_TRUE(run_until([&] { return incoming->pending().size() > before; }, 10))
        << "the call did not arrive";
    auto *call = const_cast<Kez::Conference *>(incoming->pending().back());
    ASSERT_TRUE(incoming->answer(call));
    ASSERT_TRUE(run_until([&] { return caller.confirms() > 0; }, 10)) << "not answered";
    ASSERT_TRUE(window().get_visible());
  }

  // Real pointer motion over the stage, at (x, y) of the stage.
  void move_pointer(int x, int y)
  {
    ClutterActor *host = clutter_actor_get_stage(CLUTTER_ACTOR(stage()));
    ASSERT_TRUE(host);
    GdkWindow *gdk_window = clutter_gdk_get_stage_window(CLUTTER_STAGE(host));
    ASSERT_TRUE(gdk_window);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk_window, &ox, &oy);
    GdkDisplay *display = gdk_display_get_default();
    GdkDevice *pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), ox + x, oy + y);
    gdk_display_flush(display);
  }

  // The pointer moved to the middle of `actor`.
  void point_at(ClutterActor *actor)
  {
    gfloat x = 0, y = 0, w = 0, h = 0;
    clutter_actor_get_transformed_position(actor, &x, &y);
    clutter_actor_get_transformed_size(actor, &w, &h);
    move_pointer(int(x + w / 2), int(y + h / 2));
    pump();
  }

  // A click of the left button in the middle of `actor`, through the stage's own event
  // delivery (picking, grabs).
  void click(ClutterActor *actor)
  {
    point_at(actor);
    gfloat x = 0, y = 0, w = 0, h = 0;
    clutter_actor_get_transformed_position(actor, &x, &y);
    clutter_actor_get_transformed_size(actor, &w, &h);
    ClutterActor *host = clutter_actor_get_stage(CLUTTER_ACTOR(stage()));
    ClutterInputDevice *pointer = clutter_device_manager_get_core_device(
        clutter_device_manager_get_default(), CLUTTER_POINTER_DEVICE);
    for (ClutterEventType type : {CLUTTER_BUTTON_PRESS, CLUTTER_BUTTON_RELEASE}) {
      ClutterEvent *event = clutter_event_new(type);
      clutter_event_set_stage(event, CLUTTER_STAGE(host));
      clutter_event_set_device(event, pointer);
      clutter_event_set_coords(event, x + w / 2, y + h / 2);
      clutter_event_set_button(event, 1);
      clutter_event_set_time(event, guint32(g_get_monotonic_time() / 1000));
      clutter_do_event(event);
      clutter_event_free(event);
      pump();
    }
  }

  // The chrome left alone fades away; pointer motion over the stage brings the toolbar back
  // whole within a second.
  void expect_motion_wakes_the_toolbar(const char *situation)
  {
    ASSERT_TRUE(
        run_until([&] { return toolbar() && clutter_actor_get_opacity(toolbar()) == 0; }, 10))
        << situation << ": the toolbar did not fade";
    // Whether the motion reached the stage at all, for a failure's message.
    int motions = 0;
    const gulong seen = g_signal_connect(
        stage(), "captured-event", G_CALLBACK(+[](ClutterActor *, ClutterEvent *event, int *n) {
          if (clutter_event_type(event) == CLUTTER_MOTION)
            ++*n;
          return FALSE;
        }),
        &motions);
    // The opacity is read as it changes: a busy main loop may run the whole wake and the fade
    // after it (1.5 s) before the wait looks again.
    ClutterActor *bar = toolbar();
    gint64 whole_at = 0;
    const gulong watch = g_signal_connect(
        bar, "notify::opacity", G_CALLBACK(+[](ClutterActor *actor, GParamSpec *, gint64 *at) {
          if (*at == 0 && clutter_actor_get_opacity(actor) == 255)
            *at = g_get_monotonic_time();
        }),
        &whole_at);
    const gint64 moved_at = g_get_monotonic_time();
    move_pointer(200, 150);
    pump();
    move_pointer(220, 170);

    run_until([&] { return whole_at != 0; }, 1);
    const gint64 limit = kez_test::scaled(std::chrono::seconds(1)).count() * 1000;
    const bool woken = whole_at != 0 && whole_at - moved_at <= limit;
    g_signal_handler_disconnect(bar, watch);
    g_signal_handler_disconnect(stage(), seen);
    ClutterDeviceManager *devices = clutter_device_manager_get_default();
    ClutterInputDevice *core =
        clutter_device_manager_get_core_device(devices, CLUTTER_POINTER_DEVICE);
    ClutterActor *grab = core ? clutter_input_device_get_grabbed_actor(core) : nullptr;
    ClutterActor *host = clutter_actor_get_stage(CLUTTER_ACTOR(stage()));
    ClutterActor *under =
        clutter_stage_get_actor_at_pos(CLUTTER_STAGE(host), CLUTTER_PICK_REACTIVE, 220, 170);
    GdkDevice *pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    const bool over_stage = gdk_device_get_window_at_position(pointer, nullptr, nullptr) ==
                            clutter_gdk_get_stage_window(CLUTTER_STAGE(host));
    EXPECT_TRUE(woken) << situation << ": the toolbar "
                       << (whole_at ? "came back whole after " +
                                          std::to_string((whole_at - moved_at) / 1000) + " ms"
                                    : "never came back whole")
                       << ", its opacity is " << int(clutter_actor_get_opacity(toolbar()))
                       << "; overlay " << zunaui_stage_get_overlay(stage()) << ", pointer held by "
                       << (grab ? G_OBJECT_TYPE_NAME(grab) : "nothing") << ", " << motions
                       << " motions reached the stage, the pointer is "
                       << (over_stage ? "over" : "not over") << " the stage's window, above "
                       << (under ? G_OBJECT_TYPE_NAME(under) : "no actor");
  }

  SelfView self_view;
  std::unique_ptr<IncomingConferenceController> incoming;
  std::unique_ptr<SimulatedCaller> bob =
      std::make_unique<SimulatedCaller>("sip:bob@sim.zuna.test", "Bob");
  std::unique_ptr<SimulatedCaller> carol =
      std::make_unique<SimulatedCaller>("sip:carol@sim.zuna.test", "Carol");
};

// A call without video (the simulated far end offers none): the toolbar comes back whole.
TEST_F(CallWindow, MotionBringsTheToolbarBackInACallWithoutVideo)
{
  answer_call_from(*bob);
  expect_motion_wakes_the_toolbar("call without video");
}

// A second call answered while the first is up: the first is held, the second on the stage.
TEST_F(CallWindow, MotionBringsTheToolbarBackAfterASecondCallIsAnswered)
{
  answer_call_from(*bob);
  answer_call_from(*carol);
  expect_motion_wakes_the_toolbar("second call answered");
}

// A window chosen in "Select presentation" with the pointer, as the user does.
TEST_F(CallWindow, MotionBringsTheToolbarBackAfterAWindowIsChosenToPresent)
{
  // The windows offered are those a window manager lists.
  kez_test::Openbox wm;
  ASSERT_TRUE(wm.start(10000)) << "openbox did not start";
  answer_call_from(*bob);
  // The toolbar's button opens the selector. The user reaches for it: the toolbar, faded
  // already on a slow machine, comes back and stays while the pointer is over it.
  ClutterActor *present = named_child(toolbar(), "presentation");
  ASSERT_TRUE(present);
  point_at(present);
  ASSERT_TRUE(run_until([&] { return clutter_actor_get_opacity(toolbar()) == 255; }, 5));
  click(present);
  ASSERT_TRUE(run_until([&] { return zunaui_stage_get_overlay(stage()) != nullptr; }, 5))
      << "no selector";
  ClutterActor *overlay = zunaui_stage_get_overlay(stage());
  ASSERT_TRUE(ZUNAUI_IS_OVERLAY_BIN(overlay));
  ClutterActor *grid = zunaui_overlay_bin_get_child(ZUNAUI_OVERLAY_BIN(overlay));
  ClutterActor *item = nullptr;
  ASSERT_TRUE(run_until(
      [&] {
        item = zunaui_grid_view_get_item(ZUNAUI_GRID_VIEW(grid), 0);
        return item != nullptr;
      },
      10))
      << "no window offered";
  // Settled where the user sees it.
  run_until([] { return false; }, 0.7);
  click(item);
  ASSERT_TRUE(run_until([&] { return zunaui_stage_get_overlay(stage()) == nullptr; }, 5))
      << "the selector stayed";
  expect_motion_wakes_the_toolbar("window chosen to present");
}

// After the far end hangs up: the leave poster for 6 s and its 0.32 s fade, then the window goes
// within a second, for the first call and the fifth, with the self view off and on.
class CallWindowLeaves : public CallWindow, public ::testing::WithParamInterface<bool>
{
};

// When a leave poster came and went, and when the window went, by the main loop's clock.
struct LeaveTimes {
  gint64 shown = 0, gone = 0, hidden = 0;
};

TEST_P(CallWindowLeaves, WithItsCallAfterTheLeavePoster)
{
  const bool with_self_view = GetParam();
  LeaveTimes times;
  g_signal_connect(zunaui_stage_get_poster_controller(stage()), "poster-changed",
                   G_CALLBACK(+[](GObject *, ClutterActor *shown, LeaveTimes *t) {
                     const char *name = shown ? clutter_actor_get_name(shown) : nullptr;
                     if (g_strcmp0(name, "poster-ended") != 0 &&
                         g_strcmp0(name, "poster-failed") != 0)
                       return;
                     t->shown = g_get_monotonic_time();
                     g_signal_connect_swapped(
                         shown, "destroy",
                         G_CALLBACK(+[](LeaveTimes *t) { t->gone = g_get_monotonic_time(); }), t);
                   }),
                   &times);
  auto hidden = window().signal_hide().connect([&] { times.hidden = g_get_monotonic_time(); });
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    times = {};
    if (with_self_view) {
      frame->show_self_view();
      ASSERT_TRUE(self_view.is_self_view_shown());
    }
    answer_call_from(*bob);
    ASSERT_TRUE(bob->hang_up());
    ASSERT_TRUE(run_until([&] { return times.shown != 0; }, 10)) << "no leave poster";
    ASSERT_TRUE(run_until([&] { return times.gone != 0; }, 15)) << "the poster stayed";
    EXPECT_GE(times.gone - times.shown, 6320 * 1000 - 50 * 1000)
        << "the poster went after " << (times.gone - times.shown) / 1000 << " ms";
    ASSERT_TRUE(run_until([&] { return times.hidden != 0; }, 5))
        << "the window stayed after the poster";
    EXPECT_LE(times.hidden - times.gone, 1000 * 1000)
        << "hidden " << (times.hidden - times.gone) / 1000 << " ms after the poster";
    EXPECT_FALSE(self_view.is_self_view_shown()) << "the self view outlived the window";
  }
  hidden.disconnect();
}

INSTANTIATE_TEST_SUITE_P(SelfView, CallWindowLeaves, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "On" : "Off"; });
} // namespace
