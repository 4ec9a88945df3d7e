// ruxsrtpencoder and ruxsrtpdecoder: SRTP and SRTCP protection of a media session's packets,
// and the crypto-settings text "<suite>|MKI:<length>:<value>|<hex key and salt>".
#pragma once

#include <gst/gst.h>

#include "srtplib.h"

G_BEGIN_DECLS

// Resets to the unencrypted state.
void rux_srtp_crypt_params_reset(RuxSrtpCryptParams *params);
gboolean rux_srtp_crypt_params_equal(const RuxSrtpCryptParams *a, const RuxSrtpCryptParams *b);

// Parses a crypto-settings text. NULL or empty: FALSE, params untouched. A malformed text
// (fewer than three fields, an unknown or unsupported suite, a bad MKI, a key field short of
// key and salt or not hexadecimal): FALSE with a warning, params reset. SRTCP always takes
// the 80-bit tag.
gboolean rux_srtp_crypt_params_init_from_string(RuxSrtpCryptParams *params, const gchar *text,
                                                guint packet_type);

// The displayable method text ("AES CM 128-Bit SHA1 80-bit HMAC", "Unencrypted", ...).
const gchar *rux_srtp_crypt_params_method(const RuxSrtpCryptParams *params);

// What both elements keep.
typedef struct {
  GMutex lock;
  guint packet_type;
  guint ssrc;
  SRTPSession *session; // NULL until valid settings are applied
  RuxSrtpCryptParams params;
  gboolean enabled;
  // A malformed text was applied: every packet is dropped until a valid or empty one comes.
  gboolean refused;
} RuxSrtpState;

#define RUX_TYPE_SRTP_ENCODER (rux_srtp_encoder_get_type())
#define RUX_SRTP_ENCODER(obj)                                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_SRTP_ENCODER, RuxSRTPEncoder))

typedef struct _RuxSRTPEncoder RuxSRTPEncoder;
typedef struct _RuxSRTPEncoderClass RuxSRTPEncoderClass;

struct _RuxSRTPEncoder {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  RuxSrtpState state;
};

struct _RuxSRTPEncoderClass {
  GstElementClass parent_class;
};

GType rux_srtp_encoder_get_type(void);

#define RUX_TYPE_SRTP_DECODER (rux_srtp_decoder_get_type())
#define RUX_SRTP_DECODER(obj)                                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), RUX_TYPE_SRTP_DECODER, RuxSRTPDecoder))

typedef struct _RuxSRTPDecoder RuxSRTPDecoder;
typedef struct _RuxSRTPDecoderClass RuxSRTPDecoderClass;

struct _RuxSRTPDecoder {
  GstElement parent;
  GstPad *sinkpad;
  GstPad *srcpad;
  RuxSrtpState state;
  guint failures;
  guint threshold;
  gboolean failure_posted;
  gint64 last_authenticated; // monotonic time of the last good packet, 0 before the first
};

struct _RuxSRTPDecoderClass {
  GstElementClass parent_class;
  void (*reset_authentication_failures)(RuxSRTPDecoder *decoder);
  void (*set_crypto_enabled)(RuxSRTPDecoder *decoder, gboolean enabled);
};

GType rux_srtp_decoder_get_type(void);

void rux_srtp_decoder_reset_authentication_failures(RuxSRTPDecoder *decoder);
void rux_srtp_decoder_set_crypto_enabled(RuxSRTPDecoder *decoder, gboolean enabled);

G_END_DECLS
