// The encoder's writers and accounts: the bit writer and its queue, exact counts against the
// bits written (and read back by the decoder's Huffman reader), sectioning, the reservoir, the
// LATM header counts and the pointer-stream set-up, and the codec interface's refusals.
#include "aacld_bitreservoir.h"
#include "aacld_bitwriter.h"
#include "aacld_codebooks.h"
#include "aacld_decoder.h"
#include "aacld_encoder.h"
#include "aacld_huffenc.h"
#include "aacld_huffman.h"
#include "aacld_pointerstream.h"
#include "aacld_rvlc.h"
#include "aacld_syntax.h"
#include "aacld_tools.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

using namespace aacld;

TEST(AacldBitWriter, WordsAndCounts)
{
  uint32_t buf[4] = {};
  AacldBitWriter w;
  bitWriter_init(w, buf, 4);
  bitWriter_putBits(w, 5, 3);
  EXPECT_EQ(bitWriter_flush(w), 3);
  bitWriter_toBigEndian(w);
  EXPECT_EQ(((uint8_t *)buf)[0], 0xA0);

  /* A 20-bit code with 12 bits free completes the word and keeps 8 bits. */
  bitWriter_init(w, buf, 4);
  bitWriter_putBits(w, 0xABCDE, 20);
  bitWriter_putBits(w, 0xFEDCB, 20);
  EXPECT_EQ(w.index, 1u);
  EXPECT_EQ(w.free, 24u);
  EXPECT_EQ(buf[0], 0xABCDEFEDu);
  EXPECT_EQ(bitWriter_flush(w), 40);

  /* A flush right after initialisation writes one zero word and counts nothing. */
  buf[0] = 0xffffffff;
  bitWriter_init(w, buf, 4);
  EXPECT_EQ(bitWriter_flush(w), 0);
  EXPECT_EQ(buf[0], 0u);
}

TEST(AacldBitWriter, NeverWritesPastItsBuffer)
{
  uint32_t buf[3] = {0, 0, 0x12345678};
  AacldBitWriter w;
  bitWriter_init(w, buf, 2);
  for (int i = 0; i < 5; ++i)
    bitWriter_putBits(w, 0xffffffffu, 32);
  bitWriter_flush(w);
  EXPECT_TRUE(w.overflow);
  EXPECT_EQ(buf[2], 0x12345678u);
}

TEST(AacldBitWriter, QueueJoinsPairsAndFlushesAt63)
{
  uint32_t buf[16] = {};
  AacldBitWriter w;
  bitWriter_init(w, buf, 16);
  outBitStream_putBits(w, 5, 3);
  outBitStream_putBits(w, 1, 1);
  outBitStream_flushQueue(w);
  EXPECT_EQ(w.cache, 0xBu);
  EXPECT_EQ(bitWriter_flush(w), 4);

  bitWriter_init(w, buf, 16);
  for (int i = 0; i < 62; ++i)
    outBitStream_putBits(w, 1, 1);
  EXPECT_EQ(w.queueCount, 62);
  outBitStream_putBits(w, 1, 1);
  EXPECT_EQ(w.queueCount, 0);
  EXPECT_EQ(w.bits(), 63);
}

TEST(AacldBitWriter, PayloadPaddingCountsFromItsOwnStart)
{
  uint32_t buf[4] = {};
  AacldBitWriter w;
  bitWriter_init(w, buf, 4);
  outBitStream_putBits(w, 0, 3);
  outBitStream_payloadStart(w);
  outBitStream_putBits(w, 0xfffff >> 4, 16);
  outBitStream_putBits(w, 0xf, 4);
  outBitStream_payloadEnd(w);
  EXPECT_EQ(w.bits(), 3 + 24);
}

namespace
{

constexpr int kLav[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 8191};

/* Random bands in @book; every tenth line of book 11 is large to exercise the escapes. */
std::vector<int16_t> randomBands(std::mt19937 &rng, int book, int lines)
{
  std::vector<int16_t> q((size_t)lines);
  const int lav = book == 11 ? 40 : kLav[book];
  std::uniform_int_distribution<int> v(-lav, lav), big(-8191, 8191);
  for (int i = 0; i < lines; ++i)
    q[(size_t)i] = (int16_t)(book == 11 && i % 10 == 3 ? big(rng) : v(rng));
  return q;
}

} // namespace

