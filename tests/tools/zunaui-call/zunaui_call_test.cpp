// The conference window on a real call of the simulated back end, through zunaui-call: the
// pictures of both sides where and as they should be, the toolbar of a call, hold and a held
// call, the far end hanging up, closing the window, and full screen.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../zunaui-scene/scene_runner.h"
#include "kez_openbox.h"
#include "kez_temp_files.h"
#include "zunaui-frame-window.h"

// X11's macros last: they clash with names in GoogleTest.
#include <gdk/gdkx.h>

namespace
{

using zunaui_scene_test::build_path;
using zunaui_scene_test::mean_rgb;

struct Line {
  std::string text;
  double at; // seconds since the tool started
};

struct CallRun {
  int status = -1;
  std::vector<Line> lines;
  int window[4] = {0, 0, 0, 0};

  bool has(const std::string &prefix) const { return index(prefix) >= 0; }
  // The first line starting with `prefix` at or after `from`; -1 when none.
  int index(const std::string &prefix, int from = 0) const
  {
    for (size_t i = from; i < lines.size(); i++)
      if (lines[i].text.rfind(prefix, 0) == 0)
        return int(i);
    return -1;
  }
  std::string text() const
  {
    std::string all;
    for (const Line &l : lines)
      all += l.text + "\n";
    return all;
  }
};

// Each CTest entry runs this program at the same time as the others: files of its own.
std::string temp_path(const std::string &name)
{
  static KezTempDir dir("zunaui-call-test");
  return (dir.path / name).string();
}

// Runs zunaui-call with `args` (and `events` as its events file), calling `on_line` with each
// line of its output as it comes.
CallRun run_call(std::vector<std::string> args, const std::string &events,
             const std::function<void(CallRun &, const std::string &)> &on_line = nullptr)
{
  CallRun run;
  std::vector<std::string> argv = {build_path("zunaui-call")};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!events.empty()) {
    const std::string path = temp_path("events");
    std::ofstream(path) << events;
    argv.insert(argv.end(), {"--events", path});
  }
  std::vector<char *> cargv;
  for (auto &a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  GPid pid = 0;
  gint out = -1;
  GError *error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, cargv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << error->message;
    g_error_free(error);
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  FILE *stream = fdopen(out, "r");
  char *buffer = nullptr;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&buffer, &size, stream)) > 0) {
    std::string text(buffer, size_t(length));
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.lines.push_back({text, at});
    if (text.rfind("window ", 0) == 0)
      std::sscanf(text.c_str(), "window %d %d %d %d", &run.window[0], &run.window[1],
                  &run.window[2], &run.window[3]);
    if (on_line)
      on_line(run, text);
  }
  free(buffer);
  fclose(stream);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  g_spawn_close_pid(pid);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

// The geometry file: each named actor's box and whole line.
struct Geometry {
  std::map<std::string, std::vector<double>> boxes;
  std::map<std::string, std::string> lines;

  explicit Geometry(const std::string &path)
  {
    std::ifstream json(path);
    std::string line;
    while (std::getline(json, line)) {
      const std::string name_key = "{\"name\": \"", box_key = "\"box\": [";
      const auto box_at = line.find(box_key);
      if (line.rfind(name_key, 0) != 0 || box_at == std::string::npos)
        continue;
      const std::string name =
          line.substr(name_key.size(), line.find('"', name_key.size()) - name_key.size());
      double b[4];
      if (std::sscanf(line.c_str() + box_at + box_key.size(), "%lf, %lf, %lf, %lf", &b[0],
                      &b[1], &b[2], &b[3]) == 4)
        boxes[name] = {b[0], b[1], b[2], b[3]};
      lines[name] = line;
    }
  }
  bool has(const std::string &name) const { return boxes.count(name) > 0; }
  bool shown(const std::string &name) const
  {
    auto it = lines.find(name);
    return it != lines.end() && it->second.find("\"mapped\": true") != std::string::npos &&
           it->second.find("\"opacity\": 0,") == std::string::npos;
  }
  std::string field(const std::string &name, const std::string &key) const
  {
    auto it = lines.find(name);
    if (it == lines.end())
      return "";
    const std::string tag = "\"" + key + "\": ";
    auto at = it->second.find(tag);
    if (at == std::string::npos)
      return "";
    std::string rest = it->second.substr(at + tag.size());
    return rest.substr(0, rest.find_first_of(",}"));
  }
};

