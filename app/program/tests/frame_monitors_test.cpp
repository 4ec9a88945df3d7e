// The presentation offer and the monitors in the main window, with calls on the simulated
// back end: sharing starts the call's presentation of the window and closes the offer; the
// monitors run only while the video window shows a call, counted; their reports act only
// during a call, and the window a call already presents is not offered again.
#include "app_frame.h"
#include "fakes.h"
#include "persona_support.h"
#include "fullscreen_duo_controller.h"
#include "gui_events.h"

#include "Conference.h"
#include "Contact.h"
#include "Persona.h"
#include "StubFactory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Rux;
using namespace Rux::GUI::Testing;

namespace
{
const auto *environment = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

int count(const Fakes::CallLog &log, const std::string &name)
{
  int n = 0;
  for (const auto &c : log.calls())
    n += c.name == name;
  return n;
}

struct FakeOfferUI : IFullScreenMonitorUI {
  int hides = 0;
  void hide_duo_alert() override { ++hides; }
  void show_duo_alert(const Kez::Conference *, ForeignWindow) override {}
};

// A persona on the simulated back end, for calls that exist without any server.
class Calls : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }
  void SetUp() override
  {
    persona.start(nullptr);
    ASSERT_TRUE(wait_for_state(persona, Kez::PersonaState::Started));
  }
  void TearDown() override
  {
    pump();
    persona.sign_out();
    wait_for_state(persona, Kez::PersonaState::Stopped);
    persona.close();
  }
  std::unique_ptr<Kez::Conference> call(const char *uri)
  {
    Kez::Contact far(uri);
    return std::unique_ptr<Kez::Conference>(persona.create_conference(&far));
  }

  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
};

TEST_F(Calls, SharingStartsThePresentationOfTheWindowAndClosesTheOffer)
{
  FakeOfferUI ui;
  FullscreenDuoController duo;
  duo.set_ui(&ui);
  auto conference = call("sip:bob@sim.zuna.test");
  ASSERT_TRUE(conference);
  EXPECT_EQ(conference->get_presentation_window_id(), 0u);

  duo.start_presentation(new Kez::Conference(*conference), 4242); // the controller deletes the copy
  EXPECT_EQ(conference->get_presentation_window_id(), 4242u);
  EXPECT_EQ(ui.hides, 1);

  duo.decline_presentation(conference.get());
  duo.cancel_closed(conference.get());
  duo.decline_presentation(nullptr); // the offer's pop-up after Share has no call left to give
  EXPECT_EQ(ui.hides, 4);
  EXPECT_EQ(conference->get_presentation_window_id(), 4242u) << "declining changes nothing";

  // No call: the offer still closes. A window id the framework cannot hold starts nothing.
  duo.start_presentation(nullptr, 99);
  duo.start_presentation(new Kez::Conference(*conference), 0x1'0000'0001UL);
  EXPECT_EQ(ui.hides, 6);
  EXPECT_EQ(conference->get_presentation_window_id(), 4242u);
}

class FrameMonitors : public Calls
{
protected:
  void SetUp() override
  {
    Calls::SetUp();
    AppFrame::Stores stores{&all, &login_settings, &login_settings, &app, &app, &notes, &notes};
    AppFrame::Controllers c;
    c.login = &login;
    c.duo = &duo;
    c.show_conference = [this](Kez::Conference *) { return video_window_takes_it; };
    c.first_conference = [this]() -> Kez::Conference * {
      return current ? new Kez::Conference(*current) : nullptr;
    };
    frame = std::make_unique<AppFrame>(stores, std::move(c));
    duo.set_ui(&frame->notifications);
    frame->notifications.set_tray(&tray);
    ASSERT_TRUE(frame->create());
  }
  void TearDown() override
  {
    frame.reset();
    current.reset();
    Calls::TearDown();
  }
  size_t offers()
  {
    pump();
    return frame->notifications.alerts().size();
  }

