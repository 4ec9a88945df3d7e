// Integers that carry a framework enumeration are typed with the binding's enumeration, both
// where the program calls the binding and where it overrides a slot; the values pass unchanged.
// Most of this file is checked when it compiles: a member that falls back to int fails the build.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cxxkez.h"
#include "cxxkez_test_support.h"
#include "kezfloormanager.h"
#include "kezgrabberfactory.h"
#include "kezhold.h"
#include "kezholdobserver.h"
#include "kezlogrecord.h"
#include "kezloginlistener.h"
#include "kezphonebooksearchlistener.h"

namespace
{

const auto *environment = cxxkez_test::start_framework();

using cxxkez_test::c_handle;

template <class C, class R, class... A> using Method = R (C::*)(A...);
template <class R, class... A> using Function = R (*)(A...);

#define SIGNATURE(member, ...)                                                                     \
  static_assert(std::is_same_v<decltype(&member), __VA_ARGS__>, #member)

using std::string;
using Str = const std::string &;
using Direction = Kez::ConferenceDirection;
using Ended = Kez::ConferenceStatusListenerEndedReason;
using Failure = Kez::LoginListenerFailure;
using Progress = Kez::LoginListenerProgress;
using GrabberType = Kez::GrabberFactoryType;
using Kez::FeccAction;
using Kez::FloorManagerStatus;
using Kez::HoldMode;
using Kez::LogRecordLevel;

template <class... A> struct Args {
};
// Created from the enumeration, and no longer from a bare int in its place.
template <class C, class... E, class... I> constexpr bool creates(Args<E...>, Args<I...>)
{
  return std::is_constructible_v<C, E...> && !std::is_constructible_v<C, I...>;
}
#define CREATES(cls, ...) static_assert(creates<cls>(__VA_ARGS__), #cls)

// The call model, tasks and logging.
CREATES(Kez::Conference,
        Args<Kez::Config *, Kez::MainContextWrapper *, Kez::BitrateAdaption *, Direction, Str>{},
        Args<Kez::Config *, Kez::MainContextWrapper *, Kez::BitrateAdaption *, int, Str>{});
SIGNATURE(Kez::Conference::fecc_start, Method<Kez::Conference, void, FeccAction>);
SIGNATURE(Kez::Conference::get_direction, Method<Kez::Conference, Direction>);
SIGNATURE(Kez::Conference::get_state, Method<Kez::Conference, Kez::ConferenceState>);
SIGNATURE(Kez::Conference::peek_hold_mode, Method<Kez::Conference, HoldMode>);
SIGNATURE(Kez::Conference::stop_with_reason, Method<Kez::Conference, void, Ended, Str>);
SIGNATURE(Kez::Conference::wait_for_state, Method<Kez::Conference, bool, Kez::ConferenceState>);
SIGNATURE(Kez::Fecc::start_action, Method<Kez::Fecc, int, FeccAction>);
SIGNATURE(Kez::FloorListener::on_floor_request_status,
          Method<Kez::FloorListener, void, int, int, FloorManagerStatus>);
SIGNATURE(Kez::FloorListener::on_floor_update,
          Method<Kez::FloorListener, void, int, int, FloorManagerStatus>);
SIGNATURE(Kez::Hold::hold_accepted, Method<Kez::Hold, void, HoldMode>);
SIGNATURE(Kez::Hold::incoming_hold, Method<Kez::Hold, void, HoldMode>);
SIGNATURE(Kez::Hold::incoming_mode, Method<Kez::Hold, void, HoldMode>);
SIGNATURE(Kez::Hold::incoming_resume, Method<Kez::Hold, void, HoldMode>);
SIGNATURE(Kez::Hold::resume_accepted, Method<Kez::Hold, void, HoldMode>);
SIGNATURE(Kez::Hold::mode, Method<Kez::Hold, HoldMode>);
SIGNATURE(Kez::Hold::combine, Function<HoldMode, HoldMode, HoldMode>);
SIGNATURE(Kez::Hold::disable_receive, Function<HoldMode, HoldMode>);
SIGNATURE(Kez::Hold::supports_receive, Function<bool, HoldMode>);
SIGNATURE(Kez::Hold::supports_send, Function<bool, HoldMode>);
CREATES(Kez::LogRecord, Args<Str, LogRecordLevel, Str>{}, Args<Str, int, Str>{});
SIGNATURE(Kez::LogRecord::format_level, Function<string, LogRecordLevel>);
SIGNATURE(Kez::Logger::get_default_interest, Method<Kez::Logger, LogRecordLevel>);
SIGNATURE(Kez::Logger::get_interest, Method<Kez::Logger, LogRecordLevel, Str>);
SIGNATURE(Kez::Logger::set_default_interest, Method<Kez::Logger, void, LogRecordLevel>);
SIGNATURE(Kez::Logger::set_interest, Method<Kez::Logger, void, Str, LogRecordLevel>);
SIGNATURE(Kez::Persona::failure_notify_login_listener, Method<Kez::Persona, void, Failure, Str>);
SIGNATURE(Kez::Persona::progress_notify_login_listener, Method<Kez::Persona, void, Progress, Str>);
SIGNATURE(Kez::Persona::get_state, Method<Kez::Persona, Kez::PersonaState>);

// Media negotiation and resilience.
SIGNATURE(Kez::MediaEndpoint::collect_session_hold_mode,
          Method<Kez::MediaEndpoint, void, HoldMode>);
SIGNATURE(Kez::MediaEndpoint::set_on_hold_mode, Method<Kez::MediaEndpoint, void, HoldMode>);
SIGNATURE(Kez::MediaEndpoint::peek_hold_mode, Method<Kez::MediaEndpoint, HoldMode>);
SIGNATURE(Kez::Negotiator::get_hold_mode, Method<Kez::Negotiator, HoldMode>);
SIGNATURE(Kez::Negotiator::make_outgoing_hold_resume_endpoint,
          Method<Kez::Negotiator, Kez::MediaEndpoint *, Direction>);
SIGNATURE(Kez::MediaResilienceControl::handle_rtcp_app,
          Function<Kez::MediaResilienceControlRtcpAppResult, Kez::StructureWrapper *>);

// The media pipeline.
SIGNATURE(Kez::ConferenceBin::fecc_start, Method<Kez::ConferenceBin, void, FeccAction>);
SIGNATURE(Kez::ConferenceBin::get_grabber_type, Method<Kez::ConferenceBin, GrabberType, Str, Str>);
SIGNATURE(Kez::MediaSession::fecc_start, Method<Kez::MediaSession, int, FeccAction>);
SIGNATURE(Kez::MediaSession::get_grabber_type, Method<Kez::MediaSession, GrabberType>);
SIGNATURE(Kez::MediaController::on_hold, Method<Kez::MediaController, void, Direction>);
CREATES(Kez::DefaultAudioGrabber, Args<GrabberType, Str, bool>{}, Args<int, Str, bool>{});
CREATES(Kez::DefaultGrabber, Args<GrabberType, Str, bool>{}, Args<int, Str, bool>{});
CREATES(Kez::FeccGrabber, Args<GrabberType, Str, bool>{}, Args<int, Str, bool>{});
CREATES(Kez::PresentationGrabber, Args<GrabberType, Str, bool>{}, Args<int, Str, bool>{});
CREATES(Kez::BaseGrabber, Args<GrabberType, Str, bool>{}, Args<int, Str, bool>{});
CREATES(Kez::GrabberDescriptor, Args<GrabberType, Kez::MediaSessionDescriptor *, unsigned>{},
        Args<int, Kez::MediaSessionDescriptor *, unsigned>{});
CREATES(Kez::RendererInfo,
        Args<Str, Str, Kez::MediaSessionOrigin, Kez::MediaSessionSessionType, int, int>{},
        Args<Str, Str, int, int, int, int>{});

// Directory and messaging.
CREATES(Kez::ConferenceStoryboard, Args<Direction>{}, Args<int>{});
SIGNATURE(Kez::ConferenceStoryboard::get_ended_reason, Method<Kez::ConferenceStoryboard, Ended>);
SIGNATURE(Kez::ConferenceStoryboard::new_from_data,
          Function<Kez::ConferenceStoryboard *, Direction, Str, Str, Str, Ended>);
CREATES(Kez::PresenceContext, Args<Str, Kez::PresenceContextPresenceStatus, Str>{},
        Args<Str, int, Str>{});

// Interface and listener wrappers, with their queuing twins.
SIGNATURE(Kez::ConferenceListener::on_conference_ended,
          Method<Kez::ConferenceListener, void, Kez::Conference *, Ended, Str>);
SIGNATURE(Kez::ConferenceListener::event_on_conference_ended,
          Method<Kez::ConferenceListener, void, Kez::Conference *, Ended, Str>);
SIGNATURE(Kez::ConferenceStatusListener::on_conference_ended,
          Method<Kez::ConferenceStatusListener, void, Kez::Conference *, Ended, Str>);
SIGNATURE(Kez::ConferenceStatusListener::event_on_conference_ended,
          Method<Kez::ConferenceStatusListener, void, Kez::Conference *, Ended, Str>);
SIGNATURE(Kez::ConferenceStatusListener::on_conference_refer_status,
          Method<Kez::ConferenceStatusListener, void, Kez::Conference *,
                 Kez::ConferenceStatusListenerReferStatus>);
SIGNATURE(Kez::ConferenceStatusListener::event_on_conference_refer_status,
          Method<Kez::ConferenceStatusListener, void, Kez::Conference *,
                 Kez::ConferenceStatusListenerReferStatus>);
SIGNATURE(Kez::HoldObserver::notify_hold_change,
          Method<Kez::HoldObserver, void, Kez::HoldObserverMode, Kez::HoldObserverMode>);
SIGNATURE(Kez::LoginListener::on_login_progress, Method<Kez::LoginListener, void, Progress, Str>);
SIGNATURE(Kez::LoginListener::on_login_failure, Method<Kez::LoginListener, void, Failure, Str>);
SIGNATURE(Kez::QueuedLoginListener::on_login_progress,
          Method<Kez::QueuedLoginListener, void, Progress, Str>);
SIGNATURE(Kez::QueuedLoginListener::on_login_failure,
          Method<Kez::QueuedLoginListener, void, Failure, Str>);
SIGNATURE(Kez::QueuedLoginListener::event_on_login_progress,
          Method<Kez::QueuedLoginListener, void, Progress, Str>);
SIGNATURE(Kez::QueuedLoginListener::event_on_login_failure,
          Method<Kez::QueuedLoginListener, void, Failure, Str>);
SIGNATURE(
    Kez::PhonebookSearchListener::on_search_failed,
    Method<Kez::PhonebookSearchListener, void, int, Kez::PhonebookSearchListenerSearchFailure>);
SIGNATURE(Kez::CallAgent::reject_incoming_call, Method<Kez::CallAgent, int, int, Ended, Str>);
SIGNATURE(Kez::FloorManager::do_connect,
          Method<Kez::FloorManager, void, int, Kez::FloorControlInfoRole,
                 Kez::FloorControlInfoTransport, int, int, int, Str, int, int, int, bool>);
SIGNATURE(Kez::FloorManager::notify_all_floor_status,
          Method<Kez::FloorManager, void, int, int, FloorManagerStatus>);
SIGNATURE(Kez::FloorManager::notify_floor_request_status,
          Method<Kez::FloorManager, void, int, int, FloorManagerStatus>);
SIGNATURE(Kez::GrabberFactory::create, Method<Kez::GrabberFactory, Kez::Grabber *, GrabberType>);
SIGNATURE(Kez::GrabberFactory::list_devices,
          Method<Kez::GrabberFactory, Kez::MediaDeviceList *, GrabberType>);
SIGNATURE(Kez::GrabberFactory::set_media_device,
          Method<Kez::GrabberFactory, void, GrabberType, Str>);

// The bases' virtual methods have the wrappers' signatures.
SIGNATURE(Kez::LoginListenerBase::on_login_progress,
          Method<Kez::LoginListenerBase, void, Progress, Str>);
SIGNATURE(Kez::LoginListenerBase::on_login_failure,
          Method<Kez::LoginListenerBase, void, Failure, Str>);
SIGNATURE(Kez::ConferenceListenerBase::on_conference_ended,
          Method<Kez::ConferenceListenerBase, void, Kez::Conference *, Ended, Str>);
SIGNATURE(Kez::ConferenceStatusListenerBase::on_conference_ended,
          Method<Kez::ConferenceStatusListenerBase, void, Kez::Conference *, Ended, Str>);
SIGNATURE(Kez::ConferenceStatusListenerBase::on_conference_refer_status,
          Method<Kez::ConferenceStatusListenerBase, void, Kez::Conference *,
                 Kez::ConferenceStatusListenerReferStatus>);
SIGNATURE(Kez::HoldObserverBase::notify_hold_change,
          Method<Kez::HoldObserverBase, void, Kez::HoldObserverMode, Kez::HoldObserverMode>);
SIGNATURE(
    Kez::PhonebookSearchListenerBase::on_search_failed,
    Method<Kez::PhonebookSearchListenerBase, void, int, Kez::PhonebookSearchListenerSearchFailure>);
SIGNATURE(Kez::CallAgentBase::reject_incoming_call,
          Method<Kez::CallAgentBase, int, int, Ended, Str>);
SIGNATURE(Kez::FloorManagerBase::do_connect,
          Method<Kez::FloorManagerBase, void, int, Kez::FloorControlInfoRole,
                 Kez::FloorControlInfoTransport, int, int, int, Str, int, int, int, bool>);
SIGNATURE(Kez::GrabberFactoryBase::create,
          Method<Kez::GrabberFactoryBase, Kez::Grabber *, GrabberType>);
SIGNATURE(Kez::GrabberFactoryBase::list_devices,
          Method<Kez::GrabberFactoryBase, Kez::MediaDeviceList *, GrabberType>);
SIGNATURE(Kez::GrabberFactoryBase::set_media_device,
          Method<Kez::GrabberFactoryBase, void, GrabberType, Str>);

// A program's login listener, written as the program writes it.
class Login : public Kez::LoginListenerBase
{
public:
  std::vector<std::pair<int, std::string>> progress, failures;
  void on_login_progress(Progress stage, const std::string &text) override
  {
    progress.emplace_back(int(stage), text);
  }
  void on_login_success() override {}
  void on_login_failure(Failure reason, const std::string &phrase) override
  {
    failures.emplace_back(int(reason), phrase);
  }
  void on_sign_out() override {}
};

using Seen = std::vector<std::pair<int, std::string>>;

TEST(CxxkezEnumSignature, LoginCodesReachTheOverridesUnchanged)
{
  Login login;
  KezLoginListener *instance = c_handle<KezLoginListener>(login);
  // From the framework: known codes and codes the enumeration does not name.
  kez_login_listener_on_login_failure(instance, 4, "denied");
  kez_login_listener_on_login_failure(instance, 77, "newer framework");
  kez_login_listener_on_login_progress(instance, 1, "sip.example.com");
  kez_login_listener_on_login_progress(instance, -5, "odd");
  // From the program through the wrapper, into the framework and back.
  Kez::LoginListener &wrapper = login;
  wrapper.on_login_failure(Failure::Standby, "standby");
  wrapper.on_login_failure(Failure(-1), "negative");
  Kez::Persona persona(static_cast<Kez::Factory *>(nullptr));
  persona.login_listener.set(&login);
  persona.progress_notify_login_listener(Progress::Provisioning, "prov.example.com");
  persona.login_listener.set(static_cast<Kez::LoginListener *>(nullptr));
  persona.close();

  EXPECT_EQ((Seen{{4, "denied"}, {77, "newer framework"}, {12, "standby"}, {-1, "negative"}}),
            login.failures);
  EXPECT_EQ((Seen{{1, "sip.example.com"}, {-5, "odd"}, {0, "prov.example.com"}}), login.progress);
  EXPECT_EQ(Failure::ServerAccessDenied, Failure(login.failures[0].first));
}

class Observer : public Kez::HoldObserverBase
{
public:
  std::vector<std::pair<Kez::HoldObserverMode, Kez::HoldObserverMode>> changes;
  void notify_hold_change(Kez::HoldObserverMode from, Kez::HoldObserverMode to) override
  {
    changes.emplace_back(from, to);
  }
};

class Searches : public Kez::PhonebookSearchListenerBase
{
public:
  std::vector<std::pair<int, Kez::PhonebookSearchListenerSearchFailure>> failed;
  void on_search_result(int, Kez::PbContactGroup *, int, int) override {}
  void on_search_failed(int id, Kez::PhonebookSearchListenerSearchFailure code) override
  {
    failed.emplace_back(id, code);
  }
};

class Grabbers : public Kez::GrabberFactoryBase
{
public:
  std::vector<std::pair<GrabberType, std::string>> asked;
  Kez::Grabber *create(GrabberType type) override
  {
    asked.emplace_back(type, "create");
    return new Kez::Grabber(static_cast<Kez::Grabber::Handle *>(nullptr));
  }
  Kez::MediaDeviceList *list_devices(GrabberType type) override
  {
    asked.emplace_back(type, "list");
    return new Kez::MediaDeviceList;
  }
  void set_media_device(GrabberType type, const std::string &device) override
  {
    asked.emplace_back(type, device);
  }
};

class Floors : public Kez::FloorManagerBase
{
public:
  std::vector<std::pair<Kez::FloorControlInfoRole, Kez::FloorControlInfoTransport>> connects;
  void do_connect(int, Kez::FloorControlInfoRole role, Kez::FloorControlInfoTransport transport,
                  int, int, int, const std::string &, int, int, int, bool) override
  {
    connects.emplace_back(role, transport);
  }
  void do_disconnect(int) override {}
  bool request_floor() override { return false; }
  bool release_floor() override { return false; }
};

TEST(CxxkezEnumSignature, OtherSlotsTakeTheirEnumerations)
{
  Observer observer;
  kez_hold_observer_notify_hold_change(c_handle<KezHoldObserver>(observer), 1, 3);
  static_cast<Kez::HoldObserver &>(observer).notify_hold_change(Kez::HoldObserverMode::Inactive,
                                                                Kez::HoldObserverMode(9));
  ASSERT_EQ(2u, observer.changes.size());
  EXPECT_EQ(Kez::HoldObserverMode::SendOnly, observer.changes[0].first);
  EXPECT_EQ(Kez::HoldObserverMode::SendReceive, observer.changes[0].second);
  EXPECT_EQ(Kez::HoldObserverMode::Inactive, observer.changes[1].first);
  EXPECT_EQ(9, int(observer.changes[1].second));

  Searches searches;
  kez_phonebook_search_listener_on_search_failed(c_handle<KezPhonebookSearchListener>(searches), 7,
                                                 2);
  ASSERT_EQ(1u, searches.failed.size());
  EXPECT_EQ(7, searches.failed[0].first);
  EXPECT_EQ(Kez::PhonebookSearchListenerSearchFailure::BadAnswer, searches.failed[0].second);

  Grabbers grabbers;
  auto *factory = c_handle<KezGrabberFactory>(grabbers);
  kez_grabber_factory_set_media_device(factory, 2, "cam0");
  if (KezGrabber *none = kez_grabber_factory_create(factory, 1))
    g_object_unref(none);
  Kez::GrabberFactory &wrapper = grabbers;
  std::unique_ptr<Kez::MediaDeviceList> devices(wrapper.list_devices(GrabberType(42)));
  EXPECT_EQ((std::vector<std::pair<GrabberType, std::string>>{{GrabberType::Camera, "cam0"},
                                                              {GrabberType::Microphone, "create"},
                                                              {GrabberType(42), "list"}}),
            grabbers.asked);

  Floors floors;
  kez_floor_manager_do_connect(c_handle<KezFloorManager>(floors), 1, 1, 2, 0, 0, 0, "127.0.0.1", 0,
                               0, 0, FALSE);
  ASSERT_EQ(1u, floors.connects.size());
  EXPECT_EQ(Kez::FloorControlInfoRole::Server, floors.connects[0].first);
  EXPECT_EQ(Kez::FloorControlInfoTransport::Tcp, floors.connects[0].second);
}

TEST(CxxkezEnumSignature, OperationsPassTheFrameworkValues)
{
  // Every level the logger knows, and one between them as Logs.ini may give it.
  for (const LogRecordLevel level :
       {LogRecordLevel::Audit, LogRecordLevel::None, LogRecordLevel::Warning, LogRecordLevel::Trace,
        LogRecordLevel(250)}) {
    Kez::LogRecord record("ctx", level, "text");
    EXPECT_EQ(int(level), record.level.get());
    gchar *expected = kez_log_record_format_level(int(level));
    EXPECT_EQ(std::string(expected ? expected : ""), Kez::LogRecord::format_level(level));
    g_free(expected);
  }
  Kez::Logger logger;
  logger.set_interest("ctx", LogRecordLevel(250));
  EXPECT_EQ(250, int(logger.get_interest("ctx")));
  logger.set_default_interest(LogRecordLevel::Debug);
  EXPECT_EQ(LogRecordLevel::Debug, logger.get_default_interest());

  // The hold helpers against the framework's own answers, every pair of modes.
  for (int a = 0; a < 4; ++a) {
    EXPECT_EQ(kez_hold_disable_receive(a), int(Kez::Hold::disable_receive(HoldMode(a))));
    EXPECT_EQ(kez_hold_supports_send(a) != 0, Kez::Hold::supports_send(HoldMode(a)));
    for (int b = 0; b < 4; ++b)
      EXPECT_EQ(kez_hold_combine(a, b), int(Kez::Hold::combine(HoldMode(a), HoldMode(b))))
          << a << " " << b;
  }

  Kez::PresenceContext busy("sip:a@example.test", Kez::PresenceContextPresenceStatus::Busy, "");
  EXPECT_EQ(3, busy.status.get());
  Kez::ConferenceStoryboard incoming(Direction::Incoming);
  EXPECT_EQ(2, incoming.direction.get());
  std::unique_ptr<Kez::ConferenceStoryboard> story(Kez::ConferenceStoryboard::new_from_data(
      Direction::Outgoing, "100", "105", "160", Ended::UserRejected));
  ASSERT_NE(nullptr, story);
  EXPECT_EQ(Ended::UserRejected, story->get_ended_reason());
  Kez::RendererInfo info("video", "main", Kez::MediaSessionOrigin::Received,
                         Kez::MediaSessionSessionType::Presentation, 3, 4);
  EXPECT_EQ(1, info.origin.get());
  EXPECT_EQ(1, info.session_type.get());
  Kez::GrabberDescriptor descriptor(GrabberType::DesktopWindow, nullptr, 10);
  EXPECT_EQ(3, descriptor.grabber_type.get());
}

} // namespace
