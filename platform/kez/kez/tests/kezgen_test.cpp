// Generated companions: registration, properties, value operations, lists, slots, marshallers.
#include <gtest/gtest.h>

#include "kezgen_shapes.gen.h"
#include "kezgen_types.priv.h"
#include "kezlogrecord.h"
#include "kezlogger.h"
#include "kezmarshal.gen.h"

#include <string>
#include <vector>

namespace
{

// Captures GLib messages of one domain for the duration of a test.
struct LogCapture {
  // Each entry pairs the raw flags with the formatted text, in order of arrival. The flags can
  // hold bits besides the level, so the tests mask them with G_LOG_LEVEL_MASK before comparing.
  std::vector<std::pair<GLogLevelFlags, std::string>> messages;
  guint id;
  // GLib keeps the address of this object as handler data, so a capture must stay where it was
  // built until its destructor has removed the handler.
  explicit LogCapture(const char *domain)
  {
    // The mask covers the levels but not the fatal and recursion flags, so a message that carries
    // either of those bypasses this handler.
    id = g_log_set_handler(
        domain, GLogLevelFlags(G_LOG_LEVEL_MASK),
        [](const gchar *, GLogLevelFlags level, const gchar *message, gpointer data) {
          static_cast<LogCapture *>(data)->messages.emplace_back(level, message);
        },
        this);
    domain_ = domain;
  }
  // GLib finds a handler by domain and id together, which is why the domain is kept as a member.
  ~LogCapture() { g_log_remove_handler(domain_.c_str(), id); }
  std::string domain_;
};

// --- registration and properties

TEST(GeneratedType, RegistersUnderItsNameWithDescribedProperties)
{
  GType t = kez_log_record_get_type();
  EXPECT_STREQ(g_type_name(t), "KezLogRecord");
  EXPECT_EQ(g_type_parent(t), G_TYPE_OBJECT);

  // Taking a class reference makes GObject build the class if it does not exist yet. The reference
  // is held until the specs below have been read, since the lookups return borrowed pointers.
  GObjectClass *klass = G_OBJECT_CLASS(g_type_class_ref(t));
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(klass, &n);
  const char *names[] = {"time-sec", "time-usec", "process-id", "thread-id",
                         "context",  "level",     "message"};
  // Must hold before the loop, which uses n as the bound for indexing names.
  ASSERT_EQ(n, G_N_ELEMENTS(names));
  for (guint i = 0; i < n; i++) {
    GParamSpec *p = g_object_class_find_property(klass, names[i]);
    ASSERT_NE(p, nullptr) << names[i];
    // GObject reserves property number 0, so numbering starts at 1: "time-sec" at index 0 has
    // number 1 and "message" at index 6 has number 7.
    EXPECT_EQ(p->param_id, i + 1) << names[i];
    EXPECT_EQ(std::string(g_param_spec_get_nick(p)), std::string("Describe: ") + names[i]);
    EXPECT_EQ(std::string(g_param_spec_get_blurb(p)), std::string("Details about: ") + names[i]);
  }
  // Only the array belongs to the caller; the specs in it stay with the class.
  g_free(specs);

  GParamSpecInt *time_sec = G_PARAM_SPEC_INT(g_object_class_find_property(klass, "time-sec"));
  EXPECT_EQ(time_sec->minimum, G_MININT);
  EXPECT_EQ(time_sec->maximum, G_MAXINT);
  EXPECT_EQ(time_sec->default_value, 0);
  // A construct property is set while the object is being built, whether or not the caller names
  // it. "context" is of that kind and "time-sec" is not.
  EXPECT_TRUE(g_object_class_find_property(klass, "context")->flags & G_PARAM_CONSTRUCT);
  EXPECT_FALSE(g_object_class_find_property(klass, "time-sec")->flags & G_PARAM_CONSTRUCT);

  g_type_class_unref(klass);

  gpointer record_class = g_type_class_ref(kez_test_record_get_type());
  GParamSpecFloat *ratio =
      G_PARAM_SPEC_FLOAT(g_object_class_find_property(G_OBJECT_CLASS(record_class), "ratio"));
  // The lower bound has to be the negated maximum. G_MINFLOAT is the smallest positive float and
  // would shut out zero and all negative ratios.
  EXPECT_EQ(ratio->minimum, -G_MAXFLOAT);
  EXPECT_EQ(ratio->maximum, G_MAXFLOAT);
  g_type_class_unref(record_class);
}

TEST(GeneratedType, UnderscoreNameReachesTheHyphenProperty)
{
  KezLogRecord *r = kez_log_record_new("KEZ", 300, "m");
  // GObject treats an underscore in a property name as a hyphen, so the write and the read below
  // meet in the same field.
  g_object_set(r, "time_sec", 1234, NULL);
  gint via_hyphen = 0;
  g_object_get(r, "time-sec", &via_hyphen, NULL);
  EXPECT_EQ(via_hyphen, 1234);
  g_object_unref(r);
}

TEST(GeneratedType, UnknownPropertyNumberWarnsInKezDomainAndStoresNothing)
{
  KezLogRecord *r = kez_log_record_new("ctx", 300, "m");
  // A snapshot taken before the bad calls, to prove afterwards that no field moved.
  KezLogRecord *before = kez_log_record_copy(r);
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, 77);
  // The spec of a real property is passed along only to give the warning a name and a type to
  // print; the number 99 is what makes the calls invalid.
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(r), "level");
  {
    LogCapture capture("KEZ");
    // The class functions are called directly because g_object_set looks properties up by name and
    // would never hand over a number outside 1 to 7.
    G_OBJECT_GET_CLASS(r)->set_property(G_OBJECT(r), 99, &v, pspec);
    G_OBJECT_GET_CLASS(r)->get_property(G_OBJECT(r), 99, &v, pspec);
    // One warning for the set and one for the get. The size is asserted first because the entries
    // are indexed below.
    ASSERT_EQ(capture.messages.size(), 2u);
    EXPECT_EQ(capture.messages[0].first & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
    const std::string &m = capture.messages[0].second;
    EXPECT_NE(m.find("invalid property id 99 for \"level\" of type 'GParamInt' in 'KezLogRecord'"),
              std::string::npos)
        << m;
  }
  EXPECT_TRUE(kez_log_record_is_equal(r, before));
  g_value_unset(&v);
  g_object_unref(before);
  g_object_unref(r);
}

