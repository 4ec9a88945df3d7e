// Personas calling each other in one process, each on its own simulated back end: signalling
// events on both sides, media at both parties' fakesinks, and nothing left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kezcallparty.h"
#include "kezconferencebin.h"
#include "kezconferencestoryboard.h"
#include "kezlogger.h"
#include "kezloginrecorder.h"
#include "kezpersonafakes.h"
#include "kezstubconferencingserver.h"
#include "kezstubtestvalues.h"

using kezcalls::Answer;
using kezcalls::Party;

namespace
{

class Environment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    // The product's own start-up: a GLib warning from any element on the call path is fatal.
    kez_persona_startup();
    kezcalls::show_logs_when_asked();
    // One call first: GStreamer and GLib keep some threads for the whole process.
    Party a("warm-a"), b("warm-b");
    if (a.sign_in() && b.sign_in()) {
      KezConference *c = a.call(b.user);
      a.events.wait("started", 10);
      kez_conference_stop(c);
      a.events.wait("ended", 10);
      g_object_unref(c);
    }
  }
};
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The thread count goes back to where it was within a few seconds.
bool threads_back_to(int count)
{
  for (int i = 0; i < 300; i++) {
    if (kezfake::thread_count() <= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return kezfake::thread_count() <= count;
}

void sleep_s(double s)
{
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Indexes of the lines containing each needle, in the order given; -1 when missing.
std::vector<int> order_of(const std::vector<std::string> &lines,
                          const std::vector<std::string> &needles)
{
  std::vector<int> out;
  for (const auto &n : needles) {
    int at = -1;
    for (size_t i = 0; i < lines.size() && at < 0; i++)
      if (lines[i].find(n) != std::string::npos)
        at = (int)i;
    out.push_back(at);
  }
  return out;
}

bool increasing(const std::vector<int> &v)
{
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] < 0 || (i && v[i] <= v[i - 1]))
      return false;
  return true;
}

// Every scenario names its personas A, B, C... afresh.
class TwoPersonas : public ::testing::Test
{
protected:
  void SetUp() override { kez_persona_reset_debug_name_count(); }
};

// A connected call between two signed-in parties; @late puts the offer in the ACK.
struct Call {
  std::unique_ptr<Party> a, b;
  KezConference *ac = nullptr;
  int threads = 0;

  explicit Call(bool late = false, Answer answer = Answer::Auto)
  {
    threads = kezfake::thread_count();
    a = std::make_unique<Party>("sim-a");
    b = std::make_unique<Party>("sim-b", answer);
    EXPECT_TRUE(a->sign_in());
    EXPECT_TRUE(b->sign_in());
    ac = a->call(b->user, late);
    EXPECT_NE(nullptr, ac);
  }
  ~Call()
  {
    if (::testing::Test::HasFailure())
      printf("A: %s\nB: %s\n", testing::PrintToString(a->events.lines()).c_str(),
             testing::PrintToString(b->events.lines()).c_str());
    if (ac)
      g_object_unref(ac);
    a.reset();
    b.reset();
    EXPECT_TRUE(threads_back_to(threads))
        << kezfake::thread_count() << " > " << threads << ": " << kezfake::thread_names();
  }
};

void expect_media_both_ways(Party &a, Party &b, double seconds = 3)
{
  // A first key frame lost on a loaded machine is sent again only once the receiver's request
  // came back over RTCP: the 3 s are counted once video has begun on both sides.
  for (int i = 0; i < 400 && (a.counter.video == 0 || b.counter.video == 0); i++)
    sleep_s(0.05);
  const long a_audio = a.counter.audio, a_video = a.counter.video;
  const long b_audio = b.counter.audio, b_video = b.counter.video;
  sleep_s(seconds);
  EXPECT_GT(a.counter.audio, a_audio) << kezcalls::buffer_report(a);
  EXPECT_GT(a.counter.video, a_video) << kezcalls::buffer_report(a);
  EXPECT_GT(b.counter.audio, b_audio) << kezcalls::buffer_report(b);
  EXPECT_GT(b.counter.video, b_video) << kezcalls::buffer_report(b);
}

TEST_F(TwoPersonas, SignInProgressThenSuccessThenSignOut)
{
  const int threads = kezfake::thread_count();
  {
    Party a("sim-a");
    ASSERT_TRUE(a.sign_in());
    auto lines = kezfake::login_lines(a.login);
    EXPECT_TRUE(increasing(order_of(lines, {"progress 0", "progress 1", "success"})))
        << testing::PrintToString(lines);
    ASSERT_TRUE(a.sign_out());
    EXPECT_EQ(KEZ_PERSONA_STOPPED, kez_persona_get_state(a.persona));
  }
  EXPECT_TRUE(threads_back_to(threads));
}

TEST_F(TwoPersonas, CallMediaAndHangUp)
{
  Call call;
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(a.events.wait("A1 send-media-started"));
  EXPECT_TRUE(increasing(order_of(
      a.events.lines(), {"A1 starting", "A1 ringing", "A1 started", "A1 send-media-started"})))
      << testing::PrintToString(a.events.lines());
  ASSERT_TRUE(b.events.wait("incoming B_incoming"));
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  expect_media_both_ways(a, b);
  kez_conference_stop(call.ac);
  EXPECT_TRUE(a.events.wait("A1 ended 1"));
  EXPECT_TRUE(b.events.wait("B_incoming ended 15"));
  EXPECT_TRUE(a.sign_out());
  EXPECT_TRUE(b.sign_out());
}

TEST_F(TwoPersonas, HoldAndResume)
{
  Call call;
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(a.events.wait("A1 send-media-started"));
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  kez_conference_hold(call.ac);
  EXPECT_TRUE(a.events.wait("A1 outgoing-hold"));
  EXPECT_TRUE(b.events.wait("B_incoming incoming-hold"));
  KezPromise *resume = kez_conference_promise_resume_to_active(call.ac);
  ASSERT_NE(nullptr, resume);
  EXPECT_TRUE(kez_promise_wait(resume));
  g_object_unref(resume);
  EXPECT_TRUE(a.events.wait("A1 outgoing-resume"));
  EXPECT_TRUE(b.events.wait("B_incoming incoming-resume"));
  kez_conference_stop(call.ac);
  EXPECT_TRUE(b.events.wait("B_incoming ended 15"));
}

// RTP packets that reached one party's receive side of a call, per medium, counted where they
// leave the UDP source.
class RtpCount
{
public:
  RtpCount(KezConference *conference, const char *media_type)
  {
    KezConferenceBin *bin = kez_conference_get_conference_bin(conference);
    if (bin) {
      element_ =
          kez_conference_bin_get_element_by_media_type_and_name(bin, media_type, "rtp_udpsrc");
      g_object_unref(bin);
    }
    if (element_) {
      pad_ = gst_element_get_static_pad(element_, "src");
      probe_ = gst_pad_add_probe(
          pad_, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            long n = 1;
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
              n = gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            *static_cast<std::atomic<long> *>(data) += n;
            return GST_PAD_PROBE_OK;
          },
          &packets, NULL);
    }
  }
  ~RtpCount()
  {
    if (pad_) {
      gst_pad_remove_probe(pad_, probe_);
      gst_object_unref(pad_);
    }
    if (element_)
      gst_object_unref(element_);
  }
  bool found() const { return pad_ != nullptr; }
  std::atomic<long> packets{0};

private:
  GstElement *element_ = nullptr;
  GstPad *pad_ = nullptr;
  gulong probe_ = 0;
};

