// Statistics accumulators and the jitter-buffer manager fed by them.
#include <gtest/gtest.h>

#include <vector>

#include "kezconference_standin.h"
#include "kezdispatcher.h"
#include "kezjitterbuffermanager.h"
#include "kezmediasessiontype.h"
#include "kezreceivestatsaccumulator.h"
#include "kezsendstatsaccumulator.h"

namespace
{

struct Source {
  gint ssrc, packets;
  guint64 bytes;
  gint lost, jitter, recovered;
};

KezRtpLocalReceiveStatsList *receive_list(const std::vector<Source> &sources)
{
  KezRtpLocalReceiveStatsList *list = kez_rtp_local_receive_stats_list_new();
  for (const Source &s : sources) {
    KezRtpLocalReceiveStats *r = kez_rtp_local_receive_stats_new();
    // These values travel as variable arguments, so the C type of a Source field has to match its
    // property; a gint passed for the 64-bit byte counter would be misread.
    g_object_set(r, "ssrc", s.ssrc, "packets-received", s.packets, "bytes-received", s.bytes,
                 "packets-lost", s.lost, "jitter", s.jitter, "fec-packets-recovered", s.recovered,
                 NULL);
    kez_rtp_local_receive_stats_list_append(list, r);
    g_object_unref(r);
  }
  return list;
}

struct Figures {
  gint packets, current_packets, current_lost, bitrate, jitter, active, total;
  gint fec_current_received, fec_current_lost;
  gfloat fraction, fec_fraction;
  gboolean restart;
};

Figures figures(KezAccumulatedReceiveStats *s)
{
  Figures f{};
  // The compiler doesn't check this list: a property name needs a pointer to a variable of that
  // property's type, and the closing NULL ends the list.
  g_object_get(s, "packets-received", &f.packets, "current-packets-received", &f.current_packets,
               "current-packets-lost", &f.current_lost, "current-bitrate", &f.bitrate, "jitter",
               &f.jitter, "active-sources", &f.active, "total-sources", &f.total,
               "post-fec-current-packets-received", &f.fec_current_received,
               "post-fec-current-packets-lost", &f.fec_current_lost, "current-fraction-lost",
               &f.fraction, "post-fec-current-fraction-lost", &f.fec_fraction, "restart-detected",
               &f.restart, NULL);
  return f;
}

// Updates with @sources at @sec seconds; the figures, or none when nothing came back.
bool update(KezReceiveStatsAccumulator *acc, const std::vector<Source> &sources, glong sec,
            Figures *out, glong usec = 0)
{
  KezRtpLocalReceiveStatsList *list = receive_list(sources);
  KezAccumulatedReceiveStats *s = kez_receive_stats_accumulator_update(acc, list, sec, usec);
  g_object_unref(list);
  // On a null result *out stays untouched, so after a false return the caller still holds the
  // figures of the step before.
  if (!s)
    return false;
  *out = figures(s);
  g_object_unref(s);
  return true;
}

TEST(ReceiveStatsAccumulator, IntervalFiguresFromCumulativeCounters)
{
  KezReceiveStatsAccumulator *acc = kez_receive_stats_accumulator_new();
  Figures f;
  ASSERT_TRUE(update(acc, {{1, 500, 100000, 10, 7, 0}}, 100, &f));
  EXPECT_EQ(f.packets, 500);
  // A single reading spans no interval, so rate and fraction are -1 although the running packet
  // total is already 500.
  EXPECT_EQ(f.bitrate, -1);
  EXPECT_FLOAT_EQ(f.fraction, -1.0f);
  EXPECT_EQ(f.total, 1);
  EXPECT_EQ(f.active, 1);

  ASSERT_TRUE(update(acc, {{1, 700, 350000, 15, 9, 2}}, 102, &f));
  EXPECT_EQ(f.current_packets, 200);
  EXPECT_EQ(f.current_lost, 5);
  // Per mille of the packets expected in the interval: 5 lost of 200 + 5 gives 24.39.
  EXPECT_NEAR(f.fraction, 24.39f, 0.01f);
  // 350000 - 100000 bytes over 2 s: 250000 × 8 / 2 = 1000000 bit/s.
  EXPECT_EQ(f.bitrate, 1000000);
  EXPECT_EQ(f.jitter, 9);
  EXPECT_EQ(f.fec_current_received, 202); // recovered packets count as received after FEC
  // The 2 recovered packets come off the 5 lost ones.
  EXPECT_EQ(f.fec_current_lost, 3);

  // The same time again: nothing, and current-stats emptied; the next interval starts there.
  EXPECT_FALSE(update(acc, {{1, 800, 450000, 15, 9, 2}}, 102, &f));
  KezAccumulatedReceiveStats *current = NULL;
  g_object_get(acc, "current-stats", &current, NULL);
  EXPECT_EQ(current, nullptr);
  ASSERT_TRUE(update(acc, {{1, 800, 450000, 15, 9, 2}}, 104, &f));
  // 100000 bytes over 2 s, so the base is still the 350000 of the last accepted update; had the
  // refused one replaced it, the difference would be 0.
  EXPECT_EQ(f.bitrate, 400000);

  // Unchanged packets contribute nothing even when loss moved; no active source: jitter -1.
  ASSERT_TRUE(update(acc, {{1, 800, 450000, 40, 3, 2}}, 106, &f));
  EXPECT_EQ(f.active, 0);
  EXPECT_EQ(f.jitter, -1);
  EXPECT_EQ(f.bitrate, 0);
  // An interval without packets gives 0, unlike the -1 of a first reading.
  EXPECT_FLOAT_EQ(f.fraction, 0.0f);
  g_object_get(acc, "current-stats", &current, NULL);
  ASSERT_NE(current, nullptr);
  // g_object_get handed out a reference of its own, which has to be released here.
  g_object_unref(current);

  // A sender restart: its new counters count in full; a second source is counted once.
  ASSERT_TRUE(update(acc, {{1, 50, 10000, 0, 4, 0}, {2, 10, 1000, 0, 6, 0}}, 108, &f));
  EXPECT_TRUE(f.restart);
  // Source 1 falls from 800 to 50 and adds those 50; source 2 is new and adds its 10.
  EXPECT_EQ(f.current_packets, 60);
  EXPECT_EQ(f.total, 2);
  EXPECT_EQ(f.active, 2);
  // The running total survives the restart: 800 + 50 + 10.
  EXPECT_EQ(f.packets, 860);
  g_object_unref(acc);
}

TEST(SendStatsAccumulator, RateOverTheInterval)
{
  KezSendStatsAccumulator *acc = kez_send_stats_accumulator_new();
  auto send = [&](gint packets, guint64 bytes, glong sec, glong usec) {
    KezRtpLocalSendStatsList *list = kez_rtp_local_send_stats_list_new();
    KezRtpLocalSendStats *s = kez_rtp_local_send_stats_new();
    g_object_set(s, "ssrc", 7, "packets-sent", packets, "bytes-sent", bytes, NULL);
    kez_rtp_local_send_stats_list_append(list, s);
    g_object_unref(s);
    KezAccumulatedSendStats *r = kez_send_stats_accumulator_update(acc, list, sec, usec);
    g_object_unref(list);
    // -2 marks an update that returned nothing, which keeps it apart from the accumulator's own -1
    // for an unknown rate.
    gint rate = -2;
    if (r) {
      g_object_get(r, "current-bitrate", &rate, NULL);
      g_object_unref(r);
    }
    return rate;
  };
  EXPECT_EQ(send(100, 10000, 10, 0), -1);
  // 125000 bytes × 8 / 2.5 s = 400000, so the microseconds have to enter the interval; whole
  // seconds alone would give 500000.
  EXPECT_EQ(send(200, 135000, 12, 500000), 400000); // 2.5 s
  EXPECT_EQ(send(300, 145000, 12, 500000), -2);     // not later: nothing
  kez_send_stats_accumulator_update_remote_receive_stats(acc, NULL);
  g_object_unref(acc);
}

// ---- jitter-buffer manager

KezAccumulatedStatsList *jitter_report(gint audio_jitter, gint video_jitter)
{
  KezAccumulatedStatsList *list = kez_accumulated_stats_list_new();
  // Video goes first, so a reader that took the first entry instead of looking at its type would
  // pick up the wrong jitter.
  KezMediaSessionType *types[] = {kez_media_session_type_video(), kez_media_session_type_audio()};
  gint jitter[] = {video_jitter, audio_jitter};
  for (int i = 0; i < 2; i++) {
    KezAccumulatedStats *s = kez_accumulated_stats_new();
    g_object_set(s, "type", types[i], "jitter", jitter[i], NULL);
    kez_accumulated_stats_list_append(list, s);
    g_object_unref(s);
    g_object_unref(types[i]);
  }
  return list;
}

class JitterbufferManager : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Must come before the manager is created, because creation registers a listener that a later
    // reset would wipe out.
    kez::standin::conference().reset();
    call = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
    manager = kez_jitterbuffer_manager_new((KezConference *)call);
  }
  void TearDown() override
  {
    kez_jitterbuffer_manager_close(manager);
    g_object_unref(manager);
    // Null when a test has already released the call.
    if (call)
      g_object_unref(call);
  }
  // Delivers one report as the call's tick would: directly, on this thread.
  void report(gint audio, gint video = 400)
  {
    // The default video jitter of 400 is a decoy: if it were used, the latency would hit the
    // ceiling of 500 instead of following audio.
    KezAccumulatedStatsList *list = jitter_report(audio, video);
    kez_conference_info_listener_on_local_stats(KEZ_CONFERENCE_INFO_LISTENER(manager), list);
    g_object_unref(list);
  }
  std::vector<gint> set() { return kez::standin::conference().latencies_set; }

  GObject *call = nullptr;
  KezJitterbufferManager *manager = nullptr;
};

