// Mutex for data shared across threads outside the protocol thread (STUN and TURN clients).
#ifndef YVOS_MUTEX_H
#define YVOS_MUTEX_H

typedef struct YvosMutex YvosMutex;

// false when no mutex could be created.
bool yvos_mutex_new(YvosMutex **ppMutex);
// Both return true; a NULL mutex is ignored.
bool yvos_mutex_lock(YvosMutex *pMutex);
bool yvos_mutex_unlock(YvosMutex *pMutex);
// Frees the mutex (NULL ignored); it must not be held.
void yvos_mutex_free(YvosMutex *pMutex);

#endif
