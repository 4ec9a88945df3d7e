/* The presence document (PIDF with the data-model and RPID extensions).
 *
 *   <presence entity="sip:…">
 *     <tuple id="zuna"><status><basic>open|closed</basic></status> … <contact>sip:…</contact>
 *     </tuple>
 *     <dm:person id="p1"><rpid:note>…</rpid:note><rpid:activities>…</rpid:activities>
 *     </dm:person>
 *   </presence>
 */
#include "kezpresenceutil.h"

#include <vector>

#include "kezassert.h"
#include "kezuriutil.h"
#include "kezxmlutil.h"

namespace
{

const char *kRpid = "rpid";

// Escapes for XML text: ampersand, less-than, greater-than and double quote.
void append_escaped(GString *out, const gchar *text)
{
  gchar *clean = kez_xml_util_clean_text(text);
  for (const gchar *p = clean; *p; p++) {
    switch (*p) {
    case '&':
      g_string_append(out, "&amp;");
      break;
    case '<':
      g_string_append(out, "&lt;");
      break;
    case '>':
      g_string_append(out, "&gt;");
      break;
    case '"':
      g_string_append(out, "&quot;");
      break;
    default:
      g_string_append_c(out, *p);
    }
  }
  g_free(clean);
}

void append_address(GString *out, const gchar *presentity)
{
  if (!kez_uri_util_has_scheme(presentity))
    g_string_append(out, "sip:");
  append_escaped(out, presentity);
}

} // namespace

gchar *kez_generate_presence_activities(gint status)
{
  std::vector<const char *> activities;
  switch (status) {
  case KEZ_PRESENCE_CONTEXT_PRESENCE_ONLINE:
    return NULL;
  case KEZ_PRESENCE_CONTEXT_PRESENCE_AWAY:
    activities = {"away"};
    break;
  case KEZ_PRESENCE_CONTEXT_PRESENCE_BUSY:
    activities = {"busy"};
    break;
  case KEZ_PRESENCE_CONTEXT_PRESENCE_ON_THE_PHONE:
    activities = {"on-the-phone", "busy"};
    break;
  default:
    activities = {"unknown"};
  }
  GString *out = g_string_new("<");
  kez_append_presence_ns(out, kRpid);
  g_string_append(out, "activities>");
  for (const char *a : activities) {
    g_string_append_c(out, '<');
    kez_append_presence_ns(out, kRpid);
    g_string_append_printf(out, "%s/>", a);
  }
  g_string_append(out, "</");
  kez_append_presence_ns(out, kRpid);
  g_string_append(out, "activities>");
  return g_string_free(out, FALSE);
}

void kez_append_presence_ns(GString *buffer, const gchar *ns)
{
  KEZ_ASSERT(buffer);
  if (ns && ns[0])
    g_string_append_printf(buffer, "%s:", ns);
}

gchar *kez_generate_simple_presence_document(const gchar *presentity, gboolean open, gint status,
                                             const gchar *note, gsize *out_length)
{
  // Parsed contexts can carry any of these, so they are refused rather than asserted.
  if (!presentity) {
    g_warning("no presence document for a context without a presentity");
    return NULL;
  }
  if (status == KEZ_PRESENCE_CONTEXT_PRESENCE_FAILED ||
      status == KEZ_PRESENCE_CONTEXT_PRESENCE_UNKNOWN ||
      (!open && status != KEZ_PRESENCE_CONTEXT_PRESENCE_OFFLINE)) {
    g_warning("no presence document for status %d (%s)", status, open ? "open" : "closed");
    return NULL;
  }
  GString *d = g_string_new("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\r\n"
                            "    xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\"\r\n"
                            "    xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"\r\n"
                            "    entity=\"");
  append_address(d, presentity);
  g_string_append(d, "\">\r\n"
                     "  <tuple id=\"zuna\">\r\n"
                     "    <status><basic>");
  g_string_append(d, open ? "open" : "closed");
  g_string_append(d, "</basic></status>\r\n"
                     "    <rpid:relationship><rpid:self/></rpid:relationship>\r\n"
                     "    <rpid:service-class><rpid:electronic/></rpid:service-class>\r\n"
                     "    <contact priority=\"0.8\">");
  append_address(d, presentity);
  g_string_append(d, "</contact>\r\n"
                     "  </tuple>\r\n"
                     "  <dm:person id=\"p1\">\r\n"
                     "    <rpid:note>");
  append_escaped(d, note ? note : "");
  g_string_append(d, "</rpid:note>\r\n"
                     "    ");
  gchar *activities = kez_generate_presence_activities(status);
  if (activities)
    g_string_append(d, activities);
  g_free(activities);
  g_string_append(d, "\r\n"
                     "  </dm:person>\r\n"
                     "</presence>");
  if (out_length)
    *out_length = d->len;
  return g_string_free(d, FALSE);
}

