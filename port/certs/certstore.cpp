#include "certstore.h"

#include <cstdlib>
#include <memory>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace
{

struct StoreFree {
  void operator()(X509_STORE *p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
};

bool isRegularFile(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string certs_userFile(void)
{
  std::string base;
  const char *pXdg = getenv("XDG_CONFIG_HOME");
  if (pXdg && pXdg[0] == '/') {
    base = pXdg;
  } else {
    const char *pHome = getenv("HOME");
    if (!pHome || !pHome[0])
      return std::string();
    base = std::string(pHome) + "/.config";
  }
  return base + "/BRASOLIN/usercerts.pem";
}

bool certs_loadTrusted(X509_STORE *pStore)
{
  if (!pStore)
    return false;
  bool bAny = X509_STORE_set_default_paths(pStore) == 1;
  std::string user = certs_userFile();
  if (!user.empty() && isRegularFile(user)) {
    // A broken user file must not hide the system store.
    if (X509_STORE_load_file(pStore, user.c_str()) == 1)
      bAny = true;
  }
  ERR_clear_error();
  return bAny;
}

bool certs_verify(X509 *pCert, STACK_OF(X509) * pUntrusted, bool bServer, int *pError)
{
  if (pError)
    *pError = X509_V_ERR_UNSPECIFIED;
  if (!pCert)
    return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || !certs_loadTrusted(store.get())) {
    ERR_clear_error();
    return false;
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), pCert, pUntrusted) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_STORE_CTX_set_purpose(ctx.get(),
                             bServer ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  bool bOk = X509_verify_cert(ctx.get()) == 1;
  if (pError)
    *pError = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return bOk;
}
