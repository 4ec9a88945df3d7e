/* Noiseless coding on the encoder side: bit estimates and exact counts of quantised bands
 * under the spectral code books, the choice of sections of least cost, the counts of section
 * and scale factor data, and the coding of spectral data and scale factors. The code words are
 * the shared code books the decoder reads with. */
#pragma once

#include <stdint.h>

namespace aacld
{

constexpr int kMaxBands = 51;
constexpr int kSpectralBytes = 768;
constexpr int kImpossibleBits = 1000000;

struct AacldSectionPlan {
  int32_t sectionBooks[kMaxBands] = {};
  int32_t bandBooks[kMaxBands] = {};
  uint8_t sectionLengths[kMaxBands + 1] = {};
  int32_t bandBits[kMaxBands][12] = {};
  int32_t bandCount = 0;
  int32_t sections = 0; // bands to section on input, number of sections on output
};

/* What the stream writer copies for one channel. */
struct AacldCodedChannel {
  int32_t globalGain = 0;
  int32_t maxSfb = 0;
  int32_t numSec = 0;
  uint8_t sectCb[kMaxBands] = {};
  uint8_t sectLen[kMaxBands] = {};
  uint16_t sfLength[kMaxBands] = {};
  uint32_t sfCode[kMaxBands] = {};
  alignas(16) uint8_t spectral[kSpectralBytes] = {};
  uint32_t spectralBits = 0;
};

/* The reversible scale factor data of one channel (aacScalefactorDataResilienceFlag 1). */
struct AacldRvlcCodes {
  uint8_t revGlobalGain = 0;
  uint16_t sfLength = 0; // length_of_rvlc_sf: the code words, the first noise band as 9
  uint16_t dpcmNoiseNrg = 0;
  uint8_t escapesPresent = 0;
  uint8_t escapesLength = 0;
  uint16_t dpcmNoiseLast = 0;
  uint16_t noiseUsed = 0;
  uint16_t length[kMaxBands] = {};
  uint16_t code[kMaxBands] = {};
  uint16_t escLength[kMaxBands] = {};
  uint32_t escCode[kMaxBands] = {};
};

/* Smallest spectral book holding the largest magnitude @v. */
int aacldSmallestCodebook(int v);
/* Bits of @width lines under @book with sign and escape bits; kImpossibleBits when the book
 * cannot hold them. */
int huff_bandBits(int book, const int16_t *q, int width);
/* Length of the scale factor code of the difference @d, clamped to -60..60. */
int huff_sfLength(int d);

/* Cheapest admissible book per band, for the rate control: per-band bits into @bits. */
int huff_estimateBandBits(const int16_t *q, const int *maxMag, int first, int end,
                          const uint16_t *offsets, int *bits);
void huff_countAllCodebooks(AacldSectionPlan &p, const int16_t *q, const uint16_t *offsets);
/* Spectral bits of the chosen sections. */
int huff_buildSections(AacldSectionPlan &p);
/* @resilient: aacSectionDataResilienceFlag (5-bit books, book 11 one band per section). */
int huff_countSectionBits(const AacldSectionPlan &p, int resilient = 0);
/* Bands of books 1 to 11 code their difference to the previous one (the first to @globalGain);
 * the first noise band (book 13) is a 9-bit value, later ones their difference. Differences must
 * lie within -60 .. 60 and the first noise value within 0 .. 511. */
int huff_countScalefactorBits(const AacldSectionPlan &p, const int16_t *sf, int globalGain);
void huff_makeScalefactorCodes(const AacldSectionPlan &p, AacldCodedChannel &ch, const int16_t *sf,
                               int globalGain);
/* The same data in the reversible form: side information, code words and escapes. */
int huff_countRvlcScalefactorBits(const AacldSectionPlan &p, const int16_t *sf, int globalGain);
void huff_makeRvlcScalefactorCodes(const AacldSectionPlan &p, AacldRvlcCodes &rv,
                                   const int16_t *sf, int globalGain);
/* The bits of reversible scale factor data already made into @rv for @bands bands. */
int huff_sumRvlcScalefactorBits(const AacldRvlcCodes &rv, int bands);
/* Codes the sections' lines into @ch; returns the bits, or -1 when they would not fit the
 * channel's spectral buffer. */
int huffEncodeSpectral(const AacldSectionPlan &p, AacldCodedChannel &ch, const int16_t *q,
                       const uint16_t *offsets);

} // namespace aacld
