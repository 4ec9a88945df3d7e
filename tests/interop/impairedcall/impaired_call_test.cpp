// Calls between two personas over an impaired network, one scenario per test, each seeded
// (KEZ_IMPAIRED_SEED replaces the seed, KEZ_IMPAIRED_SECONDS the length, for a run of one's own).
// Each run writes its figures per second as <scenario>.csv and a plot <scenario>.png to
// KEZ_IMPAIRED_OUT.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "kamailio.h"
#include "kezcallparty.h"
#include "kezimpairedcall.h"
#include "kezpersona.h"

using kezimpair::CallResult;
using kezimpair::Direction;
using kezimpair::Scenario;

namespace
{

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    kez_persona_startup();
    kezcalls::show_logs_when_asked();
  }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

class ImpairedCall : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Kamailio::available())
      GTEST_SKIP() << "kamailio not installed";
  }
  CallResult run(Scenario s)
  {
    if (const char *seed = getenv("KEZ_IMPAIRED_SEED"))
      s.seed = uint32_t(strtoul(seed, nullptr, 10));
    if (const char *seconds = getenv("KEZ_IMPAIRED_SECONDS"))
      s.seconds = atof(seconds);
    const char *out = getenv("KEZ_IMPAIRED_OUT");
    CallResult r = kezimpair::run_call(s, out ? out : "");
    printf("%s seed %u\n  a->b: %s\n  b->a: %s\n  figures: %s %s\n", s.name.c_str(), s.seed,
           r.a_to_b.summary().c_str(), r.b_to_a.summary().c_str(), r.csv.c_str(), r.png.c_str());
    EXPECT_TRUE(r.connected) << r.error;
    return r;
  }
};

TEST_F(ImpairedCall, Baseline)
{
  Scenario s;
  s.name = "baseline";
  s.seconds = 60;
  s.seed = 1;
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    EXPECT_GT(d->video_sent, 0);
    // Frames still in flight when the measurement ends are all that may be missing.
    EXPECT_GE(d->video_rendered, d->video_sent - 3) << d->summary();
    EXPECT_EQ(0u, d->freezes.size()) << d->summary();
    EXPECT_EQ(0, d->key_requests_sent) << d->summary();
  }
}

TEST_F(ImpairedCall, Loss)
{
  Scenario s;
  s.name = "loss";
  s.seconds = 60;
  s.seed = 7;
  s.a_to_b.loss_percent = s.b_to_a.loss_percent = 10;
  s.a_to_b.jitter_ms = s.b_to_a.jitter_ms = 100;
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    EXPECT_GE(d->video_rendered, 0.85 * d->video_sent) << d->summary();
    EXPECT_LE(d->longest_freeze(), 2.0) << d->summary();
    EXPECT_LT(d->audio_concealed_ms, 0.15 * d->audio_played_ms) << d->summary();
    EXPECT_LE(d->longest_audio_gap(), 0.2) << d->summary();
  }
}

// Losses of several packets in a row, which FEC of single losses does not repair.
TEST_F(ImpairedCall, Bursts)
{
  Scenario s;
  s.name = "bursts";
  s.seconds = 30;
  s.seed = 11;
  for (Direction *d : {&s.a_to_b, &s.b_to_a})
    d->burst_loss_percent = 3, d->burst_mean = 5;
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    EXPECT_GT(d->video_rendered, 0);
    EXPECT_LE(d->longest_freeze(), 1.0) << d->summary();
  }
}

// Nothing passes either way for a second in the middle of the call.
TEST_F(ImpairedCall, Outage)
{
  Scenario s;
  s.name = "outage";
  s.seconds = 20;
  s.seed = 3;
  const double from = 8, to = 9;
  s.a_to_b.outages = s.b_to_a.outages = {{from, to}};
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    const double picture = d->picture_after(to), audio = d->audio_after(to);
    printf("after the outage: picture in %.3f s, audio in %.3f s\n", picture, audio);
    EXPECT_GE(picture, 0) << d->summary();
    EXPECT_LE(picture, 2.0) << d->summary();
    EXPECT_GE(audio, 0) << d->summary();
    EXPECT_LE(audio, 0.3) << d->summary();
    // Once the picture is back it stays.
    EXPECT_LE(d->longest_freeze_from(to + std::max(picture, 0.0)), 1.0) << d->summary();
  }
}

} // namespace
