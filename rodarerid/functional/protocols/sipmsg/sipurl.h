// SIP URLs and parameter lists. Parameters and URL headers live in two blocks reserved at the
// start of a message's string pool; a list is a bit set naming the entries that belong to it.
#ifndef SIPMSG_SIPURL_H
#define SIPMSG_SIPURL_H

#include <cstddef>
#include <cstdint>

#include "lexer.h"
#include "stream.h"
#include "strpool.h"

#define SIP_MAX_PARAMS 120
#define SIP_MAX_URL_HEADERS 64
#define SIP_PARAM_BLOCK_KEY 0
#define SIP_URL_HEADER_BLOCK_KEY 1
#define SIP_FILLER_BLOCK_KEY 0xffff

typedef struct SipParamEntry {
  const char *pName; // NULL while the entry is free
  const char *pValue;
} SipParamEntry;

typedef struct SipParamList {
  uint32_t bits[4];
} SipParamList;

typedef struct SipUrlHeaderList {
  uint32_t bits[2];
} SipUrlHeaderList;

typedef struct SipUrl {
  const char *pUser;
  const char *pPassword;
  const char *pHost;
  int32_t iPort; // -1 when absent
  SipParamList params;
  SipUrlHeaderList headers;
} SipUrl;

// Transport codes of a URL (and of a Via).
enum SipTransport {
  SIP_TRANSPORT_UNDEF = 50,
  SIP_TRANSPORT_TCP = 51,
  SIP_TRANSPORT_TLS = 52,
  SIP_TRANSPORT_UDP = 53
};

typedef enum SipUrlMode {
  SIPURL_FULL,          // scheme required, URL parameters and headers
  SIPURL_ADDRSPEC,      // scheme required, stops after host and port
  SIPURL_OPTIONALSCHEME // scheme optional, parameters and headers
} SipUrlMode;

// Parameter validation.
typedef enum SipParamKind { SIPPARAM_URL, SIPPARAM_HEADER, SIPPARAM_VIA } SipParamKind;
typedef enum SipParamRule {
  SIPRULE_FLAG,
  SIPRULE_CLASS,
  SIPRULE_VALIDATOR,
  SIPRULE_ENUM
} SipParamRule;
typedef bool (*SipParamValidator)(const char *pValue);
typedef struct SipParamDef {
  const char *pName;
  SipParamRule rule;
  uint32_t mask;              // SIPRULE_CLASS, and the fallback of SIPRULE_ENUM
  SipParamValidator pfnCheck; // SIPRULE_VALIDATOR
  const char *pWord;          // SIPRULE_ENUM
} SipParamDef;
typedef struct SipParamTable {
  SipParamKind kind;
  int iNumDefs;
  const SipParamDef *pDefs;
} SipParamTable;

extern const SipParamTable SipParamTable_url;
extern const SipParamTable SipParamTable_via;
extern const SipParamTable SipParamTable_contact;
extern const SipParamTable SipParamTable_referTo;
extern const SipParamTable SipParamTable_referredBy;
extern const SipParamTable SipParamTable_event;
extern const SipParamTable SipParamTable_to;
extern const SipParamTable SipParamTable_from;
extern const SipParamTable SipParamTable_route;
extern const SipParamTable SipParamTable_rpid;
extern const SipParamTable SipParamTable_callInfo;
extern const SipParamTable SipParamTable_replaces;
extern const SipParamTable SipParamTable_subscriptionState;
extern const SipParamTable SipParamTable_reason;

// Reserves the two blocks at the start of an empty pool whose buffer is 4-byte aligned.
bool SipParams_reserveBlocks(StrPool *pPool);
SipParamEntry *SipParams_block(StrPool *pPool);
SipParamEntry *SipParams_urlHeaderBlock(StrPool *pPool);

// Parameter lists. Pools must hold the parameter block.
void SipParamList_clear(SipParamList *pList);
bool SipParamList_decode(SipParamList *pList, Lexer *pLexer, StrPool *pPool,
                         const SipParamTable *pTable);
bool SipParamList_encode(const SipParamList *pList, StrPool *pPool, Stream *pStream);
// Entries copied, or -1 when the destination ran out of entries or pool.
int SipParamList_copy(SipParamList *pDst, StrPool *pDstPool, const SipParamList *pSrc,
                      StrPool *pSrcPool);
