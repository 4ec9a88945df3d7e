// Payloaders and depayloaders for H.224 far-end camera control, AAC-LD in LATM and G.722.1.
#pragma once

#include <gst/gst.h>
#include <gst/rtp/gstrtpbaseaudiopayload.h>
#include <gst/rtp/gstrtpbasedepayload.h>
#include <gst/rtp/gstrtpbasepayload.h>

// Declares the instance and class structures and type functions of three payloader and depayloader
// pairs built on the GStreamer RTP base classes. In each structure the parent comes first, because
// GObject casts a pointer to the element into a pointer to its base. Only the G.722.1 payloader
// derives from the audio payload base, and only the G.722.1 pair adds state of its own.
G_BEGIN_DECLS

// Largest H.224 or AAC-LD input sent: what the connection handler can carry in one datagram.
#define RUX_RTP_MAX_UNFRAGMENTED 4084

typedef struct {
  GstRTPBasePayload parent;
} RuxRtpH224Pay;
typedef struct {
  GstRTPBasePayloadClass parent_class;
} RuxRtpH224PayClass;
typedef struct {
  GstRTPBaseDepayload parent;
} RuxRtpH224Depay;
typedef struct {
  GstRTPBaseDepayloadClass parent_class;
} RuxRtpH224DepayClass;

typedef struct {
  GstRTPBasePayload parent;
} GstRtpAACLDPay;
typedef struct {
  GstRTPBasePayloadClass parent_class;
} GstRtpAACLDPayClass;
typedef struct {
  GstRTPBaseDepayload parent;
} GstRtpAACLDDepay;
typedef struct {
  GstRTPBaseDepayloadClass parent_class;
} GstRtpAACLDDepayClass;

typedef struct {
  GstRTPBaseAudioPayload parent;
  gint bitrate;
  gint frame_duration_ms;
} GstRtpG7221Pay;
typedef struct {
  GstRTPBaseAudioPayloadClass parent_class;
} GstRtpG7221PayClass;
typedef struct {
  GstRTPBaseDepayload parent;
  gint bitrate;
} GstRtpG7221Depay;
typedef struct {
  GstRTPBaseDepayloadClass parent_class;
} GstRtpG7221DepayClass;

// Each of these returns the GType of its element; the G_BEGIN_DECLS block gives them C linkage, so
// C and C++ code link against the same names.
GType rux_rtp_h224_pay_get_type(void);
GType rux_rtp_h224_depay_get_type(void);
GType gst_rtp_aacld_pay_get_type(void);
GType gst_rtp_aacld_depay_get_type(void);
GType gst_rtp_g7221_pay_get_type(void);
GType gst_rtp_g7221_depay_get_type(void);

G_END_DECLS
