// The contact-list, recent-calls and phonebook-answer documents: exact output, what the
// readers keep and drop, and that every document we write is well-formed XML.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <glib/gstdio.h>

#include "kezcallagentphonebooksearcher.h"
#include "kezimiscomposingmessage.h"
#include "kezpbcontactgroup.h"
#include "kezpresencecontext.h"
#include "kezrecentcalls.h"

namespace
{

// These tests build contact lists and call lists through the library's GObject API, write them as
// XML, read XML back and compare the result as plain text. Small builders produce either live
// objects or document snippets, and describe() flattens a group into one string so that a whole
// read can be checked with a single comparison. Writer tests compare exact bytes or search for
// fragments, reader tests feed hand-made documents, and round-trip tests join both ends.
// References follow one pattern throughout: group_of() takes over the contacts it is given, while
// objects from constructors and getters are unreferenced by the test. Strings from writers are
// freed through str() or g_free().
const char *kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Each inner list must hold three entries in the order type, uri, protocol, because the loop
// indexes 0 to 2 without looking at the size; NULL stands for an unset value. The local reference
// to each method is dropped once the contact has taken it, and the caller owns the returned
// contact.
KezPbContact *contact(const char *id, const char *name,
                      std::vector<std::vector<const char *>> methods)
{
  KezPbContact *c = kez_pb_contact_new();
  g_object_set(c, "id", id, "display-name", name, NULL);
  for (auto &m : methods) {
    KezContactMethod *cm = kez_contact_method_new();
    g_object_set(cm, "type", m[0], "uri", m[1], "protocol", m[2], NULL);
    kez_pb_contact_add_contact_method(c, cm);
    g_object_unref(cm);
  }
  return c;
}

// Takes over the caller's reference to each contact, so a contact passed in must not be
// unreferenced again. That lets a test write group_of({contact(...)}) and later release just the
// group.
KezPbContactGroup *group_of(std::vector<KezPbContact *> contacts)
{
  KezPbContactGroup *g = kez_pb_contact_group_new();
  for (KezPbContact *c : contacts) {
    kez_pb_contact_group_add_contact(g, c);
    g_object_unref(c);
  }
  return g;
}

// Copies the text and frees the original, so it may only be given strings the caller owns. NULL
// becomes "(null)", which keeps a missing string apart from an empty one in a failed comparison.
std::string str(gchar *text)
{
  std::string out = text ? text : "(null)";
  g_free(text);
  return out;
}

// Works for string properties only, since the value is read into a gchar pointer. g_object_get
// hands out a fresh copy, which str() frees.
std::string prop(gpointer o, const char *name)
{
  gchar *v = NULL;
  g_object_get(o, name, &v, NULL);
  return str(v);
}

// "id|name|type,uri,protocol;..." per contact.
std::string describe(KezPbContactGroup *g)
{
  // Separators go in front of each item but the first. A contact "a" named "N" with the methods
  // sip:1 and h323:2, both without type and protocol, gives "a|N|,sip:1,;,h323:2,". The empty
  // places also show that the objects report an unset type or protocol as "", because NULL would
  // print as "(null)".
  std::string out;
  for (gint i = 0; i < kez_pb_contact_group_get_contacts_size(g); i++) {
    KezPbContact *c = kez_pb_contact_group_get_contact(g, i);
    out += (i ? " / " : "") + prop(c, "id") + "|" + prop(c, "display-name") + "|";
    for (gint j = 0; j < kez_pb_contact_get_contact_methods_size(c); j++) {
      KezContactMethod *m = kez_pb_contact_get_contact_method(c, j);
      out += (j ? ";" : "") + prop(m, "type") + "," + prop(m, "uri") + "," + prop(m, "protocol");
      g_object_unref(m);
    }
    g_object_unref(c);
  }
  return out;
}

// Passes the exact byte count, without the terminating NUL. The result is NULL when the text is
// refused; otherwise the caller owns it.
KezPbContactGroup *read_contacts(const std::string &xml)
{
  return kez_pb_contact_group_new_from_my_contacts_xml(xml.c_str(), (gint)xml.size());
}

// Puts contacts into the same frame the writer produces, so the reader tests vary only what stands
// inside it.
std::string wrap_contacts(const std::string &contacts)
{
  return std::string(kDecl) + "<ContactSet><Contacts>" + contacts + "</Contacts></ContactSet>";
}

// The URI goes in unescaped, so a caller must pass text that is already valid as XML content. No
// type and no protocol are given, hence the empty places around the URI in the expected strings.
std::string method_xml(const char *uri)
{
  return std::string("<ContactMethod><Uri>") + uri + "</Uri></ContactMethod>";
}

// A NULL id leaves the whole attribute out, which is different from an empty id="". The display
// name is fixed to N, and an empty methods string yields a contact whose method group has nothing
// in it.
std::string contact_xml(const char *id, const std::string &methods)
{
  return std::string("<Contact") + (id ? std::string(" id=\"") + id + "\"" : "") +
         "><DisplayName>N</DisplayName><ContactMethodGroups><ContactMethodGroup>" + methods +
         "</ContactMethodGroup></ContactMethodGroups></Contact>";
}

// xmllint (libxml2-utils) must accept what we write.
void expect_well_formed(const std::string &doc)
{
  // g_mkstemp overwrites the XXXXXX in this buffer with the name it chose, so the buffer must be
  // writable and holds the real path afterwards for the command and the clean-up.
  gchar *path = g_build_filename(g_get_tmp_dir(), "kezxmlutil-lint-XXXXXX", NULL);
  int fd = g_mkstemp(path);
  ASSERT_GE(fd, 0);
  // A short write would make xmllint judge a truncated document, so the full length is required.
  // ASSERT leaves only this helper, and the calling test carries on with the failure recorded.
  ASSERT_EQ(write(fd, doc.data(), doc.size()), (ssize_t)doc.size());
  close(fd);
  // Error output is merged into standard output so that xmllint's message lands beside the test's
  // own. --noout stops it from echoing the document.
  std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
  // system() returns 0 only when the shell ran the command and it exited with 0, so a machine
  // without xmllint fails here as well.
  int status = system(cmd.c_str());
  EXPECT_EQ(status, 0) << "xmllint refused:\n" << doc;
  g_unlink(path);
  g_free(path);
}

// Every document we write, with texts holding the characters XML must escape.
TEST(WrittenDocuments, AreWellFormed)
{
  // Holds all five characters that have predefined XML entities: less-than, greater-than,
  // ampersand, double quote and apostrophe. The same text is used for ids, which land in
  // attributes, and for element content, because the two places need different escaping.
  const char *nasty = "a<b>&c\"d'e";
  KezPbContact *c = contact(nasty, nasty, {{nasty, nasty, nasty}});
  KezPbContactGroup *g = group_of({c});
  g_object_set(g, "id", nasty, NULL);
  KezRecentCalls *calls = kez_recent_calls_new(8);
  KezConferenceStoryboard *sb = kez_conference_storyboard_new(1);
  // A second contact is needed because group_of() has already taken over the first; this one stays
  // with the test and is released at the end.
  KezPbContact *caller = contact(nasty, nasty, {{nasty, nasty, nasty}});
  kez_recent_calls_add_recent_call(calls, caller, sb);
  KezPresenceContext *presence = kez_presence_context_new(nasty, 4, nasty);
  KezImIsComposingMessage *typing = kez_im_is_composing_message_new_active(10, nasty);
  // All documents are produced here while their source objects are still alive, and each string
  // belongs to the test from then on.
  std::vector<std::pair<const char *, gchar *>> docs = {
      {"contact list", kez_pb_contact_group_save_to_my_contacts_in_memory(g)},
      {"recent calls", kez_recent_calls_save_to_recent_calls_in_memory(calls)},
      {"presence", kez_presence_context_to_simple_presence_document(presence)},
      {"search request", kez_call_agent_phonebook_searcher_build_request(nasty, 0, 10)},
      {"is-composing", kez_im_message_get_message(KEZ_IM_MESSAGE(typing))},
  };
  for (auto &[name, doc] : docs) {
    // The check must come before the call below, because building a std::string from a NULL
    // pointer is undefined.
    ASSERT_NE(doc, nullptr) << name;
    SCOPED_TRACE(name);
    expect_well_formed(doc);
    g_free(doc);
  }
  g_object_unref(typing);
  g_object_unref(presence);
  g_object_unref(caller);
  g_object_unref(sb);
  g_object_unref(calls);
  g_object_unref(g);
}

TEST(ContactListXml, WritesTheDesignedDocument)
{
  KezPbContactGroup *g = group_of({contact("sip:ann", "Ann", {{NULL, "sip:ann", NULL}})});
  // Compares the whole text, so it pins down element order, the lack of any indentation and the
  // single newline at the end. The NULL type leaves out the attribute and the NULL protocol leaves
  // out its element.
  EXPECT_EQ(str(kez_pb_contact_group_save_to_my_contacts_in_memory(g)),
            std::string(kDecl) +
                "<ContactSet><Contacts><Contact id=\"sip:ann\"><DisplayName>Ann</DisplayName>"
                "<ContactMethodGroups><ContactMethodGroup><ContactMethod><Uri>sip:ann</Uri>"
                "</ContactMethod></ContactMethodGroup></ContactMethodGroups></Contact>"
                "</Contacts></ContactSet>\n");
  g_object_unref(g);

  // Type as an attribute; an empty protocol leaves its element out.
  g = group_of({contact("b", "Bob", {{"video", "sip:bob", ""}})});
  std::string doc = str(kez_pb_contact_group_save_to_my_contacts_in_memory(g));
  EXPECT_NE(doc.find("<ContactMethod type=\"video\"><Uri>sip:bob</Uri></ContactMethod>"),
            std::string::npos)
      << doc;
  // Searching for the bare word catches an opening, closing or self-closing tag alike; nothing in
  // the test data contains it.
  EXPECT_EQ(doc.find("Protocol"), std::string::npos);
  g_object_unref(g);
}

TEST(RecentCallsXml, WritesTheDesignedDocument)
{
  KezRecentCalls *calls = kez_recent_calls_new(8);
  // The arguments are direction, initiated, started, ended and ended reason. The document orders
  // them differently: the reason, last here, is written second, right after the direction.
  KezConferenceStoryboard *sb = kez_conference_storyboard_new_from_data(1, "100", "105", "165", 0);
  KezPbContact *c = contact("Ann", "Ann", {{NULL, "sip:ann", NULL}});
  kez_recent_calls_add_recent_call(calls, c, sb);
  EXPECT_EQ(str(kez_recent_calls_save_to_recent_calls_in_memory(calls)),
            std::string(kDecl) +
                "<RecentCalls><Call><Storyboard><Direction>1</Direction><EndedReason>0"
                "</EndedReason><Initiated>100</Initiated><Started>105</Started><Ended>165</Ended>"
                "</Storyboard><Contact id=\"Ann\"><DisplayName>Ann</DisplayName>"
                "<ContactMethodGroups><ContactMethodGroup><ContactMethod><Uri>sip:ann</Uri>"
                "</ContactMethod></ContactMethodGroup></ContactMethodGroups></Contact></Call>"
                "</RecentCalls>\n");
  g_object_unref(c);
  g_object_unref(sb);
  g_object_unref(calls);
}

TEST(ContactListXml, ReaderKeepsAndDrops)
{
  // Each row pairs a document with the describe() text expected after reading. An empty expected
  // text means the read succeeded and left no contacts.
  struct Case {
    const char *name;
    std::string xml;
    std::string kept;
  } cases[] = {
      {"contacts without ids are dropped", wrap_contacts(contact_xml(NULL, method_xml("sip:a"))),
       ""},
      {"a repeated id keeps the first",
       wrap_contacts(contact_xml("a", method_xml("sip:1")) + contact_xml("a", method_xml("sip:2"))),
       "a|N|,sip:1,"},
      {"a contact with no method is dropped", wrap_contacts(contact_xml("a", "")), ""},
      {"several methods survive",
       wrap_contacts(contact_xml("a", method_xml("sip:1") + method_xml("h323:2"))),
       "a|N|,sip:1,;,h323:2,"},
      {"leading spaces of a URI are skipped, tabs kept",
       wrap_contacts(contact_xml("a", method_xml("   sip:x")) +
                     contact_xml("b", method_xml("\tsip:y"))),
       "a|N|,sip:x, / b|N|,\tsip:y,"},
      {"any root name, names in any case",
       std::string(kDecl) +
           "<list><CONTACTS><contact ID=\"z\"><displayname>Z</displayname>"
           "<contactmethodgroups><contactmethodgroup><contactmethod type=\"v\">"
           "<uri>sip:z</uri><protocol>p</protocol></contactmethod>"
           "</contactmethodgroup></contactmethodgroups></contact></CONTACTS></list>",
       "z|Z|v,sip:z,p"},
      {"indented file reads like the writer's output",
       std::string(kDecl) + "<ContactSet>\n  <Contacts>\n    <Contact id=\"a\">\n      "
                            "<DisplayName>N</DisplayName>\n      <ContactMethodGroups>\n        "
                            "<ContactMethodGroup>\n          <ContactMethod>\n            "
                            "<Uri>sip:1</Uri>\n          </ContactMethod>\n        "
                            "</ContactMethodGroup>\n      </ContactMethodGroups>\n    "
                            "</Contact>\n  </Contacts>\n</ContactSet>\n",
       "a|N|,sip:1,"},
  };
  for (const Case &c : cases) {
    KezPbContactGroup *g = read_contacts(c.xml);
    // Dropping contacts must not turn into a refusal: even a document whose contacts all go away
    // has to give a group.
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(describe(g), c.kept) << c.name;
    g_object_unref(g);
  }
}

TEST(ContactListXml, MethodDetails)
{
  std::string xml =
      wrap_contacts("<Contact id=\"a\"><ContactMethodGroups><ContactMethodGroup type=\"work\">"
                    "<ContactMethod><Uri>sip:1</Uri><Preferred>True</Preferred></ContactMethod>"
                    "<ContactMethod><Uri>sip:2</Uri><Preferred>true</Preferred></ContactMethod>"
                    "</ContactMethodGroup></ContactMethodGroups></Contact>");
  KezPbContactGroup *g = read_contacts(xml);
  ASSERT_NE(g, nullptr);
  KezPbContact *c = kez_pb_contact_group_get_contact(g, 0);
  ASSERT_NE(c, nullptr);
  KezContactMethod *m1 = kez_pb_contact_get_contact_method(c, 0);
  KezContactMethod *m2 = kez_pb_contact_get_contact_method(c, 1);
  // Both start with the opposite of the expected value, so a property read that stores nothing
  // would fail the test.
  gboolean p1 = TRUE, p2 = FALSE;
  g_object_get(m1, "preferred", &p1, NULL);
  g_object_get(m2, "preferred", &p2, NULL);
  EXPECT_FALSE(p1) << "only lower-case true is preferred";
  EXPECT_TRUE(p2);
  // The reader copies the type of the surrounding group onto the method, under a property of its
  // own apart from the method's "type".
  EXPECT_EQ(prop(m1, "methodgroup-type"), "work");
  g_object_unref(m1);
  g_object_unref(m2);
  g_object_unref(c);
  g_object_unref(g);
}

TEST(ContactListXml, RoundTripKeepsEveryMethod)
{
  // The three methods cover the combinations that matter: type and protocol both set, protocol
  // empty, and type NULL with a space inside the URI. The name holds characters that must be
  // escaped on writing and restored on reading.
  KezPbContactGroup *g = group_of(
      {contact("id1", "A & <B> \"C\"",
               {{"video", "sip:a", "sip"}, {"audio", "h323:a", ""}, {NULL, "tel:+1 555", "pstn"}}),
       contact("id2", "Dora", {{NULL, "sip:dora", NULL}})});
  // The nested group has an id but no contacts. It must still be written and counted again on
  // reading.
  KezPbContactGroup *sub = kez_pb_contact_group_new();
  g_object_set(sub, "id", "team", NULL);
  kez_pb_contact_group_add_contact_group(g, sub);
  g_object_unref(sub);
  std::string doc = str(kez_pb_contact_group_save_to_my_contacts_in_memory(g));
  expect_well_formed(doc);
  KezPbContactGroup *back = read_contacts(doc);
  ASSERT_NE(back, nullptr);
  // NULL and empty values come back the same, as empty text, so a round trip does not keep that
  // difference.
  EXPECT_EQ(describe(back), "id1|A & <B> \"C\"|video,sip:a,sip;audio,h323:a,;,tel:+1 555,pstn / "
                            "id2|Dora|,sip:dora,");
  EXPECT_EQ(kez_pb_contact_group_get_contact_groups_size(back), 1);
  g_object_unref(back);
  g_object_unref(g);
}

TEST(ContactListXml, WriterNeverCutsAContactShort)
{
  // NULL id and display name count as empty; bytes that are no XML are replaced.
  KezPbContact *c = contact(NULL, NULL, {{"t", "sip:a", "p"}, {"t", "sip:b\x01\xff", NULL}});
  g_object_set(c, "id", NULL, "display-name", NULL, NULL);
  KezPbContactGroup *g = group_of({c});
  std::string doc = str(kez_pb_contact_group_save_to_my_contacts_in_memory(g));
  expect_well_formed(doc);
  EXPECT_NE(doc.find("<Uri>sip:a</Uri><Protocol>p</Protocol>"), std::string::npos) << doc;
  // The byte 0x01 is valid UTF-8 but not allowed in XML 1.0, and 0xff can never occur in UTF-8.
  // Each is replaced by one U+FFFD, whose UTF-8 form is ef bf bd, so two bad bytes give two
  // replacement characters.
  EXPECT_NE(doc.find("<Uri>sip:b\xef\xbf\xbd\xef\xbf\xbd</Uri>"), std::string::npos) << doc;
  g_object_unref(g);
}

TEST(ContactListXml, RefusesWhatDoesNotRead)
{
  std::string good = wrap_contacts(contact_xml("a", method_xml("sip:1")));
  EXPECT_EQ(kez_pb_contact_group_new_from_my_contacts_xml(NULL, 10), nullptr);
  EXPECT_EQ(kez_pb_contact_group_new_from_my_contacts_xml(good.c_str(), 0), nullptr);
  // Half of the text leaves elements open, so it is not well-formed. The reader must return NULL
  // and not the part it managed to parse.
  EXPECT_EQ(read_contacts(good.substr(0, good.size() / 2)), nullptr);
  EXPECT_EQ(read_contacts("\x89PNG\r\n\x1a\n binary"), nullptr);
  // A length that counts the terminating NUL (as the simulated agents pass) is fine.
  KezPbContactGroup *g =
      kez_pb_contact_group_new_from_my_contacts_xml(good.c_str(), (gint)good.size() + 1);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(kez_pb_contact_group_get_contacts_size(g), 1);
  g_object_unref(g);
  // No entity from a DTD is expanded, and no external one is fetched.
  std::string entities =
      std::string(kDecl) +
      "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY a \"AAAA\">]>"
      "<ContactSet><Contacts><Contact id=\"a\"><DisplayName>&e;&a;</DisplayName>"
      "<ContactMethodGroups><ContactMethodGroup>" +
      method_xml("sip:1") +
      "</ContactMethodGroup></ContactMethodGroups></Contact></Contacts>"
      "</ContactSet>";
  g = read_contacts(entities);
  ASSERT_NE(g, nullptr);
  // Both references leave nothing behind, so the display name is empty; an expanded internal
  // entity would show as AAAA. The document is still accepted and the rest of the contact is kept.
  EXPECT_EQ(describe(g), "a||,sip:1,");
  g_object_unref(g);
}

TEST(SearchAnswerXml, ReadsTheContactSet)
{
  // The two offsets differ on purpose, 20 on the root and 40 on the inner set, so the test can
  // tell which one the reader takes.
  std::string answer = std::string(kDecl) +
                       "<SearchResponse offset=\"20\"><ContactSet offset=\"40\"><Contacts>" +
                       contact_xml("a", method_xml("sip:1") + method_xml("sip:2")) +
                       contact_xml(NULL, method_xml("sip:3")) +
                       "<Contact><DisplayName>Empty</DisplayName></Contact>"
                       "</Contacts></ContactSet></SearchResponse>";
  KezPbContactGroup *g =
      kez_pb_contact_group_new_from_phonebook_result_xml(answer.c_str(), (gint)answer.size());
  ASSERT_NE(g, nullptr);
  gint offset = 0;
  g_object_get(g, "offset", &offset, NULL);
  // The root's offset wins; 40 here would mean the inner attribute had replaced it.
  EXPECT_EQ(offset, 20);
  // No clean-up: several methods, no id, no method are all kept.
  EXPECT_EQ(describe(g), "a|N|,sip:1,;,sip:2, / |N|,sip:3, / |Empty|");
  g_object_unref(g);

  // The first text has the wrong root element although it contains a ContactSet; the second has
  // the right root but no ContactSet. Both are well-formed, so it is the structure that is
  // refused.
  for (std::string bad :
       {std::string("<Other><ContactSet/></Other>"), std::string("<SearchResponse offset=\"1\"/>")})
    EXPECT_EQ(kez_pb_contact_group_new_from_phonebook_result_xml(bad.c_str(), (gint)bad.size()),
              nullptr)
        << bad;
}

// The extra text is placed in the middle of the storyboard, between the ended reason and the
// times, so a reader that checks the elements in sequence meets it before it has everything.
std::string storyboard_xml(const char *extra = "")
{
  return std::string("<Storyboard><Direction>2</Direction><EndedReason>15</EndedReason>") + extra +
         "<Initiated>10</Initiated><Started>0</Started><Ended>20</Ended></Storyboard>";
}

// The contact always has one method, so whether the call is kept depends on its storyboard.
std::string call_xml(const char *id, const std::string &storyboard)
{
  return "<Call>" + storyboard + contact_xml(id, method_xml("sip:x")) + "</Call>";
}

TEST(RecentCallsXml, ReaderOrderCapacityAndDrops)
{
  // Five calls go in and three come out. "bad" is dropped for the unknown element in its
  // storyboard and "nosb" for having no storyboard at all; the calls around them must not suffer.
  std::string doc = std::string(kDecl) + "<RecentCalls>" + call_xml("c1", storyboard_xml()) +
                    call_xml("bad", storyboard_xml("<Other>1</Other>")) +
                    call_xml("c2", storyboard_xml()) + call_xml("c3", storyboard_xml()) + "<Call>" +
                    contact_xml("nosb", method_xml("sip:y")) + "</Call>" + "</RecentCalls>";
  KezRecentCalls *calls =
      kez_recent_calls_new_from_recent_calls_xml(doc.c_str(), (gint)doc.size(), 128);
  ASSERT_NE(calls, nullptr);
  ASSERT_EQ(kez_recent_calls_get_call_count(calls), 3);
  // The index follows document order, with no gap where "bad" stood.
  const char *ids[] = {"c1", "c2", "c3"};
  for (int i = 0; i < 3; i++) {
    KezPbContact *c = kez_recent_calls_get_call_contact(calls, i);
    EXPECT_EQ(prop(c, "id"), ids[i]);
    g_object_unref(c);
  }
  KezConferenceStoryboard *sb = kez_recent_calls_get_call_storyboard(calls, 0);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(sb), 15);
  EXPECT_EQ(kez_conference_storyboard_get_call_ended_time64(sb), 20);
  g_object_unref(sb);
  g_object_unref(calls);

