// ruxcolorspaceconvert: converts raw video between sixteen YUV and RGB layouts at one size.
#pragma once

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include "colorconverter.h"

G_BEGIN_DECLS

#define RUX_TYPE_COLORSPACE_CONVERT (rux_colorspace_convert_get_type())
#define RUX_COLORSPACE_CONVERT(obj)                                                                \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_COLORSPACE_CONVERT, RuxColorspaceConvert))
#define RUX_IS_COLORSPACE_CONVERT(obj)                                                             \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), RUX_TYPE_COLORSPACE_CONVERT))

typedef struct _RuxColorspaceConvert RuxColorspaceConvert;
typedef struct _RuxColorspaceConvertClass RuxColorspaceConvertClass;
typedef struct _RuxColorspaceConvertPrivate RuxColorspaceConvertPrivate;

struct _RuxColorspaceConvert {
  GstBaseTransform parent;
  RuxColorspaceConvertPrivate *priv;
};

struct _RuxColorspaceConvertClass {
  GstBaseTransformClass parent_class;
};

GType rux_colorspace_convert_get_type(void);

GST_ELEMENT_REGISTER_DECLARE(ruxcolorspaceconvert);

// Registers the element into plugin (NULL: statically into the registry).
gboolean rux_colorspace_convert_plugin_init(GstPlugin *plugin);

// Fills a cleared descriptor from the values of one side's caps: media "video/x-raw-yuv"
// with a fourcc, or "video/x-raw-rgb" with bpp, depth, endianness and masks. FALSE for any
// other media type and for little-endian RGB.
gboolean rux_colorspace_convert_fill_format(ColorFormat *format, gint width, gint height,
                                            guint32 fourcc, const gchar *media, gint bpp,
                                            gint depth, gint endianness, gint red_mask,
                                            gint green_mask, gint blue_mask, gint alpha_mask);

// The caps fields of a raw format name of the caps list ("I420", "BGRA", ...); FALSE when the
// name is not one of them.
typedef struct {
  const gchar *media;
  guint32 fourcc;
  gint bpp, depth, endianness;
  gint red_mask, green_mask, blue_mask, alpha_mask;
} RuxColorspaceFormatFields;

gboolean rux_colorspace_convert_format_fields(const gchar *format, RuxColorspaceFormatFields *out);

G_END_DECLS
