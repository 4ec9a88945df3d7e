/* Vevo records in RTCP APP structures and in SEI buffers (shared by both resilience controls). */
#pragma once

#include <functional>

#include <gst/gst.h>

#include "vevo.h"

namespace kez::vevo
{

// The structure "application/x-rtp-source-app" named "Vevo" carrying @record, its data
// zero-padded to whole words.
GstStructure *app_structure_new(const VevoMessage *record);

// TRUE when @structure's "name" is "Vevo".
bool is_vevo_app(const GstStructure *structure);

// A new reference to the structure's "data" buffer, or NULL.
GstBuffer *app_data(const GstStructure *structure);

// Walks @size bytes record by record (each 4 + 4 × its second byte long), decoding each alone
// and handing it to @take. Stops and returns false at a record that runs past the end or does
// not decode; nothing past @size is read.
bool walk_records(const guint8 *data, gsize size,
                  const std::function<void(const VevoMessage &)> &take);

} // namespace kez::vevo
