// The call chrome's presenters against recording views, a recording view factory and a
// stand-in for the conference presenter: views made once and late, state passed on only when it
// changes, requests turned into framework calls on the active call, and refused when they come
// too late or out of range.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kezaccumulatedstats.h"
#include "kezconference.h"
#include "kezconferenceinfo.h"
#include "kezconference.h"
#include "kezconferencemanager.h"
#include "kezconfig.h"
#include "kezcontact.h"
#include "kezmediasessioninfo.h"
#include "kezlogger.h"
#include "kezstubfactory.h"
#include "kezstubtestvalues.h"
#include "kezrtpremotereceivestats.h"
#include "kezvideoformat.h"
#include "zuna-fecc-presenter.h"
#include "zuna-hold-presenter.h"
#include "zuna-indicator-presenter.h"
#include "zuna-info-presenter.h"
#include "zuna-infobar-presenter.h"
#include "zuna-keypad-presenter.h"
#include "zuna-toolbar-presenter.h"
#include "zunaui-threads.h"
#include "zunaui_cd_sub_presenter_mocks.h"

namespace
{

using namespace submock;

// The stand-in for the conference presenter: a token the presenters hold, the active call the
// test sets, and a record of what it was asked.
KezConference *active = nullptr;
// Only the address counts: the functions below ignore the pointer they are given, so it just has
// to be non-null and must not be followed or referenced.
int conference_presenter_token;
ZunaConferencePresenter *const conference_presenter =
    reinterpret_cast<ZunaConferencePresenter *>(&conference_presenter_token);

} // namespace

extern "C" {
// Defined with C linkage under the names the presenters call, so the linker binds their calls to
// these functions. The call is handed out without a new reference, so the presenters must not
// release it.
KezConference *zuna_conference_presenter_get_conference(ZunaConferencePresenter *)
{
  return active;
}
void zuna_conference_presenter_conference_join_all(ZunaConferencePresenter *)
{
  record("presenter join-all");
}
void zuna_conference_presenter_end_held(ZunaConferencePresenter *)
{
  record("presenter end-held");
}
// The poster kind is logged as its number; tests build the expected line from the same enum
// constant, so renumbering the enum breaks nothing.
void zuna_conference_presenter_show_join_problem(ZunaConferencePresenter *, ZunaPoster kind)
{
  record(format("presenter join-problem %d", kind));
}
void zuna_conference_presenter_overlay_show(ZunaConferencePresenter *, gint kind)
{
  record(format("presenter overlay-show %d", kind));
}
void zuna_conference_presenter_overlay_open(ZunaConferencePresenter *, gint kind)
{
  record(format("presenter overlay-open %d", kind));
}
// The flag is part of the line because callers differ in it: the keypad's close request passes 1,
// the infobar's closing toggle 0.
void zuna_conference_presenter_close_overlays(ZunaConferencePresenter *, gboolean reset)
{
  record(format("presenter close-overlays %d", reset));
}
void zuna_conference_presenter_send_dtmf(ZunaConferencePresenter *, gint code)
{
  record(format("presenter dtmf %d", code));
}
}

namespace
{

// The framework's logger, once: the calls of the simulated back end log.
class Environment : public ::testing::Environment
{
public:
  void SetUp() override { kez_logger_initialize(); }
};
// The variable exists only so that the call runs while statics are initialised, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const auto *environment = ::testing::AddGlobalTestEnvironment(new Environment);

class SubPresenters : public ::testing::Test
{
protected:
  // The log, the view counters and active are globals that outlast a test, so they start fresh
  // here; otherwise lines of one test would show up in the next.
  void SetUp() override
  {
    // Marks the thread that runs the test as the main one, which has to be settled before a
    // presenter decides where to run a call to its view.
    zunaui_threads_record_main_thread();
    calls.clear();
    view_threads.clear();
    live_views = 0;
    factory = view_factory_new();
    // An address that differs from null and from other containers is enough: the mock factory
    // compares it and never follows it.
    the_stage = reinterpret_cast<ClutterActor *>(&stage_token);
    active = nullptr;
    // Calls come from a conference manager on the simulated back end, which also ends them.
    back_end = kez_stub_factory_new(NULL, NULL);
    manager = kez_conference_manager_new("CD", KEZ_FACTORY(back_end));
    KezConfig *config = kez_config_new();
    g_object_set(manager, "config", config, NULL);
    g_object_unref(config);
    agent = kez_factory_provide_call_agent(KEZ_FACTORY(back_end));
    kez_conference_manager_attach_call_agent(manager, agent);
  }

