// Helpers of the H.264 element tests: GStreamer set-up with the elements registered,
// synthetic I420 frames, and NAL units of the output.
#pragma once

#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

#include <cstdint>
#include <string>
#include <vector>

#include "gstruxh264fractal.h"

using Bytes = std::vector<uint8_t>;

class H264ElementTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    gst_init(nullptr, nullptr);
    static bool registered = false;
    if (!registered)
      registered = rux_h264f_codec_plugin_init(nullptr);
    ASSERT_TRUE(registered);
  }
};

inline Bytes fromBuffer(GstBuffer *buf)
{
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_READ);
  Bytes b(map.data, map.data + map.size);
  gst_buffer_unmap(buf, &map);
  return b;
}

// A moving picture: a gradient with a square that moves with n, so P pictures carry motion.
inline Bytes syntheticFrame(int w, int h, int n)
{
  Bytes f(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const bool in_square =
          x >= (n * 3) % (w - 16) && x < (n * 3) % (w - 16) + 16 && y >= 8 && y < 24;
      f[static_cast<size_t>(y) * w + x] =
          in_square ? 230 : static_cast<uint8_t>((x + 2 * y) & 0xff);
    }
  for (size_t i = static_cast<size_t>(w) * h; i < f.size(); i++)
    f[i] = static_cast<uint8_t>(128 + (i % 7));
  return f;
}

// The frame in GStreamer's own I420 layout (rows padded to 4 bytes).
inline GstBuffer *frameBuffer(int w, int h, int n, GstClockTime pts)
{
  Bytes f = syntheticFrame(w, h, n);
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, w, h);
  GstBuffer *b = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstMapInfo map;
  gst_buffer_map(b, &map, GST_MAP_WRITE);
  const uint8_t *src = f.data();
  for (int p = 0; p < 3; p++) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    for (int y = 0; y < ph; y++, src += pw)
      memcpy(map.data + GST_VIDEO_INFO_PLANE_OFFSET(&info, p) +
                 static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, p),
             src, pw);
  }
  gst_buffer_unmap(b, &map);
  GST_BUFFER_PTS(b) = pts;
  GST_BUFFER_DURATION(b) = GST_SECOND / 30;
  return b;
}

inline std::string rawCaps(int w, int h, int fps_n = 30, int fps_d = 1)
{
  return "video/x-raw,format=I420,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         ",framerate=" + std::to_string(fps_n) + "/" + std::to_string(fps_d);
}

// NAL unit types of every start-code-delimited unit in a buffer.
inline std::vector<int> nalTypes(const Bytes &b)
{
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1f);
      i += 2;
    }
  return types;
}

inline int firstNalType(const Bytes &b)
{
  return b.size() > 4 ? b[4] & 0x1f : -1;
}
