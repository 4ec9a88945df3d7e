/*
 * Arithmetic on times held as seconds and microseconds, normally with microseconds from 0 to
 * 999999. Setting a time establishes that form, comparing relies on it, and subtracting gives zero
 * for input without it.
 */
#include "timeval.h"

#include "yvos_log.h"

void TimeVal_set(TimeVal *pTv, uint32_t sec, uint32_t usec)
{
  pTv->uSec = sec + usec / 1000000u;
  pTv->iUsec = static_cast<int32_t>(usec % 1000000u);
}

void TimeVal_copy(TimeVal *pDst, const TimeVal *pSrc)
{
  *pDst = *pSrc;
}

int TimeVal_cmp(const TimeVal *pA, const TimeVal *pB)
{
  if (pA->uSec != pB->uSec)
    return pA->uSec < pB->uSec ? -1 : 1;
  if (pA->iUsec != pB->iUsec)
    return pA->iUsec < pB->iUsec ? -1 : 1;
  return 0;
}

void TimeVal_sub(const TimeVal *pA, const TimeVal *pB, TimeVal *pOut)
{
  auto normal = [](const TimeVal *t) { return t->iUsec >= 0 && t->iUsec < 1000000; };
  if (!normal(pA) || !normal(pB)) {
    g_log(YV_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "TimeVal_sub: Error: USEC not normalized");
    pOut->uSec = 0;
    pOut->iUsec = 0;
    return;
  }
  if (TimeVal_cmp(pA, pB) < 0) {
    pOut->uSec = 0;
    pOut->iUsec = 0;
    return;
  }
  uint32_t sec = pA->uSec - pB->uSec;
  int32_t usec = pA->iUsec - pB->iUsec;
  // Borrow one second: 5.2 s less 3.7 s gives 2 and -500000, which becomes 1 and 500000. The
  // seconds cannot be 0 here, since an earlier pA was handled above.
  if (usec < 0) {
    usec += 1000000;
    sec--;
  }
  pOut->uSec = sec;
  pOut->iUsec = usec;
}