  // The tests have released their presenters by now. Of the framework objects the call goes first,
  // then the manager is closed before its last reference is dropped, and the back end is stopped
  // only after that.
  void TearDown() override
  {
    g_clear_object(&factory);
    // A test that puts a call into active leaves it to be released here, and must not unref it
    // itself; with no call set this does nothing.
    g_clear_object(&active);
    kez_conference_manager_close(manager);
    g_clear_object(&manager);
    kez_factory_stop(KEZ_FACTORY(back_end));
    g_clear_object(&agent);
    g_clear_object(&back_end);
  }

  // A call that was never started: it has no camera control and no media.
  KezConference *new_call(const char *user)
  {
    // The address becomes user@domain, which the hold list later shows as the name of the call.
    // The caller owns the call that is returned.
    gchar *uri = g_strdup_printf("%s@%s", user, KEZ_STUB_TEST_PROXY_DOMAIN);
    KezContact *contact = kez_contact_new(uri);
    g_free(uri);
    KezConference *call = kez_conference_manager_create_conference(manager, contact);
    g_object_unref(contact);
    return call;
  }

  // Runs the default main context until nothing is pending.
  static void drain()
  {
    // Each pass that dispatches something returns TRUE, so the loop ends at the first pass that
    // finds nothing ready. Work that a thread has yet to queue is missed, so helper threads must
    // be joined first.
    while (g_main_context_iteration(NULL, FALSE)) {
    }
  }

