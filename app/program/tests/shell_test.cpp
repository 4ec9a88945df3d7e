/*
 * Checks the shell's helpers that need no window: log statements filtered by interest, Enforce and
 * ScopeGuard, the string table, the placing of a stored window rectangle and the numeric command
 * ids. A global test environment starts the Kez framework before the first test and cleans it up
 * after the last. The logging test collects what passes the filter in an appender of its own and
 * compares the records afterwards. The string, placement and id tests run tables of inputs and
 * expected values, and carry on after a mismatch so that one run shows every wrong row.
 */
#include "app_frame.h"
#include "message_box.h"
#include "shell_support.h"
#include "string_table.h"

#include "cxxkez.h"

#include <gtest/gtest.h>

using namespace Rux;

namespace
{
class Framework : public ::testing::Environment
{
public:
  void SetUp() override { Kez::Persona::startup(); }
  void TearDown() override { Kez::Persona::cleanup(); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. Googletest takes ownership of the environment and deletes it itself.
const auto *g_framework = ::testing::AddGlobalTestEnvironment(new Framework);

class Recorder : public Kez::LogAppenderBase
{
public:
  std::vector<std::pair<int, std::string>> records;
  void write(Kez::LogRecord *record) override
  {
    // Joins context and message with a colon, so one string comparison checks both.
    records.emplace_back(record->level.get(), record->context.get() + ":" + record->message.get());
  }
};
}  // namespace

TEST(Shell, LogStatementHonoursInterestButAlwaysAudit)
{
  std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
  auto *recorder = new Recorder;
  Kez::LogAppender held(*recorder);
  logger->add_appender(recorder);
  // Lower numbers are more severe here: with interest at Warning the statement at 200 is recorded
  // and the one at 400 is not.
  logger->set_interest("Client", Kez::LogRecordLevel::Warning);
  { LogStatement(*logger, LogStatement::kAudit) << "Starting application - version " << "4.0"; }
  {
    LogStatement s(*logger, 400);
    EXPECT_FALSE(s.active());
    // Writing to an inactive statement must do no harm. The block ends its life before the next
    // statement, so a record written on destruction would show up in the count as well.
    s << "dropped";
  }
  { LogStatement(*logger, 200, "Client") << "kept"; }
  // Even with interest at None the audit statement that follows must be recorded.
  logger->set_interest("Client", Kez::LogRecordLevel::None);
  { LogStatement(*logger, LogStatement::kAudit) << "Ending application"; }
  // Taken off the logger before the recorder is deleted at the end, so that the logger keeps no
  // pointer to a dead appender.
  logger->remove_appender(&held);
  // Four statements were made and the one at 400 was dropped, which leaves three.
  ASSERT_EQ(recorder->records.size(), 3u);
  EXPECT_EQ(recorder->records[0].second, "Client:Starting application - version 4.0");
  EXPECT_EQ(recorder->records[0].first, -1);
  EXPECT_EQ(recorder->records[1].second, "Client:kept");
  EXPECT_EQ(recorder->records[2].second, "Client:Ending application");
  delete recorder;
}

TEST(Shell, EnforceAndScopeGuard)
{
  EXPECT_THROW(Enforce(false), std::runtime_error);
  try {
    // The cast gives the null a pointer type, so this covers the pointer use of Enforce and the
    // message it throws when given none.
    Enforce(static_cast<const char *>(nullptr));
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Failure detected by Enforce");
  }
  EXPECT_EQ(Enforce(5), 5);
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  {
    ScopeGuard g([&] { ++runs; });
    g.dismiss();
  }
  {
    // Destructors are noexcept by default, so an exception leaving the guard's would terminate the
    // program; the guard has to catch it.
    ScopeGuard g([&] {
      ++runs;
      throw std::runtime_error("swallowed");
    });
  }
  // The first guard adds one, the dismissed one nothing, and the third adds one before it throws.
  EXPECT_EQ(runs, 2);
}

TEST(Shell, StringsOfTheShell)
{
  struct Case { unsigned id; const char *text; };
  // Texts with %s are compared as stored, since loading a string does not fill in its
  // placeholders.
  const Case cases[] = {
    {4096, "BRASOLIN Zuna"},
    {12371, "Exit"},
    {12372, "BRASOLIN Zuna is already running in another session"},
    {12373, "BRASOLIN Zuna is already running under another user account"},
    {12463, "Computer entering standby"},
    {12440, "Open Zuna"},
    // sign-in checks and progress
    {12388, "Connecting to %s..."},
    {12389, "Registering at %s..."},
    {12416, "Please provide username!"},
    {12417, "Please provide domain in the Advanced dialog!"},
    {12469, "'@' not allowed in username"},
    {12472, "username is too long"},
    {12473, "password is too long"},
    // sign-in failures by reason 1 to 13, and any other
    {12357, "due to registration failure.\nIf the problem persists contact IT support."},
    {12376, "No network.\nCheck connectivity."},
    {12378, "due to technical problems.\nTry logging in again later.\nIf the problem persists contact IT support."},
    {12377, "Wrong username, domain, and/or password.\nCheck spelling and Caps lock."},
    {12410, "Connection terminated by server.\nTry logging in again."},
    {12409, "Server did not respond in time"},
    {12411, "Connection rejected by server.\nTry logging in again later."},
    {12408, "Unable to connect to server"},
    {12427, "Could not find server in DNS"},
    {12460, "Could not find DNS\nCheck network connection"},
    {12470, "Did not receive provisioning in time"},
    {12428, "Internal Error"},
  };
  for (const Case &c : cases) {
    Glib::ustring text;
    EXPECT_TRUE(load_string_resource(text, c.id)) << c.id;
    EXPECT_EQ(text, c.text) << c.id;
  }
  // The four arguments fill the placeholders in order: 1 and 2 give the required version 1.2, then
  // 1 and 1 the present version 1.1.
  EXPECT_EQ(format_string_resource(12462, {1, 2, 1, 1}),
            "For video display Zuna requires support for OpenGL version 1.2 or higher.\n"
            "This system currently only supports OpenGL version 1.1.\n\n"
            "To run BRASOLIN Zuna, the system must be upgraded.");
}

TEST(Shell, WindowPlacedOnTheDesktop)
{
  struct Case { Settings::WindowRect in, out; };
  // On a 1280x1024 desktop, a rectangle whose corner lies outside moves to 0,0 and keeps its size:
  // -1500 to -1000 is 500 wide and becomes 0 to 500. A size larger than the desktop is cut while
  // the corner stays: 100 to 5100 becomes 100 to 1380, which is 100 + 1280. Edges are clamped to
  // plus or minus 1 << 20, so the reversed row ends with a width of -2097152 and no overflow.
  const Case cases[] = {
    {{100, 50, 500, 650}, {100, 50, 500, 650}},
    {{-1500, 10, -1000, 610}, {0, 0, 500, 600}},
    {{2000, 100, 2400, 700}, {0, 0, 400, 600}},
    {{100, 1100, 400, 1300}, {0, 0, 300, 200}},
    {{0, 0, 0, 0}, {0, 0, 0, 0}},
    // Extreme stored values are clamped before anything subtracts them.
    {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {0, 0, 1280, 1024}},
    {{-1, -1, INT32_MAX, INT32_MAX}, {0, 0, 1280, 1024}},
    {{INT32_MAX, 0, INT32_MIN, 10}, {0, 0, -2 * (1 << 20), 10}},
    {{100, 50, 100 + 5000, 50 + 4000}, {100, 50, 1380, 1074}},
  };
  for (const Case &c : cases) {
    const auto r = AppFrame::place_on_desktop(c.in, 1280, 1024);
    EXPECT_EQ(r.left, c.out.left);
    EXPECT_EQ(r.top, c.out.top);
    EXPECT_EQ(r.right, c.out.right);
    EXPECT_EQ(r.bottom, c.out.bottom);
  }
}

// The window's ids are the design's numbers, and the parts that send them use the same ones.
TEST(Shell, FrameIdsAreTheDesignsNumbers)
{
  // The expected numbers are written out instead of comparing one constant with another, so a
  // change made to both sides together is noticed too.
  const std::pair<int, int> ids[] = {
    {AppFrame::kShowAlert, 1025},        {AppFrame::kWakeDispatcher, 1031},
    {AppFrame::kChildBackground, 32769}, {AppFrame::kSignOutRequest, 32771},
    {AppFrame::kShowVideoWindow, 32772}, {AppFrame::kSettingsDialog, 32773},
    {AppFrame::kSignOutShort, 17},       {AppFrame::kShowSearchResults, 516},
    {AppFrame::kAdvanced, 1286},         {AppFrame::kForgetSignIn, 1287},
    {AppFrame::kAutomatic, 1290},        {AppFrame::kRestore, 8193},
    {AppFrame::kExit, 8194},             {AppFrame::kSignOut, 8195},
    {GUI::Layout::Login::kForgetSignIn, 1287}, {GUI::TrayIconImpl::kExit, 8194},
  };
  for (const auto &[id, number] : ids)
    EXPECT_EQ(id, number);
}
