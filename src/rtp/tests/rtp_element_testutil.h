// Helpers of the ruxrtp element tests: GStreamer set-up, buffers from and to bytes, RTP and
// RTCP packets.
#pragma once

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtp_test_packet.h"
#include "ruxrtp.h"

using Bytes = std::vector<uint8_t>;

// GStreamer with the elements registered statically, once per test program.
class RtpElementTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static bool registered = false;
    if (!registered)
      registered = rux_rtp_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

inline GstBuffer *toBuffer(const Bytes &b)
{
  return b.empty() ? gst_buffer_new() : gst_buffer_new_memdup(b.data(), b.size());
}

inline Bytes fromBuffer(GstBuffer *buf)
{
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  Bytes b(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  return b;
}

// Takes the buffer.
inline Bytes takeBytes(GstBuffer *buf)
{
  Bytes b = fromBuffer(buf);
  gst_buffer_unref(buf);
  return b;
}

inline Bytes rtp(uint16_t seq, uint32_t ssrc, size_t payload, uint8_t seed = 0, bool marker = false,
                 uint32_t ts = 0)
{
  return rtpTestPacket(seq, ts ? ts : seq * 160u, ssrc, payload, seed, marker, 0, -1, 0);
}

inline void put32(Bytes &b, uint32_t v)
{
  for (int i = 3; i >= 0; i--)
    b.push_back(uint8_t(v >> (8 * i)));
}

// One RTCP packet: header with count and type, then the given 32-bit words.
inline Bytes rtcpPacket(uint8_t count, uint8_t type, const std::vector<uint32_t> &words)
{
  Bytes b = {uint8_t(0x80 | count), type, 0, uint8_t(words.size())};
  for (uint32_t w : words)
    put32(b, w);
  return b;
}

inline Bytes senderReport(uint32_t ssrc)
{
  return rtcpPacket(0, 200, {ssrc, 0x11111111, 0x22222222, 0x33333333, 5, 800});
}
inline Bytes receiverReport(uint32_t ssrc)
{
  return rtcpPacket(0, 201, {ssrc});
}
inline Bytes sdes(uint32_t ssrc)
{
  // One CNAME item "ab", end of items, padded to a word.
  Bytes b = rtcpPacket(1, 202, {ssrc, 0x01026162, 0});
  return b;
}
inline Bytes app(uint32_t ssrc)
{
  return rtcpPacket(0, 204, {ssrc, 0x50534350 /* "PSCP" */, 0xABCDEF01});
}
// Picture-loss indication from sender to media.
inline Bytes pli(uint32_t sender, uint32_t media)
{
  return rtcpPacket(1, 206, {sender, media});
}
inline Bytes nack(uint32_t sender, uint32_t media)
{
  return rtcpPacket(1, 205, {sender, media, 0x00010000});
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
