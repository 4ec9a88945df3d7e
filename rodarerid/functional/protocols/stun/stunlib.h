// STUN message codec (RFC 5389) with the TURN (RFC 5766), ICE (RFC 5245) and MS-TURN
// attributes: record <-> wire bytes, MESSAGE-INTEGRITY, FINGERPRINT and small helpers.
// Stateless and allocation-free: every call works on caller-owned records and buffers, so
// any thread may use it.
#ifndef STUNLIB_H
#define STUNLIB_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |0 0|     STUN Message Type     |         Message Length        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   Magic Cookie 0x2112A442                     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 Transaction ID (96 bits)                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | attributes: type (16), length (16), value padded to 4 bytes   |
// | ... MESSAGE-INTEGRITY (HMAC-SHA1, 20 bytes) ... FINGERPRINT   |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// Message Length counts the attribute bytes after the 20-byte header.

#define STUN_HEADER_SIZE 20
#define STUN_MIN_PACKET_SIZE 20
#define STUN_MAGIC_COOKIE 0x2112A442u
#define STUN_MS_MAGIC_COOKIE 0x72C64BC6u // at offset 24: an MS-TURN message
#define STUN_MS_COOKIE_OFFSET 24
#define STUN_FINGERPRINT_XOR 0x5354554Eu
#define STUN_MIN_CHANNEL_NUMBER 0x4000
#define STUN_MAX_CHANNEL_NUMBER 0x7FFF
#define STUN_CHANNEL_DATA_HDR_SIZE 4

#define STUN_MAX_STRING 256
#define STUN_MAX_USERNAME 81
#define STUN_MAX_REALM 128
#define STUN_MAX_UNKNOWN_ATTRIBUTES 8
#define STUN_MAX_PEER_ADDR 10
#define STUN_MSG_ID_SIZE 12
#define STUN_HMAC_SIZE 20
#define STUN_MD5_KEY_SIZE 16
#define STUN_MS_CONNECTION_ID_SIZE 20
#define STUN_TRANSID_TEXT_SIZE 27 // "0x", 24 hex digits, NUL

// Message types.
#define STUN_MSG_BindRequestMsg 0x0001
#define STUN_MSG_BindResponseMsg 0x0101
#define STUN_MSG_BindIndicationMsg 0x0011
#define STUN_MSG_BindErrorResponseMsg 0x0111
#define STUN_MSG_AllocateRequestMsg 0x0003
#define STUN_MSG_AllocateResponseMsg 0x0103
#define STUN_MSG_AllocateErrorResponseMsg 0x0113
#define STUN_MSG_RefreshRequestMsg 0x0004
#define STUN_MSG_RefreshResponseMsg 0x0104
#define STUN_MSG_RefreshErrorResponseMsg 0x0114
#define STUN_MSG_SetActiveDestReqMsg 0x0006
#define STUN_MSG_SetActiveDestResponseMsg 0x0106
#define STUN_MSG_SetActiveDestErrorResponseMsg 0x0116
#define STUN_MSG_CreatePermissionRequestMsg 0x0008
#define STUN_MSG_CreatePermissionResponseMsg 0x0108
#define STUN_MSG_CreatePermissionErrorResponseMsg 0x0118
#define STUN_MSG_ChannelBindRequestMsg 0x0009
#define STUN_MSG_ChannelBindResponseMsg 0x0109
#define STUN_MSG_ChannelBindErrorResponseMsg 0x0119
#define STUN_MSG_SendIndicationMsg 0x0016
#define STUN_MSG_DataIndicationMsg 0x0017
#define STUN_MSG_MS2_DataIndicationMsg 0x0115

// Classes, from the bits 0x0110 of the type.
#define STUN_CLASS_MASK 0x0110
#define STUN_CLASS_REQUEST 0x0000
#define STUN_CLASS_INDICATION 0x0010
#define STUN_CLASS_SUCCESS_RESP 0x0100
#define STUN_CLASS_ERROR_RESP 0x0110

