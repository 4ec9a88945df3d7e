// The SIP log sink shared by the protocol libraries.
#ifndef SIPMEDIALIB_SIPLOG_H
#define SIPMEDIALIB_SIPLOG_H

#include <glib.h>

// Formatted text to GLib domain "SIP" at debug level.
void sip_log_printf(const char *pFormat, ...) G_GNUC_PRINTF(1, 2);

#endif
