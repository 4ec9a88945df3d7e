// Value records of the SDP lines and attributes. Texts point into the owning message's pool.
#ifndef SIPMEDIALIB_SDPHEADERS_H
#define SIPMEDIALIB_SDPHEADERS_H

#include <cstdint>

#include "lexer.h"
#include "stream.h"
#include "strpool.h"

#define SDP_NETTYPE_IN 0
#define SDP_ADDRTYPE_IP4 0
#define SDP_ADDRTYPE_IP6 1

typedef struct SdpAddr {
  int32_t iNetType;  // SDP_NETTYPE_IN, -1 unset
  int32_t iAddrType; // SDP_ADDRTYPE_*, -1 unset
  uint8_t bHostName;
  const char *pAddr;
  int16_t iTtl; // -1 when absent
} SdpAddr;

// Attribute numbers (the kind of an attribute slot).
enum {
  SDP_ATTR_FREE = -2,
  SDP_ATTR_OTHER = -1,
  SDP_ATTR_RTPMAP = 0,
  SDP_ATTR_FMTP,
  SDP_ATTR_CONTENT,
  SDP_ATTR_FLOORCTRL,
  SDP_ATTR_CONFID,
  SDP_ATTR_USERID,
  SDP_ATTR_FLOORID,
  SDP_ATTR_SETUP,
  SDP_ATTR_CONNECTION,
  SDP_ATTR_LABEL,
  SDP_ATTR_RTCP,
  SDP_ATTR_RTCP_FB,
  SDP_ATTR_CRYPTO,
  SDP_ATTR_ANSWER,
  SDP_ATTR_CANDIDATE,
  SDP_ATTR_REMOTE_CANDIDATES,
  SDP_ATTR_ICE_LITE,
  SDP_ATTR_ICE_UFRAG,
  SDP_ATTR_ICE_PWD,
  SDP_ATTR_ACCEPT_TYPES,
  SDP_ATTR_PATH,
  SDP_ATTR_COUNT
};

// Value tables of the text attributes.
enum {
  SDP_CONTENT_SLIDES,
  SDP_CONTENT_SPEAKER,
  SDP_CONTENT_SL,
  SDP_CONTENT_MAIN,
  SDP_CONTENT_ALT,
  SDP_CONTENT_USERFLOOR,
  SDP_CONTENT_EXT,
  SDP_CONTENT_COUNT
};
enum { SDP_ANSWER_FULL, SDP_ANSWER_COUNT };
enum { SDP_FLOORCTRL_C_ONLY, SDP_FLOORCTRL_S_ONLY, SDP_FLOORCTRL_C_S, SDP_FLOORCTRL_COUNT };
enum {
  SDP_SETUP_ACTIVE,
  SDP_SETUP_PASSIVE,
  SDP_SETUP_ACTPASS,
  SDP_SETUP_HOLDCONN,
  SDP_SETUP_COUNT
};
enum { SDP_CONNATTR_NEW, SDP_CONNATTR_EXISTING, SDP_CONNATTR_COUNT };

extern const char *const SdpContentValues[];
extern const char *const SdpAnswerValues[];
extern const char *const SdpFloorCtrlValues[];
extern const char *const SdpSetupValues[];
extern const char *const SdpConnectionValues[];
// "UNDEF" for a value outside the writable part of a table.
const char *Sdp_tableText(const char *const *ppTable, int writable, int index);

#define SDP_RTCPFB_ACK 1
#define SDP_RTCPFB_NACK 2
#define SDP_RTCPFB_PLI 1u
#define SDP_RTCPFB_SLI 2u
#define SDP_RTCPFB_RPSI 4u
#define SDP_RTCPFB_APP 8u

#define SDP_CAND_NONE 0
#define SDP_CAND_HOST 1
#define SDP_CAND_SRFLX 2
#define SDP_CAND_RELAY 3
#define SDP_CAND_PRFLX 4

#define SDP_MAX_CRYPTO_KEYS 4
#define SDP_MAX_ACCEPT_TYPES 5
#define SDP_MAX_REMOTE_CANDIDATES 2

#define SDES_PARAM_UNENCRYPTED_SRTCP 1u
#define SDES_PARAM_UNENCRYPTED_SRTP 2u
#define SDES_PARAM_UNAUTHENTICATED_SRTP 4u

typedef struct SdpRtpMapAttr {
  uint16_t payloadType;
  const char *pEncName;
  uint32_t clockRate;
  const char *pEncParams; // NULL when absent
} SdpRtpMapAttr;

typedef struct SdpFmtpAttr {
  uint16_t payloadType;
  const char *pParams;
  int paramsLen;
} SdpFmtpAttr;

typedef struct SdpFloorIdAttr {
  uint32_t floorId;
  uint32_t streamLabel;
} SdpFloorIdAttr;

typedef struct SdpRtcpAttr {
  uint32_t port;
  SdpAddr addr; // network type -1 when absent
} SdpRtcpAttr;

typedef struct SdpRtcpFbAttr {
  uint32_t payloadType;
  uint8_t bWildcard;
  int32_t type;    // SDP_RTCPFB_ACK or _NACK
  uint32_t params; // SDP_RTCPFB_PLI ...
} SdpRtcpFbAttr;

typedef struct SdpCryptoKeyParam {
  const char *pKey;  // Base64 key and salt
  uint32_t lifetime; // exponent: the lifetime is 2 to this power
  uint32_t word;     // carried along, never written
  uint32_t mkiValue;
  uint32_t mkiLength; // 0: no MKI
} SdpCryptoKeyParam;

