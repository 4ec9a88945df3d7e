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

// The provider's hosts a registration's calls may come from besides the one that answered its
// REGISTER: the addresses its outbound proxy's and its registrar's names resolve to. An
// address without a port stands for either default port (5060, 5061).
#define REGCTL_MAX_HOSTS 16
#define REGCTL_MAX_QUERIES 8

typedef struct RegctlHosts {
  NetAddr addrs[REGCTL_MAX_HOSTS];
  int32_t count;
} RegctlHosts;

// One step of a look-up: an address known at once (an IP address as the host), or a DNS query
// whose addresses take port (-1: none, so either default port; 0: their own, as SRV gives
// them).
typedef struct RegctlQuery {
  uint8_t bKnown;
  NetAddr known;
  int32_t port;
} RegctlQuery;

// A look-up under way: what its queries found so far replaces the hosts once every query is
// answered.
typedef struct RegctlLookup {
  RegctlHosts found;
  int32_t firstId;
  int32_t ports[REGCTL_MAX_QUERIES];
  uint8_t open[REGCTL_MAX_QUERIES];
  int32_t left; // 0: none under way
} RegctlLookup;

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
  RegctlHosts hosts[SIP_MAX_OUTBOUND_PROXIES];
  RegctlLookup lookups[SIP_MAX_OUTBOUND_PROXIES];
  int32_t nextQueryId; // never reset: a late answer never passes for a newer query's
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
// Starts a look-up of registration index's hosts from n steps (at most REGCTL_MAX_QUERIES).
// False while one is under way (its answers are still to come) or when there is nothing to
// look up. *pFirstId: the query id of the first DNS query; the others follow in step order.
// Returns the number of DNS queries to send in *pQueries.
bool regctl_lookup_start(RegController *pCtl, int index, const RegctlQuery *pSteps, int n,
                         int32_t *pFirstId, int *pQueries);
// The answer to DNS query id: its addresses (none when it failed). Returns the registration
// whose look-up asked it, -1 for none. The last answer of a look-up replaces the hosts with
// what it found, unless it found nothing: a failing DNS server does not cost the calls from
// the hosts known.
int regctl_lookup_answer(RegController *pCtl, int32_t id, const NetAddr *pAddrs, int count);
// The hosts of registration index (null for no such registration).
const RegctlHosts *regctl_hosts(const RegController *pCtl, int index);

// May a request from pFrom open something new? Always while no registration holds a binding
// (direct calling); once one does, only when it comes from a server's address: its IP, and its
// port as the source (UDP, the registration's connection) or as the sent-by port of the top
// Via (viaPort, -1 for none: a connection the server opened to our listening port); the server
// is the one that answered a REGISTER or one of the registration's hosts; or, from any other
// host of the provider, when its Request-URI carries a registered registration's token
// (pToken, null for none).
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
