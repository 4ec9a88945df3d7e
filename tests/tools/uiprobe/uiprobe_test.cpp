// uiprobe driven as a program: scenes start and answer, shots and dumps are written, injected
// clicks come back as the window's commands, bad scenes and data end with status 2.
#include <cairomm/surface.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "uiprobe_probe.h"

using namespace uiprobe_test;

namespace
{
// Each test starts the tool with a scene name, and sometimes a JSON data file, and judges it by
// its printed lines, the files it writes and its exit status. Tests of working scenes wait for the
// ready line before the first command, wait for the matching done line before opening a written
// file, and finish with quit and status 0. The last two tests are built only when UIPROBE_ALERTS
// is defined. The pixel helper reads one 32-bit value from a picture loaded back, for a colour
// check.
uint32_t pixel(const Cairo::RefPtr<Cairo::ImageSurface> &s, int x, int y)
{
  // The stride counts bytes, so the row offset is added before the cast and x then steps in whole
  // pixels. With a stride of 1200, (150, 40) lies at byte 40 * 1200 + 150 * 4 = 48600.
  return reinterpret_cast<const uint32_t *>(s->get_data() + size_t(y) * s->get_stride())[x];
}
}  // namespace

TEST(Uiprobe, BadSceneOrDataEndsWithStatus2)
{
  Probe bad({"no-such-scene"});
  // Waiting first means the child has closed its end of stderr, so error_text reaches end of file
  // instead of blocking.
  EXPECT_EQ(bad.wait(), 2);
  const std::string err = bad.error_text();
  EXPECT_NE(err.find("no scene"), std::string::npos) << err;
  // One newline means the whole complaint is a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  const std::string data = temp_path("bad.json");
  // The object breaks off after its first key, so no JSON parser can accept it; -1 lets GLib take
  // the length from the terminating null.
  g_file_set_contents(data.c_str(), "{\"id\": ", -1, nullptr);
  Probe bad_data({"layered-demo", data});
  EXPECT_EQ(bad_data.wait(), 2);
  std::remove(data.c_str());
}

TEST(Uiprobe, LayeredDemoShotDumpAndClick)
{
  Probe probe({"layered-demo"});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  const std::string shot = shot_path("layered-demo.png"), dump = temp_path("demo.json");
  probe.send("shot " + shot);
  // Another process writes the picture, so it is opened only after the done line.
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
  auto s = Cairo::ImageSurface::create_from_png(shot);
  ASSERT_EQ(s->get_width(), 300);
  ASSERT_EQ(s->get_height(), 130);
  // No compositor on this server: the body is opaque white.
  EXPECT_EQ(pixel(s, 150, 40), 0xFFFFFFFFu);

  probe.send("dump " + dump);
  ASSERT_TRUE(probe.wait_for("{\"done\": \"dump\"}")) << probe.seen;
  gchar *json = nullptr;
  ASSERT_TRUE(g_file_get_contents(dump.c_str(), &json, nullptr, nullptr));
  // Copied so that the GLib buffer can be freed before the checks.
  const std::string text = json;
  g_free(json);
  // This matches raw text, so key order and spacing in the dump count as well as the values.
  EXPECT_NE(text.find("\"kind\": \"button\", \"id\": 1, \"text\": \"Answer\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"dlu\": ["), std::string::npos);

  probe.send("click 240 102");
  // The 1 is the id the dump gave for the Answer button.
  ASSERT_TRUE(probe.wait_for("\"args\": [1, 0]")) << probe.seen;
  probe.send("quit");
  EXPECT_TRUE(probe.wait_for("{\"done\": \"quit\"}"));
  EXPECT_EQ(probe.wait(), 0);
  std::remove(dump.c_str());
}

TEST(Uiprobe, ButtonsReportPressReleaseAndClick)
{
  Probe probe({"buttons"});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  probe.send("shot " + shot_path("buttons.png"));
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
  // The button covers x 8 to 88 and y 8 to 32, so (20, 15) falls inside it.
  probe.send("click 20 15");  // the OK button at (8, 8), 80 x 24
  ASSERT_TRUE(probe.wait_for("{\"done\": \"click\"}")) << probe.seen;
  // wait_for keeps the lines it passes, so reports printed before the done line are found in seen.
  // The three checks do not test their order.
  EXPECT_NE(probe.seen.find("\"args\": [1, 2]"), std::string::npos) << probe.seen;
  EXPECT_NE(probe.seen.find("\"args\": [1, 3]"), std::string::npos) << probe.seen;
  EXPECT_NE(probe.seen.find("\"args\": [1, 0]"), std::string::npos) << probe.seen;
  probe.send("quit");
  EXPECT_EQ(probe.wait(), 0);
}