typedef struct SdpCryptoAttribute {
  const char *pSuite;
  SdpCryptoKeyParam aKeys[SDP_MAX_CRYPTO_KEYS];
  int keyCnt;
  uint32_t wsh;
  uint32_t kdr;
  uint32_t tag;
  uint32_t sessParams; // SDES_PARAM_*
} SdpCryptoAttribute;

typedef struct SdpCandidateAttr {
  const char *pFoundation;
  int foundationLen;
  uint32_t componentId;
  int32_t transport; // 1 UDP, 0 none
  uint32_t priority;
  const char *pAddr;
  int addrLen;
  uint16_t port;
  int32_t type;         // SDP_CAND_*
  const char *pRelAddr; // NULL when absent
  int relAddrLen;
  int32_t relPort;  // -1 when absent
  const char *pExt; // other extensions as "name value" pairs, NULL when none
  int extLen;
} SdpCandidateAttr;

typedef struct SdpRemoteCandidate {
  uint32_t componentId;
  const char *pAddr;
  int addrLen;
  uint16_t port;
} SdpRemoteCandidate;

typedef struct SdpRemoteCandidatesAttr {
  SdpRemoteCandidate aEntries[SDP_MAX_REMOTE_CANDIDATES];
  int count;
} SdpRemoteCandidatesAttr;

typedef struct SdpIceTextAttr {
  const char *pText;
  int len;
} SdpIceTextAttr;

typedef struct SdpAcceptType {
  const char *pType;
  const char *pSubtype;
} SdpAcceptType;

typedef struct SdpAcceptTypesAttr {
  SdpAcceptType aTypes[SDP_MAX_ACCEPT_TYPES];
  int count;
} SdpAcceptTypesAttr;

typedef struct SdpPathAttr {
  const char *pHost;
  const char *pScheme;
  const char *pSessionId;
  uint32_t port;
  const char *pTransport;
} SdpPathAttr;

typedef struct SdpOtherAttr {
  const char *pName;
  const char *pValue; // NULL when the line has no value
} SdpOtherAttr;

typedef struct SdpAttribute {
  int32_t kind; // SDP_ATTR_*
  union {
    SdpRtpMapAttr rtpmap;
    SdpFmtpAttr fmtp;
    const char *pText; // content, floorctrl, setup, connection, answer, label
    uint32_t number;   // confid, userid
    SdpFloorIdAttr floorId;
    SdpRtcpAttr rtcp;
    SdpRtcpFbAttr rtcpFb;
    SdpCryptoAttribute crypto;
    SdpCandidateAttr candidate;
    SdpRemoteCandidatesAttr remoteCandidates;
    SdpIceTextAttr ice; // ice-ufrag, ice-pwd
    SdpAcceptTypesAttr acceptTypes;
    SdpPathAttr path;
    SdpOtherAttr other;
  } u;
} SdpAttribute;

// Name of an attribute number, NULL outside the table.
const char *SdpAttribute_name(int kind);
// Attribute number of a name (case-sensitive); SDP_ATTR_OTHER when unknown.
int SdpAttribute_lookup(const char *pName, int len);
// True for "sendrecv", "sendonly", "recvonly" or "inactive" in any case; *pDir gets its
// index in the direction table.
bool SdpAttribute_isDirection(const SdpAttribute *pAttr, int *pDir);

// Parses the value of an attribute of pAttr->kind (the lexer stands after the name).
bool SdpAttribute_decode(Lexer *pLexer, SdpAttribute *pAttr, StrPool *pPool);
// "a=" line without its line end.
void SdpAttribute_encode(Stream *pStream, const SdpAttribute *pAttr);

// Connection data ("IN IP4 addr[/ttl]").
bool SdpAddr_decode(Lexer *pLexer, SdpAddr *pAddr, StrPool *pPool, bool bTtlAllowed);
void SdpAddr_encode(Stream *pStream, const SdpAddr *pAddr);

bool SdpCryptoAttribute_decode(Lexer *pLexer, SdpCryptoAttribute *pAttr, StrPool *pPool);
void SdpCryptoAttribute_encode(Stream *pStream, const SdpCryptoAttribute *pAttr);

// Scanners of the SDP lexer table.
enum {
  SDPTOK_LOWER = FIRST_USER_TOK,
  SDPTOK_DIGITS,
  SDPTOK_BLANKS,
  SDPTOK_ALNUM,
  SDPTOK_ALNUM_DASH,
  SDPTOK_ALNUM_UNDERSCORE,
  SDPTOK_BASE64_PADDED,
  SDPTOK_BASE64,
  SDPTOK_TO_BLANK,
  SDPTOK_LINE_END,
  SDPTOK_LINE_END_LAST,
  SDPTOK_IPV4,
  SDPTOK_IPV6,
  SDPTOK_HOST,
  SDPTOK_REST,
  SDPTOK_TO_SLASH,
  SDPTOK_TO_COLON,
  SDPTOK_TO_SEMICOLON,
  SDPTOK_TO_EQUALS
};
extern const LexerTokenizer SdpTokenizers[];

// Token helpers over the lexer; none of them writes into the text.
bool SdpLex_get(Lexer *pLexer, int token, const char **ppText, int *pLen);
bool SdpLex_char(Lexer *pLexer, char c);
// Digits up to max; false (nothing consumed when there are no digits) otherwise.
bool SdpLex_number(Lexer *pLexer, uint64_t max, uint64_t *pValue);
// True at a line end or at the end of the text (nothing consumed).
bool SdpLex_atLineEnd(Lexer *pLexer);
const char *SdpLex_copy(StrPool *pPool, const char *pText, int len);

#endif
