// Doubles of the simulcast encoder, temporal splitter, payloader bin and simulcast decoder,
// registered under their factory names for the tests of the sender, receiver and controllers.
#include "kezsimulcastdoubles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace kez_simulcast_doubles
{

namespace
{

// ---------------------------------------------------------------- what the doubles saw

std::mutex g_lock;
// Guarded by g_lock, because pads can report from streaming threads. It also holds "release <pad>"
// lines and the complaint of on_request_decoder about the mutex.
std::vector<std::string> g_seen; // "group <sink> <sid>", "request <name>", "event <pad> <name>"
} // namespace

// Set by a test to make on_request_decoder call into this controller; NULL switches that check
// off. No reference is taken here, so the controller must outlive its use as the probe.
KezPscpRecvController *g_probe = NULL;

namespace
{

void see(const std::string &line)
{
  std::lock_guard<std::mutex> guard(g_lock);
  g_seen.push_back(line);
}

} // namespace

// Swapping under the lock empties the record in the same step, so each call returns only the lines
// added since the previous one and no line is lost between reading and clearing.
std::vector<std::string> take_seen()
{
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<std::string> out;
  out.swap(g_seen);
  return out;
}

namespace
{

// ---------------------------------------------------------------- encoder layer pad

struct FakeLayerPad {
  // First member, so that a GstPad pointer can be cast to FakeLayerPad and back.
  GstPad parent;
  gint temporal_levels;
  gint gop_size;
};
struct FakeLayerPadClass {
  GstPadClass parent;
};
GType fake_layer_pad_get_type();
G_DEFINE_TYPE(FakeLayerPad, fake_layer_pad, GST_TYPE_PAD)

void fake_layer_pad_set(GObject *object, guint id, const GValue *value, GParamSpec *)
{
  // Id 1 is temporal-levels and any other id is gop-size, matching the numbers used in
  // fake_layer_pad_class_init; the getter relies on the same split.
  auto *self = reinterpret_cast<FakeLayerPad *>(object);
  (id == 1 ? self->temporal_levels : self->gop_size) = g_value_get_int(value);
}

void fake_layer_pad_get(GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<FakeLayerPad *>(object);
  g_value_set_int(value, id == 1 ? self->temporal_levels : self->gop_size);
}

void fake_layer_pad_class_init(FakeLayerPadClass *klass)
{
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->set_property = fake_layer_pad_set;
  o->get_property = fake_layer_pad_get;
  g_object_class_install_property(
      o, 1, g_param_spec_int("temporal-levels", "", "", 0, 8, 1, G_PARAM_READWRITE));
  g_object_class_install_property(
      o, 2, g_param_spec_int("gop-size", "", "", 0, 1000, 0, G_PARAM_READWRITE));
}

// Nothing to set: instance memory starts zeroed, so both properties read 0 until the code under
// test writes them.
void fake_layer_pad_init(FakeLayerPad *) {}

// ---------------------------------------------------------------- elements

// One element type serves as encoder, splitter and decoder: each factory name gets its own
// subtype with the properties, pads and signals that name has.
struct FakeElement {
  GstElement parent;
  gint int_value; // "max-bytes-per-packet" or "spatial-id"
  gboolean flag;  // "forward-stream-default" or "use-sink-pad-map"
  // Counts the pads requested, named or not, and does not go down on release, so a number once
  // given to an unnamed pad is not handed out again by the counter.
  guint pads_made;
};
struct FakeElementClass {
  GstElementClass parent;
};

GType fake_element_get_type();
G_DEFINE_TYPE(FakeElement, fake_element, GST_TYPE_ELEMENT)

GstStaticPadTemplate kAnySink =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kAnySrcRequest =
    GST_STATIC_PAD_TEMPLATE("src_%u", GST_PAD_SRC, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate kAnySinkRequest =
    GST_STATIC_PAD_TEMPLATE("sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);

void fake_element_set(GObject *object, guint id, const GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<FakeElement *>(object);
  // The subtypes share these accessors, so the ids have a fixed meaning: 1 must be an integer
  // property and 2 a boolean one. A subtype that installed a boolean as id 1 would read and write
  // the wrong field.
  if (id == 1)
    self->int_value = g_value_get_int(value);
  else
    self->flag = g_value_get_boolean(value);
}

void fake_element_get(GObject *object, guint id, GValue *value, GParamSpec *)
{
  auto *self = reinterpret_cast<FakeElement *>(object);
  if (id == 1)
    g_value_set_int(value, self->int_value);
  else
    g_value_set_boolean(value, self->flag);
}

GstFlowReturn drop_buffer(GstPad *, GstObject *, GstBuffer *buffer)
{
  // A chain function owns the buffer it receives, so dropping it means unreffing it; GST_FLOW_OK
  // keeps the upstream element pushing.
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

gboolean record_event(GstPad *pad, GstObject *, GstEvent *event)
{
  // Only custom downstream events are recorded, by pad and structure name. Stream-start, caps,
  // segment and the like are swallowed without a trace, which keeps them out of the lines a test
  // compares.
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM)
    see(std::string("event ") + GST_PAD_NAME(pad) + " " +
        gst_structure_get_name(gst_event_get_structure(event)));
  gst_event_unref(event);
  return TRUE;
}

GstPad *fake_request_new_pad(GstElement *element, GstPadTemplate *templ, const gchar *name,
                             const GstCaps *)
{
  auto *self = reinterpret_cast<FakeElement *>(element);
  // An unnamed request is numbered by the count of all earlier ones: after a single request for
  // "src_5", the next unnamed pad becomes "src_1".
  gchar *made = name ? g_strdup(name) : g_strdup_printf("src_%u", self->pads_made);
  self->pads_made++;
  // The element's instance name decides, not its type. An encoder double whose name does not start
  // with "encoder" hands out plain pads, without temporal-levels and gop-size.
  GType type = GST_PAD_TEMPLATE_DIRECTION(templ) == GST_PAD_SRC &&
                       g_str_has_prefix(GST_OBJECT_NAME(element), "encoder")
                   ? fake_layer_pad_get_type()
                   : GST_TYPE_PAD;
  // Built with g_object_new because gst_pad_new_from_template would make a plain GstPad and could
  // not produce the layer pad type.
  GstPad *pad = GST_PAD(g_object_new(type, "name", made, "direction",
                                     GST_PAD_TEMPLATE_DIRECTION(templ), "template", templ, NULL));
  g_free(made);
  if (GST_PAD_IS_SINK(pad)) {
    gst_pad_set_chain_function(pad, drop_buffer);
    gst_pad_set_event_function(pad, record_event);
  }
  // Activated before it is added, as GStreamer expects when the element may already be running.
  gst_pad_set_active(pad, TRUE);
  // The element takes over the new pad's floating reference, so the pointer returned below is
  // borrowed from it.
  gst_element_add_pad(element, pad);
  return pad;
}

void fake_release_pad(GstElement *element, GstPad *pad)
{
  // Recorded first, while the name can still be read: removing the pad drops the element's
  // reference, which may be the last.
  see(std::string("release ") + GST_PAD_NAME(pad));
  gst_pad_set_active(pad, FALSE);
  gst_element_remove_pad(element, pad);
}

void fake_element_init(FakeElement *self)
{
  // Runs for every subtype, since it belongs to their common parent. The flag therefore starts
  // TRUE in the decoder as well, and a FALSE read from use-sink-pad-map means that somebody set
  // it.
  self->flag = TRUE;
}

// Instance set-up of the subtypes with a static "sink" pad.
void add_sink_pad(GTypeInstance *instance, gpointer klass)
{
  // klass is the class of the subtype being built, which is where the template was added; the
  // shared parent class has none. No event function is set on this pad, so events take GStreamer's
  // default path on to the source pads and are not recorded.
  GstPadTemplate *sink = gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "sink");
  GstPad *pad = gst_pad_new_from_template(sink, "sink");
  gst_pad_set_chain_function(pad, drop_buffer);
  gst_element_add_pad(GST_ELEMENT(instance), pad);
}

// GObject does not pass property accessors on to subclasses: each subtype sets them.
void use_fake_accessors(gpointer klass)
{
  G_OBJECT_CLASS(klass)->set_property = fake_element_set;
  G_OBJECT_CLASS(klass)->get_property = fake_element_get;
}

void fake_element_class_init(FakeElementClass *klass)
{
  // Unlike the property accessors, these are inherited: a subclass starts from a copy of its
  // parent's class structure, so setting them once covers encoder, splitter and decoder.
  GST_ELEMENT_CLASS(klass)->request_new_pad = fake_request_new_pad;
  GST_ELEMENT_CLASS(klass)->release_pad = fake_release_pad;
}

void encoder_class_init(gpointer klass, gpointer)
{
  use_fake_accessors(klass);
  g_object_class_install_property(
      G_OBJECT_CLASS(klass), 1,
      g_param_spec_int("max-bytes-per-packet", "", "", 0, 65535, 0, G_PARAM_READWRITE));
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &kAnySink);
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &kAnySrcRequest);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "simulcast encoder double",
                                        "Codec/Encoder/Video", "test", "test");
}

