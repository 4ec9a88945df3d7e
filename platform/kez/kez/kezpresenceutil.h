/* The presence document: PIDF (RFC 3863) with the data-model (RFC 4479) and RPID (RFC 4480)
 * namespaces, as published and as received in NOTIFYs. */
#pragma once

#include <libxml/tree.h>

#include "kezpresencecontext.h"

G_BEGIN_DECLS

/*
 * The sixteen-line document (CR LF between lines) for @presentity ("sip:" is put before it
 * unless it has a scheme). @out_length (optional) receives its length in bytes.
 * Returns: (transfer full) (nullable): NULL, with a warning, for a NULL presentity, status
 * FAILED or UNKNOWN, or a closed status other than OFFLINE.
 */
KEZ_API gchar *kez_generate_simple_presence_document(const gchar *presentity, gboolean open,
                                                     gint status, const gchar *note,
                                                     gsize *out_length);
/* Returns: (transfer full) (nullable): the rpid activities element of @status, or NULL for
 * ONLINE (which has none). */
KEZ_API gchar *kez_generate_presence_activities(gint status);
/* Appends @ns and a colon to @buffer (the namespace prefix of an element name). */
KEZ_API void kez_append_presence_ns(GString *buffer, const gchar *ns);

/*
 * Reads @length bytes of @xml (trailing NULs allowed, at most 16 MiB). Outputs (each optional)
 * start as NULL, FALSE, UNKNOWN, NULL. Returns FALSE for NULL or empty input, a document that
 * does not parse, a root other than presence, or no entity attribute.
 */
KEZ_API gboolean kez_parse_simple_presence_document(const gchar *xml, gint length,
                                                    gchar **presentity, gboolean *open,
                                                    gint *status, gchar **note);

/* Helpers of the parser, on a tree that libxml2 read. Element names compare ASCII
 * case-insensitively and without namespaces (@ns is not used). */
KEZ_API xmlNodePtr kez_parse_presence_get_first_node(xmlNodePtr parent, const gchar *name,
                                                     const gchar *ns);
/* Returns: (transfer full) (nullable): the content of the first text child. */
KEZ_API gchar *kez_parse_presence_get_text(xmlNodePtr node);
KEZ_API void kez_parse_presence_person(xmlNodePtr root, gint *status, gchar **note);
KEZ_API void kez_parse_presence_service(xmlNodePtr root, gboolean *open, gchar **note);

G_END_DECLS
