// The main window against fake controllers: the exit flow by sign-in state, sign-in reports
// from other threads reaching the window on the main thread in order, the queued dialog
// requests, closing to the notification area, the saved position and the sleep report.
// ZUNA_CHECK_THREADS makes any window entry point run off the main thread abort the test.
#include "app_frame.h"
#include "fakes.h"
#include "gui_events.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Rux;
using namespace Rux::GUI::Testing;

namespace
{
class FakeApplicationSettings : public Settings::IApplicationRead,
                                public Settings::IApplicationWrite
{
public:
  bool self_view = false;
  Settings::WindowRect stored{}, written{};
  int writes = 0;
  bool show_self_view_on_startup() override { return self_view; }
  Settings::WindowRect get_application_window_rect() override { return stored; }
  Settings::WindowRect get_video_window_rect() override { return {}; }
  void set_show_self_view_on_startup(bool show) override { self_view = show; }
  void set_application_window_rect(const Settings::WindowRect &r) override
  {
    written = r;
    ++writes;
  }
  void set_video_window_rect(const Settings::WindowRect &) override {}
};

// A dialog that records how it was shown and when it went.
class RecordingDialog : public GUI::IModelessDialogUI
{
public:
  explicit RecordingDialog(std::vector<std::string> &log) : log_(log) {}
  void close() override { log_.push_back("close"); }
  Gtk::Window *get_window() override { return nullptr; }
  void set_layered(bool) override {}
  void show(Gtk::Window *owner, bool activate, bool second) override
  {
    log_.push_back(std::string("show ") + (owner ? "frame" : "none") + (activate ? " 1" : " 0") +
                   (second ? " 1" : " 0"));
  }

private:
  std::vector<std::string> &log_;
};

class AppFrameTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }

  void SetUp() override { make_frame(); }

  void make_frame()
  {
    AppFrame::Stores stores{&all, &login_settings, &login_settings, &app, &app, &notes, &notes};
    AppFrame::Controllers c;
    c.login = &login;
    c.sign_in_failure = [this](int reason, const std::string &phrase) {
      failures.push_back(std::to_string(reason) + " " + phrase);
    };
    c.signed_in_profile = [] {
      return AppFrame::Profile{"Alice Example", "sip:alice@example.com", "", 1};
    };
    frame = std::make_unique<AppFrame>(stores, std::move(c));
    frame->set_on_destroyed([this] { ++destroyed; });
    ASSERT_TRUE(frame->create());
    frame->show();
    ASSERT_TRUE(pump_until([&] { return frame->get_mapped(); }));
  }

  Fakes::CallLog log;
  Fakes::FakeAllSettings all{log};
  Fakes::FakeLoginSettings login_settings{log};
  Fakes::FakeNotificationsSettings notes{log};
  FakeApplicationSettings app;
  Fakes::FakeLoginControl login{log};
  std::vector<std::string> failures;
  int destroyed = 0;
  std::unique_ptr<AppFrame> frame;
};
} // namespace

