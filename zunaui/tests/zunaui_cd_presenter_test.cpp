// The conference presenter and the quality monitor against recording views: the calls' status
// events are queued on a dispatcher drained by the main context, as the program's is.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kezaccumulatedstats.h"
#include "kezconferencemanager.h"
#include "kezconfig.h"
#include "kezcontact.h"
#include "kezfactory.h"
#include "kezlogger.h"
#include "kezstubfactory.h"
#include "zuna-conference-presenter.h"
#include "zuna-fecc-presenter.h"
#include "zuna-hold-presenter.h"
#include "zuna-indicator-presenter.h"
#include "zuna-info-presenter.h"
#include "zuna-infobar-presenter.h"
#include "zuna-keypad-presenter.h"
#include "zuna-quality-monitor.h"
#include "zuna-stream-manager.h"
#include "zuna-video-renderer-factory.h"
#include "zuna-toolbar-presenter.h"
#include "zunaui-conference-context.h"
#include "zunaui-threads.h"
#include "zunaui_cd_test_support.h"
#include "zunaui_cd_mock_views.h"

using cdmock::count;
using cdmock::entries;

namespace
{

// A stream manager over a renderer factory that is never asked for a renderer here.
ZunaStreamManager *stream_manager_new()
{
  // Nothing here uses the factory after the manager is built, so the local reference is dropped
  // and the caller owns just the manager.
  ZunaVideoRendererFactory *factory = zuna_video_renderer_factory_new(NULL);
  ZunaStreamManager *manager = zuna_stream_manager_new(factory);
  g_object_unref(factory);
  return manager;
}

// ---- warnings the presenter logs ----

// Warnings come from the DTMF worker too.
std::mutex warnings_lock;

// The list has no locking of its own and is returned by reference, so code that may run beside the
// DTMF worker must hold warnings_lock for as long as it uses the result.
std::vector<std::string> &warnings()
{
  static std::vector<std::string> list;
  return list;
}

// Runs on whichever thread logged the warning. The text is copied into the list because GLib's
// message need not outlive the call.
void capture_warning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  std::lock_guard<std::mutex> guard(warnings_lock);
  warnings().push_back(message);
}

