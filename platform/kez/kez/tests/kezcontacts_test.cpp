// Contacts and contact methods: the clean-up of a contact's methods, protocol names, order,
// and the group operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kezcontact.h"
#include "kezpbcontactgroup.h"
#include "kezuriutil.h"

namespace
{

// Short form of a contact method for the tables below. Fields left out keep their defaults, so
// {"sip:alice"} is a non-preferred method without type or protocol.
struct M {
  const char *uri;
  bool preferred = false;
  const char *type = NULL;
  const char *protocol = NULL;
};

// Returns a new object whose reference belongs to the caller.
KezContactMethod *method(const M &m)
{
  KezContactMethod *cm = kez_contact_method_new();
  g_object_set(cm, "uri", m.uri, "preferred", m.preferred, "type", m.type, "protocol", m.protocol,
               NULL);
  return cm;
}

KezPbContact *contact_with(const std::vector<M> &methods, const char *id = "x")
{
  KezPbContact *c = kez_pb_contact_new();
  g_object_set(c, "id", id, NULL);
  for (const M &m : methods) {
    KezContactMethod *cm = method(m);
    kez_pb_contact_add_contact_method(c, cm);
    // The contact holds its own reference, so the one from creation is given up here.
    g_object_unref(cm);
  }
  return c;
}

// Reads the URIs in their current order, which lets one comparison cover both what was kept and
// how it was sorted.
std::vector<std::string> uris(KezPbContact *c)
{
  std::vector<std::string> out;
  for (gint i = 0; i < kez_pb_contact_get_contact_methods_size(c); i++) {
    KezContactMethod *m = kez_pb_contact_get_contact_method(c, i);
    gchar *uri = NULL;
    g_object_get(m, "uri", &uri, NULL);
    // A std::string cannot be built from NULL, so a missing URI gets a visible text instead.
    out.push_back(uri ? uri : "(null)");
    g_free(uri);
    // The getter hands out a reference of its own, to be released on each pass.
    g_object_unref(m);
  }
  return out;
}

struct TrimCase {
  const char *name;
  std::vector<M> in;
  std::vector<std::string> out;
};

TEST(PbContact, TrimContactMethods)
{
  // The order ignores the scheme: "4711", "sip:a", "h323:b" are sorted as 4711, a, b. A preferred
  // method goes ahead of the others whatever its address, which is why tel:555 comes before
  // sip:alice and also survives although it is not SIP.
  const std::vector<TrimCase> cases = {
      {"non-SIP non-preferred dropped, preferred first",
       {{"sip:alice"}, {"h323:1234"}, {"tel:555", true}},
       {"tel:555", "sip:alice"}},
      {"only non-preferred non-SIP methods are all kept",
       {{"h323:1"}, {"tel:2"}},
       {"h323:1", "tel:2"}},
      {"a method without any protocol name keeps everything",
       {{"sip:a"}, {"h323:b"}, {"4711"}},
       {"4711", "sip:a", "h323:b"}},
      {"duplicates after the scheme, second one removed", {{"sip:bob"}, {"h323:BOB"}}, {"sip:bob"}},
      {"case-insensitive order", {{"sip:b"}, {"sip:A"}}, {"sip:A", "sip:b"}},
      {"white space stripped before judging", {{"  sip:z \t"}, {"sip:z"}}, {"sip:z"}},
      {"SIP in any case counts as SIP", {{"SIP:b"}, {"h323:c"}}, {"SIP:b"}},
  };
  for (const TrimCase &tc : cases) {
    KezPbContact *c = contact_with(tc.in);
    // Changes the contact in place, so the result is read from the same object.
    kez_pb_contact_trim_contact_methods(c);
    EXPECT_EQ(uris(c), tc.out) << tc.name;
    g_object_unref(c);
  }
}

TEST(ContactMethod, ProtocolName)
{
  // The cases show the order of the sources: with no scheme in the URI the protocol is used, then
  // the type. An empty string counts as not set, and NULL comes back when nothing is left.
  struct Case {
    M m;
    const char *name;
  } cases[] = {
      {{"h323:4711"}, "h323"},
      {{"4711", false, "video", ""}, "video"},
      {{"4711", false, "video", "h323"}, "h323"},
      {{"4711", false, "", ""}, NULL},
      {{NULL, false, "audio"}, "audio"},
  };
  for (const Case &tc : cases) {
    KezContactMethod *m = method(tc.m);
    gchar *name = kez_contact_method_get_protocol_name(m);
    // EXPECT_STREQ takes NULL as equal to NULL alone, so an empty name would not pass for a
    // missing one.
    EXPECT_STREQ(name, tc.name) << (tc.m.uri ? tc.m.uri : "(null)");
    g_free(name);
    g_object_unref(m);
  }
}

TEST(ContactMethod, CopyAndEquality)
{
  KezContactMethod *a = method({"sip:a", true, "video", NULL});
  // A separate object, so the change to b below leaves a as it was.
  KezContactMethod *b = kez_contact_method_copy(a);
  EXPECT_TRUE(kez_contact_method_is_equal(a, b));
  g_object_set(b, "protocol", "", NULL); // NULL and "" differ
  EXPECT_FALSE(kez_contact_method_is_equal(a, b));
  g_object_unref(a);
  g_object_unref(b);

  KezContact *c = kez_contact_new("sip:ann");
  gchar *name = NULL;
  g_object_get(c, "display-name", &name, NULL);
  EXPECT_STREQ(name, ""); // never NULL
  g_free(name);
  KezContact *d = kez_contact_copy(c);
  EXPECT_TRUE(kez_contact_is_equal(c, d));
  g_object_unref(c);
  g_object_unref(d);
}

TEST(PbContactGroup, LookupsSwapsAndRemovals)
{
  KezPbContactGroup *g = kez_pb_contact_group_new();
  KezPbContactGroup *sub = kez_pb_contact_group_new();
  g_object_set(sub, "id", "friends", NULL);
  // The group takes its own reference; the test's one is released at the end.
  kez_pb_contact_group_add_contact_group(g, sub);
  // A group without contacts still finds its sub-group by id, and not among the contacts.
  KezPbContactGroup *found = kez_pb_contact_group_get_contact_group_by_id(g, "friends");
  EXPECT_EQ(found, sub);
  g_object_unref(found);
  EXPECT_EQ(kez_pb_contact_group_get_contact_by_id(g, "friends"), nullptr);

  KezPbContact *ann = contact_with({{"sip:ann"}}, "ann");
  KezPbContact *bob = contact_with({{"sip:bob"}}, "bob");
  kez_pb_contact_group_add_contact(g, ann);
  // Swapping at the size (one past the end) gives NULL and changes nothing.
  EXPECT_EQ(kez_pb_contact_group_swap_contact_by_index(g, 1, bob), nullptr);
  // The refused swap must not have added bob, so ann is still the single contact.
  EXPECT_EQ(kez_pb_contact_group_get_contacts_size(g), 1);
  EXPECT_EQ(kez_pb_contact_group_swap_contact_by_index(g, -1, bob), nullptr);
  EXPECT_EQ(kez_pb_contact_group_get_contact(g, -1), nullptr);
  // Swapping by id hands back the old element with the list's reference.
  KezPbContact *old = kez_pb_contact_group_swap_contact_by_id(g, "ann", bob);
  EXPECT_EQ(old, ann);
  g_object_unref(old);
  // The id now belongs to nobody in the group, since bob has replaced ann, so the same call finds
  // nothing.
  EXPECT_EQ(kez_pb_contact_group_swap_contact_by_id(g, "ann", bob), nullptr);
  // Removal passes the list's reference to the caller, who has to release it, apart from the
  // test's own reference to bob.
  KezPbContact *removed = kez_pb_contact_group_remove_contact_by_id(g, "bob");
  EXPECT_EQ(removed, bob);
  g_object_unref(removed);
  EXPECT_EQ(kez_pb_contact_group_get_contacts_size(g), 0);
  EXPECT_EQ(kez_pb_contact_group_remove_contact_by_index(g, 0), nullptr);
  KezPbContactGroup *taken = kez_pb_contact_group_remove_contact_group_by_index(g, 0);
  EXPECT_EQ(taken, sub);
  g_object_unref(taken);
  g_object_unref(ann);
  g_object_unref(bob);
  g_object_unref(sub);
  g_object_unref(g);
}

TEST(PbContactGroupDeathTest, NullReplacementNamesTheArgument)
{
  KezPbContactGroup *g = kez_pb_contact_group_new();
  // The group is empty, so index 0 is already out of range and a valid contact would just give
  // NULL. Stopping here shows that the argument is checked before the index.
  EXPECT_DEATH(kez_pb_contact_group_swap_contact_by_index(g, 0, NULL), "contact");
  EXPECT_DEATH(kez_pb_contact_group_swap_contact_group_by_index(g, 0, NULL), "group");
  KezPbContact *c = kez_pb_contact_new();
  EXPECT_DEATH(kez_pb_contact_add_contact_method(c, NULL), "method");
  g_object_unref(c);
  g_object_unref(g);
}

// The matching of chats, contacts and presence updates by URI.
TEST(UriUtil, SameAddressAfterTheScheme)
{
  // A scheme is cut off and the rest is compared with case. In "a@x:5060" the colon belongs to the
  // port; taking "a@x" for a scheme would reduce both sides of that case to 5060 and make them
  // equal. "1x" begins with a digit and so is no scheme, and NULL equals the empty text.
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"sip:ann", "h323:ann", true},
      {"sip:ann", "sip:Ann", false},
      {"ann", "sip:ann", true},
      {"sip:a@x:5060", "sip:b@y:5060", false},
      {"sip:a@x:5060", "a@x:5060", true},
      {"a@x:5060", "b@y:5060", false},
      {"sips:bob", "bob", true},
      {"1x:bob", "bob", false},
      {NULL, "", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(kez_uri_util_same_address(c.a, c.b), c.same)
        << (c.a ? c.a : "(null)") << " vs " << c.b;
}

} // namespace
