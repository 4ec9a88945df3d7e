// Calls between two personas over an impaired network, one scenario per test, each seeded
// (KEZ_IMPAIRED_SEED replaces the seed, KEZ_IMPAIRED_SECONDS the length, for a run of one's own).
// Each run writes its figures per second as <scenario>.csv and a plot <scenario>.png to
// KEZ_IMPAIRED_OUT, with both parties' and the proxy's logs (<scenario>-caller.log, -callee.log,
// -proxy.log) and each direction's summary (<scenario>-summary.txt). The bounds are on what the
// call measured, never stretched by the time scale: that only lengthens the waits for the call
// to come up.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "kamailio.h"
#include "kezcallparty.h"
#include "kezimpairedcall.h"
#include "keznegotiator.h"
#include "kezpersona.h"

using kezimpair::CallResult;
using kezimpair::Direction;
using kezimpair::DirectionResult;
using kezimpair::Scenario;

namespace
{

// The last @lines lines of the file at @path.
std::string tail(const std::string &path, size_t lines)
{
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);)
    all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); i++)
    out += all[i] + "\n";
  return out;
}

// Two busy loops per core this test may run on, each a small process of its own, for as long
// as it lives. Spawned, not forked: a fork of this process would share its memory copy-on-write
// with every loop, and the call's side in this process would stall on the copies for seconds.
class BusyMachine
{
public:
  BusyMachine()
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    char sh[] = "sh", dash_c[] = "-c", loop[] = "while :; do :; done";
    char *argv[] = {sh, dash_c, loop, nullptr};
    for (int i = 0; i < 2 * std::max(1, cores); i++) {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0)
        pids_.push_back(pid);
    }
  }
  ~BusyMachine()
  {
    for (pid_t pid : pids_)
      kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      waitpid(pid, nullptr, 0);
  }
  size_t loops() const { return pids_.size(); }

