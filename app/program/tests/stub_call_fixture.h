// The main window with its conference video window over the simulated back end, for tests that
// take calls through the real frame and stage.
#pragma once

#include "app_frame.h"
#include "fakes.h"
#include "gui_events.h"
#include "kez_test_time.h"
#include "persona_support.h"

#include "Persona.h"
#include "StubFactory.h"
#include "cxxkezenums.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace Rux::GUI::Testing
{
inline const auto *framework_environment =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

// Waits for a condition, pumping the main loop; the bound stretches with the machine's load.
inline bool run_until(const std::function<bool()> &done, double seconds = 5)
{
  const auto end = std::chrono::steady_clock::now() +
                   kez_test::scaled(std::chrono::milliseconds(int(seconds * 1000)));
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The main thread's dispatcher, drained on the main context through the main window.
struct StubDispatcher : Kez::DispatcherBase {
  AppFrame *frame = nullptr;
  void notify_pending_events() override
  {
    if (frame)
      frame->wake_dispatcher();
  }
};

struct CountingRinging : Zunaui::IRingingProvider {
  int starts = 0, stops = 0;
  void start_ringing() override { ++starts; }
  void stop_ringing() override { ++stops; }
};

// The application's stored window places, the video window's kept as written.
class StoredWindows : public Settings::IApplicationRead, public Settings::IApplicationWrite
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

// A started persona on the simulated back end and the main window made over fake stores; a
// test sets self_view_control before SetUp runs.
class FrameOnStubTest : public ::testing::Test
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
    c.self_view = self_view_control;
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

  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
  StubDispatcher dispatcher;
  CountingRinging ringing;
  ISelfViewControl *self_view_control = nullptr;
  Fakes::CallLog log;
  Fakes::FakeAllSettings all{log};
  Fakes::FakeLoginSettings login_settings{log};
  Fakes::FakeNotificationsSettings notes{log};
  Fakes::FakeLoginControl login{log};
  Fakes::FakeTrayIconUI tray{log};
  StoredWindows app;
  std::unique_ptr<AppFrame> frame;
};

} // namespace Rux::GUI::Testing