TEST(GeneratedType, NewSetsConstructPropertiesInDeclarationOrder)
{
  KezTestRecord *r = kez_test_record_new(42, "forty-two");
  gint number = 0;
  gchar *name = NULL;
  // Starts at the value that is not the default, so reading LIGHT proves that g_object_get wrote
  // to it.
  KezTestShade shade = KEZ_TEST_SHADE_DARK;
  g_object_get(r, "number", &number, "name", &name, "shade", &shade, NULL);
  EXPECT_EQ(number, 42);
  EXPECT_STREQ(name, "forty-two");
  EXPECT_EQ(shade, KEZ_TEST_SHADE_LIGHT); // the declared default
  // Strings read through g_object_get are copies that the caller has to free.
  g_free(name);

  kez_test_record_set_tag(r, "t1");
  // The getter hands out an allocated string as well, hence the g_free below.
  gchar *tag = kez_test_record_get_tag(r);
  EXPECT_STREQ(tag, "t1");
  g_free(tag);
  g_object_unref(r);
}

TEST(GeneratedType, EnumRegistersItsValues)
{
  GEnumClass *e = G_ENUM_CLASS(g_type_class_ref(kez_test_shade_get_type()));
  EXPECT_STREQ(g_type_name(kez_test_shade_get_type()), "KezTestShade");
  // Checked first because the next line reads through the result of the same lookup.
  ASSERT_NE(g_enum_get_value(e, 2), nullptr);
  EXPECT_STREQ(g_enum_get_value(e, 2)->value_nick, "dark");
  EXPECT_STREQ(g_enum_get_value(e, 1)->value_name, "KEZ_TEST_SHADE_LIGHT");
  g_type_class_unref(e);
}

