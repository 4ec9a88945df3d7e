/*
 * Encrypts, tags, checks and decrypts SRTP and SRTCP packets in place, with AES in counter mode
 * and HMAC-SHA1 from OpenSSL. A sender calls SRTP_prepareProtect, SRTP_encryptBuffer and
 * SRTP_addAuth in that order; a receiver calls SRTP_authenticate, SRTP_checkReplay,
 * SRTP_prepareUnprotect and SRTP_decryptBuffer. Each size-returning step gives the packet's new
 * end, or 0 for failure, and the next step takes that end. The steps share the context: the
 * prepare calls leave the packet's index in ROC and SEQ, the cipher calls build their counter
 * block from it, and the highest index seen drives the next estimate.
 */
#include "srtpcontext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "byteorder.h"

namespace
{

// The parts that stay readable: the fixed RTP header, and the first RTCP header with the sender's
// SSRC.
const size_t kRtpHeader = 12;
const size_t kRtcpHeader = 8;
// An SRTCP packet carries its index in this word behind the payload; the top bit tells whether the
// payload is encrypted.
const size_t kSrtcpIndexWord = 4;
const uint32_t kMaxMkiSize = 128;
// The index has 31 bits, so this value serves both as the limit for sending and as the mask that
// removes the top bit.
const uint32_t kMaxSrtcpIndex = 0x7fffffff;
const uint64_t kMaxPacketCounter = (uint64_t(1) << 48) - 1;

#define CTX_LOG(sctx, ...) SRTP_log((sctx)->logCb, (sctx)->logUserData, __VA_ARGS__)

// Length of the RTP header with CSRC list and extension, or 0 when it does not fit in limit.
size_t rtpHeaderLength(const uint8_t *packet, size_t limit)
{
  // With two CSRCs and an extension of 3 words the length is 12 + 8 + 4 + 12 = 36. The four bytes
  // of the extension header must be within the limit before its length field is read. A real
  // header has at least 12 bytes, so 0 is free to mean failure.
  if (limit < kRtpHeader)
    return 0;
  size_t hl = kRtpHeader + 4 * size_t(packet[0] & 0x0f);
  if (packet[0] & 0x10) {
    if (hl + 4 > limit)
      return 0;
    hl += 4 + 4 * size_t(ByteOrder_get16(packet + hl + 2));
  }
  return hl <= limit ? hl : 0;
}

const EVP_CIPHER *ctrCipher(uint32_t keyBits)
{
  return keyBits == 256 ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
}

// XORs the counter-mode key stream starting at iv over data, with an already keyed context.
bool ctrXor(EVP_CIPHER_CTX *aes, const uint8_t iv[16], uint8_t *data, size_t len)
{
  // With null cipher and key the key schedule stays and only the counter block is set, which also
  // drops key stream left over from the packet before.
  if (EVP_EncryptInit_ex(aes, nullptr, nullptr, nullptr, iv) != 1)
    return false;
  while (len > 0) {
    // OpenSSL takes the length as an int, so longer data goes in pieces; the counter runs on from
    // one piece to the next.
    int chunk = len > (1u << 30) ? (1 << 30) : int(len);
    int out = 0;
    if (EVP_EncryptUpdate(aes, data, &out, data, chunk) != 1 || out != chunk)
      return false;
    data += chunk;
    len -= size_t(chunk);
  }
  return true;
}

// Initial counter block: salt XOR SSRC (bytes 4..7) XOR index (bytes 8..13).
void counterBlock(uint8_t iv[16], const uint8_t salt[16], uint32_t ssrc, uint64_t index)
{
  // Only 14 salt bytes are used; the last two start at 0 and count the blocks within a packet. ROC
  // 1 and SEQ 2 make index 0x10002, which changes byte 11 by 1 and byte 13 by 2.
  std::memcpy(iv, salt, 14);
  iv[14] = iv[15] = 0;
  for (int i = 0; i < 4; i++)
    iv[4 + i] ^= uint8_t(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; i++)
    iv[8 + i] ^= uint8_t(index >> (40 - 8 * i));
}

// For SRTCP the same two fields hold the upper and lower part of the 31-bit index. ROC is widened
// before the shift, or its upper half would be lost.
uint64_t packetIndex(const SRTPContext *sctx)
{
  return uint64_t(sctx->ROC) << 16 | sctx->SEQ;
}

uint64_t highestIndex(const SRTPContext *sctx)
{
  return uint64_t(sctx->highestROC) << 16 | sctx->highestSEQ;
}

// RFC 3711 appendix A estimate of the rollover counter for a received or sent SEQ.
uint32_t guessROC(const SRTPContext *sctx, uint16_t seq)
{
  // The sequence number nearest to the highest one is assumed. With highest ROC 7 and SEQ 10, a
  // packet 65530 is a late one from before the wrap and gets ROC 6; with highest SEQ 65530, a
  // packet 5 comes after the wrap and gets ROC 8.
  if (!sctx->initialised)
    return 0;
  if (sctx->highestSEQ < 32768) {
    if (int(seq) - int(sctx->highestSEQ) > 32768)
      return sctx->highestROC - 1;
    return sctx->highestROC;
  }
  if (int(sctx->highestSEQ) - 32768 > int(seq))
    return sctx->highestROC + 1;
  return sctx->highestROC;
}

// A late packet leaves the highest index alone, as the estimates and the replay window are
// measured from it.
void updateHighest(SRTPContext *sctx)
{
  if (!sctx->initialised || packetIndex(sctx) > highestIndex(sctx)) {
    sctx->highestROC = sctx->ROC;
    sctx->highestSEQ = sctx->SEQ;
    sctx->initialised = true;
  }
}

// HMAC-SHA1 over data (and the ROC for SRTP) from a copy of the keyed state.
bool computeTag(const SRTPContext *sctx, const uint8_t *data, size_t len, uint8_t tag[20])
{
  // The copy leaves the keyed state unused, so the next packet starts from it without a new key
  // set-up.
  EVP_MAC_CTX *mac = EVP_MAC_CTX_dup(sctx->hmac);
  if (!mac)
    return false;
  bool ok = EVP_MAC_update(mac, data, len) == 1;
  // The ROC is not sent in an RTP packet, so both sides add it to the tag. An SRTCP packet holds
  // its whole index already.
  if (ok && sctx->kind == SRTP_PACKET_RTP) {
    uint8_t roc[4];
    ByteOrder_put32(roc, sctx->ROC);
    ok = EVP_MAC_update(mac, roc, sizeof roc) == 1;
  }
  size_t outLen = 0;
  ok = ok && EVP_MAC_final(mac, tag, &outLen, 20) == 1 && outLen == 20;
  EVP_MAC_CTX_free(mac);
  return ok;
}

bool windowBit(const SRTPContext *sctx, uint32_t bit)
{
  return (sctx->replayWindow[bit / 32] >> (bit % 32)) & 1;
}

void setWindowBit(SRTPContext *sctx, uint32_t bit, bool on)
{
  if (on)
    sctx->replayWindow[bit / 32] |= 1u << (bit % 32);
  else
    sctx->replayWindow[bit / 32] &= ~(1u << (bit % 32));
}

// Position 0 becomes the newest packet and is marked as seen; everything older is forgotten.
void resetWindow(SRTPContext *sctx)
{
  std::memset(sctx->replayWindow, 0, sizeof sctx->replayWindow);
  sctx->replayPos = 0;
  setWindowBit(sctx, 0, true);
}

} // namespace