  class App : public Settings::IApplicationRead, public Settings::IApplicationWrite
  {
  public:
    bool show_self_view_on_startup() override { return false; }
    Settings::WindowRect get_application_window_rect() override { return {}; }
    Settings::WindowRect get_video_window_rect() override { return {}; }
    void set_show_self_view_on_startup(bool) override {}
    void set_application_window_rect(const Settings::WindowRect &) override {}
    void set_video_window_rect(const Settings::WindowRect &) override {}
  };

  Fakes::CallLog log;
  Fakes::FakeAllSettings all{log};
  Fakes::FakeLoginSettings login_settings{log};
  Fakes::FakeNotificationsSettings notes{log};
  Fakes::FakeLoginControl login{log};
  Fakes::FakeTrayIconUI tray{log};
  App app;
  FullscreenDuoController duo;
  bool video_window_takes_it = true;
  std::unique_ptr<Kez::Conference> current;
  std::unique_ptr<AppFrame> frame;
};

TEST_F(FrameMonitors, RunOnlyWhileTheVideoWindowShowsACall)
{
  auto first = call("sip:bob@sim.zuna.test"), second = call("sip:carol@sim.zuna.test");
  EXPECT_FALSE(frame->cpu_monitor.running());
  EXPECT_FALSE(frame->full_screen_monitor.running());

  // A call the video window refuses never ends there: nothing may be left running for it.
  video_window_takes_it = false;
  EXPECT_FALSE(frame->dispatch_conference(first.get()));
  EXPECT_FALSE(frame->cpu_monitor.running());
  EXPECT_FALSE(frame->full_screen_monitor.running());

  video_window_takes_it = true;
  EXPECT_TRUE(frame->dispatch_conference(first.get()));
  EXPECT_TRUE(frame->dispatch_conference(second.get()));
  EXPECT_TRUE(frame->cpu_monitor.running());
  EXPECT_TRUE(frame->full_screen_monitor.running());
  frame->on_conference_ended(true);
  EXPECT_TRUE(frame->cpu_monitor.running()) << "the other call is still shown";
  EXPECT_TRUE(frame->full_screen_monitor.running());
  frame->on_conference_ended(true);
  EXPECT_FALSE(frame->cpu_monitor.running());
  EXPECT_FALSE(frame->full_screen_monitor.running());
  frame->on_conference_ended(true); // unmatched: harmless
  EXPECT_FALSE(frame->cpu_monitor.running());
}

TEST_F(FrameMonitors, AFullScreenWindowIsOfferedDuringACallUnlessItIsPresented)
{
  frame->on_full_screen_window(501);
  EXPECT_EQ(offers(), 0u) << "offered without a call";

  current = call("sip:bob@sim.zuna.test");
  frame->on_full_screen_window(501);
  EXPECT_EQ(offers(), 1u);
  frame->on_full_screen_window(502);
  EXPECT_EQ(offers(), 1u) << "a second offer while one is open";

  // Shared: the offer closes, and the presented window is not offered again.
  duo.start_presentation(new Kez::Conference(*current), 501);
  EXPECT_EQ(current->get_presentation_window_id(), 501u);
  EXPECT_EQ(offers(), 0u);
  frame->on_full_screen_window(501);
  EXPECT_EQ(offers(), 0u);
  frame->on_full_screen_window(502);
  EXPECT_EQ(offers(), 1u);

  // The call's end closes an open offer.
  frame->on_conference_ended(true);
  EXPECT_EQ(offers(), 0u);
}

TEST_F(FrameMonitors, CpuWarningsShowTheirNoticesOnlyDuringACall)
{
  frame->on_process_cpu_warning();
  frame->on_system_cpu_warning();
  pump();
  EXPECT_EQ(count(log, "ITrayIconUI.show_balloon"), 0) << "a notice without a call";

  current = call("sip:bob@sim.zuna.test");
  // A call without media yet has no resolution to lower; the notice still shows.
  frame->on_process_cpu_warning();
  frame->on_system_cpu_warning();
  pump();
  EXPECT_EQ(count(log, "ITrayIconUI.show_balloon"), 2);
}
} // namespace
