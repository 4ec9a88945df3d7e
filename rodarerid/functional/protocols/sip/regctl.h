// Which outbound proxy a profile is registered through, and which one out-of-dialog requests
// take; and the debug console's command runner of the stack processes.
#ifndef SIP_REGCTL_H
#define SIP_REGCTL_H

#include <cstdint>

#include "fsm.h"
#include "sipintconfig.h"
#include "yvos_log.h"

#define REGCTL_TOKEN_PARAM "rinstance"
#define REGCTL_TOKEN_LEN 16

typedef struct RegControllerEntry {
  char proxy[SIP_OUTBOUND_PROXY_LEN];
  int32_t outboundIndex;
  int32_t down; // 1: not registered through this proxy
} RegControllerEntry;

typedef struct RegController {
  char aor[256];
  RegControllerEntry entries[SIP_MAX_OUTBOUND_PROXIES];
  int32_t defaultIndex; // -1: none
  // Where each registration's binding is held: the source of its last accepted REGISTER
  // (over TCP and TLS the far end of the connection the registrar sends our calls over).
  NetAddr servers[SIP_MAX_OUTBOUND_PROXIES];
  uint8_t serverKnown[SIP_MAX_OUTBOUND_PROXIES];
  // A random text each registration puts in its Contact URI (REGCTL_TOKEN_PARAM): requests the
  // registrar's other hosts route to that Contact carry it, a stranger cannot know it.
  char tokens[SIP_MAX_OUTBOUND_PROXIES][REGCTL_TOKEN_LEN + 1];
  // The last REGISTER of each registration removed its binding.
  uint8_t removing[SIP_MAX_OUTBOUND_PROXIES];
} RegController;

void regctl_reset(RegController *pCtl, const LogModule *pLog);
void regctl_update(RegController *pCtl, const char *pAor, const RegControllerEntry *pEntry,
                   const LogModule *pLog);
void regctl_choose_default(RegController *pCtl, const LogModule *pLog);
// The default entry's proxy, else the configured first outbound proxy of the profile.
const char *regctl_current_proxy(const RegController *pCtl, const SIPConfigProfile *pProfile);
// A 2xx to the REGISTER of registration index came from pFrom: that is its server now, unless
// that REGISTER removed the binding.
void regctl_note_server(RegController *pCtl, int index, const NetAddr *pFrom);
// A REGISTER of registration index goes out; bRemoving: it removes the binding (expires 0).
void regctl_note_register(RegController *pCtl, int index, bool bRemoving);
// The token registration index puts in its Contact URI.
const char *regctl_token(const RegController *pCtl, int index);
// May a request from pFrom open something new? Always while no registration holds a binding
// (direct calling); once one does, only when it comes from a server's address: its IP, and its
// port as the source (UDP, the registration's connection) or as the sent-by port of the top
// Via (viaPort, -1 for none: a connection the server opened to our listening port); or,
// from any other host of the provider, when its Request-URI carries a registered
// registration's token (pToken, null for none).
bool regctl_from_server(const RegController *pCtl, const NetAddr *pFrom, int viaPort,
                        const char *pToken);

typedef struct SipCmd {
  const char *pName; // null ends a table
  int32_t argCount;  // -1: any
  void (*handler)(FsmContext *ctx, void *pInst, int argc, char **argv);
  const char *pHelp;
} SipCmd;

// Runs the command of a runtime command request (a count, then that many NUL-ended texts).
void sipcmd_run(const SipCmd *pTable, FsmContext *ctx, void *pInst, const void *pData,
                uint32_t size);
// The arguments of a command request (g_strfreev), null when malformed.
char **sipcmd_argv(const void *pData, uint32_t size, int *pArgc);
void sipcmd_help(const SipCmd *pTable);

#endif
