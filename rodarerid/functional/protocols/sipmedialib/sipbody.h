// The SIP message body as this library fills it (length, content, content type). The SIP
// codec owns the full record; when it provides one it defines SIPMSG_HAS_SIP_BODY first.
#ifndef SIPMEDIALIB_SIPBODY_H
#define SIPMEDIALIB_SIPBODY_H

#include <cstdint>

#include "../sipmsg/sipbodylimit.h"

// The largest body and its NUL.
#define SIP_BODY_CONTENT_SIZE (SIP_BODY_LENGTH_MAX + 1)

#ifndef SIPMSG_HAS_SIP_BODY
typedef struct SIP_BODY {
  uint32_t length;
  char content[SIP_BODY_CONTENT_SIZE];
  char contentType[255];
  char boundary[255];
} SIP_BODY;
#endif

#endif