  ZunaViewFactory *factory = nullptr;
  int stage_token = 0;
  KezStubFactory *back_end = nullptr;
  KezConferenceManager *manager = nullptr;
  KezCallAgent *agent = nullptr;
};

using Lines = std::vector<std::string>;

// Each presenter makes its view at its first use, not before, inside the stage, and only once.
TEST_F(SubPresenters, EachViewIsMadeOnceAtFirstUseInsideTheStage)
{
  struct Case {
    const char *kind;
    GObject *(*make)(ZunaViewFactory *, ClutterActor *);
    // Must make the presenter ask for its view and must bear being called twice, since the second
    // call is what shows that the view is reused.
    void (*use)(GObject *);
  };
  const Case cases[] = {
      {"toolbar",
       [](ZunaViewFactory *f, ClutterActor *c) {
         return G_OBJECT(zuna_toolbar_presenter_new(f, c));
       },
       [](GObject *p) { zuna_toolbar_presenter_set_state(ZUNA_TOOLBAR_PRESENTER(p), 1); }},
      {"info",
       [](ZunaViewFactory *f, ClutterActor *c) {
         auto *p = zuna_info_presenter_new(f, c);
         zuna_info_presenter_set_conference_presenter(p, conference_presenter);
         return G_OBJECT(p);
       },
       [](GObject *p) {
         // With no active call, showing the panel logs this warning and still makes the view. Each
         // use logs it again, so the expectation is set inside the lambda.
         g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*conference was NULL*");
         zuna_info_presenter_show(ZUNA_INFO_PRESENTER(p));
         g_test_assert_expected_messages();
       }},
      {"keypad",
       [](ZunaViewFactory *f, ClutterActor *c) {
         return G_OBJECT(zuna_keypad_presenter_new(f, c));
       },
       [](GObject *p) {
         zuna_keypad_presenter_show(ZUNA_KEYPAD_PRESENTER(p));
         zuna_keypad_presenter_hide(ZUNA_KEYPAD_PRESENTER(p));
       }},
      {"infobar",
       [](ZunaViewFactory *f, ClutterActor *c) {
         return G_OBJECT(zuna_infobar_presenter_new(f, c));
       },
       [](GObject *p) {
         zuna_infobar_presenter_set_fecc_enabled(ZUNA_INFOBAR_PRESENTER(p), TRUE);
       }},
      {"fecc",
       [](ZunaViewFactory *f, ClutterActor *c) { return G_OBJECT(zuna_fecc_presenter_new(f, c)); },
       [](GObject *p) {
         zuna_fecc_presenter_show(ZUNA_FECC_PRESENTER(p));
         zuna_fecc_presenter_hide(ZUNA_FECC_PRESENTER(p));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    calls.clear();
    GObject *presenter = c.make(factory, the_stage);
    EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
    c.use(presenter);
    c.use(presenter);
    std::vector<std::string> created;
    // rfind() with position 0 matches only at the start of the line, so it is a prefix test:
    // "create info" is kept, "info show" is not.
    for (const auto &line : calls)
      if (line.rfind("create", 0) == 0)
        created.push_back(line);
    // The factory adds " elsewhere" for a wrong container, so this single comparison checks the
    // kind, the number of views and the place.
    EXPECT_EQ(created, Lines{std::string("create ") + c.kind});
    EXPECT_EQ(live_views, 1);
    g_object_unref(presenter);
    EXPECT_EQ(live_views, 0) << "the presenter releases its view";
  }
}

TEST_F(SubPresenters, ToolbarShowsStateChangesOnly)
{
  ZunaToolbarPresenter *toolbar = zuna_toolbar_presenter_new(factory, the_stage);
  zuna_toolbar_presenter_set_camera_muted(toolbar, FALSE); // as it starts: nothing to show
  zuna_toolbar_presenter_speaker_volume(toolbar, 50);
  EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
  zuna_toolbar_presenter_show(toolbar);
  zuna_toolbar_presenter_set_state(toolbar, 1);
  zuna_toolbar_presenter_set_camera_muted(toolbar, TRUE);
  zuna_toolbar_presenter_set_camera_muted(toolbar, TRUE);
  zuna_toolbar_presenter_set_microphone_muted(toolbar, TRUE);
  zuna_toolbar_presenter_set_speaker_muted(toolbar, TRUE);
  // Switching on and off again are two changes and give two lines, while the repeated camera and
  // volume values around them give one line each.
  zuna_toolbar_presenter_set_speaker_muted(toolbar, FALSE);
  zuna_toolbar_presenter_speaker_volume(toolbar, 70);
  zuna_toolbar_presenter_speaker_volume(toolbar, 70);
  // 70 is passed on and 101 refused with a warning, and the refused value leaves no line in the
  // log.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*volume 101*");
  zuna_toolbar_presenter_speaker_volume(toolbar, 101);
  g_test_assert_expected_messages();
  EXPECT_EQ(calls, (Lines{"create toolbar", "toolbar show", "toolbar state 1", "toolbar camera 1",
                          "toolbar microphone 1", "toolbar speaker 1", "toolbar speaker 0",
                          "toolbar volume 70"}));
  g_object_unref(toolbar);
}

// The toolbar's buttons ask for the opposite of what the framework last reported; a volume out
// of range or a request without a call sends nothing.
TEST_F(SubPresenters, ToolbarRequestsGoToTheActiveCall)
{
  ZunaToolbarPresenter *toolbar = zuna_toolbar_presenter_new(factory, the_stage);
  zuna_toolbar_presenter_set_conference_presenter(toolbar, conference_presenter);
  // The toolbar view talks to its presenter through this interface, so calls on it stand for what
  // the user does on the view.
  auto *requests = ZUNA_INTERFACE_TOOLBAR_PRESENTER(toolbar);

  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*no active call*");
  zuna_interface_toolbar_presenter_on_speaker_volume(requests, 30);
  g_test_assert_expected_messages();

  active = new_call("ann");
  const gint level = kez_conference_get_speaker_level(active);
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*volume 101*");
  zuna_interface_toolbar_presenter_on_speaker_volume(requests, 101);
  g_test_assert_expected_messages();
  EXPECT_EQ(kez_conference_get_speaker_level(active), level);
  zuna_interface_toolbar_presenter_on_speaker_volume(requests, 30);
  EXPECT_EQ(kez_conference_get_speaker_level(active), 30);

  EXPECT_FALSE(kez_conference_is_speaker_mute(active));
  zuna_interface_toolbar_presenter_on_speaker_mute(requests);
  EXPECT_TRUE(kez_conference_is_speaker_mute(active));
  // Not reported back yet: a second press asks for the same again.
  zuna_interface_toolbar_presenter_on_speaker_mute(requests);
  EXPECT_TRUE(kez_conference_is_speaker_mute(active));
  // Plays the framework's report. Only this changes what the presenter takes as the current state,
  // so the next press asks for FALSE instead of TRUE.
  zuna_toolbar_presenter_set_speaker_muted(toolbar, TRUE);
  zuna_interface_toolbar_presenter_on_speaker_mute(requests);
  EXPECT_FALSE(kez_conference_is_speaker_mute(active));
  g_object_unref(toolbar);
}

// A state change makes one new indicator of the matching kind; the same state again makes none.
TEST_F(SubPresenters, IndicatorPerStateChange)
{
  ZunaIndicatorPresenter *indicators = zuna_indicator_presenter_new(factory, the_stage);
  using Set = void (*)(ZunaIndicatorPresenter *, gboolean);
  struct Case {
    Set set;
    // Kind shown when the state returns to FALSE; TRUE uses the next number. Speaker mute has
    // normal 2, so switching it on makes indicator-3 and switching it off indicator-2.
    int normal;
  } const cases[] = {
      {zuna_indicator_presenter_set_camera_muted, 0},
      {zuna_indicator_presenter_set_speaker_muted, 2},
      {zuna_indicator_presenter_set_microphone_muted, 4},
      {zuna_indicator_presenter_set_farend_microphone_muted, 6},
      {zuna_indicator_presenter_set_quality_low, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.normal);
    calls.clear();
    // Four calls, two changes: the first repeats the initial FALSE and the third repeats TRUE, so
    // only the second and the fourth make an indicator.
    c.set(indicators, FALSE); // the starting state
    c.set(indicators, TRUE);
    c.set(indicators, TRUE);
    c.set(indicators, FALSE);
    const std::string raised = format("indicator-%d", c.normal + 1);
    const std::string normal = format("indicator-%d", c.normal);
    EXPECT_EQ(calls,
              (Lines{"create " + raised, raised + " show", "create " + normal, normal + " show"}));
  }
  // Shown indicators belong to the stage; the presenter keeps none.
  EXPECT_EQ(live_views, 0);
  g_object_unref(indicators);
}

TEST_F(SubPresenters, KeypadKeysBecomeDtmfEvents)
{
  ZunaKeypadPresenter *keypad = zuna_keypad_presenter_new(factory, the_stage);
  zuna_keypad_presenter_set_conference_presenter(keypad, conference_presenter);
  auto *requests = ZUNA_INTERFACE_KEYPAD_PRESENTER(keypad);
  // Keys 0 to 15 pass through as they are and a larger one becomes 0. The value 1000 tells this
  // apart from keeping the low four bits, which would give 8.
  for (guint key : {0u, 1u, 9u, 10u, 11u, 15u, 16u, 1000u})
    zuna_interface_keypad_presenter_on_key(requests, key);
  zuna_interface_keypad_presenter_on_close(requests);
  EXPECT_EQ(calls, (Lines{"presenter dtmf 0", "presenter dtmf 1", "presenter dtmf 9",
                          "presenter dtmf 10", "presenter dtmf 11", "presenter dtmf 15",
                          "presenter dtmf 0", "presenter dtmf 0", "presenter close-overlays 1"}));
  g_object_unref(keypad);
}

// Toggling the keypad twice opens and closes it; opening camera control closes the keypad, so
// the keypad's next toggle opens it again.
TEST_F(SubPresenters, InfobarTogglesOpenOneOverlayAtATime)
{
  ZunaInfobarPresenter *infobar = zuna_infobar_presenter_new(factory, the_stage);
  zuna_infobar_presenter_set_conference_presenter(infobar, conference_presenter);
  auto *requests = ZUNA_INTERFACE_INFOBAR_PRESENTER(infobar);
  // The result is the new state of the toggle: TRUE asks for the overlay to open, FALSE for it to
  // close.
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(requests));
  EXPECT_FALSE(zuna_interface_infobar_presenter_keypad_toggle(requests));
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(requests));
  // Opening camera control sends no close of its own; overlay 1 is opened straight away and the
  // keypad's toggle falls back to off.
  EXPECT_TRUE(zuna_interface_infobar_presenter_on_fecc_toggle(requests));
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(requests));
  zuna_interface_infobar_presenter_on_info(requests);
  EXPECT_EQ(calls, (Lines{"presenter overlay-open 0", "presenter close-overlays 0",
                          "presenter overlay-open 0", "presenter overlay-open 1",
                          "presenter overlay-open 0", "presenter overlay-show 0"}));
  calls.clear();
  zuna_infobar_presenter_reset_toggles(infobar); // no infobar yet: nothing to reset on it
  // The keypad was left open above, so without the reset this toggle would have closed it and
  // returned FALSE.
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(requests));
  zuna_infobar_presenter_show(infobar);
  zuna_infobar_presenter_show(infobar);
  zuna_infobar_presenter_reset_toggles(infobar);
  EXPECT_TRUE(zuna_interface_infobar_presenter_keypad_toggle(requests));
  zuna_infobar_presenter_hide(infobar);
  zuna_infobar_presenter_hide(infobar);
  EXPECT_EQ(calls, (Lines{"presenter overlay-open 0", "create infobar", "infobar show",
                          "infobar reset", "presenter overlay-open 0", "infobar hide"}));
  g_object_unref(infobar);
}

