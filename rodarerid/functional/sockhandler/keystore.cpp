/*
 * Keeps named blobs in one process-wide singly linked list, with a mutex held for each lookup or
 * change. Readers get a length or a copy, never a pointer into the list. Adding builds the new
 * entry before it takes the lock, then unlinks an entry of the same name and pushes the new one at
 * the head, so names stay unique.
 */
#include "keystore.h"

#include <cstring>
#include <glib.h>
#include <openssl/crypto.h>

namespace
{

struct KeyStoreEntry {
  KeyStoreEntry *pNext;
  char *pName;
  size_t length;
  unsigned char *pData;
};

GMutex g_keyStoreMutex;
KeyStoreEntry *g_pKeyStore = nullptr;

// The caller must hold g_keyStoreMutex for as long as it uses the returned entry, since
// KeyStore_add can free it.
KeyStoreEntry *findLocked(const char *pName)
{
  for (KeyStoreEntry *p = g_pKeyStore; p; p = p->pNext) {
    if (strcmp(p->pName, pName) == 0)
      return p;
  }
  return nullptr;
}

void freeEntry(KeyStoreEntry *p)
{
  OPENSSL_cleanse(p->pData, p->length);
  g_free(p->pData);
  g_free(p->pName);
  g_free(p);
}

} // namespace

bool KeyStore_exists(const char *pName)
{
  if (!pName)
    return false;
  g_mutex_lock(&g_keyStoreMutex);
  bool b = findLocked(pName) != nullptr;
  g_mutex_unlock(&g_keyStoreMutex);
  return b;
}

size_t KeyStore_getSize(const char *pName)
{
  if (!pName)
    return 0;
  g_mutex_lock(&g_keyStoreMutex);
  KeyStoreEntry *p = findLocked(pName);
  size_t n = p ? p->length : 0;
  g_mutex_unlock(&g_keyStoreMutex);
  return n;
}

bool KeyStore_get(const char *pName, void *pBuf, size_t size)
{
  if (!pName || !pBuf)
    return false;
  g_mutex_lock(&g_keyStoreMutex);
  KeyStoreEntry *p = findLocked(pName);
  bool bOk = p && p->length <= size;
  if (bOk)
    memcpy(pBuf, p->pData, p->length);
  g_mutex_unlock(&g_keyStoreMutex);
  return bOk;
}

bool KeyStore_add(const char *pName, const void *pData, size_t size)
{
  if (!pName || !pName[0] || !pData)
    return false;
  KeyStoreEntry *pNew = g_new0(KeyStoreEntry, 1);
  pNew->pName = g_strdup(pName);
  pNew->length = size;
  // g_memdup2 returns NULL for zero bytes, so an empty entry copies one byte, which pData must
  // have.
  pNew->pData = static_cast<unsigned char *>(g_memdup2(pData, size ? size : 1));
  g_mutex_lock(&g_keyStoreMutex);
  for (KeyStoreEntry **pp = &g_pKeyStore; *pp; pp = &(*pp)->pNext) {
    if (strcmp((*pp)->pName, pName) == 0) {
      KeyStoreEntry *pOld = *pp;
      *pp = pOld->pNext;
      freeEntry(pOld);
      break;
    }
  }
  pNew->pNext = g_pKeyStore;
  g_pKeyStore = pNew;
  g_mutex_unlock(&g_keyStoreMutex);
  return true;
}

void KeyStore_clear(void)
{
  g_mutex_lock(&g_keyStoreMutex);
  KeyStoreEntry *p = g_pKeyStore;
  g_pKeyStore = nullptr;
  g_mutex_unlock(&g_keyStoreMutex);
  // The list is already detached here, so the wiping needs no lock.
  while (p) {
    KeyStoreEntry *pNext = p->pNext;
    freeEntry(p);
    p = pNext;
  }
}
