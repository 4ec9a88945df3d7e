// The largest SIP message body the stack takes, in bytes. The stream framing, the message
// record's body (a block of the body's own size, see sipmsg.h) and every body record above it
// (SIP_BODY, whose text is a block of its own size too, see sipbodyrec.h) are bounded by it, so
// a body that is framed is also carried whole. Large ICE and codec offers stay well below it; a
// larger body is refused with 413, never cut.
#ifndef SIPMSG_SIPBODYLIMIT_H
#define SIPMSG_SIPBODYLIMIT_H

#define SIP_BODY_LENGTH_MAX 65536

#endif
