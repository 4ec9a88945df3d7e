/*
 * Copies, appends and searches strings within given sizes, reads numbers from text and counts bits
 * in word arrays. The string writers measure the source first, then copy what fits and add the
 * NUL. The decimal readers share one saturating scanner, and the bit tests share one masked count.
 */
#include "strutil.h"

#include <climits>
#include <cstring>
#include <glib.h>

#include "bitvec.h"
#include "yvreport.h"

int StrUtil_copy(char *pDst, size_t size, const char *pSrc)
{
  if (!pSrc)
    pSrc = "";
  size_t len = strlen(pSrc);
  // With no room even for a NUL nothing is written, and any text at all counts as cut.
  if (size == 0)
    return len != 0;
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(pDst, pSrc, n);
  pDst[n] = '\0';
  return n < len;
}

int StrUtil_copyN(char *pDst, size_t size, const char *pSrc, size_t srcLen)
{
  if (!pSrc) {
    pSrc = "";
    srcLen = 0;
  }
  // The source needs no NUL within srcLen. Only a short destination counts as a cut: size 3 with
  // four characters of "abcdef" stores "ab" and returns 1.
  size_t len = strnlen(pSrc, srcLen);
  if (size == 0)
    return len != 0;
  size_t n = len < size - 1 ? len : size - 1;
  memcpy(pDst, pSrc, n);
  pDst[n] = '\0';
  return n < len;
}

size_t StrUtil_append(char *pDst, size_t size, const char *pSrc)
{
  if (!pSrc || size == 0)
    return 0;
  size_t used = strnlen(pDst, size);
  if (used >= size)
    return 0; // not terminated within its size: nothing safe to do
  size_t room = size - used - 1;
  size_t n = strnlen(pSrc, room);
  memcpy(pDst + used, pSrc, n);
  pDst[used + n] = '\0';
  return n;
}

char *StrUtil_appendStr(char *pDst, const char *pSrc, size_t size)
{
  StrUtil_append(pDst, size, pSrc);
  return pDst;
}

char *StrUtil_append2(char *pDst, const char *pSrc1, const char *pSrc2, size_t size)
{
  StrUtil_append(pDst, size, pSrc1);
  StrUtil_append(pDst, size, pSrc2);
  return pDst;
}

int StrUtil_findN(const char *const *ppList, const char *pStr, size_t len, bool bCaseSensitive)
{
  if (!ppList || !pStr || len == 0)
    return -1;
  for (int i = 0; ppList[i]; i++) {
    const char *e = ppList[i];
    // Equal length is required first, so "TC" does not match "TCP", and pStr need not end at len.
    if (strlen(e) != len)
      continue;
    if (bCaseSensitive ? strncmp(e, pStr, len) == 0 : g_ascii_strncasecmp(e, pStr, len) == 0)
      return i;
  }
  return -1;
}

int StrUtil_find(const char *const *ppList, const char *pStr, bool bCaseSensitive)
{
  if (!pStr)
    yv_fatal(__FILE__, __LINE__, "str != NULL");
  return StrUtil_findN(ppList, pStr, strlen(pStr), bCaseSensitive);
}

int StrUtil_decToInt(const char *pStr, size_t len)
{
  uint64_t v = StrUtil_decToUInt64(pStr, len);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

uint64_t StrUtil_decToUInt64(const char *pStr, size_t len)
{
  uint64_t v = 0;
  if (!pStr)
    return 0;
  for (size_t i = 0; i < len && pStr[i] >= '0' && pStr[i] <= '9'; i++) {
    unsigned d = static_cast<unsigned>(pStr[i] - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a digit 5
    // still fits, while a 6 returns UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10)
      return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

int StrUtil_hexToInt(const char *pStr, int count)
{
  if (!pStr || count > 8)
    return -1;
  uint32_t v = 0;
  for (int i = 0; i < count && pStr[i]; i++) {
    int d = g_ascii_xdigit_value(pStr[i]);
    if (d < 0)
      return -1;
    // A first digit above 7 of eight would set the sign bit: "7fffffff" passes and "80000000"
    // gives -1.
    if (i == 0 && count == 8 && d > 7)
      return -1;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return static_cast<int>(v);
}

int StrUtil_numDigits(uint64_t value)
{
  int n = 0;
  while (value) {
    n++;
    value /= 10;
  }
  return n;
}

void BitVec_clear(uint32_t *pVec, int nbits)
{
  if (nbits > 0)
    memset(pVec, 0, sizeof(uint32_t) * BITVEC_WORDS(nbits));
}

static uint32_t lastWordMask(int nbits)
{
  int rest = nbits % 32;
  // 40 bits leave 8 in the last word, a mask of 0xff. A remainder of 0 means the last word is
  // full, where the shift formula would give an empty mask.
  return rest ? (1u << rest) - 1u : 0xffffffffu;
}

bool BitVec_isEmpty(const uint32_t *pVec, int nbits)
{
  return BitVec_countSet(pVec, nbits) == 0;
}

int BitVec_countSet(const uint32_t *pVec, int nbits)
{
  if (nbits <= 0)
    return 0;
  int words = BITVEC_WORDS(nbits);
  int n = 0;
  for (int i = 0; i < words; i++) {
    uint32_t w = pVec[i];
    if (i == words - 1)
      w &= lastWordMask(nbits);
    n += __builtin_popcount(w);
  }
  return n;
}
