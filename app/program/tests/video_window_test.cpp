// The conference video window inside the main window, with calls on the simulated back end: the
// renderer factory the framework gets is the window's, a call handed over shows the window and
// starts the monitors, and its end stops them and, once the stage is idle, hides the window;
// the window's ringback goes to the ringing provider.
#include "app_frame.h"
#include "fakes.h"
#include "gui_events.h"
#include "kez_test_time.h"

#include "Conference.h"
#include "Contact.h"
#include "Persona.h"
#include "RendererFactory.h"
#include "StubFactory.h"
#include "cxxkezenums.h"

#include <glib-object.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace Rux;
using namespace Rux::GUI::Testing;

namespace
{
class FrameworkEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { Kez::Persona::startup(); }
  void TearDown() override { Kez::Persona::cleanup(); }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

// Waits for a condition; the bound stretches with the machine's load.
bool run_until(const std::function<bool()> &done, int seconds = 5)
{
  const auto end =
      std::chrono::steady_clock::now() + kez_test::scaled(std::chrono::seconds(seconds));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The main thread's dispatcher, drained on the main context through the main window.
struct Dispatcher : Kez::DispatcherBase {
  AppFrame *frame = nullptr;
  void notify_pending_events() override
  {
    if (frame)
      frame->wake_dispatcher();
  }
};

struct Ringing : Zunaui::IRingingProvider {
  int starts = 0, stops = 0;
  void start_ringing() override { ++starts; }
  void stop_ringing() override { ++stops; }
};

struct SelfView : ISelfViewControl {
  bool shown = false;
  bool is_self_view_shown() override { return shown; }
  void start_self_view() override { shown = true; }
  void stop_self_view() override { shown = false; }
};

class App : public Settings::IApplicationRead, public Settings::IApplicationWrite
{
public:
  Settings::WindowRect video{};
  int video_writes = 0;
  bool show_self_view_on_startup() override { return false; }
  Settings::WindowRect get_application_window_rect() override { return {}; }
  Settings::WindowRect get_video_window_rect() override { return video; }
  void set_show_self_view_on_startup(bool) override {}
  void set_application_window_rect(const Settings::WindowRect &) override {}
  void set_video_window_rect(const Settings::WindowRect &r) override
  {
    video = r;
    ++video_writes;
  }
};

class VideoWindow : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }
  void SetUp() override
  {
    persona.start(nullptr);
    // The first start loads the media registry: slow on a loaded machine.
    ASSERT_TRUE(run_until([&] { return persona.get_state() == Kez::PersonaState::Started; }, 30));
    make_frame();
  }
  // A new main window over the same stores, as at the program's next start.
  void make_frame()
  {
    frame.reset();
    AppFrame::Stores stores{&all, &login_settings, &login_settings, &app, &app, &notes, &notes};
    AppFrame::Controllers c;
    c.login = &login;
    c.dispatcher = &dispatcher;
    c.ringing = &ringing;
    c.self_view = &self_view;
    frame = std::make_unique<AppFrame>(stores, std::move(c));
    dispatcher.frame = frame.get();
    frame->notifications.set_tray(&tray);
    ASSERT_TRUE(frame->create());
    ASSERT_TRUE(frame->video_frame()) << "no conference video window";
  }
  void TearDown() override
  {
    frame.reset();
    dispatcher.frame = nullptr;
    persona.sign_out();
    run_until([&] { return persona.get_state() == Kez::PersonaState::Stopped; });
    persona.close();
  }
  std::unique_ptr<Kez::Conference> call(const char *uri)
  {
    Kez::Contact far(uri);
    return std::unique_ptr<Kez::Conference>(persona.create_conference(&far));
  }

  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
  Dispatcher dispatcher;
  Ringing ringing;
  SelfView self_view;
  Fakes::CallLog log;
  Fakes::FakeAllSettings all{log};
  Fakes::FakeLoginSettings login_settings{log};
  Fakes::FakeNotificationsSettings notes{log};
  Fakes::FakeLoginControl login{log};
  Fakes::FakeTrayIconUI tray{log};
  App app;
  std::unique_ptr<AppFrame> frame;
};

TEST_F(VideoWindow, TheFrameworkGetsTheWindowsRendererFactory)
{
  std::unique_ptr<Kez::RendererFactory> factory(frame->create_renderer_factory());
  ASSERT_TRUE(factory);
  auto *object =
      static_cast<GObject *>(static_cast<void *>(Kez::detail::Access::handle(factory.get())));
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(object), "ZunaVideoRendererFactory");
}

TEST_F(VideoWindow, ACallShowsTheWindowAndItsEndHidesIt)
{
  Zunaui::Frame &window = *frame->video_frame();
  EXPECT_FALSE(window.get_visible());
  auto conference = call("sip:bob@sim.zuna.test");
  ASSERT_TRUE(conference);
  EXPECT_TRUE(frame->dispatch_conference(conference.get()));
  EXPECT_TRUE(window.get_visible());
  EXPECT_TRUE(frame->cpu_monitor.running());
  EXPECT_TRUE(frame->full_screen_monitor.running());

  conference->stop();
  // The end reaches the main window (monitors stop); the stage goes idle after its poster.
  ASSERT_TRUE(run_until([&] { return !frame->cpu_monitor.running(); }, 10));
  EXPECT_FALSE(frame->full_screen_monitor.running());
  ASSERT_TRUE(run_until([&] { return !window.get_visible(); }, 15)) << "still shown";

  // The window is kept: the next call shows it again.
  auto next = call("sip:carol@sim.zuna.test");
  EXPECT_TRUE(frame->dispatch_conference(next.get()));
  EXPECT_TRUE(window.get_visible());
}

