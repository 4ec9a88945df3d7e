// The conference UI's geometry on a real stage, through zunaui-scene: fitted and aligned
// boxes, the fitted picture on screen, dragging by synthetic events, and the tool's exits.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kez_openbox.h"
#include "kez_test_time.h"
#include "scene_runner.h"

namespace
{

using namespace zunaui_scene_test;

// Each test starts the tool as a separate process and judges it by its exit status and the lines
// it prints. The first group hands run() an argument list and a script of events, then checks the
// box lines, signal lines or picture it gets back. The caption test keeps the tool alive in a
// Child under a real window manager, moves the pointer with xdotool and polls the growing output.
// There the order matters: the window and xid lines must have been read before any pointer target
// can be computed.
TEST(ZunauiScene, FittedElementAndItsPicture)
{
  std::string png = build_path("zunaui_scene_test_fit.png");
  Result r = run(
      {"fit", "--size", "400x400", "--set", "frame=640x360", "--set", "color=20c040", "--png", png},
      "", "fit");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("window 0 0 400 400\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ready\n"), std::string::npos);
  // The frame is scaled by 400/640 = 0.625, which makes it 400x225. The 175 rows left over split
  // to 87.5 on each side, expected here as 87 to 312.
  expect_box(r, "element", {0, 87, 400, 312});

  // The green area on screen is that box.
  GError *error = nullptr;
  GdkPixbuf *shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(shot, nullptr) << png << ": " << (error ? error->message : "");
  int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guint8 *pixels = gdk_pixbuf_read_pixels(shot);
  // The bounds start inverted, so the first matching pixel sets all four and a picture without
  // green fails the checks below.
  int x1 = w, y1 = h, x2 = -1, y2 = -1, green = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // Rows may be padded, so the row step is the stride and not the width times the channels.
      const guint8 *p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - 0x20) < 8 && std::abs(p[1] - 0xc0) < 8 && std::abs(p[2] - 0x40) < 8) {
        green++;
        x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
      }
    }
  }
  g_object_unref(shot);
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(y1, 87);
  // x2 and y2 are the last green column and row, while the expected box ends one past them.
  EXPECT_EQ(x2 + 1, 400);
  EXPECT_EQ(y2 + 1, 312);
  // The extent alone would accept an outline or a box with holes. The count must also equal the
  // whole area, 90000 pixels.
  EXPECT_EQ(green, 400 * 225) << "the box is filled, nothing else is green";
}

// The stage reaches 400x400 by an event instead of by --size and must end with the same box as a
// stage of that size from the start. No frame is set, so this relies on the scene's default having
// the 16:9 shape too.
TEST(ZunauiScene, ResizeRefitsTheElement)
{
  Result r = run({"fit", "--settle", "200"}, "resize 400 400\n", "resize");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_box(r, "element", {0, 87, 400, 312});
}

