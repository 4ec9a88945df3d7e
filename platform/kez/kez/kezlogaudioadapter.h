/* KezLogAudioAdapter: brings the audio engine's log lines into the logger. */
#pragma once

#include "kezlogaudioadapter.gen.h"
#include "kezlogger.h"

G_BEGIN_DECLS

/* Hands @path to the audio engine as the folder of its debug dumps; @self is not used. */
KEZ_API void kez_log_audio_adapter_set_dump_dir_path(KezLogAudioAdapter *self, const gchar *path);

G_END_DECLS