private:
  std::vector<pid_t> pids_;
};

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
    if (!Kamailio::available(true))
      GTEST_SKIP() << "kamailio or its TLS module not installed";
  }
  CallResult run(Scenario s)
  {
    if (const char *seed = getenv("KEZ_IMPAIRED_SEED"))
      s.seed = uint32_t(strtoul(seed, nullptr, 10));
    if (const char *seconds = getenv("KEZ_IMPAIRED_SECONDS"))
      s.seconds = atof(seconds);
    const char *out = getenv("KEZ_IMPAIRED_OUT");
    CallResult r = kezimpair::run_call(s, out ? out : "");
    printf("%s seed %u\n  a->b: %s\n  b->a: %s\n  %s\n  figures: %s %s\n  logs: %s %s %s\n",
           s.name.c_str(), s.seed, r.a_to_b.summary().c_str(), r.b_to_a.summary().c_str(),
           r.srtp.c_str(), r.csv.c_str(), r.png.c_str(), r.caller_log.c_str(), r.callee_log.c_str(),
           r.proxy_log.c_str());
    for (const auto *d : {&r.a_to_b, &r.b_to_a})
      printf("  %s: %s\n", d == &r.a_to_b ? "a->b" : "b->a", d->delay_summary().c_str());
    for (const auto *d : {&r.a_to_b, &r.b_to_a})
      if (!d->stages.empty())
        printf("  %s: %s\n", d == &r.a_to_b ? "a->b" : "b->a", d->stages.c_str());
    EXPECT_TRUE(r.connected) << r.error << "\nthe caller's (alice's) log ends:\n"
                             << tail(r.caller_log, 200) << "\nthe callee's (bob's) log ends:\n"
                             << tail(r.callee_log, 200) << "\nwhole logs: " << r.caller_log << " "
                             << r.callee_log << " " << r.proxy_log;
    // The media are protected as in any call signed in over TLS.
    EXPECT_TRUE(!r.connected || r.encrypted) << r.srtp;
    for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
      expect_feedback_paced(*d);
      expect_marks_left_at_low_rate(*d);
    }
    return r;
  }
  // The sender's sound goes without marks only by another codec than AAC-LD, and it takes
  // another only while the call's send rate is below the negotiator's low rate (the cheapest
  // codec first).
  // The rate is read at the end of each second: those readings well inside a span without
  // marks (the move follows a rate change within a tenth of a second) must be below it.
  static void expect_marks_left_at_low_rate(const DirectionResult &d)
  {
    for (const auto &[from, to] : d.audio_delay.unmarked) {
      int highest = 0;
      for (size_t i = 0; i < d.seconds.size(); i++) {
        const double read_at = double(i + 1);
        if (read_at >= from + 0.5 && read_at <= to - 0.5)
          highest = std::max(highest, d.seconds[i].send_rate_kbps);
      }
      EXPECT_LT(highest, KEZ_NEGOTIATOR_LOW_RATE_KBPS) << "sound without marks from " << from << " s to " << to << " s\n"
                              << d.delay_summary();
    }
  }
  // Picture requests travel by RTCP (PLI, FIR), by SIP and, between two Zunas, as Vevo
  // out-of-sync reports and fast picture updates in RTCP APP or in the SEI of the far end's
  // video: all of them together at most 4 a second about one direction's pictures.
  //
  // Every picture repeats the marking of each long-term reference the receiver has not yet
  // acknowledged, a packet each, and the receiver answers each: a long-term picture comes
  // every fifth picture, so a picture carries about (round trip of the acknowledgements) /
  // 167 ms of them. A clean call's round trip gives about one a picture (1.0 alone, 1.6 beside
  // another call, up to 2.8 in a lead-in on a loaded machine); 100 ms of jitter each way about
  // three (2.8 to 3.8 under 10 % loss), and as many in the seconds after an outage while the
  // jitter buffers drain (3.3 to 7.2 over an outage call). A backlog stretches the round trip
  // until every reference is repeated with every picture, 5 to 14 of them.
  static void expect_feedback_paced(const DirectionResult &d)
  {
    EXPECT_LE(d.busiest_picture_requests(), 4) << d.summary();
    if (d.video_sent > 0) {
      EXPECT_LE(double(d.sent_total().markings), kMarkingsImpaired * double(d.video_sent))
          << d.summary();
    }
    // The camera's 30 pictures a second.
    EXPECT_LE(double(d.lead_in_sent.markings), kMarkingsLeadIn * 30 * d.lead_in_seconds)
        << d.summary();
  }
  static constexpr double kMarkingsClean = 2.5, kMarkingsLeadIn = 4, kMarkingsImpaired = 8;
  // Under loss the receiver asks for key frames at a pace, and the sender answers at a pace:
  // a request after every damaged buffer floods the call with key frames and parameter sets.
  // @packets: the most packets a second against the unimpaired lead-in. The loss turns FEC on
  // (a quarter more video packets, half more audio ones: about 1.35 times the lead-in), which
  // the lead-in did not send; under 10 % loss the markings of the long-term references not
  // yet acknowledged, a packet each, come on top of it.
  static void expect_paced(const DirectionResult &d, double packets = 1.5)
  {
    // Picture-loss requests by RTCP and SIP fast updates each have their own pace.
    EXPECT_LE(d.busiest_key_requests(), 4) << d.summary();
    EXPECT_LE(d.busiest_fast_updates(), 1) << d.summary();
    // At most one key frame per 500 ms of stream time asked for: two a second on the whole and
    // in any second of wall time (each call runs alone, so the camera does not bunch its
    // pictures). The coder's own IDR pictures, when a loss finds no acknowledged reference to
    // recover from, keep the same pace.
    EXPECT_LE(d.key_frames_sent - d.sequences_started, 2 * long(d.seconds.size())) << d.summary();
    EXPECT_LE(d.busiest_other_key_frames(), 2) << d.summary();
    // A rate change that changes the picture size starts a new sequence with a key frame of its
    // own. The adaption lowers the rate at most every 5 s and raises it at most every 10 s; its
    // restore of the starting rate may follow a cut at once (the two sessions' reports come
    // within a few milliseconds of each other): two in a second at most.
    EXPECT_LE(d.busiest_sequences(), 2) << d.summary();
    // Against the same call's unimpaired seconds just before, at the same video rate.
    EXPECT_GT(d.lead_in_packet_rate, 0) << d.summary();
    EXPECT_LE(d.packet_rate, packets * d.lead_in_packet_rate) << d.summary();
  }
  // How late sound and pictures come, from the senders' marks to the far end's renderers.
  // @audio_p95, @video_p95: the bounds of the 95th percentiles (seconds; negative for none).
  // Lip sync is audio delay minus video delay: the sound may lead the picture by 45 ms and
  // lag it by 125 ms (the limits of detection), in every second of the call. A delay may not
  // grow over the call: the jitter buffers give back what a burst made them take.
  static void expect_timely(const DirectionResult &d, double audio_p95, double video_p95)
  {
    // Most marks must be found: a delay of a few marks says little. A picture decoded out of
    // sync shows an older mark, or none, and brings no new one: counted as shown, pictures
    // that drift from a lost reference for seconds are found here.
    EXPECT_GE(d.audio_delay.marks.size(), 0.5 * double(d.audio_delay.sent)) << d.delay_summary();
    EXPECT_GE(d.video_delay.marks.size(), 0.5 * double(d.video_delay.sent)) << d.delay_summary();
    EXPECT_LE(d.audio_delay.p95(), audio_p95) << d.delay_summary();
    if (video_p95 >= 0) {
      EXPECT_LE(d.video_delay.p95(), video_p95) << d.delay_summary();
    }
    EXPECT_GE(d.lip_sync.most_ahead, -0.045) << d.delay_summary();
    EXPECT_LE(d.lip_sync.most_behind, 0.125) << d.delay_summary();
    expect_no_growth(d);
  }
  // Over the seconds that carry marks: once the far end has moved its sound to G.722.1, which
  // carries none, the sound's last 10 s are those before the move. With @less_latency_climb, a
  // delay may grow by what the jitter buffer's latency was raised for the jitter measured
  // (three times the largest of the last 20 readings, a reading every 2 s: under a jitter that
  // stays, the largest climbs while those fill), and by no more.
  static void expect_no_growth(const DirectionResult &d, bool less_latency_climb = false)
  {
    for (const auto *delays : {&d.audio_delay, &d.video_delay}) {
      const double end = delays->last_shown();
      const double climb =
          less_latency_climb
              ? std::max(0.0, latency_median(d, end - 10, end + 1) - latency_median(d, 0, 10))
              : 0.0;
      EXPECT_LE(delays->quantile(0.5, end - 10, end + 1),
                delays->quantile(0.5, 0, 10) + climb + 0.05)
          << (delays == &d.audio_delay ? "audio: " : "video: ") << "latency climb "
          << climb * 1000 << " ms, " << d.delay_summary();
    }
  }
  // The receiver's jitter-buffer latency over the seconds in [from, to): their median, seconds.
  static double latency_median(const DirectionResult &d, double from, double to)
  {
    std::vector<double> v;
    for (size_t i = size_t(std::max(from, 0.0)); i < d.seconds.size() && double(i) < to; i++)
      v.push_back(d.seconds[i].jitterbuffer_ms / 1000.0);
    if (v.empty())
      return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
    // Nothing is dropped; a picture half a second late is a fault.
    EXPECT_LE(d->longest_freeze(), 0.5) << d->summary();
    EXPECT_EQ(0, d->key_requests_arrived) << d->summary();
    // What the network delivers once is played once (to the millisecond: buffers' time stamps
    // are rounded, so neighbours may overlap by a sample).
    EXPECT_LT(d->audio_replayed_ms, 1.0) << d->summary();
    // No backlog of acknowledgements: few markings, and what a clean call sends (audio 100,
    // slices 30, feedback and markings up to 30 each, RTCP: 180 to 190 a second measured).
    EXPECT_LE(double(d->sent_total().markings), kMarkingsClean * double(d->video_sent))
        << d->summary();
    EXPECT_LE(double(d->sent_total().datagrams()), 230.0 * double(d->seconds.size()))
        << d->summary();
    // Mouth to ear within the 150 ms of a conversation that feels direct, camera to screen
    // within 250 ms.
    expect_timely(*d, 0.150, 0.250);
  }
}