TEST(ZunauiScene, AlignmentAndClamp)
{
  // One scene setup and the box it must give, as left, top, right and bottom on a 200x200 stage.
  // Centring 101 leaves 99 / 2 = 49.5, expected as 49. Alignment 0 puts the actor at the start and
  // 2 at the end, 200 - 101 = 99. An actor of 300 is cut to the stage with clamp=1, and with
  // clamp=0 overhangs by 50 on each side.
  struct Case {
    std::vector<std::string> args;
    std::vector<double> want;
  } cases[] = {
      {{"--set", "actor=101x101"}, {49, 49, 150, 150}},
      {{"--set", "actor=101x101", "--set", "x-align=0", "--set", "y-align=2"}, {0, 99, 101, 200}},
      {{"--set", "actor=300x300", "--set", "clamp=1"}, {0, 0, 200, 200}},
      {{"--set", "actor=300x300", "--set", "clamp=0"}, {-50, -50, 250, 250}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"align", "--size", "200x200", "--settle", "200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args, "", "align");
    ASSERT_EQ(r.status, 0) << r.err;
    // Labels a failure with the case's actor= setting, so that setting must stay the first pair in
    // args.
    SCOPED_TRACE(c.args[1]);
    expect_box(r, "actor", c.want);
  }
}

TEST(ZunauiScene, DragStaysInsideItsParent)
{
  Result r = run({"drag", "--settle", "200"},
                 "press @actor 0 0\nmotion 200 150\nmotion 400 300\nrelease 400 300\n", "drag");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(signals(r),
            (std::vector<std::string>{"drag-begin", "drag-motion", "drag-motion", "drag-end"}))
      << r.out;
  EXPECT_NE(r.out.find("signal drag-begin 40 40 20 20 0 0 300 200\n"), std::string::npos) << r.out;
  // The 40x40 actor starts at 20,20 and is gripped at 40,40. The pointer's last move to 400,300
  // would put it at 380,280, so it is held at 300 - 40 = 260 and 200 - 40 = 160.
  expect_box(r, "actor", {260, 160, 300, 200});
}

TEST(ZunauiScene, PressAndReleaseWithoutMotionLeavesNoDragArmed)
{
  // Motion after the release must move nothing: no handler of the drag is left.
  Result r = run({"drag", "--settle", "200"},
                 "press @actor 0 0\nrelease @actor 0 0\nmotion 200 150\nmotion 250 180\n", "click");
  ASSERT_EQ(r.status, 0) << r.err;
  // The press alone reports drag-begin. With no motion before the release, no drag-end follows.
  EXPECT_EQ(signals(r), (std::vector<std::string>{"drag-begin"})) << r.out;
  expect_box(r, "actor", {20, 20, 60, 60});
}

TEST(ZunauiScene, ResourcesListEveryPictureAndText)
{
  Result r = run({"resources", "--settle", "0"}, "", "resources");
  ASSERT_EQ(r.status, 0) << r.err;
  int images = 0, texts = 0;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 only tests the start of the line, and the comparison adds 0 or 1.
    images += line.rfind("image ", 0) == 0;
    texts += line.rfind("text ", 0) == 0;
  }
  // Exact totals: adding or removing a picture or text means changing these numbers as well.
  EXPECT_EQ(images, 129);
  EXPECT_EQ(texts, 79);
  EXPECT_NE(r.out.find("image tb-camera 128 32 4\n"), std::string::npos);
  EXPECT_NE(r.out.find("text call-rejected \"Call rejected.\"\n"), std::string::npos);
}

TEST(ZunauiScene, ExitCodes)
{
  // Status 2 stands for a command line or script that cannot be understood, status 1 for a run
  // that was accepted and then failed.
  EXPECT_EQ(run({"no-such-scene"}).status, 2);
  EXPECT_EQ(run({"fit", "--size", "0x10"}).status, 2);
  EXPECT_EQ(run({"fit", "--settle"}).status, 2);
  EXPECT_EQ(run({"drag"}, "jump 1 2\n", "bad").status, 2);
  EXPECT_EQ(run({"fit", "--set", "color=green"}).status, 1);
  // An event naming an actor the scene lacks fails the run.
  EXPECT_EQ(run({"drag", "--settle", "0"}, "press @nobody 0 0\n", "nobody").status, 1);
  // Without a display Clutter cannot start.
  const char *display = g_getenv("DISPLAY");
  std::string saved = display ? display : "";
  g_unsetenv("DISPLAY");
  Result r = run({"fit"});
  // Restored before the checks, so the tests that follow in this process find the display again.
  g_setenv("DISPLAY", saved.c_str(), TRUE);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot start"), std::string::npos) << r.err;
}

} // namespace

namespace
{

// Runs a program to its end; its standard output.
std::string output_of(std::vector<std::string> argv)
{
  std::vector<char *> cargv;
  for (auto &a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  gchar *out = nullptr;
  GError *error = nullptr;
  // The exit status is not collected: a program that starts and then fails still yields whatever
  // it printed. Only a failed start is reported here.
  if (!g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, nullptr, &error)) {
    ADD_FAILURE() << argv[0] << ": " << error->message;
    g_error_free(error);
    return "";
  }
  std::string text = out;
  g_free(out);
  return text;
}

// A child process started here and stopped by its pid.
struct Child {
  // Zero means nothing was started, and the destructor then has no process to stop.
  GPid pid = 0;
  int out = -1;
  std::string seen; // everything read from its output so far

