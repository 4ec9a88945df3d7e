// The binding over the framework's areas and its simulated back end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cxxkez.h"
#include "cxxkez_test_support.h"
#include "kezgrabberfactory.h"
#include "kezmediadevice.h"

namespace
{

// The program's start-up: the framework, its logger and fatal criticals.
const auto *environment = cxxkez_test::start_framework();

template <class T> using Owned = std::unique_ptr<T>;

TEST(CxxkezArea, TheLoggerTwiceIsOneObjectInTwoWrappers)
{
  Owned<Kez::Logger> a(Kez::Logger::the_logger()), b(Kez::Logger::the_logger());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(*a == *b);
}

TEST(CxxkezArea, StaticForwardersNeedNoInstance)
{
  using Kez::HoldMode;
  EXPECT_EQ(HoldMode::SendOnly, Kez::Hold::combine(HoldMode::SendReceive, HoldMode::SendOnly));
  EXPECT_EQ(HoldMode::Inactive, Kez::Hold::combine(HoldMode::SendOnly, HoldMode::ReceiveOnly));
  EXPECT_TRUE(Kez::Hold::supports_send(HoldMode::SendReceive));
}

// The enumerations whose framework values came last: each passes its framework value.
TEST(CxxkezArea, EnumerationsCarryTheFrameworkValues)
{
  const std::vector<std::pair<int, int>> cases{
      {int(Kez::ConferenceStatusListenerReferStatus::Failed), 2},
      {int(Kez::FloorManagerStatus::Revoked), 7},
      {int(Kez::HoldObserverMode::ReceiveOnly), 2},
      {int(Kez::LoginListenerFailure::RejectedByServerApplication), 8},
      {int(Kez::LoginListenerProgress::Registration), 1},
      {int(Kez::MediaSessionOrigin::Received), 1},
      {int(Kez::MediaSessionSessionType::Presentation), 1},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].second, cases[i].first) << "case " << i;
  EXPECT_EQ("SERVER_NOT_FOUND", Kez::LoginListener::get_failure_debug_string(
                                    int(Kez::LoginListenerFailure::ServerNotFound)));
}

TEST(CxxkezArea, ConfigurationMergeIsANewObject)
{
  Owned<Kez::Configuration> provisioned(Kez::Configuration::create_empty());
  Owned<Kez::Configuration> user(Kez::Configuration::create_empty());
  Owned<Kez::Configuration> defaults(Kez::Configuration::create_default());
  ASSERT_TRUE(provisioned && user && defaults);
  Owned<Kez::Configuration> merged(
      Kez::Configuration::merge(provisioned.get(), user.get(), defaults.get()));
  ASSERT_TRUE(merged);
  EXPECT_EQ(1, merged->ref_count());
  EXPECT_FALSE(*merged == *provisioned);
  EXPECT_FALSE(*merged == *user);
  EXPECT_FALSE(*merged == *defaults);
}

TEST(CxxkezArea, PeekLendsWithoutChangingTheCount)
{
  Kez::MediaEndpoint endpoint;
  Kez::Negotiator negotiator(&endpoint, nullptr);
  int held = endpoint.ref_count();
  for (int i = 0; i < 3; ++i) {
    Owned<Kez::MediaEndpoint> lent(negotiator.peek_local_signaled_ep());
    ASSERT_TRUE(lent);
    EXPECT_TRUE(*lent == endpoint);
    EXPECT_EQ(held + 1, endpoint.ref_count());
  }
  EXPECT_EQ(held, endpoint.ref_count());
  Owned<Kez::MediaEndpoint> got(negotiator.get_local_signaled_ep());
  EXPECT_EQ(held + 1, endpoint.ref_count()) << "a getter's own reference went";
}

TEST(CxxkezArea, SharedSessionTypesAreEqualButDistinctWrappers)
{
  Owned<Kez::MediaSessionType> a(Kez::MediaSessionType::audio()), b(Kez::MediaSessionType::audio());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->is_equal(b.get()));
  EXPECT_FALSE(a.get() == b.get());
  Owned<Kez::MediaSessionType> video(Kez::MediaSessionType::video());
  EXPECT_FALSE(a->is_equal(video.get()));
}

TEST(CxxkezArea, MissingResultsAreNull)
{
  Kez::MediaSessionDescriptor descriptor("audio", "main");
  EXPECT_EQ(nullptr, descriptor.get_codec_by_name("NO-SUCH-CODEC"));
  EXPECT_EQ(nullptr, Kez::MemoryBitrateDatabase::create_from_xml("x"));
  Kez::PbContactGroup group;
  Kez::PbContact contact;
  group.add_contact(&contact);
  EXPECT_EQ(nullptr, group.remove_contact_by_index(1));
  Owned<Kez::PbContact> removed(group.remove_contact_by_index(0));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed == contact);
  EXPECT_EQ(nullptr, Kez::RecentCalls::new_from_recent_calls_file(
                         "/nonexistent/cxxkez/recent-calls.xml", 10));
}

