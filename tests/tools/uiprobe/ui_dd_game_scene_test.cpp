// The game scene of uiprobe: a fed piece sequence, Enter starts, the dump shows the score panel
// and the content rectangle, Escape closes the window and ends the scene.
#include "uiprobe_probe.h"

using namespace uiprobe_test;

namespace
{
// A missing file fails the check and gives an empty text, so the searches after it fail too
// instead of reading a null pointer.
std::string read_text(const std::string &path)
{
  gchar *text = nullptr;
  EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) << path;
  std::string out = text ? text : "";
  g_free(text);
  return out;
}
}  // namespace

// Q is none of the letters IJLOSTZ, so the scene ends the program while it is being built. No
// "ready" line comes, which is why the test waits for the exit at once.
TEST(GameScene, BadBlocksEndWithStatus2)
{
  const std::string data = temp_path("bad-blocks.json");
  g_file_set_contents(data.c_str(), "{\"blocks\": \"IQ\"}", -1, nullptr);
  Probe probe({"game", data});
  EXPECT_EQ(probe.wait(), 2);
  EXPECT_NE(probe.error_text().find("blocks"), std::string::npos);
  std::remove(data.c_str());
}

TEST(GameScene, EnterStartsAndEscapeCloses)
{
  const std::string data = temp_path("blocks.json");
  g_file_set_contents(data.c_str(), "{\"blocks\": \"OI\"}", -1, nullptr);
  Probe probe({"game", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  const std::string idle = temp_path("game-idle.json"), running = temp_path("game-running.json");
  probe.send("dump " + idle);
  ASSERT_TRUE(probe.wait_for("{\"done\": \"dump\"}"));
  // Before the first start there is no current piece, and the scene reports that state as "Game
  // Over".
  EXPECT_NE(read_text(idle).find("\"text\": \"Game Over\""), std::string::npos);
  probe.send("shot " + shot_path("game-scene-idle.png"));
  probe.send("key Return");
  probe.send("key space");
  probe.send("dump " + running);
  probe.send("shot " + shot_path("game-scene-running.png"));
  // Two shots were sent, so two answers are awaited. Commands are answered in order, so after the
  // second one the running dump is on disk as well.
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}"));
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}"));
  const std::string dump = read_text(running);
  // The dump holds the line ends as JSON escapes, so backslashes are looked for here and not real
  // line ends.
  EXPECT_NE(dump.find("Score:  0\\r\\nLines: 0\\r\\nLevel: 1"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("Game Over"), std::string::npos);
  EXPECT_NE(dump.find("\"content\": {\"x\": 0, \"y\": "), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"w\": 344, \"h\": 528}"), std::string::npos) << dump;
  EXPECT_NE(dump.find("{\"kind\": \"close\", \"id\": 2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("{\"kind\": \"link\", \"id\": 1, \"text\": \"Play / Pause\""),
            std::string::npos) << dump;

  // No quit is sent: hiding the window stops the main loop, and the program prints its last line
  // by itself.
  probe.send("key Escape");
  EXPECT_TRUE(probe.wait_for("{\"done\": \"quit\"}")) << probe.seen;
  EXPECT_EQ(probe.wait(), 0);
  std::remove(data.c_str());
  std::remove(idle.c_str());
  std::remove(running.c_str());
}