// Attribute types.
#define STUN_ATTR_MappedAddress 0x0001
#define STUN_ATTR_Username 0x0006
#define STUN_ATTR_MessageIntegrity 0x0008
#define STUN_ATTR_ErrorCode 0x0009
#define STUN_ATTR_UnknownAttribute 0x000A
#define STUN_ATTR_ChannelNumber 0x000C
#define STUN_ATTR_Lifetime 0x000D
#define STUN_ATTR_AlternateServerOld 0x000E
#define STUN_ATTR_MS2_MagicCookie 0x000F
#define STUN_ATTR_MS2_Bandwidth 0x0010
#define STUN_ATTR_MS2_DestinationAddress 0x0011
#define STUN_ATTR_XorPeerAddress 0x0012
#define STUN_ATTR_Data 0x0013
#define STUN_ATTR_Realm 0x0014
#define STUN_ATTR_Nonce 0x0015
#define STUN_ATTR_XorRelayAddress 0x0016
#define STUN_ATTR_EvenPort 0x0018
#define STUN_ATTR_RequestedTransport 0x0019
#define STUN_ATTR_DontFragment 0x001A
#define STUN_ATTR_XorMappedAddress 0x0020
#define STUN_ATTR_ReservationToken 0x0022
#define STUN_ATTR_Priority 0x0024
#define STUN_ATTR_UseCandidate 0x0025
#define STUN_ATTR_MS2_MsVersion 0x8008
#define STUN_ATTR_XorMappedAddressOld 0x8020
#define STUN_ATTR_Software 0x8022
#define STUN_ATTR_AlternateServer 0x8023
#define STUN_ATTR_FingerPrint 0x8028
#define STUN_ATTR_ICEControlled 0x8029
#define STUN_ATTR_ICEControlling 0x802A
#define STUN_ATTR_MS2_SequenceNumber 0x8050
#define STUN_ATTR_MS2_CandidateIdentifier 0x8054
#define STUN_ATTR_MS2_ServiceQuality 0x8055

#define STUN_ADDR_IPv4Family 0x01
#define STUN_ADDR_IPv6Family 0x02

#define STUN_REQ_TRANSPORT_UDP 17

typedef struct StunMsgId {
  uint8_t octet[STUN_MSG_ID_SIZE];
} StunMsgId;

typedef struct StunMsgHdr {
  uint16_t msgType;
  uint16_t msgLength; // attribute bytes after the header
  StunMsgId id;
  uint8_t cookie[4]; // as received; the encoder always writes STUN_MAGIC_COOKIE
} StunMsgHdr;

// A transport address. Port and address words are in host order; IPv6 is four words,
// most significant first (192.168.1.2 is 3232235778).
typedef struct StunAddress {
  uint8_t familyType; // STUN_ADDR_IPv4Family or STUN_ADDR_IPv6Family
  uint16_t port;
  union {
    uint32_t v4;
    uint32_t v6[4];
  } addr;
} StunAddress;

// A text attribute value: not terminated, length meaningful bytes.
typedef struct StunText {
  char value[STUN_MAX_STRING];
  uint8_t padChar; // fills the value up to a 4-byte boundary on the wire
  uint16_t length;
} StunText;

typedef struct StunError {
  uint16_t reserved;
  uint8_t errorClass; // hundreds digit
  uint8_t number;     // the two lower digits
  StunText reason;
} StunError;

typedef struct StunUnknownList {
  uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
  uint16_t numAttributes;
} StunUnknownList;

// DATA: decoding points into the caller's buffer. Encoding copies from pData, or, when
// pData is NULL, takes the bytes as already standing in the output buffer where the
// attribute's value goes (relayed media is then not copied).
typedef struct StunDataRef {
  uint32_t dataLen;
  uint32_t offset; // from the start of the decoded buffer
  const uint8_t *pData;
} StunDataRef;