  // A full list keeps the first (newest) calls of the document.
  calls = kez_recent_calls_new_from_recent_calls_xml(doc.c_str(), (gint)doc.size(), 2);
  ASSERT_EQ(kez_recent_calls_get_call_count(calls), 2);
  KezPbContact *last = kez_recent_calls_get_call_contact(calls, 1);
  // "bad" lies between c1 and c2 in the document, yet c2 fills the second place: a dropped call
  // uses up no capacity.
  EXPECT_EQ(prop(last, "id"), "c2");
  g_object_unref(last);
  g_object_unref(calls);

  std::string wrong = std::string(kDecl) + "<ContactSet/>";
  EXPECT_EQ(kez_recent_calls_new_from_recent_calls_xml(wrong.c_str(), (gint)wrong.size(), 8),
            nullptr);
}

TEST(RecentCallsXml, AnAnonymousCallerSurvivesSaveAndLoad)
{
  KezRecentCalls *calls = kez_recent_calls_new(8);
  KezConferenceStoryboard *sb = kez_conference_storyboard_new_from_data(2, "5", "0", "9", 2);
  // This contact is given no id, name or method. The contact-list reader drops contacts like that,
  // but in a call list the call itself counts, so the entry has to stay.
  KezPbContact *nobody = kez_pb_contact_new();
  kez_recent_calls_add_recent_call(calls, nobody, sb);
  std::string doc = str(kez_recent_calls_save_to_recent_calls_in_memory(calls));
  KezRecentCalls *back =
      kez_recent_calls_new_from_recent_calls_xml(doc.c_str(), (gint)doc.size(), 8);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(kez_recent_calls_get_call_count(back), 1) << doc;
  g_object_unref(back);
  g_object_unref(nobody);
  g_object_unref(sb);
  g_object_unref(calls);
}

