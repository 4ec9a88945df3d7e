// The framework started once for a test program, and a wait for a persona's state.
#pragma once

#include "cxxkez.h"
#include "gui_events.h"
#include "kez_openbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Rux::GUI::Testing
{
class FrameworkEnvironment : public ::testing::Environment
{
public:
  void SetUp() override { Kez::Persona::startup(); }
  void TearDown() override { Kez::Persona::cleanup(); }
};

// The framework, GTK, and openbox on the test's own X server: windows shown as on a user's
// desktop.
class DesktopEnvironment : public FrameworkEnvironment
{
public:
  void SetUp() override
  {
    FrameworkEnvironment::SetUp();
    init_gtk();
    ASSERT_TRUE(wm_.start(10000)) << "openbox did not take the screen";
  }
  void TearDown() override
  {
    wm_.stop();
    FrameworkEnvironment::TearDown();
  }

private:
  kez_test::Openbox wm_;
};

// Up to ten seconds.
inline bool wait_for_state(Kez::Persona &persona, Kez::PersonaState wanted)
{
  for (int i = 0; i < 1000; ++i) {
    if (persona.get_state() == wanted)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
} // namespace Rux::GUI::Testing
