// The notification factory on the fakes, with conferences of the framework's simulated back end
// and real pop-ups on the X server.
#include "fakes.h"
#include "persona_support.h"
#include "gui_events.h"
#include "notification_factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

// Last: Xlib's macros would clash with the test framework's names.
#include <gdk/gdkx.h>

using namespace Rux;
using namespace Rux::GUI;
using namespace Rux::GUI::Testing;
using Rux::Fakes::CallLog;

namespace
{
const auto *environment = ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

// The frame's host: shows and closes pop-ups from the main loop, as the frame does.
class Host : public Fakes::FakeAsyncDialogFactory
{
public:
  using FakeAsyncDialogFactory::FakeAsyncDialogFactory;
  void show_dialog_later(IModelessDialogUI *d, bool a, bool b) override
  {
    FakeAsyncDialogFactory::show_dialog_later(d, a, b);
    Glib::signal_idle().connect_once([d, a, b] { d->show(nullptr, a, b); });
  }
  void call_later(IModelessDialogUI *d) override
  {
    FakeAsyncDialogFactory::call_later(d);
    Glib::signal_idle().connect_once([d] { d->close(); });
  }
};

int count(const CallLog &log, const std::string &name)
{
  int n = 0;
  for (const auto &c : log.calls())
    n += c.name == name;
  return n;
}
}  // namespace

class FactoryTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    Rux::GUI::Testing::init_gtk();
  }
  void SetUp() override
  {
    persona.start(nullptr);
    ASSERT_TRUE(wait_for_state(persona, Kez::PersonaState::Started));
    factory = std::make_unique<NotificationFactory>(&incoming, &audio, &settings, &settings, &duo);
    factory->set_dialog_host(&host);
    factory->set_tray(&tray);
    factory->set_presence_listener(&panel);
  }
  void TearDown() override
  {
    factory.reset();
    pump();
    persona.sign_out();
    wait_for_state(persona, Kez::PersonaState::Stopped);
    persona.close();
  }
  std::unique_ptr<Kez::Conference> call(const char *uri)
  {
    Kez::Contact far(uri);
    return std::unique_ptr<Kez::Conference>(persona.create_conference(&far));
  }
  // Pumps until every pop-up of the factory is shown where it will stay.
  bool shown(size_t n)
  {
    return pump_until([&] {
      auto alerts = factory->alerts();
      if (alerts.size() != n)
        return false;
      for (AlertElement *a : alerts)
        if (!a->get_window()->get_visible())
          return false;
      return true;
    });
  }

  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
  CallLog log;
  Fakes::FakeIncomingConferenceControl incoming{log};
  Fakes::FakeFullscreenDuoControl duo{log};
  Fakes::FakeAudioControl audio{log};
  Fakes::FakeNotificationsSettings settings{log};
  Fakes::FakeTrayIconUI tray{log};
  Fakes::FakePublishPresenceUI panel{log};
  Host host{log};
  std::unique_ptr<NotificationFactory> factory;
};

TEST_F(FactoryTest, StackingRingtoneAndRemoval)
{
  auto a = call("sip:alice@sim.zuna.test");
  auto b = call("sip:bob@sim.zuna.test");
  factory->show_incoming_alert(a.get());
  ASSERT_TRUE(shown(1));
  factory->show_incoming_alert(b.get());
  ASSERT_TRUE(shown(2));
  EXPECT_EQ(factory->pending_incoming(), 2);
  EXPECT_EQ(count(log, "IAudioControl.play_ringtone"), 1);

  const auto alerts = factory->alerts();
  const Rect lower = alerts.front()->get_window_rect(), upper = alerts.back()->get_window_rect();
  EXPECT_EQ(upper.right, lower.right);
  EXPECT_EQ(upper.bottom, lower.top);
  EXPECT_TRUE(alerts.front()->is_for_conference(a.get()));
  EXPECT_FALSE(alerts.front()->is_for_conference(b.get()));

  factory->remove_incoming_alert(a.get());
  EXPECT_EQ(count(log, "IAudioControl.stop"), 0);
  ASSERT_EQ(factory->alerts().size(), 1u);
  EXPECT_EQ(factory->alerts().front()->get_window_rect(), upper);  // no restacking

  factory->close_alert(b.get());
  EXPECT_EQ(count(log, "IAudioControl.stop"), 1);
  factory->remove_incoming_alert(b.get());  // unknown by now: nothing, never below 0
  EXPECT_EQ(factory->pending_incoming(), 0);
  EXPECT_EQ(count(log, "IAsyncDialogFactory.call_later"), 2);
  pump();
}

