/*
 * Turns the configured server type into a set of flags and applies some of those flags to outgoing
 * requests. serverprops_for_type fills the flags from a table, and the other functions read them
 * through serverprops_test, for which a null set has nothing set. sipua_apply_server_quirks adds
 * values and parameters only where they are absent or empty, which lets it run again on the same
 * message without doubling them.
 */
#include "serverprops.h"

#include <cstdio>
#include <cstring>

namespace
{

// Indexed by property number, so the order must follow the defines: MS_GRUU10 is 15 and its name
// stands at index 15. Index 0 is no property.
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

// The longest list below has eight entries, so the ninth place leaves room for the zero at its
// end.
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
  // This flag holds a number, 1 for type 5 and 3 otherwise, where the rows below set plain ones. A
  // type without a row, such as 8, keeps only this flag.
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
    // snprintf returns the length it wanted, so this catches a name that did not fit. The buffer
    // then ends in the cut text, without the newline.
    if (n < 0 || size_t(n) >= size - len)
      return;
    len += size_t(n);
  }
  // The newline needs two bytes, its own and the NUL's, and is left out when only one remains.
  if (len + 1 < size) {
    pBuf[len++] = '\n';
    pBuf[len] = '\0';
  }
}

namespace
{

bool addToken(SipMsg *m, int id, const char *pText)
{
  // The comparison is case-sensitive, so a value already there in another case does not count as
  // present.
  for (int i = 0; i < SipMsg_count(m, id); i++) {
    const SipHeader *h = SipMsg_constListValue(m, id, i);
    if (h && (h->flags & 1) && h->u.pText && strcmp(h->u.pText, pText) == 0)
      return true;
  }
  int pos = SipMsg_addListValue(m, id);
  SipHeader *h = pos < 0 ? nullptr : SipMsg_listValue(m, id, pos);
  if (!h)
    return false;
  h->u.pText = SipMsg_addText(m, pText);
  h->flags |= 1;
  return h->u.pText != nullptr;
}

// Sets the parameter when it is absent or empty.
bool fillParam(SipParamList *pList, StrPool *pool, const char *pName, const char *pValue)
{
  const char *v = SipParamList_value(pList, pool, pName, false);
  if (v && *v)
    return true;
  // An empty parameter has to go first, or the list would hold the name twice.
  SipParamList_remove(pList, pool, pName, false);
  return SipParamList_add(pList, pool, pName, pValue);
}

} // namespace

bool sipua_apply_server_quirks(SipMsg *m, const ServerProps *pProps, int holdType,
                               const uint8_t *pMac, bool bIce)
{
  bool ok = true;
  StrPool *pool = SipMsg_pool(m);
  // &= evaluates its right side even when ok is already false, so one failed change does not keep
  // the later ones from being tried.
  if (serverprops_test(pProps, NORTEL_PROXY_REQUIRE))
    ok &= addToken(m, SIP_HDR_PROXY_REQUIRE, "com.nortelnetworks.firewall");
  if (serverprops_test(pProps, EPID) && pMac) {
    SipHeader *from = SipMsg_header(m, SIP_HDR_FROM);
    if (from) {
      // Six bytes make 12 hex digits plus the NUL: 00 1A 2B 3C 4D 5E becomes 001A2B3C4D5E.
      char epid[13];
      snprintf(epid, sizeof epid, "%02X%02X%02X%02X%02X%02X", pMac[0], pMac[1], pMac[2], pMac[3],
               pMac[4], pMac[5]);
      ok &= fillParam(&from->params, pool, "epid", epid);
    }
  }
  if (serverprops_test(pProps, CONTACT_PROXY_REPLACES)) {
    SipHeader *c = SipMsg_listValue(m, SIP_HDR_CONTACT, 0);
    // The gruu parameter is looked for on the Contact's URI, while proxy is added to the header's
    // own parameters.
    if (c && (c->flags & 1) && !SipParamList_has(&c->u.nameAddr.url.params, pool, "gruu", true))
      ok &= fillParam(&c->params, pool, "proxy", "replace");
  }
  // A Call-Info the message already has is left alone, and a request that neither holds nor
  // resumes gets none here.
  if (serverprops_test(pProps, BRASOLIN_RESUME_HOLD_ABSOLUTE_URI) &&
      !SipMsg_hasHeader(m, SIP_HDR_CALL_INFO) &&
      (holdType == SIP_HOLD_HOLD || holdType == SIP_HOLD_RESUME)) {
    int pos = SipMsg_addListValue(m, SIP_HDR_CALL_INFO);
    SipHeader *h = pos < 0 ? nullptr : SipMsg_listValue(m, SIP_HDR_CALL_INFO, pos);
    const char *uri = holdType == SIP_HOLD_HOLD ? "urn:x-brasolin-remotecc:hold"
                                                : "urn:x-brasolin-remotecc:resume";
    // The flag is set only once the text is stored, so a full pool leaves the new value unmarked.
    if (h && (h->u.callInfo.pUri = SipMsg_addText(m, uri)) != nullptr)
      h->flags |= 1;
    else
      ok = false;
  }
  if (serverprops_test(pProps, MS_SERVICE_PRESENCE))
    ok &= addToken(m, SIP_HDR_SUPPORTED, "msrtc-event-categories");
  if (serverprops_test(pProps, MS_GRUU10))
    ok &= addToken(m, SIP_HDR_SUPPORTED, "gruu-10");
  if (bIce && serverprops_test(pProps, USE_ICE)) {
    SipHeader *c = SipMsg_listValue(m, SIP_HDR_CONTACT, 0);
    if (c && (c->flags & 1))
      ok &= fillParam(&c->params, pool, "sip.ice", "TRUE");
  }
  return ok;
}