// --- copy, copy_assign, is_equal

KezTestInner *inner(const char *label, int count)
{
  // The caller owns the returned reference. A record that stores the object takes another one,
  // which the reference counts in the tests below rely on.
  return KEZ_TEST_INNER(g_object_new(KEZ_TYPE_TEST_INNER, "label", label, "count", count, NULL));
}

// Builds a record whose fields all differ from zero except "shade", "tag" and possibly "inner",
// which may be NULL. The wide values expose truncation: 4000000000 does not fit a signed 32-bit
// integer, and the two 64-bit limits do not survive a 32-bit step.
KezTestRecord *record(const char *name, KezTestInner *in)
{
  KezTestRecord *r = kez_test_record_new(7, name);
  g_object_set(r, "unsigned-number", 4000000000u, "big", G_MAXUINT64, "signed-big", G_MININT64,
               "flag", TRUE, "ratio", 0.25f, "precise", 1e300, "inner", in, NULL);
  return r;
}

// One row of the equality table. The labels count only when the matching inner flag is true; rows
// without an object leave them at 0.
struct EqualityCase {
  const char *what;
  const char *name_a, *name_b;
  bool inner_a, inner_b;
  const char *label_a, *label_b;
  bool equal;
};

class ValueEquality : public ::testing::TestWithParam<EqualityCase>
{
};

// Runs one row through is_equal, copy and copy_assign, so each mix of NULL and set fields is tried
// on all three operations.
TEST_P(ValueEquality, FollowsFieldRules)
{
  const EqualityCase &c = GetParam();
  // Both objects get count 1, so only the labels can make them differ.
  KezTestInner *ia = c.inner_a ? inner(c.label_a, 1) : NULL;
  KezTestInner *ib = c.inner_b ? inner(c.label_b, 1) : NULL;
  KezTestRecord *a = record(c.name_a, ia);
  KezTestRecord *b = record(c.name_b, ib);
  // Compared in both directions, because a NULL on the left and a NULL on the right can take
  // different paths through the comparison.
  EXPECT_EQ(kez_test_record_is_equal(a, b), c.equal);
  EXPECT_EQ(kez_test_record_is_equal(b, a), c.equal);

  // A copy is always equal to its source, and shares no object with it.
  KezTestRecord *copy = kez_test_record_copy(a);
  EXPECT_TRUE(kez_test_record_is_equal(copy, a));
  if (ia) {
    // The copy holds a new inner object. Had it shared the source's object, the count on the next
    // line would be 3.
    EXPECT_NE(copy->priv->inner, ia);
    EXPECT_EQ(G_OBJECT(ia)->ref_count, 2u); // ours and a's
  } else {
    EXPECT_EQ(copy->priv->inner, nullptr);
  }
  // With no name both pointers are NULL and would compare equal, so the check for separate storage
  // needs a real string.
  if (c.name_a) {
    EXPECT_NE(copy->priv->name, a->priv->name);
  }

  // copy_assign makes the target equal to the source.
  EXPECT_EQ(kez_test_record_copy_assign(b, a), b);
  EXPECT_TRUE(kez_test_record_is_equal(a, b));
  for (GObject *o : {G_OBJECT(copy), G_OBJECT(a), G_OBJECT(b)})
    g_object_unref(o);
  // By now a has been released, so this drops the last reference to the object.
  if (ia)
    g_object_unref(ia);
  if (ib) {
    EXPECT_EQ(G_OBJECT(ib)->ref_count, 1u); // b released it on copy_assign
    g_object_unref(ib);
  }
}

