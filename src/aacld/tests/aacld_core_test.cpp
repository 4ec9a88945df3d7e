/*
 * Checks the numeric core of the codec against references the tests work out themselves. Band
 * tables and index look-ups are compared with listed figures, while FFTs and the forward and
 * inverse transforms are compared with double-precision sums of their definitions. Vector code
 * paths (levels 1 and 2) must equal the plain path to the last bit, so those tests compare memory
 * instead of using a tolerance. The filterbank tests feed frames in sequence through channel
 * objects, because each output depends on the overlap and window shape left by the frame before.
 * The look-up tables are built once, before the first test that uses the fixture.
 */
#include "aacld_filterbank.h"
#include "aacld_iquant.h"
#include "aacld_math.h"
#include "aacld_tables.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <complex>
#include <memory>
#include <random>
#include <vector>

using namespace aacld;

namespace
{

// GoogleTest constructs a new fixture object for each test, so memo starts out fresh every time,
// while the tables built in SetUpTestSuite are shared by the whole suite.
class AacldCore : public ::testing::Test
{
protected:
  // Runs once, before the first test of the suite. The transforms, the dequantiser and the gain
  // table checks below rely on these tables being filled.
  static void SetUpTestSuite()
  {
    fft_initTables();
    aacld_init_power_tables();
    filterbank_initTables();
  }
  // Carries window selections from call to call within one test; a test that needs independent
  // runs makes its own memos instead.
  FilterbankMemo memo;
};

// Reference forward DFT, unscaled and with a negative exponent, summed directly in double. x holds
// n complex values as interleaved real and imaginary floats, so it needs at least 2n entries. The
// cost grows with n squared.
std::vector<std::complex<double>> direct_dft(const std::vector<float> &x, int n)
{
  std::vector<std::complex<double>> X(n);
  for (int k = 0; k < n; ++k) {
    std::complex<double> s = 0;
    for (int t = 0; t < n; ++t) {
      // Reducing k * t modulo n leaves the root of unity unchanged and keeps the angle within one
      // turn, where it is most accurate. For n = 1024 and k = t = 1000, 1000000 becomes 576.
      const double a = -2.0 * M_PI * (double)((int64_t)k * t % n) / n;
      s += std::complex<double>(x[2 * t], x[2 * t + 1]) * std::polar(1.0, a);
    }
    X[k] = s;
  }
  return X;
}

/* Largest error over the largest magnitude. */
double relative_error(const std::vector<std::complex<double>> &ref, const float *got, int n)
{
  // Dividing by the peak of the spectrum, not bin by bin, keeps bins that are nearly zero from
  // dominating the result. ref needs at least one non-zero bin, as its peak is the divisor.
  double err = 0, mag = 0;
  for (int k = 0; k < n; ++k) {
    err = fmax(err, std::abs(ref[k] - std::complex<double>(got[2 * k], got[2 * k + 1])));
    mag = fmax(mag, std::abs(ref[k]));
  }
  return err / mag;
}

// The same n and seed repeat the same values within a build, so a failure can be reproduced. The
// values may differ between standard libraries, since the distribution's algorithm is not fixed by
// the language; no test may depend on particular samples.
std::vector<float> noise(int n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float &f : v)
    f = d(rng);
  return v;
}

// Walks six window indices by twelve rate indices. A count of 0 marks a pair that has no band
// table.
TEST_F(AacldCore, BandCountsFollowTheStandardTables)
{
  struct Row {
    int window;
    int counts[12]; // by samplingFrequencyIndex 0..11
  };
  const Row rows[] = {
      {0, {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40}},
      {1, {40, 40, 46, 49, 49, 49, 46, 46, 42, 42, 42, 40}},
      {2, {0, 0, 0, 36, 36, 37, 31, 31, 0, 0, 0, 0}},
      {3, {0, 0, 0, 35, 35, 37, 30, 30, 0, 0, 0, 0}},
      {4, {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15}},
      {5, {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15}},
  };
  AacldBandCache cache;
  const int halves[6] = {1024, 960, 512, 480, 128, 120};
  for (const Row &row : rows) {
    for (int sf = 0; sf < 12; ++sf) {
      SCOPED_TRACE(testing::Message() << "window " << row.window << " rate " << sf);
      const int bands = cache.numBands(row.window, sf);
      ASSERT_EQ(bands, row.counts[sf]);
      // A pair without bands yields a null offset pointer, as the check on window 2, rate 8 below
      // shows, so nothing may be indexed.
      if (!bands)
        continue;
      const uint16_t *off = cache.bandOffsets(row.window, sf);
      const uint16_t *wid = cache.bandWidths(row.window, sf);
      // One entry per four lines, giving the band they lie in. This works only because each band
      // width is a multiple of 4, so no group of four straddles two bands.
      const uint8_t *grp = cache.bandOfFourLines(row.window, sf);
      EXPECT_EQ(off[0], 0);
      EXPECT_EQ(off[bands], halves[row.window]);
      for (int b = 0; b < bands; ++b) {
        EXPECT_EQ(wid[b], off[b + 1] - off[b]);
        EXPECT_EQ(wid[b] % 4, 0);
        EXPECT_EQ(grp[off[b] / 4], b);
      }
      // One entry past the last group holds 255 as an end mark: entry 120 for the 480-line window.
      EXPECT_EQ(grp[halves[row.window] / 4], 255);
    }
  }
  // A rate index past 11 or a window index past 5 reports no bands rather than reading outside the
  // tables.
  EXPECT_EQ(cache.numBands(2, 12), 0);
  EXPECT_EQ(cache.bandOffsets(2, 8), nullptr);
  EXPECT_EQ(cache.numBands(6, 3), 0);
}