xmlNodePtr kez_parse_presence_get_first_node(xmlNodePtr parent, const gchar *name, const gchar *)
{
  if (!parent)
    return NULL;
  for (xmlNodePtr c = parent->children; c; c = c->next)
    if (kez_xml_util_is(c, name))
      return c;
  return NULL;
}

gchar *kez_parse_presence_get_text(xmlNodePtr node)
{
  if (!node)
    return NULL;
  for (xmlNodePtr c = node->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      return g_strdup(reinterpret_cast<const char *>(c->content));
  return NULL;
}

void kez_parse_presence_person(xmlNodePtr root, gint *status, gchar **note)
{
  xmlNodePtr person = kez_parse_presence_get_first_node(root, "person", NULL);
  if (!person)
    return;
  xmlNodePtr activities = kez_parse_presence_get_first_node(person, "activities", NULL);
  gint s = KEZ_PRESENCE_CONTEXT_PRESENCE_ONLINE;
  if (activities) {
    if (kez_parse_presence_get_first_node(activities, "away", NULL))
      s = KEZ_PRESENCE_CONTEXT_PRESENCE_AWAY;
    else if (kez_parse_presence_get_first_node(activities, "on-the-phone", NULL))
      s = KEZ_PRESENCE_CONTEXT_PRESENCE_ON_THE_PHONE;
    else if (kez_parse_presence_get_first_node(activities, "busy", NULL))
      s = KEZ_PRESENCE_CONTEXT_PRESENCE_BUSY;
  }
  *status = s;
  gchar *text =
      kez_parse_presence_get_text(kez_parse_presence_get_first_node(activities, "note", NULL));
  if (!text)
    text = kez_parse_presence_get_text(kez_parse_presence_get_first_node(person, "note", NULL));
  if (text) {
    g_free(*note);
    *note = text;
  }
}

void kez_parse_presence_service(xmlNodePtr root, gboolean *open, gchar **note)
{
  *open = FALSE;
  for (xmlNodePtr t = root ? root->children : NULL; t; t = t->next) {
    if (!kez_xml_util_is(t, "tuple"))
      continue;
    xmlNodePtr basic = kez_parse_presence_get_first_node(
        kez_parse_presence_get_first_node(t, "status", NULL), "basic", NULL);
    gchar *text = kez_parse_presence_get_text(basic);
    bool is_open = g_strcmp0(text, "open") == 0;
    g_free(text);
    if (!is_open)
      continue;
    *open = TRUE;
    if (!*note)
      *note = kez_parse_presence_get_text(kez_parse_presence_get_first_node(t, "note", NULL));
    return;
  }
}

gboolean kez_parse_simple_presence_document(const gchar *xml, gint length, gchar **presentity,
                                            gboolean *open, gint *status, gchar **note)
{
  gchar *p = NULL, *n = NULL;
  gboolean o = FALSE;
  gint s = KEZ_PRESENCE_CONTEXT_PRESENCE_UNKNOWN;
  if (presentity)
    *presentity = NULL;
  if (open)
    *open = FALSE;
  if (status)
    *status = s;
  if (note)
    *note = NULL;
  // A pending subscription's NOTIFY has no body: nothing to read, not an error.
  if (!xml || length <= 0)
    return FALSE;
  gchar *reason = NULL;
  xmlDocPtr doc = kez_xml_util_parse(xml, length, &reason);
  if (!doc) {
    g_debug("presence document refused: %s", reason);
    g_free(reason);
    return FALSE;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlAttrPtr entity = NULL;
  if (kez_xml_util_is(root, "presence"))
    for (xmlAttrPtr a = root->properties; a && !entity; a = a->next)
      if (a->name && g_ascii_strcasecmp(reinterpret_cast<const char *>(a->name), "entity") == 0)
        entity = a;
  if (!entity) {
    xmlFreeDoc(doc);
    return FALSE;
  }
  GString *entity_text = g_string_new(NULL);
  for (xmlNodePtr c = entity->children; c; c = c->next)
    if (c->type == XML_TEXT_NODE && c->content)
      g_string_append(entity_text, reinterpret_cast<const char *>(c->content));
  p = g_string_free(entity_text, FALSE);
  kez_parse_presence_person(root, &s, &n);
  kez_parse_presence_service(root, &o, &n);
  if (!n)
    n = kez_parse_presence_get_text(kez_parse_presence_get_first_node(root, "note", NULL));
  if (!o)
    s = KEZ_PRESENCE_CONTEXT_PRESENCE_OFFLINE;
  xmlFreeDoc(doc);
  if (presentity)
    *presentity = p;
  else
    g_free(p);
  if (note)
    *note = n;
  else
    g_free(n);
  if (open)
    *open = o;
  if (status)
    *status = s;
  return TRUE;
}
