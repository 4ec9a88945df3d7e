/* KezParamsFilter: the base of the capture-format filters, with the bitrate test they share. */
#pragma once

#include "kezcapswrapper.h"
#include "kezformatspec.h"
#include "kezparamsfilter.gen.h"
#include "kezvideoparams.h"

G_BEGIN_DECLS

/* Sets the initial and the restricted bitrate to @kbps; a given @spec replaces the held one. */
KEZ_API void kez_params_filter_initialize(KezParamsFilter *self, gint kbps, KezFormatSpec *spec);

/* The restricted bitrate becomes what @params allow of the initial one (all of it without). */
KEZ_API void kez_params_filter_restrict_bitrate(KezParamsFilter *self, KezVideoParams *params);

/* The specs compare equal (kez_format_spec_compare) and the initial bitrates are equal. */
KEZ_API gboolean kez_params_filter_compare(KezParamsFilter *a, KezParamsFilter *b);

/* At least 0.041 bits per pixel at the restricted bitrate. */
KEZ_API gboolean kez_params_filter_is_format_acceptable_for_current_bitrate(KezParamsFilter *self,
                                                                            KezFormatSpec *spec);

/* The bitrate test and, when @wide is wanted, a format wider than 4:3. */
KEZ_API gboolean kez_params_filter_is_format_acceptable_for_bitrate_and_aspect(
    KezParamsFilter *self, KezFormatSpec *spec, gboolean wide);

KEZ_API gboolean
kez_params_filter_is_current_resolution_acceptable_for_bitrate(KezParamsFilter *self);
KEZ_API gboolean kez_params_filter_is_current_resolution_acceptable_for_bitrate_and_aspect(
    KezParamsFilter *self, gboolean wide);

/* Pixels per second of the held spec. */
KEZ_API gint kez_params_filter_current_pixels_per_second(KezParamsFilter *self);

/* The held spec has width, height and frame rate. */
KEZ_API gboolean kez_params_filter_has_resolution_and_framerate(KezParamsFilter *self);

G_END_DECLS