// Rows with a NULL on one side come in mirrored pairs, so that each side is tried as the missing
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueEquality,
    ::testing::Values(
        EqualityCase{"same strings and objects", "n", "n", true, true, "x", "x", true},
        EqualityCase{"both strings NULL", NULL, NULL, false, false, 0, 0, true},
        EqualityCase{"NULL string against text", NULL, "n", false, false, 0, 0, false},
        EqualityCase{"text against NULL string", "n", NULL, false, false, 0, 0, false},
        EqualityCase{"different strings", "n", "m", false, false, 0, 0, false},
        EqualityCase{"both objects NULL", "n", "n", false, false, 0, 0, true},
        EqualityCase{"NULL object against object", "n", "n", false, true, 0, "x", false},
        EqualityCase{"object against NULL object", "n", "n", true, false, "x", 0, false},
        EqualityCase{"unequal objects", "n", "n", true, true, "x", "y", false}),
    [](const auto &info) {
      // Test names may hold only letters, digits and underscores, so "different strings" becomes
      // "different_strings". Two rows must not turn into the same name.
      std::string s = info.param.what;
      for (char &ch : s)
        if (!g_ascii_isalnum(ch))
          ch = '_';
      return s;
    });

TEST(ValueType, ScalarDifferencesMakeRecordsUnequal)
{
  using Change = void (*)(KezTestRecord *);
  // Each entry moves one field away from the value that record() or the type's default gives it,
  // for example number from 7 to 8 and flag from TRUE to FALSE. The 64-bit properties need the
  // casts, since a plain 1 would be passed as an int through the variable arguments.
  const std::pair<const char *, Change> changes[] = {
      {"number", [](KezTestRecord *r) { g_object_set(r, "number", 8, NULL); }},
      {"unsigned-number", [](KezTestRecord *r) { g_object_set(r, "unsigned-number", 1u, NULL); }},
      {"big", [](KezTestRecord *r) { g_object_set(r, "big", (guint64)1, NULL); }},
      {"signed-big", [](KezTestRecord *r) { g_object_set(r, "signed-big", (gint64)1, NULL); }},
      {"flag", [](KezTestRecord *r) { g_object_set(r, "flag", FALSE, NULL); }},
      {"ratio", [](KezTestRecord *r) { g_object_set(r, "ratio", 0.5, NULL); }},
      {"precise", [](KezTestRecord *r) { g_object_set(r, "precise", 2.0, NULL); }},
      {"shade", [](KezTestRecord *r) { g_object_set(r, "shade", KEZ_TEST_SHADE_DARK, NULL); }},
      {"tag", [](KezTestRecord *r) { g_object_set(r, "tag", "t", NULL); }},
  };
  for (const auto &[prop, change] : changes) {
    KezTestRecord *a = record("n", NULL);
    KezTestRecord *b = record("n", NULL);
    // Equality before the change is the baseline; without it the inequality below could come from
    // some other field.
    ASSERT_TRUE(kez_test_record_is_equal(a, b));
    change(b);
    EXPECT_FALSE(kez_test_record_is_equal(a, b)) << prop;
    // Copies the changed field back over the old one, which shows that copy_assign covers the same
    // field that is_equal looks at.
    kez_test_record_copy_assign(a, b);
    EXPECT_TRUE(kez_test_record_is_equal(a, b)) << prop;
    g_object_unref(a);
    g_object_unref(b);
  }
}

TEST(ValueType, CopyAssignToItselfKeepsEverything)
{
  KezTestInner *in = inner("x", 3);
  KezTestRecord *r = record("self", in);
  // The probe is independent of the record, so it still holds the old values if the
  // self-assignment damages them.
  KezTestRecord *probe = kez_test_record_copy(r);
  // An assignment that releases the old fields before reading the source would lose the name and
  // the inner object here, as source and target are the same.
  EXPECT_EQ(kez_test_record_copy_assign(r, r), r);
  EXPECT_TRUE(kez_test_record_is_equal(r, probe));
  // The very same inner object must remain, not an equal copy of it.
  EXPECT_EQ(r->priv->inner, in);
  g_object_unref(probe);
  g_object_unref(r);
  g_object_unref(in);
}