// A longer text is cut to 511 characters. Without a callback the line goes to standard output.
void SRTP_log(SRTPLogCallback cb, void *userData, const char *format, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (cb)
    cb(userData, line);
  else
    std::printf("%s\n", line);
}

// Uses a cipher context of its own for this one call, unlike the packet path. As it only XORs key
// stream, the same call encrypts and decrypts.
bool SRTP_aesCmXor(const uint8_t *sessionKey, uint32_t keyBits, const uint8_t sessionSalt[14],
                   uint32_t ssrc, uint64_t index, uint8_t *data, size_t len)
{
  EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
  if (!aes)
    return false;
  // counterBlock takes a 16-byte salt, so the 14 bytes are padded with zeros.
  uint8_t salt[16] = {0};
  std::memcpy(salt, sessionSalt, 14);
  uint8_t iv[16];
  counterBlock(iv, salt, ssrc, index);
  bool ok = EVP_EncryptInit_ex(aes, ctrCipher(keyBits), nullptr, sessionKey, nullptr) == 1 &&
            ctrXor(aes, iv, data, len);
  EVP_CIPHER_CTX_free(aes);
  return ok;
}

bool SRTP_deriveKey(const uint8_t *masterKey, uint32_t keyBits, const uint8_t masterSalt[14],
                    uint8_t label, uint8_t *out, size_t outLen)
{
  // x = master salt with the label in byte 7; the key stream starts at x * 2^16.
  uint8_t x[14];
  std::memcpy(x, masterSalt, 14);
  x[7] ^= label;
  // XOR over zeros leaves the bare key stream, which is the derived key. SSRC and index 0 change
  // nothing in the counter block.
  std::memset(out, 0, outLen);
  return SRTP_aesCmXor(masterKey, keyBits, x, 0, 0, out, outLen);
}