// Waits up to @seconds for @done; TRUE when it came.
template <typename F> bool within(double seconds, F done)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    sleep_s(0.01);
  }
  return true;
}

// The party on hold hears nothing from the holder, whose microphone and camera stop with the
// far end's receive-only answer, and hears it again at once after the resume.
TEST_F(TwoPersonas, HoldSilencesTheHolderAndResumeBringsItBack)
{
  Call call;
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(a.events.wait("A1 send-media-started"));
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  auto incoming = b.incoming();
  ASSERT_EQ(1u, incoming.size());
  RtpCount audio(incoming[0], "audio"), video(incoming[0], "video");
  ASSERT_TRUE(audio.found() && video.found());
  ASSERT_TRUE(within(20, [&] { return audio.packets > 0 && video.packets > 0; }))
      << audio.packets << " " << video.packets;

  KezPromise *hold = kez_conference_outgoing_hold_promise(call.ac);
  ASSERT_NE(nullptr, hold);
  EXPECT_TRUE(kez_promise_wait(hold));
  g_object_unref(hold);
  ASSERT_TRUE(b.events.wait("B_incoming incoming-hold"));
  // Confirmed once A applied B's answer to its media: from then on nothing is sent.
  KezConferenceBin *bin = kez_conference_get_conference_bin(call.ac);
  ASSERT_NE(nullptr, bin);
  within(5, [&] {
    return kez_conference_bin_get_grabber_type(bin, "audio", "main") == 0 &&
           kez_conference_bin_get_grabber_type(bin, "video", "main") == 0;
  });
  g_object_unref(bin);
  sleep_s(0.05); // what was on the wire already
  const long audio_held = audio.packets, video_held = video.packets;
  sleep_s(1);
  const long audio_held_count = audio.packets - audio_held,
             video_held_count = video.packets - video_held;
  EXPECT_EQ(0, audio_held_count);
  EXPECT_EQ(0, video_held_count);

  KezPromise *resume = kez_conference_promise_resume_to_active(call.ac);
  ASSERT_NE(nullptr, resume);
  EXPECT_TRUE(kez_promise_wait(resume));
  g_object_unref(resume);
  const long audio_resumed = audio.packets, video_resumed = video.packets;
  const auto resumed = std::chrono::steady_clock::now();
  double audio_after = -1, video_after = -1;
  within(10, [&] {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    if (audio_after < 0 && audio.packets > audio_resumed)
      audio_after = t;
    if (video_after < 0 && video.packets > video_resumed)
      video_after = t;
    return audio_after >= 0 && video_after >= 0;
  });
  printf(
      "held 1 s: %ld audio, %ld video packets; resumed: audio after %.3f s, video after %.3f s\n",
      audio_held_count, video_held_count, audio_after, video_after);
  EXPECT_GE(audio_after, 0);
  EXPECT_LE(audio_after, 1.0);
  EXPECT_GE(video_after, 0);
  EXPECT_LE(video_after, 1.0);
  EXPECT_TRUE(b.events.wait("B_incoming incoming-resume"));
  for (KezConference *c : incoming)
    g_object_unref(c);
  kez_conference_stop(call.ac);
  EXPECT_TRUE(b.events.wait("B_incoming ended 15"));
}

