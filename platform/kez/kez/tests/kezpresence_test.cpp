// The presence document (written byte for byte, parsed from our own and other programs'
// documents) and the presence back end over the call agent.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kezcallagentpresencebackend.h"
#include "kezdirectory_fakes.h"
#include "kezpresenceutil.h"

using kez::test::Recorder;

namespace
{

std::string pidf(const char *basic, const char *note, const char *activities)
{
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                     "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n"
                     "    xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\"\r\n"
                     "    xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"\r\n"
                     "    entity=\"sip:alice\">\r\n"
                     "  <tuple id=\"zuna\">\r\n"
                     "    <status><basic>") +
         basic +
         "</basic></status>\r\n"
         "    <rpid:relationship><rpid:self/></rpid:relationship>\r\n"
         "    <rpid:service-class><rpid:electronic/></rpid:service-class>\r\n"
         "    <contact priority=\"0.8\">sip:alice</contact>\r\n"
         "  </tuple>\r\n"
         "  <dm:person id=\"p1\">\r\n"
         "    <rpid:note>" +
         note +
         "</rpid:note>\r\n"
         "    " +
         activities +
         "\r\n"
         "  </dm:person>\r\n"
         "</presence>";
}

std::string generate(gint status, const char *note, const char *presentity = "alice")
{
  KezPresenceContext *c = kez_presence_context_new(presentity, status, note);
  gchar *doc = kez_presence_context_to_simple_presence_document(c);
  g_object_unref(c);
  std::string out = doc ? doc : "(null)";
  g_free(doc);
  return out;
}

TEST(PresenceDocument, WritesEachStatusByteForByte)
{
  struct Case {
    gint status;
    const char *note;
    std::string expected;
  } cases[] = {
      {0, "Gone", pidf("closed", "Gone", "<rpid:activities><rpid:unknown/></rpid:activities>")},
      {1, "", pidf("open", "", "")},
      {2, "Lunch", pidf("open", "Lunch", "<rpid:activities><rpid:away/></rpid:activities>")},
      {3, "Busy", pidf("open", "Busy", "<rpid:activities><rpid:busy/></rpid:activities>")},
      {4, "In a call",
       pidf("open", "In a call",
            "<rpid:activities><rpid:on-the-phone/><rpid:busy/></rpid:activities>")},
      {1, "a & b <c> \"d\"", pidf("open", "a &amp; b &lt;c&gt; &quot;d&quot;", "")},
  };
  for (const Case &c : cases)
    EXPECT_EQ(generate(c.status, c.note), c.expected) << "status " << c.status;
  gsize length = 0;
  gchar *doc = kez_generate_simple_presence_document("alice", TRUE, 1, NULL, &length);
  EXPECT_EQ(length, strlen(doc));
  g_free(doc);
}

TEST(PresenceDocument, SchemeIsAddedOnlyWhenMissing)
{
  std::string doc = generate(1, "", "sips:bob@example.com");
  EXPECT_NE(doc.find("entity=\"sips:bob@example.com\""), std::string::npos) << doc;
  doc = generate(1, "", "bob@example.com:5060");
  EXPECT_NE(doc.find("entity=\"sip:bob@example.com:5060\""), std::string::npos) << doc;
}

TEST(PresenceDocument, RefusesWhatCannotBeWritten)
{
  // A parsed context can be open without a person (UNKNOWN).
  const char *unknown = "<presence entity=\"sip:x\"><tuple><status><basic>open</basic></status>"
                        "</tuple></presence>";
  KezPresenceContext *c =
      kez_presence_context_new_from_simple_presence_document(unknown, (gint)strlen(unknown));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(kez_presence_context_to_simple_presence_document(c), nullptr);
  g_object_unref(c);
  EXPECT_EQ(generate(KEZ_PRESENCE_CONTEXT_PRESENCE_FAILED, ""), "(null)");
  EXPECT_EQ(kez_generate_simple_presence_document("x", FALSE, 2, "", NULL), nullptr);
  EXPECT_EQ(kez_generate_simple_presence_document(NULL, TRUE, 1, "", NULL), nullptr);
}

struct Parsed {
  bool ok;
  std::string presentity;
  gboolean open;
  gint status;
  std::string note;
};

