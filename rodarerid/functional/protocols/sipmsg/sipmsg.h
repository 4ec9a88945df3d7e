// SipMsg: one SIP request or response as a fixed-size record. Every header string lives in the
// record's own text pool, so building or decoding a message's headers never allocates. A small
// body shares that pool; a larger one (up to SIP_BODY_LENGTH_MAX) gets a block of its own size,
// owned by the record and let go when the record is initialised again, deleted, or freed with
// the message buffer or process record that holds it.
#ifndef SIPMSG_SIPMSG_H
#define SIPMSG_SIPMSG_H

#include <cstddef>
#include <cstdint>

#include "lexer.h"
#include "sipbodylimit.h"
#include "sipdate.h"
#include "sipurl.h"
#include "stream.h"
#include "strpool.h"

#define SIPMSG_NUM_HEADERS 57
#define SIPMSG_MAX_RECORDS 127
#define SIPMSG_MAX_LIST_VALUES 64
#define SIPMSG_MAX_UNKNOWN 48
// Room for the header texts and a small body.
#define SIPMSG_POOL_SIZE 21480
// A body up to this size goes into the pool when it fits there; a larger one gets its own block,
// so that most messages never allocate and the pool keeps room for headers added later.
#define SIPMSG_POOL_BODY_MAX 4096
#define SIPMSG_NUM_METHODS 17

enum SipHeaderId {
#define SIP_HEADER(id, e, name, compact, list, kind, table) e = id,
#include "sipheaders.def"
#undef SIP_HEADER
  SIP_HDR_NONE = -1
};

typedef enum SipHeaderKind {
  SIPKIND_CSEQ,
  SIPKIND_CALLID,
  SIPKIND_VIA,
  SIPKIND_NAMEADDR,
  SIPKIND_CONTACT,
  SIPKIND_BOOL,
  SIPKIND_TOKEN,
  SIPKIND_TOKENPARAMS,
  SIPKIND_TEXT,
  SIPKIND_NUMBER,
  SIPKIND_TIMESTAMP,
  SIPKIND_DATE,
  SIPKIND_URI,
  SIPKIND_CALLINFO,
  SIPKIND_RACK,
  SIPKIND_SESSIONEXPIRES,
  SIPKIND_WARNING
} SipHeaderKind;

enum SipMethodId {
  SIP_METHOD_INVITE,
  SIP_METHOD_ACK,
  SIP_METHOD_CANCEL,
  SIP_METHOD_REGISTER,
  SIP_METHOD_BYE,
  SIP_METHOD_OPTIONS,
  SIP_METHOD_INFO,
  SIP_METHOD_UPDATE,
  SIP_METHOD_PRACK,
  SIP_METHOD_PING,
  SIP_METHOD_REFER,
  SIP_METHOD_SUBSCRIBE,
  SIP_METHOD_NOTIFY,
  SIP_METHOD_SERVICE,
  SIP_METHOD_BENOTIFY,
  SIP_METHOD_PUBLISH,
  SIP_METHOD_MESSAGE
};

// Results of SipMsg_decodeHeaderLine.
#define SIPMSG_HDR_END 0
#define SIPMSG_HDR_REFUSED 1
#define SIPMSG_HDR_STORED 2
#define SIPMSG_HDR_FATAL 3

typedef struct SipNameAddr {
  const char *pDisplayName; // unquoted; may hold NUL bytes, see iDisplayNameLen
  int32_t iDisplayNameLen;
  SipUrl url;
} SipNameAddr;

