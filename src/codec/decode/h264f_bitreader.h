// RBSP bit reader over one NAL unit; the emulation-prevention bytes are removed in place.
#pragma once

#include <cstdint>

struct h264f_bitreader {
  const uint8_t *data; // unescaped payload
  int32_t size;        // payload bytes
  int64_t pos;         // bits consumed
  // Set once a read ran past the payload or met a code word no stream can hold; every
  // later read returns zeros, so loops over syntax end.
  int32_t overrun;
};

void h264f_bitreader_init(h264f_bitreader *br, uint8_t *data, int32_t length);
uint32_t h264f_show_bits(const h264f_bitreader *br, int n);
uint32_t h264f_read_bits(h264f_bitreader *br, int n);
void h264f_skip_bits(h264f_bitreader *br, int n);
uint32_t h264f_read_byte(h264f_bitreader *br);
uint32_t h264f_read_ue(h264f_bitreader *br);
int32_t h264f_read_se(h264f_bitreader *br);
void h264f_byte_align(h264f_bitreader *br);
void h264f_rbsp_trailing_bits(h264f_bitreader *br);
int h264f_more_rbsp_data(const h264f_bitreader *br);
int64_t h264f_bits_left(const h264f_bitreader *br);
uint32_t h264f_bytes_left(const h264f_bitreader *br);
