// The simulated sign-in: prepare, provisioning, the registration check and the registry.
#include <gtest/gtest.h>

#include <string>

#include "kezbootstrapconfig.h"
#include "kezconfig.h"
#include "kezprovdata.h"
#include "kezsim_recorder.h"
#include "kezstubcallagent.h"
#include "kezstubtestvalues.h"

namespace
{

// Builds a config whose sign-on URI sits three levels down: prov-data, services, sip. With a NULL
// uri, prov-data is not set at all, which the registry test uses for an agent without an address.
// Local capabilities are attached in both cases, since the registration check reports the media
// policy through them. The local references to the parts are dropped here; the caller owns the
// config.
KezConfig *make_config(const char *uri)
{
  KezConfig *config = kez_config_new();
  if (uri) {
    KezSip *sip = kez_sip_new();
    g_object_set(sip, "sign-on-uri", uri, NULL);
    KezServices *services = kez_services_new();
    g_object_set(services, "sip", sip, NULL);
    KezProvData *prov = kez_prov_data_new();
    g_object_set(prov, "services", services, NULL);
    g_object_set(config, "prov-data", prov, NULL);
    g_object_unref(prov);
    g_object_unref(services);
    g_object_unref(sip);
  }
  KezMediaEndpoint *caps = kez_media_endpoint_new();
  g_object_set(config, "local-capabilities", caps, NULL);
  g_object_unref(caps);
  return config;
}

TEST(StubSignIn, Prepare)
{
  KezStubCallAgent *a = kez_stub_call_agent_new();
  // A missing, empty or "unavailable" server gives 10, whatever the case of its letters; "host"
  // gives 0. One agent serves all rows, so an earlier refusal must not affect the later success.
  struct {
    const char *server;
    int want;
  } table[] = {{"", 10}, {"unavailable", 10}, {"UnAvailable", 10}, {"host", 0}, {NULL, 10}};
  for (auto row : table)
    EXPECT_EQ(row.want, kez_call_agent_prepare(KEZ_CALL_AGENT(a), row.server, NULL, 0))
        << (row.server ? row.server : "NULL");
  g_object_unref(a);
}

// One provisioning request and its outcome. The field take is what the notify-config handler
// answers. The expectation has three forms: empty for silence, "notify" for the document reaching
// the handler, and otherwise the single line the recorder must hold.
struct ProvCase {
  const char *server;
  int kind;
  const char *xml;
  bool take;
  int ret;
  const char *want; // "" for no signal
};

TEST(StubSignIn, Provisioning)
{
  // The return value and the outcome are separate: "unavailable" and a refused document both
  // return 0 and report the failure by signal, while an empty server with kind 0 returns 9 and
  // signals nothing. When the handler answers false, the result is the wrong username line;
  // "hang-forever" returns 0 and stays silent.
  ProvCase table[] = {
      {"", 0, "<x/>", true, 9, ""},
      {"", 1, "<x/>", true, 0, "notify"},
      {"", 2, "<x/>", false, 0, "A subscribe-provisioning-result -1 0 4 wrong username / password"},
      {"hang-forever", 0, "<x/>", true, 0, ""},
      {"unavailable", 0, "<x/>", true, 0, "A subscribe-provisioning-result -1 0 9 unavailable"},
      {"prov", 0, "", false, 0, "A subscribe-provisioning-result -1 0 4 wrong username / password"},
      {"prov", 0, "<doc/>", true, 0, "notify"},
  };
  for (const ProvCase &c : table) {
    kezsim::Recorder rec;
    KezStubCallAgent *a = kez_stub_call_agent_new();
    g_object_set(a, "xml", c.xml, NULL);
    rec.watch(a, "A");
    struct Taken {
      bool take;
      std::string doc;
    } taken{c.take, ""};
    // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
    // requires. The document is copied into the test's own string, and the return value tells the
    // agent whether it was accepted.
    g_signal_connect(a, "notify-config",
                     G_CALLBACK(+[](KezCallAgent *, gchar *doc, gint, Taken *t) -> gboolean {
                       t->doc = doc;
                       return t->take;
                     }),
                     &taken);
    EXPECT_EQ(c.ret,
              kez_call_agent_subscribe_provisioning(KEZ_CALL_AGENT(a), "u", "d", c.server, c.kind));
    // Waiting comes before any check, since the outcome may still be on its way when the subscribe
    // call returns. Without it, the rows that expect silence could pass simply by looking too
    // early.
    kez_stub_call_agent_wait_idle(a);
    std::string want = c.want;
    if (want == "notify") {
      EXPECT_EQ(c.xml, taken.doc) << c.server << c.kind;
      // An accepted document leaves the recorder empty, so the handler's copy is the evidence that
      // notify-config came.
      EXPECT_TRUE(rec.lines().empty());
    } else if (want.empty()) {
      EXPECT_TRUE(rec.lines().empty()) << c.server;
      EXPECT_EQ("", taken.doc);
    } else {
      EXPECT_EQ(std::vector<std::string>{want}, rec.lines()) << c.server << c.kind;
    }
    g_object_unref(a);
  }
}

// One bootstrap setup with its expected result. A NULL media means the policy is not looked at, as
// in the rows that fail.
struct RegCase {
  const char *internal, *external, *domain, *user, *password, *policy;
  bool ok;
  const char *transport; // after the check
  const char *media;     // local capabilities' policy on success
};

TEST(StubSignIn, RegistrationCheck)
{
  const char *P = KEZ_STUB_TEST_PROXY_DOMAIN;
  // The table stores c_str() pointers into these strings, so they have to live as long as the
  // table does.
  std::string udp_host = std::string("udp.") + P, tls_host = std::string("tls1.") + P,
              plain_host = std::string("sip.") + P;
  // A "udp." host gives udp and a "tls1." host tls when the policy leaves the choice open, but
  // ForceTcpNoSrtp against the "udp." host fails. The policy also fixes media encryption: the
  // NoSrtp policies give "off", ForceTlsForceSrtp gives "on", and the others here give "auto". A
  // failed check still leaves "tcp" as the transport; only the last row, with both servers empty,
  // stays at "auto".
  RegCase table[] = {
      {KEZ_STUB_TEST_SERVER, "", "", KEZ_STUB_TEST_USER, KEZ_STUB_TEST_PASSWORD, NULL, true, "tcp",
       "auto"},
      {"SIM-SERVER.zuna.TEST", "", "", "SimUser", "SIMPASS", NULL, true, "tcp", "auto"},
      {KEZ_STUB_TEST_SERVER, "", "", KEZ_STUB_TEST_USER, "bad", NULL, false, "tcp", NULL},
      {KEZ_STUB_TEST_SERVER, "", "", NULL, NULL, NULL, false, "tcp", NULL},
      {P, "", "", "anyone", NULL, "ForceTcpNoSrtp", true, "tcp", "off"},
      {P, "", "", "anyone", NULL, "ForceTlsSrtp", true, "tls", "auto"},
      {P, "", "", "anyone", NULL, "ForceTlsForceSrtp", true, "tls", "on"},
      {P, "", "", KEZ_STUB_TEST_REJECTED_USER, NULL, NULL, false, "tcp", NULL},
      {P, "", "", NULL, NULL, NULL, false, "tcp", NULL},
      {udp_host.c_str(), "", "", "anyone", NULL, "ForceTcpNoSrtp", false, "tcp", NULL},
      {udp_host.c_str(), "", "", "anyone", NULL, NULL, true, "udp", "auto"},
      {udp_host.c_str(), "", "", "anyone", NULL, "ForceUdpNoSrtp", true, "udp", "off"},
      {tls_host.c_str(), "", "", "anyone", NULL, "Auto", true, "tls", "auto"},
      {plain_host.c_str(), "", "", "anyone", NULL, NULL, true, "tcp", "auto"},
      {"unavailable", "UNAVAILABLE", P, "anyone", NULL, NULL, true, "tcp", "auto"},
      {"unavailable", "elsewhere.example", P, "anyone", NULL, NULL, false, "tcp", NULL},
      {"elsewhere.example", "", "", "anyone", NULL, NULL, false, "tcp", NULL},
      {"", "x", "", NULL, NULL, NULL, true, "tcp", "auto"},
      {"", "", "", "anyone", NULL, NULL, false, "auto", NULL},
  };
  for (const RegCase &c : table) {
    SCOPED_TRACE(std::string(c.internal) + "/" + (c.user ? c.user : "-") + "/" +
                 (c.policy ? c.policy : "-"));
    KezStubCallAgent *a = kez_stub_call_agent_new();
    int ready = 0;
    // Counting the signal, not just noting it, catches a second "ready". The count is read right
    // after the config call with no wait, so the signal has to be emitted before that call
    // returns.
    g_signal_connect(a, "ready", G_CALLBACK(+[](KezCallAgent *, int *n) { ++*n; }), &ready);
    KezConfig *config = make_config("reg@" KEZ_STUB_TEST_PROXY_DOMAIN);
    KezBootstrapConfig *boot = kez_bootstrap_config_new();
    g_object_set(boot, "internal-server", c.internal, "external-server", c.external, "domain",
                 c.domain, "user", c.user, "password", c.password, NULL);
    // A row without a policy sets the property to NULL explicitly, so the result does not depend
    // on the value a new bootstrap config starts with.
    if (c.policy)
      g_object_set(boot, "encryption-policy", c.policy, NULL);
    else
      g_object_set(boot, "encryption-policy", NULL, NULL);
    EXPECT_EQ(c.ok, (bool)kez_call_agent_config(KEZ_CALL_AGENT(a), config, boot));
    EXPECT_EQ(c.ok ? 1 : 0, ready);
    gchar *t = kez_call_agent_get_current_transport(KEZ_CALL_AGENT(a));
    EXPECT_STREQ(c.transport, t);
    g_free(t);
    if (c.media) {
      // The chosen media policy is read back from the capabilities object inside the config, which
      // the agent is expected to have updated. Reading an object property yields a reference,
      // released below.
      KezMediaEndpoint *caps = NULL;
      g_object_get(config, "local-capabilities", &caps, NULL);
      gchar *m = NULL;
      g_object_get(caps, "media-encryption-policy", &m, NULL);
      EXPECT_STREQ(c.media, m);
      g_free(m);
      g_object_unref(caps);
    }
    g_object_unref(boot);
    g_object_unref(config);
    g_object_unref(a);
  }
}

// Two agents sign in under one address and lookups must find the later one. A successful lookup
// hands out a reference, which the test gives back each time.
TEST(StubSignIn, RegistryLaterWinsAndCaseMatters)
{
  const char *uri = "same@" KEZ_STUB_TEST_PROXY_DOMAIN;
  KezConfig *config = make_config(uri);
  KezStubCallAgent *first = kez_stub_call_agent_new();
  KezStubCallAgent *second = kez_stub_call_agent_new();
  ASSERT_TRUE(kez_call_agent_config(KEZ_CALL_AGENT(first), config, NULL));
  ASSERT_TRUE(kez_call_agent_config(KEZ_CALL_AGENT(second), config, NULL));
  KezContact *c = kez_contact_new(uri);
  KezStubCallAgent *found = kez_stub_call_agent_lookup_agent(c);
  EXPECT_EQ(second, found);
  g_object_unref(found);
  // Releasing the displaced agent must not take the entry away, since that entry now belongs to
  // the second one.
  g_object_unref(first);
  found = kez_stub_call_agent_lookup_agent(c);
  EXPECT_EQ(second, found);
  g_object_unref(found);
  KezContact *upper = kez_contact_new("SAME@" KEZ_STUB_TEST_PROXY_DOMAIN);
  EXPECT_EQ(nullptr, kez_stub_call_agent_lookup_agent(upper));
  // With the last reference gone the address is free again, so the registry itself must not keep
  // an agent alive.
  g_object_unref(second);
  EXPECT_EQ(nullptr, kez_stub_call_agent_lookup_agent(c));
  // Without prov-data the agent is not registered, yet signs in.
  KezConfig *bare = make_config(NULL);
  KezStubCallAgent *anon = kez_stub_call_agent_new();
  EXPECT_TRUE(kez_call_agent_config(KEZ_CALL_AGENT(anon), bare, NULL));
  // Both servers empty: no registration at all.
  KezBootstrapConfig *boot = kez_bootstrap_config_new();
  g_object_set(boot, "internal-server", "", "external-server", "", NULL);
  KezStubCallAgent *none = kez_stub_call_agent_new();
  // This config carries the same URI that registered earlier, so the NULL lookup after it shows
  // that a refused sign-in leaves no entry.
  EXPECT_FALSE(kez_call_agent_config(KEZ_CALL_AGENT(none), config, boot));
  EXPECT_EQ(nullptr, kez_stub_call_agent_lookup_agent(c));
  for (GObject *o : {G_OBJECT(none), G_OBJECT(boot), G_OBJECT(anon), G_OBJECT(bare),
                     G_OBJECT(upper), G_OBJECT(c), G_OBJECT(config)})
    g_object_unref(o);
}

TEST(StubSignIn, FirstSearchAnsweredBeforeItsIdReturnsAndCannedOperations)
{
  KezStubCallAgent *a = kez_stub_call_agent_new();
  struct Seen {
    // Starting at -1 makes the expected id 0 proof that the handler ran, because a default of 0
    // would match without any signal.
    int id = -1;
    std::string doc;
    int length = 0;
  } seen;
  g_signal_connect(a, "phonebook-search-results",
                   G_CALLBACK(+[](KezCallAgent *, gint id, gchar *doc, gint len, Seen *s) {
                     s->id = id;
                     s->doc = doc;
                     s->length = len;
                   }),
                   &seen);
  // The result for search 0 is delivered inside the call, before the caller knows the id. Code
  // that stores the returned id first and matches results later would miss it. Ids count up from
  // 0, so the next search returns 1.
  EXPECT_EQ(0, kez_call_agent_phonebook_search(KEZ_CALL_AGENT(a), "x", 1));
  EXPECT_EQ(0, seen.id);
  // The reported length includes the terminating zero, hence one more than the string's size.
  EXPECT_EQ((int)seen.doc.size() + 1, seen.length);
  EXPECT_NE(std::string::npos, seen.doc.find("<Uri>sip:" KEZ_STUB_TEST_PERSON_ADDRESS "</Uri>"));
  EXPECT_EQ(1, kez_call_agent_phonebook_search(KEZ_CALL_AGENT(a), "x", 1));
  EXPECT_EQ(-1, kez_call_agent_im_message_send(KEZ_CALL_AGENT(a), NULL, NULL));
  EXPECT_EQ(nullptr, kez_call_agent_get_presence_status(KEZ_CALL_AGENT(a)));
  KezNetworkLocation *loc = kez_call_agent_get_network_location(KEZ_CALL_AGENT(a));
  gchar *mac = NULL;
  g_object_get(loc, "gateway-mac", &mac, NULL);
  EXPECT_STREQ("0123456789AB", mac);
  g_free(mac);
  g_object_unref(loc);
  g_object_unref(a);
}

// Each round uses its own address, many0 to many99, and releases its agent before the next begins.
// Stopping twice in a row must be harmless, and so must the release that follows.
TEST(StubSignIn, HundredAgentsStartedAndClosed)
{
  for (int i = 0; i < 100; i++) {
    gchar *uri = g_strdup_printf("many%d@" KEZ_STUB_TEST_PROXY_DOMAIN, i);
    KezConfig *config = make_config(uri);
    KezStubCallAgent *a = kez_stub_call_agent_new();
    ASSERT_TRUE(kez_call_agent_config(KEZ_CALL_AGENT(a), config, NULL));
    kez_call_agent_stop(KEZ_CALL_AGENT(a));
    kez_call_agent_stop(KEZ_CALL_AGENT(a));
    g_object_unref(a);
    g_object_unref(config);
    g_free(uri);
  }
}

} // namespace