// One header value; which fields are used depends on the header's kind. Bits of `flags`
// mark the optional fields that hold a value.
typedef struct SipHeader {
  uint32_t flags;
  union {
    struct {
      const char *pMethod; // bit 0
      uint32_t seq;        // bit 1
    } cseq;
    const char *pText; // Call-ID, token, text, URI, token with parameters: bit 0
    struct {
      const char *pProtocol;  // bit 0, "SIP/2.0"
      const char *pTransport; // bit 1
      const char *pHost;      // bit 2
      uint32_t port;          // bit 3
    } via;
    SipNameAddr nameAddr; // name-addr and contact: bit 0; contact wildcard: bit 1
    uint8_t boolean;
    uint32_t number;
    struct {
      double stamp; // bit 0
      double delay; // bit 1
    } timestamp;
    SipDate date;
    struct {
      const char *pUri; // bit 0
      const char *pRaw; // bit 1
    } callInfo;
    struct {
      uint32_t response;   // bit 0
      uint32_t cseq;       // bit 1
      const char *pMethod; // bit 2
    } rack;
    struct {
      uint32_t delta;         // bit 0
      const char *pRefresher; // bit 1
    } sessionExpires;
    struct {
      uint32_t code;      // bit 0
      const char *pAgent; // bit 1
      int32_t port;       // bit 2, -1 when absent
      const char *pText;  // bit 3, may hold NUL bytes
      int32_t iTextLen;
    } warning;
  } u;
  uint8_t wildcard;
  SipParamList params;
} SipHeader;

typedef struct SipMsgList {
  int8_t pos[SIPMSG_MAX_LIST_VALUES];
  uint8_t joined;
  uint32_t count;
} SipMsgList;

typedef struct SipMsg {
  uint8_t bIsRequest;
  uint16_t major;
  uint16_t minor;
  uint16_t statusCode;
  const char *pReason;
  const char *pMethod;
  SipUrl requestUri;
  alignas(8) char poolBuf[SIPMSG_POOL_SIZE];
  StrPool pool;
  int8_t single[SIPMSG_NUM_HEADERS];
  SipMsgList list[SIPMSG_NUM_HEADERS];
  SipHeader records[SIPMSG_MAX_RECORDS];
  uint32_t recordsUsed;
  SipParamEntry unknown[SIPMSG_MAX_UNKNOWN];
  uint32_t numUnknown;
  uint32_t contentLength;
  const char *pBody; // may hold NUL bytes: contentLength counts them
  uint8_t bodyOverflow;
  uint8_t badReferTo;
  uint8_t invalid;

  // A record made with new lets go of its body block when deleted.
  static void *operator new(size_t size);
  static void operator delete(void *p) noexcept;
} SipMsg;

// ---- whole message
void SipMsg_init(SipMsg *pMsg, bool bIsRequest);
void SipMsg_initRequest(SipMsg *pMsg);
void SipMsg_initResponse(SipMsg *pMsg);
bool SipMsg_isValid(const SipMsg *pMsg);
bool SipMsg_createResponse(SipMsg *pResponse, const SipMsg *pRequest, int status,
                           const char *pReason);
bool SipMsg_decodeTopLine(SipMsg *pMsg, Lexer *pLexer);
int SipMsg_decodeHeaderLine(SipMsg *pMsg, Lexer *pLexer);
// Stores the body: the smaller of length and the Content-Length value. Returns the length
// stored; when it is over SIP_BODY_LENGTH_MAX or no room is left for it, the body-overflow flag
// is set, the message is invalid and the result is -1.
int SipMsg_setContent(SipMsg *pMsg, const char *pText, uint32_t length);
// Room for a body of `length` bytes (and a NUL after them) that the caller fills: the message's
// body from then on. NULL, with the message invalid, as SipMsg_setContent refuses.
char *SipMsg_reserveContent(SipMsg *pMsg, uint32_t length);
// Lets go of the body blocks of every record that lies in [p, p + size): memory holding
// records is about to be freed or reused.
void SipMsg_releaseRange(const void *p, size_t size);
// Body blocks held now (for tests and the memory report).
size_t SipMsg_bodyBlocks(void);
bool SipMsg_decodeStartLineText(SipMsg *pMsg, const char *pText, int length);
// False when the message is invalid, its body disagrees with Content-Length, or the stream is
// full.
bool SipMsg_encode(const SipMsg *pMsg, Stream *pStream);
// Start line, end of line and the headers of a -1 ended id list; the length written (0 when
// it did not fit).
int SipMsg_encodeLines(const SipMsg *pMsg, const int *pIds, char *pBuf, int size);
bool SipMsg_copy(SipMsg *pDst, const SipMsg *pSrc);
bool SipMsg_copyStartLineAndBody(SipMsg *pDst, const SipMsg *pSrc);
// Copies every header whose entry in the 57-entry exclusion list is zero.
bool SipMsg_copyHeadersExcept(SipMsg *pDst, const SipMsg *pSrc, const uint8_t *pExclude);
bool SipMsg_copyHeaders(SipMsg *pDst, const SipMsg *pSrc, const int *pIds);
bool SipMsg_copyHeader(SipMsg *pDst, const SipMsg *pSrc, int id);
bool SipMsg_copyListValue(SipMsg *pDst, const SipMsg *pSrc, int id, int n);
bool SipMsg_copyRouteFromRecordRoute(SipMsg *pDst, const SipMsg *pSrc, int first, int end,
                                     bool bReversed);
