// Configuration, provisioning and conference configuration records; bitrate history values.
#include <gtest/gtest.h>

#include <string>

#include "kezbitratesearchresult.h"
#include "kezbootstrapconfig.h"
#include "kezconfig.h"
#include "kezcontactlist.h"
#include "kezcryptoparams.h"
#include "kezserialize.h"
#include "kezfloorcontrolinfo.h"

namespace
{

// Checks the call model's value records through their GObject properties and serialized text:
// initial values, copies, equality, reading back, merging configurations and deriving a config
// from a provisioning document. The helpers turn owned C strings into std::string, so a comparison
// leaves nothing to free. Tests build records, write them with this function, parse the text with
// read and compare the results. The last test walks a table of value types generically, filling
// properties by their declared type.
template <typename T> std::string serialized(T *object, GString *(*write)(T *, GString *))
{
  GString *s = write(object, g_string_new(NULL));
  std::string out = s->str;
  g_string_free(s, TRUE);
  return out;
}

std::string take(gchar *s)
{
  // Takes ownership of s. NULL becomes the text "(null)", so an absent string and an empty one
  // give different results.
  std::string out = s ? s : "(null)";
  g_free(s);
  return out;
}

std::string string_of(gpointer object, const char *name)
{
  gchar *v = NULL;
  g_object_get(object, name, &v, NULL);
  return take(v);
}

gint int_of(gpointer object, const char *name)
{
  gint v = 0;
  g_object_get(object, name, &v, NULL);
  return v;
}

GObject *read(const std::string &text)
{
  return kez_serialize_read(text.c_str(), (gssize)text.size());
}

TEST(BootstrapConfig, InitialValuesAndSerializeForm)
{
  KezBootstrapConfig *c = kez_bootstrap_config_new();
  EXPECT_EQ(serialized(c, kez_bootstrap_config_write_serialize),
            "<BootstrapConfig><client_id></client_id><user></user><system_auth>FALSE</system_auth>"
            "<password></password><use_provisioning>TRUE</use_provisioning>"
            "<register_client>TRUE</register_client><encryption_policy>Auto</encryption_policy>"
            "<tls_verify>FALSE</tls_verify><tls_common_name></tls_common_name>"
            "<sip_listening_port>5060</sip_listening_port><domain></domain>"
            "<internal_server></internal_server><external_server></external_server>"
            "<enable_ice>FALSE</enable_ice><turn_server></turn_server>"
            "<turn_server_username></turn_server_username>"
            "<turn_server_password></turn_server_password>"
            "<default_media_candidate_type></default_media_candidate_type>"
            "<enable_mns_mode>FALSE</enable_mns_mode><enable_h224>TRUE</enable_h224>"
            "<enable_bfcp>TRUE</enable_bfcp><initial_presence>1</initial_presence>"
            "</BootstrapConfig>");
  gchar *server = NULL;
  g_object_get(c, "internal-server", &server, NULL);
  EXPECT_STREQ(server, ""); // empty, never missing
  g_free(server);
  g_object_unref(c);
}

TEST(BootstrapConfig, EqualityCopyAndMissingVersusEmptyText)
{
  KezBootstrapConfig *a = kez_bootstrap_config_new();
  KezBootstrapConfig *b = kez_bootstrap_config_new();
  EXPECT_TRUE(kez_bootstrap_config_is_equal(a, b));
  // Equality looks at stored state, not at what the getter shows: the test above reads "" from a
  // text that was not set, yet storing "" here makes the records differ.
  g_object_set(b, "turn-server", "", NULL);
  EXPECT_FALSE(kez_bootstrap_config_is_equal(a, b)); // none and empty differ
  g_object_set(b, "user", "ann", "domain", "example.com", NULL);
  KezBootstrapConfig *copy = kez_bootstrap_config_copy(b);
  EXPECT_TRUE(kez_bootstrap_config_is_equal(copy, b));
  g_object_set(b, "user", "bob", NULL);
  EXPECT_EQ(string_of(copy, "user"), "ann"); // the copy has its own texts
  g_object_unref(copy);
  g_object_unref(a);
  g_object_unref(b);
}

TEST(BootstrapConfig, EveryPropertyReadsBackFromItsSerializeText)
{
  // Each boolean flipped from its initial value, every text and number set.
  const char *booleans[] = {"system-auth", "use-provisioning", "register-client", "tls-verify",
                            "enable-ice",  "enable-mns-mode",  "enable-h224",     "enable-bfcp"};
  // One boolean is flipped per round, so a reader that drops it or stores it in another property
  // makes the comparison below fail.
  for (const char *flipped : booleans) {
    KezBootstrapConfig *c = kez_bootstrap_config_new();
    gboolean v = FALSE;
    g_object_get(c, flipped, &v, NULL);
    // The user name contains angle brackets and an ampersand, which must be escaped on writing and
    // restored on reading. The varargs have to match the property types; !v is an int, as gboolean
    // is.
    g_object_set(c, flipped, !v, "user", "ann <a&b>", "turn-server", "turn.example.com",
                 "sip-listening-port", 5070, "initial-presence", 4, NULL);
    GObject *back = read(serialized(c, kez_bootstrap_config_write_serialize));
    ASSERT_TRUE(KEZ_IS_BOOTSTRAP_CONFIG(back)) << flipped;
    // The texts left unset are written as empty elements. Since is_equal tells unset from empty,
    // the reader must leave them unset for this to hold.
    EXPECT_TRUE(kez_bootstrap_config_is_equal(KEZ_BOOTSTRAP_CONFIG(back), c)) << flipped;
    g_object_unref(back);
    g_object_unref(c);
  }
}

TEST(Configuration, InitialEmptyAndDefaultValues)
{
  KezConfiguration *c = kez_configuration_new();
  EXPECT_EQ(serialized(c, kez_configuration_write_serialize),
            "<Configuration><max_out_bandwidth>0</max_out_bandwidth>"
            "<max_in_bandwidth>0</max_in_bandwidth>"
            "<resolution_preferences>High</resolution_preferences>"
            "<selfview_when_idle>Off</selfview_when_idle><auto_answer>Off</auto_answer>"
            "<display_name></display_name><find_me_uri></find_me_uri>"
            "<media_port_range_start>21000</media_port_range_start>"
            "<media_port_range_end>21900</media_port_range_end>"
            "<auto_start_at_logon>On</auto_start_at_logon><auto_sign_in>On</auto_sign_in>"
            "<mtu>1300</mtu><vevo>On</vevo><multi_way_conference></multi_way_conference>"
            "<simulcast>On</simulcast><multistream>On</multistream></Configuration>");
  // The constructors differ: mtu is 1300 from kez_configuration_new and 0 from create_empty, where
  // 0 and "" stand for a value nobody set. Merging relies on that, as the next test shows.
  KezConfiguration *e = kez_configuration_create_empty();
  EXPECT_EQ(int_of(e, "mtu"), 0);
  EXPECT_EQ(string_of(e, "display-name"), "");
  EXPECT_EQ(string_of(e, "vevo"), "");
  KezConfiguration *d = kez_configuration_create_default();
  EXPECT_EQ(int_of(d, "max-out-bandwidth"), 384);
  EXPECT_EQ(int_of(d, "max-in-bandwidth"), 512);
  g_object_set(d, "display-name", "Ann", NULL);
  KezConfiguration *clone = kez_configuration_clone(d);
  EXPECT_TRUE(kez_configuration_is_equal(clone, d));
  for (KezConfiguration *x : {c, e, d, clone})
    g_object_unref(x);
}

// One row of the merge table. The two functions set properties on configurations that start out
// empty; after the merge, property is read from the result and compared with expected. They are
// plain function pointers, so the lambdas in the table cannot capture anything.
struct MergeCase {
  const char *what;
  void (*provisioned)(KezConfiguration *);
  void (*user)(KezConfiguration *);
  const char *property;
  const char *expected; // texts as they are, numbers in decimal
};

TEST(Configuration, MergeTakesTheMoreRestrictiveAndPrefersBySetting)
{
  auto none = [](KezConfiguration *) {};
  // For bandwidth, 0 counts as unset and the smaller set value wins: 768 with 0 gives 768, 768
  // with 512 gives 512, and 0 with 0 gives the default 384. Resolution names compare without
  // regard to case, and the result has one fixed spelling, so "low" comes out as "Low".
  const MergeCase cases[] = {
      {"both bandwidths unset give the default", none, none, "max-out-bandwidth", "384"},
      {"provisioned bandwidth alone",
       [](KezConfiguration *p) { g_object_set(p, "max-out-bandwidth", 768, NULL); }, none,
       "max-out-bandwidth", "768"},
      {"the smaller of two bandwidths",
       [](KezConfiguration *p) { g_object_set(p, "max-out-bandwidth", 768, NULL); },
       [](KezConfiguration *u) { g_object_set(u, "max-out-bandwidth", 512, NULL); },
       "max-out-bandwidth", "512"},
      {"low in any case wins",
       [](KezConfiguration *p) { g_object_set(p, "resolution-preferences", "High", NULL); },
       [](KezConfiguration *u) { g_object_set(u, "resolution-preferences", "low", NULL); },
       "resolution-preferences", "Low"},
      {"medium over high",
       [](KezConfiguration *p) { g_object_set(p, "resolution-preferences", "MEDIUM", NULL); },
       [](KezConfiguration *u) { g_object_set(u, "resolution-preferences", "High", NULL); },
       "resolution-preferences", "Medium"},
      {"provisioned port range",
       [](KezConfiguration *p) {
         // Both ends are set because they form one range; 30000 to 30100 is accepted, and the row
         // reads the end back.
         g_object_set(p, "media-port-range-start", 30000, "media-port-range-end", 30100, NULL);
       },
       none, "media-port-range-end", "30100"},
      {"a provisioned range of one port falls back to the default",
       [](KezConfiguration *p) {
         // Start equals end here, so the range is refused and the start falls back to 21000
         // instead of staying 30000.
         g_object_set(p, "media-port-range-start", 30000, "media-port-range-end", 30000, NULL);
       },
       none, "media-port-range-start", "21000"},
      {"the user's sign-in switch wins",
       [](KezConfiguration *p) { g_object_set(p, "auto-sign-in", "On", NULL); },
       [](KezConfiguration *u) { g_object_set(u, "auto-sign-in", "Off", NULL); }, "auto-sign-in",
       "Off"},
      {"the provisioned auto answer wins",
       [](KezConfiguration *p) { g_object_set(p, "auto-answer", "On", NULL); },
       [](KezConfiguration *u) { g_object_set(u, "auto-answer", "Off", NULL); }, "auto-answer",
       "On"},
      {"the user's display name when provisioning has none", none,
       [](KezConfiguration *u) { g_object_set(u, "display-name", "Ann", NULL); }, "display-name",
       "Ann"},
      {"the default's MTU when nobody sets one", none, none, "mtu", "1300"},
  };
  for (const auto &c : cases) {
    KezConfiguration *p = kez_configuration_create_empty();
    KezConfiguration *u = kez_configuration_create_empty();
    c.provisioned(p);
    c.user(u);
    // The provisioned side comes first and the user's second. The order matters, because the rows
    // for auto-answer and auto-sign-in expect opposite sides to win.
    KezConfiguration *t = kez_configuration_merge(p, u, NULL);
    // The declared type decides how the value is fetched, since reading a string pointer into a
    // gint would corrupt memory. Numbers become decimal text, so 384 matches "384".
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(t), c.property);
    std::string got = G_PARAM_SPEC_VALUE_TYPE(pspec) == G_TYPE_STRING
                          ? string_of(t, c.property)
                          : std::to_string(int_of(t, c.property));
    EXPECT_EQ(got, c.expected) << c.what;
    for (KezConfiguration *x : {p, u, t})
      g_object_unref(x);
  }
}

