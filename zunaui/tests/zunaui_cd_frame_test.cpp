// The conference window on calls of the simulated back end: its layout, the call attached
// and shown with one keep-awake hold, closing it, the presenter's signals reaching the main
// window's interfaces, and the renderer factory after the window factory goes.
#include "zunaui-frame.h"

#include "zuna-video-renderer-factory.h"
#include "zunaui-stage.h"
#include "zunaui-threads.h"
#include "zunaui_cd_test_support.h"

#include "kez_openbox.h"

#include "Conference.h"
#include "Contact.h"
#include "Persona.h"
#include "RendererFactory.h"
#include "StubFactory.h"
#include "cxxkezenums.h"
#include "screensaver_inhibit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

// X11's macros last: they clash with names in GoogleTest.
#include <gdk/gdkx.h>

namespace
{
// Brackets the whole test run, so the framework starts once before the first fixture and is
// cleaned up after the last one.
class FrameworkEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { Kez::Persona::startup(); }
  void TearDown() override { Kez::Persona::cleanup(); }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object.
const auto *environment = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

// Polls the condition while running the default main context, and returns false on timeout. The
// condition is tested first, so one that already holds returns true without running any events.
bool run_until(const std::function<bool()> &done, int seconds = 5)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    // The deadline is checked between rounds only, so a slow callback can overrun it.
    if (std::chrono::steady_clock::now() > end)
      return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Control : Zunaui::IConferenceControl {
  int toggles = 0, shows = 0, hides = 0, ended = 0;
  // Starts as true so that a later false proves the value came from on_conference_ended.
  bool ended_flag = true;
  void toggle_self_view() override { ++toggles; }
  void show_self_view() override { ++shows; }
  void hide_self_view() override { ++hides; }
  void on_conference_ended(bool flag) override
  {
    ++ended;
    ended_flag = flag;
  }
};

struct Ringing : Zunaui::IRingingProvider {
  int starts = 0, stops = 0;
  void start_ringing() override { ++starts; }
  void stop_ringing() override { ++stops; }
};

// One factory serves all tests in the process. It is allocated and not deleted, so no destructor
// runs for it at exit.
Zunaui::FrameFactory &factory()
{
  static Zunaui::FrameFactory *f = new Zunaui::FrameFactory;
  return *f;
}

class FrameTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_TRUE(factory().available());
    persona.start(nullptr);
    // Starting is asynchronous: the state changes while the main context runs, and calls are made
    // only after that.
    ASSERT_TRUE(run_until([&] { return persona.get_state() == Kez::PersonaState::Started; }));
    dispatcher = cdtest::main_context_dispatcher_new();
    frame.reset(factory().create_frame(&ringing, &control, dispatcher));
    ASSERT_TRUE(frame);
  }
  void TearDown() override
  {
    // An assertion that fails in SetUp skips the test body but still leads here, possibly with no
    // frame.
    if (frame)
      frame->destroy();
    run_until([] { return false; }, 0);
    // The frame is deleted before the persona signs out, and the persona is closed after the wait
    // for Stopped.
    frame.reset();
    persona.sign_out();
    run_until([&] { return persona.get_state() == Kez::PersonaState::Stopped; });
    persona.close();
    g_object_unref(dispatcher);
  }
  std::unique_ptr<Kez::Conference> call(const char *uri)
  {
    Kez::Contact far(uri);
    return std::unique_ptr<Kez::Conference>(persona.create_conference(&far));
  }

  // Declared before the persona, which receives its address: members are built in this order and
  // destroyed in reverse.
  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
  KezDispatcher *dispatcher = nullptr;
  Control control;
  Ringing ringing;
  std::unique_ptr<Zunaui::Frame> frame;
};

