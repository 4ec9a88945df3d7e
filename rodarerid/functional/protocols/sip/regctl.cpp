/*
 * Tracks the registrations of a profile, one per outbound proxy: which proxies are up, which is
 * the default, and from which addresses a request counts as the provider's. One index names a
 * registration in all the parallel arrays of RegController. After regctl_reset,
 * regctl_note_register must precede the answer given to regctl_note_server, and
 * regctl_lookup_start hands out the query ids that regctl_lookup_answer takes back.
 * regctl_from_server judges requests by what these have stored. The sipcmd functions stand apart
 * and run console commands from a table.
 */
#include "regctl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <glib.h>

#include "siptext.h"

void regctl_reset(RegController *pCtl, const LogModule *pLog)
{
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++) {
    RegControllerEntry &e = pCtl->entries[i];
    memset(&e, 0, sizeof e);
    e.outboundIndex = i;
    e.down = 1;
  }
  pCtl->defaultIndex = -1;
  if (pCtl->nextQueryId <= 0)
    pCtl->nextQueryId = 1;
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++) {
    NetAddr_clear(&pCtl->servers[i]);
    pCtl->serverKnown[i] = 0;
    pCtl->removing[i] = 0;
    pCtl->hosts[i].count = 0;
    pCtl->lookups[i].found.count = 0;
    // Zero makes regctl_lookup_answer pass over this slot, which drops the answers still to come
    // for a look-up cut short by the reset.
    pCtl->lookups[i].left = 0;
    snprintf(pCtl->tokens[i], sizeof pCtl->tokens[i], "%08x%08x", g_random_int(), g_random_int());
  }
  if (pLog)
    yv_log_print(pLog, 7, "Resetting registration controller data in SipUa.");
}

void regctl_choose_default(RegController *pCtl, const LogModule *pLog)
{
  // Cleared first, so that -1 stands when no proxy is up and regctl_current_proxy falls back to
  // the profile.
  pCtl->defaultIndex = -1;
  int up[SIP_MAX_OUTBOUND_PROXIES], n = 0;
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++)
    if (!pCtl->entries[i].down && pCtl->entries[i].proxy[0])
      up[n++] = i;
  if (n == 0) {
    if (pLog)
      yv_log_print(pLog, 2, "Failed to find new default outbound proxy at present time.");
    return;
  }
  // The upper bound is exclusive: with entries 0 and 2 up, up holds {0, 2}, n is 2, the draw gives
  // 0 or 1 and the default becomes 0 or 2.
  pCtl->defaultIndex = up[g_random_int_range(0, n)];
  if (pLog)
    yv_log_print(pLog, 2, "Setting %s as new default outbound proxy.",
                 pCtl->entries[pCtl->defaultIndex].proxy);
}

void regctl_update(RegController *pCtl, const char *pAor, const RegControllerEntry *pEntry,
                   const LogModule *pLog)
{
  snprintf(pCtl->aor, sizeof pCtl->aor, "%s", pAor ? pAor : "");
  int i = pEntry->outboundIndex;
  if (i < 0 || i >= SIP_MAX_OUTBOUND_PROXIES) {
    SIP_WARNING();
    return;
  }
  RegControllerEntry &e = pCtl->entries[i];
  snprintf(e.proxy, sizeof e.proxy, "%s", pEntry->proxy);
  e.outboundIndex = i;
  e.down = pEntry->down;
  // The default stays put while it is up, even when other proxies come and go. A new one is drawn
  // only when the default itself goes down, or when there was none and this entry is up.
  if ((pCtl->defaultIndex == i && e.down) || (pCtl->defaultIndex == -1 && !e.down))
    regctl_choose_default(pCtl, pLog);
  if (!pLog)
    return;
  yv_log_print(pLog, 2, "Dumping registration status overview:");
  for (int k = 0; k < SIP_MAX_OUTBOUND_PROXIES; k++)
    if (pCtl->entries[k].proxy[0])
      yv_log_print(pLog, 2, " %d: %s: %s", k, pCtl->entries[k].proxy,
                   pCtl->entries[k].down ? "DOWN" : "OK");
}

void regctl_note_server(RegController *pCtl, int index, const NetAddr *pFrom)
{
  if (index < 0 || index >= SIP_MAX_OUTBOUND_PROXIES) {
    SIP_WARNING();
    return;
  }
  if (!pFrom || !(pFrom->flags & NETADDR_FLAG_ADDR) || NetAddr_isAddrAny(pFrom) ||
      NetAddr_getIpPort(pFrom) <= 0)
    return;
  // The answer to a REGISTER that removed the binding: nothing is held there for us.
  if (pCtl->removing[index])
    return;
  NetAddr_copy(&pCtl->servers[index], pFrom);
  pCtl->serverKnown[index] = 1;
}