TEST(Configuration, MergeWithAnEmptyUserGivesTheProvisionedValuesCompletedFromTheDefault)
{
  KezConfiguration *p = kez_configuration_create_empty();
  g_object_set(p, "display-name", "Desk", "resolution-preferences", "High", "max-in-bandwidth",
               1024, NULL);
  KezConfiguration *t = kez_configuration_merge(p, NULL, NULL);
  KezConfiguration *expected = kez_configuration_create_default();
  // resolution-preferences is not set here although p has "High", so the default has to hold
  // "High" already. The outgoing bandwidth was set on neither side and stays at the default 384.
  g_object_set(expected, "display-name", "Desk", "max-in-bandwidth", 1024, NULL);
  EXPECT_TRUE(kez_configuration_is_equal(t, expected))
      << serialized(t, kez_configuration_write_serialize);
  for (KezConfiguration *x : {p, t, expected})
    g_object_unref(x);
}

// Builds a document holding a SIP record and, if display_name is not NULL, a configuration. An
// empty display_name still creates the configuration, which is a different case from having none.
// The caller owns the returned document; the children are released here because the document holds
// references of its own.
KezProvData *document(const char *sign_on_uri, const char *display_name)
{
  KezSip *sip = kez_sip_new();
  g_object_set(sip, "url", "sip.example.com", "sign-on-uri", sign_on_uri, NULL);
  KezServices *services = kez_services_new();
  g_object_set(services, "sip", sip, NULL);
  KezProvData *doc = kez_prov_data_new();
  g_object_set(doc, "services", services, NULL);
  if (display_name) {
    KezConfiguration *c = kez_configuration_new();
    g_object_set(c, "display-name", display_name, NULL);
    g_object_set(doc, "configuration", c, NULL);
    g_object_unref(c);
  }
  g_object_unref(sip);
  g_object_unref(services);
  return doc;
}

