// The negotiator: current endpoints within the send budget, FEC reserve, hold transitions with
// their observer calls, restraint, duo introduction, encryption and the endpoint slots' lock.
#include <gtest/gtest.h>

#include "kezmediacontroller_standin.h"
#include "kezvaluetesthelpers.h"

#include "keznegotiator.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using kez_test::get_int;
using kez_test::get_string;

// The resilience hub's FEC modes by media type, as the hub would answer (tests only; the
// hub itself is built elsewhere).
struct FakeHub {
  // A media type left out of the map is answered with -1, the same answer the tests use for no
  // FEC.
  std::map<std::string, gint> modes;
};
// Whatever pointer a test hands the negotiator as its resilience control arrives here unchanged
// and is cast straight back, so it has to point at a living FakeHub. A null type is looked up as
// an empty string instead of building a std::string from null.
extern "C" KEZ_API gint kez_media_resilience_control_get_fec_mode_for_media_type(void *control,
                                                                                 const gchar *type)
{
  auto *hub = static_cast<FakeHub *>(control);
  auto it = hub->modes.find(type ? type : "");
  return it == hub->modes.end() ? -1 : it->second;
}

namespace
{

// Returns a reference that the caller must release, or null when the endpoint has no session of
// that type and label. The helpers below test for null before they use the result.
KezMediaSessionDescriptor *session(KezMediaEndpoint *e, const char *type, const char *label)
{
  return kez_media_endpoint_get_session_descriptor_for_media_type(e, type, label);
}

// An absent session reads as -999, a value apart from the -1 that stands for an unstated bit rate
// and from the hold modes 0 to 3, so a failed expectation shows at once that the session itself
// was missing.
gint session_int(KezMediaEndpoint *e, const char *type, const char *label, const char *property)
{
  KezMediaSessionDescriptor *d = session(e, type, label);
  if (!d)
    return -999;
  gint v = get_int(d, property);
  g_object_unref(d);
  return v;
}

// Changes the session in place inside the endpoint, so later calls that take the endpoint see the
// new value. The ASSERT leaves this helper only; the calling test is marked as failed but runs on.
void set_session(KezMediaEndpoint *e, const char *type, const char *label, const char *property,
                 gint value)
{
  KezMediaSessionDescriptor *d = session(e, type, label);
  ASSERT_NE(d, nullptr) << type << "/" << label;
  g_object_set(d, property, value, NULL);
  g_object_unref(d);
}

// Joins the encoding names in list order with single spaces, so one string comparison checks both
// which codecs are there and their order. An absent session gives an empty string, because the
// null descriptor ends the loop before its first pass.
std::string codec_names(KezMediaEndpoint *e, const char *type, const char *label)
{
  KezMediaSessionDescriptor *d = session(e, type, label);
  std::string out;
  for (gint i = 0; d && i < kez_media_session_descriptor_get_codec_count(d); i++) {
    KezCodec *c = kez_media_session_descriptor_get_codec(d, i);
    out += (i ? " " : "") + get_string(c, "encoding-name");
    g_object_unref(c);
  }
  if (d)
    g_object_unref(d);
  return out;
}

// The bit rate is in bits per second, as in 64000 for PCMU, while the endpoint limits used in
// these tests are in kilobits. The caller owns the new codec and releases it after adding it to a
// session.
KezCodec *audio_codec(const char *name, gint pn, gint clock, gint bitrate)
{
  KezCodec *c = kez_codec_new();
  g_object_set(c, "media-type", "audio", "encoding-name", name, "mime-type", name, "payload-number",
               pn, "clock-rate", clock, "bitrate", bitrate, NULL);
  return c;
}

// A far end as the SDP wrapper would describe it: only the sessions given, in this order.
KezMediaEndpoint *far_end(gint max_kbitrate, std::initializer_list<const char *> kinds)
{
  // A new endpoint already carries a default set of sessions. This one serves as the source from
  // which the wanted ones are picked by type and label.
  KezMediaEndpoint *template_ep = kez_media_endpoint_new();
  KezMediaEndpoint *e = kez_media_endpoint_new();
  // Without this the default sessions would stay beside the requested ones, and the tests that
  // count sessions or split the budget among them would see too many.
  kez_media_endpoint_clear_session_descriptors(e);
  for (const char *kind : kinds) {
    std::string k = kind;
    // Splits at the slash, so "video/presentation" gives type "video" and label "presentation".
    // The kind must name a session that a new endpoint has, since the lookup result is copied
    // without a check.
    std::string type = k.substr(0, k.find('/')), label = k.substr(k.find('/') + 1);
    KezMediaSessionDescriptor *d = session(template_ep, type.c_str(), label.c_str());
    KezMediaSessionDescriptor *copy = kez_media_session_descriptor_copy(d);
    // -1 leaves the rate unstated, so the session asks for no particular share until a test sets
    // one with set_session.
    g_object_set(copy, "total-bitrate", -1, NULL);
    kez_media_endpoint_add_session_descriptor(e, copy);
    g_object_unref(copy);
    g_object_unref(d);
  }
  g_object_set(e, "max-kbitrate", max_kbitrate, NULL);
  g_object_unref(template_ep);
  return e;
}

// Drops the whole codec list and puts one codec in its place, so nothing of the default list
// remains. With a single codec the audio rate is known exactly, and the video share can be worked
// out by hand from what is left.
void keep_first_audio_codec(KezMediaEndpoint *e, const char *name, gint pn, gint clock, gint rate)
{
  KezMediaSessionDescriptor *audio = session(e, "audio", "main");
  kez_media_session_descriptor_remove_codecs(audio);
  KezCodec *c = audio_codec(name, pn, clock, rate);
  kez_media_session_descriptor_add_codec(audio, c);
  g_object_unref(c);
  g_object_unref(audio);
}

// The lower of the signaled 512 and the cap of 768 becomes the total. Audio takes its codec's
// 64000 first and main video gets the rest: 512000 - 64000 = 448000.
TEST(Negotiator, RemoteCurrentEndpointSplitsTheBudget)
{
  KezMediaEndpoint *remote = far_end(512, {"audio/main", "video/main"});
  keep_first_audio_codec(remote, "PCMU", 0, 8000, 64000);
  KezMediaEndpoint *restraint = kez_media_endpoint_new();
  g_object_set(restraint, "max-kbitrate", 512, NULL);
  KezMediaEndpoint *current = kez_negotiator_create_current_remote_endpoint(restraint, remote, 768);
  EXPECT_EQ(get_int(current, "max-kbitrate"), 512);
  EXPECT_EQ(session_int(current, "audio", "main", "total-bitrate"), 64000);
  EXPECT_EQ(session_int(current, "video", "main", "total-bitrate"), 448000);
  EXPECT_EQ(session_int(current, "video", "main", "hold-mode"), 3);
  g_object_unref(current);

  // Camera muted: main video is not sent, and its share goes to nobody else.
  set_session(restraint, "video", "main", "hold-mode", 1);
  // The same remote endpoint is used again, so the difference from the first result comes from the
  // restraint alone.
  current = kez_negotiator_create_current_remote_endpoint(restraint, remote, 768);
  EXPECT_EQ(session_int(current, "video", "main", "total-bitrate"), 0);
  // Modes on a remote endpoint are seen from the far end: 3 is both directions, 1 means it still
  // sends to us but gets nothing from us.
  EXPECT_EQ(session_int(current, "video", "main", "hold-mode"), 1);
  EXPECT_EQ(session_int(current, "audio", "main", "total-bitrate"), 64000);
  g_object_unref(current);
  g_object_unref(restraint);
  g_object_unref(remote);
}

// The remote lists the dearer PCMU before G7221. With a total below 192 the result must list the
// cheaper codec first, and the session's rate must follow that new first codec.
TEST(Negotiator, CheapestAudioFirstBelow192)
{
  KezMediaEndpoint *remote = far_end(32, {"audio/main"});
  KezMediaSessionDescriptor *audio = session(remote, "audio", "main");
  kez_media_session_descriptor_remove_codecs(audio);
  for (auto [name, pn, rate] : {std::tuple{"PCMU", 0, 64000}, std::tuple{"G7221", 121, 24000}}) {
    // The first letter picks the clock rate: G7221 gets 16000 and PCMU gets 8000.
    KezCodec *c = audio_codec(name, pn, name[0] == 'G' ? 16000 : 8000, rate);
    kez_media_session_descriptor_add_codec(audio, c);
    g_object_unref(c);
  }
  g_object_unref(audio);
  KezMediaEndpoint *restraint = kez_media_endpoint_new();
  g_object_set(restraint, "max-kbitrate", 32, NULL);
  struct Case {
    // With a cap of 768 the lifted limit of 64 is the lower one and becomes the total; with a cap
    // of 48 the cap is lower and wins.
    gint max_kbps, total;
  } cases[] = {{768, 64}, {48, 48}};
  for (const Case &c : cases) {
    KezMediaEndpoint *current =
        kez_negotiator_create_current_remote_endpoint(restraint, remote, c.max_kbps);
    // The insisted-on audio (64) lifts both limits above the signaled 32.
    EXPECT_EQ(get_int(current, "max-kbitrate"), c.total);
    EXPECT_EQ(codec_names(current, "audio", "main"), "G7221 PCMU");
    EXPECT_EQ(session_int(current, "audio", "main", "total-bitrate"), 24000);
    g_object_unref(current);
  }
  EXPECT_EQ(codec_names(remote, "audio", "main"), "PCMU G7221"); // the input is not changed
  g_object_unref(restraint);
  g_object_unref(remote);
}

TEST(Negotiator, SessionsPastTheBudgetStopBeingSent)
{
  KezMediaEndpoint *remote =
      far_end(100, {"audio/main", "video/main", "video/presentation", "application/h224"});
  keep_first_audio_codec(remote, "PCMU", 0, 8000, 64000);
  // The stated 30000 lies above the 29601 that main video can get, so the expected figure comes
  // from the budget and not from the stated rate.
  set_session(remote, "video", "main", "total-bitrate", 30000);
  KezMediaEndpoint *restraint = kez_media_endpoint_new();
  g_object_set(restraint, "max-kbitrate", 100, NULL);
  KezMediaEndpoint *current = kez_negotiator_create_current_remote_endpoint(restraint, remote, 768);
  // Share per video (100000 - 6400 - 64000) / 2 = 14800; the presentation states no rate, so
  // it counts as under the share and main video may take what it leaves: 14800 + 14801.
  struct Row {
    // A session that gets no rate must also change its mode from 3 to 1. Audio and main video use
    // 93601 of the 100000, which leaves 6399 for h224, one less than the 6400 set aside for it in
    // the sum above, so it stops as well.
    const char *type, *label;
    gint rate, mode;
  } rows[] = {{"audio", "main", 64000, 3},
              {"video", "main", 29601, 3},
              {"video", "presentation", 0, 1},
              {"application", "h224", 0, 1}};
  for (const Row &r : rows) {
    EXPECT_EQ(session_int(current, r.type, r.label, "total-bitrate"), r.rate) << r.label;
    EXPECT_EQ(session_int(current, r.type, r.label, "hold-mode"), r.mode) << r.label;
  }
  g_object_unref(current);
  g_object_unref(restraint);
  g_object_unref(remote);
}

// A mode of n means one FEC packet for n media packets. Audio mode 4 on 64000 costs 64000 / 4 =
// 16000, taken from video: 448000 - 16000 = 432000. Video mode 4 then leaves 4/5 of that for
// media. In the fourth case the audio overhead is the full 400000, and 9/10 of the remaining
// 100000 would be 90000, so the floor of 500000 / 2 applies.
TEST(Negotiator, FecReserve)
{
  struct Case {
    gint audio_mode, video_mode, audio_rate, video_rate, expected;
  } cases[] = {
      {4, 4, 64000, 448000, 345600},  // four fifths of 432000
      {4, -1, 64000, 448000, 432000}, // no video FEC: only the audio overhead
      {-1, -1, 64000, 448000, 448000},
      {1, 9, 400000, 500000, 250000}, // stops at half the rate before the reserve
      {0, 0, 64000, 448000, 448000},  // a packet count of 0 means no FEC, not a division by 0
  };
  for (const Case &c : cases) {
    KezMediaEndpoint *local = kez_media_endpoint_new();
    // A new negotiator for each case keeps one case's stored endpoints and rates out of the next.
    KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
    // 10000 kilobits, here and as the cap below, is far above the sum of the stated rates, so the
    // FEC reserve is the one thing that can lower the video rate.
    KezMediaEndpoint *remote = far_end(10000, {"audio/main", "video/main"});
    keep_first_audio_codec(remote, "PCMU", 0, 8000, c.audio_rate);
    set_session(remote, "video", "main", "total-bitrate", c.video_rate);
    kez_negotiator_set_remote_signaled_endpoint(negotiator, remote);
    FakeHub hub{{{"audio", c.audio_mode}, {"video", c.video_mode}}};
    KezMediaEndpoint *current = kez_negotiator_build_current_remote_endpoint(
        negotiator, FALSE, FALSE, FALSE, 10000, NULL, FALSE,
        reinterpret_cast<KezMediaResilienceControl *>(&hub));
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(session_int(current, "video", "main", "total-bitrate"), c.expected)
        << c.audio_mode << "/" << c.video_mode;
    // The overhead for audio FEC is paid by video; the audio session keeps its full rate.
    EXPECT_EQ(session_int(current, "audio", "main", "total-bitrate"), c.audio_rate);
    g_object_unref(current);
    g_object_unref(remote);
    g_object_unref(negotiator);
    g_object_unref(local);
  }
}

// The GObject must be the first member, because GObject casts between the instance and its parent
// by address.
struct Observer {
  GObject parent;
  // Borrowed from the test, which must set it before a notification arrives and keep the vector
  // alive. It is a pointer because GObject hands out zeroed memory and runs no C++ constructors,
  // so a vector held by value would not be constructed.
  std::vector<std::pair<gint, gint>> *changes;
};
// The parent class comes first for the same reason as in the instance struct.
struct ObserverClass {
  GObjectClass parent_class;
};
// An interface pointer in GObject is the address of the instance itself, so the cast back to
// Observer needs no offset.
void observer_notify(KezHoldObserver *self, gint old_mode, gint new_mode)
{
  reinterpret_cast<Observer *>(self)->changes->push_back({old_mode, new_mode});
}
// GObject calls this to fill the interface's function table for the type; without the assignment
// the negotiator's notification would have no implementation to reach.
void observer_iface_init(KezHoldObserverInterface *iface)
{
  iface->notify_hold_change = observer_notify;
}
// The macro generates observer_get_type and refers to observer_init and observer_class_init by
// name, which is why both must exist even with empty bodies.
G_DEFINE_TYPE_WITH_CODE(Observer, observer, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_hold_observer_get_type(), observer_iface_init))
void observer_class_init(ObserverClass *) {}
// Leaves changes null from the zeroed memory until the test assigns it.
void observer_init(Observer *) {}