// The colour the picture shows in the middle of a box: a patch of 8 x 8 pixels.
std::array<double, 3> colour_at_centre(const std::string &png, const std::vector<double> &box)
{
  const int x = int((box[0] + box[2]) / 2), y = int((box[1] + box[3]) / 2);
  return mean_rgb(png, x - 4, y - 4, x + 4, y + 4);
}

// Solid videotestsrc colours, with room for the colour conversions on the way.
void expect_colour(const std::array<double, 3> &rgb, const std::array<int, 3> &want,
                   const std::string &what)
{
  for (int c = 0; c < 3; c++)
    EXPECT_NEAR(rgb[c], want[c], 48) << what << " channel " << c;
}

class ZunauiCall : public ::testing::Test
{
};

TEST_F(ZunauiCall, BadArgumentsAreRefused)
{
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--size", "640x360", "--remote-pattern", "red"},
      {"--size", "640", "--remote-pattern", "red", "--local-pattern", "blue"},
      {"--size", "640x360", "--remote-pattern", "no-such", "--local-pattern", "blue"},
      {"--size", "640x360", "--remote-pattern", "red", "--local-pattern", "blue", "--hold", "-1"},
      {"--size", "640x360", "--remote-pattern", "red", "--local-pattern", "blue", "--seconds"},
      {"--size", "640x360", "--remote-pattern", "red", "--local-pattern", "blue", "--bogus", "1"},
  };
  for (const auto &args : cases) {
    CallRun run = run_call(args, "");
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
  }
  CallRun bad_events = run_call(
      {"--size", "640x360", "--remote-pattern", "red", "--local-pattern", "blue"}, "jump 1 2\n");
  EXPECT_EQ(bad_events.status, 2);
}

// One call: both pictures, the toolbar of a call, then Ctrl+h (an outgoing hold, listed in the
// hold indicator), then a second call, which keeps the held one listed.
TEST_F(ZunauiCall, BothPicturesTheToolbarHoldAndAHeldCall)
{
  const std::string png = temp_path("view.png"), ready = temp_path("ready.json"),
                    held = temp_path("held.json"), second = temp_path("second.json");
  CallRun run = run_call({"--size", "820x560", "--remote-pattern", "red", "--local-pattern", "blue",
                      "--geometry", ready, "--png", png, "--seconds", "120"},
                     "key h ctrl\n"
                     "await status on_conference_outgoing_hold\n"
                     "wait 1500\n"
                     "geometry " + held + "\n"
                     "call c\n"
                     "await status on_conference_started\n"
                     "wait 1500\n"
                     "geometry " + second + "\n");
  ASSERT_EQ(run.status, 0) << run.text();
  const int ready_at = run.index("ready");
  ASSERT_GE(ready_at, 0);
  EXPECT_GE(run.index("status on_conference_started"), 0);
  EXPECT_LT(run.index("frames origin=2 count="), ready_at) << "no far video before ready";
  EXPECT_GE(run.index("status on_conference_outgoing_hold", ready_at), 0) << run.text();

  Geometry at_ready(ready);
  const double w = run.window[2], h = run.window[3];
  ASSERT_GT(w, 0);
  ASSERT_TRUE(at_ready.has("element-2")) << run.text();
  ASSERT_TRUE(at_ready.has("element-0")) << run.text();
  EXPECT_EQ(at_ready.field("element-2", "origin"), "2");
  EXPECT_EQ(at_ready.field("element-0", "origin"), "0");

  // The far picture fits the stage: its aspect is the frames', it touches two opposite edges
  // and sits in the middle.
  const std::vector<double> far = at_ready.boxes["element-2"];
  int fw = 0, fh = 0;
  ASSERT_EQ(std::sscanf(at_ready.field("element-2", "frame").c_str(), "\"%dx%d\"", &fw, &fh), 2);
  ASSERT_GT(fw * fh, 0);
  const double bw = far[2] - far[0], bh = far[3] - far[1];
  EXPECT_NEAR(bw / bh, double(fw) / fh, 0.03);
  EXPECT_TRUE(std::fabs(bw - w) < 2 || std::fabs(bh - h) < 2) << bw << "x" << bh;
  EXPECT_NEAR((far[0] + far[2]) / 2, w / 2, 2);
  EXPECT_NEAR((far[1] + far[3]) / 2, h / 2, 2);

  // The own picture is a small inset in the lower left corner.
  const std::vector<double> own = at_ready.boxes["element-0"];
  EXPECT_GE(own[0], 0);
  EXPECT_LT(own[2], w / 2);
  EXPECT_GT(own[1], h / 2);
  EXPECT_LE(own[3], h);
  EXPECT_LT((own[2] - own[0]) * (own[3] - own[1]), bw * bh / 4);

  expect_colour(colour_at_centre(png, far), {255, 0, 0}, "far picture");
  expect_colour(colour_at_centre(png, own), {0, 0, 255}, "own picture");

  // The toolbar of a call in progress: every button works.
  int buttons = 0;
  for (const auto &[name, line] : at_ready.lines) {
    if (line.find("\"enabled\": ") == std::string::npos)
      continue;
    buttons++;
    EXPECT_EQ(at_ready.field(name, "enabled"), "true") << name;
  }
  EXPECT_GE(buttons, 5);

  // Holding the only call lists it in the hold indicator; the next call keeps the list.
  EXPECT_TRUE(Geometry(held).shown("hold-indicator")) << "no hold indicator";
  EXPECT_TRUE(Geometry(second).shown("hold-indicator")) << "the second call lost the held one";
}