Parsed parse(const std::string &doc, gint length = -1)
{
  Parsed p{};
  gchar *presentity = NULL, *note = NULL;
  p.ok = kez_parse_simple_presence_document(doc.c_str(), length < 0 ? (gint)doc.size() : length,
                                            &presentity, &p.open, &p.status, &note);
  p.presentity = presentity ? presentity : "(null)";
  p.note = note ? note : "(null)";
  g_free(presentity);
  g_free(note);
  return p;
}

std::string doc_with(const char *tuples, const char *person)
{
  return std::string("<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob\">") +
         tuples + person + "</presence>";
}

const char *kOpen = "<tuple id=\"t\"><status><basic>open</basic></status></tuple>";
const char *kClosed = "<tuple id=\"t\"><status><basic>closed</basic></status></tuple>";

TEST(PresenceDocument, ParserCases)
{
  struct Case {
    const char *name;
    std::string doc;
    gint status;
    gboolean open;
    const char *note;
  } cases[] = {
      {"open without person", doc_with(kOpen, ""), -1, TRUE, "(null)"},
      {"closed beats the person",
       doc_with(kClosed, "<person><activities><away/></activities></person>"), 0, FALSE, "(null)"},
      {"away beats busy",
       doc_with(kOpen, "<person><activities><busy/><away/></activities></person>"), 2, TRUE,
       "(null)"},
      {"on-the-phone beats busy",
       doc_with(kOpen, "<person><activities><busy/><on-the-phone/></activities></person>"), 4, TRUE,
       "(null)"},
      {"person without activities is online", doc_with(kOpen, "<person/>"), 1, TRUE, "(null)"},
      {"note from the second, open tuple",
       doc_with("<tuple><status><basic>closed</basic></status><note>first</note></tuple>"
                "<tuple><status><basic>open</basic></status><note>second</note></tuple>",
                "<person/>"),
       1, TRUE, "second"},
      {"person note first", doc_with(kOpen, "<person><note>mine</note></person><note>root</note>"),
       1, TRUE, "mine"},
      {"root note last", doc_with(kOpen, "<note>root</note>"), -1, TRUE, "root"},
      {"names in any case and namespace",
       "<p:PRESENCE xmlns:p=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob\"><p:Tuple><p:Status>"
       "<p:Basic>open</p:Basic></p:Status></p:Tuple><x:Person xmlns:x=\"y\"><x:Activities>"
       "<x:Busy/></x:Activities></x:Person></p:PRESENCE>",
       3, TRUE, "(null)"},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.doc);
    EXPECT_TRUE(p.ok) << c.name;
    EXPECT_EQ(p.presentity, "sip:bob") << c.name;
    EXPECT_EQ(p.status, c.status) << c.name;
    EXPECT_EQ(p.open, c.open) << c.name;
    EXPECT_EQ(p.note, c.note) << c.name;
  }
}

TEST(PresenceDocument, RefusedInputNeverAborts)
{
  EXPECT_FALSE(kez_parse_simple_presence_document(NULL, 0, NULL, NULL, NULL, NULL));
  EXPECT_FALSE(kez_parse_simple_presence_document("", 0, NULL, NULL, NULL, NULL));
  EXPECT_EQ(kez_presence_context_new_from_simple_presence_document(NULL, 0), nullptr);
  EXPECT_EQ(kez_presence_context_new_from_simple_presence_document("", 0), nullptr);
  for (std::string bad : {std::string("<other entity=\"sip:x\"/>"), std::string("<presence/>"),
                          std::string("<presence entity=\"sip:x\">"), std::string("\x01\x02", 2)})
    EXPECT_FALSE(parse(bad).ok) << bad;
  // Our own documents come back, a counted terminator included.
  for (gint status = 0; status <= 4; status++) {
    std::string doc = generate(status, "n");
    Parsed p = parse(doc, (gint)doc.size() + 1);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.status, status);
    EXPECT_EQ(p.note, "n");
  }
}