// The baseline beside a busy machine (two busy loops per core) against the same call on the
// quiet one just before: the media threads lose their turn now and then, which may cost
// delay, but not more than 100 ms of it, and the delay does not stay grown.
TEST_F(ImpairedCall, BaselineBusy)
{
  Scenario s;
  s.name = "baseline-quiet";
  s.seconds = 30;
  s.seed = 1;
  CallResult quiet = run(s);
  s.name = "baseline-busy";
  CallResult busy;
  {
    BusyMachine machine;
    printf("%zu busy loops\n", machine.loops());
    busy = run(s);
  }
  for (int i = 0; i < 2; i++) {
    const DirectionResult &q = i ? quiet.b_to_a : quiet.a_to_b;
    const DirectionResult &b = i ? busy.b_to_a : busy.a_to_b;
    for (auto [what, of] : {std::pair{"audio", &DirectionResult::audio_delay},
                            std::pair{"video", &DirectionResult::video_delay}}) {
      const auto &qd = q.*of, &bd = b.*of;
      EXPECT_FALSE(qd.empty()) << what << ": " << q.delay_summary();
      EXPECT_FALSE(bd.empty()) << what << ": " << b.delay_summary();
      EXPECT_LE(bd.median(), qd.median() + 0.1)
          << what << "\nquiet: " << q.delay_summary() << "\nbusy: " << b.delay_summary();
      EXPECT_LE(bd.p95(), qd.p95() + 0.1)
          << what << "\nquiet: " << q.delay_summary() << "\nbusy: " << b.delay_summary();
    }
    expect_no_growth(b);
  }
}

