/* KezImIsComposingMessage: the is-typing indication of RFC 3994.
 *
 *   <isComposing xmlns="urn:ietf:params:xml:ns:im-iscomposing" …>
 *     <state>idle|active</state><contenttype>…</contenttype><refresh>N</refresh>
 *   </isComposing>
 */
#include "kezimiscomposingmessage.h"

#include <cstring>

#include "kezimiscomposingmessage.priv.h"

namespace
{

constexpr gint kDefaultRefresh = 15;

enum Field { NONE, STATE, CONTENT_TYPE, REFRESH };

struct Reader {
  KezImIsComposingMessagePrivate *priv;
  bool seen_root = false;
  // Element names from the root down.
  GSList *stack = NULL;
  Field field = NONE;
};

void start_element(GMarkupParseContext *, const gchar *name, const gchar **, const gchar **,
                   gpointer data, GError **)
{
  auto *r = static_cast<Reader *>(data);
  const gchar *parent = r->stack ? static_cast<const gchar *>(r->stack->data) : NULL;
  r->field = NONE;
  if (!r->seen_root) {
    r->seen_root = g_ascii_strcasecmp(name, "isComposing") == 0;
  } else if (parent && g_ascii_strcasecmp(parent, "isComposing") == 0) {
    if (g_ascii_strcasecmp(name, "state") == 0)
      r->field = STATE;
    else if (g_ascii_strcasecmp(name, "contenttype") == 0)
      r->field = CONTENT_TYPE;
    else if (g_ascii_strcasecmp(name, "refresh") == 0)
      r->field = REFRESH;
  }
  r->stack = g_slist_prepend(r->stack, g_strdup(name));
}

void end_element(GMarkupParseContext *, const gchar *, gpointer data, GError **)
{
  auto *r = static_cast<Reader *>(data);
  r->field = NONE;
  if (r->stack) {
    g_free(r->stack->data);
    r->stack = g_slist_delete_link(r->stack, r->stack);
  }
}

void text(GMarkupParseContext *, const gchar *text, gsize length, gpointer data, GError **)
{
  auto *r = static_cast<Reader *>(data);
  gchar *value = g_strndup(text, length);
  switch (r->field) {
  case STATE:
    r->priv->active = g_ascii_strcasecmp(value, "active") == 0;
    break;
  case CONTENT_TYPE:
    g_free(r->priv->content_type);
    r->priv->content_type = g_strdup(value);
    break;
  case REFRESH: {
    // Leading digits; 0 when there are none.
    gint64 v = 0;
    for (const gchar *p = value; g_ascii_isdigit(*p) && v <= G_MAXINT; p++)
      v = v * 10 + (*p - '0');
    r->priv->refresh = (gint)MIN(v, (gint64)G_MAXINT);
    break;
  }
  case NONE:
    break;
  }
  g_free(value);
}

gchar *build_document(bool active, gint refresh, const gchar *content_type)
{
  GString *d = g_string_new("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"\n"
                            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" \n"
                            "xsi:schemaLocation=\"urn:ietf:params:xml:ns:im-composing \n"
                            "iscomposing.xsd\">");
  g_string_append(d, active ? "<state>active</state>" : "<state>idle</state>");
  if (content_type) {
    gchar *escaped = g_markup_escape_text(content_type, -1);
    g_string_append_printf(d, "<contenttype>%s</contenttype>", escaped);
    g_free(escaped);
  }
  if (active)
    g_string_append_printf(d, "<refresh>%d</refresh>", refresh);
  g_string_append(d, "</isComposing>");
  return g_string_free(d, FALSE);
}

gchar *mime_type(KezImMessage *)
{
  return g_strdup("application/im-iscomposing+xml");
}

gboolean displayable(KezImMessage *)
{
  return FALSE;
}

gchar *message(KezImMessage *self)
{
  return g_strdup(KEZ_IM_IS_COMPOSING_MESSAGE(self)->priv->xml);
}

gchar *plain_text(KezImMessage *)
{
  return NULL;
}

} // namespace

void kez_im_is_composing_message_im_message_iface_init(KezImMessageInterface *iface)
{
  iface->get_transport_mime_type = mime_type;
  iface->is_displayable = displayable;
  iface->get_message = message;
  iface->get_plain_text = plain_text;
}

void kez_im_is_composing_message_init_hook(KezImIsComposingMessage *self)
{
  self->priv->refresh = kDefaultRefresh;
}

void kez_im_is_composing_message_constructed_hook(KezImIsComposingMessage *self)
{
  KezImIsComposingMessagePrivate *priv = self->priv;
  if (!priv->xml)
    return;
  GMarkupParser parser = {};
  parser.start_element = start_element;
  parser.end_element = end_element;
  parser.text = text;
  Reader reader{priv};
  GMarkupParseContext *ctx =
      g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &reader, NULL);
  // A parse error ends the reading; what was read before stays.
  g_markup_parse_context_parse(ctx, priv->xml, -1, NULL);
  g_markup_parse_context_free(ctx);
  g_slist_free_full(reader.stack, g_free);
}

void kez_im_is_composing_message_finalize_hook(KezImIsComposingMessage *self)
{
  g_free(self->priv->content_type);
}

KezImIsComposingMessage *kez_im_is_composing_message_new_idle(const gchar *content_type)
{
  gchar *xml = build_document(false, 0, content_type);
  KezImIsComposingMessage *message = kez_im_is_composing_message_new(xml);
  g_free(xml);
  return message;
}

KezImIsComposingMessage *kez_im_is_composing_message_new_active(gint refresh,
                                                                const gchar *content_type)
{
  gchar *xml = build_document(true, refresh, content_type);
  KezImIsComposingMessage *message = kez_im_is_composing_message_new(xml);
  g_free(xml);
  return message;
}

gboolean kez_im_is_composing_message_is_active(KezImIsComposingMessage *message)
{
  g_return_val_if_fail(KEZ_IS_IM_IS_COMPOSING_MESSAGE(message), FALSE);
  return message->priv->active;
}

gint kez_im_is_composing_message_get_refresh(KezImIsComposingMessage *message)
{
  g_return_val_if_fail(KEZ_IS_IM_IS_COMPOSING_MESSAGE(message), kDefaultRefresh);
  return message->priv->refresh;
}

gchar *kez_im_is_composing_message_get_composing_content_type(KezImIsComposingMessage *message)
{
  g_return_val_if_fail(KEZ_IS_IM_IS_COMPOSING_MESSAGE(message), NULL);
  return g_strdup(message->priv->content_type);
}
