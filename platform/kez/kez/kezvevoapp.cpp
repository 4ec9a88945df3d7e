/* Vevo records in RTCP APP structures and in SEI buffers (shared by both resilience controls). */
#include "kezvevoapp.h"

#include <string.h>

namespace kez::vevo
{

namespace
{
constexpr gsize kAppBufferBytes = 1000;
}

GstBuffer *encoded_buffer(const VevoMessage *record, gsize capacity, bool pad)
{
  GstBuffer *buffer = gst_buffer_new_allocate(NULL, capacity, NULL);
  GstMapInfo map;
  gsize length = 0;
  if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    memset(map.data, 0, map.size);
    length = vevo_encode_message(map.data, record, 1);
    gst_buffer_unmap(buffer, &map);
  }
  gst_buffer_set_size(buffer, (gssize)(pad ? (length + 3) & ~(gsize)3 : length));
  return buffer;
}

GstStructure *app_structure_new(const VevoMessage *record)
{
  GstBuffer *buffer = encoded_buffer(record, kAppBufferBytes, true);
  GstStructure *s =
      gst_structure_new("application/x-rtp-source-app", "subtype", G_TYPE_UINT, 0u, "name",
                        G_TYPE_STRING, "Vevo", "data", GST_TYPE_BUFFER, buffer, NULL);
  gst_buffer_unref(buffer);
  return s;
}

bool is_vevo_app(const GstStructure *structure)
{
  const gchar *name = structure ? gst_structure_get_string(structure, "name") : NULL;
  return name && strcmp(name, "Vevo") == 0;
}

GstBuffer *app_data(const GstStructure *structure)
{
  GstBuffer *buffer = NULL;
  if (!structure || !gst_structure_get(structure, "data", GST_TYPE_BUFFER, &buffer, NULL))
    return NULL;
  return buffer;
}

bool read_app_data(const GstStructure *structure,
                   const std::function<void(const guint8 *, gsize)> &read)
{
  if (!is_vevo_app(structure))
    return false;
  GstBuffer *buffer = app_data(structure);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    read(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  } else {
    read(NULL, 0); // no data: nothing to decode
  }
  if (buffer)
    gst_buffer_unref(buffer);
  return true;
}

bool supports_vevo(GstElement *element)
{
  return element &&
         g_object_class_find_property(G_OBJECT_GET_CLASS(element), "enable-flux") != NULL;
}

gchar *debug_hint(gpointer control)
{
  gchar *hint = NULL;
  g_object_get(control, "debug-hint", &hint, NULL);
  return hint ? hint : g_strdup("");
}

bool walk_records(const guint8 *data, gsize size,
                  const std::function<void(const VevoMessage &)> &take)
{
  gsize offset = 0;
  while (offset < size) {
    gsize left = size - offset;
    if (left < 4)
      return false;
    gsize record_len = 4 + 4 * (gsize)data[offset + 1];
    if (record_len > left)
      return false;
    VevoMessage record;
    memset(&record, 0, sizeof record);
    guint count = 0;
    if (!vevo_decode_message(&record, 1, data + offset, record_len, &count))
      return false;
    take(record);
    offset += record_len;
  }
  return true;
}

bool carries_idr_slice(const guint8 *payload, gsize size)
{
  if (size < 1)
    return false;
  const guint8 type = payload[0] & 0x1f;
  if (type == 5)
    return true;
  if (type == 28) // FU-A
    return size >= 2 && (payload[1] & 0x1f) == 5;
  if (type == 24) { // STAP-A: 16-bit sizes, each followed by its unit
    for (gsize at = 1; at + 2 < size;) {
      const gsize length = gsize(payload[at]) << 8 | payload[at + 1];
      if (length == 0 || length > size - at - 2)
        return false;
      if ((payload[at + 2] & 0x1f) == 5)
        return true;
      at += 2 + length;
    }
  }
  return false;
}

} // namespace kez::vevo
