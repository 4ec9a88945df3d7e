/* The Huffman code books of the standard, shared by the encoder and the decoder: the scale
 * factor book, spectral books 1 to 11 and the reversible scale factor book with its escape
 * book, each as (length, code word) per index in the standard's order. The figures live in
 * tables/codebooks.txt; the build checks them and generates their source. */
#pragma once

#include "aacld_huffman.h"

namespace aacld
{

/* How spectral book b (1 .. 11) indexes its tuples: dim values per code word, each at most lav
 * in magnitude; unsigned books code magnitudes and put the signs after the code word. The
 * index is that of the values in base mod, first value first, each raised by offset. */
struct AacldBookShape {
  int dim;
  bool isUnsigned;
  int lav;
  constexpr int mod() const { return isUnsigned ? lav + 1 : 2 * lav + 1; }
  constexpr int offset() const { return isUnsigned ? 0 : lav; }
};
constexpr AacldBookShape kAacldBookShapes[12] = {
    {0, false, 0}, {4, false, 1}, {4, false, 1}, {4, true, 2},  {4, true, 2},  {2, false, 4},
    {2, false, 4}, {2, true, 7},  {2, true, 7},  {2, true, 12}, {2, true, 12}, {2, true, 16}};

/* The scale factor book: length and code word of each difference + 60 (0 .. 120). */
extern const AacldCodebook pHuff_sf;
/* Index b holds book b (index 0 repeats book 1). Tuples are indexed as the standard indexes
 * them. */
extern const AacldCodebook hufftab[12];
/* The encoder's bit counting: the lengths of a pair of books per tuple index, the lower book in
 * the low 16 bits and the higher one in the high 16 bits, so that one walk over a band sums
 * both. Books 1/2 and 5/6 by signed index (40 + 27w + 9x + 3y + z, 40 + 9y + z), books 3/4 by
 * 27|w| + 9|x| + 3|y| + |z|, books 7/8 and 9/10 by 13|y| + |z| (7/8 zero beyond 7), book 11's
 * lengths by 17 min(|y|, 16) + min(|z|, 16). */
extern const uint32_t pHcbBits1_2[81];
extern const uint32_t pHcbBits3_4[81];
extern const uint32_t pHcbBits5_6[81];
extern const uint32_t pHcbBits7_8[169];
extern const uint32_t pHcbBits9_10[169];
extern const uint8_t pHcbBits11[289];
/* Values -7 .. +7 at indices 0 .. 14. */
extern const AacldCodebook kAacldRvlcBook;
/* Escape values 0 .. 53. */
extern const AacldCodebook kAacldRvlcEscapeBook;

/* Builds the decoders of all these books, once per process; thread-safe. */
void huff_initDecoderTablesOnce();
/* Those decoders, built on first use. */
const AacldHuffSet &aacld_decoderBooks();

} // namespace aacld
