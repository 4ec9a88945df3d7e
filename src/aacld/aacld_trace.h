/* The trace block that the decoder's and the encoder's trace operations print: the record's
 * address, both magic words and the configuration's sizes, one labelled line each. */
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace aacld
{

/* @rec is a codec record with its object magic and its configuration cfg; @cls the class its
 * configuration magic must carry to be valid. Returns the label width used. */
template <typename Record>
int aacld_printConfig(const Record *rec, const char *title, int width, uint32_t cls,
                      const char *inUnit, const char *outUnit)
{
  if (width < 12)
    width = 11;
  const auto &c = rec->cfg;
  printf("%s\r\n", title);
  printf("  %-*s : 0x%08X\r\n", width, "addr", (unsigned)(uintptr_t)rec);
  printf("  %-*s : %04x (.base=%04x)\r\n", width, "magic (obj)", rec->magic >> 16,
         rec->magic & 0xffff);
  printf("  %-*s : %04x (.base=%04x) - %s\r\n", width, "magic (cfg)", c.magic >> 16,
         c.magic & 0xffff, (c.magic >> 16) == cls ? "valid" : "invalid");
  printf("  %-*s : %u bps\r\n", width, "bitrate", (unsigned)c.bitrate);
  printf("  %-*s : %u Hz\r\n", width, "samplerate", (unsigned)c.samplerate);
  printf("  %-*s : %u ms\r\n", width, "buflen", (unsigned)c.buflen);
  printf("  %-*s : %u %s\r\n", width, "buflen in", (unsigned)c.buflenIn, inUnit);
  printf("  %-*s : %u %s\r\n", width, "buflen out", (unsigned)c.buflenOut, outUnit);
  printf("  %-*s : %u\r\n", width, "channels", (unsigned)c.channels);
  return width;
}

} // namespace aacld
