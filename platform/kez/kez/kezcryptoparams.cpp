/* KezCryptoParams: four SRTP parameter blocks (audio and video, transmit and receive). */
#include "kezcryptoparams.h"

#include "kezassert.h"
#include "kezcryptoparams.priv.h"

// Gives out the addresses of four blocks stored inside the object: audio then video for sending at
// indexes 0 and 1, audio then video for receiving at 2 and 3. Nothing is copied, so what a caller
// writes through a pointer lands in the object itself. The build stops if a block's real size
// differs from the public constant that callers rely on.
static_assert(sizeof(((KezCryptoParamsPrivate *)nullptr)->blocks[0]) ==
                  KEZ_CRYPTO_PARAMS_BLOCK_SIZE,
              "block size");

gpointer kez_crypto_params_get_audio_tx_params(KezCryptoParams *self)
{
  KEZ_ASSERT(self);
  return self->priv->blocks[0];
}

gpointer kez_crypto_params_get_video_tx_params(KezCryptoParams *self)
{
  KEZ_ASSERT(self);
  return self->priv->blocks[1];
}

gpointer kez_crypto_params_get_audio_rx_params(KezCryptoParams *self)
{
  KEZ_ASSERT(self);
  return self->priv->blocks[2];
}

gpointer kez_crypto_params_get_video_rx_params(KezCryptoParams *self)
{
  KEZ_ASSERT(self);
  return self->priv->blocks[3];
}
