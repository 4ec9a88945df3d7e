/* KezCryptoParams: four SRTP parameter blocks (audio and video, transmit and receive). */
#pragma once

#include "kezcryptoparams.gen.h"

G_BEGIN_DECLS

/* Size in bytes of each block. */
#define KEZ_CRYPTO_PARAMS_BLOCK_SIZE 4216

/* The address of a block inside the object; valid while the object lives. */
KEZ_API gpointer kez_crypto_params_get_audio_tx_params(KezCryptoParams *self);
KEZ_API gpointer kez_crypto_params_get_video_tx_params(KezCryptoParams *self);
KEZ_API gpointer kez_crypto_params_get_audio_rx_params(KezCryptoParams *self);
KEZ_API gpointer kez_crypto_params_get_video_rx_params(KezCryptoParams *self);

G_END_DECLS
