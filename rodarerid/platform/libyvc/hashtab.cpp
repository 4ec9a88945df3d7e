/*
 * A chained hash table of fixed capacity that maps caller-owned keys to pointers. HashTab_init
 * allocates every bucket up front and strings them on a free list; storing takes a bucket from it
 * and deleting puts it back, so neither allocates. Lookup, store and delete share one chain
 * search, which relies on the caller's hash and compare functions agreeing: equal keys must hash
 * alike.
 */
#include "hashtab.h"

#include <cstdlib>

#include "xmalloc.h"
#include "yvreport.h"

namespace
{

bool isPrime(unsigned int n)
{
  if (n < 2)
    return false;
  for (unsigned int d = 2; d * d <= n; d++)
    if (n % d == 0)
      return false;
  return true;
}

unsigned int chainOf(const HashTab *h, const void *key)
{
  // The second modulo keeps the index in range even if hashFn ignores the table size.
  return h->hashFn(key, h->uTableSize) % h->uTableSize;
}

// Returns the address of the link that points to the matching bucket, or of the null link ending
// the chain. Delete can thus unlink the first bucket of a chain like any other.
HashBucket **slotOf(const HashTab *h, const void *key)
{
  HashBucket **pp = &h->pHashTab[chainOf(h, key)];
  while (*pp && !h->compareFn(key, (*pp)->pKey))
    pp = &(*pp)->pNext;
  return pp;
}

} // namespace

void HashTab_init(HashTab *pHash, HashTab_hashFn hashFn, HashTab_compareFn compareFn, int maxElems,
                  const char *pName)
{
  if (maxElems < 0)
    maxElems = 0;
  // At least twice the capacity, then raised to a prime: 10 elements give 21, which is not prime,
  // so 23. Zero elements give 1, then 3.
  unsigned int size = 2u * static_cast<unsigned int>(maxElems) + 1u;
  if (size % 2 == 0)
    size++;
  while (!isPrime(size))
    size += 2;
  pHash->hashFn = hashFn;
  pHash->compareFn = compareFn;
  pHash->iNumElems = 0;
  pHash->iMaxElems = maxElems;
  pHash->uTableSize = size;
  pHash->pName = pName ? pName : "";
  pHash->pBucketPool = static_cast<HashBucket *>(
      XMALLOC(sizeof(HashBucket) * static_cast<size_t>(maxElems > 0 ? maxElems : 1)));
  if (!pHash->pBucketPool)
    yv_fatal(__FILE__, __LINE__, "pHash->pBucketPool != NULL");
  pHash->pHashTab = static_cast<HashBucket **>(calloc(size, sizeof(HashBucket *)));
  if (!pHash->pHashTab)
    yv_fatal(__FILE__, __LINE__, "pHash->pHashTab != NULL");
  pHash->pFreeList = nullptr;
  // Built from the back, so bucket 0 is handed out first. With no capacity the list stays empty
  // and every store fails.
  for (int i = maxElems - 1; i >= 0; i--) {
    pHash->pBucketPool[i].pNext = pHash->pFreeList;
    pHash->pFreeList = &pHash->pBucketPool[i];
  }
}

bool HashTab_store(HashTab *pHash, const void *pKey, void *pValue)
{
  // Tested before the key is searched, so a duplicate key on a full table is reported as exceeded
  // capacity.
  if (pHash->iNumElems + 1 > pHash->iMaxElems || !pHash->pFreeList) {
    yv_error(__FILE__, __LINE__, "HashTab_store (%s): Max exceeded", pHash->pName);
    return false;
  }
  HashBucket **slot = slotOf(pHash, pKey);
  if (*slot) {
    yv_error(__FILE__, __LINE__, "HashTab_store (%s): Key already exists in table", pHash->pName);
    return false;
  }
  HashBucket *b = pHash->pFreeList;
  pHash->pFreeList = b->pNext;
  // Just the pointer is kept; the key must stay alive and unchanged while it is stored.
  b->pKey = pKey;
  b->pValue = pValue;
  HashBucket **head = &pHash->pHashTab[chainOf(pHash, pKey)];
  b->pNext = *head;
  *head = b;
  pHash->iNumElems++;
  return true;
}

bool HashTab_find(const HashTab *pHash, const void *pKey, void **ppValue)
{
  HashBucket *b = *slotOf(pHash, pKey);
  if (!b)
    return false;
  if (ppValue)
    *ppValue = b->pValue;
  return true;
}

void *HashTab_lookup(const HashTab *pHash, const void *pKey)
{
  // Null results both for a missing key and for a stored null value; HashTab_find tells them
  // apart.
  void *v = nullptr;
  HashTab_find(pHash, pKey, &v);
  return v;
}

bool HashTab_delete(HashTab *pHash, const void *pKey)
{
  // Deleting from an empty table logs an error, whereas a key missing from a filled one just
  // returns false.
  if (pHash->iNumElems == 0) {
    yv_error(__FILE__, __LINE__, "HashTab_delete: Hash numelems is 0");
    return false;
  }
  HashBucket **slot = slotOf(pHash, pKey);
  HashBucket *b = *slot;
  if (!b)
    return false;
  *slot = b->pNext;
  b->pNext = pHash->pFreeList;
  pHash->pFreeList = b;
  pHash->iNumElems--;
  return true;
}

// Keys and values are left to the caller. The table needs HashTab_init before it is used again.
void HashTab_destroy(HashTab *pHash)
{
  free(pHash->pBucketPool);
  free(pHash->pHashTab);
  pHash->pBucketPool = nullptr;
  pHash->pHashTab = nullptr;
  pHash->pFreeList = nullptr;
  pHash->iNumElems = 0;
}

unsigned int HashTab_strHash(const void *pKey, unsigned int tableSize)
{
  unsigned int h = 0;
  // For "ab" h becomes 97, then 98 ^ 194 = 160; a table of 23 gives chain 22. A null key hashes
  // like an empty string, to 0.
  for (const unsigned char *p = static_cast<const unsigned char *>(pKey); p && *p; p++)
    h = *p ^ (h * 2u);
  return tableSize ? h % tableSize : h;
}