TEST_F(FactoryTest, AnswerTwicePassesNoConferenceTheSecondTime)
{
  auto a = call("sip:alice@sim.zuna.test");
  factory->show_incoming_alert(a.get());
  ASSERT_TRUE(shown(1));
  auto *alert = static_cast<IncomingAlertBox *>(factory->alerts().front());
  EXPECT_EQ(alert->caller_address, "sip:alice@sim.zuna.test");
  alert->on_command(kAlertFirstId, BN_CLICKED);
  alert->on_command(kAlertFirstId, BN_CLICKED);
  const auto calls = log.calls();
  std::vector<std::string> answers;
  for (const auto &c : calls)
    if (c.name == "IIncomingConferenceControl.answer")
      answers.push_back(c.args.at(0));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answers[0], "null");
  EXPECT_EQ(answers[1], "null");
  // The pop-up is still found for its call after the choice.
  EXPECT_TRUE(alert->is_for_conference(a.get()));
  factory->remove_incoming_alert(a.get());
  EXPECT_TRUE(factory->alerts().empty());
  pump();
}

TEST_F(FactoryTest, BusyAndInCallRingOnlyWhenAllowed)
{
  struct Case
  {
    int status;
    bool when_busy, when_in_call, rings;
  };
  for (const Case &c : {Case{3, false, true, false}, Case{3, true, false, true},
                        Case{4, true, false, false}, Case{4, false, true, true},
                        Case{1, false, false, true}, Case{-1, false, false, true}}) {
    settings.when_busy = c.when_busy;
    settings.when_in_call = c.when_in_call;
    factory->set_own_presence_status_for_test(c.status);
    const int before = count(log, "IAudioControl.play_ringtone");
    auto a = call("sip:carol@sim.zuna.test");
    factory->show_incoming_alert(a.get());
    EXPECT_EQ(count(log, "IAudioControl.play_ringtone") - before, c.rings ? 1 : 0) << c.status;
    factory->remove_incoming_alert(a.get());
    EXPECT_EQ(factory->pending_incoming(), 0);
  }
  pump();
}

TEST_F(FactoryTest, OneSharingOfferAtATimeBesideTheIncomingOne)
{
  auto a = call("sip:alice@sim.zuna.test");
  factory->show_incoming_alert(a.get());
  factory->show_duo_alert(a.get(), 0);
  factory->show_duo_alert(a.get(), 0);  // ignored while one is open
  ASSERT_TRUE(shown(2));
  EXPECT_EQ(count(log, "IAsyncDialogFactory.show_dialog_later"), 2);
  factory->remove_incoming_alert(a.get());  // the incoming one only
  ASSERT_EQ(factory->alerts().size(), 1u);
  EXPECT_TRUE(factory->alerts().front()->is_for_conference(a.get()));
  factory->hide_duo_alert();
  EXPECT_TRUE(factory->alerts().empty());
  factory->hide_duo_alert();
  factory->show_duo_alert(a.get(), 0);
  EXPECT_EQ(factory->alerts().size(), 1u);
  factory->hide_duo_alert();
  pump();
}

TEST_F(FactoryTest, HiddenInTheTrayBalloonOnlyOnceAlsoAfterARestart)
{
  factory->set_frame_state(2);
  factory->set_frame_state(0);
  factory->set_frame_state(2);
  EXPECT_EQ(count(log, "ITrayIconUI.show_balloon"), 1);
  EXPECT_EQ(count(log, "INotificationsWrite.set_hide_min_notification"), 1);
  NotificationFactory again(&incoming, &audio, &settings, &settings, &duo);
  again.set_tray(&tray);
  again.set_frame_state(2);
  EXPECT_EQ(count(log, "ITrayIconUI.show_balloon"), 1);
}

