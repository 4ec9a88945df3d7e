// The SIP message body as this library fills it (length, content, content type). The SIP
// codec owns the full record; when it provides one it defines SIPMSG_HAS_SIP_BODY first.
#ifndef SIPMEDIALIB_SIPBODY_H
#define SIPMEDIALIB_SIPBODY_H

#include <cstdint>

#ifndef SIPMSG_HAS_SIP_BODY
#define SIP_BODY_CONTENT_SIZE 10000
typedef struct SIP_BODY {
  uint32_t length;
  char content[SIP_BODY_CONTENT_SIZE];
  char contentType[255];
  char boundary[255];
} SIP_BODY;
#endif

#endif