// The mode is the far end's own view of itself, so 1 here means that it sends and does not
// receive.
KezMediaEndpoint *far_end_in_mode(gint mode)
{
  KezMediaEndpoint *e = far_end(768, {"audio/main", "video/main"});
  kez_media_endpoint_set_on_hold_mode(e, mode);
  return e;
}

// The modes act as two bits: 1 for sending and 2 for receiving. Our hold clears the receive bit
// and our resume sets it. A mode stated by the far end is mirrored, so its 1 takes away our
// sending and leaves us at 2. Holding on top of that gives 0, and resuming returns to 2, not 3,
// because the far end still holds us.
TEST(Negotiator, HoldTransitionsTellTheObserver)
{
  std::vector<std::pair<gint, gint>> changes;
  Observer *observer = reinterpret_cast<Observer *>(g_object_new(observer_get_type(), NULL));
  // Has to be set before the negotiator gets the observer, since the callback uses the pointer
  // without checking it.
  observer->changes = &changes;
  KezMediaEndpoint *local = kez_media_endpoint_new();
  KezNegotiator *negotiator = kez_negotiator_new(local, KEZ_HOLD_OBSERVER(observer));
  g_object_unref(local);

  // Each step: an outgoing hold (1) or resume (0), or the far end stating a mode (10 + mode).
  struct Step {
    // mode is our own mode after the step; sent_mode is what the outgoing endpoint must state,
    // with -1 as a filler where the far end acts and nothing is sent.
    gint action, mode, sent_mode;
  } steps[] = {
      {1, 1, 1},   // hold
      {0, 3, 3},   // resume
      {11, 2, -1}, // the far end holds us (sendonly)
      {1, 0, 0},   // hold while held
      {0, 2, 2},   // resume while held
      {13, 3, -1}, // the far end resumes
  };
  // A new negotiator starts in both directions. The value is carried from step to step, so the
  // order of the table matters and each row builds on the one before.
  gint old_mode = 3;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.action);
    // Emptied before each step so that the comparison below proves exactly one call, not merely
    // that the right one is among others.
    changes.clear();
    if (s.action >= 10) {
      KezMediaEndpoint *remote = far_end_in_mode(s.action - 10);
      kez_negotiator_set_remote_signaled_endpoint(negotiator, remote);
      g_object_unref(remote);
      KezMediaEndpoint *signaled = kez_negotiator_get_local_signaled_ep(negotiator);
      // The far end described no presentation session, yet the local signaled endpoint must carry
      // the new mode there too.
      EXPECT_EQ(session_int(signaled, "video", "presentation", "hold-mode"), s.mode);
      EXPECT_EQ(kez_media_endpoint_peek_hold_mode(signaled), s.mode);
      g_object_unref(signaled);
    } else {
      KezMediaEndpoint *sent =
          kez_negotiator_make_outgoing_hold_resume_endpoint(negotiator, s.action);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(session_int(sent, "audio", "main", "hold-mode"), s.sent_mode);
      EXPECT_EQ(kez_media_endpoint_peek_hold_mode(sent), s.sent_mode);
      g_object_unref(sent);
    }
    EXPECT_EQ(kez_negotiator_get_hold_mode(negotiator), s.mode);
    // On hold covers a hold by either side, while remote held means that our side withholds its
    // receive direction: mode 2 counts for the first but not for the second.
    EXPECT_EQ(kez_negotiator_is_on_hold(negotiator), s.mode != 3);
    EXPECT_EQ(kez_negotiator_is_remote_held(negotiator), s.mode == 0 || s.mode == 1);
    EXPECT_EQ(changes, (std::vector<std::pair<gint, gint>>{{old_mode, s.mode}}));
    old_mode = s.mode;
  }

  // The same description again still tells the observer.
  changes.clear();
  KezMediaEndpoint *remote = far_end_in_mode(3);
  kez_negotiator_set_remote_signaled_endpoint(negotiator, remote);
  g_object_unref(remote);
  EXPECT_EQ(changes, (std::vector<std::pair<gint, gint>>{{3, 3}}));

  // A dead observer is not called.
  g_object_unref(observer);
  // This hold changes the mode from 3 to 1 and would normally notify. The observer's last
  // reference is gone, so the negotiator must neither have kept it alive nor use the old pointer;
  // a call would touch freed memory.
  KezMediaEndpoint *sent = kez_negotiator_make_outgoing_hold_resume_endpoint(negotiator, 1);
  g_object_unref(sent);
  g_object_unref(negotiator);
}

