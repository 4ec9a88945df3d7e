// Diagnostics of the SDP library: the SIP log sink and the soft assertion.
#ifndef SIPMEDIALIB_SMLLOG_H
#define SIPMEDIALIB_SMLLOG_H

#include "siplog.h"

// A broken internal precondition: logged, and the operation goes on.
#define SML_ASSERT(expr)                                                                           \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      sip_log_printf("SML_ASSERT, File: %s, Line %d\n", __FILE__, __LINE__);                       \
  } while (0)

#endif
