/* KezHold: a call's hold mode as the local side's SDP direction, and its transitions. */
#include "kezhold.h"

#include "kezassert.h"
#include "kezhold.priv.h"

// Tracks which way media flows in a call as a two-bit mode, guarded by a mutex together with one
// saved earlier mode. A local hold or resume saves the mode and switches at once, before the far
// end has answered. An acceptance then replaces the mode with the mirror of what the far end
// states, and a rejection puts the saved one back. Media endpoints take the mode only when it is
// pushed to them.
void kez_hold_init_hook(KezHold *self)
{
  self->priv->mode = KEZ_HOLD_MODE_SEND_RECEIVE;
  self->priv->saved_mode = KEZ_HOLD_MODE_SEND_RECEIVE;
}

gint kez_hold_mode(KezHold *hold)
{
  KEZ_ASSERT(hold);
  g_mutex_lock(&hold->priv->mutex);
  gint mode = hold->priv->mode;
  g_mutex_unlock(&hold->priv->mutex);
  return mode;
}

void kez_hold_outgoing_hold(KezHold *hold)
{
  KEZ_ASSERT(hold);
  KezHoldPrivate *priv = hold->priv;
  g_mutex_lock(&priv->mutex);
  // Must come before the change below, as this is the value a rejection restores; only one step
  // back is kept.
  priv->saved_mode = priv->mode;
  // Holding takes away the receive bit: send-receive (3) becomes send-only (1), and receive-only
  // (2) becomes inactive (0).
  priv->mode =
      priv->mode == KEZ_HOLD_MODE_RECEIVE_ONLY ? KEZ_HOLD_MODE_INACTIVE : KEZ_HOLD_MODE_SEND_ONLY;
  g_mutex_unlock(&priv->mutex);
}

void kez_hold_outgoing_resume(KezHold *hold)
{
  KEZ_ASSERT(hold);
  KezHoldPrivate *priv = hold->priv;
  g_mutex_lock(&priv->mutex);
  priv->saved_mode = priv->mode;
  // Gives the receive bit back: send-only (1) becomes send-receive (3), and inactive (0) becomes
  // receive-only (2).
  priv->mode = priv->mode == KEZ_HOLD_MODE_SEND_ONLY ? KEZ_HOLD_MODE_SEND_RECEIVE
                                                     : KEZ_HOLD_MODE_RECEIVE_ONLY;
  g_mutex_unlock(&priv->mutex);
}

void kez_hold_incoming_mode(KezHold *hold, gint far_end_mode)
{
  KEZ_ASSERT(hold);
  // Indexed by the far end's mode, so the order must follow the enum values. The two bits swap: a
  // far end that only sends (1) makes us receive-only (2).
  static const gint mirror[] = {KEZ_HOLD_MODE_INACTIVE, KEZ_HOLD_MODE_RECEIVE_ONLY,
                                KEZ_HOLD_MODE_SEND_ONLY, KEZ_HOLD_MODE_SEND_RECEIVE};
  KEZ_ASSERT(far_end_mode >= 0 && far_end_mode <= 3);
  g_mutex_lock(&hold->priv->mutex);
  hold->priv->mode = mirror[far_end_mode];
  g_mutex_unlock(&hold->priv->mutex);
}

void kez_hold_incoming_hold(KezHold *hold, gint far_end_mode)
{
  kez_hold_incoming_mode(hold, far_end_mode);
}

void kez_hold_incoming_resume(KezHold *hold, gint far_end_mode)
{
  kez_hold_incoming_mode(hold, far_end_mode);
}

// The far end's answer decides, so the mode may differ from the one kez_hold_outgoing_hold set.
void kez_hold_hold_accepted(KezHold *hold, gint far_end_mode)
{
  kez_hold_incoming_mode(hold, far_end_mode);
}

void kez_hold_resume_accepted(KezHold *hold, gint far_end_mode)
{
  kez_hold_incoming_mode(hold, far_end_mode);
}

void kez_hold_hold_rejected(KezHold *hold)
{
  KEZ_ASSERT(hold);
  g_mutex_lock(&hold->priv->mutex);
  hold->priv->mode = hold->priv->saved_mode;
  g_mutex_unlock(&hold->priv->mutex);
}

void kez_hold_resume_rejected(KezHold *hold)
{
  // One restore serves both cases, since hold and resume save into the same field.
  kez_hold_hold_rejected(hold);
}

gboolean kez_hold_is_on_hold(KezHold *hold)
{
  return kez_hold_mode(hold) != KEZ_HOLD_MODE_SEND_RECEIVE;
}

gboolean kez_hold_is_remote_held(KezHold *hold)
{
  // Read once, so both comparisons see the same mode even if another thread changes it.
  gint mode = kez_hold_mode(hold);
  return mode == KEZ_HOLD_MODE_INACTIVE || mode == KEZ_HOLD_MODE_SEND_ONLY;
}

gboolean kez_hold_supports_send(gint mode)
{
  return mode == KEZ_HOLD_MODE_SEND_ONLY || mode == KEZ_HOLD_MODE_SEND_RECEIVE;
}

gboolean kez_hold_supports_receive(gint mode)
{
  return mode == KEZ_HOLD_MODE_RECEIVE_ONLY || mode == KEZ_HOLD_MODE_SEND_RECEIVE;
}

gint kez_hold_combine(gint a, gint b)
{
  // Keeps the directions both modes allow: 3 & 1 is send-only, 1 & 2 is inactive.
  return a & b;
}

gint kez_hold_disable_receive(gint mode)
{
  if (mode == KEZ_HOLD_MODE_RECEIVE_ONLY)
    return KEZ_HOLD_MODE_INACTIVE;
  if (mode == KEZ_HOLD_MODE_SEND_RECEIVE)
    return KEZ_HOLD_MODE_SEND_ONLY;
  return mode;
}

void kez_hold_modify_media_endpoint(KezHold *hold, KezMediaEndpoint *endpoint)
{
  KEZ_ASSERT(hold);
  g_return_if_fail(KEZ_IS_MEDIA_ENDPOINT(endpoint));
  // kez_hold_mode has released the mutex before the endpoint is called, so the endpoint's code
  // does not run under it.
  kez_media_endpoint_set_on_hold_mode(endpoint, kez_hold_mode(hold));
}
