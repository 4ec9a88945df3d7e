/*
 * Keeps a list of named log modules, each with a level, and passes messages on to GLib.
 * yv_log_getModule finds or creates a module; its pointer survives yv_log_reset, which only
 * retires modules, and ends with yv_log_freeModules. The lock guards the lists, while levels are
 * read and written without it. Only the print calls filter by level; the info, message, warning
 * and critical calls ignore their module.
 */
#include "yvos_log.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The list is shared by the protocol thread and the STUN/TURN helpers, so it is guarded.
GMutex g_lock;
LogModule *g_modules = nullptr; // LOCK: g_lock
LogModule *g_retired = nullptr; // LOCK: g_lock; forgotten by yv_log_reset, freed at the stop

void freeList(LogModule *m)
{
  while (m) {
    LogModule *next = m->pNext;
    free(m);
    m = next;
  }
}

} // namespace

LogModule *yv_log_getModule(const char *pName)
{
  if (!pName)
    pName = "";
  // Held over both search and insertion, so two threads asking for the same new name get one
  // module.
  g_mutex_lock(&g_lock);
  for (LogModule *m = g_modules; m; m = m->pNext) {
    // Case is ignored, and characters after the first YV_LOG_MODULE_NAME_MAX - 1 play no part in
    // the match.
    if (g_ascii_strncasecmp(m->szName, pName, YV_LOG_MODULE_NAME_MAX - 1) == 0) {
      g_mutex_unlock(&g_lock);
      return m;
    }
  }
  auto *m = static_cast<LogModule *>(calloc(1, sizeof(LogModule)));
  if (!m) {
    // Unlocked first, because g_error runs the log handler before it aborts, and a handler that
    // asked for a module would wait on this lock forever.
    g_mutex_unlock(&g_lock);
    g_error("yv_log_getModule: out of memory");
  }
  g_strlcpy(m->szName, pName, sizeof m->szName);
  m->iLevel = 0;
  m->pNext = g_modules;
  g_modules = m;
  g_mutex_unlock(&g_lock);
  return m;
}

void yv_log_setLevel(LogModule *pModule, int iLevel)
{
  if (pModule)
    pModule->iLevel = iLevel;
}

int yv_log_getLevel(const LogModule *pModule)
{
  return pModule ? pModule->iLevel : 0;
}

bool yv_log_isEnabled(const LogModule *pModule, int iLevel)
{
  return pModule && pModule->iLevel >= iLevel;
}

// With a module at level 4, a message of level 4 goes out and one of level 6 is dropped; what
// passes is logged as INFO whatever its number. Without a module only level 7 passes, as DEBUG.
void yv_log_vprint(const LogModule *pModule, int iLevel, const char *pFormat, va_list args)
{
  if (pModule) {
    if (pModule->iLevel >= iLevel)
      g_logv(YV_LOG_DOMAIN, G_LOG_LEVEL_INFO, pFormat, args);
  } else if (iLevel == 7) {
    g_logv(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, pFormat, args);
  }
}

void yv_log_print(const LogModule *pModule, int iLevel, const char *pFormat, ...)
{
  va_list args;
  va_start(args, pFormat);
  yv_log_vprint(pModule, iLevel, pFormat, args);
  va_end(args);
}

// Defines a pair of functions per GLib level: one taking a va_list, and a variadic one that
// forwards to it.
#define YV_LOG_ALWAYS(name, vname, glevel)                                                         \
  void vname(const LogModule *, const char *pFormat, va_list args)                                 \
  {                                                                                                \
    g_logv(YV_LOG_DOMAIN, glevel, pFormat, args);                                                  \
  }                                                                                                \
  void name(const LogModule *pModule, const char *pFormat, ...)                                    \
  {                                                                                                \
    va_list args;                                                                                  \
    va_start(args, pFormat);                                                                       \
    vname(pModule, pFormat, args);                                                                 \
    va_end(args);                                                                                  \
  }

YV_LOG_ALWAYS(yv_log_info, yv_log_vinfo, G_LOG_LEVEL_INFO)
YV_LOG_ALWAYS(yv_log_message, yv_log_vmessage, G_LOG_LEVEL_MESSAGE)
YV_LOG_ALWAYS(yv_log_warning, yv_log_vwarning, G_LOG_LEVEL_WARNING)

void yv_log_vcritical(const LogModule *, const char *pFormat, va_list args)
{
  g_logv(YV_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, pFormat, args);
}

void yv_log_reset(void)
{
  g_mutex_lock(&g_lock);
  if (g_modules) {
    // Finds the tail so the whole list can go in front of the retired one: A, B active and C
    // retired become A, B, C. Nothing is freed, as callers may still hold these pointers.
    LogModule *last = g_modules;
    while (last->pNext)
      last = last->pNext;
    last->pNext = g_retired;
    g_retired = g_modules;
    g_modules = nullptr;
  }
  g_mutex_unlock(&g_lock);
}

void yv_log_freeModules(void)
{
  g_mutex_lock(&g_lock);
  // Both lists are detached under the lock and freed after it is released, so a later lookup
  // starts from an empty list.
  LogModule *m = g_modules;
  LogModule *r = g_retired;
  g_modules = nullptr;
  g_retired = nullptr;
  g_mutex_unlock(&g_lock);
  freeList(m);
  freeList(r);
}
