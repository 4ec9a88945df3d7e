// The conference video window inside the main window, with calls on the simulated back end: the
// renderer factory the framework gets is the window's, a call handed over shows the window and
// starts the monitors, and its end stops them and, once the stage is idle, hides the window;
// the window's ringback goes to the ringing provider.
#include "stub_call_fixture.h"

#include "Conference.h"
#include "Contact.h"
#include "RendererFactory.h"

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
struct SelfView : ISelfViewControl {
  bool shown = false;
  bool is_self_view_shown() override { return shown; }
  void start_self_view() override { shown = true; }
  void stop_self_view() override { shown = false; }
};

class VideoWindow : public FrameOnStubTest
{
protected:
  VideoWindow() { self_view_control = &self_view; }
  std::unique_ptr<Kez::Conference> call(const char *uri)
  {
    Kez::Contact far(uri);
    return std::unique_ptr<Kez::Conference>(persona.create_conference(&far));
  }

  SelfView self_view;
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

// The exit's sign-out asks the call window to end its call and the main window goes as soon as
// the sign-out is reported, which may be before the call's end reached the window: the end
// still reaches it while it is torn down, and the teardown does not wait out its bound (2 s).
TEST_F(VideoWindow, TheMainWindowGoesAtOnceRightAfterItsCallWasEnded)
{
  auto conference = call("sip:bob@sim.zuna.test");
  ASSERT_TRUE(frame->dispatch_conference(conference.get()));
  ASSERT_TRUE(run_until([&] { return frame->video_frame()->get_visible(); }));
  frame->video_frame()->close_window();
  const auto from = std::chrono::steady_clock::now();
  frame.reset();
  dispatcher.frame = nullptr;
  const auto took = std::chrono::steady_clock::now() - from;
  EXPECT_LT(took, std::chrono::milliseconds(1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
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