TEST(ProvData, ReadersOfTheDocument)
{
  struct Case {
    const char *sign_on_uri;
    const char *display_name;
    const char *expected;
  } cases[] = {
      {"sip:ann@example.com", NULL, "ann"},
      {"ann@example.com", NULL, "ann"},
      {"sip:ann@example.com", "", "ann"},
      {"sip:ann@example.com", "Ann Example", "Ann Example"},
      {"sip:@example.com", NULL, "sip:@example.com"}, // no user part: the address itself
      {"", NULL, ""},
  };
  for (const auto &c : cases) {
    KezProvData *doc = document(c.sign_on_uri, c.display_name);
    EXPECT_EQ(take(kez_prov_data_get_display_name(doc)), c.expected) << c.sign_on_uri;
    EXPECT_EQ(take(kez_prov_data_get_uri(doc)), c.sign_on_uri);
    g_object_unref(doc);
  }
  KezProvData *doc = document("sip:ann@example.com", "Ann");
  EXPECT_EQ(kez_prov_data_get_multiway_uri(doc), nullptr); // configured but empty
  KezConfiguration *c = NULL;
  // This fetches the document's own configuration, not a copy, so the settings made through c show
  // up in the readers below.
  g_object_get(doc, "configuration", &c, NULL);
  g_object_set(c, "multi-way-conference", "sip:mcu@example.com", "find-me-uri", "sip:f@x", NULL);
  EXPECT_EQ(take(kez_prov_data_get_multiway_uri(doc)), "sip:mcu@example.com");
  EXPECT_EQ(take(kez_prov_data_get_findme_uri(doc)), "sip:f@x");
  g_object_unref(c);
  // The document's writer leaves out its child records, so even with services and a configuration
  // set the text is an empty element.
  EXPECT_EQ(serialized(doc, kez_prov_data_write_serialize), "<ProvData/>");
  g_object_unref(doc);
  KezProvData *bare = kez_prov_data_new();
  EXPECT_EQ(kez_prov_data_get_findme_uri(bare), nullptr);
  g_object_unref(bare);
}

