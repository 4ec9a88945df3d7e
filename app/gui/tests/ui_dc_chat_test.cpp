// The chat window on the simulated back end, under openbox on the test's own X server.
#include "chat.h"
#include "fakes.h"
#include "gui_events.h"
#include "persona_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Rux::GUI;
using namespace Rux::GUI::Dialog;
using namespace Rux::GUI::Testing;

namespace
{
// Google Test owns the environment passed here and runs its SetUp() before the first test.
const auto *environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

struct Sent {
  std::string mime, body;
};

// Records what the chat would send instead of passing it on: the override does not call the base
// class, so the tests read the exact MIME type and body the chat composed.
class ProbeChat : public Chat
{
public:
  using Chat::Chat;
  // Must be set before the first send, as send_message() uses it directly; the fixture does so
  // right after construction.
  std::vector<Sent> *sent = nullptr;

protected:
  void send_message(Kez::ImMessage &m) override
  {
    sent->push_back(Sent{m.get_transport_mime_type(), m.get_message()});
  }
};
} // namespace

class ChatTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    persona.start(nullptr);
    // The conference is created only once the persona has reached Started.
    ASSERT_TRUE(wait_for_state(persona, Kez::PersonaState::Started));
    Kez::Contact far("sip:1234@sim.zuna.test");
    far.display_name.set("Bob");
    conference.reset(persona.create_im_conference(&far));
    ASSERT_TRUE(conference);
    // Padded on purpose: the history is expected to show "Me" without the spaces.
    own.display_name.set(" Me ");
    // Not deleted by the fixture: the chat is ended with close(), and the pointer is not used
    // after that.
    chat = new ProbeChat(*conference, own, &owner);
    chat->sent = &sent;
  }
  // The chat goes first, and the loop runs for 100 ms so that anything it left queued is handled
  // while the conference still exists. The persona is closed only after its sign-out has reached
  // Stopped.
  void TearDown() override
  {
    if (chat)
      chat->close();
    pump_until([] { return false; }, 100);
    conference.reset();
    persona.sign_out();
    wait_for_state(persona, Kez::PersonaState::Stopped);
    persona.close();
  }
  // A message as the framework hands it over, from a thread of its own.
  void arrive(const char *mime, const std::string &body)
  {
    std::unique_ptr<Kez::ImMessage> m(Kez::ImMessage::compose_message(mime, body));
    // The join makes message_received() return before the message is freed, so the chat cannot
    // rely on the pointer later. The text shows up only when the main loop runs, which is why
    // callers pump after this.
    std::thread([&] { chat->message_received(conference.get(), m.get()); }).join();
  }
  // A failed ASSERT here returns from this helper only; the test body carries on.
  void show(bool activate)
  {
    chat->show(nullptr, activate, false);
    ASSERT_TRUE(pump_until([&] { return chat->get_mapped(); }));
    pump_until([] { return false; }, 200);
  }

  // Order matters: the persona takes the stub's address, and the conference, declared after the
  // persona, is destroyed before it. The listener likewise follows the log it writes to.
  Kez::StubFactory stub{nullptr, nullptr};
  Kez::Persona persona{&stub};
  std::unique_ptr<Kez::ImConference> conference;
  Kez::Contact own{"sip:me@sim.zuna.test"};
  Rux::Fakes::CallLog log;
  Rux::Fakes::FakeDialogListener owner{log};
  ProbeChat *chat = nullptr;
  std::vector<Sent> sent;
};

TEST_F(ChatTest, MessagesBeforeTheWindowAppearInOrder)
{
  arrive("text/html", "<span>first</span>");
  arrive("text/plain", "second");
  pump();
  // Both messages have been handled, yet before the first show() an arrival does not create the
  // window.
  EXPECT_EQ(chat->get_window(), nullptr);
  show(true);
  // The HTML message appears as its plain text, without the span tags.
  EXPECT_EQ(chat->history().text(), "Bob:\nfirst\nBob:\nsecond\n");
  EXPECT_EQ(chat->get_title(), "Bob (1234@sim.zuna.test)");
}