TEST(Negotiator, LocalCurrentEndpointFollowsHoldAndPresentation)
{
  KezMediaEndpoint *local = kez_media_endpoint_new();
  KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
  g_object_unref(local);
  struct Case {
    bool hold;
    gboolean receiving;
    // With no hold, main video stays at 3 and the presentation is receive-only (2) while one is
    // coming in, or inactive (0) otherwise. A local hold turns both to 1, even with a presentation
    // coming in.
    gint main, presentation;
  } cases[] = {{false, TRUE, 3, 2}, {false, FALSE, 3, 0}, {true, TRUE, 1, 1}};
  for (const Case &c : cases) {
    if (c.hold) {
      // The returned endpoint is released unused; what counts is the hold it leaves in the
      // negotiator. That state lasts, so the hold case has to be the last one.
      KezMediaEndpoint *sent = kez_negotiator_make_outgoing_hold_resume_endpoint(negotiator, 1);
      g_object_unref(sent);
    }
    KezMediaEndpoint *current =
        kez_negotiator_create_current_local_endpoint(negotiator, c.receiving);
    EXPECT_EQ(session_int(current, "video", "main", "hold-mode"), c.main);
    EXPECT_EQ(session_int(current, "video", "presentation", "hold-mode"), c.presentation);
    g_object_unref(current);
  }
  EXPECT_EQ(kez_negotiator_peek_local_current_ep(negotiator), nullptr); // not stored
  g_object_unref(negotiator);
}