TEST_F(TwoPersonas, Reject)
{
  const int threads = kezfake::thread_count();
  {
    Party a("sim-a"), b("sim-b");
    ASSERT_TRUE(a.sign_in());
    ASSERT_TRUE(b.sign_in());
    // The callee's default listener stops every incoming call while this is set.
    kez_persona_reject_incoming(b.persona);
    KezConference *ac = a.call(b.user);
    EXPECT_TRUE(b.events.wait("incoming B_incoming"));
    EXPECT_TRUE(b.events.wait("B_incoming ended 1"));
    EXPECT_TRUE(a.events.wait("A1 ended"));
    EXPECT_TRUE(a.events.matching("A1 started").empty());
    EXPECT_EQ(0, a.counter.video.load());
    // Refused, it never talked: its history has no start.
    KezConferenceStoryboard *sb = kez_conference_get_storyboard(ac);
    EXPECT_FALSE(kez_conference_storyboard_is_started(sb));
    g_object_unref(sb);
    g_object_unref(ac);
  }
  EXPECT_TRUE(threads_back_to(threads));
}

TEST_F(TwoPersonas, LateOfferInTheAck)
{
  Call call(true);
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(a.events.wait("A1 send-media-started"));
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  expect_media_both_ways(a, b);
  kez_conference_stop(call.ac);
  EXPECT_TRUE(b.events.wait("B_incoming ended 15"));
}

