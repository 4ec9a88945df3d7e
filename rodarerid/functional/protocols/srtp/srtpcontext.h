// Per-SSRC cryptographic context operations behind the session layer.
#ifndef RUX_SRTPCONTEXT_H
#define RUX_SRTPCONTEXT_H

#include "srtplib.h"

void SRTP_log(SRTPLogCallback cb, void *userData, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// (Re-)keys a context from parameters; index state and replay window are left alone.
// The context owns its HMAC and AES states.
void SRTPContext_setup(SRTPContext *sctx, const RuxSrtpCryptParams *params);
void SRTPContext_destroy(SRTPContext *sctx);
// (Re-)keys a per-SSRC context from a context set up above, whose HMAC and AES states it
// borrows; index state and replay window are left alone. @keys must outlive it.
void SRTPContext_adopt(SRTPContext *sctx, const SRTPContext *keys);
// Wipes a context made by SRTPContext_adopt, leaving the borrowed states alone.
void SRTPContext_release(SRTPContext *sctx);

size_t SRTP_prepareProtect(SRTPContext *sctx, uint8_t *packet, size_t n, size_t roomEnd);
size_t SRTP_encryptBuffer(SRTPContext *sctx, uint8_t *packet, size_t end);
size_t SRTP_addAuth(SRTPContext *sctx, uint32_t ssrc, uint8_t *packet, size_t pos, size_t roomEnd);
size_t SRTP_authenticate(SRTPContext *sctx, uint32_t ssrc, const uint8_t *packet, size_t size);
bool SRTP_checkReplay(SRTPContext *sctx, const uint8_t *packet, size_t size);
size_t SRTP_prepareUnprotect(SRTPContext *sctx, const uint8_t *packet, size_t size, bool *eFlag);
size_t SRTP_decryptBuffer(SRTPContext *sctx, uint8_t *packet, size_t size);

#endif
