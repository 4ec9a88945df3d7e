/**
 * SECTION:element-ruxcolorspaceconvert
 *
 * Converts raw video frames between HDYC, AYUV, YVYU, UYVY, YUY2, I420 and ten packed RGB
 * layouts at unchanged width, height and frame rate; it never scales. Each side's caps become
 * a frame format descriptor, and every frame is converted in one pass by the conversion the
 * core chose for that pair when the caps were set. Equal caps on both sides pass buffers
 * through untouched. Widths must be multiples of 16 and heights even. Output frames start on
 * a 64-byte boundary.
 *
 * "adaptive-chroma-interpolator" selects the edge-aware chroma path for I420 sources;
 * "demo-mode" limits that path to half the frame. Both take effect at the next frame.
 *
 * |[
 * gst-launch-1.0 videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720 !
 * ruxcolorspaceconvert ! video/x-raw,format=BGRA ! fakesink
 * ]|
 */
#include "ruxcolorspaceconvert.h"

#include <climits>
#include <cstring>
#include <vector>

#include <gst/video/video.h>

GST_DEBUG_CATEGORY_STATIC(rux_colorspace_convert_debug);
#define GST_CAT_DEFAULT rux_colorspace_convert_debug

// The sixteen raw formats in order of preference, with the fields of the descriptor filler.
#define RUX_FOURCC(a, b, c, d)                                                                     \
  ((guint32)(a) | ((guint32)(b) << 8) | ((guint32)(c) << 16) | ((guint32)(d) << 24))
// Internal media tags, not caps names: negotiated caps say video/x-raw for every format. The tags
// are compared by content with g_strcmp0 and choose between the YUV and RGB branches of the
// descriptor filler.
#define YUV "video/x-raw-yuv"
#define RGB "video/x-raw-rgb"
// 0xFF000000 does not fit a gint, and an unsigned constant of that value would be refused as
// narrowing inside the braces of the table. The cast gives -16777216, so code that asks whether a
// mask is present has to compare with zero and not with "greater than zero".
#define M0 ((gint)0xFF000000u)