TEST_F(AacldCore, LowDelayBandOffsets)
{
  const uint16_t ld480_48[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,
                               48,  52,  56,  64,  72,  80,  88,  96,  108, 120, 132, 144,
                               156, 172, 188, 212, 240, 272, 304, 336, 368, 400, 432, 480};
  AacldBandCache cache;
  const uint16_t *off = cache.bandOffsets(3, 3);
  // 35 bands need 36 offsets, the last being the end of the spectrum, hence the inclusive bound.
  for (int b = 0; b <= 35; ++b)
    EXPECT_EQ(off[b], ld480_48[b]) << b;
  /* 44.1 kHz shares the 48 kHz table. */
  EXPECT_EQ(cache.bandOffsets(3, 4), off);
  struct Case {
    int window, sf, band, offset;
  };
  const Case cases[] = {{2, 3, 16, 68}, {2, 3, 35, 460}, {2, 5, 15, 64},  {2, 5, 36, 480},
                        {3, 5, 16, 64}, {3, 5, 36, 448}, {3, 5, 29, 224}, {2, 3, 26, 184}};
  for (const Case &c : cases)
    EXPECT_EQ(cache.bandOffsets(c.window, c.sf)[c.band], c.offset)
        << c.window << "/" << c.sf << "/" << c.band;
}

TEST_F(AacldCore, SampleRatesAndWindowLengths)
{
  // The look-up wants an exact rate: 44000 is not rounded to 44100 but reported as having no
  // index.
  EXPECT_EQ(aacld_sampleRateIndex(44100), 4);
  EXPECT_EQ(aacld_sampleRateIndex(44000), kNoSampleRateIndex);
  // The fallback to index 3 (48000) is announced on standard output, so the output is captured to
  // check the message as well as the result.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GA_SMPLRATE_checkAndDefaultize(kNoSampleRateIndex), 3);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("using default 48000"), std::string::npos);
  EXPECT_TRUE(aacld_encoderRateSupported(aacld_ldRateIndex(48000)));
  EXPECT_TRUE(aacld_encoderRateSupported(aacld_ldRateIndex(32000)));
  for (int rate : {44100, 24000, 22050, 16000})
    EXPECT_FALSE(aacld_encoderRateSupported(aacld_ldRateIndex(rate))) << rate;
  // The arguments are window sequence, short-frame flag and object type. For type 23 the sequence
  // does not matter: eight-short with the flag set still gives index 3, the 960-sample window. For
  // type 2 the same sequence and flag give index 5, the 240-sample one.
  EXPECT_EQ(aacld_windowLengthIndex(EIGHT_SHORT_SEQUENCE, 1, 23), 3);
  EXPECT_EQ(aacld_windowLengthIndex(ONLY_LONG_SEQUENCE, 0, 23), 2);
  EXPECT_EQ(aacld_windowLengthIndex(LONG_STOP_SEQUENCE, 0, 2), 0);
  EXPECT_EQ(aacld_windowLengthIndex(EIGHT_SHORT_SEQUENCE, 1, 2), 5);
  // A sequence above 3 and an object type that is neither 2 nor 23 each give the undefined index.
  EXPECT_EQ(aacld_windowLengthIndex(4, 0, 2), kUndefinedWindowLength);
  EXPECT_EQ(aacld_windowLengthIndex(0, 0, 5), kUndefinedWindowLength);
  EXPECT_EQ(aacld_windowLength(ONLY_LONG_SEQUENCE, 1, 2), 1920);
  // A flag of 0x100 counts as clear: the result is 1024, not the 960 that a set flag gives.
  EXPECT_EQ(aacld_windowLength(ONLY_LONG_SEQUENCE, 0x100, 23), 1024);
}

