// The program against a kamailio started by scripts/local-kamailio.sh: `zuna /logon` with stored
// settings signs in (the binding in kamcmd's location dump, the progress texts in the log), the
// exit command signs out first and ends with 0, a wrong password ends the automatic sign-in
// without a second attempt, and a server started after the program is reached by the first retry.
#include "program_fixture.h"

#include "kez_free_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace signin_test;
using namespace std::chrono_literals;

namespace
{
class ProgramSignIn : public ProgramFixture
{
};
} // namespace

TEST_F(ProgramSignIn, StoredSettingsSignInAndTheExitCommandSignsOutFirst)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), kPassword);
  start_zuna();

  ASSERT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  const std::string signed_in = logs();
  EXPECT_NE(signed_in.find("Connecting to 127.0.0.1:" + std::to_string(kam->port()) + "..."),
            std::string::npos)
      << explain();
  EXPECT_NE(signed_in.find(std::string("Registering at ") + kDomain + "..."), std::string::npos)
      << explain();

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
  EXPECT_TRUE(wait_binding(false, 10s)) << "the binding stays after the exit" << explain();
  const std::string all = logs();
  EXPECT_NE(all.find(change("LOGGED_IN", "CANCELLING", "USER_CANCEL/USER_SIGN_OUT")),
            std::string::npos)
      << explain();
  EXPECT_EQ(all.find(kPassword), std::string::npos) << "the password is in a log";
}

TEST_F(ProgramSignIn, WrongPasswordEndsTheAutomaticSignInWithoutRetry)
{
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
  store_account(kam->port(), "not-the-password");
  start_zuna();

  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_OUT", "NON_RETRY_FAILURE"), 120s))
      << explain();
  // The first retry would come after 5 s: wait well beyond it.
  std::this_thread::sleep_for(12s);
  const std::string all = logs();
  EXPECT_EQ(count(all, "Connecting to 127.0.0.1:"), 1u) << explain();
  EXPECT_EQ(all.find("from WAIT"), std::string::npos) << explain();
  EXPECT_EQ(all.find("to LOGGED_IN"), std::string::npos) << explain();
  EXPECT_EQ(kam->ul_dump().find("AoR: alice"), std::string::npos);
  EXPECT_EQ(all.find("not-the-password"), std::string::npos) << "the password is in a log";

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
}

TEST_F(ProgramSignIn, AServerStartedLaterIsReachedByTheFirstRetry)
{
  const int port = kez_test::free_sip_port();
  ASSERT_GT(port, 0);
  store_account(port, kPassword);
  start_zuna();
  // Started 3 s after the program, and not before its first attempt failed: the first retry
  // comes 5 s after that failure. (Registering without provisioning, the framework reports the
  // sign-in before the registrar answered, so the failure may come from LOGGED_IN.)
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(wait_log(" to WAIT on event RETRY_FAILRUE", 120s)) << explain();
  ASSERT_TRUE(kam->start("alice", kPassword, kDomain, port)) << kam->last().err;

  EXPECT_TRUE(wait_binding(true, 120s)) << explain();
  ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();
  const std::string all = logs();
  EXPECT_EQ(count(all, " to WAIT on event RETRY_FAILRUE"), 1u) << explain();
  EXPECT_EQ(count(all, change("WAIT", "AUTO_LOGGING_IN", "LOGIN")), 1u) << explain();

  EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
  EXPECT_EQ(zuna.wait(120000), 0) << explain();
  EXPECT_TRUE(wait_binding(false, 10s)) << explain();
}
