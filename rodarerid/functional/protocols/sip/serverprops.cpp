#include "serverprops.h"

#include <cstdio>
#include <cstring>

namespace
{

const char *const kNames[SIP_SERVER_PROPS_COUNT] = {"",
                                                    "MAX_OUTSTANDING_INFO",
                                                    "PING_KEEPALIVE",
                                                    "NORTEL_PROXY_REQUIRE",
                                                    "DISALLOW_UPDATE",
                                                    "ALWAYS_REINVITE",
                                                    "BRASOLIN_RESUME_HOLD_ABSOLUTE_URI",
                                                    "BRASOLIN_CONTACT_PARAMS",
                                                    "KEEPALIVE_TIMEOUT_NOOP",
                                                    "EPID",
                                                    "CONTACT_PROXY_REPLACES",
                                                    "MS_KEEPALIVE",
                                                    "WHITESPACE_KEEPALIVE",
                                                    "REPORT_PROXY_DOWN_IF_LOST_CONNECTION",
                                                    "MS_SERVICE_PRESENCE",
                                                    "MS_GRUU10",
                                                    "ADD_RESPONSE_SIGNATURE",
                                                    "NO_REQUIRE_TIMER",
                                                    "ALWAYS_SUPPORTED_REPLACES",
                                                    "NO_NOTIFY_ON_REFERS",
                                                    "SESSIONTIMER_UNAWARE",
                                                    "USE_ICE",
                                                    "LOCALPORT_IN_CONTACT"};

struct TypeRow {
  int32_t type;
  int props[9]; // 0 ends the list
};

const TypeRow kTypes[] = {
    {0, {LOCALPORT_IN_CONTACT, ALWAYS_REINVITE, DISALLOW_UPDATE, USE_ICE}},
    {9, {LOCALPORT_IN_CONTACT, ALWAYS_REINVITE, DISALLOW_UPDATE, USE_ICE}},
    {1, {NO_REQUIRE_TIMER, ALWAYS_REINVITE, DISALLOW_UPDATE}},
    {3,
     {ALWAYS_REINVITE, BRASOLIN_RESUME_HOLD_ABSOLUTE_URI, BRASOLIN_CONTACT_PARAMS,
      KEEPALIVE_TIMEOUT_NOOP}},
    {4,
     {EPID, CONTACT_PROXY_REPLACES, MS_KEEPALIVE, MS_SERVICE_PRESENCE, NO_REQUIRE_TIMER,
      ALWAYS_REINVITE, ADD_RESPONSE_SIGNATURE, MS_GRUU10}},
    {5, {PING_KEEPALIVE, NORTEL_PROXY_REQUIRE, ALWAYS_REINVITE, DISALLOW_UPDATE}},
    {6, {USE_ICE}},
    {7, {USE_ICE}},
    {10, {ALWAYS_SUPPORTED_REPLACES, NO_NOTIFY_ON_REFERS, ALWAYS_REINVITE, SESSIONTIMER_UNAWARE}},
};

} // namespace

void serverprops_for_type(ServerProps *pProps, int32_t serverType, const LogModule *pLog)
{
  memset(pProps, 0, sizeof *pProps);
  pProps->flags[MAX_OUTSTANDING_INFO] = serverType == 5 ? 1 : 3;
  if (serverType == 8 && pLog)
    yv_log_print(pLog, 4, "=== Server type Telio not supported yet  ;-)");
  for (const TypeRow &r : kTypes) {
    if (r.type != serverType)
      continue;
    for (int prop : r.props)
      if (prop > 0)
        pProps->flags[prop] = 1;
  }
}

bool serverprops_test(const ServerProps *pProps, int prop)
{
  return pProps && prop >= 0 && prop < SIP_SERVER_PROPS_COUNT && pProps->flags[prop] != 0;
}

void serverprops_print(const ServerProps *pProps, char *pBuf, size_t size)
{
  if (!size)
    return;
  size_t len = 0;
  pBuf[0] = '\0';
  for (int i = 1; i < SIP_SERVER_PROPS_COUNT; i++) {
    if (!serverprops_test(pProps, i))
      continue;
    int n = snprintf(pBuf + len, size - len, "%s, ", kNames[i]);
    if (n < 0 || size_t(n) >= size - len)
      return;
    len += size_t(n);
  }
  if (len + 1 < size) {
    pBuf[len++] = '\n';
    pBuf[len] = '\0';
  }
}
