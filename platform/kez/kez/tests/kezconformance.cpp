/* Conformance checks for the call model's interfaces and slot-based bases. */
#include "kezconformance.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kezbitrateadaption.h"
#include "kezbitratedatabase.h"
#include "kezcallagent.h"
#include "kezconnectionlistener.h"
#include "kezconnectionmanager.h"
#include "kezfactory.h"
#include "kezfloorlistener.h"
#include "kezfloormanager.h"
#include "kezholdobserver.h"
#include "kezinitialbitrateselector.h"
#include "kezprovisioning.h"

namespace kez::conformance
{
namespace
{

// A distinct value per argument position. Pointers are never followed by the callers, so a
// recognisable address stands in for every object and text.
template <typename T> T sample(int i)
{
  // The value depends only on the type and the index, so the expected arguments and result can be
  // rebuilt at need. Index 1 gives 1007 for an int, 1.5 for a double and 0x10040 for a pointer.
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(static_cast<uintptr_t>(0x10000 + 0x40 * i));
  else if constexpr (std::is_floating_point_v<T>)
    return static_cast<T>(i) + static_cast<T>(0.5);
  else
    return static_cast<T>(1000 + 7 * i);
}

// Argument positions are counted from 1, so this high index keeps the result apart from the
// arguments: an int result is 1000 + 7 * 99 = 1693.
constexpr int kResult = 99;

template <typename Owner, size_t Key, typename F> struct Probe;
template <typename Owner, size_t Key, typename R, typename... A>
struct Probe<Owner, Key, R (*)(A...)> {
  // A slot is a plain C function pointer and can carry no state of its own, so the record has to
  // be static. It outlives a single check, which is why check_slot resets the count before each
  // use.
  static inline int calls = 0;
  // Holds the arguments of the latest call, the instance included. It is not reset between checks,
  // so it means something only together with a call count of 1.
  static inline std::tuple<A...> seen;
  static R fn(A... a)
  {
    calls++;
    seen = std::tuple<A...>(a...);
    // A void slot has nothing to return, and sample<void> could not be compiled, so that branch is
    // dropped at compile time.
    if constexpr (!std::is_void_v<R>)
      return sample<R>(kResult);
  }
};

// Builds the argument tuple for a slot from its function type. The specialisation matches slots
// whose first parameter is a pointer to the instance.
template <typename F> struct Args;
template <typename R, typename Self, typename... A> struct Args<R (*)(Self *, A...)> {
  template <size_t... I>
  static std::tuple<Self *, A...> make(gpointer self, std::index_sequence<I...>)
  {
    // The instance is the real object, because the public caller finds its table through it. The
    // other arguments are samples numbered from 1, so two int parameters in a row receive 1007 and
    // 1014, and swapping them shows up.
    return std::tuple<Self *, A...>(static_cast<Self *>(self), sample<A>(int(I) + 1)...);
  }
  static std::tuple<Self *, A...> make(gpointer self)
  {
    return make(self, std::index_sequence_for<A...>{});
  }
};

// Records where each slot lies, to check the table's order and that nothing is left over.
struct Layout {
  // Size of the parent structure at the start of the table: GTypeInterface for interfaces,
  // GObjectClass for classes. The first slot must begin right here.
  size_t header;
  size_t total;
  // Name and byte offset, in the order in which the CHECK_SLOT lines ran. That order is the
  // expected order of the table.
  std::vector<std::pair<std::string, size_t>> slots;
};

// Walks the slots and demands that each begins where the one before ended. With 8-byte pointers
// and a 16-byte header, three slots must lie at 16, 24 and 32 and the table must be 40 bytes long.
void check_layout(const Layout &layout)
{
  size_t expected = layout.header;
  for (const auto &[name, offset] : layout.slots) {
    EXPECT_EQ(offset, expected) << name << " is out of its place in the table";
    // Continues from the real offset rather than the expected one, so a single misplaced slot does
    // not make all its followers fail as well.
    expected = offset + sizeof(gpointer);
  }
  // Catches slots appended after the last known one, which the loop cannot notice: they only make
  // the structure larger.
  EXPECT_EQ(layout.total, expected) << "the table has slots the checks do not know";
}

// Checks one slot by putting a probe into the live table, calling the public function and
// comparing what arrived and what came back. The table belongs to the class, not to the instance,
// so the original function has to be put back before the next user of the type.
template <typename Owner, size_t Key, typename F, typename Caller>
void check_slot(gpointer instance, F *slot, Caller caller, const char *name, const char *kind,
                Layout *layout)
{
  // Recorded before the first assertion. An empty slot ends this function early, but the layout
  // check that follows still sees a complete list.
  layout->slots.emplace_back(name, Key);
  // The assertion that can leave this function stands before the slot is overwritten. The later
  // ones are EXPECTs, which carry on after a failure and so reach the line that restores the slot.
  ASSERT_NE(*slot, nullptr) << name << " is not implemented";
  using P = Probe<Owner, Key, F>;
  using R = decltype(std::apply(caller, Args<F>::make(instance)));
  // Taken before the probe goes in, and written back at the end.
  F saved = *slot;
  // The statics survive from earlier tests. Without the reset, checking a second implementation of
  // the same interface would count 2 calls.
  P::calls = 0;
  *slot = &P::fn;
  // Kept in a variable because the same tuple serves the call, the comparison with what the probe
  // saw, and the call in the death test.
  auto args = Args<F>::make(instance);
  // The return type is that of the public caller, not of the slot. A void result cannot be stored
  // in a variable, hence the two branches.
  if constexpr (std::is_void_v<R>) {
    std::apply(caller, args);
  } else {
    R result = std::apply(caller, args);
    EXPECT_EQ(result, sample<R>(kResult)) << name << ": the slot's result is not handed back";
  }
  EXPECT_EQ(P::calls, 1) << name << ": the caller does not reach its slot once";
  // The tuple begins with the instance, so this also shows that the caller passes on the same
  // object it was given.
  EXPECT_TRUE(P::seen == args) << name << ": the arguments do not reach the slot unchanged";
  // The text the failing process must print, such as "ifa->prepare". It is matched as a regular
  // expression, and it ties the checks to the name of the table variable inside the public
  // callers: renaming that variable there makes this fail.
  std::string expression = std::string(kind) + "->" + name;
  // The statement runs in a child process, so the empty slot does not reach this one. Here the
  // probe is still installed afterwards, which is why the restoring line below is needed.
  EXPECT_DEATH(
      {
        *slot = nullptr;
        std::apply(caller, args);
      },
      expression)
      << name;
  *slot = saved;
}

// One name serves three purposes: the member of the table, the end of the public function's name
// and the text in messages. For kez_call_agent and prepare it pairs the slot ifa->prepare with
// kez_call_agent_prepare. The macro also expects local variables called instance and layout where
// it is used.
#define CHECK_SLOT(table, prefix, name, kind)                                                      \
  check_slot<std::remove_pointer_t<decltype(table)>,                                               \
             offsetof(std::remove_pointer_t<decltype(table)>, name)>(                              \
      instance, &table->name, prefix##_##name, #name, kind, &layout)

// Owns one reference to a fresh object, so an ASSERT that returns early from a check still
// releases it.
struct Instance {
  GObject *object;
  explicit Instance(GType type) : object(G_OBJECT(g_object_new(type, NULL))) {}
  ~Instance() { g_object_unref(object); }
};

// Returns the table that the object's class holds for the interface, or NULL if the class does not
// implement it; the checks assert on that first. It is the shared table itself, not a copy, so
// writing a slot changes what the public callers find.
template <typename Iface> Iface *iface_of(GObject *object, GType iface_type)
{
  return static_cast<Iface *>(g_type_interface_peek(G_OBJECT_GET_CLASS(object), iface_type));
}

} // namespace

void check_call_agent(GType type)
{
  // Makes each death test start the test program anew instead of merely forking, which matters
  // when other threads are running. The new process repeats the test up to the death statement, so
  // the code before it must behave the same on each run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezCallAgentInterface>(inst.object, KEZ_TYPE_CALL_AGENT);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezCallAgent";
  // An interface table starts with GTypeInterface, so the slots are expected directly behind it.
  // The list is filled by the CHECK_SLOT lines.
  Layout layout{sizeof(GTypeInterface), sizeof(KezCallAgentInterface), {}};
  // These lines follow the order of the members in the table. A slot that is added or moved there
  // needs the same change here, or check_layout reports it.
  CHECK_SLOT(ifa, kez_call_agent, prepare, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, stop, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, config, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, session_start, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, session_end, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, alert_confirm, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, accept_incoming_call, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, reject_incoming_call, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, ack_call_confirm, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, refer, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, refer_completed, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, refer_failed, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, get_network_location, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, update_session, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, accept_incoming_update, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, reject_incoming_update, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, send_fur, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, subscribe_provisioning, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, subscribe_presence, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, subscribe_presence_query, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, end_presence_subscription, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, publish_presence, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, get_presence_status, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, phonebook_search, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, get_current_transport, "ifa");
  CHECK_SLOT(ifa, kez_call_agent, im_message_send, "ifa");
  // Pins the number of slots itself. Removing a slot from the table together with its line here
  // would still satisfy check_layout, but not this.
  EXPECT_EQ(layout.slots.size(), 26u);
  check_layout(layout);
}

namespace
{

// One expected signal. The parameters leave out the emitting object, as GSignalQuery does.
struct SignalRow {
  const char *name;
  GType result;
  std::vector<GType> params;
};

// Handler for "notify-config" that accepts the document. The user data points to a counter in the
// test, which shows whether the handler ran.
gboolean answer_true(GObject *, const gchar *, gint, gpointer calls)
{
  (*static_cast<int *>(calls))++;
  return TRUE;
}

gboolean answer_false(GObject *, const gchar *, gint, gpointer calls)
{
  (*static_cast<int *>(calls))++;
  return FALSE;
}

} // namespace

void check_call_agent_signals(GType type)
{
  const GType I = G_TYPE_INT, B = G_TYPE_BOOLEAN, S = G_TYPE_STRING, O = G_TYPE_OBJECT;
  const GType N = G_TYPE_NONE, E = KEZ_TYPE_MEDIA_ENDPOINT;
  // Compared with the registered signals by position, so the order of the rows matters as much as
  // their content.
  const std::vector<SignalRow> rows = {
      {"ready", N, {}},
      {"update-session-accepted", N, {I, E}},
      {"update-session-rejected", N, {I}},
      {"incoming-update", N, {I, E}},
      {"incoming-update-req", N, {I}},
      {"alert-indication", N, {I}},
      {"call-confirm", N, {I, E, S, B}},
      {"call-reject", N, {I, I, S}},
      {"incoming-call", N, {I, O, E}},
      {"call-confirm-acked", N, {I, E}},
      {"incoming-refer", N, {I, S}},
      {"refer-confirmed", N, {I}},
      {"refer-rejected", N, {I}},
      {"remote-hangup", N, {I, I, S}},
      {"hangup-confirm", N, {I}},
      {"incoming-intra-request", N, {I}},
      {"subscribe-provisioning-result", N, {I, B, I, S}},
      {"notify-config", B, {S, I}},
      {"notify-refer-status", N, {I, I}},
      {"subscribe-presence-result", N, {I, S, B, S}},
      {"notify-presence", N, {I, S, O}},
      {"notify-query-presence", N, {I, S, O}},
      {"publish-presence-result", N, {I, B, S}},
      {"phonebook-search-results", N, {I, S, I}},
      {"phonebook-search-failure", N, {I, I}},
      {"registration-progress", N, {S}},
      {"provisioning-progress", N, {S}},
      {"network-connection-changed", N, {}},
      {"registration-failed", N, {S}},
      {"internal-configuration-failed", N, {S}},
      {"im-message-send-result", N, {I, B, S}},
      {"incoming-im-message", N, {O, O}},
  };
  // Creating an object loads its class and the interfaces it implements. The signals must be
  // registered before their ids can be listed.
  Instance inst(type);
  ASSERT_TRUE(g_type_is_a(type, KEZ_TYPE_CALL_AGENT));
  guint n = 0;
  guint *ids = g_signal_list_ids(KEZ_TYPE_CALL_AGENT, &n);
  // Has to stop the check on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(n, rows.size());
  for (guint i = 0; i < n; i++) {
    GSignalQuery q;
    g_signal_query(ids[i], &q);
    const SignalRow &row = rows[i];
    EXPECT_STREQ(q.signal_name, row.name) << "signal " << i + 1;
    EXPECT_TRUE(q.signal_flags & G_SIGNAL_RUN_LAST) << row.name;
    // The static-scope flag is a bit that may be mixed into the type value. It says how values are
    // passed and not which type they have, so it is masked out before comparing.
    EXPECT_EQ(q.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE, row.result) << row.name;
    ASSERT_EQ(q.n_params, row.params.size()) << row.name;
    for (guint p = 0; p < q.n_params; p++)
      EXPECT_EQ(q.param_types[p] & ~G_SIGNAL_TYPE_STATIC_SCOPE, row.params[p])
          << row.name << " argument " << p + 1;
  }
  g_free(ids);

  // Set to the opposite of the expected answer before each emission, so a result that was not
  // written cannot pass for a correct one.
  gboolean taken = TRUE;
  // The length 11 is that of the text "<ProvData/>". The last argument receives the signal's
  // return value.
  g_signal_emit_by_name(inst.object, "notify-config", "<ProvData/>", 11, &taken);
  EXPECT_FALSE(taken) << "a document nobody takes counts as refused";
  int first = 0, second = 0;
  // Handlers run in the order of connection, so the accepting one comes first. Its TRUE ends the
  // emission, and the refusing one must stay at 0 calls.
  gulong a = g_signal_connect(inst.object, "notify-config", G_CALLBACK(answer_true), &first);
  gulong b = g_signal_connect(inst.object, "notify-config", G_CALLBACK(answer_false), &second);
  taken = FALSE;
  g_signal_emit_by_name(inst.object, "notify-config", "<ProvData/>", 11, &taken);
  EXPECT_TRUE(taken) << "the first handler's answer decides";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "handlers after the first one that answered do not run";
  // With the first handler gone, the second one is reached and its FALSE becomes the result. This
  // shows that a refusal comes through as well, and not just the default.
  g_signal_handler_disconnect(inst.object, a);
  taken = TRUE;
  g_signal_emit_by_name(inst.object, "notify-config", "<ProvData/>", 11, &taken);
  EXPECT_FALSE(taken);
  EXPECT_EQ(second, 1);
  g_signal_handler_disconnect(inst.object, b);
}

void check_factory(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezFactoryInterface>(inst.object, KEZ_TYPE_FACTORY);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezFactory";
  Layout layout{sizeof(GTypeInterface), sizeof(KezFactoryInterface), {}};
  CHECK_SLOT(ifa, kez_factory, get_main_loop_runner, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_network_agent, "ifa");
  CHECK_SLOT(ifa, kez_factory, set_network_agent, "ifa");
  CHECK_SLOT(ifa, kez_factory, provide_call_agent, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_provisioning, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_floor_manager, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_connection_manager, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_phonebook, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_presence_module, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_my_contacts, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_recent_calls, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_renderer_factory, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_grabber_factory, "ifa");
  CHECK_SLOT(ifa, kez_factory, set_renderer_factory, "ifa");
  CHECK_SLOT(ifa, kez_factory, set_grabber_factory, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_bitrate_adaption, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_bitrate_database, "ifa");
  CHECK_SLOT(ifa, kez_factory, get_initial_bitrate_selector, "ifa");
  CHECK_SLOT(ifa, kez_factory, stop, "ifa");
  // Fixes the size of the table in the same way as for the call agent: 19 slots, which makes 16 +
  // 19 * 8 = 168 bytes with 8-byte pointers.
  EXPECT_EQ(layout.slots.size(), 19u);
  check_layout(layout);
}

void check_provisioning(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezProvisioningInterface>(inst.object, KEZ_TYPE_PROVISIONING);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezProvisioning";
  Layout layout{sizeof(GTypeInterface), sizeof(KezProvisioningInterface), {}};
  CHECK_SLOT(ifa, kez_provisioning, get_prov_data, "ifa");
  CHECK_SLOT(ifa, kez_provisioning, get_bootstrap_config, "ifa");
  CHECK_SLOT(ifa, kez_provisioning, start_bootstrap, "ifa");
  check_layout(layout);
  // Expected in this order of registration. Names, run-last flag and missing return value are
  // compared here, while the parameter types are not.
  const char *names[] = {"new-config", "error", "progress"};
  guint n = 0;
  guint *ids = g_signal_list_ids(KEZ_TYPE_PROVISIONING, &n);
  // Guards names[i] in the loop against a longer list of signals.
  ASSERT_EQ(n, G_N_ELEMENTS(names));
  for (guint i = 0; i < n; i++) {
    GSignalQuery q;
    g_signal_query(ids[i], &q);
    EXPECT_STREQ(q.signal_name, names[i]);
    EXPECT_TRUE(q.signal_flags & G_SIGNAL_RUN_LAST) << names[i];
    EXPECT_EQ(q.return_type, G_TYPE_NONE) << names[i];
  }
  g_free(ids);
}

void check_bitrate_adaption(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezBitrateAdaptionInterface>(inst.object, KEZ_TYPE_BITRATE_ADAPTION);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezBitrateAdaption";
  Layout layout{sizeof(GTypeInterface), sizeof(KezBitrateAdaptionInterface), {}};
  CHECK_SLOT(ifa, kez_bitrate_adaption, on_local_stats, "ifa");
  CHECK_SLOT(ifa, kez_bitrate_adaption, on_remote_stats, "ifa");
  CHECK_SLOT(ifa, kez_bitrate_adaption, on_vevo_stats, "ifa");
  CHECK_SLOT(ifa, kez_bitrate_adaption, decide_video_fec_mode, "ifa");
  CHECK_SLOT(ifa, kez_bitrate_adaption, decide_audio_fec_mode, "ifa");
  CHECK_SLOT(ifa, kez_bitrate_adaption, get_policy_name, "ifa");
  // Needs all CHECK_SLOT lines before it, because the end of the last recorded slot is compared
  // with the size of the table.
  check_layout(layout);
}

void check_bitrate_database(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezBitrateDatabaseInterface>(inst.object, KEZ_TYPE_BITRATE_DATABASE);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezBitrateDatabase";
  Layout layout{sizeof(GTypeInterface), sizeof(KezBitrateDatabaseInterface), {}};
  CHECK_SLOT(ifa, kez_bitrate_database, add, "ifa");
  CHECK_SLOT(ifa, kez_bitrate_database, search, "ifa");
  check_layout(layout);
}

void check_initial_bitrate_selector(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa =
      iface_of<KezInitialBitrateSelectorInterface>(inst.object, KEZ_TYPE_INITIAL_BITRATE_SELECTOR);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezInitialBitrateSelector";
  Layout layout{sizeof(GTypeInterface), sizeof(KezInitialBitrateSelectorInterface), {}};
  // If the two callers used each other's slot, the probe in the checked slot would count 0 calls
  // and the check would fail.
  CHECK_SLOT(ifa, kez_initial_bitrate_selector, select_send_rate, "ifa");
  CHECK_SLOT(ifa, kez_initial_bitrate_selector, select_recv_rate, "ifa");
  check_layout(layout);
}

void check_hold_observer(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezHoldObserverInterface>(inst.object, KEZ_TYPE_HOLD_OBSERVER);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezHoldObserver";
  Layout layout{sizeof(GTypeInterface), sizeof(KezHoldObserverInterface), {}};
  CHECK_SLOT(ifa, kez_hold_observer, notify_hold_change, "ifa");
  check_layout(layout);
}

void check_connection_listener(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Instance inst(type);
  gpointer instance = inst.object;
  auto *ifa = iface_of<KezConnectionListenerInterface>(inst.object, KEZ_TYPE_CONNECTION_LISTENER);
  ASSERT_NE(ifa, nullptr) << g_type_name(type) << " is no KezConnectionListener";
  Layout layout{sizeof(GTypeInterface), sizeof(KezConnectionListenerInterface), {}};
  CHECK_SLOT(ifa, kez_connection_listener, on_port_allocated, "ifa");
  // With a single slot the table must be exactly one pointer longer than its header.
  check_layout(layout);
}

void check_connection_manager(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Stands before the class is fetched, because the class is then read as a
  // KezConnectionManagerClass, which is right only for that type and its subclasses.
  ASSERT_TRUE(g_type_is_a(type, KEZ_TYPE_CONNECTION_MANAGER));
  Instance inst(type);
  gpointer instance = inst.object;
  // This is the table of the object's own class. GObject copies the parent's table into it when
  // the class is set up, so inherited defaults appear as filled slots, and the probes do not touch
  // the base class.
  auto *cls = KEZ_CONNECTION_MANAGER_GET_CLASS(inst.object);
  // The slots are expected right after GObjectClass, which holds as long as the base class derives
  // directly from GObject.
  Layout layout{sizeof(GObjectClass), sizeof(KezConnectionManagerClass), {}};
  CHECK_SLOT(cls, kez_connection_manager, configure, "cls");
  CHECK_SLOT(cls, kez_connection_manager, cleanup, "cls");
  CHECK_SLOT(cls, kez_connection_manager, allocate_ports, "cls");
  CHECK_SLOT(cls, kez_connection_manager, set_data_handler, "cls");
  CHECK_SLOT(cls, kez_connection_manager, clear_data_handler, "cls");
  CHECK_SLOT(cls, kez_connection_manager, bind_conn_to_remote, "cls");
  CHECK_SLOT(cls, kez_connection_manager, send_data, "cls");
  CHECK_SLOT(cls, kez_connection_manager, free_ports, "cls");
  check_layout(layout);
}

void check_floor_manager(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(g_type_is_a(type, KEZ_TYPE_FLOOR_MANAGER));
  Instance inst(type);
  gpointer instance = inst.object;
  auto *cls = KEZ_FLOOR_MANAGER_GET_CLASS(inst.object);
  Layout layout{sizeof(GObjectClass), sizeof(KezFloorManagerClass), {}};
  // The text "cls" takes the place of "ifa" because the callers of a class report a missing slot
  // as "cls->do_connect".
  CHECK_SLOT(cls, kez_floor_manager, do_connect, "cls");
  CHECK_SLOT(cls, kez_floor_manager, do_disconnect, "cls");
  CHECK_SLOT(cls, kez_floor_manager, request_floor, "cls");
  CHECK_SLOT(cls, kez_floor_manager, release_floor, "cls");
  check_layout(layout);
}

void check_floor_listener(GType type)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(g_type_is_a(type, KEZ_TYPE_FLOOR_LISTENER));
  Instance inst(type);
  gpointer instance = inst.object;
  auto *cls = KEZ_FLOOR_LISTENER_GET_CLASS(inst.object);
  Layout layout{sizeof(GObjectClass), sizeof(KezFloorListenerClass), {}};
  CHECK_SLOT(cls, kez_floor_listener, on_call_connected, "cls");
  CHECK_SLOT(cls, kez_floor_listener, on_floor_request_status, "cls");
  CHECK_SLOT(cls, kez_floor_listener, on_floor_update, "cls");
  check_layout(layout);
}

} // namespace kez::conformance
