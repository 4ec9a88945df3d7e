// SSPI's credentials and client contexts over GSSAPI.
#include "sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <gssapi/gssapi_ntlmssp.h>

namespace sspi
{

namespace
{

gss_OID_desc gNtlmOid = {GSS_NTLMSSP_OID_LENGTH, const_cast<char *>(GSS_NTLMSSP_OID_STRING)};

std::string statusText(OM_uint32 status, int type, gss_OID mech)
{
  std::string text;
  OM_uint32 ctx = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
    if (gss_display_status(&minor, status, type, mech, &ctx, &msg) != GSS_S_COMPLETE)
      break;
    if (!text.empty())
      text += "; ";
    text.append(static_cast<const char *>(msg.value), msg.length);
    gss_release_buffer(&minor, &msg);
  } while (ctx != 0);
  return text;
}

void setError(std::string *error, const char *what, OM_uint32 major, OM_uint32 minor, gss_OID mech)
{
  if (!error)
    return;
  *error = std::string(what) + ": " + statusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  if (minor)
    *error += " (" + statusText(minor, GSS_C_MECH_CODE, mech) + ")";
}

bool importName(const std::string &text, gss_OID type, gss_name_t *out, std::string *error)
{
  OM_uint32 minor = 0;
  gss_buffer_desc buf = {text.size(), const_cast<char *>(text.data())};
  OM_uint32 major = gss_import_name(&minor, &buf, type, out);
  if (GSS_ERROR(major)) {
    setError(error, "gss_import_name", major, minor, GSS_C_NO_OID);
    return false;
  }
  return true;
}

} // namespace

std::string hostBasedServiceName(const std::string &targetName)
{
  std::string name = targetName;
  size_t slash = name.find('/');
  if (slash != std::string::npos && name.find('@') == std::string::npos)
    name[slash] = '@';
  return name;
}

CredentialsHandle::~CredentialsHandle()
{
  OM_uint32 minor = 0;
  gss_cred_id_t cred = static_cast<gss_cred_id_t>(cred_);
  if (cred != GSS_C_NO_CREDENTIAL)
    gss_release_cred(&minor, &cred);
}

bool CredentialsHandle::acquire(const char *package, const AuthIdentity *identity,
                                std::string *error)
{
  std::string pkg = package ? package : "";
  gss_OID mech;
  if (pkg == "NTLM") {
    mech = &gNtlmOid;
  } else if (pkg == "Kerberos") {
    mech = const_cast<gss_OID>(gss_mech_krb5);
  } else {
    if (error)
      *error = "unknown security package '" + pkg + "'";
    return false;
  }
  OM_uint32 minor = 0;
  gss_OID_set_desc mechs = {1, mech};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 major;
  if (identity && !identity->user.empty()) {
    std::string principal;
    if (mech == &gNtlmOid)
      principal =
          identity->domain.empty() ? identity->user : identity->domain + "\\" + identity->user;
    else
      principal = identity->user.find('@') != std::string::npos
                      ? identity->user
                      : identity->user + "@" + identity->domain;
    gss_name_t name = GSS_C_NO_NAME;
    if (!importName(principal, GSS_C_NT_USER_NAME, &name, error))
      return false;
    gss_buffer_desc password = {identity->password.size(),
                                const_cast<char *>(identity->password.data())};
    major = gss_acquire_cred_with_password(&minor, name, &password, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_INITIATE, &cred, nullptr, nullptr);
    OM_uint32 m2 = 0;
    gss_release_name(&m2, &name);
  } else {
    major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred,
                             nullptr, nullptr);
  }
  if (GSS_ERROR(major)) {
    setError(error, "acquiring credentials", major, minor, mech);
    return false;
  }
  if (cred_) {
    gss_cred_id_t old = static_cast<gss_cred_id_t>(cred_);
    gss_release_cred(&minor, &old);
  }
  cred_ = cred;
  mech_ = mech;
  return true;
}

SecurityContext::~SecurityContext()
{
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = static_cast<gss_ctx_id_t>(ctx_);
  if (ctx != GSS_C_NO_CONTEXT)
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
}

SecStatus SecurityContext::initialize(CredentialsHandle &cred, const std::string &targetName,
                                      const std::vector<uint8_t> &input,
                                      std::vector<uint8_t> *output, std::string *error)
{
  output->clear();
  if (!cred.mech_) {
    if (error)
      *error = "no credentials";
    return SecStatus::Failed;
  }
  gss_name_t target = GSS_C_NO_NAME;
  if (!importName(hostBasedServiceName(targetName), GSS_C_NT_HOSTBASED_SERVICE, &target, error))
    return SecStatus::Failed;
  gss_OID mech = static_cast<gss_OID>(const_cast<void *>(cred.mech_));
  gss_buffer_desc in = {input.size(), const_cast<uint8_t *>(input.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  gss_ctx_id_t ctx = static_cast<gss_ctx_id_t>(ctx_);
  OM_uint32 minor = 0;
  OM_uint32 major =
      gss_init_sec_context(&minor, static_cast<gss_cred_id_t>(cred.cred_), &ctx, target, mech, 0,
                           GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
                           input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr, nullptr);
  ctx_ = ctx;
  OM_uint32 m2 = 0;
  gss_release_name(&m2, &target);
  if (out.length)
    output->assign(static_cast<uint8_t *>(out.value),
                   static_cast<uint8_t *>(out.value) + out.length);
  gss_release_buffer(&m2, &out);
  if (GSS_ERROR(major)) {
    setError(error, "initializing the security context", major, minor, mech);
    return SecStatus::Failed;
  }
  return (major & GSS_S_CONTINUE_NEEDED) ? SecStatus::ContinueNeeded : SecStatus::Ok;
}

} // namespace sspi
