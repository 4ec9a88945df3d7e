/*
 * Reads and writes dates such as "Sun, 06 Nov 1994 08:49:37 GMT". Decoding walks the lexer through
 * the text strictly from left to right, with small helpers that take one number or one separator
 * and leave an error text in the lexer when it does not fit. Names become indexes into two tables,
 * and encoding uses the same indexes to get the names back.
 */
#include "sipdate.h"

#include <cstdio>

#include "siptext.h"
#include "siptok.h"

namespace
{

// The position is the stored value, so the order must match the numbering in SipDate.
const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The length is checked before the comparison, so "Sunday" does not pass as "Sun". Case is
// ignored: "NOV" gives 10. Returns -1 for an unknown name.
int lookup(const char *const *names, int count, const char *text, int len)
{
  for (int i = 0; i < count; i++)
    if (len == 3 && g_ascii_strncasecmp(names[i], text, 3) == 0)
      return i;
  return -1;
}

bool number(Lexer *l, const char *what, uint32_t lo, uint32_t hi, uint32_t *out)
{
  char *t;
  int n;
  if (Lexer_get(l, SIPTOK_DIGITS, &t, &n, false) != SIPTOK_DIGITS) {
    Lexer_storeError(l, "Invalid characters in %s", what);
    return false;
  }
  uint32_t v;
  // One error covers both a number too big for 32 bits and one outside lo..hi; *out is then left
  // as it was.
  if (!SipText_toU32(t, n, 0xffffffffu, &v) || v < lo || v > hi) {
    Lexer_storeError(l, "%s out of range", what);
    return false;
  }
  *out = v;
  return true;
}

bool sep(Lexer *l, char c, const char *what)
{
  if (Lexer_get(l, c, nullptr, nullptr, false) != c) {
    Lexer_storeError(l, "Missing %s", what);
    return false;
  }
  return true;
}

} // namespace

bool SipDate_decode(SipDate *pDate, Lexer *pLexer)
{
  char *t;
  int n;
  if (Lexer_get(pLexer, SIPTOK_ALPHA, &t, &n, false) != SIPTOK_ALPHA) {
    Lexer_storeError(pLexer, "Invalid characters in weekday");
    return false;
  }
  int wd = lookup(kWeekdays, 7, t, n);
  if (wd < 0) {
    Lexer_storeError(pLexer, "Invalid weekday");
    return false;
  }
  if (!sep(pLexer, ',', "comma"))
    return false;
  // The result is ignored on purpose: the space after the comma is optional.
  Lexer_get(pLexer, ' ', nullptr, nullptr, false);
  uint32_t day, year, hour, minute, second;
  if (!number(pLexer, "monthday", 1, 31, &day) || !sep(pLexer, ' ', "space"))
    return false;
  if (Lexer_get(pLexer, SIPTOK_ALPHA, &t, &n, false) != SIPTOK_ALPHA) {
    Lexer_storeError(pLexer, "Invalid characters in month");
    return false;
  }
  int month = lookup(kMonths, 12, t, n);
  if (month < 0) {
    Lexer_storeError(pLexer, "Invalid month");
    return false;
  }
  if (!sep(pLexer, ' ', "space") || !number(pLexer, "year", 0, 9999, &year) ||
      !sep(pLexer, ' ', "space") || !number(pLexer, "hour", 0, 23, &hour) ||
      !sep(pLexer, ':', "colon") || !number(pLexer, "minute", 0, 59, &minute) ||
      !sep(pLexer, ':', "colon") || !number(pLexer, "second", 0, 59, &second) ||
      !sep(pLexer, ' ', "space"))
    return false;
  if (Lexer_get(pLexer, SIPTOK_ALPHA, &t, &n, false) != SIPTOK_ALPHA) {
    Lexer_storeError(pLexer, "Invalid characters in GMT");
    return false;
  }
  // Unlike the day and month names, the zone must be in capitals.
  if (n != 3 || t[0] != 'G' || t[1] != 'M' || t[2] != 'T') {
    Lexer_storeError(pLexer, "Invalid GMT string");
    return false;
  }
  // The record is written once the whole text has passed, so a failed decode leaves it untouched.
  pDate->weekday = static_cast<uint32_t>(wd);
  pDate->month = static_cast<uint32_t>(month);
  pDate->year = year;
  pDate->day = static_cast<uint8_t>(day);
  pDate->hour = static_cast<uint8_t>(hour);
  pDate->minute = static_cast<uint8_t>(minute);
  pDate->second = static_cast<uint8_t>(second);
  return true;
}

bool SipDate_encode(const SipDate *pDate, Stream *pStream)
{
  // Both fields index the name tables below, and being unsigned they need no lower check.
  if (pDate->weekday > 6 || pDate->month > 11)
    return false;
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04u %02d:%02d:%02d GMT", kWeekdays[pDate->weekday],
           pDate->day, kMonths[pDate->month], pDate->year, pDate->hour, pDate->minute,
           pDate->second);
  return Stream_putString(pStream, buf) != 0;
}
