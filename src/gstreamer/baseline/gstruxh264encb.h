// ruxenc_h264b: raw I420 frames in, one H.264 NAL unit per buffer out.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define RUX_TYPE_H264_ENCB (rux_h264_encb_get_type())
#define RUX_H264_ENCB(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_H264_ENCB, RuxH264EncB))
#define RUX_IS_H264_ENCB(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), RUX_TYPE_H264_ENCB))

typedef struct _RuxH264EncB RuxH264EncB;
typedef struct _RuxH264EncBClass RuxH264EncBClass;

// One slot per signal, in the order they are installed.
struct _RuxH264EncBClass {
  GstElementClass parent_class;
  void (*frame_skipped)(RuxH264EncB *self, GstBuffer *buffer, GstPad *pad);
  void (*request_rtp_base_time)(RuxH264EncB *self, guint32 *base);
  void (*acked_nacked_reference_frame)(RuxH264EncB *self, gboolean ack, gint frame_num,
                                       guint rtp_time);
  void (*fast_pic_update)(RuxH264EncB *self);
  void (*out_of_sync)(RuxH264EncB *self, gint frame_num, guint rtp_time);
  void (*send_sei)(RuxH264EncB *self, gpointer buffer);
};

GType rux_h264_encb_get_type(void);

G_END_DECLS
