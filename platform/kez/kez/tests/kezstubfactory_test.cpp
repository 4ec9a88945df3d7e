// The simulated back end's factory: what it makes at construction, what it makes once and
// what anew on every request.
#include <gtest/gtest.h>

#include <string>

#include "kezstubcallagent.h"
#include "kezstubconnectionmanager.h"
#include "kezstubfactory.h"
#include "kezstubfloormanager.h"
#include "kezstubtestvalues.h"

namespace
{

TEST(StubFactory, MadeWithoutArgumentsCarriesStubAgentAndManager)
{
  KezStubFactory *f = kez_stub_factory_new(NULL, NULL);
  KezFactory *kf = KEZ_FACTORY(f);
  KezCallAgent *agent = kez_factory_provide_call_agent(kf);
  // ASSERT stops the test here on a wrong type, because the next step reads the "xml" property
  // that the stub agent is expected to have.
  ASSERT_TRUE(KEZ_IS_STUB_CALL_AGENT(agent));
  gchar *xml = NULL;
  g_object_get(agent, "xml", &xml, NULL);
  std::string doc = xml;
  g_free(xml);
  // Comparing with 0 demands that the document starts with this text; the checks after it accept
  // their text at any position.
  EXPECT_EQ(0u, doc.find("<?xml version=\"1.0\"?> <!--default_xml from kez_stub_factory--> "
                         "<ProvData ProvData=\"On\">"));
  EXPECT_NE(std::string::npos, doc.find("<MaxOutBandwidth>300</MaxOutBandwidth>"));
  EXPECT_NE(std::string::npos, doc.find("<SignOnUri>" KEZ_STUB_TEST_USER "</SignOnUri>"));
  EXPECT_EQ(std::string::npos, doc.find('\n'));
  KezConnectionManager *m = kez_factory_get_connection_manager(kf);
  EXPECT_TRUE(KEZ_IS_STUB_CONNECTION_MANAGER(m));
  EXPECT_EQ(nullptr, kez_factory_get_network_agent(kf));
  g_object_unref(m);
  g_object_unref(agent);
  g_object_unref(f);
}

TEST(StubFactory, SameObjectsOnceOthersAnewEveryTime)
{
  KezStubCallAgent *given = kez_stub_call_agent_new();
  KezStubFactory *f = kez_stub_factory_new(KEZ_CALL_AGENT(given), NULL);
  KezFactory *kf = KEZ_FACTORY(f);
  KezCallAgent *agent = kez_factory_provide_call_agent(kf);
  EXPECT_EQ((gpointer)given, (gpointer)agent);
  g_object_unref(agent);

  using Getter = GObject *(*)(KezFactory *);
  // Casting the getters to one signature lets a single loop drive them. With same set to true, two
  // requests must return one pointer; with false, two different ones.
  struct {
    const char *name;
    Getter get;
    bool same;
  } table[] = {
      {"floor", (Getter)kez_factory_get_floor_manager, false},
      {"phonebook", (Getter)kez_factory_get_phonebook, false},
      {"presence", (Getter)kez_factory_get_presence_module, false},
      {"adaption", (Getter)kez_factory_get_bitrate_adaption, false},
      {"runner", (Getter)kez_factory_get_main_loop_runner, true},
      {"database", (Getter)kez_factory_get_bitrate_database, true},
      {"my-contacts", (Getter)kez_factory_get_my_contacts, true},
      {"recent-calls", (Getter)kez_factory_get_recent_calls, true},
  };
  for (auto &row : table) {
    // Both references are held while the pointers are compared. Releasing a first could let b be
    // built at the same address and look like the same object.
    GObject *a = row.get(kf), *b = row.get(kf);
    ASSERT_TRUE(a && b) << row.name;
    EXPECT_EQ(row.same, a == b) << row.name;
    g_object_unref(a);
    g_object_unref(b);
  }
  EXPECT_EQ(nullptr, kez_factory_get_initial_bitrate_selector(kf));
  // A renderer factory that was set is the one handed out.
  GObject *renderers = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
  // A bare GObject is enough behind this cast, since the test compares the pointer and calls no
  // renderer method.
  kez_factory_set_renderer_factory(kf, (KezRendererFactory *)renderers);
  GObject *got = (GObject *)kez_factory_get_renderer_factory(kf);
  EXPECT_EQ(renderers, got);
  g_object_unref(got);
  g_object_unref(renderers);
  // Closing twice stops the agent once; the agent drops later far-end requests.
  kez_stub_factory_close(f);
  kez_factory_stop(kf);
  g_object_unref(f);
  g_object_unref(given);
}

} // namespace
