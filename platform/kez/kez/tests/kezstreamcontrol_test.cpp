// The simple stream weight policy against a recording stream manager, and the control channel
// objects against recording delegates.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kezcontrolsender.h"
#include "kezconferencestreammanager.h"
#include "kezserialize.h"
#include "kezsimplestreamweightpolicy.h"

namespace
{

std::vector<std::pair<gint, gfloat>> g_requests;
KezConferenceStreamManager *g_manager_seen;

} // namespace

// The call's stream manager, as the policy reaches it.
extern "C" void
kez_conference_stream_manager_request_stream_based_on_quality(KezConferenceStreamManager *manager,
                                                              gint stream_id, gfloat quality)
{
  g_manager_seen = manager;
  g_requests.emplace_back(stream_id, quality);
}

namespace
{

KezStreamPolicyData *data(gint stream_id, gfloat weight, gfloat quality)
{
  KezStreamPolicyData *d = kez_stream_policy_data_new(stream_id, 100 + stream_id);
  g_object_set(d, "weight", weight, "quality", quality, NULL);
  return d;
}

TEST(StreamPolicyData, DefaultsAreNoQualityAndNoWeight)
{
  KezStreamPolicyData *d = kez_stream_policy_data_new(4, 9);
  gfloat weight = 1, quality = 0;
  gint stream = 0, participant = 0;
  g_object_get(d, "weight", &weight, "quality", &quality, "stream-id", &stream, "participant-id",
               &participant, NULL);
  EXPECT_EQ(weight, 0.0f);
  EXPECT_EQ(quality, -1.0f);
  EXPECT_EQ(stream, 4);
  EXPECT_EQ(participant, 9);
  g_object_unref(d);
}

TEST(SimpleStreamWeightPolicy, RequestsTheQualityWhereSetElseTheWeight)
{
  struct Case {
    const char *what;
    gfloat weight, quality, requested;
  } cases[] = {
      {"quality never set: the weight", 0.75f, -1.0f, 0.75f},
      {"quality 0.0 is a quality", 0.75f, 0.0f, 0.0f},
      {"quality set: the quality", 0.2f, 0.9f, 0.9f},
      {"any negative quality is unset", 0.5f, -0.01f, 0.5f},
  };
  KezStreamManagerPolicy *policy = KEZ_STREAM_MANAGER_POLICY(kez_simple_stream_weight_policy_new());
  KezStreamPolicyDataList *list = kez_stream_policy_data_list_new();
  for (gint i = 0; i < (gint)G_N_ELEMENTS(cases); i++) {
    KezStreamPolicyData *d = data(i + 1, cases[i].weight, cases[i].quality);
    kez_stream_policy_data_list_append(list, d);
    g_object_unref(d);
  }
  g_requests.clear();
  auto *manager = reinterpret_cast<KezConferenceStreamManager *>(policy); // any object
  kez_stream_manager_policy_perform_policy_calculation(policy, list, manager);
  ASSERT_EQ(g_requests.size(), G_N_ELEMENTS(cases));
  for (gint i = 0; i < (gint)G_N_ELEMENTS(cases); i++) {
    EXPECT_EQ(g_requests[i].first, i + 1) << cases[i].what << ": in list order";
    EXPECT_FLOAT_EQ(g_requests[i].second, cases[i].requested) << cases[i].what;
  }
  EXPECT_EQ(g_manager_seen, manager);

  // Nothing to calculate for no streams.
  g_requests.clear();
  KezStreamPolicyDataList *empty = kez_stream_policy_data_list_new();
  kez_stream_manager_policy_perform_policy_calculation(policy, empty, manager);
  EXPECT_TRUE(g_requests.empty());
  g_object_unref(empty);
  g_object_unref(list);
  g_object_unref(policy);
}

TEST(SimpleStreamWeightPolicy, OnlyAnAddedStreamStartsNoCalculation)
{
  KezStreamManagerPolicy *policy = KEZ_STREAM_MANAGER_POLICY(kez_simple_stream_weight_policy_new());
  KezStreamPolicyData *d = data(1, 0.5f, -1.0f);
  EXPECT_FALSE(kez_stream_manager_policy_on_stream_added(policy, d));
  EXPECT_TRUE(kez_stream_manager_policy_on_stream_removed(policy, d));
  EXPECT_TRUE(kez_stream_manager_policy_on_stream_policy_weight_changed(policy, d, 0.1f));
  EXPECT_TRUE(kez_stream_manager_policy_on_stream_policy_quality_changed(policy, d, -1.0f));
  g_object_unref(d);
  GString *text = kez_simple_stream_weight_policy_write_serialize(
      KEZ_SIMPLE_STREAM_WEIGHT_POLICY(policy), g_string_new(NULL));
  EXPECT_STREQ(text->str, "<SimpleStreamWeightPolicy/>");
  g_string_free(text, TRUE);
  g_object_unref(policy);
}

// ---------------------------------------------------------------- control channel

struct Delivered {
  std::string message;
  GObject *transport;
};

struct TestDelegate {
  GObject parent;
  std::vector<Delivered> *seen;
};
struct TestDelegateClass {
  GObjectClass parent;
};

void delegate_send(KezControlTransportDelegate *self, const gchar *message,
                   KezControlTransport *transport)
{
  reinterpret_cast<TestDelegate *>(self)->seen->push_back({message, G_OBJECT(transport)});
}

void delegate_on_receive(KezControlReceiverDelegate *self, const gchar *message)
{
  reinterpret_cast<TestDelegate *>(self)->seen->push_back({message, NULL});
}

void transport_iface_init(KezControlTransportDelegateInterface *iface)
{
  iface->send = delegate_send;
}

void receiver_iface_init(KezControlReceiverDelegateInterface *iface)
{
  iface->on_receive = delegate_on_receive;
}

GType test_delegate_get_type();
G_DEFINE_TYPE_WITH_CODE(TestDelegate, test_delegate, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(kez_control_transport_delegate_get_type(),
                                              transport_iface_init)
                            G_IMPLEMENT_INTERFACE(kez_control_receiver_delegate_get_type(),
                                                  receiver_iface_init))

void test_delegate_finalize(GObject *object)
{
  delete reinterpret_cast<TestDelegate *>(object)->seen;
  G_OBJECT_CLASS(test_delegate_parent_class)->finalize(object);
}

void test_delegate_class_init(TestDelegateClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = test_delegate_finalize;
}

void test_delegate_init(TestDelegate *self)
{
  self->seen = new std::vector<Delivered>();
}

TestDelegate *delegate_new()
{
  return reinterpret_cast<TestDelegate *>(g_object_new(test_delegate_get_type(), NULL));
}

TEST(ControlChannel, MessagesReachTheDelegatesUnchanged)
{
  KezControlSender *sender = kez_control_sender_new();
  KezControlTransport *transport = kez_control_transport_new();
  KezControlReceiver *receiver = kez_control_receiver_new();
  TestDelegate *out = delegate_new();
  TestDelegate *in = delegate_new();
  g_object_set(sender, "transport", transport, NULL);
  g_object_set(transport, "receiver", receiver, "transport-delegate", out, NULL);
  g_object_set(receiver, "receiver-delegate", in, NULL);

  KezControlTransport *held = NULL;
  g_object_get(sender, "transport", &held, NULL);
  ASSERT_EQ(held, transport);
  const gchar *messages[] = {"camera left", "", "ünïcode <xml/> & \"quotes\""};
  for (const gchar *m : messages) {
    kez_control_transport_send(held, m);
    kez_control_receiver_on_receive(receiver, m);
  }
  g_object_unref(held);
  ASSERT_EQ(out->seen->size(), G_N_ELEMENTS(messages));
  ASSERT_EQ(in->seen->size(), G_N_ELEMENTS(messages));
  for (size_t i = 0; i < G_N_ELEMENTS(messages); i++) {
    EXPECT_EQ((*out->seen)[i].message, messages[i]);
    EXPECT_EQ((*out->seen)[i].transport, G_OBJECT(transport)) << "the transport passes itself";
    EXPECT_EQ((*in->seen)[i].message, messages[i]);
  }

  auto text = [](GString *s) {
    std::string out = s->str;
    g_string_free(s, TRUE);
    return out;
  };
  EXPECT_EQ(text(kez_control_sender_write_serialize(sender, g_string_new(NULL))),
            "<ControlSender/>");
  EXPECT_EQ(text(kez_control_transport_write_serialize(transport, g_string_new(NULL))),
            "<ControlTransport/>");
  EXPECT_EQ(text(kez_control_receiver_write_serialize(receiver, g_string_new(NULL))),
            "<ControlReceiver/>");
  g_object_unref(sender);
  g_object_unref(transport);
  g_object_unref(receiver);
  g_object_unref(out);
  g_object_unref(in);
}

TEST(ControlChannel, WithoutADelegateNothingHappens)
{
  KezControlTransport *transport = kez_control_transport_new();
  KezControlReceiver *receiver = kez_control_receiver_new();
  kez_control_transport_send(transport, "lost");
  kez_control_receiver_on_receive(receiver, "lost");
  // A delegate set afterwards sees only what comes after it.
  TestDelegate *out = delegate_new();
  g_object_set(transport, "transport-delegate", out, NULL);
  kez_control_transport_send(transport, "kept");
  ASSERT_EQ(out->seen->size(), 1u);
  EXPECT_EQ((*out->seen)[0].message, "kept");
  g_object_unref(transport);
  g_object_unref(receiver);
  g_object_unref(out);
}

TEST(ControlChannel, ReplacingADelegateDropsTheOldOnesReference)
{
  KezControlTransport *transport = kez_control_transport_new();
  KezControlReceiver *receiver = kez_control_receiver_new();
  TestDelegate *first = delegate_new();
  TestDelegate *second = delegate_new();
  g_object_set(transport, "transport-delegate", first, NULL);
  g_object_set(receiver, "receiver-delegate", first, NULL);
  EXPECT_EQ(G_OBJECT(first)->ref_count, 3u);
  g_object_set(transport, "transport-delegate", second, NULL);
  g_object_set(receiver, "receiver-delegate", second, NULL);
  EXPECT_EQ(G_OBJECT(first)->ref_count, 1u);
  kez_control_transport_send(transport, "to the second");
  EXPECT_TRUE(first->seen->empty());
  EXPECT_EQ(second->seen->size(), 1u);
  g_object_unref(transport);
  g_object_unref(receiver);
  EXPECT_EQ(G_OBJECT(second)->ref_count, 1u) << "dispose drops the delegates";
  g_object_unref(first);
  g_object_unref(second);
}

} // namespace

namespace
{

TEST(SerializeReader, BuildsTheControlChannelAndPolicyObjectsByName)
{
  struct Case {
    const char *text;
    GType type;
  } cases[] = {
      {"<ControlSender/>", kez_control_sender_get_type()},
      {"<ControlTransport/>", kez_control_transport_get_type()},
      {"<ControlReceiver/>", kez_control_receiver_get_type()},
      {"<SimpleStreamWeightPolicy/>", kez_simple_stream_weight_policy_get_type()},
      {"<StreamPolicyDataList/>", kez_stream_policy_data_list_get_type()},
  };
  for (const Case &c : cases) {
    GObject *object = kez_serialize_read(c.text, -1);
    ASSERT_TRUE(object) << c.text;
    EXPECT_EQ(G_OBJECT_TYPE(object), c.type) << c.text;
    g_object_unref(object);
  }
}

} // namespace
