// The reference side of the STUN benchmark: libnice's codec, kept in its own file because
// its StunMessage type would clash with ours.
#ifndef NICE_REF_H
#define NICE_REF_H

#include <cstddef>
#include <cstdint>

struct NiceRef;

NiceRef *niceRefNew();
void niceRefFree(NiceRef *ref);
// A Send indication to 192.0.2.9:5004 with the data; the encoded length, 0 on failure.
size_t niceRefEncodeSendInd(NiceRef *ref, uint8_t *buf, size_t bufLen, const uint8_t *data,
                            size_t dataLen);
// Validates and decodes a Send indication; the DATA length, or 0 on failure.
size_t niceRefDecodeSendInd(NiceRef *ref, const uint8_t *buf, size_t len, uint16_t *port);

#endif