TEST(Negotiator, RestraintAndMediaController)
{
  // The recorded calls are shared between tests, so leftovers from an earlier one must go first.
  kez_test::media_controller_reset();
  KezMediaEndpoint *local = kez_media_endpoint_new();
  KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
  g_object_unref(local);
  // Just a distinct address that is not null, to be compared with the recorded one below. It must
  // not be used as a real controller.
  auto *controller = reinterpret_cast<KezMediaController *>(&negotiator);
  // Without a restraint endpoint nothing is enabled, but the controller still hears of it.
  EXPECT_FALSE(kez_negotiator_set_enabled_send(negotiator, "audio", "main", FALSE, controller));
  // No remote endpoint has been signaled yet, so there is nothing to build from and the result is
  // null.
  EXPECT_EQ(kez_negotiator_build_current_remote_endpoint(negotiator, FALSE, FALSE, FALSE, 768,
                                                         controller, FALSE, NULL),
            nullptr);
  KezMediaEndpoint *remote = far_end(384, {"audio/main", "video/main", "video/presentation"});
  kez_negotiator_set_remote_signaled_endpoint(negotiator, remote);
  g_object_unref(remote);
  // Forgets the call made by the set_enabled_send above, so the list checked below belongs to this
  // build alone.
  kez_test::media_controller_reset();
  KezMediaEndpoint *current = kez_negotiator_build_current_remote_endpoint(
      negotiator, TRUE, TRUE, FALSE, 768, controller, TRUE, NULL);
  ASSERT_NE(current, nullptr);
  KezMediaEndpoint *restraint = kez_negotiator_get_restraint_remote_ep(negotiator);
  // The restraint endpoint, absent before, now exists and takes its limit from the 384 signaled by
  // the far end.
  EXPECT_EQ(get_int(restraint, "max-kbitrate"), 384);
  EXPECT_EQ(session_int(restraint, "audio", "main", "hold-mode"), 1);
  // The presentation in the main stream keeps main video going with the camera muted.
  EXPECT_EQ(session_int(restraint, "video", "main", "hold-mode"), 3);
  EXPECT_EQ(session_int(restraint, "video", "presentation", "hold-mode"), 1);
  g_object_unref(restraint);
  auto calls = kez_test::media_controller_calls();
  std::vector<std::string> seen;
  for (const auto &c : calls) {
    EXPECT_EQ(c.controller, controller);
    // The two numbers are written side by side, so "10" is a first value of 1 and a second of 0.
    seen.push_back(c.what + " " + c.media_type + "/" + c.label + " " + std::to_string(c.first) +
                   std::to_string(c.second));
  }
  // The order is part of the check: main video is muted along with the others and then unmuted,
  // and it is that later call that leaves it running.
  EXPECT_EQ(seen, (std::vector<std::string>{"mute audio/main 10", "mute video/main 10",
                                            "mute video/presentation 10", "mute video/main 00",
                                            "video-potential / 11"}));
  // Sending is bound by the far end's 384, the lower of 384 and 768, while the receive rate is
  // kept apart from it.
  EXPECT_EQ(kez_negotiator_get_current_send_rate(negotiator), 384);
  EXPECT_EQ(kez_negotiator_get_send_rate(negotiator), 384);
  EXPECT_EQ(kez_negotiator_get_current_receive_rate(negotiator), 768);
  kez_negotiator_set_current_send_rate(negotiator, 200);
  kez_negotiator_apply_suggested_initial_send_rate(negotiator, -1); // leaves it alone
  KezMediaEndpoint *again = kez_negotiator_create_and_set_current_remote_endpoint(negotiator, 768);
  // The rate set to 200 is lower than both the signaled 384 and the cap of 768, so it becomes the
  // new limit, and building the endpoint does not raise it again.
  EXPECT_EQ(get_int(again, "max-kbitrate"), 200);
  EXPECT_EQ(kez_negotiator_get_current_send_rate(negotiator), 200);
  g_object_unref(again);
  g_object_unref(current);
  g_object_unref(negotiator);
}

