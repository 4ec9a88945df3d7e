/* KezSignOutDelegate: closes the persona, then reports the end of the session. */
#include "kezsignoutdelegate.h"

#include "kezassert.h"
#include "kezloginlistener.h"
#include "kezpersona.h"
#include "kezpersona.priv.h"
#include "kezsignoutdelegate.priv.h"

namespace
{

void kez_sign_out_delegate_run(KezTaskDelegate *delegate, KezTask *task)
{
  auto *self = KEZ_SIGN_OUT_DELEGATE(delegate);
  g_mutex_lock(&self->priv->mutex);
  KezPersona *persona = self->priv->persona;
  g_mutex_unlock(&self->priv->mutex);
  KEZ_ASSERT(persona);
  if (kez_task_cancel_requested(task))
    return;
  KezPersonaPrivate *priv = persona->priv;
  g_mutex_lock(&priv->mutex);
  KezLoginListener *listener =
      priv->login_listener ? KEZ_LOGIN_LISTENER(g_object_ref(priv->login_listener)) : NULL;
  g_mutex_unlock(&priv->mutex);
  // Closing clears the task manager that runs this very task.
  kez_task_disable_cancel(task);
  kez_persona_close(persona);
  if (!listener)
    return;
  g_mutex_lock(&priv->mutex);
  const gint code = priv->failure_code;
  gchar *phrase = g_strdup(priv->failure_reason_phrase);
  g_mutex_unlock(&priv->mutex);
  if (code != KEZ_LOGIN_LISTENER_FAILURE_NO_ERROR) {
    KEZ_ASSERT(phrase);
    kez_login_listener_on_login_failure(listener, code, phrase);
  } else {
    kez_login_listener_on_sign_out(listener);
  }
  g_free(phrase);
  g_object_unref(listener);
}

} // namespace

KezSignOutDelegate *kez_sign_out_delegate_new(void)
{
  return KEZ_SIGN_OUT_DELEGATE(g_object_new(KEZ_TYPE_SIGN_OUT_DELEGATE, NULL));
}

void kez_sign_out_delegate_set_persona(KezSignOutDelegate *self, KezPersona *persona)
{
  g_return_if_fail(KEZ_IS_SIGN_OUT_DELEGATE(self));
  KEZ_ASSERT(persona);
  g_mutex_lock(&self->priv->mutex);
  self->priv->persona = persona;
  g_mutex_unlock(&self->priv->mutex);
}

void kez_sign_out_delegate_task_delegate_iface_init(KezTaskDelegateInterface *iface)
{
  iface->run = kez_sign_out_delegate_run;
}