TEST_F(AacldCore, AudioSpecificConfigCheckNamesEveryReason)
{
  // A default-constructed configuration is already acceptable, so the rejection below comes only
  // from the three fields changed.
  AudioSpecificConfig asc;
  EXPECT_EQ(aacld_checkAudioSpecificConfig(asc), 1);
  asc.samplingFrequencyIndex = 4;
  asc.channelConfiguration = 3;
  asc.epConfig = 1;
  // Three fields are wrong at once and a message is expected for each, so the check must carry on
  // after the first fault before returning 0.
  testing::internal::CaptureStdout();
  EXPECT_EQ(aacld_checkAudioSpecificConfig(asc), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Undefined samplerate for AAC-LD"), std::string::npos);
  EXPECT_NE(out.find("Unsupported number of channels 3"), std::string::npos);
  EXPECT_NE(out.find("Error protection tool not supported"), std::string::npos);
  EXPECT_NE(out.find("Samplerate:                       44100 (id 4)"), std::string::npos);
}

TEST_F(AacldCore, PowerTables)
{
  // Entry i is 2^((i - 100) / 4). Index 104 gives 2^1, and the ends 0 and 255 give 2^-25 and
  // 2^38.75.
  EXPECT_FLOAT_EQ(aacldGainTable[100], 1.0f);
  EXPECT_FLOAT_EQ(aacldGainTable[104], 2.0f);
  EXPECT_FLOAT_EQ(aacldGainTable[0], exp2f(-25.0f));
  EXPECT_FLOAT_EQ(aacldGainTable[255], exp2f(38.75f));
  // The two points fit 2^(3(i - 156) / 16): sixteen steps up from 156 the exponent is 3, giving 8.
  EXPECT_FLOAT_EQ(aacldQuantGainTable[156], 1.0f);
  EXPECT_FLOAT_EQ(aacldQuantGainTable[172], 8.0f);
  EXPECT_FLOAT_EQ(aacldPow43Table[0], 0.0f);
  EXPECT_FLOAT_EQ(aacldPow43Table[8], 16.0f);
  // Near 165000 adjacent floats are 1/64 apart, so a tolerance of 0.05 allows about three steps.
  EXPECT_NEAR(aacldPow43Table[8191], pow(8191.0, 4.0 / 3.0), 0.05);
}

TEST_F(AacldCore, InverseQuantisation)
{
  const int16_t q[8] = {0, -8, 1, 3, 1, 1, -1, 0};
  const uint8_t groups[2] = {0, 1};
  const int16_t exps[2] = {0, -155};
  float out[8];
  // Each line becomes sign(q) * |q|^(4/3) * 2^(-e / 4). For q = -8 and e = 0 that is -16; for q =
  // 1 and e = -155 it is 2^38.75. The exponents -155 to 100 thus span the whole gain table, from
  // index 255 down to 0.
  aacld_inverseQuantise(q, out, groups, exps, 8);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], -16.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);
  EXPECT_NEAR(out[3], pow(3.0, 4.0 / 3.0), 1e-5);
  EXPECT_FLOAT_EQ(out[4], exp2f(38.75f));
  EXPECT_FLOAT_EQ(out[6], -exp2f(38.75f));
  const int16_t low[1] = {100};
  // Starts at the value 1 and converts a single line, so the count need not be a multiple of four.
  // Exponent 100 reaches the smallest gain.
  aacld_inverseQuantise(q + 2, out, groups, low, 1);
  EXPECT_FLOAT_EQ(out[0], exp2f(-25.0f));
}

/* The vector band dequantiser against its plain twin, bit for bit: signs, zeros, values past
 * the power table (down to -32768), odd band ends and the whole exponent range. */
TEST_F(AacldCore, VectorBandDequantiserMatchesPlainBitForBit)
{
  std::mt19937 rng(5);
  std::vector<int16_t> q(96);
  for (size_t i = 0; i < q.size(); ++i)
    q[i] = (int16_t)((int)(rng() % 33) - 16);
  // A run of eight zeros fills a complete 8-lane vector as well as two of four lanes.
  for (int i = 8; i < 16; ++i)
    q[(size_t)i] = 0;
  // 8191 is the last magnitude held in the power table; the values from 8192 up must be computed
  // another way. The magnitude of -32768 does not fit in 16 bits, which a vector absolute value
  // can get wrong.
  q[5] = 8191;
  q[6] = -8191;
  q[17] = 8192;
  q[40] = -32768;
  q[41] = 32767;
  // Steps of 5 from -155 land exactly on 100, so both ends of the gain table are used.
  for (int e = -155; e <= 100; e += 5)
    for (int n : {96, 93, 4, 1}) {
      // The buffers are pre-filled and compared over their full 96 entries, so a write past line n
      // shows up. memcmp also tells -0.0 from 0.0, which == would not.
      std::vector<float> b(96, 3.0f);
      aacld_inverseQuantiseBandScalar(q.data(), b.data(), e, n);
      for (int level : {1, 2}) {
        std::vector<float> a(96, 3.0f);
        aacld_inverseQuantiseBandAt(q.data(), a.data(), e, n, level);
        ASSERT_EQ(memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0)
            << e << " " << n << " level " << level;
      }
    }
}

/* A window's bands in one call at every level against the plain one, bit for bit: bands of
 * four to twenty lines, one past the power table, exponents across the range. */