// Documents captured from other programs (tests/data/pidf, see its README).
TEST(PresenceDocument, CapturedDocumentsParseToTheirFields)
{
  const char *source = g_getenv("KEZ_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::string dir = std::string(source) + "/tests/data/pidf/";
  std::ifstream index(dir + "expected.tsv");
  ASSERT_TRUE(index.good()) << "missing " << dir << "expected.tsv";
  std::string line;
  int files = 0;
  while (std::getline(index, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    // file, parses (0|1), entity, status, open, note
    std::vector<std::string> f;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
      f.push_back(field);
    while (f.size() < 6)
      f.push_back("");
    std::ifstream body(dir + f[0], std::ios::binary);
    ASSERT_TRUE(body.good()) << "missing " << dir << f[0];
    std::stringstream bytes;
    bytes << body.rdbuf();
    std::string doc = bytes.str();
    KezPresenceContext *c =
        kez_presence_context_new_from_simple_presence_document(doc.data(), (gint)doc.size());
    files++;
    if (f[1] == "0") {
      EXPECT_EQ(c, nullptr) << f[0];
      if (c)
        g_object_unref(c);
      continue;
    }
    ASSERT_NE(c, nullptr) << f[0];
    gchar *presentity = NULL, *note = NULL;
    gint status = 0;
    g_object_get(c, "presentity", &presentity, "status", &status, "note", &note, NULL);
    EXPECT_EQ(std::string(presentity ? presentity : ""), f[2]) << f[0];
    EXPECT_EQ(std::to_string(status), f[3]) << f[0];
    EXPECT_EQ(kez_presence_context_is_open(c) ? "1" : "0", f[4]) << f[0];
    EXPECT_EQ(std::string(note ? note : ""), f[5]) << f[0];
    g_free(presentity);
    g_free(note);
    g_object_unref(c);
  }
  EXPECT_GT(files, 0);
}

TEST(CallAgentPresenceBackend, ResultsAndSignals)
{
  KezCallAgent *agent = kez::test::fake_call_agent_new();
  auto *backend = KEZ_PRESENCE_BACKEND(kez_call_agent_presence_backend_new(agent));
  Recorder r;
  GObject *listener = kez::test::recording_presence_listener(&r);
  kez_presence_backend_assign_published_listener(backend,
                                                 KEZ_PRESENCE_PUBLISHED_LISTENER(listener));
  kez_presence_backend_assign_subsription_listener(backend,
                                                   KEZ_PRESENCE_SUBSCRIPTION_LISTENER(listener));
  auto &st = kez::test::fake_state(agent);
  st.result = 7;
  EXPECT_EQ(kez_presence_backend_subscribe_to_presence_updates(backend, "sip:a"), 7);
  st.result = -1;
  KezPresenceContext *own = kez_presence_context_new("me", 1, "");
  EXPECT_EQ(kez_presence_backend_publish_presence(backend, own), -2);
  EXPECT_EQ(kez_presence_backend_query_presence(backend, "sip:a"), -2);
  EXPECT_EQ(kez_presence_backend_end_presence_subscription(backend, "sip:a"), -2);
  EXPECT_EQ(st.calls,
            (std::vector<std::string>{"subscribe sip:a", "publish", "query sip:a", "end sip:a"}));
  g_signal_emit_by_name(agent, "publish-presence-result", 3, TRUE, "confirmed");
  g_signal_emit_by_name(agent, "publish-presence-result", 4, FALSE, "Forbidden");
  g_signal_emit_by_name(agent, "subscribe-presence-result", 5, "sip:a", FALSE, "Not Found");
  g_signal_emit_by_name(agent, "notify-presence", 6, "sip:a", own);
  g_signal_emit_by_name(agent, "notify-query-presence", 8, "sip:a", own);
  EXPECT_EQ(r.joined(), "published 3; publish failed 4 Forbidden; subscribe failed 5 sip:a Not "
                        "Found; updated 6 sip:a me/1/; queried 8 sip:a me/1/");
  // A finalised listener is skipped.
  g_object_unref(listener);
  g_signal_emit_by_name(agent, "notify-presence", 9, "sip:a", own);
  g_signal_emit_by_name(agent, "publish-presence-result", 10, TRUE, "confirmed");
  EXPECT_EQ(r.events.size(), 5u);
  g_object_unref(own);
  g_object_unref(backend);
  // The back end is gone: the agent's signals reach nobody.
  g_signal_emit_by_name(agent, "publish-presence-result", 11, TRUE, "confirmed");
  g_object_unref(agent);
}

} // namespace
