// Unbounded thread-safe pointer queue with a callback after every post (a process's
// message queue: the callback wakes the main context that drains it).
#ifndef YVOS_PTRQ_H
#define YVOS_PTRQ_H

typedef struct YvosPtrq YvosPtrq;
typedef void (*YvosPtrqPostFunc)(void *pData);

// Name and length are kept for diagnostics only: the queue never refuses an item.
YvosPtrq *YVOS_ptrqCreate(const char *pName, unsigned int length);
// Frees the queue; items still in it are not freed (their owner drains it first).
void YVOS_ptrqDestroy(YvosPtrq *pQueue);
// Sets the callback run after every post; setting it twice is a programming error.
void YVOS_ptrqOnPost(YvosPtrq *pQueue, YvosPtrqPostFunc func, void *pData);
// Pushes the item, then runs the on-post callback. Any thread.
void YVOS_ptrqPost(YvosPtrq *pQueue, void *pItem);
bool YVOS_ptrqHasItems(YvosPtrq *pQueue);
// Pops one item, waiting while the queue is empty.
void *YVOS_ptrqGet(YvosPtrq *pQueue);
// Pops one item, or NULL at once when the queue is empty.
void *YVOS_ptrqTryGet(YvosPtrq *pQueue);

#endif