TEST_F(AacldCore, VectorWindowDequantiserMatchesPlainBitForBit)
{
  // Ten offsets bound nine bands; the widths are not all multiples of eight, so vector code has to
  // handle remainders.
  const uint16_t offsets[] = {0, 4, 8, 12, 20, 28, 44, 56, 76, 96};
  const int bands = 9;
  std::mt19937 rng(9);
  std::vector<int16_t> q(96);
  for (int16_t &v : q)
    v = (int16_t)((int)(rng() % 41) - 20);
  for (int i = 28; i < 44; ++i)
    q[(size_t)i] = 0;
  q[60] = 9000;
  q[3] = -8191;
  // One exponent per band, including both ends of the valid range, -155 and 100.
  const int16_t exps[bands] = {-155, -60, 0, 7, 100, -3, 55, -120, 31};
  std::vector<float> plain(96, 4.0f);
  aacld_inverseQuantiseWindowAt(q.data(), plain.data(), exps, offsets, bands, 0);
  for (int level : {1, 2}) {
    std::vector<float> v(96, 4.0f);
    aacld_inverseQuantiseWindowAt(q.data(), v.data(), exps, offsets, bands, level);
    ASSERT_EQ(memcmp(v.data(), plain.data(), sizeof(float) * v.size()), 0) << "level " << level;
  }
  /* The plain window is the plain band form, band by band. */
  std::vector<float> byBand(96, 4.0f);
  for (int b = 0; b < bands; ++b)
    aacld_inverseQuantiseBandScalar(q.data() + offsets[b], byBand.data() + offsets[b], exps[b],
                                    offsets[b + 1] - offsets[b]);
  EXPECT_EQ(memcmp(byBand.data(), plain.data(), sizeof(float) * plain.size()), 0);
}

TEST_F(AacldCore, ComplexFftsMatchTheDft)
{
  for (int n : {64, 128, 256, 512, 1024}) {
    // The transform gets its own copy of the input, so the reference is still computed from
    // untouched samples.
    std::vector<float> x = noise(2 * n, n), in = x, out(2 * n);
    fft_processC(in.data(), out.data(), n);
    EXPECT_LT(relative_error(direct_dft(x, n), out.data(), n), 1e-5) << n;
  }
  // These sizes are not powers of two and have their own routines, which work in place on
  // interleaved complex values.
  for (int n : {60, 240, 480}) {
    std::vector<float> x = noise(2 * n, n), data = x;
    if (n == 60)
      mathfun_fft60(data.data());
    else if (n == 240)
      mathfun_fft240(data.data());
    else
      mathfun_fft480(data.data());
    EXPECT_LT(relative_error(direct_dft(x, n), data.data(), n), 1e-5) << n;
    /* An impulse at sample 0 gives all ones. */
    std::vector<float> imp(2 * n, 0.0f);
    imp[0] = 1.0f;
    if (n == 60)
      mathfun_fft60(imp.data());
    else if (n == 240)
      mathfun_fft240(imp.data());
    else
      mathfun_fft480(imp.data());
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(imp[2 * k], 1.0f, 1e-6);
      EXPECT_NEAR(imp[2 * k + 1], 0.0f, 1e-6);
    }
  }
}

/* Complex values 0, 1, 2, ... (real part the index) moved by index lists: a list closed with
 * its first index rotates its cycle, an open one drops its last value, lengths 0 and 1 move
 * nothing, lists follow each other; pairs are exchanged in order. */
TEST_F(AacldCore, InPlacePermutations)
{
  struct Case {
    std::vector<uint16_t> indices, lengths, pairs;
    std::vector<int> want; // the real parts afterwards
  };
  // In the first case the list 0, 1, 2, 0 sends value 0 to place 1, 1 to 2 and 2 back to 0, giving
  // 2, 0, 1, 3. Without the closing 0, value 2 is lost and place 0 keeps its own value: 0, 0, 1,
  // 3. The pairs 0-1 then 1-2 give 1, 2, 0, 3, which depends on doing them in order.
  const Case cases[] = {
      {{0, 1, 2, 0}, {4}, {}, {2, 0, 1, 3}}, {{0, 1, 2}, {3}, {}, {0, 0, 1, 3}},
      {{2, 3}, {0, 1}, {}, {0, 1, 2, 3}},    {{0, 1, 0, 2, 3, 2}, {3, 3}, {}, {1, 0, 3, 2}},
      {{}, {}, {0, 1, 1, 2}, {1, 2, 0, 3}},  {{3, 0, 3}, {3}, {1, 2}, {3, 2, 1, 0}},
  };
  for (const Case &c : cases)
    for (int wide : {0, 1}) {
      SCOPED_TRACE(::testing::PrintToString(c.want) + (wide ? " 16-bit" : " 8-bit"));
      /* The 16-bit forms reach past 256 values: the same moves on indices shifted by 300. */
      const int base = wide ? 300 : 0;
      std::vector<float> data(2 * (base + 4));
      for (size_t i = 0; i < data.size() / 2; ++i)
        data[2 * i] = (float)i;
      // Only the indices are shifted; list lengths are counts and stay as they are. Base 300 lies
      // beyond what an 8-bit index can hold.
      if (wide) {
        std::vector<uint16_t> idx(c.indices), pairs(c.pairs);
        for (uint16_t &i : idx)
          i = (uint16_t)(i + base);
        for (uint16_t &i : pairs)
          i = (uint16_t)(i + base);
        mathfun_permute_cycles16(data.data(), idx.data(), c.lengths.data(), (int)c.lengths.size());
        mathfun_swap_pairs16(data.data(), pairs.data(), (int)pairs.size() / 2);
      } else {
        const std::vector<uint8_t> idx(c.indices.begin(), c.indices.end()),
            lengths(c.lengths.begin(), c.lengths.end()), pairs(c.pairs.begin(), c.pairs.end());
        mathfun_permute_cycles8(data.data(), idx.data(), lengths.data(), (int)lengths.size());
        mathfun_swap_pairs8(data.data(), pairs.data(), (int)pairs.size() / 2);
      }
      for (int i = 0; i < 4; ++i) {
        // Each real part started as its own index, so the expected value is also shifted by base.
        // The imaginary parts stay zero unless a move mixes up the two halves of a complex value.
        EXPECT_EQ(data[2 * (base + i)], (float)(base + c.want[i])) << i;
        EXPECT_EQ(data[2 * (base + i) + 1], 0.0f) << i;
      }
    }
}

