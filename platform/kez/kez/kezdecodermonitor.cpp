/* KezDecoderMonitor: asks for a full picture update when a video decoder is not happy. */
#include "kezdecodermonitor.h"

#include "kezconference.h"
#include "kezdecodermonitor.priv.h"
#include "kezfullupdatepacer.h"

namespace
{

// Under the mutex: the policy's flag, FALSE when closed or without a policy.
gboolean policy_says(KezDecoderMonitorPrivate *priv, const char *flag)
{
  gboolean value = FALSE;
  if (!priv->closed && priv->policy)
    g_object_get(priv->policy, flag, &value, NULL);
  return value;
}

// Runs in the thread that notifies "happy". The mutex covers the policy, the pacers and the weak
// reference; it is released before the listener, the pad or the conference is called, so that code
// they run may take it again without a deadlock.
void on_happy(GObject *object, GParamSpec *, gpointer data)
{
  KezDecoderMonitor *self = KEZ_DECODER_MONITOR(data);
  KezDecoderMonitorPrivate *priv = self->priv;
  gboolean happy = TRUE;
  g_object_get(object, "happy", &happy, NULL);
  if (happy) {
    // The decoder recovered: a key frame arrived, so the next loss may ask at once.
    g_mutex_lock(&priv->mutex);
    priv->pli_pacer.recovered();
    priv->sip_pacer.recovered();
    g_mutex_unlock(&priv->mutex);
  } else {
    // The property read returns a reference of its own, which keeps the listener alive through the
    // call even if it is replaced meanwhile.
    KezDecoderMonitorListener *listener = NULL;
    g_object_get(self, "listener", &listener, NULL);
    if (listener) {
      kez_decoder_monitor_listener_on_sadness(listener);
      g_object_unref(listener);
    }
    if (GST_IS_ELEMENT(object)) {
      g_mutex_lock(&priv->mutex);
      // The policy is asked first, so a closed monitor or a cleared flag stops here without the
      // pacer being asked.
      gboolean pli = policy_says(priv, "use-rtcp-pli") && priv->pli_pacer.ask(priv->now_us());
      g_mutex_unlock(&priv->mutex);
      if (pli) {
        GstPad *pad = gst_element_get_static_pad(GST_ELEMENT(object), "sink");
        if (pad) {
          g_debug("Transmitting a PLI event via the pipeline.");
          // Pushed from the decoder's sink pad, the event goes to the linked peer and on upstream,
          // towards the source of the stream. The push takes over the event, so there is nothing
          // to release but the pad.
          gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                       gst_structure_new_empty("send-pli")));
          gst_object_unref(pad);
        }
      }
      // The lock is taken anew, so a close that came in since the PLI step is noticed here. The
      // two flags are independent: with both set, one unhappy notice can lead to a PLI and a FUR.
      g_mutex_lock(&priv->mutex);
      KezConference *conference =
          policy_says(priv, "use-sip-fur")
              ? static_cast<KezConference *>(g_weak_ref_get(&priv->conference_ref))
              : NULL;
      // The weak reference gives a strong one, or NULL once the conference is gone. A strong one
      // must be dropped below even when the pacer refuses.
      const bool fur = conference && priv->sip_pacer.ask(priv->now_us());
      g_mutex_unlock(&priv->mutex);
      if (fur) {
        g_debug("Transmitting a FUR message using the conference object.");
        kez_conference_send_fur(conference);
      }
      if (conference)
        g_object_unref(conference);
    }
  }
  g_object_set(self, "last-happy", happy, NULL);
}

} // namespace

void kez_decoder_monitor_init_hook(KezDecoderMonitor *self)
{
  // The conference is held weakly, so the monitor does not keep it alive. The weak reference has
  // to be initialised before the property code may set or read it.
  g_weak_ref_init(&self->priv->conference_ref, NULL);
}

void kez_decoder_monitor_finalize_hook(KezDecoderMonitor *self)
{
  // GObject keeps track of where a weak reference lives, so it must be cleared before the private
  // data is freed.
  g_weak_ref_clear(&self->priv->conference_ref);
}

void kez_decoder_monitor_custom_set_property(KezDecoderMonitor *self, guint prop_id,
                                             const GValue *value)
{
  if (prop_id == KEZ_DECODER_MONITOR_PROP_CONFERENCE) {
    g_mutex_lock(&self->priv->mutex);
    // A NULL object empties the weak reference.
    g_weak_ref_set(&self->priv->conference_ref, g_value_get_object(value));
    g_mutex_unlock(&self->priv->mutex);
  }
}

void kez_decoder_monitor_custom_get_property(KezDecoderMonitor *self, guint prop_id, GValue *value)
{
  // The strong reference from the weak one passes to the value, which releases it; an extra unref
  // here would be one too many.
  if (prop_id == KEZ_DECODER_MONITOR_PROP_CONFERENCE)
    g_value_take_object(value, g_weak_ref_get(&self->priv->conference_ref));
}

void kez_decoder_monitor_watch(KezDecoderMonitor *self, GstElement *decoder)
{
  g_return_if_fail(KEZ_IS_DECODER_MONITOR(self));
  g_return_if_fail(GST_IS_ELEMENT(decoder));
  KezDecoderMonitorPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  // A second element is refused even if it is the one already watched, and after a close the
  // refusal is final.
  gboolean refused = priv->closed || priv->element != NULL;
  if (!refused) {
    // The reference kept here guarantees that the element still exists when close disconnects the
    // handler.
    priv->element = GST_ELEMENT(gst_object_ref(decoder));
    priv->handler = g_signal_connect(decoder, "notify::happy", G_CALLBACK(on_happy), self);
  }
  g_mutex_unlock(&priv->mutex);
  if (refused)
    g_warning("Decoder monitor watches one element and is %s", priv->closed ? "closed" : "busy");
}

// Replaces the time source whose value is handed to both pacers. NULL is refused because on_happy
// calls the function without a check.
void kez_decoder_monitor_set_clock(KezDecoderMonitor *self, gint64 (*now_us)())
{
  g_return_if_fail(KEZ_IS_DECODER_MONITOR(self) && now_us);
  g_mutex_lock(&self->priv->mutex);
  self->priv->now_us = now_us;
  g_mutex_unlock(&self->priv->mutex);
}

void kez_decoder_monitor_update_policy(KezDecoderMonitor *self, KezFullUpdatePolicy *policy)
{
  g_return_if_fail(KEZ_IS_DECODER_MONITOR(self));
  g_object_set(self, "policy", policy, NULL);
}

void kez_decoder_monitor_close(KezDecoderMonitor *self)
{
  g_return_if_fail(KEZ_IS_DECODER_MONITOR(self));
  KezDecoderMonitorPrivate *priv = self->priv;
  g_mutex_lock(&priv->mutex);
  if (priv->closed) {
    g_mutex_unlock(&priv->mutex);
    return;
  }
  // Everything is taken out of the fields under the lock and released after it, since dropping a
  // last reference can run code that wants the same lock. A notification still in progress finds
  // the flag at its next policy check and starts no further request; a second close returns early.
  priv->closed = TRUE;
  GstElement *element = priv->element;
  gulong handler = priv->handler;
  KezFullUpdatePolicy *policy = priv->policy;
  priv->element = NULL;
  priv->handler = 0;
  priv->policy = NULL;
  g_mutex_unlock(&priv->mutex);
  if (element) {
    if (handler)
      g_signal_handler_disconnect(element, handler);
    gst_object_unref(element);
  }
  if (policy)
    g_object_unref(policy);
}
