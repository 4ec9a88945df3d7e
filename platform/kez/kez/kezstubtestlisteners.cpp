/* KezMockPhonebookSearchListener and KezTestLogAppender. */
#include "kezstubtestlisteners.h"

#include <cstring>

#include "kezassert.h"
#include "kezlogrecord.h"
#include "kezstubtestlisteners.priv.h"

namespace
{

void set_result(KezMockPhonebookSearchListenerPrivate *priv, gint id, const gchar *result)
{
  g_mutex_lock(&priv->result_lock);
  g_free(priv->result);
  priv->result = g_strdup(result ? result : "");
  g_mutex_unlock(&priv->result_lock);
  // The id is published only after its result, so a waiter that sees it sees the result.
  priv->responded.store(id, std::memory_order_release);
}

void on_search_result(KezPhonebookSearchListener *self, gint id, KezPbContactGroup *group, gint,
                      gint)
{
  gchar *uri = NULL;
  if (group && kez_pb_contact_group_get_contacts_size(group) > 0) {
    KezPbContact *contact = kez_pb_contact_group_get_contact(group, 0);
    if (kez_pb_contact_get_contact_methods_size(contact) > 0) {
      KezContactMethod *method = kez_pb_contact_get_contact_method(contact, 0);
      g_object_get(method, "uri", &uri, NULL);
      g_object_unref(method);
    }
    g_object_unref(contact);
  }
  set_result(KEZ_MOCK_PHONEBOOK_SEARCH_LISTENER(self)->priv, id, uri);
  g_free(uri);
}

void on_search_failed(KezPhonebookSearchListener *self, gint id, gint)
{
  set_result(KEZ_MOCK_PHONEBOOK_SEARCH_LISTENER(self)->priv, id, "");
}

void appender_write(KezLogAppender *self, KezLogRecord *record)
{
  KezTestLogAppenderPrivate *priv = KEZ_TEST_LOG_APPENDER(self)->priv;
  gchar *context = NULL, *message = NULL;
  gint level = 0;
  g_object_get(record, "context", &context, "level", &level, "message", &message, NULL);
  gsize n = message ? strlen(message) : 0;
  while (n > 0 && message[n - 1] == '\n')
    message[--n] = '\0';
  gchar *level_name = kez_log_record_format_level(level);
  g_mutex_lock(&priv->file_lock);
  if (priv->file) {
    fprintf(priv->file, "%s - %s - %s\n", level_name ? level_name : "", context ? context : "",
            message ? message : "");
    fflush(priv->file);
  }
  g_mutex_unlock(&priv->file_lock);
  g_free(level_name);
  g_free(context);
  g_free(message);
}

} // namespace

void kez_mock_phonebook_search_listener_phonebook_search_listener_iface_init(
    KezPhonebookSearchListenerInterface *iface)
{
  iface->on_search_result = on_search_result;
  iface->on_search_failed = on_search_failed;
}

void kez_mock_phonebook_search_listener_init_hook(KezMockPhonebookSearchListener *self)
{
  self->priv->result = g_strdup("");
  self->priv->responded.store(0);
}

void kez_mock_phonebook_search_listener_custom_set_property(KezMockPhonebookSearchListener *self,
                                                            guint prop_id, const GValue *value)
{
  KezMockPhonebookSearchListenerPrivate *priv = self->priv;
  if (prop_id == KEZ_MOCK_PHONEBOOK_SEARCH_LISTENER_PROP_LAST_RESULT) {
    g_mutex_lock(&priv->result_lock);
    g_free(priv->result);
    priv->result = g_value_dup_string(value);
    g_mutex_unlock(&priv->result_lock);
  } else {
    priv->responded.store(g_value_get_int(value), std::memory_order_release);
  }
}

void kez_mock_phonebook_search_listener_custom_get_property(KezMockPhonebookSearchListener *self,
                                                            guint prop_id, GValue *value)
{
  KezMockPhonebookSearchListenerPrivate *priv = self->priv;
  if (prop_id == KEZ_MOCK_PHONEBOOK_SEARCH_LISTENER_PROP_LAST_RESULT) {
    g_mutex_lock(&priv->result_lock);
    g_value_set_string(value, priv->result);
    g_mutex_unlock(&priv->result_lock);
  } else {
    g_value_set_int(value, priv->responded.load(std::memory_order_acquire));
  }
}

gboolean
kez_mock_phonebook_search_listener_await_search_result(KezMockPhonebookSearchListener *listener,
                                                       gint search_id)
{
  g_return_val_if_fail(KEZ_IS_MOCK_PHONEBOOK_SEARCH_LISTENER(listener), FALSE);
  KezMockPhonebookSearchListenerPrivate *priv = listener->priv;
  // A search that is never answered must not hang the driver.
  for (int waited = 0; priv->responded.load(std::memory_order_acquire) != search_id;
       waited += 100) {
    if (waited >= 5000)
      return FALSE;
    g_usleep(100 * 1000);
  }
  g_mutex_lock(&priv->result_lock);
  gboolean found = priv->result && *priv->result;
  g_mutex_unlock(&priv->result_lock);
  return found;
}

void kez_test_log_appender_log_appender_iface_init(KezLogAppenderInterface *iface)
{
  iface->write = appender_write;
}

void kez_test_log_appender_constructed_hook(KezTestLogAppender *self)
{
  KezTestLogAppenderPrivate *priv = self->priv;
  gchar *path = NULL;
  g_object_get(self, "file-path", &path, NULL);
  priv->file = path ? fopen(path, "w") : NULL;
  if (!priv->file)
    g_warning("test log appender: cannot open \"%s\"; its records are dropped",
              path ? path : "(none)");
  g_free(path);
}

void kez_test_log_appender_finalize_hook(KezTestLogAppender *self)
{
  if (self->priv->file)
    fclose(self->priv->file);
  self->priv->file = NULL;
}

GString *kez_test_log_appender_write_serialize(KezTestLogAppender *, GString *buffer)
{
  return buffer;
}

void kez_mock_phonebook_search_listener_finalize_hook(KezMockPhonebookSearchListener *self)
{
  g_free(self->priv->result);
  self->priv->result = NULL;
}