// Camera control goes only to an active call that offers it; otherwise nothing is sent and the
// result is 0.
TEST_F(SubPresenters, CameraControlNeedsACallThatOffersIt)
{
  ZunaFeccPresenter *fecc = zuna_fecc_presenter_new(factory, the_stage);
  zuna_fecc_presenter_set_conference_presenter(fecc, conference_presenter);
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*no active call*");
  EXPECT_EQ(zuna_fecc_presenter_start(fecc, 2), 0);
  g_test_assert_expected_messages();
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING, "*no active call*");
  EXPECT_EQ(zuna_fecc_presenter_stop(fecc), 0);
  g_test_assert_expected_messages();

  active = new_call("ann");
  // Fatal if it fails, because the refusals below prove nothing on a call that does offer camera
  // control.
  ASSERT_FALSE(kez_conference_fecc_enabled(active));
  for (guint direction : {0u, 4u, 9u})
    EXPECT_EQ(zuna_fecc_presenter_start(fecc, direction), 0);
  EXPECT_EQ(zuna_fecc_presenter_stop(fecc), 0);
  // Through the interface that the view uses, the refusal has to come without a result to look at;
  // the empty log also shows that no view was made for it.
  zuna_interface_fecc_presenter_start(ZUNA_INTERFACE_FECC_PRESENTER(fecc), 1);
  zuna_interface_fecc_presenter_stop(ZUNA_INTERFACE_FECC_PRESENTER(fecc));
  EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
  g_object_unref(fecc);
}

