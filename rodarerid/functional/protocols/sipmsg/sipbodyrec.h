// SIP_BODY: a message body as the SIP processes pass it on and keep it, with memory sized to
// its content. The text lives in a block of its own size owned by the record at its address,
// so that the records holding a body (every message that carries one, each subscription,
// publication, out-of-session request and dialog) stay small while a body may still be as large
// as SIP_BODY_LENGTH_MAX.
//
// The records live in plain memory: payloads and process records are allocated zeroed and freed
// without a destructor. Ownership is therefore kept by address (SipBlock_*): a block goes when
// its record is given another body, destroyed, or when the memory holding it is freed
// (fsm_releasingMemory). A copy made by assignment or construction owns a block of its own; a
// record copied byte for byte owns none, and its text must not be read.
#ifndef SIPMSG_SIPBODYREC_H
#define SIPMSG_SIPBODYREC_H

#include <cstddef>
#include <cstdint>

#include "sipbodylimit.h"

#define SIP_BODY_TYPE_MAX 255

typedef struct SIP_BODY {
  uint32_t length; // at most SIP_BODY_LENGTH_MAX
  // length bytes and a NUL; null when the body is empty (SipBody_text gives "" then).
  char *pContent;
  char contentType[SIP_BODY_TYPE_MAX];
  char boundary[SIP_BODY_TYPE_MAX];

  SIP_BODY() : length(0), pContent(nullptr), contentType{}, boundary{} {}
  SIP_BODY(const SIP_BODY &other);
  SIP_BODY &operator=(const SIP_BODY &other);
  ~SIP_BODY();
} SIP_BODY;

// The body's text, never null.
const char *SipBody_text(const SIP_BODY *pBody);
// Empty text (type and boundary untouched); its block goes.
void SipBody_clearText(SIP_BODY *pBody);
// The text, length bytes: false (text left empty) when over SIP_BODY_LENGTH_MAX or when no
// memory is left. The source may not lie in the body's own block.
bool SipBody_setText(SIP_BODY *pBody, const char *pText, uint32_t length);

// ---- blocks owned by the record at an address

// A block of `size` bytes owned by `pOwner`, after letting go of the one it held. Null when no
// memory is left.
void *SipBlock_alloc(const void *pOwner, size_t size);
// Lets go of pOwner's block, if it holds one.
void SipBlock_release(const void *pOwner);
// Lets go of the blocks of every owner in [p, p + size): the memory is about to be freed or
// reused.
void SipBlock_releaseRange(const void *p, size_t size);
// Blocks held now.
size_t SipBlock_count(void);
// Memory holding body records was copied byte for byte from pSrc to pDst (`size` bytes): every
// body there gets its own copy of its text, owned at its new address like any other.
void SipBlock_copyRange(const void *pSrc, size_t size, void *pDst);

#endif
