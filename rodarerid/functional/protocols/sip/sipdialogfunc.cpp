/*
 * Turns SIP header values into the bit masks, timer lengths and text that dialog handling works
 * with. The functions keep no state of their own: results go back by return value or into structs
 * the caller supplies. Capabilities must be read from a message before sipdialog_cap_pair can
 * derive its two flags from the masks. Likewise, a session timer has to be initialised before it
 * is refreshed, because a refresh builds on the values already stored. Delays named as ticks are
 * in units of 10 ms.
 */
#include "sipdialogfunc.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "serverprops.h"

// Writable, unlike the Supported table below, so entries can change at run time and affect every
// reader.
SipCapEntry g_sipAllowTable[SIPDIALOG_ALLOW_COUNT] = {
    {"INVITE", 1}, {"ACK", 1},     {"CANCEL", 1}, {"BYE", 1},    {"UPDATE", 1},
    {"INFO", 1},   {"OPTIONS", 1}, {"REFER", 0},  {"NOTIFY", 1}, {"MESSAGE", 0}};

const SipCapEntry g_sipSupportedTable[SIPDIALOG_SUPPORTED_COUNT] = {
    {"replaces", 0},
    {"100rel", 1},
    {"timer", 1},
    {"gruu", 0},
    {"path", 0},
    {"outbound", 0},
    {"com.brasolin.sdp.extensions.v1", 0}};

namespace
{

struct Bit {
  const char *pName;
  uint32_t bit;
};

const Bit kAllowBits[] = {{"UPDATE", SIP_REMOTE_ALLOW_UPDATE},
                          {"REFER", SIP_REMOTE_ALLOW_REFER},
                          {"NOTIFY", SIP_REMOTE_ALLOW_NOTIFY},
                          {"SUBSCRIBE", SIP_REMOTE_ALLOW_SUBSCRIBE},
                          {"INFO", SIP_REMOTE_ALLOW_INFO}};
const Bit kSupportedBits[] = {
    {"replaces", SIP_REMOTE_SUPPORTED_REPLACES}, {"100rel", SIP_REMOTE_SUPPORTED_100REL},
    {"timer", SIP_REMOTE_SUPPORTED_TIMER},       {"gruu", SIP_REMOTE_SUPPORTED_GRUU},
    {"path", SIP_REMOTE_SUPPORTED_PATH},         {"outbound", SIP_REMOTE_SUPPORTED_OUTBOUND}};
const Bit kRequireBits[] = {{"com.brasolin.sdp.duo.enable", SIP_REMOTE_REQUIRE_DUO},
                            {"com.brasolin.sdp.bfcp.udp", SIP_REMOTE_REQUIRE_BFCP_UDP}};

// Rebuilds a mask from all values of one header. If the header is absent, the old mask stays and
// the result is false, so what an earlier message announced survives. A header that is present but
// has no known token clears the mask and still returns true.
template <size_t N>
bool readBits(const SipMsg *m, int id, const Bit (&table)[N], bool bExact, uint32_t *pBits)
{
  if (!SipMsg_hasHeader(m, id))
    return false;
  *pBits = 0;
  for (int i = 0; i < SipMsg_count(m, id); i++) {
    const SipHeader *h = SipMsg_constListValue(m, id, i);
    if (!h || !(h->flags & 1) || !h->u.pText)
      continue;
    for (const Bit &b : table)
      if (bExact ? strcmp(h->u.pText, b.pName) == 0 : strcasecmp(h->u.pText, b.pName) == 0)
        *pBits |= b.bit;
  }
  return true;
}

} // namespace

void sipdialog_read_remote_caps(SipRemoteCaps *c, const SipMsg *m, const ServerProps *pProps)
{
  // UPDATE is masked out after parsing, and only when this message carried an Allow header that
  // rewrote the mask.
  if (readBits(m, SIP_HDR_ALLOW, kAllowBits, false, &c->bfRemoteAllow) &&
      serverprops_test(pProps, ALWAYS_REINVITE))
    c->bfRemoteAllow &= ~uint32_t(SIP_REMOTE_ALLOW_UPDATE);
  readBits(m, SIP_HDR_SUPPORTED, kSupportedBits, false, &c->bfRemoteSupported);
  readBits(m, SIP_HDR_REQUIRE, kRequireBits, true, &c->bfRemoteRequire);
}

void sipdialog_cap_pair(const SipRemoteCaps *c, const ServerProps *pProps, uint8_t *pbReferAllowed,
                        uint8_t *pbReplaces)
{
  *pbReferAllowed = (c->bfRemoteAllow & SIP_REMOTE_ALLOW_REFER) ? 1 : 0;
  *pbReplaces = serverprops_test(pProps, ALWAYS_SUPPORTED_REPLACES) ||
                        (c->bfRemoteSupported & SIP_REMOTE_SUPPORTED_REPLACES)
                    ? 1
                    : 0;
}

