// RFC 1123 dates as carried by the Date header and the Contact "expires" parameter.
#ifndef SIPMSG_SIPDATE_H
#define SIPMSG_SIPDATE_H

#include <cstdint>

#include "lexer.h"
#include "stream.h"

typedef struct SipDate {
  uint32_t weekday; // 0 Sunday .. 6 Saturday
  uint32_t month;   // 0 January .. 11 December
  uint32_t year;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
} SipDate;

bool SipDate_decode(SipDate *pDate, Lexer *pLexer);
bool SipDate_encode(const SipDate *pDate, Stream *pStream);

#endif
