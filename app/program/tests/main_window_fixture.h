// The program's main window on the simulated back end under openbox (one for the whole suite),
// for tests that look at the window as a user's desktop shows it.
#pragma once

#include "app_frame.h"
#include "fakes.h"
#include "gui_events.h"
#include "kez_openbox.h"
#include "kez_test_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace Rux::GUI::Testing
{
inline int wait_ms(std::chrono::milliseconds bound)
{
  return int(kez_test::scaled(bound).count());
}

class MainWindowTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    init_gtk();
    wm_up_ = wm_.start(wait_ms(std::chrono::seconds(10)));
  }

  static void TearDownTestSuite() { wm_.stop(); }

  void TearDown() override
  {
    frame.reset();
    pump();
  }

  // The main window, made but not yet shown.
  void make_frame()
  {
    ASSERT_TRUE(wm_up_) << "openbox did not come up";
    AppFrame::Stores stores{&all,    &login_settings, &login_settings, nullptr,
                            nullptr, &notes,          &notes};
    AppFrame::Controllers c;
    c.login = &login;
    frame = std::make_unique<AppFrame>(stores, std::move(c));
  }

  // Shows the window made by make_frame() at (50, 60) with the size asked for, until mapped.
  void show_frame(int width, int height)
  {
    ASSERT_TRUE(frame->create());
    frame->move(50, 60);
    frame->resize(width, height);
    frame->show();
    frame->present();
    ASSERT_TRUE(pump_until([&] { return frame->get_mapped(); }, wait_ms(std::chrono::seconds(5))));
  }

  static inline kez_test::Openbox wm_;
  static inline bool wm_up_ = false;
  Fakes::CallLog log;
  Fakes::FakeAllSettings all{log};
  Fakes::FakeLoginSettings login_settings{log};
  Fakes::FakeNotificationsSettings notes{log};
  Fakes::FakeLoginControl login{log};
  std::unique_ptr<AppFrame> frame;
};
} // namespace Rux::GUI::Testing
