/*
 * Checks the logging setup end to end with real files in a temporary folder. Two tests configure
 * logging, send records through the framework's shared logger, release the setup and only then
 * read the files, since records are queued until the release. A third test runs the masking of key
 * material alone, on fixed strings.
 */
#include "log_setup.h"

#include "command_line.h"
#include "cxxkez.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Rux;
namespace fs = std::filesystem;

namespace
{
// GoogleTest takes ownership of the registered object, runs SetUp before the first test and
// TearDown after the last, so one framework session serves them all.
class Framework : public ::testing::Environment
{
public:
  void SetUp() override { Kez::Persona::startup(); }
  void TearDown() override { Kez::Persona::cleanup(); }
};
const auto *g_framework = ::testing::AddGlobalTestEnvironment(new Framework);

fs::path temp_folder()
{
  // A writable array, because mkdtemp replaces the X's in place; the returned path copies the
  // result before the array goes.
  char tmpl[] = "/tmp/zuna-logsetup-XXXXXX";
  return mkdtemp(tmpl);
}

std::string slurp(const fs::path &p)
{
  // Binary mode keeps the \r\n of SIP text intact; a file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void log(const std::string &context, int level, const std::string &message)
{
  std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
  Kez::LogRecord record(context, Kez::LogRecordLevel(level), message);
  logger->write(&record);
}

const int kAudit = int(Kez::LogRecordLevel::Audit);
}  // namespace

TEST(LogSetup, FirstStartWritesDefaultsAndRoutesRecords)
{
  const fs::path dir = temp_folder();
  {
    LoggingSetup logging;
    logging.setup_logging(CommandLine(std::vector<std::string>{}), dir);
    EXPECT_EQ(slurp(dir / "Logs.ini"), kDefaultLogsIni);
    // The files are already there before the first record is logged.
    for (const char *f : {"Default.log", "Audit.log", "SIP.log", "GStreamer.log"})
      EXPECT_TRUE(fs::exists(dir / f)) << f;
    std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
    EXPECT_EQ(int(logger->get_default_interest()), 300);
    EXPECT_EQ(int(logger->get_interest("SIP")), 300);

    log("Client", kAudit, "Starting application\n\n");
    log("SIP", 200, "INVITE\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32\r\n");
    // Lower numbers are more severe: with an interest of 300, level 200 is written and 400 is
    // dropped.
    log("Client", 200, "to the default file");
    log("Client", 400, "below the default level");
    logging.release();  // writes what is queued
  }
  const std::string audit = slurp(dir / "Audit.log");
  EXPECT_NE(audit.find(" Client\nStarting application\n\n"), std::string::npos) << audit;
  // The message's own line ends must close the file, with nothing added after them.
  EXPECT_EQ(audit.size() - audit.find("Starting"), std::string("Starting application\n\n").size());
  const std::string sip = slurp(dir / "SIP.log");
  EXPECT_NE(sip.find(" ERROR PID "), std::string::npos) << sip;
  EXPECT_NE(sip.find("inline:<hidden>|2^20|1:32"), std::string::npos) << sip;
  EXPECT_EQ(sip.find("d0RmdmcmVCspeEc3"), std::string::npos);
  const std::string def = slurp(dir / "Default.log");
  EXPECT_NE(def.find("to the default file"), std::string::npos);
  EXPECT_EQ(def.find("below the default level"), std::string::npos);
  EXPECT_EQ(def.find("Starting application"), std::string::npos) << "each record in one file";
  fs::remove_all(dir);
}

TEST(LogSetup, IniChoosesLevelsAndFiles)
{
  const fs::path dir = temp_folder();
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the setup reads it.
  std::ofstream(dir / "Logs.ini") << "[Default]\nLevel=warning\n[SIP]\nLevel=250\nSeparateFile=0\n"
                                     "[Audit]\nLevel=600\nMaxFileSize=10\n[../x]\nLevel=500\n";
  {
    LoggingSetup logging;
    logging.setup_logging(CommandLine(std::vector<std::string>{"/debuglog"}), dir);
    std::unique_ptr<Kez::Logger> logger(Kez::Logger::the_logger());
    EXPECT_EQ(int(logger->get_default_interest()), 0) << "names are case-sensitive";
    EXPECT_EQ(int(logger->get_interest("SIP")), 250);
    EXPECT_EQ(int(logger->get_interest("../x")), 500);
    // Level 200 passes SIP's own 250 although the default interest is 0, and SeparateFile=0 sends
    // it to Default.log.
    log("SIP", 200, "sip record");
    // Two 40-character records would exceed a MaxFileSize of 10 if that section counted.
    log("Client", kAudit, std::string(40, 'a'));
    log("Client", kAudit, std::string(40, 'b'));
    logging.release();
  }
  EXPECT_FALSE(fs::exists(dir / "SIP.log"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "x.log"));
  EXPECT_NE(slurp(dir / "Default.log").find("sip record"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "Audit.log.1")) << "the Audit section is never read";
  fs::remove_all(dir);
}

TEST(LogSetup, HideSecrets)
{
  // Masking stops at a line end or a semicolon and leaves those in place; an empty value gets no
  // mark.
  const std::pair<std::string, std::string> cases[] = {
    {"plain text", "plain text"},
    {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:ABC+/=\r\n", "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:<hidden>\r\n"},
    {"inline:A;inline:B", "inline:<hidden>;inline:<hidden>"},
    {"a=key-mgmt:mikey AQEFgA==\n", "a=key-mgmt:mikey <hidden>\n"},
    {"ends with inline:", "ends with inline:"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(hide_secrets(in), out) << in;
}
