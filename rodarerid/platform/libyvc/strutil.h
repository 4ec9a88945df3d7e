// Bounded string helpers and number scanners; every copy ends with a NUL inside its size.
#ifndef YVC_STRUTIL_H
#define YVC_STRUTIL_H

#include <cstddef>
#include <cstdint>

// Copies at most size - 1 characters; nonzero when the source was cut.
int StrUtil_copy(char *pDst, size_t size, const char *pSrc);
// Copies at most min(srcLen, size - 1) characters, stopping at a NUL; nonzero when cut.
int StrUtil_copyN(char *pDst, size_t size, const char *pSrc, size_t srcLen);
// Appends at most size - strlen(dst) - 1 characters; returns the number appended.
size_t StrUtil_append(char *pDst, size_t size, const char *pSrc);
char *StrUtil_appendStr(char *pDst, const char *pSrc, size_t size);
char *StrUtil_append2(char *pDst, const char *pSrc1, const char *pSrc2, size_t size);

// Index of the entry equal to the text in a NULL-ended list, or -1.
int StrUtil_find(const char *const *ppList, const char *pStr, bool bCaseSensitive);
int StrUtil_findN(const char *const *ppList, const char *pStr, size_t len, bool bCaseSensitive);

// Value of the leading decimal digits (0 when none); saturates instead of wrapping.
int StrUtil_decToInt(const char *pStr, size_t len);
uint64_t StrUtil_decToUInt64(const char *pStr, size_t len);
// Up to 8 hexadecimal digits, stopping at a NUL; -1 for a bad digit, a count above 8, or
// 8 digits whose value does not fit a positive int.
int StrUtil_hexToInt(const char *pStr, int count);
// Number of decimal digits; 0 for 0.
int StrUtil_numDigits(uint64_t value);

#endif
