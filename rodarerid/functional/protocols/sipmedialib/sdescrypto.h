// SDES key material (RFC 4568): crypto suites, local and remote keys per profile.
#ifndef SIPMEDIALIB_SDESCRYPTO_H
#define SIPMEDIALIB_SDESCRYPTO_H

#include <cstddef>
#include <cstdint>

#include "sdpheaders.h"

#define MAX_CRYPTO_KEYSIZE 50
#define MAX_SDES_KEYS 4
#define MAX_SDES_PROFILES 4

// Crypto suite numbers.
#define SDES_SUITE_NONE 0
#define SDES_SUITE_AES_CM_128_HMAC_SHA1_32 1
#define SDES_SUITE_AES_CM_128_HMAC_SHA1_80 2
#define SDES_SUITE_AES_CM_256_HMAC_SHA1_80 3
#define SDES_SUITE_F8_128_HMAC_SHA1_80 4

typedef struct SdesKey {
  uint8_t key[MAX_CRYPTO_KEYSIZE];
  uint32_t keyLen;
  uint8_t salt[MAX_CRYPTO_KEYSIZE];
  uint32_t saltLen;
  uint32_t lifetime; // exponent
  uint32_t word;     // carried along, never written to SDP
  uint32_t mkiValue;
  uint32_t mkiLength; // 0: no MKI
} SdesKey;

typedef struct SdesProfile {
  uint32_t suite;
  uint32_t sessParams;
  SdesKey localKeys[MAX_SDES_KEYS];
  uint32_t localKeyCount;
  SdesKey remoteKeys[MAX_SDES_KEYS];
  uint32_t remoteKeyCount;
  uint32_t kdr;
  uint32_t tag;
  uint32_t wsh;
} SdesProfile;

typedef struct SdesCryptoSet {
  SdesProfile profiles[MAX_SDES_PROFILES];
  uint32_t count;
} SdesCryptoSet;

// Suite name, NULL for an unknown number; key and salt lengths in bytes (0 when unknown).
const char *Sdes_suiteName(uint32_t suite);
uint32_t Sdes_suiteKeyLen(uint32_t suite);
uint32_t Sdes_suiteSaltLen(uint32_t suite);

// Random key and salt into local key idx.
void SML_setCryptoKey(SdesProfile *pProfile, uint32_t idx, uint32_t keySize, uint32_t saltSize,
                      uint32_t word, uint32_t mkiLength, uint32_t mkiValue, uint32_t lifetime);
// Attribute value from a profile's local keys; texts go into the pool.
bool SdpCryptoAttribute_set(SdpCryptoAttribute *pAttr, const SdesProfile *pProfile, StrPool *pPool);
// Reduces the local set to the remote set's suites, in the remote order.
void SML_selectCrypto(const SdesCryptoSet *pRemote, SdesCryptoSet *pLocal);
// "suite|MKI:len:value|hex key and salt"; without a buffer the size needed. 0 on failure.
size_t SML_cryptoKeyText(uint32_t idx, const SdesProfile *pProfile, bool bLocal, char *pBuf,
                         size_t size);
bool SML_cryptoKeyFromText(uint32_t idx, const char *pText, SdesProfile *pProfile, bool bLocal);

#endif
