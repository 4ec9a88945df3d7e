// Send ring: a first-in, first-out queue of up to ten heap copies of messages, embedded in
// its owner's record. No lock: one owner on one thread.
#ifndef MSGRING_H
#define MSGRING_H

#include <cstdint>

#define MSGRING_SIZE 10

typedef struct MsgRingSlot {
  uint8_t *pData; // heap copy; NULL when empty
  uint32_t length;
} MsgRingSlot;

// Invariant: the copies occupy count slots from head onwards (modulo MSGRING_SIZE) and
// tail = (head + count - 1) mod MSGRING_SIZE; an empty ring after msgring_init has head 0
// and tail 9.
typedef struct msgring {
  MsgRingSlot slots[MSGRING_SIZE];
  uint32_t head;
  uint32_t tail;
  int32_t count;
} msgring;

void msgring_init(msgring *pRing);
// Frees every copy held, then as msgring_init.
void msgring_free(msgring *pRing);
// Stores a heap copy of the bytes; the new count (1..10), or -1 when full or when no copy
// could be made (nothing stored then).
int msgring_push(msgring *pRing, const void *pData, uint32_t length);
// Copies the oldest message (its stored length) to pDest, which must hold it, and frees it;
// false when empty.
bool msgring_pop(void *pDest, msgring *pRing);
// As msgring_pop without copying.
bool msgring_drop(msgring *pRing);
// The oldest message's bytes, or NULL when empty. *pLength (when given) gets its length.
const uint8_t *msgring_peek(const msgring *pRing, uint32_t *pLength = nullptr);
bool msgring_isEmpty(const msgring *pRing);

#endif