bool SRTP_deriveKeys(SRTPContext *sctx)
{
  // Labels 0..2 for SRTP, 3..5 for SRTCP: encryption, authentication, salt.
  const uint8_t base = sctx->kind == SRTP_PACKET_RTCP ? 3 : 0;
  const size_t keyBytes = sctx->keyLength / 8;
  std::memset(sctx->sessionSalt, 0, sizeof sctx->sessionSalt);
  bool ok = SRTP_deriveKey(sctx->masterKey, sctx->keyLength, sctx->masterSalt, base,
                           sctx->sessionKey, keyBytes) &&
            SRTP_deriveKey(sctx->masterKey, sctx->keyLength, sctx->masterSalt, uint8_t(base + 1),
                           sctx->sessionAuthKey, sizeof sctx->sessionAuthKey) &&
            SRTP_deriveKey(sctx->masterKey, sctx->keyLength, sctx->masterSalt, uint8_t(base + 2),
                           sctx->sessionSalt, 14);
  // The session encryption key's schedule.
  if (ok && !sctx->aes)
    sctx->aes = EVP_CIPHER_CTX_new();
  return ok && sctx->aes &&
         EVP_EncryptInit_ex(sctx->aes, ctrCipher(sctx->keyLength), nullptr, sctx->sessionKey,
                            nullptr) == 1;
}

// Takes new parameters and derives the session keys. A failure is not returned but kept in
// refused, which the encrypt, tag, authenticate and decrypt calls check. The context must be
// zeroed or set up before, since its old hmac is freed here. The index fields and the replay
// window are not touched and live on through a new set-up.
void SRTPContext_setup(SRTPContext *sctx, const RuxSrtpCryptParams *params)
{
  EVP_MAC_CTX_free(sctx->hmac);
  sctx->hmac = nullptr;
  sctx->refused = false;
  sctx->kind = params->packetType;
  if (sctx->kind != SRTP_PACKET_RTP && sctx->kind != SRTP_PACKET_RTCP) {
    CTX_LOG(sctx, "SRTP: Non-supported packet type %u", sctx->kind);
    sctx->refused = true;
  }

  sctx->authentication = params->authentication;
  if (sctx->authentication == SRTP_AUTH_HMAC_SHA1) {
    // A tag length of 0 means 10 bytes. More than 20 is refused because an SHA-1 tag has no more
    // to give.
    sctx->authHashLen = params->tagLength ? params->tagLength : 10;
    if (sctx->authHashLen > 20) {
      CTX_LOG(sctx, "SRTP: Non-supported tag length %u", sctx->authHashLen);
      sctx->refused = true;
    }
  } else {
    // The context is not refused, but it gets no hmac, so SRTP_addAuth and SRTP_authenticate
    // return 0 on it.
    CTX_LOG(sctx, "SRTP_addAuth: UNKNOWN auth method %d!!\n", int(sctx->authentication));
    sctx->authHashLen = 0;
  }

  if (params->keyLength == 256) {
    sctx->keyLength = 256;
  } else {
    if (params->keyLength != 0 && params->keyLength != 128)
      CTX_LOG(sctx, "SRTP: Non-supported key-size %d. Defaultin to 128\n", int(params->keyLength));
    sctx->keyLength = 128;
  }

  // f8 is not carried out, and nothing is ever sent in the clear under an encrypted suite.
  sctx->cipher = params->cipher;
  if (sctx->cipher != SRTP_CIPHER_NONE && sctx->cipher != SRTP_CIPHER_AES_CM) {
    CTX_LOG(sctx, "SRTP: Non-supported cipher %u", sctx->cipher);
    sctx->refused = true;
  }

  // A rate of 0 means the keys are derived once and not again as the index grows, which fits
  // SRTP_deriveKey working with index 0.
  sctx->keyDerivationRate = 0;
  sctx->MKISize = params->mkiLength;
  sctx->MKIPresent = sctx->MKISize != 0;
  sctx->MKI = params->mkiValue;
  if (sctx->MKISize > kMaxMkiSize) {
    CTX_LOG(sctx, "SRTP: Non-supported MKI length %u", sctx->MKISize);
    sctx->refused = true;
  }
  sctx->packetCounter = 0;
  sctx->rekeyNeeded = false;

  const size_t keyBytes = sctx->keyLength / 8;
  std::memset(sctx->masterKey, 0, sizeof sctx->masterKey);
  std::memcpy(sctx->masterKey, params->masterKey, keyBytes);
  std::memset(sctx->masterSalt, 0, sizeof sctx->masterSalt);
  std::memcpy(sctx->masterSalt, params->masterSalt, 14);

  bool ok = SRTP_deriveKeys(sctx);

  if (ok && sctx->authentication == SRTP_AUTH_HMAC_SHA1) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    sctx->hmac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The MAC context holds a reference of its own, so this one can go at once.
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM macParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                              OSSL_PARAM_construct_end()};
    if (!sctx->hmac || EVP_MAC_init(sctx->hmac, sctx->sessionAuthKey, sizeof sctx->sessionAuthKey,
                                    macParams) != 1) {
      // A state that could not be keyed is dropped, so a non-null hmac is one that is ready for
      // use.
      EVP_MAC_CTX_free(sctx->hmac);
      sctx->hmac = nullptr;
      ok = false;
    }
  }
  if (!ok) {
    CTX_LOG(sctx, "SRTP: key set-up failed");
    sctx->refused = true;
  }
}

