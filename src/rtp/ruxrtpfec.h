// ruxrtpfecencoder and ruxrtpfecdecoder: RFC 5109 forward error correction of a media
// session's RTP packets.
#pragma once

#include <gst/gst.h>

#include "fec_rfc5109.h"

G_BEGIN_DECLS

// Marks a media packet the decoder rebuilt from an FEC packet. The first flags past
// GST_BUFFER_FLAG_LAST belong to the RTP library: rtpjitterbuffer drops a packet flagged as a
// retransmission it did not ask for.
#define RUX_RTP_FEC_BUFFER_FLAG_RECOVERED ((GstBufferFlags)(GST_BUFFER_FLAG_LAST << 8))

// Frame types that the video encoder announces with custom downstream events.
enum {
  RUX_RTP_FEC_FRAME_NONE = -1,
  RUX_RTP_FEC_FRAME_I = 0,
  RUX_RTP_FEC_FRAME_P = 1,
  RUX_RTP_FEC_FRAME_LONG_TERM = 2,
  RUX_RTP_FEC_FRAME_SUPER_P = 3,
  RUX_RTP_FEC_FRAME_DISCARDABLE = 4,
};

#define RUX_TYPE_RTP_FEC_ENCODER (rux_rtp_fec_encoder_get_type())
#define RUX_RTP_FEC_ENCODER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_RTP_FEC_ENCODER, RuxRtpFecEncoder))

typedef struct _RuxRtpFecEncoder RuxRtpFecEncoder;
typedef struct _RuxRtpFecEncoderClass RuxRtpFecEncoderClass;

struct _RuxRtpFecEncoder {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  GMutex lock;
  gboolean enabled;
  FecRfc5109Tx tx;
  guint max_interval;
  guint payload_number;
  gboolean use_frame_type;
  guint sent;
  gint frame_type;
};

struct _RuxRtpFecEncoderClass {
  GstElementClass parent_class;
};

GType rux_rtp_fec_encoder_get_type(void);

#define RUX_TYPE_RTP_FEC_DECODER (rux_rtp_fec_decoder_get_type())
#define RUX_RTP_FEC_DECODER(obj)                                                                   \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_RTP_FEC_DECODER, RuxRtpFecDecoder))

typedef struct _RuxRtpFecDecoder RuxRtpFecDecoder;
typedef struct _RuxRtpFecDecoderClass RuxRtpFecDecoderClass;

// A rebuilt packet, remembered so its late original can be dropped.
typedef struct {
  guint32 ssrc;
  guint16 seq;
  guint life; // media packets left
} RuxRtpFecRecent;

#define RUX_RTP_FEC_RECENT_SLOTS 8

struct _RuxRtpFecDecoder {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  GMutex lock;
  gboolean enabled;
  FecRfc5109Rx rx;
  guint payload_number;
  RuxRtpFecRecent recent[RUX_RTP_FEC_RECENT_SLOTS];
  guint recent_next;
  guint recovered;
  GHashTable *recovered_per_ssrc; // SSRC -> guint64 *, kept across enables
};

struct _RuxRtpFecDecoderClass {
  GstElementClass parent_class;
  guint64 (*get_recovered_count)(RuxRtpFecDecoder *decoder, guint ssrc);
};

GType rux_rtp_fec_decoder_get_type(void);

G_END_DECLS
