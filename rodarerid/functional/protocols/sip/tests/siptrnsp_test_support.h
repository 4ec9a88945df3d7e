// What the tests of the transport set up alike: the species it runs among (the socket handler,
// the transaction layer, the DNS client and registration are the real ones or stand-ins, as
// each test program links them), a configuration that names them, and a request to listen.
#ifndef SIP_TESTS_SIPTRNSP_TEST_SUPPORT_H
#define SIP_TESTS_SIPTRNSP_TEST_SUPPORT_H

#include <cstring>

#include "fsm.h"
#include "sipintconfig.h"
#include "siptrnspmsgs.h"

extern const SpecOps SipTrnsp_specOps;
extern const SpecOps SockHandler_specOps;
extern const SpecOps SipTrLay_specOps;
extern const SpecOps DNS_specOps;
extern const SpecOps SipReg_specOps;

// The table for fsm_start: the transport, the socket handler, the transaction layer and the
// DNS client, one instance each; with bRegistration the four SipReg instances too.
inline const FsmCfgEntry *siptrnspSpecies(bool bRegistration = false)
{
  static const FsmCfgEntry withReg[] = {
      {FSMSPEC_SipTrnsp, &SipTrnsp_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SockHandler, &SockHandler_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipTrLay, &SipTrLay_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_DNS, &DNS_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 1}},
      {FSMSPEC_SipReg, &SipReg_specOps, FSM_PROC_MAIN, {-1, nullptr, nullptr, 0, 0, 4}},
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  static const FsmCfgEntry withoutReg[] = {
      withReg[0],
      withReg[1],
      withReg[2],
      withReg[3],
      {FSM_SPEC_NONE, nullptr, 0, {0, nullptr, nullptr, 0, 0, 0}},
  };
  return bRegistration ? withReg : withoutReg;
}

// A configuration naming those species, on the interface ip (IPv4 only).
inline SIPIntConfig siptrnspConfig(const char *ip, int defaultTransport)
{
  SIPIntConfig c;
  memset(static_cast<void *>(&c), 0, sizeof c);
  c.uaAddr = FsmAddr{FSMSPEC_SipUa, 0};
  c.trLayAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  c.trnspAddr = FsmAddr{FSMSPEC_SipTrnsp, 0};
  c.sockHandlerAddr = FsmAddr{FSMSPEC_SockHandler, 0};
  c.dnsAddr = FsmAddr{FSMSPEC_DNS, 0};
  NetAddr_initFromString(&c.profile.ifAddrV4, ip, -1, NET_PROTO_NONE);
  NetAddr_clear(&c.profile.ifAddrV6);
  c.profile.defaultTransport = defaultTransport;
  return c;
}

// SipTrnsp_Open_Listen_Req for a UDP and a TCP listener on ip (a port of 0: none of that kind),
// answered to the transaction layer.
inline SipTrnspListenReq siptrnspListen(const char *ip, int udpPort, int tcpPort)
{
  SipTrnspListenReq l;
  memset(static_cast<void *>(&l), 0, sizeof l);
  for (auto &a : l.addrs)
    NetAddr_clear(&a);
  if (udpPort > 0)
    NetAddr_initFromString(&l.addrs[0], ip, udpPort, NET_PROTO_UDP);
  if (tcpPort > 0)
    NetAddr_initFromString(&l.addrs[1], ip, tcpPort, NET_PROTO_TCP);
  l.replyAddr = FsmAddr{FSMSPEC_SipTrLay, 0};
  return l;
}

#endif
