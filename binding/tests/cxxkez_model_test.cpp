// The binding's object model, property members and lists: who holds which reference.
#include <gtest/gtest.h>

#include <glib-object.h>

#include <memory>
#include <sstream>
#include <string>

#include "cxxkez.h"
#include "kezfsm.h"

extern "C" {
// Declared with C linkage so that it resolves to the framework's C function; the tests pass its
// GType to make().
GType kez_media_session_get_type(void);
}

namespace
{

// A protocol stack that does nothing: the call agent only needs one to exist.
gboolean quiet(KezFsm *)
{
  // TRUE reports success, so a caller that checks the result carries on as if a real stack had
  // answered.
  return TRUE;
}
gboolean quiet_level(KezFsm *, gint)
{
  return TRUE;
}

// GObject calls this with the interface table to fill for the new type. Two slots share one stub
// because their signatures match; the trace level takes an extra argument and needs its own.
void quiet_fsm_init(gpointer iface, gpointer)
{
  auto *fsm = static_cast<KezFsmInterface *>(iface);
  fsm->setup_callbacks = quiet;
  fsm->force_stack_to_idle = quiet;
  fsm->set_trace_level = quiet_level;
}

GType quiet_fsm_type()
{
  // A function-local static runs the registration once, on first use. Later calls must get the
  // same GType, as a second registration under this name would fail.
  static GType type = [] {
    // The type adds no fields, so the sizes are those of GObject itself.
    GType t = g_type_register_static_simple(G_TYPE_OBJECT, "CxxkezQuietFsm", sizeof(GObjectClass),
                                            nullptr, sizeof(GObject), nullptr, GTypeFlags(0));
    GInterfaceInfo info = {quiet_fsm_init, nullptr, nullptr};
    // Added before the type is handed out, so no instance can exist without the interface.
    g_type_add_interface_static(t, kez_fsm_get_type(), &info);
    return t;
  }();
  return type;
}

// A framework object made directly, so a test sees every reference the binding takes.
template <class W> typename W::Handle *make(GType type)
{
  // The caller owns the single reference this returns and must unref it; wrappers built on the
  // object add their own on top.
  return static_cast<typename W::Handle *>(g_object_new(type, nullptr));
}

int count(void *object)
{
  // Reads the counter directly, without a wrapper that would change it. The object must still be
  // alive, and the cast lets the result compare with plain int literals.
  return static_cast<int>(G_OBJECT(object)->ref_count);
}

TEST(CxxkezReferences, UnboundWrapperCountsMinusOne)
{
  Kez::Contact unbound(static_cast<Kez::Contact::Handle *>(nullptr));
  // An unbound wrapper has no object to count, so it answers -1, a value no live object can have.
  // Other tests use it to detect an empty property.
  EXPECT_EQ(-1, unbound.ref_count());
  // Copying an unbound wrapper must not touch a reference count; the result is unbound as well and
  // compares equal.
  Kez::Contact copy(unbound);
  EXPECT_EQ(-1, copy.ref_count());
  EXPECT_TRUE(unbound == copy);
  EXPECT_EQ(nullptr, Kez::Contact::Null());
}

TEST(CxxkezReferences, CreatingConstructorHoldsTheOnlyReference)
{
  Kez::Contact contact("sip:a@example.com");
  // The reference that comes with the new object passes to the wrapper. Taking another would give
  // 2 and leak the object.
  EXPECT_EQ(1, contact.ref_count());
  Kez::MediaDeviceList list;
  EXPECT_EQ(1, list.ref_count());
  Kez::Codec codec;
  EXPECT_EQ(1, codec.ref_count());
}

TEST(CxxkezReferences, CopyAddsOneAndDeleteTakesOne)
{
  Kez::Contact contact("sip:a@example.com");
  auto *copy = new Kez::Contact(contact);
  EXPECT_EQ(2, contact.ref_count());
  EXPECT_TRUE(*copy == contact);
  delete copy;
  EXPECT_EQ(1, contact.ref_count());
}

// References one more wrapper of the object takes: one per class level.
template <class W> int references_per_wrapper(W &wrapper)
{
  int before = wrapper.ref_count();
  int held;
  {
    W copy(wrapper);
    // Copy and original count the same object, so the difference is what the copy took: 1 for a
    // Contact, 4 for a Conference. It is read inside the scope, before the copy's destructor gives
    // the references back.
    held = copy.ref_count() - before;
  }
  EXPECT_EQ(before, wrapper.ref_count()) << "deleting the copy releases all it took";
  return held;
}

// A conference made through the binding, with the few objects it needs.
struct CallParts {
  // Members are built in declaration order and destroyed in reverse. The first three must stay
  // above conference, whose initialiser takes their addresses.
  Kez::Config config;
  Kez::MainContextWrapper context;
  Kez::NoBitrateAdaption policy;
  Kez::Conference conference{&config, &context, &policy, Kez::ConferenceDirection::Outgoing,
                             "test"};
};

TEST(CxxkezReferences, OneReferencePerLevel)
{
  Kez::VsDebugAppender nested;
  Kez::ThreadLogAppender appender(&nested);
  EXPECT_EQ(2, references_per_wrapper(appender));
  Kez::Contact contact("sip:a@example.com");
  EXPECT_EQ(1, references_per_wrapper(contact));

  auto *quiet = static_cast<Kez::Fsm::Handle *>(g_object_new(quiet_fsm_type(), nullptr));
  Kez::Fsm fsm(quiet);
  // The wrapper has taken its own reference by now, so the test gives up the one g_object_new
  // returned.
  g_object_unref(quiet);
  Kez::WinNetworkAgent network;
  Kez::DnsProvider dns;
  Kez::SipCallAgent agent(&fsm, &network, &dns);
  EXPECT_EQ(3, references_per_wrapper(agent));

  CallParts call;
  EXPECT_EQ(4, references_per_wrapper(call.conference));

  auto *session = make<Kez::MediaSession>(kez_media_session_get_type());
  Kez::MediaSession wrapped(session);
  // One reference from make() plus four from the wrapper, one per class level.
  EXPECT_EQ(5, count(session));
  EXPECT_EQ(4, references_per_wrapper(wrapped));
  g_object_unref(session);
}

TEST(CxxkezReferences, DeletingThroughAnyBaseReleasesEveryLevel)
{
  CallParts call;
  int before = call.conference.ref_count();
  // Deleting through a base pointer relies on a virtual destructor. Without it the levels below
  // HoldObserver would keep their references and the count would stay above before.
  Kez::HoldObserver *as_observer = new Kez::Conference(call.conference);
  EXPECT_EQ(before + 4, call.conference.ref_count());
  delete as_observer;
  EXPECT_EQ(before, call.conference.ref_count());

  auto *session = make<Kez::MediaSession>(kez_media_session_get_type());
  // The same check through another base, with exact numbers: 1 + 4 = 5 while the wrapper lives,
  // and 1 after the delete.
  Kez::RtpListener *as_listener = new Kez::MediaSession(session);
  EXPECT_EQ(5, count(session));
  delete as_listener;
  EXPECT_EQ(1, count(session));
  g_object_unref(session);
}

TEST(CxxkezReferences, AssignmentKeepsOrMovesReferences)
{
  auto *object = make<Kez::MediaSession>(kez_media_session_get_type());
  Kez::MediaSession a(object), b(object);
  // One reference from make() and four for each of the two wrappers: 1 + 4 + 4 = 9.
  EXPECT_EQ(9, count(object));
  Kez::MediaSession &self = a;
  // An assignment that released first and took afterwards could destroy an object held by this
  // wrapper alone, so the count must come out unchanged.
  a = self;
  EXPECT_EQ(9, count(object)) << "self-assignment";
  a = b;
  EXPECT_EQ(9, count(object)) << "another wrapper of the same object";
  // The temporary is unbound, so a gives up its four references, 9 to 5, and gains none.
  a = Kez::MediaSession(static_cast<Kez::MediaSession::Handle *>(nullptr));
  EXPECT_EQ(5, count(object)) << "unbinding drops one reference per level";
  EXPECT_EQ(-1, a.ref_count());
  // Assigning the now unbound a empties b as well, which leaves just the reference from make().
  b = a;
  EXPECT_EQ(1, count(object));
  g_object_unref(object);
}

TEST(CxxkezReferences, IdentityNotContent)
{
  Kez::Contact a("sip:same@example.com"), b("sip:same@example.com");
  EXPECT_TRUE(a.is_equal(&b)) << "the framework's own value equality";
  // Two contacts built from one address are separate framework objects. The operators compare
  // which object is wrapped, so equal content is not enough, while the copy c below does compare
  // equal.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  Kez::Contact c(a);
  EXPECT_TRUE(a == c);
  EXPECT_FALSE(a != c);
}

TEST(CxxkezConversions, NullResultsBecomeEmptyStringAndNullPointer)
{
  Kez::ImIsComposingMessage *idle = Kez::ImIsComposingMessage::new_idle("");
  ASSERT_NE(nullptr, idle);
  Kez::Contact contact("sip:x@example.com");
  // No display name was set, so the getter's null result has to turn into an empty string.
  EXPECT_EQ("", contact.display_name.get());
  Kez::MediaSessionDescriptor descriptor("audio", "main");
  // A failed lookup gives a null pointer and not an unbound wrapper, so callers must test the
  // pointer before using it.
  EXPECT_EQ(nullptr, descriptor.get_codec_by_name("no-such-codec"));
  delete idle;
}

TEST(CxxkezConversions, TypeTests)
{
  Kez::ImIsComposingMessage *active = Kez::ImIsComposingMessage::new_active(60, "");
  ASSERT_NE(nullptr, active);
  const Kez::ImMessage *as_message = active;
  // The test looks at the framework object's type and not the static C++ type, so it recognises
  // the message behind a base pointer.
  EXPECT_TRUE(Kez::ImIsComposingMessage::is_im_is_composing_message(as_message));
  EXPECT_FALSE(Kez::ImHtmlTextMessage::is_im_html_text_message(as_message));
  EXPECT_FALSE(Kez::ImIsComposingMessage::is_im_is_composing_message(nullptr));
  Kez::ImMessage unbound(static_cast<Kez::ImMessage::Handle *>(nullptr));
  // A wrapper without an object has no type to examine, so the answer is false, the same as for a
  // null pointer.
  EXPECT_FALSE(Kez::ImIsComposingMessage::is_im_is_composing_message(&unbound));
  delete active;
}

TEST(CxxkezProperties, StringPropertyNullReadsEmptyAndRoundTrips)
{
  Kez::Contact contact("sip:a@example.com");
  EXPECT_TRUE(contact.display_name == "");
  // The string stands on the left here and the property on the right; both orders need an operator
  // of their own.
  EXPECT_TRUE(std::string() == contact.display_name);
  contact.display_name.set("Ann");
  EXPECT_EQ("Ann", contact.display_name.get());
  EXPECT_TRUE(contact.display_name == "Ann");
  EXPECT_TRUE("Bob" != contact.display_name);
  std::ostringstream out;
  out << contact.display_name;
  EXPECT_EQ("Ann", out.str());
}

TEST(CxxkezProperties, ScalarProperties)
{
  Kez::LogRecord record("ctx", Kez::LogRecordLevel(3), "text");
  // The constructor takes the enum, but the property reads and writes plain integers.
  EXPECT_EQ(3, record.level.get());
  record.level.set(5);
  EXPECT_EQ(5, record.level.get());
  EXPECT_EQ("ctx", record.context.get());
  Kez::MediaDevice device;
  device.name.set("mic");
  EXPECT_EQ("mic", device.name.get());
}

// Every scalar kind passes through the variable argument list with its own width.
TEST(CxxkezProperties, ScalarKindsRoundTrip)
{
  Kez::AccumulatedStats stats;
  stats.restart_detected.set(true);
  EXPECT_TRUE(stats.restart_detected.get());
  // Reading back both values rules out a getter that answers the same thing each time.
  stats.restart_detected.set(false);
  EXPECT_FALSE(stats.restart_detected.get());
  // This is 4294967297, one bit wider than 32 bits. Passed or read at 32-bit width it would come
  // back as 1.
  stats.bytes_sent.set(0x1'0000'0001ULL);
  EXPECT_EQ(0x1'0000'0001ULL, stats.bytes_sent.get());
  // C promotes a float in a variable argument list to double, so the setter and getter must allow
  // for that. 0.25 is exact in binary and loses nothing on the way.
  stats.current_fraction_lost.set(0.25f);
  EXPECT_FLOAT_EQ(0.25f, stats.current_fraction_lost.get());
  stats.jitter.set(-7);
  EXPECT_EQ(-7, stats.jitter.get());

  Kez::BitrateDatabaseEntry entry;
  // Above the signed 32-bit maximum of 2147483647 but within unsigned range, so handling it as a
  // signed int would turn it negative.
  entry.send_rate.set(4000000000u);
  EXPECT_EQ(4000000000u, entry.send_rate.get());

  Kez::WindowInfo window(int64_t(1) << 40);
  // Needs all 64 bits, and so a platform where long has them; cut to 32 bits, the handle would
  // read 0.
  EXPECT_EQ(long(1) << 40, window.window_handle.get());
  // A negative value beyond 32 bits checks that sign and upper half both survive.
  window.window_handle.set(-(long(1) << 33));
  EXPECT_EQ(-(long(1) << 33), window.window_handle.get());
}

TEST(CxxkezProperties, ObjectPropertyNullAndReferences)
{
  Kez::PbContact contact;
  // An object property is returned as a wrapper by value, so an unset one shows up as an unbound
  // wrapper with a count of -1.
  Kez::PresenceContext none = contact.presence.get();
  EXPECT_EQ(-1, none.ref_count());
  Kez::PresenceContext presence("sip:a@example.com", Kez::PresenceContextPresenceStatus::Online,
                                "");
  contact.presence.set(&presence);
  Kez::PresenceContext stored = contact.presence.get();
  ASSERT_NE(-1, stored.ref_count());
  EXPECT_EQ("sip:a@example.com", stored.presentity.get());
  // Taken as a baseline because contact, presence and stored all hold the object. One more read
  // adds 1 and gives it back at the end of its scope.
  int held = stored.ref_count();
  {
    Kez::PresenceContext read = contact.presence.get();
    EXPECT_TRUE(read == stored);
    EXPECT_EQ(held + 1, stored.ref_count());
  }
  EXPECT_EQ(held, stored.ref_count()) << "reading leaves the count as it was";
  contact.presence.set(nullptr);
  EXPECT_EQ(-1, contact.presence.get().ref_count());
}

TEST(CxxkezProperties, PropertiesFollowARebind)
{
  Kez::Contact a("sip:a@example.com"), b("sip:b@example.com");
  Kez::Contact w(a);
  EXPECT_EQ("sip:a@example.com", w.uri.get());
  // Rebinds w to b's object. Its property members must look up the current object at each access;
  // one that remembered the first would still read a's address, and the write below would land in
  // a.
  w = b;
  EXPECT_EQ("sip:b@example.com", w.uri.get());
  w.display_name.set("Bee");
  EXPECT_EQ("Bee", b.display_name.get());
  EXPECT_EQ("", a.display_name.get());
}

TEST(CxxkezListeners, TwinsQueueUntilTheDispatcherIsDrained)
{
  Kez::ConferenceStatusListener without(static_cast<Kez::Dispatcher *>(nullptr));
  // A listener made without a dispatcher has an empty property, which again reads as an unbound
  // wrapper.
  EXPECT_EQ(-1, without.dispatcher.get().ref_count());

  CallParts call;
  Kez::Dispatcher dispatcher;
  int idle = call.conference.ref_count();
  {
    Kez::ConferenceStatusListener listener(&dispatcher);
    EXPECT_TRUE(listener.dispatcher.get() == dispatcher);
    // Queued twice on purpose: equal calls are not merged, so the conference gains two references.
    listener.event_on_conference_starting(&call.conference);
    listener.event_on_conference_starting(&call.conference);
    // Announces the waiting events without running them, as the unchanged idle + 2 shows.
    dispatcher.notify_pending_events();
    EXPECT_EQ(idle + 2, call.conference.ref_count()) << "each queued call holds the conference";
  }
  // The queued calls outlive the wrapper that queued them, and run only when drained.
  EXPECT_EQ(idle + 2, call.conference.ref_count());
  // Runs the queued calls and releases the references they held, which brings the count back to
  // idle.
  dispatcher.dispatch_events();
  EXPECT_EQ(idle, call.conference.ref_count());
}

TEST(CxxkezListeners, TypeTestOfAnotherImplementationIsFalse)
{
  Kez::FeccGrabber fecc(Kez::GrabberFactoryType::Fecc, "fecc", false);
  const Kez::Grabber *grabber = &fecc;
  EXPECT_FALSE(Kez::BaseGrabber::is_base_grabber(grabber));
  EXPECT_TRUE(Kez::FeccGrabber::is_fecc_grabber(grabber));
}

std::string names(Kez::MediaDeviceList &list)
{
  std::string out;
  for (int i = 0; i < list.size(); ++i) {
    // get_at() hands back a new wrapper that the caller must delete, so each one goes into a
    // unique_ptr for its turn of the loop.
    std::unique_ptr<Kez::MediaDevice> d(list.get_at(i));
    out += d->name.get();
  }
  return out;
}

TEST(CxxkezLists, OrderDuplicatesAndRemoval)
{
  Kez::MediaDeviceList list;
  Kez::MediaDevice a, b, c;
  a.name.set("A");
  b.name.set("B");
  c.name.set("C");
  EXPECT_EQ(0, list.size());
  EXPECT_FALSE(list.has_item(&a));
  // Removing an item from an empty list is allowed and changes nothing.
  list.remove(&a);
  // The three inserts build the list as A, then AB, then CAB.
  list.prepend(&a);
  list.append(&b);
  list.prepend(&c);
  EXPECT_EQ("CAB", names(list));
  // The same object may be in the list twice.
  list.append(&c);
  EXPECT_EQ("CABC", names(list));
  // Removes only the first match: CABC becomes ABC, and has_item() still finds the C at the end.
  list.remove(&c);
  EXPECT_EQ("ABC", names(list));
  EXPECT_TRUE(list.has_item(&c));
  EXPECT_FALSE(list.has_item(nullptr));
}

TEST(CxxkezLists, ElementsAreSharedNotCopied)
{
  Kez::MediaDeviceList list;
  auto *device = new Kez::MediaDevice;
  device->name.set("kept");
  list.append(device);
  EXPECT_EQ(2, device->ref_count());
  // The list's reference keeps the device alive after its first wrapper is gone.
  delete device;
  std::unique_ptr<Kez::MediaDevice> first(list.get_at(0)), second(list.get_at(0));
  EXPECT_NE(first.get(), second.get());
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ("kept", first->name.get());
  // One reference for the list and one for each of the two wrappers that get_at() made.
  EXPECT_EQ(3, first->ref_count());
}

} // namespace