// Two held calls: resuming one keeps the list, resuming the second releases it. A resume asked
// for a call no longer held sends nothing.
TEST_F(SubPresenters, HoldListLivesWhileCallsAreHeld)
{
  ZunaHoldPresenter *hold = zuna_hold_presenter_new(factory, the_stage, NULL);
  zuna_hold_presenter_set_conference_presenter(hold, conference_presenter);
  KezConference *first = new_call("ann"), *second = new_call("bob");
  // Shows up as the last number of the line that adds the call: 1 for bob, 0 for ann, whose
  // property is left alone.
  g_object_set(second, "is-joinable", TRUE, NULL);
  const gint first_id = kez_conference_get_conference_id(first);
  const gint second_id = kez_conference_get_conference_id(second);
  zuna_hold_presenter_outgoing_hold(hold, first);
  zuna_hold_presenter_outgoing_hold(hold, second);
  EXPECT_EQ(live_views, 1);
  // One call is still held, so the list only loses a line and the view stays.
  zuna_hold_presenter_outgoing_resume(hold, first);
  EXPECT_EQ(live_views, 1);

  // The temporary string lives until the end of the statement, and GLib keeps its own copy of the
  // pattern, so it may go before the message is logged.
  g_test_expect_message(nullptr, G_LOG_LEVEL_WARNING,
                        format("*call %d*no longer held*", first_id).c_str());
  zuna_interface_hold_presenter_resume(ZUNA_INTERFACE_HOLD_PRESENTER(hold), first_id);
  g_test_assert_expected_messages();
  EXPECT_FALSE(kez_conference_is_on_hold(first));

  // The list is empty after this, so the view is hidden and then released, in that order: the log
  // ends with "hold hide" and the count drops to 0.
  zuna_hold_presenter_outgoing_resume(hold, second);
  EXPECT_EQ(live_views, 0);
  EXPECT_EQ(calls, (Lines{"create hold", "hold show",
                          format("hold add ann@%s %d 0", KEZ_STUB_TEST_PROXY_DOMAIN, first_id),
                          format("hold add bob@%s %d 1", KEZ_STUB_TEST_PROXY_DOMAIN, second_id),
                          format("hold remove %d", first_id), format("hold remove %d", second_id),
                          "hold hide"}));
  // The list comes back with the next held call.
  calls.clear();
  zuna_hold_presenter_outgoing_hold(hold, first);
  EXPECT_EQ(calls, (Lines{"create hold", "hold show",
                          format("hold add ann@%s %d 0", KEZ_STUB_TEST_PROXY_DOMAIN, first_id)}));
  // Released while a call is still on the list: the view has to go with its presenter even then.
  g_object_unref(hold);
  EXPECT_EQ(live_views, 0);
  g_object_unref(first);
  g_object_unref(second);
}

