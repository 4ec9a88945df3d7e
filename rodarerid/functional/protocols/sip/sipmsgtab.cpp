/*
 * Keeps a dialog's open requests in three stores that the caller owns and must initialise first.
 * Received requests are held with their buffers under a transaction id until they are answered,
 * and releasing an entry frees its buffer. Sent requests need just a kind, and the slot index
 * handed out is the key to look it up and free it later. Requests put aside wait in a first-in,
 * first-out list linked through the buffers themselves, with a mode that decides what happens when
 * it is full.
 */
#include "sipmsgtab.h"

#include <cstring>

namespace
{

void logTo(const LogModule *pLog, const char *pText)
{
  // The text goes through "%s", so a percent sign in it is not taken as a format.
  if (pLog)
    yv_log_print(pLog, 4, "%s", pText);
}

} // namespace

// Frees nothing: on a table with stored buffers use SIPMSGTAB_Inc_clear, or they leak.
void SIPMSGTAB_Inc_init(SipMsgTabInc *pTab)
{
  memset(static_cast<void *>(pTab), 0, sizeof *pTab);
}

bool SIPMSGTAB_Inc_addRequest(SipMsgTabInc *pTab, int32_t transId, const SipMsg *pMsg, MsgBuf *pBuf,
                              const LogModule *pLog)
{
  for (SipMsgTabIncEntry &e : pTab->entries) {
    if (e.bUsed)
      continue;
    // From here the table owns pBuf and frees it on release, so the caller must not. Ids are not
    // checked for duplicates; a lookup returns the first match.
    e = SipMsgTabIncEntry{1, transId, pMsg, pBuf};
    pTab->count++;
    return true;
  }
  if (pLog)
    yv_log_print(pLog, 4, "SIPMSGTAB_Inc_addRequest - full: %d / %d", pTab->count,
                 SIPMSGTAB_INC_SIZE);
  return false;
}

static SipMsgTabIncEntry *findEntry(SipMsgTabInc *pTab, int32_t transId, const LogModule *pLog)
{
  // bUsed has to be tested as well, because a zeroed free entry has transId 0 and would match a
  // search for 0.
  for (SipMsgTabIncEntry &e : pTab->entries)
    if (e.bUsed && e.transId == transId)
      return &e;
  if (pLog) {
    yv_log_print(pLog, 4, "SipDialog(tid=%d) Could not find msg for trans id %d", transId, transId);
    SIPMSGTAB_Inc_dump(pTab, pLog);
  }
  return nullptr;
}

// The message lies inside the stored buffer, so the pointer is valid just until the entry is
// released.
const SipMsg *SIPMSGTAB_Inc_find(SipMsgTabInc *pTab, int32_t transId, const LogModule *pLog)
{
  SipMsgTabIncEntry *e = findEntry(pTab, transId, pLog);
  return e ? e->pMsg : nullptr;
}

static void releaseEntry(SipMsgTabInc *pTab, SipMsgTabIncEntry *e)
{
  if (e->pBuf)
    sys_freeBuf(e->pBuf);
  *e = SipMsgTabIncEntry{0, -1, nullptr, nullptr};
  pTab->count--;
}

bool SIPMSGTAB_Inc_makeResponse(SipMsgTabInc *pTab, int32_t transId, int status,
                                const char *pReason, SipMsg *pOut, bool bFree,
                                const LogModule *pLog)
{
  SipMsgTabIncEntry *e = findEntry(pTab, transId, pLog);
  if (!e)
    return false;
  bool ok = e->pMsg && SipMsg_createResponse(pOut, e->pMsg, status, pReason);
  // The release comes after the response is built, since it frees the request being read. It
  // happens even when building failed, so a second attempt finds no entry.
  if (bFree)
    releaseEntry(pTab, e);
  return ok;
}

bool SIPMSGTAB_Inc_remove(SipMsgTabInc *pTab, int32_t transId)
{
  // Without a log module a miss stays silent and does not dump the table.
  SipMsgTabIncEntry *e = findEntry(pTab, transId, nullptr);
  if (!e)
    return false;
  releaseEntry(pTab, e);
  return true;
}

void SIPMSGTAB_Inc_clear(SipMsgTabInc *pTab)
{
  for (SipMsgTabIncEntry &e : pTab->entries)
    if (e.bUsed)
      releaseEntry(pTab, &e);
  SIPMSGTAB_Inc_init(pTab);
}

void SIPMSGTAB_Inc_dump(const SipMsgTabInc *pTab, const LogModule *pLog)
{
  if (!pLog)
    return;
  yv_log_print(pLog, 4, "Dumping SIPMSGTAB INC (iNoElements=%d)\n", pTab->count);
  for (int i = 0; i < SIPMSGTAB_INC_SIZE; i++) {
    if (pTab->entries[i].bUsed)
      yv_log_print(pLog, 4, " %d used for trans %d\n", i, pTab->entries[i].transId);
    else
      yv_log_print(pLog, 4, " %d free\n", i);
  }
}

void SIPMSGTAB_Out_init(SipMsgTabOut *pTab)
{
  memset(static_cast<void *>(pTab), 0, sizeof *pTab);
}

