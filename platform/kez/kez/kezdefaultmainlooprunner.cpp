/* KezDefaultMainLoopRunner: a private main context with a thread that runs its loop. */
#include "kezdefaultmainlooprunner.h"

#include "kezassert.h"
#include "kezdefaultmainlooprunner.priv.h"
#include "kezutil.h"
#include "kezworkerthread.h"

namespace
{

gpointer run_loop(gpointer data)
{
  // The loop holds the context; the thread holds the loop.
  GMainLoop *loop = static_cast<GMainLoop *>(data);
  kez_util_set_current_thread_name("KezDefaultMainLoopRunner");
  GMainContext *context = g_main_loop_get_context(loop);
  g_main_context_push_thread_default(context);
  g_main_loop_run(loop);
  g_main_context_pop_thread_default(context);
  g_main_loop_unref(loop);
  return NULL;
}

gboolean quit_loop(gpointer data)
{
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

KezMainContextWrapper *get_main_context(KezMainLoopRunner *runner)
{
  KezDefaultMainLoopRunner *self = KEZ_DEFAULT_MAIN_LOOP_RUNNER(runner);
  KezMainContextWrapper *wrapper = kez_main_context_wrapper_new();
  kez_main_context_wrapper_set_main_context(wrapper, self->priv->context);
  return wrapper;
}

} // namespace

void kez_default_main_loop_runner_main_loop_runner_iface_init(KezMainLoopRunnerInterface *iface)
{
  iface->get_main_context = get_main_context;
}

void kez_default_main_loop_runner_constructed_hook(KezDefaultMainLoopRunner *self)
{
  KezDefaultMainLoopRunnerPrivate *priv = self->priv;
  priv->context = g_main_context_new();
  priv->loop = g_main_loop_new(priv->context, TRUE);
  priv->thread = g_thread_new("KezDefaultMainLoopRunner", run_loop, g_main_loop_ref(priv->loop));
  KEZ_ASSERT(priv->thread != NULL);
}

void kez_default_main_loop_runner_finalize_hook(KezDefaultMainLoopRunner *self)
{
  g_clear_pointer(&self->priv->loop, g_main_loop_unref);
  g_clear_pointer(&self->priv->context, g_main_context_unref);
}

void kez_default_main_loop_runner_close(KezDefaultMainLoopRunner *self)
{
  g_return_if_fail(KEZ_IS_DEFAULT_MAIN_LOOP_RUNNER(self));
  KezDefaultMainLoopRunnerPrivate *priv = self->priv;
  GThread *thread = NULL;
  if (!kez_worker_thread_close_once(&priv->mutex, &priv->closed, &priv->thread, &thread))
    return;

  // Quits after the sources that are ready before it.
  GSource *quit = g_idle_source_new();
  g_source_set_callback(quit, quit_loop, g_main_loop_ref(priv->loop),
                        (GDestroyNotify)g_main_loop_unref);
  g_source_attach(quit, priv->context);
  g_source_unref(quit);
  // Released on its own thread, the loop ends after this dispatch.
  kez_worker_thread_join(thread);
}
