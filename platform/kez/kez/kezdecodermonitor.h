/* KezDecoderMonitor: asks for a full picture update when a video decoder is not happy. */
#pragma once

#include <gst/gst.h>

#include "kezdecodermonitor.gen.h"
#include "kezdecodermonitorlistener.h"
#include "kezfullupdatepolicy.h"

G_BEGIN_DECLS

/* Watches @decoder's "happy" (a reference is kept). A monitor watches one element. */
KEZ_API void kez_decoder_monitor_watch(KezDecoderMonitor *self, GstElement *decoder);
/* Replaces the policy; safe while notifications arrive. */
KEZ_API void kez_decoder_monitor_update_policy(KezDecoderMonitor *self,
                                               KezFullUpdatePolicy *policy);

G_END_DECLS