// For a context that owns its OpenSSL states. It is left zeroed, so it can be set up again.
void SRTPContext_destroy(SRTPContext *sctx)
{
  EVP_MAC_CTX_free(sctx->hmac);
  EVP_CIPHER_CTX_free(sctx->aes);
  OPENSSL_cleanse(sctx, sizeof *sctx);
}

// Takes the keys and settings of another context but keeps its own index, replay window, direction
// and log callback, so a change of keys does not upset the packet order. The aes and hmac pointers
// are shared, not copied: keys still owns them and must outlive this context, and the two must not
// use them at the same time. States sctx held before are dropped without being freed, so it must
// not own any.
void SRTPContext_adopt(SRTPContext *sctx, const SRTPContext *keys)
{
  SRTPContext own = *sctx;
  *sctx = *keys;
  std::memcpy(sctx->replayWindow, own.replayWindow, sizeof sctx->replayWindow);
  sctx->replayPos = own.replayPos;
  sctx->initialised = own.initialised;
  sctx->ROC = own.ROC;
  sctx->SEQ = own.SEQ;
  sctx->highestROC = own.highestROC;
  sctx->highestSEQ = own.highestSEQ;
  sctx->sending = own.sending;
  sctx->logCb = own.logCb;
  sctx->logUserData = own.logUserData;
  // New keys start a new key stream.
  sctx->packetCounter = 0;
  sctx->rekeyNeeded = false;
  // Packets need only the keyed states and the salt; no copies of the other secrets.
  OPENSSL_cleanse(sctx->masterKey, sizeof sctx->masterKey);
  OPENSSL_cleanse(sctx->masterSalt, sizeof sctx->masterSalt);
  OPENSSL_cleanse(sctx->sessionKey, sizeof sctx->sessionKey);
  OPENSSL_cleanse(sctx->sessionAuthKey, sizeof sctx->sessionAuthKey);
  OPENSSL_cleanse(&own, sizeof own);
}

// The counterpart of SRTPContext_adopt: wipes the context without freeing aes and hmac, which
// belong to the context they came from. Freeing them here would break the other users.
void SRTPContext_release(SRTPContext *sctx)
{
  OPENSSL_cleanse(sctx, sizeof *sctx);
}

