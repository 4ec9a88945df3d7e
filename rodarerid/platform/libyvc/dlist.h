// Intrusive doubly linked list: elements carry their own next/previous link words,
// so linking never allocates. The link positions are learnt once from a sample element.
#ifndef YVC_DLIST_H
#define YVC_DLIST_H

#include <cstddef>
#include <cstdint>

typedef struct DList {
  void *pHead;
  void *pTail;
  void *pIter; // element DList_iterNext returns next
  int32_t iCount;
  void *pUserData;
  size_t iNextOfs; // position of the next link inside an element
  size_t iPrevOfs; // position of the previous link inside an element
} DList;

// pNextLink/pPrevLink are the addresses of the link words inside pSample.
void DList_init(DList *pList, const void *pSample, const void *pNextLink, const void *pPrevLink,
                void *pUserData);

// Convenience form: DLIST_INIT(&list, Elem, next, prev, user) for `struct Elem { Elem *next, *prev;
// }`.
#define DLIST_INIT(list, type, nextField, prevField, user)                                         \
  DList_init((list), nullptr, reinterpret_cast<const void *>(offsetof(type, nextField)),           \
             reinterpret_cast<const void *>(offsetof(type, prevField)), (user))

bool DList_addHead(DList *pList, void *pElem);
bool DList_addTail(DList *pList, void *pElem);
void *DList_removeHead(DList *pList);
void *DList_removeTail(DList *pList);
// Unlinks pElem; NULL and elements that are not linked are ignored.
void DList_remove(DList *pList, void *pElem);
int32_t DList_getCount(const DList *pList);
void DList_iterStart(DList *pList);
// Returns the cursor's element and moves on, so the returned element may be removed safely.
void *DList_iterNext(DList *pList);
// Unlinks and free()s every element.
void DList_freeAll(DList *pList);

#endif
