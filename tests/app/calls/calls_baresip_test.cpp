// Incoming calls from baresip to the program signed in at a local kamailio: the call rings (the
// ring tone reaches the test's audio sink and is not silence) and shows the alert pop-up; the
// caller hanging up before an answer takes the pop-up away and leaves a missed call naming the
// caller in the account's recentcalls.xml; a later call answered with the pop-up's Answer button
// is established on baresip's side.
#include "program_fixture.h"

#include "baresip.h"
#include "kez_command.h"
#include "kez_test_time.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace signin_test;
using kez_test::command_ok;
using kez_test::output_of;
using namespace std::chrono_literals;

namespace
{
const char kAlertTitle[] = "Incoming call from:";

// The visible incoming-call pop-ups' X window ids.
std::vector<std::string> alert_windows()
{
  std::istringstream lines(
      output_of(std::string("xdotool search --onlyvisible --name '^") + kAlertTitle + "$'"));
  std::vector<std::string> ids;
  for (std::string l; std::getline(lines, l);)
    if (!l.empty())
      ids.push_back(l);
  return ids;
}

// Level of the 16-bit samples of a WAVE file being written: the data chunk is read to the end
// of the file, since its length is set only once the writer finishes. -1 when the file is not
// 16-bit PCM WAVE or holds fewer than min_samples.
double wave_rms(const fs::path &file, size_t min_samples)
{
  const std::string d = slurp(file);
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0)
    return -1;
  int bits = 0;
  for (size_t at = 12; at + 8 <= d.size();) {
    uint32_t len = 0;
    std::memcpy(&len, d.data() + at + 4, 4);
    const std::string id = d.substr(at, 4);
    if (id == "fmt " && at + 8 + 16 <= d.size()) {
      uint16_t format = 0, b = 0;
      std::memcpy(&format, d.data() + at + 8, 2);
      std::memcpy(&b, d.data() + at + 22, 2);
      bits = format == 1 ? b : 0;
    } else if (id == "data") {
      if (bits != 16)
        return -1;
      const size_t n = (d.size() - at - 8) / 2;
      if (n < min_samples)
        return -1;
      double sum = 0;
      for (size_t i = 0; i < n; i++) {
        int16_t s = 0;
        std::memcpy(&s, d.data() + at + 8 + 2 * i, 2);
        sum += double(s) * s;
      }
      return std::sqrt(sum / double(n));
    }
    if (len > d.size())
      return -1;
    at += 8 + len + (len & 1);
  }
  return -1;
}

// The <Call> elements of a recentcalls.xml text.
std::vector<std::string> recent_calls(const std::string &xml)
{
  std::vector<std::string> calls;
  for (size_t at = xml.find("<Call>"); at != std::string::npos; at = xml.find("<Call>", at + 1)) {
    const size_t end = xml.find("</Call>", at);
    if (end == std::string::npos)
      break;
    calls.push_back(xml.substr(at, end - at));
  }
  return calls;
}

// A missed call: incoming, never started, ended by the caller.
bool is_missed_from(const std::string &call, const std::string &who)
{
  return call.find(who) != std::string::npos &&
         call.find("<Direction>2</Direction>") != std::string::npos &&
         call.find("<Started>0</Started>") != std::string::npos &&
         call.find("<EndedReason>2</EndedReason>") != std::string::npos;
}

class CallsFromBaresip : public ProgramFixture
{
protected:
  void SetUp() override
  {
    ProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    if (!Baresip::available())
      GTEST_SKIP() << "baresip not installed";
    if (output_of("sh -c 'command -v xdotool'").empty())
      GTEST_SKIP() << "xdotool not installed";
    ring_file = home / "ring.wav";
    ASSERT_TRUE(kam->start("alice", kPassword, kDomain)) << kam->last().err;
    store_account(kam->port(), kPassword);
    // The sink runs at the clock's pace, so a looped tone grows the file by its length only.
    start_zuna({"ZUNA_AUDIO_SINK=wavenc ! filesink sync=true location=" + ring_file.string()});
    ASSERT_TRUE(wait_binding(true, 120s)) << explain();
    ASSERT_TRUE(wait_log(change("AUTO_LOGGING_IN", "LOGGED_IN", "LOGGED_IN"), 60s)) << explain();

    BaresipOptions o;
    o.user = "bob";
    o.domain = "127.0.0.1";
    ASSERT_TRUE(bob.start(o)) << bob.error();
    callee = "sip:alice@127.0.0.1:" + std::to_string(kam->port());
  }

