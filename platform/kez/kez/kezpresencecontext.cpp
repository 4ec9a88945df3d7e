/* KezPresenceContext: one presentity's presence. */
#include "kezpresencecontext.h"

#include "kezassert.h"
#include "kezpresencecontext.priv.h"
#include "kezpresenceutil.h"

void kez_presence_context_constructed_hook(KezPresenceContext *self)
{
  KezPresenceContextPrivate *priv = self->priv;
  KEZ_ASSERT(priv->status != KEZ_PRESENCE_CONTEXT_PRESENCE_UNKNOWN);
  priv->open = priv->status != KEZ_PRESENCE_CONTEXT_PRESENCE_OFFLINE &&
               priv->status != KEZ_PRESENCE_CONTEXT_PRESENCE_FAILED;
}

gboolean kez_presence_context_is_open(KezPresenceContext *context)
{
  KEZ_ASSERT(context);
  return context->priv->open;
}

gchar *kez_presence_context_to_simple_presence_document(KezPresenceContext *context)
{
  KEZ_ASSERT(context);
  KezPresenceContextPrivate *priv = context->priv;
  return kez_generate_simple_presence_document(priv->presentity, priv->open, priv->status,
                                               priv->note, NULL);
}

KezPresenceContext *kez_presence_context_new_from_simple_presence_document(const gchar *text,
                                                                           gint length)
{
  if (!text || length <= 0)
    return NULL;
  KezPresenceContext *context =
      kez_presence_context_new(NULL, KEZ_PRESENCE_CONTEXT_PRESENCE_FAILED, NULL);
  KezPresenceContextPrivate *priv = context->priv;
  g_clear_pointer(&priv->presentity, g_free);
  g_clear_pointer(&priv->note, g_free);
  if (!kez_parse_simple_presence_document(text, length, &priv->presentity, &priv->open,
                                          &priv->status, &priv->note)) {
    g_object_unref(context);
    return NULL;
  }
  KEZ_ASSERT(priv->status != KEZ_PRESENCE_CONTEXT_PRESENCE_FAILED);
  KEZ_ASSERT(priv->open || priv->status == KEZ_PRESENCE_CONTEXT_PRESENCE_OFFLINE);
  return context;
}
