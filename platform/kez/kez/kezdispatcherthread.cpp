/* KezDispatcherThread: a dispatcher with a thread of its own that drains it. */
#include "kezdispatcherthread.h"

#include "kezassert.h"
#include "kezdispatcherthread.priv.h"
#include "kezutil.h"
#include "kezworkerthread.h"

namespace
{

using State = std::shared_ptr<KezDispatcherThreadState>;

gpointer consumer(gpointer data)
{
  State state = std::move(*static_cast<State *>(data));
  delete static_cast<State *>(data);
  kez_util_set_current_thread_name("KezDispatcherThread");
  g_mutex_lock(&state->mutex);
  while (state->running) {
    while (!state->pending && state->running)
      g_cond_wait(&state->cond, &state->mutex);
    state->pending = false;
    g_mutex_unlock(&state->mutex);
    // Also after the close's wake-up, so events added before the close are replayed.
    kez_dispatcher_drain_queue(state->queue);
    g_mutex_lock(&state->mutex);
  }
  g_mutex_unlock(&state->mutex);
  // A close that came before this thread first looked still gets its events replayed.
  kez_dispatcher_drain_queue(state->queue);
  return NULL;
}

void notify_pending_events(KezDispatcher *dispatcher)
{
  const State &state = KEZ_DISPATCHER_THREAD(dispatcher)->priv->state;
  g_mutex_lock(&state->mutex);
  state->pending = true;
  g_cond_signal(&state->cond);
  g_mutex_unlock(&state->mutex);
}

bool has_dispatcher_property(gpointer object)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), "dispatcher");
  return pspec && g_type_is_a(pspec->value_type, KEZ_TYPE_DISPATCHER);
}

} // namespace

void kez_dispatcher_thread_class_init_hook(KezDispatcherThreadClass *klass)
{
  KEZ_DISPATCHER_CLASS(klass)->notify_pending_events = notify_pending_events;
}

void kez_dispatcher_thread_constructed_hook(KezDispatcherThread *self)
{
  KezDispatcherThreadPrivate *priv = self->priv;
  priv->state = std::make_shared<KezDispatcherThreadState>();
  priv->state->queue = kez_dispatcher_ref_queue(KEZ_DISPATCHER(self));
  g_mutex_lock(&priv->mutex);
  priv->thread = g_thread_new("KezDispatcherThread", consumer, new State(priv->state));
  g_mutex_unlock(&priv->mutex);
}

void kez_dispatcher_thread_close(KezDispatcherThread *self)
{
  g_return_if_fail(KEZ_IS_DISPATCHER_THREAD(self));
  KezDispatcherThreadPrivate *priv = self->priv;
  GThread *thread = NULL;
  if (!kez_worker_thread_close_once(&priv->mutex, &priv->closed, &priv->thread, &thread))
    return;

  g_mutex_lock(&priv->state->mutex);
  priv->state->running = false;
  g_cond_signal(&priv->state->cond);
  g_mutex_unlock(&priv->state->mutex);
  // Released from inside a replay, the consumer finishes this drain and ends by itself.
  kez_worker_thread_join(thread);
}

void kez_dispatcher_thread_maybe_provide_dispatcher_thread_for_listener(gpointer object)
{
  g_return_if_fail(G_IS_OBJECT(object));
  g_return_if_fail(has_dispatcher_property(object));
  KezDispatcher *current = NULL;
  g_object_get(object, "dispatcher", &current, NULL);
  if (current) {
    g_object_unref(current);
    return;
  }
  KezDispatcherThread *thread = kez_dispatcher_thread_new();
  g_object_set(object, "dispatcher", thread, NULL);
  g_object_unref(thread);
}

void kez_dispatcher_thread_maybe_close(gpointer object)
{
  g_return_if_fail(G_IS_OBJECT(object));
  g_return_if_fail(has_dispatcher_property(object));
  KezDispatcher *current = NULL;
  g_object_get(object, "dispatcher", &current, NULL);
  if (!current)
    return;
  if (KEZ_IS_DISPATCHER_THREAD(current))
    kez_dispatcher_thread_close(KEZ_DISPATCHER_THREAD(current));
  g_object_unref(current);
}
