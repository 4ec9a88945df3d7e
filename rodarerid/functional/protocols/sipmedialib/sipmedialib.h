// Media-line sets: one side's media as the offer and answer logic sees it, read from and
// written to SDP, with the ICE records carried beside them.
#ifndef SIPMEDIALIB_SIPMEDIALIB_H
#define SIPMEDIALIB_SIPMEDIALIB_H

#include <cstdint>

#include "netaddr.h"
#include "sdescrypto.h"
#include "sdpmsg.h"
#include "sipbody.h"
#include "smllog.h"

// Sizes both lines and crypto in SML_MEDIA_LINES, so raising it makes each set larger. With ten
// lines in place the audio adder returns -1.
#define SML_MAX_MEDIA_LINES 10
#define SML_MAX_PAYLOADS 24
#define SML_MAX_CONTENTS 5
#define SML_MAX_ANSWERS 4
#define SML_TEXT_LEN 30
#define ICE_MAX_MEDIA 6
#define ICE_MAX_CANDIDATES 6
#define ICE_MAX_REMOTE_CANDIDATES 2
// Room for 256 characters and the terminator; ICE_FOUNDATION_LEN leaves 32 and the terminator in
// the same way.
#define ICE_TEXT_LEN 257
#define ICE_FOUNDATION_LEN 33

// Line types.
#define SML_LINE_UNSET (-1)
#define SML_LINE_RTP 0
#define SML_LINE_BFCP 1
#define SML_LINE_RTP_APP 2
#define SML_LINE_MSRP 3

// Set while reading a line that carries "a=rtcp-fb:* nack pli".
#define SML_FLAG_RTCP_FB_PLI 0x1u

typedef struct SML_BFCP_INFO {
  int32_t floorCtrl;  // SDP_FLOORCTRL_*, -1 none
  int32_t setup;      // SDP_SETUP_*, -1 none
  int32_t connection; // SDP_CONNATTR_*, -1 none
  uint32_t confId;
  uint16_t userId;
  uint16_t floorId;
  uint32_t streamLabel;
} SML_BFCP_INFO;

typedef struct SML_MSRP_TYPE {
  char type[100];
  char subtype[100];
} SML_MSRP_TYPE;

typedef struct SML_MSRP_INFO {
  SML_MSRP_TYPE acceptTypes[SDP_MAX_ACCEPT_TYPES];
  char scheme[10];
  char host[255];
  char sessionId[100];
  uint32_t port;
  char transport[10];
} SML_MSRP_INFO;

// One m line. lineType decides which member of u is valid, so set and check it before touching u:
// the members share storage, and writing bandwidth on a BFCP line would overwrite its floorCtrl.
typedef struct SML_MEDIA_LINE {
  uint8_t disabled;
  int32_t lineType; // SML_LINE_*
  int32_t media;    // SDP_MEDIA_*, -2 unset
  char mediaText[SML_TEXT_LEN];
  int32_t proto;
  char protoText[SML_TEXT_LEN];
  int32_t direction; // SDP_DIR_*, -1 none
  // Counts the known values only: "a=content:slides,bogus,main" gives 2, with slides and main kept
  // in their order.
  uint16_t contentCount;
  int32_t contents[SML_MAX_CONTENTS];
  uint16_t answerCount;
  int32_t answers[SML_MAX_ANSWERS];
  char label[SML_TEXT_LEN];
  union {
    uint32_t bandwidth; // RTP lines, bit/s
    SML_BFCP_INFO bfcp;
    SML_MSRP_INFO msrp;
  } u;
  NetAddr rtpAddr;
  // Without an a=rtcp attribute this is the RTP address with the next port, 5000 giving 5001. A
  // port alone in the attribute keeps the connection address.
  NetAddr rtcpAddr;
  uint32_t flags; // SML_FLAG_*
  SdpPayload payloads[SML_MAX_PAYLOADS];
  uint32_t payloadCount;
} SML_MEDIA_LINE;

// The Idx fields are positions in lines, negative when no line serves that purpose. They must be
// kept in step with lines, since an answer is placed by the offer's positions.
typedef struct SML_MEDIA_LINES {
  int16_t audioIdx;
  int16_t videoIdx;
  int16_t presentationIdx;
  int16_t bfcpIdx;
  int16_t appIdx;
  int16_t messageIdx;
  NetAddr sessionAddr;
  // May include a slot that was reserved and never filled; such a slot is left out when the SDP is
  // written.
  int32_t lineCount;
  SML_MEDIA_LINE lines[SML_MAX_MEDIA_LINES];
  SdesCryptoSet crypto[SML_MAX_MEDIA_LINES];
} SML_MEDIA_LINES;

typedef struct ICE_CANDIDATE {
  char foundation[ICE_FOUNDATION_LEN];
  int32_t componentId; // 1 RTP, 2 RTCP
  uint32_t priority;
  NetAddr addr;
  int32_t type; // SDP_CAND_*
  NetAddr baseAddr;
  uint32_t userValue;
  uint32_t userValue2;
} ICE_CANDIDATE;

typedef struct ICE_MEDIA_STREAM {
  char ufrag[ICE_TEXT_LEN];
  char passwd[ICE_TEXT_LEN];
  // Candidates beyond the array are dropped: eight in the SDP leave the first six.
  ICE_CANDIDATE candidates[ICE_MAX_CANDIDATES];
  int32_t numberOfCandidates;
  uint32_t iceValues[3];
  NetAddr defaultAddr;
} ICE_MEDIA_STREAM;