// A held call (Ctrl+h), with no call left on the stage: the toolbar's end button stays enabled
// and a click on it ends the held call, which the far end hears as a hang-up.
TEST_F(ZunauiCall, AHeldCallEndsFromTheToolbar)
{
  const std::string held = temp_path("held.json"),
                    png = zunaui_scene_test::artefact_path("call-held-toolbar.png");
  CallRun run = run_call({"--size", "820x560", "--remote-pattern", "red", "--local-pattern", "blue",
                          "--seconds", "120"},
                         "key h ctrl\n"
                         "await status on_conference_outgoing_hold\n"
                         "wait 1500\n"
                         "motion 410 200\n"
                         "wait 300\n"
                         "motion 420 210\n"
                         "wait 500\n"
                         "png " + png + "\n"
                         "geometry " + held + "\n"
                         // Right of the picture, as the replay picks the topmost child.
                         "press @end-conference 36 0\n"
                         "release @end-conference 36 0\n"
                         "await ended\n");
  ASSERT_EQ(run.status, 0) << run.text();
  Geometry at(held);
  ASSERT_TRUE(at.has("end-conference")) << run.text();
  EXPECT_EQ(at.field("end-conference", "enabled"), "true");
  // Nothing of a call on the stage is offered for the held one.
  for (const char *name : {"camera", "microphone", "presentation"})
    EXPECT_EQ(at.field(name, "enabled"), "false") << name;

  const int hold = run.index("status on_conference_outgoing_hold");
  ASSERT_GE(hold, 0) << run.text();
  // Ended here (reason 1, a local hang-up), and the far end told (its call ends too).
  const int ended = run.index("status on_conference_ended 1", hold);
  EXPECT_GE(ended, 0) << run.text();
  int far_ended = -1;
  for (size_t i = size_t(std::max(hold, 0)); i < run.lines.size(); i++)
    if (run.lines[i].text.rfind("far ", 0) == 0 &&
        run.lines[i].text.find("ended") != std::string::npos)
      far_ended = int(i);
  EXPECT_GE(far_ended, 0) << "the far end never heard the hang-up\n" << run.text();
}

