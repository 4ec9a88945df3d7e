// The bridge process's instance record, its session and ICE tables, and the helpers its
// handlers share.
#ifndef G2FSM_G2FSMPRIV_H
#define G2FSM_G2FSMPRIV_H

#include <cstdint>

#include "fsm.h"
#include "g2fsm.h"
#include "sipstackmsgs.h"
#include "siputils.h"

#define G2FSM_ICE_SPECIES FSMSPEC_ice_fsm
// One fast-update request at a time: the far encoder's answer to it serves every later need,
// and more in flight only make it send more key frames.
#define G2FSM_MAX_FUR 1
#define G2FSM_NOTIFY_GUARD_TICKS 2500 // hundredths of a second: 25 s
#define G2FSM_CLOSE_WAIT_MS 10000

typedef struct G2FSM_SESSION_DATA {
  char remoteUri[G2FSM_TEXT_256];
  uint8_t bNoSdp;
  SIP_BODY remoteSdp;
  uint8_t bEncryption;
  int32_t furCount;
  char referredBy[SIPSTACK_URI_LEN];
  char referToParams[SIPSTACK_TARGET_LEN];
  int32_t referEventId;
  uint8_t bFloorQuery;
} G2FSM_SESSION_DATA;

typedef struct G2FSM_SESSION {
  uint8_t inUse;
  int32_t userId;
  int32_t stackId;
  int32_t cookie;
  G2FSM_SESSION_DATA *pData;
} G2FSM_SESSION;

typedef struct G2FSM_ICE_SESSION {
  uint8_t inUse;
  int32_t userId;
  int32_t stackId;
  uint32_t iceSpec;
  int32_t iceInd;
} G2FSM_ICE_SESSION;

typedef struct G2FSM_INSTANCE {
  StateJob job;
  uint32_t notifyTimerId;
  G2FSM_SESSION *pSessionMap;
  G2FSM_ICE_SESSION ice_session[G2FSM_ICE_SESSIONS];
  char aor[G2FSM_TEXT_256];
  char provEvent[G2FSM_TEXT_256];
  char local_from_uri[G2FSM_TEXT_256];
  int32_t provAttempt;
  int32_t provRequestId;
  // The first NOTIFY of the current provisioning subscription has arrived (or its guard ran).
  uint8_t bProvSettled;
  uint32_t notifyGeneration;
  char localAddress[G2FSM_TEXT_100];
  char turnUser[80];
  char turnPassword[80];
  char turnServer[G2FSM_TEXT_256];
  FsmAddr stackAddr;
  FsmAddr dnsAddr;
  char provUser[G2FSM_TEXT_256];
  char provDomain[G2FSM_TEXT_256];
  void *pInstance;
  uint8_t bIceOn;
  // The stack's transport listens on UDP only when asked: the configured transport, port and
  // interface, and whether the confirmation waits for the listeners.
  int32_t transportCode;
  int32_t sipPort;
  NetAddr listenAddr;
  uint8_t bListenPending;
  G2FSM_CALLBACKS cb;
} G2FSM_INSTANCE;

// ---- session map (G2FSM_SESSIONS entries)
void session_map_init(G2FSM_SESSION *pMap);
// Frees every record (reset and destruction).
void session_map_clear(G2FSM_SESSION *pMap);
// NULL (with a log line) when the user id is in use or every entry is.
G2FSM_SESSION *session_map_add(G2FSM_SESSION *pMap, int32_t userId, int32_t stackId,
                               int32_t cookie);
// Releases the first entry in use whose user id and stack id both match (-1 matches an
// unknown id); false when none does.
bool session_map_free(G2FSM_SESSION *pMap, int32_t userId, int32_t stackId);
G2FSM_SESSION *session_map_find_user(G2FSM_SESSION *pMap, int32_t userId);
G2FSM_SESSION *session_map_find_stack(G2FSM_SESSION *pMap, int32_t stackId);
bool session_map_set_stack_id(G2FSM_SESSION *pEntry, int32_t userId, int32_t stackId);
bool session_map_set_user_id(G2FSM_SESSION *pEntry, int32_t userId, int32_t stackId);

// ---- ICE table
G2FSM_ICE_SESSION *g2fsm_alloc_ice_session(G2FSM_INSTANCE *p);
G2FSM_ICE_SESSION *g2fsm_find_ice_session_by_user(G2FSM_INSTANCE *p, int32_t userId);
G2FSM_ICE_SESSION *g2fsm_find_ice_session_by_stack(G2FSM_INSTANCE *p, int32_t stackId);

// The machine (generated table in g2fsm_fsmtab.h).
void g2fsm_init(FsmContext *ctx, G2FSM_INSTANCE *p);
void g2fsm_destruct(FsmContext *ctx, G2FSM_INSTANCE *p);

// The "udp"/"tcp" text of an address's transport.
const char *g2fsm_proto_text(const NetAddr *pAddr);

// SIP_Log_Cmd.
typedef struct G2FSM_SIP_LOG_CMD {
  uint8_t bEnabled;
  int32_t level;
  int32_t third;
} G2FSM_SIP_LOG_CMD;

#endif
