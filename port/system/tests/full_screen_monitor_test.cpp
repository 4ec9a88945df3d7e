// The full-screen rules against a fake desktop: which active windows count as covering a
// monitor, which are never offered, and that a window is offered once until another one was.
#include "full_screen_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Rux::FullScreenMonitor;
using Rect = FullScreenMonitor::Rect;
using Window = FullScreenMonitor::Window;

namespace
{
struct Desktop : FullScreenMonitor::WindowSource {
  bool x11 = true, saver = false, has_active = true;
  Window active;
  std::vector<Rect> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  bool available() override { return x11; }
  bool screensaver_running() override { return saver; }
  bool active_window(Window &w) override
  {
    w = active;
    return has_active;
  }
  std::vector<Rect> monitors() override { return screens; }
};

struct Recorder : Rux::IFullScreenListener {
  std::vector<unsigned long> windows;
  void on_full_screen_window(unsigned long window) override { windows.push_back(window); }
};

Window app(unsigned long id, Rect frame)
{
  Window w;
  w.id = id;
  w.title = "Slides";
  w.visible = true;
  w.frame = frame;
  return w;
}

const Rect kFirst{0, 0, 1920, 1080}, kSecond{1920, 0, 1280, 1024};

struct Fixture {
  Desktop *desktop = new Desktop;
  FullScreenMonitor monitor{std::unique_ptr<FullScreenMonitor::WindowSource>(desktop)};
  Recorder heard;
  Fixture()
  {
    monitor.set_listener(&heard);
    monitor.set_active(true);
  }
  ~Fixture() { monitor.set_active(false); }
  // The reports of one tick with w active.
  std::vector<unsigned long> show(const Window &w)
  {
    desktop->active = w;
    heard.windows.clear();
    monitor.tick();
    return heard.windows;
  }
};

using Ids = std::vector<unsigned long>;

TEST(FullScreenRules, WhatCoversAMonitor)
{
  struct {
    const char *name;
    Window window;
    bool offered;
  } cases[] = {
      {"borderless, exactly the first monitor", app(11, kFirst), true},
      {"exactly the second monitor", app(12, kSecond), true},
      {"maximised under a panel", app(13, {0, 0, 1920, 1040}), false},
      {"one pixel off", app(14, {1, 0, 1920, 1080}), false},
      {"spanning both monitors", app(15, {0, 0, 3200, 1080}), false},
      {"a small window", app(16, {100, 100, 640, 480}), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.show(c.window), c.offered ? Ids{c.window.id} : Ids{});
  }
}

TEST(FullScreenRules, NeverOffered)
{
  auto with = [](auto change) {
    Window w = app(21, kFirst);
    change(w);
    return w;
  };
  struct {
    const char *name;
    Window window;
  } cases[] = {
      {"the program's own window", with([](Window &w) { w.own = true; })},
      {"the desktop", with([](Window &w) { w.desktop = true; })},
      {"a dialog", with([](Window &w) { w.dialog = true; })},
      {"a window transient for another", with([](Window &w) { w.has_owner = true; })},
      {"not visible", with([](Window &w) { w.visible = false; })},
      {"without a title", with([](Window &w) { w.title.clear(); })},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.show(c.window), Ids{});
  }
}

TEST(FullScreenRules, NothingWhileTheScreensaverRunsWithoutActiveWindowOrX11)
{
  {
    Fixture f;
    f.desktop->saver = true;
    EXPECT_EQ(f.show(app(31, kFirst)), Ids{});
    f.desktop->saver = false;
    EXPECT_EQ(f.show(app(31, kFirst)), Ids{31});
  }
  {
    Fixture f;
    f.desktop->has_active = false;
    EXPECT_EQ(f.show(app(32, kFirst)), Ids{});
  }
  {
    Fixture f; // Wayland: other programs' windows cannot be seen
    f.desktop->x11 = false;
    EXPECT_EQ(f.show(app(33, kFirst)), Ids{});
  }
}

TEST(FullScreenRules, OfferedOnceUntilAnotherWindowWasReported)
{
  Fixture f;
  const Window slides = app(41, kFirst), video = app(42, kSecond),
               editor = app(43, {0, 0, 800, 600});
  EXPECT_EQ(f.show(slides), Ids{41});
  EXPECT_EQ(f.show(slides), Ids{});
  // Another window that is not full screen does not make the first one new again.
  EXPECT_EQ(f.show(editor), Ids{});
  EXPECT_EQ(f.show(slides), Ids{});
  // Another full-screen window is reported, after which the first one is offered again.
  EXPECT_EQ(f.show(video), Ids{42});
  EXPECT_EQ(f.show(video), Ids{});
  EXPECT_EQ(f.show(slides), Ids{41});
}

// Mirrored monitors share one rectangle: one report.
TEST(FullScreenRules, MirroredMonitorsReportOnce)
{
  Fixture f;
  f.desktop->screens = {kFirst, kFirst};
  EXPECT_EQ(f.show(app(61, kFirst)), Ids{61});
}

// Counted: overlapping calls share the monitor; the last stop ends it and forgets.
TEST(FullScreenMonitorLife, StartsOnTheFirstAndStopsOnTheLast)
{
  Fixture f;
  EXPECT_TRUE(f.monitor.running());
  f.monitor.set_active(true);
  EXPECT_EQ(f.show(app(71, kFirst)), Ids{71});
  f.monitor.set_active(false);
  EXPECT_TRUE(f.monitor.running());
  EXPECT_EQ(f.show(app(71, kFirst)), Ids{});
  f.monitor.set_active(false);
  EXPECT_FALSE(f.monitor.running());
  f.monitor.set_active(true);
  EXPECT_EQ(f.show(app(71, kFirst)), Ids{71}) << "a new period offers the window again";
}
} // namespace
