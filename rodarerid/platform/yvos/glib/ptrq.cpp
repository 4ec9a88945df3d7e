// Pointer queue over a GLib asynchronous queue.
#include "glib/ptrq.h"

#include <glib.h>

// Pairs a GAsyncQueue, which does its own locking, with one callback run on the posting thread.
// The callback fields have no lock, so YVOS_ptrqOnPost must come before other threads post.
struct YvosPtrq {
  GAsyncQueue *pQueue;
  YvosPtrqPostFunc onPostFunc;
  void *pOnPostData;
};

YvosPtrq *YVOS_ptrqCreate(const char *, unsigned int)
{
  auto *impl = g_new0(YvosPtrq, 1);
  impl->pQueue = g_async_queue_new();
  return impl;
}

void YVOS_ptrqDestroy(YvosPtrq *pQueue)
{
  if (!pQueue)
    return;
  g_async_queue_unref(pQueue->pQueue);
  g_free(pQueue);
}

void YVOS_ptrqOnPost(YvosPtrq *pQueue, YvosPtrqPostFunc func, void *pData)
{
  YvosPtrq *impl = pQueue;
  g_assert(impl->onPostFunc == NULL);
  impl->onPostFunc = func;
  impl->pOnPostData = pData;
}

void YVOS_ptrqPost(YvosPtrq *pQueue, void *pItem)
{
  // The push comes first, so a reader woken by the callback finds the item.
  g_async_queue_push(pQueue->pQueue, pItem);
  if (pQueue->onPostFunc)
    pQueue->onPostFunc(pQueue->pOnPostData);
}

bool YVOS_ptrqHasItems(YvosPtrq *pQueue)
{
  // GLib's length goes negative while readers wait in a pop, hence the test for more than 0.
  return g_async_queue_length(pQueue->pQueue) > 0;
}

void *YVOS_ptrqGet(YvosPtrq *pQueue)
{
  return g_async_queue_pop(pQueue->pQueue);
}

void *YVOS_ptrqTryGet(YvosPtrq *pQueue)
{
  return g_async_queue_try_pop(pQueue->pQueue);
}