TEST_F(ChatTest, SelectionSurvivesAnArrival)
{
  show(true);
  arrive("text/plain", "one");
  pump();
  auto buffer = chat->history().get_buffer();
  // Selects the "ob" of "Bob", so the second message arrives while the user holds a selection.
  buffer->select_range(buffer->get_iter_at_offset(1), buffer->get_iter_at_offset(3));
  arrive("text/plain", "two");
  pump_until([&] { return chat->history().text().find("two") != Glib::ustring::npos; });
  int a = 0, b = 0;
  chat->history().selection(a, b);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
}

TEST_F(ChatTest, SendingEscapesAndBlankSendsNothing)
{
  show(true);
  chat->entry().set_text("   ");
  sent.clear();
  chat->send_button().clicked();
  // Changing the entry may send a typing notice, so that kind is allowed; a text/html body is not.
  // The blank text is still cleared, and the focus stays in the entry for the next message.
  EXPECT_TRUE(sent.empty() || sent.back().mime == "application/im-iscomposing+xml");
  for (const Sent &s : sent)
    EXPECT_NE(s.mime, "text/html");
  EXPECT_EQ(chat->entry().get_text(), "");
  EXPECT_TRUE(chat->entry().has_focus());
  EXPECT_EQ(chat->history().text(), "");

  sent.clear();
  chat->entry().set_text("  a<b & c> ");
  chat->send_button().clicked();
  ASSERT_FALSE(sent.empty());
  // The last item is the message itself; typing notices may come before it.
  EXPECT_EQ(sent.back().mime, "text/html");
  EXPECT_EQ(sent.back().body, "<span>a&lt;b &amp; c&gt;</span>");
  // The far end reads the text as typed.
  std::unique_ptr<Kez::ImMessage> far(
      Kez::ImMessage::compose_message("text/html", sent.back().body));
  EXPECT_EQ(far->get_plain_text(), "a<b & c>");
  // The history shows the text trimmed but not escaped, unlike the body that was sent.
  EXPECT_EQ(chat->history().text(), "Me:\na<b & c>\n");
  EXPECT_EQ(chat->history().format_at(0), ChatFormat::OwnName);
}

TEST_F(ChatTest, FailedDeliveryInTheErrorColourAndUnknownKinds)
{
  show(true);
  std::unique_ptr<Kez::ImMessage> m(
      Kez::ImMessage::compose_message("text/html", "<span>lost</span>"));
  // Only the failed delivery leaves text in the history; the successful report that follows adds
  // nothing.
  std::thread([&] { chat->message_sent(conference.get(), m.get(), false); }).join();
  std::thread([&] { chat->message_sent(conference.get(), m.get(), true); }).join();
  arrive("application/x-strange", "??");
  // The unknown kind was handed over last, so once its line shows, the two delivery reports before
  // it have been handled as well.
  pump_until([&] { return chat->history().text().find("Unknown") != Glib::ustring::npos; });
  EXPECT_EQ(chat->history().text(),
            "Me > Bob\nlost\nnot delivered\nUnknown message format received "
            "(application/x-strange)\n");
  EXPECT_EQ(chat->history().format_at(0), ChatFormat::Error);
  // "Me > Bob\n" takes 9 characters, so offset 10 is the "o" of "lost": the body has the error
  // format as well as the header.
  EXPECT_EQ(chat->history().format_at(10), ChatFormat::Error);
}

TEST_F(ChatTest, UrgentWhileMinimisedClearedOnActivation)
{
  show(true);
  // The chat must be active first, or the hint might already be set for another reason.
  ASSERT_TRUE(pump_until([&] { return chat->is_active(); }));
  EXPECT_FALSE(chat->get_urgency_hint());
  chat->iconify();
  // The window manager minimises in its own time, so the message has to wait for the window state
  // to change.
  ASSERT_TRUE(pump_until([&] {
    return bool(chat->Gtk::Widget::get_window()->get_state() & Gdk::WINDOW_STATE_ICONIFIED);
  }));
  arrive("text/plain", "ping");
  ASSERT_TRUE(pump_until([&] { return chat->get_urgency_hint(); }));
  chat->deiconify();
  chat->present();
  EXPECT_TRUE(pump_until([&] { return chat->is_active() && !chat->get_urgency_hint(); }))
      << chat->is_active() << chat->get_urgency_hint();
}