// Fixture that puts a real conference presenter and its seven helper presenters between a stub
// back end and mock views. Events enter by two routes: a test calls the presenter's listener
// directly, or kez_conference_notify_ended reports through the call's own listeners. Either way
// they wait in the dispatcher until drain() runs the main context. What comes out lands in the
// shared mock log, where the presenter's own signals are recorded too, while warnings go to a
// separate list.
class PresenterTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    zunaui_threads_record_main_thread();
    // Both lists are global to the process, so entries of the previous test would otherwise be
    // counted in this one.
    cdmock::log().clear();
    warnings().clear();
    // GLib handlers are set per log domain: NULL catches messages logged without a domain, and the
    // next line adds the framework's. Each has its own id, which TearDown needs to remove it.
    handler_ = g_log_set_handler(NULL, G_LOG_LEVEL_WARNING, capture_warning, NULL);
    framework_handler_ = g_log_set_handler("KEZ", G_LOG_LEVEL_WARNING, capture_warning, NULL);
    dispatcher_ = cdtest::main_context_dispatcher_new();
    backend_ = kez_stub_factory_new(NULL, NULL);
    manager_ = kez_conference_manager_new("A", KEZ_FACTORY(backend_));
    KezConfig *config = kez_config_new();
    g_object_set(manager_, "config", config, NULL);
    g_object_unref(config);
    // The manager is given its config and its call agent before a test creates a call on it. The
    // agent's reference is kept until the back end has been stopped.
    agent_ = kez_factory_provide_call_agent(KEZ_FACTORY(backend_));
    kez_conference_manager_attach_call_agent(manager_, agent_);
    factory_ = cdmock::view_factory_new();
    stream_manager_ = stream_manager_new();
    hold_ = zuna_hold_presenter_new(factory_, NULL, dispatcher_);
    fecc_ = zuna_fecc_presenter_new(factory_, NULL);
    infobar_ = zuna_infobar_presenter_new(factory_, NULL);
    keypad_ = zuna_keypad_presenter_new(factory_, NULL);
    info_ = zuna_info_presenter_new(factory_, NULL);
    toolbar_ = zuna_toolbar_presenter_new(factory_, NULL);
    indicator_ = zuna_indicator_presenter_new(factory_, NULL);
    presenter_ = zuna_conference_presenter_new(stream_manager_, dispatcher_, hold_, fecc_, infobar_,
                                               keypad_, info_, toolbar_, indicator_);
    // One mock serves as both the conference view and the media UI, so the calls to either appear
    // under the prefix "stage.".
    stage_ = cdmock::view_new("stage");
    zunaui_conference_context_attach_ui(ZUNAUI_CONFERENCE_CONTEXT(presenter_),
                                        cdmock::as_conference_view(stage_),
                                        cdmock::as_media_ui(stage_));
    g_signal_connect(presenter_, "ringing", G_CALLBACK(on_ringing), NULL);
    g_signal_connect(presenter_, "ended", G_CALLBACK(on_ended), NULL);
    // Drops whatever building and attaching the views wrote, so that a test counts only its own
    // effects.
    cdmock::log().clear();
  }

  // Takes things down from the users to the used. The presenters and calls go first, then the
  // manager is closed before its back end stops. The drain comes after that and before the stage,
  // the view factory and the dispatcher are released, so work still queued runs while they exist.
  // The log handlers go last and so catch warnings from the teardown itself.
  void TearDown() override
  {
    g_object_unref(presenter_);
    for (GObject *o : {G_OBJECT(hold_), G_OBJECT(fecc_), G_OBJECT(infobar_), G_OBJECT(keypad_),
                       G_OBJECT(info_), G_OBJECT(toolbar_), G_OBJECT(indicator_)})
      g_object_unref(o);
    for (KezConference *call : calls_)
      g_object_unref(call);
    kez_conference_manager_close(manager_);
    g_object_unref(manager_);
    kez_factory_stop(KEZ_FACTORY(backend_));
    g_object_unref(agent_);
    g_object_unref(backend_);
    drain();
    g_object_unref(stage_);
    g_object_unref(stream_manager_);
    g_object_unref(factory_);
    g_object_unref(dispatcher_);
    g_log_remove_handler(NULL, handler_);
    g_log_remove_handler("KEZ", framework_handler_);
  }

  // Written into the views' log so that signals and view calls share one order. A gboolean is an
  // int, so TRUE is logged as 1.
  static void on_ringing(ZunaConferencePresenter *, gboolean ringing, gpointer)
  {
    cdmock::log().push_back("presenter.ringing(" + std::to_string(ringing) + ")");
  }

  // The contact is a new reference and the uri a copy, so both are released. The uri must not be
  // NULL, as it is appended to a std::string; call() gives every contact one.
  static void on_ended(ZunaConferencePresenter *, KezConference *call, gpointer)
  {
    KezContact *contact = NULL;
    g_object_get(call, "contact", &contact, NULL);
    gchar *uri = NULL;
    g_object_get(contact, "uri", &uri, NULL);
    cdmock::log().push_back(std::string("presenter.ended(") + uri + ")");
    g_free(uri);
    g_object_unref(contact);
  }

  // A call of a conference manager on the simulated back end, not placed: enough for its
  // status events, its listener lists and a local stop.
  KezConference *call(const char *uri, const char *display_name = "Bob")
  {
    KezContact *contact = kez_contact_new(uri);
    // Passing nullptr leaves the name unset, which the unknown-name test relies on.
    if (display_name)
      g_object_set(contact, "display-name", display_name, NULL);
    KezConference *c = kez_conference_manager_create_conference(manager_, contact);
    g_object_unref(contact);
    // The list takes over the reference, so tests use the returned pointer without releasing it.
    calls_.push_back(c);
    return c;
  }

  // The event functions called on this interface feed the presenter directly, so they reach it
  // even for a call it no longer listens to.
  KezConferenceStatusListener *listener() { return KEZ_CONFERENCE_STATUS_LISTENER(presenter_); }
  ZunaInterfaceConferencePresenter *keys()
  {
    return ZUNA_INTERFACE_CONFERENCE_PRESENTER(presenter_);
  }

  // Runs everything that is ready and returns without waiting. It is enough for events queued on
  // this thread, but work still under way on another thread may be missed, so such tests poll with
  // a deadline instead.
  static void drain()
  {
    while (g_main_context_iteration(NULL, FALSE)) {
    }
  }

  // Activates, holds (as the framework reports an outgoing hold) and drains.
  void hold(KezConference *c)
  {
    // Sends only the hold event, so the test must have activated the call beforehand.
    kez_conference_status_listener_event_on_conference_outgoing_hold(listener(), c);
    drain();
  }

  // Looks for the text anywhere in a warning. The list grows for the whole test, so an earlier
  // warning can satisfy a later check unless the list is cleared in between.
  bool warned(const std::string &text)
  {
    std::lock_guard<std::mutex> guard(warnings_lock);
    for (const std::string &w : warnings()) {
      if (w.find(text) != std::string::npos)
        return true;
    }
    return false;
  }

  guint handler_ = 0;
  guint framework_handler_ = 0;
  KezStubFactory *backend_ = nullptr;
  KezConferenceManager *manager_ = nullptr;
  KezCallAgent *agent_ = nullptr;
  KezDispatcher *dispatcher_ = nullptr;
  ZunaViewFactory *factory_ = nullptr;
  ZunaStreamManager *stream_manager_ = nullptr;
  ZunaHoldPresenter *hold_ = nullptr;
  ZunaFeccPresenter *fecc_ = nullptr;
  ZunaInfobarPresenter *infobar_ = nullptr;
  ZunaKeypadPresenter *keypad_ = nullptr;
  ZunaInfoPresenter *info_ = nullptr;
  ZunaToolbarPresenter *toolbar_ = nullptr;
  ZunaIndicatorPresenter *indicator_ = nullptr;
  ZunaConferencePresenter *presenter_ = nullptr;
  GObject *stage_ = nullptr;
  std::vector<KezConference *> calls_;
};