/* Sizes that are no multiple of the alignment still get aligned blocks of at least that size
 * (AddressSanitizer watches the reads); the zeroed form reads zero throughout. */
TEST_F(AacldCore, AlignedAllocation)
{
  // 1 and 100 are multiples of neither alignment; 4104 is a multiple of 8 but not of 64.
  for (size_t size : {1, 100, 4104})
    for (size_t alignment : {8, 64}) {
      uint8_t *z = static_cast<uint8_t *>(mathfun_memalign_zero(size, alignment));
      uint8_t *p = static_cast<uint8_t *>(mathfun_memalign(size, alignment));
      ASSERT_TRUE(z && p);
      EXPECT_EQ((uintptr_t)z % alignment, 0u);
      EXPECT_EQ((uintptr_t)p % alignment, 0u);
      EXPECT_EQ(std::count(z, z + size, 0), (long)size);
      // Touching the last requested byte lets AddressSanitizer catch a block that is too short.
      p[size - 1] = 1;
      // The blocks are released with plain free, so the allocator behind these functions has to be
      // one that free accepts.
      free(z);
      free(p);
    }
}

TEST_F(AacldCore, RealFftsMatchTheDft)
{
  for (int L : {256, 1024, 2048}) {
    // The transform works in place: L real samples go in at the front of buf, and L / 2 complex
    // bins come out in the same floats.
    std::vector<float> x = noise(L, L), buf(2 * L);
    std::copy(x.begin(), x.end(), buf.begin());
    realFft_processC(buf.data(), realFft_getTwiddles(L), L);
    std::vector<float> cx(2 * L, 0.0f);
    for (int t = 0; t < L; ++t)
      cx[2 * t] = x[t];
    const auto ref = direct_dft(cx, L);
    std::vector<std::complex<double>> half(ref.begin(), ref.begin() + L / 2);
    // Bin 0 is stored as purely real. Its imaginary slot must read 0, so the bin at L / 2 is not
    // packed there and is absent from the output.
    half[0] = std::complex<double>(ref[0].real(), 0.0);
    EXPECT_LT(relative_error(half, buf.data(), L / 2), 1e-5) << L;
    EXPECT_EQ(buf[1], 0.0f);
    /* A constant c gives L c in bin 0 and nothing elsewhere. */
    std::fill(buf.begin(), buf.begin() + L, 0.25f);
    realFft_processC(buf.data(), realFft_getTwiddles(L), L);
    EXPECT_NEAR(buf[0], 0.25f * L, 1e-3);
    // Counts floats, not bins, so it also covers the imaginary part of bin 0.
    for (int k = 1; k < L; ++k)
      EXPECT_NEAR(buf[k], 0.0f, 1e-4) << L << " " << k;
  }
}

TEST_F(AacldCore, UnsupportedFftLengthStops)
{
  // 256 floats are ample for 100 complex values, so the death must come from the length check.
  // GoogleTest runs the call in a child process and matches its error output.
  std::vector<float> a(256), b(256);
  EXPECT_DEATH(fft_processC(a.data(), b.data(), 100), "fft_processC: invalid length 100");
}