TEST_F(FactoryTest, PresenceFromAWorkerThreadReachesTheTrayOnTheMainThread)
{
  std::thread worker([&] { factory->on_own_presence(nullptr); });
  worker.join();
  ASSERT_TRUE(pump_until([&] { return count(log, "ITrayIconUI.set_icon") == 1; }));
  for (const auto &c : log.calls())
    if (c.name == "ITrayIconUI.set_icon") {
      EXPECT_TRUE(c.main);
      EXPECT_EQ(c.args.at(0), "11776");
    }
  EXPECT_EQ(factory->own_presence_status(), -1);

  Kez::PresenceContext busy("sip:me@sim.zuna.test", Kez::PresenceContextPresenceStatus::Busy, "");
  std::thread publishing([&] { factory->on_own_presence(&busy); });
  publishing.join();
  ASSERT_TRUE(pump_until([&] { return count(log, "ITrayIconUI.set_icon") == 2; }));
  EXPECT_EQ(factory->own_presence_status(), 3);
  for (const auto &c : log.calls()) {
    if (c.name == "IPublishPresenceUI.show_presence") {
      EXPECT_TRUE(c.main);
    }
  }
  EXPECT_EQ(count(log, "IPublishPresenceUI.show_presence"), 1);
  EXPECT_EQ(log.calls().back().args.at(0), "11779");

  std::thread failing([&] { factory->on_publish_failure(nullptr, nullptr, "timeout %n"); });
  failing.join();
  ASSERT_TRUE(pump_until([&] { return count(log, "ITrayIconUI.show_balloon") == 1; }));
  const auto calls = log.calls();
  for (const auto &c : calls)
    if (c.name == "ITrayIconUI.show_balloon") {
      EXPECT_TRUE(c.main);
      EXPECT_EQ(c.args.at(0), "Unable to change presence status.\r\nReason: (timeout %n)");
    }
}

TEST(PresenceIcon, ByStatus)
{
  EXPECT_EQ(NotificationFactory::presence_icon(0), 11782);
  EXPECT_EQ(NotificationFactory::presence_icon(1), 11777);
  EXPECT_EQ(NotificationFactory::presence_icon(2), 11778);
  EXPECT_EQ(NotificationFactory::presence_icon(3), 11779);
  EXPECT_EQ(NotificationFactory::presence_icon(4), 11779);
  EXPECT_EQ(NotificationFactory::presence_icon(-1), 11776);
  EXPECT_EQ(NotificationFactory::presence_icon(-2), 11776);
}

TEST_F(FactoryTest, SharingTargetTitleCutTo39Characters)
{
  Gtk::Window target;
  const Glib::ustring title = "Präsentation 0123456789 0123456789 0123456789 abcd";  // 50
  ASSERT_EQ(title.length(), 50u);
  target.set_title(title);
  target.show();
  ASSERT_TRUE(pump_until([&] { return target.get_realized(); }));
  pump();
  const ForeignWindow xid = gdk_x11_window_get_xid(target.get_window()->gobj());
  EXPECT_EQ(sharing_target_title(xid), title.substr(0, 39));
  EXPECT_EQ(sharing_target_title(0), "");
  EXPECT_EQ(sharing_target_title(0x7FFFFFF), "");  // no such window: no X error escapes
}

TEST_F(FactoryTest, AnUnansweredCallShowsTheMissedCallBalloonOnceRemoved)
{
  auto a = call("sip:alice@sim.zuna.test");
  {
    // The caller gave up before anyone answered.
    std::unique_ptr<Kez::ConferenceStoryboard> story(a->get_storyboard());
    ASSERT_TRUE(story);
    story->mark_initiate();
    story->direction.set(2);
    story->mark_end(2, "");
    ASSERT_TRUE(story->is_missed());
  }
  factory->show_incoming_alert(a.get());
  EXPECT_EQ(count(log, "ITrayIconUI.show_balloon"), 0);
  factory->remove_incoming_alert(a.get());
  ASSERT_EQ(count(log, "ITrayIconUI.show_balloon"), 1);
  for (const auto &c : log.calls())
    if (c.name == "ITrayIconUI.show_balloon") {
      EXPECT_EQ(c.args.at(1), "You have missed calls");
      EXPECT_EQ(c.args.at(2), "1");
      EXPECT_EQ(c.args.at(3), "30000");
    }
  // An answered call (the others here) gives none.
  auto b = call("sip:bob@sim.zuna.test");
  factory->show_incoming_alert(b.get());
  factory->remove_incoming_alert(b.get());
  EXPECT_EQ(count(log, "ITrayIconUI.show_balloon"), 1);
  pump();
}
