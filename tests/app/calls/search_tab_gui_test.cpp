// The program signed in over the simulated back end: what the user types goes to the search
// field, and the search tab fills with the simulated phonebook's answer.
#include "zuna_process.h"

using namespace ZunaTesting;

namespace
{
class SearchTab : public ZunaProcessTest
{
protected:
  std::string main_window() const
  {
    const std::string ids = output_of("xdotool search --onlyvisible --classname Rux_AppFrame");
    return ids.substr(0, ids.find('\n'));
  }
};

TEST_F(SearchTab, TypingFillsTheSearchTabFromTheSimulatedPhonebook)
{
  log_debug_lines();
  store_automatic_sign_in();
  start_first({}, {"ZUNA_STUB_BACKEND=1"});
  ASSERT_TRUE(wait_visible(true));
  ASSERT_TRUE(wait_for_log("Changing state from AUTO_LOGGING_IN to LOGGED_IN")) << default_log();

  // The signed-in layout appears after the sign-in is reported: type until a search starts.
  const std::string window = main_window();
  ASSERT_FALSE(window.empty());
  bool searched = false;
  for (int attempt = 0; attempt < 20 && !searched; attempt++) {
    command_ok("xdotool windowfocus --sync " + window);
    command_ok("xdotool type --delay 30 ali");
    for (int i = 0; i < 40 && !searched; i++) {
      searched = default_log().find("SearchController: Search ") != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(searched) << default_log();
  // The simulated phonebook answers each search with its one contact, which the tab shows as
  // one row.
  EXPECT_TRUE(wait_for_log("shows 1 rows of 1 results")) << default_log();
  std::this_thread::sleep_for(300ms);
  screenshot("search-tab");

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
}
} // namespace
