// Texts of the DNS client's error codes, as its log lines print them.
#include "dns.h"

const char *DNS_errorText(DnsError error)
{
  static const char *const kTexts[] = {
      "OK",           "Out of clients", "Invalid name", "Invalid response", "Unknown",
      "Format error", "Server failure", "Name error",   "Not implemented",  "Refused",
      "No records",   "No response"};
  if (error < 0 || error >= static_cast<DnsError>(sizeof kTexts / sizeof kTexts[0]))
    return "Undefined";
  return kTexts[error];
}
