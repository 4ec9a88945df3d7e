/*
 * Turns SIP address text into a SipUrl and back into text. decode() starts from a cleared url and
 * adds to the object's own pool, which the constructor must prepare first. A text such as "alice@"
 * leaves the host unset, so both encoders refuse it until setHost() supplies one. Their results
 * count only when shorter than the buffer.
 */
#include "sipurltext.h"

#include <cstring>
#include <glib.h>

SipUrlText::SipUrlText()
{
  StrPool_init(&pool, buf, sizeof buf);
  SipParams_reserveBlocks(&pool);
  SipUrl_init(&url);
}

bool SipUrlText::decode(const char *pText)
{
  SipUrl_init(&url);
  if (!pText || !pText[0])
    return false;
  // A name-addr ("Alice <sip:alice@example.com>") gives its URL.
  const char *lt = strchr(pText, '<');
  if (lt) {
    const char *gt = strchr(lt, '>');
    if (!gt || size_t(gt - lt) >= 1024)
      return false;
    char inner[1024];
    memcpy(inner, lt + 1, size_t(gt - lt - 1));
    inner[gt - lt - 1] = '\0';
    // The copy ends before the first '>', so a second '<' inside it finds no partner and fails;
    // the recursion goes one level deep.
    return decode(inner);
  }
  // A user part alone ("alice@") has no host for the codec to read; it is filled in later.
  size_t n = strlen(pText);
  // n is at least 1 here because empty text was refused above. For "sip:alice@", n is 10, nine
  // characters are copied and "alice" remains after the scheme.
  if (pText[n - 1] == '@' && n < 512) {
    char user[512];
    memcpy(user, pText, n - 1);
    user[n - 1] = '\0';
    const char *u = user;
    if (g_ascii_strncasecmp(u, "sip:", 4) == 0)
      u += 4;
    else if (g_ascii_strncasecmp(u, "sips:", 5) == 0)
      u += 5;
    if (!u[0] || strpbrk(u, ":;?@<> "))
      return false;
    url.pUser = StrPool_add(&pool, u);
    return url.pUser != nullptr;
  }
  return SipUrl_decodeFromString(&url, pText, &pool, false) && !StrPool_hasError(&pool);
}

bool SipUrlText::setHost(const char *pHost)
{
  url.pHost = StrPool_add(&pool, pHost);
  return url.pHost != nullptr;
}

bool SipUrlText::encode(char *pBuf, size_t size) const
{
  if (!url.pHost || !url.pHost[0])
    return false;
  int n = SipUrl_encodeToBuffer(&url, &pool, pBuf, int(size), true);
  return n > 0 && size_t(n) < size;
}

bool SipUrlText::encodeBare(char *pBuf, size_t size) const
{
  if (!url.pHost || !url.pHost[0])
    return false;
  int n = SipUrl_encodeToBuffer(&url, &pool, pBuf, int(size), false);
  return n > 0 && size_t(n) < size;
}

bool SipUrlText::encodeParamsAndHeaders(char *pBuf, size_t size) const
{
  char full[1024], bare[1024];
  if (!encode(full, sizeof full) || !encodeBare(bare, sizeof bare))
    return false;
  size_t nb = strlen(bare);
  const char *rest = strncmp(full, bare, nb) == 0 ? full + nb : "";
  return g_strlcpy(pBuf, rest, size) < size;
}

bool sipsession_host_of(const char *pProxy, char *pBuf, size_t size)
{
  SipUrlText u;
  // "alice@" decodes successfully without a host, hence the second test.
  if (!u.decode(pProxy) || !u.url.pHost)
    return false;
  return g_strlcpy(pBuf, u.url.pHost, size) < size;
}