TEST_F(SubPresenters, JoinRequestsAndProblemsGoToTheConferencePresenter)
{
  ZunaHoldPresenter *hold = zuna_hold_presenter_new(factory, the_stage, NULL);
  zuna_hold_presenter_set_conference_presenter(hold, conference_presenter);
  auto *listener = KEZ_JOIN_LISTENER(hold);
  zuna_interface_hold_presenter_join_all(ZUNA_INTERFACE_HOLD_PRESENTER(hold));
  kez_join_listener_notify_hold_problem(listener);
  kez_join_listener_notify_problem_calling_mcu(listener);
  kez_join_listener_notify_problem_referring_to_mcu(listener);
  // Success has nothing to show, so neither report adds a line.
  kez_join_listener_notify_join_successful(listener);
  kez_join_listener_notify_join_additional_successful(listener);
  // Reported on another thread, a problem reaches the presenter on the main thread.
  std::thread([listener] { kez_join_listener_notify_hold_problem(listener); }).join();
  // One join-all and the three problems reported on this thread make four; those are delivered at
  // once. The fifth waits in the main context until drain(), and the reporting thread did not wait
  // for it, or the join would never have returned.
  EXPECT_EQ(calls.size(), 4u);
  drain();
  EXPECT_EQ(calls, (Lines{"presenter join-all",
                          format("presenter join-problem %d", ZUNA_POSTER_JOIN_HOLD_PROBLEM),
                          format("presenter join-problem %d", ZUNA_POSTER_JOIN_CALLING_MCU_PROBLEM),
                          format("presenter join-problem %d", ZUNA_POSTER_JOIN_REFER_PROBLEM),
                          format("presenter join-problem %d", ZUNA_POSTER_JOIN_HOLD_PROBLEM)}));
  g_object_unref(hold);
}