// Both events are sent twice: the ringing signal must change once each way, while the stage is
// told of every start.
TEST_F(PresenterTest, RingingStartsOnceAndStopsOnceTheCallStarts)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  kez_conference_status_listener_event_on_conference_ringing(listener(), a);
  kez_conference_status_listener_event_on_conference_ringing(listener(), a);
  // Nothing reaches the presenter before the main context drains its dispatcher.
  EXPECT_EQ(0u, count("presenter.ringing(1)"));
  drain();
  EXPECT_EQ(1u, count("presenter.ringing(1)"));
  kez_conference_status_listener_event_on_conference_started(listener(), a);
  kez_conference_status_listener_event_on_conference_started(listener(), a);
  drain();
  EXPECT_EQ(1u, count("presenter.ringing(0)"));
  // Once at the activation, once per event.
  EXPECT_EQ(3u, count("stage.conference_started(Bob,sip:bob@zuna.test,0)"));
}

// A held call leaves the active place, so get_conference gives NULL although the call is alive.
// Its end must still be treated as the end of the last call.
TEST_F(PresenterTest, HeldOnlyCallThatEndsShowsTheLeavePosterAndEndsTheWindow)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  hold(a);
  EXPECT_EQ(nullptr, zuna_conference_presenter_get_conference(presenter_));
  EXPECT_TRUE(zuna_conference_presenter_is_held(presenter_, a));
  EXPECT_EQ(1u, count("stage.outgoing_hold()"));
  EXPECT_EQ(1u, count("hold.add_outgoing_hold(Bob)"));

  cdmock::log().clear();
  kez_conference_notify_ended(a, 2, "gone");
  drain();
  EXPECT_EQ(1u, count("stage.conference_ended(remote-hang-up,Bob,sip:bob@zuna.test,gone)"));
  EXPECT_EQ(1u, count("presenter.ended(sip:bob@zuna.test)"));
  EXPECT_FALSE(zuna_conference_presenter_is_held(presenter_, a));

  // No longer a listener of the call: a later event of it does not arrive.
  cdmock::log().clear();
  // Goes through the call's listener list and not through listener(), since only that route can
  // show that the presenter has left the list.
  kez_conference_notify_ended(a, 2, "again");
  drain();
  EXPECT_TRUE(cdmock::log().empty());
}

