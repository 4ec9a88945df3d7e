#ifndef YVC_TIMEVAL_H
#define YVC_TIMEVAL_H

#include <cstdint>

// Normalised while iUsec < 1000000.
typedef struct TimeVal {
  uint32_t uSec;
  int32_t iUsec;
} TimeVal;

// Microseconds of 1000000 or more carry whole seconds.
void TimeVal_set(TimeVal *pTv, uint32_t sec, uint32_t usec);
void TimeVal_copy(TimeVal *pDst, const TimeVal *pSrc);
// -1, 0 or 1.
int TimeVal_cmp(const TimeVal *pA, const TimeVal *pB);
// a - b; zero when b is later than a or either is not normalised.
void TimeVal_sub(const TimeVal *pA, const TimeVal *pB, TimeVal *pOut);

#endif
