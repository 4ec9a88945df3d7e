// The serialize format: value texts, the generated writer, and the reader on good and bad input.
#include <gtest/gtest.h>

#include "kez_test_locale.h"
#include "kezgen_types.priv.h"
#include "kezlogger.h"
#include "kezserialize.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <clocale>
#include <string>

namespace
{

// Checks the serialize format in both directions. The stream primitives and generated writers are
// compared with exact texts, collected by written and serialize, while read runs
// kez::serialize_read with test_lookup as its type table and checks that either an object or an
// error comes back. The nested document test joins the two halves by writing objects, reading them
// back and comparing them; the ReadCase rows cover single rules and refusals. The last test uses
// kez_serialize_read, which takes no lookup. Objects handed back by the helpers belong to the
// test, which must unref them.
std::string written(void (*write)(GString *))
{
  GString *s = g_string_new(NULL);
  write(s);
  // The text is copied out here because the next call frees the buffer along with the GString.
  std::string out = s->str;
  g_string_free(s, TRUE);
  return out;
}

TEST(StreamPrimitives, WriteTheDesignedTexts)
{
  // Each row pairs a captureless lambda, which converts to the plain function pointer that written
  // takes, with the exact text expected. The edge rows fix the rules: 2 counts as TRUE, fractions
  // are rounded to six decimals so that 1e-7f becomes 0.000000, and the lone byte e9, which is not
  // valid UTF-8, makes the whole string come out empty, while the valid pair c3 a9 passes
  // unchanged.
  const std::pair<void (*)(GString *), const char *> cases[] = {
      {[](GString *s) { kez_stream_write_boolean(s, TRUE); }, "TRUE"},
      {[](GString *s) { kez_stream_write_boolean(s, 2); }, "TRUE"},
      {[](GString *s) { kez_stream_write_boolean(s, FALSE); }, "FALSE"},
      {[](GString *s) { kez_stream_write_byte(s, 255); }, "255"},
      {[](GString *s) { kez_stream_write_short(s, G_MININT16); }, "-32768"},
      {[](GString *s) { kez_stream_write_ushort(s, G_MAXUINT16); }, "65535"},
      {[](GString *s) { kez_stream_write_int(s, G_MININT32); }, "-2147483648"},
      {[](GString *s) { kez_stream_write_uint(s, G_MAXUINT32); }, "4294967295"},
      {[](GString *s) { kez_stream_write_long(s, -7); }, "-7"},
      {[](GString *s) { kez_stream_write_ulong(s, 7); }, "7"},
      {[](GString *s) { kez_stream_write_int64(s, G_MININT64); }, "-9223372036854775808"},
      {[](GString *s) { kez_stream_write_uint64(s, G_MAXUINT64); }, "18446744073709551615"},
      {[](GString *s) { kez_stream_write_float(s, 0.5f); }, "0.500000"},
      {[](GString *s) { kez_stream_write_float(s, -1.25f); }, "-1.250000"},
      {[](GString *s) { kez_stream_write_float(s, 1e-7f); }, "0.000000"},
      {[](GString *s) { kez_stream_write_double(s, 2.0 / 3.0); }, "0.666667"},
      {[](GString *s) { kez_stream_write_float(s, G_MAXFLOAT); },
       "340282346638528859811704183484516925440.000000"},
      {[](GString *s) { kez_stream_write_string(s, "plain text"); }, "plain text"},
      {[](GString *s) { kez_stream_write_string(s, NULL); }, ""},
      {[](GString *s) { kez_stream_write_string(s, "a<b & c>d"); }, "a&lt;b &amp; c&gt;d"},
      {[](GString *s) { kez_stream_write_string(s, "caf\xc3\xa9"); }, "caf\xc3\xa9"},
      {[](GString *s) { kez_stream_write_string(s, "caf\xe9"); }, ""},
  };
  for (const auto &[write, text] : cases)
    EXPECT_EQ(written(write), text);
}

TEST(StreamPrimitives, NumbersIgnoreTheLocale)
{
  CommaDecimalLocale comma;
  // With a decimal point locale still in force the checks below would prove nothing, so a missing
  // locale fails the test instead of letting it pass.
  ASSERT_TRUE(comma.active()) << "no de_DE.UTF-8 locale (scripts/setup.sh installs it)";
  EXPECT_EQ(written([](GString *s) { kez_stream_write_float(s, 0.5f); }), "0.500000");
  EXPECT_EQ(written([](GString *s) { kez_stream_write_double(s, -2.25); }), "-2.250000");
}

// Runs one generated writer on a fresh GString and returns the text. The pointer the writer
// returns is the one read and freed, so a writer passed here must hand back a string that the
// caller may free.
std::string serialize(GObject *o, GString *(*write)(GObject *, GString *))
{
  GString *s = write(o, g_string_new(NULL));
  std::string out = s->str;
  g_string_free(s, TRUE);
  return out;
}

TEST(Writer, WritesScalarFieldsInPropertyOrderAndNeverObjects)
{
  KezTestInner *in = KEZ_TEST_INNER(g_object_new(KEZ_TYPE_TEST_INNER, NULL));
  KezTestRecord *r = kez_test_record_new(-3, NULL);
  // g_object_set reads its values as C varargs, so each must have the width its property expects;
  // the cast makes 5 a full 64-bit argument. 4000000000 is above the largest signed 32-bit number,
  // 2147483647, and G_MAXUINT64 is above the signed 64-bit limit, so a writer that treated either
  // as signed would give a different text.
  g_object_set(r, "unsigned-number", 4000000000u, "big", G_MAXUINT64, "signed-big", (gint64)5,
               "flag", TRUE, "ratio", 0.5, "precise", 0.25, "inner", in, "tag", "<a&b>", NULL);
  // The lambda adapts the generated writer, which takes its own record type, to the GObject
  // signature that serialize calls.
  std::string text = serialize(G_OBJECT(r), [](GObject *o, GString *s) {
    return kez_test_record_write_serialize(KEZ_TEST_RECORD(o), s);
  });
  // int64, double, enum and object properties are not part of the format.
  EXPECT_EQ(text, "<TestRecord><number>-3</number><unsigned_number>4000000000</unsigned_number>"
                  "<big>18446744073709551615</big><flag>TRUE</flag><ratio>0.500000</ratio>"
                  "<name></name><tag>&lt;a&amp;b&gt;</tag></TestRecord>");

  // libxml2, an independent parser, reads the same text back from it.
  xmlDocPtr doc = xmlReadMemory(text.data(), (int)text.size(), "x.xml", NULL, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlNodePtr tag = xmlDocGetRootElement(doc)->children;
  // If no such element exists the loop stops at null, which the assertion after it reports before
  // the node is used.
  while (tag && xmlStrcmp(tag->name, BAD_CAST "tag") != 0)
    tag = tag->next;
  ASSERT_NE(tag, nullptr);
  // This is an allocated copy with the entities resolved, so it can be compared with the string
  // set on the record; it is released with xmlFree.
  xmlChar *content = xmlNodeGetContent(tag);
  EXPECT_STREQ(reinterpret_cast<const char *>(content), "<a&b>");
  xmlFree(content);
  xmlFreeDoc(doc);
  g_object_unref(r);
  g_object_unref(in);
}

// A type with nothing to write gives a single self-closed element, unlike the null name in the
// record test, which is written as an opening and a closing tag.
TEST(Writer, TypesWithoutScalarFieldsWriteTheirEmptyElement)
{
  GObject *prov = G_OBJECT(g_object_new(KEZ_TYPE_TEST_PROV_DATA, NULL));
  EXPECT_EQ(serialize(prov,
                      [](GObject *o, GString *s) {
                        return kez_test_prov_data_write_serialize(KEZ_TEST_PROV_DATA(o), s);
                      }),
            "<ProvData/>");
  g_object_unref(prov);
}

// Gives the reader three different answers. A type means an object element, G_TYPE_INVALID a known
// name whose type is not available, which must end in an error, and nullopt a name that is no
// object at all. Names match exactly, so Configuration is an object element while configuration in
// lower case is not.
std::optional<GType> test_lookup(std::string_view name)
{
  if (name == "ProvData")
    return kez_test_prov_data_get_type();
  if (name == "Configuration")
    return kez_test_configuration_get_type();
  if (name == "Services")
    return kez_test_services_get_type();
  // The reader finds a valid type here, but the software property of ProvData cannot hold it, so
  // the failure comes when the object is stored in its parent.
  if (name == "Software")
    return kez_test_configuration_get_type(); // a type its parent's property cannot hold
  if (name == "Missing")
    return G_TYPE_INVALID;
  return std::nullopt;
}

// Reads a document and checks on each call that exactly one of object and error is set.
// error_text, when given, receives the message, or becomes empty on success. The caller owns the
// returned object.
GObject *read(const std::string &text, std::string *error_text = nullptr)
{
  GError *error = NULL;
  GObject *o = kez::serialize_read(text.data(), (gssize)text.size(), test_lookup, &error);
  // An object together with an error, or neither of them, breaks the contract, so this is checked
  // for good and bad input alike.
  EXPECT_EQ(o == NULL, error != NULL);
  if (error_text)
    *error_text = error ? error->message : "";
  g_clear_error(&error);
  return o;
}

KezTestConfiguration *configuration(const char *display, int port, const char *server)
{
  return KEZ_TEST_CONFIGURATION(g_object_new(KEZ_TYPE_TEST_CONFIGURATION, "display-name", display,
                                             "sip-port", port, "server", server, NULL));
}

// The values are chosen to be easily damaged on the way: the name has a leading blank, markup
// characters and a trailing newline, and the port is negative. The url is NULL.
TEST(Reader, NestedProvisioningDocumentGivesObjectsEqualToTheWrittenOnes)
{
  KezTestConfiguration *conf = configuration(" Ann & <Bob>\n", -5061, "sip.example.com");
  KezTestServices *services =
      KEZ_TEST_SERVICES(g_object_new(KEZ_TYPE_TEST_SERVICES, "count", 3, "url", NULL, NULL));
  // test_lookup has no entry for Provisioning, yet the object checked below must be a ProvData
  // that holds both children.
  GString *doc =
      g_string_new("<?xml version=\"1.0\"?>\n<!-- from the server -->\n<Provisioning>\n");
  // A NULL string is written as an empty element and read back as NULL.
  g_object_set(conf, "enabled", TRUE, NULL);
  kez_test_configuration_write_serialize(conf, doc);
  g_string_append(doc, "\n  ");
  kez_test_services_write_serialize(services, doc);
  g_string_append(doc, "\n</Provisioning>\n");

  std::string error;
  GObject *o = read(doc->str, &error);
  ASSERT_NE(o, nullptr) << error << "\n" << doc->str;
  ASSERT_TRUE(KEZ_IS_TEST_PROV_DATA(o));
  KezTestConfiguration *rc = NULL;
  KezTestServices *rs = NULL;
  // g_object_get adds a reference to each object it returns, so rc and rs are released separately
  // from their parent.
  g_object_get(o, "configuration", &rc, "services", &rs, NULL);
  ASSERT_NE(rc, nullptr);
  ASSERT_NE(rs, nullptr);
  EXPECT_TRUE(kez_test_configuration_is_equal(rc, conf));
  EXPECT_TRUE(kez_test_services_is_equal(rs, services));
  EXPECT_EQ(G_OBJECT(rc)->ref_count, 2u); // the parent's and ours
  g_object_unref(rc);
  g_object_unref(rs);
  // A count of one shows that the reader kept no reference of its own to the root object.
  EXPECT_EQ(o->ref_count, 1u);
  g_object_unref(o);
  g_object_unref(conf);
  g_object_unref(services);
  g_string_free(doc, TRUE);
}

// One row of the reader table. When error is set the read must fail with a message containing it,
// and display_name and sip_port are not looked at. When it is NULL the read must succeed, and
// those two are compared if a Configuration is found.
struct ReadCase {
  const char *what;
  const char *text;
  const char *display_name; // expected of the Configuration found, or NULL
  gint sip_port;
  const char *error; // a part of the expected error, or NULL when the read succeeds
};

class ReaderCases : public ::testing::TestWithParam<ReadCase>
{
};

// Runs one row. The Configuration to check is either the root object itself or the configuration
// property of the root, so a row that succeeds must produce a root of one of these two kinds.
TEST_P(ReaderCases, ReadOrRefuse)
{
  const ReadCase &c = GetParam();
  std::string error;
  GObject *o = read(c.text, &error);
  if (c.error) {
    EXPECT_EQ(o, nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Reached with an object only when the expectation above has failed; it is released so that
    // the failure does not leak as well.
    if (o)
      g_object_unref(o);
    return;
  }
  ASSERT_NE(o, nullptr) << error;
  KezTestConfiguration *conf = NULL;
  // The extra reference puts both branches on the same footing, since g_object_get also returns
  // one, and a single unref below serves either case.
  if (KEZ_IS_TEST_CONFIGURATION(o))
    conf = KEZ_TEST_CONFIGURATION(g_object_ref(o));
  else
    g_object_get(o, "configuration", &conf, NULL);
  // A ProvData without a configuration leaves conf null, and then the row checks only that the
  // read succeeded.
  if (conf) {
    gchar *name = NULL;
    gint port = 0;
    g_object_get(conf, "display-name", &name, "sip-port", &port, NULL);
    // EXPECT_STREQ treats two null pointers as equal but null and an empty string as different, so
    // an empty element must leave the name NULL.
    EXPECT_STREQ(name, c.display_name);
    EXPECT_EQ(port, c.sip_port);
    g_free(name);
  }
  if (conf)
    g_object_unref(conf);
  g_object_unref(o);
}

// The first field becomes the test name, so it must be unique and use only letters, digits and
// underscores. Where a property gets several values the last one wins: sip_port is 42 and then
// -9xyz, which gives -9 because the tail is ignored. A child element splits the text of a
// property, so ab, cd and ef are three runs and ef remains, and 4 followed by 5 gives 5, not 45. A
// comment does not split it, so ab and cd join as abcd. Text with no leading number, such as five,
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderCases,
    ::testing::Values(
        ReadCase{"provdata_root",
                 "<ProvData><Configuration><sip_port>5</sip_port>"
                 "<display_name/></Configuration></ProvData>",
                 NULL, 5, NULL},
        ReadCase{"unknown_wrapper_is_transparent",
                 "<Envelope><Configuration><DisplayName>x</DisplayName></Configuration></Envelope>",
                 "x", 0, NULL},
        ReadCase{
            "camel_case_and_hyphen_names",
            "<Configuration><DisplayName>a</DisplayName><sip-port>7</sip-port></Configuration>",
            "a", 7, NULL},
        ReadCase{"entities_and_blanks_kept",
                 "<Configuration><display_name> &lt;x&gt; &amp;\n</display_name></Configuration>",
                 " <x> &\n", 0, NULL},
        ReadCase{"comment_inside_a_value",
                 "<Configuration><display_name>ab<!-- c -->cd</display_name></Configuration>",
                 "abcd", 0, NULL},
        ReadCase{"number_with_blanks_and_tail",
                 "<Configuration><sip_port>  42\n</sip_port><sip_port>-9xyz</sip_port>"
                 "</Configuration>",
                 NULL, -9, NULL},
        ReadCase{"unknown_property_ignored",
                 "<Configuration><colour>red</colour><sip_port>1</sip_port></Configuration>", NULL,
                 1, NULL},
        ReadCase{"elements_inside_a_property_ignored",
                 "<Configuration><display_name>k<b><i>deep</i></b></display_name></Configuration>",
                 "k", 0, NULL},
        ReadCase{"last_text_run_of_a_property_wins",
                 "<Configuration><display_name>ab<b>x</b>cd<i/>ef</display_name>"
                 "<sip_port>4<b/>5</sip_port></Configuration>",
                 "ef", 5, NULL},
        ReadCase{"empty_property_leaves_default",
                 "<Configuration><display_name></display_name><sip_port/></Configuration>", NULL, 0,
                 NULL},
        ReadCase{"malformed_markup", "<Configuration><sip_port>1</Configuration>", NULL, 0,
                 "Element"},
        ReadCase{"truncated_document", "<Configuration><sip_port>1</sip_port>", NULL, 0,
                 "Document ended unexpectedly"},
        ReadCase{"not_xml", "hello", NULL, 0, "Document must begin with an element"},
        ReadCase{"empty_text", "", NULL, 0, "Document was empty"},
        ReadCase{"no_known_element", "<a><b>1</b></a>", NULL, 0, "no known object element"},
        ReadCase{"type_not_available", "<ProvData><Missing/></ProvData>", NULL, 0,
                 "\"Missing\" is not available"},
        ReadCase{"boolean_text_refused", "<Configuration><enabled>yes</enabled></Configuration>",
                 NULL, 0, "\"enabled\" of KezTestConfiguration: \"yes\" is not TRUE or FALSE"},
        ReadCase{"object_property_with_text_refused",
                 "<ProvData><configuration>x</configuration></ProvData>", NULL, 0,
                 "\"configuration\" of KezTestProvData (type KezTestConfiguration)"},
        ReadCase{"text_not_a_number", "<Configuration><sip_port>five</sip_port></Configuration>",
                 NULL, 0, "\"five\" is not a number"},
        ReadCase{"number_out_of_range",
                 "<Configuration><sip_port>99999999999</sip_port></Configuration>", NULL, 0,
                 "is not a number in range"},
        ReadCase{"object_for_missing_property_dropped",
                 "<ProvData><Services><Configuration/></Services></ProvData>", NULL, 0, NULL},
        ReadCase{"nested_object_of_wrong_type", "<ProvData><Software/></ProvData>", NULL, 0,
                 "property \"software\" of KezTestProvData cannot hold a KezTestConfiguration"},
        ReadCase{"nested_object_into_wrong_property",
                 "<ProvData><Configuration><Services/></Configuration></ProvData>", NULL, 0, NULL}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Reader, ObjectForAMissingPropertyIsBuiltAndDropped)
{
  // Services has no "configuration" property: logged, dropped, the read goes on.
  GObject *o = read("<Services><Configuration/><count>4</count></Services>");
  ASSERT_NE(o, nullptr);
  gint count = 0;
  g_object_get(o, "count", &count, NULL);
  // The count element follows the dropped Configuration, so 4 shows that reading went on past it.
  EXPECT_EQ(count, 4);
  g_object_unref(o);
}

TEST(Reader, DeepNestingIsRefused)
{
  std::string deep = "<Configuration><display_name>";
  // The tags are balanced, so the document is well formed and depth is the only reason to refuse
  // it. The names are unknown ones inside a property, which shows that ignored elements count
  // towards the depth too.
  for (int i = 0; i < 100; i++)
    deep += "<x>";
  for (int i = 0; i < 100; i++)
    deep += "</x>";
  deep += "</display_name></Configuration>";
  std::string error;
  EXPECT_EQ(read(deep, &error), nullptr);
  // Any refusal returns null, so the message is needed to tell the depth limit from another error.
  EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;

  // A little nesting inside a property element is ignored, as designed.
  GObject *o =
      read("<Configuration><display_name><x><y><z/></y></x></display_name></Configuration>");
  ASSERT_NE(o, nullptr);
  g_object_unref(o);
}

TEST(Reader, ElementNamesBecomePropertyNames)
{
  // A capital after a small letter or a digit starts a new word, so H264VideoParams becomes
  // h264_video_params. Capitals in a row are not separated, so SIPPort becomes sipport. Existing
  // underscores and hyphens stay as they are.
  const std::pair<const char *, const char *> names[] = {{"MediaEndpoint", "media_endpoint"},
                                                         {"H264VideoParams", "h264_video_params"},
                                                         {"DisplayName", "display_name"},
                                                         {"display_name", "display_name"},
                                                         {"display-name", "display-name"},
                                                         {"SIPPort", "sipport"},
                                                         {"", ""}};
  for (const auto &[element, property] : names)
    EXPECT_EQ(kez::serialize_property_name(element), property);
}

TEST(Reader, PublicEntryBuildsKnownTypesAndLogsRefusals)
{
  // A length of -1 means that the text ends at its terminating NUL.
  GObject *logger = kez_serialize_read("<Logger/>", -1);
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(KEZ_IS_LOGGER(logger));
  g_object_unref(logger);
  // Names outside the designed table are property elements, even when a type exists.
  EXPECT_EQ(kez_serialize_read("<TestInner><count>1</count></TestInner>", -1), nullptr);
  // 8 is the exact length of this text, so the refusal is due to the missing end tag and not to a
  // cut.
  EXPECT_EQ(kez_serialize_read("<Logger>", 8), nullptr);
}

} // namespace
