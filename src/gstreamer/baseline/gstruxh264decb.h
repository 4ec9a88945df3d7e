// ruxdec_h264b: H.264 NAL units in, packed I420 pictures out.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define RUX_TYPE_H264_DECB (rux_h264decb_get_type())
#define RUX_H264_DECB(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_H264_DECB, RuxH264DecB))
#define RUX_IS_H264_DECB(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), RUX_TYPE_H264_DECB))

typedef struct _RuxH264DecB RuxH264DecB;
typedef struct _RuxH264DecBClass RuxH264DecBClass;

// One empty slot per signal, in the order they are installed.
struct _RuxH264DecBClass {
  GstElementClass parent_class;
  void (*request_current_rtp_time)(RuxH264DecB *self, guint32 *rtp_time);
  void (*ack_nack_reference_frame)(RuxH264DecB *self, gboolean ack, gint frame_num, guint rtp_time);
  void (*out_of_sync)(RuxH264DecB *self, gint frame_num, guint rtp_time);
  void (*fast_pic_update)(RuxH264DecB *self);
  void (*received_flux_sei)(RuxH264DecB *self, gpointer buffer);
};

GType rux_h264decb_get_type(void);

// The largest picture the decoder core is made for.
#define RUX_H264_DECB_MAX_WIDTH 1920
#define RUX_H264_DECB_MAX_HEIGHT 1088

// Splits a buffer into its NAL units: with a leading start code every further
// start-code-delimited unit is one unit; without one, the whole buffer is one unit. Calls
// unit(data, size, start_code_len, user) for each non-empty unit.
void rux_h264decb_split_nal_units(const guint8 *data, gsize size,
                                  void (*unit)(const guint8 *, gsize, guint, gpointer),
                                  gpointer user);

G_END_DECLS
