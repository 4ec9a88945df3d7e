// One SDP session description (RFC 4566) in a fixed record: texts in its own pool,
// attributes in its own slot table. Decoding and building allocate nothing.
#ifndef SIPMEDIALIB_SDPMSG_H
#define SIPMEDIALIB_SDPMSG_H

#include <cstdint>

#include "sdescrypto.h"
#include "sdpheaders.h"
#include "sdppayload.h"
#include "stream.h"
#include "strpool.h"

#define SDP_MAX_ATTRS 88
#define SDP_POOL_SIZE 4096
#define SDP_MAX_TIME_DESCRS 2
#define SDP_MAX_MEDIA_DESCRS 10
#define SDP_MAX_MD_BANDWIDTHS 2
#define SDP_MAX_FORMATS 24
#define SDP_ATTR_SET_WORDS ((SDP_MAX_ATTRS + 31) / 32)

// Line types: position in "vosiuepcbzkatrm".
enum {
  SDP_HDR_V = 0,
  SDP_HDR_O,
  SDP_HDR_S,
  SDP_HDR_I,
  SDP_HDR_U,
  SDP_HDR_E,
  SDP_HDR_P,
  SDP_HDR_C,
  SDP_HDR_B,
  SDP_HDR_Z,
  SDP_HDR_K,
  SDP_HDR_A,
  SDP_HDR_T,
  SDP_HDR_R,
  SDP_HDR_M
};

// Media and protocol tables.
enum {
  SDP_MEDIA_AUDIO,
  SDP_MEDIA_VIDEO,
  SDP_MEDIA_AUDIO_VIDEO,
  SDP_MEDIA_APPLICATION,
  SDP_MEDIA_DATA,
  SDP_MEDIA_MESSAGE,
  SDP_MEDIA_COUNT
};
#define SDP_MEDIA_UNKNOWN (-1)
#define SDP_MEDIA_UNUSED (-2)
enum {
  SDP_PROTO_RTP_AVP,
  SDP_PROTO_RTP_AVPF,
  SDP_PROTO_TCP,
  SDP_PROTO_UDP_BFCP,
  SDP_PROTO_TCP_BFCP,
  SDP_PROTO_TCP_TLS_BFCP,
  SDP_PROTO_RTP_SAVP,
  SDP_PROTO_RTP_SAVPF,
  SDP_PROTO_TCP_MSRP,
  SDP_PROTO_UDP_MSRP,
  SDP_PROTO_COUNT
};
// Directions: index in "inactive", "recvonly", "sendonly", "sendrecv".
enum { SDP_DIR_INACTIVE, SDP_DIR_RECVONLY, SDP_DIR_SENDONLY, SDP_DIR_SENDRECV };

// Format kinds of an m line.
#define SDP_FMT_NUMERIC 0
#define SDP_FMT_BFCP_STAR 1
#define SDP_FMT_MSRP_STAR 3
#define SDP_FMT_NONE (-1)

extern const char *const SdpMediaNames[];
extern const char *const SdpProtoNames[];
extern const char *const SdpDirectionNames[];

typedef struct SdpOrigin {
  const char *pUser;
  uint64_t sessId;
  uint64_t sessVersion;
  SdpAddr addr;
} SdpOrigin;

typedef struct SdpBandwidth {
  const char *pModifier;
  uint32_t value;
} SdpBandwidth;

typedef struct SdpKey {
  const char *pMethod;
  const char *pKey;
} SdpKey;

typedef struct SdpMedia {
  uint16_t port;
  uint16_t portCount;
  int32_t iProto;
  const char *pProto;
  uint16_t aFormats[SDP_MAX_FORMATS];
  int32_t iFormatKind; // SDP_FMT_*; with a star kind aFormats[0] holds the character
  uint16_t formatCount;
  int32_t iMedia;
  const char *pMedia;
} SdpMedia;

typedef struct SdpTimeDescr {
  uint32_t presence;
  uint32_t start;
  uint32_t stop;
  const char *pRepeat;
} SdpTimeDescr;

typedef struct SdpMediaDescr {
  uint32_t presence;
  SdpMedia media;
  const char *pInfo;
  SdpAddr conn;
  SdpBandwidth aBw[SDP_MAX_MD_BANDWIDTHS];
  int bwCount;
  SdpKey key;
  uint32_t attrSet[SDP_ATTR_SET_WORDS];
} SdpMediaDescr;