TEST(Negotiator, DuoIntroductionAndEncryption)
{
  // An introduction is needed in one combination: the far end offers floor control but describes
  // no presentation session. Floor control alone decides nothing once a presentation session is
  // there.
  struct Case {
    bool floor_control, presentation, needed;
  } cases[] = {
      {true, false, true}, {false, false, false}, {true, true, false}, {false, true, false}};
  for (const Case &c : cases) {
    KezMediaEndpoint *local = kez_media_endpoint_new();
    KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
    g_object_unref(local);
    KezMediaEndpoint *remote =
        c.presentation ? far_end(768, {"audio/main", "video/main", "video/presentation"})
                       : far_end(768, {"audio/main", "video/main"});
    if (c.floor_control) {
      KezFloorControlInfo *info = kez_floor_control_info_new();
      // The bare presence of the info object counts as floor control here, since none of its
      // properties are set. The endpoint keeps its own reference.
      g_object_set(remote, "floor-control-info", info, NULL);
      g_object_unref(info);
    }
    kez_negotiator_incoming_invite_endpoint(negotiator, remote);
    EXPECT_EQ(kez_negotiator_remote_needs_duo_introduction(negotiator), c.needed)
        << c.floor_control << c.presentation;
    EXPECT_EQ(kez_negotiator_far_end_supports_presentation(negotiator), c.presentation);
    g_object_unref(remote);
    g_object_unref(negotiator);
  }

  KezMediaEndpoint *local = kez_media_endpoint_new();
  // The policy is put on the local endpoint before the negotiator is created and the encryption
  // capabilities are set up from it.
  g_object_set(local, "media-encryption-policy", "on", NULL);
  KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
  kez_negotiator_setup_local_media_encryption_capabilities(negotiator, "TLS");
  EXPECT_TRUE(kez_negotiator_is_call_encrypted(negotiator));
  KezMediaEndpoint *plain = far_end(768, {"audio/main"});
  // With the policy "on", a far end that does not use media encryption is answered with FALSE, and
  // the call's own encrypted state must survive that answer. Once the same endpoint states
  // encryption, the answer becomes TRUE.
  EXPECT_FALSE(kez_negotiator_check_updated_encryption_policy(negotiator, plain));
  EXPECT_TRUE(kez_negotiator_is_call_encrypted(negotiator)); // nothing changed
  g_object_set(plain, "use-media-encryption", TRUE, NULL);
  EXPECT_TRUE(kez_negotiator_check_updated_encryption_policy(negotiator, plain));
  g_object_unref(plain);
  g_object_unref(negotiator);
  g_object_unref(local);
}

