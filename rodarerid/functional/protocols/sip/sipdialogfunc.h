// Pure pieces of the dialog's work: capability tables and the far end's capabilities, the
// user-agent class, exception names, and the timer values of call set-up, 2xx retransmission,
// glare back-off and the RFC 4028 session timer.
#ifndef SIP_SIPDIALOGFUNC_H
#define SIP_SIPDIALOGFUNC_H

#include <cstdint>

#include "sipintconfig.h"
#include "sipmsg.h"

typedef struct SipCapEntry {
  const char *pName;
  uint8_t bOn;
} SipCapEntry;

#define SIPDIALOG_ALLOW_COUNT 10
#define SIPDIALOG_SUPPORTED_COUNT 7
// Shared by every dialog; the debug console switches UPDATE and REFER.
extern SipCapEntry g_sipAllowTable[SIPDIALOG_ALLOW_COUNT];
extern const SipCapEntry g_sipSupportedTable[SIPDIALOG_SUPPORTED_COUNT];

// Far-end capability bits.
#define SIP_REMOTE_ALLOW_UPDATE 0x02
#define SIP_REMOTE_ALLOW_REFER 0x04
#define SIP_REMOTE_ALLOW_NOTIFY 0x08
#define SIP_REMOTE_ALLOW_SUBSCRIBE 0x10
#define SIP_REMOTE_ALLOW_INFO 0x20
#define SIP_REMOTE_SUPPORTED_REPLACES 0x01
#define SIP_REMOTE_SUPPORTED_100REL 0x02
#define SIP_REMOTE_SUPPORTED_TIMER 0x04
#define SIP_REMOTE_SUPPORTED_GRUU 0x08
#define SIP_REMOTE_SUPPORTED_PATH 0x10
#define SIP_REMOTE_SUPPORTED_OUTBOUND 0x20
#define SIP_REMOTE_REQUIRE_DUO 0x01
#define SIP_REMOTE_REQUIRE_BFCP_UDP 0x02

typedef struct SipRemoteCaps {
  uint32_t bfRemoteAllow;
  uint32_t bfRemoteSupported;
  uint32_t bfRemoteRequire;
} SipRemoteCaps;

// Updates the bits from the headers the message carries (a header present resets its bits).
void sipdialog_read_remote_caps(SipRemoteCaps *pCaps, const SipMsg *pMsg,
                                const ServerProps *pProps);
// The pair sent up with calls and updates.
void sipdialog_cap_pair(const SipRemoteCaps *pCaps, const ServerProps *pProps,
                        uint8_t *pbReferAllowed, uint8_t *pbReplaces);

typedef struct SipUaClass {
  int32_t version;
  int32_t kind; // 0 unknown, 1 own maker, 2 conference unit, 3 Microsoft Office Communicator
  int32_t flag; // focus
} SipUaClass;

void sipdialog_classify_user_agent(const char *pText, SipUaClass *pOut);
const char *sipdialog_exception_name(int32_t code);
// The reject cause of a transport exception code.
int32_t sipdialog_exception_cause(int32_t code);
bool sipdialog_is_sdp_body(const char *pContentType);

// Timer values, in 1/100 s.
int32_t sipdialog_ringing_ticks(int32_t expires);
#define SIPDIALOG_RETRANS_FIRST_TICKS 50
#define SIPDIALOG_RETRANS_GIVEUP_TICKS 3200
// The wait before the retransmission that follows the n-th (n >= 1): doubling up to T2.
int32_t sipdialog_retrans_ticks(int32_t n);
int32_t sipdialog_glare_ticks(bool bCaller, uint32_t random);

typedef struct SipSessionTimer {
  int32_t iSessionInterval; // seconds
  int32_t i422MinSE;
  uint8_t bRefresherLocal;
} SipSessionTimer;

void sipdialog_session_timer_init(SipSessionTimer *pTimer);
// Seconds until the timer fires for an interval s (a few seconds early), 0 when s is 0.
int32_t sipdialog_session_timer_seconds(int32_t s, uint32_t random);
// Takes Min-SE and Session-Expires of a 2xx (bUac) or a received INVITE or UPDATE; -1 marks an
// absent header, pRefresher the refresher parameter or null. The interval to run the timer for.
int32_t sipdialog_refresh_session_timer(SipSessionTimer *pTimer, int32_t minSE,
                                        int32_t sessionExpires, const char *pRefresher,
                                        bool bRemoteSupportsTimer, bool bUac);

#endif
