// File-and-line reporters of the protocol code.
#ifndef YVC_YVREPORT_H
#define YVC_YVREPORT_H

#include <glib.h>

// "I file(line) text" to stdout, and a DEBUG record in the default GLib domain.
void yv_info(const char *pFile, int iLine, const char *pFormat, ...) G_GNUC_PRINTF(3, 4);
// "E file(line) text" to stderr, and a WARNING record in the default GLib domain.
void yv_error(const char *pFile, int iLine, const char *pFormat, ...) G_GNUC_PRINTF(3, 4);
// "F file(line) text" to stderr, then a GLib assertion failure in domain "yvc": the program ends.
// For programming errors only, never for bad input.
[[noreturn]] void yv_fatal(const char *pFile, int iLine, const char *pFormat, ...)
    G_GNUC_PRINTF(3, 4);

#endif
