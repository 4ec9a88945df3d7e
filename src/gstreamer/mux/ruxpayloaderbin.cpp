// ruxpayloderbin: a bin that groups the payloaders of a simulcast stream and carries its
// RTP payload type.
#include "gstruxh264fractal.h"

// Adds one readable and writable number, the payload type, to a plain GstBin, so that several
// payloaders can be wrapped in a single element that keeps the number with it. The setter and
// getter only store the value and hand it back; adding children, linking and state changes are
// inherited from GstBin. Class init wires up the accessors and the property, and instance init
// gives the field its starting value.
GST_DEBUG_CATEGORY_STATIC(rux_payloader_bin_debug);
#define GST_CAT_DEFAULT rux_payloader_bin_debug

#define RUX_TYPE_PAYLOADER_BIN (rux_payloader_bin_get_type())
G_DECLARE_FINAL_TYPE(RuxPayloaderBin, rux_payloader_bin, RUX, PAYLOADER_BIN, GstBin)

struct _RuxPayloaderBin {
  GstBin parent;
  guint pt;
};

G_DEFINE_TYPE(RuxPayloaderBin, rux_payloader_bin, GST_TYPE_BIN)

enum { PROP_0, PROP_PT };

static void rux_payloader_bin_set_property(GObject *object, guint prop_id, const GValue *value,
                                           GParamSpec *pspec)
{
  RuxPayloaderBin *self = RUX_PAYLOADER_BIN(object);
  switch (prop_id) {
  case PROP_PT:
    // GObject checks the value against the range in the property's spec before this runs, so no
    // range test is needed here.
    self->pt = g_value_get_uint(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void rux_payloader_bin_get_property(GObject *object, guint prop_id, GValue *value,
                                           GParamSpec *pspec)
{
  RuxPayloaderBin *self = RUX_PAYLOADER_BIN(object);
  switch (prop_id) {
  case PROP_PT:
    g_value_set_uint(value, self->pt);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void rux_payloader_bin_finalize(GObject *object)
{
  G_OBJECT_CLASS(rux_payloader_bin_parent_class)->finalize(object);
}

static void rux_payloader_bin_class_init(RuxPayloaderBinClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GST_DEBUG_CATEGORY_INIT(rux_payloader_bin_debug, "ruxpayloaderbin", 0,
                          "BRASOLIN TELECOM payloader bin");
  gobject_class->set_property = rux_payloader_bin_set_property;
  gobject_class->get_property = rux_payloader_bin_get_property;
  gobject_class->finalize = rux_payloader_bin_finalize;
  g_object_class_install_property(
      gobject_class, PROP_PT,
      g_param_spec_uint("pt", "payload type", "The payload number of the packets", 0, 128, 110,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_set_static_metadata(
      GST_ELEMENT_CLASS(klass), "BRASOLIN TELECOM payloader bin", "Encode/Video",
      "Grouping payloaders together to treat them as one.", "BRASOLIN Telecom video team");
}

static void rux_payloader_bin_init(RuxPayloaderBin *self)
{
  // Repeats the default of the property spec, which GObject does not write into the field by
  // itself because the property is not a construct property.
  self->pt = 110;
}