void splitter_class_init(gpointer klass, gpointer)
{
  use_fake_accessors(klass);
  // The range reaches down to -1, one below the first layer number, so that value can be set
  // without GObject rejecting it.
  g_object_class_install_property(
      G_OBJECT_CLASS(klass), 1,
      g_param_spec_int("spatial-id", "", "", -1, 8, 0, G_PARAM_READWRITE));
  g_object_class_install_property(
      G_OBJECT_CLASS(klass), 2,
      g_param_spec_boolean("forward-stream-default", "", "", TRUE, G_PARAM_READWRITE));
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &kAnySink);
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &kAnySrcRequest);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "temporal splitter double",
                                        "Filter", "test", "test");
}

// The decoder's action signals record what they are asked; "request-decoder" also checks that
// the controller can be entered meanwhile.
void on_request_decoder(GstElement *, GObject *spatial_decoder)
{
  see(std::string("request ") + GST_OBJECT_NAME(spatial_decoder));
  KezPscpRecvController *probe = g_probe;
  if (!probe)
    return;
  // The signal is emitted on the caller's thread, so another thread asks the controller for its
  // layers. If the caller held the controller's mutex while emitting, that question could not be
  // answered within the two seconds and the line below would be recorded.
  auto entered = std::async(std::launch::async, [probe] {
    KezSimulcastSpatialCapabilityList *list =
        kez_pscp_recv_controller_get_spatial_capabilities(probe);
    if (list)
      g_object_unref(list);
  });
  if (entered.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    see("request-decoder emitted under the controller's mutex");
}

void on_set_sink_pad_group(GstElement *, guint sink_id, gint spatial_id)
{
  // Sink pad number first, then spatial id: putting sink 1 into layer 2 records "group 1 2".
  see("group " + std::to_string(sink_id) + " " + std::to_string(spatial_id));
}

void decoder_class_init(gpointer klass, gpointer)
{
  use_fake_accessors(klass);
  // Installed as id 2 although there is no id 1, because the shared accessors keep the boolean
  // field behind id 2.
  g_object_class_install_property(
      G_OBJECT_CLASS(klass), 2,
      g_param_spec_boolean("use-sink-pad-map", "", "", FALSE, G_PARAM_READWRITE));
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &kAnySinkRequest);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "simulcast decoder double",
                                        "Codec/Decoder/Video", "test", "test");
  GType type = G_TYPE_FROM_CLASS(klass);
  // G_SIGNAL_ACTION marks signals meant to be emitted from outside, like method calls; with
  // G_SIGNAL_RUN_LAST the recording handler runs after handlers connected the normal way.
  const auto action = GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
  g_signal_new_class_handler("request-decoder", type, action, G_CALLBACK(on_request_decoder), NULL,
                             NULL, NULL, G_TYPE_NONE, 1, G_TYPE_OBJECT);
  g_signal_new_class_handler("set-sink-pad-group", type, action, G_CALLBACK(on_set_sink_pad_group),
                             NULL, NULL, NULL, G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_INT);
  // This and the next two have no handler of their own. They let the code under test connect to
  // them, and a test can then emit them by name to play the decoder's part.
  g_signal_new("on-spatial-decoder-added", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
               G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_OBJECT);
  g_signal_new("on-temporal-to-spatial-link", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
               G_TYPE_NONE, 3, G_TYPE_UINT, G_TYPE_INT, G_TYPE_OBJECT);
  g_signal_new("on-spatial-decoder-removed", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
               G_TYPE_NONE, 1, G_TYPE_OBJECT);
}

