// The login scene of uiprobe: the account from the data, the designed ids and the content
// rectangle in the dump, Enter sending the stored password, and form calls fed from a worker.
#include "uiprobe_probe.h"

using namespace uiprobe_test;

namespace
{
// The null check keeps a missing file from crashing the test; the failed read is recorded and the
// searches then run on an empty text.
std::string read_text(const std::string &path)
{
  gchar *text = nullptr;
  EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) << path;
  std::string out = text ? text : "";
  g_free(text);
  return out;
}
} // namespace

TEST(LoginScene, StoredAccountEnterAndWorkerCalls)
{
  const std::string data = temp_path("login.json");
  // The account says that a password is stored, and bootstrap_password is what the settings fake
  // hands out for it. Enter has to send exactly this text.
  g_file_set_contents(
      data.c_str(),
      "{\"account\": {\"user\": \"alice\", \"password_stored\": true, \"presence\": 2, "
      "\"bootstrap_password\": \"stored-pw\"}, \"remember\": [true, true, false], "
      "\"state\": 1, \"HideAdvancedLogin\": 1, \"content\": [360, 560]}",
      -1, nullptr);
  Probe probe({"login", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  probe.send("settle");
  const std::string first = temp_path("login-1.json"), second = temp_path("login-2.json");
  probe.send("dump " + first);
  probe.send("shot " + shot_path("login.png"));
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
  const std::string dump = read_text(first);
  EXPECT_NE(dump.find("{\"kind\": \"edit\", \"id\": 1282, \"text\": \"alice\""), std::string::npos)
      << dump;
  EXPECT_NE(dump.find("{\"kind\": \"PresenceButton\", \"id\": 1284, \"text\": \"2\""),
            std::string::npos)
      << dump;
  // The content is the window less 4 pixels at the left, right and bottom: from 360 by 560 come
  // 360 - 8 = 352 and 560 - 4 = 556.
  EXPECT_NE(dump.find("\"content\": {\"x\": 4, \"y\": 0, \"w\": 352, \"h\": 556}"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("{\"kind\": \"text\", \"id\": 0, \"text\": \"Username\""), std::string::npos)
      << dump;

  // Enter with the placeholder untouched: the stored password, never the placeholder.
  probe.send("key Return");
  // The arguments are user, password and presence, the last as a text. The line comes from the
  // scene's timer, which empties the call log, so it has to be waited for.
  ASSERT_TRUE(probe.wait_for(
      "{\"call\": \"sign_in\", \"args\": [\"alice\", \"stored-pw\", \"2\"], \"main\": true}"))
      << probe.seen;
  EXPECT_EQ(probe.seen.find("MarbleFinch"), std::string::npos);

  // These form calls come from a worker thread, one after the other. The settle that follows lets
  // the main loop catch up before the form is dumped.
  probe.send("feed {\"op\": \"enable\", \"args\": [false], \"thread\": true}");
  probe.send("feed {\"op\": \"set_user_texts\", \"args\": [\"Login failed\", \"No answer\"], "
             "\"thread\": true}");
  probe.send("feed {\"op\": \"show_status_text\", \"args\": [\"Waiting for next login "
             "attempt...\"], \"thread\": true}");
  probe.send("settle");
  probe.send("dump " + second);
  probe.send("shot " + shot_path("login-busy.png"));
  // The shot was sent after the dump, so its answer means that the second dump is complete.
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
  const std::string busy = read_text(second);
  EXPECT_NE(busy.find("\"text\": \"No answer\""), std::string::npos) << busy;
  EXPECT_NE(busy.find("\"text\": \"Waiting for next login attempt...\""), std::string::npos)
      << busy;

  probe.send("key Escape");
  // Escape reaches the control's cancel() and leaves the scene running, so unlike in the game
  // scene an explicit quit has to follow.
  ASSERT_TRUE(probe.wait_for("{\"call\": \"cancel\", \"args\": [], \"main\": true}")) << probe.seen;
  probe.send("quit");
  EXPECT_EQ(probe.wait(), 0);
  std::remove(data.c_str());
  std::remove(first.c_str());
  std::remove(second.c_str());
}