// The endpoint slots stay consistent while another thread replaces them (run under ASan).
TEST(Negotiator, SlotsReadFromAnotherThreadWhileReplaced)
{
  KezMediaEndpoint *local = kez_media_endpoint_new();
  KezNegotiator *negotiator = kez_negotiator_new(local, NULL);
  g_object_unref(local);
  // Atomic because the main thread writes it while the reader polls it.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The getter hands out a reference of its own, so the endpoint stays usable even if the
      // writer replaces the slot straight afterwards. It is null until the writer's first round.
      KezMediaEndpoint *remote = kez_negotiator_get_remote_signaled_ep(negotiator);
      if (remote) {
        // Each endpoint the writer stores has two sessions, so another count would mean that the
        // reader saw one being built or torn down.
        EXPECT_EQ(kez_media_endpoint_get_session_descriptor_count(remote), 2);
        g_object_unref(remote);
      }
      gint rate = kez_negotiator_get_send_rate(negotiator);
      // The writer signals 100 to 299, and 0 is the rate before the first endpoint arrives. A
      // value outside these would be a torn or stale mix.
      EXPECT_TRUE(rate == 0 || (rate >= 100 && rate < 300)) << rate;
      // Copies the local slot while the writer swaps it below, so the source must stay alive for
      // the whole copy.
      KezMediaEndpoint *copy = kez_negotiator_copy_local_signaled_ep(negotiator);
      g_object_unref(copy);
    }
  });
  for (int i = 0; i < 200; i++) {
    KezMediaEndpoint *remote = far_end(100 + i % 200, {"audio/main", "video/main"});
    kez_negotiator_set_remote_signaled_endpoint(negotiator, remote);
    g_object_unref(remote);
    KezMediaEndpoint *fresh = kez_media_endpoint_new();
    kez_negotiator_set_local_signaled_ep_deprecate(negotiator, fresh);
    g_object_unref(fresh);
  }
  stop = true;
  // The reader must have finished before the negotiator is released, or it could still be reading
  // from a freed object.
  reader.join();
  g_object_unref(negotiator);
}

} // namespace
