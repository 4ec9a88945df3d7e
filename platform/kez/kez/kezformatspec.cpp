/* KezFormatSpec: a video format (frame size, frame rate as a fraction, name). */
#include "kezformatspec.h"

#include "kezformatspec.priv.h"

void kez_format_spec_change_resolution(KezFormatSpec *self, gint width, gint height)
{
  g_return_if_fail(KEZ_IS_FORMAT_SPEC(self));
  self->priv->width = width;
  self->priv->height = height;
}

void kez_format_spec_change_framerate(KezFormatSpec *self, gint fps_n, gint fps_d)
{
  g_return_if_fail(KEZ_IS_FORMAT_SPEC(self));
  self->priv->fps_n = fps_n;
  self->priv->fps_d = fps_d;
}

void kez_format_spec_change_framerate_divisor(KezFormatSpec *self, gint fps_d)
{
  g_return_if_fail(KEZ_IS_FORMAT_SPEC(self));
  self->priv->fps_d = fps_d;
}

gint kez_format_spec_get_framerate_divisor(KezFormatSpec *self)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), 0);
  return self->priv->fps_d;
}

gint kez_format_spec_calculate_pixel_area(KezFormatSpec *self)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), 0);
  return self->priv->width * self->priv->height;
}

gint kez_format_spec_pixels_per_second(KezFormatSpec *self)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), 0);
  KezFormatSpecPrivate *priv = self->priv;
  // A spec without a rate moves no pixels; the float division would give inf or NaN.
  if (priv->fps_d == 0)
    return 0;
  gfloat rate = (gfloat)priv->fps_n / (gfloat)priv->fps_d;
  gfloat pixels = rate * (gfloat)(priv->width * priv->height);
  if (!(pixels < 2147483648.0f) || pixels <= -2147483648.0f)
    return pixels > 0 ? G_MAXINT : 0;
  return (gint)pixels;
}

gboolean kez_format_spec_matches_name(KezFormatSpec *self, const gchar *name)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), FALSE);
  g_return_val_if_fail(name != NULL, FALSE);
  g_return_val_if_fail(self->priv->name != NULL, FALSE);
  return strcmp(self->priv->name, name) == 0;
}

gboolean kez_format_spec_equals_framerate(KezFormatSpec *self, gint fps_n, gint fps_d)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), FALSE);
  return self->priv->fps_n == fps_n && self->priv->fps_d == fps_d;
}

gboolean kez_format_spec_equals_resolution(KezFormatSpec *self, gint width, gint height)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), FALSE);
  return self->priv->width == width && self->priv->height == height;
}

gboolean kez_format_spec_compare(KezFormatSpec *a, KezFormatSpec *b)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(a), FALSE);
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(b), FALSE);
  KezFormatSpecPrivate *x = a->priv;
  KezFormatSpecPrivate *y = b->priv;
  return x->width == y->width && x->height == y->height &&
         (gint64)y->fps_n * x->fps_d == (gint64)y->fps_d * x->fps_n;
}

gboolean kez_format_spec_compare_resolution_ensure_compatible_framerate(KezFormatSpec *a,
                                                                        KezFormatSpec *b)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(a), FALSE);
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(b), FALSE);
  KezFormatSpecPrivate *x = a->priv;
  KezFormatSpecPrivate *y = b->priv;
  if (x->fps_d == 0)
    return FALSE;
  // Compared in 64 bits: far-end rates are not bounded, and an overflow would flip the answer.
  return x->width == y->width && x->height == y->height &&
         (gint64)y->fps_d * x->fps_n >= (gint64)x->fps_d * y->fps_n;
}

gboolean kez_format_spec_has_resolution_and_framerate(KezFormatSpec *self)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), FALSE);
  KezFormatSpecPrivate *priv = self->priv;
  return priv->width != 0 && priv->height != 0 && priv->fps_n != 0 && priv->fps_d != 0;
}

gboolean kez_format_spec_is_wide_aspect(KezFormatSpec *self)
{
  g_return_val_if_fail(KEZ_IS_FORMAT_SPEC(self), FALSE);
  KezFormatSpecPrivate *priv = self->priv;
  if (priv->height == 0)
    return FALSE;
  return (gfloat)priv->width / (gfloat)priv->height > 4.0f / 3.0f;
}