  bool start(std::vector<std::string> argv, bool capture)
  {
    std::vector<char *> cargv;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    GError *error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the process itself, and the destructor's
    // waitpid could not collect it.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          (capture ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL) |
                                          G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, cargv.data(), nullptr, flags, nullptr, nullptr, &pid,
                                  nullptr, capture ? &out : nullptr, nullptr, &error)) {
      ADD_FAILURE() << argv[0] << ": " << error->message;
      g_error_free(error);
      return false;
    }
    return true;
  }
  // Waits up to `ms` (stretched for a loaded machine) for `text` in the output.
  bool wait_for(const std::string &text, int ms = 10000)
  {
    gint64 end = g_get_monotonic_time() + kez_test::deadline_ms(ms) * 1000;
    // The search covers everything read so far, so text printed before this call counts, as does
    // text split over two reads.
    while (seen.find(text) == std::string::npos) {
      int left = static_cast<int>((end - g_get_monotonic_time()) / 1000);
      if (left <= 0)
        return false;
      GPollFD fd = {out, G_IO_IN, 0};
      // A timeout or an interrupted poll goes back to the loop, where the time left decides.
      if (g_poll(&fd, 1, left) <= 0)
        continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      // The output has ended or failed, so no more text can arrive.
      if (n <= 0)
        return seen.find(text) != std::string::npos;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  ~Child()
  {
    if (pid) {
      kill(pid, SIGTERM);
      // Blocks until the process is gone, so the next test does not meet its window.
      waitpid(pid, nullptr, 0);
      g_spawn_close_pid(pid);
    }
    if (out >= 0)
      close(out);
  }
};

int count_of(const std::string &text, const std::string &needle)
{
  int n = 0;
  // Advancing by one counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

TEST(ZunauiSceneCaption, DrivenByThePointerUnderAWindowManager)
{
  // Declared before the scene and so destroyed after it: the window manager outlives the window it
  // manages.
  kez_test::Openbox wm;
  ASSERT_TRUE(wm.start(10000)) << "openbox did not start";

  Child scene;
  ASSERT_TRUE(scene.start({build_path("zunaui-scene"), "caption", "--hold", "60000"}, true));
  ASSERT_TRUE(scene.wait_for("ready\n")) << scene.seen;
  // The caption is allocated across the top of the undecorated window, above the stage.
  EXPECT_NE(scene.seen.find("signal caption 0 0 658 40\n"), std::string::npos) << scene.seen;
  int ex = 0, ey = 0, ew = 0, eh = 0;
  auto at = scene.seen.find("window ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(scene.seen.c_str() + at, "window %d %d %d %d", &ex, &ey, &ew, &eh), 4);
  EXPECT_EQ(ew, 640);
  EXPECT_EQ(eh, 360);
  // The window line gives the stage, which lies 9 in from the frame's left edge and 40 below its
  // top. The width 640 + 18 = 658 is the caption's width above.
  int fx = ex - 9, fy = ey - 40, fw = ew + 18; // the frame's window
  std::string xid;
  at = scene.seen.find("signal xid ");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "signal xid "; the id runs to the end of that line.
  xid = scene.seen.substr(at + 11, scene.seen.find('\n', at) - at - 11);
  auto decorations = output_of({"xprop", "-id", xid, "_MOTIF_WM_HINTS"});
  EXPECT_NE(decorations.find("0x2, 0x0, 0x0"), std::string::npos) << "undecorated: " << decorations;

  // Takes a button's left edge as a distance from the frame's right edge and aims 9 further in.
  // For close, 658 - 22 + 9 puts the pointer at fx + 645.
  auto centre = [&](int right_offset) {
    return std::vector<std::string>{std::to_string(fx + fw - right_offset + 9),
                                    std::to_string(fy + 16)};
  };
  // Hovering the close button gives it its mouse-over frame.
  auto close = centre(22), pin = centre(76);
  output_of({"xdotool", "mousemove", close[0], close[1]});
  EXPECT_TRUE(scene.wait_for("signal button close 1\n")) << scene.seen;

  // The pin keeps the window above others, as the window manager reports.
  output_of({"xdotool", "mousemove", pin[0], pin[1], "click", "1"});
  EXPECT_TRUE(scene.wait_for("signal button pin 3\n")) << scene.seen;
  bool above = false;
  // The window manager handles the request in its own time, so the property is polled instead of
  // read once.
  const gint64 above_deadline = g_get_monotonic_time() + kez_test::deadline_ms(5000) * 1000;
  while (!above && g_get_monotonic_time() < above_deadline) {
    above = output_of({"xprop", "-id", xid, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") !=
            std::string::npos;
    if (!above)
      g_usleep(100000);
  }
  EXPECT_TRUE(above);

  // One click on close asks once; the window stays.
  output_of({"xdotool", "mousemove", close[0], close[1], "click", "1"});
  EXPECT_TRUE(scene.wait_for("signal close\n")) << scene.seen;
  // 200 below the frame's top is 160 into the stage, well clear of the caption.
  output_of({"xdotool", "mousemove", std::to_string(fx + fw / 2), std::to_string(fy + 200)});
  EXPECT_TRUE(scene.wait_for("signal button close 0\n", 3000));
  EXPECT_EQ(count_of(scene.seen, "signal close\n"), 1) << scene.seen;
}

} // namespace
