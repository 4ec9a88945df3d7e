// Bit vectors of n bits kept in 32-bit words.
#ifndef YVC_BITVEC_H
#define YVC_BITVEC_H

#include <cstdint>

#define BITVEC_WORDS(nbits) (((nbits) + 31) / 32)

void BitVec_clear(uint32_t *pVec, int nbits);
bool BitVec_isEmpty(const uint32_t *pVec, int nbits);
// Set bits among the first nbits.
int BitVec_countSet(const uint32_t *pVec, int nbits);

#endif
