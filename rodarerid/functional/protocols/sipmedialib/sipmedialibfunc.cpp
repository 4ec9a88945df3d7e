/*
 * Creates SDES keys, turns them into a=crypto attributes, narrows the local profiles to what the
 * far end offers, and converts single keys to and from a hexadecimal text. A profile's suite
 * number ties these together: it picks the name and the key and salt lengths from one table.
 * Creating or reading a key fills a slot but leaves the key counts alone, so the caller sets them;
 * the attribute and text functions look only at counted slots.
 */
#include "sdescrypto.h"

#include <cstdio>
#include <cstring>
#include <glib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "smllog.h"
#include "yvreport.h"

namespace
{

struct Suite {
  const char *name;
  uint32_t keyLen;
  uint32_t saltLen;
};

// Indexed by suite number. Entry 0 is a placeholder, and the lookups below test for 1 to 4
// literally, so a new row needs those bounds changed too.
const Suite kSuites[] = {{nullptr, 0, 0},
                         {"AES_CM_128_HMAC_SHA1_32", 16, 14},
                         {"AES_CM_128_HMAC_SHA1_80", 16, 14},
                         {"AES_CM_256_HMAC_SHA1_80", 32, 14},
                         {"F8_128_HMAC_SHA1_80", 16, 14}};

// Evaluates its expression in every build, which the RAND_bytes calls inside it depend on. Unlike
// SML_ASSERT it hands a failure to yv_fatal.
#define SML_FATAL_ASSERT(expr)                                                                     \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      yv_fatal(__FILE__, __LINE__, "%s", #expr);                                                   \
  } while (0)

} // namespace

const char *Sdes_suiteName(uint32_t suite)
{
  return suite >= 1 && suite <= 4 ? kSuites[suite].name : nullptr;
}

uint32_t Sdes_suiteKeyLen(uint32_t suite)
{
  return suite >= 1 && suite <= 4 ? kSuites[suite].keyLen : 0;
}

uint32_t Sdes_suiteSaltLen(uint32_t suite)
{
  return suite >= 1 && suite <= 4 ? kSuites[suite].saltLen : 0;
}

// Fills one local slot with a random key and salt. Pass the lengths of the profile's suite:
// SML_cryptoKeyText prints by suite, whatever keyLen says.
void SML_setCryptoKey(SdesProfile *p, uint32_t idx, uint32_t keySize, uint32_t saltSize,
                      uint32_t word, uint32_t mkiLength, uint32_t mkiValue, uint32_t lifetime)
{
  SML_FATAL_ASSERT(keySize <= MAX_CRYPTO_KEYSIZE);
  SML_FATAL_ASSERT(saltSize <= MAX_CRYPTO_KEYSIZE);
  SML_FATAL_ASSERT(idx < MAX_SDES_KEYS);
  SdesKey *k = &p->localKeys[idx];
  memset(k, 0, sizeof *k);
  // Key material must be unpredictable; a failing generator is no reason to go on.
  SML_FATAL_ASSERT(RAND_bytes(k->key, static_cast<int>(keySize)) == 1);
  SML_FATAL_ASSERT(RAND_bytes(k->salt, static_cast<int>(saltSize)) == 1);
  k->keyLen = keySize;
  k->saltLen = saltSize;
  k->word = word;
  k->mkiLength = mkiLength;
  k->mkiValue = mkiValue;
  k->lifetime = lifetime;
}

bool SdpCryptoAttribute_set(SdpCryptoAttribute *a, const SdesProfile *p, StrPool *pool)
{
  memset(a, 0, sizeof *a);
  SML_FATAL_ASSERT(p->localKeyCount < MAX_SDES_KEYS);
  for (uint32_t i = 0; i < p->localKeyCount; i++) {
    const SdesKey &k = p->localKeys[i];
    uint8_t raw[2 * MAX_CRYPTO_KEYSIZE];
    size_t rawLen = 0;
    // Key and salt are joined without a gap, the form SDES puts behind "inline:".
    memcpy(raw, k.key, k.keyLen <= MAX_CRYPTO_KEYSIZE ? k.keyLen : MAX_CRYPTO_KEYSIZE);
    rawLen += k.keyLen <= MAX_CRYPTO_KEYSIZE ? k.keyLen : MAX_CRYPTO_KEYSIZE;
    uint32_t sl = k.saltLen <= MAX_CRYPTO_KEYSIZE ? k.saltLen : MAX_CRYPTO_KEYSIZE;
    memcpy(raw + rawLen, k.salt, sl);
    rawLen += sl;
    // The whole Base64 text is kept: a cut key would not work on the far end.
    char b64[4 * (2 * MAX_CRYPTO_KEYSIZE + 2) / 3 + 4];
    // Base64 gives 4 characters for each 3 bytes begun: 16 + 14 = 30 bytes become 40 characters,
    // 32 + 14 = 46 become 64.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64), raw, static_cast<int>(rawLen));
    if (n < 0) {
      sip_log_printf("SdpCryptoAttribute_set: BIO_new for b64 failed!\n");
      memset(a, 0, sizeof *a);
      return false;
    }
    // b64 ends with this pass of the loop, so the text goes into the pool, which must live as long
    // as the attribute.
    a->aKeys[i].pKey = StrPool_addN(pool, b64, n);
    a->aKeys[i].lifetime = k.lifetime;
    a->aKeys[i].word = k.word;
    a->aKeys[i].mkiValue = k.mkiValue;
    a->aKeys[i].mkiLength = k.mkiLength;
  }
  a->keyCnt = static_cast<int>(p->localKeyCount);
  a->wsh = p->wsh;
  a->kdr = p->kdr;
  a->tag = p->tag;
  a->sessParams = p->sessParams;
  // An unknown suite gives false with the other fields already filled, so check the result before
  // using the attribute.
  a->pSuite = Sdes_suiteName(p->suite) ? StrPool_add(pool, Sdes_suiteName(p->suite)) : nullptr;
  return a->pSuite != nullptr;
}