// The share of the pixels inside a box, its outer eighth left out, that differ by more than 48
// levels from the median colour there: a glyph on a button, not a plain or blank tile.
double glyph_share(const std::string &png, const std::vector<double> &box)
{
  GError *error = nullptr;
  GdkPixbuf *shot = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!shot) {
    ADD_FAILURE() << png << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return 0;
  }
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const guint8 *pixels = gdk_pixbuf_read_pixels(shot);
  const double mx = (box[2] - box[0]) / 8, my = (box[3] - box[1]) / 8;
  const int x1 = std::max(0, int(box[0] + mx)), x2 = std::min(w, int(box[2] - mx));
  const int y1 = std::max(0, int(box[1] + my)), y2 = std::min(h, int(box[3] - my));
  std::vector<std::array<int, 3>> area;
  for (int y = y1; y < y2; y++)
    for (int x = x1; x < x2; x++) {
      const guint8 *p = pixels + y * stride + x * channels;
      area.push_back({p[0], p[1], p[2]});
    }
  g_object_unref(shot);
  if (area.empty())
    return 0;
  std::array<int, 3> median{};
  for (int c = 0; c < 3; c++) {
    std::vector<int> values;
    for (const auto &px : area)
      values.push_back(px[c]);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    median[c] = values[values.size() / 2];
  }
  size_t differ = 0;
  for (const auto &px : area)
    for (int c = 0; c < 3; c++)
      if (std::abs(px[c] - median[c]) > 48) {
        differ++;
        break;
      }
  return double(differ) / area.size();
}

// A call with the toolbar out: every button shows its picture (a glyph on its background, not
// a blank tile). The stage's picture stays as an artefact for people to look at.
TEST_F(ZunauiCall, TheToolbarOfACallShowsAGlyphOnEveryButton)
{
  const std::string png = zunaui_scene_test::artefact_path("call-toolbar.png"),
                    shown = temp_path("toolbar.json");
  std::remove(png.c_str());
  CallRun run = run_call({"--size", "820x560", "--remote-pattern", "red", "--local-pattern",
                          "blue", "--seconds", "120"},
                         "motion 410 200\n"
                         "wait 300\n"
                         "motion 420 210\n"
                         "wait 800\n"
                         "png " + png + "\n"
                         "geometry " + shown + "\n");
  ASSERT_EQ(run.status, 0) << run.text();
  Geometry at(shown);
  ASSERT_TRUE(at.shown("toolbar")) << run.text();
  const char *const buttons[] = {"selfview", "camera",       "microphone",    "volume",
                                 "fullscreen", "presentation", "end-conference"};
  for (const char *name : buttons) {
    ASSERT_TRUE(at.has(name)) << name;
    const std::vector<double> &box = at.boxes[name];
    // Over the red far picture: the button's own colour shows it is painted (red for the end
    // of the call, blue for the rest), then its glyph.
    const std::array<double, 3> rgb = mean_rgb(png, int(box[0]) + 2, int(box[1]) + 2,
                                               int(box[2]) - 2, int(box[3]) - 2);
    if (std::string(name) == "end-conference")
      EXPECT_GT(rgb[0], rgb[2] + 40) << name << " is not on red";
    else
      EXPECT_GT(rgb[2], rgb[0] + 40) << name << " is not on blue";
    EXPECT_GE(glyph_share(png, box), 0.08) << name << " shows no glyph";
  }
}

// The far end hangs up: the window goes when the stage turns idle (the leave poster's 6 s and
// its fade later).
TEST_F(ZunauiCall, FarHangUpShowsCallEndedAndThenHidesTheWindow)
{
  CallRun run = run_call({"--size", "640x420", "--remote-pattern", "green", "--local-pattern",
                      "white", "--far-hangup-after", "0", "--seconds", "90"},
                     "");
  ASSERT_EQ(run.status, 0) << run.text();
  const int ready = run.index("ready");
  const int over = run.index("status on_conference_ended", ready);
  const int end = run.index("ended", ready);
  ASSERT_GE(over, 0) << run.text();
  ASSERT_GE(end, 0) << run.text();
  const int idle = run.index("idle", end);
  ASSERT_GE(idle, 0) << run.text();
  EXPECT_GE(run.index("hidden", end), 0) << run.text();
  const double after = run.lines[idle].at - run.lines[end].at;
  EXPECT_GE(after, 6.2) << "idle too soon";
  EXPECT_LT(after, 20) << "idle too late";
}

