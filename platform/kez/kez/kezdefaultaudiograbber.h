/* KezDefaultAudioGrabber: the microphone. */
#pragma once

#include "kezbasegrabber.h"
#include "kezdefaultaudiograbber.gen.h"

/* Declares the microphone grabber's constructor with C linkage, so that C code can call the C++
   implementation. */
G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezDefaultAudioGrabber *kez_default_audio_grabber_new(gint grabber_type, const gchar *name,
                                                              gboolean use_devices);

G_END_DECLS
