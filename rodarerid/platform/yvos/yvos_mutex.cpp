#include "yvos_mutex.h"

#include <glib.h>

struct YvosMutex {
  GMutex m;
};

bool yvos_mutex_new(YvosMutex **ppMutex)
{
  if (!ppMutex)
    return false;
  auto *mx = static_cast<YvosMutex *>(g_try_malloc0(sizeof(YvosMutex)));
  *ppMutex = mx;
  if (!mx)
    return false;
  g_mutex_init(&mx->m);
  return true;
}

bool yvos_mutex_lock(YvosMutex *pMutex)
{
  if (pMutex)
    g_mutex_lock(&pMutex->m);
  return true;
}

bool yvos_mutex_unlock(YvosMutex *pMutex)
{
  if (pMutex)
    g_mutex_unlock(&pMutex->m);
  return true;
}

void yvos_mutex_free(YvosMutex *pMutex)
{
  if (!pMutex)
    return;
  g_mutex_clear(&pMutex->m);
  g_free(pMutex);
}