// First step of sending: fixes the packet's index and writes the trailer, for SRTCP the index word
// and then the MKI. The room is checked before an index is taken, so a packet without room uses
// none up. Room for the tag is checked only later, in SRTP_addAuth.
size_t SRTP_prepareProtect(SRTPContext *sctx, uint8_t *packet, size_t n, size_t roomEnd)
{
  if (roomEnd < n)
    return 0;
  size_t extraSize = roomEnd - n;
  if (sctx->kind == SRTP_PACKET_RTCP) {
    if (extraSize < kSrtcpIndexWord) {
      CTX_LOG(sctx, "extraSize >= 4");
      return 0;
    }
    extraSize -= kSrtcpIndexWord;
  } else if (n < kRtpHeader) {
    return 0;
  }
  if (extraSize < sctx->MKISize) {
    CTX_LOG(sctx, "extraSize >= sctx->MKISize");
    return 0;
  }

  if (sctx->kind == SRTP_PACKET_RTCP) {
    if (n < kRtcpHeader)
      return 0;
    // Sending starts at index 1 and goes up by one for each packet.
    uint64_t index = sctx->initialised ? highestIndex(sctx) + 1 : 1;
    // A wrapped SRTCP index would repeat key stream: refuse until new keys arrive.
    if (index > kMaxSrtcpIndex) {
      CTX_LOG(sctx, "SRTP_encryptBuffer: rekeying NEEDED\n");
      sctx->rekeyNeeded = true;
      return 0;
    }
    sctx->ROC = uint32_t(index >> 16);
    sctx->SEQ = uint16_t(index);
    // The top bit is still clear here; SRTP_encryptBuffer sets it once the payload is encrypted.
    ByteOrder_put32(packet + n, uint32_t(index));
    n += kSrtcpIndexWord;
  } else {
    sctx->SEQ = ByteOrder_get16(packet + 2);
    sctx->ROC = guessROC(sctx, sctx->SEQ);
  }

  // The MKI goes out lowest byte first and is filled up with zeros: 0x01020304 with size 4 is sent
  // as 04 03 02 01. The value has only 32 bits, so it is not shifted further than its fourth byte.
  for (uint32_t i = 0; i < sctx->MKISize; i++)
    packet[n + i] = i < 4 ? uint8_t(sctx->MKI >> (8 * i)) : 0;
  n += sctx->MKISize;

  // The index is used up from here on, even if a later step fails, so an SRTCP index is not given
  // out twice.
  updateHighest(sctx);
  sctx->sending = true;
  return n;
}

// Encrypts the part between header and trailer, using the index left by SRTP_prepareProtect. For
// SRTCP with end 36 and an MKI of 4 bytes the trailer is 8, so bytes 8 to 27 are encrypted.
size_t SRTP_encryptBuffer(SRTPContext *sctx, uint8_t *packet, size_t end)
{
  if (sctx->refused || sctx->rekeyNeeded)
    return 0;
  const size_t trailer = sctx->MKISize + (sctx->kind == SRTP_PACKET_RTCP ? kSrtcpIndexWord : 0);
  if (end < trailer)
    return 0;
  const size_t plainEnd = end - trailer;
  size_t start;
  uint32_t ssrc;
  if (sctx->kind == SRTP_PACKET_RTCP) {
    if (plainEnd < kRtcpHeader)
      return 0;
    start = kRtcpHeader;
    ssrc = ByteOrder_get32(packet + 4);
  } else {
    start = rtpHeaderLength(packet, plainEnd);
    if (start == 0)
      return 0;
    ssrc = ByteOrder_get32(packet + 8);
  }

  if (sctx->cipher == SRTP_CIPHER_AES_CM) {
    sctx->packetCounter++;
    // Past this many packets the keys are used up; the flag makes further calls fail until new
    // keys are set up or adopted.
    if (sctx->packetCounter >= kMaxPacketCounter) {
      CTX_LOG(sctx, "SRTP_encryptBuffer: rekeying NEEDED\n");
      sctx->rekeyNeeded = true;
      return 0;
    }
    // A packet with nothing behind its headers (a lone RR, an extension-only RTP packet)
    // is still tagged and sent: failing it would stop the sending branch.
    uint8_t iv[16];
    counterBlock(iv, sctx->sessionSalt, ssrc, packetIndex(sctx));
    if (plainEnd > start && !ctrXor(sctx->aes, iv, packet + start, plainEnd - start))
      return 0;
    // plainEnd is the first byte of the index word, whose top bit marks the payload as encrypted.
    // It must be set before SRTP_addAuth, as the tag covers it.
    if (sctx->kind == SRTP_PACKET_RTCP)
      packet[plainEnd] |= 0x80;
  }
  return end;
}

