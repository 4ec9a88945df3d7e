// Phonebook search and instant messages over a scripted call agent.
#include <gtest/gtest.h>

#include <string>

#include "kezcallagentphonebooksearcher.h"
#include "kezcontact.h"
#include "kezdirectory_fakes.h"
#include "kezimconference.h"
#include "kezimhtmltextmessage.h"
#include "kezimiscomposingmessage.h"
#include "kezimplaintextmessage.h"

using kez::test::Recorder;

namespace
{

// Takes ownership of the text and frees it, which lets the getters be compared inline without
// leaks. NULL becomes "(null)", so a missing value can be told from an empty one.
std::string str(gchar *text)
{
  std::string out = text ? text : "(null)";
  g_free(text);
  return out;
}

TEST(PhonebookSearch, SendsTheRequestDocument)
{
  KezCallAgent *agent = kez::test::fake_call_agent_new();
  auto *searcher = KEZ_PHONEBOOK_SEARCHER(kez_call_agent_phonebook_searcher_new(agent));
  // The searches return 1 and then 2, numbers that differ so that an answer can be matched to its
  // request.
  EXPECT_EQ(kez_phonebook_searcher_phonebook_simple_search(searcher, "ann", 10, 10), 1);
  EXPECT_EQ(kez_phonebook_searcher_phonebook_simple_search(searcher, "A&B <c>", 0, 5), 2);
  // A reference into the agent's state, so it must not be used once the agent has been released.
  auto &docs = kez::test::fake_state(agent).documents;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                     "<SearchParameters>\r\n"
                     "  <searchString>ann</searchString>\r\n"
                     "  <returnFields>DisplayName,ContactMethodGroups</returnFields>\r\n"
                     "  <groupId></groupId>\r\n"
                     "  <maxResultSize>10</maxResultSize>\r\n"
                     "  <offset>10</offset>\r\n"
                     "</SearchParameters>");
  // The search text is escaped for XML; unescaped, the "<c>" would become an element of the
  // request.
  EXPECT_NE(docs[1].find("<searchString>A&amp;B &lt;c&gt;</searchString>"), std::string::npos);
  // A detailed search returns 0, unlike the simple ones, which return a request number or -1.
  EXPECT_EQ(kez_phonebook_searcher_phonebook_detailed_search(searcher, "x"), 0);
  // Makes the agent refuse the next request. The searcher hands that -1 on to its caller.
  kez::test::fake_state(agent).result = -1;
  EXPECT_EQ(kez_phonebook_searcher_phonebook_simple_search(searcher, "x", 0, 10), -1);
  g_object_unref(searcher);
  g_object_unref(agent);
}

TEST(PhonebookSearch, AnswersAndRefusals)
{
  KezCallAgent *agent = kez::test::fake_call_agent_new();
  auto *searcher = KEZ_PHONEBOOK_SEARCHER(kez_call_agent_phonebook_searcher_new(agent));
  // Without a listener answers are dropped.
  g_signal_emit_by_name(agent, "phonebook-search-results", 1, "", 0);
  Recorder r;
  GObject *listener = kez::test::recording_search_listener(&r);
  kez_phonebook_searcher_assign_phonebook_search_listener(searcher,
                                                          KEZ_PHONEBOOK_SEARCH_LISTENER(listener));
  // Assigning the same listener again keeps it alive.
  kez_phonebook_searcher_assign_phonebook_search_listener(searcher,
                                                          KEZ_PHONEBOOK_SEARCH_LISTENER(listener));
  // The test gives up its reference here, so the signals below rely on the searcher holding one of
  // its own.
  g_object_unref(listener);
  // The three contacts and the offset of 20 turn into "result 4 20 3": request id, offset, number
  // of contacts.
  std::string answer = "<SearchResponse offset=\"20\"><ContactSet><Contacts>"
                       "<Contact><DisplayName>A</DisplayName></Contact>"
                       "<Contact><DisplayName>B</DisplayName></Contact>"
                       "<Contact><DisplayName>C</DisplayName></Contact>"
                       "</Contacts></ContactSet></SearchResponse>";
  std::string other = "<Other/>";
  g_signal_emit_by_name(agent, "phonebook-search-results", 4, answer.c_str(), (gint)answer.size());
  // No document at all is reported as failure 1 for request 5, while the well-formed document with
  // a foreign root element below gives failure 2 for request 6.
  g_signal_emit_by_name(agent, "phonebook-search-results", 5, NULL, 0);
  g_signal_emit_by_name(agent, "phonebook-search-results", 6, other.c_str(), (gint)other.size());
  // Failures from the agent reach the listener with id and reason unchanged, even for the id -1
  // that belongs to no accepted request.
  g_signal_emit_by_name(agent, "phonebook-search-failure", -1, 1);
  g_signal_emit_by_name(agent, "phonebook-search-failure", 7, 3);
  EXPECT_EQ(r.joined(), "result 4 20 3; failed 5 1; failed 6 2; failed -1 1; failed 7 3");
  g_object_unref(searcher);
  g_object_unref(agent);
}