typedef struct StunMessage {
  StunMsgHdr msgHdr;

  bool hasMappedAddress;
  StunAddress mappedAddress;

  bool hasUsername;
  StunText username;

  bool hasPassword; // never encoded; carried for the caller
  StunText password;

  bool hasMessageIntegrity;
  uint16_t integrityOffset; // position of the attribute from the start of the message
  uint8_t integrity[STUN_HMAC_SIZE];

  bool hasErrorCode;
  StunError errorCode;

  bool hasUnknownAttributes;
  StunUnknownList unknownAttributes;

  bool hasXorMappedAddress;
  StunAddress xorMappedAddress; // stored decoded

  bool hasSoftware;
  StunText software;

  bool hasLifetime;
  uint32_t lifetime; // seconds

  bool hasAlternateServer;
  StunAddress alternateServer;

  uint32_t xorPeerAddrEntries;
  StunAddress xorPeerAddress[STUN_MAX_PEER_ADDR]; // stored decoded

  bool hasData;
  StunDataRef data;

  bool hasNonce;
  StunText nonce;

  bool hasRealm;
  StunText realm;

  bool hasXorRelayAddress;
  StunAddress xorRelayAddress;

  bool hasChannelNumber;
  uint16_t channelNumber;
  uint16_t channelReserved;

  bool hasPriority;
  uint32_t priority;

  bool hasControlling;
  uint64_t controlling; // tie-breaker

  bool hasControlled;
  uint64_t controlled; // tie-breaker

  bool hasRequestedTransport;
  uint8_t requestedTransport;
  uint8_t requestedTransportRffu[3];

  bool hasEvenPort;
  uint8_t evenPort;
  uint8_t evenPortPad[3];

  bool hasReservationToken;
  uint64_t reservationToken;

  bool hasUseCandidate;
  bool hasDontFragment;

  bool hasMsMagicCookie;
  uint8_t msMagicCookie[4];

  bool hasBandwidth;
  uint32_t bandwidth;

  bool hasMsVersion;
  uint32_t msVersion;

  bool hasMsSeqNum;
  uint8_t msConnectionId[STUN_MS_CONNECTION_ID_SIZE];
  uint32_t msSequenceNumber;

  bool hasCandidateIdentifier;
  StunText candidateIdentifier;

  bool hasDestinationAddress;
  StunAddress destinationAddress;

  bool hasServiceQuality;
  uint16_t streamType;
  uint16_t serviceQuality;
} StunMessage;

// The sink of every codec log line; NULL restores the default (standard error, flushed).
typedef void (*StunPrintFunc)(const char *pFormat, va_list args);
void stunlib_setPrintFunc(StunPrintFunc func);

// Encodes the record; with a key (short-term: the password text; long-term: the 16-byte
// stunlib_createMD5Key result) MESSAGE-INTEGRITY is added, and outside MS-TURN mode a
// FINGERPRINT unless the message is a Send or Data indication. Returns the bytes written,
// 0 on any failure (nothing in the buffer may then be used).
uint32_t stunlib_EncodeMessage(const StunMessage *pMsg, uint8_t *pBuf, uint32_t bufLen,
                               const uint8_t *pKey, uint32_t keyLen, bool verbose, bool msTurn);

// Decodes a message into *pMsg (cleared first). True when it decoded whole, a FINGERPRINT
// present matches and, with an integrity key text, MESSAGE-INTEGRITY holds. Comprehension-
// required attributes that are not understood are listed in *pUnknown when given.
bool stunlib_DecodeMessage(const uint8_t *pBuf, uint32_t bufLen, StunMessage *pMsg,
                           StunUnknownList *pUnknown, const char *pIntegrityKey, bool verbose,
                           bool msTurn);

// MESSAGE-INTEGRITY of a message decoded from pBuf, with a binary key (for example the
// long-term key). False without the attribute or when the HMAC differs.
bool stunlib_checkIntegrity(const uint8_t *pBuf, uint32_t bufLen, const StunMessage *pMsg,
                            const uint8_t *pKey, uint32_t keyLen);