TEST(ValueType, CopyOfLogRecordKeepsTimesAndIds)
{
  KezLogRecord *r = kez_log_record_new("ctx", 400, "m");
  // Four different numbers, so that two mixed-up fields would show in the copy.
  g_object_set(r, "time-sec", 5, "time-usec", 6, "process-id", 7, "thread-id", 8, NULL);
  g_usleep(2);
  KezLogRecord *c = kez_log_record_copy(r);
  gint sec, usec, pid, tid;
  g_object_get(c, "time-sec", &sec, "time-usec", &usec, "process-id", &pid, "thread-id", &tid,
               NULL);
  EXPECT_EQ(sec, 5);
  EXPECT_EQ(usec, 6);
  EXPECT_EQ(pid, 7);
  EXPECT_EQ(tid, 8);
  EXPECT_TRUE(kez_log_record_is_equal(c, r));
  g_object_unref(c);
  g_object_unref(r);
}

// --- lists

TEST(ListType, RemoveOfAnObjectAddedTwiceRemovesTheFirstOnly)
{
  KezTestEmitterList *list = kez_test_emitter_list_new();
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(list), "KezTestEmitterList");
  KezTestEmitter *a = KEZ_TEST_EMITTER(g_object_new(KEZ_TYPE_TEST_EMITTER, NULL));
  KezTestEmitter *b = KEZ_TEST_EMITTER(g_object_new(KEZ_TYPE_TEST_EMITTER, NULL));
  kez_test_emitter_list_append(list, a);
  kez_test_emitter_list_append(list, b);
  kez_test_emitter_list_append(list, a);
  // One reference is the test's own and the list holds one for each of the two entries.
  EXPECT_EQ(G_OBJECT(a)->ref_count, 3u);
  kez_test_emitter_list_remove(list, a);
  ASSERT_EQ(kez_test_emitter_list_size(list), 2);
  // The list a, b, a has become b, a: the first match went and the rest moved up in order. Filling
  // the gap with the last element would have left a, b instead.
  EXPECT_EQ(list->priv->array->pdata[0], (gpointer)b);
  EXPECT_EQ(list->priv->array->pdata[1], (gpointer)a);
  EXPECT_EQ(G_OBJECT(a)->ref_count, 2u);
  kez_test_emitter_list_remove(list, a);
  kez_test_emitter_list_remove(list, a); // absent: nothing
  EXPECT_EQ(kez_test_emitter_list_size(list), 1);
  EXPECT_EQ(G_OBJECT(a)->ref_count, 1u);
  // Releasing the list also releases its elements, so b falls back to the test's own reference.
  g_object_unref(list);
  EXPECT_EQ(G_OBJECT(b)->ref_count, 1u);
  g_object_unref(a);
  g_object_unref(b);
}

TEST(ListType, HasItemIsIdentityNotEquality)
{
  KezTestInnerList *list = kez_test_inner_list_new();
  KezTestInner *a = inner("same", 1);
  KezTestInner *twin = inner("same", 1);
  kez_test_inner_list_append(list, a);
  // The twin has the same label and count, which makes it equal by value; has_item still tells the
  // two apart by address.
  EXPECT_TRUE(kez_test_inner_is_equal(a, twin));
  EXPECT_TRUE(kez_test_inner_list_has_item(list, a));
  EXPECT_FALSE(kez_test_inner_list_has_item(list, twin));
  g_object_unref(list);
  g_object_unref(a);
  g_object_unref(twin);
}

TEST(ListType, PrependThenGetAtGivesTheElementWithOneMoreReference)
{
  KezTestInnerList *list = kez_test_inner_list_new();
  KezTestInner *a = inner("a", 1);
  KezTestInner *b = inner("b", 2);
  kez_test_inner_list_append(list, a);
  kez_test_inner_list_prepend(list, b);
  KezTestInner *first = kez_test_inner_list_get_at(list, 0);
  EXPECT_EQ(first, b);
  // The three references are the test's own, the list's, and the one get_at added for its caller,
  // who must release it.
  EXPECT_EQ(G_OBJECT(b)->ref_count, 3u);
  g_object_unref(first);
  g_object_unref(list);
  g_object_unref(a);
  g_object_unref(b);
}