TEST(AacldHuffEnc, CountedBitsEqualWrittenBitsAndReadBack)
{
  std::mt19937 rng(7);
  const AacldHuffSet &books = aacld_decoderBooks();
  for (int trial = 0; trial < 200; ++trial) {
    const int bands = 1 + (int)(rng() % 20);
    std::vector<uint16_t> off(1, 0);
    std::vector<int16_t> q;
    AacldSectionPlan p;
    int expected = 0;
    for (int b = 0; b < bands; ++b) {
      const int book = (int)(rng() % 12);
      const int width = 4 * (1 + (int)(rng() % 8));
      std::vector<int16_t> band =
          book ? randomBands(rng, book, width) : std::vector<int16_t>((size_t)width, 0);
      q.insert(q.end(), band.begin(), band.end());
      off.push_back((uint16_t)q.size());
      p.bandBooks[b] = book;
    }
    p.bandCount = p.sections = bands;
    huff_countAllCodebooks(p, q.data(), off.data());
    const int counted = huff_buildSections(p);
    AacldCodedChannel ch;
    testing::internal::CaptureStdout();
    const int written = huffEncodeSpectral(p, ch, q.data(), off.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "trial " << trial;
    ASSERT_EQ(written, counted) << "trial " << trial;
    for (int s = 0, b = 0; s < p.sections; b += p.sectionLengths[s], ++s)
      for (int k = b; k < b + p.sectionLengths[s]; ++k)
        expected += huff_bandBits(p.sectionBooks[s], q.data() + off[(size_t)k],
                                  off[(size_t)k + 1] - off[(size_t)k]);
    EXPECT_EQ(written, expected);
    /* The decoder's reader gives back every line. */
    PayloadReader r(ch.spectral, (ch.spectralBits + 7) / 8);
    std::vector<int16_t> back(q.size());
    for (int s = 0, b = 0; s < p.sections; b += p.sectionLengths[s], ++s) {
      const int count = off[(size_t)b + p.sectionLengths[s]] - off[(size_t)b];
      if (p.sectionBooks[s]) {
        ASSERT_EQ(huffman_decode_section(r, back.data() + off[(size_t)b], p.sectionBooks[s], count,
                                         books),
                  0);
      }
    }
    EXPECT_EQ(back, q) << "trial " << trial;
    EXPECT_EQ(r.bitsRead(), written);
  }
}

TEST(AacldHuffEnc, SectioningAndSideCounts)
{
  /* Thirty-one bands of book 1 make one section: 4 + 5 + 5 bits of section data. */
  AacldSectionPlan p;
  std::vector<int16_t> q(31 * 4, 0);
  std::vector<uint16_t> off;
  for (int b = 0; b <= 31; ++b)
    off.push_back((uint16_t)(4 * b));
  for (int b = 0; b < 31; ++b) {
    q[(size_t)4 * b] = 1;
    p.bandBooks[b] = 1;
  }
  p.bandCount = p.sections = 31;
  huff_countAllCodebooks(p, q.data(), off.data());
  huff_buildSections(p);
  ASSERT_EQ(p.sections, 1);
  EXPECT_EQ(huff_countSectionBits(p), 14);

  /* An all-zero band between two coded bands joins them when that is cheaper. */
  AacldSectionPlan z;
  std::vector<int16_t> q3 = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  const uint16_t off3[] = {0, 4, 8, 12};
  z.bandBooks[0] = 1;
  z.bandBooks[1] = 0;
  z.bandBooks[2] = 1;
  z.bandCount = z.sections = 3;
  huff_countAllCodebooks(z, q3.data(), off3);
  huff_buildSections(z);
  EXPECT_EQ(z.sections, 1);

  /* A band whose largest magnitude is 13 is estimated in book 11 alone, with no extra bit. */
  int16_t band[4] = {13, 0, 0, 0};
  const int maxMag[1] = {13};
  const uint16_t off1[] = {0, 4};
  int bits[1];
  EXPECT_EQ(huff_estimateBandBits(band, maxMag, 0, 1, off1, bits), huff_bandBits(11, band, 4));
}

namespace
{

/* Random sections over books 0, 1 .. 11 and 13 with scale factors and noise energies whose
 * neighbouring differences stay within @reach. */
void randomScalefactors(std::mt19937 &rng, AacldSectionPlan &p, int16_t *sf, int *gg, int reach)
{
  const int sections = 1 + (int)(rng() % 8);
  int band = 0, prevSf = 60 + (int)(rng() % 100), prevNoise = 0;
  bool noise = false;
  *gg = prevSf;
  p = AacldSectionPlan();
  for (int s = 0; s < sections && band < 40; ++s) {
    const int pick = (int)(rng() % 5);
    const int book = pick == 0 ? 0 : pick == 1 ? kNoiseHcb : 1 + (int)(rng() % 11);
    const int len = 1 + (int)(rng() % 6);
    p.sectionBooks[p.sections] = book;
    p.sectionLengths[p.sections] = (uint8_t)len;
    ++p.sections;
    for (int k = 0; k < len; ++k, ++band) {
      p.bandBooks[band] = book;
      const int step = (int)(rng() % (2 * reach + 1)) - reach;
      if (book == kNoiseHcb) {
        prevNoise = noise ? prevNoise + step : *gg - 100 + (int)(rng() % 200);
        prevNoise = prevNoise < -40 ? -40 : prevNoise > 180 ? 180 : prevNoise;
        noise = true;
        sf[band] = (int16_t)prevNoise;
      } else if (book) {
        prevSf = prevSf + step < 0 ? 0 : prevSf + step > 255 ? 255 : prevSf + step;
        sf[band] = (int16_t)prevSf;
      }
    }
  }
  p.bandCount = band;
}

AacldSectionData sectionsOf(const AacldSectionPlan &p)
{
  AacldSectionData sec;
  for (int i = 0; i < p.sections; ++i) {
    sec.sect_cb[i] = (uint8_t)p.sectionBooks[i];
    sec.sect_len[i] = p.sectionLengths[i];
  }
  sec.num_sec[0] = (uint16_t)p.sections;
  return sec;
}

} // namespace

// Both scale factor forms: the counted bits are the bits written, and the decoder's readers
// give back every scale factor and noise energy.
TEST(AacldHuffEnc, ScalefactorDataInBothFormsReadsBack)
{
  std::mt19937 rng(11);
  const AacldHuffSet &books = aacld_decoderBooks();
  for (int trial = 0; trial < 300; ++trial) {
    const bool reversible = trial % 2;
    AacldSectionPlan p;
    int16_t sf[kMaxBands] = {};
    int gg = 0;
    randomScalefactors(rng, p, sf, &gg, reversible ? 19 : 60);
    const int n = p.bandCount;
    uint32_t words[128] = {};
    AacldBitWriter w;
    bitWriter_init(w, words, 128);
    int counted;
    if (!reversible) {
      AacldCodedChannel ch;
      huff_makeScalefactorCodes(p, ch, sf, gg);
      counted = huff_countScalefactorBits(p, sf, gg);
      for (int b = 0; b < n; ++b)
        if (ch.sfLength[b])
          bitWriter_putBits(w, ch.sfCode[b], ch.sfLength[b]);
    } else {
      AacldRvlcCodes rv;
      huff_makeRvlcScalefactorCodes(p, rv, sf, gg);
      counted = huff_countRvlcScalefactorBits(p, sf, gg);
      bitWriter_putBits(w, rv.revGlobalGain, 9);
      bitWriter_putBits(w, rv.sfLength, 9);
      if (rv.noiseUsed)
        bitWriter_putBits(w, rv.dpcmNoiseNrg, 9);
      bitWriter_putBits(w, rv.escapesPresent, 1);
      if (rv.escapesPresent)
        bitWriter_putBits(w, rv.escapesLength, 8);
      if (rv.noiseUsed)
        bitWriter_putBits(w, rv.dpcmNoiseLast, 9);
      for (int b = 0; b < n; ++b)
        if (rv.length[b])
          bitWriter_putBits(w, rv.code[b], rv.length[b]);
      for (int b = 0; b < n; ++b)
        if (rv.escLength[b])
          bitWriter_putBits(w, rv.escCode[b], rv.escLength[b]);
    }
    const int written = bitWriter_flush(w);
    ASSERT_EQ(counted, written) << "trial " << trial;
    bitWriter_toBigEndian(w);
    PayloadReader r((const uint8_t *)words, sizeof(words));
    const AacldSectionData sec = sectionsOf(p);
    AacldIcsInfo ics;
    ics.max_sfb = (uint8_t)n;
    ics.num_window_groups = 1;
    int16_t back[kMaxBands * 8] = {};
    if (!reversible) {
      ASSERT_EQ(decode_scale_factor_data(r, ics, sec, back, gg, books), 0) << "trial " << trial;
    } else {
      AacldRvlcSideInfo rv;
      read_rvlc_side_info(r, sec, rv);
      ASSERT_EQ(decode_rvlc_scale_factors(r, sec, back, gg, n, rv, books), 0)
          << "trial " << trial;
    }
    EXPECT_EQ(r.bitsRead(), written) << "trial " << trial;
    for (int b = 0; b < n; ++b)
      if (p.bandBooks[b]) {
        ASSERT_EQ(back[b], sf[b]) << "trial " << trial << " band " << b;
      }
  }
}

// Section data of the resilient syntax: 5-bit books, and book 11 as one-band sections with no
// length.
TEST(AacldHuffEnc, ResilientSectionCounts)
{
  struct Case {
    int book, length, plain, resilient;
  } cases[] = {
      {1, 1, 9, 10}, {1, 31, 14, 15}, {5, 62, 19, 20}, {11, 1, 9, 5}, {11, 7, 9, 35}, {0, 40, 14, 15},
  };
  for (const Case &c : cases) {
    AacldSectionPlan p;
    p.sections = 1;
    p.sectionBooks[0] = c.book;
    p.sectionLengths[0] = (uint8_t)c.length;
    EXPECT_EQ(huff_countSectionBits(p, 0), c.plain) << c.book << "x" << c.length;
    EXPECT_EQ(huff_countSectionBits(p, 1), c.resilient) << c.book << "x" << c.length;
  }
}

// The candidate choice: the cheapest admissible candidate, 0 over 8 and the later of 1 .. 7 on
// equal cost, a limit below every ratio leaving only the finest, and silent trailing bands
// dropped.
TEST(AacldEncoderSearch, CandidateChoice)
{
  AacldCandidates k;
  for (int y = 0; y < 9; ++y)
    for (int b = 0; b < 3; ++b) {
      k.bits[y][b] = 20 - y; // finer costs less here, so the limit decides
      k.nmr[y][b] = 0.1f * (float)(9 - y);
    }
  int16_t sf[3] = {100, 100, 100};
  int n = 0;
  /* Only candidate 8 meets a limit of 0.05. */
  quantizer_chooseCandidates(k, sf, 0.05f, 3, &n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(sf[0], 92);
  EXPECT_EQ(sf[1], 92);
  /* Equal bits everywhere: band 0 keeps the ratio-best at equal bits; later bands take 0 over 8
   * and then the later of 1 .. 7 at equal cost. */
  for (int y = 0; y < 9; ++y)
    for (int b = 0; b < 3; ++b) {
      k.bits[y][b] = 10;
      k.nmr[y][b] = 0.0f;
    }
  int16_t eq[3] = {100, 100, 100};
  const int bits = quantizer_chooseCandidates(k, eq, 1.0f, 3, &n);
  EXPECT_EQ(eq[1] - eq[0], 0); // same candidate as band 0: the cheapest scale factor code
  EXPECT_EQ(bits, 10 + 1 + 2 * (10 + huff_sfLength(0)) + 36);
  /* Trailing bands without bits are dropped with their scale factor codes. */
  for (int y = 0; y < 9; ++y)
    k.bits[y][2] = 0;
  int16_t tail[3] = {100, 100, 100};
  quantizer_chooseCandidates(k, tail, 1.0f, 3, &n);
  EXPECT_EQ(n, 2);
  int16_t none[1] = {100};
  EXPECT_EQ(quantizer_chooseCandidates(k, none, 1.0f, 0, &n), 0);
  EXPECT_EQ(n, 0);
}

// Books before sectioning: the smallest book per band over each channel's own count, noise
// bands kept; a common-window pair codes the larger count in both channels, the shorter
// channel's added bands in book 0 whatever they held.
TEST(AacldEncoderSearch, PairCodebooks)
{
  const uint16_t off[5] = {0, 4, 8, 12, 16};
  struct Case {
    int channels, commonWindow, counts[2], want[2];
  } cases[] = {
      {1, 0, {3, 0}, {3, 0}},
      {2, 1, {3, 1}, {3, 3}},
      {2, 1, {0, 4}, {4, 4}},
      {2, 0, {3, 1}, {3, 1}},
  };
  for (const Case &c : cases) {
    AacldSectionPlan plan[2];
    int16_t q[2][16] = {};
    for (int ch = 0; ch < 2; ++ch) {
      q[ch][1] = 2;   // band 0: book 3
      q[ch][6] = -13; // band 1: book 11
      plan[ch].bandBooks[2] = kNoiseHcb;
      plan[ch].bandBooks[3] = 7; // left from an earlier count
    }
    AacldSectionPlan *plans[2] = {&plan[0], &plan[1]};
    const int16_t *lines[2] = {q[0], q[1]};
    int counts[2] = {c.counts[0], c.counts[1]};
    quantizer_setPairCodebooks(plans, lines, off, counts, c.channels, c.commonWindow);
    const int want[4] = {3, 11, kNoiseHcb, 0};
    for (int ch = 0; ch < c.channels; ++ch) {
      EXPECT_EQ(counts[ch], c.want[ch]) << c.channels << c.commonWindow << " channel " << ch;
      EXPECT_EQ(plan[ch].bandCount, c.want[ch]);
      EXPECT_EQ(plan[ch].sections, c.want[ch]);
      for (int b = 0; b < c.want[ch]; ++b)
        EXPECT_EQ(plan[ch].bandBooks[b], b < c.counts[ch] ? want[b] : 0)
            << "channel " << ch << " band " << b;
    }
  }
}

TEST(AacldBitReservoir, Accounts)
{
  BitReservoir r;
  bitreservoir_init(r, 64000 / 100 - 1, 640);
  EXPECT_EQ(r.totSize, 631);
  EXPECT_EQ(r.bitsAvail, 631);
  r.bitsAvail = 601;
  int put = 100;
  bitreservoir_putBits(r, &put);
  EXPECT_EQ(put, 70);
  EXPECT_EQ(r.bitsAvail, 631);
  EXPECT_TRUE(bitreservoir_fits(r, 0));
  EXPECT_FALSE(bitreservoir_fits(r, 1));
  r.bitsAvail = 100;
  int take = 40;
  EXPECT_TRUE(bitreservoir_getBits(r, &take));
  EXPECT_EQ(r.bitsAvail, 60);
  /* A quiet frame's grant of -20 with 5 bits of room becomes -5. */
  r.bitsAvail = r.totSize - 5;
  r.energyLongAvg = r.energyShortAvg = 1e9f;
  EXPECT_EQ(bitreservoir_adaptFrameBits(r, 0.0f), -5);
  EXPECT_EQ(r.bitsAvail, r.totSize);
  /* Constant energy brings the grant to 0. */
  for (int i = 0; i < 400; ++i)
    bitreservoir_adaptFrameBits(r, 5000.0f);
  EXPECT_EQ(bitreservoir_adaptFrameBits(r, 5000.0f), 0);

  int latm = 3;
  r.latmAvailBits = 8;
  bitreservoir_getLATMBits(r, &latm);
  EXPECT_EQ(latm, 8);
  EXPECT_EQ(r.latmAvailBits, 5);

  const int cases[][2] = {{0, 0}, {1, 8}, {8, 8}, {2040, 8}, {2041, 16}, {2048, 16}, {4080, 16}};
  for (auto &c : cases)
    EXPECT_EQ(latm_lengthFieldBits(c[0]), c[1]) << c[0];
}

TEST(AacldLatmWriter, HeaderBitsMatchWhatIsWritten)
{
  StreamMuxConfig smc;
  smc.numSubFrames = 0;
  smc.config.audioObjectType = 23;
  smc.config.samplingFrequencyIndex = 3;
  smc.config.channelConfiguration = 1;
  smc.config.frameLengthFlag = 1;
  smc.latmBufferFullness = 0xff;
  uint32_t buf[8] = {};
  AacldBitWriter w;
  bitWriter_init(w, buf, 8);
  outBitStream_putBits(w, 0, 1);
  outBitStream_wStreamMuxConfig(w, smc);
  outBitStream_flushQueue(w);
  const int bits = bitWriter_flush(w);
  EXPECT_EQ(bits, outBitStream_countMuxConfigBits(0, smc));
  EXPECT_EQ(outBitStream_countMuxConfigBits(1, smc), 1);
  bitWriter_toBigEndian(w);
  /* The decoder's reader takes it back. */
  LatmReader r((const uint8_t *)buf, 32);
  r.skip(1);
  StreamMuxConfig back;
  ASSERT_EQ(read_StreamMuxConfig(r, back, 0), 0);
  EXPECT_EQ(back.config.audioObjectType, 23);
  EXPECT_EQ(back.config.frameLengthFlag, 1);
  EXPECT_EQ(back.latmBufferFullness, 0xff);
}

TEST(AacldLatmWriter, PointerStreamWidthMatchesTheReader)
{
  /* Writer and reader take the start pointer's width from the same rule at every size. */
  for (int bitrate : {8000, 20000, 24000, 32000, 48000, 51200, 64000, 80000, 102400}) {
    AacldPointerStreamWriter ps;
    pointerStream_init(ps, bitrate);
    const int frameBits = bitrate / 800 * 8;
    EXPECT_EQ(ps.pointerBits, aacld_startPointerWidth(frameBits)) << bitrate;
    EXPECT_EQ(ps.pointerBits + ps.payloadBits, frameBits);
    /* The last start position in a frame never reads as "no element starts here". */
    EXPECT_LT(ps.pointerBits + ps.payloadBits - 1, (int)ps.pointerMask) << bitrate;
  }
  AacldPointerStreamWriter ps;
  pointerStream_init(ps, 64000);
  EXPECT_EQ(ps.pointerBits, 10);
  EXPECT_EQ(ps.pointerMask, 1023);
  EXPECT_EQ(ps.payloadBits, 630);
}

TEST(AacldEncoderInterface, RefusesWhatItCannotRun)
{
  AacldEncoder *enc = encAacldCreate();
  ASSERT_NE(enc, nullptr);
  AacldEncConfig good;
  good.samplerate = 48000;
  good.channels = 1;
  good.bitrate = 64000;
  good.transport = 1;
  struct Case {
    const char *what;
    void (*change)(AacldEncConfig &);
  } cases[] = {
      {"32 kHz", [](AacldEncConfig &c) { c.samplerate = 32000; }},
      {"bitrate not a multiple of 8", [](AacldEncConfig &c) { c.bitrate = 64001; }},
      {"reordered spectral data", [](AacldEncConfig &c) { c.spectralResilience = 1; }},
      {"three channels", [](AacldEncConfig &c) { c.channels = 3; }},
      {"three subframes", [](AacldEncConfig &c) { c.numSubFrames = 2; }},
      {"transport 3", [](AacldEncConfig &c) { c.transport = 3; }},
      {"pointer stream at 64040",
       [](AacldEncConfig &c) {
         c.transport = 2;
         c.bitrate = 64040;
       }},
  };
  float in[480] = {};
  uint8_t out[1024];
  int len = -1;
  /* Nothing runs before a configuration was accepted. */
  EXPECT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 0);
  EXPECT_EQ(len, 0);
  for (auto &c : cases) {
    AacldEncConfig cfg = good;
    c.change(cfg);
    EXPECT_EQ(encAacldConfigure(enc, &cfg), 0) << c.what;
  }
  EXPECT_EQ(encAacldConfigure(enc, &good), 1);
  EXPECT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 1);
  EXPECT_GT(len, 0);
  /* A foreign record is refused by its whole magic word. */
  AacldEncoder *fake = (AacldEncoder *)aligned_alloc(64, sizeof(AacldEncoder));
  memset((void *)fake, 0, sizeof(AacldEncoder));
  fake->magic = kAacldEncClass << 16;
  EXPECT_EQ(encAacldConfigure(fake, &good), 0);
  EXPECT_EQ(encAacldConfigure(nullptr, &good), 0);
  free(fake);
  EXPECT_EQ(encAacldDestroy(&enc), 1);
  EXPECT_EQ(enc, nullptr);
  EXPECT_EQ(encAacldDestroy(nullptr), 0);
}

