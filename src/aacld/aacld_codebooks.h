/* The Huffman code books of the standard, shared by the encoder and the decoder: the scale
 * factor book, spectral books 1 to 11 and the reversible scale factor book with its escape
 * book, each as (length, code word) per index in the standard's order. The figures live in
 * tables/codebooks.txt; the build checks them and generates their source. */
#pragma once

#include "aacld_huffman.h"

namespace aacld
{

/* The scale factor book: length and code word of each difference + 60 (0 .. 120). */
extern const AacldCodebook pHuff_sf;
/* Index b - 1 holds book b. Tuples are indexed as the standard indexes them. */
extern const AacldCodebook kAacldSpectralBooks[11];
/* Values -7 .. +7 at indices 0 .. 14. */
extern const AacldCodebook kAacldRvlcBook;
/* Escape values 0 .. 53. */
extern const AacldCodebook kAacldRvlcEscapeBook;

/* Builds the decoders of all these books, once per process; thread-safe. */
void huff_initDecoderTablesOnce();
/* Those decoders, built on first use. */
const AacldHuffSet &aacld_decoderBooks();

} // namespace aacld