// While Ann is on hold, Ben's end may only hide the poster and empty the active place. The leave
// poster and the ended signal have to wait for Ann's end.
TEST_F(PresenterTest, OnlyTheLastOfTwoCallsEndsTheWindow)
{
  KezConference *a = call("sip:a@zuna.test", "Ann");
  KezConference *b = call("sip:b@zuna.test", "Ben");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  hold(a);
  zuna_conference_presenter_conference_activate(presenter_, b, FALSE);
  EXPECT_EQ(b, zuna_conference_presenter_get_conference(presenter_));

  cdmock::log().clear();
  kez_conference_notify_ended(b, 1, "");
  drain();
  EXPECT_EQ(1u, count("stage.poster_hide(256)"));
  EXPECT_TRUE(entries("stage.conference_ended").empty());
  EXPECT_TRUE(entries("presenter.ended").empty());
  EXPECT_EQ(nullptr, zuna_conference_presenter_get_conference(presenter_));

  kez_conference_notify_ended(a, 1, "");
  drain();
  EXPECT_EQ(1u, count("stage.conference_ended(local-hang-up,Ann,sip:a@zuna.test,)"));
  EXPECT_EQ(1u, count("presenter.ended(sip:a@zuna.test)"));
}

TEST_F(PresenterTest, ResumingAHeldCallPutsItBackOnTheStage)
{
  KezConference *a = call("sip:a@zuna.test", "Ann");
  KezConference *b = call("sip:b@zuna.test", "Ben");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  hold(a);
  zuna_conference_presenter_conference_activate(presenter_, b, FALSE);
  // Ben is never put on hold by the test; resuming Ann has to move him there, as one call at a
  // time is on the stage.
  kez_conference_status_listener_event_on_conference_outgoing_resume(listener(), a);
  drain();
  EXPECT_EQ(a, zuna_conference_presenter_get_conference(presenter_));
  EXPECT_TRUE(zuna_conference_presenter_is_held(presenter_, b));
  EXPECT_FALSE(zuna_conference_presenter_is_held(presenter_, a));
}

TEST_F(PresenterTest, CallWithoutDisplayNameIsUnknownName)
{
  KezConference *a = call("sip:anon@zuna.test", nullptr);
  // No drain is needed, because activation calls the views directly. This is the one test that
  // passes TRUE, and it expects the starting poster.
  zuna_conference_presenter_conference_activate(presenter_, a, TRUE);
  EXPECT_EQ(1u, count("stage.conference_started(Unknown Name,sip:anon@zuna.test,0)"));
  EXPECT_EQ(1u, count("stage.poster_show(conference-starting,(null),(null))"));
}

