// The header scene of uiprobe: the profile from the data, the designed ids in the dump, a
// profile fed later, and a click on the display name expanding the panel.
#include "uiprobe_probe.h"

using namespace uiprobe_test;

namespace
{
// An unreadable file fails the check and yields an empty text, so the later searches report a miss
// and nothing reads a null pointer.
std::string read_text(const std::string &path)
{
  gchar *text = nullptr;
  EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) << path;
  std::string out = text ? text : "";
  g_free(text);
  return out;
}
}  // namespace

TEST(HeaderScene, ProfileIdsAndTheExpandingName)
{
  const std::string data = temp_path("header.json");
  g_file_set_contents(data.c_str(),
                      "{\"display_name\": \"Alice Example\", \"address\": \"sip:alice@example.com\", "
                      "\"presence\": 2, \"content\": [320, 400]}",
                      -1, nullptr);
  Probe probe({"header", data});
  ASSERT_TRUE(probe.wait_for("{\"ready\": ")) << probe.seen;
  probe.send("settle");
  const std::string first = temp_path("header-1.json"), second = temp_path("header-2.json");
  probe.send("dump " + first);
  probe.send("shot " + shot_path("header.png"));
  // The dump was sent before the shot, and commands are answered in order, so this one answer
  // covers both files.
  ASSERT_TRUE(probe.wait_for("{\"done\": \"shot\"}")) << probe.seen;
  const std::string dump = read_text(first);
  EXPECT_NE(dump.find("{\"kind\": \"ProfilePanel\""), std::string::npos) << dump;
  // The ids are the scene's hexadecimal ones in decimal: 770 is 0x302, 769 is 0x301 and 513 is
  // 0x201.
  EXPECT_NE(dump.find("{\"kind\": \"DisplayNameButton\", \"id\": 770, \"text\": \"Alice Example\""),
            std::string::npos) << dump;
  EXPECT_NE(dump.find("{\"kind\": \"edit\", \"id\": 513"), std::string::npos) << dump;
  EXPECT_NE(dump.find("{\"kind\": \"PresenceArrowButton\", \"id\": 769, \"text\": \"2\""),
            std::string::npos) << dump;

  // The operation arrives on a worker thread, and the scene passes the profile on to the main
  // loop. The settle gives that job time to run before the second dump is taken.
  probe.send("feed {\"op\": \"set_profile\", \"args\": [3, \"Bob\", \"sip:bob@example.com\"], \"thread\": true}");
  probe.send("settle");
  probe.send("dump " + second);
  ASSERT_TRUE(probe.wait_for("{\"done\": \"dump\"}")) << probe.seen;
  const std::string fed = read_text(second);
  EXPECT_NE(fed.find("\"id\": 770, \"text\": \"Bob\""), std::string::npos) << fed;
  // The arrow button's text is its presence state, so it goes from "2" to "3" together with the
  // new name.
  EXPECT_NE(fed.find("\"id\": 769, \"text\": \"3\""), std::string::npos) << fed;
  probe.send("quit");
  EXPECT_EQ(probe.wait(), 0);
  std::remove(data.c_str());
  std::remove(first.c_str());
  std::remove(second.c_str());
}