size_t SRTP_addAuth(SRTPContext *sctx, uint32_t ssrc, uint8_t *packet, size_t pos, size_t roomEnd)
{
  if (roomEnd < pos || roomEnd - pos < sctx->authHashLen) {
    CTX_LOG(sctx, "extraSize >= sctx->authHashLen");
    return 0;
  }
  if (!sctx->hmac) {
    CTX_LOG(sctx, "SRTP_addAuth: could not get ctx for %d!\n", int(ssrc));
    return 0;
  }
  // The tag leaves out the MKI but goes behind it. With pos 36, an MKI of 4 and a tag of 10 bytes,
  // the HMAC covers 32 bytes, the tag fills 36 to 45 and the result is 46.
  if (sctx->refused || pos < sctx->MKISize)
    return 0;
  uint8_t tag[20];
  if (!computeTag(sctx, packet, pos - sctx->MKISize, tag))
    return 0;
  // A shorter tag is the beginning of the 20-byte HMAC.
  std::memcpy(packet + pos, tag, sctx->authHashLen);
  return pos + sctx->authHashLen;
}

// Checks the tag without changing the packet or the context's index. The size returned leaves out
// the tag but still counts the MKI, as SRTP_checkReplay and SRTP_prepareUnprotect expect.
size_t SRTP_authenticate(SRTPContext *sctx, uint32_t ssrc, const uint8_t *packet, size_t size)
{
  if (sctx->refused)
    return 0;
  const size_t header = sctx->kind == SRTP_PACKET_RTCP ? kRtcpHeader + kSrtcpIndexWord : kRtpHeader;
  if (size < header + sctx->MKISize + sctx->authHashLen)
    return 0;
  if (!sctx->hmac) {
    CTX_LOG(sctx, "SRTP_authenticate: could not get ctx for %d!\n", int(ssrc));
    return 0;
  }
  if (sctx->kind == SRTP_PACKET_RTP && sctx->authHashLen < 4) {
    CTX_LOG(sctx,
            "SRTP_authenticate: sizeof temporary RolloverCounter(%d) is biggerthan the "
            "authentication hash length(%d) - aborting!\n",
            4, int(sctx->authHashLen));
    return 0;
  }
  const size_t authEnd = size - sctx->authHashLen - sctx->MKISize;
  // The tag covers the estimated ROC; the context's own index is not touched here.
  const uint32_t savedROC = sctx->ROC;
  if (sctx->kind == SRTP_PACKET_RTP)
    sctx->ROC = guessROC(sctx, ByteOrder_get16(packet + 2));
  uint8_t tag[20];
  bool ok = computeTag(sctx, packet, authEnd, tag);
  sctx->ROC = savedROC;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a tag was right.
  if (!ok || CRYPTO_memcmp(tag, packet + size - sctx->authHashLen, sctx->authHashLen) != 0)
    return 0;
  return size - sctx->authHashLen;
}