// The trace block names an unconfigured record's configuration magic invalid.
TEST(AacldEncoderInterface, TracePrintsTheConfiguration)
{
  AacldEncoder *enc = encAacldCreate();
  ASSERT_NE(enc, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(encAacldTrace(enc), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("**TRACE AAC LD Encoder**\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("  magic (obj) : 6da6 (.base=d327)\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  magic (cfg) : 0000 (.base=0000) - invalid\r\n"), std::string::npos) << out;
  AacldEncConfig cfg;
  cfg.samplerate = 48000;
  cfg.channels = 2;
  cfg.bitrate = 64000;
  ASSERT_EQ(encAacldConfigure(enc, &cfg), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(encAacldTrace(enc), 1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  magic (cfg) : 6da6 (.base=d327) - valid\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  bitrate     : 64000 bps\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  buflen out  : 0 bytes\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  channels    : 2\r\n"), std::string::npos) << out;
  EXPECT_EQ(encAacldTrace(nullptr), 0);
  encAacldDestroy(&enc);
}

TEST(AacldEncoderInterface, AFrameThatDoesNotFitIsDroppedWithNothingCommitted)
{
  AacldEncoder *enc = encAacldCreate();
  AacldEncConfig cfg;
  cfg.samplerate = 48000;
  cfg.channels = 1;
  cfg.bitrate = 64000;
  cfg.transport = 1;
  ASSERT_EQ(encAacldConfigure(enc, &cfg), 1);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.9f, 0.9f);
  float in[480];
  for (float &x : in)
    x = u(rng);
  const BitReservoir before = enc->bitreservoir;
  uint8_t out[8];
  int len = -1;
  EXPECT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(enc->bitreservoir.bitsAvail, before.bitsAvail);
  encAacldDestroy(&enc);
}

// Samples outside -1 .. 1, infinities and NaN neither crash nor poison the stream: every call
// codes a frame that our decoder reads into samples within -1 .. 1.
TEST(AacldEncoderInterface, NonFiniteAndHugeSamplesAreCoded)
{
  for (int channels : {1, 2}) {
    AacldEncoder *enc = encAacldCreate();
    AacldEncConfig cfg;
    cfg.samplerate = 48000;
    cfg.channels = channels;
    cfg.bitrate = 64000;
    cfg.transport = 1;
    ASSERT_EQ(encAacldConfigure(enc, &cfg), 1);
    AacldDecoder *dec = decAacldCreate();
    AacldDecConfig dcfg;
    dcfg.transport = 1;
    ASSERT_EQ(decAacldConfigure(dec, &dcfg), 1);
    float l[480], r[480];
    float *pcm[2] = {l, r};
    int count = 0;
    const float specials[] = {NAN, INFINITY, -INFINITY, 1e30f, -3.5f, 1e-40f};
    float in[960];
    uint8_t out[2048];
    int len = 0;
    for (int f = 0; f < 8; ++f) {
      for (int i = 0; i < 480 * channels; ++i)
        in[i] = (i + f) % 7 == 0 ? specials[(i / 7 + f) % 6] : 0.5f * sinf((float)i * 0.1f);
      ASSERT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 1) << "frame " << f;
      ASSERT_EQ(decAacldDecode(dec, out, (size_t)len, pcm, &count, 0), 1) << "frame " << f;
      ASSERT_EQ(count, 480);
      for (int i = 0; i < 480 * channels; ++i) {
        const float v = pcm[i / 480][i % 480];
        ASSERT_TRUE(v >= -1.5f && v <= 1.5f) << "frame " << f << " sample " << i << ": " << v;
      }
    }
    /* A tone afterwards codes as well as ever (one frame of codec delay aside). */
    double err = 0, energy = 0;
    float prev[2][480] = {};
    for (int f = 0; f < 20; ++f) {
      for (int i = 0; i < 480 * channels; ++i)
        in[i] = 0.3f * sinf(2 * (float)M_PI * 1000.0f * (float)(f * 480 + i % 480) / 48000.0f);
      float ref[2][480];
      for (int c = 0; c < channels; ++c)
        memcpy(ref[c], in + 480 * c, sizeof(ref[c]));
      ASSERT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 1);
      ASSERT_EQ(decAacldDecode(dec, out, (size_t)len, pcm, &count, 0), 1);
      for (int c = 0; c < channels && f >= 10; ++c)
        for (int i = 0; i < 480; ++i) {
          err += (pcm[c][i] - prev[c][i]) * (pcm[c][i] - prev[c][i]);
          energy += prev[c][i] * prev[c][i];
        }
      memcpy(prev, ref, sizeof(prev));
    }
    EXPECT_GT(10 * log10(energy / err), 15.0) << channels << " channels";
    encAacldDestroy(&enc);
    decAacldDestroy(&dec);
  }
}

// The StreamMuxConfig goes with each of the first 50 elements after configure, then with every
// 150th (every 75th with two subframes per element).
TEST(AacldEncoderInterface, StreamMuxConfigRepetition)
{
  for (int subframes : {1, 2}) {
    AacldEncoder *enc = encAacldCreate();
    AacldEncConfig cfg;
    cfg.samplerate = 48000;
    cfg.channels = 1;
    cfg.bitrate = 64000;
    cfg.transport = 1;
    cfg.numSubFrames = subframes - 1;
    ASSERT_EQ(encAacldConfigure(enc, &cfg), 1);
    const int period = 149 / subframes + 1;
    for (int call = 0; call < 50 + 3 * period; ++call) {
      float in[960] = {};
      uint8_t out[2048];
      int len = 0;
      ASSERT_EQ(encAacldEncode(enc, in, out, sizeof(out), &len), 1);
      const bool withConfig = call < 50 || (call - 50) % period == period - 1;
      EXPECT_EQ((out[0] >> 7) == 0, withConfig) << subframes << " subframes, call " << call;
    }
    encAacldDestroy(&enc);
  }
}

// Split input: 10 ms per call into elements of 20 ms. The first call of a pair gives nothing,
// the second the whole element, byte for byte what one call with both halves gives.
TEST(AacldEncoderInterface, SplitInputGivesTheSameElements)
{
  for (int transport : {0, 1})
    for (int channels : {1, 2}) {
      AacldEncConfig cfg;
      cfg.samplerate = 48000;
      cfg.channels = channels;
      cfg.bitrate = 96000;
      cfg.transport = transport;
      cfg.numSubFrames = 1;
      AacldEncoder *whole = encAacldCreate();
      ASSERT_EQ(encAacldConfigure(whole, &cfg), 1);
      cfg.buflen = 10;
      cfg.targetLength = 20;
      AacldEncoder *split = encAacldCreate();
      ASSERT_EQ(encAacldConfigure(split, &cfg), 1);
      std::mt19937 rng(5);
      std::uniform_real_distribution<float> u(-0.3f, 0.3f);
      for (int element = 0; element < 120; ++element) {
        float in[2 * 960], half[2][960];
        for (int i = 0; i < 960 * channels; ++i)
          in[i] = u(rng) * (float)(0.5 + 0.5 * sin(element * 0.3 + i * 0.01));
        /* Planar per subframe: subframe s holds each channel's 480 samples in turn. */
        for (int s = 0; s < 2; ++s)
          memcpy(half[s], in + s * 480 * channels, sizeof(float) * 480 * (size_t)channels);
        uint8_t a[4096], b[4096];
        int lenA = 0, lenB = -1;
        ASSERT_EQ(encAacldEncode(whole, in, a, sizeof(a), &lenA), 1);
        ASSERT_EQ(encAacldEncode(split, half[0], b, sizeof(b), &lenB), 1);
        EXPECT_EQ(lenB, 0);
        ASSERT_EQ(encAacldEncode(split, half[1], b, sizeof(b), &lenB), 1);
        ASSERT_EQ(lenA, lenB) << "element " << element;
        ASSERT_EQ(memcmp(a, b, (size_t)lenA), 0) << "element " << element;
      }
      encAacldDestroy(&whole);
      encAacldDestroy(&split);
    }

  /* Only halves of two-subframe elements split, and not in the pointer stream. */
  AacldEncoder *enc = encAacldCreate();
  AacldEncConfig cfg;
  cfg.samplerate = 48000;
  cfg.channels = 1;
  cfg.bitrate = 64000;
  cfg.numSubFrames = 1;
  cfg.buflen = 5;
  cfg.targetLength = 20;
  EXPECT_EQ(encAacldConfigure(enc, &cfg), 0);
  cfg.buflen = 10;
  cfg.transport = 2;
  EXPECT_EQ(encAacldConfigure(enc, &cfg), 0);
  cfg.transport = 1;
  cfg.numSubFrames = 0;
  EXPECT_EQ(encAacldConfigure(enc, &cfg), 0);
  encAacldDestroy(&enc);
}
