// Two zuna processes on one X display: the second hands over to the first or gives way, the
// first ends on the exit command, and a display with too old an OpenGL stops start-up.
#include "zuna_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Instances = ZunaTesting::ZunaProcessTest;
using ZunaTesting::ToolRun;

TEST_F(Instances, SecondStartHandsOverAndExitEndsTheFirst)
{
  start_first({"/logon"});
  EXPECT_TRUE(wait_visible(false)) << "started hidden with /logon";

  ToolRun second = run({"zuna", "/logon"});
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(wait_visible(false)) << "a start at logon changes nothing";

  second = run({"zuna"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(wait_visible(true)) << "the running instance shows itself";

  const ToolRun exit_command = run({"zuna-dde", "xcommand exit"});
  EXPECT_EQ(exit_command.out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
  const std::string audit = audit_log();
  EXPECT_NE(audit.find("Starting application - version 4.0 dev build 7438\n"), std::string::npos)
      << audit;
  const std::string last = "Ending application\n\n";
  ASSERT_GE(audit.size(), last.size());
  EXPECT_EQ(audit.substr(audit.size() - last.size()), last) << audit;
}

TEST_F(Instances, TooOldOpenGlStopsStartUp)
{
  const ToolRun r = run({"zuna"}, {"MESA_GL_VERSION_OVERRIDE=1.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("zuna: For video display Zuna requires support for OpenGL version 1.2 "
                       "or higher.\nThis system currently only supports OpenGL version 1.1.\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(window_visible());
  EXPECT_FALSE(fs::exists(home / "data/BRASOLIN/Zuna/2.0/Logs/Audit.log")) << "nothing started";
}

TEST_F(Instances, UnknownOpenGlVersionGoesOnWithAWarningInTheLog)
{
  // No display to ask: start-up goes on, the main window cannot be made, and the program ends.
  const ToolRun r = run({"zuna"}, {"DISPLAY="});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(home / "data/BRASOLIN/Zuna/2.0/Logs/Default.log", std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("OpenGL version not known"), std::string::npos) << log;
  EXPECT_NE(audit_log().find("Ending application"), std::string::npos) << audit_log();
}

TEST_F(Instances, WindowPlacedFromTheStoreAndSavedOnExit)
{
  // Top-left off the desktop (-1000, 100): moved to (0, 0) with its size kept.
  for (auto [name, value] : {std::pair{"ApplicationWindowLeft", "4294966296"},
                             {"ApplicationWindowTop", "100"},
                             {"ApplicationWindowRight", "4294966796"},
                             {"ApplicationWindowBottom", "700"}})
    ASSERT_EQ(run({"zuna-settings", "set", name, value}).status, 0);
  start_first({});
  ASSERT_TRUE(wait_visible(true));
  gchar *out = nullptr;
  g_spawn_command_line_sync(
      "xdotool search --onlyvisible --classname Rux_AppFrame getwindowgeometry --shell", &out,
      nullptr, nullptr, nullptr);
  const std::string geometry = out ? out : "";
  g_free(out);
  EXPECT_NE(geometry.find("X=0\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Y=0\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("WIDTH=500\n"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("HEIGHT=600\n"), std::string::npos) << geometry;

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
  EXPECT_EQ(run({"zuna-settings", "get", "ApplicationWindowLeft"}).out, "0\n");
  EXPECT_EQ(run({"zuna-settings", "get", "ApplicationWindowRight"}).out, "500\n");
  EXPECT_EQ(run({"zuna-settings", "get", "ApplicationWindowBottom"}).out, "600\n");
}
