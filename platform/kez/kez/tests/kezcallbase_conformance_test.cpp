// The conformance checks run against minimal implementations of every interface and base.
#include <gtest/gtest.h>

#include <cstring>

#include "kezbitrateadaption.h"
#include "kezbitratedatabase.h"
#include "kezcallagent.h"
#include "kezcallagent.priv.h"
#include "kezconformance.h"
#include "kezconnectionlistener.h"
#include "kezconnectionmanager.h"
#include "kezfactory.h"
#include "kezfloorlistener.h"
#include "kezfloormanager.h"
#include "kezholdobserver.h"
#include "kezinitialbitrateselector.h"
#include "kezprovisioning.h"

namespace
{

// Registers bare GObject types whose function slots all hold this one stub, then hands them to the
// checks in kez::conformance. Interfaces go through double_of, implementing and fill_iface,
// class-based types through subclass_of, and both paths end in fill_slots. The type ids sit in
// function statics because GObject type names are process-wide and cannot be registered twice. The
// stub adds a test failure when it is called, and the last test leaves the slots unfilled to reach
// an assertion.
void unreached()
{
  ADD_FAILURE() << "a slot ran that the checks had replaced";
}

// Fills every slot of a table (the bytes after its header) with a non-null function.
void fill_slots(gpointer table, size_t header, size_t total)
{
  void (*fn)() = unreached;
  // Treats the table after the header as an unbroken row of function pointers. With 8-byte
  // pointers, a 16-byte header and a 40-byte table, at takes 16, 24 and 32; a tail shorter than a
  // pointer stays untouched.
  for (size_t at = header; at + sizeof(fn) <= total; at += sizeof(fn))
    memcpy(static_cast<char *>(table) + at, &fn, sizeof(fn));
}

template <typename Iface> void fill_iface(gpointer g_iface, gpointer)
{
  // GObject has already stored the interface and instance type ids in GTypeInterface, so filling
  // starts after it.
  fill_slots(g_iface, sizeof(GTypeInterface), sizeof(Iface));
}

// One GObject type implementing @iface with every slot filled.
GType implementing(const char *name, GType iface, GInterfaceInitFunc init)
{
  GTypeInfo info = {};
  info.class_size = sizeof(GObjectClass);
  info.instance_size = sizeof(GObject);
  GType type = g_type_register_static(G_TYPE_OBJECT, name, &info, GTypeFlags(0));
  GInterfaceInfo iface_info = {init, NULL, NULL};
  g_type_add_interface_static(type, iface, &iface_info);
  return type;
}

template <typename Iface> GType double_of(const char *name, GType iface)
{
  // One static per Iface, not per name: a second call with the same Iface returns the first type
  // and ignores name. Three tests share TestCallAgent this way.
  static GType type = 0;
  if (!type)
    type = implementing(name, iface, fill_iface<Iface>);
  return type;
}

// A subclass of a slot-based base with every slot of its own class filled.
template <typename Class, typename Instance> GType subclass_of(const char *name, GType parent)
{
  static GType type = 0;
  if (!type) {
    GTypeInfo info = {};
    info.class_size = sizeof(Class);
    info.instance_size = sizeof(Instance);
    info.class_init = [](gpointer klass, gpointer) {
      // The class struct arrives as a copy of the parent's, so this replaces inherited slots too.
      // GObjectClass is skipped because g_object_new and g_object_unref need its functions.
      fill_slots(klass, sizeof(GObjectClass), sizeof(Class));
    };
    type = g_type_register_static(parent, name, &info, GTypeFlags(0));
  }
  return type;
}

TEST(Conformance, CallAgent)
{
  kez::conformance::check_call_agent(
      double_of<KezCallAgentInterface>("TestCallAgent", KEZ_TYPE_CALL_AGENT));
}

TEST(Conformance, CallAgentSignals)
{
  kez::conformance::check_call_agent_signals(
      double_of<KezCallAgentInterface>("TestCallAgent", KEZ_TYPE_CALL_AGENT));
}

gboolean take_document(KezCallAgent *, const gchar *document, gint length, gpointer)
{
  // "<ProvData/>" is 11 characters long, so that call satisfies both conditions, while "<Other/>"
  // with 8 fails on the length.
  return length == 11 && g_str_has_prefix(document, "<ProvData");
}

TEST(Conformance, ImplementationsEmitThroughTheGeneratedEmitters)
{
  GObject *agent = G_OBJECT(
      g_object_new(double_of<KezCallAgentInterface>("TestCallAgent", KEZ_TYPE_CALL_AGENT), NULL));
  // With no handler connected the emission gives FALSE, which shows that the TRUE below comes from
  // the handler.
  EXPECT_FALSE(kez_call_agent_emit_notify_config((KezCallAgent *)agent, "<ProvData/>", 11));
  g_signal_connect(agent, "notify-config", G_CALLBACK(take_document), NULL);
  EXPECT_TRUE(kez_call_agent_emit_notify_config((KezCallAgent *)agent, "<ProvData/>", 11));
  EXPECT_FALSE(kez_call_agent_emit_notify_config((KezCallAgent *)agent, "<Other/>", 8));
  g_object_unref(agent);
}

TEST(Conformance, Factory)
{
  kez::conformance::check_factory(double_of<KezFactoryInterface>("TestFactory", KEZ_TYPE_FACTORY));
}

TEST(Conformance, Provisioning)
{
  kez::conformance::check_provisioning(
      double_of<KezProvisioningInterface>("TestProvisioning", KEZ_TYPE_PROVISIONING));
}

TEST(Conformance, BitrateInterfaces)
{
  kez::conformance::check_bitrate_adaption(
      double_of<KezBitrateAdaptionInterface>("TestBitrateAdaption", KEZ_TYPE_BITRATE_ADAPTION));
  kez::conformance::check_bitrate_database(
      double_of<KezBitrateDatabaseInterface>("TestBitrateDatabase", KEZ_TYPE_BITRATE_DATABASE));
  kez::conformance::check_initial_bitrate_selector(double_of<KezInitialBitrateSelectorInterface>(
      "TestInitialBitrateSelector", KEZ_TYPE_INITIAL_BITRATE_SELECTOR));
}

TEST(Conformance, ObserversAndListeners)
{
  kez::conformance::check_hold_observer(
      double_of<KezHoldObserverInterface>("TestHoldObserver", KEZ_TYPE_HOLD_OBSERVER));
  kez::conformance::check_connection_listener(double_of<KezConnectionListenerInterface>(
      "TestConnectionListener", KEZ_TYPE_CONNECTION_LISTENER));
}

TEST(Conformance, ClassBases)
{
  // The connection manager's base fills its slots itself.
  kez::conformance::check_connection_manager(KEZ_TYPE_CONNECTION_MANAGER);
  kez::conformance::check_floor_manager(subclass_of<KezFloorManagerClass, KezFloorManager>(
      "TestFloorManager", KEZ_TYPE_FLOOR_MANAGER));
  kez::conformance::check_floor_listener(subclass_of<KezFloorListenerClass, KezFloorListener>(
      "TestFloorListener", KEZ_TYPE_FLOOR_LISTENER));
}

TEST(Conformance, MissingSlotsAreFoundAndFloorBaseSlotsMustBeOverridden)
{
  // The threadsafe style starts the test binary afresh for the death check instead of continuing
  // in a forked copy, which matters if threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The floor manager's base leaves its protocol slots to a subclass.
  GTypeInfo info = {};
  info.class_size = sizeof(KezFloorManagerClass);
  info.instance_size = sizeof(KezFloorManager);
  GType bare =
      g_type_register_static(KEZ_TYPE_FLOOR_MANAGER, "TestBareFloorManager", &info, GTypeFlags(0));
  KezFloorManager *fm = KEZ_FLOOR_MANAGER(g_object_new(bare, NULL));
  // The call aborts in a child process, and the pattern is matched against its stderr. The object
  // in this process is untouched and still needs its unref.
  EXPECT_DEATH(kez_floor_manager_request_floor(fm), "cls->request_floor");
  g_object_unref(fm);
}

} // namespace