  void TearDown() override
  {
    if (zuna.running()) {
      EXPECT_EQ(tool({"zuna-dde", "xcommand exit"}), "0\n");
      EXPECT_EQ(zuna.wait(120000), 0) << explain();
    }
    bob.stop();
    ProgramFixture::TearDown();
  }

  std::string explain() const { return ProgramFixture::explain() + "\n--- baresip:\n" + bob.log(); }

  // Waits until the number of visible pop-ups is n.
  bool wait_alerts(size_t n, std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (alert_windows().size() == n)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Waits until the ring file holds at least half a second of sound (at 8 kHz mono or more)
  // whose level is well above silence.
  bool wait_ring(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (wave_rms(ring_file, 4000) > 500)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Whether the ring file still grows: a playing tone writes its samples at the clock's pace,
  // so three seconds show it even on a loaded machine.
  bool ring_goes_on()
  {
    std::error_code ec;
    const auto before = fs::file_size(ring_file, ec);
    std::this_thread::sleep_for(3s);
    return fs::file_size(ring_file, ec) > before;
  }

  bool wait_missed_call(std::chrono::seconds limit, size_t calls)
  {
    const fs::path file = account_folder() / "recentcalls.xml";
    const auto end = std::chrono::steady_clock::now() + kez_test::scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      size_t missed = 0;
      for (const std::string &c : recent_calls(slurp(file)))
        missed += is_missed_from(c, "bob@127.0.0.1");
      if (missed >= calls)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Dials the program; true once it rings there (baresip got 180) and its pop-up shows.
  bool ring_in()
  {
    return bob.command("dial", callee) && bob.waitEvent("CALL_RINGING", 60000) &&
           wait_alerts(1, 60s);
  }

  fs::path ring_file;
  Baresip bob;
  std::string callee;
};
} // namespace

TEST_F(CallsFromBaresip, ACallRingsAndHangingUpFirstLeavesAMissedCall)
{
  ASSERT_TRUE(ring_in()) << explain();
  EXPECT_TRUE(wait_ring(60s)) << "no audible ring tone in " << ring_file << explain();

  ASSERT_TRUE(bob.command("hangup")) << explain();
  EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 30000)) << explain();
  EXPECT_TRUE(wait_alerts(0, 60s)) << "the pop-up stays after the caller hung up" << explain();
  EXPECT_FALSE(ring_goes_on()) << "the tone goes on after the caller hung up";
  EXPECT_TRUE(wait_missed_call(60s, 1)) << slurp(account_folder() / "recentcalls.xml") << explain();
}

TEST_F(CallsFromBaresip, ASecondCallAnsweredWithThePopUpIsEstablished)
{
  ASSERT_TRUE(ring_in()) << explain();
  ASSERT_TRUE(bob.command("hangup")) << explain();
  ASSERT_TRUE(bob.waitEvent("CALL_CLOSED", 30000)) << explain();
  ASSERT_TRUE(wait_alerts(0, 60s)) << explain();

  ASSERT_TRUE(ring_in()) << explain();
  const std::vector<std::string> shown = alert_windows();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(kez_test::click_alert_answer(shown[0])) << explain();
  ASSERT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 60000)) << explain();
  EXPECT_TRUE(wait_alerts(0, 60s)) << "the pop-up stays after the answer" << explain();
  EXPECT_FALSE(ring_goes_on()) << "the tone goes on after the answer";

  ASSERT_TRUE(bob.command("hangup")) << explain();
  EXPECT_TRUE(bob.waitEvent("CALL_CLOSED", 30000)) << explain();
  // Only the first call was missed.
  EXPECT_TRUE(wait_missed_call(60s, 1)) << explain();
  size_t missed = 0;
  for (const std::string &c : recent_calls(slurp(account_folder() / "recentcalls.xml")))
    missed += is_missed_from(c, "bob@127.0.0.1");
  EXPECT_EQ(missed, 1u) << slurp(account_folder() / "recentcalls.xml");
}