bool SipMsg_addRouteFromContact(SipMsg *pDst, const SipMsg *pSrc, int n);
bool SipMsg_setRequestUriFromContact(SipMsg *pDst, const SipMsg *pSrc, int n);
bool SipMsg_setRequestUriFromRecordRoute(SipMsg *pDst, const SipMsg *pSrc, int n);
void SipMsg_dump(const SipMsg *pMsg);
void SipMsg_dumpVia(const SipMsg *pMsg, int n);
void SipMsg_dumpCSeq(const SipMsg *pMsg);
void Sip_dumpPool(StrPool *pPool);

// ---- header storage
SipHeader *SipMsg_addHeader(SipMsg *pMsg, int id);
int SipMsg_addListValue(SipMsg *pMsg, int id);
SipHeader *SipMsg_header(SipMsg *pMsg, int id);
const SipHeader *SipMsg_constHeader(const SipMsg *pMsg, int id);
SipHeader *SipMsg_listValue(SipMsg *pMsg, int id, int n);
const SipHeader *SipMsg_constListValue(const SipMsg *pMsg, int id, int n);
int SipMsg_count(const SipMsg *pMsg, int id);
bool SipMsg_hasHeader(const SipMsg *pMsg, int id);
bool SipMsg_removeListValue(SipMsg *pMsg, int id, int n);
int SipMsg_removeList(SipMsg *pMsg, int id);
void SipMsg_removeHeader(SipMsg *pMsg, int id);
void SipMsg_setJoined(SipMsg *pMsg, int id, bool bJoined);
int SipMsg_numVia(const SipMsg *pMsg);
bool SipMsg_hasMandatoryHeaders(const SipMsg *pMsg);
StrPool *SipMsg_pool(SipMsg *pMsg);
// Copies a text into the message pool (NULL when it does not fit; the message is then invalid).
const char *SipMsg_addText(SipMsg *pMsg, const char *pText);
bool SipMsg_addUnknownHeader(SipMsg *pMsg, const char *pName, const char *pValue);

