/* The serialize format: value writers and the reader that builds objects by type name. */
#pragma once

#include <glib-object.h>

#include "kezapi.h"

G_BEGIN_DECLS

/*
 * Value texts of the serialize format. Each appends to @buffer: decimal integers, "TRUE" or
 * "FALSE", floats as "%f" (six decimals, always with a point whatever the locale), and
 * strings with the markup characters escaped (NULL appends nothing).
 */
KEZ_API void kez_stream_write_boolean(GString *buffer, gboolean value);
KEZ_API void kez_stream_write_byte(GString *buffer, guint8 value);
KEZ_API void kez_stream_write_short(GString *buffer, gint16 value);
KEZ_API void kez_stream_write_ushort(GString *buffer, guint16 value);
KEZ_API void kez_stream_write_int(GString *buffer, gint32 value);
KEZ_API void kez_stream_write_uint(GString *buffer, guint32 value);
KEZ_API void kez_stream_write_long(GString *buffer, gint32 value);
KEZ_API void kez_stream_write_ulong(GString *buffer, guint32 value);
KEZ_API void kez_stream_write_int64(GString *buffer, gint64 value);
KEZ_API void kez_stream_write_uint64(GString *buffer, guint64 value);
KEZ_API void kez_stream_write_float(GString *buffer, gfloat value);
KEZ_API void kez_stream_write_double(GString *buffer, gdouble value);
KEZ_API void kez_stream_write_string(GString *buffer, const gchar *value);

/*
 * Builds the object of the document's root element from @text (@length bytes, or -1 when
 * NUL-terminated). Returns: (transfer full) (nullable): the object, or NULL when the document
 * is malformed, names a type that is not available, carries a value the reader cannot take,
 * or holds no known object element. The reason is logged in the domain "KEZ".
 * The text comes from the network: nothing in it can stop the process.
 */
KEZ_API GObject *kez_serialize_read(const gchar *text, gssize length);

/*
 * Makes @get_type's type constructible by the reader under @element (its name without the
 * namespace). Called by the generated companions when the program loads; returns TRUE.
 */
gboolean kez_serialize_register_type(const gchar *element, GType (*get_type)(void));

G_END_DECLS

#ifdef __cplusplus
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kez
{

/*
 * Decides what an element name means to the reader: std::nullopt for a property element,
 * otherwise the type to build (G_TYPE_INVALID when the name is an object element whose type
 * is not available).
 */
using SerializeTypeLookup = std::function<std::optional<GType>(std::string_view element)>;

/* The reader over an explicit lookup; @error says why it failed. */
GObject *serialize_read(const gchar *text, gssize length, const SerializeTypeLookup &lookup,
                        GError **error);

/* Element name to property name: "DisplayName" -> "display_name". */
std::string serialize_property_name(std::string_view element);

} // namespace kez
#endif
