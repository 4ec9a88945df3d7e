// Rate control: a macroblock-level controller over a sliding window one picture long, the
// picture-level QP step and whole-picture skipping.
#include "olv_internal.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

// round(8 * 2^(QP / 6)): eight times the quantiser step size.
const int32_t OLV_QS[52] = {8,    9,    10,   11,   13,   14,   16,   18,  20,  23,   25,
                            29,   32,   36,   40,   45,   51,   57,   64,  72,  81,   91,
                            102,  114,  128,  144,  161,  181,  203,  228, 256, 287,  323,
                            362,  406,  456,  512,  575,  645,  724,  813, 912, 1024, 1149,
                            1290, 1448, 1625, 1825, 2048, 2299, 2580, 2896};

namespace
{

void warn_no_rate()
{
  olv_log("OLV_Enc4B_InitRateControl: WARNING: unable to set target bitrate, ucFrameRate == 0\n");
}

} // namespace

void OLV_Enc4B_InitRateControl(OLV_RateCtrl *rc)
{
  // The bit rate counts in thousands of bits: 384 at 30 pictures per second gives 12800 bits per
  // picture, and 396 macroblocks then get 32 each. A zero picture rate keeps the earlier targets.
  if (rc->frameRate > 0)
    rc->targetBits = static_cast<uint32_t>(rc->bitrate) * 1000u / rc->frameRate;
  else
    warn_no_rate();
  rc->lastPictureBits = 0;
  rc->intraCount = 0;
  rc->mbTargetBits = rc->mbTotal ? rc->targetBits / rc->mbTotal : 0;
  if (rc->mbRateControlEnable) {
    rc->windowBits = 0;
    rc->windowWeighted = 0;
    if (rc->frameRate > 0)
      rc->frameBudget =
          static_cast<int32_t>(static_cast<uint32_t>(rc->bitrate) * 1000u / rc->frameRate);
    // Seeds the state as if a picture had just spent exactly its budget at QP qi.
    // OLV_RcPictureStart turns these totals into the first window, so they must be set before it
    // runs.
    rc->pictureBits = static_cast<uint32_t>(rc->frameBudget);
    rc->pictureWeighted =
        static_cast<uint32_t>(rc->frameBudget) * OLV_QS[rc->qi > 51 ? 51 : rc->qi];
    rc->deviation = 0;
    // 1.0 with 16 fractional bits.
    rc->budgetRatio = 65536;
    if (rc->bitsHistory && rc->qpHistory)
      for (uint32_t i = 0; i < rc->mbTotal; i++) {
        // Each macroblock starts with an equal share, so the first picture has old values to take
        // out of the window.
        rc->bitsHistory[i] = rc->mbTargetBits;
        rc->qpHistory[i] = rc->qi;
      }
  }
}

void OLV_RateChange(OLV_RateCtrl *rc, const H264BPENC_OLV_Params *p)
{
  if (p->frameRate == 0) {
    // No picture rate to divide by: the targets stay as they were.
    warn_no_rate();
    if (!rc->mbRateControlEnable) {
      rc->bitrate = p->bitrate;
    } else {
      rc->bitrate = p->bitrate;
      rc->intraPeriod = p->intraPeriod;
    }
    return;
  }
  rc->targetBits = static_cast<uint32_t>(p->bitrate) * 1000u / p->frameRate;
  // Without qpDeltaEnable the macroblock target keeps its value here; the macroblock controller
  // recomputes it in the initialisation below.
  if (rc->qpDeltaEnable && rc->mbTotal)
    rc->mbTargetBits = rc->targetBits / rc->mbTotal;
  if (rc->mbRateControlEnable) {
    // The new values must be stored first, because OLV_Enc4B_InitRateControl reads them from rc.
    // It also restarts the window, the histories and the deviation.
    rc->bitrate = p->bitrate;
    rc->intraPeriod = p->intraPeriod;
    rc->frameRate = p->frameRate;
    rc->skipCount = 0;
    OLV_Enc4B_InitRateControl(rc);
  } else {
    rc->frameRate = p->frameRate;
    rc->bitrate = p->bitrate;
  }
}

void OLV_RcPictureStart(OLV_RateCtrl *rc)
{
  // A previous picture of 0 bits counts as 1.
  const uint32_t b = rc->pictureBits ? rc->pictureBits : 1;
  // Budget over the previous picture's bits, with 16 fractional bits: 12800 against 25600 gives
  // 32767, about one half. The result is 64 bits wide because a tiny previous picture can push it
  // past 32 bits.
  const float ratio = static_cast<float>(rc->frameBudget) * 65535.0f / static_cast<float>(b);
  rc->budgetRatio = ratio > 0.0f ? static_cast<uint64_t>(ratio) : 0;
  // The finished picture becomes the window before its totals are cleared for the new one.
  rc->windowBits = static_cast<int32_t>(rc->pictureBits);
  rc->windowWeighted = rc->pictureWeighted;
  rc->pictureBits = 0;
  rc->pictureWeighted = 0;
}

