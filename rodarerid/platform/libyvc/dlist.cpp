/*
 * Links caller-owned elements into a doubly linked list through link words inside the elements,
 * found by the byte offsets that DList_init stores. Adding and removing keep head, tail, count and
 * the links in step, and removal also repairs the list's single iteration cursor. Since there is
 * one cursor per list, two iterations cannot be nested.
 */
#include "dlist.h"

#include <cstdlib>

namespace
{

inline void *&nextOf(const DList *l, void *e)
{
  return *reinterpret_cast<void **>(static_cast<char *>(e) + l->iNextOfs);
}

inline void *&prevOf(const DList *l, void *e)
{
  return *reinterpret_cast<void **>(static_cast<char *>(e) + l->iPrevOfs);
}

} // namespace

void DList_init(DList *pList, const void *pSample, const void *pNextLink, const void *pPrevLink,
                void *pUserData)
{
  // Offsets are plain address differences: a sample at 0x1000 with its next link at 0x1008 gives
  // iNextOfs 8.
  const uintptr_t base = reinterpret_cast<uintptr_t>(pSample);
  pList->pHead = nullptr;
  pList->pTail = nullptr;
  pList->pIter = nullptr;
  pList->iCount = 0;
  pList->pUserData = pUserData;
  // With a NULL sample the link "addresses" are the offsets themselves (DLIST_INIT).
  pList->iNextOfs = static_cast<size_t>(reinterpret_cast<uintptr_t>(pNextLink) - base);
  pList->iPrevOfs = static_cast<size_t>(reinterpret_cast<uintptr_t>(pPrevLink) - base);
}

// Overwrites both links without looking at them, so the element must not be linked anywhere at
// this point.
bool DList_addHead(DList *pList, void *pElem)
{
  prevOf(pList, pElem) = nullptr;
  nextOf(pList, pElem) = pList->pHead;
  if (pList->pHead)
    prevOf(pList, pList->pHead) = pElem;
  else
    pList->pTail = pElem;
  pList->pHead = pElem;
  pList->iCount++;
  return true;
}

bool DList_addTail(DList *pList, void *pElem)
{
  nextOf(pList, pElem) = nullptr;
  prevOf(pList, pElem) = pList->pTail;
  if (pList->pTail)
    nextOf(pList, pList->pTail) = pElem;
  else
    pList->pHead = pElem;
  pList->pTail = pElem;
  pList->iCount++;
  return true;
}

void DList_remove(DList *pList, void *pElem)
{
  if (!pElem)
    return;
  void *next = nextOf(pList, pElem);
  void *prev = prevOf(pList, pElem);
  // An element with no links is linked only when it is the sole element.
  if (!prev && pList->pHead != pElem)
    return;
  // These checks recognise cleared links only; an element linked into another list must not be
  // passed.
  if (!next && pList->pTail != pElem)
    return;
  // Moving the cursor on keeps a running iteration valid when its upcoming element is removed.
  if (pList->pIter == pElem)
    pList->pIter = next;
  if (prev)
    nextOf(pList, prev) = next;
  else
    pList->pHead = next;
  if (next)
    prevOf(pList, next) = prev;
  else
    pList->pTail = prev;
  // Cleared links make a second removal of the same element a no-op.
  nextOf(pList, pElem) = nullptr;
  prevOf(pList, pElem) = nullptr;
  pList->iCount--;
}

void *DList_removeHead(DList *pList)
{
  void *e = pList->pHead;
  // On an empty list e is null, which DList_remove ignores, and null is returned.
  DList_remove(pList, e);
  return e;
}

void *DList_removeTail(DList *pList)
{
  void *e = pList->pTail;
  DList_remove(pList, e);
  return e;
}

int32_t DList_getCount(const DList *pList)
{
  return pList->iCount;
}

void DList_iterStart(DList *pList)
{
  pList->pIter = pList->pHead;
}

void *DList_iterNext(DList *pList)
{
  void *e = pList->pIter;
  if (e)
    pList->pIter = nextOf(pList, e);
  return e;
}

void DList_freeAll(DList *pList)
{
  void *e;
  // Elements must come from malloc or a compatible allocator. Each is unlinked before it is freed,
  // so no freed link is read.
  while ((e = DList_removeHead(pList)) != nullptr)
    free(e);
  pList->pIter = nullptr;
}
