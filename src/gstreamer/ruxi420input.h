// A raw I420 frame in the encoder core's layout: planes back to back, 16-byte aligned.
#pragma once

#include <gst/video/video.h>

class RuxI420Input
{
public:
  // Reads buf, whose layout info describes; data() is NULL when the frame cannot be read.
  RuxI420Input(GstElement *element, GstBuffer *buf, const GstVideoInfo *info);
  ~RuxI420Input();
  RuxI420Input(const RuxI420Input &) = delete;
  RuxI420Input &operator=(const RuxI420Input &) = delete;
  const guint8 *data() const { return data_; }

private:
  GstBuffer *buf_;
  GstMapInfo map_{};
  bool mapped_ = false;
  guint8 *scratch_ = nullptr;
  const guint8 *data_ = nullptr;
};