TEST(ProvData, NestedDocumentWrittenByTheRecordsReadsBackEqual)
{
  KezProvData *doc = document("sip:ann@example.com", "Ann");
  KezConfiguration *configuration = NULL;
  KezServices *services = NULL;
  // These are references to the document's own children, so the changes that follow are made to
  // doc and count in the later comparisons.
  g_object_get(doc, "configuration", &configuration, "services", &services, NULL);
  g_object_set(configuration, "max-in-bandwidth", 2048, "vevo", "Off", NULL);
  g_object_set(services, "encryption", "ForceTlsForceSrtp", NULL);
  KezSip *sip = NULL;
  g_object_get(services, "sip", &sip, NULL);
  g_object_set(sip, "listening-port", 5071, "enable-h224", "off", NULL);
  KezPhoneBook *book = kez_phone_book_new();
  g_object_set(book, "url", "sip:pb@example.com", "mode", "on", NULL);
  KezOutboundProxy *proxy = kez_outbound_proxy_new();
  g_object_set(proxy, "url", "proxy.example.com", NULL);
  KezPresence *presence = kez_presence_new();
  g_object_set(presence, "url", "sip:ps@example.com", NULL);
  g_object_set(services, "phone-book", book, "outbound-proxy", proxy, "presence", presence, NULL);
  KezSoftware *software = kez_software_new();
  g_object_set(software, "version", "4.2", NULL);
  g_object_set(doc, "software", software, NULL);

  // The document as a server sends it: each record written by its own writer, nested.
  std::string services_text = serialized(services, kez_services_write_serialize);
  // The services writer omits its nested records too, so their texts are written separately and
  // joined here.
  std::string inner = serialized(sip, kez_sip_write_serialize) +
                      serialized(book, kez_phone_book_write_serialize) +
                      serialized(proxy, kez_outbound_proxy_write_serialize) +
                      serialized(presence, kez_presence_write_serialize);
  // rfind locates the closing tag, and inserting at its position puts the records just before it,
  // after the plain values.
  services_text.insert(services_text.rfind("</Services>"), inner);
  // The root element for reading is Provisioning, although the document's own writer names it
  // ProvData.
  std::string text = "<?xml version=\"1.0\"?>\n<Provisioning>" +
                     serialized(configuration, kez_configuration_write_serialize) + services_text +
                     serialized(software, kez_software_write_serialize) + "</Provisioning>";
  GObject *back = read(text);
  ASSERT_TRUE(KEZ_IS_PROV_DATA(back)) << text;
  EXPECT_TRUE(kez_prov_data_is_equal(KEZ_PROV_DATA(back), doc)) << text;
  g_object_unref(back);

  // Deep copies: changing the copy's SIP record leaves the document alone.
  KezProvData *copy = kez_prov_data_copy(doc);
  EXPECT_TRUE(kez_prov_data_is_equal(copy, doc));
  KezServices *copied_services = NULL;
  KezSip *copied_sip = NULL;
  g_object_get(copy, "services", &copied_services, NULL);
  g_object_get(copied_services, "sip", &copied_sip, NULL);
  EXPECT_NE(copied_sip, sip);
  g_object_set(copied_sip, "url", "other.example.com", NULL);
  EXPECT_FALSE(kez_prov_data_is_equal(copy, doc));
  // The software record is dropped from doc while the test's own reference keeps it alive until
  // the loop at the end. Putting the url back afterwards leaves the software as the one difference
  // between copy and doc.
  g_object_set(doc, "software", NULL, NULL);
  g_object_set(copied_sip, "url", "sip.example.com", NULL);
  EXPECT_FALSE(kez_prov_data_is_equal(copy, doc)); // one without software
  for (gpointer x : {(gpointer)copied_services, (gpointer)copied_sip, (gpointer)copy,
                     (gpointer)configuration, (gpointer)services, (gpointer)sip, (gpointer)book,
                     (gpointer)proxy, (gpointer)presence, (gpointer)software, (gpointer)doc})
    g_object_unref(x);
}