#ifdef UIPROBE_ALERTS
TEST(Uiprobe, IncomingEnterAnswersOnTheMainThread)
{
  const std::string data = temp_path("incoming.json");
  g_file_set_contents(data.c_str(),
                      "{\"id\": \"c1\", \"contact\": {\"display_name\": \"Alice\", "
                      "\"uri\": \"sip:alice@sim.zuna.test\"}, \"missed\": false}",
                      -1, nullptr);
  Probe probe({"incoming", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen << probe.error_text();
  const std::string dump = temp_path("incoming-dump.json");
  probe.send("dump " + dump);
  ASSERT_TRUE(probe.wait_for("{\"done\": \"dump\"}")) << probe.seen;
  gchar *json = nullptr;
  ASSERT_TRUE(g_file_get_contents(dump.c_str(), &json, nullptr, nullptr));
  const std::string text = json;
  g_free(json);
  EXPECT_NE(text.find("\"text\": \"Incoming call from:\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"text\": \"Alice\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"text\": \"sip:alice@sim.zuna.test\""), std::string::npos) << text;
  probe.send("settle");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"settle\"}")) << probe.seen;
  probe.send("shot " + shot_path("incoming.png"));
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
  probe.send("key Return");
  // The answer call is awaited before Escape is sent, so each key is matched to its own call.
  ASSERT_TRUE(probe.wait_for("IIncomingConferenceControl.answer")) << probe.seen;
  EXPECT_NE(probe.seen.find("\"main\": true"), std::string::npos);
  probe.send("key Escape");
  ASSERT_TRUE(probe.wait_for("IIncomingConferenceControl.reject")) << probe.seen;
  EXPECT_NE(probe.seen.find("\"args\": [\"null\"]"), std::string::npos) << probe.seen;
  probe.send("quit");
  EXPECT_EQ(probe.wait(), 0);
  std::remove(data.c_str());
  std::remove(dump.c_str());
}

TEST(Uiprobe, FactoryStacksAndTakesPresenceFromAThread)
{
  const std::string data = temp_path("factory.json");
  g_file_set_contents(data.c_str(),
                      "{\"conferences\": [{\"id\": \"a\", \"contact\": {\"uri\": \"sip:a@sim.zuna.test\"}},"
                      " {\"id\": \"b\", \"contact\": {\"uri\": \"sip:b@sim.zuna.test\"}}]}",
                      -1, nullptr);
  Probe probe({"factory", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen << probe.error_text();
  // The three feeds go out back to back without waiting for replies; the tray icon line below is
  // what shows the last one took effect.
  probe.send("feed {\"op\": \"show_incoming_alert\", \"args\": [\"a\"]}");
  probe.send("feed {\"op\": \"show_incoming_alert\", \"args\": [\"b\"]}");
  probe.send("feed {\"op\": \"on_own_presence\", \"args\": [3], \"thread\": true}");
  ASSERT_TRUE(probe.wait_for("ITrayIconUI.set_icon")) << probe.seen;
  // The presence was fed with thread set to true, yet the tray call must report main as true: the
  // update has to cross to the main thread.
  EXPECT_NE(probe.seen.find("{\"call\": \"ITrayIconUI.set_icon\", \"args\": [\"11779\"], \"main\": true}"),
            std::string::npos) << probe.seen;
  probe.send("settle");
  ASSERT_TRUE(probe.wait_for("{\"done\": \"settle\"}")) << probe.seen;
  const std::string dump = temp_path("factory-dump.json");
  probe.send("dump " + dump);
  ASSERT_TRUE(probe.wait_for("{\"done\": \"dump\"}")) << probe.seen;
  gchar *json = nullptr;
  ASSERT_TRUE(g_file_get_contents(dump.c_str(), &json, nullptr, nullptr));
  const std::string text = json;
  g_free(json);
  EXPECT_NE(text.find("{\"conference\": \"a\", \"kind\": \"incoming\""), std::string::npos) << text;
  EXPECT_NE(text.find("{\"conference\": \"b\", \"kind\": \"incoming\""), std::string::npos) << text;
  // Equal first and last positions mean the ringtone call does not appear twice in the lines read
  // so far, although two alerts were shown.
  EXPECT_EQ(probe.seen.find("IAudioControl.play_ringtone"), probe.seen.rfind("IAudioControl.play_ringtone"));
  probe.send("quit");
  EXPECT_EQ(probe.wait(), 0);
  std::remove(data.c_str());
  std::remove(dump.c_str());
}
#endif
