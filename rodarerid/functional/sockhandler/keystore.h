// Process-wide store of named key and certificate blobs, reached by "secmod://" names.
#ifndef SOCKHANDLER_KEYSTORE_H
#define SOCKHANDLER_KEYSTORE_H

#include <cstddef>

#define KEYSTORE_PREFIX "secmod://"

bool KeyStore_exists(const char *pName);
// Length of the entry, 0 when absent.
size_t KeyStore_getSize(const char *pName);
// Copies the entry into pBuf when it fits; false when absent or too large.
bool KeyStore_get(const char *pName, void *pBuf, size_t size);
// Adds or replaces an entry (the bytes are copied). False for an empty name or NULL data.
bool KeyStore_add(const char *pName, const void *pData, size_t size);
// Removes every entry, wiping its bytes.
void KeyStore_clear(void);

#endif