// The panel gets the call's figures while it is open, on the main thread even when the
// framework reports on another; the presenter leaves the call it listened to when closed.
TEST_F(SubPresenters, InfoPanelFollowsTheCallWhileOpen)
{
  ZunaInfoPresenter *info = zuna_info_presenter_new(factory, the_stage);
  zuna_info_presenter_set_conference_presenter(info, conference_presenter);
  auto *listener = KEZ_CONFERENCE_INFO_LISTENER(info);
  active = new_call("ann");

  KezMediaSessionType *type = kez_media_session_type_new("video", "main");
  KezRtpRemoteReceiveStats *remote = kez_rtp_remote_receive_stats_new();
  g_object_set(remote, "packets-received", 997, "packets-lost", 3, "fraction-lost", 25, "jitter",
               12, NULL);
  KezAccumulatedStats *local = kez_accumulated_stats_new();
  // The two fractions are chosen to show rounding to the nearest whole number: 9.6 appears as 10
  // and 4.4 as 4.
  g_object_set(local, "type", type, "current-send-bitrate", 512000, "current-receive-bitrate",
               256000, "packets-received", 900, "packets-lost", 9, "current-fraction-lost", 9.6f,
               "post-fec-packets-received", 905, "post-fec-packets-lost", 4,
               "post-fec-current-fraction-lost", 4.4f, "jitter", 7, NULL);
  KezAccumulatedStatsList *locals = kez_accumulated_stats_list_new();
  kez_accumulated_stats_list_append(locals, local);

  KezVideoFormat *sent = kez_video_format_new();
  g_object_set(sent, "width", 1280, "height", 720, NULL);
  KezMediaSessionInfo *session = kez_media_session_info_new();
  // No receive side is set, so the channel line ends up with a dash for the decoder, 0x0 for the
  // size and 0 for the rate; 29.6 frames per second are shown as 30.
  g_object_set(session, "type", type, "sending", TRUE, "send-crypto-suite",
               "AES_CM_128_HMAC_SHA1_80", "encoder-name", "H264", "current-send-rate", 768,
               "send-video-format", sent, "send-frame-rate", 29.6f, NULL);
  KezMediaSessionInfoList *sessions = kez_media_session_info_list_new();
  kez_media_session_info_list_append(sessions, session);
  KezConferenceInfo *configuration = kez_conference_info_new();
  // The configuration is given no crypto suite itself; the one in the bandwidth line comes from
  // the session in its list.
  g_object_set(configuration, "max-allowed-send-rate", 1024, "max-allowed-recv-rate", 2048,
               "signaled-send-rate", 900, "signaled-recv-rate", 1800, "current-send-rate", 700,
               "sessions", sessions, NULL);

  kez_conference_info_listener_on_remote_stats(listener, remote, type); // closed: ignored
  zuna_info_presenter_show(info);
  // One report makes two lines: the bandwidth of the whole call and one channel line for its
  // single session.
  kez_conference_info_listener_on_configuration_changed(listener, configuration);
  kez_conference_info_listener_on_remote_stats(listener, remote, type);
  // Joined before drain() so that the report is already queued, and locals stays referenced until
  // the queue has run.
  std::thread([&] { kez_conference_info_listener_on_local_stats(listener, locals); }).join();
  drain();
  zuna_interface_info_presenter_close(ZUNA_INTERFACE_INFO_PRESENTER(info));
  kez_conference_info_listener_on_remote_stats(listener, remote, type); // closed again
  EXPECT_EQ(calls, (Lines{"create info", "info show",
                          "info bandwidth 1024 2048 900 1800 700 AES_CM_128_HMAC_SHA1_80 -",
                          "info channel video/main 10 H264 - rate 768 1280x720 0x0 fps 30 0",
                          "info remote video/main got 997 lost 3 fraction 25 jitter 12",
                          "info session video/main tx 512000 rx 256000 got 900 lost 9 now 10 fec "
                          "905/4/4 jitter 7",
                          "info hide"}));
  // Covers show, hide and the figures; the local statistics would fail it had they gone to the
  // view directly from the helper thread.
  for (auto id : view_threads)
    EXPECT_EQ(id, std::this_thread::get_id());
  for (gpointer object : {G_OBJECT(configuration), G_OBJECT(sessions), G_OBJECT(session),
                          G_OBJECT(sent), G_OBJECT(locals), G_OBJECT(local)})
    g_object_unref(object);
  g_object_unref(remote);
  g_object_unref(type);
  g_object_unref(info);
}

} // namespace