typedef struct SdpMsg {
  StrPool pool;
  char aPoolBuf[SDP_POOL_SIZE];
  SdpAttribute aAttrs[SDP_MAX_ATTRS];
  int attrCount; // used slots are contiguous from 0

  // session part
  uint32_t sessPresence;
  uint32_t version;
  SdpOrigin origin;
  const char *pSessionName;
  const char *pInfo;
  const char *pUri;
  const char *pEmail;
  const char *pPhone;
  SdpAddr conn;
  SdpBandwidth bw;

  // zone, key and session attributes
  uint32_t zkaPresence;
  const char *pZone;
  SdpKey key;
  uint32_t sessAttrSet[SDP_ATTR_SET_WORDS];

  SdpTimeDescr aTime[SDP_MAX_TIME_DESCRS];
  int timeCount;
  SdpMediaDescr aMedia[SDP_MAX_MEDIA_DESCRS];
  int mediaCount;

  char szError[128]; // reason of the last failed decode
} SdpMsg;

void SdpMsg_init(SdpMsg *pMsg);
// Number of characters consumed (non-zero) on success, 0 on failure (SdpMsg_getError).
int SdpMsg_decode(SdpMsg *pMsg, const char *pText, int len);
const char *SdpMsg_getError(const SdpMsg *pMsg);
bool SdpMsg_encode(const SdpMsg *pMsg, Stream *pStream);
// The encoded message on the SIP log sink, with key material masked.
void SdpMsg_dump(const SdpMsg *pMsg);

void SdpMsg_setVersion(SdpMsg *pMsg, uint32_t version);
void SdpMsg_setOrigin(SdpMsg *pMsg, const char *pUser, uint64_t sessId, uint64_t sessVersion,
                      const SdpAddr *pAddr);
void SdpMsg_setSessionName(SdpMsg *pMsg, const char *pName);
void SdpMsg_setConnection(SdpMsg *pMsg, const SdpAddr *pAddr);
const SdpAddr *SdpMsg_getConnection(const SdpMsg *pMsg);
void SdpMsg_addBandwidth(SdpMsg *pMsg, const char *pModifier, uint32_t value);
// Index of the new time description, -1 when the record has no room.
int SdpMsg_addTime(SdpMsg *pMsg, uint32_t start, uint32_t stop);
int SdpMsg_getMediaCount(const SdpMsg *pMsg);

