/* Small GStreamer elements with the properties and signals of the H.264 and RTP elements. */
#include "kezresilience_elements.h"

namespace
{

struct TestElement {
  GstElement parent;
  GstPad *sink, *src;
  gboolean enable_flux, happy, enabled;
  gint max_ref_frames, long_term_period, payload_number, max_interval;
  guint last_rtp_time, timestamp_base;
};

struct TestElementClass {
  GstElementClass parent_class;
};

enum {
  PROP_0,
  PROP_ENABLE_FLUX,
  PROP_MAX_REF_FRAMES,
  PROP_HAPPY,
  PROP_LONG_TERM_PERIOD,
  PROP_ENABLED,
  PROP_PAYLOAD_NUMBER,
  PROP_MAX_INTERVAL,
  PROP_LAST_RTP_TIME,
  PROP_TIMESTAMP_BASE,
};

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstFlowReturn chain(GstPad *, GstObject *parent, GstBuffer *buffer)
{
  return gst_pad_push(reinterpret_cast<TestElement *>(parent)->src, buffer);
}

void test_element_init(GTypeInstance *instance, gpointer)
{
  TestElement *self = reinterpret_cast<TestElement *>(instance);
  self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sink, chain);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  self->happy = TRUE;
  self->max_ref_frames = 4;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  TestElement *self = reinterpret_cast<TestElement *>(object);
  switch (id) {
  case PROP_ENABLE_FLUX:
    self->enable_flux = g_value_get_boolean(value);
    break;
  case PROP_MAX_REF_FRAMES:
    self->max_ref_frames = g_value_get_int(value);
    break;
  case PROP_HAPPY:
    self->happy = g_value_get_boolean(value);
    break;
  case PROP_LONG_TERM_PERIOD:
    self->long_term_period = g_value_get_int(value);
    break;
  case PROP_ENABLED:
    self->enabled = g_value_get_boolean(value);
    break;
  case PROP_PAYLOAD_NUMBER:
    self->payload_number = g_value_get_int(value);
    break;
  case PROP_MAX_INTERVAL:
    self->max_interval = g_value_get_int(value);
    break;
  case PROP_LAST_RTP_TIME:
    self->last_rtp_time = g_value_get_uint(value);
    break;
  case PROP_TIMESTAMP_BASE:
    self->timestamp_base = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  TestElement *self = reinterpret_cast<TestElement *>(object);
  switch (id) {
  case PROP_ENABLE_FLUX:
    g_value_set_boolean(value, self->enable_flux);
    break;
  case PROP_MAX_REF_FRAMES:
    g_value_set_int(value, self->max_ref_frames);
    break;
  case PROP_HAPPY:
    g_value_set_boolean(value, self->happy);
    break;
  case PROP_LONG_TERM_PERIOD:
    g_value_set_int(value, self->long_term_period);
    break;
  case PROP_ENABLED:
    g_value_set_boolean(value, self->enabled);
    break;
  case PROP_PAYLOAD_NUMBER:
    g_value_set_int(value, self->payload_number);
    break;
  case PROP_MAX_INTERVAL:
    g_value_set_int(value, self->max_interval);
    break;
  case PROP_LAST_RTP_TIME:
    g_value_set_uint(value, self->last_rtp_time);
    break;
  case PROP_TIMESTAMP_BASE:
    g_value_set_uint(value, self->timestamp_base);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void add_bool(GObjectClass *klass, guint id, const char *name, gboolean def)
{
  g_object_class_install_property(klass, id,
                                  g_param_spec_boolean(name, name, name, def, G_PARAM_READWRITE));
}

void add_int(GObjectClass *klass, guint id, const char *name, gint def)
{
  g_object_class_install_property(
      klass, id, g_param_spec_int(name, name, name, G_MININT, G_MAXINT, def, G_PARAM_READWRITE));
}

void add_uint(GObjectClass *klass, guint id, const char *name)
{
  g_object_class_install_property(
      klass, id, g_param_spec_uint(name, name, name, 0, G_MAXUINT, 0, G_PARAM_READWRITE));
}

void add_signal(GType type, const char *name, GSignalFlags flags, guint n, ...)
{
  va_list args;
  va_start(args, n);
  g_signal_new_valist(name, type, flags, NULL, NULL, NULL, NULL, G_TYPE_NONE, n, args);
  va_end(args);
}

void base_class_init(GObjectClass *klass, const char *name)
{
  klass->set_property = set_property;
  klass->get_property = get_property;
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, name, "Testing", name, "Zuna tests");
}

void vevo_decoder_class_init(gpointer klass, gpointer)
{
  GObjectClass *object = G_OBJECT_CLASS(klass);
  base_class_init(object, "Vevo test decoder");
  add_bool(object, PROP_ENABLE_FLUX, "enable-flux", FALSE);
  add_int(object, PROP_MAX_REF_FRAMES, "max-ref-frames", 4);
  add_bool(object, PROP_HAPPY, "happy", TRUE);
  GType type = G_TYPE_FROM_CLASS(klass);
  add_signal(type, "request-current-rtp-time", G_SIGNAL_RUN_LAST, 1, G_TYPE_POINTER);
  // The decoder registers this one with an underscore; GLib treats both spellings alike.
  add_signal(type, "ack-nack-reference_frame", G_SIGNAL_RUN_LAST, 3, G_TYPE_BOOLEAN, G_TYPE_INT,
             G_TYPE_UINT);
  add_signal(type, "out-of-sync", G_SIGNAL_RUN_LAST, 2, G_TYPE_INT, G_TYPE_UINT);
  add_signal(type, "fast-pic-update", G_SIGNAL_RUN_LAST, 0);
  add_signal(type, "received-flux-sei", G_SIGNAL_RUN_LAST, 1, G_TYPE_POINTER);
}

void plain_decoder_class_init(gpointer klass, gpointer)
{
  GObjectClass *object = G_OBJECT_CLASS(klass);
  base_class_init(object, "Plain test decoder");
  add_bool(object, PROP_HAPPY, "happy", TRUE);
}

void vevo_encoder_class_init(gpointer klass, gpointer)
{
  GObjectClass *object = G_OBJECT_CLASS(klass);
  base_class_init(object, "Vevo test encoder");
  add_bool(object, PROP_ENABLE_FLUX, "enable-flux", FALSE);
  add_int(object, PROP_MAX_REF_FRAMES, "max-ref-frames", 4);
  add_int(object, PROP_LONG_TERM_PERIOD, "long-term-period", 0);
  GType type = G_TYPE_FROM_CLASS(klass);
  GSignalFlags action = (GSignalFlags)(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION);
  add_signal(type, "acked-nacked-reference-frame", action, 3, G_TYPE_BOOLEAN, G_TYPE_INT,
             G_TYPE_UINT);
  add_signal(type, "out-of-sync", action, 2, G_TYPE_INT, G_TYPE_UINT);
  add_signal(type, "fast-pic-update", action, 0);
  add_signal(type, "send-sei", action, 1, G_TYPE_POINTER);
  add_signal(type, "request-rtp-base-time", G_SIGNAL_RUN_LAST, 1, G_TYPE_POINTER);
}

void fec_class_init(gpointer klass, gpointer)
{
  GObjectClass *object = G_OBJECT_CLASS(klass);
  base_class_init(object, "FEC test element");
  add_bool(object, PROP_ENABLED, "enabled", FALSE);
  add_int(object, PROP_PAYLOAD_NUMBER, "payload-number", 0);
  add_int(object, PROP_MAX_INTERVAL, "max-interval", 0);
}

void rtp_element_class_init(gpointer klass, gpointer)
{
  GObjectClass *object = G_OBJECT_CLASS(klass);
  base_class_init(object, "RTP test element");
  add_uint(object, PROP_LAST_RTP_TIME, "last-rtp-time");
  add_uint(object, PROP_TIMESTAMP_BASE, "timestamp_base");
}

GType register_type(const char *name, GClassInitFunc class_init)
{
  GTypeInfo info = {};
  info.class_size = sizeof(TestElementClass);
  info.class_init = class_init;
  info.instance_size = sizeof(TestElement);
  info.instance_init = test_element_init;
  return g_type_register_static(GST_TYPE_ELEMENT, name, &info, (GTypeFlags)0);
}

} // namespace

#define KEZ_TEST_TYPE(fn, name, init)                                                              \
  GType fn(void)                                                                                   \
  {                                                                                                \
    static GType type = 0;                                                                         \
    if (g_once_init_enter(&type))                                                                  \
      g_once_init_leave(&type, register_type(name, init));                                         \
    return type;                                                                                   \
  }

KEZ_TEST_TYPE(kez_test_vevo_decoder_get_type, "KezTestVevoDecoder", vevo_decoder_class_init)
KEZ_TEST_TYPE(kez_test_plain_decoder_get_type, "KezTestPlainDecoder", plain_decoder_class_init)
KEZ_TEST_TYPE(kez_test_vevo_encoder_get_type, "KezTestVevoEncoder", vevo_encoder_class_init)
KEZ_TEST_TYPE(kez_test_fec_get_type, "KezTestFec", fec_class_init)
KEZ_TEST_TYPE(kez_test_rtp_element_get_type, "KezTestRtpElement", rtp_element_class_init)