TEST_F(PresenterTest, EndedReasonsMapToLeaveStates)
{
  const struct {
    gint reason;
    const char *state;
  } cases[] = {
      {1, "local-hang-up"},
      {2, "remote-hang-up"},
      {3, "local-rejected"},
      {4, "remote-rejected"},
      {5, "unable-to-connect"},
      {6, "security-mismatch"},
      {7, "media-decryption-failure"},
      {8, "forbidden"},
      {9, "not-found"},
      {10, "network-error"},
      {11, "invalid-uri"},
      {12, "local-busy"},
      {13, "remote-busy"},
      {14, "remote-not-responding"},
      {15, "answered-elsewhere"},
      // From outside the known range: logged, shown as the far end's hang-up.
      {0, "remote-hang-up"},
      {16, "remote-hang-up"},
      {-1, "remote-hang-up"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    cdmock::log().clear();
    {
      // The inner block releases the lock before the call is ended. capture_warning takes the same
      // mutex, which is not recursive, so logging on this thread with the lock held would hang.
      // Clearing the list keeps one case's warning from answering for the next.
      std::lock_guard<std::mutex> guard(warnings_lock);
      warnings().clear();
    }
    KezConference *a = call("sip:bob@zuna.test");
    zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
    kez_conference_notify_ended(a, c.reason, "x");
    drain();
    EXPECT_EQ(
        1u, count(std::string("stage.conference_ended(") + c.state + ",Bob,sip:bob@zuna.test,x)"));
    // Reasons 1 to 15 must pass without a warning. For 16 known is false, so the text "unknown
    // reason 16" is required and the state falls back to remote-hang-up.
    const bool known = c.reason >= 1 && c.reason <= 15;
    EXPECT_EQ(!known, warned("unknown reason " + std::to_string(c.reason)));
    EXPECT_EQ(1u, count("presenter.ended(sip:bob@zuna.test)"));
  }
}

TEST_F(PresenterTest, RequestsWithoutAnActiveCallWarnAndSendNothing)
{
  // "h", DTMF and camera keys while no call is on the stage (the call just ended).
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  kez_conference_notify_ended(a, 1, "");
  drain();
  // Clears what the call's start and end wrote, so the final check covers the keys alone.
  cdmock::log().clear();

  zuna_interface_conference_presenter_key_press(keys(), CLUTTER_KEY_h);
  EXPECT_TRUE(warned("Hold key with no active call"));
  zuna_interface_conference_presenter_key_dtmf(keys(), CLUTTER_KEY_5);
  EXPECT_TRUE(warned("DTMF with no active call"));
  zuna_interface_conference_presenter_key_press(keys(), CLUTTER_KEY_Left);
  zuna_interface_conference_presenter_key_release(keys(), CLUTTER_KEY_Left);
  EXPECT_TRUE(warned("Camera control key with no active call"));
  drain();
  EXPECT_TRUE(cdmock::log().empty());
}

TEST_F(PresenterTest, DtmfGoesOutInOrderWithoutHoldingUpTheMainThread)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  // The framework plays each digit for 100 ms; this call has no DTMF element yet, so the start
  // and, 100 ms later, the end of each digit are dropped with a warning naming it.
  const guint keys_pressed[] = {CLUTTER_KEY_3, CLUTTER_KEY_1, CLUTTER_KEY_4, CLUTTER_KEY_1,
                                CLUTTER_KEY_5};
  // Five digits of 100 ms each would take 500 ms if played here; the 250 ms limit below lies well
  // under that and leaves room for a slow machine.
  const gint64 start = g_get_monotonic_time();
  for (guint key : keys_pressed)
    zuna_interface_conference_presenter_key_dtmf(keys(), key);
  // Sent on this thread the five would take half a second.
  EXPECT_LT(g_get_monotonic_time() - start, 250 * 1000);

  // Collects the digit named in each drop warning, in the order they were logged. It holds the
  // lock throughout, as the worker may be adding to the list meanwhile.
  auto dropped = [] {
    std::vector<std::string> codes;
    std::lock_guard<std::mutex> guard(warnings_lock);
    for (const std::string &w : warnings()) {
      // "no DTMF element in this call: DTMF 3 dropped"
      const auto at = w.find(": DTMF ");
      // The marker ": DTMF " is 7 characters long, so the code starts at at + 7 and runs to the
      // next space. For ": DTMF 3 dropped" that leaves "3".
      if (w.find("dropped") != std::string::npos && at != std::string::npos)
        codes.push_back(w.substr(at + 7, w.find(' ', at + 7) - at - 7));
    }
    return codes;
  };
  // Five digits with a start and an end each make ten warnings. The deadline lets a missing one
  // fail the comparison below instead of hanging the test.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (dropped().size() < 10 && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(NULL, FALSE);
    g_usleep(5000);
  }
  // The pairs show that a digit has ended before the next one starts, and the repeated 1 shows
  // that equal digits are not merged.
  EXPECT_EQ((std::vector<std::string>{"3", "3", "1", "1", "4", "4", "1", "1", "5", "5"}),
            dropped());
}