TEST(ProvData, ServerDocumentWithSipOnly)
{
  GObject *o = read("<Provisioning><Services><Sip><url>sip.example.com</url>"
                    "<sign_on_uri>sip:ann@example.com</sign_on_uri></Sip></Services>"
                    "</Provisioning>");
  ASSERT_TRUE(KEZ_IS_PROV_DATA(o));
  KezConfiguration *c = NULL;
  g_object_get(o, "configuration", &c, NULL);
  // No configuration element means no object, so c is NULL and needs no unref.
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(take(kez_prov_data_get_display_name(KEZ_PROV_DATA(o))), "ann");
  KezServices *services = NULL;
  KezSip *sip = NULL;
  g_object_get(o, "services", &services, NULL);
  g_object_get(services, "sip", &sip, NULL);
  EXPECT_EQ(string_of(sip, "url"), "sip.example.com");
  // Elements absent from the document leave the record's initial values in place, here -1 for the
  // port and 24 for the keep-alive interval.
  EXPECT_EQ(int_of(sip, "listening-port"), -1);
  EXPECT_EQ(int_of(sip, "keep-alive-interval"), 24);
  g_object_unref(sip);
  g_object_unref(services);
  g_object_unref(o);
  GObject *list = read("<ContactList><uri>sip:cl@x</uri><on_off_value>on</on_off_value>"
                       "</ContactList>");
  ASSERT_TRUE(KEZ_IS_CONTACT_LIST(list));
  EXPECT_EQ(string_of(list, "on-off-value"), "on");
  g_object_unref(list);
}

TEST(Config, CreateDerivesCpuScoreAndOutgoingCap)
{
  // The score follows the merged resolution preference, in any letter case. The empty row gives
  // 100 because nobody sets a preference and the default "High" applies.
  struct Case {
    const char *resolution;
    gint cpu_score;
  } cases[] = {{"low", 30}, {"MEDIUM", 60}, {"High", 100}, {"", 100}};
  for (const auto &c : cases) {
    KezProvData *doc = document("sip:ann@example.com", NULL);
    KezConfiguration *user = kez_configuration_create_empty();
    g_object_set(user, "resolution-preferences", c.resolution, "max-out-bandwidth", 1000, NULL);
    KezConfig *config = kez_config_create(doc, user);
    EXPECT_EQ(int_of(config, "cpu-score"), c.cpu_score) << c.resolution;
    // The provisioned side sets no limit, so the user's 1000 survives the merge and becomes the
    // outgoing cap.
    EXPECT_EQ(int_of(config, "max-media-out-kbitrate"), 1000);
    KezProvData *held = NULL;
    g_object_get(config, "prov-data", &held, NULL);
    EXPECT_NE(held, doc); // a copy of the caller's document
    KezConfiguration *merged = NULL;
    g_object_get(doc, "configuration", &merged, NULL);
    EXPECT_EQ(merged, nullptr); // the caller's document is not changed
    g_object_get(held, "configuration", &merged, NULL);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(int_of(merged, "max-in-bandwidth"), 512);
    g_object_unref(merged);
    g_object_unref(held);
    g_object_unref(config);
    g_object_unref(user);
    g_object_unref(doc);
  }
}

