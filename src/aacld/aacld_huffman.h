/* Huffman decoding of scale factors and spectral data. The code books are given as (length,
 * code word) per index, in the standard's index order; the decoder is built from them once. */
#pragma once

#include "aacld_syntax.h"

#include <stdint.h>

#include <vector>

namespace aacld
{

/* One code book: @count entries of code length and right-aligned code word. */
struct AacldCodebook {
  int count = 0;
  const uint8_t *lengths = nullptr;
  const uint32_t *codes = nullptr;
};

/* A decoder walking a binary tree of the code words, with a 9-bit look-up in front. Serves the
 * reversible scale factor book and its escape book. */
class AacldHuffDecoder
{
public:
  /* False when the entries do not form a prefix code. */
  bool build(const AacldCodebook &book);
  /* The index of the next code word, or -1 when the bits match none or the payload ends. */
  int decode(PayloadReader &r) const;

private:
  static constexpr int kFastBits = 9;
  /* Node pairs: child >= 0 is a node, child < 0 is leaf -(index + 1); 0 is no child. */
  std::vector<int32_t> nodes_;
  /* By the next kFastBits bits: length << 16 | index of a code word that short, kLongCode |
   * the node those bits lead to, or 0 where no code word goes. */
  static constexpr uint32_t kLongCode = 0x80000000u;
  std::vector<uint32_t> fast_;
};

/* First stage of the two-stage code book tables: where the code words that begin with the
 * bits looked at continue in the second stage, and how many bits more pick among them. */
struct AacldHcbStage1 {
  uint16_t extraBits = 0;
  uint16_t offset = 0;
};

/* Second stage: the code word's full length and its packed value; length 0 (value 0xFFFF)
 * where no code word leads. Packed values: the scale factor index; books 1 and 2 four signed
 * nibbles from the high one down; books 3 and 4 w in bits 12-13, x, y, z in the nibbles
 * below and the non-zero values less one (0 for at most one) in bits 14-15; books 5 and 6 two
 * signed bytes; books 7 to 10 y in bits 8-13, z in the low byte and the non-zero values in bits
 * 14-15; book 11 y in the high byte, z in the low byte (16 is the escape). */
struct AacldHcbEntry {
  uint16_t length = 0;
  uint16_t value = 0xffff;
};

/* The bits a two-stage look-up sees at once: the longest code word. */
constexpr int kHcbWindowBits = 19;
/* Bits of the one-look-up table in front of the two stages. */
constexpr int kHcbDirectBits = 10;
/* Bits of the first-stage index per book (index 0: the scale factor book); 0 where the index is
 * the count of leading one bits. */
constexpr uint8_t kHcbFirstStageBits[12] = {0, 5, 4, 0, 5, 0, 5, 0, 5, 0, 6, 5};

/* The code word at the top of the kHcbWindowBits-bit @window: two look-ups. */
inline const AacldHcbEntry &hcb_decode(const AacldHcbStage1 *s1, const AacldHcbEntry *s2,
                                       int firstBits, uint32_t window)
{
  int first, used;
  if (firstBits) {
    first = (int)(window >> (kHcbWindowBits - firstBits));
    used = firstBits;
  } else {
    /* The low bits of the inverted word are ones, so the count stops at the window's end. */
    first = __builtin_clz(~(window << (32 - kHcbWindowBits)));
    used = first;
  }
  /* The bits after the first stage's from bit 30 down, ready before the first look-up ends;
   * shifting by 31 - extraBits then leaves 0 for no extra bits. */
  const uint32_t after = (window << (32 - kHcbWindowBits) << used) >> 1;
  const AacldHcbStage1 e = s1[first];
  const uint32_t extra = after >> (31 - e.extraBits);
  return s2[e.offset + extra];
}

/* The values of a packed tuple of spectral @book into @v; returns the tuple size. */
inline int hcb_unpackTuple(int book, uint16_t packed, int v[4])
{
  switch (book) {
  case 1:
  case 2:
    for (int d = 0; d < 4; ++d)
      v[d] = (int16_t)(uint16_t)(packed << (4 * d)) >> 12;
    return 4;
  case 3:
  case 4:
    v[0] = (packed >> 12) & 3;
    v[1] = (packed >> 8) & 15;
    v[2] = (packed >> 4) & 15;
    v[3] = packed & 15;
    return 4;
  case 5:
  case 6:
    v[0] = (int8_t)(packed >> 8);
    v[1] = (int8_t)packed;
    return 2;
  default:
    v[0] = (packed >> 8) & 0x3f;
    v[1] = packed & 0xff;
    return 2;
  }
}

/* The decoder tables of the scale factor book and spectral books 1 to 11 (81, 81, 81, 81, 81,
 * 81, 64, 64, 169, 169, 289 entries), and the trees of the reversible books. */
struct AacldHuffSet {
  AacldHcbStage1 pDecHcbSFS1[32];
  std::vector<AacldHcbEntry> pDecHcbSFS2;
  /* Index 0 stays empty. */
  AacldHcbStage1 decHcbS1[12][64];
  std::vector<AacldHcbEntry> decHcbS2[12];
  /* By the first kHcbDirectBits bits: the code word when it is no longer than that, else
   * length 0 (the two stages then decide). */
  std::vector<AacldHcbEntry> direct[12];
  /* The same for the scale factor book. */
  std::vector<AacldHcbEntry> sfDirect;
  /* The reversible scale factor book and its escape book; empty unless built. */
  AacldHuffDecoder rvlc;
  AacldHuffDecoder rvlcEscape;
  /* False when a book is not of its size, not a prefix code or has a code word too long. */
  bool build(const AacldCodebook &sfBook, const AacldCodebook books[11]);
};

/* Scale factors, intensity positions and noise energies into @sf (window group x max_sfb +
 * band). 0, or 2 for a code word outside the book. */
int decode_scale_factor_data(PayloadReader &r, const AacldIcsInfo &ics, const AacldSectionData &sec,
                             int16_t *sf, int globalGain, const AacldHuffSet &books);

/* Quantised spectrum of one channel in bitstream order. 0, or 2 for an illegal code book, more
 * values than the frame holds, a code word outside its book or an escape longer than allowed. */
int decode_spectral_data(PayloadReader &r, const AacldIcsInfo &ics, int16_t *quant,
                         const AacldSectionData &sec, const uint16_t *offsets, int frameLength,
                         const AacldHuffSet &books);

/* @count values of one section coded with @codebook at @out. 0 or 2. */
int huffman_decode_section(PayloadReader &r, int16_t *out, int codebook, int count,
                           const AacldHuffSet &books);

} // namespace aacld