TEST_F(AacldCore, TransformsMatchTheirDefinitions)
{
  for (int N : {2048, 1920, 1024, 960, 256, 240}) {
    const int M = N / 2;
    const std::vector<float> X = noise(M, N);
    std::vector<float> y(N);
    filterbank_imdct(X.data(), y.data(), N);
    // The phase offset of the transform, (N / 2 + 1) / 2; for N = 960 it is 240.5.
    const double n0 = (M + 1) / 2.0;
    double err = 0, mag = 0;
    for (int n = 0; n < N; ++n) {
      double s = 0;
      for (int k = 0; k < M; ++k)
        s += X[k] * cos(2 * M_PI / N * (n + n0) * (k + 0.5));
      // The inverse carries the factor 2 / N and the forward a plain 2. With windows whose squares
      // add to one across the overlap, the pair then has unit gain, which PerfectReconstruction
      // relies on.
      s *= 2.0 / N;
      err = fmax(err, fabs(s - y[n]));
      mag = fmax(mag, fabs(s));
    }
    EXPECT_LT(err / mag, 1e-5) << "imdct " << N;
    const std::vector<float> z = noise(N, N + 1);
    std::vector<float> Z(M);
    filterbank_mdct(z.data(), Z.data(), N);
    err = mag = 0;
    for (int k = 0; k < M; ++k) {
      double s = 0;
      for (int n = 0; n < N; ++n)
        s += z[n] * cos(2 * M_PI / N * (n + n0) * (k + 0.5));
      s *= 2.0;
      err = fmax(err, fabs(s - Z[k]));
      mag = fmax(mag, fabs(s));
    }
    EXPECT_LT(err / mag, 1e-5) << "mdct " << N;
  }
}

/* The vector inverse transform against its plain twin, bit for bit, at every size. */
TEST_F(AacldCore, VectorInverseTransformMatchesPlainBitForBit)
{
  for (int N : {2048, 1920, 1024, 960, 256, 240}) {
    std::vector<float> X = noise(N / 2, 7 * N);
    // A huge value, a negative zero and a tiny one expose any change in the order of operations or
    // the handling of signs, which ordinary noise might hide.
    X[1] = 1e30f;
    X[N / 2 - 2] = -0.0f;
    X[N / 4] = 1e-30f;
    std::vector<float> plain(N, 6.0f);
    filterbank_imdctAt(X.data(), plain.data(), N, 0);
    for (int level : {1, 2}) {
      // Filled with 5 where the plain buffer holds 6, so a sample that either path leaves
      // unwritten makes the comparison fail.
      std::vector<float> v(N, 5.0f);
      filterbank_imdctAt(X.data(), v.data(), N, level);
      EXPECT_EQ(memcmp(v.data(), plain.data(), sizeof(float) * (size_t)N), 0)
          << "N " << N << " level " << level;
    }
  }
}

/* The whole synthesis step (transform, windows, overlap-add) at every level against the plain
 * one, bit for bit: output and kept overlap over a run of frames that changes shape and
 * sequence, for each long size, with AAC LC and AAC-LD window sets. */
TEST_F(AacldCore, VectorSynthesisMatchesPlainBitForBit)
{
  struct Frame {
    int shape, sequence;
  };
  // Long, a change of shape, start, eight short, stop, long: the order in which a stream moves
  // into short blocks and out again.
  const Frame frames[] = {{0, ONLY_LONG_SEQUENCE}, {1, ONLY_LONG_SEQUENCE},
                          {1, LONG_START_SEQUENCE}, {0, EIGHT_SHORT_SEQUENCE},
                          {0, LONG_STOP_SEQUENCE},  {0, ONLY_LONG_SEQUENCE}};
  for (int aot : {2, 23}) {
    for (int w = 0; w < 4; ++w) {
      const int L = aacld_windowLengthOfIndex(w) / 2;
      // Each level owns its memo, channel and output, so a difference in the stored overlap
      // carries into later frames instead of being overwritten.
      FilterbankMemo memos[3];
      AacldFilterbankChannel chs[3];
      std::vector<float> out[3];
      for (int level = 0; level < 3; ++level)
        filterbank_initCache(memos[level]);
      unsigned seed = 11;
      for (const Frame &f : frames) {
        std::vector<float> X = noise(L, seed++);
        X[3] = 1e30f;
        X[L - 5] = -0.0f;
        // 1e-38 is below the smallest normal float, so a path that flushes such values to zero
        // would differ.
        X[L / 2 + 1] = 1e-38f;
        for (int level = 0; level < 3; ++level) {
          // The inverse replaces the spectrum with samples in place, so each level needs its own
          // copy.
          out[level] = X;
          filterbank_inverseAt(memos[level], chs[level], out[level].data(), w, f.shape,
                               f.sequence, aot, level);
        }
        for (int level = 1; level < 3; ++level) {
          ASSERT_EQ(memcmp(out[level].data(), out[0].data(), sizeof(float) * (size_t)L), 0)
              << "aot " << aot << " w " << w << " sequence " << f.sequence << " level " << level;
          ASSERT_EQ(memcmp(chs[level].overlap, chs[0].overlap, sizeof(chs[0].overlap)), 0)
              << "aot " << aot << " w " << w << " sequence " << f.sequence << " level " << level;
        }
      }
    }
  }
}