TEST(Config, UpdateMergesIntoTheGivenDocument)
{
  KezConfig *config = kez_config_new();
  EXPECT_EQ(serialized(config, kez_config_write_serialize),
            "<Config><max_media_out_kbitrate>768</max_media_out_kbitrate>"
            "<shall_reject_calls>FALSE</shall_reject_calls><video_width>0</video_width>"
            "<video_height>0</video_height><video_fps_n>0</video_fps_n>"
            "<video_fps_d>0</video_fps_d><cpu_score>100</cpu_score></Config>");
  KezProvData *doc = document("sip:ann@example.com", NULL);
  KezConfiguration *user = kez_configuration_create_empty();
  g_object_set(user, "resolution-preferences", "Medium", NULL);
  // Unlike kez_config_create, this keeps the caller's document itself and stores the merged
  // configuration in it, so doc changes.
  kez_config_update(config, doc, user);
  KezProvData *held = NULL;
  g_object_get(config, "prov-data", &held, NULL);
  EXPECT_EQ(held, doc);
  g_object_unref(held);
  KezConfiguration *merged = NULL;
  g_object_get(doc, "configuration", &merged, NULL);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(string_of(merged, "resolution-preferences"), "Medium");
  EXPECT_EQ(int_of(config, "cpu-score"), 60);
  // The cap was 768 in the new config. Since neither side sets an outgoing bandwidth, the update
  // replaces it with the default 384.
  EXPECT_EQ(int_of(config, "max-media-out-kbitrate"), 384);
  KezConfig *copy = kez_config_copy(config);
  EXPECT_TRUE(kez_config_is_equal(copy, config));
  KezProvData *copied = NULL;
  g_object_get(copy, "prov-data", &copied, NULL);
  EXPECT_NE(copied, doc);
  g_object_unref(copied);
  g_object_unref(copy);
  g_object_unref(merged);
  g_object_unref(user);
  g_object_unref(doc);
  g_object_unref(config);
}

TEST(CryptoParams, FourSeparateBlocks)
{
  KezCryptoParams *p = kez_crypto_params_new();
  guint8 *blocks[] = {(guint8 *)kez_crypto_params_get_audio_tx_params(p),
                      (guint8 *)kez_crypto_params_get_video_tx_params(p),
                      (guint8 *)kez_crypto_params_get_audio_rx_params(p),
                      (guint8 *)kez_crypto_params_get_video_rx_params(p)};
  for (int i = 0; i < 4; i++) {
    memset(blocks[i], i + 1, KEZ_CRYPTO_PARAMS_BLOCK_SIZE); // each block is whole
    if (i) {
      // The blocks must also lie in ascending order, in the order listed above, with at least a
      // block size between their starts.
      EXPECT_GE(blocks[i] - blocks[i - 1], KEZ_CRYPTO_PARAMS_BLOCK_SIZE);
    }
  }
  // The last byte of the first block is read after the other three were filled: a value of 1 means
  // that none of them reached into it.
  EXPECT_EQ(blocks[0][KEZ_CRYPTO_PARAMS_BLOCK_SIZE - 1], 1);
  EXPECT_EQ(serialized(p, kez_crypto_params_write_serialize), "<CryptoParams/>");
  g_object_unref(p);
  GObject *o = read("<CryptoParams/>");
  EXPECT_TRUE(KEZ_IS_CRYPTO_PARAMS(o));
  g_object_unref(o);
}