bool SipParamList_add(SipParamList *pList, StrPool *pPool, const char *pName, const char *pValue);
// Entry index of the name, or -1. URL parameter names are compared after unescaping.
int SipParamList_find(const SipParamList *pList, StrPool *pPool, const char *pName, bool bUrl);
bool SipParamList_has(const SipParamList *pList, StrPool *pPool, const char *pName, bool bUrl);
// Value of the name (NULL for none or for a parameter without value).
const char *SipParamList_value(const SipParamList *pList, StrPool *pPool, const char *pName,
                               bool bUrl);
void SipParamList_remove(SipParamList *pList, StrPool *pPool, const char *pName, bool bUrl);
// Adds the entry of a name found in another list; false when it is not there or does not fit.
bool SipParamList_copyEntry(SipParamList *pDst, StrPool *pDstPool, const SipParamList *pSrc,
                            StrPool *pSrcPool, const char *pName, bool bUrl);
int SipParamList_count(const SipParamList *pList);
bool SipParamList_isEmpty(const SipParamList *pList);
// Every entry of each side is looked up on the other and handed with the found value (or NULL
// with bFound false) to the callback; all must agree.
typedef bool (*SipParamCompareFn)(const char *pName, const char *pA, const char *pB, bool bFound);
bool SipParamList_compare(const SipParamList *pA, StrPool *pPoolA, const SipParamList *pB,
                          StrPool *pPoolB, SipParamCompareFn pfnCompare, bool bUrl);

// Authentication parameters: name=value pairs joined by commas.
bool SipAuthParams_decode(SipParamList *pList, Lexer *pLexer, StrPool *pPool);
bool SipAuthParams_encode(const SipParamList *pList, StrPool *pPool, Stream *pStream);

// URL headers.
bool SipUrlHeaderList_decode(SipUrlHeaderList *pList, Lexer *pLexer, StrPool *pPool);
bool SipUrlHeaderList_encode(const SipUrlHeaderList *pList, StrPool *pPool, Stream *pStream);
int SipUrlHeaderList_copy(SipUrlHeaderList *pDst, StrPool *pDstPool, const SipUrlHeaderList *pSrc,
                          StrPool *pSrcPool);
int SipUrlHeaderList_find(const SipUrlHeaderList *pList, StrPool *pPool, const char *pName);
bool SipUrlHeaderList_compare(const SipUrlHeaderList *pA, StrPool *pPoolA,
                              const SipUrlHeaderList *pB, StrPool *pPoolB);
int SipUrlHeaderList_count(const SipUrlHeaderList *pList);
bool SipUrlHeaderList_isEmpty(const SipUrlHeaderList *pList);

// URLs.
void SipUrl_init(SipUrl *pUrl);
bool SipUrl_decode(SipUrl *pUrl, Lexer *pLexer, StrPool *pPool, SipUrlMode mode);
// From a NUL-ended text; parameters go to pPool's blocks.
bool SipUrl_decodeFromString(SipUrl *pUrl, const char *pText, StrPool *pPool, bool bSchemeRequired);
bool SipUrl_encode(const SipUrl *pUrl, StrPool *pPool, Stream *pStream, bool bWithParams);
// Length written, or the negated shortfall when the buffer was too small.
int SipUrl_encodeToBuffer(const SipUrl *pUrl, StrPool *pPool, char *pBuf, int size,
                          bool bWithParams);
// Texts re-copied into pDstPool; with a source pool, parameters and headers too.
bool SipUrl_copy(SipUrl *pDst, StrPool *pDstPool, const SipUrl *pSrc, StrPool *pSrcPool);
bool SipUrl_compare(const SipUrl *pA, StrPool *pPoolA, const SipUrl *pB, StrPool *pPoolB);
int SipUrl_transport(const SipUrl *pUrl, StrPool *pPool);
int SipUrl_transportToNetProto(int transport);
bool SipUrl_addParam(SipUrl *pUrl, StrPool *pPool, const char *pName, const char *pValue);
const char *SipUrl_param(const SipUrl *pUrl, StrPool *pPool, const char *pName);
bool SipUrl_hasParam(const SipUrl *pUrl, StrPool *pPool, const char *pName);
void SipUrl_removeMethodParam(SipUrl *pUrl, StrPool *pPool);
int SipUrl_paramCount(const SipUrl *pUrl);
int SipUrl_headerCount(const SipUrl *pUrl);
bool SipUrl_needsBrackets(const SipUrl *pUrl);

#endif
