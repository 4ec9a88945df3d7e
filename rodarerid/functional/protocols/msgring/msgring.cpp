// Send ring of message copies.
#include "msgring.h"

#include <cstdlib>
#include <cstring>

void msgring_init(msgring *pRing)
{
  memset(pRing->slots, 0, sizeof(pRing->slots));
  pRing->head = 0;
  // One behind head, so the first push advances it to (9 + 1) % 10 = 0, the slot head already
  // points at.
  pRing->tail = MSGRING_SIZE - 1;
  pRing->count = 0;
}

void msgring_free(msgring *pRing)
{
  // Empty slots hold null, which free ignores.
  for (auto &slot : pRing->slots)
    free(slot.pData);
  msgring_init(pRing);
}

int msgring_push(msgring *pRing, const void *pData, uint32_t length)
{
  if (pRing->count >= MSGRING_SIZE)
    return -1;
  // malloc(0) may give NULL, which would read as an empty slot; keep one byte at least.
  auto *copy = static_cast<uint8_t *>(malloc(length ? length : 1));
  if (!copy)
    return -1;
  if (length)
    memcpy(copy, pData, length);
  // The copy exists by now, so a failed allocation above leaves tail, slots and count untouched.
  pRing->tail = (pRing->tail + 1) % MSGRING_SIZE;
  pRing->slots[pRing->tail].pData = copy;
  pRing->slots[pRing->tail].length = length;
  return ++pRing->count;
}

bool msgring_drop(msgring *pRing)
{
  if (pRing->count <= 0)
    return false;
  MsgRingSlot &slot = pRing->slots[pRing->head];
  free(slot.pData);
  // A stale pointer here would be freed a second time by msgring_free, which walks all ten slots,
  // used or not.
  slot.pData = nullptr;
  slot.length = 0;
  pRing->head = (pRing->head + 1) % MSGRING_SIZE;
  pRing->count--;
  return true;
}

bool msgring_pop(void *pDest, msgring *pRing)
{
  if (pRing->count <= 0)
    return false;
  const MsgRingSlot &slot = pRing->slots[pRing->head];
  if (pDest && slot.length)
    memcpy(pDest, slot.pData, slot.length);
  return msgring_drop(pRing);
}

const uint8_t *msgring_peek(const msgring *pRing, uint32_t *pLength)
{
  if (pRing->count <= 0)
    return nullptr;
  if (pLength)
    *pLength = pRing->slots[pRing->head].length;
  // The bytes stay owned by the ring and are valid until this message is popped, dropped or freed.
  return pRing->slots[pRing->head].pData;
}

bool msgring_isEmpty(const msgring *pRing)
{
  return pRing->count <= 0;
}