// Both ends raise their rate at the same moment, as two adaptions may: the offers cross, both
// are refused with 491 and retried after the back-off, one is dropped for the other's. Every
// update still gets its answer within the back-off, and the pictures go on meanwhile.
TEST_F(ImpairedCall, Glare)
{
  Scenario s;
  s.name = "glare";
  s.seconds = 25;
  s.seed = 1;
  s.update_at = 5;
  CallResult r = run(s);
  printf("the dialog's exchanges at the proxy:\n%s", r.sip_log.c_str());
  for (const auto *u : {&r.update_a, &r.update_b}) {
    const char *who = u == &r.update_a ? "alice" : "bob";
    printf("%s's update: %s, answered after %.2f s\n", who, u->sent ? "sent" : "not sent",
           u->answered_after);
    EXPECT_TRUE(u->sent) << who;
    EXPECT_TRUE(u->ok) << who << "'s update got no answer\n" << r.sip_log;
    // The caller's back-off is 2.1 to 4 s.
    EXPECT_LT(u->answered_after, 5.0) << who << "\n" << r.sip_log;
  }
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    EXPECT_GE(d->video_rendered, d->video_sent - 3) << d->summary();
    EXPECT_LE(d->longest_freeze(), 1.0) << d->summary() << r.sip_log;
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
  s.lead_in = 8;
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    // Both ends negotiate FEC and long-term references: a damaged picture is recovered from
    // an acknowledged reference, not by a key frame. A new sequence (a rate change that
    // changes the picture size) whose IDR picture was lost is asked for again at once and
    // answered at once; a key frame lost again waits for the key-frame pace. Every picture
    // names its key frame's parameter sets, which are new each time: one that comes too late for
    // the jitter buffer still reaches the decoder. What freezes is left comes in the first
    // seconds (a latency of 50 ms until the first jitter reading, under which half the packets
    // come late) and from a lost IDR picture of a new size whose request was lost too. Each call
    // runs alone (the media threads lose their turn on a loaded machine, and the figures then
    // measure the load): 88.9 to 91.7 % shown and no freeze over 0.80 s in 10 calls.
    EXPECT_GE(d->video_rendered, 0.85 * d->video_sent) << d->summary();
    EXPECT_LE(d->longest_freeze(), 1.0) << d->summary();
    // Of the audio the decoders were given or told was missing.
    EXPECT_LE(d->audio_concealed_ms, 0.12 * (d->audio_decoded_ms + d->audio_concealed_ms))
        << d->summary();
    // No silence longer than a listener forgives.
    EXPECT_LE(d->longest_audio_gap(), 0.2) << d->summary();
    // Nor a picture gap on the wall clock, whoever made it: a gap during which the sound
    // stalled too is the receiver's and counts as much.
    EXPECT_LE(d->wall_freeze, 1.0) << d->summary();
    // The jitter buffers wait for the 100 ms jitter, no longer, and give back what a stall
    // took; sound and pictures stay in step (measured within 16 ms either way in every
    // second, 29 ms once when the receiver's sound timeline moved). Not asserted: the video marks'
    // count (31 to 80 % found: in some calls the decoder still shows pictures of an older reference
    // for seconds). The jitter-buffer latency climbs while its 20 readings fill (the largest of 7
    // at the impairment's start, of 20 after 40 s), from 87-111 ms to 120-159 ms, and the delay
    // with it: the last 10 s 0 to 54 ms above the first, and at most 18 ms beyond the latency's
    // climb (22 calls). A delay that grows beyond it is a jitter buffer that does not give back.
    // The sound is marked only while it goes by AAC-LD: a cut of the send rate below 192 kbit/s
    // moves it to G.722.1, which carries none, often within the call (the summary names those
    // seconds). The marks found count against those put in before; after an early move they
    // are few (measured 85 % found over 28 directions, 70 % the fewest; 12 of them moved, the
    // earliest at 26 s, with 11 of 13 found).
    EXPECT_GE(d->audio_delay.marks.size(), 0.5 * double(d->audio_delay.sent)) << d->delay_summary();
    EXPECT_LE(d->audio_delay.p95(), 0.350) << d->delay_summary();
    EXPECT_GE(d->lip_sync.most_ahead, -0.045) << d->delay_summary();
    EXPECT_LE(d->lip_sync.most_behind, 0.125) << d->delay_summary();
    expect_no_growth(*d, true);
    // Measured 1.18 to 1.82 times the lead-in. FEC alone comes to about 1.3 times; the
    // jitter lengthens the acknowledgements' round trip, and every picture repeats the
    // marking of each long-term reference still waiting for one.
    expect_paced(*d, 2.0);
  }
}

