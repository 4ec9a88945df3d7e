/* The bitrate-history file text: reading with the reason a text is refused (inside libkez). */
#pragma once

#include "kezmemorybitratedatabase.h"

/*
 * Reads @length bytes of history text. On refusal returns NULL and sets *@reason to a static
 * text saying why (not UTF-8, does not parse, foreign root or namespace).
 */
KezMemoryBitrateDatabase *kez_bitrate_history_read(const gchar *text, gsize length,
                                                   const gchar **reason);
