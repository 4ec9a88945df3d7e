// NTLM and Kerberos tokens of the Microsoft SIP authentication extensions, produced by the
// platform's security layer and carried as base64.
#include <cstring>
#include <string>
#include <vector>

#include "sipauthpriv.h"
#include "siplog.h"
#include "sspi.h"

namespace
{

// {user, domain, password}: the block's user and password, the realm as domain when the
// block names none. False when the domain is longer than the block allows.
bool makeIdentity(const char *pUser, const char *pDomain, const char *pPassword, const char *pRealm,
                  size_t maxDomain, sspi::AuthIdentity *pOut)
{
  pOut->user = pUser;
  pOut->password = pPassword;
  pOut->domain = pDomain[0] ? pDomain : (pRealm ? pRealm : "");
  return pOut->domain.size() <= maxDomain;
}

} // namespace

int SIPAUTH_sspiNtlmResponse(const SipAuthUser *pUser, const char *pRealm, const char *pTargetName,
                             const char *pServerToken, char *pOut, int outSize)
{
  if (!pUser || !pTargetName || !pOut || outSize <= 0 || !SIPAUTH_base64IsValid(pServerToken))
    return -1;
  pOut[0] = '\0';
  if (strlen(pTargetName) > 256)
    return -1;
  uint8_t raw[SIPAUTH_B64_MAX_DECODED];
  int rawLen = SIPAUTH_base64Decode(pServerToken, raw, sizeof raw);
  if (rawLen < 0)
    return -1;

  // Without a configured user the logged-on user's credentials are used.
  sspi::AuthIdentity identity;
  bool explicitUser = pUser->ntlm.user[0] != '\0';
  if (explicitUser && !makeIdentity(pUser->ntlm.user, pUser->ntlm.domain, pUser->ntlm.password,
                                    pRealm, 64, &identity))
    return -1;
  sspi::CredentialsHandle cred;
  sspi::SecurityContext ctx;
  std::string error;
  std::vector<uint8_t> out;
  if (!cred.acquire("NTLM", explicitUser ? &identity : nullptr, &error)) {
    sip_log_printf("SIPAUTH error: NTLM credentials: %s\n", error.c_str());
    return -1;
  }
  // The first step's token (the negotiate message) is not sent: the server challenged
  // without it.
  if (ctx.initialize(cred, pTargetName, {}, &out, &error) != sspi::SecStatus::ContinueNeeded) {
    sip_log_printf("SIPAUTH error: NTLM first step: %s\n", error.c_str());
    return -1;
  }
  if (ctx.initialize(cred, pTargetName, std::vector<uint8_t>(raw, raw + rawLen), &out, &error) !=
      sspi::SecStatus::Ok) {
    sip_log_printf("SIPAUTH error: NTLM second step: %s\n", error.c_str());
    return -1;
  }
  return SIPAUTH_base64Encode(out.data(), static_cast<int>(out.size()), pOut, outSize);
}

int SIPAUTH_sspiKerberosToken(const SipAuthUser *pUser, const char *pRealm, const char *pTargetName,
                              char *pOut, int outSize)
{
  if (!pUser || !pTargetName || !pOut || outSize <= 0)
    return -1;
  pOut[0] = '\0';
  sspi::AuthIdentity identity;
  bool explicitUser = pUser->kerberos.user[0] != '\0';
  if (explicitUser && !makeIdentity(pUser->kerberos.user, pUser->kerberos.domain,
                                    pUser->kerberos.password, pRealm, 128, &identity))
    return -1;
  sspi::CredentialsHandle cred;
  sspi::SecurityContext ctx;
  std::string error;
  std::vector<uint8_t> out;
  if (!cred.acquire("Kerberos", explicitUser ? &identity : nullptr, &error)) {
    sip_log_printf("SIPAUTH error: Kerberos credentials: %s\n", error.c_str());
    return -1;
  }
  if (ctx.initialize(cred, pTargetName, {}, &out, &error) != sspi::SecStatus::Ok) {
    sip_log_printf("SIPAUTH error: Kerberos token: %s\n", error.c_str());
    return -1;
  }
  int size = outSize < SIPAUTH_KERBEROS_TOKEN_SIZE + 1 ? outSize : SIPAUTH_KERBEROS_TOKEN_SIZE + 1;
  return SIPAUTH_base64Encode(out.data(), static_cast<int>(out.size()), pOut, size);
}