TEST_F(FrameTest, TheCaptionComesFirstAndTheStageFillsTheRest)
{
  EXPECT_FALSE(frame->is_fullscreen()) << "no stage yet";
  EXPECT_EQ(frame->stage(), nullptr);
  ASSERT_TRUE(frame->create());
  ASSERT_NE(frame->stage(), nullptr);
  EXPECT_FALSE(frame->is_fullscreen());
  // The caption is an ordinary child widget, so GTK must know of no title bar.
  EXPECT_EQ(gtk_window_get_titlebar(frame->gobj()), nullptr);

  std::vector<Gtk::Widget *> children = frame->client_box().get_children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_STREQ(gtk_widget_get_name(children[0]->gobj()), "Rux_OGL");
  // The caption is the first child of the box the client box sits in.
  auto *outer = dynamic_cast<Gtk::Box *>(frame->client_box().get_parent());
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->get_children().front(), &frame->chrome().caption_widget());

  frame->resize(640, 400);
  frame->show();
  // Sizes are real only after GTK has laid out the shown window. 500 lies safely under the
  // requested 640, yet well above an unallocated widget's width.
  ASSERT_TRUE(run_until([&] { return children[0]->get_allocated_width() > 500; }));
  // The embed fills the client box; the stage actor fills the embed's stage.
  EXPECT_EQ(children[0]->get_allocated_width(), frame->client_box().get_allocated_width());
  EXPECT_EQ(children[0]->get_allocated_height(), frame->client_box().get_allocated_height());
  auto *stage = CLUTTER_ACTOR(frame->stage());
  // The actor's size can follow the widget's allocation later, so it is polled. It is a float,
  // hence the cast.
  ASSERT_TRUE(run_until(
      [&] { return int(clutter_actor_get_width(stage)) == children[0]->get_allocated_width(); }));
}

TEST_F(FrameTest, ACallShowsTheWindowAndKeepsTheDisplayAwakeOnce)
{
  ASSERT_TRUE(frame->create());
  auto first = call("sip:bob@sim.zuna.test");
  ASSERT_TRUE(first);
  // The holder count is not per frame, so the checks are relative to this starting value.
  const int before = Port::System::ScreensaverInhibit::holders();

  frame->set_conference(first.get(), false);
  EXPECT_TRUE(frame->get_visible());
  EXPECT_TRUE(frame->keeping_awake());
  EXPECT_EQ(Port::System::ScreensaverInhibit::holders(), before + 1);
  // Setting the same call again must not add a hold, since closing is expected to bring the count
  // back to its start.
  frame->set_conference(first.get(), false);
  EXPECT_EQ(Port::System::ScreensaverInhibit::holders(), before + 1) << "a second hold";

  // Closing ends the call and hides the window, which stays for the next call.
  frame->close();
  // The end of the call is reported through the main context, not from within close().
  ASSERT_TRUE(run_until([&] { return control.ended == 1; }));
  EXPECT_FALSE(frame->get_visible());
  EXPECT_EQ(control.hides, 1);
  EXPECT_FALSE(control.ended_flag);
  EXPECT_FALSE(frame->keeping_awake());
  EXPECT_EQ(Port::System::ScreensaverInhibit::holders(), before);

  auto second = call("sip:carol@sim.zuna.test");
  frame->set_conference(second.get(), false);
  EXPECT_TRUE(frame->get_visible());
  EXPECT_TRUE(frame->keeping_awake());
}

TEST_F(FrameTest, ACallHandedOverFromAnotherThreadIsShownOnTheMainThread)
{
  ASSERT_TRUE(frame->create());
  auto first = call("sip:bob@sim.zuna.test");
  std::thread other([&] { frame->set_conference(first.get(), false); });
  // After the join the call has been handed over, but the main context has not run yet, so the
  // window must still be hidden.
  other.join();
  EXPECT_FALSE(frame->get_visible()) << "shown off the main thread";
  ASSERT_TRUE(run_until([&] { return frame->get_visible(); }));
  EXPECT_TRUE(frame->keeping_awake());
}