TEST(ListType, GetAtOutsideTheListIsRefused)
{
  KezTestInnerList *list = kez_test_inner_list_new();
  KezTestInner *a = inner("a", 1);
  kez_test_inner_list_append(list, a);
  LogCapture capture("KEZ");
  // With one element only index 0 is valid. The row holds the nearest misses on both sides, -1 and
  // 1, and the extremes of the type, which would expose a faulty sign conversion.
  for (gint index : {-1, 1, 1000, G_MININT, G_MAXINT})
    EXPECT_EQ(kez_test_inner_list_get_at(list, index), nullptr) << index;
  // Each refused index leaves exactly one message in the KEZ domain.
  EXPECT_EQ(capture.messages.size(), 5u);
  // The refused calls must not have touched the count: one reference is the test's and one the
  // list's.
  EXPECT_EQ(G_OBJECT(a)->ref_count, 2u);
  g_object_unref(list);
  g_object_unref(a);
}

TEST(ListType, ForEachRereadsTheSizeSoRemovalDuringTheWalkIsSafe)
{
  KezTestEmitterList *list = kez_test_emitter_list_new();
  KezTestEmitter *items[3];
  for (auto &item : items) {
    item = KEZ_TEST_EMITTER(g_object_new(KEZ_TYPE_TEST_EMITTER, NULL));
    kez_test_emitter_list_append(list, item);
    // Leaves the list as the only owner, so an element removed during the walk is destroyed as
    // soon as its last temporary reference goes.
    g_object_unref(item);
  }
  struct Walk {
    KezTestEmitterList *list;
    int calls;
  } walk = {list, 0};
  // The walk starts with three elements. The visit to the first removes the third, the visit to
  // the second finds itself last and removes nothing, and index 2 then equals the size, so it ends
  // after two calls.
  kez_test_emitter_list_for_each(
      list,
      [](gpointer element, gpointer data) {
        Walk *w = static_cast<Walk *>(data);
        w->calls++;
        // Removing the last element shortens the walk instead of reading past the end.
        KezTestEmitter *last =
            kez_test_emitter_list_get_at(w->list, kez_test_emitter_list_size(w->list) - 1);
        // The element being visited stays in the list, since removing it would take away the
        // list's reference to it.
        if (last != element)
          kez_test_emitter_list_remove(w->list, last);
        // Balances the reference from get_at. For an element that was just removed this is the
        // last one.
        g_object_unref(last);
      },
      &walk);
  EXPECT_EQ(walk.calls, 2);
  EXPECT_EQ(kez_test_emitter_list_size(list), 2);
  g_object_unref(list);
}

TEST(ListType, ValueListsCopyDeeplyAndCompareInOrder)
{
  KezTestInnerList *src = kez_test_inner_list_new();
  // The counts 0, 1 and 2 make the elements distinct, which the order check further down needs.
  for (int i = 0; i < 3; i++) {
    KezTestInner *e = inner("e", i);
    kez_test_inner_list_append(src, e);
    g_object_unref(e);
  }
  KezTestInnerList *copy = kez_test_inner_list_copy(src);
  ASSERT_EQ(kez_test_inner_list_size(copy), 3);
  EXPECT_TRUE(kez_test_inner_list_is_equal(copy, src));
  EXPECT_NE(copy->priv->array->pdata[0], src->priv->array->pdata[0]);

  KezTestInnerList *other = kez_test_inner_list_new();
  KezTestInner *x = inner("x", 9);
  // The target starts with an element of its own, to show that copy_assign replaces the content
  // instead of adding to it.
  kez_test_inner_list_append(other, x);
  EXPECT_FALSE(kez_test_inner_list_is_equal(other, src));
  kez_test_inner_list_copy_assign(other, src);
  EXPECT_TRUE(kez_test_inner_list_is_equal(other, src));
  // The replaced element was released by the list, leaving only the test's reference.
  EXPECT_EQ(G_OBJECT(x)->ref_count, 1u);
  // Assigning a list to itself must not empty it before it is read.
  kez_test_inner_list_copy_assign(other, other);
  EXPECT_EQ(kez_test_inner_list_size(other), 3);

  // Same length, different order: not equal.
  g_ptr_array_remove_index(copy->priv->array, 0);
  // Dropping the first element and appending an equal one turns 0, 1, 2 into 1, 2, 0, so size and
  // content match and only the order differs.
  KezTestInner *e0 = inner("e", 0);
  kez_test_inner_list_append(copy, e0);
  g_object_unref(e0);
  EXPECT_FALSE(kez_test_inner_list_is_equal(copy, src));

  // The text is appended to the given string, which comes back as the result. The three elements
  // do not show up in it.
  GString *s = kez_test_inner_list_write_serialize(src, g_string_new(NULL));
  EXPECT_STREQ(s->str, "<TestInnerList/>");
  g_string_free(s, TRUE);
  for (GObject *o : {G_OBJECT(src), G_OBJECT(copy), G_OBJECT(other), G_OBJECT(x)})
    g_object_unref(o);
}

