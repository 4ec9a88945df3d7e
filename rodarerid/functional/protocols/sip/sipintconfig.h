// Configuration records of the SIP stack: what the user gives (SIPConfigProfile inside the
// stack's configuration) and what the stack hands its processes (SIPIntConfig).
#ifndef SIP_SIPINTCONFIG_H
#define SIP_SIPINTCONFIG_H

#include <cstdint>

#include "fsm.h"
#include "netaddr.h"

#define SIP_MAX_OUTBOUND_PROXIES 4
#define SIP_OUTBOUND_PROXY_LEN 256
#define SIP_MAX_EXT_OPTIONS 7

// Server-type behaviour flags (indexes into ServerProps).
#define SIP_SERVER_PROPS_COUNT 23
#define ADD_RESPONSE_SIGNATURE 16
#define LOCALPORT_IN_CONTACT 22

typedef struct ServerProps {
  uint16_t flags[SIP_SERVER_PROPS_COUNT];
} ServerProps;

// Default transport of a profile.
#define SIP_DEFAULT_TRNSP_TCP 0
#define SIP_DEFAULT_TRNSP_UDP 1
#define SIP_DEFAULT_TRNSP_TLS 2
#define SIP_DEFAULT_TRNSP_AUTO 3
#define SIP_DEFAULT_TRNSP_UNDEF (-1)

typedef struct RegistrarCfg {
  int32_t expires;
  int32_t keepAliveInterval;
  uint8_t bKeepAlive;
  uint8_t bIce;
  uint8_t flag;
  char loginName[65];
  char password[65];
} RegistrarCfg;

typedef struct SIPConfigProfile {
  uint8_t bSet;
  int32_t addressType; // 0 IPv4, 1 IPv6, 2 both
  RegistrarCfg registrar;
  int32_t thirdPort;
  int32_t sipPort;
  int32_t tlsPort;
  NetAddr ifAddrV4;
  int32_t v6Ports[3]; // UDP, TCP and TLS ports of the IPv6 listeners
  NetAddr ifAddrV6;
  int32_t defaultTransport;
  char outboundProxy[SIP_MAX_OUTBOUND_PROXIES][SIP_OUTBOUND_PROXY_LEN];
  int32_t maxRegistrations;
} SIPConfigProfile;

typedef struct SIPIntConfig {
  FsmAddr stackAddr;
  FsmAddr uaAddr;
  FsmAddr trLayAddr;
  FsmAddr trnspAddr;
  FsmAddr sockHandlerAddr;
  FsmAddr dnsAddr;
  FsmAddr presenceAddr;
  FsmAddr evNotifyAddr;
  FsmAddr serviceAddr;
  ServerProps serverProps;
  uint8_t macAddr[8];
  uint8_t macExtra[2];
  uint8_t bInstanceValid;
  char instance[50];
  uint8_t bTlsMutualAuth;
  uint8_t bTlsVerify;
  char tlsCertificate[129];
  char tlsCipherList[65];
  uint8_t bEncryption;
  uint8_t flag1;
  uint8_t bSystemAuth;
  char privateKeyPassword[33];
  char privateKeyFile[129];
  char trustedCaFile[257];
  char tlsCommonName[257];
  SIPConfigProfile profile;
  uint8_t bOutboundEnabled;
  uint8_t flag2;
  int32_t extOptions[SIP_MAX_EXT_OPTIONS];
  uint8_t extOptionCount;
  int32_t connectTimeout;
  uint8_t bConnectTimeout;
  uint8_t bCryptoSupport;
  uint8_t lastFlag;
} SIPIntConfig;

#endif