// Session attribute (name alone or with ":" and the value).
bool SdpMsg_addAttribute(SdpMsg *pMsg, const char *pName, const char *pValue);
bool SdpMsg_MD_addAttribute(SdpMsg *pMsg, int n, const char *pName, const char *pValue);
void SdpMsg_MD_setConnection(SdpMsg *pMsg, int n, const SdpAddr *pAddr);
void SdpMsg_MD_addBandwidth(SdpMsg *pMsg, int n, const char *pModifier, uint32_t value);
const SdpAddr *SdpMsg_MD_getConnection(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getPort(const SdpMsg *pMsg, int n);
bool SdpMsg_MD_isActive(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getMediaType(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getProto(const SdpMsg *pMsg, int n);
// Each output optional. *pProto is written only when the caller's value is not -1.
void SdpMsg_MD_getInfo(const SdpMsg *pMsg, int n, int *pMedia, char *pMediaText, int mediaTextSize,
                       int *pPort, int *pPortCount, int *pProto, char *pProtoText,
                       int protoTextSize, SdpPayload *pPayloads, int *pPayloadCount,
                       int payloadCapacity);
// Effective direction (SDP_DIR_*).
int SdpMsg_MD_getDirection(const SdpMsg *pMsg, int n);
bool SdpMsg_allMediaHaveCandidates(const SdpMsg *pMsg);

// New media description with its m line and the rtpmap, fmtp, rtcp-fb, rtcp and crypto
// attributes; its index, or -1 when it could not be added.
int SdpMsg_addMediaDescr(SdpMsg *pMsg, const char *pMediaText, int lineType, uint16_t port,
                         const SdpAddr *pRtcpAddr, int rtcpPort, uint16_t portCount, int proto,
                         const char *pProtoText, const SdpPayload *pPayloads, int payloadCount,
                         const SdesProfile *pProfiles, int profileCount, bool bUseCrypto,
                         uint32_t rtcpFbBits, bool bBlankFmtpSeparator, int restrictionLevel,
                         uint32_t sessionBandwidth);

// Attribute access of media description n.
int SdpMsg_MD_attrCount(const SdpMsg *pMsg, int n);
const SdpAttribute *SdpMsg_MD_findAttr(const SdpMsg *pMsg, int n, int kind, int index);
const char *SdpMsg_MD_getLabel(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getContents(const SdpMsg *pMsg, int n, int32_t *pList, int capacity);
int SdpMsg_MD_getAnswers(const SdpMsg *pMsg, int n, int32_t *pList, int capacity);
int SdpMsg_MD_getSetup(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getConnectionAttr(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getFloorCtrl(const SdpMsg *pMsg, int n);
uint32_t SdpMsg_MD_getConfId(const SdpMsg *pMsg, int n);
uint32_t SdpMsg_MD_getUserId(const SdpMsg *pMsg, int n);
uint32_t SdpMsg_MD_getFloorId(const SdpMsg *pMsg, int n);
uint32_t SdpMsg_MD_getStreamLabel(const SdpMsg *pMsg, int n);
const SdpAcceptTypesAttr *SdpMsg_MD_getAcceptTypes(const SdpMsg *pMsg, int n);
const SdpPathAttr *SdpMsg_MD_getPath(const SdpMsg *pMsg, int n);
const SdpRtcpAttr *SdpMsg_MD_getRtcp(const SdpMsg *pMsg, int n);
const SdpRtcpFbAttr *SdpMsg_MD_getRtcpFb(const SdpMsg *pMsg, int n);
int SdpMsg_MD_getCryptoCount(const SdpMsg *pMsg, int n);
const SdpCryptoAttribute *SdpMsg_MD_getCrypto(const SdpMsg *pMsg, int n, int index);
int SdpMsg_MD_getPayloads(const SdpMsg *pMsg, int n, SdpPayload *pList, int capacity);

bool SdpMsg_MD_addContents(SdpMsg *pMsg, int n, const int32_t *pValues, int count);
bool SdpMsg_MD_addAnswers(SdpMsg *pMsg, int n, const int32_t *pValues, int count);
bool SdpMsg_MD_addFloorCtrl(SdpMsg *pMsg, int n, int index);
bool SdpMsg_MD_addSetup(SdpMsg *pMsg, int n, int index);
bool SdpMsg_MD_addConnectionAttr(SdpMsg *pMsg, int n, int index);
bool SdpMsg_MD_addConfId(SdpMsg *pMsg, int n, uint32_t value);
bool SdpMsg_MD_addUserId(SdpMsg *pMsg, int n, uint32_t value);
bool SdpMsg_MD_addFloorId(SdpMsg *pMsg, int n, uint32_t floorId, uint32_t streamLabel);
bool SdpMsg_MD_addLabel(SdpMsg *pMsg, int n, const char *pText);
bool SdpMsg_MD_addAcceptTypes(SdpMsg *pMsg, int n, const SdpAcceptTypesAttr *pTypes);
bool SdpMsg_MD_addPath(SdpMsg *pMsg, int n, const SdpPathAttr *pPath);
bool SdpMsg_MD_addFmtp(SdpMsg *pMsg, int n, const SdpPayload *pPayload, bool bBlankSeparator,
                       int restrictionLevel, uint32_t sessionBandwidth);
bool SdpMsg_MD_addIceUfrag(SdpMsg *pMsg, int n, const char *pText);
bool SdpMsg_MD_addIcePwd(SdpMsg *pMsg, int n, const char *pText);
bool SdpMsg_MD_addCandidate(SdpMsg *pMsg, int n, const SdpCandidateAttr *pCandidate);
bool SdpMsg_MD_addRemoteCandidates(SdpMsg *pMsg, int n, const SdpRemoteCandidatesAttr *pList);
bool SdpMsg_MD_addRtcp(SdpMsg *pMsg, int n, uint32_t port, const SdpAddr *pAddr);
bool SdpMsg_MD_addRtcpFb(SdpMsg *pMsg, int n, uint32_t params);
bool SdpMsg_MD_addCrypto(SdpMsg *pMsg, int n, const SdesProfile *pProfile);

// Slot helpers shared by the decoder and the adders.
SdpAttribute *SdpMsg_newAttr(SdpMsg *pMsg, uint32_t *pSet, int kind);
void SdpMsg_releaseLastAttr(SdpMsg *pMsg, uint32_t *pSet);

// SdpAddr and NetAddr.
struct net_addr;
void SdpAddr_clear(SdpAddr *pAddr);
void SdpAddr_copy(SdpAddr *pDst, const SdpAddr *pSrc, StrPool *pPool);
const char *SdpAddr_getAddrString(const SdpAddr *pAddr);
void SdpAddr_getNetAddr(const SdpAddr *pAddr, struct net_addr *pNetAddr, int port, int transport);
void SdpAddr_initFromNetAddr(SdpAddr *pAddr, const struct net_addr *pNetAddr, int ttl,
                             char *pBuf100);

#endif