namespace
{

struct FormatEntry {
  const gchar *name;
  RuxColorspaceFormatFields fields;
};

// RGB masks describe the pixel as a big-endian word, so the top byte of the mask is the first byte
// in memory. For BGRA, blue is 0xFF000000 (byte 0), green 0x00FF0000 (byte 1), red 0x0000FF00
// (byte 2) and alpha 0x000000FF (byte 3). The 24-bit entries use the low three bytes the same way:
// RGB has red 0x00FF0000 as its first byte. YUV entries carry a fourcc and leave the rest zero,
// since the filler derives their layout from the fourcc.
const FormatEntry kFormats[] = {
    {"HDYC", {YUV, RUX_FOURCC('H', 'D', 'Y', 'C'), 0, 0, 0, 0, 0, 0, 0}},
    {"AYUV", {YUV, RUX_FOURCC('A', 'Y', 'U', 'V'), 0, 0, 0, 0, 0, 0, 0}},
    {"YVYU", {YUV, RUX_FOURCC('Y', 'V', 'Y', 'U'), 0, 0, 0, 0, 0, 0, 0}},
    {"UYVY", {YUV, RUX_FOURCC('U', 'Y', 'V', 'Y'), 0, 0, 0, 0, 0, 0, 0}},
    {"YUY2", {YUV, RUX_FOURCC('Y', 'U', 'Y', '2'), 0, 0, 0, 0, 0, 0, 0}},
    {"I420", {YUV, RUX_FOURCC('I', '4', '2', '0'), 0, 0, 0, 0, 0, 0, 0}},
    {"RGBA", {RGB, 0, 32, 32, 4321, M0, 0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"ARGB", {RGB, 0, 32, 32, 4321, 0x00FF0000, 0x0000FF00, 0x000000FF, M0}},
    {"BGRA", {RGB, 0, 32, 32, 4321, 0x0000FF00, 0x00FF0000, M0, 0x000000FF}},
    {"ABGR", {RGB, 0, 32, 32, 4321, 0x000000FF, 0x0000FF00, 0x00FF0000, M0}},
    {"RGBx", {RGB, 0, 32, 24, 4321, M0, 0x00FF0000, 0x0000FF00, 0}},
    {"xRGB", {RGB, 0, 32, 24, 4321, 0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
    {"BGRx", {RGB, 0, 32, 24, 4321, 0x0000FF00, 0x00FF0000, M0, 0}},
    {"xBGR", {RGB, 0, 32, 24, 4321, 0x000000FF, 0x0000FF00, 0x00FF0000, 0}},
    {"BGR", {RGB, 0, 24, 24, 4321, 0x000000FF, 0x0000FF00, 0x00FF0000, 0}},
    {"RGB", {RGB, 0, 24, 24, 4321, 0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
};

// Has to list the same names as kFormats. The pad templates are built from this string and the
// offers of transform_caps from the table, so a name added to one alone would be advertised but
// not convertible, or convertible but not negotiable.
#define RUX_CAPS_FORMATS                                                                           \
  "{ HDYC, AYUV, YVYU, UYVY, YUY2, I420, RGBA, ARGB, BGRA, ABGR, RGBx, xRGB, BGRx, xBGR, BGR, "    \
  "RGB }"

// One structure per format so that negotiation keeps the order of preference.
GstCaps *make_class_caps()
{
  // Sizes start at 16 here and in the pad templates. The rules on multiples of 16 and even heights
  // are not part of these ranges; size_refusal applies them once caps are fixed.
  GstCaps *caps = gst_caps_new_empty();
  for (const auto &f : kFormats)
    gst_caps_append_structure(
        caps, gst_structure_new("video/x-raw", "format", G_TYPE_STRING, f.name, "width",
                                GST_TYPE_INT_RANGE, 16, G_MAXINT, "height", GST_TYPE_INT_RANGE, 16,
                                G_MAXINT, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1,
                                nullptr));
  // The caller owns the returned caps; gst_caps_append_structure has taken over each structure.
  return caps;
}

// Bytes per pixel at most, for the frame-size bound.
constexpr gint64 kMaxBytesPerPixel = 4;
// Each output allocation is larger than its frame by this amount, so that the frame start can be
// moved. The size limit in size_refusal reserves room for it: at most (2147483647 - 64) / 4 =
// 536870895 pixels, which at 4 bytes is 2147483580, and adding 64 still stays within a gint.
constexpr gint kOutputAlignment = 64;

} // namespace

enum {
  // GObject property ids start at 1, so the zero value is a placeholder and is not installed.
  PROP_0,
  PROP_DEMO_MODE,
  PROP_ADAPTIVE_CHROMA_INTERPOLATOR,
};

#define DEFAULT_DEMO_MODE FALSE
#define DEFAULT_ADAPTIVE_CHROMA_INTERPOLATOR FALSE

// One side of a configuration, as read from its caps.
struct SideFields {
  // Points to a string literal taken from kFormats, so the pointer can be stored in the private
  // record without a copy and without being freed.
  const gchar *media;
  guint32 format;
  gint bpp, depth, endianness;
  gint red_mask, green_mask, blue_mask, alpha_mask;
  gboolean bt709; // a YUV side whose caps name the BT.709 matrix (or default to it)
};

// GObject hands out this record as zeroed memory and runs no C++ constructors on it. That is why
// the vector is held by pointer, created in init and deleted in finalize. The pointers to caps and
// converter start out null, which the replace and free calls accept.
struct _RuxColorspaceConvertPrivate {
  // Streaming thread only.
  gint width;
  gint height;
  guint32 sink_format;
  const gchar *sink_media;
  gint sink_bpp, sink_depth, sink_endianness;
  gint sink_red_mask, sink_green_mask, sink_blue_mask, sink_alpha_mask;
  gboolean sink_bt709;
  guint32 src_format;
  const gchar *src_media;
  gint src_bpp, src_depth, src_endianness;
  gint src_red_mask, src_green_mask, src_blue_mask, src_alpha_mask;
  gboolean src_bt709;
  // Set together, after the core has accepted a configuration. They can therefore be older than
  // the fields above when a later attempt failed, so readers have to check isInit as well before
  // they rely on them.
  GstCaps *src_caps; // caps of the last successful configuration
  GstCaps *sink_caps;
  ColorConverter *converter;    // allocated by start, freed by stop
  std::vector<guint8> *scratch; // packed copy of an input with padded lines

  // LOCK: object lock; written by any thread, picked up by the streaming thread.
  gboolean demo_mode;
  gboolean adaptive_chroma;
  // Raised by set_property and cleared by whoever copies both settings under the lock: either a
  // new configuration or the next transform. A change made after that copy raises it again and is
  // picked up one frame later.
  gboolean flags_changed;
};

using Priv = RuxColorspaceConvertPrivate;

// Where the fields of one side live in the private record.
struct SideSlots {
  const gchar *Priv::*media;
  guint32 Priv::*format;
  gint Priv::*bpp, Priv::*depth, Priv::*endianness;
  gint Priv::*red_mask, Priv::*green_mask, Priv::*blue_mask, Priv::*alpha_mask;
  gboolean Priv::*bt709;
};

// The initialisers are positional and must follow the order of SideSlots. gboolean is a typedef of
// gint, so the compiler would accept a swap between bt709 and, say, a mask or the depth.
static const SideSlots kSinkSlots = {
    &Priv::sink_media,      &Priv::sink_format,   &Priv::sink_bpp,        &Priv::sink_depth,
    &Priv::sink_endianness, &Priv::sink_red_mask, &Priv::sink_green_mask, &Priv::sink_blue_mask,
    &Priv::sink_alpha_mask, &Priv::sink_bt709};
static const SideSlots kSrcSlots = {
    &Priv::src_media,      &Priv::src_format,   &Priv::src_bpp,        &Priv::src_depth,
    &Priv::src_endianness, &Priv::src_red_mask, &Priv::src_green_mask, &Priv::src_blue_mask,
    &Priv::src_alpha_mask, &Priv::src_bt709};

// Rebuilds the fields of one side from the stored configuration, so that later calls can refill a
// descriptor without parsing caps again. The order here is the order of the SideFields members.
static SideFields side_of(const Priv *priv, const SideSlots &k)
{
  return SideFields{priv->*k.media,      priv->*k.format,   priv->*k.bpp,        priv->*k.depth,
                    priv->*k.endianness, priv->*k.red_mask, priv->*k.green_mask, priv->*k.blue_mask,
                    priv->*k.alpha_mask, priv->*k.bt709};
}

static void store_side(Priv *priv, const SideSlots &k, const SideFields &side)
{
  priv->*k.media = side.media;
  priv->*k.format = side.format;
  priv->*k.bpp = side.bpp;
  priv->*k.depth = side.depth;
  priv->*k.endianness = side.endianness;
  priv->*k.red_mask = side.red_mask;
  priv->*k.green_mask = side.green_mask;
  priv->*k.blue_mask = side.blue_mask;
  priv->*k.alpha_mask = side.alpha_mask;
  priv->*k.bt709 = side.bt709;
}

// A single structure with a format list, used for both pad templates. The caps used in negotiation
// are built separately, with one structure per format.
static GstStaticCaps rux_colorspace_convert_caps = GST_STATIC_CAPS(
    "video/x-raw, format = (string) " RUX_CAPS_FORMATS
    ", width = (int) [ 16, MAX ], height = (int) [ 16, MAX ], framerate = (fraction) [ 0, MAX ]");

// Shared by all instances without a lock, which works because class set-up runs before any
// instance exists and transform_caps edits copies of it.
static GstCaps *class_caps; // parsed once in class set-up, read-only afterwards

static void rux_colorspace_convert_set_property(GObject *object, guint prop_id, const GValue *value,
                                                GParamSpec *pspec);
static void rux_colorspace_convert_get_property(GObject *object, guint prop_id, GValue *value,
                                                GParamSpec *pspec);
static void rux_colorspace_convert_finalize(GObject *object);
static gboolean rux_colorspace_convert_start(GstBaseTransform *trans);
static gboolean rux_colorspace_convert_stop(GstBaseTransform *trans);
static GstCaps *rux_colorspace_convert_transform_caps(GstBaseTransform *trans,
                                                      GstPadDirection direction, GstCaps *caps,
                                                      GstCaps *filter);
static GstCaps *rux_colorspace_convert_fixate_caps(GstBaseTransform *trans,
                                                   GstPadDirection direction, GstCaps *caps,
                                                   GstCaps *othercaps);
static gboolean rux_colorspace_convert_transform_size(GstBaseTransform *trans,
                                                      GstPadDirection direction, GstCaps *caps,
                                                      gsize size, GstCaps *othercaps,
                                                      gsize *othersize);
static gboolean rux_colorspace_convert_set_caps(GstBaseTransform *trans, GstCaps *incaps,
                                                GstCaps *outcaps);
static gboolean rux_colorspace_convert_propose_allocation(GstBaseTransform *trans,
                                                          GstQuery *decide_query, GstQuery *query);
static GstFlowReturn rux_colorspace_convert_prepare_output_buffer(GstBaseTransform *trans,
                                                                  GstBuffer *input,
                                                                  GstBuffer **outbuf);
static GstFlowReturn rux_colorspace_convert_transform(GstBaseTransform *trans, GstBuffer *inbuf,
                                                      GstBuffer *outbuf);

// Makes the parent class pointer generated by the type macro available under the short name that
// finalize and propose_allocation use to chain up.
#define rux_colorspace_convert_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE(RuxColorspaceConvert, rux_colorspace_convert, GST_TYPE_BASE_TRANSFORM,
                        G_ADD_PRIVATE(RuxColorspaceConvert)
                            GST_DEBUG_CATEGORY_INIT(rux_colorspace_convert_debug,
                                                    "rux_colorspace_convert", 0,
                                                    "RUX video colorspace conversion element"));
// Generates the registration function that GST_ELEMENT_REGISTER calls at the end of the file. Rank
// NONE keeps autopluggers from choosing the element, so a pipeline has to name it.
GST_ELEMENT_REGISTER_DEFINE(ruxcolorspaceconvert, "ruxcolorspaceconvert", GST_RANK_NONE,
                            RUX_TYPE_COLORSPACE_CONVERT);

// Pad templates and element details.
static void rux_colorspace_convert_base_init(GstElementClass *element_class)
{
  GstCaps *template_caps = gst_static_caps_get(&rux_colorspace_convert_caps);
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, template_caps));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, template_caps));
  // The templates hold their own references, so the one returned by gst_static_caps_get is given
  // back here.
  gst_caps_unref(template_caps);
  gst_element_class_set_static_metadata(element_class, "BRASOLIN Colorspace Converter",
                                        "Processing / Video", "tobedone",
                                        "BRASOLIN <support@brasolin.invalid>");
}