// Sets the flag that regctl_note_server reads, so it has to be called before the answer to that
// REGISTER is handled.
void regctl_note_register(RegController *pCtl, int index, bool bRemoving)
{
  if (index < 0 || index >= SIP_MAX_OUTBOUND_PROXIES) {
    SIP_WARNING();
    return;
  }
  pCtl->removing[index] = bRemoving;
}

const char *regctl_token(const RegController *pCtl, int index)
{
  if (index < 0 || index >= SIP_MAX_OUTBOUND_PROXIES)
    return "";
  return pCtl->tokens[index];
}

namespace
{

bool usable(const NetAddr *a)
{
  return a && (a->flags & NETADDR_FLAG_ADDR) && !NetAddr_isAddrAny(a);
}

// Adds a to the list once, its port replaced by port unless that is 0.
void addHost(RegctlHosts *pList, const NetAddr *a, int port)
{
  if (!usable(a))
    return;
  NetAddr h;
  NetAddr_copy(&h, a);
  if (port != 0)
    NetAddr_setIpPort(&h, port);
  for (int i = 0; i < pList->count; i++)
    if (NetAddr_equalIp(&pList->addrs[i], &h) &&
        NetAddr_getIpPort(&pList->addrs[i]) == NetAddr_getIpPort(&h))
      return;
  // Once REGCTL_MAX_HOSTS are held, further addresses are dropped silently.
  if (pList->count < REGCTL_MAX_HOSTS)
    NetAddr_copy(&pList->addrs[pList->count++], &h);
}

// The request came from server s: its IP, and its port as the source or the Via's.
bool fromAddr(const NetAddr *s, const NetAddr *pFrom, int viaPort)
{
  if (!NetAddr_equalIp(s, pFrom))
    return false;
  const int port = NetAddr_getIpPort(s);
  const int srcPort = NetAddr_getIpPort(pFrom);
  // With server port 5070, a request from source port 40000 matches if its Via says 5070. A server
  // without a port matches through 5060 or 5061 on either side.
  if (port > 0)
    return srcPort == port || viaPort == port;
  return srcPort == 5060 || srcPort == 5061 || viaPort == 5060 || viaPort == 5061;
}

void finishLookup(RegController *pCtl, int index)
{
  RegctlLookup &l = pCtl->lookups[index];
  if (l.found.count > 0)
    pCtl->hosts[index] = l.found;
  l.found.count = 0;
}

} // namespace

bool regctl_lookup_start(RegController *pCtl, int index, const RegctlQuery *pSteps, int n,
                         int32_t *pFirstId, int *pQueries)
{
  *pQueries = 0;
  if (index < 0 || index >= SIP_MAX_OUTBOUND_PROXIES || n <= 0 || n > REGCTL_MAX_QUERIES) {
    SIP_WARNING();
    return false;
  }
  RegctlLookup &l = pCtl->lookups[index];
  if (l.left > 0)
    return false;
  l.found.count = 0;
  int queries = 0;
  for (int k = 0; k < n; k++) {
    if (pSteps[k].bKnown) {
      addHost(&l.found, &pSteps[k].known, pSteps[k].port);
      continue;
    }
    // Slots count only the DNS steps. With a known step followed by two queries and nextQueryId at
    // 5, the queries take slots 0 and 1 and the ids 5 and 6, and nextQueryId becomes 7.
    l.ports[queries] = pSteps[k].port;
    l.open[queries] = 1;
    queries++;
  }
  // Wraps to 1 early enough that adding up to REGCTL_MAX_QUERIES cannot overflow the signed
  // counter.
  if (pCtl->nextQueryId <= 0 || pCtl->nextQueryId > INT32_MAX - REGCTL_MAX_QUERIES)
    pCtl->nextQueryId = 1;
  l.firstId = pCtl->nextQueryId;
  pCtl->nextQueryId += queries;
  l.left = queries;
  *pFirstId = l.firstId;
  *pQueries = queries;
  // When the address was known at once in every step no answer will come, so the look-up is
  // finished here.
  if (queries == 0)
    finishLookup(pCtl, index);
  return true;
}

int regctl_lookup_answer(RegController *pCtl, int32_t id, const NetAddr *pAddrs, int count)
{
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++) {
    RegctlLookup &l = pCtl->lookups[i];
    // Testing id against firstId first keeps k within 0 to REGCTL_MAX_QUERIES - 1, the bounds of
    // open and ports.
    if (l.left <= 0 || id < l.firstId || id - l.firstId >= REGCTL_MAX_QUERIES)
      continue;
    const int k = id - l.firstId;
    if (!l.open[k])
      continue;
    // Closed on the first answer, so a repeated one does not lower left again.
    l.open[k] = 0;
    // A failed query brings no addresses but still counts as answered below; otherwise the look-up
    // would never end.
    for (int a = 0; pAddrs && a < count; a++) {
      NetAddr h;
      NetAddr_copy(&h, &pAddrs[a]);
      // An A answer's addresses have no port of their own: the query's, or either default.
      if (l.ports[k] == -1)
        NetAddr_setIpPort(&h, -1);
      addHost(&l.found, &h, l.ports[k] > 0 ? l.ports[k] : 0);
    }
    if (--l.left == 0)
      finishLookup(pCtl, i);
    return i;
  }
  return -1;
}

