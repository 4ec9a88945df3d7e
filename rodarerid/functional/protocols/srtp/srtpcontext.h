// Per-SSRC cryptographic context operations behind the session layer.
#ifndef RUX_SRTPCONTEXT_H
#define RUX_SRTPCONTEXT_H

#include "srtplib.h"

void SRTP_log(SRTPLogCallback cb, void *userData, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// (Re-)keys a context from parameters; index state and replay window are left alone.
void SRTPContext_setup(SRTPContext *sctx, const RuxSrtpCryptParams *params);
void SRTPContext_destroy(SRTPContext *sctx);

size_t SRTP_prepareProtect(SRTPContext *sctx, uint8_t *packet, size_t n, size_t roomEnd);
size_t SRTP_encryptBuffer(SRTPContext *sctx, uint8_t *packet, size_t end);
size_t SRTP_addAuth(SRTPContext *sctx, uint32_t ssrc, uint8_t *packet, size_t pos, size_t roomEnd);
size_t SRTP_authenticate(SRTPContext *sctx, uint32_t ssrc, const uint8_t *packet, size_t size);
bool SRTP_checkReplay(SRTPContext *sctx, const uint8_t *packet, size_t size);
size_t SRTP_prepareUnprotect(SRTPContext *sctx, const uint8_t *packet, size_t size, bool *eFlag);
size_t SRTP_decryptBuffer(SRTPContext *sctx, uint8_t *packet, size_t size);

#endif
