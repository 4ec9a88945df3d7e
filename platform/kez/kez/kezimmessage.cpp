/* KezImMessage: the message object for a received content type. */
#include "kezimmessage.h"

#include <cstring>

#include "kezimhtmltextmessage.h"
#include "kezimiscomposingmessage.h"
#include "kezimplaintextmessage.h"
#include "kezimunknownmessage.h"

KezImMessage *kez_im_message_compose_message(const gchar *content_type, const gchar *body)
{
  if (g_strcmp0(content_type, "text/plain") == 0)
    return KEZ_IM_MESSAGE(kez_im_plain_text_message_new(body));
  if (g_strcmp0(content_type, "text/html") == 0)
    return KEZ_IM_MESSAGE(kez_im_html_text_message_new(body));
  if (g_strcmp0(content_type, "application/im-iscomposing+xml") == 0)
    return KEZ_IM_MESSAGE(kez_im_is_composing_message_new(body));
  return KEZ_IM_MESSAGE(kez_im_unknown_message_new(content_type, body));
}