TEST_F(AacldCore, SingleCoefficientOfAnLdFrame)
{
  AacldFilterbankChannel ch;
  std::vector<float> data(480, 0.0f);
  const int k = 7;
  data[k] = 1.0f;
  filterbank_inverse(memo, ch, data.data(), 3, 0, ONLY_LONG_SEQUENCE, 23);
  for (int n = 0; n < 480; ++n) {
    // Sine window times the inverse transform of one unit coefficient. The channel is fresh, so
    // nothing is added from an earlier frame.
    const double want =
        sin(M_PI * (n + 0.5) / 960) * (2.0 / 960) * cos(2 * M_PI / 960 * (n + 240.5) * (k + 0.5));
    ASSERT_NEAR(data[n], want, 1e-7) << n;
  }
  // An empty second frame adds nothing of its own, so what comes out is the stored second half of
  // the first: the same formula with n moved on by 480.
  std::vector<float> zero(480, 0.0f);
  filterbank_inverse(memo, ch, zero.data(), 3, 0, ONLY_LONG_SEQUENCE, 23);
  for (int n = 0; n < 480; ++n) {
    const double want = sin(M_PI * (n + 480 + 0.5) / 960) * (2.0 / 960) *
                        cos(2 * M_PI / 960 * (n + 480 + 240.5) * (k + 0.5));
    ASSERT_NEAR(zero[n], want, 1e-7) << n;
  }
}

/* The AAC-LD low-overlap window: zeros, a sine slope of N/8 samples, ones. The first frame of
 * a fresh channel is the inverse transform times the rising half of the previous shape. */
TEST_F(AacldCore, LowOverlapWindowOfAnLdFrame)
{
  for (int w : {3, 2}) {
    const int L = aacld_windowLengthOfIndex(w) / 2, N = 2 * L;
    // The rising half is zeros, slope, then as many ones as zeros. For N = 960 that is 180 + 120 +
    // 180 = 480 samples.
    const int zeros = 3 * N / 16, slope = N / 8;
    const std::vector<float> X = noise(L, 40 + w);
    std::vector<float> y(N), data(X);
    filterbank_imdct(X.data(), y.data(), N);
    AacldFilterbankChannel ch;
    // The rising half follows the previous frame's shape, so passing shape 1 for the current frame
    // alone would not select the low-overlap slope here.
    ch.prevShape = 1;
    filterbank_inverse(memo, ch, data.data(), w, 1, ONLY_LONG_SEQUENCE, 23);
    for (int n = 0; n < L; ++n) {
      const double win = n < zeros           ? 0.0
                         : n < zeros + slope ? sin(M_PI * (n - zeros + 0.5) / (2 * slope))
                                             : 1.0;
      ASSERT_NEAR(data[n], win * y[n], 1e-6) << "N " << N << " sample " << n;
    }
  }
}

/* Forward then inverse with matching windows gives the input back one frame late. */
TEST_F(AacldCore, PerfectReconstruction)
{
  struct Case {
    int window, shape, aot;
  };
  const Case cases[] = {{3, 0, 23}, {2, 0, 23}, {3, 1, 23}, {2, 1, 23},
                        {0, 0, 2},  {0, 1, 2},  {1, 0, 2},  {1, 1, 2}};
  for (const Case &c : cases) {
    const int L = aacld_windowLengthOfIndex(c.window) / 2;
    const int frames = 6;
    const std::vector<float> in = noise(L * frames, L);
    AacldAnalysisChannel enc;
    AacldFilterbankChannel dec;
    // Both channels must begin with the same previous shape; otherwise the first frame's analysis
    // and synthesis windows would not match and its aliasing would not cancel.
    enc.prevShape = dec.prevShape = c.shape;
    std::vector<float> out;
    for (int f = 0; f < frames; ++f) {
      std::vector<float> buf(in.begin() + f * L, in.begin() + (f + 1) * L);
      // buf is reused in place: L samples become L coefficients, which the inverse turns back into
      // L samples.
      ASSERT_TRUE(filterbank_forward(memo, enc, buf.data(), c.window, c.shape, 0, c.aot, 0));
      filterbank_inverse(memo, dec, buf.data(), c.window, c.shape, 0, c.aot);
      out.insert(out.end(), buf.begin(), buf.end());
    }
    double err = 0;
    // The first L outputs are skipped because they come before any input sample is due. The last
    // input frame is never compared, as half of it is still waiting in the overlap.
    for (int n = L; n < L * frames; ++n)
      err = fmax(err, fabs(out[n] - in[n - L]));
    EXPECT_LT(err, 1e-5) << c.window << "/" << c.shape << "/" << c.aot;
  }
}

TEST_F(AacldCore, ZeroSpectraAndShortBlocks)
{
  AacldFilterbankChannel ch;
  std::vector<float> data(480, 0.0f);
  filterbank_inverse(memo, ch, data.data(), 3, 0, ONLY_LONG_SEQUENCE, 23);
  for (int n = 0; n < 480; ++n)
    ASSERT_EQ(data[n], 0.0f);
  for (int n = 0; n < 1024; ++n)
    ASSERT_EQ(ch.overlap[n], 0.0f);

  /* A LONG_START frame, then eight empty short blocks: the old overlap comes out and the new
   * one is empty. */
  const std::vector<float> spec = noise(1024, 5);
  std::vector<float> buf = spec;
  filterbank_inverse(memo, ch, buf.data(), 0, 0, LONG_START_SEQUENCE, 2);
  // The falling half of a start window is 448 ones, a 128-sample slope, then zeros, so from 448 +
  // 128 = 576 on nothing is kept.
  for (int n = 576; n < 1024; ++n)
    ASSERT_EQ(ch.overlap[n], 0.0f) << n;
  const std::vector<float> kept(ch.overlap, ch.overlap + 1024);
  std::vector<float> shorts(1024, 0.0f);
  filterbank_inverse(memo, ch, shorts.data(), 0, 0, EIGHT_SHORT_SEQUENCE, 2);
  for (int n = 0; n < 1024; ++n)
    ASSERT_EQ(shorts[n], kept[n]) << n;
  for (int n = 0; n < 1024; ++n)
    ASSERT_EQ(ch.overlap[n], 0.0f);
}

