/* KezImUnknownMessage: a chat message of any other content type. */
#include "kezimunknownmessage.h"

#include "kezimunknownmessage.priv.h"

namespace
{

gchar *mime_type(KezImMessage *self)
{
  return g_strdup(KEZ_IM_UNKNOWN_MESSAGE(self)->priv->content_type);
}

gboolean displayable(KezImMessage *)
{
  return TRUE;
}

gchar *text(KezImMessage *self)
{
  return g_strdup(KEZ_IM_UNKNOWN_MESSAGE(self)->priv->msg);
}

} // namespace

void kez_im_unknown_message_im_message_iface_init(KezImMessageInterface *iface)
{
  iface->get_transport_mime_type = mime_type;
  iface->is_displayable = displayable;
  iface->get_message = text;
  iface->get_plain_text = text;
}