TEST(ListTypeDeath, AppendOfNullNamesTheElementType)
{
  // This style starts the test program anew for the child instead of continuing from a bare fork,
  // which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezTestInnerList *list = kez_test_inner_list_new();
  EXPECT_DEATH(kez_test_inner_list_append(list, NULL), "assertion failed: \\(keztestinner\\)");
  // The statement runs in the child process only. The parent's list keeps its array, so it can be
  // released normally at the end.
  EXPECT_DEATH(
      {
        list->priv->array = NULL; // as after finalize
        kez_test_inner_list_size(list);
      },
      "assertion failed: \\(priv->array\\)");
  g_object_unref(list);
}

// --- interface slots

gint square_area(KezTestShape *, gint scale)
{
  return scale * scale;
}

gchar *square_describe(KezTestShape *)
{
  // The result has to be allocated, as the caller frees it.
  return g_strdup("square");
}

} // namespace

// Defined outside the unnamed namespace and with C linkage, so that other translation units can
// refer to it by this exact name.
extern "C" void kez_test_square_test_shape_iface_init(KezTestShapeInterface *iface)
{
  iface->area = square_area;
  iface->describe = square_describe;
}

// Leaves every slot unset on purpose; the death test on the blob depends on it.
extern "C" void kez_test_blob_test_shape_iface_init(KezTestShapeInterface *) {}

namespace
{

TEST(InterfaceType, PublicOperationsCallTheSlots)
{
  KezTestSquare *sq = kez_test_square_new();
  EXPECT_TRUE(KEZ_IS_TEST_SHAPE(sq));
  EXPECT_STREQ(g_type_name(kez_test_shape_get_type()), "KezTestShape");
  EXPECT_EQ(kez_test_shape_area((KezTestShape *)sq, 3), 9);
  gchar *d = kez_test_shape_describe((KezTestShape *)sq);
  EXPECT_STREQ(d, "square");
  g_free(d);
  int changed = 0;
  // The swapped connection passes the counter as the first argument. The plus sign turns the
  // lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect_swapped(sq, "changed", G_CALLBACK(+[](int *n) { (*n)++; }), &changed);
  g_signal_emit_by_name(sq, "changed");
  EXPECT_EQ(changed, 1);
  g_object_unref(sq);
}

TEST(InterfaceTypeDeath, UnsetSlotIsAProgrammingError)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KezTestBlob *blob = kez_test_blob_new();
  // The public operation checks the slot before calling through it, so the failure names the
  // missing slot.
  EXPECT_DEATH(kez_test_shape_area((KezTestShape *)blob, 1), "assertion failed: \\(ifa->area\\)");
  g_object_unref(blob);
}

// --- signals and marshallers