// The payloader bin: a bin with "pt".
struct FakePayloaderBin {
  GstBin parent;
  guint pt;
};
struct FakePayloaderBinClass {
  GstBinClass parent;
};
GType fake_payloader_bin_get_type();
G_DEFINE_TYPE(FakePayloaderBin, fake_payloader_bin, GST_TYPE_BIN)

void fake_payloader_bin_set(GObject *object, guint, const GValue *value, GParamSpec *)
{
  // The id is ignored since "pt" is the only property; a second one would need a switch here and
  // in the getter.
  reinterpret_cast<FakePayloaderBin *>(object)->pt = g_value_get_uint(value);
}

void fake_payloader_bin_get(GObject *object, guint, GValue *value, GParamSpec *)
{
  g_value_set_uint(value, reinterpret_cast<FakePayloaderBin *>(object)->pt);
}

void fake_payloader_bin_class_init(FakePayloaderBinClass *klass)
{
  G_OBJECT_CLASS(klass)->set_property = fake_payloader_bin_set;
  G_OBJECT_CLASS(klass)->get_property = fake_payloader_bin_get;
  g_object_class_install_property(G_OBJECT_CLASS(klass), 1,
                                  g_param_spec_uint("pt", "", "", 0, 128, 110, G_PARAM_READWRITE));
}

