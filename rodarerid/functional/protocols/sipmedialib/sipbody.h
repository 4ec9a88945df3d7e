// The SIP message body as this library fills it (length, text, content type): the SIP codec's
// record, sized to its content.
#ifndef SIPMEDIALIB_SIPBODY_H
#define SIPMEDIALIB_SIPBODY_H

#include "../sipmsg/sipbodyrec.h"

#endif