TEST(Marshallers, SignalsCarryEveryArgumentAndTheResult)
{
  KezTestEmitter *e = KEZ_TEST_EMITTER(g_object_new(KEZ_TYPE_TEST_EMITTER, NULL));
  KezTestInner *endpoint = inner("ep", 1);
  struct Seen {
    std::string text;
    int number = 0;
    gpointer object = nullptr;
    gboolean flag = FALSE;
    gpointer instance = nullptr;
  } seen;
  // In a normal connection the instance comes first, then the signal's arguments, then the user
  // data.
  g_signal_connect(e, "notify-config",
                   G_CALLBACK(+[](KezTestEmitter *self, const char *name, int value, Seen *s) {
                     s->instance = self;
                     s->text = name;
                     s->number = value;
                     // The result must have the width of gboolean, which is an int; a C++ bool is
                     // narrower than what the marshaller expects from the callback.
                     return (gboolean)(value > 10);
                   }),
                   &seen);
  gboolean accepted = FALSE;
  // For a signal with a result, the last argument is the place to store it. 11 is above 10, so the
  // handler's TRUE has to replace the FALSE set above.
  g_signal_emit_by_name(e, "notify-config", "cfg", 11, &accepted);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(seen.instance, (gpointer)e);
  EXPECT_EQ(seen.text, "cfg");
  EXPECT_EQ(seen.number, 11);

  // Swapped: the user data comes first, the instance last.
  g_signal_connect_swapped(
      e, "call-confirm",
      G_CALLBACK(+[](Seen *s, int id, gpointer ep, const char *text, gboolean flag, gpointer self) {
        s->number = id;
        s->object = ep;
        s->text = text;
        s->flag = flag;
        s->instance = self;
      }),
      &seen);
  // The fields still hold values from the first signal, such as number 11, so the checks below can
  // pass only if this handler ran.
  g_signal_emit_by_name(e, "call-confirm", 5, endpoint, "sdp", TRUE);
  EXPECT_EQ(seen.number, 5);
  EXPECT_EQ(seen.object, (gpointer)endpoint);
  EXPECT_EQ(seen.text, "sdp");
  EXPECT_TRUE(seen.flag);
  EXPECT_EQ(seen.instance, (gpointer)e);

  g_object_unref(endpoint);
  g_object_unref(e);
}

TEST(Marshallers, WrongParameterCountIsReportedAndNothingIsCalled)
{
  int calls = 0;
  GClosure *closure = g_cclosure_new_swap(G_CALLBACK(+[](int *n) { (*n)++; }), &calls, NULL);
  // This marshaller expects three values, the instance and two integers. Only two are passed
  // below.
  g_closure_set_marshal(closure, kez_marshal_VOID__INT_INT);
  GValue params[2] = {G_VALUE_INIT, G_VALUE_INIT};
  g_value_init(&params[0], G_TYPE_POINTER);
  g_value_init(&params[1], G_TYPE_INT);
  {
    LogCapture capture("KEZ");
    g_closure_invoke(closure, NULL, 2, params, NULL);
    ASSERT_EQ(capture.messages.size(), 1u);
    // The count check logs a critical message and returns before the callback is reached.
    EXPECT_EQ(capture.messages[0].first & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
    EXPECT_NE(capture.messages[0].second.find("n_param_values == 3"), std::string::npos);
  }
  EXPECT_EQ(calls, 0);

  // The counterpart case: three values are the right count here, so the missing place for the
  // result is the only thing left to object to.
  GClosure *with_result = g_cclosure_new(G_CALLBACK(+[]() { return TRUE; }), NULL, NULL);
  g_closure_set_marshal(with_result, kez_marshal_BOOLEAN__STRING_INT);
  GValue three[3] = {G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT};
  g_value_init(&three[0], G_TYPE_POINTER);
  g_value_init(&three[1], G_TYPE_STRING);
  g_value_init(&three[2], G_TYPE_INT);
  {
    LogCapture capture("KEZ");
    g_closure_invoke(with_result, NULL, 3, three, NULL);
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_NE(capture.messages[0].second.find("return_value != NULL"), std::string::npos);
  }
  for (auto &v : params)
    g_value_unset(&v);
  for (auto &v : three)
    g_value_unset(&v);
  // A new closure has one floating reference. Taking a reference and sinking leaves exactly one
  // owned reference, which the next line drops to free the closure.
  g_closure_sink(g_closure_ref(closure));
  g_closure_unref(closure);
  g_closure_sink(g_closure_ref(with_result));
  g_closure_unref(with_result);
}

} // namespace