void sipdialog_classify_user_agent(const char *pText, SipUaClass *o)
{
  *o = SipUaClass{0, 0, 0};
  if (!pText)
    return;
  if (const char *p = strstr(pText, "BRASOLIN/")) {
    int version = 0;
    char c1 = 0, c2 = 0;
    o->kind = 1;
    // Two conversions are enough: the number and the first character after the parenthesis.
    // "BRASOLIN/12 (J" gives version 12 and flag 1; with fewer, kind stays 1 but version and flag
    // remain 0.
    if (sscanf(p, "BRASOLIN/%d (%c%c", &version, &c1, &c2) >= 2) {
      o->version = version;
      o->flag = c1 == 'J' ? 1 : 0;
    }
  } else if (strstr(pText, "Pelmar M")) {
    o->kind = 2;
    o->flag = 1;
  } else if (const char *q = strstr(pText, "Microsoft Office Communicator")) {
    o->kind = 3;
    char a = 0, b = 0;
    if (const char *oc = strstr(q, "OC/"))
      if (sscanf(oc, "OC/%c.%c.", &a, &b) == 2 && a >= '0' && a <= '9' && b >= '0' && b <= '9')
        o->version = (a - '0') * 10 + (b - '0');
  }
}

const char *sipdialog_exception_name(int32_t code)
{
  static const char *const kNames[] = {
      "Unknown exception",    "Cannot connect",       "Internal exception",
      "Invalid address",      "Out of resources",     "Message to large",
      "DNS Failure",          "DNS, no client",       "Connection closed by remote side",
      "Transaction timeout",  "Protocol unavailable", "SSL reject",
      "Message in wait queue"};
  // Must precede the range check, which would otherwise report -1 as illegal.
  if (code == -1)
    return "Undefined exception";
  if (code < 0 || code >= int32_t(sizeof kNames / sizeof kNames[0]))
    return "Illegal exception code";
  return kNames[code];
}

int32_t sipdialog_exception_cause(int32_t code)
{
  static const struct {
    int32_t code, cause;
  } kMap[] = {{0, 0}, {2, 0}, {1, 4}, {8, 4}, {4, 3}, {9, 6}, {-1, -1}};
  for (const auto &e : kMap)
    if (e.code == code)
      return e.cause;
  // Codes absent from the map share cause 1.
  return 1;
}

bool sipdialog_is_sdp_body(const char *pType)
{
  // The prefix compare over 21 characters lets parameters such as a boundary follow the multipart
  // type; this match is case-sensitive.
  return pType && (strcasecmp(pType, "application/sdp") == 0 ||
                   strncmp(pType, "multipart/alternative", 21) == 0);
}

int32_t sipdialog_ringing_ticks(int32_t expires)
{
  // Large Expires values are clamped so the product cannot overflow.
  if (expires > 0)
    return (expires > 20000000 ? 20000000 : expires) * 100 + 1000;
  // Zero or negative expiry falls back to 190 s.
  return 19000;
}

int32_t sipdialog_retrans_ticks(int32_t n)
{
  const int32_t t2 = 400; // RFC 3261 T2, 4 s
  if (n < 0)
    n = 0;
  // Capping before the shift keeps the shift count within 0 to 3.
  if (n >= 4)
    return t2;
  int32_t t = SIPDIALOG_RETRANS_FIRST_TICKS << n;
  return t > t2 ? t2 : t;
}

int32_t sipdialog_glare_ticks(bool bCaller, uint32_t random)
{
  int32_t t = int32_t(random % 2000);
  // The caller gets 2100 to 4000 ms, the other side 0 to 1999 ms, so the two ranges never overlap
  // and one side retries first. A remainder of 1950 gives the caller 4000 ms, or 400 ticks.
  if (bCaller)
    t = t < 1901 ? t + 2100 : 4000;
  t -= t % 10;
  return t / 10;
}

void sipdialog_session_timer_init(SipSessionTimer *p)
{
  *p = SipSessionTimer{500, 90, 1};
}

int32_t sipdialog_session_timer_seconds(int32_t s, uint32_t random)
{
  if (s <= 0)
    return 0;
  // Takes off 0 to 4 s at random; values under 6 are left alone, so the result stays positive.
  return s >= 6 ? s - int32_t(random % 5) : s;
}

// Negative minSE or sessionExpires means no value to apply. The stored minimum only grows, and the
// interval is never set below it: with a minimum of 90, minSE 120 and sessionExpires 100 give 120.
int32_t sipdialog_refresh_session_timer(SipSessionTimer *p, int32_t minSE, int32_t sessionExpires,
                                        const char *pRefresher, bool bRemoteSupportsTimer,
                                        bool bUac)
{
  if (minSE >= 0) {
    if (minSE > p->i422MinSE)
      p->i422MinSE = minSE;
    if (p->i422MinSE > p->iSessionInterval)
      p->iSessionInterval = p->i422MinSE;
  }
  if (sessionExpires >= 0)
    p->iSessionInterval = sessionExpires > p->i422MinSE ? sessionExpires : p->i422MinSE;
  // The remote refreshes only if it supports timers and the refresher names the role opposite to
  // ours; otherwise the duty falls to us.
  bool bRemote =
      bRemoteSupportsTimer && pRefresher && strcasecmp(pRefresher, bUac ? "uas" : "uac") == 0;
  p->bRefresherLocal = bRemote ? 0 : 1;
  // The refreshing side acts at half the interval, 60 s of 120, while the other side waits out the
  // whole of it.
  return bRemote ? p->iSessionInterval : p->iSessionInterval / 2;
}