/* One memo carried through changing selections, shared by a forward and an inverse channel and
 * never invalidated, gives exactly what a fresh memo per call gives: every part of the
 * selection is in its key. */
TEST_F(AacldCore, MemoKeyCoversEverySelection)
{
  struct Frame {
    int window, shape, sequence, aot;
  };
  /* Each selection differs from the one before it in one part of the key. */
  const Frame frames[] = {
      {3, 0, ONLY_LONG_SEQUENCE, 23}, {3, 0, ONLY_LONG_SEQUENCE, 23},
      {3, 1, ONLY_LONG_SEQUENCE, 23}, {3, 1, ONLY_LONG_SEQUENCE, 23},
      {2, 1, ONLY_LONG_SEQUENCE, 23}, {2, 1, ONLY_LONG_SEQUENCE, 2},
      {0, 0, ONLY_LONG_SEQUENCE, 2},  {0, 0, ONLY_LONG_SEQUENCE, 2},
      {0, 0, LONG_START_SEQUENCE, 2}, {0, 0, EIGHT_SHORT_SEQUENCE, 2},
      {0, 0, LONG_STOP_SEQUENCE, 2},  {0, 1, ONLY_LONG_SEQUENCE, 2},
      {1, 1, LONG_START_SEQUENCE, 2}, {1, 1, EIGHT_SHORT_SEQUENCE, 2},
      {1, 1, LONG_STOP_SEQUENCE, 2},
  };
  // The shared and fresh runs each keep their own channel state, so the memo is the only thing
  // that differs between them.
  AacldAnalysisChannel encShared, encFresh;
  AacldFilterbankChannel decShared, decFresh;
  filterbank_initCache(memo);
  int f = 0;
  for (const Frame &fr : frames) {
    SCOPED_TRACE(f);
    const int L = aacld_windowLengthOfIndex(fr.window) / 2;
    const std::vector<float> in = noise(L, 70 + f++);
    // The forward transform is given a long sequence in place of eight-short; only the inverse
    // runs the short blocks.
    const int forwardSeq = fr.sequence == EIGHT_SHORT_SEQUENCE ? ONLY_LONG_SEQUENCE : fr.sequence;
    std::vector<float> a = in, b = in;
    filterbank_forward(memo, encShared, a.data(), fr.window, fr.shape, forwardSeq, fr.aot, 0);
    auto fresh = std::make_unique<FilterbankMemo>();
    filterbank_forward(*fresh, encFresh, b.data(), fr.window, fr.shape, forwardSeq, fr.aot, 0);
    ASSERT_EQ(a, b);
    filterbank_inverse(memo, decShared, a.data(), fr.window, fr.shape, fr.sequence, fr.aot);
    // Replaced again before the inverse, so it cannot reuse what the forward call has just stored.
    fresh = std::make_unique<FilterbankMemo>();
    filterbank_inverse(*fresh, decFresh, b.data(), fr.window, fr.shape, fr.sequence, fr.aot);
    ASSERT_EQ(a, b);
  }
}

TEST_F(AacldCore, ForwardModeOneOnlyForLd960)
{
  AacldAnalysisChannel ch;
  // The copy shows that a refused call leaves the buffer untouched, besides returning false and
  // printing the reason.
  std::vector<float> buf = noise(2048, 9), copy = buf;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(filterbank_forward(memo, ch, buf.data(), 0, 0, 0, 2, 1));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Filterbank mode 1 (LTP) only supported"),
            std::string::npos);
  EXPECT_EQ(buf, copy);
  EXPECT_TRUE(filterbank_forward(memo, ch, buf.data(), 3, 0, 0, 23, 1));
}

TEST_F(AacldCore, FlushWritesAndClearsTheOverlap)
{
  AacldFilterbankChannel ch;
  std::vector<float> buf = noise(480, 3);
  filterbank_inverse(memo, ch, buf.data(), 3, 0, 0, 23);
  // Taken before the flush, which clears the overlap. Window index 3 means 480 samples are handed
  // out.
  const std::vector<float> kept(ch.overlap, ch.overlap + 480);
  std::vector<float> out(480);
  filterbank_flush(ch, out.data(), 3);
  EXPECT_EQ(out, kept);
  // Covers the whole overlap array, not just the 480 entries written out, so a longer window can
  // follow without stale samples.
  for (float v : ch.overlap)
    ASSERT_EQ(v, 0.0f);
}

} // namespace