TEST_F(FrameTest, RingingAndTheSelfViewRequestReachTheMainWindow)
{
  ASSERT_TRUE(frame->create());
  // Signal emission is synchronous, so the counters can be checked without running the main
  // context.
  g_signal_emit_by_name(frame->presenter(), "ringing", TRUE);
  g_signal_emit_by_name(frame->presenter(), "ringing", FALSE);
  EXPECT_EQ(ringing.starts, 1);
  EXPECT_EQ(ringing.stops, 1);
  g_signal_emit_by_name(frame->stage(), "selfview-toggle-request");
  EXPECT_EQ(control.toggles, 1);
  // "idle": nothing left to show hides the window.
  frame->show();
  g_signal_emit_by_name(frame->stage(), "idle");
  EXPECT_FALSE(frame->get_visible());
}

TEST_F(FrameTest, FullScreenShowsThePictureAloneAndEscapeBringsTheCaptionBack)
{
  // Full screen is a request to the window manager, so a real one has to be running for the state
  // to change.
  kez_test::Openbox wm;
  ASSERT_TRUE(wm.start(20000)) << "openbox did not come up";

  ASSERT_TRUE(frame->create());
  frame->resize(640, 400);
  frame->show();
  auto *call = CLUTTER_ACTOR(frame->stage());
  // The window must be on screen before events are sent to its actor.
  ASSERT_TRUE(run_until([&] { return clutter_actor_is_mapped(call); }, 10));
  // Hand-made events carry no target, so stage and source are filled in. The event goes straight
  // to the actor, without passing through the X server, and is freed here.
  auto send = [&](ClutterEvent *event) {
    clutter_event_set_stage(event, CLUTTER_STAGE(clutter_actor_get_stage(call)));
    clutter_event_set_source(event, call);
    clutter_actor_event(call, event, FALSE);
    clutter_event_free(event);
  };
  ClutterEvent *click = clutter_event_new(CLUTTER_BUTTON_RELEASE);
  clutter_event_set_button(click, 1);
  // Together with button 1 this makes the release the end of a double click.
  click->button.click_count = 2;
  send(click);
  ASSERT_TRUE(run_until([&] { return frame->is_fullscreen(); }, 10)) << "no full screen";
  EXPECT_TRUE(run_until([&] { return !frame->chrome().caption_widget().get_visible(); }));

  ClutterEvent *escape = clutter_event_new(CLUTTER_KEY_PRESS);
  clutter_event_set_key_symbol(escape, CLUTTER_KEY_Escape);
  send(escape);
  ASSERT_TRUE(run_until([&] { return !frame->is_fullscreen(); }, 10)) << "Escape did not leave";
  EXPECT_TRUE(run_until([&] { return frame->chrome().caption_widget().get_visible(); }));
  // The margin around the picture must return along with the caption.
  EXPECT_EQ(frame->client_box().get_margin_start(), Zunaui::FrameChrome::kBorder);
}

// Last: the window factory's end is for the whole process.
TEST_F(FrameTest, ZZAfterTheFactoryGoesNoMoreRenderersAreMade)
{
  ASSERT_TRUE(frame->create());
  std::unique_ptr<Kez::RendererFactory> renderers(frame->get_renderer_factory());
  ASSERT_TRUE(renderers);
  // Unwraps the C++ object to the GObject beneath it. The cast itself checks nothing, so the type
  // test below has to come before any use.
  auto *ours =
      reinterpret_cast<ZunaVideoRendererFactory *>(Kez::detail::Access::handle(renderers.get()));
  ASSERT_TRUE(ZUNA_IS_VIDEO_RENDERER_FACTORY(ours));
  EXPECT_FALSE(zuna_video_renderer_factory_is_shut_down(ours));
  // The renderer factory was fetched beforehand and is still held, so this shows that the shutdown
  // reaches existing ones. GoogleTest by default runs a suite's tests in the order they are
  // written, so position, not the ZZ name, makes this the last.
  factory().destroy();
  EXPECT_TRUE(zuna_video_renderer_factory_is_shut_down(ours));
}
} // namespace