TEST_F(JitterbufferManager, RegistersWithItsCallAndLeavesOnClose)
{
  auto &c = kez::standin::conference();
  ASSERT_EQ(c.info_listeners.size(), 1u);
  EXPECT_EQ(c.info_listeners[0], G_OBJECT(manager));
  KezDispatcher *dispatcher = NULL;
  g_object_get(manager, "dispatcher", &dispatcher, NULL);
  EXPECT_NE(dispatcher, nullptr); // given one of its own
  if (dispatcher)
    g_object_unref(dispatcher);
  kez_jitterbuffer_manager_close(manager);
  kez_jitterbuffer_manager_close(manager);
  EXPECT_TRUE(c.info_listeners.empty());
  // Two closes, one removal: the second close must find nothing left to do, which TearDown's
  // further close relies on too.
  EXPECT_EQ(c.removed_listeners.size(), 1u);
}

TEST_F(JitterbufferManager, GrowsAtOnceAndShrinksSlowly)
{
  // The latency aimed at is three times the highest recent audio jitter, held between 40 and 500:
  // 20 gives 60, 5 gives 15 and so 40, 300 gives 900 and so 500. A larger value is set at once; a
  // smaller one waits for five readings, and then the highest of 20, 10, 20, 5, 20 gives 60.
  struct Step {
    gint current; // the call's latency before the report
    gint jitter;
    gint expected; // latency set, or 0 for none
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"5, 5, 5 keep 40", {{40, 5, 0}, {40, 5, 0}, {40, 5, 0}}},
      {"20 gives 60", {{40, 20, 60}}},
      {"300 gives the ceiling", {{40, 300, 500}}},
      {"no source is no reading", {{40, -1, 0}}},
      {"shrinks at the fifth reading",
       {{100, 20, 0}, {100, 10, 0}, {100, 20, 0}, {100, 5, 0}, {100, 20, 60}}},
  };
  for (const Case &c : cases) {
    // A manager remembers earlier readings, so a case needs a new one; the fixture's own TearDown
    // then cleans up after the last case.
    TearDown();
    SetUp();
    for (const Step &s : c.steps) {
      kez::standin::conference().latency_ms = s.current;
      size_t before = set().size();
      report(s.jitter);
      if (s.expected) {
        // Has to stop the test on failure, since the next line calls back() on a list that could
        // be empty.
        ASSERT_EQ(set().size(), before + 1) << c.name;
        EXPECT_EQ(set().back(), s.expected) << c.name;
      } else {
        EXPECT_EQ(set().size(), before) << c.name;
      }
    }
  }
}