// ---- accessors
int SipMsg_statusCode(const SipMsg *pMsg);
const char *SipMsg_reasonPhrase(const SipMsg *pMsg);
void SipMsg_setStatusCode(SipMsg *pMsg, int status);
bool SipMsg_setReasonPhrase(SipMsg *pMsg, const char *pReason);
const char *SipMsg_requestMethod(const SipMsg *pMsg);
bool SipMsg_setMethod(SipMsg *pMsg, const char *pMethod);
bool SipMsg_setMethodId(SipMsg *pMsg, int methodId);
SipUrl *SipMsg_requestUri(SipMsg *pMsg);
const char *SipMsg_requestUriUser(const SipMsg *pMsg);
const char *SipMsg_requestUriHost(const SipMsg *pMsg);
int SipMsg_requestUriParamCount(const SipMsg *pMsg);
int SipMsg_requestUriHeaderCount(const SipMsg *pMsg);
void SipMsg_removeRequestUriMethodParam(SipMsg *pMsg);
bool SipMsg_copyRequestUri(SipMsg *pDst, const SipMsg *pSrc);
bool SipMsg_setRequestUri(SipMsg *pMsg, const SipUrl *pUrl, StrPool *pUrlPool);
bool SipMsg_getRequestUri(const SipMsg *pMsg, SipUrl *pUrl, StrPool *pUrlPool);
bool SipMsg_compareRequestUri(const SipMsg *pMsg, const SipUrl *pUrl, StrPool *pUrlPool);
// The request's method, or for a response the CSeq method.
const char *SipMsg_method(const SipMsg *pMsg);
int SipMsg_methodIdOf(const SipMsg *pMsg);
int SipMsg_cseqMethodId(const SipMsg *pMsg);
bool SipMsg_setCSeqMethodId(SipMsg *pMsg, int methodId);
const char *SipMsg_fromDisplayName(const SipMsg *pMsg);
bool SipMsg_compareCSeq(const SipMsg *pMsg, const SipHeader *pCSeq);
bool SipMsg_compareVia(const SipMsg *pMsg, int n, const SipHeader *pVia, StrPool *pViaPool);
int SipMsg_viaTransport(const SipMsg *pMsg, int n);
bool SipMsg_setViaTransport(SipMsg *pMsg, int n, int transport);
void SipMsg_tags(const SipMsg *pMsg, const char **ppFromTag, const char **ppToTag);
void SipMsg_localRemoteTags(const SipMsg *pMsg, bool bReceived, const char **ppLocal,
                            const char **ppRemote);
// A received message against a dialog: Call-ID equal, and each tag equal or absent on
// either side, the local tag being the To tag of a request and the From tag of a response.
bool SipMsg_matchDialog(const SipMsg *pMsg, const char *pCallId, const char *pLocalTag,
                        const char *pRemoteTag);

// ---- name tables
const char *SipMsg_headerName(int id);
int SipMsg_headerId(const char *pText, int len);
int SipMsg_compactHeaderId(char letter);
SipHeaderKind SipMsg_headerKind(int id);
bool SipMsg_isListHeader(int id);
const char *SipMsg_methodName(int id);
int SipMsg_methodId(const char *pName);
void SipMsg_setDecodeWarnings(bool bOn);

// ---- capabilities
bool SipMsg_setAllowed(const char *pMethod, bool bOn);
bool SipMsg_isAllowed(const char *pMethod);
bool SipMsg_setSupported(const char *pOption, bool bOn);
bool SipMsg_isSupported(const char *pOption);
// Product identification, "BRASOLIN/769 (QOV 4.0.1.7438)".
const char *SipMsg_productId(void);

// ---- per-kind header operations
void SipHeader_init(SipHeader *pHdr, int id);
bool SipHeader_decode(SipMsg *pMsg, SipHeader *pHdr, int id, Lexer *pLexer);
bool SipHeader_encode(const SipMsg *pMsg, const SipHeader *pHdr, int id, Stream *pStream);
bool SipHeader_copy(SipMsg *pDst, SipHeader *pDstHdr, const SipMsg *pSrc, const SipHeader *pSrcHdr,
                    int id);
bool SipHeader_compareCSeq(const SipHeader *pA, const SipHeader *pB);
bool SipHeader_compareVia(const SipHeader *pA, StrPool *pPoolA, const SipHeader *pB,
                          StrPool *pPoolB);
bool SipNameAddr_decode(SipMsg *pMsg, SipNameAddr *pNa, SipParamList *pParams, Lexer *pLexer,
                        const SipParamTable *pTable);
bool SipNameAddr_encode(const SipNameAddr *pNa, StrPool *pPool, Stream *pStream);
bool SipNameAddr_copy(SipNameAddr *pDst, StrPool *pDstPool, const SipNameAddr *pSrc,
                      StrPool *pSrcPool);

#endif