TEST(PhonebookSearch, AfterTheAgentHasGone)
{
  KezCallAgent *agent = kez::test::fake_call_agent_new();
  auto *searcher = KEZ_PHONEBOOK_SEARCHER(kez_call_agent_phonebook_searcher_new(agent));
  // Drops the test's reference while the searcher lives on. A searcher that kept the agent alive
  // would get request number 1 here; the expected -1 means that it does not, and that it notices
  // the agent is gone.
  g_object_unref(agent);
  EXPECT_EQ(kez_phonebook_searcher_phonebook_simple_search(searcher, "ann", 0, 10), -1);
  g_object_unref(searcher);
}

// The table pins down that the type's spelling is kept ("Text/Plain" comes back as given) and that
// HTML yields its text even with unclosed tags. An unknown type counts as displayable with its
// body as plain text, whereas an is-composing document is not displayable and has no plain text.
TEST(ImMessages, ComposedByContentType)
{
  struct Case {
    const char *type;
    const char *body;
    const char *transport;
    gboolean displayable;
    const char *plain;
  } cases[] = {
      {"text/plain", "hi", "text/plain", TRUE, "hi"},
      {"Text/Plain", "hi", "Text/Plain", TRUE, "hi"},
      {"text/html", "<p><b>Hello</b></p>", "text/html", TRUE, "Hello"},
      {"text/html", "<p>unclosed <b>tag", "text/html", TRUE, "unclosed tag"},
      {"application/im-iscomposing+xml", "<isComposing/>", "application/im-iscomposing+xml", FALSE,
       "(null)"},
      {"application/x-other", "data", "application/x-other", TRUE, "data"},
  };
  for (const Case &c : cases) {
    KezImMessage *m = kez_im_message_compose_message(c.type, c.body);
    EXPECT_EQ(str(kez_im_message_get_transport_mime_type(m)), c.transport) << c.type;
    EXPECT_EQ(kez_im_message_is_displayable(m), c.displayable) << c.type;
    EXPECT_EQ(str(kez_im_message_get_message(m)), c.body) << c.type;
    EXPECT_EQ(str(kez_im_message_get_plain_text(m)), c.plain) << c.body;
    g_object_unref(m);
  }
}