TEST(CxxkezArea, IsComposingMessage)
{
  Owned<Kez::ImIsComposingMessage> active(Kez::ImIsComposingMessage::new_active(60, ""));
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->is_active());
  EXPECT_EQ(60, active->get_refresh());
  Owned<Kez::ImIsComposingMessage> idle(Kez::ImIsComposingMessage::new_idle(""));
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->is_active());
}

TEST(CxxkezArea, ContactUriRoundTrip)
{
  Kez::Contact contact("sip:alice@example.com");
  EXPECT_EQ("sip:alice@example.com", contact.uri.get());
  contact.uri.set("sip:bob@example.com");
  EXPECT_EQ("sip:bob@example.com", contact.uri.get());
  Kez::Contact copy(contact);
  EXPECT_EQ("sip:bob@example.com", copy.uri.get());
}

// ------------------------------------------------------------ the simulated back end

bool wait_for_state(Kez::Persona &persona, Kez::PersonaState wanted)
{
  for (int i = 0; i < 1000; ++i) {
    if (persona.get_state() == wanted)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Grabbers with two named microphones, so the device list does not depend on the machine.
KezMediaDeviceList *two_microphones(KezGrabberFactory *, gint)
{
  KezMediaDeviceList *list = kez_media_device_list_new();
  for (const char *name : {"Mic One", "Mic Two"}) {
    KezMediaDevice *device = kez_media_device_new();
    g_object_set(device, "name", name, nullptr);
    kez_media_device_list_append(list, device);
    g_object_unref(device);
  }
  return list;
}

void microphones_init(gpointer iface, gpointer)
{
  static_cast<KezGrabberFactoryInterface *>(iface)->list_devices = two_microphones;
}

Kez::GrabberFactory::Handle *microphones_new()
{
  static GType type = [] {
    GType t =
        g_type_register_static_simple(G_TYPE_OBJECT, "CxxkezMicrophones", sizeof(GObjectClass),
                                      nullptr, sizeof(GObject), nullptr, GTypeFlags(0));
    GInterfaceInfo info = {microphones_init, nullptr, nullptr};
    g_type_add_interface_static(t, kez_grabber_factory_get_type(), &info);
    return t;
  }();
  return static_cast<Kez::GrabberFactory::Handle *>(g_object_new(type, nullptr));
}

struct SignedIn {
  Kez::StubFactory factory{nullptr, nullptr};
  Kez::Persona persona{&factory};
  SignedIn()
  {
    persona.start(nullptr);
    EXPECT_TRUE(wait_for_state(persona, Kez::PersonaState::Started));
  }
  ~SignedIn()
  {
    persona.sign_out();
    wait_for_state(persona, Kez::PersonaState::Stopped);
    persona.close();
  }
};

TEST(CxxkezStub, PersonaSignsInAndHoldsItsConference)
{
  SignedIn s;
  ASSERT_EQ(Kez::PersonaState::Started, s.persona.get_state());
  Kez::Contact far("sip:sim-b@sim.zuna.test");
  Kez::Conference *conference = s.persona.create_conference(&far);
  ASSERT_NE(nullptr, conference);
  int with_wrapper = conference->ref_count();
  ASSERT_EQ(1, s.persona.get_conference_count());
  Owned<Kez::Conference> again(s.persona.get_conference(0));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *conference);
  EXPECT_EQ(with_wrapper + 4, conference->ref_count()) << "four levels, four references";
  again.reset();
  EXPECT_EQ(with_wrapper, conference->ref_count());
  delete conference;
  // The manager still holds the call.
  ASSERT_EQ(1, s.persona.get_conference_count());
  Owned<Kez::Conference> kept(s.persona.get_conference(0));
  ASSERT_TRUE(kept);
  EXPECT_EQ(with_wrapper, kept->ref_count());
}

TEST(CxxkezStub, DeviceNamesOutliveTheirList)
{
  SignedIn s;
  auto *handle = microphones_new();
  Kez::GrabberFactory microphones(handle);
  g_object_unref(handle);
  s.factory.set_grabber_factory(&microphones);
  std::vector<std::unique_ptr<Kez::MediaDevice>> devices;
  {
    Owned<Kez::MediaDeviceList> list(s.persona.get_audio_input_devices());
    ASSERT_TRUE(list);
    for (int i = 0; i < list->size(); ++i)
      devices.emplace_back(list->get_at(i));
  }
  ASSERT_EQ(2u, devices.size());
  EXPECT_EQ("Mic One", devices[0]->name.get());
  EXPECT_EQ("Mic Two", devices[1]->name.get());
  EXPECT_EQ(1, devices[0]->ref_count()) << "the wrapper holds the last reference";
}

} // namespace