TEST_F(VideoWindow, ClosingTheWindowEndsTheCallAndHidesTheSelfView)
{
  Zunaui::Frame &window = *frame->video_frame();
  auto conference = call("sip:bob@sim.zuna.test");
  frame->show_self_view();
  ASSERT_TRUE(self_view.shown);
  ASSERT_TRUE(frame->dispatch_conference(conference.get()));
  window.close();
  ASSERT_TRUE(run_until([&] { return !window.get_visible(); }));
  EXPECT_FALSE(self_view.shown);
  ASSERT_TRUE(run_until([&] { return !frame->cpu_monitor.running(); }, 10));
  frame->toggle_self_view();
  EXPECT_TRUE(self_view.shown);
}

// The header's self-view button: the hidden window shows with the self view started; asked
// again while shown, the self view the user stopped stays stopped.
TEST_F(VideoWindow, TheSelfViewRequestShowsTheWindowWithTheSelfView)
{
  Zunaui::Frame &window = *frame->video_frame();
  frame->post_message(AppFrame::kShowVideoWindow, 0);
  ASSERT_TRUE(run_until([&] { return window.get_visible(); }));
  EXPECT_TRUE(self_view.shown);
  frame->toggle_self_view();
  frame->post_message(AppFrame::kShowVideoWindow, 0);
  pump();
  EXPECT_TRUE(window.get_visible());
  EXPECT_FALSE(self_view.shown);
}
// Signing out ends the session's calls: the call window closes as the user's close would, and
// only then is the sign-out asked for.
TEST_F(VideoWindow, SignOutClosesTheCallWindow)
{
  Zunaui::Frame &window = *frame->video_frame();
  auto conference = call("sip:bob@sim.zuna.test");
  frame->show_self_view();
  ASSERT_TRUE(frame->dispatch_conference(conference.get()));
  ASSERT_TRUE(window.get_visible());
  login.state = LOGGED_IN;
  frame->post_command(AppFrame::kSignOut);
  ASSERT_TRUE(run_until([&] { return !window.get_visible(); }));
  EXPECT_FALSE(self_view.shown);
  const auto names = log.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "ILoginControl.sign_out"), names.end());
  ASSERT_TRUE(run_until([&] { return !frame->cpu_monitor.running(); }, 10)) << "call not ended";
}

// Exit closes the incoming call's pop-up and stops its ringing before the program ends.
TEST_F(VideoWindow, ExitClosesTheIncomingAlert)
{
  auto conference = call("sip:bob@sim.zuna.test");
  frame->notifications.show_incoming_alert(conference.get());
  ASSERT_EQ(frame->notifications.alerts().size(), 1u);
  Gtk::Window *alert = frame->notifications.alerts().front()->get_window();
  ASSERT_TRUE(run_until([&] { return alert->get_visible(); }));
  ASSERT_EQ(frame->notifications.pending_incoming(), 1);

  frame->request_exit(); // signed out: quits at once
  ASSERT_TRUE(run_until([&] { return frame->notifications.alerts().empty(); }));
  EXPECT_EQ(frame->notifications.pending_incoming(), 0);
  pump();
  for (Gtk::Window *w : Gtk::Window::list_toplevels())
    EXPECT_FALSE(w->get_visible() && w->get_title() == "Incoming call from:")
        << "the pop-up still shows";
}
// The call window keeps its place: titled "Video", moved during a call, closed and shown again
// for the next call it is where it was, and so it is in the next program's main window.
TEST_F(VideoWindow, TheCallWindowKeepsItsPlace)
{
  Zunaui::Frame *window = frame->video_frame();
  EXPECT_EQ(window->get_title(), "Video");
  auto conference = call("sip:bob@sim.zuna.test");
  ASSERT_TRUE(frame->dispatch_conference(conference.get()));
  int w = 0, h = 0;
  window->get_size(w, h);
  window->move(210, 130);
  auto at = [](Zunaui::Frame *f, int x, int y) {
    int fx = -1, fy = -1;
    f->get_position(fx, fy);
    return fx == x && fy == y;
  };
  ASSERT_TRUE(run_until([&] {
    const auto p = window->placement();
    return p && p->left == 210 && p->top == 130;
  })) << "the move was not seen";

  window->close();
  ASSERT_TRUE(run_until([&] { return !window->get_visible(); }));
  EXPECT_EQ(app.video.left, 210);
  EXPECT_EQ(app.video.top, 130);
  EXPECT_EQ(app.video.right - app.video.left, w);
  EXPECT_EQ(app.video.bottom - app.video.top, h);

  auto next = call("sip:carol@sim.zuna.test");
  ASSERT_TRUE(frame->dispatch_conference(next.get()));
  EXPECT_TRUE(run_until([&] { return at(window, 210, 130); })) << "the next call moved it";
  next->stop();
  conference->stop();
  pump();

  make_frame();
  window = frame->video_frame();
  auto third = call("sip:dave@sim.zuna.test");
  ASSERT_TRUE(frame->dispatch_conference(third.get()));
  EXPECT_TRUE(run_until([&] { return at(window, 210, 130); })) << "not where it was";
  int w2 = 0, h2 = 0;
  window->get_size(w2, h2);
  EXPECT_EQ(w2, w);
  EXPECT_EQ(h2, h);
}
} // namespace
