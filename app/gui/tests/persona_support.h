// The framework started once for a test program, and a wait for a persona's state.
#pragma once

#include "cxxkez.h"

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
