/* What the logger needs of the audio engine: its log callback, threshold and dump folder. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Called by the audio engine for each log line that passes its threshold. */
typedef void (*AudioLogCallback)(int level, const char *message, void *user_data);

/* The audio engine's entry points. */
void audio_set_log_callback(AudioLogCallback callback, void *user_data);
void audio_set_log_level(int level);
void audio_set_dump_dir_path(const char *path);

G_END_DECLS
