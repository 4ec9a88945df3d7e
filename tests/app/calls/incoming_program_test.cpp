// zuna signed in on the simulated back end takes a call from a far end of its own process (the
// test caller it runs on SIGUSR1 and SIGUSR2): the alert opens and rings into the sound output
// the test names, and goes again when the caller gives up.
#include "zuna_process.h"

#include <cmath>
#include <csignal>
#include <cstring>

using namespace ZunaTesting;

namespace
{
constexpr char kCaller[] = "sim-caller@sim.zuna.test";

std::string slurp(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 16-bit samples of a WAVE file's data chunk; empty without one. A sound stopped before its
// end leaves the chunk's size unwritten: the rest of the file is taken then.
std::vector<int16_t> wave_samples(const std::string &bytes)
{
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const size_t rest = bytes.size() - at - 8;
      const size_t n = (size == 0 || size > rest ? rest : size) / 2;
      std::vector<int16_t> samples(n);
      memcpy(samples.data(), bytes.data() + at + 8, n * 2);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

double rms(const std::vector<int16_t> &samples)
{
  double sum = 0;
  for (int16_t s : samples)
    sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

class IncomingCall : public ZunaProcessTest
{
protected:
  void SetUp() override
  {
    ZunaProcessTest::SetUp();
    const fs::path logs = home / "data/BRASOLIN/Zuna/2.0/Logs";
    fs::create_directories(logs);
    std::ofstream(logs / "Logs.ini") << "[Default]\r\nLevel=DEBUG\r\n";
    for (auto [name, value] : {std::pair{"Username", "alice"},
                               {"Domain", "sim.zuna.test"},
                               {"RememberUsername", "1"},
                               {"RememberPassword", "1"},
                               {"AutoSignIn", "On"}})
      ASSERT_EQ(run({"zuna-settings", "set", name, value}).status, 0) << name;
  }

  std::string default_log() const
  {
    return slurp(home / "data/BRASOLIN/Zuna/2.0/Logs/Default.log");
  }

  bool wait_for_log(const std::string &text)
  {
    for (int i = 0; i < 1200; i++) {
      if (default_log().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The program's visible incoming-call pop-ups.
  static size_t alerts()
  {
    const std::string out =
        output_of("xdotool search --onlyvisible --name \"^Incoming call from:$\"");
    return size_t(std::count(out.begin(), out.end(), '\n'));
  }
  static bool wait_alerts(size_t n)
  {
    for (int i = 0; i < 600; i++) {
      if (alerts() == n)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};
} // namespace

TEST_F(IncomingCall, AlertRingsAndGoesWhenTheCallerGivesUp)
{
  const fs::path wav = home / "ring.wav";
  start_first({"/logon"}, {"ZUNA_STUB_BACKEND=1", std::string("ZUNA_STUB_CALLER=") + kCaller,
                           "ZUNA_AUDIO_SINK=wavenc ! filesink sync=true location=" + wav.string()});
  ASSERT_TRUE(wait_for_log("Changing state from AUTO_LOGGING_IN to LOGGED_IN")) << default_log();
  EXPECT_EQ(alerts(), 0u);

  ASSERT_EQ(kill(first, SIGUSR1), 0);
  ASSERT_TRUE(wait_alerts(1)) << "no alert for the call\n" << default_log();
  // The tone loops into the file while the alert shows.
  for (int i = 0; i < 600 && (!fs::exists(wav) || fs::file_size(wav) < 64000); i++)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(wav)) << "nothing played";
  EXPECT_GE(fs::file_size(wav), 64000u);

  ASSERT_EQ(kill(first, SIGUSR2), 0);
  EXPECT_TRUE(wait_alerts(0)) << "the alert stays after the caller gave up";
  const std::vector<int16_t> samples = wave_samples(slurp(wav));
  EXPECT_GT(samples.size(), 16000u);
  EXPECT_GT(rms(samples), 1000.0) << "the ring tone is silent";

  EXPECT_EQ(run({"zuna-dde", "xcommand exit"}).out, "0\n");
  EXPECT_EQ(wait_first(60s), 0);
}