TEST_F(ChatTest, TypingHintWithoutRefreshLastsUntilTheNextMessage)
{
  show(true);
  // A refresh interval of 0 sets no expiry, so the hint must outlast the 300 ms of pumping below.
  std::unique_ptr<Kez::ImIsComposingMessage> active(
      Kez::ImIsComposingMessage::new_active(0, "text/html"));
  std::thread([&] { chat->message_received(conference.get(), active.get()); }).join();
  ASSERT_TRUE(pump_until([&] { return chat->typing_shown(); }));
  pump_until([] { return false; }, 300);
  EXPECT_TRUE(chat->typing_shown());
  arrive("text/plain", "done");
  EXPECT_TRUE(pump_until([&] { return !chat->typing_shown(); }));
}

TEST_F(ChatTest, CloseTellsNothingAndDropsLaterCalls)
{
  show(true);
  chat->entry().grab_focus();
  GdkEvent *e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(chat->Gtk::Widget::get_window()->gobj()));
  e->key.keyval = GDK_KEY_Escape;
  gdk_event_set_device(
      e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(e);
  gdk_event_free(e);
  // Escape only tells the owner; the window stays mapped until the owner calls close().
  EXPECT_EQ(log.names(), std::vector<std::string>{"IDialogListener.on_dialog_closed"});
  EXPECT_TRUE(chat->get_mapped());

  // A call already on its way when the owner closes the chat is dropped.
  std::unique_ptr<Kez::ImMessage> m(Kez::ImMessage::compose_message("text/plain", "late"));
  std::thread([&] { chat->message_received(conference.get(), m.get()); }).join();
  // The loop has not run since the worker's call, so whatever it queued is still pending as the
  // chat closes, and the pumping below lets it come due.
  chat->close();
  // Keeps TearDown() from closing the chat a second time.
  chat = nullptr;
  pump_until([] { return false; }, 200);
}

TEST_F(ChatTest, PutAwayKeepsTheConversationAndAMessageBringsItBack)
{
  int changes = 0;
  chat->set_unread_listener([&] { ++changes; });
  show(true);
  ASSERT_TRUE(pump_until([&] { return chat->is_active(); }));
  arrive("text/plain", "first");
  ASSERT_TRUE(pump_until([&] { return chat->history().text() == "Bob:\nfirst\n"; }));
  EXPECT_EQ(chat->unread(), 0) << "read as it came";

  // Closed by the user: the window goes, the chat stays its conference's listener.
  chat->put_away();
  pump_until([] { return false; }, 200);
  EXPECT_FALSE(chat->get_mapped());
  // Putting away hides the window without destroying it.
  EXPECT_NE(chat->get_window(), nullptr);
  arrive("text/plain", "second");
  ASSERT_TRUE(pump_until([&] { return chat->get_mapped(); }))
      << "the message did not bring it back";
  EXPECT_EQ(chat->history().text(), "Bob:\nfirst\nBob:\nsecond\n");
  // The window came back without being activated, so it asks for attention and the message stays
  // unread.
  EXPECT_TRUE(chat->get_urgency_hint());
  EXPECT_EQ(chat->unread(), 1);
  arrive("text/plain", "third");
  ASSERT_TRUE(pump_until([&] { return chat->unread() == 2; }));
  // The listener is called when the count changes: 0 to 1 and 1 to 2. The first message, read as
  // it came, caused no call.
  EXPECT_EQ(changes, 2);

  // Looking at it reads them.
  chat->bring_back(true);
  EXPECT_TRUE(pump_until([&] { return chat->is_active() && chat->unread() == 0; }))
      << chat->is_active() << " " << chat->unread();
  // Going from 2 straight to 0 is a single change, hence 3 and not 4.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(chat->remote_uri(), "sip:1234@sim.zuna.test");
}