// The three events are queued together and run in order. The first resume brings Ann back and puts
// Ben on hold, her end empties the stage, and the second resume must then change nothing, so Ben
// stays held.
TEST_F(PresenterTest, ResumeOfACallNoLongerHeldIsIgnored)
{
  KezConference *a = call("sip:a@zuna.test", "Ann");
  KezConference *b = call("sip:b@zuna.test", "Ben");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  hold(a);
  zuna_conference_presenter_conference_activate(presenter_, b, FALSE);
  // The resume was under way when the held call ended.
  kez_conference_status_listener_event_on_conference_outgoing_resume(listener(), a);
  kez_conference_status_listener_event_on_conference_ended(listener(), a, 2, "");
  kez_conference_status_listener_event_on_conference_outgoing_resume(listener(), a);
  drain();
  // The first resume ran while the call was still held; after its end the second is refused.
  EXPECT_TRUE(warned("no longer held"));
  EXPECT_EQ(nullptr, zuna_conference_presenter_get_conference(presenter_));
  EXPECT_TRUE(zuna_conference_presenter_is_held(presenter_, b));
}

TEST_F(PresenterTest, SpeakerLevelOutsideTheRangeIsIgnored)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  cdmock::log().clear();
  kez_conference_status_listener_event_on_speaker_level_change(listener(), a, 101);
  kez_conference_status_listener_event_on_speaker_level_change(listener(), a, -1);
  kez_conference_status_listener_event_on_speaker_level_change(listener(), a, 80);
  drain();
  EXPECT_TRUE(warned("Speaker level 101"));
  EXPECT_TRUE(warned("Speaker level -1"));
  // Comparing the whole list, not a count, shows that 101 and -1 were dropped and not clamped to
  // the nearest limit.
  EXPECT_EQ(std::vector<std::string>{"toolbar.speaker_volume(80)"},
            entries("toolbar.speaker_volume"));
}

TEST_F(PresenterTest, CameraMutedTwiceShowsOneIndicator)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  cdmock::log().clear();
  kez_conference_status_listener_event_on_camera_mute(listener(), a, TRUE);
  kez_conference_status_listener_event_on_camera_mute(listener(), a, TRUE);
  drain();
  // The second mute changes nothing, so neither the indicator nor the toolbar is touched again.
  // Unmuting is a change and brings an indicator of kind 0.
  EXPECT_EQ(1u, count("factory.create_indicator(1)"));
  EXPECT_EQ(1u, count("toolbar.set_camera_muted(1)"));
  kez_conference_status_listener_event_on_camera_mute(listener(), a, FALSE);
  drain();
  EXPECT_EQ(1u, count("factory.create_indicator(0)"));
}

