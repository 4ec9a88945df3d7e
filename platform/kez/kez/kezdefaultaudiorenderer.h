/* KezDefaultAudioRenderer: the speaker branch of a received audio stream. */
#pragma once

#include "kezdefaultaudiorenderer.gen.h"

G_BEGIN_DECLS

/* Returns: (transfer full). */
KEZ_API KezDefaultAudioRenderer *kez_default_audio_renderer_new(const gchar *name, gint stream_id);
/* Chooses the speaker by display name; applied at once when the branch plays. An empty or
 * unknown name keeps the current speaker. */
KEZ_API void kez_default_audio_renderer_set_device(KezDefaultAudioRenderer *self,
                                                   const gchar *device_name);
/* Returns: (transfer full): the speakers. */
KEZ_API KezMediaDeviceList *kez_default_audio_renderer_list_devices(KezDefaultAudioRenderer *self);

G_END_DECLS