const RegctlHosts *regctl_hosts(const RegController *pCtl, int index)
{
  if (index < 0 || index >= SIP_MAX_OUTBOUND_PROXIES)
    return nullptr;
  return &pCtl->hosts[index];
}

bool regctl_from_server(const RegController *pCtl, const NetAddr *pFrom, int viaPort,
                        const char *pToken)
{
  bool bRegistered = false;
  for (int i = 0; i < SIP_MAX_OUTBOUND_PROXIES; i++) {
    if (!pCtl->serverKnown[i])
      continue;
    bRegistered = true;
    // Without the test for an empty stored token, an empty pToken would match a controller whose
    // tokens were not yet made.
    if (pToken && pCtl->tokens[i][0] && strcmp(pToken, pCtl->tokens[i]) == 0)
      return true;
    // The transport's protocol and flags are not compared: the same server may answer a
    // REGISTER over one transport and send a call over another from the same port. The
    // source IP is what a stranger cannot choose over a connection; the Via's port only tells
    // the server from other programs on its own host.
    if (!pFrom || !(pFrom->flags & NETADDR_FLAG_ADDR))
      continue;
    if (fromAddr(&pCtl->servers[i], pFrom, viaPort))
      return true;
    for (int k = 0; k < pCtl->hosts[i].count; k++)
      if (fromAddr(&pCtl->hosts[i].addrs[k], pFrom, viaPort))
        return true;
  }
  return !bRegistered;
}

const char *regctl_current_proxy(const RegController *pCtl, const SIPConfigProfile *pProfile)
{
  if (pCtl->defaultIndex < 0 || pCtl->defaultIndex >= SIP_MAX_OUTBOUND_PROXIES)
    return pProfile->outboundProxy[0];
  return pCtl->entries[pCtl->defaultIndex].proxy;
}

char **sipcmd_argv(const void *pData, uint32_t size, int *pArgc)
{
  *pArgc = 0;
  if (!pData || size < sizeof(int32_t))
    return nullptr;
  int32_t count;
  memcpy(&count, pData, sizeof count);
  const char *p = static_cast<const char *>(pData) + sizeof count;
  const char *end = static_cast<const char *>(pData) + size;
  if (count < 0 || count > 64)
    return nullptr;
  // One zeroed slot more than count keeps the array null-ended at each step, so g_strfreev can
  // release it even when a later text turns out malformed. Bytes after the last text are ignored.
  char **argv = g_new0(char *, size_t(count) + 1);
  for (int i = 0; i < count; i++) {
    const void *nul = memchr(p, '\0', size_t(end - p));
    if (!nul) {
      g_strfreev(argv);
      return nullptr;
    }
    argv[i] = g_strdup(p);
    p = static_cast<const char *>(nul) + 1;
  }
  *pArgc = count;
  return argv;
}

void sipcmd_help(const SipCmd *pTable)
{
  for (const SipCmd *c = pTable; c->pName; c++) {
    size_t n = strlen(c->pName);
    printf("%s%s%s\n", c->pName, n <= 7 ? "\t\t" : n <= 15 ? "\t" : "", c->pHelp);
  }
}

void sipcmd_run(const SipCmd *pTable, FsmContext *ctx, void *pInst, const void *pData,
                uint32_t size)
{
  int argc = 0;
  char **argv = sipcmd_argv(pData, size, &argc);
  // argc is 0 for a malformed request too, where argv is null, so it is tested before argv[0].
  if (argc == 0 || strcmp(argv[0], "help") == 0) {
    sipcmd_help(pTable);
  } else {
    bool ran = false;
    for (const SipCmd *c = pTable; c->pName && !ran; c++) {
      if (strcmp(c->pName, argv[0]) != 0)
        continue;
      if (c->argCount == -1 || c->argCount == argc - 1) {
        // The handler gets the arguments without the command name. They are freed below, so it
        // must copy what it keeps.
        c->handler(ctx, pInst, argc - 1, argv + 1);
        ran = true;
      } else {
        printf("%s: Invalid number of arguments\n", c->pName);
      }
    }
    if (!ran)
      printf("Invalid command\n");
  }
  fflush(stdout);
  g_strfreev(argv);
}