TEST(RecentCallsXml, TimesPast2038ComeBack)
{
  KezRecentCalls *calls = kez_recent_calls_new(8);
  KezConferenceStoryboard *sb =
      kez_conference_storyboard_new_from_data(2, "4102444800", "4102444801", "4102444900", 12);
  KezPbContact *c = contact("Zed & co", "Zed <z>", {{NULL, "sip:zed", NULL}});
  kez_recent_calls_add_recent_call(calls, c, sb);
  std::string doc = str(kez_recent_calls_save_to_recent_calls_in_memory(calls));
  expect_well_formed(doc);
  // Looks at the written text first, so that a failure tells whether the writer or the reader lost
  // the high bits.
  EXPECT_NE(doc.find("<Initiated>4102444800</Initiated>"), std::string::npos) << doc;
  KezRecentCalls *back =
      kez_recent_calls_new_from_recent_calls_xml(doc.c_str(), (gint)doc.size(), 8);
  ASSERT_NE(back, nullptr);
  KezConferenceStoryboard *read = kez_recent_calls_get_call_storyboard(back, 0);
  EXPECT_EQ(kez_conference_storyboard_get_call_initiated_time64(read), 4102444800);
  EXPECT_EQ(kez_conference_storyboard_get_call_ended_time64(read), 4102444900);
  EXPECT_EQ(kez_conference_storyboard_get_ended_reason(read), 12);
  KezPbContact *rc = kez_recent_calls_get_call_contact(back, 0);
  EXPECT_EQ(prop(rc, "display-name"), "Zed <z>");
  g_object_unref(rc);
  g_object_unref(read);
  g_object_unref(back);
  g_object_unref(c);
  g_object_unref(sb);
  g_object_unref(calls);
}