TEST_F(ZunauiCall, TheCallEndedPosterShowsAfterTheFarEndLeaves)
{
  const std::string ended = temp_path("poster.json");
  CallRun run = run_call({"--size", "640x420", "--remote-pattern", "green", "--local-pattern",
                      "white", "--seconds", "90"},
                     "hangup\n"
                     "await ended\n"
                     "wait 1000\n"
                     "geometry " + ended + "\n");
  ASSERT_EQ(run.status, 0) << run.text();
  // The leave poster of the call, with its title (the far end's plain hang-up comes as ended
  // reason 15, whose poster is the "answered elsewhere" one).
  Geometry after(ended);
  EXPECT_TRUE(after.shown("poster-ended") || after.shown("poster-failed")) << run.text();
  EXPECT_TRUE(after.shown("poster-title"));
  EXPECT_NE(after.field("poster-title", "text"), "\"\"");
}

// True when box `inner` lies within box `outer` (a pixel of rounding allowed).
bool within(const std::vector<double> &inner, const std::vector<double> &outer)
{
  return inner.size() == 4 && outer.size() == 4 && inner[0] >= outer[0] - 1 &&
         inner[1] >= outer[1] - 1 && inner[2] <= outer[2] + 1 && inner[3] <= outer[3] + 1;
}

// The window at its own size, as a first call opens it under a window manager: a 16:9 picture
// filling the frame, in the middle of the screen; the caller's name once when it is also the
// address; the conference information's first section whole (the rest scrolls); the
// presentation cards whole.
TEST_F(ZunauiCall, TheWindowsOwnSizeShowsItsPanelsWhole)
{
  // A window manager for full screen.
  kez_test::Openbox wm;
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr) && wm.start(20000)) << "openbox did not come up";
  const std::string chrome = temp_path("chrome.json"), info = temp_path("info.json"),
                    selector = temp_path("selector.json");
  const std::string shots[] = {zunaui_scene_test::artefact_path("call-default-chrome.png"),
                               zunaui_scene_test::artefact_path("call-default-info.png"),
                               zunaui_scene_test::artefact_path("call-default-selector.png")};
  const std::string address = "sim-b@sim.zuna.test";
  CallRun run = run_call({"--size", "default", "--remote-pattern", "red", "--local-pattern",
                          "blue", "--display-name", address, "--seconds", "150"},
                         "motion 300 100\n"
                         "wait 300\n"
                         "motion 310 110\n"
                         "wait 600\n"
                         "png " + shots[0] + "\n"
                         "geometry " + chrome + "\n"
                         "press @info 0 0\n"
                         "release @info 0 0\n"
                         "wait 1500\n"
                         "png " + shots[1] + "\n"
                         "geometry " + info + "\n"
                         "press @overlay-close 0 0\n"
                         "release @overlay-close 0 0\n"
                         // The chrome wakes again once the panel has gone.
                         "wait 1500\n"
                         "motion 300 100\n"
                         "wait 200\n"
                         "motion 310 110\n"
                         "wait 200\n"
                         // Right of the far picture: the replay hands a press to the topmost
                         // child under it, and the video elements come after the toolbar.
                         "press @presentation 40 0\n"
                         "release @presentation 40 0\n"
                         "wait 2500\n"
                         "png " + shots[2] + "\n"
                         "geometry " + selector + "\n");
  ASSERT_EQ(run.status, 0) << run.text();

  // The frame: a 16:9 picture, the stage inside the frame, the window in the middle.
  const int frame_at = run.index("frame ");
  ASSERT_GE(frame_at, 0) << run.text();
  int fx = 0, fy = 0, fw = 0, fh = 0;
  ASSERT_EQ(std::sscanf(run.lines[frame_at].text.c_str(), "frame %d %d %d %d", &fx, &fy, &fw, &fh),
            4);
  EXPECT_NEAR(fh - 49, (fw - 18) * 9 / 16, 1) << fw << "x" << fh;
  EXPECT_EQ(run.window[2], fw - 18);
  EXPECT_EQ(run.window[3], fh - 49);
  EXPECT_LE(run.window[1] + run.window[3], fy + fh) << "the picture reaches below the frame";
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  EXPECT_NEAR(fx + fw / 2, area.x + area.width / 2, 2) << fx;
  EXPECT_NEAR(fy + fh / 2, area.y + area.height / 2, 2) << fy;

  // The infobar: the name, and no second copy of it as the address.
  Geometry bar(chrome);
  ASSERT_TRUE(bar.shown("infobar")) << run.text();
  EXPECT_EQ(bar.field("name-field", "text"), "\"" + address + "\"");
  EXPECT_EQ(bar.field("description-field", "text"), "\"\"");
  // The toolbar on the stage, whole.
  ASSERT_TRUE(bar.has("toolbar"));
  EXPECT_TRUE(within(bar.boxes["toolbar"], {0, 0, double(fw - 18), double(fh - 49)}));

  // Conference information: the general section (header and four rows, three cells each) whole
  // inside the panel's list; the sections below reached by its scroll bar.
  Geometry table(info);
  ASSERT_TRUE(table.has("overlay:conference-info")) << run.text();
  ASSERT_TRUE(table.has("list-view"));
  const std::vector<double> panel = table.boxes["overlay:conference-info"];
  EXPECT_TRUE(within(table.boxes["list-view"], panel));
  std::vector<double> list = table.boxes["list-view"];
  int whole = 0;
  for (const auto &[name, box] : table.boxes)
    if (name.rfind("row-", 0) == 0 && table.shown(name) && within(box, list) &&
        within(box, panel))
      whole++;
  EXPECT_GE(whole, 15) << "the general section is cut";
  EXPECT_TRUE(table.shown("vscrollbar")) << "the rest of the table cannot be reached";

  // Presentation sources: every card whole inside the selector.
  Geometry cards(selector);
  ASSERT_TRUE(cards.has("overlay:select-presentation")) << run.text();
  int sources = 0;
  for (const auto &[name, box] : cards.boxes)
    if (name.rfind("source-", 0) == 0) {
      sources++;
      EXPECT_TRUE(within(box, cards.boxes["overlay:select-presentation"])) << name << " is cut";
    }
  EXPECT_GE(sources, 1) << "no window offered";
}

