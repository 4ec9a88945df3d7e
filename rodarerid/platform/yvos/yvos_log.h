// Protocol-side logging: named log modules with levels 0..7 (syslog order: 7 debug,
// 6 info, 4 warning) over the GLib log domain "SIP".
#ifndef YVOS_LOG_H
#define YVOS_LOG_H

#include <cstdarg>
#include <glib.h>

#define YV_LOG_DOMAIN "SIP"
#define YV_LOG_MODULE_NAME_MAX 80

typedef struct LogModule {
  struct LogModule *pNext;
  int iLevel;
  char szName[YV_LOG_MODULE_NAME_MAX];
} LogModule;

// The module with that name (compared without regard to case), or a new one at level 0.
LogModule *yv_log_getModule(const char *pName);
void yv_log_setLevel(LogModule *pModule, int iLevel);
int yv_log_getLevel(const LogModule *pModule);
bool yv_log_isEnabled(const LogModule *pModule, int iLevel);

// With a module: output at GLib INFO when the module's level is at least iLevel.
// Without a module: output only for level 7, at GLib DEBUG.
void yv_log_print(const LogModule *pModule, int iLevel, const char *pFormat, ...)
    G_GNUC_PRINTF(3, 4);
void yv_log_vprint(const LogModule *pModule, int iLevel, const char *pFormat, va_list args)
    G_GNUC_PRINTF(3, 0);

// Always output; the module argument is not used.
void yv_log_info(const LogModule *pModule, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
void yv_log_vinfo(const LogModule *pModule, const char *pFormat, va_list args) G_GNUC_PRINTF(2, 0);
void yv_log_message(const LogModule *pModule, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
void yv_log_vmessage(const LogModule *pModule, const char *pFormat, va_list args)
    G_GNUC_PRINTF(2, 0);
void yv_log_warning(const LogModule *pModule, const char *pFormat, ...) G_GNUC_PRINTF(2, 3);
void yv_log_vwarning(const LogModule *pModule, const char *pFormat, va_list args)
    G_GNUC_PRINTF(2, 0);
void yv_log_vcritical(const LogModule *pModule, const char *pFormat, va_list args)
    G_GNUC_PRINTF(2, 0);

// Start of the runtime: forget the module list. Modules handed out before stay valid
// until yv_log_freeModules.
void yv_log_reset(void);
// Stop of the runtime: free every module, including those forgotten by yv_log_reset.
void yv_log_freeModules(void);

#endif