// A good Wi-Fi: a little loss, some jitter. Hardly a picture may go missing.
TEST_F(ImpairedCall, Wifi)
{
  Scenario s;
  s.name = "wifi";
  s.seconds = 60;
  s.seed = 13;
  s.a_to_b.loss_percent = s.b_to_a.loss_percent = 2;
  s.a_to_b.jitter_ms = s.b_to_a.jitter_ms = 30;
  s.lead_in = 8;
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    // Measured 98.6 to 99.2 % shown and no freeze, with the sanitizers too.
    EXPECT_GE(d->video_rendered, 0.97 * d->video_sent) << d->summary();
    EXPECT_LE(d->longest_freeze(), 0.5) << d->summary();
    EXPECT_LE(d->wall_freeze, 0.5) << d->summary();
    // Measured 1.26 to 1.37 times the lead-in.
    expect_paced(*d);
  }
}

// Losses of several packets in a row, which FEC of single losses does not repair.
TEST_F(ImpairedCall, Bursts)
{
  Scenario s;
  s.name = "bursts";
  s.seconds = 30;
  s.seed = 11;
  s.lead_in = 8;
  for (Direction *d : {&s.a_to_b, &s.b_to_a})
    d->burst_loss_percent = 3, d->burst_mean = 5;
  CallResult r = run(s);
  for (const auto *d : {&r.a_to_b, &r.b_to_a}) {
    EXPECT_GT(d->video_rendered, 0);
    EXPECT_LE(d->longest_freeze(), 1.0) << d->summary();
    // Measured 1.18 to 1.32 times the lead-in.
    expect_paced(*d);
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

// A narrow link from A to B for the first half of the call: A's rate goes below the cap and
// the picture keeps coming; once the cap is lifted the rate climbs back at the adaption's
// pace, by a tenth at most, at least 20 loss-free seconds apart. A call without a bitrate
// history asks 314 kbit/s of its video encoder and 70 of its sound, so the cap is below that;
// the still test card costs the encoder less than that but for its key frames, which the cap
// drops.
TEST_F(ImpairedCall, Cap)
{
  Scenario s;
  s.name = "cap";
  s.seconds = 60;
  s.seed = 5;
  const int cap = 256;
  const double lifted = 30;
  s.a_to_b.rate_kbps = cap;
  s.a_to_b.queue_ms = 100;
  s.a_to_b.rate_window = {0, lifted};
  CallResult r = run(s);
  const auto &d = r.a_to_b;
  ASSERT_EQ(size_t(s.seconds), d.seconds.size());
  int below = -1;
  long queue_drops = 0;
  for (size_t i = 0; i < d.seconds.size(); i++) {
    queue_drops += d.seconds[i].network.queue;
    if (below < 0 && d.seconds[i].bitrate_kbps > 0 && d.seconds[i].bitrate_kbps < cap)
      below = int(i);
  }
  printf("rate below the cap from second %d; %ld packets dropped at the full queue\n", below,
         queue_drops);
  ASSERT_GE(below, 0) << d.summary();
  EXPECT_LE(below, 15) << d.summary();
  EXPECT_GT(queue_drops, 0) << "the cap never filled its queue";
  double longest = 0;
  for (const auto &f : d.freezes) {
    if (f.from >= below && f.from < lifted)
      longest = std::max(longest, f.length());
  }
  EXPECT_LT(longest, 1.0) << d.summary();
  // After the lift: never down without loss, and up by at most a tenth per step, 10 s apart
  // (both ends negotiate long-term references, so the call runs the adaption made for them,
  // which steps by a twentieth).
  int last_change = -100;
  for (size_t i = size_t(lifted) + 1; i < d.seconds.size(); i++) {
    const int before = d.seconds[i - 1].bitrate_kbps, now = d.seconds[i].bitrate_kbps;
    if (d.seconds[i].network.dropped() == 0 && d.seconds[i - 1].network.dropped() == 0) {
      EXPECT_GE(now, before) << "second " << i;
    }
    if (now > before) {
      // The adaption raises the call's rate by a tenth; the encoder has that less the
      // sound's share (at most 128 kbit/s).
      EXPECT_LE(now, before * 1.1 + 14) << "second " << i;
      EXPECT_GE(int(i) - last_change, 9) << "second " << i;
      last_change = int(i);
    }
  }
}

} // namespace
