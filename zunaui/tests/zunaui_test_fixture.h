// What the widget tests share: the UI started once per process, a fresh stage and a resource
// manager with the built-in pictures for every test, and helpers to find, place and poke actors.
// A critical or warning the test did not announce (g_test_expect_message) fails it, teardown
// included.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zunaui-actor.h"
#include "zunaui-resource-manager.h"
#include "zunaui.h"

class ZunauiFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Adds `actor` to the stage and applies the manager's resources to it.
  ClutterActor *add(ClutterActor *actor);

  // The direct child of `parent` with that Clutter name (a test failure when there is none).
  static ClutterActor *named(ClutterActor *parent, const std::string &name);
  static ClutterActorBox box_of(ClutterActor *actor);
  // Fixes the actor's position and size and allocates it that box.
  static void allocate(ClutterActor *actor, gfloat x, gfloat y, gfloat w, gfloat h);

  // A pointer event from `source` delivered to `target` as Clutter's bubble phase would;
  // `button` is set on presses and releases. Returns whether a handler took it.
  gboolean send(ClutterActor *target, ClutterEventType type, ClutterActor *source,
                guint button = 1, gfloat x = 0, gfloat y = 0,
                ClutterInputDevice *device = nullptr);
  // The same event offered to the stage's capture phase first (where drags are carried), then
  // to `source` itself.
  gboolean send_through_stage(ClutterEventType type, ClutterActor *source, gfloat x, gfloat y,
                              guint button = 1);

  // Runs the main loop for `ms` milliseconds.
  static void spin(guint ms);

  ClutterActor *stage = nullptr;
  ZunauiResourceManager *manager = nullptr;

 private:
  GLogFunc previous_log_handler_ = nullptr;
};