// A MESSAGE body linphone-cli sent (tests/data/pidf/README.md).
TEST(ImMessages, CapturedPlainTextMessage)
{
  // The sample is read from the source tree, so KEZ_SOURCE_DIR must be set; without it the test
  // fails and is not skipped.
  const char *source = g_getenv("KEZ_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  gchar *path = g_build_filename(source, "tests", "data", "pidf", "linphone-message.txt", NULL);
  gchar *body = NULL;
  ASSERT_TRUE(g_file_get_contents(path, &body, NULL, NULL)) << "missing " << path;
  KezImMessage *m = kez_im_message_compose_message("text/plain", body);
  EXPECT_EQ(str(kez_im_message_get_plain_text(m)), "Hello & <bye>");
  EXPECT_TRUE(kez_im_message_is_displayable(m));
  g_object_unref(m);
  g_free(body);
  g_free(path);
}

TEST(ImMessages, HtmlThatIsNotXmlStillGivesItsText)
{
  // &nbsp; is no XML entity: libxml2's HTML parser reads it as U+00A0.
  KezImHtmlTextMessage *m = kez_im_html_text_message_new("<p>Hello&nbsp;world<br></p>");
  // U+00A0 is the two bytes c2 a0 in UTF-8. The escape may be followed directly by "world" because
  // w is no hex digit; a letter from a to f would be taken into it. The <br> adds nothing to the
  // text.
  EXPECT_EQ(str(kez_im_message_get_plain_text(KEZ_IM_MESSAGE(m))), "Hello\xc2\xa0world");
  g_object_unref(m);
}

TEST(ImMessages, IsComposingDocument)
{
  // The document is compared byte for byte, so the line breaks, the blank before one of them and
  // the order of the elements are all part of what is expected.
  KezImIsComposingMessage *active = kez_im_is_composing_message_new_active(20, "text/plain");
  EXPECT_EQ(str(kez_im_message_get_message(KEZ_IM_MESSAGE(active))),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"\n"
            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" \n"
            "xsi:schemaLocation=\"urn:ietf:params:xml:ns:im-composing \n"
            "iscomposing.xsd\"><state>active</state><contenttype>text/plain</contenttype>"
            "<refresh>20</refresh></isComposing>");
  EXPECT_TRUE(kez_im_is_composing_message_is_active(active));
  EXPECT_EQ(kez_im_is_composing_message_get_refresh(active), 20);
  EXPECT_EQ(str(kez_im_is_composing_message_get_composing_content_type(active)), "text/plain");
  g_object_unref(active);
  // With no content type the idle document goes straight from the state to the closing tag. No
  // refresh is written either, and asking for it gives the default of 15.
  KezImIsComposingMessage *idle = kez_im_is_composing_message_new_idle(NULL);
  std::string doc = str(kez_im_message_get_message(KEZ_IM_MESSAGE(idle)));
  EXPECT_NE(doc.find("iscomposing.xsd\"><state>idle</state></isComposing>"), std::string::npos);
  EXPECT_FALSE(kez_im_is_composing_message_is_active(idle));
  EXPECT_EQ(kez_im_is_composing_message_get_refresh(idle), 15);
  g_object_unref(idle);

  // Parsing cases. The state ignores case but not surrounding blanks, and it counts only directly
  // below an isComposing root. A refresh of "9x" is read as 9, and a missing one is 15. In a
  // document that breaks off, what came before the break still counts, as the last case shows.
  struct Case {
    const char *xml;
    gboolean active;
    gint refresh;
    const char *type;
  } cases[] = {
      {"<isComposing><state>Active</state></isComposing>", TRUE, 15, "(null)"},
      {"<isComposing><state> active </state></isComposing>", FALSE, 15, "(null)"},
      {"<x><state>active</state></x>", FALSE, 15, "(null)"},
      {"<isComposing><y><state>active</state></y><refresh>9x</refresh></isComposing>", FALSE, 9,
       "(null)"},
      {"<isComposing><contenttype>text/html</contenttype><state>active</state><oops", TRUE, 15,
       "text/html"},
  };
  for (const Case &c : cases) {
    KezImIsComposingMessage *m = kez_im_is_composing_message_new(c.xml);
    EXPECT_EQ(kez_im_is_composing_message_is_active(m), c.active) << c.xml;
    EXPECT_EQ(kez_im_is_composing_message_get_refresh(m), c.refresh) << c.xml;
    EXPECT_EQ(str(kez_im_is_composing_message_get_composing_content_type(m)), c.type) << c.xml;
    g_object_unref(m);
  }
}

// A conversation with sip:bob over a fake agent, with a recorder as its listener. Members are
// initialised in the order they are declared, so agent and contact must stay above chat, and r
// above listener.
struct Chat {
  KezCallAgent *agent = kez::test::fake_call_agent_new();
  KezContact *contact = kez_contact_new("sip:bob");
  KezImConference *chat = kez_im_conference_new(contact, agent);
  Recorder r;
  GObject *listener = kez::test::recording_im_listener(&r);
  // The listener is set from the start, so incoming messages are reported at once and none are
  // held back.
  Chat() { kez_im_conference_set_im_listener(chat, KEZ_CONFERENCE_IM_LISTENER(listener)); }
  ~Chat()
  {
    // The chat goes first, while the listener, contact and agent it was given still exist. The
    // recorder is destroyed after this body, so it outlasts the listener that writes to it.
    g_object_unref(chat);
    g_object_unref(listener);
    g_object_unref(contact);
    g_object_unref(agent);
  }
  // Gives up its reference right after sending, so while a result is awaited the message depends
  // on the conference keeping it.
  void send(const char *text)
  {
    KezImPlainTextMessage *m = kez_im_plain_text_message_new(text);
    kez_im_conference_send_message(chat, KEZ_IM_MESSAGE(m));
    g_object_unref(m);
  }
};

TEST(ImConference, DeliveryResults)
{
  Chat c;
  c.send("one");
  c.send("two");
  // The agent numbers the messages 1 and 2. The second is answered first, which shows that results
  // are matched by id and not by order of sending.
  g_signal_emit_by_name(c.agent, "im-message-send-result", 2, FALSE, "Not Found");
  g_signal_emit_by_name(c.agent, "im-message-send-result", 99, TRUE, "OK"); // another chat's
  g_signal_emit_by_name(c.agent, "im-message-send-result", 1, TRUE, "OK");
  g_signal_emit_by_name(c.agent, "im-message-send-result", 1, TRUE, "OK"); // repeated
  // Neither a message that the agent refuses at once nor a NULL message reaches the listener, so
  // the record holds just the two results from above.
  kez::test::fake_state(c.agent).result = -1;
  c.send("refused");
  kez_im_conference_send_message(c.chat, NULL);
  EXPECT_EQ(c.r.joined(), "sent two failed; sent one delivered");
  KezImMessage *in = kez_im_message_compose_message("text/plain", "hello");
  kez_im_conference_incoming_message(c.chat, in);
  EXPECT_EQ(c.r.events.back(), "received hello");
  g_object_unref(in);
}

TEST(ImConference, AResultBeforeTheIdIsStoredIsDelivered)
{
  Chat c;
  // The hook emits the result from inside the agent's send call, before the conference has been
  // given the id to match it with. The conference has to remember such an early result and apply
  // it when the call returns.
  kez::test::fake_state(c.agent).before_send_returns = [](KezCallAgent *agent, gint id) {
    g_signal_emit_by_name(agent, "im-message-send-result", id, TRUE, "OK");
  };
  c.send("quick");
  EXPECT_EQ(c.r.joined(), "sent quick delivered");
  // Nothing is left pending: a later repeat of the result finds nothing.
  kez::test::fake_state(c.agent).before_send_returns = nullptr;
  g_signal_emit_by_name(c.agent, "im-message-send-result", 1, TRUE, "OK");
  EXPECT_EQ(c.r.events.size(), 1u);
}

TEST(ImConference, PendingMessagesAreReleasedWithTheChat)
{
  // Created on the heap so that the chat can be destroyed in the middle of the test, before the
  // message is checked.
  Chat *c = new Chat;
  KezImPlainTextMessage *m = kez_im_plain_text_message_new("left");
  GWeakRef weak;
  // Has to be set up while the test still holds its reference. The weak reference does not keep
  // the message alive.
  g_weak_ref_init(&weak, m);
  kez_im_conference_send_message(c->chat, KEZ_IM_MESSAGE(m));
  g_object_unref(m);
  delete c;
  // g_weak_ref_get returns NULL once the object is gone, so no reference to the unanswered message
  // outlived the chat.
  EXPECT_EQ(g_weak_ref_get(&weak), nullptr);
  g_weak_ref_clear(&weak);
}

// A peer that answers 415 to text/html gets the message again as text/plain, and every later
// one as text/plain at once; one that refuses is-composing gets no more of it. A plain message
// that still fails is reported failed.
TEST(ImConference, UnsupportedMediaTypeFallsBackToPlainText)
{
  Chat c;
  // Takes over the reference of the message passed in, so the calls below can create one in place.
  auto send = [&](KezImMessage *m) {
    kez_im_conference_send_message(c.chat, m);
    g_object_unref(m);
  };
  // This becomes message 1 and the composing indication below message 2. The first is later sent
  // again as message 3.
  send(KEZ_IM_MESSAGE(kez_im_html_text_message_new("<span>hi &amp; bye</span>")));
  send(KEZ_IM_MESSAGE(kez_im_is_composing_message_new_active(15, "text/html")));
  // The refused indication is reported as failed and not sent again. The 415 for message 1
  // triggers the second sending and is not reported.
  g_signal_emit_by_name(c.agent, "im-message-send-result", 2, FALSE, "415: Unsupported Media Type");
  g_signal_emit_by_name(c.agent, "im-message-send-result", 1, FALSE, "415: Unsupported Media Type");
  // Only the refused indication is reported so far (the chat shows nothing for it).
  ASSERT_EQ(c.r.events.size(), 1u);
  EXPECT_NE(c.r.events[0].find("<state>active</state>"), std::string::npos);
  EXPECT_NE(c.r.events[0].find(" failed"), std::string::npos);
  // Cleared so that the final comparison covers just the two HTML messages.
  c.r.events.clear();
  // The id belongs to the plain text copy, yet the listener is told about the original HTML
  // message.
  g_signal_emit_by_name(c.agent, "im-message-send-result", 3, TRUE, "OK");
  // Not sent, because the peer has refused such indications. The next message therefore gets id 4.
  send(KEZ_IM_MESSAGE(kez_im_is_composing_message_new_idle("text/html")));
  send(KEZ_IM_MESSAGE(kez_im_html_text_message_new("<span>again</span>")));
  // Message 4 already went out as text/plain, so there is nothing left to fall back to and it is
  // reported as failed.
  g_signal_emit_by_name(c.agent, "im-message-send-result", 4, FALSE, "415: Unsupported Media Type");
  const auto &calls = kez::test::fake_state(c.agent).calls;
  // The four calls are the HTML message, the active indication, the plain copy of the first and
  // "again". A fifth would mean that the idle indication had gone out or that "again" was
  // repeated.
  ASSERT_EQ(calls.size(), 4u);
  // The plain copy carries the text of the HTML, with the tags removed and &amp; turned back into
  // &.
  EXPECT_EQ(calls[2], "send hi & bye");
  EXPECT_EQ(calls[3], "send again");
  EXPECT_EQ(c.r.joined(),
            "sent <span>hi &amp; bye</span> delivered; sent <span>again</span> failed");
}

// A message reported not delivered carries the reason of its last sending (also when the
// result came before the id was stored); a delivered one carries none.
TEST(ImConference, AFailedMessageKeepsItsReason)
{
  Chat c;
  KezImMessage *html = KEZ_IM_MESSAGE(kez_im_html_text_message_new("<span>hi</span>"));
  KezImMessage *plain = KEZ_IM_MESSAGE(kez_im_plain_text_message_new("ok"));
  // Ids: html is 1, plain is 2, and the second sending of html after its 415 is 3.
  kez_im_conference_send_message(c.chat, html);
  kez_im_conference_send_message(c.chat, plain);
  g_signal_emit_by_name(c.agent, "im-message-send-result", 1, FALSE, "415: Unsupported Media Type");
  EXPECT_EQ(str(kez_im_conference_get_failure_reason(c.chat, html)), "(null)")
      << "not failed yet: it went again as text/plain";
  // Message 3 stands for html, so its 488 becomes the reason for html and the earlier 415 is not
  // what is reported.
  g_signal_emit_by_name(c.agent, "im-message-send-result", 3, FALSE, "488: Not Acceptable Here");
  g_signal_emit_by_name(c.agent, "im-message-send-result", 2, TRUE, "OK");
  EXPECT_EQ(str(kez_im_conference_get_failure_reason(c.chat, html)), "488: Not Acceptable Here");
  EXPECT_EQ(str(kez_im_conference_get_failure_reason(c.chat, plain)), "(null)");
  // From here on each sending fails before it has returned its id, so the reason must be kept
  // along with the early result.
  kez::test::fake_state(c.agent).before_send_returns = [](KezCallAgent *agent, gint id) {
    g_signal_emit_by_name(agent, "im-message-send-result", id, FALSE, "403: Forbidden");
  };
  KezImMessage *quick = KEZ_IM_MESSAGE(kez_im_plain_text_message_new("quick"));
  kez_im_conference_send_message(c.chat, quick);
  EXPECT_EQ(str(kez_im_conference_get_failure_reason(c.chat, quick)), "403: Forbidden");
  EXPECT_EQ(c.r.joined(), "sent <span>hi</span> failed; sent ok delivered; sent quick failed");
  // Reasons are looked up by message object, so the test holds its references until the last
  // lookup is done.
  for (KezImMessage *m : {html, plain, quick})
    g_object_unref(m);
}

// The message that opens a conversation comes before its chat window listens: it is kept and
// handed to the listener when one is set, before anything later.
TEST(ImConference, MessagesBeforeTheListenerAreKeptForIt)
{
  // Built by hand because Chat sets its listener in the constructor, and here messages must arrive
  // before that.
  KezCallAgent *agent = kez::test::fake_call_agent_new();
  KezContact *contact = kez_contact_new("sip:bob");
  KezImConference *chat = kez_im_conference_new(contact, agent);
  for (const char *text : {"first", "second"}) {
    KezImMessage *in = kez_im_message_compose_message("text/plain", text);
    kez_im_conference_incoming_message(chat, in);
    // The test lets go of the message at once, so the conference must hold its own reference until
    // a listener is there.
    g_object_unref(in);
  }
  Recorder r;
  GObject *listener = kez::test::recording_im_listener(&r);
  // Hands over "first" and "second" in the order they came, which puts them ahead of "third"
  // below.
  kez_im_conference_set_im_listener(chat, KEZ_CONFERENCE_IM_LISTENER(listener));
  KezImMessage *in = kez_im_message_compose_message("text/plain", "third");
  kez_im_conference_incoming_message(chat, in);
  g_object_unref(in);
  EXPECT_EQ(r.joined(), "received first; received second; received third");
  g_object_unref(chat);
  g_object_unref(listener);
  g_object_unref(contact);
  g_object_unref(agent);
}

TEST(ImConference, RemoteUri)
{
  Chat c;
  // The contact is sip:bob. The scheme does not matter, so h323:bob and a bare bob match as well,
  // but the user part is case-sensitive and NULL matches nothing.
  struct Case {
    const char *uri;
    gboolean match;
  } cases[] = {
      {"sip:bob", TRUE}, {"h323:bob", TRUE}, {"sip:Bob", FALSE}, {"bob", TRUE}, {NULL, FALSE}};
  for (const Case &k : cases)
    EXPECT_EQ(kez_im_conference_is_remote_uri(c.chat, k.uri), k.match) << (k.uri ? k.uri : "");
  // The address has a second colon, before the port. Comparing just what follows the last colon
  // would reduce a@x:5060 and b@y:5060 to 5060 and take them for the same party; dropping the
  // scheme alone keeps them apart and still lets sips match sip.
  KezContact *x = kez_contact_new("sip:a@x:5060");
  KezImConference *chat = kez_im_conference_new(x, c.agent);
  EXPECT_FALSE(kez_im_conference_is_remote_uri(chat, "sip:b@y:5060"));
  EXPECT_TRUE(kez_im_conference_is_remote_uri(chat, "sips:a@x:5060"));
  g_object_unref(chat);
  g_object_unref(x);
}

} // namespace
