/*
 * Wraps malloc and strdup so that running out of memory logs a critical record and aborts instead
 * of returning null.
 */
#include "xmalloc.h"

#include <cstdlib>
#include <cstring>

#include "yvos_log.h"

void *xmalloc(size_t size, const char *pFile, unsigned int line)
{
  void *p = malloc(size);
  // malloc may return null for size 0 without having failed, so that null goes to the caller.
  if (!p && size != 0) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
          "%s(%u) xmalloc: Failed to malloc %u bytes! Aborting", pFile, line,
          static_cast<unsigned>(size));
    abort();
  }
  return p;
}

char *xstrdup(const char *pText)
{
  if (!pText)
    return nullptr;
  char *p = strdup(pText);
  if (!p) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, "xstrdup(): Failed!");
    abort();
  }
  return p;
}
