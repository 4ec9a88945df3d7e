// Raw frames for the encoder cores: in place when the buffer already has the core's layout,
// else one aligned copy, packing the strided planes of the 1.x layout row by row.
#include "ruxi420input.h"

#include <cstring>

namespace
{

// Does all its work in the constructor and hands the result out through data(). A contiguous frame
// is read through map_, which stays mapped until the destructor; any other goes through a
// GstVideoFrame that is unmapped as soon as its rows are in scratch_. data_ is set last on each
// path that succeeds, so a failed allocation or frame mapping leaves it null.
guint8 *align16(guint8 *p)
{
  return reinterpret_cast<guint8 *>((reinterpret_cast<guintptr>(p) + 15) & ~guintptr(15));
}

} // namespace

RuxI420Input::RuxI420Input(GstElement *element, GstBuffer *buf, const GstVideoInfo *info)
    : buf_(buf)
{
  const guint w = GST_VIDEO_INFO_WIDTH(info), h = GST_VIDEO_INFO_HEIGHT(info);
  const gsize frame = static_cast<gsize>(w) * h * 3 / 2;
  // For 640x480 this asks for strides 640, 320 and 320 and chroma offsets 307200 and 384000. A
  // luma stride padded to 644 for a width of 642 fails the test, and so does a buffer with its own
  // video meta, whose layout may differ from info.
  const bool contiguous = GST_VIDEO_INFO_PLANE_STRIDE(info, 0) == static_cast<gint>(w) &&
                          GST_VIDEO_INFO_PLANE_STRIDE(info, 1) == static_cast<gint>(w / 2) &&
                          GST_VIDEO_INFO_PLANE_STRIDE(info, 2) == static_cast<gint>(w / 2) &&
                          GST_VIDEO_INFO_PLANE_OFFSET(info, 1) == static_cast<gsize>(w) * h &&
                          GST_VIDEO_INFO_PLANE_OFFSET(info, 2) ==
                              static_cast<gsize>(w) * h + static_cast<gsize>(w / 2) * (h / 2) &&
                          !gst_buffer_get_video_meta(buf);
  if (contiguous) {
    if (!gst_buffer_map(buf, &map_, GST_MAP_READ) || map_.size < frame)
      return;
    mapped_ = true;
    if ((reinterpret_cast<guintptr>(map_.data) & 15) == 0) {
      data_ = map_.data;
      return;
    }
    // align16 moves the pointer up by at most 15 bytes, so the 15 spare bytes keep the whole frame
    // inside the block.
    scratch_ = static_cast<guint8 *>(g_try_malloc(frame + 15));
    if (!scratch_) {
      GST_WARNING_OBJECT(element,
                         "Failed allocating %u bytes for aligned input buffer. Skip encoding",
                         static_cast<guint>(frame + 15));
      return;
    }
    memcpy(align16(scratch_), map_.data, frame);
    data_ = align16(scratch_);
    return;
  }
  GstVideoFrame vframe;
  if (!gst_video_frame_map(&vframe, const_cast<GstVideoInfo *>(info), buf, GST_MAP_READ)) {
    GST_WARNING_OBJECT(element, "Cannot map the input frame. Skip encoding");
    return;
  }
  scratch_ = static_cast<guint8 *>(g_try_malloc(frame + 15));
  if (!scratch_) {
    gst_video_frame_unmap(&vframe);
    GST_WARNING_OBJECT(element,
                       "Failed allocating %u bytes for aligned input buffer. Skip encoding",
                       static_cast<guint>(frame + 15));
    return;
  }
  // out runs on through all three planes, so each plane starts right where the one before it
  // ended.
  guint8 *out = align16(scratch_);
  for (int p = 0; p < 3; p++) {
    const guint pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    const guint8 *src = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&vframe, p));
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vframe, p);
    for (guint y = 0; y < ph; y++, out += pw)
      memcpy(out, src + static_cast<gsize>(y) * stride, pw);
  }
  gst_video_frame_unmap(&vframe);
  data_ = align16(scratch_);
}

RuxI420Input::~RuxI420Input()
{
  g_free(scratch_);
  if (mapped_)
    gst_buffer_unmap(buf_, &map_);
}
