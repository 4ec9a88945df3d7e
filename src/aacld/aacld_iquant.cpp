#include "aacld_iquant.h"

#include "aacld_math.h"

#include <math.h>

namespace aacld
{

namespace
{

float band_gain(int e)
{
  /* The frame driver keeps e in range; a value outside still must not index past the table. */
  if (e < -156)
    e = -156;
  if (e > 100)
    e = 100;
  return aacldGainTable[100 - e];
}

/* |q|^(4/3) with q's sign, before the band's gain. */
inline float pow43(int16_t q)
{
  /* The table holds i * cbrt(i) as computed here, so both ways give the same value. */
  const int m = q < 0 ? -q : q;
  if (m < kPow43TableSize)
    return q < 0 ? -aacldPow43Table[m] : aacldPow43Table[m];
  const float v = (float)q;
  return fabsf(v) * cbrtf(v);
}

} // namespace

void aacld_inverseQuantise(const int16_t *q, float *out, const uint8_t *groupToBand,
                           const int16_t *exps, int n)
{
  /* One pass: the sign goes onto the table value before the gain, as negation is exact. */
  const int whole = n / 4;
  for (int g = 0; g < whole; ++g) {
    const float gain = band_gain(exps[groupToBand[g]]);
    for (int i = 4 * g; i < 4 * g + 4; ++i)
      out[i] = pow43(q[i]) * gain;
  }
  if (n % 4) {
    const float gain = band_gain(exps[groupToBand[whole]]);
    for (int i = 4 * whole; i < 4 * whole + 4; ++i)
      out[i] = i < n ? pow43(q[i]) * gain : out[i] * gain;
  }
}

void aacld_inverseQuantiseBand(const int16_t *q, float *out, int e, int n)
{
  const float gain = band_gain(e);
  for (int i = 0; i < n; ++i)
    out[i] = pow43(q[i]) * gain;
}

} // namespace aacld
