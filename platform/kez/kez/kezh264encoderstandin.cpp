/* openh264enc behind the H.264 encoder's properties. */
#include "kezh264encoderstandin.h"

#include <initializer_list>

namespace
{

// Wraps openh264enc in a bin that shows the encoder's pads as its own and translates the bin's
// properties. Bitrate and packet size are kept and passed on to the inner encoder, the level and
// macroblock limits are kept for reading back, and the frame rate is worked out from the
// negotiated caps at each read. The inner encoder is created in the instance init, before
// properties arrive, and the property code relies on it; the constructor function therefore looks
// for the plugin first.
enum {
  PROP_0,
  PROP_BITRATE,
  PROP_MAX_BYTES_PER_PACKET,
  PROP_LEVEL,
  PROP_MAX_MBPS,
  PROP_MAX_STATIC_MBPS,
  PROP_FRAMERATE,
};

struct KezH264EncoderStandIn {
  // Must stay the first field, since GObject treats a pointer to this struct as a pointer to its
  // parent.
  GstBin parent;
  // Borrowed: the bin owns the element once it has been added.
  GstElement *encoder;
  // Kept in kbit/s as set, so a read returns the caller's number and not the encoder's bit/s.
  gint bitrate_kbps;
  gint max_bytes_per_packet;
  // Stored and read back only; none of the three reaches the encoder.
  gint level, max_mbps, max_static_mbps;
};

struct KezH264EncoderStandInClass {
  GstBinClass parent;
};

GType kez_h264_encoder_stand_in_get_type();
G_DEFINE_TYPE(KezH264EncoderStandIn, kez_h264_encoder_stand_in, GST_TYPE_BIN)

// Frames per second of the negotiated input, 0 before caps.
guint input_framerate(KezH264EncoderStandIn *self)
{
  GstPad *sink = gst_element_get_static_pad(self->encoder, "sink");
  // No caps are set on the pad before negotiation, which leaves num at 0 and so gives the result
  // 0.
  GstCaps *caps = sink ? gst_pad_get_current_caps(sink) : NULL;
  gint num = 0, den = 1;
  if (caps && !gst_caps_is_empty(caps))
    gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den);
  if (caps)
    gst_caps_unref(caps);
  if (sink)
    gst_object_unref(sink);
  // Adding half the denominator rounds to the nearest whole rate: 30000/1001 gives 30500 / 1001 =
  // 30, and 15/2 gives 16 / 2 = 8. A variable rate of 0/1 gives 0.
  return den > 0 && num > 0 ? (guint)((num + den / 2) / den) : 0;
}

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
  auto *self = reinterpret_cast<KezH264EncoderStandIn *>(object);
  switch (id) {
  case PROP_BITRATE:
    self->bitrate_kbps = g_value_get_int(value);
    // kbit/s to openh264's bit/s; 0 leaves the encoder's own rate.
    if (self->bitrate_kbps > 0)
      g_object_set(self->encoder, "rate-control", 1, "bitrate", (guint)self->bitrate_kbps * 1000u,
                   NULL);
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    self->max_bytes_per_packet = g_value_get_int(value);
    // 0 sends nothing, so the encoder keeps the slice size it has.
    if (self->max_bytes_per_packet > 0)
      g_object_set(self->encoder, "max-slice-size", (guint)self->max_bytes_per_packet, NULL);
    break;
  case PROP_LEVEL:
    self->level = g_value_get_int(value);
    break;
  case PROP_MAX_MBPS:
    self->max_mbps = g_value_get_int(value);
    break;
  case PROP_MAX_STATIC_MBPS:
    self->max_static_mbps = g_value_get_int(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
  auto *self = reinterpret_cast<KezH264EncoderStandIn *>(object);
  switch (id) {
  case PROP_BITRATE:
    g_value_set_int(value, self->bitrate_kbps);
    break;
  case PROP_MAX_BYTES_PER_PACKET:
    g_value_set_int(value, self->max_bytes_per_packet);
    break;
  case PROP_LEVEL:
    g_value_set_int(value, self->level);
    break;
  case PROP_MAX_MBPS:
    g_value_set_int(value, self->max_mbps);
    break;
  case PROP_MAX_STATIC_MBPS:
    g_value_set_int(value, self->max_static_mbps);
    break;
  case PROP_FRAMERATE:
    // Computed at each read, so it follows renegotiated caps; no change notification is sent from
    // here.
    g_value_set_uint(value, input_framerate(self));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void kez_h264_encoder_stand_in_class_init(KezH264EncoderStandInClass *klass)
{
  GObjectClass *object = G_OBJECT_CLASS(klass);
  object->set_property = set_property;
  object->get_property = get_property;
  // The static-strings flag makes GObject keep the pointers without copying, so names and
  // descriptions must be literals or live as long.
  auto rw = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The upper bound keeps the conversion to bit/s within gint: 2147483 × 1000 = 2147483000, just
  // below G_MAXINT.
  g_object_class_install_property(
      object, PROP_BITRATE,
      g_param_spec_int("bitrate", "Bitrate", "kbit/s", 0, G_MAXINT / 1000, 0, rw));
  g_object_class_install_property(object, PROP_MAX_BYTES_PER_PACKET,
                                  g_param_spec_int("max-bytes-per-packet", "Max bytes per packet",
                                                   "Largest slice in bytes", 0, G_MAXINT, 0, rw));
  g_object_class_install_property(
      object, PROP_LEVEL, g_param_spec_int("level", "Level", "H.264 level", 0, G_MAXINT, 0, rw));
  g_object_class_install_property(
      object, PROP_MAX_MBPS,
      g_param_spec_int("max-mbps", "Max MBPS", "Macroblocks per second", 0, G_MAXINT, 0, rw));
  g_object_class_install_property(object, PROP_MAX_STATIC_MBPS,
                                  g_param_spec_int("max-static-mbps", "Max static MBPS",
                                                   "Static macroblocks per second", 0, G_MAXINT, 0,
                                                   rw));
  // Readable only, so GObject refuses writes itself and set_property needs no case for it.
  g_object_class_install_property(
      object, PROP_FRAMERATE,
      g_param_spec_uint("framerate", "Framerate", "Frames per second of the input", 0, G_MAXUINT, 0,
                        GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

void kez_h264_encoder_stand_in_init(KezH264EncoderStandIn *self)
{
  self->encoder = gst_element_factory_make("openh264enc", NULL);
  // Without the plugin the bin stays empty and has no pads.
  if (!self->encoder)
    return;
  // Neither this encoder nor its decoder stand-in takes part in picture-loss recovery, and the
  // decoder shows nothing after a lost frame until the next intra frame: two a second keep a
  // lossy call's video going.
  g_object_set(self->encoder, "gop-size", 15u, NULL);
  // The bin takes over the floating reference of the new element.
  gst_bin_add(GST_BIN(self), self->encoder);
  // The ghost pads carry the encoder's own pad names, so the bin links like the bare element; the
  // encoder must exist before its pads can be fetched.
  for (const char *name : {"sink", "src"}) {
    GstPad *target = gst_element_get_static_pad(self->encoder, name);
    gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new(name, target));
    // The ghost pad keeps its own hold on the target, so the reference from get_static_pad is
    // released.
    gst_object_unref(target);
  }
}

} // namespace

GstElement *kez_h264_encoder_stand_in_new(const gchar *name)
{
  GstElementFactory *factory = gst_element_factory_find("openh264enc");
  if (!factory)
    return NULL;
  // The factory was looked up only to learn that it exists; init makes the element by name.
  gst_object_unref(factory);
  return GST_ELEMENT(g_object_new(kez_h264_encoder_stand_in_get_type(), "name", name, NULL));
}