// A click on the caption's close button ends the call and hides the window; the next call shows
// it again; a double click takes it to full screen and Escape back.
TEST_F(ZunauiCall, CloseEndsAndHidesTheNextCallShowsFullScreenComesAndGoes)
{
  // A window manager for full screen.
  kez_test::Openbox wm;
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr) && wm.start(20000)) << "openbox did not come up";
  bool clicked = false;
  CallRun run = run_call(
      {"--size", "700x460", "--remote-pattern", "red", "--local-pattern", "blue", "--hold",
       "100", "--far-hangup-after", "0", "--seconds", "180"},
      "await hidden\n"
      "await ended\n"
      "call b\n"
      "settle\n"
      // Beside the far picture (a double click on a picture switches its layout).
      "press 20 60 1 2\n"
      "release 20 60 1\n"
      "await fullscreen on\n"
      "wait 500\n"
      "key Escape\n"
      "await fullscreen off\n",
      [&](CallRun &r, const std::string &line) {
        if (line != "ready")
          return;
        // The close button: 18 x 18 at 7 from the top, 4 from the right of the window outside
        // the stage.
        using Chrome = Zunaui::FrameChrome;
        const int left = r.window[0] - Chrome::kBorder, top = r.window[1] - Chrome::kCaption;
        const int right = left + r.window[2] + 2 * Chrome::kBorder;
        const std::string command = "xdotool mousemove " + std::to_string(right - 13) + " " +
                                    std::to_string(top + 16) + " click 1";
        clicked = system(command.c_str()) == 0;
      });
  EXPECT_TRUE(clicked);
  ASSERT_EQ(run.status, 0) << run.text();
  const int ready = run.index("ready");
  const int closed = run.index("ended", ready);
  const int hidden = run.index("hidden", ready);
  ASSERT_GE(closed, 0) << run.text();
  ASSERT_GE(hidden, 0) << run.text();
  const int shown = run.index("shown", hidden);
  ASSERT_GE(shown, 0) << "the next call did not show the window\n" << run.text();
  const int on = run.index("fullscreen on", shown);
  ASSERT_GE(on, 0) << run.text();
  const int off = run.index("fullscreen off", on);
  ASSERT_GE(off, 0) << run.text();
  // Left for good: nothing turns it on again behind the user's back.
  EXPECT_LT(run.index("fullscreen on", off), 0) << run.text();
}

} // namespace
