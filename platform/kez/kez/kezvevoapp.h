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

// A new zero-filled buffer of @capacity bytes holding @record, its size set to the encoded
// length rounded up to whole words when @pad, else to the encoded length.
GstBuffer *encoded_buffer(const VevoMessage *record, gsize capacity, bool pad);

// TRUE when @structure's "name" is "Vevo".
bool is_vevo_app(const GstStructure *structure);

// A new reference to the structure's "data" buffer, or NULL.
GstBuffer *app_data(const GstStructure *structure);

// Maps the "data" buffer of a Vevo APP @structure and hands its bytes to @read. False when the
// structure is not Vevo's; @read is not called then.
bool read_app_data(const GstStructure *structure,
                   const std::function<void(const guint8 *, gsize)> &read);

// An H.264 element that takes part in Vevo has the property "enable-flux".
bool supports_vevo(GstElement *element);

// A new copy of @control's "debug-hint", "" when unset.
gchar *debug_hint(gpointer control);

// Walks @size bytes record by record (each 4 + 4 × its second byte long), decoding each alone
// and handing it to @take. Stops and returns false at a record that runs past the end or does
// not decode; nothing past @size is read.
bool walk_records(const guint8 *data, gsize size,
                  const std::function<void(const VevoMessage &)> &take);

// Whether an H.264 RTP payload of @size bytes carries an IDR slice: alone, as a fragment or in an
// aggregate. Nothing past @size is read.
bool carries_idr_slice(const guint8 *payload, gsize size);

} // namespace kez::vevo