TEST(BitrateHistory, EntriesCopyDeeplyAndSerializeWithoutTheLocation)
{
  KezNetworkLocation *here = kez_network_location_new("00:11:22:33:44:55");
  KezNetworkLocation *same = kez_network_location_new("00:11:22:33:44:55");
  KezNetworkLocation *none = kez_network_location_new(NULL);
  EXPECT_TRUE(kez_network_location_is_equal(here, same));
  EXPECT_FALSE(kez_network_location_is_equal(here, none));
  EXPECT_EQ(take(kez_network_location_get_string_representation(here)), "00:11:22:33:44:55");

  KezBitrateDatabaseEntry *e = kez_bitrate_database_entry_new();
  // 4000000000 is beyond the gint limit of 2147483647, so time must be unsigned all the way
  // through. The u suffixes matter: g_object_set reads its varargs by the property's type, and
  // send-rate-change is signed while send-rate is not.
  g_object_set(e, "time", 4000000000u, "location", here, "contact-uri", "sip:bob@x", "send-rate",
               768u, "send-rate-change", -256, "send-rate-limited", TRUE, "recv-rate", 1024u,
               "recv-rate-change", 0, NULL);
  std::string text = serialized(e, kez_bitrate_database_entry_write_serialize);
  EXPECT_EQ(text,
            "<BitrateDatabaseEntry><time>4000000000</time><contact_uri>sip:bob@x</contact_uri>"
            "<send_rate>768</send_rate><send_rate_change>-256</send_rate_change>"
            "<send_rate_limited>TRUE</send_rate_limited><recv_rate>1024</recv_rate>"
            "<recv_rate_change>0</recv_rate_change>"
            "<recv_rate_limited>FALSE</recv_rate_limited></BitrateDatabaseEntry>");
  GObject *back = read(text);
  ASSERT_TRUE(KEZ_IS_BITRATE_DATABASE_ENTRY(back));
  // The text carries no location, so the entry read back lacks one until it is set here. same is
  // another object with an equal value, so the comparison has to go by content.
  g_object_set(back, "location", same, NULL);
  EXPECT_TRUE(kez_bitrate_database_entry_is_equal(KEZ_BITRATE_DATABASE_ENTRY(back), e));
  g_object_unref(back);

  KezBitrateDatabaseEntryList *list = kez_bitrate_database_entry_list_new();
  kez_bitrate_database_entry_list_append(list, e);
  KezBitrateSearchResult *result = kez_bitrate_search_result_new();
  g_object_set(result, "location-matches", list, NULL);
  KezBitrateSearchResult *copy = kez_bitrate_search_result_copy(result);
  EXPECT_TRUE(kez_bitrate_search_result_is_equal(copy, result));
  KezBitrateDatabaseEntryList *copied = NULL;
  g_object_get(copy, "location-matches", &copied, NULL);
  KezBitrateDatabaseEntry *copied_entry = kez_bitrate_database_entry_list_get_at(copied, 0);
  EXPECT_NE(copied_entry, e);
  // The change is made two levels down. Were the entry shared, both results would change together
  // and still compare equal.
  g_object_set(copied_entry, "recv-rate", 1u, NULL);
  EXPECT_FALSE(kez_bitrate_search_result_is_equal(copy, result));
  EXPECT_EQ(serialized(result, kez_bitrate_search_result_write_serialize),
            "<BitrateSearchResult/>");
  g_object_unref(copied_entry);
  g_object_unref(copied);
  for (gpointer x : {(gpointer)copy, (gpointer)result, (gpointer)list, (gpointer)e, (gpointer)here,
                     (gpointer)same, (gpointer)none})
    g_object_unref(x);
}

// Every value type: a copy of a fully set value is equal and owns its own child records, and a
// change of any one property makes the two unequal.
struct ValueOps {
  // A function instead of a GType, because type ids are assigned at run time and the table is
  // built from constants.
  GType (*type)(void);
  gpointer (*copy)(gpointer);
  gboolean (*equal)(gpointer, gpointer);
};

// Pastes the prefix onto three suffixes: VALUE_OPS(kez_sip) yields kez_sip_get_type, kez_sip_copy
// and kez_sip_is_equal. The casts give functions with different parameter types one common
// signature for the table.
#define VALUE_OPS(prefix)                                                                          \
  ValueOps                                                                                         \
  {                                                                                                \
    prefix##_get_type, (gpointer(*)(gpointer))prefix##_copy,                                       \
        (gboolean(*)(gpointer, gpointer))prefix##_is_equal                                         \
  }

// The generic test below covers a value type only if it has a row here.
const ValueOps kValues[] = {
    VALUE_OPS(kez_floor_control_info),
    VALUE_OPS(kez_network_location),
    VALUE_OPS(kez_bitrate_database_entry),
    VALUE_OPS(kez_bitrate_search_result),
    VALUE_OPS(kez_bootstrap_config),
    VALUE_OPS(kez_configuration),
    VALUE_OPS(kez_prov_data),
    VALUE_OPS(kez_services),
    VALUE_OPS(kez_sip),
    VALUE_OPS(kez_software),
    VALUE_OPS(kez_phone_book),
    VALUE_OPS(kez_outbound_proxy),
    VALUE_OPS(kez_presence),
    VALUE_OPS(kez_contact_list),
    VALUE_OPS(kez_config),
};

// Declared ahead because filled and other_value call each other: an object property is filled by
// building a whole child record. The recursion ends where a record has no object properties of its
// own, so a type that contained itself would not end.
GObject *filled(GType type, int salt);

