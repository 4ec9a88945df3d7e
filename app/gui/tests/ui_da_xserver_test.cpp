// The pop-up as the X server sees it: its shape and input regions, what a screen capture shows
// with and without a compositor, and real pointer and keyboard input through xdotool (XTEST).
#include "gui_events.h"
#include "layered_window.h"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char **environ;

using namespace Rux::GUI;
using namespace Rux::GUI::Testing;

namespace
{
struct Command
{
  unsigned id;
  int code;
  bool operator==(const Command &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Command &c)
{
  return os << "(" << c.id << ", " << c.code << ")";
}

class Part : public LayeredWinComponent
{
public:
  Part(unsigned i, float x, bool tab_stop = true, bool enter = false)
    : tab_stop_(tab_stop), enter_(enter)
  {
    id = i;
    bounds = RectF{x, 10, 20, 20};
  }
  void draw(const Cairo::RefPtr<Cairo::Context> &, const Pango::FontDescription &, uint64_t,
            float) override
  {
  }
  bool is_tab_stop() const override { return tab_stop_; }
  bool activates_on_enter() const override { return enter_; }

private:
  bool tab_stop_, enter_;
};

class Popup : public LayeredDialogImpl<Popup>
{
public:
  Popup() : LayeredDialogImpl(0xB2, 0xB2, 0xB2, 0xB2)
  {
    add_component(&one);
    add_component(&close_button);
    add_component(&two);
  }
  void draw_text(const Cairo::RefPtr<Cairo::Context> &, const Pango::FontDescription &,
                 const Rect &, double)
  {
  }
  void on_command(unsigned id, int code) { commands.push_back({id, code}); }

