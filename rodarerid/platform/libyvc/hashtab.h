// Chained hash table over a fixed pool of buckets: stores never allocate after init.
#ifndef YVC_HASHTAB_H
#define YVC_HASHTAB_H

#include <cstdint>

// (key, table size) -> index source; the table reduces it modulo its size.
typedef unsigned int (*HashTab_hashFn)(const void *pKey, unsigned int tableSize);
// (key, stored key) -> true when equal.
typedef bool (*HashTab_compareFn)(const void *pKey, const void *pStoredKey);

typedef struct HashBucket {
  struct HashBucket *pNext;
  const void *pKey;
  void *pValue;
} HashBucket;

typedef struct HashTab {
  HashTab_hashFn hashFn;
  HashTab_compareFn compareFn;
  int iNumElems;
  int iMaxElems;
  unsigned int uTableSize;
  HashBucket *pBucketPool;
  HashBucket *pFreeList;
  HashBucket **pHashTab;
  const char *pName; // for messages; not copied
} HashTab;

// Table size is the smallest prime >= 2 * maxElems + 1.
void HashTab_init(HashTab *pHash, HashTab_hashFn hashFn, HashTab_compareFn compareFn, int maxElems,
                  const char *pName);
// false when the table is full or the key is already stored (whatever its value).
bool HashTab_store(HashTab *pHash, const void *pKey, void *pValue);
// The value, or NULL when absent. Use HashTab_find to tell absent from a stored NULL.
void *HashTab_lookup(const HashTab *pHash, const void *pKey);
// true when the key is stored; its value goes to *ppValue when given.
bool HashTab_find(const HashTab *pHash, const void *pKey, void **ppValue);
// true when the key was stored and is now removed.
bool HashTab_delete(HashTab *pHash, const void *pKey);
void HashTab_destroy(HashTab *pHash);

// h = byte ^ (h * 2) over the text, then h % tableSize.
unsigned int HashTab_strHash(const void *pKey, unsigned int tableSize);

#endif
