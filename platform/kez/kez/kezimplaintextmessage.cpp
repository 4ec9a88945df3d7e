/* KezImPlainTextMessage: a text/plain chat message. */
#include "kezimplaintextmessage.h"

#include "kezimplaintextmessage.priv.h"

namespace
{

gchar *mime_type(KezImMessage *)
{
  return g_strdup("text/plain");
}

gboolean displayable(KezImMessage *)
{
  return TRUE;
}

gchar *text(KezImMessage *self)
{
  return g_strdup(KEZ_IM_PLAIN_TEXT_MESSAGE(self)->priv->msg);
}

} // namespace

void kez_im_plain_text_message_im_message_iface_init(KezImMessageInterface *iface)
{
  iface->get_transport_mime_type = mime_type;
  iface->is_displayable = displayable;
  iface->get_message = text;
  iface->get_plain_text = text;
}