TEST_F(PresenterTest, MediaNotificationsReachTheMediaUiOnTheMainThread)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  cdmock::log().clear();
  kez_conference_status_listener_event_on_farend_camera_mute(listener(), a, TRUE);
  kez_conference_status_listener_event_on_audio_only_update(listener(), a, TRUE, FALSE);
  kez_conference_status_listener_event_on_send_presentation_denied(listener(), a);
  drain();
  // The full comparison also fixes the order, which must be the one in which the events were
  // queued, and shows that TRUE and FALSE keep their places.
  EXPECT_EQ((std::vector<std::string>{"stage.notify_farend_camera_mute(1)",
                                      "stage.notify_farend_audio_only(1,0)",
                                      "stage.notify_presentation_denied()"}),
            entries("stage.notify"));
  EXPECT_TRUE(cdmock::calls_on_main_thread(stage_));
}

TEST_F(PresenterTest, EndRequestStopsTheActiveCall)
{
  KezConference *a = call("sip:bob@zuna.test");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  zunaui_conference_context_end_request(ZUNAUI_CONFERENCE_CONTEXT(presenter_));
  // The stop runs on the call's task thread; its end comes back through the dispatcher.
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  // drain() could return before the other thread has posted the end, so this polls every
  // millisecond and gives up after five seconds.
  while (entries("presenter.ended").empty() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(NULL, FALSE), g_usleep(1000);
  // A local stop ends with reason 1.
  EXPECT_EQ(1u, count("stage.conference_ended(local-hang-up,Bob,sip:bob@zuna.test,)"));
  EXPECT_EQ(nullptr, zuna_conference_presenter_get_conference(presenter_));
}

// With no call on the stage but calls on hold, the toolbar keeps its end-call button (the held
// state); it goes back to the state without a call only when the last held call is over.
TEST_F(PresenterTest, HeldCallsKeepTheToolbarInTheHeldState)
{
  // Gives the newest state in the log, or an empty string if none was set. As used below, 1 goes
  // with a call on the stage, 2 with held calls only and 0 with no call left.
  auto last_state = [] {
    const std::vector<std::string> states = entries("toolbar.set_state");
    return states.empty() ? std::string() : states.back();
  };
  KezConference *a = call("sip:a@zuna.test", "Ann");
  KezConference *b = call("sip:b@zuna.test", "Ben");
  zuna_conference_presenter_conference_activate(presenter_, a, FALSE);
  EXPECT_EQ("toolbar.set_state(1)", last_state());
  hold(a);
  EXPECT_EQ("toolbar.set_state(2)", last_state());

  // A second call on the stage, then its end: Ann is still held.
  zuna_conference_presenter_conference_activate(presenter_, b, FALSE);
  EXPECT_EQ("toolbar.set_state(1)", last_state());
  kez_conference_notify_ended(b, 1, "");
  drain();
  EXPECT_EQ("toolbar.set_state(2)", last_state());

  // The end button's request ends the held call; nothing is left.
  zunaui_conference_context_end_request(ZUNAUI_CONFERENCE_CONTEXT(presenter_));
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  // Ben's end sent no ended signal because Ann was still held. The wait therefore cannot finish on
  // his entry and really waits for hers.
  while (entries("presenter.ended").empty() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(NULL, FALSE), g_usleep(1000);
  EXPECT_EQ(1u, count("stage.conference_ended(local-hang-up,Ann,sip:a@zuna.test,)"));
  EXPECT_EQ("toolbar.set_state(0)", last_state());
}

// ---- quality ----

class QualityTest : public PresenterTest
{
protected:
  // Sends single-entry reports and drains after each, so the monitor handles them one at a time.
  // The tests' names and values put the loss in thousandths: 60 stands for six percent.
  void report(float fraction_lost, int times = 1)
  {
    for (int i = 0; i < times; i++) {
      KezAccumulatedStatsList *list = kez_accumulated_stats_list_new();
      KezAccumulatedStats *stats = kez_accumulated_stats_new();
      g_object_set(stats, "current-fraction-lost", fraction_lost, NULL);
      kez_accumulated_stats_list_append(list, stats);
      kez_conference_info_listener_event_on_local_stats(KEZ_CONFERENCE_INFO_LISTENER(monitor_),
                                                        list);
      g_object_unref(stats);
      g_object_unref(list);
      drain();
    }
  }
  // Counts the indicators created since SetUp. Kind 9 marks the turn to low quality and kind 8 the
  // return, so a count above one would mean a repeated notice.
  size_t low_indicators() { return count("factory.create_indicator(9)"); }
  size_t ok_indicators() { return count("factory.create_indicator(8)"); }

  void SetUp() override
  {
    PresenterTest::SetUp();
    monitor_ = zuna_quality_monitor_new();
    zuna_quality_monitor_listen(monitor_, presenter_);
  }
  void TearDown() override
  {
    // Released while the presenter it was attached to still exists, the reverse of SetUp.
    g_object_unref(monitor_);
    PresenterTest::TearDown();
  }
  ZunaQualityMonitor *monitor_ = nullptr;
};

// The numbers fit a mean over ten reports in which those not yet received count as zero, with a
// limit of 50. Eight reports give 480 / 10 = 48, which is not low; the ninth gives 540 / 10 = 54,
// which is. Further bad reports must not show the indicator again.
TEST_F(QualityTest, SixPercentLossTurnsLowAtTheNinthReportOnce)
{
  report(60, 8);
  EXPECT_EQ(0u, low_indicators());
  report(60);
  EXPECT_EQ(1u, low_indicators());
  report(60, 5);
  EXPECT_EQ(1u, low_indicators());
  // Ten clean reports bring it back.
  report(0, 10);
  EXPECT_EQ(1u, ok_indicators());
}

TEST_F(QualityTest, FivePercentExactlyIsNotLow)
{
  report(0, 9);
  // Nine zeros and 500 average exactly 50, the limit itself, which does not count as low. With 501
  // below, the mean is 50.1 and does.
  report(500);
  EXPECT_EQ(0u, low_indicators());
  // Pushes the 500 out of the last ten reports, so the second half starts from a clean window.
  report(0, 10);
  report(0, 9);
  report(501);
  EXPECT_EQ(1u, low_indicators());
}

TEST_F(QualityTest, ReportsFromAFrameworkThreadAreHandledOnTheMainThread)
{
  // An empty report changes nothing.
  KezAccumulatedStatsList *empty = kez_accumulated_stats_list_new();
  kez_conference_info_listener_on_local_stats(KEZ_CONFERENCE_INFO_LISTENER(monitor_), empty);
  g_object_unref(empty);
  // The lambda has to be free of captures to serve as a GLib thread function, so the monitor
  // travels through the data pointer.
  GThread *thread = g_thread_new(
      "framework",
      [](gpointer data) -> gpointer {
        auto *monitor = static_cast<ZunaQualityMonitor *>(data);
        for (int i = 0; i < 10; i++) {
          KezAccumulatedStatsList *list = kez_accumulated_stats_list_new();
          KezAccumulatedStats *stats = kez_accumulated_stats_new();
          g_object_set(stats, "current-fraction-lost", 100.0f, NULL);
          kez_accumulated_stats_list_append(list, stats);
          kez_conference_info_listener_on_local_stats(KEZ_CONFERENCE_INFO_LISTENER(monitor), list);
          g_object_unref(stats);
          // The list is released before the main loop has run, so the deferred handling cannot
          // rest on this thread's reference.
          g_object_unref(list);
        }
        return nullptr;
      },
      monitor_);
  g_thread_join(thread);
  // The thread has finished, so all ten reports have been made, yet nothing may show before the
  // main context runs. After the drain, ten reports of 100 lie far above the limit and still give
  // a single indicator.
  EXPECT_EQ(0u, low_indicators());
  drain();
  EXPECT_EQ(1u, low_indicators());
}

} // namespace

// The logger is set up before any test runs, because the fixtures create calls and may log from
// their first step on.
int main(int argc, char **argv)
{
  // The calls' pipeline starts GStreamer and hands its log to the framework's logger.
  kez_logger_initialize();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