TEST(XmlFiles, SaversReplaceTheFileWithMode0600)
{
  // The folder is new and empty, which is what makes the entry count further down meaningful.
  gchar *dir = g_dir_make_tmp("kezxmlutil-XXXXXX", NULL);
  gchar *path = g_build_filename(dir, "mycontacts.xml", NULL);
  KezPbContactGroup *g = group_of({contact("a", "A", {{NULL, "sip:a", NULL}})});
  ASSERT_TRUE(kez_pb_contact_group_save_to_my_contacts_file(g, path));
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  // The mask strips the file type bits that st_mode also carries and leaves the nine permission
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  KezPbContactGroup *back = kez_pb_contact_group_new_from_my_contacts_file(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(describe(back), "a|A|,sip:a,");
  g_object_unref(back);
  // No temporary file is left beside it.
  GDir *d = g_dir_open(dir, 0, NULL);
  int entries = 0;
  // g_dir_read_name skips "." and "..", so the saved file alone gives a count of 1.
  while (g_dir_read_name(d))
    entries++;
  g_dir_close(d);
  EXPECT_EQ(entries, 1);
  // Neither parent folder exists. The saver must report failure and not create them, and the
  // loader must return NULL.
  gchar *missing = g_build_filename(dir, "no", "such", "folder.xml", NULL);
  EXPECT_FALSE(kez_pb_contact_group_save_to_my_contacts_file(g, missing));
  EXPECT_EQ(kez_pb_contact_group_new_from_my_contacts_file(missing), nullptr);
  g_free(missing);
  g_object_unref(g);
  // The file has to go first, because g_rmdir removes only empty folders.
  g_unlink(path);
  g_rmdir(dir);
  g_free(path);
  g_free(dir);
}

} // namespace