void fake_payloader_bin_init(FakePayloaderBin *self)
{
  // The default in the property spec is not applied to the field by itself, so it is repeated
  // here; keep the two equal.
  self->pt = 110;
}

GType subtype(const char *name, GClassInitFunc class_init, bool sink_pad)
{
  GTypeInfo info = {};
  info.class_size = sizeof(FakeElementClass);
  info.class_init = class_init;
  info.instance_size = sizeof(FakeElement);
  // Without this hook the instance starts with no pads, as the decoder needs: its sinks exist only
  // on request.
  info.instance_init = sink_pad ? add_sink_pad : NULL;
  return g_type_register_static(fake_element_get_type(), name, &info, GTypeFlags(0));
}

} // namespace

void register_doubles()
{
  // A type name can be registered only once per process, so the types are kept in function
  // statics. The factories below are registered on every call, which lets a test bring them back
  // after unregister.
  static GType encoder = subtype("FakeSimulcastEncoder", encoder_class_init, true);
  static GType splitter = subtype("FakeTemporalSplitter", splitter_class_init, true);
  static GType decoder = subtype("FakeSimulcastDecoder", decoder_class_init, false);
  const guint rank = GST_RANK_PRIMARY + 100;
  // ASSERT_TRUE returns from the function on failure, so the remaining factories are then not
  // registered; it also requires the function to return void.
  ASSERT_TRUE(gst_element_register(NULL, "ruxenc_h264bs", rank, encoder));
  ASSERT_TRUE(gst_element_register(NULL, "rux_h264temporalsplitter", rank, splitter));
  ASSERT_TRUE(gst_element_register(NULL, "ruxdec_h264simulcastbin", rank, decoder));
  ASSERT_TRUE(gst_element_register(NULL, "ruxpayloderbin", rank, fake_payloader_bin_get_type()));
}

void unregister(const char *factory)
{
  // The lookup returns a reference of its own, which keeps the feature alive through its removal
  // and is dropped afterwards. An unknown name changes nothing. Only the factory goes; the GType
  // stays registered.
  GstPluginFeature *feature = gst_registry_lookup_feature(gst_registry_get(), factory);
  if (feature) {
    gst_registry_remove_feature(gst_registry_get(), feature);
    gst_object_unref(feature);
  }
}

} // namespace kez_simulcast_doubles