TEST_F(TwoPersonas, HangUpBeforeAnswer)
{
  Call call(false, Answer::Never);
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(a.events.wait("A1 ringing"));
  ASSERT_TRUE(b.events.wait("incoming B_incoming"));
  kez_conference_stop(call.ac);
  EXPECT_TRUE(a.events.wait("A1 ended 1"));
  EXPECT_TRUE(b.events.wait("B_incoming ended"));
  EXPECT_TRUE(a.events.matching("A1 started").empty());
  EXPECT_EQ(0, a.counter.video.load());
  // Cancelled while it rang: its history tells it from an answered call by having no start.
  KezConferenceStoryboard *sb = kez_conference_get_storyboard(call.ac);
  EXPECT_FALSE(kez_conference_storyboard_is_started(sb));
  EXPECT_EQ(1, kez_conference_storyboard_get_ended_reason(sb));
  g_object_unref(sb);
}

TEST_F(TwoPersonas, SecondIncomingCallReplacesTheFirst)
{
  Call call;
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(b.events.wait("B_incoming started"));
  auto c = std::make_unique<Party>("sim-c");
  ASSERT_TRUE(c->sign_in());
  KezConference *cc = c->call(b.user);
  // The auto-accept listener stops the first call and answers the second.
  EXPECT_TRUE(a.events.wait("A1 ended 15"));
  EXPECT_TRUE(c->events.wait("C1 send-media-started"));
  EXPECT_EQ(2u, b.events.matching("incoming B_incoming").size());
  kez_conference_stop(cc);
  EXPECT_TRUE(c->events.wait("C1 ended 1"));
  g_object_unref(cc);
}

TEST_F(TwoPersonas, NewCallWhileConnectedHoldsTheFirst)
{
  Call call;
  Party &a = *call.a, &b = *call.b;
  ASSERT_TRUE(a.events.wait("A1 send-media-started"));
  auto c = std::make_unique<Party>("sim-c");
  ASSERT_TRUE(c->sign_in());
  KezConference *second = a.call(c->user);
  EXPECT_TRUE(b.events.wait("B_incoming incoming-hold"));
  EXPECT_TRUE(a.events.wait("A2 send-media-started"));
  auto lines = a.events.lines();
  EXPECT_TRUE(increasing(order_of(lines, {"A1 outgoing-hold", "A2 started"})))
      << testing::PrintToString(lines);
  kez_conference_stop(second);
  EXPECT_TRUE(c->events.wait("ended 15"));
  g_object_unref(second);
  kez_conference_stop(call.ac);
  EXPECT_TRUE(b.events.wait("B_incoming ended 15"));
}

TEST_F(TwoPersonas, BothHangUpAtOnceTwentyRounds)
{
  const int threads = kezfake::thread_count();
  {
    Party a("sim-a"), b("sim-b");
    ASSERT_TRUE(a.sign_in());
    ASSERT_TRUE(b.sign_in());
    for (int round = 1; round <= 20; round++) {
      SCOPED_TRACE(round);
      KezConference *ac = a.call(b.user);
      const std::string an = Party::name_of(ac);
      ASSERT_TRUE(a.events.wait(an + " send-media-started"));
      std::vector<KezConference *> in = b.incoming();
      ASSERT_EQ((size_t)round, in.size());
      KezConference *bc = in.back();
      ASSERT_TRUE(b.events.wait(Party::name_of(bc) + " started"));
      std::thread ta([&] { kez_conference_stop(ac); });
      std::thread tb([&] { kez_conference_stop(bc); });
      ta.join();
      tb.join();
      EXPECT_TRUE(a.events.wait(an + " ended"));
      // Both ended, once each.
      for (KezConference *c : in)
        g_object_unref(c);
      g_object_unref(ac);
      for (int i = 0; i < 200 && kez_conference_manager_peek_conference_count(a.manager) +
                                         kez_conference_manager_peek_conference_count(b.manager) >
                                     0;
           i++)
        sleep_s(0.01);
      EXPECT_EQ(0, kez_conference_manager_peek_conference_count(a.manager));
      EXPECT_EQ(0, kez_conference_manager_peek_conference_count(b.manager));
    }
  }
  EXPECT_TRUE(threads_back_to(threads));
}

