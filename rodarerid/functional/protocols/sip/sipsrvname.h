// SRV names of SIP servers, as the transport's destination look-up and the user agent's look-up
// of the provider's hosts ask for them.
#ifndef SIP_SIPSRVNAME_H
#define SIP_SIPSRVNAME_H

#include "sipurl.h"

// The prefix of a server's SRV name for a transport (RFC 3263): "_sips._tcp." for TLS,
// "_sip._udp." for UDP, "_sip._tcp." for any other.
inline const char *sipSrvPrefix(int transport)
{
  return transport == SIP_TRANSPORT_TLS   ? "_sips._tcp."
         : transport == SIP_TRANSPORT_UDP ? "_sip._udp."
                                          : "_sip._tcp.";
}

#endif