// First byte below 64, at least 20 bytes and the magic cookie at offset 4. *pIsMsStun is
// set when at least 28 bytes hold the MS-TURN cookie at offset 24.
bool stunlib_isStunMsg(const uint8_t *pBuf, uint32_t bufLen, bool *pIsMsStun);
// A ChannelData frame starts with a byte above 63. pBuf holds at least one byte.
bool stunlib_isTurnChannelData(const uint8_t *pBuf);
uint32_t stunlib_encodeChannelDataHdr(uint16_t channel, uint16_t length, uint8_t *pOut);
uint32_t stunlib_decodeChannelDataHdr(uint16_t *pChannel, uint16_t *pLength, const uint8_t *pBuf);
uint16_t stunlib_newChannelNumber(void);

// A bare 20-byte Binding request (or indication); 0 when the buffer holds fewer than 20.
uint32_t stunlib_encodeKeepAliveMsg(bool indication, const StunMsgId *pTransId, uint8_t *pBuf,
                                    uint32_t bufLen);
// Bytes 0-3 the value (big-endian), 4 zero, 5 the flag, 6-7 zero, 8-11 the value XOR "cafe".
void stunlib_createTransId(StunMsgId *pTransId, uint32_t value, uint8_t flag);

// Orders two addresses: NULL first, then family, port, address; 0 when equal.
int stunlib_compareAddr(const StunAddress *pA, const StunAddress *pB);

bool stunlib_isRequest(const StunMessage *pMsg);
bool stunlib_isSuccessResp(const StunMessage *pMsg);
bool stunlib_isErrorResp(const StunMessage *pMsg);
bool stunlib_isResponse(const StunMessage *pMsg);

// Setters for a record to encode; each sets the presence flag. Texts that do not fit the
// record (or the attribute's limit) are refused, never cut.
bool stunlib_addUserName(StunMessage *pMsg, const char *pUsername, char padChar);
bool stunlib_addRealm(StunMessage *pMsg, const char *pRealm, char padChar);
bool stunlib_addNonce(StunMessage *pMsg, const char *pNonce, char padChar);
bool stunlib_addSoftware(StunMessage *pMsg, const char *pSoftware, char padChar);
void stunlib_addRequestedTransport(StunMessage *pMsg, uint8_t protocol);
void stunlib_addChannelNumber(StunMessage *pMsg, uint16_t channel);
void stunlib_addMsMagicCookie(StunMessage *pMsg);
void stunlib_addMsVersion(StunMessage *pMsg, uint32_t version);
void stunlib_addMsSeqNum(StunMessage *pMsg, const uint8_t connectionId[STUN_MS_CONNECTION_ID_SIZE],
                         uint32_t sequenceNumber);

// Long-term key: MD5 of user name ":" realm ":" password.
bool stunlib_createMD5Key(uint8_t key[STUN_MD5_KEY_SIZE], const char *pUserName, const char *pRealm,
                          const char *pPassword);
// CRC-32 of the bytes XOR 0x5354554E.
uint32_t stunlib_calculateFingerprint(const uint8_t *pBuf, size_t len);

// "0x" and 24 lower-case hex digits; pOut holds STUN_TRANSID_TEXT_SIZE bytes.
void stunlib_transIdToText(const StunMsgId *pTransId, char *pOut);
// "%u.%u.%u.%u" of a host-order address; pOut holds at least 16 bytes.
void stunlib_ipv4ToText(uint32_t addr, char *pOut, size_t outSize);
// Four decimal numbers of at most 255 separated by dots, optionally followed by ":port".
bool stunlib_textToIpv4(const char *pText, uint32_t *pAddr);

const char *stunlib_msgTypeToString(uint16_t msgType);
void stunlib_printMessage(const StunMessage *pMsg);
void stunlib_printBuffer(const uint8_t *pBuf, uint32_t len, const char *pName);

#endif