TEST_F(AppFrameTest, ExitFollowsTheSignInState)
{
  struct Case {
    int state;
    const char *follow_up; // what the exit asks of the login controller, or null
    bool quits_at_once;
  };
  const Case cases[] = {
      {LOGGED_IN, "ILoginControl.sign_out", false},
      {MANUAL_LOGGING_IN, "ILoginControl.cancel", false},
      {AUTO_LOGGING_IN, "ILoginControl.cancel", false},
      {LOGGED_OUT, nullptr, true},
      {NO_STATE, nullptr, true},
      {WAIT, nullptr, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    make_frame();
    destroyed = 0;
    login.state = c.state;
    if (c.state == MANUAL_LOGGING_IN || c.state == AUTO_LOGGING_IN) {
      // A sign-in under way: the form's Cancel button is up.
      frame->on_sign_in_started();
      pump();
    }
    log.clear();
    frame->request_exit();
    pump();
    EXPECT_TRUE(frame->exit_requested());
    EXPECT_EQ(destroyed, c.quits_at_once ? 1 : 0);
    if (c.follow_up) {
      EXPECT_EQ(log.count(c.follow_up), 1u);
      // The controller reports the sign-out or the cancel; the clean-up then quits.
      if (c.state == LOGGED_IN)
        frame->on_signed_out();
      else
        frame->on_sign_in_cancelled();
      ASSERT_TRUE(pump_until([&] { return destroyed == 1; }));
    } else {
      EXPECT_EQ(log.count("ILoginControl.sign_out") + log.count("ILoginControl.cancel"), 0u);
    }
    EXPECT_TRUE(frame->destroyed());
  }
}

TEST_F(AppFrameTest, SignInReportsFromOtherThreadsReachTheWindowInOrder)
{
  std::thread worker([&] {
    frame->on_sign_in_started();
    frame->on_sign_in_progress("Connecting to example.com...");
    frame->on_sign_in_progress("Registering at example.com...");
  });
  worker.join();
  ASSERT_TRUE(pump_until([&] {
    return frame->login_layout.status_line.get_text() == "Registering at example.com...";
  }));
  EXPECT_TRUE(frame->login_layout.cancel_button.get_visible());
  EXPECT_FALSE(frame->login_layout.sign_in_button.get_visible());

  std::thread reporter([&] { frame->on_signed_in(); });
  reporter.join();
  ASSERT_TRUE(pump_until([&] { return frame->current_index() == LayoutManager::kSignedIn; }));
  pump();
  EXPECT_TRUE(frame->header.visible());
  EXPECT_EQ(frame->header.profile.address(), "alice@example.com");
  EXPECT_TRUE(frame->my_contacts.get_visible());

  std::thread ender([&] { frame->on_signed_out(); });
  ender.join();
  ASSERT_TRUE(pump_until([&] { return frame->current_index() == LayoutManager::kSignIn; }));
  pump();
  EXPECT_FALSE(frame->header.visible());
  EXPECT_FALSE(frame->my_contacts.get_visible());
  EXPECT_FALSE(frame->login_layout.status_line.get_visible());
}

TEST_F(AppFrameTest, FailedSignInShowsTheReasonAndWaitingDisablesTheForm)
{
  frame->on_sign_in_failed("Unable to connect to server");
  pump();
  EXPECT_EQ(frame->login_layout.title(), "Login failed");
  EXPECT_EQ(frame->login_layout.message(), "Unable to connect to server");
  EXPECT_TRUE(frame->login_layout.sign_in_button.get_visible());

  std::thread([&] { frame->on_sign_in_retry_wait("No network.\nCheck connectivity."); }).join();
  ASSERT_TRUE(pump_until([&] {
    return frame->login_layout.status_line.get_text() == "Waiting for next login attempt...";
  }));
  // Everything the report queued has run: the form still says that it waits.
  pump();
  EXPECT_EQ(frame->current_index(), LayoutManager::kSignIn);
  EXPECT_EQ(frame->login_layout.message(), "No network.\nCheck connectivity.");
  EXPECT_EQ(frame->login_layout.status_line.get_text(), "Waiting for next login attempt...");
  EXPECT_TRUE(frame->login_layout.status_line.get_visible());
  EXPECT_TRUE(frame->login_layout.cancel_button.get_visible());
  EXPECT_FALSE(frame->login_layout.sign_in_button.get_visible());
  EXPECT_FALSE(frame->login_layout.user_field.get_sensitive());
  EXPECT_EQ(destroyed, 0);
}

TEST_F(AppFrameTest, DialogRequestsRunOnTheMainThreadWithTheirFlags)
{
  std::vector<std::string> shown;
  RecordingDialog dialog(shown), alert(shown);
  std::thread([&] {
    frame->show_dialog_later(&dialog, true, false);
    frame->show_dialog_later(&dialog, false, true);
    frame->show_alert_later(&alert, true);
    frame->call_later(&dialog);
  }).join();
  ASSERT_TRUE(pump_until([&] { return shown.size() >= 4; }));
  // A dialog done with is closed, which deletes it in its own time.
  EXPECT_EQ(shown, (std::vector<std::string>{"show frame 1 0", "show frame 0 1", "show frame 1 0",
                                             "close"}));
}

TEST_F(AppFrameTest, ClosingHidesTheWindowAndRestoreBringsItBack)
{
  GdkEvent *e = gdk_event_new(GDK_DELETE);
  e->any.window = GDK_WINDOW(g_object_ref(frame->get_window()->gobj()));
  gtk_main_do_event(e);
  gdk_event_free(e);
  pump();
  // With no notification area on this display the window is iconified rather than hidden.
  EXPECT_TRUE(frame->hidden_in_tray());
  EXPECT_FALSE(frame->destroyed());

  std::thread([&] { frame->show_main_window(true); }).join();
  ASSERT_TRUE(pump_until([&] { return !frame->hidden_in_tray(); }));
  EXPECT_TRUE(frame->get_visible());
  EXPECT_FALSE(frame->get_skip_taskbar_hint());
}

TEST_F(AppFrameTest, SleepSignsOutOnlyWhileSignedIn)
{
  login.state = LOGGED_OUT;
  frame->on_prepare_for_sleep(true);
  login.state = LOGGED_IN;
  frame->on_prepare_for_sleep(false);
  EXPECT_TRUE(failures.empty());
  frame->on_prepare_for_sleep(true);
  EXPECT_EQ(failures, (std::vector<std::string>{"12 na"}));
}

TEST_F(AppFrameTest, QuitSavesTheWindowRectangle)
{
  frame->move(40, 30);
  frame->resize(420, 640);
  pump_until([&] {
    int w = 0, h = 0;
    frame->get_size(w, h);
    return w == 420;
  });
  login.state = LOGGED_OUT;
  frame->request_exit();
  ASSERT_TRUE(pump_until([&] { return destroyed == 1; }));
  EXPECT_EQ(app.writes, 1);
  EXPECT_EQ(app.written.right - app.written.left, 420);
}