typedef struct ICE_MEDIA {
  uint32_t reserved;
  ICE_MEDIA_STREAM streams[ICE_MAX_MEDIA];
  int32_t numberOfICEMediaLines;
} ICE_MEDIA;

typedef struct ICE_ACTIVE_ENTRY {
  ICE_CANDIDATE rtp;
  ICE_CANDIDATE rtcp;
  uint8_t onlyThese;
} ICE_ACTIVE_ENTRY;

typedef struct ICE_ACTIVE_CANDIDATES {
  ICE_ACTIVE_ENTRY entries[ICE_MAX_MEDIA];
  int32_t count;
} ICE_ACTIVE_CANDIDATES;

typedef struct ICE_REMOTE_ENTRY {
  int32_t componentId;
  NetAddr addr;
} ICE_REMOTE_ENTRY;

typedef struct ICE_REMOTE_LINE {
  ICE_REMOTE_ENTRY entries[ICE_MAX_REMOTE_CANDIDATES];
  int32_t count;
} ICE_REMOTE_LINE;

// Holds pointers and no copies, so the lines pointed to must outlive each use of this record.
typedef struct ICE_REMOTE_CANDIDATES {
  const ICE_REMOTE_LINE *lines[ICE_MAX_MEDIA];
} ICE_REMOTE_CANDIDATES;

void SML_initMediaLines(SML_MEDIA_LINES *pSet);
void SML_clearIceMedia(ICE_MEDIA *pIce);
bool SML_iceMediaIsEmpty(const ICE_MEDIA *pIce);
const char *SML_iceCandidateTypeName(int type);
// Returns the number of candidates stored, at most ICE_MAX_CANDIDATES. pDefault becomes the
// stream's defaultAddr.
int SML_getIceMediaStream(ICE_MEDIA_STREAM *pStream, const NetAddr *pDefault, const SdpMsg *pMsg,
                          int n);
void SML_mediaLinesFromSdp(SML_MEDIA_LINES *pSet, const SdpMsg *pMsg);
// Each result is an m line position or -1. Null may be passed for purposes the caller does not
// need. Lines with port 0 yield to active ones of the same kind.
void SIPSDP_selectMediaLines(const SdpMsg *pMsg, int *pAudio, int *pVideo, int *pPresentation,
                             int *pBfcp, int *pApp, int *pMessage);

// Line adders; the index of the line, -1 when none was added.
int SML_addAudioMediaLine(SML_MEDIA_LINES *pSet, bool bUseEncryption, bool bForceEncryption,
                          const SML_MEDIA_LINES *pRemote, bool bAddMissing);
int SML_addVideoMediaLine(SML_MEDIA_LINES *pSet, bool bUseEncryption, bool bForceEncryption,
                          const SML_MEDIA_LINES *pRemote, bool bAddMissing, int label);
int SML_addPresentationMediaLine(SML_MEDIA_LINES *pSet, bool bUseEncryption, bool bForceEncryption,
                                 const SML_MEDIA_LINES *pRemote, bool bAddMissing, int label);
int SML_addBfcpMediaLine(SML_MEDIA_LINES *pSet, const SML_MEDIA_LINES *pRemote, bool bAddMissing,
                         int formatKind, bool bStar, bool bUdp, uint16_t userId, int role,
                         bool bDisabled, uint32_t confId, uint16_t floorId, uint32_t streamLabel);
int SML_addH224MediaLine(SML_MEDIA_LINES *pSet, bool bUseEncryption, bool bForceEncryption,
                         const SML_MEDIA_LINES *pRemote, bool bAddMissing, bool bDisabled);
void SML_setLineProtocol(SML_MEDIA_LINE *pLine, bool bEncrypted);

// Writes pSet into pMsg. The three ICE records may be null while the ICE switches are off.
// sessionBandwidth is in bit/s, so 1000000 becomes b=CT:1000.
void SML_sdpFromMediaLines(SdpMsg *pMsg, const SML_MEDIA_LINES *pSet, uint64_t sessId,
                           uint64_t sessVersion, uint32_t sessionBandwidth,
                           bool bBlankFmtpSeparator, int restrictionLevel, bool bUseCrypto,
                           bool bUseIce, bool bAddrFromActive, bool bRemoteCandidates,
                           const ICE_MEDIA *pIce, const ICE_ACTIVE_CANDIDATES *pActive,
                           const ICE_REMOTE_CANDIDATES *pRemoteCands, int holdStyle);
// Changes pLocal in place, so fill its lines, payloads and crypto first. A line that must follow
// the offered ones is added afterwards.
void SML_createAnswerMediaLines(const SML_MEDIA_LINES *pRemote, SML_MEDIA_LINES *pLocal);
// The encoded message into the body; false when it cannot be encoded or does not fit.
bool SML_encodeSdpBody(SIP_BODY *pBody, const SdpMsg *pMsg);

// SDES profiles.
void SML_initCrypto(SML_MEDIA_LINES *pSet, bool bWith256, bool bWithMki);
void SIPMEDIA_MD_getCryptoParams(SdesCryptoSet *pSet, const SdpMsg *pMsg, int n);

#endif
