/* KezCallAgentPhonebookSearcher: phonebook searches through the call agent.
 *
 *   <?xml version="1.0" encoding="UTF-8"?>
 *   <SearchParameters>
 *     <searchString>…</searchString>
 *     <returnFields>DisplayName,ContactMethodGroups</returnFields>
 *     <groupId></groupId>
 *     <maxResultSize>N</maxResultSize>
 *     <offset>N</offset>
 *   </SearchParameters>
 */
#include "kezcallagentphonebooksearcher.h"

#include <cstring>

#include "kezassert.h"
#include "kezcallagentphonebooksearcher.priv.h"
#include "kezxmlutil.h"

namespace
{

KezCallAgentPhonebookSearcherPrivate *priv_of(gpointer self)
{
  return KEZ_CALL_AGENT_PHONEBOOK_SEARCHER(self)->priv;
}

KezPhonebookSearchListener *take_listener(KezCallAgentPhonebookSearcherPrivate *priv)
{
  g_mutex_lock(&priv->mutex);
  KezPhonebookSearchListener *listener =
      priv->listener ? KEZ_PHONEBOOK_SEARCH_LISTENER(g_object_ref(priv->listener)) : NULL;
  g_mutex_unlock(&priv->mutex);
  return listener;
}

gint simple_search(KezPhonebookSearcher *self, const gchar *text, gint offset, gint max_results)
{
  auto *agent = static_cast<KezCallAgent *>(g_weak_ref_get(&priv_of(self)->agent_ref));
  // The agent is gone (signed out): nothing can be sent.
  if (!agent)
    return -1;
  gchar *request = kez_call_agent_phonebook_searcher_build_request(text, offset, max_results);
  gint id = kez_call_agent_phonebook_search(agent, request, (gint)strlen(request));
  g_free(request);
  g_object_unref(agent);
  return id;
}

gint detailed_search(KezPhonebookSearcher *, const gchar *)
{
  return 0;
}

void assign_listener(KezPhonebookSearcher *self, KezPhonebookSearchListener *listener)
{
  KezCallAgentPhonebookSearcherPrivate *priv = priv_of(self);
  if (listener)
    g_object_ref(listener);
  g_mutex_lock(&priv->mutex);
  KezPhonebookSearchListener *old = priv->listener;
  priv->listener = listener;
  g_mutex_unlock(&priv->mutex);
  if (old)
    g_object_unref(old);
}

void on_results(KezCallAgent *, gint id, const gchar *text, gint length, gpointer self)
{
  KezPhonebookSearchListener *listener = take_listener(priv_of(self));
  if (!listener)
    return;
  if (!text || length <= 0) {
    kez_phonebook_search_listener_on_search_failed(listener, id,
                                                   KEZ_PHONEBOOK_SEARCH_FAILURE_NO_ANSWER);
  } else {
    KezPbContactGroup *group = kez_pb_contact_group_new_from_phonebook_result_xml(text, length);
    if (!group) {
      kez_phonebook_search_listener_on_search_failed(listener, id,
                                                     KEZ_PHONEBOOK_SEARCH_FAILURE_BAD_ANSWER);
    } else {
      gint offset = 0;
      g_object_get(group, "offset", &offset, NULL);
      kez_phonebook_search_listener_on_search_result(listener, id, group, offset,
                                                     kez_pb_contact_group_get_contacts_size(group));
      g_object_unref(group);
    }
  }
  g_object_unref(listener);
}

void on_failure(KezCallAgent *, gint id, gint code, gpointer self)
{
  KezPhonebookSearchListener *listener = take_listener(priv_of(self));
  if (!listener)
    return;
  kez_phonebook_search_listener_on_search_failed(listener, id, code);
  g_object_unref(listener);
}

void append_escaped(GString *out, const gchar *text)
{
  gchar *clean = kez_xml_util_clean_text(text);
  for (const gchar *p = clean; *p; p++) {
    if (*p == '&')
      g_string_append(out, "&amp;");
    else if (*p == '<')
      g_string_append(out, "&lt;");
    else if (*p == '>')
      g_string_append(out, "&gt;");
    else
      g_string_append_c(out, *p);
  }
  g_free(clean);
}

} // namespace

gchar *kez_call_agent_phonebook_searcher_build_request(const gchar *text, gint offset,
                                                       gint max_results)
{
  GString *d = g_string_new("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                            "<SearchParameters>\r\n"
                            "  <searchString>");
  append_escaped(d, text);
  g_string_append_printf(d,
                         "</searchString>\r\n"
                         "  <returnFields>DisplayName,ContactMethodGroups</returnFields>\r\n"
                         "  <groupId></groupId>\r\n"
                         "  <maxResultSize>%d</maxResultSize>\r\n"
                         "  <offset>%d</offset>\r\n"
                         "</SearchParameters>",
                         max_results, offset);
  return g_string_free(d, FALSE);
}

void kez_call_agent_phonebook_searcher_phonebook_searcher_iface_init(
    KezPhonebookSearcherInterface *iface)
{
  iface->phonebook_simple_search = simple_search;
  iface->phonebook_detailed_search = detailed_search;
  iface->assign_phonebook_search_listener = assign_listener;
}

void kez_call_agent_phonebook_searcher_custom_set_property(KezCallAgentPhonebookSearcher *self,
                                                           guint, const GValue *value)
{
  g_weak_ref_set(&self->priv->agent_ref, g_value_get_object(value));
}

void kez_call_agent_phonebook_searcher_custom_get_property(KezCallAgentPhonebookSearcher *self,
                                                           guint, GValue *value)
{
  g_value_take_object(value, g_weak_ref_get(&self->priv->agent_ref));
}

void kez_call_agent_phonebook_searcher_init_hook(KezCallAgentPhonebookSearcher *self)
{
  g_weak_ref_init(&self->priv->agent_ref, NULL);
}

void kez_call_agent_phonebook_searcher_constructed_hook(KezCallAgentPhonebookSearcher *self)
{
  KezCallAgentPhonebookSearcherPrivate *priv = self->priv;
  auto *agent = static_cast<KezCallAgent *>(g_weak_ref_get(&priv->agent_ref));
  KEZ_ASSERT(agent);
  priv->results_id =
      g_signal_connect(agent, "phonebook-search-results", G_CALLBACK(on_results), self);
  priv->failure_id =
      g_signal_connect(agent, "phonebook-search-failure", G_CALLBACK(on_failure), self);
  g_object_unref(agent);
}

void kez_call_agent_phonebook_searcher_dispose_hook(KezCallAgentPhonebookSearcher *self)
{
  KezCallAgentPhonebookSearcherPrivate *priv = self->priv;
  // An agent that is already gone took its handlers with it.
  auto *agent = static_cast<KezCallAgent *>(g_weak_ref_get(&priv->agent_ref));
  if (agent) {
    if (priv->results_id)
      g_signal_handler_disconnect(agent, priv->results_id);
    if (priv->failure_id)
      g_signal_handler_disconnect(agent, priv->failure_id);
    g_object_unref(agent);
  }
  priv->results_id = priv->failure_id = 0;
  assign_listener(KEZ_PHONEBOOK_SEARCHER(self), NULL);
}

void kez_call_agent_phonebook_searcher_finalize_hook(KezCallAgentPhonebookSearcher *self)
{
  g_weak_ref_clear(&self->priv->agent_ref);
}
