// The main window's chats on the simulated back end under openbox: a chat the user closes keeps
// its conversation while the program runs, and messages nobody has read show in the tray's
// tooltip and in the header's notice until the user looks at them.
#include "app_frame.h"
#include "chat.h"
#include "fakes.h"
#include "gui_events.h"
#include "persona_support.h"
#include "string_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace Rux;
using namespace Rux::GUI::Testing;

namespace
{
const auto *environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

bool notice_shown(AppFrame &frame)
{
  for (const auto &r : frame.header.notification_strip.notifications())
    if (r.text_id == 28681)
      return true;
  return false;
}
} // namespace

TEST(AppFrameChats, AClosedChatKeepsItsConversationAndUnreadMessagesShow)
{
  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
  persona.start(nullptr);
  ASSERT_TRUE(wait_for_state(persona, Kez::PersonaState::Started));
  Kez::Contact far("sip:1234@sim.zuna.test");
  far.display_name.set("Bob");
  std::unique_ptr<Kez::ImConference> conference(persona.create_im_conference(&far));
  ASSERT_TRUE(conference);

  Fakes::CallLog log;
  Fakes::FakeAllSettings all{log};
  Fakes::FakeLoginSettings login_settings{log};
  Fakes::FakeNotificationsSettings notes{log};
  Fakes::FakeLoginControl login{log};
  AppFrame::Stores stores{&all, &login_settings, &login_settings, nullptr, nullptr, &notes, &notes};
  AppFrame::Controllers c;
  c.login = &login;
  std::vector<GUI::Dialog::Chat *> made;
  c.make_chat = [&](Kez::ImConference *conf, GUI::IDialogListener *owner) {
    Kez::Contact own("sip:me@sim.zuna.test");
    made.push_back(new GUI::Dialog::Chat(*conf, own, owner));
    return made.back();
  };
  auto frame = std::make_unique<AppFrame>(stores, std::move(c));
  ASSERT_TRUE(frame->create());
  frame->show();
  ASSERT_TRUE(pump_until([&] { return frame->get_mapped(); }));
  // Signed in: the header with its notice strip shows.
  frame->switch_to(AppFrame::kSignedIn);
  const Glib::ustring title = frame->get_title();
  auto arrive = [&](GUI::Dialog::Chat *chat, const std::string &body) {
    std::unique_ptr<Kez::ImMessage> m(Kez::ImMessage::compose_message("text/plain", body));
    std::thread([&] { chat->message_received(conference.get(), m.get()); }).join();
  };

  ASSERT_TRUE(frame->open_incoming_chat(conference.get()));
  ASSERT_EQ(made.size(), 1u);
  GUI::Dialog::Chat *chat = made[0];
  ASSERT_TRUE(pump_until([&] { return chat->get_mapped(); }));
  arrive(chat, "first");
  ASSERT_TRUE(pump_until([&] { return chat->unread() == 1; }));
  EXPECT_EQ(frame->tray.tooltip(), title + "\n" + "Unread messages: 1");
  EXPECT_TRUE(notice_shown(*frame));

  // The user closes it: the conversation stays, and the next message brings it back whole.
  frame->on_dialog_closed(chat);
  ASSERT_TRUE(pump_until([&] { return !chat->get_mapped(); }));
  pump_until([] { return false; }, 200);
  EXPECT_EQ(chat->get_window(), chat) << "the chat went with its window";
  arrive(chat, "second");
  ASSERT_TRUE(pump_until([&] { return chat->get_mapped(); }));
  EXPECT_EQ(chat->history().text(), "Bob:\nfirst\nBob:\nsecond\n");
  ASSERT_TRUE(pump_until([&] { return chat->unread() == 2; }));
  EXPECT_EQ(frame->tray.tooltip(), title + "\n" + "Unread messages: 2");
  pump_until([] { return false; }, 300);
  screenshot("main_window_unread_messages");

  // A chat the user starts with the same party is this one.
  Kez::Contact again("sip:1234@sim.zuna.test");
  std::unique_ptr<Kez::ImConference> second(persona.create_im_conference(&again));
  frame->on_dialog_closed(chat);
  pump_until([] { return false; }, 200);
  ASSERT_TRUE(frame->open_chat(second.get()));
  EXPECT_EQ(made.size(), 1u);
  ASSERT_TRUE(pump_until([&] { return chat->get_mapped() && chat->is_active(); }));

  // Read: the tooltip is the title again, the notice goes.
  EXPECT_TRUE(pump_until([&] { return chat->unread() == 0; }));
  EXPECT_EQ(frame->tray.tooltip(), title);
  EXPECT_FALSE(notice_shown(*frame));

  frame.reset();
  pump_until([] { return false; }, 200);
  second.reset();
  conference.reset();
  persona.sign_out();
  wait_for_state(persona, Kez::PersonaState::Stopped);
  persona.close();
}