// Accepts each index once and marks it in a ring of bits, where replayPos stands for the highest
// index so far. It must run after SRTP_authenticate, or a packet with a bad tag could take the
// place of the real one. It must run before SRTP_prepareUnprotect, which moves the highest index:
// a new packet would then look like a repeat of itself.
bool SRTP_checkReplay(SRTPContext *sctx, const uint8_t *packet, size_t size)
{
  int64_t d;
  uint32_t seqno;
  uint32_t last;
  if (sctx->kind == SRTP_PACKET_RTCP) {
    if (size < kRtcpHeader + kSrtcpIndexWord + sctx->MKISize)
      return false;
    seqno = ByteOrder_get32(packet + size - sctx->MKISize - kSrtcpIndexWord) & kMaxSrtcpIndex;
    last = uint32_t(highestIndex(sctx));
    d = int64_t(last) - int64_t(seqno);
  } else {
    if (size < kRtpHeader)
      return false;
    seqno = ByteOrder_get16(packet + 2);
    last = sctx->highestSEQ;
    // The 16-bit difference handles the wrap: last 5 and seqno 65530 give 11, an older packet,
    // while last 65530 and seqno 5 give -11, a newer one.
    d = int16_t(uint16_t(last - seqno));
  }

  if (!sctx->initialised) {
    resetWindow(sctx);
    return true;
  }
  if (d == 0) {
    CTX_LOG(sctx, "SRTP_checkReplay: Dropping replayed packet, Seqno: %d", int(seqno));
    return false;
  }
  if (d > 0) {
    if (d >= SRTP_REPLAY_WINDOW) {
      CTX_LOG(sctx, "SRTP_checkReplay: Dropping too old packet, LastSeqno: %d, Seqno :%d",
              int(last), int(seqno));
      return false;
    }
    // Counts d places back from the newest. From position 1, d = 3 wraps round to
    // SRTP_REPLAY_WINDOW - 2; adding the window first keeps the unsigned sum from going below
    // zero.
    uint32_t bit = (sctx->replayPos + SRTP_REPLAY_WINDOW - uint32_t(d)) % SRTP_REPLAY_WINDOW;
    if (windowBit(sctx, bit)) {
      CTX_LOG(sctx, "SRTP_checkReplay: Dropping replayed packet, Seqno: %d", int(seqno));
      return false;
    }
    setWindowBit(sctx, bit, true);
    return true;
  }
  int64_t e = -d;
  // A jump of a whole window or more leaves no earlier packet inside it, so the old marks can all
  // go.
  if (e >= SRTP_REPLAY_WINDOW) {
    resetWindow(sctx);
    return true;
  }
  // Clears the places of the skipped packets, which still hold marks from the last time round.
  // From 100 to 103 the places of 101 and 102 are cleared, so those two are still accepted if they
  // arrive late.
  for (int64_t i = 1; i < e; i++)
    setWindowBit(sctx, uint32_t((sctx->replayPos + i) % SRTP_REPLAY_WINDOW), false);
  sctx->replayPos = uint32_t((sctx->replayPos + e) % SRTP_REPLAY_WINDOW);
  setWindowBit(sctx, sctx->replayPos, true);
  return true;
}

// Takes MKI and index word off the end and leaves the packet's index in ROC and SEQ for
// SRTP_decryptBuffer. As it moves the highest index, it must see only packets that passed
// SRTP_authenticate, or a bad one would upset later ROC estimates.
size_t SRTP_prepareUnprotect(SRTPContext *sctx, const uint8_t *packet, size_t size, bool *eFlag)
{
  if (size < sctx->MKISize)
    return 0;
  size -= sctx->MKISize;
  if (sctx->kind == SRTP_PACKET_RTCP) {
    if (size < kSrtcpIndexWord) {
      CTX_LOG(sctx, "size >= 4");
      return 0;
    }
    if (size < kRtcpHeader + kSrtcpIndexWord)
      return 0;
    uint32_t word = ByteOrder_get32(packet + size - kSrtcpIndexWord);
    // SRTP_decryptBuffer does not know this flag, so the caller has to skip decryption when it is
    // false. eFlag may be null.
    if (eFlag)
      *eFlag = (word & 0x80000000u) != 0;
    word &= kMaxSrtcpIndex;
    sctx->ROC = word >> 16;
    sctx->SEQ = uint16_t(word);
    size -= kSrtcpIndexWord;
  } else {
    if (size < kRtpHeader)
      return 0;
    sctx->SEQ = ByteOrder_get16(packet + 2);
    sctx->ROC = guessROC(sctx, sctx->SEQ);
    if (eFlag)
      *eFlag = true;
  }
  updateHighest(sctx);
  return size;
}

// Needs the size without trailer and the index that SRTP_prepareUnprotect left behind. The header
// length is worked out again as on sending, so both sides start the key stream at the same byte.
size_t SRTP_decryptBuffer(SRTPContext *sctx, uint8_t *packet, size_t size)
{
  if (sctx->refused)
    return 0;
  size_t start;
  uint32_t ssrc;
  if (sctx->kind == SRTP_PACKET_RTCP) {
    if (size < kRtcpHeader)
      return 0;
    start = kRtcpHeader;
    ssrc = ByteOrder_get32(packet + 4);
  } else {
    start = rtpHeaderLength(packet, size);
    if (start == 0) {
      CTX_LOG(sctx, "SRTP: RTP header longer than the packet");
      return 0;
    }
    ssrc = ByteOrder_get32(packet + 8);
  }
  // Without a cipher, or with nothing behind the headers, the packet is already plain and its size
  // is returned as success.
  if (sctx->cipher != SRTP_CIPHER_AES_CM || start == size)
    return size;
  uint8_t iv[16];
  counterBlock(iv, sctx->sessionSalt, ssrc, packetIndex(sctx));
  if (!ctrXor(sctx->aes, iv, packet + start, size - start))
    return 0;
  return size;
}