void OLV_RcMacroblock(OLV_RateCtrl *rc, OLV_MbCtx *ctx)
{
  const uint32_t n = ctx->mbIndex;
  const uint32_t bits = ctx->mbBits;
  const uint8_t q = ctx->qp;
  // The history still holds what this macroblock cost in the previous picture. Taking that out
  // while adding the new cost keeps the window one picture long, so both old values must be read
  // before they are overwritten.
  const uint32_t old = rc->bitsHistory[n];
  const uint32_t oldScale = static_cast<uint32_t>(OLV_QS[rc->qpHistory[n]]);
  rc->bitsHistory[n] = bits;
  rc->qpHistory[n] = q;
  rc->windowBits += static_cast<int32_t>(bits) - static_cast<int32_t>(old);
  rc->pictureBits += bits;
  rc->pictureWeighted += bits * static_cast<uint32_t>(OLV_QS[q]);
  rc->windowWeighted += bits * static_cast<uint32_t>(OLV_QS[q]) - old * oldScale;
  // Bits overspent so far shrink the budget. The floor of 1 keeps the division below valid.
  int32_t budget = rc->frameBudget - rc->deviation;
  if (budget < 1)
    budget = 1;
  // Treats bits times step as constant, so the weighted sum over the budget is the step that would
  // meet it, less a sixteenth. A window of 12800 bits at step 64 with a budget of 12800 gives 64 -
  // 4 = 60; the first step not below that is 64, QP 18.
  uint32_t g = rc->windowWeighted / static_cast<uint32_t>(budget);
  g -= g / 16;
  // The first QP from qmin whose step reaches g; the steps rise with the QP.
  int qp = rc->qmax;
  const int end = (rc->qmax < 51 ? rc->qmax : 51) + 1;
  if (rc->qmin < end) {
    const int32_t *k =
        std::lower_bound(OLV_QS + rc->qmin, OLV_QS + end, g,
                         [](int32_t step, uint32_t v) { return static_cast<uint32_t>(step) < v; });
    if (k != OLV_QS + end)
      qp = static_cast<int>(k - OLV_QS);
  }
  // This is the QP for what is coded next; the one just used was saved in q above.
  ctx->qp = static_cast<uint8_t>(qp > 51 ? 51 : qp);
  if (rc->windowBits == 0) {
    char text[96];
    g_snprintf(text, sizeof text, "bitsSlidingFrame = %u, currentBits = %u, lastBits = %u\n",
               static_cast<unsigned>(rc->windowBits), bits, old);
    olv_log(text);
  }
  // The old cost scaled by budgetRatio is this macroblock's share of the budget, so the deviation
  // grows only by what exceeds that share.
  const uint64_t scaled = (static_cast<uint64_t>(old) * rc->budgetRatio) >> 16;
  int32_t dev = rc->deviation + static_cast<int32_t>(bits) -
                static_cast<int32_t>(static_cast<uint32_t>(scaled));
  // A budget of 12800 holds the deviation between -1600 and 6400, so overspending is carried
  // further than saving.
  const int32_t hi = rc->frameBudget / 2, lo = -(rc->frameBudget >> 3);
  if (dev > hi)
    dev = hi;
  if (dev < lo)
    dev = lo;
  rc->deviation = dev;
}

void OLV_RcSliceEnd(OLV_RateCtrl *rc, const OLV_MbCtx *ctx, uint32_t pictureBytes)
{
  // Replaces the sum of macroblock bits by the real size, so pictureBytes has to be a running
  // total for the picture. The difference is weighted at the current QP; if it is negative, the
  // unsigned arithmetic wraps to the right sum.
  const uint32_t exact = pictureBytes * 8;
  rc->pictureWeighted += (exact - rc->pictureBits) * static_cast<uint32_t>(OLV_QS[ctx->qp]);
  rc->pictureBits = exact;
}

void OLV_RcPictureEnd(OLV_RateCtrl *rc, uint32_t pictureBits, uint32_t staticMbs)
{
  int a = rc->skipCount;
  if (rc->maxMbps && rc->maxStaticMbps) {
    const float s = static_cast<float>(staticMbs);
    // Pictures to skip so that the macroblock rate stays in the limits, static ones having their
    // own. At 30 pictures per second, 396 macroblocks, none static, and a limit of 7000 give 11880
    // / 7000 - 1 = 0.70, rounded up to 1.
    const float v =
        std::ceil(static_cast<float>(rc->frameRate) *
                      (s / static_cast<float>(rc->maxStaticMbps) +
                       (static_cast<float>(rc->mbTotal) - s) / static_cast<float>(rc->maxMbps)) -
                  1.0f);
    a = v > 0.0f ? static_cast<int>(v) : 0;
  }
  int e = 0;
  if (rc->targetBits) {
    // Ten percent over target is tolerated. 30000 bits against a target of 12800 give 30000 /
    // 14080 - 1 = 1.13, rounded up to 2 skipped pictures.
    const float v = std::ceil(
        static_cast<float>(pictureBits) / (static_cast<float>(rc->targetBits) * 1.1f) - 1.0f);
    e = static_cast<int>(v);
  }
  // The stricter of the two demands wins, limited to what the 8-bit skipCount can hold.
  int k = a > e ? a : e;
  if (k > 255)
    k = 255;
  if (k < 0)
    k = 0;
  rc->skipCount = static_cast<uint8_t>(k);
}
