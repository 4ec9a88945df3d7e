// A SIP URL decoded from a text into its own pool, and written back as text: how the session
// and the dialogs carry addresses in their messages.
#ifndef SIP_SIPURLTEXT_H
#define SIP_SIPURLTEXT_H

#include <cstddef>

#include "sipurl.h"
#include "strpool.h"

#define SIPURLTEXT_POOL 8192

struct SipUrlText {
  SipUrlText();
  SipUrlText(const SipUrlText &) = delete;
  SipUrlText &operator=(const SipUrlText &) = delete;
  // The scheme may be left out ("alice@example.com"); false when the text is no URL.
  bool decode(const char *pText);
  bool setHost(const char *pHost);
  // The whole URL; false when it does not fit.
  bool encode(char *pBuf, size_t size) const;
  // Scheme, user, host and port only.
  bool encodeBare(char *pBuf, size_t size) const;
  // ";param=value...?header=value..." of the URL (empty when it has none).
  bool encodeParamsAndHeaders(char *pBuf, size_t size) const;

  SipUrl url;
  alignas(8) char buf[SIPURLTEXT_POOL];
  mutable StrPool pool;
};

// The host part of a proxy text such as "sip:proxy.example.com:5061" or "10.0.0.1".
bool sipsession_host_of(const char *pProxy, char *pBuf, size_t size);

#endif