static void rux_colorspace_convert_class_init(RuxColorspaceConvertClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);

  class_caps = make_class_caps();
  // The caps live as long as the process and are not freed; the flag tells GStreamer's leak tracer
  // not to report them.
  GST_MINI_OBJECT_FLAG_SET(class_caps, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);

  rux_colorspace_convert_base_init(element_class);

  gobject_class->set_property = rux_colorspace_convert_set_property;
  gobject_class->get_property = rux_colorspace_convert_get_property;
  gobject_class->finalize = rux_colorspace_convert_finalize;

  trans_class->start = GST_DEBUG_FUNCPTR(rux_colorspace_convert_start);
  trans_class->stop = GST_DEBUG_FUNCPTR(rux_colorspace_convert_stop);
  trans_class->transform_size = GST_DEBUG_FUNCPTR(rux_colorspace_convert_transform_size);
  trans_class->transform_caps = GST_DEBUG_FUNCPTR(rux_colorspace_convert_transform_caps);
  trans_class->fixate_caps = GST_DEBUG_FUNCPTR(rux_colorspace_convert_fixate_caps);
  trans_class->set_caps = GST_DEBUG_FUNCPTR(rux_colorspace_convert_set_caps);
  trans_class->propose_allocation = GST_DEBUG_FUNCPTR(rux_colorspace_convert_propose_allocation);
  trans_class->transform = GST_DEBUG_FUNCPTR(rux_colorspace_convert_transform);
  trans_class->prepare_output_buffer =
      GST_DEBUG_FUNCPTR(rux_colorspace_convert_prepare_output_buffer);
  // With equal caps on both sides the base class switches to passthrough. fixate_caps works
  // towards this by preferring the given caps and by copying the input's colorimetry when the
  // formats match.
  trans_class->passthrough_on_same_caps = TRUE;

  g_object_class_install_property(
      gobject_class, PROP_ADAPTIVE_CHROMA_INTERPOLATOR,
      g_param_spec_boolean("adaptive-chroma-interpolator", "AdaptiveChromaInterpolator",
                           "Enables a I420->RGB conversion that enhances color edges",
                           DEFAULT_ADAPTIVE_CHROMA_INTERPOLATOR,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_DEMO_MODE,
      g_param_spec_boolean("demo-mode", "DemoMode",
                           "Enables a demo-mode (if adaptive-chroma-interpolator is also enabled) "
                           "where only half the frame is processed",
                           DEFAULT_DEMO_MODE,
                           (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void rux_colorspace_convert_init(RuxColorspaceConvert *self)
{
  self->priv =
      static_cast<RuxColorspaceConvertPrivate *>(rux_colorspace_convert_get_instance_private(self));
  RuxColorspaceConvertPrivate *priv = self->priv;
  priv->demo_mode = DEFAULT_DEMO_MODE;
  priv->adaptive_chroma = DEFAULT_ADAPTIVE_CHROMA_INTERPOLATOR;
  priv->flags_changed = FALSE;
  // Lives from here to finalize, across any number of start and stop cycles, so streaming code can
  // use it without a null check.
  priv->scratch = new std::vector<guint8>();
}

static void rux_colorspace_convert_finalize(GObject *object)
{
  RuxColorspaceConvert *self = RUX_COLORSPACE_CONVERT(object);
  delete self->priv->scratch;
  // Covers an instance that is destroyed without a stop after its start. After a stop the pointer
  // is null and g_free does nothing.
  g_free(self->priv->converter);
  gst_caps_replace(&self->priv->sink_caps, nullptr);
  gst_caps_replace(&self->priv->src_caps, nullptr);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

static void rux_colorspace_convert_set_property(GObject *object, guint prop_id, const GValue *value,
                                                GParamSpec *pspec)
{
  RuxColorspaceConvertPrivate *priv = RUX_COLORSPACE_CONVERT(object)->priv;
  switch (prop_id) {
  case PROP_DEMO_MODE:
    // The value and the changed flag are written under one lock, so the streaming thread cannot
    // see the flag without the new value. The converter is not touched here, because a frame may
    // be in conversion on another thread. Setting a value equal to the old one still raises the
    // flag and costs one reconfiguration.
    GST_OBJECT_LOCK(object);
    priv->demo_mode = g_value_get_boolean(value);
    priv->flags_changed = TRUE;
    GST_OBJECT_UNLOCK(object);
    break;
  case PROP_ADAPTIVE_CHROMA_INTERPOLATOR:
    GST_OBJECT_LOCK(object);
    priv->adaptive_chroma = g_value_get_boolean(value);
    priv->flags_changed = TRUE;
    GST_OBJECT_UNLOCK(object);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

static void rux_colorspace_convert_get_property(GObject *object, guint prop_id, GValue *value,
                                                GParamSpec *pspec)
{
  RuxColorspaceConvertPrivate *priv = RUX_COLORSPACE_CONVERT(object)->priv;
  switch (prop_id) {
  case PROP_DEMO_MODE:
    GST_OBJECT_LOCK(object);
    g_value_set_boolean(value, priv->demo_mode);
    GST_OBJECT_UNLOCK(object);
    break;
  case PROP_ADAPTIVE_CHROMA_INTERPOLATOR:
    GST_OBJECT_LOCK(object);
    g_value_set_boolean(value, priv->adaptive_chroma);
    GST_OBJECT_UNLOCK(object);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
    break;
  }
}

gboolean rux_colorspace_convert_format_fields(const gchar *format, RuxColorspaceFormatFields *out)
{
  g_return_val_if_fail(out != nullptr, FALSE);
  // gst_structure_get_string returns null when the format field is absent or is a list and not one
  // string, so caps that are not fixed end up here.
  if (format == nullptr)
    return FALSE;
  // An exact, case-sensitive search: "RGBx" and "RGBX" are different names. When nothing matches,
  // the output record is left as it was, so callers must test the result before reading it.
  for (const auto &f : kFormats) {
    if (strcmp(f.name, format) == 0) {
      *out = f.fields;
      return TRUE;
    }
  }
  return FALSE;
}

// The caller has to zero the descriptor first, as fill_side does. Each branch writes the fields
// that matter for its layout and leaves others alone, such as bpp for I420 or mask2 for RGB. The
// arithmetic on sizes relies on the limits that size_refusal enforces, since the YUV products are
// computed in 32 bits.
gboolean rux_colorspace_convert_fill_format(ColorFormat *format, gint width, gint height,
                                            guint32 fourcc, const gchar *media, gint bpp,
                                            gint depth, gint endianness, gint red_mask,
                                            gint green_mask, gint blue_mask, gint alpha_mask)
{
  g_return_val_if_fail(format != nullptr, FALSE);
  const gint w = width, h = height;
  if (g_strcmp0(media, YUV) == 0) {
    // A default by fourcc alone; fill_side raises it to BT.709 when the caps call for that.
    format->color_model =
        fourcc == RUX_FOURCC('H', 'D', 'Y', 'C') ? COLOR_MODEL_BT709 : COLOR_MODEL_BT601;
    ColorChannel *c = format->channel;
    if (fourcc == RUX_FOURCC('Y', 'U', 'Y', '2') || fourcc == RUX_FOURCC('Y', 'V', 'Y', 'U') ||
        fourcc == RUX_FOURCC('U', 'Y', 'V', 'Y') || fourcc == RUX_FOURCC('H', 'D', 'Y', 'C')) {
      // Two pixels share four bytes, which makes two bytes per pixel: 1280x720 gives a stride of
      // 2560 and a size of 1843200.
      format->size = 2 * w * h;
      format->width = w, format->height = h;
      format->stride = 2 * w;
      format->planar = 0;
      format->active_channels = 3;
      format->pixels_per_group = 2;
      format->depth = 16, format->bpp = 16;
      if (fourcc == RUX_FOURCC('Y', 'U', 'Y', '2')) {
        // Pixels are seen as 16-bit words with the first byte on top. mask belongs to the first
        // pixel of a pair and mask2 to the second. In YUY2 the bytes are Y0 U Y1 V, so luma is the
        // high byte of both words, U the low byte of the first and V the low byte of the second. A
        // zero mask means that the word does not hold that channel.
        c[0].mask = 0xFF00, c[0].mask2 = 0xFF00;
        c[1].mask = 0xFF, c[1].mask2 = 0;
        c[2].mask = 0, c[2].mask2 = 0xFF;
      } else if (fourcc == RUX_FOURCC('Y', 'V', 'Y', 'U')) {
        c[0].mask = 0xFF00, c[0].mask2 = 0xFF00;
        c[1].mask = 0, c[1].mask2 = 0xFF;
        c[2].mask = 0xFF, c[2].mask2 = 0;
      } else {
        // UYVY and HDYC share one byte order, U Y0 V Y1, so luma is the low byte of both words and
        // chroma the high one. The two differ in colour model, not in layout.
        c[0].mask = 0xFF, c[0].mask2 = 0xFF;
        c[1].mask = 0xFF00, c[1].mask2 = 0;
        c[2].mask = 0, c[2].mask2 = 0xFF00;
      }
      // A planar 4:2:2 frame of the same size; read by nothing.
      c[0].plane_offset = 0, c[0].plane_height = h, c[0].plane_width = w, c[0].plane_stride = w;
      c[1].plane_offset = w * h, c[1].plane_height = h, c[1].plane_width = w / 2;
      c[1].plane_stride = w / 2;
      c[2].plane_offset = w * h + (w / 2) * h, c[2].plane_height = h, c[2].plane_width = w / 2;
      c[2].plane_stride = w / 2;
      format->reserved_a = 1, format->reserved_b = 1;
      format->chroma_v_factor = 1, format->chroma_h_factor = 2;
      format->reserved_d = 4, format->reserved_f = 2;
    } else if (fourcc == RUX_FOURCC('I', '4', '2', '0')) {
      // A full luma plane plus two chroma planes of a quarter each. For 1280x720: luma takes
      // 921600 bytes, U starts at 921600, V at 921600 + 640 * 360 = 1152000, and the frame ends at
      // 1382400. The halvings are exact because widths are multiples of 16 and heights are even.
      format->size = 3 * w * h / 2;
      format->width = w, format->height = h;
      format->stride = w;
      format->planar = 1;
      format->active_channels = 3;
      format->pixels_per_group = 1;
      c[0].mask = 0xFF, c[1].mask = 0xFF, c[2].mask = 0xFF;
      c[0].plane_offset = 0, c[0].plane_height = h, c[0].plane_width = w, c[0].plane_stride = w;
      c[1].plane_offset = w * h, c[1].plane_height = h / 2, c[1].plane_width = w / 2;
      c[1].plane_stride = w / 2;
      c[2].plane_offset = w * h + (w / 2) * (h / 2), c[2].plane_height = h / 2;
      c[2].plane_width = w / 2, c[2].plane_stride = w / 2;
      format->reserved_a = 2, format->reserved_b = 1;
      format->chroma_v_factor = 2, format->chroma_h_factor = 2;
      format->reserved_d = 4, format->reserved_f = 4;
    } else if (fourcc == RUX_FOURCC('A', 'Y', 'U', 'V')) {
      format->size = 4 * w * h;
      format->width = w, format->height = h;
      format->stride = 4 * w;
      format->planar = 0;
      format->active_channels = 4;
      format->pixels_per_group = 1;
      format->depth = 32, format->bpp = 32;
      // Read as a big-endian word, alpha is the first byte in memory, followed by Y, U and V.
      // Channel 3 holds alpha here, as it does in the RGB layouts.
      c[0].mask = 0x00FF0000, c[1].mask = 0x0000FF00, c[2].mask = 0x000000FF, c[3].mask = M0;
      format->chroma_v_factor = 1, format->chroma_h_factor = 1;
    }
    return TRUE;
  }
  if (g_strcmp0(media, RGB) == 0) {
    format->color_model = COLOR_MODEL_RGB;
    // In 64 bits: bits times pixels passes 32 bits well before the frame size does.
    format->stride = (gint)((gint64)bpp * w / 8);
    // Lines are packed without rounding. With a width that is a multiple of 16, even a 24-bit line
    // is a multiple of 48 bytes, so it agrees with GStreamer's default of rounding strides up to 4
    // bytes.
    format->size = (gint)((gint64)bpp * w * h / 8);
    format->planar = 0;
    format->depth = depth;
    format->width = w, format->height = h;
    format->pixels_per_group = 1;
    format->bpp = bpp;
    if (endianness == 4321)
      format->endianness = 4321;
    else if (endianness == 1234)
      return FALSE;
    // Channels are numbered red, green, blue, alpha whatever their order in memory; the masks
    // carry the order. A zero alpha mask leaves three active channels, so RGBx counts 3 while its
    // bpp stays 32 and the unused byte is still part of the stride.
    const gint masks[4] = {red_mask, green_mask, blue_mask, alpha_mask};
    format->active_channels = 0;
    for (int k = 0; k < 4; k++) {
      format->channel[k].mask = masks[k];
      if (masks[k] != 0)
        format->active_channels++;
    }
    // Aborts the process and does not return FALSE, unless asserts are compiled out. A table entry
    // therefore needs at least three non-zero masks.
    g_assert(format->active_channels == 3 || format->active_channels == 4);
    return TRUE;
  }
  return FALSE;
}

// Whether a YUV structure carries BT.709 values: HDYC always, AYUV never (it has no BT.709
// format id), the others by the matrix their colorimetry names, or without one by GStreamer's
// default for their size (BT.709 above 576 lines). Matrices without a format id of their own
// take the nearer of the two.
static gboolean yuv_is_bt709(const GstStructure *s)
{
  const gchar *format = gst_structure_get_string(s, "format");
  if (g_strcmp0(format, "HDYC") == 0)
    return TRUE;
  if (g_strcmp0(format, "AYUV") == 0)
    return FALSE;
  const gchar *text = gst_structure_get_string(s, "colorimetry");
  GstVideoColorimetry colorimetry;
  // A string that does not parse is treated like a missing one and falls through to the rule on
  // height.
  if (text && gst_video_colorimetry_from_string(&colorimetry, text)) {
    switch (colorimetry.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT709:
    case GST_VIDEO_COLOR_MATRIX_SMPTE240M:
    case GST_VIDEO_COLOR_MATRIX_BT2020:
      return TRUE;
    case GST_VIDEO_COLOR_MATRIX_BT601:
    case GST_VIDEO_COLOR_MATRIX_FCC:
      return FALSE;
    // A matrix that is unknown, or that is the RGB identity, says nothing useful about a YUV
    // frame, so the height decides.
    default:
      break;
    }
  }
  // The height stays 0 when the field is missing or not fixed, which gives BT.601. Otherwise 720
  // lines give BT.709, while 576 and 480 give BT.601.
  gint height = 0;
  gst_structure_get_int(s, "height", &height);
  return height > 576;
}

// The caps fields of structure 0 of one side; FALSE when its format is not in the list.
static gboolean read_side(const GstStructure *s, SideFields *side)
{
  RuxColorspaceFormatFields f;
  // Clearing first means that a side with an unlisted format comes back with a null media tag,
  // which the descriptor filler turns down, and not with leftovers from the stack.
  memset(side, 0, sizeof *side);
  if (!rux_colorspace_convert_format_fields(gst_structure_get_string(s, "format"), &f))
    return FALSE;
  side->media = f.media;
  side->format = f.fourcc;
  side->bpp = f.bpp, side->depth = f.depth, side->endianness = f.endianness;
  side->red_mask = f.red_mask, side->green_mask = f.green_mask;
  side->blue_mask = f.blue_mask, side->alpha_mask = f.alpha_mask;
  side->bt709 = g_strcmp0(f.media, YUV) == 0 && yuv_is_bt709(s);
  return TRUE;
}

static void fill_side(ColorFormat *format, gint width, gint height, const SideFields &side)
{
  // The filler writes just the fields of its own branch, so the rest must be zero and not stack
  // contents.
  memset(format, 0, sizeof *format);
  rux_colorspace_convert_fill_format(format, width, height, side.format, side.media, side.bpp,
                                     side.depth, side.endianness, side.red_mask, side.green_mask,
                                     side.blue_mask, side.alpha_mask);
  // HDYC already has this model from the filler. The override matters for formats such as YUY2 or
  // I420, whose fourcc alone gives BT.601: at 1280x720 without a colorimetry field they become
  // BT.709 here.
  if (side.bt709)
    format->color_model = COLOR_MODEL_BT709;
}

// Why width and height shared by both sides cannot be taken, or nullptr when they can.
static const char *size_refusal(const GstStructure *sink, const GstStructure *src, gint *width,
                                gint *height)
{
  // The checks run in order and the first failure names the reason. gst_structure_get_int fails on
  // ranges and lists, so caps that are not fixed are refused. Zero and negative multiples of 16
  // get past the remainder tests and are caught by the last check, ahead of the unsigned product.
  // As an example of the limit, 16384x32768 is 536870912 pixels and is refused, while 16384x32766
  // is accepted.
  gint sink_w, src_w, sink_h, src_h;
  if (!gst_structure_get_int(sink, "width", &sink_w) ||
      !gst_structure_get_int(src, "width", &src_w))
    return "failed to get width from caps";
  if (sink_w != src_w)
    return "not the same width in caps";
  if (sink_w % 16 != 0)
    return "width not divisable by 16";
  if (!gst_structure_get_int(sink, "height", &sink_h) ||
      !gst_structure_get_int(src, "height", &src_h))
    return "failed to get height from caps";
  if (sink_h != src_h)
    return "not the same height in caps";
  if (sink_h % 2 != 0)
    return "height not divisable by 2";
  // Frame sizes are 32-bit words of the descriptor, with room for the alignment slack.
  if (sink_w <= 0 || sink_h <= 0 ||
      (guint64)sink_w * (guint64)sink_h >
          (guint64)(G_MAXINT32 - kOutputAlignment) / kMaxBytesPerPixel)
    return "frame size out of range";
  *width = sink_w;
  *height = sink_h;
  return nullptr;
}

static gboolean rux_colorspace_convert_read_and_configure_from_caps(RuxColorspaceConvert *self,
                                                                    GstCaps *sink_caps,
                                                                    GstCaps *src_caps)
{
  RuxColorspaceConvertPrivate *priv = self->priv;
  if (priv->converter == nullptr || gst_caps_is_empty(sink_caps) || gst_caps_is_empty(src_caps)) {
    GST_ERROR_OBJECT(self, "internal RUX colorspace converter error: could not initialise");
    return FALSE;
  }
  // Whatever fails below, frames must not be converted with the previous configuration.
  priv->converter->isInit = 0;
  const GstStructure *sink = gst_caps_get_structure(sink_caps, 0);
  const GstStructure *src = gst_caps_get_structure(src_caps, 0);
  gint width, height;
  if (const char *refusal = size_refusal(sink, src, &width, &height)) {
    GST_ERROR_OBJECT(self, "%s", refusal);
    return FALSE;
  }
  priv->width = width;
  priv->height = height;
  SideFields sink_fields, src_fields;
  read_side(sink, &sink_fields);
  read_side(src, &src_fields);
  store_side(priv, kSinkSlots, sink_fields);
  store_side(priv, kSrcSlots, src_fields);

  ColorFormat source, destination;
  fill_side(&source, width, height, sink_fields);
  fill_side(&destination, width, height, src_fields);

  // Both settings are read in one locked step and the flag is cleared with them, because the
  // initialisation below already receives the current values. The lock is released before the core
  // is called, so property access does not wait for it.
  GST_OBJECT_LOCK(self);
  const gboolean adaptive = priv->adaptive_chroma, demo = priv->demo_mode;
  priv->flags_changed = FALSE;
  GST_OBJECT_UNLOCK(self);
  if (color_converter_init(priv->converter, &source, &destination, width, height, adaptive, demo) !=
      0) {
    GST_ERROR_OBJECT(self, "internal RUX colorspace converter error: could not initialise");
    return FALSE;
  }
  // Stored last, so they describe a setup that the core accepted. gst_caps_replace takes its own
  // references and drops the old ones.
  gst_caps_replace(&priv->sink_caps, sink_caps);
  gst_caps_replace(&priv->src_caps, src_caps);
  return TRUE;
}

static gboolean rux_colorspace_convert_start(GstBaseTransform *trans)
{
  RuxColorspaceConvertPrivate *priv = RUX_COLORSPACE_CONVERT(trans)->priv;
  // Zeroed: isInit reads 0 until a configuration succeeds.
  priv->converter = g_new0(ColorConverter, 1);
  return TRUE;
}

static gboolean rux_colorspace_convert_stop(GstBaseTransform *trans)
{
  RuxColorspaceConvertPrivate *priv = RUX_COLORSPACE_CONVERT(trans)->priv;
  // Dropping the caps along with the converter means that a restarted element has nothing to match
  // against until set_caps succeeds again.
  gst_caps_replace(&priv->sink_caps, nullptr);
  gst_caps_replace(&priv->src_caps, nullptr);
  g_free(priv->converter);
  priv->converter = nullptr;
  priv->scratch->clear();
  // clear alone keeps the capacity; this asks for the memory of a whole frame to be given back
  // while the element is idle.
  priv->scratch->shrink_to_fit();
  return TRUE;
}

static GstCaps *rux_colorspace_convert_transform_caps(GstBaseTransform *trans,
                                                      GstPadDirection direction, GstCaps *caps,
                                                      GstCaps *filter)
{
  // Nothing known of the other side: every format at every size.
  GstCaps *result = gst_caps_is_any(caps) ? gst_caps_copy(class_caps) : gst_caps_new_empty();
  // For each given structure a full set of formats is offered at that structure's size and rate.
  // I420 at 1280x720 and 30/1 yields sixteen structures with those values. ANY caps have size 0,
  // so the loop is skipped and the full set above stands; empty caps give an empty result. The
  // offer is the same for both directions.
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    GstCapsFeatures *features = gst_caps_get_features(caps, i);
    // The conversion reads and writes mapped system memory, so structures that ask for other
    // memory features contribute nothing to the offer.
    if (features && !gst_caps_features_is_any(features) &&
        !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY))
      continue;
    const GstStructure *given = gst_caps_get_structure(caps, i);
    GstCaps *offer = gst_caps_copy(class_caps);
    for (guint k = 0; k < gst_caps_get_size(offer); k++) {
      GstStructure *s = gst_caps_get_structure(offer, k);
      // Just these fields survive a conversion unchanged. Colorimetry is left out on purpose of
      // the result: the other side may need a different one, which fixate_caps names later.
      for (const char *field : {"width", "height", "framerate", "pixel-aspect-ratio"}) {
        const GValue *v = gst_structure_get_value(given, field);
        if (v)
          gst_structure_set_value(s, field, v);
      }
    }
    // gst_caps_merge takes ownership of both arguments, so neither is released here.
    result = gst_caps_merge(result, offer);
  }
  result = gst_caps_simplify(result);
  if (filter) {
    // The filter comes first with the FIRST mode, so the result follows the peer's order of
    // preference and not the order of the table.
    GstCaps *tmp = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = tmp;
  }
  GST_DEBUG_OBJECT(trans, "transformed %" GST_PTR_FORMAT " into %" GST_PTR_FORMAT, caps, result);
  (void)direction;
  return result;
}

// Fixes the other side and names the colorimetry the conversion produces there, unless the
// peer already chose one: a YUV output keeps the input's matrix (BT.601 for AYUV), a YUV output
// from RGB takes GStreamer's default for its size, and RGB is sRGB.
static GstCaps *rux_colorspace_convert_fixate_caps(GstBaseTransform *trans,
                                                   GstPadDirection direction, GstCaps *caps,
                                                   GstCaps *othercaps)
{
  // Where the peer takes the given caps as they are, no conversion beats any: a video sink
  // that lists RGB first would otherwise get every YUV frame converted.
  if (!gst_caps_is_empty(caps)) {
    // othercaps is owned by this function, so each path either hands it on or releases it. When
    // the intersection has something in it, it replaces othercaps, and fixation below can no
    // longer choose another format.
    GstCaps *same = gst_caps_intersect_full(othercaps, caps, GST_CAPS_INTERSECT_FIRST);
    if (!gst_caps_is_empty(same)) {
      gst_caps_unref(othercaps);
      othercaps = same;
    } else {
      gst_caps_unref(same);
    }
  }
  // Reduces the caps to one structure with single values, which the code below needs in order to
  // read one format and one height.
  othercaps = gst_caps_fixate(othercaps);
  if (gst_caps_is_empty(othercaps) || gst_caps_is_empty(caps))
    return othercaps;
  othercaps = gst_caps_make_writable(othercaps);
  GstStructure *out = gst_caps_get_structure(othercaps, 0);
  const GstStructure *given = gst_caps_get_structure(caps, 0);
  RuxColorspaceFormatFields fields;
  // A colorimetry chosen by the peer is respected, and a format outside the table has no media tag
  // to decide by; both return as fixated.
  if (gst_structure_has_field(out, "colorimetry") ||
      !rux_colorspace_convert_format_fields(gst_structure_get_string(out, "format"), &fields))
    return othercaps;
  // The same format on both sides is passed through: its caps stay those of the input.
  if (g_strcmp0(gst_structure_get_string(out, "format"),
                gst_structure_get_string(given, "format")) == 0) {
    // Without this copy the two sides could differ in this one field, and a pair of equal formats
    // would be converted and not passed through.
    if (gst_structure_has_field(given, "colorimetry"))
      gst_structure_set_value(out, "colorimetry", gst_structure_get_value(given, "colorimetry"));
    return othercaps;
  }
  const gchar *produced = "sRGB";
  if (g_strcmp0(fields.media, YUV) == 0) {
    RuxColorspaceFormatFields in;
    const gboolean yuv_in =
        rux_colorspace_convert_format_fields(gst_structure_get_string(given, "format"), &in) &&
        g_strcmp0(in.media, YUV) == 0;
    // The probe is the output structure carrying the input's colorimetry, so yuv_is_bt709 applies
    // its rules for the output format and size. UYVY at 720 lines marked bt601 gives an I420
    // output marked bt601; RGB input at 480 lines leaves the field out, and the height gives
    // bt601. The output itself is not changed until the answer is known.
    GstStructure *probe = gst_structure_copy(out);
    if (yuv_in && gst_structure_has_field(given, "colorimetry"))
      gst_structure_set_value(probe, "colorimetry", gst_structure_get_value(given, "colorimetry"));
    // HDYC is BT.709 whatever its colorimetry field says, so it overrides the value copied above.
    if (yuv_in && g_strcmp0(gst_structure_get_string(given, "format"), "HDYC") == 0)
      gst_structure_set(probe, "colorimetry", G_TYPE_STRING, "bt709", nullptr);
    produced = yuv_is_bt709(probe) ? "bt709" : "bt601";
    gst_structure_free(probe);
  }
  // set_caps later reads this field through yuv_is_bt709, so the name announced downstream and the
  // matrix configured for the output come from the same rule.
  gst_structure_set(out, "colorimetry", G_TYPE_STRING, produced, nullptr);
  GST_DEBUG_OBJECT(trans, "fixated %s side to %" GST_PTR_FORMAT,
                   direction == GST_PAD_SINK ? "src" : "sink", othercaps);
  return othercaps;
}

// The frame size of caps, without touching the converter; 0 when the caps cannot be taken.
static gsize frame_size_of(RuxColorspaceConvert *self, GstCaps *caps)
{
  if (caps == nullptr || gst_caps_is_empty(caps))
    return 0;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  gint width, height;
  SideFields side;
  // Passing the same structure twice makes the comparisons between sides trivially true and leaves
  // the checks on presence, multiples and range.
  if (const char *refusal = size_refusal(s, s, &width, &height)) {
    GST_DEBUG_OBJECT(self, "cannot size %" GST_PTR_FORMAT ": %s", caps, refusal);
    return 0;
  }
  if (!read_side(s, &side))
    return 0;
  ColorFormat f;
  fill_side(&f, width, height, side);
  return f.size > 0 ? (gsize)f.size : 0;
}

static gboolean rux_colorspace_convert_transform_size(GstBaseTransform *trans,
                                                      GstPadDirection direction, GstCaps *caps,
                                                      gsize size, GstCaps *othercaps,
                                                      gsize *othersize)
{
  RuxColorspaceConvert *self = RUX_COLORSPACE_CONVERT(trans);
  RuxColorspaceConvertPrivate *priv = self->priv;
  GST_LOG_OBJECT(self, "asked to transform size %" G_GSIZE_FORMAT " in direction %s", size,
                 direction == GST_PAD_SINK ? "SINK" : "SRC");
  // caps belong to the pad named by direction, othercaps to the opposite one. Sorting them into
  // sink and source lets both directions be compared with the stored pair.
  GstCaps *sink_side = direction == GST_PAD_SINK ? caps : othercaps;
  GstCaps *src_side = direction == GST_PAD_SINK ? othercaps : caps;
  // All of these must hold: after a failed configuration the stored caps can still equal the ones
  // asked about, while width, height and fields already belong to the failed attempt.
  if (priv->converter && priv->converter->isInit && priv->sink_caps && priv->src_caps &&
      gst_caps_is_equal(sink_side, priv->sink_caps) &&
      gst_caps_is_equal(src_side, priv->src_caps)) {
    // The size of the other side's frame of the configuration.
    ColorFormat f;
    fill_side(&f, priv->width, priv->height,
              side_of(priv, direction == GST_PAD_SINK ? kSrcSlots : kSinkSlots));
    *othersize = (gsize)f.size;
    return TRUE;
  }
  // A query about other caps never reconfigures the running converter.
  GST_DEBUG_OBJECT(self, "caps are not the set caps, sizing from them");
  // The given size is not used in the calculation, because the size of a packed frame follows from
  // format, width and height alone. Returning FALSE for 0 keeps a refused size from being reported
  // as an empty frame.
  const gsize other = frame_size_of(self, othercaps);
  if (other == 0)
    return FALSE;
  *othersize = other;
  return TRUE;
}

static gboolean rux_colorspace_convert_set_caps(GstBaseTransform *trans, GstCaps *incaps,
                                                GstCaps *outcaps)
{
  RuxColorspaceConvert *self = RUX_COLORSPACE_CONVERT(trans);
  GST_DEBUG_OBJECT(self, "incaps = %" GST_PTR_FORMAT "\noutcaps = %" GST_PTR_FORMAT, incaps,
                   outcaps);
  return rux_colorspace_convert_read_and_configure_from_caps(self, incaps, outcaps);
}

static gboolean rux_colorspace_convert_propose_allocation(GstBaseTransform *trans,
                                                          GstQuery *decide_query, GstQuery *query)
{
  // Padded input lines are repacked in transform, so upstream may describe them.
  if (!GST_BASE_TRANSFORM_CLASS(parent_class)->propose_allocation(trans, decide_query, query))
    return FALSE;
  // decide_query is null in passthrough. The parent then forwards the query downstream, and the
  // answer about metas is the peer's to give.
  if (decide_query != nullptr)
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return TRUE;
}

static GstFlowReturn rux_colorspace_convert_prepare_output_buffer(GstBaseTransform *trans,
                                                                  GstBuffer *input,
                                                                  GstBuffer **outbuf)
{
  RuxColorspaceConvert *self = RUX_COLORSPACE_CONVERT(trans);
  // The same buffer as output tells the base class that nothing has to be written; no extra
  // reference is taken for it.
  if (gst_base_transform_is_passthrough(trans)) {
    *outbuf = input;
    return GST_FLOW_OK;
  }
  RuxColorspaceConvertPrivate *priv = self->priv;
  if (priv->converter == nullptr || !priv->converter->isInit) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Colour conversion is not configured."),
                      ("no successful configuration for the current caps"));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  ColorFormat dst;
  fill_side(&dst, priv->width, priv->height, side_of(priv, kSrcSlots));
  const gsize size = (gsize)dst.size;

  GstAllocator *allocator = nullptr;
  GstAllocationParams params;
  // Takes the negotiated allocator and parameters but allocates directly, without a buffer pool.
  // The allocator comes back with a reference, released right after use; it may be null, which
  // selects the default one.
  gst_base_transform_get_allocator(trans, &allocator, &params);
  GstBuffer *buffer = gst_buffer_new_allocate(allocator, size + kOutputAlignment, &params);
  if (allocator)
    gst_object_unref(allocator);
  if (buffer == nullptr) {
    GST_ERROR_OBJECT(self, "Failed to allocate %d bytes", (int)(size + kOutputAlignment));
    return GST_FLOW_ERROR;
  }
  // Start the frame on the first 64-byte boundary inside the slack.
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    GST_ERROR_OBJECT(self, "Failed to allocate %d bytes", (int)(size + kOutputAlignment));
    return GST_FLOW_ERROR;
  }
  // For data at an address that is 16 past a boundary, the offset is 64 - 16 = 48, and an aligned
  // address gives 0. The largest offset is 63, so offset plus frame always fits in the 64 extra
  // bytes.
  const gsize misalign = (gsize)((guintptr)map.data % kOutputAlignment);
  const gsize offset = misalign ? kOutputAlignment - misalign : 0;
  gst_buffer_unmap(buffer, &map);
  // Hides the bytes before and after the frame, so the buffer has exactly the frame's size when
  // transform maps it and when downstream receives it.
  gst_buffer_resize(buffer, (gssize)offset, (gssize)size);

  GstBaseTransformClass *klass = GST_BASE_TRANSFORM_GET_CLASS(trans);
  // The base class does this in its own prepare_output_buffer, which this method replaces. Without
  // the call, timestamps and flags of the input would not reach the output.
  if (klass->copy_metadata && !klass->copy_metadata(trans, input, buffer)) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(self, STREAM, NOT_IMPLEMENTED, (nullptr), ("could not copy metadata"));
    return GST_FLOW_ERROR;
  }
  *outbuf = buffer;
  return GST_FLOW_OK;
}

// Plane layout the core reads for a descriptor: planes, their offsets, strides, lines and
// bytes per line. Packed frames have one plane.
struct PlaneLayout {
  int planes;
  gsize offset[3];
  gint stride[3];
  gint lines[3];
  gint line_bytes[3];
};

static PlaneLayout layout_of(const ColorFormat &f)
{
  // Value-initialised, so the entries of planes that a packed frame does not have are zero.
  PlaneLayout p{};
  if (f.planar) {
    p.planes = 3;
    for (int k = 0; k < 3; k++) {
      p.offset[k] = (gsize)f.channel[k].plane_offset;
      p.stride[k] = f.channel[k].plane_stride;
      p.lines[k] = f.channel[k].plane_height;
      // One byte per sample, so the width of a plane is also its line length in bytes. The strides
      // of the descriptor are equal to it.
      p.line_bytes[k] = f.channel[k].plane_width;
    }
  } else {
    p.planes = 1;
    p.stride[0] = f.stride;
    p.lines[0] = f.height;
    // Payload of one line: for YUY2 at 1280 pixels, 1280 * 16 / 8 = 2560 bytes.
    p.line_bytes[0] = f.width * f.bpp / 8;
  }
  return p;
}

// Repacks an input whose video meta describes padded lines into the layout the core reads;
// FALSE when the meta does not fit the configuration or points outside the buffer.
static gboolean repack_input(RuxColorspaceConvert *self, const GstVideoMeta *meta,
                             const GstMapInfo &in, const ColorFormat &src, const guint8 **data,
                             gsize *size)
{
  // Plane count and size must match the negotiated frame exactly; a meta that describes a larger
  // or cropped picture is refused.
  const PlaneLayout want = layout_of(src);
  if ((int)meta->n_planes != want.planes || (int)meta->width != src.width ||
      (int)meta->height != src.height)
    return FALSE;
  // When the offsets and strides already agree, data and size keep pointing at the mapped input
  // and no copy is made. The caller still compares the size with that of the frame.
  gboolean same = TRUE;
  for (int k = 0; k < want.planes; k++)
    same = same && meta->offset[k] == want.offset[k] && meta->stride[k] == want.stride[k];
  if (same)
    return TRUE;
  std::vector<guint8> &scratch = *self->priv->scratch;
  // The vector keeps its capacity between frames, so after the first padded frame of a given size
  // this allocates nothing. The pointer handed back stays valid until the next resize or stop.
  scratch.resize((gsize)src.size);
  for (int k = 0; k < want.planes; k++) {
    const gint stride = meta->stride[k];
    // Also rejects negative strides, which must not reach the unsigned arithmetic below.
    if (stride < want.line_bytes[k] || want.lines[k] <= 0)
      return FALSE;
    // End of the last line that is read, counting its payload but not its padding, since a buffer
    // may end right there. For a luma plane of 1280x720 with a stride of 1344 at offset 0 this is
    // 719 * 1344 + 1280 = 967616. Each plane is tested before its copy starts.
    const guint64 last = (guint64)meta->offset[k] + (guint64)(want.lines[k] - 1) * (guint64)stride +
                         (guint64)want.line_bytes[k];
    if (last > in.size)
      return FALSE;
    for (int r = 0; r < want.lines[k]; r++)
      memcpy(scratch.data() + want.offset[k] + (gsize)r * want.stride[k],
             in.data + meta->offset[k] + (gsize)r * stride, (gsize)want.line_bytes[k]);
  }
  GST_LOG_OBJECT(self, "repacked an input with padded lines");
  *data = scratch.data();
  *size = scratch.size();
  return TRUE;
}

static GstFlowReturn rux_colorspace_convert_transform(GstBaseTransform *trans, GstBuffer *inbuf,
                                                      GstBuffer *outbuf)
{
  RuxColorspaceConvert *self = RUX_COLORSPACE_CONVERT(trans);
  RuxColorspaceConvertPrivate *priv = self->priv;
  ColorConverter *converter = priv->converter;
  if (converter == nullptr) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Colour conversion is not configured."),
                      ("no converter"));
    return GST_FLOW_NOT_NEGOTIATED;
  }

  // Takes both settings and the flag in one step and then works on the copies, so a property set
  // during the conversion applies from the next frame and the setter does not wait for this one.
  GST_OBJECT_LOCK(self);
  const gboolean changed = priv->flags_changed;
  const gboolean adaptive = priv->adaptive_chroma, demo = priv->demo_mode;
  priv->flags_changed = FALSE;
  GST_OBJECT_UNLOCK(self);
  if (changed && converter->isInit)
    color_converter_reconfigure(converter, adaptive, demo);
  // Never convert with a configuration that did not succeed.
  if (!converter->isInit) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Colour conversion is not configured."),
                      ("the last configuration failed"));
    return GST_FLOW_NOT_NEGOTIATED;
  }

  GstMapInfo in, out;
  if (!gst_buffer_map(inbuf, &in, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, (nullptr), ("could not map the input buffer"));
    return GST_FLOW_ERROR;
  }
  if (!gst_buffer_map(outbuf, &out, GST_MAP_WRITE)) {
    // The input is already mapped at this point, so it has to be released by hand; the shared exit
    // below expects both maps to be held.
    gst_buffer_unmap(inbuf, &in);
    GST_ELEMENT_ERROR(self, STREAM, FAILED, (nullptr), ("could not map the output buffer"));
    return GST_FLOW_ERROR;
  }

  ColorFormat src, dst;
  fill_side(&src, priv->width, priv->height, side_of(priv, kSinkSlots));
  fill_side(&dst, priv->width, priv->height, side_of(priv, kSrcSlots));
  // data and size describe what is converted: the mapped input, or the scratch copy once
  // repack_input has replaced them. Variables with initialisers belong before the first jump to
  // done, because C++ does not allow a jump past an initialisation in the same scope.
  const guint8 *data = in.data;
  gsize size = in.size;
  GstFlowReturn ret = GST_FLOW_OK;

  const GstVideoMeta *meta = gst_buffer_get_video_meta(inbuf);
  if (meta && !repack_input(self, meta, in, src, &data, &size)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Video frame layout is not supported."),
                      ("video meta of %ux%u with %u planes does not fit the configured %dx%d",
                       meta->width, meta->height, meta->n_planes, src.width, src.height));
    ret = GST_FLOW_ERROR;
    goto done;
  }
  // Checked after a possible repack, so size is that of the data really converted. Larger buffers
  // are accepted. The core gets plain pointers, so both sides have to hold a full frame before it
  // runs.
  if (size < (gsize)src.size || out.size < (gsize)dst.size) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Video frame is too small."),
                      ("input %" G_GSIZE_FORMAT " bytes for %d, output %" G_GSIZE_FORMAT
                       " bytes for %d",
                       size, src.size, out.size, dst.size));
    ret = GST_FLOW_ERROR;
    goto done;
  }
  // Logged and nothing more: input alignment depends on upstream, while the output was aligned
  // when it was allocated.
  if ((guintptr)data % 16 != 0)
    GST_DEBUG_OBJECT(self, "incoming buffer is not aligned by %d", (int)((guintptr)data % 16));

  // The core takes sizes as int, so larger ones are capped and do not turn negative. The cap
  // cannot make a valid frame look short, because frame sizes are limited to less than G_MAXINT.
  if (color_converter_convert(converter, data, out.data, (int)MIN(size, (gsize)G_MAXINT),
                              (int)MIN(out.size, (gsize)G_MAXINT)) != 0) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Video frame is too small."),
                      ("the converter refused the frame of %dx%d", src.width, src.height));
    ret = GST_FLOW_ERROR;
  }

done:
  // Reached on success and on every failure after both maps succeeded. The unmapping has to wait
  // until here because data may point into the input mapping during the conversion.
  gst_buffer_unmap(outbuf, &out);
  gst_buffer_unmap(inbuf, &in);
  return ret;
}

gboolean rux_colorspace_convert_plugin_init(GstPlugin *plugin)
{
  return GST_ELEMENT_REGISTER(ruxcolorspaceconvert, plugin);
}