// Keeps the local profiles whose suite the remote side also lists, in the remote's order, with
// their own keys.
void SML_selectCrypto(const SdesCryptoSet *pRemote, SdesCryptoSet *pLocal)
{
  if (pLocal->count == 0)
    return;
  if (pRemote->count == 0) {
    memset(pLocal, 0, sizeof *pLocal);
    return;
  }
  // Slots are overwritten while matching, so the search reads a copy. With suites 2, 3 here and 3,
  // 2 there, slot 0 takes suite 3 before suite 2 has been looked up.
  SdesCryptoSet before = *pLocal;
  uint32_t placed = 0;
  for (uint32_t r = 0; r < pRemote->count && r < MAX_SDES_PROFILES; r++) {
    for (uint32_t l = 0; l < before.count && l < MAX_SDES_PROFILES; l++) {
      if (before.profiles[l].suite != pRemote->profiles[r].suite)
        continue;
      if (placed < MAX_SDES_PROFILES)
        pLocal->profiles[placed++] = before.profiles[l];
    }
  }
  // Clears what the shorter list leaves behind, so no key of a dropped profile stays in the set.
  for (uint32_t i = placed; i < MAX_SDES_PROFILES; i++)
    memset(&pLocal->profiles[i], 0, sizeof pLocal->profiles[i]);
  pLocal->count = placed;
}

size_t SML_cryptoKeyText(uint32_t idx, const SdesProfile *p, bool bLocal, char *pBuf, size_t size)
{
  const char *name = Sdes_suiteName(p->suite);
  if (!name)
    return 0;
  const uint32_t count = bLocal ? p->localKeyCount : p->remoteKeyCount;
  if (idx >= count || idx >= MAX_SDES_KEYS)
    return 0;
  const uint32_t kl = Sdes_suiteKeyLen(p->suite), sl = Sdes_suiteSaltLen(p->suite);
  // 26 covers 7 fixed characters, two numbers of up to 8 hex digits and the terminator. Suite 2
  // needs 23 + 60 + 26 = 109. This bound is also the return value, not the text length.
  const size_t needed = strlen(name) + 2 * (kl + sl) + 26;
  if (!pBuf)
    return needed;
  if (size < needed)
    return 0;
  const SdesKey &k = bLocal ? p->localKeys[idx] : p->remoteKeys[idx];
  int pos = snprintf(pBuf, size, "%s|MKI:%X:%X|", name, k.mkiLength, k.mkiValue);
  if (pos < 0 || static_cast<size_t>(pos) + 2 * (kl + sl) + 1 > size)
    return 0;
  for (uint32_t i = 0; i < kl; i++, pos += 2)
    snprintf(pBuf + pos, size - static_cast<size_t>(pos), "%02X", k.key[i]);
  for (uint32_t i = 0; i < sl; i++, pos += 2)
    snprintf(pBuf + pos, size - static_cast<size_t>(pos), "%02X", k.salt[i]);
  return needed;
}

// Reads the text written by SML_cryptoKeyText. Suite and key count must be set beforehand. The
// slot is written only after every check has passed, so a bad text leaves the old key as it was.
bool SML_cryptoKeyFromText(uint32_t idx, const char *pText, SdesProfile *p, bool bLocal)
{
  if (!pText)
    return false;
  const char *name = Sdes_suiteName(p->suite);
  if (!name)
    return false;
  const uint32_t count = bLocal ? p->localKeyCount : p->remoteKeyCount;
  if (idx >= count || idx >= MAX_SDES_KEYS)
    return false;
  const char *bar1 = strchr(pText, '|');
  const char *bar2 = bar1 ? strchr(bar1 + 1, '|') : nullptr;
  if (!bar1 || !bar2 || strchr(bar2 + 1, '|'))
    return false;
  if (static_cast<size_t>(bar1 - pText) != strlen(name) || strncmp(pText, name, strlen(name)) != 0)
    return false;
  const uint32_t kl = Sdes_suiteKeyLen(p->suite), sl = Sdes_suiteSaltLen(p->suite);
  const char *hex = bar2 + 1;
  // 60 digits for the suites with 16-byte keys, 92 for the 32-byte one.
  if (strlen(hex) != 2 * (kl + sl) || kl > MAX_CRYPTO_KEYSIZE || sl > MAX_CRYPTO_KEYSIZE)
    return false;
  // Every character must be a hexadecimal digit: a bad one makes the key invalid.
  uint8_t bytes[2 * MAX_CRYPTO_KEYSIZE];
  for (uint32_t i = 0; i < kl + sl; i++) {
    int hi = g_ascii_xdigit_value(hex[2 * i]), lo = g_ascii_xdigit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  char mki[64];
  size_t mkiLen = static_cast<size_t>(bar2 - bar1 - 1);
  if (mkiLen >= sizeof mki)
    return false;
  memcpy(mki, bar1 + 1, mkiLen);
  mki[mkiLen] = '\0';
  unsigned mkiLength, mkiValue;
  if (sscanf(mki, "MKI:%X:%x", &mkiLength, &mkiValue) != 2)
    return false;
  // The text carries neither lifetime nor word, so both keep their values in the slot.
  SdesKey &k = bLocal ? p->localKeys[idx] : p->remoteKeys[idx];
  k.mkiLength = mkiLength;
  k.mkiValue = mkiValue;
  memcpy(k.key, bytes, kl);
  memcpy(k.salt, bytes + kl, sl);
  k.keyLen = kl;
  k.saltLen = sl;
  return true;
}
