// Linux stand-in for the Security Support Provider Interface as SIP authentication uses it:
// credentials for the "NTLM" or "Kerberos" package (explicit, or the logged-on user's) and
// a client security context that turns server tokens into client tokens. Backed by GSSAPI:
// MIT Kerberos, and NTLM through the gss-ntlmssp mechanism.
//
// Any thread; one context is used by one thread at a time. Passwords never reach the
// error texts.
#ifndef PORT_SSPI_SSPI_H
#define PORT_SSPI_SSPI_H

#include <cstdint>
#include <string>
#include <vector>

namespace sspi
{

// SEC_E_OK, SEC_I_CONTINUE_NEEDED, and every failure.
enum class SecStatus { Ok, ContinueNeeded, Failed };

// SEC_WINNT_AUTH_IDENTITY: a domain user and password.
struct AuthIdentity {
  std::string user;
  std::string domain;
  std::string password;
};

// AcquireCredentialsHandle for outbound use; FreeCredentialsHandle on destruction.
class CredentialsHandle
{
public:
  CredentialsHandle() = default;
  ~CredentialsHandle();
  CredentialsHandle(const CredentialsHandle &) = delete;
  CredentialsHandle &operator=(const CredentialsHandle &) = delete;

  // package: "NTLM" or "Kerberos". identity NULL: the logged-on user (the default
  // credential cache for Kerberos, NTLM_USER_FILE's default user for NTLM). For Kerberos
  // the principal is the user when it holds an "@", else user@domain.
  bool acquire(const char *package, const AuthIdentity *identity, std::string *error);

private:
  friend class SecurityContext;
  void *cred_ = nullptr;       // gss_cred_id_t
  const void *mech_ = nullptr; // gss_OID
};

// InitializeSecurityContext; DeleteSecurityContext on destruction.
class SecurityContext
{
public:
  SecurityContext() = default;
  ~SecurityContext();
  SecurityContext(const SecurityContext &) = delete;
  SecurityContext &operator=(const SecurityContext &) = delete;

  // One step: the server's token (empty for the first step) in, the client's token out.
  // targetName is the service: "sip/host" (the design's form) or "sip@host".
  SecStatus initialize(CredentialsHandle &cred, const std::string &targetName,
                       const std::vector<uint8_t> &input, std::vector<uint8_t> *output,
                       std::string *error);

private:
  void *ctx_ = nullptr; // gss_ctx_id_t
};

// The GSSAPI host-based service name for a target: "sip/host" becomes "sip@host".
std::string hostBasedServiceName(const std::string &targetName);

} // namespace sspi

#endif
