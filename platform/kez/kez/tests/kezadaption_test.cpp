// Bitrate adaption policies and the initial rate selector: the decisions of the designed cases.
#include <gtest/gtest.h>

#include <vector>

#include "kezaccumulatedstats.h"
#include "kezconformance.h"
#include "kezconservativebitrateselector.h"
#include "keznobitrateadaption.h"
#include "kezstandardbitrateadaption.h"
#include "kezvevoawarebitrateadaption.h"

namespace
{

// ---- local statistics (receive side)

KezAccumulatedStatsList *main_video_stats(gfloat fraction_lost, gboolean restart)
{
  KezAccumulatedStatsList *list = kez_accumulated_stats_list_new();
  KezAccumulatedStats *audio = kez_accumulated_stats_new();
  KezMediaSessionType *audio_type = kez_media_session_type_audio();
  g_object_set(audio, "type", audio_type, "current-fraction-lost", 500.0f, NULL);
  kez_accumulated_stats_list_append(list, audio);
  KezAccumulatedStats *video = kez_accumulated_stats_new();
  KezMediaSessionType *video_type = kez_media_session_type_video();
  g_object_set(video, "type", video_type, "current-fraction-lost", fraction_lost,
               "restart-detected", restart, NULL);
  kez_accumulated_stats_list_append(list, video);
  g_object_unref(audio);
  g_object_unref(audio_type);
  g_object_unref(video);
  g_object_unref(video_type);
  return list;
}

gint local(KezBitrateAdaption *policy, gint rate, gfloat fraction, gint64 now,
           gboolean restart = FALSE)
{
  KezAccumulatedStatsList *list = main_video_stats(fraction, restart);
  gint answer = kez_bitrate_adaption_on_local_stats(policy, list, rate, now);
  g_object_unref(list);
  return answer;
}

struct Policy {
  KezBitrateAdaption *p;
  explicit Policy(GType type) : p(KEZ_BITRATE_ADAPTION(g_object_new(type, NULL))) {}
  ~Policy() { g_object_unref(p); }
};

TEST(StandardBitrateAdaption, ReceiveDecreaseBySmoothedLoss)
{
  struct Case {
    gint rate;
    gfloat loss; // read twice, so the smoothed loss equals it
    gint64 at;   // seconds after the first reading
    gint expected;
  } cases[] = {
      {1000, 30, 16, 800}, {1000, 50, 16, 667}, {1000, 120, 16, 333},
      {170, 25, 16, 136},  {150, 25, 16, 128},  {1000, 30, 14, -1}, // 15 s between decreases
      {1000, 19, 16, -1},  {128, 25, 16, 128},  {100, 60, 16, 128}, // at or below the floor
  };
  for (const Case &c : cases) {
    Policy policy(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
    // A restart reading answers nothing but becomes the previous reading.
    EXPECT_EQ(local(policy.p, c.rate, c.loss, 100, TRUE), -1);
    EXPECT_EQ(local(policy.p, c.rate, c.loss, 100 + c.at), c.expected)
        << c.rate << " kbit/s at " << c.loss;
  }
}

TEST(StandardBitrateAdaption, ReceiveEpisodeRecoversAndStops)
{
  Policy policy(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  // After loss-free readings a first 30 already smooths to 21 and cuts; 2 s later: too soon.
  EXPECT_EQ(local(policy.p, 1000, 0, 0), -1);
  EXPECT_EQ(local(policy.p, 1000, 30, 16), 800);
  EXPECT_EQ(local(policy.p, 800, 30, 18), -1);
  // Loss-free readings: 0.3 × 30 = 9 first, then increases at least 20 s apart.
  EXPECT_EQ(local(policy.p, 800, 0, 20), -1);
  EXPECT_EQ(local(policy.p, 800, 0, 36), 880);
  EXPECT_EQ(local(policy.p, 880, 0, 46), -1);
  EXPECT_EQ(local(policy.p, 880, 0, 56), 968);  // exactly 32 below 1000: not yet snapped
  EXPECT_EQ(local(policy.p, 968, 0, 76), 1000); // 1065 would pass the rate before the episode
  EXPECT_EQ(local(policy.p, 1000, 0, 100), -1); // the episode is over

  // A decrease after an increase doubles the spacing of later increases to 40 s.
  Policy slow(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(local(slow.p, 1000, 0, 0), -1);
  EXPECT_EQ(local(slow.p, 1000, 30, 16), 800);
  EXPECT_EQ(local(slow.p, 800, 0, 18), -1);
  EXPECT_EQ(local(slow.p, 800, 0, 36), 880);
  EXPECT_EQ(local(slow.p, 880, 40, 40), 704);
  EXPECT_EQ(local(slow.p, 704, 0, 42), -1);
  EXPECT_EQ(local(slow.p, 704, 0, 70), -1); // 20 s would do without the slow recovery
  EXPECT_EQ(local(slow.p, 704, 0, 80), 774);

  // At 128 the cut stops; more than 20 s later with the loss unchanged the policy gives up
  // and returns to the rate before the episode, for good.
  Policy stop(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(local(stop.p, 150, 25, 0, TRUE), -1);
  EXPECT_EQ(local(stop.p, 150, 25, 16), 128);
  EXPECT_EQ(local(stop.p, 128, 25, 37), 150);
  EXPECT_EQ(local(stop.p, 150, 90, 60), -1);
}

TEST(StandardBitrateAdaption, SteadyLossHoldsTheFloor)
{
  // A conference's loop: a reading every second, every answer applied. The rate walks down
  // to 128 and stays there for a minute of unchanged loss; nothing gives up and jumps back.
  Policy policy(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  gint rate = 1000;
  gint64 floor_at = -1;
  for (gint64 t = 0; floor_at < 0 || t <= floor_at + 60; t++) {
    gint answer = local(policy.p, rate, 50, t);
    if (answer != -1)
      rate = answer;
    if (floor_at < 0 && rate == 128)
      floor_at = t;
    if (floor_at >= 0) {
      ASSERT_EQ(rate, 128) << "at " << t << " s, " << t - floor_at << " s after reaching 128";
    }
    ASSERT_LT(t, 300) << "128 never reached";
  }
}

TEST(StandardBitrateAdaption, FirstUnknownReadingIsKeptAsPreviousLoss)
{
  // -1 stored as the previous reading makes the next smoothed loss 0.7 F - 0.3: 28.8 gives
  // 19.86, no cut; with a previous reading of 0 it would be 20.16 and cut.
  Policy kept(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(local(kept.p, 1000, -1.0f, 0), -1);
  EXPECT_EQ(local(kept.p, 1000, 28.8f, 16), -1);
  Policy fresh(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(local(fresh.p, 1000, 0, 0), -1);
  EXPECT_EQ(local(fresh.p, 1000, 28.8f, 16), 800);
}

// ---- remote statistics (send side)

gint remote(KezBitrateAdaption *policy, const char *media, const char *label, gint received,
            gint lost, gint current, gint signaled, gint max, gint64 now, gint fraction = 0)
{
  KezRtpRemoteReceiveStats *rr = kez_rtp_remote_receive_stats_new();
  g_object_set(rr, "packets-received", received, "packets-lost", lost, "fraction-lost", fraction,
               NULL);
  KezMediaSessionType *type = kez_media_session_type_new(media, label);
  gint answer = kez_bitrate_adaption_on_remote_stats(policy, rr, type, current, signaled, max, now);
  g_object_unref(type);
  g_object_unref(rr);
  return answer;
}

TEST(StandardBitrateAdaption, SendDecreaseByReportedLoss)
{
  struct Case {
    gint received, lost, expected;
  } cases[] = {
      {960, 40, 1800},  // 40 per mille: × 0.9
      {900, 100, 1400}, // 100: × 0.7
      {750, 250, 1000}, // 250: × 0.5
      {985, 15, -1},    // exactly 15 is no loss worth a cut
      {10, 20, -1},     // more lost than received counts as no loss
  };
  // Below 128 a decrease would raise the rate: no answer instead.
  Policy low(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(remote(low.p, "video", "main", 750, 250, 100, 2000, 2000, 0), -1);
  for (const Case &c : cases) {
    Policy policy(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
    EXPECT_EQ(remote(policy.p, "video", "main", c.received, c.lost, 2000, 2000, 2000, 0),
              c.expected)
        << c.lost << " lost of " << c.received + c.lost;
  }
}

TEST(StandardBitrateAdaption, SendIncreaseAndSessionsApart)
{
  Policy policy(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(remote(policy.p, "video", "main", 1000, 0, 1800, 1900, 2000, 0), -1);
  EXPECT_EQ(remote(policy.p, "video", "main", 2000, 0, 1800, 1900, 2000, 19), -1);
  EXPECT_EQ(remote(policy.p, "video", "main", 3000, 0, 1800, 1900, 2000, 20), 1900);
  // Presentation reports never count; audio keeps counters of its own.
  EXPECT_EQ(remote(policy.p, "video", "presentation", 0, 500, 1900, 1900, 2000, 21), -1);
  EXPECT_EQ(remote(policy.p, "audio", "MAIN", 100, 400, 1900, 1900, 2000, 22), -1);
  EXPECT_EQ(remote(policy.p, "video", "main", 3960, 40, 1900, 1900, 2000, 23), 1710);

  // An increase that lands on the current rate does not move the time of the last change.
  Policy capped(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  EXPECT_EQ(remote(capped.p, "video", "main", 1000, 0, 1900, 1900, 1900, 0), -1);
  EXPECT_EQ(remote(capped.p, "video", "main", 2000, 0, 1900, 1900, 1900, 20), 1900);
  EXPECT_EQ(remote(capped.p, "video", "main", 3000, 0, 1900, 1900, 1900, 21), 1900);
  EXPECT_EQ(kez_bitrate_adaption_decide_video_fec_mode(capped.p, 21), -1);
  gchar *name = kez_bitrate_adaption_get_policy_name(capped.p);
  EXPECT_STREQ(name, "kezstandardbitrateadaption");
  g_free(name);
}

gint vevo(KezBitrateAdaption *p, gint loss, gint current, gint64 now, gint cap = 2000)
{
  return remote(p, "video", "main", 0, 0, current, cap, 2000, now, loss);
}

TEST(VevoAwareBitrateAdaption, CutsByLossAfterTheFirstWait)
{
  struct Case {
    gint loss, expected;
  } cases[] = {{20, 900}, {60, 800}, {250, 600}, {5, -1}};
  for (const Case &c : cases) {
    Policy policy(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
    EXPECT_EQ(vevo(policy.p, 20, 1000, 0), -1); // the first decrease waits 5 s
    EXPECT_EQ(vevo(policy.p, c.loss, 1000, 5), c.expected) << c.loss;
  }
}

TEST(VevoAwareBitrateAdaption, DeadZoneIncreaseAndRestore)
{
  Policy dead(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  vevo(dead.p, 5, 1000, 0);
  vevo(dead.p, 40, 1000, 5);
  EXPECT_EQ(vevo(dead.p, 8, 900, 11), -1); // 5, 40, 8 within 15 s: fluctuating loss
  Policy live(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  vevo(live.p, 20, 1000, 0);
  vevo(live.p, 40, 1000, 5);
  EXPECT_EQ(vevo(live.p, 30, 900, 11), 810); // smallest above 10: not the dead zone

  Policy up(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  EXPECT_EQ(vevo(up.p, 0, 900, 0), -1);
  EXPECT_EQ(vevo(up.p, 0, 900, 10), 944); // 900 × 1.05 in single precision, truncated
  EXPECT_EQ(vevo(up.p, 4, 944, 11), -1);  // loss after an increase ...
  EXPECT_EQ(vevo(up.p, 0, 944, 60), -1);  // ... blocks increases for 120 s
  EXPECT_EQ(vevo(up.p, 0, 944, 131), 991);
  EXPECT_EQ(vevo(up.p, 0, 991, 150, 100), -1); // a cap below 128 answers nothing

  // Cutting from 1000 to 700 did not change a loss of 20: back to 1000, and no more cuts.
  Policy restore(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  vevo(restore.p, 20, 1000, 0);
  EXPECT_EQ(vevo(restore.p, 20, 1000, 5), 900);
  EXPECT_EQ(vevo(restore.p, 25, 700, 20), 1000);
  EXPECT_EQ(vevo(restore.p, 60, 1000, 40), -1);
  // A report moments after a cut (the other session's) covers the time before it: the restore
  // waits for one the cut could show in.
  Policy soon(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  vevo(soon.p, 54, 384, 0);
  EXPECT_EQ(vevo(soon.p, 54, 384, 5), 307);
  EXPECT_EQ(vevo(soon.p, 54, 307, 10), 245);
  EXPECT_EQ(vevo(soon.p, 54, 245, 10), -1);
  EXPECT_EQ(vevo(soon.p, 54, 245, 14), -1);
  EXPECT_EQ(vevo(soon.p, 54, 245, 15), 384);
  // A loss of 120 bars the rule for good.
  Policy barred(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  vevo(barred.p, 20, 1000, 0);
  vevo(barred.p, 120, 700, 20);
  EXPECT_NE(vevo(barred.p, 20, 700, 40), 1000);
}

TEST(VevoAwareBitrateAdaption, FecFollowsLossEvenWithAdaptionOff)
{
  g_setenv("ZUNA_DISABLE_BITRATE_ADAPTION", "1", TRUE);
  Policy policy(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  g_unsetenv("ZUNA_DISABLE_BITRATE_ADAPTION");
  EXPECT_EQ(kez_bitrate_adaption_decide_video_fec_mode(policy.p, 0), -1);
  EXPECT_EQ(vevo(policy.p, 0, 1000, 0), -1);
  EXPECT_EQ(vevo(policy.p, 80, 1000, 10), -1); // rates never change
  EXPECT_EQ(kez_bitrate_adaption_decide_video_fec_mode(policy.p, 20), 4);
  EXPECT_EQ(kez_bitrate_adaption_decide_audio_fec_mode(policy.p, 30), 2);
  EXPECT_EQ(kez_bitrate_adaption_decide_audio_fec_mode(policy.p, 31), -1);
  EXPECT_EQ(kez_bitrate_adaption_on_local_stats(policy.p, NULL, 1000, 0), -1);
  gchar *name = kez_bitrate_adaption_get_policy_name(policy.p);
  EXPECT_STREQ(name, "kezfluxawarebitrateadaption");
  g_free(name);
}

TEST(NoBitrateAdaption, ChangesNothing)
{
  Policy policy(KEZ_TYPE_NO_BITRATE_ADAPTION);
  EXPECT_EQ(local(policy.p, 1000, 500, 100), -1);
  EXPECT_EQ(remote(policy.p, "video", "main", 0, 900, 1000, 1000, 1000, 100), -1);
  EXPECT_EQ(kez_bitrate_adaption_decide_video_fec_mode(policy.p, 100), -1);
  EXPECT_EQ(kez_bitrate_adaption_decide_audio_fec_mode(policy.p, 100), -1);
  gchar *name = kez_bitrate_adaption_get_policy_name(policy.p);
  EXPECT_STREQ(name, "keznobitrateadaption");
  g_free(name);
}

TEST(BitrateAdaption, PoliciesFillTheInterface)
{
  kez::conformance::check_bitrate_adaption(KEZ_TYPE_STANDARD_BITRATE_ADAPTION);
  kez::conformance::check_bitrate_adaption(KEZ_TYPE_VEVO_AWARE_BITRATE_ADAPTION);
  kez::conformance::check_bitrate_adaption(KEZ_TYPE_NO_BITRATE_ADAPTION);
  kez::conformance::check_initial_bitrate_selector(KEZ_TYPE_CONSERVATIVE_BITRATE_SELECTOR);
}

// ---- initial rates

struct Rate {
  guint rate;
  gint change;
  gboolean limited;
};

KezBitrateDatabaseEntryList *entries(const std::vector<Rate> &rates)
{
  KezBitrateDatabaseEntryList *list = kez_bitrate_database_entry_list_new();
  for (const Rate &r : rates) {
    KezBitrateDatabaseEntry *e = kez_bitrate_database_entry_new();
    g_object_set(e, "send-rate", r.rate, "send-rate-change", r.change, "send-rate-limited",
                 r.limited, "recv-rate", r.rate, "recv-rate-change", r.change, "recv-rate-limited",
                 r.limited, NULL);
    kez_bitrate_database_entry_list_append(list, e);
    g_object_unref(e);
  }
  return list;
}

TEST(ConservativeBitrateSelector, NinetiethPercentileWithMargin)
{
  struct Case {
    const char *name;
    std::vector<Rate> both, location;
    gint expected;
  } cases[] = {
      {"contact at this location", {{500, 0, 0}, {1000, 0, 0}}, {}, 1140},
      {"location only", {}, {{500, 0, 0}, {1000, 0, 0}}, 1330},
      {"two of 768", {{768, 0, 0}, {768, 0, 0}}, {}, 922},
      {"five rates", {{300, 0, 0}, {500, 0, 0}, {700, 0, 0}, {900, 0, 0}, {1100, 0, 0}}, {}, 1224},
      {"raised to 128", {{80, 0, 0}, {90, 0, 0}}, {}, 128},
      {"one contact entry: location decides",
       {{500, 0, 0}},
       {{500, 0, 0}, {1000, 0, 0}, {1000, 0, 0}},
       1400},
      {"limited without gain is unusable", {{500, 0, 1}, {1000, -5, 1}}, {}, -1},
      {"limited with gain is usable", {{500, 1, 1}, {1000, 3, 1}}, {}, 1140},
      {"rate 0 is unusable", {{0, 0, 0}, {1000, 0, 0}}, {}, -1},
      {"empty", {}, {}, -1},
  };
  KezInitialBitrateSelector *selector =
      KEZ_INITIAL_BITRATE_SELECTOR(kez_conservative_bitrate_selector_new());
  for (const Case &c : cases) {
    KezBitrateDatabaseEntryList *both = entries(c.both), *location = entries(c.location);
    KezBitrateDatabaseEntryList *contact = entries({{5000, 0, 0}, {5000, 0, 0}});
    KezBitrateSearchResult *result = kez_bitrate_search_result_new();
    g_object_set(result, "location-and-contact-matches", both, "location-matches", location,
                 "contact-matches", contact, NULL);
    EXPECT_EQ(kez_initial_bitrate_selector_select_send_rate(selector, result), c.expected)
        << c.name;
    EXPECT_EQ(kez_initial_bitrate_selector_select_recv_rate(selector, result), c.expected)
        << c.name;
    g_object_unref(result);
    g_object_unref(both);
    g_object_unref(location);
    g_object_unref(contact);
  }
  g_object_unref(selector);
}

} // namespace