TEST_F(TwoPersonas, ThreePersonasOnTheConferencingServer)
{
  const int threads = kezfake::thread_count();
  {
    KezStubConferencingServer *server = kez_stub_conferencing_server_new();
    Party a("sim-a"), b("sim-b"), c("sim-c");
    std::vector<Party *> all = {&a, &b, &c};
    std::vector<KezConference *> calls;
    for (Party *p : all) {
      ASSERT_TRUE(p->sign_in());
      calls.push_back(p->call(KEZ_STUB_TEST_CONFERENCING_ADDRESS));
    }
    for (Party *p : all)
      ASSERT_TRUE(p->events.wait("send-media-started"));
    // A client that missed a sender's first key frame shows video once its decoder's request
    // for a new one has gone through the server to the senders.
    for (int i = 0; i < 400; i++) {
      bool all_video = true;
      for (Party *p : all)
        all_video = all_video && p->counter.video > 0;
      if (all_video)
        break;
      sleep_s(0.05);
    }
    std::vector<long> audio, video;
    for (Party *p : all) {
      audio.push_back(p->counter.audio);
      video.push_back(p->counter.video);
    }
    sleep_s(3);
    for (size_t i = 0; i < all.size(); i++) {
      EXPECT_GT(all[i]->counter.audio, audio[i]) << kezcalls::buffer_report(*all[i]);
      EXPECT_GT(all[i]->counter.video, video[i]) << kezcalls::buffer_report(*all[i]);
    }
    for (KezConference *k : calls) {
      kez_conference_stop(k);
      g_object_unref(k);
    }
    for (Party *p : all)
      EXPECT_TRUE(p->events.wait("ended 1"));
    g_object_unref(server);
  }
  EXPECT_TRUE(threads_back_to(threads));
}

TEST_F(TwoPersonas, TwentyCallsInARowLeaveNothingBehind)
{
  const int threads = kezfake::thread_count();
  {
    Party a("sim-a"), b("sim-b");
    ASSERT_TRUE(a.sign_in());
    ASSERT_TRUE(b.sign_in());
    int after_first = 0;
    for (int round = 1; round <= 20; round++) {
      SCOPED_TRACE(round);
      KezConference *ac = a.call(b.user);
      const std::string an = Party::name_of(ac);
      ASSERT_TRUE(a.events.wait(an + " send-media-started"));
      kez_conference_stop(ac);
      ASSERT_TRUE(a.events.wait(an + " ended 1"));
      g_object_unref(ac);
      // The callee tears its side down after the caller's end: count once both are gone.
      std::vector<KezConference *> in = b.incoming();
      ASSERT_EQ((size_t)round, in.size());
      for (KezConference *c : in)
        g_object_unref(c);
      for (int i = 0; i < 1500 && kez_conference_manager_peek_conference_count(a.manager) +
                                          kez_conference_manager_peek_conference_count(b.manager) >
                                      0;
           i++)
        sleep_s(0.01);
      ASSERT_EQ(0, kez_conference_manager_peek_conference_count(b.manager));
      // Every thread of an ended call is gone before the next call: the count returns to where
      // the first call left it (GStreamer keeps up to two idle pool threads).
      if (round == 1)
        after_first = kezfake::thread_count();
      else
        EXPECT_TRUE(threads_back_to(after_first + 2))
            << kezfake::thread_count() << " > " << after_first << ": " << kezfake::thread_names();
    }
    EXPECT_TRUE(a.sign_out());
    EXPECT_TRUE(b.sign_out());
  }
  EXPECT_TRUE(threads_back_to(threads));
}

} // namespace