// A value for @pspec that differs from what a new object holds.
void other_value(GParamSpec *pspec, GValue *v, int salt)
{
  // salt separates values from one another: 1 gives 4001 or "text 1". A boolean has just two
  // values, so it ignores salt and takes the opposite of its default.
  GType vt = G_PARAM_SPEC_VALUE_TYPE(pspec);
  g_value_init(v, vt);
  if (vt == G_TYPE_INT)
    g_value_set_int(v, 4000 + salt);
  else if (vt == G_TYPE_UINT)
    g_value_set_uint(v, 4000u + salt);
  else if (vt == G_TYPE_BOOLEAN)
    g_value_set_boolean(v, !G_PARAM_SPEC_BOOLEAN(pspec)->default_value);
  else if (vt == G_TYPE_STRING)
    g_value_take_string(v, g_strdup_printf("text %d", salt));
  else if (vt == KEZ_TYPE_BITRATE_DATABASE_ENTRY_LIST) {
    // The list gets one filled entry, so that copying has an element to duplicate.
    // g_value_take_object hands the list over to v, which is why the entry is released here and
    // the list is not.
    KezBitrateDatabaseEntryList *list = kez_bitrate_database_entry_list_new();
    GObject *entry = filled(KEZ_TYPE_BITRATE_DATABASE_ENTRY, salt);
    kez_bitrate_database_entry_list_append(list, KEZ_BITRATE_DATABASE_ENTRY(entry));
    g_object_unref(entry);
    g_value_take_object(v, list);
  } else if (vt == G_TYPE_OBJECT)
    g_value_take_object(v, g_object_new(G_TYPE_OBJECT, NULL)); // a type still to come
  else
    g_value_take_object(v, filled(vt, salt));
}

GObject *filled(GType type, int salt)
{
  GObject *o = G_OBJECT(g_object_new(type, NULL));
  guint n = 0;
  GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_GET_CLASS(o), &n);
  for (guint i = 0; i < n; i++) {
    GValue v = G_VALUE_INIT;
    // Adding the index gives neighbouring properties different values: with salt 1 the third gets
    // 4003 or "text 3". A copy that swaps two numbers or two texts is therefore noticed.
    other_value(pspecs[i], &v, salt + (int)i);
    g_object_set_property(o, pspecs[i]->name, &v);
    g_value_unset(&v);
  }
  g_free(pspecs);
  return o;
}

TEST(ValueTypes, CopiesAreDeepAndEveryPropertyCounts)
{
  for (const ValueOps &ops : kValues) {
    GType type = ops.type();
    const char *name = g_type_name(type);
    GObject *original = filled(type, 1);
    GObject *copy = G_OBJECT(ops.copy(original));
    EXPECT_TRUE(ops.equal(copy, original)) << name;
    guint n = 0;
    GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_GET_CLASS(original), &n);
    for (guint i = 0; i < n; i++) {
      const char *prop = pspecs[i]->name;
      GType vt = G_PARAM_SPEC_VALUE_TYPE(pspecs[i]);
      // Properties declared as plain G_TYPE_OBJECT are left out, because the check for a separate
      // child applies to the record types.
      if (g_type_is_a(vt, G_TYPE_OBJECT) && vt != G_TYPE_OBJECT) {
        GObject *a = NULL, *b = NULL;
        g_object_get(original, prop, &a, NULL);
        g_object_get(copy, prop, &b, NULL);
        EXPECT_NE(a, b) << name << "." << prop << " is shared, not copied";
        g_object_unref(a);
        g_object_unref(b);
      }
      GValue changed = G_VALUE_INIT;
      // The original was filled with salt 1 and this uses 100, so at index 2 a number becomes 4102
      // against 4003.
      other_value(pspecs[i], &changed, 100 + (int)i);
      // other_value gives a boolean the opposite of its default, which the original already holds,
      // so the default itself is needed here to make a difference.
      if (vt == G_TYPE_BOOLEAN)
        g_value_set_boolean(&changed, G_PARAM_SPEC_BOOLEAN(pspecs[i])->default_value);
      g_object_set_property(copy, prop, &changed);
      g_value_unset(&changed);
      EXPECT_FALSE(ops.equal(copy, original)) << name << "." << prop << " is not compared";
      GValue back = G_VALUE_INIT;
      // Puts the original's value back so that the next round tests one property by itself. An
      // object property then shares its child with the original, but the check for sharing has
      // already run for it.
      g_object_get_property(original, prop, &back);
      g_object_set_property(copy, prop, &back);
      g_value_unset(&back);
    }
    g_free(pspecs);
    g_object_unref(copy);
    g_object_unref(original);
  }
}

} // namespace
