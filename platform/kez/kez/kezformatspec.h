/* KezFormatSpec: a video format (frame size, frame rate as a fraction, name). */
#pragma once

#include "kezformatspec.gen.h"

G_BEGIN_DECLS

KEZ_API void kez_format_spec_change_resolution(KezFormatSpec *self, gint width, gint height);
KEZ_API void kez_format_spec_change_framerate(KezFormatSpec *self, gint fps_n, gint fps_d);
KEZ_API void kez_format_spec_change_framerate_divisor(KezFormatSpec *self, gint fps_d);
KEZ_API gint kez_format_spec_get_framerate_divisor(KezFormatSpec *self);

/* width × height. */
KEZ_API gint kez_format_spec_calculate_pixel_area(KezFormatSpec *self);

/* fps-n / fps-d × width × height in single precision, truncated; 0 when fps-d is 0. */
KEZ_API gint kez_format_spec_pixels_per_second(KezFormatSpec *self);

/* TRUE when the name equals @name; both must be present. */
KEZ_API gboolean kez_format_spec_matches_name(KezFormatSpec *self, const gchar *name);

/* Both integers equal, no reduction of fractions. */
KEZ_API gboolean kez_format_spec_equals_framerate(KezFormatSpec *self, gint fps_n, gint fps_d);
KEZ_API gboolean kez_format_spec_equals_resolution(KezFormatSpec *self, gint width, gint height);

/* Same size and the same frame rate as a fraction (30/1 and 60/2 agree). */
KEZ_API gboolean kez_format_spec_compare(KezFormatSpec *a, KezFormatSpec *b);

/* Same size and @a at least as fast as @b; FALSE when @a's fps-d is 0. */
KEZ_API gboolean kez_format_spec_compare_resolution_ensure_compatible_framerate(KezFormatSpec *a,
                                                                                KezFormatSpec *b);

/* All four of width, height, fps-n and fps-d are non-zero. */
KEZ_API gboolean kez_format_spec_has_resolution_and_framerate(KezFormatSpec *self);

/* Wider than 4:3 (4:3 itself is not wide). */
KEZ_API gboolean kez_format_spec_is_wide_aspect(KezFormatSpec *self);

G_END_DECLS
