// Fuzzes the Vevo decoder and the record walk of SEI and APP data: nothing read past the input,
// every decoded record re-encodes within the codec's bound. The same input as an H.264 RTP
// payload goes through the IDR slice detection that names IDR pictures.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kezvevoapp.h"
#include "vevo.h"

namespace
{

void reencode(const VevoMessage *records, guint count)
{
  guint8 out[16 * 8 + VEVO_MAX_RECORD_BYTES];
  if (count == 0)
    return;
  if (records[0].type == VEVO_MSG_FEEDBACK && count > 8)
    count = 8;
  gsize n = vevo_encode_message(out, records, count);
  if (n > sizeof out)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  VevoMessage records[8];
  memset(records, 0, sizeof records);
  guint count = 0;
  if (vevo_decode_message(records, 8, data, size, &count))
    reencode(records, count);
  if (count > 8)
    __builtin_trap();
  kez::vevo::walk_records(data, size, [](const VevoMessage &r) { reencode(&r, 1); });
  kez::vevo::carries_idr_slice(data, size);
  return 0;
}
