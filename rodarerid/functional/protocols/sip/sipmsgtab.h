// What a dialog keeps open: requests received and not yet answered (INC), requests sent
// outside the INVITE transaction (OUT), and requests put aside while busy (BufferList).
#ifndef SIP_SIPMSGTAB_H
#define SIP_SIPMSGTAB_H

#include <cstdint>

#include "fsm.h"
#include "sipmsg.h"
#include "yvos_log.h"

#define SIPMSGTAB_INC_SIZE 5
#define SIPMSGTAB_OUT_SLOTS 10
#define SIPMSGTAB_OUT_MAX_USED 5

#define SIPMSGTAB_KIND_NOTIFY 1
#define SIPMSGTAB_KIND_REFER 2
#define SIPMSGTAB_KIND_PRACK 3
#define SIPMSGTAB_KIND_INFO 4

typedef struct SipMsgTabIncEntry {
  uint8_t bUsed;
  int32_t transId;
  const SipMsg *pMsg; // inside pBuf
  MsgBuf *pBuf;       // kept from the runtime while the entry is in use
} SipMsgTabIncEntry;

typedef struct SipMsgTabInc {
  SipMsgTabIncEntry entries[SIPMSGTAB_INC_SIZE];
  uint16_t count;
} SipMsgTabInc;

typedef struct SipMsgTabOutSlot {
  uint8_t bUsed;
  int32_t kind;
} SipMsgTabOutSlot;

typedef struct SipMsgTabOut {
  SipMsgTabOutSlot slots[SIPMSGTAB_OUT_SLOTS];
  uint16_t count;
} SipMsgTabOut;

#define BL_MODE_ADD_ANYWAY 0
#define BL_MODE_REFUSE 1
#define BL_MODE_RING 2

typedef struct BufferList {
  int32_t bl_count;
  MsgBuf *bl_head;
  MsgBuf *bl_tail;
  int32_t maximum;
  int32_t mode;
  uint8_t bWarnings;
} BufferList;

// Requests a dialog may put aside while busy; one more is refused (and answered by the dialog).
#define SIPDIALOG_SAVED_MAX 30

void SIPMSGTAB_Inc_init(SipMsgTabInc *pTab);
// False when five are open already (logged); the caller answers the request itself.
bool SIPMSGTAB_Inc_addRequest(SipMsgTabInc *pTab, int32_t transId, const SipMsg *pMsg, MsgBuf *pBuf,
                              const LogModule *pLog);
const SipMsg *SIPMSGTAB_Inc_find(SipMsgTabInc *pTab, int32_t transId, const LogModule *pLog);
// Builds the response to the stored request; bFree releases the entry and its buffer.
// False when no request of that transaction is stored or the response cannot be built.
bool SIPMSGTAB_Inc_makeResponse(SipMsgTabInc *pTab, int32_t transId, int status,
                                const char *pReason, SipMsg *pOut, bool bFree,
                                const LogModule *pLog);
bool SIPMSGTAB_Inc_remove(SipMsgTabInc *pTab, int32_t transId);
// Releases every stored buffer.
void SIPMSGTAB_Inc_clear(SipMsgTabInc *pTab);
void SIPMSGTAB_Inc_dump(const SipMsgTabInc *pTab, const LogModule *pLog);

void SIPMSGTAB_Out_init(SipMsgTabOut *pTab);
// The slot index (the transaction's user value), -1 when five are in use.
int SIPMSGTAB_Out_addRequest(SipMsgTabOut *pTab, int32_t kind, const LogModule *pLog);
int32_t SIPMSGTAB_Out_kind(const SipMsgTabOut *pTab, int slot);
void SIPMSGTAB_Out_free(SipMsgTabOut *pTab, int slot, const LogModule *pLog);
void SIPMSGTAB_Out_dump(const SipMsgTabOut *pTab, const LogModule *pLog);

void blInit(BufferList *pList, int32_t maximum, int32_t mode, bool bWarnings);
// False when refused (no buffer, or full in refuse mode); the caller keeps the buffer then.
bool blAddTail(BufferList *pList, MsgBuf *pBuf, const LogModule *pLog);
MsgBuf *blRemoveHead(BufferList *pList, const LogModule *pLog);
// Frees every buffer on the list.
void blClear(BufferList *pList);

#endif