int SIPMSGTAB_Out_addRequest(SipMsgTabOut *pTab, int32_t kind, const LogModule *pLog)
{
  // The limit is five in use, not the ten slots, so a free slot is certain below. With slots 0, 1
  // and 3 taken, the new request gets 2.
  if (pTab->count >= SIPMSGTAB_OUT_MAX_USED) {
    if (pLog)
      yv_log_print(pLog, 4, "SipDialog() SIPMSGTAB_Out_addRequest: queue full for %d", kind);
    return -1;
  }
  for (int i = 0; i < SIPMSGTAB_OUT_SLOTS; i++) {
    if (pTab->slots[i].bUsed)
      continue;
    pTab->slots[i] = SipMsgTabOutSlot{1, kind};
    pTab->count++;
    return i;
  }
  return -1;
}

// Returns 0 for a bad or free slot, which no SIPMSGTAB_KIND value uses.
int32_t SIPMSGTAB_Out_kind(const SipMsgTabOut *pTab, int slot)
{
  if (slot < 0 || slot >= SIPMSGTAB_OUT_SLOTS || !pTab->slots[slot].bUsed)
    return 0;
  return pTab->slots[slot].kind;
}

void SIPMSGTAB_Out_free(SipMsgTabOut *pTab, int slot, const LogModule *pLog)
{
  if (slot < 0 || slot >= SIPMSGTAB_OUT_SLOTS) {
    if (pLog)
      yv_log_print(pLog, 4, "SipDialog() E Remove unknown outgoing request from queue (%d)\n",
                   slot);
    return;
  }
  // Stops a second free from lowering the unsigned count again, which at 0 would wrap to 65535 and
  // make the table look full.
  if (!pTab->slots[slot].bUsed) {
    if (pLog)
      yv_log_print(pLog, 4, "SipDialog() E Tried to remove already removed element (%d)\n", slot);
    return;
  }
  pTab->slots[slot] = SipMsgTabOutSlot{0, 0};
  pTab->count--;
}

void SIPMSGTAB_Out_dump(const SipMsgTabOut *pTab, const LogModule *pLog)
{
  if (!pLog)
    return;
  yv_log_print(pLog, 4, "Dumping SIPMSGTAB OUT (iNoElements=%d)\n", pTab->count);
  for (int i = 0; i < SIPMSGTAB_OUT_SLOTS; i++) {
    if (pTab->slots[i].bUsed)
      yv_log_print(pLog, 4, " %d used as %d\n", i, pTab->slots[i].kind);
    else
      yv_log_print(pLog, 4, " %d free\n", i);
  }
}

void blInit(BufferList *pList, int32_t maximum, int32_t mode, bool bWarnings)
{
  *pList = BufferList{0, nullptr, nullptr, maximum, mode, uint8_t(bWarnings ? 1 : 0)};
}

bool blAddTail(BufferList *pList, MsgBuf *pBuf, const LogModule *pLog)
{
  const LogModule *warn = pList->bWarnings ? pLog : nullptr;
  if (!pBuf) {
    logTo(warn, "Warning: NULL pointer passed to blAddTail, Count not incremented\n");
    return false;
  }
  // With maximum 30 and 30 stored, refuse mode returns false, ring mode frees the oldest and stays
  // at 30, and add-anyway mode grows to 31.
  if (pList->bl_count >= pList->maximum) {
    if (warn)
      yv_log_print(warn, 4,
                   "Warning: blAddTail excessive stores \n\t(Source = %s,%d)(Dest = %s,%d), "
                   "pBufferList->bl_count=%d)\n",
                   fsm_getSpecName(pBuf->srcSpec), pBuf->srcInd, fsm_getSpecName(pBuf->dstSpec),
                   pBuf->dstInd, pList->bl_count);
    if (pList->mode == BL_MODE_REFUSE) {
      logTo(warn, "Warning: Don't stored the FSM buffer\n");
      return false;
    }
    if (pList->mode == BL_MODE_RING) {
      logTo(warn, "Warning: Ring buffer mode -> erase the first, add the last\n");
      MsgBuf *pOld = blRemoveHead(pList, pLog);
      // Null when the maximum is 0 and the list is empty; the new buffer is still added then.
      if (pOld)
        sys_freeBuf(pOld);
    }
  }
  // Cuts any old link, since blRemoveHead takes pNext as the next head.
  pBuf->pNext = nullptr;
  if (pList->bl_tail)
    pList->bl_tail->pNext = pBuf;
  else
    pList->bl_head = pBuf;
  pList->bl_tail = pBuf;
  pList->bl_count++;
  return true;
}

MsgBuf *blRemoveHead(BufferList *pList, const LogModule *pLog)
{
  MsgBuf *pBuf = pList->bl_head;
  if (!pBuf) {
    if (pList->bl_count > 1 && pLog) {
      yv_log_print(pLog, 4, "bl: error bl_head NULL and Count %d\n", pList->bl_count);
      yv_log_print(pLog, 4, "pBufferList->bl_head %p\n", static_cast<void *>(pList->bl_head));
      yv_log_print(pLog, 4, "pBufferList->bl_tail %p\n", static_cast<void *>(pList->bl_tail));
    }
    pList->bl_count = 0;
    // A stale tail would make the next blAddTail link behind it and leave the head null.
    pList->bl_tail = nullptr;
    return nullptr;
  }
  pList->bl_head = pBuf->pNext;
  if (!pList->bl_head)
    pList->bl_tail = nullptr;
  pBuf->pNext = nullptr;
  pList->bl_count--;
  return pBuf;
}

void blClear(BufferList *pList)
{
  while (MsgBuf *pBuf = blRemoveHead(pList, nullptr))
    sys_freeBuf(pBuf);
}
