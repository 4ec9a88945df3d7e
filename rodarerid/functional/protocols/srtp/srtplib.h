// SRTP and SRTCP packet protection (RFC 3711): AES counter mode, HMAC-SHA1, one
// cryptographic context per SSRC inside a session. Packets are processed in place; the
// caller leaves room behind a packet for what SRTPSession_getProtectedSize announces.
// Every operation returns 0 on failure and says why through the log callback.
#ifndef RUX_SRTPLIB_H
#define RUX_SRTPLIB_H

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "dlist.h"

enum {
  SRTP_PACKET_RTP = 0,
  SRTP_PACKET_RTCP = 1,
};

enum {
  SRTP_CIPHER_NONE = 0,
  SRTP_CIPHER_AES_CM = 1,
  SRTP_CIPHER_AES_F8 = 2,
};

enum {
  SRTP_AUTH_HMAC_SHA1 = 0,
};

// Parsed crypto settings as the SRTP elements hand them over.
typedef struct RuxSrtpCryptParams {
  uint32_t packetType;    // SRTP_PACKET_RTP or SRTP_PACKET_RTCP
  uint8_t masterKey[32];  // the first keyLength / 8 bytes are used
  uint8_t masterSalt[24]; // the first 14 bytes are used
  uint32_t keyLength;     // bits: 128 or 256
  uint32_t cipher;        // SRTP_CIPHER_*
  uint32_t authentication;
  uint16_t tagLength; // bytes: 4 or 10
  uint32_t mkiValue;
  uint32_t mkiLength; // MKI field size in bytes; 0 means no MKI
} RuxSrtpCryptParams;

typedef void (*SRTPLogCallback)(void *userData, const char *text);

// Packets accepted behind the highest one received. A receiver's jitter buffer reorders
// what 100 ms of network jitter mixes up; at a video call's packet rate that is several
// hundred packets, all of which must pass (RFC 3711 3.3.2 allows a window above 64).
enum { SRTP_REPLAY_WINDOW = 1024 };

typedef struct SRTPContext {
  uint32_t kind; // SRTP_PACKET_RTP or SRTP_PACKET_RTCP

  // Replay window: circular bitmap; replayPos is the bit of the highest index.
  uint32_t replayWindow[SRTP_REPLAY_WINDOW / 32];
  uint32_t replayPos;
  bool initialised;

  // Index of the packet in hand. SRTCP: ROC holds the upper 15, SEQ the lower 16 bits.
  uint32_t ROC;
  uint16_t SEQ;
  uint32_t highestROC;
  uint16_t highestSEQ;

  uint32_t authentication;
  uint32_t authHashLen;
  EVP_MAC_CTX *hmac; // keyed once per set-up, duplicated for every packet

  bool rekeyNeeded;
  bool refused; // parameters this library cannot carry out safely
  bool sending; // has protected packets; its index state must never be lost
  bool MKIPresent;
  uint32_t MKISize;
  uint32_t MKI;
  uint32_t keyDerivationRate;
  uint64_t packetCounter; // 48 bits used

  uint8_t masterKey[32];
  uint8_t masterSalt[16]; // 14 bytes followed by two zero bytes
  uint32_t keyLength;     // bits
  uint32_t cipher;
  uint8_t sessionKey[32];
  EVP_CIPHER_CTX *aes; // AES-CTR keyed with the session key; only the IV changes per packet
  uint8_t sessionAuthKey[20];
  uint8_t sessionSalt[16]; // 14 bytes followed by two zero bytes

  SRTPLogCallback logCb;
  void *logUserData;
} SRTPContext;

// Receive state of an evicted context, kept so a returning sender is not locked out.
typedef struct SRTPRecvMemo {
  uint32_t ssrc;
  bool used;
  uint32_t replayWindow[SRTP_REPLAY_WINDOW / 32];
  uint32_t replayPos;
  uint32_t highestROC;
  uint16_t highestSEQ;
} SRTPRecvMemo;

enum { SRTP_RECV_MEMO_SLOTS = 64 };

typedef struct SRTPSession {
  uint32_t maxCtx;
  DList ctxList; // SRTPCtxNode, most recently used at the head
  RuxSrtpCryptParams params;
  // Session keys do not depend on the SSRC: derived once per set of parameters, on first
  // need, and borrowed by every context, so a packet from an unknown SSRC costs no derivation.
  SRTPContext keys;
  bool keysReady;
  uint32_t derivations; // key derivations made so far
  SRTPLogCallback logCb;
  void *logUserData;
  SRTPRecvMemo memo[SRTP_RECV_MEMO_SLOTS];
  uint32_t memoNext;
} SRTPSession;

typedef struct SRTPCtxNode {
  struct SRTPCtxNode *next;
  struct SRTPCtxNode *prev;
  uint32_t ssrc;
  SRTPContext ctx;
} SRTPCtxNode;

// Returns 1, or 0 when maxCtx is 0 or the parameters are missing.
int SRTPSession_init(SRTPSession *session, uint32_t maxCtx, const RuxSrtpCryptParams *params);
void SRTPSession_free(SRTPSession *session);
// New keys for every context; per-SSRC index, highest index and replay window survive.
void SRTPSession_setParams(SRTPSession *session, const RuxSrtpCryptParams *params);
void SRTPSession_setLogCallback(SRTPSession *session, void *userData, SRTPLogCallback cb);

// Sender: getProtectedSize, prepareProtect, encrypt, addAuth.
size_t SRTPSession_getProtectedSize(SRTPSession *session, uint32_t ssrc, const uint8_t *packet,
                                    size_t n);
size_t SRTPSession_prepareProtect(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t n,
                                  size_t roomEnd);
size_t SRTPSession_encrypt(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t end);
size_t SRTPSession_addAuth(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t end,
                           size_t roomEnd);

// Receiver: authenticate, checkReplay, prepareUnprotect and, when E is set, decrypt.
size_t SRTPSession_authenticate(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t size);
bool SRTPSession_checkReplay(SRTPSession *session, uint32_t ssrc, const uint8_t *packet,
                             size_t size);
size_t SRTPSession_prepareUnprotect(SRTPSession *session, uint32_t ssrc, uint8_t *packet,
                                    size_t size, bool *eFlag);
size_t SRTPSession_decrypt(SRTPSession *session, uint32_t ssrc, uint8_t *packet, size_t size);

// AES counter-mode key stream (RFC 3711 4.1.1) XORed over data, for the given session key,
// salt, SSRC and 48-bit packet index (SRTCP: the 31-bit index).
bool SRTP_aesCmXor(const uint8_t *sessionKey, uint32_t keyBits, const uint8_t sessionSalt[14],
                   uint32_t ssrc, uint64_t index, uint8_t *data, size_t len);

// Session keys for one label (0..5) of RFC 3711 key derivation with r = 0, written to out
// (outLen bytes). Returns false when OpenSSL fails.
bool SRTP_deriveKey(const uint8_t *masterKey, uint32_t keyBits, const uint8_t masterSalt[14],
                    uint8_t label, uint8_t *out, size_t outLen);
// The context's three session keys (encryption, authentication, salt) from its master key
// and salt, and the encryption key's schedule. False when OpenSSL fails.
bool SRTP_deriveKeys(SRTPContext *sctx);

#endif