  Part one{10, 10, true, true};
  Part close_button{11, 40, false};
  Part two{12, 70};
  std::vector<Command> commands;
};

constexpr int kWidth = 200, kHeight = 80, kShadow = 4;

// Starts a program; the main loop keeps running while it works. Returns its exit status.
int run(std::vector<std::string> argv, int ms = 20000)
{
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return -1;
  int status = 0;
  bool done = false;
  pump_until([&] { return done = done || waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Display *xdisplay() { return gdk_x11_get_default_xdisplay(); }

Window xid(Gtk::Window &w) { return gdk_x11_window_get_xid(w.get_window()->gobj()); }

// The window's top-left corner on the screen, as the X server has it.
std::pair<int, int> screen_origin(Gtk::Window &w)
{
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(xdisplay(), xid(w), DefaultRootWindow(xdisplay()), 0, 0, &x, &y, &child);
  return {x, y};
}

// One pixel of the screen as it is shown (0xRRGGBB).
uint32_t screen_pixel(int x, int y)
{
  XImage *img = XGetImage(xdisplay(), DefaultRootWindow(xdisplay()), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img)
    return 0xFFFFFFFF;
  const uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

std::vector<XRectangle> shape_rects(Window w, int kind)
{
  int count = 0, ordering = 0;
  XRectangle *r = XShapeGetRectangles(xdisplay(), w, kind, &count, &ordering);
  std::vector<XRectangle> out(r, r + count);
  if (r)
    XFree(r);
  return out;
}

std::vector<std::tuple<int, int, int, int>> as_tuples(const std::vector<XRectangle> &rects)
{
  std::vector<std::tuple<int, int, int, int>> out;
  for (const auto &r : rects)
    out.emplace_back(r.x, r.y, r.width, r.height);
  return out;
}

bool channels_near(uint32_t a, uint32_t b, int tolerance = 3)
{
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance)
      return false;
  return true;
}

// Shows a pop-up and waits until the X server has mapped it and it has rendered once.
std::unique_ptr<Popup> show_popup(int left, int top)
{
  auto p = std::make_unique<Popup>();
  p->create(Rect{left, top, left + kWidth, top + kHeight}, "demo", true);
  const bool shown = pump_until(
      [&] {
        return p->get_mapped() && bool(p->surface) && p->get_allocated_width() == kWidth &&
               p->get_allocated_height() == kHeight;
      },
      20000);
  EXPECT_TRUE(shown) << "the pop-up was not mapped and rendered";
  XSync(xdisplay(), False);
  pump();
  return p;
}

class XServerTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { init_gtk(); }
};
}  // namespace

TEST_F(XServerTest, WithoutCompositorShapeAndInputCutOffTheShadow)
{
  ASSERT_FALSE(Gdk::Screen::get_default()->is_composited());
  auto p = show_popup(100, 100);
  ASSERT_FALSE(p->is_layered());
  const std::vector<std::tuple<int, int, int, int>> body{{0, 0, kWidth - kShadow, kHeight - kShadow}};
  EXPECT_EQ(as_tuples(shape_rects(xid(*p), ShapeBounding)), body);
  EXPECT_EQ(as_tuples(shape_rects(xid(*p), ShapeInput)), body);

  // On screen: opaque white body; the root shows where the margins were cut off.
  const auto [x, y] = screen_origin(*p);
  const uint32_t root = screen_pixel(x + kWidth + 20, y + 10);
  ASSERT_TRUE(pump_until([&] { return screen_pixel(x + 100, y + 40) == 0xFFFFFF; }, 20000))
      << std::hex << screen_pixel(x + 100, y + 40);
  for (auto [dx, dy] : {std::pair{0, 0}, {kWidth - kShadow - 1, kHeight - kShadow - 1}})
    EXPECT_EQ(screen_pixel(x + dx, y + dy), 0xFFFFFFu) << dx << "," << dy;
  for (auto [dx, dy] : {std::pair{kWidth - 1, 40}, {100, kHeight - 1}, {kWidth - 1, kHeight - 1}})
    EXPECT_EQ(screen_pixel(x + dx, y + dy), root) << dx << "," << dy;
}

// With xcompmgr the window is unshaped, and the screen shows the root through the transparent
// parts of the shadow margins while the translucent body is blended over it.
TEST_F(XServerTest, WithCompositorTheRootShowsThroughTheShadowMargin)
{
  pid_t pid = 0;
  char prog[] = "xcompmgr";
  char *args[] = {prog, nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "xcompmgr", nullptr, nullptr, args, environ), 0)
      << "xcompmgr is needed (scripts/setup.sh installs it)";
  auto screen = Gdk::Screen::get_default();
  const bool composited = pump_until([&] { return screen->is_composited(); }, 20000);
  if (composited) {
    auto p = show_popup(300, 300);
    EXPECT_TRUE(p->is_layered());
    const std::vector<std::tuple<int, int, int, int>> whole{{0, 0, kWidth, kHeight}};
    EXPECT_EQ(as_tuples(shape_rects(xid(*p), ShapeBounding)), whole);
    EXPECT_EQ(as_tuples(shape_rects(xid(*p), ShapeInput)), whole);

    const auto [x, y] = screen_origin(*p);
    // The body is 0xB2 premultiplied at alpha 0xB2: over the backdrop each channel becomes
    // 0xB2 + backdrop * (255 - 0xB2) / 255.
    const auto blended = [](uint32_t backdrop) {
      uint32_t body = 0;
      for (int shift = 0; shift < 24; shift += 8)
        body |= uint32_t(0xB2 + ((backdrop >> shift) & 0xFF) * (255 - 0xB2) / 255) << shift;
      return body;
    };
    // Cleared top-right block and the outermost shadow row and column: the root unchanged.
    const std::vector<std::pair<int, int>> margins{
        {kWidth - 1, 1}, {kWidth - 3, 2}, {100, kHeight - 1}, {kWidth - 1, 40}, {2, kHeight - 2}};
    // The compositor's own backdrop, away from the pop-up. A busy compositor may paint it after
    // the pop-up, so it is read again until the screen agrees with it.
    uint32_t root = 0, body = 0;
    const bool settled = pump_until(
        [&] {
          root = screen_pixel(x + kWidth + 20, y + 10);
          body = blended(root);
          if (!channels_near(screen_pixel(x + 100, y + 40), body) ||
              !channels_near(screen_pixel(x + 1, y + 1), body))
            return false;
          for (auto [dx, dy] : margins)
            if (screen_pixel(x + dx, y + dy) != root)
              return false;
          return true;
        },
        20000);
    EXPECT_TRUE(settled) << std::hex << screen_pixel(x + 100, y + 40) << " wanted " << body
                         << " over " << root;
    EXPECT_TRUE(channels_near(screen_pixel(x + 1, y + 1), body));
    for (auto [dx, dy] : margins)
      EXPECT_EQ(screen_pixel(x + dx, y + dy), root) << dx << "," << dy;
    p.reset();
    pump();
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(composited) << "xcompmgr did not take over the screen";
  // The next test must see an uncomposited screen again.
  pump_until([&] { return !screen->is_composited(); }, 20000);
}

class XInputTest : public XServerTest
{
protected:
  void SetUp() override
  {
    popup = show_popup(500, 500);
    std::tie(x, y) = screen_origin(*popup);
    // The pointer rests on the pop-up so that its keys reach it (no window manager: the focus
    // follows the pointer) and hovering is done before the commands are recorded.
    // (No --sync: it waits for a movement, and the pointer may rest there already.)
    ASSERT_EQ(xdotool({"mousemove", at(15, 15)}), 0);
    ASSERT_TRUE(pump_until([&] { return popup->hot_component() == &popup->one; }, 20000));
    pump();
    popup->commands.clear();
  }

  // Screen coordinates of a point in the pop-up, as two arguments.
  std::string at(int dx, int dy) { return std::to_string(x + dx) + " " + std::to_string(y + dy); }

  int xdotool(std::vector<std::string> words)
  {
    std::vector<std::string> argv{"xdotool"};
    for (auto &w : words) {
      // "X Y" pairs become two arguments.
      if (auto space = w.find(' '); space != std::string::npos) {
        argv.push_back(w.substr(0, space));
        argv.push_back(w.substr(space + 1));
      } else {
        argv.push_back(w);
      }
    }
    return run(argv);
  }

  bool commands_become(const std::vector<Command> &want)
  {
    // Let every queued event and idle call through, then compare.
    pump_until([&] { return popup->commands.size() >= want.size(); }, 20000);
    XSync(xdisplay(), False);
    pump();
    return popup->commands == want;
  }

  // The press, click and release reports alone. Without a window manager the X focus follows
  // the pointer, so leaving the pop-up also reports its component's focus going and coming.
  std::vector<Command> presses_and_clicks()
  {
    std::vector<Command> out;
    for (const Command &c : popup->commands)
      if (c.code != BN_SETFOCUS && c.code != BN_KILLFOCUS)
        out.push_back(c);
    return out;
  }

  void settle_on_unpushed()
  {
    pump_until([&] { return !popup->commands.empty() && popup->commands.back().code == BN_UNPUSHED; },
               20000);
    XSync(xdisplay(), False);
    pump();
  }

  std::unique_ptr<Popup> popup;
  int x = 0, y = 0;
};

TEST_F(XInputTest, ClickOnAComponent)
{
  ASSERT_EQ(xdotool({"click", "1"}), 0);
  EXPECT_TRUE(commands_become({{10, 2}, {10, 6}, {10, 0}, {10, 3}}))
      << ::testing::PrintToString(popup->commands);
}

TEST_F(XInputTest, PressLeaveReleaseClicksNothing)
{
  ASSERT_EQ(xdotool({"mousemove", "--sync", at(75, 15), "mousedown", "1", "mousemove", "--sync",
                     at(150, 200), "mouseup", "1"}),
            0);
  settle_on_unpushed();
  EXPECT_EQ(presses_and_clicks(), (std::vector<Command>{{12, 2}, {12, 3}}))
      << ::testing::PrintToString(popup->commands);
}

TEST_F(XInputTest, PressLeaveReturnReleaseClicksOnce)
{
  ASSERT_EQ(xdotool({"mousemove", "--sync", at(75, 15), "mousedown", "1", "mousemove", "--sync",
                     at(150, 200), "mousemove", "--sync", at(76, 16), "mouseup", "1"}),
            0);
  settle_on_unpushed();
  EXPECT_EQ(presses_and_clicks(), (std::vector<Command>{{12, 2}, {12, 0}, {12, 3}}))
      << ::testing::PrintToString(popup->commands);
}

TEST_F(XInputTest, TabWrapsSkippingTheCloseButtonAndEnterClicksOnKeyUp)
{
  ASSERT_EQ(xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(pump_until([&] { return popup->focused_component() == &popup->one; }, 20000));
  ASSERT_EQ(xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(pump_until([&] { return popup->focused_component() == &popup->two; }, 20000));
  ASSERT_EQ(xdotool({"key", "Tab"}), 0);
  ASSERT_TRUE(pump_until([&] { return popup->focused_component() == &popup->one; }, 20000));
  pump();
  popup->commands.clear();
  ASSERT_EQ(xdotool({"keydown", "Return"}), 0);
  pump_until([&] { return !popup->commands.empty(); }, 20000);
  XSync(xdisplay(), False);
  pump();
  EXPECT_EQ(popup->commands, (std::vector<Command>{{10, 2}}));  // clicked only on key-up
  ASSERT_EQ(xdotool({"keyup", "Return"}), 0);
  EXPECT_TRUE(commands_become({{10, 2}, {10, 0}, {10, 3}}))
      << ::testing::PrintToString(popup->commands);
}