TEST_F(JitterbufferManager, BurstLeavesTheWindowBeforeShrinking)
{
  report(100); // 300 set
  ASSERT_EQ(set().back(), 300);
  // With the burst these make 20 readings, so the highest is still 100 and the target still 300.
  for (int i = 0; i < 19; i++)
    report(10);
  EXPECT_EQ(set().size(), 1u); // the burst is still among the last 20
  // The twentieth low reading pushes the burst out; 3 × 10 = 30 is then raised to 40.
  report(10);
  ASSERT_EQ(set().size(), 2u);
  EXPECT_EQ(set().back(), 40);
}

TEST_F(JitterbufferManager, CallGoneStopsTheWork)
{
  g_object_unref(call);
  // Keeps TearDown from releasing the call a second time.
  call = nullptr;
  // With a living call this report would set 500.
  report(300);
  EXPECT_TRUE(set().empty());
}

TEST_F(JitterbufferManager, EventsQueuedFromAnotherThreadArrive)
{
  KezAccumulatedStatsList *list = jitter_report(50, 0);
  kez_conference_info_listener_event_on_local_stats(KEZ_CONFERENCE_INFO_LISTENER(manager), list);
  // Released while the event may still be waiting, so the queued event can't depend on this
  // reference.
  g_object_unref(list);
  // Delivery happens on another thread, so the test polls; the limit turns a lost event into a
  // failed assertion instead of a hang.
  gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (set().empty() && g_get_monotonic_time() < deadline)
    g_usleep(1000);
  ASSERT_EQ(set().size(), 1u);
  // 3 × 50, the audio jitter.
  EXPECT_EQ(set()[0], 150);
}

} // namespace
